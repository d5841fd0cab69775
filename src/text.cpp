#include "text.h"

#include <limits.h>

#include <algorithm>
#include <cmath>

#include "error.h"
#include "font.h"
#include "glyph.h"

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

int measure_text(const char *text, int font_size, text_metrics *m) {
  const int size = font_size >= 1 ? font_size : 32;
  const float scale = stbtt_ScaleForPixelHeight(&s_font, static_cast<float>(size));
  int ascent = 0, descent = 0, line_gap = 0;
  stbtt_GetFontVMetrics(&s_font, &ascent, &descent, &line_gap);

  const float lh = ceilf(static_cast<float>(ascent - descent + line_gap) * scale);
  const float asc = ceilf(static_cast<float>(ascent) * scale);
  if (!(lh < kMaxLayoutPixels) || !(asc < kMaxLayoutPixels) || asc < -kMaxLayoutPixels) return 0;
  int line_height = static_cast<int>(lh);
  if (line_height <= 0) line_height = size;

  int64_t line_count = 1;
  for (const char *p = text; (p = strchr(p, '\n')) != nullptr; ++p) ++line_count;

  float widest = 0.0f;
  for_each_line(text, [&](const char *line, size_t n, int) {
    if (n > 0) {
      const float wpx = ceilf(measure_line(line, n, scale));
      if (wpx > widest) widest = wpx;
    }
    return true;
  });
  if (!(widest < kMaxLayoutPixels)) return 0;

  const int64_t W = static_cast<int64_t>(widest) + 8;
  const int64_t H = line_count * line_height + 8;
  if (W > INT_MAX || H > INT_MAX || uint64_t(W) * uint64_t(H) * 4u > kMaxCanvasBytes) return 0;

  m->scale = scale;
  m->line_height = line_height;
  m->ascent_px = static_cast<int>(asc);
  m->line_count = static_cast<int>(line_count);
  m->widest = static_cast<int>(widest);
  m->width = static_cast<int>(W);
  m->height = static_cast<int>(H);
  return 1;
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

// Draws one glyph with its box's top-left at canvas pixel (gx, gy), only
// where the part holds the canvas. Pixels are written, not blended: a later
// glyph's coverage replaces an earlier one.
void draw_glyph_part(canvas_part *part, int ch, float scale, int gx, int gy, int gw, int gh,
                     const unsigned char rgb[3]) {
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
  if (first < 0) return;
  rasterize_glyph_rows(ch, scale, gw, gh, first, last + 1, columns,
                       [&](int j, int i, unsigned char v) {
                         unsigned char *p = part->pixels +
                                            (part->origin[int64_t(gy) + j - part->top] + gx + i) * 4;
                         p[0] = rgb[0];
                         p[1] = rgb[1];
                         p[2] = rgb[2];
                         p[3] = v;
                       });
}

// Draws the laid-out text into the part of its canvas.
void draw_text_part(const char *text, const text_metrics &m, int r, int g, int b,
                    canvas_part *part) {
  const unsigned char rgb[3] = {clamp_channel(r), clamp_channel(g), clamp_channel(b)};
  // Columns held in any row: glyphs wholly outside them are passed over.
  int lo = INT_MAX, hi = INT_MIN;
  for (int i = 0; i < part->rows; ++i)
    if (part->hi[i] > part->lo[i]) lo = std::min(lo, part->lo[i]), hi = std::max(hi, part->hi[i]);
  if (lo >= hi) return;
  const int64_t top = part->top, bottom = int64_t(part->top) + part->rows;
  const float scale = m.scale;
  for_each_line(text, [&](const char *line, size_t n, int slot) {
    const int baseline = m.ascent_px + 4 + slot * m.line_height;
    float pen = 4.0f;
    if (m.align != text_align::left && n > 0) {
      // Lines move right by whole pixels: the room beside them, or half of
      // it rounded down.
      const int room = m.widest - static_cast<int>(ceilf(measure_line(line, n, scale)));
      pen += static_cast<float>(m.align == text_align::right ? room : room / 2);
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
          gy < bottom)
        draw_glyph_part(part, ch, scale, gx, gy, gw, gh, rgb);
      if (i < n) {
        size_t j = i;
        const int next = next_char(line, n, &j);
        pen = (pen + static_cast<float>(advance) * scale) +
              static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, ch, next)) * scale;
      }
    }
    return true;
  });
}

}  // namespace

int make_text_canvas(const char *text, int font_size, int r, int g, int b,
                                      rgba_image *canvas) {
  text_metrics m;
  if (!measure_text(text, font_size, &m)) return 0;
  const int W = m.width;
  canvas_part part;
  auto all = [W](int, int *lo, int *hi) { *lo = 0, *hi = W; };
  if (!alloc_canvas_part(m.width, m.height, 0, m.height, all, &part)) return 0;
  draw_text_part(text, m, r, g, b, &part);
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
  draw_text_part(text, m, r, g, b, &part);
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

int prepare_text_stamp(int width, int height, const job &j, stamp_part *out) {
  const char *const text = j.text;
  if (text[0] == '\0') {
    set_err("empty text string");
    return 0;
  }

  // The stamp is placed by its full size, but only its part that lands on
  // the image is made, from only the part of the canvas that it reads: a
  // call costs about what its image costs, whatever the text, size or angle.
  int font_size = j.font_size;
  if (j.size_percent > 0) {
    const double px = std::round(std::min(width, height) * j.size_percent / 100.0);
    font_size = px < 1 ? 1 : px > 1e9 ? 1000000000 : static_cast<int>(px);
  }
  text_metrics m;
  if (!measure_text(text, font_size, &m)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory creating text buffer");
    return 0;
  }
  m.align = j.align;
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
  stamp_part s;
  if (!prepare_text_stamp(image->width, image->height, j, &s)) return 0;
  apply_stamp_band(image, image->height, 0, s);
  return 1;
}

}  // namespace vellum
