/*
 * Works out where the copies of a stamp go on an image and blends them pixel by pixel.
 * plan_placements turns a placement into a start, step and count for each axis, and the blending
 * functions walk every pair and call stamp_one, which clips to the destination. landing_rect uses
 * the same plan to tell which stamp pixels can show, so a caller can compute just that part. Plans
 * are made from the full stamp and image sizes even when a part or a band is given; otherwise the
 * copies would shift.
 */
#include "stamp.h"

#include <algorithm>
#include <cstdint>

#include "vellum.h"

namespace vellum {

int axis_margin(int d) {
  // A tenth of the size below 100 but at least 4, then a flat 20: 30 gives 4, 99 gives 9 and 100
  // gives 20.
  if (d >= 100) return 20;
  int m = d / 10;
  return m < 4 ? 4 : m;
}

// With default margins, d = 200 and s = 50 give 20 and 130; d = 80 and s = 70 do not fit between
// margins of 8 and give 5 and 5; d = 50 and s = 80 give 0 and -30, lining up the far edges.
void axis_offsets(int d, int s, int *near_off, int *far_off, int m) {
  if (m < 0) m = axis_margin(d);
  int64_t dd = d, ss = s;
  int64_t n;
  if (dd >= 2 * int64_t(m) + ss)
    n = m;
  else if (dd > ss)
    n = (dd - ss) / 2;
  else
    n = 0;
  *near_off = static_cast<int>(n);
  *far_off = static_cast<int>(dd - ss - n);
}

void stamp_one(rgba_image *dst, const rgba_image *stamp, int x, int y, float opacity) {
  const int W = dst->width, H = dst->height;
  const int SW = stamp->width, SH = stamp->height;
  if (SW <= 0 || SH <= 0) return;
  // Clip the stamp's rows and columns to the destination once, up front.
  const int64_t sy0 = y < 0 ? -int64_t(y) : 0;
  // For a copy wholly outside, the end is not above the start and the loop does not run.
  const int64_t sy1 = std::min<int64_t>(SH, int64_t(H) - y);
  const int64_t sx0 = x < 0 ? -int64_t(x) : 0;
  const int64_t sx1 = std::min<int64_t>(SW, int64_t(W) - x);
  for (int64_t sy = sy0; sy < sy1; ++sy) {
    const int64_t ty = y + sy;
    const unsigned char *sp = stamp->pixels + (sy * SW + sx0) * 4;
    unsigned char *dp = dst->pixels + (ty * W + (x + sx0)) * 4;
    for (int64_t sx = sx0; sx < sx1; ++sx, sp += 4, dp += 4) {
      const float a = (kUnit.v[sp[3]]) * opacity;
      if (!(a > kAlphaEpsilon)) continue;
      const float da = kUnit.v[dp[3]];
      float oa = da * (1.0f - a) + a;
      unsigned char out_a;
      if (oa > 1.0f) {
        out_a = 255;
        oa = 1.0f;
      } else {
        // Leaves the pixel alone when the result is all but transparent, which also keeps the
        // division by oa sound.
        if (!(oa > kAlphaEpsilon)) continue;
        out_a = to_byte(oa * 255.0f);
      }
      const float keep = 1.0f - a;
      for (int c = 0; c < 3; ++c) {
        const float d = static_cast<float>(dp[c]);
        const float s = static_cast<float>(sp[c]);
        // Colours are not premultiplied, so each is weighted by its alpha and the sum divided by
        // the new one. Half-opaque 200 on opaque 100 gives 150; on a fully transparent pixel it
        // stays 200.
        dp[c] = to_byte((d * da * keep + s * a) / oa);
      }
      dp[3] = out_a;
    }
  }
}

namespace {

// Where the copies of a stamp go along one axis: `count` placements at
// first, first + step, first + 2 * step, ... (one unless tiled).
struct axis_plan {
  // step is at least 1; count is 0 when a tiled grid would start beyond the edge.
  int64_t first, step, count;
};

// The placements of a stamp of sw x sh on a destination of w x h for a
// position code: every pair of an x and a y placement.
void plan_placements(int w, int h, int sw, int sh, const placement &where, axis_plan *px,
                     axis_plan *py) {
  int near_x, far_x, near_y, far_y;
  axis_offsets(w, sw, &near_x, &far_x, where.margin_x);
  axis_offsets(h, sh, &near_y, &far_y, where.margin_y);
  auto at = [](int64_t v) { return axis_plan{v, 1, 1}; };
  // Centring ignores the margins and may go negative: a stamp of 81 on 50 starts at -15 and loses
  // both sides.
  const int64_t mid_x = (int64_t(w) - sw) / 2, mid_y = (int64_t(h) - sh) / 2;
  switch (where.position) {
    case VELLUM_POS_TOP_LEFT: *px = at(near_x), *py = at(near_y); return;
    case VELLUM_POS_TOP_RIGHT: *px = at(far_x), *py = at(near_y); return;
    case VELLUM_POS_BOTTOM_LEFT: *px = at(near_x), *py = at(far_y); return;
    case VELLUM_POS_BOTTOM_RIGHT: *px = at(far_x), *py = at(far_y); return;
    case POS_TOP: *px = at(mid_x), *py = at(near_y); return;
    case POS_BOTTOM: *px = at(mid_x), *py = at(far_y); return;
    case POS_LEFT: *px = at(near_x), *py = at(mid_y); return;
    case POS_RIGHT: *px = at(far_x), *py = at(mid_y); return;
    case VELLUM_POS_TILE: {
      // A grid from the top-left placement to the right and downwards, one
      // gap between copies; near offsets are never negative.
      const length &g = where.tile_gap;
      auto grid = [&g](int64_t first, int64_t size, int64_t d) {
        const int64_t gap = g.unit == length::unset ? (size <= 40 ? 20 : size / 2)
                                                    : g.resolve(static_cast<double>(size));
        // A step of at least 1 keeps the division below valid whatever the gap.
        const int64_t step = std::max<int64_t>(1, size + gap);
        // Counts the starts below d. For d = 200, size 50 and first 20 the default gap is 25 and
        // the step 75: (199 - 20) / 75 + 1 = 3 copies, at 20, 95 and 170, the last cut off.
        return axis_plan{first, step, first < d ? (d - 1 - first) / step + 1 : 0};
      };
      *px = grid(near_x, sw, w);
      *py = grid(near_y, sh, h);
      return;
    }
    default:
      *px = at(mid_x);
      *py = at(mid_y);
      return;
  }
}

// The stamp pixels [lo, hi) along one axis that land on the destination
// for some placement; lo == hi when none does.
void landing_span(const axis_plan &p, int d, int s, int *lo, int *hi) {
  // Starts as an empty span and widens to cover what each copy shows: 81 on 50 at -15 gives [15,
  // 65).
  int64_t a = s, b = 0;
  for (int64_t k = 0; k < p.count; ++k) {
    const int64_t at = p.first + k * p.step;
    const int64_t from = std::max<int64_t>(0, -at), to = std::min<int64_t>(s, d - at);
    if (from < to) a = std::min(a, from), b = std::max(b, to);
  }
  if (a >= b) a = b = 0;
  *lo = static_cast<int>(a);
  *hi = static_cast<int>(b);
}

}  // namespace

placement placement_of(const job &j, int w, int h) {
  placement p;
  p.position = j.position;
  const double shorter = static_cast<double>(std::min(w, h));
  // An unset margin stays -1, so axis_offsets later picks the default for that axis.
  if (j.margin_x.unit != length::unset) p.margin_x = j.margin_x.resolve(shorter);
  if (j.margin_y.unit != length::unset) p.margin_y = j.margin_y.resolve(shorter);
  p.tile_gap = j.tile_gap;
  return p;
}

pixel_rect landing_rect(int w, int h, int sw, int sh, const placement &where) {
  axis_plan px, py;
  plan_placements(w, h, sw, sh, where, &px, &py);
  pixel_rect r;
  landing_span(px, w, sw, &r.x0, &r.x1);
  landing_span(py, h, sh, &r.y0, &r.y1);
  // If nothing lands on one axis nothing lands at all, so the other span is dropped too.
  if (r.x0 == r.x1 || r.y0 == r.y1) r = {0, 0, 0, 0};
  return r;
}

void apply_watermark_part(rgba_image *dst, int sw, int sh, const rgba_image *part, int part_x,
                          int part_y, const placement &where, float opacity) {
  // Brings opacity into the range stamp_one expects: zero or less draws nothing, more than 1
  // counts as 1.
  if (opacity < 0.0f) return;
  if (opacity > 1.0f)
    opacity = 1.0f;
  else if (opacity <= 0.0f)
    return;

  axis_plan px, py;
  plan_placements(dst->width, dst->height, sw, sh, where, &px, &py);
  for (int64_t ky = 0; ky < py.count; ++ky) {
    const int64_t y = py.first + ky * py.step + part_y;
    for (int64_t kx = 0; kx < px.count; ++kx) {
      const int64_t x = px.first + kx * px.step + part_x;
      stamp_one(dst, part, static_cast<int>(x), static_cast<int>(y), opacity);
    }
  }
}

// Uses the same plan as apply_stamp_band, so a choice per copy stored row by row matches its index
// there.
copy_grid copies_of(int w, int h, int sw, int sh, const placement &where) {
  axis_plan px, py;
  plan_placements(w, h, sw, sh, where, &px, &py);
  return {px.first, px.step, px.count, py.first, py.step, py.count};
}

void apply_stamp_band(rgba_image *band, int full_h, int band_y, const stamp_part &s) {
  float opacity = s.opacity;
  if (opacity < 0.0f) return;
  if (opacity > 1.0f)
    opacity = 1.0f;
  else if (opacity <= 0.0f)
    return;

  axis_plan px, py;
  plan_placements(band->width, full_h, s.sw, s.sh, s.where, &px, &py);
  const int64_t top = band_y, bottom = int64_t(band_y) + band->height;
  for (int64_t ky = 0; ky < py.count; ++ky) {
    const int64_t y = py.first + ky * py.step + s.part_y;
    // y grows with ky, so the first copy below the band ends the walk.
    if (y >= bottom) break;  // copies go downwards
    if (y + s.part.height <= top) continue;
    for (int64_t kx = 0; kx < px.count; ++kx) {
      const int64_t x = px.first + kx * px.step + s.part_x;
      // light has px.count entries per row of copies. dark must match part in size and origin, as
      // the offsets and the row test above use those of part.
      const rgba_image *part =
          s.dark.pixels && s.light && !s.light[ky * px.count + kx] ? &s.dark : &s.part;
      // Shifts from image rows to band rows: y = 95 in a band from row 64 lands at 31. A copy that
      // began above the band gets a negative y and is clipped.
      stamp_one(band, part, static_cast<int>(x), static_cast<int>(y - top), opacity);
    }
  }
}

void apply_watermark(rgba_image *dst, const rgba_image *stamp, int position, float opacity) {
  apply_watermark_part(dst, stamp->width, stamp->height, stamp, 0, 0, position, opacity);
}

void apply_watermark(rgba_image *dst, const rgba_image *stamp, const placement &where,
                     float opacity) {
  apply_watermark_part(dst, stamp->width, stamp->height, stamp, 0, 0, where, opacity);
}

}  // namespace vellum
