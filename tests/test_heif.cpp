// The HEIF decoder on files made at test time by heif-enc (skipped without
// it), and in-process by libheif's encoder where heif-enc has no switch (the
// irot and imir boxes): pixels against heif-convert, alpha, premultiplied
// alpha, 10-bit input, orientation, the profile, EXIF and XMP; refusals of
// broken and over-claiming files; allocation failures.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>
#if VELLUM_HAVE_LIBHEIF
#include <libheif/heif.h>
#endif

#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if !VELLUM_HAVE_LIBHEIF

TEST(Heif, BuildWithoutLibheifRefuses) {
  const unsigned char b[16] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'};
  rgba_image img{};
  container_meta meta;
  const char *why = nullptr;
  EXPECT_EQ(decode_heif(b, sizeof b, &img, &meta, &why), 0);
  EXPECT_STREQ(why, "this build cannot read HEIF");
}

#else

bool have_tool(const char *name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

int run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

struct Decoded {
  int ok = 0;
  const char *why = nullptr;
  rgba_image img{};
  container_meta meta;
  ~Decoded() { VELLUM_FREE(img.pixels); }
};

void decode(const Bytes &b, Decoded *d) {
  d->ok = decode_heif(b.data(), b.size(), &d->img, &d->meta, &d->why);
}

// A photo-like pattern: gradients with edges, so that a misplaced row or
// channel shows.
vt::Image pattern(int w, int h, bool alpha) {
  vt::Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      im.set(x, y, uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)),
             uint8_t((x / 8 + y / 8) % 2 ? 200 : 40),
             alpha ? uint8_t((x * 7 + y * 3) % 256) : 255);
  return im;
}

class Heif : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("heif-enc")) GTEST_SKIP() << "heif-enc not installed (libheif-examples)";
  }
  // Encodes `png` with heif-enc and the given options; empty on failure.
  Bytes encode(const vt::Image &im, const std::string &opts, const std::string &name = "in") {
    const std::string png = dir_ / (name + ".png"), out = dir_ / (name + ".heic");
    EXPECT_TRUE(vt::write_png(png, im));
    if (run("heif-enc " + opts + " -o '" + out + "' '" + png + "'") != 0) return {};
    return vt::read_bytes(out);
  }
  vt::TempDir dir_;
};

// heif-convert's PNG of the same file (8-bit, RGBA when there is alpha).
bool convert_reference(const std::string &heic, const std::string &png, vt::Image *ref) {
  if (!have_tool("heif-convert")) return false;
  return run("heif-convert '" + heic + "' '" + png + "'") == 0 && vt::read_image(png, ref);
}

