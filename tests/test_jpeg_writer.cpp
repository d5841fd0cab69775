// The JPEG writer against stb_image_write, the reference it must match byte
// for byte: images of many sizes and contents, through every scan this
// processor can run; output in large chunks; the file sink's buffering; and
// allocation failures.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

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

// The scans to check on this machine: the portable one always, the AVX2 one
// where the processor has it, and the automatic choice.
std::vector<int> scans() {
  std::vector<int> s = {4, 0};
#if JPEG_HAVE_AVX2_SCAN
  if (jpeg_cpu_has_avx2()) s.push_back(8);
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
