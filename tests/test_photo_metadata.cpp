// Photos as cameras and phones write them, through libvellum.so: the EXIF
// orientation turns input and watermark upright, and an RGB colour profile
// travels from the input to a JPEG or PNG output, byte for byte.
#include <vellum.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "metadata_fixtures.h"
#include "test_support.h"

namespace {

using vt::Bytes;

// An asymmetric picture: every pixel has its own colour.
vt::Image asymmetric(int w, int h) {
  vt::Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.set(x, y, uint8_t(x * 40 + 10), uint8_t(y * 60 + 5), uint8_t(x * y * 9), 255);
  return img;
}

// The picture as it is shown, by the EXIF definition of each value: where
// the stored row 0 and column 0 appear.
vt::Image shown(const vt::Image &s, int orientation) {
  const bool turned = orientation >= 5;
  vt::Image d(turned ? s.height : s.width, turned ? s.width : s.height);
  for (int sy = 0; sy < s.height; ++sy)
    for (int sx = 0; sx < s.width; ++sx) {
      int dx = sx, dy = sy;
      switch (orientation) {
        case 2: dx = s.width - 1 - sx; break;                                   // row 0 top, col 0 right
        case 3: dx = s.width - 1 - sx; dy = s.height - 1 - sy; break;           // bottom, right
        case 4: dy = s.height - 1 - sy; break;                                  // bottom, left
        case 5: dx = sy; dy = sx; break;                                        // left, top
        case 6: dx = s.height - 1 - sy; dy = sx; break;                         // right, top
        case 7: dx = s.height - 1 - sy; dy = s.width - 1 - sx; break;           // right, bottom
        case 8: dx = sy; dy = s.width - 1 - sx; break;                          // left, bottom
        default: break;
      }
      const uint8_t *p = s.at(sx, sy);
      d.set(dx, dy, p[0], p[1], p[2], p[3]);
    }
  return d;
}

Bytes png_of(const vt::Image &img) {
  vt::TempDir d;
  EXPECT_TRUE(vt::write_png(d / "x.png", img));
  return vt::read_bytes(d / "x.png");
}

Bytes jpeg_of(const vt::Image &img) {
  vt::TempDir d;
  EXPECT_TRUE(vt::write_jpg(d / "x.jpg", img, 95));
  return vt::read_bytes(d / "x.jpg");
}

vt::Image decode(const Bytes &file) {
  vt::TempDir d;
  EXPECT_TRUE(vt::write_bytes(d / "x", file));
  vt::Image img;
  EXPECT_TRUE(vt::read_image(d / "x", &img));
  return img;
}

Bytes exif_segment(int orientation, bool little = false) {
  return vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(orientation, little)));
}

// Writes the input through vellum_text at opacity 0 (the picture as loaded)
// and returns the output file's bytes.
Bytes pass_through(const Bytes &input, const std::string &out_name) {
  vt::TempDir d;
  EXPECT_TRUE(vt::write_bytes(d / "in", input));
  EXPECT_EQ(vellum_text((d / "in").c_str(), (d / out_name).c_str(), "x", 12, 0, 0.0f, 0.0f, 0, 0,
                        0),
            1)
      << vellum_last_error();
  return vt::read_bytes(d / out_name);
}

void expect_same(const vt::Image &got, const vt::Image &want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x)
      ASSERT_EQ(got.rgba(x, y), want.rgba(x, y)) << "pixel " << x << "," << y;
}

TEST(PhotoOrientation, EveryValueTurnsJpegAndPngInputsUpright) {
  const vt::Image stored = asymmetric(5, 3);
  const Bytes png = png_of(stored);
  const Bytes jpeg = jpeg_of(stored);
  const vt::Image jpeg_pixels = decode(jpeg);  // what the decoder makes of the untagged file
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const Bytes tagged_png = vt::png_insert(png, vt::png_chunk("eXIf", vt::orientation_block(o, o % 2)));
    expect_same(decode(pass_through(tagged_png, "out.png")), shown(stored, o));
    const Bytes tagged_jpeg = vt::jpeg_insert(jpeg, exif_segment(o, o % 2 == 0));
    expect_same(decode(pass_through(tagged_jpeg, "out.png")), shown(jpeg_pixels, o));
  }
}

