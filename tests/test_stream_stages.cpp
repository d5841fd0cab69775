// White-box tests of the band runs' stages before the stamp: the turn gives
// every orientation's upright pixels and the shrink exactly shrink_image's,
// for any split of the reads and after a rewind; a job that turns, shrinks
// or both, from PNG or JPEG into PNG or JPEG, runs in bands and writes
// exactly what the whole-image stages write; inputs that fail or that the
// readers give up on end as the whole image ends them.
#include "internals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gradients with a little noise; alpha varies unless `opaque`.
Bytes picture(int w, int h, bool opaque, bool noise = false, uint32_t seed = 1) {
  Bytes px(size_t(w) * size_t(h) * 4);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t *p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      for (int c = 0; c < 4; ++c) {
        s = s * 1664525u + 1013904223u;
        p[c] = noise ? uint8_t(s >> 24)
                     : uint8_t((x * 255 / std::max(w - 1, 1) + y * (c + 2) + int(s >> 28)) & 255);
      }
      if (!opaque && !noise) p[3] = (x + y) % 3 == 0 ? 255 : uint8_t((x * 7 + y * 3) & 255);
      if (opaque) p[3] = 255;
    }
  return px;
}

// --- The stages on their own -------------------------------------------------

// A row_reader over pixels in memory.
struct memory_rows {
  const Bytes *px;
  int width, height, y = 0;
};
int memory_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  memory_rows *m = static_cast<memory_rows *>(ctx);
  if (rows > m->height - m->y) return 0;
  const size_t row = size_t(m->width) * 4;
  for (int i = 0; i < rows; ++i, ++m->y) memcpy(dst + size_t(i) * stride, &(*m->px)[m->y * row], row);
  return 1;
}
int memory_rewind(void *ctx) {
  static_cast<memory_rows *>(ctx)->y = 0;
  return 1;
}
row_reader memory_reader(memory_rows *m) {
  row_reader r;
  r.ctx = m;
  r.width = m->width;
  r.height = m->height;
  r.read = memory_read;
  r.rewind = memory_rewind;
  return r;
}

// All of a stage's rows, read in pieces of 1, 2, 3, ... rows (the last one
// what is left), with a stride wider than the rows.
Bytes read_all(const row_reader &r) {
  const size_t row = size_t(r.width) * 4, stride = row + 12;
  Bytes strided(stride * size_t(r.height)), out;
  int y = 0;
  for (int piece = 1; y < r.height; ++piece) {
    const int n = std::min(piece, r.height - y);
    EXPECT_EQ(r.read(r.ctx, strided.data() + size_t(y) * stride, stride, n), 1);
    y += n;
  }
  for (int i = 0; i < r.height; ++i)
    out.insert(out.end(), strided.begin() + long(size_t(i) * stride),
               strided.begin() + long(size_t(i) * stride + row));
  return out;
}

// Upright pixel (x, y) of a stored w x h image, as EXIF defines each
// orientation.
uint32_t upright_pixel(const Bytes &px, int w, int h, int o, int x, int y) {
  int sx = x, sy = y;
  switch (o) {
    case 2: sx = w - 1 - x; break;
    case 3: sx = w - 1 - x, sy = h - 1 - y; break;
    case 4: sy = h - 1 - y; break;
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = h - 1 - x; break;
    case 7: sx = w - 1 - y, sy = h - 1 - x; break;
    case 8: sx = w - 1 - y, sy = x; break;
  }
  uint32_t v;
  memcpy(&v, &px[(size_t(sy) * size_t(w) + size_t(sx)) * 4], 4);
  return v;
}

