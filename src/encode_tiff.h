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

#include "container.h"

namespace vellum {

int encode_tiff(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out);

}  // namespace vellum

#endif