TEST(PhotoOrientation, WatermarkIsTurnedUprightToo) {
  vt::TempDir d;
  ASSERT_TRUE(vt::write_png(d / "in.png", vt::Image(40, 40, 0x000000FF)));
  const vt::Image mark = asymmetric(6, 4);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    ASSERT_TRUE(vt::write_bytes(d / "mark.png",
                                vt::png_insert(png_of(mark), vt::png_chunk("eXIf", vt::orientation_block(o)))));
    ASSERT_EQ(vellum_image((d / "in.png").c_str(), (d / "out.png").c_str(), (d / "mark.png").c_str(),
                           VELLUM_POS_TOP_LEFT, 1.0f, 1.0f),
              1)
        << vellum_last_error();
    vt::Image got;
    ASSERT_TRUE(vt::read_image(d / "out.png", &got));
    // An opaque stamp at opacity 1 replaces the pixels under it; the margin
    // of a 40-pixel side is 4.
    const vt::Image want = shown(mark, o);
    vt::Image region(want.width, want.height);
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x) {
        const uint8_t *p = got.at(4 + x, 4 + y);
        region.set(x, y, p[0], p[1], p[2], p[3]);
      }
    expect_same(region, want);
    EXPECT_EQ(got.rgba(4 + want.width, 4), 0x000000FFu);
    EXPECT_EQ(got.rgba(4, 4 + want.height), 0x000000FFu);
  }
}

TEST(PhotoOrientation, BottomRightIsTheCornerOfTheShownPicture) {
  // A phone's portrait photo: stored 120 x 80 on its side, tagged 6 (turn
  // clockwise to show), so it is shown 80 wide and 120 high.
  vt::TempDir d;
  vt::Image stored(120, 80);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x) stored.set(x, y, uint8_t(x * 2), uint8_t(y * 3), 90, 255);
  ASSERT_TRUE(vt::write_bytes(d / "photo.png",
                              vt::png_insert(png_of(stored), vt::png_chunk("eXIf", vt::orientation_block(6)))));
  ASSERT_TRUE(vt::write_png(d / "mark.png", vt::Image(10, 10, 0xFF0000FF)));
  ASSERT_EQ(vellum_image((d / "photo.png").c_str(), (d / "out.png").c_str(), (d / "mark.png").c_str(),
                         VELLUM_POS_BOTTOM_RIGHT, 1.0f, 1.0f),
            1)
      << vellum_last_error();
  vt::Image got;
  ASSERT_TRUE(vt::read_image(d / "out.png", &got));
  vt::Image want = shown(stored, 6);
  ASSERT_EQ(want.width, 80);
  // Margins: 8 across (80 / 10), 20 down (a side of 100 or more).
  for (int y = 90; y < 100; ++y)
    for (int x = 62; x < 72; ++x) want.set(x, y, 255, 0, 0, 255);
  expect_same(got, want);
}

