// The decoded image that every stage passes on, and the small pixel helpers
// that the stages share.
#ifndef VELLUM_IMAGE_H
#define VELLUM_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "hooks.h"

namespace vellum {

// Formats the library reads and writes by name; any other readable file is
// decoded too, and written as PNG when its output follows the input. HEIF
// is read only.
enum { FMT_JPEG = 1, FMT_PNG = 2, FMT_BMP = 3, FMT_WEBP = 4, FMT_AVIF = 5, FMT_TIFF = 6,
       FMT_HEIF = 7 };

// Threshold at or below which an alpha or alpha total counts as nothing.
constexpr float kAlphaEpsilon = 0.0001f;

// alpha / 255 for every byte value, computed once at compile time with the
// same float division the formulas use, so lookups give identical values.
struct unit_table {
  float v[256];
};
constexpr unit_table make_unit_table() {
  unit_table t{};
  for (int i = 0; i < 256; ++i) t.v[i] = static_cast<float>(i) / 255.0f;
  return t;
}
inline constexpr unit_table kUnit = make_unit_table();

struct rgba_image {
  int width;
  int height;
  unsigned char *pixels;  // width * height * 4 bytes, R G B A, straight alpha
};

// Owns one heap block and frees it on every path out of a scope.
struct heap_block {
  void *p = nullptr;
  explicit heap_block(void *q) : p(q) {}
  ~heap_block() { VELLUM_FREE(p); }
  heap_block(const heap_block &) = delete;
  heap_block &operator=(const heap_block &) = delete;
  void reset(void *q = nullptr) {
    VELLUM_FREE(p);
    p = q;
  }
};

inline unsigned char to_byte(float v) {
  // v + 0.5 is truncated toward zero, then clamped; NaN ends as 0.
  float t = v + 0.5f;
  if (!(t >= 0.0f)) return 0;
  if (t >= 255.0f) return 255;
  return static_cast<unsigned char>(static_cast<int>(t));
}

// Whether every pixel of count RGBA pixels is opaque: the writers then
// leave the alpha channel out.
inline bool all_opaque(const unsigned char *rgba, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (rgba[4 * i + 3] != 255) return false;
  return true;
}

inline unsigned char clamp_channel(int v) {
  return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace vellum

#endif
