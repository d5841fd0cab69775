// White-box tests of the band pipeline: a JPEG written band by band is the
// whole-image writer's bytes for any split into bands; a job run in bands
// (text or logo, any placement, sampling and size, files and memory, with a
// colour profile and metadata) writes exactly what the whole-image stages
// write; jobs that change format are left to the whole pipeline (turns and
// shrinks run through the row run's stages: test_stream_stages.cpp); and a
// decoder that fails midway leaves no output.
#include "internals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A photo-like picture: gradients, a hard edge and noise, so that every
// block codes differently.
vt::Image photo(int w, int h, uint32_t seed = 1) {
  vt::Image img(w, h);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int n = int(s >> 28) - 8;
      const int r = (x * 255) / std::max(w - 1, 1) + n, g = (y * 255) / std::max(h - 1, 1) - n;
      const int b = (x + 2 * y) % 97 < 40 ? 30 + n : 220 - n;
      img.set(x, y, clamp_channel(r), clamp_channel(g), clamp_channel(b), 255);
    }
  return img;
}

void collect(void *ctx, void *data, int size) {
  Bytes *out = static_cast<Bytes *>(ctx);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

TEST(JpegBandWriter, AnySplitGivesTheWholeWritersBytes) {
  struct Case {
    int w, h, subsampling;
    std::vector<int> bands;  // the last takes what is left
  };
  const Case cases[] = {
      {37, 41, 444, {8, 16, 8}},  {37, 41, 420, {16, 16}},     {37, 41, 422, {8, 24}},
      {1, 1, 444, {}},            {1, 1, 420, {}},             {130, 17, 420, {16}},
      {70, 100, 420, {48, 16, 32}}, {70, 100, 444, {96}},      {9, 33, 422, {32}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.subsampling);
    const vt::Image img = photo(c.w, c.h, c.w * 7 + c.h);
    jpeg_options opt;
    opt.quality = 87;
    opt.subsampling = c.subsampling;
    Bytes whole, banded;
    ASSERT_EQ(jpeg_write_rgba(collect, &whole, c.w, c.h, img.px.data(), opt), 1);
    jpeg_band_writer *w = jpeg_band_writer_open(collect, &banded, c.w, c.h, opt);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(jpeg_band_writer_mcu_rows(w), c.subsampling == 420 ? 16 : 8);
    int y = 0;
    for (int rows : c.bands) {
      ASSERT_EQ(jpeg_band_writer_put(w, img.at(0, y), rows), 1) << vellum_last_error();
      y += rows;
    }
    ASSERT_EQ(jpeg_band_writer_put(w, img.at(0, y), c.h - y), 1) << vellum_last_error();
    ASSERT_EQ(jpeg_band_writer_finish(w), 1);
    jpeg_band_writer_free(w);
    EXPECT_EQ(banded, whole);
  }
}

TEST(JpegBandWriter, RefusesBandsThatBreakAnMcuRow) {
  const vt::Image img = photo(20, 40);
  jpeg_options opt;
  opt.subsampling = 420;
  Bytes out;
  jpeg_band_writer *w = jpeg_band_writer_open(collect, &out, 20, 40, opt);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(jpeg_band_writer_put(w, img.px.data(), 8), 0);   // half an MCU row
  EXPECT_EQ(jpeg_band_writer_put(w, img.px.data(), 48), 0);  // past the end
  EXPECT_EQ(jpeg_band_writer_finish(w), 0);                  // rows missing
  ASSERT_EQ(jpeg_band_writer_put(w, img.px.data(), 32), 1);
  EXPECT_EQ(jpeg_band_writer_put(w, img.at(0, 32), 0), 0);
  ASSERT_EQ(jpeg_band_writer_put(w, img.at(0, 32), 8), 1);  // the rest may be short
  EXPECT_EQ(jpeg_band_writer_finish(w), 1);
  jpeg_band_writer_free(w);

  opt.progressive = true;
  EXPECT_EQ(jpeg_band_writer_open(collect, &out, 20, 40, opt), nullptr);
}
// The job on `input` run in bands into memory; empty when it was not.
Bytes banded(job j, const Bytes &input) {
  void *out = nullptr;
  size_t size = 0;
  j.input_data = input.data();
  j.input_size = input.size();
  j.output_path = nullptr;
  j.output_data = &out;
  j.output_size = &size;
  EXPECT_EQ(ensure_font_ready(), 1);
  const int rc = run_job_in_bands(j, input.data(), input.size());
  EXPECT_EQ(rc, 1) << vellum_last_error();
  if (rc != 1) return {};
  Bytes bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
  VELLUM_FREE(out);
  return bytes;
}

class StreamJob : public ::testing::Test {
 protected:
  void SetUp() override {
    vt::Image logo(23, 17, 0x00000000);
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 23; ++x)
        logo.set(x, y, uint8_t(x * 11), 200, uint8_t(y * 15), uint8_t((x + y) * 6 + 10));
    ASSERT_TRUE(vt::write_png(dir_ / "logo.png", logo));
    logo_ = dir_ / "logo.png";
  }
  Bytes jpeg(int w, int h, int quality) {
    const std::string path = dir_ / "in.jpg";
    EXPECT_TRUE(vt::write_jpg(path, photo(w, h, w + h), quality));
    return vt::read_bytes(path);
  }
  // The photo as a progressive JPEG written by ImageMagick (or cjpeg) with
  // `args`; empty when it cannot be made.
  Bytes progressive_jpeg(int w, int h, const std::string &args, bool cjpeg = false) {
    const std::string png = dir_ / "prog.png", out = dir_ / "prog.jpg";
    if (!vt::write_png(png, photo(w, h, w + h))) return {};
    const std::string cmd =
        (cjpeg ? "convert '" + png + "' ppm:- | cjpeg -progressive -quality 90 " + args +
                     " -outfile '" + out + "'"
               : "convert '" + png + "' -interlace JPEG -quality 90 " + args + " '" + out + "'") +
        " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return vt::read_bytes(out);
  }
  vt::TempDir dir_;
  std::string logo_;
};

