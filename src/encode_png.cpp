#include "encode_png.h"

#include <algorithm>
#include <cstring>

#include "hooks.h"
#include "image.h"

#if VELLUM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace vellum {

row_filter row_filter_for_level(int level) {
  return level == 0 ? ROW_FILTER_NONE : ROW_FILTER_ADAPTIVE;
}

int png_write_rgba(png_write_func *func, void *context, int width, int height,
                   const unsigned char *pixels, int level) {
  return png_write_rgba_filter(func, context, width, height, pixels, level,
                               row_filter_for_level(level));
}

#if VELLUM_HAVE_LIBDEFLATE

namespace {

inline void put_be32(unsigned char *p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// --- Row filters ------------------------------------------------------------

// Each filter writes the n filtered bytes of row `cur` (`prev` is the row
// above, all zeros for the first row); bpp is the pixel's byte count, so the
// first bpp bytes have no left neighbour. The loops read only the input
// rows, so the compiler vectorises them.
template <int bpp>
void filter_sub(const uint8_t *cur, uint8_t *out, size_t n) {
  for (size_t i = 0; i < bpp; ++i) out[i] = cur[i];
  for (size_t i = bpp; i < n; ++i) out[i] = uint8_t(cur[i] - cur[i - bpp]);
}

void filter_up(const uint8_t *cur, const uint8_t *prev, uint8_t *out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(cur[i] - prev[i]);
}

template <int bpp>
void filter_average(const uint8_t *cur, const uint8_t *prev, uint8_t *out, size_t n) {
  for (size_t i = 0; i < bpp; ++i) out[i] = uint8_t(cur[i] - (prev[i] >> 1));
  for (size_t i = bpp; i < n; ++i)
    out[i] = uint8_t(cur[i] - ((unsigned(cur[i - bpp]) + prev[i]) >> 1));
}

// Paeth's predictor: of left (a), above (b) and upper left (c), the one
// nearest to a + b - c, ties going to a, then b. In the first pixel a and c
// are 0, so the predictor is b.
template <int bpp>
void filter_paeth(const uint8_t *cur, const uint8_t *prev, uint8_t *out, size_t n) {
  for (size_t i = 0; i < bpp; ++i) out[i] = uint8_t(cur[i] - prev[i]);
  for (size_t i = bpp; i < n; ++i) {
    const int16_t a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
    const int16_t pa = int16_t(b > c ? b - c : c - b);
    const int16_t pb = int16_t(a > c ? a - c : c - a);
    const int16_t pcs = int16_t(a + b - 2 * c);
    const int16_t pc = int16_t(pcs < 0 ? -pcs : pcs);
    const int16_t pred = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
    out[i] = uint8_t(cur[i] - pred);
  }
}

// libpng's measure of how well a filtered row will compress: the sum of the
// bytes' absolute values, each taken as signed.
uint64_t signed_sum(const uint8_t *p, size_t n) {
  uint64_t total = 0;
  while (n) {
    const size_t m = n < (size_t(1) << 24) ? n : size_t(1) << 24;  // 128 * 2^24 fits 32 bits
    uint32_t s = 0;
    for (size_t i = 0; i < m; ++i) {
      const int v = int8_t(p[i]);
      s += uint32_t(v < 0 ? -v : v);
    }
    total += s;
    p += m;
    n -= m;
  }
  return total;
}

// Scratch rows of one write: the row above (zeros for the first row), the
// RGB rows packed from RGBA, and one row per filter for the adaptive choice.
struct filter_rows {
  uint8_t *zero;
  uint8_t *packed[2];
  uint8_t *candidate[4];  // sub, up, average, paeth
};

// Filters row `cur` into out[0] (the filter type) and out[1..n].
template <int bpp>
void filter_row(const uint8_t *cur, const uint8_t *prev, size_t n, row_filter filter,
                const filter_rows &rows, uint8_t *out) {
  if (filter != ROW_FILTER_ADAPTIVE) {
    out[0] = uint8_t(filter);
    switch (filter) {
      case ROW_FILTER_NONE: memcpy(out + 1, cur, n); break;
      case ROW_FILTER_SUB: filter_sub<bpp>(cur, out + 1, n); break;
      case ROW_FILTER_UP: filter_up(cur, prev, out + 1, n); break;
      case ROW_FILTER_AVERAGE: filter_average<bpp>(cur, prev, out + 1, n); break;
      default: filter_paeth<bpp>(cur, prev, out + 1, n); break;
    }
    return;
  }
  filter_sub<bpp>(cur, rows.candidate[0], n);
  filter_up(cur, prev, rows.candidate[1], n);
  filter_average<bpp>(cur, prev, rows.candidate[2], n);
  filter_paeth<bpp>(cur, prev, rows.candidate[3], n);
  // The smallest sum wins; ties go to the earlier filter, as in libpng.
  int best = 0;
  uint64_t best_sum = signed_sum(cur, n);
  for (int f = 1; f <= 4; ++f) {
    const uint64_t s = signed_sum(rows.candidate[f - 1], n);
    if (s < best_sum) best = f, best_sum = s;
  }
  out[0] = uint8_t(best);
  memcpy(out + 1, best == 0 ? cur : rows.candidate[best - 1], n);
}

template <int bpp>
void filter_image(int width, int height, const unsigned char *pixels, row_filter filter,
                  const filter_rows &rows, uint8_t *out) {
  const size_t n = size_t(width) * bpp, in_stride = size_t(width) * 4;
  const uint8_t *prev = rows.zero;
  for (int y = 0; y < height; ++y) {
    const uint8_t *src = pixels + size_t(y) * in_stride;
    const uint8_t *cur = src;
    if (bpp == 3) {
      uint8_t *packed = rows.packed[y & 1];
      for (int x = 0; x < width; ++x) {
        packed[3 * size_t(x)] = src[4 * size_t(x)];
        packed[3 * size_t(x) + 1] = src[4 * size_t(x) + 1];
        packed[3 * size_t(x) + 2] = src[4 * size_t(x) + 2];
      }
      cur = packed;
    }
    filter_row<bpp>(cur, prev, n, filter, rows, out + size_t(y) * (n + 1));
    prev = cur;
  }
}

// --- Chunks -------------------------------------------------------------------

struct compressor_owner {
  libdeflate_compressor *c;
  ~compressor_owner() { libdeflate_free_compressor(c); }
};

// Hands one chunk to func: length and type, data, CRC of type and data.
void emit_chunk(png_write_func *func, void *context, const char type[4], unsigned char *data,
                size_t size) {
  unsigned char head[8];
  put_be32(head, uint32_t(size));
  memcpy(head + 4, type, 4);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  if (size) crc = libdeflate_crc32(crc, data, size);
  unsigned char tail[4];
  put_be32(tail, crc);
  func(context, head, 8);
  if (size) func(context, data, int(size));
  func(context, tail, 4);
}

}  // namespace

bool png_can_deflate() { return true; }

int png_write_rgba_filter(png_write_func *func, void *context, int width, int height,
                          const unsigned char *pixels, int level, row_filter filter) {
  if (!func || !pixels || width <= 0 || height <= 0 || level < 0 || level > 9 ||
      filter < ROW_FILTER_NONE || filter > ROW_FILTER_ADAPTIVE)
    return 0;
  // Sizes in 64 bits, for RGBA (the larger), refused before the pixels are
  // read where they would not fit size_t (a 32-bit build) or where
  // libdeflate's bound for the stream would overflow.
  if ((uint64_t(width) * 4 + 1) * uint64_t(height) > uint64_t(SIZE_MAX) / 2 ||
      7 * uint64_t(width) * 4 > uint64_t(SIZE_MAX))
    return 0;
  const bool rgb = all_opaque(pixels, size_t(width) * size_t(height));
  const int bpp = rgb ? 3 : 4;
  const uint64_t row = uint64_t(width) * bpp + 1;
  const uint64_t filtered_size = row * uint64_t(height);

  const size_t n = size_t(row - 1);
  heap_block scratch(VELLUM_MALLOC(7 * n));
  heap_block filtered(VELLUM_MALLOC(size_t(filtered_size)));
  if (!scratch.p || !filtered.p) return 0;
  uint8_t *s = static_cast<uint8_t *>(scratch.p);
  const filter_rows rows = {s, {s + n, s + 2 * n}, {s + 3 * n, s + 4 * n, s + 5 * n, s + 6 * n}};
  memset(rows.zero, 0, n);
  uint8_t *f = static_cast<uint8_t *>(filtered.p);
  if (rgb)
    filter_image<3>(width, height, pixels, filter, rows, f);
  else
    filter_image<4>(width, height, pixels, filter, rows, f);
  scratch.reset();

  heap_block stream(nullptr);
  size_t z = 0;
  {
    const compressor_owner c = {libdeflate_alloc_compressor(level)};
    if (!c.c) return 0;
    const size_t bound = libdeflate_zlib_compress_bound(c.c, size_t(filtered_size));
    if (bound < filtered_size) return 0;  // wrapped around
    stream.reset(VELLUM_MALLOC(bound));
    if (!stream.p) return 0;
    z = libdeflate_zlib_compress(c.c, f, size_t(filtered_size), stream.p, bound);
    if (z == 0) return 0;
  }
  filtered.reset();

  // Signature and the whole IHDR in one write.
  unsigned char head[33] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                            0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  put_be32(head + 16, uint32_t(width));
  put_be32(head + 20, uint32_t(height));
  head[24] = 8;                        // bits per channel
  head[25] = rgb ? 2 : 6;              // colour type: RGB or RGBA
  head[26] = head[27] = head[28] = 0;  // deflate, filter method 0, no interlace
  put_be32(head + 29, libdeflate_crc32(0, head + 12, 17));
  func(context, head, sizeof head);

  unsigned char *z_bytes = static_cast<unsigned char *>(stream.p);
  for (size_t at = 0; at < z; at += kPngIdatChunk)
    emit_chunk(func, context, "IDAT", z_bytes + at, std::min(z - at, kPngIdatChunk));
  emit_chunk(func, context, "IEND", nullptr, 0);
  return 1;
}

#else  // no deflate library in this build

bool png_can_deflate() { return false; }

int png_write_rgba_filter(png_write_func *, void *, int, int, const unsigned char *, int,
                          row_filter) {
  return 0;
}

#endif

}  // namespace vellum
