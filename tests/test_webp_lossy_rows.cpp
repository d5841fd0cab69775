// White-box tests of the WebP row reader fed a piece at a time on lossy
// data: files with one to eight token partitions, segments and filters give
// decode_webp's pixels whatever the pieces and are never declined; a last
// token partition starting with 0xff (where libwebp's bits depend on the
// piece) is declined; the fuzzer's damaged files and every byte of a small
// file set to 0xff or flipped never give rows decode_webp does not.
#include "internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#if VELLUM_HAVE_LIBWEBP
#include <webp/encode.h>

#include "webp_rows.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

#if VELLUM_HAVE_LIBWEBP

// Gradients with a little noise; alpha (when asked) varies over the lower
// half.
Bytes photo(int w, int h, bool alpha, uint32_t seed = 3) {
  Bytes px(size_t(w) * size_t(h) * 4);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      uint8_t *p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(x * 3 + y + (s >> 27));
      p[1] = uint8_t(y * 2 - x + (s >> 28));
      p[2] = uint8_t((x / 7 + y / 5) % 4 * 60 + (s >> 29));
      p[3] = alpha && y >= h / 2 ? uint8_t(x * 5 + y) : 255;
    }
  return px;
}

struct Lossy {
  int quality = 75;
  int partitions = 0;  // log2 of the token partitions
  int segments = 4;
  int filter_strength = 60;
  int filter_type = 1;
  int sharpness = 0;
  bool alpha = false;
};

