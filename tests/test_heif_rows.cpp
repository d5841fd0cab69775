// The HEIF row reader and the band runs it feeds: the rows are decode_heif's
// pixels and metadata on files made by libheif's encoder (sizes, odd sides,
// alpha, qualities, chroma, matrix and range, grey, irot and imir, a
// profile), band by band and again after a rewind; deeper files are
// declined; HEIC into JPEG and PNG in bands writes what the whole-image
// stages write; damaged and cut files end as the whole image does; runs
// side by side.
#include "internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "codec_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if !VELLUM_HAVE_LIBHEIF

TEST(HeifRows, BuildWithoutLibheifDeclines) {
  const unsigned char b[16] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'};
  row_reader r;
  container_meta meta;
  EXPECT_EQ(heif_rows_reader_open(b, sizeof b, &r, &meta), -1);
}

#else

// Gradients, edges and a little noise in every channel, alpha varying.
Bytes pattern(int w, int h) {
  Bytes px(size_t(w) * size_t(h) * 4);
  uint32_t s = uint32_t(w * 131 + h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      uint8_t *p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(x * 255 / std::max(1, w - 1) + (s >> 29));
      p[1] = uint8_t(y * 255 / std::max(1, h - 1));
      p[2] = uint8_t((x / 8 + y / 8) % 2 ? 210 : 30);
      p[3] = uint8_t((x * 7 + y * 3) % 256);
    }
  return px;
}

Bytes heic(int w, int h, vt::heif_options o = {}) {
  const Bytes px = pattern(w, h);
  return vt::heif_encode(px.data(), w, h, o);
}

// Every row through the reader, `band` rows a read (the last read shorter).
Bytes read_all(row_reader &r, int band) {
  Bytes out(size_t(r.width) * size_t(r.height) * 4);
  const size_t stride = size_t(r.width) * 4;
  for (int y = 0; y < r.height; y += band) {
    const int rows = std::min(band, r.height - y);
    EXPECT_EQ(r.read(r.ctx, out.data() + size_t(y) * stride, stride, rows), 1);
  }
  return out;
}

struct Case {
  const char *what;
  int w, h;
  vt::heif_options o;
};

// The rows, read in bands of 16 and after a rewind in bands of 7, are
// decode_heif's pixels, with its size and metadata.
void expect_rows_match(const Bytes &file) {
  rgba_image whole{};
  container_meta whole_meta;
  const char *why = nullptr;
  ASSERT_EQ(decode_heif(file.data(), file.size(), &whole, &whole_meta, &why), 1) << why;
  heap_block owner(whole.pixels);
  const Bytes expected(whole.pixels, whole.pixels + size_t(whole.width) * whole.height * 4);

  row_reader r;
  container_meta meta;
  ASSERT_EQ(heif_rows_reader_open(file.data(), file.size(), &r, &meta), 1);
  EXPECT_EQ(r.width, whole.width);
  EXPECT_EQ(r.height, whole.height);
  EXPECT_EQ(read_all(r, 16), expected);
  EXPECT_EQ(r.rewind(r.ctx), 1);
  EXPECT_EQ(read_all(r, 7), expected);
  unsigned char extra[4];
  EXPECT_EQ(r.read(r.ctx, extra, 4, 1), 0);  // nothing past the last row
  EXPECT_EQ(meta.orientation, whole_meta.orientation);
  EXPECT_EQ(meta.icc_size, whole_meta.icc_size);
  r.close(r.ctx);
}

