// The JPEG writer against stb_image_write, the reference it must match byte
// for byte: images of many sizes and contents, through every scan this
// processor can run, at every quality and chroma subsampling; 4:2:2, which
// stb lacks, decoded; optimized and progressive files decoded to the
// baseline's pixels; output in large chunks; the file sink's buffering; and
// allocation failures.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

#if VELLUM_HAVE_LIBJPEG
#include <jpeglib.h>
#endif

// stb's writer with its subsampling chosen (stb_jpeg_sampling.cpp).
int stb_jpeg_with_sampling(void (*func)(void *, void *, int), void *context, int width, int height,
                           const void *pixels, int quality, bool subsample);

namespace {

using Bytes = std::vector<uint8_t>;

void append_bytes(void *ctx, void *data, int size) {
  Bytes *b = static_cast<Bytes *>(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  b->insert(b->end(), p, p + size);
}

Bytes stb_jpeg(const vt::Image &im) {
  Bytes b;
  EXPECT_EQ(stbi_write_jpg_to_func(append_bytes, &b, im.width, im.height, 4, im.px.data(), 92), 1);
  return b;
}

Bytes our_jpeg(const vt::Image &im, int lanes) {
  Bytes b;
  EXPECT_EQ(jpeg_write_rgba_lanes(append_bytes, &b, im.width, im.height, im.px.data(), lanes), 1);
  return b;
}

// The scans to check on this machine: the portable one always, the AVX2 and
// AVX-512 ones where the processor has them, and the automatic choice.
std::vector<int> scans() {
  std::vector<int> s = {4, 0};
#if JPEG_HAVE_AVX2_SCAN
  if (jpeg_cpu_has_avx2()) s.push_back(8);
  if (jpeg_cpu_has_avx512()) s.push_back(16);
#endif
  return s;
}

// Index of the first byte where two outputs differ, for failure messages.
size_t first_difference(const Bytes &a, const Bytes &b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

void expect_same_as_stb(const vt::Image &im) {
  const Bytes ref = stb_jpeg(im);
  ASSERT_GT(ref.size(), 600u);
  for (int lanes : scans()) {
    SCOPED_TRACE("lanes " + std::to_string(lanes));
    const Bytes out = our_jpeg(im, lanes);
    EXPECT_TRUE(out == ref) << out.size() << " bytes against stb's " << ref.size()
                            << ", first difference at byte " << first_difference(out, ref);
  }
}

struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

enum class Fill { Flat, Noise, Gradient, Edges, RandomAlpha };

vt::Image make(int w, int h, Fill fill, uint32_t rgba = 0) {
  vt::Image im(w, h, rgba);
  Rng rng{0x9E3779B9u ^ uint32_t(w * 7919 + h)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t *p = im.at(x, y);
      switch (fill) {
        case Fill::Flat: break;
        case Fill::Noise: {
          const uint32_t v = rng.next();
          p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = 255;
          break;
        }
        case Fill::Gradient:
          p[0] = uint8_t(x * 255 / std::max(1, w - 1));
          p[1] = uint8_t(y * 255 / std::max(1, h - 1));
          p[2] = uint8_t((x + y) * 255 / std::max(1, w + h - 2));
          p[3] = 255;
          break;
        case Fill::Edges: {  // hard black and white steps, the largest coefficients
          const bool on = ((x / 3) ^ (y / 2)) & 1;
          p[0] = p[1] = p[2] = on ? 255 : 0;
          p[3] = 255;
          break;
        }
        case Fill::RandomAlpha: {  // alpha must not matter
          const uint32_t v = rng.next();
          p[0] = uint8_t(x * 5), p[1] = uint8_t(y * 3), p[2] = 128, p[3] = uint8_t(v);
          break;
        }
      }
    }
  }
  return im;
}

struct Case {
  const char *name;
  int w, h;
  Fill fill;
  uint32_t rgba;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " " << c.w << "x" << c.h; }

class SameAsStb : public ::testing::TestWithParam<Case> {};

TEST_P(SameAsStb, ByteForByte) {
  const Case &c = GetParam();
  expect_same_as_stb(make(c.w, c.h, c.fill, c.rgba));
}

// Sizes at, below and above multiples of 8 (the block) and of 8 blocks (the
// widest scan's group), thin strips, and contents from flat to noise.
INSTANTIATE_TEST_SUITE_P(
    Images, SameAsStb,
    ::testing::Values(
        Case{"noise", 1, 1, Fill::Noise, 0}, Case{"flat-black", 1, 1, Fill::Flat, 0x000000FF},
        Case{"noise", 7, 9, Fill::Noise, 0}, Case{"gradient", 8, 8, Fill::Gradient, 0},
        Case{"noise", 8, 8, Fill::Noise, 0}, Case{"noise", 9, 17, Fill::Noise, 0},
        Case{"gradient", 9, 17, Fill::Gradient, 0}, Case{"noise", 16, 16, Fill::Noise, 0},
        Case{"edges", 15, 31, Fill::Edges, 0}, Case{"noise", 33, 65, Fill::Noise, 0},
        Case{"gradient", 64, 64, Fill::Gradient, 0}, Case{"noise", 65, 7, Fill::Noise, 0},
        Case{"edges", 63, 8, Fill::Edges, 0}, Case{"gradient", 129, 96, Fill::Gradient, 0},
        Case{"noise", 4096, 1, Fill::Noise, 0}, Case{"noise", 1, 4096, Fill::Noise, 0},
        Case{"gradient", 4096, 1, Fill::Gradient, 0}, Case{"gradient", 1, 4096, Fill::Gradient, 0},
        Case{"noise", 700, 500, Fill::Noise, 0},  // several output chunks
        Case{"edges", 250, 130, Fill::Edges, 0},
        Case{"flat-white-opaque", 40, 24, Fill::Flat, 0xFFFFFFFF},
        Case{"flat-white-transparent", 40, 24, Fill::Flat, 0xFFFFFF00},
        Case{"flat-transparent-black", 23, 41, Fill::Flat, 0x00000000},
        Case{"flat-colour", 100, 75, Fill::Flat, 0x3366CCFF},
        Case{"flat-colour-half-alpha", 100, 75, Fill::Flat, 0xCC6633C0},
        Case{"random-alpha", 57, 43, Fill::RandomAlpha, 0}),
    [](const ::testing::TestParamInfo<Case> &p) {
      std::string n = std::string(p.param.name) + "_" + std::to_string(p.param.w) + "x" +
                      std::to_string(p.param.h);
      for (char &ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// Alpha is ignored: an image and its copy with other alpha values give the
// same file.
TEST(JpegWriter, AlphaIsIgnored) {
  vt::Image a = make(37, 29, Fill::Gradient), b = a;
  for (size_t i = 3; i < b.px.size(); i += 4) b.px[i] = uint8_t(i * 31);
  EXPECT_EQ(our_jpeg(a, 0), our_jpeg(b, 0));
}

// A synthetic photo from the sample maker, decoded, written by both.
TEST(JpegWriter, DecodedPhotoSameAsStb) {
#ifndef VELLUM_MAKE_SAMPLE
  GTEST_SKIP() << "built without the sample maker";
#else
  vt::TempDir dir;
  const std::string photo = dir / "photo.jpg";
  const std::string cmd = std::string(VELLUM_MAKE_SAMPLE) + " '" + photo + "' 1003 677 5";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  vt::Image im;
  ASSERT_TRUE(vt::read_image(photo, &im));
  ASSERT_EQ(im.width, 1003);
  expect_same_as_stb(im);
#endif
}

// The Huffman codes, derived here from the standard tables, equal the codes
// stb_image_write spells out in its source, symbol by symbol (images reach
// only some of the 348 symbols).
std::vector<std::pair<int, int>> stb_code_table(const std::string &source, const char *name) {
  std::vector<std::pair<int, int>> codes;
  const std::string start = std::string("static const unsigned short ") + name + "[256][2] = {";
  size_t at = source.find(start);
  if (at == std::string::npos) return codes;
  at += start.size();
  const size_t end = source.find("};", at);
  int code = 0, size = 0;
  while (at < end && sscanf(source.c_str() + at, " {%d,%d}", &code, &size) == 2) {
    codes.emplace_back(code, size);
    at = source.find('}', at) + 1;
    if (source[at] == ',') ++at;
  }
  return codes;
}

TEST(JpegWriter, HuffmanCodesEqualStbs) {
  const std::vector<uint8_t> header = vt::read_bytes(VELLUM_STB_WRITE_HEADER);
  ASSERT_FALSE(header.empty()) << VELLUM_STB_WRITE_HEADER;
  const std::string source(header.begin(), header.end());
  const struct {
    const char *name;
    const jpeg_huffman &ours;
    size_t symbols;
  } tables[] = {{"YDC_HT", kJpegDcLuma, 12},
                {"UVDC_HT", kJpegDcChroma, 12},
                {"YAC_HT", kJpegAcLuma, 162},
                {"UVAC_HT", kJpegAcChroma, 162}};
  for (const auto &t : tables) {
    SCOPED_TRACE(t.name);
    const std::vector<std::pair<int, int>> stb = stb_code_table(source, t.name);
    ASSERT_GE(stb.size(), t.symbols);
    size_t used = 0;
    for (int sym = 0; sym < 256; ++sym) {
      const std::pair<int, int> s = size_t(sym) < stb.size() ? stb[sym] : std::make_pair(0, 0);
      used += s.second != 0;
      EXPECT_EQ(s, std::make_pair(int(t.ours.code[sym]), int(t.ours.size[sym]))) << "symbol " << sym;
    }
    EXPECT_EQ(used, t.symbols);
  }
}

// The bytes reach the callback in a few large pieces.
TEST(JpegWriter, WritesInLargeChunks) {
  struct Counter {
    size_t calls = 0, bytes = 0;
  } counter;
  auto count = [](void *ctx, void *, int size) {
    Counter *c = static_cast<Counter *>(ctx);
    ++c->calls;
    c->bytes += size_t(size);
  };
  const vt::Image im = make(700, 500, Fill::Noise);
  ASSERT_EQ(jpeg_write_rgba(count, &counter, im.width, im.height, im.px.data()), 1);
  EXPECT_GT(counter.bytes, 2 * kJpegChunk);
  EXPECT_LE(counter.calls, counter.bytes / kJpegChunk + 1);
}

TEST(JpegWriter, RefusesEmptyImages) {
  Bytes out;
  const unsigned char px[4] = {1, 2, 3, 4};
  EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, 0, 1, px), 0);
  EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, 1, -1, px), 0);
  EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, 1, 1, nullptr), 0);
  EXPECT_TRUE(out.empty());
}

