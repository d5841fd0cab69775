// The WebP decoder (libwebp, VELLUM_WITH_LIBWEBP): lossy, lossless and
// alpha, the first frame of an animation placed on its canvas, and the
// ICCP, EXIF and XMP chunks.
//
// The claims check: the canvas's size (WebPGetFeatures) against the bytes of
// the first frame's bitstream, before any pixel buffer is made.
//   * Lossy (VP8): every 16x16 macroblock codes its luma and chroma modes
//     with fixed probabilities, at least 1.6 bits together; the bound takes
//     1 bit per macroblock of the canvas, times kCompressedSafety.
//   * Lossless (VP8L): a stream whose prefix codes each have one symbol
//     spends no bits on its pixels, so about 12 bytes describe an image of
//     any size (cwebp -z 0 writes a flat 16383 x 16383 image in 38 bytes).
//     The bound is 2^25 pixels per byte of the VP8L chunk, which refuses
//     only a header with next to no data behind it; a flat image of the
//     largest size still decodes.
// The decode itself writes into our block (WebPDecodeRGBAInto, straight
// alpha); libwebp's own buffers (for lossless, 4 bytes per pixel of the
// frame) come from its allocator.
#ifndef VELLUM_DECODE_WEBP_H
#define VELLUM_DECODE_WEBP_H

#include <cstddef>

#include "container.h"
#include "decode_rows.h"

namespace vellum {

// A container_decoder: 1 with the canvas's RGBA pixels (the first frame on
// a transparent canvas) and *meta filled (ICC; EXIF without an "Exif\0\0"
// prefix, when it is a TIFF structure; XMP; the EXIF orientation), or 0 with
// *why set; "this build cannot read WebP" without libwebp.
int decode_webp(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why);

// A row_reader_open (decode_rows.h) for the stills decode_webp decodes with
// one frame covering the canvas (VP8, VP8L, VP8X with or without ALPH): the
// rows are decode_webp's pixels, *meta filled as decode_webp fills it.
// libwebp's incremental decoder is given the frame's bytes a piece at a
// time, in place (no copy of the input), and writes into an anonymous
// mapping of the image's size, whose pages below the rows handed out are
// given back: memory is the rows decoded ahead and libwebp's own state (for
// lossless, 4 bytes a pixel; with alpha, the alpha plane). Declined (-1):
// animations, a frame smaller than the canvas, an image or ALPH chunk
// shorter than its header says, a lossy frame whose last token partition
// starts with 0xff (damaged: libwebp decodes it otherwise in pieces),
// whatever decode_webp refuses, no mapping.
// A read gives up where the data fails or ends before the rows.
int webp_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta);

// The same reader fed `piece` bytes at a time (0: the reader's own choice,
// about 16 rows' share of the bytes, 128 for lossless); tests and the
// fuzzer feed small pieces.
int webp_rows_reader_open_pieces(const unsigned char *data, size_t n, row_reader *out,
                                 container_meta *meta, size_t piece);

}  // namespace vellum

#endif
