// AVIF writer (libavif, VELLUM_WITH_LIBAVIF; an AV1 encoder in libavif).
//
// Quality 1-100 becomes one AV1 quantizer, q = ((100 - quality) * 63 + 50)
// / 100 (0 best, 63 worst; libavif's own mapping of its later quality
// setting, which libheif's AV1 plugins also use), for colour and alpha
// alike. Colour is YUV 4:2:0, 4:4:4 at quality 100; full range, BT.601
// matrix. An alpha plane is written only when some alpha is below 255.
// Speed is libavif's 0 (slowest) to 10; one thread. The profile, EXIF
// block (TIFF-structured, as container.h gives it) and XMP packet are
// carried. libavif and the AV1 encoder allocate with malloc, outside
// VELLUM_MALLOC: the YUV planes (1.5 bytes per pixel, 3 at 4:4:4, 1 more
// with alpha), the encoder's state and the finished file, which is handed
// to func whole (in pieces of at most 1 GiB).
#ifndef VELLUM_ENCODE_AVIF_H
#define VELLUM_ENCODE_AVIF_H

#include "container.h"

namespace vellum {

// Whether this build writes AVIF at all.
bool avif_can_encode();

// The AV1 quantizer that a quality (clamped to 1-100) stands for.
int avif_quantizer(int quality);

// A container_encoder (container.h).
int encode_avif(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out);

}  // namespace vellum

#endif
