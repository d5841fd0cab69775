#include "decode_bmp.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hooks.h"

namespace vellum {

namespace {

// Little-endian fields, 0 past the end of the bytes as stb reads them.
struct bmp_bytes {
  const unsigned char *b;
  size_t n;
  unsigned at(int64_t i) const { return i >= 0 && uint64_t(i) < n ? b[i] : 0; }
  unsigned le16(int64_t i) const { return at(i) | at(i + 1) << 8; }
  uint32_t le32(int64_t i) const { return le16(i) | uint32_t(le16(i + 2)) << 16; }
};

// As stbi__high_bit and stbi__bitcount.
int high_bit(uint32_t z) { return z ? 31 - __builtin_clz(z) : -1; }
int bit_count(uint32_t z) { return __builtin_popcount(z); }

// A masked field widened to 8 bits, as stbi__shiftsigned.
unsigned shift_signed(uint32_t v, int shift, int bits) {
  static constexpr unsigned kMul[9] = {0, 0xff, 0x55, 0x49, 0x11, 0x21, 0x41, 0x81, 0x01};
  static constexpr unsigned kShift[9] = {0, 0, 0, 1, 0, 2, 4, 6, 0};
  v = shift < 0 ? v << -shift : v >> shift;
  v >>= 8 - bits;
  return (v * kMul[bits]) >> kShift[bits];
}

struct bmp_mask {
  uint32_t m;
  int shift, count;
  unsigned get(uint32_t v) const { return shift_signed(v & m, shift, count); }
};

enum class bmp_kind { palette, bgr, bgra, masked };

struct bmp_reader {
  bmp_bytes f;
  int width, height;
  bool bottom_up;
  int bpp;
  bmp_kind kind;
  int64_t first;              // the first row in the file
  size_t row_bytes, stride;   // a row's bytes, and with its padding
  unsigned char pal[256][4];  // zeros past the file's entries
  bmp_mask r, g, b, a;        // a.m == 0: opaque
  bool opaque_alpha;          // every alpha was 0: stb makes them 255
  unsigned char *cut_row;     // a row that runs past the end, with its zeros
  int y;
};

// The bytes of file row `fr`: in place, or copied with zeros past the end.
const unsigned char *file_row(bmp_reader *r, int fr) {
  const int64_t at = r->first + int64_t(fr) * int64_t(r->stride);
  if (at >= 0 && uint64_t(at) + r->row_bytes <= r->f.n) return r->f.b + at;
  for (size_t i = 0; i < r->row_bytes; ++i)
    r->cut_row[i] = static_cast<unsigned char>(r->f.at(at + int64_t(i)));
  return r->cut_row;
}

// One row of palette indices into RGBA. The entries past the palette are
// zeros (stb leaves them as its stack held them).
void palette_row(const bmp_reader *r, const unsigned char *s, unsigned char *d) {
  const int w = r->width, bpp = r->bpp;
  for (int x = 0; x < w; ++x, d += 4) {
    const unsigned v = bpp == 8   ? s[x]
                       : bpp == 4 ? (s[x >> 1] >> (x & 1 ? 0 : 4)) & 15
                                  : (s[x >> 3] >> (7 - (x & 7))) & 1;
    memcpy(d, r->pal[v], 4);
  }
}

int bmp_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  bmp_reader *r = static_cast<bmp_reader *>(ctx);
  for (int k = 0; k < rows; ++k, dst += stride) {
    const int y = r->y + k;
    const unsigned char *s = file_row(r, r->bottom_up ? r->height - 1 - y : y);
    unsigned char *d = dst;
    const int w = r->width;
    switch (r->kind) {
      case bmp_kind::palette:
        palette_row(r, s, d);
        break;
      case bmp_kind::bgr:
        for (int x = 0; x < w; ++x, d += 4, s += 3)
          d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
        break;
      case bmp_kind::bgra:
        if (r->opaque_alpha) {
          for (int x = 0; x < w; ++x, d += 4, s += 4)
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
        } else {
          for (int x = 0; x < w; ++x, d += 4, s += 4)
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
        }
        break;
      case bmp_kind::masked:
        for (int x = 0; x < w; ++x, d += 4) {
          const uint32_t v = r->bpp == 16
                                 ? uint32_t(s[0] | s[1] << 8)
                                 : uint32_t(s[0] | s[1] << 8 | s[2] << 16) | uint32_t(s[3]) << 24;
          s += r->bpp / 8;
          d[0] = static_cast<unsigned char>(r->r.get(v));
          d[1] = static_cast<unsigned char>(r->g.get(v));
          d[2] = static_cast<unsigned char>(r->b.get(v));
          d[3] = r->a.m ? static_cast<unsigned char>(r->a.get(v)) : 255;
        }
        break;
    }
  }
  r->y += rows;
  return 1;
}

int bmp_rewind(void *ctx) {
  static_cast<bmp_reader *>(ctx)->y = 0;
  return 1;
}

void bmp_close(void *ctx) {
  bmp_reader *r = static_cast<bmp_reader *>(ctx);
  VELLUM_FREE(r->cut_row);
  VELLUM_FREE(r);
}

// Whether every alpha byte of a 32-bit file is 0 (zeros past the end too).
bool alpha_all_zero(const bmp_reader &r) {
  const uint64_t end = uint64_t(r.first) + uint64_t(r.stride) * uint64_t(r.height);
  for (uint64_t i = uint64_t(r.first) + 3; i < end && i < r.f.n; i += 4)
    if (r.f.b[i]) return false;
  return true;
}

}  // namespace

