#include "encode.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "encode_jpeg.h"
#include "encode_avif.h"
#include "encode_png.h"
#include "encode_png_stb.h"
#include "encode_tiff.h"
#include "encode_webp.h"
#include "formats.h"
#include "stb.h"

namespace vellum {
namespace {

struct writer_block {
  writer_block *prev;
  writer_block *next;
};
union writer_header {
  writer_block link;
  max_align_t align;  // keeps the payload aligned like malloc's
};
thread_local writer_block *s_writer_blocks = nullptr;  // newest first
thread_local jmp_buf *s_writer_unwind = nullptr;

void writer_link(writer_header *h) {
  h->link.prev = nullptr;
  h->link.next = s_writer_blocks;
  if (s_writer_blocks) s_writer_blocks->prev = &h->link;
  s_writer_blocks = &h->link;
}

void writer_unlink(writer_header *h) {
  if (h->link.prev)
    h->link.prev->next = h->link.next;
  else
    s_writer_blocks = h->link.next;
  if (h->link.next) h->link.next->prev = h->link.prev;
}

[[noreturn]] void writer_out_of_memory() { longjmp(*s_writer_unwind, 1); }

}  // namespace

void *writer_malloc(size_t size) {
  writer_header *h = nullptr;
  if (size <= SIZE_MAX - sizeof(writer_header))
    h = static_cast<writer_header *>(VELLUM_MALLOC(sizeof(writer_header) + size));
  if (!h) writer_out_of_memory();
  writer_link(h);
  return h + 1;
}

void *writer_realloc(void *p, size_t size) {
  if (!p) return writer_malloc(size);
  writer_header *old = static_cast<writer_header *>(p) - 1;
  writer_unlink(old);
  writer_header *h = nullptr;
  if (size <= SIZE_MAX - sizeof(writer_header))
    h = static_cast<writer_header *>(VELLUM_REALLOC(old, sizeof(writer_header) + size));
  if (!h) {
    writer_link(old);  // still owned; freed with the rest
    writer_out_of_memory();
  }
  writer_link(h);
  return h + 1;
}

void writer_free(void *p) {
  if (!p) return;
  writer_header *h = static_cast<writer_header *>(p) - 1;
  writer_unlink(h);
  VELLUM_FREE(h);
}

namespace {

void writer_free_all() {
  while (s_writer_blocks) writer_free(reinterpret_cast<writer_header *>(s_writer_blocks) + 1);
}

// Puts bytes at the end of the sink's destination: its file, or its memory
// block, which grows by half again each time so that appends stay linear.
bool sink_put(write_sink *s, const void *data, size_t size) {
  if (s->f) {
    if (fwrite(data, 1, size, s->f) == size) return true;
    s->error = errno ? errno : EIO;
    return false;
  }
  if (size > s->mem_cap - s->mem_size) {
    if (size > SIZE_MAX / 2 - s->mem_size) return false;
    const size_t want = std::max(s->mem_size + size, s->mem_cap + s->mem_cap / 2 + 4096);
    unsigned char *grown = static_cast<unsigned char *>(VELLUM_REALLOC(s->mem, want));
    if (!grown) return false;
    s->mem = grown;
    s->mem_cap = want;
  }
  memcpy(s->mem + s->mem_size, data, size);
  s->mem_size += size;
  return true;
}

void sink_flush(write_sink *s) {
  if (s->used && !s->failed && !sink_put(s, s->buf, s->used)) s->failed = 1;
  s->used = 0;
}

void sink_emit(write_sink *s, const void *data, size_t size) {
  if (s->failed || size == 0) return;
  if (s->buf && size <= kSinkBufferSize - s->used) {
    memcpy(s->buf + s->used, data, size);
    s->used += size;
    return;
  }
  sink_flush(s);
  if (s->failed) return;
  if (s->buf && size < kSinkBufferSize) {
    memcpy(s->buf, data, size);
    s->used = size;
  } else if (!sink_put(s, data, size)) {
    s->failed = 1;
  }
}

// Takes the encoders' bytes (the callback of stb's writers and of the JPEG
// writer; ctx is the write_sink).
void sink_write(void *ctx, void *data, int size) {
  write_sink *s = static_cast<write_sink *>(ctx);
  if (s->failed || size <= 0) return;
  if (s->splice)
    s->splice->feed(static_cast<const unsigned char *>(data), static_cast<size_t>(size),
                    [s](const unsigned char *p, size_t n) { sink_emit(s, p, n); });
  else
    sink_emit(s, data, static_cast<size_t>(size));
}

// Baseline JPEG stores width and height in 16 bits.
constexpr int kJpegMaxSide = 65535;

// stb_image_write's PNG writer, for 4 channels, works in int throughout:
//  - the filtered image: L = (4 * width + 1) * height bytes;
//  - its threshold for storing blocks uncompressed instead,
//    L + 2 + 5 * ((L + 32766) / 32767), must not overflow: when it does,
//    the stored path runs whatever the compressed size and copies the
//    image into a buffer sized for the compressed data;
//  - the compressed stream is one fixed-Huffman block: at worst 9 bits per
//    byte (a literal of 144..255; a match of 3 bytes or more costs less),
//    plus 2 bytes of zlib header, 3 header bits, the 7-bit end code and
//    4 bytes of Adler checksum. It grows in a buffer whose capacity goes
//    2, 5, 11, ..., 3 * 2^k - 1; the step after 3 * 2^29 - 1 overflows, so
//    the stream must stay below that capacity;
//  - the file: 57 bytes of chunks around the stream.
constexpr uint64_t kStbBufferMaxCapacity = (uint64_t(3) << 29) - 1;

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Runs the writer of the format with the profile and the extra bytes (whole
// segments or chunks) spliced in; encode_image's checks have passed. The
// options are a copy: nothing the write reads after setjmp below may live
// in a register that longjmp restores.
int run_writer(write_sink *sink, const rgba_image *image, int format_code,
               const color_profile *profile, const encode_options opt,
               const unsigned char *extra, size_t extra_size) {
  const int w = image->width, h = image->height;
  unsigned char *const staging = static_cast<unsigned char *>(VELLUM_MALLOC(kSinkBufferSize));
  if (!staging) return 0;
  sink->buf = staging;
  sink->used = 0;
  jmp_buf unwind;
  if (setjmp(unwind) != 0) {
    s_writer_unwind = nullptr;
    sink->splice = nullptr;
    writer_free_all();
    sink->buf = nullptr;
    sink->used = 0;
    VELLUM_FREE(staging);
    return 0;
  }
  s_writer_unwind = &unwind;
  profile_splice splice;
  if (format_code != FMT_BMP &&
      prepare_splice(profile, extra, extra_size, format_code == FMT_JPEG, &splice))
    sink->splice = &splice;
  int ok;
  if (format_code == FMT_JPEG) {
    jpeg_options jo;
    jo.quality = opt.jpeg_quality;
    jo.subsampling = opt.jpeg_subsampling;
    jo.optimize = opt.jpeg_optimize;
    jo.progressive = opt.jpeg_progressive;
    ok = jpeg_write_rgba(sink_write, sink, w, h, image->pixels, jo);
  }
  else if (format_code == FMT_BMP)
    ok = stbi_write_bmp_to_func(sink_write, sink, w, h, 4, image->pixels);
  else if (opt.png_level >= 0)
    ok = png_write_rgba(sink_write, sink, w, h, image->pixels, opt.png_level);
  else
    ok = png_write_stb(sink_write, sink, w, h, 4, image->pixels, w * 4);
  if (sink->splice) splice.finish([sink](const unsigned char *p, size_t n) { sink_emit(sink, p, n); });
  sink->splice = nullptr;
  s_writer_unwind = nullptr;
  writer_free_all();  // normally empty: the encoders free their own blocks
  sink_flush(sink);
  sink->buf = nullptr;
  VELLUM_FREE(staging);
  return ok && !sink->failed;
}

// Writes a container format through its library's encoder, which carries
// the profile and the kept metadata itself.
// What a container writer is given: the settings, the profile and the kept
// metadata.
container_out container_settings(const color_profile *profile, const encode_options &opt) {
  container_out out;
  out.quality = opt.jpeg_quality;
  out.lossless = opt.lossless;
  out.speed = opt.speed;
  out.release_pixels = opt.release_pixels;
  if (profile && profile->icc) {
    out.icc = profile->icc;
    out.icc_size = profile->icc_size;
  }
  if (opt.metadata) {
    out.exif = opt.metadata->exif;
    out.exif_size = opt.metadata->exif_size;
    out.xmp = opt.metadata->xmp;
    out.xmp_size = opt.metadata->xmp_size;
  }
  return out;
}

int run_container_writer(write_sink *sink, const rgba_image *image, int format_code,
                         const color_profile *profile, const encode_options &opt) {
  container_encoder *const encode = format_code == FMT_WEBP   ? encode_webp
                                    : format_code == FMT_AVIF ? encode_avif
                                                              : encode_tiff;
  const container_out out = container_settings(profile, opt);
  unsigned char *const staging = static_cast<unsigned char *>(VELLUM_MALLOC(kSinkBufferSize));
  if (!staging) return 0;
  sink->buf = staging;
  sink->used = 0;
  sink->splice = nullptr;
  const int ok = encode(sink_write, sink, *image, out);
  sink_flush(sink);
  sink->buf = nullptr;
  VELLUM_FREE(staging);
  return ok && !sink->failed;
}

// band_source over an image in memory: all its rows as one band.
struct image_rows {
  const rgba_image *image;
  bool given = false;
};

int next_image_rows(void *ctx, const unsigned char **rows) {
  image_rows *r = static_cast<image_rows *>(ctx);
  if (r->given) return 0;
  r->given = true;
  *rows = r->image->pixels;
  return r->image->height;
}

int rewind_image_rows(void *ctx) {
  static_cast<image_rows *>(ctx)->given = false;
  return 1;
}

// Whether the bytes already given to the sink can be rewritten (the band
// PNG writer patches its IDAT length): memory, or a regular file.
bool sink_patchable(const write_sink *sink) {
  if (!sink->f) return true;
  const int fd = fileno(sink->f);
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int encode_image(write_sink *sink, const rgba_image *image, int format_code,
                 const color_profile *profile, const encode_options *options) {
  const encode_options opt = options ? *options : encode_options();
  const kept_metadata *metadata = opt.metadata;
  const int w = image->width, h = image->height;
  // The encoders index with int: refuse sizes whose byte count (with PNG's
  // filter byte per row and the headers) would not fit, and what each
  // format's writer cannot represent.
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) * 4u + uint64_t(h) + 1024u > INT_MAX)
    return sink->why = "more pixels than the writers take", 0;
  if (format_code == FMT_JPEG && (w > kJpegMaxSide || h > kJpegMaxSide))
    return sink->why = "JPEG holds at most 65535 x 65535 pixels", 0;
  if (format_code == FMT_WEBP && (w > kWebpMaxSide || h > kWebpMaxSide))
    return sink->why = "WebP holds at most 16383 x 16383 pixels", 0;
  if (format_code == FMT_WEBP || format_code == FMT_AVIF || format_code == FMT_TIFF) {
    if (const char *why = format_unwritable(format_code)) return sink->why = why, 0;
    return run_container_writer(sink, image, format_code, profile, opt);
  }
  const bool stb_png = format_code != FMT_JPEG && format_code != FMT_BMP && opt.png_level < 0;
  if (stb_png && !png_writer_fits(w, h)) return sink->why = "more pixels than the PNG writer takes", 0;
  // The default PNG writer as the band path runs it: the same bytes, written
  // as they come instead of gathered whole first.
  if (stb_png && sink_patchable(sink)) {
    image_rows rows = {image};
    return encode_png_bands(sink, w, h, {&rows, next_image_rows, rewind_image_rows}, profile,
                            &opt);
  }
  // The metadata's segments or chunks are made before the writer's
  // allocations are tracked.
  unsigned char *extra = nullptr;
  size_t extra_size = 0;
  if (metadata && format_code != FMT_BMP &&
      !metadata_output_bytes(*metadata, format_code == FMT_JPEG, &extra, &extra_size))
    return 0;
  const int ok = run_writer(sink, image, format_code, profile, opt, extra, extra_size);
  VELLUM_FREE(extra);
  return ok;
}

int encode_jpeg_bands(write_sink *sink, int width, int height, const band_source &source,
                      const color_profile *profile, const encode_options *options) {
  const encode_options opt = options ? *options : encode_options();
  // The limits of encode_image, so that both paths take the same images.
  if (width <= 0 || height <= 0 ||
      uint64_t(width) * uint64_t(height) * 4u + uint64_t(height) + 1024u > INT_MAX)
    return sink->why = "more pixels than the writers take", 0;
  if (width > kJpegMaxSide || height > kJpegMaxSide)
    return sink->why = "JPEG holds at most 65535 x 65535 pixels", 0;
  unsigned char *extra = nullptr;
  size_t extra_size = 0;
  if (opt.metadata && !metadata_output_bytes(*opt.metadata, true, &extra, &extra_size)) return 0;
  heap_block extra_owner(extra);
  unsigned char *const staging = static_cast<unsigned char *>(VELLUM_MALLOC(kSinkBufferSize));
  if (!staging) return 0;
  heap_block staging_owner(staging);
  sink->buf = staging;
  sink->used = 0;
  profile_splice splice;
  if (prepare_splice(profile, extra, extra_size, true, &splice)) sink->splice = &splice;
  jpeg_options jo;
  jo.quality = opt.jpeg_quality;
  jo.subsampling = opt.jpeg_subsampling;
  jpeg_band_writer *w = jpeg_band_writer_open(sink_write, sink, width, height, jo);
  int ok = w != nullptr;
  while (ok && !sink->failed) {
    const unsigned char *rows = nullptr;
    const int n = source.next(source.ctx, &rows);
    if (n == 0) break;
    ok = n > 0 && jpeg_band_writer_put(w, rows, n);
  }
  ok = ok && jpeg_band_writer_finish(w);
  jpeg_band_writer_free(w);
  if (sink->splice) splice.finish([sink](const unsigned char *p, size_t n) { sink_emit(sink, p, n); });
  sink->splice = nullptr;
  sink_flush(sink);
  sink->buf = nullptr;
  return ok && !sink->failed;
}

namespace {

// The PNG band writer's output: the sink, and the writer's own offsets
// turned into the sink's (the splice inserts its chunks after IHDR, long
// before anything is patched or cut).
struct png_band_sink {
  write_sink *sink;
  uint64_t fed = 0;  // bytes the writer has put
};

void png_band_put(void *ctx, const unsigned char *p, size_t n) {
  png_band_sink *b = static_cast<png_band_sink *>(ctx);
  b->fed += n;
  sink_write(b->sink, const_cast<unsigned char *>(p), int(n));
}

// Where the writer's offset `at` is in the destination, everything before
// flushed; -1 when the sink has failed.
int64_t png_band_offset(png_band_sink *b, uint64_t at) {
  write_sink *s = b->sink;
  sink_flush(s);
  if (s->failed) return -1;
  uint64_t emitted = s->mem_size;
  if (s->f) {
    if (fflush(s->f) != 0) {
      s->error = errno;
      s->failed = 1;
      return -1;
    }
    const off_t pos = ftello(s->f);
    if (pos < 0) return s->failed = 1, -1;
    emitted = uint64_t(pos);
  }
  return int64_t(at + (emitted - b->fed));
}

bool png_band_patch(void *ctx, uint64_t at, const unsigned char *p, size_t n) {
  png_band_sink *b = static_cast<png_band_sink *>(ctx);
  const int64_t off = png_band_offset(b, at);
  if (off < 0) return false;
  write_sink *s = b->sink;
  if (!s->f) {
    memcpy(s->mem + off, p, n);
    return true;
  }
  if (pwrite(fileno(s->f), p, n, off_t(off)) == ssize_t(n)) return true;
  s->error = errno ? errno : EIO;
  s->failed = 1;
  return false;
}

bool png_band_cut(void *ctx, uint64_t at) {
  png_band_sink *b = static_cast<png_band_sink *>(ctx);
  const int64_t off = png_band_offset(b, at);
  if (off < 0) return false;
  write_sink *s = b->sink;
  b->fed = at;
  if (!s->f) {
    s->mem_size = size_t(off);
    return true;
  }
  if (ftruncate(fileno(s->f), off_t(off)) == 0 && fseeko(s->f, off_t(off), SEEK_SET) == 0)
    return true;
  s->error = errno ? errno : EIO;
  s->failed = 1;
  return false;
}

// prepare_splice for a PNG, whose iCCP chunk the image writer's allocator
// makes: false when memory runs out (what it made is freed).
bool prepare_png_splice(const color_profile *profile, const unsigned char *extra,
                        size_t extra_size, profile_splice *splice, bool *spliced) {
  jmp_buf unwind;
  if (setjmp(unwind) != 0) {
    s_writer_unwind = nullptr;
    writer_free_all();
    return false;
  }
  s_writer_unwind = &unwind;
  *spliced = prepare_splice(profile, extra, extra_size, false, splice);
  s_writer_unwind = nullptr;
  return true;
}

}  // namespace

int encode_png_bands(write_sink *sink, int width, int height, const band_source &source,
                     const color_profile *profile, const encode_options *options) {
  const encode_options opt = options ? *options : encode_options();
  // The limits of encode_image, so that both paths take the same images.
  if (width <= 0 || height <= 0 ||
      uint64_t(width) * uint64_t(height) * 4u + uint64_t(height) + 1024u > INT_MAX)
    return sink->why = "more pixels than the writers take", 0;
  if (!png_writer_fits(width, height))
    return sink->why = "more pixels than the PNG writer takes", 0;
  unsigned char *extra = nullptr;
  size_t extra_size = 0;
  if (opt.metadata && !metadata_output_bytes(*opt.metadata, false, &extra, &extra_size)) return 0;
  heap_block extra_owner(extra);
  unsigned char *const staging = static_cast<unsigned char *>(VELLUM_MALLOC(kSinkBufferSize));
  if (!staging) return 0;
  heap_block staging_owner(staging);
  sink->buf = staging;
  sink->used = 0;
  profile_splice splice;
  bool spliced = false;
  if (!prepare_png_splice(profile, extra, extra_size, &splice, &spliced)) {
    sink->buf = nullptr;
    return 0;
  }
  if (spliced) sink->splice = &splice;
  png_band_sink b = {sink};
  const png_band_out out = {&b, png_band_put, png_band_patch, png_band_cut};
  const int ok = png_write_stb_bands(out, width, height, source);
  if (sink->splice)
    splice.finish([sink](const unsigned char *p, size_t n) { sink_emit(sink, p, n); });
  sink->splice = nullptr;
  writer_free_all();  // the profile's chunk
  sink_flush(sink);
  sink->buf = nullptr;
  return ok && !sink->failed;
}

namespace {

// The TIFF writer band by band: in place in the sink's file where it is a
// regular one (nothing of the file held in memory), else built in memory
// and given to the sink. The checks of encode_image first, so that both
// paths take the same images with the same reasons.
int encode_tiff_into(write_sink *sink, int width, int height, const band_source &source,
                     const color_profile *profile, const encode_options &opt) {
  if (width <= 0 || height <= 0 ||
      uint64_t(width) * uint64_t(height) * 4u + uint64_t(height) + 1024u > INT_MAX)
    return sink->why = "more pixels than the writers take", 0;
  if (const char *why = format_unwritable(FMT_TIFF)) return sink->why = why, 0;
  sink_flush(sink);
  if (sink->failed) return 0;
  tiff_band_dest dest;
  const bool in_place = sink->f && sink_patchable(sink);
  if (in_place) {
    const off_t at = fflush(sink->f) == 0 ? ftello(sink->f) : off_t(-1);
    if (at < 0) {
      sink->error = errno ? errno : EIO;
      sink->failed = 1;
      return 0;
    }
    dest.fd = fileno(sink->f);
    dest.base = uint64_t(at);
  }
  const int ok = encode_tiff_bands(&dest, width, height, source, container_settings(profile, opt));
  heap_block data(dest.data);
  if (!ok) {
    if (dest.error) {
      sink->error = dest.error;
      sink->failed = 1;
    }
    return 0;
  }
  if (in_place) {
    // The stream goes on after the file, as if it had been written through it.
    if (fseeko(sink->f, off_t(dest.base + dest.size), SEEK_SET) != 0) {
      sink->error = errno ? errno : EIO;
      sink->failed = 1;
    }
  } else if (!sink->f && !sink->mem) {
    sink->mem = static_cast<unsigned char *>(data.p);  // the block becomes the output
    sink->mem_size = sink->mem_cap = size_t(dest.size);
    data.p = nullptr;
  } else if (!sink_put(sink, data.p, size_t(dest.size))) {
    sink->failed = 1;
  }
  return !sink->failed;
}

// Lossy WebP band by band (encode_webp_bands), with encode_image's limits
// and messages.
int encode_webp_bands_into(write_sink *sink, int width, int height, const band_source &source,
                           const color_profile *profile, const encode_options *options) {
  const encode_options opt = options ? *options : encode_options();
  if (width <= 0 || height <= 0 ||
      uint64_t(width) * uint64_t(height) * 4u + uint64_t(height) + 1024u > INT_MAX)
    return sink->why = "more pixels than the writers take", 0;
  if (width > kWebpMaxSide || height > kWebpMaxSide)
    return sink->why = "WebP holds at most 16383 x 16383 pixels", 0;
  if (const char *why = format_unwritable(FMT_WEBP)) return sink->why = why, 0;
  container_out out = container_settings(profile, opt);
  out.release_pixels = nullptr;
  unsigned char *const staging = static_cast<unsigned char *>(VELLUM_MALLOC(kSinkBufferSize));
  if (!staging) return 0;
  sink->buf = staging;
  sink->used = 0;
  sink->splice = nullptr;
  const int ok = encode_webp_bands(sink_write, sink, width, height, source, out);
  sink_flush(sink);
  sink->buf = nullptr;
  VELLUM_FREE(staging);
  return ok && !sink->failed;
}

}  // namespace

bool encodes_in_bands(int format_code, const encode_options &options) {
  switch (format_code) {
    case FMT_JPEG: return !options.jpeg_optimize && !options.jpeg_progressive;
    case FMT_PNG: return options.png_level < 0;
    case FMT_TIFF: return true;
    case FMT_WEBP: return !options.lossless;  // lossless reads the whole image
    default: return false;
  }
}

int encode_bands(write_sink *sink, int format_code, int width, int height,
                 const band_source &source, const color_profile *profile,
                 const encode_options *options) {
  switch (format_code) {
    case FMT_JPEG: return encode_jpeg_bands(sink, width, height, source, profile, options);
    case FMT_PNG: return encode_png_bands(sink, width, height, source, profile, options);
    case FMT_TIFF:
      return encode_tiff_into(sink, width, height, source, profile,
                              options ? *options : encode_options());
    case FMT_WEBP: return encode_webp_bands_into(sink, width, height, source, profile, options);
    default: return 0;
  }
}

bool png_writer_fits(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0 || 4 * width + 1 > uint64_t(INT_MAX)) return false;
  const uint64_t filtered = (4 * width + 1) * height;
  if (filtered + 32766 > uint64_t(INT_MAX)) return false;
  if (filtered + 2 + 5 * ((filtered + 32766) / 32767) > uint64_t(INT_MAX)) return false;
  const uint64_t stream = 2 + ceil_div(3 + 9 * filtered + 7, 8) + 4;
  return stream < kStbBufferMaxCapacity && stream + 57 <= uint64_t(INT_MAX);
}

}  // namespace vellum
