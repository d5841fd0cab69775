// White-box tests of the WebP row reader fed a piece at a time on lossless
// data (and on the lossless-compressed alpha of lossy files): cwebp's
// files at every effort, exact and with alpha, odd sizes and a palette give
// decode_webp's pixels whatever the pieces; a file cut short, a chunk that
// overstates its bytes and a corrupt byte never give rows decode_webp does
// not; the default pieces decode the first rows before the data ends; the
// band runs from lossless WebP into JPEG and PNG write the whole pipeline's
// bytes.
#include "internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "webp_rows.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if VELLUM_HAVE_LIBWEBP

bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool have_cwebp() { return run("command -v cwebp"); }

// Photo-like: gradients with a little noise, which cwebp codes with its
// transforms, backward references and colour cache; `colors` > 0 limits it
// to that many colours (a palette); alpha (when asked) varies over the
// lower half.
vt::Image photo(int w, int h, bool alpha = false, int colors = 0, uint32_t seed = 5) {
  vt::Image img(w, h);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      uint8_t *p = img.at(x, y);
      p[0] = uint8_t(x * 2 + y + (s >> 29));
      p[1] = uint8_t(y * 3 - x + (s >> 30));
      p[2] = uint8_t((x + y) / 2 + ((x / 9 + y / 7) % 3) * 40);
      p[3] = alpha && y >= h / 2 ? uint8_t(x * 5 + y) : 255;
      if (colors > 0) {
        const uint8_t c = uint8_t((x / 5 + y / 3 + (s >> 31)) % unsigned(colors) * 40);
        p[0] = c, p[1] = uint8_t(255 - c), p[2] = uint8_t(c / 2);
      }
    }
  return img;
}

// cwebp's file of `img` with `args`.
Bytes cwebp(const vt::Image &img, const std::string &args) {
  vt::TempDir dir;
  EXPECT_TRUE(vt::write_png(dir / "in.png", img));
  EXPECT_TRUE(run("cwebp -quiet " + args + " '" + dir / "in.png" + "' -o '" + dir / "o.webp" + "'"))
      << args;
  return vt::read_bytes(dir / "o.webp");
}

void put32(Bytes *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A simple file (one image chunk at 12) cut to `keep` bytes, its RIFF and
// chunk sizes made to agree with the cut.
Bytes cut_agreeing(const Bytes &file, size_t keep) {
  Bytes b(file.begin(), file.begin() + long(keep));
  put32(&b, 4, uint32_t(keep - 8));
  put32(&b, 16, uint32_t(keep - 20));
  return b;
}

using Rows = vt::WebpRows;
using Whole = vt::WebpWhole;
using vt::read_in_pieces;
const auto decode_whole = vt::decode_whole_webp;

const size_t kPieces[] = {1, 13, 200, 0};

// The reader's promise on any input: every row only where decode_webp
// decodes, and then its pixels; where decode_webp fails, a decline or a
// give-up.
void expect_never_parts(const Bytes &file, const Whole &whole, size_t piece) {
  SCOPED_TRACE("piece " + std::to_string(piece));
  const Rows r = read_in_pieces(file, piece);
  if (!whole.ok) {
    EXPECT_NE(r.rc, 1);
    return;
  }
  if (r.rc != 1) return;
  EXPECT_EQ(r.width, whole.width);
  EXPECT_EQ(r.height, whole.height);
  EXPECT_TRUE(r.px == whole.px);
}

TEST(WebpLosslessRows, PiecesGiveDecodeWebpPixels) {
  if (!have_cwebp()) GTEST_SKIP() << "no cwebp";
  struct Case {
    std::string what;
    Bytes file;
  };
  std::vector<Case> cases;
  const vt::Image img = photo(75, 53);
  for (int z = 0; z <= 9; ++z)
    cases.push_back({"-z " + std::to_string(z), cwebp(img, "-lossless -z " + std::to_string(z))});
  const vt::Image alpha = photo(64, 90, true);
  cases.push_back({"alpha", cwebp(alpha, "-lossless")});
  cases.push_back({"alpha, -exact -z 9", cwebp(alpha, "-lossless -exact -z 9")});
  cases.push_back({"odd size", cwebp(photo(131, 67, true, 0, 9), "-lossless -z 6")});
  cases.push_back({"one row", cwebp(photo(97, 1), "-lossless")});
  cases.push_back({"one column", cwebp(photo(1, 97), "-lossless")});
  cases.push_back({"palette", cwebp(photo(90, 70, false, 4), "-lossless -z 5")});
  cases.push_back({"palette, alpha", cwebp(photo(90, 70, true, 13), "-lossless -exact")});
  // Lossy with alpha: the ALPH chunk, itself lossless-compressed, then VP8.
  cases.push_back({"lossy, alpha", cwebp(alpha, "-q 80")});
  cases.push_back({"lossy, alpha filtered", cwebp(alpha, "-q 70 -alpha_filter best")});
  cases.push_back({"lossy, alpha stored", cwebp(alpha, "-q 70 -alpha_method 0")});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.file.size(), 100u);
    const Whole whole = decode_whole(c.file);
    ASSERT_TRUE(whole.ok);
    for (size_t piece : kPieces) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      const Rows r = read_in_pieces(c.file, piece);
      ASSERT_EQ(r.rc, 1);
      EXPECT_EQ(r.width, whole.width);
      EXPECT_EQ(r.height, whole.height);
      EXPECT_TRUE(r.px == whole.px);
    }
  }
}

