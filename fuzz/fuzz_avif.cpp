// Fuzzes the AVIF reader: every input is decoded; a small result is written
// again at the fastest speed and the file read back.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

// Results above this many pixels are not written again: the AV1 encoder
// would only slow the search.
constexpr long kMaxEncodePixels = 1L << 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rgba_image im{0, 0, nullptr};
  container_meta meta;
  const char *why = nullptr;
  if (!decode_avif(data, size, &im, &meta, &why)) {
    if (!why) __builtin_trap();  // a refusal always says why
    return 0;
  }
  heap_block owner(im.pixels);
  if (im.width <= 0 || im.height <= 0 || meta.orientation < 1 || meta.orientation > 8)
    __builtin_trap();
  if (long(im.width) * im.height > kMaxEncodePixels) return 0;
  container_out out;
  out.speed = 10;
  out.quality = size % 100 + 1;
  out.icc = meta.icc, out.icc_size = meta.icc_size;
  out.exif = meta.exif, out.exif_size = meta.exif_size;
  out.xmp = meta.xmp, out.xmp_size = meta.xmp_size;
  std::vector<unsigned char> file;
  if (!encode_avif(fz::append, &file, im, out)) return 0;
  rgba_image again{0, 0, nullptr};
  container_meta meta2;
  if (!decode_avif(file.data(), file.size(), &again, &meta2, &why) || again.width != im.width ||
      again.height != im.height || meta2.icc_size != meta.icc_size)
    __builtin_trap();
  VELLUM_FREE(again.pixels);
  return 0;
}
