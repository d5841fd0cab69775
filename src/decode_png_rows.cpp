#include "decode_png_rows.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "hooks.h"

#if VELLUM_HAVE_ZLIB
#include <zlib.h>
#endif

namespace vellum {

#if VELLUM_HAVE_ZLIB

namespace {

inline uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr uint32_t tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
         uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
}

// The scale stb gives grey samples of each bit depth.
constexpr unsigned char kDepthScale[9] = {0, 0xff, 0x55, 0, 0x11, 0, 0, 0, 1};

// stb_image's Paeth predictor, in its own formulation.
inline int paeth(int a, int b, int c) {
  const int thresh = c * 3 - (a + b);
  const int lo = a < b ? a : b, hi = a < b ? b : a;
  const int t0 = hi <= thresh ? lo : c;
  return thresh <= lo ? hi : t0;
}

voidpf z_alloc(voidpf, uInt items, uInt size) { return VELLUM_MALLOC(size_t(items) * size); }
void z_free(voidpf, voidpf p) { VELLUM_FREE(p); }

}  // namespace

// Where a pass of the image data puts its pixels: columns x0, x0 + dx, ...
// of rows y0, y0 + dy, ... (one pass over every pixel for a plain image,
// Adam7's seven for an interlaced one). Each pass is filtered as an image of
// its own.
struct pass_rows {
  uint32_t x0 = 0, dx = 1, y0 = 0, dy = 1;
  uint32_t width = 0, height = 0;  // its pixels; a pass with none has no data
  size_t row_bytes = 0;  // a filtered row without its filter type byte
  unsigned char *raw = nullptr, *cur = nullptr, *prior = nullptr;
  bool row_ready = false;  // raw holds the next row already

  bool empty() const { return width == 0 || height == 0; }
  uint64_t data_bytes() const { return empty() ? 0 : (uint64_t(row_bytes) + 1) * height; }
};

// One inflate of the image data and where it stands in the IDAT chunks.
struct inflater {
  z_stream zs = {};
  bool ready = false;  // initialised: inflateEnd is due
  bool ended = false;  // the final block has been inflated
  size_t next_chunk = 0;  // the chunk after the IDAT being inflated
};

struct png_rows {
  const unsigned char *data = nullptr;
  size_t n = 0;
  uint32_t width = 0, height = 0;
  int depth = 0, color = 0, img_n = 0;
  bool has_trans = false;
  unsigned char tc[3] = {};
  uint16_t tc16[3] = {};
  unsigned char palette[1024] = {};
  int pal_defined = 0;  // entries some PLTE set; stb's others are uninitialised
  uint64_t max_inflated = 0;

  // The passes in stream order. Interlaced, the first six (every pixel of
  // the even rows) are decoded at the open into `evens`, the even rows as
  // RGBA; the seventh (the odd rows) is read as the rows are.
  int passes = 1;
  pass_rows pass[7];
  inflater in;
  unsigned char *buf = nullptr;  // every pass's rows, the samples
  unsigned char *samples = nullptr;
  unsigned char *evens = nullptr;
  uint32_t y = 0;
  int failed = 0;  // once a read gave up (-1) or ran out of memory (-2)

  ~png_rows() {
    if (in.ready) inflateEnd(&in.zs);
    VELLUM_FREE(buf);
    VELLUM_FREE(evens);
  }

  // Points a stream at the data of the next IDAT chunk that has some. The
  // chunks were checked whole up to IEND; false at IEND.
  bool next_input(inflater *f) const {
    for (size_t pos = f->next_chunk;;) {
      const uint32_t len = be32(data + pos), type = be32(data + pos + 4);
      if (type == tag("IEND")) return false;
      pos += 12 + size_t(len);
      if (type == tag("IDAT") && len) {
        f->zs.next_in = const_cast<Bytef *>(data + pos - 4 - len);
        f->zs.avail_in = len;
        f->next_chunk = pos;
        return true;
      }
    }
  }