// Its one allocation failing: the write reports failure, writes nothing and
// holds nothing.
TEST(JpegWriter, AllocationFailureWritesNothing) {
  const vt::Image im = make(20, 20, Fill::Noise);
  fail_alloc::reset();
  Bytes out;
  ASSERT_EQ(jpeg_write_rgba(append_bytes, &out, im.width, im.height, im.px.data()), 1);
  const long n = fail_alloc::calls();
  ASSERT_GE(n, 1);
  EXPECT_EQ(fail_alloc::live(), 0);
  for (long i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    out.clear();
    fail_alloc::reset();
    fail_alloc::fail_at(i);
    EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, im.width, im.height, im.px.data()), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fail_alloc::live(), 0);
  }
  fail_alloc::reset();
}

// --- Quality, subsampling, optimize, progressive ---------------------------

Bytes our_jpeg(const vt::Image &im, int lanes, const jpeg_options &opt) {
  Bytes b;
  EXPECT_EQ(jpeg_write_rgba_lanes(append_bytes, &b, im.width, im.height, im.px.data(), lanes, opt),
            1);
  return b;
}

jpeg_options with(int quality, int subsampling = 0, bool optimize = false,
                  bool progressive = false) {
  jpeg_options o;
  o.quality = quality;
  o.subsampling = subsampling;
  o.optimize = optimize;
  o.progressive = progressive;
  return o;
}

