#include "encode_png_stb.h"

#include <climits>
#include <cstring>

#include "encode.h"
#include "hooks.h"
#include "image.h"

#if VELLUM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace vellum {
namespace {

// --- Checksums -------------------------------------------------------------------

#if !VELLUM_HAVE_LIBDEFLATE
struct crc_tables {
  uint32_t t[8][256];
};
constexpr crc_tables make_crc_tables() {
  crc_tables c{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int k = 0; k < 8; ++k) v = (v >> 1) ^ (0xEDB88320u & (0u - (v & 1)));
    c.t[0][i] = v;
  }
  for (int s = 1; s < 8; ++s)
    for (int i = 0; i < 256; ++i) c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 255];
  return c;
}
constexpr crc_tables kCrc = make_crc_tables();
#endif

inline void put_be32(unsigned char *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// --- Row filters --------------------------------------------------------------------

// stb_image_write's Paeth predictor.
inline int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline uint32_t cost_of(int v) {
  const int s = int8_t(uint8_t(v));
  return uint32_t(s < 0 ? -s : s);
}

// The sums stb compares for the five filters of one row: each filtered byte
// taken as signed, its absolute value added. `prior` is the row above, all
// zero for the first row, which gives stb's first-row filters. stb adds in
// int; the sums wrap as its additions do.
template <int N>
void filter_costs(const uint8_t *z, const uint8_t *prior, int len, int32_t cost[5]) {
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (int i = 0; i < N; ++i) {
    const int x = z[i], b = prior[i];
    s0 += cost_of(x);
    s1 += cost_of(x);
    s2 += cost_of(x - b);
    s3 += cost_of(x - (b >> 1));
    s4 += cost_of(x - b);
  }
  for (int i = N; i < len; ++i) {
    const int x = z[i], a = z[i - N], b = prior[i], c = prior[i - N];
    s0 += cost_of(x);
    s1 += cost_of(x - a);
    s2 += cost_of(x - b);
    s3 += cost_of(x - ((a + b) >> 1));
    s4 += cost_of(x - paeth(a, b, c));
  }
  const uint32_t s[5] = {s0, s1, s2, s3, s4};
  for (int k = 0; k < 5; ++k) cost[k] = int32_t(s[k]);
}

// One row filtered with `type` into out.
template <int N>
void filter_row(int type, const uint8_t *__restrict z, const uint8_t *__restrict prior, int len,
                uint8_t *__restrict out) {
  switch (type) {
    case 0:
      memcpy(out, z, size_t(len));
      break;
    case 1:
      for (int i = 0; i < N; ++i) out[i] = z[i];
      for (int i = N; i < len; ++i) out[i] = uint8_t(z[i] - z[i - N]);
      break;
    case 2:
      for (int i = 0; i < len; ++i) out[i] = uint8_t(z[i] - prior[i]);
      break;
    case 3:
      for (int i = 0; i < N; ++i) out[i] = uint8_t(z[i] - (prior[i] >> 1));
      for (int i = N; i < len; ++i) out[i] = uint8_t(z[i] - ((z[i - N] + prior[i]) >> 1));
      break;
    default:
      for (int i = 0; i < N; ++i) out[i] = uint8_t(z[i] - prior[i]);
      for (int i = N; i < len; ++i)
        out[i] = uint8_t(z[i] - paeth(z[i - N], prior[i], prior[i - N]));
      break;
  }
}

// Filters one row as stb does into out: its filter type byte, then the row
// filtered with the filter of the smallest sum (the first of them on a tie).
template <int N>
void filter_one_row(const uint8_t *z, const uint8_t *prior, int len, uint8_t *out) {
  int32_t cost[5];
  filter_costs<N>(z, prior, len, cost);
  int best = 0;
  int32_t best_cost = 0x7fffffff;
  for (int k = 0; k < 5; ++k)
    if (cost[k] < best_cost) {
      best_cost = cost[k];
      best = k;
    }
  out[0] = uint8_t(best);
  filter_row<N>(best, z, prior, len, out + 1);
}

uint32_t adler32_update(uint32_t adler, const unsigned char *data, size_t size);

// The data to deflate, seen through a window: a whole buffer, or the
// filtered image made a few rows at a time into a buffer that keeps the
// 32767 bytes matches reach back and the 259 they reach ahead. `view` holds
// the stream's bytes [base, end).
struct source {
  const unsigned char *view = nullptr;
  int base = 0, end = 0;
  // The rows still to filter, when filtering.
  unsigned char *store = nullptr;
  size_t cap = 0;
  const uint8_t *pixels = nullptr, *zero = nullptr;
  int stride = 0, len = 0, height = 0, next_row = 0;
  void (*filter)(const uint8_t *z, const uint8_t *prior, int len, uint8_t *out) = nullptr;
  uint32_t adler = 1;  // of the rows filtered so far
  // Rows from a band source instead of `pixels`: the current band's next
  // row and how many are left, the row above it, and a copy of the last row
  // of the band before (the source reuses its buffer).
  const band_source *bands = nullptr;
  const uint8_t *band_next = nullptr, *above = nullptr;
  int band_left = 0;
  uint8_t *last = nullptr;
  bool failed = false;  // the band source failed: no more rows

  // The next row to filter and the row above it.
  bool next_band_row(const uint8_t **z, const uint8_t **prior) {
    if (band_left == 0) {
      if (next_row) memcpy(last, above, size_t(len));
      const unsigned char *rows = nullptr;
      const int n = bands->next(bands->ctx, &rows);
      if (n <= 0 || n > height - next_row) return false;
      band_next = rows;
      band_left = n;
      above = next_row ? last : zero;
    }
    *z = band_next;
    *prior = above;
    above = band_next;
    band_next += len;
    --band_left;
    return true;
  }
  // Filters rows after `end` while a whole one fits.
  void fill() {
    const size_t row = size_t(len) + 1;
    while (next_row < height && size_t(end - base) + row <= cap) {
      unsigned char *o = store + (end - base);
      const uint8_t *z, *prior;
      if (bands) {
        if (failed || !next_band_row(&z, &prior)) {
          failed = true;
          return;
        }
      } else {
        z = pixels + size_t(stride) * size_t(next_row);
        prior = next_row ? z - stride : zero;
      }
      filter(z, prior, len, o);
      adler = adler32_update(adler, o, row);
      end += int(row);
      ++next_row;
    }
  }
  // Drops the bytes before `keep` and fills the room.
  void slide(int keep) {
    memmove(store, store + (keep - base), size_t(end - keep));
    base = keep;
    fill();
  }
  // Starts the rows again from the first.
  void restart() {
    base = end = next_row = 0;
    adler = 1;
    if (bands) {
      band_left = 0;
      if (!bands->rewind || !bands->rewind(bands->ctx)) failed = true;
    }
    fill();
  }
};

// --- Deflate --------------------------------------------------------------------

constexpr int kHashBuckets = 16384;

#ifdef VELLUM_PNG_WINDOW_ROOM
constexpr size_t kWindowRoom = VELLUM_PNG_WINDOW_ROOM;
#else
constexpr size_t kWindowRoom = size_t(1) << 20;
#endif

// stb_image_write's hash of the three bytes at p, as a bucket.
inline uint32_t stb_hash(const unsigned char *p) {
  uint32_t h = uint32_t(p[0]) + (uint32_t(p[1]) << 8) + (uint32_t(p[2]) << 16);
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h & (kHashBuckets - 1);
}

// How many of the first `limit` bytes at a and b agree.
inline int match_length(const unsigned char *a, const unsigned char *b, int limit) {
  int k = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; k + 8 <= limit; k += 8) {
    const uint64_t d = load64(a + k) ^ load64(b + k);
    if (d) return k + (__builtin_ctzll(d) >> 3);
  }
#endif
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

inline unsigned reverse_bits(unsigned code, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// A code as it enters the bit stream: its bits, least significant first,
// and how many.
struct bit_code {
  uint32_t bits;
  uint32_t count;
};

// The fixed Huffman codes of the literals, and of each match length (3 to
// 258) with its extra bits, as stb writes them.
struct fixed_codes {
  bit_code literal[256];
  bit_code length[259];
};

constexpr unsigned short kLengthBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                          15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
constexpr unsigned char kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

constexpr bit_code huffman(int n) {
  unsigned code = 0;
  int bits = 0;
  if (n <= 143) code = 0x30 + n, bits = 8;
  else if (n <= 255) code = 0x190 + n - 144, bits = 9;
  else if (n <= 279) code = n - 256, bits = 7;
  else code = 0xc0 + n - 280, bits = 8;
  unsigned r = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return {r, uint32_t(bits)};
}

constexpr fixed_codes make_fixed_codes() {
  fixed_codes f{};
  for (int n = 0; n < 256; ++n) f.literal[n] = huffman(n);
  for (int len = 3; len <= 258; ++len) {
    int j = 0;
    while (len > kLengthBase[j + 1] - 1) ++j;
    const bit_code h = huffman(j + 257);
    f.length[len] = {h.bits | (uint32_t(len - kLengthBase[j]) << h.count),
                     h.count + kLengthExtra[j]};
  }
  return f;
}
constexpr fixed_codes kFixed = make_fixed_codes();

// A distance (1 to 32768) as it enters the stream: its 5-bit code, then its
// extra bits.
inline bit_code distance_code(int d) {
  if (d <= 4) return {reverse_bits(unsigned(d - 1), 5), 5};
  const unsigned v = unsigned(d - 1);
  const int e = 31 - __builtin_clz(v);  // 2 .. 14
  const unsigned code = 2 * unsigned(e) + ((v >> (e - 1)) & 1);
  const unsigned extra = v & ((1u << (e - 1)) - 1);
  return {reverse_bits(code, 5) | (extra << 5), uint32_t(5 + e - 1)};
}

struct bit_writer;

// Where the band form's compressed bytes go as the buffer fills: drain()
// hands over what the buffer holds, false once the stream has grown past
// stb's stored-blocks threshold (nothing more is then handed over).
struct stream_spill {
  const png_band_out *out;
  unsigned char *start;  // the buffer
  uint64_t handed = 2;   // stream bytes handed over, the zlib header's two counted
  uint64_t threshold;
  uint32_t crc;  // of the IDAT chunk so far
  bool drain(bit_writer &w);
};

// Bits into the stream, least significant first, 32 at a time.
struct bit_writer {
  unsigned char *o;
  uint64_t buf = 0;
  uint32_t count = 0;
  void put(uint32_t bits, uint32_t n) {
    buf |= uint64_t(bits) << count;
    count += n;
    if (count >= 32) {
      const uint32_t word = uint32_t(buf);
      const unsigned char le[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                   uint8_t(word >> 24)};
      memcpy(o, le, 4);
      o += 4;
      buf >>= 32;
      count -= 32;
    }
  }
  // Pads with zero bits to a byte boundary and writes what is held.
  void finish() {
    while (count > 0) {
      *o++ = uint8_t(buf);
      buf >>= 8;
      count = count > 8 ? count - 8 : 0;
    }
  }
};

// The hash table: per bucket, up to 2 * quality positions, oldest first (at
// quality 8, one cache line per bucket), and the counts apart (16 KiB).
struct hash_table {
  int32_t *slots;
  uint8_t *count;
  int cap;
};

bool stream_spill::drain(bit_writer &w) {
  const size_t n = size_t(w.o - start);
  if (handed + n > threshold) return false;
  crc = png_crc32_fast(crc, start, n);
  out->put(out->ctx, start, n);
  handed += n;
  w.o = start;
  return true;
}

// stb's fixed-Huffman block of data, written from w.o on. Stops early once
// more than `limit` bytes have been written (stb then stores the data
// instead): returns false then. With a spill, `limit` is the end of its
// buffer, which is drained whenever it is passed, and the stop is the
// spill's. Returns false too when the source fails.
bool compress_fixed(source &src, int size, int quality, const hash_table &t, bit_writer &w,
                    const unsigned char *limit, stream_spill *spill = nullptr) {
  w.put(1, 1);  // BFINAL
  w.put(1, 2);  // fixed Huffman codes
  int i = 0;
  // Position p's byte is win[p - base] while p lies in [base, src.end).
  const unsigned char *win = src.view;
  int base = src.base;
  uint32_t h = size > 3 ? stb_hash(win) : 0;
  while (i < size - 3) {
    if (w.o > limit && !(spill && spill->drain(w))) return false;
    if (i + 262 > src.end && src.end < size) {
      src.slide(i - 32767 > base ? i - 32767 : base);
      if (src.failed) return false;
      win = src.view;
      base = src.base;
    }
    const unsigned char *cur = win + (i - base);
    // The bucket of the next position is fetched while this one is searched.
    const uint32_t h_next = stb_hash(cur + 1);  // i + 3 < size
    __builtin_prefetch(t.slots + size_t(h_next) * size_t(t.cap));
    // The longest match at i among the bucket's positions within 32767
    // bytes; stb takes the last (newest) one of the longest.
    int32_t *list = t.slots + size_t(h) * size_t(t.cap);
    int n = t.count[h];
    const int limit_here = size - i < 258 ? size - i : 258;
    int best = 2, best_pos = -1;
    for (int j = n - 1; j >= 0 && best < limit_here; --j) {
      const int p = list[j];
      if (p <= i - 32768) break;  // older positions are further still
      const unsigned char *q = win + (p - base);
      if (q[best] != cur[best]) continue;
      const int d = match_length(q, cur, limit_here);
      if (d > best) best = d, best_pos = p;
    }
    // The bucket drops its older half when full, then takes i.
    if (n == t.cap) {
      memmove(list, list + quality, sizeof(int32_t) * size_t(quality));
      n = quality;
    }
    list[n] = i;
    t.count[h] = uint8_t(n + 1);

    if (best_pos >= 0) {
      // stb's lazy rule: a longer match at i + 1 (within 32766 bytes of i)
      // makes the byte at i a literal.
      const unsigned char *next = cur + 1;
      const int32_t *list1 = t.slots + size_t(h_next) * size_t(t.cap);
      const int limit_next = size - i - 1 < 258 ? size - i - 1 : 258;
      if (best < limit_next) {
        for (int j = t.count[h_next] - 1; j >= 0; --j) {
          const int p = list1[j];
          if (p <= i - 32767) break;
          const unsigned char *q = win + (p - base);
          if (q[best] != next[best]) continue;
          if (match_length(q, next, limit_next) > best) {
            best_pos = -1;
            break;
          }
        }
      }
    }

    if (best_pos >= 0) {
      const bit_code len = kFixed.length[best];
      const bit_code dist = distance_code(i - best_pos);
      w.put(len.bits | (dist.bits << len.count), len.count + dist.count);
      i += best;
      if (i < size - 3) h = stb_hash(cur + best);  // within the 262 bytes held
    } else {
      const bit_code lit = kFixed.literal[cur[0]];
      w.put(lit.bits, lit.count);
      ++i;
      h = h_next;
    }
  }
  if (src.end < size) src.slide(i > src.base ? i : src.base);
  if (src.failed) return false;
  for (; i < size; ++i) {
    const bit_code lit = kFixed.literal[src.view[i - src.base]];
    w.put(lit.bits, lit.count);
  }
  w.put(0, 7);  // end of block
  w.finish();
  return spill ? spill->drain(w) : w.o <= limit;
}

}  // namespace

uint32_t png_crc32_fast(uint32_t crc, const unsigned char *data, size_t size) {
#if VELLUM_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, data, size);
#else
  // Slice by 8.
  uint32_t c = ~crc;
  for (; size >= 8; size -= 8, data += 8) {
    const uint32_t lo = c ^ (uint32_t(data[0]) | uint32_t(data[1]) << 8 |
                             uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24);
    c = kCrc.t[7][lo & 255] ^ kCrc.t[6][(lo >> 8) & 255] ^ kCrc.t[5][(lo >> 16) & 255] ^
        kCrc.t[4][lo >> 24] ^ kCrc.t[3][data[4]] ^ kCrc.t[2][data[5]] ^ kCrc.t[1][data[6]] ^
        kCrc.t[0][data[7]];
  }
  for (; size; --size, ++data) c = (c >> 8) ^ kCrc.t[0][(c ^ *data) & 255];
  return ~c;
#endif
}

namespace {

uint32_t adler32_update(uint32_t adler, const unsigned char *data, size_t size) {
#if VELLUM_HAVE_LIBDEFLATE
  return libdeflate_adler32(adler, data, size);
#else
  // Sums of up to 5552 bytes cannot overflow 32 bits before the reduction.
  uint32_t s1 = adler & 0xffff, s2 = adler >> 16;
  while (size) {
    size_t n = size < 5552 ? size : 5552;
    size -= n;
    for (; n >= 4; n -= 4, data += 4) {
      s1 += data[0];
      s2 += s1;
      s1 += data[1];
      s2 += s1;
      s1 += data[2];
      s2 += s1;
      s1 += data[3];
      s2 += s1;
    }
    for (; n; --n) s2 += s1 += *data++;
    s1 %= 65521;
    s2 %= 65521;
  }
  return s2 << 16 | s1;
#endif
}


// stb's zlib stream of the source's `size` bytes (see stb_zlib_stream).
unsigned char *zlib_stream_of(source &src, size_t size, size_t *out_size, int quality,
                              size_t front, size_t back) {
  if (size > size_t(INT_MAX) || quality > 127) return nullptr;
  if (quality < 5) quality = 5;
  const int len = int(size);
  // stb stores the data when its stream comes out longer than this (the
  // two header bytes counted, the Adler-32 not).
  const uint64_t stored_blocks = (uint64_t(size) + 32766) / 32767;
  const uint64_t threshold = uint64_t(size) + 2 + stored_blocks * 5;
  // The stream is kept to the threshold, plus the few words the writer may
  // put past it before it stops, plus the Adler-32.
  const uint64_t room = uint64_t(front) + threshold + 16 + 4 + uint64_t(back);
  if (room > uint64_t(SIZE_MAX)) return nullptr;
  unsigned char *out = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(room)));
  if (!out) return nullptr;
  unsigned char *const z = out + front;
  z[0] = 0x78;  // deflate, 32K window
  z[1] = 0x5e;  // FLEVEL 1

  // The buckets start on a cache line.
  hash_table t;
  t.cap = 2 * quality;
  void *const slots = VELLUM_MALLOC(sizeof(int32_t) * size_t(kHashBuckets) * size_t(t.cap) + 64);
  t.count = static_cast<uint8_t *>(VELLUM_CALLOC(kHashBuckets, 1));
  if (!slots || !t.count) {
    VELLUM_FREE(slots);
    VELLUM_FREE(t.count);
    VELLUM_FREE(out);
    return nullptr;
  }
  t.slots = reinterpret_cast<int32_t *>((reinterpret_cast<uintptr_t>(slots) + 63) & ~uintptr_t(63));
  bit_writer w;
  w.o = z + 2;
  const bool compressed = compress_fixed(src, len, quality, t, w, z + threshold);
  VELLUM_FREE(slots);
  VELLUM_FREE(t.count);

  size_t n = size_t(w.o - z);
  if (!compressed) {
    // Stored blocks of at most 32767 bytes, the rows filtered again.
    if (src.store) src.restart();
    n = 2;
    for (int j = 0; j < len;) {
      const int block = len - j < 32767 ? len - j : 32767;
      if (j + block > src.end) src.slide(j);
      z[n] = j + block == len;
      z[n + 1] = uint8_t(block);
      z[n + 2] = uint8_t(block >> 8);
      z[n + 3] = uint8_t(~block);
      z[n + 4] = uint8_t(~block >> 8);
      memcpy(z + n + 5, src.view + (j - src.base), size_t(block));
      n += 5 + size_t(block);
      j += block;
    }
  }
  put_be32(z + n, src.store ? src.adler : adler32_update(1, src.view, size));
  *out_size = n + 4;
  return out;
}

}  // namespace

