// AVX2 JPEG kernels: stb_image's SSE2 inverse DCT run on two blocks at once
// (one per 128-bit lane, every step the same), and the 2x2 upsampling and
// YCbCr conversion sixteen samples at a time; every byte is the SSE2 and
// portable kernels' one. Compiled for AVX2 function by function, chosen only
// where the CPU runs it.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "dsp/jpeg_dsp.h"

// Each helper that uses AVX2 intrinsics needs this too, since the compiler refuses to inline such
// an intrinsic into a function without the target. The two functions at the end of the file go
// without it, so they can run on any x86 CPU.
#define VELLUM_AVX2 __attribute__((target("avx2")))

namespace vellum {
namespace {

// Fixed point with 12 fractional bits. The cast truncates toward zero after adding 0.5, so
// 0.5411961 gives 2217 and -1.847759065 gives -7567, not -7568. Rounding negatives otherwise would
// change output bytes.
#define VELLUM_F2F(x) (static_cast<int>((x)*4096 + 0.5))

// Block a's row goes to the low lane and block b's to the high one. The loads are aligned, so both
// pointers must be multiples of 16 bytes.
VELLUM_AVX2 inline __m256i load_pair(const short *a, const short *b) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(a))),
      _mm_load_si128(reinterpret_cast<const __m128i *>(b)), 1);
}

// Two rows of samples from one 128-bit half: the low 8 bytes and the high 8.
VELLUM_AVX2 inline void store_rows(unsigned char *out, int stride, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), v);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out + stride), _mm_unpackhi_epi64(v, v));
}

