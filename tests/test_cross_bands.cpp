// White-box tests of the crossed band runs: a PNG into JPEG and a JPEG into
// PNG run in bands write exactly what the whole-image stages write (sizes
// below and above a band, odd sizes, alpha flattened or not, grey, a
// profile and kept metadata, rows the PNG writer stores, files and
// memory); a PNG the row reader gives up on, or a JPEG whose scan runs out,
// leaves nothing and the job ends as the whole image does.
#include "internals.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

void collect(void *ctx, void *data, int size) {
  Bytes *out = static_cast<Bytes *>(ctx);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// A picture of `comp` channels: gradients and a little noise, or all noise
// (which stb's PNG writer stores rather than compresses); alpha varies.
Bytes picture(int w, int h, int comp, bool noise, uint32_t seed) {
  Bytes px(size_t(w) * size_t(h) * size_t(comp));
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comp; ++c) {
        s = s * 1664525u + 1013904223u;
        const int n = int(s >> 28);
        int v = noise ? int(s >> 24) : (x * 255 / std::max(w - 1, 1) + y * (c + 1) + n) & 255;
        if (comp == 4 && c == 3 && !noise) v = (x + y) % 3 == 0 ? 255 : (x * 7 + y * 3) & 255;
        px[(size_t(y) * size_t(w) + size_t(x)) * size_t(comp) + size_t(c)] = uint8_t(v);
      }
  return px;
}

Bytes png(int w, int h, int comp = 4, bool noise = false) {
  const Bytes px = picture(w, h, comp, noise, uint32_t(w * 31 + h));
  Bytes b;
  EXPECT_EQ(png_write_stb(collect, &b, w, h, comp, px.data(), w * comp), 1);
  return b;
}
class CrossBands : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  Bytes jpeg(int w, int h, bool noise = false, int quality = 90) {
    vt::Image img(w, h);
    const Bytes px = picture(w, h, 4, noise, uint32_t(w + h));
    img.px = px;
    for (size_t i = 3; i < img.px.size(); i += 4) img.px[i] = 255;
    const std::string path = dir_ / "src.jpg";
    EXPECT_TRUE(vt::write_jpg(path, img, quality));
    Bytes b = vt::read_bytes(path);
    unlink(path.c_str());
    return b;
  }
  vt::TempDir dir_;
};

// A PNG's iCCP and eXIf (orientation 6) chunks; a JPEG's APP1 and APP2.
Bytes png_meta(const Bytes &png_bytes) {
  const Bytes icc = vt::icc_profile(900);
  uLongf zn = compressBound(uLong(icc.size()));
  Bytes iccp = {'p', 0, 0};
  Bytes z(zn);
  EXPECT_EQ(compress2(z.data(), &zn, icc.data(), uLong(icc.size()), 6), Z_OK);
  iccp.insert(iccp.end(), z.begin(), z.begin() + long(zn));
  Bytes chunks = vt::png_chunk("iCCP", iccp);
  const Bytes exif = vt::exif_payload(vt::orientation_block(6));
  const Bytes exif_chunk = vt::png_chunk("eXIf", Bytes(exif.begin() + 6, exif.end()));
  chunks.insert(chunks.end(), exif_chunk.begin(), exif_chunk.end());
  return vt::png_insert(png_bytes, chunks);
}

Bytes jpeg_meta(const Bytes &jpeg_bytes) {
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  const Bytes profile = vt::icc_profile(700);
  icc.insert(icc.end(), profile.begin(), profile.end());
  Bytes segments = vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6)));
  const Bytes app2 = vt::jpeg_segment(0xE2, icc);
  segments.insert(segments.end(), app2.begin(), app2.end());
  return vt::jpeg_insert(jpeg_bytes, segments);
}

struct Case {
  const char *what;
  Bytes input;
  bool flatten = false;
  bool kept = false;  // metadata kept, pixels as stored
  int subsampling = 0;
};

void run_cases(CrossBands *t, const std::vector<Case> &cases, int out_format,
               const char *file_name) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (vt::skip_without_bands(c.input)) continue;
    job j;
    j.text = "(c) 2026";
    j.position = VELLUM_POS_BOTTOM_RIGHT;
    j.font_size = 24;
    j.opacity = 0.7f;
    j.format = out_format;
    j.flatten = c.flatten;
    j.background[0] = 250, j.background[1] = 20, j.background[2] = 90;
    j.jpeg_subsampling = c.subsampling;
    if (c.kept) {
      j.auto_orient = false;
      j.metadata = metadata_mode::all;
    }
    const Bytes expected = vt::whole_pipeline(j, c.input, out_format);
    int rc = 0;
    EXPECT_EQ(vt::banded(j, c.input, &rc), expected);
    EXPECT_EQ(rc, 1) << vellum_last_error();
    j.format = 0;  // the format from the file's name
    EXPECT_EQ(vt::banded_file(j, c.input, t->dir_, file_name, &rc), expected);
    EXPECT_EQ(rc, 1) << vellum_last_error();
  }
}

