// White-box tests of effects and templates in the band runs: a stroke, a
// shadow (its offset and blur reaching across band edges), a box, automatic
// colour (one copy, tiled copies over light and dark areas), a logo with a
// shadow and templated texts, run band by band, write exactly what the
// whole-image stages write, JPEG and PNG in and out; automatic colour's
// choices do not depend on where the bands split; stamps that cannot be
// made fail with the whole pipeline's message.
#include "internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

length px(double v) { return length{length::pixels, v}; }

// Wide enough that a band is 256 rows (three bands and a bit): light on the
// left and at the top, dark on the right and at the bottom, some noise, and
// with alpha an area of partly transparent pixels.
constexpr int kW = 1024, kH = 700;

vt::Image scene(bool alpha) {
  vt::Image img(kW, kH);
  uint32_t s = 7;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      s = s * 1664525u + 1013904223u;
      const bool light = x < kW / 2 && y < kH * 2 / 3;
      const int base = light ? 200 + (x + y) % 40 : 10 + (x * 3 + y) % 50;
      const int n = int(s >> 29);
      const uint8_t a = alpha && x > kW * 3 / 4 && y < kH / 3 ? uint8_t((x + y * 5) & 255) : 255;
      img.set(x, y, uint8_t(base + n), uint8_t(base + 2 * n), uint8_t(base - n), a);
    }
  return img;
}

Bytes png_of(const vt::Image &img) {
  Bytes b;
  EXPECT_EQ(png_write_stb(collect, &b, img.width, img.height, 4, img.px.data(), img.width * 4), 1);
  return b;
}

// A TIFF block with IFD0's Model and an Exif IFD with DateTimeOriginal.
Bytes camera_exif() {
  const std::string model("X100V", 6), date("2026:03:04 17:06:07", 20);
  // IFD0 at 8 (2 entries: 30 bytes), the Exif IFD at 38 (1 entry: 18), strings at 56.
  Bytes b = vt::tiff_block(false, {{0x0110, 2, 6, 56}, {0x8769, 4, 1, 38}});
  vt::put_be16(b, 1);
  vt::put_be16(b, 0x9003);
  vt::put_be16(b, 2);
  vt::put_be32(b, 20);
  vt::put_be32(b, 62);
  vt::put_be32(b, 0);
  vt::put_str(b, model);
  vt::put_str(b, date);
  return b;
}

class EffectBands : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(ensure_font_ready(), 1);
    const std::string path = dir_ / "scene.jpg";
    ASSERT_TRUE(vt::write_jpg(path, scene(false), 90));
    jpeg_ = vt::jpeg_insert(vt::read_bytes(path),
                            vt::jpeg_segment(0xE1, vt::exif_payload(camera_exif())));
    const Bytes exif = vt::exif_payload(camera_exif());
    png_ = vt::png_insert(png_of(scene(true)),
                          vt::png_chunk("eXIf", Bytes(exif.begin() + 6, exif.end())));
    vt::Image logo(90, 50);
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 90; ++x)
        logo.set(x, y, uint8_t(x * 2), 40, uint8_t(y * 5), (x / 10 + y / 10) % 2 ? 255 : 0);
    logo_ = png_of(logo);
  }
  // The job run in bands into a file, named `in.<ext>` for its template;
  // rc is the band run's result.
  Bytes banded(job j, const Bytes &input, int *rc) {
    const std::string in = dir_ / "in.img", out = dir_ / "out.img";
    EXPECT_TRUE(vt::write_bytes(in, input));
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    *rc = run_job_in_bands(j, input.data(), input.size());
    Bytes bytes = vt::read_bytes(out);
    unlink(out.c_str());
    return bytes;
  }
  Bytes whole(job j, const Bytes &input, int format) {
    const std::string in = dir_ / "in.img";
    j.input_path = in.c_str();
    return vt::whole_pipeline(j, input, format);
  }
  vt::TempDir dir_;
  Bytes jpeg_, png_, logo_;
};

struct Case {
  const char *what;
  std::function<void(job &)> set;
};

job base_job() {
  job j;
  j.text = "Effects (c) 2026";
  j.font_size = 64;
  j.opacity = 0.8f;
  j.color[0] = 250, j.color[1] = 200, j.color[2] = 40;
  return j;
}

