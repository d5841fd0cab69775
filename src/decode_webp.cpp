#include "decode_webp.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "image_metadata.h"

#if VELLUM_HAVE_LIBWEBP
#include <webp/decode.h>
#include <webp/demux.h>

#include "lazy_lib.h"
#endif

namespace vellum {

#if VELLUM_HAVE_LIBWEBP
namespace {

// See decode_webp.h for both bounds.
constexpr uint64_t kCompressedSafety = 2;
constexpr uint64_t kLossyBitsPerMacroblock = 1;
constexpr uint64_t kLosslessPixelsPerByte = uint64_t(1) << 25;
// Claims up to a 1 MiB RGBA image are left to libwebp, as for other formats.
constexpr uint64_t kSmallClaimPixels = uint64_t(1) << 18;

const char *const kClaimTooLarge = "header claims more pixels than the file holds";
const char *const kOutOfMemory = "out of memory";

inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The bytes of the VP8 or VP8L bitstream in a frame's payload (its chunks:
// an optional ALPH, then VP8 or VP8L), counting only what the file holds.
size_t bitstream_bytes(const uint8_t *p, size_t n) {
  size_t at = 0;
  while (n - at >= 8) {
    const uint64_t len = le32(p + at + 4);
    const size_t have = size_t(len < n - at - 8 ? len : n - at - 8);
    if (!memcmp(p + at, "VP8 ", 4) || !memcmp(p + at, "VP8L", 4)) return have;
    if (have < len) return 0;
    at += 8 + have + (have & 1);
    if (at > n) return 0;
  }
  return 0;
}

// Whether the VP8 or VP8L chunk in a frame's payload has every byte its
// header declares (a bare bitstream, without a chunk header, counts as
// whole).
bool bitstream_whole(const uint8_t *p, size_t n) {
  size_t at = 0;
  while (n - at >= 8) {
    const uint64_t len = le32(p + at + 4);
    const bool image = !memcmp(p + at, "VP8 ", 4) || !memcmp(p + at, "VP8L", 4);
    if (len > n - at - 8) return !image && memcmp(p + at, "ALPH", 4) != 0;
    if (image) return true;
    at += 8 + size_t(len) + size_t(len & 1);
    if (at > n) return false;
  }
  return true;
}

// The VP8 chunk's payload in a frame's payload and the bytes from it to the
// payload's end (what libwebp reads as the bitstream); nullptr when there is
// no VP8 chunk.
const uint8_t *vp8_payload(const uint8_t *p, size_t n, size_t *rest) {
  size_t at = 0;
  while (n - at >= 8) {
    const uint64_t len = le32(p + at + 4);
    if (!memcmp(p + at, "VP8 ", 4)) return *rest = n - at - 8, p + at + 8;
    if (len > n - at - 8) return nullptr;
    at += 8 + size_t(len) + size_t(len & 1);
    if (at > n) return nullptr;
  }
  return nullptr;
}

// The boolean decoder of the first partition's header, a byte at a time as
// libwebp reads a partition's last bytes; it gives libwebp's bits wherever
// the value stays below the range, that is when the first byte is not 0xff.
struct header_bits {
  const uint8_t *p, *end;
  uint32_t value = 0, range = 254;  // range less 1, as libwebp keeps it
  int bits = -8;
  bool eof = false;

