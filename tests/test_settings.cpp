// The settings calls through the shared library: defaults that match the
// six original calls byte for byte, every setting's effect on placement,
// bad values, memory input and output, error kinds and shared use across
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"
#include "vellum.h"

namespace {

// Empty when this build takes the setting's value, else the library's reason
// (a library the build is without).
std::string refused(const char *name, const char *value) {
  // Tries the value on a throwaway settings object, so nothing carries over into the test. The
  // reason is read after the object is freed, which relies on the last error outliving the
  // settings it came from.
  vellum_settings *s = vellum_settings_new();
  const bool ok = vellum_set(s, name, value) == 1;
  vellum_settings_free(s);
  return ok ? "" : vellum_last_error();
}

// A settings object freed at the end of a scope.
struct Settings {
  // Each object owns one library handle. Copying the struct would copy the pointer and free the
  // handle twice, so pass it by reference and use vellum_settings_copy when a second handle is
  // needed.
  vellum_settings *s = vellum_settings_new();
  ~Settings() { vellum_settings_free(s); }
  // Returns a reference so calls can be chained on the same handle. It checks with EXPECT because
  // gtest's ASSERT macros only work in functions that return void; a refused value is therefore
  // reported and the test goes on.
  Settings &set(const char *name, const char *value) {
    EXPECT_EQ(vellum_set(s, name, value), 1) << name << "=" << value << ": "
                                             << vellum_last_error();
    return *this;
  }
};

// For calls that should succeed: a failed stamp is reported here, and the null and 0 left in out
// and size then give an empty vector. Tests that want a failure call vellum_stamp_memory directly.
std::vector<uint8_t> stamp_memory(const vellum_settings *s, const std::vector<uint8_t> &in) {
  void *out = nullptr;
  size_t size = 0;
  EXPECT_EQ(vellum_stamp_memory(s, in.data(), in.size(), &out, &size), 1) << vellum_last_error();
  // The bytes are copied before vellum_free, so the caller holds a plain vector and nothing the
  // library allocated.
  std::vector<uint8_t> bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
  vellum_free(out);
  return bytes;
}

// A photo-like 160 x 120 picture: gradients and a little texture.
vt::Image photo(int w = 160, int h = 120) {
  // Each channel stays inside a byte: at the default size red ends at 159 * 255 / 160 = 253, green
  // at 119 * 255 / 120 = 252, and the texture in blue is at most 250. Alpha is 255 throughout.
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x * y) % 251), 255);
  return img;
}

// Gives each test its own folder holding a PNG and a JPEG of the same picture and a small logo.
// The folder must stay declared before the paths, because members are initialised in declaration
// order and the paths are built from it.
struct SettingsCall : ::testing::Test {
  vt::TempDir dir;
  std::string in_png = dir / "in.png", in_jpg = dir / "in.jpg", logo = dir / "logo.png";
  void SetUp() override {
    ASSERT_TRUE(vt::write_png(in_png, photo()));
    ASSERT_TRUE(vt::write_jpg(in_jpg, photo(), 90));
    // The logo is partly transparent, with alpha running from 128 to 128 + 23 * 5 = 243, so
    // stamping it has to blend and cannot pass by merely copying pixels.
    vt::Image mark(24, 12);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 24; ++x) mark.set(x, y, 250, uint8_t(x * 10), 40, uint8_t(128 + x * 5));
    ASSERT_TRUE(vt::write_png(logo, mark));
  }
};

// --- Defaults ----------------------------------------------------------------

TEST_F(SettingsCall, OnlyTextOrOnlyLogoWritesWhatTheOriginalCallsWrite) {
  // Covers both input formats against three output formats, since each pairing goes through a
  // different decoder and encoder.
  for (const char *ext : {".jpg", ".png", ".bmp"}) {
    for (const std::string &in : {in_png, in_jpg}) {
      SCOPED_TRACE(in + " -> " + ext);
      const std::string a = dir / (std::string("a") + ext), b = dir / (std::string("b") + ext);
      // The older call spells out every value, while the settings object below gets only its text.
      // Equal bytes therefore pin the defaults to the values written here; changing a default
      // breaks this test.
      ASSERT_EQ(vellum_text(in.c_str(), a.c_str(), "(c) Example", 32, VELLUM_POS_BOTTOM_RIGHT,
                            0.5f, 0.0f, 255, 255, 255),
                1);
      Settings t;
      t.set("text", "(c) Example");
      ASSERT_EQ(vellum_stamp_file(t.s, in.c_str(), b.c_str()), 1) << vellum_last_error();
      EXPECT_EQ(vt::read_bytes(a), vt::read_bytes(b));

      ASSERT_EQ(vellum_image(in.c_str(), a.c_str(), logo.c_str(), VELLUM_POS_BOTTOM_RIGHT, 0.5f,
                             1.0f),
                1);
      // A new object rather than the one above, because a logo is refused while a text is set.
      Settings l;
      l.set("logo", logo.c_str());
      ASSERT_EQ(vellum_stamp_file(l.s, in.c_str(), b.c_str()), 1) << vellum_last_error();
      EXPECT_EQ(vt::read_bytes(a), vt::read_bytes(b));
    }
  }
}

