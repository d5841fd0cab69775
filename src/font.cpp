/*
 * Turns a job's font setting into one face to measure and draw with, and finds other faces for
 * single characters. choose_font takes the embedded font, font bytes, a file or an installed
 * family, in that order; outside bytes pass check_font_bytes before HarfBuzz reads them in
 * make_face. The embedded face is prepared once under s_font_lock, and embedded_face needs
 * ensure_font_ready to have succeeded first. Faces found through fontconfig sit in process-wide
 * tables under s_fc_lock and are shared, while faces loaded straight from a file or bytes belong
 * to the font_choice, which frees them.
 */
#include "font.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <new>

#include "error.h"
#include "hooks.h"
#include "image.h"
#include "read.h"
#include "vellum_font_data.h"  // s_font_data, generated from the font file

#ifdef VELLUM_HAVE_HARFBUZZ
#include <hb-ot.h>
#include <hb.h>
#endif
#ifdef VELLUM_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace vellum {

stbtt_fontinfo s_font;                 // written once, before s_font_ready
namespace {
std::atomic<int> s_font_ready{0};      // 1 once s_font is complete
pthread_mutex_t s_font_lock = PTHREAD_MUTEX_INITIALIZER;

int prepare_font() {
  int offset = stbtt_GetFontOffsetForIndex(s_font_data, 0);
  if (offset < 0) {
    set_err("invalid embedded font offset");
    return 0;
  }
  if (!stbtt_InitFont(&s_font, s_font_data, offset)) {
    set_err("failed to initialize embedded font");
    return 0;
  }
  return 1;
}

uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const unsigned char *p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Checks the flag without the lock first; the acquire load pairs with the release store, so a
// thread that sees 1 also sees s_font complete. The flag is read again under the lock because
// another thread may have finished in between. A failure leaves it 0, so the next call tries
// again.
int ensure_font_ready() {
  if (s_font_ready.load(std::memory_order_acquire)) return 1;
  pthread_mutex_lock(&s_font_lock);
  int ok = s_font_ready.load(std::memory_order_relaxed);
  if (!ok && (ok = prepare_font()) != 0) s_font_ready.store(1, std::memory_order_release);
  pthread_mutex_unlock(&s_font_lock);
  return ok;
}

#ifdef VELLUM_HAVE_HARFBUZZ
bool can_shape() { return true; }
#else
bool can_shape() { return false; }
#endif
#ifdef VELLUM_HAVE_FRIBIDI
bool can_bidi() { return true; }
#else
bool can_bidi() { return false; }
#endif
#if defined(VELLUM_HAVE_FONTCONFIG) && defined(VELLUM_HAVE_HARFBUZZ)
bool can_find_fonts() { return true; }
#else
bool can_find_fonts() { return false; }
#endif

// Checks that the directory and every table it lists lie inside size, before a parser follows
// their offsets. Of the tables themselves only the lengths are looked at, not the contents.
// Returns 1, or 0 with the message set.
int check_font_bytes(const unsigned char *data, size_t size, int index, const char *name) {
  auto bad = [name](const char *why) {
    set_err_kind(VELLUM_ERROR_INPUT, "font: %.200s is not a usable font (%s)", name, why);
    return 0;
  };
  if (size < 12) return bad("too short");
  uint64_t at = 0;
  const uint32_t tag = be32(data);
  if (tag == 0x74746366u) {  // 'ttcf': a collection of faces
    const uint32_t faces = be32(data + 8);
    if (uint64_t(12) + uint64_t(faces) * 4 > size) return bad("truncated collection header");
    if (index < 0 || uint32_t(index) >= faces) {
      set_err_kind(VELLUM_ERROR_ARGUMENT, "font-index: %.200s holds faces 0 to %u, not %d", name,
                   faces ? faces - 1 : 0, index);
      return 0;
    }
    // The face offsets follow the 12-byte header, 4 bytes each, so index 2 is read at byte 20. The
    // offset counts from the start of the file, so the test below compares it with the whole size.
    at = be32(data + 12 + 4 * size_t(index));
  } else if (index != 0) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "font-index: %.200s holds one face (0), not %d", name,
                 index);
    return 0;
  }
  if (at + 12 > size) return bad("table directory beyond the end");
  const uint32_t version = be32(data + at);
  if (version != 0x00010000u && version != 0x4F54544Fu && version != 0x74727565u)
    return bad("not TrueType or OpenType");
  const uint32_t tables = be16(data + at + 4);
  if (at + 12 + uint64_t(tables) * 16 > size) return bad("table directory beyond the end");
  bool cmap = false, head = false, hhea = false, maxp = false, glyf = false, loca = false,
       cff = false;
  for (uint32_t i = 0; i < tables; ++i) {
    const unsigned char *r = data + at + 12 + 16 * size_t(i);
    const uint32_t t = be32(r), off = be32(r + 8), len = be32(r + 12);
    // The sum needs 64 bits: an offset of 0xFFFFFFF0 with a length of 0x20 would wrap to 0x10 in
    // 32 bits and pass.
    if (uint64_t(off) + len > size) return bad("a table lies beyond the end");
    auto is = [t](const char *s) { return t == be32(reinterpret_cast<const unsigned char *>(s)); };
    if (is("cmap")) cmap = len >= 4;
    if (is("head")) head = len >= 54;
    if (is("hhea")) hhea = len >= 36;
    if (is("maxp")) maxp = len >= 6;
    if (is("glyf")) glyf = true;
    if (is("loca")) loca = true;
    if (is("CFF ") || is("CFF2")) cff = len >= 4;
  }
  if (!cmap || !head || !hhea || !maxp) return bad("a required table is missing or short");
  // glyf is of no use without loca, which gives each glyph's place in it, so the two count only as
  // a pair; CFF outlines stand alone.
  if (!(glyf && loca) && !cff) return bad("no outlines");
  return 1;
}