TEST(TurnStage, EveryOrientationGivesTheUprightPixels) {
  struct Case {
    const char *what;
    int w, h;
    bool opaque;
    int translucent_row;  // an opaque image but for one pixel of this row
  };
  // Odd sides, sides past the gather's 64-pixel tiles; opaque images are
  // kept at 3 bytes a pixel, spread to 4 where a pixel that is not comes
  // after the first rows read.
  const Case cases[] = {{"7x5 with alpha", 7, 5, false, -1},
                        {"131x67 opaque", 131, 67, true, -1},
                        {"1x9 opaque", 1, 9, true, -1},
                        {"64x1500, one pixel not opaque after a thousand rows", 64, 1500, true,
                         1400}};
  for (const Case &c : cases) {
    const int w = c.w, h = c.h;
    Bytes px = picture(w, h, c.opaque, !c.opaque, uint32_t(w * h));
    if (c.translucent_row >= 0) px[(size_t(c.translucent_row) * size_t(w) + 5) * 4 + 3] = 254;
    for (int o = 2; o <= 8; ++o) {
      SCOPED_TRACE(std::string(c.what) + ", orientation " + std::to_string(o));
      const bool swaps = o >= 5;
      const int uw = swaps ? h : w, uh = swaps ? w : h;
      Bytes expected;
      for (int y = 0; y < uh; ++y)
        for (int x = 0; x < uw; ++x) {
          const uint32_t v = upright_pixel(px, w, h, o, x, y);
          expected.insert(expected.end(), reinterpret_cast<const uint8_t *>(&v),
                          reinterpret_cast<const uint8_t *>(&v) + 4);
        }
      memory_rows m = {&px, w, h};
      row_reader turned;
      ASSERT_EQ(turn_rows_open(memory_reader(&m), o, &turned), 1);
      EXPECT_EQ(turned.width, uw);
      EXPECT_EQ(turned.height, uh);
      EXPECT_EQ(read_all(turned), expected);
      ASSERT_EQ(turned.rewind(turned.ctx), 1);
      EXPECT_EQ(read_all(turned), expected);
      EXPECT_EQ(turned.read(turned.ctx, nullptr, 0, 1), 0) << "a row past the last";
      turned.close(turned.ctx);
      // The whole image's turn agrees.
      unsigned char *copy = static_cast<unsigned char *>(VELLUM_MALLOC(px.size()));
      memcpy(copy, px.data(), px.size());
      int cw = w, ch = h;
      ASSERT_TRUE(orient_upright(&copy, &cw, &ch, o));
      EXPECT_EQ(Bytes(copy, copy + px.size()), expected);
      EXPECT_EQ(cw, uw);
      VELLUM_FREE(copy);
    }
  }
}

TEST(TurnStage, AReaderThatGivesUpFailsTheOpen) {
  const Bytes px = picture(9, 6, true);
  memory_rows m = {&px, 9, 6};
  row_reader short_reader = memory_reader(&m);
  short_reader.height = 7;  // one row more than it holds
  row_reader turned;
  EXPECT_EQ(turn_rows_open(short_reader, 6, &turned), 0);
}

TEST(ShrinkStage, GivesShrinkImagesPixels) {
  struct Case {
    int w, h, ow, oh;
  };
  const Case cases[] = {
      {40, 30, 20, 15},   {101, 77, 34, 26},  {300, 17, 41, 3},   {57, 211, 57, 70},
      {211, 57, 70, 57},  {900, 1, 400, 1},   {1, 900, 1, 400},   {64, 48, 1, 1},
      {33, 333, 7, 111},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
                 std::to_string(c.ow) + "x" + std::to_string(c.oh));
    const Bytes px = picture(c.w, c.h, false, false, uint32_t(c.w + c.h));
    rgba_image whole = {c.w, c.h, static_cast<unsigned char *>(VELLUM_MALLOC(px.size()))};
    memcpy(whole.pixels, px.data(), px.size());
    ASSERT_EQ(shrink_image(&whole, c.ow, c.oh), 1);
    const Bytes expected(whole.pixels, whole.pixels + size_t(c.ow) * size_t(c.oh) * 4);
    VELLUM_FREE(whole.pixels);
    memory_rows m = {&px, c.w, c.h};
    row_reader shrunk;
    ASSERT_EQ(shrink_rows_open(memory_reader(&m), c.ow, c.oh, &shrunk), 1);
    EXPECT_EQ(read_all(shrunk), expected);
    EXPECT_EQ(m.y, c.h) << "every source row read";
    ASSERT_EQ(shrunk.rewind(shrunk.ctx), 1);
    EXPECT_EQ(read_all(shrunk), expected);
    shrunk.close(shrunk.ctx);
  }
}

