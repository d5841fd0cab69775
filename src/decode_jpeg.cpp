#include "decode_jpeg.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/jpeg_dsp.h"
#include "hooks.h"

// The decoder follows stb_image's JPEG decoder step for step wherever a step
// decides bytes or errors: the marker parsing, the Huffman tables, the block
// decoding, the restart handling, the upsampling and the colour conversion.
// What differs is how the entropy-coded bits are read: stb refills a 32-bit
// buffer a byte at a time; here a 64-bit buffer is refilled eight bytes at a
// time, and stb's count of buffered bits (`sb`) is kept alongside, because it
// decides what stb does where the data ends: stb stops filling at a marker,
// and a code that then needs more bits than it holds fails, while a value
// that needs more bits reads as 0.
namespace vellum {
namespace {

constexpr int kLookBits = 10;       // Huffman codes up to this long decode in one lookup
constexpr int kFastBits = 9;        // stb's combined AC table, which decides its paths
constexpr uint16_t kSlow = 0xffff;  // lookup entry: a longer code, or none
constexpr int kNoMarker = 0xff;
constexpr int32_t kEndOfBlock = 1 << 12;

constexpr uint8_t kDezigzag[64 + 15] = {
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
    13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59,
    52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    // corrupt input may run past the end
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

constexpr int kJBias[16] = {0,    -1,   -3,    -7,    -15,   -31,   -63,    -127,
                            -255, -511, -1023, -2047, -4095, -8191, -16383, -32767};

struct huff_table {
  uint16_t look[1 << kLookBits];  // (length << 8) | symbol
  // AC codes whose value bits fit too: (value << 16) | (run << 8) | all bits; 0: none
  int32_t ac_look[1 << kLookBits];
  // The fast path's: as ac_look, with the zero run of 16 (as a run of 15 and
  // a zero) and the end of block (kEndOfBlock | code length) too.
  int32_t ac_run[1 << kLookBits];
  uint8_t fast[1 << kFastBits];  // stb's symbol index per 9-bit prefix, 255: none
  uint8_t values[256];
  uint8_t size[257];
  uint16_t code[256];
  uint32_t maxcode[18];
  int delta[17];
};

struct component {
  int id, h, v, tq, hd, ha, dc_pred;
  int x, y, w2, h2;
  unsigned char *data;  // the whole plane (w2 x h2), or nullptr in band mode
  short *coeff;         // progressive: every block's coefficients
  int coeff_w, coeff_h;
  bool scanned;
};

struct decoder {
  const unsigned char *buf;
  size_t n, pos;  // stb's stream: past the end, every byte reads as 0
  const jpeg_dsp *dsp;
  huff_table huff_dc[4], huff_ac[4];
  uint16_t dequant[4][64];
  int16_t fast_ac[4][1 << kFastBits];
  int img_x, img_y, img_n;
  int h_max, v_max, mcu_x, mcu_y, mcu_w, mcu_h;
  component comp[4];

  // Bit reader: `acc` holds `nb` bits, most significant first.
  uint64_t acc;
  int nb;
  int pad;   // zero bits appended after the end of the file
  bool hit;  // the reader met a marker; nothing but zeros follows
  bool eof;  // the reader met the end of the file
  int hit_marker;
  // stb's view: its bit count, whether it has met the marker, the marker.
  int sb;
  bool nomore;
  int marker;

  bool progressive;
  int spec_start, spec_end, succ_high, succ_low, eob_run;
  bool jfif;
  int app14_color_transform;
  int rgb;
  int scan_n, order[4];
  int restart_interval, todo;
  bool scan_stopped;  // a restart check found no RSTn: stb leaves the scan there
  int stop_col;       // MCUs (or blocks) of the row decoded before it stopped
  int64_t mcus_left;  // MCUs of the scan not yet decoded
  bool truncated;
  bool band_mode;
  bool keep_coeff;  // progressive: no planes, the blocks are transformed later, band by band
  bool ended_at_eof;
  const char *err;  // stb's reason; nullptr where stb gives none
};

// The bit reader's part of the decoder, copied into locals for the hot loop.
struct bit_state {
  const unsigned char *buf;
  size_t n, pos;
  uint64_t acc;
  int nb, pad;
  bool hit, eof;
  int hit_marker, sb;
  bool nomore;
  int marker;
  const char *err;
};

struct bits_scope {
  decoder &d;
  bit_state &s;
  bits_scope(decoder &dd, bit_state &ss) : d(dd), s(ss) {
    s = {d.buf, d.n,          d.pos, d.acc,    d.nb,     d.pad, d.hit,
         d.eof, d.hit_marker, d.sb,  d.nomore, d.marker, d.err};
  }
  ~bits_scope() {
    d.pos = s.pos, d.acc = s.acc, d.nb = s.nb, d.pad = s.pad, d.hit = s.hit, d.eof = s.eof;
    d.hit_marker = s.hit_marker, d.sb = s.sb, d.nomore = s.nomore, d.marker = s.marker;
    d.err = s.err;
  }
};

template <typename S>
int fail(S &d, const char *why) {
  d.err = why;
  return 0;
}

// stb's stream reads.
template <typename S>
int get8(S &d) {
  return d.pos < d.n ? d.buf[d.pos++] : 0;
}
int get16be(decoder &d) {
  const int z = get8(d);
  return (z << 8) + get8(d);
}
void skip(decoder &d, int k) {
  if (k == 0) return;
  if (k < 0) {
    d.pos = d.n;
    return;
  }
  d.pos += static_cast<size_t>(k);
}
bool at_eof(const decoder &d) { return d.pos >= d.n; }

bool is_restart(int m) { return m >= 0xd0 && m <= 0xd7; }

// --- entropy-coded bits ---------------------------------------------------

void reader_start(decoder &d) {
  d.acc = 0;
  d.nb = 0;
  d.pad = 0;
  d.hit = false;
  d.eof = false;
  d.hit_marker = kNoMarker;
}

bool no_ff_byte(uint64_t w) {
  const uint64_t x = ~w;
  return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0;
}

// Loads bytes until more than 56 bits are held: FF 00 is a data FF, FF FF..
// are fill, FF then anything else is a marker (the reader stops after it);
// past the end of the file, zero bytes.
template <typename S>
void refill(S &d) {
  while (d.nb <= 56) {
    if (d.hit) return;
    if (d.pos + 8 <= d.n) {
      uint64_t w;
      memcpy(&w, d.buf + d.pos, 8);
      if (no_ff_byte(w)) {
        w = __builtin_bswap64(w);
        // The bits of a byte only partly taken are the same next time.
        d.acc |= w >> d.nb;
        const int k = (64 - d.nb) >> 3;
        d.pos += static_cast<size_t>(k);
        d.nb += 8 * k;
        continue;
      }
    }
    if (d.pos >= d.n) {
      d.eof = true;
      d.nb += 8;
      d.pad += 8;
      continue;
    }
    const int b = d.buf[d.pos++];
    if (b == 0xff) {
      int c = get8(d);
      while (c == 0xff) c = get8(d);
      if (c != 0) {
        d.hit = true;
        d.hit_marker = c;
        return;
      }
    }
    d.acc |= static_cast<uint64_t>(b) << (56 - d.nb);
    d.nb += 8;
  }
}

// stbi__grow_buffer_unsafe: stb takes bytes until it holds more than 24
// bits, unless it meets the marker first; then it holds every bit before the
// marker, and only zeros later.
template <typename S>
inline void grow(S &d) {
  if (d.nb < 32) refill(d);
  if (!d.nomore && d.hit && d.nb <= 24) {
    d.sb = d.nb;
    d.nomore = true;
    d.marker = d.hit_marker;
    return;
  }
  d.sb = 32 - ((-d.sb) & 7);
}

template <typename S>
inline void consume(S &d, int s) {
  d.acc <<= s;
  d.nb -= s;
  d.sb -= s;
}

// stbi__jpeg_huff_decode
template <typename S>
inline int huff_decode(S &d, const huff_table &h) {
  if (d.sb < 16) grow(d);
  const uint32_t top = static_cast<uint32_t>(d.acc >> 48);
  const uint16_t e = h.look[top >> (16 - kLookBits)];
  if (e != kSlow) {
    const int s = e >> 8;
    if (s > d.sb) return -1;
    consume(d, s);
    return e & 255;
  }
  int k = kLookBits + 1;
  while (top >= h.maxcode[k]) ++k;
  if (k == 17 || k > d.sb) return -1;
  const int c = static_cast<int>(top >> (16 - k)) + h.delta[k];
  if (c < 0 || c >= 256) return -1;
  consume(d, k);
  return h.values[c];
}

// stbi__extend_receive
template <typename S>
inline int extend_receive(S &d, int n) {
  if (d.sb < n) grow(d);
  if (d.sb < n) return 0;
  const int sgn = static_cast<int>(d.acc >> 63);
  const int k = static_cast<int>(d.acc >> (64 - n));
  consume(d, n);
  return k + (kJBias[n] & (sgn - 1));
}

template <typename S>
inline int get_bits(S &d, int n) {
  if (d.sb < n) grow(d);
  if (d.sb < n) return 0;
  const int k = static_cast<int>(d.acc >> (64 - n));
  consume(d, n);
  return k;
}

template <typename S>
inline bool get_bit(S &d) {
  if (d.sb < 1) grow(d);
  if (d.sb < 1) return false;
  const bool k = d.acc >> 63;
  consume(d, 1);
  return k;
}

bool addints_valid(int a, int b) {
  if ((a >= 0) != (b >= 0)) return true;
  if (a < 0 && b < 0) return a >= INT_MIN - b;
  return a <= INT_MAX - b;
}

bool mul2shorts_valid(int a, int b) {
  if (b == 0 || b == -1) return true;
  if ((a >= 0) == (b >= 0)) return a <= SHRT_MAX / b;
  if (b < 0) return a <= SHRT_MIN / b;
  return a >= SHRT_MIN / b;
}

// stb's AC step at a point where its buffer may hold fewer than 16 bits
// (just after it met a marker): its combined table decides the path.
// Returns 0 on failure, 1 to go on, 2 at the end of the block.
template <typename S, typename Put>
int ac_step_stb(S &d, const huff_table &hac, const int16_t *fac, int &k, Put put) {
  const int c = static_cast<int>(d.acc >> (64 - kFastBits));
  int r = fac[c];
  if (r) {
    k += (r >> 4) & 15;
    const int s = r & 15;
    if (s > d.sb) return fail(d, "bad huffman code");
    consume(d, s);
    put(kDezigzag[k++], r >> 8);
    return 1;
  }
  const int rs = huff_decode(d, hac);
  if (rs < 0) return fail(d, "bad huffman code");
  const int s = rs & 15;
  r = rs >> 4;
  if (s == 0) {
    if (rs != 0xf0) return 2;
    k += 16;
  } else {
    k += r;
    const int zig = kDezigzag[k++];
    put(zig, extend_receive(d, s));
  }
  return 1;
}

// stbi__jpeg_decode_block. Returns 0 on failure, 2 when only the DC
// coefficient was set, else 1.
int decode_block(decoder &dd, short *data, const huff_table &hdc, const huff_table &hac,
                 const int16_t *fac, int b, const uint16_t *dq) {
  // The reader's state in locals while the block is decoded.
  bit_state d;
  const bits_scope scope(dd, d);
  if (d.sb < 16) grow(d);
  const int t = huff_decode(d, hdc);
  if (t < 0 || t > 15) return fail(d, "bad huffman code");
  memset(data, 0, 64 * sizeof(short));
  const int diff = t ? extend_receive(d, t) : 0;
  component &c = dd.comp[b];
  if (!addints_valid(c.dc_pred, diff)) return fail(d, "bad delta");
  const int dc = c.dc_pred + diff;
  c.dc_pred = dc;
  if (!mul2shorts_valid(dc, dq[0])) return fail(d, "can't merge dc and ac");
  data[0] = static_cast<short>(dc * dq[0]);
  bool any_ac = false;
  const auto put = [&](int zig, int v) {
    data[zig] = static_cast<short>(v * dq[zig]);
    any_ac = true;
  };
  int k = 1;
  do {
    if (d.sb < 16) grow(d);
    if (__builtin_expect(d.sb < 16, 0)) {
      const int st = ac_step_stb(d, hac, fac, k, put);
      if (st == 0) return 0;
      if (st == 2) break;
      continue;
    }
    // At least 16 bits: every path of stb's gives this result, and a code
    // with its value bits in kLookBits needs no more.
    const unsigned peek = static_cast<unsigned>(d.acc >> (64 - kLookBits));
    if (const int32_t f = hac.ac_look[peek]) {
      k += (f >> 8) & 15;
      consume(d, f & 15);
      const int zig = kDezigzag[k++];
      data[zig] = static_cast<short>((f >> 16) * dq[zig]);
      any_ac = true;
      continue;
    }
    const uint16_t e = hac.look[peek];
    int rs;
    if (e != kSlow) {
      consume(d, e >> 8);
      rs = e & 255;
    } else {
      rs = huff_decode(d, hac);
      if (rs < 0) return fail(d, "bad huffman code");
    }
    const int s = rs & 15;
    if (s == 0) {
      if (rs != 0xf0) break;
      k += 16;
    } else {
      k += rs >> 4;
      const int zig = kDezigzag[k++];
      data[zig] = static_cast<short>(extend_receive(d, s) * dq[zig]);
      any_ac = true;
    }
  } while (k < 64);
  return any_ac ? 1 : 2;
}

// --- the fast path --------------------------------------------------------
// Where the bits ahead hold no marker and the file does not end, stb's
// reader tops its buffer up to more than 24 bits at each of its checks, so
// its count of bits (`sb`) follows from the bits taken alone and is kept
// with plain arithmetic. An MCU is decoded that way from locals, with the
// bytes loaded a word at a time; when the reader meets anything but plain
// data (an FF other than a stuffed FF 00, the end of the file) or the block
// is not a plain one (an unknown code, a DC value out of range), the locals
// are dropped and the MCU is decoded again by the careful path above, which
// starts from the same state.

struct fast_bits {
  uint64_t acc;
  const unsigned char *p;  // the next byte to load
  int nb, sb;              // bits held, and stb's count of them
};

// What stb's buffer holds after it has topped up from sb bits: more than 24,
// in whole bytes.
inline int stb_topped(int sb) { return sb < 16 ? 32 - ((-sb) & 7) : sb; }

// Bytes one at a time, as far as plain data goes (FF 00 is a data FF).
// Returns false at anything else; the caller then gives up its locals.
__attribute__((noinline)) bool fill_bytes(fast_bits &f, const unsigned char *end) {
  while (f.nb <= 56) {
    if (f.p >= end) return false;
    const unsigned b = *f.p;
    if (b == 0xff) {
      if (f.p + 1 >= end || f.p[1] != 0) return false;
      ++f.p;
    }
    ++f.p;
    f.acc |= static_cast<uint64_t>(b) << (56 - f.nb);
    f.nb += 8;
  }
  return true;
}

// Tops the buffer up to at least 56 bits; false where plain data stops.
// The word's bytes up to its first FF are taken at once.
inline bool fast_fill(fast_bits &f, const unsigned char *end) {
  if (end - f.p >= 8) {
    uint64_t w;
    memcpy(&w, f.p, 8);
    const uint64_t x = ~w;
    const uint64_t ff = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    int k = (63 - f.nb) >> 3;
    if (ff) {
      const int first = __builtin_ctzll(ff) >> 3;
      if (first < k) k = first;
    }
    if (k > 0) {
      f.acc |= (__builtin_bswap64(w) & (~0ull << (64 - 8 * k))) >> f.nb;
      f.p += k;
      f.nb += 8 * k;
      if (f.nb > 56) return true;
    }
  }
  // fill_bytes takes the locals' address; copied so that they stay in
  // registers on the common path.
  fast_bits g = f;
  const bool ok = fill_bytes(g, end);
  f = g;
  return ok;
}

inline void fast_consume(fast_bits &f, int s) {
  f.acc <<= s;
  f.nb -= s;
  f.sb -= s;
}

// stb tops up from more than 24 bits of data ahead; before a code and its
// value bits read apart, a code (at most 16 bits) more.
constexpr int kTopUpNeed = 25;
constexpr int kFastNeed = kTopUpNeed + 16;

// A Huffman code of up to 16 bits, as huff_decode; -1 for none.
inline int fast_huff(fast_bits &f, const huff_table &h) {
  const uint32_t top = static_cast<uint32_t>(f.acc >> 48);
  const uint16_t e = h.look[top >> (16 - kLookBits)];
  if (e != kSlow) {
    fast_consume(f, e >> 8);
    return e & 255;
  }
  int k = kLookBits + 1;
  while (top >= h.maxcode[k]) ++k;
  if (k == 17) return -1;
  const int c = static_cast<int>(top >> (16 - k)) + h.delta[k];
  if (c < 0 || c >= 256) return -1;
  fast_consume(f, k);
  return h.values[c];
}

// extend_receive of n (1..15) bits, with stb's top-up before it.
inline int fast_extend(fast_bits &f, int n) {
  f.sb = f.sb < n ? 32 - ((-f.sb) & 7) : f.sb;
  const int sgn = static_cast<int>(f.acc >> 63);
  const int k = static_cast<int>(f.acc >> (64 - n));
  fast_consume(f, n);
  return k + (kJBias[n] & (sgn - 1));
}

// Eight vector stores (a memset of this size can become a slow string store).
inline void zero_block(short *data) {
#if defined(__SSE2__)
  const __m128i z = _mm_setzero_si128();
  __m128i *q = reinterpret_cast<__m128i *>(data);
  _mm_store_si128(q + 0, z);
  _mm_store_si128(q + 1, z);
  _mm_store_si128(q + 2, z);
  _mm_store_si128(q + 3, z);
  _mm_store_si128(q + 4, z);
  _mm_store_si128(q + 5, z);
  _mm_store_si128(q + 6, z);
  _mm_store_si128(q + 7, z);
#else
  memset(data, 0, 64 * sizeof(short));
#endif
}

// One block as decode_block gives it. Returns 0 to give up, 2 when only the
// DC coefficient was set, else 1.
inline int fast_block(fast_bits &f, const unsigned char *end, short *data, const huff_table &hdc,
                      const huff_table &hac, int &dc_pred, const uint16_t *dq) {
  if (f.nb < kFastNeed && !fast_fill(f, end)) return 0;
  f.sb = stb_topped(f.sb);
  const int t = fast_huff(f, hdc);
  if (t < 0 || t > 15) return 0;
  zero_block(data);
  const int diff = t ? fast_extend(f, t) : 0;
  if (!addints_valid(dc_pred, diff)) return 0;
  const int dc = dc_pred + diff;
  // stb's mul2shorts_valid with a table entry (0..65535): the product fits.
  const int64_t dcq = int64_t(dc) * dq[0];
  if (dcq < SHRT_MIN || dcq > SHRT_MAX) return 0;
  dc_pred = dc;
  data[0] = static_cast<short>(dcq);
  int any_ac = 0;
  int k = 1;
  do {
    // A symbol of the one lookup takes at most kLookBits bits.
    if (f.nb < kTopUpNeed && !fast_fill(f, end)) return 0;
    f.sb = stb_topped(f.sb);
    const unsigned peek = static_cast<unsigned>(f.acc >> (64 - kLookBits));
    if (const int32_t e = hac.ac_run[peek]) {
      fast_consume(f, e & 15);
      if (e & kEndOfBlock) break;
      k += (e >> 8) & 15;
      const int zig = kDezigzag[k++];
      data[zig] = static_cast<short>((e >> 16) * dq[zig]);
      any_ac = 1;
      continue;
    }
    // The bits looked at stay the same: the top-up above is stb's
    // count only.
    if (f.nb < kFastNeed && !fast_fill(f, end)) return 0;
    const int rs = fast_huff(f, hac);
    if (rs < 0) return 0;
    const int s = rs & 15;
    if (s == 0) {
      if (rs != 0xf0) break;
      k += 16;
    } else {
      k += rs >> 4;
      const int zig = kDezigzag[k++];
      data[zig] = static_cast<short>(fast_extend(f, s) * dq[zig]);
      any_ac = 1;
    }
  } while (k < 64);
  return 2 - any_ac;
}

// The blocks of one MCU, in scan order.
struct mcu_blocks {
  int count;
  int comp[64];  // each block's component
};

// Decodes one MCU's blocks into coef (64 shorts each), kind[i] as
// decode_block returns. Returns 0 on failure.
int decode_mcu(decoder &d, const mcu_blocks &m, short *coef, int *kind) {
  if (!d.hit && !d.eof && !d.nomore) {
    fast_bits f = {d.acc, d.buf + d.pos, d.nb, d.sb};
    const unsigned char *end = d.buf + d.n;
    int pred[4] = {d.comp[0].dc_pred, d.comp[1].dc_pred, d.comp[2].dc_pred, d.comp[3].dc_pred};
    int i = 0;
    for (; i < m.count; ++i) {
      const component &c = d.comp[m.comp[i]];
      kind[i] = fast_block(f, end, coef + 64 * i, d.huff_dc[c.hd], d.huff_ac[c.ha], pred[m.comp[i]],
                           d.dequant[c.tq]);
      if (!kind[i]) break;
    }
    if (i == m.count) {
      d.acc = f.acc, d.pos = static_cast<size_t>(f.p - d.buf), d.nb = f.nb, d.sb = f.sb;
      for (int k = 0; k < 4; ++k) d.comp[k].dc_pred = pred[k];
      return 1;
    }
  }
  for (int i = 0; i < m.count; ++i) {
    const int n = m.comp[i];
    const component &c = d.comp[n];
    kind[i] = decode_block(d, coef + 64 * i, d.huff_dc[c.hd], d.huff_ac[c.ha], d.fast_ac[c.ha], n,
                           d.dequant[c.tq]);
    if (!kind[i]) return 0;
  }
  return 1;
}

// The inverse transforms of an MCU's blocks into out[i] (stride[i]), two
// at a time where two need the whole transform. A scan that names a
// component twice sends two blocks to one place: the later one's samples
// stay, as in stb.
void idct_mcu(const jpeg_dsp &dsp, int count, const short *coef, const int *kind,
              unsigned char *const *out, const int *stride) {
  int pending = -1;
  for (int i = 0; i < count; ++i) {
    if (pending >= 0 && out[pending] == out[i]) {
      dsp.idct(out[pending], stride[pending], coef + 64 * pending);
      pending = -1;
    }
    if (kind[i] == 2) {
      dsp.idct_dc(out[i], stride[i], coef[64 * i]);
    } else if (pending < 0) {
      pending = i;
    } else {
      dsp.idct2(out[pending], stride[pending], coef + 64 * pending, out[i], stride[i],
                coef + 64 * i);
      pending = -1;
    }
  }
  if (pending >= 0) dsp.idct(out[pending], stride[pending], coef + 64 * pending);
}

int decode_block_prog_dc(decoder &dd, short *data, const huff_table &hdc, int b) {
  decoder &d = dd;  // too little work per block to copy the reader's state
  if (dd.spec_end != 0) return fail(d, "can't merge dc and ac");
  if (d.sb < 16) grow(d);
  if (dd.succ_high == 0) {
    memset(data, 0, 64 * sizeof(short));
    const int t = huff_decode(d, hdc);
    if (t < 0 || t > 15) return fail(d, "can't merge dc and ac");
    const int diff = t ? extend_receive(d, t) : 0;
    component &c = dd.comp[b];
    if (!addints_valid(c.dc_pred, diff)) return fail(d, "bad delta");
    const int dc = c.dc_pred + diff;
    c.dc_pred = dc;
    if (!mul2shorts_valid(dc, 1 << dd.succ_low)) return fail(d, "can't merge dc and ac");
    data[0] = static_cast<short>(dc * (1 << dd.succ_low));
  } else {
    if (get_bit(d)) data[0] = static_cast<short>(data[0] + (1 << dd.succ_low));
  }
  return 1;
}

int decode_block_prog_ac(decoder &dd, short *data, const huff_table &hac, const int16_t *fac) {
  // A block inside an end-of-band run needs no bits.
  if (dd.spec_start != 0 && dd.succ_high == 0 && dd.eob_run) {
    --dd.eob_run;
    return 1;
  }
  bit_state d;
  const bits_scope scope(dd, d);
  if (dd.spec_start == 0) return fail(d, "can't merge dc and ac");
  if (dd.succ_high == 0) {
    const int shift = dd.succ_low;
    if (dd.eob_run) {
      --dd.eob_run;
      return 1;
    }
    int k = dd.spec_start;
    do {
      if (d.sb < 16) grow(d);
      if (d.sb >= 16) {
        // As in decode_block: the same result as stb's paths, in one lookup.
        if (const int32_t f = hac.ac_look[d.acc >> (64 - kLookBits)]) {
          k += (f >> 8) & 15;
          consume(d, f & 15);
          const int zig = kDezigzag[k++];
          data[zig] = static_cast<short>((f >> 16) * (1 << shift));
          continue;
        }
      }
      const int c = static_cast<int>(d.acc >> (64 - kFastBits));
      int r = fac[c];
      if (r) {
        k += (r >> 4) & 15;
        const int s = r & 15;
        if (s > d.sb) return fail(d, "bad huffman code");
        consume(d, s);
        const int zig = kDezigzag[k++];
        data[zig] = static_cast<short>((r >> 8) * (1 << shift));
      } else {
        const int rs = huff_decode(d, hac);
        if (rs < 0) return fail(d, "bad huffman code");
        const int s = rs & 15;
        r = rs >> 4;
        if (s == 0) {
          if (r < 15) {
            dd.eob_run = (1 << r);
            if (r) dd.eob_run += get_bits(d, r);
            --dd.eob_run;
            break;
          }
          k += 16;
        } else {
          k += r;
          const int zig = kDezigzag[k++];
          data[zig] = static_cast<short>(extend_receive(d, s) * (1 << shift));
        }
      }
    } while (k <= dd.spec_end);
  } else {
    const short bit = static_cast<short>(1 << dd.succ_low);
    const auto refine = [&](short *p) {
      if (get_bit(d) && (*p & bit) == 0) *p = static_cast<short>(*p > 0 ? *p + bit : *p - bit);
    };
    if (dd.eob_run) {
      --dd.eob_run;
      for (int k = dd.spec_start; k <= dd.spec_end; ++k) {
        short *p = &data[kDezigzag[k]];
        if (*p != 0) refine(p);
      }
    } else {
      int k = dd.spec_start;
      do {
        int r, s;
        const int rs = huff_decode(d, hac);
        if (rs < 0) return fail(d, "bad huffman code");
        s = rs & 15;
        r = rs >> 4;
        if (s == 0) {
          if (r < 15) {
            dd.eob_run = (1 << r) - 1;
            if (r) dd.eob_run += get_bits(d, r);
            r = 64;
          }
        } else {
          if (s != 1) return fail(d, "bad huffman code");
          s = get_bit(d) ? bit : -bit;
        }
        while (k <= dd.spec_end) {
          short *p = &data[kDezigzag[k++]];
          if (*p != 0) {
            refine(p);
          } else {
            if (r == 0) {
              *p = static_cast<short>(s);
              break;
            }
            --r;
          }
        }
      } while (k <= dd.spec_end);
    }
  }
  return 1;
}

// --- scans ----------------------------------------------------------------

void jpeg_reset(decoder &d) {
  reader_start(d);
  d.sb = 0;
  d.nomore = false;
  for (component &c : d.comp) c.dc_pred = 0;
  d.marker = kNoMarker;
  d.todo = d.restart_interval ? d.restart_interval : 0x7fffffff;
  d.eob_run = 0;
}

// Whether the bits taken so far ran past the data's end (the end of the
// file, or a marker other than RSTn).
bool ran_out(const decoder &d) {
  if (d.eof) return d.nb < d.pad;
  return d.hit && d.nb < 0 && !is_restart(d.hit_marker);
}

// The count-down after each MCU. Returns false where stb leaves the scan.
bool restart_check(decoder &d) {
  --d.mcus_left;
  if (--d.todo > 0) return true;
  if (d.sb < 24) grow(d);
  if (ran_out(d)) d.truncated = true;
  if (!is_restart(d.marker)) {
    d.scan_stopped = true;
    // MCUs left undecoded: truncated when the data ended here.
    if (d.mcus_left > 0 && (d.eof || (d.hit && !is_restart(d.hit_marker)))) d.truncated = true;
    return false;
  }
  jpeg_reset(d);
  return true;
}

// One MCU row of a baseline interleaved scan, into planes whose rows for this
// MCU row start at base[k] (stride w2). Returns 0 on failure.
int decode_mcu_row(decoder &d, unsigned char *const base[4]) {
  alignas(32) short coef[64 * 64];
  int kind[64], stride[64];
  unsigned char *out[64];
  mcu_blocks m;
  m.count = 0;
  for (int k = 0; k < d.scan_n; ++k) {
    const int n = d.order[k];
    for (int b = 0; b < d.comp[n].h * d.comp[n].v; ++b) m.comp[m.count++] = n;
  }
  for (int i = 0; i < d.mcu_x; ++i) {
    if (!decode_mcu(d, m, coef, kind)) return 0;
    int b = 0;
    for (int k = 0; k < d.scan_n; ++k) {
      const int n = d.order[k];
      const component &c = d.comp[n];
      for (int y = 0; y < c.v; ++y)
        for (int x = 0; x < c.h; ++x, ++b) {
          out[b] = base[n] + static_cast<size_t>(c.w2) * y * 8 + (i * c.h + x) * 8;
          stride[b] = c.w2;
        }
    }
    idct_mcu(*d.dsp, m.count, coef, kind, out, stride);
    if (!restart_check(d)) {
      d.stop_col = i + 1;
      return 1;
    }
  }
  return 1;
}

// One row of blocks of a baseline scan of one component, into `base`.
int decode_block_row(decoder &d, int n, unsigned char *base) {
  alignas(32) short data[64];
  component &c = d.comp[n];
  const mcu_blocks m = {1, {n}};
  const int w = (c.x + 7) >> 3;
  for (int i = 0; i < w; ++i) {
    int r;
    if (!decode_mcu(d, m, data, &r)) return 0;
    if (r == 2)
      d.dsp->idct_dc(base + i * 8, c.w2, data[0]);
    else
      d.dsp->idct(base + i * 8, c.w2, data);
    if (!restart_check(d)) {
      d.stop_col = i + 1;
      return 1;
    }
  }
  return 1;
}

// stbi__parse_entropy_coded_data into whole planes.
// MCUs (or blocks, for one component) a scan holds.
int64_t scan_mcus(const decoder &d) {
  if (d.scan_n > 1) return int64_t(d.mcu_x) * d.mcu_y;
  const component &c = d.comp[d.order[0]];
  return int64_t((c.x + 7) >> 3) * ((c.y + 7) >> 3);
}

int parse_entropy_coded_data(decoder &d) {
  jpeg_reset(d);
  d.scan_stopped = false;
  d.mcus_left = scan_mcus(d);
  for (int k = 0; k < d.scan_n; ++k) d.comp[d.order[k]].scanned = true;
  if (!d.progressive) {
    if (d.scan_n == 1) {
      component &c = d.comp[d.order[0]];
      const int h = (c.y + 7) >> 3;
      for (int j = 0; j < h && !d.scan_stopped; ++j)
        if (!decode_block_row(d, d.order[0], c.data + static_cast<size_t>(c.w2) * j * 8)) return 0;
    } else {
      for (int j = 0; j < d.mcu_y && !d.scan_stopped; ++j) {
        unsigned char *base[4] = {};
        for (int k = 0; k < d.img_n; ++k)
          base[k] = d.comp[k].data + static_cast<size_t>(d.comp[k].w2) * j * d.comp[k].v * 8;
        if (!decode_mcu_row(d, base)) return 0;
      }
    }
  } else if (d.scan_n == 1) {
    const int n = d.order[0];
    component &c = d.comp[n];
    const int w = (c.x + 7) >> 3, h = (c.y + 7) >> 3;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        short *data = c.coeff + 64 * (i + j * c.coeff_w);
        if (d.spec_start == 0) {
          if (!decode_block_prog_dc(d, data, d.huff_dc[c.hd], n)) return 0;
        } else if (!decode_block_prog_ac(d, data, d.huff_ac[c.ha], d.fast_ac[c.ha])) {
          return 0;
        }
        if (!restart_check(d)) return 1;
      }
  } else {
    for (int j = 0; j < d.mcu_y; ++j)
      for (int i = 0; i < d.mcu_x; ++i) {
        for (int k = 0; k < d.scan_n; ++k) {
          const int n = d.order[k];
          component &c = d.comp[n];
          for (int y = 0; y < c.v; ++y)
            for (int x = 0; x < c.h; ++x) {
              short *data = c.coeff + 64 * ((i * c.h + x) + (j * c.v + y) * c.coeff_w);
              if (!decode_block_prog_dc(d, data, d.huff_dc[c.hd], n)) return 0;
            }
        }
        if (!restart_check(d)) return 1;
      }
  }
  if (ran_out(d)) d.truncated = true;
  return 1;
}

// Dequantises a block in place; returns whether any coefficient but the
// first is then non-zero. The products wrap to 16 bits, as stb's do.
inline bool dequantise(short *data, const uint16_t *dq) {
#if defined(__SSE2__)
  __m128i any = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i) {
    __m128i *p = reinterpret_cast<__m128i *>(data) + i;
    const __m128i v = _mm_mullo_epi16(_mm_load_si128(p),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(dq) + i));
    _mm_store_si128(p, v);
    any = _mm_or_si128(any, i ? v : _mm_srli_si128(v, 2));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xffff;
#else
  bool any = false;
  for (int q = 0; q < 64; ++q) {
    data[q] = static_cast<short>(data[q] * dq[q]);
    if (q) any |= data[q] != 0;
  }
  return any;
#endif
}

// `rows` block rows of a progressive component, whose coefficients start at
// `coeff` (coeff_w blocks a row), dequantised and transformed into samples
// from `out` on (stride w2): two blocks at a time where the kernels can,
// DC-only blocks by the shortcut. Only the blocks inside the component are;
// other samples stay.
void transform_block_rows(const decoder &d, const component &c, short *coeff, int rows,
                          unsigned char *out) {
  const uint16_t *dq = d.dequant[c.tq];
  const int w = (c.x + 7) >> 3;
  short *pending = nullptr;
  unsigned char *pending_out = nullptr;
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < w; ++i) {
      short *data = coeff + 64 * (i + size_t(j) * c.coeff_w);
      unsigned char *to = out + static_cast<size_t>(c.w2) * j * 8 + i * 8;
      if (!dequantise(data, dq)) {
        d.dsp->idct_dc(to, c.w2, data[0]);
      } else if (!pending) {
        pending = data;
        pending_out = to;
      } else {
        d.dsp->idct2(pending_out, c.w2, pending, to, c.w2, data);
        pending = nullptr;
      }
    }
  if (pending) d.dsp->idct(pending_out, c.w2, pending);
}

