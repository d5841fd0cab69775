// Progressive JPEGs and baseline ones of several scans read an MCU row at a
// time (every scan with its own reader): on files of every sampling, odd
// sizes, restart intervals, per-scan Huffman tables, unusual scan orders
// with successive approximation and a quantisation table redefined between
// scans, the rows are the whole decode's and stb's; cut, corrupt or oddly
// ended files give the whole decode's result or give up; the band runs'
// bytes equal the whole pipeline's, turned or not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internals.h"
#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool have_tools() {
  return run("{ command -v convert && command -v cjpeg && command -v jpegtran; }");
}

// An unusual scan script: luma's DC in two steps, chroma's DC together, AC
// bands split, refined by one and two bits, a refinement of chroma before
// luma's last band.
const char kScans[] =
    "0: 0 0 0 1;\n"
    "1 2: 0 0 0 0;\n"
    "0: 1 5 0 2;\n"
    "2: 1 63 0 1;\n"
    "0: 6 63 0 2;\n"
    "1: 1 63 0 1;\n"
    "0: 0 0 1 0;\n"
    "2: 1 63 1 0;\n"
    "0: 1 63 2 1;\n"
    "1: 1 63 1 0;\n"
    "0: 1 63 1 0;\n";

struct Fixture {
  const char *name;
  int w, h;
  // How the file is made from `src.ppm` into `out.jpg` (in the fixture's
  // folder); %s stands for the folder.
  const char *cmd;
};

const Fixture kFixtures[] = {
    {"444", 97, 61, "convert %s/src.ppm -interlace JPEG -sampling-factor 1x1 %s/out.jpg"},
    {"420", 97, 61, "convert %s/src.ppm -interlace JPEG -sampling-factor 2x2 %s/out.jpg"},
    {"422", 97, 61, "convert %s/src.ppm -interlace JPEG -sampling-factor 2x1 %s/out.jpg"},
    {"440", 97, 61, "convert %s/src.ppm -interlace JPEG -sampling-factor 1x2 %s/out.jpg"},
    {"grey", 45, 77, "convert %s/src.ppm -colorspace Gray -interlace JPEG %s/out.jpg"},
    {"cmyk", 33, 20, "convert %s/src.ppm -colorspace CMYK -interlace JPEG %s/out.jpg"},
    {"1x1", 1, 1, "convert %s/src.ppm -interlace JPEG -sampling-factor 2x2 %s/out.jpg"},
    {"odd 420", 37, 29, "convert %s/src.ppm -interlace JPEG -sampling-factor 2x2 %s/out.jpg"},
    {"3x300 420", 3, 300, "convert %s/src.ppm -interlace JPEG -sampling-factor 2x2 %s/out.jpg"},
    {"restart every MCU, 420", 61, 45,
     "convert %s/src.ppm -interlace JPEG -sampling-factor 2x2 "
     "-define jpeg:restart-interval=1 %s/out.jpg"},
    {"restart every 3 MCUs, 422", 97, 61,
     "cjpeg -progressive -sample 2x1 -restart 3B -outfile %s/out.jpg %s/src.ppm"},
    {"restart every row, 444", 203, 117,
     "cjpeg -progressive -sample 1x1 -restart 1 -outfile %s/out.jpg %s/src.ppm"},
    {"tables per scan, 420", 203, 117,
     "cjpeg -sample 2x2 -outfile %s/base.jpg %s/src.ppm && "
     "jpegtran -optimize -progressive -outfile %s/out.jpg %s/base.jpg"},
    {"tables per scan, grey", 64, 64,
     "cjpeg -grayscale -outfile %s/base.jpg %s/src.ppm && "
     "jpegtran -optimize -progressive -outfile %s/out.jpg %s/base.jpg"},
    {"scan script, 420", 203, 117,
     "cjpeg -sample 2x2 -outfile %s/base.jpg %s/src.ppm && "
     "jpegtran -scans %s/scans.txt -outfile %s/out.jpg %s/base.jpg"},
    {"scan script, restarts, 444", 97, 61,
     "cjpeg -sample 1x1 -restart 2B -outfile %s/base.jpg %s/src.ppm && "
     "jpegtran -optimize -restart 2B -scans %s/scans.txt -outfile %s/out.jpg %s/base.jpg"},
    // Baseline files of several scans: a scan per component (Cr before Cb),
    // and luma then both chroma with restarts and tables per scan.
    {"baseline, a scan per component, 420", 97, 61,
     "cjpeg -sample 2x2 -outfile %s/base.jpg %s/src.ppm && "
     "printf '0: 0 63 0 0;\\n2: 0 63 0 0;\\n1: 0 63 0 0;\\n' >%s/seq1.txt && "
     "jpegtran -scans %s/seq1.txt -outfile %s/out.jpg %s/base.jpg"},
    {"baseline, two scans, restarts, 422", 203, 117,
     "cjpeg -sample 2x1 -outfile %s/base.jpg %s/src.ppm && printf '0;\\n1 2;\\n' >%s/seq2.txt && "
     "jpegtran -optimize -restart 1 -scans %s/seq2.txt -outfile %s/out.jpg %s/base.jpg"},
};

