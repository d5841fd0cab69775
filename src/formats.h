// Image formats by name: the extensions that choose an output format and
// that a batch selects.
#ifndef VELLUM_FORMATS_H
#define VELLUM_FORMATS_H

#include "image.h"

namespace vellum {

// Whether s ends with suffix, ASCII letters compared without case.
int str_ends_with_nocase(const char *s, const char *suffix);

// The written format that a path's extension names (.jpg, .jpeg, .png,
// .bmp, .webp, .avif, .tif, .tiff), or `fallback` for any other name or none.
int format_from_path(const char *path, int fallback);

// The suffixes a folder run selects: the written formats' and .heic, .heif.
extern const char *const kFolderSuffixes[];
extern const int kFolderSuffixCount;

// The length of the selected suffix `name` ends with, or 0.
size_t folder_suffix_length(const char *name);

// The extension that names results written in `format`.
const char *extension_of_format(int format);

// The format's name in messages ("WebP"), and whether this build has the
// library that writes it.
const char *format_name(int format);
bool can_write_format(int format);

// Null when this build writes the format, else why not: "this build cannot
// write WebP", followed by the reason when its library could not be opened.
const char *format_unwritable(int format);

}  // namespace vellum

#endif
