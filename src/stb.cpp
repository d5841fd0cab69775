// stb compiled privately into the library, in this one unit: stb_image
// (decoding), stb_image_write (PNG and BMP writing, zlib) and stb_truetype
// (the font), with the library's allocators and no assertions. Beside them
// are the routines that need stb's internals.
#include "stb.h"

#include <cstring>

#include "decode_png.h"
#include "encode.h"  // the image writer's allocator
#include "font.h"
#include "hooks.h"
#include "image.h"

// The decoder's blocks start zero-filled: a truncated JPEG or TGA leaves
// parts of its buffers unwritten, and those bytes would otherwise carry old
// heap contents into the decoded image and so into the output file.
#define STBI_MALLOC(sz) VELLUM_CALLOC(1, (sz))
#define STBI_REALLOC(p, sz) VELLUM_REALLOC(p, sz)
#define STBI_FREE(p) VELLUM_FREE(p)
#define STB_IMAGE_IMPLEMENTATION
#define STBIW_MALLOC(sz) vellum::writer_malloc(sz)
#define STBIW_REALLOC(p, sz) vellum::writer_realloc(p, sz)
#define STBIW_FREE(p) vellum::writer_free(p)
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBTT_malloc(x, u) ((void)(u), VELLUM_MALLOC(x))
#define STBTT_free(x, u) ((void)(u), VELLUM_FREE(x))
#define STB_TRUETYPE_IMPLEMENTATION
// stb's internal assertions never stop the host process: they behave as in
// a release build in every build type.
#define STBI_ASSERT(x) ((void)0)
#define STBIW_ASSERT(x) ((void)0)
#define STBTT_assert(x) ((void)0)

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif
#include "stb_image.h"
#include "stb_image_write.h"
#include "stb_truetype.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace vellum {

unsigned char *stb_decode_rgba(const unsigned char *data, int size, int *width, int *height,
                               int *channels) {
  return stbi_load_from_memory(data, size, width, height, channels, 4);
}

unsigned char *stb_png_rgba_from_inflated(const png_layout &layout, unsigned char *inflated,
                                          uint32_t inflated_len, int *channels) {
  // As stbi__parse_png_file at IEND once its inflate has run, then
  // stbi__do_png and stbi__load_and_postprocess_8bit, for four channels.
  constexpr int req_comp = 4;
  stbi__context s;
  memset(&s, 0, sizeof s);
  s.img_x = layout.width;
  s.img_y = layout.height;
  s.img_n = layout.img_n;
  stbi__png p;
  p.s = &s;
  p.idata = nullptr;
  p.expanded = inflated;
  p.out = nullptr;
  p.depth = layout.depth;
  const int pal_img_n = layout.pal_img_n;
  if ((req_comp == s.img_n + 1 && req_comp != 3 && !pal_img_n) || layout.has_trans)
    s.img_out_n = s.img_n + 1;
  else
    s.img_out_n = s.img_n;
  stbi_uc tc[3] = {layout.tc[0], layout.tc[1], layout.tc[2]};
  stbi__uint16 tc16[3] = {layout.tc16[0], layout.tc16[1], layout.tc16[2]};
  stbi_uc palette[1024];
  memcpy(palette, layout.palette, sizeof palette);
  int ok = stbi__create_png_image(&p, p.expanded, inflated_len, s.img_out_n, p.depth,
                                  layout.color, layout.interlace);
  if (ok && layout.has_trans)
    ok = p.depth == 16 ? stbi__compute_transparency16(&p, tc16, s.img_out_n)
                       : stbi__compute_transparency(&p, tc, s.img_out_n);
  if (ok && layout.iphone && stbi__de_iphone_flag && s.img_out_n > 2) stbi__de_iphone(&p);
  if (ok && pal_img_n) {
    s.img_n = pal_img_n;
    s.img_out_n = pal_img_n;
    if (req_comp >= 3) s.img_out_n = req_comp;
    ok = stbi__expand_png_palette(&p, palette, layout.pal_len, s.img_out_n);
  } else if (ok && layout.has_trans) {
    ++s.img_n;
  }
  STBI_FREE(p.expanded);
  if (!ok) {
    STBI_FREE(p.out);
    return nullptr;
  }
  void *result = p.out;
  const bool sixteen = p.depth == 16;
  if (req_comp != s.img_out_n) {
    result = sixteen ? static_cast<void *>(stbi__convert_format16(
                           static_cast<stbi__uint16 *>(result), s.img_out_n, req_comp, s.img_x,
                           s.img_y))
                     : static_cast<void *>(stbi__convert_format(
                           static_cast<unsigned char *>(result), s.img_out_n, req_comp, s.img_x,
                           s.img_y));
    if (!result) return nullptr;
  }
  if (sixteen) {
    // stbi__convert_16_to_8 keeps its input when it fails.
    void *wide = result;
    result = stbi__convert_16_to_8(static_cast<stbi__uint16 *>(wide), int(s.img_x),
                                   int(s.img_y), req_comp);
    if (!result) {
      STBI_FREE(wide);
      return nullptr;
    }
  }
  if (stbi__vertically_flip_on_load) stbi__vertical_flip(result, int(s.img_x), int(s.img_y), 4);
  *channels = s.img_n;
  return static_cast<unsigned char *>(result);
}

uint32_t png_crc32(const unsigned char *data, int size) {
  return stbiw__crc32(const_cast<unsigned char *>(data), size);
}

