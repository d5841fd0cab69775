// Templates (template.h): fields from a JPEG's EXIF written by exiftool,
// dates, braces, missing tags, errors naming the setting, the bound on the
// expansion, and stamps of a template equal to stamps of its expansion.
#include "internals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Zero means the shell found exiftool and it ran. A missing program gives a nonzero status and a
// shell that could not be started gives -1, so both count as not installed.
bool have_exiftool() { return system("exiftool -ver > /dev/null 2>&1") == 0; }

// Wraps s in single quotes, inside which the shell expands nothing, so spaces and parentheses stay
// part of one argument. A quote within s closes the string, adds an escaped quote and reopens it:
// it's becomes 'it'\''s'.
std::string shq(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A gradient, so that shifted or scaled pixels differ. At 64x48 the largest values are 63 * 3 =
// 189 and 47 * 4 = 188, so nothing wraps in uint8_t.
vt::Image photo(int w, int h) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.set(x, y, uint8_t(x * 3), uint8_t(y * 4), 120, 255);
  return img;
}

// Each test gets its own folder with a freshly tagged JPEG, held in three forms: the file, its
// bytes and its copied EXIF block. expand() uses only the block; the stamping tests hand over the
// file or the bytes, so the library has to find the EXIF itself.
class Template : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees an untagged photo.
    if (!have_exiftool()) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is not installed";
    ASSERT_EQ(ensure_font_ready(), 1);
    jpg_ = dir_ / "IMG_0042.jpg";
    ASSERT_TRUE(vt::write_jpg(jpg_, photo(64, 48), 90));
    // exiftool has its own names for some tags: ISO is looked up below as ISOSpeedRatings too, and
    // ExposureCompensation as ExposureBiasValue. XPAuthor is stored as UTF-16, unlike the plain
    // text tags, so it covers a separate decoding.
    const std::string cmd =
        "exiftool -q -overwrite_original -Artist=" + shq("Zoë Müller") +
        " -Make=FUJIFILM -Model=X100V -Copyright=" + shq("(c) 2026 Zoë") +
        " -DateTimeOriginal=" + shq("2026:03:04 17:06:07") +
        " -ISO=400 -FNumber=2.8 -ExposureTime=1/250 -FocalLength=23 -ExposureCompensation=-0.7"
        " -UserComment=hello -XPAuthor=" + shq("Zoë") + " " + shq(jpg_);
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    // Must follow the exiftool run, which rewrites the file; bytes read earlier would carry none
    // of these tags.
    bytes_ = vt::read_bytes(jpg_);
    ASSERT_TRUE(copy_exif_block(bytes_.data(), bytes_.size(), &exif_));
    ASSERT_NE(exif_.p, nullptr);
  }
  // Expands t against the fixture's EXIF with fixed dimensions. A failed expansion is reported and
  // yields an empty string, so a table of cases runs on to its end.
  std::string expand(const std::string &t, const char *path = "/photos/IMG_0042.jpg") {
    template_input in;
    in.exif = exif_.p;
    in.exif_size = exif_.n;
    in.path = path;
    in.width = 64;
    in.height = 48;
    char *out = nullptr;
    EXPECT_EQ(template_expand(t.c_str(), in, &out), 1) << s_err;
    std::string s = out ? out : "";
    VELLUM_FREE(out);
    return s;
  }
  vt::TempDir dir_;
  std::string jpg_;
  std::vector<uint8_t> bytes_;
  exif_copy exif_;
};

