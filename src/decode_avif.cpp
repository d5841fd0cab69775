#include "decode_avif.h"

#include <climits>
#include <cstdint>
#include <cstring>

#if VELLUM_HAVE_LIBAVIF
#include <avif/avif.h>

#include "lazy_lib.h"
#endif

namespace vellum {

int avif_orientation(int irot_angle, int imir_mode) {
  // Rows: no mirror, top and bottom exchanged, left and right exchanged;
  // columns: the quarter turns anti-clockwise, applied before the mirror.
  static const int kCodes[3][4] = {{1, 8, 3, 6}, {4, 5, 2, 7}, {2, 7, 4, 5}};
  return kCodes[imir_mode < 0 ? 0 : 1 + (imir_mode & 1)][irot_angle & 3];
}

#if VELLUM_HAVE_LIBAVIF

bool avif_can_decode() {
  return !codec_unavailable(codec::avif, false) &&
         avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE);
}

namespace {

// The largest image decoded: libavif's own ceiling (16384 x 16384 pixels;
// 0.11 refuses to be given more), below the INT_MAX bytes of RGBA the
// other decoders keep to; no side above 2^24 pixels.
constexpr uint64_t kMaxPixels = AVIF_DEFAULT_IMAGE_SIZE_LIMIT < uint64_t(INT_MAX) / 4
                                    ? AVIF_DEFAULT_IMAGE_SIZE_LIMIT
                                    : uint64_t(INT_MAX) / 4;
constexpr uint32_t kMaxDimension = uint32_t(1) << 24;

// AV1 codes a flat area in a fraction of a bit per 128x128 superblock. The
// smallest honest files measured (libaom at its coarsest quantizer, and
// rav1e, on one flat grey 8192x8192 image) hold about 147,000 pixels per
// byte of image data (455 bytes of it, 731 bytes of file). The ceiling is
// twice that rate, rounded up to a power of two.
constexpr uint64_t kAv1MaxPixelsPerByte = uint64_t(1) << 19;
// Claims up to this many pixels (a 1 MiB RGBA image) are left to libavif.
constexpr uint64_t kSmallClaimPixels = uint64_t(1) << 18;

const char *const kClaimTooLarge = "header claims more pixels than the file holds";

// The most pixels `bytes` of AV1 data can describe.
uint64_t av1_pixel_ceiling(uint64_t bytes) {
  if (bytes > kMaxPixels / kAv1MaxPixelsPerByte) return kMaxPixels;
  const uint64_t c = bytes * kAv1MaxPixelsPerByte;
  return c < kSmallClaimPixels ? kSmallClaimPixels : c;
}

// The bytes of a file that can hold coded image data: the payloads of the
// top-level mdat boxes and of the idat boxes in the top-level meta box (the
// two places an item's data lives), each cut at the end of the file. The
// rest (file type, item tables, properties) codes no pixels.
uint64_t image_data_bytes(const unsigned char *b, size_t n) {
  uint64_t total = 0;
  // Calls f(type, payload, payload size) for each box in b[from, to).
  auto boxes = [&](size_t from, size_t to, auto &&f) {
    for (size_t at = from; to - at >= 8;) {
      uint64_t len = uint64_t(b[at]) << 24 | uint64_t(b[at + 1]) << 16 | b[at + 2] << 8 | b[at + 3];
      size_t head = 8;
      if (len == 1) {
        if (to - at < 16) return;
        len = 0;
        for (int k = 0; k < 8; ++k) len = len << 8 | b[at + 8 + k];
        head = 16;
      } else if (len == 0) {
        len = to - at;  // to the end
      }
      if (len < head) return;
      const size_t end = len > to - at ? to : at + size_t(len);
      f(b + at + 4, at + head, end);
      at = end;
    }
  };
  boxes(0, n, [&](const unsigned char *type, size_t from, size_t to) {
    if (!memcmp(type, "mdat", 4)) total += to - from;
    if (!memcmp(type, "meta", 4) && to - from >= 4) {  // version and flags first
      boxes(from + 4, to, [&](const unsigned char *t, size_t f, size_t e) {
        if (!memcmp(t, "idat", 4)) total += e - f;
      });
    }
  });
  return total;
}

struct decoder_owner {
  avifDecoder *d = avifDecoderCreate();
  ~decoder_owner() {
    if (d) avifDecoderDestroy(d);
  }
};

// A reason for a failed libavif call: the usual ones in our words, else
// libavif's own static text.
const char *avif_reason(avifResult r) {
  switch (r) {
    case AVIF_RESULT_TRUNCATED_DATA:
      return "the file is cut short";
    case AVIF_RESULT_INVALID_FTYP:
      return "not an AVIF file";
    case AVIF_RESULT_OUT_OF_MEMORY:
      return "out of memory";
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
      return "this build has no AV1 decoder";
    default:
      return avifResultToString(r);
  }
}

// Copies a libavif block into a heap block of ours. False when out of memory.
bool copy_block(const avifRWData &src, unsigned char **out, size_t *out_size) {
  *out = nullptr;
  *out_size = 0;
  if (!src.data || src.size == 0) return true;
  unsigned char *p = static_cast<unsigned char *>(VELLUM_MALLOC(src.size));
  if (!p) return false;
  memcpy(p, src.data, src.size);
  *out = p;
  *out_size = src.size;
  return true;
}

bool is_tiff_header(const uint8_t *p, size_t n) {
  return n >= 4 && ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
                    (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42));
}

