// White-box tests of TIFF band by band: the row reader gives decode_tiff's
// pixels and metadata in every layout it takes (strips of any height,
// tiles, planes, each codec, grey, palette, 16-bit, YCbCr, odd sizes), read
// in any split and again after a rewind, and declines what it leaves to the
// decoder; the band writer gives encode_tiff's bytes, also when alpha comes
// late; band runs into and out of TIFF write the whole pipeline's bytes
// (files and memory, a profile and metadata carried, rows turned upright),
// a damaged or cut TIFF leaves nothing and ends as the whole image does, and
// allocation failures fail cleanly.
#include "fail_alloc.h"
#include "internals.h"

#include <gtest/gtest.h>
#if VELLUM_HAVE_LIBTIFF
#include <tiffio.h>
#endif

#include <zlib.h>

#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "metadata_fixtures.h"
#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if VELLUM_HAVE_LIBTIFF

void collect(void *ctx, void *data, int size) {
  Bytes *out = static_cast<Bytes *>(ctx);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// What a reader hands over beside the pixels.
struct Meta {
  Bytes icc, xmp;
  int orientation = 0;
  bool exif = false;
  explicit Meta(const container_meta &m)
      : icc(m.icc, m.icc + m.icc_size), xmp(m.xmp, m.xmp + m.xmp_size),
        orientation(m.orientation), exif(m.exif != nullptr) {}
  Meta() = default;
  bool operator==(const Meta &) const = default;
};

struct Decoded {
  int ok = 0;
  const char *why = nullptr;
  Bytes px;
  int w = 0, h = 0;
  Meta meta;
};

Decoded decode_whole(const Bytes &file) {
  Decoded d;
  rgba_image image{};
  container_meta meta;
  d.ok = decode_tiff(file.data(), file.size(), &image, &meta, &d.why);
  d.meta = Meta(meta);
  if (d.ok) {
    d.w = image.width;
    d.h = image.height;
    d.px.assign(image.pixels, image.pixels + size_t(image.width) * size_t(image.height) * 4);
    VELLUM_FREE(image.pixels);
  }
  return d;
}

// The reader's rows, `step` rows a read (the last read shorter); rewound
// and read once more in 16-row reads after `rewind_at` rows, when set.
struct Rows {
  int opened = -1;
  int ok = 0;
  bool unsure = false;  // gave up leaving the judgement to the decoder
  Bytes px;
  int w = 0, h = 0;
  Meta meta;
};

Rows read_rows(const Bytes &file, int step, int rewind_at = -1) {
  Rows r;
  row_reader reader;
  container_meta meta;
  r.opened = tiff_rows_reader_open(file.data(), file.size(), &reader, &meta);
  r.meta = Meta(meta);
  if (r.opened != 1) return r;
  r.w = reader.width;
  r.h = reader.height;
  const size_t stride = size_t(r.w) * 4;
  r.px.assign(stride * size_t(r.h), 0);
  r.ok = 1;
  for (int y = 0; r.ok && y < r.h;) {
    if (y >= rewind_at && rewind_at >= 0) {
      r.ok = reader.rewind(reader.ctx);
      r.px.assign(r.px.size(), 0);
      rewind_at = -1;
      step = 16;
      y = 0;
      continue;
    }
    const int n = std::min(step, r.h - y);
    r.ok = reader.read(reader.ctx, r.px.data() + size_t(y) * stride, stride, n);
    y += n;
  }
  r.unsure = !r.ok && tiff_rows_left_to_decoder(reader.ctx);
  reader.close(reader.ctx);
  return r;
}

struct Layout {
  const char *name;
  vt::tiff_layout l;
};

vt::tiff_layout make(uint16_t photometric, uint16_t samples, uint16_t bits, uint16_t compression,
                     uint32_t rows_per_strip) {
  vt::tiff_layout l;
  l.photometric = photometric;
  l.samples = samples;
  l.bits = bits;
  l.compression = compression;
  l.rows_per_strip = rows_per_strip;
  return l;
}

vt::tiff_layout with(vt::tiff_layout l, void (*f)(vt::tiff_layout &)) {
  f(l);
  return l;
}

const Layout kTaken[] = {
    {"rgb_none_rps1", make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_NONE, 1)},
    {"rgb_lzw_rps5", make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 5)},
    {"rgb_deflate_predictor_rps7",
     with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 7),
          [](vt::tiff_layout &l) { l.predictor = PREDICTOR_HORIZONTAL; })},
    {"rgb_packbits_one_strip", make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_PACKBITS, 0)},
    {"rgb_none_one_strip_chopped",
     with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_NONE, 0),
          [](vt::tiff_layout &l) { l.width = 1500, l.height = 70; })},
    {"rgba_unassociated_deflate_rps3",
     with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_DEFLATE, 3),
          [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_UNASSALPHA; })},
    {"rgba_associated_lzw_rps16",
     with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_LZW, 16),
          [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_ASSOCALPHA; })},
    {"rgb16_lzw_rps4", make(PHOTOMETRIC_RGB, 3, 16, COMPRESSION_LZW, 4)},
    {"rgba16_associated_none_rps6",
     with(make(PHOTOMETRIC_RGB, 4, 16, COMPRESSION_NONE, 6),
          [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_ASSOCALPHA; })},
    {"grey_deflate_rps9", make(PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_ADOBE_DEFLATE, 9)},
    {"grey16_none_rps2", make(PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_NONE, 2)},
    {"grey4_lzw_rps5", make(PHOTOMETRIC_MINISBLACK, 1, 4, COMPRESSION_LZW, 5)},
    {"bilevel_min_is_white_rps8", make(PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_NONE, 8)},
    {"grey_alpha_packbits_rps4",
     with(make(PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_PACKBITS, 4),
          [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_UNASSALPHA; })},
    {"palette8_lzw_rps10", make(PHOTOMETRIC_PALETTE, 1, 8, COMPRESSION_LZW, 10)},
    {"palette4_none_rps3", make(PHOTOMETRIC_PALETTE, 1, 4, COMPRESSION_NONE, 3)},
    {"cmyk_deflate_rps5", make(PHOTOMETRIC_SEPARATED, 4, 8, COMPRESSION_ADOBE_DEFLATE, 5)},
    {"rgb_planes_lzw_rps6",
     with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 6),
          [](vt::tiff_layout &l) { l.planar = PLANARCONFIG_SEPARATE; })},
    {"rgba_planes_none_rps1",
     with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_NONE, 1), [](vt::tiff_layout &l) {
       l.planar = PLANARCONFIG_SEPARATE;
       l.extra = EXTRASAMPLE_UNASSALPHA;
     })},
    {"rgb16_planes_deflate_rps11",
     with(make(PHOTOMETRIC_RGB, 3, 16, COMPRESSION_ADOBE_DEFLATE, 11),
          [](vt::tiff_layout &l) { l.planar = PLANARCONFIG_SEPARATE; })},
    {"rgb_tiles16_lzw", with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0),
                             [](vt::tiff_layout &l) { l.tile_width = l.tile_height = 16; })},
    {"rgba_tiles32x48_deflate",
     with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_ADOBE_DEFLATE, 0), [](vt::tiff_layout &l) {
       l.tile_width = 32, l.tile_height = 48;
       l.extra = EXTRASAMPLE_UNASSALPHA;
     })},
    {"rgba_planes_tiles16_packbits",
     with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_PACKBITS, 0), [](vt::tiff_layout &l) {
       l.tile_width = l.tile_height = 16;
       l.planar = PLANARCONFIG_SEPARATE;
       l.extra = EXTRASAMPLE_ASSOCALPHA;
     })},
    {"jpeg_rgb_rps16", make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_JPEG, 16)},
    {"jpeg_grey_rps8", make(PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_JPEG, 8)},
    {"jpeg_ycbcr420_rps16",
     with(make(PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_JPEG, 16), [](vt::tiff_layout &l) {
       l.sub_h = l.sub_v = 2;
       l.jpeg_rgb = true;
     })},
    {"jpeg_ycbcr420_tiles16",
     with(make(PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_JPEG, 0), [](vt::tiff_layout &l) {
       l.sub_h = l.sub_v = 2;
       l.jpeg_rgb = true;
       l.tile_width = l.tile_height = 16;
     })},
    {"ycbcr22_raw_rps4",
     with(make(PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_NONE, 4),
          [](vt::tiff_layout &l) { l.sub_h = l.sub_v = 2; })},
    {"ycbcr21_lzw_rps3",
     with(make(PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_LZW, 3),
          [](vt::tiff_layout &l) { l.sub_h = 2, l.sub_v = 1; })},
    {"ycbcr42_lzw_tiles16",
     with(make(PHOTOMETRIC_YCBCR, 3, 8, COMPRESSION_LZW, 0), [](vt::tiff_layout &l) {
       l.sub_h = 4, l.sub_v = 2;
       l.tile_width = l.tile_height = 16;
     })},
    {"orientation6_rows_as_stored",
     with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 5),
          [](vt::tiff_layout &l) { l.orientation = 6; })},
    {"orientation3_rows_as_stored",
     with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_NONE, 2), [](vt::tiff_layout &l) {
       l.orientation = 3;
       l.extra = EXTRASAMPLE_UNASSALPHA;
     })},
    {"one_row", with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 1),
                     [](vt::tiff_layout &l) { l.width = 300, l.height = 1; })},
    {"one_column_tall", with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 13),
                             [](vt::tiff_layout &l) { l.width = 1, l.height = 300; })},
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class TiffRowsLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(TiffRowsLayouts, GiveTheDecodersPixelsAndMetadata) {
  vt::TempDir dir;
  vt::tiff_layout l = GetParam().l;
  l.icc = vt::icc_profile(600);
  l.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><r>tiff</r></x:xmpmeta>";
  const Bytes file = vt::tiff_write_layout(dir / "in.tif", l, 11);
  ASSERT_FALSE(file.empty());
  const Decoded whole = decode_whole(file);
  ASSERT_EQ(whole.ok, 1) << whole.why;
  for (int step : {16, 1, 7, 64}) {
    SCOPED_TRACE(step);
    const Rows rows = read_rows(file, step, step == 7 ? 23 : -1);
    ASSERT_EQ(rows.opened, 1);
    ASSERT_EQ(rows.ok, 1);
    EXPECT_EQ(rows.w, whole.w);
    EXPECT_EQ(rows.h, whole.h);
    EXPECT_TRUE(rows.px == whole.px);
    EXPECT_TRUE(rows.meta == whole.meta);
    EXPECT_FALSE(rows.meta.icc.empty());
    EXPECT_FALSE(rows.meta.xmp.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TiffRowsLayouts, ::testing::ValuesIn(kTaken),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TiffRows, DeclinesWhatTheDecoderReadsItsOwnWay) {
  vt::TempDir dir;
  // Codecs outside the list that fills or fails (where this libtiff has
  // them), and a file whose claim the decoder refuses.
  int tried = 0;
  for (uint16_t codec : {uint16_t(COMPRESSION_CCITTRLE), uint16_t(COMPRESSION_LZMA),
                         uint16_t(COMPRESSION_ZSTD)}) {
    if (!vt::tiff_has_codec(codec)) continue;
    SCOPED_TRACE(codec);
    ++tried;
    vt::tiff_layout l = make(PHOTOMETRIC_MINISWHITE, 1, codec == COMPRESSION_CCITTRLE ? 1 : 8,
                             codec, 8);
    const Bytes file = vt::tiff_write_layout(dir / "in.tif", l, 3);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(decode_whole(file).ok, 1);
    EXPECT_EQ(read_rows(file, 16).opened, -1);
  }
  EXPECT_GT(tried, 0);
  // 1024 x 1024 grey, uncompressed, in one strip of 100 bytes.
  Bytes claim = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
  const auto entry = [&claim](uint16_t tag, uint16_t type, uint32_t value) {
    const uint8_t e[12] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(type), 0, 1, 0, 0, 0,
                           uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                           uint8_t(value >> 24)};
    claim.insert(claim.end(), e, e + 12);
  };
  entry(256, 4, 1024), entry(257, 4, 1024), entry(258, 3, 8), entry(259, 3, 1);
  entry(262, 3, 1), entry(273, 4, 122), entry(277, 3, 1), entry(278, 4, 1024);
  entry(279, 4, 100);
  claim.resize(claim.size() + 4 + 100, 0x40);
  const Decoded refused = decode_whole(claim);
  ASSERT_EQ(refused.ok, 0);
  EXPECT_STREQ(refused.why, "header claims more pixels than the file holds");
  EXPECT_EQ(read_rows(claim, 16).opened, -1);
  // Uncompressed tiles; uncompressed strips of which one that starts a chunk
  // claims fewer bytes than it holds (the decoder reads its rows all the
  // same).
  vt::tiff_layout tiles = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_NONE, 0);
  tiles.tile_width = tiles.tile_height = 32;  // a buffer of whole KiB, which libtiff takes
  const Bytes tiled = vt::tiff_write_layout(dir / "tiles.tif", tiles, 3);
  ASSERT_EQ(decode_whole(tiled).ok, 1);
  EXPECT_EQ(read_rows(tiled, 16).opened, -1);
  Bytes short_count = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
  const auto put = [&short_count](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    const uint8_t e[12] = {uint8_t(tag),   uint8_t(tag >> 8),    uint8_t(type),
                           0,              uint8_t(count),       uint8_t(count >> 8),
                           0,              0,                    uint8_t(value),
                           uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    short_count.insert(short_count.end(), e, e + 12);
  };
  // 8 x 40 grey in strips of 8 rows; the offsets at 122, the counts at 142,
  // the rows from 162 on.
  put(256, 4, 1, 8), put(257, 4, 1, 40), put(258, 3, 1, 8), put(259, 3, 1, 1);
  put(262, 3, 1, 1), put(273, 4, 5, 122), put(277, 3, 1, 1), put(278, 4, 1, 8);
  put(279, 4, 5, 142);
  short_count.resize(122, 0);
  for (uint32_t v : {162u, 226u, 290u, 354u, 418u, 64u, 64u, 10u, 64u, 64u})
    for (int k = 0; k < 4; ++k) short_count.push_back(uint8_t(v >> (8 * k)));
  for (int i = 0; i < 320; ++i) short_count.push_back(uint8_t(i * 7));
  ASSERT_EQ(decode_whole(short_count).ok, 1);
  EXPECT_EQ(read_rows(short_count, 16).opened, -1);

  const Bytes junk = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_rows(junk, 16).opened, -1);
}

