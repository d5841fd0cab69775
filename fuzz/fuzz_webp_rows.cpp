// Compares the WebP row reader with decode_webp on every input: whenever the
// reader gives every row, decode_webp decodes the file to the same pixels
// and metadata; wherever decode_webp fails, the reader declines the file or
// gives up. The rows are read a varying number at a time, with a rewind
// part of the way down on some inputs; the data is fed to libwebp in small
// pieces (a few bytes, so that it and its headers are cut at every place) or
// in the reader's own.
#include "internals.h"

#if VELLUM_HAVE_LIBWEBP
#include <webp/decode.h>
#endif

#include <algorithm>
#include <vector>

#include "fuzz_support.h"

namespace {

// Bounded as fuzz_webp is: a tiny honest file can claim the largest image.
constexpr uint64_t kMaxPixels = uint64_t(1) << 22;

bool same(const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
  return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

// The reader's rows into px; 1 when every row came, 0 when it gave up, -1
// when it declined.
int read_all(const uint8_t *data, size_t size, int step, size_t piece,
             std::vector<unsigned char> *px, int *w, int *h, container_meta *meta) {
  row_reader reader;
  const int opened = webp_rows_reader_open_pieces(data, size, &reader, meta, piece);
  if (opened != 1) return opened == 0 ? 0 : -1;
  *w = reader.width, *h = reader.height;
  const size_t stride = size_t(reader.width) * 4;
  px->assign(stride * size_t(reader.height), 0);
  int ok = 1;
  bool rewound = step % 2 != 0;
  for (int y = 0, k = 0; ok && y < reader.height; ++k) {
    const int n = std::min(1 + (step + k) % 7, reader.height - y);
    ok = reader.read(reader.ctx, px->data() + size_t(y) * stride, stride, n);
    y += n;
    if (ok && !rewound && y >= reader.height / 2) {
      rewound = true;
      ok = reader.rewind(reader.ctx);
      y = 0;
    }
  }
  reader.close(reader.ctx);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Small pieces on three inputs in four, the reader's own on the rest;
  // lossless ones at most about 64 (each call decodes again from a
  // checkpoint up to 8 rows back), lossy ones a few bytes.
  bool lossless = false;
#if VELLUM_HAVE_LIBWEBP
  if (const char *missing = codec_unavailable(codec::webp, false)) fz::fail(missing, nullptr);
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, size, &f) == VP8_STATUS_OK) {
    if (uint64_t(f.width) * uint64_t(f.height) > kMaxPixels) return -1;
    lossless = f.format == 2;
  }
#endif
  const size_t piece = size % 4 == 0 ? 0
                      : lossless  ? std::max(1 + size % 37, size / 64)
                                  : 1 + size % 29;
  std::vector<unsigned char> rows;
  int w = 0, h = 0;
  container_meta rows_meta;
  const int got = read_all(data, size, int(size % 5), piece, &rows, &w, &h, &rows_meta);

  rgba_image img{};
  container_meta meta;
  const char *why = nullptr;
  const int decoded = decode_webp(data, size, &img, &meta, &why);
  heap_block pixels(img.pixels);
  if (got != 1) return 0;
  if (!decoded) fz::fail("the reader gave every row of a file decode_webp refuses", why);
  if (img.width != w || img.height != h) fz::fail("sizes differ", nullptr);
  if (memcmp(rows.data(), img.pixels, rows.size()) != 0)
    fz::fail("rows differ from decode_webp's pixels", nullptr);
  if (!same(rows_meta.icc, rows_meta.icc_size, meta.icc, meta.icc_size) ||
      !same(rows_meta.exif, rows_meta.exif_size, meta.exif, meta.exif_size) ||
      !same(rows_meta.xmp, rows_meta.xmp_size, meta.xmp, meta.xmp_size) ||
      rows_meta.orientation != meta.orientation)
    fz::fail("metadata differs from decode_webp's", nullptr);
  return 0;
}