TEST_F(SettingsCall, MemoryCallWritesTheFileCallsBytes) {
  for (const char *format : {"", "jpeg", "png", "bmp"}) {
    SCOPED_TRACE(format);
    Settings s;
    s.set("text", "memory\nand file").set("position", "tile").set("angle", "30");
    // The empty string stands for leaving the setting alone, so that round checks that the output
    // follows the input, here a PNG.
    if (*format) s.set("format", format);
    const std::string out = dir / "out";  // no extension: the input's format, or the setting's
    ASSERT_EQ(vellum_stamp_file(s.s, in_png.c_str(), out.c_str()), 1) << vellum_last_error();
    EXPECT_EQ(stamp_memory(s.s, vt::read_bytes(in_png)), vt::read_bytes(out));
  }
  // Logo bytes stamp as the logo file does.
  Settings by_path, by_bytes;
  by_path.set("logo", logo.c_str());
  const std::vector<uint8_t> logo_bytes = vt::read_bytes(logo);
  // The same logo reaches the library once as a path and once as bytes, and the two stamped
  // results must agree byte for byte.
  ASSERT_EQ(vellum_set_data(by_bytes.s, "logo", logo_bytes.data(), logo_bytes.size()), 1);
  const std::vector<uint8_t> in = vt::read_bytes(in_jpg);
  EXPECT_EQ(stamp_memory(by_path.s, in), stamp_memory(by_bytes.s, in));
}

// --- Placement ---------------------------------------------------------------

// The box of pixels that the opaque red logo covered on a black image.
struct Box {
  // Half-open: x1 and y1 are one past the last covered pixel, so x1 - x0 is the width. The
  // starting values are inside out, which makes the first red pixel set all four edges and leaves
  // an impossible box when no pixel is red.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
// Reads the red channel alone, which is enough because the images are black and the logo pure red.
// The threshold of 128 ignores faint edge pixels left by scaling or turning.
Box red_box(const vt::Image &img) {
  Box b;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.at(x, y)[0] > 128) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
      }
  return b;
}

TEST_F(SettingsCall, PositionsMarginsWidthAndAnglePlaceTheLogo) {
  const std::string black = dir / "black.png", red = dir / "red.png", out = dir / "out.png";
  // Colours are packed as RGBA with alpha in the low byte, so this is opaque black and the logo
  // below is opaque red.
  ASSERT_TRUE(vt::write_png(black, vt::Image(200, 100, 0x000000FF)));
  ASSERT_TRUE(vt::write_png(red, vt::Image(10, 10, 0xFF0000FF)));
  // Settings a case leaves out keep their defaults, bottom right with a margin of 20. Margin 5
  // thus puts the 10-pixel logo at x = 200 - 5 - 10 = 185 and y = 100 - 5 - 10 = 85. Each axis is
  // judged alone: margin 46 needs 2 * 46 + 10 = 102 pixels, more than the height of 100, so y is
  // centred at 45 while x stays at 200 - 46 - 10 = 144.
  struct Case {
    std::vector<std::pair<const char *, const char *>> set;
    Box want;
  } cases[] = {
      {{{"position", "top"}}, {95, 20, 105, 30}},
      {{{"position", "bottom"}}, {95, 70, 105, 80}},
      {{{"position", "left"}}, {20, 45, 30, 55}},
      {{{"position", "right"}}, {170, 45, 180, 55}},
      {{{"position", "center"}}, {95, 45, 105, 55}},
      {{{"margin", "5"}}, {185, 85, 195, 95}},
      {{{"margin", "10%"}}, {180, 80, 190, 90}},  // of the shorter side, 100
      {{{"margin", "3,7"}}, {187, 83, 197, 93}},
      {{{"margin", "0"}, {"position", "top-left"}}, {0, 0, 10, 10}},
      {{{"margin", "46"}}, {144, 45, 154, 55}},  // no room for two margins across: centred
      {{{"width", "10%"}}, {160, 60, 180, 80}},  // 20 pixels of 200
      {{{"scale", "2"}, {"margin", "1%"}}, {179, 79, 199, 99}},
  };
  for (const Case &c : cases) {
    Settings s;
    // Full opacity makes the covered pixels pure red; at the default of one half they would come
    // out near the threshold in red_box.
    s.set("logo", red.c_str()).set("opacity", "1");
    std::string what;
    // The trace text is built while the settings are applied, so a failing case names its own
    // settings.
    for (auto &kv : c.set) s.set(kv.first, kv.second), what += std::string(kv.first) + "=" + kv.second + " ";
    SCOPED_TRACE(what);
    ASSERT_EQ(vellum_stamp_file(s.s, black.c_str(), out.c_str()), 1) << vellum_last_error();
    vt::Image img;
    ASSERT_TRUE(vt::read_image(out, &img));
    const Box b = red_box(img);
    EXPECT_EQ(b.x0, c.want.x0);
    EXPECT_EQ(b.y0, c.want.y0);
    EXPECT_EQ(b.x1, c.want.x1);
    EXPECT_EQ(b.y1, c.want.y1);
  }

  // A quarter turn stands a 20 x 10 logo up as 10 x 20, in the corner.
  const std::string wide = dir / "wide.png";
  ASSERT_TRUE(vt::write_png(wide, vt::Image(20, 10, 0xFF0000FF)));
  Settings s;
  // The margin applies to the turned shape: with the default of 20 its far corner lands at 200 -
  // 20 = 180 and 100 - 20 = 80.
  s.set("logo", wide.c_str()).set("opacity", "1").set("angle", "90");
  ASSERT_EQ(vellum_stamp_file(s.s, black.c_str(), out.c_str()), 1) << vellum_last_error();
  vt::Image img;
  ASSERT_TRUE(vt::read_image(out, &img));
  const Box b = red_box(img);
  EXPECT_EQ(b.x1 - b.x0, 10);
  EXPECT_EQ(b.y1 - b.y0, 20);
  EXPECT_EQ(b.x1, 180);
  EXPECT_EQ(b.y1, 80);

  // A turned logo scaled far past the image costs what the image costs; its
  // middle covers the image.
  Settings huge;
  // The 10-pixel logo would be 1,000,000 pixels on a side, so building it whole is out of the
  // question; only the part over the image can be worked out.
  huge.set("logo", red.c_str()).set("opacity", "1").set("angle", "30").set("scale", "100000");
  huge.set("position", "center");
  ASSERT_EQ(vellum_stamp_file(huge.s, black.c_str(), out.c_str()), 1) << vellum_last_error();
  ASSERT_TRUE(vt::read_image(out, &img));
  // Opposite corners are checked, since a part cut out at the wrong place or size would leave at
  // least one of them black.
  EXPECT_EQ(img.rgba(0, 0), 0xFF0000FFu);
  EXPECT_EQ(img.rgba(199, 99), 0xFF0000FFu);
  // Sizes whose part of the scaled logo has an odd pixel count (its row
  // table once sat misaligned after the pixels).
  const std::string small = dir / "small.png", mark = dir / "mark.png";
  ASSERT_TRUE(vt::write_png(small, vt::Image(64, 48, 0x000000FF)));
  ASSERT_TRUE(vt::write_png(mark, vt::Image(12, 8, 0xFF0000FF)));
  // Different angles change how large a part of the scaled logo is needed. The scale is written as
  // 1e6, so this also shows that exponent notation is accepted.
  for (const char *angle : {"-45", "30", "7"}) {
    Settings t;
    t.set("logo", mark.c_str()).set("opacity", "1").set("angle", angle).set("scale", "1e6");
    t.set("position", "center");
    ASSERT_EQ(vellum_stamp_file(t.s, small.c_str(), out.c_str()), 1) << vellum_last_error();
    ASSERT_TRUE(vt::read_image(out, &img));
    EXPECT_EQ(img.rgba(32, 24), 0xFF0000FFu) << angle;
  }
}