  // Inflates into out until `full` (size bytes) or, not full, the final
  // block's end. 0, or -1 (give up) or -2 (memory).
  int inflate_to(inflater *f, unsigned char *out, size_t size, bool full) const {
    z_stream &zs = f->zs;
    zs.next_out = out;
    zs.avail_out = uInt(size);
    while (zs.avail_out) {
      if (f->ended) return full ? -1 : 0;  // stb: not enough pixels
      if (zs.avail_in == 0 && !next_input(f)) return -1;  // stb reads zeros past the data
      const int ret = inflate(&zs, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) f->ended = true;
      else if (ret == Z_MEM_ERROR) return -2;
      else if (ret != Z_OK && !(ret == Z_BUF_ERROR && zs.avail_in == 0)) return -1;
      // Far more data than the image: stb's buffer and memory decide.
      if (zs.total_out > max_inflated) return -1;
      if (!full && zs.avail_out == 0) {
        zs.next_out = out;
        zs.avail_out = uInt(size);
      }
    }
    return 0;
  }

  // Unfilters the pass's row in raw into cur, with prior the row above
  // (zeros for the pass's first row, which gives stb's first-row filters).
  bool unfilter(pass_rows *ps) const {
    const int filter = ps->raw[0];
    if (filter > 4) return false;  // stb: invalid filter
    const unsigned char *r = ps->raw + 1;
    const size_t nk = ps->row_bytes;
    const size_t bpp = depth < 8 ? 1 : size_t(img_n) * size_t(depth / 8);
    unsigned char *c = ps->cur;
    const unsigned char *p = ps->prior;
    switch (filter) {
      case 0:
        memcpy(c, r, nk);
        break;
      case 1:
        for (size_t k = 0; k < bpp; ++k) c[k] = r[k];
        for (size_t k = bpp; k < nk; ++k) c[k] = uint8_t(r[k] + c[k - bpp]);
        break;
      case 2:
        for (size_t k = 0; k < nk; ++k) c[k] = uint8_t(r[k] + p[k]);
        break;
      case 3:
        for (size_t k = 0; k < bpp; ++k) c[k] = uint8_t(r[k] + (p[k] >> 1));
        for (size_t k = bpp; k < nk; ++k) c[k] = uint8_t(r[k] + ((p[k] + c[k - bpp]) >> 1));
        break;
      default:
        for (size_t k = 0; k < bpp; ++k) c[k] = uint8_t(r[k] + p[k]);
        for (size_t k = bpp; k < nk; ++k)
          c[k] = uint8_t(r[k] + paeth(c[k - bpp], p[k], p[k - bpp]));
        break;
    }
    return true;
  }

