// Allocation failures: every operation is run once for each allocation it
// makes, with exactly that allocation failing. Each run must either succeed
// or fail with the message that belongs to the failed step, leave no output
// file (and an existing output untouched), and free everything it took.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"

namespace {

const char kPrevious[] = "previous contents, not an image";

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool has_temp_file(const std::string &dir) {
  for (const std::string &name : vt::list_dir(dir))
    if (starts_with(name, ".vellum-")) return true;
  return false;
}

// The messages an operation can fail with, in the order in which the steps
// that raise them allocate.
using Phases = std::vector<std::string>;

struct MatrixResult {
  long allocations = 0;
  std::vector<bool> phase_seen;
  int successes = 0;
};

// Runs `op` (which writes `out`) with every allocation from the first to the
// last failing in turn, once without and once with an existing output file.
void run_matrix(const std::function<int()> &op, const std::string &out, const Phases &phases,
                MatrixResult *result, bool stb_reads_output = true) {
  MatrixResult &res = *result;
  res.phase_seen.assign(phases.size(), false);
  const std::string dir = out.substr(0, out.rfind('/'));

  unlink(out.c_str());
  fail_alloc::reset();
  const int ok = op();
  res.allocations = fail_alloc::calls();
  EXPECT_EQ(ok, 1) << vellum_last_error();
  EXPECT_EQ(fail_alloc::live(), 0);
  EXPECT_GT(res.allocations, 0);
  printf("[ matrix   ] %ld allocations, each failed with and without an existing output\n",
         res.allocations);

  size_t last_phase = 0;
  for (long n = 1; n <= res.allocations; ++n) {
    SCOPED_TRACE(n);
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "output file exists" : "no output file");
      unlink(out.c_str());
      if (existing) {
        ASSERT_TRUE(vt::write_text(out, kPrevious));
      }
      fail_alloc::reset();
      fail_alloc::fail_at(n);
      const int rc = op();
      const std::string err = vellum_last_error();
      EXPECT_GE(fail_alloc::calls(), n) << "the failing allocation was never reached";
      EXPECT_EQ(fail_alloc::live(), 0) << "blocks leaked";
      EXPECT_FALSE(has_temp_file(dir));
      if (rc == 1) {
        ++res.successes;
        EXPECT_EQ(err, "");
        vt::Image img;
        if (stb_reads_output)
          EXPECT_TRUE(vt::read_image(out, &img));
        else
          EXPECT_FALSE(vt::read_bytes(out).empty());
        continue;
      }
      EXPECT_EQ(rc, 0);
      size_t phase = phases.size();
      for (size_t i = 0; i < phases.size(); ++i)
        if (starts_with(err, phases[i])) phase = i;
      ASSERT_LT(phase, phases.size()) << "unexpected message: " << err;
      res.phase_seen[phase] = true;
      EXPECT_GE(phase, last_phase) << "message of an earlier step: " << err;
      last_phase = phase;
      if (existing) {
        EXPECT_EQ(vt::read_bytes(out), std::vector<uint8_t>(kPrevious, kPrevious + sizeof kPrevious - 1));
      } else {
        EXPECT_FALSE(vt::file_exists(out));
      }
    }
  }
  fail_alloc::reset();
}

class AllocFailure : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vellum_init(), 1);  // the font is parsed once, outside the count
    vt::Image in(40, 30, 0x336699FF);
    for (int x = 0; x < 40; ++x) in.set(x, x % 30, 250, 200, 10, 128);
    ASSERT_TRUE(vt::write_png(dir_ / "in.png", in));
    vt::Image mark(6, 5, 0xFF000080);
    mark.set(0, 0, 0, 255, 0, 0);
    mark.set(5, 4, 0, 0, 255, 255);
    ASSERT_TRUE(vt::write_png(dir_ / "mark.png", mark));
  }
  std::string in() const { return dir_ / "in.png"; }
  std::string mark() const { return dir_ / "mark.png"; }
  std::string out() const { return dir_ / (std::string("out") + GetParam()); }

  vt::TempDir dir_;
};

