// White-box tests of BMP, TGA, PNM and GIF read by rows: each reader gives
// stb_image's pixels for every layout it takes (bit depths, palettes, masks,
// row padding at odd widths, either row order, run-length coding, 16-bit
// samples, GIF's first frame interlaced or not, with its transparency and
// background, files cut short) and declines what stb refuses; a job run in
// bands writes exactly what the whole-image stages write, into JPEG and
// PNG; and a damaged or cut file ends the job as the whole image does.
#include "internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "whole_pipeline.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A linear congruential generator, so a fixture's bytes follow from its seed alone and a failing
// case can be run again as it was.
struct Rng {
  uint64_t s;
  // The state wraps modulo 2^64. The top 31 bits are returned because the low bits of such a
  // generator repeat after short periods, which would show in the many small remainders taken
  // below.
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
  uint8_t byte() { return uint8_t(next() >> 7); }
};

void le16(Bytes *b, unsigned v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
void le32(Bytes *b, uint32_t v) {
  le16(b, v & 0xffff);
  le16(b, v >> 16);
}

// --- fixtures ---------------------------------------------------------------

struct BmpLayout {
  // hsz is the header size written to the file and also picks the header's shape: 12 is the core
  // header, with 16-bit sizes and 3-byte palette entries. The cases fill these first five fields
  // by position, so a field added among them would shift the values.
  int hsz, bpp, compress;
  int w, h;                          // h < 0: top-down
  int psize = 0;                     // palette entries
  uint32_t masks[4] = {0, 0, 0, 0};  // r, g, b, a (bitfields; V4/V5 headers)
  int gap = 0;                       // bytes between the header (and palette) and the pixels
  int index_limit = 0;               // palette indices below this (0: psize)
  bool zero_alpha = false;           // every 4th pixel byte 0
};

// Writes headers, palette, gap and rows as the layout says, without asking whether the result is a
// valid BMP; the cases for declined files depend on that. The pixels are random bytes even when
// compress names a run-length coding.
Bytes bmp(const BmpLayout &s, uint32_t seed) {
  Rng rng{seed};
  const int entry = s.hsz == 12 ? 3 : 4;
  // With a header of 40 or 56 bytes and compression 3, three masks stand after the header, outside
  // the size hsz gives, so they add 12 bytes to the pixel offset. The larger headers hold their
  // masks inside.
  const bool fields40 = (s.hsz == 40 || s.hsz == 56) && s.compress == 3;
  const int extra = fields40 ? 12 : 0;
  // For example, 8 bits with header 40 and 4 colours puts the pixels at 14 + 40 + 16 = 70, a
  // position BmpIndexPastThePaletteIsZeros counts on.
  int offset = 14 + s.hsz + extra + s.psize * entry + s.gap;
  // stb's reading of a core header's palette size counts 24 header bytes.
  if (s.hsz == 12 && s.bpp < 24) offset = 14 + 24 + s.psize * 3 + s.gap;
  Bytes b = {'B', 'M'};
  // The file size and the reserved fields are left 0, so no case can depend on them.
  le32(&b, 0);
  le32(&b, 0);
  le32(&b, uint32_t(offset));
  le32(&b, uint32_t(s.hsz));
  if (s.hsz == 12) {
    le16(&b, unsigned(s.w));
    le16(&b, unsigned(s.h));
    le16(&b, 1);
    le16(&b, unsigned(s.bpp));
  } else {
    // A negative height goes out in two's complement, and its sign is what marks the rows as
    // top-down.
    le32(&b, uint32_t(s.w));
    le32(&b, uint32_t(s.h));
    le16(&b, 1);
    le16(&b, unsigned(s.bpp));
    le32(&b, uint32_t(s.compress));
    // These five zeros complete the 40 bytes. The count of colours used is among them, so a
    // palette shorter than the depth allows can be told only from the pixel offset.
    for (int i = 0; i < 5; ++i) le32(&b, 0);
    if (s.hsz == 56)
      for (int i = 0; i < 4; ++i) le32(&b, 0);
    if (fields40)
      for (int i = 0; i < 3; ++i) le32(&b, s.masks[i]);
    // Four masks, then 13 more words reach 40 + 16 + 52 = 108 bytes; the V5 header's 4 extra words
    // make it 124. The masks are written whatever compress says, as zeros when the layout sets
    // none.
    if (s.hsz >= 108) {
      for (int i = 0; i < 4; ++i) le32(&b, s.masks[i]);
      for (int i = 0; i < 13 + (s.hsz == 124 ? 4 : 0); ++i) le32(&b, 0);
    }
  }
  while (b.size() < size_t(14 + s.hsz + extra)) b.push_back(0);
  // The palette is followed by random filler up to the pixel offset. For the 4-bit core header
  // with 16 colours the palette ends at 14 + 12 + 48 = 74 and the offset is 86, so 12 filler bytes
  // lie between them.
  for (int i = 0; i < s.psize * entry; ++i) b.push_back(rng.byte());
  while (b.size() < size_t(offset)) b.push_back(rng.byte());
  const int rows = s.h < 0 ? -s.h : s.h;
  const size_t row_bits = size_t(s.w) * size_t(s.bpp);
  // Rows are padded to 4 bytes: 37 pixels of 24 bits are 888 bits, so row_bytes is 111 and stride
  // 112.
  const size_t row_bytes = (row_bits + 7) / 8, stride = (row_bits + 31) / 32 * 4;
  // Kept at 1 or more, since the fixture without a palette would otherwise take a remainder by 0.
  const int limit = s.index_limit ? s.index_limit : std::max(s.psize, 1);
  for (int y = 0; y < rows; ++y) {
    for (size_t i = 0; i < stride; ++i) {
      uint8_t v = rng.byte();
      if (s.bpp < 16) {
        const int per = 8 / s.bpp;
        v = 0;
        // Packs the leftmost pixel into the highest bits. The limit must not pass 1 << bpp, or an
        // index would spill into its neighbour's bits.
        for (int k = 0; k < per; ++k) v = uint8_t(v << s.bpp | (rng.next() % unsigned(limit)));
      }
      // At 32 bits this is the top byte of the little-endian pixel, where alpha lies. i starts
      // again with the row, so the position holds in all rows.
      if (s.zero_alpha && i % 4 == 3) v = 0;
      // The padding is cleared after its random byte has been drawn, so clearing it doesn't change
      // the pixels that follow.
      if (i >= row_bytes) v = 0;
      b.push_back(v);
    }
  }
  return b;
}

struct TgaLayout {
  int type, bpp;  // image type (1, 2, 3; +8 run-length coded), bits per pixel
  int w, h;
  bool top = false;  // origin at the top
  // palette_start is also the number of filler bytes written ahead of the palette, counted in
  // bytes and not in entries.
  int palette_bits = 0, palette_len = 0, palette_start = 0;
  int id_len = 0;
  int index_limit = 0;  // indices below this (0: palette_len); above: stb uses entry 0
};

// Writes the 18-byte header, the id field, any palette and then the pixels, plain or in packets.
// Nothing is checked, so layouts to be declined can be built too.
Bytes tga(const TgaLayout &s, uint32_t seed) {
  Rng rng{seed};
  // The low three bits give the kind with or without run-length coding: 1 and 9 are both mapped.
  const bool mapped = (s.type & 7) == 1;
  Bytes b = {uint8_t(s.id_len), uint8_t(mapped ? 1 : 0), uint8_t(s.type)};
  le16(&b, unsigned(s.palette_start));
  le16(&b, unsigned(s.palette_len));
  b.push_back(uint8_t(s.palette_bits));
  le16(&b, 0);
  le16(&b, 0);
  le16(&b, unsigned(s.w));
  le16(&b, unsigned(s.h));
  b.push_back(uint8_t(s.bpp));
  // Bit 0x20 puts the first row at the top. The bits that count alpha stay 0 even for 32-bit
  // pixels.
  b.push_back(uint8_t(s.top ? 0x20 : 0));
  // The id field and the bytes before the palette are both filler to be stepped over, so one loop
  // writes them.
  for (int i = 0; i < s.id_len + (mapped ? s.palette_start : 0); ++i) b.push_back(rng.byte());
  if (mapped)
    for (int i = 0; i < s.palette_len * ((s.palette_bits + 7) / 8); ++i) b.push_back(rng.byte());
  // Rounds up, so a 15-bit pixel takes two bytes like a 16-bit one.
  const int bytes = (s.bpp + 7) / 8;
  const int limit = s.index_limit ? s.index_limit : std::max(s.palette_len, 1);
  // Appends one pixel: random colour bytes, or for a mapped image an index below the limit, low
  // byte first when indices have 16 bits.
  const auto pixel = [&] {
    if (mapped) {
      const unsigned idx = rng.next() % unsigned(limit);
      b.push_back(uint8_t(idx));
      if (bytes == 2) b.push_back(uint8_t(idx >> 8));
    } else {
      for (int i = 0; i < bytes; ++i) b.push_back(rng.byte());
    }
  };
  const int total = s.w * s.h;
  if (s.type < 8) {
    for (int i = 0; i < total; ++i) pixel();
    return b;
  }
  // Packets that run over row ends: repeats and raw runs of 1 to 128.
  for (int i = 0; i < total;) {
    // About two packets in three may be up to 128 pixels long and the others up to 9, so short
    // images see several packets as well. The length is clipped to the pixels left, so the last
    // packet ends exactly with the image.
    const int n = std::min<int>(total - i, 1 + int(rng.next() % (rng.next() % 3 ? 128 : 9)));
    const bool repeat = rng.next() % 2;
    // The high bit marks a repeat and the low seven hold the length less one: a repeat of 5 is
    // 0x84, a raw run of 128 is 0x7F.
    b.push_back(uint8_t((repeat ? 0x80 : 0) | (n - 1)));
    // A repeat packet carries a single pixel, a raw one carries all n.
    for (int k = 0; k < (repeat ? 1 : n); ++k) pixel();
    i += n;
  }
  return b;
}

// Builds the text header and then raw samples. The comment text goes between the kind and the
// width, and must bring its own newline to end there.
Bytes pnm(char kind, int w, int h, int maxv, uint32_t seed, const char *comment = "") {
  Rng rng{seed};
  const std::string head = std::string("P") + kind + "\n" + comment + std::to_string(w) + " " +
                           std::to_string(h) + "\n" + std::to_string(maxv) + "\n";
  Bytes b(head.begin(), head.end());
  // Three samples a pixel for P6, two bytes a sample once maxv passes 255: 13 by 11 at 65535 takes
  // 13 * 11 * 3 * 2 = 858 bytes. The samples are plain random bytes, not held to maxv, so small
  // maxima also meet larger values.
  const size_t samples = size_t(w) * size_t(h) * (kind == '6' ? 3 : 1) * (maxv > 255 ? 2 : 1);
  for (size_t i = 0; i < samples; ++i) b.push_back(rng.byte());
  return b;
}

struct GifLayout {
  int w, h;
  int fx, fy, fw, fh;  // the frame
  // The size is kept in the form the file uses: 7 means 256 entries, 1 means 4.
  int gsz = 7;         // global table of 2 << gsz entries; -1: none
  int lsz = -1;        // local table, likewise
  bool interlace = false;
  int bg = 0;
  int transparent = -1;  // a graphic control extension naming it
  int mcs = 8;           // LZW minimum code size
  int limit = 256;       // indices below this
  int pixels = -1;       // pixels coded (-1: the frame's)
  int clear_every = 0;   // a clear code after every so many codes
};

// GIF's LZW coder: codes grow a bit when the decoder's next entry reaches
// the next power of two; the table is cleared when full.
Bytes lzw(const Bytes &px, int mcs, int clear_every) {
  // Collects the bare code stream; gif() cuts it into sub-blocks afterwards.
  Bytes out;
  uint32_t acc = 0;
  int nbits = 0;
  // Codes are packed from the lowest bit up. At most 7 bits wait in acc between calls and a code
  // has at most 12, so 32 bits are ample.
  const auto put = [&](int code, int size) {
    acc |= uint32_t(code) << nbits;
    nbits += size;
    while (nbits >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  // With mcs 8 the clear code is 256 and 257 is the end code. The end code is reserved but not
  // sent: the data simply stops, and the first string gets code 258.
  const int clear = 1 << mcs;
  int size = mcs + 1, next = clear + 2, emitted = 0;
  // dict maps a string's code and the next index to the longer string's code, with -1 for none. It
  // has over a million slots, so used records the filled ones and a clear resets just those.
  std::vector<int> dict(size_t(4096) * 256, -1);
  std::vector<int> used;
  // The stream opens with a clear code, which is all there is when the frame has no pixels.
  put(clear, size);
  if (!px.empty()) {
    int prefix = px[0];
    for (size_t i = 1; i < px.size(); ++i) {
      const int k = px[i];
      const size_t key = size_t(prefix) * 256 + size_t(k);
      // The string so far plus this index is already known, so it grows and nothing is sent yet.
      if (dict[key] >= 0) {
        prefix = dict[key];
        continue;
      }
      put(prefix, size);
      ++emitted;
      if (next < 4096) {
        dict[key] = next++;
        used.push_back(int(key));
        // The coder's table is one entry ahead of the decoder's, so the width grows only once code
        // 1 << size has itself been given out: at 9 bits, handing out 512 makes the next code 10
        // bits wide. One step sooner and the decoder would read the following codes at the wrong
        // width.
        if (next - 1 == (1 << size) && size < 12) ++size;
      }
      // The clear code must go out at the current width, before size is set back, because the
      // decoder still reads at that width. Without clear_every this happens when code 4095 has
      // been given out, the last that 12 bits can hold.
      if ((clear_every && emitted % clear_every == 0) || next == 4096) {
        put(clear, size);
        for (int u : used) dict[size_t(u)] = -1;
        used.clear();
        next = clear + 2;
        size = mcs + 1;
      }
      // Index k was not part of the string just sent; it begins the next one, also after a clear.
      prefix = k;
    }
    // The last string is still pending when the indices run out.
    put(prefix, size);
  }
  // The leftover bits go out as one byte whose upper bits are zeros.
  if (nbits) out.push_back(uint8_t(acc));
  return out;
}

// Writes a GIF89a of one frame: 13 header bytes, global table, comment block, optional control
// block, frame, data. Later tests patch files at offsets counted from this order, and one replays
// the random draws, so a change to either must be carried over there.
Bytes gif(const GifLayout &s, uint32_t seed) {
  Rng rng{seed};
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  le16(&b, unsigned(s.w));
  le16(&b, unsigned(s.h));
  // The high bit says that a global table follows and the low bits give its size: 0x87 for 256
  // entries.
  b.push_back(uint8_t(s.gsz >= 0 ? 0x80 | s.gsz : 0));
  b.push_back(uint8_t(s.bg));
  b.push_back(0);
  if (s.gsz >= 0)
    for (int i = 0; i < (2 << s.gsz) * 3; ++i) b.push_back(rng.byte());
  // Seven bytes of a comment extension in front of the frame, so every file built here has a block
  // the reader must step over.
  const Bytes comment = {0x21, 0xFE, 3, 'a', 'b', 'c', 0};
  b.insert(b.end(), comment.begin(), comment.end());
  if (s.transparent >= 0) {
    // The flag byte 1 says that the index in the fourth data byte is transparent; the delay is 0.
    const Bytes gce = {0x21, 0xF9, 4, 1, 0, 0, uint8_t(s.transparent), 0};
    b.insert(b.end(), gce.begin(), gce.end());
  }
  b.push_back(0x2C);
  le16(&b, unsigned(s.fx));
  le16(&b, unsigned(s.fy));
  le16(&b, unsigned(s.fw));
  le16(&b, unsigned(s.fh));
  b.push_back(uint8_t((s.lsz >= 0 ? 0x80 | s.lsz : 0) | (s.interlace ? 0x40 : 0)));
  if (s.lsz >= 0)
    for (int i = 0; i < (2 << s.lsz) * 3; ++i) b.push_back(rng.byte());
  // Indices in runs, so that the coder finds strings.
  const int count = s.pixels >= 0 ? s.pixels : s.fw * s.fh;
  // An index of 1 << mcs or more would be read as the clear code or a later one, so the layout's
  // limit is capped: mcs 2 leaves indices 0 to 3.
  const int limit = std::min(s.limit, 1 << s.mcs);
  Bytes px;
  while (int(px.size()) < count) {
    const uint8_t v = uint8_t(rng.next() % unsigned(limit));
    // Repeats one index 1 to 6 times, stopping at the exact count.
    for (int r = 1 + int(rng.next() % 6); r > 0 && int(px.size()) < count; --r) px.push_back(v);
  }
  b.push_back(uint8_t(s.mcs));
  const Bytes data = lzw(px, s.mcs, s.clear_every);
  // A sub-block's length has to fit one byte, hence pieces of at most 255.
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t len = std::min<size_t>(255, data.size() - i);
    b.push_back(uint8_t(len));
    b.insert(b.end(), data.begin() + long(i), data.begin() + long(i + len));
  }
  // The empty sub-block ends the data, and 0x3B ends the file. Both are present even when fewer
  // pixels were coded than the frame holds, which sets that case apart from a cut file.
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

// keep must not exceed the size, since resize would then append zeros instead of cutting.
Bytes cut(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

// --- the readers' rows ------------------------------------------------------

// Opens the reader on the file and reads every row in bands of a few sizes,
// twice (the second time after a rewind); returns the open's result, or 2
// when a read gave up. The rows read must be stb's (but for a BMP's zeros
// where stb colours an index past the palette from its stack).
// Whether a row is stb's: a BMP's pixels may be zeros instead, which stb's
// own palette colours never are (their alpha is 255).
bool same_as_stb(row_reader_open *open, const unsigned char *row, const unsigned char *ref, int w) {
  if (memcmp(row, ref, size_t(w) * 4) == 0) return true;
  // Readers of the other formats have to match byte for byte.
  if (open != bmp_rows_reader_open) return false;
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  // Judged pixel by pixel, since one row can mix indices inside the palette with others past it. A
  // pixel passes when it equals stb's or has all four bytes 0.
  for (int x = 0; x < w; ++x)
    if (memcmp(row + x * 4, ref + x * 4, 4) != 0 && memcmp(row + x * 4, kZero, 4) != 0)
      return false;
  return true;
}

// The result is 1 when both passes matched, the open's own value when it declined, 2 when a read
// returned 0, and 3 when a row differed. Missing or mismatched stb sizes are reported through
// EXPECT, so control still reaches the close.
int check_rows(row_reader_open *open, const Bytes &file) {
  row_reader r;
  container_meta meta;
  const int opened = open(file.data(), file.size(), &r, &meta);
  // stb is not asked about a declined file, so a -1 in the tables below checks the reader's answer
  // alone.
  if (opened != 1) return opened;
  int w = 0, h = 0, channels = 0;
  unsigned char *ref = stb_reference_rgba(file.data(), int(file.size()), &w, &h, &channels);
  heap_block ref_owner(ref);
  EXPECT_TRUE(ref) << stbi_failure_reason();
  EXPECT_EQ(r.width, w);
  EXPECT_EQ(r.height, h);
  int result = 1;
  // Without stb's pixels, or with other sizes, there is nothing to compare against, and indexing
  // ref by the reader's height could run past its end.
  if (ref && r.width == w && r.height == h) {
    const size_t stride = size_t(w) * 4 + 8;  // rows further apart than their bytes
    // Room for 7 rows, the most that one read asks for.
    std::vector<unsigned char> band(stride * 7);
    for (int pass = 0; pass < 2 && result == 1; ++pass) {
      if (pass) {
        EXPECT_EQ(r.rewind(r.ctx), 1);
      }
      for (int y = 0, k = 0; y < h; ++k) {
        // The first pass asks for 1, 2, 3 and so on up to 7 rows, the second starts at 2, so the
        // bands break at different rows. A height of 17 is read as 1, 2, 3, 4, 5, 2 and then as 2,
        // 3, 4, 5, 3.
        const int n = std::min(h - y, 1 + (k + pass) % 7);
        if (!r.read(r.ctx, band.data(), stride, n)) {
          // Also ends the second pass before it starts, as the loop over passes runs while the
          // result is 1.
          result = 2;
          break;
        }
        for (int i = 0; i < n && result == 1; ++i) {
          if (!same_as_stb(open, band.data() + size_t(i) * stride,
                           ref + size_t(y + i) * size_t(w) * 4, w)) {
            ADD_FAILURE() << "row " << y + i << " pass " << pass << " differs from stb's";
            // No case expects 3, so a difference fails in the table as well, and the comparing
            // stops at the first bad row.
            result = 3;
          }
        }
        if (result != 1) break;
        y += n;
      }
    }
  }
  // Reached on every path after a successful open, including a failed read.
  r.close(r.ctx);
  return result;
}

struct RowCase {
  const char *what;
  Bytes file;
  int result;  // check_rows: 1 read, -1 declined, 2 a read gave up
};

// Checks with EXPECT, so one failing case does not keep the rest from running; the trace puts the
// case's name on its failures.
void run_row_cases(row_reader_open *open, const std::vector<RowCase> &cases) {
  for (const RowCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_rows(open, c.file), c.result);
  }
}

// A table of fixtures with the expected result. Layouts that need more than the five leading
// fields are built in a lambda called on the spot, so each entry stays one expression.
TEST(StbRows, BmpGivesStbsPixels) {
  static const uint32_t k565[4] = {0xF800, 0x07E0, 0x001F, 0};
  static const uint32_t k4444[4] = {0x0F00, 0x00F0, 0x000F, 0xF000};
  // In file order these masks mean B, G, R, A, and the next ones R, G, B, A, so a reader that
  // ignored the masks would swap red and blue in one of the two cases.
  static const uint32_t kRgba[4] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
  static const uint32_t kAbgr[4] = {0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000};
  static const uint32_t k10[4] = {0x3FF00000, 0x000FFC00, 0x000003FF, 0};  // 10 bits: refused
  static const uint32_t kSame[4] = {0xff, 0xff, 0xff, 0};
  // 31 pixels take 93 bytes padded to 96, so the file has 54 + 19 * 96 = 1878 bytes. Losing the
  // last 200 takes two rows and part of a third, at the top of the picture because the rows run
  // bottom-up.
  BmpLayout cut24 = {40, 24, 0, 31, 19};
  const Bytes cut24_file = bmp(cut24, 5);
  std::vector<RowCase> cases = {
      {"24, odd width, bottom-up", bmp({40, 24, 0, 37, 23}, 1), 1},
      {"24, top-down", bmp({40, 24, 0, 33, -17}, 2), 1},
      {"24, 1x1", bmp({40, 24, 0, 1, 1}, 3), 1},
      {"24, core header", bmp({12, 24, 0, 13, 9}, 4), 1},
      {"24, gap before the pixels",
       [] {
         BmpLayout s = {40, 24, 0, 9, 7};
         s.gap = 30;
         return bmp(s, 6);
       }(),
       1},
      {"24, V5 header", bmp({124, 24, 0, 15, 8}, 7), 1},
      {"32 plain: alpha kept", bmp({40, 32, 0, 21, 13}, 8), 1},
      {"32 plain: all alpha 0 is opaque",
       [] {
         BmpLayout s = {40, 32, 0, 21, -13};
         s.zero_alpha = true;
         return bmp(s, 9);
       }(),
       1},
      {"32 V4, all alpha 0",
       [] {
         BmpLayout s = {108, 32, 0, 5, 6};
         s.zero_alpha = true;
         return bmp(s, 10);
       }(),
       1},
      {"32 bitfields, alpha 0 stays",
       [] {
         BmpLayout s = {124, 32, 3, 11, 7};
         memcpy(s.masks, kRgba, 16);
         // The same zero bytes as in the plain cases above, but here a mask names them as alpha.
         s.zero_alpha = true;
         return bmp(s, 11);
       }(),
       1},
      {"32 bitfields, other order",
       [] {
         BmpLayout s = {124, 32, 3, 11, -7};
         memcpy(s.masks, kAbgr, 16);
         return bmp(s, 12);
       }(),
       1},
      {"32 bitfields, header 40",
       [] {
         BmpLayout s = {40, 32, 3, 9, 9};
         memcpy(s.masks, kRgba, 16);
         return bmp(s, 13);
       }(),
       1},
      {"16 default 555", bmp({40, 16, 0, 19, 11}, 14), 1},
      {"16 bitfields 565, header 56",
       [] {
         BmpLayout s = {56, 16, 3, 17, 5};
         memcpy(s.masks, k565, 16);
         return bmp(s, 15);
       }(),
       1},
      {"16 V4 4444 with alpha",
       [] {
         BmpLayout s = {108, 16, 3, 7, -9};
         memcpy(s.masks, k4444, 16);
         return bmp(s, 16);
       }(),
       1},
      {"8, 256 colours",
       [] {
         BmpLayout s = {40, 8, 0, 29, 17};
         s.psize = 256;
         return bmp(s, 17);
       }(),
       1},
      {"8, 5 colours, top-down",
       [] {
         BmpLayout s = {40, 8, 0, 30, -6};
         // Five colours where 8 bits could address 256; the fixture's indices stay below 5.
         s.psize = 5;
         return bmp(s, 18);
       }(),
       1},
      {"4, 16 colours, odd width",
       [] {
         BmpLayout s = {40, 4, 0, 23, 9};
         s.psize = 16;
         return bmp(s, 19);
       }(),
       1},
      {"4, core header",
       [] {
         BmpLayout s = {12, 4, 0, 9, 4};
         s.psize = 16;
         return bmp(s, 20);
       }(),
       1},
      {"1, 2 colours, width 1..9",
       [] {
         // Nine pixels need one bit of a second byte, and the row is then padded to 4 bytes.
         BmpLayout s = {40, 1, 0, 9, 14};
         s.psize = 2;
         return bmp(s, 21);
       }(),
       1},
      {"1, V5",
       [] {
         BmpLayout s = {124, 1, 0, 33, 3};
         s.psize = 2;
         return bmp(s, 22);
       }(),
       1},
      {"8, palette gap",
       [] {
         BmpLayout s = {40, 8, 0, 6, 6};
         s.psize = 7;
         // The palette ends at byte 82 and the offset field says 91, so the pixels must be found
         // by the offset and not by where the palette stops.
         s.gap = 9;
         return bmp(s, 23);
       }(),
       1},
      {"cut in the pixels: zeros", cut(cut24_file, cut24_file.size() - 200), 1},
      {"cut in the first row", cut(cut24_file, 60), 1},
      {"cut before the pixels", cut(cut24_file, 54), 1},
      {"RLE8",
       [] {
         BmpLayout s = {40, 8, 1, 8, 8};
         // The data is not really run-length coded; the compression field alone is enough for the
         // reader to decline.
         s.psize = 4;
         return bmp(s, 25);
       }(),
       -1},
      {"RLE4",
       [] {
         BmpLayout s = {40, 4, 2, 8, 8};
         s.psize = 4;
         return bmp(s, 26);
       }(),
       -1},
      {"JPEG inside", bmp({40, 24, 4, 8, 8}, 27), -1},
      {"bitfields at 24 bits", bmp({40, 24, 3, 8, 8}, 28), -1},
      {"masks over 8 bits",
       [] {
         BmpLayout s = {108, 32, 3, 4, 4};
         memcpy(s.masks, k10, 16);
         return bmp(s, 29);
       }(),
       -1},
      {"three equal masks",
       [] {
         BmpLayout s = {40, 32, 3, 4, 4};
         memcpy(s.masks, kSame, 16);
         return bmp(s, 30);
       }(),
       -1},
      {"2 bits",
       [] {
         BmpLayout s = {40, 2, 0, 4, 4};
         s.psize = 4;
         return bmp(s, 31);
       }(),
       -1},
      {"no palette", bmp({40, 8, 0, 4, 4}, 32), -1},
      {"zero width", bmp({40, 24, 0, 0, 4}, 33), -1},
      {"offset far past the header",
       [] {
         BmpLayout s = {40, 24, 0, 4, 4};
         s.gap = 2000;
         return bmp(s, 34);
       }(),
       -1},
      // stb counts the header's bytes where its reading stopped: at the end.
      {"cut in the header, offset far past the end",
       cut(
           [] {
             BmpLayout s = {108, 32, 0, 6, 3};
             // The offset is 14 + 108 + 1000 = 1122 while the file stops at 62, in the middle of
             // the header. That leaves 1060 bytes between them; in the next case, with a gap of
             // 10, it is 70, and the file is read.
             s.gap = 1000;
             return bmp(s, 36);
           }(),
           62),
       -1},
      {"cut in the header, offset near",
       cut(
           [] {
             BmpLayout s = {108, 32, 0, 6, 3};
             s.gap = 10;
             return bmp(s, 37);
           }(),
           62),
       1},
  };
  // Every width over the 4-byte padding, at each depth.
  for (int bpp : {1, 4, 8, 16, 24, 32})
    for (int w = 1; w <= 9; ++w) {
      // At 24 bits, widths 1 to 4 need 1, 2, 3 and 0 bytes of padding; at 1 bit, width 9 is the
      // first to use a second byte.
      BmpLayout s = {40, bpp, 0, w, 3};
      s.psize = bpp < 16 ? 1 << bpp : 0;
      cases.push_back({"widths", bmp(s, uint32_t(100 + w * bpp)), 1});
    }
  // Planes other than 1 are refused.
  Bytes planes = bmp({40, 24, 0, 4, 4}, 35);
  // Byte 26 is the low byte of the plane count: 14 bytes of file header, then the header size,
  // width and height of 4 bytes each.
  planes[26] = 2;
  cases.push_back({"2 planes", planes, -1});
  run_row_cases(bmp_rows_reader_open, cases);
}

// stb colours an index past the palette from its uninitialised stack: the
// reader, and so the whole-image decoder, which reads BMPs through it, make
// those pixels zeros, and every other one stb's palette colour.
TEST(StbRows, BmpIndexPastThePaletteIsZeros) {
  // Rows of 16 one-byte indices need no padding, which keeps the positions computed below simple.
  // The indices run from 0 to 8 over a palette of 4.
  BmpLayout layout = {40, 8, 0, 16, 8};
  layout.psize = 4;
  layout.index_limit = 9;
  const Bytes file = bmp(layout, 24);
  row_reader r;
  container_meta meta;
  ASSERT_EQ(bmp_rows_reader_open(file.data(), file.size(), &r, &meta), 1);
  std::vector<unsigned char> rows(16 * 8 * 4);
  EXPECT_EQ(r.read(r.ctx, rows.data(), 16 * 4, 8), 1);
  r.close(r.ctx);
  int past = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      // The pixels start at 54 + 4 * 4 = 70, and the rows are stored bottom-up, so output row y is
      // file row 7 - y.
      const unsigned v = file[70 + (7 - y) * 16 + x];
      const unsigned char *p = rows.data() + (y * 16 + x) * 4;
      // For v of 4 or more this points beyond the palette, at pixel bytes still inside the file;
      // it is read only when v is below 4. Entries are stored blue, green, red, hence the reversed
      // order.
      const unsigned char *e = file.data() + 54 + 4 * v;
      const std::vector<unsigned char> want =
          v < 4 ? std::vector<unsigned char>{e[2], e[1], e[0], 255}
                : std::vector<unsigned char>{0, 0, 0, 0};
      EXPECT_EQ(std::vector<unsigned char>(p, p + 4), want) << x << "," << y;
      past += v >= 4;
    }
  // Of 128 pixels some five in nine should be past the palette, so this proves the case was really
  // met.
  EXPECT_GT(past, 20);
  // decode_image gets its own heap copy, which the test does not free afterwards; the fixture
  // stays usable.
  unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(file.size()));
  memcpy(data, file.data(), file.size());
  rgba_image image = {0, 0, nullptr};
  int format = 0;
  ASSERT_EQ(decode_image(data, file.size(), nullptr, &image, &format), 1) << vellum_last_error();
  heap_block owner(image.pixels);
  EXPECT_EQ(std::vector<unsigned char>(image.pixels, image.pixels + rows.size()), rows);
}

TEST(StbRows, TgaGivesStbsPixels) {
  // Kept apart from the table because the cut cases further down reuse them.
  const Bytes rle24 = tga({10, 24, 41, 23}, 1);
  // The file is 18 + 19 * 11 * 4 = 854 bytes; the case that drops 100 of them loses 25 pixels, one
  // whole row and 6 more.
  const Bytes plain32 = tga({2, 32, 19, 11}, 2);
  std::vector<RowCase> cases = {
      {"24, bottom", tga({2, 24, 37, 13}, 3), 1},
      {"24, top",
       [] {
         TgaLayout s = {2, 24, 37, 13};
         s.top = true;
         return tga(s, 4);
       }(),
       1},
      {"32, bottom", plain32, 1},
      {"16 colour (555)", tga({2, 16, 15, 9}, 5), 1},
      {"15 colour, top",
       [] {
         TgaLayout s = {2, 15, 15, 9};
         s.top = true;
         return tga(s, 6);
       }(),
       1},
      {"8 as colour: grey", tga({2, 8, 7, 5}, 7), 1},
      {"grey 8", tga({3, 8, 33, 21}, 8), 1},
      {"grey 16: grey and alpha",
       [] {
         TgaLayout s = {3, 16, 9, 9};
         s.top = true;
         return tga(s, 9);
       }(),
       1},
      {"with an id field",
       [] {
         TgaLayout s = {2, 24, 9, 4};
         s.id_len = 17;
         return tga(s, 10);
       }(),
       1},
      {"RLE 24, bottom", rle24, 1},
      {"RLE 32, top",
       [] {
         TgaLayout s = {10, 32, 29, 17};
         s.top = true;
         return tga(s, 11);
       }(),
       1},
      {"RLE 16 colour, bottom", tga({10, 16, 31, 7}, 12), 1},
      {"RLE grey, bottom", tga({11, 8, 130, 5}, 13), 1},
      {"RLE grey 16, top",
       [] {
         TgaLayout s = {11, 16, 3, 200};
         s.top = true;
         return tga(s, 14);
       }(),
       1},
      {"mapped 24-bit palette",
       [] {
         TgaLayout s = {1, 8, 21, 13};
         s.palette_bits = 24;
         s.palette_len = 256;
         return tga(s, 15);
       }(),
       1},
      {"mapped 32-bit, top",
       [] {
         TgaLayout s = {1, 8, 21, 13};
         s.top = true;
         s.palette_bits = 32;
         s.palette_len = 7;
         return tga(s, 16);
       }(),
       1},
      {"mapped 16-bit palette",
       [] {
         TgaLayout s = {1, 8, 5, 9};
         s.palette_bits = 16;
         s.palette_len = 30;
         return tga(s, 17);
       }(),
       1},
      {"mapped 15-bit palette, 16-bit indices",
       [] {
         TgaLayout s = {1, 16, 5, 9};
         s.palette_bits = 15;
         // With 300 colours some indices need the second byte of a 16-bit index.
         s.palette_len = 300;
         return tga(s, 18);
       }(),
       1},
      {"mapped grey palette",
       [] {
         TgaLayout s = {1, 8, 11, 3};
         s.palette_bits = 8;
         s.palette_len = 12;
         return tga(s, 19);
       }(),
       1},
      {"mapped, indices past the palette",
       [] {
         TgaLayout s = {1, 8, 11, 6};
         s.palette_bits = 24;
         s.palette_len = 3;
         // Indices up to 39 over 3 colours: most fall past the palette.
         s.index_limit = 40;
         return tga(s, 20);
       }(),
       1},
      {"mapped, palette start skips",
       [] {
         TgaLayout s = {1, 8, 6, 6};
         s.palette_bits = 24;
         s.palette_len = 4;
         s.palette_start = 3;
         // Two id bytes and three more stand before the palette here, and skipping either count
         // wrongly would shift all the colours.
         s.id_len = 2;
         return tga(s, 21);
       }(),
       1},
      {"RLE mapped, bottom",
       [] {
         TgaLayout s = {9, 8, 33, 12};
         s.palette_bits = 24;
         s.palette_len = 50;
         return tga(s, 22);
       }(),
       1},
      {"RLE mapped 16-bit palette, top",
       [] {
         TgaLayout s = {9, 16, 17, 12};
         s.top = true;
         s.palette_bits = 16;
         s.palette_len = 700;
         return tga(s, 23);
       }(),
       1},
      {"plain cut mid-image: later rows zero", cut(plain32, plain32.size() - 100), 1},
      {"plain cut in the header's end", cut(plain32, 18), 1},
      {"RLE cut: zeros after", cut(rle24, rle24.size() / 2), 1},
      {"RLE cut right after the header", cut(rle24, 19), 1},
      {"mapped, palette cut short",
       cut(
           [] {
             TgaLayout s = {1, 8, 4, 4};
             s.palette_bits = 24;
             // The palette needs 300 bytes and the cut leaves 82, so the file is declined. The
             // next case cuts a 16-bit palette of 200 bytes down to 42 and is still read, so the
             // two kinds of palette must be kept apart.
             s.palette_len = 100;
             return tga(s, 24);
           }(),
           100),
       -1},
      {"mapped 16-bit palette cut: zeros",
       cut(
           [] {
             TgaLayout s = {1, 8, 4, 4};
             s.palette_bits = 16;
             s.palette_len = 100;
             return tga(s, 25);
           }(),
           60),
       1},
      {"mapped, empty palette",
       [] {
         TgaLayout s = {1, 8, 4, 4};
         s.palette_bits = 24;
         s.palette_len = 0;
         s.index_limit = 1;
         return tga(s, 26);
       }(),
       -1},
  };
  run_row_cases(tga_rows_reader_open, cases);
  // Not a TGA to stb's test.
  const Bytes bad_depth = [] {
    Bytes b = tga({2, 24, 4, 4}, 27);
    // Byte 16 is the depth of a pixel, and 12 is not one stb takes.
    b[16] = 12;
    return b;
  }();
  // The signature test and the reader have to agree on such a file.
  EXPECT_FALSE(tga_signature(bad_depth.data(), bad_depth.size()));
  EXPECT_EQ(check_rows(tga_rows_reader_open, bad_depth), -1);
}

TEST(StbRows, PnmGivesStbsPixels) {
  const Bytes p6 = pnm('6', 31, 17, 255, 1);
  const std::vector<RowCase> cases = {
      {"P6", p6, 1},
      {"P5, odd", pnm('5', 29, 13, 255, 2), 1},
      {"P6 16-bit", pnm('6', 13, 11, 65535, 3), 1},
      {"P5 16-bit, max 1000", pnm('5', 7, 19, 1000, 4), 1},
      {"P5 max 15", pnm('5', 7, 3, 15, 5), 1},
      {"P6 max 0", pnm('6', 3, 3, 0, 6), 1},
      {"comments", pnm('6', 5, 4, 255, 7, "# a comment\n#two\n"), 1},
      {"1x1", pnm('5', 1, 1, 255, 8), 1},
      {"cut: bad PNM", cut(p6, p6.size() - 1), -1},
      {"max over 65535", pnm('5', 3, 3, 70000, 9), -1},
      {"zero width", pnm('6', 0, 3, 255, 10), -1},
      {"width overflows",
       [] {
         // The width does not fit in 32 bits; the number itself must be turned down, before it
         // reaches any size computation.
         std::string s = "P5 99999999999 2 255\n";
         Bytes b(s.begin(), s.end());
         b.resize(b.size() + 64);
         return b;
       }(),
       -1},
      {"ASCII P3",
       [] {
         Bytes b = pnm('6', 3, 3, 255, 11);
         // Turns the kind into ASCII while the data stays binary; the second byte alone decides.
         b[1] = '3';
         return b;
       }(),
       -1},
  };
  run_row_cases(pnm_rows_reader_open, cases);
}

TEST(StbRows, GifGivesStbsFirstFrame) {
  // The coder is right: stb decodes a plain frame to its palette's colours.
  {
    // Tests the fixture before the reader: a wrong coder would otherwise show up below as a
    // reader's fault, or pass unseen where both decoders fail alike.
    const GifLayout layout = {9, 5, 0, 0, 9, 5};
    const Bytes file = gif(layout, 1);
    int w = 0, h = 0, c = 0;
    unsigned char *px = stb_reference_rgba(file.data(), int(file.size()), &w, &h, &c);
    heap_block owner(px);
    ASSERT_TRUE(px) << stbi_failure_reason();
    Rng rng{1};
    // Replays gif()'s draws from the same seed: 768 palette bytes first, then the same index and
    // run length pairs. The palette starts at byte 13, so entry v has its red at 13 + 3 * v.
    for (int i = 0; i < 256 * 3; ++i) rng.byte();  // the palette
    for (int i = 0; i < 45;) {
      const unsigned v = rng.next() % 256;
      for (int r = 1 + int(rng.next() % 6); r > 0 && i < 45; --r, ++i)
        ASSERT_EQ(px[i * 4], file[13 + v * 3]) << "pixel " << i;
    }
  }
  // Fills the screen and frame sizes and leaves the rest at the defaults; cases then change fields
  // by name.
  const auto layout = [](int w, int h, int fx, int fy, int fw, int fh) {
    return GifLayout{w, h, fx, fy, fw, fh};
  };
  std::vector<RowCase> cases = {
      {"plain", gif(layout(37, 23, 0, 0, 37, 23), 2), 1},
      {"interlaced",
       [&] {
         GifLayout s = layout(37, 23, 0, 0, 37, 23);
         s.interlace = true;
         return gif(s, 3);
       }(),
       1},
      {"a frame inside the screen", gif(layout(40, 30, 5, 7, 21, 13), 4), 1},
      {"a frame inside, interlaced",
       [&] {
         GifLayout s = layout(40, 30, 3, 2, 17, 19);
         s.interlace = true;
         return gif(s, 5);
       }(),
       1},
      {"background index: stb's colour",
       [&] {
         GifLayout s = layout(30, 20, 4, 4, 10, 10);
         // The frame covers 100 of the screen's 600 pixels, so the other 500 show what is used as
         // background.
         s.bg = 9;
         return gif(s, 6);
       }(),
       1},
      {"transparency, global table",
       [&] {
         GifLayout s = layout(25, 25, 0, 0, 25, 25);
         s.transparent = 3;
         s.limit = 8;
         s.bg = 2;
         return gif(s, 7);
       }(),
       1},
      {"transparency, local table",
       [&] {
         GifLayout s = layout(25, 25, 2, 2, 20, 20);
         s.gsz = -1;
         // The local table has 16 entries while the indices still run to 255, so this case also
         // meets indices past a local table.
         s.lsz = 3;
         s.transparent = 5;
         return gif(s, 8);
       }(),
       1},
      {"indices past a small table",
       [&] {
         GifLayout s = layout(20, 20, 0, 0, 20, 20);
         // Four colours with indices up to 15.
         s.gsz = 1;
         s.limit = 16;
         return gif(s, 9);
       }(),
       1},
      {"transparent index past the table",
       [&] {
         GifLayout s = layout(20, 20, 0, 0, 20, 20);
         s.gsz = 1;
         s.limit = 8;
         // Index 6 is transparent though the table stops at 3, so the transparent index has to be
         // honoured even where no table entry exists.
         s.transparent = 6;
         return gif(s, 10);
       }(),
       1},
      {"data ends early (not cut)",
       [&] {
         GifLayout s = layout(30, 20, 0, 0, 30, 20);
         // 250 pixels fill 8 rows of 30 and 10 pixels of the ninth; the rest of the frame gets no
         // code.
         s.pixels = 250;
         s.bg = 1;
         return gif(s, 11);
       }(),
       1},
      {"interlaced, ends early",
       [&] {
         GifLayout s = layout(30, 20, 0, 0, 30, 20);
         s.interlace = true;
         // Eleven full rows and 3 pixels. Interlaced, these are rows 0, 8, 16, 4, 12, 2, 6, 10,
         // 14, 18 and 1, with the last 3 pixels in row 3, so the untouched rows lie scattered over
         // the picture.
         s.pixels = 333;
         return gif(s, 12);
       }(),
       1},
      {"small codes, clears",
       [&] {
         GifLayout s = layout(50, 40, 0, 0, 50, 40);
         // Indices 0 to 3, and codes that start at 3 bits. A clear after every 37 codes keeps
         // throwing the width back to 3.
         s.mcs = 2;
         s.gsz = 1;
         s.clear_every = 37;
         return gif(s, 13);
       }(),
       1},
      {"a full table",
       [&] {
         // Large enough to hand out codes up to 4095, so the coder has to clear a full table.
         GifLayout s = layout(300, 120, 0, 0, 300, 120);
         return gif(s, 14);
       }(),
       1},
      {"an empty frame", gif(layout(10, 10, 0, 0, 0, 0), 15), 1},
      {"no colour table",
       [&] {
         GifLayout s = layout(10, 10, 0, 0, 10, 10);
         s.gsz = -1;
         return gif(s, 16);
       }(),
       -1},
      {"a frame past the screen", gif(layout(10, 10, 5, 0, 10, 10), 17), -1},
      {"cut in the data", cut(gif(layout(60, 60, 0, 0, 60, 60), 18), 400), -1},
      {"cut before the frame", cut(gif(layout(20, 20, 0, 0, 20, 20), 19), 700), -1},
      {"an empty screen", gif(layout(0, 0, 0, 0, 0, 0), 20), -1},
  };
  // Every height over the interlace passes.
  for (int h = 1; h <= 9; ++h) {
    // Low heights leave some passes without rows: the second starts at row 4 and so needs a height
    // of 5, and the first reaches a second row only at 9.
    GifLayout s = layout(7, h, 0, 0, 7, h);
    s.interlace = true;
    cases.push_back({"interlaced heights", gif(s, uint32_t(30 + h)), 1});
  }
  // A complete 13-byte header without a table, followed at once by the trailer.
  Bytes no_frame = {'G', 'I', 'F', '8', '7', 'a', 4, 0, 4, 0, 0, 0, 0, 0x3B};
  cases.push_back({"no frame", no_frame, -1});
  Bytes code13 = gif(layout(8, 8, 0, 0, 8, 8), 40);
  // 13 header bytes, 768 of global table, 7 of comment block and 10 of frame descriptor lead to
  // the byte that gives the code size.
  code13[13 + 768 + 7 + 10] = 13;  // the LZW code size
  cases.push_back({"LZW code size 13", code13, -1});
  Bytes odd_gce = gif(layout(8, 8, 0, 0, 8, 8), 41);
  const Bytes gce = {0x21, 0xF9, 5, 1, 0, 0, 3, 9, 0};  // not 4 bytes: stb skips it its way
  // Goes in right after the global table, ahead of the comment block.
  odd_gce.insert(odd_gce.begin() + 13 + 768, gce.begin(), gce.end());
  cases.push_back({"a control block of 5 bytes", odd_gce, -1});
  run_row_cases(gif_rows_reader_open, cases);
}

// Small changes to each layout's file: wherever the reader opens and reads
// to the end, its rows are stb's (a short in-test fuzz over the headers and
// the data).
TEST(StbRows, DamagedFilesGiveStbsPixelsOrDecline) {
  // Pairs a file with its reader, so one loop can damage all four formats.
  struct Seed {
    row_reader_open *open;
    Bytes file;
  };
  std::vector<Seed> seeds;
  {
    BmpLayout pal = {40, 4, 0, 13, 7};
    pal.psize = 16;
    BmpLayout fields = {108, 16, 3, 9, -5};
    const uint32_t m[4] = {0x7C00, 0x03E0, 0x001F, 0x8000};
    memcpy(fields.masks, m, 16);
    seeds.push_back({bmp_rows_reader_open, bmp({40, 24, 0, 11, 7}, 1)});
    seeds.push_back({bmp_rows_reader_open, bmp(pal, 2)});
    seeds.push_back({bmp_rows_reader_open, bmp(fields, 3)});
    seeds.push_back({bmp_rows_reader_open, bmp({12, 24, 0, 5, 5}, 4)});
  }
  {
    TgaLayout mapped = {9, 8, 9, 7};
    mapped.palette_bits = 24;
    mapped.palette_len = 20;
    seeds.push_back({tga_rows_reader_open, tga({10, 24, 11, 7}, 5)});
    seeds.push_back({tga_rows_reader_open, tga(mapped, 6)});
    seeds.push_back({tga_rows_reader_open, tga({3, 16, 7, 5}, 7)});
  }
  seeds.push_back({pnm_rows_reader_open, pnm('6', 9, 7, 255, 8)});
  {
    GifLayout plain = {12, 9, 1, 1, 10, 7};
    plain.bg = 3;
    plain.transparent = 2;
    plain.limit = 6;
    GifLayout interlaced = {9, 11, 0, 0, 9, 11};
    interlaced.interlace = true;
    // No global table; 8 local colours and 3-bit indices, so the damage also reaches the local
    // table and short codes.
    interlaced.gsz = -1;
    interlaced.lsz = 2;
    interlaced.mcs = 3;
    seeds.push_back({gif_rows_reader_open, gif(plain, 10)});
    seeds.push_back({gif_rows_reader_open, gif(interlaced, 11)});
  }
  seeds.push_back({pnm_rows_reader_open, pnm('5', 9, 7, 4095, 9)});
  // One fixed seed runs through all the files, so adding or reordering seeds changes the damage
  // done to those after them.
  Rng rng{42};
  int read = 0;
  for (const Seed &s : seeds) {
    // Eleven files with 300 variants each, 3300 in all.
    for (int t = 0; t < 300; ++t) {
      Bytes f = s.file;
      const int edits = 1 + int(rng.next() % 3);
      for (int e = 0; e < edits; ++e) {
        // Mostly the header, whose fields decide the layout.
        const size_t at =
            rng.next() % 2 ? rng.next() % std::min<size_t>(f.size(), 80) : rng.next() % f.size();
        // Two edits in three replace the byte outright, the third flips a single bit, which keeps
        // a field near its old value.
        f[at] = rng.next() % 3 ? rng.byte() : uint8_t(f[at] ^ (1u << (rng.next() % 8)));
      }
      // A quarter of the files are also cut, to a length from 1 to their full size, never to
      // nothing.
      if (rng.next() % 4 == 0) f.resize(rng.next() % f.size() + 1);
      // Declining or giving up is fine here; a row that differs has already been reported inside
      // check_rows.
      const int got = check_rows(s.open, f);
      if (got == 1) ++read;
      // Stops at the first failure, before later variants bury it.
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(read, 500);  // the edits leave most files readable, so rows were compared
}

// --- band runs --------------------------------------------------------------

class StbBands : public ::testing::Test {
 protected:
  // The jobs draw text and need the font. A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(ensure_font_ready(), 1); }
  vt::TempDir dir_;
};

TEST_F(StbBands, BandsEqualTheWholeImage) {
  BmpLayout pal = {40, 8, 0, 301, 517};
  pal.psize = 256;
  BmpLayout zero_alpha = {40, 32, 0, 250, -700};
  // Whether all alpha is 0 depends on the last row as much as on the first, so a band run must
  // settle it before it gives out its first row.
  zero_alpha.zero_alpha = true;
  TgaLayout mapped = {9, 8, 333, 401};
  mapped.palette_bits = 32;
  mapped.palette_len = 200;
  TgaLayout rle_top = {10, 24, 123, 900};
  rle_top.top = true;
  struct Case {
    const char *what;
    Bytes input;
  };
  const Case cases[] = {
      {"BMP 24 bottom-up", bmp({40, 24, 0, 413, 611}, 1)},
      {"BMP 8 palette", bmp(pal, 2)},
      {"BMP 32, all alpha 0", bmp(zero_alpha, 3)},
      {"BMP 16", bmp({40, 16, 0, 99, 1200}, 4)},
      {"TGA 24 bottom", tga({2, 24, 417, 603}, 5)},
      {"TGA RLE 32 bottom", tga({10, 32, 300, 700}, 6)},
      {"TGA RLE top", tga(rle_top, 7)},
      {"TGA RLE mapped bottom", tga(mapped, 8)},
      {"TGA grey", tga({3, 8, 640, 480}, 9)},
      {"PPM", pnm('6', 401, 599, 255, 10)},
      {"PGM 16", pnm('5', 333, 777, 65535, 11)},
      {"GIF", gif({500, 300, 0, 0, 500, 300}, 12)},
      {"GIF interlaced, in a frame",
       [] {
         GifLayout s = {400, 500, 30, 40, 300, 400};
         s.interlace = true;
         s.bg = 5;
         s.transparent = 7;
         s.limit = 16;
         return gif(s, 13);
       }()},
  };
  for (const Case &c : cases) {
    // Both outputs are compared as encoded bytes, so the encoder too must see the same pixels in
    // the same order.
    for (int format : {FMT_JPEG, FMT_PNG}) {
      SCOPED_TRACE(std::string(c.what) + (format == FMT_JPEG ? " to JPEG" : " to PNG"));
      job j;
      j.text = "(c) 2026 band";
      // Tiled and turned text spreads marks over the image, so they fall across the edges between
      // bands.
      j.position = VELLUM_POS_TILE;
      j.angle = 15;
      j.opacity = 0.6f;
      j.font_size = 30;
      j.format = format;
      int rc = 0;
      const Bytes got = vt::banded(j, c.input, &rc);
      EXPECT_EQ(rc, 1) << vellum_last_error();
      EXPECT_EQ(got, vt::whole_pipeline(j, c.input, format));
    }
  }
}

// With no format named, the output takes the one the whole pipeline gives
// the input: BMP for a BMP (not written in bands), else the input's name.
TEST_F(StbBands, DefaultOutputIsTheWholePipelines) {
  const Bytes t = tga({2, 24, 64, 48}, 1);
  const Bytes b = bmp({40, 24, 0, 64, 48}, 2);
  job j;
  j.text = "x";
  int rc = 0;
  // The input has no name here, and a TGA then comes out as PNG.
  EXPECT_EQ(vt::banded(j, t, &rc), vt::whole_pipeline(j, t, FMT_PNG));
  EXPECT_EQ(rc, 1);
  vt::banded(j, b, &rc);
  EXPECT_EQ(rc, -1);  // BMP out: the whole image writes it
  // A TGA named .jpg with an output named without an extension is a JPEG.
  const std::string in = dir_ / "in.jpg", out = dir_ / "out";
  ASSERT_TRUE(vt::write_bytes(in, t));
  // The job holds bare pointers into these strings, so in and out must outlive it.
  j.input_path = in.c_str();
  j.output_path = out.c_str();
  // The bytes are passed in directly; the input's path supplies the name whose ending picks JPEG.
  EXPECT_EQ(run_job_in_bands(j, t.data(), t.size()), 1) << vellum_last_error();
  EXPECT_EQ(vt::read_bytes(out), vt::whole_pipeline(j, t, FMT_JPEG));
}

// A damaged or cut file: the band run declines with nothing written and no
// message, or reads it as stb does; run_job then ends as the whole image.
TEST_F(StbBands, DamagedFilesEndAsTheWholeImage) {
  BmpLayout pal = {40, 8, 0, 300, 400};
  pal.psize = 4;
  // Index 4 is the one value past the four colours.
  pal.index_limit = 5;  // an index past the palette late in the file
  const Bytes p6 = pnm('6', 300, 400, 255, 1);
  const Bytes rle = tga({10, 24, 300, 400}, 2);
  const Bytes b24 = bmp({40, 24, 0, 300, 400}, 3);
  // Declares run-length coding over plain bytes and has no palette.
  Bytes rle8 = bmp({40, 8, 1, 300, 400}, 4);
  struct Case {
    const char *what;
    Bytes input;
    // What run_job_in_bands should return: 1 when it wrote the output, -1 when it declined.
    int bands;
  };
  const Case cases[] = {
      {"PPM cut short", cut(p6, p6.size() / 2), -1},
      {"PPM 16-bit cut by a byte", cut(pnm('6', 300, 400, 999, 5), 300 * 400 * 6), -1},
      {"BMP cut: stb's zeros", cut(b24, b24.size() / 3), 1},
      {"BMP RLE: stb refuses", rle8, -1},
      {"BMP palette index past the end", bmp(pal, 6), 1},
      {"TGA RLE cut", cut(rle, rle.size() / 2), 1},
      {"TGA claims more than its bytes", cut(tga({2, 32, 4000, 4000}, 7), 5000), -1},
      {"GIF cut in its data: truncated", cut(gif({300, 400, 0, 0, 300, 400}, 8), 20000), -1},
      {"GIF whose data ends early",
       [] {
         GifLayout s = {300, 400, 0, 0, 300, 400};
         s.pixels = 5000;
         return gif(s, 9);
       }(),
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The same two names serve all the cases, so the output must be removed before the next case
    // starts.
    const std::string in = dir_ / "in.img", out = dir_ / "out.png";
    ASSERT_TRUE(vt::write_bytes(in, c.input));
    job j;
    j.text = "x";
    j.position = VELLUM_POS_TILE;
    j.input_path = in.c_str();
    j.output_path = out.c_str();
    unsigned char *data = static_cast<unsigned char *>(VELLUM_MALLOC(c.input.size()));
    memcpy(data, c.input.data(), c.input.size());
    rgba_image image = {0, 0, nullptr};
    int format = 0;
    // The whole-image decode runs first to learn how the job should end; the two later runs are
    // held against its result and message.
    const bool decodes = decode_image(data, c.input.size(), in.c_str(), &image, &format, nullptr,
                                      true, metadata_mode::none, nullptr) == 1;
    // Copied now, because the calls that follow clear or replace the message.
    const std::string why = vellum_last_error();
    VELLUM_FREE(image.pixels);

    // Drops the decode's message, so that an empty one below can be put down to the band run.
    clear_err();
    EXPECT_EQ(run_job_in_bands(j, c.input.data(), c.input.size()), c.bands);
    if (c.bands < 0) {
      EXPECT_STREQ(vellum_last_error(), "");
      // Only the input may remain, so a declined run must not leave a partial or temporary file
      // either.
      EXPECT_EQ(vt::list_dir(dir_.path()), (std::vector<std::string>{"in.img"}));
    }
    // Removes what the band run wrote, so the file compared below can only come from run_job.
    unlink(out.c_str());
    EXPECT_EQ(run_job(j), decodes ? 1 : 0);
    if (decodes) {
      EXPECT_EQ(vt::read_bytes(out), vt::whole_pipeline(j, c.input, FMT_PNG));
    } else {
      EXPECT_FALSE(why.empty());
      // A declined band run must not colour the final error: the user gets the same message as
      // from the whole-image decode.
      EXPECT_EQ(std::string(vellum_last_error()), why);
    }
    unlink(out.c_str());
  }
}

}  // namespace