TEST_F(Template, FieldsFromExif) {
  // Tag names match in either case, and a hexadecimal number works as well: 0x9003 is
  // DateTimeOriginal. A known tag that the photo lacks, or an unlisted number such as 0xFFFF,
  // expands to nothing. ExifVersion is not set by the fixture; exiftool adds it when it creates
  // the block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{exif:Artist}", "Zoë Müller"},
      {"{exif:artist}", "Zoë Müller"},
      {"{exif:Make} {exif:Model}", "FUJIFILM X100V"},
      {"{exif:Copyright}", "(c) 2026 Zoë"},
      {"{exif:DateTimeOriginal}", "2026:03:04 17:06:07"},
      {"{exif:0x9003}", "2026:03:04 17:06:07"},
      {"ISO {exif:ISOSpeedRatings} = {exif:ISO}", "ISO 400 = 400"},
      {"f/{exif:FNumber}, {exif:ExposureTime} s, {exif:FocalLength} mm", "f/2.8, 1/250 s, 23 mm"},
      {"{exif:ExposureBiasValue}", "-0.7"},
      {"{exif:UserComment}", "hello"},
      {"{exif:XPAuthor}", "Zoë"},
      {"{exif:ExifVersion}", "0232"},
      {"[{exif:LensModel}]", "[]"},
      {"[{exif:0xFFFF}]", "[]"},
      {"{filename} {width}x{height}", "IMG_0042.jpg 64x48"},
      {"{{literal}} }}", "{literal} }"},
      {"no fields", "no fields"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.first), c.second) << c.first;
  // Without a path the file name is empty, not an error; a path without a slash is the name
  // itself.
  EXPECT_EQ(expand("[{filename}]", nullptr), "[]");
  EXPECT_EQ(expand("{filename}", "plain.png"), "plain.png");
}

TEST_F(Template, DatesWithoutLocaleOrTimeZone) {
  // This zone is 14 hours ahead of UTC, so a conversion from UTC would turn 17:06 on 4 March into
  // 07:06 on 5 March and fail the cases below.
  setenv("TZ", "Pacific/Kiritimati", 1);  // must not matter
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{date}", "2026-03-04 17:06:07"},
      {"{date:%Y-%m-%d}", "2026-03-04"},
      {"{date:%d.%m.%y %H:%M}", "04.03.26 17:06"},
      {"{date:%A %e %B %Y, %I:%M:%S %p}", "Wednesday  4 March 2026, 05:06:07 PM"},
      {"{date:%a %b %d, day %j, weekday %u/%w, %C}", "Wed Mar 04, day 063, weekday 3/3, 20"},
      {"{date:%F %T|%D|%R|%h|100%%}", "2026-03-04 17:06:07|03/04/26|17:06|Mar|100%"},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.first), c.second) << c.first;
  unsetenv("TZ");
  // No DateTimeOriginal: empty.
  template_input none;
  char *out = nullptr;
  ASSERT_EQ(template_expand("[{date:%Y}]", none, &out), 1);
  EXPECT_STREQ(out, "[]");
  VELLUM_FREE(out);
}

TEST(TemplateSyntax, ErrorsSayWhatIsWrong) {
  // Offsets point at the brace that was never closed: in "a{b{c}" that is the outer one at byte 1,
  // not the inner one at byte 3. 0x12345 is refused because it exceeds the 16 bits of a tag
  // number, while 0xFFFF is valid and merely absent.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{", "unclosed \"{\" at byte 0"},
      {"ab{exif:Artist", "unclosed \"{\" at byte 2"},
      {"a{b{c}", "unclosed \"{\" at byte 1"},
      {"}", "a lone \"}\" at byte 0"},
      {"{foo}", "unknown field {foo}"},
      {"{exif}", "unknown field {exif}"},
      {"{width:3}", "unknown field {width:3}"},
      {"{exif:Nope}", "unknown EXIF tag \"Nope\""},
      {"{exif:0x12345}", "unknown EXIF tag"},
      {"{date:%Q}", "unknown date field \"%Q\""},
      {"{date:%}", "unknown date field \"%\""},
  };
  for (const auto &b : bad) {
    char why[160] = "";
    EXPECT_EQ(template_check(b.first.c_str(), why, sizeof why), 0) << b.first;
    // Looks for a part of the message, so wording around it may change. The buffer starts out
    // empty, so a check that writes no reason fails here.
    EXPECT_NE(std::string(why).find(b.second), std::string::npos) << b.first << ": " << why;
  }
  char why[160];
  for (const char *good : {"", "x", "{{", "}}", "{exif:Model}", "{date}", "{date:}", "{date:%%}"})
    EXPECT_EQ(template_check(good, why, sizeof why), 1) << good << ": " << why;
}

