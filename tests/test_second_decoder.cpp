// Every output format read by a second decoder, ImageMagick, which shares
// no code with stb_image: its pixels must match what the library reads
// back, exactly for the lossless formats and within a few levels for the
// lossy ones (decoders may round their transforms differently). Where `CI`
// is set, a missing ImageMagick fails the test instead of skipping it.
#include <vellum.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a command; its standard output, or "" when it fails.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return pclose(f) == 0 ? out : std::string();
}

// The file as ImageMagick decodes it, in 8-bit RGBA. ImageMagick 6 drops an
// AVIF's alpha, so an AVIF is decoded by libheif's heif-convert (a reader
// of its own, apart from libavif) into a PNG first.
bool magick_read(std::string path, vt::Image *img) {
  if (path.size() > 5 && path.compare(path.size() - 5, 5, ".avif") == 0) {
    if (run("heif-convert '" + path + "' '" + path + ".png' >/dev/null").empty() &&
        !vt::file_exists(path + ".png"))
      return false;
    path += ".png";
  }
  const std::string size = run("identify -format '%w %h' '" + path + "[0]'");
  int w = 0, h = 0;
  if (sscanf(size.c_str(), "%d %d", &w, &h) != 2 || w <= 0 || h <= 0) return false;
  const std::string px = run("convert '" + path + "[0]' -depth 8 rgba:-");
  if (px.size() != size_t(w) * h * 4) return false;
  *img = vt::Image(w, h);
  img->px.assign(px.begin(), px.end());
  return true;
}

vt::Image photo(int w, int h, bool alpha) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t(255 - (x + y) * 2),
              alpha ? uint8_t(40 + (x + y) * 2) : 255);
  return img;
}

// Stamps `text` onto `in` into `out` with the given settings; 1 or 0.
int stamp(const std::string &in, const std::string &out, const char *text, float opacity,
          const std::vector<std::pair<const char *, const char *>> &settings) {
  vellum_settings *s = vellum_settings_new();
  vellum_set(s, "text", text);
  vellum_set(s, "size", "40%");
  vellum_set(s, "opacity", std::to_string(opacity).c_str());
  vellum_set(s, "position", "center");
  int ok = 1;
  for (const auto &kv : settings) ok = ok && vellum_set(s, kv.first, kv.second);
  ok = ok && vellum_stamp_file(s, in.c_str(), out.c_str());
  vellum_settings_free(s);
  return ok;
}

TEST(SecondDecoder, EveryOutputFormatReadsAsTheLibraryWroteIt) {
  if (run("convert -version").empty() || system("command -v heif-convert >/dev/null") != 0) {
    if (getenv("CI"))
      FAIL() << "ImageMagick (convert, identify) or heif-convert is not installed where CI is set";
    GTEST_SKIP() << "ImageMagick (convert, identify) or heif-convert is not installed";
  }
  vt::TempDir dir;
  ASSERT_TRUE(vt::write_png(dir / "opaque.png", photo(61, 43, false)));
  ASSERT_TRUE(vt::write_png(dir / "alpha.png", photo(40, 30, true)));
  ASSERT_TRUE(vt::write_jpg(dir / "photo.jpg", photo(50, 38, false), 90));
  struct Output {
    const char *name;  // the output's file name, whose extension picks the format
    std::vector<std::pair<const char *, const char *>> settings;
    int max_diff;     // per channel; 0: lossless
    double max_mean;  // the mean of the channels' differences
  } outputs[] = {
      {"out.jpg", {}, 4, 0.5},
      {"out-444.jpg", {{"quality", "100"}, {"subsampling", "444"}}, 4, 0.5},
      {"out-progressive.jpg", {{"progressive", "yes"}}, 4, 0.5},
      {"out.png", {}, 0, 0},
      {"out-level9.png", {{"png-compression", "9"}}, 0, 0},
      {"out.bmp", {}, 0, 0},
      {"out.tiff", {}, 0, 0},
      {"out-lossless.webp", {{"lossless", "yes"}}, 0, 0},
      {"out.webp", {}, 4, 0.5},
      // The two AV1 readers upsample 4:2:0 chroma differently, which shows
      // at the letters' edges; a wrong matrix, range or alpha moves the mean
      // by tens of levels.
      {"out.avif", {}, 32, 3.0},
  };
  int compared = 0;
  std::set<std::string> refused;  // the outputs' reasons, the same for every input
  const char *const inputs[] = {"opaque.png", "alpha.png", "photo.jpg"};
  for (const char *input : inputs) {
    for (const Output &o : outputs) {
      SCOPED_TRACE(std::string(input) + " -> " + o.name);
      const std::string out = dir / o.name, back = dir / "back.png";
      if (!stamp(dir / input, out, "Ag", 0.7f, o.settings)) {
        // Only a format or option that this build lacks may be refused.
        const std::string err = vellum_last_error();
        EXPECT_NE(err.find("this build"), std::string::npos) << err;
        const std::string why = std::string(o.name) + ": " + err;
        if (input == inputs[0]) refused.insert(why);
        else EXPECT_EQ(refused.count(why), 1u) << err;
        continue;
      }
      // What the library reads back: the output passed through unchanged.
      ASSERT_EQ(stamp(out, back, "x", 0.0f, {}), 1) << vellum_last_error();
      vt::Image ours, theirs;
      ASSERT_TRUE(vt::read_image(back, &ours));
      ASSERT_TRUE(magick_read(out, &theirs)) << "ImageMagick cannot read " << o.name;
      ASSERT_EQ(theirs.width, ours.width);
      ASSERT_EQ(theirs.height, ours.height);
      int worst = 0;
      double sum = 0;
      for (size_t i = 0; i < ours.px.size(); ++i) {
        const int d = std::abs(int(ours.px[i]) - int(theirs.px[i]));
        worst = std::max(worst, d);
        sum += d;
      }
      EXPECT_LE(worst, o.max_diff);
      EXPECT_LE(sum / double(ours.px.size()), o.max_mean);
      unlink((out + ".png").c_str());
      ++compared;
    }
  }
  // JPEG (both samplings), the default PNG writer and BMP need no optional
  // library; every other output is compared or refused by this build.
  EXPECT_GE(compared, 3 * 4) << "too few outputs compared";
  EXPECT_EQ(size_t(compared) + 3 * refused.size(), 3 * std::size(outputs));
  if (!refused.empty()) {
    std::string why;
    for (const std::string &r : refused) why += "\n" + r;
    GTEST_SKIP() << "outputs this build cannot write:" << why;
  }
}

}  // namespace