TEST_F(Heif, PixelsMatchHeifConvert) {
  struct Case {
    const char *name;
    int w, h;
    bool alpha;
    const char *opts;
  } cases[] = {
      {"rgb", 97, 61, false, "-q 80"},
      {"alpha", 64, 50, true, "-q 80"},
      {"chroma444", 33, 17, false, "-q 90 -p chroma=444"},
      {"odd", 1, 3, false, "-q 50"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = encode(pattern(c.w, c.h, c.alpha), c.opts, c.name);
    ASSERT_FALSE(b.empty());
    Decoded d;
    decode(b, &d);
    ASSERT_EQ(d.ok, 1) << d.why;
    ASSERT_EQ(d.img.width, c.w);
    ASSERT_EQ(d.img.height, c.h);
    vt::Image ref;
    if (!convert_reference(dir_ / (std::string(c.name) + ".heic"), dir_ / "ref.png", &ref)) {
      ADD_FAILURE() << "heif-convert gave no reference";
      continue;
    }
    ASSERT_EQ(ref.width, c.w);
    ASSERT_EQ(ref.height, c.h);
    int diff = 0;
    bool opaque = true;
    for (size_t i = 0; i < ref.px.size(); ++i) {
      diff += ref.px[i] != d.img.pixels[i];
      if (i % 4 == 3) opaque &= d.img.pixels[i] == 255;
    }
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(opaque, !c.alpha);
  }
}

// Near-lossless coding (heif-enc's -L is off by one on some colours, as
// heif-convert shows too) keeps alpha exact and colours close, so the values
// that come out are the ones that went in: straight as stored, or divided
// back from the premultiplied values.
TEST_F(Heif, AlphaStraightAndPremultiplied) {
  vt::Image straight(16, 8), premul(16, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint8_t a = uint8_t(x * 17), r = 200, g = uint8_t(y * 30), bl = 90;
      straight.set(x, y, r, g, bl, a);
      premul.set(x, y, uint8_t((r * a + 127) / 255), uint8_t((g * a + 127) / 255),
                 uint8_t((bl * a + 127) / 255), a);
    }
  const std::string lossless = "-L -p chroma=444 --matrix_coefficients=0";
  for (bool pm : {false, true}) {
    SCOPED_TRACE(pm ? "premultiplied" : "straight");
    const Bytes b = encode(pm ? premul : straight,
                           lossless + (pm ? " --premultiplied-alpha" : ""), pm ? "pm" : "st");
    ASSERT_FALSE(b.empty());
    Decoded d;
    decode(b, &d);
    ASSERT_EQ(d.ok, 1) << d.why;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t *p = d.img.pixels + (size_t(y) * 16 + x) * 4;
        const uint8_t *s = straight.at(x, y);
        ASSERT_EQ(p[3], s[3]) << x << "," << y;
        if (s[3] == 0) continue;
        // Premultiplying to 8 bits loses precision at small alpha.
        const int tol = 2 + (pm ? 2 * 255 / s[3] : 0);
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(p[c], s[c], tol) << x << "," << y << " c" << c;
      }
  }
}

// A 16-bit PNG makes a 10-bit file; the decoder gives 8 bits, within one
// step of heif-convert's 16-bit output's high byte.
TEST_F(Heif, TenBitBecomesEightBit) {
  const std::string png16 = dir_ / "deep.png", heic = dir_ / "deep.heic";
  ASSERT_TRUE(vt::write_png(dir_ / "src.png", pattern(40, 24, false)));
  if (run("/usr/bin/convert '" + (dir_ / "src.png") + "' -depth 16 'PNG48:" + png16 + "'") != 0)
    GTEST_SKIP() << "ImageMagick cannot write a 16-bit PNG";
  ASSERT_EQ(run("heif-enc -q 90 -b 10 -o '" + heic + "' '" + png16 + "'"), 0);
  ASSERT_EQ(run("heif-info '" + heic + "' | grep -q 'bit depth: 10'") == 0 ||
                run("heif-info -d '" + heic + "' | grep -q 'bit_depth_luma: 10'") == 0,
            true);
  Decoded d;
  decode(vt::read_bytes(heic), &d);
  ASSERT_EQ(d.ok, 1) << d.why;
  vt::Image ref;  // stb reads 16-bit PNG as 8-bit
  ASSERT_TRUE(convert_reference(heic, dir_ / "ref.png", &ref));
  ASSERT_EQ(ref.width, 40);
  int worst = 0;
  for (size_t i = 0; i < ref.px.size(); ++i)
    worst = std::max(worst, std::abs(int(ref.px[i]) - int(d.img.pixels[i])));
  EXPECT_LE(worst, 1);
  // And near the source itself: the pattern is recognisable.
  const vt::Image src = pattern(40, 24, false);
  int far = 0;
  for (size_t i = 0; i < src.px.size(); ++i)
    far += std::abs(int(src.px[i]) - int(d.img.pixels[i])) > 24;
  EXPECT_LT(far, int(src.px.size() / 50));
}

