// White-box tests of making only the part of a stamp that lands on the
// image: glyph rows rasterised alone match stb's whole bitmaps byte for
// byte, the canvas part of a turned stamp holds every pixel its samples read
// and little more, parts of text and watermark stamps equal the same cut of
// the whole stamp, whole calls equal the whole-stamp computation, and calls
// with huge texts, font sizes and scales succeed within 64 MiB.
#include "internals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Steps a linear congruential generator held in `*s`, wrapping modulo 2^32. The comma operator
// stores the new state first, then returns it shifted right by 8, so results lie below 2^24. The
// shift drops the low bits, which repeat with short periods in such a generator and would skew the
// `%` picks below. Callers start from fixed seeds, so a failing case comes back on the next run.
uint32_t next_random(uint32_t *s) { return *s = *s * 1664525u + 1013904223u, *s >> 8; }

// An image owned by the test, freed with the library's allocator.
struct Owned {
  // Null until a maker fills it in. The pixels must come from VELLUM_MALLOC, VELLUM_CALLOC or a
  // library call that allocates with them, because the destructor hands them to VELLUM_FREE.
  rgba_image img{0, 0, nullptr};
  Owned() = default;
  // Moving clears the source's pointer so that only one destructor frees the pixels. Declaring
  // this constructor also rules out copying, and assignment is deleted, so code that must hand
  // over an existing image swaps `img` instead.
  Owned(Owned &&o) noexcept : img(o.img) { o.img.pixels = nullptr; }
  Owned &operator=(const Owned &) = delete;
  ~Owned() { VELLUM_FREE(img.pixels); }
  // Address of the four RGBA bytes of pixel (x, y). The row is widened to size_t before
  // multiplying, since a stamp's byte offset can exceed an int. Nothing checks the range: x and y
  // must lie inside the image.
  const unsigned char *at(int x, int y) const {
    return img.pixels + (size_t(y) * img.width + x) * 4;
  }
};

// The pixels of `part` equal those of `whole` in the rectangle at (x0, y0).
void expect_cut(const rgba_image &whole, const pixel_rect &r, const rgba_image &part) {
  // The size checks come first because the loops below take their bounds from `part` and would
  // otherwise index `whole` at the wrong places. A failed ASSERT leaves only this helper, not the
  // test that called it.
  ASSERT_EQ(part.width, r.x1 - r.x0);
  ASSERT_EQ(part.height, r.y1 - r.y0);
  for (int y = 0; y < part.height; ++y)
    for (int x = 0; x < part.width; ++x) {
      const unsigned char *p = part.pixels + (size_t(y) * part.width + x) * 4;
      // Shifts the part's coordinates by the rectangle's corner: with r starting at (2, 3), part
      // pixel (0, 0) is compared with whole pixel (2, 3). All four channels must match, colour
      // under zero alpha included.
      const unsigned char *q = whole.pixels + (size_t(y + r.y0) * whole.width + x + r.x0) * 4;
      ASSERT_EQ(0, memcmp(p, q, 4)) << "stamp pixel (" << x + r.x0 << "," << y + r.y0 << ")";
    }
}

// --- Glyph rows --------------------------------------------------------------

