// Reading, sniffing and writing image files: the read, decode, encode and
// write stages, in a copy of the library with the counting allocator.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16be(Bytes &b, int v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
void put32be(Bytes &b, uint32_t v) { put16be(b, int(v >> 16)); put16be(b, int(v & 0xFFFF)); }
void put16le(Bytes &b, int v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
void append(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

// --- Hand-made files for the decoders that have no writer ------------------

// 2x2 GIF89a with a 4-entry global palette; pixel i uses palette entry i.
// LZW stream with minimum code size 2: a clear code before every two
// literals keeps every code at 3 bits.
Bytes make_gif(const vt::Image &px) {
  Bytes b;
  append(b, "GIF89a");
  put16le(b, 2); put16le(b, 2);
  b.push_back(0x81);  // global colour table of 2^(1+1) entries
  b.push_back(0); b.push_back(0);
  for (int i = 0; i < 4; ++i) {
    const uint8_t *p = px.at(i % 2, i / 2);
    b.push_back(p[0]); b.push_back(p[1]); b.push_back(p[2]);
  }
  b.push_back(0x2C);
  put16le(b, 0); put16le(b, 0); put16le(b, 2); put16le(b, 2);
  b.push_back(0);
  b.push_back(2);  // LZW minimum code size
  const int codes[] = {4, 0, 1, 4, 2, 3, 5};
  uint32_t acc = 0;
  int nbits = 0;
  Bytes data;
  for (int c : codes) {
    acc |= uint32_t(c) << nbits;
    nbits += 3;
    while (nbits >= 8) { data.push_back(uint8_t(acc)); acc >>= 8; nbits -= 8; }
  }
  if (nbits) data.push_back(uint8_t(acc));
  b.push_back(uint8_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

// Uncompressed 8-bit RGB Photoshop file, channels stored as planes.
Bytes make_psd(const vt::Image &px) {
  Bytes b;
  append(b, "8BPS");
  put16be(b, 1);
  b.insert(b.end(), 6, 0);
  put16be(b, 3);
  put32be(b, uint32_t(px.height));
  put32be(b, uint32_t(px.width));
  put16be(b, 8);
  put16be(b, 3);  // RGB colour mode
  put32be(b, 0); put32be(b, 0); put32be(b, 0);
  put16be(b, 0);  // raw
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < px.height; ++y)
      for (int x = 0; x < px.width; ++x) b.push_back(px.at(x, y)[c]);
  return b;
}

// Softimage PIC with one uncompressed RGBA channel packet.
Bytes make_pic(const vt::Image &px) {
  Bytes b = {0x53, 0x80, 0xF6, 0x34};
  b.insert(b.end(), 84, 0);
  append(b, "PICT");
  put16be(b, px.width);
  put16be(b, px.height);
  put32be(b, 0); put16be(b, 0); put16be(b, 0);
  b.push_back(0); b.push_back(8); b.push_back(0); b.push_back(0xF0);
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) b.insert(b.end(), px.at(x, y), px.at(x, y) + 4);
  return b;
}

Bytes make_pnm(const vt::Image &px, bool gray) {
  Bytes b;
  append(b, std::string(gray ? "P5" : "P6") + "\n" + std::to_string(px.width) + " " +
                std::to_string(px.height) + "\n255\n");
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      const uint8_t *p = px.at(x, y);
      if (gray) b.push_back(p[0]);
      else b.insert(b.end(), p, p + 3);
    }
  return b;
}

// Radiance file with flat RGBE pixels; channel values are 0 or 1.0 only, so
// the decoder's gamma conversion gives exactly 0 or 255.
Bytes make_hdr(const vt::Image &px) {
  Bytes b;
  append(b, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(px.height) + " +X " +
                std::to_string(px.width) + "\n");
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      const uint8_t *p = px.at(x, y);
      bool any = p[0] || p[1] || p[2];
      for (int c = 0; c < 3; ++c) b.push_back(p[c] ? 128 : 0);  // 1.0 = 128 * 2^(129-136)
      b.push_back(any ? 129 : 0);
    }
  return b;
}

