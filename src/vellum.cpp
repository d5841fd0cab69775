// vellum: stamps text and image watermarks onto image files.
//
// One translation unit in six sections, every routine file-local:
//   1. library state and error reporting
//   2. image files (read, sniff, write)
//   3. placement and blending
//   4. image watermark (alpha-weighted bilinear resampling)
//   5. text watermark (layout, rasterisation, rotation)
//   6. folder batch
// Three subsystems live in internal headers included once below, so they
// stay file-local too: jpeg_writer.h (the JPEG encoder), image_metadata.h
// (EXIF orientation, colour profiles) and decode_limits.h (what a file's
// bytes can hold, checked before decoding; the encoders' size limits).
// Only the six vellum_* functions are exported.
//
// Pixel arithmetic is 32-bit float in a fixed order of operations; the build
// compiles this file with -ffp-contract=off so no product is fused.

#include "vellum.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Allocation hooks. Test builds that compile this file into themselves may
// route every allocation (the library's and stb's) through their own
// functions to inject failures and count leaks.
#ifndef VELLUM_MALLOC
#define VELLUM_MALLOC(n) malloc(n)
#define VELLUM_CALLOC(n, m) calloc((n), (m))
#define VELLUM_REALLOC(p, n) realloc((p), (n))
#define VELLUM_FREE(p) free(p)
#endif
// File hooks, for the same test builds: the open() of the temporary output
// file, a point right before its first byte of image data is written, and
// the reading of the batch's folder listing.
#ifndef VELLUM_OPEN
#define VELLUM_OPEN(path, flags, mode) open((path), (flags), (mode))
#endif
#ifndef VELLUM_BEFORE_IMAGE_DATA
#define VELLUM_BEFORE_IMAGE_DATA(fd) ((void)0)
#endif
#ifndef VELLUM_READDIR
#define VELLUM_READDIR(dir) readdir(dir)
#endif

// stb is compiled privately into this translation unit: no stb symbol is
// visible outside, and a host's own stb settings cannot reach it.
// The decoder's blocks start zero-filled: a truncated JPEG or TGA leaves
// parts of its buffers unwritten, and those bytes would otherwise carry old
// heap contents into the decoded image and so into the output file.
#define STBI_MALLOC(sz) VELLUM_CALLOC(1, (sz))
#define STBI_REALLOC(p, sz) VELLUM_REALLOC(p, sz)
#define STBI_FREE(p) VELLUM_FREE(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBIW_MALLOC(sz) writer_malloc(sz)
#define STBIW_REALLOC(p, sz) writer_realloc(p, sz)
#define STBIW_FREE(p) writer_free(p)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBTT_malloc(x, u) ((void)(u), VELLUM_MALLOC(x))
#define STBTT_free(x, u) ((void)(u), VELLUM_FREE(x))
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
// stb's internal assertions never stop the host process: they behave as in
// a release build in every build type.
#define STBI_ASSERT(x) ((void)0)
#define STBIW_ASSERT(x) ((void)0)
#define STBTT_assert(x) ((void)0)

// The image writer's allocator (defined in the image files section).
namespace {
void *writer_malloc(size_t size);
void *writer_realloc(void *p, size_t size);
void writer_free(void *p);
}  // namespace

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif
#include "stb_image.h"
#include "stb_image_write.h"
#include "stb_truetype.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "vellum_font_data.h"  // s_font_data, generated from the font file
#include "jpeg_writer.h"       // the JPEG writer

// EXIF orientation and colour profiles of the files read and written.
#define VELLUM_IMAGE_METADATA_LIBRARY
#include "image_metadata.h"

namespace {

enum { FMT_JPEG = 1, FMT_PNG = 2, FMT_BMP = 3 };

// Threshold at or below which an alpha or alpha total counts as nothing.
constexpr float kAlphaEpsilon = 0.0001f;

// alpha / 255 for every byte value, computed once at compile time with the
// same float division the formulas use, so lookups give identical values.
struct unit_table {
  float v[256];
};
constexpr unit_table make_unit_table() {
  unit_table t{};
  for (int i = 0; i < 256; ++i) t.v[i] = static_cast<float>(i) / 255.0f;
  return t;
}
constexpr unit_table kUnit = make_unit_table();

struct rgba_image {
  int width;
  int height;
  unsigned char *pixels;  // width * height * 4 bytes, R G B A, straight alpha
};

// Owns one heap block and frees it on every path out of a scope.
struct heap_block {
  void *p = nullptr;
  explicit heap_block(void *q) : p(q) {}
  ~heap_block() { VELLUM_FREE(p); }
  heap_block(const heap_block &) = delete;
  heap_block &operator=(const heap_block &) = delete;
  void reset(void *q = nullptr) {
    VELLUM_FREE(p);
    p = q;
  }
};

// ===========================================================================
// 1. Library state and error reporting
// ===========================================================================

// Calls may overlap from any number of threads. Each thread has its own
// error text; the font is parsed once for the process, under a lock taken
// only until it is ready; everything else a call uses is its own.
thread_local char s_err[512];
stbtt_fontinfo s_font;                 // written once, before s_font_ready
std::atomic<int> s_font_ready{0};      // 1 once s_font is complete
pthread_mutex_t s_font_lock = PTHREAD_MUTEX_INITIALIZER;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void set_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
}

void clear_err() { s_err[0] = '\0'; }

int prepare_font() {
  int offset = stbtt_GetFontOffsetForIndex(s_font_data, 0);
  if (offset < 0) {
    set_err("invalid embedded font offset");
    return 0;
  }
  if (!stbtt_InitFont(&s_font, s_font_data, offset)) {
    set_err("failed to initialize embedded font");
    return 0;
  }
  return 1;
}

// Threads that race here wait for the first one's preparation; a failed one
// leaves the font not ready, so the next caller tries again.
int ensure_font_ready() {
  if (s_font_ready.load(std::memory_order_acquire)) return 1;
  pthread_mutex_lock(&s_font_lock);
  int ok = s_font_ready.load(std::memory_order_relaxed);
  if (!ok && (ok = prepare_font()) != 0) s_font_ready.store(1, std::memory_order_release);
  pthread_mutex_unlock(&s_font_lock);
  return ok;
}

// ===========================================================================
// 2. Image files
// ===========================================================================

#include "decode_limits.h"  // header claims checked before decoding; encoder limits

int str_ends_with_nocase(const char *s, const char *suffix) {
  size_t ls = strlen(s), lx = strlen(suffix);
  if (ls < lx) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s) + (ls - lx);
  const unsigned char *q = reinterpret_cast<const unsigned char *>(suffix);
  for (size_t i = 0; i < lx; ++i) {
    if ((p[i] | 0x20) != (q[i] | 0x20)) return 0;
  }
  return 1;
}

int format_from_path(const char *path, int fallback) {
  if (!path) return fallback;
  if (str_ends_with_nocase(path, ".jpg")) return FMT_JPEG;
  if (str_ends_with_nocase(path, ".jpeg")) return FMT_JPEG;
  if (str_ends_with_nocase(path, ".png")) return FMT_PNG;
  if (str_ends_with_nocase(path, ".bmp")) return FMT_BMP;
  return fallback;
}

int sniff_format(const unsigned char *b, size_t n, const char *path) {
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return FMT_JPEG;
  if (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return FMT_PNG;
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return FMT_BMP;
  return format_from_path(path, FMT_PNG);
}

// Reads a whole regular file. The file is opened without blocking (a FIFO or
// device never stalls the call) and anything but a regular file of 1 byte to
// 2^31 - 1 bytes is refused: the decoder takes its length as an int.
unsigned char *read_whole_file(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > INT_MAX) {
    close(fd);
    return nullptr;
  }
  size_t n = static_cast<size_t>(st.st_size);
  unsigned char *buf = static_cast<unsigned char *>(VELLUM_MALLOC(n));
  if (!buf) {
    close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got < n) {
    VELLUM_FREE(buf);
    return nullptr;
  }
  *size = n;
  return buf;
}

// stb_image names an unknown critical PNG chunk in one static buffer that
// all threads share ("XXXX PNG chunk not known", its first four bytes
// rewritten). Decodes that may reach that point take this lock until their
// message is copied. They are found by walking the chunk headers as the
// decoder does: an unknown critical chunk before IEND, or running off the
// end of the data (the decoder then reads a chunk of type 0).
pthread_mutex_t s_png_reason_lock = PTHREAD_MUTEX_INITIALIZER;

bool png_may_name_unknown_chunk(const unsigned char *b, size_t n) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n < 8 || memcmp(b, kSignature, 8) != 0) return false;
  const auto be32 = [](const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  const auto tag = [](const char *t) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
           uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
  };
  for (uint64_t pos = 8; pos + 8 <= n; pos += 12 + uint64_t(be32(b + pos))) {
    const uint32_t type = be32(b + pos + 4);
    if (type == tag("IEND")) return false;
    const bool known = type == tag("IHDR") || type == tag("PLTE") || type == tag("tRNS") ||
                       type == tag("IDAT") || type == tag("CgBI");
    if (!known && (type & (1u << 29)) == 0) return true;
  }
  return true;
}