// heif-enc copies a JPEG's EXIF (here Orientation 6) without an irot box:
// the pixels stay as stored, meta->orientation is 1 and the block is kept.
TEST_F(Heif, ExifOrientationIsNotApplied) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const std::string jpg = dir_ / "o6.jpg", heic = dir_ / "o6.heic";
  ASSERT_TRUE(vt::write_jpg(jpg, pattern(48, 32, false), 95));
  ASSERT_EQ(run("exiftool -q -overwrite_original -n -Orientation=6 '" + jpg + "'"), 0);
  ASSERT_EQ(run("heif-enc -q 90 -o '" + heic + "' '" + jpg + "'"), 0);
  Decoded d;
  decode(vt::read_bytes(heic), &d);
  ASSERT_EQ(d.ok, 1) << d.why;
  EXPECT_EQ(d.img.width, 48);
  EXPECT_EQ(d.img.height, 32);
  EXPECT_EQ(d.meta.orientation, 1);
  ASSERT_NE(d.meta.exif, nullptr);
  const std::string tiff(reinterpret_cast<char *>(d.meta.exif),
                         std::min<size_t>(4, d.meta.exif_size));
  EXPECT_TRUE(tiff == std::string("II*\0", 4) || tiff == std::string("MM\0*", 4));
  EXPECT_EQ(tiff_orientation(d.meta.exif, d.meta.exif_size), 6);
}

// Made with libheif's encoder, which writes irot/imir for an orientation:
// libheif applies them, so the pixels come out turned and nothing is left.
Bytes encode_oriented(const vt::Image &im, heif_orientation o, const Bytes &icc = {}) {
  return vt::heif_encode_rgb(im.px.data(), im.width, im.height, int(o), icc);
}

TEST_F(Heif, IrotAndImirAreAppliedByLibheif) {
  const vt::Image src = pattern(12, 8, false);
  // Where stored pixel (x, y) lands, per orientation code, in a w x h image.
  struct Case {
    heif_orientation o;
    bool swap;
  } cases[] = {{heif_orientation_normal, false},
               {heif_orientation_flip_horizontally, false},
               {heif_orientation_rotate_180, false},
               {heif_orientation_rotate_90_cw, true},
               {heif_orientation_rotate_270_cw, true},
               {heif_orientation_rotate_90_cw_then_flip_horizontally, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.o));
    const Bytes b = encode_oriented(src, c.o);
    ASSERT_FALSE(b.empty());
    Decoded d;
    decode(b, &d);
    ASSERT_EQ(d.ok, 1) << d.why;
    EXPECT_EQ(d.meta.orientation, 1);
    ASSERT_EQ(d.img.width, c.swap ? 8 : 12);
    ASSERT_EQ(d.img.height, c.swap ? 12 : 8);
    // The library's own turn of the stored pixels must give what libheif gave.
    unsigned char *stored = static_cast<unsigned char *>(VELLUM_MALLOC(src.px.size()));
    ASSERT_NE(stored, nullptr);
    memcpy(stored, src.px.data(), src.px.size());
    int w = 12, h = 8;
    ASSERT_TRUE(orient_upright(&stored, &w, &h, int(c.o)));
    ASSERT_EQ(w, d.img.width);
    EXPECT_EQ(memcmp(stored, d.img.pixels, src.px.size()), 0);
    VELLUM_FREE(stored);
  }
}