// Uncompressed 32-bit TGA, top row first, with an image-ID field of 255
// bytes: the file starts with 0xFF 0x00.
Bytes make_tga_ff(const vt::Image &px) {
  Bytes b = {0xFF, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put16le(b, px.width);
  put16le(b, px.height);
  b.push_back(32);
  b.push_back(0x28);
  b.insert(b.end(), 255, 'i');
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      const uint8_t *p = px.at(x, y);
      b.push_back(p[2]); b.push_back(p[1]); b.push_back(p[0]); b.push_back(p[3]);
    }
  return b;
}

// Four distinct colours; GIF, PSD, PNM and HDR fixtures are opaque.
vt::Image quad(bool with_alpha, bool unit_levels = false) {
  vt::Image im(2, 2);
  if (unit_levels) {
    im.set(0, 0, 255, 0, 0, 255); im.set(1, 0, 0, 255, 0, 255);
    im.set(0, 1, 0, 0, 255, 255); im.set(1, 1, 255, 255, 255, 255);
  } else {
    im.set(0, 0, 200, 10, 30, 255); im.set(1, 0, 5, 150, 90, with_alpha ? 128 : 255);
    im.set(0, 1, 60, 70, 240, with_alpha ? 0 : 255); im.set(1, 1, 255, 255, 1, with_alpha ? 7 : 255);
  }
  return im;
}

vt::Image gray_of(const vt::Image &src) {
  vt::Image g = src;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) { uint8_t *p = g.at(x, y); p[1] = p[2] = p[0]; p[3] = 255; }
  return g;
}

vt::Image from_rgba(const rgba_image &im) {
  vt::Image out(im.width, im.height);
  std::memcpy(out.px.data(), im.pixels, out.px.size());
  return out;
}

void expect_pixels(const vt::Image &got, const vt::Image &want, int tol) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (size_t i = 0; i < want.px.size(); ++i)
    ASSERT_NEAR(int(got.px[i]), int(want.px[i]), tol)
        << "pixel " << (i / 4) % want.width << "," << (i / 4) / want.width << " channel " << i % 4;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override { fail_alloc::reset(); }
  void TearDown() override { EXPECT_EQ(fail_alloc::live(), 0) << "leaked blocks"; }
  vt::TempDir dir;
};

// --- str_ends_with_nocase and format_from_path -----------------------------

struct SuffixCase { const char *s, *suffix; int want; };
void PrintTo(const SuffixCase &c, std::ostream *os) { *os << '"' << c.s << "\" ends with \"" << c.suffix << '"'; }
class SuffixTest : public ::testing::TestWithParam<SuffixCase> {};
TEST_P(SuffixTest, FoldsOnlyThe0x20Bit) {
  const SuffixCase &c = GetParam();
  EXPECT_EQ(str_ends_with_nocase(c.s, c.suffix), c.want) << c.s << " / " << c.suffix;
}
INSTANTIATE_TEST_SUITE_P(Cases, SuffixTest, ::testing::Values(
    SuffixCase{"photo.JPG", ".jpg", 1}, SuffixCase{"photo.jpg", ".JPG", 1},
    SuffixCase{"x.jPeG", ".jpeg", 1}, SuffixCase{".png", ".png", 1},
    SuffixCase{"png", ".png", 0}, SuffixCase{"x.jpgx", ".jpg", 0},
    SuffixCase{"x.pnh", ".png", 0}, SuffixCase{"", "", 1}, SuffixCase{"abc", "", 1},
    SuffixCase{"", "a", 0},
    SuffixCase{"a\x0Epng", ".png", 1},   // 0x0E pairs with the dot
    SuffixCase{"a.png", "\x0Epng", 1},
    SuffixCase{"x@", "`", 1}, SuffixCase{"x[", "{", 1}, SuffixCase{"x_", "\x7F", 1},
    SuffixCase{"v\x11", "1", 1},         // control byte pairs with a digit
    SuffixCase{"\x80", "\xA0", 1}, SuffixCase{"\xC1", "\xE1", 1},
    SuffixCase{"\x80", "\x81", 0}, SuffixCase{"a", "A\x01", 0}, SuffixCase{"a.", ".", 1},
    SuffixCase{"ab", "B", 1}, SuffixCase{"ab", "c", 0}));

