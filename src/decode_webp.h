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

namespace vellum {

// A container_decoder: 1 with the canvas's RGBA pixels (the first frame on
// a transparent canvas) and *meta filled (ICC; EXIF without an "Exif\0\0"
// prefix, when it is a TIFF structure; XMP; the EXIF orientation), or 0 with
// *why set; "this build cannot read WebP" without libwebp.
int decode_webp(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why);

}  // namespace vellum

#endif
