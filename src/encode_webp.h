// The WebP encoder (libwebp, VELLUM_WITH_LIBWEBP): lossy at a quality of
// 1-100, or lossless (where quality is the effort, and transparent pixels
// keep their colour); alpha kept; the ICC profile, EXIF block (the TIFF
// structure as is) and XMP packet as ICCP, EXIF and XMP chunks of an
// extended (VP8X) file. libwebp encodes into its own memory; the finished
// file is handed to func in one piece.
#ifndef VELLUM_ENCODE_WEBP_H
#define VELLUM_ENCODE_WEBP_H

#include "container.h"

namespace vellum {

// WebP's largest side.
constexpr int kWebpMaxSide = 16383;

// A container_encoder: 1 with the whole file written through func, or 0
// with nothing written (a side above kWebpMaxSide, a quality outside 1-100,
// out of memory, no libwebp in this build).
int encode_webp(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out);

}  // namespace vellum

#endif
