// The JPEG decoder: baseline and progressive Huffman files decoded into RGBA
// with exactly the bytes of stb_image (stbi_load_from_memory with four
// channels), on every input it accepts, and with stb's failure reasons. It
// declines what it leaves to stb; a band reader gives a file's rows top to
// bottom while holding only two MCU rows of samples (a baseline file of one
// scan), or the coefficients and two MCU rows (a progressive file).
#ifndef VELLUM_DECODE_JPEG_H
#define VELLUM_DECODE_JPEG_H

#include <cstddef>

namespace vellum {

struct jpeg_dsp;

// Whether a JPEG's bytes end with its end-of-image marker. Only such files
// are given to this decoder: a file that stops short is read by stb's
// padded, watched path, which decides whether it was cut.
inline bool jpeg_ends_with_eoi(const unsigned char *data, size_t n) {
  return n >= 4 && data[n - 2] == 0xFF && data[n - 1] == 0xD9;
}

// Decodes a whole JPEG into RGBA rows (width * 4 bytes each, a VELLUM_MALLOC
// block). On failure returns nullptr with *why set to stb's reason; returns
// nullptr with *why = nullptr when it declines the file (the caller then runs
// stb). *truncated says whether the entropy-coded data ended (end of file, or
// a marker other than RSTn) before the last MCU was decoded; the pixels are
// stb's either way.
unsigned char *decode_jpeg_rgba(const unsigned char *data, size_t n, int *w, int *h,
                                bool *truncated, const char **why);
// The same with chosen kernels (the tests run the portable ones).
unsigned char *decode_jpeg_rgba_with(const jpeg_dsp &dsp, const unsigned char *data, size_t n,
                                     int *w, int *h, bool *truncated, const char **why);

struct jpeg_bands;  // opaque
// Opens a JPEG for decoding top to bottom in bands of rows. Returns nullptr,
// with *why set, when the file is not one the band decoder handles (then
// decode the whole image instead).
// A baseline file with one scan of every component and no APP0 or APP14
// segment after the scan (those change stb's colours at the end) is decoded
// as the rows are read, in two MCU rows of samples. Any other file (a
// progressive one, one of several scans, one with those segments after its
// scan) is read an MCU row at a time too: each scan keeps its own reader,
// and every scan decodes the row's blocks in file order (a progressive
// file's into one MCU row of coefficients), after a first pass over the
// markers found each scan's header, tables and end; where a scan fails, its
// data runs out or a reader does not stop where that pass went on (found at
// the last row), the reader gives up: the read gives 0 rows and
// jpeg_bands_truncated says so. A file that pass cannot place has every
// scan read here, as the whole decode reads it: a progressive file's
// coefficients are kept (two bytes a sample) and transformed two MCU rows
// at a time, other files' samples are kept in whole planes. Such a file
// opens only when that read ends at EOI with no error and no data cut
// short; else the whole decode gives its own result.
jpeg_bands *jpeg_bands_open(const unsigned char *data, size_t n, const char **why);
// The same with chosen kernels.
jpeg_bands *jpeg_bands_open_with(const jpeg_dsp &dsp, const unsigned char *data, size_t n,
                                 const char **why);
int jpeg_bands_width(const jpeg_bands *d);
int jpeg_bands_height(const jpeg_bands *d);
// Decodes the next rows, max_rows of them or the rows left if fewer, as RGBA
// into out (stride `stride` bytes); returns how many rows were written, 0
// when every row has been, and -1 on failure with *why set.
int jpeg_bands_read(jpeg_bands *d, unsigned char *out, size_t stride, int max_rows,
                    const char **why);
// Whether the whole decode must decide: the data ran out before the last
// row, or (a file of several scans read a row at a time) the reader gave up.
bool jpeg_bands_truncated(const jpeg_bands *d);
// Whether a file of several scans (or a progressive one) is read an MCU row
// at a time, not from every scan read at the open.
bool jpeg_bands_row_at_a_time(const jpeg_bands *d);
void jpeg_bands_close(jpeg_bands *d);

}  // namespace vellum

#endif
