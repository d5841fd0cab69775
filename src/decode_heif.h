// HEIF and HEIC input through libheif (VELLUM_WITH_LIBHEIF): the primary
// image (grids whole, alpha, any depth made 8-bit) with its profile, EXIF and
// XMP. Without libheif the decoder refuses every file.
#ifndef VELLUM_DECODE_HEIF_H
#define VELLUM_DECODE_HEIF_H

#include <cstddef>
#include <cstdint>

#include "container.h"
#include "decode_rows.h"

namespace vellum {

// A container_decoder. libheif turns the pixels as the file's irot and imir
// say (its API gives no way to read them apart), so meta->orientation is
// always 1 and the EXIF Orientation, which those boxes override, is not
// applied again.
int decode_heif(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why);

// The primary image as a row reader (decode_rows.h), with *meta as
// decode_heif fills it and its pixels exactly: decoded whole by libheif to
// its planar 8-bit RGB (which decode_heif's interleaved pixels are copied
// from), interleaved a band at a time. Declines (-1) deeper samples, what
// the whole decoder refuses, and whatever libheif fails at or throws; 0
// when memory runs out before the decode.
int heif_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta);

// The most pixels a HEIF file of `size` bytes is taken to hold; larger
// claims are refused before decoding.
uint64_t heif_max_pixels(size_t size);

}  // namespace vellum

#endif