struct FormatCase { const char *path; int fallback; int want; };
void PrintTo(const FormatCase &c, std::ostream *os) { *os << (c.path ? c.path : "NULL") << " fallback " << c.fallback; }
class FormatFromPathTest : public ::testing::TestWithParam<FormatCase> {};
TEST_P(FormatFromPathTest, ExtensionOrFallback) {
  const FormatCase &c = GetParam();
  EXPECT_EQ(format_from_path(c.path, c.fallback), c.want) << (c.path ? c.path : "(null)");
}
INSTANTIATE_TEST_SUITE_P(Cases, FormatFromPathTest, ::testing::Values(
    FormatCase{"IMAGE.JPEG", 2, 1}, FormatCase{"a.Jpg", 3, 1}, FormatCase{"x.PNG", 1, 2},
    FormatCase{"y.bMp", 2, 3}, FormatCase{"dir.png/out.bmp", 2, 3}, FormatCase{".png", 1, 2},
    FormatCase{"x.jpg.txt", 3, 3}, FormatCase{"png", 1, 1}, FormatCase{nullptr, 3, 3},
    FormatCase{"result.jpe", 1, 1}, FormatCase{"result", 2, 2}, FormatCase{"x.gif", 2, 2},
    FormatCase{"x.tga", 99, 99}, FormatCase{"x.tga", -7, -7}, FormatCase{"", 0, 0},
    FormatCase{"x\x0Ejpg", 2, 1}));

// The first bytes decide JPEG, PNG and BMP; anything else falls back to the
// name's extension, then PNG. PNG needs 8 bytes present but compares 4.
struct SniffCase { Bytes head; const char *name; int want; };
void PrintTo(const SniffCase &c, std::ostream *os) { *os << c.head.size() << " bytes, " << c.name; }
class SniffTest : public ::testing::TestWithParam<SniffCase> {};
TEST_P(SniffTest, MagicThenExtensionThenPng) {
  const SniffCase &c = GetParam();
  EXPECT_EQ(sniff_format(c.head.data(), c.head.size(), c.name), c.want);
}
INSTANTIATE_TEST_SUITE_P(Cases, SniffTest, ::testing::Values(
    SniffCase{{0xFF, 0xD8}, "x.png", 1}, SniffCase{{0xFF}, "x.bmp", 3},
    SniffCase{{0xFF, 0x00, 0x00}, "x", 2}, SniffCase{{0xFF, 0xD9}, "x.jpeg", 1},
    SniffCase{{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, "x.jpg", 2},
    SniffCase{{0x89, 'P', 'N', 'G', 0, 0, 0}, "x.jpg", 1},
    SniffCase{{0x89, 'P', 'N', 'G', 0, 0, 0}, "x", 2},
    SniffCase{{0x89, 'P', 'N', 'X', 0, 0, 0, 0}, "x.bmp", 3},
    SniffCase{{'B', 'M'}, "x.jpg", 3}, SniffCase{{'B'}, "x.jpg", 1},
    SniffCase{{'G', 'I', 'F', '8'}, "anim.gif", 2}));

// --- Loading: every decodable format -----------------------------------------

struct DecodeCase {
  const char *name;       // file name: its extension also feeds the fallback code
  int want_code;
  int tolerance;          // JPEG is lossy
  std::function<vt::Image()> want;
  std::function<bool(const std::string &, const vt::Image &)> write;
};

bool put(const std::string &path, const Bytes &b) { return vt::write_bytes(path, b); }

const DecodeCase kDecodeCases[] = {
    {"p.png", 2, 0, [] { return quad(true); }, vt::write_png},
    {"b.bmp", 3, 0, [] { return quad(false); }, vt::write_bmp},
    {"j.jpg", 1, 4, [] { return vt::Image(16, 16, 0xC86432FFu); },
     [](const std::string &p, const vt::Image &i) { return vt::write_jpg(p, i, 100); }},
    {"t.tga", 2, 0, [] { return quad(true); }, vt::write_tga},
    {"g.gif", 2, 0, [] { return quad(false); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_gif(i)); }},
    {"s.psd", 2, 0, [] { return quad(false); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_psd(i)); }},
    {"h.hdr", 2, 0, [] { return quad(false, true); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_hdr(i)); }},
    {"c.pic", 2, 0, [] { return quad(true); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_pic(i)); }},
    {"c.ppm", 2, 0, [] { return quad(false); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_pnm(i, false)); }},
    {"c.pgm", 2, 0, [] { return gray_of(quad(false)); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_pnm(i, true)); }},
    // Sniffing: the first bytes win over the name.
    {"photo.png", 1, 4, [] { return vt::Image(16, 16, 0x3080C0FFu); },
     [](const std::string &p, const vt::Image &i) { return vt::write_jpg(p, i, 100); }},
    {"p.jpeg", 2, 0, [] { return quad(true); }, vt::write_png},
    {"b.jpg", 3, 0, [] { return quad(false); }, vt::write_bmp},
    // No magic match: the name decides, PNG by default.
    {"g.JPEG", 1, 0, [] { return quad(false); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_gif(i)); }},
    {"g.Bmp", 3, 0, [] { return quad(false); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_gif(i)); }},
    {"t.jpg", 1, 0, [] { return quad(true); }, vt::write_tga},
    // Starts with 0xFF but not 0xFF 0xD8.
    {"ff.bmp", 3, 0, [] { return quad(true); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_tga_ff(i)); }},
    {"ff.tga", 2, 0, [] { return quad(true); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_tga_ff(i)); }},
    {"ff.jpg", 1, 0, [] { return quad(true); },
     [](const std::string &p, const vt::Image &i) { return put(p, make_tga_ff(i)); }},
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }
class DecodeTest : public ImageFiles, public ::testing::WithParamInterface<DecodeCase> {};
TEST_P(DecodeTest, DecodesPixelsAndSniffsCode) {
  const DecodeCase &c = GetParam();
  const vt::Image want = c.want();
  const std::string path = dir / c.name;
  ASSERT_TRUE(c.write(path, want));
  if (std::string(c.name).rfind("ff.", 0) == 0) {
    ASSERT_EQ(vt::read_bytes(path)[0], 0xFF);
  }
  set_err("stale message");
  rgba_image img = {-1, -1, nullptr};
  int code = -1;
  ASSERT_EQ(load_image(path.c_str(), &img, &code), 1) << s_err;
  EXPECT_EQ(code, c.want_code);
  EXPECT_STREQ(s_err, "");  // a successful load clears the error text
  ASSERT_NE(img.pixels, nullptr);
  expect_pixels(from_rgba(img), want, c.tolerance);
  VELLUM_FREE(img.pixels);
}
INSTANTIATE_TEST_SUITE_P(Formats, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase> &i) {
                           std::string n;
                           for (const char *p = i.param.name; *p; ++p)
                             n += std::isalnum(uint8_t(*p)) ? *p : '_';
                           return n + "_" + std::to_string(i.index);
                         });

