// White-box tests of text layout and rasterisation: metrics of the embedded
// font, canvas sizes, where glyphs land, blank gaps for unmapped bytes,
// overlapping and clipped glyphs, colour clamping and oversized layouts.
//
// Expected values come from the font's published metrics (1000 units/em,
// ascent 950, descent -222, line gap 0, advance of "A" 623, space and glyph 0
// 220) and from glyph bitmaps rendered here with stb_truetype, placed where
// the layout rules put them.
#include "internals.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kAscent = 950;
constexpr int kDescent = -222;
constexpr int kAdvanceA = 623;
constexpr int kAdvanceSpace = 220;

float doc_scale(int size) { return static_cast<float>(size) / static_cast<float>(kAscent - kDescent); }

// An owned canvas produced by make_text_canvas.
struct Canvas {
  rgba_image img{0, 0, nullptr};
  bool ok = false;
  Canvas(const std::string &text, int size, int r = 255, int g = 255, int b = 255) {
    ok = make_text_canvas(text.c_str(), size, r, g, b, &img) != 0;
  }
  ~Canvas() { VELLUM_FREE(img.pixels); }
  Canvas(const Canvas &) = delete;
  Canvas &operator=(const Canvas &) = delete;
  const unsigned char *px(int x, int y) const { return img.pixels + (size_t(y) * img.width + x) * 4; }
  std::vector<unsigned char> bytes() const {
    return std::vector<unsigned char>(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
  }
};

// A glyph rendered directly with stb_truetype at the given scale.
struct Glyph {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::vector<unsigned char> cov;
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
};

Glyph render(int ch, float scale) {
  Glyph g;
  stbtt_GetCodepointBitmapBox(&s_font, ch, scale, scale, &g.x0, &g.y0, &g.x1, &g.y1);
  if (g.w() > 0 && g.h() > 0) {
    g.cov.assign(size_t(g.w()) * g.h(), 0);
    stbtt_MakeCodepointBitmap(&s_font, g.cov.data(), g.w(), g.h(), g.w(), scale, scale, ch);
  }
  return g;
}

// Expected canvas: zero-filled W x H; glyphs are written (not blended) with
// their box's top-left at (pen truncated + x0, baseline + y0), clipped.
struct Ref {
  int W, H;
  std::vector<unsigned char> px;
  Ref(int w, int h) : W(w), H(h), px(size_t(w) * h * 4, 0) {}
  void put(int ch, float scale, float pen, int baseline, int r = 255, int g = 255, int b = 255) {
    Glyph gl = render(ch, scale);
    const int gx = static_cast<int>(pen) + gl.x0, gy = baseline + gl.y0;
    for (int i = 0; i < gl.h(); ++i)
      for (int j = 0; j < gl.w(); ++j) {
        const unsigned char v = gl.cov[size_t(i) * gl.w() + j];
        const int x = gx + j, y = gy + i;
        if (v == 0 || x < 0 || y < 0 || x >= W || y >= H) continue;
        unsigned char *p = &px[(size_t(y) * W + x) * 4];
        p[0] = static_cast<unsigned char>(r);
        p[1] = static_cast<unsigned char>(g);
        p[2] = static_cast<unsigned char>(b);
        p[3] = v;
      }
  }
};

class TextLayout : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
};

TEST_F(TextLayout, FontHasTheDocumentedMetrics) {
  int a = 0, d = 0, g = 0, adv = 0, lsb = 0;
  stbtt_GetFontVMetrics(&s_font, &a, &d, &g);
  EXPECT_EQ(a, kAscent);
  EXPECT_EQ(d, kDescent);
  EXPECT_EQ(g, 0);
  stbtt_GetCodepointHMetrics(&s_font, 'A', &adv, &lsb);
  EXPECT_EQ(adv, kAdvanceA);
  stbtt_GetCodepointHMetrics(&s_font, ' ', &adv, &lsb);
  EXPECT_EQ(adv, kAdvanceSpace);
}

