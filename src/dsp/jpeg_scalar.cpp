// Portable JPEG kernels. On x86 the inverse DCT follows stb_image's SSE2 one
// lane by lane (16-bit wrapping sums, 32-bit products, saturating packs),
// because that is the transform stb runs there and its plain C one differs on
// large coefficients; elsewhere it is stb's C one. The upsampling and colour
// conversion are stb's C loops, which its SIMD versions match exactly.
#include <cstdint>
#include <cstring>

#include "dsp/jpeg_dsp.h"

namespace vellum {
namespace {

// Twelve fraction bits. The cast truncates toward zero, so negatives are not rounded to nearest:
// -1.847759065 becomes -7567.92, then -7567. Rounding it any other way would change output bytes.
constexpr int f2f(double x) { return static_cast<int>(x * 4096 + 0.5); }

// Keeps the low 16 bits, as _mm_add_epi16 does: 20000 + 20000 = 40000 comes back as -25536.
inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// Clamps where wrap16 wraps, as _mm_packs_epi32 does to a lane: 40000 becomes 32767.
inline int16_t sat16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}
// Goes through unsigned because signed overflow is undefined in C++, while large coefficients must
// wrap here.
inline int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// _mm_madd_epi16 of one pair.
inline int32_t madd(int16_t a, int16_t b, int c0, int c1) {
  return add32(int32_t(a) * int16_t(c0), int32_t(b) * int16_t(c1));
}

#if defined(__x86_64__) || defined(__i386__)
// One 1-D pass of stb's SSE2 transform over eight lanes' values.
void idct_pass(const int16_t in[8], int16_t out[8], int32_t bias, int shift) {
  constexpr float k0 = 0.5411961f, k1 = -1.847759065f, k2 = 0.765366865f, k3 = 1.175875602f,
                  k4 = -0.899976223f, k5 = -2.562915447f, k6 = -1.961570560f, k7 = 0.298631336f,
                  k8 = 3.072711026f, k9 = -0.390180644f, k10 = 2.053119869f, k11 = 1.501321110f;
  // The shared product k0 * (in[2] + in[6]) is folded into both weights, so this is 2217 * in[2] -
  // 5350 * in[6], a single madd.
  const int32_t t2e = madd(in[2], in[6], f2f(k0), f2f(k0) + f2f(k1));
  const int32_t t3e = madd(in[2], in[6], f2f(k0) + f2f(k2), f2f(k0));
  // The sum wraps at 16 bits before it is widened; widening first would give other bytes once
  // in[0] + in[4] leaves the short range.
  const int32_t t0e = int32_t(wrap16(in[0] + in[4])) * 4096;
  const int32_t t1e = int32_t(wrap16(in[0] - in[4])) * 4096;
  const int32_t x0 = add32(t0e, t3e), x3 = sub32(t0e, t3e);
  const int32_t x1 = add32(t1e, t2e), x2 = sub32(t1e, t2e);
  const int32_t y0 = madd(in[7], in[3], f2f(k6) + f2f(k7), f2f(k6));
  const int32_t y2 = madd(in[7], in[3], f2f(k6), f2f(k6) + f2f(k8));
  const int32_t y1 = madd(in[5], in[1], f2f(k9) + f2f(k10), f2f(k9));
  const int32_t y3 = madd(in[5], in[1], f2f(k9), f2f(k9) + f2f(k11));
  // These two sums wrap at 16 bits as well, before the products that y4 and y5 share between the
  // odd outputs.
  const int16_t s17 = wrap16(in[1] + in[7]), s35 = wrap16(in[3] + in[5]);
  const int32_t y4 = madd(s17, s35, f2f(k3) + f2f(k4), f2f(k3));
  const int32_t y5 = madd(s17, s35, f2f(k3), f2f(k3) + f2f(k5));
  const int32_t x4 = add32(y0, y4), x5 = add32(y1, y5), x6 = add32(y2, y5), x7 = add32(y3, y4);
  // b runs from x7 down to x4 because out[i] and out[7 - i] are the sum and difference of a[i] and
  // x(7 - i).
  const int32_t a[4] = {x0, x1, x2, x3}, b[4] = {x7, x6, x5, x4};
  for (int i = 0; i < 4; ++i) {
    const int32_t ab = add32(a[i], bias);
    out[i] = sat16(add32(ab, b[i]) >> shift);
    out[7 - i] = sat16(sub32(ab, b[i]) >> shift);
  }
}

#if defined(__x86_64__) || defined(__i386__)
void idct_scalar(unsigned char *out, int stride, const short *coeffs) {
  int16_t tmp[64], col[8], res[8];
  for (int c = 0; c < 8; ++c) {
    for (int r = 0; r < 8; ++r) col[r] = coeffs[r * 8 + c];
    // The weights carry 12 fraction bits and the shift drops 10, so the row pass gets values
    // scaled by 4; 512 is half a unit, for rounding.
    idct_pass(col, res, 512, 10);
    for (int r = 0; r < 8; ++r) tmp[r * 8 + c] = res[r];
  }
  for (int r = 0; r < 8; ++r, out += stride) {
    // The shift by 17 removes 12 weight bits, the 2 kept by the column pass and 3 for the
    // transform's division by 8. 65536 rounds, and 128 << 17 recentres samples around 128.
    idct_pass(tmp + r * 8, res, 65536 + (128 << 17), 17);
    for (int c = 0; c < 8; ++c)
      out[c] = static_cast<unsigned char>(res[c] < 0 ? 0 : res[c] > 255 ? 255 : res[c]);
  }
}
#endif

// In the SSE2 transform each pass's results saturate to 16 bits.
void idct_dc_sse2_exact(unsigned char *out, int stride, int dc) {
  // The column pass for a lone first coefficient: dc = 100 gives 410112 >> 10 = 400. From dc =
  // 8192 up the result saturates at 32767.
  const int32_t v = sat16((dc * 4096 + 512) >> 10);
  // The row pass on that value: 400 gives 18481152 >> 17 = 141, which fills the whole block.
  const int32_t o = sat16((v * 4096 + 65536 + (128 << 17)) >> 17);
  const unsigned char c = static_cast<unsigned char>(o < 0 ? 0 : o > 255 ? 255 : o);
  for (int r = 0; r < 8; ++r) memset(out + r * stride, c, 8);
}
#else
// Without SSE2 stb runs its plain C transform (stbi__idct_block); the sums
// wrap as that code's do on the targets it runs on.
struct idct_1d {
  // x0 to x3 return the even half and t0 to t3 the odd half; the caller adds its bias to the x
  // values, then forms sums and differences.
  int32_t t0, t1, t2, t3, x0, x1, x2, x3;
};
inline int32_t mul(int32_t a, int c) { return static_cast<int32_t>(uint32_t(a) * uint32_t(c)); }
idct_1d idct_stb_1d(int32_t s0, int32_t s1, int32_t s2, int32_t s3, int32_t s4, int32_t s5,
                    int32_t s6, int32_t s7) {
  idct_1d o;
  int32_t p1, p2, p3, p4, p5;
  p2 = s2;
  p3 = s6;
  p1 = mul(add32(p2, p3), f2f(0.5411961f));
  o.t2 = add32(p1, mul(p3, f2f(-1.847759065f)));
  o.t3 = add32(p1, mul(p2, f2f(0.765366865f)));
  p2 = s0;
  p3 = s4;
  // Unlike idct_pass, the sum of the two inputs stays 32 bits wide here.
  const int32_t t0 = mul(add32(p2, p3), 4096), t1 = mul(sub32(p2, p3), 4096);
  o.x0 = add32(t0, o.t3);
  o.x3 = sub32(t0, o.t3);
  o.x1 = add32(t1, o.t2);
  o.x2 = sub32(t1, o.t2);
  // t2 and t3 held even-half results until now, so x0 to x3 must be complete before these fields
  // are reused for the odd inputs.
  o.t0 = s7;
  o.t1 = s5;
  o.t2 = s3;
  o.t3 = s1;
  p3 = add32(o.t0, o.t2);
  p4 = add32(o.t1, o.t3);
  p1 = add32(o.t0, o.t3);
  p2 = add32(o.t1, o.t2);
  p5 = mul(add32(p3, p4), f2f(1.175875602f));
  o.t0 = mul(o.t0, f2f(0.298631336f));
  o.t1 = mul(o.t1, f2f(2.053119869f));
  o.t2 = mul(o.t2, f2f(3.072711026f));
  o.t3 = mul(o.t3, f2f(1.501321110f));
  p1 = add32(p5, mul(p1, f2f(-0.899976223f)));
  p2 = add32(p5, mul(p2, f2f(-2.562915447f)));
  p3 = mul(p3, f2f(-1.961570560f));
  p4 = mul(p4, f2f(-0.390180644f));
  o.t3 = add32(o.t3, add32(p1, p4));
  o.t2 = add32(o.t2, add32(p2, p3));
  o.t1 = add32(o.t1, add32(p2, p4));
  o.t0 = add32(o.t0, add32(p1, p3));
  return o;
}

unsigned char clamp_u8(int32_t x) {
  return static_cast<unsigned char>(x < 0 ? 0 : x > 255 ? 255 : x);
}

void idct_scalar(unsigned char *out, int stride, const short *d) {
  int32_t val[64];
  for (int i = 0; i < 8; ++i, ++d) {
    int32_t *v = val + i;
    // A column with only its first value gives d[0] * 4 in every row, exactly what the full pass
    // yields, since (4096 * d + 512) >> 10 is 4 * d.
    if (d[8] == 0 && d[16] == 0 && d[24] == 0 && d[32] == 0 && d[40] == 0 && d[48] == 0 &&
        d[56] == 0) {
      const int32_t dc = d[0] * 4;
      for (int r = 0; r < 8; ++r) v[r * 8] = dc;
      continue;
    }
    idct_1d o = idct_stb_1d(d[0], d[8], d[16], d[24], d[32], d[40], d[48], d[56]);
    // The bias goes into the even half once, so both the sum and the difference below are rounded.
    o.x0 = add32(o.x0, 512), o.x1 = add32(o.x1, 512), o.x2 = add32(o.x2, 512);
    o.x3 = add32(o.x3, 512);
    v[0] = add32(o.x0, o.t3) >> 10;
    v[56] = sub32(o.x0, o.t3) >> 10;
    v[8] = add32(o.x1, o.t2) >> 10;
    v[48] = sub32(o.x1, o.t2) >> 10;
    v[16] = add32(o.x2, o.t1) >> 10;
    v[40] = sub32(o.x2, o.t1) >> 10;
    v[24] = add32(o.x3, o.t0) >> 10;
    v[32] = sub32(o.x3, o.t0) >> 10;
  }
  for (int i = 0; i < 8; ++i, out += stride) {
    const int32_t *v = val + i * 8;
    idct_1d o = idct_stb_1d(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    const int32_t bias = 65536 + (128 << 17);
    o.x0 = add32(o.x0, bias), o.x1 = add32(o.x1, bias), o.x2 = add32(o.x2, bias);
    o.x3 = add32(o.x3, bias);
    out[0] = clamp_u8(add32(o.x0, o.t3) >> 17);
    out[7] = clamp_u8(sub32(o.x0, o.t3) >> 17);
    out[1] = clamp_u8(add32(o.x1, o.t2) >> 17);
    out[6] = clamp_u8(sub32(o.x1, o.t2) >> 17);
    out[2] = clamp_u8(add32(o.x2, o.t1) >> 17);
    out[5] = clamp_u8(sub32(o.x2, o.t1) >> 17);
    out[3] = clamp_u8(add32(o.x3, o.t0) >> 17);
    out[4] = clamp_u8(sub32(o.x3, o.t0) >> 17);
  }
}

void idct_dc_c(unsigned char *out, int stride, int dc) {
  // Both passes in one step: the column pass gives exactly dc * 4, with no 16-bit saturation in
  // between.
  const unsigned char c = clamp_u8(add32(mul(dc * 4, 4096), 65536 + (128 << 17)) >> 17);
  for (int r = 0; r < 8; ++r) memset(out + r * stride, c, 8);
}
#endif

// Blends 3:1 between rows, then 3:1 between neighbouring columns, for weights out of 16. Needs w
// of at least 1. With both rows {10, 20} the output is 10, 13, 18, 20.
void upsample_hv2_scalar(unsigned char *out, const unsigned char *near, const unsigned char *far,
                         int w) {
  if (w == 1) {
    out[0] = out[1] = static_cast<unsigned char>((3 * near[0] + far[0] + 2) >> 2);
    return;
  }
  int t1 = 3 * near[0] + far[0];
  out[0] = static_cast<unsigned char>((t1 + 2) >> 2);
  for (int i = 1; i < w; ++i) {
    const int t0 = t1;
    t1 = 3 * near[i] + far[i];
    out[i * 2 - 1] = static_cast<unsigned char>((3 * t0 + t1 + 8) >> 4);
    out[i * 2] = static_cast<unsigned char>((3 * t1 + t0 + 8) >> 4);
  }
  // The last sample has no right neighbour, so only the vertical blend applies, divided by 4
  // instead of 16.
  out[w * 2 - 1] = static_cast<unsigned char>((t1 + 2) >> 2);
}

// Rounds to 12 fraction bits and then shifts to 20, so the low 8 bits are zero and the weight
// equals the SSE2 kernel's 16-bit constant: 1.402 gives 5743 << 8.
constexpr int fixed(float x) { return static_cast<int>(x * 4096.0f + 0.5f) << 8; }

void ycc_rgba_scalar(unsigned char *out, const unsigned char *y, const unsigned char *pcb,
                     const unsigned char *pcr, int count) {
  for (int i = 0; i < count; ++i, out += 4) {
    // Luma with 20 fraction bits plus one half, so the final shift rounds: y = 100 with cr = 100
    // gives red 240.
    const int y_fixed = (y[i] << 20) + (1 << 19);
    const int cr = pcr[i] - 128, cb = pcb[i] - 128;
    int r = y_fixed + cr * fixed(1.40200f);
    // The mask drops the low 16 bits of the Cb term, as the SIMD high-half multiply does. Without
    // it, the fractions of the two chroma terms could carry into green and change a byte.
    int g = y_fixed + (cr * -fixed(0.71414f)) +
            static_cast<int>(static_cast<unsigned>(cb * -fixed(0.34414f)) & 0xffff0000u);
    int b = y_fixed + cb * fixed(1.77200f);
    r >>= 20, g >>= 20, b >>= 20;
    out[0] = static_cast<unsigned char>(r < 0 ? 0 : r > 255 ? 255 : r);
    out[1] = static_cast<unsigned char>(g < 0 ? 0 : g > 255 ? 255 : g);
    out[2] = static_cast<unsigned char>(b < 0 ? 0 : b > 255 ? 255 : b);
    out[3] = 255;
  }
}

}  // namespace

// The entries are positional and must follow the field order of jpeg_dsp. The table is static, so
// the returned reference stays valid.
const jpeg_dsp &jpeg_dsp_scalar() {
#if defined(__x86_64__) || defined(__i386__)
  static constexpr jpeg_dsp k{idct_scalar, idct_dc_sse2_exact, upsample_hv2_scalar, ycc_rgba_scalar,
                              idct_each<idct_scalar>};
#else
  static constexpr jpeg_dsp k{idct_scalar, idct_dc_c, upsample_hv2_scalar, ycc_rgba_scalar,
                              idct_each<idct_scalar>};
#endif
  return k;
}

const jpeg_dsp &jpeg_dsp_best() {
#if defined(__x86_64__) || defined(__i386__)
  // The widest kernels are tried first; jpeg_dsp_avx2() is reached only after its CPU check
  // succeeds.
  if (jpeg_cpu_has_avx2_kernels()) return jpeg_dsp_avx2();
  if (__builtin_cpu_supports("sse2")) return jpeg_dsp_sse2();
#endif
  return jpeg_dsp_scalar();
}

}  // namespace vellum
