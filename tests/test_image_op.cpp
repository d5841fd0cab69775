// vellum_image through the shared library: resampling, the scale decision,
// output formats and every failure.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "vellum.h"

#if defined(__SANITIZE_ADDRESS__)
// The huge-scale cases ask for buffers of hundreds of terabytes: the library
// must see a failed allocation, not the sanitizer's abort.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// --- The documented arithmetic, written out in float ----------------------------

int to_byte(float v) { return vt::ref_byte(v); }

// Scaled size of one axis: roundf of the float product, at least 1.
int scaled(int size, float scale) {
  // roundf takes halves away from zero, so a 7 x 5 mark at 0.3 becomes 2 x 2 (2.1 and 1.5), and at
  // 1.37 it becomes 10 x 7 (9.59 and 6.85).
  int n = int(std::roundf(float(size) * scale));
  // A product under one half rounds to 0, as with 300 * 0.001, and a stamp with an empty axis
  // could not be sampled.
  return n < 1 ? 1 : n;
}

// One axis of the sampling: first and second source index and the fraction.
void axis(int i, float ratio, int size, int *i0, int *i1, float *f) {
  // Pixel centres are mapped onto pixel centres. Going from 2 to 4 pixels the ratio is 0.5, and i
  // = 0..3 gives s = -0.25, 0.25, 0.75, 1.25.
  const float s = (float(i) + 0.5f) * ratio - 0.5f;
  // floor and not a plain cast: a cast would turn -0.25 into 0, miss the branch below and leave a
  // negative fraction.
  int k = int(std::floor(s));
  // Left of the first pixel's centre there is nothing to mix with, so the first pixel is taken
  // whole.
  if (k < 0) {
    *i0 = *i1 = 0;
    *f = 0.0f;
    return;
  }
  *f = s - float(k);
  // Float rounding on very wide images can put k at or past `size`. The fraction above came from
  // the unclamped k, which does no harm: both indices then name the last pixel, so their weights
  // add up to one whatever f is.
  if (k > size - 1) k = size - 1;
  *i0 = k;
  *i1 = k + 1 >= size ? size - 1 : k + 1;
}

// Alpha-weighted bilinear resampling of `src` to W x H.
vt::Image resample(const vt::Image &src, int W, int H) {
  // Filled with transparent black, which is what a pixel keeps when the loop below skips it.
  vt::Image dst(W, H, 0);
  // The ratios come from the rounded sizes, not from the scale factor: 7 pixels at 0.3 become 2,
  // so the step is 3.5 and not 3.33. Each axis has its own ratio.
  const float rx = float(src.width) / float(W), ry = float(src.height) / float(H);
  for (int y = 0; y < H; ++y) {
    int y0, y1;
    float fy;
    axis(y, ry, src.height, &y0, &y1, &fy);
    for (int x = 0; x < W; ++x) {
      int x0, x1;
      float fx;
      axis(x, rx, src.width, &x0, &x1, &fx);
      // The corners run top left, top right, bottom left, bottom right. The weights on the next
      // line must stay in the same order; they add up to 1.
      const uint8_t *p[4] = {src.at(x0, y0), src.at(x1, y0), src.at(x0, y1), src.at(x1, y1)};
      const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      float a[4], A = 0.0f;
      for (int k = 0; k < 4; ++k) {
        a[k] = float(p[k][3]) / 255.0f;
        // A is the stamp pixel's alpha as a fraction, and also the divisor that undoes the alpha
        // weighting of the colours below.
        A = A + w[k] * a[k];
      }
      // Guards the division by A. Nothing visible is lost, since 0.0001 * 255 is far below half a
      // level and the alpha byte would be 0 anyway. Written as a negation, the test would also
      // skip a NaN.
      if (!(A > 0.0001f)) continue;
      uint8_t *d = dst.at(x, y);
      for (int c = 0; c < 3; ++c) {
        float S = 0.0f;
        // Each colour counts in proportion to its own alpha, so a fully transparent neighbour adds
        // nothing. Two opaque red and two transparent blue pixels at weight 0.25 each give S =
        // 127.5 and A = 0.5, hence red 255 again and not a darkened 128.
        for (int k = 0; k < 4; ++k) S = S + float(p[k][c]) * w[k] * a[k];
        d[c] = uint8_t(to_byte(S / A + 0.5f));
      }
      // The added half turns truncation into rounding: A = 0.5 gives 127.5 + 0.5 = 128, the 0x80
      // in the first figure below.
      d[3] = uint8_t(to_byte(A * 255.0f + 0.5f));
    }
  }
  return dst;
}