// Segment markers from SOI up to the first scan, in order.
std::vector<int> markers(const Bytes &f) {
  std::vector<int> m;
  for (size_t i = 2; i + 4 <= f.size() && f[i] == 0xFF;) {
    m.push_back(f[i + 1]);
    if (f[i + 1] == 0xDA) break;
    i += 2 + ((size_t(f[i + 2]) << 8) | f[i + 3]);
  }
  return m;
}

// The luma component's sampling byte of the frame header (0 without one).
int luma_sampling(const Bytes &f) {
  for (size_t i = 2; i + 12 <= f.size() && f[i] == 0xFF;) {
    if (f[i + 1] >= 0xC0 && f[i + 1] <= 0xC2) return f[i + 11];
    i += 2 + ((size_t(f[i + 2]) << 8) | f[i + 3]);
  }
  return 0;
}

// RGB pixels decoded by stb_image (empty when it fails).
Bytes decode_stb(const Bytes &f) {
  int w = 0, h = 0, n = 0;
  unsigned char *p = stbi_load_from_memory(f.data(), int(f.size()), &w, &h, &n, 3);
  if (!p) return {};
  Bytes out(p, p + size_t(w) * h * 3);
  stbi_image_free(p);
  return out;
}

#if VELLUM_HAVE_LIBJPEG
struct DecodeError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// RGB pixels decoded by libjpeg, as djpeg does (empty when it fails).
Bytes decode_libjpeg(const Bytes &f) {
  jpeg_decompress_struct d;
  DecodeError err;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) {
    longjmp(reinterpret_cast<DecodeError *>(c->err)->jump, 1);
  };
  err.pub.output_message = [](j_common_ptr) {};
  Bytes *volatile out = new Bytes;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    delete out;
    return {};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, f.data(), static_cast<unsigned long>(f.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out->resize(size_t(d.output_width) * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out->data() + size_t(d.output_scanline) * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  Bytes result = std::move(*out);
  delete out;
  return result;
}
#endif

// The decoders to check outputs with.
std::vector<std::pair<const char *, Bytes (*)(const Bytes &)>> decoders() {
  std::vector<std::pair<const char *, Bytes (*)(const Bytes &)>> d = {{"stb_image", decode_stb}};
#if VELLUM_HAVE_LIBJPEG
  d.push_back({"libjpeg", decode_libjpeg});
#endif
  return d;
}

// Colour waves: luma and chroma change smoothly in every direction (which
// decoders' interpolating chroma upsampling keeps), by a lot over 8 pixels,
// so misplaced or misweighted chroma shows.
vt::Image colour_waves(int w, int h) {
  vt::Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t *p = im.at(x, y);
      p[0] = uint8_t(128 + 100 * std::sin(x / 9.0));
      p[1] = uint8_t(128 + 100 * std::sin(y / 7.0));
      p[2] = uint8_t(128 + 100 * std::sin((x + y) / 11.0));
      p[3] = 255;
    }
  return im;
}

