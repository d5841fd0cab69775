// TGA read by rows, in the pixels stb_image gives (decode_rows.h): true
// colour, grey and colour-mapped, plain or run-length coded, with the
// origin at the top or the bottom. Plain rows are read where they lie; coded
// ones are decoded in order, and a file stored bottom row first keeps where
// each of its rows starts (a few bytes a row) to decode them from the top.
#ifndef VELLUM_DECODE_TGA_H
#define VELLUM_DECODE_TGA_H

#include <cstddef>

#include "decode_rows.h"

namespace vellum {

// Whether the bytes pass stb_image's TGA test. TGA has no signature: stb
// tries it after every other format, so the caller tries it last too.
bool tga_signature(const unsigned char *data, size_t n);

// A row_reader_open for the TGAs stb decodes; it declines those it refuses
// (a bad palette, sizes it cannot allocate).
int tga_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                         container_meta *meta);

}  // namespace vellum

#endif
