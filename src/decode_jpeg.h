// JPEG decoding band by band: the rows of a baseline JPEG from the top, a
// few MCU rows at a time, as RGBA, with exactly stb_image's pixels.
#ifndef VELLUM_DECODE_JPEG_H
#define VELLUM_DECODE_JPEG_H

#include <cstddef>

namespace vellum {

struct jpeg_bands;  // opaque

// Starts decoding the n bytes at `data`, which must stay unchanged until
// jpeg_bands_close; nothing is written into them. Returns NULL, with *why
// set, when this decoder does not handle the file: the caller then decodes
// the whole image.
jpeg_bands *jpeg_bands_open(const unsigned char *data, size_t n, const char **why);

int jpeg_bands_width(const jpeg_bands *d);
int jpeg_bands_height(const jpeg_bands *d);

// Decodes the next rows (at most max_rows, max_rows >= 16) as RGBA into
// `out`, rows `stride` bytes apart. Returns the rows written, 0 at the end,
// or -1 on a failure (*why set).
int jpeg_bands_read(jpeg_bands *d, unsigned char *out, size_t stride, int max_rows,
                    const char **why);

// Whether the data ended before the last row (the rows past it are what
// stb_image gives for them).
bool jpeg_bands_truncated(const jpeg_bands *d);

void jpeg_bands_close(jpeg_bands *d);

}  // namespace vellum

#endif
