#include "text.h"

#include <limits.h>

#include <algorithm>
#include <cmath>

#include <new>

#include "error.h"
#include "font.h"
#include "glyph.h"
#include "stamp_effects.h"
#include "shape.h"

namespace vellum {

namespace {

// Width in pixels (before rounding up) of one line of n bytes.
float measure_line(const char *line, size_t n, float scale) {
  float pen = 0.0f;
  for (size_t i = 0; i < n;) {
    const int ch = next_char(line, n, &i);
    int advance = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&s_font, ch, &advance, &bearing);
    pen += static_cast<float>(advance) * scale;
    if (i < n) {
      size_t j = i;
      const int next = next_char(line, n, &j);
      pen += static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, ch, next)) * scale;
    }
  }
  return pen;
}

}  // namespace

namespace {

// Fails a measure whose canvas would pass the limits: that is a size
// limit, not a shortage of memory.
int too_large(double w, double h) {
  if (!(w < 1e15 && h < 1e15)) {
    set_err_kind(VELLUM_ERROR_ARGUMENT,
                 "text too large: its stamp would pass the limit of 4 GiB for a text canvas "
                 "(a smaller size or a shorter text fits)");
    return 0;
  }
  set_err_kind(VELLUM_ERROR_ARGUMENT,
               "text too large: its stamp would be %.0f x %.0f pixels, beyond the limit of "
               "4 GiB for a text canvas (a smaller size or a shorter text fits)",
               w, h);
  return 0;
}

}  // namespace

int measure_text(const char *text, int font_size, text_metrics *m, const text_style *style) {
  const int size = font_size >= 1 ? font_size : 32;
  m->layout = nullptr;
  const font_face *face = style && style->face ? style->face : nullptr;
  const bool embedded = !face || face->stb;
  bool shaped = can_shape() && style && !embedded;
  if (can_shape() && style && embedded) {
    bool as_before = true;
    if (!embedded_lays_out(text, &as_before)) return 0;
    shaped = !as_before;
  }

  float scale;
  int ascent = 0, descent = 0, line_gap = 0;
  if (embedded) {
    scale = stbtt_ScaleForPixelHeight(&s_font, static_cast<float>(size));
    stbtt_GetFontVMetrics(&s_font, &ascent, &descent, &line_gap);
  } else {
    ascent = face->ascent, descent = face->descent, line_gap = face->line_gap;
    scale = static_cast<float>(size) / static_cast<float>(ascent - descent);
  }

  float lh = ceilf(static_cast<float>(ascent - descent + line_gap) * scale);
  float asc = ceilf(static_cast<float>(ascent) * scale);
  text_layout *layout = nullptr;
  if (shaped) {
    void *p = VELLUM_MALLOC(sizeof(text_layout));
    if (!p) {
      set_err_kind(VELLUM_ERROR_MEMORY, "out of memory shaping the text");
      return 0;
    }
    layout = new (p) text_layout();
    const font_face *primary = face ? face : embedded_face();
    if (!primary || !shape_text(text, *primary, style->family, scale, layout)) {
      layout->~text_layout();
      VELLUM_FREE(layout);
      return 0;
    }
    // Faces beside the chosen one may reach higher or lower.
    if (layout->ascent > asc) asc = static_cast<float>(layout->ascent);
    const double box = layout->ascent + layout->descent;
    if (box > lh && box < 4e9) lh = static_cast<float>(box);
  }
  struct layout_owner {
    text_layout *p;
    ~layout_owner() {
      if (p) p->~text_layout(), VELLUM_FREE(p);
    }
  } owner{layout};

  if (!(lh < kMaxLayoutPixels) || !(asc < kMaxLayoutPixels) || asc < -kMaxLayoutPixels)
    return too_large(lh, lh);
  int line_height = static_cast<int>(lh);
  if (line_height <= 0) line_height = size;
  // The distance between baselines: the font's own, or the one asked for.
  int step = line_height;
  if (style && style->line_spacing.unit != length::unset) {
    const double v = style->line_spacing.unit == length::pixels
                         ? style->line_spacing.value
                         : std::round(double(line_height) * style->line_spacing.value / 100.0);
    step = v < 1 ? 1 : v > 1e9 ? 1000000000 : static_cast<int>(v);
  }

  int64_t line_count = 1;
  for (const char *p = text; (p = strchr(p, '\n')) != nullptr; ++p) ++line_count;

  float widest = 0.0f;
  if (layout) {
    for (int i = 0; i < layout->line_count; ++i) {
      const double w = std::ceil(layout->lines[i].width);
      if (w > widest) widest = w >= 4e9 ? 4e9f : static_cast<float>(w);
    }
  } else {
    for_each_line(text, [&](const char *line, size_t n, int) {
      if (n > 0) {
        const float wpx = ceilf(measure_line(line, n, scale));
        if (wpx > widest) widest = wpx;
      }
      return true;
    });
  }
  const double H_ = double(line_count - 1) * step + line_height + 8;
  if (!(widest < kMaxLayoutPixels)) return too_large(double(widest) + 8, H_);

  const int64_t W = static_cast<int64_t>(widest) + 8;
  const int64_t H = (line_count - 1) * step + line_height + 8;
  if (W > INT_MAX || H > INT_MAX || uint64_t(W) * uint64_t(H) * 4u > kMaxCanvasBytes)
    return too_large(double(W), double(H));

  m->scale = scale;
  m->line_height = step;
  m->ascent_px = static_cast<int>(asc);
  m->line_count = static_cast<int>(line_count);
  m->widest = static_cast<int>(widest);
  m->width = static_cast<int>(W);
  m->height = static_cast<int>(H);
  m->layout = layout;
  owner.p = nullptr;
  return 1;
}