// Takes a null face. The HarfBuzz font goes first because its blob points into the owned bytes
// instead of copying them. The face was built by placement new in a VELLUM_MALLOC block, so
// destructor and free are separate steps.
void free_face(font_face *f) {
  if (!f) return;
#ifdef VELLUM_HAVE_HARFBUZZ
  if (f->hb) hb_font_destroy(static_cast<hb_font_t *>(f->hb));
#endif
  VELLUM_FREE(f->owned);
  f->~font_face();
  VELLUM_FREE(f);
}

font_choice::~font_choice() { free_face(owned); }

#ifdef VELLUM_HAVE_HARFBUZZ

namespace {

// A face read by HarfBuzz from bytes that check_font_bytes passed. The face
// takes `owned` (freed with it, also on failure). NULL with the message set.
font_face *make_face(const unsigned char *data, size_t size, int index, unsigned char *owned,
                     const char *name) {
  heap_block bytes_owner(owned);
  if (!check_font_bytes(data, size, index, name)) return nullptr;
  void *p = VELLUM_MALLOC(sizeof(font_face));
  if (!p) {
    set_err_kind(VELLUM_ERROR_MEMORY, "font: out of memory reading %.200s", name);
    return nullptr;
  }
  font_face *f = new (p) font_face();
  hb_blob_t *blob = hb_blob_create_or_fail(reinterpret_cast<const char *>(data),
                                           static_cast<unsigned>(size), HB_MEMORY_MODE_READONLY,
                                           nullptr, nullptr);
  hb_face_t *face = blob ? hb_face_create(blob, static_cast<unsigned>(index)) : nullptr;
  // HarfBuzz counts references: the face keeps the blob and the font keeps the face, so dropping
  // ours here and below leaves just the font to release.
  hb_blob_destroy(blob);
  hb_font_t *font = face ? hb_font_create(face) : nullptr;
  const unsigned glyphs = face ? hb_face_get_glyph_count(face) : 0;
  const unsigned upem = face ? hb_face_get_upem(face) : 0;
  hb_face_destroy(face);
  if (!font || font == hb_font_get_empty()) {
    free_face(f);
    set_err_kind(VELLUM_ERROR_MEMORY, "font: out of memory reading %.200s", name);
    return nullptr;
  }
  f->hb = font;
  f->owned = owned;
  // From here free_face releases the bytes; on the earlier returns bytes_owner does. Leaving both
  // set would free them twice.
  bytes_owner.p = nullptr;
  if (glyphs == 0 || upem < 16 || upem > 16384) {
    free_face(f);
    set_err_kind(VELLUM_ERROR_INPUT, "font: %.200s is not a usable font (no glyphs)", name);
    return nullptr;
  }
  f->units_per_em = static_cast<int>(upem);
  hb_font_extents_t ext;
  // Stays zero if the font gives no extents, which the test below then catches as an empty span.
  memset(&ext, 0, sizeof ext);
  hb_font_get_h_extents(font, &ext);
  f->ascent = ext.ascender;
  f->descent = ext.descender;
  f->line_gap = ext.line_gap;
  // A face whose vertical extent is empty or absurd still lays out: its
  // em square stands in.
  if (f->ascent - f->descent <= 0 || f->ascent - f->descent > 16 * f->units_per_em ||
      f->ascent < -16 * f->units_per_em || f->line_gap < 0 ||
      f->line_gap > 16 * f->units_per_em) {
    // Four fifths of the em go above the baseline and the rest below: 1000 units give 800 and
    // -200, and 2048 give 1638 and -410, so the span is exactly one em despite the rounding.
    f->ascent = f->units_per_em * 4 / 5;
    f->descent = f->ascent - f->units_per_em;
    f->line_gap = 0;
  }
  return f;
}

font_face *face_from_file(const char *path, int index) {
  size_t size = 0;
  unsigned char *bytes = read_input_file(path, &size);
  if (!bytes) {
    if (s_err_kind == VELLUM_ERROR_MEMORY)
      set_err_kind(VELLUM_ERROR_MEMORY, "font: out of memory reading %.200s", path);
    else
      set_err_kind(VELLUM_ERROR_INPUT, "font: cannot read %.200s", path);
    return nullptr;
  }
  return make_face(bytes, size, index, bytes, path);
}

}  // namespace

