// The library's private copy of stb (stb_image, stb_image_write and
// stb_truetype): their declarations, and the few routines of stb.cpp that
// reach stb's internals. stb.cpp compiles the implementations; with hidden
// visibility and the version script, no stb symbol leaves the library, and
// a host's own stb cannot reach this copy.
#ifndef VELLUM_STB_H
#define VELLUM_STB_H

#include <cstddef>
#include <cstdint>

#include "stb_image.h"
#include "stb_image_write.h"
#include "stb_truetype.h"

// stb_image_write's zlib coder, which stb declares only in its
// implementation: the stream comes in a block of the image writer's
// allocator (writer_free frees it).
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len,
                                             int quality);
// stb_image_write's PNG writer into memory, likewise declared only there: the
// reference of the default PNG writer's tests (writer_free frees the file).
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes,
                                                int x, int y, int n, int *out_len);

namespace vellum {

// Bytes that stb_decode_rgba writes after a JPEG's `size` bytes: the block
// must have room for them.
constexpr size_t kStbJpegPadding = 10;

// Decodes a whole file's bytes into RGBA (stbi_load_from_memory with four
// channels); NULL with stbi_failure_reason() set when it cannot. `truncated`
// says whether the file's image data ends before its last row: a JPEG scan
// whose entropy-coded data runs out before its last MCU, a GIF frame whose
// pixels stop at the end of the file, a PNG whose image data stops early
// (then it fails). A decode that succeeds fills what is missing with zeros.
unsigned char *stb_decode_rgba(unsigned char *data, int size, int *width, int *height,
                               int *channels, bool *truncated);

// Whether a GIF's blocks run past the end of the file before its trailer:
// a frame whose pixels stop early in such a file is cut short (`truncated`).
bool gif_cut_short(const unsigned char *b, size_t n);

// stb_image's own decoding of a file's bytes, as it stands (no padding, no
// check of where the data ends): the reference that the library's JPEG
// decoder is tested against.
unsigned char *stb_reference_rgba(const unsigned char *data, int size, int *width, int *height,
                                  int *channels);

// The CRC-32 of PNG chunks, as stb_image_write computes it.
uint32_t png_crc32(const unsigned char *data, int size);

// Where the rows of a glyph being rasterised go: span(ctx, row, &c0, &c1)
// gives the wanted columns of a row, put(ctx, row, column, v) receives each
// non-zero coverage.
struct glyph_row_sink {
  void *ctx;
  void (*span)(void *ctx, int row, int *c0, int *c1);
  void (*put)(void *ctx, int row, int column, unsigned char v);
};

// One glyph's outline, as stb_truetype's vertices (font units, y up), and
// its box in pixels at the scale it is drawn at (as stbtt_GetGlyphBitmapBox
// gives it: x0, y0 inclusive, x1, y1 exclusive, y down).
struct glyph_shape {
  stbtt_vertex *vertices = nullptr;  // a heap block (VELLUM_FREE)
  int count = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The outline of glyph `glyph` of a font stb_truetype parsed (the embedded
// one), and its box at `scale`. Returns 0 when an allocation failed.
int stb_glyph_shape(const stbtt_fontinfo &font, int glyph, float scale, glyph_shape *out);

// stb_truetype's scanline rasteriser run on rows [row_begin, row_end) of
// one glyph's outline in a gw x gh box with its top-left at (g.x0, g.y0)
// (see glyph.h). It lives beside stb because it is built from
// stb_truetype's private types and routines. Returns 0 when an allocation
// failed (the glyph is then incomplete).
int rasterize_glyph_rows_to(const glyph_shape &g, float scale, int gw, int gh, int row_begin,
                            int row_end, const glyph_row_sink &sink);

}  // namespace vellum

#endif
