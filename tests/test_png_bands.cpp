// White-box tests of PNG band by band: the row reader gives stb_image's
// pixels for every colour type and depth, IDAT split and row count, plain
// and interlaced (at the sizes where Adam7's passes are empty); the
// band writer gives png_write_stb's bytes for any split into bands, stored
// blocks included; a PNG job run in bands writes exactly what the
// whole-image stages write (files and memory, a profile and metadata,
// stamps over band edges); and where stb fails or reads a stream its own
// way (a corrupt or cut stream, a bad filter, codes zlib and stb take
// differently), the band run gives up with nothing written and no message,
// and the job ends as the whole image does.
#include "internals.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The row reader inflates with zlib; a build without it takes no PNG.
#if VELLUM_HAVE_ZLIB
#define SKIP_WITHOUT_PNG_ROWS() (void)0
#else
#define SKIP_WITHOUT_PNG_ROWS() \
  GTEST_SKIP() << "this build has no zlib: its PNG row reader takes nothing"
#endif

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
};

int channels_of(int color) { return color == 3 ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0); }

// Bits into a deflate stream, least significant first; Huffman codes go in
// most significant bit first.
struct Bits {
  Bytes out;
  uint32_t buf = 0;
  int count = 0;
  void put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      buf |= ((v >> i) & 1) << count;
      if (++count == 8) out.push_back(uint8_t(buf)), buf = 0, count = 0;
    }
  }
  void code(uint32_t c, int n) {
    for (int i = n - 1; i >= 0; --i) put((c >> i) & 1, 1);
  }
  Bytes done() {
    if (count) out.push_back(uint8_t(buf));
    return out;
  }
};

void put_adler(Bytes *z, const Bytes &raw) {
  const uint32_t a = uint32_t(adler32(1, raw.data(), uInt(raw.size())));
  for (int s = 24; s >= 0; s -= 8) z->push_back(uint8_t(a >> s));
}

// The zlib stream of `raw` at a zlib level.
Bytes zlib_of(const Bytes &raw, int level) {
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, raw.data(), uLong(raw.size()), level), Z_OK);
  z.resize(n);
  return z;
}

// One fixed-Huffman block of literals, with `extra` (bits, count) put before
// the end code; the zlib header and Adler-32 around it.
Bytes fixed_stream(const Bytes &raw, uint32_t extra = 0, int extra_bits = 0) {
  Bits b;
  b.put(0x78, 8), b.put(0x01, 8);
  b.put(1, 1), b.put(1, 2);
  for (uint8_t v : raw) {
    if (v < 144) b.code(0x30 + v, 8);
    else b.code(0x190 + v - 144, 9);
  }
  if (extra_bits) b.code(extra, extra_bits);
  b.code(0, 7);  // end of block
  Bytes z = b.done();
  put_adler(&z, raw);
  return z;
}

// Canonical Huffman codes of the given lengths.
std::vector<uint32_t> canonical(const std::vector<int> &len) {
  int count[16] = {}, next[16] = {};
  for (int l : len) ++count[l];
  count[0] = 0;
  for (int code = 0, b = 1; b < 16; ++b) next[b] = code = (code + count[b - 1]) << 1;
  std::vector<uint32_t> c(len.size());
  for (size_t i = 0; i < len.size(); ++i)
    if (len[i]) c[i] = uint32_t(next[len[i]]++);
  return c;
}

// One dynamic-Huffman block of literals with the given literal/length and
// distance code lengths, sent with a complete code-length code (symbols
// 0-15, four bits each).
Bytes dynamic_stream(const Bytes &raw, const std::vector<int> &lit, const std::vector<int> &dist) {
  Bits b;
  b.put(0x78, 8), b.put(0x01, 8);
  b.put(1, 1), b.put(2, 2);
  b.put(uint32_t(lit.size() - 257), 5);
  b.put(uint32_t(dist.size() - 1), 5);
  b.put(19 - 4, 4);
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int sym : kOrder) b.put(sym < 16 ? 4 : 0, 3);
  for (int l : lit) b.code(uint32_t(l), 4);  // symbol l's 4-bit code is l
  for (int l : dist) b.code(uint32_t(l), 4);
  const std::vector<uint32_t> codes = canonical(lit);
  for (uint8_t v : raw) b.code(codes[v], lit[v]);
  b.code(codes[256], lit[256]);
  Bytes z = b.done();
  put_adler(&z, raw);
  return z;
}

// What a test PNG holds.
struct Shape {
  int w, h, depth, color;
  int palette = 0;  // PLTE entries
  int trns = -1;    // tRNS: palette alphas given, or 1 for a colour key
  bool interlaced = false;  // Adam7
};

// The passes of an image: Adam7's seven, or one over every pixel; a pass's
// size is 0 by 0 when it has no pixels.
struct Pass {
  int x0, dx, y0, dy, w, h;
};
std::vector<Pass> passes_of(const Shape &s) {
  if (!s.interlaced) return {{0, 1, 0, 1, s.w, s.h}};
  static const int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<Pass> p;
  for (int k = 0; k < 7; ++k) {
    int w = (s.w - kX0[k] + kDx[k] - 1) / kDx[k], h = (s.h - kY0[k] + kDy[k] - 1) / kDy[k];
    if (!w || !h) w = h = 0;
    p.push_back({kX0[k], kDx[k], kY0[k], kDy[k], w, h});
  }
  return p;
}

// Where row `row` of pass `pass` begins (its filter type byte) in the
// filtered rows.
size_t row_at(const Shape &s, int pass, int row) {
  const int n = channels_of(s.color);
  size_t at = 0;
  const std::vector<Pass> p = passes_of(s);
  const auto row_bytes = [&](int k) { return size_t((n * p[size_t(k)].w * s.depth + 7) / 8 + 1); };
  for (int k = 0; k < pass; ++k) at += size_t(p[size_t(k)].h) * row_bytes(k);
  return at + size_t(row) * row_bytes(pass);
}

