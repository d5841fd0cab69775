/*
 * Draws a text or logo stamp with its stroke, shadow and box, and blends it onto an image or hands
 * it over for blending band by band. Planning turns the job's lengths into whole-canvas geometry,
 * then the landing rectangle is found, and compose_effects paints just the canvas pixels that
 * rectangle needs, followed by a turn if there is an angle. Rectangles move between three
 * coordinate systems: the content, the effects canvas around it, and the turned stamp. With
 * automatic colour both fills are made up front, and the luminance under each copy picks one. For
 * band work, auto_color_begin must come first, then auto_color_add with the bands from top to
 * bottom.
 */
#include "stamp_effects.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "error.h"
#include "logo.h"
#include "rotate.h"

namespace vellum {
namespace {

// A length of the effects in pixels: N pixels, or P% of `base`.
double fx_pixels(const length &l, double base) {
  // An unset length also takes the pixel branch, so callers whose default is not zero test for
  // unset first. With a base of 50, 6% gives 3 pixels.
  return l.unit == length::percent ? base * l.value / 100.0 : l.value;
}

// Clamps while the value is still a double, so a huge length is cut to the limit before the cast
// and cannot overflow an int. Halves round away from zero: 2.5 gives 3.
int rounded_clamp(double v, int lo, int hi) {
  const double r = std::round(v);
  return r < lo ? lo : r > hi ? hi : static_cast<int>(r);
}

void to_rgb(const int c[3], unsigned char out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = clamp_channel(c[i]);
}

// sRGB byte to linear light, as WCAG 2 defines it.
struct linear_table {
  // Indexed by the byte, so the luminance loops need no pow per pixel. Byte 10 is 0.0392, on the
  // straight part of the curve, and gives about 0.003; byte 255 gives 1.
  float v[256];
  linear_table() {
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      v[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
  }
};
const linear_table &linear() {
  // Built on the first call and shared from then on; the language makes this initialisation safe
  // between threads.
  static const linear_table t;
  return t;
}

// A zero-filled float plane over a rectangle.
struct plane {
  // The rectangle is in canvas coordinates, so planes and rectangles can be combined without
  // converting. Pass planes by reference or pointer: a copy would share p, and both destructors
  // would free it.
  int x0 = 0, y0 = 0, w = 0, h = 0;
  float *p = nullptr;
  ~plane() { VELLUM_FREE(p); }
  bool alloc(const pixel_rect &r) {
    x0 = r.x0, y0 = r.y0, w = r.x1 - r.x0, h = r.y1 - r.y0;
    // Asks for at least one float, so an empty rectangle still gets a block and a null result
    // means that memory ran out. Call alloc once per plane, since it overwrites p.
    p = static_cast<float *>(VELLUM_CALLOC(size_t(std::max<int64_t>(int64_t(w) * h, 1)), sizeof(float)));
    return p != nullptr;
  }
  float at(int x, int y) const {  // zero outside
    x -= x0, y -= y0;
    return x < 0 || y < 0 || x >= w || y >= h ? 0.0f : p[int64_t(y) * w + x];
  }
  // Points at column x0 of canvas row y. Unlike at, it checks nothing, so y must lie within the
  // plane.
  float *row(int y) const { return p + int64_t(y - y0) * w; }
};

pixel_rect grow(const pixel_rect &r, int by) { return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by}; }
pixel_rect shift(const pixel_rect &r, int dx, int dy) {
  return {r.x0 + dx, r.y0 + dy, r.x1 + dx, r.y1 + dy};
}
pixel_rect unite(const pixel_rect &a, const pixel_rect &b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
// Every empty result becomes {0, 0, 0, 0}, so a caller can detect "no overlap" from one axis
// alone.
pixel_rect meet(const pixel_rect &a, const pixel_rect &b) {
  pixel_rect r = {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                  std::min(a.y1, b.y1)};
  if (r.x0 >= r.x1 || r.y0 >= r.y1) r = {0, 0, 0, 0};
  return r;
}

// The content's pixels over the canvas rectangle `r` (within the content):
// the text's coverage drawn white, or the logo's pixels as placed.
int fetch_content(const fx_layout &L, const fx_source &src, const pixel_rect &r, rgba_image *out) {
  // From canvas to content coordinates: with ox = 10, canvas column 15 is content column 5.
  const pixel_rect c = {r.x0 - L.ox, r.y0 - L.oy, r.x1 - L.ox, r.y1 - L.oy};
  if (L.text) return make_text_part(src.text, *src.m, 255, 255, 255, nullptr, c, out);
  const int w = c.x1 - c.x0, h = c.y1 - c.y0;
  unsigned char *px = static_cast<unsigned char *>(
      VELLUM_MALLOC(size_t(std::max<uint64_t>(uint64_t(w) * uint64_t(h) * 4u, 1))));
  if (!px) return 0;
  *out = {w, h, px};
  const rgba_image &mark = *src.mark;
  // A logo already at its placed size is copied row by row, which keeps its pixels exact. Any
  // other size is resampled, for the requested part alone.
  if (mark.width == L.W && mark.height == L.H) {
    for (int y = 0; y < h; ++y)
      memcpy(px + int64_t(y) * w * 4, mark.pixels + (int64_t(c.y0 + y) * mark.width + c.x0) * 4,
             size_t(w) * 4);
  } else {
    resample_part(&mark, L.W, L.H, c.x0, c.y0, out);
  }
  return 1;
}

// The squared distances of one row to the nearest seed: f holds each
// pixel's squared distance within its column; d gets the row's (the lower
// envelope of parabolas of Felzenszwalb and Huttenlocher).
void distance_row(const int64_t *f, int n, int64_t *d, int *v, double *z) {
  int k = 0;
  v[0] = 0;
  z[0] = -1e300;
  z[1] = 1e300;
  for (int q = 1; q < n; ++q) {
    double s;
    for (;;) {
      const int64_t p = v[k];
      // Where the parabolas of p and q cross. For p = 0 and q = 4, both with f = 0, it is 16 / 8 =
      // 2, halfway between them.
      s = static_cast<double>((f[q] + int64_t(q) * q) - (f[p] + p * p)) / static_cast<double>(2 * (q - p));
      // If the new parabola takes over at or before the start of parabola k, that one is lowest
      // nowhere, so it is dropped and the one before it is tried.
      if (s > z[k] || k == 0) break;
      --k;
    }
    if (s <= z[k]) {  // k == 0 and the new parabola is lower everywhere
      v[0] = q;
      z[0] = -1e300;
      z[1] = 1e300;
      continue;
    }
    ++k;
    v[k] = q;
    z[k] = s;
    // The upper bound past the last parabola stops the forward scan below, so that scan needs no
    // check on k.
    z[k + 1] = 1e300;
  }
  // Second pass: q only rises, so k never has to step back and each parabola is passed at most
  // once.
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    const int64_t dq = q - v[k];
    d[q] = dq * dq + f[v[k]];
  }
}

// The stroke's alpha over the plane's rectangle from the coverage in cov
// (same rectangle): max(C, clamp(r + 1 - d, 0, 1)).
int stroke_plane(const plane &cov, float r, int reach, plane *out) {
  const int w = cov.w, h = cov.h;
  // Alpha is already 0 at distance r + 1, and reach is ceil(r) + 1, so capping at reach + 1 cannot
  // change a visible pixel. For r = 2.5, reach is 4 and the cap is 5, while alpha ends at 3.5. The
  // cap also stands for "no seed in this column".
  const int64_t far = reach + 1;
  int64_t *g = static_cast<int64_t *>(VELLUM_MALLOC(size_t(std::max<int64_t>(int64_t(w) * h, 1)) * sizeof(int64_t)));
  if (!g) return 0;
  heap_block g_owner(g);
  const size_t n = size_t(std::max(w, 1));
  // One block holds f, d, z and v in that order. The 8-byte arrays come first and the ints last,
  // so each array starts suitably aligned.
  unsigned char *scratch = static_cast<unsigned char *>(
      VELLUM_MALLOC(n * (2 * sizeof(int64_t) + sizeof(int) + 0) + (n + 1) * sizeof(double) + 64));
  if (!scratch) return 0;
  heap_block scratch_owner(scratch);
  int64_t *f = reinterpret_cast<int64_t *>(scratch);
  int64_t *d = f + n;
  double *z = reinterpret_cast<double *>(d + n);
  int *v = reinterpret_cast<int *>(z + n + 1);
  // Columns: the distance in rows to the nearest seed, capped at `far`.
  constexpr float kSeed = 128.0f / 255.0f;
  for (int x = 0; x < w; ++x) {
    int64_t run = far;
    for (int y = 0; y < h; ++y) {
      // Going down, run counts the rows since the last seed above. It starts at the cap because
      // nothing above the plane counts as a seed.
      run = cov.p[int64_t(y) * w + x] >= kSeed ? 0 : std::min(run + 1, far);
      g[int64_t(y) * w + x] = run;
    }
    run = far;
    for (int y = h - 1; y >= 0; --y) {
      int64_t &cell = g[int64_t(y) * w + x];
      // A cell is 0 only at a seed, because every other cell got at least 1 going down. The upward
      // pass can therefore find the seeds in g without reading the coverage again.
      run = cell == 0 ? 0 : std::min(run + 1, far);
      cell = std::min(cell, run);
    }
  }
  if (!out->alloc({cov.x0, cov.y0, cov.x0 + w, cov.y0 + h})) return 0;
  for (int y = 0; y < h; ++y) {
    const int64_t *gr = g + int64_t(y) * w;
    // distance_row expects squared distances, and integers keep them exact.
    for (int x = 0; x < w; ++x) f[x] = gr[x] * gr[x];
    distance_row(f, w, d, v, z);
    const float *c = cov.p + int64_t(y) * w;
    float *o = out->p + int64_t(y) * w;
    for (int x = 0; x < w; ++x) {
      const float dist = sqrtf(static_cast<float>(d[x]));
      float a = r + 1.0f - dist;
      a = a < 0.0f ? 0.0f : a > 1.0f ? 1.0f : a;
      // The maximum keeps the text's own coverage where the ramp would be lower, such as faint ink
      // with no seed near it.
      o[x] = std::max(a, c[x]);
    }
  }
  return 1;
}

// The shadow's source in fixed point: the silhouette's alpha times
// kShadowOne, rounded.
constexpr int32_t kShadowOne = 65280;  // 255 * 256

// Three box blurs of radius b along each row, then three down each column,
// of a w x h block of fixed-point values (zero outside it), in place: each
// pass's value is the window's sum divided by its size 2b + 1, rounded half
// up, in integers.
int blur_block(int32_t *q, int w, int h, int b) {
  if (b <= 0 || w <= 0 || h <= 0) return 1;
  // Adding half before dividing rounds to the nearest. For b = 1, n is 3 and half is 1: a sum of 4
  // gives 1 and a sum of 5 gives 2.
  const int64_t n = 2 * int64_t(b) + 1, half = n / 2;
  const size_t m = size_t(std::max(w, h));
  int64_t *tmp = static_cast<int64_t *>(VELLUM_MALLOC((2 * m) * sizeof(int64_t)));
  if (!tmp) return 0;
  heap_block tmp_owner(tmp);
  int64_t *sum = tmp + m;
  for (int y = 0; y < h; ++y) {
    int32_t *row = q + int64_t(y) * w;
    for (int pass = 0; pass < 3; ++pass) {
      int64_t s = 0;
      // The window of column 0 covers columns 0 to b, as those to its left are zero.
      for (int x = 0; x <= b && x < w; ++x) s += row[x];
      for (int x = 0; x < w; ++x) {
        // Results go to tmp first, because row[x - b] is still needed unblurred when it leaves the
        // window later.
        tmp[x] = (s + half) / n;
        if (x + b + 1 < w) s += row[x + b + 1];
        if (x - b >= 0) s -= row[x - b];
      }
      for (int x = 0; x < w; ++x) row[x] = static_cast<int32_t>(tmp[x]);
    }
  }
  int32_t *other = static_cast<int32_t *>(VELLUM_MALLOC(size_t(int64_t(w) * h) * sizeof(int32_t)));
  if (!other) return 0;
  heap_block other_owner(other);
  int32_t *src = q, *dst = other;
  for (int pass = 0; pass < 3; ++pass) {
    // The column passes keep one running sum per column and go through the block row by row, so
    // memory is read in order rather than in strides of w.
    for (int x = 0; x < w; ++x) sum[x] = 0;
    for (int y = 0; y <= b && y < h; ++y)
      for (int x = 0; x < w; ++x) sum[x] += src[int64_t(y) * w + x];
    for (int y = 0; y < h; ++y) {
      int32_t *o = dst + int64_t(y) * w;
      // Null means that the row entering or leaving the window lies outside the block and adds
      // nothing.
      const int32_t *add = y + b + 1 < h ? src + int64_t(y + b + 1) * w : nullptr;
      const int32_t *sub = y - b >= 0 ? src + int64_t(y - b) * w : nullptr;
      for (int x = 0; x < w; ++x) {
        o[x] = static_cast<int32_t>((sum[x] + half) / n);
        if (add) sum[x] += add[x];
        if (sub) sum[x] -= sub[x];
      }
    }
    std::swap(src, dst);
  }
  // Three passes swap the buffers three times, which leaves the result in other, so it has to be
  // copied back into q.
  if (src != q) memcpy(q, src, size_t(int64_t(w) * h) * sizeof(int32_t));
  return 1;
}

// The rounded box's coverage of the pixel whose centre is (px, py): from
// the signed distance to its outline.
float box_cover(const fx_layout &L, float px, float py) {
  const float rr = L.radius;
  const float cx = (static_cast<float>(L.bx0) + static_cast<float>(L.bx1)) * 0.5f;
  const float cy = (static_cast<float>(L.by0) + static_cast<float>(L.by1)) * 0.5f;
  const float hw = (static_cast<float>(L.bx1) - static_cast<float>(L.bx0)) * 0.5f;
  const float hh = (static_cast<float>(L.by1) - static_cast<float>(L.by0)) * 0.5f;
  const float qx = fabsf(px - cx) - (hw - rr), qy = fabsf(py - cy) - (hh - rr);
  const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  // The square root is the distance outside the smaller box, the min term the negative depth
  // inside it; at most one of them is not zero.
  const float d = (sqrtf(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f)) - rr;
  const float a = 0.5f - d;
  return a < 0.0f ? 0.0f : a > 1.0f ? 1.0f : a;
}

// Premultiplied "over" of a layer onto the accumulated pixel.
inline void over(float acc[4], const unsigned char rgb[3], float a) {
  if (!(a > 0.0f)) return;
  const float keep = 1.0f - a;
  for (int c = 0; c < 3; ++c) acc[c] = static_cast<float>(rgb[c]) * a + acc[c] * keep;
  acc[3] = a + acc[3] * keep;
}
// Divides the alpha back out, since the stamp holds plain colours: 127.5 at alpha 0.5 is stored as
// 255. At or below the epsilon the pixel becomes all zero, which avoids dividing by almost
// nothing.
inline void store(const float acc[4], unsigned char *out) {
  if (acc[3] > kAlphaEpsilon) {
    for (int c = 0; c < 3; ++c) out[c] = to_byte(acc[c] / acc[3]);
    out[3] = to_byte(acc[3] * 255.0f);
  } else {
    out[0] = out[1] = out[2] = out[3] = 0;
  }
}

}  // namespace

float relative_luminance(unsigned char r, unsigned char g, unsigned char b) {
  const linear_table &t = linear();
  return (0.2126f * t.v[r] + 0.7152f * t.v[g]) + 0.0722f * t.v[b];
}

int plan_effects(const stamp_fx &fx, const int color[3], bool text, int size, int W, int H,
                 fx_layout *L) {
  // Filled in a local and copied at the end, so *L is untouched when the plan fails.
  fx_layout l;
  l.text = text;
  const double base = size;
  if (text) {
    // A given stroke wins, even one of zero. Otherwise automatic colour adds its own: size 50
    // gives 3 pixels, and size 10 gives 0.6, raised to 1.
    const double stroke = fx.stroke.unit != length::unset ? fx_pixels(fx.stroke, base)
                          : fx.color_auto ? std::max(1.0, base * 0.06) : 0.0;
    l.stroke = static_cast<float>(std::min<double>(stroke, kMaxStroke));
    // Turns a negative or NaN width into no stroke.
    if (!(l.stroke > 0.0f)) l.stroke = 0.0f;
    // The extra pixel holds the soft edge, which ends at r + 1: a width of 3 reaches 4, and so
    // does 2.5.
    l.reach = l.stroke > 0.0f ? static_cast<int>(ceilf(l.stroke)) + 1 : 0;
    l.box = fx.box;
    l.auto_color = fx.color_auto;
    to_rgb(color, l.fill);
    to_rgb(fx.stroke_color, l.stroke_rgb);
    l.stroke_fixed = fx.stroke_color_set;
    to_rgb(fx.box_color, l.box_rgb);
    l.box_alpha = fx.box_opacity;
  }
  l.shadow = fx.shadow;
  if (l.shadow) {
    // Offsets are whole pixels, so compose_effects can look the shadow up by index without
    // interpolating.
    l.sx = rounded_clamp(fx_pixels(fx.shadow_x, base), -kMaxShadowOffset, kMaxShadowOffset);
    l.sy = rounded_clamp(fx_pixels(fx.shadow_y, base), -kMaxShadowOffset, kMaxShadowOffset);
    const double blur = std::min<double>(fx_pixels(fx.shadow_blur, base), kMaxShadowBlur);
    // A blur of 5 halves to 2.5 and rounds to a radius of 3. A negative blur becomes 0, which
    // blur_block treats as nothing to do.
    l.blur = rounded_clamp(blur / 2.0, 0, kMaxShadowBlur);
    l.shadow_alpha = fx.shadow_opacity;
    to_rgb(fx.shadow_color, l.shadow_rgb);
  }
  l.W = W;
  l.H = H;
  // Everything in the content's coordinates first, then moved onto the canvas.
  const pixel_rect content = {0, 0, W, H};
  const pixel_rect silhouette = grow(content, l.reach);
  pixel_rect all = silhouette;
  // Each of the three box passes spreads the shadow by its radius, hence 3 * blur. With W = 100,
  // reach 4, sx = 5 and blur 3, the silhouette spans -4 to 104 and the shadow -8 to 118, so the
  // canvas is 126 wide and ox is 8.
  if (l.shadow) all = unite(all, grow(shift(silhouette, l.sx, l.sy), 3 * l.blur));
  int pad = 0;
  if (l.box) {
    pad = fx.box_padding.unit == length::unset ? rounded_clamp(base * 0.2, 0, kMaxBoxPadding)
                                               : rounded_clamp(fx_pixels(fx.box_padding, base), 0, kMaxBoxPadding);
    // The padding is measured from inside the 4-pixel margin. For W = 100 and a padding of 10, the
    // box spans -6 to 106.
    const pixel_rect box = {4 - pad, 4 - pad, W - 4 + pad, H - 4 + pad};
    all = unite(all, box);
  }
  const int64_t EW = int64_t(all.x1) - all.x0, EH = int64_t(all.y1) - all.y0;
  // A text's canvas keeps text.h's limits; a logo's only needs its
  // coordinates, and the reach of the effects beyond them, to fit an int
  // (only the part that lands is ever made).
  constexpr int64_t kMaxSide = INT32_MAX - 8192;
  if (EW > kMaxSide || EH > kMaxSide ||
      (text && uint64_t(EW) * uint64_t(EH) * 4u > kMaxCanvasBytes))
    return 0;
  // The union starts from a rectangle that contains the content, so ox and oy are never negative.
  l.ox = -all.x0;
  l.oy = -all.y0;
  l.EW = static_cast<int>(EW);
  l.EH = static_cast<int>(EH);
  if (l.box) {
    l.bx0 = l.ox + 4 - pad, l.by0 = l.oy + 4 - pad;
    l.bx1 = l.ox + W - 4 + pad, l.by1 = l.oy + H - 4 + pad;
    const double rr = fx.box_radius.unit == length::unset ? 0.0 : fx_pixels(fx.box_radius, base);
    // Half the shorter side is the largest radius that fits: a 100 x 40 box stops at 20. This
    // keeps the inner box of box_cover from turning inside out.
    const double half = std::min(l.bx1 - l.bx0, l.by1 - l.by0) / 2.0;
    l.radius = static_cast<float>(std::max(0.0, std::min({rr, half, double(kMaxBoxPadding)})));
  }
  *L = l;
  return 1;
}

// Gathers coverage, then silhouette, then blurred shadow, and finally paints each pixel from the
// bottom layer up. The margins around r must be wide enough for a part to match the same pixels of
// the whole canvas, since callers ask for whatever rectangle lands.
int compose_effects(const fx_layout &L, const fx_source &src, const pixel_rect &r,
                    rgba_image out[2]) {
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  const int variants = L.auto_color ? 2 : 1;
  out[0] = out[1] = {w, h, nullptr};
  // The coverage (and a logo's colours) are needed over the rectangle, as
  // far around it as the stroke reaches, and under the shadow's source.
  pixel_rect need = grow(r, L.reach);
  // A shadow pixel comes from the silhouette at its position less the offset, with 3 * blur around
  // it. That silhouette in turn needs the coverage one reach further out, which the next line
  // adds.
  const pixel_rect shadow_src = grow(shift(r, -L.sx, -L.sy), 3 * L.blur);
  if (L.shadow) need = unite(need, grow(shadow_src, L.reach));
  plane cov;
  if (!cov.alloc(need)) return 0;
  unsigned char *logo_rgb = nullptr;  // a logo's pixels over `r`
  if (!L.text) {
    // Zero-filled, so pixels of r that the logo does not cover stay transparent.
    logo_rgb = static_cast<unsigned char *>(VELLUM_CALLOC(size_t(std::max<int64_t>(int64_t(w) * h, 1)), 4));
    if (!logo_rgb) return 0;
  }
  heap_block logo_owner(logo_rgb);
  // Coverage is fetched just where the content lies; the rest of the plane keeps the zeros from
  // alloc.
  const pixel_rect inside = meet(need, {L.ox, L.oy, L.ox + L.W, L.oy + L.H});
  if (inside.x1 > inside.x0) {
    rgba_image part = {0, 0, nullptr};
    if (!fetch_content(L, src, inside, &part)) return 0;
    heap_block part_owner(part.pixels);
    for (int y = inside.y0; y < inside.y1; ++y) {
      const unsigned char *p = part.pixels + int64_t(y - inside.y0) * part.width * 4;
      float *c = cov.row(y) + (inside.x0 - cov.x0);
      // Takes the alpha byte alone. The white of a text part is never used, as its colour comes
      // from fill.
      for (int x = 0; x < part.width; ++x) c[x] = kUnit.v[p[4 * x + 3]];
    }
    if (!L.text) {
      const pixel_rect on = meet(r, inside);
      for (int y = on.y0; y < on.y1 && on.x1 > on.x0; ++y)
        memcpy(logo_rgb + (int64_t(y - r.y0) * w + (on.x0 - r.x0)) * 4,
               part.pixels + (int64_t(y - inside.y0) * part.width + (on.x0 - inside.x0)) * 4,
               size_t(on.x1 - on.x0) * 4);
    }
  }
  // The silhouette: the stroke's alpha, or the coverage itself.
  plane stroke;
  // Points at either plane, and both live to the end of the function. Both cover the same
  // rectangle, so the shadow step need not know which one it reads.
  const plane *sil = &cov;
  if (L.stroke > 0.0f) {
    if (!stroke_plane(cov, L.stroke, L.reach, &stroke)) return 0;
    sil = &stroke;
  }
  // The shadow: the silhouette under the rectangle moved back by the
  // offset, with the blur's reach around it, in fixed point.
  const int qw = shadow_src.x1 - shadow_src.x0, qh = shadow_src.y1 - shadow_src.y0;
  int32_t *shadow = nullptr;
  heap_block shadow_owner(nullptr);
  if (L.shadow) {
    shadow = static_cast<int32_t *>(VELLUM_MALLOC(size_t(std::max<int64_t>(int64_t(qw) * qh, 1)) * sizeof(int32_t)));
    if (!shadow) return 0;
    shadow_owner.p = shadow;
    for (int y = shadow_src.y0; y < shadow_src.y1; ++y) {
      int32_t *o = shadow + int64_t(y - shadow_src.y0) * qw;
      for (int x = shadow_src.x0; x < shadow_src.x1; ++x)
        o[x - shadow_src.x0] = static_cast<int32_t>(sil->at(x, y) * static_cast<float>(kShadowOne) + 0.5f);
    }
    if (!blur_block(shadow, qw, qh, L.blur)) return 0;
  }
  for (int v = 0; v < variants; ++v) {
    out[v].pixels = static_cast<unsigned char *>(
        VELLUM_MALLOC(size_t(std::max<uint64_t>(uint64_t(w) * uint64_t(h) * 4u, 1))));
    if (!out[v].pixels) {
      // If the second image cannot be had, the first is released too, so a failed call leaves the
      // caller nothing to free.
      VELLUM_FREE(out[0].pixels);
      out[0].pixels = nullptr;
      return 0;
    }
  }
  static const unsigned char kWhite[3] = {255, 255, 255}, kBlack[3] = {0, 0, 0};
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) {
      float base[4] = {0, 0, 0, 0};
      if (L.box) over(base, L.box_rgb, box_cover(L, x + 0.5f, y + 0.5f) * L.box_alpha);
      if (L.shadow) {
        // The column index works out as x - r.x0 + 3 * blur, so it stays inside the block and
        // clear of its inexact edge. With r.x0 = 0, sx = 5 and blur 3, column 0 reads index 9.
        const int32_t v = shadow[int64_t(y - L.sy - shadow_src.y0) * qw + (x - L.sx - shadow_src.x0)];
        over(base, L.shadow_rgb, (static_cast<float>(v) / static_cast<float>(kShadowOne)) * L.shadow_alpha);
      }
      const int64_t at = (int64_t(y - r.y0) * w + (x - r.x0)) * 4;
      if (!L.text) {
        const unsigned char *lp = logo_rgb + at;
        over(base, lp, kUnit.v[lp[3]]);
        store(base, out[0].pixels + at);
        continue;
      }
      const float c = cov.at(x, y), s = L.stroke > 0.0f ? stroke.at(x, y) : 0.0f;
      for (int v = 0; v < variants; ++v) {
        // Box and shadow are the same for both variants, so they are composed once and each
        // variant goes on from a copy.
        float acc[4] = {base[0], base[1], base[2], base[3]};
        const unsigned char *fill = !L.auto_color ? L.fill : v == 0 ? kWhite : kBlack;
        const unsigned char *line = L.stroke_fixed || !L.auto_color ? L.stroke_rgb
                                    : v == 0                        ? kBlack
                                                                    : kWhite;
        if (L.stroke > 0.0f) over(acc, line, s);
        over(acc, fill, c);
        store(acc, out[v].pixels + at);
      }
    }
  }
  return 1;
}

