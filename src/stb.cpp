// stb compiled privately into the library, in this one unit: stb_image
// (decoding), stb_image_write (PNG and BMP writing, zlib) and stb_truetype
// (the font), with the library's allocators and no assertions. Beside them
// are the routines that need stb's internals.
#include "stb.h"

#include <cstring>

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
// stb_truetype reports few of its failed allocations: each one is noted,
// so that a glyph left incomplete fails the call instead.
namespace vellum {
namespace {
thread_local bool t_stbtt_alloc_failed = false;
void *stbtt_alloc(size_t n) {
  void *p = VELLUM_MALLOC(n);
  if (!p) t_stbtt_alloc_failed = true;
  return p;
}
}  // namespace
}  // namespace vellum
#define STBTT_malloc(x, u) ((void)(u), vellum::stbtt_alloc(x))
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
// stb's JPEG decoder calls the library's copy of its scan loop (below),
// which also notes where the scan's data ran out; stb's own loop is
// compiled under another name and left unused. The definition and the call
// differ in their argument's first token, which picks the name.
static int vellum_parse_entropy_coded_data(void *jpeg);
#define stbi__parse_entropy_coded_data(arg) VELLUM_ENTROPY_##arg)
#define VELLUM_ENTROPY_stbi__jpeg stb_unused_parse_entropy_coded_data(stbi__jpeg
#define VELLUM_ENTROPY_j vellum_parse_entropy_coded_data(j
#include "stb_image.h"
#undef stbi__parse_entropy_coded_data
#undef VELLUM_ENTROPY_stbi__jpeg
#undef VELLUM_ENTROPY_j
#include "stb_image_write.h"
#include "stb_truetype.h"

namespace {

// Where the bytes of the JPEG being decoded on this thread end (the zeros
// and the end-of-image marker of kStbJpegPadding follow), and whether a
// scan needed data past them.
struct jpeg_watch {
  const unsigned char *end = nullptr;
  bool truncated = false;
  bool scanned = false;  // a scan was decoded (a file cut before any has no rows)
  const unsigned char *scan_end = nullptr;  // where the reader was after the last scan
};
thread_local jpeg_watch *s_jpeg_watch = nullptr;

constexpr ptrdiff_t kJpegZeros = 8;  // the padding's zeros, before its marker

// A scan has ended, after its last MCU or (complete false) at a restart
// interval whose marker was missing. It ran out of data when the reader
// went past the file's bytes and either stopped short of the last MCU,
// reached the padding's marker, or used bits of the padding's zeros (each
// padding byte read gives 8 bits, of which code_bits are still unused).
int scan_ended(stbi__jpeg *z, bool complete) {
  if (s_jpeg_watch) {
    s_jpeg_watch->scanned = true;
    s_jpeg_watch->scan_end = z->s->img_buffer;
    const ptrdiff_t past = z->s->img_buffer - s_jpeg_watch->end;
    if (past > 0 && (!complete || past > kJpegZeros || 8 * past > z->code_bits))
      s_jpeg_watch->truncated = true;
  }
  return 1;
}

}  // namespace

