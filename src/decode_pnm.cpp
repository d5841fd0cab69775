#include "decode_pnm.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "hooks.h"

namespace vellum {

namespace {

// stb's reading of the header: one byte at a time, 0 past the end.
struct pnm_cursor {
  const unsigned char *b;
  size_t n, pos = 0;
  bool at_eof() const { return pos >= n; }
  char get8() { return pos < n ? char(b[pos++]) : 0; }
};

bool pnm_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// As stbi__pnm_skip_whitespace: blanks and # comments.
void skip_space(pnm_cursor *s, char *c) {
  for (;;) {
    while (!s->at_eof() && pnm_space(*c)) *c = s->get8();
    if (s->at_eof() || *c != '#') break;
    while (!s->at_eof() && *c != '\n' && *c != '\r') *c = s->get8();
  }
}

// As stbi__pnm_getinteger; false where stb reports an overflow.
bool get_integer(pnm_cursor *s, char *c, int *value) {
  int v = 0;
  while (!s->at_eof() && *c >= '0' && *c <= '9') {
    v = v * 10 + (*c - '0');
    *c = s->get8();
    if (v > 214748364 || (v == 214748364 && *c > '7')) return false;
  }
  *value = v;
  return true;
}

struct pnm_reader {
  const unsigned char *samples;  // the first row's
  int width, height, channels;
  bool wide;  // 2 bytes a sample
  size_t row_bytes;
  int y;
};

int pnm_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  pnm_reader *r = static_cast<pnm_reader *>(ctx);
  for (int k = 0; k < rows; ++k, ++r->y, dst += stride) {
    const unsigned char *s = r->samples + size_t(r->y) * r->row_bytes;
    unsigned char *d = dst;
    const int w = r->width;
    if (!r->wide) {
      if (r->channels == 1) {
        for (int x = 0; x < w; ++x, d += 4) d[0] = d[1] = d[2] = s[x], d[3] = 255;
      } else {
        for (int x = 0; x < w; ++x, d += 4, s += 3)
          d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
      }
      continue;
    }
    // stb reads the samples into 16-bit words as they lie in memory and
    // keeps each word's top byte.
    const auto top = [](const unsigned char *p) {
      uint16_t v;
      memcpy(&v, p, 2);
      return static_cast<unsigned char>(v >> 8);
    };
    if (r->channels == 1) {
      for (int x = 0; x < w; ++x, d += 4, s += 2) d[0] = d[1] = d[2] = top(s), d[3] = 255;
    } else {
      for (int x = 0; x < w; ++x, d += 4, s += 6)
        d[0] = top(s), d[1] = top(s + 2), d[2] = top(s + 4), d[3] = 255;
    }
  }
  return 1;
}

int pnm_rewind(void *ctx) {
  static_cast<pnm_reader *>(ctx)->y = 0;
  return 1;
}

void pnm_close(void *ctx) { VELLUM_FREE(ctx); }

}  // namespace

bool pnm_signature(const unsigned char *data, size_t n) {
  return n >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6');
}

int pnm_rows_reader_open(const unsigned char *data, size_t n, row_reader *out, container_meta *) {
  if (!pnm_signature(data, n)) return -1;
  // As stbi__pnm_info.
  pnm_cursor s = {data, n, 2};
  const int channels = data[1] == '6' ? 3 : 1;
  char c = s.get8();
  int w = 0, h = 0, maxv = 0;
  skip_space(&s, &c);
  if (!get_integer(&s, &c, &w) || w == 0) return -1;
  skip_space(&s, &c);
  if (!get_integer(&s, &c, &h) || h == 0) return -1;
  skip_space(&s, &c);
  if (!get_integer(&s, &c, &maxv) || maxv > 65535) return -1;
  const bool wide = maxv > 255;
  // Sizes stb refuses, and those whose 4-channel (16-bit) copy it cannot
  // allocate, are its to refuse.
  constexpr int kMaxDimension = 1 << 24;
  if (w > kMaxDimension || h > kMaxDimension) return -1;
  if (uint64_t(w) * uint64_t(h) * 4 * (wide ? 2 : 1) > uint64_t(INT_MAX)) return -1;
  const size_t row_bytes = size_t(w) * size_t(channels) * (wide ? 2 : 1);
  // Samples cut short: stb fails ("bad PNM").
  if (s.pos > n || row_bytes * size_t(h) > n - s.pos) return -1;
  pnm_reader *r = static_cast<pnm_reader *>(VELLUM_MALLOC(sizeof(pnm_reader)));
  if (!r) return 0;
  *r = {data + s.pos, w, h, channels, wide, row_bytes, 0};
  out->ctx = r;
  out->width = w;
  out->height = h;
  out->read = pnm_read;
  out->rewind = pnm_rewind;
  out->close = pnm_close;
  return 1;
}

}  // namespace vellum
