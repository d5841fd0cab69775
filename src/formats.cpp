/*
 * Maps file extensions to format numbers and back, and reports which formats can be written.
 * Extension lookups all go through one suffix comparison. Writability is settled in two steps: the
 * build's macros decide whether a codec is compiled in, and only then is codec_unavailable asked
 * at run time.
 */
#include "formats.h"

#include <cstring>

#include "image.h"
#include "lazy_lib.h"

namespace vellum {

int str_ends_with_nocase(const char *s, const char *suffix) {
  size_t ls = strlen(s), lx = strlen(suffix);
  // Must come before the subtraction below: ls - lx would wrap round for a name shorter than the
  // suffix.
  if (ls < lx) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s) + (ls - lx);
  const unsigned char *q = reinterpret_cast<const unsigned char *>(suffix);
  for (size_t i = 0; i < lx; ++i) {
    // Setting bit 0x20 folds A-Z onto a-z ('J' 0x4A becomes 'j' 0x6A) and leaves '.' as it is.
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
  if (str_ends_with_nocase(path, ".webp")) return FMT_WEBP;
  if (str_ends_with_nocase(path, ".avif")) return FMT_AVIF;
  if (str_ends_with_nocase(path, ".tif")) return FMT_TIFF;
  if (str_ends_with_nocase(path, ".tiff")) return FMT_TIFF;
  // HEIF names such as a.heic end here too, since that format is read only.
  return fallback;
}

const char *const kFolderSuffixes[] = {".jpg",  ".jpeg", ".png",  ".bmp",  ".webp",
                                       ".avif", ".heic", ".heif", ".tif",  ".tiff"};
// Counted here because the header declares the array without a size.
const int kFolderSuffixCount = sizeof kFolderSuffixes / sizeof kFolderSuffixes[0];

size_t folder_suffix_length(const char *name) {
  // Each suffix starts with its only dot, so a name matches at most one and the list order does
  // not matter: "a.TIFF" gives 5.
  for (const char *suffix : kFolderSuffixes)
    if (str_ends_with_nocase(name, suffix)) return strlen(suffix);
  return 0;
}

const char *format_name(int format) {
  switch (format) {
    case FMT_JPEG: return "JPEG";
    case FMT_PNG: return "PNG";
    case FMT_BMP: return "BMP";
    case FMT_WEBP: return "WebP";
    case FMT_AVIF: return "AVIF";
    case FMT_TIFF: return "TIFF";
    case FMT_HEIF: return "HEIF";
    default: return "this format";
  }
}

bool can_write_format(int format) { return !format_unwritable(format); }

const char *format_unwritable(int format) {
  switch (format) {
    case FMT_JPEG:
    case FMT_PNG:
    case FMT_BMP: return nullptr;
#ifdef VELLUM_HAVE_LIBWEBP
    case FMT_WEBP: return codec_unavailable(codec::webp, true);
#else
    case FMT_WEBP: return "this build cannot write WebP";
#endif
#ifdef VELLUM_HAVE_LIBAVIF
    case FMT_AVIF: return codec_unavailable(codec::avif, true);
#else
    case FMT_AVIF: return "this build cannot write AVIF";
#endif
#ifdef VELLUM_HAVE_LIBTIFF
    case FMT_TIFF: return codec_unavailable(codec::tiff, true);
#else
    case FMT_TIFF: return "this build cannot write TIFF";
#endif
    default: return "this build cannot write this format";
  }
}

const char *extension_of_format(int format) {
  switch (format) {
    case FMT_JPEG: return ".jpg";
    case FMT_BMP: return ".bmp";
    case FMT_WEBP: return ".webp";
    case FMT_AVIF: return ".avif";
    case FMT_TIFF: return ".tif";
    // PNG, HEIF and unknown numbers share this extension.
    default: return ".png";
  }
}

}  // namespace vellum