TEST_P(AllocFailure, ImageUnscaled) {
  const std::string in = this->in(), mark = this->mark(), out = this->out();
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "cannot read file: " + mark, "cannot decode image " + mark + " (",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix(
      [&] { return vellum_image(in.c_str(), out.c_str(), mark.c_str(), VELLUM_POS_TILE, 0.6f, 1.0f); },
      out, phases, &r);
  // The first allocation is the input file's buffer; each load is reached.
  EXPECT_TRUE(r.phase_seen[0]);
  EXPECT_TRUE(r.phase_seen[1]);
  EXPECT_TRUE(r.phase_seen[2]);
  EXPECT_TRUE(r.phase_seen[3]);
}

TEST_P(AllocFailure, ImageScaled) {
  const std::string in = this->in(), mark = this->mark(), out = this->out();
  const Phases phases = {"cannot read file: " + in,   "cannot decode image " + in + " (",
                         "cannot read file: " + mark, "cannot decode image " + mark + " (",
                         "failed to resize watermark image", "failed to write image to " + out};
  MatrixResult r;
  run_matrix(
      [&] { return vellum_image(in.c_str(), out.c_str(), mark.c_str(), VELLUM_POS_CENTER, 0.8f, 2.5f); },
      out, phases, &r);
  EXPECT_TRUE(r.phase_seen[0]);
  EXPECT_TRUE(r.phase_seen[4]) << "the resampled stamp's allocation never failed";
}

TEST_P(AllocFailure, TextUnrotated) {
  const std::string in = this->in(), out = this->out();
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory creating text buffer", "out of memory rendering a glyph",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix(
      [&] {
        return vellum_text(in.c_str(), out.c_str(), "Vy\nA", 14, VELLUM_POS_BOTTOM_RIGHT, 0.9f,
                           0.0f, 255, 255, 0);
      },
      out, phases, &r);
  EXPECT_TRUE(r.phase_seen[0]);
  EXPECT_TRUE(r.phase_seen[2]) << "the canvas allocation never failed";
  // A glyph that cannot be rendered fails the call: no letter is left out
  // of a call that reports success.
  EXPECT_TRUE(r.phase_seen[3]) << "no glyph allocation ever failed";
  // The writers' own buffers (the file sink's, the JPEG writer's) fail the
  // write cleanly.
  EXPECT_TRUE(r.phase_seen[4]) << "no allocation of the writer ever failed";
}

TEST_P(AllocFailure, TextOnJpeg) {
  // A JPEG input: into a JPEG output it runs band by band, and a failure
  // before the first byte of output falls back to the whole image.
  const std::string in = dir_ / "in.jpg", out = this->out();
  vt::Image img(70, 40, 0x336699FF);
  for (int x = 0; x < 70; ++x) img.set(x, x % 40, 250, 200, 10, 255);
  ASSERT_TRUE(vt::write_jpg(in, img, 90));
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory creating text buffer", "out of memory rendering a glyph",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix(
      [&] {
        return vellum_text(in.c_str(), out.c_str(), "Vy", 14, VELLUM_POS_TILE, 0.9f, 0.0f, 255,
                           255, 0);
      },
      out, phases, &r);
  EXPECT_TRUE(r.phase_seen[0]);
  EXPECT_TRUE(r.phase_seen[4]) << "no allocation of the writer ever failed";
}