namespace {

// Makes the part `need` of the (turned) stamp, both colours with auto.
int make_effects_part(const fx_layout &L, const fx_source &src, const turn_plan *turn,
                      const pixel_rect &need, rgba_image parts[2], const char *oom,
                      const char *turn_oom) {
  // Without a turn, or with one marked whole, stamp and canvas coordinates are taken as the same,
  // so the part is composed straight into the result.
  if (!turn || turn->whole) {
    if (!compose_effects(L, src, need, parts)) {
      set_err_kind(VELLUM_ERROR_MEMORY, "%s", oom);
      return 0;
    }
    return 1;
  }
  // The box of canvas pixels that the turn reads.
  const turn_reach q = reach_of(*turn, L.EH, need);
  // Starts as an empty span, so the rows' spans can be joined with min and max, and lo >= hi
  // afterwards means that no pixel is read.
  int lo = L.EW, hi = 0;
  for (int y = q.top; y < q.top + q.rows; ++y) {
    int a = 0, b = 0;
    reach_span(q, L.EW, y, &a, &b);
    if (a < b) lo = std::min(lo, a), hi = std::max(hi, b);
  }
  // When the turn reads nothing, a box one pixel wide stands in, so the steps below still have a
  // canvas to work on.
  if (lo >= hi) lo = 0, hi = std::min(L.EW, 1);
  const int top = q.rows > 0 ? q.top : 0, rows = std::max(q.rows, 1);
  const pixel_rect box = {lo, top, hi, std::min(top + rows, L.EH)};
  rgba_image canvas[2] = {};
  if (!compose_effects(L, src, box, canvas)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "%s", oom);
    return 0;
  }
  heap_block c0(canvas[0].pixels), c1(canvas[1].pixels);
  const int bw = box.x1 - box.x0, bh = box.y1 - box.y0;
  int64_t *origin = static_cast<int64_t *>(VELLUM_MALLOC(size_t(std::max(bh, 1)) * sizeof(int64_t)));
  if (!origin) {
    set_err_kind(VELLUM_ERROR_MEMORY, "%s", oom);
    return 0;
  }
  heap_block origin_owner(origin);
  // Adding a canvas column to origin[i] gives the pixel's index within the box. With bw = 20 and
  // box.x0 = 5, row 2 has 35, and column 5 lands on 40, that row's first pixel.
  for (int i = 0; i < bh; ++i) origin[i] = int64_t(i) * bw - box.x0;
  const int nw = need.x1 - need.x0, nh = need.y1 - need.y0;
  const int variants = L.auto_color ? 2 : 1;
  for (int v = 0; v < variants; ++v) {
    parts[v] = {nw, nh, static_cast<unsigned char *>(VELLUM_MALLOC(
                            size_t(std::max<uint64_t>(uint64_t(nw) * uint64_t(nh) * 4u, 1))))};
    if (!parts[v].pixels) {
      VELLUM_FREE(parts[0].pixels);
      parts[0].pixels = nullptr;
      set_err_kind(VELLUM_ERROR_MEMORY, "%s", turn_oom);
      return 0;
    }
    turn_part(canvas[v].pixels, part_rows{origin, box.y0}, L.EW, L.EH, *turn, need.x0, need.y0,
              &parts[v]);
  }
  return 1;
}

