#include "encode_tiff.h"

#if VELLUM_HAVE_LIBTIFF

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "encode.h"
#include "lazy_lib.h"
#include "tiff_io.h"

namespace vellum {
namespace {

// Bytes of one strip, before compression.
constexpr size_t kStripBytes = size_t(64) << 10;

// Where libtiff writes the file: a growing memory block, or a regular file
// written in place from `base` on (pwrite and pread, so libtiff's seeks back
// need nothing held in memory). A failed write is kept so that nothing
// after it counts as written; while `discard` is set (a file abandoned),
// writes fail without touching the destination.
struct tiff_dest {
  int fd = -1;             // the file, or -1 for memory
  uint64_t base = 0;       // the file's offset of the TIFF's first byte
  unsigned char *data = nullptr;  // memory: the block
  uint64_t capacity = 0;
  uint64_t size = 0;       // bytes of the TIFF so far
  uint64_t pos = 0;
  bool failed = false;
  bool discard = false;
  int error = 0;           // errno of a failed file write

  tiff_dest() = default;
  ~tiff_dest() { VELLUM_FREE(data); }
  tiff_dest(const tiff_dest &) = delete;
  tiff_dest &operator=(const tiff_dest &) = delete;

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

// Writes n bytes at off of the file, all of them or fails.
bool put_at(int fd, const unsigned char *p, size_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t k = pwrite(fd, p, n, off_t(off));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
    off += uint64_t(k);
  }
  return true;
}

tmsize_t dest_write(thandle_t h, void *buf, tmsize_t n) {
  tiff_dest *d = static_cast<tiff_dest *>(h);
  if (n < 0 || d->failed || d->discard) return -1;
  const uint64_t end = d->pos + uint64_t(n);
  if (d->fd >= 0) {
    // A write past the end leaves a hole, which reads as zeros.
    if (end > (uint64_t(1) << 32) ||
        !put_at(d->fd, static_cast<const unsigned char *>(buf), size_t(n), d->base + d->pos)) {
      if (end <= (uint64_t(1) << 32)) d->error = errno ? errno : EIO;
      d->failed = true;
      return -1;
    }
  } else {
    if (!d->reserve(end)) {
      d->failed = true;
      return -1;
    }
    // A seek past the end leaves a gap, which reads as zeros.
    if (d->pos > d->size) memset(d->data + d->size, 0, size_t(d->pos - d->size));
    memcpy(d->data + d->pos, buf, size_t(n));
  }
  d->pos = end;
  d->size = std::max(d->size, end);
  return n;
}
tmsize_t dest_read(thandle_t h, void *buf, tmsize_t n) {
  tiff_dest *d = static_cast<tiff_dest *>(h);
  if (n <= 0 || d->pos >= d->size) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), d->size - d->pos);
  if (d->fd >= 0) {
    const ssize_t got = pread(d->fd, buf, size_t(k), off_t(d->base + d->pos));
    if (got < 0) return -1;
    d->pos += uint64_t(got);
    return tmsize_t(got);
  }
  memcpy(buf, d->data + d->pos, size_t(k));
  d->pos += k;
  return tmsize_t(k);
}
toff_t dest_seek(thandle_t h, toff_t off, int whence) {
  tiff_dest *d = static_cast<tiff_dest *>(h);
  const uint64_t base = whence == SEEK_CUR ? d->pos : whence == SEEK_END ? d->size : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return toff_t(-1);
  const uint64_t to = base + off;
  if (to > (uint64_t(1) << 32)) return toff_t(-1);
  d->pos = to;
  return to;
}
toff_t dest_size(thandle_t h) { return static_cast<tiff_dest *>(h)->size; }

// Rows per strip: about kStripBytes, at least one row.
uint32_t strip_rows(uint32_t width, uint32_t height, int channels) {
  return uint32_t(std::clamp<size_t>(kStripBytes / (size_t(width) * channels), 1, height));
}

// Opens libtiff on the destination with the file's fields set: one page,
// 8-bit RGB or RGBA, deflate with the predictor, the profile and XMP.
bool open_tiff(tiff_handle *t, const tiff_open_options &options, tiff_dest *d, uint32_t w,
               uint32_t h, int channels, const container_out &out) {
  t->tif = TIFFClientOpenExt("output", "wm", d, dest_read, dest_write, dest_seek,
                             tiff_memory_close, dest_size, tiff_no_map, tiff_no_unmap,
                             options.o);
  if (!t->tif) return false;
  TIFF *tif = t->tif;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
            TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strip_rows(w, h, channels));
  if (ok && channels == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (ok && out.icc && out.icc_size)
    ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(out.icc_size), out.icc);
  if (ok && out.xmp && out.xmp_size)
    ok = TIFFSetField(tif, TIFFTAG_XMLPACKET, uint32_t(out.xmp_size), out.xmp);
  return ok;
}

// The strips as they fill: RGBA rows packed into one strip's buffer (the
// predictor works in place), each full strip compressed and written.
struct strip_writer {
  TIFF *tif;
  uint32_t width, rows;  // rows per strip
  int channels;
  unsigned char *buf;
  uint32_t held = 0;     // rows in buf
  uint32_t strip = 0;    // index of the strip in buf

  size_t row_bytes() const { return size_t(width) * size_t(channels); }

  bool flush() {
    if (held == 0) return true;
    const tmsize_t n = tmsize_t(size_t(held) * row_bytes());
    held = 0;
    return TIFFWriteEncodedStrip(tif, strip++, buf, n) >= 0;
  }

