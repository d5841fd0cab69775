// The TIFF decoder and encoder: files written by ImageMagick in many layouts
// decode to ImageMagick's own reading of them; the Orientation tag is
// reported, not applied; the profile and XMP packet come through; the
// encoder's files decode to its input exactly and hold what they should;
// cut, corrupt and over-claiming files are refused with a reason, the last
// within a small memory and time budget; allocation failures leak nothing.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>
#if VELLUM_HAVE_LIBTIFF
#include <tiffio.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if VELLUM_HAVE_LIBTIFF

// The shell's `command -v` exits with 0 when it finds the tool, and the redirections keep its
// output off the test log. The name is pasted in unquoted, so it must be a plain word.
bool have(const char *tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
// The path in single quotes, for a shell command.
std::string q(const std::string &path) {
  // Nothing inside the quotes is escaped, so the path must hold no single quote of its own.
  std::string r(1, '\'');
  r += path;
  r += '\'';
  return r;
}
bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The sink given to encode_tiff: ctx is the Bytes to fill, and each piece is appended in the order
// it arrives.
void append_bytes(void *ctx, void *data, int size) {
  Bytes *b = static_cast<Bytes *>(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  b->insert(b->end(), p, p + size);
}

struct Decoded {
  int ok = 0;
  const char *why = nullptr;
  vt::Image img;
  container_meta meta;
};

// On failure it returns before touching the picture, so d->img stays empty and d->why holds the
// reason. On success the pixels are copied and the decoder's buffer is freed here, so a test never
// owns it.
void decode(const Bytes &b, Decoded *d) {
  rgba_image image{};
  d->ok = decode_tiff(b.data(), b.size(), &image, &d->meta, &d->why);
  if (!d->ok) return;
  d->img = vt::Image(image.width, image.height);
  // The length comes from the destination, which relies on the decoder's rows being packed, four
  // bytes a pixel.
  memcpy(d->img.px.data(), image.pixels, d->img.px.size());
  VELLUM_FREE(image.pixels);
}

// An empty result means failure: whatever the sink had received by then is cleared. The const_cast
// is needed because rgba_image, shared with the decoder, holds a non-const pixel pointer.
Bytes encode(const vt::Image &img, const container_out &out = {}) {
  rgba_image image{img.width, img.height, const_cast<uint8_t *>(img.px.data())};
  Bytes b;
  if (!encode_tiff(append_bytes, &b, image, out)) b.clear();
  return b;
}

// A picture with colour in every channel, and alpha from `amin` to 255.
vt::Image pattern(int w, int h, int amin = 255) {
  vt::Image img(w, h);
  // The alpha term is a remainder by 256 - amin: with amin 255 that is a remainder by 1, so alpha
  // is 255 everywhere; with 128 it runs within 128..255; with 0 pixel (0, 0) has alpha 0. The
  // colours simply wrap at 256.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 7 + y), uint8_t(y * 5 + 3), uint8_t((x ^ y) * 3),
              uint8_t(amin + (x * 13 + y * 3) % (256 - amin)));
  return img;
}

// At most 16 colours, so that a palette file holds the image exactly.
vt::Image few_colours(int w, int h) {
  vt::Image img(w, h);
  // Each 8 x 8 block has one colour. At 45 x 37 there are 6 x 5 = 30 blocks; the sixth red is 300,
  // which wraps to 44 and still differs from the other five.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.set(x, y, uint8_t((x / 8) * 60), uint8_t((y / 8) * 50), 99, 255);
  return img;
}

// The largest difference of any channel; the image sizes must agree.
int max_diff(const vt::Image &a, const vt::Image &b) {
  // 999 lies above any real channel difference (at most 255), so a wrong size fails whatever the
  // tolerance.
  if (a.width != b.width || a.height != b.height) return 999;
  int m = 0;
  for (size_t i = 0; i < a.px.size(); ++i) m = std::max(m, std::abs(int(a.px[i]) - int(b.px[i])));
  return m;
}

struct Layout {
  const char *name;
  int source;  // 0 opaque, 1 with alpha, 2 alpha >= 128, 3 few colours, 4 grey, 5 grey alpha
  const char *args;   // ImageMagick's options for the TIFF
  int tolerance;      // associated alpha is rounded twice
  bool second_page;   // a page after the first one
};

// The associated layout uses source 2 because dividing by a small alpha magnifies rounding: half a
// step lost at alpha 128 grows to about 1, but at alpha 10 to about 13, far past the tolerance of
// 2.
const Layout kLayouts[] = {
    {"rgb_strips_none", 0, "-compress none -define tiff:rows-per-strip=5", 0, false},
    {"rgb_tiled_lzw", 0, "-compress lzw -define tiff:tile-geometry=16x16", 0, false},
    {"rgb16_deflate", 0, "-depth 16 -compress zip", 0, false},
    {"grey_deflate", 4, "-colorspace gray -compress zip", 0, false},
    {"grey16_lzw", 4, "-colorspace gray -depth 16 -compress lzw", 0, false},
    // ImageMagick's 8-bit writer stores the grey level itself under
    // min-is-white, so its file (and its reading of it) is the inverse.
    {"grey_min_is_white", 4,
     "-alpha off -colorspace gray -depth 8 -define quantum:polarity=min-is-white", 0, false},
    {"palette_lzw", 3, "-type palette -compress lzw", 0, false},
    {"rgba_unassociated", 1, "-define tiff:alpha=unassociated -compress zip", 0, false},
    {"rgba16_unassociated", 1, "-depth 16 -define tiff:alpha=unassociated -compress zip", 0, false},
    {"rgba_associated", 2, "-define tiff:alpha=associated -compress zip", 2, false},
    {"rgba_planes", 1, "-define tiff:alpha=unassociated -interlace plane -compress lzw", 0, false},
    {"grey_alpha", 5, "-colorspace gray -define tiff:alpha=unassociated -compress zip", 0, false},
    {"rgb_packbits", 0, "-compress rle", 0, false},
    {"rgba_tiled_packbits", 1, "-compress rle -define tiff:tile-geometry=32x16", 0, false},
    {"first_of_two_pages", 0, "-compress zip", 0, true},
};

class TiffLayouts : public ::testing::TestWithParam<Layout> {};

// convert writes the TIFF from a PNG and then reads that TIFF back into a reference PNG; the
// decoder's picture is held against the reference, and where the layout is lossless against the
// source as well.
TEST_P(TiffLayouts, DecodesAsImageMagickReadsIt) {
  if (!have("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const Layout &l = GetParam();
  vt::TempDir dir;
  // With 16 x 16 tiles, 45 leaves 13 columns and 37 leaves 5 rows in the edge tiles; with strips
  // of 5 rows the last one holds 2.
  const int w = 45, h = 37;  // not a multiple of the tiles or strips
  vt::Image src = l.source == 3 ? few_colours(w, h)
                                : pattern(w, h, l.source == 0 || l.source == 4 ? 255
                                                : l.source == 2                ? 128
                                                                               : 0);
  // Grey sources copy red into green and blue; the alpha byte at i + 3 stays, which source 5
  // needs.
  if (l.source >= 4) {
    for (size_t i = 0; i < src.px.size(); i += 4) src.px[i + 1] = src.px[i + 2] = src.px[i];
  }
  ASSERT_TRUE(vt::write_png(dir / "src.png", src));
  // The second page has another size, so decoding it in place of the first would show up as a
  // difference of 999.
  ASSERT_TRUE(vt::write_png(dir / "other.png", pattern(20, 10)));
  const std::string tif = dir / "in.tif";
  std::string inputs = q(dir / "src.png");
  if (l.second_page) inputs.append(" ").append(q(dir / "other.png"));
  ASSERT_TRUE(run("convert " + inputs + " " + l.args + " " + q(tif)));
  // [0] picks the first page, and PNG32 with depth 8 forces 8-bit RGBA, so grey, palette and
  // 16-bit files can be compared byte for byte.
  ASSERT_TRUE(run("convert " + q(tif + "[0]") + " -depth 8 " + q("PNG32:" + dir / "ref.png")));
  vt::Image ref;
  ASSERT_TRUE(vt::read_image(dir / "ref.png", &ref));

  Decoded d;
  decode(vt::read_bytes(tif), &d);
  ASSERT_TRUE(d.ok) << d.why;
  EXPECT_LE(max_diff(d.img, ref), l.tolerance);
  EXPECT_EQ(d.meta.orientation, 1);
  // The layouts that hold the source exactly must give it back.
  if (l.tolerance == 0 && !strstr(l.args, "min-is-white")) {
    // Comparing with the source too catches a mistake that the decoder and ImageMagick might
    // share.
    EXPECT_EQ(max_diff(d.img, src), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TiffLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TiffDecode, OrientationIsReportedNotApplied) {
  if (!have("tiffset")) GTEST_SKIP() << "tiffset is not installed";
  vt::TempDir dir;
  const vt::Image src = pattern(23, 11);
  // The picture is 23 x 11, so applying code 6 or 8 would swap the sides and fail on size alone;
  // code 3 keeps the size and would fail on the pixels.
  for (int code : {6, 3, 8}) {
    const std::string path = dir / "o.tif";
    // The file is written afresh for each code, so no tag carries over from the round before.
    ASSERT_TRUE(vt::write_bytes(path, encode(src)));
    ASSERT_TRUE(run("tiffset -s 274 " + std::to_string(code) + " " + q(path)));
    Decoded d;
    decode(vt::read_bytes(path), &d);
    ASSERT_TRUE(d.ok) << d.why;
    EXPECT_EQ(d.meta.orientation, code);
    EXPECT_EQ(max_diff(d.img, src), 0) << "orientation " << code;
  }
}

TEST(TiffEncode, RoundTripsExactlyWithProfileAndXmp) {
  // The profile need not be a valid one: the test asks for its bytes back, not for their meaning.
  const Bytes icc(3000, 0x5A);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><r>one</r></x:xmpmeta>";
  container_out out;
  // `out` holds bare pointers, so icc and xmp must outlive the encode calls below.
  out.icc = icc.data();
  out.icc_size = icc.size();
  out.xmp = reinterpret_cast<const unsigned char *>(xmp.data());
  out.xmp_size = xmp.size();
  struct Case {
    vt::Image img;
    int samples;
  };
  vt::Image clear = pattern(300, 200, 0);
  clear.set(0, 0, 10, 20, 30, 0);  // colour under zero alpha is kept
  // Opaque pictures are expected to be stored with 3 samples, those with alpha with 4. The 1 x 1
  // picture's sole pixel has alpha 0, so it counts as one with alpha.
  const Case cases[] = {{pattern(300, 200), 3}, {clear, 4}, {pattern(1, 1, 0), 4}};
  vt::TempDir dir;
  for (const Case &c : cases) {
    const Bytes file = encode(c.img, out);
    ASSERT_FALSE(file.empty());
    Decoded d;
    decode(file, &d);
    ASSERT_TRUE(d.ok) << d.why;
    EXPECT_EQ(max_diff(d.img, c.img), 0);
    ASSERT_EQ(d.meta.icc_size, icc.size());
    EXPECT_EQ(memcmp(d.meta.icc, icc.data(), icc.size()), 0);
    ASSERT_EQ(d.meta.xmp_size, xmp.size());
    EXPECT_EQ(memcmp(d.meta.xmp, xmp.data(), xmp.size()), 0);
    EXPECT_EQ(d.meta.exif, nullptr);

    // What libtiff itself reads from the file.
    ASSERT_TRUE(vt::write_bytes(dir / "e.tif", file));
    const vt::tiff_fields f = vt::tiff_read_fields(dir / "e.tif");
    ASSERT_TRUE(f.opened);
    EXPECT_EQ(f.samples, c.samples);
    EXPECT_EQ(f.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(f.predictor, PREDICTOR_HORIZONTAL);
    // Strips aim at 64 KiB: 300 pixels of 3 samples are 900 bytes, giving 72 rows; of 4 samples
    // 1200 bytes, giving 54. The 1 x 1 picture would get 16384 and is held to its height of 1. The
    // lower bound of 1 covers rows wider than 64 KiB.
    EXPECT_EQ(f.rows_per_strip, std::max<uint32_t>(1, std::min<uint32_t>(
                                    c.img.height, 65536 / (c.img.width * f.samples))));
    ASSERT_EQ(f.extra_samples.size(), c.samples == 4 ? 1u : 0u);
    if (!f.extra_samples.empty()) {
      EXPECT_EQ(f.extra_samples[0], EXTRASAMPLE_UNASSALPHA);
    }
  }
}

// A little-endian TIFF of one strip, built by hand: width, height, and a
// strip of `strip` bytes of data after the directory.
Bytes tiny_tiff(uint32_t w, uint32_t h, uint16_t compression, uint32_t strip) {
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  struct Entry { uint16_t tag, type; uint32_t value; };
  // Header, entry count, nine entries of 12 bytes and the next-directory offset: 8 + 2 + 108 + 4 =
  // 122. Adding an entry changes this sum, the array size and the count written below.
  const uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  // Tags stand in ascending order, as TIFF requires. Rows per strip equals the height, so the
  // single strip claims the whole image however few bytes follow.
  const Entry e[9] = {{256, 4, w},   {257, 4, h},       {258, 3, 8},    {259, 3, compression},
                      {262, 3, 1},   {273, 4, data_at}, {277, 3, 1},    {278, 4, h},
                      {279, 4, strip}};
  u16(9);
  for (const Entry &x : e) {
    u16(x.tag);
    u16(x.type);
    u32(1);
    // A SHORT (type 3) sits in the first two bytes of the four-byte value field, so two bytes of
    // padding follow it.
    if (x.type == 3) { u16(x.value); u16(0); } else { u32(x.value); }
  }
  // A next-directory offset of 0 marks the end of the chain.
  u32(0);
  b.resize(b.size() + strip, 0);
  return b;
}

TEST(TiffDecode, RefusesCutCorruptAndOverClaimingFiles) {
  const Bytes good = encode(pattern(200, 150, 0));
  ASSERT_FALSE(good.empty());
  Bytes corrupt = good;
  // Starting at byte 200 leaves the file header intact, so the damage has to be noticed further
  // in.
  for (size_t i = 200; i < 1200 && i < corrupt.size(); i += 7) corrupt[i] ^= 0xA5;
  Bytes no_ifd = good;
  no_ifd[4] = 0xF0; no_ifd[5] = 0xFF; no_ifd[6] = 0xFF; no_ifd[7] = 0x7F;  // IFD past the end
  struct Case {
    const char *name;
    Bytes bytes;
  };
  // Six bytes end inside the 8-byte header, in the middle of the directory offset.
  const Case cases[] = {
      {"cut in the pixels", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"cut in the header", Bytes(good.begin(), good.begin() + 6)},
      {"corrupt pixels", corrupt},
      {"directory past the end", no_ifd},
      {"not a TIFF", Bytes(64, 'x')},
      {"no width", tiny_tiff(0, 10, 1, 10)},
  };
  for (const Case &c : cases) {
    Decoded d;
    decode(c.bytes, &d);
    EXPECT_EQ(d.ok, 0) << c.name;
    EXPECT_NE(d.why, nullptr) << c.name;
  }
}

// The files are 122 + 600 = 722 bytes. Even the smallest claim, 20000 x 20000, means 400 MB of
// grey samples, so a decoder that allocated before checking would break the 64 MiB limit.
TEST(TiffDecode, HugeClaimsOfTinyFilesAreRefusedCheaply) {
  struct Case {
    uint32_t w, h;
    uint16_t compression;
  };
  // 65536 x 65536 is 2^32, which would wrap to 0 in a 32-bit pixel count and pass for a tiny
  // image.
  const Case cases[] = {{100000, 100000, 8}, {60000, 60000, 1}, {30000, 30000, 5},
                        {20000, 20000, 32773}, {40000, 40000, 7}, {65536, 65536, 50000}};
  for (const Case &c : cases) {
    const Bytes file = tiny_tiff(c.w, c.h, c.compression, 600);
    ASSERT_LT(file.size(), 1024u);
    bool ok = false;
    // The verdict and the reason come back as one string, such as "0 " and the message, while ok
    // reports on the limited run itself.
    const std::string msg = vt::run_limited(
        [&] {
          Decoded d;
          decode(file, &d);
          return std::to_string(d.ok) + " " + (d.why ? d.why : "");
        },
        64u << 20, 1, &ok);
    ASSERT_TRUE(ok) << msg;
    // The exact text matters: it shows that the claim was judged, not that an allocation happened
    // to fail.
    EXPECT_EQ(msg, "0 header claims more pixels than the file holds") << c.compression;
  }
}

// The counterpart of the test above: the check on claims must leave room for what a codec can
// really reach.
TEST(TiffDecode, HonestFlatFilesAtBestCompressionDecode) {
  // One strip of 4096 x 4096 grey zeros at deflate's best, and as PackBits.
  vt::TempDir dir;
  struct Case {
    uint16_t compression;
    size_t ratio;  // near the codec's best
  };
  for (const Case c : {Case{COMPRESSION_ADOBE_DEFLATE, 500}, Case{COMPRESSION_PACKBITS, 60}}) {
    const uint16_t compression = c.compression;
    const uint32_t side = 4096;
    const std::string path = dir / "flat.tif";
    ASSERT_TRUE(vt::tiff_write_flat_grey(path, side, compression));
    const Bytes file = vt::read_bytes(path);
    // The image is 16777216 bytes, so the deflate file must stay within 33554 bytes and the
    // PackBits file within 279620. PackBits at best turns 128 bytes into 2, a ratio of 64.
    ASSERT_LT(file.size() * c.ratio, size_t(side) * side)
        << "the fixture should compress near its best";
    Decoded d;
    decode(file, &d);
    ASSERT_TRUE(d.ok) << d.why;
    EXPECT_EQ(d.img.width, int(side));
    // The last pixel of the last row shows that the strip was decoded to its end: black, with
    // opaque alpha in the low byte.
    EXPECT_EQ(d.img.rgba(4095, 4095), 0x000000FFu);
  }
}

// A clean run counts the allocations, then each is made to fail in turn. This relies on a repeated
// call allocating in the same order.
TEST(TiffAlloc, FailuresReturnZeroAndLeakNothing) {
  const Bytes icc(500, 7);
  const std::string xmp = "<x/>";
  container_out out;
  out.icc = icc.data();
  out.icc_size = icc.size();
  out.xmp = reinterpret_cast<const unsigned char *>(xmp.data());
  out.xmp_size = xmp.size();
  const vt::Image img = pattern(120, 90, 0);
  fail_alloc::reset();
  const Bytes file = encode(img, out);
  ASSERT_FALSE(file.empty());
  const long encode_calls = fail_alloc::calls();
  ASSERT_GT(encode_calls, 0);
  for (long k = 1; k <= encode_calls; ++k) {
    fail_alloc::reset();
    fail_alloc::fail_at(k);
    // No allocation is optional in the encoder: losing any one of them must fail the whole call.
    EXPECT_TRUE(encode(img, out).empty()) << k;
    EXPECT_EQ(fail_alloc::live(), 0) << k;
  }
  fail_alloc::reset();
  {
    // The inner scope destroys Decoded, and the metadata with it, before the counters are read;
    // the loop below does the same so that live() sees what has truly leaked.
    Decoded d;
    decode(file, &d);
    ASSERT_TRUE(d.ok);
  }
  const long decode_calls = fail_alloc::calls();
  ASSERT_GE(decode_calls, 3);  // pixels, profile, packet
  for (long k = 1; k <= decode_calls; ++k) {
    fail_alloc::reset();
    fail_alloc::fail_at(k);
    {
      Decoded d;
      decode(file, &d);
      EXPECT_EQ(d.ok, 0) << k;
      EXPECT_STREQ(d.why, "out of memory") << k;
    }
    EXPECT_EQ(fail_alloc::live(), 0) << k;
  }
  // Disarms the last planned failure, so that it cannot strike a later test.
  fail_alloc::reset();
}

#else  // !VELLUM_HAVE_LIBTIFF

// Without libtiff both entry points still exist and return 0. The bytes are a proper TIFF header,
// so the refusal comes from the build and not from the input.
TEST(TiffWithoutLibtiff, SaysSo) {
  const unsigned char b[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  rgba_image image{};
  container_meta meta;
  const char *why = nullptr;
  EXPECT_EQ(decode_tiff(b, sizeof b, &image, &meta, &why), 0);
  EXPECT_STREQ(why, "this build cannot read TIFF");
  unsigned char px[4] = {1, 2, 3, 4};
  EXPECT_EQ(encode_tiff([](void *, void *, int) {}, nullptr, rgba_image{1, 1, px}, container_out{}), 0);
}

#endif

}  // namespace