// Holds a lock for a scope when asked to.
struct optional_lock {
  pthread_mutex_t *m;
  optional_lock(pthread_mutex_t *mutex, bool take) : m(take ? mutex : nullptr) {
    if (m) pthread_mutex_lock(m);
  }
  ~optional_lock() {
    if (m) pthread_mutex_unlock(m);
  }
  optional_lock(const optional_lock &) = delete;
  optional_lock &operator=(const optional_lock &) = delete;
};

// Decodes the file upright (as its EXIF orientation says) and, when
// `profile` is given, reads the colour profile to carry to the output.
int load_image(const char *path, rgba_image *image, int *format_code,
               color_profile *profile = nullptr) {
  size_t n = 0;
  unsigned char *data = path ? read_whole_file(path, &n) : nullptr;
  if (!data) {
    set_err("cannot read file: %s", path ? path : "(null)");
    return 0;
  }
  int code = sniff_format(data, n, path);
  // A header that claims more than the file can hold is refused before the
  // decoder allocates for it.
  if (const char *why = decode_claim_refusal(data, n)) {
    VELLUM_FREE(data);
    set_err("cannot decode image %s (%s)", path, why);
    return 0;
  }
  n = png_drop_empty_idat(data, n);
  const int orientation = exif_orientation(data, n);
  if (profile && !read_color_profile(data, n, profile)) {
    VELLUM_FREE(data);
    set_err("cannot decode image %s (%s)", path, "out of memory");
    return 0;
  }
  optional_lock reason_lock(&s_png_reason_lock, png_may_name_unknown_chunk(data, n));
  int w = 0, h = 0, channels = 0;
  unsigned char *px = stbi_load_from_memory(data, static_cast<int>(n), &w, &h, &channels, 4);
  VELLUM_FREE(data);
  if (!px) {
    const char *why = stbi_failure_reason();
    set_err("cannot decode image %s (%s)", path, why && *why ? why : "unknown error");
    return 0;
  }
  // Some decoders accept a width or height of 0 and return an empty buffer;
  // such a file holds no image, and nothing downstream can sample it.
  if (w <= 0 || h <= 0) {
    VELLUM_FREE(px);
    set_err("cannot decode image %s (%s)", path, "image has no pixels");
    return 0;
  }
  if (!orient_upright(&px, &w, &h, orientation)) {
    VELLUM_FREE(px);
    set_err("cannot decode image %s (%s)", path, "out of memory");
    return 0;
  }
  image->width = w;
  image->height = h;
  image->pixels = px;
  *format_code = code;
  clear_err();
  return 1;
}

// Allocator of the image writers. stb_image_write does not check all of its
// buffer growth, so an allocation failing inside it would write through a
// null or short buffer. While a write runs, each of its blocks is kept on a
// list; a failed allocation jumps back to the write call, which frees what
// the list holds and reports the failure. Between writes nothing is listed.
// The list and the jump target belong to the thread that writes.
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

void writer_free_all() {
  while (s_writer_blocks) writer_free(reinterpret_cast<writer_header *>(s_writer_blocks) + 1);
}

// Destination of the image writers: a temporary file, with any write error
// remembered so that a short write is never taken for success.
// While a colour profile is carried, the encoder's bytes pass through its
// splice on their way to the file. While an encoder runs, small writes
// (stb's writers hand over a few bytes at a time) gather in `buf` and reach
// the file in large blocks.
struct write_sink {
  FILE *f;
  int failed;
  profile_splice *splice;
  unsigned char *buf = nullptr;  // kSinkBufferSize bytes, or none
  size_t used = 0;
};

constexpr size_t kSinkBufferSize = size_t(1) << 16;

void sink_flush(write_sink *s) {
  if (s->used && !s->failed && fwrite(s->buf, 1, s->used, s->f) != s->used) s->failed = 1;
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
  } else if (fwrite(data, 1, size, s->f) != size) {
    s->failed = 1;
  }
}

void sink_write(void *ctx, void *data, int size) {
  write_sink *s = static_cast<write_sink *>(ctx);
  if (s->failed || size <= 0) return;
  if (s->splice)
    s->splice->feed(static_cast<const unsigned char *>(data), static_cast<size_t>(size),
                    [s](const unsigned char *p, size_t n) { sink_emit(s, p, n); });
  else
    sink_emit(s, data, static_cast<size_t>(size));
}

// Encodes the image into the sink, with the colour profile (if any) in the
// JPEG or PNG stream. Returns 0 when the encoder fails or runs out of
// memory; it then holds no memory.
int encode_image(write_sink *sink, const rgba_image *image, int format_code,
                 const color_profile *profile = nullptr) {
  const int w = image->width, h = image->height;
  // The encoders index with int: refuse sizes whose byte count (with PNG's
  // filter byte per row and the headers) would not fit, and what each
  // format's writer cannot represent.
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) * 4u + uint64_t(h) + 1024u > INT_MAX)
    return 0;
  if (format_code == FMT_JPEG && (w > kJpegMaxSide || h > kJpegMaxSide)) return 0;
  if (format_code != FMT_JPEG && format_code != FMT_BMP && !png_writer_fits(w, h)) return 0;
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
  if (profile && format_code != FMT_BMP &&
      prepare_profile_splice(*profile, format_code == FMT_JPEG, &splice))
    sink->splice = &splice;
  int ok;
  if (format_code == FMT_JPEG)
    ok = jpeg_write_rgba(sink_write, sink, w, h, image->pixels);
  else if (format_code == FMT_BMP)
    ok = stbi_write_bmp_to_func(sink_write, sink, w, h, 4, image->pixels);
  else
    ok = stbi_write_png_to_func(sink_write, sink, w, h, 4, image->pixels, w * 4);
  if (sink->splice) splice.finish([sink](const unsigned char *p, size_t n) { sink_emit(sink, p, n); });
  sink->splice = nullptr;
  s_writer_unwind = nullptr;
  writer_free_all();  // normally empty: the encoders free their own blocks
  sink_flush(sink);
  sink->buf = nullptr;
  VELLUM_FREE(staging);
  return ok && !sink->failed;
}

// Where a write to `path` must land: the path itself, or the final target of
// a chain of symbolic links, so that writing replaces the target and keeps
// the link. Returns 0 when the result would not fit, or when the chain is
// longer than the kernel follows (a loop).
int resolve_write_target(const char *path, char *out, size_t cap) {
  if (strlen(path) >= cap) return 0;
  strcpy(out, path);
  for (int hops = 0; hops < 40; ++hops) {
    char link[PATH_MAX];
    ssize_t n = readlink(out, link, sizeof link - 1);
    if (n < 0) return 1;  // not a link (or gone): write here
    link[n] = '\0';
    if (link[0] == '/') {
      if (static_cast<size_t>(n) >= cap) return 0;
      memcpy(out, link, static_cast<size_t>(n) + 1);
    } else {
      char *slash = strrchr(out, '/');
      size_t dir_len = slash ? static_cast<size_t>(slash - out) + 1 : 0;
      if (dir_len + static_cast<size_t>(n) >= cap) return 0;
      memcpy(out + dir_len, link, static_cast<size_t>(n) + 1);
    }
  }
  return 0;
}

// Fills the six X's at `xs` with a fresh name part. The counter keeps the
// names of calls made at the same instant apart, across threads too.
void fill_temp_name(char *xs) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> s_counter{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t v = (uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30)) * 0x9E3779B97F4A7C15ull +
               uint64_t(getpid()) * 0xBF58476D1CE4E5B9ull +
               s_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  for (int i = 0; i < 6; ++i, v /= 36) xs[i] = kDigits[v % 36];
}

