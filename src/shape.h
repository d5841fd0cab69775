// Shaping: a text's lines turned into positioned glyphs. Each line is
// normalised to NFC, each character given a face (the chosen one, or the
// installed font fontconfig picks for a character it lacks), put in
// visual order by the Unicode bidirectional algorithm (FriBidi), split into
// runs of one face, script and direction, and each run shaped by HarfBuzz
// (joining, conjuncts, marks, kerning and ligatures from GSUB and GPOS).
#ifndef VELLUM_SHAPE_H
#define VELLUM_SHAPE_H

#include <cstddef>
#include <cstdint>

#include "font.h"

namespace vellum {

// One glyph in pixels from its line's start (x right) and baseline (y up).
struct placed_glyph {
  const font_face *face;
  uint32_t glyph;
  float scale;  // the face's font units to pixels
  double x, y;
};

// One line: glyphs [first, first + count), in visual order.
struct shaped_line {
  size_t first, count;
  double width;  // the sum of the advances
  bool rtl;      // its paragraph direction
};

// A shaped text: heap arrays owned here (VELLUM_MALLOC).
struct text_layout {
  placed_glyph *glyphs = nullptr;
  size_t glyph_count = 0, glyph_cap = 0;
  shaped_line *lines = nullptr;
  int line_count = 0;
  double ascent = 0, descent = 0;  // pixels above and below the baseline, over the faces used
  text_layout() = default;
  ~text_layout();
  text_layout(const text_layout &) = delete;
  text_layout &operator=(const text_layout &) = delete;
};

// The most characters a text may have for shaping (after the UTF-8 is
// decoded): bounds the time and memory of a call whatever the text.
constexpr size_t kMaxShapedChars = 1u << 20;

// Shapes `text` (UTF-8, lines at '\n') in `primary` at `scale` (pixels per
// font unit of primary; fallback faces get the same em size). `family` is
// the family the caller named, whose fallback order fontconfig then uses.
// Characters no installed font has are left out, with a warning. Returns 0
// with the message set when out of memory or the text is too long.
int shape_text(const char *text, const font_face &primary, const char *family, float scale,
               text_layout *out);

// Normalises n codepoints to NFC into a new heap block (*out, *out_n).
// Returns 0 when out of memory. Needs HarfBuzz's Unicode data; without it
// the codepoints are copied as they are.
int nfc(const uint32_t *in, size_t n, uint32_t **out, size_t *out_n);

// Whether the embedded font lays the text out as it always has (*yes):
// every character it draws is in it and the text is already NFC. Any other
// text is shaped (when the build can). Returns 0 with the message set when
// out of memory.
int embedded_lays_out(const char *text, bool *yes);

}  // namespace vellum

#endif