TEST(GlyphRows, MatchStbBitmapsInAnyWindow) {
  // Every printable glyph at sizes below and above the 64-pixel scanline
  // buffer, rendered whole and through windows of rows with columns that
  // change from row to row: each byte equals stb's own bitmap, and nothing
  // outside the window is written.
  ASSERT_EQ(ensure_font_ready(), 1);
  uint32_t seed = 11;
  for (int size : {7, 16, 33, 90, 257, 1500}) {
    const float scale = stbtt_ScaleForPixelHeight(&s_font, static_cast<float>(size));
    // Codes 33 to 126 are the visible ASCII characters. The space is left out because it has no
    // outline, and the check of `gw` below demands a bitmap with some width.
    for (int ch = 33; ch < 127; ++ch) {
      if (size == 1500 && !strchr("Wg@%&Q", ch)) continue;  // a few large ones
      SCOPED_TRACE(::testing::Message() << "size " << size << " char " << char(ch));
      int x0, y0, x1, y1;
      stbtt_GetCodepointBitmapBox(&s_font, ch, scale, scale, &x0, &y0, &x1, &y1);
      const int gw = x1 - x0, gh = y1 - y0;
      ASSERT_GT(gw, 0);
      std::vector<unsigned char> full(size_t(gw) * gh, 0);
      stbtt_MakeCodepointBitmap(&s_font, full.data(), gw, gh, gw, scale, scale, ch);
      glyph_shape shape;
      ASSERT_EQ(load_glyph_shape(*embedded_face(), uint32_t(stbtt_FindGlyphIndex(&s_font, ch)),
                                 scale, &shape), 1);
      heap_block shape_owner(shape.vertices);
      // Both bitmaps must have the same width, or column i of the row rasteriser would not be
      // column i of stb's bitmap.
      ASSERT_EQ(shape.x1 - shape.x0, gw);
      // Round 0 takes the whole glyph. Later rounds pick a window that is never empty: r0 is below
      // gh and r1 lies in r0+1..gh, so gh = 10 and r0 = 7 allow r1 = 8, 9 or 10. `cut` is then
      // 1..gw, and its value 0 is kept to mean full rows.
      for (int round = 0; round < 4; ++round) {
        int r0 = 0, r1 = gh, cut = 0;
        if (round > 0) {
          r0 = int(next_random(&seed) % gh);
          r1 = r0 + 1 + int(next_random(&seed) % (gh - r0));
          cut = 1 + int(next_random(&seed) % gw);
        }
        // Gives the columns [c0, c1) wanted in row j. With a cut, the start moves 7 columns per
        // row and wraps at the width, and the end is clipped. For gw = 10 and cut = 4, rows 0, 1
        // and 2 get [4, 8), [1, 5) and [8, 10).
        auto span = [&](int j, int *c0, int *c1) {
          *c0 = cut ? (j * 7 + cut) % gw : 0;
          *c1 = cut ? std::min(gw, *c0 + cut) : gw;
        };
        std::vector<unsigned char> got(full.size(), 0);
        // Set when the callback is given a byte outside the window. Comparing the buffers alone
        // would miss a zero written there, because `got` starts out as zeros.
        bool outside = false;
        rasterize_glyph_rows(shape, scale, gw, gh, r0, r1, span, [&](int j, int i, unsigned char v) {
          int c0, c1;
          span(j, &c0, &c1);
          if (j < r0 || j >= r1 || i < c0 || i >= c1) outside = true;
          got[size_t(j) * gw + i] = v;
        });
        EXPECT_FALSE(outside);
        for (int j = 0; j < gh; ++j) {
          int c0, c1;
          span(j, &c0, &c1);
          for (int i = 0; i < gw; ++i) {
            const bool in = j >= r0 && j < r1 && i >= c0 && i < c1;
            ASSERT_EQ(got[size_t(j) * gw + i], in ? full[size_t(j) * gw + i] : 0)
                << "round " << round << " at (" << i << "," << j << ")";
          }
        }
      }
    }
  }
}

// --- The canvas a turned part reads ------------------------------------------