// Strips taller than the reader reads whole (one strip, or strips of more
// than 64 rows): read a row at a time, in every layout the put routines
// take, with odd sizes, a last strip shorter than the others, orientations.
vt::tiff_layout tall(vt::tiff_layout l, uint32_t width, uint32_t height) {
  l.width = width;
  l.height = height;
  return l;
}

const Layout kTall[] = {
    {"rgb_lzw_one_strip", tall(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0), 131, 97)},
    {"rgb_lzw_predictor_strips100",
     tall(with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 100),
               [](vt::tiff_layout &l) { l.predictor = PREDICTOR_HORIZONTAL; }),
          77, 333)},
    {"rgb_packbits_one_strip", tall(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_PACKBITS, 0), 65, 90)},
    {"rgb_none_strips70", tall(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_NONE, 70), 33, 211)},
    {"rgba_unassociated_lzw_one_strip",
     tall(with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_LZW, 0),
               [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_UNASSALPHA; }),
          50, 81)},
    {"rgba_associated_packbits_one_strip",
     tall(with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_PACKBITS, 0),
               [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_ASSOCALPHA; }),
          41, 99)},
    {"grey_lzw_one_strip", tall(make(PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_LZW, 0), 99, 101)},
    {"grey_min_is_white_packbits_strips65",
     tall(make(PHOTOMETRIC_MINISWHITE, 1, 8, COMPRESSION_PACKBITS, 65), 17, 200)},
    {"grey_alpha_lzw_one_strip",
     tall(with(make(PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_LZW, 0),
               [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_UNASSALPHA; }),
          45, 77)},
    {"grey_alpha_associated_none_strips80",
     tall(with(make(PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_NONE, 80),
               [](vt::tiff_layout &l) { l.extra = EXTRASAMPLE_ASSOCALPHA; }),
          23, 170)},
    {"grey16_lzw_one_strip", tall(make(PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_LZW, 0), 37, 70)},
    {"rgb16_packbits_one_strip", tall(make(PHOTOMETRIC_RGB, 3, 16, COMPRESSION_PACKBITS, 0), 29, 66)},
    {"bilevel_min_is_black_lzw_one_strip",
     tall(make(PHOTOMETRIC_MINISBLACK, 1, 1, COMPRESSION_LZW, 0), 75, 90)},
    {"bilevel_min_is_white_packbits_one_strip",
     tall(make(PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_PACKBITS, 0), 13, 71)},
    {"grey4_lzw_one_strip", tall(make(PHOTOMETRIC_MINISBLACK, 1, 4, COMPRESSION_LZW, 0), 31, 69)},
    {"palette8_lzw_one_strip", tall(make(PHOTOMETRIC_PALETTE, 1, 8, COMPRESSION_LZW, 0), 61, 88)},
    {"palette4_packbits_one_strip",
     tall(make(PHOTOMETRIC_PALETTE, 1, 4, COMPRESSION_PACKBITS, 0), 19, 67)},
    {"palette2_none_strips66", tall(make(PHOTOMETRIC_PALETTE, 1, 2, COMPRESSION_NONE, 66), 27, 140)},
    {"cmyk_lzw_one_strip", tall(make(PHOTOMETRIC_SEPARATED, 4, 8, COMPRESSION_LZW, 0), 21, 80)},
    {"orientation6_lzw_one_strip",
     tall(with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0),
               [](vt::tiff_layout &l) { l.orientation = 6; }),
          40, 90)},
    {"orientation4_packbits_one_strip",
     tall(with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_PACKBITS, 0),
               [](vt::tiff_layout &l) { l.orientation = 4; }),
          40, 90)},
    {"one_column_lzw_one_strip", tall(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0), 1, 300)},
    {"rgb_planes_packbits_one_strip",
     tall(with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_PACKBITS, 0),
               [](vt::tiff_layout &l) { l.planar = PLANARCONFIG_SEPARATE; }),
          43, 95)},
    {"rgba_planes_none_strips70",
     tall(with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_NONE, 70),
               [](vt::tiff_layout &l) {
                 l.planar = PLANARCONFIG_SEPARATE;
                 l.extra = EXTRASAMPLE_UNASSALPHA;
               }),
          31, 160)},
    {"rgba16_associated_planes_packbits_strips90",
     tall(with(make(PHOTOMETRIC_RGB, 4, 16, COMPRESSION_PACKBITS, 90),
               [](vt::tiff_layout &l) {
                 l.planar = PLANARCONFIG_SEPARATE;
                 l.extra = EXTRASAMPLE_ASSOCALPHA;
               }),
          21, 200)},
    {"grey_alpha_planes_packbits_one_strip",
     tall(with(make(PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_PACKBITS, 0),
               [](vt::tiff_layout &l) {
                 l.planar = PLANARCONFIG_SEPARATE;
                 l.extra = EXTRASAMPLE_UNASSALPHA;
               }),
          37, 81)},
    {"cmyk_planes_none_one_strip",
     tall(with(make(PHOTOMETRIC_SEPARATED, 4, 8, COMPRESSION_NONE, 0),
               [](vt::tiff_layout &l) { l.planar = PLANARCONFIG_SEPARATE; }),
          25, 90)},
    {"rgb_deflate_one_strip",
     tall(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 0), 131, 97)},
    {"rgb_deflate_predictor_strips100",
     tall(with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 100),
               [](vt::tiff_layout &l) { l.predictor = PREDICTOR_HORIZONTAL; }),
          77, 333)},
    {"rgba_old_deflate_predictor_one_strip",
     tall(with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_DEFLATE, 0),
               [](vt::tiff_layout &l) {
                 l.predictor = PREDICTOR_HORIZONTAL;
                 l.extra = EXTRASAMPLE_UNASSALPHA;
               }),
          50, 81)},
    {"grey_deflate_predictor_one_strip",
     tall(with(make(PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_ADOBE_DEFLATE, 0),
               [](vt::tiff_layout &l) { l.predictor = PREDICTOR_HORIZONTAL; }),
          99, 101)},
    {"grey_alpha_deflate_predictor_one_strip",
     tall(with(make(PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_ADOBE_DEFLATE, 0),
               [](vt::tiff_layout &l) {
                 l.predictor = PREDICTOR_HORIZONTAL;
                 l.extra = EXTRASAMPLE_ASSOCALPHA;
               }),
          45, 77)},
    {"grey16_old_deflate_strips70",
     tall(make(PHOTOMETRIC_MINISBLACK, 1, 16, COMPRESSION_DEFLATE, 70), 37, 150)},
    {"palette8_deflate_one_strip",
     tall(make(PHOTOMETRIC_PALETTE, 1, 8, COMPRESSION_ADOBE_DEFLATE, 0), 61, 88)},
    {"palette4_deflate_one_strip",
     tall(make(PHOTOMETRIC_PALETTE, 1, 4, COMPRESSION_ADOBE_DEFLATE, 0), 19, 67)},
    {"rgb_planes_deflate_predictor_one_strip",
     tall(with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 0),
               [](vt::tiff_layout &l) {
                 l.planar = PLANARCONFIG_SEPARATE;
                 l.predictor = PREDICTOR_HORIZONTAL;
               }),
          43, 95)},
    {"grey_alpha_planes_old_deflate_strips70",
     tall(with(make(PHOTOMETRIC_MINISBLACK, 2, 8, COMPRESSION_DEFLATE, 70),
               [](vt::tiff_layout &l) {
                 l.planar = PLANARCONFIG_SEPARATE;
                 l.extra = EXTRASAMPLE_UNASSALPHA;
               }),
          37, 181)},
    {"rgb_planes_lzw_one_strip_whole",
     tall(with(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0),
               [](vt::tiff_layout &l) { l.planar = PLANARCONFIG_SEPARATE; }),
          43, 95)},
};

