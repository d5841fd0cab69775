// The deflate PNG writer: images of many shapes at several levels decode,
// with stb_image and with libpng, to exactly the input pixels; the stream's
// structure (IHDR first and whole, chunk CRCs, the zlib stream and its
// Adler-32, IDAT chunk sizes, the colour type); the row filter chosen on
// rows made for each filter; the profile splice over its output; refusals;
// and allocation failures.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>
#include <zlib.h>
#if VELLUM_TEST_HAVE_LIBPNG
#include <png.h>
#endif

#include <climits>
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

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
  std::string type;
  Bytes data;
};

// Splits a PNG stream into its chunks, checking the signature, that the
// chunks fill the stream exactly and that every CRC (computed with zlib) is
// right.
bool parse_png(const Bytes &png, std::vector<Chunk> *chunks) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || memcmp(png.data(), kSig, 8) != 0) {
    ADD_FAILURE() << "no PNG signature";
    return false;
  }
  size_t at = 8;
  while (at < png.size()) {
    if (png.size() - at < 12) {
      ADD_FAILURE() << "truncated chunk at " << at;
      return false;
    }
    const uint32_t len = be32(&png[at]);
    if (len > png.size() - at - 12) {
      ADD_FAILURE() << "chunk length past the end at " << at;
      return false;
    }
    const uint32_t crc = uint32_t(crc32(0, &png[at + 4], 4 + len));
    Chunk c{std::string(reinterpret_cast<const char *>(&png[at + 4]), 4),
            Bytes(png.begin() + at + 8, png.begin() + at + 8 + len)};
    if (crc != be32(&png[at + 8 + len])) {
      ADD_FAILURE() << "bad CRC in chunk " << c.type << " at " << at;
      return false;
    }
    chunks->push_back(std::move(c));
    at += 12 + len;
  }
  return true;
}

struct Parsed {
  int width = 0, height = 0, color_type = -1;
  Bytes zlib;      // the IDAT chunks' data, joined
  Bytes filtered;  // the zlib stream inflated
  std::vector<size_t> idat_sizes;
};

// Checks the chunk layout (IHDR first, then only IDAT chunks, then IEND)
// and the IHDR fields, and inflates the image data with zlib (which checks
// the Adler-32) to exactly the filtered size of the image.
bool parse_written(const Bytes &png, Parsed *out) {
  std::vector<Chunk> chunks;
  if (!parse_png(png, &chunks)) return false;
  if (chunks.size() < 3 || chunks.front().type != "IHDR" || chunks.back().type != "IEND" ||
      !chunks.back().data.empty()) {
    ADD_FAILURE() << "chunks are not IHDR ... IEND";
    return false;
  }
  const Bytes &ihdr = chunks.front().data;
  if (ihdr.size() != 13 || ihdr[8] != 8 || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0) {
    ADD_FAILURE() << "unexpected IHDR";
    return false;
  }
  out->width = int(be32(&ihdr[0]));
  out->height = int(be32(&ihdr[4]));
  out->color_type = ihdr[9];
  for (size_t i = 1; i + 1 < chunks.size(); ++i) {
    if (chunks[i].type != "IDAT") {
      ADD_FAILURE() << "unexpected chunk " << chunks[i].type;
      return false;
    }
    out->idat_sizes.push_back(chunks[i].data.size());
    out->zlib.insert(out->zlib.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  const int channels = out->color_type == 2 ? 3 : 4;
  uLongf size = uLongf((size_t(out->width) * channels + 1) * out->height);
  out->filtered.resize(size);
  if (uncompress(out->filtered.data(), &size, out->zlib.data(), uLong(out->zlib.size())) != Z_OK ||
      size != out->filtered.size()) {
    ADD_FAILURE() << "the zlib stream does not inflate to the image's filtered size";
    return false;
  }
  return true;
}

// The filter type byte of each row.
std::vector<int> row_filters(const Parsed &p) {
  const size_t row = size_t(p.width) * (p.color_type == 2 ? 3 : 4) + 1;
  std::vector<int> f;
  for (int y = 0; y < p.height; ++y) f.push_back(p.filtered[size_t(y) * row]);
  return f;
}

Bytes write_png(const vt::Image &im, int level, row_filter filter = ROW_FILTER_ADAPTIVE) {
  Bytes b;
  const int ok = filter == ROW_FILTER_ADAPTIVE
                     ? png_write_rgba(append_bytes, &b, im.width, im.height, im.px.data(), level)
                     : png_write_rgba_filter(append_bytes, &b, im.width, im.height, im.px.data(),
                                             level, filter);
  EXPECT_EQ(ok, 1);
  return b;
}

void expect_stb_decodes_to(const Bytes &png, const vt::Image &im) {
  int w = 0, h = 0, n = 0;
  unsigned char *px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, im.width);
  EXPECT_EQ(h, im.height);
  if (w == im.width && h == im.height) {
    EXPECT_EQ(memcmp(px, im.px.data(), im.px.size()), 0);
  }
  stbi_image_free(px);
}

// libpng checks every CRC and the Adler-32 itself.
void expect_libpng_decodes_to(const Bytes &png, const vt::Image &im) {
#if VELLUM_TEST_HAVE_LIBPNG
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size())) << img.message;
  img.format = PNG_FORMAT_RGBA;
  EXPECT_EQ(int(img.width), im.width);
  EXPECT_EQ(int(img.height), im.height);
  Bytes px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;
  EXPECT_TRUE(px == im.px);
