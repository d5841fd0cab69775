// What tests ask of the codec libraries themselves, beyond the calls the
// library makes: files written by libheif's encoder, files written and read
// back by libtiff. It is a shared library of its own, linked to the codecs:
// the test programs' copies of the library open them on first use and
// define the functions it calls, so they never link the codecs themselves.
#ifndef VELLUM_TEST_CODEC_FIXTURES_H
#define VELLUM_TEST_CODEC_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// An HEVC file of RGBA pixels (their alpha dropped), lossless 4:4:4 with
// RGB matrix coefficients, carrying `orientation` (a heif_orientation) as
// irot and imir boxes and `icc` as its profile. Empty when libheif fails.
std::vector<uint8_t> heif_encode_rgb(const uint8_t *rgba, int width, int height, int orientation,
                                     const std::vector<uint8_t> &icc);

// A lossy HEVC file of RGBA pixels by libheif's encoder: `quality` 0-100,
// `chroma` "420", "422" or "444", the nclx matrix (1 BT.709, 6 BT.601) and
// range it is coded with, the alpha kept as an alpha image or dropped,
// `bits` 8 or 10 (10 from 8-bit samples shifted up), grey (monochrome, from
// the red channel). Empty when libheif fails.
struct heif_options {
  int quality = 80;
  const char *chroma = "420";
  int matrix = 6;
  bool full_range = true;
  bool alpha = false;
  int bits = 8;
  bool grey = false;
};
std::vector<uint8_t> heif_encode(const uint8_t *rgba, int width, int height,
                                 const heif_options &options);

// The fields of a TIFF file's first directory that the writer's tests check,
// as libtiff reads them.
struct tiff_fields {
  bool opened = false;
  uint16_t samples = 0, compression = 0, predictor = 0;
  uint32_t rows_per_strip = 0;
  std::vector<uint16_t> extra_samples;
};
tiff_fields tiff_read_fields(const std::string &path);

// A one-strip grey TIFF of side x side zeros with a libtiff compression
// code (deflate at level 9). False when libtiff fails.
bool tiff_write_flat_grey(const std::string &path, uint32_t side, uint16_t compression);

// A TIFF of one page in the given layout, written by libtiff into `path`
// and read back. Its samples are a pattern of `seed` over the strips' or
// tiles' bytes (any bytes are valid samples of these layouts); a palette
// file gets a colour map of its own. Empty when libtiff refuses the layout
// or cannot write it (a codec it was built without).
struct tiff_layout {
  uint32_t width = 45, height = 37;
  uint16_t photometric = 2;  // PHOTOMETRIC_RGB
  uint16_t samples = 3, bits = 8;
  uint16_t compression = 1;  // COMPRESSION_NONE
  uint16_t planar = 1;       // PLANARCONFIG_CONTIG
  uint16_t predictor = 0;    // none set
  uint32_t rows_per_strip = 0;                 // 0: the image in one strip
  uint32_t tile_width = 0, tile_height = 0;    // tiles where set
  uint16_t extra = 0;        // the extra sample's kind (EXTRASAMPLE_*), where one is kept
  uint16_t orientation = 1;
  uint16_t sub_h = 0, sub_v = 0;  // YCbCr subsampling, where set
  bool jpeg_rgb = false;          // JPEG given RGB rows to code as YCbCr
  bool small_colormap = false;    // a palette's entries all below 256 (an 8-bit map)
  std::vector<uint8_t> icc;
  std::string xmp;
};
std::vector<uint8_t> tiff_write_layout(const std::string &path, const tiff_layout &layout,
                                       uint32_t seed);

// Whether libtiff was built with the codec of this compression code.
bool tiff_has_codec(uint16_t compression);

}  // namespace vt

#endif
