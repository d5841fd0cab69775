#include "decode_limits.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vellum {
namespace {

// Safety factor on the ceilings of compressed data (deflate, LZW, JPEG's
// entropy coding and the RLE schemes). These ceilings already assume the
// best compression the format allows, which no encoder reaches on a whole
// image; the factor absorbs any slack in the derivations below.
constexpr uint64_t kCompressedSafety = 2;

// Uncompressed pixel data must be present in full in a complete file. The
// decoders read missing data of a cut file as zeros, so a claim may need up
// to this many times the file's size: a file cut to a quarter of its pixel
// data still decodes.
constexpr uint64_t kTruncatedShare = 4;

// Claims of at most this many pixels (a 1 MiB RGBA image) are left to the
// decoder, whatever the file holds: they cost little, and the decoder's own
// reason for refusing a broken small file says more.
constexpr uint64_t kSmallClaimPixels = uint64_t(1) << 18;

const char *const kClaimTooLarge = "header claims more pixels than the file holds";
const char *const kScanTooShort = "scan claims more blocks than its data holds";
const char *const kTooManyScans = "more scans than the image can use";
const char *const kBadHeight = "header claims an impossible height";

inline uint32_t rd_be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t rd_be32(const unsigned char *p) { return rd_be16(p) << 16 | rd_be16(p + 2); }
inline uint32_t rd_le16(const unsigned char *p) { return uint32_t(p[1]) << 8 | p[0]; }
inline uint32_t rd_le32(const unsigned char *p) { return rd_le16(p + 2) << 16 | rd_le16(p); }
inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
// Products of header fields saturate: a claim beyond 2^64 is simply huge.
inline uint64_t mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }
inline uint64_t mul(uint64_t a, uint64_t b, uint64_t c) { return mul(mul(a, b), c); }

// The first bytes of a file, zero-filled past its end as the decoder reads
// them: a header cut short still makes its claim with zeros.
struct file_head {
  unsigned char h[160];
  file_head(const unsigned char *b, size_t n) {
    const size_t k = std::min(n, sizeof h);
    memcpy(h, b, k);
    memset(h + k, 0, sizeof h - k);
  }
};

// Refuses `need` bytes of uncompressed pixel data from a file of n bytes.
inline const char *raw_claim(uint64_t need, size_t n) {
  return need > kTruncatedShare * uint64_t(n) ? kClaimTooLarge : nullptr;
}

// --- JPEG -------------------------------------------------------------------

// A complete JPEG codes every 8x8 block's DC coefficient at least once, and
// a Huffman code is at least 1 bit: a file of n bytes holds at most 8n
// blocks. Per scan, the entropy-coded data between its header and the next
// marker must hold each block the scan covers:
//   sequential scan:          >= 2 bits per block (DC code + end-of-block code)
//   progressive DC scan:      >= 1 bit per block (first pass or refinement)
//   progressive AC scan:      >= 15 bits per 32767 blocks (the longest
//                             end-of-band run, EOB14 with 14 extra bits)
// The decoder visits every covered block in every scan, even with no data
// left, so the scan checks bound its work by the bytes, not only its memory.
constexpr uint64_t kJpegMaxEobRun = 32767;
constexpr uint64_t kJpegEobRunBits = 15;
// Progressive coding sends each coefficient of a component once, then
// refines it one bit at a time, Ah from at most 13 down to 1: at most 14
// scans cover any one coefficient. A sequential file covers each component
// once; the same cap applies to it, and to small images too.
constexpr int kJpegMaxScansPerCoefficient = 14;