// Creates a new named file for writing with `mode` (less the umask), filling
// the six X's at `xs` until the name does not exist yet.
int create_temp_file(char *path, char *xs, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_temp_name(xs);
    const int fd = VELLUM_OPEN(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Opens an unnamed file in the folder `dir` (O_TMPFILE): if the process dies
// before the file is linked, nothing is left. Fails with EOPNOTSUPP where
// the kernel or file system has no such files, or where /proc, through
// which the file is linked, is missing.
int open_unnamed_file(const char *dir, mode_t mode) {
#ifdef O_TMPFILE
  if (access("/proc/self/fd", X_OK) == 0) {
    const int fd = VELLUM_OPEN(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Kernels before O_TMPFILE see O_DIRECTORY and refuse with EISDIR.
    if (fd >= 0 || (errno != EISDIR && errno != EINVAL && errno != EOPNOTSUPP)) return fd;
  }
#else
  (void)dir;
  (void)mode;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

// Gives the unnamed file `fd` a fresh name, filling the six X's at `xs`.
int link_unnamed_file(int fd, char *path, char *xs) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_temp_name(xs);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 1;
    if (errno != EEXIST) return 0;
  }
  return 0;
}

// Writes the image to a new temporary file beside the target and renames it
// onto the target only once the whole file is written and on disk. A failed
// write leaves whatever was at the target untouched. The temporary file is
// unnamed while it is written where the file system allows, so a killed
// process leaves nothing behind, and it is never more permissive than the
// file it becomes: a replaced file's owner, group and mode are set before the
// first byte is written, and a new file is created with the mode every new
// file gets (0666 less the umask, or the folder's default ACL).
int write_image_file(const char *path, const rgba_image *image, int format_code,
                     const color_profile *profile = nullptr) {
  char target[PATH_MAX];
  if (!resolve_write_target(path, target, sizeof target)) return 0;
  const char *slash = strrchr(target, '/');
  size_t dir_len = slash ? static_cast<size_t>(slash - target) + 1 : 0;
  static const char kTempName[] = ".vellum-XXXXXX";
  char temp[PATH_MAX];
  if (dir_len + sizeof kTempName > sizeof temp) return 0;
  memcpy(temp, target, dir_len);
  temp[dir_len] = '\0';  // the folder, for the unnamed file
  char *const xs = temp + dir_len + sizeof kTempName - 7;

  bool replacing = false;
  struct stat st;
  if (stat(target, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return 0;  // never replace a folder or device
    if (access(target, W_OK) != 0) return 0;  // a read-only file stays read-only
    replacing = true;
  } else if (errno != ENOENT) {
    return 0;  // a link loop, a path through a file, a folder we may not search
  }
  const mode_t create_mode = replacing ? 0600 : 0666;

  bool named = false;  // whether the temporary file has a name to remove
  int fd = open_unnamed_file(dir_len ? temp : ".", create_mode);
  memcpy(temp + dir_len, kTempName, sizeof kTempName);
  if (fd < 0) {
    if (errno != EOPNOTSUPP) return 0;
    fd = create_temp_file(temp, xs, create_mode);
    if (fd < 0) return 0;
    named = true;
  }

  // Ownership first: a change of owner clears set-user-ID bits. Where the
  // process may not give the file away, it keeps at least the group if it
  // may, and is otherwise owned by the caller.
  int ok = 1;
  if (replacing) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      if (errno != EPERM) ok = 0;
      else if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) ok = 0;
    }
    ok = ok && fchmod(fd, st.st_mode & 07777) == 0;
  }
  FILE *f = ok ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    close(fd);
    if (named) unlink(temp);
    return 0;
  }
  VELLUM_BEFORE_IMAGE_DATA(fd);
  write_sink sink = {f, 0, nullptr};
  ok = encode_image(&sink, image, format_code, profile);
  ok = ok && !sink.failed;
  // On disk before it takes the target's name: a power cut after this call
  // returned never leaves a short file in place of the replaced one.
  ok = ok && fflush(f) == 0 && fsync(fd) == 0;
  if (ok && !named) {
    named = link_unnamed_file(fd, temp, xs);
    ok = named;
  }
  ok = (fclose(f) == 0) && ok;
  ok = ok && rename(temp, target) == 0;
  if (!ok && named) unlink(temp);
  return ok;
}

int save_image(const char *path, const rgba_image *image, int format_code,
               const color_profile *profile = nullptr) {
  if (!write_image_file(path, image, format_code, profile)) {
    set_err("failed to write image to %s", path);
    return 0;
  }
  return 1;
}

// ===========================================================================
// 3. Placement and blending
// ===========================================================================

inline unsigned char to_byte(float v) {
  // v + 0.5 is truncated toward zero, then clamped; NaN ends as 0.
  float t = v + 0.5f;
  if (!(t >= 0.0f)) return 0;
  if (t >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(t));
}

int axis_margin(int d) {
  if (d >= 100) return 20;
  int m = d / 10;
  return m < 4 ? 4 : m;
}

// Near and far placement offsets of a stamp of size s on an axis of size d.
void axis_offsets(int d, int s, int *near_off, int *far_off) {
  int m = axis_margin(d);
  int64_t dd = d, ss = s;
  int64_t n;
  if (dd >= 2 * int64_t(m) + ss)
    n = m;
  else if (dd > ss)
    n = (dd - ss) / 2;
  else
    n = 0;
  *near_off = static_cast<int>(n);
  *far_off = static_cast<int>(dd - ss - n);
}

// Alpha-blends one copy of the stamp with its top-left at (x, y), clipped to
// the destination; opacity is in (0, 1].
void stamp_one(rgba_image *dst, const rgba_image *stamp, int x, int y, float opacity) {
  const int W = dst->width, H = dst->height;
  const int SW = stamp->width, SH = stamp->height;
  if (SW <= 0 || SH <= 0) return;
  // Clip the stamp's rows and columns to the destination once, up front.
  const int64_t sy0 = y < 0 ? -int64_t(y) : 0;
  const int64_t sy1 = std::min<int64_t>(SH, int64_t(H) - y);
  const int64_t sx0 = x < 0 ? -int64_t(x) : 0;
  const int64_t sx1 = std::min<int64_t>(SW, int64_t(W) - x);
  for (int64_t sy = sy0; sy < sy1; ++sy) {
    const int64_t ty = y + sy;
    const unsigned char *sp = stamp->pixels + (sy * SW + sx0) * 4;
    unsigned char *dp = dst->pixels + (ty * W + (x + sx0)) * 4;
    for (int64_t sx = sx0; sx < sx1; ++sx, sp += 4, dp += 4) {
      const float a = (kUnit.v[sp[3]]) * opacity;
      if (!(a > kAlphaEpsilon)) continue;
      const float da = kUnit.v[dp[3]];
      float oa = da * (1.0f - a) + a;
      unsigned char out_a;
      if (oa > 1.0f) {
        out_a = 255;
        oa = 1.0f;
      } else {
        if (!(oa > kAlphaEpsilon)) continue;
        out_a = to_byte(oa * 255.0f);
      }
      const float keep = 1.0f - a;
      for (int c = 0; c < 3; ++c) {
        const float d = static_cast<float>(dp[c]);
        const float s = static_cast<float>(sp[c]);
        dp[c] = to_byte((d * da * keep + s * a) / oa);
      }
      dp[3] = out_a;
    }
  }
}

// Where the copies of a stamp go along one axis: `count` placements at
// first, first + step, first + 2 * step, ... (one unless tiled).
struct axis_plan {
  int64_t first, step, count;
};

// The placements of a stamp of sw x sh on a destination of w x h for a
// position code: every pair of an x and a y placement.
void plan_placements(int w, int h, int sw, int sh, int position, axis_plan *px, axis_plan *py) {
  int near_x, far_x, near_y, far_y;
  axis_offsets(w, sw, &near_x, &far_x);
  axis_offsets(h, sh, &near_y, &far_y);
  auto at = [](int64_t v) { return axis_plan{v, 1, 1}; };
  switch (position) {
    case VELLUM_POS_TOP_LEFT: *px = at(near_x), *py = at(near_y); return;
    case VELLUM_POS_TOP_RIGHT: *px = at(far_x), *py = at(near_y); return;
    case VELLUM_POS_BOTTOM_LEFT: *px = at(near_x), *py = at(far_y); return;
    case VELLUM_POS_BOTTOM_RIGHT: *px = at(far_x), *py = at(far_y); return;
    case VELLUM_POS_TILE: {
      // A grid from the top-left placement to the right and downwards, one
      // gap between copies; near offsets are never negative.
      auto grid = [](int64_t first, int64_t size, int64_t d) {
        const int64_t gap = size <= 40 ? 20 : size / 2;
        const int64_t step = std::max<int64_t>(1, size + gap);
        return axis_plan{first, step, first < d ? (d - 1 - first) / step + 1 : 0};
      };
      *px = grid(near_x, sw, w);
      *py = grid(near_y, sh, h);
      return;
    }
    default:
      *px = at((int64_t(w) - sw) / 2);
      *py = at((int64_t(h) - sh) / 2);
      return;
  }
}

// The stamp pixels [lo, hi) along one axis that land on the destination
// for some placement; lo == hi when none does.
void landing_span(const axis_plan &p, int d, int s, int *lo, int *hi) {
  int64_t a = s, b = 0;
  for (int64_t k = 0; k < p.count; ++k) {
    const int64_t at = p.first + k * p.step;
    const int64_t from = std::max<int64_t>(0, -at), to = std::min<int64_t>(s, d - at);
    if (from < to) a = std::min(a, from), b = std::max(b, to);
  }
  if (a >= b) a = b = 0;
  *lo = static_cast<int>(a);
  *hi = static_cast<int>(b);
}

// The part of a stamp of sw x sh that can reach the destination: only these
// pixels of a stamp ever need computing.
struct pixel_rect {
  int x0, y0, x1, y1;  // columns [x0, x1), rows [y0, y1)
};

