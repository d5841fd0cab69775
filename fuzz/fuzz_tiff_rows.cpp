// Compares the TIFF row reader with decode_tiff on every input: whenever the
// reader gives every row, the decoder decodes the file to the same pixels
// and the same profile, XMP packet and orientation; wherever the reader
// gives up, the decoder fails (but where the reader leaves a deflate strip's
// judgement to it). The rows are read a varying number at a time,
// with a rewind part way for some inputs. The seeds of strips taller than
// 64 rows (one strip of LZW, PackBits, uncompressed, deflate and old
// deflate, some with the horizontal predictor; a PackBits run across rows)
// reach the reader's row-at-a-time path.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

bool same_block(const unsigned char *a, size_t an, const unsigned char *b, size_t bn) {
  return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

void compare(const uint8_t *data, size_t size, int step) {
  row_reader reader;
  container_meta meta;
  if (tiff_rows_reader_open(data, size, &reader, &meta) != 1) return;
  const int w = reader.width, h = reader.height;
  // Bounded like the other decoders' fuzzers: at most 2^20 pixels.
  if (uint64_t(w) * uint64_t(h) > (uint64_t(1) << 20)) {
    reader.close(reader.ctx);
    return;
  }
  const size_t stride = size_t(w) * 4;
  std::vector<unsigned char> px(stride * size_t(h));
  int ok = 1;
  int rewind_at = step % 2 ? h / 2 : -1;
  for (int y = 0, k = 0; ok && y < h; ++k) {
    if (rewind_at >= 0 && y >= rewind_at) {
      ok = reader.rewind(reader.ctx);
      rewind_at = -1;
      y = 0;
      continue;
    }
    const int n = std::min(1 + (step + k) % 17, h - y);
    ok = reader.read(reader.ctx, px.data() + size_t(y) * stride, stride, n);
    y += n;
  }
  const bool unsure = !ok && tiff_rows_left_to_decoder(reader.ctx);
  reader.close(reader.ctx);

  rgba_image image{};
  container_meta whole;
  const char *why = nullptr;
  const int decoded = decode_tiff(data, size, &image, &whole, &why);
  heap_block owner(image.pixels);
  if (!ok) {
    // Only a deflate strip whose judgement the reader leaves to the decoder
    // may give up where the decoder decodes.
    if (decoded && !unsure) fz::fail("the reader gave up on a file the decoder decodes", nullptr);
    return;
  }
  if (!decoded) fz::fail("the reader read a file the decoder refuses", why);
  if (image.width != w || image.height != h) fz::fail("sizes differ", nullptr);
  if (memcmp(px.data(), image.pixels, px.size()) != 0) fz::fail("pixels differ", nullptr);
  if (!same_block(meta.icc, meta.icc_size, whole.icc, whole.icc_size) ||
      !same_block(meta.xmp, meta.xmp_size, whole.xmp, whole.xmp_size) ||
      meta.orientation != whole.orientation || meta.exif || whole.exif)
    fz::fail("metadata differs", nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > (1u << 20)) return -1;
  // Deflate strips inflated whole (as the decoder does) on even sizes, a
  // row at a time on odd ones, so that small files reach both.
  static const uint64_t whole_limit = vellum::tiff_whole_strip_bytes;
  vellum::tiff_whole_strip_bytes = size % 2 ? 0 : whole_limit;
  compare(data, size, int(size % 7));
  return 0;
}
