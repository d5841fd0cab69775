#include "decode.h"

#include <pthread.h>

#include <cstdint>
#include <algorithm>
#include <climits>
#include <cstring>

#include "container.h"
#include "decode_avif.h"
#include "decode_bmp.h"
#include "decode_heif.h"
#include "decode_jpeg.h"
#include "decode_limits.h"
#include "decode_png_rows.h"
#include "decode_tiff.h"
#include "decode_webp.h"
#include "error.h"
#include "formats.h"
#include "image_metadata.h"
#include "orient.h"
#include "read.h"
#include "stb.h"

namespace vellum {

int sniff_container(const unsigned char *b, size_t n) {
  if (n >= 12 && memcmp(b, "RIFF", 4) == 0 && memcmp(b + 8, "WEBP", 4) == 0) return FMT_WEBP;
  if (n >= 8 && (memcmp(b, "II*\0", 4) == 0 || memcmp(b, "MM\0*", 4) == 0)) return FMT_TIFF;
  if (n < 16 || memcmp(b + 4, "ftyp", 4) != 0) return 0;
  // The major brand, then the compatible brands of the ftyp box.
  const uint64_t box = std::min<uint64_t>(meta_be32(b), n);
  bool heif = false;
  for (uint64_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
    const unsigned char *t = b + at;
    if (memcmp(t, "avif", 4) == 0 || memcmp(t, "avis", 4) == 0) return FMT_AVIF;
    for (const char *brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (memcmp(t, brand, 4) == 0) heif = true;
  }
  return heif ? FMT_HEIF : 0;
}

int sniff_format(const unsigned char *b, size_t n, const char *path) {
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return FMT_JPEG;
  if (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return FMT_PNG;
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return FMT_BMP;
  return format_from_path(path, FMT_PNG);
}

namespace {

// stb_image names an unknown critical PNG chunk in one static buffer that
// all threads share ("XXXX PNG chunk not known", its first four bytes
// rewritten). Decodes that may reach that point take this lock until their
// message is copied. They are found by walking the chunk headers as the
// decoder does: an unknown critical chunk before IEND, or running off the
// end of the data (the decoder then reads a chunk of type 0).
pthread_mutex_t s_png_reason_lock = PTHREAD_MUTEX_INITIALIZER;

bool png_may_name_unknown_chunk(const unsigned char *b, size_t n) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n < 8 || memcmp(b, kSignature, 8) != 0) return false;
  const auto be32 = [](const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  const auto tag = [](const char *t) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
           uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
  };
  for (uint64_t pos = 8; pos + 8 <= n; pos += 12 + uint64_t(be32(b + pos))) {
    const uint32_t type = be32(b + pos + 4);
    if (type == tag("IEND")) return false;
    const bool known = type == tag("IHDR") || type == tag("PLTE") || type == tag("tRNS") ||
                       type == tag("IDAT") || type == tag("CgBI");
    if (!known && (type & (1u << 29)) == 0) return true;
  }
  return true;
}

// Holds a lock for a scope when asked to.
struct optional_lock {
  pthread_mutex_t *m;
  optional_lock(pthread_mutex_t *mutex, bool take) : m(take ? mutex : nullptr) {
    if (m) pthread_mutex_lock(m);
  }
  ~optional_lock() {
    if (m) pthread_mutex_unlock(m);
  }
  optional_lock(const optional_lock &) = delete;
  optional_lock &operator=(const optional_lock &) = delete;
};

// Says why a decode failed, naming the file when there is one.
void decode_failed(const char *path, int kind, const char *why) {
  if (path)
    set_err_kind(kind, "cannot decode image %s (%s)", path, why);
  else
    set_err_kind(kind, "cannot decode image (%s)", why);
}

// Decodes a container format (WebP, AVIF, HEIF, TIFF) through its library,
// then does what decode_image does for stb's formats: the orientation, the
// colour profile and the kept metadata. Takes over `data`.
int decode_container(int container, unsigned char *data, size_t n, const char *path,
                     rgba_image *image, int *format_code, color_profile *profile,
                     bool auto_orient, metadata_mode keep, kept_metadata *kept,
                     exif_copy *exif) {
  container_decoder *const decode = container == FMT_WEBP   ? decode_webp
                                    : container == FMT_AVIF ? decode_avif
                                    : container == FMT_HEIF ? decode_heif
                                                            : decode_tiff;
  rgba_image img = {0, 0, nullptr};
  container_meta meta;
  const char *why = "unknown error";
  const int ok = decode(data, n, &img, &meta, &why);
  VELLUM_FREE(data);
  if (!ok) {
    VELLUM_FREE(img.pixels);
    decode_failed(path,
                  strcmp(why, "out of memory") == 0 ? VELLUM_ERROR_MEMORY : VELLUM_ERROR_INPUT,
                  why && *why ? why : "unknown error");
    return 0;
  }
  heap_block owner(img.pixels);
  if (img.width <= 0 || img.height <= 0) {
    decode_failed(path, VELLUM_ERROR_INPUT, "image has no pixels");
    return 0;
  }
  if (auto_orient && meta.orientation > 1 && meta.orientation <= 8) {
    owner.p = nullptr;
    const int turned = orient_upright(&img.pixels, &img.width, &img.height, meta.orientation);
    owner.p = img.pixels;
    if (!turned) {
      decode_failed(path, VELLUM_ERROR_MEMORY, "out of memory");
      return 0;
    }
  }
  if (!carried_metadata(auto_orient, keep, nullptr, 0, &meta, profile, kept) ||
      (exif && !copy_exif(meta.exif, meta.exif_size, exif))) {
    decode_failed(path, VELLUM_ERROR_MEMORY, "out of memory");
    return 0;
  }
  owner.p = nullptr;
  *image = img;
  *format_code = container == FMT_HEIF ? FMT_PNG : container;  // HEIF is not written
  clear_err();
  return 1;
}

// A PNG decoded row by row straight into its RGBA image: stb's pixels,
// without stb's inflated copy of the whole image beside them. NULL when the
// row reader declines the file or gives up (stb then decodes it), or when
// memory runs out (*out_of_memory then true).
unsigned char *decode_png_by_rows(const unsigned char *data, size_t n, int *width, int *height,
                                  bool *out_of_memory) {
  png_rows *r = png_rows_open(data, n, out_of_memory);
  if (!r) return nullptr;
  const int w = png_rows_width(r), h = png_rows_height(r);
  const size_t stride = size_t(w) * 4;
  // Sizes stb refuses are stb's to refuse, with its reason.
  unsigned char *px = nullptr;
  if (w > 0 && h > 0 && uint64_t(stride) * uint64_t(h) <= uint64_t(INT_MAX)) {
    px = static_cast<unsigned char *>(VELLUM_MALLOC(stride * size_t(h)));
    if (!px) *out_of_memory = true;
  }
  int y = 0, got = px ? 1 : 0;
  while (got > 0 && y < h) {
    got = png_rows_read(r, px + size_t(y) * stride, stride, h - y);
    if (got > 0) y += got;
  }
  if (got > 0) got = png_rows_read(r, px, stride, 0);
  png_rows_close(r);
  if (got == -2) *out_of_memory = true;
  if (got < 0 || y != h) {
    VELLUM_FREE(px);
    return nullptr;
  }
  *width = w;
  *height = h;
  return px;
}

// A BMP decoded whole through its row reader (stb's pixels, but zeros for
// palette indices past the palette, where stb reads its uninitialised
// stack). NULL when the reader declines the file (stb then decodes it, or
// refuses it with its reason), or when memory runs out (*out_of_memory).
unsigned char *decode_bmp_whole(const unsigned char *data, size_t n, int *width, int *height,
                                bool *out_of_memory) {
  row_reader r;
  container_meta meta;
  const int opened = bmp_rows_reader_open(data, n, &r, &meta);
  if (opened <= 0) {
    *out_of_memory = opened == 0;
    return nullptr;
  }
  const size_t stride = size_t(r.width) * 4;
  unsigned char *px = static_cast<unsigned char *>(VELLUM_MALLOC(stride * size_t(r.height)));
  if (!px) *out_of_memory = true;
  if (px && !r.read(r.ctx, px, stride, r.height)) {
    VELLUM_FREE(px);
    px = nullptr;
  }
  if (px) {
    *width = r.width;
    *height = r.height;
  }
  r.close(r.ctx);
  return px;
}

}  // namespace

int decode_image(unsigned char *data, size_t n, const char *path, rgba_image *image,
                 int *format_code, color_profile *profile, bool auto_orient,
                 metadata_mode keep, kept_metadata *kept, exif_copy *exif,
                 bool accept_truncated) {
  if (const int container = sniff_container(data, n))
    return decode_container(container, data, n, path, image, format_code, profile, auto_orient,
                            keep, kept, exif);
  int code = sniff_format(data, n, path);
  // A header that claims more than the file can hold is refused before the
  // decoder allocates for it. A cut JPEG that is accepted is decoded to the
  // rows its data can hold, so it costs no more than a whole file of its size.
  jpeg_cut cut;
  if (const char *why = decode_claim_refusal(data, n, &cut)) {
    if (why != kTruncatedFile || !accept_truncated) {
      VELLUM_FREE(data);
      decode_failed(path, VELLUM_ERROR_INPUT, why);
      return 0;
    }
    data[cut.height_at] = static_cast<unsigned char>(cut.rows >> 8);
    data[cut.height_at + 1] = static_cast<unsigned char>(cut.rows);
  }
  // stb_decode_rgba follows a JPEG's bytes with its padding.
  if (n >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    void *grown = n <= size_t(INT_MAX) - kStbJpegPadding
                      ? VELLUM_REALLOC(data, n + kStbJpegPadding) : nullptr;
    if (!grown) {
      VELLUM_FREE(data);
      decode_failed(path, VELLUM_ERROR_MEMORY, "out of memory");
      return 0;
    }
    data = static_cast<unsigned char *>(grown);
  }
  n = png_drop_empty_idat(data, n);
  const int orientation = auto_orient ? exif_orientation(data, n) : 1;
  if (!carried_metadata(auto_orient, keep, data, n, nullptr, profile, kept) ||
      (exif && !copy_exif_block(data, n, exif))) {
    VELLUM_FREE(data);
    decode_failed(path, VELLUM_ERROR_MEMORY, "out of memory");
    return 0;
  }
  optional_lock reason_lock(&s_png_reason_lock, png_may_name_unknown_chunk(data, n));
  int w = 0, h = 0, channels = 0;
  bool truncated = false;
  // JPEG through the library's own decoder (stb's pixels and reasons). What
  // it declines, and a file that does not end with its end-of-image marker
  // or whose scan data runs out, stb decodes: its reading of a cut file
  // (the padding above) and its check of where the data ran out decide.
  const char *jpeg_why = nullptr;
  unsigned char *px = nullptr;
  if (code == FMT_JPEG && jpeg_ends_with_eoi(data, n)) {
    bool jpeg_truncated = false;
    px = decode_jpeg_rgba(data, n, &w, &h, &jpeg_truncated, &jpeg_why);
    if (px && jpeg_truncated) {
      VELLUM_FREE(px);
      px = nullptr;
    }
  }
  if (!px && code == FMT_PNG) {
    bool out_of_memory = false;
    px = decode_png_by_rows(data, n, &w, &h, &out_of_memory);
    if (!px && out_of_memory) {
      VELLUM_FREE(data);
      decode_failed(path, VELLUM_ERROR_MEMORY, "outofmem");
      return 0;
    }
  }
  if (!px && code == FMT_BMP) {
    bool out_of_memory = false;
    px = decode_bmp_whole(data, n, &w, &h, &out_of_memory);
    if (!px && out_of_memory) {
      VELLUM_FREE(data);
      decode_failed(path, VELLUM_ERROR_MEMORY, "outofmem");
      return 0;
    }
  }
  if (!px && !jpeg_why)
    px = stb_decode_rgba(data, static_cast<int>(n), &w, &h, &channels, &truncated);
  VELLUM_FREE(data);
  if (!px) {
    const char *why = jpeg_why ? jpeg_why : stbi_failure_reason();
    if (!why || !*why) why = "unknown error";
    const bool memory = strcmp(why, "outofmem") == 0;
    if (truncated && !accept_truncated && !memory) why = kTruncatedFile;
    decode_failed(path, memory ? VELLUM_ERROR_MEMORY : VELLUM_ERROR_INPUT, why);
    return 0;
  }
  if (truncated && !accept_truncated) {
    VELLUM_FREE(px);
    decode_failed(path, VELLUM_ERROR_INPUT, kTruncatedFile);
    return 0;
  }
  // Some decoders accept a width or height of 0 and return an empty buffer;
  // such a file holds no image, and nothing downstream can sample it.
  if (w <= 0 || h <= 0) {
    VELLUM_FREE(px);
    decode_failed(path, VELLUM_ERROR_INPUT, "image has no pixels");
    return 0;
  }
  if (!orient_upright(&px, &w, &h, orientation)) {
    VELLUM_FREE(px);
    decode_failed(path, VELLUM_ERROR_MEMORY, "out of memory");
    return 0;
  }
  image->width = w;
  image->height = h;
  image->pixels = px;
  *format_code = code;
  clear_err();
  return 1;
}

int load_image(const char *path, rgba_image *image, int *format_code, color_profile *profile,
               bool auto_orient, bool accept_truncated) {
  size_t n = 0;
  unsigned char *data = read_input_file(path, &n);
  return data ? decode_image(data, n, path, image, format_code, profile, auto_orient,
                             metadata_mode::none, nullptr, nullptr, accept_truncated)
              : 0;
}

}  // namespace vellum
