// Placement by position code and alpha blending: the stamp stage's routines,
// in a copy of the library with the counting allocator.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using Pos = std::pair<int, int>;

// The view borrows the image's pixel buffer and copies nothing, so the image must outlive it and
// keep its buffer. Drawing through the view changes the image itself.
rgba_image view(vt::Image &im) { return {im.width, im.height, im.px.data()}; }

// Opaque stamp in which every pixel differs, so a misplaced or mis-indexed
// pixel shows.
vt::Image patterned_stamp(int w, int h) {
  // The channel sums wrap modulo 256. Because 7 and 5 are odd, red repeats only after 256 columns
  // and green only after 256 rows, far beyond the stamp sizes used here.
  vt::Image s(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s.set(x, y, uint8_t(x * 7 + 1), uint8_t(y * 5 + 2), uint8_t(x + 3 * y), 255);
  return s;
}

// An opaque stamp at opacity 1 replaces the pixels it covers exactly.
void paint(vt::Image &dst, const vt::Image &stamp, int x0, int y0) {
  for (int sy = 0; sy < stamp.height; ++sy)
    for (int sx = 0; sx < stamp.width; ++sx) {
      // The offset is widened before the addition and may be negative. A 37-wide stamp at x0 = -7
      // on a 30-wide image loses its columns 0 to 6, and columns 7 to 36 land on 0 to 29.
      const long tx = long(x0) + sx, ty = long(y0) + sy;
      if (tx < 0 || ty < 0 || tx >= dst.width || ty >= dst.height) continue;
      std::memcpy(dst.at(int(tx), int(ty)), stamp.at(sx, sy), 4);
    }
}

// Stops at the first differing pixel, so a failure prints one coordinate instead of thousands. The
// assertion returns from this helper only; the calling test goes on.
void expect_same(const vt::Image &got, const vt::Image &want) {
  ASSERT_EQ(got.px.size(), want.px.size());
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x)
      ASSERT_EQ(got.rgba(x, y), want.rgba(x, y)) << "at " << x << "," << y;
}

// --- Margins and offsets on one axis -----------------------------------------

TEST(AxisMargin, TwentyOrTenthButAtLeastFour) {
  // From 100 up the margin is 20. Below that it is a tenth rounded down, so 99 gives 9, and
  // anything under 4 is raised to 4, so 10 gives 4 and not 1.
  const std::pair<int, int> cases[] = {{100, 20}, {4000, 20}, {99, 9}, {59, 5}, {50, 5},
                                       {49, 4}, {40, 4}, {10, 4}, {1, 4}, {0, 4}};
  for (const auto &c : cases) EXPECT_EQ(axis_margin(c.first), c.second) << "D=" << c.first;
}

struct AxisCase { int d, s, near_off, far_off; };
TEST(AxisOffsets, FitTestAndFallbacks) {
  // With room for both margins, the far offset is D - m - S: 640 - 20 - 100 = 520. For 100 and 61,
  // 2 * 20 + 61 is 101, one too many, so the spare 39 splits into 19 and 20. A stamp longer than
  // the image lines up with the start for near (0) and with the end for far (50 - 57 = -7).
  const AxisCase cases[] = {
      {640, 100, 20, 520}, {99, 20, 9, 70}, {49, 20, 4, 25}, {120, 50, 20, 50}, {80, 30, 8, 42},
      {100, 60, 20, 20},  // exactly fits: D == 2m + S
      {100, 61, 19, 20},  // one more: centred, far side one further on odd D - S
      {60, 55, 2, 3},     {10, 2, 4, 4},   {10, 3, 3, 4},  {2, 1, 0, 1},
      {100, 100, 0, 0},   {50, 57, 0, -7}, {100, 107, 0, -7}, {1, 1, 0, 0}};
  for (const AxisCase &c : cases) {
    // No case expects -99, so an output that the call leaves unwritten fails the comparison.
    int n = -99, f = -99;
    axis_offsets(c.d, c.s, &n, &f);
    EXPECT_EQ(n, c.near_off) << "D=" << c.d << " S=" << c.s;
    EXPECT_EQ(f, c.far_off) << "D=" << c.d << " S=" << c.s;
  }
}

// --- Placement through apply_watermark ------------------------------------------

