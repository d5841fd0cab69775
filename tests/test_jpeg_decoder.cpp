// The JPEG decoder against stb_image, its reference: on files of every layout
// ImageMagick and cjpeg write (sampling factors, progressive, restart
// intervals, grey, CMYK, YCCK, Adobe RGB, odd sizes, 16-bit tables), cut at
// many points and with corrupt bytes, it gives stb's pixels, or fails with
// stb's reason, or leaves the file to stb; every kernel set (portable, SSE2,
// AVX2) gives the same bytes; the band reader's rows equal the whole decode
// for every band height; truncation is reported; failed allocations leak
// nothing.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fail_alloc.h"
#include "internals.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool have(const char *tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Every kernel table this CPU runs, the portable one first.
std::vector<const jpeg_dsp *> kernel_sets() {
  std::vector<const jpeg_dsp *> k = {&jpeg_dsp_scalar()};
#if defined(__x86_64__) || defined(__i386__)
  k.push_back(&jpeg_dsp_sse2());
  if (jpeg_cpu_has_avx2_kernels()) k.push_back(&jpeg_dsp_avx2());
#endif
  return k;
}

// What a decoder made of some bytes.
struct Result {
  bool declined = false;  // ours only: left to stb
  const char *why = nullptr;
  int w = 0, h = 0;
  bool truncated = false;
  Bytes px;
};

Result decode_stb(const Bytes &b) {
  Result r;
  int ch = 0;
  fail_alloc::reset();
  unsigned char *p = stb_reference_rgba(b.data(), static_cast<int>(b.size()), &r.w, &r.h, &ch);
  if (!p) {
    r.why = stbi_failure_reason();
    return r;
  }
  r.px.assign(p, p + static_cast<size_t>(r.w) * r.h * 4);
  VELLUM_FREE(p);
  return r;
}

Result decode_ours(const Bytes &b, const jpeg_dsp &dsp = jpeg_dsp_best()) {
  Result r;
  fail_alloc::reset();
  unsigned char *p =
      decode_jpeg_rgba_with(dsp, b.data(), b.size(), &r.w, &r.h, &r.truncated, &r.why);
  if (!p) {
    r.declined = r.why == nullptr;
    return r;
  }
  r.px.assign(p, p + static_cast<size_t>(r.w) * r.h * 4);
  VELLUM_FREE(p);
  return r;
}

// Ours agrees with stb: the same pixels, or the same reason, or a decline.
void expect_as_stb(const Bytes &b, const std::string &what) {
  const Result ours = decode_ours(b), stb = decode_stb(b);
  if (ours.declined) return;
  if (ours.why) {
    EXPECT_TRUE(stb.px.empty()) << what << ": ours refuses (" << ours.why << "), stb decodes";
    EXPECT_STREQ(ours.why, stb.why) << what;
    return;
  }
  ASSERT_FALSE(stb.px.empty()) << what << ": stb refuses (" << stb.why << "), ours decodes";
  EXPECT_EQ(ours.w, stb.w) << what;
  EXPECT_EQ(ours.h, stb.h) << what;
  EXPECT_TRUE(ours.px == stb.px) << what << ": pixels differ";
}

// The whole image through the band reader, `rows` at a time.
Result decode_bands(const Bytes &b, int rows, const jpeg_dsp &dsp = jpeg_dsp_best()) {
  Result r;
  const char *why = nullptr;
  fail_alloc::reset();
  jpeg_bands *d = jpeg_bands_open_with(dsp, b.data(), b.size(), &why);
  if (!d) {
    r.declined = true;
    r.why = why;
    return r;
  }
  r.w = jpeg_bands_width(d);
  r.h = jpeg_bands_height(d);
  const size_t stride = static_cast<size_t>(r.w) * 4 + 3;  // not the packed stride
  Bytes band(stride * std::min(rows, r.h));
  int got = 0;
  while ((got = jpeg_bands_read(d, band.data(), stride, rows, &why)) > 0) {
    EXPECT_LE(got, rows);
    for (int y = 0; y < got; ++y)
      r.px.insert(r.px.end(), band.begin() + stride * y, band.begin() + stride * y + r.w * 4);
  }
  if (got < 0) r.why = why;
  r.truncated = jpeg_bands_truncated(d);
  jpeg_bands_close(d);
  return r;
}