TEST(TemplateSyntax, ExpansionIsBoundedAtACharacterStart) {
  // One byte and then 40000 two-byte characters, 80001 bytes in all. The leading "a" puts each é
  // at an odd offset, so one of them straddles the even limit.
  std::string text = "a";
  for (int i = 0; i < 40000; ++i) text += "é";
  template_input in;
  char *out = nullptr;
  ASSERT_EQ(template_expand(text.c_str(), in, &out), 1);
  EXPECT_EQ(strlen(out), kMaxTemplateOutput - 1);  // the last é did not fit whole
  VELLUM_FREE(out);
  // Skipping the "a" moves each é to an even offset, so whole characters fill the limit exactly.
  // Cutting the text is not an error: both calls return 1.
  ASSERT_EQ(template_expand(text.c_str() + 1, in, &out), 1);
  EXPECT_EQ(strlen(out), kMaxTemplateOutput);
  VELLUM_FREE(out);
}

// --- Through the settings ----------------------------------------------------

struct Settings {
  // The handle is owned here, so pass Settings by reference or pointer; a copy would free it
  // twice.
  vellum_settings *s = vellum_settings_new();
  ~Settings() { vellum_settings_free(s); }
};

// Returns the encoded file, so comparing two results compares every byte, not just the pixels.
std::vector<uint8_t> stamp_file(const Settings &s, const std::string &in, const std::string &out) {
  EXPECT_EQ(vellum_stamp_file(s.s, in.c_str(), out.c_str()), 1) << vellum_last_error();
  return vt::read_bytes(out);
}

TEST_F(Template, StampsWhatTheExpansionSays) {
  Settings t, plain;
  // Switched on before the text is set, so the text is checked as a template when it arrives.
  // plain leaves the setting off and takes its text literally.
  ASSERT_EQ(vellum_set(t.s, "template", "yes"), 1);
  ASSERT_EQ(vellum_set(t.s, "text", "{exif:Artist}\n{date:%Y} {filename} {width}"), 1);
  ASSERT_EQ(vellum_set(plain.s, "text", "Zoë Müller\n2026 IMG_0042.jpg 64"), 1);
  for (Settings *s : {&t, &plain}) ASSERT_EQ(vellum_set(s->s, "size", "12"), 1);
  const std::string a = dir_ / "a.png", b = dir_ / "b.png";
  EXPECT_EQ(stamp_file(t, jpg_, a), stamp_file(plain, jpg_, b));
  // Width and height are of the image as stamped: after max-size.
  ASSERT_EQ(vellum_set(t.s, "text", "{width}x{height}"), 1);
  // The longer side shrinks from 64 to 32 and the other in proportion, from 48 to 24. Both handles
  // keep this limit for the memory stamps below.
  ASSERT_EQ(vellum_set(t.s, "max-size", "32"), 1);
  ASSERT_EQ(vellum_set(plain.s, "text", "32x24"), 1);
  ASSERT_EQ(vellum_set(plain.s, "max-size", "32"), 1);
  EXPECT_EQ(stamp_file(t, jpg_, a), stamp_file(plain, jpg_, b));
  // From memory there is no file name; the EXIF is read all the same.
  ASSERT_EQ(vellum_set(t.s, "text", "[{filename}] {exif:Model}"), 1);
  ASSERT_EQ(vellum_set(plain.s, "text", "[] X100V"), 1);
  auto mem = [&](const Settings &s) {
    void *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(vellum_stamp_memory(s.s, bytes_.data(), bytes_.size(), &out, &n), 1) << vellum_last_error();
    // Copies the result before the library's buffer is released. After a failed call the null
    // pointer and zero length give an empty vector.
    std::vector<uint8_t> v(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + n);
    vellum_free(out);
    return v;
  };
  EXPECT_EQ(mem(t), mem(plain));
}