TEST_P(AllocFailure, TextRotated) {
  const std::string in = this->in(), out = this->out();
  const Phases phases = {"cannot read file: " + in,
                         "cannot decode image " + in + " (",
                         "out of memory creating text buffer",
                         "out of memory rendering a glyph",
                         "failed to rotate watermark text",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix(
      [&] {
        return vellum_text(in.c_str(), out.c_str(), "Wo", 16, VELLUM_POS_CENTER, 1.0f, 30.0f, 0,
                           128, 255);
      },
      out, phases, &r);
  EXPECT_TRUE(r.phase_seen[2]);
  EXPECT_TRUE(r.phase_seen[3]) << "no glyph allocation ever failed";
  EXPECT_TRUE(r.phase_seen[4]) << "the rotated stamp's allocation never failed";
}

TEST_P(AllocFailure, TextFullTurnCopy) {
  // A full turn copies the canvas: that copy's allocation fails as a rotation.
  const std::string in = this->in(), out = this->out();
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory creating text buffer", "out of memory rendering a glyph",
                         "failed to rotate watermark text", "failed to write image to " + out};
  MatrixResult r;
  run_matrix(
      [&] {
        return vellum_text(in.c_str(), out.c_str(), "k", 12, VELLUM_POS_TOP_LEFT, 1.0f, 360.0f, 9,
                           9, 9);
      },
      out, phases, &r);
  EXPECT_TRUE(r.phase_seen[3]) << "no glyph allocation ever failed";
  EXPECT_TRUE(r.phase_seen[4]);
}

TEST_P(AllocFailure, TurnedPhotoWithProfile) {
  // A PNG photo tagged to turn, with a colour profile to carry, and a
  // watermark tagged to turn: the turns, the profile's buffers and the
  // compression of the output's iCCP chunk all allocate.
  const std::string in = dir_ / "photo.png", mark = this->mark(), out = this->out();
  vt::Image photo(30, 20, 0x204060FF);
  photo.set(3, 2, 255, 0, 0, 255);
  ASSERT_TRUE(vt::write_png(in, photo));
  vt::Bytes iccp;
  vt::put_str(iccp, std::string("ICC Profile\0\0", 13));
  const vt::Bytes z = vt::zlib_deflate(vt::icc_profile(300));
  iccp.insert(iccp.end(), z.begin(), z.end());
  vt::Bytes chunks = vt::png_chunk("eXIf", vt::orientation_block(6));
  const vt::Bytes c2 = vt::png_chunk("iCCP", iccp);
  chunks.insert(chunks.end(), c2.begin(), c2.end());
  ASSERT_TRUE(vt::write_bytes(in, vt::png_insert(vt::read_bytes(in), chunks)));
  ASSERT_TRUE(vt::write_bytes(
      mark, vt::png_insert(vt::read_bytes(mark), vt::png_chunk("eXIf", vt::orientation_block(8)))));
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "cannot read file: " + mark, "cannot decode image " + mark + " (",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix(
      [&] { return vellum_image(in.c_str(), out.c_str(), mark.c_str(), VELLUM_POS_TOP_LEFT, 0.7f, 1.0f); },
      out, phases, &r);
  EXPECT_TRUE(r.phase_seen[1]);
  EXPECT_TRUE(r.phase_seen[3]);
  if (std::string(GetParam()) == ".png") {
    EXPECT_TRUE(r.phase_seen[4]) << "compressing the iCCP chunk never failed";
  }
}

// A settings object for the new stamps' matrices, made outside the count.
struct SettingsFor {
  vellum_settings *s = vellum_settings_new();
  SettingsFor(std::initializer_list<std::pair<const char *, const char *>> set) {
    for (const auto &kv : set) EXPECT_EQ(vellum_set(s, kv.first, kv.second), 1) << vellum_last_error();
  }
  ~SettingsFor() { vellum_settings_free(s); }
};

TEST_P(AllocFailure, PngBandsStoredWithProfileAndMetadata) {
  // A PNG of noise into PNG, band by band: the rows are stored, so they are
  // decoded a second time; the profile's iCCP chunk and the kept EXIF block
  // are spliced in.
  const std::string in = dir_ / "noise.png", out = this->out();
  vt::Image noise(40, 300);
  uint32_t v = 7;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 40; ++x) {
      v = v * 1664525u + 1013904223u;
      noise.set(x, y, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
    }
  ASSERT_TRUE(vt::write_png(in, noise));
  vt::Bytes iccp;
  vt::put_str(iccp, std::string("ICC Profile\0\0", 13));
  const vt::Bytes z = vt::zlib_deflate(vt::icc_profile(300));
  iccp.insert(iccp.end(), z.begin(), z.end());
  vt::Bytes chunks = vt::png_chunk("eXIf", vt::orientation_block(1));
  const vt::Bytes c2 = vt::png_chunk("iCCP", iccp);
  chunks.insert(chunks.end(), c2.begin(), c2.end());
  ASSERT_TRUE(vt::write_bytes(in, vt::png_insert(vt::read_bytes(in), chunks)));
  SettingsFor s({{"text", "Vy"}, {"size", "12"}, {"metadata", "all"}});
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory creating text buffer", "out of memory rendering a glyph",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
  EXPECT_TRUE(r.phase_seen[1]);
  EXPECT_TRUE(r.phase_seen[4]);
}

