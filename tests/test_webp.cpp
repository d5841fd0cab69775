// The WebP decoder and encoder: files made by cwebp, img2webp and webpmux
// decode as dwebp decodes them (lossy, lossless, alpha), an animation gives
// its first frame on its canvas, the ICCP/EXIF/XMP chunks and the EXIF
// orientation are found; our files decode back (lossless exactly, lossy
// closely, alpha kept, metadata carried) and dwebp reads them; damaged
// files and claims their bytes cannot hold are refused with a reason, fast;
// a flat image of the largest size in a tiny file decodes; failed
// allocations leak nothing.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if VELLUM_HAVE_LIBWEBP

// Write callback for encode_webp. ctx must point to a Bytes; each call adds its block at the end,
// so output handed over in several pieces comes out whole and in order.
void append_bytes(void *ctx, void *data, int size) {
  Bytes *b = static_cast<Bytes *>(ctx);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  b->insert(b->end(), p, p + size);
}

// Asks the shell's `command -v` and reads its exit status. The name goes into the command
// unquoted, so pass a plain word.
bool have_tool(const char *name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// True when the command exits with 0. The redirection is added at the end of cmd, and callers put
// their own quotes around paths.
bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Gradients, a few alpha levels (0 among them, under varied colours) and
// some noise, so that neither coder has an easy time.
vt::Image pattern(int w, int h, bool alpha) {
  vt::Image im(w, h);
  // The fixed seed makes the noise the same on each run, so a picture can be rebuilt from its size
  // and alpha flag alone.
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      // The top four bits of the generator's state give noise from 0 to 15; the low bits of such a
      // generator repeat after short periods.
      const int n = int(s >> 28);
      // Alpha is constant over 8 x 8 blocks: 0 on the diagonals where the block column plus row
      // divides by 4, else 64, 124, 184 or 244 by column. At x = 8, y = 0 the sum is 1 and the
      // column 1, so alpha is 64 + 60 = 124.
      const uint8_t a = !alpha ? 255 : (x / 8 + y / 8) % 4 == 0 ? 0 : uint8_t(64 + 60 * ((x / 8) % 4));
      // Red and blue may pass 255 and wrap in the cast: at w = 96, x = 95 red is 252 + n, so noise
      // of 15 gives 11. These jumps are wanted detail. Colour is also stored under alpha 0, which
      // the exact lossless comparisons depend on.
      im.set(x, y, uint8_t(x * 255 / w + n), uint8_t(y * 255 / h), uint8_t((x ^ y) * 3 + n), a);
    }
  return im;
}

// One decode's outcome, with the pixels and metadata copied out so that they outlive the decoder's
// buffers. `why` is the decoder's own pointer, not a copy.
struct Decoded {
  int rc = 0;
  const char *why = nullptr;
  vt::Image im;
  Bytes icc, exif, xmp;
  int orientation = 0;
};

// Runs decode_webp and turns its result into owned values. On failure the image and metadata stay
// empty and just rc and why carry information.
Decoded decode(const Bytes &file) {
  Decoded d;
  rgba_image img{};
  container_meta meta;
  d.rc = decode_webp(file.data(), file.size(), &img, &meta, &d.why);
  if (d.rc) {
    d.im = vt::Image(img.width, img.height);
    // The length comes from the test image, so this relies on the decoder's rows being packed at
    // four bytes a pixel with no padding between them.
    memcpy(d.im.px.data(), img.pixels, d.im.px.size());
    // On success the pixel block belongs to the caller and goes back through VELLUM_FREE, the call
    // that the allocation test's live count is balanced with. The metadata blocks are left to
    // `meta`.
    VELLUM_FREE(img.pixels);
    if (meta.icc) d.icc.assign(meta.icc, meta.icc + meta.icc_size);
    if (meta.exif) d.exif.assign(meta.exif, meta.exif + meta.exif_size);
    if (meta.xmp) d.xmp.assign(meta.xmp, meta.xmp + meta.xmp_size);
    d.orientation = meta.orientation;
  }
  return d;
}