TEST_F(StreamJob, BandsEqualTheWholeImage) {
  struct Case {
    const char *what;
    int w, h, in_quality;  // stb writes 4:2:0 at 90 and below
    int subsampling, position;
    const char *text;  // nullptr: the logo
    float angle, scale;
    int margin;        // -1: the default
    size_t cut = 0;    // > 0: the file cut to this many bytes
  };
  const Case cases[] = {
      {"1x1", 1, 1, 100, 444, VELLUM_POS_BOTTOM_RIGHT, "A", 0, 1, -1},
      {"odd, 4:2:0 in and out", 37, 29, 90, 420, VELLUM_POS_TOP_LEFT, "Vy", 0, 1, -1},
      {"several bands, corner", 1155, 866, 90, 444, VELLUM_POS_BOTTOM_RIGHT, "(c) 2026", 0, 1,
       -1},
      {"several bands, 4:2:0 out", 1155, 866, 90, 420, VELLUM_POS_BOTTOM_LEFT, "x", 0, 1, 7},
      {"4:2:2 out, centre, turned", 601, 515, 100, 422, VELLUM_POS_CENTER, "Turn\nme", 33, 1,
       -1},
      {"tiles over band edges", 700, 500, 90, 444, VELLUM_POS_TILE, "tile", 20, 1, 3},
      {"wide, top", 4001, 70, 90, 444, POS_TOP, "wide", 0, 1, -1},
      {"tall, right", 19, 2000, 100, 444, POS_RIGHT, "t", 90, 1, 0},
      {"logo, corner", 300, 257, 90, 444, VELLUM_POS_TOP_RIGHT, nullptr, 0, 1, -1},
      {"logo, scaled, tiled", 333, 400, 90, 420, VELLUM_POS_TILE, nullptr, 0, 2.5f, -1},
      {"logo, scaled, turned", 250, 300, 100, 444, POS_BOTTOM, nullptr, 45, 3, -1},
      {"stamp larger than image", 40, 24, 100, 444, VELLUM_POS_CENTER, "much too long", 0, 1,
       -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes input = jpeg(c.w, c.h, c.in_quality);
    if (c.cut) {
      ASSERT_LT(c.cut, input.size());
      input.resize(c.cut);
    }
    job j;
    j.jpeg_subsampling = c.subsampling;
    j.position = c.position;
    j.angle = c.angle;
    j.opacity = 0.7f;
    j.font_size = 24;
    if (c.margin >= 0) j.margin_x = j.margin_y = {length::pixels, double(c.margin)};
    if (c.text) {
      j.text = c.text;
    } else {
      j.mark = mark_kind::logo;
      j.logo_path = logo_.c_str();
      j.scale = c.scale;
      j.turn_logo = c.angle != 0;
    }
    EXPECT_EQ(banded(j, input), vt::whole_pipeline(j, input, FMT_JPEG));
  }
}

bool has_marker(const Bytes &b, uint8_t m) {
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return true;
  return false;
}

bool have_convert() {
  return std::system("command -v convert >/dev/null 2>&1 && command -v cjpeg >/dev/null 2>&1") == 0;
}

TEST_F(StreamJob, ProgressiveFilesInBandsEqualTheWholeImage) {
  if (!have_convert()) GTEST_SKIP() << "ImageMagick's convert or cjpeg is not installed";
  struct Case {
    const char *what;
    int w, h;
    const char *args;
    bool cjpeg = false;  // written by cjpeg, not ImageMagick
  };
  // Bands are about 1 MiB of pixels: 224 rows at a width of 1155.
  const Case cases[] = {
      {"4:2:0, several bands", 1155, 866, "-sampling-factor 2x2"},
      {"4:4:4, smaller than a band", 37, 29, "-sampling-factor 1x1"},
      {"grey, two bands", 700, 500, "-colorspace Gray"},
      {"4:2:2, restart intervals", 601, 515, "-sample 2x1 -restart 1", true},
      {"4:2:0, restart every 3 MCUs", 333, 250, "-sample 2x2 -restart 3B", true},
      {"4:2:0, one row of MCUs", 2001, 9, "-sampling-factor 2x2"},
  };
  const std::string out = dir_ / "out.jpg";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes input = progressive_jpeg(c.w, c.h, c.args, c.cjpeg);
    ASSERT_FALSE(input.empty());
    ASSERT_TRUE(has_marker(input, 0xC2));
    EXPECT_EQ(has_marker(input, 0xDD), strstr(c.args, "restart") != nullptr);
    job j;
    j.text = "(c) 2026 Example";
    j.font_size = 32;
    j.position = VELLUM_POS_BOTTOM_RIGHT;
    const Bytes expected = vt::whole_pipeline(j, input, FMT_JPEG);
    EXPECT_EQ(banded(j, input), expected);
    // Into a file too.
    j.output_path = out.c_str();
    ASSERT_EQ(run_job_in_bands(j, input.data(), input.size()), 1) << vellum_last_error();
    EXPECT_EQ(vt::read_bytes(out), expected);
  }
}