// --- Jobs in bands -----------------------------------------------------------

Bytes png(int w, int h, bool opaque = false, bool noise = false) {
  const Bytes px = picture(w, h, opaque, noise, uint32_t(w * 31 + h));
  Bytes b;
  EXPECT_EQ(png_write_stb(
                [](void *ctx, void *data, int size) {
                  Bytes *out = static_cast<Bytes *>(ctx);
                  out->insert(out->end(), static_cast<uint8_t *>(data),
                              static_cast<uint8_t *>(data) + size);
                },
                &b, w, h, 4, px.data(), w * 4),
            1);
  return b;
}

Bytes png_turned(const Bytes &png_bytes, int orientation) {
  return vt::png_insert(png_bytes, vt::png_chunk("eXIf", vt::orientation_block(orientation)));
}

Bytes jpeg_turned(const Bytes &jpeg_bytes, int orientation) {
  return vt::jpeg_insert(
      jpeg_bytes, vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(orientation))));
}

class StagesJob : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  Bytes jpeg(int w, int h) {
    vt::Image img(w, h);
    img.px = picture(w, h, true, false, uint32_t(w + h));
    const std::string path = dir_ / "src.jpg";
    EXPECT_TRUE(vt::write_jpg(path, img, 90));
    Bytes b = vt::read_bytes(path);
    unlink(path.c_str());
    return b;
  }
  // The job run in bands into memory, and into a file named for the output
  // format: both must be the whole pipeline's bytes, written in bands.
  void expect_whole_bytes(job j, const Bytes &input, int out_format) {
    if (vt::skip_without_bands(input) || vt::skip_unwritable(out_format)) return;
    j.format = out_format;
    const Bytes expected = vt::whole_pipeline(j, input, out_format);
    void *out = nullptr;
    size_t size = 0;
    j.input_data = input.data();
    j.input_size = input.size();
    j.output_data = &out;
    j.output_size = &size;
    EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), 1) << vellum_last_error();
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size), expected);
    VELLUM_FREE(out);
    const std::string in = dir_ / "in",
                      path = dir_ / (out_format == FMT_JPEG   ? "o.jpg"
                                     : out_format == FMT_WEBP ? "o.webp"
                                                              : "o.png");
    ASSERT_TRUE(vt::write_bytes(in, input));
    j.format = 0;
    j.input_data = nullptr;
    j.input_path = in.c_str();
    j.output_path = path.c_str();
    EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), 1) << vellum_last_error();
    EXPECT_EQ(vt::read_bytes(path), expected);
    unlink(path.c_str());
  }
  static job text_job() {
    job j;
    j.text = "(c) 2026";
    j.position = VELLUM_POS_BOTTOM_RIGHT;
    j.font_size = 12;
    j.opacity = 0.7f;
    return j;
  }
  vt::TempDir dir_;
};

TEST_F(StagesJob, EveryOrientationInBandsEqualsTheWholeImage) {
  struct Input {
    const char *what;
    Bytes bytes;
    bool jpeg;
  };
  // Odd sides, so that a swap shows; the larger ones run several bands.
  const Input inputs[] = {{"PNG with alpha", png(37, 23), false},
                          {"PNG, several bands", png(500, 701), false},
                          {"JPEG", jpeg(45, 29), true},
                          {"JPEG, several bands", jpeg(703, 501), true}};
  for (const Input &in : inputs) {
    const bool large = in.bytes.size() > 100000;
    for (int o = 1; o <= 8; ++o) {
      if (large && o != 2 && o != 3 && o != 6) continue;
      SCOPED_TRACE(std::string(in.what) + ", orientation " + std::to_string(o));
      const Bytes input = in.jpeg ? jpeg_turned(in.bytes, o) : png_turned(in.bytes, o);
      for (int out_format : {FMT_JPEG, FMT_PNG}) {
        SCOPED_TRACE(out_format == FMT_JPEG ? "into JPEG" : "into PNG");
        expect_whole_bytes(text_job(), input, out_format);
      }
    }
  }
}

