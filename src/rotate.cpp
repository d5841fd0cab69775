/*
 * Turns an RGBA canvas about its centre by working backwards: each output pixel is mapped into the
 * canvas and blended from four pixels there. The plan must come first, since the sampler and the
 * reach calculation both take the output size or the inverse rotation from it. When only part of
 * the canvas is held, the reach gives the rows needed, then the columns of each row.
 */
#include "rotate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vellum {

void plan_turn(int W, int H, float angle, turn_plan *t) {
  t->cx = W * 0.5;
  t->cy = H * 0.5;
  double h = fmod(static_cast<double>(angle), 360.0);
  if (h < 0) h = h + 360.0;
  // Both ends of the circle count as no turn: -0.00005 degrees has become 359.99995 and is caught
  // by the second test. The plan is then the identity, so each stamp pixel maps back to its own
  // indices.
  if (fabs(h) < 1e-4 || fabs(h - 360.0) < 1e-4) {
    *t = {true, W, H, 1.0, 0.0, t->cx, t->cy, t->cx, t->cy};
    return;
  }

  const double phi = (-h * 3.141592653589793) / 180.0;
  double s0, c0;
  sincos(phi, &s0, &c0);
  // The size comes from the sine and cosine rounded to 15 decimals, so that
  // quarter turns give exactly H x W.
  const double cr = round(1e15 * c0) / 1e15;
  const double sr = round(1e15 * s0) / 1e15;
  const double cx = t->cx, cy = t->cy;
  double max_x = -1e30, min_x = 1e30, max_y = -1e30, min_y = 1e30;
  const double corners[4][2] = {{0, 0}, {double(W), 0}, {double(W), double(H)}, {0, double(H)}};
  for (const auto &corner : corners) {
    const double dx = corner[0] - cx, dy = corner[1] - cy;
    const double rx = cr * dx - sr * dy;
    const double ry = sr * dx + cr * dy;
    if (rx > max_x) max_x = rx;
    if (rx < min_x) min_x = rx;
    if (ry > max_y) max_y = ry;
    if (ry < min_y) min_y = ry;
  }
  // The comparisons are negated so that NaN fails them too. An infinite angle leaves the bounds at
  // their starting values, the extent comes out negative, and the stamp is 1 x 1.
  auto side = [](double extent) {
    const double c = ceil(extent);
    if (!(c >= 1.0) || !(c <= 2147483647.0)) return 1;
    return static_cast<int>(c);
  };
  t->whole = false;
  t->out_w = side(max_x - min_x);
  t->out_h = side(max_y - min_y);
  t->ocx = t->out_w * 0.5;
  t->ocy = t->out_h * 0.5;
  t->cs = c0;
  // The negated sine makes this the inverse rotation, from stamp to canvas. It uses the unrounded
  // values; the rounded ones serve only the size.
  t->sn = sin(-phi);
}

template <typename Rows>
void turn_part(const unsigned char *cp, Rows rows, int W, int H, const turn_plan &t, int left,
               int top, rgba_image *out) {
  const double max_sx = (W - 1) + 0.5, max_sy = (H - 1) + 0.5;
  unsigned char *op = out->pixels;
  for (int j = 0; j < out->height; ++j) {
    const int y = top + j;
    const double dy = (y + 0.5) - t.ocy;
    for (int i = 0; i < out->width; ++i, op += 4) {
      const int x = left + i;
      const double dx = (x + 0.5) - t.ocx;
      const double sx = ((t.cs * dx - t.sn * dy) + t.cx) - 0.5;
      if (sx < -0.5 || sx > max_sx) {
        op[0] = op[1] = op[2] = op[3] = 0;
        continue;
      }
      const double sy = ((t.sn * dx + t.cs * dy) + t.cy) - 0.5;
      if (sy < -0.5 || sy > max_sy) {
        op[0] = op[1] = op[2] = op[3] = 0;
        continue;
      }
      // sx lies in [-0.5, W - 0.5] (or is NaN), so truncation gives the
      // floor wherever it is not negative.
      const int x0 = !(sx >= 0) ? 0 : sx >= W - 1 ? W - 2 : static_cast<int>(sx);
      // With H = 10 and sy = 9.3, y0 is 8 and not 9, so y0 + 1 is still a canvas row; fy is then
      // 1.3, which the clamp below turns into full weight on row 9.
      const int y0 = !(sy >= 0) ? 0 : sy >= H - 1 ? H - 2 : static_cast<int>(sy);
      const float fx = static_cast<float>(sx - x0);
      const float fy = static_cast<float>(sy - y0);
      float ax, bx, ay, by;
      if (fx < 0.0f) {
        ax = 0.0f;
        bx = 1.0f;
      } else if (fx > 1.0f) {
        ax = 1.0f;
        bx = 0.0f;
      } else {
        ax = fx;
        bx = 1.0f - fx;
      }
      if (fy < 0.0f) {
        ay = 0.0f;
        by = 1.0f;
      } else if (fy > 1.0f) {
        ay = 1.0f;
        by = 0.0f;
      } else {
        ay = fy;
        by = 1.0f - fy;
      }
      const float w00 = bx * by, w10 = ax * by, w01 = bx * ay, w11 = ax * ay;
      const unsigned char *p00 = cp + (rows.origin(y0) + x0) * 4;
      const unsigned char *p10 = p00 + 4;
      const unsigned char *p01 = cp + (rows.origin(y0 + 1) + x0) * 4;
      const unsigned char *p11 = p01 + 4;
      const float a00 = kUnit.v[p00[3]];
      const float a10 = kUnit.v[p10[3]];
      const float a01 = kUnit.v[p01[3]];
      const float a11 = kUnit.v[p11[3]];
      // T is the blended alpha, and dividing by it keeps transparent pixels from darkening the
      // colour: halfway between opaque red and transparent black, T is 0.5 and S is 127.5, so red
      // stays 255.
      const float T = ((w00 * a00 + w10 * a10) + w01 * a01) + w11 * a11;
      // A NaN position makes T NaN, which fails this test and gives transparent black.
      if (T > kAlphaEpsilon) {
        for (int c = 0; c < 3; ++c) {
          const float S = ((static_cast<float>(p00[c]) * w00 * a00 +
                            static_cast<float>(p10[c]) * w10 * a10) +
                           static_cast<float>(p01[c]) * w01 * a01) +
                          static_cast<float>(p11[c]) * w11 * a11;
          op[c] = to_byte(S / T);
        }
        op[3] = to_byte(T * 255.0f);
      } else {
        op[0] = op[1] = op[2] = op[3] = 0;
      }
    }
  }
}