// --- Loading failures ----------------------------------------------------------

// Calls load_image and checks that it fails with `want` and leaves the
// caller's record and code as they were.
void expect_load_fails(const char *path, const std::string &want) {
  rgba_image img = {7, 8, reinterpret_cast<unsigned char *>(&img)};
  int code = 42;
  EXPECT_EQ(load_image(path, &img, &code), 0);
  EXPECT_EQ(std::string(s_err), want);
  EXPECT_EQ(img.width, 7);
  EXPECT_EQ(img.height, 8);
  EXPECT_EQ(img.pixels, reinterpret_cast<unsigned char *>(&img));
  EXPECT_EQ(code, 42);
}

TEST_F(ImageFiles, UnreadableFilesGiveTheReadMessage) {
  const std::string missing = dir / "missing.png", empty = dir / "empty.png",
                    folder = dir / "folder.png";
  ASSERT_TRUE(vt::write_bytes(empty, {}));
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  for (const std::string &p : {missing, empty, folder}) {
    SCOPED_TRACE(p);
    expect_load_fails(p.c_str(), "cannot read file: " + p);
  }
  expect_load_fails(nullptr, "cannot read file: (null)");
}

TEST_F(ImageFiles, FifoIsRefusedWithoutWaiting) {
  const std::string fifo = dir / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  alarm(20);  // a blocking open would hang here; the alarm ends the test instead
  expect_load_fails(fifo.c_str(), "cannot read file: " + fifo);
  alarm(0);
}