struct PlaceCase {
  int w, h, sw, sh, code;
  std::vector<Pos> at;  // expected top-left of every stamp drawn
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so it has
// to stay in the same namespace as PlaceCase.
void PrintTo(const PlaceCase &c, std::ostream *os) {
  *os << c.w << "x" << c.h << " stamp " << c.sw << "x" << c.sh << " code " << c.code;
}
class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, StampsLandWhereExpected) {
  const PlaceCase &c = GetParam();
  // Both images start from the same blank background and are compared whole, so a stray pixel
  // outside the expected stamps fails as well as a missing one.
  vt::Image dst(c.w, c.h, 0), want(c.w, c.h, 0);
  vt::Image stamp = patterned_stamp(c.sw, c.sh);
  for (const Pos &p : c.at) paint(want, stamp, p.first, p.second);
  rgba_image d = view(dst), s = view(stamp);
  // The count is cleared after the images and the expected picture are built, since their own
  // allocations would otherwise be counted against apply_watermark.
  fail_alloc::reset();
  apply_watermark(&d, &s, c.code, 1.0f);
  EXPECT_EQ(fail_alloc::calls(), 0) << "placement must not allocate";
  expect_same(dst, want);
}

// Lists positions row by row, left to right within a row.
std::vector<Pos> grid(std::vector<int> xs, std::vector<int> ys) {
  std::vector<Pos> g;
  for (int y : ys)
    for (int x : xs) g.push_back({x, y});
  return g;
}

// Codes 1 to 4 are top left, top right, bottom left and bottom right, and 5 tiles. Centring halves
// the difference and drops the fraction toward zero, so 50 - 57 = -7 gives -3, not -4. Tiling
// starts at the near offset and repeats while a stamp still begins inside the image: a 30-wide
// stamp on 200 steps by 50 through 20, 70, 120 and 170, and 220 is outside. The last tile may be
// cut, as at x = 140 with a 40-wide stamp on 150.
INSTANTIATE_TEST_SUITE_P(Codes, Placement, ::testing::Values(
    PlaceCase{640, 480, 100, 50, 4, {{520, 410}}},
    PlaceCase{120, 80, 50, 30, 1, {{20, 8}}}, PlaceCase{120, 80, 50, 30, 2, {{50, 8}}},
    PlaceCase{120, 80, 50, 30, 3, {{20, 42}}}, PlaceCase{120, 80, 50, 30, 4, {{50, 42}}},
    PlaceCase{120, 80, 50, 30, 0, {{35, 25}}},
    PlaceCase{99, 99, 20, 20, 1, {{9, 9}}}, PlaceCase{99, 99, 20, 20, 4, {{70, 70}}},
    PlaceCase{49, 49, 20, 20, 1, {{4, 4}}}, PlaceCase{49, 49, 20, 20, 4, {{25, 25}}},
    // Every code outside 0..5 is centred.
    PlaceCase{200, 100, 30, 10, 0, {{85, 45}}}, PlaceCase{200, 100, 30, 10, -1, {{85, 45}}},
    PlaceCase{200, 100, 30, 10, 6, {{85, 45}}}, PlaceCase{200, 100, 30, 10, 7, {{85, 45}}},
    PlaceCase{200, 100, 30, 10, INT_MIN, {{85, 45}}},
    PlaceCase{200, 100, 30, 10, INT_MAX, {{85, 45}}},
    // Stamp wider than the image: clipped on one or both sides.
    PlaceCase{50, 50, 57, 20, 1, {{0, 5}}}, PlaceCase{50, 50, 57, 20, 2, {{-7, 5}}},
    PlaceCase{50, 50, 57, 20, 0, {{-3, 15}}}, PlaceCase{50, 50, 57, 20, 3, {{0, 25}}},
    PlaceCase{50, 50, 57, 20, 4, {{-7, 25}}},
    PlaceCase{30, 20, 37, 29, 1, {{0, 0}}}, PlaceCase{30, 20, 37, 29, 4, {{-7, -9}}},
    PlaceCase{30, 20, 37, 29, 0, {{-3, -4}}},
    // Not fitting but smaller: corners collapse to the middle.
    PlaceCase{60, 100, 55, 10, 1, {{2, 20}}}, PlaceCase{60, 100, 55, 10, 2, {{3, 20}}},
    PlaceCase{60, 100, 55, 10, 0, {{2, 45}}},
    PlaceCase{100, 100, 60, 60, 1, {{20, 20}}}, PlaceCase{100, 100, 60, 60, 4, {{20, 20}}},
    PlaceCase{100, 100, 61, 61, 1, {{19, 19}}}, PlaceCase{100, 100, 61, 61, 4, {{20, 20}}},
    // Tiling.
    PlaceCase{200, 100, 30, 10, 5, grid({20, 70, 120, 170}, {20, 50, 80})},
    PlaceCase{30, 30, 40, 10, 5, {{0, 4}}},
    PlaceCase{300, 300, 50, 41, 5, grid({20, 95, 170, 245}, {20, 81, 142, 203, 264})},
    PlaceCase{150, 60, 40, 40, 5, grid({20, 80, 140}, {6})},
    PlaceCase{10, 10, 12, 12, 5, {{0, 0}}}, PlaceCase{5, 5, 1, 1, 5, {{2, 2}}},
    PlaceCase{100, 45, 2, 3, 5, grid({20, 42, 64, 86}, {4, 27})}));

