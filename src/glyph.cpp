/*
 * Loads one glyph's outline as stb_truetype vertices, with its pixel box at a given scale. The
 * embedded font goes straight to stb_glyph_shape; for other faces HarfBuzz calls back for each
 * path step, and the callbacks append to a local outline. Errors met in a callback are only
 * recorded there, and load_glyph_shape turns them into messages once the walk has ended.
 */
#include "glyph.h"

#include <cmath>

#include "error.h"
#include "hooks.h"

#ifdef VELLUM_HAVE_HARFBUZZ
#include <hb.h>
#endif

namespace vellum {

namespace {

#ifdef VELLUM_HAVE_HARFBUZZ

// HarfBuzz's outline of a glyph collected as stb_truetype's vertices.
struct outline {
  stbtt_vertex *v = nullptr;
  int n = 0, cap = 0;
  // Once either is set, add ignores the remaining points: the callbacks return nothing, so they
  // cannot stop HarfBuzz midway.
  bool failed = false, too_big = false;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;

  // Clamping before the cast keeps large values within short: 40000 becomes 32767.
  short to_unit(float f) {
    const float r = std::round(f);
    return static_cast<short>(r < -32767.0f ? -32767.0f : r > 32767.0f ? 32767.0f : r);
  }
  void see(float x, float y) {
    // add has already raised n, so it is 1 for the first vertex; starting the box there keeps the
    // zero defaults from stretching it to the origin.
    if (n == 1 && !seen) min_x = max_x = x, min_y = max_y = y;
    seen = true;
    min_x = std::fmin(min_x, x), max_x = std::fmax(max_x, x);
    min_y = std::fmin(min_y, y), max_y = std::fmax(max_y, y);
  }
  bool seen = false;
  void add(unsigned char type, float x, float y, float cx = 0, float cy = 0, float cx1 = 0,
           float cy1 = 0) {
    if (failed || too_big) return;
    if (n >= kMaxGlyphPoints) {
      too_big = true;
      return;
    }
    if (n == cap) {
      // Doubling from 64 lands exactly on 65536, so the capacity never passes kMaxGlyphPoints.
      const int want = cap ? cap * 2 : 64;
      void *p = VELLUM_REALLOC(v, size_t(want) * sizeof(stbtt_vertex));
      // v still holds the old block here, and load_glyph_shape frees it.
      if (!p) {
        failed = true;
        return;
      }
      v = static_cast<stbtt_vertex *>(p);
      cap = want;
    }
    stbtt_vertex &e = v[n++];
    e.type = type;
    e.padding = 0;
    e.x = to_unit(x), e.y = to_unit(y);
    e.cx = to_unit(cx), e.cy = to_unit(cy);
    e.cx1 = to_unit(cx1), e.cy1 = to_unit(cy1);
    see(e.x, e.y);
    // Lines and moves leave their control points at zero, which would pull the box to the origin
    // if counted.
    if (type == STBTT_vcurve || type == STBTT_vcubic) see(e.cx, e.cy);
    if (type == STBTT_vcubic) see(e.cx1, e.cy1);
  }
};

outline *as_outline(void *p) { return static_cast<outline *>(p); }

hb_draw_funcs_t *draw_funcs() {
  // Built once, even when threads race here, then shared by later calls.
  static hb_draw_funcs_t *const funcs = [] {
    hb_draw_funcs_t *f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(
        f, [](hb_draw_funcs_t *, void *d, hb_draw_state_t *, float x, float y, void *) {
          as_outline(d)->add(STBTT_vmove, x, y);
        }, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(
        f, [](hb_draw_funcs_t *, void *d, hb_draw_state_t *, float x, float y, void *) {
          as_outline(d)->add(STBTT_vline, x, y);
        }, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(
        f, [](hb_draw_funcs_t *, void *d, hb_draw_state_t *, float cx, float cy, float x, float y,
              void *) { as_outline(d)->add(STBTT_vcurve, x, y, cx, cy); }, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(
        f, [](hb_draw_funcs_t *, void *d, hb_draw_state_t *, float c1x, float c1y, float c2x,
              float c2y, float x, float y, void *) {
          as_outline(d)->add(STBTT_vcubic, x, y, c1x, c1y, c2x, c2y);
        }, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

#endif

}  // namespace

int load_glyph_shape(const font_face &f, uint32_t glyph, float scale, glyph_shape *out) {
  *out = glyph_shape();
  // Tested first because the embedded face may carry hb as well.
  if (f.stb) {
    if (stb_glyph_shape(*f.stb, static_cast<int>(glyph), scale, out)) return 1;
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory rendering a glyph");
    return 0;
  }
#ifdef VELLUM_HAVE_HARFBUZZ
  outline o;
  hb_font_get_glyph_shape(static_cast<hb_font_t *>(f.hb), glyph, draw_funcs(), &o);
  if (o.failed) {
    VELLUM_FREE(o.v);
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory rendering a glyph");
    return 0;
  }
  if (o.too_big) {
    VELLUM_FREE(o.v);
    set_err_kind(VELLUM_ERROR_INPUT, "font: glyph %u has more than %d outline points", glyph,
                 kMaxGlyphPoints);
    return 0;
  }
  // The caller owns the vertices from here. They stay in font units; scale affects only the box.
  out->vertices = o.v;
  out->count = o.n;
  if (o.n > 0) {
    // The box of every point, control points included, as stb boxes a
    // glyph: floor of the top-left, ceiling of the bottom-right.
    auto px = [](double v) { return static_cast<int>(v < -1e9 ? -1e9 : v > 1e9 ? 1e9 : v); };
    out->x0 = px(std::floor(double(o.min_x) * scale));
    // Font y points up and pixel y down, so the top comes from max_y: 700 at scale 1/32 gives
    // -21.875, and y0 is -22.
    out->y0 = px(std::floor(-double(o.max_y) * scale));
    out->x1 = px(std::ceil(double(o.max_x) * scale));
    out->y1 = px(std::ceil(-double(o.min_y) * scale));
  }
  return 1;
#else
  (void)glyph, (void)scale;
  return 1;
#endif
}

}  // namespace vellum