TEST_F(Heif, ProfileExifAndXmpAreFound) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool not installed";
  const std::string jpg = dir_ / "m.jpg", heic = dir_ / "m.heic";
  ASSERT_TRUE(vt::write_jpg(jpg, pattern(32, 32, false), 95));
  // A tiny stand-in profile: the decoder passes the bytes through.
  Bytes prof(132, 0);
  prof[3] = 132;
  memcpy(&prof[36], "acsp", 4);
  ASSERT_EQ(run("exiftool -q -overwrite_original -n -Orientation=3 -Artist=heif-test "
                "-XMP-dc:Title=heif-xmp '" + jpg + "'"), 0);
  ASSERT_EQ(run("heif-enc -q 80 -o '" + heic + "' '" + jpg + "'"), 0);
  Decoded d;
  decode(vt::read_bytes(heic), &d);
  ASSERT_EQ(d.ok, 1) << d.why;
  ASSERT_NE(d.meta.exif, nullptr);
  EXPECT_EQ(tiff_orientation(d.meta.exif, d.meta.exif_size), 3);
  EXPECT_NE(std::string(reinterpret_cast<char *>(d.meta.exif), d.meta.exif_size).find("heif-test"),
            std::string::npos);
  EXPECT_EQ(d.meta.orientation, 1);
  ASSERT_NE(d.meta.xmp, nullptr);
  EXPECT_NE(std::string(reinterpret_cast<char *>(d.meta.xmp), d.meta.xmp_size).find("heif-xmp"),
            std::string::npos);
  // heif-enc 1.15 copies no profile from a JPEG: libheif's encoder writes it.
  Decoded p;
  decode(encode_oriented(pattern(8, 8, false), heif_orientation_normal, prof), &p);
  ASSERT_EQ(p.ok, 1) << p.why;
  ASSERT_EQ(p.meta.icc_size, prof.size());
  EXPECT_EQ(memcmp(p.meta.icc, prof.data(), prof.size()), 0);
}

TEST_F(Heif, TruncatedAndCorruptFilesAreRefused) {
  const Bytes good = encode(pattern(64, 64, true), "-q 70");
  ASSERT_FALSE(good.empty());
  std::vector<std::pair<std::string, Bytes>> bad;
  for (size_t keep : {size_t(0), size_t(11), size_t(40), good.size() / 2, good.size() - 9})
    bad.push_back({"cut to " + std::to_string(keep), Bytes(good.begin(), good.begin() + keep)});
  Bytes junk = good;
  for (size_t i = good.size() / 2; i < good.size(); ++i) junk[i] = uint8_t(i * 131);
  bad.push_back({"coded data replaced", junk});
  Bytes boxes = good;
  for (size_t i = 28; i < 120 && i < boxes.size(); ++i) boxes[i] ^= 0x5A;
  bad.push_back({"boxes scrambled", boxes});
  for (const auto &[name, b] : bad) {
    SCOPED_TRACE(name);
    Decoded d;
    decode(b, &d);
    if (d.ok) {  // libheif may conceal damaged coded data; the image must still be whole
      EXPECT_EQ(d.img.width, 64);
      EXPECT_EQ(name, "coded data replaced");
      continue;
    }
    ASSERT_NE(d.why, nullptr);
    EXPECT_GT(strlen(d.why), 0u);
    EXPECT_EQ(d.img.pixels, nullptr);
  }
}

// The ispe box's size of a 64x64 file rewritten to claim more: small claims
// within the file's means are left to the decoder, large ones refused fast
// and within small limits.
TEST_F(Heif, HugeClaimsAreRefusedBeforeDecoding) {
  const Bytes good = encode(pattern(64, 64, false), "-q 50");
  ASSERT_FALSE(good.empty());
  ASSERT_LT(good.size(), 1024u);
  size_t at = 0;
  for (size_t i = 0; i + 20 <= good.size() && at == 0; ++i)
    if (memcmp(&good[i + 4], "ispe", 4) == 0) at = i;
  ASSERT_NE(at, 0u) << "no ispe box";
  for (uint32_t side : {30000u, 4096u, 2600u}) {
    SCOPED_TRACE(side);
    Bytes b = good;
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 4; ++j) b[at + 12 + 4 * k + j] = uint8_t(side >> (24 - 8 * j));
    ASSERT_GT(uint64_t(side) * side, heif_max_pixels(b.size()));
    bool ok = false;
    const std::string msg = vt::run_limited(
        [&] {
          Decoded d;
          decode(b, &d);
          return std::to_string(d.ok) + " " + (d.why ? d.why : "");
        },
        64u << 20, 1, &ok);
    ASSERT_TRUE(ok) << msg;
    EXPECT_EQ(msg, "0 header claims more pixels than the file holds");
  }
}