TEST_F(CrossBands, PngIntoJpegEqualsTheWholeImage) {
  std::vector<Case> cases;
  cases.push_back({"1x1", png(1, 1)});
  cases.push_back({"odd, below a band", png(37, 29)});
  cases.push_back({"odd, several bands, alpha kept as is", png(1001, 1333)});
  cases.push_back({"alpha flattened, 4:2:0", png(777, 901), true, false, 420});
  cases.push_back({"grey", png(513, 700, 1)});
  cases.push_back({"grey and alpha, flattened", png(300, 277, 2), true});
  cases.push_back({"noise", png(500, 700, 4, true), true});
  cases.push_back({"profile and metadata", png_meta(png(520, 700)), false, true});
  run_cases(this, cases, FMT_JPEG, "out.jpg");
}

TEST_F(CrossBands, JpegIntoPngEqualsTheWholeImage) {
  std::vector<Case> cases;
  cases.push_back({"1x1", jpeg(1, 1)});
  cases.push_back({"odd, below a band", jpeg(37, 29)});
  cases.push_back({"odd, several bands", jpeg(1001, 1333)});
  cases.push_back({"4:4:4 in", jpeg(513, 301, false, 100)});
  cases.push_back({"profile and metadata", jpeg_meta(jpeg(520, 700)), false, true});
  run_cases(this, cases, FMT_PNG, "out.png");
  // Noise the PNG writer stores: the rows are read twice (the decoder
  // opened again), in a file larger than the pixels.
  cases = {{"noise: stored", jpeg(600, 700, true, 100)}};
  run_cases(this, cases, FMT_PNG, "out.png");
  int rc = 0;
  job j;
  j.text = "x";
  j.format = FMT_PNG;
  EXPECT_GT(vt::banded(j, cases[0].input, &rc).size(), size_t(600) * 700 * 4);
}

TEST_F(CrossBands, ACorruptPngIntoJpegEndsAsTheWholeImage) {
  // Large enough for several bands, so that the run gives up after writing.
  Bytes input = png(600, 900);
  for (size_t i = input.size() * 3 / 4; i < input.size() * 3 / 4 + 16; ++i) input[i] ^= 0xA5;
  const std::string in = dir_ / "in.png", out = dir_ / "out.jpg";
  ASSERT_TRUE(vt::write_bytes(in, input));
  job j;
  j.text = "x";
  j.input_path = in.c_str();
  j.output_path = out.c_str();
  // The whole image's own result.
  unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(input.size()));
  memcpy(data, input.data(), input.size());
  rgba_image image = {0, 0, nullptr};
  int format = 0;
  const bool decodes = decode_image(data, input.size(), in.c_str(), &image, &format, nullptr,
                                    true, metadata_mode::none, nullptr) == 1;
  const std::string why = vellum_last_error();
  VELLUM_FREE(image.pixels);
  ASSERT_FALSE(decodes);

  clear_err();
  EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), -1);
  EXPECT_STREQ(vellum_last_error(), "");
  EXPECT_EQ(vt::list_dir(dir_.path()), std::vector<std::string>{"in.png"});
  EXPECT_EQ(run_job(j), 0);
  EXPECT_EQ(std::string(vellum_last_error()), why);
  EXPECT_EQ(vt::list_dir(dir_.path()), std::vector<std::string>{"in.png"});
}

TEST_F(CrossBands, AJpegCutMidwayEndsAsTheWholeImage) {
  // Cut inside its scan and given its end marker back: the bands see the
  // scan run out after rows are written (compressed and stored PNG, and
  // JPEG), give up with nothing written, and stb's reading of the cut file
  // decides, which here passes it.
  struct Out {
    const char *what;
    bool noise;
    const char *name;
    int format;
  };
  const Out outs[] = {{"png", false, "out.png", FMT_PNG},
                      {"png, stored", true, "out.png", FMT_PNG},
                      {"jpeg", false, "out.jpg", FMT_JPEG}};
  for (const Out &o : outs) {
    SCOPED_TRACE(o.what);
    Bytes cut = jpeg(600, 900, o.noise, 100);
    cut.resize(cut.size() * 3 / 4);
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    const std::string in = dir_ / "in.jpg", out = dir_ / o.name;
    ASSERT_TRUE(vt::write_bytes(in, cut));
    job j;
    j.text = "x";
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    clear_err();
    EXPECT_EQ(run_job_in_bands(j, cut.data(), cut.size()), -1);
    EXPECT_STREQ(vellum_last_error(), "");
    EXPECT_EQ(vt::list_dir(dir_.path()), std::vector<std::string>{"in.jpg"});
    EXPECT_EQ(run_job(j), 1) << vellum_last_error();
    EXPECT_EQ(vt::read_bytes(out), vt::whole_pipeline(j, cut, o.format));
    unlink(out.c_str());
    unlink(in.c_str());
  }
}

TEST_F(CrossBands, OtherCrossedJobsAreLeftToTheWholeImage) {
  const Bytes p = png(64, 48), jp = jpeg(64, 48);
  void *out = nullptr;
  size_t size = 0;
  job j;
  j.text = "x";
  j.output_data = &out;
  j.output_size = &size;
  j.format = FMT_JPEG;
  j.jpeg_optimize = true;
  EXPECT_EQ(run_job_in_bands(j, p.data(), p.size()), -1);
  j.jpeg_optimize = false;
  j.format = FMT_PNG;
  j.png_level = 9;
  EXPECT_EQ(run_job_in_bands(j, jp.data(), jp.size()), -1);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
