// White-box tests of fonts and shaping: glyph positions against HarfBuzz's
// own hb-shape, renderings against hb-view, the fallback font, the warning
// of a character no font has, NFC, collections, font bytes, family names,
// hostile font bytes, alignment and line spacing.
#include "internals.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

const char *const kNoto = "/usr/share/fonts/truetype/noto/";
const char *const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *const kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

#define NEED_FONT(path)                                                                     \
  do {                                                                                      \
    if (!exists(path))                                                                      \
      GTEST_SKIP() << "needs the system font " << (path)                                    \
                   << " (fonts-noto-core, fonts-noto-cjk, fonts-dejavu-core: "              \
                      "scripts/install-packages.sh installs them)";                         \
  } while (0)

#define NEED_SHAPING()                                                        \
  do {                                                                        \
    if (!can_shape()) GTEST_SKIP() << "this build has no HarfBuzz";           \
  } while (0)

std::string run_output(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_tool(const char *name) {
  return run_output(std::string("command -v ") + name + " 2>/dev/null").size() > 0;
}

struct hb_glyph {
  uint32_t gid;
  long x, y;  // font units: the pen plus the offset
};

// hb-shape's glyphs for a text in a font face, in font units.
std::vector<hb_glyph> hb_shape(const std::string &font, int index, const std::string &text,
                               const vt::TempDir &dir) {
  const std::string file = dir / "text.txt";
  EXPECT_TRUE(vt::write_text(file, text));
  const std::string out =
      run_output("hb-shape --no-glyph-names --font-file='" + font + "' --face-index=" +
                 std::to_string(index) + " --text-file='" + file + "' 2>&1");
  std::vector<hb_glyph> g;
  long pen = 0;
  // [gid=cluster@dx,dy+advance|...]
  for (size_t at = out.find('['); at != std::string::npos && at + 1 < out.size();) {
    const size_t end = out.find_first_of("|]", at + 1);
    const std::string item = out.substr(at + 1, end - at - 1);
    unsigned gid = 0, cluster = 0;
    long dx = 0, dy = 0, adv = 0;
    if (sscanf(item.c_str(), "%u=%u@%ld,%ld+%ld", &gid, &cluster, &dx, &dy, &adv) != 5) {
      dx = dy = 0;
      if (sscanf(item.c_str(), "%u=%u+%ld", &gid, &cluster, &adv) != 3) break;
    }
    g.push_back({gid, pen + dx, dy});
    pen += adv;
    if (end == std::string::npos || out[end] == ']') break;
    at = end;
  }
  return g;
}

// A face of a font file, for the tests (kept for the process, as the
// library keeps those it finds by name).
const font_face *face_of(const std::string &path, int index = 0) {
  job j;
  j.font = path.c_str();
  j.font_index = index;
  static std::vector<std::unique_ptr<font_choice>> kept;
  kept.push_back(std::make_unique<font_choice>());
  if (!choose_font(j, kept.back().get())) {
    ADD_FAILURE() << s_err;
    return nullptr;
  }
  return kept.back()->face;
}

class Shape : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  vt::TempDir dir;
};

TEST_F(Shape, PositionsMatchHbShape) {
  NEED_SHAPING();
  if (!have_tool("hb-shape")) GTEST_SKIP() << "needs hb-shape (libharfbuzz-bin)";
  struct Row {
    std::string font;
    int index;
    const char *what, *text;
  };
  const std::string noto = kNoto;
  const Row rows[] = {
      {noto + "NotoSans-Regular.ttf", 0, "Latin kerning and the ffi ligature",
       "office AVATAR Wa To"},
      {kDejaVu, 0, "Latin kerning", "AVAWAY Te LT"},
      {noto + "NotoSansArabic-Regular.ttf", 0, "Arabic joining", "مرحبا بالعالم"},
      {noto + "NotoNaskhArabic-Regular.ttf", 0, "Arabic marks", "بِسْمِ اللَّهِ"},
      {noto + "NotoSansHebrew-Regular.ttf", 0, "Hebrew right to left", "שָׁלוֹם עולם"},
      {noto + "NotoSansDevanagari-Regular.ttf", 0, "Devanagari conjuncts",
       "क्षत्रिय हिन्दी"},
      {kCjk, 0, "CJK (CFF outlines, a collection's first face)", "日本語のテキスト"},
      {kCjk, 3, "CJK (a collection's fourth face)", "中文字体"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (!exists(row.font)) {
      printf("[ SKIPPED  ] %s: no %s\n", row.what, row.font.c_str());
      continue;
    }
    const font_face *f = face_of(row.font, row.index);
    ASSERT_NE(f, nullptr);
    text_layout t;
    // At one pixel per font unit the positions are HarfBuzz's units.
    ASSERT_EQ(shape_text(row.text, *f, nullptr, 1.0f, &t), 1) << s_err;
    const std::vector<hb_glyph> want = hb_shape(row.font, row.index, row.text, dir);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(t.line_count, 1);
    ASSERT_EQ(t.glyph_count, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "glyph " << i);
      EXPECT_EQ(t.glyphs[i].face, f);
      EXPECT_EQ(t.glyphs[i].glyph, want[i].gid);
      EXPECT_EQ(t.glyphs[i].x, double(want[i].x));
      EXPECT_EQ(t.glyphs[i].y, double(want[i].y));
    }
  }
}