TEST_F(TextLayout, LineHeightAndAscentPerSize) {
  struct Row { int font_size; int line_height; };
  // Sizes below 1 lay out as 32.
  const Row rows[] = {{12, 12}, {13, 14}, {26, 27}, {32, 32}, {48, 48},
                      {0, 32},  {-1, 32}, {-500, 32}, {INT_MIN, 32}};
  for (const Row &row : rows) {
    SCOPED_TRACE("font_size " + std::to_string(row.font_size));
    const int size = row.font_size >= 1 ? row.font_size : 32;
    text_metrics m{};
    ASSERT_EQ(measure_text("A", row.font_size, &m), 1);
    EXPECT_EQ(m.line_height, row.line_height);
    EXPECT_EQ(m.ascent_px, static_cast<int>(std::ceil(static_cast<float>(kAscent) * doc_scale(size))));
    EXPECT_EQ(m.line_count, 1);
    // One "A": its advance in pixels rounded up, plus the 4-pixel margins.
    const int widest = static_cast<int>(std::ceil(static_cast<float>(kAdvanceA) * doc_scale(size)));
    EXPECT_EQ(m.widest, widest);
    EXPECT_EQ(m.width, widest + 8);
    EXPECT_EQ(m.height, row.line_height + 8);
  }
  text_metrics m{};
  ASSERT_EQ(measure_text("A", 32, &m), 1);
  EXPECT_EQ(m.ascent_px, 26);
}

TEST_F(TextLayout, CanvasSizesAndGlyphPlacement) {
  // At size 32: line height 32, ascent 26, baselines at rows 30, 62, ...
  const float s = doc_scale(32);
  struct Row {
    const char *text;
    int W, H;
    std::vector<int> a_baselines;  // one "A" at pen 4 on each of these rows
  };
  const Row rows[] = {
      {"A", 26, 40, {30}},
      {"A\nA", 26, 72, {30, 62}},
      {"A\n", 26, 72, {30}},
      {"\n", 8, 72, {}},
      {"\nA", 26, 72, {62}},
      {"A\n\nA", 26, 104, {30, 94}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.text)));
    Canvas c(row.text, 32);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.img.width, row.W);
    ASSERT_EQ(c.img.height, row.H);
    Ref ref(row.W, row.H);
    for (int baseline : row.a_baselines) ref.put('A', s, 4.0f, baseline);
    EXPECT_EQ(c.bytes(), ref.px);
  }
}

TEST_F(TextLayout, GlyphsFollowAdvancesAndKerning) {
  // "Ta" is a kerned pair; the second glyph lands at the kerned pen.
  const float s = doc_scale(48);
  int advT = 0, lsb = 0, adva = 0;
  stbtt_GetCodepointHMetrics(&s_font, 'T', &advT, &lsb);
  stbtt_GetCodepointHMetrics(&s_font, 'a', &adva, &lsb);
  const int kern = stbtt_GetCodepointKernAdvance(&s_font, 'T', 'a');
  ASSERT_LT(kern, 0);
  const float width = (static_cast<float>(advT) * s + static_cast<float>(kern) * s) +
                      static_cast<float>(adva) * s;
  const int W = static_cast<int>(std::ceil(width)) + 8, H = 48 + 8;
  Canvas c("Ta", 48, 10, 20, 30);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.img.width, W);
  ASSERT_EQ(c.img.height, H);
  const int baseline = static_cast<int>(std::ceil(static_cast<float>(kAscent) * s)) + 4;
  Ref ref(W, H);
  ref.put('T', s, 4.0f, baseline, 10, 20, 30);
  ref.put('a', s, (4.0f + static_cast<float>(advT) * s) + static_cast<float>(kern) * s, baseline,
          10, 20, 30);
  EXPECT_EQ(c.bytes(), ref.px);
}

