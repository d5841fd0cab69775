// The HEIF decoder on arbitrary bytes: it returns 1 with a whole image or 0
// with a reason, and everything it allocates is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rgba_image img{};
  container_meta meta;
  const char *why = nullptr;
  if (decode_heif(data, size, &img, &meta, &why)) {
    if (!img.pixels || img.width <= 0 || img.height <= 0 ||
        uint64_t(img.width) * uint64_t(img.height) > heif_max_pixels(size))
      abort();
    // Touch the last pixel: the block must be whole.
    volatile unsigned char last = img.pixels[(size_t(img.width) * img.height - 1) * 4 + 3];
    (void)last;
    VELLUM_FREE(img.pixels);
  } else if (!why) {
    abort();
  }
  return 0;
}
