// AVIF through libavif: files made by avifenc decode as avifdec decodes
// them (8 to 12 bits, alpha); irot and imir become the orientation code
// that libheif's own display of the file agrees with; the profile, EXIF and
// XMP blocks are found; the writer's files decode close to their source,
// keep alpha and metadata, shrink with quality; broken files and claims
// the bytes cannot hold are refused, the latter cheaply; allocation
// failures leak nothing.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#if VELLUM_HAVE_LIBAVIF
#include <avif/avif.h>
#endif

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if VELLUM_HAVE_LIBAVIF

void append_bytes(void *ctx, void *data, int size) {
  Bytes *b = static_cast<Bytes *>(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  b->insert(b->end(), p, p + size);
}

bool have_tool(const char *name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}
bool run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Smooth colour gradients with a few hard edges, and alpha that varies
// across the image when asked for: something both planes must code.
vt::Image photo(int w, int h, bool alpha) {
  vt::Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool edge = (x / 16 + y / 16) % 5 == 0;
      im.set(x, y, uint8_t(x * 255 / w), uint8_t(y * 255 / h), edge ? 40 : uint8_t((x + y) % 256),
             alpha ? uint8_t(255 - (x * 200 / w)) : 255);
    }
  return im;
}

// A decode's result, owned.
struct decoded {
  int ok = 0;
  const char *why = nullptr;
  rgba_image im{0, 0, nullptr};
  container_meta meta;
  explicit decoded(const Bytes &b) { ok = decode_avif(b.data(), b.size(), &im, &meta, &why); }
  ~decoded() { VELLUM_FREE(im.pixels); }
  vt::Image image() const {
    vt::Image out(im.width, im.height);
    out.px.assign(im.pixels, im.pixels + size_t(im.width) * im.height * 4);
    return out;
  }
};

Bytes encode(const vt::Image &im, int quality, int speed = 10, const container_out *meta = nullptr) {
  container_out out;
  if (meta) out = *meta;
  out.quality = quality;
  out.speed = speed;
  Bytes b;
  rgba_image src{im.width, im.height, const_cast<uint8_t *>(im.px.data())};
  EXPECT_EQ(encode_avif(append_bytes, &b, src, out), 1);
  return b;
}

// Mean absolute difference per channel, and the largest alpha difference.
double mean_diff(const vt::Image &a, const vt::Image &b, int *alpha_max = nullptr) {
  double sum = 0;
  int amax = 0;
  for (size_t i = 0; i < a.px.size(); ++i) {
    const int d = std::abs(int(a.px[i]) - int(b.px[i]));
    sum += d;
    if (i % 4 == 3) amax = std::max(amax, d);
  }
  if (alpha_max) *alpha_max = amax;
  return sum / double(a.px.size());
}

// What libavif's parser says of a file (the header fields a test checks).
struct parsed {
  bool alpha = false;
  avifPixelFormat format = AVIF_PIXEL_FORMAT_NONE;
  explicit parsed(const Bytes &b) {
    // libavif is opened on first use: these calls forward to it only then.
    if (const char *missing = codec_unavailable(codec::avif, false)) {
      ADD_FAILURE() << missing;
      return;
    }
    avifDecoder *d = avifDecoderCreate();
    if (avifDecoderSetIOMemory(d, b.data(), b.size()) == AVIF_RESULT_OK &&
        avifDecoderParse(d) == AVIF_RESULT_OK) {
      alpha = d->alphaPresent;
      format = d->image->yuvFormat;
    }
    avifDecoderDestroy(d);
  }
};

class AvifTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avif_can_decode()) GTEST_SKIP() << "libavif has no AV1 decoder";
    if (!have_tool("avifenc") || !have_tool("avifdec")) GTEST_SKIP() << "avifenc/avifdec missing";
  }
  // Encodes `im` with avifenc and the given options; the file's bytes.
  Bytes avifenc(const vt::Image &im, const std::string &options) {
    const std::string png = dir / "in.png", avif = dir / "out.avif";
    EXPECT_TRUE(vt::write_png(png, im));
    EXPECT_TRUE(run("avifenc -j 1 -s 10 " + options + " " + png + " " + avif)) << options;
    return vt::read_bytes(avif);
  }
  vt::TempDir dir;
};