  // The pass's unfiltered row in cur as stb's RGBA, a pixel every `step`
  // bytes from o (4 when Dense); false at a palette index stb reads from its
  // uninitialised entries.
  template <bool Dense>
  bool convert(const pass_rows &ps, unsigned char *o) const {
    const uint32_t w = ps.width;
    const size_t step = Dense ? 4 : size_t(ps.dx) * 4;
    const unsigned char *s = ps.cur;
    if (depth == 16) {
      switch (img_n) {
        case 1:
          for (uint32_t i = 0; i < w; ++i, s += 2, o += step) {
            o[0] = o[1] = o[2] = s[0];
            o[3] = has_trans && (s[0] << 8 | s[1]) == tc16[0] ? 0 : 255;
          }
          break;
        case 2:
          for (uint32_t i = 0; i < w; ++i, s += 4, o += step) {
            o[0] = o[1] = o[2] = s[0];
            o[3] = s[2];
          }
          break;
        case 3:
          for (uint32_t i = 0; i < w; ++i, s += 6, o += step) {
            o[0] = s[0], o[1] = s[2], o[2] = s[4];
            o[3] = has_trans && (s[0] << 8 | s[1]) == tc16[0] && (s[2] << 8 | s[3]) == tc16[1] &&
                           (s[4] << 8 | s[5]) == tc16[2]
                       ? 0
                       : 255;
          }
          break;
        default:
          for (uint32_t i = 0; i < w; ++i, s += 8, o += step)
            o[0] = s[0], o[1] = s[2], o[2] = s[4], o[3] = s[6];
          break;
      }
      return true;
    }
    if (depth < 8) {
      // Bits to bytes, scaled for grey as stb scales them.
      const uint8_t scale = color == 0 ? kDepthScale[depth] : 1;
      const uint32_t nsmp = w * uint32_t(img_n);
      const int per = 8 / depth, mask = (1 << depth) - 1;
      for (uint32_t i = 0; i < nsmp; ++i) {
        const int shift = 8 - depth * (int(i % uint32_t(per)) + 1);
        samples[i] = uint8_t(scale * ((ps.cur[i / uint32_t(per)] >> shift) & mask));
      }
      s = samples;
    }
    switch (img_n) {
      case 1:
        if (color == 3) {
          for (uint32_t i = 0; i < w; ++i, o += step) {
            if (s[i] >= pal_defined) return false;
            memcpy(o, palette + 4 * s[i], 4);
          }
        } else {
          for (uint32_t i = 0; i < w; ++i, o += step) {
            o[0] = o[1] = o[2] = s[i];
            o[3] = has_trans && s[i] == tc[0] ? 0 : 255;
          }
        }
        break;
      case 2:
        for (uint32_t i = 0; i < w; ++i, s += 2, o += step) {
          o[0] = o[1] = o[2] = s[0];
          o[3] = s[1];
        }
        break;
      case 3:
        for (uint32_t i = 0; i < w; ++i, s += 3, o += step) {
          o[0] = s[0], o[1] = s[1], o[2] = s[2];
          o[3] = has_trans && s[0] == tc[0] && s[1] == tc[1] && s[2] == tc[2] ? 0 : 255;
        }
        break;
      default:
        if (Dense) {
          memcpy(o, s, size_t(w) * 4);
        } else {
          for (uint32_t i = 0; i < w; ++i, s += 4, o += step) memcpy(o, s, 4);
        }
        break;
    }
    return true;
  }

  // The pass's next row, unfiltered and converted into its pixels of the
  // output row at o. 0, or -1 (give up) or -2 (memory).
  int pass_row(int k, unsigned char *o) {
    pass_rows &ps = pass[k];
    const int rc = ps.row_ready ? 0 : inflate_to(&in, ps.raw, 1 + ps.row_bytes, true);
    ps.row_ready = false;
    if (rc) return rc;
    const bool ok = ps.dx == 1 ? unfilter(&ps) && convert<true>(ps, o)
                               : unfilter(&ps) && convert<false>(ps, o + size_t(ps.x0) * 4);
    if (!ok) return -1;
    unsigned char *t = ps.cur;
    ps.cur = ps.prior;
    ps.prior = t;
    return 0;
  }
};

namespace {

// IHDR as stb reads and checks it; false where stb refuses it.
bool read_ihdr(const unsigned char *b, png_rows *r, int *interlace) {
  r->width = be32(b);
  r->height = be32(b + 4);
  if (r->height > (1u << 24) || r->width > (1u << 24)) return false;
  r->depth = b[8];
  if (r->depth != 1 && r->depth != 2 && r->depth != 4 && r->depth != 8 && r->depth != 16)
    return false;
  r->color = b[9];
  if (r->color > 6 || (r->color == 3 && r->depth == 16)) return false;
  if (r->color != 3 && (r->color & 1)) return false;
  if (b[10] || b[11] || b[12] > 1) return false;
  *interlace = b[12];
  if (!r->width || !r->height) return false;
  if (r->color == 3) {
    r->img_n = 1;
    if ((1u << 30) / r->width / 4 < r->height) return false;
  } else {
    r->img_n = (r->color & 2 ? 3 : 1) + (r->color & 4 ? 1 : 0);
    if ((1u << 30) / r->width / uint32_t(r->img_n) < r->height) return false;
  }
  return true;
}

// tRNS as stb reads it; false where stb refuses it.
bool read_trns(const unsigned char *b, uint32_t len, int pal_len, png_rows *r) {
  if (r->color == 3) {
    if (pal_len == 0 || len > uint32_t(pal_len)) return false;
    for (uint32_t i = 0; i < len; ++i) r->palette[i * 4 + 3] = b[i];
    return true;
  }
  if (!(r->img_n & 1) || len != uint32_t(r->img_n) * 2) return false;
  r->has_trans = true;
  for (int k = 0; k < r->img_n && k < 3; ++k) {
    const uint16_t v = uint16_t(b[2 * k] << 8 | b[2 * k + 1]);
    if (r->depth == 16)
      r->tc16[k] = v;
    else
      r->tc[k] = uint8_t((v & 255) * kDepthScale[r->depth]);
  }
  return true;
}

struct rows_owner {
  png_rows *r;
  ~rows_owner() {
    if (r) {
      r->~png_rows();
      VELLUM_FREE(r);
    }
  }
};

}  // namespace