// Renders rows [row_begin, row_end) of one glyph's coverage exactly as
// stbtt_MakeCodepointBitmap renders them into a gw x gh bitmap: the same
// edges in the same order, the same scanline arithmetic, so every byte is
// the same. Rows above the wanted ones only advance the edges, rows below are
// never visited, and no bitmap is held, so a huge glyph costs only the rows
// asked for (each row still costs the glyph's width). The sink gives the
// wanted columns of each row and receives each non-zero coverage. A failed
// allocation leaves the glyph, or the rest of it, out, as it does in stb.
void rasterize_glyph_rows_to(int codepoint, float scale, int gw, int gh, int row_begin,
                             int row_end, const glyph_row_sink &sink) {
  if (gw <= 0 || gh <= 0 || row_begin >= row_end) return;
  void *ud = s_font.userdata;
  const int glyph = stbtt_FindGlyphIndex(&s_font, codepoint);
  stbtt_vertex *vertices = nullptr;
  const int num_verts = stbtt_GetGlyphShape(&s_font, glyph, &vertices);
  heap_block vertices_owner(vertices);
  int ix0 = 0, iy0 = 0;
  stbtt_GetGlyphBitmapBoxSubpixel(&s_font, glyph, scale, scale, 0.0f, 0.0f, &ix0, &iy0, nullptr,
                                  nullptr);

  // As stbtt_Rasterize: curves flattened to 0.35 pixels.
  int winding_count = 0;
  int *winding_lengths = nullptr;
  stbtt__point *windings =
      stbtt_FlattenCurves(vertices, num_verts, 0.35f / scale, &winding_lengths, &winding_count, ud);
  if (!windings) return;
  heap_block windings_owner(windings), lengths_owner(winding_lengths);

  // As stbtt__rasterize: one edge per segment that is not horizontal, y
  // turned to grow downwards, sorted by their top.
  const float scale_x = scale, shift_x = 0.0f, shift_y = 0.0f, y_scale_inv = -scale;
  const int vsubsample = 1;
  int n = 0;
  for (int i = 0; i < winding_count; ++i) n += winding_lengths[i];
  stbtt__edge *edges = static_cast<stbtt__edge *>(STBTT_malloc(sizeof(stbtt__edge) * (n + 1), ud));
  if (!edges) return;
  heap_block edges_owner(edges);
  n = 0;
  for (int i = 0, m = 0; i < winding_count; ++i) {
    const stbtt__point *p = windings + m;
    m += winding_lengths[i];
    for (int k = 0, j = winding_lengths[i] - 1; k < winding_lengths[i]; j = k++) {
      int a = k, b = j;
      if (p[j].y == p[k].y) continue;
      edges[n].invert = 0;
      if (p[j].y > p[k].y) {
        edges[n].invert = 1;
        a = j, b = k;
      }
      edges[n].x0 = p[a].x * scale_x + shift_x;
      edges[n].y0 = (p[a].y * y_scale_inv + shift_y) * vsubsample;
      edges[n].x1 = p[b].x * scale_x + shift_x;
      edges[n].y1 = (p[b].y * y_scale_inv + shift_y) * vsubsample;
      ++n;
    }
  }
  stbtt__sort_edges(edges, n);

  // As stbtt__rasterize_sorted_edges, scanline by scanline.
  float scanline_data[129], *scanline = scanline_data;
  heap_block scanline_owner(nullptr);
  if (gw > 64) {
    scanline = static_cast<float *>(STBTT_malloc((size_t(gw) * 2 + 1) * sizeof(float), ud));
    if (!scanline) return;
    scanline_owner.reset(scanline);
  }
  float *scanline2 = scanline + gw;
  stbtt__hheap hh = {0, 0, 0};
  stbtt__active_edge *active = nullptr;
  const int off_x = ix0, off_y = iy0;
  stbtt__edge *e = edges;
  e[n].y0 = static_cast<float>(off_y + gh) + 1;
  int y = off_y;
  for (int j = 0; j < row_end; ++j, ++y) {
    const float scan_y_top = y + 0.0f, scan_y_bottom = y + 1.0f;
    const bool wanted = j >= row_begin;
    if (wanted) {
      memset(scanline, 0, size_t(gw) * sizeof(float));
      memset(scanline2, 0, (size_t(gw) + 1) * sizeof(float));
    }
    // Drop the edges that end above this scanline.
    for (stbtt__active_edge **step = &active; *step;) {
      stbtt__active_edge *z = *step;
      if (z->ey <= scan_y_top) {
        *step = z->next;
        z->direction = 0;
        stbtt__hheap_free(&hh, z);
      } else {
        step = &z->next;
      }
    }
    // Add the edges that start before its bottom, at the front.
    for (; e->y0 <= scan_y_bottom; ++e) {
      if (e->y0 == e->y1) continue;
      stbtt__active_edge *z = stbtt__new_active(&hh, e, off_x, scan_y_top, ud);
      if (!z) continue;
      if (j == 0 && off_y != 0 && z->ey < scan_y_top) z->ey = scan_y_top;
      z->next = active;
      active = z;
    }
    if (wanted) {
      if (active) stbtt__fill_active_edges_new(scanline, scanline2 + 1, gw, active, scan_y_top);
      int c0 = 0, c1 = 0;
      sink.span(sink.ctx, j, &c0, &c1);
      if (c0 < c1) {
        float sum = 0;
        for (int i = 0; i < c1; ++i) {
          sum += scanline2[i];
          if (i < c0) continue;
          float k = scanline[i] + sum;
          k = static_cast<float>(STBTT_fabs(k)) * 255 + 0.5f;
          int m = static_cast<int>(k);
          if (m > 255) m = 255;
          if (m) sink.put(sink.ctx, j, i, static_cast<unsigned char>(m));
        }
      }
    }
    for (stbtt__active_edge *z = active; z; z = z->next) z->fx += z->fdx;
  }
  stbtt__hheap_cleanup(&hh, ud);
}

}  // namespace vellum
