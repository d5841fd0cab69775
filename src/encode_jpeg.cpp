#include "encode_jpeg.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "error.h"
#include "hooks.h"
#if VELLUM_HAVE_LIBJPEG
#include "encode_jpeg_turbo.h"
#endif

namespace vellum {
namespace {

// --- Vectors of blocks, one block per lane --------------------------------

// L lanes of floats, ints and unsigned ints: 4 (SSE2, NEON, and scalar code
// elsewhere), 8 (AVX2) or 16 (AVX-512). GCC and clang apply each operator
// lane by lane with IEEE arithmetic, so the lane count changes the speed,
// not the bytes.
template <int L>
struct jpeg_vec;
template <>
struct jpeg_vec<4> {
  typedef float vf __attribute__((vector_size(16)));
  typedef int32_t vi __attribute__((vector_size(16)));
  typedef uint32_t vu __attribute__((vector_size(16)));
};
template <>
struct jpeg_vec<8> {
  typedef float vf __attribute__((vector_size(32)));
  typedef int32_t vi __attribute__((vector_size(32)));
  typedef uint32_t vu __attribute__((vector_size(32)));
};
template <>
struct jpeg_vec<16> {
  typedef float vf __attribute__((vector_size(64)));
  typedef int32_t vi __attribute__((vector_size(64)));
  typedef uint32_t vu __attribute__((vector_size(64)));
};

#if defined(__GNUC__)
#define JPEG_INLINE inline __attribute__((always_inline))
#else
#define JPEG_INLINE inline
#endif

// L blocks of one component, coefficient i of block k at v[i][k].
template <int L>
struct jpeg_lanes {
  typename jpeg_vec<L>::vf v[64];
};

// Quantised coefficients of L blocks (zigzag order, q[z][k]) and, per
// block, the bit mask of its non-zero AC coefficients by zigzag position.
template <int L>
struct jpeg_coefs {
  typename jpeg_vec<L>::vi q[64];
  typename jpeg_vec<L>::vu nonzero_lo;  // zigzag positions 1..31
  typename jpeg_vec<L>::vu nonzero_hi;  // zigzag positions 32..63, as bits 0..31
};

// RGBA to Y, Cb, Cr with stb's constants and order of operations.
template <int L>
JPEG_INLINE void jpeg_convert(const typename jpeg_vec<L>::vu *px, jpeg_lanes<L> *y,
                              jpeg_lanes<L> *u, jpeg_lanes<L> *v) {
  typedef typename jpeg_vec<L>::vf vf;
  typedef typename jpeg_vec<L>::vi vi;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  constexpr int kShiftR = 24, kShiftG = 16, kShiftB = 8;
#else
  constexpr int kShiftR = 0, kShiftG = 8, kShiftB = 16;
#endif
  for (int i = 0; i < 64; ++i) {
    const vf r = __builtin_convertvector((vi)((px[i] >> kShiftR) & 255u), vf);
    const vf g = __builtin_convertvector((vi)((px[i] >> kShiftG) & 255u), vf);
    const vf b = __builtin_convertvector((vi)((px[i] >> kShiftB) & 255u), vf);
    y->v[i] = +0.29900f * r + 0.58700f * g + 0.11400f * b - 128.0f;
    u->v[i] = -0.16874f * r - 0.33126f * g + 0.50000f * b;
    v->v[i] = +0.50000f * r - 0.41869f * g - 0.08131f * b;
  }
}

// The pixels of one row of eight blocks S pixels apart, from p: pixel
// (S * k + c) into lane k of o[c], an 8 x 8 transpose in registers.
template <int S>
JPEG_INLINE void jpeg_transpose8(const unsigned char *p, typename jpeg_vec<8>::vu *o) {
  typedef typename jpeg_vec<8>::vu vu;
  vu a[8], t[8], u[8];
  for (int k = 0; k < 8; ++k) memcpy(&a[k], p + size_t(S) * 4 * k, sizeof a[k]);
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shufflevector(a[k], a[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[k + 1] = __builtin_shufflevector(a[k], a[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 1] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[k + 2] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int c = 0; c < 4; ++c) {
    o[c] = __builtin_shufflevector(u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    o[c + 4] = __builtin_shufflevector(u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Loads the 8x8 pixels of L blocks S pixels apart into lanes: pixel
// (x + S * k + c) of rows[r] into lane k of px[8r + c], for blocks that lie
// inside their rows. Each row of the L blocks is an L x 8 matrix of pixels,
// transposed with shuffles.
template <int L, int S>
JPEG_INLINE void jpeg_load_blocks(const unsigned char *const *rows, int x,
                                  typename jpeg_vec<L>::vu *px) {
  typedef typename jpeg_vec<L>::vu vu;
  for (int r = 0; r < 8; ++r) {
    const unsigned char *p = rows[r] + size_t(x) * 4;
    vu *o = px + 8 * r;
    if constexpr (L == 8) {
      jpeg_transpose8<S>(p, o);
    } else if constexpr (L == 16) {
      typename jpeg_vec<8>::vu lo[8], hi[8];
      jpeg_transpose8<S>(p, lo);
      jpeg_transpose8<S>(p + size_t(S) * 4 * 8, hi);
      for (int c = 0; c < 8; ++c)
        o[c] = __builtin_shufflevector(lo[c], hi[c], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                       13, 14, 15);
    } else {
      static_assert(L == 4);
      for (int half = 0; half < 2; ++half) {
        vu a[4];
        for (int k = 0; k < 4; ++k)
          memcpy(&a[k], p + size_t(S) * 4 * k + 16 * half, sizeof a[k]);
        const vu t0 = __builtin_shufflevector(a[0], a[1], 0, 4, 1, 5);
        const vu t1 = __builtin_shufflevector(a[0], a[1], 2, 6, 3, 7);
        const vu t2 = __builtin_shufflevector(a[2], a[3], 0, 4, 1, 5);
        const vu t3 = __builtin_shufflevector(a[2], a[3], 2, 6, 3, 7);
        o[4 * half + 0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        o[4 * half + 1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        o[4 * half + 2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        o[4 * half + 3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      }
    }
  }
}

// The same where blocks reach past the right edge (x_end, the image's
// width): columns past it repeat the last column.
template <int L, int S>
JPEG_INLINE void jpeg_load_blocks_edge(const unsigned char *const *rows, int x, int x_end,
                                       typename jpeg_vec<L>::vu *px) {
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < L; ++k)
      for (int c = 0; c < 8; ++c) {
        uint32_t word;
        memcpy(&word, rows[r] + size_t(std::min(x + S * k + c, x_end - 1)) * 4, 4);
        px[8 * r + c][k] = word;
      }
}

// stb's one-dimensional DCT (the AAN scheme) on the eight values at d[0],
// d[stride], ..., d[7 * stride].
template <int L, int stride>
JPEG_INLINE void jpeg_dct8(typename jpeg_vec<L>::vf *d) {
  typedef typename jpeg_vec<L>::vf vf;
  const vf d0 = d[0], d1 = d[stride], d2 = d[2 * stride], d3 = d[3 * stride];
  const vf d4 = d[4 * stride], d5 = d[5 * stride], d6 = d[6 * stride], d7 = d[7 * stride];

  const vf tmp0 = d0 + d7;
  const vf tmp7 = d0 - d7;
  const vf tmp1 = d1 + d6;
  const vf tmp6 = d1 - d6;
  const vf tmp2 = d2 + d5;
  const vf tmp5 = d2 - d5;
  const vf tmp3 = d3 + d4;
  const vf tmp4 = d3 - d4;

  // Even part.
  vf tmp10 = tmp0 + tmp3;
  const vf tmp13 = tmp0 - tmp3;
  vf tmp11 = tmp1 + tmp2;
  vf tmp12 = tmp1 - tmp2;

  d[0] = tmp10 + tmp11;
  d[4 * stride] = tmp10 - tmp11;

  const vf z1 = (tmp12 + tmp13) * 0.707106781f;
  d[2 * stride] = tmp13 + z1;
  d[6 * stride] = tmp13 - z1;

  // Odd part.
  tmp10 = tmp4 + tmp5;
  tmp11 = tmp5 + tmp6;
  tmp12 = tmp6 + tmp7;

  const vf z5 = (tmp10 - tmp12) * 0.382683433f;
  const vf z2 = tmp10 * 0.541196100f + z5;
  const vf z4 = tmp12 * 1.306562965f + z5;
  const vf z3 = tmp11 * 0.707106781f;

  const vf z11 = tmp7 + z3;
  const vf z13 = tmp7 - z3;

  d[5 * stride] = z13 + z2;
  d[3 * stride] = z13 - z2;
  d[stride] = z11 + z4;
  d[7 * stride] = z11 - z4;
}

// Bit of each natural coefficient in the non-zero masks: 1 << zigzag
// position, in the low word (positions 0..31) or the high word.
struct jpeg_mask_bits {
  uint32_t lo[64];
  uint32_t hi[64];
};
constexpr jpeg_mask_bits jpeg_make_mask_bits() {
  jpeg_mask_bits m{};
  for (int i = 1; i < 64; ++i) {
    const int z = kJpegZigZag[i];
    if (z < 32)
      m.lo[i] = 1u << z;
    else
      m.hi[i] = 1u << (z - 32);
  }
  return m;
}
constexpr jpeg_mask_bits kJpegMaskBits = jpeg_make_mask_bits();

// Transforms the blocks (rows, then columns, as stb does) and quantises:
// each coefficient times its factor, plus 0.5 with the sign of the product
// (stb's v < 0 ? v - 0.5f : v + 0.5f; adding -0.5 is subtracting 0.5, and
// -0.0 rounds to 0 either way), truncated toward zero.
template <int L>
JPEG_INLINE void jpeg_transform(jpeg_lanes<L> *b, const float *factor, jpeg_coefs<L> *out) {
  typedef typename jpeg_vec<L>::vf vf;
  typedef typename jpeg_vec<L>::vi vi;
  typedef typename jpeg_vec<L>::vu vu;
  for (int r = 0; r < 8; ++r) jpeg_dct8<L, 1>(b->v + 8 * r);
  for (int c = 0; c < 8; ++c) jpeg_dct8<L, 8>(b->v + c);
  vu zero_lo = {}, zero_hi = {};
  for (int i = 0; i < 64; ++i) {
    const vf p = b->v[i] * factor[i];
    const vu half = ((vu)p & 0x80000000u) | 0x3F000000u;  // 0.5f with the sign of p
    const vi q = __builtin_convertvector(p + (vf)half, vi);
    out->q[kJpegZigZag[i]] = q;
    const vu is_zero = (vu)(q == 0);
    zero_lo |= is_zero & kJpegMaskBits.lo[i];
    zero_hi |= is_zero & kJpegMaskBits.hi[i];
  }
  out->nonzero_lo = ~zero_lo & 0xFFFFFFFEu;  // without the DC
  out->nonzero_hi = ~zero_hi;
}

// --- Entropy coding --------------------------------------------------------

// The bits not yet written sit in the low 64 - `room` bits of `acc` (room is
// 1..64; bits above them are left over from earlier codes and never
// written). Whole 64-bit words go out as soon as they are complete. The
// scans work on a local copy, so that the bytes they store cannot alias it.
struct jpeg_bit_writer {
  uint64_t acc;
  int room;
  unsigned char *out;
};

// Writes a complete word, most significant byte first, each 0xFF byte
// followed by a stuffed 0x00.
inline void jpeg_emit_word(jpeg_bit_writer *bw, uint64_t w) {
  unsigned char *o = bw->out;
  // Any 0xFF byte in the word? (A zero byte in its complement.)
  const uint64_t n = ~w;
  if (((n - 0x0101010101010101u) & ~n & 0x8080808080808080u) == 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint64_t be = w;
#else
    const uint64_t be = __builtin_bswap64(w);
#endif
    memcpy(o, &be, 8);
    bw->out = o + 8;
    return;
  }
  for (int s = 56; s >= 0; s -= 8) {
    const unsigned char c = static_cast<unsigned char>(w >> s);
    *o++ = c;
    if (c == 0xFF) *o++ = 0;
  }
  bw->out = o;
}

// Appends the low `size` bits of `bits` (1..32 bits; nothing above them set).
inline void jpeg_put(jpeg_bit_writer *bw, uint32_t bits, int size) {
  const int room = bw->room - size;
  if (room > 0) {
    bw->acc = (bw->acc << size) | bits;
    bw->room = room;
    return;
  }
  // The word fills: its last bw->room bits are the top of `bits`; the other
  // -room bits start the next word.
  jpeg_emit_word(bw, (bw->acc << bw->room) | (uint64_t(bits) >> -room));
  bw->acc = bits;
  bw->room = room + 64;
}

// A coefficient's magnitude category and its value bits (negative values
// as value - 1, cut to the category's width).
inline int jpeg_category(int v) {
  return std::bit_width(static_cast<unsigned>(v < 0 ? -v : v));
}
inline uint32_t jpeg_value_bits(int v, int size) {
  return static_cast<uint32_t>(v + (v >> 31)) & ((1u << size) - 1u);
}

// A Huffman table with each symbol's code shifted past the value bits the
// symbol announces (its low four bits), so that the code and the value go
// out in one put: bits[sym] | value bits, len[sym] bits in all.
struct jpeg_code_table {
  uint32_t bits[256];
  uint32_t len[256];
};
constexpr jpeg_code_table jpeg_make_code_table(const jpeg_huffman &h) {
  jpeg_code_table t{};
  for (int sym = 0; sym < 256; ++sym) {
    t.bits[sym] = uint32_t(h.code[sym]) << (sym & 15);
    t.len[sym] = uint32_t(h.size[sym]) + uint32_t(sym & 15);
  }
  return t;
}
constexpr jpeg_code_table kJpegDcLumaCodes = jpeg_make_code_table(kJpegDcLuma);
constexpr jpeg_code_table kJpegDcChromaCodes = jpeg_make_code_table(kJpegDcChroma);
constexpr jpeg_code_table kJpegAcLumaCodes = jpeg_make_code_table(kJpegAcLuma);
constexpr jpeg_code_table kJpegAcChromaCodes = jpeg_make_code_table(kJpegAcChroma);

// Codes lane `k` of the quantised blocks; returns its DC value, the next
// block's predictor.
template <int L>
JPEG_INLINE int jpeg_code_block(jpeg_bit_writer *bw, const jpeg_coefs<L> *c, int k, int dc_pred,
                                const jpeg_code_table &dc, const jpeg_code_table &ac) {
  const int dc_value = c->q[0][k];
  const int diff = dc_value - dc_pred;
  const int dc_size = jpeg_category(diff);
  const uint32_t dc_bits = dc.bits[dc_size] | jpeg_value_bits(diff, dc_size);
  uint64_t mask = uint64_t(c->nonzero_lo[k]) | (uint64_t(c->nonzero_hi[k]) << 32);
  if (mask == 0) {  // DC and end of block in one put (at most 20 + 4 bits)
    jpeg_put(bw, (dc_bits << ac.len[0x00]) | ac.bits[0x00], dc.len[dc_size] + ac.len[0x00]);
    return dc_value;
  }
  jpeg_put(bw, dc_bits, dc.len[dc_size]);

  int last = 0;
  while (mask) {
    const int z = std::countr_zero(mask);
    mask &= mask - 1;
    int run = z - last - 1;
    last = z;
    if (run >= 16) [[unlikely]] {
      for (; run >= 16; run -= 16) jpeg_put(bw, ac.bits[0xF0], ac.len[0xF0]);
    }
    const int v = c->q[z][k];
    const int size = jpeg_category(v);
    const int sym = (run << 4) + size;
    jpeg_put(bw, ac.bits[sym] | jpeg_value_bits(v, size), ac.len[sym]);
  }
  if (last != 63) jpeg_put(bw, ac.bits[0x00], ac.len[0x00]);
  return dc_value;
}

// One write: the image, the destination and the output buffer.
struct jpeg_job {
  jpeg_write_func *func;
  void *context;
  int width;
  int height;
  unsigned char *buffer;  // kJpegBuffer bytes
  int sampling;           // 444, 422 or 420
  float factor_y[64];
  float factor_uv[64];
};

// Rows [y0, y0 + rows) of the image, the first at `pixels`, width * 4 bytes
// apart: a whole number of MCU rows, or the rest of the image. The DC
// predictors carry from one band to the next.
struct jpeg_band {
  const unsigned char *pixels;
  int y0;
  int rows;
  int *dc;  // Y, Cb, Cr
};

unsigned char *jpeg_put_bytes(unsigned char *o, const void *p, size_t n) {
  memcpy(o, p, n);
  return o + n;
}

// The headers, as stb writes them; `sampling_byte` is the luma component's
// sampling factors (0x11, 0x21 or 0x22; chroma is always 0x11).
unsigned char *jpeg_write_headers(unsigned char *o, int width, int height,
                                  const jpeg_quant_table &luma, const jpeg_quant_table &chroma,
                                  unsigned char sampling_byte) {
  static const unsigned char head0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I',
                                        'F',  0,    1,    1,    0, 0,    1,   0,   1,
                                        0,    0,    0xFF, 0xDB, 0, 0x84, 0};
  static const unsigned char head2[] = {0xFF, 0xDA, 0, 0xC, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
  const unsigned char head1[] = {0xFF, 0xC0, 0, 0x11, 8,
                                 static_cast<unsigned char>(height >> 8),
                                 static_cast<unsigned char>(height & 0xFF),
                                 static_cast<unsigned char>(width >> 8),
                                 static_cast<unsigned char>(width & 0xFF),
                                 3, 1, sampling_byte, 0, 2, 0x11, 1, 3, 0x11, 1,
                                 0xFF, 0xC4, 0x01, 0xA2, 0};
  o = jpeg_put_bytes(o, head0, sizeof head0);
  o = jpeg_put_bytes(o, luma.q, 64);
  *o++ = 1;
  o = jpeg_put_bytes(o, chroma.q, 64);
  o = jpeg_put_bytes(o, head1, sizeof head1);
  o = jpeg_put_bytes(o, kJpegDcLumaBits, sizeof kJpegDcLumaBits);
  o = jpeg_put_bytes(o, kJpegDcValues, sizeof kJpegDcValues);
  *o++ = 0x10;
  o = jpeg_put_bytes(o, kJpegAcLumaBits, sizeof kJpegAcLumaBits);
  o = jpeg_put_bytes(o, kJpegAcLumaValues, sizeof kJpegAcLumaValues);
  *o++ = 1;
  o = jpeg_put_bytes(o, kJpegDcChromaBits, sizeof kJpegDcChromaBits);
  o = jpeg_put_bytes(o, kJpegDcValues, sizeof kJpegDcValues);
  *o++ = 0x11;
  o = jpeg_put_bytes(o, kJpegAcChromaBits, sizeof kJpegAcChromaBits);
  o = jpeg_put_bytes(o, kJpegAcChromaValues, sizeof kJpegAcChromaValues);
  return jpeg_put_bytes(o, head2, sizeof head2);
}

// The factors that turn the scaled DCT output into quantised values, as stb
// computes them: 1 / (quantiser * row scale * column scale), natural order.
void jpeg_make_factors(const jpeg_quant_table &t, float *factor) {
  static const float aasf[8] = {1.0f * 2.828427125f,         1.387039845f * 2.828427125f,
                                1.306562965f * 2.828427125f, 1.175875602f * 2.828427125f,
                                1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
                                0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};
  for (int row = 0, k = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col, ++k)
      factor[k] = 1 / (t.q[kJpegZigZag[k]] * aasf[row] * aasf[col]);
}

// Codes the image's blocks, L blocks side by side at a time, in stb's
// order: rows of blocks from the top, blocks from the left, Y Cb Cr each.
template <int L>
JPEG_INLINE void jpeg_encode_scan(const jpeg_job *job, const jpeg_band &band,
                                  jpeg_bit_writer *bw) {
  typedef typename jpeg_vec<L>::vu vu;
  const int width = job->width, height = job->height;
  const size_t row_bytes = size_t(width) * 4;
  int dc_y = band.dc[0], dc_u = band.dc[1], dc_v = band.dc[2];
  const int y_end = std::min(height, band.y0 + band.rows);
  vu px[64];
  jpeg_lanes<L> y, u, v;
  jpeg_coefs<L> cy, cu, cv;
  jpeg_bit_writer w = *bw;
  for (int y0 = band.y0; y0 < y_end; y0 += 8) {
    // Rows past the bottom repeat the last row.
    const unsigned char *rows[8];
    for (int r = 0; r < 8; ++r)
      rows[r] = band.pixels + size_t(std::min(y0 + r, height - 1) - band.y0) * row_bytes;
    for (int x0 = 0; x0 < width; x0 += 8 * L) {
      // Pixel (x0 + 8k + c, y0 + r) into lane k of px[8r + c].
      if (x0 + 8 * L <= width)
        jpeg_load_blocks<L, 8>(rows, x0, px);
      else
        jpeg_load_blocks_edge<L, 8>(rows, x0, width, px);
      jpeg_convert<L>(px, &y, &u, &v);
      jpeg_transform<L>(&y, job->factor_y, &cy);
      jpeg_transform<L>(&u, job->factor_uv, &cu);
      jpeg_transform<L>(&v, job->factor_uv, &cv);
      const int blocks = std::min(L, (width - x0 + 7) / 8);
      for (int k = 0; k < blocks; ++k) {
        dc_y = jpeg_code_block<L>(&w, &cy, k, dc_y, kJpegDcLumaCodes, kJpegAcLumaCodes);
        dc_u = jpeg_code_block<L>(&w, &cu, k, dc_u, kJpegDcChromaCodes, kJpegAcChromaCodes);
        dc_v = jpeg_code_block<L>(&w, &cv, k, dc_v, kJpegDcChromaCodes, kJpegAcChromaCodes);
      }
      if (size_t(w.out - job->buffer) >= kJpegChunk) {
        job->func(job->context, job->buffer, static_cast<int>(w.out - job->buffer));
        w.out = job->buffer;
      }
    }
  }
  band.dc[0] = dc_y, band.dc[1] = dc_u, band.dc[2] = dc_v;
  *bw = w;
}

// Averages the chroma of one 8x8 quadrant of L MCUs (16 wide, 8 * V high)
// into its part of the subsampled block `sub`, as stb does: with V = 2 the
// four values of each 2x2 square, (a + b + c + d) * 0.25f in that order;
// with V = 1 (not in stb, done alike) the two of each horizontal pair,
// (a + b) * 0.5f. Quadrant (qx, qy) fills columns 4qx.. and rows 4qy.. (V =
// 2) or all rows (V = 1).
template <int L, int V>
JPEG_INLINE void jpeg_subsample(const jpeg_lanes<L> *c, int qx, int qy, jpeg_lanes<L> *sub) {
  if constexpr (V == 2) {
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) {
        const int j = 16 * r + 2 * k;
        sub->v[8 * (4 * qy + r) + 4 * qx + k] =
            (c->v[j] + c->v[j + 1] + c->v[j + 8] + c->v[j + 9]) * 0.25f;
      }
  } else {
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 4; ++k) {
        const int j = 8 * r + 2 * k;
        sub->v[8 * r + 4 * qx + k] = (c->v[j] + c->v[j + 1]) * 0.5f;
      }
  }
}

// Codes the image with subsampled chroma, L MCUs side by side at a time
// (one per lane), in stb's order: rows of MCUs from the top, MCUs from the
// left, and in each its luma blocks left to right and top to bottom, then
// Cb and Cr. An MCU is 16 pixels wide and 8 * V high (V = 2: 4:2:0, V = 1:
// 4:2:2); the pixels of each of its 8x8 quadrants are converted once, their
// luma transformed and their chroma averaged before the next quadrant.
template <int L, int V>
JPEG_INLINE void jpeg_encode_scan_subsampled(const jpeg_job *job, const jpeg_band &band,
                                             jpeg_bit_writer *bw) {
  typedef typename jpeg_vec<L>::vu vu;
  const int width = job->width, height = job->height;
  const size_t row_bytes = size_t(width) * 4;
  int dc_y = band.dc[0], dc_u = band.dc[1], dc_v = band.dc[2];
  const int y_end = std::min(height, band.y0 + band.rows);
  vu px[64];
  jpeg_lanes<L> y, u, v, su, sv;
  jpeg_coefs<L> cy[2 * V], cu, cv;
  jpeg_bit_writer w = *bw;
  for (int y0 = band.y0; y0 < y_end; y0 += 8 * V) {
    // Rows past the bottom repeat the last row.
    const unsigned char *rows[8 * V];
    for (int r = 0; r < 8 * V; ++r)
      rows[r] = band.pixels + size_t(std::min(y0 + r, height - 1) - band.y0) * row_bytes;
    for (int x0 = 0; x0 < width; x0 += 16 * L) {
      for (int qy = 0; qy < V; ++qy) {
        for (int qx = 0; qx < 2; ++qx) {
          // Pixel (x0 + 16k + 8qx + c, y0 + 8qy + r) into lane k of
          // px[8r + c].
          if (x0 + 16 * L <= width)
            jpeg_load_blocks<L, 16>(rows + 8 * qy, x0 + 8 * qx, px);
          else
            jpeg_load_blocks_edge<L, 16>(rows + 8 * qy, x0 + 8 * qx, width, px);
          jpeg_convert<L>(px, &y, &u, &v);
          jpeg_transform<L>(&y, job->factor_y, &cy[2 * qy + qx]);
          jpeg_subsample<L, V>(&u, qx, qy, &su);
          jpeg_subsample<L, V>(&v, qx, qy, &sv);
        }
      }
      jpeg_transform<L>(&su, job->factor_uv, &cu);
      jpeg_transform<L>(&sv, job->factor_uv, &cv);
      const int mcus = std::min(L, (width - x0 + 15) / 16);
      for (int k = 0; k < mcus; ++k) {
        for (int b = 0; b < 2 * V; ++b)
          dc_y = jpeg_code_block<L>(&w, &cy[b], k, dc_y, kJpegDcLumaCodes, kJpegAcLumaCodes);
        dc_u = jpeg_code_block<L>(&w, &cu, k, dc_u, kJpegDcChromaCodes, kJpegAcChromaCodes);
        dc_v = jpeg_code_block<L>(&w, &cv, k, dc_v, kJpegDcChromaCodes, kJpegAcChromaCodes);
      }
      if (size_t(w.out - job->buffer) >= kJpegChunk) {
        job->func(job->context, job->buffer, static_cast<int>(w.out - job->buffer));
        w.out = job->buffer;
      }
    }
  }
  band.dc[0] = dc_y, band.dc[1] = dc_u, band.dc[2] = dc_v;
  *bw = w;
}

// The scan of a job's sampling with L lanes.
template <int L>
JPEG_INLINE void jpeg_encode_any(const jpeg_job *job, const jpeg_band &band,
                                 jpeg_bit_writer *bw) {
  if (job->sampling == 420)
    jpeg_encode_scan_subsampled<L, 2>(job, band, bw);
  else if (job->sampling == 422)
    jpeg_encode_scan_subsampled<L, 1>(job, band, bw);
  else
    jpeg_encode_scan<L>(job, band, bw);
}

// The scan for any machine: four lanes (SSE2 on x86-64, NEON on AArch64).
void jpeg_encode_scan_portable(const jpeg_job *job, const jpeg_band &band,
                               jpeg_bit_writer *bw) {
  jpeg_encode_any<4>(job, band, bw);
}

#if JPEG_HAVE_AVX2_SCAN
// The same scan with eight lanes, for processors with AVX2 (and the bit
// instructions that come with it). No FMA: the arithmetic is unchanged.
__attribute__((target("avx2,bmi,bmi2,lzcnt"))) void jpeg_encode_scan_avx2(
    const jpeg_job *job, const jpeg_band &band, jpeg_bit_writer *bw) {
  jpeg_encode_any<8>(job, band, bw);
}

// Sixteen lanes, for processors with AVX-512 (F, BW, DQ, VL). No FMA.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,bmi,bmi2,lzcnt"))) void
jpeg_encode_scan_avx512(const jpeg_job *job, const jpeg_band &band, jpeg_bit_writer *bw) {
  jpeg_encode_any<16>(job, band, bw);
}
#endif

// The scan of `lanes` lanes (4, 8 or 16; the caller has checked that this
// processor runs it).
void jpeg_encode_scan_lanes(int lanes, const jpeg_job *job, const jpeg_band &band,
                            jpeg_bit_writer *bw) {
#if JPEG_HAVE_AVX2_SCAN
  if (lanes == 16) return jpeg_encode_scan_avx512(job, band, bw);
  if (lanes == 8) return jpeg_encode_scan_avx2(job, band, bw);
#endif
  jpeg_encode_scan_portable(job, band, bw);
}

// Checks the options and picks the sampling and the scan. Returns 0 (with
// the error text set when the options are at fault).
int jpeg_check_options(int lanes, const jpeg_options &opt, int *sampling, int *scan) {
  if (opt.quality < 1 || opt.quality > 100) {
    set_err("JPEG quality %d is not in 1..100", opt.quality);
    return 0;
  }
  *sampling = opt.subsampling;
  if (*sampling == 0) *sampling = opt.quality <= 90 ? 420 : 444;  // stb's rule
  if (*sampling != 444 && *sampling != 422 && *sampling != 420) {
    set_err("JPEG chroma subsampling %d is not 444, 422 or 420", opt.subsampling);
    return 0;
  }
  int best = 4;
#if JPEG_HAVE_AVX2_SCAN
  if (jpeg_cpu_has_avx512())
    best = 16;
  else if (jpeg_cpu_has_avx2())
    best = 8;
#endif
  if (lanes == 0) lanes = best;
  if ((lanes != 4 && lanes != 8 && lanes != 16) || lanes > best) {
    set_err("no JPEG scan of %d lanes on this processor", lanes);
    return 0;
  }
  *scan = lanes;
  return 1;
}

}  // namespace

// A baseline write in progress: the job, its bit writer, the next row.
struct jpeg_band_writer {
  jpeg_job job;
  jpeg_bit_writer bw;
  int lanes;  // the scan: 4, 8 or 16 lanes
  int next_y;
  int dc[3];
};

namespace {

// Starts the baseline stream (its headers into the buffer); the options
// are checked.
jpeg_band_writer *jpeg_begin_baseline(jpeg_write_func *func, void *context, int width,
                                      int height, int lanes, int quality, int sampling) {
  jpeg_band_writer *w =
      static_cast<jpeg_band_writer *>(VELLUM_MALLOC(sizeof(jpeg_band_writer)));
  unsigned char *buffer = static_cast<unsigned char *>(VELLUM_MALLOC(kJpegBuffer));
  if (!w || !buffer) {
    VELLUM_FREE(w);
    VELLUM_FREE(buffer);
    set_err("out of memory writing JPEG");
    return nullptr;
  }
  w->job = {func, context, width, height, buffer, sampling, {}, {}};
  const jpeg_quant_table luma = jpeg_make_quant(kJpegLumaQuant, quality);
  const jpeg_quant_table chroma = jpeg_make_quant(kJpegChromaQuant, quality);
  jpeg_make_factors(luma, w->job.factor_y);
  jpeg_make_factors(chroma, w->job.factor_uv);
  const unsigned char sampling_byte = sampling == 420 ? 0x22 : sampling == 422 ? 0x21 : 0x11;
  w->bw = {0, 64, jpeg_write_headers(buffer, width, height, luma, chroma, sampling_byte)};
  w->lanes = lanes;
  w->next_y = 0;
  w->dc[0] = w->dc[1] = w->dc[2] = 0;
  return w;
}

// Codes the next rows; the caller has checked the count.
void jpeg_code_band(jpeg_band_writer *w, const unsigned char *pixels, int rows) {
  const jpeg_band band = {pixels, w->next_y, rows, w->dc};
  jpeg_encode_scan_lanes(w->lanes, &w->job, band, &w->bw);
  w->next_y += rows;
}

// Ends the stream and hands over the rest of the buffer.
void jpeg_end_baseline(jpeg_band_writer *w) {
  jpeg_bit_writer &bw = w->bw;
  // Pad the last byte with one bits, drop what does not fill a byte, end.
  jpeg_put(&bw, 0x7F, 7);
  for (int count = 64 - bw.room; count >= 8; count -= 8) {
    const unsigned char c = static_cast<unsigned char>(bw.acc >> (count - 8));
    *bw.out++ = c;
    if (c == 0xFF) *bw.out++ = 0;
  }
  *bw.out++ = 0xFF;
  *bw.out++ = 0xD9;
  w->job.func(w->job.context, w->job.buffer, static_cast<int>(bw.out - w->job.buffer));
  bw.out = w->job.buffer;
}

// Writes the baseline stream of a whole image; the options are checked.
int jpeg_write_baseline(jpeg_write_func *func, void *context, int width, int height,
                        const unsigned char *pixels, int lanes, int quality, int sampling) {
  jpeg_band_writer *w = jpeg_begin_baseline(func, context, width, height, lanes, quality,
                                            sampling);
  if (!w) return 0;
  jpeg_code_band(w, pixels, height);
  jpeg_end_baseline(w);
  jpeg_band_writer_free(w);
  return 1;
}

#if VELLUM_HAVE_LIBJPEG
// The baseline stream kept in memory for the rewrite; doubles as it grows.
struct jpeg_memory {
  unsigned char *data;
  size_t size;
  size_t capacity;
  bool failed;
};

void jpeg_memory_append(void *ctx, void *data, int size) {
  jpeg_memory *m = static_cast<jpeg_memory *>(ctx);
  if (m->failed || size <= 0) return;
  if (m->capacity - m->size < size_t(size)) {
    const size_t capacity = std::max(m->capacity * 2, m->size + size_t(size));
    unsigned char *p = static_cast<unsigned char *>(VELLUM_REALLOC(m->data, capacity));
    if (!p) {
      m->failed = true;
      return;
    }
    m->data = p;
    m->capacity = capacity;
  }
  memcpy(m->data + m->size, data, size_t(size));
  m->size += size_t(size);
}
#endif

}  // namespace

bool jpeg_can_optimize() {
#if VELLUM_HAVE_LIBJPEG
  return true;
#else
  return false;
#endif
}

#if JPEG_HAVE_AVX2_SCAN
bool jpeg_cpu_has_avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
  if (!osxsave || !avx) return false;
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6u) != 6u) return false;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx2 = b & (1u << 5), bmi1 = b & (1u << 3), bmi2 = b & (1u << 8);
  if (!__get_cpuid(0x80000001u, &a, &b, &c, &d)) return false;
  const bool lzcnt = c & (1u << 5);
  return avx2 && bmi1 && bmi2 && lzcnt;
}

bool jpeg_cpu_has_avx512() {
  if (!jpeg_cpu_has_avx2()) return false;
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 0xE6u) != 0xE6u) return false;  // XMM, YMM, opmask and ZMM state
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool f = b & (1u << 16), dq = b & (1u << 17), bw = b & (1u << 30), vl = b & (1u << 31);
  return f && dq && bw && vl;
}
#endif

int jpeg_write_rgba_lanes(jpeg_write_func *func, void *context, int width, int height,
                          const unsigned char *pixels, int lanes, const jpeg_options &opt) {
  if (!pixels || width <= 0 || height <= 0) return 0;
  int sampling = 0;
  int scan = 4;
  if (!jpeg_check_options(lanes, opt, &sampling, &scan)) return 0;
  if (!opt.optimize && !opt.progressive)
    return jpeg_write_baseline(func, context, width, height, pixels, scan, opt.quality, sampling);

#if VELLUM_HAVE_LIBJPEG
  // The baseline stream in memory, rewritten by libjpeg over the same
  // coefficients.
  jpeg_memory m = {nullptr, 0, 0, false};
  int ok = jpeg_write_baseline(jpeg_memory_append, &m, width, height, pixels, scan, opt.quality,
                               sampling);
  if (ok && m.failed) {
    set_err("out of memory writing JPEG");
    ok = 0;
  }
  if (ok) ok = jpeg_transcode(func, context, m.data, m.size, opt.optimize, opt.progressive);
  VELLUM_FREE(m.data);
  return ok;
#else
  set_err("this build has no libjpeg: it cannot write optimized or progressive JPEG");
  return 0;
#endif
}

jpeg_band_writer *jpeg_band_writer_open(jpeg_write_func *func, void *context, int width,
                                        int height, const jpeg_options &opt) {
  if (width <= 0 || height <= 0) return nullptr;
  if (opt.optimize || opt.progressive) {
    set_err("a JPEG written band by band is baseline");
    return nullptr;
  }
  int sampling = 0;
  int scan = 4;
  if (!jpeg_check_options(0, opt, &sampling, &scan)) return nullptr;
  return jpeg_begin_baseline(func, context, width, height, scan, opt.quality, sampling);
}

int jpeg_band_writer_mcu_rows(const jpeg_band_writer *w) {
  return w->job.sampling == 420 ? 16 : 8;
}

int jpeg_band_writer_put(jpeg_band_writer *w, const unsigned char *pixels, int rows) {
  const int left = w->job.height - w->next_y;
  if (rows <= 0 || rows > left || (rows < left && rows % jpeg_band_writer_mcu_rows(w) != 0)) {
    set_err("JPEG band of %d rows at row %d of %d", rows, w->next_y, w->job.height);
    return 0;
  }
  jpeg_code_band(w, pixels, rows);
  return 1;
}

int jpeg_band_writer_finish(jpeg_band_writer *w) {
  if (w->next_y != w->job.height) {
    set_err("JPEG ended at row %d of %d", w->next_y, w->job.height);
    return 0;
  }
  jpeg_end_baseline(w);
  return 1;
}

void jpeg_band_writer_free(jpeg_band_writer *w) {
  if (!w) return;
  VELLUM_FREE(w->job.buffer);
  VELLUM_FREE(w);
}

int jpeg_write_rgba(jpeg_write_func *func, void *context, int width, int height,
                    const unsigned char *pixels, const jpeg_options &opt) {
  return jpeg_write_rgba_lanes(func, context, width, height, pixels, 0, opt);
}

int jpeg_write_rgba(jpeg_write_func *func, void *context, int width, int height,
                    const unsigned char *pixels) {
  return jpeg_write_rgba_lanes(func, context, width, height, pixels, 0, jpeg_options());
}

}  // namespace vellum
