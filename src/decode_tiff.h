// TIFF decoder (libtiff, VELLUM_WITH_LIBTIFF): the first page of a TIFF
// file in memory, as 8-bit RGBA with straight alpha.
//
// Strips and tiles, contiguous or separate planes, 1 to 16 bits per sample,
// grey, RGB, palette, YCbCr, CMYK and the rest that libtiff's RGBA reader
// takes. 16-bit samples of grey and RGB images keep their high byte, as
// stb_image does for 16-bit PNG. Alpha (the first extra sample) comes out
// straight whether the file stores it associated or not; an image without
// alpha has 255 throughout.
//
// The pixels are returned as stored: the Orientation tag goes to
// meta->orientation and is not applied. The ICC profile (ICCProfile tag) and
// the XMP packet (XMLPacket tag) go to meta; the EXIF IFD is not read, so
// meta->exif stays NULL.
//
// Before any pixel buffer is made, the image's claim (its uncompressed
// size) is checked against what its strips' or tiles' bytes, clamped to the
// file, can hold at the compression's best ratio; a claim beyond that is
// refused with "header claims more pixels than the file holds". Messages of
// libtiff are dropped per handle (the process-wide handlers are untouched),
// and no single allocation of libtiff's may exceed a bound taken from the
// file's size.
//
// Without libtiff in the build it returns 0 with "this build cannot read
// TIFF".
#ifndef VELLUM_DECODE_TIFF_H
#define VELLUM_DECODE_TIFF_H

#include <cstddef>

#include "container.h"
#include "decode_rows.h"

namespace vellum {

int decode_tiff(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why);

// The same pixels a few rows at a time, as a row_reader (decode_rows.h): the
// same open, claims check, limits and put routines, libtiff's RGBA reader
// run over whole strips or tile rows at a time (its row offset at the first
// row of each), so that each strip or tile is decoded once. Strips of more
// than 64 rows (one strip for the whole image, say) are read a row at a
// time instead, each row put through the decoder's put routine: LZW by
// libtiff's scanline reads (contiguous samples), PackBits and uncompressed
// rows from the file's bytes as libtiff decodes a whole strip (contiguous
// or separate planes), so memory is a row and the strip's coded bytes (LZW)
// or a row (the others); deflate strips of any height (8-bit horizontal
// predictor or none) are inflated here a row at a time too. Subsampled YCbCr, LZW planes and
// deflate with other predictors keep the whole strips. *meta is filled as
// decode_tiff fills it. Taken: the codecs that fill every strip they decode
// or fail (none, LZW, deflate, PackBits, JPEG) in every layout the decoder
// reads without a flip; the rest, and every file decode_tiff refuses, are
// declined (-1). A read gives up where the decoder fails, and on a deflate
// strip where the decoder's judgement cannot be told from zlib's
// (tiff_rows_left_to_decoder). Returns 0 when memory runs out for its
// raster.
int tiff_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta);

// True where the reader (its ctx) gave up on a deflate strip whose rows the
// decoder may still decode: zlib refused what libdeflate may take, or the
// rows hang on bytes libdeflate reads as zeros or leaves unwritten.
bool tiff_rows_left_to_decoder(const void *ctx);

// The largest deflate strip the row reader inflates whole with libdeflate,
// as the decoder does (4 MiB); a larger one is inflated a row at a time
// with zlib. Tests lower it to reach the row path on small files.
extern uint64_t tiff_whole_strip_bytes;

}  // namespace vellum

#endif