INSTANTIATE_TEST_SUITE_P(TallStrips, TiffRowsLayouts, ::testing::ValuesIn(kTall),
                         [](const auto &info) { return std::string(info.param.name); });

// A palette file whose colour map is 8-bit (every entry below 256): libtiff
// takes it as 8-bit rather than scaling it down; the rows follow.
TEST(TiffRows, TallStripsWithAnEightBitColourMap) {
  if (!vt::tiff_has_codec(COMPRESSION_LZW)) GTEST_SKIP();
  vt::TempDir dir;
  vt::tiff_layout l = tall(make(PHOTOMETRIC_PALETTE, 1, 8, COMPRESSION_LZW, 0), 53, 91);
  l.small_colormap = true;
  const Bytes file = vt::tiff_write_layout(dir / "in.tif", l, 4);
  ASSERT_FALSE(file.empty());
  const Decoded whole = decode_whole(file);
  ASSERT_EQ(whole.ok, 1) << whole.why;
  const Rows rows = read_rows(file, 16, 40);
  ASSERT_EQ(rows.ok, 1);
  EXPECT_TRUE(rows.px == whole.px);
}

// A little-endian TIFF of one strip of 8-bit samples, its bytes as given.
Bytes one_strip_tiff(uint32_t w, uint32_t h, uint16_t samples, uint16_t photometric,
                     uint16_t compression, const Bytes &strip) {
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
  const auto entry = [&b](uint16_t tag, uint16_t type, uint32_t value) {
    const uint8_t e[12] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(type), 0, 1, 0, 0, 0,
                           uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                           uint8_t(value >> 24)};
    b.insert(b.end(), e, e + 12);
  };
  const uint32_t at = 10 + 9 * 12 + 4;
  entry(256, 4, w), entry(257, 4, h), entry(258, 3, 8), entry(259, 3, compression);
  entry(262, 3, photometric), entry(273, 4, at), entry(277, 3, samples), entry(278, 4, h);
  entry(279, 4, uint32_t(strip.size()));
  b.resize(at, 0);
  b.insert(b.end(), strip.begin(), strip.end());
  return b;
}

