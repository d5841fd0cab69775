// Limits of the codecs: honest files at their format's best compression
// still decode, cut files decode while they hold a plausible share of their
// data, the writers refuse the sizes they cannot represent, and the decoder
// faults that need a check before the call are refused or avoided.
#include "internals.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

#include "../fuzz/seed_images.h"
#include "test_support.h"

namespace {

using seeds::Bytes;

// --- Honest files of every format that compress as well as it allows -----

// 8-bit grey PNG of one colour, deflated by zlib at level 9 (about 1000:1).
Bytes flat_png(uint32_t w, uint32_t h) {
  std::vector<unsigned char> raw(size_t(w + 1) * h, 0);
  uLongf len = compressBound(raw.size());
  Bytes z(len);
  EXPECT_EQ(compress2(z.data(), &len, raw.data(), raw.size(), 9), Z_OK);
  z.resize(len);
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char *type, const Bytes &data) {
    seeds::put32be(b, uint32_t(data.size()));
    const size_t start = b.size();
    seeds::put_str(b, type);
    b.insert(b.end(), data.begin(), data.end());
    seeds::put32be(b, uint32_t(crc32(0, b.data() + start, uInt(b.size() - start))));
  };
  Bytes ihdr;
  seeds::put32be(ihdr, w);
  seeds::put32be(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return b;
}

// GIF of one colour with a real LZW coder (the code table grows to 4096
// entries, then a clear code restarts it, as common encoders do).
Bytes flat_gif(unsigned w, unsigned h) {
  Bytes b;
  seeds::put_str(b, "GIF89a");
  seeds::put16le(b, w);
  seeds::put16le(b, h);
  b.push_back(0x81);
  b.push_back(0);
  b.push_back(0);
  const unsigned char pal[12] = {10, 20, 30, 200, 100, 50, 0, 0, 0, 255, 255, 255};
  b.insert(b.end(), pal, pal + 12);
  b.push_back(0x2C);
  seeds::put16le(b, 0);
  seeds::put16le(b, 0);
  seeds::put16le(b, w);
  seeds::put16le(b, h);
  b.push_back(0);
  const int min_size = 2, clear = 1 << min_size, end = clear + 1;
  b.push_back(min_size);
  Bytes lzw;
  uint64_t acc = 0;
  int nbits = 0, size = min_size + 1, next = end + 1;
  auto emit = [&](int code) {
    acc |= uint64_t(code) << nbits;
    nbits += size;
    for (; nbits >= 8; nbits -= 8, acc >>= 8) lzw.push_back(static_cast<unsigned char>(acc));
  };
  std::unordered_map<uint32_t, int> table;
  emit(clear);
  const size_t pixels = size_t(w) * h;
  const int colour = 1;
  int prefix = colour;
  for (size_t i = 1; i < pixels; ++i) {
    const uint32_t key = uint32_t(prefix) << 8 | colour;
    const auto found = table.find(key);
    if (found != table.end()) {
      prefix = found->second;
      continue;
    }
    emit(prefix);
    if (next < 4096) {
      table[key] = next++;
      if (next > (1 << size) && size < 12) ++size;
    } else {
      emit(clear);
      table.clear();
      next = end + 1;
      size = min_size + 1;
    }
    prefix = colour;
  }
  emit(prefix);
  emit(end);
  if (nbits > 0) lzw.push_back(static_cast<unsigned char>(acc));
  for (size_t i = 0; i < lzw.size(); i += 255) {
    const size_t n = std::min<size_t>(255, lzw.size() - i);
    b.push_back(static_cast<unsigned char>(n));
    b.insert(b.end(), lzw.begin() + i, lzw.begin() + i + n);
  }
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

// Grey TGA of one colour from stb's writer with RLE: 2 bytes per 128 pixels.
Bytes flat_tga(int w, int h) {
  std::vector<unsigned char> px(size_t(w) * h, 77);
  Bytes out;
  stbi_write_tga_with_rle = 1;
  stbi_write_tga_to_func(seeds::append_to_bytes, &out, w, h, 1, px.data());
  return out;
}

// RGB Photoshop file of one colour in PackBits: repeat packets of 128.
Bytes flat_psd(uint32_t w, uint32_t h) {
  Bytes b = seeds::huge_psd(w, h, true);
  const uint32_t packets = (w + 127) / 128;
  for (uint32_t i = 0; i < 3 * h; ++i) seeds::put16be(b, 2 * packets);
  for (uint32_t i = 0; i < 3 * h; ++i)
    for (uint32_t left = w; left > 0; left -= std::min(left, 128u)) {
      b.push_back(static_cast<unsigned char>(257 - std::min(left, 128u)));
      b.push_back(90);
    }
  return b;
}

// Softimage PIC of one colour: each row one mixed-RLE run with a 16-bit count.
Bytes flat_pic(unsigned w, unsigned h) {
  Bytes b = seeds::huge_pic(w, h);
  b[b.size() - 2] = 2;  // the packet: mixed RLE, R G B A
  for (unsigned y = 0; y < h; ++y) {
    b.push_back(128);
    seeds::put16be(b, w);
    b.insert(b.end(), {200, 150, 100, 255});
  }
  return b;
}

// Radiance file of one colour, every row run-length coded in runs of 127.
Bytes flat_hdr(unsigned w, unsigned h) {
  Bytes b = seeds::huge_hdr(w, h);
  for (unsigned y = 0; y < h; ++y) {
    b.insert(b.end(), {2, 2, static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)});
    for (unsigned char value : {128, 64, 32, 129})
      for (unsigned left = w; left > 0; left -= std::min(left, 127u)) {
        b.push_back(static_cast<unsigned char>(128 + std::min(left, 127u)));
        b.push_back(value);
      }
  }
  return b;
}

struct HonestFile {
  const char *name;
  Bytes bytes;
  int width, height;
};

class DecodeLimits : public ::testing::Test {
 protected:
  // Loads `bytes` as a file; returns 1 with the image, or 0 with s_err.
  // Cut files are accepted (the truncated=accept setting) with `accept`.
  int load(const std::string &name, const Bytes &bytes, rgba_image *image, bool accept = false) {
    const std::string path = dir / name;
    EXPECT_TRUE(vt::write_bytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end())));
    int code = 0;
    return load_image(path.c_str(), image, &code, nullptr, true, accept);
  }
  std::string message(const std::string &name, const char *reason) {
    return "cannot decode image " + (dir / name) + " (" + reason + ")";
  }
  vt::TempDir dir;
};