// The command with every %s made the folder.
std::string fill(const char *cmd, const std::string &dir) {
  std::string out;
  for (const char *p = cmd; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += "'" + dir + "'";
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

struct Rows {
  bool opened = false, row_at_a_time = false, gave_up = false, failed = false;
  int w = 0, h = 0;
  Bytes px;
};

// The band reader's rows, `band` at a time.
Rows read_bands(const Bytes &b, int band) {
  Rows r;
  const char *why = nullptr;
  jpeg_bands *d = jpeg_bands_open(b.data(), b.size(), &why);
  if (!d) return r;
  r.opened = true;
  r.row_at_a_time = jpeg_bands_row_at_a_time(d);
  r.w = jpeg_bands_width(d);
  r.h = jpeg_bands_height(d);
  const size_t stride = size_t(r.w) * 4;
  Bytes buf(stride * band);
  int got = 0;
  while ((got = jpeg_bands_read(d, buf.data(), stride, band, &why)) > 0)
    r.px.insert(r.px.end(), buf.begin(), buf.begin() + stride * got);
  r.failed = got < 0;
  r.gave_up = jpeg_bands_truncated(d);
  jpeg_bands_close(d);
  return r;
}

struct Whole {
  const char *why = nullptr;
  bool ok = false, truncated = false;
  int w = 0, h = 0;
  Bytes px;
};

Whole decode_whole(const Bytes &b) {
  Whole r;
  unsigned char *p = decode_jpeg_rgba(b.data(), b.size(), &r.w, &r.h, &r.truncated, &r.why);
  if (!p) return r;
  r.ok = true;
  r.px.assign(p, p + size_t(r.w) * r.h * 4);
  VELLUM_FREE(p);
  return r;
}

bool clean(const Rows &r) {
  return r.opened && !r.failed && !r.gave_up && r.px.size() == size_t(r.w) * r.h * 4;
}

// The damaged or odd file gives a whole, clean image in bands only where the
// whole decode is clean, and then its pixels.
void expect_bands_agree(const Bytes &b, const std::string &what, int *clean_count) {
  const Whole whole = decode_whole(b);
  const Rows bands = read_bands(b, 16);
  if (!whole.ok || whole.truncated) {
    EXPECT_FALSE(clean(bands)) << what;
    return;
  }
  if (!clean(bands)) return;
  ++*clean_count;
  EXPECT_TRUE(bands.px == whole.px) << what;
}

// Where the data of the scan whose header starts at or after `from` begins,
// and the position of the marker that ends it.
std::pair<size_t, size_t> scan_data(const Bytes &b, size_t from) {
  size_t i = from;
  while (!(b[i] == 0xFF && b[i + 1] == 0xDA)) ++i;
  i += 2 + ((b[i + 2] << 8) | b[i + 3]);
  const size_t start = i;
  for (;; ++i)
    if (b[i] == 0xFF && b[i + 1] != 0 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7))
      return {start, i};
}

size_t first_scan_end(const Bytes &b) { return scan_data(b, 2).second; }

// The middle of the longest scan's data after the first scan.
size_t middle_of_a_late_scan(const Bytes &b) {
  size_t at = first_scan_end(b), best = 0, longest = 0;
  while (true) {
    size_t i = at;
    while (i + 1 < b.size() && !(b[i] == 0xFF && b[i + 1] == 0xDA)) ++i;
    if (i + 1 >= b.size()) return best;
    const auto [start, end] = scan_data(b, i);
    if (end - start > longest) longest = end - start, best = (start + end) / 2;
    at = end;
  }
}

class ProgBands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_tools()) return;
    dir_ = new vt::TempDir();
    {
      FILE *f = fopen((dir_->path() + "/scans.txt").c_str(), "w");
      if (!f) return;
      fputs(kScans, f);
      fclose(f);
    }
    for (const Fixture &fx : kFixtures) {
      const std::string dir = dir_->path();
      const std::string size = std::to_string(fx.w) + "x" + std::to_string(fx.h);
      if (!run("convert -size " + size + " -seed 7 plasma:fractal -blur 0x1 '" + dir +
               "/src.ppm'") ||
          !run(fill(fx.cmd, dir)))
        continue;
      files_->push_back({fx.name, vt::read_bytes(dir + "/out.jpg")});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "ImageMagick's convert, cjpeg or jpegtran is not installed";
    ASSERT_EQ(files_->size(), std::size(kFixtures)) << "a fixture could not be made";
  }
  const Bytes &file(const std::string &name) {
    for (const auto &f : *files_)
      if (f.first == name) return f.second;
    ADD_FAILURE() << name;
    return files_->front().second;
  }
  static vt::TempDir *dir_;
  static std::vector<std::pair<std::string, Bytes>> *files_;
};
vt::TempDir *ProgBands::dir_ = nullptr;
std::vector<std::pair<std::string, Bytes>> *ProgBands::files_ =
    new std::vector<std::pair<std::string, Bytes>>();

