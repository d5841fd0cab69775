// Black-box tests of vellum_text through libvellum.so: every failure and its
// message, no output file after a failure, the rotation threshold, and one
// reference check of the exact pixels a text stamp blends into an image.
#include <vellum.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

// The test renders its own reference glyphs from the font file.
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include "stb_truetype.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// Runs first so that, also in a single run of the whole program, the call
// below is the first one into the library.
TEST(TextOp, WorksWithoutInitAndAgainAfterCleanup) {
  vt::TempDir dir;
  ASSERT_TRUE(vt::write_png(dir / "in.png", vt::Image(120, 60, 0x202020FF)));
  ASSERT_EQ(vellum_text((dir / "in.png").c_str(), (dir / "a.png").c_str(), "Hi", 32,
                        VELLUM_POS_CENTER, 1.0f, 0.0f, 255, 255, 255), 1);
  EXPECT_STREQ(vellum_last_error(), "");
  vt::Image a;
  ASSERT_TRUE(vt::read_image(dir / "a.png", &a));
  EXPECT_NE(a.px, vt::Image(120, 60, 0x202020FF).px) << "text was drawn";

  // A failure, then cleanup, then the same call again.
  EXPECT_EQ(vellum_text(nullptr, (dir / "x.png").c_str(), "Hi", 32, 0, 1.0f, 0.0f, 0, 0, 0), 0);
  vellum_cleanup();
  EXPECT_STREQ(vellum_last_error(), "");
  ASSERT_EQ(vellum_text((dir / "in.png").c_str(), (dir / "b.png").c_str(), "Hi", 32,
                        VELLUM_POS_CENTER, 1.0f, 0.0f, 255, 255, 255), 1);
  EXPECT_STREQ(vellum_last_error(), "");
  EXPECT_EQ(vt::read_bytes(dir / "a.png"), vt::read_bytes(dir / "b.png"));
}

// A folder with one readable input, an empty file and a corrupt file.
struct Fixture {
  vt::TempDir dir;
  std::string good = dir / "in.png", empty = dir / "empty.png", corrupt = dir / "corrupt.png",
              missing = dir / "missing.png", out = dir / "out.png",
              out_in_missing_dir = dir / "no-such-dir/out.png";
  Fixture() {
    vt::Image img(64, 48, 0x336699FF);
    EXPECT_TRUE(vt::write_png(good, img));
    EXPECT_TRUE(vt::write_text(empty, ""));
    EXPECT_TRUE(vt::write_text(corrupt, "\x89PNG\r\n\x1a\nthis is not a png at all"));
  }
};