// An empty result means the encoder refused. Anything written before a failure is dropped, so
// callers need to check just for emptiness.
Bytes encode(const vt::Image &im, const container_out &out) {
  Bytes b;
  // rgba_image takes a non-const pixel pointer even for input, hence the cast.
  const rgba_image img{im.width, im.height, const_cast<uint8_t *>(im.px.data())};
  if (!encode_webp(append_bytes, &b, img, out)) b.clear();
  return b;
}

// dwebp's RGBA decode of a file, from its PAM output.
bool dwebp(const std::string &webp, const std::string &pam, vt::Image *out) {
  if (!run("dwebp '" + webp + "' -pam -o '" + pam + "'")) return false;
  const Bytes b = vt::read_bytes(pam);
  // Binary pixels follow the text header, so the search for its end is kept to the first 200
  // bytes.
  const std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 200));
  const size_t end = head.find("ENDHDR\n");
  int w = 0, h = 0;
  if (end == std::string::npos ||
      sscanf(head.c_str(), "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4", &w, &h) != 2)
    return false;
  *out = vt::Image(w, h);
  // The 7 is the length of "ENDHDR\n". Exactly four bytes for each pixel must follow it, so a cut
  // file or one with another channel count fails here, before the copy.
  if (b.size() != end + 7 + out->px.size()) return false;
  memcpy(out->px.data(), b.data() + end + 7, out->px.size());
  return true;
}

// Both images must have the same size, since b is indexed by a's length. Alpha counts too: for two
// opaque pictures it adds zeros, so a mean of 9 here stands for 12 per colour channel.
double mean_abs_error(const vt::Image &a, const vt::Image &b) {
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); ++i) sum += std::abs(int(a.px[i]) - int(b.px[i]));
  return sum / double(a.px.size());
}

// A TIFF block (little-endian) whose IFD0 holds one Orientation entry.
Bytes tiff_with_orientation(int orientation) {
  // 26 bytes in all: an 8-byte header pointing to offset 8, an entry count of 1, the 12-byte entry
  // for tag 0x0112 (type SHORT, count 1), and a zero offset for the next IFD.
  return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
          uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
}

// The top byte is widened before its shift; as a plain int, a value of 0x80 or more would be moved
// into the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The payload of the first chunk `fourcc` of a RIFF WebP file.
bool find_chunk(const Bytes &f, const char *fourcc, Bytes *out) {
  // Chunks start after the 12 bytes of "RIFF", size and "WEBP". A file too short for one chunk
  // header never enters the loop and reports not found.
  for (size_t at = 12; at + 8 <= f.size();) {
    const size_t len = le32(&f[at + 4]);
    // A length running past the end stops the walk, so neither the copy below nor the next step
    // leaves the buffer.
    if (at + 8 + len > f.size()) return false;
    if (!memcmp(&f[at], fourcc, 4)) {
      out->assign(f.begin() + at + 8, f.begin() + at + 8 + len);
      return true;
    }
    // An odd payload is followed by a pad byte that its length leaves out: a length of 5 moves on
    // by 8 + 5 + 1 = 14.
    at += 8 + len + (len & 1);
  }
  return false;
}

// Tests that compare with the reference command line tools. Without cwebp and dwebp they are
// skipped, not failed; tests that need webpmux or img2webp check for those themselves.
class WebpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("cwebp") || !have_tool("dwebp")) GTEST_SKIP() << "cwebp/dwebp not installed";
  }
  // A PNG of the pattern, converted by cwebp with `args`.
  Bytes cwebp(const vt::Image &im, const std::string &args, const std::string &name) {
    // The files stay in the directory under `name`, so a test can hand them to dwebp or webpmux
    // after this returns.
    const std::string png = dir_ / (name + ".png"), webp = dir_ / (name + ".webp");
    EXPECT_TRUE(vt::write_png(png, im));
    EXPECT_TRUE(run("cwebp -quiet " + args + " '" + png + "' -o '" + webp + "'")) << args;
    return vt::read_bytes(webp);
  }
  vt::TempDir dir_;
};

