// Image formats by name: the extensions that choose an output format and
// that a batch selects.
#ifndef VELLUM_FORMATS_H
#define VELLUM_FORMATS_H

#include "image.h"

namespace vellum {

// Whether s ends with suffix, ASCII letters compared without case.
int str_ends_with_nocase(const char *s, const char *suffix);

// The format that a path's extension names (.jpg, .jpeg, .png, .bmp), or
// `fallback` for any other name or none.
int format_from_path(const char *path, int fallback);

}  // namespace vellum

#endif