// Filtered rows, pass by pass: a filter type 0-4 per row (each type on some
// pass's first row when interlaced), samples from a smooth picture with
// noise (palette indices in range, unfiltered).
Bytes raw_rows(const Shape &s, uint32_t seed) {
  Rng r{seed};
  const int n = channels_of(s.color);
  Bytes raw;
  int k = 0;
  for (const Pass &p : passes_of(s)) {
    const int bytes = (n * p.w * s.depth + 7) / 8;
    for (int y = 0; y < p.h; ++y) {
      raw.push_back(s.color == 3 ? 0 : uint8_t((y * 7 + 3 + k * 2) % 5));
      for (int i = 0; i < bytes; ++i) {
        uint8_t v = uint8_t((i * p.dx * 3 + (y * p.dy + p.y0) * 5) / 4 + (r.next() & 7));
        if (s.color == 3) {
          const int per = 8 / s.depth;
          uint8_t packed = 0;
          for (int b = 0; b < per; ++b)
            packed = uint8_t(packed << s.depth | (r.next() % std::min(s.palette, 1 << s.depth)));
          v = s.depth == 8 ? uint8_t(r.next() % s.palette) : packed;
        }
        raw.push_back(v);
      }
    }
    ++k;
  }
  return raw;
}

// A PNG of the shape around a zlib stream, cut into IDAT chunks at `cuts`
// (offsets into the stream); `before_idat` chunks go after PLTE/tRNS.
Bytes make_png(const Shape &s, const Bytes &raw, const Bytes &stream,
               const std::vector<size_t> &cuts = {}, const Bytes &before_idat = {}) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  vt::put_be32(ihdr, uint32_t(s.w));
  vt::put_be32(ihdr, uint32_t(s.h));
  ihdr.insert(ihdr.end(), {uint8_t(s.depth), uint8_t(s.color), 0, 0, uint8_t(s.interlaced)});
  const auto add = [&png](const Bytes &c) { png.insert(png.end(), c.begin(), c.end()); };
  add(vt::png_chunk("IHDR", ihdr));
  add(vt::png_chunk("tEXt", {'a', 0, 'b'}));
  Rng r{uint64_t(raw.size())};
  if (s.palette) {
    Bytes plte;
    for (int i = 0; i < 3 * s.palette; ++i) plte.push_back(uint8_t(r.next()));
    add(vt::png_chunk("PLTE", plte));
  }
  if (s.trns >= 0) {
    Bytes t;
    if (s.color == 3) {
      for (int i = 0; i < s.trns; ++i) t.push_back(uint8_t(r.next()));
    } else {
      // The colour key is the first pixel's (unfiltered first bytes), so
      // that some pixels match it.
      const int bytes = s.depth == 16 ? 2 : 1;
      for (int k = 0; k < channels_of(s.color); ++k) {
        const int at = 1 + k * bytes;
        const int v = s.depth == 16 ? raw[at] << 8 | raw[at + 1]
                      : s.depth == 8 ? raw[at]
                                     : raw[1] >> (8 - s.depth);
        vt::put_be16(t, uint32_t(v));
      }
    }
    add(vt::png_chunk("tRNS", t));
  }
  add(before_idat);
  size_t from = 0;
  for (size_t cut : cuts) {
    add(vt::png_chunk("IDAT", Bytes(stream.begin() + from, stream.begin() + cut)));
    from = cut;
  }
  add(vt::png_chunk("IDAT", Bytes(stream.begin() + from, stream.end())));
  add(vt::png_chunk("IEND", {}));
  return png;
}

// The row reader's pixels, read `step` rows at a time; empty when it
// declines or gives up.
Bytes read_rows(const Bytes &png, int step, int *result = nullptr) {
  bool oom = false;
  png_rows *r = png_rows_open(png.data(), png.size(), &oom);
  EXPECT_FALSE(oom);
  if (result) *result = r ? 1 : 0;
  if (!r) return {};
  const int w = png_rows_width(r), h = png_rows_height(r);
  Bytes px(size_t(w) * size_t(h) * 4);
  int y = 0;
  for (;;) {
    const int got = png_rows_read(r, px.data() + size_t(y) * size_t(w) * 4, size_t(w) * 4,
                                  std::min(step, std::max(h - y, 1)));
    if (got < 0) {
      if (result) *result = got;
      png_rows_close(r);
      return {};
    }
    if (got == 0) break;
    y += got;
  }
  EXPECT_EQ(y, h);
  png_rows_close(r);
  return px;
}

Bytes stb_pixels(const Bytes &png) {
  int w = 0, h = 0, c = 0;
  unsigned char *p = stb_reference_rgba(png.data(), int(png.size()), &w, &h, &c);
  if (!p) return {};
  Bytes px(p, p + size_t(w) * size_t(h) * 4);
  stbi_image_free(p);
  return px;
}

// Every colour type and depth stb reads, some with a transparency chunk.
struct Layout {
  const char *what;
  Shape s;
  int level;  // zlib level; 0 stores
  std::vector<size_t> cuts;
};
const std::vector<Layout> &layouts() {
  static const std::vector<Layout> cases = {
      {"grey 8, 1 wide", {1, 9, 8, 0}, 6, {}},
      {"grey 1", {13, 7, 1, 0}, 6, {}},
      {"grey 2, colour key", {11, 6, 2, 0, 0, 1}, 6, {}},
      {"grey 4", {9, 5, 4, 0}, 9, {1}},
      {"grey 16, colour key", {17, 9, 16, 0, 0, 1}, 6, {2, 5}},
      {"RGB 8", {31, 17, 8, 2}, 6, {1, 2, 3}},
      {"RGB 8, colour key", {7, 7, 8, 2, 0, 1}, 1, {}},
      {"RGB 16, colour key", {5, 9, 16, 2, 0, 1}, 6, {}},
      {"palette 1", {19, 5, 1, 3, 2}, 6, {}},
      {"palette 2 with tRNS", {10, 4, 2, 3, 4, 3}, 6, {}},
      {"palette 4", {21, 8, 4, 3, 16}, 0, {}},
      {"palette 8 with tRNS", {33, 12, 8, 3, 200, 100}, 6, {7}},
      {"grey-alpha 8", {15, 6, 8, 4}, 6, {}},
      {"grey-alpha 16", {6, 6, 16, 4}, 6, {}},
      {"RGBA 8, stored", {40, 30, 8, 6}, 0, {3, 100}},
      {"RGBA 16", {9, 11, 16, 6}, 6, {}},
      {"RGB 1 (stb takes it)", {10, 3, 1, 2}, 6, {}},
  };
  return cases;
}

