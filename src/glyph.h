// Glyph rasterisation: one glyph of a face, row by row.
//
// A glyph's outline comes from stb_truetype for the embedded font (its
// pixels are exactly stb's) and from HarfBuzz for any other face (which
// bounds every read of the font); both are rasterised by stb_truetype's
// scanline rasteriser (in stb.cpp, beside the internals it runs), rows
// [row_begin, row_end) of the glyph's gw x gh box at a time, without
// holding the bitmap. span(row, &c0, &c1) gives the wanted columns of a
// row; put(row, column, v) receives each non-zero coverage.
#ifndef VELLUM_GLYPH_H
#define VELLUM_GLYPH_H

#include <cstdint>

#include "font.h"
#include "stb.h"

namespace vellum {

// The most outline points a glyph of a loaded face may have: a font cannot
// make one glyph cost more than this (the embedded font's have at most a
// few hundred).
constexpr int kMaxGlyphPoints = 1 << 16;
// The most outline points one call's shaped text may load (100 KB of CJK
// text, all of it on the image, loads about 5 million).
constexpr int64_t kMaxTextPoints = int64_t(1) << 26;

// The outline of glyph `glyph` of face f and its box at `scale` (free
// out->vertices with VELLUM_FREE). Returns 0 with the message set when an
// allocation fails or the outline has more than kMaxGlyphPoints points.
int load_glyph_shape(const font_face &f, uint32_t glyph, float scale, glyph_shape *out);

// Rasterises rows of a loaded outline; returns 0 when an allocation failed.
template <typename Span, typename Put>
int rasterize_glyph_rows(const glyph_shape &g, float scale, int gw, int gh, int row_begin,
                         int row_end, Span span, Put put) {
  struct both {
    Span &span;
    Put &put;
  } fns{span, put};
  const glyph_row_sink sink = {
      &fns,
      [](void *c, int row, int *c0, int *c1) { static_cast<both *>(c)->span(row, c0, c1); },
      [](void *c, int row, int column, unsigned char v) { static_cast<both *>(c)->put(row, column, v); }};
  return rasterize_glyph_rows_to(g, scale, gw, gh, row_begin, row_end, sink);
}

}  // namespace vellum

#endif
