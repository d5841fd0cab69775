#include "decode_gif.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "hooks.h"
#include "stb.h"

namespace vellum {

namespace {

// stb's reading of the bytes: 0 past the end, skips that may pass it.
struct gif_cursor {
  const unsigned char *b;
  size_t n;
  uint64_t pos = 0;
  unsigned get8() { return pos < n ? b[pos++] : 0; }
  unsigned get16le() {
    const unsigned lo = get8();
    return lo | get8() << 8;
  }
  void skip(int k) { pos += uint64_t(k); }
};

// stbi__gif_parse_colortable: entries stored blue, green, red, alpha.
void parse_table(gif_cursor *s, unsigned char pal[256][4], int entries, int transparent) {
  for (int i = 0; i < entries; ++i) {
    pal[i][2] = static_cast<unsigned char>(s->get8());
    pal[i][1] = static_cast<unsigned char>(s->get8());
    pal[i][0] = static_cast<unsigned char>(s->get8());
    pal[i][3] = transparent == i ? 0 : 255;
  }
}

struct lzw_code {
  int16_t prefix;
  uint8_t first, suffix;
};

// Where the frame's pixels go, in stb's order (rows by pass when
// interlaced): its palette indices, and how many pixels of each row were
// drawn before the data ended.
struct frame_out {
  unsigned char *idx;
  int *drawn;
  int w, h;
  int x = 0, row = 0, step = 1, parse = 0;
  void put(unsigned char v) {
    if (row >= h) return;
    idx[size_t(row) * size_t(w) + size_t(x)] = v;
    if (++x >= w) {
      drawn[row] = w;
      x = 0;
      row += step;
      while (row >= h && parse > 0) {
        step = 1 << parse;
        row = step >> 1;
        --parse;
      }
    }
  }
};

// stbi__process_gif_raster into out; false where stb fails.
bool decode_raster(gif_cursor *s, frame_out *out, lzw_code *codes, unsigned char *chain) {
  const unsigned lzw_cs = s->get8();
  if (lzw_cs > 12) return false;
  const int clear = 1 << lzw_cs;
  bool first = true;
  int codesize = int(lzw_cs) + 1, codemask = (1 << codesize) - 1;
  int32_t bits = 0, valid_bits = 0;
  for (int c = 0; c < clear; ++c) codes[c] = {-1, uint8_t(c), uint8_t(c)};
  int avail = clear + 2, oldcode = -1, len = 0;
  for (;;) {
    if (valid_bits < codesize) {
      if (len == 0) {
        len = int(s->get8());
        if (len == 0) return true;
      }
      --len;
      bits |= int32_t(s->get8()) << valid_bits;
      valid_bits += 8;
      continue;
    }
    const int code = bits & codemask;
    bits >>= codesize;
    valid_bits -= codesize;
    if (code == clear) {
      codesize = int(lzw_cs) + 1;
      codemask = (1 << codesize) - 1;
      avail = clear + 2;
      oldcode = -1;
      first = false;
    } else if (code == clear + 1) {
      return true;
    } else if (code <= avail) {
      if (first) return false;  // "no clear code"
      if (oldcode >= 0) {
        lzw_code *p = &codes[avail++];
        if (avail > 8192) return false;  // "too many codes"
        p->prefix = int16_t(oldcode);
        p->first = codes[oldcode].first;
        p->suffix = code == avail ? p->first : codes[code].first;
      } else if (code == avail) {
        return false;  // "illegal code in raster"
      }
      // stbi__out_gif_code's recursion, unrolled: the string's suffixes,
      // last first, then drawn in order.
      int k = 0;
      for (int c = code; c >= 0; c = codes[c].prefix) {
        if (k == 8192) return false;
        chain[k++] = codes[c].suffix;
      }
      while (k > 0) out->put(chain[--k]);
      if ((avail & codemask) == 0 && avail <= 0x0FFF) {
        ++codesize;
        codemask = (1 << codesize) - 1;
      }
      oldcode = code;
    } else {
      return false;  // "illegal code in raster"
    }
  }
}

struct gif_reader {
  int width, height;
  int fx, fy, fw, fh;           // the frame on the screen
  unsigned char table[256][4];  // the frame's colour table, as stb leaves it
  unsigned char background[4];  // for pixels the frame leaves
  unsigned char *idx;
  int *drawn;
  int y;
};

int gif_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  gif_reader *r = static_cast<gif_reader *>(ctx);
  for (int k = 0; k < rows; ++k, ++r->y, dst += stride) {
    unsigned char *d = dst;
    const int fr = r->y - r->fy;
    const bool in_frame = fr >= 0 && fr < r->fh;
    const int x0 = in_frame ? r->fx : r->width, drawn = in_frame ? r->drawn[fr] : 0;
    for (int x = 0; x < r->width; ++x, d += 4) {
      if (x >= x0 && x - x0 < drawn) {
        // Drawn: its colour, or left clear where transparent.
        const unsigned char *c = r->table[r->idx[size_t(fr) * size_t(r->fw) + size_t(x - x0)]];
        if (c[3] > 128)
          d[0] = c[2], d[1] = c[1], d[2] = c[0], d[3] = c[3];
        else
          d[0] = d[1] = d[2] = d[3] = 0;
      } else {
        memcpy(d, r->background, 4);
      }
    }
  }
  return 1;
}

int gif_rewind(void *ctx) {
  static_cast<gif_reader *>(ctx)->y = 0;
  return 1;
}

void gif_close(void *ctx) {
  gif_reader *r = static_cast<gif_reader *>(ctx);
  VELLUM_FREE(r->idx);
  VELLUM_FREE(r->drawn);
  VELLUM_FREE(r);
}

// The reader's state while it is made, freed unless handed over.
struct gif_making {
  gif_reader *r = nullptr;
  lzw_code *codes = nullptr;
  unsigned char *chain = nullptr;
  ~gif_making() {
    if (r) gif_close(r);
    VELLUM_FREE(codes);
    VELLUM_FREE(chain);
  }
};

}  // namespace