TEST(TurnReach, HoldsEverySampledPixelAndLittleMore) {
  // For each stamp pixel of the part whose centre maps inside the canvas,
  // the sampler reads pixels (x0..x0+1, y0..y0+1): all of them must lie in
  // the rows and spans the part holds. And the part stays about as large as
  // the stamp's part, however long the canvas.
  struct Canvas { int W, H; };
  // A tiny square, a wide strip, a tall strip and a very long line. The last holds 64008 * 45 =
  // 2,880,360 pixels, so a reach that grew with the canvas would break the size limit at the end
  // of the test.
  const Canvas canvases[] = {{9, 9}, {300, 41}, {41, 300}, {64008, 45}};
  const float angles[] = {0.0002f, -0.0002f, 0.001f, 17.0f,  30.0f,  45.0f,  89.9999f,
                          90.0f,   135.5f,   180.0f, 200.0f, 270.0f, 313.7f, 1e6f};
  uint32_t seed = 5;
  for (const Canvas &c : canvases)
    for (float angle : angles) {
      turn_plan t;
      plan_turn(c.W, c.H, angle, &t);
      // The reach is only examined for plans that do not ask for the whole canvas, so each size
      // and angle here must give such a plan.
      ASSERT_FALSE(t.whole);
      std::vector<pixel_rect> rects = {{0, 0, std::min(t.out_w, 300), std::min(t.out_h, 300)},
                                       {t.out_w / 2, t.out_h / 2, t.out_w / 2 + 1, t.out_h / 2 + 1}};
      // Random parts of at most 64 x 48 pixels, smaller when the turned stamp is. The corner is
      // drawn from 0..out_w - w and 0..out_h - h, so the rectangle always stays inside the stamp.
      for (int i = 0; i < 4; ++i) {
        const int w = 1 + int(next_random(&seed) % std::min(t.out_w, 64));
        const int h = 1 + int(next_random(&seed) % std::min(t.out_h, 48));
        const int x = int(next_random(&seed) % (t.out_w - w + 1));
        const int y = int(next_random(&seed) % (t.out_h - h + 1));
        rects.push_back({x, y, x + w, y + h});
      }
      for (const pixel_rect &r : rects) {
        SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << " at " << angle << ", part ("
                                          << r.x0 << "," << r.y0 << ")-(" << r.x1 << "," << r.y1
                                          << ")");
        const turn_reach q = reach_of(t, c.H, r);
        // True when the part keeps canvas pixel (x, y): the row must be among the `rows` rows from
        // `top`, and the column inside that row's own half-open span. The row is checked first so
        // that reach_span is asked only about rows the part has.
        auto holds = [&](int x, int y) {
          if (y < q.top || y >= q.top + q.rows) return false;
          int lo, hi;
          reach_span(q, c.W, y, &lo, &hi);
          return x >= lo && x < hi;
        };
        for (int y = r.y0; y < r.y1; ++y)
          for (int x = r.x0; x < r.x1; ++x) {
            double sx, sy;
            turn_back(t, x, y, &sx, &sy);
            // Pixel centres sit at whole coordinates, so the canvas covers -0.5 to W - 0.5. A
            // stamp pixel that maps beyond it reads nothing and sets no demand on the reach.
            if (sx < -0.5 || sx > c.W - 0.5 || sy < -0.5 || sy > c.H - 0.5) continue;
            // Clamped so that the right and lower neighbours also exist. With W = 9, sx = -0.3
            // gives columns 0 and 1, and sx = 8.2 gives 7 and 8 rather than 8 and 9. Writing `!(sx
            // >= 0)` sends a NaN to 0 as well, before any cast to int.
            const int x0 = !(sx >= 0) ? 0 : sx >= c.W - 1 ? c.W - 2 : static_cast<int>(sx);
            const int y0 = !(sy >= 0) ? 0 : sy >= c.H - 1 ? c.H - 2 : static_cast<int>(sy);
            ASSERT_TRUE(holds(x0, y0) && holds(x0 + 1, y0) && holds(x0, y0 + 1) &&
                        holds(x0 + 1, y0 + 1))
                << "stamp pixel (" << x << "," << y << ") reads (" << x0 << "," << y0 << ")";
          }
        int64_t held = 0;
        for (int y = q.top; y < q.top + q.rows; ++y) {
          int lo, hi;
          reach_span(q, c.W, y, &lo, &hi);
          held += std::max(0, hi - lo);
        }
        const int64_t w = r.x1 - r.x0, h = r.y1 - r.y0;
        // The limit depends on the part alone, never on the canvas: its area, a border in
        // proportion to its sides, and a constant. A single pixel may hold 1 + 24 + 64 = 89 canvas
        // pixels, a 64 x 48 part 3072 + 1344 + 64 = 4480.
        EXPECT_LE(held, w * h + 12 * (w + h) + 64);
      }
    }
}

// --- Parts of text stamps ----------------------------------------------------