// Sets an Adobe APP14 segment with the given transform right after SOI and
// turns a JFIF APP0 into an unknown APP0, as stb then reads the Adobe
// transform (0: RGB for three components, CMYK for four; 2: YCCK).
Bytes with_adobe_transform(const Bytes &jpg, int transform) {
  Bytes out(jpg.begin(), jpg.begin() + 2);
  const uint8_t app14[] = {0xFF, 0xEE, 0,   14, 'A', 'd', 'o', 'b',
                           'e',  0,    100, 0,  0,   0,   0,   static_cast<uint8_t>(transform)};
  out.insert(out.end(), app14, app14 + sizeof app14);
  size_t at = 2;
  // Drop any Adobe segment already there.
  while (at + 4 <= jpg.size() && jpg[at] == 0xFF && jpg[at + 1] >= 0xE0 && jpg[at + 1] <= 0xEF) {
    const size_t len = (jpg[at + 2] << 8) | jpg[at + 3];
    Bytes seg(jpg.begin() + at, jpg.begin() + at + 2 + len);
    if (seg[1] == 0xE0 && seg.size() >= 9 && memcmp(&seg[4], "JFIF", 4) == 0) seg[4] = 'X';
    if (seg[1] != 0xEE) out.insert(out.end(), seg.begin(), seg.end());
    at += 2 + len;
  }
  out.insert(out.end(), jpg.begin() + at, jpg.end());
  return out;
}

struct Layout {
  const char *name;
  const char *tool;  // "convert" or "cjpeg"
  const char *args;
  int w, h;
  int adobe;                     // -1: as written; else the Adobe transform set afterwards
  const char *source = nullptr;  // ImageMagick's picture; nullptr: a blurred plasma
};

const Layout kLayouts[] = {
    {"444", "convert", "-quality 90 -sampling-factor 1x1", 97, 61, -1},
    {"420", "convert", "-quality 90 -sampling-factor 2x2", 97, 61, -1},
    {"422", "convert", "-quality 90 -sampling-factor 2x1", 97, 61, -1},
    {"440", "convert", "-quality 90 -sampling-factor 1x2", 97, 61, -1},
    {"411", "convert", "-quality 90 -sampling-factor 4x1", 97, 61, -1},
    {"progressive_444", "convert", "-interlace JPEG -sampling-factor 1x1", 97, 61, -1},
    {"progressive_420", "convert", "-interlace JPEG -sampling-factor 2x2", 97, 61, -1},
    {"progressive_422", "convert", "-interlace JPEG -sampling-factor 2x1", 97, 61, -1},
    {"restart_1_420", "convert", "-sampling-factor 2x2 -define jpeg:restart-interval=1", 97, 61,
     -1},
    {"restart_3_444", "cjpeg", "-restart 3B -sample 1x1", 97, 61, -1},
    {"restart_progressive", "cjpeg", "-restart 2B -progressive", 97, 61, -1},
    {"grey", "convert", "-colorspace Gray", 97, 61, -1},
    {"grey_progressive", "convert", "-colorspace Gray -interlace JPEG", 97, 61, -1},
    {"grey_restart", "cjpeg", "-grayscale -restart 1B", 33, 20, -1},
    {"cmyk_as_written", "convert", "-colorspace CMYK", 97, 61, -1},  // YCCK, Adobe transform 2
    {"cmyk", "convert", "-colorspace CMYK", 97, 61, 0},
    {"cmyk_progressive", "convert", "-colorspace CMYK -interlace JPEG", 97, 61, -1},
    {"ycck", "convert", "-colorspace CMYK", 97, 61, 2},
    {"cmyk_unknown_transform", "convert", "-colorspace CMYK", 97, 61, 1},
    {"rgb_ids", "cjpeg", "-rgb", 97, 61, -1},
    {"adobe_rgb", "convert", "-sampling-factor 1x1", 97, 61, 0},
    {"optimized", "cjpeg", "-optimize -sample 2x2", 97, 61, -1},
    {"tables_16bit", "cjpeg", "-quality 2", 97, 61, -1},
    {"1x1", "convert", "-sampling-factor 2x2", 1, 1, -1},
    {"17x9", "convert", "-sampling-factor 2x2", 17, 9, -1},
    {"4095x3", "convert", "-sampling-factor 2x2", 4095, 3, -1},
    {"3x300_progressive", "convert", "-sampling-factor 2x2 -interlace JPEG", 3, 300, -1},
    // Widths around the 16 samples of the AVX2 kernels (luma 33, chroma 17).
    {"33x35", "convert", "-sampling-factor 2x2", 33, 35, -1},
    // Many MCUs between restart markers (one MCU row each): long runs of
    // word loads, each interval's end met inside a word.
    {"restart_rows_420", "cjpeg", "-restart 1 -sample 2x2", 397, 203, -1},
    {"restart_rows_444", "cjpeg", "-restart 2 -sample 1x1 -quality 98", 397, 99, -1},
    // Flat areas and edges: most blocks carry only their DC coefficient.
    {"dc_only_420", "convert", "-sampling-factor 2x2 -quality 75", 301, 157, -1,
     "xc:'#3366aa' -fill white -draw 'rectangle 40,30 200,90' -fill '#aa3300' "
     "-draw 'circle 250,100 280,130'"},
};

class JpegDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("convert") || !have("cjpeg")) return;
    dir_ = new vt::TempDir();
    for (const Layout &l : kLayouts) {
      const std::string base = dir_->path() + "/" + l.name;
      const std::string size = std::to_string(l.w) + "x" + std::to_string(l.h);
      // A photo-like source: seeded plasma, the same on every run.
      const std::string source =
          l.source ? std::string(l.source) : std::string("-seed 7 plasma:fractal -blur 0x1");
      if (!run("convert -size " + size + " " + source + " '" + base + ".ppm'")) continue;
      const std::string cmd =
          std::string(l.tool) == "convert"
              ? "convert '" + base + ".ppm' " + l.args + " '" + base + ".jpg'"
              : "cjpeg " + std::string(l.args) + " -outfile '" + base + ".jpg' '" + base + ".ppm'";
      if (!run(cmd)) continue;
      Bytes b = vt::read_bytes(base + ".jpg");
      if (l.adobe >= 0) b = with_adobe_transform(b, l.adobe);
      files_->push_back({l.name, b});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (files_->empty()) GTEST_SKIP() << "ImageMagick's convert or cjpeg is not installed";
    ASSERT_EQ(files_->size(), std::size(kLayouts)) << "a fixture could not be made";
  }
  static vt::TempDir *dir_;
  static std::vector<std::pair<std::string, Bytes>> *files_;
};
vt::TempDir *JpegDecoder::dir_ = nullptr;
std::vector<std::pair<std::string, Bytes>> *JpegDecoder::files_ =
    new std::vector<std::pair<std::string, Bytes>>();

TEST_F(JpegDecoder, EveryLayoutDecodesToStbsPixelsWithEveryKernelSet) {
  for (const auto &[name, b] : *files_) {
    const Result ours = decode_ours(b), stb = decode_stb(b);
    ASSERT_FALSE(ours.declined) << name;
    ASSERT_EQ(ours.why, nullptr) << name << ": " << ours.why;
    ASSERT_FALSE(stb.px.empty()) << name;
    EXPECT_EQ(ours.w, stb.w) << name;
    EXPECT_EQ(ours.h, stb.h) << name;
    EXPECT_TRUE(ours.px == stb.px) << name << ": pixels differ from stb's";
    EXPECT_FALSE(ours.truncated) << name;
    const std::vector<const jpeg_dsp *> sets = kernel_sets();
    for (size_t k = 0; k < sets.size(); ++k)
      EXPECT_TRUE(decode_ours(b, *sets[k]).px == ours.px) << name << ": kernel set " << k;
  }
}

