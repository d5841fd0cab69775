// Orientation: turning decoded pixels as the file's EXIF Orientation says
// (the tag is read by image_metadata.h).
#ifndef VELLUM_ORIENT_H
#define VELLUM_ORIENT_H

#include <cstddef>
#include <cstdint>

namespace vellum {

// Turns decoded pixels (4 bytes each, rows top to bottom) so that they show
// as the EXIF orientation says: mirrors in place, turns (5 to 8, which swap
// width and height) in one pass into a new buffer that replaces the old.
// Returns false, with the pixels unchanged, when that buffer cannot be had.
bool orient_upright(unsigned char **pixels, int *width, int *height, int orientation);

// Where the upright pixels of a stored w x h image come from, for an
// orientation of 2 to 8: upright pixel (x, y) is stored pixel
// first + x * step_x + y * step_y, in an upright image width x height.
struct orient_map {
  int64_t first = 0, step_x = 1, step_y = 0;
  int width = 0, height = 0;
};
orient_map orient_mapping(int w, int h, int orientation);

// Copies upright rows [y0, y0 + rows) of the stored pixels `src` (the
// mapping's) into dst, rows `stride` bytes apart.
void orient_gather(const uint32_t *src, const orient_map &m, int y0, int rows,
                   unsigned char *dst, size_t stride);
// The same from stored pixels of 3 bytes (R, G, B of an opaque image, with
// one byte more after the last pixel), as RGBA with alpha 255.
void orient_gather_rgb(const unsigned char *src, const orient_map &m, int y0, int rows,
                       unsigned char *dst, size_t stride);

}  // namespace vellum

#endif