// Adds n pixels of the image at ip under n pixels of the stamp at sp to a
// copy's luminance sums: each pixel weighted by the stamp's alpha times its
// own (the whole image and the bands add through here alike).
inline void add_luminance(const unsigned char *sp, const unsigned char *ip, int64_t n,
                          double *sum, double *weight) {
  const linear_table &lin = linear();
  for (int64_t i = 0; i < n; ++i, sp += 4, ip += 4) {
    // Such a pixel has weight 0 and could not change either sum.
    if (!sp[3] || !ip[3]) continue;
    // Weights run up to 65025 and are left unscaled, as dividing sum by weight cancels the scale.
    // An opaque white pixel under stamp alpha 255 and an opaque black one under 128 give 65025 /
    // 97665, about 0.67, which picks the black fill.
    const double wgt = double(sp[3]) * double(ip[3]);
    const double lum = (0.2126 * lin.v[ip[0]] + 0.7152 * lin.v[ip[1]]) + 0.0722 * lin.v[ip[2]];
    *sum += wgt * lum;
    *weight += wgt;
  }
}

// Places and blends the stamp's part; with automatic colour, each copy in
// the colour that the image under it asks for.
void place_effects(rgba_image *image, const fx_layout &L, int sw, int sh, rgba_image parts[2],
                   const pixel_rect &need, const placement &where, float opacity) {
  if (!L.auto_color) {
    apply_watermark_part(image, sw, sh, &parts[0], need.x0, need.y0, where, opacity);
    return;
  }
  if (!(opacity > 0.0f)) return;
  if (opacity > 1.0f) opacity = 1.0f;
  const copy_grid g = copies_of(image->width, image->height, sw, sh, where);
  const rgba_image &part = parts[0];
  for (int64_t ky = 0; ky < g.ycount; ++ky) {
    // The grid places whole stamps; adding need's corner moves to where the made part begins.
    const int64_t y = g.y0 + ky * g.ystep + need.y0;
    for (int64_t kx = 0; kx < g.xcount; ++kx) {
      const int64_t x = g.x0 + kx * g.xstep + need.x0;
      double sum = 0, weight = 0;
      const int64_t y0 = std::max<int64_t>(0, y), y1 = std::min<int64_t>(image->height, y + part.height);
      const int64_t x0 = std::max<int64_t>(0, x), x1 = std::min<int64_t>(image->width, x + part.width);
      for (int64_t iy = y0; iy < y1; ++iy) {
        // For a copy that starts above the image, say at y = -3, image row 0 reads row 3 of the
        // part.
        const unsigned char *sp = part.pixels + ((iy - y) * part.width + (x0 - x)) * 4;
        const unsigned char *ip = image->pixels + (iy * image->width + x0) * 4;
        add_luminance(sp, ip, x1 - x0, &sum, &weight);
      }
      // The mean is taken before this copy is blended, so its own pixels do not sway the choice.
      const double mean = weight > 0 ? sum / weight : 0.0;
      stamp_one(image, &parts[auto_picks_white(mean) ? 0 : 1], static_cast<int>(x),
                static_cast<int>(y), opacity);
    }
  }
}