constexpr int kQualities[] = {1, 10, 50, 75, 82, 90, 91, 95, 100};

// Every quality with stb's own choice of subsampling (4:2:0 up to 90):
// byte for byte stb's file, on every scan. Sizes below, at and above the
// 16-pixel MCU, 1-pixel sides, and more than one output chunk at 4:2:0.
class QualityAsStb : public ::testing::TestWithParam<Case> {};

TEST_P(QualityAsStb, ByteForByte) {
  const Case &c = GetParam();
  const vt::Image im = make(c.w, c.h, c.fill, c.rgba);
  for (int q : kQualities) {
    SCOPED_TRACE("quality " + std::to_string(q));
    Bytes ref;
    ASSERT_EQ(stbi_write_jpg_to_func(append_bytes, &ref, im.width, im.height, 4, im.px.data(), q),
              1);
    EXPECT_EQ(luma_sampling(ref), q <= 90 ? 0x22 : 0x11);
    for (int lanes : scans()) {
      SCOPED_TRACE("lanes " + std::to_string(lanes));
      const Bytes out = our_jpeg(im, lanes, with(q));
      EXPECT_TRUE(out == ref) << out.size() << " bytes against stb's " << ref.size()
                              << ", first difference at byte " << first_difference(out, ref);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, QualityAsStb,
    ::testing::Values(Case{"noise", 1, 1, Fill::Noise, 0}, Case{"noise", 1, 37, Fill::Noise, 0},
                      Case{"gradient", 45, 1, Fill::Gradient, 0},
                      Case{"noise", 17, 15, Fill::Noise, 0},
                      Case{"gradient", 16, 32, Fill::Gradient, 0},
                      Case{"edges", 250, 130, Fill::Edges, 0},
                      Case{"noise", 263, 97, Fill::Noise, 0},
                      Case{"noise", 900, 600, Fill::Noise, 0}),
    [](const ::testing::TestParamInfo<Case> &p) {
      return std::string(p.param.name) + "_" + std::to_string(p.param.w) + "x" +
             std::to_string(p.param.h);
    });

// Explicit 4:2:0 above quality 90 and 4:4:4 at 90 and below are stb's
// paths at that quality (stb's writer with its rule made a parameter); an
// explicit choice equal to stb's rule changes nothing.
TEST(JpegWriter, ExplicitSubsamplingIsStbsPath) {
  const vt::Image images[] = {make(1, 1, Fill::Noise), make(37, 23, Fill::Noise),
                              make(129, 96, Fill::Gradient)};
  const struct {
    int quality, subsampling;
  } cases[] = {{91, 420}, {95, 420}, {100, 420}, {1, 444}, {50, 444}, {90, 444}, {82, 420},
               {92, 444}};
  for (const vt::Image &im : images) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(im.width) + "x" + std::to_string(im.height) + " quality " +
                   std::to_string(c.quality) + " " + std::to_string(c.subsampling));
      Bytes ref;
      ASSERT_EQ(stb_jpeg_with_sampling(append_bytes, &ref, im.width, im.height, im.px.data(),
                                       c.quality, c.subsampling == 420),
                1);
      EXPECT_EQ(luma_sampling(ref), c.subsampling == 420 ? 0x22 : 0x11);
      for (int lanes : scans()) {
        SCOPED_TRACE("lanes " + std::to_string(lanes));
        const Bytes out = our_jpeg(im, lanes, with(c.quality, c.subsampling));
        EXPECT_TRUE(out == ref) << "first difference at byte " << first_difference(out, ref);
      }
    }
  }
}