pixel_rect landing_rect(int w, int h, int sw, int sh, int position) {
  axis_plan px, py;
  plan_placements(w, h, sw, sh, position, &px, &py);
  pixel_rect r;
  landing_span(px, w, sw, &r.x0, &r.x1);
  landing_span(py, h, sh, &r.y0, &r.y1);
  if (r.x0 == r.x1 || r.y0 == r.y1) r = {0, 0, 0, 0};
  return r;
}

// Blends a stamp of sw x sh by position code, given only its part `part`,
// whose top-left pixel is stamp pixel (part_x, part_y). The part must hold
// every stamp pixel that lands (see landing_rect); the stamp itself with
// part (0, 0) is the plain case.
void apply_watermark_part(rgba_image *dst, int sw, int sh, const rgba_image *part, int part_x,
                          int part_y, int position, float opacity) {
  if (opacity < 0.0f) return;
  if (opacity > 1.0f)
    opacity = 1.0f;
  else if (opacity <= 0.0f)
    return;

  axis_plan px, py;
  plan_placements(dst->width, dst->height, sw, sh, position, &px, &py);
  for (int64_t ky = 0; ky < py.count; ++ky) {
    const int64_t y = py.first + ky * py.step + part_y;
    for (int64_t kx = 0; kx < px.count; ++kx) {
      const int64_t x = px.first + kx * px.step + part_x;
      stamp_one(dst, part, static_cast<int>(x), static_cast<int>(y), opacity);
    }
  }
}

void apply_watermark(rgba_image *dst, const rgba_image *stamp, int position, float opacity) {
  apply_watermark_part(dst, stamp->width, stamp->height, stamp, 0, 0, position, opacity);
}

// ===========================================================================
// 4. Image watermark
// ===========================================================================

// Scaled size of one axis: roundf(size * scale), at least 1. Returns 0 when
// the product does not fit a 32-bit int (a huge or infinite scale).
int scaled_size(int size, float scale, int *out) {
  const float r = roundf(static_cast<float>(size) * scale);
  if (!(r < 2147483648.0f)) return 0;  // also catches NaN and infinity
  int v = r < 1.0f ? 1 : static_cast<int>(r);
  *out = v;
  return 1;
}

// One axis of a bilinear sample: first index, second index and the fraction
// toward the second. The first index is clamped into the source, since float
// rounding can push floor() to the size itself on very large axes.
struct axis_sample {
  int i0, i1;
  float f;
};

inline axis_sample sample_axis(int d, float ratio, int size) {
  const float s = (static_cast<float>(d) + 0.5f) * ratio - 0.5f;
  axis_sample a;
  if (s < 0.0f) {  // floor(s) is -1: the edge pixel alone
    a.i0 = 0;
    a.i1 = 0;
    a.f = 0.0f;
    return a;
  }
  // For 0 <= s < size, truncation is floor and exact in float. Beyond that
  // (float rounding on axes past 2^22) the first index is clamped too.
  const float fl = s < static_cast<float>(size) ? static_cast<float>(static_cast<int>(s)) : floorf(s);
  a.i0 = fl >= static_cast<float>(size) ? size - 1 : static_cast<int>(fl);
  a.i1 = a.i0 + 1 >= size ? size - 1 : a.i0 + 1;
  a.f = s - fl;
  return a;
}

// Resamples src to full_w x full_h, weighting each of the four neighbours by
// its alpha so transparent colour never bleeds in; only the part of that
// result whose top-left is pixel (left, top) and whose size is dst's is
// computed, into dst (already sized and allocated). Every pixel comes out as
// in the whole result: each is computed from its own full-size position.
void resample_part(const rgba_image *src, int full_w, int full_h, int left, int top,
                   rgba_image *dst) {
  const int w = src->width, h = src->height;
  const int W = dst->width, H = dst->height;
  const float rx = static_cast<float>(w) / static_cast<float>(full_w);
  const float ry = static_cast<float>(h) / static_cast<float>(full_h);
  const unsigned char *sp = src->pixels;
  unsigned char *out = dst->pixels;
  for (int j = 0; j < H; ++j) {
    const axis_sample ay = sample_axis(top + j, ry, h);
    const float wy0 = 1.0f - ay.f, wy1 = ay.f;
    const unsigned char *row0 = sp + int64_t(ay.i0) * w * 4;
    const unsigned char *row1 = sp + int64_t(ay.i1) * w * 4;
    for (int i = 0; i < W; ++i, out += 4) {
      const axis_sample ax = sample_axis(left + i, rx, w);
      const float wx0 = 1.0f - ax.f, wx1 = ax.f;
      const unsigned char *p00 = row0 + int64_t(ax.i0) * 4;
      const unsigned char *p10 = row0 + int64_t(ax.i1) * 4;
      const unsigned char *p01 = row1 + int64_t(ax.i0) * 4;
      const unsigned char *p11 = row1 + int64_t(ax.i1) * 4;
      const float w00 = wx0 * wy0, w10 = wx1 * wy0, w01 = wx0 * wy1, w11 = wx1 * wy1;
      const float a00 = kUnit.v[p00[3]];
      const float a10 = kUnit.v[p10[3]];
      const float a01 = kUnit.v[p01[3]];
      const float a11 = kUnit.v[p11[3]];
      const float A = w00 * a00 + w10 * a10 + w01 * a01 + w11 * a11;
      if (A > kAlphaEpsilon) {
        for (int c = 0; c < 3; ++c) {
          const float sum = (static_cast<float>(p00[c]) * w00) * a00 +
                            (static_cast<float>(p10[c]) * w10) * a10 +
                            (static_cast<float>(p01[c]) * w01) * a01 +
                            (static_cast<float>(p11[c]) * w11) * a11;
          out[c] = to_byte(sum / A);
        }
        out[3] = to_byte(A * 255.0f);
      } else {
        out[0] = out[1] = out[2] = out[3] = 0;
      }
    }
  }
}

// Resamples the whole of src into dst (the tests' and benchmarks' form).
[[maybe_unused]] void resample_alpha_bilinear(const rgba_image *src, rgba_image *dst) {
  resample_part(src, dst->width, dst->height, 0, 0, dst);
}

// ===========================================================================
// 5. Text watermark: layout, rasterisation and rotation
// ===========================================================================

struct text_metrics {
  float scale;      // font units to pixels
  int line_height;  // distance between baselines
  int ascent_px;    // first baseline below the top margin
  int line_count;   // 1 + number of newlines
  int widest;       // widest measured line
  int width;        // canvas width: widest + 8
  int height;       // canvas height: line_count * line_height + 8
};

// The canvas must stay within 32-bit sizes, so that every index and the
// rotated stamp's arithmetic stay exact.
constexpr float kMaxLayoutPixels = 2147483520.0f;  // largest float below 2^31
constexpr uint64_t kMaxCanvasBytes = 0xFFFFFFFFull;

// Smallest integer not below v, for finite v within the int range.
inline int ceil_to_int(float v) { return static_cast<int>(ceilf(v)); }

inline int codepoint_of(char c) { return static_cast<int>(static_cast<signed char>(c)); }

// The character at s[*i] of a line of n bytes, and *i moved past it. A
// well-formed UTF-8 sequence (no overlong form, no surrogate, nothing above
// U+10FFFF) is one character with its codepoint; any other byte is one
// character on its own, the byte read as a signed 8-bit value, so texts
// that are not UTF-8 lay out as they always have.
inline int next_char(const char *s, size_t n, size_t *i) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s) + *i;
  const size_t left = n - *i;
  const unsigned lead = p[0];
  size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;       // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;       // surrogates U+D800 to U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;       // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;       // above U+10FFFF
  }
  if (len == 0 || left < len || p[1] < lo || p[1] > hi) {
    *i += 1;
    return codepoint_of(s[*i - 1]);
  }
  int cp = static_cast<int>(lead & (0x7Fu >> len));
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) {
      *i += 1;
      return codepoint_of(s[*i - 1]);
    }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  *i += len;
  return cp;
}

// Width in pixels (before rounding up) of one line of n bytes.
float measure_line(const char *line, size_t n, float scale) {
  float pen = 0.0f;
  for (size_t i = 0; i < n;) {
    const int ch = next_char(line, n, &i);
    int advance = 0, bearing = 0;
    stbtt_GetCodepointHMetrics(&s_font, ch, &advance, &bearing);
    pen += static_cast<float>(advance) * scale;
    if (i < n) {
      size_t j = i;
      const int next = next_char(line, n, &j);
      pen += static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, ch, next)) * scale;
    }
  }
  return pen;
}

// Walks the lines of `text`: calls fn(start, length, slot) for each slot,
// empty ones included, in the order they appear.
template <typename Fn>
void for_each_line(const char *text, Fn fn) {
  const char *p = text;
  for (int slot = 0;; ++slot) {
    const char *nl = strchr(p, '\n');
    const size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
    if (!fn(p, n, slot)) return;
    if (!nl || nl[1] == '\0') return;
    p = nl + 1;
  }
}