// Two coverage maps compared where they agree best (b moved by up to 8
// pixels: the two place the baseline and the first pen differently): the
// share of inked pixels (coverage of at least half) inked in both, of those
// inked in either; and the share of inked pixels of each that have ink of
// the other within one pixel (the pen positions differ by under a pixel).
struct agreement {
  double exact = 0, near = 0;
};

agreement compare_ink(const std::vector<int> &a, int aw, int ah, const std::vector<int> &b,
                      int bw, int bh) {
  auto inked = [](const std::vector<int> &m, int w, int h, int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h && m[size_t(y) * w + x] >= 128;
  };
  auto near = [&](const std::vector<int> &m, int w, int h, int x, int y) {
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i)
        if (inked(m, w, h, x + i, y + j)) return true;
    return false;
  };
  agreement best;
  int bdx = 0, bdy = 0;
  for (int dy = -8; dy <= 8; ++dy)
    for (int dx = -8; dx <= 8; ++dx) {
      long both = 0, either = 0;
      for (int y = -8; y < ah + 8; ++y)
        for (int x = -8; x < aw + 8; ++x) {
          const bool ia = inked(a, aw, ah, x, y), ib = inked(b, bw, bh, x + dx, y + dy);
          both += ia && ib;
          either += ia || ib;
        }
      const double e = either ? double(both) / double(either) : 0;
      if (e > best.exact) best.exact = e, bdx = dx, bdy = dy;
    }
  long count = 0, close = 0;
  for (int y = -8; y < ah + 8; ++y)
    for (int x = -8; x < aw + 8; ++x) {
      if (inked(a, aw, ah, x, y)) ++count, close += near(b, bw, bh, x + bdx, y + bdy);
      if (inked(b, bw, bh, x + bdx, y + bdy)) ++count, close += near(a, aw, ah, x, y);
    }
  best.near = count ? double(close) / double(count) : 0;
  return best;
}