// After the last scan of a progressive file: every block into the planes
// (unless the band reader transforms them band by band).
void jpeg_finish(decoder &d) {
  if (!d.progressive || d.keep_coeff) return;
  for (int n = 0; n < d.img_n; ++n) {
    component &c = d.comp[n];
    transform_block_rows(d, c, c.coeff, (c.y + 7) >> 3, c.data);
  }
}

// --- markers --------------------------------------------------------------

int get_marker(decoder &d) {
  if (d.marker != kNoMarker) {
    const int x = d.marker;
    d.marker = kNoMarker;
    return x;
  }
  int x = get8(d);
  if (x != 0xff) return kNoMarker;
  while (x == 0xff) x = get8(d);
  return x;
}

// stbi__build_huffman: nullptr, or stb's reason.
const char *build_huffman(huff_table &h, const int *count) {
  int k = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < count[i]; ++j) {
      h.size[k++] = static_cast<uint8_t>(i + 1);
      if (k >= 257) return "bad size list";
    }
  h.size[k] = 0;
  unsigned code = 0;
  k = 0;
  int j;
  for (j = 1; j <= 16; ++j) {
    h.delta[j] = k - static_cast<int>(code);
    if (h.size[k] == j) {
      while (h.size[k] == j) h.code[k++] = static_cast<uint16_t>(code++);
      if (code - 1 >= (1u << j)) return "bad code lengths";
    }
    h.maxcode[j] = code << (16 - j);
    code <<= 1;
  }
  h.maxcode[j] = 0xffffffff;
  memset(h.fast, 255, sizeof h.fast);
  for (int i = 0; i < k; ++i) {
    const int s = h.size[i];
    if (s <= kFastBits) {
      const int c = h.code[i] << (kFastBits - s);
      for (int m = 0; m < (1 << (kFastBits - s)); ++m) h.fast[c + m] = static_cast<uint8_t>(i);
    }
  }
  return nullptr;
}

