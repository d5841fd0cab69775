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

}  // namespace vt

#endif