// The text canvas drawn glyph by glyph into whole stb bitmaps, as a
// reference independent of the row rasteriser.
Owned reference_canvas(const char *text, int size, int r, int g, int b) {
  Owned c;
  text_metrics m;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns an `Owned`.
  EXPECT_EQ(measure_text(text, size, &m), 1);
  // Zeroed memory makes each pixel that no glyph covers transparent black. The comparisons look at
  // all four bytes, so the colour of empty pixels matters too.
  c.img = {m.width, m.height,
           static_cast<unsigned char *>(VELLUM_CALLOC(size_t(m.width) * m.height * 4, 1))};
  for_each_line(text, [&](const char *line, size_t n, int slot) {
    const int baseline = m.ascent_px + 4 + slot * m.line_height;
    // The pen keeps its fraction along the line and is cut to a whole pixel only when a glyph is
    // placed. Starting at 4.0 with steps of 10.6, glyphs go to 4, 14 and 25, so the rounding does
    // not add up.
    float pen = 4.0f;
    for (size_t i = 0; i < n;) {
      const int ch = next_char(line, n, &i);
      int advance, bearing, x0, y0, x1, y1;
      stbtt_GetCodepointHMetrics(&s_font, ch, &advance, &bearing);
      stbtt_GetCodepointBitmapBox(&s_font, ch, m.scale, m.scale, &x0, &y0, &x1, &y1);
      const int gw = x1 - x0, gh = y1 - y0, gx = static_cast<int>(pen) + x0, gy = baseline + y0;
      if (gw > 0 && gh > 0) {
        std::vector<unsigned char> cov(size_t(gw) * gh, 0);
        stbtt_MakeCodepointBitmap(&s_font, cov.data(), gw, gh, gw, m.scale, m.scale, ch);
        for (int y = 0; y < gh; ++y)
          for (int x = 0; x < gw; ++x) {
            const unsigned char v = cov[size_t(y) * gw + x];
            // Zero coverage is skipped so that the empty corner of one glyph's box does not wipe
            // out a neighbour it overlaps, as happens with kerned pairs. Where both have ink, the
            // later glyph replaces the earlier one. Pixels beyond the canvas are clipped.
            if (!v || gx + x < 0 || gx + x >= m.width || gy + y < 0 || gy + y >= m.height) continue;
            unsigned char *p = c.img.pixels + (size_t(gy + y) * m.width + gx + x) * 4;
            p[0] = clamp_channel(r), p[1] = clamp_channel(g), p[2] = clamp_channel(b), p[3] = v;
          }
      }
      if (i < n) {
        // Looks at the following character through a copy of the index, so the loop still visits
        // it. The last character of a line needs no step, as nothing is placed after it.
        size_t j = i;
        const int next = next_char(line, n, &j);
        // The advance is added before the kerning, in two separate float additions. Regrouping
        // them can change the last bit of the pen, and truncation can turn that into a glyph one
        // whole pixel away.
        pen = (pen + static_cast<float>(advance) * m.scale) +
              static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, ch, next)) * m.scale;
      }
    }
    return true;
  });
  return c;
}

// The whole stamp: the reference canvas, turned unless `angle` is within
// 0.0001 of 0 (or NaN).
void whole_text_stamp(const char *text, int size, float angle, Owned *out) {
  Owned canvas = reference_canvas(text, size, 250, 40, 90);
  // Written as a negated comparison so that NaN, for which every comparison is false, counts as no
  // turn. An infinite angle does go on to rotate_stamp.
  if (!(fabsf(angle) > 0.0001f)) {
    // A swap, since `Owned` cannot be assigned. The local canvas leaves with whatever `out` held
    // before and frees it.
    std::swap(out->img, canvas.img);
    return;
  }
  ASSERT_EQ(rotate_stamp(&canvas.img, angle, &out->img), 1);
}

struct TextCase {
  const char *text;
  int size;
};
// Between them these cover a blank line, letters that reach below the baseline, kerned pairs, a
// large glyph and two-byte UTF-8. The last literal is split before "e" because e is a hex digit
// and would otherwise be read as part of the \x9F escape.
const TextCase kTexts[] = {{"Vellum", 40},     {"Hg\nWy\n\nfj", 13}, {"AVAVA", 121},
                           {"W", 400},         {"Gr\xC3\xBC\xC3\x9F" "e", 50}};
// 0.00005 lies under the 0.0001 threshold and leaves the canvas unturned, while 0.0002 lies just
// over it. 360 degrees also counts as a turn, although it ends where it began.
const float kAngles[] = {0.0f,   0.00005f, 0.0002f, -0.0002f, 30.0f,   45.0f,    90.0f,
                         180.0f, 270.0f,   360.0f,  -33.3f,   123.45f, INFINITY, NAN};