TEST_F(JpegDecoder, CutFilesGiveStbsResultAndReportTruncation) {
  for (const auto &[name, b] : *files_) {
    // Every 37th length, and every length in the last 20 bytes.
    for (size_t cut = 2; cut < b.size(); cut += cut + 20 >= b.size() ? 1 : 37) {
      const Bytes part(b.begin(), b.begin() + cut);
      expect_as_stb(part, name + " cut at " + std::to_string(cut));
    }
    // Missing only EOI: every MCU is there, so not truncated.
    const Bytes no_eoi(b.begin(), b.end() - 2);
    const Result ours = decode_ours(no_eoi);
    ASSERT_TRUE(ours.why == nullptr && !ours.declined) << name;
    EXPECT_FALSE(ours.truncated) << name << " without EOI";
    // Cut in the middle of the last scan's data.
    size_t sos = b.size() - 2;
    while (sos > 2 && !(b[sos] == 0xFF && b[sos + 1] == 0xDA)) --sos;
    const Bytes half(b.begin(), b.begin() + (sos + b.size()) / 2);
    const Result cut = decode_ours(half);
    ASSERT_TRUE(cut.why == nullptr && !cut.declined) << name;
    EXPECT_TRUE(cut.truncated) << name << " cut in its scan";
  }
}

TEST_F(JpegDecoder, CorruptBytesGiveStbsResult) {
  std::mt19937 rng(20);
  for (const auto &[name, b] : *files_) {
    for (int t = 0; t < 60; ++t) {
      Bytes c = b;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        // Mostly in the entropy-coded data; now and then a marker's byte.
        const size_t at =
            (rng() % 4 == 0) ? rng() % c.size() : c.size() / 2 + rng() % (c.size() / 2);
        c[at] = static_cast<uint8_t>(rng() % 8 == 0 ? 0xFF : rng());
      }
      expect_as_stb(c, name + " corrupt #" + std::to_string(t));
    }
  }
}

TEST_F(JpegDecoder, ScanNamingAComponentTwiceLeavesTheOtherAtZeroAsStbDoes) {
  for (const auto &[name, b] : *files_) {
    if (name != "444" && name != "420") continue;
    Bytes c = b;
    size_t sos = 2;
    while (!(c[sos] == 0xFF && c[sos + 1] == 0xDA)) ++sos;
    c[sos + 9] = c[sos + 7];  // the third component's id := the second's
    const Result ours = decode_ours(c), stb = decode_stb(c);
    ASSERT_FALSE(stb.px.empty()) << name;
    ASSERT_FALSE(ours.declined) << name;
    EXPECT_TRUE(ours.px == stb.px) << name;
    // The band reader reads the scan whole first, and gives the same rows.
    const Result bands = decode_bands(c, 16);
    ASSERT_FALSE(bands.declined) << name << ": " << bands.why;
    EXPECT_TRUE(bands.px == stb.px) << name;
  }
}

TEST_F(JpegDecoder, AnAdobeSegmentAfterTheScanSetsTheColoursAsInStb) {
  for (const auto &[name, b] : *files_) {
    if (name != "cmyk_as_written") continue;  // YCCK until the segment says CMYK
    Bytes c(b.begin(), b.end() - 2);
    const uint8_t app14[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b',  'e',
                             0,    100,  0, 0,  0,   0,   0,   0xFF, 0xD9};
    c.insert(c.end(), app14, app14 + sizeof app14);
    const Result ours = decode_ours(c), stb = decode_stb(c), before = decode_stb(b);
    ASSERT_FALSE(stb.px.empty());
    ASSERT_FALSE(stb.px == before.px);  // the segment does change stb's colours
    EXPECT_TRUE(ours.px == stb.px);
    const Result bands = decode_bands(c, 16);
    ASSERT_FALSE(bands.declined) << bands.why;
    EXPECT_TRUE(bands.px == stb.px);
    return;
  }
  FAIL() << "no CMYK fixture";
}