  int bit() {
    if (bits < 0) {
      if (p == end) eof = true;
      value = value << 8 | (p < end ? *p++ : 0);
      bits += 8;
    }
    const uint32_t split = range * 0x80 >> 8;
    const int b = (value >> bits) > split;
    uint32_t r = b ? range - split : split + 1;
    if (b) value -= (split + 1) << bits;
    const int shift = 8 - std::bit_width(r);
    bits -= shift;
    range = (r << shift) - 1;
    return b;
  }
  uint32_t get(int n) {
    uint32_t v = 0;
    while (n-- > 0) v |= uint32_t(bit()) << n;
    return v;
  }
  void signed_value(int n) { get(n), bit(); }
};

// Whether the row reader's pieces decode a lossy frame as a whole decode
// does. libwebp's boolean decoder loads several bytes at a time until a few
// bytes before a partition's end, then one; the last token partition ends
// at the data given so far, so each partial call loads it otherwise than
// the whole decode. The bits are the same while the decoder's value stays
// below its range, which holds unless the partition's first byte is 0xff
// (no encoder writes that); then they depend on the loads, and with them
// where a macroblock ends and whether it fails. The other partitions end
// where the frame header puts them in every call. So a frame is declined
// when its last token partition starts with 0xff, found by parsing the
// first partition's header as libwebp does (a first partition starting with
// 0xff is declined too: header_bits gives libwebp's bits only otherwise).
bool lossy_pieces_exact(const uint8_t *frame, size_t n) {
  size_t size = 0;
  const uint8_t *b = vp8_payload(frame, n, &size);
  if (!b || size < 10 || (b[0] & 1)) return false;
  const size_t part0 = (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16) >> 5;
  b += 10, size -= 10;
  if (part0 == 0 || part0 > size || b[0] == 0xff) return false;
  header_bits br{b, b + part0};
  br.get(2);  // colour space, clamping
  if (br.bit()) {  // segments
    const bool update_map = br.bit();
    if (br.bit()) {
      br.bit();
      for (int s = 0; s < 4; ++s)
        if (br.bit()) br.signed_value(7);
      for (int s = 0; s < 4; ++s)
        if (br.bit()) br.signed_value(6);
    }
    if (update_map)
      for (int s = 0; s < 3; ++s)
        if (br.bit()) br.get(8);
  }
  br.get(10);  // simple filter, level, sharpness
  if (br.bit() && br.bit())  // loop filter deltas, updated
    for (int i = 0; i < 8; ++i)
      if (br.bit()) br.signed_value(6);
  const size_t last = (size_t(1) << br.get(2)) - 1;
  if (br.eof) return false;
  b += part0, size -= part0;
  if (size < 3 * last) return false;
  size_t start = 3 * last;
  for (size_t i = 0; i < last; ++i) {
    const size_t len = uint32_t(b[3 * i]) | uint32_t(b[3 * i + 1]) << 8 |
                       uint32_t(b[3 * i + 2]) << 16;
    start += std::min(len, size - start);
  }
  return start < size && b[start] != 0xff;
}

const char *claim_refusal(uint64_t pixels, uint64_t macroblocks, bool lossless, size_t bytes) {
  if (pixels <= kSmallClaimPixels) return nullptr;
  if (lossless) return pixels > kLosslessPixelsPerByte * bytes ? kClaimTooLarge : nullptr;
  return macroblocks * kLossyBitsPerMacroblock > kCompressedSafety * 8 * uint64_t(bytes)
             ? kClaimTooLarge
             : nullptr;
}

inline bool tiff_header(const uint8_t *p, size_t n) {
  return n >= 8 && (!memcmp(p, "II*\0", 4) || !memcmp(p, "MM\0*", 4));
}

// A chunk's bytes copied into a heap block; false only when out of memory.
// The EXIF chunk loses the "Exif\0\0" prefix some writers put there, and is
// left out unless it is then a TIFF structure.
bool copy_chunk(const WebPDemuxer *demux, const char *fourcc, bool exif, unsigned char **out,
                size_t *out_size) {
  WebPChunkIterator it;
  if (!WebPDemuxGetChunk(demux, fourcc, 1, &it)) return true;
  const uint8_t *p = it.chunk.bytes;
  size_t n = it.chunk.size;
  if (exif && n >= 6 && !memcmp(p, "Exif\0\0", 6)) p += 6, n -= 6;
  if (exif && !tiff_header(p, n)) n = 0;
  bool ok = true;
  if (n > 0) {
    *out = static_cast<unsigned char *>(VELLUM_MALLOC(n));
    if (*out) {
      memcpy(*out, p, n);
      *out_size = n;
    } else {
      ok = false;
    }
  }
  WebPDemuxReleaseChunkIterator(&it);
  return ok;
}

struct demux_owner {
  WebPDemuxer *d = nullptr;
  ~demux_owner() { WebPDemuxDelete(d); }
};

struct frame_owner {
  WebPIterator it;
  ~frame_owner() { WebPDemuxReleaseIterator(&it); }
};

// The still image both decoders read: the canvas and the first frame,
// demuxed and checked (the frame's header against the canvas, the claims
// check). `why` is nullptr when the frame can be decoded.
struct webp_still {
  demux_owner demux{nullptr};
  frame_owner frame{};
  uint32_t cw = 0, ch = 0;
  bool lossless = false;
  const char *why = nullptr;
};

void open_still(const unsigned char *data, size_t size, webp_still *s) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
    s->why = "not a WebP file, or its header is damaged";
    return;
  }
  const WebPData whole = {data, size};
  s->demux.d = WebPDemux(&whole);
  if (!s->demux.d) {
    s->why = "damaged or truncated WebP container";
    return;
  }
  s->cw = WebPDemuxGetI(s->demux.d, WEBP_FF_CANVAS_WIDTH);
  s->ch = WebPDemuxGetI(s->demux.d, WEBP_FF_CANVAS_HEIGHT);
  if (!WebPDemuxGetFrame(s->demux.d, 1, &s->frame.it) || !s->frame.it.complete) {
    s->why = "WebP file without a complete image";
    return;
  }
  const WebPIterator &f = s->frame.it;
  const uint32_t cw = s->cw, ch = s->ch;
  WebPBitstreamFeatures ff;
  if (WebPGetFeatures(f.fragment.bytes, f.fragment.size, &ff) != VP8_STATUS_OK ||
      ff.width != f.width || ff.height != f.height || cw == 0 || ch == 0 ||
      uint64_t(f.x_offset) + f.width > cw || uint64_t(f.y_offset) + f.height > ch) {
    s->why = "damaged WebP frame header";
    return;
  }

