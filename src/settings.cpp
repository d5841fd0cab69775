/*
 * Turns named text settings into the fields of a job and owns the strings and byte blocks that go
 * with it. settings_set handles text, logo and font itself, because they need allocated copies,
 * and passes other names to set_value, which works on a copy of the job that is stored back on
 * success. settings_set_data takes a logo or font as bytes. A stamp has text or a logo, so setting
 * one is refused while the other is set. settings_job then checks that one of them exists and
 * fills a job whose pointers still belong to the settings. Setters return 1, or 0 with an error
 * message set.
 */
#include "settings.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "encode_jpeg.h"
#include "encode_png.h"
#include "error.h"
#include "formats.h"
#include "hooks.h"
#include "image.h"
#include "template.h"

// Runs from the explicit destructor call in settings_free. The five buffers come from
// VELLUM_MALLOC, so they go back through VELLUM_FREE, which is handed null for those that were not
// set.
vellum_settings::~vellum_settings() {
  VELLUM_FREE(text);
  VELLUM_FREE(logo_path);
  VELLUM_FREE(logo_data);
  VELLUM_FREE(font);
  VELLUM_FREE(font_data);
}

namespace vellum {
namespace {

// --- Values ------------------------------------------------------------------

// A whole decimal number in [lo, hi], nothing around it.
bool parse_int(const char *s, long lo, long hi, int *out) {
  // strtol skips leading white space, so the first character is checked here to refuse " 5". A
  // lone sign passes this test but fails below, where strtol converts nothing and leaves end on
  // the sign.
  if (!*s || !(s[0] == '-' || s[0] == '+' || (s[0] >= '0' && s[0] <= '9'))) return false;
  // strtol reports overflow through errno alone and does not clear it on success, so an older
  // error would otherwise fail a good number.
  errno = 0;
  char *end = nullptr;
  const long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// A finite decimal number, nothing around it (no hex, no inf or nan).
bool parse_number(const char *s, size_t n, double *out) {
  // The length limit keeps the text and its terminator within buf. A copy is needed because s may
  // be the start of a longer string, such as "50" in "50%", and strtod needs an end to stop at.
  if (n == 0 || n > 64) return false;
  // The character set is what keeps out forms strtod would take: "0x10", "inf", "nan" and leading
  // spaces. Misordered characters such as "1-2" pass here and fail at the end check, and "1e999"
  // overflows to infinity and fails isfinite.
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  }
  char buf[65];
  memcpy(buf, s, n);
  buf[n] = '\0';
  char *end = nullptr;
  const double v = strtod(buf, &end);
  if (*end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// "N" pixels (whole, 0 to max_px) or "P%" (lo_pct <= P <= hi_pct) in n bytes.
bool parse_length(const char *s, size_t n, int max_px, double hi_pct, length *out) {
  // A percentage may have a fraction while pixels must be whole: "2.5%" gives percent 2.5, but
  // "2.5" is refused. The output is written only on success, so a caller may pass a live field.
  // With max_px 0, the one pixel value that gets through is zero.
  if (n >= 2 && s[n - 1] == '%') {
    double p = 0;
    if (!parse_number(s, n - 1, &p) || p < 0 || p > hi_pct) return false;
    out->unit = length::percent;
    out->value = p;
    return true;
  }
  char buf[32];
  if (n == 0 || n >= sizeof buf) return false;
  memcpy(buf, s, n);
  buf[n] = '\0';
  int v = 0;
  if (!parse_int(buf, 0, max_px, &v)) return false;
  out->unit = length::pixels;
  out->value = v;
  return true;
}

// Gives 0 to 15 for a digit in either case and -1 for other characters, which parse_color takes as
// the sign of a bad colour.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The colour is packed as 0xRRGGBB, and parse_color shifts and masks it apart.
struct named_color {
  const char *name;
  unsigned rgb;
};

// CSS level 1's sixteen colour keywords, and grey beside gray.
constexpr named_color kNamedColors[] = {
    {"aqua", 0x00FFFF},   {"black", 0x000000}, {"blue", 0x0000FF},   {"fuchsia", 0xFF00FF},
    {"gray", 0x808080},   {"grey", 0x808080},  {"green", 0x008000},  {"lime", 0x00FF00},
    {"maroon", 0x800000}, {"navy", 0x000080},  {"olive", 0x808000},  {"purple", 0x800080},
    {"red", 0xFF0000},    {"silver", 0xC0C0C0}, {"teal", 0x008080},  {"white", 0xFFFFFF},
    {"yellow", 0xFFFF00},
};

// Repeats the names in kNamedColors by hand, as kColorWithAuto does further down, so a colour
// added to the table has to be added to both messages too.
constexpr const char *kColorExpected =
    "#RRGGBB, #RGB, RRGGBB, R,G,B (each 0 to 255) or a colour name (aqua, black, blue, "
    "fuchsia, gray, grey, green, lime, maroon, navy, olive, purple, red, silver, teal, white, "
    "yellow)";

// Tries three forms in turn: a comma means R,G,B, then the names are compared without regard to
// case, and what is left must be hex. rgb is written once the whole value has passed, so a failure
// leaves the caller's colour as it was.
bool parse_color(const char *s, int rgb[3]) {
  if (strchr(s, ',')) {
    int v[3];
    const char *p = s;
    for (int i = 0; i < 3; ++i) {
      const char *comma = strchr(p, ',');
      // The first two parts must be followed by a comma and the third must not, which refuses both
      // "1,2" and "1,2,3,4".
      if ((i < 2) != (comma != nullptr)) return false;
      const size_t n = comma ? size_t(comma - p) : strlen(p);
      char part[8];
      // parse_int would accept "+5" and "-0", so signs are refused here. A part has at most seven
      // characters, to leave room for the terminator.
      if (n == 0 || n >= sizeof part || p[0] == '+' || p[0] == '-') return false;
      memcpy(part, p, n);
      part[n] = '\0';
      if (!parse_int(part, 0, 255, &v[i])) return false;
      p = comma ? comma + 1 : p + n;
    }
    rgb[0] = v[0], rgb[1] = v[1], rgb[2] = v[2];
    return true;
  }
  for (const named_color &c : kNamedColors) {
    if (strcasecmp(s, c.name) == 0) {
      rgb[0] = static_cast<int>(c.rgb >> 16);
      rgb[1] = static_cast<int>((c.rgb >> 8) & 255);
      rgb[2] = static_cast<int>(c.rgb & 255);
      return true;
    }
  }
  const bool hash = s[0] == '#';
  const char *hex = hash ? s + 1 : s;
  const size_t n = strlen(hex);
  // Three digits need the "#", while six may stand without it: "#f80" is accepted and "f80" is
  // not.
  if (n != 6 && !(hash && n == 3)) return false;
  int d[6];
  for (size_t i = 0; i < n; ++i)
    if ((d[i] = hex_digit(hex[i])) < 0) return false;
  // A short digit is doubled, and d * 17 equals d * 16 + d. So "#f80" gives 255, 136, 0, the same
  // as "#ff8800".
  for (int c = 0; c < 3; ++c) rgb[c] = n == 3 ? d[c] * 17 : d[2 * c] * 16 + d[2 * c + 1];
  return true;
}

// Matches without regard to case, unlike parse_name. The comma expressions store the result and
// then return true for "recognised", so the return value says whether the word was understood and
// *out says which answer it was.
bool parse_yes_no(const char *s, bool *out) {
  for (const char *y : {"yes", "true", "on", "1"})
    if (strcasecmp(s, y) == 0) return *out = true, true;
  for (const char *n : {"no", "false", "off", "0"})
    if (strcasecmp(s, n) == 0) return *out = false, true;
  return false;
}

// A row of the tables that parse_name searches. Several names may share one value, as "jpg" and
// "jpeg" do.
template <typename T>
struct named_value {
  const char *name;
  T value;
};

// The array is passed by reference so that its length is deduced and the loop covers the whole
// table. The comparison is exact, so "PNG" does not match "png", and *out is left alone when
// nothing matches.
template <typename T, size_t N>
bool parse_name(const char *s, const named_value<T> (&table)[N], T *out) {
  for (const auto &e : table)
    if (strcmp(s, e.name) == 0) return *out = e.value, true;
  return false;
}

constexpr named_value<int> kPositions[] = {
    {"center", VELLUM_POS_CENTER},        {"top-left", VELLUM_POS_TOP_LEFT},
    {"top", POS_TOP},                     {"top-right", VELLUM_POS_TOP_RIGHT},
    {"left", POS_LEFT},                   {"right", POS_RIGHT},
    {"bottom-left", VELLUM_POS_BOTTOM_LEFT}, {"bottom", POS_BOTTOM},
    {"bottom-right", VELLUM_POS_BOTTOM_RIGHT}, {"tile", VELLUM_POS_TILE},
};
constexpr named_value<text_align> kAligns[] = {
    {"left", text_align::left}, {"center", text_align::center}, {"right", text_align::right},
    {"auto", text_align::automatic}};
constexpr named_value<int> kFormats[] = {
    {"jpeg", FMT_JPEG}, {"jpg", FMT_JPEG}, {"png", FMT_PNG},  {"bmp", FMT_BMP},
    {"webp", FMT_WEBP}, {"avif", FMT_AVIF}, {"tiff", FMT_TIFF}, {"tif", FMT_TIFF}};
// The 0 for "auto" is also what set_value stores when the setting is cleared, so both mean the
// same to the job.
constexpr named_value<int> kSubsampling[] = {{"auto", 0}, {"444", 444}, {"422", 422}, {"420", 420}};
constexpr named_value<metadata_mode> kMetadata[] = {
    {"none", metadata_mode::none},
    {"copyright", metadata_mode::copyright},
    {"all-but-location", metadata_mode::all_but_location},
    {"all", metadata_mode::all}};

// Sides of max-size: "N" or "WxH", each 1 to 2^30.
bool parse_max_size(const char *s, int *w, int *h) {
  // The lower limit of 1 in the calls below leaves 0 free for set_value to store as "no limit". A
  // single number fills both sides, so "2000" gives 2000 by 2000 and "800x600" gives 800 and 600.
  // On failure *w may already be written, which is harmless because set_value works on a copy of
  // the job.
  constexpr int kMaxSide = 1 << 30;
  const char *x = strchr(s, 'x');
  char buf[16];
  if (!x) {
    if (!parse_int(s, 1, kMaxSide, w) || s[0] == '+' || s[0] == '-') return false;
    *h = *w;
    return true;
  }
  const size_t n = size_t(x - s);
  if (n == 0 || n >= sizeof buf || s[0] == '+' || s[0] == '-' || x[1] == '+' || x[1] == '-')
    return false;
  memcpy(buf, s, n);
  buf[n] = '\0';
  return parse_int(buf, 1, kMaxSide, w) && parse_int(x + 1, 1, kMaxSide, h);
}

// The caller owns the result and releases it with VELLUM_FREE. Null means the allocation failed,
// and no message is set here, so the caller reports it under the setting's name.
char *copy_string(const char *s) {
  const size_t n = strlen(s) + 1;
  char *p = static_cast<char *>(VELLUM_MALLOC(n));
  if (p) memcpy(p, s, n);
  return p;
}

// --- The settings --------------------------------------------------------

// Fails with "NAME: expected WHAT, got "VALUE"" (the value cut short when long).
int bad_value(const char *name, const char *what, const char *value) {
  // Returns 0, the setters' failure value, so that a caller can report and leave in one return
  // statement.
  set_err_kind(VELLUM_ERROR_ARGUMENT, "%s: expected %s, got \"%.64s%s\"", name, what, value,
               strlen(value) > 64 ? "..." : "");
  return 0;
}

// Shown when set_value meets an unknown name. It is kept by hand, apart from the comparisons that
// recognise the names, so a new setting must be added in both places.
constexpr const char *kNames =
    "text, logo, size, scale, width, position, margin, tile-spacing, opacity, angle, color, "
    "align, format, quality, subsampling, optimize, progressive, png-compression, lossless, "
    "speed, background, max-size, auto-orient, metadata, stroke, stroke-color, shadow, "
    "shadow-color, shadow-opacity, box, box-color, box-opacity, box-padding, box-radius, "
    "template, replace, follow-links, truncated, font, font-index, "
    "line-spacing";

// The other of text and logo, when it is set.
const char *other_mark(const vellum_settings &s, bool text) {
  // A logo counts as set in either form, path or bytes. `text` says which mark is about to be set,
  // and the answer names the opposite one, or is null when there is no conflict.
  if (text) return s.logo_path || s.logo_data ? "logo" : nullptr;
  return s.text ? "text" : nullptr;
}

// Returns 0 like bad_value, for use in a return statement. `other` is the name that other_mark
// found.
int both_marks(const char *name, const char *other) {
  set_err_kind(VELLUM_ERROR_ARGUMENT,
               "%s: a stamp takes text or a logo, not both (%s is already set)", name, other);
  return 0;
}

// Drops both forms, since a new path replaces earlier bytes and the reverse. The pointers are
// nulled because the destructor and other_mark look at them later.
void clear_logo(vellum_settings *s) {
  VELLUM_FREE(s->logo_path);
  VELLUM_FREE(s->logo_data);
  s->logo_path = nullptr;
  s->logo_data = nullptr;
  s->logo_size = 0;
}

// --- Stroke, shadow, box and template ----------------------------------------

constexpr const char *kColorWithAuto =
    "auto (black or white from the image under each stamp), #RRGGBB, #RGB, RRGGBB, R,G,B "
    "(each 0 to 255) or a colour name (aqua, black, blue, fuchsia, gray, grey, green, lime, "
    "maroon, navy, olive, purple, red, silver, teal, white, yellow)";

// "N" whole pixels (-max_px to max_px) or "P%" (-max_pct to max_pct) in n
// bytes; `sign` allows negative values.
bool parse_signed_length(const char *s, size_t n, int max_px, double max_pct, bool sign,
                         length *out) {
  if (n == 0) return false;
  const bool negative = s[0] == '-';
  if (negative && !sign) return false;
  if (s[0] == '+') return false;
  length l;
  // The minus is taken off before parse_length, which accepts no negative values, and is put back
  // afterwards. Without the check of s[1], "-+5" would pass as -5. Reading s[1] is within bounds
  // because parse_length has already refused an empty rest.
  if (!parse_length(s + (negative ? 1 : 0), n - (negative ? 1 : 0), max_px, max_pct, &l) ||
      (negative && (s[1] == '-' || s[1] == '+')))
    return false;
  if (negative) l.value = -l.value;
  *out = l;
  return true;
}

// A length setting: "N" pixels or "P%" of the text size.
int set_fx_length(const char *name, const char *v, int max_px, double max_pct, length *out) {
  // Null restores the default length. A new value goes through a local, and the message is built
  // from the same limits that the parser was given, so the two cannot disagree.
  if (!v) return *out = length(), 1;
  length l;
  if (!parse_signed_length(v, strlen(v), max_px, max_pct, false, &l)) {
    char what[128];
    snprintf(what, sizeof what, "N pixels (0 to %d) or P%% (0 to %g) of the text size", max_px,
             max_pct);
    return bad_value(name, what, v);
  }
  *out = l;
  return 1;
}

// A cleared opacity is fully opaque, 1.0. Both ends of the range are allowed.
int set_fx_opacity(const char *name, const char *v, float *out) {
  double f = 0;
  if (!v) return *out = 1.0f, 1;
  if (!parse_number(v, strlen(v), &f) || f < 0 || f > 1)
    return bad_value(name, "a number from 0 to 1", v);
  *out = static_cast<float>(f);
  return 1;
}

// Clearing gives black, which is also a colour that can be chosen, so `set` is how a caller tells
// the two apart. It is passed for stroke-color and left null for the shadow and box colours.
int set_fx_color(const char *name, const char *v, int rgb[3], bool *set = nullptr) {
  if (set) *set = v != nullptr;
  if (!v) return rgb[0] = rgb[1] = rgb[2] = 0, 1;
  if (!parse_color(v, rgb)) {
    if (set) *set = false;
    return bad_value(name, kColorExpected, v);
  }
  return 1;
}

// shadow: "X,Y" or "X,Y,BLUR", or none.
int set_shadow(job &j, const char *name, const char *v) {
  stamp_fx &fx = j.fx;
  if (!v || strcasecmp(v, "none") == 0) {
    fx.shadow = false;
    // Turning the shadow off also resets its offsets and blur, but its colour and opacity have
    // their own settings and stay.
    fx.shadow_x = fx.shadow_y = fx.shadow_blur = length();
    return 1;
  }
  constexpr const char *what =
      "none or X,Y[,BLUR]: offsets of N pixels (-1000 to 1000) or P% (-100 to 100) of the text "
      "size, and a blur radius of N pixels (0 to 200) or P% (0 to 100)";
  const char *c1 = strchr(v, ',');
  if (!c1) return bad_value(name, what, v);
  const char *c2 = strchr(c1 + 1, ',');
  if (c2 && strchr(c2 + 1, ',')) return bad_value(name, what, v);
  length x, y, blur;
  blur.unit = length::pixels;
  // The length of the middle part, between the commas or up to the end. In "3,-4,5" the commas are
  // at 1 and 4, so ny is 4 - 1 - 1 = 2, which covers "-4".
  const size_t ny = c2 ? size_t(c2 - c1 - 1) : strlen(c1 + 1);
  // The offsets may be negative, the blur may not. Each part chooses its own unit, so "5%,3" is
  // valid. The results stay in locals until all parts have passed, so a bad blur does not leave
  // half a shadow behind.
  if (!parse_signed_length(v, size_t(c1 - v), 1000, 100, true, &x) ||
      !parse_signed_length(c1 + 1, ny, 1000, 100, true, &y) ||
      (c2 && !parse_signed_length(c2 + 1, strlen(c2 + 1), 200, 100, false, &blur)))
    return bad_value(name, what, v);
  fx.shadow = true;
  fx.shadow_x = x;
  fx.shadow_y = y;
  fx.shadow_blur = blur;
  return 1;
}

// The settings of stamp_effects.h and template.h: 1 or 0 as set_value
// returns, or -1 when `name` is none of them.
int set_effect_value(job &j, const char *name, const char *v) {
  stamp_fx &fx = j.fx;
  if (strcmp(name, "stroke") == 0) return set_fx_length(name, v, 200, 100, &fx.stroke);
  if (strcmp(name, "stroke-color") == 0)
    return set_fx_color(name, v, fx.stroke_color, &fx.stroke_color_set);
  if (strcmp(name, "shadow") == 0) return set_shadow(j, name, v);
  if (strcmp(name, "shadow-color") == 0) return set_fx_color(name, v, fx.shadow_color);
  if (strcmp(name, "shadow-opacity") == 0) return set_fx_opacity(name, v, &fx.shadow_opacity);
  if (strcmp(name, "box") == 0) {
    if (!v) return fx.box = false, 1;
    if (!parse_yes_no(v, &fx.box)) return bad_value(name, "yes or no", v);
    return 1;
  }
  if (strcmp(name, "box-color") == 0) return set_fx_color(name, v, fx.box_color);
  if (strcmp(name, "box-opacity") == 0) return set_fx_opacity(name, v, &fx.box_opacity);
  if (strcmp(name, "box-padding") == 0) return set_fx_length(name, v, 1000, 1000, &fx.box_padding);
  if (strcmp(name, "box-radius") == 0) return set_fx_length(name, v, 1000, 1000, &fx.box_radius);
  if (strcmp(name, "template") == 0) {
    if (!v) return j.use_template = false, 1;
    if (!parse_yes_no(v, &j.use_template)) return bad_value(name, "yes or no", v);
    return 1;
  }
  // Neither success nor failure: set_value sees the negative result and goes on to its remaining
  // names.
  return -1;
}

// Whether `text` can be expanded as a template; else fails naming `name`.
int check_template_text(const char *name, const char *text) {
  // Called from settings_set in two cases: new text while template is on, and template being
  // turned on while text is stored. Together they keep stored text valid whichever of the two is
  // set first. `name` is the setting being changed, so the message points at the caller's own
  // action.
  char why[160];
  if (template_check(text, why, sizeof why)) return 1;
  set_err_kind(VELLUM_ERROR_ARGUMENT, "%s: %s (with template=yes; write {{ and }} for braces)",
               name, why);
  return 0;
}

// A font is either a string or a block of bytes, and both are dropped so that the newer one is the
// only one left.
void clear_font(vellum_settings *s) {
  VELLUM_FREE(s->font);
  VELLUM_FREE(s->font_data);
  s->font = nullptr;
  s->font_data = nullptr;
  s->font_data_size = 0;
}

// Sets a value into j (a copy of the settings' job); the strings are set by
// the caller.
int set_value(job &j, const char *name, const char *v) {
  // A freshly built job supplies the values that a null v restores. Fields may be partly written
  // when this returns 0, so the caller must discard j in that case.
  const job defaults;
  if (strcmp(name, "size") == 0) {
    if (!v) return j.font_size = defaults.font_size, j.size_percent = 0, 1;
    length l;
    if (!parse_length(v, strlen(v), 1000000, 100, &l) || !(l.value > 0))
      return bad_value(name, "a text height of N pixels (1 to 1000000) or P% (above 0 and up "
                             "to 100) of the image's shorter side", v);
    // The size is held in one of two fields, and a size_percent of 0 means that pixels apply. "5%"
    // stores size_percent 5 and puts font_size back to its default; "40" stores font_size 40 and
    // size_percent 0.
    j.font_size = l.unit == length::pixels ? static_cast<int>(l.value) : defaults.font_size;
    j.size_percent = l.unit == length::percent ? l.value : 0;
    return 1;
  }
  if (strcmp(name, "scale") == 0) {
    double f = 0;
    if (!v) return j.scale = defaults.scale, j.width_percent = 0, 1;
    if (!parse_number(v, strlen(v), &f) || !(f > 0) || f > 1000000)
      return bad_value(name, "a factor above 0 and up to 1000000", v);
    j.scale = static_cast<float>(f);
    // scale and width describe the same thing in two ways, so each one resets the other and the
    // last one set wins. Clearing either one puts both back to their defaults.
    j.width_percent = 0;
    return 1;
  }
  if (strcmp(name, "width") == 0) {
    length l;
    if (!v) return j.scale = defaults.scale, j.width_percent = 0, 1;
    // The pixel limit of 0 and the unit check together leave percentages as the only accepted
    // form.
    if (!parse_length(v, strlen(v), 0, 1000, &l) || l.unit != length::percent || !(l.value > 0))
      return bad_value(name, "P% of the image's width (above 0 and up to 1000)", v);
    j.width_percent = l.value;
    j.scale = defaults.scale;
    return 1;
  }
  if (strcmp(name, "position") == 0) {
    if (!v) return j.position = defaults.position, 1;
    if (!parse_name(v, kPositions, &j.position))
      return bad_value(name, "center, top-left, top, top-right, left, right, bottom-left, "
                             "bottom, bottom-right or tile", v);
    return 1;
  }
  if (strcmp(name, "margin") == 0) {
    if (!v) return j.margin_x = j.margin_y = length(), 1;
    constexpr const char *what = "N pixels (0 to 1000000), P% (0 to 50) of the image's shorter "
                                 "side, or X,Y (each of those)";
    const char *comma = strchr(v, ',');
    length x, y;
    const size_t n = comma ? size_t(comma - v) : strlen(v);
    if (!parse_length(v, n, 1000000, 50, &x)) return bad_value(name, what, v);
    // One value serves both directions, and a second one replaces y: "10,5%" gives 10 pixels
    // across and 5 percent down. A third part fails, because "5,6" is not a length.
    y = x;
    if (comma && !parse_length(comma + 1, strlen(comma + 1), 1000000, 50, &y))
      return bad_value(name, what, v);
    j.margin_x = x;
    j.margin_y = y;
    return 1;
  }
  if (strcmp(name, "tile-spacing") == 0) {
    if (!v) return j.tile_gap = length(), 1;
    if (!parse_length(v, strlen(v), 1000000, 1000, &j.tile_gap))
      return bad_value(name, "N pixels (0 to 1000000) or P% (0 to 1000) of the stamp's size", v);
    return 1;
  }
  if (strcmp(name, "opacity") == 0) {
    double f = 0;
    if (!v) return j.opacity = defaults.opacity, 1;
    if (!parse_number(v, strlen(v), &f) || f < 0 || f > 1)
      return bad_value(name, "a number from 0 to 1", v);
    j.opacity = static_cast<float>(f);
    return 1;
  }
  if (strcmp(name, "angle") == 0) {
    double f = 0;
    if (!v) return j.angle = defaults.angle, 1;
    if (!parse_number(v, strlen(v), &f) || std::fabs(f) > 1e6)
      return bad_value(name, "a number of degrees (counter-clockwise), -1000000 to 1000000", v);
    j.angle = static_cast<float>(f);
    return 1;
  }
  if (strcmp(name, "color") == 0) {
    // Cleared first, so that a plain colour or a reset ends an earlier "auto". Choosing "auto"
    // leaves j.color as it was and just raises the flag.
    j.fx.color_auto = false;
    if (!v) return memcpy(j.color, defaults.color, sizeof j.color), 1;
    if (strcasecmp(v, "auto") == 0) return j.fx.color_auto = true, 1;
    if (!parse_color(v, j.color)) return bad_value(name, kColorWithAuto, v);
    return 1;
  }
  if (strcmp(name, "align") == 0) {
    if (!v) return j.align = defaults.align, 1;
    if (!parse_name(v, kAligns, &j.align))
      return bad_value(name, "left, center, right or auto", v);
    return 1;
  }
  if (strcmp(name, "format") == 0) {
    if (!v) return j.format = 0, 1;
    if (!parse_name(v, kFormats, &j.format))
      return bad_value(name, "jpeg, jpg, png, bmp, webp, avif, tiff or tif", v);
    // A known format name may still be one that cannot be written, and format_unwritable then
    // gives the reason used in the message.
    if (const char *why = format_unwritable(j.format)) {
      set_err_kind(VELLUM_ERROR_ARGUMENT, "%s: %s", name, why);
      j.format = 0;
      return 0;
    }
    return 1;
  }
  if (strcmp(name, "lossless") == 0) {
    if (!v) return j.lossless = false, 1;
    if (!parse_yes_no(v, &j.lossless)) return bad_value(name, "yes or no", v);
    return 1;
  }
  if (strcmp(name, "speed") == 0) {
    if (!v) return j.speed = defaults.speed, 1;
    // The range starts at 0, so "-0" would get through parse_int, and the sign is refused here.
    // quality needs no such test for a minus, because its range starts at 1.
    if (!parse_int(v, 0, 10, &j.speed) || v[0] == '+' || v[0] == '-')
      return bad_value(name, "a whole number from 0 (slowest) to 10", v);
    return 1;
  }
  if (strcmp(name, "quality") == 0) {
    if (!v) return j.jpeg_quality = defaults.jpeg_quality, 1;
    if (!parse_int(v, 1, 100, &j.jpeg_quality) || v[0] == '+')
      return bad_value(name, "a whole number from 1 to 100", v);
    return 1;
  }
  if (strcmp(name, "subsampling") == 0) {
    if (!v) return j.jpeg_subsampling = 0, 1;
    if (!parse_name(v, kSubsampling, &j.jpeg_subsampling))
      return bad_value(name, "auto, 444, 422 or 420", v);
    return 1;
  }
  if (strcmp(name, "optimize") == 0 || strcmp(name, "progressive") == 0) {
    // Two settings share this branch, and the first letter picks the field. Asking for "no"
    // succeeds in a build without libjpeg-turbo, since only turning the option on needs it.
    bool *field = name[0] == 'o' ? &j.jpeg_optimize : &j.jpeg_progressive;
    if (!v) return *field = false, 1;
    if (!parse_yes_no(v, field)) return bad_value(name, "yes or no", v);
    if (*field && !jpeg_can_optimize()) {
      set_err_kind(VELLUM_ERROR_ARGUMENT, "%s: this build has no libjpeg-turbo, only baseline JPEG",
                   name);
      return 0;
    }
    return 1;
  }
  if (strcmp(name, "png-compression") == 0) {
    // -1 selects stb, because 0 is itself a valid deflate level.
    if (!v || strcmp(v, "stb") == 0) return j.png_level = -1, 1;
    // Requiring a single character rules out signs and leading zeros, such as "+5" and "09".
    if (strlen(v) != 1 || !parse_int(v, 0, 9, &j.png_level))
      return bad_value(name, "stb or a deflate level from 0 to 9", v);
    if (!png_can_deflate()) {
      j.png_level = -1;
      set_err_kind(VELLUM_ERROR_ARGUMENT,
                   "%s: this build has no deflate library (libdeflate), only stb", name);
      return 0;
    }
    return 1;
  }
  if (strcmp(name, "background") == 0) {
    // The flatten flag decides whether the background colour applies, so the colour can stay in
    // place when the setting is cleared.
    if (!v || strcmp(v, "none") == 0) return j.flatten = false, 1;
    if (!parse_color(v, j.background))
      return bad_value(name, "none or a colour: #RRGGBB, #RGB, RRGGBB, R,G,B or a colour name",
                       v);
    j.flatten = true;
    return 1;
  }
  if (strcmp(name, "max-size") == 0) {
    if (!v || strcmp(v, "none") == 0) return j.max_width = j.max_height = 0, 1;
    if (!parse_max_size(v, &j.max_width, &j.max_height))
      return bad_value(name, "none, N (the long side) or WxH, each from 1 to 1073741824", v);
    return 1;
  }
  if (strcmp(name, "auto-orient") == 0) {
    if (!v) return j.auto_orient = true, 1;
    if (!parse_yes_no(v, &j.auto_orient)) return bad_value(name, "yes or no", v);
    return 1;
  }
  if (strcmp(name, "truncated") == 0) {
    if (!v || strcmp(v, "fail") == 0) return j.accept_truncated = false, 1;
    if (strcmp(v, "accept") == 0) return j.accept_truncated = true, 1;
    return bad_value(name, "fail or accept", v);
  }
  if (strcmp(name, "metadata") == 0) {
    if (!v) return j.metadata = metadata_mode::none, 1;
    if (!parse_name(v, kMetadata, &j.metadata))
      return bad_value(name, "none, copyright, all-but-location or all", v);
    return 1;
  }
  if (strcmp(name, "replace") == 0) {
    // A cleared setting goes back to on, not off, as with auto-orient and follow-links.
    if (!v) return j.replace = true, 1;
    if (!parse_yes_no(v, &j.replace)) return bad_value(name, "yes or no", v);
    return 1;
  }
  if (strcmp(name, "follow-links") == 0) {
    if (!v) return j.follow_links = true, 1;
    if (!parse_yes_no(v, &j.follow_links)) return bad_value(name, "yes or no", v);
    return 1;
  }
  if (const int r = set_effect_value(j, name, v); r >= 0) return r;
  if (strcmp(name, "font-index") == 0) {
    if (!v) return j.font_index = 0, 1;
    if (!parse_int(v, 0, 65535, &j.font_index) || v[0] == '+')
      return bad_value(name, "a face of a font collection, 0 to 65535", v);
    return 1;
  }
  if (strcmp(name, "line-spacing") == 0) {
    if (!v) return j.line_spacing = length(), 1;
    constexpr const char *what = "a factor of the font's line height (0.1 to 10) or Npx "
                                 "(1 to 1000000 pixels between baselines)";
    const size_t n = strlen(v);
    double f = 0;
    // The suffix decides the unit, and n > 2 makes sure that there is a number in front of it.
    // Because parse_number accepts fractions, the floor comparison is what refuses "12.5px".
    if (n > 2 && strcmp(v + n - 2, "px") == 0) {
      if (!parse_number(v, n - 2, &f) || f != std::floor(f) || f < 1 || f > 1000000)
        return bad_value(name, what, v);
      j.line_spacing = {length::pixels, f};
      return 1;
    }
    if (!parse_number(v, n, &f) || f < 0.1 || f > 10) return bad_value(name, what, v);
    // The factor is stored as a percentage, so "1.5" becomes 150 percent, while "40px" is stored
    // as 40 pixels.
    j.line_spacing = {length::percent, f * 100};
    return 1;
  }
  set_err_kind(VELLUM_ERROR_ARGUMENT, "unknown setting \"%.64s\" (settings: %s)", name, kNames);
  return 0;
}

}  // namespace

// Raw memory and placement new let the object come from the library's own allocator. It must
// therefore be released with settings_free, not delete. Null means out of memory, with no message
// set.
vellum_settings *settings_new() {
  void *p = VELLUM_MALLOC(sizeof(vellum_settings));
  return p ? new (p) vellum_settings() : nullptr;
}

// The destructor is called by hand because the object was built with placement new. It has to run
// before the block itself is freed. Null is accepted and ignored.
void settings_free(vellum_settings *s) {
  if (!s) return;
  s->~vellum_settings();
  VELLUM_FREE(s);
}

// A deep copy: the strings and byte blocks are duplicated, so either object can be changed or
// freed without touching the other. Null means out of memory, with no message set.
vellum_settings *settings_copy(const vellum_settings &s) {
  vellum_settings *c = settings_new();
  if (!c) return nullptr;
  c->j = s.j;
  // Failures are collected here and handled once at the end, where settings_free releases whatever
  // had been copied by then.
  bool ok = true;
  if (s.text) ok = ok && (c->text = copy_string(s.text)) != nullptr;
  if (s.logo_path) ok = ok && (c->logo_path = copy_string(s.logo_path)) != nullptr;
  if (s.font) ok = ok && (c->font = copy_string(s.font)) != nullptr;
  if (s.font_data) {
    c->font_data = static_cast<unsigned char *>(VELLUM_MALLOC(s.font_data_size));
    if (c->font_data) {
      memcpy(c->font_data, s.font_data, s.font_data_size);
      c->font_data_size = s.font_data_size;
    }
    ok = ok && c->font_data != nullptr;
  }
  if (s.logo_data) {
    c->logo_data = static_cast<unsigned char *>(VELLUM_MALLOC(s.logo_size));
    if (c->logo_data) {
      memcpy(c->logo_data, s.logo_data, s.logo_size);
      c->logo_size = s.logo_size;
    }
    ok = ok && c->logo_data != nullptr;
  }
  if (!ok) {
    settings_free(c);
    return nullptr;
  }
  return c;
}

// A null value clears the setting or restores its default. On failure the settings are unchanged
// and the error stays set; on success an older error is cleared.
int settings_set(vellum_settings *s, const char *name, const char *value) {
  if (!s || !name) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "invalid arguments (NULL pointer)");
    return 0;
  }
  const bool is_text = strcmp(name, "text") == 0;
  if (is_text || strcmp(name, "logo") == 0) {
    if (!value) {
      if (is_text) VELLUM_FREE(s->text), s->text = nullptr;
      else clear_logo(s);
      clear_err();
      return 1;
    }
    if (const char *other = other_mark(*s, is_text)) return both_marks(name, other);
    if (!value[0]) {
      set_err_kind(VELLUM_ERROR_ARGUMENT, is_text ? "text: must not be empty"
                                                  : "logo: expected a file path, got \"\"");
      return 0;
    }
    if (is_text && s->j.use_template && !check_template_text(name, value)) return 0;
    // The copy is made before the old string is freed. Running out of memory then keeps the old
    // value, and value may even point at the string being replaced.
    char *copy = copy_string(value);
    if (!copy) {
      set_err_kind(VELLUM_ERROR_MEMORY, "%s: out of memory", name);
      return 0;
    }
    if (is_text) {
      VELLUM_FREE(s->text);
      s->text = copy;
    } else {
      // Drops logo bytes as well as an earlier path, so that one source remains.
      clear_logo(s);
      s->logo_path = copy;
    }
    clear_err();
    return 1;
  }
  if (strcmp(name, "font") == 0) {
    char *copy = nullptr;
    if (value && !value[0]) {
      set_err_kind(VELLUM_ERROR_ARGUMENT,
                   "font: expected a font file or a family name, got \"\"");
      return 0;
    }
    if (value && !(copy = copy_string(value))) {
      set_err_kind(VELLUM_ERROR_MEMORY, "font: out of memory");
      return 0;
    }
    // With a null value, copy is still null here, so this clears the font in both its forms and
    // leaves it unset.
    clear_font(s);
    s->font = copy;
    clear_err();
    return 1;
  }
  // Changes are made to a copy and stored back at the end, so a value that fails halfway, such as
  // "800x" for max-size, leaves the job as it was.
  job j = s->j;
  if (!set_value(j, name, value)) return 0;
  // Checked only when this call turns template on. If it was on already, the stored text was
  // checked when it was set.
  if (j.use_template && !s->j.use_template && s->text && !check_template_text(name, s->text))
    return 0;
  s->j = j;
  clear_err();
  return 1;
}

// Copies the bytes, so the caller keeps its own buffer and may free it after the call. There is no
// clearing through this function, as null data is an error; settings_set with a null value does
// that, for bytes as well.
int settings_set_data(vellum_settings *s, const char *name, const void *data, size_t size) {
  if (!s || !name || !data) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "invalid arguments (NULL pointer)");
    return 0;
  }
  const bool font = strcmp(name, "font") == 0;
  if (strcmp(name, "logo") != 0 && !font) {
    set_err_kind(VELLUM_ERROR_ARGUMENT,
                 "%.64s: not a setting that takes bytes (logo and font do)", name);
    return 0;
  }
  if (font) {
    if (size == 0 || size > 0x7FFFFFFFu) {
      set_err_kind(VELLUM_ERROR_ARGUMENT, "font: expected 1 to 2147483647 bytes, got %zu", size);
      return 0;
    }
    unsigned char *copy = static_cast<unsigned char *>(VELLUM_MALLOC(size));
    if (!copy) {
      set_err_kind(VELLUM_ERROR_MEMORY, "font: out of memory");
      return 0;
    }
    // As in settings_set, the new block is ready before the old one goes, so a failed allocation
    // loses nothing.
    memcpy(copy, data, size);
    clear_font(s);
    s->font_data = copy;
    s->font_data_size = size;
    clear_err();
    return 1;
  }
  // Looks at text alone, because bytes may replace a logo set earlier as a path or as bytes.
  if (s->text) return both_marks(name, "text");
  if (size == 0 || size > 0x7FFFFFFFu) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "logo: expected 1 to 2147483647 bytes, got %zu", size);
    return 0;
  }
  unsigned char *copy = static_cast<unsigned char *>(VELLUM_MALLOC(size));
  if (!copy) {
    set_err_kind(VELLUM_ERROR_MEMORY, "logo: out of memory");
    return 0;
  }
  memcpy(copy, data, size);
  clear_logo(s);
  s->logo_data = copy;
  s->logo_size = size;
  clear_err();
  return 1;
}

// Fills *out with a copy of the plain values and with pointers into s. The job owns none of them:
// s must outlive it, and changing or clearing text, logo or font in s can leave the job with freed
// memory. When nothing is set to stamp, *out is not touched.
int settings_job(const vellum_settings &s, job *out) {
  if (!s.text && !s.logo_path && !s.logo_data) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "text or logo: one must be set");
    return 0;
  }
  *out = s.j;
  // The setters refuse to have text and a logo together, so testing text alone is enough to tell
  // which mark it is.
  out->mark = s.text ? mark_kind::text : mark_kind::logo;
  out->text = s.text;
  out->logo_path = s.logo_path;
  out->logo_data = s.logo_data;
  out->logo_size = s.logo_size;
  out->font = s.font;
  out->font_data = s.font_data;
  out->font_data_size = s.font_data_size;
  return 1;
}

}  // namespace vellum