// After the values are read: the lookup of codes up to kLookBits long.
void build_look(huff_table &h) {
  for (uint16_t &e : h.look) e = kSlow;
  for (int i = 0; h.size[i]; ++i) {
    const int s = h.size[i];
    if (s > kLookBits) break;
    const int c = h.code[i] << (kLookBits - s);
    for (int m = 0; m < (1 << (kLookBits - s)); ++m)
      h.look[c + m] = static_cast<uint16_t>((s << 8) | h.values[i]);
  }
  for (int i = 0; i < (1 << kLookBits); ++i) {
    const uint16_t e = h.look[i];
    h.ac_look[i] = h.ac_run[i] = 0;
    if (e == kSlow) continue;
    const int len = e >> 8, rs = e & 255, run = rs >> 4, magbits = rs & 15;
    // A zero run of 16 moves on as a run of 15 and a zero would; any other
    // symbol without value bits ends the block, as in decode_block.
    if (!magbits) h.ac_run[i] = rs == 0xf0 ? (15 << 8) | len : kEndOfBlock | len;
    if (!magbits || len + magbits > kLookBits) continue;
    // As extend_receive reads the value bits that follow the code.
    int k = ((i << len) & ((1 << kLookBits) - 1)) >> (kLookBits - magbits);
    if (k < (1 << (magbits - 1))) k += kJBias[magbits];
    h.ac_look[i] =
        static_cast<int32_t>(static_cast<uint32_t>(k) << 16) | (run << 8) | (len + magbits);
    h.ac_run[i] = h.ac_look[i];
  }
}