// Lays out the text in the embedded font (which must be ready). Returns 0
// when a size would not fit the canvas limits.
int measure_text(const char *text, int font_size, text_metrics *m) {
  const int size = font_size >= 1 ? font_size : 32;
  const float scale = stbtt_ScaleForPixelHeight(&s_font, static_cast<float>(size));
  int ascent = 0, descent = 0, line_gap = 0;
  stbtt_GetFontVMetrics(&s_font, &ascent, &descent, &line_gap);

  const float lh = ceilf(static_cast<float>(ascent - descent + line_gap) * scale);
  const float asc = ceilf(static_cast<float>(ascent) * scale);
  if (!(lh < kMaxLayoutPixels) || !(asc < kMaxLayoutPixels) || asc < -kMaxLayoutPixels) return 0;
  int line_height = static_cast<int>(lh);
  if (line_height <= 0) line_height = size;

  int64_t line_count = 1;
  for (const char *p = text; (p = strchr(p, '\n')) != nullptr; ++p) ++line_count;

  float widest = 0.0f;
  for_each_line(text, [&](const char *line, size_t n, int) {
    if (n > 0) {
      const float wpx = ceilf(measure_line(line, n, scale));
      if (wpx > widest) widest = wpx;
    }
    return true;
  });
  if (!(widest < kMaxLayoutPixels)) return 0;

  const int64_t W = static_cast<int64_t>(widest) + 8;
  const int64_t H = line_count * line_height + 8;
  if (W > INT_MAX || H > INT_MAX || uint64_t(W) * uint64_t(H) * 4u > kMaxCanvasBytes) return 0;

  m->scale = scale;
  m->line_height = line_height;
  m->ascent_px = static_cast<int>(asc);
  m->line_count = static_cast<int>(line_count);
  m->widest = static_cast<int>(widest);
  m->width = static_cast<int>(W);
  m->height = static_cast<int>(H);
  return 1;
}