// Makes the effects stamp's part that lands on an image of width x height
// (both colours with automatic colour).
int prepare_effects(int width, int height, const job &j, const fx_layout &L, const fx_source &src,
                    const char *oom, const char *turn_oom, stamp_part *out) {
  turn_plan turn;
  const bool turned = fabsf(j.angle) > 0.0001f;  // NaN is not turned
  int sw = L.EW, sh = L.EH;
  if (turned) {
    // From here the stamp's size is that of the turned canvas, which is what placement and tiling
    // must use.
    plan_turn(L.EW, L.EH, j.angle, &turn);
    sw = turn.out_w;
    sh = turn.out_h;
  }
  const placement where = placement_of(j, width, height);
  const pixel_rect need = landing_rect(width, height, sw, sh, where);
  rgba_image parts[2] = {};
  if (!make_effects_part(L, src, turned ? &turn : nullptr, need, parts, oom, turn_oom)) return 0;
  // The pixel buffers go to *out. Without automatic colour, dark has null pixels.
  out->part = parts[0];
  out->dark = parts[1];
  out->sw = sw;
  out->sh = sh;
  out->part_x = need.x0;
  out->part_y = need.y0;
  out->where = where;
  out->opacity = j.opacity;
  return 1;
}

int stamp_with_effects(rgba_image *image, const job &j, const fx_layout &L, const fx_source &src,
                       const char *oom, const char *turn_oom) {
  stamp_part s;
  if (!prepare_effects(image->width, image->height, j, L, src, oom, turn_oom, &s)) return 0;
  rgba_image parts[2] = {s.part, s.dark};
  // Rebuilds the landing rectangle, as the part was made in exactly its size.
  const pixel_rect need = {s.part_x, s.part_y, s.part_x + s.part.width, s.part_y + s.part.height};
  place_effects(image, L, s.sw, s.sh, parts, need, s.where, j.opacity);
  return 1;
}

}  // namespace

