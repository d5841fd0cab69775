// Logo: the image watermark, read from its file and resampled to its scale
// with alpha-weighted bilinear sampling, only where it lands.
#ifndef VELLUM_LOGO_H
#define VELLUM_LOGO_H

#include "image.h"
#include "job.h"
#include "stamp.h"

namespace vellum {

// Scaled size of one axis: roundf(size * scale), at least 1. Returns 0 when
// the product does not fit a 32-bit int (a huge or infinite scale).
int scaled_size(int size, float scale, int *out);

// Resamples src to full_w x full_h, weighting each of the four neighbours by
// its alpha so transparent colour never bleeds in; only the part of that
// result whose top-left is pixel (left, top) and whose size is dst's is
// computed, into dst (already sized and allocated). Every pixel comes out as
// in the whole result: each is computed from its own full-size position.
void resample_part(const rgba_image *src, int full_w, int full_h, int left, int top,
                   rgba_image *dst);

// Resamples the whole of src into dst (the tests' and benchmarks' form).
void resample_alpha_bilinear(const rgba_image *src, rgba_image *dst);

// Makes the job's logo stamp for an image of width x height: the part of
// it that lands there. Returns 0 with the message set when the logo cannot
// be read, decoded or resized.
int prepare_logo_stamp(int width, int height, const job &j, stamp_part *out);

// Stamps the job's logo file onto the image at its scale (1, or within
// 0.0001 of it, or not above 0: as it is). Returns 0 with the message set
// when the logo cannot be read, decoded or resized.
int stamp_logo(rgba_image *image, const job &j);

}  // namespace vellum

#endif
