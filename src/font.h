// Fonts: the embedded one, parsed once for the process on the first call
// that needs it, and the ones a call chooses (a file, bytes, or a family
// name found through fontconfig) or falls back on for a character its font
// lacks.
//
// The embedded font is trusted and read by stb_truetype, as it always has
// been: its pixels stay exact. Every other font is first checked (its table
// directory lies within its bytes) and then read only through HarfBuzz,
// which bounds every read of its tables; stb_truetype only rasterises the
// outlines HarfBuzz hands over (see glyph.h). A build without HarfBuzz
// takes no other font.
#ifndef VELLUM_FONT_H
#define VELLUM_FONT_H

#include <cstddef>
#include <cstdint>

#include "job.h"
#include "stb.h"

namespace vellum {

extern stbtt_fontinfo s_font;  // ready once ensure_font_ready() returned 1

// Parses the embedded font unless it is ready. Threads that race here wait
// for the first one's preparation; a failed one leaves the font not ready,
// so the next caller tries again. Returns 0 with the message set on failure.
int ensure_font_ready();

// A face the layout draws from. `stb` is set for the embedded font only;
// `hb` (an hb_font_t, at a scale of one unit per font unit) for every face
// when the build has HarfBuzz.
struct font_face {
  const stbtt_fontinfo *stb = nullptr;
  void *hb = nullptr;
  int units_per_em = 1000;
  int ascent = 0, descent = 0, line_gap = 0;  // font units, y up
  unsigned char *owned = nullptr;             // the bytes, when the face holds them
};

// Whether this build lays out with HarfBuzz (and so takes other fonts).
bool can_shape();
// Whether this build orders right-to-left text with FriBidi.
bool can_bidi();
// Whether this build finds fonts by name and by character (fontconfig).
bool can_find_fonts();

// The embedded font as a face (ensure_font_ready() must have returned 1).
// NULL when the face cannot be made (out of memory), with the message set.
const font_face *embedded_face();

// The font a job chooses: the embedded one (no `font` setting), its file,
// its bytes, or the family it names. A face made for the call is released
// with the holder; one found by name is kept for the process.
struct font_choice {
  const font_face *face = nullptr;
  font_face *owned = nullptr;
  const char *family = nullptr;  // the family asked for by name, for the fallback
  font_choice() = default;
  ~font_choice();
  font_choice(const font_choice &) = delete;
  font_choice &operator=(const font_choice &) = delete;
};

// Fills `out` from the job. Returns 0 with the message (naming the font)
// set when the font cannot be read, is not a font, or no family matches.
int choose_font(const job &j, font_choice *out);

// The glyph of a character in a face; 0 when the face has none.
uint32_t face_glyph(const font_face &f, uint32_t codepoint);

// The installed font that fontconfig chooses for a character the font
// asked for lacks (`family`: the family asked for, NULL for any), kept for
// the process; NULL when no installed font has it, or when memory ran out
// (then *out_of_memory is set, with the message). Thread-safe.
const font_face *fallback_face(uint32_t codepoint, const char *family, bool *out_of_memory);

// Checks that `data` holds a font whose table directory (face `index` of a
// collection) lies within its `size` bytes, with the tables a face needs.
// Returns 0 with "font: ..." set when it does not.
int check_font_bytes(const unsigned char *data, size_t size, int index, const char *name);

// Releases a face made by the loaders above.
void free_face(font_face *f);

}  // namespace vellum

#endif