// Each case is decoded by both decoders and must agree byte for byte, lossy ones included. The
// source itself is compared just where the conversion kept it: -exact makes cwebp keep the colour
// under alpha 0.
TEST_F(WebpFiles, DecodeAsDwebpDoes) {
  struct Case {
    const char *name, *args;
    bool alpha, exact;  // exact: the decode must also be the source
  } cases[] = {
      {"lossless_alpha", "-lossless -exact", true, true},
      {"lossless_opaque", "-lossless", false, true},
      {"lossy_opaque", "-q 80", false, false},
      {"lossy_alpha", "-q 60 -alpha_q 100", true, false},
      {"lossy_odd_size", "-q 30 -m 2", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool odd = strstr(c.name, "odd") != nullptr;
    // 96 x 64 is a whole number of 16-pixel macroblocks, while 37 x 19 leaves partial ones and an
    // odd edge for the half-size chroma planes.
    const vt::Image src = pattern(odd ? 37 : 96, odd ? 19 : 64, c.alpha);
    const Bytes file = cwebp(src, c.args, c.name);
    const Decoded d = decode(file);
    ASSERT_EQ(d.rc, 1) << d.why;
    vt::Image ref;
    ASSERT_TRUE(dwebp(dir_ / (std::string(c.name) + ".webp"), dir_ / "ref.pam", &ref));
    ASSERT_EQ(d.im.width, ref.width);
    ASSERT_EQ(d.im.height, ref.height);
    EXPECT_EQ(d.im.px, ref.px);
    if (c.exact) {
      EXPECT_EQ(d.im.px, src.px);
    }
    if (!c.alpha) {
      for (size_t i = 3; i < d.im.px.size(); i += 4) ASSERT_EQ(d.im.px[i], 255);
    }
    EXPECT_EQ(d.orientation, 1);
    EXPECT_TRUE(d.icc.empty() && d.exif.empty() && d.xmp.empty());
  }
}

TEST_F(WebpFiles, AnimationGivesItsFirstFrameOnItsCanvas) {
  if (!have_tool("webpmux") || !have_tool("img2webp")) GTEST_SKIP() << "webpmux/img2webp missing";
  // Colours are packed as red, green, blue, alpha from the top byte down, so the second frame is
  // an opaque green that would be noticed in the result.
  const vt::Image first = pattern(40, 30, true), second(40, 30, 0x20A040FF);
  ASSERT_TRUE(vt::write_png(dir_ / "f1.png", first));
  ASSERT_TRUE(vt::write_png(dir_ / "f2.png", second));
  // Whole-canvas first frame.
  ASSERT_TRUE(run("img2webp -lossless '" + dir_ / "f1.png" + "' '" + dir_ / "f2.png" +
                  "' -o '" + dir_ / "anim.webp" + "'"));
  Decoded d = decode(vt::read_bytes(dir_ / "anim.webp"));
  ASSERT_EQ(d.rc, 1) << d.why;
  ASSERT_EQ(d.im.width, 40);
  ASSERT_EQ(d.im.height, 30);
  // img2webp keeps no colour under alpha 0: only that alpha is compared there.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      if (first.at(x, y)[3] == 0) {
        ASSERT_EQ(d.im.at(x, y)[3], 0) << x << "," << y;
      } else {
        ASSERT_EQ(d.im.rgba(x, y), first.rgba(x, y)) << x << "," << y;
      }
    }

  // A 20x12 first frame at (10, 6) of a 40x30 canvas: transparent around it.
  const vt::Image small = pattern(20, 12, false);
  // The returned bytes serve as a check that the conversion worked; webpmux reads the files by
  // name.
  Bytes f = cwebp(small, "-lossless", "small");
  ASSERT_FALSE(f.empty());
  Bytes g = cwebp(second, "-lossless", "big");
  ASSERT_FALSE(g.empty());
  // The numbers are duration, x and y. Offsets are even because the format stores them halved.
  ASSERT_TRUE(run("webpmux -frame '" + dir_ / "small.webp" + "' +100+10+6 -frame '" +
                  dir_ / "big.webp" + "' +100+0+0 -o '" + dir_ / "offset.webp" + "'"));
  d = decode(vt::read_bytes(dir_ / "offset.webp"));
  ASSERT_EQ(d.rc, 1) << d.why;
  ASSERT_EQ(d.im.width, 40);
  ASSERT_EQ(d.im.height, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool in = x >= 10 && x < 30 && y >= 6 && y < 18;
      // The second frame covers the whole canvas, so any pixel of it blended in would break the
      // zero expected around the small frame.
      ASSERT_EQ(d.im.rgba(x, y), in ? small.rgba(x - 10, y - 6) : 0u) << x << "," << y;
    }
}