TEST(TextOp, EveryFailureGivesItsMessageAndWritesNothing) {
  Fixture f;
  const std::vector<std::string> before = vt::list_dir(f.dir.path());
  const std::vector<uint8_t> good_bytes = vt::read_bytes(f.good);
  const std::string many_lines(70000, '\n');
  struct Row {
    const char *label;
    const char *input;
    const char *output;
    const char *text;
    int font_size;
    float angle;
    std::string message;  // exact, or a prefix when prefix is set
    bool prefix;
  };
  const Row rows[] = {
      {"null input", nullptr, f.out.c_str(), "Hi", 32, 0, "invalid arguments (NULL pointer)", false},
      {"null output", f.good.c_str(), nullptr, "Hi", 32, 0, "invalid arguments (NULL pointer)", false},
      // The null text is found before the (missing) input is opened.
      {"null text", f.missing.c_str(), f.out.c_str(), nullptr, 32, 0,
       "invalid arguments (NULL pointer)", false},
      {"missing input", f.missing.c_str(), f.out.c_str(), "Hi", 32, 0,
       "cannot read file: " + f.missing, false},
      {"empty input file", f.empty.c_str(), f.out.c_str(), "Hi", 32, 0,
       "cannot read file: " + f.empty, false},
      {"corrupt input", f.corrupt.c_str(), f.out.c_str(), "Hi", 32, 0,
       "cannot decode image " + f.corrupt + " (", true},
      {"empty text", f.good.c_str(), f.out.c_str(), "", 32, 0, "empty text string", false},
      // The input is loaded before the text is looked at.
      {"empty text, missing input", f.missing.c_str(), f.out.c_str(), "", 32, 0,
       "cannot read file: " + f.missing, false},
      // Beyond the canvas limit is a size limit, said as one, not memory.
      {"huge font size", f.good.c_str(), f.out.c_str(), "Hi", INT_MAX, 0, "text too large: ",
       true},
      {"canvas beyond 4 GiB", f.good.c_str(), f.out.c_str(), "A", 50000, 0,
       "text too large: its stamp would be ", true},
      {"one letter at 46340", f.good.c_str(), f.out.c_str(), "A", 46340, 0,
       "text too large: its stamp would be ", true},
      {"70000 lines at 32768", f.good.c_str(), f.out.c_str(), many_lines.c_str(), 32768, 30,
       "text too large: ", true},
      {"unwritable output", f.good.c_str(), f.out_in_missing_dir.c_str(), "Hi", 32, 0,
       "failed to write image to " + f.out_in_missing_dir, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(vellum_text(row.input, row.output, row.text, row.font_size, VELLUM_POS_CENTER, 0.5f,
                          row.angle, 255, 0, 0), 0);
    const std::string err = vellum_last_error();
    if (row.prefix)
      EXPECT_EQ(err.substr(0, row.message.size()), row.message) << err;
    else
      EXPECT_EQ(err, row.message);
    EXPECT_EQ(vt::list_dir(f.dir.path()), before) << "no output or temporary file is left";
    EXPECT_EQ(vt::read_bytes(f.good), good_bytes);
  }
  // A success after all that leaves the error text empty.
  EXPECT_EQ(vellum_text(f.good.c_str(), f.out.c_str(), "Hi", 32, 0, 0.5f, 0, 255, 0, 0), 1);
  EXPECT_STREQ(vellum_last_error(), "");
}

// Stamps "Hi\nAV" (red, opacity 0.8, centred) with the given angle and
// returns the decoded output.
vt::Image stamped(const Fixture &f, float angle, const std::string &name) {
  const std::string out = f.dir / name;
  EXPECT_EQ(vellum_text(f.good.c_str(), out.c_str(), "Hi\nAV", 20, VELLUM_POS_CENTER, 0.8f, angle,
                        255, 0, 0), 1)
      << vellum_last_error();
  vt::Image img;
  EXPECT_TRUE(vt::read_image(out, &img));
  return img;
}

TEST(TextOp, RotationThreshold) {
  Fixture f;
  const vt::Image flat = stamped(f, 0.0f, "flat.png");
  ASSERT_EQ(flat.width, 64);
  const vt::Image input(64, 48, 0x336699FF);
  ASSERT_NE(flat.px, input.px);

  // At or below 0.0001 in magnitude, NaN, and whole turns: as unrotated.
  const float same[] = {0.0001f, -0.0001f, 0.00005f, std::numeric_limits<float>::quiet_NaN(),
                        360.0f, -360.0f, 720.0f, 359.99997f};
  for (float angle : same) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    EXPECT_EQ(stamped(f, angle, "same.png").px, flat.px);
  }
  // Just above the threshold the stamp is resampled: the text differs.
  for (float angle : {0.0002f, -0.0002f}) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    const vt::Image img = stamped(f, angle, "turned.png");
    ASSERT_EQ(img.width, 64);
    EXPECT_NE(img.px, flat.px);
  }
  // An infinite angle leaves a single transparent stamp pixel: the file is
  // written and equals the input.
  for (float angle : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(::testing::Message() << "angle " << angle);
    EXPECT_EQ(stamped(f, angle, "inf.png").px, input.px);
  }
}

TEST(TextOp, SingleNewlineWritesTheImageUnchanged) {
  Fixture f;
  EXPECT_EQ(vellum_text(f.good.c_str(), f.out.c_str(), "\n", 32, VELLUM_POS_TILE, 1.0f, 0.0f, 255,
                        255, 255), 1);
  EXPECT_STREQ(vellum_last_error(), "");
  vt::Image img;
  ASSERT_TRUE(vt::read_image(f.out, &img));
  EXPECT_EQ(img.px, vt::Image(64, 48, 0x336699FF).px);
}

// ---------------------------------------------------------------------------
// Reference: the text canvas rendered here from the font file with the
// layout rules (4-pixel margins, baselines one line height apart, pens
// advanced by advance plus kerning, glyphs on whole pixels), placed at the
// position code's offsets and blended source-over with the opacity.

std::vector<unsigned char> font_file() {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind('/')) + "/../data/Caladea-Regular.ttf";
  return vt::read_bytes(path);
}

// Lines of codepoints, one character each.
using CodepointLines = std::vector<std::vector<int>>;

