// Optimized Huffman tables and progressive scans through libjpeg, as a
// lossless rewrite of a baseline stream: libjpeg reads its quantised
// coefficients and writes them again with other entropy coding, so the
// file decodes to exactly the pixels of the baseline one. Compiled only in
// builds with libjpeg (VELLUM_WITH_LIBJPEG).
#ifndef VELLUM_ENCODE_JPEG_TURBO_H
#define VELLUM_ENCODE_JPEG_TURBO_H

#include <cstddef>

#include "encode_jpeg.h"

namespace vellum {

#if VELLUM_HAVE_LIBJPEG
// Rewrites the baseline JPEG stream data[0..size) with optimal Huffman
// tables and/or progressive scans (whose tables are always optimal) and
// hands the new file to `func`, in order, once it is whole. The JFIF APP0
// segment stays right after SOI. Returns 1, or 0 with the error text set
// (nothing written); libjpeg's errors come back here, never to exit().
int jpeg_transcode(jpeg_write_func *func, void *context, const unsigned char *data, size_t size,
                   bool optimize, bool progressive);
#endif

}  // namespace vellum

#endif