void build_fast_ac(int16_t *fast_ac, const huff_table &h) {
  for (int i = 0; i < (1 << kFastBits); ++i) {
    const uint8_t fast = h.fast[i];
    fast_ac[i] = 0;
    if (fast < 255) {
      const int rs = h.values[fast];
      const int run = (rs >> 4) & 15, magbits = rs & 15, len = h.size[fast];
      if (magbits && len + magbits <= kFastBits) {
        int k = ((i << len) & ((1 << kFastBits) - 1)) >> (kFastBits - magbits);
        const int m = 1 << (magbits - 1);
        if (k < m) k += static_cast<int>((~0U << magbits) + 1);
        if (k >= -128 && k <= 127)
          fast_ac[i] = static_cast<int16_t>((k * 256) + (run * 16) + (len + magbits));
      }
    }
  }
}

// stbi__process_marker. Returns 0 with d.err unset where stb gives no reason.
int process_marker(decoder &d, int m) {
  int L;
  switch (m) {
    case kNoMarker:
      return fail(d, "expected marker");
    case 0xDD:
      if (get16be(d) != 4) return fail(d, "bad DRI len");
      d.restart_interval = get16be(d);
      return 1;
    case 0xDB:
      L = get16be(d) - 2;
      while (L > 0) {
        const int q = get8(d);
        const int p = q >> 4, t = q & 15;
        const bool sixteen = p != 0;
        if (p != 0 && p != 1) return fail(d, "bad DQT type");
        if (t > 3) return fail(d, "bad DQT table");
        for (int i = 0; i < 64; ++i)
          d.dequant[t][kDezigzag[i]] = static_cast<uint16_t>(sixteen ? get16be(d) : get8(d));
        L -= sixteen ? 129 : 65;
      }
      return L == 0;
    case 0xC4:
      L = get16be(d) - 2;
      while (L > 0) {
        int sizes[16], n = 0;
        const int q = get8(d);
        const int tc = q >> 4, th = q & 15;
        if (tc > 1 || th > 3) return fail(d, "bad DHT header");
        for (int i = 0; i < 16; ++i) {
          sizes[i] = get8(d);
          n += sizes[i];
        }
        if (n > 256) return fail(d, "bad DHT header");
        L -= 17;
        huff_table &h = tc == 0 ? d.huff_dc[th] : d.huff_ac[th];
        if (const char *bad = build_huffman(h, sizes)) return fail(d, bad);
        for (int i = 0; i < n; ++i) h.values[i] = static_cast<uint8_t>(get8(d));
        build_look(h);
        if (tc != 0) build_fast_ac(d.fast_ac[th], h);
        L -= n;
      }
      return L == 0;
    default:
      break;
  }
  if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
    L = get16be(d);
    if (L < 2) return fail(d, m == 0xFE ? "bad COM len" : "bad APP len");
    L -= 2;
    if (m == 0xE0 && L >= 5) {
      static const unsigned char tag[5] = {'J', 'F', 'I', 'F', '\0'};
      bool ok = true;
      for (int i = 0; i < 5; ++i)
        if (get8(d) != tag[i]) ok = false;
      L -= 5;
      if (ok) d.jfif = true;
    } else if (m == 0xEE && L >= 12) {
      static const unsigned char tag[6] = {'A', 'd', 'o', 'b', 'e', '\0'};
      bool ok = true;
      for (int i = 0; i < 6; ++i)
        if (get8(d) != tag[i]) ok = false;
      L -= 6;
      if (ok) {
        get8(d);
        get16be(d);
        get16be(d);
        d.app14_color_transform = get8(d);
        L -= 6;
      }
    }
    skip(d, L);
    return 1;
  }
  return fail(d, "unknown marker");
}

int process_scan_header(decoder &d) {
  const int Ls = get16be(d);
  d.scan_n = get8(d);
  if (d.scan_n < 1 || d.scan_n > 4 || d.scan_n > d.img_n) return fail(d, "bad SOS component count");
  if (Ls != 6 + 2 * d.scan_n) return fail(d, "bad SOS len");
  for (int i = 0; i < d.scan_n; ++i) {
    const int id = get8(d), q = get8(d);
    int which = 0;
    while (which < d.img_n && d.comp[which].id != id) ++which;
    if (which == d.img_n) return 0;  // stb gives no reason
    d.comp[which].hd = q >> 4;
    if (d.comp[which].hd > 3) return fail(d, "bad DC huff");
    d.comp[which].ha = q & 15;
    if (d.comp[which].ha > 3) return fail(d, "bad AC huff");
    d.order[i] = which;
  }
  d.spec_start = get8(d);
  d.spec_end = get8(d);
  const int aa = get8(d);
  d.succ_high = aa >> 4;
  d.succ_low = aa & 15;
  if (d.progressive) {
    if (d.spec_start > 63 || d.spec_end > 63 || d.spec_start > d.spec_end || d.succ_high > 13 ||
        d.succ_low > 13)
      return fail(d, "bad SOS");
  } else {
    if (d.spec_start != 0) return fail(d, "bad SOS");
    if (d.succ_high != 0 || d.succ_low != 0) return fail(d, "bad SOS");
    d.spec_end = 63;
  }
  return 1;
}

bool mul2sizes_valid(int a, int b) {
  if (a < 0 || b < 0) return false;
  if (b == 0) return true;
  return a <= INT_MAX / b;
}
bool mad2sizes_valid(int a, int b, int add) {
  return mul2sizes_valid(a, b) && add <= INT_MAX - a * b;
}
bool mad3sizes_valid(int a, int b, int c, int add) {
  return mul2sizes_valid(a, b) && mul2sizes_valid(a * b, c) && add <= INT_MAX - a * b * c;
}

void free_planes(decoder &d) {
  for (component &c : d.comp) {
    VELLUM_FREE(c.data);
    VELLUM_FREE(c.coeff);
    c.data = nullptr;
    c.coeff = nullptr;
  }
}