// Whatever the rows give is the decoder's: all of them and its pixels where
// it decodes the file, a give-up (or a decline) where it fails.
void expect_rows_or_give_up(const Bytes &file) {
  const Decoded whole = decode_whole(file);
  for (int step : {16, 5}) {
    const Rows rows = read_rows(file, step, step == 5 ? 70 : -1);
    if (!whole.ok) {
      EXPECT_TRUE(rows.opened != 1 || rows.ok == 0) << "rows of a file the decoder refuses";
      continue;
    }
    ASSERT_EQ(rows.opened, 1);
    ASSERT_EQ(rows.ok, 1) << "gave up on a file the decoder decodes";
    EXPECT_TRUE(rows.px == whole.px);
  }
}

// PackBits as the decoder reads a whole strip: runs that go on from one row
// into the next, a run past the strip's last byte (cut there), a no-op code,
// and data that ends inside a run (the decoder fails).
TEST(TiffRows, PackBitsRunsAcrossRowsAsTheDecoderReadsThem) {
  const uint32_t w = 5, h = 80;  // 400 grey bytes in one strip
  Bytes across;
  for (int k = 0; k < 3; ++k) across.insert(across.end(), {uint8_t(0x81), uint8_t(40 + k)});
  // 3 x 128 repeated bytes, then a literal of 13 that crosses a row end and
  // a run of 128 cut to the 3 bytes left.
  across.push_back(0x80);
  across.push_back(12);
  for (int i = 0; i < 13; ++i) across.push_back(uint8_t(200 + i));
  across.insert(across.end(), {uint8_t(0x81), uint8_t(7)});
  const Bytes file = one_strip_tiff(w, h, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, across);
  const Decoded whole = decode_whole(file);
  ASSERT_EQ(whole.ok, 1) << whole.why;
  EXPECT_EQ(whole.px[4 * (128 * 3 + 12)], 212);  // the literal's bytes, straight after the runs
  EXPECT_EQ(whole.px[4 * 399], 7);
  expect_rows_or_give_up(file);
  // A literal longer than the bytes left, then one run short of the image.
  Bytes short_literal = across;
  short_literal.resize(short_literal.size() - 2);
  short_literal.insert(short_literal.end(), {uint8_t(2), uint8_t(1)});
  Bytes short_run = across;
  short_run.resize(short_run.size() - 2);
  short_run.insert(short_run.end(), {uint8_t(0xFF), uint8_t(9)});  // 2 bytes of 3 left
  for (const Bytes &strip : {short_literal, short_run}) {
    const Bytes cut = one_strip_tiff(w, h, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, strip);
    EXPECT_EQ(decode_whole(cut).ok, 0);
    expect_rows_or_give_up(cut);
  }
}