namespace {

// The layout and source of a text's effects; 0 with the message set.
int plan_text_effects(const job &j, const text_metrics &m, int font_size, fx_layout *L,
                      fx_source *src) {
  if (!plan_effects(j.fx, j.color, true, font_size, m.width, m.height, L)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory creating text buffer");
    return 0;
  }
  src->text = j.text;
  // Keeps a pointer to the caller's metrics, which must outlive every use of src.
  src->m = &m;
  return 1;
}

// The layout and source of a logo's effects; 0 with the message set.
int plan_logo_effects(const job &j, const rgba_image &mark, int sw, int sh, fx_layout *L,
                      fx_source *src) {
  // plan_effects skips these settings for a logo, so they are refused here rather than dropped in
  // silence. When several are set, the message names the first of stroke, box and color.
  if (j.fx.stroke.unit != length::unset || j.fx.box || j.fx.color_auto) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "%s: applies to text only (a logo takes shadow)",
                 j.fx.stroke.unit != length::unset ? "stroke" : j.fx.box ? "box" : "color");
    return 0;
  }
  static const int kNone[3] = {0, 0, 0};
  // A logo's percentages are of its shorter side: a 5% blur on a 200 x 80 logo is 4 pixels. The
  // colour is a placeholder that is not read when text is false.
  if (!plan_effects(j.fx, kNone, false, std::min(sw, sh), sw, sh, L)) {
    set_err_kind(VELLUM_ERROR_MEMORY, "failed to resize watermark image");
    return 0;
  }
  src->mark = &mark;
  return 1;
}

}  // namespace

