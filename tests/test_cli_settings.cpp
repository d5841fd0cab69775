// The tool's options that are the library's settings: each one is the
// setting of the same name (the file equals vellum_stamp_file's with it),
// its effect in the written file, in batch too, refused values with the
// library's message, and the help and manual page naming every setting.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "metadata_fixtures.h"
#include "test_support.h"
#include "vellum.h"

namespace {

using namespace cli;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The settings of "--name value" pairs, in order.
Pairs settings_of(const Args &options) {
  Pairs p;
  for (size_t i = 0; i + 1 < options.size(); i += 2) p.push_back({options[i].substr(2), options[i + 1]});
  return p;
}

// The library's own result for `in` with `mark` ("text" or "logo") and the
// settings; false with the library's message on failure.
bool library_stamp(const std::string &in, const std::string &out, const Pairs &mark,
                   const Pairs &settings) {
  vellum_settings *s = vellum_settings_new();
  bool ok = s != nullptr;
  for (const auto &[name, value] : mark) ok = ok && vellum_set(s, name.c_str(), value.c_str());
  for (const auto &[name, value] : settings) ok = ok && vellum_set(s, name.c_str(), value.c_str());
  ok = ok && vellum_stamp_file(s, in.c_str(), out.c_str());
  EXPECT_TRUE(ok) << vellum_last_error();
  vellum_settings_free(s);
  return ok;
}

// Empty when this build takes every one of the settings, else the library's
// reason for the first it refuses (a library the build is without).
std::string refused(const Pairs &settings) {
  vellum_settings *s = vellum_settings_new();
  std::string why;
  for (const auto &[name, value] : settings)
    if (why.empty() && !vellum_set(s, name.c_str(), value.c_str())) why = vellum_last_error();
  vellum_settings_free(s);
  return why;
}

// The library's names of its settings, from its message for an unknown one.
std::vector<std::string> library_setting_names() {
  vellum_settings *s = vellum_settings_new();
  EXPECT_EQ(vellum_set(s, "no-such-setting", "1"), 0);
  vellum_settings_free(s);
  const std::string m = vellum_last_error(), open = "(settings: ";
  const size_t from = m.find(open), to = m.rfind(')');
  EXPECT_NE(from, std::string::npos) << m;
  std::vector<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  std::istringstream list(m.substr(from + open.size(), to - from - open.size()));
  for (std::string name; std::getline(list >> std::ws, name, ',');) names.push_back(name);
  return names;
}

// `s` with every run of white space, line ends included, as one space.
std::string flat(const std::string &s) {
  std::string out;
  for (char c : s) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space || (!out.empty() && out.back() != ' ')) out += space ? ' ' : c;
  }
  return out;
}

// The box of pixels where `b` differs from `a` (same size): x0, y0, x1, y1
// (x1 and y1 one past); all 0 when none differ.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Box changed_box(const vt::Image &a, const vt::Image &b) {
  Box box{a.width, a.height, 0, 0};
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if (a.rgba(x, y) != b.rgba(x, y)) {
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x + 1);
        box.y1 = std::max(box.y1, y + 1);
      }
  return box.x1 ? box : Box{};
}

// A JPEG's frame: its SOF marker (0xC0 baseline, 0xC2 progressive) and the
// sampling factors of its first component (0x11 4:4:4, 0x21 4:2:2, 0x22
// 4:2:0); 0 when not found.
std::pair<int, int> jpeg_frame(const std::vector<uint8_t> &b) {
  for (size_t at = 2; at + 4 <= b.size() && b[at] == 0xFF;) {
    const int marker = b[at + 1];
    const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
    if (marker >= 0xC0 && marker <= 0xC3 && at + 12 <= b.size()) return {marker, b[at + 11]};
    at += 2 + length;
  }
  return {0, 0};
}

// The PNG colour type of IHDR: 2 RGB, 6 RGBA.
int png_colour_type(const std::vector<uint8_t> &b) { return b.size() > 25 ? b[25] : -1; }

// Output of a command, or "" when it cannot be run.
std::string command_output(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string s;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) s.append(buf, n);
  pclose(p);
  return s;
}

bool have_exiftool() { return system("exiftool -ver >/dev/null 2>&1") == 0; }

class CliSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = dir_ / "in.png";
    jpg_ = dir_ / "in.jpg";
    mark_ = dir_ / "logo.png";
    ASSERT_TRUE(vt::write_png(in_, picture(160, 120, 1)));
    ASSERT_TRUE(vt::write_jpg(jpg_, picture(160, 120, 2)));
    ASSERT_TRUE(vt::write_png(mark_, logo()));
  }
  // The tool's file for `args` (IN and OUT replaced), exit status 0 expected.
  std::string stamp(Args args, const std::string &out_name = "out.png") {
    const std::string out = dir_ / out_name;
    remove(out.c_str());
    for (std::string &a : args) {
      if (a == "IN") a = in_;
      if (a == "JPG") a = jpg_;
      if (a == "MARK") a = mark_;
      if (a == "OUT") a = out;
    }
    Result r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    return out;
  }
  vt::TempDir dir_;
  std::string in_, jpg_, mark_;
};

// ---------------------------------------------------------------------------
// Each option is the setting of the same name.
// ---------------------------------------------------------------------------

TEST_F(CliSettings, EachOptionIsTheLibrarysSettingOfTheSameName) {
  struct Case {
    std::string command;  // text or image
    Args options;         // --name value pairs
  };
  const std::vector<Case> cases = {
      {"text", {"--position", "bottom", "--size", "20"}},
      {"text", {"--position", "left", "--margin", "3,12%"}},
      {"text", {"--position", "top", "--margin", "0"}},
      {"text", {"--position", "right", "--opacity", "1", "--color", "navy"}},
      {"text", {"--position", "tile", "--tile-spacing", "50%", "--size", "10%"}},
      {"text", {"--position", "tile", "--tile-spacing", "3", "--angle", "30"}},
      {"text", {"--align", "right", "--position", "center", "--size", "18"}},
      {"text", {"--align", "center", "--size", "12.5%", "--margin", "5%"}},
      {"text", {"--auto-orient", "no", "--size", "10%"}},
      {"image", {"--position", "bottom-left", "--margin", "2%", "--width", "40%"}},
      {"image", {"--position", "tile", "--tile-spacing", "0", "--scale", "0.5"}},
      {"image", {"--position", "top", "--background", "white", "--opacity", "1"}},
      {"text", {"--stroke", "2", "--stroke-color", "red", "--size", "20"}},
      {"text", {"--shadow", "2,-3,4", "--shadow-color", "navy", "--shadow-opacity", "0.5"}},
      {"text", {"--box", "yes", "--box-color", "#204080", "--box-opacity", "0.7",
                "--box-padding", "10%", "--box-radius", "4"}},
      {"text", {"--color", "auto", "--position", "tile", "--angle", "20"}},
      {"image", {"--shadow", "3,3,5", "--shadow-opacity", "0.8", "--scale", "2"}},
  };
  const std::string dflt = dir_ / "default.png";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command + " " + ::testing::PrintToString(c.options));
    Args args = {c.command, "IN", "OUT", c.command == "text" ? "Two\nlines" : "MARK"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string out = stamp(args);
    const Pairs mark = {c.command == "text" ? std::pair<std::string, std::string>{"text", "Two\nlines"}
                                            : std::pair<std::string, std::string>{"logo", mark_}};
    const std::string ref = dir_ / "ref.png";
    ASSERT_TRUE(library_stamp(in_, ref, mark, settings_of(c.options)));
    EXPECT_TRUE(same_bytes(out, ref));
    ASSERT_TRUE(library_stamp(in_, dflt, mark, {}));
    EXPECT_FALSE(same_bytes(out, dflt)) << "the options changed nothing";
  }
  // An input with EXIF orientation 6: upright it is 120 x 160, as stored
  // 160 x 120.
  const std::string turned = dir_ / "turned.jpg";
  ASSERT_TRUE(vt::write_bytes(
      turned, vt::jpeg_insert(vt::read_bytes(jpg_),
                              vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6))))));
  for (const auto &[value, width] : std::vector<std::pair<std::string, int>>{{"yes", 120}, {"no", 160}}) {
    vt::Image img;
    ASSERT_TRUE(vt::read_image(stamp({"text", turned, "OUT", "Hi", "--auto-orient", value}), &img));
    EXPECT_EQ(img.width, width) << value;
  }
}