// The layout's PNG of its shape, its stream cut into IDAT chunks.
Bytes layout_png(const Layout &c, const Shape &s) {
  const Bytes raw = raw_rows(s, uint32_t(s.w * 31 + s.h));
  Bytes z = zlib_of(raw, c.level);
  std::vector<size_t> cuts;
  for (size_t k : c.cuts)
    if (k < z.size()) cuts.push_back(k);
  return make_png(s, raw, z, cuts);
}

TEST(PngRows, StbsPixelsForEveryLayout) {
  SKIP_WITHOUT_PNG_ROWS();
  for (const Layout &c : layouts()) {
    SCOPED_TRACE(c.what);
    const Bytes png = layout_png(c, c.s);
    const Bytes ref = stb_pixels(png);
    ASSERT_FALSE(ref.empty()) << stbi_failure_reason();
    for (int step : {1, 4, 1000}) EXPECT_EQ(read_rows(png, step), ref) << step;
  }
}

// Interlaced: every layout at the sizes where passes are empty or one
// pixel wide or high (below 8 each way), at 8 and 9, and at its own odd
// size; a few larger odd sizes. Every filter type starts some pass.
TEST(PngRows, StbsPixelsForEveryLayoutInterlaced) {
  SKIP_WITHOUT_PNG_ROWS();
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 13}, {13, 1}, {2, 2}, {5, 3},
                                       {3, 5}, {7, 7},  {8, 8},  {9, 9}, {0, 0}};
  for (const Layout &c : layouts()) {
    for (const auto &[w, h] : sizes) {
      Shape s = c.s;
      s.interlaced = true;
      if (w) s.w = w, s.h = h;
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
      const Bytes png = layout_png(c, s);
      const Bytes ref = stb_pixels(png);
      ASSERT_FALSE(ref.empty()) << stbi_failure_reason();
      for (int step : {1, 3, 1000}) EXPECT_EQ(read_rows(png, step), ref) << step;
    }
  }
  const Layout large[] = {
      {"RGB 8", {333, 211, 8, 2, 0, -1, true}, 6, {1, 5000}},
      {"palette 4 with tRNS", {1001, 37, 4, 3, 16, 9, true}, 6, {}},
      {"RGBA 16", {257, 300, 16, 6, 0, -1, true}, 1, {}},
      {"grey 1, 1 wide", {1, 2001, 1, 0, 0, -1, true}, 6, {}},
      {"grey-alpha 8, 1 high", {3001, 1, 8, 4, 0, -1, true}, 6, {}},
  };
  for (const Layout &c : large) {
    SCOPED_TRACE(c.what);
    const Bytes png = layout_png(c, c.s);
    const Bytes ref = stb_pixels(png);
    ASSERT_FALSE(ref.empty()) << stbi_failure_reason();
    for (int step : {1, 16, 1000}) EXPECT_EQ(read_rows(png, step), ref) << step;
  }
}