TEST_F(StreamJob, CutOrCorruptProgressiveFilesAreLeftToTheWholeImage) {
  if (!have_convert()) GTEST_SKIP() << "ImageMagick's convert or cjpeg is not installed";
  const Bytes good = progressive_jpeg(300, 200, "-sampling-factor 2x2");
  ASSERT_FALSE(good.empty());
  // Cut in a later scan, with its end marker put back: the whole image
  // decodes it as stb does.
  Bytes cut(good.begin(), good.begin() + good.size() * 2 / 3);
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  // The second scan's header with a spectral band that ends before it starts.
  Bytes bad_scan = good;
  size_t sos = 2;
  for (int seen = 0; seen < 2; ++sos)
    if (bad_scan[sos] == 0xFF && bad_scan[sos + 1] == 0xDA) ++seen;
  --sos;
  const size_t ns = bad_scan[sos + 4];
  bad_scan[sos + 5 + 2 * ns] = 63;
  bad_scan[sos + 6 + 2 * ns] = 1;
  struct Case {
    const char *what;
    const Bytes *bytes;
    const char *message;  // nullptr: the whole image decodes it
  };
  const Case cases[] = {
      {"cut, end marker put back", &cut, nullptr},
      {"bad scan header", &bad_scan, "cannot decode image (bad SOS)"},
  };
  ASSERT_EQ(ensure_font_ready(), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *out = nullptr;
    size_t size = 0;
    job j;
    j.text = "x";
    j.input_data = c.bytes->data();
    j.input_size = c.bytes->size();
    j.output_data = &out;
    j.output_size = &size;
    EXPECT_EQ(run_job_in_bands(j, c.bytes->data(), c.bytes->size()), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(run_job(j), c.message ? 0 : 1);
    if (c.message) {
      EXPECT_STREQ(vellum_last_error(), c.message);
    }
    VELLUM_FREE(out);
  }
}

TEST_F(StreamJob, CutFilesEndAsTheWholeImageDoes) {
  // Cut inside its scan: left to the whole image, which fails. Cut and given
  // its end marker back: the bands see the scan run out and leave the file
  // to stb's reading of it, which passes it (the marker ends the scan).
  Bytes cut = jpeg(300, 200, 90);
  cut.resize(9000);
  job j;
  j.text = "cut";
  void *out = nullptr;
  size_t size = 0;
  j.input_data = cut.data();
  j.input_size = cut.size();
  j.output_data = &out;
  j.output_size = &size;
  ASSERT_EQ(ensure_font_ready(), 1);
  EXPECT_EQ(run_job_in_bands(j, cut.data(), cut.size()), -1);
  EXPECT_EQ(run_job(j), 0);
  EXPECT_STREQ(vellum_last_error(), "cannot decode image (truncated file)");
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  j.input_data = cut.data();
  j.input_size = cut.size();
  EXPECT_EQ(run_job_in_bands(j, cut.data(), cut.size()), -1);
  EXPECT_STREQ(vellum_last_error(), "");
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(run_job(j), 1) << vellum_last_error();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size),
            vt::whole_pipeline(j, cut, FMT_JPEG));
  VELLUM_FREE(out);
}

