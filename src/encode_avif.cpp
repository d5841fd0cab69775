/*
 * Turns an RGBA image into a complete AVIF file in memory, then passes it to the caller's write
 * function. The encode runs in a fixed order: size checks, conversion to YUV, profile and
 * metadata, encoder settings, encode, hand-over. Nothing reaches the write function before the
 * encode has succeeded, so a return of 0 means no output. Small owner structs free the libavif
 * objects on each early return. Without libavif, stubs report that AVIF cannot be written.
 */
#include "encode_avif.h"

#include <climits>
#include <cstdint>

#if VELLUM_HAVE_LIBAVIF
#include <avif/avif.h>

#include "lazy_lib.h"
#endif

namespace vellum {

// Adding 50 rounds to nearest: quality 92 gives 554 / 100 = 5, 100 gives 0, and 1 gives 6287 / 100
// = 62, so 63 is not reached.
int avif_quantizer(int quality) {
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  return ((100 - quality) * 63 + 50) / 100;
}

#if VELLUM_HAVE_LIBAVIF

bool avif_can_encode() {
  // libavif can be built with decoders alone; avifCodecName then finds no codec that encodes and
  // returns null.
  return !codec_unavailable(codec::avif, true) &&
         avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE);
}

namespace {

struct image_owner {
  avifImage *p;
  ~image_owner() {
    if (p) avifImageDestroy(p);
  }
};
struct encoder_owner {
  avifEncoder *p = avifEncoderCreate();
  ~encoder_owner() {
    if (p) avifEncoderDestroy(p);
  }
};
struct output_owner {
  avifRWData d = AVIF_DATA_EMPTY;
  ~output_owner() { avifRWDataFree(&d); }
};

// The largest piece handed to func at once (its size is an int).
constexpr size_t kWritePiece = size_t(1) << 30;

}  // namespace

int encode_avif(container_write_func *func, void *context, const rgba_image &image,
                const container_out &out) {
  if (codec_unavailable(codec::avif, true)) return 0;
  const int w = image.width, h = image.height;
  // Widening to 64 bits first keeps the products exact. The byte limit also makes the 32-bit
  // rowBytes below fit.
  if (!func || !image.pixels || w <= 0 || h <= 0 || uint64_t(w) * h * 4 > uint64_t(UINT32_MAX) ||
      uint64_t(w) * h > uint64_t(AVIF_DEFAULT_IMAGE_SIZE_LIMIT))
    return 0;
  const size_t n = size_t(w) * size_t(h);
  const bool has_alpha = !all_opaque(image.pixels, n);

  const int quality = out.quality < 1 ? 1 : out.quality > 100 ? 100 : out.quality;
  const avifPixelFormat format = quality == 100 ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420;
  image_owner img{avifImageCreate(uint32_t(w), uint32_t(h), 8, format)};
  if (!img.p) return 0;
  // Range and matrix must be set before avifImageRGBToYUV, which converts by them.
  img.p->yuvRange = AVIF_RANGE_FULL;
  img.p->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  img.p->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  img.p->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img.p);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.ignoreAlpha = has_alpha ? AVIF_FALSE : AVIF_TRUE;
  rgb.alphaPremultiplied = AVIF_FALSE;
  // Borrowed, not copied: the caller's pixels must stay valid until the conversion returns.
  rgb.pixels = image.pixels;
  rgb.rowBytes = uint32_t(w) * 4;
  if (avifImageRGBToYUV(img.p, &rgb) != AVIF_RESULT_OK) return 0;

  if (out.icc && out.icc_size) avifImageSetProfileICC(img.p, out.icc, out.icc_size);
  if (out.exif && out.exif_size) {
    // libavif turns the block's Orientation into irot and imir; the pixels
    // are already as they are to be shown, so the file asks for no turn.
    avifImageSetMetadataExif(img.p, out.exif, out.exif_size);
    img.p->transformFlags &= ~avifTransformFlags(AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR);
  }
  if (out.xmp && out.xmp_size) avifImageSetMetadataXMP(img.p, out.xmp, out.xmp_size);

  encoder_owner enc;
  if (!enc.p) return 0;
  const int q = avif_quantizer(quality);
  enc.p->maxThreads = 1;
  enc.p->speed = out.speed < AVIF_SPEED_SLOWEST   ? AVIF_SPEED_SLOWEST
                 : out.speed > AVIF_SPEED_FASTEST ? AVIF_SPEED_FASTEST
                                                  : out.speed;
  // Equal minimum and maximum leave the encoder no range to vary the quantizer in.
  enc.p->minQuantizer = enc.p->maxQuantizer = q;
  enc.p->minQuantizerAlpha = enc.p->maxQuantizerAlpha = q;
  output_owner file;
  if (avifEncoderWrite(enc.p, img.p, &file.d) != AVIF_RESULT_OK || !file.d.data) return 0;
  // A 2.5 GiB file goes out as pieces of 1, 1 and 0.5 GiB, each size fitting an int.
  for (size_t at = 0; at < file.d.size;) {
    const size_t piece = file.d.size - at < kWritePiece ? file.d.size - at : kWritePiece;
    func(context, file.d.data + at, int(piece));
    at += piece;
  }
  return 1;
}

#else

bool avif_can_encode() { return false; }

int encode_avif(container_write_func *, void *, const rgba_image &, const container_out &) {
  return 0;
}

#endif

}  // namespace vellum