TEST(PngRows, GivesUpWhereStbFailsOrReadsItsOwnWay) {
  SKIP_WITHOUT_PNG_ROWS();
  const Shape s = {24, 20, 8, 6};
  const Bytes raw = raw_rows(s, 5);
  const Bytes good = zlib_of(raw, 6);
  Bytes bad_filter = raw;
  bad_filter[size_t(13) * (24 * 4 + 1)] = 5;
  Bytes short_raw(raw.begin(), raw.end() - 50);
  Bytes dist_far;  // a match before the first byte
  {
    Bits b;
    b.put(0x78, 8), b.put(0x01, 8), b.put(1, 1), b.put(1, 2);
    b.code(0x30 + 7, 8);
    b.code(1, 7), b.code(1, 5);  // length 4, distance 2
    b.code(0, 7);
    dist_far = b.done();
  }
  std::vector<int> lit(257, 9);  // an incomplete literal/length code
  Bytes dist30, long_repeat;
  {
    Bits b;  // a literal, then length 3 at distance code 30
    b.put(0x78, 8), b.put(0x01, 8), b.put(1, 1), b.put(1, 2);
    b.code(0x30 + 7, 8);
    b.code(1, 7), b.code(30, 5);
    b.code(0, 7);
    dist30 = b.done();
  }
  {
    Bits b;  // code lengths: 138 zeros twice, past the 258 there are
    b.put(0x78, 8), b.put(0x01, 8), b.put(1, 1), b.put(2, 2);
    b.put(0, 5), b.put(0, 5), b.put(0, 4);  // 257, 1, 4 code length codes
    b.put(0, 3), b.put(0, 3), b.put(1, 3), b.put(1, 3);  // 16, 17: none; 18 and 0: 1 bit
    for (int k = 0; k < 2; ++k) b.code(1, 1), b.put(127, 7);
    long_repeat = b.done();
  }
  struct Case {
    const char *what;
    Bytes png;
    bool stb_decodes;
  };
  Bytes cut = make_png(s, raw, good);
  cut.resize(cut.size() - 40);
  Bytes mid = good;
  for (size_t i = mid.size() / 2; i < mid.size() / 2 + 8; ++i) mid[i] ^= 0x5A;
  const Case cases[] = {
      {"bad filter type", make_png(s, bad_filter, zlib_of(bad_filter, 6)), false},
      {"too little data", make_png(s, short_raw, zlib_of(short_raw, 6)), false},
      {"cut file", cut, false},
      {"fixed block code 286", make_png(s, raw, fixed_stream(raw, 0xc6, 8)), false},
      {"distance too far back", make_png(s, raw, dist_far), false},
      {"fixed block distance code 30", make_png(s, raw, dist30), false},
      {"code lengths repeated too far", make_png(s, raw, long_repeat), false},
      {"incomplete literal code", make_png(s, raw, dynamic_stream(raw, lit, {1})), true},
      {"stream without its end", make_png(s, raw, Bytes(good.begin(), good.end() - 6)), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int result = 0;
    EXPECT_TRUE(read_rows(c.png, 7, &result).empty());
    EXPECT_NE(result, 1);
    EXPECT_EQ(stb_pixels(c.png).empty(), !c.stb_decodes);
  }
  // Corrupt in the middle: whatever stb makes of it, rows are stb's or none.
  const Bytes corrupt = make_png(s, raw, mid);
  const Bytes rows = read_rows(corrupt, 3);
  if (!rows.empty()) {
    EXPECT_EQ(rows, stb_pixels(corrupt));
  }
  // A bad Adler-32, which stb does not check: the same pixels.
  Bytes adler = good;
  adler.back() ^= 1;
  const Bytes png = make_png(s, raw, adler);
  EXPECT_EQ(read_rows(png, 5), stb_pixels(png));
  EXPECT_FALSE(stb_pixels(png).empty());
}

// Interlaced: whatever fails in the first six passes (decoded at the open
// into the even rows) is declined by the open; in the last pass (the odd
// rows), the read gives up.
TEST(PngRows, InterlacedGivesUpWhereStbFails) {
  SKIP_WITHOUT_PNG_ROWS();
  Shape s = {40, 36, 8, 6};
  s.interlaced = true;
  const Bytes raw = raw_rows(s, 3);
  const auto bad_filter = [&](int pass) {
    Bytes b = raw;
    b[row_at(s, pass, 2)] = 5;
    return make_png(s, b, zlib_of(b, 6));
  };
  Shape ps = {40, 36, 8, 3, 10};
  ps.interlaced = true;
  const auto bad_index = [&](int pass) {
    Bytes b = raw_rows(ps, 3);
    b[row_at(ps, pass, 3) + 5] = 10;  // the first entry past the 10
    return make_png(ps, b, zlib_of(b, 6));
  };
  const Bytes short5(raw.begin(), raw.begin() + long(row_at(s, 4, 2)));
  const Bytes short7(raw.begin(), raw.begin() + long(row_at(s, 6, 9)));
  const struct {
    const char *what;
    Bytes png;
    int result;  // 0 declined at the open, -1 given up reading
    bool stb_fails;  // (stb reads a palette index past PLTE from its stack)
  } cases[] = {
      {"data ends in pass 5", make_png(s, short5, zlib_of(short5, 6)), 0, true},
      {"data ends in pass 7", make_png(s, short7, zlib_of(short7, 6)), -1, true},
      {"bad filter type in pass 4", bad_filter(3), 0, true},
      {"bad filter type in pass 7", bad_filter(6), -1, true},
      {"palette index past PLTE in pass 5", bad_index(4), 0, false},
      {"palette index past PLTE in pass 7", bad_index(6), -1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int result = 1;
    EXPECT_TRUE(read_rows(c.png, 5, &result).empty());
    EXPECT_EQ(result, c.result);
    if (c.stb_fails) {
      EXPECT_TRUE(stb_pixels(c.png).empty());
    }
  }
}

// --- The band writer ---------------------------------------------------------

struct vector_out {
  Bytes b;
};
void out_put(void *ctx, const unsigned char *p, size_t n) {
  static_cast<vector_out *>(ctx)->b.insert(static_cast<vector_out *>(ctx)->b.end(), p, p + n);
}
bool out_patch(void *ctx, uint64_t at, const unsigned char *p, size_t n) {
  Bytes &b = static_cast<vector_out *>(ctx)->b;
  if (at + n > b.size()) return false;
  memcpy(b.data() + at, p, n);
  return true;
}
bool out_cut(void *ctx, uint64_t at) {
  static_cast<vector_out *>(ctx)->b.resize(size_t(at));
  return true;
}

// Rows of an image handed out in bands of the given sizes, in turn.
struct split_source {
  const vt::Image *img;
  std::vector<int> sizes;
  int y = 0, k = 0, rewinds = 0;
};
int split_next(void *ctx, const unsigned char **rows) {
  split_source *s = static_cast<split_source *>(ctx);
  if (s->y == s->img->height) return 0;
  const int n = std::min(s->sizes[size_t(s->k++) % s->sizes.size()], s->img->height - s->y);
  *rows = s->img->px.data() + size_t(s->y) * size_t(s->img->width) * 4;
  s->y += n;
  return n;
}
int split_rewind(void *ctx) {
  split_source *s = static_cast<split_source *>(ctx);
  s->y = s->k = 0;
  ++s->rewinds;
  return 1;
}

void collect(void *ctx, void *data, int size) {
  Bytes *out = static_cast<Bytes *>(ctx);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

vt::Image picture(int w, int h, bool noise, uint32_t seed) {
  vt::Image img(w, h);
  Rng r{seed};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t n = r.next();
      if (noise)
        img.set(x, y, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24));
      else
        img.set(x, y, uint8_t(x * 3 + (n & 3)), uint8_t(y * 2), uint8_t((x ^ y) & 0xF0),
                uint8_t(255 - (x & 1)));
    }
  return img;
}

TEST(PngBandWriter, AnySplitGivesTheWholeWritersBytes) {
  struct Case {
    int w, h;
    bool noise;  // noise is stored, not compressed
    std::vector<int> sizes;
  };
  const Case cases[] = {{1, 1, false, {1}},          {37, 29, false, {1, 7, 3}},
                        {300, 200, false, {64}},     {3, 500, false, {499, 1}},
                        {120, 90, true, {5, 40}},    {1, 70000, true, {9000}},
                        {2000, 9, false, {2, 2, 5}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.noise ? " noise" : ""));
    const vt::Image img = picture(c.w, c.h, c.noise, uint32_t(c.w + c.h));
    Bytes whole;
    ASSERT_EQ(png_write_stb(collect, &whole, c.w, c.h, 4, img.px.data(), c.w * 4), 1);
    split_source s{&img, c.sizes};
    vector_out out;
    ASSERT_EQ(png_write_stb_bands({&out, out_put, out_patch, out_cut}, c.w, c.h,
                                  {&s, split_next, split_rewind}),
              1);
    EXPECT_EQ(out.b, whole);
    EXPECT_EQ(s.rewinds, c.noise ? 1 : 0);
  }
}

TEST(PngBandWriter, StoresExactlyWhereTheWholeWriterDoes) {
  // Noise with a growing run of flat rows: the compressed stream crosses
  // stb's stored-blocks threshold a few bytes at a time.
  int stored = 0, compressed = 0;
  for (int flat = 60; flat <= 200; flat += 2) {
    SCOPED_TRACE(flat);
    vt::Image img = picture(1, 2000, true, 77);
    for (int y = 0; y < flat; ++y) img.set(0, y, 9, 9, 9, 9);
    Bytes whole;
    ASSERT_EQ(png_write_stb(collect, &whole, 1, 2000, 4, img.px.data(), 4), 1);
    split_source s{&img, {333}};
    vector_out out;
    ASSERT_EQ(png_write_stb_bands({&out, out_put, out_patch, out_cut}, 1, 2000,
                                  {&s, split_next, split_rewind}),
              1);
    EXPECT_EQ(out.b, whole);
    ++(s.rewinds ? stored : compressed);
  }
  EXPECT_GT(stored, 0);
  EXPECT_GT(compressed, 0);
}