// Each file holds its whole image at (or near) the best compression its
// format allows: a few kilobytes for millions of pixels. None is refused.
TEST_F(DecodeLimits, HonestFilesAtTheirFormatsBestCompressionDecode) {
  const std::vector<HonestFile> files = {
      {"flat.png", flat_png(4096, 2048), 4096, 2048},
      // Every block coded in 1 bit (progressive DC only) or 2 bits (sequential).
      {"dc-only.jpg", seeds::tiny_jpeg(2048, 2048, true, 1, 0, 2048 * 2048 / 64 / 8), 2048, 2048},
      {"sequential.jpg", seeds::tiny_jpeg(2048, 2048, false, 1, 0, 2048 * 2048 / 64 / 4), 2048, 2048},
      {"flat.gif", flat_gif(2048, 2048), 2048, 2048},
      {"flat.tga", flat_tga(2048, 2048), 2048, 2048},
      {"flat.psd", flat_psd(2048, 2048), 2048, 2048},
      {"flat.pic", flat_pic(2048, 2048), 2048, 2048},
      {"flat.hdr", flat_hdr(2048, 1024), 2048, 1024},
  };
  for (const HonestFile &f : files) {
    SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(f.bytes.size()) + " bytes");
    EXPECT_EQ(decode_claim_refusal(f.bytes.data(), f.bytes.size()), nullptr);
    rgba_image image = {0, 0, nullptr};
    ASSERT_EQ(load(f.name, f.bytes, &image), 1) << s_err;
    EXPECT_EQ(image.width, f.width);
    EXPECT_EQ(image.height, f.height);
    const unsigned char *last = image.pixels + (size_t(image.width) * image.height - 1) * 4;
    EXPECT_EQ(memcmp(image.pixels, last, 4), 0) << "not one colour";
    free(image.pixels);
  }
}