TEST_F(TextLayout, UnmappedBytesAreBlankGapsAsWideAsASpace) {
  // Bytes outside well-formed UTF-8, CR, tab, DEL and other control bytes
  // all map to glyph 0: no ink, a space's advance. "A?A" lays out exactly
  // as "A A" (per byte).
  struct Row { std::string text, same_as; };
  const Row rows[] = {
      {"A\xE9\xC3" "A", "A  A"},      // Latin-1 "é", then a lead byte cut short: two gaps
      {"A\r\nA\r", "A \nA "},         // CR before a newline widens the line
      {"A\tA", "A A"},
      {"A\x7F" "A", "A A"},
      {"A\x01" "A", "A A"},
      {"\xFF" "A\x80", " A "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    Canvas got(row.text, 32), want(row.same_as, 32);
    ASSERT_TRUE(got.ok);
    ASSERT_TRUE(want.ok);
    ASSERT_EQ(got.img.width, want.img.width);
    ASSERT_EQ(got.img.height, want.img.height);
    EXPECT_EQ(got.bytes(), want.bytes());
  }
  // Widths from the documented advances.
  const float s = doc_scale(32);
  const float two_gaps = ((kAdvanceA * s + kAdvanceSpace * s) + kAdvanceSpace * s) + kAdvanceA * s;
  Canvas utf8("A\xE9\xC3" "A", 32);
  EXPECT_EQ(utf8.img.width, static_cast<int>(std::ceil(two_gaps)) + 8);  // 55
  Canvas cr("A\r\nA", 32), plain("A\nA", 32);
  EXPECT_EQ(cr.img.width, static_cast<int>(std::ceil(kAdvanceA * s + kAdvanceSpace * s)) + 8);  // 32
  EXPECT_EQ(plain.img.width, 26);
  // The glyphs themselves are where "A\nA" has them; the extra columns are empty.
  for (int y = 0; y < plain.img.height; ++y)
    for (int x = 0; x < cr.img.width; ++x) {
      const unsigned char *p = cr.px(x, y);
      if (x < plain.img.width)
        ASSERT_EQ(0, memcmp(p, plain.px(x, y), 4)) << x << "," << y;
      else
        ASSERT_EQ(p[3], 0) << x << "," << y;
    }
}

TEST_F(TextLayout, LaterGlyphReplacesOverlappedPixels) {
  // "fV" at 48: the hook of "f" runs into the "V". Where both cover a pixel the
  // later glyph's coverage stands, also where it is the smaller one.
  const float s = doc_scale(48);
  int advf = 0, lsb = 0;
  stbtt_GetCodepointHMetrics(&s_font, 'f', &advf, &lsb);
  const float pen_v = (4.0f + static_cast<float>(advf) * s) +
                      static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, 'f', 'V')) * s;
  Canvas c("fV", 48, 0, 0, 255);
  ASSERT_TRUE(c.ok);
  const int baseline = static_cast<int>(std::ceil(kAscent * s)) + 4;
  Ref ref(c.img.width, c.img.height);
  ref.put('f', s, 4.0f, baseline, 0, 0, 255);
  Ref f_only = ref;
  ref.put('V', s, pen_v, baseline, 0, 0, 255);
  EXPECT_EQ(c.bytes(), ref.px);

  // The case is really exercised: pixels where V's non-zero coverage is
  // below f's, and the canvas holds V's.
  Ref v_only(c.img.width, c.img.height);
  v_only.put('V', s, pen_v, baseline, 0, 0, 255);
  int smaller = 0;
  for (size_t i = 3; i < ref.px.size(); i += 4) {
    const unsigned char f = f_only.px[i], v = v_only.px[i];
    if (f != 0 && v != 0 && v < f) {
      ++smaller;
      EXPECT_EQ(c.img.pixels[i], v);
    }
  }
  EXPECT_GT(smaller, 0);
}

