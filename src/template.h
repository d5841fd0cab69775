// Templates: a text with {fields} filled from the input (template=yes).
//
//   {exif:TAG}      an EXIF tag of IFD0 or the Exif IFD by name
//                   (DateTimeOriginal, Artist, Model, FNumber, ...; the table
//                   in template.cpp) or by number (0x9003); empty when absent
//   {date:FORMAT}   DateTimeOriginal through strftime-style fields (%Y %m %d
//                   %H %M %S, ...: template.cpp), in English and in the time
//                   the camera wrote, whatever the locale and time zone;
//                   {date} is {date:%Y-%m-%d %H:%M:%S}
//   {filename}      the input's file name without its folders (empty for an
//                   input in memory)
//   {width}, {height}  of the image as stamped (upright, after max-size)
//   {{ and }}       a brace
//
// Anything else in braces, an unclosed "{" and a lone "}" are errors, found
// when the setting is made. The expansion is cut at kMaxTemplateOutput bytes
// (at a character's start).
#ifndef VELLUM_TEMPLATE_H
#define VELLUM_TEMPLATE_H

#include <cstddef>

namespace vellum {

constexpr size_t kMaxTemplateOutput = 65536;

// Whether `text` is a well-formed template. Returns 1, or 0 with a message
// (lower-case, no setting name) in why.
int template_check(const char *text, char *why, size_t why_size);

// Whether the template reads the input's EXIF ({exif:...} or {date...}).
bool template_reads_exif(const char *text);

// What a template is filled from.
struct template_input {
  const unsigned char *exif = nullptr;  // TIFF-structured EXIF block, or NULL
  size_t exif_size = 0;
  const char *path = nullptr;           // the input file, or NULL
  int width = 0, height = 0;
};

// Expands `text` (checked) into a new heap string (VELLUM_MALLOC) in *out.
// Returns 1, or 0 with the message set (memory, or a template that does not
// parse).
int template_expand(const char *text, const template_input &in, char **out);

}  // namespace vellum

#endif