#endif  // VELLUM_HAVE_HARFBUZZ

// --- The embedded font as a face ---------------------------------------------

namespace {
font_face s_embedded;
std::atomic<int> s_embedded_ready{0};
}  // namespace

// Uses the same flag, lock and second look as ensure_font_ready, under the same lock. If HarfBuzz
// cannot be set up, the flag stays 0 and the next call tries again.
const font_face *embedded_face() {
  if (s_embedded_ready.load(std::memory_order_acquire)) return &s_embedded;
  pthread_mutex_lock(&s_font_lock);
  int ok = s_embedded_ready.load(std::memory_order_relaxed);
  if (!ok) {
    s_embedded.stb = &s_font;
    stbtt_GetFontVMetrics(&s_font, &s_embedded.ascent, &s_embedded.descent,
                          &s_embedded.line_gap);
    s_embedded.units_per_em = be16(s_font_data + s_font.head + 18);
    ok = 1;
#ifdef VELLUM_HAVE_HARFBUZZ
    hb_blob_t *blob = hb_blob_create_or_fail(reinterpret_cast<const char *>(s_font_data),
                                             sizeof s_font_data, HB_MEMORY_MODE_READONLY,
                                             nullptr, nullptr);
    hb_face_t *face = blob ? hb_face_create(blob, 0) : nullptr;
    hb_blob_destroy(blob);
    hb_font_t *font = face ? hb_font_create(face) : nullptr;
    hb_face_destroy(face);
    if (!font || font == hb_font_get_empty()) {
      ok = 0;
      set_err_kind(VELLUM_ERROR_MEMORY, "out of memory preparing the embedded font");
    } else {
      s_embedded.hb = font;
    }
#endif
    if (ok) s_embedded_ready.store(1, std::memory_order_release);
  }
  pthread_mutex_unlock(&s_font_lock);
  return ok ? &s_embedded : nullptr;
}