TEST_F(StagesJob, ShrinksInBandsEqualTheWholeImage) {
  struct Case {
    const char *what;
    int w, h, max_w, max_h;
  };
  const Case cases[] = {
      {"half", 301, 203, 150, 0},
      {"a third, by height", 203, 301, 0, 100},
      {"by 7.3, both limits", 730, 511, 100, 300},
      {"slightly, several bands", 801, 601, 0, 560},
      {"width alone (the height stays 1)", 900, 1, 400, 0},
      {"height alone (the width stays 1)", 1, 900, 0, 400},
      {"no shrink: fits already", 57, 43, 57, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    job j = text_job();
    j.max_width = c.max_w;
    j.max_height = c.max_h;
    for (int out_format : {FMT_JPEG, FMT_PNG}) {
      SCOPED_TRACE(out_format == FMT_JPEG ? "into JPEG" : "into PNG");
      {
        SCOPED_TRACE("PNG with alpha in");
        expect_whole_bytes(j, png(c.w, c.h), out_format);
      }
      {
        SCOPED_TRACE("JPEG in");
        expect_whole_bytes(j, jpeg(c.w, c.h), out_format);
      }
    }
  }
  // Flattened onto a colour for JPEG, as the whole pipeline flattens the
  // shrunk image.
  job j = text_job();
  j.max_width = 99;
  j.flatten = true;
  j.background[0] = 250, j.background[1] = 20, j.background[2] = 90;
  expect_whole_bytes(j, png(331, 250), FMT_JPEG);
}

TEST_F(StagesJob, ATurnWithAShrinkInBandsEqualsTheWholeImage) {
  // The limits bind on the upright image: 700 x 300 stored, 300 x 700 upright
  // for 5 to 8.
  for (int o : {3, 5, 6, 7, 8}) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    job j = text_job();
    j.max_width = 200;
    j.max_height = 450;
    for (int out_format : {FMT_JPEG, FMT_PNG}) {
      expect_whole_bytes(j, png_turned(png(701, 301), o), out_format);
      expect_whole_bytes(j, jpeg_turned(jpeg(701, 301), o), out_format);
    }
  }
  // A logo, and metadata kept (the EXIF block as the whole pipeline keeps
  // it for turned pixels) beside a profile.
  Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  const Bytes profile = vt::icc_profile(700);
  icc.insert(icc.end(), profile.begin(), profile.end());
  const Bytes with_meta = vt::jpeg_insert(jpeg_turned(jpeg(333, 211), 6),
                                          vt::jpeg_segment(0xE2, icc));
  vt::Image logo(21, 13, 0x20C040A0);
  ASSERT_TRUE(vt::write_png(dir_ / "logo.png", logo));
  const std::string logo_path = dir_ / "logo.png";
  job j;
  j.mark = mark_kind::logo;
  j.logo_path = logo_path.c_str();
  j.position = VELLUM_POS_TILE;
  j.metadata = metadata_mode::all;
  j.max_width = 150;
  expect_whole_bytes(j, with_meta, FMT_JPEG);
  expect_whole_bytes(j, with_meta, FMT_PNG);
}

