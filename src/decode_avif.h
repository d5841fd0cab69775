// AVIF reader (libavif, VELLUM_WITH_LIBAVIF): the first image of the file
// as 8-bit RGBA, its colour profile, EXIF and XMP blocks, and the
// orientation that its irot and imir properties ask for.
#ifndef VELLUM_DECODE_AVIF_H
#define VELLUM_DECODE_AVIF_H

#include <cstddef>

#include "container.h"
#include "decode_rows.h"

namespace vellum {

// Whether this build reads AVIF at all.
bool avif_can_decode();

// The EXIF orientation code (1 to 8) of an irot angle (0 to 3, in quarter
// turns anti-clockwise) followed by an imir mode (0: top and bottom
// exchanged, 1: left and right exchanged, -1: no mirror).
int avif_orientation(int irot_angle, int imir_mode);

// A container_decoder (container.h). Depth 10 and 12 are scaled to 8 bits;
// premultiplied alpha is undone; no alpha plane gives alpha 255. The
// orientation comes from irot and imir alone: an EXIF Orientation tag in
// the EXIF block is left for the pipeline to ignore, as the properties
// are what the container applies. A claim of more pixels than the image
// data's bytes can hold at AV1's best compression is refused after the
// container is parsed and before any frame is decoded.
int decode_avif(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why);

// The same image as a row reader (decode_rows.h), for the band run: the
// container parsed and checked as decode_avif does at the open (*meta
// filled as it fills it), the frame decoded into libavif's planes at the
// first read, each read converting the rows asked for with the same
// libavif conversion, so the rows are decode_avif's pixels. A file that
// decode_avif would refuse is declined (-1) or given up on at the first
// read; 0 when memory runs out at the open. Without libavif it declines.
int avif_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta);

}  // namespace vellum

#endif
