// White-box tests of turning the text canvas into a stamp: stamp sizes,
// exact quarter turns, whole turns as copies, tiny and infinite angles, the
// half-pixel border, and alpha-only fading of turned edges.
#include "internals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// A canvas built in the test: one owner, copied into a fresh heap buffer for
// every rotation because rotate_stamp takes the buffer over and frees it.
struct Pixels {
  int W = 0, H = 0;
  std::vector<unsigned char> px;
  Pixels(int w, int h) : W(w), H(h), px(size_t(w) * h * 4, 0) {}
  unsigned char *at(int x, int y) { return &px[(size_t(y) * W + x) * 4]; }
  const unsigned char *at(int x, int y) const { return &px[(size_t(y) * W + x) * 4]; }
  void set(int x, int y, unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    unsigned char *p = at(x, y);
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
};

struct Stamp {
  rgba_image img{0, 0, nullptr};
  ~Stamp() { VELLUM_FREE(img.pixels); }
  const unsigned char *at(int x, int y) const { return img.pixels + (size_t(y) * img.width + x) * 4; }
  std::vector<unsigned char> bytes() const {
    return std::vector<unsigned char>(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
  }
};

// Turns a copy of `c`; the result is checked by the caller.
void turn(const Pixels &c, float angle, Stamp *out) {
  rgba_image canvas{c.W, c.H, static_cast<unsigned char *>(VELLUM_MALLOC(c.px.size()))};
  ASSERT_NE(canvas.pixels, nullptr);
  memcpy(canvas.pixels, c.px.data(), c.px.size());
  ASSERT_EQ(rotate_stamp(&canvas, angle, &out->img), 1);
  EXPECT_EQ(canvas.pixels, nullptr) << "the canvas buffer is taken over";
  ASSERT_NE(out->img.pixels, nullptr);
}

// Pseudo-random pixels: transparent ones are 0,0,0,0 as on a real canvas.
Pixels random_canvas(int W, int H, uint32_t seed) {
  Pixels c(W, H);
  uint32_t s = seed;
  auto next = [&s] { return s = s * 1664525u + 1013904223u, s >> 24; };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const unsigned char a = static_cast<unsigned char>(next() % 3 == 0 ? 0 : next());
      if (a) c.set(x, y, next(), next(), next(), a);
    }
  return c;
}

Pixels solid(int W, int H, unsigned char r, unsigned char g, unsigned char b) {
  Pixels c(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) c.set(x, y, r, g, b, 255);
  return c;
}

TEST(RotateStamp, StampSizes) {
  struct Row { int W, H; float angle; int out_w, out_h; };
  const Row rows[] = {
      {13, 10, 30, 17, 16},   {13, 10, 45, 17, 17},   {8, 9, 45, 13, 13},
      {208, 45, 30, 203, 143}, {208, 45, 45, 179, 179},
      {13, 10, -30, 17, 16},  {13, 10, 390, 17, 16},  // same turn, other ways round
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.W << "x" << row.H << " at " << row.angle);
    Stamp st;
    ASSERT_NO_FATAL_FAILURE(turn(random_canvas(row.W, row.H, 7), row.angle, &st));
    EXPECT_EQ(st.img.width, row.out_w);
    EXPECT_EQ(st.img.height, row.out_h);
    // The bounding box of the turned rectangle, rounded up.
    const double t = row.angle * M_PI / 180.0;
    EXPECT_EQ(st.img.width, static_cast<int>(std::ceil(row.W * std::fabs(std::cos(t)) +
                                                        row.H * std::fabs(std::sin(t)))));
    EXPECT_EQ(st.img.height, static_cast<int>(std::ceil(row.W * std::fabs(std::sin(t)) +
                                                         row.H * std::fabs(std::cos(t)))));
  }
}

TEST(RotateStamp, QuarterTurnsArePixelExact) {
  // Counter-clockwise as seen in the image: at 90 the stamp's top row is the
  // canvas's right column.
  enum Map { kQuarter, kHalf, kThreeQuarter };
  struct Row { float angle; Map map; };
  const Row rows[] = {{90, kQuarter},      {450, kQuarter}, {-270, kQuarter}, {180, kHalf},
                      {-180, kHalf},       {540, kHalf},    {270, kThreeQuarter},
                      {-90, kThreeQuarter}};
  const Pixels c = random_canvas(13, 10, 42);
  const int W = c.W, H = c.H;
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "angle " << row.angle);
    Stamp st;
    ASSERT_NO_FATAL_FAILURE(turn(c, row.angle, &st));
    const bool swap = row.map != kHalf;
    ASSERT_EQ(st.img.width, swap ? H : W);
    ASSERT_EQ(st.img.height, swap ? W : H);
    for (int y = 0; y < st.img.height; ++y)
      for (int x = 0; x < st.img.width; ++x) {
        int cx = 0, cy = 0;
        switch (row.map) {
          case kQuarter: cx = W - 1 - y, cy = x; break;
          case kHalf: cx = W - 1 - x, cy = H - 1 - y; break;
          case kThreeQuarter: cx = y, cy = H - 1 - x; break;
        }
        ASSERT_EQ(0, memcmp(st.at(x, y), c.at(cx, cy), 4))
            << "stamp (" << x << "," << y << ") vs canvas (" << cx << "," << cy << ")";
      }
  }
}

