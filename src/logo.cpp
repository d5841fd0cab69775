#include "logo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "decode.h"
#include "error.h"
#include "rotate.h"
#include "stamp.h"
#include "stamp_effects.h"

namespace vellum {
namespace {

// One axis of a bilinear sample: first index, second index and the fraction
// toward the second. The first index is clamped into the source, since float
// rounding can push floor() to the size itself on very large axes.
struct axis_sample {
  int i0, i1;
  float f;
};

inline axis_sample sample_axis(int d, float ratio, int size) {
  const float s = (static_cast<float>(d) + 0.5f) * ratio - 0.5f;
  axis_sample a;
  if (s < 0.0f) {  // floor(s) is -1: the edge pixel alone
    a.i0 = 0;
    a.i1 = 0;
    a.f = 0.0f;
    return a;
  }
  // For 0 <= s < size, truncation is floor and exact in float. Beyond that
  // (float rounding on axes past 2^22) the first index is clamped too.
  const float fl = s < static_cast<float>(size) ? static_cast<float>(static_cast<int>(s)) : floorf(s);
  a.i0 = fl >= static_cast<float>(size) ? size - 1 : static_cast<int>(fl);
  a.i1 = a.i0 + 1 >= size ? size - 1 : a.i0 + 1;
  a.f = s - fl;
  return a;
}

}  // namespace

int scaled_size(int size, float scale, int *out) {
  const float r = roundf(static_cast<float>(size) * scale);
  if (!(r < 2147483648.0f)) return 0;  // also catches NaN and infinity
  int v = r < 1.0f ? 1 : static_cast<int>(r);
  *out = v;
  return 1;
}

void resample_alpha_bilinear(const rgba_image *src, rgba_image *dst) {
  resample_part(src, dst->width, dst->height, 0, 0, dst);
}

void resample_part(const rgba_image *src, int full_w, int full_h, int left, int top,
                   rgba_image *dst) {
  const int w = src->width, h = src->height;
  const int W = dst->width, H = dst->height;
  const float rx = static_cast<float>(w) / static_cast<float>(full_w);
  const float ry = static_cast<float>(h) / static_cast<float>(full_h);
  const unsigned char *sp = src->pixels;
  unsigned char *out = dst->pixels;
  for (int j = 0; j < H; ++j) {
    const axis_sample ay = sample_axis(top + j, ry, h);
    const float wy0 = 1.0f - ay.f, wy1 = ay.f;
    const unsigned char *row0 = sp + int64_t(ay.i0) * w * 4;
    const unsigned char *row1 = sp + int64_t(ay.i1) * w * 4;
    for (int i = 0; i < W; ++i, out += 4) {
      const axis_sample ax = sample_axis(left + i, rx, w);
      const float wx0 = 1.0f - ax.f, wx1 = ax.f;
      const unsigned char *p00 = row0 + int64_t(ax.i0) * 4;
      const unsigned char *p10 = row0 + int64_t(ax.i1) * 4;
      const unsigned char *p01 = row1 + int64_t(ax.i0) * 4;
      const unsigned char *p11 = row1 + int64_t(ax.i1) * 4;
      const float w00 = wx0 * wy0, w10 = wx1 * wy0, w01 = wx0 * wy1, w11 = wx1 * wy1;
      const float a00 = kUnit.v[p00[3]];
      const float a10 = kUnit.v[p10[3]];
      const float a01 = kUnit.v[p01[3]];
      const float a11 = kUnit.v[p11[3]];
      const float A = w00 * a00 + w10 * a10 + w01 * a01 + w11 * a11;
      if (A > kAlphaEpsilon) {
        for (int c = 0; c < 3; ++c) {
          const float sum = (static_cast<float>(p00[c]) * w00) * a00 +
                            (static_cast<float>(p10[c]) * w10) * a10 +
                            (static_cast<float>(p01[c]) * w01) * a01 +
                            (static_cast<float>(p11[c]) * w11) * a11;
          out[c] = to_byte(sum / A);
        }
        out[3] = to_byte(A * 255.0f);
      } else {
        out[0] = out[1] = out[2] = out[3] = 0;
      }
    }
  }
}

namespace {

// Reads and decodes the job's logo, from its bytes or its file. A logo that
// cannot be had is the caller's setting at fault, unless memory ran out.
int load_logo(const job &j, rgba_image *mark) {
  int format = FMT_PNG;
  int ok;
  if (j.logo_data) {
    unsigned char *copy = static_cast<unsigned char *>(VELLUM_MALLOC(j.logo_size));
    if (!copy) {
      set_err_kind(VELLUM_ERROR_MEMORY, "cannot decode image logo (out of memory)");
      return 0;
    }
    memcpy(copy, j.logo_data, j.logo_size);
    ok = decode_image(copy, j.logo_size, "logo", mark, &format, nullptr, true,
                      metadata_mode::none, nullptr, nullptr, j.accept_truncated);
  } else {
    ok = load_image(j.logo_path, mark, &format, nullptr, true, j.accept_truncated);
  }
  if (!ok && s_err_kind != VELLUM_ERROR_MEMORY) s_err_kind = VELLUM_ERROR_ARGUMENT;
  return ok;
}

// The logo's size on the image: a percentage of the image's width (the
// height in proportion), or its scale. Returns 0 when a side would not fit
// an int.
int logo_size_on(int image_width, const rgba_image &mark, const job &j, int *sw, int *sh) {
  if (j.width_percent > 0) {
    const double w = std::round(image_width * j.width_percent / 100.0);
    const double h = std::round(static_cast<double>(mark.height) * std::max(w, 1.0) / mark.width);
    if (!(w < 2147483648.0) || !(h < 2147483648.0)) return 0;
    *sw = w < 1 ? 1 : static_cast<int>(w);
    *sh = h < 1 ? 1 : static_cast<int>(h);
    return 1;
  }
  const float scale = j.scale;
  if (!(scale > 0.0f && fabsf(scale - 1.0f) > 0.0001f)) {  // NaN fails both
    *sw = mark.width;
    *sh = mark.height;
    return 1;
  }
  return scaled_size(mark.width, scale, sw) && scaled_size(mark.height, scale, sh);
}

}  // namespace

int prepare_logo_stamp(int width, int height, const job &j, stamp_part *out) {
  rgba_image mark = {0, 0, nullptr};
  if (!load_logo(j, &mark)) return 0;
  heap_block mark_owner(mark.pixels);
  const placement where = placement_of(j, width, height);
  out->where = where;
  out->opacity = j.opacity;

  int sw = 0, sh = 0;
  if (!logo_size_on(width, mark, j, &sw, &sh)) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "failed to resize watermark image");
    return 0;
  }
  if (has_effects(j)) return prepare_logo_effects_stamp(width, height, j, mark, sw, sh, out);
  const bool resample = sw != mark.width || sh != mark.height;
  const bool turned = fabsf(j.angle) > 0.0001f;  // NaN is not turned
  if (!resample && !turned) {
    out->sw = mark.width;
    out->sh = mark.height;
    out->part = mark;
    mark_owner.p = nullptr;
    return 1;
  }

  // Only the part of the (scaled, turned) logo that lands on the image is
  // computed, so a huge scale costs no more than the image.
  turn_plan turn;
  int full_w = sw, full_h = sh;
  if (turned) {
    plan_turn(sw, sh, j.angle, &turn);
    full_w = turn.out_w;
    full_h = turn.out_h;
  }
  const pixel_rect need = landing_rect(width, height, full_w, full_h, where);
  const int nw = need.x1 - need.x0, nh = need.y1 - need.y0;
  rgba_image stamp = {nw, nh, nullptr};
  stamp.pixels = static_cast<unsigned char *>(
      VELLUM_CALLOC(size_t(std::max<uint64_t>(uint64_t(nw) * uint64_t(nh) * 4u, 1)), 1));
  if (!stamp.pixels) {
    set_err_kind(VELLUM_ERROR_MEMORY, "failed to resize watermark image");
    return 0;
  }
  heap_block stamp_owner(stamp.pixels);
  if (!turned) {
    resample_part(&mark, sw, sh, need.x0, need.y0, &stamp);
  } else if (!resample) {
    turn_part(mark.pixels, whole_rows{mark.width}, sw, sh, turn, need.x0, need.y0, &stamp);
  } else if (nw > 0 && nh > 0) {
    // The scaled logo is made only over the box of what the turn reads.
    const turn_reach q = reach_of(turn, sh, need);
    int lo = sw, hi = 0;
    for (int y = q.top; y < q.top + q.rows; ++y) {
      int a = 0, b = 0;
      reach_span(q, sw, y, &a, &b);
      if (a < b) lo = std::min(lo, a), hi = std::max(hi, b);
    }
    if (lo >= hi) lo = 0, hi = 1;
    const int bw = hi - lo, bh = std::max(q.rows, 1);
    // The row table follows the pixels, aligned.
    const uint64_t pixel_bytes = (uint64_t(bw) * uint64_t(bh) * 4u + 7) & ~uint64_t(7);
    const uint64_t bytes = pixel_bytes + uint64_t(bh) * sizeof(int64_t);
    unsigned char *box = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(bytes)));
    if (!box) {
      set_err_kind(VELLUM_ERROR_MEMORY, "failed to resize watermark image");
      return 0;
    }
    heap_block box_owner(box);
    rgba_image scaled = {bw, bh, box};
    resample_part(&mark, sw, sh, lo, q.top, &scaled);
    int64_t *origin = reinterpret_cast<int64_t *>(box + pixel_bytes);
    for (int i = 0; i < bh; ++i) origin[i] = int64_t(i) * bw - lo;
    turn_part(box, part_rows{origin, q.top}, sw, sh, turn, need.x0, need.y0, &stamp);
  }
  out->sw = full_w;
  out->sh = full_h;
  out->part = stamp;
  out->part_x = need.x0;
  out->part_y = need.y0;
  stamp_owner.p = nullptr;
  return 1;
}

int stamp_logo(rgba_image *image, const job &j) {
  if (has_effects(j)) {
    rgba_image mark = {0, 0, nullptr};
    if (!load_logo(j, &mark)) return 0;
    heap_block mark_owner(mark.pixels);
    int sw = 0, sh = 0;
    if (!logo_size_on(image->width, mark, j, &sw, &sh)) {
      set_err_kind(VELLUM_ERROR_ARGUMENT, "failed to resize watermark image");
      return 0;
    }
    return stamp_logo_effects(image, j, mark, sw, sh);
  }
  stamp_part s;
  if (!prepare_logo_stamp(image->width, image->height, j, &s)) return 0;
  apply_stamp_band(image, image->height, 0, s);
  return 1;
}

}  // namespace vellum
