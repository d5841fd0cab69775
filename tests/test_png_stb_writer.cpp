// The default PNG writer against stb_image_write itself: the same file, byte
// for byte, for images of every channel count and many contents (flat,
// noise, gradients, photo-like, repeats that fill the hash buckets and make
// long matches), and the same zlib stream as stbi_zlib_compress at several
// qualities, the stored fallback and the window's edge included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internals.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
};

enum class Content { Flat, Noise, Gradient, Photo, ShortRepeat, LongRepeat, Stripes, Sparse };

// comp-channel pixels of one kind of content.
Bytes make_pixels(Content c, int w, int h, int comp, uint64_t seed) {
  Bytes px(size_t(w) * h * comp);
  Rng r{seed};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < comp; ++k) {
        uint8_t v = 0;
        switch (c) {
          case Content::Flat: v = uint8_t(0x5A + 17 * k); break;
          case Content::Noise: v = uint8_t(r.next()); break;
          case Content::Gradient:
            v = uint8_t(x * 255 / (w > 1 ? w - 1 : 1) + y * 3 + k * 40);
            break;
          case Content::Photo: {
            // Smooth shading with a little grain, as a photo filters.
            const int base = (x * 7 + y * 5) / 9 + ((x / 37 + y / 23) % 5) * 11 + k * 30;
            v = uint8_t(base + int(r.next() % 5) - 2);
            break;
          }
          case Content::ShortRepeat: v = uint8_t((x % 3) * 50 + (y % 2) * 7 + k); break;
          case Content::LongRepeat: v = uint8_t(((x * 131 + y * 17) % 1021) + k); break;
          case Content::Stripes: v = uint8_t(((x / 4 + y) % 2) ? 255 : (r.next() % 4)); break;
          case Content::Sparse: v = uint8_t(r.next() % 97 == 0 ? r.next() : 0); break;
        }
        px[(size_t(y) * w + x) * comp + k] = v;
      }
  return px;
}

Bytes stb_png(const Bytes &px, int w, int h, int comp) {
  int len = 0;
  unsigned char *p = stbi_write_png_to_mem(px.data(), w * comp, w, h, comp, &len);
  EXPECT_NE(p, nullptr);
  Bytes b(p, p + (p ? len : 0));
  writer_free(p);
  return b;
}