uint32_t adler32_fast(const unsigned char *data, size_t size) {
  return adler32_update(1, data, size);
}

unsigned char *stb_zlib_stream(const unsigned char *data, size_t size, size_t *out_size,
                               int quality, size_t front, size_t back) {
  if (size > size_t(INT_MAX)) return nullptr;
  source src;
  src.view = data;
  src.end = int(size);
  return zlib_stream_of(src, size, out_size, quality, front, back);
}

int png_write_stb(png_write_func *func, void *context, int width, int height, int comp,
                  const unsigned char *pixels, int stride) {
  if (width <= 0 || height <= 0 || comp < 1 || comp > 4) return 0;
  if (stride == 0) stride = width * comp;
  const uint64_t row = uint64_t(width) * uint64_t(comp) + 1;
  if (row > uint64_t(INT_MAX) || row * uint64_t(height) > uint64_t(INT_MAX)) return 0;
  const size_t len = size_t(row - 1);
  const size_t filtered_size = size_t(row) * size_t(height);

  // The window: the reach back and ahead of a match, two rows, and room so
  // that it slides rarely (the fuzz build makes it slide often).
  source src;
  src.cap = 32767 + 262 + 2 * size_t(row) + kWindowRoom;
  heap_block window(VELLUM_MALLOC(src.cap));
  heap_block zero(VELLUM_CALLOC(1, len));
  if (!window.p || !zero.p) return 0;
  src.store = static_cast<unsigned char *>(window.p);
  src.view = src.store;
  src.pixels = pixels;
  src.zero = static_cast<const uint8_t *>(zero.p);
  src.stride = stride;
  src.len = int(len);
  src.height = height;
  src.filter = comp == 1   ? filter_one_row<1>
               : comp == 2 ? filter_one_row<2>
               : comp == 3 ? filter_one_row<3>
                           : filter_one_row<4>;
  src.restart();

  // The file in one block: signature, IHDR and IDAT's head in front of the
  // stream; IDAT's CRC and IEND behind it.
  constexpr size_t kFront = 8 + 25 + 8, kBack = 4 + 12;
  size_t zlen = 0;
  unsigned char *file = zlib_stream_of(src, filtered_size, &zlen, kStbPngQuality, kFront, kBack);
  window.reset();
  zero.reset();
  if (!file) return 0;
  if (zlen + kFront + kBack > size_t(INT_MAX)) {
    VELLUM_FREE(file);
    return 0;
  }
  static const unsigned char kHead[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                          0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  static const int kColourType[5] = {-1, 0, 4, 2, 6};
  unsigned char *o = file;
  memcpy(o, kHead, 16);
  put_be32(o + 16, uint32_t(width));
  put_be32(o + 20, uint32_t(height));
  o[24] = 8;
  o[25] = uint8_t(kColourType[comp]);
  o[26] = o[27] = o[28] = 0;
  put_be32(o + 29, png_crc32_fast(0, o + 12, 17));
  put_be32(o + 33, uint32_t(zlen));
  memcpy(o + 37, "IDAT", 4);
  o += kFront + zlen;
  put_be32(o, png_crc32_fast(0, file + 37, zlen + 4));
  static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  memcpy(o + 4, kEnd, 12);
  func(context, file, int(kFront + zlen + kBack));
  VELLUM_FREE(file);
  return 1;
}

int png_write_stb_bands(const png_band_out &out, int width, int height,
                        const band_source &bands) {
  if (width <= 0 || height <= 0) return 0;
  const uint64_t row = uint64_t(width) * 4 + 1;
  if (row > uint64_t(INT_MAX) || row * uint64_t(height) > uint64_t(INT_MAX)) return 0;
  const size_t len = size_t(row - 1);
  const int size = int(row * uint64_t(height));

  source src;
  src.cap = 32767 + 262 + 2 * size_t(row) + kWindowRoom;
  constexpr size_t kOutRoom = size_t(1) << 16;
  heap_block window(VELLUM_MALLOC(src.cap));
  heap_block zero(VELLUM_CALLOC(1, len));
  heap_block last(VELLUM_MALLOC(len));
  heap_block zbuf(VELLUM_MALLOC(kOutRoom + 64));
  hash_table t;
  t.cap = 2 * kStbPngQuality;
  heap_block slots(VELLUM_MALLOC(sizeof(int32_t) * size_t(kHashBuckets) * size_t(t.cap) + 64));
  heap_block counts(VELLUM_CALLOC(kHashBuckets, 1));
  if (!window.p || !zero.p || !last.p || !zbuf.p || !slots.p || !counts.p) return 0;
  t.slots = reinterpret_cast<int32_t *>((reinterpret_cast<uintptr_t>(slots.p) + 63) &
                                        ~uintptr_t(63));
  t.count = static_cast<uint8_t *>(counts.p);
  src.store = static_cast<unsigned char *>(window.p);
  src.view = src.store;
  src.zero = static_cast<const uint8_t *>(zero.p);
  src.last = static_cast<uint8_t *>(last.p);
  src.bands = &bands;
  src.len = int(len);
  src.height = height;
  src.filter = filter_one_row<4>;
  src.fill();
  if (src.failed) return 0;

  // Signature, IHDR, IDAT's head (its length patched at the end) and the
  // zlib header.
  static const unsigned char kHead[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                          0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  unsigned char head[43];
  memcpy(head, kHead, 16);
  put_be32(head + 16, uint32_t(width));
  put_be32(head + 20, uint32_t(height));
  head[24] = 8;
  head[25] = 6;
  head[26] = head[27] = head[28] = 0;
  put_be32(head + 29, png_crc32_fast(0, head + 12, 17));
  put_be32(head + 33, 0);
  memcpy(head + 37, "IDAT", 4);
  head[41] = 0x78;
  head[42] = 0x5e;
  out.put(out.ctx, head, sizeof head);
  const uint32_t crc_head = png_crc32_fast(0, head + 37, 6);

  stream_spill spill;
  spill.out = &out;
  spill.start = static_cast<unsigned char *>(zbuf.p);
  spill.threshold = uint64_t(size) + 2 + (uint64_t(size) + 32766) / 32767 * 5;
  spill.crc = crc_head;
  bit_writer w;
  w.o = spill.start;
  const bool compressed =
      compress_fixed(src, size, kStbPngQuality, t, w, spill.start + kOutRoom, &spill);
  if (src.failed) return 0;
  slots.reset();
  counts.reset();
  uint64_t zlen = spill.handed;
  uint32_t crc = spill.crc;
  if (!compressed) {
    // Stored blocks of at most 32767 bytes instead, the rows taken again.
    if (!out.cut(out.ctx, sizeof head)) return 0;
    crc = crc_head;
    src.restart();
    zlen = 2;
    for (int j = 0; j < size;) {
      if (src.failed) return 0;
      const int block = size - j < 32767 ? size - j : 32767;
      if (j + block > src.end) src.slide(j);
      if (src.failed) return 0;
      const unsigned char h[5] = {uint8_t(j + block == size), uint8_t(block), uint8_t(block >> 8),
                                  uint8_t(~block), uint8_t(~block >> 8)};
      const unsigned char *data = src.view + (j - src.base);
      crc = png_crc32_fast(png_crc32_fast(crc, h, 5), data, size_t(block));
      out.put(out.ctx, h, 5);
      out.put(out.ctx, data, size_t(block));
      zlen += 5 + size_t(block);
      j += block;
    }
  }
  zlen += 4;
  if (zlen + 8 + 25 + 8 + 4 + 12 > uint64_t(INT_MAX)) return 0;
  unsigned char tail[20];
  put_be32(tail, src.adler);
  crc = png_crc32_fast(crc, tail, 4);
  put_be32(tail + 4, crc);
  static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  memcpy(tail + 8, kEnd, 12);
  out.put(out.ctx, tail, sizeof tail);
  unsigned char length[4];
  put_be32(length, uint32_t(zlen));
  return out.patch(out.ctx, 33, length, 4) ? 1 : 0;
}

}  // namespace vellum