TEST(PhotoOrientation, MalformedTagsLeaveThePixelsAsDecoded) {
  const vt::Image stored = asymmetric(5, 3);
  const Bytes png = png_of(stored), jpeg = jpeg_of(stored);
  const vt::Image jpeg_pixels = decode(jpeg);
  struct Case {
    const char *what;
    Bytes tiff;
  };
  const Case cases[] = {
      {"IFD offset past the segment", vt::tiff_block(false, {{0x0112, 3, 1, 6}}, 0, 4000)},
      {"entry count past the segment", vt::tiff_block(true, {{0x0112, 3, 1, 6}}, 0, 8, 0x4000)},
      {"IFD loop without the tag", vt::tiff_block(false, {{0x0100, 3, 1, 5}}, 8)},
      {"value out of range", vt::orientation_block(9)},
      {"wrong type", vt::tiff_block(false, {{0x0112, 4, 1, 6}})},
      {"cut short", [] {
         Bytes t = vt::orientation_block(6);
         t.resize(20);
         return t;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_same(decode(pass_through(vt::png_insert(png, vt::png_chunk("eXIf", c.tiff)), "o.png")), stored);
    expect_same(decode(pass_through(vt::jpeg_insert(jpeg, vt::jpeg_segment(0xE1, vt::exif_payload(c.tiff))),
                                    "o.png")),
                jpeg_pixels);
  }
}

// --- Colour profiles ---------------------------------------------------------

struct Segment {
  int marker;
  Bytes payload;
};

// The marker segments of a JPEG up to the start of scan.
std::vector<Segment> segments_of(const Bytes &j) {
  std::vector<Segment> out;
  size_t pos = 2;
  while (pos + 4 <= j.size() && j[pos] == 0xFF) {
    const int marker = j[pos + 1];
    if (marker == 0xDA) break;
    const size_t len = size_t(j[pos + 2]) << 8 | j[pos + 3];
    out.push_back({marker, Bytes(j.begin() + long(pos) + 4, j.begin() + long(pos + 2 + len))});
    pos += 2 + len;
  }
  return out;
}

// The file without its APP2 segments.
Bytes without_app2(const Bytes &j) {
  Bytes out(j.begin(), j.begin() + 2);
  size_t pos = 2;
  while (pos + 4 <= j.size() && j[pos] == 0xFF && j[pos + 1] != 0xDA) {
    const size_t len = size_t(j[pos + 2]) << 8 | j[pos + 3];
    if (j[pos + 1] != 0xE2) out.insert(out.end(), j.begin() + long(pos), j.begin() + long(pos + 2 + len));
    pos += 2 + len;
  }
  out.insert(out.end(), j.begin() + long(pos), j.end());
  return out;
}

// The profile in a JPEG output's APP2 segments, which must be numbered 1 to
// N in order; empty when there are none.
Bytes jpeg_profile(const Bytes &j) {
  Bytes icc;
  int seq = 0;
  for (const Segment &s : segments_of(j)) {
    if (s.marker != 0xE2) continue;
    EXPECT_EQ(std::string(s.payload.begin(), s.payload.begin() + 12), std::string("ICC_PROFILE\0", 12));
    EXPECT_EQ(s.payload[12], ++seq);
    icc.insert(icc.end(), s.payload.begin() + 14, s.payload.end());
  }
  return icc;
}

struct Chunk {
  std::string type;
  Bytes data;
};

std::vector<Chunk> chunks_of(const Bytes &p) {
  std::vector<Chunk> out;
  size_t pos = 8;
  while (pos + 12 <= p.size()) {
    const size_t len = size_t(p[pos]) << 24 | size_t(p[pos + 1]) << 16 | size_t(p[pos + 2]) << 8 | p[pos + 3];
    out.push_back({std::string(p.begin() + long(pos) + 4, p.begin() + long(pos) + 8),
                   Bytes(p.begin() + long(pos) + 8, p.begin() + long(pos + 8 + len))});
    EXPECT_EQ(vt::crc32(p.data() + pos + 4, len + 4),
              uint32_t(p[pos + 8 + len]) << 24 | uint32_t(p[pos + 9 + len]) << 16 |
                  uint32_t(p[pos + 10 + len]) << 8 | p[pos + 11 + len]);
    pos += 12 + len;
  }
  return out;
}

// The profile in a PNG output's iCCP chunk, which must follow IHDR.
Bytes png_profile(const Bytes &p) {
  const std::vector<Chunk> chunks = chunks_of(p);
  Bytes icc;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].type != "iCCP") continue;
    EXPECT_EQ(i, 1u) << "iCCP right after IHDR";
    const Bytes &d = chunks[i].data;
    const std::string name(reinterpret_cast<const char *>(d.data()));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(d[name.size() + 1], 0) << "compression method";
    EXPECT_TRUE(vt::zlib_inflate(Bytes(d.begin() + long(name.size()) + 2, d.end()), &icc));
  }
  return icc;
}

