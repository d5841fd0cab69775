#include "encode_tiff.h"

#if VELLUM_HAVE_LIBTIFF

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "lazy_lib.h"
#include "tiff_io.h"

namespace vellum {
namespace {

// Bytes of one strip, before compression.
constexpr size_t kStripBytes = size_t(64) << 10;

// The growing memory block libtiff writes into. A failed growth is kept so
// that nothing after it counts as written.
struct memory_sink {
  unsigned char *data = nullptr;
  uint64_t size = 0;      // bytes of the file so far
  uint64_t capacity = 0;
  uint64_t pos = 0;
  bool failed = false;
  memory_sink() = default;
  ~memory_sink() { VELLUM_FREE(data); }
  memory_sink(const memory_sink &) = delete;
  memory_sink &operator=(const memory_sink &) = delete;

  bool reserve(uint64_t need) {
    if (need <= capacity) return true;
    if (need > (uint64_t(1) << 32)) return false;  // classic TIFF offsets are 32-bit
    const uint64_t grown = std::max(need, std::max<uint64_t>(capacity * 2, 1 << 16));
    void *p = VELLUM_REALLOC(data, size_t(grown));
    if (!p) return false;
    data = static_cast<unsigned char *>(p);
    capacity = grown;
    return true;
  }
};

tmsize_t sink_write(thandle_t h, void *buf, tmsize_t n) {
  memory_sink *s = static_cast<memory_sink *>(h);
  if (n < 0 || s->failed) return -1;
  const uint64_t end = s->pos + uint64_t(n);
  if (!s->reserve(end)) {
    s->failed = true;
    return -1;
  }
  // A seek past the end leaves a gap, which reads as zeros.
  if (s->pos > s->size) memset(s->data + s->size, 0, size_t(s->pos - s->size));
  memcpy(s->data + s->pos, buf, size_t(n));
  s->pos = end;
  s->size = std::max(s->size, end);
  return n;
}
tmsize_t sink_read(thandle_t h, void *buf, tmsize_t n) {
  memory_sink *s = static_cast<memory_sink *>(h);
  if (n <= 0 || s->pos >= s->size) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), s->size - s->pos);
  memcpy(buf, s->data + s->pos, size_t(k));
  s->pos += k;
  return tmsize_t(k);
}
toff_t sink_seek(thandle_t h, toff_t off, int whence) {
  memory_sink *s = static_cast<memory_sink *>(h);
  const uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return toff_t(-1);
  const uint64_t to = base + off;
  if (to > (uint64_t(1) << 32)) return toff_t(-1);
  s->pos = to;
  return to;
}
toff_t sink_size(thandle_t h) { return static_cast<memory_sink *>(h)->size; }


}  // namespace

int encode_tiff(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out) {
  if (codec_unavailable(codec::tiff, true)) return 0;
  if (!func || !image.pixels || image.width <= 0 || image.height <= 0) return 0;
  if (out.icc_size > UINT32_MAX || out.xmp_size > UINT32_MAX) return 0;
  const uint32_t w = uint32_t(image.width), h = uint32_t(image.height);
  const int channels =
      all_opaque(image.pixels, size_t(image.width) * size_t(image.height)) ? 3 : 4;
  const size_t row_bytes = size_t(w) * channels;
  const uint32_t rows = uint32_t(std::clamp<size_t>(kStripBytes / row_bytes, 1, h));

  tiff_open_options options;
  if (!options.o) return 0;
  memory_sink sink;
  tiff_handle t;
  t.tif = TIFFClientOpenExt("output", "wm", &sink, sink_read, sink_write, sink_seek,
                            tiff_memory_close, sink_size, tiff_no_map, tiff_no_unmap, options.o);
  if (!t.tif) return 0;
  TIFF *tif = t.tif;

  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  if (ok && channels == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (ok && out.icc && out.icc_size)
    ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(out.icc_size), out.icc);
  if (ok && out.xmp && out.xmp_size)
    ok = TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(out.xmp_size), out.xmp);
  if (!ok) return 0;

  // Each strip is packed into its own buffer: the predictor works in place.
  heap_block strip(VELLUM_MALLOC(row_bytes * rows));
  if (!strip.p) return 0;
  unsigned char *buf = static_cast<unsigned char *>(strip.p);
  for (uint32_t y = 0, s = 0; y < h; y += rows, ++s) {
    const uint32_t n = std::min(rows, h - y);
    const unsigned char *src = image.pixels + size_t(y) * w * 4;
    if (channels == 4) {
      memcpy(buf, src, size_t(n) * row_bytes);
    } else {
      const size_t count = size_t(n) * w;
      for (size_t i = 0; i < count; ++i) memcpy(buf + 3 * i, src + 4 * i, 3);
    }
    if (TIFFWriteEncodedStrip(tif, s, buf, tmsize_t(size_t(n) * row_bytes)) < 0) return 0;
  }
  if (!TIFFWriteDirectory(tif) || sink.failed) return 0;
  TIFFClose(tif);
  t.tif = nullptr;
  if (sink.failed || sink.size > INT_MAX) return 0;

  func(context, sink.data, int(sink.size));
  return 1;
}

}  // namespace vellum

#else  // !VELLUM_HAVE_LIBTIFF

namespace vellum {

int encode_tiff(container_write_func *, void *, const rgba_image &, const container_out &) {
  return 0;
}

}  // namespace vellum

#endif
