// Compares the HEIF row reader with decode_heif on every input: whenever the
// reader opens, the whole decoder decodes the file to the same size and
// pixels, read a varying number of rows at a time and again after a
// rewind; whatever the reader takes comes with the whole decoder's profile
// and orientation. libheif's libde265 decodes some damaged streams
// differently from one run to the next (its worker thread races), so rows
// that differ must equal one of a few more whole decodes.
#include "internals.h"

#include <cstring>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return -1;
  row_reader r;
  container_meta meta;
  if (heif_rows_reader_open(data, size, &r, &meta) != 1) return 0;
  rgba_image img{};
  container_meta whole_meta;
  const char *why = nullptr;
  const int whole = decode_heif(data, size, &img, &whole_meta, &why);
  if (!whole) fz::fail("the reader opened a file decode_heif refuses", why);
  heap_block owner(img.pixels);
  if (r.width != img.width || r.height != img.height) fz::fail("sizes differ", nullptr);
  if (meta.orientation != whole_meta.orientation || meta.icc_size != whole_meta.icc_size ||
      meta.exif_size != whole_meta.exif_size || meta.xmp_size != whole_meta.xmp_size)
    fz::fail("metadata differs", nullptr);
  const size_t stride = size_t(r.width) * 4;
  std::vector<unsigned char> rows(stride * size_t(r.height));
  for (int pass = 0; pass < 2; ++pass) {
    const int step = 1 + int((size + size_t(pass) * 3) % 17);
    for (int y = 0; y < r.height; y += step)
      if (r.read(r.ctx, rows.data() + size_t(y) * stride, stride, std::min(step, r.height - y)) !=
          1)
        fz::fail("the reader gave up after opening", nullptr);
    bool same = memcmp(rows.data(), img.pixels, rows.size()) == 0;
    for (int again = 0; again < 16 && !same; ++again) {
      rgba_image other{};
      container_meta other_meta;
      if (decode_heif(data, size, &other, &other_meta, &why) && other.width == img.width &&
          other.height == img.height)
        same = memcmp(rows.data(), other.pixels, rows.size()) == 0;
      VELLUM_FREE(other.pixels);
    }
    if (!same) fz::fail("pixels differ from decode_heif's", nullptr);
    if (r.rewind(r.ctx) != 1) fz::fail("rewind failed", nullptr);
  }
  r.close(r.ctx);
  return 0;
}
