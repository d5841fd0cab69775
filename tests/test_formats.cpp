// WebP, AVIF, TIFF and HEIF through the public calls: each written format
// reads back, lossless ones to the same pixels; the colour profile and kept
// metadata travel through them; HEIC photos stamp into JPEG. A build without
// a format's library must refuse it with that reason instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"
#include "vellum.h"

namespace {

struct Settings {
  vellum_settings *s = vellum_settings_new();
  ~Settings() { vellum_settings_free(s); }
  Settings &set(const char *name, const char *value) {
    EXPECT_EQ(vellum_set(s, name, value), 1) << name << ": " << vellum_last_error();
    return *this;
  }
};

// Stamps bytes into bytes; empty when the call fails.
std::vector<uint8_t> stamp(const vellum_settings *s, const std::vector<uint8_t> &in) {
  void *out = nullptr;
  size_t size = 0;
  if (!vellum_stamp_memory(s, in.data(), in.size(), &out, &size)) return {};
  std::vector<uint8_t> b(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
  vellum_free(out);
  return b;
}

bool contains(const std::vector<uint8_t> &b, const std::string &s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

// Whether this build writes `format` (the format setting says so at once).
bool writes(const char *format) {
  vellum_settings *s = vellum_settings_new();
  const bool ok = vellum_set(s, "format", format) == 1;
  vellum_settings_free(s);
  return ok;
}

vt::Image photo(int w, int h, bool alpha) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x + y) * 255 / (w + h)),
              alpha ? uint8_t(64 + (x + y) % 192) : 255);
  return img;
}

struct Formats : ::testing::Test {
  vt::TempDir dir;
  std::vector<uint8_t> png(const vt::Image &img) {
    const std::string p = dir / "in.png";
    EXPECT_TRUE(vt::write_png(p, img));
    return vt::read_bytes(p);
  }
  vt::Image decode(const std::vector<uint8_t> &bytes) {
    // Read back through the library: the pixels as decoded, left alone.
    Settings back;
    back.set("text", "x").set("opacity", "0").set("format", "png");
    const std::vector<uint8_t> out = stamp(back.s, bytes);
    EXPECT_FALSE(out.empty()) << vellum_last_error();
    vt::Image img;
    EXPECT_TRUE(vt::write_bytes(dir / "back.png", out) && vt::read_image(dir / "back.png", &img));
    return img;
  }
};

TEST_F(Formats, WrittenFormatsReadBack) {
  struct Case {
    const char *format, *magic;
    size_t magic_at;
    bool exact;  // lossless: the pixels come back as stamped
    std::vector<std::pair<const char *, const char *>> extra;
  } cases[] = {
      {"webp", "WEBP", 8, true, {{"lossless", "yes"}}},
      {"webp", "WEBP", 8, false, {{"quality", "80"}}},
      {"tiff", "II*", 0, true, {}},
      {"avif", "ftypavif", 4, false, {{"quality", "90"}, {"speed", "10"}}},
  };
  for (bool alpha : {false, true}) {
    const std::vector<uint8_t> in = png(photo(96, 64, alpha));
    Settings ref;
    ref.set("text", "Round trip").set("format", "png");
    vt::Image want;
    ASSERT_TRUE(vt::write_bytes(dir / "ref.png", stamp(ref.s, in)) &&
                vt::read_image(dir / "ref.png", &want));
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.format) + (c.exact ? " exact" : " lossy") +
                   (alpha ? " with alpha" : ""));
      if (!writes(c.format)) {
        EXPECT_NE(std::string(vellum_last_error()).find("this build cannot write"),
                  std::string::npos);
        continue;
      }
      Settings s;
      s.set("text", "Round trip").set("format", c.format);
      for (auto &kv : c.extra) s.set(kv.first, kv.second);
      const std::vector<uint8_t> out = stamp(s.s, in);
      ASSERT_GT(out.size(), c.magic_at + strlen(c.magic)) << vellum_last_error();
      EXPECT_EQ(memcmp(out.data() + c.magic_at, c.magic, strlen(c.magic)), 0);
      const vt::Image got = decode(out);
      ASSERT_EQ(got.width, want.width);
      ASSERT_EQ(got.height, want.height);
      long worst = 0, total = 0;
      for (size_t i = 0; i < got.px.size(); ++i) {
        const long d = std::labs(long(got.px[i]) - long(want.px[i]));
        worst = std::max(worst, d);
        total += d;
      }
      if (c.exact) {
        EXPECT_EQ(worst, 0);
      } else {
        EXPECT_LT(double(total) / double(got.px.size()), 4.0);  // mean error per channel
      }
    }
  }
}

