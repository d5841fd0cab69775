// PNG input through libdeflate against stb_image: the same pixels for every
// colour type, bit depth, interlacing, transparency, IDAT split and CgBI
// file; and for the files it leaves to stb (a bad Adler-32, extra or
// missing image data, a bad filter, a cut file, an unknown critical chunk)
// it gives nothing, says when the data ended early, and the decode stage
// still gives stb's result.
#include <gtest/gtest.h>
#include <zlib.h>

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

void put32(Bytes *b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}

void chunk(Bytes *png, const char *type, const Bytes &body) {
  put32(png, uint32_t(body.size()));
  const size_t at = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), body.begin(), body.end());
  put32(png, uint32_t(crc32(0, png->data() + at, uInt(4 + body.size()))));
}

Bytes deflate_bytes(const Bytes &raw, bool zlib_header) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, zlib_header ? 15 : -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, uLong(raw.size())));
  z.next_in = const_cast<Bytef *>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What a test PNG holds: its size, depth, colour type and chunk layout.
struct PngShape {
  int w, h, depth, color, interlace;
  int palette = 0;     // entries in PLTE
  int trns = -1;       // tRNS: palette alphas given, or 1 for a colour key
  int idat_parts = 1;  // IDAT chunks the stream is cut into
  bool cgbi = false;
};

int channels_of(int color) { return color == 3 ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0); }

// The inflated image data: each row (per Adam7 pass) a filter byte 0-4 and
// random samples; palette indices stay below the palette's size.
Bytes raw_image(const PngShape &s, Rng &r) {
  const int n = channels_of(s.color);
  Bytes raw;
  const auto rows = [&](int x, int y) {
    const int bytes = (n * x * s.depth + 7) / 8;
    for (int j = 0; j < y; ++j) {
      // Palette rows unfiltered, so that the indices stay as made.
      raw.push_back(s.color == 3 ? 0 : uint8_t(r.next() % 5));
      for (int i = 0; i < bytes; ++i) {
        uint8_t v = uint8_t(r.next());
        if (s.color == 3) {  // every packed index in range
          const int per = 8 / s.depth;
          uint8_t packed = 0;
          for (int k = 0; k < per; ++k)
            packed = uint8_t(packed << s.depth | (r.next() % std::min(s.palette, 1 << s.depth)));
          v = packed;
        }
        raw.push_back(v);
      }
    }
  };
  if (!s.interlace) {
    rows(s.w, s.h);
  } else {
    const int xo[] = {0, 4, 0, 2, 0, 1, 0}, yo[] = {0, 0, 4, 0, 2, 0, 1};
    const int xs[] = {8, 8, 4, 4, 2, 2, 1}, ys[] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      const int x = (s.w - xo[p] + xs[p] - 1) / xs[p], y = (s.h - yo[p] + ys[p] - 1) / ys[p];
      if (s.w > xo[p] && s.h > yo[p]) rows(x, y);
    }
  }
  return raw;
}

Bytes make_png(const PngShape &s, const Bytes &raw, const Bytes &stream) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (s.cgbi) chunk(&png, "CgBI", {0x50, 0, 0x20, 2});
  Bytes ihdr;
  put32(&ihdr, uint32_t(s.w));
  put32(&ihdr, uint32_t(s.h));
  ihdr.insert(ihdr.end(), {uint8_t(s.depth), uint8_t(s.color), 0, 0, uint8_t(s.interlace)});
  chunk(&png, "IHDR", ihdr);
  chunk(&png, "tEXt", {'a', 0, 'b'});
  Rng r{uint64_t(raw.size())};
  if (s.palette) {
    Bytes plte;
    for (int i = 0; i < 3 * s.palette; ++i) plte.push_back(uint8_t(r.next()));
    chunk(&png, "PLTE", plte);
  }
  if (s.trns >= 0) {
    Bytes t;
    if (s.color == 3) {
      for (int i = 0; i < s.trns; ++i) t.push_back(uint8_t(r.next()));
    } else {
      // The colour key is the first pixel's, so that some pixels match it.
      const int n = channels_of(s.color), bytes = s.depth == 16 ? 2 : 1;
      for (int k = 0; k < n; ++k) {
        int v = s.depth == 16 ? raw[1 + 2 * k] << 8 | raw[2 + 2 * k] : raw[1 + k];
        if (s.depth < 8) v >>= 8 - s.depth;
        if (bytes == 1) v &= 0xff;
        t.push_back(uint8_t(v >> 8));
        t.push_back(uint8_t(v));
      }
    }
    chunk(&png, "tRNS", t);
  }
  const size_t part = stream.size() / size_t(s.idat_parts) + 1;
  for (size_t at = 0; at < stream.size(); at += part)
    chunk(&png, "IDAT",
          Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + part)));
  chunk(&png, "IEND", {});
  return png;
}