int stamp_text_effects(rgba_image *image, const job &j, const text_metrics &m, int font_size) {
  fx_layout L;
  fx_source src;
  return plan_text_effects(j, m, font_size, &L, &src) &&
         stamp_with_effects(image, j, L, src, "out of memory creating text buffer",
                            "failed to rotate watermark text");
}

int stamp_logo_effects(rgba_image *image, const job &j, const rgba_image &mark, int sw, int sh) {
  fx_layout L;
  fx_source src;
  return plan_logo_effects(j, mark, sw, sh, &L, &src) &&
         stamp_with_effects(image, j, L, src, "failed to resize watermark image",
                            "failed to resize watermark image");
}

// Plans as stamp_text_effects does but stops before blending, so just the image's size is needed
// and not its pixels.
int prepare_text_effects_stamp(int width, int height, const job &j, const text_metrics &m,
                               int font_size, stamp_part *out) {
  fx_layout L;
  fx_source src;
  return plan_text_effects(j, m, font_size, &L, &src) &&
         prepare_effects(width, height, j, L, src, "out of memory creating text buffer",
                         "failed to rotate watermark text", out);
}

int prepare_logo_effects_stamp(int width, int height, const job &j, const rgba_image &mark,
                               int sw, int sh, stamp_part *out) {
  fx_layout L;
  fx_source src;
  return plan_logo_effects(j, mark, sw, sh, &L, &src) &&
         prepare_effects(width, height, j, L, src, "failed to resize watermark image",
                         "failed to resize watermark image", out);
}