TEST_P(AllocFailure, TurnedAndShrunkInBands) {
  // A JPEG tagged to turn and a PNG, both shrunk: the band run's turn
  // (the whole image in one block) and shrink allocate, and any of them
  // failing leaves the job to the whole image.
  const std::string jpg = dir_ / "turned.jpg", out = this->out();
  vt::Image img(70, 41, 0x336699FF);
  for (int x = 0; x < 70; ++x) img.set(x, x % 41, 250, 200, 10, 255);
  ASSERT_TRUE(vt::write_jpg(jpg, img, 90));
  ASSERT_TRUE(vt::write_bytes(
      jpg, vt::jpeg_insert(vt::read_bytes(jpg),
                           vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6))))));
  SettingsFor s({{"text", "Vy"}, {"size", "10"}, {"max-size", "33"}});
  for (const std::string &in : {jpg, this->in()}) {
    SCOPED_TRACE(in);
    const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                           "out of memory resizing image", "out of memory creating text buffer",
                           "out of memory rendering a glyph", "failed to write image to " + out};
    MatrixResult r;
    run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
    EXPECT_TRUE(r.phase_seen[0]);
    EXPECT_TRUE(r.phase_seen[5]) << "no allocation of the writer ever failed";
  }
}

// An RGBA PNG of the image, interlaced (Adam7), every row unfiltered.
vt::Bytes interlaced_png(const vt::Image &img) {
  static const int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
  static const int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
  vt::Bytes raw;
  for (int k = 0; k < 7; ++k)
    for (int y = kY0[k]; y < img.height && kX0[k] < img.width; y += kDy[k]) {
      raw.push_back(0);
      for (int x = kX0[k]; x < img.width; x += kDx[k]) {
        const uint8_t *p = &img.px[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
        raw.insert(raw.end(), p, p + 4);
      }
    }
  vt::Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ihdr;
  vt::put_be32(ihdr, uint32_t(img.width));
  vt::put_be32(ihdr, uint32_t(img.height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 1});
  const vt::Bytes idat = vt::zlib_deflate(raw);
  for (const vt::Bytes &c :
       {vt::png_chunk("IHDR", ihdr), vt::png_chunk("IDAT", idat), vt::png_chunk("IEND", {})})
    png.insert(png.end(), c.begin(), c.end());
  return png;
}

TEST_P(AllocFailure, InterlacedPngBands) {
  // An interlaced PNG, band by band where the output is PNG or JPEG: its
  // reader decodes the even rows at the open, into a buffer of their own.
  const std::string in = dir_ / "adam7.png", out = this->out();
  vt::Image img(45, 70);
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 45; ++x) img.set(x, y, uint8_t(x * 5), uint8_t(y * 3), 90, uint8_t(x + y));
  ASSERT_TRUE(vt::write_bytes(in, interlaced_png(img)));
  SettingsFor s({{"text", "Vy"}, {"size", "12"}});
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory creating text buffer", "out of memory rendering a glyph",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
  EXPECT_TRUE(r.phase_seen[1]);
  EXPECT_TRUE(r.phase_seen[4]);
}

TEST_P(AllocFailure, TextEffectsTurnedAndTiled) {
  const std::string in = this->in(), out = this->out();
  SettingsFor s({{"text", "Fx\nq"}, {"size", "12"}, {"stroke", "2"}, {"shadow", "2,1,3"},
                 {"box", "yes"}, {"box-radius", "3"}, {"angle", "20"}, {"position", "tile"}});
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory creating text buffer", "failed to rotate watermark text",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
  EXPECT_TRUE(r.phase_seen[2]) << "no allocation of the effects ever failed";
  EXPECT_TRUE(r.phase_seen[3]) << "the turned stamp's allocation never failed";
}