// Tall strips cut short or with a byte changed, anywhere: the rows end as
// the decoder does.
TEST(TiffRows, DamagedTallStripsEndAsTheDecoderDoes) {
  vt::TempDir dir;
  const vt::tiff_layout layouts[] = {
      tall(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0), 57, 120),
      tall(with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_LZW, 100),
                [](vt::tiff_layout &l) {
                  l.predictor = PREDICTOR_HORIZONTAL;
                  l.extra = EXTRASAMPLE_UNASSALPHA;
                }),
           31, 230),
      tall(make(PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_PACKBITS, 0), 70, 90),
      tall(make(PHOTOMETRIC_PALETTE, 1, 8, COMPRESSION_NONE, 90), 40, 200),
      tall(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 0), 57, 120),
      tall(with(make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_DEFLATE, 100),
                [](vt::tiff_layout &l) {
                  l.predictor = PREDICTOR_HORIZONTAL;
                  l.extra = EXTRASAMPLE_UNASSALPHA;
                }),
           31, 230),
  };
  for (const vt::tiff_layout &l : layouts) {
    SCOPED_TRACE(l.compression);
    const Bytes good = vt::tiff_write_layout(dir / "in.tif", l, 9);
    ASSERT_FALSE(good.empty());
    // libtiff writes the strips first, the directory last.
    for (size_t at : {size_t(10), good.size() / 5, good.size() / 2, good.size() * 4 / 5}) {
      SCOPED_TRACE(at);
      Bytes changed = good;
      changed[at] ^= 0x21;
      expect_rows_or_give_up(changed);
      // The strip's bytes from `at` on gone: the directory moved up to there.
      Bytes cut(good.begin(), good.begin() + long(at));
      const uint32_t dir_at = uint32_t(good[4] | good[5] << 8 | good[6] << 16 | good[7] << 24);
      cut.insert(cut.end(), good.begin() + dir_at, good.end());
      const uint32_t moved = uint32_t(at);
      for (int k = 0; k < 4; ++k) cut[4 + k] = uint8_t(moved >> (8 * k));
      expect_rows_or_give_up(cut);
    }
  }
  // One deflate strip without its checksum: libtiff inflates a whole strip
  // with libdeflate, which refuses it, and a row at a time with zlib, which
  // never gets to the checksum.
  ASSERT_TRUE(vt::tiff_write_flat_grey(dir / "d.tif", 100, COMPRESSION_ADOBE_DEFLATE));
  const Bytes written = vt::read_bytes(dir / "d.tif");
  // libtiff writes the strip from offset 8, its byte count in the directory.
  const auto u32 = [&written](size_t at) {
    return uint32_t(written[at] | written[at + 1] << 8 | written[at + 2] << 16 |
                    written[at + 3] << 24);
  };
  const uint32_t dir_at = u32(4);
  uint32_t count = 0;
  for (uint32_t e = dir_at + 2; e + 12 <= written.size(); e += 12)
    if (written[e] == 0x17 && written[e + 1] == 0x01)  // StripByteCounts, one LONG
      count = u32(e + 8);
  ASSERT_GT(count, 6u);
  const Bytes stream(written.begin() + 8, written.begin() + 8 + count - 4);
  const Bytes unchecked =
      one_strip_tiff(100, 100, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, stream);
  EXPECT_EQ(decode_whole(unchecked).ok, 0);
  expect_rows_or_give_up(unchecked);
}

#if VELLUM_HAVE_ZLIB
constexpr bool kRowsInflate = true;  // the reader inflates tall deflate strips itself
#else
constexpr bool kRowsInflate = false;
#endif
#if VELLUM_HAVE_LIBDEFLATE && VELLUM_HAVE_ZLIB
constexpr bool kInflatesWhole = true;  // and small ones whole, as libtiff does
#else
constexpr bool kInflatesWhole = false;
#endif

// The zlib stream of `raw` (level 0 gives stored blocks).
Bytes zlib_stream(const Bytes &raw, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) return {};
  Bytes out(deflateBound(&z, uLong(raw.size())));
  z.next_in = const_cast<Bytef *>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : Bytes();
}

// One deflate strip, whole or damaged, as libtiff's whole-strip inflate
// judges it: the stream checked to its checksum where it ends with the
// strip, unread past the strip where it goes on, refused where it is cut
// short, ends early, is corrupt or its header is bad. The reader gives up
// where the decoder's rows hang on what libdeflate does past the bytes it
// reads (the checksum cut: it reads zeros) or leaves unwritten (a match or
// stored block the strip's end cuts).
TEST(TiffRows, DeflateStripsAsTheDecoderJudgesThem) {
  const uint32_t w = 37, h = 90;
  Bytes px(size_t(w) * h);
  uint32_t seed = 5;
  for (size_t i = 0; i < px.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    px[i] = uint8_t(i / 7 + (seed >> 29));
  }
  Bytes longer = px;  // three rows more than the strip holds
  longer.insert(longer.end(), px.begin(), px.begin() + 3 * w);
  Bytes one_more = px;  // a literal past the strip, in the last bytes once the checksum is cut
  one_more.push_back(0x3C);
  const Bytes more_stream = zlib_stream(one_more, 6);
  Bytes flat(px.size() * 2, 0x80);  // a strip's end inside a match of 258
  const Bytes good = zlib_stream(px, 6);
  ASSERT_GT(good.size(), 40u);
  const auto changed = [](Bytes b, size_t at, uint8_t x) {
    b[at] ^= x;
    return b;
  };
  const auto cut = [](const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
  Bytes junk_after = good;
  junk_after.insert(junk_after.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  Bytes small_window = good;  // CINFO 0, FCHECK made good again
  small_window[0] = 0x08, small_window[1] = 0x1D;
  Bytes with_dict = good;  // FDICT set, FCHECK made good again
  with_dict[1] = uint8_t((with_dict[1] | 0x20) & ~0x1F);
  with_dict[1] = uint8_t(with_dict[1] + (31 - ((with_dict[0] << 8 | with_dict[1]) % 31)) % 31);
  // Rows given; the decoder decodes the file but the reader gives up,
  // leaving the judgement to it; the decoder fails, and the reader gives up
  // (sure of it, or not).
  enum Outcome { taken, left, refused, refused_sure };
  struct Case {
    const char *what;
    Bytes strip;
    Outcome outcome;
  };
  const Case cases[] = {
      {"whole", good, taken},
      {"stored blocks", zlib_stream(px, 0), taken},
      {"fixed codes", zlib_stream(px, 9, Z_FIXED), taken},
      {"bytes after the checksum", junk_after, taken},
      {"a window smaller than 32 KiB", small_window, taken},
      {"the stream going on past the strip", zlib_stream(longer, 6), taken},
      {"stored blocks going on past the strip", zlib_stream(longer, 0), left},
      {"a match going on past the strip", zlib_stream(flat, 9), left},
      {"no checksum", cut(good, good.size() - 4), left},
      {"half a checksum", cut(good, good.size() - 2), left},
      {"a byte more and no checksum", cut(more_stream, more_stream.size() - 4), left},
      {"a wrong checksum", changed(good, good.size() - 1, 1), refused_sure},
      {"cut at a quarter", cut(good, good.size() / 4), refused},
      {"cut at a half", cut(good, good.size() / 2), refused},
      {"cut before the last code", cut(good, good.size() - 6), refused},
      {"ending a row early", zlib_stream(cut(px, px.size() - 1), 6), refused_sure},
      {"a corrupt byte early", changed(good, 9, 0x44), refused},
      {"a corrupt byte late", changed(good, good.size() * 3 / 4, 0x10), refused},
      {"a method other than deflate", changed(good, 0, 0x01), refused},
      {"a window of 64 KiB", changed(good, 0, 0x80), refused},
      {"a bad header check", changed(good, 1, 0x01), refused},
      {"a preset dictionary", with_dict, refused},
      {"a block of type 3", changed(good, 2, 0x06), refused},
      {"only a header", cut(good, 2), refused},
  };
  // A strip this small is inflated whole with libdeflate, as the decoder
  // inflates it: its rows are the decoder's, or it fails where the decoder
  // fails. With the limit at 0 it is inflated a row at a time with zlib.
  const uint64_t whole_limit = tiff_whole_strip_bytes;
  for (const bool by_row : {false, true})
  for (uint16_t codec : {uint16_t(COMPRESSION_ADOBE_DEFLATE), uint16_t(COMPRESSION_DEFLATE)})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_row ? ", a row at a time" : ", whole"));
      if (!by_row && !kInflatesWhole) continue;
      ASSERT_FALSE(c.strip.empty());
      const Bytes file = one_strip_tiff(w, h, 1, PHOTOMETRIC_MINISBLACK, codec, c.strip);
      ASSERT_EQ(decode_whole(file).ok, c.outcome == taken || c.outcome == left);
      tiff_whole_strip_bytes = by_row ? 0 : whole_limit;
      // Without zlib the reader leaves deflate strips to libtiff, whole.
      if (c.outcome == taken || !kRowsInflate || !by_row) {
        expect_rows_or_give_up(file);
        tiff_whole_strip_bytes = whole_limit;
        continue;
      }
      for (int step : {16, 1}) {
        const Rows rows = read_rows(file, step);
        EXPECT_EQ(rows.opened, 1);
        EXPECT_EQ(rows.ok, 0);
        if (c.outcome == left) {
          EXPECT_TRUE(rows.unsure);
        } else if (c.outcome == refused_sure) {
          EXPECT_FALSE(rows.unsure);
        }
      }
      tiff_whole_strip_bytes = whole_limit;
    }
  // libdeflate leaves the cut match's part unwritten: rows inflated to the
  // strip's end would not be the decoder's.
  const Decoded cut_match = decode_whole(
      one_strip_tiff(w, h, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE,
                     zlib_stream(flat, 9)));
  ASSERT_EQ(cut_match.ok, 1);
  EXPECT_NE(cut_match.px[cut_match.px.size() - 4], 0x80);
}