// --- Jobs --------------------------------------------------------------------
class PngJob : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PNG_ROWS();
    ASSERT_EQ(ensure_font_ready(), 1);
    vt::Image logo(23, 17, 0x00000000);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 23; ++x)
        logo.set(x, y, uint8_t(x * 11), 200, uint8_t(y * 15), uint8_t((x + y) * 6 + 10));
    ASSERT_TRUE(vt::write_png(dir_ / "logo.png", logo));
    logo_ = dir_ / "logo.png";
  }
  // A PNG of a picture, from stb's writer or from a zlib stream cut into
  // IDAT chunks.
  Bytes png(int w, int h, bool noise = false, const std::vector<size_t> &cuts = {}) {
    const vt::Image img = picture(w, h, noise, uint32_t(w * 7 + h));
    if (cuts.empty()) {
      Bytes b;
      EXPECT_EQ(png_write_stb(collect, &b, w, h, 4, img.px.data(), w * 4), 1);
      return b;
    }
    Bytes raw;
    for (int y = 0; y < h; ++y) {
      raw.push_back(uint8_t(y % 5));
      const uint8_t *row = img.px.data() + size_t(y) * size_t(w) * 4;
      raw.insert(raw.end(), row, row + size_t(w) * 4);
    }
    return make_png({w, h, 8, 6}, raw, zlib_of(raw, 6), cuts);
  }
  // The job on `input` in bands gives `bands`; below 0, nothing is written
  // and no message left. Then run_job ends as the whole image does: its
  // bytes, or the whole-image decode's message.
  void expect_whole_image_decides(const Bytes &input, int bands, int out_format) {
    const std::string in = dir_ / "in.png";
    const std::string out = dir_ / (out_format == FMT_JPEG ? "out.jpg" : "out.png");
    ASSERT_TRUE(vt::write_bytes(in, input));
    job j;
    j.text = "x";
    j.position = VELLUM_POS_TILE;
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    // The whole image's own result: decoded here without the bands.
    unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(input.size()));
    memcpy(data, input.data(), input.size());
    rgba_image image = {0, 0, nullptr};
    int format = 0;
    const bool decodes = decode_image(data, input.size(), in.c_str(), &image, &format, nullptr,
                                      true, metadata_mode::none, nullptr) == 1;
    const std::string why = vellum_last_error();
    VELLUM_FREE(image.pixels);

    clear_err();
    EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), bands);
    if (bands < 0) {
      EXPECT_STREQ(vellum_last_error(), "");
      EXPECT_EQ(vt::list_dir(dir_.path()), (std::vector<std::string>{"in.png", "logo.png"}));
    }
    unlink(out.c_str());
    const int rc = run_job(j);
    EXPECT_EQ(rc, decodes ? 1 : 0);
    if (decodes) {
      EXPECT_EQ(vt::read_bytes(out), vt::whole_pipeline(j, input, out_format));
    } else {
      EXPECT_EQ(std::string(vellum_last_error()), why);
      EXPECT_EQ(vt::list_dir(dir_.path()), (std::vector<std::string>{"in.png", "logo.png"}));
    }
    unlink(out.c_str());
  }
  vt::TempDir dir_;
  std::string logo_;
};

TEST_F(PngJob, BandsEqualTheWholeImage) {
  struct Case {
    const char *what;
    Bytes input;
    int position;
    const char *text;  // nullptr: the logo
    float angle;
  };
  Bytes grey16;
  {
    const Shape s = {700, 450, 16, 0, 0, 1};
    const Bytes raw = raw_rows(s, 3);
    grey16 = make_png(s, raw, zlib_of(raw, 6), {1, 2, 30000});
  }
  Bytes palette;
  {
    const Shape s = {513, 300, 4, 3, 16, 9};
    const Bytes raw = raw_rows(s, 4);
    palette = make_png(s, raw, zlib_of(raw, 6));
  }
  const Case cases[] = {
      {"1x1", png(1, 1), VELLUM_POS_BOTTOM_RIGHT, "A", 0},
      {"odd, cut in the zlib header", png(37, 29, false, {1, 50, 51}), VELLUM_POS_TOP_LEFT,
       "Vy", 0},
      {"bands, corner", png(700, 900), VELLUM_POS_BOTTOM_RIGHT, "(c) 2026", 0},
      {"tiles over band edges", png(600, 1300, false, {7, 9000}), VELLUM_POS_TILE, "tile", 20},
      {"tall, 1 wide", png(1, 3000), VELLUM_POS_CENTER, "t", 90},
      {"noise: stored", png(500, 700, true), VELLUM_POS_CENTER, "noise", 0},
      {"grey 16 with a key", grey16, VELLUM_POS_TILE, "grey", 0},
      {"palette 4", palette, VELLUM_POS_TOP_RIGHT, nullptr, 0},
      {"logo, turned", png(640, 800), POS_BOTTOM, nullptr, 45},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    job j;
    j.position = c.position;
    j.angle = c.angle;
    j.opacity = 0.7f;
    j.font_size = 24;
    if (c.text) {
      j.text = c.text;
    } else {
      j.mark = mark_kind::logo;
      j.logo_path = logo_.c_str();
      j.turn_logo = c.angle != 0;
    }
    int rc = 0;
    const Bytes got = vt::banded(j, c.input, &rc);
    EXPECT_EQ(rc, 1) << vellum_last_error();
    EXPECT_EQ(got, vt::whole_pipeline(j, c.input, FMT_PNG));
  }
}

