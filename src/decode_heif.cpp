#include "decode_heif.h"

#include <algorithm>
#include <cstring>

#if VELLUM_HAVE_LIBHEIF
#include <libheif/heif.h>

#include <mutex>
#endif

namespace vellum {
namespace {

const char *const kClaimTooLarge = "header claims more pixels than the file holds";

// What a HEVC-coded file's bytes can hold. x265 (through heif-enc) codes a
// flat grey 8192x8192 image at quality 0 in 15645 bytes, about 4300 pixels
// a byte once the boxes are paid for; the ceiling leaves that a margin of
// 1.4. The boxes every file needs (file type, item information and
// location, the decoder configuration with its parameter sets) take more
// than kBoxBytes, and code no pixels.
constexpr uint64_t kPixelsPerByte = 6144;
constexpr uint64_t kBoxBytes = 256;
// Claims of at most this many pixels (a 1 MiB RGBA image) are left to the
// decoder, as for the other formats.
constexpr uint64_t kSmallClaimPixels = uint64_t(1) << 18;
// libheif's own default bound on each side.
constexpr int kLibheifMaxSide = 32768;

}  // namespace

uint64_t heif_max_pixels(size_t size) {
  const uint64_t coded = size > kBoxBytes ? uint64_t(size) - kBoxBytes : 0;
  return std::max(kSmallClaimPixels, coded * kPixelsPerByte);
}

#if !VELLUM_HAVE_LIBHEIF

int decode_heif(const unsigned char *, size_t, rgba_image *, container_meta *, const char **why) {
  *why = "this build cannot read HEIF";
  return 0;
}

#else

namespace {

const char *const kNoMemory = "out of memory";
const char *const kBadFile = "invalid or truncated HEIF file";

// libheif counts heif_init calls without a lock, and a count back at zero
// unregisters its decoders: one call per process, never undone, keeps them
// registered whatever else in the process calls.
void init_libheif_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

const char *reason(const heif_error &e) {
  switch (e.code) {
    case heif_error_Memory_allocation_error:
      return e.subcode == heif_suberror_Security_limit_exceeded ? kClaimTooLarge : kNoMemory;
    case heif_error_Unsupported_feature:
      return "HEIF file uses a feature libheif does not support";
    case heif_error_Decoder_plugin_error:
      return "HEIF image data cannot be decoded";
    case heif_error_Unsupported_filetype:
      return "not a HEIF image file";
    default:
      return kBadFile;
  }
}

// Owners of libheif's objects, released on every path out.
struct context_owner {
  heif_context *p = heif_context_alloc();
  ~context_owner() {
    if (p) heif_context_free(p);
  }
};
struct handle_owner {
  heif_image_handle *p = nullptr;
  ~handle_owner() {
    if (p) heif_image_handle_release(p);
  }
};
struct image_owner {
  heif_image *p = nullptr;
  ~image_owner() {
    if (p) heif_image_release(p);
  }
};
struct options_owner {
  heif_decoding_options *p = heif_decoding_options_alloc();
  ~options_owner() {
    if (p) heif_decoding_options_free(p);
  }
};

// A metadata block copied into a heap block, or nullptr. Blocks larger than
// the file are skipped: a stored block cannot be, and libheif would build
// it from extents that repeat.
unsigned char *read_block(const heif_image_handle *h, heif_item_id id, size_t file_size,
                          size_t *out_size) {
  const size_t n = heif_image_handle_get_metadata_size(h, id);
  if (n == 0 || n > file_size) return nullptr;
  heap_block b(VELLUM_MALLOC(n));
  if (!b.p || heif_image_handle_get_metadata(h, id, b.p).code != heif_error_Ok) return nullptr;
  *out_size = n;
  unsigned char *kept = static_cast<unsigned char *>(b.p);
  b.p = nullptr;
  return kept;
}

// The EXIF item is a 4-byte big-endian offset to the TIFF header, then the
// data (some writers put "Exif\0\0" before the header). Keeps the TIFF part.
void take_exif(const heif_image_handle *h, size_t file_size, container_meta *meta) {
  heif_item_id ids[8];
  const int count = heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", ids, 8);
  for (int i = 0; i < count && !meta->exif; ++i) {
    size_t n = 0;
    unsigned char *b = read_block(h, ids[i], file_size, &n);
    if (!b) continue;
    size_t at = n;
    if (n >= 4) {
      const uint64_t off = uint64_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      if (off <= n - 4) at = 4 + size_t(off);
    }
    if (n - at >= 6 && memcmp(b + at, "Exif\0\0", 6) == 0) at += 6;
    const bool tiff = n - at >= 8 && (memcmp(b + at, "II*\0", 4) == 0 ||
                                      memcmp(b + at, "MM\0*", 4) == 0);
    if (!tiff) {
      VELLUM_FREE(b);
      continue;
    }
    memmove(b, b + at, n - at);
    meta->exif = b;
    meta->exif_size = n - at;
  }
}

void take_xmp(const heif_image_handle *h, size_t file_size, container_meta *meta) {
  heif_item_id ids[8];
  const int count = heif_image_handle_get_list_of_metadata_block_IDs(h, "mime", ids, 8);
  for (int i = 0; i < count && !meta->xmp; ++i) {
    const char *type = heif_image_handle_get_metadata_content_type(h, ids[i]);
    if (!type || strcmp(type, "application/rdf+xml") != 0) continue;
    meta->xmp = read_block(h, ids[i], file_size, &meta->xmp_size);
  }
}

void take_icc(const heif_image_handle *h, container_meta *meta) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return;
  const size_t n = heif_image_handle_get_raw_color_profile_size(h);
  if (n == 0) return;
  heap_block b(VELLUM_MALLOC(n));
  if (!b.p || heif_image_handle_get_raw_color_profile(h, b.p).code != heif_error_Ok) return;
  meta->icc = static_cast<unsigned char *>(b.p);
  meta->icc_size = n;
  b.p = nullptr;
}

// Straight alpha from premultiplied: each colour over its alpha, rounded.
void unpremultiply(unsigned char *px, size_t count) {
  for (size_t i = 0; i < count; ++i, px += 4) {
    const unsigned a = px[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c)
      px[c] = a == 0 ? 0 : static_cast<unsigned char>(std::min(255u, (px[c] * 255u + a / 2) / a));
  }
}

int decode(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
           const char **why) {
  init_libheif_once();
  const uint64_t max_pixels = heif_max_pixels(size);

  context_owner ctx;
  if (!ctx.p) return *why = kNoMemory, 0;
  // No side of any image in the file can be longer than the whole may hold;
  // libheif refuses larger ones while it reads the boxes.
  heif_context_set_maximum_image_size_limit(
      ctx.p, int(std::min<uint64_t>(kLibheifMaxSide, max_pixels)));
  // Grid tiles decode in the calling thread: calls run side by side already.
  heif_context_set_max_decoding_threads(ctx.p, 0);
  heif_error err = heif_context_read_from_memory_without_copy(ctx.p, data, size, nullptr);
  if (err.code != heif_error_Ok) return *why = reason(err), 0;

  handle_owner handle;
  err = heif_context_get_primary_image_handle(ctx.p, &handle.p);
  if (err.code != heif_error_Ok) return *why = reason(err), 0;
  const int width = heif_image_handle_get_width(handle.p);
  const int height = heif_image_handle_get_height(handle.p);
  if (width <= 0 || height <= 0) return *why = kBadFile, 0;
  if (uint64_t(width) * uint64_t(height) > max_pixels) return *why = kClaimTooLarge, 0;

  options_owner options;
  if (!options.p) return *why = kNoMemory, 0;
  // libheif applies irot and imir (and clap); 10- and 12-bit images come
  // out 8-bit.
  options.p->ignore_transformations = 0;
  options.p->convert_hdr_to_8bit = 1;
  const bool alpha = heif_image_handle_has_alpha_channel(handle.p) != 0;
  image_owner img;
  err = heif_decode_image(handle.p, &img.p, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          options.p);
  if (err.code != heif_error_Ok) return *why = reason(err), 0;

  const int w = heif_image_get_width(img.p, heif_channel_interleaved);
  const int h = heif_image_get_height(img.p, heif_channel_interleaved);
  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(img.p, heif_channel_interleaved, &stride);
  const size_t in_px = alpha ? 4 : 3;
  if (!plane || w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > max_pixels ||
      heif_image_get_bits_per_pixel_range(img.p, heif_channel_interleaved) != 8 || stride < 0 ||
      size_t(stride) < size_t(w) * in_px)
    return *why = "HEIF image data cannot be decoded", 0;

  // Everything that calls into libheif comes before our pixel block.
  take_icc(handle.p, meta);
  take_exif(handle.p, size, meta);
  take_xmp(handle.p, size, meta);
  meta->orientation = 1;
  const bool premultiplied = alpha && (heif_image_is_premultiplied_alpha(img.p) ||
                                       heif_image_handle_is_premultiplied_alpha(handle.p));

  unsigned char *out = static_cast<unsigned char *>(VELLUM_MALLOC(size_t(w) * size_t(h) * 4));
  if (!out) return *why = kNoMemory, 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t *s = plane + size_t(y) * size_t(stride);
    unsigned char *d = out + size_t(y) * size_t(w) * 4;
    if (alpha) {
      memcpy(d, s, size_t(w) * 4);
    } else {
      for (int x = 0; x < w; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    }
  }
  if (premultiplied) unpremultiply(out, size_t(w) * size_t(h));

  image->width = w;
  image->height = h;
  image->pixels = out;
  return 1;
}

}  // namespace

int decode_heif(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why) {
  *why = nullptr;
  // libheif is C++ inside and may throw (std::bad_alloc, among others);
  // nothing of it leaves here. Our blocks are owned by *meta, or made after
  // the last call into libheif.
  try {
    return decode(data, size, image, meta, why);
  } catch (...) {
    *why = kNoMemory;
    return 0;
  }
}

#endif

}  // namespace vellum
