// White-box tests of shrinking to fit: the fitted size, the Lanczos-3 filter
// against the formula evaluated here, alpha weighting, and allocation
// failures (this program links the counting allocator's copy).
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// An image on the library's heap, freed with it.
struct Image {
  rgba_image img{0, 0, nullptr};
  Image(int w, int h) {
    img = {w, h, static_cast<unsigned char *>(VELLUM_MALLOC(size_t(w) * h * 4))};
  }
  ~Image() { VELLUM_FREE(img.pixels); }
  unsigned char *at(int x, int y) { return img.pixels + (size_t(y) * img.width + x) * 4; }
  std::vector<unsigned char> bytes() const {
    return std::vector<unsigned char>(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
  }
  void fill(const unsigned char px[4]) {
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) memcpy(at(x, y), px, 4);
  }
};

struct FitCase {
  int w, h, max_w, max_h, want_w, want_h;
};

TEST(FitWithin, Table) {
  const int kMax = 2147483647;
  const FitCase cases[] = {
      {6000, 4000, 2048, 2048, 2048, 1365},  // landscape: 1365.33
      {4000, 6000, 2048, 2048, 1365, 2048},  // portrait
      {4000, 3000, 1024, 1024, 1024, 768},
      {1000, 1000, 300, 200, 200, 200},      // square, the smaller limit binds
      {100, 50, 200, 20, 40, 20},            // one limit is no constraint
      {4, 3, 2, 2, 2, 2},                    // 1.5 rounds up
      {3, 2, 2, 0, 2, 1},                    // 1.33 rounds down
      {800, 600, 2048, 2048, 800, 600},      // already smaller: never enlarged
      {800, 600, 800, 600, 800, 600},        // exactly the limit
      {6000, 4000, 0, 1000, 1500, 1000},     // 0: no limit on that axis
      {6000, 4000, 1500, 0, 1500, 1000},
      {6000, 4000, 0, 0, 6000, 4000},
      {600, 400, -1, 200, 300, 200},         // below 0 counts as no limit
      {1000, 1, 10, 10, 10, 1},              // 0.01 high: at least 1
      {1, 1000, 10, 10, 1, 10},
      {5000, 3, 1, 1, 1, 1},
      {kMax, 1, 1000, 0, 1000, 1},           // huge ratios, products near 2^63
      {kMax, kMax - 1, kMax, 1, 1, 1},
      {kMax, kMax, kMax - 1, 0, kMax - 1, kMax - 1},
      {kMax, 3, kMax - 1, kMax, kMax - 1, 3},
  };
  for (const FitCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.max_w << "x" << c.max_h);
    int w = -1, h = -1;
    fit_within(c.w, c.h, c.max_w, c.max_h, &w, &h);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
  }
}

// Shrinks a copy of `src` to w x h, expecting success.
Image shrink_copy(Image &src, int w, int h) {
  Image out(src.img.width, src.img.height);
  memcpy(out.img.pixels, src.img.pixels, src.bytes().size());
  EXPECT_EQ(shrink_image(&out.img, w, h), 1);
  EXPECT_EQ(out.img.width, w);
  EXPECT_EQ(out.img.height, h);
  return out;
}

TEST(ShrinkImage, ConstantColourStaysExact) {
  const unsigned char colours[][4] = {
      {200, 100, 50, 255}, {17, 230, 99, 128}, {255, 255, 255, 1}, {0, 0, 0, 255}};
  const int sizes[][4] = {{37, 23, 10, 7}, {100, 100, 33, 33}, {64, 16, 64, 5}, {9, 9, 1, 1}};
  for (const auto &c : colours) {
    for (const auto &s : sizes) {
      SCOPED_TRACE(testing::Message() << int(c[0]) << "," << int(c[1]) << "," << int(c[2]) << ","
                                      << int(c[3]) << " " << s[0] << "x" << s[1] << " to "
                                      << s[2] << "x" << s[3]);
      Image src(s[0], s[1]);
      src.fill(c);
      Image out = shrink_copy(src, s[2], s[3]);
      for (int y = 0; y < s[3]; ++y)
        for (int x = 0; x < s[2]; ++x) ASSERT_EQ(memcmp(out.at(x, y), c, 4), 0) << x << "," << y;
    }
  }
}

