// Stream, by rows: a job whose input a row reader takes (decode_rows.h: a
// PNG through decode_png_rows, a JPEG that turns or shrinks through
// decode_jpeg_rows, and each container format that offers one), decoded,
// turned and shrunk (stream_stages.h), stamped and encoded a band of rows at
// a time into any format written in bands (encodes_in_bands), so that its
// memory is the input's bytes, a band, the stamp's part, the coders' own
// state, the shrink's window and, for a turn, one copy of the decoded
// image. The bytes are those of the whole-image pipeline. Wherever the reader gives up, the run is abandoned
// before its output is named and the whole-image pipeline runs the job.
#ifndef VELLUM_STREAM_ROWS_H
#define VELLUM_STREAM_ROWS_H

#include <cstddef>

#include "decode_rows.h"
#include "job.h"

namespace vellum {

// An input format read by rows: how to open its reader, the format the
// output takes when nothing names one (0: the format sniff_format gives the
// input, by its name), and the reason the whole-image decoder gives when
// memory runs out at its start.
struct rows_input {
  row_reader_open *open;
  int default_format;
  const char *out_of_memory;
  bool container;  // the profile and metadata come from the reader's meta
};

// The row input for the data, by its signature; NULL when none takes it.
const rows_input *rows_input_for(const unsigned char *data, size_t n);

// The JPEG band reader as a row input (a JPEG job that turns or shrinks).
const rows_input &jpeg_rows_input();

// run_job_in_bands for an input read by rows: 1 when done, 0 when the job
// failed (the message set), -1 when the job is not one for bands or the
// band run gave up (nothing written, no message).
// `owned` as for run_job_in_bands.
int run_rows_job_in_bands(const job &j, const unsigned char *data, size_t n,
                          const rows_input &input, void **owned = nullptr);

}  // namespace vellum

#endif