#else
  (void)png;
  (void)im;
#endif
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

enum class Fill { Photo, Alpha, LastAlpha, Flat };

// Photo: a gradient with noise of a few levels, opaque. Alpha: the same with an alpha
// gradient that reaches 0. LastAlpha: opaque but for the last pixel's 254.
vt::Image make(int w, int h, Fill fill, uint32_t seed = 1) {
  vt::Image im(w, h, 0x204060FF);
  if (fill == Fill::Flat) return im;
  Rng rng{0x9E3779B9u ^ seed ^ uint32_t(w * 7919 + h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t v = rng.next();
      uint8_t *p = im.at(x, y);
      p[0] = uint8_t(x * 200 / std::max(1, w - 1) + (v & 7));
      p[1] = uint8_t(y * 200 / std::max(1, h - 1) + ((v >> 4) & 7));
      p[2] = uint8_t((x + y) * 100 / std::max(1, w + h - 2) + ((v >> 9) & 7));
      p[3] = fill == Fill::Alpha ? uint8_t((x * 255 / std::max(1, w - 1)) ^ ((v >> 12) & 3)) : 255;
    }
  if (fill == Fill::LastAlpha) im.at(w - 1, h - 1)[3] = 254;
  return im;
}

struct Case {
  const char *name;
  int w, h;
  Fill fill;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " " << c.w << "x" << c.h; }

bool opaque(const vt::Image &im) {
  for (size_t i = 3; i < im.px.size(); i += 4)
    if (im.px[i] != 255) return false;
  return true;
}

class DeflatePng : public ::testing::TestWithParam<std::tuple<Case, int>> {
 protected:
  void SetUp() override {
    if (!png_can_deflate()) GTEST_SKIP() << "built without a deflate library";
  }
};

TEST_P(DeflatePng, DecodesToTheInput) {
  const Case &c = std::get<0>(GetParam());
  const int level = std::get<1>(GetParam());
  const vt::Image im = make(c.w, c.h, c.fill);
  const Bytes png = write_png(im, level);

  // The signature and the whole IHDR come in the first 33 bytes.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(be32(&png[8]), 13u);
  EXPECT_EQ(memcmp(&png[12], "IHDR", 4), 0);
  Parsed p;
  ASSERT_TRUE(parse_written(png, &p));
  EXPECT_EQ(p.width, c.w);
  EXPECT_EQ(p.height, c.h);
  EXPECT_EQ(p.color_type, opaque(im) ? 2 : 6);
  for (size_t s : p.idat_sizes) EXPECT_LE(s, kPngIdatChunk);
  for (int f : row_filters(p)) EXPECT_LE(f, 4);
  if (level == 0) {
    EXPECT_EQ((p.zlib[2] >> 1) & 3, 0) << "level 0 writes stored blocks";
  }

  expect_stb_decodes_to(png, im);
  expect_libpng_decodes_to(png, im);
}

INSTANTIATE_TEST_SUITE_P(
    Images, DeflatePng,
    ::testing::Combine(::testing::Values(Case{"photo", 97, 61, Fill::Photo},
                                         Case{"alpha", 64, 48, Fill::Alpha},
                                         Case{"last alpha", 33, 17, Fill::LastAlpha},
                                         Case{"flat", 40, 30, Fill::Flat},
                                         Case{"1x1", 1, 1, Fill::Photo},
                                         Case{"1x1 alpha", 1, 1, Fill::Alpha},
                                         Case{"1xN", 1, 37, Fill::Photo},
                                         Case{"Nx1 alpha", 37, 1, Fill::Alpha},
                                         Case{"odd", 13, 7, Fill::Photo},
                                         Case{"odd alpha", 5, 3, Fill::Alpha}),
                       ::testing::Values(0, 1, 6, 9)));

class DeflatePngWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!png_can_deflate()) GTEST_SKIP() << "built without a deflate library";
  }
};

