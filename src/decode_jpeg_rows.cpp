/*
 * Wraps the band decoder in the callbacks of a row_reader, with a heap-allocated state as their
 * shared ctx. A successful open hands that state to the caller, whose close call frees it and the
 * decoder inside. Reads move forward only; going back means a rewind, which decodes again from the
 * same bytes.
 */
#include "decode_jpeg_rows.h"

#include "decode_jpeg.h"
#include "hooks.h"

namespace vellum {

namespace {

struct jpeg_row_reader {
  const unsigned char *data;  // kept for the rewind's new open
  size_t n;
  jpeg_bands *bands;
  int width, height;
  int y;  // rows handed out
};

int jpeg_reader_read(void *ctx, unsigned char *dst, size_t stride, int rows) {
  jpeg_row_reader *r = static_cast<jpeg_row_reader *>(ctx);
  // A request past the end is refused, not shortened: at y 96 of 100, asking for 8 rows fails
  // since 8 > 4. bands is null after a failed rewind.
  if (!r->bands || rows < 0 || rows > r->height - r->y) return 0;
  const char *why = nullptr;
  if (rows > 0 && jpeg_bands_read(r->bands, dst, stride, rows, &why) != rows) return 0;
  r->y += rows;
  // Scan data that ran out before the last rows: stb's reading of the cut
  // file decides.
  return !(r->y == r->height && jpeg_bands_truncated(r->bands));
}

int jpeg_reader_rewind(void *ctx) {
  jpeg_row_reader *r = static_cast<jpeg_row_reader *>(ctx);
  // Closed before the new open, so two decoders never coexist; if that open fails, the null bands
  // makes later reads fail and close still works.
  jpeg_bands_close(r->bands);
  const char *why = nullptr;
  r->bands = jpeg_bands_open(r->data, r->n, &why);
  r->y = 0;
  return r->bands != nullptr;
}

void jpeg_reader_close(void *ctx) {
  jpeg_row_reader *r = static_cast<jpeg_row_reader *>(ctx);
  jpeg_bands_close(r->bands);
  VELLUM_FREE(r);
}

}  // namespace

int jpeg_rows_reader_open(const unsigned char *data, size_t n, row_reader *out,
                          container_meta *) {
  if (!jpeg_ends_with_eoi(data, n)) return -1;
  const char *why = nullptr;
  jpeg_bands *bands = jpeg_bands_open(data, n, &why);
  if (!bands) return -1;
  const int width = jpeg_bands_width(bands), height = jpeg_bands_height(bands);
  jpeg_row_reader *r = width > 0 && height > 0 ? static_cast<jpeg_row_reader *>(
                                                      VELLUM_MALLOC(sizeof(jpeg_row_reader)))
                                                : nullptr;
  // Covers both an empty size and a failed allocation; nothing else owns bands yet, and out is
  // still untouched.
  if (!r) {
    jpeg_bands_close(bands);
    return -1;
  }
  *r = {data, n, bands, width, height, 0};
  out->ctx = r;
  out->width = width;
  out->height = height;
  out->read = jpeg_reader_read;
  out->rewind = jpeg_reader_rewind;
  out->close = jpeg_reader_close;
  return 1;
}

}  // namespace vellum