// The stamp's work in bands (effects, automatic colour, a template that
// reads the size) on the rows the stages give: a turned and a shrunk image,
// into each format written in bands.
TEST_F(StagesJob, EffectsAndTemplatesOnTurnedAndShrunkRowsEqualTheWholeImage) {
  const auto px = [](double v) { return length{length::pixels, v}; };
  job auto_stroke = text_job();
  auto_stroke.fx.color_auto = true;
  auto_stroke.fx.stroke = px(2);
  auto_stroke.position = VELLUM_POS_TILE;
  auto_stroke.font_size = 30;
  job templated = text_job();
  templated.text = "{width} x {height}";
  templated.use_template = true;
  templated.fx.shadow = true;
  templated.fx.shadow_x = px(5), templated.fx.shadow_y = px(-9), templated.fx.shadow_blur = px(6);
  templated.max_width = 260;
  const Bytes turned_jpeg = jpeg_turned(jpeg(703, 501), 6);
  const Bytes turned_png = png_turned(png(500, 301), 8);
  for (const job &j : {auto_stroke, templated}) {
    SCOPED_TRACE(j.use_template ? "template, shadow, shrink" : "automatic colour, stroke, tiled");
    for (int out_format : {FMT_JPEG, FMT_PNG, FMT_WEBP}) {
      SCOPED_TRACE(format_name(out_format));
      expect_whole_bytes(j, turned_jpeg, out_format);
      expect_whole_bytes(j, turned_png, out_format);
    }
  }
}

// A container's reader: a PNG's rows, with the orientation that the
// container would give (irot and imir, or its EXIF block) to turn them.
template <int kOrientation>
int png_rows_with_orientation(const unsigned char *data, size_t n, row_reader *out,
                              container_meta *meta) {
  const int opened = png_rows_reader_open(data, n, out, meta);
  meta->orientation = kOrientation;
  return opened;
}

TEST_F(StagesJob, AContainersOrientationTurnsItsRows) {
  const Bytes plain = png(37, 23);
  if (vt::skip_without_bands(plain)) return;
  const rows_input turned_5 = {png_rows_with_orientation<5>, FMT_PNG, "out of memory", true};
  const rows_input turned_3 = {png_rows_with_orientation<3>, FMT_PNG, "out of memory", true};
  for (const auto &c : {std::pair<const rows_input *, int>{&turned_5, 5}, {&turned_3, 3}}) {
    for (bool auto_orient : {true, false}) {
      SCOPED_TRACE(std::to_string(c.second) + (auto_orient ? ", turned" : ", as stored"));
      job j = text_job();
      j.auto_orient = auto_orient;
      j.max_width = 30;
      j.format = FMT_JPEG;
      const Bytes expected =
          vt::whole_pipeline(j, auto_orient ? png_turned(plain, c.second) : plain, FMT_JPEG);
      void *out = nullptr;
      size_t size = 0;
      j.input_data = plain.data();
      j.input_size = plain.size();
      j.output_data = &out;
      j.output_size = &size;
      EXPECT_EQ(run_rows_job_in_bands(j, plain.data(), plain.size(), *c.first), 1);
      EXPECT_EQ(Bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size), expected);
      VELLUM_FREE(out);
    }
  }
}

TEST_F(StagesJob, RowsThePngWriterStoresAreReadAgainThroughTheStages) {
  // Noise: stb's writer stores the rows and the band source is rewound.
  const Bytes noise = png(300, 211, false, true);
  if (vt::skip_without_bands(noise)) return;
  expect_whole_bytes(text_job(), png_turned(noise, 8), FMT_PNG);
  job j = text_job();
  j.max_width = 290;
  expect_whole_bytes(j, png_turned(noise, 4), FMT_PNG);
  void *out = nullptr;
  size_t size = 0;
  j.format = FMT_PNG;
  j.output_data = &out;
  j.output_size = &size;
  ASSERT_EQ(run_job_in_bands(j, png_turned(noise, 4).data(), png_turned(noise, 4).size()), 1);
  EXPECT_GT(size, size_t(290) * 204 * 4) << "the rows were not stored";
  VELLUM_FREE(out);
}