TEST_P(AllocFailure, TextAutoColour) {
  const std::string in = this->in(), out = this->out();
  SettingsFor s({{"text", "Au"}, {"size", "10"}, {"color", "auto"}, {"position", "tile"}});
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory creating text buffer", "failed to write image to " + out};
  MatrixResult r;
  run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
  EXPECT_TRUE(r.phase_seen[2]);
}

TEST_P(AllocFailure, LogoShadow) {
  const std::string in = this->in(), mark = this->mark(), out = this->out();
  SettingsFor s({{"logo", mark.c_str()}, {"shadow", "2,2,2"}, {"scale", "2"}, {"angle", "15"}});
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "cannot read file: " + mark, "cannot decode image " + mark + " (",
                         "failed to resize watermark image", "failed to write image to " + out};
  MatrixResult r;
  run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
  EXPECT_TRUE(r.phase_seen[4]);
}

TEST_P(AllocFailure, Template) {
  // A PNG whose eXIf chunk names the artist.
  const std::string in = dir_ / "exif.png", out = this->out();
  ASSERT_TRUE(vt::write_png(in, vt::Image(30, 20, 0x406080FF)));
  ASSERT_TRUE(vt::write_bytes(
      in, vt::png_insert(vt::read_bytes(in),
                         vt::png_chunk("eXIf", vt::tiff_block(false, {{0x013B, 2, 4, 0x5A6F6500}})))));
  SettingsFor s({{"template", "yes"}, {"text", "{exif:Artist} {filename}"}, {"size", "8"}});
  const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                         "out of memory expanding the text's template",
                         "out of memory creating text buffer", "out of memory rendering a glyph",
                         "failed to write image to " + out};
  MatrixResult r;
  run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
  EXPECT_TRUE(r.phase_seen[1]) << "copying the EXIF block never failed";
  EXPECT_TRUE(r.phase_seen[2]) << "the expansion's buffer never failed";
}

#if VELLUM_HAVE_LIBWEBP
TEST_P(AllocFailure, WebpInAndOutInBands) {
  // A WebP with alpha and an EXIF block, read by rows into each output (a
  // BMP by the whole image); then a JPEG into WebP, written band by band.
  const std::string in = dir_ / "in.webp", jpg = dir_ / "in.jpg", out = this->out();
  vt::Image img(50, 70, 0x336699FF);
  for (int x = 0; x < 50; ++x) img.set(x, x % 70, 250, 200, 10, 128);
  vt::Bytes file;
  const vt::Bytes exif = vt::orientation_block(1);
  container_out meta;
  meta.exif = exif.data(), meta.exif_size = exif.size();
  const auto collect = [](void *ctx, void *data, int n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    static_cast<vt::Bytes *>(ctx)->insert(static_cast<vt::Bytes *>(ctx)->end(), p, p + n);
  };
  ASSERT_EQ(encode_webp(collect, &file, rgba_image{img.width, img.height, img.px.data()}, meta), 1);
  ASSERT_TRUE(vt::write_bytes(in, file));
  ASSERT_TRUE(vt::write_jpg(jpg, img, 90));
  SettingsFor s({{"text", "Vy"}, {"size", "12"}, {"metadata", "all"}});
  for (const std::string &from : {in, jpg}) {
    SCOPED_TRACE(from);
    const std::string to = from == in ? out : dir_ / "out.webp";
    const Phases phases = {"cannot read file: " + from, "cannot decode image " + from + " (",
                           "out of memory creating text buffer", "out of memory rendering a glyph",
                           "failed to write image to " + to};
    MatrixResult r;
    run_matrix([&] { return vellum_stamp_file(s.s, from.c_str(), to.c_str()); }, to, phases, &r,
               from == in);
    if (from == in) {
      EXPECT_TRUE(r.phase_seen[1]) << "the reader's allocations never failed";
    }
    EXPECT_TRUE(r.phase_seen[4]) << "no allocation of the writer ever failed";
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Outputs, AllocFailure, ::testing::Values(".png", ".jpg", ".bmp"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param + 1);
                         });

