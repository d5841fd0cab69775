// Encode: the image into the bytes of its output format, through a sink.
// JPEG has its own writer (encode_jpeg.h); PNG and BMP are stb_image_write's.
// The colour profile is spliced into the stream on its way to the sink.
#ifndef VELLUM_ENCODE_H
#define VELLUM_ENCODE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image.h"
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

// Takes the encoders' bytes (the callback of stb's writers and of the JPEG
// writer; ctx is the write_sink).
void sink_write(void *ctx, void *data, int size);

// Encodes the image into the sink, with the colour profile (if any) in the
// JPEG or PNG stream. Returns 0 when the encoder fails or runs out of
// memory; it then holds no memory.
int encode_image(write_sink *sink, const rgba_image *image, int format_code,
                 const color_profile *profile = nullptr);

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

bool png_writer_fits(uint64_t width, uint64_t height);

// Baseline JPEG stores width and height in 16 bits.
constexpr int kJpegMaxSide = 65535;

}  // namespace vellum

#endif