// Pixel for pixel what avifdec makes of the same file (8-bit PNG out),
// across depths, subsamplings, alpha and premultiplied alpha.
TEST_F(AvifTools, DecodesAsAvifdec) {
  const struct {
    const char *options;
    bool alpha;
  } cases[] = {
      {"-y 420 --min 20 --max 20", false}, {"-y 444 --min 10 --max 10", true},
      {"-d 10 -y 422 --min 8 --max 8", true}, {"-d 12 -y 444 --min 4 --max 4", false},
      {"-y 400 --min 30 --max 30", false}, {"-l", true},
      {"-p -y 444 --min 6 --max 6", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    const vt::Image src = photo(67, 45, c.alpha);
    const Bytes file = avifenc(src, c.options);
    ASSERT_FALSE(file.empty());
    const std::string avif = dir / "out.avif", png = dir / "ref.png";
    ASSERT_TRUE(run("avifdec -j 1 -d 8 " + avif + " " + png));
    vt::Image ref;
    ASSERT_TRUE(vt::read_image(png, &ref));
    decoded got(file);
    ASSERT_EQ(got.ok, 1) << got.why;
    ASSERT_EQ(got.im.width, ref.width);
    ASSERT_EQ(got.im.height, ref.height);
    EXPECT_EQ(got.image().px, ref.px);
    if (!c.alpha) {
      EXPECT_EQ(got.image().rgba(3, 7) & 0xFF, 255u);
    }
    if (std::string(c.options) == "-l") {
      EXPECT_EQ(got.image().px, src.px);  // lossless
    }
    EXPECT_EQ(got.meta.orientation, 1);
    EXPECT_EQ(got.meta.icc, nullptr);
    EXPECT_EQ(got.meta.exif, nullptr);
  }
}

// irot and imir, alone and together, as EXIF codes. Where libheif is
// there, its display of the file (it applies both properties) must equal
// our pixels turned as the code says.
TEST_F(AvifTools, OrientationFromIrotAndImir) {
  const bool heif = have_tool("heif-convert");
  const struct {
    int irot, imir, code;  // imir -1: none
  } cases[] = {{0, -1, 1}, {1, -1, 8}, {2, -1, 3}, {3, -1, 6}, {0, 0, 4}, {0, 1, 2},
               {1, 0, 5},  {1, 1, 7},  {2, 0, 2},  {2, 1, 4},  {3, 0, 7}, {3, 1, 5}};
  // Large flat quadrants of different colours, 4:4:4 and near-lossless, so
  // that two decoders' colour conversions differ by a few levels only.
  vt::Image src(48, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x)
      src.set(x, y, x < 16 ? 230 : 20, y < 12 ? 200 : 30, x >= 32 ? 220 : 60, 255);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "irot " << c.irot << " imir " << c.imir);
    std::string options = "-y 444 --min 0 --max 0";
    if (c.irot) options += " --irot " + std::to_string(c.irot);
    if (c.imir >= 0) options += " --imir " + std::to_string(c.imir);
    const Bytes file = avifenc(src, options);
    decoded got(file);
    ASSERT_EQ(got.ok, 1) << got.why;
    EXPECT_EQ(got.meta.orientation, c.code);
    EXPECT_EQ(got.im.width, 48);  // the pixels are left as stored
    if (!heif) continue;
    const std::string shown = dir / "shown.png";
    ASSERT_TRUE(run("heif-convert " + dir / "out.avif" + " " + shown));
    vt::Image ref;
    ASSERT_TRUE(vt::read_image(shown, &ref));
    unsigned char *px = got.im.pixels;
    int w = got.im.width, h = got.im.height;
    ASSERT_TRUE(orient_upright(&px, &w, &h, got.meta.orientation));
    got.im = {w, h, px};
    ASSERT_EQ(w, ref.width);
    ASSERT_EQ(h, ref.height);
    int alpha_max = 0;
    EXPECT_LT(mean_diff(got.image(), ref, &alpha_max), 3.0);
  }
  if (!heif) GTEST_SKIP() << "codes checked; heif-convert missing for the display check";
}

// The profile, the EXIF block (from its TIFF header on) and the XMP packet
// of avifenc's file. avifenc turns the EXIF Orientation into irot and imir,
// which then give the code.
TEST_F(AvifTools, FindsProfileExifAndXmp) {
  // A little-endian TIFF block with one IFD0 entry: Orientation = 6.
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                      6,   0,   0,  0, 0, 0, 0, 0};
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  Bytes icc(300);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7);
  ASSERT_TRUE(vt::write_bytes(dir / "e.tif", tiff));
  ASSERT_TRUE(vt::write_text(dir / "x.xmp", xmp));
  ASSERT_TRUE(vt::write_bytes(dir / "p.icc", icc));
  const Bytes file = avifenc(photo(20, 20, false), "--exif " + dir / "e.tif" + " --xmp " +
                                                       dir / "x.xmp" + " --icc " + dir / "p.icc");
  decoded got(file);
  ASSERT_EQ(got.ok, 1) << got.why;
  EXPECT_EQ(Bytes(got.meta.icc, got.meta.icc + got.meta.icc_size), icc);
  EXPECT_EQ(Bytes(got.meta.exif, got.meta.exif + got.meta.exif_size), tiff);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got.meta.xmp), got.meta.xmp_size), xmp);
  EXPECT_EQ(got.meta.orientation, 6);
}