TEST_F(StreamJob, FilesProfileAndMetadataAsTheWholeImage) {
  // An EXIF block (orientation 6, left as stored) and an ICC profile.
  const Bytes exif = vt::exif_payload(vt::orientation_block(6));
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  const Bytes profile = vt::icc_profile(700);
  icc.insert(icc.end(), profile.begin(), profile.end());
  Bytes segments = vt::jpeg_segment(0xE1, exif);
  const Bytes app2 = vt::jpeg_segment(0xE2, icc);
  segments.insert(segments.end(), app2.begin(), app2.end());
  const Bytes input = vt::jpeg_insert(jpeg(500, 300, 90), segments);
  const std::string in = dir_ / "meta.jpg", out = dir_ / "out.jpg";
  ASSERT_TRUE(vt::write_bytes(in, input));

  job j;
  j.text = "kept";
  j.auto_orient = false;
  j.metadata = metadata_mode::all;
  j.input_path = in.c_str();
  j.output_path = out.c_str();
  ASSERT_EQ(ensure_font_ready(), 1);
  ASSERT_EQ(run_job_in_bands(j, input.data(), input.size()), 1) << vellum_last_error();
  const Bytes expected = vt::whole_pipeline(j, input, FMT_JPEG);
  EXPECT_EQ(vt::read_bytes(out), expected);
  EXPECT_EQ(banded(j, input), expected);
  EXPECT_GT(expected.size(), input.size() / 4);
}

TEST_F(StreamJob, OtherFormatsAreLeftToTheWholeImage) {
  const Bytes plain = jpeg(64, 48, 90);
  const Bytes turned = vt::jpeg_insert(plain, vt::jpeg_segment(0xE1,
                                                  vt::exif_payload(vt::orientation_block(6))));
  const std::string png = dir_ / "in.png";
  ASSERT_TRUE(vt::write_png(png, photo(64, 48)));
  const Bytes png_bytes = vt::read_bytes(png);
  void *out = nullptr;
  size_t size = 0;
  auto base = [&] {
    job j;
    j.text = "x";
    j.output_data = &out;
    j.output_size = &size;
    return j;
  };
  ASSERT_EQ(ensure_font_ready(), 1);
  job j = base();
  j.auto_orient = false;
  EXPECT_EQ(run_job_in_bands(j, turned.data(), turned.size()), 1);
  VELLUM_FREE(out);
  j = base();
  j.jpeg_progressive = true;
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), -1);
  j = base();
  j.format = FMT_BMP;
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), -1);
  j.format = FMT_PNG;  // PNG out in bands only with the default writer
  j.png_level = 6;
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), -1);
  j = base();
  j.format = FMT_JPEG;  // a PNG into progressive JPEG
  j.jpeg_progressive = true;
  EXPECT_EQ(run_job_in_bands(j, png_bytes.data(), png_bytes.size()), -1);
  j = base();
  j.text = "";  // the whole pipeline gives the message of a failing stamp
  EXPECT_EQ(run_job_in_bands(j, plain.data(), plain.size()), -1);
  Bytes corrupt(plain.begin(), plain.begin() + 200);
  for (size_t i = 2; i < corrupt.size(); ++i) corrupt[i] = 0;  // no segment after the start
  EXPECT_EQ(run_job_in_bands(base(), corrupt.data(), corrupt.size()), -1);
}

}  // namespace

namespace {

// A source that gives one band of 16 rows, then fails.
struct failing_source {
  Bytes rows;
  int calls = 0;
};
int next_then_fail(void *ctx, const unsigned char **rows) {
  failing_source *s = static_cast<failing_source *>(ctx);
  *rows = s->rows.data();
  return s->calls++ == 0 ? 16 : -1;
}
int fill_failing(write_sink *sink, void *ctx) {
  return encode_jpeg_bands(sink, 20, 40, {ctx, next_then_fail}, nullptr, nullptr);
}

TEST(StreamWrite, ASourceFailingMidwayLeavesTheOldFile) {
  vt::TempDir dir;
  const std::string out = dir / "out.jpg";
  ASSERT_TRUE(vt::write_text(out, "old"));
  failing_source s;
  s.rows.assign(20 * 16 * 4, 128);
  EXPECT_EQ(save_filled(out.c_str(), fill_failing, &s), 0);
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(vt::read_bytes(out), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"out.jpg"});
  void *mem = nullptr;
  size_t size = 0;
  s.calls = 0;
  EXPECT_EQ(fill_to_memory(fill_failing, &s, &mem, &size), 0);
  EXPECT_EQ(mem, nullptr);
}

}  // namespace