  // Takes n rows of RGBA, 4 * width bytes each, one after the other.
  bool put(const unsigned char *src, uint32_t n) {
    while (n > 0) {
      const uint32_t k = std::min(n, rows - held);
      unsigned char *dst = buf + size_t(held) * row_bytes();
      if (channels == 4) {
        memcpy(dst, src, size_t(k) * row_bytes());
      } else {
        const size_t count = size_t(k) * width;
        for (size_t i = 0; i < count; ++i) memcpy(dst + 3 * i, src + 4 * i, 3);
      }
      src += size_t(k) * width * 4;
      n -= k;
      held += k;
      if (held == rows && !flush()) return false;
    }
    return true;
  }
};

// Closes the file: its directory written and the handle closed; false when
// anything failed or the file passes 2 GiB.
bool close_tiff(tiff_handle *t, const tiff_dest &d) {
  if (!TIFFWriteDirectory(t->tif) || d.failed) return false;
  TIFFClose(t->tif);
  t->tif = nullptr;
  return !d.failed && d.size <= uint64_t(INT_MAX);
}

}  // namespace

int encode_tiff(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out) {
  if (codec_unavailable(codec::tiff, true)) return 0;
  if (!func || !image.pixels || image.width <= 0 || image.height <= 0) return 0;
  if (out.icc_size > UINT32_MAX || out.xmp_size > UINT32_MAX) return 0;
  const uint32_t w = uint32_t(image.width), h = uint32_t(image.height);
  const int channels =
      all_opaque(image.pixels, size_t(image.width) * size_t(image.height)) ? 3 : 4;

  tiff_open_options options;
  if (!options.o) return 0;
  tiff_dest dest;  // freed after the handle, whose close may still write
  tiff_handle t;
  if (!open_tiff(&t, options, &dest, w, h, channels, out)) return 0;
  const uint32_t rows = strip_rows(w, h, channels);
  heap_block strip(VELLUM_MALLOC(size_t(w) * channels * rows));
  if (!strip.p) return 0;
  strip_writer sw = {t.tif, w, rows, channels, static_cast<unsigned char *>(strip.p)};
  if (!(sw.put(image.pixels, h) && sw.flush() && close_tiff(&t, dest))) return 0;
  func(context, dest.data, int(dest.size));
  return 1;
}

int encode_tiff_bands(tiff_band_dest *to, int width, int height, const band_source &source,
                      const container_out &out) {
  if (codec_unavailable(codec::tiff, true)) return 0;
  if (width <= 0 || height <= 0) return 0;
  if (out.icc_size > UINT32_MAX || out.xmp_size > UINT32_MAX) return 0;
  const uint32_t w = uint32_t(width), h = uint32_t(height);
  tiff_open_options options;
  if (!options.o) return 0;
  tiff_dest dest;
  dest.fd = to->fd;
  dest.base = to->base;
  // A file write that failed says why.
  const auto failed = [&] {
    to->error = dest.error;
    return 0;
  };
  // RGB until a pixel that is not opaque comes: then the file is cut and
  // the rows start again as RGBA, which is what encode_tiff chooses for an
  // image with any such pixel.
  for (int channels = 3;; channels = 4) {
    dest.discard = false;
    tiff_handle t;
    // A file given up on is closed without libtiff writing its directory.
    struct discard_on_exit {
      tiff_dest *d;
      ~discard_on_exit() { d->discard = true; }
    } discard = {&dest};
    if (!open_tiff(&t, options, &dest, w, h, channels, out)) return failed();
    const uint32_t rows = strip_rows(w, h, channels);
    heap_block strip(VELLUM_MALLOC(size_t(w) * channels * rows));
    if (!strip.p) return 0;
    strip_writer sw = {t.tif, w, rows, channels, static_cast<unsigned char *>(strip.p)};
    uint32_t y = 0;
    bool again = false;
    while (true) {
      const unsigned char *band = nullptr;
      const int n = source.next(source.ctx, &band);
      if (n == 0) break;
      if (n < 0 || uint64_t(y) + uint64_t(n) > h) return 0;
      if (channels == 3 && !all_opaque(band, size_t(n) * w)) {
        again = true;
        break;
      }
      if (!sw.put(band, uint32_t(n))) return failed();
      y += uint32_t(n);
    }
    if (!again) {
      const bool ok = y == h && sw.flush() && close_tiff(&t, dest);
      if (!ok) return failed();
      to->size = dest.size;
      to->data = dest.data;  // memory: the caller's now
      dest.data = nullptr;
      return 1;
    }
    // The RGB file is dropped: libtiff's close writes nothing more, and the
    // destination is cut back to where the file starts.
    dest.discard = true;
    TIFFClose(t.tif);
    t.tif = nullptr;
    dest.size = dest.pos = 0;
    if (dest.fd >= 0 && ftruncate(dest.fd, off_t(dest.base)) != 0) {
      to->error = errno ? errno : EIO;
      return 0;
    }
    if (!source.rewind || !source.rewind(source.ctx)) return 0;
  }
}

}  // namespace vellum

#else  // !VELLUM_HAVE_LIBTIFF

namespace vellum {

int encode_tiff(container_write_func *, void *, const rgba_image &, const container_out &) {
  return 0;
}

int encode_tiff_bands(tiff_band_dest *, int, int, const band_source &, const container_out &) {
  return 0;
}

}  // namespace vellum

#endif