// Runs a column pass, a transpose, a row pass and a second transpose. No step before the final
// stores moves data between lanes, so the two blocks never mix and may have unrelated outputs and
// strides.
VELLUM_AVX2 void idct2_avx2(unsigned char *out0, int stride0, const short *data0,
                            unsigned char *out1, int stride1, const short *data1) {
  __m256i row0, row1, row2, row3, row4, row5, row6, row7;
  __m256i tmp;

// Puts x in the low and y in the high 16 bits of each 32-bit element, the layout madd needs to
// form a*x + b*y from interleaved a and b. The mask keeps a negative x from spilling its sign bits
// into y.
#define dct_const(x, y) \
  _mm256_set1_epi32(    \
      static_cast<int>((static_cast<unsigned>(y) << 16) | (static_cast<unsigned>(x) & 0xffff)))

// Declares out0 = x*c0.x + y*c0.y and out1 likewise with c1, in 32 bits, split into _l and _h
// halves. The temporaries are named after c0, so a constant can serve as c0 only once per scope.
#define dct_rot(out0, out1, x, y, c0, c1)           \
  __m256i c0##lo = _mm256_unpacklo_epi16((x), (y)); \
  __m256i c0##hi = _mm256_unpackhi_epi16((x), (y)); \
  __m256i out0##_l = _mm256_madd_epi16(c0##lo, c0); \
  __m256i out0##_h = _mm256_madd_epi16(c0##hi, c0); \
  __m256i out1##_l = _mm256_madd_epi16(c0##lo, c1); \
  __m256i out1##_h = _mm256_madd_epi16(c0##hi, c1)

// Unpacking under zeros makes each value v * 65536, and the arithmetic shift leaves v * 4096 with
// its sign: -3 becomes -12288. That is the scale of the products from dct_rot, so the two can be
// added.
#define dct_widen(out, in)                                                                     \
  __m256i out##_l = _mm256_srai_epi32(_mm256_unpacklo_epi16(_mm256_setzero_si256(), (in)), 4); \
  __m256i out##_h = _mm256_srai_epi32(_mm256_unpackhi_epi16(_mm256_setzero_si256(), (in)), 4)

#define dct_wadd(out, a, b)                         \
  __m256i out##_l = _mm256_add_epi32(a##_l, b##_l); \
  __m256i out##_h = _mm256_add_epi32(a##_h, b##_h)

#define dct_wsub(out, a, b)                         \
  __m256i out##_l = _mm256_sub_epi32(a##_l, b##_l); \
  __m256i out##_h = _mm256_sub_epi32(a##_h, b##_h)

// The bias goes into a alone and so rounds both the sum and the difference. The saturating pack
// works within lanes, as the unpacks did, so the columns return to their original order.
#define dct_bfly32o(out0, out1, a, b, bias, s)                                           \
  {                                                                                      \
    __m256i abiased_l = _mm256_add_epi32(a##_l, bias);                                   \
    __m256i abiased_h = _mm256_add_epi32(a##_h, bias);                                   \
    dct_wadd(sum, abiased, b);                                                           \
    dct_wsub(dif, abiased, b);                                                           \
    out0 = _mm256_packs_epi32(_mm256_srai_epi32(sum_l, s), _mm256_srai_epi32(sum_h, s)); \
    out1 = _mm256_packs_epi32(_mm256_srai_epi32(dif_l, s), _mm256_srai_epi32(dif_h, s)); \
  }

// The copy in tmp is needed because a is overwritten before the high halves are taken.
#define dct_interleave8(a, b)     \
  tmp = a;                        \
  a = _mm256_unpacklo_epi8(a, b); \
  b = _mm256_unpackhi_epi8(tmp, b)

#define dct_interleave16(a, b)     \
  tmp = a;                         \
  a = _mm256_unpacklo_epi16(a, b); \
  b = _mm256_unpackhi_epi16(tmp, b)

// One 8-point transform on eight columns per lane: x0 to x3 come from the even rows, x4 to x7 from
// the odd ones. The butterflies write over row0 to row7, so they must come after everything that
// reads the rows. The outer braces let the second pass declare the same names again.
#define dct_pass(bias, shift)                        \
  {                                                  \
    dct_rot(t2e, t3e, row2, row6, rot0_0, rot0_1);   \
    __m256i sum04 = _mm256_add_epi16(row0, row4);    \
    __m256i dif04 = _mm256_sub_epi16(row0, row4);    \
    dct_widen(t0e, sum04);                           \
    dct_widen(t1e, dif04);                           \
    dct_wadd(x0, t0e, t3e);                          \
    dct_wsub(x3, t0e, t3e);                          \
    dct_wadd(x1, t1e, t2e);                          \
    dct_wsub(x2, t1e, t2e);                          \
    dct_rot(y0o, y2o, row7, row3, rot2_0, rot2_1);   \
    dct_rot(y1o, y3o, row5, row1, rot3_0, rot3_1);   \
    __m256i sum17 = _mm256_add_epi16(row1, row7);    \
    __m256i sum35 = _mm256_add_epi16(row3, row5);    \
    dct_rot(y4o, y5o, sum17, sum35, rot1_0, rot1_1); \
    dct_wadd(x4, y0o, y4o);                          \
    dct_wadd(x5, y1o, y5o);                          \
    dct_wadd(x6, y2o, y5o);                          \
    dct_wadd(x7, y3o, y4o);                          \
    dct_bfly32o(row0, row7, x0, x7, bias, shift);    \
    dct_bfly32o(row1, row6, x1, x6, bias, shift);    \
    dct_bfly32o(row2, row5, x2, x5, bias, shift);    \
    dct_bfly32o(row3, row4, x3, x4, bias, shift);    \
  }

  // Each pair folds two multiplications into one madd. Here t2e = row2 * 2217 + row6 * (2217 -
  // 7567), that is row6 * -5350.
  const __m256i rot0_0 =
      dct_const(VELLUM_F2F(0.5411961f), VELLUM_F2F(0.5411961f) + VELLUM_F2F(-1.847759065f));
  const __m256i rot0_1 =
      dct_const(VELLUM_F2F(0.5411961f) + VELLUM_F2F(0.765366865f), VELLUM_F2F(0.5411961f));
  const __m256i rot1_0 =
      dct_const(VELLUM_F2F(1.175875602f) + VELLUM_F2F(-0.899976223f), VELLUM_F2F(1.175875602f));
  const __m256i rot1_1 =
      dct_const(VELLUM_F2F(1.175875602f), VELLUM_F2F(1.175875602f) + VELLUM_F2F(-2.562915447f));
  const __m256i rot2_0 =
      dct_const(VELLUM_F2F(-1.961570560f) + VELLUM_F2F(0.298631336f), VELLUM_F2F(-1.961570560f));
  const __m256i rot2_1 =
      dct_const(VELLUM_F2F(-1.961570560f), VELLUM_F2F(-1.961570560f) + VELLUM_F2F(3.072711026f));
  const __m256i rot3_0 =
      dct_const(VELLUM_F2F(-0.390180644f) + VELLUM_F2F(2.053119869f), VELLUM_F2F(-0.390180644f));
  const __m256i rot3_1 =
      dct_const(VELLUM_F2F(-0.390180644f), VELLUM_F2F(-0.390180644f) + VELLUM_F2F(1.501321110f));

  // The rounding biases of the column and row passes, as in the SSE2 kernel.
  const __m256i bias_0 = _mm256_set1_epi32(512);
  // 65536 is half of 1 << 17, for rounding, and 128 << 17 moves the samples from around zero to
  // 0..255. A block with only a DC of 80 leaves the first pass as 320, and then (320 * 4096 +
  // 16842752) >> 17 = 138, that is 80 / 8 + 128.
  const __m256i bias_1 = _mm256_set1_epi32(65536 + (128 << 17));

  row0 = load_pair(data0 + 0 * 8, data1 + 0 * 8);
  row1 = load_pair(data0 + 1 * 8, data1 + 1 * 8);
  row2 = load_pair(data0 + 2 * 8, data1 + 2 * 8);
  row3 = load_pair(data0 + 3 * 8, data1 + 3 * 8);
  row4 = load_pair(data0 + 4 * 8, data1 + 4 * 8);
  row5 = load_pair(data0 + 5 * 8, data1 + 5 * 8);
  row6 = load_pair(data0 + 6 * 8, data1 + 6 * 8);
  row7 = load_pair(data0 + 7 * 8, data1 + 7 * 8);

  // Shifting by 10 rather than 12 keeps two extra fractional bits for the second pass, whose shift
  // of 17 removes them along with the transform's factor of 8.
  dct_pass(bias_0, 10);

  // 16-bit 8x8 transpose, in each lane.
  dct_interleave16(row0, row4);
  dct_interleave16(row1, row5);
  dct_interleave16(row2, row6);
  dct_interleave16(row3, row7);
  dct_interleave16(row0, row2);
  dct_interleave16(row1, row3);
  dct_interleave16(row4, row6);
  dct_interleave16(row5, row7);
  dct_interleave16(row0, row1);
  dct_interleave16(row2, row3);
  dct_interleave16(row4, row5);
  dct_interleave16(row6, row7);

  // The same column code now works on the rows, thanks to the transpose. Its result is still
  // transposed, which the byte interleaves below undo.
  dct_pass(bias_1, 17);

  // The unsigned saturation is the clamp to 0..255: -3 becomes 0 and 300 becomes 255.
  __m256i p0 = _mm256_packus_epi16(row0, row1);
  __m256i p1 = _mm256_packus_epi16(row2, row3);
  __m256i p2 = _mm256_packus_epi16(row4, row5);
  __m256i p3 = _mm256_packus_epi16(row6, row7);
  // 8-bit 8x8 transpose, in each lane.
  dct_interleave8(p0, p2);
  dct_interleave8(p1, p3);
  dct_interleave8(p0, p1);
  dct_interleave8(p2, p3);
  dct_interleave8(p0, p2);
  dct_interleave8(p1, p3);

  // Rows 0-1 are in p0, 2-3 in p2, 4-5 in p1, 6-7 in p3; the low lane is
  // the first block's.
  store_rows(out0, stride0, _mm256_castsi256_si128(p0));
  store_rows(out0 + 2 * stride0, stride0, _mm256_castsi256_si128(p2));
  store_rows(out0 + 4 * stride0, stride0, _mm256_castsi256_si128(p1));
  store_rows(out0 + 6 * stride0, stride0, _mm256_castsi256_si128(p3));
  store_rows(out1, stride1, _mm256_extracti128_si256(p0, 1));
  store_rows(out1 + 2 * stride1, stride1, _mm256_extracti128_si256(p2, 1));
  store_rows(out1 + 4 * stride1, stride1, _mm256_extracti128_si256(p1, 1));
  store_rows(out1 + 6 * stride1, stride1, _mm256_extracti128_si256(p3, 1));

#undef dct_const
#undef dct_rot
#undef dct_widen
#undef dct_wadd
#undef dct_wsub
#undef dct_bfly32o
#undef dct_interleave8
#undef dct_interleave16
#undef dct_pass
}

#undef VELLUM_F2F

// Reads 16 bytes at any alignment. The widening keeps samples 0-7 in the low lane and 8-15 in the
// high one, an order the packing in the callers relies on.
VELLUM_AVX2 inline __m256i widen16(const unsigned char *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// 3 * near + far for the sixteen samples from p on.
VELLUM_AVX2 inline __m256i column_sum(const unsigned char *near, const unsigned char *far) {
  const __m256i n = widen16(near);
  return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), widen16(far));
}

// Makes 2 * w samples from w, weighting the near row and the nearer column 3 to 1. w must be at
// least 1, as the first sample is read unconditionally.
VELLUM_AVX2 void upsample_hv2_avx2(unsigned char *out, const unsigned char *in_near,
                                   const unsigned char *in_far, int w) {
  if (w == 1) {
    out[0] = out[1] = static_cast<unsigned char>((3 * in_near[0] + in_far[0] + 2) >> 2);
    return;
  }
  // t1 holds the column sum of the latest sample. The first output has no left neighbour, so it
  // takes the vertical filter alone, with a divisor of 4 instead of 16.
  int t1 = 3 * in_near[0] + in_far[0];
  out[0] = static_cast<unsigned char>((t1 + 2) >> 2);
  int i = 1;
  // Samples i..i+15 with their left neighbours give outputs 2i-1..2i+30.
  const __m256i eight = _mm256_set1_epi16(8);
  // The last read is at i + 15, so a block runs only when it lies wholly inside the row. With w =
  // 17 one block writes outputs 1 to 32 and the scalar loop has nothing left; with w = 16 the
  // scalar loop does it all.
  for (; i + 16 <= w; i += 16) {
    const __m256i cur = column_sum(in_near + i, in_far + i);
    const __m256i prev = column_sum(in_near + i - 1, in_far + i - 1);
    const __m256i three_prev = _mm256_add_epi16(prev, _mm256_add_epi16(prev, prev));
    const __m256i three_cur = _mm256_add_epi16(cur, _mm256_add_epi16(cur, cur));
    // The largest sum is 4 * 1020 + 8 = 4088, which fits 16 bits and shifts down to 255, so the
    // pack below never has to clamp.
    const __m256i odd =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(three_prev, cur), eight), 4);
    const __m256i even =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(three_cur, prev), eight), 4);
    // Unpack and pack both work within lanes, so their reorderings cancel and the 32 outputs are
    // stored in order without a permute.
    const __m256i lo = _mm256_unpacklo_epi16(odd, even), hi = _mm256_unpackhi_epi16(odd, even);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i - 1), _mm256_packus_epi16(lo, hi));
  }
  // After a vector block t1 still belongs to sample 0, so it is rebuilt from the last sample
  // handled. Both the scalar loop and the final output need it, even when no samples remain.
  if (i > 1) t1 = 3 * in_near[i - 1] + in_far[i - 1];
  for (; i < w; ++i) {
    const int t0 = t1;
    t1 = 3 * in_near[i] + in_far[i];
    // With t0 = 40 and t1 = 80 the two outputs are 208 >> 4 = 13 and 288 >> 4 = 18.
    out[i * 2 - 1] = static_cast<unsigned char>((3 * t0 + t1 + 8) >> 4);
    out[i * 2] = static_cast<unsigned char>((3 * t1 + t0 + 8) >> 4);
  }
  out[w * 2 - 1] = static_cast<unsigned char>((t1 + 2) >> 2);
}