// Our files: close to the source, alpha plane only when needed and kept,
// 4:4:4 at quality 100, smaller at lower quality, blocks carried. An EXIF
// Orientation is carried but asks for no turn: the pixels are upright, and
// the orientation comes from irot and imir alone.
TEST(AvifWriter, RoundTrip) {
  if (!avif_can_encode() || !avif_can_decode()) GTEST_SKIP() << "libavif lacks an AV1 codec";
  const vt::Image opaque = photo(96, 64, false), alpha = photo(96, 64, true);
  const Bytes q90 = encode(opaque, 90), q30 = encode(opaque, 30), q100 = encode(opaque, 100);
  EXPECT_LT(q30.size() * 3 / 2, q90.size());
  EXPECT_LT(q90.size(), q100.size());
  EXPECT_FALSE(parsed(q90).alpha);
  EXPECT_EQ(parsed(q90).format, AVIF_PIXEL_FORMAT_YUV420);
  EXPECT_EQ(parsed(q100).format, AVIF_PIXEL_FORMAT_YUV444);
  double last = 1e9;
  for (const Bytes *b : {&q30, &q90, &q100}) {
    decoded got(*b);
    ASSERT_EQ(got.ok, 1) << got.why;
    const double d = mean_diff(got.image(), opaque);
    EXPECT_LT(d, last);  // better with quality
    last = d;
  }
  EXPECT_LT(last, 1.5);

  const Bytes a = encode(alpha, 90);
  EXPECT_TRUE(parsed(a).alpha);
  decoded got(a);
  ASSERT_EQ(got.ok, 1) << got.why;
  int alpha_max = 0;
  EXPECT_LT(mean_diff(got.image(), alpha, &alpha_max), 3.0);
  EXPECT_LE(alpha_max, 8);

  // A big-endian TIFF block with one IFD0 entry: Orientation = 8.
  const Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                      0,   8,   0, 0,  0, 0, 0, 0};
  const Bytes icc(200, 0x5A);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  container_out meta;
  meta.icc = icc.data(), meta.icc_size = icc.size();
  meta.exif = tiff.data(), meta.exif_size = tiff.size();
  meta.xmp = reinterpret_cast<const unsigned char *>(xmp.data()), meta.xmp_size = xmp.size();
  decoded with(encode(opaque, 60, 10, &meta));
  ASSERT_EQ(with.ok, 1) << with.why;
  EXPECT_EQ(Bytes(with.meta.icc, with.meta.icc + with.meta.icc_size), icc);
  EXPECT_EQ(Bytes(with.meta.exif, with.meta.exif + with.meta.exif_size), tiff);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(with.meta.xmp), with.meta.xmp_size), xmp);
  EXPECT_EQ(with.meta.orientation, 1);

  // Sizes the writer cannot take are refused with nothing written.
  Bytes out;
  rgba_image none{0, 5, const_cast<uint8_t *>(opaque.px.data())};
  EXPECT_EQ(encode_avif(append_bytes, &out, none, container_out{}), 0);
  EXPECT_TRUE(out.empty());
}

// Files cut short, damaged, or of another format: refused with a reason.
TEST(AvifDecoder, RefusesBrokenFiles) {
  if (!avif_can_encode() || !avif_can_decode()) GTEST_SKIP() << "libavif lacks an AV1 codec";
  const Bytes good = encode(photo(64, 48, true), 70);
  std::vector<Bytes> bad;
  for (size_t cut : {size_t(0), size_t(12), size_t(100), good.size() / 2, good.size() - 8})
    bad.emplace_back(good.begin(), good.begin() + cut);
  // Without its item tables (the meta box renamed), or with its image
  // data's location past the end (the iloc box's offsets raised).
  for (const char *box : {"meta", "iloc"}) {
    Bytes broken = good;
    const auto at = std::search(broken.begin(), broken.end(), box, box + 4);
    ASSERT_NE(at, broken.end());
    if (box[0] == 'm') at[1] = 'X';
    else for (auto p = at + 8; p < at + 24 && p < broken.end(); ++p) *p = 0xFF;
    bad.push_back(broken);
  }
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0};
  bad.push_back(png);
  for (const Bytes &b : bad) {
    SCOPED_TRACE(b.size());
    decoded got(b);
    EXPECT_EQ(got.ok, 0);
    ASSERT_NE(got.why, nullptr);
    EXPECT_GT(strlen(got.why), 0u);
    EXPECT_EQ(got.im.pixels, nullptr);
  }
}