// The TIFF structure inside an EXIF payload: as it is, after a 4-byte
// big-endian offset to the TIFF header (the item's own layout), or after an
// "Exif\0\0" prefix. Returns false when there is none.
bool find_tiff(const avifRWData &exif, avifRWData *tiff) {
  const uint8_t *p = exif.data;
  const size_t n = exif.size;
  if (!p) return false;
  if (is_tiff_header(p, n)) {
    *tiff = exif;
    return true;
  }
  if (n >= 4) {
    const uint64_t offset = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | p[2] << 8 | p[3];
    if (offset <= n - 4 && is_tiff_header(p + 4 + offset, n - 4 - offset)) {
      *tiff = avifRWData{const_cast<uint8_t *>(p) + 4 + offset, size_t(n - 4 - offset)};
      return true;
    }
  }
  if (n >= 6 && !memcmp(p, "Exif\0\0", 6) && is_tiff_header(p + 6, n - 6)) {
    *tiff = avifRWData{const_cast<uint8_t *>(p) + 6, n - 6};
    return true;
  }
  return false;
}

}  // namespace

int decode_avif(const unsigned char *data, size_t size, rgba_image *image, container_meta *meta,
                const char **why) {
  if (const char *missing = codec_unavailable(codec::avif, false)) return *why = missing, 0;
  *why = "not an AVIF file";
  decoder_owner owner;
  avifDecoder *dec = owner.d;
  if (!dec) {
    *why = "out of memory";
    return 0;
  }
  dec->maxThreads = 1;
  dec->imageSizeLimit = uint32_t(kMaxPixels);
  dec->imageDimensionLimit = kMaxDimension;
  dec->imageCountLimit = 1;  // only the first image is decoded
  avifResult r = avifDecoderSetIOMemory(dec, data, size);
  if (r == AVIF_RESULT_OK) r = avifDecoderParse(dec);
  if (r != AVIF_RESULT_OK) {
    *why = avif_reason(r);
    return 0;
  }

  // The claim against the bytes that can hold image data.
  const uint64_t ceiling = av1_pixel_ceiling(image_data_bytes(data, size));
  const uint64_t claimed = uint64_t(dec->image->width) * dec->image->height;
  if (claimed > ceiling) {
    *why = kClaimTooLarge;
    return 0;
  }
  // The AV1 data may claim another size than the container: the codec
  // refuses frames above the same ceiling (dav1d enforces this limit).
  dec->imageSizeLimit = uint32_t(ceiling);

  r = avifDecoderNextImage(dec);
  if (r != AVIF_RESULT_OK) {
    *why = avif_reason(r);
    return 0;
  }
  const avifImage *img = dec->image;
  if (img->width == 0 || img->height == 0 || uint64_t(img->width) * img->height > ceiling ||
      img->width > kMaxDimension || img->height > kMaxDimension) {
    *why = kClaimTooLarge;
    return 0;
  }

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = AVIF_FALSE;
  rgb.alphaPremultiplied = AVIF_FALSE;  // libavif undoes a premultiplied plane
  rgb.rowBytes = img->width * 4;
  heap_block pixels(VELLUM_MALLOC(size_t(rgb.rowBytes) * img->height));
  if (!pixels.p) {
    *why = "out of memory";
    return 0;
  }
  rgb.pixels = static_cast<uint8_t *>(pixels.p);
  r = avifImageYUVToRGB(img, &rgb);
  if (r != AVIF_RESULT_OK) {
    *why = avif_reason(r);
    return 0;
  }
  // No alpha plane: libavif leaves the alpha bytes at their maximum, but
  // that is not promised, so set them.
  if (!img->alphaPlane) {
    unsigned char *p = rgb.pixels;
    for (size_t i = 0, n = size_t(img->width) * img->height; i < n; ++i) p[4 * i + 3] = 255;
  }

  container_meta m;
  avifRWData tiff{};
  if (!copy_block(img->icc, &m.icc, &m.icc_size) || !copy_block(img->xmp, &m.xmp, &m.xmp_size) ||
      (find_tiff(img->exif, &tiff) && !copy_block(tiff, &m.exif, &m.exif_size))) {
    *why = "out of memory";
    return 0;
  }
  const int angle = (img->transformFlags & AVIF_TRANSFORM_IROT) ? img->irot.angle & 3 : 0;
  const int mode = (img->transformFlags & AVIF_TRANSFORM_IMIR) ? img->imir.mode & 1 : -1;
  m.orientation = avif_orientation(angle, mode);

  VELLUM_FREE(meta->icc);
  VELLUM_FREE(meta->exif);
  VELLUM_FREE(meta->xmp);
  meta->icc = m.icc, meta->icc_size = m.icc_size, m.icc = nullptr;
  meta->exif = m.exif, meta->exif_size = m.exif_size, m.exif = nullptr;
  meta->xmp = m.xmp, meta->xmp_size = m.xmp_size, m.xmp = nullptr;
  meta->orientation = m.orientation;
  image->width = int(img->width);
  image->height = int(img->height);
  image->pixels = static_cast<unsigned char *>(pixels.p);
  pixels.p = nullptr;
  *why = nullptr;
  return 1;
}

#else

bool avif_can_decode() { return false; }

int decode_avif(const unsigned char *, size_t, rgba_image *, container_meta *, const char **why) {
  *why = "this build cannot read AVIF";
  return 0;
}

#endif

}  // namespace vellum