Bytes make_png(const PngShape &s, uint64_t seed) {
  Rng r{seed};
  const Bytes raw = raw_image(s, r);
  return make_png(s, raw, deflate_bytes(raw, !s.cgbi));
}

struct Decoded {
  bool ok = false;
  int w = 0, h = 0, n = 0;
  Bytes px;
  std::string why;  // stb's reason when it fails
};

Decoded with_stb(const Bytes &png) {
  Decoded d;
  unsigned char *p = stb_reference_rgba(png.data(), int(png.size()), &d.w, &d.h, &d.n);
  if (p) {
    d.ok = true;
    d.px.assign(p, p + size_t(d.w) * d.h * 4);
    VELLUM_FREE(p);
  } else {
    d.why = stbi_failure_reason();
  }
  return d;
}

Decoded with_fast(const Bytes &png, bool *truncated = nullptr) {
  Decoded d;
  png_decode_status status;
  unsigned char *p = png_decode_rgba(png.data(), png.size(), &d.w, &d.h, &d.n, &status);
  EXPECT_FALSE(status.out_of_memory);
  if (truncated) *truncated = status.truncated;
  if (p) {
    d.ok = true;
    d.px.assign(p, p + size_t(d.w) * d.h * 4);
    VELLUM_FREE(p);
  }
  return d;
}

void expect_same(const Decoded &a, const Decoded &b, const std::string &what) {
  ASSERT_TRUE(a.ok) << what;
  ASSERT_TRUE(b.ok) << what;
  EXPECT_EQ(a.w, b.w) << what;
  EXPECT_EQ(a.h, b.h) << what;
  EXPECT_EQ(a.n, b.n) << what;
  EXPECT_TRUE(a.px == b.px) << what;
}

std::string name(const PngShape &s) {
  return std::to_string(s.w) + "x" + std::to_string(s.h) + " depth " + std::to_string(s.depth) +
         " colour " + std::to_string(s.color) + (s.interlace ? " interlaced" : "") +
         " trns " + std::to_string(s.trns) + " parts " + std::to_string(s.idat_parts) +
         (s.cgbi ? " CgBI" : "");
}

TEST(PngDecode, EveryLayoutGivesStbsPixels) {
  if (!png_can_deflate()) GTEST_SKIP() << "built without libdeflate";
  struct Type {
    int color;
    std::vector<int> depths;
  };
  const Type types[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}},
                        {6, {8, 16}}};
  const int sizes[][2] = {{1, 1}, {3, 2}, {17, 9}, {64, 33}};
  int checked = 0;
  for (const Type &t : types)
    for (int depth : t.depths)
      for (int interlace : {0, 1})
        for (const auto &wh : sizes)
          for (int variant = 0; variant < 3; ++variant) {
            PngShape s{wh[0], wh[1], depth, t.color, interlace};
            if (t.color == 3) s.palette = std::max(1, std::min(256, (1 << depth) - variant));
            // variant 1: transparency; variant 2: IDAT in pieces, or CgBI.
            if (variant == 1 && t.color == 3) s.trns = s.palette / 2;
            if (variant == 1 && (t.color == 0 || t.color == 2)) s.trns = 1;
            if (variant == 2) {
              s.idat_parts = 3;
              s.cgbi = wh[0] == 17;
            }
            const Bytes png = make_png(s, uint64_t(checked) + 1);
            expect_same(with_stb(png), with_fast(png), name(s));
            ++checked;
          }
  EXPECT_GT(checked, 300);
}

// A photo-sized image, as the library reads it most.
TEST(PngDecode, LargeRgbGivesStbsPixels) {
  if (!png_can_deflate()) GTEST_SKIP() << "built without libdeflate";
  const PngShape s{1500, 1000, 8, 2, 0};
  const Bytes png = make_png(s, 5);
  expect_same(with_stb(png), with_fast(png), name(s));
}

