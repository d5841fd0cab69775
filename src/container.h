// What the decoders and encoders of container formats (WebP, AVIF, HEIF,
// TIFF) exchange with the rest of the pipeline beside the pixels: the
// colour profile, the EXIF and XMP blocks the container carries, and the
// orientation the pixels still need.
#ifndef VELLUM_CONTAINER_H
#define VELLUM_CONTAINER_H

#include <cstddef>

#include "hooks.h"
#include "image.h"

namespace vellum {

// Filled by a container decoder. Each block is a heap block (VELLUM_MALLOC)
// or NULL; the EXIF block is TIFF-structured ("II*\0" or "MM\0*"), without
// an "Exif\0\0" prefix or a HEIF offset word.
struct container_meta {
  unsigned char *icc = nullptr;
  size_t icc_size = 0;
  unsigned char *exif = nullptr;
  size_t exif_size = 0;
  unsigned char *xmp = nullptr;
  size_t xmp_size = 0;
  // The EXIF Orientation code (1 to 8) that turns the decoded pixels
  // upright: from the EXIF block, or from HEIF's irot and imir (then the
  // decoder has not applied them). 1 when there is nothing to do.
  int orientation = 1;

  container_meta() = default;
  ~container_meta() {
    VELLUM_FREE(icc);
    VELLUM_FREE(exif);
    VELLUM_FREE(xmp);
  }
  container_meta(const container_meta &) = delete;
  container_meta &operator=(const container_meta &) = delete;
};

// A decoder's result: 1 with *image holding 8-bit RGBA (straight alpha) in a
// VELLUM_MALLOC block, or 0 with *why pointing at a static reason such as
// "this build cannot read WebP" or "header claims more pixels than the
// file holds".
typedef int container_decoder(const unsigned char *data, size_t size, rgba_image *image,
                              container_meta *meta, const char **why);

// Given to a container encoder: the settings it uses and the blocks it
// carries (each NULL when there is none; the EXIF block as above).
struct container_out {
  int quality = 92;       // 1-100
  bool lossless = false;  // WebP
  int speed = 6;          // AVIF, 0 (slowest) to 10
  const unsigned char *icc = nullptr;
  size_t icc_size = 0;
  const unsigned char *exif = nullptr;
  size_t exif_size = 0;
  const unsigned char *xmp = nullptr;
  size_t xmp_size = 0;
  // Where set, the block of the image's pixels: the encoder may free it (and
  // set it to NULL) once it has its own copy, so the two do not coexist.
  unsigned char **release_pixels = nullptr;
};

// An encoder writes the whole file through func (the callback type of the
// other writers) and returns 1, or 0 when it cannot (out of memory, a size
// the format cannot take, no library in this build).
typedef void container_write_func(void *context, void *data, int size);
typedef int container_encoder(container_write_func *func, void *context, const rgba_image &image,
                              const container_out &out);

}  // namespace vellum

#endif
