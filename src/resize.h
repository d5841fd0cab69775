// Resize: shrinking the decoded image to fit a maximum size before it is
// stamped, with a Lanczos-3 filter on alpha-weighted (premultiplied) pixels.
#ifndef VELLUM_RESIZE_H
#define VELLUM_RESIZE_H

#include "image.h"

namespace vellum {

// The size of a w x h image shrunk to fit inside max_w x max_h (a limit of 0
// or below: no limit on that axis), keeping its aspect ratio, never enlarged;
// each side at least 1. The side whose limit binds gets exactly that limit;
// the other is its exact scaled length rounded to nearest, halves up:
// floor(h * max_w / w + 1/2) in integers. An image that already fits keeps
// its size.
void fit_within(int w, int h, int max_w, int max_h, int *out_w, int *out_h);

// One axis of the shrink's filter: for each output index, the first source
// index of its window, the window's length and its weights (a row of `taps`
// floats per output, the first `count` used, normalised to sum to 1).
struct shrink_axis {
  int taps = 0;
  int *first = nullptr;
  int *count = nullptr;
  float *weights = nullptr;
  heap_block block{nullptr};
};

// The shrink of in_w x in_h RGBA rows to out_w x out_h, fed one source row
// at a time: push() takes the rows top to bottom, pull() hands out each
// output row as soon as the last source row of its window is in. Its memory
// is the filter's window of rows (one source row, one filtered row and the
// output rows still accumulating). The arithmetic and its order are
// shrink_image's, which runs on it.
struct row_shrinker {
  // Sizes as shrink_image takes them (checked by the caller). Returns 0 when
  // memory runs out (no message set).
  int open(int source_w, int source_h, int width, int height);
  // The next source row (in_w pixels, straight alpha). Only when pull() has
  // nothing more: the rows it finished share the accumulators.
  void push(const unsigned char *row);
  // The next finished output row into out (out_w pixels); false when it
  // needs more source rows.
  bool pull(unsigned char *out);
  // Back to the first source row.
  void restart();

  int in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  int pushed = 0;        // source rows in
  int lo = 0, hi = -1;   // output rows whose windows hold the last row pushed
  int ring = 1;          // accumulating rows kept
  shrink_axis fx, fy;
  heap_block work{nullptr};
  float *src_row = nullptr, *h_row = nullptr, *acc = nullptr;
};

// Resamples the RGBA image (straight alpha) to out_w x out_h (each between
// 1 and the source's side) into a new heap block (VELLUM_MALLOC), replacing
// image->pixels/width/height and freeing the old block on success. Each axis
// is filtered with Lanczos-3 widened by its shrink factor, on premultiplied
// alpha, in float; an axis whose size does not change is copied as it is.
// Returns 0 with the message set, and the image untouched, when memory runs
// out.
int shrink_image(rgba_image *image, int out_w, int out_h);

}  // namespace vellum

#endif