// The iCCP chunk data for a profile (or any bytes) under the usual name.
Bytes iccp_data(const Bytes &icc) {
  Bytes d;
  vt::put_str(d, std::string("ICC Profile\0\0", 13));
  const Bytes z = vt::zlib_deflate(icc);
  d.insert(d.end(), z.begin(), z.end());
  return d;
}

// APP2 segments holding the profile cut into `parts` pieces, numbered as
// given (1-based sequence numbers and the count each segment claims).
Bytes app2_segments(const Bytes &icc, const std::vector<std::pair<int, int>> &numbering) {
  Bytes out;
  const size_t parts = numbering.size(), per = (icc.size() + parts - 1) / parts;
  for (size_t i = 0; i < parts; ++i) {
    const int seq = numbering[i].first;
    const size_t from = std::min(icc.size(), size_t(seq - 1) * per);
    const size_t to = std::min(icc.size(), from + per);
    Bytes p;
    vt::put_str(p, std::string("ICC_PROFILE\0", 12));
    p.push_back(uint8_t(seq));
    p.push_back(uint8_t(numbering[i].second));
    p.insert(p.end(), icc.begin() + long(from), icc.begin() + long(to));
    const Bytes s = vt::jpeg_segment(0xE2, p);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Runs a command and returns its standard output, or "" when it fails.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return pclose(f) == 0 ? out : std::string();
}

class PhotoProfile : public ::testing::Test {
 protected:
  vt::Image picture = asymmetric(6, 5);
  Bytes png = png_of(picture), jpeg = jpeg_of(picture);
  Bytes icc = vt::icc_profile(600);
};

TEST_F(PhotoProfile, CarriedExactlyIntoJpegAndPngOutputs) {
  const Bytes inputs[] = {vt::jpeg_insert(jpeg, app2_segments(icc, {{1, 1}})),
                          vt::png_insert(png, vt::png_chunk("iCCP", iccp_data(icc)))};
  const Bytes plain_inputs[] = {jpeg, png};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "JPEG input" : "PNG input");
    const Bytes out_jpg = pass_through(inputs[k], "out.jpg");
    const Bytes out_png = pass_through(inputs[k], "out.png");
    EXPECT_EQ(jpeg_profile(out_jpg), icc);
    EXPECT_EQ(png_profile(out_png), icc);
    // The carry adds the profile and changes nothing else: without its
    // segments the JPEG is the one written for the untagged input, and the
    // PNG decodes to the same pixels.
    const Bytes plain_jpg = pass_through(plain_inputs[k], "out.jpg");
    EXPECT_EQ(without_app2(out_jpg), plain_jpg);
    // The profile comes first, after nothing but the JFIF segment.
    const std::vector<Segment> segs = segments_of(out_jpg);
    size_t first_app2 = 0;
    while (first_app2 < segs.size() && segs[first_app2].marker != 0xE2) {
      EXPECT_EQ(segs[first_app2].marker, 0xE0);
      ++first_app2;
    }
    EXPECT_LE(first_app2, 1u);
    expect_same(decode(out_png), decode(pass_through(plain_inputs[k], "out.png")));
    // BMP outputs carry nothing.
    EXPECT_EQ(pass_through(inputs[k], "out.bmp"), pass_through(plain_inputs[k], "out.bmp"));
  }
}