inline const char *jpeg_claim_refusal(const unsigned char *b, size_t n, jpeg_cut *cut) {
  struct component {
    unsigned id, h, v;
    uint64_t blocks;  // the component's own 8x8 blocks
  } comp[4];
  unsigned ncomp = 0, hmax = 1, vmax = 1;
  uint64_t width = 0, height = 0;
  bool have_frame = false, progressive = false, small = false, over_claim = false;
  size_t height_at = 0;
  uint64_t row_blocks = 0;  // the blocks of one MCU row, all components
  unsigned char covered[4][64] = {};
  const uint64_t bits = 8 * uint64_t(n);

  size_t i = 2;
  while (i < n) {
    if (b[i] != 0xFF) {  // the decoder skips stray bytes between segments
      ++i;
      continue;
    }
    while (i < n && b[i] == 0xFF) ++i;
    if (i >= n) break;
    const unsigned marker = b[i++];
    if (marker == 0xD9) break;                                             // end of image
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (i + 2 > n) break;
    const size_t len = rd_be16(b + i);
    if (len < 2) break;
    const unsigned char *seg = b + i + 2;
    const size_t seg_len = std::min<size_t>(len - 2, n - i - 2);
    size_t next = i + len;

    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (have_frame || seg_len < 6) break;  // the decoder refuses a second frame
      height = rd_be16(seg + 1);
      width = rd_be16(seg + 3);
      ncomp = seg[5];
      if ((ncomp != 1 && ncomp != 3 && ncomp != 4) || seg_len < 6 + 3 * size_t(ncomp)) break;
      for (unsigned c = 0; c < ncomp; ++c) {
        comp[c].id = seg[6 + 3 * c];
        comp[c].h = seg[7 + 3 * c] >> 4;
        comp[c].v = seg[7 + 3 * c] & 15;
        if (comp[c].h < 1 || comp[c].h > 4 || comp[c].v < 1 || comp[c].v > 4) return nullptr;
        hmax = std::max(hmax, comp[c].h);
        vmax = std::max(vmax, comp[c].v);
      }
      uint64_t total = 0;
      for (unsigned c = 0; c < ncomp; ++c) {
        const uint64_t cw = ceil_div(width * comp[c].h, hmax), ch = ceil_div(height * comp[c].v, vmax);
        comp[c].blocks = ceil_div(cw, 8) * ceil_div(ch, 8);
        total += comp[c].blocks;
        row_blocks += ceil_div(cw, 8) * comp[c].v;
      }
      small = mul(width, height) <= kSmallClaimPixels;
      // Refused, unless the file turns out to be cut (see the scans).
      over_claim = !small && total > kCompressedSafety * bits;
      height_at = size_t(seg + 1 - b);
      have_frame = true;
      progressive = marker == 0xC2;
    } else if (marker == 0xDA) {
      if (!have_frame || seg_len < 1) break;
      const unsigned ns = seg[0];
      if (ns < 1 || ns > ncomp || seg_len < 4 + 2 * size_t(ns)) break;
      unsigned in_scan[4];
      uint64_t blocks = 0, mcu_blocks = 0;
      for (unsigned k = 0; k < ns; ++k) {
        unsigned c = 0;
        while (c < ncomp && comp[c].id != seg[1 + 2 * k]) ++c;
        if (c == ncomp) return over_claim ? kClaimTooLarge : nullptr;  // an unknown component
        in_scan[k] = c;
        mcu_blocks += comp[c].h * comp[c].v;
      }
      if (ns == 1) {
        blocks = comp[in_scan[0]].blocks;
      } else {
        blocks = ceil_div(width, 8 * hmax) * ceil_div(height, 8 * vmax) * mcu_blocks;
      }
      unsigned ss = seg[1 + 2 * ns], se = seg[2 + 2 * ns];
      if (!progressive) ss = 0, se = 63;
      if (ss > se || se > 63) return over_claim ? kClaimTooLarge : nullptr;  // the decoder refuses
      for (unsigned k = 0; k < ns; ++k)
        for (unsigned q = ss; q <= se; ++q)
          if (++covered[in_scan[k]][q] > kJpegMaxScansPerCoefficient)
            return over_claim ? kClaimTooLarge : kTooManyScans;

      // The entropy-coded data runs to the next marker other than a restart
      // (0xFF 0x00 is a stuffed byte, 0xFF 0xFF a fill byte).
      size_t end = std::min(next, n);
      while (end + 1 < n) {
        // Stretches without an FF byte are skipped whole.
        if (b[end] != 0xFF) {
          const void *ff = memchr(b + end, 0xFF, n - 1 - end);
          end = ff ? size_t(static_cast<const unsigned char *>(ff) - b) : n - 1;
          continue;
        }
        const unsigned x = b[end + 1];
        if (x == 0xFF) {
          end += 1;
          continue;
        }
        if (x == 0x00 || (x >= 0xD0 && x <= 0xD7)) {
          end += 2;
          continue;
        }
        break;
      }
      // A scan that runs to the end of the file is where a cut file ends:
      // it decodes with zeros for what is missing, as the earlier scans
      // plus the image's size allow. Every other scan is complete. A cut
      // file whose frame claims too much holds the rows its last scan's
      // data can hold at the best compression; one that cannot hold a
      // single row of its width is a claim, not a cut file.
      if (end + 1 >= n) {
        if (!over_claim) return nullptr;
        const uint64_t held = kCompressedSafety * 8 * uint64_t(n - std::min(next, n));
        const uint64_t mcu_rows = row_blocks ? held / row_blocks : 0;
        if (mcu_rows == 0) return kClaimTooLarge;
        if (cut) {
          cut->rows = uint32_t(std::min<uint64_t>(mcu_rows * 8 * vmax, height));
          cut->height_at = height_at;
        }
        return kTruncatedFile;
      }
      if (over_claim) return kClaimTooLarge;
      const uint64_t data_bits = 8 * uint64_t(end - std::min(next, n));
      const uint64_t need = !progressive ? 2 * blocks
                            : ss == 0    ? blocks
                                         : ceil_div(blocks * kJpegEobRunBits, kJpegMaxEobRun);
      if (!small && need > kCompressedSafety * data_bits) return kScanTooShort;
      next = end;
    }
    i = next;
  }
  return over_claim ? kClaimTooLarge : nullptr;
}

