// What each metadata mode leaves in every output format that carries
// metadata (JPEG, PNG, WebP, AVIF, TIFF), read back by exiftool: by default
// no EXIF (the GPS position above all), no XMP, no IPTC and no comment; the
// other modes keep what they name and never the IPTC block or a comment.
#include <vellum.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.h"

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return pclose(f) == 0 ? out : std::string();
}

// The tags the inputs are given, each with the text exiftool lists it by.
struct Tag {
  const char *what, *listed;
};
const Tag kGps = {"EXIF GPS position", "[GPS]"};
const Tag kArtist = {"EXIF Artist", "Artist                          : strip-artist"};
const Tag kXmp = {"XMP title", "Title                           : strip-xmp-title"};
const Tag kIptc = {"IPTC keywords", "Keywords                        : strip-iptc"};
const Tag kComment = {"comment", "strip-comment"};

TEST(MetadataStrip, EachModeLeavesOnlyWhatItKeepsInEveryFormat) {
  if (run("exiftool -ver").empty()) {
    if (getenv("CI")) FAIL() << "exiftool (libimage-exiftool-perl) is missing where CI is set";
    GTEST_SKIP() << "exiftool is not installed";
  }
  vt::TempDir dir;
  vt::Image img(48, 32, 0x406080FF);
  ASSERT_TRUE(vt::write_jpg(dir / "in.jpg", img, 90));
  ASSERT_TRUE(vt::write_png(dir / "in.png", img));
  const std::string tags =
      "exiftool -q -overwrite_original -Artist=strip-artist -GPSLatitude=48.8584 "
      "-GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E -XMP-dc:Title=strip-xmp-title "
      "-IPTC:Keywords=strip-iptc -Comment=strip-comment ";
  for (const char *in : {"in.jpg", "in.png"}) {
    ASSERT_EQ(system((tags + "'" + (dir / in) + "' >/dev/null 2>&1").c_str()), 0) << in;
    // The inputs hold every tag, so their absence below is the library's.
    const std::string listed = run("exiftool -a -G1 '" + (dir / in) + "'");
    for (const Tag &t : {kGps, kArtist, kXmp, kComment})
      ASSERT_NE(listed.find(t.listed), std::string::npos) << in << " lacks its " << t.what;
  }
  ASSERT_NE(run("exiftool -a '" + (dir / "in.jpg") + "'").find(kIptc.listed), std::string::npos);

  struct Mode {
    const char *name;
    bool gps, artist, xmp;
  } modes[] = {
      {"none", false, false, false},
      {"copyright", false, true, false},
      {"all-but-location", false, true, true},
      {"all", true, true, true},
  };
  for (const char *in : {"in.jpg", "in.png"}) {
    for (const char *ext : {"jpg", "png", "webp", "avif", "tiff"}) {
      // The TIFF writer carries XMP but no EXIF block.
      const bool exif = strcmp(ext, "tiff") != 0;
      for (const Mode &m : modes) {
        SCOPED_TRACE(std::string(in) + " -> " + ext + ", metadata=" + m.name);
        const std::string out = dir / (std::string("out.") + ext);
        vellum_settings *s = vellum_settings_new();
        vellum_set(s, "text", "x");
        if (strcmp(m.name, "none") != 0) vellum_set(s, "metadata", m.name);  // none: the default
        const int rc = vellum_stamp_file(s, (dir / in).c_str(), out.c_str());
        vellum_settings_free(s);
        if (rc != 1) {
          const std::string err = vellum_last_error();
          EXPECT_NE(err.find("this build"), std::string::npos) << err;  // a format left out
          continue;
        }
        const std::string listed = run("exiftool -a -G1 '" + out + "'");
        ASSERT_FALSE(listed.empty()) << "exiftool cannot read " << out;
        const struct {
          const Tag &tag;
          bool kept;
        } expected[] = {{kGps, m.gps && exif}, {kArtist, m.artist && exif}, {kXmp, m.xmp},
                        {kIptc, false}, {kComment, false}};
        for (const auto &e : expected)
          EXPECT_EQ(listed.find(e.tag.listed) != std::string::npos, e.kept)
              << e.tag.what << (e.kept ? " lost" : " kept") << "\n" << listed;
      }
    }
  }
}

}  // namespace