// BMP, TGA, PPM and GIF read by rows into a PNG, a band at a time: every
// failed allocation fails the job with its step's message, or is survived.
TEST(AllocFailureStbRows, EachInputInBands) {
  ASSERT_EQ(vellum_init(), 1);
  vt::TempDir dir;
  const int w = 8, h = 6;
  vt::Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(w), 0, uint8_t(h), 0, 24, 0};
  vt::Bytes ppm;
  vt::put_str(ppm, "P6 8 6 255\n");
  for (int i = 0; i < w * h * 3; ++i) {
    tga.push_back(uint8_t(i * 7));
    ppm.push_back(uint8_t(i * 5));
  }
  // A GIF whose LZW codes are each a clear code and a pixel: 3 bits each.
  vt::Bytes gif = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), 0, uint8_t(h), 0, 0x81, 0, 0};
  for (int i = 0; i < 12; ++i) gif.push_back(uint8_t(i * 20));
  const vt::Bytes frame = {0x2C, 0, 0, 0, 0, uint8_t(w), 0, uint8_t(h), 0, 0, 2};
  gif.insert(gif.end(), frame.begin(), frame.end());
  vt::Bytes lzw;
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < w * h; ++i) {
    acc |= (4u | uint32_t(i % 4) << 3) << bits;
    for (bits += 6; bits >= 8; bits -= 8, acc >>= 8) lzw.push_back(uint8_t(acc));
  }
  if (bits) lzw.push_back(uint8_t(acc));
  gif.push_back(uint8_t(lzw.size()));
  gif.insert(gif.end(), lzw.begin(), lzw.end());
  gif.push_back(0);
  gif.push_back(0x3B);
  const std::string bmp = dir / "in.bmp";
  ASSERT_TRUE(vt::write_bmp(bmp, vt::Image(w, h, 0x405060FF)));
  const std::vector<std::pair<std::string, vt::Bytes>> inputs = {
      {"in.bmp", vt::read_bytes(bmp)}, {"in.tga", tga}, {"in.ppm", ppm}, {"in.gif", gif}};
  SettingsFor s({{"text", "Hi"}, {"size", "8"}});
  for (const auto &input : inputs) {
    SCOPED_TRACE(input.first);
    const std::string in = dir / input.first, out = dir / "out.png";
    ASSERT_TRUE(vt::write_bytes(in, input.second));
    const Phases phases = {"cannot read file: " + in, "cannot decode image " + in + " (",
                           "out of memory creating text buffer", "out of memory rendering a glyph",
                           "failed to write image to " + out};
    MatrixResult r;
    run_matrix([&] { return vellum_stamp_file(s.s, in.c_str(), out.c_str()); }, out, phases, &r);
    EXPECT_TRUE(r.phase_seen[1]) << "no allocation of the reader ever failed";
  }
}