// The HEVC parameter sets of the primary item, rewritten: the picture size
// libde265 would allocate is held to the file's means and to ispe (plus one
// coding block), whether the SPS sits in hvcC or in the item's own data.
struct BitWriter {
  Bytes b;
  int n = 0;
  void put(uint64_t v, int count) {
    while (count-- > 0) {
      if (n % 8 == 0) b.push_back(0);
      b.back() |= uint8_t(((v >> count) & 1) << (7 - n % 8));
      ++n;
    }
  }
  void ue(uint64_t v) {
    int len = 0;
    while ((v + 1) >> (len + 1)) ++len;
    put(0, len);
    put(v + 1, len + 1);
  }
};

// An SPS NAL of `len` bytes up to the picture size, then 0xFF filler.
Bytes make_sps(uint64_t w, uint64_t h, size_t len) {
  BitWriter bw;
  bw.put(0x4201, 16);  // NAL header: type 33
  bw.put(0, 4);        // video parameter set 0
  bw.put(0, 3);        // one sub-layer
  bw.put(1, 1);
  bw.put(0x01, 8);  // profile space, tier, profile idc 1
  bw.put(0x60000000, 32);
  bw.put(0xB0000000, 32);
  bw.put(0x00005D, 24);  // level 93 in the last byte
  bw.ue(0);
  bw.ue(1);  // 4:2:0
  bw.ue(w);
  bw.ue(h);
  Bytes nal = bw.b;
  nal.resize(std::max(len, nal.size()), 0xFF);
  return nal;
}

// Offset of the first SPS NAL unit in the file's first hvcC, and its length.
bool find_hvcc_sps(const Bytes &f, size_t *at, size_t *len) {
  for (size_t i = 4; i + 4 <= f.size(); ++i) {
    if (memcmp(&f[i], "hvcC", 4) != 0) continue;
    size_t p = i + 4 + 22;
    const int arrays = f.at(p++);
    for (int a = 0; a < arrays; ++a) {
      const size_t count = size_t(f.at(p + 1)) << 8 | f.at(p + 2);
      p += 3;
      for (size_t k = 0; k < count; ++k) {
        const size_t n = size_t(f.at(p)) << 8 | f.at(p + 1);
        if (((f.at(p + 2) >> 1) & 0x3f) == 33) return *at = p + 2, *len = n, true;
        p += 2 + n;
      }
    }
  }
  return false;
}