TEST_F(ImageFiles, FileOf2To31BytesIsRefusedUnread) {
  const std::string big = dir / "big.png";
  ASSERT_TRUE(vt::write_png(big, vt::Image(1, 1, 0xFFFFFFFFu)));
  ASSERT_EQ(truncate(big.c_str(), off_t(1) << 31), 0);  // sparse: costs no disk
  fail_alloc::reset();
  expect_load_fails(big.c_str(), "cannot read file: " + big);
  EXPECT_EQ(fail_alloc::calls(), 0) << "the file must be refused before any buffer is allocated";
}

// Files the decoder rejects: the message carries the decoder's own reason,
// obtained here by running the decoder on the same bytes.
TEST_F(ImageFiles, UndecodableFilesGiveTheDecodeMessage) {
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"one.jpg", {0xFF}},                                      // too short to sniff
      {"seven.png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}},   // PNG magic, 7 bytes
      {"eight.png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
      {"text.bmp", {'h', 'e', 'l', 'l', 'o'}},
      {"truncated.bmp", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.first);
    const std::string path = dir / f.first;
    ASSERT_TRUE(vt::write_bytes(path, f.second));
    int w = 0, h = 0, n = 0;
    ASSERT_EQ(stbi_load_from_memory(f.second.data(), int(f.second.size()), &w, &h, &n, 4), nullptr);
    const std::string reason = stbi_failure_reason();
    ASSERT_FALSE(reason.empty());
    expect_load_fails(path.c_str(), "cannot decode image " + path + " (" + reason + ")");
  }
}

// Every allocation a load makes, failed in turn: the load fails cleanly with
// one of its two messages and frees everything.
TEST_F(ImageFiles, AllocationFailuresDuringLoadLeakNothing) {
  const std::string path = dir / "p.png";
  ASSERT_TRUE(vt::write_png(path, vt::Image(37, 23, 0x11223344u)));
  rgba_image img = {0, 0, nullptr};
  int code = 0;
  fail_alloc::reset();
  ASSERT_EQ(load_image(path.c_str(), &img, &code), 1);
  const long n = fail_alloc::calls();
  VELLUM_FREE(img.pixels);
  ASSERT_GE(n, 2);
  for (long i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    fail_alloc::reset();
    fail_alloc::fail_at(i);
    img = {0, 0, nullptr};
    EXPECT_EQ(load_image(path.c_str(), &img, &code), 0);
    const std::string e = s_err;
    EXPECT_TRUE(e == "cannot read file: " + path || e.rfind("cannot decode image " + path + " (", 0) == 0)
        << e;
    EXPECT_EQ(img.pixels, nullptr);
    EXPECT_EQ(fail_alloc::live(), 0);
  }
  // The file buffer is the first allocation; its failure is a read failure.
  fail_alloc::reset();
  fail_alloc::fail_at(1);
  expect_load_fails(path.c_str(), "cannot read file: " + path);
}

// --- Saving ------------------------------------------------------------------------