// Every quality 1..100, 4:4:4 and 4:2:0, on noise (every coefficient, long
// codes): stb's bytes on every scan. The width gives the widest scan one
// group of blocks inside the image and one reaching past its edge in both
// samplings (groups of 128 and 256 pixels), the narrower scans several.
TEST(JpegWriter, EveryQualitySameAsStb) {
  const vt::Image im = make(270, 18, Fill::Noise);
  for (int q = 1; q <= 100; ++q) {
    for (int subsampling : {444, 420}) {
      SCOPED_TRACE("quality " + std::to_string(q) + " " + std::to_string(subsampling));
      Bytes ref;
      ASSERT_EQ(stb_jpeg_with_sampling(append_bytes, &ref, im.width, im.height, im.px.data(), q,
                                       subsampling == 420),
                1);
      for (int lanes : scans()) {
        const Bytes out = our_jpeg(im, lanes, with(q, subsampling));
        ASSERT_TRUE(out == ref) << "lanes " << lanes << ", first difference at byte "
                                << first_difference(out, ref);
      }
    }
  }
}

// 4:2:2 (not in stb): the frame says 2x1, every scan writes the same bytes,
// and both decoders give back the source within JPEG's error, about as
// close as 4:4:4 at the same quality.
TEST(JpegWriter, Subsampling422DecodesToTheSource) {
  // 203 and 300 wide: the scans' groups of blocks (64, 128 or 256 pixels)
  // lie inside the image or reach past its edge at different places, so
  // the loads of whole rows and those of the edge check each other.
  const vt::Image images[] = {colour_waves(203, 77), colour_waves(300, 19),
                              make(64, 48, Fill::Gradient), colour_waves(1, 9),
                              colour_waves(31, 1)};
  for (const vt::Image &im : images) {
    for (int q : {75, 95}) {
      SCOPED_TRACE(std::to_string(im.width) + "x" + std::to_string(im.height) + " quality " +
                   std::to_string(q));
      const Bytes f = our_jpeg(im, 4, with(q, 422));
      EXPECT_EQ(luma_sampling(f), 0x21);
      for (int lanes : scans()) EXPECT_TRUE(our_jpeg(im, lanes, with(q, 422)) == f) << lanes;
      const Bytes f444 = our_jpeg(im, 0, with(q, 444));
      for (const auto &[name, decode] : decoders()) {
        SCOPED_TRACE(name);
        const Bytes px = decode(f), px444 = decode(f444);
        ASSERT_EQ(px.size(), size_t(im.width) * im.height * 3);
        ASSERT_EQ(px444.size(), px.size());
        double sum = 0, sum444 = 0;
        int worst = 0;
        for (size_t i = 0; i < px.size(); ++i) {
          const int src = im.px[i / 3 * 4 + i % 3];
          sum += std::abs(px[i] - src);
          sum444 += std::abs(px444[i] - src);
          worst = std::max(worst, std::abs(px[i] - src));
        }
        const double mean = sum / double(px.size()), mean444 = sum444 / double(px.size());
        EXPECT_LT(mean, mean444 * 1.5 + 0.5) << "4:4:4 mean error " << mean444;
        EXPECT_LT(mean, q == 95 ? 1.5 : 3.0);
        EXPECT_LT(worst, q == 95 ? 24 : 32);
      }
    }
  }
}