  // The canvas costs what the first frame's bitstream can describe.
  s->lossless = ff.format == 2;
  const uint64_t pixels = uint64_t(cw) * ch;
  const uint64_t macroblocks = uint64_t((cw + 15) / 16) * ((ch + 15) / 16);
  const size_t bytes = bitstream_bytes(f.fragment.bytes, f.fragment.size);
  if (const char *r = claim_refusal(pixels, macroblocks, ff.format == 2, bytes)) {
    s->why = r;
    return;
  }
  if (pixels > SIZE_MAX / 4 || cw > INT32_MAX / 4) s->why = kClaimTooLarge;
}

// The ICCP, EXIF and XMP chunks into *meta, with the orientation; false
// only when out of memory (*meta then unchanged).
bool copy_meta(const WebPDemuxer *demux, container_meta *meta) {
  container_meta m;
  if (!copy_chunk(demux, "ICCP", false, &m.icc, &m.icc_size) ||
      !copy_chunk(demux, "EXIF", true, &m.exif, &m.exif_size) ||
      !copy_chunk(demux, "XMP ", false, &m.xmp, &m.xmp_size))
    return false;
  meta->orientation = m.exif ? tiff_orientation(m.exif, m.exif_size) : 1;
  VELLUM_FREE(meta->icc);
  VELLUM_FREE(meta->exif);
  VELLUM_FREE(meta->xmp);
  meta->icc = m.icc, meta->icc_size = m.icc_size, m.icc = nullptr;
  meta->exif = m.exif, meta->exif_size = m.exif_size, m.exif = nullptr;
  meta->xmp = m.xmp, meta->xmp_size = m.xmp_size, m.xmp = nullptr;
  return true;
}