// 0 is the font's missing-glyph index, so the result can be tested as a truth value. The embedded
// face answers through stb even when it has a HarfBuzz font too.
uint32_t face_glyph(const font_face &f, uint32_t codepoint) {
  if (f.stb) return static_cast<uint32_t>(stbtt_FindGlyphIndex(f.stb, static_cast<int>(codepoint)));
#ifdef VELLUM_HAVE_HARFBUZZ
  hb_codepoint_t g = 0;
  if (f.hb && hb_font_get_nominal_glyph(static_cast<hb_font_t *>(f.hb), codepoint, &g)) return g;
#endif
  return 0;
}

// --- Fonts found through fontconfig -----------------------------------------
//
// Faces found by name or for a character are kept for the process, one per
// file and face index, with what fontconfig said about each name; all of it
// under one lock (fontconfig's own calls included).

#if defined(VELLUM_HAVE_FONTCONFIG) && defined(VELLUM_HAVE_HARFBUZZ)

namespace {

pthread_mutex_t s_fc_lock = PTHREAD_MUTEX_INITIALIZER;

struct kept_face {
  char *file;
  int index;
  font_face *face;  // NULL: the file did not load
};
struct kept_name {
  char *name;
  font_face *face;   // NULL: no match
  FcFontSet *sorted; // the fallback order for this family, made on first need
};

// The arrays may move when grow reallocates them, but each face is its own allocation, so a
// font_face pointer handed out stays valid. Entries are never removed.
kept_face *s_faces = nullptr;
size_t s_face_count = 0, s_face_cap = 0;
kept_name *s_names = nullptr;
size_t s_name_count = 0, s_name_cap = 0;

char *copy_cstr(const char *s) {
  const size_t n = strlen(s) + 1;
  char *p = static_cast<char *>(VELLUM_MALLOC(n));
  if (p) memcpy(p, s, n);
  return p;
}

// Makes room for one more item: 16 slots at first, then doubled, so the 17th item brings 32. On
// failure the array pointer and capacity are left unchanged. Items move as raw bytes, so T must be
// plain data.
template <typename T>
bool grow(T **items, size_t *cap, size_t count) {
  if (count < *cap) return true;
  const size_t want = *cap ? *cap * 2 : 16;
  T *p = static_cast<T *>(VELLUM_REALLOC(*items, want * sizeof(T)));
  if (!p) return false;
  *items = p;
  *cap = want;
  return true;
}

// Must be called with s_fc_lock held, since nothing else guards the test of c. A failed load is
// tried again on the next call.
FcConfig *config() {
  static FcConfig *c = nullptr;
  if (!c) c = FcInitLoadConfigAndFonts();
  return c;
}

// The face of a file found by fontconfig (loaded once). Lock held.
font_face *kept_face_of(const char *file, int index) {
  for (size_t i = 0; i < s_face_count; ++i)
    if (s_faces[i].index == index && strcmp(s_faces[i].file, file) == 0) return s_faces[i].face;
  font_face *f = face_from_file(file, index);
  // A failed allocation is not remembered as a broken file.
  if (!f && s_err_kind == VELLUM_ERROR_MEMORY) return nullptr;
  char *name = copy_cstr(file);
  if (!name || !grow(&s_faces, &s_face_cap, s_face_count)) {
    VELLUM_FREE(name);
    free_face(f);
    set_err_kind(VELLUM_ERROR_MEMORY, "font: out of memory reading %.200s", file);
    return nullptr;
  }
  s_faces[s_face_count++] = {name, index, f};
  return f;
}

// Finds or adds the entry for a name. The pointer is into s_names, so it holds only until a later
// call adds another name and grow moves the array. NULL means out of memory.
kept_name *kept_name_of(const char *name) {
  for (size_t i = 0; i < s_name_count; ++i)
    if (strcmp(s_names[i].name, name) == 0) return &s_names[i];
  char *copy = copy_cstr(name);
  if (!copy || !grow(&s_names, &s_name_cap, s_name_count)) {
    VELLUM_FREE(copy);
    return nullptr;
  }
  s_names[s_name_count] = {copy, nullptr, nullptr};
  return &s_names[s_name_count++];
}

FcPattern *pattern_of(const char *name) {
  FcPattern *p = FcNameParse(reinterpret_cast<const FcChar8 *>(name));
  if (!p) return nullptr;
  FcConfigSubstitute(config(), p, FcMatchPattern);
  FcDefaultSubstitute(p);
  return p;
}

// Whether two family names are the same but for case and blanks.
bool same_family(const char *a, const char *b) {
  for (;; ++a, ++b) {
    while (*a == ' ') ++a;
    while (*b == ' ') ++b;
    // Only ASCII letters are folded, A (65) becoming a (97); other bytes must be equal. So "DejaVu
    // Sans" and "dejavusans" are the same family.
    const int x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a, y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
    if (x != y) return false;
    if (!x) return true;
  }
}

bool generic_family(const char *family) {
  static const char *const generic[] = {"sans-serif", "sans", "serif", "monospace", "mono",
                                        "cursive", "fantasy", "system-ui", "emoji"};
  for (const char *g : generic)
    if (FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8 *>(family),
                           reinterpret_cast<const FcChar8 *>(g)) == 0)
      return true;
  return false;
}

