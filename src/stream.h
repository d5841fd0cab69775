// Stream: a job run band by band. A JPEG in, with nothing that turns or
// shrinks the image, into any format written in bands (encodes_in_bands),
// is decoded, stamped and encoded a band of MCU rows at a time, so that its
// memory is a few bands and the stamp's part (and what the decoder keeps of
// a file of several scans, such as a progressive file's coefficients)
// instead of the whole image; an input a row reader takes likewise
// (stream_rows.h). The bytes are those of the whole-image pipeline.
#ifndef VELLUM_STREAM_H
#define VELLUM_STREAM_H

#include <cstddef>

#include "image.h"
#include "job.h"

namespace vellum {

// Runs the job band by band when it can, on the input's n bytes at `data`
// (read, never written). Returns 1 when done, 0 when it failed (the message
// and its kind set), and -1 when the job is not one for bands or a step
// before the first byte of output refused it: nothing is written then, and
// the whole-image pipeline runs the job (and gives its messages).
// Where `owned` is given, *owned is the heap block that holds the input:
// the run may free it (setting *owned to NULL) once every row has been
// read, and then never returns -1.
int run_job_in_bands(const job &j, const unsigned char *data, size_t n,
                     void **owned = nullptr);

// Whether the job's stamp is one the band runs cannot make once for all
// bands (the whole image then runs it).
bool band_job_declined(const job &j);

// Whether the writer of the format takes an image of this size; where it
// does not, the band runs decline and the whole pipeline refuses it with
// its message.
bool band_writer_takes(int format, int width, int height);

// Lays the image's pixels onto an opaque background colour: what an output
// without alpha shows, instead of the colour that transparent pixels
// happen to hold.
void flatten_onto(rgba_image *image, const int rgb[3]);

}  // namespace vellum

#endif
