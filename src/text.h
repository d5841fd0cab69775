// Text: the layout of the text (in the embedded font as it always was, or
// shaped in the chosen fonts), and its drawing into the part of the canvas
// that a call needs, turned when the text is.
#ifndef VELLUM_TEXT_H
#define VELLUM_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "font.h"
#include "image.h"
#include "job.h"
#include "rotate.h"
#include "stamp.h"

namespace vellum {

struct text_layout;  // shape.h

// How a text is set: its font and the distance between its lines. The
// default is the embedded font laid out as it always has been.
struct text_style {
  const font_face *face = nullptr;  // NULL: the embedded font
  const char *family = nullptr;     // the family named, for the fallback order
  length line_spacing;              // unset: the font's; pixels; or percent of it
};

// The style a job asks for; `font` holds the font it chose for the call.
// Returns 0 with the message set when the font cannot be had.
int text_style_of(const job &j, font_choice *font, text_style *out);

// The layout of a text at one size: its canvas and where its lines go.
struct text_metrics {
  float scale;      // font units to pixels
  int line_height;  // distance between baselines (the line spacing)
  int ascent_px;    // first baseline below the top margin
  int line_count;   // 1 + number of newlines
  int widest;       // widest measured line
  int width;        // canvas width: widest + 8
  int height;       // canvas height: (line_count - 1) * line_height + one line's height + 8
  text_align align = text_align::left;  // of each line within the widest
  int position = VELLUM_POS_BOTTOM_RIGHT;  // what text_align::automatic follows
  const text_layout *layout = nullptr;  // the shaped glyphs, when the text was shaped
};

// The canvas must stay within 32-bit sizes, so that every index and the
// rotated stamp's arithmetic stay exact.
constexpr float kMaxLayoutPixels = 2147483520.0f;  // largest float below 2^31
constexpr uint64_t kMaxCanvasBytes = 0xFFFFFFFFull;

inline int codepoint_of(char c) { return static_cast<int>(static_cast<signed char>(c)); }

// The character at s[*i] of a line of n bytes, and *i moved past it. A
// well-formed UTF-8 sequence (no overlong form, no surrogate, nothing above
// U+10FFFF) is one character with its codepoint; any other byte is one
// character on its own, the byte read as a signed 8-bit value, so texts
// that are not UTF-8 lay out as they always have.
inline int next_char(const char *s, size_t n, size_t *i) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s) + *i;
  const size_t left = n - *i;
  const unsigned lead = p[0];
  size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;       // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;       // surrogates U+D800 to U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;       // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;       // above U+10FFFF
  }
  if (len == 0 || left < len || p[1] < lo || p[1] > hi) {
    *i += 1;
    return codepoint_of(s[*i - 1]);
  }
  int cp = static_cast<int>(lead & (0x7Fu >> len));
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) {
      *i += 1;
      return codepoint_of(s[*i - 1]);
    }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  *i += len;
  return cp;
}

// Walks the lines of `text`: calls fn(start, length, slot) for each slot,
// empty ones included, in the order they appear.
template <typename Fn>
void for_each_line(const char *text, Fn fn) {
  const char *p = text;
  for (int slot = 0;; ++slot) {
    const char *nl = strchr(p, '\n');
    const size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
    if (!fn(p, n, slot)) return;
    if (!nl || nl[1] == '\0') return;
    p = nl + 1;
  }
}

// Lays out the text: in the embedded font (which must be ready) as it always
// has been when `style` is NULL; else shaped whenever the style's font is
// not the embedded one or the text needs it (a character the embedded font
// lacks, or text that is not NFC). A shaped text's glyphs are held by
// m->layout until release_text(m). Returns 0 with the message set when a
// size would not fit the canvas limits ("text too large: ...") or memory
// runs out.
int measure_text(const char *text, int font_size, text_metrics *m,
                 const text_style *style = nullptr);

// Releases the glyphs a measure holds (nothing when it holds none).
void release_text(text_metrics *m);

// Releases a measure's glyphs when it goes out of scope.
struct text_metrics_owner {
  text_metrics *m;
  explicit text_metrics_owner(text_metrics *p) : m(p) {}
  ~text_metrics_owner() { release_text(m); }
  text_metrics_owner(const text_metrics_owner &) = delete;
  text_metrics_owner &operator=(const text_metrics_owner &) = delete;
};

// Measures the text and draws the whole of it into a new zero-filled canvas
// (the tests' and benchmarks' form of the steps below). Returns 0 with the
// message set when the canvas cannot be sized or allocated, or a glyph
// cannot be rendered.
int make_text_canvas(const char *text, int font_size, int r, int g, int b, rgba_image *canvas,
                     const text_style *style = nullptr, text_align align = text_align::left);

// Makes the part `need` of the text stamp: the text drawn into the part of
// the canvas that `need` reads, turned when `turn` says so. Returns 0 with
// the message set when a buffer or a glyph's rendering cannot be allocated.
int make_text_part(const char *text, const text_metrics &m, int r, int g, int b,
                   const turn_plan *turn, const pixel_rect &need, rgba_image *out);

// Makes the job's text stamp for an image of width x height: the part of
// it that lands there. Returns 0 with the message set when the text is
// empty or its stamp cannot be made.
int prepare_text_stamp(int width, int height, const job &j, stamp_part *out);

// Stamps the job's text onto the image. Returns 0 with the message set
// when the text is empty or its stamp cannot be made.
int stamp_text(rgba_image *image, const job &j);

}  // namespace vellum

#endif