TEST_F(PngJob, FilesProfileAndMetadataAsTheWholeImage) {
  const Bytes exif = vt::exif_payload(vt::orientation_block(6));
  const Bytes icc = vt::icc_profile(900);
  Bytes iccp = {'p', 0, 0};
  const Bytes z = zlib_of(icc, 6);
  iccp.insert(iccp.end(), z.begin(), z.end());
  Bytes chunks = vt::png_chunk("iCCP", iccp);
  const Bytes exif_chunk = vt::png_chunk("eXIf", Bytes(exif.begin() + 6, exif.end()));
  chunks.insert(chunks.end(), exif_chunk.begin(), exif_chunk.end());
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "stored" : "compressed");
    const Bytes input = vt::png_insert(png(520, 700, noise), chunks);
    const std::string in = dir_ / "meta.png", out = dir_ / "out.png";
    ASSERT_TRUE(vt::write_bytes(in, input));
    job j;
    j.text = "kept";
    j.auto_orient = false;
    j.metadata = metadata_mode::all;
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    ASSERT_EQ(run_job_in_bands(j, input.data(), input.size()), 1) << vellum_last_error();
    const Bytes expected = vt::whole_pipeline(j, input, FMT_PNG);
    EXPECT_EQ(vt::read_bytes(out), expected);
    int rc = 0;
    EXPECT_EQ(vt::banded(j, input, &rc), expected);
    const char kIccp[] = "iCCP", kExif[] = "eXIf";
    EXPECT_NE(std::search(expected.begin(), expected.end(), kIccp, kIccp + 4), expected.end());
    EXPECT_NE(std::search(expected.begin(), expected.end(), kExif, kExif + 4), expected.end());
    EXPECT_EQ(vt::list_dir(dir_.path()),
              (std::vector<std::string>{"logo.png", "meta.png", "out.png"}));
    unlink(out.c_str());
  }
}

TEST_F(PngJob, GivingUpLeavesNothingAndTheWholeImageDecides) {
  // Large enough for several bands, so that a run gives up after writing.
  const int w = 600, h = 900;
  const Shape s = {w, h, 8, 6};
  const Bytes raw = raw_rows(s, 9);
  const Bytes good = zlib_of(raw, 6);
  Bytes bad_filter = raw;
  bad_filter[size_t(800) * (w * 4 + 1)] = 7;
  Bytes mid = good;
  for (size_t i = mid.size() * 3 / 4; i < mid.size() * 3 / 4 + 16; ++i) mid[i] ^= 0xA5;
  Bytes adler = good;
  adler.back() ^= 0x10;
  std::vector<int> lit(257, 9), complete287(287, 8);
  for (int i = 225; i < 287; ++i) complete287[size_t(i)] = 9;
  Bytes cut = make_png(s, raw, good);
  cut.resize(cut.size() / 2);
  struct Case {
    const char *what;
    Bytes input;
    int bands;  // the band run's result
  };
  const Case cases[] = {
      {"corrupt stream mid-image", make_png(s, raw, mid), -1},
      {"cut file", cut, -1},
      {"bad filter type late", make_png(s, bad_filter, zlib_of(bad_filter, 6)), -1},
      {"fixed block code 286", make_png(s, raw, fixed_stream(raw, 0xc6, 8)), -1},
      {"incomplete literal code", make_png(s, raw, dynamic_stream(raw, lit, {1})), -1},
      {"287 literal codes", make_png(s, raw, dynamic_stream(raw, complete287, {1})), -1},
      {"bad Adler-32", make_png(s, raw, adler), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_whole_image_decides(c.input, c.bands, FMT_PNG);
  }
}

// Filtered rows of noise, pass by pass (filter type 0): a PNG writer
// stores them.
Bytes noise_rows(const Shape &s, uint32_t seed) {
  Rng r{seed};
  Bytes raw;
  for (const Pass &p : passes_of(s))
    for (int y = 0; y < p.h; ++y) {
      raw.push_back(0);
      for (int i = 0; i < (channels_of(s.color) * p.w * s.depth + 7) / 8; ++i)
        raw.push_back(uint8_t(r.next() >> 7));
    }
  return raw;
}

TEST_F(PngJob, InterlacedBandsEqualTheWholeImageIntoPngAndJpeg) {
  struct Case {
    const char *what;
    Shape s;
    std::vector<size_t> cuts;
    int position;
    const char *text;  // nullptr: the logo
    bool noise;
  };
  const Case cases[] = {
      {"1x1", {1, 1, 8, 6}, {}, VELLUM_POS_BOTTOM_RIGHT, "A", false},
      {"odd, cut in the zlib header", {37, 29, 8, 2}, {1, 50, 51}, VELLUM_POS_TOP_LEFT, "Vy",
       false},
      {"bands, corner", {600, 900, 8, 6}, {7, 9000}, VELLUM_POS_BOTTOM_RIGHT, "(c) 2026", false},
      {"tall, 1 wide", {1, 3000, 8, 0}, {}, VELLUM_POS_CENTER, "t", false},
      {"wide, 7 high", {3001, 7, 8, 4}, {}, VELLUM_POS_TILE, "w", false},
      {"grey 16 with a key", {700, 450, 16, 0, 0, 1}, {1, 2, 30000}, VELLUM_POS_TILE, "grey",
       false},
      {"palette 4 with tRNS", {513, 300, 4, 3, 16, 9}, {}, VELLUM_POS_TOP_RIGHT, nullptr, false},
      {"noise: stored", {500, 700, 8, 6}, {}, VELLUM_POS_CENTER, "noise", true},
  };
  for (const Case &c : cases) {
    Shape s = c.s;
    s.interlaced = true;
    const Bytes raw = c.noise ? noise_rows(s, 4) : raw_rows(s, uint32_t(s.w + s.h));
    const Bytes z = zlib_of(raw, 6);
    std::vector<size_t> cuts;
    for (size_t k : c.cuts)
      if (k < z.size()) cuts.push_back(k);
    const Bytes input = make_png(s, raw, z, cuts);
    for (int out_format : {FMT_PNG, FMT_JPEG}) {
      SCOPED_TRACE(std::string(c.what) + (out_format == FMT_PNG ? " into PNG" : " into JPEG"));
      job j;
      j.format = out_format;
      j.position = c.position;
      j.opacity = 0.7f;
      j.font_size = 24;
      if (c.text) {
        j.text = c.text;
      } else {
        j.mark = mark_kind::logo;
        j.logo_path = logo_.c_str();
      }
      int rc = 0;
      const Bytes got = vt::banded(j, input, &rc);
      EXPECT_EQ(rc, 1) << vellum_last_error();
      EXPECT_EQ(got, vt::whole_pipeline(j, input, out_format));
    }
  }
}

// Interlaced files that fail in any pass, found at the open (the first six
// passes) or while the rows are read (the last): the band run gives up
// with nothing written and the whole image decides.
TEST_F(PngJob, InterlacedGivingUpLeavesNothingAndTheWholeImageDecides) {
  Shape s = {600, 900, 8, 6};
  s.interlaced = true;
  const Bytes raw = raw_rows(s, 9);
  const Bytes good = zlib_of(raw, 6);
  const auto bad_filter_at = [&](int pass, int row) {
    Bytes b = raw;
    b[row_at(s, pass, row)] = 6;
    return make_png(s, b, zlib_of(b, 6));
  };
  const auto corrupt_at = [&](size_t from) {
    Bytes z = good;
    for (size_t i = from; i < from + 16; ++i) z[i] ^= 0xA5;
    return make_png(s, raw, z);
  };
  const auto cut_at = [&](size_t size) {
    Bytes b = make_png(s, raw, good);
    b.resize(size);
    return b;
  };
  const Bytes whole = make_png(s, raw, good);
  Bytes short_raw(raw.begin(), raw.end() - 50);
  Bytes adler = good;
  adler.back() ^= 0x10;
  struct Case {
    const char *what;
    Bytes input;
    int bands;  // the band run's result
  };
  const Case cases[] = {
      {"bad filter type, pass 1's first row", bad_filter_at(0, 0), -1},
      {"bad filter type, pass 2", bad_filter_at(1, 60), -1},
      {"bad filter type, pass 6", bad_filter_at(5, 200), -1},
      {"bad filter type late in pass 7", bad_filter_at(6, 440), -1},
      {"corrupt stream in the first passes", corrupt_at(good.size() / 8), -1},
      {"corrupt stream in pass 7", corrupt_at(good.size() * 3 / 4), -1},
      {"cut in the first passes", cut_at(whole.size() / 5), -1},
      {"cut in pass 7", cut_at(whole.size() * 4 / 5), -1},
      {"too little data", make_png(s, short_raw, zlib_of(short_raw, 6)), -1},
      {"stream without its end", make_png(s, raw, Bytes(good.begin(), good.end() - 6)), -1},
      {"bad Adler-32", make_png(s, raw, adler), 1},
  };
  for (const Case &c : cases) {
    for (int out_format : {FMT_PNG, FMT_JPEG}) {
      SCOPED_TRACE(std::string(c.what) + (out_format == FMT_PNG ? " into PNG" : " into JPEG"));
      expect_whole_image_decides(c.input, c.bands, out_format);
    }
  }
}

TEST_F(PngJob, AnOutputThatFailsFailsAfterTheInputAsInTheWholeImage) {
  // Into a folder that is not there: a good input fails at the output, a
  // corrupt one at the input, as the whole pipeline decodes first.
  const Shape s = {300, 200, 8, 6};
  const Bytes raw = raw_rows(s, 2);
  Bytes bad_filter = raw;
  bad_filter[size_t(150) * (300 * 4 + 1)] = 9;
  const std::string in = dir_ / "in.png", out = dir_ / "missing/out.png";
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt" : "good");
    const Bytes &rows = corrupt ? bad_filter : raw;
    const Bytes input = make_png(s, rows, zlib_of(rows, 6));
    ASSERT_TRUE(vt::write_bytes(in, input));
    job j;
    j.text = "x";
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), corrupt ? -1 : 0);
    EXPECT_EQ(run_job(j), 0);
    EXPECT_EQ(std::string(vellum_last_error()),
              corrupt ? "cannot decode image " + in + " (invalid filter)"
                      : "failed to write image to " + out);
  }
}