void release_text(text_metrics *m) {
  if (!m->layout) return;
  text_layout *t = const_cast<text_layout *>(m->layout);
  t->~text_layout();
  VELLUM_FREE(t);
  m->layout = nullptr;
}

namespace {

// The part of the text canvas that a call needs: canvas rows [top, top +
// rows), row y holding its columns [lo, hi), the rows stored one after the
// other; pixel (x, y) is at pixels + (origin[y - top] + x) * 4. One heap
// block, starting at `pixels`, holds all of it. A part holding every column
// of every row is the plain canvas image.
struct canvas_part {
  int width, height;  // the whole canvas
  int top, rows;
  unsigned char *pixels;
  int64_t *origin;
  int *lo, *hi;
};

// Allocates a zero-filled part of a width x height canvas, with the columns
// of row y from span(y, &lo, &hi) (within 0..width). Returns 0 when it cannot
// be allocated.
template <typename Span>
int alloc_canvas_part(int width, int height, int top, int rows, Span span, canvas_part *part) {
  uint64_t count = 0;
  for (int i = 0; i < rows; ++i) {
    int lo = 0, hi = 0;
    span(top + i, &lo, &hi);
    if (hi > lo) count += uint64_t(hi - lo);
  }
  const uint64_t pixel_bytes = (count * 4 + 7) & ~uint64_t(7);  // the row tables follow, aligned
  const uint64_t bytes = pixel_bytes + uint64_t(rows) * (sizeof(int64_t) + 2 * sizeof(int));
  if (bytes > SIZE_MAX) return 0;
  unsigned char *block =
      static_cast<unsigned char *>(VELLUM_CALLOC(size_t(std::max<uint64_t>(bytes, 1)), 1));
  if (!block) return 0;
  part->width = width;
  part->height = height;
  part->top = top;
  part->rows = rows;
  part->pixels = block;
  part->origin = reinterpret_cast<int64_t *>(block + pixel_bytes);
  part->lo = reinterpret_cast<int *>(part->origin + rows);
  part->hi = part->lo + rows;
  int64_t at = 0;
  for (int i = 0; i < rows; ++i) {
    int lo = 0, hi = 0;
    span(top + i, &lo, &hi);
    if (hi <= lo) lo = hi = 0;
    part->lo[i] = lo;
    part->hi[i] = hi;
    part->origin[i] = at - lo;
    at += hi - lo;
  }
  return 1;
}

// Draws one glyph (its outline loaded by the caller) with its box's
// top-left at canvas pixel (gx, gy), only where the part holds the canvas.
// Pixels are written, not blended: a later glyph's coverage replaces an
// earlier one. Returns 0 when the glyph's rendering could not be allocated.
int draw_glyph_part(canvas_part *part, const glyph_shape &shape, float scale, int gx, int gy,
                    int gw, int gh, const unsigned char rgb[3]) {
  const int64_t from = std::max<int64_t>(gy, part->top);
  const int64_t to = std::min<int64_t>(int64_t(gy) + gh, int64_t(part->top) + part->rows);
  auto columns = [&](int j, int *c0, int *c1) {  // of glyph row j, within the part
    const int64_t i = int64_t(gy) + j - part->top;
    *c0 = static_cast<int>(std::max<int64_t>(0, int64_t(part->lo[i]) - gx));
    *c1 = static_cast<int>(std::min<int64_t>(gw, int64_t(part->hi[i]) - gx));
  };
  int first = -1, last = -1;  // glyph rows that meet the part
  for (int64_t cy = from; cy < to; ++cy) {
    int c0, c1;
    columns(static_cast<int>(cy - gy), &c0, &c1);
    if (c0 < c1) {
      if (first < 0) first = static_cast<int>(cy - gy);
      last = static_cast<int>(cy - gy);
    }
  }
  if (first < 0) return 1;
  return rasterize_glyph_rows(shape, scale, gw, gh, first, last + 1, columns,
                              [&](int j, int i, unsigned char v) {
                                unsigned char *p =
                                    part->pixels +
                                    (part->origin[int64_t(gy) + j - part->top] + gx + i) * 4;
                                p[0] = rgb[0];
                                p[1] = rgb[1];
                                p[2] = rgb[2];
                                p[3] = v;
                              });
}

// Loads and draws glyph `glyph` of face f; 0 with the message set when it
// cannot be rendered.
int draw_face_glyph(canvas_part *part, const font_face &f, uint32_t glyph, float scale, int gx,
                    int gy, int gw, int gh, const unsigned char rgb[3]) {
  glyph_shape shape;
  if (!load_glyph_shape(f, glyph, scale, &shape)) return 0;
  heap_block vertices_owner(shape.vertices);
  if (!draw_glyph_part(part, shape, scale, gx, gy, gw, gh, rgb)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory rendering a glyph");
    return 0;
  }
  return 1;
}

// The alignment of a line: `automatic` resolved by the position and the
// line's direction.
text_align line_align(const text_metrics &m, bool rtl) {
  if (m.align != text_align::automatic) return m.align;
  switch (m.position) {
    case VELLUM_POS_TOP_RIGHT:
    case VELLUM_POS_BOTTOM_RIGHT:
    case POS_RIGHT:
      return text_align::right;
    case VELLUM_POS_TOP_LEFT:
    case VELLUM_POS_BOTTOM_LEFT:
    case POS_LEFT:
      return rtl ? text_align::right : text_align::left;
    default:
      return text_align::center;
  }
}

// Draws a shaped text into the part of its canvas.
int draw_layout_part(const text_layout &t, const text_metrics &m, const unsigned char rgb[3],
                     canvas_part *part, int lo, int hi) {
  const int64_t top = part->top, bottom = int64_t(part->top) + part->rows;
  // The outline points a call may load: a font whose substitutions multiply
  // glyphs, each of many points, cannot make the call cost more.
  int64_t points = 0;
  for (int slot = 0; slot < t.line_count; ++slot) {
    const shaped_line &ln = t.lines[slot];
    const int baseline = m.ascent_px + 4 + slot * m.line_height;
    // A line far from the part's rows is passed over whole (a glyph reaches
    // past its line's box only in a hostile font, and then it is clipped).
    const double reach = 2 * (t.ascent + t.descent) + 8;
    if (baseline + reach < double(top) || baseline - reach >= double(bottom)) continue;
    double pen = 4.0;
    const text_align a = line_align(m, ln.rtl);
    if (a != text_align::left && ln.count > 0) {
      const int room = m.widest - static_cast<int>(std::ceil(ln.width));
      pen += a == text_align::right ? room : room / 2;
    }
    for (size_t k = ln.first; k < ln.first + ln.count; ++k) {
      const placed_glyph &g = t.glyphs[k];
      const double x = std::floor(pen + g.x), y = std::round(g.y);
      if (!(x > -1e9 && x < 1e9 && y > -1e9 && y < 1e9)) continue;
      // The box first, from the outline: a glyph off the part costs nothing more.
      glyph_shape shape;
      if (!load_glyph_shape(*g.face, g.glyph, g.scale, &shape)) return 0;
      heap_block vertices_owner(shape.vertices);
      if ((points += shape.count) > kMaxTextPoints) {
        set_err_kind(VELLUM_ERROR_INPUT,
                     "font: the text's glyphs have more than %lld outline points",
                     static_cast<long long>(kMaxTextPoints));
        return 0;
      }
      const int64_t gw = int64_t(shape.x1) - shape.x0, gh = int64_t(shape.y1) - shape.y0;
      const int64_t gx = int64_t(x) + shape.x0, gy = int64_t(baseline) - int64_t(y) + shape.y0;
      if (gw <= 0 || gh <= 0 || gx + gw <= lo || gx >= hi || gy + gh <= top || gy >= bottom)
        continue;
      // A glyph far beyond its text's canvas (only a hostile font has one)
      // would cost its whole width on every row: it is left out.
      if (gw > 4 * int64_t(part->width) + 4096 || gh > 4 * int64_t(part->height) + 4096) {
        set_warning("font: a glyph far larger than its text was left out");
        continue;
      }
      if (!draw_glyph_part(part, shape, g.scale, static_cast<int>(gx), static_cast<int>(gy),
                           static_cast<int>(gw), static_cast<int>(gh), rgb)) {
        set_err_kind(VELLUM_ERROR_MEMORY, "out of memory rendering a glyph");
        return 0;
      }
    }
  }
  return 1;
}

// Draws the laid-out text into the part of its canvas. Returns 0 with the
// message set when a glyph cannot be rendered.
int draw_text_part(const char *text, const text_metrics &m, int r, int g, int b,
                   canvas_part *part) {
  const unsigned char rgb[3] = {clamp_channel(r), clamp_channel(g), clamp_channel(b)};
  // Columns held in any row: glyphs wholly outside them are passed over.
  int lo = INT_MAX, hi = INT_MIN;
  for (int i = 0; i < part->rows; ++i)
    if (part->hi[i] > part->lo[i]) lo = std::min(lo, part->lo[i]), hi = std::max(hi, part->hi[i]);
  if (lo >= hi) return 1;
  if (m.layout) return draw_layout_part(*m.layout, m, rgb, part, lo, hi);
  const font_face *face = embedded_face();
  if (!face) return 0;
  const int64_t top = part->top, bottom = int64_t(part->top) + part->rows;
  const float scale = m.scale;
  int ok = 1;
  for_each_line(text, [&](const char *line, size_t n, int slot) {
    const int baseline = m.ascent_px + 4 + slot * m.line_height;
    float pen = 4.0f;
    const text_align a = line_align(m, false);
    if (a != text_align::left && n > 0) {
      // Lines move right by whole pixels: the room beside them, or half of
      // it rounded down.
      const int room = m.widest - static_cast<int>(ceilf(measure_line(line, n, scale)));
      pen += static_cast<float>(a == text_align::right ? room : room / 2);
    }
    for (size_t i = 0; i < n;) {
      const int ch = next_char(line, n, &i);
      int advance = 0, bearing = 0;
      stbtt_GetCodepointHMetrics(&s_font, ch, &advance, &bearing);
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      stbtt_GetCodepointBitmapBox(&s_font, ch, scale, scale, &x0, &y0, &x1, &y1);
      const int gw = x1 - x0, gh = y1 - y0;
      const int gx = static_cast<int>(pen) + x0, gy = baseline + y0;
      if (gw > 0 && gh > 0 && int64_t(gx) + gw > lo && gx < hi && int64_t(gy) + gh > top &&
          gy < bottom &&
          !draw_face_glyph(part, *face, uint32_t(stbtt_FindGlyphIndex(&s_font, ch)), scale, gx,
                           gy, gw, gh, rgb)) {
        ok = 0;
        return false;
      }
      if (i < n) {
        size_t j = i;
        const int next = next_char(line, n, &j);
        pen = (pen + static_cast<float>(advance) * scale) +
              static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, ch, next)) * scale;
      }
    }
    return true;
  });
  return ok;
}

}  // namespace