// stb_image 2.30's stbi__parse_entropy_coded_data, with scan_ended at each
// end of a scan.
static int vellum_parse_entropy_coded_data(void *jpeg) {
  stbi__jpeg *z = static_cast<stbi__jpeg *>(jpeg);
  stbi__jpeg_reset(z);
  if (!z->progressive) {
    if (z->scan_n == 1) {
      STBI_SIMD_ALIGN(short, data[64]);
      const int n = z->order[0];
      // One component: every block is an MCU, in scanline order.
      const int w = (z->img_comp[n].x + 7) >> 3, h = (z->img_comp[n].y + 7) >> 3;
      for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
          const int ha = z->img_comp[n].ha;
          if (!stbi__jpeg_decode_block(z, data, z->huff_dc + z->img_comp[n].hd, z->huff_ac + ha,
                                       z->fast_ac[ha], n, z->dequant[z->img_comp[n].tq]))
            return 0;
          z->idct_block_kernel(z->img_comp[n].data + z->img_comp[n].w2 * j * 8 + i * 8,
                               z->img_comp[n].w2, data);
          if (--z->todo <= 0) {
            if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
            // Not a restart: stop, so the rest is grey rather than nothing.
            if (!STBI__RESTART(z->marker)) return scan_ended(z, j == h - 1 && i == w - 1);
            stbi__jpeg_reset(z);
          }
        }
      }
      return scan_ended(z, true);
    }
    STBI_SIMD_ALIGN(short, data[64]);
    for (int j = 0; j < z->img_mcu_y; ++j) {
      for (int i = 0; i < z->img_mcu_x; ++i) {
        // One interleaved MCU: each component's h x v blocks in turn.
        for (int k = 0; k < z->scan_n; ++k) {
          const int n = z->order[k];
          for (int y = 0; y < z->img_comp[n].v; ++y) {
            for (int x = 0; x < z->img_comp[n].h; ++x) {
              const int x2 = (i * z->img_comp[n].h + x) * 8, y2 = (j * z->img_comp[n].v + y) * 8;
              const int ha = z->img_comp[n].ha;
              if (!stbi__jpeg_decode_block(z, data, z->huff_dc + z->img_comp[n].hd,
                                           z->huff_ac + ha, z->fast_ac[ha], n,
                                           z->dequant[z->img_comp[n].tq]))
                return 0;
              z->idct_block_kernel(z->img_comp[n].data + z->img_comp[n].w2 * y2 + x2,
                                   z->img_comp[n].w2, data);
            }
          }
        }
        if (--z->todo <= 0) {
          if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
          if (!STBI__RESTART(z->marker))
            return scan_ended(z, j == z->img_mcu_y - 1 && i == z->img_mcu_x - 1);
          stbi__jpeg_reset(z);
        }
      }
    }
    return scan_ended(z, true);
  }
  if (z->scan_n == 1) {
    const int n = z->order[0];
    const int w = (z->img_comp[n].x + 7) >> 3, h = (z->img_comp[n].y + 7) >> 3;
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        short *data = z->img_comp[n].coeff + 64 * (i + j * z->img_comp[n].coeff_w);
        if (z->spec_start == 0) {
          if (!stbi__jpeg_decode_block_prog_dc(z, data, &z->huff_dc[z->img_comp[n].hd], n))
            return 0;
        } else {
          const int ha = z->img_comp[n].ha;
          if (!stbi__jpeg_decode_block_prog_ac(z, data, &z->huff_ac[ha], z->fast_ac[ha]))
            return 0;
        }
        if (--z->todo <= 0) {
          if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
          if (!STBI__RESTART(z->marker)) return scan_ended(z, j == h - 1 && i == w - 1);
          stbi__jpeg_reset(z);
        }
      }
    }
    return scan_ended(z, true);
  }
  for (int j = 0; j < z->img_mcu_y; ++j) {
    for (int i = 0; i < z->img_mcu_x; ++i) {
      for (int k = 0; k < z->scan_n; ++k) {
        const int n = z->order[k];
        for (int y = 0; y < z->img_comp[n].v; ++y) {
          for (int x = 0; x < z->img_comp[n].h; ++x) {
            const int x2 = i * z->img_comp[n].h + x, y2 = j * z->img_comp[n].v + y;
            short *data = z->img_comp[n].coeff + 64 * (x2 + y2 * z->img_comp[n].coeff_w);
            if (!stbi__jpeg_decode_block_prog_dc(z, data, &z->huff_dc[z->img_comp[n].hd], n))
              return 0;
          }
        }
      }
      if (--z->todo <= 0) {
        if (z->code_bits < 24) stbi__grow_buffer_unsafe(z);
        if (!STBI__RESTART(z->marker))
          return scan_ended(z, j == z->img_mcu_y - 1 && i == z->img_mcu_x - 1);
        stbi__jpeg_reset(z);
      }
    }
  }
  return scan_ended(z, true);
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace vellum {

// Whether a GIF's blocks run past the end of the file before its trailer.
bool gif_cut_short(const unsigned char *b, size_t n) {
  if (n < 13) return true;
  size_t i = 13;
  if (b[10] & 0x80) i += size_t(3) << ((b[10] & 7) + 1);
  auto skip_blocks = [&] {  // sub-blocks, ended by one of length 0
    while (i < n) {
      const size_t len = b[i++];
      if (len == 0) return true;
      i += len;
    }
    return false;
  };
  while (i < n) {
    const unsigned tag = b[i++];
    if (tag == 0x21) {  // extension: label, then sub-blocks
      ++i;
      if (!skip_blocks()) return true;
    } else if (tag == 0x2C) {  // frame: descriptor, local colour table, LZW size, data
      if (i + 9 > n) return true;
      const unsigned flags = b[i + 8];
      i += 9;
      if (flags & 0x80) i += size_t(3) << ((flags & 7) + 1);
      ++i;
      if (!skip_blocks()) return true;
    } else {
      return false;  // the trailer, or bytes the decoder stops at
    }
  }
  return true;
}

namespace {

// stb_image's stbi__gif_load (the first frame, in RGBA), noting whether the
// file is cut short before the frame's last pixel.
unsigned char *gif_first_frame(stbi__context *s, const unsigned char *data, size_t size, int *x,
                               int *y, int *comp, bool *truncated) {
  stbi__gif g;
  memset(&g, 0, sizeof(g));
  unsigned char *u = stbi__gif_load_next(s, &g, comp, 4, nullptr);
  if (u == reinterpret_cast<unsigned char *>(s)) u = nullptr;  // no frame at all
  if (u) {
    *x = g.w;
    *y = g.h;
  } else {
    STBI_FREE(g.out);
  }
  *truncated = (!u || g.cur_y < g.max_y) && gif_cut_short(data, size);
  STBI_FREE(g.history);
  STBI_FREE(g.background);
  return u;
}

// Whether a PNG's bytes stop inside a chunk before IEND (a file that ends
// between chunks is left to the decoder's reason).
bool png_cut_short(const unsigned char *b, size_t n) {
  const auto be32 = [](const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  uint64_t pos = 8;
  for (; pos + 12 <= n; pos += 12 + uint64_t(be32(b + pos)))
    if (memcmp(b + pos + 4, "IEND", 4) == 0) return false;
  return pos != n;
}

}  // namespace

unsigned char *stb_reference_rgba(const unsigned char *data, int size, int *width, int *height,
                                  int *channels) {
  return stbi_load_from_memory(data, size, width, height, channels, 4);
}

unsigned char *stb_decode_rgba(unsigned char *data, int size, int *width, int *height,
                               int *channels, bool *truncated) {
  *truncated = false;
  stbi__context s;
  stbi__start_mem(&s, data, size);
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    // Zeros, then an end-of-image marker: a scan cut short reads zeros, as
    // it would at the end of the bytes, and the image is then finished as
    // if the file had its marker.
    unsigned char *pad = data + size;
    memset(pad, 0, kJpegZeros);
    pad[kJpegZeros] = 0xFF;
    pad[kJpegZeros + 1] = 0xD9;
    jpeg_watch watch;
    watch.end = pad;
    s_jpeg_watch = &watch;
    stbi__start_mem(&s, data, size + int(kStbJpegPadding));
    unsigned char *px = stbi__load_and_postprocess_8bit(&s, width, height, channels, 4);
    s_jpeg_watch = nullptr;
    // Cut short: a scan ran out, no scan at all, or the reader went past the
    // bytes inside a segment after the last scan (a later scan's header or
    // tables cut off; a file that ends with its last scan reads the padding
    // only to look for the end marker).
    const bool cut_after_scan = s.img_buffer > pad && watch.scan_end && watch.scan_end + 2 < pad;
    *truncated = watch.truncated || (px && (!watch.scanned || cut_after_scan));
    return px;
  }
  if (stbi__gif_test(&s))
    return gif_first_frame(&s, data, size_t(size), width, height, channels, truncated);
  unsigned char *px = stbi_load_from_memory(data, size, width, height, channels, 4);
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!px && size >= 8 && memcmp(data, kPng, 8) == 0) {
    const char *why = stbi_failure_reason();
    *truncated = (why && strcmp(why, "not enough pixels") == 0) ||
                 png_cut_short(data, size_t(size));
  }
  return px;
}