TEST_F(ProgBands, EveryLayoutIsReadARowAtATimeInTheWholeDecodesAndStbsPixels) {
  for (const auto &[name, b] : *files_) {
    SCOPED_TRACE(name);
    ASSERT_GE(b.size(), 4u);
    const Whole whole = decode_whole(b);
    ASSERT_TRUE(whole.ok) << whole.why;
    EXPECT_FALSE(whole.truncated);
    int sw = 0, sh = 0, sc = 0;
    unsigned char *stb = stb_reference_rgba(b.data(), int(b.size()), &sw, &sh, &sc);
    ASSERT_NE(stb, nullptr);
    EXPECT_TRUE(Bytes(stb, stb + size_t(sw) * sh * 4) == whole.px);
    VELLUM_FREE(stb);
    for (int band : {1, 16, 23, 1 << 20}) {
      const Rows r = read_bands(b, band);
      ASSERT_TRUE(r.opened);
      EXPECT_TRUE(r.row_at_a_time);
      EXPECT_TRUE(clean(r)) << "in bands of " << band;
      EXPECT_TRUE(r.px == whole.px) << "in bands of " << band;
    }
  }
}

// A file with a quantisation table redefined before a later scan: a
// progressive file is dequantised with the tables it ends with, a baseline
// one scan by scan with the tables at its SOS, in bands as in the whole decode.
TEST_F(ProgBands, ATableRedefinedBetweenScansIsTakenAsTheWholeDecodeTakesIt) {
  for (const char *name : {"420", "baseline, a scan per component, 420"}) {
    SCOPED_TRACE(name);
    Bytes b = file(name);
    size_t last_sos = 0;
    for (size_t i = 2; i + 1 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xDA) last_sos = i;
    ASSERT_GT(last_sos, first_scan_end(b));
    Bytes dqt = {0xFF, 0xDB, 0, 67, 1};  // table 1, the chroma's
    for (int i = 0; i < 64; ++i) dqt.push_back(uint8_t(3 + i % 5));
    b.insert(b.begin() + last_sos, dqt.begin(), dqt.end());
    const Whole whole = decode_whole(b);
    ASSERT_TRUE(whole.ok);
    EXPECT_FALSE(whole.px == decode_whole(file(name)).px);  // the table is used
    int sw = 0, sh = 0, sc = 0;
    unsigned char *stb = stb_reference_rgba(b.data(), int(b.size()), &sw, &sh, &sc);
    ASSERT_NE(stb, nullptr);
    EXPECT_TRUE(Bytes(stb, stb + size_t(sw) * sh * 4) == whole.px);
    VELLUM_FREE(stb);
    const Rows r = read_bands(b, 16);
    EXPECT_TRUE(r.row_at_a_time && clean(r));
    EXPECT_TRUE(r.px == whole.px);
  }
}