int auto_color_begin(int width, int height, stamp_part *s, auto_color_sums *acc) {
  acc->s = s;
  acc->width = width;
  acc->height = height;
  acc->row = -1;
  acc->g = copies_of(width, height, s->sw, s->sh, s->where);
  const uint64_t copies = uint64_t(acc->g.xcount) * uint64_t(acc->g.ycount);
  // Refuses more than 2^40 copies, since each one takes a byte in the table below.
  if (acc->g.xcount > (int64_t(1) << 40) || copies > (uint64_t(1) << 40)) return 0;
  VELLUM_FREE(s->light);
  s->light = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(std::max<uint64_t>(copies, 1))));
  if (!s->light) return 0;
  // A copy with no image pixel under it reads as black.
  memset(s->light, auto_picks_white(0.0) ? 1 : 0, size_t(copies));
  VELLUM_FREE(acc->sum);
  // Two doubles for each copy of a single row are enough, because auto_color_add finishes one copy
  // row before it opens the next.
  acc->sum = static_cast<double *>(
      VELLUM_MALLOC(size_t(std::max<int64_t>(acc->g.xcount, 1)) * 2 * sizeof(double)));
  const int64_t ph = s->part.width > 0 ? s->part.height : 0;
  const copy_grid &g = acc->g;
  // The top of the last copy row's part. With y0 = 10, part_y = 0, three rows and a step of 50 it
  // is 110, and a part 40 high ends at 150, or at the image's bottom if that comes sooner.
  const int64_t last = g.y0 + s->part_y + std::max<int64_t>(g.ycount - 1, 0) * g.ystep;
  acc->end = std::min<int64_t>(height, last + ph);
  // With nothing to read, the choice is complete at once and the copies keep the default set
  // above.
  acc->chosen = ph <= 0 || acc->g.xcount <= 0 || acc->g.ycount <= 0 || acc->end <= 0;
  return acc->sum != nullptr;
}