TEST_F(WebpFiles, MetadataChunksAndOrientationAreFound) {
  if (!have_tool("webpmux")) GTEST_SKIP() << "webpmux missing";
  // Called for the plain.webp it leaves behind, the start of the chain below.
  cwebp(pattern(32, 24, false), "-q 75", "plain");
  const Bytes icc(300, 0x5A), xmp = {'<', 'x', ':', 'x', 'm', 'p', '/', '>'};
  const Bytes tiff = tiff_with_orientation(6);
  Bytes prefixed(6 + tiff.size());
  // Copied by length, since the prefix ends in two zero bytes that string functions would stop at.
  memcpy(prefixed.data(), "Exif\0\0", 6);
  memcpy(prefixed.data() + 6, tiff.data(), tiff.size());
  ASSERT_TRUE(vt::write_bytes(dir_ / "icc.bin", icc) && vt::write_bytes(dir_ / "xmp.bin", xmp));
  // Writers differ on whether the EXIF chunk starts with "Exif\0\0".
  for (const Bytes *exif : {&tiff, static_cast<const Bytes *>(&prefixed)}) {
    SCOPED_TRACE(exif->size());
    ASSERT_TRUE(vt::write_bytes(dir_ / "exif.bin", *exif));
    const std::string p = dir_ / "plain.webp", a = dir_ / "a.webp", b = dir_ / "b.webp",
                      c = dir_ / "c.webp";
    // Each webpmux call sets one chunk, so the file passes from plain to a, b and c, gaining ICC,
    // EXIF and XMP in turn.
    ASSERT_TRUE(run("webpmux -set icc '" + dir_ / "icc.bin" + "' '" + p + "' -o '" + a + "'"));
    ASSERT_TRUE(run("webpmux -set exif '" + dir_ / "exif.bin" + "' '" + a + "' -o '" + b + "'"));
    ASSERT_TRUE(run("webpmux -set xmp '" + dir_ / "xmp.bin" + "' '" + b + "' -o '" + c + "'"));
    const Decoded d = decode(vt::read_bytes(c));
    ASSERT_EQ(d.rc, 1) << d.why;
    EXPECT_EQ(d.icc, icc);
    // The bare block is expected for both inputs: the decoder strips the prefix when there is one.
    EXPECT_EQ(d.exif, tiff);
    EXPECT_EQ(d.xmp, xmp);
    EXPECT_EQ(d.orientation, 6);
    vt::Image ref;
    ASSERT_TRUE(dwebp(c, dir_ / "ref.pam", &ref));
    EXPECT_EQ(d.im.px, ref.px) << "the pixels are not oriented by the decoder";
  }
}

TEST_F(WebpFiles, OurFilesDecodeWithDwebp) {
  const vt::Image src = pattern(50, 34, true);
  for (bool lossless : {true, false}) {
    container_out out;
    out.lossless = lossless;
    out.quality = 70;
    const Bytes file = encode(src, out);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(vt::write_bytes(dir_ / "ours.webp", file));
    vt::Image ref;
    ASSERT_TRUE(dwebp(dir_ / "ours.webp", dir_ / "ref.pam", &ref));
    const Decoded d = decode(file);
    ASSERT_EQ(d.rc, 1) << d.why;
    // Both decoders must agree on our file; the lossless one must also give back the source,
    // colour under alpha 0 included.
    EXPECT_EQ(d.im.px, ref.px);
    if (lossless) {
      EXPECT_EQ(ref.px, src.px);
    }
  }
}