// The face a name matches; NULL with the message set when none does.
// Lock held.
const font_face *face_by_name(const char *name) {
  kept_name *k = kept_name_of(name);
  if (!k) {
    set_err_kind(VELLUM_ERROR_MEMORY, "font: out of memory finding \"%.200s\"", name);
    return nullptr;
  }
  // Only a face that was found ends the search here. A name that failed before is looked up again,
  // so its error is worked out anew.
  if (k->face) return k->face;
  // Parsed apart from pattern_of, whose substitutions can add families, so that family is what was
  // asked for. A name with no family, such as ":bold", is refused.
  FcPattern *want = FcNameParse(reinterpret_cast<const FcChar8 *>(name));
  FcChar8 *family = nullptr;
  if (!want || FcPatternGetString(want, FC_FAMILY, 0, &family) != FcResultMatch) {
    if (want) FcPatternDestroy(want);
    set_err_kind(VELLUM_ERROR_ARGUMENT,
                 "font: no font file or installed family named \"%.200s\"", name);
    return nullptr;
  }
  FcPattern *p = pattern_of(name);
  FcResult result = FcResultNoMatch;
  FcPattern *match = p ? FcFontMatch(config(), p, &result) : nullptr;
  if (p) FcPatternDestroy(p);
  // fontconfig always offers something: it is taken only when its family is
  // the one asked for (or the name was a generic family).
  bool same = generic_family(reinterpret_cast<const char *>(family));
  FcChar8 *got = nullptr;
  for (int i = 0; match && !same && FcPatternGetString(match, FC_FAMILY, i, &got) == FcResultMatch;
       ++i)
    same = same_family(reinterpret_cast<const char *>(got), reinterpret_cast<const char *>(family));
  FcChar8 *file = nullptr;
  int index = 0;
  const font_face *f = nullptr;
  if (same && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    f = kept_face_of(reinterpret_cast<const char *>(file), index);
  }
  if (match) FcPatternDestroy(match);
  if (!same) {
    set_err_kind(VELLUM_ERROR_ARGUMENT,
                 "font: no font file or installed family named \"%.200s\"", name);
  } else if (!f && s_err_kind != VELLUM_ERROR_MEMORY) {
    set_err_kind(VELLUM_ERROR_INPUT, "font: the font installed for \"%.200s\" cannot be read",
                 name);
  }
  // family points into this pattern, so it can go only after the last comparison.
  FcPatternDestroy(want);
  k->face = const_cast<font_face *>(f);
  return f;
}

}  // namespace