// stbi__process_frame_header for a load. Whole planes are made unless in
// band mode; a size stb cannot allocate is left to stb (err stays unset).
int process_frame_header(decoder &d) {
  const int Lf = get16be(d);
  if (Lf < 11) return fail(d, "bad SOF len");
  if (get8(d) != 8) return fail(d, "only 8-bit");
  d.img_y = get16be(d);
  if (d.img_y == 0) return fail(d, "no header height");
  d.img_x = get16be(d);
  if (d.img_x == 0) return fail(d, "0 width");
  const int c = get8(d);
  if (c != 3 && c != 1 && c != 4) return fail(d, "bad component count");
  d.img_n = c;
  if (Lf != 8 + 3 * d.img_n) return fail(d, "bad SOF len");
  d.rgb = 0;
  for (int i = 0; i < d.img_n; ++i) {
    static const unsigned char rgb[3] = {'R', 'G', 'B'};
    component &k = d.comp[i];
    k.id = get8(d);
    if (d.img_n == 3 && k.id == rgb[i]) ++d.rgb;
    const int q = get8(d);
    k.h = q >> 4;
    if (!k.h || k.h > 4) return fail(d, "bad H");
    k.v = q & 15;
    if (!k.v || k.v > 4) return fail(d, "bad V");
    k.tq = get8(d);
    if (k.tq > 3) return fail(d, "bad TQ");
  }
  if (!mad3sizes_valid(d.img_x, d.img_y, d.img_n, 0)) return fail(d, "too large");
  int h_max = 1, v_max = 1;
  for (int i = 0; i < d.img_n; ++i) {
    if (d.comp[i].h > h_max) h_max = d.comp[i].h;
    if (d.comp[i].v > v_max) v_max = d.comp[i].v;
  }
  for (int i = 0; i < d.img_n; ++i) {
    if (h_max % d.comp[i].h != 0) return fail(d, "bad H");
    if (v_max % d.comp[i].v != 0) return fail(d, "bad V");
  }
  d.h_max = h_max;
  d.v_max = v_max;
  d.mcu_w = h_max * 8;
  d.mcu_h = v_max * 8;
  d.mcu_x = (d.img_x + d.mcu_w - 1) / d.mcu_w;
  d.mcu_y = (d.img_y + d.mcu_h - 1) / d.mcu_h;
  for (int i = 0; i < d.img_n; ++i) {
    component &k = d.comp[i];
    k.x = (d.img_x * k.h + h_max - 1) / h_max;
    k.y = (d.img_y * k.v + v_max - 1) / v_max;
    k.w2 = d.mcu_x * k.h * 8;
    k.h2 = d.mcu_y * k.v * 8;
    if (!mad2sizes_valid(k.w2, k.h2, 15)) return 0;
    if (d.progressive && !mad3sizes_valid(k.w2, k.h2, 2, 15)) return 0;
  }
  if (d.band_mode) return 1;
  for (int i = 0; i < d.img_n; ++i) {
    component &k = d.comp[i];
    // Zero-filled as stb's are: a scan that stops early leaves samples at 0.
    if (!(d.progressive && d.keep_coeff)) {
      k.data = static_cast<unsigned char *>(VELLUM_CALLOC(static_cast<size_t>(k.w2), k.h2));
      if (!k.data) return fail(d, "outofmem");
    }
    if (d.progressive) {
      k.coeff_w = k.w2 / 8;
      k.coeff_h = k.h2 / 8;
      k.coeff =
          static_cast<short *>(VELLUM_CALLOC(static_cast<size_t>(k.w2) * k.h2, sizeof(short)));
      if (!k.coeff) return fail(d, "outofmem");
    }
  }
  return 1;
}

// stbi__decode_jpeg_header up to and including the frame header.
int decode_jpeg_header(decoder &d) {
  d.jfif = false;
  d.app14_color_transform = -1;
  d.marker = kNoMarker;
  int m = get_marker(d);
  // Without SOI stb tries its other formats: left to stb.
  if (m != 0xD8) return 0;
  m = get_marker(d);
  while (!(m == 0xC0 || m == 0xC1 || m == 0xC2)) {
    if (!process_marker(d, m)) return 0;
    m = get_marker(d);
    while (m == kNoMarker) {
      if (at_eof(d)) return fail(d, "no SOF");
      m = get_marker(d);
    }
  }
  d.progressive = m == 0xC2;
  return process_frame_header(d);
}

uint8_t skip_jpeg_junk_at_end(decoder &d) {
  while (!at_eof(d)) {
    int x = get8(d);
    while (x == 0xff) {
      if (at_eof(d)) return kNoMarker;
      x = get8(d);
      if (x != 0x00 && x != 0xff) return static_cast<uint8_t>(x);
    }
  }
  return kNoMarker;
}

// The marker after a scan: where stb stands once its reader has stopped.
int marker_after_scan(decoder &d) {
  if (d.marker == kNoMarker) {
    if (d.hit) {
      d.marker = d.hit_marker;  // the reader stopped right after it
    } else {
      d.marker = skip_jpeg_junk_at_end(d);
    }
  }
  int m = get_marker(d);
  if (is_restart(m)) m = get_marker(d);
  return m;
}

// The rest of stbi__decode_jpeg_image from marker m: scans, DNL, tables, up
// to EOI. A marker stb cannot take ends the decode there, successfully.
int decode_rest(decoder &d, int m) {
  while (m != 0xD9) {
    if (m == 0xDA) {
      if (d.band_mode) return fail(d, "band decoding met a second scan");
      if (!process_scan_header(d)) return 0;
      if (!parse_entropy_coded_data(d)) return 0;
      m = marker_after_scan(d);
    } else if (m == 0xDC) {
      const int Ld = get16be(d);
      const int NL = get16be(d);
      if (Ld != 4) return fail(d, "bad DNL len");
      if (NL != d.img_y) return fail(d, "bad DNL height");
      m = get_marker(d);
    } else {
      if (!process_marker(d, m)) {
        if (m == kNoMarker && at_eof(d)) d.ended_at_eof = true;
        d.err = nullptr;
        // stb returns here without its progressive finish.
        return 2;
      }
      m = get_marker(d);
    }
  }
  jpeg_finish(d);
  return 1;
}

// --- upsampling and colour ----------------------------------------------

enum resample_kind { kOne, kV2, kH2, kHV2, kGeneric };

struct resampler {
  resample_kind kind;
  int hs, vs, w_lores, ystep, ypos, line0, line1;  // lines as row numbers
};

unsigned char blinn_8x8(unsigned char x, unsigned char y) {
  const unsigned t = x * y + 128;
  return static_cast<unsigned char>((t + (t >> 8)) >> 8);
}

void setup_resamplers(const decoder &d, resampler *res) {
  for (int k = 0; k < d.img_n; ++k) {
    resampler &r = res[k];
    r.hs = d.h_max / d.comp[k].h;
    r.vs = d.v_max / d.comp[k].v;
    r.ystep = r.vs >> 1;
    r.w_lores = (d.img_x + r.hs - 1) / r.hs;
    r.ypos = 0;
    r.line0 = r.line1 = 0;
    r.kind = r.hs == 1 && r.vs == 1   ? kOne
             : r.hs == 1 && r.vs == 2 ? kV2
             : r.hs == 2 && r.vs == 1 ? kH2
             : r.hs == 2 && r.vs == 2 ? kHV2
                                      : kGeneric;
  }
}

const unsigned char *resample_row(const jpeg_dsp &dsp, const resampler &r, unsigned char *out,
                                  const unsigned char *near, const unsigned char *far) {
  const int w = r.w_lores;
  switch (r.kind) {
    case kOne:
      return near;
    case kV2:
      for (int i = 0; i < w; ++i)
        out[i] = static_cast<unsigned char>((3 * near[i] + far[i] + 2) >> 2);
      return out;
    case kH2: {
      if (w == 1) {
        out[0] = out[1] = near[0];
        return out;
      }
      out[0] = near[0];
      out[1] = static_cast<unsigned char>((near[0] * 3 + near[1] + 2) >> 2);
      int i = 1;
      for (; i < w - 1; ++i) {
        const int n = 3 * near[i] + 2;
        out[i * 2] = static_cast<unsigned char>((n + near[i - 1]) >> 2);
        out[i * 2 + 1] = static_cast<unsigned char>((n + near[i + 1]) >> 2);
      }
      out[i * 2] = static_cast<unsigned char>((near[w - 2] * 3 + near[w - 1] + 2) >> 2);
      out[i * 2 + 1] = near[w - 1];
      return out;
    }
    case kHV2:
      dsp.upsample_hv2(out, near, far, w);
      return out;
    case kGeneric:
      for (int i = 0; i < w; ++i)
        for (int j = 0; j < r.hs; ++j) out[i * r.hs + j] = near[i];
      return out;
  }
  return out;
}

// Where a component's sample rows are: whole planes, or a ring of two units
// (MCU rows, or block rows for a lone component) in band mode.
struct row_source {
  unsigned char *base[4];
  int unit_h[4];  // rows per unit; 0: whole planes
  size_t slot_size[4];
  const unsigned char *row(const decoder &d, int k, int r) const {
    if (!unit_h[k]) return base[k] + static_cast<size_t>(d.comp[k].w2) * r;
    const int u = r / unit_h[k];
    return base[k] + slot_size[k] * (u & 1) + static_cast<size_t>(d.comp[k].w2) * (r % unit_h[k]);
  }
};

// The component row the next output row reads furthest down.
int next_needed_row(const resampler &r) { return r.line1; }

// One output row, as stb's load_jpeg_image makes it with four channels.
void emit_row(const decoder &d, resampler *res, const row_source &src,
              unsigned char *const *linebuf, unsigned char *out) {
  const unsigned char *coutput[4] = {};
  for (int k = 0; k < d.img_n; ++k) {
    resampler &r = res[k];
    const bool y_bot = r.ystep >= (r.vs >> 1);
    const unsigned char *l0 = src.row(d, k, r.line0), *l1 = src.row(d, k, r.line1);
    coutput[k] = resample_row(*d.dsp, r, linebuf[k], y_bot ? l1 : l0, y_bot ? l0 : l1);
    if (++r.ystep >= r.vs) {
      r.ystep = 0;
      r.line0 = r.line1;
      if (++r.ypos < d.comp[k].y) ++r.line1;
    }
  }
  const int w = d.img_x;
  const unsigned char *y = coutput[0];
  if (d.img_n == 3) {
    const bool is_rgb = d.rgb == 3 || (d.app14_color_transform == 0 && !d.jfif);
    if (is_rgb) {
      for (int i = 0; i < w; ++i, out += 4) {
        out[0] = y[i];
        out[1] = coutput[1][i];
        out[2] = coutput[2][i];
        out[3] = 255;
      }
    } else {
      d.dsp->ycc_rgba(out, y, coutput[1], coutput[2], w);
    }
  } else if (d.img_n == 4) {
    if (d.app14_color_transform == 0) {
      for (int i = 0; i < w; ++i, out += 4) {
        const unsigned char m = coutput[3][i];
        out[0] = blinn_8x8(coutput[0][i], m);
        out[1] = blinn_8x8(coutput[1][i], m);
        out[2] = blinn_8x8(coutput[2][i], m);
        out[3] = 255;
      }
    } else if (d.app14_color_transform == 2) {
      d.dsp->ycc_rgba(out, y, coutput[1], coutput[2], w);
      for (int i = 0; i < w; ++i, out += 4) {
        const unsigned char m = coutput[3][i];
        out[0] = blinn_8x8(static_cast<unsigned char>(255 - out[0]), m);
        out[1] = blinn_8x8(static_cast<unsigned char>(255 - out[1]), m);
        out[2] = blinn_8x8(static_cast<unsigned char>(255 - out[2]), m);
      }
    } else {
      d.dsp->ycc_rgba(out, y, coutput[1], coutput[2], w);
    }
  } else {
    for (int i = 0; i < w; ++i, out += 4) {
      out[0] = out[1] = out[2] = y[i];
      out[3] = 255;
    }
  }
}