TEST(TextParts, EqualTheSameCutOfTheWholeStamp) {
  ASSERT_EQ(ensure_font_ready(), 1);
  {
    // The whole canvas, drawn row by row, is stb's canvas.
    for (const TextCase &tc : kTexts) {
      // Colours 300 and -4 are out of range on purpose, so the library and the reference must both
      // clamp them to the same bytes.
      Owned ref = reference_canvas(tc.text, tc.size, 7, 300, -4), got;
      ASSERT_EQ(make_text_canvas(tc.text, tc.size, 7, 300, -4, &got.img), 1);
      expect_cut(ref.img, {0, 0, ref.img.width, ref.img.height}, got.img);
    }
  }
  uint32_t seed = 3;
  for (const TextCase &tc : kTexts)
    for (float angle : kAngles) {
      SCOPED_TRACE(::testing::Message() << "\"" << tc.text << "\" at " << tc.size << ", " << angle);
      Owned whole;
      // An ASSERT that fails inside the helper returns only from the helper. Without this wrapper
      // the test would go on with a stamp that has no pixels.
      ASSERT_NO_FATAL_FAILURE(whole_text_stamp(tc.text, tc.size, angle, &whole));
      const int SW = whole.img.width, SH = whole.img.height;
      text_metrics m;
      ASSERT_EQ(measure_text(tc.text, tc.size, &m), 1);
      turn_plan t;
      // Must be the same condition as in whole_text_stamp. For 0, 0.00005 and NaN no plan is made,
      // `t` stays unused, and make_text_part gets a null plan.
      const bool turned = fabsf(angle) > 0.0001f;
      if (turned) plan_turn(m.width, m.height, angle, &t);
      // The stamp's own part, a single pixel, the parts that land on small
      // images, and random ones.
      std::vector<pixel_rect> rects = {{0, 0, SW, SH}, {SW / 2, SH / 2, SW / 2 + 1, SH / 2 + 1}};
      for (int pos = 0; pos <= 5; ++pos)
        for (const auto &img : {std::make_pair(16, 16), std::make_pair(64, 48)})
          rects.push_back(landing_rect(img.first, img.second, SW, SH, pos));
      for (int i = 0; i < 6; ++i) {
        const int w = 1 + int(next_random(&seed) % SW), h = 1 + int(next_random(&seed) % SH);
        const int x = int(next_random(&seed) % (SW - w + 1)), y = int(next_random(&seed) % (SH - h + 1));
        rects.push_back({x, y, x + w, y + h});
      }
      for (const pixel_rect &r : rects) {
        SCOPED_TRACE(::testing::Message() << "part (" << r.x0 << "," << r.y0 << ")-(" << r.x1 << ","
                                          << r.y1 << ")");
        Owned part;
        ASSERT_EQ(make_text_part(tc.text, m, 250, 40, 90, turned ? &t : nullptr, r, &part.img), 1);
        expect_cut(whole.img, r, part.img);
      }
    }
}

// --- Parts of scaled watermarks ----------------------------------------------

Owned random_mark(int w, int h, uint32_t seed) {
  // The seed is passed by value, so the same size and seed always give the same pixels. Alpha is
  // random like the colours, which makes the results depend on how each pixel's alpha is weighed.
  Owned m;
  m.img = {w, h, static_cast<unsigned char *>(VELLUM_MALLOC(size_t(w) * h * 4))};
  for (size_t i = 0; i < size_t(w) * h * 4; ++i) m.img.pixels[i] = next_random(&seed) & 255;
  return m;
}

TEST(ResampleParts, EqualTheSameCutOfTheWholeResult) {
  struct Row { int w, h; float scale; };
  const Row rows[] = {{16, 16, 37.0f}, {7, 3, 0.7f}, {7, 3, 150.0f}, {300, 50, 0.05f}, {5, 9, 2.5f}};
  uint32_t seed = 9;
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.w << "x" << row.h << " at " << row.scale);
    Owned mark = random_mark(row.w, row.h, 17), whole;
    int SW, SH;
    ASSERT_TRUE(scaled_size(row.w, row.scale, &SW) && scaled_size(row.h, row.scale, &SH));
    whole.img = {SW, SH, static_cast<unsigned char *>(VELLUM_MALLOC(size_t(SW) * SH * 4))};
    resample_alpha_bilinear(&mark.img, &whole.img);
    std::vector<pixel_rect> rects;
    for (int pos = 0; pos <= 5; ++pos) rects.push_back(landing_rect(64, 48, SW, SH, pos));
    for (int i = 0; i < 4; ++i) {
      const int w = 1 + int(next_random(&seed) % SW), h = 1 + int(next_random(&seed) % SH);
      const int x = int(next_random(&seed) % (SW - w + 1)), y = int(next_random(&seed) % (SH - h + 1));
      rects.push_back({x, y, x + w, y + h});
    }
    for (const pixel_rect &r : rects) {
      Owned part;
      // The extra byte keeps the request above zero even for an empty rectangle, as malloc(0) may
      // return null.
      part.img = {r.x1 - r.x0, r.y1 - r.y0,
                  static_cast<unsigned char *>(VELLUM_MALLOC(size_t(r.x1 - r.x0) * (r.y1 - r.y0) * 4 + 1))};
      // Takes the size of the whole result as well as the part's corner, because sample positions
      // follow from the full scale. Treating the part as a result of its own would stretch the
      // mark over it.
      resample_part(&mark.img, SW, SH, r.x0, r.y0, &part.img);
      expect_cut(whole.img, r, part.img);
    }
  }
}