// --- PNG --------------------------------------------------------------------

// Deflate emits at most 258 bytes for one length/distance pair, whose two
// Huffman codes take at least 1 bit each: at most 1032 bytes per byte of
// IDAT data. The filtered image is height rows of 1 + ceil(width * bits / 8)
// bytes (an interlaced image has more filter bytes, never fewer).
constexpr uint64_t kDeflateMaxRatio = 1032;

// Walks the chunks; returns the reason when IHDR claims more filtered bytes
// than the IDAT chunks' data can inflate to.
inline const char *png_claim_refusal(const unsigned char *b, size_t n) {
  uint64_t raw = 0, idat = 0, pixels = 0;
  bool have_header = false;
  for (size_t i = 8; i + 8 <= n;) {
    const uint64_t len = rd_be32(b + i);
    const unsigned char *type = b + i + 4;
    if (!memcmp(type, "IHDR", 4) && !have_header) {
      if (i + 8 + 13 > n) return nullptr;
      const unsigned char *h = b + i + 8;
      const uint64_t w = rd_be32(h), rows = rd_be32(h + 4), depth = h[8];
      static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      const unsigned channels = h[9] <= 6 ? kChannels[h[9]] : 0;
      if (channels == 0 || depth == 0) return nullptr;  // refused by the decoder
      raw = mul(rows, 1 + ceil_div(w * channels * depth, 8));
      pixels = mul(w, rows);
      have_header = true;
    } else if (!memcmp(type, "IDAT", 4)) {
      idat += std::min<uint64_t>(len, n - i - 8);
    } else if (!memcmp(type, "IEND", 4)) {
      break;
    }
    if (len > n) break;
    i += 12 + size_t(len);
  }
  if (!have_header || pixels <= kSmallClaimPixels) return nullptr;
  return raw > kCompressedSafety * kDeflateMaxRatio * idat ? kClaimTooLarge : nullptr;
}

}  // namespace

// Removes zero-length IDAT chunks that come before the first IDAT with data
// and returns the new length. The decoder copies each IDAT into a buffer it
// allocates on the first non-empty one; an empty first chunk makes it call
// memcpy with a null destination (harmless for 0 bytes, but undefined).
// The chunks hold nothing, so the decoded image is the same.
size_t png_drop_empty_idat(unsigned char *b, size_t n) {
  static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n < 8 || memcmp(b, kSig, 8) != 0) return n;
  for (size_t i = 8; i + 12 <= n;) {
    const uint64_t len = rd_be32(b + i);
    if (!memcmp(b + i + 4, "IDAT", 4)) {
      if (len != 0) break;
      memmove(b + i, b + i + 12, n - i - 12);
      n -= 12;
      continue;
    }
    if (!memcmp(b + i + 4, "IEND", 4) || len > n - i - 12) break;
    i += 12 + size_t(len);
  }
  return n;
}