// Deflate strips found by fuzzing that libtiff decodes and zlib judges
// otherwise: the rows give up, leaving them to the decoder, or are its rows.
TEST(TiffRows, DeflateStripsTheFuzzerFound) {
  const std::string here = __FILE__;
  const std::string dir = here.substr(0, here.rfind('/')) + "/regressions/";
  for (const char *name : {"tiff-deflate-strip-longer-than-its-rows.tif",
                           "tiff-deflate-lengths-zlib-refuses.tif",
                           "tiff-deflate-grey16-checksum-unread.tif",
                           "tiff-deflate-planes-strip-end-unwritten.tif"}) {
    SCOPED_TRACE(name);
    const Bytes file = vt::read_bytes(dir + name);
    ASSERT_FALSE(file.empty());
    const Decoded whole = decode_whole(file);
    ASSERT_EQ(whole.ok, 1) << whole.why;
    for (int step : {16, 3}) {
      const Rows rows = read_rows(file, step);
      ASSERT_EQ(rows.opened, 1);
      if (rows.ok) {
        EXPECT_TRUE(rows.px == whole.px);
      } else {
        EXPECT_EQ(rows.unsure, kRowsInflate) << "gave up sure of a file the decoder decodes";
      }
    }
  }
}

TEST(TiffRows, GiveUpWhereTheDecoderFails) {
  vt::TempDir dir;
  vt::tiff_layout l = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 4);
  l.width = 200;
  l.height = 120;
  const Bytes good = vt::tiff_write_layout(dir / "in.tif", l, 5);
  ASSERT_FALSE(good.empty());
  // Strip data damaged late in the image: the first rows still come.
  Bytes damaged = good;
  for (size_t i = damaged.size() * 3 / 4; i < damaged.size() * 3 / 4 + 64; ++i) damaged[i] ^= 0x5A;
  ASSERT_EQ(decode_whole(damaged).ok, 0);
  const Rows rows = read_rows(damaged, 16);
  ASSERT_EQ(rows.opened, 1);
  EXPECT_EQ(rows.ok, 0);
}

// A picture of RGBA rows: gradients and noise, alpha below 255 from row
// `alpha_from` on (never, when past the height).
Bytes picture(int w, int h, int alpha_from) {
  Bytes px(size_t(w) * size_t(h) * 4);
  uint32_t s = uint32_t(w * 31 + h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t *p = px.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      s = s * 1664525u + 1013904223u;
      p[0] = uint8_t(x * 255 / std::max(w - 1, 1) + (s >> 29));
      p[1] = uint8_t(y * 3 + (s >> 28));
      p[2] = uint8_t((x ^ y) + (s >> 30));
      p[3] = y >= alpha_from && (x + y) % 5 == 0 ? uint8_t((x * 7) & 255) : 255;
    }
  return px;
}

// The rows of an image in bands of the given sizes, in turn (rewind
// counted).
struct Split {
  const Bytes *px;
  int w, h;
  std::vector<int> sizes;
  int y = 0, k = 0, rewinds = 0;
};

int next_split(void *ctx, const unsigned char **rows) {
  Split *s = static_cast<Split *>(ctx);
  if (s->y == s->h) return 0;
  const int n = std::min(s->sizes[size_t(s->k++) % s->sizes.size()], s->h - s->y);
  *rows = s->px->data() + size_t(s->y) * size_t(s->w) * 4;
  s->y += n;
  return n;
}

int rewind_split(void *ctx) {
  Split *s = static_cast<Split *>(ctx);
  s->y = s->k = 0;
  ++s->rewinds;
  return 1;
}