TEST_F(Shape, RenderingsAgreeWithHbView) {
  // The library rasterises with stb_truetype at whole-pixel pen positions,
  // hb-view with cairo at fractional ones. Of the inked pixels (coverage of
  // at least half), at least 75% of their union are inked in both, and at
  // least 97% have ink of the other within a pixel (measured on Debian 12's
  // fonts at 72 px: 79-90% and 99.99-100%).
  NEED_SHAPING();
  if (!have_tool("hb-view")) GTEST_SKIP() << "needs hb-view (libharfbuzz-bin)";
  const std::string noto = kNoto;
  struct Row {
    std::string font;
    int index;
    const char *what, *text;
  };
  const Row rows[] = {
      {noto + "NotoSans-Regular.ttf", 0, "Latin", "office AVATAR"},
      {noto + "NotoSansArabic-Regular.ttf", 0, "Arabic", "مرحبا بالعالم"},
      {noto + "NotoSansHebrew-Regular.ttf", 0, "Hebrew", "שלום עולם"},
      {noto + "NotoSansDevanagari-Regular.ttf", 0, "Devanagari", "क्षत्रिय हिन्दी"},
      {kCjk, 0, "CJK", "日本語のテキスト"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (!exists(row.font)) {
      printf("[ SKIPPED  ] %s: no %s\n", row.what, row.font.c_str());
      continue;
    }
    const font_face *f = face_of(row.font, row.index);
    ASSERT_NE(f, nullptr);
    const int size = 72;
    text_style style;
    style.face = f;
    rgba_image ours{0, 0, nullptr};
    ASSERT_EQ(make_text_canvas(row.text, size, 255, 255, 255, &ours, &style), 1) << s_err;
    heap_block ours_owner(ours.pixels);
    const double em = double(size) / double(f->ascent - f->descent) * f->units_per_em;
    const std::string file = dir / "text.txt", png = dir / "view.png";
    ASSERT_TRUE(vt::write_text(file, row.text));
    char em_text[32];
    snprintf(em_text, sizeof em_text, "%.6f", em);
    run_output("hb-view --font-file='" + row.font + "' --face-index=" +
               std::to_string(row.index) + " --font-size=" + em_text +
               " --margin=0 --background=000000 --foreground=FFFFFF -O png -o '" + png +
               "' --text-file='" + file + "'");
    vt::Image view;
    ASSERT_TRUE(vt::read_image(png, &view));
    std::vector<int> a(size_t(ours.width) * ours.height), b(size_t(view.width) * view.height);
    for (size_t i = 0; i < a.size(); ++i) a[i] = ours.pixels[i * 4 + 3];
    for (size_t i = 0; i < b.size(); ++i) b[i] = view.px[i * 4];
    const agreement agree = compare_ink(a, ours.width, ours.height, b, view.width, view.height);
    printf("[          ] %s against hb-view: %.1f%% of inked pixels in both, %.2f%% within a "
           "pixel\n", row.what, agree.exact * 100, agree.near * 100);
    EXPECT_GE(agree.exact, 0.75);
    EXPECT_GE(agree.near, 0.97);
  }
}

// Runs a settings stamp on a plain image in memory: the result and the
// warning.
struct Stamped {
  int ok;
  std::string error, warning;
  vt::Image image;
};

Stamped stamp(const std::vector<std::pair<std::string, std::string>> &settings,
              const std::vector<uint8_t> *font_bytes = nullptr, int w = 400, int h = 160) {
  vt::TempDir d;
  vt::Image in(w, h, 0x000000FF);
  EXPECT_TRUE(vt::write_png(d / "in.png", in));
  const std::vector<uint8_t> bytes = vt::read_bytes(d / "in.png");
  vellum_settings *s = vellum_settings_new();
  for (const auto &kv : settings) {
    EXPECT_EQ(vellum_set(s, kv.first.c_str(), kv.second.c_str()), 1) << vellum_last_error();
  }
  if (font_bytes) {
    EXPECT_EQ(vellum_set_data(s, "font", font_bytes->data(), font_bytes->size()), 1);
  }
  vellum_set(s, "format", "png");
  vellum_set(s, "opacity", "1");
  void *out = nullptr;
  size_t n = 0;
  Stamped r;
  r.ok = vellum_stamp_memory(s, bytes.data(), bytes.size(), &out, &n);
  r.error = vellum_last_error();
  const char *warning = vellum_last_warning();
  r.warning = warning ? warning : "";
  if (r.ok) {
    EXPECT_TRUE(vt::write_bytes(d / "out.png", std::vector<uint8_t>(
                                                   static_cast<uint8_t *>(out),
                                                   static_cast<uint8_t *>(out) + n)));
    EXPECT_TRUE(vt::read_image(d / "out.png", &r.image));
  }
  vellum_free(out);
  vellum_settings_free(s);
  return r;
}

long ink(const vt::Image &img) {
  long n = 0;
  for (size_t i = 0; i < img.px.size(); i += 4) n += img.px[i] > 0;
  return n;
}

// The leftmost and rightmost inked columns of rows [y0, y1).
std::pair<int, int> ink_columns(const vt::Image &img, int y0, int y1) {
  int lo = img.width, hi = -1;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.px[(size_t(y) * img.width + x) * 4] > 0) lo = std::min(lo, x), hi = std::max(hi, x);
  return {lo, hi};
}

// The inked columns of the first and second lines of a two-line stamp: its
// ink's first two bands of rows.
bool two_lines(const vt::Image &img, std::pair<int, int> *a, std::pair<int, int> *b) {
  int first_top = -1, gap = -1, second_bottom = -1;
  for (int y = 0; y < img.height; ++y) {
    const bool inked = ink_columns(img, y, y + 1).second >= 0;
    if (inked && first_top < 0) first_top = y;
    if (!inked && first_top >= 0 && gap < 0) gap = y;
    if (inked && gap >= 0) second_bottom = y + 1;
  }
  if (second_bottom < 0) return false;
  *a = ink_columns(img, first_top, gap);
  *b = ink_columns(img, gap, second_bottom);
  return true;
}