TEST(RotateStamp, WholeTurnsAreByteCopies) {
  const float angles[] = {360.0f, -360.0f, 720.0f, 359.99997f, -359.99997f, 0.00005f, -0.0f};
  const Pixels c = random_canvas(13, 10, 3);
  for (float angle : angles) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    Stamp st;
    ASSERT_NO_FATAL_FAILURE(turn(c, angle, &st));
    ASSERT_EQ(st.img.width, c.W);
    ASSERT_EQ(st.img.height, c.H);
    EXPECT_EQ(st.bytes(), c.px);
  }
}

TEST(RotateStamp, TinyAngleResamplesHalfAPixelOff) {
  // 0.0002 degrees is no whole turn: the stamp grows by one pixel each way
  // and its pixel centres fall between canvas centres, so one opaque canvas
  // pixel spreads over four stamp pixels at a quarter of its alpha each.
  for (float angle : {0.0002f, -0.0002f}) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    Pixels c(13, 10);
    c.set(5, 5, 40, 150, 220, 255);
    Stamp st;
    ASSERT_NO_FATAL_FAILURE(turn(c, angle, &st));
    ASSERT_EQ(st.img.width, 14);
    ASSERT_EQ(st.img.height, 11);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 14; ++x) {
        const unsigned char *p = st.at(x, y);
        const bool lit = (x == 5 || x == 6) && (y == 5 || y == 6);
        SCOPED_TRACE(::testing::Message() << x << "," << y);
        if (lit) {
          EXPECT_EQ(p[0], 40);
          EXPECT_EQ(p[1], 150);
          EXPECT_EQ(p[2], 220);
          EXPECT_EQ(p[3], 64);  // 0.25 * 255 + 0.5, truncated
        } else {
          EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0);
        }
      }
  }
}

TEST(RotateStamp, HalfPixelBorderTakesTheEdgePixelAlone) {
  // 13 x 10 canvas whose first and last columns have alpha 100, at 0.0002
  // degrees. The stamp's outer columns map to within 1e-5 of -0.5 and
  // W - 0.5: on the rows where the position is inside the canvas it takes
  // the edge column alone, with weight exactly 1 (alpha 100, neither blended
  // with the transparent column beside it nor over-weighted); on the rows
  // where the turn pushes it just outside it is 0,0,0,0.
  // The turn is counter-clockwise, so the left border stays inside on the
  // upper rows and the right border on the lower ones.
  Pixels c(13, 10);
  for (int y = 0; y < 10; ++y) {
    c.set(0, y, 250, 10, 100, 100);
    c.set(12, y, 250, 10, 100, 100);
  }
  Stamp st;
  ASSERT_NO_FATAL_FAILURE(turn(c, 0.0002f, &st));
  ASSERT_EQ(st.img.width, 14);
  ASSERT_EQ(st.img.height, 11);
  for (int y = 0; y < 11; ++y) {
    SCOPED_TRACE(::testing::Message() << "row " << y);
    const unsigned char *left = st.at(0, y), *right = st.at(13, y);
    if (y >= 1 && y <= 5) {
      EXPECT_EQ(left[0], 250);
      EXPECT_EQ(left[1], 10);
      EXPECT_EQ(left[2], 100);
      EXPECT_EQ(left[3], 100);
    } else {
      EXPECT_EQ(left[0] | left[1] | left[2] | left[3], 0);
    }
    if (y >= 5 && y <= 9) {
      EXPECT_EQ(right[0], 250);
      EXPECT_EQ(right[1], 10);
      EXPECT_EQ(right[2], 100);
      EXPECT_EQ(right[3], 100);
    } else {
      EXPECT_EQ(right[0] | right[1] | right[2] | right[3], 0);
    }
  }
}

TEST(RotateStamp, InfiniteAndNaNAnglesGiveOneTransparentPixel) {
  const float angles[] = {std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  for (float angle : angles) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    Stamp st;
    ASSERT_NO_FATAL_FAILURE(turn(solid(13, 10, 255, 255, 255), angle, &st));
    ASSERT_EQ(st.img.width, 1);
    ASSERT_EQ(st.img.height, 1);
    EXPECT_EQ(st.bytes(), std::vector<unsigned char>(4, 0));
  }
}