TEST(TiffBandWriter, GivesTheWholeWritersBytesInFilesAndMemory) {
  vt::TempDir dir;
  const Bytes icc = vt::icc_profile(700);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  container_out out;
  out.icc = icc.data();
  out.icc_size = icc.size();
  out.xmp = reinterpret_cast<const unsigned char *>(xmp.data());
  out.xmp_size = xmp.size();
  struct Case {
    const char *what;
    int w, h, alpha_from;
    std::vector<int> sizes;
    int rewinds;
  };
  const Case cases[] = {
      {"opaque, bands that split strips", 333, 250, 1 << 30, {16, 48, 7}, 0},
      {"alpha in the first band", 120, 90, 0, {32}, 1},
      {"alpha in the last band", 400, 300, 290, {64}, 1},
      {"alpha in the last row", 64, 65, 64, {16}, 1},
      {"one row", 5000, 1, 1 << 30, {16}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes px = picture(c.w, c.h, c.alpha_from);
    Bytes expected;
    const rgba_image image = {c.w, c.h, const_cast<uint8_t *>(px.data())};
    ASSERT_EQ(encode_tiff(collect, &expected, image, out), 1);
    // Memory.
    Split split = {&px, c.w, c.h, c.sizes};
    tiff_band_dest mem;
    ASSERT_EQ(encode_tiff_bands(&mem, c.w, c.h, {&split, next_split, rewind_split}, out), 1);
    EXPECT_EQ(Bytes(mem.data, mem.data + mem.size), expected);
    EXPECT_EQ(split.rewinds, c.rewinds);
    VELLUM_FREE(mem.data);
    // A file, with bytes before the TIFF that stay as they are.
    const std::string path = dir / "o.tif";
    FILE *f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    fputs("head", f);
    fflush(f);
    Split again = {&px, c.w, c.h, c.sizes};
    tiff_band_dest file;
    file.fd = fileno(f);
    file.base = 4;
    ASSERT_EQ(encode_tiff_bands(&file, c.w, c.h, {&again, next_split, rewind_split}, out), 1);
    EXPECT_EQ(file.data, nullptr);
    fclose(f);
    Bytes want = {'h', 'e', 'a', 'd'};
    want.insert(want.end(), expected.begin(), expected.end());
    EXPECT_EQ(vt::read_bytes(path), want);
    EXPECT_EQ(file.size, expected.size());
  }
}

TEST(TiffBandWriter, FailsWhereTheSourceFailsOrCannotRewind) {
  const Bytes px = picture(50, 40, 20);
  Split split = {&px, 50, 40, {16}};
  tiff_band_dest mem;
  // Alpha in the second band, with no way to start the rows again.
  EXPECT_EQ(encode_tiff_bands(&mem, 50, 40, {&split, next_split, nullptr}, {}), 0);
  EXPECT_EQ(mem.data, nullptr);
  const auto failing = [](void *, const unsigned char **) { return -1; };
  EXPECT_EQ(encode_tiff_bands(&mem, 50, 40, {nullptr, failing, nullptr}, {}), 0);
  EXPECT_EQ(mem.data, nullptr);
}

class TiffJob : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  Bytes png(int w, int h, int alpha_from) {
    const Bytes px = picture(w, h, alpha_from);
    Bytes b;
    EXPECT_EQ(png_write_stb(collect, &b, w, h, 4, px.data(), w * 4), 1);
    return b;
  }
  Bytes jpeg(int w, int h, bool with_meta) {
    vt::Image img(w, h);
    img.px = picture(w, h, 1 << 30);
    const std::string path = dir_ / "src.jpg";
    EXPECT_TRUE(vt::write_jpg(path, img, 90));
    Bytes b = vt::read_bytes(path);
    unlink(path.c_str());
    if (!with_meta) return b;
    Bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    const Bytes profile = vt::icc_profile(700);
    icc.insert(icc.end(), profile.begin(), profile.end());
    Bytes segments = vt::jpeg_segment(0xE1, vt::exif_payload(vt::orientation_block(6)));
    const Bytes app2 = vt::jpeg_segment(0xE2, icc);
    segments.insert(segments.end(), app2.begin(), app2.end());
    return vt::jpeg_insert(b, segments);
  }
  Bytes tiff(vt::tiff_layout l, bool with_meta) {
    if (with_meta) {
      l.icc = vt::icc_profile(900);
      l.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><r>kept</r></x:xmpmeta>";
    }
    const Bytes b = vt::tiff_write_layout(dir_ / "src.tif", l, 21);
    unlink((dir_ / "src.tif").c_str());
    return b;
  }
  vt::TempDir dir_;
};

TEST_F(TiffJob, BandsEqualTheWholeImage) {
  vt::tiff_layout rgb = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 3);
  rgb.width = 700, rgb.height = 900;  // several bands, strips across band edges
  vt::tiff_layout rgba = make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_ADOBE_DEFLATE, 0);
  rgba.width = 301, rgba.height = 199;
  rgba.tile_width = rgba.tile_height = 32;
  rgba.extra = EXTRASAMPLE_UNASSALPHA;
  vt::tiff_layout oriented = make(PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_NONE, 7);
  oriented.orientation = 8;
  vt::tiff_layout turned = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 8);
  turned.width = 130, turned.height = 75;
  turned.orientation = 6;
  vt::tiff_layout mirrored = turned;
  mirrored.orientation = 2;
  // One LZW strip, and strips of 200 rows, read a row at a time.
  vt::tiff_layout one_strip = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0);
  one_strip.width = 333, one_strip.height = 701;
  one_strip.predictor = PREDICTOR_HORIZONTAL;
  // One deflate strip with the predictor, and old-deflate strips of 300 rows.
  vt::tiff_layout deflate_strip = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 0);
  deflate_strip.width = 401, deflate_strip.height = 603;
  deflate_strip.predictor = PREDICTOR_HORIZONTAL;
  vt::tiff_layout deflate_tall = make(PHOTOMETRIC_MINISBLACK, 1, 8, COMPRESSION_DEFLATE, 300);
  deflate_tall.width = 257, deflate_tall.height = 650;
  vt::tiff_layout tall_alpha = make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_PACKBITS, 200);
  tall_alpha.width = 250, tall_alpha.height = 450;
  tall_alpha.extra = EXTRASAMPLE_UNASSALPHA;
  struct Case {
    const char *what;
    Bytes input;
    int out_format;
    const char *name;
    bool kept = false;  // metadata kept, pixels as stored
  };
  const Case cases[] = {
      {"TIFF to TIFF", tiff(rgb, false), FMT_TIFF, "o.tif"},
      {"TIFF with alpha to TIFF, profile and XMP", tiff(rgba, true), FMT_TIFF, "o.tiff", true},
      {"TIFF to JPEG, profile and XMP", tiff(rgb, true), FMT_JPEG, "o.jpg", true},
      {"TIFF with alpha to PNG", tiff(rgba, false), FMT_PNG, "o.png"},
      {"TIFF kept as stored with its orientation", tiff(oriented, true), FMT_TIFF, "o.tif", true},
      {"TIFF turned upright", tiff(turned, false), FMT_TIFF, "o.tif"},
      {"TIFF mirrored upright", tiff(mirrored, false), FMT_JPEG, "o.jpg"},
      {"TIFF of one strip to TIFF", tiff(one_strip, false), FMT_TIFF, "o.tif"},
      {"TIFF of one strip to JPEG, profile and XMP", tiff(one_strip, true), FMT_JPEG, "o.jpg",
       true},
      {"TIFF of one deflate strip to TIFF", tiff(deflate_strip, false), FMT_TIFF, "o.tif"},
      {"TIFF of one deflate strip to JPEG, profile and XMP", tiff(deflate_strip, true), FMT_JPEG,
       "o.jpg", true},
      {"TIFF of tall deflate strips to JPEG", tiff(deflate_tall, false), FMT_JPEG, "o.jpg"},
      {"TIFF of tall strips with alpha to TIFF", tiff(tall_alpha, false), FMT_TIFF, "o.tif"},
      {"TIFF of tall strips with alpha to PNG", tiff(tall_alpha, true), FMT_PNG, "o.png", true},
      {"JPEG to TIFF", jpeg(640, 480, false), FMT_TIFF, "o.tif"},
      {"JPEG with profile and EXIF to TIFF", jpeg(333, 251, true), FMT_TIFF, "o.tif", true},
      {"PNG opaque to TIFF", png(700, 500, 1 << 30), FMT_TIFF, "o.tif"},
      {"PNG with alpha in a late band to TIFF", png(700, 500, 480), FMT_TIFF, "o.tif"},
      {"PNG with alpha from the start to TIFF", png(97, 61, 0), FMT_TIFF, "o.tif"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (vt::skip_without_bands(c.input)) continue;
    ASSERT_FALSE(c.input.empty());
    job j;
    j.text = "(c) 2026";
    j.position = VELLUM_POS_BOTTOM_RIGHT;
    j.font_size = 24;
    j.opacity = 0.7f;
    j.format = c.out_format;
    if (c.kept) {
      j.auto_orient = false;
      j.metadata = metadata_mode::all;
    }
    const Bytes expected = vt::whole_pipeline(j, c.input, c.out_format);
    ASSERT_FALSE(expected.empty());
    int rc = 0;
    EXPECT_EQ(vt::banded(j, c.input, &rc), expected);
    EXPECT_EQ(rc, 1) << vellum_last_error();
    j.format = 0;  // the format from the file's name
    EXPECT_EQ(vt::banded_file(j, c.input, dir_, c.name, &rc), expected);
    EXPECT_EQ(rc, 1) << vellum_last_error();
  }
}

