// The job: everything one call needs, filled by the exported functions (or
// a settings object) and run through the stages: read, decode, resize,
// stamp, encode and write.
//
// Every setting has the value that the library uses when a call does not
// choose it. A new setting is a field here with that default, parsed in
// settings.cpp and read by the stage it concerns.
#ifndef VELLUM_JOB_H
#define VELLUM_JOB_H

#include <cstddef>

#include "encode.h"
#include "metadata.h"
#include "vellum.h"

namespace vellum {

// What a job stamps.
enum class mark_kind { text, logo };

// Positions beyond the public VELLUM_POS_* codes: the middles of the edges.
// The six original calls never produce them (their other codes mean centre).
enum { POS_TOP = 100, POS_BOTTOM, POS_LEFT, POS_RIGHT };

// A length given in pixels or as a percentage of something the stage knows
// (the image's shorter side, the stamp's size). Unset means the default.
struct length {
  enum unit_kind { unset, pixels, percent } unit = unset;
  double value = 0;
  // The length in pixels given what 100% is, rounded to the nearest.
  int resolve(double whole) const;
};

// How lines of a text align within the text's widest line.
// `automatic` follows the position: right at the right-hand ones, centred at
// the middle ones, and at the left-hand ones the line's start side (left, or
// right for a right-to-left line).
enum class text_align { left, center, right, automatic };


// The legibility effects drawn with a stamp into one image (stamp_effects.h):
// none by default. Lengths in % are of the text size (a logo's: its shorter
// side as placed).
struct stamp_fx {
  length stroke;                  // outline width; unset: none (6% with color=auto)
  int stroke_color[3] = {0, 0, 0};
  bool stroke_color_set = false;  // else black, or the fill's opposite with color=auto
  bool shadow = false;
  length shadow_x, shadow_y, shadow_blur;  // offsets may be negative
  int shadow_color[3] = {0, 0, 0};
  float shadow_opacity = 1.0f;
  bool box = false;
  int box_color[3] = {0, 0, 0};
  float box_opacity = 1.0f;
  length box_padding;             // unset: 20%
  length box_radius;              // unset: 0
  bool color_auto = false;        // black or white per copy, from the image under it
  bool any() const { return stroke.unit != length::unset || shadow || box || color_auto; }
};


struct job {
  // The input: an image file, or bytes in memory (then no message names a
  // path).
  const char *input_path = nullptr;
  const unsigned char *input_data = nullptr;
  size_t input_size = 0;

  // What is stamped: text, drawn in the embedded font, or a logo image (a
  // file, or bytes).
  mark_kind mark = mark_kind::text;
  const char *text = nullptr;  // UTF-8; lines end at '\n'
  int font_size = 32;          // line height in pixels; below 1 means 32
  double size_percent = 0;     // > 0: the line height is this % of the shorter side
  float angle = 0.0f;          // degrees, counter-clockwise
  int color[3] = {255, 255, 255};  // each clamped to 0..255
  text_align align = text_align::left;
  const char *logo_path = nullptr;
  const unsigned char *logo_data = nullptr;
  size_t logo_size = 0;
  float scale = 1.0f;          // of the logo; not above 0 means 1
  double width_percent = 0;    // > 0: the logo is this % of the image's width
  bool turn_logo = false;      // the angle applies to the logo too

  // Where and how strongly: a VELLUM_POS_* or POS_* code and the opacity
  // (clamped to at most 1; at or below 0 nothing is blended).
  int position = VELLUM_POS_BOTTOM_RIGHT;
  float opacity = 0.5f;
  length margin_x, margin_y;   // % of the shorter side
  length tile_gap;             // % of the stamp's size on each axis

  // Before stamping: the EXIF orientation, and a size to shrink into
  // (0: no limit on that axis).
  bool auto_orient = true;
  int max_width = 0, max_height = 0;
  // A JPEG, PNG or GIF whose image data ends early fails (false), or decodes
  // with the missing rows as zeros (true: `truncated=accept`).
  bool accept_truncated = false;

  // The output: its format (0: the output path's extension, else the
  // input's; a HEIF input's is PNG), and how it is encoded.
  int format = 0;
  int jpeg_quality = 92;
  int jpeg_subsampling = 0;  // 0 auto, else 444, 422 or 420
  bool jpeg_optimize = false;
  bool jpeg_progressive = false;
  int png_level = -1;        // -1: stb's coder, else a deflate level 0-9
  bool lossless = false;     // WebP
  int speed = 6;             // AVIF's encoder, 0 (slowest) to 10
  bool flatten = false;      // outputs without alpha are flattened onto `background`
  int background[3] = {0, 0, 0};
  metadata_mode metadata = metadata_mode::none;

  // Stroke, shadow, box and automatic colour; and whether {fields} of the
  // text are expanded from the input (template.h).
  stamp_fx fx;
  bool use_template = false;

  // Where the output goes: a file whose extension chooses the format (.jpg,
  // .jpeg, .png, .bmp; under any other name it takes the input's format,
  // inputs other than JPEG, PNG and BMP then written as PNG), or memory.
  const char *output_path = nullptr;
  // How a file output takes its name: `replace` false gives it the name
  // only while nothing is there (no-clobber), exclusively; `follow_links`
  // false neither reads the input nor writes the output through a symbolic
  // link at its name (a batch's entries), where both otherwise follow.
  bool replace = true;
  bool follow_links = true;
  void **output_data = nullptr;
  size_t *output_size = nullptr;

  // Fonts and lines: the font (a file path or a family name; or its bytes),
  // the face of a collection, and the distance between baselines (unset: the
  // font's own; pixels; or `percent` read as a factor times 100).
  const char *font = nullptr;
  const unsigned char *font_data = nullptr;
  size_t font_data_size = 0;
  int font_index = 0;
  length line_spacing;
};

// The encoder's settings the job asks for, with the metadata to carry.
encode_options encode_options_of(const job &j, const kept_metadata *kept);

// Runs the job: reads and decodes the input, stamps it, encodes it and
// writes the output in place of whatever was there (or into a new buffer).
// Returns 1, or 0 with the message and its kind set.
int run_job(const job &j);

}  // namespace vellum

#endif