// Alpha of the canvas turned by `deg` counter-clockwise, sampled at stamp
// pixel centres with the inverse transform: half a pixel beyond the outer
// centres is still inside (edge pixel alone), further out is transparent.
double direct_alpha(const Pixels &c, double deg, int out_w, int out_h, int x, int y) {
  const double t = deg * M_PI / 180.0;
  const double p = x + 0.5 - out_w / 2.0, q = y + 0.5 - out_h / 2.0;
  const double u = p * std::cos(t) - q * std::sin(t) + c.W / 2.0 - 0.5;
  const double v = p * std::sin(t) + q * std::cos(t) + c.H / 2.0 - 0.5;
  if (u < -0.5 || v < -0.5 || u > c.W - 0.5 || v > c.H - 0.5) return 0.0;
  const double uc = std::min(std::max(u, 0.0), c.W - 1.0), vc = std::min(std::max(v, 0.0), c.H - 1.0);
  const int i0 = std::min(static_cast<int>(uc), c.W - 2), j0 = std::min(static_cast<int>(vc), c.H - 2);
  const double fu = uc - i0, fv = vc - j0;
  auto a = [&](int i, int j) { return c.at(i, j)[3] / 255.0; };
  return ((1 - fu) * (1 - fv) * a(i0, j0) + fu * (1 - fv) * a(i0 + 1, j0) +
          (1 - fu) * fv * a(i0, j0 + 1) + fu * fv * a(i0 + 1, j0 + 1)) * 255.0;
}

TEST(RotateStamp, TurnedTextKeepsItsColourAndFadesInAlphaOnly) {
  rgba_image text{0, 0, nullptr};
  ASSERT_EQ(ensure_font_ready(), 1);
  ASSERT_EQ(make_text_canvas("Hg\nWy", 40, 200, 30, 90, &text), 1);
  Pixels c(text.width, text.height);
  memcpy(c.px.data(), text.pixels, c.px.size());
  VELLUM_FREE(text.pixels);

  for (float angle : {30.0f, 45.0f, -17.5f, 123.0f}) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    Stamp st;
    ASSERT_NO_FATAL_FAILURE(turn(c, angle, &st));
    int partial = 0;
    for (int y = 0; y < st.img.height; ++y)
      for (int x = 0; x < st.img.width; ++x) {
        const unsigned char *p = st.at(x, y);
        const bool black = (p[0] | p[1] | p[2]) == 0;
        const bool colour = p[0] == 200 && p[1] == 30 && p[2] == 90;
        // Transparent pixels are 0,0,0,0 or the text colour at alpha 0;
        // all others carry exactly the text colour.
        ASSERT_TRUE(colour || (black && p[3] == 0)) << x << "," << y;
        partial += p[3] > 0 && p[3] < 255;
        // The turn itself: alpha matches a direct inverse transform.
        const double want = direct_alpha(c, angle, st.img.width, st.img.height, x, y);
        ASSERT_NEAR(p[3], want, 1.0) << x << "," << y;
      }
    EXPECT_GT(partial, 0);
  }
}

TEST(RotateStamp, TurnedOpaqueBlockFadesOnlyAtItsEdges) {
  // An opaque block inside a transparent 4-pixel margin, like the text
  // canvas: where the block meets the margin the alpha falls off while the
  // colour stays; black transparent neighbours never darken it.
  Pixels c(40, 20);
  for (int y = 4; y < 16; ++y)
    for (int x = 4; x < 36; ++x) c.set(x, y, 0, 128, 255, 255);
  Stamp st;
  ASSERT_NO_FATAL_FAILURE(turn(c, 30.0f, &st));
  int opaque = 0, partial = 0;
  for (int y = 0; y < st.img.height; ++y)
    for (int x = 0; x < st.img.width; ++x) {
      const unsigned char *p = st.at(x, y);
      if (p[3] == 0) continue;
      ASSERT_EQ(p[0], 0);
      ASSERT_EQ(p[1], 128);
      ASSERT_EQ(p[2], 255);
      ASSERT_NEAR(p[3], direct_alpha(c, 30.0, st.img.width, st.img.height, x, y), 1.0);
      (p[3] == 255 ? opaque : partial)++;
    }
  // The centre is solid; the rim fades.
  EXPECT_EQ(st.at(st.img.width / 2, st.img.height / 2)[3], 255);
  EXPECT_GT(opaque, 200);
  EXPECT_GT(partial, 0);
}

}  // namespace