// The row reader: libwebp's incremental decoder fed the frame's bytes a
// piece at a time, writing into a mapping of the image's size whose pages
// below the rows handed out are given back, so that only the rows decoded
// and not yet read are resident.
struct webp_rows {
  const uint8_t *frame;  // the first frame's payload, as decode_webp decodes it
  size_t frame_size;
  size_t piece;  // bytes fed per step
  int width, height;
  size_t stride, map_size;
  unsigned char *map;
  WebPIDecoder *idec = nullptr;
  size_t fed = 0;      // bytes of the frame given to the decoder
  int decoded = 0;     // rows the decoder has finished
  int next = 0;        // rows handed out
  size_t released = 0; // bytes at the start of the mapping given back
};

// A fresh decoder on an empty mapping; false when libwebp refuses or runs
// out of memory.
bool start_decoder(webp_rows *r) {
  if (r->idec) WebPIDelete(r->idec);
  madvise(r->map, r->map_size, MADV_DONTNEED);
  r->idec = WebPINewRGB(MODE_RGBA, r->map, r->map_size, int(r->stride));
  r->fed = 0;
  r->decoded = r->next = 0;
  r->released = 0;
  return r->idec != nullptr;
}

int webp_rows_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  webp_rows *r = static_cast<webp_rows *>(ctx);
  if (!r->idec || rows <= 0 || rows > r->height - r->next) return 0;
  const int want = r->next + rows;
  while (r->decoded < want) {
    // Everything fed and rows still missing: cut or damaged, the whole
    // image decides.
    if (r->fed == r->frame_size) return 0;
    r->fed = r->frame_size - r->fed > r->piece ? r->fed + r->piece : r->frame_size;
    const VP8StatusCode status = WebPIUpdate(r->idec, r->frame, r->fed);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) return 0;
    int last_y = 0, w = 0, h = 0, s = 0;
    if (WebPIDecGetRGB(r->idec, &last_y, &w, &h, &s) && last_y > r->decoded) {
      if (w != r->width || h != r->height || last_y > r->height) return 0;
      r->decoded = last_y;
    }
    if (status == VP8_STATUS_OK && r->decoded != r->height) return 0;
  }
  for (int y = r->next; y < want; ++y)
    memcpy(dst + size_t(y - r->next) * stride, r->map + size_t(y) * r->stride, r->stride);
  r->next = want;
  // Whole pages below the next row are not read again.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t done = size_t(want) * r->stride / page * page;
  if (done > r->released) {
    madvise(r->map + r->released, done - r->released, MADV_DONTNEED);
    r->released = done;
  }
  return 1;
}

int webp_rows_rewind(void *ctx) { return start_decoder(static_cast<webp_rows *>(ctx)) ? 1 : 0; }

void webp_rows_close(void *ctx) {
  webp_rows *r = static_cast<webp_rows *>(ctx);
  if (r->idec) WebPIDelete(r->idec);
  munmap(r->map, r->map_size);
  VELLUM_FREE(r);
}

// Rows fed per step: about 16 rows' share of the frame's bytes (lossless:
// 128 rows', each call decoding again the rows since its checkpoint).
constexpr size_t kPieceRows = 16;
constexpr size_t kLosslessPieceRows = 128;
constexpr size_t kMinPiece = 4096;

}  // namespace

int decode_webp(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why) {
  if (const char *missing = codec_unavailable(codec::webp, false)) return *why = missing, 0;
  webp_still s;
  open_still(data, size, &s);
  if (s.why) return *why = s.why, 0;
  const WebPIterator &f = s.frame.it;
  const uint32_t cw = s.cw, ch = s.ch;

  const size_t stride = size_t(cw) * 4, total = stride * ch;
  heap_block px(VELLUM_MALLOC(total));
  if (!px.p) {
    *why = kOutOfMemory;
    return 0;
  }
  unsigned char *canvas = static_cast<unsigned char *>(px.p);
  const bool covers = f.x_offset == 0 && f.y_offset == 0 && uint32_t(f.width) == cw &&
                      uint32_t(f.height) == ch;
  // A first frame smaller than the canvas lies on transparent black, as it
  // does when an animation starts.
  if (!covers) memset(canvas, 0, total);
  const size_t at = size_t(f.y_offset) * stride + size_t(f.x_offset) * 4;
  if (!WebPDecodeRGBAInto(f.fragment.bytes, f.fragment.size, canvas + at, total - at,
                          int(stride))) {
    *why = "damaged WebP image data";
    return 0;
  }
  if (!copy_meta(s.demux.d, meta)) {
    *why = kOutOfMemory;
    return 0;
  }
  image->width = int(cw);
  image->height = int(ch);
  image->pixels = canvas;
  px.p = nullptr;
  return 1;
}