TEST_F(Shape, FallbackDrawsWhatTheFontLacks) {
  NEED_SHAPING();
  NEED_FONT(kDejaVu);
  NEED_FONT(kCjk);
  if (!can_find_fonts()) GTEST_SKIP() << "this build has no fontconfig";
  // DejaVu Sans has no CJK: the ideographs come from an installed CJK font,
  // each with its glyph, and nothing is left out.
  const font_face *f = face_of(kDejaVu);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(face_glyph(*f, 0x65E5), 0u);
  text_layout t;
  clear_warning();
  ASSERT_EQ(shape_text("A日本B", *f, nullptr, 0.05f, &t), 1);
  ASSERT_EQ(t.glyph_count, 4u);
  EXPECT_EQ(t.glyphs[0].face, f);
  EXPECT_NE(t.glyphs[1].face, f);
  EXPECT_NE(t.glyphs[1].glyph, 0u);
  EXPECT_EQ(t.glyphs[2].face, t.glyphs[1].face);
  EXPECT_EQ(t.glyphs[3].face, f);
  EXPECT_EQ(s_warning[0], '\0');
  // The same em size: the fallback's scale follows the units per em.
  EXPECT_FLOAT_EQ(t.glyphs[1].scale * t.glyphs[1].face->units_per_em, 0.05f * f->units_per_em);

  // Through the settings: the default font draws Greek, Cyrillic and CJK.
  const Stamped latin = stamp({{"text", "Ab"}, {"size", "40"}});
  const Stamped scripts = stamp({{"text", "Ab Ωμέγα Жж 日本"}, {"size", "40"}});
  ASSERT_EQ(scripts.ok, 1) << scripts.error;
  EXPECT_EQ(scripts.warning, "");
  EXPECT_GT(ink(scripts.image), 3 * ink(latin.image));
}

TEST_F(Shape, CharacterNoFontHasIsLeftOutWithAWarning) {
  NEED_SHAPING();
  const Stamped missing = stamp({{"text", "A\xF4\x8F\xBF\xBD" "B"}, {"size", "40"}});
  ASSERT_EQ(missing.ok, 1) << missing.error;
  EXPECT_EQ(missing.error, "");
  EXPECT_EQ(missing.warning, "no installed font has U+10FFFD");
  // Left out: no glyph, no room taken.
  text_layout with, without;
  ASSERT_EQ(shape_text("A\xF4\x8F\xBF\xBD" "B", *embedded_face(), nullptr, 0.03f, &with), 1);
  ASSERT_EQ(shape_text("AB", *embedded_face(), nullptr, 0.03f, &without), 1);
  ASSERT_EQ(with.glyph_count, 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(with.glyphs[i].glyph, without.glyphs[i].glyph);
    EXPECT_EQ(with.glyphs[i].x, without.glyphs[i].x);
  }
  // The next call has its own warning (none).
  EXPECT_EQ(stamp({{"text", "AB"}}).warning, "");
}

