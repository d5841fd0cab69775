#include "decode_tga.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "hooks.h"

namespace vellum {

namespace {

unsigned le16(const unsigned char *p) { return p[0] | p[1] << 8; }

// stb_image's components for a pixel size (stbi__tga_get_comp); 0 when it
// takes none.
int tga_comp(int bits, bool grey, bool *rgb16) {
  *rgb16 = false;
  switch (bits) {
    case 8:
      return 1;
    case 16:
      if (grey) return 2;
      [[fallthrough]];
    case 15:
      *rgb16 = true;
      return 3;
    case 24:
    case 32:
      return bits / 8;
    default:
      return 0;
  }
}

// Where the coded pixels stand: the next byte, and the run being read
// (stb's RLE_count, RLE_repeating and the last pixel read).
struct tga_state {
  uint64_t pos;
  int count;
  bool repeating;
  unsigned char raw[4];
};

struct tga_reader {
  const unsigned char *b;
  size_t n;
  int width, height, comp;
  bool rgb16, indexed, rle, inverted;
  int index_bytes;
  uint64_t start;          // the first pixel's byte
  size_t row_bytes;        // a plain row's
  bool plain;              // rows of raw pixels, read where they lie
  unsigned char *palette;  // palette_len entries of comp bytes
  int palette_len;
  tga_state state, first_state;
  tga_state *row_starts;  // coded and stored bottom first: each stream row's start
  int y;
};

unsigned get8(const tga_reader *r, tga_state *s) { return s->pos < r->n ? r->b[s->pos++] : 0; }

// stbi__tga_read_rgb16: 5 bits each of red, green and blue.
void read_rgb16(const tga_reader *r, tga_state *s, unsigned char *out) {
  const unsigned lo = get8(r, s), px = lo | get8(r, s) << 8;
  out[0] = static_cast<unsigned char>((((px >> 10) & 31) * 255) / 31);
  out[1] = static_cast<unsigned char>((((px >> 5) & 31) * 255) / 31);
  out[2] = static_cast<unsigned char>(((px & 31) * 255) / 31);
}

// stb's components of one pixel to RGBA, with its swap of blue and red.
inline void to_rgba(const tga_reader *r, const unsigned char *p, unsigned char *d) {
  switch (r->comp) {
    case 1:
      d[0] = d[1] = d[2] = p[0], d[3] = 255;
      break;
    case 2:
      d[0] = d[1] = d[2] = p[0], d[3] = p[1];
      break;
    case 3:
      if (r->rgb16)
        d[0] = p[0], d[1] = p[1], d[2] = p[2];
      else
        d[0] = p[2], d[1] = p[1], d[2] = p[0];
      d[3] = 255;
      break;
    default:
      d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = p[3];
      break;
  }
}

// Reads one pixel of the coded stream into s->raw, as stb does (0 past the
// end; an index past the palette is entry 0).
void read_pixel(const tga_reader *r, tga_state *s) {
  if (r->indexed) {
    unsigned idx = get8(r, s);
    if (r->index_bytes == 2) idx |= get8(r, s) << 8;
    if (int(idx) >= r->palette_len) idx = 0;
    memcpy(s->raw, r->palette + size_t(idx) * size_t(r->comp), size_t(r->comp));
  } else if (r->rgb16) {
    read_rgb16(r, s, s->raw);
  } else {
    for (int j = 0; j < r->comp && j < 4; ++j) s->raw[j] = static_cast<unsigned char>(get8(r, s));
  }
}

// `n` raw pixels into RGBA at d (or skipped when d is null), the last one
// left in s->raw.
void raw_pixels(const tga_reader *r, tga_state *s, unsigned char *d, int n) {
  const int bytes = r->indexed ? r->index_bytes : r->rgb16 ? 2 : r->comp;
  const uint64_t span = uint64_t(n) * uint64_t(bytes);
  if (!d) {
    // Only the last pixel is kept.
    s->pos += span - uint64_t(bytes);
    read_pixel(r, s);
    return;
  }
  if (!r->indexed && !r->rgb16 && r->comp >= 3 && s->pos + span <= r->n) {
    // True colour within the file: blue, green, red (alpha) to RGBA.
    const unsigned char *p = r->b + s->pos;
    if (r->comp == 3) {
      for (int i = 0; i < n; ++i, p += 3, d += 4) d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = 255;
    } else {
      for (int i = 0; i < n; ++i, p += 4, d += 4) d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = p[3];
    }
    memcpy(s->raw, p - bytes, size_t(bytes));
    s->pos += span;
    return;
  }
  for (int i = 0; i < n; ++i, d += 4) {
    read_pixel(r, s);
    to_rgba(r, s->raw, d);
  }
}

// Decodes `count` pixels of the coded stream as stbi__tga_load's loop does,
// a packet at a time, into RGBA at d, or skips them when d is null.
void decode_pixels(const tga_reader *r, tga_state *s, unsigned char *d, int count) {
  if (!r->rle) {
    raw_pixels(r, s, d, count);
    return;
  }
  while (count > 0) {
    if (s->count == 0) {
      // A packet: its first pixel is always read.
      const unsigned cmd = get8(r, s);
      s->count = 1 + int(cmd & 127);
      s->repeating = (cmd >> 7) != 0;
      read_pixel(r, s);
      if (d) {
        to_rgba(r, s->raw, d);
        d += 4;
      }
      --s->count;
      --count;
      continue;
    }
    const int n = s->count < count ? s->count : count;
    if (s->repeating) {
      if (d) {
        unsigned char px[4];
        to_rgba(r, s->raw, px);
        for (int i = 0; i < n; ++i, d += 4) memcpy(d, px, 4);
      }
    } else {
      raw_pixels(r, s, d, n);
      if (d) d += size_t(n) * 4;
    }
    s->count -= n;
    count -= n;
  }
}

int tga_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  tga_reader *r = static_cast<tga_reader *>(ctx);
  for (int k = 0; k < rows; ++k, ++r->y, dst += stride) {
    const int stream_row = r->inverted ? r->height - 1 - r->y : r->y;
    if (r->plain) {
      // stb reads whole rows in order and stops at the first that the file
      // cannot hold: it and every later one keep pixels of zeros.
      const uint64_t at = r->start + uint64_t(stream_row) * r->row_bytes;
      if (at + r->row_bytes > r->n) {
        static const unsigned char kZero[4] = {0, 0, 0, 0};
        for (int x = 0; x < r->width; ++x) to_rgba(r, kZero, dst + size_t(x) * 4);
        continue;
      }
      const unsigned char *s = r->b + at;
      unsigned char *d = dst;
      const int w = r->width, comp = r->comp;
      if (comp == 3) {
        for (int x = 0; x < w; ++x, s += 3, d += 4)
          d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
      } else if (comp == 4) {
        for (int x = 0; x < w; ++x, s += 4, d += 4)
          d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
      } else {
        for (int x = 0; x < w; ++x, s += comp, d += 4) to_rgba(r, s, d);
      }
      continue;
    }
    if (r->row_starts) r->state = r->row_starts[stream_row];
    decode_pixels(r, &r->state, dst, r->width);
  }
  return 1;
}

int tga_rewind(void *ctx) {
  tga_reader *r = static_cast<tga_reader *>(ctx);
  r->y = 0;
  r->state = r->first_state;
  return 1;
}

void tga_close(void *ctx) {
  tga_reader *r = static_cast<tga_reader *>(ctx);
  VELLUM_FREE(r->palette);
  VELLUM_FREE(r->row_starts);
  VELLUM_FREE(r);
}

}  // namespace

