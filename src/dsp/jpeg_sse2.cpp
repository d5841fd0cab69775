// SSE2 JPEG kernels: stb_image's own SSE2 inverse DCT, 2x2 upsampling and
// YCbCr conversion, so that every byte is the one stb gives in this build.
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

#include "dsp/jpeg_dsp.h"

namespace vellum {
namespace {

// Must yield the same integers as f2f in the scalar file, including truncation toward zero for
// negatives; otherwise the two transforms drift apart.
#define VELLUM_F2F(x) (static_cast<int>((x)*4096 + 0.5))

// Runs the column pass on eight columns at once, transposes, runs the same pass for the rows, then
// packs to bytes and transposes back. data must be 16-byte aligned for the loads below; out needs
// no alignment and gets exactly 8 bytes per row.
void idct_sse2(unsigned char *out, int out_stride, const short *data) {
  // The macros below name these variables directly: dct_pass reads all eight and writes its
  // results back into them.
  __m128i row0, row1, row2, row3, row4, row5, row6, row7;
  // Scratch for the interleave macros, which overwrite their first argument while the second step
  // still needs its old value.
  __m128i tmp;

// dot product constant: even elems=x, odd elems=y
#define dct_const(x, y) _mm_setr_epi16((x), (y), (x), (y), (x), (y), (x), (y))

// out(0) = c0[even]*x + c0[odd]*y   (c0, x, y 16-bit, out 32-bit)
// out(1) = c1[even]*x + c1[odd]*y
#define dct_rot(out0, out1, x, y, c0, c1)        \
  __m128i c0##lo = _mm_unpacklo_epi16((x), (y)); \
  __m128i c0##hi = _mm_unpackhi_epi16((x), (y)); \
  __m128i out0##_l = _mm_madd_epi16(c0##lo, c0); \
  __m128i out0##_h = _mm_madd_epi16(c0##hi, c0); \
  __m128i out1##_l = _mm_madd_epi16(c0##lo, c1); \
  __m128i out1##_h = _mm_madd_epi16(c0##hi, c1)

// out = in << 12  (in 16-bit, out 32-bit)
#define dct_widen(out, in)                                                            \
  __m128i out##_l = _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), (in)), 4); \
  __m128i out##_h = _mm_srai_epi32(_mm_unpackhi_epi16(_mm_setzero_si128(), (in)), 4)

// wide add
#define dct_wadd(out, a, b)                      \
  __m128i out##_l = _mm_add_epi32(a##_l, b##_l); \
  __m128i out##_h = _mm_add_epi32(a##_h, b##_h)

// wide sub
#define dct_wsub(out, a, b)                      \
  __m128i out##_l = _mm_sub_epi32(a##_l, b##_l); \
  __m128i out##_h = _mm_sub_epi32(a##_h, b##_h)

// butterfly a/b, add bias, then shift by "s" and pack
#define dct_bfly32o(out0, out1, a, b, bias, s)                                  \
  {                                                                             \
    __m128i abiased_l = _mm_add_epi32(a##_l, bias);                             \
    __m128i abiased_h = _mm_add_epi32(a##_h, bias);                             \
    dct_wadd(sum, abiased, b);                                                  \
    dct_wsub(dif, abiased, b);                                                  \
    out0 = _mm_packs_epi32(_mm_srai_epi32(sum_l, s), _mm_srai_epi32(sum_h, s)); \
    out1 = _mm_packs_epi32(_mm_srai_epi32(dif_l, s), _mm_srai_epi32(dif_h, s)); \
  }

// 8-bit interleave step (for transposes)
#define dct_interleave8(a, b)  \
  tmp = a;                     \
  a = _mm_unpacklo_epi8(a, b); \
  b = _mm_unpackhi_epi8(tmp, b)

// 16-bit interleave step (for transposes)
#define dct_interleave16(a, b)  \
  tmp = a;                      \
  a = _mm_unpacklo_epi16(a, b); \
  b = _mm_unpackhi_epi16(tmp, b)

// One 1-D transform across eight lanes, in place on row0 to row7. The sums of two rows wrap at 16
// bits before widening, and the final packs saturate, which idct_pass in the scalar file imitates.
// The braces confine the declared names, so the macro can be expanded twice in one function.
#define dct_pass(bias, shift)                        \
  {                                                  \
    /* even part */                                  \
    dct_rot(t2e, t3e, row2, row6, rot0_0, rot0_1);   \
    __m128i sum04 = _mm_add_epi16(row0, row4);       \
    __m128i dif04 = _mm_sub_epi16(row0, row4);       \
    dct_widen(t0e, sum04);                           \
    dct_widen(t1e, dif04);                           \
    dct_wadd(x0, t0e, t3e);                          \
    dct_wsub(x3, t0e, t3e);                          \
    dct_wadd(x1, t1e, t2e);                          \
    dct_wsub(x2, t1e, t2e);                          \
    /* odd part */                                   \
    dct_rot(y0o, y2o, row7, row3, rot2_0, rot2_1);   \
    dct_rot(y1o, y3o, row5, row1, rot3_0, rot3_1);   \
    __m128i sum17 = _mm_add_epi16(row1, row7);       \
    __m128i sum35 = _mm_add_epi16(row3, row5);       \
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

  // Each rotation constant holds a pair of weights with the shared product already folded in, here
  // 2217 for row2 and -5350 for row6. dct_rot interleaves its two inputs, so the order of a pair
  // must match the order of its arguments.
  __m128i rot0_0 =
      dct_const(VELLUM_F2F(0.5411961f), VELLUM_F2F(0.5411961f) + VELLUM_F2F(-1.847759065f));
  __m128i rot0_1 =
      dct_const(VELLUM_F2F(0.5411961f) + VELLUM_F2F(0.765366865f), VELLUM_F2F(0.5411961f));
  // Applied to sum17 and sum35, whose results feed all four odd outputs.
  __m128i rot1_0 =
      dct_const(VELLUM_F2F(1.175875602f) + VELLUM_F2F(-0.899976223f), VELLUM_F2F(1.175875602f));
  __m128i rot1_1 =
      dct_const(VELLUM_F2F(1.175875602f), VELLUM_F2F(1.175875602f) + VELLUM_F2F(-2.562915447f));
  // For row7 and row3, in that order; swapping the inputs would swap the weights.
  __m128i rot2_0 =
      dct_const(VELLUM_F2F(-1.961570560f) + VELLUM_F2F(0.298631336f), VELLUM_F2F(-1.961570560f));
  __m128i rot2_1 =
      dct_const(VELLUM_F2F(-1.961570560f), VELLUM_F2F(-1.961570560f) + VELLUM_F2F(3.072711026f));
  // For row5 and row1, again in argument order.
  __m128i rot3_0 =
      dct_const(VELLUM_F2F(-0.390180644f) + VELLUM_F2F(2.053119869f), VELLUM_F2F(-0.390180644f));
  __m128i rot3_1 =
      dct_const(VELLUM_F2F(-0.390180644f), VELLUM_F2F(-0.390180644f) + VELLUM_F2F(1.501321110f));

  // rounding biases in column/row passes, see stbi__idct_block for explanation.
  __m128i bias_0 = _mm_set1_epi32(512);
  // Half of 1 << 17 for rounding plus the sample offset of 128, so this only fits a shift of 17.
  // An all-zero row gives 16842752 >> 17 = 128.
  __m128i bias_1 = _mm_set1_epi32(65536 + (128 << 17));

  // load
  row0 = _mm_load_si128((const __m128i *)(data + 0 * 8));
  row1 = _mm_load_si128((const __m128i *)(data + 1 * 8));
  row2 = _mm_load_si128((const __m128i *)(data + 2 * 8));
  row3 = _mm_load_si128((const __m128i *)(data + 3 * 8));
  row4 = _mm_load_si128((const __m128i *)(data + 4 * 8));
  row5 = _mm_load_si128((const __m128i *)(data + 5 * 8));
  row6 = _mm_load_si128((const __m128i *)(data + 6 * 8));
  row7 = _mm_load_si128((const __m128i *)(data + 7 * 8));

  // column pass
  dct_pass(bias_0, 10);

  {
    // 16bit 8x8 transpose pass 1
    dct_interleave16(row0, row4);
    // The three rounds pair rows 4, 2 and then 1 apart. With rows a to h, the first makes
    // a0e0a1e1, the second a0c0e0g0 and the third a0b0c0d0, which leaves the columns in natural
    // order in row0 to row7.
    dct_interleave16(row1, row5);
    dct_interleave16(row2, row6);
    dct_interleave16(row3, row7);

    // transpose pass 2
    dct_interleave16(row0, row2);
    dct_interleave16(row1, row3);
    dct_interleave16(row4, row6);
    dct_interleave16(row5, row7);

    // transpose pass 3
    dct_interleave16(row0, row1);
    dct_interleave16(row2, row3);
    dct_interleave16(row4, row5);
    dct_interleave16(row6, row7);
  }

  // row pass
  dct_pass(bias_1, 17);

  {
    // pack
    __m128i p0 = _mm_packus_epi16(row0, row1);  // a0a1a2a3...a7b0b1b2b3...b7
    // Unsigned saturation is the final clamp to 0..255. Each 16-bit register now holds one output
    // column, which is why another transpose follows.
    __m128i p1 = _mm_packus_epi16(row2, row3);
    __m128i p2 = _mm_packus_epi16(row4, row5);
    __m128i p3 = _mm_packus_epi16(row6, row7);

    // 8bit 8x8 transpose pass 1
    dct_interleave8(p0, p2);  // a0e0a1e1...
    dct_interleave8(p1, p3);  // c0g0c1g1...

    // transpose pass 2
    dct_interleave8(p0, p1);  // a0c0e0g0...
    dct_interleave8(p2, p3);  // b0d0f0h0...

    // transpose pass 3
    dct_interleave8(p0, p2);  // a0b0c0d0...
    dct_interleave8(p1, p3);  // a4b4c4d4...

    // store
    _mm_storel_epi64((__m128i *)out, p0);
    out += out_stride;
    // 0x4e swaps the 64-bit halves, so the low-half store writes the second output row held in the
    // register.
    _mm_storel_epi64((__m128i *)out, _mm_shuffle_epi32(p0, 0x4e));
    out += out_stride;
    // p2 comes before p1: after the last interleave p0 holds rows 0 and 1, p2 rows 2 and 3, p1
    // rows 4 and 5, p3 rows 6 and 7.
    _mm_storel_epi64((__m128i *)out, p2);
    out += out_stride;
    _mm_storel_epi64((__m128i *)out, _mm_shuffle_epi32(p2, 0x4e));
    out += out_stride;
    _mm_storel_epi64((__m128i *)out, p1);
    out += out_stride;
    _mm_storel_epi64((__m128i *)out, _mm_shuffle_epi32(p1, 0x4e));
    out += out_stride;
    _mm_storel_epi64((__m128i *)out, p3);
    out += out_stride;
    _mm_storel_epi64((__m128i *)out, _mm_shuffle_epi32(p3, 0x4e));
  }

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

// Gives the scalar kernel's bytes, with t1 carrying the vertical blend of the previous sample from
// block to block and into the tail. Needs w of at least 1.
void upsample_hv2_sse2(unsigned char *out, const unsigned char *in_near,
                       const unsigned char *in_far, int w) {
  int i = 0, t0, t1;
  if (w == 1) {
    out[0] = out[1] = static_cast<unsigned char>((3 * in_near[0] + in_far[0] + 2) >> 2);
    return;
  }
  // Seeding t1 with the first sample's own blend makes it its own left neighbour: (3 * t + t + 8)
  // >> 4 equals (t + 2) >> 2, the edge rule, with no separate case.
  t1 = 3 * in_near[0] + in_far[0];
  // Eight samples at a time; the last one needs the edge rule.
  for (; i < ((w - 1) & ~7); i += 8) {
    // Each block also reads sample i + 8, hence the bound on w - 1: w = 9 runs one block and
    // leaves one sample, while w = 8 runs none.
    const __m128i zero = _mm_setzero_si128();
    const __m128i farw = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(in_far + i)), zero);
    const __m128i nearw = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(in_near + i)), zero);
    // 4 * near + (far - near) is 3 * near + far, without a multiply; at most 1020.
    const __m128i curr = _mm_add_epi16(_mm_slli_epi16(nearw, 2), _mm_sub_epi16(farw, nearw));
    // Moves the lanes up by one and puts the carried t1 in lane 0, so each lane sees its left
    // neighbour.
    const __m128i prev = _mm_insert_epi16(_mm_slli_si128(curr, 2), t1, 0);
    // The mirror of prev: lane 7 needs the first sample of the following block, which is blended
    // in scalar code.
    const __m128i next =
        _mm_insert_epi16(_mm_srli_si128(curr, 2), 3 * in_near[i + 8] + in_far[i + 8], 7);
    // 4 * curr + 8, shared by both outputs; adding prev - curr or next - curr turns it into 3 *
    // curr plus the neighbour plus rounding. The peak is 4088, well inside 16 bits.
    const __m128i curb = _mm_add_epi16(_mm_slli_epi16(curr, 2), _mm_set1_epi16(8));
    const __m128i even = _mm_add_epi16(_mm_sub_epi16(prev, curr), curb);
    const __m128i odd = _mm_add_epi16(_mm_sub_epi16(next, curr), curb);
    // Interleaving puts each sample's left output before its right one; the shift divides by the
    // total weight of 16.
    const __m128i de0 = _mm_srli_epi16(_mm_unpacklo_epi16(even, odd), 4);
    const __m128i de1 = _mm_srli_epi16(_mm_unpackhi_epi16(even, odd), 4);
    _mm_storeu_si128((__m128i *)(out + i * 2), _mm_packus_epi16(de0, de1));
    // Sample i + 7 is the left neighbour of whatever comes next, a block or the tail.
    t1 = 3 * in_near[i + 7] + in_far[i + 7];
  }
  // The first tail sample writes only its left output: the one before it came from the last
  // block's lane 7, or does not exist when i is 0.
  t0 = t1;
  t1 = 3 * in_near[i] + in_far[i];
  out[i * 2] = static_cast<unsigned char>((3 * t1 + t0 + 8) >> 4);
  for (++i; i < w; ++i) {
    t0 = t1;
    t1 = 3 * in_near[i] + in_far[i];
    out[i * 2 - 1] = static_cast<unsigned char>((3 * t0 + t1 + 8) >> 4);
    out[i * 2] = static_cast<unsigned char>((3 * t1 + t0 + 8) >> 4);
  }
  // The right edge has no further neighbour, so only the vertical blend remains.
  out[w * 2 - 1] = static_cast<unsigned char>((t1 + 2) >> 2);
}

void ycc_rgba_sse2(unsigned char *out, const unsigned char *y, const unsigned char *pcb,
                   const unsigned char *pcr, int count) {
  // Flipping the top bit of a chroma byte subtracts 128 and leaves a signed value.
  const __m128i signflip = _mm_set1_epi8(-0x80);
  // Weights with 12 fraction bits, 5743 here; they must match fixed() in the scalar file before
  // its shift by 8.
  const __m128i cr_const0 = _mm_set1_epi16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
  const __m128i cr_const1 = _mm_set1_epi16(-static_cast<short>(0.71414f * 4096.0f + 0.5f));
  const __m128i cb_const0 = _mm_set1_epi16(-static_cast<short>(0.34414f * 4096.0f + 0.5f));
  const __m128i cb_const1 = _mm_set1_epi16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
  const __m128i y_bias = _mm_set1_epi8(static_cast<char>(128));
  const __m128i xw = _mm_set1_epi16(255);
  int i = 0;
  // Runs only while eight whole pixels remain, since each round reads 8 bytes per plane and writes
  // 32.
  for (; i + 7 < count; i += 8) {
    const __m128i y_bytes = _mm_loadl_epi64((const __m128i *)(y + i));
    const __m128i cr_biased = _mm_xor_si128(_mm_loadl_epi64((const __m128i *)(pcr + i)), signflip);
    const __m128i cb_biased = _mm_xor_si128(_mm_loadl_epi64((const __m128i *)(pcb + i)), signflip);
    // Puts y in the high byte and 128 in the low one, so the shift by 4 below gives 16 * y + 8:
    // four fraction bits with the rounding half included.
    const __m128i yw = _mm_unpacklo_epi8(y_bias, y_bytes);
    // Chroma goes in the high byte, that is, times 256, so the high half of its product with a
    // 12-bit weight also has four fraction bits.
    const __m128i crw = _mm_unpacklo_epi8(_mm_setzero_si128(), cr_biased);
    const __m128i cbw = _mm_unpacklo_epi8(_mm_setzero_si128(), cb_biased);
    const __m128i yws = _mm_srli_epi16(yw, 4);
    // For y = 100 and a Cr byte of 228: 1608 + 2243 = 3851, and 3851 >> 4 = 240, as in the scalar
    // code.
    const __m128i rws = _mm_add_epi16(_mm_mulhi_epi16(cr_const0, crw), yws);
    const __m128i gwt = _mm_add_epi16(_mm_mulhi_epi16(cb_const0, cbw), yws);
    const __m128i bws = _mm_add_epi16(yws, _mm_mulhi_epi16(cbw, cb_const1));
    // Each green product is floored on its own before the addition; the scalar loop's mask
    // reproduces this.
    const __m128i gws = _mm_add_epi16(gwt, _mm_mulhi_epi16(crw, cr_const1));
    const __m128i rw = _mm_srai_epi16(rws, 4), bw = _mm_srai_epi16(bws, 4);
    const __m128i gw = _mm_srai_epi16(gws, 4);
    // The packs clamp to 0..255 and pair red with blue and green with alpha, so two rounds of
    // interleaving end in R, G, B, A order.
    const __m128i brb = _mm_packus_epi16(rw, bw), gxb = _mm_packus_epi16(gw, xw);
    const __m128i t0 = _mm_unpacklo_epi8(brb, gxb), t1 = _mm_unpackhi_epi8(brb, gxb);
    _mm_storeu_si128((__m128i *)(out + 0), _mm_unpacklo_epi16(t0, t1));
    _mm_storeu_si128((__m128i *)(out + 16), _mm_unpackhi_epi16(t0, t1));
    out += 32;
  }
  // The rest through the C formula, as stb does (the two agree exactly).
  if (i < count) jpeg_dsp_scalar().ycc_rgba(out, y + i, pcb + i, pcr + i, count - i);
}

}  // namespace

const jpeg_dsp &jpeg_dsp_sse2() {
  // Built on the first call, because idct_dc is read from the scalar table at run time. That entry
  // already follows the SSE2 rounding and saturation, so it agrees with idct_sse2 on such blocks.
  static const jpeg_dsp k{idct_sse2, jpeg_dsp_scalar().idct_dc, upsample_hv2_sse2,
                          ycc_rgba_sse2, idct_each<idct_sse2>};
  return k;
}

}  // namespace vellum

#endif