// --- Placement of parts -------------------------------------------------------

TEST(LandingRect, HoldsEveryPixelThatLands) {
  // Blending only the landing part gives the image that blending the whole
  // stamp gives, for stamps smaller and larger than the image, every code.
  struct Row { int W, H, SW, SH; };
  const Row rows[] = {{64, 48, 20, 10}, {64, 48, 500, 7}, {64, 48, 9, 700}, {16, 16, 4000, 4000},
                      {200, 100, 30, 10}, {30, 30, 40, 10}, {50, 50, 57, 20}};
  for (const Row &row : rows)
    for (int pos : {0, 1, 2, 3, 4, 5, 9, -1}) {
      SCOPED_TRACE(::testing::Message() << row.W << "x" << row.H << ", stamp " << row.SW << "x"
                                        << row.SH << ", code " << pos);
      Owned stamp = random_mark(row.SW, row.SH, 23);
      vt::Image base(row.W, row.H, 0x30507090);
      rgba_image a = {row.W, row.H, base.px.data()};
      // Copied before the first blend, which changes `base` in place through `a`. Both blends must
      // start from the same untouched pixels.
      std::vector<uint8_t> copy = base.px;
      rgba_image b = {row.W, row.H, copy.data()};
      apply_watermark(&a, &stamp.img, pos, 0.8f);
      const pixel_rect r = landing_rect(row.W, row.H, row.SW, row.SH, pos);
      ASSERT_LE(r.x1 - r.x0, std::min(row.W, row.SW));
      ASSERT_LE(r.y1 - r.y0, std::min(row.H, row.SH));
      Owned part;
      part.img = {r.x1 - r.x0, r.y1 - r.y0,
                  static_cast<unsigned char *>(VELLUM_MALLOC(size_t(r.x1 - r.x0) * (r.y1 - r.y0) * 4 + 1))};
      // Cuts the part out of the finished stamp row by row, so the test checks placement and
      // blending alone, without the code that makes parts.
      for (int y = r.y0; y < r.y1; ++y)
        memcpy(part.img.pixels + size_t(y - r.y0) * part.img.width * 4,
               stamp.at(r.x0, y), size_t(part.img.width) * 4);
      // Placement is worked out from the whole stamp's size, and the part's corner says which of
      // its pixels these are. Only then do a tiled or centred stamp's pixels fall where the whole
      // stamp would put them.
      apply_watermark_part(&b, row.SW, row.SH, &part.img, r.x0, r.y0, pos, 0.8f);
      EXPECT_EQ(copy, base.px);
      // Two blends that both did nothing would be equal too. Comparing with a fresh image rules
      // that out.
      EXPECT_NE(base.px, vt::Image(row.W, row.H, 0x30507090).px) << "the stamp lands";
    }
}

// --- Whole operations --------------------------------------------------------

class Operations : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test measures or draws text
  // without a loaded font.
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  // Red follows the column, green the row, and blue changes from pixel to pixel, so a stamp
  // blended one pixel off gives different bytes. The image is opaque.
  static vt::Image gradient(int w, int h) {
    vt::Image img(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        img.set(x, y, uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x ^ y) * 13), 255);
    return img;
  }
  // The input stamped with the whole stamp, as the library did it before
  // computing parts.
  static vt::Image expected(const vt::Image &in, const rgba_image &stamp, int pos, float opacity) {
    vt::Image out = in;
    rgba_image dst = {out.width, out.height, out.px.data()};
    apply_watermark(&dst, &stamp, pos, opacity);
    return out;
  }
  vt::TempDir dir;
};