TEST(WebpLosslessRows, CutOverstatedAndCorruptNeverPart) {
  if (!have_cwebp()) GTEST_SKIP() << "no cwebp";
  const Bytes good = cwebp(photo(80, 60, true), "-lossless -z 4");
  ASSERT_GT(good.size(), 1000u);
  ASSERT_TRUE(std::equal(good.begin() + 12, good.begin() + 16, "VP8L"));
  struct Case {
    std::string what;
    Bytes file;
    bool fails;  // decode_webp refuses it
  };
  std::vector<Case> cases;
  for (size_t keep : {size_t(30), good.size() / 8, good.size() / 2, good.size() - 40})
    cases.push_back({"cut to " + std::to_string(keep), cut_agreeing(good, keep), true});
  for (size_t less : {1, 2, 5})
    cases.push_back({"cut by " + std::to_string(less), cut_agreeing(good, good.size() - less),
                     false});
  // Sizes left as they were: the chunk declares more than the file holds.
  const Bytes sizes_kept(good.begin(), good.end() - 9);
  cases.push_back({"cut, sizes kept", sizes_kept, true});
  Bytes over = good;
  put32(&over, 16, uint32_t(good.size() - 20 + 64));
  cases.push_back({"chunk overstated", over, true});
  put32(&over, 4, uint32_t(good.size() - 8 + 64));
  cases.push_back({"chunk and RIFF overstated", over, true});
  // A bare VP8L chunk (no RIFF header) of a flat image, declaring more
  // than it holds: its codes of one symbol read no bits, so fed in pieces
  // it would decode every row from the bytes it has.
  const Bytes flat = cwebp(vt::Image(40, 30, 0x336699FF), "-lossless");
  Bytes bare(flat.begin() + 12, flat.end());
  put32(&bare, 4, uint32_t(bare.size() - 8 + 100));
  cases.push_back({"bare chunk overstated", bare, true});
  Bytes riff = good;
  put32(&riff, 4, uint32_t(good.size() - 8 + 64));
  cases.push_back({"RIFF overstated", riff, false});
  for (size_t at : {size_t(21), size_t(25), size_t(40), good.size() / 3, good.size() - 3}) {
    Bytes bad = good;
    bad[at] ^= 0x24;
    cases.push_back({"byte " + std::to_string(at) + " corrupt", bad, false});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Whole whole = decode_whole(c.file);
    if (c.fails) {
      EXPECT_FALSE(whole.ok);
    }
    for (size_t piece : kPieces) expect_never_parts(c.file, whole, piece);
  }
  // The declines that make feeding in pieces exact: a chunk (image or
  // ALPH) shorter than its header says.
  row_reader reader;
  container_meta meta;
  EXPECT_EQ(webp_rows_reader_open(sizes_kept.data(), sizes_kept.size(), &reader, &meta), -1);
  EXPECT_EQ(webp_rows_reader_open(bare.data(), bare.size(), &reader, &meta), -1);
  const Bytes lossy = cwebp(photo(64, 90, true), "-q 80");
  ASSERT_TRUE(std::equal(lossy.begin() + 30, lossy.begin() + 34, "ALPH"));
  Bytes alph = lossy;
  put32(&alph, 34, uint32_t(lossy.size()));
  EXPECT_FALSE(decode_whole(alph).ok);
  EXPECT_EQ(webp_rows_reader_open(alph.data(), alph.size(), &reader, &meta), -1);
}

TEST(WebpLosslessRows, DefaultPiecesDecodeBeforeTheDataEnds) {
  if (!have_cwebp()) GTEST_SKIP() << "no cwebp";
  // Cut at three quarters: fed whole, the first read would fail with the
  // image; fed in pieces, the rows the data reaches come, then it gives up.
  const Bytes good = cwebp(photo(256, 600), "-lossless -z 1");
  ASSERT_GT(good.size(), 8 * 4096u);
  const Whole whole = decode_whole(good);
  ASSERT_TRUE(whole.ok);
  const Bytes cut = cut_agreeing(good, good.size() * 3 / 4);
  row_reader reader;
  container_meta meta;
  ASSERT_EQ(webp_rows_reader_open(cut.data(), cut.size(), &reader, &meta), 1);
  const size_t stride = 256 * 4;
  Bytes px(stride * 600);
  ASSERT_EQ(reader.read(reader.ctx, px.data(), stride, 64), 1);
  EXPECT_TRUE(std::equal(px.begin(), px.begin() + long(stride * 64), whole.px.begin()));
  int y = 64;
  while (y < 600 && reader.read(reader.ctx, px.data() + y * stride, stride, 16)) y += 16;
  EXPECT_GT(y, 64);
  EXPECT_LT(y, 600);
  reader.close(reader.ctx);
}

job stamp_job(int format) {
  job j;
  j.text = "(c) 2026";
  j.position = VELLUM_POS_BOTTOM_RIGHT;
  j.font_size = 20;
  j.opacity = 0.7f;
  j.format = format;
  return j;
}

TEST(WebpLosslessRows, BandRunsEqualTheWholePipeline) {
  if (!have_cwebp()) GTEST_SKIP() << "no cwebp";
  ASSERT_EQ(ensure_font_ready(), 1);
  struct Case {
    const char *what;
    Bytes input;
  };
  const Case cases[] = {
      {"opaque", cwebp(photo(301, 203), "-lossless -z 1")},
      {"alpha, odd size", cwebp(photo(157, 211, true), "-lossless -exact -z 6")},
  };
  for (const Case &c : cases) {
    for (int format : {FMT_JPEG, FMT_PNG}) {
      SCOPED_TRACE(std::string(c.what) + (format == FMT_JPEG ? " into jpeg" : " into png"));
      const job j = stamp_job(format);
      const Bytes expected = vt::whole_pipeline(j, c.input, format);
      ASSERT_FALSE(expected.empty());
      int rc = 0;
      EXPECT_EQ(vt::banded(j, c.input, &rc), expected);
      EXPECT_EQ(rc, 1) << vellum_last_error();
    }
  }
}

#endif

}  // namespace