png_rows *png_rows_open(const unsigned char *data, size_t n, bool *out_of_memory) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  *out_of_memory = false;
  if (n < 8 || n > size_t(INT_MAX) || memcmp(data, kSignature, 8) != 0) return nullptr;
  void *mem = VELLUM_MALLOC(sizeof(png_rows));
  if (!mem) {
    *out_of_memory = true;
    return nullptr;
  }
  rows_owner owner = {new (mem) png_rows};
  png_rows *r = owner.r;
  r->data = data;
  r->n = n;

  // The chunk zin of stbi__parse_png_file, up to IEND. Every chunk before
  // IEND must be whole with its CRC: stb otherwise reads zeros past the end
  // and fails at the next chunk.
  bool first = true, have_data = false;
  int pal_len = 0, interlace = 0;
  uint64_t idat_total = 0;
  size_t first_idat = 0;
  for (size_t pos = 8;;) {
    if (n - pos < 8) return nullptr;
    const uint32_t len = be32(data + pos), type = be32(data + pos + 4);
    if (type == tag("IEND")) {
      if (first || !have_data) return nullptr;
      break;
    }
    if (len > n - pos - 8 || n - pos - 8 - len < 4) return nullptr;
    const unsigned char *body = data + pos + 8;
    if (type == tag("CgBI")) {
      return nullptr;  // iPhone files: no zlib header, BGR
    } else if (type == tag("IHDR")) {
      if (!first || len != 13 || !read_ihdr(body, r, &interlace)) return nullptr;
      first = false;
    } else if (type == tag("IDAT") && len == 0 && !have_data) {
      // The decode stage drops these before stb and the profile and metadata
      // readers (which stop at IDAT) see the file: the whole image's.
      return nullptr;
    } else if (first) {
      return nullptr;  // stb: first not IHDR
    } else if (type == tag("PLTE")) {
      if (len > 256 * 3 || len % 3 != 0) return nullptr;
      pal_len = int(len / 3);
      for (int i = 0; i < pal_len; ++i) {
        memcpy(r->palette + i * 4, body + i * 3, 3);
        r->palette[i * 4 + 3] = 255;
      }
      if (pal_len > r->pal_defined) r->pal_defined = pal_len;
    } else if (type == tag("tRNS")) {
      if (have_data || !read_trns(body, len, pal_len, r)) return nullptr;
    } else if (type == tag("IDAT")) {
      if (r->color == 3 && pal_len == 0) return nullptr;
      if (len > (1u << 30) || idat_total + len > uint64_t(INT_MAX)) return nullptr;
      if (len && !have_data) first_idat = pos;
      have_data = have_data || len;
      idat_total += len;
    } else if ((type & (1u << 29)) == 0) {
      return nullptr;  // an unknown critical chunk
    }
    pos += 12 + size_t(len);
  }
  // The passes: where stb's de-interlacing puts each one's pixels. A pass
  // with no columns or no rows has no data, not even filter bytes.
  static const uint32_t kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const uint32_t kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  const uint64_t w = r->width, h = r->height;
  r->passes = interlace ? 7 : 1;
  uint64_t image_bytes = 0;
  size_t rows_size = 0;
  for (int k = 0; k < r->passes; ++k) {
    pass_rows &ps = r->pass[k];
    if (interlace) {
      ps.x0 = kX0[k], ps.dx = kDx[k], ps.y0 = kY0[k], ps.dy = kDy[k];
      ps.width = (r->width + ps.dx - 1 - ps.x0) / ps.dx;
      ps.height = (r->height + ps.dy - 1 - ps.y0) / ps.dy;
    } else {
      ps.width = r->width;
      ps.height = r->height;
    }
    ps.row_bytes = size_t((uint64_t(r->img_n) * ps.width * uint64_t(r->depth) + 7) >> 3);
    image_bytes += ps.data_bytes();
    if (!ps.empty()) rows_size += 1 + 3 * ps.row_bytes;
  }

  // Sizes stb's buffers and int arithmetic take: its first guess of the
  // inflated size (an int), the unfiltered image and its two rows.
  const uint64_t guess = (w * uint64_t(r->depth) + 7) / 8 * h * uint64_t(r->img_n) + h;
  const uint64_t full_row = (uint64_t(r->img_n) * w * uint64_t(r->depth) + 7) >> 3;
  const uint64_t out_bytes = w * h * 4 * (r->depth == 16 ? 2 : 1);
  if (guess > uint64_t(INT_MAX) || (full_row + 1) * h + full_row > uint64_t(INT_MAX) ||
      out_bytes > uint64_t(INT_MAX))
    return nullptr;
  r->max_inflated = image_bytes + image_bytes / 8 + 4096;

  // stb's zlib header: two bytes and more data after them, a multiple of
  // 31, no preset dictionary, deflate. (stb reads no window size.)
  if (idat_total < 3) return nullptr;
  inflater *const zin = &r->in;
  zin->next_chunk = first_idat;
  unsigned char head[2];
  for (int k = 0; k < 2; ++k) {
    if (zin->zs.avail_in == 0 && !r->next_input(zin)) return nullptr;
    head[k] = *zin->zs.next_in++;
    --zin->zs.avail_in;
  }
  if ((head[0] * 256 + head[1]) % 31 != 0 || (head[1] & 32) || (head[0] & 15) != 8)
    return nullptr;

  // The rows of every pass and the samples; interlaced, the even rows.
  const size_t samples = r->depth < 8 ? size_t(w) * size_t(r->img_n) : 0;
  const size_t stride = size_t(w) * 4;
  r->buf = static_cast<unsigned char *>(VELLUM_CALLOC(1, rows_size + samples));
  if (interlace)
    r->evens = static_cast<unsigned char *>(VELLUM_MALLOC(stride * size_t((h + 1) / 2)));
  if (!r->buf || (interlace && !r->evens)) {
    *out_of_memory = true;
    return nullptr;
  }
  unsigned char *at = r->buf;
  for (int k = 0; k < r->passes; ++k) {
    pass_rows &ps = r->pass[k];
    if (ps.empty()) continue;
    ps.raw = at;
    ps.cur = at + 1 + ps.row_bytes;
    ps.prior = ps.cur + ps.row_bytes;
    at = ps.prior + ps.row_bytes;
  }
  r->samples = at;

  const Bytef *in = zin->zs.next_in;
  const uInt in_left = zin->zs.avail_in;
  zin->zs.zalloc = z_alloc;
  zin->zs.zfree = z_free;
  zin->zs.opaque = Z_NULL;
  const int init = inflateInit2(&zin->zs, -15);
  if (init != Z_OK) {
    *out_of_memory = init == Z_MEM_ERROR;
    return nullptr;
  }
  zin->ready = true;
  zin->zs.next_in = const_cast<Bytef *>(in);
  zin->zs.avail_in = in_left;
  // The first row now: zlib makes its window with its first output, so
  // every allocation of the reader is made here. Interlaced, every pass but
  // the last is decoded into the even rows (each of those passes has its
  // pixels on even rows only).
  pass_rows &pass1 = r->pass[0];
  int rc = r->inflate_to(zin, pass1.raw, 1 + pass1.row_bytes, true);
  pass1.row_ready = rc == 0;
  for (int k = 0; interlace && rc == 0 && k < 6; ++k) {
    const pass_rows &ps = r->pass[k];
    for (uint32_t j = 0; rc == 0 && j < ps.height && ps.width; ++j)
      rc = r->pass_row(k, r->evens + size_t((ps.y0 + j * ps.dy) / 2) * stride);
  }
  if (rc) {
    *out_of_memory = rc == -2;
    return nullptr;
  }
  owner.r = nullptr;
  return r;
}

