// BMP read by rows, in the pixels stb_image gives (decode_rows.h): 1, 4
// and 8 bits with a palette, 16 and 32 bits with bit masks, 24 and 32 bits
// plain, bottom-up or top-down. Each row is read where it lies in the file,
// with zeros past its end as stb reads them.
#ifndef VELLUM_DECODE_BMP_H
#define VELLUM_DECODE_BMP_H

#include <cstddef>

#include "decode_rows.h"

namespace vellum {

// Whether the bytes are a BMP that stb_image tests as one ("BM" and a
// header size it knows).
bool bmp_signature(const unsigned char *data, size_t n);

// A row_reader_open for the BMPs stb decodes; it declines those stb refuses
// (RLE and the other compressions, bad masks or offsets, sizes it cannot
// allocate). A palette index past the palette, whose colour stb takes from
// its uninitialised stack, gives zeros: the whole-image decoder reads BMPs
// through this reader too (decode_image), so both give the same pixels.
int bmp_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                         container_meta *meta);

}  // namespace vellum

#endif