// Changes the four bytes at `d` in place; `s` is only read. The expected pictures are built on
// this reference blend and not on the library's output.
void blend(uint8_t *d, const uint8_t *s, float opacity) { vt::reference_blend(d, s, opacity); }

// `in` with `stamp` blended at (x0, y0), clipped.
vt::Image stamped(vt::Image in, const vt::Image &stamp, int x0, int y0, float opacity) {
  // `in` was passed by value, so the caller's base picture stays untouched and can be used for
  // several expectations.
  for (int sy = 0; sy < stamp.height; ++sy)
    for (int sx = 0; sx < stamp.width; ++sx) {
      const int tx = x0 + sx, ty = y0 + sy;
      // The offsets may be negative, so both ends of both axes are tested. A 6-pixel stamp at -1
      // on a 4-pixel axis contributes its columns 1 to 4.
      if (tx >= 0 && ty >= 0 && tx < in.width && ty < in.height) blend(in.at(tx, ty), stamp.at(sx, sy), opacity);
    }
  return in;
}

// Centred placement: truncating division of the size differences.
vt::Image centred(const vt::Image &in, const vt::Image &stamp, float opacity) {
  // Integer division goes towards zero, which matters for a stamp larger than the input: 20 - 25 =
  // -5 gives -2, where rounding down would give -3.
  return stamped(in, stamp, (in.width - stamp.width) / 2, (in.height - stamp.height) / 2, opacity);
}

// A repeatable picture with varied colours and alphas; the sums wrap at 256 in the casts. Where
// (7x + 29y) is a multiple of 5 the pixel is fully transparent but usually still has a colour,
// such as (0, 200, 9) at the origin, so a resampler that lets hidden colour leak out is caught.
vt::Image pattern(int w, int h) {
  vt::Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      im.set(x, y, uint8_t(x * 41 + y * 3), uint8_t(200 - y * 17 + x), uint8_t(x * y * 5 + 9),
             uint8_t((x * 7 + y * 29) % 5 == 0 ? 0 : (x * 53 + y * 31) % 256));
  return im;
}

// Opaque greys, listed row by row; `levels` must hold at least w * h values.
vt::Image grey(int w, int h, std::vector<int> levels) {
  vt::Image im(w, h);
  for (int i = 0; i < w * h; ++i) im.set(i % w, i / w, uint8_t(levels[i]), uint8_t(levels[i]), uint8_t(levels[i]), 255);
  return im;
}

// Pixels are written 0xRRGGBBAA, row by row. The height follows from the count, which must be a
// multiple of w: four values at width 2 make a 2 x 2 picture.
vt::Image rows(int w, std::vector<uint32_t> px) {
  vt::Image im(w, int(px.size()) / w);
  for (size_t i = 0; i < px.size(); ++i) {
    const uint32_t c = px[i];
    im.set(int(i) % w, int(i) / w, uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
  }
  return im;
}

// The sizes are compared first so that the pixel loop stays inside both pictures. An ASSERT here
// leaves only this helper, at the first differing pixel; the calling test goes on.
void expect_image(const std::string &path, const vt::Image &want) {
  vt::Image got;
  ASSERT_TRUE(vt::read_image(path, &got)) << path;
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x)
      ASSERT_EQ(got.rgba(x, y), want.rgba(x, y)) << std::hex << "at " << std::dec << x << "," << y;
}

class ImageOp : public ::testing::Test {
 protected:
  // Must be declared before the paths: members are initialised in declaration order, and the paths
  // are built from it.
  vt::TempDir dir;
  std::string in = dir / "in.png", wm = dir / "wm.png", out = dir / "out.png";
  // The paths are read at the time of the call, so a test may point `in`, `wm` or `out` elsewhere
  // first. Returns the library's result: 1 on success, 0 on failure.
  int run(int position, float opacity, float scale) {
    return vellum_image(in.c_str(), out.c_str(), wm.c_str(), position, opacity, scale);
  }
};

// --- Resampling: the documented figures ---------------------------------------------