TEST(HeifRows, RowsAreTheWholeDecodersPixels) {
  std::vector<Case> cases = {
      {"4:2:0 BT.601 full range", 64, 48, {}},
      {"odd width and height", 33, 17, {}},
      {"odd, taller than wide", 17, 61, {}},
      {"1x1", 1, 1, {}},
      {"several bands, quality 30", 300, 410, {30}},
      {"quality 95, BT.709 limited range", 129, 77, {95, "420", 1, false}},
      {"BT.601 limited range", 96, 64, {80, "420", 6, false}},
      {"alpha", 75, 50, {80, "420", 6, true, true}},
      {"alpha, limited range", 40, 31, {60, "420", 1, false, true}},
      {"4:4:4", 64, 40, {80, "444"}},
      {"4:2:2", 50, 30, {80, "422"}},
      {"grey", 45, 39, {80, "420", 6, true, false, 8, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = heic(c.w, c.h, c.o);
    ASSERT_FALSE(file.empty());
    expect_rows_match(file);
  }
  // Turned and mirrored by irot and imir (lossless RGB), which libheif applies;
  // a profile.
  for (int orientation : {1, 3, 6, 7}) {
    SCOPED_TRACE(orientation);
    const Bytes px = pattern(41, 23);
    const Bytes icc = orientation == 1 ? Bytes(300, 9) : Bytes{};  // carried as it stands
    const Bytes file = vt::heif_encode_rgb(px.data(), 41, 23, orientation, icc);
    ASSERT_FALSE(file.empty());
    expect_rows_match(file);
  }
}

TEST(HeifRows, DeeperSamplesAndOtherFilesAreDeclined) {
  vt::heif_options deep;
  deep.bits = 10;
  const Bytes ten = heic(64, 48, deep);
  ASSERT_FALSE(ten.empty());
  Bytes not_heif = heic(32, 32);
  not_heif.resize(200);  // the boxes cut short
  for (const Bytes &b : {ten, not_heif, Bytes(40, 0)}) {
    row_reader r;
    container_meta meta;
    EXPECT_EQ(heif_rows_reader_open(b.data(), b.size(), &r, &meta), -1);
    EXPECT_EQ(meta.icc, nullptr);
  }
  // 10 bits are the whole decoder's: it makes them 8.
  rgba_image img{};
  container_meta meta;
  const char *why = nullptr;
  EXPECT_EQ(decode_heif(ten.data(), ten.size(), &img, &meta, &why), 1) << why;
  VELLUM_FREE(img.pixels);
}

class HeifBands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  static job stamp_job(int format) {
    job j;
    j.text = "(c) 2026";
    j.position = VELLUM_POS_BOTTOM_RIGHT;
    j.font_size = 24;
    j.opacity = 0.7f;
    j.format = format;
    return j;
  }
  vt::TempDir dir_;
};

TEST_F(HeifBands, HeicIntoJpegAndPngEqualsTheWholeImage) {
  vt::heif_options alpha;
  alpha.alpha = true;
  const std::vector<std::pair<const char *, Bytes>> inputs = {
      {"odd, below a band", heic(37, 29)},
      {"several bands", heic(700, 900, {50})},
      {"alpha", heic(301, 203, alpha)},
  };
  for (const auto &[what, input] : inputs) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(input.empty());
    for (int format : {int(FMT_JPEG), int(FMT_PNG), 0}) {
      job j = stamp_job(format);
      j.flatten = format == FMT_JPEG;
      const Bytes expected = vt::whole_pipeline(j, input, format ? format : FMT_PNG);
      int rc = 0;
      EXPECT_EQ(vt::banded(j, input, &rc), expected) << format;
      EXPECT_EQ(rc, 1) << vellum_last_error();
    }
  }
}

TEST_F(HeifBands, DamagedAndCutFilesEndAsTheWholeImage) {
  const Bytes good = heic(400, 300, {60});
  ASSERT_FALSE(good.empty());
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (size_t keep : {good.size() / 2, good.size() * 3 / 4, good.size() - 1, size_t(300)})
    inputs.push_back(
        {"cut to " + std::to_string(keep), Bytes(good.begin(), good.begin() + long(keep))});
  for (size_t at : {good.size() / 2, good.size() - 200}) {
    Bytes b = good;
    for (size_t i = at; i < at + 24; ++i) b[i] ^= 0x5A;
    inputs.push_back({"damaged at " + std::to_string(at), b});
  }
  for (const auto &[what, input] : inputs) {
    SCOPED_TRACE(what);
    const std::string in = dir_ / "in.heic", out = dir_ / "out.png";
    ASSERT_TRUE(vt::write_bytes(in, input));
    job j = stamp_job(0);
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    // The whole image's own result.
    unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(input.size()));
    memcpy(data, input.data(), input.size());
    rgba_image image{};
    int format = 0;
    const bool decodes = decode_image(data, input.size(), in.c_str(), &image, &format) == 1;
    const std::string why = vellum_last_error();
    VELLUM_FREE(image.pixels);

    clear_err();
    const int rc = run_job_in_bands(j, input.data(), input.size());
    if (!decodes) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(vellum_last_error(), "");
      EXPECT_EQ(vt::list_dir(dir_.path()), std::vector<std::string>{"in.heic"});
      EXPECT_EQ(run_job(j), 0);
      EXPECT_EQ(std::string(vellum_last_error()), why);
    } else {
      // What decodes whole is taken in bands, to the same bytes.
      EXPECT_EQ(rc, 1) << vellum_last_error();
      j.output_path = nullptr;
      j.input_path = nullptr;
      EXPECT_EQ(vt::read_bytes(out), vt::whole_pipeline(j, input, FMT_PNG));
    }
    unlink(out.c_str());
  }
}

TEST_F(HeifBands, RunsSideBySideGiveTheSameBytes) {
  // libheif set up once per process, a context and decode per run.
  const Bytes input = heic(320, 240);
  ASSERT_FALSE(input.empty());
  const job j = stamp_job(FMT_JPEG);
  int rc = 0;
  const Bytes expected = vt::banded(j, input, &rc);
  ASSERT_EQ(rc, 1);
  std::vector<Bytes> got(4);
  std::vector<int> rcs(4, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = vt::banded(j, input, &rcs[i]); });
  for (std::thread &t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(rcs[i], 1);
    EXPECT_EQ(got[i], expected);
  }
}

#endif

}  // namespace