// Every filter, forced on every row, round-trips (the adaptive choice may
// leave one of them out on a given image).
TEST_F(DeflatePngWriter, EachFilterDecodes) {
  for (Fill fill : {Fill::Photo, Fill::Alpha}) {
    const vt::Image im = make(31, 23, fill);
    for (row_filter f : {ROW_FILTER_NONE, ROW_FILTER_SUB, ROW_FILTER_UP, ROW_FILTER_AVERAGE,
                         ROW_FILTER_PAETH}) {
      SCOPED_TRACE(int(f));
      const Bytes png = write_png(im, 6, f);
      Parsed p;
      ASSERT_TRUE(parse_written(png, &p));
      for (int rf : row_filters(p)) EXPECT_EQ(rf, int(f));
      expect_stb_decodes_to(png, im);
      expect_libpng_decodes_to(png, im);
    }
  }
}

// Rows made so that one filter leaves the smallest residue: the adaptive
// choice takes it, and on a tie the earlier filter.
TEST_F(DeflatePngWriter, AdaptiveChoosesTheSmallestRows) {
  const int w = 24, h = 24;
  // Values far apart, so that any filter that mispredicts pays a lot.
  auto noise = [](int k, int ch) { return uint8_t(((k * 7 + ch * 3) % 2 ? 200 : 10) + k % 5); };
  struct Pattern {
    const char *name;
    std::function<void(vt::Image &)> draw;
    int first_row, last_row, filter;
  };
  const Pattern patterns[] = {
      // All filters leave zeros: none, the first.
      {"flat", [](vt::Image &) {}, 1, h - 1, ROW_FILTER_NONE},
      // Each row one colour, another per row: sub (paeth ties, later).
      {"rows",
       [&](vt::Image &im) {
         for (int y = 0; y < h; ++y)
           for (int x = 0; x < w; ++x)
             for (int ch = 0; ch < 3; ++ch) im.at(x, y)[ch] = noise(y, ch);
       },
       1, h - 1, ROW_FILTER_SUB},
      // Every row the same noise: up (paeth ties, later).
      {"columns",
       [&](vt::Image &im) {
         for (int y = 0; y < h; ++y)
           for (int x = 0; x < w; ++x)
             for (int ch = 0; ch < 3; ++ch) im.at(x, y)[ch] = noise(x, ch);
       },
       1, h - 1, ROW_FILTER_UP},
      // Row 1 is the mean of its left and upper neighbours: average.
      {"mean",
       [&](vt::Image &im) {
         for (int x = 0; x < w; ++x)
           for (int ch = 0; ch < 3; ++ch) {
             im.at(x, 0)[ch] = noise(x, ch);
             const int left = x ? im.at(x - 1, 1)[ch] : 0;
             im.at(x, 1)[ch] = uint8_t((left + im.at(x, 0)[ch]) >> 1);
           }
       },
       1, 1, ROW_FILTER_AVERAGE},
      // Nested Ls: the colour of min(x, y). Left of the diagonal each pixel
      // equals the one above, right of it the one to its left: paeth.
      {"corners",
       [&](vt::Image &im) {
         for (int y = 0; y < h; ++y)
           for (int x = 0; x < w; ++x)
             for (int ch = 0; ch < 3; ++ch) im.at(x, y)[ch] = noise(std::min(x, y), ch);
       },
       2, h - 3, ROW_FILTER_PAETH},
  };
  for (const Pattern &pat : patterns) {
    SCOPED_TRACE(pat.name);
    vt::Image im(w, h, 0x000000FF);
    pat.draw(im);
    const Bytes png = write_png(im, 6);
    Parsed p;
    ASSERT_TRUE(parse_written(png, &p));
    ASSERT_EQ(p.color_type, 2);
    const std::vector<int> f = row_filters(p);
    for (int y = pat.first_row; y <= pat.last_row; ++y) EXPECT_EQ(f[y], pat.filter) << "row " << y;
    expect_stb_decodes_to(png, im);
  }
}

// On a photo-like image the levels compress: level 9 is no larger than
// level 1, and both far below the stored size of level 0.
TEST_F(DeflatePngWriter, HigherLevelsAreNotLarger) {
  const vt::Image im = make(256, 171, Fill::Photo);
  const size_t l0 = write_png(im, 0).size(), l1 = write_png(im, 1).size();
  const size_t l9 = write_png(im, 9).size();
  EXPECT_GT(l0, size_t(256 * 3 + 1) * 171);
  EXPECT_LT(l1, l0 * 3 / 4);
  EXPECT_LE(l9, l1);
}