TEST_F(JpegDecoder, FilesStbRefusesAreRefusedWithItsReason) {
  ASSERT_TRUE(have("cjpeg"));
  const Bytes &good = files_->front().second;
  struct Case {
    const char *what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  // Arithmetic coding, written by cjpeg: SOF9 is a marker stb does not know.
  const std::string base = dir_->path() + "/444";
  if (run("cjpeg -arithmetic -outfile '" + base + "_arith.jpg' '" + base + ".ppm'"))
    cases.push_back({"arithmetic", vt::read_bytes(base + "_arith.jpg")});
  cases.push_back({"SOI only", Bytes{0xFF, 0xD8}});
  // A frame of 12-bit samples, of width 0 and of 2 components.
  const auto patched_sof = [&](size_t offset, uint8_t v) {
    Bytes c = good;
    for (size_t i = 2; i + 9 < c.size(); ++i)
      if (c[i] == 0xFF && c[i + 1] == 0xC0) {
        c[i + offset] = v;
        break;
      }
    return c;
  };
  cases.push_back({"12-bit", patched_sof(4, 12)});
  cases.push_back({"width 0", patched_sof(8, 0)});
  cases.push_back({"2 components", patched_sof(9, 2)});
  for (const Case &c : cases) {
    const Result ours = decode_ours(c.bytes), stb = decode_stb(c.bytes);
    ASSERT_TRUE(stb.px.empty()) << c.what;
    ASSERT_NE(ours.why, nullptr) << c.what;
    EXPECT_STREQ(ours.why, stb.why) << c.what;
  }
}

TEST_F(JpegDecoder, BandsEqualTheWholeDecodeForEveryBandHeight) {
  for (const auto &[name, b] : *files_) {
    // Every layout, progressive ones too, is read in bands.
    const Result whole = decode_ours(b);
    std::vector<int> heights = {64, 1 << 20};
    for (int rows = 16; rows <= 40; ++rows) heights.push_back(rows);
    for (int rows : heights) {
      const Result bands = decode_bands(b, rows);
      ASSERT_FALSE(bands.declined) << name << ": " << bands.why;
      EXPECT_EQ(bands.why, nullptr) << name;
      EXPECT_EQ(bands.w, whole.w) << name;
      EXPECT_EQ(bands.h, whole.h) << name;
      EXPECT_TRUE(bands.px == whole.px) << name << " in bands of " << rows;
    }
    const std::vector<const jpeg_dsp *> sets = kernel_sets();
    for (size_t k = 0; k < sets.size(); ++k)
      EXPECT_TRUE(decode_bands(b, 16, *sets[k]).px == whole.px) << name << ": kernel set " << k;
    // Cut in the scan: the same rows, and the cut reported.
    const Bytes half(b.begin(), b.begin() + b.size() * 2 / 3);
    const Result bands = decode_bands(half, 16), cut = decode_ours(half);
    if (bands.declined || cut.declined || cut.why) continue;
    EXPECT_TRUE(bands.px == cut.px) << name << " cut";
    EXPECT_EQ(bands.truncated, cut.truncated) << name << " cut";
  }
}

// Whether the band reader gave every row and neither failed nor gave up.
bool whole_and_clean(const Result &bands) {
  return !bands.declined && !bands.why && !bands.truncated &&
         bands.px.size() == size_t(bands.w) * bands.h * 4;
}

// A file of several scans gives a whole, clean image in bands only where the
// whole decode ends cleanly, and then its rows; where the whole decode fails,
// finds the data cut or leaves the file to stb, the band reader declines or
// gives up (a progressive file read a row at a time finds out on the way),
// so that the whole decode gives its result.
void expect_bands_only_where_whole_is_clean(const Bytes &b, const std::string &what,
                                            int *opened) {
  const Result whole = decode_ours(b), bands = decode_bands(b, 16);
  if (whole.declined || whole.why || whole.truncated) {
    EXPECT_FALSE(whole_and_clean(bands)) << what;
    return;
  }
  // A give-up is allowed anywhere (the rows before it are dropped): on a
  // file the whole decode ends early on, or one whose scans end elsewhere
  // than the first pass took them to.
  if (!whole_and_clean(bands)) return;
  ++*opened;
  EXPECT_TRUE(bands.px == whole.px) << what;
}

TEST_F(JpegDecoder, FilesOfSeveralScansCutOrCorruptOpenInBandsOnlyWhenTheWholeDecodeIsClean) {
  std::mt19937 rng(31);
  int opened = 0, tried = 0;
  for (const auto &[name, b] : *files_) {
    if (name.find("progressive") == std::string::npos) continue;
    // Cut anywhere, and given its end marker back.
    for (size_t cut = 2; cut < b.size(); cut += 23) {
      Bytes part(b.begin(), b.begin() + cut);
      expect_bands_only_where_whole_is_clean(part, name + " cut at " + std::to_string(cut),
                                             &opened);
      part.push_back(0xFF);
      part.push_back(0xD9);
      expect_bands_only_where_whole_is_clean(part, name + " cut at " + std::to_string(cut) +
                                                       " with EOI", &opened);
      tried += 2;
    }
    for (int t = 0; t < 80; ++t) {
      Bytes c = b;
      for (int i = 0, flips = 1 + static_cast<int>(rng() % 3); i < flips; ++i)
        c[4 + rng() % (c.size() - 6)] = static_cast<uint8_t>(rng() % 8 == 0 ? 0xFF : rng());
      expect_bands_only_where_whole_is_clean(c, name + " corrupt #" + std::to_string(t),
                                             &opened);
      ++tried;
    }
  }
  // Both sides seen: damaged files that still decode, and ones that do not.
  EXPECT_GT(opened, 0);
  EXPECT_LT(opened, tried);
}

TEST_F(JpegDecoder, BandReaderHoldsTwoMcuRowsNotTheImage) {
  // 4095 x 2048, 4:2:0: the whole planes would be 12 MB; two MCU rows of them
  // are 0.2 MB.
  const std::string base = dir_->path() + "/big";
  ASSERT_TRUE(
      run("convert -size 4095x2048 gradient:red-blue -sampling-factor 2x2 '" + base + ".jpg'"));
  const Bytes b = vt::read_bytes(base + ".jpg");
  Bytes band(4095 * 4 * 16);
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  fail_alloc::reset();
  const size_t before = heap();
  const char *why = nullptr;
  jpeg_bands *d = jpeg_bands_open(b.data(), b.size(), &why);
  ASSERT_NE(d, nullptr) << why;
  ASSERT_EQ(jpeg_bands_read(d, band.data(), 4095 * 4, 16, &why), 16);
  EXPECT_LT(heap() - before, size_t(1) << 20);
  jpeg_bands_close(d);
  EXPECT_EQ(fail_alloc::live(), 0);
}

TEST_F(JpegDecoder, ProgressiveBandReaderHoldsOneMcuRowOfCoefficientsNotTheImage) {
  // 4095 x 2048, 4:2:0: the coefficients are 25 MB; one MCU row of them,
  // the scans' tables and two MCU rows of samples are under 1 MB.
  const std::string base = dir_->path() + "/big_progressive";
  ASSERT_TRUE(run("convert -size 4095x2048 gradient:red-blue -sampling-factor 2x2 -interlace "
                  "JPEG '" + base + ".jpg'"));
  const Bytes b = vt::read_bytes(base + ".jpg");
  Bytes band(4095 * 4 * 16);
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  fail_alloc::reset();
  const size_t before = heap();
  const char *why = nullptr;
  jpeg_bands *d = jpeg_bands_open(b.data(), b.size(), &why);
  ASSERT_NE(d, nullptr) << why;
  ASSERT_EQ(jpeg_bands_read(d, band.data(), 4095 * 4, 16, &why), 16);
  EXPECT_LT(heap() - before, size_t(1) << 20);
  jpeg_bands_close(d);
  EXPECT_EQ(fail_alloc::live(), 0);
}

TEST_F(JpegDecoder, FailedAllocationsInTheBandReaderDeclineAndLeakNothing) {
  for (const char *name : {"progressive_420", "grey_progressive"}) {
    const Bytes *b = nullptr;
    for (const auto &f : *files_)
      if (f.first == name) b = &f.second;
    ASSERT_NE(b, nullptr);
    const Result whole = decode_ours(*b);
    for (long n = 1;; ++n) {
      fail_alloc::reset();
      fail_alloc::fail_at(n);
      const char *why = nullptr;
      jpeg_bands *d = jpeg_bands_open(b->data(), b->size(), &why);
      const bool failed_one = fail_alloc::calls() >= n;
      if (d) {
        // Opened before the failing allocation: the rows are whole.
        Bytes px(whole.px.size());
        int done = 0, got = 0;
        while ((got = jpeg_bands_read(d, px.data() + size_t(whole.w) * 4 * done, size_t(whole.w) * 4,
                                      whole.h - done + 16, &why)) > 0)
          done += got;
        EXPECT_EQ(got, 0) << name;
        EXPECT_TRUE(px == whole.px) << name << " failing allocation " << n;
        jpeg_bands_close(d);
      } else {
        ASSERT_TRUE(failed_one) << name;
        EXPECT_NE(why, nullptr) << name;
      }
      EXPECT_EQ(fail_alloc::live(), 0) << name << " failing allocation " << n;
      if (!failed_one) break;
    }
  }
}

TEST_F(JpegDecoder, FailedAllocationsFailWithOutOfMemoryAndLeakNothing) {
  for (const char *name : {"420", "progressive_420", "grey"}) {
    const Bytes *b = nullptr;
    for (const auto &f : *files_)
      if (f.first == name) b = &f.second;
    ASSERT_NE(b, nullptr);
    for (long n = 1;; ++n) {
      fail_alloc::reset();
      fail_alloc::fail_at(n);
      int w = 0, h = 0;
      bool truncated = false;
      const char *why = nullptr;
      unsigned char *p = decode_jpeg_rgba(b->data(), b->size(), &w, &h, &truncated, &why);
      const bool failed_one = fail_alloc::calls() >= n;
      if (p) {
        VELLUM_FREE(p);
      } else {
        ASSERT_TRUE(failed_one) << name;
        ASSERT_NE(why, nullptr) << name << " failing allocation " << n;
        EXPECT_STREQ(why, "outofmem") << name;
      }
      EXPECT_EQ(fail_alloc::live(), 0) << name << " failing allocation " << n;
      if (!failed_one) break;
    }
  }
}

// The decoder fuzzer's committed seeds, among them the files it found that
// once decoded otherwise than stb: stb's result with every kernel set.
TEST(JpegDecoderSeeds, DecodeAsStbWithEveryKernelSet) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.rfind('/')) + "/../fuzz/seeds/jpeg_decode";
  const std::vector<std::string> names = vt::list_dir(dir);
  ASSERT_FALSE(names.empty()) << dir;
  for (const std::string &name : names) {
    const Bytes b = vt::read_bytes(dir + "/" + name);
    const Result stb = decode_stb(b);
    for (const jpeg_dsp *k : kernel_sets()) {
      const Result ours = decode_ours(b, *k);
      if (ours.declined) continue;
      ASSERT_EQ(ours.why == nullptr, !stb.px.empty()) << name;
      EXPECT_TRUE(ours.px == stb.px) << name << ": pixels differ";
    }
  }
}