TEST_F(PhotoProfile, LargeProfilesTakeSeveralSegmentsInAnyOrder) {
  const Bytes big = vt::icc_profile(150000, "RGB ", 3);
  // Three segments, stored out of order.
  const Bytes in_jpeg = vt::jpeg_insert(jpeg, app2_segments(big, {{2, 3}, {3, 3}, {1, 3}}));
  EXPECT_EQ(png_profile(pass_through(in_jpeg, "out.png")), big);
  const Bytes out_jpg = pass_through(vt::png_insert(png, vt::png_chunk("iCCP", iccp_data(big))), "out.jpg");
  EXPECT_EQ(jpeg_profile(out_jpg), big);
  int app2 = 0;
  for (const Segment &s : segments_of(out_jpg)) app2 += s.marker == 0xE2;
  EXPECT_EQ(app2, 3);  // 65519 bytes a segment
  expect_same(decode(out_jpg), decode(pass_through(png, "out.jpg")));
}

// An 8 x 8 baseline JPEG of four components (CMYK) with an Adobe segment:
// one table pair whose 1-bit code "0" means "no change" and "end of block",
// so one zero byte codes the whole image.
Bytes cmyk_jpeg() {
  Bytes b = {0xFF, 0xD8};
  const Bytes adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};  // transform 0: CMYK
  const Bytes app14 = vt::jpeg_segment(0xEE, adobe);
  b.insert(b.end(), app14.begin(), app14.end());
  Bytes dqt = {0};
  dqt.insert(dqt.end(), 64, 1);
  const Bytes q = vt::jpeg_segment(0xDB, dqt);
  b.insert(b.end(), q.begin(), q.end());
  Bytes sof = {8, 0, 8, 0, 8, 4};
  for (uint8_t c = 1; c <= 4; ++c) sof.insert(sof.end(), {c, 0x11, 0});
  const Bytes f = vt::jpeg_segment(0xC0, sof);
  b.insert(b.end(), f.begin(), f.end());
  for (uint8_t table : {0x00, 0x10}) {
    Bytes dht = {table, 1};
    dht.insert(dht.end(), 15, 0);
    dht.push_back(0);
    const Bytes h = vt::jpeg_segment(0xC4, dht);
    b.insert(b.end(), h.begin(), h.end());
  }
  Bytes sos = {4};
  for (uint8_t c = 1; c <= 4; ++c) sos.insert(sos.end(), {c, 0x00});
  sos.insert(sos.end(), {0, 63, 0});
  const Bytes scan = vt::jpeg_segment(0xDA, sos);
  b.insert(b.end(), scan.begin(), scan.end());
  b.insert(b.end(), {0x00, 0xFF, 0xD9});
  return b;
}

// An ICC profile whose first tag entry is replaced by (count, offset, size).
Bytes with_tags(Bytes p, uint32_t count, uint32_t offset, uint32_t size) {
  const uint32_t v[3] = {count, offset, size};
  const size_t at[3] = {128, 136, 140};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) p[at[i] + k] = uint8_t(v[i] >> (24 - 8 * k));
  return p;
}