inline unsigned char clamp_channel(int v) {
  return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Renders rows [row_begin, row_end) of one glyph's coverage exactly as
// stbtt_MakeCodepointBitmap renders them into a gw x gh bitmap: the same
// edges in the same order, the same scanline arithmetic, so every byte is
// the same. Rows above the wanted ones only advance the edges, rows below are
// never visited, and no bitmap is held, so a huge glyph costs only the rows
// asked for (each row still costs the glyph's width). span(row, &c0, &c1)
// gives the wanted columns of a row; put(row, column, v) receives each
// non-zero coverage. A failed allocation leaves the glyph, or the rest of it,
// out, as it does in stb.
template <typename Span, typename Put>
void rasterize_glyph_rows(int codepoint, float scale, int gw, int gh, int row_begin, int row_end,
                          Span span, Put put) {
  if (gw <= 0 || gh <= 0 || row_begin >= row_end) return;
  void *ud = s_font.userdata;
  const int glyph = stbtt_FindGlyphIndex(&s_font, codepoint);
  stbtt_vertex *vertices = nullptr;
  const int num_verts = stbtt_GetGlyphShape(&s_font, glyph, &vertices);
  heap_block vertices_owner(vertices);
  int ix0 = 0, iy0 = 0;
  stbtt_GetGlyphBitmapBoxSubpixel(&s_font, glyph, scale, scale, 0.0f, 0.0f, &ix0, &iy0, nullptr,
                                  nullptr);

  // As stbtt_Rasterize: curves flattened to 0.35 pixels.
  int winding_count = 0;
  int *winding_lengths = nullptr;
  stbtt__point *windings =
      stbtt_FlattenCurves(vertices, num_verts, 0.35f / scale, &winding_lengths, &winding_count, ud);
  if (!windings) return;
  heap_block windings_owner(windings), lengths_owner(winding_lengths);

  // As stbtt__rasterize: one edge per segment that is not horizontal, y
  // turned to grow downwards, sorted by their top.
  const float scale_x = scale, shift_x = 0.0f, shift_y = 0.0f, y_scale_inv = -scale;
  const int vsubsample = 1;
  int n = 0;
  for (int i = 0; i < winding_count; ++i) n += winding_lengths[i];
  stbtt__edge *edges = static_cast<stbtt__edge *>(STBTT_malloc(sizeof(stbtt__edge) * (n + 1), ud));
  if (!edges) return;
  heap_block edges_owner(edges);
  n = 0;
  for (int i = 0, m = 0; i < winding_count; ++i) {
    const stbtt__point *p = windings + m;
    m += winding_lengths[i];
    for (int k = 0, j = winding_lengths[i] - 1; k < winding_lengths[i]; j = k++) {
      int a = k, b = j;
      if (p[j].y == p[k].y) continue;
      edges[n].invert = 0;
      if (p[j].y > p[k].y) {
        edges[n].invert = 1;
        a = j, b = k;
      }
      edges[n].x0 = p[a].x * scale_x + shift_x;
      edges[n].y0 = (p[a].y * y_scale_inv + shift_y) * vsubsample;
      edges[n].x1 = p[b].x * scale_x + shift_x;
      edges[n].y1 = (p[b].y * y_scale_inv + shift_y) * vsubsample;
      ++n;
    }
  }
  stbtt__sort_edges(edges, n);

  // As stbtt__rasterize_sorted_edges, scanline by scanline.
  float scanline_data[129], *scanline = scanline_data;
  heap_block scanline_owner(nullptr);
  if (gw > 64) {
    scanline = static_cast<float *>(STBTT_malloc((size_t(gw) * 2 + 1) * sizeof(float), ud));
    if (!scanline) return;
    scanline_owner.reset(scanline);
  }
  float *scanline2 = scanline + gw;
  stbtt__hheap hh = {0, 0, 0};
  stbtt__active_edge *active = nullptr;
  const int off_x = ix0, off_y = iy0;
  stbtt__edge *e = edges;
  e[n].y0 = static_cast<float>(off_y + gh) + 1;
  int y = off_y;
  for (int j = 0; j < row_end; ++j, ++y) {
    const float scan_y_top = y + 0.0f, scan_y_bottom = y + 1.0f;
    const bool wanted = j >= row_begin;
    if (wanted) {
      memset(scanline, 0, size_t(gw) * sizeof(float));
      memset(scanline2, 0, (size_t(gw) + 1) * sizeof(float));
    }
    // Drop the edges that end above this scanline.
    for (stbtt__active_edge **step = &active; *step;) {
      stbtt__active_edge *z = *step;
      if (z->ey <= scan_y_top) {
        *step = z->next;
        z->direction = 0;
        stbtt__hheap_free(&hh, z);
      } else {
        step = &z->next;
      }
    }
    // Add the edges that start before its bottom, at the front.
    for (; e->y0 <= scan_y_bottom; ++e) {
      if (e->y0 == e->y1) continue;
      stbtt__active_edge *z = stbtt__new_active(&hh, e, off_x, scan_y_top, ud);
      if (!z) continue;
      if (j == 0 && off_y != 0 && z->ey < scan_y_top) z->ey = scan_y_top;
      z->next = active;
      active = z;
    }
    if (wanted) {
      if (active) stbtt__fill_active_edges_new(scanline, scanline2 + 1, gw, active, scan_y_top);
      int c0 = 0, c1 = 0;
      span(j, &c0, &c1);
      if (c0 < c1) {
        float sum = 0;
        for (int i = 0; i < c1; ++i) {
          sum += scanline2[i];
          if (i < c0) continue;
          float k = scanline[i] + sum;
          k = static_cast<float>(STBTT_fabs(k)) * 255 + 0.5f;
          int m = static_cast<int>(k);
          if (m > 255) m = 255;
          if (m) put(j, i, static_cast<unsigned char>(m));
        }
      }
    }
    for (stbtt__active_edge *z = active; z; z = z->next) z->fx += z->fdx;
  }
  stbtt__hheap_cleanup(&hh, ud);
}

// The part of the text canvas that a call needs: canvas rows [top, top +
// rows), row y holding its columns [lo, hi), the rows stored one after the
// other; pixel (x, y) is at pixels + (origin[y - top] + x) * 4. One heap
// block, starting at `pixels`, holds all of it. A part holding every column
// of every row is the plain canvas image.
struct canvas_part {
  int width, height;  // the whole canvas
  int top, rows;
  unsigned char *pixels;
  int64_t *origin;
  int *lo, *hi;
};

// Allocates a zero-filled part of a width x height canvas, with the columns
// of row y from span(y, &lo, &hi) (within 0..width). Returns 0 when it cannot
// be allocated.
template <typename Span>
int alloc_canvas_part(int width, int height, int top, int rows, Span span, canvas_part *part) {
  uint64_t count = 0;
  for (int i = 0; i < rows; ++i) {
    int lo = 0, hi = 0;
    span(top + i, &lo, &hi);
    if (hi > lo) count += uint64_t(hi - lo);
  }
  const uint64_t pixel_bytes = (count * 4 + 7) & ~uint64_t(7);  // the row tables follow, aligned
  const uint64_t bytes = pixel_bytes + uint64_t(rows) * (sizeof(int64_t) + 2 * sizeof(int));
  if (bytes > SIZE_MAX) return 0;
  unsigned char *block =
      static_cast<unsigned char *>(VELLUM_CALLOC(size_t(std::max<uint64_t>(bytes, 1)), 1));
  if (!block) return 0;
  part->width = width;
  part->height = height;
  part->top = top;
  part->rows = rows;
  part->pixels = block;
  part->origin = reinterpret_cast<int64_t *>(block + pixel_bytes);
  part->lo = reinterpret_cast<int *>(part->origin + rows);
  part->hi = part->lo + rows;
  int64_t at = 0;
  for (int i = 0; i < rows; ++i) {
    int lo = 0, hi = 0;
    span(top + i, &lo, &hi);
    if (hi <= lo) lo = hi = 0;
    part->lo[i] = lo;
    part->hi[i] = hi;
    part->origin[i] = at - lo;
    at += hi - lo;
  }
  return 1;
}

// Draws one glyph with its box's top-left at canvas pixel (gx, gy), only
// where the part holds the canvas. Pixels are written, not blended: a later
// glyph's coverage replaces an earlier one.
void draw_glyph_part(canvas_part *part, int ch, float scale, int gx, int gy, int gw, int gh,
                     const unsigned char rgb[3]) {
  const int64_t from = std::max<int64_t>(gy, part->top);
  const int64_t to = std::min<int64_t>(int64_t(gy) + gh, int64_t(part->top) + part->rows);
  auto columns = [&](int j, int *c0, int *c1) {  // of glyph row j, within the part
    const int64_t i = int64_t(gy) + j - part->top;
    *c0 = static_cast<int>(std::max<int64_t>(0, int64_t(part->lo[i]) - gx));
    *c1 = static_cast<int>(std::min<int64_t>(gw, int64_t(part->hi[i]) - gx));
  };
  int first = -1, last = -1;  // glyph rows that meet the part
  for (int64_t cy = from; cy < to; ++cy) {
    int c0, c1;
    columns(static_cast<int>(cy - gy), &c0, &c1);
    if (c0 < c1) {
      if (first < 0) first = static_cast<int>(cy - gy);
      last = static_cast<int>(cy - gy);
    }
  }
  if (first < 0) return;
  rasterize_glyph_rows(ch, scale, gw, gh, first, last + 1, columns,
                       [&](int j, int i, unsigned char v) {
                         unsigned char *p = part->pixels +
                                            (part->origin[int64_t(gy) + j - part->top] + gx + i) * 4;
                         p[0] = rgb[0];
                         p[1] = rgb[1];
                         p[2] = rgb[2];
                         p[3] = v;
                       });
}

// Draws the laid-out text into the part of its canvas.
void draw_text_part(const char *text, const text_metrics &m, int r, int g, int b,
                    canvas_part *part) {
  const unsigned char rgb[3] = {clamp_channel(r), clamp_channel(g), clamp_channel(b)};
  // Columns held in any row: glyphs wholly outside them are passed over.
  int lo = INT_MAX, hi = INT_MIN;
  for (int i = 0; i < part->rows; ++i)
    if (part->hi[i] > part->lo[i]) lo = std::min(lo, part->lo[i]), hi = std::max(hi, part->hi[i]);
  if (lo >= hi) return;
  const int64_t top = part->top, bottom = int64_t(part->top) + part->rows;
  const float scale = m.scale;
  for_each_line(text, [&](const char *line, size_t n, int slot) {
    const int baseline = m.ascent_px + 4 + slot * m.line_height;
    float pen = 4.0f;
    for (size_t i = 0; i < n;) {
      const int ch = next_char(line, n, &i);
      int advance = 0, bearing = 0;
      stbtt_GetCodepointHMetrics(&s_font, ch, &advance, &bearing);
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      stbtt_GetCodepointBitmapBox(&s_font, ch, scale, scale, &x0, &y0, &x1, &y1);
      const int gw = x1 - x0, gh = y1 - y0;
      const int gx = static_cast<int>(pen) + x0, gy = baseline + y0;
      if (gw > 0 && gh > 0 && int64_t(gx) + gw > lo && gx < hi && int64_t(gy) + gh > top &&
          gy < bottom)
        draw_glyph_part(part, ch, scale, gx, gy, gw, gh, rgb);
      if (i < n) {
        size_t j = i;
        const int next = next_char(line, n, &j);
        pen = (pen + static_cast<float>(advance) * scale) +
              static_cast<float>(stbtt_GetCodepointKernAdvance(&s_font, ch, next)) * scale;
      }
    }
    return true;
  });
}

// Measures the text and draws the whole of it into a new zero-filled canvas
// (the tests' and benchmarks' form of the steps above). Returns 0 when the
// canvas cannot be sized or allocated.
[[maybe_unused]] int make_text_canvas(const char *text, int font_size, int r, int g, int b,
                                      rgba_image *canvas) {
  text_metrics m;
  if (!measure_text(text, font_size, &m)) return 0;
  const int W = m.width;
  canvas_part part;
  auto all = [W](int, int *lo, int *hi) { *lo = 0, *hi = W; };
  if (!alloc_canvas_part(m.width, m.height, 0, m.height, all, &part)) return 0;
  draw_text_part(text, m, r, g, b, &part);
  *canvas = {m.width, m.height, part.pixels};
  return 1;
}

// A turn of a W x H canvas by `angle` degrees (counter-clockwise as seen in
// the image) about its centre, into a stamp just large enough to hold it.
struct turn_plan {
  bool whole;        // a whole number of turns: the stamp is a copy of the canvas
  int out_w, out_h;  // the stamp's size
  double cs, sn;     // cosine and sine of the turn back into the canvas
  double cx, cy;     // canvas centre
  double ocx, ocy;   // stamp centre
};

void plan_turn(int W, int H, float angle, turn_plan *t) {
  t->cx = W * 0.5;
  t->cy = H * 0.5;
  double h = fmod(static_cast<double>(angle), 360.0);
  if (h < 0) h = h + 360.0;
  if (fabs(h) < 1e-4 || fabs(h - 360.0) < 1e-4) {
    *t = {true, W, H, 1.0, 0.0, t->cx, t->cy, t->cx, t->cy};
    return;
  }

  const double phi = (-h * 3.141592653589793) / 180.0;
  double s0, c0;
  sincos(phi, &s0, &c0);
  // The size comes from the sine and cosine rounded to 15 decimals, so that
  // quarter turns give exactly H x W.
  const double cr = round(1e15 * c0) / 1e15;
  const double sr = round(1e15 * s0) / 1e15;
  const double cx = t->cx, cy = t->cy;
  double max_x = -1e30, min_x = 1e30, max_y = -1e30, min_y = 1e30;
  const double corners[4][2] = {{0, 0}, {double(W), 0}, {double(W), double(H)}, {0, double(H)}};
  for (const auto &corner : corners) {
    const double dx = corner[0] - cx, dy = corner[1] - cy;
    const double rx = cr * dx - sr * dy;
    const double ry = sr * dx + cr * dy;
    if (rx > max_x) max_x = rx;
    if (rx < min_x) min_x = rx;
    if (ry > max_y) max_y = ry;
    if (ry < min_y) min_y = ry;
  }
  auto side = [](double extent) {
    const double c = ceil(extent);
    if (!(c >= 1.0) || !(c <= 2147483647.0)) return 1;
    return static_cast<int>(c);
  };
  t->whole = false;
  t->out_w = side(max_x - min_x);
  t->out_h = side(max_y - min_y);
  t->ocx = t->out_w * 0.5;
  t->ocy = t->out_h * 0.5;
  t->cs = c0;
  t->sn = sin(-phi);
}

// Where the centre of stamp pixel (x, y) falls in the canvas, in canvas
// pixel indices.
inline void turn_back(const turn_plan &t, int x, int y, double *sx, double *sy) {
  const double dx = (x + 0.5) - t.ocx, dy = (y + 0.5) - t.ocy;
  *sx = ((t.cs * dx - t.sn * dy) + t.cx) - 0.5;
  *sy = ((t.sn * dx + t.cs * dy) + t.cy) - 0.5;
}

// Row addressing of a canvas held whole, and of a canvas part.
struct whole_rows {
  int64_t width;
  int64_t origin(int y) const { return y * width; }
};
struct part_rows {
  const int64_t *org;
  int top;
  int64_t origin(int y) const { return org[y - top]; }
};

// Computes the part of the turned stamp whose top-left is stamp pixel
// (left, top) and whose size is out's, into out (sized and allocated), from
// the canvas pixels at cp. Each stamp pixel maps its centre back into the
// canvas and blends the four canvas pixels around it by bilinear weights,
// averaged by alpha; every pixel is computed from its own full-stamp
// position, so a part equals that part of the whole stamp.
template <typename Rows>
void turn_part(const unsigned char *cp, Rows rows, int W, int H, const turn_plan &t, int left,
               int top, rgba_image *out) {
  const double max_sx = (W - 1) + 0.5, max_sy = (H - 1) + 0.5;
  unsigned char *op = out->pixels;
  for (int j = 0; j < out->height; ++j) {
    const int y = top + j;
    const double dy = (y + 0.5) - t.ocy;
    for (int i = 0; i < out->width; ++i, op += 4) {
      const int x = left + i;
      const double dx = (x + 0.5) - t.ocx;
      const double sx = ((t.cs * dx - t.sn * dy) + t.cx) - 0.5;
      if (sx < -0.5 || sx > max_sx) {
        op[0] = op[1] = op[2] = op[3] = 0;
        continue;
      }
      const double sy = ((t.sn * dx + t.cs * dy) + t.cy) - 0.5;
      if (sy < -0.5 || sy > max_sy) {
        op[0] = op[1] = op[2] = op[3] = 0;
        continue;
      }
      // sx lies in [-0.5, W - 0.5] (or is NaN), so truncation gives the
      // floor wherever it is not negative.
      const int x0 = !(sx >= 0) ? 0 : sx >= W - 1 ? W - 2 : static_cast<int>(sx);
      const int y0 = !(sy >= 0) ? 0 : sy >= H - 1 ? H - 2 : static_cast<int>(sy);
      const float fx = static_cast<float>(sx - x0);
      const float fy = static_cast<float>(sy - y0);
      float ax, bx, ay, by;
      if (fx < 0.0f) {
        ax = 0.0f;
        bx = 1.0f;
      } else if (fx > 1.0f) {
        ax = 1.0f;
        bx = 0.0f;
      } else {
        ax = fx;
        bx = 1.0f - fx;
      }
      if (fy < 0.0f) {
        ay = 0.0f;
        by = 1.0f;
      } else if (fy > 1.0f) {
        ay = 1.0f;
        by = 0.0f;
      } else {
        ay = fy;
        by = 1.0f - fy;
      }
      const float w00 = bx * by, w10 = ax * by, w01 = bx * ay, w11 = ax * ay;
      const unsigned char *p00 = cp + (rows.origin(y0) + x0) * 4;
      const unsigned char *p10 = p00 + 4;
      const unsigned char *p01 = cp + (rows.origin(y0 + 1) + x0) * 4;
      const unsigned char *p11 = p01 + 4;
      const float a00 = kUnit.v[p00[3]];
      const float a10 = kUnit.v[p10[3]];
      const float a01 = kUnit.v[p01[3]];
      const float a11 = kUnit.v[p11[3]];
      const float T = ((w00 * a00 + w10 * a10) + w01 * a01) + w11 * a11;
      if (T > kAlphaEpsilon) {
        for (int c = 0; c < 3; ++c) {
          const float S = ((static_cast<float>(p00[c]) * w00 * a00 +
                            static_cast<float>(p10[c]) * w10 * a10) +
                           static_cast<float>(p01[c]) * w01 * a01) +
                          static_cast<float>(p11[c]) * w11 * a11;
          op[c] = to_byte(S / T);
        }
        op[3] = to_byte(T * 255.0f);
      } else {
        op[0] = op[1] = op[2] = op[3] = 0;
      }
    }
  }
}

// The canvas pixels that a part of the turned stamp reads. The centres of
// the part's pixels map into a parallelogram of the canvas, and a sample
// reads pixels less than 1.5 pixels from its position on each axis; the
// reach of 2 keeps that bound safe from rounding. Row by row this is a short
// span, so the part of a canvas is about as large as the part of the stamp,
// whatever the canvas's own size and the angle.
struct turn_reach {
  static constexpr double kReach = 2.0;
  bool corner_only;  // the mapping is not finite: every sample reads pixels 0..1 x 0..1
  double vx[4], vy[4];
  int top, rows;
};

turn_reach reach_of(const turn_plan &t, int H, const pixel_rect &part) {
  turn_reach q;
  const int xs[4] = {part.x0, part.x1 - 1, part.x1 - 1, part.x0};
  const int ys[4] = {part.y0, part.y0, part.y1 - 1, part.y1 - 1};
  double ymin = 1e300, ymax = -1e300;
  q.corner_only = false;
  for (int k = 0; k < 4; ++k) {
    turn_back(t, xs[k], ys[k], &q.vx[k], &q.vy[k]);
    if (!std::isfinite(q.vx[k]) || !std::isfinite(q.vy[k])) q.corner_only = true;
    ymin = std::min(ymin, q.vy[k]);
    ymax = std::max(ymax, q.vy[k]);
  }
  if (part.x0 >= part.x1 || part.y0 >= part.y1) {
    q.top = q.rows = 0;
  } else if (q.corner_only) {
    q.top = 0;
    q.rows = std::min(2, H);
  } else {
    const double top = std::clamp(floor(ymin - turn_reach::kReach), 0.0, double(H));
    const double bottom = std::clamp(floor(ymax + turn_reach::kReach) + 1, 0.0, double(H));
    q.top = static_cast<int>(top);
    q.rows = static_cast<int>(std::max(0.0, bottom - top));
  }
  return q;
}

// The columns [lo, hi) of canvas row y that the part reads.
void reach_span(const turn_reach &q, int W, int y, int *lo, int *hi) {
  constexpr double kReach = turn_reach::kReach;
  if (q.corner_only) {
    *lo = 0;
    *hi = std::min(2, W);
    return;
  }
  const double ylo = y - kReach, yhi = y + kReach;
  double xmin = 1e300, xmax = -1e300;
  auto take = [&](double x) { xmin = std::min(xmin, x), xmax = std::max(xmax, x); };
  for (int a = 0; a < 4; ++a) {
    const int b = (a + 1) % 4;
    if (q.vy[a] >= ylo && q.vy[a] <= yhi) take(q.vx[a]);
    for (const double line : {ylo, yhi})
      if ((q.vy[a] < line && q.vy[b] > line) || (q.vy[a] > line && q.vy[b] < line))
        take(q.vx[a] + (line - q.vy[a]) * (q.vx[b] - q.vx[a]) / (q.vy[b] - q.vy[a]));
  }
  if (!(xmin <= xmax)) {
    *lo = *hi = 0;
    return;
  }
  *lo = static_cast<int>(std::clamp(floor(xmin - kReach), 0.0, double(W)));
  *hi = static_cast<int>(std::clamp(floor(xmax + kReach) + 1, 0.0, double(W)));
}

// Turns the whole canvas by `angle` degrees into a new stamp (the tests' and
// benchmarks' form of the turn). The canvas buffer is freed in every
// outcome. Returns 0 when the stamp cannot be allocated.
[[maybe_unused]] int rotate_stamp(rgba_image *canvas, float angle, rgba_image *stamp) {
  heap_block canvas_owner(canvas->pixels);
  canvas->pixels = nullptr;
  const int W = canvas->width, H = canvas->height;
  turn_plan t;
  plan_turn(W, H, angle, &t);
  const size_t bytes = size_t(uint64_t(t.out_w) * uint64_t(t.out_h) * 4u);
  unsigned char *out = static_cast<unsigned char *>(VELLUM_MALLOC(bytes));
  if (!out) return 0;
  const unsigned char *cp = static_cast<const unsigned char *>(canvas_owner.p);
  if (t.whole) {
    memcpy(out, cp, bytes);
  } else {
    rgba_image whole = {t.out_w, t.out_h, out};
    turn_part(cp, whole_rows{W}, W, H, t, 0, 0, &whole);
  }
  *stamp = {t.out_w, t.out_h, out};
  return 1;
}

// Makes the part `need` of the text stamp: the text drawn into the part of
// the canvas that `need` reads, turned when `turn` says so. Returns 0 with
// the message set when a buffer cannot be allocated.
int make_text_part(const char *text, const text_metrics &m, int r, int g, int b,
                   const turn_plan *turn, const pixel_rect &need, rgba_image *out) {
  const int W = m.width, H = m.height;
  canvas_part part;
  int ok;
  if (turn && !turn->whole) {
    const turn_reach q = reach_of(*turn, H, need);
    auto span = [&q, W](int y, int *lo, int *hi) { reach_span(q, W, y, lo, hi); };
    ok = alloc_canvas_part(W, H, q.top, q.rows, span, &part);
  } else {
    auto span = [&need](int, int *lo, int *hi) { *lo = need.x0, *hi = need.x1; };
    ok = alloc_canvas_part(W, H, need.y0, need.y1 - need.y0, span, &part);
  }
  if (!ok) {
    set_err("out of memory creating text buffer");
    return 0;
  }
  heap_block canvas_owner(part.pixels);
  draw_text_part(text, m, r, g, b, &part);
  *out = {need.x1 - need.x0, need.y1 - need.y0, part.pixels};
  if (turn) {
    const uint64_t bytes = uint64_t(out->width) * uint64_t(out->height) * 4u;
    unsigned char *px = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(std::max<uint64_t>(bytes, 1))));
    if (!px) {
      set_err("failed to rotate watermark text");
      return 0;
    }
    if (turn->whole) {
      memcpy(px, part.pixels, size_t(bytes));
    } else {
      rgba_image turned = {out->width, out->height, px};
      turn_part(part.pixels, part_rows{part.origin, part.top}, W, H, *turn, need.x0, need.y0, &turned);
    }
    canvas_owner.reset();
    out->pixels = px;
    return 1;
  }
  canvas_owner.p = nullptr;  // the caller owns the part: it is the stamp
  return 1;
}