TEST_F(SettingsCall, TileSpacingSetsTheGapBetweenCopies) {
  const std::string black = dir / "black.png", red = dir / "red.png", out = dir / "out.png";
  ASSERT_TRUE(vt::write_png(black, vt::Image(200, 100, 0x000000FF)));
  ASSERT_TRUE(vt::write_png(red, vt::Image(10, 10, 0xFF0000FF)));
  // Tiles start at the top-left margin (20, 20); each step is the logo and
  // the gap: 30 by default (a gap of 20 for stamps up to 40 pixels).
  struct Case {
    // Null leaves the setting untouched, to test the default. A percentage is taken of the logo:
    // 50% of 10 pixels is a gap of 5 and a step of 15, the same as the plain value 5.
    const char *spacing;
    int step;
  } cases[] = {{nullptr, 30}, {"5", 15}, {"50%", 15}, {"0", 10}, {"100%", 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spacing ? c.spacing : "default");
    Settings s;
    s.set("logo", red.c_str()).set("opacity", "1").set("position", "tile");
    if (c.spacing) s.set("tile-spacing", c.spacing);
    ASSERT_EQ(vellum_stamp_file(s.s, black.c_str(), out.c_str()), 1) << vellum_last_error();
    vt::Image img;
    ASSERT_TRUE(vt::read_image(out, &img));
    // Row 25 runs through the first row of tiles, which covers y from 20 to 29. With a step of 15,
    // x = 20 to 29 is red, 30 to 34 is black and 35 starts the next copy. The scan goes on to the
    // image's edge because copies continue past the right margin: that step puts one at 185.
    for (int x = 20; x < 200; ++x) {
      const bool covered = (x - 20) % c.step < 10;
      // ASSERT stops at the first wrong pixel; a shifted pattern would otherwise report a failure
      // for nearly every x.
      ASSERT_EQ(img.at(x, 25)[0] > 128, covered) << "x=" << x;
    }
  }
}

TEST_F(SettingsCall, TextSizeInPercentAndAlignment) {
  // size=10% of a 300 x 200 image's shorter side is size=20.
  const std::string big = dir / "big.png", a = dir / "a.png", b = dir / "b.png";
  ASSERT_TRUE(vt::write_png(big, photo(300, 200)));
  Settings pct, px;
  // The same text in both spellings must give identical files, which holds only if the percentage
  // becomes exactly 20 before the glyphs are drawn.
  pct.set("text", "Sized").set("size", "10%");
  px.set("text", "Sized").set("size", "20");
  ASSERT_EQ(vellum_stamp_file(pct.s, big.c_str(), a.c_str()), 1);
  ASSERT_EQ(vellum_stamp_file(px.s, big.c_str(), b.c_str()), 1);
  EXPECT_EQ(vt::read_bytes(a), vt::read_bytes(b));

  // A short line over a long one: left edges meet when left-aligned, right
  // edges when right-aligned, centres when centred (within the glyphs'
  // own bearings).
  const std::string black = dir / "black.png";
  ASSERT_TRUE(vt::write_png(black, vt::Image(400, 200, 0x000000FF)));
  for (const char *align : {"left", "center", "right"}) {
    SCOPED_TRACE(align);
    Settings s;
    // One glyph over ten of the same glyph makes lines of very different width with equal
    // bearings, so the alignments give clearly different offsets.
    s.set("text", "I\nIIIIIIIIII").set("size", "40").set("color", "red").set("opacity", "1");
    s.set("position", "top-left").set("align", align);
    ASSERT_EQ(vellum_stamp_file(s.s, black.c_str(), a.c_str()), 1) << vellum_last_error();
    vt::Image img;
    ASSERT_TRUE(vt::read_image(a, &img));
    // Rows of each line: the first line's ink ends above the second's.
    auto span = [&](int y0, int y1, int *lo, int *hi) {
      *lo = 1 << 30, *hi = -1;
      for (int y = y0; y < y1; ++y)
        for (int x = 0; x < img.width; ++x)
          if (img.at(x, y)[0] > 128) *lo = std::min(*lo, x), *hi = std::max(*hi, x + 1);
    };
    // Each span gives the leftmost inked column and one past the rightmost, within a band of rows.
    // The bands 0 to 59 and 70 to 129 assume the default top margin and size 40; another margin,
    // size or line spacing needs new bands.
    int lo1, hi1, lo2, hi2;
    span(0, 60, &lo1, &hi1);
    span(70, 130, &lo2, &hi2);
    // Fails when the band holds no ink, as span then leaves lo at 1 << 30 and hi at -1.
    ASSERT_GT(hi1, lo1);
    // Makes sure the second band really holds the long line. With lines of similar width every
    // alignment would look the same and the checks below would prove nothing.
    ASSERT_GT(hi2 - lo2, 3 * (hi1 - lo1));
    if (strcmp(align, "left") == 0) {
      EXPECT_NEAR(lo1, lo2, 1);
    } else if (strcmp(align, "right") == 0) {
      EXPECT_NEAR(hi1, hi2, 3);
    } else {
      // The sums are twice the centres, so a tolerance of 4 allows the centres to differ by 2
      // pixels.
      EXPECT_NEAR(lo1 + hi1, lo2 + hi2, 4);
    }
  }
}

