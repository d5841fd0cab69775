#include "orient.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "hooks.h"

namespace vellum {

orient_map orient_mapping(int w_, int h_, int orientation) {
  const int64_t w = w_, h = h_;
  orient_map m;
  m.width = w_;
  m.height = h_;
  switch (orientation) {
    case 2: m.first = w - 1; m.step_x = -1; m.step_y = w; break;                 // mirrored
    case 3: m.first = h * w - 1; m.step_x = -1; m.step_y = -w; break;            // half round
    case 4: m.first = (h - 1) * w; m.step_x = 1; m.step_y = -w; break;           // upside down
    case 5: m.first = 0; m.step_x = w; m.step_y = 1; break;                      // transposed
    case 6: m.first = (h - 1) * w; m.step_x = -w; m.step_y = 1; break;           // clockwise
    case 7: m.first = (h - 1) * w + (w - 1); m.step_x = -w; m.step_y = -1; break;  // transversed
    case 8: m.first = w - 1; m.step_x = w; m.step_y = -1; break;                 // anticlockwise
    default: m.first = 0; m.step_x = 1; m.step_y = w; break;
  }
  if (orientation >= 5 && orientation <= 8) std::swap(m.width, m.height);
  return m;
}

namespace {

// Upright pixels from stored ones of 4 bytes (RGBA) or 3 (RGB, alpha 255).
struct rgba_pixels {
  const uint32_t *src;
  uint32_t at(int64_t i) const { return src[i]; }
};
struct rgb_pixels {
  const unsigned char *src;
  uint32_t alpha;  // the word whose only byte set is alpha's, at 255
  uint32_t at(int64_t i) const {
    uint32_t v;
    memcpy(&v, src + i * 3, 4);  // R, G, B and the next pixel's first byte
    return v | alpha;
  }
};

template <typename Pixels>
void gather(const Pixels &px, const orient_map &m, int y0, int rows, unsigned char *dst,
            size_t stride) {
  // In square tiles, so that reads and writes both stay within a few cache
  // lines whatever the direction of the turn.
  constexpr int64_t kTile = 64;
  const int64_t out_w = m.width, y_stop = int64_t(y0) + rows;
  for (int64_t ty = y0; ty < y_stop; ty += kTile) {
    const int64_t y_end = std::min(y_stop, ty + kTile);
    for (int64_t tx = 0; tx < out_w; tx += kTile) {
      const int64_t x_end = std::min(out_w, tx + kTile);
      for (int64_t y = ty; y < y_end; ++y) {
        uint32_t *out = reinterpret_cast<uint32_t *>(dst + size_t(y - y0) * stride);
        const int64_t in = m.first + y * m.step_y;
        for (int64_t x = tx; x < x_end; ++x) out[x] = px.at(in + x * m.step_x);
      }
    }
  }
}

}  // namespace

void orient_gather(const uint32_t *src, const orient_map &m, int y0, int rows,
                   unsigned char *dst, size_t stride) {
  gather(rgba_pixels{src}, m, y0, rows, dst, stride);
}

void orient_gather_rgb(const unsigned char *src, const orient_map &m, int y0, int rows,
                       unsigned char *dst, size_t stride) {
  const unsigned char opaque[4] = {0, 0, 0, 255};
  uint32_t alpha;
  memcpy(&alpha, opaque, 4);
  gather(rgb_pixels{src, alpha}, m, y0, rows, dst, stride);
}

// Turns decoded pixels (4 bytes each, rows top to bottom) so that they show
// as the EXIF orientation says: mirrors in place, turns (5 to 8, which swap
// width and height) in one pass into a new buffer that replaces the old.
// Returns false, with the pixels unchanged, when that buffer cannot be had.
bool orient_upright(unsigned char **pixels, int *width, int *height, int orientation) {
  if (orientation < 2 || orientation > 8) return true;
  const int64_t w = *width, h = *height;
  uint32_t *src = reinterpret_cast<uint32_t *>(*pixels);  // malloc'd: aligned for 32 bits
  if (orientation <= 4) {
    if (orientation == 3) {  // turned half round: the pixel order reversed
      std::reverse(src, src + w * h);
      return true;
    }
    if (orientation == 2) {  // mirrored left to right
      for (int64_t y = 0; y < h; ++y) std::reverse(src + y * w, src + (y + 1) * w);
      return true;
    }
    for (int64_t y = 0; y < h / 2; ++y)  // 4: mirrored top to bottom
      std::swap_ranges(src + y * w, src + (y + 1) * w, src + (h - 1 - y) * w);
    return true;
  }
  // 5 to 8: the upright image is h wide and w high.
  const orient_map m = orient_mapping(*width, *height, orientation);
  unsigned char *dst = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(w) * size_t(h) * 4u));
  if (!dst) return false;
  orient_gather(src, m, 0, m.height, dst, size_t(m.width) * 4u);
  VELLUM_FREE(*pixels);
  *pixels = dst;
  *width = m.width;
  *height = m.height;
  return true;
}

}  // namespace vellum