int png_rows_width(const png_rows *r) { return int(r->width); }
int png_rows_height(const png_rows *r) { return int(r->height); }

int png_rows_read(png_rows *r, unsigned char *out, size_t stride, int max_rows) {
  if (r->failed) return r->failed;
  int got = 0;
  while (got < max_rows && r->y < r->height) {
    unsigned char *o = out + size_t(got) * stride;
    if (r->passes == 1 || r->y % 2) {
      if (const int rc = r->pass_row(r->passes - 1, o)) return r->failed = rc;
    } else {
      const size_t w4 = size_t(r->width) * 4;
      memcpy(o, r->evens + size_t(r->y / 2) * w4, w4);
    }
    ++r->y;
    ++got;
  }
  // The rest of the stream, to its final block, as stb inflates it.
  if (r->y == r->height && !r->in.ended) {
    const pass_rows &ps = r->pass[0];  // its rows are all read by now
    const int rc = r->inflate_to(&r->in, ps.raw, 1 + ps.row_bytes, false);
    if (rc) return r->failed = rc;
  }
  return got;
}

size_t png_rows_input_used(const png_rows *r) {
  const unsigned char *next = r->in.zs.next_in;
  return next && next >= r->data ? size_t(next - r->data) : 0;
}

void png_rows_close(png_rows *r) {
  if (!r) return;
  r->~png_rows();
  VELLUM_FREE(r);
}