// The kernels: every table gives the portable one's bytes on any input.
#if defined(__x86_64__) || defined(__i386__)
TEST(JpegKernels, EveryIdctMatchesThePortableOneOnAnyCoefficients) {
  const std::vector<const jpeg_dsp *> sets = kernel_sets();
  std::mt19937 rng(1);
  // Two blocks per round, so that the two-block transforms see unlike pairs.
  alignas(32) short c[2][64];
  for (int t = 0; t < 200000; ++t) {
    for (int blk = 0; blk < 2; ++blk)
      for (short &v : c[blk]) {
        // Full range, the range of real photos, and sparse extremes.
        const int kind = (t + blk) % 3;
        v = static_cast<short>(kind == 0   ? static_cast<int>(rng() % 65536) - 32768
                               : kind == 1 ? static_cast<int>(rng() % 2048) - 1024
                               : rng() % 8 ? 0
                                           : static_cast<int>(rng() % 65536) - 32768);
      }
    uint8_t want[2][8 * 11] = {};
    jpeg_dsp_scalar().idct(want[0], 9, c[0]);
    jpeg_dsp_scalar().idct(want[1], 11, c[1]);
    for (size_t k = 1; k < sets.size(); ++k) {
      uint8_t one[8 * 9] = {}, two[2][8 * 11] = {};
      sets[k]->idct(one, 9, c[0]);
      ASSERT_EQ(memcmp(one, want[0], sizeof one), 0) << "set " << k << ", block " << t;
      sets[k]->idct2(two[0], 9, c[0], two[1], 11, c[1]);
      ASSERT_EQ(memcmp(two, want, sizeof two), 0) << "set " << k << ", pair " << t;
    }
  }
}