struct FigureCase {
  const char *name;
  vt::Image watermark;
  float scale;
  // Only the stamp itself; the test places it on the base picture before comparing.
  vt::Image want;  // the resampled stamp
};

// googletest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const FigureCase &c, std::ostream *os) { *os << c.name; }
class ResampleFigures : public ImageOp, public ::testing::WithParamInterface<FigureCase> {};

// Stamped at full opacity onto a transparent input, centred.
TEST_P(ResampleFigures, StampHasTheDocumentedPixels) {
  const FigureCase &c = GetParam();
  // Larger than any stamp in the table, the largest being 4 x 2, so nothing is clipped and every
  // stamp pixel is compared.
  const vt::Image base(8, 6, 0);
  ASSERT_TRUE(vt::write_png(in, base));
  ASSERT_TRUE(vt::write_png(wm, c.watermark));
  ASSERT_EQ(run(VELLUM_POS_CENTER, 1.0f, c.scale), 1) << vellum_last_error();
  EXPECT_STREQ(vellum_last_error(), "");
  expect_image(out, centred(base, c.want, 1.0f));
  // The independent resampler agrees with the figures.
  const vt::Image ref = resample(c.watermark, scaled(c.watermark.width, c.scale), scaled(c.watermark.height, c.scale));
  // Checks the test's own `resample` against the written figures, since later tests rely on it for
  // factors that have no figures.
  EXPECT_EQ(ref.px, c.want.px);
}

// In the enlargements the samples fall at 0, 0.25, 0.75 and the last pixel: red 0 to 200 gives 0,
// 50, 150, 200 (0x00, 0x32, 0x96, 0xC8), and alpha 255 to 0 gives 255, 191, 64, 0. Halving
// averages 2 x 2 blocks: 0, 1, 10, 11 make 5.5, which becomes 6. At one third the sample lies
// exactly on the middle pixel, so 90 comes through unmixed.
INSTANTIATE_TEST_SUITE_P(Figures, ResampleFigures, ::testing::Values(
    FigureCase{"transparent_colour_never_bleeds", rows(2, {0xFF0000FFu, 0x00FF0000u, 0xFF0000FFu, 0x00FF0000u}),
               0.5f, rows(1, {0xFF000080u})},
    FigureCase{"enlarge_opaque_repeats_edges", rows(2, {0x000000FFu, 0xC86428FFu}), 2.0f,
               rows(4, {0x000000FFu, 0x32190AFFu, 0x964B1EFFu, 0xC86428FFu,
                        0x000000FFu, 0x32190AFFu, 0x964B1EFFu, 0xC86428FFu})},
    FigureCase{"enlarge_fades_alpha_only", rows(2, {0xFFFFFFFFu, 0x00000000u}), 2.0f,
               rows(4, {0xFFFFFFFFu, 0xFFFFFFBFu, 0xFFFFFF40u, 0x00000000u,
                        0xFFFFFFFFu, 0xFFFFFFBFu, 0xFFFFFF40u, 0x00000000u})},
    FigureCase{"half_averages_blocks_rounding_up",
               grey(4, 4, {0, 1, 100, 101, 10, 11, 110, 111, 20, 30, 255, 255, 40, 50, 254, 254}), 0.5f,
               grey(2, 2, {6, 106, 35, 255})},
    FigureCase{"third_takes_centre", grey(3, 1, {0, 90, 30}), 1.0f / 3.0f, grey(1, 1, {90})}),
    [](const ::testing::TestParamInfo<FigureCase> &i) { return std::string(i.param.name); });

// --- Resampling against the formula at other factors -------------------------------------

class ResampleFormula : public ImageOp, public ::testing::WithParamInterface<float> {};

// The same files are run at full and at partial opacity, the second run overwriting the first
// output. At 4.9 the stamp is 34 x 25, larger than the 24 x 20 base, so clipping after a resize is
// covered too.
TEST_P(ResampleFormula, MatchesIndependentResampler) {
  const float scale = GetParam();
  const vt::Image base = pattern(24, 20), mark = pattern(7, 5);
  ASSERT_TRUE(vt::write_png(in, base));
  ASSERT_TRUE(vt::write_png(wm, mark));
  const vt::Image stamp = resample(mark, scaled(7, scale), scaled(5, scale));
  for (float opacity : {1.0f, 0.7f}) {
    SCOPED_TRACE(opacity);
    ASSERT_EQ(run(VELLUM_POS_CENTER, opacity, scale), 1) << vellum_last_error();
    expect_image(out, centred(base, stamp, opacity));
  }
}
INSTANTIATE_TEST_SUITE_P(Factors, ResampleFormula,
                         ::testing::Values(0.3f, 0.6f, 0.7f, 1.37f, 1.7f, 2.5f, 3.0f, 4.9f));