TEST_F(Operations, TextEqualsTheWholeStampComputation) {
  const std::string out = dir / "out.png";
  for (const auto &size : {std::make_pair(16, 16), std::make_pair(64, 48), std::make_pair(300, 200)}) {
    const vt::Image in = gradient(size.first, size.second);
    const std::string path = dir / "in.png";
    // PNG is lossless, so the file gives the library the same bytes that `expected` blends onto,
    // and the results can be compared exactly.
    ASSERT_TRUE(vt::write_png(path, in));
    for (const TextCase &tc : kTexts)
      for (float angle : {0.0f, 0.0002f, 45.0f, 90.0f, 200.5f, 360.0f}) {
        Owned stamp;
        ASSERT_NO_FATAL_FAILURE(whole_text_stamp(tc.text, tc.size, angle, &stamp));
        for (int pos : {0, 1, 2, 3, 4, 5, 9}) {
          SCOPED_TRACE(::testing::Message() << size.first << "x" << size.second << ", \"" << tc.text
                                            << "\" at " << tc.size << ", " << angle << ", code " << pos);
          // Opacity 0.7 and the colour 250, 40, 90 must stay the same as in `expected` below and
          // in whole_text_stamp, or every comparison fails.
          ASSERT_EQ(vellum_text(path.c_str(), out.c_str(), tc.text, tc.size, pos, 0.7f, angle, 250,
                                40, 90),
                    1)
              << vellum_last_error();
          vt::Image got;
          ASSERT_TRUE(vt::read_image(out, &got));
          ASSERT_EQ(got.px, expected(in, stamp.img, pos, 0.7f).px);
        }
      }
  }
}

TEST_F(Operations, ImageEqualsTheWholeStampComputation) {
  const std::string out = dir / "out.png", wm = dir / "mark.png";
  Owned mark = random_mark(16, 12, 31);
  vt::Image mark_file(16, 12);
  // The same pixels are used twice: the file goes to vellum_image, and the copy in memory is
  // resampled here into the reference stamp.
  memcpy(mark_file.px.data(), mark.img.pixels, mark_file.px.size());
  ASSERT_TRUE(vt::write_png(wm, mark_file));
  for (const auto &size : {std::make_pair(16, 16), std::make_pair(64, 48), std::make_pair(300, 200)}) {
    const vt::Image in = gradient(size.first, size.second);
    const std::string path = dir / "in.png";
    ASSERT_TRUE(vt::write_png(path, in));
    // Shrinking, enlarging and a scale barely off 1, which asks for 16 * 1.0002 = 16.0032 columns.
    // At 150 the 16 x 12 mark becomes about 2400 x 1800, far larger than any of the three images.
    for (float scale : {0.3f, 1.0002f, 2.5f, 37.0f, 150.0f}) {
      Owned stamp;
      int SW, SH;
      ASSERT_TRUE(scaled_size(16, scale, &SW) && scaled_size(12, scale, &SH));
      stamp.img = {SW, SH, static_cast<unsigned char *>(VELLUM_MALLOC(size_t(SW) * SH * 4))};
      resample_alpha_bilinear(&mark.img, &stamp.img);
      for (int pos : {0, 1, 2, 3, 4, 5, 9}) {
        SCOPED_TRACE(::testing::Message() << size.first << "x" << size.second << ", scale " << scale
                                          << ", code " << pos);
        ASSERT_EQ(vellum_image(path.c_str(), out.c_str(), wm.c_str(), pos, 0.7f, scale), 1)
            << vellum_last_error();
        vt::Image got;
        ASSERT_TRUE(vt::read_image(out, &got));
        ASSERT_EQ(got.px, expected(in, stamp.img, pos, 0.7f).px);
      }
    }
  }
}

// --- Huge arguments ------------------------------------------------------------

struct HugeCase {
  const char *name;
  bool text;  // vellum_text, else vellum_image
  // `str`, `size` and `angle` are read only for text cases, `mark` and `scale` only for image
  // cases. The table fills the unused ones with placeholders.
  std::string str;
  int size;
  float angle;
  const char *mark;  // watermark file for vellum_image
  float scale;
  int position;
  const char *input;
};