// Optimized tables and progressive scans rewrite the baseline stream over
// the same coefficients: the file decodes to exactly the baseline's pixels
// in both decoders, keeps the JFIF segment first, an optimized file is
// smaller and a progressive one is marked SOF2. Without libjpeg the writer
// refuses them and writes nothing.
TEST(JpegWriter, OptimizeAndProgressiveKeepThePixels) {
  const vt::Image im = make(250, 130, Fill::Gradient);
  if (!jpeg_can_optimize()) {
    Bytes out;
    EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, im.width, im.height, im.px.data(),
                              with(92, 0, true)),
              0);
    EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, im.width, im.height, im.px.data(),
                              with(92, 0, false, true)),
              0);
    EXPECT_TRUE(out.empty());
    GTEST_SKIP() << "built without libjpeg";
  }
  const vt::Image images[] = {im, make(1, 1, Fill::Noise), make(37, 23, Fill::Noise),
                              colour_waves(700, 500)};
  const struct {
    int quality, subsampling;
  } settings[] = {{92, 0}, {82, 0}, {75, 422}, {100, 444}};
  for (const vt::Image &img : images) {
    for (const auto &s : settings) {
      SCOPED_TRACE(std::to_string(img.width) + "x" + std::to_string(img.height) + " quality " +
                   std::to_string(s.quality) + " " + std::to_string(s.subsampling));
      const Bytes base = our_jpeg(img, 0, with(s.quality, s.subsampling));
      const Bytes opt = our_jpeg(img, 0, with(s.quality, s.subsampling, true));
      const Bytes prog = our_jpeg(img, 0, with(s.quality, s.subsampling, false, true));
      const Bytes both = our_jpeg(img, 0, with(s.quality, s.subsampling, true, true));
      EXPECT_LT(opt.size(), base.size());
      const std::vector<int> mb = markers(base), mo = markers(opt), mp = markers(prog);
      ASSERT_GE(mb.size(), 3u);
      for (const Bytes *f : {&opt, &prog, &both}) {
        // SOI, then stb's APP0 (JFIF 1.01, no density unit) unchanged.
        ASSERT_GE(f->size(), 20u);
        EXPECT_TRUE(std::equal(base.begin(), base.begin() + 20, f->begin()));
        EXPECT_EQ(luma_sampling(*f), luma_sampling(base));
      }
      EXPECT_NE(std::find(mo.begin(), mo.end(), 0xC0), mo.end());
      EXPECT_NE(std::find(mp.begin(), mp.end(), 0xC2), mp.end());
      EXPECT_EQ(std::find(mp.begin(), mp.end(), 0xC0), mp.end());
      EXPECT_EQ(luma_sampling(both), luma_sampling(base));
      EXPECT_NE(markers(both), mo);
      for (const auto &[name, decode] : decoders()) {
        SCOPED_TRACE(name);
        const Bytes want = decode(base);
        ASSERT_EQ(want.size(), size_t(img.width) * img.height * 3);
        EXPECT_TRUE(decode(opt) == want) << "optimized";
        EXPECT_TRUE(decode(prog) == want) << "progressive";
        EXPECT_TRUE(decode(both) == want) << "optimized progressive";
      }
    }
  }
}

TEST(JpegWriter, RefusesBadOptions) {
  const vt::Image im = make(9, 9, Fill::Noise);
  Bytes out;
  for (const jpeg_options &o : {with(0), with(101), with(-5), with(92, 411), with(50, 1)}) {
    EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, im.width, im.height, im.px.data(), o), 0);
    EXPECT_NE(s_err[0], '\0');
  }
  // A scan of a lane count that does not exist, or that this processor
  // cannot run.
  std::vector<int> refused = {1, 3, 32};
#if JPEG_HAVE_AVX2_SCAN
  if (!jpeg_cpu_has_avx2()) refused.push_back(8);
  if (!jpeg_cpu_has_avx512()) refused.push_back(16);
#endif
  for (int lanes : refused) {
    clear_err();
    EXPECT_EQ(jpeg_write_rgba_lanes(append_bytes, &out, im.width, im.height, im.px.data(), lanes),
              0)
        << lanes;
    EXPECT_NE(s_err[0], '\0') << lanes;
  }
  EXPECT_TRUE(out.empty());
}