// Files left to stb: the fast path gives nothing, says whether the data
// ended early, and decode_image's result is stb's, pixels or message.
TEST(PngDecode, FilesLeftToStbKeepStbsResult) {
  if (!png_can_deflate()) GTEST_SKIP() << "built without libdeflate";
  const PngShape s{20, 10, 8, 6, 0};
  Rng r{3};
  const Bytes raw = raw_image(s, r);
  const Bytes stream = deflate_bytes(raw, true);
  const Bytes good = make_png(s, raw, stream);

  struct Case {
    const char *what;
    Bytes png;
    bool truncated;
  };
  std::vector<Case> cases;
  {
    Bytes z = stream;  // stb does not check the Adler-32
    z.back() ^= 1;
    cases.push_back({"bad Adler-32", make_png(s, raw, z), false});
  }
  {
    Bytes more = raw;  // far more image data than the image needs
    more.insert(more.end(), 20000, 0);
    cases.push_back({"far more image data", make_png(s, more, deflate_bytes(more, true)), false});
  }
  {
    const Bytes less(raw.begin(), raw.end() - 30);
    cases.push_back({"short image data", make_png(s, less, deflate_bytes(less, true)), true});
  }
  {
    Bytes bad = raw;
    bad[0] = 7;  // filter type
    cases.push_back({"bad filter type", make_png(s, bad, deflate_bytes(bad, true)), false});
  }
  cases.push_back({"cut in IDAT", Bytes(good.begin(), good.end() - 40), true});
  cases.push_back({"no IEND", Bytes(good.begin(), good.end() - 12), false});
  {
    Bytes png = good;  // an unknown critical chunk before IEND
    png.resize(png.size() - 12);
    chunk(&png, "ZZZZ", {1});
    chunk(&png, "IEND", {});
    cases.push_back({"unknown critical chunk", png, false});
  }
  {
    Bytes png = good;  // colour type 1 does not exist
    png[25] = 1;
    cases.push_back({"bad colour type", png, false});
  }
  for (const Case &c : cases) {
    bool truncated = !c.truncated;
    EXPECT_FALSE(with_fast(c.png, &truncated).ok) << c.what;
    EXPECT_EQ(truncated, c.truncated) << c.what;
    const Decoded want = with_stb(c.png);
    unsigned char *copy = static_cast<unsigned char *>(VELLUM_MALLOC(c.png.size()));
    memcpy(copy, c.png.data(), c.png.size());
    rgba_image img{0, 0, nullptr};
    int format = 0;
    const int ok = decode_image(copy, c.png.size(), nullptr, &img, &format);
    EXPECT_EQ(ok, want.ok ? 1 : 0) << c.what;
    if (ok && want.ok) {
      EXPECT_TRUE(Bytes(img.pixels, img.pixels + size_t(img.width) * img.height * 4) == want.px)
          << c.what;
    } else if (!ok) {
      // A file cut short says so; otherwise stb's reason (a chunk type of
      // four zero bytes names itself as an empty reason).
      const std::string why = c.truncated        ? "truncated file"
                              : want.why.empty() ? "unknown error"
                                                 : want.why;
      EXPECT_EQ(std::string(vellum_last_error()), "cannot decode image (" + why + ")") << c.what;
    }
    VELLUM_FREE(img.pixels);
  }
  // The good file itself takes the fast path, and so does one with a little
  // more image data than the image needs (stb uses what it needs).
  bool truncated = true;
  EXPECT_TRUE(with_fast(good, &truncated).ok);
  EXPECT_FALSE(truncated);
  Bytes more = raw;
  more.insert(more.end(), 100, 0);
  const Bytes longer = make_png(s, more, deflate_bytes(more, true));
  expect_same(with_stb(longer), with_fast(longer), "a little more image data");
}

// An index past the palette reads opaque black, not stb's stack.
TEST(PngDecode, IndexPastPaletteIsOpaqueBlack) {
  if (!png_can_deflate()) GTEST_SKIP() << "built without libdeflate";
  const PngShape s{4, 1, 8, 3, 0, 2};
  const Bytes raw = {0, 0, 1, 2, 255};
  const Decoded d = with_fast(make_png(s, raw, deflate_bytes(raw, true)));
  ASSERT_TRUE(d.ok);
  const Bytes black = {0, 0, 0, 255};
  EXPECT_TRUE(Bytes(d.px.begin() + 8, d.px.begin() + 12) == black);
  EXPECT_TRUE(Bytes(d.px.begin() + 12, d.px.end()) == black);
}

}  // namespace
