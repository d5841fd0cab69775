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