decoder *new_decoder(const jpeg_dsp &dsp, const unsigned char *data, size_t n, bool band_mode) {
  // Zero-filled as stb's is: undefined tables decode as stb's do.
  decoder *d = static_cast<decoder *>(VELLUM_CALLOC(1, sizeof(decoder)));
  if (!d) return nullptr;
  d->buf = data;
  d->n = n;
  d->dsp = &dsp;
  d->band_mode = band_mode;
  d->marker = kNoMarker;
  return d;
}

void delete_decoder(decoder *d) {
  if (!d) return;
  free_planes(*d);
  VELLUM_FREE(d);
}

bool output_size_valid(const decoder &d) { return mad3sizes_valid(4, d.img_x, d.img_y, 1); }

}  // namespace

// --- bands ------------------------------------------------------------------

namespace {
struct prog_scans;
}

struct jpeg_bands {
  decoder *d;
  resampler res[4];
  row_source src;
  unsigned char *ring[4];
  unsigned char *linebuf[4];
  int units;     // units in the scan
  int decoded;   // units decoded so far
  int next_row;  // next output row
  bool tail_done;
  // Every scan read at the open: rows from whole planes (baseline), or from
  // the coefficients, one MCU row at a time (progressive).
  bool from_planes, from_coeff;
  // A file of several scans read an MCU row at a time: every scan run over
  // the row's blocks (a progressive file's into `window`, one MCU row of
  // coefficients per component).
  prog_scans *scans;
  short *window[4];
  bool gave_up;  // the whole decode decides: every read gives 0 rows
};