TEST_F(Shape, TextIsNormalisedToNfc) {
  NEED_SHAPING();
  // "Zoe" and a combining diaeresis is drawn as the font's ë, exactly as the
  // precomposed text is.
  text_layout composed, decomposed;
  ASSERT_EQ(shape_text("Zo\xC3\xAB", *embedded_face(), nullptr, 0.03f, &composed), 1);
  ASSERT_EQ(shape_text("Zoe\xCC\x88", *embedded_face(), nullptr, 0.03f, &decomposed), 1);
  ASSERT_EQ(decomposed.glyph_count, 3u);
  ASSERT_EQ(composed.glyph_count, 3u);
  EXPECT_EQ(decomposed.glyphs[2].glyph, uint32_t(stbtt_FindGlyphIndex(&s_font, 0xEB)));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decomposed.glyphs[i].glyph, composed.glyphs[i].glyph);
    EXPECT_EQ(decomposed.glyphs[i].x, composed.glyphs[i].x);
  }
  // Through the settings: the diaeresis is drawn (more ink than "Zoe", as
  // much as the precomposed text in the embedded font's own layout).
  const Stamped nfd = stamp({{"text", "Zoe\xCC\x88"}, {"size", "48"}});
  const Stamped nfc_text = stamp({{"text", "Zo\xC3\xAB"}, {"size", "48"}});
  const Stamped bare = stamp({{"text", "Zoe"}, {"size", "48"}});
  ASSERT_EQ(nfd.ok, 1) << nfd.error;
  EXPECT_GT(ink(nfd.image), ink(bare.image) + 20);
  EXPECT_NEAR(double(ink(nfd.image)), double(ink(nfc_text.image)), ink(nfc_text.image) * 0.03);

  // The normaliser itself: reordering of marks, composition, Hangul.
  struct Row { std::vector<uint32_t> in, want; };
  const Row rows[] = {
      {{'e', 0x301}, {0xE9}},
      {{'a', 0x323, 0x302}, {0x1EAD}},         // ậ from either order
      {{'a', 0x302, 0x323}, {0x1EAD}},
      {{0x1100, 0x1161, 0x11A8}, {0xAC01}},    // 각 from its jamo
      {{0x212B}, {0xC5}},                      // the Angstrom sign is Å
      {{'q', 0x307, 0x323}, {'q', 0x323, 0x307}},  // no composite: marks sorted
  };
  for (const Row &row : rows) {
    uint32_t *out = nullptr;
    size_t n = 0;
    ASSERT_EQ(nfc(row.in.data(), row.in.size(), &out, &n), 1);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), row.want);
    VELLUM_FREE(out);
  }
}

TEST_F(Shape, FontByFileBytesFamilyAndIndex) {
  NEED_SHAPING();
  NEED_FONT(kDejaVu);
  const Stamped by_file = stamp({{"text", "Vellum AV"}, {"font", kDejaVu}});
  ASSERT_EQ(by_file.ok, 1) << by_file.error;
  const std::vector<uint8_t> bytes = vt::read_bytes(kDejaVu);
  const Stamped by_bytes = stamp({{"text", "Vellum AV"}}, &bytes);
  ASSERT_EQ(by_bytes.ok, 1) << by_bytes.error;
  EXPECT_EQ(by_bytes.image.px, by_file.image.px);
  const Stamped embedded = stamp({{"text", "Vellum AV"}});
  EXPECT_NE(by_file.image.px, embedded.image.px);
  if (can_find_fonts()) {
    const Stamped by_name = stamp({{"text", "Vellum AV"}, {"font", "DejaVu Sans"}});
    ASSERT_EQ(by_name.ok, 1) << by_name.error;
    EXPECT_EQ(by_name.image.px, by_file.image.px);
    const Stamped bold = stamp({{"text", "Vellum AV"}, {"font", "DejaVu Sans:bold"}});
    ASSERT_EQ(bold.ok, 1) << bold.error;
    EXPECT_GT(ink(bold.image), ink(by_file.image));
  }
  if (exists(kCjk)) {
    const Stamped first = stamp({{"text", "直"}, {"font", kCjk}, {"size", "60"}});
    const Stamped other = stamp({{"text", "直"}, {"font", kCjk}, {"font-index", "2"}, {"size", "60"}});
    ASSERT_EQ(first.ok, 1) << first.error;
    ASSERT_EQ(other.ok, 1) << other.error;
    EXPECT_NE(first.image.px, other.image.px) << "the faces draw 直 their own ways";
  }
}