TEST_F(SettingsCall, BackgroundFlattensTransparencyForJpeg) {
  const std::string clear = dir / "clear.png", out = dir / "out.jpg";
  ASSERT_TRUE(vt::write_png(clear, vt::Image(64, 64, 0x00000000)));
  for (const char *bg : {"none", "white", "#FF8000"}) {
    SCOPED_TRACE(bg);
    Settings s;
    s.set("text", "x").set("background", bg);
    ASSERT_EQ(vellum_stamp_file(s.s, clear.c_str(), out.c_str()), 1) << vellum_last_error();
    vt::Image img;
    ASSERT_TRUE(vt::read_image(out, &img));
    // Pixel (2, 2) is in the corner opposite the default text position, so it shows the background
    // alone. The tolerance of 3 below is for JPEG's lossy coding.
    const uint8_t *p = img.at(2, 2);
    const int want[3][3] = {{0, 0, 0}, {255, 255, 255}, {255, 128, 0}};
    const int k = strcmp(bg, "none") == 0 ? 0 : strcmp(bg, "white") == 0 ? 1 : 2;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want[k][c], 3) << "channel " << c;
  }
  // PNG keeps its alpha whatever the background.
  Settings s;
  s.set("text", "x").set("background", "white");
  // No format is set, so the output takes the input's format, PNG.
  const std::vector<uint8_t> png = stamp_memory(s.s, vt::read_bytes(clear));
  ASSERT_TRUE(vt::write_bytes(dir / "o.png", png));
  vt::Image img;
  ASSERT_TRUE(vt::read_image(dir / "o.png", &img));
  EXPECT_EQ(img.rgba(2, 2), 0x00000000u);
}

// --- Bad settings ------------------------------------------------------------

TEST(SettingsValues, BadValuesFailNamingTheSetting) {
  // The list mixes values just outside a range, such as quality 0 and 101, with text that a
  // lenient number parser would accept in part or in full: a trailing letter, a leading space,
  // nan, inf and hexadecimal. Position names are case-sensitive, so "Top" is refused.
  const std::pair<const char *, const char *> bad[] = {
      {"quality", "0"},        {"quality", "101"},       {"quality", "9x"},
      {"quality", ""},         {"quality", " 50"},       {"size", "0"},
      {"size", "-3"},          {"size", "101%"},         {"size", "nan"},
      {"size", "3px"},         {"size", "%"},            {"opacity", "1.5"},
      {"opacity", "nan"},      {"opacity", "-0.1"},      {"angle", "inf"},
      {"angle", "0x10"},       {"position", "middle"},   {"position", "Top"},
      {"margin", "60%"},       {"margin", "1,2,3"},      {"margin", "-1"},
      {"margin", ","},         {"color", "#12345"},      {"color", "256,0,0"},
      {"format", "gif"},       {"subsampling", "411"},   {"optimize", "maybe"},
      {"png-compression", "10"}, {"png-compression", "-1"}, {"background", "transparent"},
      {"max-size", "0"},       {"max-size", "10x"},      {"max-size", "x10"},
      {"metadata", "some"},    {"scale", "0"},           {"scale", "-1"},
      {"width", "20"},         {"width", "0%"},          {"align", "justify"},
      {"auto-orient", "2"},    {"tile-spacing", "-1"},   {"text", ""},
      {"logo", ""},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(std::string(b.first) + "=\"" + b.second + "\"");
    // A new object for each value, so that no earlier entry can be the reason for a refusal.
    vellum_settings *s = vellum_settings_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vellum_set(s, b.first, b.second), 0);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
    const std::string e = vellum_last_error();
    // Searching backwards from position 0 can only match at the start, so this tests that the
    // message begins with the setting's name.
    EXPECT_EQ(e.rfind(std::string(b.first) + ": ", 0), 0u) << e;
    vellum_settings_free(s);
  }

  vellum_settings *s = vellum_settings_new();
  EXPECT_EQ(vellum_set(s, "qualty", "80"), 0);
  EXPECT_NE(std::string(vellum_last_error()).find("unknown setting \"qualty\""),
            std::string::npos);
  EXPECT_EQ(vellum_set(s, nullptr, "1"), 0);
  EXPECT_EQ(vellum_set(nullptr, "quality", "1"), 0);
  // Only the logo can be given as bytes: text is refused here even with a valid pointer and
  // length, and an empty logo is refused below.
  EXPECT_EQ(vellum_set_data(s, "text", "abc", 3), 0);
  EXPECT_EQ(vellum_set_data(s, "logo", "abc", 0), 0);

  // Exactly one of text and logo.
  EXPECT_EQ(vellum_stamp_file(s, "in.png", "out.png"), 0);
  // The complaint is about the settings, not the paths, so the check for a text or logo comes
  // before any trouble with the files is reported.
  EXPECT_STREQ(vellum_last_error(), "text or logo: one must be set");
  ASSERT_EQ(vellum_set(s, "text", "hi"), 1);
  EXPECT_EQ(vellum_set(s, "logo", "logo.png"), 0);
  EXPECT_EQ(std::string(vellum_last_error()).rfind("logo: ", 0), 0u);
  EXPECT_EQ(vellum_set_data(s, "logo", "abc", 3), 0);
  // A logo is refused while the text is still set, so switching from one to the other takes this
  // unset first. It is the same the other way round, as the refused text below shows.
  ASSERT_EQ(vellum_set(s, "text", nullptr), 1);  // unset
  // Naming a logo does not open it: this test creates no such file and the call still succeeds. A
  // missing logo shows up when stamping.
  EXPECT_EQ(vellum_set(s, "logo", "logo.png"), 1);
  EXPECT_EQ(vellum_set(s, "text", "hi"), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
  vellum_settings_free(s);
}