// Replaces every ispe box's width and height.
void set_ispe(Bytes *b, uint32_t w, uint32_t h) {
  int found = 0;
  for (size_t i = 0; i + 20 <= b->size(); ++i) {
    if (memcmp(&(*b)[i], "ispe", 4) != 0) continue;
    for (int k = 0; k < 4; ++k) {
      (*b)[i + 8 + k] = uint8_t(w >> (24 - 8 * k));
      (*b)[i + 12 + k] = uint8_t(h >> (24 - 8 * k));
    }
    ++found;
  }
  EXPECT_GT(found, 0);
}

// A small file whose container claims a huge image is refused before any
// frame is decoded, within 64 MiB and a second of CPU (libavif would scale
// the small frame up to the claimed size); an honest file that flat colour
// makes as small still decodes.
TEST(AvifDecoder, ClaimsAgainstBytes) {
  if (!avif_can_encode() || !avif_can_decode()) GTEST_SKIP() << "libavif lacks an AV1 codec";
  const Bytes tiny = encode(vt::Image(16, 16, 0x336699FF), 1);
  EXPECT_LT(tiny.size(), 400u);
  for (uint32_t side : {8192u, 16384u, 65535u}) {
    Bytes file = tiny;
    set_ispe(&file, side, side);
    SCOPED_TRACE(side);
    bool ok = false;
    const std::string text = vt::run_limited(
        [&] {
          decoded got(file);
          return std::string(got.ok ? "decoded" : got.why);
        },
        size_t(64) << 20, 1, &ok);
    EXPECT_TRUE(ok) << text;
    // Beyond 16384 x 16384 libavif's own limit refuses it, in its words.
    if (side <= 16384) EXPECT_EQ(text, "header claims more pixels than the file holds");
    else EXPECT_NE(text, "decoded");
  }
  // Flat grey 2048x2048 at the coarsest quality: a few hundred bytes.
  const vt::Image flat(2048, 2048, 0x808080FF);
  const Bytes small = encode(flat, 1);
  EXPECT_LT(small.size(), 1024u);
  decoded got(small);
  ASSERT_EQ(got.ok, 1) << got.why;
  EXPECT_LE(mean_diff(got.image(), flat), 1.0);
}

// Each allocation of a decode failing in turn: 0, with nothing left held.
TEST(AvifDecoder, AllocationFailure) {
  if (!avif_can_encode() || !avif_can_decode()) GTEST_SKIP() << "libavif lacks an AV1 codec";
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes icc(64, 1);
  const std::string xmp = "<x/>";
  container_out meta;
  meta.icc = icc.data(), meta.icc_size = icc.size();
  meta.exif = tiff.data(), meta.exif_size = tiff.size();
  meta.xmp = reinterpret_cast<const unsigned char *>(xmp.data()), meta.xmp_size = xmp.size();
  const Bytes file = encode(photo(32, 32, true), 80, 10, &meta);
  fail_alloc::reset();
  {
    decoded got(file);
    ASSERT_EQ(got.ok, 1) << got.why;
  }
  const long n = fail_alloc::calls();
  EXPECT_EQ(n, 4);  // pixels, profile, XMP, EXIF
  EXPECT_EQ(fail_alloc::live(), 0);
  for (long i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    fail_alloc::reset();
    fail_alloc::fail_at(i);
    {
      decoded got(file);
      EXPECT_EQ(got.ok, 0);
      EXPECT_STREQ(got.why, "out of memory");
      EXPECT_EQ(got.meta.icc, nullptr);
    }
    EXPECT_EQ(fail_alloc::live(), 0);
  }
  fail_alloc::reset();
}

#else

TEST(AvifWithoutLibrary, SaysWhatItCannotDo) {
  const unsigned char data[16] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'};
  rgba_image im{0, 0, nullptr};
  container_meta meta;
  const char *why = nullptr;
  EXPECT_EQ(decode_avif(data, sizeof data, &im, &meta, &why), 0);
  EXPECT_STREQ(why, "this build cannot read AVIF");
  const unsigned char px[4] = {1, 2, 3, 4};
  EXPECT_EQ(encode_avif([](void *, void *, int) {}, nullptr, rgba_image{1, 1, const_cast<unsigned char *>(px)},
                        container_out{}),
            0);
}

#endif

}  // namespace