// Each call runs in a child limited to 64 MiB of address space: the whole
// stamps of these calls would take from hundreds of megabytes to terabytes.
TEST_F(Operations, HugeArgumentsSucceedWithin64MiB) {
  const std::string in64 = dir / "in64.png", in16 = dir / "in16.png";
  const std::string logo = dir / "logo.png", mark100 = dir / "mark100.png", line = dir / "line.png";
  ASSERT_TRUE(vt::write_png(in64, gradient(64, 48)));
  ASSERT_TRUE(vt::write_png(in16, gradient(16, 16)));
  ASSERT_TRUE(vt::write_png(logo, vt::Image(16, 16, 0xC03020FF)));
  ASSERT_TRUE(vt::write_png(mark100, vt::Image(100, 100, 0x2040C0FF)));
  ASSERT_TRUE(vt::write_png(line, vt::Image(300, 1, 0x20C040FF)));
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "WWWW\n";
  const std::string w2000(2000, 'W'), w4000(4000, 'W'), w20000(20000, 'W');
  const HugeCase cases[] = {
      {"2,000 W at 45 degrees", true, w2000, 32, 45.0f, "", 1, 4, "in64.png"},
      {"4,000 W at 45 degrees", true, w4000, 32, 45.0f, "", 1, 0, "in64.png"},
      {"4,000 W at 45 degrees, tiled", true, w4000, 32, 45.0f, "", 1, 5, "in16.png"},
      {"4,000 W at -30 degrees", true, w4000, 32, -30.0f, "", 1, 1, "in64.png"},
      {"20,000 W unrotated", true, w20000, 40, 0.0f, "", 1, 4, "in64.png"},
      {"300 lines at 30 degrees", true, lines, 200, 30.0f, "", 1, 0, "in64.png"},
      {"size 20000 at 45 degrees", true, "W", 20000, 45.0f, "", 1, 0, "in64.png"},
      {"size 20000 at 45 degrees, tiled", true, "W", 20000, 45.0f, "", 1, 5, "in16.png"},
      {"size 20000 at 90 degrees", true, "Wg", 20000, 90.0f, "", 1, 3, "in64.png"},
      {"size 20000, a whole turn", true, "W", 20000, 360.0f, "", 1, 2, "in64.png"},
      {"size 20000 unrotated", true, "g", 20000, 0.0f, "", 1, 0, "in16.png"},
      {"logo at scale 4000", false, "", 0, 0, "logo.png", 4000.0f, 4, "in64.png"},
      {"logo at scale 4000, tiled", false, "", 0, 0, "logo.png", 4000.0f, 5, "in16.png"},
      {"100 x 100 mark at scale 1e5", false, "", 0, 0, "mark100.png", 1e5f, 0, "in64.png"},
      {"300 x 1 mark at scale 20000", false, "", 0, 0, "line.png", 20000.0f, 0, "in64.png"},
  };
  for (const HugeCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir / c.input, out = dir / "out.png";
    // All cases write to the same path. Removing the previous result means a call that reports
    // success without writing a file is caught when the output is read below.
    unlink(out.c_str());
    bool ok = false;
    // A child process cannot set variables in the test, so the return code and the error message
    // come back together as one string.
    const std::string msg = vt::run_limited(
        [&] {
          const int rc = c.text ? vellum_text(input.c_str(), out.c_str(), c.str.c_str(), c.size,
                                              c.position, 0.8f, c.angle, 255, 255, 255)
                                : vellum_image(input.c_str(), out.c_str(), (dir / c.mark).c_str(),
                                               c.position, 0.8f, c.scale);
          return std::to_string(rc) + " " + vellum_last_error();
        },
        64u << 20, 30, &ok);
    ASSERT_TRUE(ok) << msg;
    // Return code 1, the space, and an empty error message.
    EXPECT_EQ(msg, "1 ");
    vt::Image before, after;
    ASSERT_TRUE(vt::read_image(input, &before));
    ASSERT_TRUE(vt::read_image(out, &after));
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    // Only the marks are sure to change the image, being filled with a single colour. The small
    // piece of a huge text that lands may be blank canvas beside or between the letters.
    if (!c.text) {
      EXPECT_NE(after.px, before.px) << "the scaled mark covers the image";
    }
  }
}

}  // namespace