int webp_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *meta) {
  return webp_rows_reader_open_pieces(data, n, out, meta, 0);
}

int webp_rows_reader_open_pieces(const unsigned char *data, size_t n, row_reader *out,
                                 container_meta *meta, size_t piece) {
  if (codec_unavailable(codec::webp, false)) return -1;
  webp_still s;
  open_still(data, n, &s);
  if (s.why) return -1;
  // Only a still whose one frame covers the canvas: its pixels are the
  // frame's as they are decoded.
  const WebPIterator &f = s.frame.it;
  if ((WebPDemuxGetI(s.demux.d, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) ||
      WebPDemuxGetI(s.demux.d, WEBP_FF_FRAME_COUNT) != 1 || f.x_offset != 0 || f.y_offset != 0 ||
      uint32_t(f.width) != s.cw || uint32_t(f.height) != s.ch)
    return -1;
  // Where the image chunk (or ALPH) declares more than the file holds,
  // decode_webp fails, while the incremental decoder never sees the whole
  // chunk: every call is partial, and one that reaches the last row (codes
  // of one symbol read no bits) ends the image without checking the
  // stream's end. With the chunks whole, the last call has every byte; and
  // libwebp reads no header before the ALPH chunk is all there, so lossy
  // files' alpha always decodes from every byte of it.
  if (!bitstream_whole(f.fragment.bytes, f.fragment.size)) return -1;
  if (!s.lossless && !lossy_pieces_exact(f.fragment.bytes, f.fragment.size)) return -1;
  const size_t stride = size_t(s.cw) * 4, map_size = stride * s.ch;
  void *map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // No room for the mapping: the whole image decides.
  if (map == MAP_FAILED) return -1;
  webp_rows *r = static_cast<webp_rows *>(VELLUM_MALLOC(sizeof(webp_rows)));
  if (!r) {
    munmap(map, map_size);
    return 0;
  }
  *r = webp_rows{};
  r->frame = f.fragment.bytes;
  r->frame_size = f.fragment.size;
  // Lossless data goes in pieces too: with the chunk whole (above), every
  // call but the last sees fewer bytes than the chunk declares and rewinds
  // to its last checkpoint wherever a code would read past them, and the
  // last call sees the whole chunk and checks its end as decode_webp does.
  // Each call decodes again from a checkpoint up to 8 rows back, so its
  // pieces are larger.
  const size_t rows_per_piece = s.lossless ? kLosslessPieceRows : kPieceRows;
  r->piece = piece ? piece : std::max(kMinPiece, f.fragment.size / s.ch * rows_per_piece);
  r->width = int(s.cw);
  r->height = int(s.ch);
  r->stride = stride;
  r->map_size = map_size;
  r->map = static_cast<unsigned char *>(map);
  // The frame's bytes lie in the input, which outlives the reader.
  if (!copy_meta(s.demux.d, meta) || !start_decoder(r)) {
    webp_rows_close(r);
    return 0;
  }
  out->ctx = r;
  out->width = r->width;
  out->height = r->height;
  out->read = webp_rows_read;
  out->rewind = webp_rows_rewind;
  out->close = webp_rows_close;
  return 1;
}

#else

int decode_webp(const unsigned char *, size_t, rgba_image *, container_meta *, const char **why) {
  *why = "this build cannot read WebP";
  return 0;
}

int webp_rows_reader_open(const unsigned char *, size_t, row_reader *, container_meta *) {
  return -1;
}

int webp_rows_reader_open_pieces(const unsigned char *, size_t, row_reader *, container_meta *,
                                 size_t) {
  return -1;
}

#endif

}  // namespace vellum