TEST(WebpRoundTrip, LosslessIsExactLossyIsCloseAlphaKept) {
  const vt::Image src = pattern(64, 48, true);
  container_out out;
  out.lossless = true;
  Decoded d = decode(encode(src, out));
  ASSERT_EQ(d.rc, 1) << d.why;
  EXPECT_EQ(d.im.px, src.px) << "colour under alpha 0 included";

  out.lossless = false;
  out.quality = 90;
  d = decode(encode(src, out));
  ASSERT_EQ(d.rc, 1) << d.why;
  // Lossy WebP drops the colour under alpha 0: compare the visible pixels.
  double err = 0;
  long visible = 0;
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < src.width; ++x) {
      ASSERT_EQ(d.im.at(x, y)[3], src.at(x, y)[3]) << "alpha is lossless at the default";
      if (src.at(x, y)[3] == 0) continue;
      for (int c = 0; c < 3; ++c) err += std::abs(int(d.im.at(x, y)[c]) - int(src.at(x, y)[c]));
      // Counts colour samples, three to a visible pixel, so the quotient below is an error per
      // channel.
      visible += 3;
    }
  EXPECT_LT(err / double(visible), 12.0);

  const vt::Image opaque = pattern(64, 48, false);
  d = decode(encode(opaque, out));
  ASSERT_EQ(d.rc, 1) << d.why;
  // This mean includes the error-free alpha channel, so a limit of 10 allows about 13.3 per colour
  // channel.
  EXPECT_LT(mean_abs_error(d.im, opaque), 10.0);
  for (size_t i = 3; i < d.im.px.size(); i += 4) ASSERT_EQ(d.im.px[i], 255);
}

TEST(WebpRoundTrip, QualityChangesTheSize) {
  const vt::Image src = pattern(128, 96, false);
  // Starting from 0, the first quality just has to give some bytes; each later one must give a
  // strictly larger file.
  size_t last = 0;
  for (int q : {5, 50, 95}) {
    container_out out;
    out.quality = q;
    const Bytes file = encode(src, out);
    ASSERT_FALSE(file.empty());
    EXPECT_GT(file.size(), last) << q;
    last = file.size();
  }
}

TEST(WebpRoundTrip, MetadataIsCarriedAsChunks) {
  const Bytes icc(200, 0x33), exif = tiff_with_orientation(3);
  const std::string xmp_text = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  const Bytes xmp(xmp_text.begin(), xmp_text.end());
  for (bool lossless : {false, true}) {
    container_out out;
    out.lossless = lossless;
    // container_out holds bare pointers, so the vectors must stay alive until encode returns.
    out.icc = icc.data(), out.icc_size = icc.size();
    out.exif = exif.data(), out.exif_size = exif.size();
    out.xmp = xmp.data(), out.xmp_size = xmp.size();
    const Bytes file = encode(pattern(20, 20, true), out);
    ASSERT_FALSE(file.empty());
    Bytes chunk;
    ASSERT_TRUE(find_chunk(file, "VP8X", &chunk));
    ASSERT_TRUE(find_chunk(file, "EXIF", &chunk));
    EXPECT_EQ(chunk, exif) << "the TIFF block as is";
    ASSERT_TRUE(find_chunk(file, "ICCP", &chunk));
    EXPECT_EQ(chunk, icc);
    const Decoded d = decode(file);
    ASSERT_EQ(d.rc, 1) << d.why;
    EXPECT_EQ(d.icc, icc);
    EXPECT_EQ(d.exif, exif);
    EXPECT_EQ(d.xmp, xmp);
    EXPECT_EQ(d.orientation, 3);
  }
  // An EXIF chunk that is no TIFF structure, even after its prefix, is left out.
  for (const char *junk : {"not a TIFF block", "Exif\0\0Exif\0\0II*\0\10\0\0\0"}) {
    container_out out;
    out.exif = reinterpret_cast<const unsigned char *>(junk);
    // The second junk has zero bytes inside, where strlen would stop at 4, so its length is given:
    // 6 + 6 + 8 = 20. Removing one prefix leaves another "Exif", not a TIFF header.
    out.exif_size = junk[0] == 'n' ? strlen(junk) : 20;
    const Decoded d = decode(encode(pattern(20, 20, false), out));
    ASSERT_EQ(d.rc, 1) << d.why;
    EXPECT_TRUE(d.exif.empty()) << junk;
  }
  // Without metadata (and alpha): a simple file, no VP8X.
  Bytes chunk;
  EXPECT_FALSE(find_chunk(encode(pattern(20, 20, false), container_out{}), "VP8X", &chunk));
}