int make_text_canvas(const char *text, int font_size, int r, int g, int b, rgba_image *canvas,
                     const text_style *style, text_align align) {
  text_metrics m;
  if (!measure_text(text, font_size, &m, style)) return 0;
  text_metrics_owner owner(&m);
  m.align = align;
  const int W = m.width;
  canvas_part part;
  auto all = [W](int, int *lo, int *hi) { *lo = 0, *hi = W; };
  if (!alloc_canvas_part(m.width, m.height, 0, m.height, all, &part)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory creating text buffer");
    return 0;
  }
  if (!draw_text_part(text, m, r, g, b, &part)) {
    VELLUM_FREE(part.pixels);
    return 0;
  }
  *canvas = {m.width, m.height, part.pixels};
  return 1;
}

int make_text_part(const char *text, const text_metrics &m, int r, int g, int b,
                   const turn_plan *turn, const pixel_rect &need, rgba_image *out) {
  const int W = m.width, H = m.height;
  canvas_part part;
  int ok;
  if (turn && !turn->whole) {
    const turn_reach q = reach_of(*turn, H, need);
    auto span = [&q, W](int y, int *lo, int *hi) { reach_span(q, W, y, lo, hi); };
    ok = alloc_canvas_part(W, H, q.top, q.rows, span, &part);
  } else {
    auto span = [&need](int, int *lo, int *hi) { *lo = need.x0, *hi = need.x1; };
    ok = alloc_canvas_part(W, H, need.y0, need.y1 - need.y0, span, &part);
  }
  if (!ok) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory creating text buffer");
    return 0;
  }
  heap_block canvas_owner(part.pixels);
  if (!draw_text_part(text, m, r, g, b, &part)) return 0;
  *out = {need.x1 - need.x0, need.y1 - need.y0, part.pixels};
  if (turn) {
    const uint64_t bytes = uint64_t(out->width) * uint64_t(out->height) * 4u;
    unsigned char *px = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(std::max<uint64_t>(bytes, 1))));
    if (!px) {
      set_err_kind(VELLUM_ERROR_MEMORY, "failed to rotate watermark text");
      return 0;
    }
    if (turn->whole) {
      memcpy(px, part.pixels, size_t(bytes));
    } else {
      rgba_image turned = {out->width, out->height, px};
      turn_part(part.pixels, part_rows{part.origin, part.top}, W, H, *turn, need.x0, need.y0, &turned);
    }
    canvas_owner.reset();
    out->pixels = px;
    return 1;
  }
  canvas_owner.p = nullptr;  // the caller owns the part: it is the stamp
  return 1;
}