TEST_F(PngJob, OtherJobsAreLeftToTheWholeImage) {
  const Bytes plain = png(64, 48);
  void *out = nullptr;
  size_t size = 0;
  auto base = [&] {
    job j;
    j.text = "x";
    j.output_data = &out;
    j.output_size = &size;
    return j;
  };
  job j = base();
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), 1);
  VELLUM_FREE(out);
  j.png_level = 6;
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), -1);
  j = base();
  j.format = FMT_BMP;
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), -1);
  j.format = FMT_JPEG;  // JPEG out in bands only as baseline
  j.jpeg_progressive = true;
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), -1);
  j = base();
  const Bytes turned = vt::png_insert(
      plain, vt::png_chunk("eXIf", [] {
        const Bytes e = vt::exif_payload(vt::orientation_block(6));
        return Bytes(e.begin() + 6, e.end());
      }()));
  j.auto_orient = false;
  EXPECT_EQ(run_job_in_bands(j, turned.data(), turned.size()), 1);
  VELLUM_FREE(out);
  // An empty IDAT before the image data (which the decode stage drops):
  // the whole image's.
  const Bytes empty_idat = vt::png_insert(plain, vt::png_chunk("IDAT", {}));
  EXPECT_EQ(run_job_in_bands(base(), empty_idat.data(), empty_idat.size()), -1);
}

// --- The whole-image stages on the same machinery ---------------------------

// The whole-image decode reads a PNG with the row reader: stb's pixels, or
// stb's failure, also where the reader gives up after some rows or at the
// end of the stream.
#if !VELLUM_HAVE_ZLIB
// Without zlib the reader takes no PNG: the band run declines without a
// message, and the whole image runs.
TEST(PngRows, WithoutZlibTheBandRunDeclines) {
  ASSERT_EQ(ensure_font_ready(), 1);
  const Shape s = {24, 20, 8, 6};
  const Bytes raw = raw_rows(s, 5);
  const Bytes png = make_png(s, raw, zlib_of(raw, 6));
  bool out_of_memory = true;
  EXPECT_EQ(png_rows_open(png.data(), png.size(), &out_of_memory), nullptr);
  EXPECT_FALSE(out_of_memory);
  job j;
  j.text = "x";
  j.format = FMT_PNG;
  int rc = 0;
  EXPECT_TRUE(vt::banded(j, png, &rc).empty());
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(vellum_last_error(), "");
  EXPECT_GT(vt::whole_pipeline(j, png, FMT_PNG).size(), 8u);
}
#endif

