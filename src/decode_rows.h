// Decode rows: an input decoded top to bottom a few rows at a time, in
// exactly the RGBA pixels (straight alpha) that its whole-image decoder
// gives, so that a job can be stamped and encoded band by band
// (stream.h). Each format that can be read this way offers a
// row_reader_open; the reader declines, or gives up on, whatever the
// whole-image decoder might read its own way, and the whole image then
// decides (its pixels, its messages).
#ifndef VELLUM_DECODE_ROWS_H
#define VELLUM_DECODE_ROWS_H

#include <cstddef>

#include "container.h"

namespace vellum {

// An open reader. The band loop asks for rows in order and never past the
// height: read(ctx, dst, stride, rows) decodes exactly `rows` further rows
// into dst, rows `stride` bytes apart, and returns 1, or 0 when it gives up
// (the data is damaged, cut short, or read otherwise by the whole-image
// decoder; memory ran out): nothing has been written then and the whole
// image runs the job. rewind(ctx) starts again from the first row (1, or
// 0 when it gives up). close(ctx) frees the reader; it is always called
// once the open has succeeded. input_used(ctx), where a reader offers it,
// is the offset in the input below which no further read (short of a
// rewind) looks at the bytes.
struct row_reader {
  void *ctx = nullptr;
  int width = 0, height = 0;
  int (*read)(void *ctx, unsigned char *dst, size_t stride, int rows) = nullptr;
  int (*rewind)(void *ctx) = nullptr;
  void (*close)(void *ctx) = nullptr;
  size_t (*input_used)(void *ctx) = nullptr;
};

// Opens a reader on the input's n bytes (read, never written; they outlive
// the reader). A container format fills *meta as its whole-image decoder
// does (the profile, the EXIF and XMP blocks, the orientation still to
// apply); stb's formats leave it empty. Returns 1 when open, 0 when memory
// ran out before anything was read (the job then fails with the decode
// stage's "out of memory"), -1 when the file is not one the reader takes.
typedef int row_reader_open(const unsigned char *data, size_t n, row_reader *out,
                            container_meta *meta);

}  // namespace vellum

#endif