namespace {

void free_scans(prog_scans *p);

void close_bands(jpeg_bands *b) {
  if (!b) return;
  for (int k = 0; k < 4; ++k) {
    VELLUM_FREE(b->ring[k]);
    VELLUM_FREE(b->linebuf[k]);
    VELLUM_FREE(b->window[k]);
  }
  free_scans(b->scans);
  delete_decoder(b->d);
  VELLUM_FREE(b);
}

// Whether FF then a byte that `m` names appears anywhere from `from` on.
bool has_marker_bytes(const unsigned char *p, size_t n, size_t from, bool (*m)(int)) {
  for (size_t i = from; i + 1 < n;) {
    const void *q = memchr(p + i, 0xff, n - 1 - i);
    if (!q) return false;
    i = static_cast<size_t>(static_cast<const unsigned char *>(q) - p);
    if (m(p[i + 1])) return true;
    ++i;
  }
  return false;
}

// A band reader and its decoder on the data (band_mode as new_decoder
// takes it); NULL with *why "outofmem" when memory runs out.
jpeg_bands *new_bands(const jpeg_dsp &dsp, const unsigned char *data, size_t n, bool band_mode,
                      const char **why) {
  jpeg_bands *b = static_cast<jpeg_bands *>(VELLUM_CALLOC(1, sizeof(jpeg_bands)));
  if (b) b->d = new_decoder(dsp, data, n, band_mode);
  if (b && b->d) return b;
  close_bands(b);
  *why = "outofmem";
  return nullptr;
}

// Opens the band reader on a file whose first rows need every scan (a
// progressive file, a baseline file of several scans, one with colour
// segments after its scan) that open_windowed does not take. The scans are
// read as the
// whole decode reads them; a progressive file's coefficients are kept and
// transformed an MCU row at a time (a ring of two), a baseline file's
// samples are kept in whole planes. Anything but a complete decode that ends
// at EOI declines, and the whole decode gives its own result.
jpeg_bands *open_after_scans(const jpeg_dsp &dsp, const unsigned char *data, size_t n,
                             const char **why) {
  jpeg_bands *b = new_bands(dsp, data, n, false, why);
  if (!b) return nullptr;
  decoder &d = *b->d;
  const auto decline = [&](const char *reason) -> jpeg_bands * {
    *why = reason;
    close_bands(b);
    return nullptr;
  };
  d.keep_coeff = true;
  if (!decode_jpeg_header(d) || decode_rest(d, get_marker(d)) != 1)
    return decline(d.err ? d.err : "a file the whole decode judges");
  if (d.truncated) return decline("scan data cut short");
  if (!output_size_valid(d)) return decline("too large for one buffer");
  b->from_coeff = d.progressive;
  b->from_planes = !d.progressive;
  for (int k = 0; k < d.img_n; ++k) {
    component &c = d.comp[k];
    b->linebuf[k] = static_cast<unsigned char *>(VELLUM_MALLOC(static_cast<size_t>(d.img_x) + 3));
    if (!b->linebuf[k]) return decline("outofmem");
    if (b->from_planes) {
      b->src.base[k] = c.data;
      continue;
    }
    b->src.unit_h[k] = c.v * 8;
    b->src.slot_size[k] = static_cast<size_t>(c.w2) * c.v * 8;
    // Zero-filled: samples outside the component's blocks stay 0, as in
    // the whole decode's planes.
    b->ring[k] = static_cast<unsigned char *>(VELLUM_CALLOC(b->src.slot_size[k], 2));
    if (!b->ring[k]) return decline("outofmem");
    b->src.base[k] = b->ring[k];
  }
  b->units = b->from_coeff ? d.mcu_y : 0;
  b->tail_done = true;
  setup_resamplers(d, b->res);
  return b;
}

// --- files of several scans an MCU row at a time ----------------------------
// Each scan's entropy-coded data lies at its own place in the file, so each
// scan keeps its own reader, and each MCU row is decoded by every scan in
// file order. A progressive file's scans decode into a window of the row's
// coefficients (zeroed first): refinement scans find there what earlier
// scans left in the same blocks; the window is then transformed with the
// quantisation tables the file ends with, as the whole decode's. A baseline
// file's scans write the row's samples (zeroed first), a later scan of a
// component over an earlier one, each dequantised with the tables at its
// SOS. A first pass over the markers finds each scan's header, the tables in
// effect at its SOS and where its data ends (the first marker after it that
// is not RSTn). After the last row, each scan's reader must stop where that
// pass went on, as the whole decode's reader then does; where one does not,
// a scan fails or its data runs out, the reader gives up and the whole
// decode decides.

constexpr int kMaxScans = 256;  // more: open_after_scans reads the file
// A baseline file's scans load their tables into the decoder: at most this
// many scans, each component's tables the same in every scan naming it, so
// that each MCU row copies no table and little else.
constexpr int kMaxBaselineScans = 8;

// A Huffman table as a scan found it at its SOS, with its AC lookup.
struct table_copy {
  huff_table h;
  int16_t fast_ac[1 << kFastBits];
};

// One scan: its header, restart interval and tables, and its reader's
// state between MCU rows.
struct scan_run {
  int scan_n, order[4], spec_start, spec_end, succ_high, succ_low, restart_interval;
  // Per component: DC tables for a scan of DC coefficients (and baseline
  // scans), AC tables for a scan of AC ones (and baseline scans).
  const table_copy *dc[4], *ac[4];
  size_t pos;
  uint64_t acc;
  int nb, pad;
  bool hit, eof;
  int hit_marker, sb;
  bool nomore;
  int marker;
  int dc_pred[4], eob_run, todo;
  int64_t mcus_left;
  bool stopped, truncated;
  // A baseline scan dequantises with the tables in effect at its SOS.
  uint16_t dequant[4][64];
  // Where the first pass went on after the scan: the marker, and the
  // position after it.
  int next_marker;
  size_t next_pos;
};

struct prog_scans {
  int count;
  scan_run scan[kMaxScans];
  int copies;
  table_copy *copy[8 * kMaxScans];  // a scan takes at most eight
  const table_copy *loaded[8];      // baseline: each component's DC and AC tables loaded
};

void free_scans(prog_scans *p) {
  if (!p) return;
  for (int i = 0; i < p->copies; ++i) VELLUM_FREE(p->copy[i]);
  VELLUM_FREE(p);
}

void load_scan(decoder &d, const scan_run &s) {
  d.scan_n = s.scan_n;
  for (int k = 0; k < 4; ++k) {
    d.order[k] = s.order[k];
    d.comp[k].dc_pred = s.dc_pred[k];
  }
  d.spec_start = s.spec_start, d.spec_end = s.spec_end;
  d.succ_high = s.succ_high, d.succ_low = s.succ_low;
  d.restart_interval = s.restart_interval;
  d.pos = s.pos, d.acc = s.acc, d.nb = s.nb, d.pad = s.pad, d.hit = s.hit, d.eof = s.eof;
  d.hit_marker = s.hit_marker, d.sb = s.sb, d.nomore = s.nomore, d.marker = s.marker;
  d.eob_run = s.eob_run, d.todo = s.todo, d.mcus_left = s.mcus_left;
  d.scan_stopped = s.stopped, d.truncated = s.truncated;
  d.err = nullptr;
}

void save_scan(const decoder &d, scan_run &s) {
  for (int k = 0; k < 4; ++k) s.dc_pred[k] = d.comp[k].dc_pred;
  s.pos = d.pos, s.acc = d.acc, s.nb = d.nb, s.pad = d.pad, s.hit = d.hit, s.eof = d.eof;
  s.hit_marker = d.hit_marker, s.sb = d.sb, s.nomore = d.nomore, s.marker = d.marker;
  s.eob_run = d.eob_run, s.todo = d.todo, s.mcus_left = d.mcus_left;
  s.stopped = d.scan_stopped, s.truncated = d.truncated;
}

// Where the first pass takes a scan's data to end: the first marker from
// `pos` on that is neither a data FF (FF 00) nor RSTn; *after is the
// position after its code. False where none comes before the end.
bool find_scan_end(const decoder &d, size_t pos, int *marker, size_t *after) {
  const unsigned char *p = d.buf;
  while (pos < d.n) {
    const void *q = memchr(p + pos, 0xff, d.n - pos);
    if (!q) return false;
    size_t i = static_cast<size_t>(static_cast<const unsigned char *>(q) - p) + 1;
    while (i < d.n && p[i] == 0xff) ++i;
    if (i >= d.n) return false;
    if (p[i] != 0 && !is_restart(p[i])) {
      *marker = p[i];
      *after = i + 1;
      return true;
    }
    pos = i + 1;
  }
  return false;
}

// The copy of Huffman table slot `slot` (DC 0-3, AC 4-7) as it stands now:
// the one made before unless a DHT came since. nullptr when memory runs out.
const table_copy *table_for(prog_scans &p, const decoder &d, int *latest, int slot) {
  if (latest[slot] >= 0) return p.copy[latest[slot]];
  table_copy *t = static_cast<table_copy *>(VELLUM_MALLOC(sizeof(table_copy)));
  if (!t) return nullptr;
  if (slot < 4) {
    t->h = d.huff_dc[slot];
    memset(t->fast_ac, 0, sizeof t->fast_ac);
  } else {
    t->h = d.huff_ac[slot - 4];
    memcpy(t->fast_ac, d.fast_ac[slot - 4], sizeof t->fast_ac);
  }
  latest[slot] = p.copies;
  p.copy[p.copies++] = t;
  return t;
}

// The first pass: the markers after the frame header as decode_rest reads
// them, each scan recorded with its reader at the start of its data, which
// is then passed over to the end find_scan_end takes. False where the file
// cannot be read so (the caller reads it the other way).
bool plan_scans(decoder &d, prog_scans &p) {
  int latest[8];
  std::fill(latest, latest + 8, -1);
  int m = get_marker(d);
  while (m != 0xD9) {
    if (m == 0xDA) {
      if (p.count == kMaxScans || !process_scan_header(d)) return false;
      scan_run &s = p.scan[p.count++];
      s = {};
      s.scan_n = d.scan_n;
      std::copy(d.order, d.order + 4, s.order);
      s.spec_start = d.spec_start, s.spec_end = d.spec_end;
      s.succ_high = d.succ_high, s.succ_low = d.succ_low;
      s.restart_interval = d.restart_interval;
      memcpy(s.dequant, d.dequant, sizeof s.dequant);
      // The tables its blocks are decoded with (a component named twice
      // takes the later selector, as in process_scan_header).
      const bool dc = !d.progressive || d.spec_start == 0 || d.scan_n > 1;
      const bool ac = !d.progressive || !dc;
      for (int k = 0; k < d.scan_n; ++k) {
        const int n = d.order[k];
        if (dc && !(s.dc[n] = table_for(p, d, latest, d.comp[n].hd))) return false;
        if (ac && !(s.ac[n] = table_for(p, d, latest, 4 + d.comp[n].ha))) return false;
      }
      // The reader as jpeg_reset leaves it at the start of the data.
      s.pos = d.pos;
      s.hit_marker = s.marker = kNoMarker;
      s.todo = d.restart_interval ? d.restart_interval : 0x7fffffff;
      s.mcus_left = scan_mcus(d);
      if (!find_scan_end(d, d.pos, &s.next_marker, &s.next_pos)) return false;
      d.pos = s.next_pos;
      m = s.next_marker;
    } else if (m == 0xDC) {
      const int Ld = get16be(d);
      const int NL = get16be(d);
      if (Ld != 4 || NL != d.img_y) return false;
      m = get_marker(d);
    } else {
      if (m == 0xC4) std::fill(latest, latest + 8, -1);
      if (!process_marker(d, m)) return false;
      m = get_marker(d);
    }
  }
  return p.count > 0;
}

// Scan s over MCU row u's blocks in the window, as parse_entropy_coded_data
// decodes them. Returns 0 on failure.
int run_scan_row(decoder &d, scan_run &s, int u, short *const *window) {
  if (s.stopped) return 1;  // the whole decode left the scan there
  load_scan(d, s);
  int ok = 1;
  if (s.scan_n == 1) {
    const int n = s.order[0];
    const component &c = d.comp[n];
    const int w = (c.x + 7) >> 3, j0 = u * c.v, j1 = std::min(j0 + c.v, (c.y + 7) >> 3);
    for (int j = j0; j < j1 && ok && !d.scan_stopped; ++j)
      for (int i = 0; i < w; ++i) {
        short *data = window[n] + 64 * (i + size_t(j - j0) * c.coeff_w);
        ok = s.spec_start == 0 ? decode_block_prog_dc(d, data, s.dc[n]->h, n)
                               : decode_block_prog_ac(d, data, s.ac[n]->h, s.ac[n]->fast_ac);
        if (!ok || !restart_check(d)) break;
      }
  } else {
    for (int i = 0; i < d.mcu_x && ok; ++i) {
      for (int k = 0; k < s.scan_n && ok; ++k) {
        const int n = s.order[k];
        const component &c = d.comp[n];
        for (int y = 0; y < c.v && ok; ++y)
          for (int x = 0; x < c.h && ok; ++x) {
            short *data = window[n] + 64 * ((i * c.h + x) + size_t(y) * c.coeff_w);
            ok = decode_block_prog_dc(d, data, s.dc[n]->h, n);
          }
      }
      if (ok && !restart_check(d)) break;
    }
  }
  save_scan(d, s);
  return ok;
}

// A baseline scan over MCU row u into the ring slots base[k] (the row's
// first sample row of each component), its tables put where decode_mcu
// takes them. Returns 0 on failure.
int run_baseline_scan_row(decoder &d, prog_scans &p, scan_run &s, int u,
                          unsigned char *const *base) {
  if (s.stopped) return 1;
  load_scan(d, s);
  memcpy(d.dequant, s.dequant, sizeof d.dequant);
  for (int k = 0; k < s.scan_n; ++k) {
    const int n = s.order[k];
    component &c = d.comp[n];
    c.hd = c.ha = n;
    if (p.loaded[n] != s.dc[n]) d.huff_dc[n] = s.dc[n]->h, p.loaded[n] = s.dc[n];
    if (p.loaded[4 + n] != s.ac[n]) {
      d.huff_ac[n] = s.ac[n]->h;
      memcpy(d.fast_ac[n], s.ac[n]->fast_ac, sizeof d.fast_ac[n]);
      p.loaded[4 + n] = s.ac[n];
    }
  }
  int ok = 1;
  if (s.scan_n == 1) {
    const int n = s.order[0];
    const component &c = d.comp[n];
    const int j0 = u * c.v, j1 = std::min(j0 + c.v, (c.y + 7) >> 3);
    for (int j = j0; j < j1 && ok && !d.scan_stopped; ++j)
      ok = decode_block_row(d, n, base[n] + static_cast<size_t>(c.w2) * (j - j0) * 8);
  } else {
    ok = decode_mcu_row(d, base);
  }
  save_scan(d, s);
  return ok;
}

// After the last MCU row: whether every scan's reader stopped where the
// first pass went on, with no data cut short, so the whole decode reads the
// same scans, tables and pixels.
bool scans_end_as_planned(decoder &d, prog_scans &p) {
  for (int i = 0; i < p.count; ++i) {
    const scan_run &s = p.scan[i];
    load_scan(d, s);
    if (d.truncated || (!d.scan_stopped && (d.mcus_left != 0 || ran_out(d)))) return false;
    const int m = marker_after_scan(d);
    if (m != s.next_marker || d.pos != s.next_pos) return false;
  }
  return true;
}

// Opens the band reader on a file of several scans (or a progressive one)
// read an MCU row at a time; nullptr (*why set) where the first pass cannot
// plan it or memory runs out.
jpeg_bands *open_windowed(const jpeg_dsp &dsp, const unsigned char *data, size_t n,
                          const char **why) {
  jpeg_bands *b = new_bands(dsp, data, n, true, why);
  if (!b) return nullptr;
  decoder &d = *b->d;
  const auto decline = [&](const char *reason) -> jpeg_bands * {
    *why = reason;
    close_bands(b);
    return nullptr;
  };
  if (!decode_jpeg_header(d)) return decline("a header the whole decode judges");
  if (!output_size_valid(d)) return decline("too large for one buffer");
  b->scans = static_cast<prog_scans *>(VELLUM_CALLOC(1, sizeof(prog_scans)));
  if (!b->scans) return decline("outofmem");
  prog_scans &p = *b->scans;
  if (!plan_scans(d, p)) return decline("scans the first pass cannot place");
  if (!d.progressive) {
    if (p.count > kMaxBaselineScans) return decline("many baseline scans");
    const table_copy *tables[8] = {};
    for (int i = 0; i < p.count; ++i)
      for (int k = 0; k < p.scan[i].scan_n; ++k) {
        const int n = p.scan[i].order[k];
        for (const auto &[slot, t] : {std::pair{n, p.scan[i].dc[n]}, {4 + n, p.scan[i].ac[n]}}) {
          if (tables[slot] && tables[slot] != t) return decline("a component's tables change");
          tables[slot] = t;
        }
      }
  }
  for (int k = 0; k < d.img_n; ++k) {
    component &c = d.comp[k];
    c.coeff_w = c.w2 / 8;
    // A baseline file's scans write samples, into the ring slots.
    if (d.progressive)
      b->window[k] = static_cast<short *>(
          VELLUM_MALLOC(static_cast<size_t>(c.coeff_w) * c.v * 64 * sizeof(short)));
    b->linebuf[k] = static_cast<unsigned char *>(VELLUM_MALLOC(static_cast<size_t>(d.img_x) + 3));
    b->src.unit_h[k] = c.v * 8;
    b->src.slot_size[k] = static_cast<size_t>(c.w2) * c.v * 8;
    // Zero-filled: samples outside the component's blocks stay 0, as in
    // the whole decode's planes.
    b->ring[k] = static_cast<unsigned char *>(VELLUM_CALLOC(b->src.slot_size[k], 2));
    if ((d.progressive && !b->window[k]) || !b->linebuf[k] || !b->ring[k])
      return decline("outofmem");
    b->src.base[k] = b->ring[k];
  }
  b->from_coeff = true;
  b->units = d.mcu_y;
  setup_resamplers(d, b->res);
  return b;
}

// MCU row u of a file read a row at a time, into the ring slots base[k]:
// every scan over its blocks (a progressive file's then transformed).
// Returns 0 where a scan fails.
int decode_window_unit(jpeg_bands &b, int u, unsigned char *const *base) {
  decoder &d = *b.d;
  prog_scans &p = *b.scans;
  if (!d.progressive) {
    // Zeros where no scan writes, as in the whole decode's planes; a later
    // scan of a component writes over an earlier one.
    for (int k = 0; k < d.img_n; ++k) memset(base[k], 0, b.src.slot_size[k]);
    for (int i = 0; i < p.count; ++i)
      if (!run_baseline_scan_row(d, p, p.scan[i], u, base)) return 0;
    return 1;
  }
  for (int k = 0; k < d.img_n; ++k) {
    const component &c = d.comp[k];
    memset(b.window[k], 0, static_cast<size_t>(c.coeff_w) * c.v * 64 * sizeof(short));
  }
  for (int i = 0; i < p.count; ++i)
    if (!run_scan_row(d, p.scan[i], u, b.window)) return 0;
  for (int k = 0; k < d.img_n; ++k) {
    const component &c = d.comp[k];
    const int rows = std::min((u + 1) * c.v, (c.y + 7) >> 3) - u * c.v;
    if (rows > 0) transform_block_rows(d, c, b.window[k], rows, base[k]);
  }
  return 1;
}

// Opens the band reader. Returns nullptr with *why set (and *stb_why the
// stb reason when the file is one stb refuses) when it declines. A file
// whose rows need every scan first is read whole at the open when
// `after_scans` is set, declined otherwise.
jpeg_bands *open_bands(const jpeg_dsp &dsp, const unsigned char *data, size_t n, const char **why,
                       const char **stb_why, bool after_scans) {
  *stb_why = nullptr;
  jpeg_bands *b = new_bands(dsp, data, n, true, why);
  if (!b) return nullptr;
  decoder &d = *b->d;
  const auto decline = [&](const char *reason) -> jpeg_bands * {
    *why = reason;
    close_bands(b);
    return nullptr;
  };
  if (!decode_jpeg_header(d)) {
    // stb fails on the same header, for the same reason (or for none).
    *stb_why = d.err;
    return decline(d.err ? d.err : "a header stb refuses");
  }
  const auto needs_every_scan = [&](const char *reason) -> jpeg_bands * {
    if (!after_scans) return decline(reason);
    close_bands(b);
    if (jpeg_bands *w = open_windowed(dsp, data, n, why)) return w;
    return open_after_scans(dsp, data, n, why);
  };
  if (d.progressive) return needs_every_scan("progressive JPEG");
  if (!output_size_valid(d)) return decline("too large for one buffer");
  // Markers up to the first scan, as stb reads them.
  int m = get_marker(d);
  while (m != 0xDA) {
    if (m == 0xD9 || m == 0xDC || m == kNoMarker)
      return decline("no scan before the end of the header");
    if (!process_marker(d, m)) return decline("a marker before the scan stb refuses");
    m = get_marker(d);
  }
  if (!process_scan_header(d)) return decline("a scan header stb refuses");
  // Every component once (a scan may name one twice and leave another out).
  unsigned seen = 0;
  for (int k = 0; k < d.scan_n; ++k) seen |= 1u << d.order[k];
  if (d.scan_n != d.img_n || seen != (1u << d.img_n) - 1)
    return needs_every_scan("a scan of only some components");
  // stb decodes a later scan over the first, and converts the colours at
  // the end, with what APP0 (JFIF) and APP14 (Adobe) segments after the scan
  // say: such files are decoded whole.
  const auto later_scan = [](int m) { return m == 0xDA; };
  const auto later_scan_or_colour = [](int m) { return m == 0xDA || m == 0xE0 || m == 0xEE; };
  if (has_marker_bytes(data, n, d.pos, d.img_n == 1 ? +later_scan : +later_scan_or_colour))
    return needs_every_scan("more than one scan, or colour segments after the scan");
  for (int k = 0; k < d.img_n; ++k) {
    component &c = d.comp[k];
    const int uh = d.scan_n == 1 ? 8 : c.v * 8;
    b->src.unit_h[k] = uh;
    b->src.slot_size[k] = static_cast<size_t>(c.w2) * uh;
    b->ring[k] = static_cast<unsigned char *>(VELLUM_MALLOC(b->src.slot_size[k] * 2));
    b->linebuf[k] = static_cast<unsigned char *>(VELLUM_MALLOC(static_cast<size_t>(d.img_x) + 3));
    if (!b->ring[k] || !b->linebuf[k]) return decline("outofmem");
    b->src.base[k] = b->ring[k];
  }
  b->units = d.scan_n == 1 ? (d.comp[0].y + 7) >> 3 : d.mcu_y;
  setup_resamplers(d, b->res);
  jpeg_reset(d);
  d.scan_stopped = false;
  d.mcus_left = scan_mcus(d);
  for (int k = 0; k < d.img_n; ++k) d.comp[k].scanned = true;
  return b;
}

// Decodes the next unit into its ring slot; a scan stb has left leaves zeros.
int decode_unit(jpeg_bands &b) {
  decoder &d = *b.d;
  const int u = b.decoded;
  unsigned char *base[4] = {};
  for (int k = 0; k < d.img_n; ++k) base[k] = b.ring[k] + b.src.slot_size[k] * (u & 1);
  if (b.scans) {
    if (!decode_window_unit(b, u, base)) return 0;
    ++b.decoded;
    return 1;
  }
  if (b.from_coeff) {
    // MCU row u of every component, from its coefficients.
    for (int k = 0; k < d.img_n; ++k) {
      component &c = d.comp[k];
      const int j0 = u * c.v, j1 = std::min((u + 1) * c.v, (c.y + 7) >> 3);
      if (j0 < j1)
        transform_block_rows(d, c, c.coeff + 64 * size_t(j0) * c.coeff_w, j1 - j0, base[k]);
    }
    ++b.decoded;
    return 1;
  }
  if (!d.scan_stopped) {
    const int ok = d.scan_n == 1 ? decode_block_row(d, 0, base[0]) : decode_mcu_row(d, base);
    if (!ok) return 0;
    // What a stopped scan leaves of this unit is 0, as in stb's planes.
    if (d.scan_stopped)
      for (int k = 0; k < d.img_n; ++k) {
        const component &c = d.comp[k];
        const int x0 = d.stop_col * (d.scan_n == 1 ? 8 : c.h * 8);
        for (int r = 0; r < b.src.unit_h[k]; ++r)
          memset(base[k] + static_cast<size_t>(c.w2) * r + x0, 0, static_cast<size_t>(c.w2 - x0));
      }
  } else {
    for (int k = 0; k < d.img_n; ++k) memset(base[k], 0, b.src.slot_size[k]);
  }
  ++b.decoded;
  if (b.decoded == b.units && !d.scan_stopped && ran_out(d)) d.truncated = true;
  return 1;
}

// After the scan: the rest of the file as stb reads it.
int finish_tail(jpeg_bands &b) {
  decoder &d = *b.d;
  b.tail_done = true;
  if (b.scans) return scans_end_as_planned(d, *b.scans);
  const int r = decode_rest(d, marker_after_scan(d));
  return r != 0;
}

int read_bands(jpeg_bands *b, unsigned char *out, size_t stride, int max_rows, const char **why) {
  decoder &d = *b->d;
  // A file read a row at a time that fails or ends otherwise than planned
  // gives no more rows: the whole decode decides.
  const auto give_up = [&] {
    b->gave_up = true;
    return 0;
  };
  if (b->gave_up) return 0;
  int rows = 0;
  while (rows < max_rows && b->next_row < d.img_y) {
    for (int k = 0; k < d.img_n && !b->from_planes; ++k) {
      const int need = next_needed_row(b->res[k]) / b->src.unit_h[k];
      while (b->decoded <= need) {
        if (!decode_unit(*b)) {
          if (b->scans) return give_up();
          *why = d.err;
          return -1;
        }
      }
    }
    if (b->decoded == b->units && !b->tail_done && !finish_tail(*b)) {
      if (b->scans) return give_up();
      *why = d.err;
      return -1;
    }
    emit_row(d, b->res, b->src, b->linebuf, out + stride * rows);
    ++rows;
    ++b->next_row;
  }
  return rows;
}

}  // namespace

