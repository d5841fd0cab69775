// One stamp, text or image, applied to a file through the library, with
// relative sizes turned into the library's pixels and scale per image.
#ifndef VELLUM_TOOL_STAMP_H
#define VELLUM_TOOL_STAMP_H

#include <string>

#include "cli.h"

namespace tool {

// P% of the shorter side, rounded to the nearest pixel, at least 1.
int text_size_for(double percent, int width, int height);
// The scale that makes a watermark `mark_width` wide P% of `image_width`
// (rounded to the nearest pixel, at least 1) wide.
float scale_for(double percent, int image_width, int mark_width);

struct Stamp {
  std::string text;       // the text; empty for an image watermark
  std::string watermark;  // the watermark image
  Settings settings;
  int watermark_width = 0;  // as the library loads it, when --width is given

  // Stamps `in` and writes `out`. On failure stores the library's message,
  // with the system's reason where one is found.
  bool apply(const std::string &in, const std::string &out, std::string *error) const;
};

}  // namespace tool

#endif