TEST_F(TiffJob, OtherCodecsAreLeftToTheWholeImage) {
  if (!vt::tiff_has_codec(COMPRESSION_ZSTD)) GTEST_SKIP() << "this libtiff has no ZSTD";
  job j;
  j.text = "x";
  int rc = 0;
  vt::banded(j, tiff(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ZSTD, 8), false), &rc);
  EXPECT_EQ(rc, -1);
}

TEST_F(TiffJob, DamagedAndCutFilesEndAsTheWholeImage) {
  vt::tiff_layout l = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_ADOBE_DEFLATE, 16);
  l.width = 600, l.height = 900;  // several bands, so a run gives up after writing
  const Bytes good = tiff(l, false);
  ASSERT_FALSE(good.empty());
  Bytes damaged = good;
  for (size_t i = damaged.size() * 3 / 4; i < damaged.size() * 3 / 4 + 64; ++i) damaged[i] ^= 0x5A;
  Bytes cut = good;
  cut.resize(cut.size() * 9 / 10);
  Bytes header = good;
  header.resize(6);
  // One LZW strip read a row at a time, damaged in its last rows.
  vt::tiff_layout one = make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 0);
  one.width = 500, one.height = 800;
  Bytes one_damaged = tiff(one, false);
  ASSERT_FALSE(one_damaged.empty());
  for (size_t i = one_damaged.size() * 4 / 5; i < one_damaged.size() * 4 / 5 + 64; ++i)
    one_damaged[i] ^= 0x5A;
  struct Case {
    const char *what;
    Bytes input;
  };
  const Case cases[] = {{"damaged strip", damaged},
                        {"cut file", cut},
                        {"cut header", header},
                        {"damaged end of one strip", one_damaged}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = dir_ / "in.tif", out = dir_ / "out.tif";
    ASSERT_TRUE(vt::write_bytes(in, c.input));
    job j;
    j.text = "x";
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    // The whole image's own result: decoded here without the bands.
    unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(c.input.size()));
    memcpy(data, c.input.data(), c.input.size());
    rgba_image image = {0, 0, nullptr};
    int format = 0;
    ASSERT_EQ(decode_image(data, c.input.size(), in.c_str(), &image, &format, nullptr, true,
                           metadata_mode::none, nullptr), 0);
    const std::string why = vellum_last_error();
    clear_err();
    EXPECT_EQ(run_job_in_bands(j, c.input.data(), c.input.size()), -1);
    EXPECT_STREQ(vellum_last_error(), "");
    EXPECT_EQ(vt::list_dir(dir_.path()), (std::vector<std::string>{"in.tif"}));
    EXPECT_EQ(run_job(j), 0);
    EXPECT_EQ(std::string(vellum_last_error()), why);
    EXPECT_EQ(vt::list_dir(dir_.path()), (std::vector<std::string>{"in.tif"}));
  }
}

TEST_F(TiffJob, AnOutputThatFailsFailsAsInTheWholeImage) {
  const Bytes input = tiff(make(PHOTOMETRIC_RGB, 3, 8, COMPRESSION_LZW, 4), false);
  const std::string in = dir_ / "in.tif", out = dir_ / "missing/out.tif";
  ASSERT_TRUE(vt::write_bytes(in, input));
  job j;
  j.text = "x";
  j.input_path = in.c_str();
  j.output_path = out.c_str();
  EXPECT_EQ(run_job_in_bands(j, input.data(), input.size()), 0);
  EXPECT_EQ(std::string(vellum_last_error()), "failed to write image to " + out);
}

TEST_F(TiffJob, AllocationFailuresFailCleanlyOrGiveTheSameBytes) {
  // Alpha from the first band: the writer starts again as RGBA, the reader
  // rewound; a file and memory.
  // Strips of 5 rows, and one LZW and one deflate strip read a row at a time.
  vt::tiff_layout l = make(PHOTOMETRIC_RGB, 4, 8, COMPRESSION_LZW, 5);
  l.width = 64, l.height = 80;
  l.extra = EXTRASAMPLE_UNASSALPHA;
  vt::tiff_layout one = l;
  one.rows_per_strip = 0;
  vt::tiff_layout one_deflate = one;
  one_deflate.compression = COMPRESSION_ADOBE_DEFLATE;
  const Bytes inputs[] = {tiff(l, true), tiff(one, true), tiff(one_deflate, true)};
  const char *const names[] = {"strips of 5 rows", "one strip", "one deflate strip"};
  const std::string in = dir_ / "in.tif", out = dir_ / "out.tif";
  for (int c = 0; c < 6; ++c) {
    const bool to_file = c % 2 == 0;
    const Bytes &input = inputs[c / 2];
    SCOPED_TRACE(names[c / 2]);
    SCOPED_TRACE(to_file ? "file" : "memory");
    ASSERT_TRUE(vt::write_bytes(in, input));
    void *mem = nullptr;
    size_t size = 0;
    job j;
    j.text = "x";
    j.input_path = in.c_str();
    j.metadata = metadata_mode::all;
    if (to_file) {
      j.output_path = out.c_str();
    } else {
      j.output_data = &mem;
      j.output_size = &size;
    }
    const auto result = [&] {
      Bytes b = to_file ? vt::read_bytes(out)
                : mem     ? Bytes(static_cast<uint8_t *>(mem), static_cast<uint8_t *>(mem) + size)
                          : Bytes();
      VELLUM_FREE(mem);
      mem = nullptr;
      size = 0;
      unlink(out.c_str());
      return b;
    };
    ASSERT_EQ(run_job_in_bands(j, input.data(), input.size()), 1) << vellum_last_error();
    const Bytes expected = result();
    ASSERT_FALSE(expected.empty());
    fail_alloc::reset();
    ASSERT_EQ(run_job(j), 1) << vellum_last_error();
    const long calls = fail_alloc::calls();
    ASSERT_EQ(result(), expected);
    for (long k = 1; k <= calls; ++k) {
      SCOPED_TRACE(k);
      fail_alloc::reset();
      fail_alloc::fail_at(k);
      const int rc = run_job(j);
      const std::string err = vellum_last_error();
      const Bytes got = result();
      EXPECT_EQ(fail_alloc::live(), 0);
      EXPECT_EQ(vt::list_dir(dir_.path()), (std::vector<std::string>{"in.tif"}));
      if (rc == 1) {
        EXPECT_EQ(got, expected);
        continue;
      }
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(err.rfind("cannot read file", 0) == 0 ||
                  err.rfind("cannot decode image", 0) == 0 ||
                  err.rfind("out of memory", 0) == 0 || err.rfind("failed to", 0) == 0)
          << err;
    }
    fail_alloc::reset();
  }
}

#else

TEST(TiffBands, NeedLibtiff) { GTEST_SKIP() << "this build has no libtiff"; }

#endif

}  // namespace
