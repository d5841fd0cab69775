// Orientation: turning decoded pixels as the file's EXIF Orientation says
// (the tag is read by image_metadata.h).
#ifndef VELLUM_ORIENT_H
#define VELLUM_ORIENT_H

namespace vellum {

// Turns decoded pixels (4 bytes each, rows top to bottom) so that they show
// as the EXIF orientation says: mirrors in place, turns (5 to 8, which swap
// width and height) in one pass into a new buffer that replaces the old.
// Returns false, with the pixels unchanged, when that buffer cannot be had.
bool orient_upright(unsigned char **pixels, int *width, int *height, int orientation);

}  // namespace vellum

#endif
