// TIFF encoder (libtiff, VELLUM_WITH_LIBTIFF): one page, 8 bits per sample,
// deflate with the horizontal predictor, strips of about 64 KiB.
//
// RGB when every alpha is 255, else RGBA with the alpha an unassociated
// extra sample. The ICC profile goes into the ICCProfile tag and the XMP
// packet into the XMLPacket tag. The EXIF block is not carried: TIFF
// output has no EXIF IFD. The file is built in one growing memory block
// (VELLUM_REALLOC) and handed to func in one call.
//
// Returns 0 when it cannot (out of memory, a file beyond 2 GiB, no libtiff in
// this build).
#ifndef VELLUM_ENCODE_TIFF_H
#define VELLUM_ENCODE_TIFF_H

#include <cstdint>

#include "container.h"

namespace vellum {

struct band_source;

int encode_tiff(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out);

// Where encode_tiff_bands writes: a regular file, written in place from
// `base` on (libtiff's seeks back are writes at their offsets, so nothing
// of the file is held in memory), or, with fd -1, a memory block it makes
// and hands over in `data` (VELLUM_MALLOC, the caller's to free). `size`
// is the file's length; `error` the errno of a failed file write.
struct tiff_band_dest {
  int fd = -1;
  uint64_t base = 0;
  unsigned char *data = nullptr;
  uint64_t size = 0;
  int error = 0;
};

// The bytes of encode_tiff on a width x height image whose rows come band
// by band from the source (encode.h), each strip written as the bands fill
// it. RGB until a pixel that is not opaque comes; then the file is cut back
// and the source rewound, and the rows are written again as RGBA. Returns
// 0 as encode_tiff does, or when the source fails or cannot rewind.
int encode_tiff_bands(tiff_band_dest *to, int width, int height, const band_source &source,
                      const container_out &out);

}  // namespace vellum

#endif