// ===========================================================================
// 6. Folder batch
// ===========================================================================

// Names of a folder listing, in the order read, each ending with a NUL. A
// small listing stays in the record itself; a larger one moves to the heap.
struct name_list {
  char local[8192];
  char *bytes = local;
  size_t size = 0, cap = sizeof local;
  name_list() = default;
  ~name_list() {
    if (bytes != local) VELLUM_FREE(bytes);
  }
  name_list(const name_list &) = delete;
  name_list &operator=(const name_list &) = delete;
  bool add(const char *name) {
    const size_t n = strlen(name) + 1;
    if (cap - size < n) {
      if (cap > SIZE_MAX / 2) return false;
      const size_t want = std::max(cap * 2, size + n);
      char *grown = static_cast<char *>(
          bytes == local ? VELLUM_MALLOC(want) : VELLUM_REALLOC(bytes, want));
      if (!grown) return false;
      if (bytes == local) memcpy(grown, local, size);
      bytes = grown;
      cap = want;
    }
    memcpy(bytes + size, name, n);
    size += n;
    return true;
  }
};

}  // namespace

// ===========================================================================
// Exported functions
// ===========================================================================

extern "C" {

VELLUM_API int vellum_init(void) {
  clear_err();
  return ensure_font_ready();
}

VELLUM_API void vellum_cleanup(void) { clear_err(); }

VELLUM_API const char *vellum_last_error(void) { return s_err; }

VELLUM_API int vellum_image(const char *input_path, const char *output_path,
                            const char *watermark_path, int position, float opacity,
                            float scale) {
  if (!output_path || !watermark_path || !input_path) {
    set_err("invalid arguments (NULL pointer)");
    return 0;
  }
  rgba_image image = {0, 0, nullptr};
  int input_format = FMT_PNG;
  color_profile profile;
  if (!load_image(input_path, &image, &input_format, &profile)) return 0;
  heap_block image_owner(image.pixels);

  rgba_image mark = {0, 0, nullptr};
  int mark_format = FMT_PNG;
  if (!load_image(watermark_path, &mark, &mark_format)) return 0;
  heap_block stamp_owner(mark.pixels);

  const bool resample = scale > 0.0f && fabsf(scale - 1.0f) > 0.0001f;  // NaN fails both
  if (!resample) {
    apply_watermark(&image, &mark, position, opacity);
  } else {
    // Only the part of the scaled watermark that lands on the image is
    // computed, so a huge scale costs no more than the image.
    int sw = 0, sh = 0;
    pixel_rect part = {0, 0, 0, 0};
    unsigned char *px = nullptr;
    if (scaled_size(mark.width, scale, &sw) && scaled_size(mark.height, scale, &sh)) {
      part = landing_rect(image.width, image.height, sw, sh, position);
      const uint64_t bytes = uint64_t(part.x1 - part.x0) * uint64_t(part.y1 - part.y0) * 4u;
      px = static_cast<unsigned char *>(VELLUM_CALLOC(size_t(std::max<uint64_t>(bytes, 1)), 1));
    }
    if (!px) {
      stamp_owner.reset();
      image_owner.reset();
      set_err("failed to resize watermark image");
      return 0;
    }
    rgba_image stamp = {part.x1 - part.x0, part.y1 - part.y0, px};
    resample_part(&mark, sw, sh, part.x0, part.y0, &stamp);
    stamp_owner.reset(px);  // frees the loaded watermark, owns the stamp
    apply_watermark_part(&image, sw, sh, &stamp, part.x0, part.y0, position, opacity);
  }
  stamp_owner.reset();

  const int out_format = format_from_path(output_path, input_format);
  return save_image(output_path, &image, out_format, &profile);
}

VELLUM_API int vellum_text(const char *input_path, const char *output_path, const char *text,
                           int font_size, int position, float opacity, float angle, int r,
                           int g, int b) {
  if (!input_path || !output_path || !text) {
    set_err("invalid arguments (NULL pointer)");
    return 0;
  }
  if (!ensure_font_ready()) return 0;

  rgba_image image = {0, 0, nullptr};
  int input_format = FMT_PNG;
  color_profile profile;
  if (!load_image(input_path, &image, &input_format, &profile)) return 0;
  heap_block image_owner(image.pixels);

  if (text[0] == '\0') {
    image_owner.reset();
    set_err("empty text string");
    return 0;
  }

  // The stamp is placed by its full size, but only its part that lands on
  // the image is made, from only the part of the canvas that it reads: a
  // call costs about what its image costs, whatever the text, size or angle.
  text_metrics m;
  if (!measure_text(text, font_size, &m)) {
    image_owner.reset();
    set_err("out of memory creating text buffer");
    return 0;
  }
  turn_plan turn;
  const bool turned = fabsf(angle) > 0.0001f;  // NaN is not turned
  int sw = m.width, sh = m.height;
  if (turned) {
    plan_turn(m.width, m.height, angle, &turn);
    sw = turn.out_w;
    sh = turn.out_h;
  }
  const pixel_rect need = landing_rect(image.width, image.height, sw, sh, position);
  rgba_image part = {0, 0, nullptr};
  if (!make_text_part(text, m, r, g, b, turned ? &turn : nullptr, need, &part)) {
    image_owner.reset();
    return 0;
  }
  heap_block part_owner(part.pixels);

  apply_watermark_part(&image, sw, sh, &part, need.x0, need.y0, position, opacity);
  part_owner.reset();

  const int out_format = format_from_path(output_path, input_format);
  return save_image(output_path, &image, out_format, &profile);
}

VELLUM_API int vellum_batch(const char *input_dir, const char *output_dir, const char *text,
                            int font_size, int position, float opacity) {
  if (!output_dir || !text || !input_dir) {
    set_err("batch: invalid arguments (NULL pointer)");
    return 0;
  }
  // An empty path would put every result at "/name" (or read from there).
  if (input_dir[0] == '\0') {
    set_err("batch: empty input directory path");
    return 0;
  }
  if (output_dir[0] == '\0') {
    set_err("batch: empty output directory path");
    return 0;
  }
  mkdir(output_dir, 0755);  // an existing folder is fine; failures show per file

  DIR *dir = opendir(input_dir);
  if (!dir) {
    set_err("batch: cannot open input directory: %s", input_dir);
    return 0;
  }

  // The whole listing is read before anything is written, so a file written
  // into the folder being read can never be listed (and stamped) again.
  name_list names;
  bool listed = true;
  while (struct dirent *entry = VELLUM_READDIR(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!str_ends_with_nocase(name, ".jpg") && !str_ends_with_nocase(name, ".jpeg") &&
        !str_ends_with_nocase(name, ".png") && !str_ends_with_nocase(name, ".bmp"))
      continue;
    if (!names.add(name)) {
      listed = false;
      break;
    }
  }
  closedir(dir);
  if (!listed) {
    set_err("batch: out of memory listing %s", input_dir);
    return 0;
  }

  char in_path[1024];
  char out_path[1024];
  int done = 0, failed = 0;
  for (size_t at = 0; at < names.size; at += strlen(names.bytes + at) + 1) {
    const char *name = names.bytes + at;
    const int ni = snprintf(in_path, sizeof in_path, "%s/%s", input_dir, name);
    const int no = snprintf(out_path, sizeof out_path, "%s/%s", output_dir, name);
    if (ni < 0 || no < 0 || size_t(ni) >= sizeof in_path || size_t(no) >= sizeof out_path) {
      // Never read or write a shortened path: count the entry as failed.
      set_err("batch: path too long for entry %s", name);
      ++failed;
      continue;
    }
    if (vellum_text(in_path, out_path, text, font_size, position, opacity, 0.0f, 255, 255, 255))
      ++done;
    else
      ++failed;
  }

  if (done == 0 && failed == 0) {
    set_err("batch: no supported images found in %s", input_dir);
    return 0;
  }
  if (done > 0) clear_err();
  return done;
}

}  // extern "C"
