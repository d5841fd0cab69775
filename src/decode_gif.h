// GIF read by rows: the first frame as stb_image gives it (decode_rows.h),
// drawn on a cleared canvas with its transparency and stb's background for
// the pixels it leaves. The frame's LZW data is decoded once into its palette
// indices (a byte a pixel, interlaced or not), and rows are coloured from
// them as they are asked for.
#ifndef VELLUM_DECODE_GIF_H
#define VELLUM_DECODE_GIF_H

#include <cstddef>

#include "decode_rows.h"

namespace vellum {

// Whether the bytes are a GIF to stb_image's test ("GIF87a" or "GIF89a").
bool gif_signature(const unsigned char *data, size_t n);

// A row_reader_open for the GIFs whose first frame stb decodes; it declines
// those it refuses (no frame, a frame outside the screen, no colour table,
// bad LZW data, sizes it cannot allocate) and a frame cut short by the end of
// the file, which the `truncated` setting decides.
int gif_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                         container_meta *meta);

}  // namespace vellum

#endif