void auto_color_add(auto_color_sums *acc, const rgba_image &band, int band_y) {
  const stamp_part &s = *acc->s;
  const rgba_image &part = s.part;
  const copy_grid &g = acc->g;
  if (part.width <= 0 || part.height <= 0 || g.xcount <= 0 || g.ycount <= 0) return;
  const int64_t top = g.y0 + s.part_y;  // the first copy row's first row
  const int64_t width = band.width;
  for (int r = 0; r < band.height; ++r) {
    const int64_t iy = int64_t(band_y) + r;
    if (iy < top) continue;
    // Tiled copy rows are at least a stamp apart, so a row is under one at most.
    const int64_t ky = std::min((iy - top) / g.ystep, g.ycount - 1);
    const int64_t y = top + ky * g.ystep;
    if (iy >= y + part.height) continue;
    // The sums restart when the copy row changes, which is why bands must come in order: returning
    // to an earlier copy row would lose what it had added. The initial -1 makes the first row
    // clear them too.
    if (ky != acc->row) {
      for (int64_t kx = 0; kx < 2 * g.xcount; ++kx) acc->sum[kx] = 0;
      acc->row = ky;
    }
    const unsigned char *row = band.pixels + int64_t(r) * width * 4;
    for (int64_t kx = 0; kx < g.xcount; ++kx) {
      const int64_t x = g.x0 + kx * g.xstep + s.part_x;
      const int64_t x0 = std::max<int64_t>(0, x), x1 = std::min<int64_t>(width, x + part.width);
      if (x0 >= x1) continue;
      add_luminance(part.pixels + ((iy - y) * part.width + (x0 - x)) * 4, row + x0 * 4, x1 - x0,
                    &acc->sum[2 * kx], &acc->sum[2 * kx + 1]);
    }
    // The copy row's last row on the image: its copies are chosen.
    if (iy == std::min<int64_t>(acc->height, y + part.height) - 1) {
      for (int64_t kx = 0; kx < g.xcount; ++kx) {
        const double sum = acc->sum[2 * kx], weight = acc->sum[2 * kx + 1];
        const double mean = weight > 0 ? sum / weight : 0.0;
        // Choices are stored row by row, xcount to a copy row, with 1 for the white fill and 0 for
        // the black.
        s.light[ky * g.xcount + kx] = auto_picks_white(mean) ? 1 : 0;
      }
    }
  }
  if (int64_t(band_y) + band.height >= acc->end) acc->chosen = true;
}

}  // namespace vellum