uint32_t png_crc32(const unsigned char *data, int size) {
  return stbiw__crc32(const_cast<unsigned char *>(data), size);
}

int stb_glyph_shape(const stbtt_fontinfo &font, int glyph, float scale, glyph_shape *out) {
  t_stbtt_alloc_failed = false;
  stbtt_vertex *vertices = nullptr;
  const int n = stbtt_GetGlyphShape(&font, glyph, &vertices);
  if (t_stbtt_alloc_failed) {
    VELLUM_FREE(vertices);
    return 0;
  }
  out->vertices = vertices;
  out->count = n;
  stbtt_GetGlyphBitmapBoxSubpixel(&font, glyph, scale, scale, 0.0f, 0.0f, &out->x0, &out->y0,
                                  &out->x1, &out->y1);
  return 1;
}

// Renders rows [row_begin, row_end) of one glyph's coverage exactly as
// stbtt_MakeGlyphBitmap renders them into a gw x gh bitmap: the same
// edges in the same order, the same scanline arithmetic, so every byte is
// the same. Rows above the wanted ones only advance the edges, rows below are
// never visited, and no bitmap is held, so a huge glyph costs only the rows
// asked for (each row still costs the glyph's width). The sink gives the
// wanted columns of each row and receives each non-zero coverage.
int rasterize_glyph_rows_to(const glyph_shape &g, float scale, int gw, int gh, int row_begin,
                            int row_end, const glyph_row_sink &sink) {
  if (gw <= 0 || gh <= 0 || row_begin >= row_end || g.count <= 0) return 1;
  void *ud = nullptr;
  t_stbtt_alloc_failed = false;
  stbtt_vertex *const vertices = g.vertices;
  const int num_verts = g.count;
  const int ix0 = g.x0, iy0 = g.y0;

  // As stbtt_Rasterize: curves flattened to 0.35 pixels.
  int winding_count = 0;
  int *winding_lengths = nullptr;
  stbtt__point *windings =
      stbtt_FlattenCurves(vertices, num_verts, 0.35f / scale, &winding_lengths, &winding_count, ud);
  if (!windings) return t_stbtt_alloc_failed ? 0 : 1;
  heap_block windings_owner(windings), lengths_owner(winding_lengths);

  // As stbtt__rasterize: one edge per segment that is not horizontal, y
  // turned to grow downwards, sorted by their top.
  const float scale_x = scale, shift_x = 0.0f, shift_y = 0.0f, y_scale_inv = -scale;
  const int vsubsample = 1;
  int n = 0;
  for (int i = 0; i < winding_count; ++i) n += winding_lengths[i];
  stbtt__edge *edges = static_cast<stbtt__edge *>(STBTT_malloc(sizeof(stbtt__edge) * (n + 1), ud));
  if (!edges) return 0;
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
    if (!scanline) return 0;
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
      if (!z) {
        stbtt__hheap_cleanup(&hh, ud);
        return 0;
      }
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
  return 1;
}

}  // namespace vellum