TEST_F(TextLayout, GlyphReachingPastTheCanvasEdgeIsClipped) {
  // Measuring uses advances only, so ink beyond them can leave the canvas: the
  // hook of "f" at the end of a line passes the right edge, and "X" and "j"
  // at a line start reach left of column 0. Only pixels inside are written.
  struct Row { char ch; int font_size; };
  const Row rows[] = {{'f', 200}, {'X', 400}, {'j', 400}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.ch << " at " << row.font_size);
    const float s = doc_scale(row.font_size);
    const std::string text(1, row.ch);
    Canvas c(text, row.font_size);
    ASSERT_TRUE(c.ok);
    int adv = 0, lsb = 0;
    stbtt_GetCodepointHMetrics(&s_font, row.ch, &adv, &lsb);
    ASSERT_EQ(c.img.width, static_cast<int>(std::ceil(static_cast<float>(adv) * s)) + 8);
    const Glyph g = render(row.ch, s);
    const int gx = 4 + g.x0;
    // Some ink of the glyph really lies outside the canvas columns.
    int outside = 0;
    for (int i = 0; i < g.h(); ++i)
      for (int j = 0; j < g.w(); ++j)
        if (gx + j < 0 || gx + j >= c.img.width) outside += g.cov[size_t(i) * g.w() + j] != 0;
    ASSERT_GT(outside, 0);
    Ref ref(c.img.width, c.img.height);
    ref.put(row.ch, s, 4.0f, static_cast<int>(std::ceil(kAscent * s)) + 4);
    EXPECT_EQ(c.bytes(), ref.px);
  }
}

TEST_F(TextLayout, ColourIsClampedWhereDrawn) {
  struct Row { int r, g, b; unsigned char er, eg, eb; };
  const Row rows[] = {
      {300, -5, 128, 255, 0, 128},
      {INT_MIN, INT_MAX, 255, 0, 255, 255},
      {-1, 256, 0, 0, 255, 0},
  };
  Canvas white("Hg", 32);
  ASSERT_TRUE(white.ok);
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.r << "," << row.g << "," << row.b);
    Canvas c("Hg", 32, row.r, row.g, row.b);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.img.width, white.img.width);
    ASSERT_EQ(c.img.height, white.img.height);
    int inked = 0;
    for (int y = 0; y < c.img.height; ++y)
      for (int x = 0; x < c.img.width; ++x) {
        const unsigned char *p = c.px(x, y);
        ASSERT_EQ(p[3], white.px(x, y)[3]);
        if (p[3] == 0) {
          ASSERT_EQ(p[0] | p[1] | p[2], 0);
          continue;
        }
        ++inked;
        ASSERT_EQ(p[0], row.er);
        ASSERT_EQ(p[1], row.eg);
        ASSERT_EQ(p[2], row.eb);
      }
    EXPECT_GT(inked, 0);
  }
}

TEST_F(TextLayout, ThousandsOfNewlinesGiveATallEmptyCanvas) {
  const std::string text(5000, '\n');
  Canvas c(text, 12);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.img.width, 8);
  EXPECT_EQ(c.img.height, 5001 * 12 + 8);
  for (unsigned char b : c.bytes()) ASSERT_EQ(b, 0);
}

TEST_F(TextLayout, OversizedLayoutsFailCleanly) {
  // W, H or the canvas byte count beyond 32 bits: no canvas, no allocation.
  struct Row { std::string label, text; int font_size; };
  const Row rows[] = {
      {"INT_MAX size", "A", INT_MAX},
      {"size 2e9", "A", 2000000000},
      {"bytes beyond 2^32", "A", 50000},  // about 26587 x 50008 x 4 bytes
      {"70000 lines at 32768", std::string(70000, '\n'), 32768},
      {"3 million W at 1000", std::string(3000000, 'W'), 1000},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    text_metrics m{};
    EXPECT_EQ(measure_text(row.text.c_str(), row.font_size, &m), 0);
    rgba_image img{0, 0, nullptr};
    EXPECT_EQ(make_text_canvas(row.text.c_str(), row.font_size, 255, 255, 255, &img), 0);
    EXPECT_EQ(img.pixels, nullptr);
  }
}

}  // namespace
