#include "formats.h"

#include <cstring>

namespace vellum {

int str_ends_with_nocase(const char *s, const char *suffix) {
  size_t ls = strlen(s), lx = strlen(suffix);
  if (ls < lx) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s) + (ls - lx);
  const unsigned char *q = reinterpret_cast<const unsigned char *>(suffix);
  for (size_t i = 0; i < lx; ++i) {
    if ((p[i] | 0x20) != (q[i] | 0x20)) return 0;
  }
  return 1;
}

int format_from_path(const char *path, int fallback) {
  if (!path) return fallback;
  if (str_ends_with_nocase(path, ".jpg")) return FMT_JPEG;
  if (str_ends_with_nocase(path, ".jpeg")) return FMT_JPEG;
  if (str_ends_with_nocase(path, ".png")) return FMT_PNG;
  if (str_ends_with_nocase(path, ".bmp")) return FMT_BMP;
  return fallback;
}

}  // namespace vellum