// Walks fontconfig's order for the family and returns the first face that has a glyph for the
// character, or NULL. out_of_memory is only ever set to true, so the caller must start it at
// false.
const font_face *fallback_face(uint32_t codepoint, const char *family, bool *out_of_memory) {
  pthread_mutex_lock(&s_fc_lock);
  const font_face *found = nullptr;
  char key[256];
  // The leading byte 1 keeps this entry apart from the one face_by_name makes for the same name,
  // and key + 1 is the plain family again. At most 241 characters and the end byte are written,
  // which fits in 256.
  snprintf(key, sizeof key, "\x01%.240s", family ? family : "sans-serif");
  kept_name *k = kept_name_of(key);
  if (k && !k->sorted && config()) {
    FcPattern *p = pattern_of(key + 1);
    FcResult result = FcResultNoMatch;
    if (p) {
      k->sorted = FcFontSort(config(), p, FcTrue, nullptr, &result);
      FcPatternDestroy(p);
    }
  }
  for (int i = 0; k && k->sorted && i < k->sorted->nfont && !found; ++i) {
    FcPattern *font = k->sorted->fonts[i];
    FcCharSet *chars = nullptr;
    FcChar8 *file = nullptr;
    int index = 0;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch ||
        !FcCharSetHasChar(chars, codepoint) ||
        FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
      continue;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    const font_face *f = kept_face_of(reinterpret_cast<const char *>(file), index);
    if (!f && s_err_kind == VELLUM_ERROR_MEMORY) {
      *out_of_memory = true;
      break;
    }
    // The character set is only fontconfig's word; a loaded face without a glyph for the character
    // is passed over and the search goes on.
    if (f && face_glyph(*f, codepoint)) found = f;
  }
  if (!k) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory finding a font for U+%04X", codepoint);
    *out_of_memory = true;
  }
  pthread_mutex_unlock(&s_fc_lock);
  return found;
}

#else

const font_face *fallback_face(uint32_t, const char *, bool *) { return nullptr; }

#endif

int choose_font(const job &j, font_choice *out) {
  if (!j.font && !j.font_data) {
    out->face = embedded_face();
    return out->face != nullptr;
  }
#ifndef VELLUM_HAVE_HARFBUZZ
  set_err_kind(VELLUM_ERROR_ARGUMENT,
               "font: this build has no HarfBuzz (libharfbuzz-dev), so it draws only its "
               "embedded font");
  return 0;
#else
  if (j.font_data) {
    unsigned char *copy = nullptr;  // the settings keep theirs; the face reads them in place
    // With owned null the face will not free the bytes, so j.font_data must stay in place until
    // out is destroyed.
    out->owned = make_face(j.font_data, j.font_data_size, j.font_index, copy, "the font bytes");
    out->face = out->owned;
    return out->face != nullptr;
  }
  struct stat st;
  // An existing path wins over an installed family of the same name; only when stat fails is
  // j.font looked up as a name.
  if (stat(j.font, &st) == 0) {
    out->owned = face_from_file(j.font, j.font_index);
    out->face = out->owned;
    return out->face != nullptr;
  }
#ifdef VELLUM_HAVE_FONTCONFIG
  pthread_mutex_lock(&s_fc_lock);
  // The lock covers the lookup alone. The face is used after it is released, which works because
  // kept faces are not freed; for the same reason it is not put in owned.
  out->face = face_by_name(j.font);
  pthread_mutex_unlock(&s_fc_lock);
  out->family = j.font;
  return out->face != nullptr;
#else
  set_err_kind(VELLUM_ERROR_ARGUMENT,
               "font: no font file \"%.200s\" (and this build finds no fonts by name: it has no "
               "fontconfig)", j.font);
  return 0;
#endif
#endif
}

}  // namespace vellum