TEST_F(EffectBands, BandsEqualTheWholeImage) {
  const std::vector<Case> cases = {
      {"stroke", [](job &j) { j.fx.stroke = px(5); j.font_size = 120; }},
      {"stroke turned, tiled",
       [](job &j) { j.fx.stroke = px(3); j.angle = 30; j.position = VELLUM_POS_TILE; }},
      {"shadow across band edges, tiled",
       [](job &j) {
         j.position = VELLUM_POS_TILE;
         j.fx.shadow = true;
         j.fx.shadow_x = px(14), j.fx.shadow_y = px(45), j.fx.shadow_blur = px(30);
         j.fx.shadow_opacity = 0.6f;
         j.fx.shadow_color[0] = 20, j.fx.shadow_color[2] = 120;
       }},
      {"shadow up and left, large text",
       [](job &j) {
         j.position = VELLUM_POS_CENTER;
         j.size_percent = 40;
         j.fx.shadow = true;
         j.fx.shadow_x = px(-25), j.fx.shadow_y = px(-60), j.fx.shadow_blur = px(12);
       }},
      {"box",
       [](job &j) {
         j.position = VELLUM_POS_CENTER;
         j.font_size = 150;
         j.fx.box = true;
         j.fx.box_padding = px(30), j.fx.box_radius = px(25);
         j.fx.box_opacity = 0.5f;
       }},
      {"auto colour, one copy over light and dark",
       [](job &j) { j.fx.color_auto = true; j.position = VELLUM_POS_CENTER; j.font_size = 140; }},
      {"auto colour, tiled", [](job &j) { j.fx.color_auto = true; j.position = VELLUM_POS_TILE; }},
      {"auto colour, top left (no rows read below it first)",
       [](job &j) { j.fx.color_auto = true; j.position = VELLUM_POS_TOP_LEFT; j.font_size = 90; }},
      {"auto colour, tiled tightly, turned, stroke colour and box",
       [](job &j) {
         j.fx.color_auto = true;
         j.position = VELLUM_POS_TILE;
         j.tile_gap = px(0);
         j.font_size = 40;
         j.angle = -20;
         j.fx.stroke_color_set = true;
         j.fx.stroke_color[0] = 255;
         j.fx.box = true;
         j.fx.box_opacity = 0.3f;
       }},
      {"logo with shadow, tiled",
       [this](job &j) {
         j.mark = mark_kind::logo;
         j.logo_data = logo_.data();
         j.logo_size = logo_.size();
         j.scale = 2.5f;
         j.position = VELLUM_POS_TILE;
         j.fx.shadow = true;
         j.fx.shadow_x = px(10), j.fx.shadow_y = px(30), j.fx.shadow_blur = px(20);
       }},
  };
  struct Pair {
    const char *what;
    const Bytes *input;
    int out_format;
    bool flatten;
  };
  const Pair pairs[] = {{"jpeg-jpeg", &jpeg_, FMT_JPEG, false},
                        {"png-png", &png_, FMT_PNG, false},
                        {"png-jpeg flattened", &png_, FMT_JPEG, true},
                        {"jpeg-png", &jpeg_, FMT_PNG, false}};
  for (const Case &c : cases) {
    for (const Pair &p : pairs) {
      SCOPED_TRACE(std::string(c.what) + ", " + p.what);
      job j = base_job();
      c.set(j);
      j.format = p.out_format;
      j.flatten = p.flatten;
      j.background[0] = 30, j.background[1] = 160, j.background[2] = 90;
      if (vt::skip_without_bands(*p.input)) continue;
      int rc = 0;
      const Bytes got = banded(j, *p.input, &rc);
      ASSERT_EQ(rc, 1);
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got == whole(j, *p.input, p.out_format));
    }
  }
}

TEST_F(EffectBands, TemplatesFillAsTheWholeImage) {
  const char *const texts[] = {
      "{width} x {height}",
      "{exif:Model}, {date:%d %B %Y at %H:%M}",
      "{filename}\n{date}",
      "{exif:Artist}",  // empty: nothing stamped, the image still written
  };
  struct Pair {
    const char *what;
    const Bytes *input;
    int out_format;
  };
  const Pair pairs[] = {{"jpeg-jpeg", &jpeg_, FMT_JPEG}, {"png-png", &png_, FMT_PNG}};
  for (const char *text : texts) {
    for (const Pair &p : pairs) {
      for (bool effects : {false, true}) {
        SCOPED_TRACE(std::string(text) + ", " + p.what + (effects ? ", stroke" : ""));
        job j = base_job();
        j.text = text;
        j.use_template = true;
        j.position = VELLUM_POS_TILE;
        if (effects) j.fx.stroke = px(2);
        j.format = p.out_format;
        if (vt::skip_without_bands(*p.input)) continue;
        int rc = 0;
        const Bytes got = banded(j, *p.input, &rc);
        ASSERT_EQ(rc, 1);
        ASSERT_FALSE(got.empty());
        const Bytes want = whole(j, *p.input, p.out_format);
        EXPECT_TRUE(got == want);
        // The filled text is what lands, not the template's own; an empty
        // one lands nothing.
        job other = j;
        const bool empty = std::string(text) == "{exif:Artist}";
        other.use_template = false;
        if (empty) other.opacity = 0;  // the image as decoded
        EXPECT_EQ(want == whole(other, *p.input, p.out_format), empty);
      }
    }
  }
}

