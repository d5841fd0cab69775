#include "logo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "decode.h"
#include "error.h"
#include "stamp.h"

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

int stamp_logo(rgba_image *image, const job &j) {
  const float scale = j.scale, opacity = j.opacity;
  const int position = j.position;
  rgba_image mark = {0, 0, nullptr};
  int mark_format = FMT_PNG;
  if (!load_image(j.logo_path, &mark, &mark_format)) return 0;
  heap_block stamp_owner(mark.pixels);

  const bool resample = scale > 0.0f && fabsf(scale - 1.0f) > 0.0001f;  // NaN fails both
  if (!resample) {
    apply_watermark(image, &mark, position, opacity);
  } else {
    // Only the part of the scaled watermark that lands on the image is
    // computed, so a huge scale costs no more than the image.
    int sw = 0, sh = 0;
    pixel_rect part = {0, 0, 0, 0};
    unsigned char *px = nullptr;
    if (scaled_size(mark.width, scale, &sw) && scaled_size(mark.height, scale, &sh)) {
      part = landing_rect(image->width, image->height, sw, sh, position);
      const uint64_t bytes = uint64_t(part.x1 - part.x0) * uint64_t(part.y1 - part.y0) * 4u;
      px = static_cast<unsigned char *>(VELLUM_CALLOC(size_t(std::max<uint64_t>(bytes, 1)), 1));
    }
    if (!px) {
      stamp_owner.reset();
      set_err("failed to resize watermark image");
      return 0;
    }
    rgba_image stamp = {part.x1 - part.x0, part.y1 - part.y0, px};
    resample_part(&mark, sw, sh, part.x0, part.y0, &stamp);
    stamp_owner.reset(px);  // frees the loaded watermark, owns the stamp
    apply_watermark_part(image, sw, sh, &stamp, part.x0, part.y0, position, opacity);
  }
  stamp_owner.reset();
  return 1;
}

}  // namespace vellum
