#include "decode_webp.h"

#include <cstdint>
#include <cstring>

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
  WebPDemuxer *d;
  ~demux_owner() { WebPDemuxDelete(d); }
};

struct frame_owner {
  WebPIterator it;
  ~frame_owner() { WebPDemuxReleaseIterator(&it); }
};

}  // namespace

int decode_webp(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why) {
  if (const char *missing = codec_unavailable(codec::webp, false)) return *why = missing, 0;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
    *why = "not a WebP file, or its header is damaged";
    return 0;
  }
  const WebPData whole = {data, size};
  demux_owner demux{WebPDemux(&whole)};
  if (!demux.d) {
    *why = "damaged or truncated WebP container";
    return 0;
  }
  const uint32_t cw = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH);
  const uint32_t ch = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT);
  frame_owner frame{};
  if (!WebPDemuxGetFrame(demux.d, 1, &frame.it) || !frame.it.complete) {
    *why = "WebP file without a complete image";
    return 0;
  }
  const WebPIterator &f = frame.it;
  WebPBitstreamFeatures ff;
  if (WebPGetFeatures(f.fragment.bytes, f.fragment.size, &ff) != VP8_STATUS_OK ||
      ff.width != f.width || ff.height != f.height || cw == 0 || ch == 0 ||
      uint64_t(f.x_offset) + f.width > cw || uint64_t(f.y_offset) + f.height > ch) {
    *why = "damaged WebP frame header";
    return 0;
  }

  // The canvas costs what the first frame's bitstream can describe.
  const uint64_t pixels = uint64_t(cw) * ch;
  const uint64_t macroblocks = uint64_t((cw + 15) / 16) * ((ch + 15) / 16);
  const size_t bytes = bitstream_bytes(f.fragment.bytes, f.fragment.size);
  if (const char *r = claim_refusal(pixels, macroblocks, ff.format == 2, bytes)) {
    *why = r;
    return 0;
  }
  if (pixels > SIZE_MAX / 4 || cw > INT32_MAX / 4) {
    *why = kClaimTooLarge;
    return 0;
  }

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

  container_meta m;
  if (!copy_chunk(demux.d, "ICCP", false, &m.icc, &m.icc_size) ||
      !copy_chunk(demux.d, "EXIF", true, &m.exif, &m.exif_size) ||
      !copy_chunk(demux.d, "XMP ", false, &m.xmp, &m.xmp_size)) {
    *why = kOutOfMemory;
    return 0;
  }
  meta->orientation = m.exif ? tiff_orientation(m.exif, m.exif_size) : 1;
  VELLUM_FREE(meta->icc);
  VELLUM_FREE(meta->exif);
  VELLUM_FREE(meta->xmp);
  meta->icc = m.icc, meta->icc_size = m.icc_size, m.icc = nullptr;
  meta->exif = m.exif, meta->exif_size = m.exif_size, m.exif = nullptr;
  meta->xmp = m.xmp, meta->xmp_size = m.xmp_size, m.xmp = nullptr;

  image->width = int(cw);
  image->height = int(ch);
  image->pixels = canvas;
  px.p = nullptr;
  return 1;
}

#else

int decode_webp(const unsigned char *, size_t, rgba_image *, container_meta *, const char **why) {
  *why = "this build cannot read WebP";
  return 0;
}

#endif

}  // namespace vellum
