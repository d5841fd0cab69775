// Binary PGM and PPM (P5, P6) read by rows, in the pixels stb_image gives
// (decode_rows.h). The file's samples are read where they stand: the only
// memory is the reader's state.
#ifndef VELLUM_DECODE_PNM_H
#define VELLUM_DECODE_PNM_H

#include <cstddef>

#include "decode_rows.h"

namespace vellum {

// Whether the bytes are a PNM that stb_image tests as one ("P5" or "P6").
bool pnm_signature(const unsigned char *data, size_t n);

// A row_reader_open for P5 and P6 with a maximum value up to 65535; it
// declines whatever stb would refuse or read otherwise (a header it cannot
// parse, samples cut short, a size stb refuses).
int pnm_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                         container_meta *meta);

}  // namespace vellum

#endif
