// Stream stages: what a band run does to the decoded rows before the stamp,
// as the whole pipeline does it to the decoded image — the EXIF turn, then
// the shrink — each a row_reader (decode_rows.h) over the reader before it,
// so that the band run reads the rows as stamped from the last one.
#ifndef VELLUM_STREAM_STAGES_H
#define VELLUM_STREAM_STAGES_H

#include <cstddef>

#include "decode_rows.h"

namespace vellum {

// Told, as a stage reads the whole input once, how far into the input's
// bytes the reader has gone for good (its input_used): drop(ctx, upto) may
// give back the bytes below upto, which nothing reads again.
struct input_release {
  void *ctx;
  void (*drop)(void *ctx, size_t upto);
};

// The rows of `inner` turned upright as the EXIF orientation (2 to 8) says,
// in out (the upright width and height). A mirror left to right is done a
// row at a time; every other turn reads the whole image here into one block
// (never a second copy; 3 bytes a pixel while every alpha is 255), closes
// inner as soon as it has, and hands out its upright rows a band at a time
// (orient_gather). With `release`, it tells it how far inner has read, as
// it reads. On success out owns inner (its close closes both); otherwise
// inner is left as it was given. Returns 1, or 0 when the inner reader
// gives up, memory runs out or the image is too large for one block (the
// whole image then decides).
int turn_rows_open(const row_reader &inner, int orientation, row_reader *out,
                   const input_release *release = nullptr);

// The rows of `inner` shrunk to width x height (1 to the inner sides, one
// of them smaller) by row_shrinker (resize.h), in exactly shrink_image's
// pixels; its memory is the filter's window of rows and a few source rows.
// Ownership as for turn_rows_open. Returns 1, or 0 when memory runs out.
int shrink_rows_open(const row_reader &inner, int width, int height, row_reader *out);

}  // namespace vellum

#endif