// A cut file that is accepted decodes (missing data reads as zeros) while
// its claim is plausible for what is left; a file that keeps too little is
// refused.
TEST_F(DecodeLimits, CutFilesDecodeWhileTheyHoldAPlausibleShare) {
  const Bytes photo = seeds::jpeg(1600, 1200);
  size_t first_scan = 2;  // the photo up to its scan header and 2 bytes of data
  while (!(photo[first_scan] == 0xFF && photo[first_scan + 1] == 0xDA)) ++first_scan;
  first_scan += 2 + ((size_t(photo[first_scan + 2]) << 8) | photo[first_scan + 3]) + 2;
  // A complete DC scan, then an AC scan cut where its data begins.
  const Bytes progressive = seeds::tiny_jpeg(2048, 2048, true, 2, 0, 2048 * 2048 / 64 / 8);
  const Bytes bmp = seeds::bmp(600, 600, 3);
  struct Cut {
    const char *name;
    const Bytes &whole;
    size_t keep;
    int width;           // 0: refused
    const char *reason;
  } cuts[] = {
      {"photo-tenth.jpg", photo, photo.size() / 10, 1600, nullptr},
      {"photo-header.jpg", photo, first_scan, 0, "header claims more pixels than the file holds"},
      {"progressive-cut.jpg", progressive, progressive.size() - 3, 2048, nullptr},
      {"bmp-30.bmp", bmp, bmp.size() * 3 / 10, 600, nullptr},
      {"bmp-20.bmp", bmp, bmp.size() / 5, 0, "header claims more pixels than the file holds"},
  };
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.name);
    rgba_image image = {0, 0, nullptr};
    const int rc = load(c.name, Bytes(c.whole.begin(), c.whole.begin() + c.keep), &image, true);
    if (c.width) {
      ASSERT_EQ(rc, 1) << s_err;
      EXPECT_EQ(image.width, c.width);
      free(image.pixels);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::string(s_err), message(c.name, c.reason));
    }
  }
}

// Flat one-colour JPEGs cut short, which the decoder alone displays, are
// cut files, not hostile claims: "truncated file", and accepted they decode
// to the rows their data can hold at the best compression (whole MCU rows).
TEST_F(DecodeLimits, CutFlatJpegsAreTruncatedFilesNotClaims) {
  const Bytes baseline = seeds::tiny_jpeg(10000, 10000, false, 1, 0, 10000 * 10000 / 64 / 4);
  const Bytes progressive = seeds::tiny_jpeg(5000, 5000, true, 2, 0, 5000 * 5000 / 64 / 8);
  struct Cut {
    const char *name;
    Bytes bytes;
    int width, max_height;
  } cuts[] = {
      {"baseline-3.jpg", Bytes(baseline.begin(), baseline.begin() + baseline.size() * 3 / 100),
       10000, 10000},
      {"progressive-10.jpg",
       Bytes(progressive.begin(), progressive.begin() + progressive.size() / 10), 5000, 5000},
  };
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.name);
    jpeg_cut cut;
    EXPECT_STREQ(decode_claim_refusal(c.bytes.data(), c.bytes.size(), &cut), kTruncatedFile);
    EXPECT_GT(cut.rows, 0u);
    EXPECT_LT(cut.rows, uint32_t(c.max_height));
    EXPECT_EQ(cut.rows % 8, 0u);
    rgba_image image = {0, 0, nullptr};
    EXPECT_EQ(load(c.name, c.bytes, &image), 0);
    EXPECT_EQ(std::string(s_err), message(c.name, "truncated file"));
    ASSERT_EQ(load(c.name, c.bytes, &image, true), 1) << s_err;
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(uint32_t(image.height), cut.rows);
    const unsigned char *last = image.pixels + (size_t(image.width) * image.height - 1) * 4;
    EXPECT_EQ(memcmp(image.pixels, last, 4), 0) << "not one colour";
    free(image.pixels);
  }
}

// --- Decoder faults avoided before the call -------------------------------

TEST_F(DecodeLimits, BmpHeightOfIntMinIsRefused) {
  // abs(INT_MIN) inside the decoder is undefined; the header is refused first.
  const Bytes b = seeds::huge_bmp(16, uint32_t(INT_MIN), 24, 64);
  rgba_image image = {0, 0, nullptr};
  EXPECT_EQ(load("min.bmp", b, &image), 0);
  EXPECT_EQ(std::string(s_err), message("min.bmp", "header claims an impossible height"));
}