TEST(SettingsValues, EffectSettingsRefuseBadValuesNamingTheSetting) {
  const std::pair<const char *, const char *> bad[] = {
      {"stroke", "-1"},         {"stroke", "201"},          {"stroke", "101%"},
      {"stroke", "1.5"},        {"stroke", "thick"},        {"stroke", ""},
      {"stroke-color", "auto"}, {"stroke-color", "#12"},    {"shadow", "3"},
      {"shadow", "3,"},         {"shadow", ",3"},           {"shadow", "1,2,3,4"},
      {"shadow", "1,2,-3"},     {"shadow", "1001,0"},       {"shadow", "0,-101%"},
      {"shadow", "1,2,201"},    {"shadow", "a,b"},          {"shadow", "--1,2"},
      {"shadow", "+1,2"},       {"shadow-color", "none"},   {"shadow-opacity", "2"},
      {"shadow-opacity", "-1"}, {"shadow-opacity", "x"},    {"box", "maybe"},
      {"box", ""},              {"box-color", "auto"},      {"box-opacity", "1.01"},
      {"box-padding", "-2"},    {"box-padding", "1001"},    {"box-padding", "1001%"},
      {"box-radius", "-1"},     {"box-radius", "r"},        {"template", "2"},
      {"color", "automatic"},   {"template", ""},
  };
  for (const auto &b : bad) {
    SCOPED_TRACE(std::string(b.first) + "=\"" + b.second + "\"");
    vellum_settings *s = vellum_settings_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vellum_set(s, b.first, b.second), 0);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
    const std::string e = vellum_last_error();
    // Stricter than the test above: after the setting's name the message must go on to say what
    // was expected.
    EXPECT_EQ(e.rfind(std::string(b.first) + ": expected ", 0), 0u) << e;
    vellum_settings_free(s);
  }
  // Good values, and NULL back to the default, are taken.
  const std::pair<const char *, const char *> good[] = {
      {"stroke", "0"},           {"stroke", "200"},         {"stroke", "2.5%"},
      {"stroke-color", "red"},   {"shadow", "-3,4"},        {"shadow", "1%,-2%,3%"},
      {"shadow", "0,0,200"},     {"shadow", "NONE"},        {"shadow-color", "1,2,3"},
      {"shadow-opacity", "0"},   {"box", "yes"},            {"box", "off"},
      {"box-color", "#fff"},     {"box-opacity", "0.25"},   {"box-padding", "0"},
      {"box-padding", "1000%"},  {"box-radius", "50%"},     {"template", "true"},
      {"color", "AUTO"},
  };
  // One object serves the whole list, so each value is put back with null before the next and
  // cannot affect it. Unlike position names, the words NONE and AUTO are taken in capitals.
  vellum_settings *s = vellum_settings_new();
  for (const auto &g : good) {
    EXPECT_EQ(vellum_set(s, g.first, g.second), 1) << g.first << "=" << g.second << ": "
                                                   << vellum_last_error();
    EXPECT_EQ(vellum_set(s, g.first, nullptr), 1);
  }
  // The logo takes the shadow, not the text's effects.
  ASSERT_EQ(vellum_set(s, "logo", "unused.png"), 1);
  vellum_settings_free(s);
}

TEST_F(SettingsCall, ALogoTakesAShadowButNotTheTextsEffects) {
  for (const char *name : {"stroke", "box", "color"}) {
    SCOPED_TRACE(name);
    Settings s;
    // Setting these beside a logo succeeds, because settings may arrive in any order; the conflict
    // is found only when stamping, where the call below must fail.
    s.set("logo", logo.c_str()).set(name, std::string(name) == "stroke" ? "2" : std::string(name) == "box" ? "yes" : "auto");
    void *out = nullptr;
    size_t n = 0;
    const std::vector<uint8_t> in = vt::read_bytes(in_png);
    EXPECT_EQ(vellum_stamp_memory(s.s, in.data(), in.size(), &out, &n), 0);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
    EXPECT_EQ(std::string(vellum_last_error()).rfind(std::string(name) + ": applies to text only", 0), 0u)
        << vellum_last_error();
  }
  Settings s;
  s.set("logo", logo.c_str()).set("shadow", "2,2,3");
  EXPECT_FALSE(stamp_memory(s.s, vt::read_bytes(in_png)).empty());
}