// stamp_one at every offset around a small image, wholly outside included.
TEST(StampOne, ClipsAtEveryEdge) {
  // A 3x3 stamp on a 5x4 image is wholly outside at x = -4 and -3 and at x = 5 and 6, and shows a
  // single column at x = -2 and x = 4. The ranges therefore cover every partial overlap plus
  // misses on each side.
  vt::Image stamp = patterned_stamp(3, 3);
  for (int y = -4; y <= 5; ++y)
    for (int x = -4; x <= 6; ++x) {
      SCOPED_TRACE(::testing::Message() << "stamp at " << x << "," << y);
      vt::Image dst(5, 4, 0x0A0B0C0Du), want(5, 4, 0x0A0B0C0Du);
      paint(want, stamp, x, y);
      rgba_image d = view(dst), s = view(stamp);
      stamp_one(&d, &s, x, y, 1.0f);
      expect_same(dst, want);
    }
  // Very distant offsets must draw nothing. Half the int limits leave room to add the stamp size
  // without overflow, and all four calls share one image, so a pixel drawn by any of them shows.
  vt::Image dst(5, 4, 0x0A0B0C0Du), want = dst;
  rgba_image d = view(dst), s = view(stamp);
  for (Pos p : {Pos{INT_MIN / 2, 0}, Pos{0, INT_MIN / 2}, Pos{INT_MAX / 2, 0}, Pos{0, INT_MAX / 2}})
    stamp_one(&d, &s, p.first, p.second, 1.0f);
  expect_same(dst, want);
}

// The stamp's pixel pointer is null, so the call must return without reading it. Codes -1 to 6
// take in the corners, tiling and the centred fallback; tiling must also come to an end with a
// zero-sized stamp.
TEST(ApplyWatermark, EmptyStampChangesNothing) {
  for (Pos size : {Pos{0, 5}, Pos{5, 0}, Pos{0, 0}})
    for (int code = -1; code <= 6; ++code) {
      vt::Image dst(8, 8, 0x11223344u), want = dst;
      rgba_image d = view(dst), s = {size.first, size.second, nullptr};
      apply_watermark(&d, &s, code, 1.0f);
      expect_same(dst, want);
    }
}

// --- Blending ---------------------------------------------------------------------

struct BlendCase { uint32_t dst, stamp; float opacity; uint32_t want; };
// Hex output is sticky on a stream, so it is switched back to decimal before the opacity.
void PrintTo(const BlendCase &c, std::ostream *os) {
  *os << std::hex << c.dst << " under " << c.stamp << std::dec << " at " << c.opacity;
}
class Blend : public ::testing::TestWithParam<BlendCase> {};

TEST_P(Blend, DocumentedFigures) {
  const BlendCase &c = GetParam();
  vt::Image dst(1, 1, c.dst), stamp(1, 1, c.stamp);
  rgba_image d = view(dst), s = view(stamp);
  // Both images are one pixel, so centring puts the stamp at 0,0. Going through apply_watermark
  // also covers how it treats opacities above 1, negative ones and NaN.
  apply_watermark(&d, &s, VELLUM_POS_CENTER, c.opacity);
  EXPECT_EQ(dst.rgba(0, 0), c.want) << std::hex << "got 0x" << dst.rgba(0, 0);
}