TEST_F(DecodeLimits, EmptyFirstIdatChunkDecodesAsWithout) {
  // The decoder would copy the empty chunk from a null buffer; it is dropped.
  const Bytes png = seeds::png(5, 4, 4);
  Bytes with_empty;
  for (size_t i = 8; i + 8 <= png.size();) {
    const size_t len = (size_t(png[i]) << 24) | (size_t(png[i + 1]) << 16) | (size_t(png[i + 2]) << 8) | png[i + 3];
    if (!memcmp(&png[i + 4], "IDAT", 4)) {
      with_empty.assign(png.begin(), png.begin() + i);
      for (int k = 0; k < 2; ++k) {
        seeds::put32be(with_empty, 0);
        seeds::put_str(with_empty, "IDAT");
        seeds::put32be(with_empty, 0);
      }
      with_empty.insert(with_empty.end(), png.begin() + i, png.end());
      break;
    }
    i += 12 + len;
  }
  ASSERT_EQ(with_empty.size(), png.size() + 24);
  rgba_image a = {0, 0, nullptr}, b = {0, 0, nullptr};
  ASSERT_EQ(load("plain.png", png, &a), 1) << s_err;
  ASSERT_EQ(load("empty-idat.png", with_empty, &b), 1) << s_err;
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  EXPECT_EQ(memcmp(a.pixels, b.pixels, size_t(a.width) * a.height * 4), 0);
  free(a.pixels);
  free(b.pixels);
}

TEST_F(DecodeLimits, FailureWithoutADecoderReasonSaysUnknownError) {
  // A GIF of an empty screen and no frame: the decoder fails and leaves its
  // reason empty.
  Bytes gif;
  seeds::put_str(gif, "GIF89a");
  gif.insert(gif.end(), {0, 0, 0, 0, 0, 0, 0, 0x3B});
  rgba_image image = {0, 0, nullptr};
  EXPECT_EQ(load("empty.gif", gif, &image), 0);
  EXPECT_EQ(std::string(s_err), message("empty.gif", "unknown error"));
}

// --- Writers --------------------------------------------------------------

// The PNG writer's int arithmetic holds up to a filtered image of
// 1,431,655,757 bytes (its compressed stream at 9 bits a byte must stay
// below its buffer's last capacity); the sizes that overflowed the old
// check's range (23169 and 23170 square) are far above.
TEST(PngWriterLimit, BothSidesOfTheBoundary) {
  struct Size {
    uint64_t w, h;
    bool fits;
  } sizes[] = {
      {357913939, 1, true},   {357913940, 1, false},  // (4w + 1) * 1 = 1,431,655,757
      {1, 286331151, true},   {1, 286331152, false},  // 5h
      {18918, 18918, true},   {18919, 18918, false},  {18918, 18919, false},
      {23169, 23169, false},  {23170, 23170, false},  {1, 1, true},
      {0, 5, false},          {5, 0, false},
  };
  for (const Size &s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
    EXPECT_EQ(png_writer_fits(s.w, s.h), s.fits);
  }
}

TEST_F(DecodeLimits, WritersRefuseSizesTheyCannotRepresent) {
  // Refused before the encoder reads a pixel, so no pixels are needed.
  struct Refused {
    int w, h, code;
    const char *name;
    const char *why;
  } refused[] = {
      {18919, 18918, FMT_PNG, "big.png", "more pixels than the PNG writer takes"},
      {23170, 23170, FMT_PNG, "square.png", "more pixels than the PNG writer takes"},
      {46341, 46341, FMT_BMP, "huge.bmp", "more pixels than the writers take"},
      {70000, 64, FMT_JPEG, "wide.jpg", "JPEG holds at most 65535 x 65535 pixels"},
      {64, 65536, FMT_JPEG, "tall.jpg", "JPEG holds at most 65535 x 65535 pixels"},
      {16384, 4, FMT_WEBP, "wide.webp", "WebP holds at most 16383 x 16383 pixels"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name);
    const rgba_image image = {r.w, r.h, nullptr};
    const std::string out = dir / r.name;
    EXPECT_EQ(save_image(out.c_str(), &image, r.code), 0);
    EXPECT_EQ(std::string(s_err), "failed to write image to " + out + " (" + r.why + ")");
  }
  EXPECT_TRUE(vt::list_dir(dir.path()).empty()) << "a file or temporary file was left";

  // The widest JPEG the format can state is written with its true size.
  std::vector<unsigned char> px(size_t(65535) * 8 * 4, 128);
  const rgba_image wide = {65535, 8, px.data()};
  const std::string out = dir / "widest.jpg";
  ASSERT_EQ(save_image(out.c_str(), &wide, FMT_JPEG), 1) << s_err;
  int w = 0, h = 0, comp = 0;
  ASSERT_EQ(stbi_info(out.c_str(), &w, &h, &comp), 1);
  EXPECT_EQ(w, 65535);
  EXPECT_EQ(h, 8);
}

}  // namespace