// A checkerboard of 8-pixel blocks: opaque blue, and fully transparent
// pixels that still hold red and yellow. Only blue may come out, at any alpha.
TEST(ShrinkImage, TransparentColourDoesNotBleed) {
  Image src(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      unsigned char *p = src.at(x, y);
      const bool opaque = ((x / 8) + (y / 8)) % 2 == 0;
      p[0] = opaque ? 0 : 255;
      p[1] = opaque ? 0 : static_cast<unsigned char>(x * 4);
      p[2] = opaque ? 255 : 0;
      p[3] = opaque ? 255 : 0;
    }
  Image out = shrink_copy(src, 21, 19);
  int partial = 0;
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 21; ++x) {
      const unsigned char *p = out.at(x, y);
      if (p[3] == 0) continue;
      partial += p[3] < 255;
      EXPECT_EQ(p[0], 0) << x << "," << y;
      EXPECT_EQ(p[1], 0) << x << "," << y;
      EXPECT_EQ(p[2], 255) << x << "," << y;
    }
  EXPECT_GT(partial, 20) << "edges between blocks come out partly transparent";
}

// The 1-D filter evaluated from its definition: every source pixel whose
// distance to the output's centre, in output pixels, is below 3 contributes
// sinc(x) sinc(x / 3), on alpha-weighted colour, normalised by the sum.
double lanczos3_ref(double x) {
  if (x == 0) return 1;
  if (std::fabs(x) >= 3) return 0;
  const double pi = std::acos(-1.0);
  return std::sin(pi * x) / (pi * x) * (std::sin(pi * x / 3) / (pi * x / 3));
}

struct Expected {
  double colour, alpha;  // alpha in 0..255
};

Expected reference(const std::vector<int> &v, const std::vector<int> &a, int out, int i) {
  const int n = static_cast<int>(v.size());
  const double scale = double(n) / out;
  const double centre = (i + 0.5) * scale;
  double sw = 0, swa = 0, swva = 0;
  for (int j = 0; j < n; ++j) {
    const double wt = lanczos3_ref((j + 0.5 - centre) / scale);
    sw += wt;
    swa += wt * a[j] / 255.0;
    swva += wt * v[j] * (a[j] / 255.0);
  }
  const auto clamp = [](double x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
  return {clamp(swva / swa), clamp(swa / sw * 255.0)};
}

TEST(ShrinkImage, MatchesLanczosFormulaInOneDimension) {
  std::vector<int> v = {0, 255, 0, 0, 255, 255, 30, 200, 90, 10, 250};
  std::vector<int> opaque(v.size(), 255);
  std::vector<int> alpha = {255, 10, 200, 255, 60, 255, 128, 255, 0, 90, 255};
  std::vector<int> ramp, ramp_alpha;  // a long axis: a wide kernel and many rows in flight
  for (int j = 0; j < 200; ++j) {
    ramp.push_back((j * 37) % 256);
    ramp_alpha.push_back(255 - (j * 11) % 200);
  }
  std::vector<int> ramp_opaque(ramp.size(), 255);
  struct Case {
    const std::vector<int> *v, *a;
    int out;
  };
  const Case cases[] = {{&v, &opaque, 4},          {&v, &opaque, 7},  {&v, &alpha, 4},
                        {&v, &alpha, 10},          {&v, &opaque, 1},  {&ramp, &ramp_opaque, 3},
                        {&ramp, &ramp_alpha, 13},  {&ramp, &ramp_alpha, 199}};
  for (const Case &c : cases) {
    const int n = static_cast<int>(c.v->size());
    ASSERT_EQ(c.a->size(), c.v->size());
    for (bool vertical : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << " to " << c.out << (vertical ? " down" : " across"));
      // Green is the colour inverted, blue a constant: channels stay apart.
      Image src(vertical ? 1 : n, vertical ? n : 1);
      for (int j = 0; j < n; ++j) {
        unsigned char *p = src.img.pixels + size_t(j) * 4;
        p[0] = static_cast<unsigned char>((*c.v)[j]);
        p[1] = static_cast<unsigned char>(255 - (*c.v)[j]);
        p[2] = 77;
        p[3] = static_cast<unsigned char>((*c.a)[j]);
      }
      std::vector<int> inverted(*c.v);
      for (int &x : inverted) x = 255 - x;
      Image out = shrink_copy(src, vertical ? 1 : c.out, vertical ? c.out : 1);
      for (int i = 0; i < c.out; ++i) {
        const unsigned char *p = out.img.pixels + size_t(i) * 4;
        const Expected r = reference(*c.v, *c.a, c.out, i);
        const Expected g = reference(inverted, *c.a, c.out, i);
        // Float arithmetic, then rounding: within half a level of the exact value.
        EXPECT_NEAR(p[0], r.colour, 0.5 + 1e-3) << "output " << i;
        EXPECT_NEAR(p[1], g.colour, 0.5 + 1e-3) << "output " << i;
        EXPECT_EQ(p[2], 77) << "output " << i;
        EXPECT_NEAR(p[3], r.alpha, 0.5 + 1e-3) << "output " << i;
      }
    }
  }
}