TEST(WebpRoundTrip, RefusesWhatWebpCannotHold) {
  struct Case {
    // Sizes one past the 16383 limit in either direction, then qualities just outside 1 to 100.
    int w, h, quality;
  } cases[] = {{16384, 1, 92}, {1, 16384, 92}, {8, 8, 0}, {8, 8, 101}};
  for (const Case &c : cases) {
    const vt::Image im(c.w, c.h, 0x808080FF);
    container_out out;
    out.quality = c.quality;
    Bytes b;
    const rgba_image img{im.width, im.height, const_cast<uint8_t *>(im.px.data())};
    // encode_webp is called directly because encode() empties its result on failure and would hide
    // bytes written before the refusal.
    EXPECT_EQ(encode_webp(append_bytes, &b, img, out), 0) << c.w << "x" << c.h << " q" << c.quality;
    EXPECT_TRUE(b.empty());
  }
  // The largest width must still pass, which pins the limit from the other side.
  const vt::Image edge(16383, 2, 0x808080FF);
  EXPECT_FALSE(encode(edge, container_out{}).empty());
}

TEST(WebpRefusals, DamagedFilesSayWhy) {
  container_out out;
  const Bytes lossy = encode(pattern(40, 40, true), out);
  out.lossless = true;
  const Bytes lossless = encode(pattern(40, 40, true), out);
  ASSERT_FALSE(lossy.empty() || lossless.empty());
  for (const Bytes *good : {&lossy, &lossless}) {
    std::vector<Bytes> bad;
    // The cuts leave nothing, the "RIFF" tag, the 12-byte file header, that plus the first chunk's
    // header, a little payload, half the file, and all but one byte.
    for (size_t cut : {size_t(0), size_t(4), size_t(12), size_t(20), size_t(30), good->size() / 2,
                       good->size() - 1})
      bad.emplace_back(good->begin(), good->begin() + cut);
    Bytes b = *good;
    b[0] = 'X';  // not RIFF
    bad.push_back(b);
    b = *good;
    b[8] = 'X';  // not WEBP
    bad.push_back(b);
    b = *good;
    b[4] += 40;  // RIFF size past the end
    bad.push_back(b);
    for (size_t i = 0; i < bad.size(); ++i) {
      const Decoded d = decode(bad[i]);
      EXPECT_EQ(d.rc, 0) << i;
      // Has to stop the test, because strlen below cannot take a null reason.
      ASSERT_NE(d.why, nullptr) << i;
      EXPECT_GT(strlen(d.why), 0u) << i;
    }
  }
}