template void turn_part<whole_rows>(const unsigned char *, whole_rows, int, int, const turn_plan &,
                                    int, int, rgba_image *);
template void turn_part<part_rows>(const unsigned char *, part_rows, int, int, const turn_plan &,
                                   int, int, rgba_image *);

// The mapping is affine, so the part's four corner pixels bound where the others land. They are
// listed in order round the rectangle because reach_span treats neighbouring entries as edges.
turn_reach reach_of(const turn_plan &t, int H, const pixel_rect &part) {
  turn_reach q;
  const int xs[4] = {part.x0, part.x1 - 1, part.x1 - 1, part.x0};
  const int ys[4] = {part.y0, part.y0, part.y1 - 1, part.y1 - 1};
  double ymin = 1e300, ymax = -1e300;
  q.corner_only = false;
  for (int k = 0; k < 4; ++k) {
    turn_back(t, xs[k], ys[k], &q.vx[k], &q.vy[k]);
    if (!std::isfinite(q.vx[k]) || !std::isfinite(q.vy[k])) q.corner_only = true;
    ymin = std::min(ymin, q.vy[k]);
    ymax = std::max(ymax, q.vy[k]);
  }
  if (part.x0 >= part.x1 || part.y0 >= part.y1) {
    q.top = q.rows = 0;
  } else if (q.corner_only) {
    q.top = 0;
    q.rows = std::min(2, H);
  } else {
    // Clamped as doubles, before the casts to int. In a tall canvas, ymin 5.3 and ymax 9.6 give
    // top 3 and bottom 12, so 9 rows.
    const double top = std::clamp(floor(ymin - turn_reach::kReach), 0.0, double(H));
    const double bottom = std::clamp(floor(ymax + turn_reach::kReach) + 1, 0.0, double(H));
    q.top = static_cast<int>(top);
    q.rows = static_cast<int>(std::max(0.0, bottom - top));
  }
  return q;
}

// Clips the parallelogram to the band of rows within kReach of y and takes the x extent of what is
// left. That shape is convex, so its extremes lie at corners inside the band or where edges cross
// the band's limits.
void reach_span(const turn_reach &q, int W, int y, int *lo, int *hi) {
  constexpr double kReach = turn_reach::kReach;
  if (q.corner_only) {
    *lo = 0;
    *hi = std::min(2, W);
    return;
  }
  const double ylo = y - kReach, yhi = y + kReach;
  double xmin = 1e300, xmax = -1e300;
  auto take = [&](double x) { xmin = std::min(xmin, x), xmax = std::max(xmax, x); };
  for (int a = 0; a < 4; ++a) {
    const int b = (a + 1) % 4;
    if (q.vy[a] >= ylo && q.vy[a] <= yhi) take(q.vx[a]);
    // The strict comparisons skip level edges, which would divide by zero; an end exactly on a
    // limit was already taken as a corner.
    for (const double line : {ylo, yhi})
      if ((q.vy[a] < line && q.vy[b] > line) || (q.vy[a] > line && q.vy[b] < line))
        take(q.vx[a] + (line - q.vy[a]) * (q.vx[b] - q.vx[a]) / (q.vy[b] - q.vy[a]));
  }
  if (!(xmin <= xmax)) {
    *lo = *hi = 0;
    return;
  }
  *lo = static_cast<int>(std::clamp(floor(xmin - kReach), 0.0, double(W)));
  *hi = static_cast<int>(std::clamp(floor(xmax + kReach) + 1, 0.0, double(W)));
}

int rotate_stamp(rgba_image *canvas, float angle, rgba_image *stamp) {
  // Ownership moves here so that the early return frees the canvas too, and the caller is not left
  // with a dangling pointer.
  heap_block canvas_owner(canvas->pixels);
  canvas->pixels = nullptr;
  const int W = canvas->width, H = canvas->height;
  turn_plan t;
  plan_turn(W, H, angle, &t);
  const size_t bytes = size_t(uint64_t(t.out_w) * uint64_t(t.out_h) * 4u);
  unsigned char *out = static_cast<unsigned char *>(VELLUM_MALLOC(bytes));
  if (!out) return 0;
  const unsigned char *cp = static_cast<const unsigned char *>(canvas_owner.p);
  if (t.whole) {
    memcpy(out, cp, bytes);
  } else {
    rgba_image whole = {t.out_w, t.out_h, out};
    turn_part(cp, whole_rows{W}, W, H, t, 0, 0, &whole);
  }
  *stamp = {t.out_w, t.out_h, out};
  return 1;
}

}  // namespace vellum