vt::Image reference_canvas(const stbtt_fontinfo &font, const CodepointLines &lines, int size,
                           unsigned char r, unsigned char g, unsigned char b) {
  const float s = stbtt_ScaleForPixelHeight(&font, static_cast<float>(size));
  int asc = 0, desc = 0, gap = 0;
  stbtt_GetFontVMetrics(&font, &asc, &desc, &gap);
  const int line_h = static_cast<int>(std::ceil(static_cast<float>(asc - desc + gap) * s));
  const int asc_px = static_cast<int>(std::ceil(static_cast<float>(asc) * s));
  auto cp = [](int c) { return c; };
  int widest = 0;
  for (const std::vector<int> &l : lines) {
    float pen = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      int adv = 0, lsb = 0;
      stbtt_GetCodepointHMetrics(&font, cp(l[i]), &adv, &lsb);
      pen += static_cast<float>(adv) * s;
      if (i + 1 < l.size())
        pen += static_cast<float>(stbtt_GetCodepointKernAdvance(&font, cp(l[i]), cp(l[i + 1]))) * s;
    }
    widest = std::max(widest, static_cast<int>(std::ceil(pen)));
  }
  vt::Image c(widest + 8, static_cast<int>(lines.size()) * line_h + 8, 0);
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::vector<int> &l = lines[k];
    const int baseline = asc_px + 4 + static_cast<int>(k) * line_h;
    float pen = 4;
    for (size_t i = 0; i < l.size(); ++i) {
      int adv = 0, lsb = 0, x0, y0, x1, y1;
      stbtt_GetCodepointHMetrics(&font, cp(l[i]), &adv, &lsb);
      stbtt_GetCodepointBitmapBox(&font, cp(l[i]), s, s, &x0, &y0, &x1, &y1);
      if (x1 > x0 && y1 > y0) {
        std::vector<unsigned char> cov(size_t(x1 - x0) * (y1 - y0));
        stbtt_MakeCodepointBitmap(&font, cov.data(), x1 - x0, y1 - y0, x1 - x0, s, s, cp(l[i]));
        for (int yy = 0; yy < y1 - y0; ++yy)
          for (int xx = 0; xx < x1 - x0; ++xx) {
            const unsigned char v = cov[size_t(yy) * (x1 - x0) + xx];
            const int X = static_cast<int>(pen) + x0 + xx, Y = baseline + y0 + yy;
            if (v && X >= 0 && Y >= 0 && X < c.width && Y < c.height) c.set(X, Y, r, g, b, v);
          }
      }
      if (i + 1 < l.size())
        pen = (pen + static_cast<float>(adv) * s) +
              static_cast<float>(stbtt_GetCodepointKernAdvance(&font, cp(l[i]), cp(l[i + 1]))) * s;
    }
  }
  return c;
}

// The text read byte by byte: every byte but the newline one character, its
// codepoint the byte as a signed 8-bit value.
CodepointLines bytewise(const std::string &text) {
  CodepointLines lines(1);
  for (char c : text) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(static_cast<signed char>(c));
  }
  return lines;
}

vt::Image reference_canvas(const stbtt_fontinfo &font, const std::string &text, int size,
                           unsigned char r, unsigned char g, unsigned char b) {
  return reference_canvas(font, bytewise(text), size, r, g, b);
}

void blend(uint8_t *d, const uint8_t *s, float opacity) { vt::reference_blend(d, s, opacity); }

TEST(TextOp, StampedPixelsMatchTheReferenceExactly) {
  const std::vector<unsigned char> ttf = font_file();
  ASSERT_EQ(ttf.size(), 58964u);
  stbtt_fontinfo font;
  ASSERT_EQ(stbtt_InitFont(&font, ttf.data(), 0), 1);

  // A 150 x 90 input with varying colour and alpha under the stamp.
  vt::Image input(150, 90);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 150; ++x)
      input.set(x, y, uint8_t(x * 7), uint8_t(y * 5), uint8_t((x + y) * 3), uint8_t(130 + (x * y) % 126));
  vt::TempDir dir;
  ASSERT_TRUE(vt::write_png(dir / "in.png", input));

  // "Ty" is kerned; the second line starts a new baseline.
  const vt::Image canvas = reference_canvas(font, "Ty\nA", 32, 255, 40, 0);
  ASSERT_EQ(canvas.height, 72);
  // Top-left: x margin 20 (width 100 or more); y margin 90 / 10 = 9, and
  // 90 >= 2 * 9 + 72 so the stamp fits inside it.
  vt::Image want = input;
  for (int y = 0; y < canvas.height; ++y)
    for (int x = 0; x < canvas.width; ++x) blend(want.at(20 + x, 9 + y), canvas.at(x, y), 0.6f);
  ASSERT_NE(want.px, input.px);

  ASSERT_EQ(vellum_text((dir / "in.png").c_str(), (dir / "out.png").c_str(), "Ty\nA", 32,
                        VELLUM_POS_TOP_LEFT, 0.6f, 0.0f, 255, 40, 0), 1)
      << vellum_last_error();
  vt::Image got;
  ASSERT_TRUE(vt::read_image(dir / "out.png", &got));
  ASSERT_EQ(got.width, 150);
  ASSERT_EQ(got.height, 90);
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 150; ++x)
      ASSERT_EQ(got.rgba(x, y), want.rgba(x, y)) << "pixel " << x << "," << y;
}

}  // namespace