TEST(ShrinkImage, SameSizeGivesTheSamePixels) {
  Image src(31, 17);
  uint32_t s = 12345;
  for (size_t i = 0; i < size_t(31) * 17 * 4; ++i) {
    s = s * 1664525u + 1013904223u;
    src.img.pixels[i] = static_cast<unsigned char>(s >> 24);
    if (i % 4 == 3 && src.img.pixels[i] == 0) src.img.pixels[i] = 1;  // colour of alpha 0 is lost
  }
  Image same = shrink_copy(src, 31, 17);
  EXPECT_EQ(same.bytes(), src.bytes());
  // One axis kept: each column of the result depends on its own column only.
  Image narrow = shrink_copy(src, 31, 5);
  Image column(1, 17);
  for (int y = 0; y < 17; ++y) memcpy(column.at(0, y), src.at(9, y), 4);
  Image col_out = shrink_copy(column, 1, 5);
  for (int y = 0; y < 5; ++y) EXPECT_EQ(memcmp(narrow.at(9, y), col_out.at(0, y), 4), 0) << y;
}

TEST(ShrinkImage, RefusesSizesThatAreNoShrink) {
  Image src(10, 8);
  const unsigned char grey[4] = {90, 90, 90, 255};
  src.fill(grey);
  const std::vector<unsigned char> before = src.bytes();
  unsigned char *const pixels = src.img.pixels;
  const int sizes[][2] = {{11, 8}, {10, 9}, {0, 4}, {5, 0}, {-1, 4}};
  for (const auto &s : sizes) {
    EXPECT_EQ(shrink_image(&src.img, s[0], s[1]), 0) << s[0] << "x" << s[1];
    EXPECT_STRNE(vellum_last_error(), "");
    EXPECT_EQ(src.img.pixels, pixels);
    EXPECT_EQ(src.img.width, 10);
    EXPECT_EQ(src.img.height, 8);
    EXPECT_EQ(src.bytes(), before);
  }
}

TEST(ShrinkImage, AllocationFailureLeavesTheImageUntouched) {
  Image src(50, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 50; ++x) {
      unsigned char *p = src.at(x, y);
      p[0] = static_cast<unsigned char>(x * 5), p[1] = static_cast<unsigned char>(y * 6);
      p[2] = 40, p[3] = static_cast<unsigned char>(255 - x);
    }
  const std::vector<unsigned char> before = src.bytes();
  unsigned char *const pixels = src.img.pixels;

  // A successful run: how many allocations it makes, and that only the new
  // block stays (the old one freed in its place).
  Image probe(50, 40);
  memcpy(probe.img.pixels, src.img.pixels, before.size());
  fail_alloc::reset();
  ASSERT_EQ(shrink_image(&probe.img, 17, 13), 1);
  const long allocations = fail_alloc::calls();
  EXPECT_EQ(fail_alloc::live(), 0);
  ASSERT_GT(allocations, 0);

  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    const long live = fail_alloc::live();
    fail_alloc::fail_at(n);
    clear_err();
    EXPECT_EQ(shrink_image(&src.img, 17, 13), 0);
    EXPECT_STRNE(vellum_last_error(), "");
    EXPECT_EQ(fail_alloc::live(), live) << "blocks leaked";
    EXPECT_EQ(src.img.pixels, pixels);
    EXPECT_EQ(src.img.width, 50);
    EXPECT_EQ(src.img.height, 40);
    EXPECT_EQ(src.bytes(), before);
  }
  fail_alloc::reset();
}

}  // namespace