TEST_F(ProgBands, CutCorruptOrOddlyEndedFilesGiveTheWholeDecodesResultOrGiveUp) {
  std::mt19937 rng(5);
  int clean_count = 0, tried = 0;
  for (const char *name : {"420", "restart every 3 MCUs, 422", "tables per scan, 420",
                           "scan script, restarts, 444", "baseline, two scans, restarts, 422"}) {
    const Bytes &b = file(name);
    // Cut in a late scan, the end marker put back: the whole decode reads
    // zeros there and says the data was cut; the band reader gives up.
    Bytes cut(b.begin(), b.begin() + middle_of_a_late_scan(b));
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    const Rows rc = read_bands(cut, 16);
    EXPECT_TRUE(rc.opened && rc.row_at_a_time && rc.gave_up) << name;
    const Whole wc = decode_whole(cut);
    EXPECT_TRUE(!wc.ok || wc.truncated) << name << (wc.why ? wc.why : "");
    expect_bands_agree(cut, std::string(name) + " cut", &clean_count);
    // Bytes after the first scan's last block: read as the whole decode
    // passes over them.
    Bytes junk = b;
    const size_t end = first_scan_end(b);
    const uint8_t extra[] = {0x12, 0x34, 0xFF, 0x00, 0x56};
    junk.insert(junk.begin() + end, extra, extra + sizeof extra);
    const Rows rj = read_bands(junk, 16);
    EXPECT_TRUE(rj.row_at_a_time && clean(rj)) << name;
    EXPECT_TRUE(rj.px == decode_whole(junk).px) << name;
    // A stray restart marker in the first scan, a corrupt byte in the last
    // scan, bytes changed anywhere.
    Bytes stray = b;
    const uint8_t rst[] = {0xFF, 0xD3};
    stray.insert(stray.begin() + end - 7, rst, rst + 2);
    expect_bands_agree(stray, std::string(name) + " stray RST", &clean_count);
    Bytes late = b;
    late[late.size() - 40] ^= 0x5A;
    expect_bands_agree(late, std::string(name) + " corrupt late", &clean_count);
    tried += 3;
    for (int t = 0; t < 60; ++t, ++tried) {
      Bytes c = b;
      for (int i = 0, flips = 1 + int(rng() % 3); i < flips; ++i)
        c[4 + rng() % (c.size() - 6)] = uint8_t(rng() % 8 == 0 ? 0xFF : rng());
      expect_bands_agree(c, std::string(name) + " corrupt #" + std::to_string(t), &clean_count);
    }
  }
  // Both seen: damaged files that still decode in bands, and ones that do not.
  EXPECT_GT(clean_count, 0);
  EXPECT_LT(clean_count, tried);
}

TEST_F(ProgBands, BandRunsGiveTheWholePipelinesBytesTurnedOrNot) {
  ASSERT_EQ(ensure_font_ready(), 1);
  const Bytes turn = vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6)));
  for (const char *name : {"444", "420", "grey", "restart every row, 444", "tables per scan, 420",
                           "scan script, 420", "odd 420",
                           "baseline, a scan per component, 420"}) {
    for (bool turned : {false, true}) {
      const Bytes input = turned ? vt::jpeg_insert(file(name), turn) : file(name);
      for (int format : {FMT_JPEG, FMT_PNG}) {
        SCOPED_TRACE(std::string(name) + (turned ? ", turned" : "") +
                     (format == FMT_PNG ? ", PNG" : ", JPEG"));
        job j;
        j.text = "(c) 26";
        j.font_size = 14;
        j.position = VELLUM_POS_BOTTOM_RIGHT;
        j.format = format;
        int rc = 0;
        const Bytes banded = vt::banded(j, input, &rc);
        ASSERT_EQ(rc, 1) << vellum_last_error();
        EXPECT_EQ(banded, vt::whole_pipeline(j, input, format));
      }
    }
  }
}

TEST_F(ProgBands, AFileCutInALateScanLeavesTheJobToTheWholeImage) {
  ASSERT_EQ(ensure_font_ready(), 1);
  // Found at the last band: the band run gives up after writing its bands,
  // leaves nothing and no message, and the whole image decides.
  const Bytes &b = file("420");
  Bytes cut(b.begin(), b.begin() + middle_of_a_late_scan(b));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  // Turned: the turn's read of the whole image gives up.
  const Bytes turned =
      vt::jpeg_insert(cut, vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6))));
  for (const Bytes *input : {static_cast<const Bytes *>(&cut), &turned})
    for (int format : {FMT_JPEG, FMT_PNG}) {
      SCOPED_TRACE(std::string(input == &cut ? "" : "turned, ") +
                   (format == FMT_PNG ? "PNG" : "JPEG"));
      job j;
      j.text = "x";
      j.format = format;
      int rc = 0;
      EXPECT_TRUE(vt::banded(j, *input, &rc).empty());
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(vellum_last_error(), "");
      EXPECT_TRUE(vt::banded_file(j, *input, *dir_, "out", &rc).empty());
      EXPECT_EQ(rc, -1);
    }
}

}  // namespace
