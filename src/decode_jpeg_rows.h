// JPEG rows: the JPEG band reader (decode_jpeg.h) as a row_reader
// (decode_rows.h), for the band run of a job whose rows pass a turn or a
// shrink before the stamp (stream_rows.h). The rows are stb's pixels.
#ifndef VELLUM_DECODE_JPEG_ROWS_H
#define VELLUM_DECODE_JPEG_ROWS_H

#include <cstddef>

#include "decode_rows.h"

namespace vellum {

// Opens a row reader on the JPEG's n bytes (they outlive the reader).
// Reads give up wherever the band decoder fails or its scan data runs out:
// the whole image then decodes the file its own way and gives its own
// messages. Returns 1 when open, -1 when
// the band reader does not take the file (or memory ran out opening it).
// Leaves *meta empty.
int jpeg_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta);

}  // namespace vellum

#endif