namespace {

// Stamps `text` top-left at opacity 1 onto a grey picture and checks every
// output pixel against the reference canvas of `lines`.
void expect_text_draws(const stbtt_fontinfo &font, const std::string &text, const CodepointLines &lines) {
  vt::TempDir dir;
  const vt::Image input(400, 120, 0x808080FF);
  ASSERT_TRUE(vt::write_png(dir / "in.png", input));
  const vt::Image canvas = reference_canvas(font, lines, 32, 20, 30, 200);
  ASSERT_LE(canvas.width + 20, 400);
  vt::Image want = input;
  for (int y = 0; y < canvas.height; ++y)
    for (int x = 0; x < canvas.width; ++x) blend(want.at(20 + x, 20 + y), canvas.at(x, y), 1.0f);
  ASSERT_EQ(vellum_text((dir / "in.png").c_str(), (dir / "out.png").c_str(), text.c_str(), 32,
                        VELLUM_POS_TOP_LEFT, 1.0f, 0.0f, 20, 30, 200), 1)
      << vellum_last_error();
  vt::Image got;
  ASSERT_TRUE(vt::read_image(dir / "out.png", &got));
  ASSERT_EQ(got.width, 400);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 400; ++x)
      ASSERT_EQ(got.rgba(x, y), want.rgba(x, y)) << "pixel " << x << "," << y;
}

class TextUtf8 : public ::testing::Test {
 protected:
  void SetUp() override {
    ttf = font_file();
    ASSERT_EQ(stbtt_InitFont(&font, ttf.data(), 0), 1);
  }
  std::vector<unsigned char> ttf;
  stbtt_fontinfo font;
};

TEST_F(TextUtf8, EachCharacterDrawsTheGlyphOfItsCodepoint) {
  struct Row {
    const char *text;
    int codepoint;
  };
  const Row rows[] = {{"\xC2\xA9", 0xA9},     {"\xC3\xA9", 0xE9},     {"\xC3\xBC", 0xFC},
                      {"\xC3\x85", 0xC5},     {"\xE2\x82\xAC", 0x20AC}, {"\xE2\x80\x94", 0x2014}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    // The font has an outline for each, so a blank gap would not match.
    ASSERT_NE(stbtt_FindGlyphIndex(&font, row.codepoint), 0);
    expect_text_draws(font, std::string("x") + row.text + "x", {{'x', row.codepoint, 'x'}});
  }
  // All of them in one line, beside ASCII: "© 2026 Zoë Müller".
  expect_text_draws(font, "\xC2\xA9 2026 Zo\xC3\xAB M\xC3\xBCller",
                    {{0xA9, ' ', '2', '0', '2', '6', ' ', 'Z', 'o', 0xEB, ' ', 'M', 0xFC, 'l', 'l', 'e', 'r'}});
}

TEST_F(TextUtf8, KerningPairsAcrossMultiByteCharacters) {
  // "Té", "ÅT", "VÅ", "ÝA", "T—" and "—T" are kerned pairs in the font.
  const CodepointLines lines = {{'T', 0xE9, 0xC5, 'T'}, {'V', 0xC5, 0xDD, 'A', 'T', 0x2014, 'T'}};
  for (const std::vector<int> &l : lines) {
    int kerned = 0;
    for (size_t i = 0; i + 1 < l.size(); ++i) kerned += stbtt_GetCodepointKernAdvance(&font, l[i], l[i + 1]) != 0;
    ASSERT_GE(kerned, 2);
  }
  expect_text_draws(font, "T\xC3\xA9\xC3\x85T\nV\xC3\x85\xC3\x9D" "AT\xE2\x80\x94T", lines);
}

TEST_F(TextUtf8, BytesOutsideWellFormedSequencesDrawAsToday) {
  const char *texts[] = {
      "A\x80" "B",              // lone continuation byte
      "A\xE2\x82" "B",          // sequence cut short
      "A\xE2\x82",              // cut short at the end of the text
      "A\xC0\xAF" "B",          // overlong "/"
      "A\xE0\x80\xAF" "B",      // overlong, three bytes
      "A\xED\xA0\x80" "B",      // surrogate U+D800
      "A\xF4\x90\x80\x80" "B",  // above U+10FFFF
      "A\xF8\x88\x80\x80\x80",  // five-byte form
      "\xFF\xFE" "A",
  };
  for (const char *t : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(t)));
    expect_text_draws(font, t, bytewise(t));
  }
  // A well-formed character next to stray bytes keeps its glyph.
  expect_text_draws(font, "\xA9\xC3\xA9\xA9\xC3", {{-87, 0xE9, -87, -61}});
}

}  // namespace