// Automatic colour's choices, read band by band, for bands of any height:
// the same for every split, and both colours among tiled copies.
TEST_F(EffectBands, AutoColourChoicesDoNotDependOnTheBands) {
  const vt::Image img = scene(true);
  job j = base_job();
  j.fx.color_auto = true;
  j.position = VELLUM_POS_TILE;
  j.font_size = 48;
  stamp_part stamp;
  ASSERT_EQ(prepare_text_stamp(kW, kH, j, &stamp), 1);
  ASSERT_NE(stamp.dark.pixels, nullptr);
  const copy_grid g = copies_of(kW, kH, stamp.sw, stamp.sh, stamp.where);
  const size_t copies = size_t(g.xcount * g.ycount);
  ASSERT_GT(g.ycount, 3);
  std::vector<uint8_t> first;
  for (int rows : {kH, 1, 7, 16, 256}) {
    SCOPED_TRACE(rows);
    auto_color_sums sums;
    ASSERT_EQ(auto_color_begin(kW, kH, &stamp, &sums), 1);
    for (int y = 0; y < kH; y += rows) {
      const rgba_image band = {kW, std::min(rows, kH - y),
                               const_cast<unsigned char *>(img.px.data()) + size_t(y) * kW * 4};
      auto_color_add(&sums, band, y);
    }
    const std::vector<uint8_t> got(stamp.light, stamp.light + copies);
    if (first.empty()) {
      first = got;
      EXPECT_NE(std::count(got.begin(), got.end(), 0), 0);
      EXPECT_NE(std::count(got.begin(), got.end(), 1), 0);
    }
    EXPECT_EQ(got, first);
  }
}

// Stamps that cannot be made: the band run leaves nothing, or fails with
// the message and kind that the whole pipeline gives.
TEST_F(EffectBands, FailingStampsFailAsTheWholeImage) {
  const std::vector<Case> cases = {
      {"logo with a stroke",
       [this](job &j) {
         j.mark = mark_kind::logo, j.logo_data = logo_.data(), j.logo_size = logo_.size();
         j.fx.stroke = px(2);
       }},
      {"logo with a box",
       [this](job &j) {
         j.mark = mark_kind::logo, j.logo_data = logo_.data(), j.logo_size = logo_.size();
         j.fx.box = true;
       }},
      {"logo with auto colour",
       [this](job &j) {
         j.mark = mark_kind::logo, j.logo_data = logo_.data(), j.logo_size = logo_.size();
         j.fx.color_auto = true;
       }},
      {"logo that is not an image, with a shadow",
       [](job &j) {
         static const unsigned char kJunk[] = "not an image";
         j.mark = mark_kind::logo, j.logo_data = kJunk, j.logo_size = sizeof kJunk;
         j.fx.shadow = true;
       }},
      {"empty text with a stroke", [](job &j) { j.text = ""; j.fx.stroke = px(2); }},
  };
  for (const Case &c : cases) {
    for (const Bytes *input : {&jpeg_, &png_}) {
      SCOPED_TRACE(std::string(c.what) + (input == &jpeg_ ? ", jpeg" : ", png"));
      job j = base_job();
      c.set(j);
      // The whole image's message: its stamp stage on the decoded image.
      Bytes copy = *input;
      unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(copy.size()));
      memcpy(data, copy.data(), copy.size());
      rgba_image image = {0, 0, nullptr};
      int format = 0;
      ASSERT_EQ(decode_image(data, copy.size(), nullptr, &image, &format, nullptr, true,
                             metadata_mode::none, nullptr),
                1);
      heap_block owner(image.pixels);
      clear_err();
      ASSERT_EQ(j.mark == mark_kind::text ? stamp_text(&image, j) : stamp_logo(&image, j), 0);
      classify_err(VELLUM_ERROR_ARGUMENT);
      const std::string want = vellum_last_error();
      const int want_kind = vellum_last_error_kind();
      ASSERT_FALSE(want.empty());
      int rc = 0;
      clear_err();
      const Bytes got = banded(j, *input, &rc);
      EXPECT_TRUE(got.empty());
      if (rc == -1) {
        EXPECT_STREQ(vellum_last_error(), "");  // the whole pipeline then runs and says why
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(vellum_last_error()), want);
        EXPECT_EQ(vellum_last_error_kind(), want_kind);
      }
    }
  }
}