TEST_F(SettingsCall, AFailedSetLeavesTheSettingsAsTheyWere) {
  Settings s, ref;
  s.set("text", "kept").set("position", "top-left");
  ref.set("text", "kept").set("position", "top-left");
  EXPECT_EQ(vellum_set(s.s, "position", "nowhere"), 0);
  // The first half of this margin is valid. A setter that stored values while parsing would leave
  // a margin of 5 behind, which would move the top-left text and make the comparison below fail.
  EXPECT_EQ(vellum_set(s.s, "margin", "5,bad"), 0);
  EXPECT_EQ(stamp_memory(s.s, vt::read_bytes(in_png)), stamp_memory(ref.s, vt::read_bytes(in_png)));

  // A NULL value puts a setting back to its default; a copy is independent.
  Settings d;
  d.set("text", "kept");
  // Copied while the position is still top-left. After the original is reset, the copy must still
  // match ref while the original matches d, so a copy that shared state would fail.
  vellum_settings *copy = vellum_settings_copy(s.s);
  ASSERT_NE(copy, nullptr);
  s.set("position", nullptr);
  EXPECT_EQ(stamp_memory(s.s, vt::read_bytes(in_png)), stamp_memory(d.s, vt::read_bytes(in_png)));
  EXPECT_EQ(stamp_memory(copy, vt::read_bytes(in_png)), stamp_memory(ref.s, vt::read_bytes(in_png)));
  vellum_settings_free(copy);
}

// --- Inputs, outputs and error kinds --------------------------------------------