TEST_F(StagesJob, InputsThatFailEndAsTheWholeImage) {
  // A PNG whose image data is damaged past its first rows, and a JPEG cut in
  // its scan with its end marker put back (stb's reading of it decides).
  Bytes bad_png = png(300, 400);
  for (size_t i = bad_png.size() * 3 / 4; i < bad_png.size() * 3 / 4 + 16; ++i)
    bad_png[i] ^= 0xA5;
  Bytes cut_jpeg = jpeg(300, 400);
  cut_jpeg.resize(cut_jpeg.size() / 2);
  cut_jpeg.push_back(0xFF);
  cut_jpeg.push_back(0xD9);
  struct Case {
    const char *what;
    Bytes input;
    int max_size;
  };
  const Case cases[] = {{"damaged PNG, turned", png_turned(bad_png, 6), 0},
                        {"damaged PNG, shrunk", bad_png, 100},
                        {"cut JPEG, turned", jpeg_turned(cut_jpeg, 6), 0},
                        {"cut JPEG, turned and shrunk", jpeg_turned(cut_jpeg, 7), 100},
                        {"cut JPEG, shrunk", cut_jpeg, 100}};
  const std::string in = dir_ / "in", out = dir_ / "out.png";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(vt::write_bytes(in, c.input));
    job j = text_job();
    j.max_width = j.max_height = c.max_size;
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    // The whole image's decode: its message, or its bytes.
    unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(c.input.size()));
    memcpy(data, c.input.data(), c.input.size());
    rgba_image image = {0, 0, nullptr};
    int format = 0;
    const int decoded = decode_image(data, c.input.size(), in.c_str(), &image, &format);
    const std::string message = vellum_last_error();
    VELLUM_FREE(image.pixels);
    clear_err();
    EXPECT_EQ(run_job_in_bands(j, c.input.data(), c.input.size()), -1);
    EXPECT_STREQ(vellum_last_error(), "");
    EXPECT_FALSE(vt::file_exists(out));
    EXPECT_EQ(run_job(j), decoded);
    if (decoded) {
      EXPECT_EQ(vt::read_bytes(out), vt::whole_pipeline(j, c.input, FMT_PNG));
    } else {
      EXPECT_EQ(vellum_last_error(), message);
      EXPECT_FALSE(vt::file_exists(out));
    }
    unlink(out.c_str());
  }
}

// A w x h RGBA PNG of noise as most writers lay it out: its image data in
// 8 KiB IDAT chunks, and its eXIf chunk (the orientation) and an XMP packet
// after them. Row `bad_row`, if any, has a filter type stb refuses.
Bytes split_png(int w, int h, int orientation, int bad_row = -1) {
  Bytes raw;
  uint32_t s = 7;
  for (int y = 0; y < h; ++y) {
    raw.push_back(y == bad_row ? 9 : 0);
    for (int i = 0; i < w * 4; ++i) {
      s = s * 1664525u + 1013904223u;
      raw.push_back(i % 4 == 3 ? 255 : uint8_t(s >> 24));
    }
  }
  const Bytes z = vt::zlib_deflate(raw);
  Bytes ihdr;
  vt::put_be32(ihdr, uint32_t(w));
  vt::put_be32(ihdr, uint32_t(h));
  for (int v : {8, 6, 0, 0, 0}) ihdr.push_back(uint8_t(v));
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto add = [&b](const Bytes &chunk) { b.insert(b.end(), chunk.begin(), chunk.end()); };
  add(vt::png_chunk("IHDR", ihdr));
  for (size_t at = 0; at < z.size(); at += 8192)
    add(vt::png_chunk("IDAT", Bytes(z.begin() + long(at),
                                    z.begin() + long(std::min(z.size(), at + 8192)))));
  Bytes xmp;
  vt::put_str(xmp, std::string("XML:com.adobe.xmp\0\0\0\0\0", 22));
  vt::put_str(xmp,
              "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
              "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
              "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>"
              "<rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour</rdf:li></rdf:Alt></dc:title>"
              "</rdf:Description></rdf:RDF></x:xmpmeta>");
  add(vt::png_chunk("eXIf", vt::orientation_block(orientation)));
  add(vt::png_chunk("iTXt", xmp));
  add(vt::png_chunk("IEND", {}));
  return b;
}