bool gif_signature(const unsigned char *b, size_t n) {
  return n >= 6 && memcmp(b, "GIF8", 4) == 0 && (b[4] == '7' || b[4] == '9') && b[5] == 'a';
}

int gif_rows_reader_open(const unsigned char *data, size_t n, row_reader *out, container_meta *) {
  if (!gif_signature(data, n)) return -1;
  // As stbi__gif_header and stbi__gif_load_next on a cleared stbi__gif.
  gif_cursor s = {data, n, 6};
  const int w = int(s.get16le()), h = int(s.get16le());
  const unsigned flags = s.get8(), bgindex = s.get8();
  s.get8();
  int transparent = -1;
  unsigned eflags = 0;
  if (w == 0 || h == 0 || uint64_t(w) * uint64_t(h) * 4 > uint64_t(INT_MAX)) return -1;
  unsigned char pal[256][4], lpal[256][4];
  memset(pal, 0, sizeof(pal));
  memset(lpal, 0, sizeof(lpal));
  if (flags & 0x80) parse_table(&s, pal, 2 << (flags & 7), -1);
  for (;;) {
    const unsigned tag = s.get8();
    if (tag == 0x2C) break;
    if (tag != 0x21) return -1;  // the trailer before any frame, or an unknown block
    const unsigned ext = s.get8();
    if (ext == 0xF9) {
      const int len = int(s.get8());
      if (len != 4) {
        s.skip(len);
        continue;
      }
      eflags = s.get8();
      s.get16le();  // the delay
      if (transparent >= 0) pal[transparent][3] = 255;
      if (eflags & 1) {
        transparent = int(s.get8());
        pal[transparent][3] = 0;
      } else {
        s.skip(1);
        transparent = -1;
      }
    }
    for (int len; (len = int(s.get8())) != 0;) s.skip(len);
  }
  const int fx = int(s.get16le()), fy = int(s.get16le());
  const int fw = int(s.get16le()), fh = int(s.get16le());
  if (fx + fw > w || fy + fh > h) return -1;  // "bad Image Descriptor"
  const unsigned lflags = s.get8();
  const unsigned char(*table)[4];
  if (lflags & 0x80) {
    parse_table(&s, lpal, 2 << (lflags & 7), eflags & 1 ? transparent : -1);
    table = lpal;
  } else if (flags & 0x80) {
    table = pal;
  } else {
    return -1;  // "missing color table"
  }

  gif_making m;
  m.r = static_cast<gif_reader *>(VELLUM_CALLOC(1, sizeof(gif_reader)));
  if (!m.r) return 0;
  gif_reader *r = m.r;
  r->idx = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(fw) * size_t(fh) + 1));
  r->drawn = static_cast<int *>(VELLUM_CALLOC(size_t(fh) + 1, sizeof(int)));
  m.codes = static_cast<lzw_code *>(VELLUM_CALLOC(8192, sizeof(lzw_code)));
  m.chain = static_cast<unsigned char *>(VELLUM_MALLOC(8192));
  if (!r->idx || !r->drawn || !m.codes || !m.chain) return 0;
  frame_out fo;
  fo.idx = r->idx;
  fo.drawn = r->drawn;
  fo.w = fw;
  fo.h = fh;
  if (fw == 0) fo.row = fh;
  if (lflags & 0x40) fo.step = 8, fo.parse = 3;
  if (!decode_raster(&s, &fo, m.codes, m.chain)) return -1;
  // A frame whose pixels stop where the file does is a cut file: the
  // whole image's to fail, or to take as the `truncated` setting says.
  if (fo.row < fh) {
    if (gif_cut_short(data, n)) return -1;
    r->drawn[fo.row] = fo.x;
  }
  memcpy(r->table, table, sizeof(r->table));
  // stb fills what the first frame leaves from the screen's palette entry,
  // made opaque and copied in its stored order.
  if (bgindex > 0) {
    memcpy(r->background, pal[bgindex], 3);
    r->background[3] = 255;
  }
  r->width = w;
  r->height = h;
  r->fx = fx, r->fy = fy, r->fw = fw, r->fh = fh;
  m.r = nullptr;
  out->ctx = r;
  out->width = w;
  out->height = h;
  out->read = gif_read;
  out->rewind = gif_rewind;
  out->close = gif_close;
  return 1;
}

}  // namespace vellum