TEST_F(Heif, CodedSizesBeyondTheClaimAreRefused) {
  const Bytes good = encode(pattern(64, 64, false), "-q 50");
  ASSERT_FALSE(good.empty());
  size_t sps = 0, sps_len = 0;
  ASSERT_TRUE(find_hvcc_sps(good, &sps, &sps_len));
  ASSERT_GT(sps_len, 20u);
  size_t mdat = 0;
  for (size_t i = 4; i + 4 <= good.size() && !mdat; ++i)
    if (memcmp(&good[i], "mdat", 4) == 0) mdat = i + 4;
  ASSERT_NE(mdat, 0u);
  const size_t first_nal_len = size_t(good[mdat]) << 24 | size_t(good[mdat + 1]) << 16 |
                               size_t(good[mdat + 2]) << 8 | good[mdat + 3];
  ASSERT_GT(first_nal_len, sps_len);
  ASSERT_NE((good[mdat + 4] >> 1) & 0x3f, 33) << "the coded data starts with a slice";

  const auto in_hvcc = [&](const Bytes &nal) {
    Bytes b = good;
    memcpy(&b[sps], nal.data(), std::min(nal.size(), sps_len));
    return b;
  };
  // The first NAL unit of the item's data made an SPS.
  const auto in_data = [&](uint64_t w, uint64_t h) {
    Bytes b = good;
    const Bytes nal = make_sps(w, h, first_nal_len);
    memcpy(&b[mdat + 4], nal.data(), nal.size());
    return b;
  };
  Bytes no_hvcc = good;  // the box's type made "free"; the item keeps its other properties
  for (size_t i = sps; i >= 4; --i)
    if (memcmp(&no_hvcc[i], "hvcC", 4) == 0) {
      memcpy(&no_hvcc[i], "free", 4);
      break;
    }
  // The header and then zeros: the size's leading zeros never end.
  Bytes zeros(sps_len, 0);
  zeros[0] = 0x42, zeros[1] = 0x01;
  struct Case {
    const char *name;
    Bytes file;
    const char *why;
  } cases[] = {
      {"SPS 30000x30000", in_hvcc(make_sps(30000, 30000, sps_len)),
       "header claims more pixels than the file holds"},
      {"SPS wider than ispe by more than a block", in_hvcc(make_sps(64 + 72, 64, sps_len)),
       "header claims more pixels than the file holds"},
      {"SPS size field overlong", in_hvcc(zeros), "corrupt HEVC parameters"},
      {"SPS in the item data", in_data(20000, 20000),
       "header claims more pixels than the file holds"},
      {"no hvcC", no_hvcc, "corrupt HEVC parameters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const std::string msg = vt::run_limited(
        [&] {
          Decoded d;
          decode(c.file, &d);
          return std::to_string(d.ok) + " " + (d.why ? d.why : "");
        },
        64u << 20, 1, &ok);
    ASSERT_TRUE(ok) << msg;
    EXPECT_EQ(msg, std::string("0 ") + c.why);
  }
  // The coded size may round ispe up to whole coding blocks.
  Decoded d;
  decode(in_hvcc(make_sps(64, 64, sps_len)), &d);
  EXPECT_NE(d.why ? std::string(d.why) : "", "header claims more pixels than the file holds");
}

// The fuzzer's reproducers, run straight through the decoder within the
// promised limits: each is refused with its reason.
TEST(HeifRegressions, RefusedWithinLimits) {
  const std::pair<const char *, const char *> expected[] = {
      {"heif-grid-output-26989x26026.heic", "header claims more pixels than the file holds"},
      {"heif-grid-output-28009x28005.heic", "header claims more pixels than the file holds"},
      {"heif-grid-output-28777x25460.heic", "header claims more pixels than the file holds"},
      {"heif-identity-of-unknown-item-type.heic", "invalid or truncated HEIF file"},
  };
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/')) + "/regressions";
  std::vector<std::string> listed;
  for (const std::string &name : vt::list_dir(dir))
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".heic") == 0) listed.push_back(name);
  EXPECT_EQ(listed.size(), std::size(expected)) << "a reproducer has no expected reason here";
  for (const auto &[name, why] : expected) {
    SCOPED_TRACE(name);
    const Bytes b = vt::read_bytes(dir + "/" + name);
    ASSERT_FALSE(b.empty());
    bool ok = false;
    const std::string msg = vt::run_limited(
        [&] {
          Decoded d;
          decode(b, &d);
          return std::to_string(d.ok) + " " + (d.why ? d.why : "");
        },
        64u << 20, 1, &ok);
    ASSERT_TRUE(ok) << msg;
    EXPECT_EQ(msg, std::string("0 ") + why);
  }
}

// A flat 8192x8192 image at heif-enc's best compression still decodes.
TEST_F(Heif, FlatLargeImageDecodes) {
  const Bytes b = encode(vt::Image(8192, 8192, 0x808080FF), "-q 0", "flat");
  ASSERT_FALSE(b.empty());
  Decoded d;
  decode(b, &d);
  ASSERT_EQ(d.ok, 1) << d.why << " (" << b.size() << " bytes)";
  ASSERT_EQ(d.img.width, 8192);
  ASSERT_EQ(d.img.height, 8192);
  const uint8_t *mid = d.img.pixels + (size_t(4096) * 8192 + 4096) * 4;
  EXPECT_NEAR(mid[0], 0x80, 2);
  EXPECT_EQ(mid[3], 255);
}