// Top-right placement of an enlarged stamp: position and opacity reach the
// blend unchanged. 120 x 80 with a 7x5 mark at 3 -> 21 x 15: x = 120-21-20,
// y = 8 (margin of an 80-pixel axis).
TEST_F(ImageOp, PositionAndOpacityReachTheBlend) {
  const vt::Image base = pattern(120, 80), mark = pattern(7, 5);
  ASSERT_TRUE(vt::write_png(in, base));
  ASSERT_TRUE(vt::write_png(wm, mark));
  ASSERT_EQ(run(VELLUM_POS_TOP_RIGHT, 0.6f, 3.0f), 1) << vellum_last_error();
  expect_image(out, stamped(base, resample(mark, 21, 15), 79, 8, 0.6f));
}

// --- Scale decision ----------------------------------------------------------------------

// Same-size factors: the output equals the watermark stamped at its own size.
class SameSize : public ImageOp, public ::testing::WithParamInterface<float> {};
TEST_P(SameSize, StampedPixelForPixel) {
  // At 100 pixels all the positive factors listed below still round to 100, so one expectation
  // serves them, whether or not the library resamples.
  const vt::Image base = pattern(120, 110), mark = pattern(100, 100);
  ASSERT_TRUE(vt::write_png(in, base));
  ASSERT_TRUE(vt::write_png(wm, mark));
  ASSERT_EQ(run(VELLUM_POS_CENTER, 0.9f, GetParam()), 1) << vellum_last_error();
  expect_image(out, centred(base, mark, 0.9f));
}
// Zero, negative values and NaN are no errors: they mean the watermark's own size, as 1 does.
INSTANTIATE_TEST_SUITE_P(Scales, SameSize,
                         ::testing::Values(0.0f, -0.0f, -2.0f, -INFINITY, NAN, 1.0f, 1.00005f, 0.99995f,
                                           1.0001f, 0.9999f, 1.0002f));

// Where resampling changes the size, the width shows the decision: a
// 20000 x 1 opaque line, centred on a 20010 x 3 transparent input.
struct WideCase { float scale; bool resampled; int width; };
void PrintTo(const WideCase &c, std::ostream *os) { *os << "scale " << c.scale; }
class Decision : public ImageOp, public ::testing::WithParamInterface<WideCase> {};
TEST_P(Decision, OnlyFactorsBeyondTheThresholdResample) {
  const WideCase &c = GetParam();
  // The line is this long so that a tiny factor shows: 1.00005 would give 20001 pixels if it were
  // applied, and 1.0001 gives 20002.
  vt::Image mark(20000, 1, 0xFF0000FFu);
  mark.set(0, 0, 0, 0, 255, 255);  // edge pixels mark the ends
  mark.set(19999, 0, 0, 255, 0, 255);
  const vt::Image base(20010, 3, 0);
  ASSERT_TRUE(vt::write_png(in, base));
  ASSERT_TRUE(vt::write_png(wm, mark));
  const vt::Image stamp = c.resampled ? resample(mark, scaled(20000, c.scale), 1) : mark;
  // Checks the table against the test's own arithmetic before the library is called.
  ASSERT_EQ(stamp.width, c.width);
  ASSERT_EQ(run(VELLUM_POS_CENTER, 1.0f, c.scale), 1) << vellum_last_error();
  expect_image(out, centred(base, stamp, 1.0f));
}
// The pairs close in on the threshold from both sides of 1: a deviation of 0.00005 is ignored, one
// of 0.0001 resamples.
INSTANTIATE_TEST_SUITE_P(Scales, Decision, ::testing::Values(
    WideCase{1.00005f, false, 20000}, WideCase{0.99995f, false, 20000},
    WideCase{1.0001f, true, 20002}, WideCase{0.9999f, true, 19998}, WideCase{1.0002f, true, 20004}));

