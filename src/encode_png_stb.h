// The default PNG writer: exactly the bytes of stb_image_write's PNG writer
// (stbi_write_png_to_mem at its compression level 8), made faster.
//
// The same row filter choice (each of the five filters tried, the one with
// the smallest sum of the filtered bytes taken as signed kept, the lowest
// filter on a tie), the same deflate stream (stb's hash of three bytes into
// 16384 buckets that keep at most 2 * quality positions and drop their older
// half when full, the longest match within 32767 bytes with the newest
// winning a tie, stb's one-step lazy rule, fixed Huffman codes in one block,
// stored blocks of 32767 bytes when that comes out smaller), the same
// chunks. Faster: the buckets are one flat table, matches are compared a
// word at a time and searched from the newest position with stb's window
// as the stop, bits go out through a 64-bit buffer, the rows are filtered a
// few at a time into a sliding window instead of a copy of the whole image,
// and the CRC and Adler-32 are libdeflate's where the build has it.
//
// Memory, through VELLUM_MALLOC: one buffer for the file (at most the
// filtered size, height * (width * comp + 1) bytes, plus 5 bytes per 32767
// and 61 bytes of chunks; only what is written is touched), the window (1
// MiB, 32 KiB and two rows) and the hash table (1 MiB at quality 8).
#ifndef VELLUM_ENCODE_PNG_STB_H
#define VELLUM_ENCODE_PNG_STB_H

#include <cstddef>
#include <cstdint>

#include "encode_png.h"

namespace vellum {

// stb_image_write's compression level, which the library never changes.
constexpr int kStbPngQuality = 8;

// The zlib stream stbi_zlib_compress(data, size, &n, quality) makes, byte for
// byte, in a heap block (VELLUM_FREE) of *out_size bytes, starting `front`
// bytes into it and followed by `back` spare bytes. NULL when memory runs
// out or size is above INT_MAX (stb's int) or quality above 127.
unsigned char *stb_zlib_stream(const unsigned char *data, size_t size, size_t *out_size,
                               int quality, size_t front = 0, size_t back = 0);

// Writes the PNG that stbi_write_png_to_func(func, context, width, height,
// comp, pixels, stride) writes (comp 1 to 4 channels, rows `stride` bytes
// apart), handed to func in one piece as stb does. Returns 1, or 0 when
// memory runs out or the size does not fit stb's int arithmetic (nothing is
// then written).
int png_write_stb(png_write_func *func, void *context, int width, int height, int comp,
                  const unsigned char *pixels, int stride);

struct band_source;

// Where the band form of the writer puts its file: put(ctx, bytes, n)
// appends; patch(ctx, at, bytes, n) overwrites n bytes at offset `at` of
// what put has written; cut(ctx, at) drops what put wrote from offset `at`
// on. The offsets count the writer's own bytes. patch and cut return false
// when they fail.
struct png_band_out {
  void *ctx;
  void (*put)(void *ctx, const unsigned char *data, size_t size);
  bool (*patch)(void *ctx, uint64_t at, const unsigned char *data, size_t size);
  bool (*cut)(void *ctx, uint64_t at);
};

// The bytes of png_write_stb for a width x height RGBA image (comp 4) whose
// rows come from `source` band by band (width * 4 bytes each, one after
// the other): the IDAT chunk is written with a placeholder length that is
// patched once the stream is done, its CRC made as it goes. When the
// compressed stream comes out longer than stb's stored-blocks threshold,
// it is cut off and the rows are taken again from the first
// (source.rewind) to store them. Memory: png_write_stb's window and hash
// table, 64 KiB for the compressed bytes and one row. Returns 1, or 0 when
// memory runs out, the source fails, or `out` fails.
int png_write_stb_bands(const png_band_out &out, int width, int height,
                        const band_source &source);

// The CRC-32 of PNG chunks and the Adler-32 of zlib streams.
uint32_t png_crc32_fast(uint32_t crc, const unsigned char *data, size_t size);
uint32_t adler32_fast(const unsigned char *data, size_t size);

}  // namespace vellum

#endif