bool tga_signature(const unsigned char *b, size_t n) {
  // As stbi__tga_test, which reads 0 past the end.
  unsigned char h[18] = {0};
  memcpy(h, b, n < 18 ? n : 18);
  if (h[1] > 1) return false;
  if (h[1] == 1) {
    if (h[2] != 1 && h[2] != 9) return false;
    if (h[7] != 8 && h[7] != 15 && h[7] != 16 && h[7] != 24 && h[7] != 32) return false;
    if (h[16] != 8 && h[16] != 16) return false;
  } else if (h[2] != 2 && h[2] != 3 && h[2] != 10 && h[2] != 11) {
    return false;
  }
  const unsigned bpp = h[16];
  return le16(h + 12) >= 1 && le16(h + 14) >= 1 &&
         (bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32);
}

int tga_rows_reader_open(const unsigned char *b, size_t n, row_reader *out, container_meta *) {
  if (n < 18 || !tga_signature(b, n)) return -1;
  // As stbi__tga_load.
  const int offset = b[0], indexed = b[1];
  int type = b[2];
  const int palette_start = int(le16(b + 3)), palette_len = int(le16(b + 5));
  const int palette_bits = b[7];
  const int w = int(le16(b + 12)), h = int(le16(b + 14));
  const int bpp = b[16];
  const bool rle = type >= 8;
  if (rle) type -= 8;
  const bool inverted = ((b[17] >> 5) & 1) == 0;
  bool rgb16 = false;
  const int comp =
      indexed ? tga_comp(palette_bits, false, &rgb16) : tga_comp(bpp, type == 3, &rgb16);
  if (!comp) return -1;
  // Sizes whose RGBA copy stb cannot allocate are its to refuse.
  if (uint64_t(w) * uint64_t(h) * 4 > uint64_t(INT_MAX)) return -1;

  tga_reader r0;
  memset(&r0, 0, sizeof(r0));
  r0.b = b;
  r0.n = n;
  r0.width = w;
  r0.height = h;
  r0.comp = comp;
  r0.rgb16 = rgb16;
  r0.indexed = indexed != 0;
  r0.rle = rle;
  r0.inverted = inverted;
  r0.index_bytes = bpp == 8 ? 1 : 2;
  uint64_t at = 18 + uint64_t(offset);
  r0.plain = !indexed && !rle && !rgb16;
  r0.row_bytes = size_t(w) * size_t(comp);
  if (indexed) {
    if (palette_len == 0) return -1;  // stb's "bad palette"
    at += uint64_t(palette_start);
    const size_t bytes = size_t(palette_len) * size_t(comp);
    // A palette cut short fails in stb, but for 15- and 16-bit entries,
    // which read zeros.
    if (!rgb16 && at + bytes > n) return -1;
    r0.palette = static_cast<unsigned char *>(VELLUM_MALLOC(bytes));
    if (!r0.palette) return 0;
    if (rgb16) {
      tga_state s = {at, 0, false, {0, 0, 0, 0}};
      for (int i = 0; i < palette_len; ++i) read_rgb16(&r0, &s, r0.palette + size_t(i) * 3);
      at = s.pos;
    } else {
      memcpy(r0.palette, b + at, bytes);
      at += bytes;
    }
    r0.palette_len = palette_len;
  }
  r0.start = at;
  r0.first_state = {at, 0, false, {0, 0, 0, 0}};
  r0.state = r0.first_state;
  if (!r0.plain && inverted) {
    // The image's top row is the stream's last: note where each row starts.
    r0.row_starts = static_cast<tga_state *>(VELLUM_MALLOC(sizeof(tga_state) * size_t(h)));
    if (!r0.row_starts) {
      VELLUM_FREE(r0.palette);
      return 0;
    }
    tga_state s = r0.first_state;
    for (int y = 0; y < h; ++y) {
      r0.row_starts[y] = s;
      decode_pixels(&r0, &s, nullptr, w);
    }
  }
  tga_reader *r = static_cast<tga_reader *>(VELLUM_MALLOC(sizeof(tga_reader)));
  if (!r) {
    VELLUM_FREE(r0.palette);
    VELLUM_FREE(r0.row_starts);
    return 0;
  }
  *r = r0;
  out->ctx = r;
  out->width = w;
  out->height = h;
  out->read = tga_read;
  out->rewind = tga_rewind;
  out->close = tga_close;
  return 1;
}

}  // namespace vellum