// Tiny factors give a 1 x 1 stamp sampled at the centre of the watermark.
TEST_F(ImageOp, TinyScaleGivesOnePixel) {
  const vt::Image base(5, 5, 0), mark = pattern(300, 50);
  ASSERT_TRUE(vt::write_png(in, base));
  ASSERT_TRUE(vt::write_png(wm, mark));
  // The single sample falls at x = 149.5, y = 24.5, so it mixes columns 149 and 150 of rows 24 and
  // 25 in equal parts.
  const vt::Image stamp = resample(mark, 1, 1);
  ASSERT_GT(stamp.at(0, 0)[3], 0);  // the sampled block is not transparent
  // Down to the smallest positive float: however small, a factor above zero must not be taken for
  // the zero that means own size.
  for (float s : {0.001f, 1e-30f, FLT_TRUE_MIN}) {
    SCOPED_TRACE(s);
    ASSERT_EQ(run(VELLUM_POS_CENTER, 1.0f, s), 1) << vellum_last_error();
    expect_image(out, stamped(base, stamp, 2, 2, 1.0f));
  }
}

// A scaled width past 2^23: float rounding would put the first sample of the
// last column one past the source's last pixel. It must read the last pixel.
TEST_F(ImageOp, HugeWidthKeepsSamplesInside) {
  // From 2^23 on, neighbouring floats are 1 apart, so the last column's centre 13244635.5 is
  // rounded to 13244636 and its sample lands on index 9314090, while the last pixel is 9314089.
  const int w = 9314090;  // with 1.422: stamp 13244636 wide
  vt::Image mark(w, 1, 0x000000FFu);
  // The only white pixel in a black line, so reading any other pixel shows in the output.
  mark.set(w - 1, 0, 255, 255, 255, 255);
  wm = dir / "wide.bmp";
  ASSERT_TRUE(vt::write_bmp(wm, mark));
  mark = vt::Image();
  ASSERT_TRUE(vt::write_png(in, vt::Image(1, 1, 0x000000FFu)));
  // Top-right on a 1 x 1 image puts the stamp's last column on the pixel.
  ASSERT_EQ(run(VELLUM_POS_TOP_RIGHT, 1.0f, 1.422f), 1) << vellum_last_error();
  expect_image(out, vt::Image(1, 1, 0xFFFFFFFFu));
}

// --- Output format -------------------------------------------------------------------------

struct FormatCase {
  const char *input_name;
  // The format really written to the file. It is independent of the name, so a case can put JPEG
  // data under a .png name.
  char input_kind;  // 'p' PNG, 'j' JPEG, 'b' BMP, 't' TGA
  const char *wm_name;
  char wm_kind;
  const char *output_name;
  vt::Magic want;
};
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.input_name << " -> " << c.output_name; }
class OutputFormat : public ImageOp, public ::testing::WithParamInterface<FormatCase> {};

// Writes by kind and ignores the path's extension; any letter without a case of its own gives a
// PNG.
bool write_kind(char kind, const std::string &path, const vt::Image &im) {
  switch (kind) {
    case 'j': return vt::write_jpg(path, im);
    case 'b': return vt::write_bmp(path, im);
    case 't': return vt::write_tga(path, im);
    default: return vt::write_png(path, im);
  }
}

