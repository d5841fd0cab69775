// Compares the AVIF row reader with decode_avif on every input: whenever
// the reader gives every row, decode_avif decodes the file to the same
// pixels, size and blocks; wherever decode_avif fails, the reader declines
// the file or gives up at a read. The rows are read a varying number at a
// time, and read again after a rewind.
#include "internals.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace {

bool same_block(const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
  return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return -1;
  row_reader r;
  container_meta meta;
  if (avif_rows_reader_open(data, size, &r, &meta) <= 0) return 0;
  // Bounded like the other decoders' fuzzers: at most 2^22 pixels, as the
  // container claims them (a frame of another size is given up on).
  if (int64_t(r.width) * r.height > (int64_t(1) << 22)) {
    r.close(r.ctx);
    return 0;
  }
  rgba_image im{0, 0, nullptr};
  container_meta whole;
  const char *why = nullptr;
  const int ok = decode_avif(data, size, &im, &whole, &why);
  heap_block owner(im.pixels);
  const size_t stride = size_t(r.width) * 4;
  std::vector<unsigned char> px(stride * size_t(r.height));
  bool all = true;
  for (int pass = 0; pass < 2 && all; ++pass) {
    if (pass && !r.rewind(r.ctx)) {
      all = false;
      break;
    }
    for (int y = 0, k = 0; y < r.height; ++k) {
      const int rows = std::min(r.height - y, 1 + int((size + size_t(k) * (pass + 1)) % 19));
      if (!r.read(r.ctx, px.data() + size_t(y) * stride, stride, rows)) {
        all = false;
        break;
      }
      y += rows;
    }
    if (!all) break;
    if (!ok) fz::fail("the reader gave every row of a file decode_avif refuses", why);
    if (im.width != r.width || im.height != r.height) fz::fail("sizes differ", nullptr);
    if (memcmp(px.data(), im.pixels, px.size()) != 0) fz::fail("pixels differ", nullptr);
    if (!same_block(meta.icc, meta.icc_size, whole.icc, whole.icc_size) ||
        !same_block(meta.exif, meta.exif_size, whole.exif, whole.exif_size) ||
        !same_block(meta.xmp, meta.xmp_size, whole.xmp, whole.xmp_size) ||
        meta.orientation != whole.orientation)
      fz::fail("blocks differ", nullptr);
  }
  r.close(r.ctx);
  return 0;
}