TEST_F(Shape, FontErrorsNameTheFont) {
  NEED_SHAPING();
  struct Row {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string error;
    int kind;
  };
  const std::string missing = dir / "missing-dir/none.ttf";
  std::vector<Row> rows = {
      {{{"text", "x"}, {"font", missing}},
       can_find_fonts() ? "font: no font file or installed family named \"" + missing + "\""
                        : "font: no font file \"" + missing +
                              "\" (and this build finds no fonts by name: it has no fontconfig)",
       VELLUM_ERROR_ARGUMENT},
  };
  if (can_find_fonts())
    rows.push_back({{{"text", "x"}, {"font", "No Such Family Anywhere"}},
                    "font: no font file or installed family named \"No Such Family Anywhere\"",
                    VELLUM_ERROR_ARGUMENT});
  ASSERT_TRUE(vt::write_text(dir / "not-a-font.ttf", "this is plain text, not a font at all"));
  rows.push_back({{{"text", "x"}, {"font", dir / "not-a-font.ttf"}},
                  "font: " + (dir / "not-a-font.ttf") + " is not a usable font (not TrueType or "
                  "OpenType)", VELLUM_ERROR_INPUT});
  if (exists(kDejaVu))
    rows.push_back({{{"text", "x"}, {"font", kDejaVu}, {"font-index", "1"}},
                    std::string("font-index: ") + kDejaVu + " holds one face (0), not 1",
                    VELLUM_ERROR_ARGUMENT});
  for (const Row &row : rows) {
    SCOPED_TRACE(row.error);
    const Stamped r = stamp(row.settings);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(vellum_last_error_kind(), row.kind);
  }
  vellum_settings *s = vellum_settings_new();
  for (const char *bad : {"0", "0.05", "11", "1.5x", "-2px", "0px", "1.5px", "px", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vellum_set(s, "line-spacing", bad), 0);
    EXPECT_EQ(strncmp(vellum_last_error(), "line-spacing: expected ", 23), 0);
  }
  for (const char *good : {"1", "0.1", "10", "1.25", "1px", "40px", "1000000px"})
    EXPECT_EQ(vellum_set(s, "line-spacing", good), 1) << good;
  EXPECT_EQ(vellum_set(s, "align", "middle"), 0);
  EXPECT_STREQ(vellum_last_error(), "align: expected left, center, right or auto, got \"middle\"");
  EXPECT_EQ(vellum_set(s, "font", ""), 0);
  EXPECT_EQ(vellum_set(s, "font-index", "-1"), 0);
  vellum_settings_free(s);
}

TEST_F(Shape, HostileFontBytesFailCleanly) {
  NEED_SHAPING();
  NEED_FONT(kDejaVu);
  // A real font cut short anywhere, and with its table records pointing
  // beyond the end: each is refused with a message, or (when the cut spares
  // what the text needs) drawn; never a crash or a read beyond the bytes
  // (the sanitizer runs check that).
  const std::vector<uint8_t> whole = vt::read_bytes(kDejaVu);
  ASSERT_GT(whole.size(), 1000u);
  int refused = 0;
  for (size_t cut : {size_t(3), size_t(12), size_t(40), size_t(300), size_t(2000),
                     whole.size() / 3, whole.size() - 1}) {
    std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
    const Stamped r = stamp({{"text", "AVx"}}, &part);
    if (!r.ok) {
      ++refused;
      EXPECT_EQ(r.error.compare(0, 6, "font: "), 0) << r.error;
    }
  }
  EXPECT_GE(refused, 4);
  std::vector<uint8_t> bent = whole;
  const uint16_t tables = uint16_t(bent[4] << 8 | bent[5]);
  ASSERT_GT(tables, 0);
  bent[12 + 8] = 0x7F;  // the first table's offset, far beyond the end
  const Stamped r = stamp({{"text", "AVx"}}, &bent);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.error, "font: the font bytes is not a usable font (a table lies beyond the end)");
}

TEST_F(Shape, AlignmentFollowsTheSettingAndThePosition) {
  // Two lines, the second shorter: where its ink starts against the first's,
  // per align and position. auto: right at the right-hand positions, centred
  // at the middle ones, left at the left-hand ones; a right-to-left line at
  // a left-hand position aligns right.
  struct Row { const char *align, *position; int where; };  // 0 left, 1 centre, 2 right
  const Row rows[] = {
      {"left", "bottom-right", 0},  {"center", "top-left", 1}, {"right", "top-left", 2},
      {"auto", "bottom-right", 2},  {"auto", "top-right", 2},  {"auto", "right", 2},
      {"auto", "bottom", 1},        {"auto", "center", 1},     {"auto", "top", 1},
      {"auto", "bottom-left", 0},   {"auto", "left", 0},       {"auto", "top-left", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.align << " at " << row.position);
    const Stamped r = stamp({{"text", "WWWWWWWW\nII"}, {"size", "30"}, {"align", row.align},
                             {"position", row.position}}, nullptr, 600, 300);
    ASSERT_EQ(r.ok, 1) << r.error;
    std::pair<int, int> a, b;
    ASSERT_TRUE(two_lines(r.image, &a, &b));
    const int left = b.first - a.first, right = a.second - b.second;
    if (row.where == 0) {
      EXPECT_LT(left, 4);
    } else if (row.where == 2) {
      EXPECT_LT(right, 4);
    } else {
      EXPECT_LE(std::abs(left - right), 3);
    }
    if (row.where != 0) {
      EXPECT_GT(left, 20);
    }
  }
  if (can_shape() && can_bidi() && exists(std::string(kNoto) + "NotoSansHebrew-Regular.ttf")) {
    const Stamped r = stamp({{"text", "שלום עולם טוב\nשלום"}, {"size", "30"}, {"align", "auto"},
                             {"position", "bottom-left"},
                             {"font", std::string(kNoto) + "NotoSansHebrew-Regular.ttf"}},
                            nullptr, 600, 300);
    ASSERT_EQ(r.ok, 1) << r.error;
    std::pair<int, int> a, b;
    ASSERT_TRUE(two_lines(r.image, &a, &b));
    EXPECT_LT(a.second - b.second, 4) << "the short right-to-left line ends at the right";
    EXPECT_GT(b.first - a.first, 20);
  }
}