TEST_P(OutputFormat, ExtensionThenInputFormat) {
  const FormatCase &c = GetParam();
  in = dir / c.input_name;
  wm = dir / c.wm_name;
  out = dir / c.output_name;
  const vt::Image base(16, 12, 0x336699FFu), mark = pattern(6, 4);
  ASSERT_TRUE(write_kind(c.input_kind, in, base));
  ASSERT_TRUE(write_kind(c.wm_kind, wm, mark));
  ASSERT_EQ(run(VELLUM_POS_CENTER, 1.0f, 1.0f), 1) << vellum_last_error();
  // Looks at the file's leading bytes, because the output name may have no extension or an unknown
  // one.
  EXPECT_EQ(vt::file_magic(out), c.want);
  vt::Image got;
  ASSERT_TRUE(vt::read_image(out, &got));
  EXPECT_EQ(got.width, 16);
  EXPECT_EQ(got.height, 12);
  // JPEG is lossy, so exact pixels are compared only when neither input nor output is one; the
  // size is checked in every case.
  if (c.want != vt::Magic::Jpeg && c.input_kind != 'j' && c.wm_kind != 'j')
    expect_image(out, centred(base, mark, 1.0f));
}
// A known output extension wins, in upper or lower case. Otherwise the format of the input's
// content is kept, not that of its name: JPEG data in photo.png gives a JPEG. A TGA input falls
// back to PNG, and the watermark's format has no influence.
INSTANTIATE_TEST_SUITE_P(Cases, OutputFormat, ::testing::Values(
    FormatCase{"in.jpg", 'j', "wm.png", 'p', "result.out", vt::Magic::Jpeg},
    FormatCase{"photo.png", 'j', "wm.png", 'p', "result", vt::Magic::Jpeg},
    FormatCase{"in.jpg", 'j', "wm.png", 'p', "result.jpe", vt::Magic::Jpeg},
    FormatCase{"in.jpg", 'j', "wm.png", 'p', "result.bmp", vt::Magic::Bmp},
    FormatCase{"in.jpg", 'j', "wm.png", 'p', "result.PNG", vt::Magic::Png},
    FormatCase{"in.png", 'p', "wm.png", 'p', "result.JPEG", vt::Magic::Jpeg},
    FormatCase{"in.jpg", 'p', "wm.bmp", 'b', "result.out", vt::Magic::Png},
    FormatCase{"in.png", 'b', "wm.png", 'p', "result", vt::Magic::Bmp},
    FormatCase{"in.tga", 't', "wm.png", 'p', "result.out", vt::Magic::Png},
    FormatCase{"in.png", 'p', "wm.jpg", 'j', "result.out", vt::Magic::Png},
    FormatCase{"in.bmp", 'b', "wm.jpg", 'j', "result.Bmp", vt::Magic::Bmp}));

// A watermark larger than the input is clipped, wherever it is placed.
TEST_F(ImageOp, LargerWatermarkIsClipped) {
  const vt::Image base = pattern(4, 4);
  vt::Image mark = pattern(6, 6);
  // Setting the lowest bit turns alpha 0 into 1 and leaves odd values alone.
  for (int i = 0; i < 36; ++i) mark.at(i % 6, i / 6)[3] |= 1;  // no fully transparent pixel
  ASSERT_TRUE(vt::write_png(in, base));
  ASSERT_TRUE(vt::write_png(wm, mark));
  // Each position with the stamp's expected top-left corner. Centre is (4 - 6) / 2 = -1 and bottom
  // right is 4 - 6 = -2, with no margin on so small an input. A tile starting at the origin
  // already covers the whole input, so tiling looks like one stamp.
  const std::pair<int, std::pair<int, int>> cases[] = {
      {VELLUM_POS_CENTER, {-1, -1}}, {VELLUM_POS_TOP_LEFT, {0, 0}}, {VELLUM_POS_BOTTOM_RIGHT, {-2, -2}},
      {VELLUM_POS_TILE, {0, 0}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(run(c.first, 0.6f, 1.0f), 1) << vellum_last_error();
    expect_image(out, stamped(base, mark, c.second.first, c.second.second, 0.6f));
  }
}

// --- Failures --------------------------------------------------------------------------------

// Every failure: result 0, the message, and nothing at the output path; an
// existing output file is left as it was.
struct FailCase {
  const char *name;
  const char *input, *watermark;  // file names in the folder; "" = NULL pointer
  bool null_output;
  float scale;
  const char *message;  // "%s" stands for the named file's path; a trailing '(' means a prefix
  const char *named;    // which file the message names: "in", "wm" or ""
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }
class Failure : public ImageOp, public ::testing::WithParamInterface<FailCase> {};

// Each row runs twice, first without an output file and then with one already there.
TEST_P(Failure, ReturnsZeroWithMessageAndWritesNothing) {
  const FailCase &c = GetParam();
  ASSERT_TRUE(vt::write_png(dir / "good.png", pattern(20, 20)));
  ASSERT_TRUE(vt::write_png(dir / "mark.png", pattern(100, 100)));
  ASSERT_TRUE(vt::write_bytes(dir / "empty.png", {}));
  ASSERT_TRUE(vt::write_text(dir / "text.png", "not an image at all"));
  const std::string ip = dir / c.input, wp = dir / c.watermark;
  // An empty name becomes a null pointer here; the path joined above is then not passed on.
  const char *ia = *c.input ? ip.c_str() : nullptr, *wa = *c.watermark ? wp.c_str() : nullptr;
  std::string want = c.message;
  const size_t at = want.find("%s");
  if (at != std::string::npos) want.replace(at, 2, std::string(c.named) == "in" ? ip : wp);
  // Taken before any call and without the output file, so both passes can be compared with it.
  const std::vector<std::string> before = vt::list_dir(dir.path());
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "output exists" : "no output yet");
    const std::vector<uint8_t> original = {'p', 'r', 'e', 'v'};
    if (existing) {
      ASSERT_TRUE(vt::write_bytes(out, original));
    }
    vellum_cleanup();
    EXPECT_EQ(vellum_image(ia, c.null_output ? nullptr : out.c_str(), wa, VELLUM_POS_CENTER, 1.0f, c.scale), 0);
    const std::string e = vellum_last_error();
    // The text in the parentheses comes from the decoder, so it is not compared; it only has to be
    // non-empty and closed by ')'.
    if (want.back() == '(')
      EXPECT_TRUE(e.rfind(want, 0) == 0 && e.size() > want.size() + 1 && e.back() == ')') << e;
    else
      EXPECT_EQ(e, want);
    if (existing) {
      EXPECT_EQ(vt::read_bytes(out), original);
      // Removed so that the listing below can equal the one taken before the loop.
      ASSERT_EQ(unlink(out.c_str()), 0);
    } else {
      EXPECT_FALSE(vt::file_exists(out));
    }
    // Also catches leftovers under any other name, such as a temporary file.
    EXPECT_EQ(vt::list_dir(dir.path()), before);
  }
}