// The batch: a failed allocation costs at most the file it happened in.
TEST(AllocFailureBatch, SmallFolder) {
  ASSERT_EQ(vellum_init(), 1);
  vt::TempDir dir;
  const std::string in = dir / "in", out = dir / "out";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const std::vector<std::string> names = {"a.png", "b.bmp", "c.jpg"};
  ASSERT_TRUE(vt::write_png(in + "/a.png", vt::Image(24, 20, 0x102030FF)));
  ASSERT_TRUE(vt::write_bmp(in + "/b.bmp", vt::Image(18, 16, 0xA0B0C0FF)));
  ASSERT_TRUE(vt::write_jpg(in + "/c.jpg", vt::Image(16, 16, 0x808080FF)));
  auto op = [&] { return vellum_batch(in.c_str(), out.c_str(), "Hi", 10, VELLUM_POS_CENTER, 0.7f); };

  fail_alloc::reset();
  ASSERT_EQ(op(), 3) << vellum_last_error();
  const long count = fail_alloc::calls();
  ASSERT_EQ(fail_alloc::live(), 0);
  printf("[ matrix   ] %ld allocations, each failed with and without existing outputs\n", count);

  int partial = 0;
  for (long n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "outputs exist" : "no outputs");
      for (const std::string &name : names) {
        const std::string p = out + "/" + name;
        unlink(p.c_str());
        if (existing) {
          ASSERT_TRUE(vt::write_text(p, kPrevious));
        }
      }
      fail_alloc::reset();
      fail_alloc::fail_at(n);
      const int rc = op();
      EXPECT_EQ(fail_alloc::live(), 0) << "blocks leaked";
      EXPECT_FALSE(has_temp_file(out));
      // Exactly one file can be hit; the others are written all the same.
      EXPECT_GE(rc, 2);
      EXPECT_LE(rc, 3);
      if (rc > 0) {
        EXPECT_STREQ(vellum_last_error(), "");
      }
      int written = 0;
      for (const std::string &name : names) {
        const std::string p = out + "/" + name;
        vt::Image img;
        if (vt::read_image(p, &img)) {
          ++written;
        } else if (existing) {
          EXPECT_EQ(vt::read_bytes(p),
                    std::vector<uint8_t>(kPrevious, kPrevious + sizeof kPrevious - 1))
              << name;
        } else {
          EXPECT_FALSE(vt::file_exists(p)) << name;
        }
      }
      EXPECT_EQ(written, rc);
      if (rc == 2) ++partial;
    }
  }
  fail_alloc::reset();
  EXPECT_GT(partial, 0) << "no injected failure ever cost a file";
}

}  // namespace

// The settings calls: making, copying and filling a settings object, and a
// stamp from memory into memory with a turned, scaled logo given as bytes.
// Each failed allocation fails its call with a message, and nothing leaks.
TEST(AllocFailureSettings, SettingsAndMemoryStamp) {
  ASSERT_EQ(vellum_init(), 1);
  vt::TempDir dir;
  ASSERT_TRUE(vt::write_png(dir / "in.png", vt::Image(40, 30, 0x336699FF)));
  ASSERT_TRUE(vt::write_png(dir / "mark.png", vt::Image(6, 5, 0xFF000080)));
  const std::vector<uint8_t> in = vt::read_bytes(dir / "in.png");
  const std::vector<uint8_t> mark = vt::read_bytes(dir / "mark.png");
  std::vector<uint8_t> first;
  auto op = [&]() -> int {
    vellum_settings *s = vellum_settings_new();
    if (!s) return 0;
    int ok = vellum_set_data(s, "logo", mark.data(), mark.size()) &&
             vellum_set(s, "scale", "3") && vellum_set(s, "angle", "20") &&
             vellum_set(s, "background", "white") && vellum_set(s, "format", "jpeg");
    vellum_settings *c = ok ? vellum_settings_copy(s) : nullptr;
    vellum_settings_free(s);
    void *out = nullptr;
    size_t size = 0;
    ok = c && vellum_stamp_memory(c, in.data(), in.size(), &out, &size);
    if (ok && first.empty()) first.assign(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
    if (ok && std::vector<uint8_t>(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size) != first)
      ok = 0;
    vellum_free(out);
    vellum_settings_free(c);
    return ok;
  };
  fail_alloc::reset();
  ASSERT_EQ(op(), 1) << vellum_last_error();
  const long count = fail_alloc::calls();
  ASSERT_EQ(fail_alloc::live(), 0);
  int failures = 0;
  for (long n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    fail_alloc::reset();
    fail_alloc::fail_at(n);
    const int rc = op();
    EXPECT_EQ(fail_alloc::live(), 0) << "blocks leaked";
    if (rc == 0) {
      ++failures;
      EXPECT_NE(vellum_last_error()[0], '\0');
    }
  }
  fail_alloc::reset();
  // Only the sink's final trim may fail without failing the call.
  EXPECT_GE(failures, count - 1);
}