TEST_F(Shape, LineSpacingSetsTheDistanceBetweenBaselines) {
  text_metrics m1, m2, m3;
  text_style s;
  ASSERT_EQ(measure_text("A\nB\nC", 40, &m1, &s), 1);
  s.line_spacing = {length::percent, 150};
  ASSERT_EQ(measure_text("A\nB\nC", 40, &m2, &s), 1);
  s.line_spacing = {length::pixels, 7};
  ASSERT_EQ(measure_text("A\nB\nC", 40, &m3, &s), 1);
  text_metrics plain;
  ASSERT_EQ(measure_text("A\nB\nC", 40, &plain), 1);
  EXPECT_EQ(m1.height, plain.height);
  EXPECT_EQ(m1.line_height, plain.line_height);
  EXPECT_EQ(m2.line_height, static_cast<int>(std::lround(plain.line_height * 1.5)));
  EXPECT_EQ(m2.height, plain.height + 2 * (m2.line_height - plain.line_height));
  EXPECT_EQ(m3.line_height, 7);
  EXPECT_EQ(m3.height, plain.height - 2 * (plain.line_height - 7));
}

TEST_F(Shape, ThreadsShareTheFontsTheyFind) {
  NEED_SHAPING();
  if (!can_find_fonts()) GTEST_SKIP() << "this build has no fontconfig";
  // Calls on many threads at once look up families and fallback fonts
  // (fontconfig and the faces kept for the process, under one lock) and
  // shape with the same faces: each gets what a call alone gets.
  const std::vector<std::vector<std::pair<std::string, std::string>>> jobs = {
      {{"text", "Ab \xCE\xA9\xCE\xBC \xD0\x96 \xE6\x97\xA5"}},
      {{"text", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"},
       {"font", "Noto Sans"}},
      {{"text", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D Zoe\xCC\x88"}, {"font", "DejaVu Sans:bold"}},
  };
  // Together first: run alone (--gtest_filter) the lookups race from cold.
  std::vector<Stamped> together(24);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < together.size(); ++i)
    threads.emplace_back([&, i] { together[i] = stamp(jobs[i % jobs.size()]); });
  for (std::thread &t : threads) t.join();
  std::vector<Stamped> alone;
  for (const auto &j : jobs) alone.push_back(stamp(j));
  for (const Stamped &a : alone) ASSERT_EQ(a.ok, 1) << a.error;
  for (size_t i = 0; i < together.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(together[i].ok, 1) << together[i].error;
    EXPECT_EQ(together[i].image.px, alone[i % jobs.size()].image.px);
  }
}

TEST_F(Shape, LongMixedTextStaysBounded) {
  NEED_SHAPING();
  // 100 KB of mixed scripts in lines: shaped whole (bench/ times it). The
  // cap on characters refuses a text beyond it by its length alone.
  std::string text;
  const char *parts[] = {"Vellum office ", "مرحبا بالعالم ", "שלום ", "क्षत्रिय ", "日本語 ",
                         "Ωμέγα ", "\n"};
  for (size_t i = 0; text.size() < 100000; ++i) text += parts[i % 7];
  text_layout t;
  ASSERT_EQ(shape_text(text.c_str(), *embedded_face(), nullptr, 0.02f, &t), 1) << s_err;
  EXPECT_GT(t.glyph_count, 20000u);
  const std::string huge(4 * kMaxShapedChars + 1, 'a');
  text_layout u;
  EXPECT_EQ(shape_text(huge.c_str(), *embedded_face(), nullptr, 0.02f, &u), 0);
  EXPECT_EQ(std::string(s_err).compare(0, 6, "text: "), 0) << s_err;
}

}  // namespace
