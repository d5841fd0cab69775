// An image file's size without decoding its pixels, as the library will see
// it: stb_image's header reader, compiled privately into the tool.
#ifndef VELLUM_TOOL_PROBE_H
#define VELLUM_TOOL_PROBE_H

#include <string>

namespace tool {

// Width and height of the image in `path`, after the EXIF orientation that
// the library applies on load (orientations 5 to 8 swap the sides). False when the file cannot be read or its header
// is not one the library decodes.
bool probe_size(const std::string &path, int *width, int *height);

}  // namespace tool

#endif
