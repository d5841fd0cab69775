// stb_image_write's JPEG writer with its choice of chroma subsampling made a
// parameter: the reference for the writer's explicit 4:4:4 and 4:2:0 at any
// quality. The header is the pinned one with that one line changed
// (tests/CMakeLists.txt); everything else is stb's own code, private to this
// file.
#include <cstdint>

namespace {
int g_subsample = -1;  // -1: stb's own rule
int stbiw_subsample_rule(int quality) {
  return g_subsample >= 0 ? g_subsample : quality <= 90 ? 1 : 0;
}
}  // namespace

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include "stb_image_write_sampling.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Writes `pixels` (RGBA) at `quality` with 4:2:0 (subsample) or 4:4:4.
int stb_jpeg_with_sampling(void (*func)(void *, void *, int), void *context, int width, int height,
                           const void *pixels, int quality, bool subsample) {
  g_subsample = subsample ? 1 : 0;
  const int ok = stbi_write_jpg_to_func(func, context, width, height, 4, pixels, quality);
  g_subsample = -1;
  return ok;
}