// Every allocation of the subsampled scans and of the rewrite failing in
// turn: the write reports it, writes nothing and holds nothing.
TEST(JpegWriter, AllocationFailureWithOptions) {
  const vt::Image im = make(40, 40, Fill::Noise);
  std::vector<jpeg_options> options = {with(82), with(75, 422)};
  if (jpeg_can_optimize())
    options.insert(options.end(),
                   {with(92, 0, true), with(82, 0, false, true), with(92, 422, true, true)});
  for (const jpeg_options &o : options) {
    SCOPED_TRACE(std::to_string(o.quality) + " " + std::to_string(o.subsampling) +
                 (o.optimize ? " optimize" : "") + (o.progressive ? " progressive" : ""));
    fail_alloc::reset();
    Bytes out;
    ASSERT_EQ(jpeg_write_rgba(append_bytes, &out, im.width, im.height, im.px.data(), o), 1);
    const long n = fail_alloc::calls();
    // The scan's buffer; with a rewrite also the baseline copy and the
    // output, which must grow.
    ASSERT_GE(n, o.optimize || o.progressive ? 4 : 1);
    EXPECT_EQ(fail_alloc::live(), 0);
    for (long i = 1; i <= n; ++i) {
      SCOPED_TRACE(i);
      out.clear();
      fail_alloc::reset();
      fail_alloc::fail_at(i);
      EXPECT_EQ(jpeg_write_rgba(append_bytes, &out, im.width, im.height, im.px.data(), o), 0);
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(fail_alloc::live(), 0);
    }
  }
  fail_alloc::reset();
}

// The file sink gathers small writes: every encoder reaches the file in a
// handful of large writes, with the same bytes as writing straight through.
// The FILE has no buffer of its own, so each fwrite shows as one call of
// the cookie's write function.
struct WriteLog {
  std::vector<size_t> sizes;
  Bytes bytes;
};

ssize_t log_write(void *cookie, const char *buf, size_t size) {
  WriteLog *log = static_cast<WriteLog *>(cookie);
  log->sizes.push_back(size);
  log->bytes.insert(log->bytes.end(), buf, buf + size);
  return static_cast<ssize_t>(size);
}

TEST(FileSink, EncodersWriteInLargeBlocks) {
  vt::Image im = make(300, 200, Fill::Gradient);
  rgba_image view = {im.width, im.height, im.px.data()};
  for (int code : {FMT_JPEG, FMT_PNG, FMT_BMP}) {
    SCOPED_TRACE(code);
    WriteLog log;
    cookie_io_functions_t io = {nullptr, log_write, nullptr, nullptr};
    FILE *f = fopencookie(&log, "w", io);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(setvbuf(f, nullptr, _IONBF, 0), 0);
    write_sink sink = {f, 0, nullptr};
    ASSERT_EQ(encode_image(&sink, &view, code), 1);
    EXPECT_EQ(sink.failed, 0);
    EXPECT_EQ(sink.buf, nullptr);
    fclose(f);

    Bytes ref;
    if (code == FMT_JPEG)
      stbi_write_jpg_to_func(append_bytes, &ref, im.width, im.height, 4, im.px.data(), 92);
    else if (code == FMT_PNG)
      stbi_write_png_to_func(append_bytes, &ref, im.width, im.height, 4, im.px.data(), im.width * 4);
    else
      stbi_write_bmp_to_func(append_bytes, &ref, im.width, im.height, 4, im.px.data());
    EXPECT_TRUE(log.bytes == ref);
    EXPECT_LE(log.sizes.size(), ref.size() / kSinkBufferSize + 2);
    for (size_t i = 0; i + 1 < log.sizes.size(); ++i) EXPECT_GE(log.sizes[i], kSinkBufferSize / 2);
  }
}

// A full disk: the encoder reports it, whichever write hits it.
TEST(FileSink, WriteErrorFailsTheEncode) {
  vt::Image im = make(50, 40, Fill::Noise);
  rgba_image view = {im.width, im.height, im.px.data()};
  for (int code : {FMT_JPEG, FMT_PNG, FMT_BMP}) {
    SCOPED_TRACE(code);
    FILE *f = fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(setvbuf(f, nullptr, _IONBF, 0), 0);
    write_sink sink = {f, 0, nullptr};
    fail_alloc::reset();
    EXPECT_EQ(encode_image(&sink, &view, code), 0);
    EXPECT_EQ(sink.failed, 1);
    EXPECT_EQ(fail_alloc::live(), 0);
    fclose(f);
  }
}

}  // namespace
