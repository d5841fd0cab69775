// The job: everything one call needs, filled by the exported functions and
// run through the stages: read, decode, stamp, encode and write.
//
// Every setting has the value that the library uses when a call does not
// choose it. A new setting is a field here with that default, read by the
// stage it concerns.
#ifndef VELLUM_JOB_H
#define VELLUM_JOB_H

#include "vellum.h"

namespace vellum {

// What a job stamps.
enum class mark_kind { text, logo };

struct job {
  // The input: an image file.
  const char *input_path = nullptr;

  // What is stamped: text, drawn in the embedded font, or a logo file.
  mark_kind mark = mark_kind::text;
  const char *text = nullptr;  // UTF-8; lines end at '\n'
  int font_size = 32;          // line height in pixels; below 1 means 32
  float angle = 0.0f;          // degrees, counter-clockwise
  int color[3] = {255, 255, 255};  // each clamped to 0..255
  const char *logo_path = nullptr;
  float scale = 1.0f;          // of the logo; not above 0 means 1

  // Where and how strongly: a VELLUM_POS_* code and the opacity (clamped to
  // at most 1; at or below 0 nothing is blended).
  int position = VELLUM_POS_BOTTOM_RIGHT;
  float opacity = 0.5f;

  // The output: an image file, whose extension chooses the format (.jpg,
  // .jpeg, .png, .bmp). Under any other name it takes the input's format;
  // inputs other than JPEG, PNG and BMP are then written as PNG.
  const char *output_path = nullptr;
};

// Runs the job: reads and decodes the input, stamps it, encodes it and
// writes the output in place of whatever was there. Returns 1, or 0 with
// the message set.
int run_job(const job &j);

}  // namespace vellum

#endif
