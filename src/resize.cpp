#include "resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "error.h"

namespace vellum {
namespace {

constexpr double kLobes = 3.0;  // Lanczos-3
constexpr double kPi = 3.14159265358979323846;

// sinc(x) * sinc(x / 3) inside |x| < 3, 0 outside.
double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (!(std::fabs(x) < kLobes)) return 0.0;
  const double px = kPi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// The four channels of a pixel as one value, added and scaled lane by lane
// (the vector extension of GCC and Clang): one SSE operation per tap, with
// the same result as four separate floats.
typedef float px4 __attribute__((vector_size(16)));
typedef unsigned char byte4 __attribute__((vector_size(4)));

inline px4 load4(const float *p) {
  px4 v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float *p, px4 v) { memcpy(p, &v, sizeof v); }

// One axis of the filter (resize.h).
using axis_filter = shrink_axis;

// Fills f for in -> out (1 <= out <= in), as Pillow's and libvips' reduce do:
// output i is centred on source position (i + 1/2) * scale, the kernel is
// stretched by scale = in / out so that it also low-passes, and the window
// is cut at the image's edges (its weights renormalised). With in == out
// each output takes its own source pixel alone. Returns 0 when memory runs
// out.
int build_axis(int in, int out, axis_filter *f) {
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  const double support = in == out ? 0.5 : kLobes * scale;
  // Bounds are clamped in double before they become ints: the support of a
  // huge factor does not fit one.
  const double widest = std::ceil(support) * 2.0 + 1.0;
  const int taps = in == out ? 1 : static_cast<int>(std::min(static_cast<double>(in), widest));
  const size_t n = static_cast<size_t>(out);
  void *p = VELLUM_MALLOC(n * 2 * sizeof(int) + n * static_cast<size_t>(taps) * sizeof(float));
  if (!p) return 0;
  f->block.reset(p);
  f->taps = taps;
  f->first = static_cast<int *>(p);
  f->count = f->first + n;
  f->weights = reinterpret_cast<float *>(f->count + n);
  for (int i = 0; i < out; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    const int lo = static_cast<int>(std::max(0.0, std::floor(center - support + 0.5)));
    const int hi =
        static_cast<int>(std::min(static_cast<double>(in), std::floor(center + support + 0.5)));
    const int len = std::min(taps, hi - lo);
    // The kernel is evaluated twice (for the sum, then for each weight), so
    // the weights are normalised in double without a scratch array.
    const auto tap = [&](int k) {
      return lanczos3((static_cast<double>(lo + k) + 0.5 - center) / scale);
    };
    double sum = 0.0;
    for (int k = 0; k < len; ++k) sum += tap(k);
    float *dst = f->weights + static_cast<size_t>(i) * taps;
    for (int k = 0; k < len; ++k) dst[k] = static_cast<float>(tap(k) / sum);
    f->first[i] = lo;
    f->count[i] = len;
  }
  return 1;
}

// The output rows whose windows hold source row r, as rows are taken in
// order: [lo, hi]. Windows start and end in order, so both ends only move
// forward.
struct active_rows {
  int lo = 0, hi = -1;
  void enter(const axis_filter &f, int out, int r) {
    while (hi + 1 < out && f.first[hi + 1] <= r) ++hi;
  }
  bool leaves(const axis_filter &f, int r) const {
    return lo <= hi && f.first[lo] + f.count[lo] == r + 1;
  }
};

// The most output rows whose windows overlap at one source row: the number
// of accumulating rows the vertical pass keeps.
int max_active(const axis_filter &f, int in, int out) {
  active_rows a;
  int most = 1;
  for (int r = 0; r < in; ++r) {
    a.enter(f, out, r);
    most = std::max(most, a.hi - a.lo + 1);
    while (a.leaves(f, r)) ++a.lo;
  }
  return most;
}

// One source row as premultiplied floats: R, G, B times alpha / 255, then
// alpha / 255. Opaque pixels come out as their bytes (times 1.0, exact).
void premultiply_row(const unsigned char *src, int w, float *dst) {
  for (int x = 0; x < w; ++x, src += 4, dst += 4) {
    byte4 b;
    memcpy(&b, src, sizeof b);
    px4 c = __builtin_convertvector(b, px4);
    c[3] = 1.0f;
    store4(dst, c * kUnit.v[src[3]]);
  }
}

// The horizontal pass over one premultiplied row, into out_w pixels.
void filter_row(const float *src, const axis_filter &f, int out_w, float *dst) {
  for (int i = 0; i < out_w; ++i, dst += 4) {
    const float *w = f.weights + static_cast<size_t>(i) * f.taps;
    const float *s = src + static_cast<size_t>(f.first[i]) * 4;
    // Even and odd taps in two sums, so that the additions do not all wait
    // on one another.
    px4 even = {0.0f, 0.0f, 0.0f, 0.0f}, odd = even;
    const int n = f.count[i];
    int k = 0;
    for (; k + 1 < n; k += 2) {
      even += w[k] * load4(s + k * 4);
      odd += w[k + 1] * load4(s + k * 4 + 4);
    }
    if (k < n) even += w[k] * load4(s + k * 4);
    store4(dst, even + odd);
  }
}

// A finished row back to straight-alpha bytes. A pixel whose alpha comes to
// nothing (or below, from the kernel's negative lobes) is transparent black.
void unpremultiply_row(const float *acc, int w, unsigned char *out) {
  for (int x = 0; x < w; ++x, acc += 4, out += 4) {
    const float a = acc[3];
    if (a > kAlphaEpsilon) {
      out[0] = to_byte(acc[0] / a);
      out[1] = to_byte(acc[1] / a);
      out[2] = to_byte(acc[2] / a);
      out[3] = to_byte(a * 255.0f);
    } else {
      out[0] = out[1] = out[2] = out[3] = 0;
    }
  }
}

}  // namespace

void fit_within(int w, int h, int max_w, int max_h, int *out_w, int *out_h) {
  const uint64_t W = static_cast<uint64_t>(std::max(w, 1));
  const uint64_t H = static_cast<uint64_t>(std::max(h, 1));
  // A missing limit never binds: the side's own length stands in for it.
  const uint64_t MW = max_w > 0 ? std::min(static_cast<uint64_t>(max_w), W) : W;
  const uint64_t MH = max_h > 0 ? std::min(static_cast<uint64_t>(max_h), H) : H;
  uint64_t ow = W, oh = H;
  // The smaller of MW / W and MH / H binds, compared exactly across; the
  // products stay below 2^63 and the rounded quotients below 2^31.
  if (MW * H <= MH * W) {
    ow = MW;
    oh = (2 * H * MW + W) / (2 * W);
  } else {
    oh = MH;
    ow = (2 * W * MH + H) / (2 * H);
  }
  *out_w = static_cast<int>(std::max<uint64_t>(ow, 1));
  *out_h = static_cast<int>(std::max<uint64_t>(oh, 1));
}

int row_shrinker::open(int source_w, int source_h, int width, int height) {
  in_w = source_w, in_h = source_h, out_w = width, out_h = height;
  if (!build_axis(in_w, out_w, &fx) || !build_axis(in_h, out_h, &fy)) return 0;
  // Work space: one premultiplied source row, one horizontally filtered row
  // and a ring of output rows still accumulating their windows' rows.
  ring = max_active(fy, in_h, out_h);
  const size_t row_floats = static_cast<size_t>(out_w) * 4;
  const size_t work_floats = static_cast<size_t>(in_w) * 4 + row_floats * (1 + ring);
  work.reset(VELLUM_MALLOC(work_floats * sizeof(float)));
  if (!work.p) return 0;
  src_row = static_cast<float *>(work.p);
  h_row = src_row + static_cast<size_t>(in_w) * 4;
  acc = h_row + row_floats;
  restart();
  return 1;
}

void row_shrinker::restart() {
  pushed = 0;
  lo = 0;
  hi = -1;
}

// Each source row is filtered across once, then added with its weight to
// every output row whose window holds it.
void row_shrinker::push(const unsigned char *row) {
  const int r = pushed++;
  while (hi + 1 < out_h && fy.first[hi + 1] <= r) ++hi;
  const size_t row_floats = static_cast<size_t>(out_w) * 4;
  premultiply_row(row, in_w, src_row);
  filter_row(src_row, fx, out_w, h_row);
  for (int y = lo; y <= hi; ++y) {
    const float wy = fy.weights[static_cast<size_t>(y) * fy.taps + (r - fy.first[y])];
    float *sum = acc + static_cast<size_t>(y % ring) * row_floats;
    if (r == fy.first[y]) {
      for (size_t j = 0; j < row_floats; ++j) sum[j] = wy * h_row[j];
    } else {
      for (size_t j = 0; j < row_floats; ++j) sum[j] += wy * h_row[j];
    }
  }
}

// An output row is converted back to bytes once its last source row is in.
bool row_shrinker::pull(unsigned char *out) {
  if (!(lo <= hi && fy.first[lo] + fy.count[lo] == pushed)) return false;
  unpremultiply_row(acc + static_cast<size_t>(lo % ring) * out_w * 4, out_w, out);
  ++lo;
  return true;
}

int shrink_image(rgba_image *image, int out_w, int out_h) {
  const int in_w = image->width, in_h = image->height;
  if (out_w < 1 || out_h < 1 || out_w > in_w || out_h > in_h) {
    set_err_kind(VELLUM_ERROR_ARGUMENT, "cannot resize image to %dx%d (it is %dx%d)", out_w, out_h, in_w, in_h);
    return 0;
  }
  row_shrinker s;
  const size_t row_bytes = static_cast<size_t>(out_w) * 4;
  heap_block out(s.open(in_w, in_h, out_w, out_h) ? VELLUM_MALLOC(row_bytes * out_h) : nullptr);
  if (!out.p) {
    set_err_kind(VELLUM_ERROR_MEMORY, "out of memory resizing image");
    return 0;
  }
  unsigned char *dst = static_cast<unsigned char *>(out.p);
  int done = 0;
  for (int r = 0; r < in_h; ++r) {
    s.push(image->pixels + static_cast<size_t>(r) * in_w * 4);
    while (s.pull(dst + static_cast<size_t>(done) * row_bytes)) ++done;
  }

  VELLUM_FREE(image->pixels);
  image->pixels = dst;
  out.p = nullptr;
  image->width = out_w;
  image->height = out_h;
  return 1;
}

}  // namespace vellum
