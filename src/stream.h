// Stream: a job run band by band. A JPEG in, with nothing that turns or
// shrinks the image, into any format written in bands (encodes_in_bands),
// is decoded, stamped and encoded a band of MCU rows at a time, so that its
// memory is a few bands and the stamp's part (and what the decoder keeps of
// a file of several scans, such as a progressive file's coefficients)
// instead of the whole image; an input a row reader takes likewise
// (stream_rows.h), and a JPEG that turns or shrinks through its stages. The
// bytes are those of the whole-image pipeline.
#ifndef VELLUM_STREAM_H
#define VELLUM_STREAM_H

#include <cstddef>

#include "image.h"
#include "job.h"
#include "stamp.h"
#include "stamp_effects.h"

namespace vellum {

struct band_source;
struct container_meta;

// Runs the job band by band when it can, on the input's n bytes at `data`
// (read, never written). Returns 1 when done, 0 when it failed (the message
// and its kind set), and -1 when the job is not one for bands or a step
// before the first byte of output refused it: nothing is written then, and
// the whole-image pipeline runs the job (and gives its messages).
// Where `owned` is given, *owned is the heap block that holds the input:
// the run may free it (setting *owned to NULL) once every row has been
// read, and then never returns -1; or, having given back some of its pages
// (a turn's single read), free it and return -1, the file then to be read
// again.
int run_job_in_bands(const job &j, const unsigned char *data, size_t n,
                     void **owned = nullptr);

// The job's stamp made once for all bands of an image of width x height,
// as stamped: a template (template=yes) is filled first as run_job fills
// it, from the input's EXIF block (a container's, from `meta`; else read
// from the input's n bytes at `data`); a text that comes out empty stamps
// nothing. Returns 1 when made, 0 when the template cannot be filled or
// the stamp cannot be made (the whole pipeline's message set), -1 when
// memory runs out copying the EXIF block (a failure of the decode stage in
// the whole pipeline; no message set).
int prepare_band_stamp(const job &j, int width, int height, const unsigned char *data, size_t n,
                       const container_meta *meta, stamp_part *out);

// Automatic colour in a band run: every copy is chosen before a row under
// it is stamped. The run reads `lookahead` rows past each band before it
// stamps the band (rows under a copy that the band holds), each row added
// to the sums as it is read; where that many rows are too many to hold
// (lookahead -1), a first pass over the rows chooses every copy
// (choose_band_colors) and the stamped pass reads no row ahead.
struct band_colors {
  auto_color_sums sums;
  bool active = false;      // the stamp has automatic colour
  bool first_pass = false;  // the rows are read, not stamped
  int lookahead = 0;
};

// Starts automatic colour for an image of width x height read in bands of
// band_rows rows `stride` bytes long, when the stamp has it. Returns 0 when
// memory runs out.
int begin_band_colors(int width, int height, size_t stride, int band_rows, stamp_part *stamp,
                      band_colors *c);

// Adds rows [y, y + rows.height) of the image, just read, to the sums.
void band_colors_read(band_colors *c, const rgba_image &rows, int y);

// The rows read again from the first: sums not yet complete start again.
// Returns 0 when memory runs out.
int band_colors_rewind(band_colors *c);

// The first pass (lookahead -1): the rows that `source` hands over while
// c->first_pass is set (read, not stamped), down to the last copy's last
// row, then the source rewound. Returns 1, or 0 when the source failed or
// memory ran out (the whole pipeline then runs the job).
int choose_band_colors(const band_source &source, band_colors *c);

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
