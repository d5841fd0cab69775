// Files cut short: a JPEG whose scan data ends before its last block, a PNG
// whose image data ends before the rows it needs, a GIF frame that stops
// before its last pixel fail with "truncated file" (kind input), unless the
// `truncated` setting accepts them; a file missing only its end marker, with
// all its rows, still decodes to the same pixels.
#include <vellum.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

vt::Image picture(int w, int h) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.set(x, y, uint8_t(x * 255 / w), uint8_t(y * 255 / h), uint8_t((x ^ y) * 4), 255);
  return img;
}

void put16le(Bytes &b, unsigned v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }

// Grey 64 x 64 baseline JPEG with a restart every 8 blocks: one table pair
// whose 1-bit code "0" means "no change" and "end of block", so each
// interval is 2 zero bytes, then its RSTn marker (none after the last).
Bytes restart_jpeg() {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 64, 1);
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 8, 0, 64, 0, 64, 1, 1, 0x11, 0});
  for (uint8_t table : {0x00, 0x10}) {
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, table, 1});
    b.insert(b.end(), 16, 0);
  }
  b.insert(b.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x08});  // restart interval: 8 MCUs
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0});
  for (int k = 0; k < 8; ++k) {
    b.insert(b.end(), {0x00, 0x00});
    if (k < 7) b.insert(b.end(), {0xFF, uint8_t(0xD0 + k)});
  }
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// A GIF of the picture's colours reduced to 256 (3-3-2 bits), its LZW data
// as 8-bit literals with a clear code before the table grows past 9 bits.
Bytes gif_of(const vt::Image &img, bool interlaced) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  put16le(b, unsigned(img.width));
  put16le(b, unsigned(img.height));
  b.insert(b.end(), {0xF7, 0, 0});
  for (int i = 0; i < 256; ++i)
    b.insert(b.end(), {uint8_t((i >> 5) * 255 / 7), uint8_t(((i >> 2) & 7) * 255 / 7),
                       uint8_t((i & 3) * 85)});
  b.push_back(0x2C);
  put16le(b, 0);
  put16le(b, 0);
  put16le(b, unsigned(img.width));
  put16le(b, unsigned(img.height));
  b.push_back(interlaced ? 0x40 : 0);
  b.push_back(8);
  std::vector<int> rows;
  if (!interlaced) {
    for (int y = 0; y < img.height; ++y) rows.push_back(y);
  } else {
    for (int start : {0, 4, 2, 1})
      for (int y = start; y < img.height; y += start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2)
        rows.push_back(y);
  }
  Bytes lzw;
  uint32_t acc = 0;
  int bits = 0, since_clear = 0;
  auto emit = [&](int code) {
    acc |= uint32_t(code) << bits;
    for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) lzw.push_back(uint8_t(acc));
  };
  emit(256);
  for (int y : rows)
    for (int x = 0; x < img.width; ++x) {
      const uint8_t *p = img.at(x, y);
      emit((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | p[2] >> 6);
      if (++since_clear == 254) emit(256), since_clear = 0;
    }
  emit(257);
  if (bits > 0) lzw.push_back(uint8_t(acc));
  for (size_t i = 0; i < lzw.size(); i += 255) {
    const size_t n = std::min<size_t>(255, lzw.size() - i);
    b.push_back(uint8_t(n));
    b.insert(b.end(), lzw.begin() + long(i), lzw.begin() + long(i + n));
  }
  b.insert(b.end(), {0x00, 0x3B});
  return b;
}

Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// Where the k-th RSTn marker of a JPEG starts.
size_t restart_marker(const Bytes &b, int k) {
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD0 + k) return i;
  return b.size();
}

class Truncated : public ::testing::Test {
 protected:
  // Stamps nothing (opacity 0) onto `in`, into a PNG: 1 with the pixels, or
  // 0 with the message and its kind.
  int pass(const Bytes &in, const char *mode, vt::Image *out, std::string *err, int *kind) {
    const std::string file = dir / "in", png = dir / "out.png";
    EXPECT_TRUE(vt::write_bytes(file, in));
    vellum_settings *s = vellum_settings_new();
    vellum_set(s, "text", "x");
    vellum_set(s, "opacity", "0");
    if (mode) {
      EXPECT_EQ(vellum_set(s, "truncated", mode), 1) << vellum_last_error();
    }
    const int rc = vellum_stamp_file(s, file.c_str(), png.c_str());
    vellum_settings_free(s);
    *err = vellum_last_error();
    *kind = vellum_last_error_kind();
    if (rc == 1) {
      EXPECT_TRUE(vt::read_image(png, out));
    }
    return rc;
  }
  vt::TempDir dir;
};