TEST_F(Formats, ProfileAndKeptMetadataTravelThroughContainers) {
  // A JPEG with an RGB profile and an EXIF Artist.
  const std::string jpg = dir / "in.jpg";
  ASSERT_TRUE(vt::write_jpg(jpg, photo(64, 48, false), 90));
  const vt::Bytes icc = vt::icc_profile(600);
  vt::Bytes app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  app2.insert(app2.end(), icc.begin(), icc.end());
  const vt::Bytes artist = {'A', 'n', 'n', ' ', 'A', 'r', 't', 'i', 's', 't', 0, 0};
  vt::Bytes tiff = vt::tiff_block(true, {{0x013B, 2, 11, 26}});
  tiff.insert(tiff.end(), artist.begin(), artist.end());
  const vt::Bytes in = vt::jpeg_insert(vt::read_bytes(jpg), vt::jpeg_segment(0xE2, app2));
  const vt::Bytes tagged = vt::jpeg_insert(in, vt::jpeg_segment(0xE1, vt::exif_payload(tiff)));
  for (const char *format : {"webp", "avif", "tiff"}) {
    SCOPED_TRACE(format);
    if (!writes(format)) continue;
    Settings s;
    s.set("text", "x").set("format", format).set("metadata", "copyright").set("speed", "10");
    const std::vector<uint8_t> out = stamp(s.s, tagged);
    ASSERT_FALSE(out.empty()) << vellum_last_error();
    EXPECT_TRUE(contains(out, "Ann Artist") || std::string(format) == "tiff");
    // Back into JPEG: the profile (and the kept Artist) survive the trip.
    Settings back;
    back.set("text", "x").set("format", "jpeg").set("metadata", "all");
    const std::vector<uint8_t> jpeg = stamp(back.s, out);
    ASSERT_FALSE(jpeg.empty()) << vellum_last_error();
    EXPECT_TRUE(contains(jpeg, "ICC_PROFILE"));
    EXPECT_TRUE(contains(jpeg, "Ann Artist") || std::string(format) == "tiff");
  }
}

TEST_F(Formats, HeicPhotosStampIntoJpeg) {
  // Made by libheif's own encoder when it is installed.
  if (system("command -v heif-enc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no heif-enc";
  ASSERT_TRUE(vt::write_png(dir / "src.png", photo(128, 96, false)));
  const std::string cmd = "heif-enc -q 90 -o '" + dir / "in.heic" + "' '" + dir / "src.png" +
                          "' >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "heif-enc could not encode";
  Settings s;
  s.set("text", "x");
  const std::string out = dir / "out.jpg";
  const int ok = vellum_stamp_file(s.s, (dir / "in.heic").c_str(), out.c_str());
  if (!ok) {
    EXPECT_NE(std::string(vellum_last_error()).find("this build cannot read HEIF"),
              std::string::npos) << vellum_last_error();
    return;
  }
  vt::Image img;
  ASSERT_TRUE(vt::read_image(out, &img));
  EXPECT_EQ(img.width, 128);
  EXPECT_EQ(img.height, 96);
  // A folder of HEIC files written as JPEG takes the new extension.
  vt::TempDir in_dir, out_dir;
  ASSERT_TRUE(vt::write_bytes(in_dir / "IMG_0001.HEIC", vt::read_bytes(dir / "in.heic")));
  s.set("format", "jpeg");
  EXPECT_EQ(vellum_stamp_folder(s.s, in_dir.path().c_str(), out_dir.path().c_str()), 1);
  EXPECT_EQ(vt::list_dir(out_dir.path()), std::vector<std::string>{"IMG_0001.jpg"});
}

}  // namespace
