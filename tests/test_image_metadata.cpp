// The metadata readers on hand-made containers. The header is compiled
// here on its own, as programs other than the library use it.
#include "image_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata_fixtures.h"

namespace {

using vt::Bytes;

// A minimal stand-in for a JPEG: SOI, a JFIF APP0, start of scan, some
// entropy bytes, EOI. The reader never looks past the start of scan.
Bytes bare_jpeg() {
  Bytes jfif;
  vt::put_str(jfif, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  Bytes b = {0xFF, 0xD8};
  Bytes app0 = vt::jpeg_segment(0xE0, jfif);
  b.insert(b.end(), app0.begin(), app0.end());
  Bytes sos = vt::jpeg_segment(0xDA, Bytes(10, 0));
  b.insert(b.end(), sos.begin(), sos.end());
  for (int i = 0; i < 20; ++i) b.push_back(uint8_t(i * 37));
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

Bytes bare_png() {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  vt::put_be32(ihdr, 3);
  vt::put_be32(ihdr, 2);
  for (uint8_t v : {8, 6, 0, 0, 0}) ihdr.push_back(v);
  for (const Bytes &c : {vt::png_chunk("IHDR", ihdr), vt::png_chunk("IDAT", Bytes(12, 0)),
                         vt::png_chunk("IEND", {})})
    b.insert(b.end(), c.begin(), c.end());
  return b;
}

int of(const Bytes &b) { return exif_orientation(b.data(), b.size()); }

Bytes jpeg_with_exif(const Bytes &tiff) {
  return vt::jpeg_insert(bare_jpeg(), vt::jpeg_segment(0xE1, vt::exif_payload(tiff)));
}

TEST(ExifOrientation, EveryValueInBothByteOrdersFromJpegAndPng) {
  for (bool little : {false, true}) {
    for (int v = 0; v <= 10; ++v) {
      const int expected = v >= 2 && v <= 8 ? v : 1;
      const Bytes tiff = vt::orientation_block(v, little);
      SCOPED_TRACE("value " + std::to_string(v) + (little ? " II" : " MM"));
      EXPECT_EQ(of(jpeg_with_exif(tiff)), expected);
      EXPECT_EQ(of(vt::png_insert(bare_png(), vt::png_chunk("eXIf", tiff))), expected);
      // Some writers keep the "Exif\0\0" prefix inside the PNG chunk.
      EXPECT_EQ(of(vt::png_insert(bare_png(), vt::png_chunk("eXIf", vt::exif_payload(tiff)))),
                expected);
    }
  }
}

TEST(ExifOrientation, AbsentOrNotAnImageGivesOne) {
  EXPECT_EQ(of(bare_jpeg()), 1);
  EXPECT_EQ(of(bare_png()), 1);
  EXPECT_EQ(exif_orientation(nullptr, 0), 1);
  const Bytes tiff = vt::orientation_block(6);
  EXPECT_EQ(of(tiff), 1);  // a bare TIFF block is no JPEG or PNG
  // An XMP APP1 first, then the EXIF one: the EXIF block is found.
  Bytes xmp;
  vt::put_str(xmp, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  Bytes segs = vt::jpeg_segment(0xE1, xmp);
  Bytes exif = vt::jpeg_segment(0xE1, vt::exif_payload(tiff));
  segs.insert(segs.end(), exif.begin(), exif.end());
  EXPECT_EQ(of(vt::jpeg_insert(bare_jpeg(), segs)), 6);
  // An EXIF block after the start of scan is entropy data, not a segment.
  Bytes late = bare_jpeg();
  late.insert(late.end() - 2, exif.begin(), exif.end());
  EXPECT_EQ(of(late), 1);
  // A PNG chunk after IEND is not read.
  Bytes after_end = bare_png();
  const Bytes chunk = vt::png_chunk("eXIf", tiff);
  after_end.insert(after_end.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(of(after_end), 1);
}

TEST(ExifOrientation, MalformedTagsGiveOne) {
  struct Case {
    const char *what;
    Bytes tiff;
  };
  // IFD0 past the block's end, though the same bytes follow in the file.
  Bytes far = vt::tiff_block(false, {{0x0112, 3, 1, 6}}, 0, 64);
  const Case cases[] = {
      {"LONG type", vt::tiff_block(false, {{0x0112, 4, 1, 6}})},
      {"two values", vt::tiff_block(false, {{0x0112, 3, 2, 6}})},
      {"entry count past the end", vt::tiff_block(false, {{0x0112, 3, 1, 6}}, 0, 8, 0xFFFF)},
      {"IFD offset past the end", far},
      {"IFD offset 0xFFFFFFFF", vt::tiff_block(true, {{0x0112, 3, 1, 6}}, 0, 0xFFFFFFFFu)},
      {"IFD offset inside the header", vt::tiff_block(true, {{0x0112, 3, 1, 6}}, 0, 4)},
      {"bad byte order mark", [] {
         Bytes t = vt::orientation_block(6);
         t[0] = 'M';
         t[1] = 'I';
         return t;
       }()},
      {"bad magic", [] {
         Bytes t = vt::orientation_block(6);
         t[3] = 43;
         return t;
       }()},
      {"cut inside the entry table", [] {
         Bytes t = vt::orientation_block(6);
         t.resize(8 + 2 + 12 + 6);
         return t;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = jpeg_with_exif(c.tiff);
    // Bytes after the segment that would make a lax reader succeed.
    const Bytes lure = vt::orientation_block(6);
    file.insert(file.end() - 2, lure.begin(), lure.end());
    EXPECT_EQ(of(file), 1);
    EXPECT_EQ(of(vt::png_insert(bare_png(), vt::png_chunk("eXIf", c.tiff))), 1);
  }
}

TEST(ExifOrientation, IfdLoopIsNotFollowed) {
  // IFD0's next-IFD offset points back at itself; only IFD0 is read.
  EXPECT_EQ(of(jpeg_with_exif(vt::tiff_block(false, {{0x0100, 3, 1, 5}}, 8))), 1);
  EXPECT_EQ(of(jpeg_with_exif(vt::tiff_block(true, {{0x0112, 3, 1, 8}}, 8))), 8);
}

TEST(ExifOrientation, TruncatedSegmentsAndFilesGiveOneOrTheTag) {
  // An APP1 whose length runs past the end of the file.
  Bytes seg = vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6)), 0xFFF0);
  EXPECT_EQ(of(vt::jpeg_insert(bare_jpeg(), seg)), 1);
  // A PNG chunk whose length runs past the end of the file.
  Bytes png = vt::png_insert(bare_png(), vt::png_chunk("eXIf", vt::orientation_block(6)));
  png[33 + 3] = 0xF0;
  EXPECT_EQ(of(png), 1);
  // Every prefix of a tagged file, each in a buffer of exactly its size (so
  // the sanitizers catch a read past it): 1 until the tag is whole, then 6.
  for (const Bytes &full :
       {jpeg_with_exif(vt::orientation_block(6)),
        vt::png_insert(bare_png(), vt::png_chunk("eXIf", vt::orientation_block(6, true)))}) {
    for (size_t n = 0; n <= full.size(); ++n) {
      const Bytes cut(full.begin(), full.begin() + n);
      const int v = of(cut);
      EXPECT_TRUE(v == 1 || v == 6) << n;
    }
    EXPECT_EQ(of(full), 6);
  }
}

}  // namespace
