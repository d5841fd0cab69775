// Stream, PNG: a PNG in and PNG out with the default writer (or baseline
// JPEG out, flattened as the whole pipeline flattens), with nothing
// that turns or shrinks the image, decoded (decode_png_rows.h), stamped and
// encoded (encode_png_bands, encode_jpeg_bands) a band of rows at a time,
// so that its memory is the input's bytes, a band, the stamp's part and the
// coders' windows.
// The bytes are those of the whole-image pipeline. Wherever stb would fail
// or read the file its own way, the run is abandoned before its output is
// named and the whole-image pipeline runs the job.
#ifndef VELLUM_STREAM_PNG_H
#define VELLUM_STREAM_PNG_H

#include <cstddef>

#include "job.h"

namespace vellum {

// run_job_in_bands for a PNG input (data starts with PNG's signature): 1
// when done, 0 when the output failed (the message set), -1 when the job is
// not one for bands or the band run gave up (nothing written, no message).
int run_png_job_in_bands(const job &j, const unsigned char *data, size_t n);

}  // namespace vellum

#endif