jpeg_bands *jpeg_bands_open(const unsigned char *data, size_t n, const char **why) {
  return jpeg_bands_open_with(jpeg_dsp_best(), data, n, why);
}

jpeg_bands *jpeg_bands_open_with(const jpeg_dsp &dsp, const unsigned char *data, size_t n,
                                 const char **why) {
  const char *stb_why = nullptr;
  return open_bands(dsp, data, n, why, &stb_why, true);
}

int jpeg_bands_width(const jpeg_bands *d) { return d->d->img_x; }
int jpeg_bands_height(const jpeg_bands *d) { return d->d->img_y; }

int jpeg_bands_read(jpeg_bands *d, unsigned char *out, size_t stride, int max_rows,
                    const char **why) {
  if (max_rows < 1) return 0;
  const int r = read_bands(d, out, stride, max_rows, why);
  if (r < 0 && !*why) *why = "corrupt JPEG";
  return r;
}

bool jpeg_bands_truncated(const jpeg_bands *d) { return d->scans ? d->gave_up : d->d->truncated; }

bool jpeg_bands_row_at_a_time(const jpeg_bands *d) { return d->scans != nullptr; }

void jpeg_bands_close(jpeg_bands *d) { close_bands(d); }

// --- whole images ----------------------------------------------------------

unsigned char *decode_jpeg_rgba_with(const jpeg_dsp &dsp, const unsigned char *data, size_t n,
                                     int *w, int *h, bool *truncated, const char **why) {
  *why = nullptr;
  *truncated = false;
  // A file with one scan of every component goes through the band reader:
  // two MCU rows of samples instead of whole planes.
  const char *band_why = nullptr, *stb_why = nullptr;
  if (jpeg_bands *b = open_bands(dsp, data, n, &band_why, &stb_why, false)) {
    const decoder &d = *b->d;
    const size_t stride = static_cast<size_t>(d.img_x) * 4;
    unsigned char *out = static_cast<unsigned char *>(VELLUM_MALLOC(stride * d.img_y));
    if (!out) {
      close_bands(b);
      *why = "outofmem";
      return nullptr;
    }
    int done = 0;
    while (done < d.img_y) {
      const int r = read_bands(b, out + stride * done, stride, d.img_y - done, why);
      if (r <= 0) break;
      done += r;
    }
    // A failure without stb's reason is left to stb (*why stays nullptr).
    if (done < d.img_y || !b->tail_done) {
      VELLUM_FREE(out);
      close_bands(b);
      return nullptr;
    }
    *w = d.img_x;
    *h = d.img_y;
    *truncated = d.truncated;
    close_bands(b);
    return out;
  }
  // What the band reader refused in the header, stb refuses the same way.
  if (stb_why) {
    *why = stb_why;
    return nullptr;
  }

  decoder *dp = new_decoder(dsp, data, n, false);
  if (!dp) {
    *why = "outofmem";
    return nullptr;
  }
  decoder &d = *dp;
  d.restart_interval = 0;
  if (!decode_jpeg_header(d) || !decode_rest(d, get_marker(d))) {
    *why = d.err;  // nullptr: stb gives no reason of its own; it decides
    delete_decoder(dp);
    return nullptr;
  }
  if (!output_size_valid(d)) {
    delete_decoder(dp);
    return nullptr;
  }
  for (int k = 0; k < d.img_n; ++k)
    if (!d.comp[k].scanned && d.ended_at_eof) d.truncated = true;
  resampler res[4];
  setup_resamplers(d, res);
  unsigned char *linebuf[4] = {};
  row_source src = {};
  bool ok = true;
  for (int k = 0; k < d.img_n; ++k) {
    src.base[k] = d.comp[k].data;
    linebuf[k] = static_cast<unsigned char *>(VELLUM_MALLOC(static_cast<size_t>(d.img_x) + 3));
    if (!linebuf[k]) ok = false;
  }
  const size_t stride = static_cast<size_t>(d.img_x) * 4;
  unsigned char *out = ok ? static_cast<unsigned char *>(VELLUM_MALLOC(stride * d.img_y)) : nullptr;
  if (out)
    for (int j = 0; j < d.img_y; ++j) emit_row(d, res, src, linebuf, out + stride * j);
  for (unsigned char *l : linebuf) VELLUM_FREE(l);
  if (!out) {
    *why = "outofmem";
    delete_decoder(dp);
    return nullptr;
  }
  *w = d.img_x;
  *h = d.img_y;
  *truncated = d.truncated;
  delete_decoder(dp);
  return out;
}

unsigned char *decode_jpeg_rgba(const unsigned char *data, size_t n, int *w, int *h,
                                bool *truncated, const char **why) {
  return decode_jpeg_rgba_with(jpeg_dsp_best(), data, n, w, h, truncated, why);
}

}  // namespace vellum