vt::Image pattern(int w, int h, bool opaque) {
  vt::Image im(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      im.set(x, y, uint8_t(x * 37 + y), uint8_t(y * 11 + 3), uint8_t(x ^ y),
             opaque ? 255 : uint8_t(255 - (x * 13 + y * 7) % 200));
  return im;
}

rgba_image view(vt::Image &im) { return {im.width, im.height, im.px.data()}; }

struct SaveCase { int code; vt::Magic magic; };
void PrintTo(const SaveCase &c, std::ostream *os) { *os << "code " << c.code; }
class SaveTest : public ImageFiles, public ::testing::WithParamInterface<SaveCase> {};

// The written file equals what the writer with default settings produces for
// that format (JPEG at quality 92), and decodes back to the pixels.
TEST_P(SaveTest, WritesTheFormatOfTheCode) {
  const SaveCase &c = GetParam();
  vt::Image im = pattern(13, 7, c.magic == vt::Magic::Bmp || c.magic == vt::Magic::Jpeg);
  const std::string out = dir / "out", ref = dir / "ref";
  switch (c.magic) {
    case vt::Magic::Jpeg: ASSERT_TRUE(vt::write_jpg(ref, im, 92)); break;
    case vt::Magic::Bmp: ASSERT_TRUE(vt::write_bmp(ref, im)); break;
    default: ASSERT_TRUE(vt::write_png(ref, im)); break;
  }
  set_err("kept");
  rgba_image v = view(im);
  ASSERT_EQ(save_image(out.c_str(), &v, c.code), 1) << s_err;
  EXPECT_STREQ(s_err, "kept");  // saving never clears the error text
  EXPECT_EQ(vt::file_magic(out), c.magic);
  EXPECT_EQ(vt::read_bytes(out), vt::read_bytes(ref));
  vt::Image back;
  ASSERT_TRUE(vt::read_image(out, &back));
  if (c.magic == vt::Magic::Jpeg) {
    EXPECT_EQ(back.width, im.width);
    EXPECT_EQ(back.height, im.height);
  } else {
    expect_pixels(back, im, 0);
  }
  EXPECT_EQ(vt::list_dir(dir.path()), (std::vector<std::string>{"out", "ref"}));
}
INSTANTIATE_TEST_SUITE_P(Codes, SaveTest, ::testing::Values(
    SaveCase{1, vt::Magic::Jpeg}, SaveCase{2, vt::Magic::Png}, SaveCase{3, vt::Magic::Bmp},
    SaveCase{0, vt::Magic::Png}, SaveCase{100, vt::Magic::Png}, SaveCase{-1, vt::Magic::Png},
    SaveCase{INT_MAX, vt::Magic::Png}));

TEST_F(ImageFiles, WriteFailureNamesThePathAndCreatesNothing) {
  vt::Image im = pattern(3, 3, true);
  rgba_image v = view(im);
  const std::string out = dir / "no-such-folder/out.png";
  EXPECT_EQ(save_image(out.c_str(), &v, 2), 0);
  EXPECT_EQ(std::string(s_err), "failed to write image to " + out);
  EXPECT_FALSE(vt::file_exists(out));
  EXPECT_TRUE(vt::list_dir(dir.path()).empty());
}

// An existing directory under the output name cannot be replaced: the save
// fails and the temporary file it wrote is gone.
TEST_F(ImageFiles, OutputNamingADirectoryFailsWithoutLeftovers) {
  vt::Image im = pattern(3, 3, true);
  rgba_image v = view(im);
  const std::string out = dir / "taken.png";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  for (int code : {1, 2, 3}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(save_image(out.c_str(), &v, code), 0);
    EXPECT_EQ(std::string(s_err), "failed to write image to " + out);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"taken.png"});
  }
}

// A write that fails midway (the file-size limit stops it after 100 bytes)
// leaves an existing file exactly as it was and no temporary file behind.
TEST_F(ImageFiles, FailedWriteLeavesExistingFileUntouched) {
  vt::Image im = pattern(40, 30, false);
  rgba_image v = view(im);
  const Bytes original = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign = {}, prev;
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &prev), 0);
  for (int code : {1, 2, 3}) {
    SCOPED_TRACE(code);
    const std::string out = dir / ("photo" + std::to_string(code));
    ASSERT_TRUE(vt::write_bytes(out, original));
    struct rlimit lim = old;
    lim.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const int r = save_image(out.c_str(), &v, code);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(r, 0);
    // The writing's own reason, which nothing left behind could show.
    EXPECT_EQ(std::string(s_err), "failed to write image to " + out + " (File too large)");
    EXPECT_EQ(vt::read_bytes(out), original);
    EXPECT_EQ(vt::list_dir(dir.path()).size(), size_t(code)) << "a temporary file was left behind";
  }
  sigaction(SIGXFSZ, &prev, nullptr);
}

