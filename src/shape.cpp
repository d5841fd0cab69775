/*
 * Turns UTF-8 text into glyphs with pixel positions. shape_text runs one shaper per call: each
 * line is decoded, normalised, given faces, scripts and bidi levels, cut into runs, and the runs
 * are shaped in visual order. The shaper's work arrays are reused from line to line, while glyphs
 * and lines pile up and pass to the caller's text_layout at the end. A step that fails returns 0,
 * at times without a message, and shape_text then reports out of memory. Without HarfBuzz nfc
 * copies its input, embedded_lays_out says yes and shape_text fails.
 */
#include "shape.h"

#include <cmath>
#include <cstring>

#include "error.h"
#include "hooks.h"
#include "image.h"
#include "text.h"

#ifdef VELLUM_HAVE_HARFBUZZ
#include <hb.h>
#endif
#ifdef VELLUM_HAVE_FRIBIDI
#include <fribidi.h>
#endif

namespace vellum {

text_layout::~text_layout() {
  VELLUM_FREE(glyphs);
  VELLUM_FREE(lines);
}

#ifdef VELLUM_HAVE_HARFBUZZ

namespace {

// A heap array of T that grows, freed with it.
template <typename T>
struct grow_array {
  T *p = nullptr;
  size_t n = 0, cap = 0;
  ~grow_array() { VELLUM_FREE(p); }
  // Doubles the capacity from 16 until it holds want, so repeated pushes stay cheap: 17 items take
  // 32 slots. On failure the old block is still valid and owned.
  bool reserve(size_t want) {
    if (want <= cap) return true;
    size_t c = cap ? cap : 16;
    while (c < want) c *= 2;
    void *q = VELLUM_REALLOC(p, c * sizeof(T));
    if (!q) return false;
    p = static_cast<T *>(q);
    cap = c;
    return true;
  }
  bool push(const T &v) {
    if (!reserve(n + 1)) return false;
    p[n++] = v;
    return true;
  }
};

// The codepoints of n bytes of UTF-8; a byte that starts no well-formed
// character is U+FFFD.
bool decode_utf8(const char *s, size_t n, grow_array<uint32_t> *out) {
  // Each character takes at least one byte, so n slots are enough and the loop can write
  // unchecked.
  if (!out->reserve(n)) return false;
  out->n = 0;
  for (size_t i = 0; i < n;) {
    const size_t at = i;
    const int cp = next_char(s, n, &i);
    // A character from U+0080 up takes at least two bytes in UTF-8, so such a value read from one
    // byte marks a stray byte.
    out->p[out->n++] = (cp < 0 || (cp >= 0x80 && i - at == 1)) ? 0xFFFDu : uint32_t(cp);
  }
  return true;
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

}  // namespace

// Three passes over one array: decompose, sort the marks, then compose in place. On failure *out
// and *out_n are left as they were.
int nfc(const uint32_t *in, size_t n, uint32_t **out, size_t *out_n) {
  hb_unicode_funcs_t *u = hb_unicode_funcs_get_default();
  // Full canonical decomposition (a character decomposes into at most four).
  grow_array<uint32_t> d;
  // Asks for at least one slot, so an empty input still yields a block and not a null pointer.
  if (!d.reserve(n ? n : 1)) return 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t stack[8];
    int top = 0;
    stack[top++] = in[i];
    while (top > 0) {
      const uint32_t c = stack[--top];
      hb_codepoint_t a = 0, b = 0;
      // Decomposition goes one step at a time; b goes on the stack first so that a comes off first
      // and the output keeps text order. U+1E69 becomes U+1E63 and U+0307, then U+1E63 becomes s
      // and U+0323, giving s, U+0323, U+0307. The limit on top keeps both pushes inside the stack.
      if (top < 6 && hb_unicode_decompose(u, c, &a, &b)) {
        if (b) stack[top++] = b;
        stack[top++] = a;
      } else if (!d.push(c)) {
        return 0;
      }
    }
  }
  // Canonical order: each run of non-starters sorted by combining class,
  // stably (a counting sort, so a long run costs its length).
  grow_array<uint32_t> tmp;
  if (!tmp.reserve(d.n ? d.n : 1)) return 0;
  for (size_t i = 0; i < d.n;) {
    if (hb_unicode_combining_class(u, d.p[i]) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < d.n && hb_unicode_combining_class(u, d.p[j]) != 0) ++j;
    if (j - i > 1) {
      // Class c is counted at c + 1, so after the sums count[c] is the first slot for class c. For
      // classes 230, 220, 230 the 220 goes to slot 0 and the two 230s to slots 1 and 2 in their
      // old order.
      size_t count[257] = {0};
      for (size_t k = i; k < j; ++k) ++count[hb_unicode_combining_class(u, d.p[k]) + 1];
      for (int c = 1; c < 257; ++c) count[c] += count[c - 1];
      for (size_t k = i; k < j; ++k) tmp.p[count[hb_unicode_combining_class(u, d.p[k])]++] = d.p[k];
      memcpy(d.p + i, tmp.p, (j - i) * sizeof(uint32_t));
    }
    i = j;
  }
  // Canonical composition.
  size_t w = 0;
  if (d.n > 0) {
    size_t starter = 0;
    // 256 is above every combining class, so the second character cannot compose with a leading
    // mark.
    int last = hb_unicode_combining_class(u, d.p[0]) ? 256 : 0;
    w = 1;
    for (size_t i = 1; i < d.n; ++i) {
      const uint32_t c = d.p[i];
      const int cc = hb_unicode_combining_class(u, c);
      hb_codepoint_t composed = 0;
      // A mark reaches the starter if the last mark kept has a lower class; another starter must
      // stand right after it. In a, U+0323, U+0302 the first pair gives U+1EA1, and that with
      // U+0302 gives U+1EAD.
      if ((last < cc || (last == 0 && w == starter + 1)) &&
          hb_unicode_compose(u, d.p[starter], c, &composed)) {
        // The composed character replaces the starter and c is dropped, so w and last stay as they
        // are.
        d.p[starter] = composed;
        continue;
      }
      if (cc == 0) starter = w;
      last = cc;
      d.p[w++] = c;
    }
  }
  *out = d.p;
  *out_n = w;
  // The block now belongs to the caller; without this the destructor of d would free it.
  d.p = nullptr;
  return 1;
}

int embedded_lays_out(const char *text, bool *yes) {
  // Below U+0300 every character is NFC and composes with nothing before
  // it; only texts with others are normalised to compare.
  *yes = false;
  bool beyond = false;
  const size_t n = strlen(text);
  for (size_t i = 0; i < n;) {
    const size_t at = i;
    const int cp = next_char(text, n, &i);
    if (cp < 0 || (cp >= 0x80 && i - at == 1)) continue;  // not UTF-8: drawn as before
    // Control characters, newlines among them, need no glyph to count as laid out.
    if (is_control(uint32_t(cp))) continue;
    if (cp >= 0x300) beyond = true;
    // The call succeeded but the answer stays no: one missing glyph settles it.
    if (stbtt_FindGlyphIndex(&s_font, cp) == 0) return 1;
  }
  if (!beyond) return *yes = true, 1;
  grow_array<uint32_t> cps;
  uint32_t *norm = nullptr;
  size_t m = 0;
  // norm is set only when nfc succeeds, so there is nothing to free on this path.
  if (!decode_utf8(text, n, &cps) || !nfc(cps.p, cps.n, &norm, &m)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory shaping the text");
    return 0;
  }
  *yes = m == cps.n && memcmp(norm, cps.p, m * sizeof(uint32_t)) == 0;
  VELLUM_FREE(norm);
  return 1;
}

namespace {

// One kept character of a line. Neighbours with equal face, script and level share a run; an odd
// level reads right to left.
struct char_info {
  uint32_t cp;
  const font_face *face;
  float scale;
  hb_script_t script;
  unsigned char level;  // bidi embedding level
};

// Characters that belong with the one before them: marks, format characters such as the zero-width
// joiner, and variation selectors.
bool is_mark_or_joiner(hb_unicode_funcs_t *u, uint32_t cp) {
  const hb_unicode_general_category_t g = hb_unicode_general_category(u, cp);
  return g == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
         g == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
         g == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK ||
         g == HB_UNICODE_GENERAL_CATEGORY_FORMAT ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// The state of one call's shaping.
struct shaper {
  const font_face &primary;
  const char *family;
  float scale;
  text_layout *out;
  hb_unicode_funcs_t *u = hb_unicode_funcs_get_default();
  // Made by the first shape_run and reused for later runs.
  hb_buffer_t *buf = nullptr;
  const font_face *last_fallback = nullptr;
  // Starts at a value that is no codepoint. It spares a repeated missing character a second search
  // and warning.
  uint32_t last_missing = 0xFFFFFFFFu;
  // The fallback faces found so far, by character (a small direct-mapped
  // cache: mixed scripts would otherwise ask fontconfig per character).
  struct cached { uint32_t cp; const font_face *face; };
  cached found[256] = {};
  grow_array<char_info> chars;
  // line_cps is the line as decoded. cps is the normalised line without the characters left out,
  // index for index with chars.
  grow_array<uint32_t> cps, line_cps;
  grow_array<size_t> runs;  // run starts, then the visual order of runs
  grow_array<shaped_line> lines;
  grow_array<placed_glyph> glyphs;

  shaper(const font_face &p, const char *f, float s, text_layout *o)
      : primary(p), family(f), scale(s), out(o) {}
  ~shaper() {
    if (buf) hb_buffer_destroy(buf);
  }

  // Keeps the em the same size in pixels: with a primary of 1000 units at scale 0.02, a face of
  // 2048 units gets 0.02 * 1000 / 2048, about 0.0098, and both ems are 20 pixels.
  float scale_of(const font_face &f) const {
    return &f == &primary ? scale
                          : static_cast<float>(double(scale) * primary.units_per_em /
                                               f.units_per_em);
  }

  // Raises the layout's extents to cover this face. Descent counts as negative below the baseline,
  // hence the sign change: -210 units at 0.02 need 5 pixels.
  void see_face(const font_face &f, float s) {
    const double a = std::ceil(double(f.ascent) * s), d = std::ceil(-double(f.descent) * s);
    if (a > out->ascent) out->ascent = a;
    if (d > out->descent) out->descent = d;
  }

  // A null face alone can also mean that no font has the character, so line checks this flag after
  // each lookup.
  bool out_of_memory = false;

  // The face for each character, or none (left out, with a warning; or out
  // of memory, then out_of_memory is set).
  const font_face *face_for(uint32_t cp, const font_face *prev) {
    if (face_glyph(primary, cp)) return &primary;
    // A mark in another face would start its own run and could not be placed on its base, so it
    // stays with the previous face even if that lacks it.
    if (prev && is_mark_or_joiner(u, cp)) return prev;
    // Tried before the cache, so a stretch of one script tends to stay in one face and one run.
    if (last_fallback && face_glyph(*last_fallback, cp)) return last_fallback;
    if (cp == last_missing) return nullptr;
    // The top eight bits of the 32-bit product pick one of the 256 entries; a later character with
    // the same slot replaces the earlier one.
    cached &c = found[(cp * 2654435761u) >> 24];
    // An unused entry has a null face, which keeps it from matching U+0000.
    if (c.face && c.cp == cp) return last_fallback = c.face;
    if (const font_face *f = fallback_face(cp, family, &out_of_memory)) {
      c = {cp, f};
      return last_fallback = f;
    }
    if (out_of_memory) return nullptr;
    if (is_mark_or_joiner(u, cp) || is_control(cp)) return &primary;  // invisible anyway
    last_missing = cp;
    set_warning("no installed font has U+%04X", cp);
    return nullptr;
  }

  int line(const char *s, size_t n);
  int shape_run(size_t from, size_t to);
};

// Shapes one line and appends its glyphs and its shaped_line. Any failure returns 0 and ends the
// call, so a half-filled glyph array is never handed out.
int shaper::line(const char *s, size_t n) {
  // first indexes the glyph array shared by all lines, so it is taken before this line adds any.
  shaped_line ln = {glyphs.n, 0, 0.0, false};
  if (!decode_utf8(s, n, &line_cps)) return 0;
  uint32_t *norm = nullptr;
  size_t m = 0;
  if (!nfc(line_cps.p, line_cps.n, &norm, &m)) return 0;
  heap_block norm_owner(norm);

  // Faces; characters no font has are left out.
  chars.n = 0;
  if (!chars.reserve(m ? m : 1)) return 0;
  const font_face *prev = nullptr;
  for (size_t i = 0; i < m; ++i) {
    const font_face *f = face_for(norm[i], prev);
    if (out_of_memory) return 0;
    if (!f) continue;
    prev = f;
    chars.p[chars.n++] = {norm[i], f, scale_of(*f), hb_unicode_script(u, norm[i]), 0};
  }
  const size_t count = chars.n;
  if (!cps.reserve(count ? count : 1)) return 0;
  cps.n = count;
  for (size_t i = 0; i < count; ++i) cps.p[i] = chars.p[i].cp;

  // Scripts: common and inherited characters take their neighbours'.
  hb_script_t last = HB_SCRIPT_INVALID;
  for (size_t i = 0; i < count; ++i) {
    hb_script_t &sc = chars.p[i].script;
    if (sc == HB_SCRIPT_COMMON || sc == HB_SCRIPT_INHERITED || sc == HB_SCRIPT_UNKNOWN) {
      // The first pass carries a script forward: in "a 1" the space and the digit become Latin.
      // Characters before the first real script wait for the backward pass.
      if (last != HB_SCRIPT_INVALID) sc = last;
    } else {
      last = sc;
    }
  }
  last = HB_SCRIPT_INVALID;
  for (size_t i = count; i-- > 0;) {
    hb_script_t &sc = chars.p[i].script;
    if (sc == HB_SCRIPT_COMMON || sc == HB_SCRIPT_INHERITED || sc == HB_SCRIPT_UNKNOWN) {
      // In "(a" the bracket takes Latin from the right. A line with no real script ends up as
      // common throughout.
      sc = last != HB_SCRIPT_INVALID ? last : HB_SCRIPT_COMMON;
    } else {
      last = sc;
    }
  }

  // Directions.
#ifdef VELLUM_HAVE_FRIBIDI
  if (count > 0) {
    grow_array<FriBidiCharType> types;
    grow_array<FriBidiBracketType> brackets;
    grow_array<FriBidiLevel> levels;
    if (!types.reserve(count) || !brackets.reserve(count) || !levels.reserve(count)) return 0;
    const FriBidiChar *text = reinterpret_cast<const FriBidiChar *>(cps.p);
    fribidi_get_bidi_types(text, static_cast<FriBidiStrIndex>(count), types.p);
    fribidi_get_bracket_types(text, static_cast<FriBidiStrIndex>(count), types.p, brackets.p);
    // A neutral paragraph direction lets the first strong character decide; the call writes the
    // resolved direction back to dir.
    FriBidiParType dir = FRIBIDI_PAR_ON;
    if (!fribidi_get_par_embedding_levels_ex(types.p, brackets.p,
                                             static_cast<FriBidiStrIndex>(count), &dir,
                                             levels.p)) {
      set_err_kind(VELLUM_ERROR_MEMORY, "out of memory ordering the text");
      return 0;
    }
    for (size_t i = 0; i < count; ++i) chars.p[i].level = levels.p[i];
    ln.rtl = FRIBIDI_IS_RTL(dir);
  }
#else
  // Without FriBidi each run takes its script's direction; the runs of a
  // line stay in the order they were written.
  bool strong = false;
  for (size_t i = 0; i < count; ++i) {
    const bool rtl = hb_script_get_horizontal_direction(chars.p[i].script) == HB_DIRECTION_RTL;
    chars.p[i].level = rtl ? 1 : 0;
    // The first character with a script of its own sets the direction of the line.
    if (!strong && chars.p[i].script != HB_SCRIPT_COMMON) strong = true, ln.rtl = rtl;
  }
#endif

  // Runs of one face, script and level.
  runs.n = 0;
  for (size_t i = 0; i < count; ++i) {
    const char_info &c = chars.p[i];
    if (i == 0 || c.face != chars.p[i - 1].face || c.script != chars.p[i - 1].script ||
        c.level != chars.p[i - 1].level) {
      if (!runs.push(i)) return 0;
    }
  }
  const size_t run_count = runs.n;
  // The closing entry lets run r be read as [runs[r], runs[r + 1]), the last one included.
  if (!runs.push(count)) return 0;
  // Visual order of the runs: from the highest level down to the lowest
  // odd one, every sequence of runs at that level or above is reversed.
  if (!runs.reserve(runs.n + run_count)) return 0;
  // The order shares the block, behind the run_count + 1 starts. The pointer is taken after
  // reserve, which may move the block.
  size_t *order = runs.p + run_count + 1;
  // With no odd level low_odd stays 255 and the loop below does not run: the line keeps its
  // written order.
  unsigned char high = 0, low_odd = 255;
  for (size_t r = 0; r < run_count; ++r) {
    order[r] = r;
    const unsigned char lv = chars.p[runs.p[r]].level;
    if (lv > high) high = lv;
    if ((lv & 1) && lv < low_odd) low_odd = lv;
  }
  // Runs at levels 0, 1, 2, 2, 1 start as 0 1 2 3 4. Level 2 gives 0 1 3 2 4, then level 1 gives 0
  // 4 2 3 1: the right-to-left part is turned round while runs 2 and 3 read forwards again.
  for (int lv = high; lv >= low_odd && lv > 0; --lv) {
    for (size_t r = 0; r < run_count;) {
      if (chars.p[runs.p[order[r]]].level < lv) {
        ++r;
        continue;
      }
      size_t e = r;
      while (e < run_count && chars.p[runs.p[order[e]]].level >= lv) ++e;
      for (size_t a = r, b = e - 1; a < b; ++a, --b) {
        const size_t t = order[a];
        order[a] = order[b];
        order[b] = t;
      }
      r = e;
    }
  }

  double pen = 0;
  for (size_t k = 0; k < run_count; ++k) {
    const size_t r = order[k];
    const size_t from = runs.p[r], to = runs.p[r + 1];
    if (!shape_run(from, to)) return 0;
    const char_info &c = chars.p[from];
    see_face(*c.face, c.scale);
    unsigned glyph_count = 0;
    // These arrays belong to buf and last until the next shape_run, so the glyphs are copied out
    // here.
    const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buf, &glyph_count);
    const hb_glyph_position_t *pos = hb_buffer_get_glyph_positions(buf, nullptr);
    if (!glyphs.reserve(glyphs.n + glyph_count)) return 0;
    for (unsigned g = 0; g < glyph_count; ++g) {
      // After shaping, codepoint holds a glyph index. HarfBuzz returns right-to-left runs in
      // visual order too, so the pen moves right in either case. Offsets shift a glyph without
      // moving the pen.
      glyphs.p[glyphs.n++] = {c.face, info[g].codepoint, c.scale,
                              pen + double(pos[g].x_offset) * c.scale,
                              double(pos[g].y_offset) * c.scale};
      pen += double(pos[g].x_advance) * c.scale;
    }
  }
  ln.count = glyphs.n - ln.first;
  ln.width = pen;
  // An empty line is pushed as well, with a count of 0, so blank lines keep their place.
  return lines.push(ln);
}

// Shapes characters [from, to) of cps into buf, where line reads the result. The range must be a
// single run, since face, level and script come from its first character.
int shaper::shape_run(size_t from, size_t to) {
  if (!buf) {
    buf = hb_buffer_create();
    // HarfBuzz returns an inert buffer, not null, when it cannot allocate.
    if (!hb_buffer_allocation_successful(buf)) {
      set_err_kind(VELLUM_ERROR_MEMORY, "out of memory shaping the text");
      return 0;
    }
  }
  hb_buffer_clear_contents(buf);
  const char_info &c = chars.p[from];
  // The whole line is passed with the run marked inside it, so letters at a run's edge can join
  // according to their neighbours.
  hb_buffer_add_codepoints(buf, cps.p, static_cast<int>(cps.n), static_cast<unsigned>(from),
                           static_cast<int>(to - from));
  hb_buffer_set_direction(buf, (c.level & 1) ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buf, c.script);
  hb_shape(static_cast<hb_font_t *>(c.face->hb), buf, nullptr, 0);
  // hb_shape returns nothing, so a failed allocation shows up only here.
  if (!hb_buffer_allocation_successful(buf)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory shaping the text");
    return 0;
  }
  return 1;
}

}  // namespace

// The pointers in out are overwritten without being freed, so out must hold no arrays on entry.
int shape_text(const char *text, const font_face &primary, const char *family, float scale,
               text_layout *out) {
  const size_t total = strlen(text);
  // Checked in bytes before any decoding: 4 * 1048576 = 4194304 bytes pass, one more fails.
  if (total > 4 * kMaxShapedChars) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "text: longer than %zu bytes, too long to shape",
                 4 * kMaxShapedChars);
    return 0;
  }
  // Starts with no message, so that one found after a failure comes from this call.
  clear_err();
  shaper sh(primary, family, scale, out);
  // Starting from the primary face gives even a blank text a height; see_face can only raise it.
  out->ascent = std::ceil(double(primary.ascent) * scale);
  out->descent = std::ceil(-double(primary.descent) * scale);
  int ok = 1;
  for_each_line(text, [&](const char *line, size_t n, int) {
    ok = sh.line(line, n);
    return ok != 0;
  });
  if (!ok) {
    if (!s_err[0])
      set_err_kind(VELLUM_ERROR_MEMORY, "out of memory shaping the text");
    return 0;
  }
  out->glyphs = sh.glyphs.p;
  out->glyph_count = sh.glyphs.n;
  out->glyph_cap = sh.glyphs.cap;
  out->lines = sh.lines.p;
  out->line_count = static_cast<int>(sh.lines.n);
  // out now owns both arrays; cleared here, they are not freed again with the shaper.
  sh.glyphs.p = nullptr;
  sh.lines.p = nullptr;
  clear_err();  // a broken installed font passed over on the way is no failure
  return 1;
}

#else  // no HarfBuzz

int nfc(const uint32_t *in, size_t n, uint32_t **out, size_t *out_n) {
  // At least one slot, so that a null result can only mean failure.
  uint32_t *p = static_cast<uint32_t *>(VELLUM_MALLOC((n ? n : 1) * sizeof(uint32_t)));
  if (!p) return 0;
  if (n) memcpy(p, in, n * sizeof(uint32_t));
  *out = p;
  *out_n = n;
  return 1;
}

// Always yes, as shape_text cannot take over in this build.
int embedded_lays_out(const char *, bool *yes) { return *yes = true, 1; }

int shape_text(const char *, const font_face &, const char *, float, text_layout *) {
  set_err_kind(VELLUM_ERROR_ARGUMENT, "this build has no HarfBuzz: it cannot shape text");
  return 0;
}

#endif

}  // namespace vellum