#else  // no zlib in this build

struct png_rows {};

png_rows *png_rows_open(const unsigned char *, size_t, bool *out_of_memory) {
  *out_of_memory = false;
  return nullptr;
}
int png_rows_width(const png_rows *) { return 0; }
int png_rows_height(const png_rows *) { return 0; }
int png_rows_read(png_rows *, unsigned char *, size_t, int) { return -1; }
size_t png_rows_input_used(const png_rows *) { return 0; }
void png_rows_close(png_rows *) {}

#endif

namespace {

// The row_reader over png_rows: the data, kept for the rewind's new open.
struct png_row_reader {
  const unsigned char *data;
  size_t n;
  png_rows *rows;
};

int png_reader_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  png_row_reader *r = static_cast<png_row_reader *>(ctx);
  return r->rows && png_rows_read(r->rows, dst, stride, rows) == rows;
}

int png_reader_rewind(void *ctx) {
  png_row_reader *r = static_cast<png_row_reader *>(ctx);
  png_rows_close(r->rows);
  bool out_of_memory = false;
  r->rows = png_rows_open(r->data, r->n, &out_of_memory);
  return r->rows != nullptr;
}

size_t png_reader_input_used(void *ctx) {
  const png_row_reader *r = static_cast<const png_row_reader *>(ctx);
  return r->rows ? png_rows_input_used(r->rows) : 0;
}

void png_reader_close(void *ctx) {
  png_row_reader *r = static_cast<png_row_reader *>(ctx);
  png_rows_close(r->rows);
  VELLUM_FREE(r);
}

}  // namespace

int png_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                         container_meta *) {
  bool out_of_memory = false;
  png_rows *rows = png_rows_open(data, n, &out_of_memory);
  if (!rows) return out_of_memory ? 0 : -1;
  png_row_reader *r = static_cast<png_row_reader *>(VELLUM_MALLOC(sizeof(png_row_reader)));
  if (!r) {
    png_rows_close(rows);
    return 0;
  }
  *r = {data, n, rows};
  out->ctx = r;
  out->width = png_rows_width(rows);
  out->height = png_rows_height(rows);
  out->read = png_reader_read;
  out->rewind = png_reader_rewind;
  out->close = png_reader_close;
  out->input_used = png_reader_input_used;
  return 1;
}

}  // namespace vellum