namespace {

// --- BMP --------------------------------------------------------------------

// Uncompressed rows of ((width * bpp + 31) / 32) * 4 bytes. The RLE modes
// are refused by the decoder before it allocates; JPEG/PNG modes too.
inline const char *bmp_claim_refusal(const unsigned char *h, size_t n) {
  const uint32_t header = rd_le32(h + 14);
  uint64_t w, rows, bpp;
  if (header == 12) {
    w = rd_le16(h + 18);
    rows = rd_le16(h + 20);
    bpp = rd_le16(h + 24);
  } else {
    const int32_t height = int32_t(rd_le32(h + 22));
    if (height == INT32_MIN) return kBadHeight;  // its magnitude fits no int
    w = rd_le32(h + 18);
    rows = uint64_t(height < 0 ? -int64_t(height) : int64_t(height));
    bpp = rd_le16(h + 28);
    const uint32_t compression = rd_le32(h + 30);
    if (compression != 0 && compression != 3) return nullptr;  // refused by the decoder
  }
  if (mul(w, rows) <= kSmallClaimPixels) return nullptr;
  return raw_claim(mul(rows, ceil_div(w * std::max<uint64_t>(bpp, 1), 32), 4), n);
}

// --- GIF --------------------------------------------------------------------

// An LZW code of c bits can name a table entry below 2^c, whose string is at
// most 2^c pixels: at most 4096 pixels per 12 bits, 2731 pixels per byte of
// image data. The decoded image is the logical screen, which only the
// frames' data can paint: a screen larger than all frames can cover is not
// described by the file.
constexpr uint64_t kLzwMaxPixelsPerByte = 2731;

inline const char *gif_claim_refusal(const unsigned char *b, size_t n, const unsigned char *h) {
  const uint64_t screen = uint64_t(rd_le16(h + 6)) * rd_le16(h + 8);
  if (screen <= kSmallClaimPixels) return nullptr;
  size_t i = 13;
  if (h[10] & 0x80) i += 3u << ((h[10] & 7) + 1);
  uint64_t data = 0;
  // Sub-blocks: a length byte, then that many bytes, ended by length 0.
  auto skip_blocks = [&](bool count) {
    while (i < n) {
      const size_t len = b[i++];
      if (len == 0) return;
      const size_t got = std::min(len, n - i);
      if (count) data += got;
      i += got;
    }
  };
  while (i < n) {
    const unsigned tag = b[i++];
    if (tag == 0x21) {  // extension: label, then sub-blocks
      ++i;
      skip_blocks(false);
    } else if (tag == 0x2C) {  // frame: descriptor, local colour table, LZW size, data
      if (i + 9 > n) break;
      const unsigned flags = b[i + 8];
      i += 9;
      if (flags & 0x80) i += 3u << ((flags & 7) + 1);
      ++i;
      skip_blocks(true);
    } else {
      break;  // trailer or garbage: the decoder stops here
    }
  }
  return screen > kCompressedSafety * kLzwMaxPixelsPerByte * data ? kClaimTooLarge : nullptr;
}

// --- PSD --------------------------------------------------------------------

// The decoder reads up to four channel planes. Raw planes hold every sample;
// PackBits needs a table of 2 bytes per row and channel, then at least
// 2 bytes for every 128 samples (a repeat packet).
inline const char *psd_claim_refusal(const unsigned char *b, size_t n, const unsigned char *h) {
  const uint64_t channels = rd_be16(h + 12), rows = rd_be32(h + 14), w = rd_be32(h + 18);
  const uint64_t depth = rd_be16(h + 22);
  if (channels > 16 || (depth != 8 && depth != 16)) return nullptr;  // refused by the decoder
  if (mul(w, rows) <= kSmallClaimPixels) return nullptr;
  // Colour mode data, image resources and layers: three skipped sections.
  // Past the end of the file the decoder reads zeros, so compression 0.
  uint64_t at = 26;
  for (int s = 0; s < 3; ++s) at = at + 4 <= n ? at + 4 + uint64_t(rd_be32(b + at)) : UINT64_MAX - 8;
  const unsigned compression = at + 2 <= n ? rd_be16(b + at) : 0;
  const uint64_t planes = std::max<uint64_t>(std::min<uint64_t>(channels, 4), 1);
  const uint64_t samples = mul(planes, w, rows);
  if (compression == 0) return raw_claim(mul(samples, depth / 8), n);
  if (compression != 1) return nullptr;
  const uint64_t need = mul(2 * rows, channels) + ceil_div(mul(2, samples), 128);
  return need > kCompressedSafety * uint64_t(n) ? kClaimTooLarge : nullptr;
}

// --- Softimage PIC ------------------------------------------------------------

// Each row holds every channel packet once. Per row and packet of k
// channels: uncompressed, width * k bytes; pure RLE, a count and a value of
// k bytes for every 255 pixels; mixed RLE, a count and a value for every
// 128 pixels, or a 3-byte count and a value for up to 65535 pixels. A
// packet without channels describes nothing; it is counted as one channel.
// The decoder fills its whole buffer before it reads the first packet.
inline const char *pic_claim_refusal(const unsigned char *b, size_t n, const unsigned char *h) {
  const uint64_t w = rd_be16(h + 92), rows = rd_be16(h + 94);
  if (w * rows <= kSmallClaimPixels) return nullptr;
  uint64_t row_bytes = 0;
  for (size_t at = 104, packets = 0; at + 4 <= n && packets < 10; at += 4, ++packets) {
    const uint64_t k = std::max(__builtin_popcount(b[at + 3] & 0xF0), 1);
    const unsigned type = b[at + 2];
    if (type == 1) row_bytes += ceil_div(w, 255) * (1 + k);
    else if (type == 2) row_bytes += std::min<uint64_t>(3 + k, ceil_div(w, 128) * (1 + k));
    else row_bytes += w * k;  // uncompressed (other types are refused after the fill)
    if (!b[at]) break;  // not chained: the last packet
  }
  row_bytes = std::max<uint64_t>(row_bytes, 1);  // no packet read: at least a byte per row
  return rows * row_bytes > kCompressedSafety * uint64_t(n) ? kClaimTooLarge : nullptr;
}

// --- PNM --------------------------------------------------------------------

// Binary PGM (P5) and PPM (P6): every sample, 2 bytes above a maximum of 255.
inline const char *pnm_claim_refusal(const unsigned char *b, size_t n) {
  size_t i = 2;
  auto skip_space = [&] {
    for (;;) {
      while (i < n && (b[i] == ' ' || (b[i] >= '\t' && b[i] <= '\r'))) ++i;
      if (i >= n || b[i] != '#') return;
      while (i < n && b[i] != '\n' && b[i] != '\r') ++i;
    }
  };
  auto number = [&] {
    skip_space();
    uint64_t v = 0;
    while (i < n && b[i] >= '0' && b[i] <= '9' && v < (uint64_t(1) << 40)) v = v * 10 + (b[i++] - '0');
    return v;
  };
  const uint64_t w = number(), rows = number(), maxval = number();
  if (mul(w, rows) <= kSmallClaimPixels) return nullptr;
  const uint64_t channels = b[1] == '6' ? 3 : 1;
  return raw_claim(mul(w, rows, channels * (maxval > 255 ? 2 : 1)), n);
}

// --- Radiance HDR -----------------------------------------------------------

// Flat RGBE data takes 4 bytes per pixel. Rows 8 to 32767 pixels wide may be
// run-length coded: a 4-byte row header, then for each of the 4 channels a
// 2-byte run for every 127 pixels.
inline const char *hdr_claim_refusal(const unsigned char *b, size_t n) {
  // Header lines end at an empty line; the next one reads "-Y rows +X width".
  size_t i = 0;
  for (;;) {
    const unsigned char *nl = static_cast<const unsigned char *>(memchr(b + i, '\n', n - i));
    if (!nl) return nullptr;
    const size_t line = size_t(nl - (b + i));
    i += line + 1;
    if (line == 0) break;
    if (i >= n) return nullptr;
  }
  auto number = [&](const char *tag) -> int64_t {
    if (i + 3 > n || memcmp(b + i, tag, 3) != 0) return -1;
    i += 3;
    int64_t v = 0;
    while (i < n && b[i] >= '0' && b[i] <= '9' && v < (int64_t(1) << 40)) v = v * 10 + (b[i++] - '0');
    while (i < n && b[i] == ' ') ++i;
    return v;
  };
  const int64_t rows = number("-Y "), w = number("+X ");
  if (rows <= 0 || w <= 0) return nullptr;  // refused by the decoder
  if (mul(uint64_t(rows), uint64_t(w)) <= kSmallClaimPixels) return nullptr;
  if (w < 8 || w >= 32768) return raw_claim(mul(uint64_t(rows), uint64_t(w), 4), n);
  const uint64_t need = mul(uint64_t(rows), 4 + 4 * 2 * ceil_div(uint64_t(w), 127));
  return need > kCompressedSafety * uint64_t(n) ? kClaimTooLarge : nullptr;
}

// --- TGA --------------------------------------------------------------------

// Pixels of (bits + 7) / 8 bytes; an RLE packet is a header byte and one
// pixel repeated up to 128 times.
inline const char *tga_claim_refusal(const unsigned char *b, size_t n) {  // b: the padded head
  const uint64_t pixels = uint64_t(rd_le16(b + 12)) * rd_le16(b + 14);
  if (pixels <= kSmallClaimPixels) return nullptr;
  const uint64_t bytes_per_pixel = (uint64_t(b[16]) + 7) / 8;
  if (b[2] < 8) return raw_claim(pixels * bytes_per_pixel, n);
  const uint64_t need = ceil_div(pixels, 128) * (1 + bytes_per_pixel);
  return need > kCompressedSafety * uint64_t(n) ? kClaimTooLarge : nullptr;
}

// The decoder's own TGA test: TGA has no signature.
inline bool looks_like_tga(const unsigned char *b) {
  if (b[1] > 1) return false;
  if (b[1] == 1) {
    if (b[2] != 1 && b[2] != 9) return false;
    if (b[7] != 8 && b[7] != 15 && b[7] != 16 && b[7] != 24 && b[7] != 32) return false;
    if (b[16] != 8 && b[16] != 16) return false;
  } else if (b[2] != 2 && b[2] != 3 && b[2] != 10 && b[2] != 11) {
    return false;
  }
  const unsigned bpp = b[16];
  return rd_le16(b + 12) >= 1 && rd_le16(b + 14) >= 1 &&
         (bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32);
}

}  // namespace