// Automatic colour with a copy taller than the rows a band run holds ahead
// (a first pass chooses the copies), and over noise, whose rows the PNG
// writer stores and so reads again from the top.
TEST_F(EffectBands, AutoColourFirstPassAndRowsReadAgain) {
  vt::Image wide(4096, 600);
  for (int y = 0; y < wide.height; ++y)
    for (int x = 0; x < wide.width; ++x) {
      const uint8_t v = uint8_t(((x / 300 + y / 150) % 2 ? 220 : 30) + (x + y) % 20);
      wide.set(x, y, v, v, uint8_t(255 - v), 255);
    }
  const std::string path = dir_ / "wide.jpg";
  ASSERT_TRUE(vt::write_jpg(path, wide, 90));
  const Bytes wide_jpeg = vt::read_bytes(path), wide_png = png_of(wide);
  vt::Image noise(kW, 300);
  uint32_t seed = 3;
  for (uint8_t &b : noise.px) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  const Bytes noise_png = png_of(noise);

  job tall = base_job();
  tall.fx.color_auto = true;
  tall.position = VELLUM_POS_CENTER;
  tall.text = "Tall";
  tall.font_size = 380;
  job tiled = base_job();
  tiled.fx.color_auto = true;
  tiled.position = VELLUM_POS_TILE;
  {
    stamp_part stamp;
    ASSERT_EQ(prepare_text_stamp(4096, 600, tall, &stamp), 1);
    band_colors colors;
    ASSERT_EQ(begin_band_colors(4096, 600, 4096 * 4, 64, &stamp, &colors), 1);
    EXPECT_EQ(colors.lookahead, -1);  // the first pass runs
  }
  struct Run {
    const char *what;
    const job *j;
    const Bytes *input;
    int out_format;
  };
  const Run runs[] = {{"tall, jpeg-jpeg", &tall, &wide_jpeg, FMT_JPEG},
                      {"tall, png-png", &tall, &wide_png, FMT_PNG},
                      {"tall, jpeg-png", &tall, &wide_jpeg, FMT_PNG},
                      {"tiled over noise, png-png", &tiled, &noise_png, FMT_PNG},
                      {"tiled over noise, png-jpeg", &tiled, &noise_png, FMT_JPEG}};
  for (const Run &r : runs) {
    SCOPED_TRACE(r.what);
    job j = *r.j;
    j.format = r.out_format;
    if (vt::skip_without_bands(*r.input)) continue;
    int rc = 0;
    const Bytes got = banded(j, *r.input, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_TRUE(got == whole(j, *r.input, r.out_format));
  }
}

// A damaged input with effects or automatic colour (whose first pass reads
// the rows before anything is written) ends as the plain job does: the same
// failure and message, or, where the whole image takes it, its bytes.
TEST_F(EffectBands, DamagedInputsEndAsWithoutEffects) {
  Bytes cut_png(png_.begin(), png_.begin() + long(png_.size() * 3 / 5));
  Bytes bad_png = png_;
  for (size_t i = png_.size() / 2; i < png_.size() / 2 + 64; ++i) bad_png[i] ^= 0x5A;
  Bytes bad_jpeg = jpeg_;
  for (size_t i = jpeg_.size() * 2 / 3; i < jpeg_.size() * 2 / 3 + 40; ++i) bad_jpeg[i] = 0xFF;
  const std::pair<const char *, const Bytes *> inputs[] = {
      {"png cut short", &cut_png}, {"png damaged", &bad_png}, {"jpeg damaged", &bad_jpeg}};
  const std::function<void(job &)> effects[] = {
      [](job &j) { j.fx.color_auto = true; },
      [](job &j) { j.fx.color_auto = true; j.position = VELLUM_POS_TILE; },
      [](job &j) { j.fx.stroke = px(3); }};
  for (const auto &entry : inputs) {
    const Bytes *input = entry.second;
    SCOPED_TRACE(entry.first);
    auto run = [&](const std::function<void(job &)> &set, Bytes *out) {
      job j = base_job();
      if (set) set(j);
      j.format = FMT_PNG;
      void *data = nullptr;
      size_t size = 0;
      j.input_data = input->data();
      j.input_size = input->size();
      j.output_data = &data;
      j.output_size = &size;
      clear_err();
      const int rc = run_job(j);
      if (rc == 1) out->assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
      VELLUM_FREE(data);
      return std::make_pair(rc, std::string(vellum_last_error()));
    };
    Bytes plain_bytes;
    const auto plain = run(nullptr, &plain_bytes);
    for (const auto &set : effects) {
      Bytes got_bytes;
      const auto got = run(set, &got_bytes);
      EXPECT_EQ(got, plain);
      if (got.first == 1) {
        job j = base_job();
        set(j);
        EXPECT_TRUE(got_bytes == vt::whole_pipeline(j, *input, FMT_PNG));
      }
    }
  }
}

}  // namespace
