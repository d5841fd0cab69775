// The WebP row reader fed in pieces, and decode_webp's whole image, for
// the tests that compare the two.
#ifndef VELLUM_TEST_WEBP_ROWS_H
#define VELLUM_TEST_WEBP_ROWS_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internals.h"

namespace vt {

struct WebpRows {
  int rc = -2;  // 1 every row, 0 gave up, -1 declined
  int width = 0, height = 0;
  std::vector<uint8_t> px;
};

// The reader fed `piece` bytes at a time (0: its own choice), the rows read
// 1 to 7 at a time.
inline WebpRows read_in_pieces(const std::vector<uint8_t> &file, size_t piece) {
  WebpRows r;
  row_reader reader;
  container_meta meta;
  r.rc = webp_rows_reader_open_pieces(file.data(), file.size(), &reader, &meta, piece);
  if (r.rc != 1) return r;
  r.width = reader.width, r.height = reader.height;
  const size_t stride = size_t(reader.width) * 4;
  r.px.assign(stride * size_t(reader.height), 0);
  for (int y = 0, k = 0; y < reader.height; ++k) {
    const int n = std::min(1 + k % 7, reader.height - y);
    if (!reader.read(reader.ctx, r.px.data() + size_t(y) * stride, stride, n)) {
      r.rc = 0;
      break;
    }
    y += n;
  }
  reader.close(reader.ctx);
  return r;
}

struct WebpWhole {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> px;
};

inline WebpWhole decode_whole_webp(const std::vector<uint8_t> &file) {
  WebpWhole w;
  rgba_image img{};
  container_meta meta;
  const char *why = nullptr;
  w.ok = decode_webp(file.data(), file.size(), &img, &meta, &why) == 1;
  heap_block owner(img.pixels);
  if (!w.ok) return w;
  w.width = img.width, w.height = img.height;
  w.px.assign(img.pixels, img.pixels + size_t(img.width) * size_t(img.height) * 4);
  return w;
}

}  // namespace vt

#endif
