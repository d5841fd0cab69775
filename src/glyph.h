// Glyph rasterisation: one glyph of the embedded font, row by row.
//
// Renders rows [row_begin, row_end) of one glyph's coverage exactly as
// stbtt_MakeCodepointBitmap renders them into a gw x gh bitmap, without
// holding the bitmap (the rasteriser itself is in stb.cpp, beside the
// stb_truetype internals it runs). span(row, &c0, &c1) gives the wanted
// columns of a row; put(row, column, v) receives each non-zero coverage.
#ifndef VELLUM_GLYPH_H
#define VELLUM_GLYPH_H

#include "stb.h"

namespace vellum {

template <typename Span, typename Put>
void rasterize_glyph_rows(int codepoint, float scale, int gw, int gh, int row_begin, int row_end,
                          Span span, Put put) {
  struct both {
    Span &span;
    Put &put;
  } fns{span, put};
  const glyph_row_sink sink = {
      &fns,
      [](void *c, int row, int *c0, int *c1) { static_cast<both *>(c)->span(row, c0, c1); },
      [](void *c, int row, int column, unsigned char v) { static_cast<both *>(c)->put(row, column, v); }};
  rasterize_glyph_rows_to(codepoint, scale, gw, gh, row_begin, row_end, sink);
}

}  // namespace vellum

#endif