TEST_F(StagesJob, ATurnGivesBackTheFilesBytesAndTheWholeImageReadsThemAgain) {
  // Noise: the image data spans many pages of the file's block, which the
  // turn gives back as it reads them.
  const Bytes good = split_png(300, 400, 6);
  const Bytes bad = split_png(300, 400, 6, 350);
  const std::string in = dir_ / "in", out = dir_ / "out.png";
  job j = text_job();
  j.metadata = metadata_mode::all;
  j.input_path = in.c_str();
  j.output_path = out.c_str();
  const auto file_block = [](const Bytes &b) {
    void *p = VELLUM_MALLOC(b.size());
    memcpy(p, b.data(), b.size());
    return p;
  };

  // Read through: the metadata after the image data is carried, and the
  // bytes are the whole pipeline's.
  ASSERT_TRUE(vt::write_bytes(in, good));
  void *owned = file_block(good);
  EXPECT_EQ(run_job_in_bands(j, static_cast<unsigned char *>(owned), good.size(), &owned), 1)
      << vellum_last_error();
  VELLUM_FREE(owned);
  const Bytes written = vt::read_bytes(out);
  EXPECT_EQ(written, vt::whole_pipeline(j, good, FMT_PNG));
  kept_metadata carried;
  ASSERT_TRUE(read_kept_metadata(written.data(), written.size(), metadata_mode::all, &carried));
  EXPECT_NE(std::string(reinterpret_cast<const char *>(carried.xmp), carried.xmp_size)
                .find(">Harbour</rdf:li>"),
            std::string::npos)
      << "the XMP packet was not carried";
  unlink(out.c_str());

  // A row stb refuses, late: the reader gives up after bytes were given
  // back, so the run frees the block for the file to be read again, and the
  // job fails as the whole image fails.
  ASSERT_TRUE(vt::write_bytes(in, bad));
  owned = file_block(bad);
  EXPECT_EQ(run_job_in_bands(j, static_cast<unsigned char *>(owned), bad.size(), &owned), -1);
  EXPECT_EQ(owned, nullptr) << "no bytes were given back";
  VELLUM_FREE(owned);
  unsigned char *data = static_cast<unsigned char *>(file_block(bad));
  rgba_image image = {0, 0, nullptr};
  int format = 0;
  ASSERT_EQ(decode_image(data, bad.size(), in.c_str(), &image, &format), 0);
  const std::string message = vellum_last_error();
  EXPECT_EQ(run_job(j), 0);
  EXPECT_EQ(vellum_last_error(), message);
  EXPECT_FALSE(vt::file_exists(out));
}

TEST_F(StagesJob, AStampThatFailsGivesTheWholePipelinesMessage) {
  // An empty text fails the stamp after the decode (and the turn and shrink).
  const Bytes input = jpeg_turned(jpeg(64, 48), 6);
  job j = text_job();
  j.text = "";
  j.max_width = 20;
  rgba_image image = {8, 8, static_cast<unsigned char *>(VELLUM_CALLOC(8 * 8, 4))};
  EXPECT_EQ(stamp_text(&image, j), 0);
  const std::string message = vellum_last_error();
  VELLUM_FREE(image.pixels);
  ASSERT_FALSE(message.empty());
  void *out = nullptr;
  size_t size = 0;
  j.input_data = input.data();
  j.input_size = input.size();
  j.output_data = &out;
  j.output_size = &size;
  clear_err();
  EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), 0);
  EXPECT_EQ(vellum_last_error(), message);
  EXPECT_EQ(run_job(j), 0);
  EXPECT_EQ(vellum_last_error(), message);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
