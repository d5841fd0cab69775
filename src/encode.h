// Encode: the image into the bytes of its output format, through a sink.
// JPEG has its own writer (encode_jpeg.h); the default PNG writer gives
// stb_image_write's bytes (encode_png_stb.h); BMP is stb_image_write's.
// The colour profile is spliced into the stream on its way to the sink.
#ifndef VELLUM_ENCODE_H
#define VELLUM_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image.h"
#include "metadata.h"
#include "profile.h"

namespace vellum {

// Allocator of the image writers. stb_image_write does not check all of its
// buffer growth, so an allocation failing inside it would write through a
// null or short buffer. While a write runs, each of its blocks is kept on a
// list; a failed allocation jumps back to the write call, which frees what
// the list holds and reports the failure. Between writes nothing is listed.
// The list and the jump target belong to the thread that writes.
void *writer_malloc(size_t size);
void *writer_realloc(void *p, size_t size);
void writer_free(void *p);

// Destination of the image writers: a temporary file, with any write error
// remembered so that a short write is never taken for success.
// While a colour profile or metadata is carried, the encoder's bytes pass
// through its splice on their way to the file. While an encoder runs, small writes
// (stb's writers hand over a few bytes at a time) gather in `buf` and reach
// the file in large blocks.
// Without a file (f NULL), the bytes gather in `mem` instead, a heap block
// grown as needed, `mem_size` bytes long.
struct write_sink {
  FILE *f;
  int failed;
  profile_splice *splice;
  unsigned char *buf = nullptr;  // kSinkBufferSize bytes, or none
  size_t used = 0;
  unsigned char *mem = nullptr;
  size_t mem_size = 0, mem_cap = 0;
  int error = 0;  // errno of the file's failed write, for the message
  const char *why = nullptr;  // a writer's own reason (a size it cannot hold), for the message
  // Set by a fill that abandons its output (a band run that leaves the job to
  // the whole image): nothing is written and no failure is reported.
  bool give_up = false;
};

// How an image is encoded: the JPEG writer's settings and the PNG coder,
// and the metadata kept from the input, spliced in beside the colour
// profile (JPEG and PNG outputs).
struct encode_options {
  int jpeg_quality = 92;
  int jpeg_subsampling = 0;  // 0 auto, else 444, 422 or 420
  bool jpeg_optimize = false;
  bool jpeg_progressive = false;
  int png_level = -1;  // -1: stb_image_write's coder, else a deflate level 0-9
  bool lossless = false;  // WebP
  int speed = 6;          // AVIF's encoder
  const kept_metadata *metadata = nullptr;
  // Where set, the image's pixel block, which an encoder that copies the
  // pixels (WebP) may free once copied, setting it to NULL.
  unsigned char **release_pixels = nullptr;
};

constexpr size_t kSinkBufferSize = size_t(1) << 16;

// Encodes the image into the sink, with the colour profile and then the
// carried metadata (if any) in the JPEG or PNG stream. Returns 0 when the
// encoder fails or runs out of memory; it then holds no memory.
int encode_image(write_sink *sink, const rgba_image *image, int format_code,
                 const color_profile *profile = nullptr, const encode_options *options = nullptr);

// Where an image encoded band by band gets its rows: next(ctx, &rows) makes
// the next band ready and returns its row count (for JPEG a whole number of
// the writer's MCU rows, 16 fit every sampling, but for the last band), 0
// after the last, -1 on a failure (its message set). rewind(ctx), where
// given, starts the same rows again from the first (the PNG writer's stored
// blocks need them twice); 0 on a failure.
// finished(ctx), where given, is called by a writer that has taken the last
// band and asks for none again before its own long work (WebP's encode):
// the source may free its decoder and the input then.
struct band_source {
  void *ctx;
  int (*next)(void *ctx, const unsigned char **rows);
  int (*rewind)(void *ctx) = nullptr;
  void (*finished)(void *ctx) = nullptr;
};

// Encodes a width x height image as baseline JPEG band by band into the
// sink, with the profile and metadata as encode_image splices them: the
// same bytes as encode_image on the whole image. Returns 0 when the
// encoder fails, the source fails or memory runs out.
int encode_jpeg_bands(write_sink *sink, int width, int height, const band_source &source,
                      const color_profile *profile, const encode_options *options);

// Encodes a width x height image as PNG with the default writer (the
// bytes of encode_image with png_level < 0) band by band into the sink,
// with the profile and metadata spliced in as encode_image does. The sink
// is patched where the IDAT length goes, and cut back when the rows are
// stored instead of compressed. Returns 0 when the encoder fails, the
// source fails or memory runs out.
int encode_png_bands(write_sink *sink, int width, int height, const band_source &source,
                     const color_profile *profile, const encode_options *options);

// Whether the format is written band by band with these options: baseline
// JPEG (neither optimized nor progressive), PNG with the default writer,
// and the container writers that take bands (lossy WebP).
bool encodes_in_bands(int format_code, const encode_options &options);

// Encodes a width x height image in the format band by band into the sink:
// encode_jpeg_bands, encode_png_bands or a container's band writer, the
// same bytes as encode_image on the whole image. Only for what
// encodes_in_bands takes. Returns 0 when the encoder fails, the source
// fails or memory runs out.
int encode_bands(write_sink *sink, int format_code, int width, int height,
                 const band_source &source, const color_profile *profile,
                 const encode_options *options);

// Whether stb_image_write's PNG writer, whose arithmetic is int throughout,
// can write a 4-channel image of this size.
bool png_writer_fits(uint64_t width, uint64_t height);

}  // namespace vellum

#endif
