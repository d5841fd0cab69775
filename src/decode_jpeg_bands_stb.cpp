// The band interface of decode_jpeg.h over stb_image, without streaming:
// the whole image is decoded at open, then handed out row by row. It keeps
// the band pipeline whole and exact where no band decoder is built in.
#include <cstring>

#include "decode_jpeg.h"
#include "hooks.h"
#include "stb.h"

namespace vellum {

struct jpeg_bands {
  unsigned char *pixels;  // width * height RGBA
  int width, height;
  int next;  // the next row to hand out
};

jpeg_bands *jpeg_bands_open(const unsigned char *data, size_t n, const char **why) {
  if (n < 2 || data[0] != 0xFF || data[1] != 0xD8 || n > 0x7FFFFFFF) {
    *why = "not a JPEG file this decoder takes";
    return nullptr;
  }
  jpeg_bands *d = static_cast<jpeg_bands *>(VELLUM_MALLOC(sizeof(jpeg_bands)));
  if (!d) {
    *why = "out of memory";
    return nullptr;
  }
  int channels = 0;
  d->pixels = stb_decode_rgba(data, static_cast<int>(n), &d->width, &d->height, &channels);
  d->next = 0;
  if (!d->pixels || d->width <= 0 || d->height <= 0) {
    *why = d->pixels ? "image has no pixels" : stbi_failure_reason();
    if (!*why) *why = "unknown error";
    jpeg_bands_close(d);
    return nullptr;
  }
  return d;
}

int jpeg_bands_width(const jpeg_bands *d) { return d->width; }
int jpeg_bands_height(const jpeg_bands *d) { return d->height; }

int jpeg_bands_read(jpeg_bands *d, unsigned char *out, size_t stride, int max_rows,
                    const char **why) {
  if (max_rows < 16) {
    *why = "band of fewer than 16 rows asked for";
    return -1;
  }
  const int rows = d->height - d->next < max_rows ? d->height - d->next : max_rows;
  const size_t row_bytes = size_t(d->width) * 4;
  for (int r = 0; r < rows; ++r)
    memcpy(out + size_t(r) * stride, d->pixels + size_t(d->next + r) * row_bytes, row_bytes);
  d->next += rows;
  return rows;
}

bool jpeg_bands_truncated(const jpeg_bands *) { return false; }

void jpeg_bands_close(jpeg_bands *d) {
  if (!d) return;
  VELLUM_FREE(d->pixels);
  VELLUM_FREE(d);
}

}  // namespace vellum
