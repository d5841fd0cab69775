// The WebP encoder (libwebp, VELLUM_WITH_LIBWEBP): lossy at a quality of
// 1-100, or lossless (where quality is the effort, and transparent pixels
// keep their colour); alpha kept; the ICC profile, EXIF block (the TIFF
// structure as is) and XMP packet as ICCP, EXIF and XMP chunks of an
// extended (VP8X) file. libwebp encodes into its own memory; the finished
// file is handed to func in one piece.
#ifndef VELLUM_ENCODE_WEBP_H
#define VELLUM_ENCODE_WEBP_H

#include "container.h"
#include "encode.h"

namespace vellum {

// WebP's largest side.
constexpr int kWebpMaxSide = 16383;

// A container_encoder: 1 with the whole file written through func, or 0
// with nothing written (a side above kWebpMaxSide, a quality outside 1-100,
// out of memory, no libwebp in this build).
int encode_webp(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out);

// encode_webp for a width x height image whose rows come band by band from
// source (bands of whole row pairs but for the last), lossy only: the same
// bytes as encode_webp on the whole image. Memory is the picture's planes
// (1.5 bytes a pixel, 2.5 once a band has a pixel that is not opaque), a
// band's import and libwebp's encoder. Returns 0 (nothing written) where
// encode_webp would, for lossless, and when the source fails.
int encode_webp_bands(container_write_func *func, void *context, int width, int height,
                      const band_source &source, const container_out &out);

}  // namespace vellum

#endif