// A block of only a DC coefficient (any dequantised value: any DC times any
// table entry that fits) is one value; the shortcut gives the whole
// transform's bytes.
TEST(JpegKernels, DcOnlyShortcutMatchesTheFullTransform) {
  for (const jpeg_dsp *k : kernel_sets())
    for (int dc = -32768; dc <= 32767; ++dc) {
      alignas(16) short c[64] = {static_cast<short>(dc)};
      uint8_t a[64], b[64];
      k->idct(a, 8, c);
      k->idct_dc(b, 8, dc);
      ASSERT_EQ(memcmp(a, b, 64), 0) << "DC " << dc;
    }
}

TEST(JpegKernels, EveryColourAndUpsamplingKernelMatchesThePortableOne) {
  const std::vector<const jpeg_dsp *> sets = kernel_sets();
  // Every (Y, Cb, Cr): sixteen Cr values per Y, so that the vector loops run;
  // a count that leaves a tail for each loop.
  constexpr int kRun = 256 * 16;
  std::vector<uint8_t> y(kRun), cb(kRun), cr(kRun), a(kRun * 4), b(kRun * 4);
  for (int cbv = 0; cbv < 256; ++cbv) {
    for (int crv = 0; crv < 256; crv += 16) {
      for (int yv = 0; yv < 256; ++yv)
        for (int i = 0; i < 16; ++i) {
          y[yv * 16 + i] = static_cast<uint8_t>(yv);
          cb[yv * 16 + i] = static_cast<uint8_t>(cbv);
          cr[yv * 16 + i] = static_cast<uint8_t>(crv + i);
        }
      jpeg_dsp_scalar().ycc_rgba(a.data(), y.data(), cb.data(), cr.data(), kRun - 11);
      for (size_t k = 1; k < sets.size(); ++k) {
        sets[k]->ycc_rgba(b.data(), y.data(), cb.data(), cr.data(), kRun - 11);
        ASSERT_TRUE(a == b) << "set " << k << ", Cb " << cbv << ", Cr from " << crv;
      }
    }
  }
  std::mt19937 rng(3);
  for (int w = 1; w < 100; ++w) {
    // Exactly w samples: a kernel that reads past them fails under ASan.
    std::vector<uint8_t> near(w), far(w), want(2 * w), got(2 * w);
    for (int i = 0; i < w; ++i)
      near[i] = static_cast<uint8_t>(rng()), far[i] = static_cast<uint8_t>(rng());
    jpeg_dsp_scalar().upsample_hv2(want.data(), near.data(), far.data(), w);
    for (size_t k = 1; k < sets.size(); ++k) {
      sets[k]->upsample_hv2(got.data(), near.data(), far.data(), w);
      ASSERT_TRUE(got == want) << "set " << k << ", width " << w;
    }
  }
}
#endif

}  // namespace