// An honest flat 8192x8192 file is far below the ceiling.
TEST(HeifLimits, CeilingKeepsHonestFlatFiles) {
  EXPECT_GE(heif_max_pixels(15645), uint64_t(8192) * 8192);  // heif-enc -q 0, flat grey
  EXPECT_LT(heif_max_pixels(1023) * 4, uint64_t(32) << 20);
}

TEST_F(Heif, AllocationFailureReturnsZeroWithoutLeaks) {
  const std::string jpg = dir_ / "a.jpg", heic = dir_ / "a.heic";
  ASSERT_TRUE(vt::write_jpg(jpg, pattern(40, 30, false), 95));
  if (have_tool("exiftool")) {
    ASSERT_EQ(run("exiftool -q -overwrite_original -Artist=x -XMP-dc:Title=y '" + jpg + "'"), 0);
  }
  ASSERT_EQ(run("heif-enc -q 80 -o '" + heic + "' '" + jpg + "'"), 0);
  const Bytes b = vt::read_bytes(heic);
  fail_alloc::reset();
  long calls = 0;
  {
    Decoded d;
    decode(b, &d);
    ASSERT_EQ(d.ok, 1) << d.why;
    ASSERT_NE(d.meta.exif, nullptr);
    calls = fail_alloc::calls();
  }
  EXPECT_EQ(fail_alloc::live(), 0);
  ASSERT_GE(calls, 2);  // the EXIF block and the pixels at least
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    fail_alloc::fail_at(n);
    {
      Decoded d;
      decode(b, &d);
      // Metadata that could not be copied is left out; the pixels are not.
      if (d.ok) {
        EXPECT_NE(d.img.pixels, nullptr);
      } else {
        EXPECT_STREQ(d.why, "out of memory");
      }
    }
    EXPECT_EQ(fail_alloc::live(), 0);
  }
  fail_alloc::reset();
}

// The band run's reader (decode_heif's checks, the reader, the band buffer)
// with each allocation failing in turn: the job succeeds with the
// same bytes, fails with a message, or is left to the whole image, and
// nothing leaks.
TEST(HeifRowsAlloc, FailuresFailTheJobOrLeaveItToTheWholeImage) {
  ASSERT_EQ(ensure_font_ready(), 1);
  std::vector<uint8_t> px(200 * 150 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 800);
  const Bytes input = vt::heif_encode(px.data(), 200, 150, {});
  ASSERT_FALSE(input.empty());
  job j;
  j.text = "(c) 2026";
  j.format = FMT_PNG;
  // The job in bands into memory; rc the band run's result.
  const auto banded = [](job jb, const Bytes &in, int *rc) {
    void *out = nullptr;
    size_t size = 0;
    jb.input_data = in.data();
    jb.input_size = in.size();
    jb.output_data = &out;
    jb.output_size = &size;
    *rc = run_job_in_bands(jb, in.data(), in.size());
    if (*rc != 1) return Bytes();
    Bytes bytes(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + size);
    VELLUM_FREE(out);
    return bytes;
  };
  fail_alloc::reset();
  int rc = 0;
  const Bytes expected = banded(j, input, &rc);
  ASSERT_EQ(rc, 1);
  const long calls = fail_alloc::calls();
  EXPECT_EQ(fail_alloc::live(), 0);
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    fail_alloc::fail_at(n);
    clear_err();
    const Bytes got = banded(j, input, &rc);
    if (rc == 1) {
      EXPECT_EQ(got, expected);
    } else if (rc == 0) {
      EXPECT_STRNE(vellum_last_error(), "");  // the stage that failed says so
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(vellum_last_error(), "");
    }
    EXPECT_EQ(fail_alloc::live(), 0);
  }
  fail_alloc::reset();
}

#endif

}  // namespace