// A stream longer than one chunk is cut into full IDAT chunks and a last,
// shorter one.
TEST_F(DeflatePngWriter, LongStreamsSplitIntoIdatChunks) {
  const vt::Image im = make(700, 500, Fill::Alpha);
  const Bytes png = write_png(im, 0);
  Parsed p;
  ASSERT_TRUE(parse_written(png, &p));
  ASSERT_GE(p.idat_sizes.size(), 2u);
  for (size_t i = 0; i + 1 < p.idat_sizes.size(); ++i) EXPECT_EQ(p.idat_sizes[i], kPngIdatChunk);
  EXPECT_GT(p.idat_sizes.back(), 0u);
  EXPECT_LE(p.idat_sizes.back(), kPngIdatChunk);
  expect_stb_decodes_to(png, im);
  expect_libpng_decodes_to(png, im);
}

// The profile splice finds IHDR's end in the writer's stream and puts the
// colour chunk right after it; the result is still a valid PNG.
TEST_F(DeflatePngWriter, ProfileSpliceFollowsIhdr) {
  const vt::Image im = make(50, 20, Fill::Photo);
  const Bytes plain = write_png(im, 6);
  color_profile profile;
  profile.srgb_intent = 0;
  profile_splice splice;
  ASSERT_TRUE(prepare_profile_splice(profile, false, &splice));
  Bytes out;
  auto emit = [&out](const unsigned char *p, size_t n) { out.insert(out.end(), p, p + n); };
  // Fed as the writer hands its bytes over, call by call.
  struct Feed {
    profile_splice *s;
    decltype(emit) *e;
  } feed{&splice, &emit};
  ASSERT_EQ(png_write_rgba(
                [](void *ctx, void *data, int size) {
                  Feed *f = static_cast<Feed *>(ctx);
                  f->s->feed(static_cast<const unsigned char *>(data), size_t(size), *f->e);
                },
                &feed, im.width, im.height, im.px.data(), 6),
            1);
  splice.finish(emit);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(parse_png(out, &chunks));
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "sRGB");
  EXPECT_EQ(out.size(), plain.size() + 13);
  expect_stb_decodes_to(out, im);
  expect_libpng_decodes_to(out, im);
}

// Arguments out of range, and sizes beyond what a buffer can hold: refused
// before any pixel is read or any memory is taken, with nothing written.
TEST(DeflatePngRefusals, WritesNothing) {
  const unsigned char px[4] = {1, 2, 3, 255};
  Bytes out;
  fail_alloc::reset();
  EXPECT_EQ(png_write_rgba(nullptr, &out, 1, 1, px, 6), 0);
  EXPECT_EQ(png_write_rgba(append_bytes, &out, 1, 1, nullptr, 6), 0);
  EXPECT_EQ(png_write_rgba(append_bytes, &out, 0, 1, px, 6), 0);
  EXPECT_EQ(png_write_rgba(append_bytes, &out, 1, -1, px, 6), 0);
  EXPECT_EQ(png_write_rgba(append_bytes, &out, 1, 1, px, -1), 0);
  EXPECT_EQ(png_write_rgba(append_bytes, &out, 1, 1, px, 10), 0);
  EXPECT_EQ(png_write_rgba_filter(append_bytes, &out, 1, 1, px, 6, row_filter(6)), 0);
  EXPECT_EQ(png_write_rgba(append_bytes, &out, INT_MAX, INT_MAX, px, 6), 0);
  EXPECT_EQ(fail_alloc::calls(), 0);
  EXPECT_TRUE(out.empty());
  if (!png_can_deflate()) {
    // A build without the coder writes nothing, whatever it is given.
    EXPECT_EQ(png_write_rgba(append_bytes, &out, 1, 1, px, 6), 0);
    EXPECT_TRUE(out.empty());
  }
}

// Each of the writer's allocations failing in turn: the write reports
// failure, writes nothing and holds nothing.
TEST_F(DeflatePngWriter, AllocationFailureWritesNothing) {
  for (Fill fill : {Fill::Photo, Fill::Alpha}) {
    const vt::Image im = make(40, 30, fill);
    fail_alloc::reset();
    Bytes out;
    ASSERT_EQ(png_write_rgba(append_bytes, &out, im.width, im.height, im.px.data(), 6), 1);
    const long n = fail_alloc::calls();
    ASSERT_GE(n, 1);
    EXPECT_EQ(fail_alloc::live(), 0);
    for (long i = 1; i <= n; ++i) {
      SCOPED_TRACE(i);
      out.clear();
      fail_alloc::reset();
      fail_alloc::fail_at(i);
      EXPECT_EQ(png_write_rgba(append_bytes, &out, im.width, im.height, im.px.data(), 6), 0);
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(fail_alloc::live(), 0);
    }
  }
  fail_alloc::reset();
}

}  // namespace