int text_style_of(const job &j, font_choice *font, text_style *out) {
  if (!choose_font(j, font)) return 0;
  out->face = font->face;
  out->family = font->family;
  out->line_spacing = j.line_spacing;
  return 1;
}


// The job's text measured for an image of width x height: its size in
// pixels, its font and style, its layout.
static int measure_job_text(int width, int height, const job &j, font_choice *font,
                            text_style *style, text_metrics *m, int *font_size) {
  if (j.text[0] == '\0') {
    set_err("empty text string");
    return 0;
  }
  *font_size = j.font_size;
  if (j.size_percent > 0) {
    const double px = std::round(std::min(width, height) * j.size_percent / 100.0);
    *font_size = px < 1 ? 1 : px > 1e9 ? 1000000000 : static_cast<int>(px);
  }
  if (!text_style_of(j, font, style)) return 0;
  if (!measure_text(j.text, *font_size, m, style)) return 0;
  m->position = j.position;
  m->align = j.align;
  return 1;
}

int prepare_text_stamp(int width, int height, const job &j, stamp_part *out) {
  // The stamp is placed by its full size, but only its part that lands on
  // the image is made, from only the part of the canvas that it reads: a
  // call costs about what its image costs, whatever the text, size or angle.
  const char *const text = j.text;
  font_choice font;
  text_style style;
  text_metrics m;
  int font_size = 0;
  if (!measure_job_text(width, height, j, &font, &style, &m, &font_size)) return 0;
  text_metrics_owner owner(&m);
  if (has_effects(j)) return prepare_text_effects_stamp(width, height, j, m, font_size, out);
  turn_plan turn;
  const bool turned = fabsf(j.angle) > 0.0001f;  // NaN is not turned
  int sw = m.width, sh = m.height;
  if (turned) {
    plan_turn(m.width, m.height, j.angle, &turn);
    sw = turn.out_w;
    sh = turn.out_h;
  }
  out->where = placement_of(j, width, height);
  const pixel_rect need = landing_rect(width, height, sw, sh, out->where);
  rgba_image part = {0, 0, nullptr};
  if (!make_text_part(text, m, j.color[0], j.color[1], j.color[2], turned ? &turn : nullptr, need,
                      &part))
    return 0;
  out->part = part;
  out->sw = sw;
  out->sh = sh;
  out->part_x = need.x0;
  out->part_y = need.y0;
  out->opacity = j.opacity;
  return 1;
}

int stamp_text(rgba_image *image, const job &j) {
  if (has_effects(j)) {
    font_choice font;
    text_style style;
    text_metrics m;
    int font_size = 0;
    if (!measure_job_text(image->width, image->height, j, &font, &style, &m, &font_size))
      return 0;
    text_metrics_owner owner(&m);
    return stamp_text_effects(image, j, m, font_size);
  }
  stamp_part s;
  if (!prepare_text_stamp(image->width, image->height, j, &s)) return 0;
  apply_stamp_band(image, image->height, 0, s);
  return 1;
}

}  // namespace vellum