VELLUM_AVX2 void ycc_rgba_avx2(unsigned char *out, const unsigned char *y, const unsigned char *pcb,
                               const unsigned char *pcr, int count) {
  // Flipping the top bit turns an unsigned chroma byte c into the signed byte c - 128.
  const __m128i signflip = _mm_set1_epi8(-0x80);
  const __m256i cr_const0 = _mm256_set1_epi16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
  const __m256i cr_const1 = _mm256_set1_epi16(-static_cast<short>(0.71414f * 4096.0f + 0.5f));
  const __m256i cb_const0 = _mm256_set1_epi16(-static_cast<short>(0.34414f * 4096.0f + 0.5f));
  const __m256i cb_const1 = _mm256_set1_epi16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
  const __m256i y_bias = _mm256_set1_epi16(128);
  const __m256i xw = _mm256_set1_epi16(255);
  int i = 0;
  for (; i + 15 < count; i += 16) {
    const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i));
    const __m128i crb =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pcr + i)), signflip);
    const __m128i cbb =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pcb + i)), signflip);
    // As the SSE2 kernel's byte interleaves: y * 256 + 128, (c - 128) * 256.
    const __m256i yw = _mm256_or_si256(_mm256_slli_epi16(_mm256_cvtepu8_epi16(yb), 8), y_bias);
    const __m256i crw = _mm256_slli_epi16(_mm256_cvtepu8_epi16(crb), 8);
    const __m256i cbw = _mm256_slli_epi16(_mm256_cvtepu8_epi16(cbb), 8);
    // The shift must be logical: y * 256 fills all 16 bits, and an arithmetic one would make y
    // from 128 up negative. The result is y * 16 + 8, the scale mulhi gives the chroma terms (12 +
    // 8 - 16 = 4 fractional bits).
    const __m256i yws = _mm256_srli_epi16(yw, 4);
    // For y = 100 and Cr = 178: 1608 + (5743 * 12800 >> 16) = 1608 + 1121 = 2729, and 2729 >> 4
    // gives a red of 170.
    const __m256i rws = _mm256_add_epi16(_mm256_mulhi_epi16(cr_const0, crw), yws);
    const __m256i gwt = _mm256_add_epi16(_mm256_mulhi_epi16(cb_const0, cbw), yws);
    const __m256i bws = _mm256_add_epi16(yws, _mm256_mulhi_epi16(cbw, cb_const1));
    // Green's two products are truncated separately; summing them before the truncation could
    // change the low bit of the result.
    const __m256i gws = _mm256_add_epi16(gwt, _mm256_mulhi_epi16(crw, cr_const1));
    const __m256i rw = _mm256_srai_epi16(rws, 4), bw = _mm256_srai_epi16(bws, 4);
    const __m256i gw = _mm256_srai_epi16(gws, 4);
    // Saturation clamps the colours to 0..255, and xw supplies an alpha of 255. Interleaving bytes
    // then gives RG and BA pairs, and interleaving those gives RGBA.
    const __m256i brb = _mm256_packus_epi16(rw, bw), gxb = _mm256_packus_epi16(gw, xw);
    const __m256i t0 = _mm256_unpacklo_epi8(brb, gxb), t1 = _mm256_unpackhi_epi8(brb, gxb);
    // Pixels 0-3 and 8-11, then 4-7 and 12-15.
    const __m256i o0 = _mm256_unpacklo_epi16(t0, t1), o1 = _mm256_unpackhi_epi16(t0, t1);
    // 0x20 joins the two low lanes, pixels 0-7, and 0x31 the two high ones, pixels 8-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(o0, o1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                        _mm256_permute2x128_si256(o0, o1, 0x31));
    out += 64;
  }
  // The 1 to 15 pixels left go to the SSE2 kernel. out has already been advanced, while the planes
  // are still indexed by i.
  if (i < count) jpeg_dsp_sse2().ycc_rgba(out, y + i, pcb + i, pcr + i, count - i);
}

}  // namespace

// Filling the table runs no AVX2 code, but calling its last three entries does, so check
// jpeg_cpu_has_avx2_kernels() before using them. The initialisers are positional and must follow
// the field order of jpeg_dsp.
const jpeg_dsp &jpeg_dsp_avx2() {
  // One block alone goes through the SSE2 transform.
  static const jpeg_dsp k{jpeg_dsp_sse2().idct, jpeg_dsp_scalar().idct_dc, upsample_hv2_avx2,
                          ycc_rgba_avx2, idct2_avx2};
  return k;
}

// Asks the running CPU, not the build flags.
bool jpeg_cpu_has_avx2_kernels() { return __builtin_cpu_supports("avx2"); }

}  // namespace vellum

#endif