TEST_F(SettingsCall, BadMemoryInputFailsCleanlyWithoutAPath) {
  Settings s;
  s.set("text", "x");
  std::vector<uint8_t> png = vt::read_bytes(in_png);
  // A header claiming 100000 x 100000 pixels in a tiny file is refused
  // before anything is allocated for it.
  std::vector<uint8_t> claims = png;
  // Each group of four bytes is big-endian 0x000186A0, which is 100000. They go to offset 16,
  // where a PNG keeps its width and height: after the 8-byte signature and the first chunk's
  // 4-byte length and 4-byte type.
  const uint8_t big[8] = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0};
  memcpy(claims.data() + 16, big, 8);
  // The truncated case keeps 40 bytes. The signature and header chunk take 33 of them, so the size
  // reads properly and the failure comes from the missing pixel data.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"truncated", std::vector<uint8_t>(png.begin(), png.begin() + 40)},
      {"garbage", std::vector<uint8_t>(300, 0x5A)},
      {"one byte", std::vector<uint8_t>(1, 0xFF)},
      {"huge claim", claims},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both start out non-zero, so the checks below prove that a failing call clears them and that
    // a caller may pass out to vellum_free afterwards without a stale pointer.
    void *out = reinterpret_cast<void *>(1);
    size_t size = 7;
    EXPECT_EQ(vellum_stamp_memory(s.s, c.bytes.data(), c.bytes.size(), &out, &size), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
    const std::string e = vellum_last_error();
    EXPECT_EQ(e.rfind("cannot decode image (", 0), 0u) << e;
  }
  void *out = nullptr;
  size_t size = 0;
  // A null pointer with a length is the caller's mistake and counts as an argument error, while a
  // real pointer with length 0 is treated as an unusable image and counts as an input error.
  EXPECT_EQ(vellum_stamp_memory(s.s, nullptr, 10, &out, &size), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
  EXPECT_EQ(vellum_stamp_memory(s.s, png.data(), 0, &out, &size), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
  // Never read: the size alone is refused.
  EXPECT_EQ(vellum_stamp_memory(s.s, png.data(), (size_t(1) << 31) + 1, &out, &size), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
  EXPECT_EQ(vellum_stamp_memory(s.s, png.data(), png.size(), nullptr, &size), 0);
  EXPECT_EQ(vellum_stamp_memory(s.s, png.data(), png.size(), &out, nullptr), 0);
}

TEST_F(SettingsCall, ErrorKindsTellInputOutputAndArgumentsApart) {
  Settings s;
  s.set("text", "x");
  ASSERT_EQ(vellum_stamp_file(s.s, in_png.c_str(), (dir / "ok.png").c_str()), 1);
  // A successful call resets both the kind and the message, so neither can be left over from an
  // earlier failure.
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_NONE);
  EXPECT_STREQ(vellum_last_error(), "");
  EXPECT_EQ(vellum_stamp_file(s.s, (dir / "missing.png").c_str(), (dir / "o.png").c_str()), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
  EXPECT_EQ(vellum_stamp_file(s.s, in_png.c_str(), (dir / "no/such/o.png").c_str()), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_OUTPUT);
  Settings l;
  l.set("logo", (dir / "missing-logo.png").c_str());
  EXPECT_EQ(vellum_stamp_file(l.s, in_png.c_str(), (dir / "o.png").c_str()), 0);
  // The logo is part of the settings, so a missing one is an argument error, unlike the missing
  // input image above.
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
  // The original calls say their kinds too.
  EXPECT_EQ(vellum_text((dir / "missing.png").c_str(), (dir / "o.png").c_str(), "x", 0, 0, 1, 0,
                        0, 0, 0),
            0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
}

TEST_F(SettingsCall, OutputExtensionsAndFormats) {
  Settings s;
  s.set("text", "x");
  // HEIC is read only; GIF is not written.
  const std::string heic = dir / "o.heic";
  for (const char *name : {"o.heic", "o.GIF"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vellum_stamp_file(s.s, in_png.c_str(), (dir / name).c_str()), 0);
    EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
    // The message repeats the extension as the caller wrote it, so "o.GIF" must give ".GIF" and
    // not a lower-case form.
    EXPECT_EQ(std::string(vellum_last_error()).rfind(std::string("cannot write ") +
                                                     strchr(name, '.') + " files", 0),
              0u);
    // The refusal must come before the output is created, so no empty file stays behind.
    EXPECT_FALSE(vt::file_exists(dir / name));
  }
  // The format setting names the format whatever the name.
  s.set("format", "bmp");
  // The same path was refused above; with a format set, the extension no longer matters and the
  // file holds BMP data.
  ASSERT_EQ(vellum_stamp_file(s.s, in_png.c_str(), heic.c_str()), 1);
  EXPECT_EQ(vt::file_magic(heic), vt::Magic::Bmp);
  ASSERT_EQ(vellum_stamp_file(s.s, in_png.c_str(), (dir / "o.png").c_str()), 1);
  EXPECT_EQ(vt::file_magic(dir / "o.png"), vt::Magic::Bmp);
  // No extension: the input's format.
  Settings t;
  t.set("text", "x");
  ASSERT_EQ(vellum_stamp_file(t.s, in_jpg.c_str(), (dir / "noext").c_str()), 1);
  EXPECT_EQ(vt::file_magic(dir / "noext"), vt::Magic::Jpeg);

  // A folder with a format: each result is named by that format.
  vt::TempDir in_dir, out_dir;
  ASSERT_TRUE(vt::write_jpg(in_dir / "a.jpg", photo(32, 32)));
  ASSERT_TRUE(vt::write_png(in_dir / "b.PNG", photo(32, 32)));
  Settings f;
  f.set("text", "x").set("format", "png");
  // The return value is the number of images written. The extension is replaced even where the
  // format already matches, so "b.PNG" comes out as "b.png".
  EXPECT_EQ(vellum_stamp_folder(f.s, in_dir.path().c_str(), out_dir.path().c_str()), 2);
  EXPECT_EQ(vt::list_dir(out_dir.path()), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(vt::file_magic(out_dir / "a.png"), vt::Magic::Png);
  EXPECT_EQ(vellum_stamp_folder(f.s, "", out_dir.path().c_str()), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
}

TEST_F(SettingsCall, PngCompressionLevelsKeepThePixels) {
  // The setting depends on an optional library; without it the test is skipped and gives the
  // library's own reason.
  if (const std::string why = refused("png-compression", "6"); !why.empty()) GTEST_SKIP() << why;
  Settings stb;
  stb.set("text", "levels").set("format", "png");
  const std::vector<uint8_t> in = vt::read_bytes(in_jpg);
  const std::vector<uint8_t> ref = stamp_memory(stb.s, in);
  ASSERT_TRUE(vt::write_bytes(dir / "ref.png", ref));
  vt::Image want;
  ASSERT_TRUE(vt::read_image(dir / "ref.png", &want));
  ASSERT_GT(ref.size(), 26u);
  // Offset 25 is the PNG colour type: 8 bytes of signature, 8 of chunk length and type, 8 of width
  // and height and 1 of bit depth come before it. The value 6 means RGBA and 2 means RGB.
  EXPECT_EQ(ref[25], 6);  // stb's coder: always RGBA
  size_t level1 = 0;
  for (const char *level : {"0", "1", "6", "9"}) {
    SCOPED_TRACE(level);
    Settings s;
    s.set("text", "levels").set("format", "png").set("png-compression", level);
    const std::vector<uint8_t> out = stamp_memory(s.s, in);
    ASSERT_GT(out.size(), 26u);
    EXPECT_EQ(out[25], 2);  // every pixel opaque: RGB
    ASSERT_TRUE(vt::write_bytes(dir / "l.png", out));
    vt::Image got;
    ASSERT_TRUE(vt::read_image(dir / "l.png", &got));
    // Compression is lossless, so each level must decode to the reference pixels even though the
    // file drops the alpha channel.
    EXPECT_EQ(got.px, want.px);
    // Level 1 must stay ahead of 6 and 9 in the list, because its size is the upper bound they are
    // compared with. Level 0 is checked for its pixels only.
    if (level[0] == '1') level1 = out.size();
    if (level[0] == '6' || level[0] == '9') {
      EXPECT_LT(out.size(), ref.size());
      EXPECT_LE(out.size(), level1);
    }
  }
  // Transparency keeps its alpha channel.
  ASSERT_TRUE(vt::write_png(dir / "clear.png", vt::Image(20, 20, 0x11223344)));
  Settings s;
  s.set("text", "a").set("png-compression", "6");
  const std::vector<uint8_t> out = stamp_memory(s.s, vt::read_bytes(dir / "clear.png"));
  ASSERT_GT(out.size(), 26u);
  EXPECT_EQ(out[25], 6);
}

TEST_F(SettingsCall, QualityAloneWritesWhatStbWritesAtThatQuality) {
  // An opacity of 0 leaves the pixels as decoded, so the output is the
  // encoder's alone.
  const std::vector<uint8_t> in = vt::read_bytes(in_png);
  // The values include both ends of the range and 90 and 91, between which stb's writer switches
  // from halved to full colour resolution.
  for (const char *q : {"1", "50", "82", "90", "91", "100"}) {
    SCOPED_TRACE(q);
    Settings s;
    s.set("text", "x").set("opacity", "0").set("format", "jpeg").set("quality", q);
    // The reference is encoded from the picture in memory. That equals what the library decodes
    // from in_png, since PNG is lossless.
    ASSERT_TRUE(vt::write_jpg(dir / "stb.jpg", photo(), atoi(q)));
    EXPECT_EQ(stamp_memory(s.s, in), vt::read_bytes(dir / "stb.jpg"));
  }
}

// The EXIF Orientation of a JPEG's bytes (0 when there is none).
int jpeg_orientation(const std::vector<uint8_t> &b) {
  const uint8_t sig[6] = {'E', 'x', 'i', 'f', 0, 0};
  auto at = std::search(b.begin(), b.end(), sig, sig + 6);
  if (at == b.end()) return 0;
  // Offsets inside the block count from its byte-order mark, which directly follows the six
  // signature bytes.
  const size_t t = size_t(at - b.begin()) + 6;
  // The mark is "II" for little-endian and "MM" for big-endian, and every later number is read in
  // that order.
  const bool little = b[t] == 'I';
  auto u16 = [&](size_t p) { return little ? b[p] | b[p + 1] << 8 : b[p] << 8 | b[p + 1]; };
  auto u32 = [&](size_t p) {
    return little ? uint32_t(u16(p)) | uint32_t(u16(p + 2)) << 16
                  : uint32_t(u16(p)) << 16 | uint32_t(u16(p + 2));
  };
  // The 4 bytes after the mark and its check number give the offset of the first directory. That
  // starts with a 2-byte entry count, followed by entries of 12 bytes each: tag, type, count, and
  // the value at byte 8. Orientation (0x0112) is a 16-bit value stored at the front of its field,
  // so u16 reads it in either byte order.
  const size_t ifd = t + u32(t + 4);
  for (int k = 0, n = u16(ifd); k < n; ++k)
    if (u16(ifd + 2 + 12 * k) == 0x0112) return u16(ifd + 2 + 12 * k + 8);
  return 0;
}

TEST_F(SettingsCall, MaxSizeAndOrientation) {
  // A 160 x 120 photo stored on its side (Orientation 6: shown 120 x 160).
  vt::Bytes tagged = vt::jpeg_insert(
      vt::read_bytes(in_jpg),
      vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6, true))));
  // With auto-orient on, the limit applies to the upright 120 x 160 picture: "40" scales the
  // longer side to 40 and gives 30 x 40. For "40x10" the height decides: 10 / 160 of 120 is 7.5,
  // rounded to 8. With it off, the stored 160 x 120 is scaled, so "80" gives 80 x 60.
  struct Case {
    const char *max_size, *orient, *metadata;
    int w, h, tag;  // the output's size and EXIF Orientation (0: none)
  } cases[] = {
      {nullptr, "yes", "none", 120, 160, 0},
      {"40", "yes", "none", 30, 40, 0},
      {"40x10", "yes", "none", 8, 10, 0},       // 7.5 rounds up
      {"1000", "yes", "none", 120, 160, 0},     // never enlarged
      {"80", "no", "none", 80, 60, 0},          // as stored
      {nullptr, "yes", "all", 120, 160, 1},     // upright pixels say so
      {nullptr, "no", "all", 160, 120, 6},      // stored pixels keep their turn
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.max_size ? c.max_size : "-") + " " + c.orient + " " + c.metadata);
    Settings s;
    s.set("text", "x").set("auto-orient", c.orient).set("metadata", c.metadata);
    if (c.max_size) s.set("max-size", c.max_size);
    const std::vector<uint8_t> out = stamp_memory(s.s, tagged);
    ASSERT_TRUE(vt::write_bytes(dir / "o.jpg", out));
    vt::Image img;
    ASSERT_TRUE(vt::read_image(dir / "o.jpg", &img));
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
    // A tag of 6 beside upright pixels would make viewers turn the picture a second time, so it
    // must be 1 when the pixels were turned and 6 when they were not.
    EXPECT_EQ(jpeg_orientation(out), c.tag);
  }
}

TEST_F(SettingsCall, OneSettingsObjectServesManyThreads) {
  Settings s;
  // Tiling, a turn, two lines and a percentage size make the call derive a good deal from the
  // settings, so writing derived values back into the shared object would be likely to show.
  s.set("text", "shared\nby all").set("position", "tile").set("angle", "20").set("size", "8%");
  const std::vector<uint8_t> in = vt::read_bytes(in_jpg);
  const std::vector<uint8_t> want = stamp_memory(s.s, in);
  ASSERT_FALSE(want.empty());
  // One counter for each thread, so the threads never write to the same element and need no lock.
  std::vector<int> same(16, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 8; ++k) {
        void *out = nullptr;
        size_t size = 0;
        // The order matters: the bytes are compared only after the call succeeded and the sizes
        // agree, which keeps memcmp inside both buffers.
        if (vellum_stamp_memory(s.s, in.data(), in.size(), &out, &size) == 1 &&
            size == want.size() && memcmp(out, want.data(), size) == 0)
          ++same[t];
        vellum_free(out);
      }
    });
  }
  // Every thread is joined before the counters are read, so the reads cannot race with the
  // increments.
  for (auto &th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(same[t], 8) << "thread " << t;
}

}  // namespace