// A VP8L file of `payload` (the bitstream after the 5-byte header) whose
// header says w x h.
Bytes vp8l_file(int w, int h, const Bytes &payload) {
  Bytes f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'};
  const uint32_t len = uint32_t(5 + payload.size());
  // Width and height are stored less one in 14 bits each, so 16383 becomes 16382. The four bits
  // above them stay 0.
  const uint32_t bits = uint32_t(w - 1) | uint32_t(h - 1) << 14;
  for (uint32_t v : {len}) f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  f.push_back(0x2F);
  f.insert(f.end(), {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)});
  f.insert(f.end(), payload.begin(), payload.end());
  // The pad byte comes after len was taken, so the chunk length leaves it out but the RIFF size
  // counts it. A 2-byte payload gives len 7, a 28-byte file and a RIFF size of 20.
  if (len & 1) f.push_back(0);
  const uint32_t riff = uint32_t(f.size() - 8);
  for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(riff >> (8 * i));
  return f;
}

// The VP8L bitstream of a flat image after its header, the format's best
// compression: no transform, no colour cache, one prefix code group whose
// five codes each have one symbol (green, red, blue, alpha; distance 0), so
// that the pixels take no bits at all, at any size.
Bytes flat_lossless_stream(uint32_t rgba) {
  Bytes out;
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t v, int bits) {
    // Bits go in from the lowest up, as VP8L reads them. Fewer than 8 remain after each call, so
    // the accumulator cannot overflow.
    acc |= uint64_t(v) << n;
    n += bits;
    while (n >= 8) out.push_back(uint8_t(acc)), acc >>= 8, n -= 8;
  };
  put(0, 1);  // no transform
  put(0, 1);  // no colour cache
  put(0, 1);  // one prefix code group
  for (int shift : {16, 24, 8, 0}) {  // green, red, blue, alpha
    put(1, 1), put(0, 1), put(1, 1);  // simple code, one symbol of 8 bits
    // For 0x80C040FF the symbols are C0, 80, 40 and FF, in the order the format reads its codes.
    put((rgba >> shift) & 0xFF, 8);
  }
  put(1, 1), put(0, 1), put(0, 1), put(0, 1);  // distance: one symbol, 0
  // The stream has 3 + 4 * 11 + 4 = 51 bits, so six full bytes are out and the last 3 bits need a
  // seventh.
  if (n) out.push_back(uint8_t(acc));
  return out;
}

TEST(WebpRefusals, TinyFilesClaimingHugeSizesAreRefusedFast) {
  container_out out;
  out.quality = 1;
  const Bytes lossy = encode(vt::Image(64, 64, 0x80C040FF), out);
  ASSERT_FALSE(lossy.empty());
  // The VP8 frame header's sizes, 14 bits each after the start code.
  std::vector<Bytes> claims;
  for (int side : {4096, 16383}) {
    Bytes b = lossy;
    // The frame starts at 20, after the 12-byte file header and the 8-byte chunk header; its sizes
    // follow a 3-byte tag and the 3-byte start code. The next check makes sure that no VP8X chunk
    // comes first and shifts this.
    const size_t at = 20 + 6;
    ASSERT_EQ(memcmp(&b[12], "VP8 ", 4), 0);
    // Low byte first: 16383 is written as FF 3F, which leaves the two scale bits above the 14-bit
    // size at 0.
    b[at] = uint8_t(side), b[at + 1] = uint8_t(side >> 8);
    b[at + 2] = uint8_t(side), b[at + 3] = uint8_t(side >> 8);
    claims.push_back(b);
  }
  claims.push_back(vp8l_file(16383, 16383, {}));
  claims.push_back(vp8l_file(16383, 16383, {0, 0}));
  for (size_t i = 0; i < claims.size(); ++i) {
    bool ok = false;
    // The refusal has to come before the pixels are allocated: 4096 x 4096 RGBA alone takes
    // 67,108,864 bytes, equal to the 64u << 20 passed here, and 16383 x 16383 takes 1,073,610,756.
    const std::string msg = vt::run_limited(
        [&] {
          const Decoded d = decode(claims[i]);
          return std::to_string(d.rc) + " " + (d.why ? d.why : "");
        },
        64u << 20, 1, &ok);
    ASSERT_TRUE(ok) << i << ": " << msg;
    EXPECT_EQ(msg, "0 header claims more pixels than the file holds") << i;
  }
}