// Colours are packed as RRGGBBAA. At 0.25 over opaque grey 100, red is 100 * 0.75 + 255 * 0.25 =
// 138.75, rounded to 139. Over alpha 128 at 0.5, the result alpha is 0.5 + 0.502 * 0.5 = 0.751,
// stored as 192, and the colour is divided by it: red (127.5 + 25.1) / 0.751 = 203.
INSTANTIATE_TEST_SUITE_P(Figures, Blend, ::testing::Values(
    BlendCase{0x000000FFu, 0xFFFFFFFFu, 0.5f, 0x808080FFu},
    BlendCase{0x000000FFu, 0xFFFFFFFFu, 1.0f, 0xFFFFFFFFu},
    BlendCase{0x000000FFu, 0xFFFFFFFFu, 2.0f, 0xFFFFFFFFu},
    BlendCase{0x000000FFu, 0xFFFFFFFFu, INFINITY, 0xFFFFFFFFu},
    BlendCase{0x646464FFu, 0xFF0000FFu, 0.25f, 0x8B4B4BFFu},   // (139, 75, 75, 255)
    BlendCase{0x64646480u, 0xFF0000FFu, 0.5f, 0xCB2121C0u},    // (203, 33, 33, 192)
    BlendCase{0x0A141E00u, 0xC8643280u, 1.0f, 0xC8643280u},    // transparent under (200,100,50,128)
    BlendCase{0x0A141E28u, 0xC8643200u, 1.0f, 0x0A141E28u},    // stamp alpha 0
    BlendCase{0x0A141E28u, 0xC8643201u, 0.02f, 0x0A141E28u},   // a below the threshold
    BlendCase{0x0A141E28u, 0xC86432FFu, 0.0f, 0x0A141E28u},
    BlendCase{0x0A141E28u, 0xC86432FFu, -0.0f, 0x0A141E28u},
    BlendCase{0x0A141E28u, 0xC86432FFu, -0.5f, 0x0A141E28u},
    BlendCase{0x0A141E28u, 0xC86432FFu, -INFINITY, 0x0A141E28u},
    BlendCase{0x0A141E28u, 0xC86432FFu, NAN, 0x0A141E28u}));

// The documented blend of one pixel, written out step by step in float.
using vt::reference_blend;

// Every pair of destination and stamp alpha, with scattered colours, at
// several opacities, against the step-by-step formula.
TEST(BlendFormula, MatchesTheFormulaAcrossValues) {
  // The column is the destination alpha and the row is the stamp alpha, so each of the 65536 pairs
  // occurs exactly once.
  vt::Image dst0(256, 256), stamp(256, 256);
  uint32_t h = 12345;
  // Takes bits 16 to 23 of the state, because the low bits of a generator modulo a power of two
  // repeat after very few steps.
  auto next = [&h] { h = h * 1103515245u + 12345u; return uint8_t(h >> 16); };
  for (int sa = 0; sa < 256; ++sa)
    for (int da = 0; da < 256; ++da) {
      // C++ does not fix the order in which the three next() calls run. The colours may differ
      // between compilers, but both sides of the comparison start from this same image.
      dst0.set(da, sa, next(), next(), next(), uint8_t(da));
      stamp.set(da, sa, next(), next(), next(), uint8_t(sa));
    }
  for (float op : {0.02f, 0.1f, 0.25f, 1.0f / 3.0f, 0.5f, 0.75f, 0.999f, 1.0f}) {
    SCOPED_TRACE(op);
    // Blending works in place, so every opacity needs fresh copies of the untouched original.
    vt::Image dst = dst0, want = dst0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) reference_blend(want.at(x, y), stamp.at(x, y), op);
    rgba_image d = view(dst), s = view(stamp);
    stamp_one(&d, &s, 0, 0, op);
    expect_same(dst, want);
  }
  // Above 1 acts as 1, through apply_watermark.
  vt::Image one = dst0, two = dst0;
  rgba_image s = view(stamp), d1 = view(one), d2 = view(two);
  // Stamp and image have the same size, so code 0 centres at offset 0 and the whole alpha table is
  // blended.
  apply_watermark(&d1, &s, 0, 1.0f);
  apply_watermark(&d2, &s, 0, 2.0f);
  expect_same(two, one);
}

// Opacities that draw nothing leave a whole image (and its tiles) unchanged.
TEST(BlendFormula, NonPositiveAndNanOpacityChangeNothing) {
  vt::Image stamp = patterned_stamp(7, 5);
  // NaN compares false with everything, so a plain test for opacity <= 0 would let it through;
  // both signs of NaN and of zero are tried.
  for (float op : {0.0f, -0.0f, -1.0f, -INFINITY, NAN, -NAN})
    for (int code = 0; code <= 5; ++code) {
      // The background is partly transparent and not blank, so a blend of any real weight would
      // change its colour or its alpha.
      vt::Image dst(64, 48, 0x40506070u), want = dst;
      rgba_image d = view(dst), s = view(stamp);
      apply_watermark(&d, &s, code, op);
      expect_same(dst, want);
    }
}

}  // namespace
