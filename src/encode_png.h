// PNG writer with a real deflate coder (libdeflate), for RGBA images.
//
// Every row is filtered as libpng filters it by default: each of the five
// filters is tried and the one whose filtered bytes, taken as signed, have
// the smallest sum of absolute values is kept. The filtered image is then
// deflated in one piece at the chosen level (libdeflate's levels 0 to 9,
// 0 being stored blocks), and the stream is cut into IDAT chunks.
//
// The stream is the signature, IHDR, the IDAT chunks and IEND, in that
// order: IHDR is the first chunk and is handed over whole in the first
// write, so the profile splice (profile.h) finds its end in the first 33
// bytes and puts its chunk right after it.
//
// Memory: libdeflate works on whole buffers, so a write holds the filtered
// image (height * (width * channels + 1) bytes) and a buffer for the whole
// compressed stream (libdeflate's bound: the filtered size plus about 5
// bytes per 10 KB, for data that does not compress), both through
// VELLUM_MALLOC, plus a few rows, plus the compressor, which libdeflate
// allocates itself with malloc (libdeflate 1.14 has no allocator per
// compressor, and the global one is left alone): about 0.2 MiB at level 1,
// 0.65 MiB at levels 2 to 9. For a 2048 x 1365 RGB image that is 8.4 MB of
// filtered rows and 8.4 MB of stream buffer; the stream buffer is taken
// after the rows are filtered and the scratch rows are freed.
#ifndef VELLUM_ENCODE_PNG_H
#define VELLUM_ENCODE_PNG_H

#include <cstddef>
#include <cstdint>

namespace vellum {

typedef void png_write_func(void *context, void *data, int size);

// The row filters of PNG (filter method 0), and the adaptive choice.
enum row_filter : int {
  ROW_FILTER_NONE = 0,
  ROW_FILTER_SUB = 1,
  ROW_FILTER_UP = 2,
  ROW_FILTER_AVERAGE = 3,
  ROW_FILTER_PAETH = 4,
  ROW_FILTER_ADAPTIVE = 5,  // the best of the five for each row
};

// The largest IDAT chunk the writer makes.
constexpr size_t kPngIdatChunk = size_t(1) << 20;

// Whether this build has a deflate library (png_write_rgba works at all).
bool png_can_deflate();

// The filter that png_write_rgba uses at a level: none for stored blocks
// (level 0), where filtering only costs time, else adaptive.
row_filter row_filter_for_level(int level);

// Writes a PNG of the RGBA image (width * height pixels, rows top to bottom)
// through func, which receives the bytes in order, deflated at `level` (0-9),
// as RGB (colour type 2) when every alpha is 255, else RGBA (colour type 6);
// 8 bits per channel. Returns 1, or 0 on failure (out of memory, a size the
// format or the coder cannot take, a level or filter out of range, or no
// deflate library in this build); nothing has then been written.
int png_write_rgba(png_write_func *func, void *context, int width, int height,
                   const unsigned char *pixels, int level);

// The same with the row filter chosen by the caller.
int png_write_rgba_filter(png_write_func *func, void *context, int width, int height,
                          const unsigned char *pixels, int level, row_filter filter);

}  // namespace vellum

#endif