TEST_F(Truncated, CutFilesFailUnlessAcceptedAndMissingEndMarkersDecode) {
  const vt::Image pic = picture(96, 64);
  ASSERT_TRUE(vt::write_jpg(dir / "p.jpg", pic, 90));
  ASSERT_TRUE(vt::write_png(dir / "p.png", pic));
  const Bytes jpg = vt::read_bytes(dir / "p.jpg"), png = vt::read_bytes(dir / "p.png");
  const Bytes rst = restart_jpeg(), gif = gif_of(pic, false), gif_i = gif_of(pic, true);
  // A progressive JPEG from the library's own writer, when it has libjpeg.
  Bytes prog;
  {
    vellum_settings *s = vellum_settings_new();
    vellum_set(s, "text", "x");
    vellum_set(s, "opacity", "0");
    if (vellum_set(s, "progressive", "yes") == 1 &&
        vellum_stamp_file(s, (dir / "p.png").c_str(), (dir / "prog.jpg").c_str()) == 1)
      prog = vt::read_bytes(dir / "prog.jpg");
    vellum_settings_free(s);
  }
  struct Row {
    const char *what;
    Bytes whole, cut;
    bool cut_short;  // the cut file's image data ends early (else: only its end marker is gone)
    bool accepted;   // with truncated=accept it decodes (today's behaviour)
  };
  std::vector<Row> rows = {
      {"baseline JPEG cut to a third", jpg, head(jpg, jpg.size() / 3), true, true},
      {"baseline JPEG cut 2 bytes into its scan", jpg, head(jpg, jpg.size() - 300), true, true},
      {"baseline JPEG without its end marker", jpg, head(jpg, jpg.size() - 2), false, true},
      {"restart JPEG cut before an interval's marker", rst, head(rst, restart_marker(rst, 3)), true,
       true},
      {"restart JPEG without its end marker", rst, head(rst, rst.size() - 2), false, true},
      {"PNG cut to two thirds", png, head(png, png.size() * 2 / 3), true, false},
      {"GIF cut to two thirds", gif, head(gif, gif.size() * 2 / 3), true, true},
      {"interlaced GIF cut to two thirds", gif_i, head(gif_i, gif_i.size() * 2 / 3), true, true},
      {"GIF without its trailer", gif, head(gif, gif.size() - 1), false, true},
  };
  if (!prog.empty()) {
    rows.push_back(
        {"progressive JPEG cut to a half", prog, head(prog, prog.size() / 2), true, true});
    rows.push_back({"progressive JPEG without its end marker", prog, head(prog, prog.size() - 2),
                    false, true});
  }
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    vt::Image whole, got;
    std::string err;
    int kind = 0;
    ASSERT_EQ(pass(r.whole, nullptr, &whole, &err, &kind), 1) << err;
    const int rc = pass(r.cut, nullptr, &got, &err, &kind);
    if (!r.cut_short) {
      ASSERT_EQ(rc, 1) << err;
      ASSERT_EQ(got.px, whole.px) << "not the whole file's pixels";
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "cannot decode image " + (dir / "in") + " (truncated file)");
    EXPECT_EQ(kind, VELLUM_ERROR_INPUT);
    EXPECT_EQ(pass(r.cut, "fail", &got, &err, &kind), 0);
    EXPECT_EQ(err, "cannot decode image " + (dir / "in") + " (truncated file)");
    // Accepted, the cut file decodes at its full size as before, or fails
    // with the decoder's own reason.
    if (r.accepted) {
      ASSERT_EQ(pass(r.cut, "accept", &got, &err, &kind), 1) << err;
      EXPECT_EQ(got.width, whole.width);
      EXPECT_EQ(got.height, whole.height);
      EXPECT_NE(got.px, whole.px);
    } else {
      EXPECT_EQ(pass(r.cut, "accept", &got, &err, &kind), 0);
      EXPECT_NE(err.find("cannot decode image "), std::string::npos);
      EXPECT_EQ(err.find("truncated file"), std::string::npos) << err;
    }
  }
}

TEST_F(Truncated, MemoryInputLogoAndSettingValues) {
  const vt::Image pic = picture(96, 64);
  ASSERT_TRUE(vt::write_jpg(dir / "p.jpg", pic, 90));
  const Bytes jpg = vt::read_bytes(dir / "p.jpg"), cut = head(jpg, jpg.size() / 3);
  vellum_settings *s = vellum_settings_new();
  vellum_set(s, "text", "x");
  void *out = nullptr;
  size_t size = 0;
  EXPECT_EQ(vellum_stamp_memory(s, cut.data(), cut.size(), &out, &size), 0);
  EXPECT_STREQ(vellum_last_error(), "cannot decode image (truncated file)");
  EXPECT_EQ(vellum_last_error_kind(), VELLUM_ERROR_INPUT);
  ASSERT_EQ(vellum_set(s, "truncated", "accept"), 1);
  ASSERT_EQ(vellum_stamp_memory(s, cut.data(), cut.size(), &out, &size), 1) << vellum_last_error();
  vellum_free(out);
  EXPECT_EQ(vellum_set(s, "truncated", "ignore"), 0);
  EXPECT_STREQ(vellum_last_error(), "truncated: expected fail or accept, got \"ignore\"");
  vellum_settings_free(s);

  // A cut logo is refused the same way (its fault is the caller's setting).
  ASSERT_TRUE(vt::write_png(dir / "in.png", pic));
  ASSERT_TRUE(vt::write_bytes(dir / "logo.jpg", cut));
  s = vellum_settings_new();
  vellum_set(s, "logo", (dir / "logo.jpg").c_str());
  EXPECT_EQ(vellum_stamp_file(s, (dir / "in.png").c_str(), (dir / "out.png").c_str()), 0);
  EXPECT_EQ(std::string(vellum_last_error()),
            "cannot decode image " + (dir / "logo.jpg") + " (truncated file)");
  ASSERT_EQ(vellum_set(s, "truncated", "accept"), 1);
  EXPECT_EQ(vellum_stamp_file(s, (dir / "in.png").c_str(), (dir / "out.png").c_str()), 1)
      << vellum_last_error();
  vellum_settings_free(s);
}

}  // namespace
