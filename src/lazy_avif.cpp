// libavif's functions that vellum calls, forwarding to the library opened
// on first use (lazy_lib.h).
#include "lazy_lib.h"

#if VELLUM_LAZY_LIBAVIF

#include <avif/avif.h>

// The functions vellum calls, as the headers declare them:
// X(name, return type, (parameters), (arguments)).
#define VELLUM_AVIF_FUNCTIONS(X) \
  X(avifCodecName, const char *, (avifCodecChoice choice, avifCodecFlags requiredFlags), \
      (choice, requiredFlags)) \
  X(avifDecoderCreate, avifDecoder *, (void), ()) \
  X(avifDecoderDestroy, void, (avifDecoder * decoder), (decoder)) \
  X(avifDecoderNextImage, avifResult, (avifDecoder * decoder), (decoder)) \
  X(avifDecoderParse, avifResult, (avifDecoder * decoder), (decoder)) \
  X(avifDecoderSetIOMemory, avifResult, (avifDecoder * decoder, const uint8_t * data, \
      size_t size), (decoder, data, size)) \
  X(avifEncoderCreate, avifEncoder *, (void), ()) \
  X(avifEncoderDestroy, void, (avifEncoder * encoder), (encoder)) \
  X(avifEncoderWrite, avifResult, (avifEncoder * encoder, const avifImage * image, \
      avifRWData * output), (encoder, image, output)) \
  X(avifImageCreate, avifImage *, (uint32_t width, uint32_t height, uint32_t depth, \
      avifPixelFormat yuvFormat), (width, height, depth, yuvFormat)) \
  X(avifImageCreateEmpty, avifImage *, (void), ()) \
  X(avifImageDestroy, void, (avifImage * image), (image)) \
  X(avifImageRGBToYUV, avifResult, (avifImage * image, const avifRGBImage * rgb), (image, rgb)) \
  X(avifImageSetMetadataExif, void, (avifImage * image, const uint8_t * exif, size_t exifSize), \
      (image, exif, exifSize)) \
  X(avifImageSetMetadataXMP, void, (avifImage * image, const uint8_t * xmp, size_t xmpSize), \
      (image, xmp, xmpSize)) \
  X(avifImageSetViewRect, avifResult, (avifImage * dstImage, const avifImage * srcImage, \
      const avifCropRect * rect), (dstImage, srcImage, rect)) \
  X(avifImageSetProfileICC, void, (avifImage * image, const uint8_t * icc, size_t iccSize), \
      (image, icc, iccSize)) \
  X(avifImageYUVToRGB, avifResult, (const avifImage * image, avifRGBImage * rgb), (image, rgb)) \
  X(avifRGBImageSetDefaults, void, (avifRGBImage * rgb, const avifImage * image), (rgb, image)) \
  X(avifRWDataFree, void, (avifRWData * raw), (raw)) \
  X(avifResultToString, const char *, (avifResult result), (result))

namespace vellum {
namespace {

// The enumerators number the functions from 0 in list order: k_avifCodecName is 0,
// k_avifDecoderCreate is 1, and k_avif_count, coming last, is the length of the list, 21.
enum { VELLUM_AVIF_FUNCTIONS(VELLUM_LAZY_INDEX) k_avif_count };

// Expanded from the same list as the indices, so entry i here and slot i below belong to the same
// function. Were the two orders to differ, a call would reach another function's address, and the
// cast in the forwarder would hide it.
const char *const k_avif_names[] = {VELLUM_AVIF_FUNCTIONS(VELLUM_LAZY_NAME)};
// Null until open_codec fills them, and null again after a failed load. The forwarders call
// through a slot without checking it, so codec_unavailable(codec::avif, ...) must have returned
// null first.
void *s_avif[k_avif_count];

// Not const, since codec_try_soname_for_testing replaces the soname of entry 0.
lazy_library s_libraries[] = {
    {VELLUM_SONAME_LIBAVIF, k_avif_names, s_avif, k_avif_count},
};
lazy_codec s_codec = {"AVIF", s_libraries, sizeof s_libraries / sizeof s_libraries[0]};

}  // namespace

lazy_codec &lazy_avif_codec() { return s_codec; }

}  // namespace vellum

// The list hands over four arguments and VELLUM_LAZY_FORWARD wants the slot array before them;
// this adapter supplies it, qualified because it expands outside the namespace.
#define VELLUM_FORWARD_AVIF(...) VELLUM_LAZY_FORWARD(vellum::s_avif, __VA_ARGS__)

extern "C" {
VELLUM_AVIF_FUNCTIONS(VELLUM_FORWARD_AVIF)
}  // extern "C"

#endif