TEST_F(PhotoProfile, UnfitProfilesAreNotCarried) {
  Bytes bad_size = icc;
  bad_size[3] ^= 1;  // declared size differs from the real one
  // A small iCCP that inflates to a tagless 16 MiB "RGB" profile.
  Bytes tagless_big(size_t(16) << 20, 0);
  std::copy(icc.begin(), icc.begin() + 128, tagless_big.begin());
  tagless_big[0] = 1, tagless_big[1] = tagless_big[2] = tagless_big[3] = 0;
  const Bytes cmyk = cmyk_jpeg();
  Bytes oversized = vt::icc_profile((size_t(16) << 20) + 4);
  Bytes truncated = iccp_data(icc);
  truncated.resize(truncated.size() - 20);
  struct Case {
    const char *what;
    Bytes file;
  };
  const Case cases[] = {
      {"grey profile", vt::jpeg_insert(jpeg, app2_segments(vt::icc_profile(600, "GRAY"), {{1, 1}}))},
      {"CMYK profile", vt::png_insert(png, vt::png_chunk("iCCP", iccp_data(vt::icc_profile(600, "CMYK"))))},
      {"declared size wrong", vt::jpeg_insert(jpeg, app2_segments(bad_size, {{1, 1}}))},
      {"sequence number twice", vt::jpeg_insert(jpeg, app2_segments(icc, {{1, 2}, {1, 2}}))},
      {"a segment missing", vt::jpeg_insert(jpeg, app2_segments(icc, {{1, 3}, {2, 3}}))},
      {"counts disagree", vt::jpeg_insert(jpeg, app2_segments(icc, {{1, 2}, {2, 3}}))},
      {"sequence number 0", vt::jpeg_insert(jpeg, app2_segments(icc, {{0, 1}}))},
      {"truncated iCCP", vt::png_insert(png, vt::png_chunk("iCCP", truncated))},
      {"oversized iCCP", vt::png_insert(png, vt::png_chunk("iCCP", iccp_data(oversized)))},
      {"no tags", vt::jpeg_insert(jpeg, app2_segments(with_tags(icc, 0, 0, 0), {{1, 1}}))},
      {"tag table past the end",
       vt::jpeg_insert(jpeg, app2_segments(with_tags(icc, 40, 144, 8), {{1, 1}}))},
      {"tag data past the end",
       vt::jpeg_insert(jpeg, app2_segments(with_tags(icc, 1, 144, 457), {{1, 1}}))},
      {"tag offset past the end",
       vt::jpeg_insert(jpeg, app2_segments(with_tags(icc, 1, 601, 0), {{1, 1}}))},
      {"tagless profile inflated from a small iCCP",
       vt::png_insert(png, vt::png_chunk("iCCP", iccp_data(tagless_big)))},
      {"RGB profile on a CMYK JPEG", vt::jpeg_insert(cmyk, app2_segments(icc, {{1, 1}}))},
  };
  EXPECT_LT(iccp_data(tagless_big).size(), tagless_big.size() / 50);  // amplified 50 times
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes out_jpg = pass_through(c.file, "out.jpg");
    ASSERT_FALSE(out_jpg.empty());
    EXPECT_TRUE(jpeg_profile(out_jpg).empty());
    const Bytes out_png = pass_through(c.file, "out.png");
    for (const Chunk &ch : chunks_of(out_png)) EXPECT_NE(ch.type, "iCCP");
  }
}

TEST_F(PhotoProfile, PngSrgbChunkIsCarriedIntoPngOutputs) {
  Bytes srgb_png = vt::png_insert(png, vt::png_chunk("sRGB", {1}));
  const std::vector<Chunk> chunks = chunks_of(pass_through(srgb_png, "out.png"));
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].type, "sRGB");
  EXPECT_EQ(chunks[1].data, Bytes{1});
  // A JPEG output has nothing to say: untagged JPEG is taken as sRGB.
  EXPECT_EQ(pass_through(srgb_png, "out.jpg"), pass_through(png, "out.jpg"));
  // With an iCCP chunk too, the profile is carried and the sRGB chunk not.
  const Bytes both = vt::png_insert(srgb_png, vt::png_chunk("iCCP", iccp_data(icc)));
  for (const Chunk &ch : chunks_of(pass_through(both, "out.png"))) EXPECT_NE(ch.type, "sRGB");
}

TEST_F(PhotoProfile, OutputsReadByAnotherDecoder) {
  if (run("identify -version").empty()) GTEST_SKIP() << "ImageMagick's identify is not installed";
  vt::TempDir d;
  // A profile ImageMagick has to take as given: the test's own bytes.
  const Bytes in = vt::jpeg_insert(jpeg, app2_segments(icc, {{1, 1}}));
  for (const char *name : {"out.jpg", "out.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vt::write_bytes(d / name, pass_through(in, name)));
    EXPECT_EQ(run("identify -format '%w %h %m' " + (d / name)), std::string("6 5 ") +
                                                                   (name[4] == 'j' ? "JPEG" : "PNG"));
    const std::string verbose = run("identify -verbose " + (d / name));
    EXPECT_NE(verbose.find("Profile-icc: 600 bytes"), std::string::npos) << verbose;
  }
}

}  // namespace