TEST_F(CliSettings, TypedBackslashNIsANewLineAndTemplatesFillFields) {
  // \n as typed is a new line, \\ a backslash; other backslashes stay.
  const std::string out = stamp({"text", "IN", "OUT", "one\\ntwo \\\\ \\t"});
  const std::string ref = dir_ / "ref.png";
  ASSERT_TRUE(library_stamp(in_, ref, {{"text", "one\ntwo \\ \\t"}}, {}));
  EXPECT_TRUE(same_bytes(out, ref));
  // --template: fields of the file; TEXT that is no template is a usage error.
  const std::string t = stamp({"text", "IN", "OUT", "{filename}\\n{width}x{height}", "--template"});
  ASSERT_TRUE(library_stamp(in_, ref, {{"text", "in.png\n160x120"}}, {}));
  EXPECT_TRUE(same_bytes(t, ref));
  Result r = run({"text", in_, dir_ / "x.png", "{nope}", "--template"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("vellum: TEXT: unknown field {nope}"), std::string::npos) << r.err;
  r = run({"text", in_, dir_ / "x.png", "{", "--template=yes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("option '--template' takes no value"), std::string::npos) << r.err;
  // Without --template a brace is text.
  EXPECT_EQ(run({"text", in_, dir_ / "x.png", "{nope}"}).exit_code, 0);
  // Text-only options are refused for a logo batch; shadow is taken.
  r = run({"batch", dir_.path(), dir_ / "o", "--logo", mark_, "--stroke", "2"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("option '--stroke' does not apply to 'vellum batch --logo'"), std::string::npos) << r.err;
  r = run({"image", in_, dir_ / "x.png", mark_, "--box", "yes"});
  EXPECT_EQ(r.exit_code, 2);
  r = run({"text", in_, dir_ / "x.png", "Hi", "--shadow", "1"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--shadow: expected none or X,Y[,BLUR]"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Effects seen in the file.
// ---------------------------------------------------------------------------

TEST_F(CliSettings, PositionAndMarginMoveTheStamp) {
  vt::Image in;
  ASSERT_TRUE(vt::read_image(in_, &in));
  auto box_of = [&](const Args &options) {
    Args args = {"text", "IN", "OUT", "Hi", "--size", "20", "--opacity", "1"};
    args.insert(args.end(), options.begin(), options.end());
    vt::Image out;
    EXPECT_TRUE(vt::read_image(stamp(args), &out));
    return changed_box(in, out);
  };
  const Box corner = box_of({});  // bottom-right, 20 pixels from both edges
  ASSERT_GT(corner.x1, 0);
  EXPECT_GT(corner.x1, 120);
  EXPECT_LE(corner.x1, 140);
  EXPECT_LE(corner.y1, 100);

  // The middles of the edges: as high as the centre on the left and right
  // edges, as far across as the centre on the top and bottom ones.
  const Box center = box_of({"--position", "center"}), bottom = box_of({"--position", "bottom"}),
            top = box_of({"--position", "top"}), left = box_of({"--position", "left"}),
            right = box_of({"--position", "right"});
  EXPECT_NEAR(center.x0 + center.x1, 160, 3);
  for (const Box &b : {bottom, top}) {
    EXPECT_EQ(b.x0, center.x0);
    EXPECT_EQ(b.x1, center.x1);
  }
  for (const Box &b : {left, right}) {
    EXPECT_EQ(b.y0, center.y0);
    EXPECT_EQ(b.y1, center.y1);
  }
  EXPECT_EQ(bottom.y1, corner.y1);
  EXPECT_EQ(right.x1, corner.x1);
  EXPECT_LT(top.y0, 30);
  EXPECT_LT(left.x0, 30);

  // Margins move the corner stamp by the difference from the default 20.
  struct Shift {
    std::string margin;
    int dx, dy;
  };
  for (const Shift &s : std::vector<Shift>{{"0", 20, 20}, {"10,0", 10, 20}, {"5%", 14, 14},
                                           {"0,25%", 20, -10}}) {
    SCOPED_TRACE(s.margin);
    const Box b = box_of({"--margin", s.margin});
    EXPECT_EQ(b.x1 - corner.x1, s.dx);
    EXPECT_EQ(b.y1 - corner.y1, s.dy);
    EXPECT_EQ(b.x1 - b.x0, corner.x1 - corner.x0);
  }
}

TEST_F(CliSettings, BackgroundFlattensTransparencyForJpeg) {
  // Transparent blue everywhere but an opaque grey middle.
  vt::Image clear(64, 48, 0x0000FF00);
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 48; ++x) clear.set(x, y, 128, 128, 128, 255);
  const std::string png = dir_ / "clear.png";
  ASSERT_TRUE(vt::write_png(png, clear));
  struct Case {
    std::string background;
    uint8_t r, g, b;
  };
  for (const Case &c : std::vector<Case>{{"white", 255, 255, 255}, {"#FF0000", 255, 0, 0},
                                         {"0,128,0", 0, 128, 0}}) {
    SCOPED_TRACE(c.background);
    vt::Image out;
    ASSERT_TRUE(vt::read_image(
        stamp({"text", png, "OUT", "Hi", "--size", "8", "--background", c.background}, "out.jpg"),
        &out));
    for (auto [x, y] : std::vector<std::pair<int, int>>{{1, 1}, {62, 1}, {1, 46}}) {
      const uint8_t *p = out.at(x, y);
      EXPECT_NEAR(p[0], c.r, 3);
      EXPECT_NEAR(p[1], c.g, 3);
      EXPECT_NEAR(p[2], c.b, 3);
    }
    EXPECT_NEAR(out.at(32, 20)[0], 128, 3);  // the opaque part stays
  }
}

TEST_F(CliSettings, FormatOfStandardOutput) {
  struct Case {
    std::string format;
    vt::Magic magic;
  };
  for (const Case &c : std::vector<Case>{{"png", vt::Magic::Png}, {"bmp", vt::Magic::Bmp},
                                         {"jpeg", vt::Magic::Jpeg}}) {
    SCOPED_TRACE(c.format);
    Result r = run({"text", jpg_, "-", "Hi", "--format", c.format});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::string got = dir_ / "stdout";
    ASSERT_TRUE(vt::write_bytes(got, std::vector<uint8_t>(r.out.begin(), r.out.end())));
    EXPECT_EQ(vt::file_magic(got), c.magic);
    const std::string ref = dir_ / ("ref." + c.format);
    ASSERT_TRUE(library_stamp(jpg_, ref, {{"text", "Hi"}}, {}));
    EXPECT_TRUE(same_bytes(got, ref));
  }
}

// JPEG and PNG writing, resizing and metadata: each option shows in the file.
TEST_F(CliSettings, OutputSettingsShowInTheFile) {
  const std::string dflt = stamp({"text", "IN", "OUT", "Hi"}, "default.jpg");
  const std::vector<uint8_t> dflt_bytes = vt::read_bytes(dflt);
  vt::Image dflt_px;
  ASSERT_TRUE(vt::read_image(dflt, &dflt_px));
  ASSERT_EQ(jpeg_frame(dflt_bytes), std::make_pair(0xC0, 0x11));  // quality 92: 4:4:4
  struct Case {
    Args options;
    std::string out_name;
    std::function<void(const std::string &out)> check;
  };
  const std::vector<Case> cases = {
      {{"--quality", "50"}, "out.jpg",
       [&](const std::string &out) {
         EXPECT_LT(vt::read_bytes(out).size() * 10, dflt_bytes.size() * 8);
       }},
      {{"--subsampling", "420"}, "out.jpg",
       [&](const std::string &out) { EXPECT_EQ(jpeg_frame(vt::read_bytes(out)).second, 0x22); }},
      {{"--subsampling", "444", "--quality", "60"}, "out.jpg",
       [&](const std::string &out) { EXPECT_EQ(jpeg_frame(vt::read_bytes(out)).second, 0x11); }},
      {{"--progressive", "yes"}, "out.jpg",
       [&](const std::string &out) { EXPECT_EQ(jpeg_frame(vt::read_bytes(out)).first, 0xC2); }},
      {{"--optimize", "yes"}, "out.jpg",
       [&](const std::string &out) {
         vt::Image px;
         ASSERT_TRUE(vt::read_image(out, &px));
         EXPECT_EQ(px.px, dflt_px.px);  // the same pixels, in fewer bytes
         EXPECT_LT(vt::read_bytes(out).size(), dflt_bytes.size());
       }},
      {{"--png-compression", "9"}, "out.png",
       [&](const std::string &out) {
         vt::Image stb, px;
         ASSERT_TRUE(vt::read_image(stamp({"text", "IN", "OUT", "Hi"}, "stb.png"), &stb));
         ASSERT_TRUE(vt::read_image(out, &px));
         EXPECT_EQ(px.px, stb.px);
         EXPECT_EQ(png_colour_type(vt::read_bytes(out)), 2);  // every pixel opaque: RGB
       }},
      {{"--max-size", "64"}, "out.png",
       [&](const std::string &out) {
         vt::Image px;
         ASSERT_TRUE(vt::read_image(out, &px));
         EXPECT_EQ(px.width, 64);
         EXPECT_EQ(px.height, 48);
       }},
      {{"--max-size", "100x30", "--size", "50%"}, "out.png",
       [&](const std::string &out) {
         vt::Image px;
         ASSERT_TRUE(vt::read_image(out, &px));
         EXPECT_EQ(px.width, 40);
         EXPECT_EQ(px.height, 30);
       }},
      {{"--max-size", "1000"}, "out.png",  // never enlarged
       [&](const std::string &out) {
         vt::Image px;
         ASSERT_TRUE(vt::read_image(out, &px));
         EXPECT_EQ(px.width, 160);
       }},
  };
  std::string skipped;  // the cases this build cannot run, with the reasons
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    if (const std::string why = refused(settings_of(c.options)); !why.empty()) {
      skipped += "\n" + why;
      continue;
    }
    Args args = {"text", "IN", "OUT", "Hi"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string out = stamp(args, c.out_name);
    c.check(out);
    const std::string ref = dir_ / ("ref-" + c.out_name);
    ASSERT_TRUE(library_stamp(in_, ref, {{"text", "Hi"}}, settings_of(c.options)));
    EXPECT_TRUE(same_bytes(out, ref));
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases this build cannot run:" << skipped;
}

TEST_F(CliSettings, MetadataKeepsWhatItSays) {
  if (!have_exiftool()) GTEST_SKIP() << "exiftool is not installed";
  const std::string tagged = dir_ / "tagged.jpg";
  ASSERT_TRUE(vt::write_jpg(tagged, picture(160, 120, 3)));
  ASSERT_EQ(system(("exiftool -q -overwrite_original -Copyright='Example Studio' "
                    "-Artist='Zoe' -GPSLatitude=48.1 -GPSLatitudeRef=N '" + tagged + "'")
                       .c_str()),
            0);
  struct Case {
    std::string metadata;
    bool copyright, gps;
  };
  for (const Case &c : std::vector<Case>{{"none", false, false}, {"copyright", true, false},
                                         {"all-but-location", true, false}, {"all", true, true}}) {
    SCOPED_TRACE(c.metadata);
    const std::string out =
        stamp({"text", tagged, "OUT", "Hi", "--metadata", c.metadata}, "out.jpg");
    const std::string tags =
        command_output("exiftool -s -s -Copyright -Artist -GPSLatitude '" + out + "'");
    EXPECT_EQ(tags.find("Copyright: Example Studio") != std::string::npos, c.copyright) << tags;
    EXPECT_EQ(tags.find("Artist: Zoe") != std::string::npos, c.copyright) << tags;
    EXPECT_EQ(tags.find("GPSLatitude") != std::string::npos, c.gps) << tags;
  }
}

// ---------------------------------------------------------------------------
// batch
// ---------------------------------------------------------------------------

TEST_F(CliSettings, BatchStampsEveryFileWithTheSettings) {
  const std::string in = dir_ / "photos", out = dir_ / "stamped";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  ASSERT_TRUE(vt::write_png(in + "/a.png", picture(120, 90, 1)));
  ASSERT_TRUE(vt::write_bmp(in + "/b.bmp", picture(90, 140, 2)));
  ASSERT_TRUE(vt::write_jpg(in + "/c.JPEG", picture(200, 100, 3)));
  const Args options = {"--format", "jpg", "--quality", "70", "--position", "bottom",
                        "--margin", "4%", "--align", "center"};
  Args args = {"batch", in, out, "Two\nlines", "--jobs", "2"};
  args.insert(args.end(), options.begin(), options.end());
  Result r = run(args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "vellum: 3 written, 0 failed\n");
  // Named by the format, each as the library stamps it with the batch's
  // default size of 3% and the same settings.
  ASSERT_EQ(vt::list_dir(out), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  Pairs settings = settings_of(options);
  settings.push_back({"size", "3%"});
  for (const char *name : {"a.png", "b.bmp", "c.JPEG"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(name).substr(0, 1), ref = dir_ / ("ref-" + base + ".jpg");
    ASSERT_TRUE(library_stamp(in + "/" + name, ref, {{"text", "Two\nlines"}}, settings));
    EXPECT_TRUE(same_bytes(out + "/" + base + ".jpg", ref));
  }

  // Two inputs that the format gives one output name: the second fails.
  ASSERT_TRUE(vt::write_png(in + "/a.bmp", picture(50, 50, 4)));
  r = run({"batch", in, dir_ / "png", "Hi", "--format", "png", "--dry-run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(in + "/c.JPEG -> " + dir_ / "png/c.png\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(" is also the output of " + in + "/a."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dry run: 3 to write, 1 failed"), std::string::npos) << r.err;

  // A logo batch takes the logo's settings.
  r = run({"batch", in, dir_ / "logo", "--logo", mark_, "--width", "30%", "--position", "top",
           "--tile-spacing", "4", "--jobs", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string ref = dir_ / "ref-logo.png";
  ASSERT_TRUE(library_stamp(in + "/a.png", ref, {{"logo", mark_}},
                            {{"width", "30%"}, {"position", "top"}, {"tile-spacing", "4"}}));
  EXPECT_TRUE(same_bytes(dir_ / "logo/a.png", ref));
}

// ---------------------------------------------------------------------------
// Refusals, help and manual page.
// ---------------------------------------------------------------------------

TEST_F(CliSettings, RefusedValuesAreUsageErrorsWithTheLibrarysMessage) {
  struct Case {
    Args args;
    std::string option, value;
  };
  const Args text = {"text", "IN", "OUT", "Hi"};
  const std::vector<Case> cases = {
      {text, "quality", "0"},          {text, "quality", "101"},
      {text, "quality", "high"},       {text, "subsampling", "411"},
      {text, "optimize", "maybe"},     {text, "progressive", ""},
      {text, "png-compression", "10"}, {text, "background", "transparent"},
      {text, "max-size", "0"},         {text, "max-size", "64x"},
      {text, "auto-orient", "2"},      {text, "metadata", "some"},
      {text, "margin", "51%"},         {text, "margin", "1,2,3"},
      {text, "tile-spacing", "-1"},    {text, "align", "justify"},
      // Values the tool's own checks pass and the library still refuses.
      {text, "size", "2000000"},       {text, "angle", "1e7"},
      {{"image", "IN", "OUT", "MARK"}, "scale", "2000000"},
      {{"batch", "IN", "ODIR", "Hi"}, "quality", "0"},
  };
  for (const Case &c : cases) {
    for (bool inline_form : {false, true}) {
      Args a = c.args;
      for (std::string &s : a) {
        if (s == "IN") s = in_;
        if (s == "OUT") s = dir_ / "out.png";
        if (s == "MARK") s = mark_;
        if (s == "ODIR") s = dir_ / "stamped";
      }
      if (inline_form) {
        a.push_back("--" + c.option + "=" + c.value);
      } else {
        a.push_back("--" + c.option);
        a.push_back(c.value);
      }
      SCOPED_TRACE(::testing::PrintToString(a));
      vellum_settings *s = vellum_settings_new();
      ASSERT_EQ(vellum_set(s, c.option.c_str(), c.value.c_str()), 0);
      vellum_settings_free(s);
      const std::string library = vellum_last_error();
      ASSERT_EQ(library.rfind(c.option + ": ", 0), 0u) << library;
      Result r = run(a);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err, "vellum " + c.args[0] + ": --" + library + "\nTry 'vellum " + c.args[0] +
                           " --help'.\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(vt::file_exists(dir_ / "out.png"));
      EXPECT_FALSE(vt::file_exists(dir_ / "stamped"));
    }
  }
  // The message of the example, word for word.
  Result r = run({"text", in_, dir_ / "out.png", "Hi", "--quality", "0"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "vellum text: --quality: expected a whole number from 1 to 100, got \"0\"");

  // Options of one kind of stamp are refused for the other.
  const std::vector<std::pair<Args, std::string>> misplaced = {
      {{"image", in_, "o.png", mark_, "--align", "right"},
       "option '--align' does not apply to 'vellum image'"},
      {{"batch", in_, "odir", "--logo", mark_, "--align=center"},
       "option '--align' does not apply to 'vellum batch --logo'"},
      {{"batch", in_, "odir", "--logo", mark_, "--align", "right"},
       "option '--align' does not apply to 'vellum batch --logo'"},
  };
  for (const auto &[args, message] : misplaced) {
    Result m = run(args);
    EXPECT_EQ(m.exit_code, 2);
    EXPECT_NE(m.err.find("vellum: " + message), std::string::npos) << m.err;
  }
}

TEST_F(CliSettings, HelpAndManualPageNameEverySetting) {
  const std::vector<std::string> names = library_setting_names();
  ASSERT_GT(names.size(), 20u);
  const std::string man = slurp(VELLUM_MAN_PAGE);
  ASSERT_FALSE(man.empty());
  const std::string general = run({"--help"}).out;
  struct Command {
    std::string name;
    std::vector<std::string> lacks;  // settings of the other kind of stamp
  };
  const std::vector<Command> commands = {
      {"text", {"logo", "scale", "width"}},
      {"image", {"logo", "size", "color", "align", "stroke", "stroke-color", "box", "box-color",
                 "box-opacity", "box-padding", "box-radius", "template", "font",
                 "font-index", "line-spacing"}},
      {"batch", {}},
  };
  for (const std::string &name : names) {
    if (name == "text") continue;  // TEXT is an argument
    SCOPED_TRACE(name);
    // Built step by step: GCC 12 reports a false -Wrestrict on "--" + name.
    std::string option = "--", roff = "\\-\\-";  // the manual's spelling: \-\-max\-size
    option += name;
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(general.find(option + " "), std::string::npos);
    const bool flag = name == "template";  // --template takes no value
    EXPECT_NE(man.find((flag ? ".B " : ".BI ") + roff + (flag ? "\n" : " \"")), std::string::npos)
        << roff;
    for (const Command &c : commands) {
      const bool lacks = std::find(c.lacks.begin(), c.lacks.end(), name) != c.lacks.end();
      Result help = run({c.name, "--help"});
      EXPECT_EQ(help.out.find("  " + option + " ") == std::string::npos, lacks) << c.name;
      // Every setting is an option: a known one wants its value.
      if (flag) continue;
      Result r = run({c.name, option});
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find("option '" + option + "' needs a value"), std::string::npos) << r.err;
    }
  }
  // Which metadata each set keeps, in every help and the manual.
  for (const char *c : {"", "text", "image", "batch"}) {
    const std::string help = flat(run(*c ? Args{c, "--help"} : Args{"--help"}).out);
    for (const char *s : {"none strips all of it but the colour profile",
                          "copyright keeps EXIF Artist, Copyright and DateTimeOriginal and XMP "
                          "rights and creator",
                          "all-but-location keeps all EXIF and XMP except GPS and maker notes",
                          "all keeps everything", "Every kept set says Orientation 1",
                          "has no thumbnail"})
      EXPECT_NE(help.find(s), std::string::npos) << c << ": " << s;
  }
  for (const char *s : {"all of it is stripped but the colour profile",
                        "EXIF Artist, Copyright and DateTimeOriginal, and XMP rights and creator",
                        "all EXIF and XMP except GPS and maker notes", "everything.",
                        "Every kept set says Orientation 1", "has no thumbnail"})
    EXPECT_NE(flat(man).find(s), std::string::npos) << s;
}

}  // namespace