// Every allocation of a PNG save, failed in turn (each in a child process,
// so a crash shows as a failure of that allocation): the save fails with its
// message, the existing file stays, and nothing leaks or is left behind.
TEST_F(ImageFiles, AllocationFailureDuringWriteFailsCleanly) {
  vt::Image im = pattern(40, 30, false);
  rgba_image v = view(im);
  const std::string out = dir / "photo.png";
  const Bytes original = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};
  ASSERT_TRUE(vt::write_bytes(out, original));
  fail_alloc::reset();
  ASSERT_EQ(save_image((dir / "probe.png").c_str(), &v, 2), 1);
  const long n = fail_alloc::calls();
  ASSERT_GE(n, 1);
  ASSERT_EQ(unlink((dir / "probe.png").c_str()), 0);
  std::string problems;
  for (long i = 1; i <= n; ++i) {
    // Each round starts from the same folder, whatever the last one left.
    for (const std::string &name : vt::list_dir(dir.path())) unlink((dir / name).c_str());
    ASSERT_TRUE(vt::write_bytes(out, original));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fail_alloc::reset();
      fail_alloc::fail_at(i);
      const int r = save_image(out.c_str(), &v, 2);
      if (r != 0) _exit(1);
      if (std::string(s_err) != "failed to write image to " + out) _exit(2);
      if (fail_alloc::live() != 0) _exit(3);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    static const char *const kWhat[] = {"", "save reported success", "wrong message", "leak"};
    std::string what;
    if (WIFSIGNALED(status))
      what = "signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
      what = kWhat[WEXITSTATUS(status) & 3];
    if (vt::read_bytes(out) != original) what += " (file replaced)";
    if (vt::list_dir(dir.path()) != std::vector<std::string>{"photo.png"}) what += " (leftover file)";
    if (!what.empty()) problems += " #" + std::to_string(i) + ": " + what + ";";
  }
  EXPECT_EQ(problems, "") << "failing allocation (of " << n << ") and outcome";
}

TEST_F(ImageFiles, ReplacingKeepsPermissionBits) {
  vt::Image im = pattern(5, 4, true);
  rgba_image v = view(im);
  const std::string out = dir / "keep.bmp";
  ASSERT_TRUE(vt::write_bytes(out, {'x'}));
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  ASSERT_EQ(save_image(out.c_str(), &v, 3), 1) << s_err;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(vt::file_magic(out), vt::Magic::Bmp);
  EXPECT_EQ(vt::list_dir(dir.path()), std::vector<std::string>{"keep.bmp"});
}

// A relative link into another folder: the target gets the new file, the
// link stays a link, and no temporary file is left in either folder.
TEST_F(ImageFiles, WritesThroughSymlinkToItsTarget) {
  vt::Image im = pattern(6, 2, false);
  rgba_image v = view(im);
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "links").c_str(), 0755), 0);
  const std::string target = dir / "real/target.png", link = dir / "links/link.png";
  ASSERT_TRUE(vt::write_bytes(target, {'o', 'l', 'd'}));
  ASSERT_EQ(symlink("../real/target.png", link.c_str()), 0);
  ASSERT_EQ(save_image(link.c_str(), &v, 2), 1) << s_err;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  vt::Image back;
  ASSERT_TRUE(vt::read_image(target, &back));
  expect_pixels(back, im, 0);
  EXPECT_EQ(vt::list_dir(dir / "real"), std::vector<std::string>{"target.png"});
  EXPECT_EQ(vt::list_dir(dir / "links"), std::vector<std::string>{"link.png"});
}

// Runs `fn` without root's power to ignore permission bits: in a child that
// has dropped to an unprivileged user when the tests run as root. Returns
// fn's result.
int run_unprivileged(const std::function<int()> &fn) {
  if (geteuid() != 0) return fn();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ImageFiles, ReadOnlyFolderFailsAndKeepsItsFile) {
  vt::Image im = pattern(4, 4, true);
  const std::string ro = dir / "ro", existing = dir / "ro/photo.png", fresh = dir / "ro/new.png";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  const Bytes original = {'k', 'e', 'e', 'p'};
  ASSERT_TRUE(vt::write_bytes(existing, original));
  ASSERT_EQ(chmod(existing.c_str(), 0666), 0);  // the file itself stays writable
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  // Exit code: 0 both saves failed with the right message, 1 a save
  // succeeded, 2 a wrong message.
  const int rc = run_unprivileged([&] {
    rgba_image v = view(im);
    for (const std::string &p : {existing, fresh}) {
      if (save_image(p.c_str(), &v, 2) != 0) return 1;
      if (std::string(s_err) != "failed to write image to " + p) return 2;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vt::read_bytes(existing), original);
  EXPECT_EQ(vt::list_dir(ro), std::vector<std::string>{"photo.png"});
}

}  // namespace
