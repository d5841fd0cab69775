// PNG rows: a PNG decoded a few rows at a time, with exactly the RGBA pixels
// of stbi_load_from_memory(..., 4), in the memory of two rows and zlib's
// window (and, interlaced, the even rows as RGBA).
//
// The chunks are walked first as stb_image walks them, up to IEND (the
// palette and transparency that stb uses are the last ones it reads); the
// image data is then inflated in pieces as the IDAT chunks come (zlib's
// inflate on the raw deflate data, after the 2-byte zlib header checked as
// stb checks it), each row unfiltered (stb's first-row rule) and converted.
// An interlaced (Adam7) file's seven passes come one after the other in the
// stream; the first six hold the pixels of the even rows only, the seventh
// every odd row. So the open decodes the first six (each pass unfiltered as
// an image of its own, its pixels placed as stb's de-interlacing places
// them; a pass with no pixels has no data) into a buffer of the even rows,
// and the reads then give an even row from that buffer and an odd row
// straight from the seventh pass.
// Taken: plain and interlaced images of every colour type and bit depth stb
// reads. Declined (the open gives nothing): CgBI files, empty IDAT chunks
// before the first with data, whatever stb would refuse in the chunks, and
// an interlaced file that fails (as below) in its first six passes. Given
// up while reading (a read says so): anything stb would fail at or read in
// its own way — a zlib error, a stream that ends early or does not reach
// its final block with the data given (stb reads zeros past the end), image
// data too short or far too long, a filter type above 4, a palette index
// past the entries any PLTE set (stb reads its uninitialised stack there).
// zlib is stricter than stb (incomplete Huffman codes, more than 286 length
// or 30 distance codes), never looser, so whatever zlib inflates stb
// inflates to the same bytes.
// Without zlib (VELLUM_WITH_ZLIB=OFF) the open always gives nothing.
#ifndef VELLUM_DECODE_PNG_ROWS_H
#define VELLUM_DECODE_PNG_ROWS_H

#include <cstddef>

#include "decode_rows.h"

namespace vellum {

struct png_rows;

// Opens a row reader on the PNG file's n bytes (read, never written; they
// must outlive the reader), inflating the first row (interlaced, decoding
// the even rows): every allocation of the reader is made here. NULL
// when the file is not one it takes, or when memory ran out (*out_of_memory
// then true).
png_rows *png_rows_open(const unsigned char *data, size_t n, bool *out_of_memory);

int png_rows_width(const png_rows *r);
int png_rows_height(const png_rows *r);

// Decodes up to max_rows further rows as RGBA into out, rows `stride` bytes
// apart. Returns the rows decoded (0 after the last row), -1 when the reader
// gives up (stb fails or reads the file its own way: the whole file is then
// stb's to decode), -2 when memory runs out. The call that gives the last
// rows has also inflated the rest of the stream to its final block.
int png_rows_read(png_rows *r, unsigned char *out, size_t stride, int max_rows);

// The offset in the data below which no further read looks: the inflate's
// next input byte (0 before the first).
size_t png_rows_input_used(const png_rows *r);

void png_rows_close(png_rows *r);

// The reader as a row_reader (decode_rows.h), for the band run: a read
// that gives up or runs out of memory gives up. Leaves *meta empty.
int png_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                         container_meta *meta);

}  // namespace vellum

#endif
