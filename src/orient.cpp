#include "orient.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "hooks.h"

namespace vellum {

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
  // 5 to 8: the upright image is h wide and w high. Upright pixel (x, y)
  // comes from stored pixel first + x * step_x + y * step_y.
  int64_t first, step_x, step_y;
  switch (orientation) {
    case 5: first = 0; step_x = w; step_y = 1; break;                       // transposed
    case 6: first = (h - 1) * w; step_x = -w; step_y = 1; break;            // turned clockwise
    case 7: first = (h - 1) * w + (w - 1); step_x = -w; step_y = -1; break;  // transversed
    default: first = w - 1; step_x = w; step_y = -1; break;                 // 8: anticlockwise
  }
  uint32_t *dst = static_cast<uint32_t *>(VELLUM_MALLOC(size_t(w) * size_t(h) * 4u));
  if (!dst) return false;
  const int64_t out_w = h, out_h = w;
  // In square tiles, so that reads and writes both stay within a few
  // cache lines whatever the direction of the turn.
  constexpr int64_t kTile = 64;
  for (int64_t ty = 0; ty < out_h; ty += kTile) {
    const int64_t y_end = std::min(out_h, ty + kTile);
    for (int64_t tx = 0; tx < out_w; tx += kTile) {
      const int64_t x_end = std::min(out_w, tx + kTile);
      for (int64_t y = ty; y < y_end; ++y) {
        uint32_t *out = dst + y * out_w;
        const uint32_t *in = src + first + y * step_y;
        for (int64_t x = tx; x < x_end; ++x) out[x] = in[x * step_x];
      }
    }
  }
  VELLUM_FREE(*pixels);
  *pixels = reinterpret_cast<unsigned char *>(dst);
  *width = int(out_w);
  *height = int(out_h);
  return true;
}

}  // namespace vellum