bool bmp_signature(const unsigned char *data, size_t n) {
  if (n < 18 || data[0] != 'B' || data[1] != 'M') return false;
  const uint32_t hsz = bmp_bytes{data, n}.le32(14);
  return hsz == 12 || hsz == 40 || hsz == 56 || hsz == 108 || hsz == 124;
}

int bmp_rows_reader_open(const unsigned char *data, size_t n, row_reader *out, container_meta *) {
  if (!bmp_signature(data, n)) return -1;
  // As stbi__bmp_parse_header.
  const bmp_bytes f = {data, n};
  const int offset = int(f.le32(10));
  const int hsz = int(f.le32(14));
  if (offset < 0) return -1;
  uint32_t img_x, img_y;
  int64_t at;
  if (hsz == 12) {
    img_x = f.le16(18);
    img_y = f.le16(20);
    at = 22;
  } else {
    img_x = f.le32(18);
    img_y = f.le32(22);
    at = 26;
  }
  if (f.le16(at) != 1) return -1;
  const int bpp = int(f.le16(at + 2));
  at += 4;
  int extra_read = 14;
  uint32_t mr = 0, mg = 0, mb = 0, ma = 0;
  bool alpha_from_zero = false;  // all_a starts at 0: a file of all-0 alphas is opaque
  int compress = 0;
  if (hsz != 12) {
    compress = int(f.le32(at));
    if (compress != 0 && compress != 3) return -1;  // RLE, JPEG, PNG: refused by stb
    if (compress == 3 && bpp != 16 && bpp != 32) return -1;
    at += 24;
    const auto defaults = [&] {
      if (bpp == 16) {
        mr = 31u << 10, mg = 31u << 5, mb = 31u;
      } else if (bpp == 32) {
        mr = 0xffu << 16, mg = 0xffu << 8, mb = 0xffu, ma = 0xffu << 24;
        alpha_from_zero = true;
      } else {
        mr = mg = mb = ma = 0;
      }
    };
    if (hsz == 40 || hsz == 56) {
      if (hsz == 56) at += 16;
      if (bpp == 16 || bpp == 32) {
        if (compress == 0) {
          defaults();
        } else {
          mr = f.le32(at), mg = f.le32(at + 4), mb = f.le32(at + 8);
          at += 12;
          extra_read += 12;
          if (mr == mg && mg == mb) return -1;
        }
      }
    } else {
      mr = f.le32(at), mg = f.le32(at + 4), mb = f.le32(at + 8), ma = f.le32(at + 12);
      if (compress != 3) defaults();
      at += 16 + 4 + 48 + (hsz == 124 ? 16 : 0);
    }
  }
  // As stbi__bmp_load.
  const bool bottom_up = int(img_y) > 0;
  img_y = uint32_t(std::abs(int64_t(int(img_y))));
  constexpr uint32_t kMaxDimension = 1u << 24;
  if (img_x == 0 || img_y == 0 || img_x > kMaxDimension || img_y > kMaxDimension) return -1;
  if (uint64_t(img_x) * img_y * 4 > uint64_t(INT_MAX)) return -1;  // stb's "too large"
  const int w = int(img_x), h = int(img_y);
  int psize = 0;
  if (hsz == 12) {
    if (bpp < 24) psize = (offset - extra_read - 24) / 3;
  } else if (bpp < 16) {
    psize = (offset - extra_read - hsz) >> 2;
  }
  if (psize == 0) {
    // The pixels follow a short gap after the header, else stb refuses
    // (counted from where its reading stopped: the end, in a cut header).
    const int64_t read_so_far = std::min<int64_t>(at, int64_t(n));
    if (offset < read_so_far || offset - read_so_far > 1024) return -1;
    at = offset;
  }
  const auto skip = [&](int64_t k) {
    if (k < 0)
      at = int64_t(n);
    else
      at += k;
  };
  bmp_reader r0;
  memset(&r0, 0, sizeof(r0));
  r0.f = f;
  r0.width = w;
  r0.height = h;
  r0.bottom_up = bottom_up;
  r0.bpp = bpp;
  size_t row_bytes;
  if (bpp < 16) {
    if (psize <= 0 || psize > 256) return -1;  // refused, or a palette stb leaves undefined
    if (bpp != 1 && bpp != 4 && bpp != 8) return -1;
    const int entry = hsz == 12 ? 3 : 4;
    for (int i = 0; i < psize; ++i, at += entry) {
      r0.pal[i][0] = static_cast<unsigned char>(f.at(at + 2));
      r0.pal[i][1] = static_cast<unsigned char>(f.at(at + 1));
      r0.pal[i][2] = static_cast<unsigned char>(f.at(at));
      r0.pal[i][3] = 255;
    }
    skip(int64_t(offset) - extra_read - hsz - int64_t(psize) * entry);
    row_bytes = bpp == 1 ? (size_t(w) + 7) >> 3 : bpp == 4 ? (size_t(w) + 1) >> 1 : size_t(w);
    r0.kind = bmp_kind::palette;
  } else {
    if (bpp != 16 && bpp != 24 && bpp != 32) return -1;
    skip(int64_t(offset) - extra_read - hsz);
    row_bytes = size_t(w) * size_t(bpp / 8);
    if (bpp == 24) {
      r0.kind = bmp_kind::bgr;
    } else if (bpp == 32 && mb == 0xff && mg == 0xff00 && mr == 0x00ff0000 && ma == 0xff000000) {
      r0.kind = bmp_kind::bgra;
    } else {
      if (!mr || !mg || !mb) return -1;
      const auto mask = [](uint32_t m) { return bmp_mask{m, high_bit(m) - 7, bit_count(m)}; };
      r0.r = mask(mr), r0.g = mask(mg), r0.b = mask(mb), r0.a = mask(ma);
      if (r0.r.count > 8 || r0.g.count > 8 || r0.b.count > 8 || r0.a.count > 8) return -1;
      r0.kind = bmp_kind::masked;
      // Alphas from masks that start at 0 are never all made 255 by this
      // reader: stb's defaults that start there are the plain layout.
      if (alpha_from_zero && ma) return -1;
    }
  }
  r0.first = at;
  r0.row_bytes = row_bytes;
  r0.stride = row_bytes + ((4 - row_bytes % 4) % 4);
  r0.opaque_alpha = r0.kind == bmp_kind::bgra && alpha_from_zero && alpha_all_zero(r0);
  bmp_reader *r = static_cast<bmp_reader *>(VELLUM_MALLOC(sizeof(bmp_reader)));
  if (!r) return 0;
  *r = r0;
  r->cut_row = static_cast<unsigned char *>(VELLUM_MALLOC(row_bytes));
  if (!r->cut_row) {
    VELLUM_FREE(r);
    return 0;
  }
  out->ctx = r;
  out->width = w;
  out->height = h;
  out->read = bmp_read;
  out->rewind = bmp_rewind;
  out->close = bmp_close;
  return 1;
}

}  // namespace vellum