// The resize rows fail by size: 100 * 1e8 is 1e10, past the int range, and 100 * FLT_MAX overflows
// to infinity. The undecodable watermark is paired with 0.5 to show that decoding fails before any
// resizing starts.
INSTANTIATE_TEST_SUITE_P(Rows, Failure, ::testing::Values(
    FailCase{"null_input", "", "mark.png", false, 1.0f, "invalid arguments (NULL pointer)", ""},
    FailCase{"null_output", "good.png", "mark.png", true, 1.0f, "invalid arguments (NULL pointer)", ""},
    FailCase{"null_watermark", "good.png", "", false, 1.0f, "invalid arguments (NULL pointer)", ""},
    FailCase{"missing_input", "none.png", "mark.png", false, 1.0f, "cannot read file: %s", "in"},
    FailCase{"empty_input", "empty.png", "mark.png", false, 1.0f, "cannot read file: %s", "in"},
    FailCase{"undecodable_input", "text.png", "mark.png", false, 1.0f, "cannot decode image %s (", "in"},
    FailCase{"missing_watermark", "good.png", "none.png", false, 1.0f, "cannot read file: %s", "wm"},
    FailCase{"empty_watermark", "good.png", "empty.png", false, 1.0f, "cannot read file: %s", "wm"},
    FailCase{"undecodable_watermark", "good.png", "text.png", false, 0.5f, "cannot decode image %s (", "wm"},
    FailCase{"scale_1e8_past_int", "good.png", "mark.png", false, 1e8f, "failed to resize watermark image", ""},
    FailCase{"scale_max_float", "good.png", "mark.png", false, FLT_MAX, "failed to resize watermark image", ""},
    FailCase{"scale_infinite", "good.png", "mark.png", false, INFINITY, "failed to resize watermark image", ""}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

// The output's folder does not exist, and the library must report that rather than create it.
TEST_F(ImageOp, UnwritableOutputNamesItsPath) {
  ASSERT_TRUE(vt::write_png(in, pattern(8, 8)));
  ASSERT_TRUE(vt::write_png(wm, pattern(3, 3)));
  out = dir / "missing-folder/out.png";
  // Covers both routes to the write: the stamp at its own size and the resampled one.
  for (float scale : {1.0f, 2.0f}) {
    EXPECT_EQ(run(VELLUM_POS_CENTER, 1.0f, scale), 0);
    EXPECT_EQ(std::string(vellum_last_error()), "failed to write image to " + out);
    // The outer parentheses keep the comma between the names from splitting the macro's arguments.
    EXPECT_EQ(vt::list_dir(dir.path()), (std::vector<std::string>{"in.png", "wm.png"}));
  }
}

}  // namespace