// libwebp's lossy file of a w x h photo.
Bytes encode(int w, int h, const Lossy &o) {
  Bytes out;
  if (codec_unavailable(codec::webp, true)) return out;
  WebPConfig config;
  if (!WebPConfigInit(&config)) return out;
  config.quality = float(o.quality);
  config.partitions = o.partitions;
  config.low_memory = o.partitions > 0;  // else the encoder writes one partition
  config.segments = o.segments;
  config.filter_strength = o.filter_strength;
  config.filter_type = o.filter_type;
  config.filter_sharpness = o.sharpness;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return out;
  pic.width = w, pic.height = h;
  const Bytes px = photo(w, h, o.alpha);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (WebPPictureImportRGBA(&pic, px.data(), w * 4) && WebPEncode(&config, &pic))
    out.assign(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

Bytes from_hex(const char *hex) {
  Bytes b;
  for (const char *p = hex; p[0] && p[1]; p += 2)
    b.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
  return b;
}

// Where the token partitions of a simple lossy file start (its VP8 chunk's
// payload at 20), `count` of them.
std::vector<size_t> partition_starts(const Bytes &file, int count) {
  const size_t part0 = (size_t(file[20]) | size_t(file[21]) << 8 | size_t(file[22]) << 16) >> 5;
  const size_t sizes = 30 + part0;
  std::vector<size_t> starts{sizes + 3 * size_t(count - 1)};
  for (int i = 0; i + 1 < count; ++i) {
    const uint8_t *s = &file[sizes + 3 * size_t(i)];
    starts.push_back(starts.back() + (size_t(s[0]) | size_t(s[1]) << 8 | size_t(s[2]) << 16));
  }
  return starts;
}

using Rows = vt::WebpRows;
using Whole = vt::WebpWhole;
using vt::read_in_pieces;
const auto decode_whole = vt::decode_whole_webp;

const size_t kSmallPieces[] = {1, 5, 13, 0};

// The reader's promise on any input: every row only where decode_webp
// decodes, and then its pixels; where decode_webp fails, a decline or a
// give-up. The reader's answer for each piece size, in kSmallPieces' order.
std::vector<int> expect_never_parts(const Bytes &file) {
  const Whole whole = decode_whole(file);
  std::vector<int> rcs;
  for (size_t piece : kSmallPieces) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const Rows r = read_in_pieces(file, piece);
    rcs.push_back(r.rc);
    if (r.rc != 1) continue;
    EXPECT_TRUE(whole.ok) << "the reader gave every row of a file decode_webp refuses";
    if (!whole.ok) continue;
    EXPECT_EQ(r.width, whole.width);
    EXPECT_EQ(r.height, whole.height);
    EXPECT_TRUE(r.px == whole.px) << "rows differ from decode_webp's pixels";
  }
  return rcs;
}

TEST(WebpLossyRows, PiecesGiveDecodeWebpPixels) {
  struct Case {
    std::string what;
    int w, h;
    Lossy o;
  };
  const Case cases[] = {
      {"default", 75, 53, {}},
      {"two partitions", 64, 90, {80, 1, 4, 60, 1, 0, false}},
      {"four partitions, one segment", 33, 130, {40, 2, 1, 0, 1, 0, false}},
      {"eight partitions, strong filter", 48, 160, {90, 3, 4, 100, 1, 7, false}},
      {"simple filter, two segments", 90, 70, {60, 0, 2, 50, 0, 3, false}},
      {"eight partitions, alpha", 70, 140, {70, 3, 3, 40, 1, 2, true}},
      {"one row", 97, 1, {}},
      {"one column", 1, 97, {75, 2, 4, 60, 1, 0, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = encode(c.w, c.h, c.o);
    ASSERT_GT(file.size(), 40u);
    const Whole whole = decode_whole(file);
    ASSERT_TRUE(whole.ok);
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(0)}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      const Rows r = read_in_pieces(file, piece);
      ASSERT_EQ(r.rc, 1);
      EXPECT_EQ(r.width, whole.width);
      EXPECT_EQ(r.height, whole.height);
      EXPECT_TRUE(r.px == whole.px);
    }
  }
}

TEST(WebpLossyRows, LastPartitionStartingWithFfIsDeclined) {
  for (int log2 : {0, 1, 3}) {
    SCOPED_TRACE("partitions " + std::to_string(1 << log2));
    const Bytes good = encode(40, 150, {75, log2, 4, 60, 1, 0, false});
    ASSERT_GT(good.size(), 100u);
    ASSERT_TRUE(std::equal(good.begin() + 12, good.begin() + 16, "VP8 "));
    const std::vector<size_t> starts = partition_starts(good, 1 << log2);
    ASSERT_LT(starts.back(), good.size());
    ASSERT_NE(good[starts.back()], 0xff);
    Bytes last = good;
    last[starts.back()] = 0xff;
    EXPECT_EQ(read_in_pieces(last, 0).rc, -1);
    expect_never_parts(last);
    // Another partition starting so ends where the frame header says in
    // every call: taken, and never parts.
    if (starts.size() > 1) {
      Bytes first = good;
      first[starts[0]] = 0xff;
      EXPECT_EQ(read_in_pieces(first, 0).rc == -1, false);
      expect_never_parts(first);
    }
  }
}

TEST(WebpLossyRows, DamagedFilesNeverPart) {
  // The fuzzer's files, each with a last token partition starting with
  // 0xff. The first, fed 5 bytes at a time, had its first macroblock end at
  // byte 74 and the image taken; decoded whole, the macroblock ran to byte
  // 140 and failed. The second gave other pixels, the third rows where
  // decode_webp fails.
  struct Case {
    size_t size;
    const char *hex;
  };
  const Case found[] = {
      {189,
        "52494646900000005745425056503820840000001004009d012a180010003ed156a44ba824a3a1b0080100"
        "1a096c009d3282d4003ca17b8ce0f25fc3af8fffe1db7e6446118a9eb560bce487bf9d7ee04fbc7de57ef1"
        "81a0802c34cdbf8b9292929292929292920118929292929292929292929292929292929292922f2f2f2f2f"
        "2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f2f929292929292929292929692"
        "92929209239c4cd32343aac6d717800000"},
      {215,
        "52494646900000005745425056503820840000001004009d012a180010003ed156a44ba824a3a1b0080100"
        "1a096c009d3282d4003c0992f2b97ba1ffffffffff0300018ce000fefe5a5b1460b1af14e17d6238110000"
        "004d0583ffb205000000ee502bfcd09bf3fffffffffe8e08fe7c1eb7f3fdbe75fb485fc3af8fffe1381100"
        "00004d0583ffb2ee87bf9de04fbc24a3838bd57de57ef181a0802c33cdbf8b22232425262728292a2b2c2d"
        "2e2f303132333435363738393a3b3c3d3e3f5650382620840000001004009d012a18001000c6d717800000"},
      {497,
        "524946463a01000057454250565038580a0000002c0000001700000f000049432950400000000001020304"
        "05060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
        "303233353136373433323a3b3c3d3e3f56503820840000001004009d012a180010003ed156a44ba824a3b0"
        "0801a1001a096c009d000000000000000000faffffffffffffff00000000eddfec96000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000004600000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000490000000000000000000000000000327ad4003c09"
        "92f2b97ba18ce000fefe5a5b140000000600000000000000584d5020250000003c783a786d706d00120103"
        "000100000006000000001c1d1e1f2021222324252627060000000000000028ffffffffffffffffffff292a"
        "312f303132333435363738393a3b3c3d3e3f569eb52fbd00"},
  };
  for (const Case &c : found) {
    SCOPED_TRACE("the fuzzer's file of " + std::to_string(c.size) + " bytes");
    const Bytes file = from_hex(c.hex);
    ASSERT_EQ(file.size(), c.size);
    for (int rc : expect_never_parts(file)) EXPECT_EQ(rc, -1);
  }

  // Every byte of a small file's VP8 chunk set to 0xff, or flipped.
  const Bytes good = encode(40, 40, {70, 1, 4, 60, 1, 0, false});
  ASSERT_GT(good.size(), 100u);
  for (size_t at = 20; at < good.size(); ++at)
    for (uint8_t how : {0, 1}) {
      SCOPED_TRACE("byte " + std::to_string(at) + (how ? " flipped" : " 0xff"));
      Bytes bad = good;
      bad[at] = how ? uint8_t(~bad[at]) : 0xff;
      expect_never_parts(bad);
    }
}

#else

TEST(WebpLossyRows, NeedsLibwebp) { GTEST_SKIP() << "built without libwebp"; }

#endif

}  // namespace