// Returns nullptr when the file's header claims no more than its bytes can
// hold, else the reason for refusing it. Formats are recognised as the
// decoder does, in its order.
const char *decode_claim_refusal(const unsigned char *b, size_t n, jpeg_cut *cut) {
  const file_head head(b, n);
  const unsigned char *h = head.h;
  if (n >= 2 && h[0] == 0xFF && h[1] == 0xD8) return jpeg_claim_refusal(b, n, cut);
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!memcmp(h, kPng, 8)) return png_claim_refusal(b, n);
  if (h[0] == 'B' && h[1] == 'M') {
    const uint32_t header = rd_le32(h + 14);
    if (header == 12 || header == 40 || header == 56 || header == 108 || header == 124)
      return bmp_claim_refusal(h, n);
  }
  if (!memcmp(h, "GIF87a", 6) || !memcmp(h, "GIF89a", 6)) return gif_claim_refusal(b, n, h);
  if (!memcmp(h, "8BPS", 4)) return psd_claim_refusal(b, n, h);
  if (h[0] == 0x53 && h[1] == 0x80 && h[2] == 0xF6 && h[3] == 0x34 && !memcmp(h + 88, "PICT", 4))
    return pic_claim_refusal(b, n, h);
  if (h[0] == 'P' && (h[1] == '5' || h[1] == '6')) return pnm_claim_refusal(b, n);
  if (!memcmp(h, "#?RADIANCE\n", 11) || !memcmp(h, "#?RGBE\n", 7)) return hdr_claim_refusal(b, n);
  if (looks_like_tga(h)) return tga_claim_refusal(h, n);
  return nullptr;
}

}  // namespace vellum