TEST_F(Template, AnEmptyExpansionStampsNothing) {
  Settings t, none;
  ASSERT_EQ(vellum_set(t.s, "template", "yes"), 1);
  ASSERT_EQ(vellum_set(t.s, "text", "{exif:LensModel}"), 1);
  ASSERT_EQ(vellum_set(none.s, "text", "x"), 1);
  // The reference draws at zero opacity, so it takes the same route from JPEG to PNG without
  // visible text. The input itself could not serve, being in another format.
  ASSERT_EQ(vellum_set(none.s, "opacity", "0"), 1);
  const std::string a = dir_ / "a.png", b = dir_ / "b.png";
  EXPECT_EQ(stamp_file(t, jpg_, a), stamp_file(none, jpg_, b));
}

TEST_F(Template, PngAndTiffInputsGiveTheirExif) {
  // exiftool writes a PNG's eXIf chunk and a TIFF's own IFD0.
  const std::string png = dir_ / "p.png";
  ASSERT_TRUE(vt::write_png(png, photo(20, 10)));
  ASSERT_EQ(system(("exiftool -q -overwrite_original -Artist=Png -DateTimeOriginal=" +
                    shq("2025:12:31 23:59:59") + " " + shq(png)).c_str()),
            0);
  Settings t, plain;
  ASSERT_EQ(vellum_set(t.s, "template", "yes"), 1);
  ASSERT_EQ(vellum_set(t.s, "text", "{exif:Artist} {date:%j}"), 1);
  // 31 December is day 365, as 2025 is not a leap year.
  ASSERT_EQ(vellum_set(plain.s, "text", "Png 365"), 1);
  const std::string a = dir_ / "a.png", b = dir_ / "b.png";
  EXPECT_EQ(stamp_file(t, png, a), stamp_file(plain, png, b));
  vellum_settings *probe = vellum_settings_new();
  // Accepting the format name tells whether TIFF is available; if not, the TIFF part is left out.
  if (vellum_set(probe, "format", "tiff")) {
    const std::string tif = dir_ / "t.tif";
    ASSERT_EQ(vellum_stamp_file(plain.s, png.c_str(), tif.c_str()), 1) << vellum_last_error();
    // Replaces any Artist carried over from the PNG, so a match below shows that the tag came from
    // the TIFF.
    ASSERT_EQ(system(("exiftool -q -overwrite_original -Artist=Tiff " + shq(tif)).c_str()), 0);
    ASSERT_EQ(vellum_set(t.s, "text", "{exif:Artist}"), 1);
    ASSERT_EQ(vellum_set(plain.s, "text", "Tiff"), 1);
    EXPECT_EQ(stamp_file(t, tif, a), stamp_file(plain, tif, b));
  }
  vellum_settings_free(probe);
}

TEST(TemplateSettings, BadTemplatesFailNamingTheSetting) {
  Settings s;
  // Off: braces are text.
  ASSERT_EQ(vellum_set(s.s, "text", "{not a field"), 1);
  // Turning templates on checks the text already stored, and the error names the setting being
  // changed, not the text.
  EXPECT_EQ(vellum_set(s.s, "template", "yes"), 0);
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_ARGUMENT);
  // rfind with position 0 matches only at the start, so this tests that the message begins with
  // the setting's name.
  EXPECT_EQ(std::string(vellum_last_error()).rfind("template: unclosed \"{\" at byte 0", 0), 0u)
      << vellum_last_error();
  ASSERT_EQ(vellum_set(s.s, "text", "{{fine}}"), 1);
  ASSERT_EQ(vellum_set(s.s, "template", "on"), 1);
  // With templates on, the check happens as the text is set, so this time the error names text.
  EXPECT_EQ(vellum_set(s.s, "text", "{exif:Bogus}"), 0);
  EXPECT_EQ(std::string(vellum_last_error()).rfind("text: unknown EXIF tag \"Bogus\"", 0), 0u)
      << vellum_last_error();
  EXPECT_EQ(vellum_set(s.s, "template", "maybe"), 0);
  EXPECT_STREQ(vellum_last_error(), "template: expected yes or no, got \"maybe\"");
  // Null restores the default, which is off, so the bogus field is accepted as plain text again.
  ASSERT_EQ(vellum_set(s.s, "template", nullptr), 1);
  ASSERT_EQ(vellum_set(s.s, "text", "{exif:Bogus}"), 1);
}

}  // namespace