void append(void *ctx, void *data, int size) {
  auto *b = static_cast<Bytes *>(ctx);
  b->insert(b->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

Bytes fast_png(const Bytes &px, int w, int h, int comp) {
  Bytes b;
  EXPECT_EQ(png_write_stb(append, &b, w, h, comp, px.data(), w * comp), 1);
  return b;
}

// First differing byte, for a readable failure.
std::string first_difference(const Bytes &a, const Bytes &b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(i);
}

struct Case {
  Content content;
  int w, h;
};

TEST(StbPngWriter, FilesAreStbsByteForByte) {
  const Case cases[] = {
      {Content::Flat, 1, 1},          {Content::Noise, 1, 1},        {Content::Noise, 2, 1},
      {Content::Gradient, 1, 7},      {Content::Photo, 5, 3},        {Content::Noise, 31, 17},
      {Content::Flat, 64, 64},        {Content::Gradient, 257, 33},  {Content::Photo, 300, 200},
      {Content::ShortRepeat, 199, 101}, {Content::LongRepeat, 400, 90}, {Content::Stripes, 120, 77},
      {Content::Sparse, 333, 64},     {Content::Noise, 400, 300},    {Content::Flat, 1, 2000},
      {Content::Photo, 2000, 1},
  };
  for (int comp = 1; comp <= 4; ++comp)
    for (const Case &c : cases) {
      const Bytes px = make_pixels(c.content, c.w, c.h, comp, uint64_t(c.w) * 131 + c.h + comp);
      const Bytes want = stb_png(px, c.w, c.h, comp), got = fast_png(px, c.w, c.h, comp);
      ASSERT_TRUE(want == got) << "content " << int(c.content) << ", " << c.w << "x" << c.h
                               << ", " << comp << " channels: " << first_difference(want, got);
    }
}

// A few megapixels, as the library writes them (RGBA): the writer's window
// of filtered rows slides many times, over rows wider than it and over
// rows of a few bytes, compressed and stored.
TEST(StbPngWriter, LargeImagesAreStbsByteForByte) {
  const Case cases[] = {{Content::Photo, 1600, 1200}, {Content::LongRepeat, 1024, 1024},
                        {Content::Noise, 700, 700},   {Content::Photo, 300000, 3},
                        {Content::Noise, 2, 300000},  {Content::Gradient, 3, 300000}};
  for (const Case &c : cases) {
    const Bytes px = make_pixels(c.content, c.w, c.h, 4, 7);
    const Bytes want = stb_png(px, c.w, c.h, 4), got = fast_png(px, c.w, c.h, 4);
    ASSERT_TRUE(want == got) << "content " << int(c.content) << ": "
                             << first_difference(want, got);
  }
}

// The encode stage's default PNG is the same file stb writes.
TEST(StbPngWriter, EncodeStageWritesStbsFile) {
  const int w = 97, h = 61;
  rgba_image img{w, h, nullptr};
  Bytes px = make_pixels(Content::Photo, w, h, 4, 3);
  img.pixels = px.data();
  write_sink sink{nullptr, 0, nullptr};
  ASSERT_EQ(encode_image(&sink, &img, FMT_PNG), 1);
  const Bytes got(sink.mem, sink.mem + sink.mem_size);
  VELLUM_FREE(sink.mem);
  EXPECT_TRUE(got == stb_png(px, w, h, 4));
}

Bytes stb_zlib(const Bytes &data, int quality) {
  int len = 0;
  unsigned char *p = stbi_zlib_compress(const_cast<uint8_t *>(data.data()), int(data.size()),
                                        &len, quality);
  EXPECT_NE(p, nullptr);
  Bytes b(p, p + (p ? len : 0));
  writer_free(p);
  return b;
}

// Raw streams: bucket overflow (one three-byte prefix with many endings),
// runs of maximal matches, matches just inside and outside the window, and
// data that does not compress (stored blocks, more than one of them).
TEST(StbPngWriter, ZlibStreamsAreStbsAtEveryQuality) {
  std::vector<Bytes> inputs;
  Rng r{42};
  {
    Bytes b;  // "abc" followed by a varying tail, over and over
    for (int i = 0; i < 20000; ++i) {
      b.insert(b.end(), {'a', 'b', 'c'});
      for (uint32_t k = 0, n = r.next() % 6; k < n; ++k) b.push_back(uint8_t('d' + r.next() % 3));
    }
    inputs.push_back(b);
  }
  inputs.push_back(Bytes(100000, 7));  // one long run
  {
    Bytes block(32767);  // a block repeated at the window's edge
    for (auto &v : block) v = uint8_t(r.next());
    Bytes b = block;
    b.push_back(1);
    b.insert(b.end(), block.begin(), block.end());
    b.insert(b.end(), block.begin(), block.end());
    inputs.push_back(b);
  }
  {
    Bytes b(200000);  // noise: stored
    for (auto &v : b) v = uint8_t(r.next());
    inputs.push_back(b);
  }
  {
    Bytes b(70000);  // noise from a small alphabet: short matches everywhere
    for (auto &v : b) v = uint8_t(r.next() % 3);
    inputs.push_back(b);
  }
  for (int n : {1, 2, 3, 4, 5})  // shorter than the match search needs
    inputs.push_back(Bytes(size_t(n), uint8_t(n)));
  for (const Bytes &in : inputs)
    for (int quality : {1, 5, 8, 13}) {
      size_t n = 0;
      unsigned char *z = stb_zlib_stream(in.data(), in.size(), &n, quality);
      ASSERT_NE(z, nullptr);
      const Bytes got(z, z + n);
      VELLUM_FREE(z);
      const Bytes want = stb_zlib(in, quality);
      ASSERT_TRUE(want == got) << in.size() << " bytes at quality " << quality << ": "
                               << first_difference(want, got);
    }
}

TEST(StbPngWriter, ChecksumsMatchZlibDefinitions) {
  Bytes b(100003);
  Rng r{9};
  for (auto &v : b) v = uint8_t(r.next());
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(5553), b.size()}) {
    EXPECT_EQ(png_crc32_fast(0, b.data(), n), png_crc32(b.data(), int(n))) << n;
    // Adler-32 by its definition.
    uint64_t s1 = 1, s2 = 0;
    for (size_t i = 0; i < n; ++i) s1 = (s1 + b[i]) % 65521, s2 = (s2 + s1) % 65521;
    EXPECT_EQ(adler32_fast(b.data(), n), uint32_t(s2 << 16 | s1)) << n;
  }
}

}  // namespace
