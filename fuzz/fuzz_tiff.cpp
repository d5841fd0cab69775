// Fuzzes the TIFF decoder, and the encoder on whatever it decodes.
#include "internals.h"

namespace {

void discard(void *, void *, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rgba_image image{};
  container_meta meta;
  const char *why = nullptr;
  if (!decode_tiff(data, size, &image, &meta, &why)) {
    if (!why) __builtin_trap();  // a refusal always says why
    return 0;
  }
  container_out out;
  out.icc = meta.icc;
  out.icc_size = meta.icc_size;
  out.xmp = meta.xmp;
  out.xmp_size = meta.xmp_size;
  encode_tiff(discard, nullptr, image, out);
  VELLUM_FREE(image.pixels);
  return 0;
}