TEST(PngWholeDecode, StbsPixelsOrStbsReason) {
  const Shape s = {24, 20, 8, 6};
  const Bytes raw = raw_rows(s, 5);
  const Bytes good = zlib_of(raw, 6);
  Bytes late_filter = raw;
  late_filter[size_t(17) * (24 * 4 + 1)] = 5;
  Bytes mid = good;
  for (size_t i = mid.size() / 2; i < mid.size() / 2 + 8; ++i) mid[i] ^= 0x5A;
  Bytes adler = good;
  adler.back() ^= 1;
  const std::vector<int> lit(257, 9);  // an incomplete code: stb decodes, the reader gives up
  // An interlaced PNG of the shape, with a bad filter type on a row of a
  // pass (row -1: none) and the stream's last bytes left off.
  const auto interlaced = [](Shape is, int pass, int row, size_t left_off) {
    is.interlaced = true;
    Bytes r = raw_rows(is, 7);
    if (row >= 0) r[row_at(is, pass, row)] = 5;
    const Bytes z = zlib_of(r, 6);
    return make_png(is, r, Bytes(z.begin(), z.end() - long(left_off)));
  };
  const struct {
    const char *what;
    Bytes png;
  } cases[] = {
      {"plain", make_png(s, raw, good)},
      {"palette with tRNS", [] {
         const Shape p = {33, 12, 8, 3, 200, 100};
         const Bytes r = raw_rows(p, 9);
         return make_png(p, r, zlib_of(r, 6), {7});
       }()},
      {"bad filter type late", make_png(s, late_filter, zlib_of(late_filter, 6))},
      {"corrupt in the middle", make_png(s, raw, mid)},
      {"bad Adler-32", make_png(s, raw, adler)},
      {"incomplete literal code", make_png(s, raw, dynamic_stream(raw, lit, {1}))},
      {"stream without its end", make_png(s, raw, Bytes(good.begin(), good.end() - 6))},
      {"interlaced", interlaced(s, 6, -1, 0)},
      {"interlaced palette with tRNS", interlaced({33, 12, 8, 3, 200, 100}, 6, -1, 0)},
      {"interlaced, bad filter type in pass 6", interlaced(s, 5, 3, 0)},
      {"interlaced, bad filter type in pass 7", interlaced(s, 6, 8, 0)},
      {"interlaced, stream without its end", interlaced(s, 6, -1, 6)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes ref = stb_pixels(c.png);
    const std::string stb_why = ref.empty() ? stbi_failure_reason() : "";
    for (bool accept_truncated : {false, true}) {
      unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(c.png.size()));
      ASSERT_NE(data, nullptr);
      memcpy(data, c.png.data(), c.png.size());
      rgba_image img = {0, 0, nullptr};
      int format = 0;
      const int ok = decode_image(data, c.png.size(), nullptr, &img, &format, nullptr, true,
                                  metadata_mode::none, nullptr, nullptr, accept_truncated);
      if (ref.empty()) {
        EXPECT_EQ(ok, 0);
        // A cut stream may be named as such; any other failure is stb's own.
        const std::string err = vellum_last_error();
        EXPECT_TRUE(err.find(stb_why) != std::string::npos ||
                    err.find(kTruncatedFile) != std::string::npos)
            << err << " / " << stb_why;
      } else {
        ASSERT_EQ(ok, 1) << vellum_last_error();
        EXPECT_EQ(format, FMT_PNG);
        EXPECT_EQ(Bytes(img.pixels, img.pixels + size_t(img.width) * size_t(img.height) * 4),
                  ref);
      }
      VELLUM_FREE(img.pixels);
    }
  }
}

// encode_image writes the default PNG as it goes wherever its sink can be
// rewritten (a regular file, memory): the whole writer's bytes, compressed
// or stored, with the profile spliced in.
TEST(PngWholeEncode, FileAndMemorySinksGiveTheWholeWritersBytes) {
  color_profile profile;
  const Bytes icc = vt::icc_profile(300);
  profile.icc = static_cast<unsigned char *>(VELLUM_MALLOC(icc.size()));
  ASSERT_NE(profile.icc, nullptr);
  memcpy(profile.icc, icc.data(), icc.size());
  profile.icc_size = icc.size();
  for (bool noise : {false, true}) {
    for (bool with_profile : {false, true}) {
      SCOPED_TRACE(testing::Message() << (noise ? "noise" : "gradient")
                                      << (with_profile ? ", profile" : ""));
      const vt::Image img = picture(150, 90, noise, 3);
      const rgba_image view = {img.width, img.height, const_cast<uint8_t *>(img.px.data())};
      const color_profile *p = with_profile ? &profile : nullptr;
      // The reference: the writer on the whole image, through an unseekable sink.
      Bytes ref;
      {
        cookie_io_functions_t io = {nullptr,
                                    [](void *c, const char *b, size_t n) -> ssize_t {
                                      static_cast<Bytes *>(c)->insert(
                                          static_cast<Bytes *>(c)->end(), b, b + n);
                                      return ssize_t(n);
                                    },
                                    nullptr, nullptr};
        FILE *f = fopencookie(&ref, "w", io);
        ASSERT_NE(f, nullptr);
        write_sink sink = {f, 0, nullptr};
        ASSERT_EQ(encode_image(&sink, &view, FMT_PNG, p), 1);
        fclose(f);
      }
      if (!with_profile) {
        Bytes plain;
        ASSERT_EQ(png_write_stb(collect, &plain, img.width, img.height, 4, img.px.data(),
                                img.width * 4),
                  1);
        EXPECT_EQ(ref, plain);
      }
      FILE *f = tmpfile();
      ASSERT_NE(f, nullptr);
      write_sink file_sink = {f, 0, nullptr};
      ASSERT_EQ(encode_image(&file_sink, &view, FMT_PNG, p), 1);
      ASSERT_EQ(fflush(f), 0);
      Bytes got(size_t(ftello(f)));
      rewind(f);
      ASSERT_EQ(fread(got.data(), 1, got.size(), f), got.size());
      fclose(f);
      EXPECT_EQ(got, ref);
      write_sink mem_sink = {nullptr, 0, nullptr};
      ASSERT_EQ(encode_image(&mem_sink, &view, FMT_PNG, p), 1);
      EXPECT_EQ(Bytes(mem_sink.mem, mem_sink.mem + mem_sink.mem_size), ref);
      VELLUM_FREE(mem_sink.mem);
    }
  }
}

}  // namespace