TEST(WebpLimits, FlatImagesAtTheirBestCompressionDecode) {
  // Lossless: the largest flat image, a few dozen bytes.
  const Bytes big = vp8l_file(16383, 16383, flat_lossless_stream(0x80C040FF));
  // The file is 16 + 4 + 5 + 7 = 32 bytes. It makes the same size claim as the refused ones above,
  // so the plausibility check must let it through.
  EXPECT_LT(big.size(), 40u);
  Decoded d = decode(big);
  ASSERT_EQ(d.rc, 1) << d.why;
  ASSERT_EQ(d.im.width, 16383);
  ASSERT_EQ(d.im.height, 16383);
  EXPECT_EQ(d.im.rgba(0, 0), 0x80C040FFu);
  EXPECT_EQ(d.im.rgba(16382, 16382), 0x80C040FFu);
  // Lets go of about a gigabyte of pixels before the next image is made.
  d = Decoded{};

  // Lossy: a flat image at the lowest quality.
  container_out out;
  out.quality = 1;
  const Bytes lossy = encode(vt::Image(4096, 4096, 0x80C040FF), out);
  ASSERT_FALSE(lossy.empty());
  d = decode(lossy);
  ASSERT_EQ(d.rc, 1) << d.why << " (" << lossy.size() << " bytes)";
  EXPECT_EQ(d.im.width, 4096);
}

TEST(WebpAlloc, FailuresReturnZeroAndLeakNothing) {
  const Bytes icc(64, 1), exif = tiff_with_orientation(8), xmp(40, 'x');
  container_out out;
  out.icc = icc.data(), out.icc_size = icc.size();
  out.exif = exif.data(), out.exif_size = exif.size();
  out.xmp = xmp.data(), out.xmp_size = xmp.size();
  const Bytes file = encode(pattern(24, 16, true), out);
  ASSERT_FALSE(file.empty());
  fail_alloc::reset();
  {
    rgba_image img{};
    container_meta meta;
    const char *why = nullptr;
    ASSERT_EQ(decode_webp(file.data(), file.size(), &img, &meta, &why), 1);
    VELLUM_FREE(img.pixels);
  }
  // The clean run counts the allocations a decode makes, and the loop below then fails each of
  // them in turn.
  const long n = fail_alloc::calls();
  EXPECT_EQ(n, 4) << "pixels, ICC, EXIF, XMP";
  EXPECT_EQ(fail_alloc::live(), 0);
  for (long i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    fail_alloc::reset();
    fail_alloc::fail_at(i);
    {
      rgba_image img{};
      container_meta meta;
      const char *why = nullptr;
      EXPECT_EQ(decode_webp(file.data(), file.size(), &img, &meta, &why), 0);
      EXPECT_STREQ(why, "out of memory");
      // Must hold as well when the ICC copy had succeeded and a later allocation failed: a failed
      // decode hands out no metadata.
      EXPECT_EQ(meta.icc, nullptr);
    }
    // Checked after the inner block closes, so that whatever `meta` releases at its end is
    // included.
    EXPECT_EQ(fail_alloc::live(), 0);
  }
  // The counters are shared by the whole test program, so they are not left set for the next test.
  fail_alloc::reset();
}

#else

TEST(Webp, ThisBuildSaysItCannot) {
  const unsigned char riff[] = "RIFF\x1a\0\0\0WEBPVP8L";
  rgba_image img{};
  container_meta meta;
  const char *why = nullptr;
  EXPECT_EQ(decode_webp(riff, sizeof riff, &img, &meta, &why), 0);
  EXPECT_STREQ(why, "this build cannot read WebP");
  unsigned char px[4] = {1, 2, 3, 4};
  // The image and settings are valid and the callback does nothing, so the 0 can come just from
  // the build having no encoder.
  EXPECT_EQ(encode_webp([](void *, void *, int) {}, nullptr, rgba_image{1, 1, px}, container_out{}),
            0);
}

#endif

}  // namespace
