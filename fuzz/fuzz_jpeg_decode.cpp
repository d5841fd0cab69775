// Fuzzes the JPEG decoder against stb_image: on every input, when ours does
// not leave the file to stb, both decode to the same size and pixels or both
// fail with the same reason; where the band reader opens the file (baseline
// files, and those it reads every scan of first: progressive, several scans),
// its rows (in bands of 16) equal the whole decode, and so does its
// truncation flag (a progressive file read a row at a time may instead give
// up, when its scans end otherwise than its first pass placed them); where
// the whole decode fails or leaves the file to stb, the band reader does
// not give a whole, uncut image.
// VELLUM_FUZZ_JPEG_KERNELS=portable|sse2|avx2 chooses the pixel kernels
// (default: the CPU's best).
#include "internals.h"

#include <vector>

namespace {

// Claims above this many pixels are left out, to keep each input cheap.
constexpr uint64_t kMaxPixels = uint64_t(1) << 20;

const jpeg_dsp &chosen_kernels() {
  const char *k = getenv("VELLUM_FUZZ_JPEG_KERNELS");
  if (!k || !*k) return jpeg_dsp_best();
  if (strcmp(k, "portable") == 0) return jpeg_dsp_scalar();
#if defined(__x86_64__) || defined(__i386__)
  if (strcmp(k, "sse2") == 0) return jpeg_dsp_sse2();
  if (strcmp(k, "avx2") == 0 && jpeg_cpu_has_avx2_kernels()) return jpeg_dsp_avx2();
#endif
  fprintf(stderr, "fuzz_jpeg_decode: no kernels '%s' on this CPU\n", k);
  abort();
}

[[noreturn]] void differ(const char *what) {
  fprintf(stderr, "fuzz_jpeg_decode: %s\n", what);
  abort();
}

// Whether the band reader, opened, reads every row without failing and
// without finding the data cut.
bool bands_give_a_clean_image(const jpeg_dsp &dsp, const uint8_t *data, size_t size) {
  const char *why = nullptr;
  jpeg_bands *b = jpeg_bands_open_with(dsp, data, size, &why);
  if (!b) return false;
  const int w = jpeg_bands_width(b), h = jpeg_bands_height(b);
  std::vector<unsigned char> band(size_t(w) * 4 * 16);
  int y = 0, got;
  while ((got = jpeg_bands_read(b, band.data(), size_t(w) * 4, 16, &why)) > 0) y += got;
  const bool clean = got == 0 && y == h && !jpeg_bands_truncated(b);
  jpeg_bands_close(b);
  return clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return -1;
  int w = 0, h = 0, c = 0;
  if (stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &c) &&
      uint64_t(w) * uint64_t(h) > kMaxPixels)
    return -1;
  int ow = 0, oh = 0;
  bool truncated = false;
  const char *why = nullptr;
  static const jpeg_dsp &dsp = chosen_kernels();
  unsigned char *ours = decode_jpeg_rgba_with(dsp, data, size, &ow, &oh, &truncated, &why);
  if (!ours && bands_give_a_clean_image(dsp, data, size))
    differ("the band reader decodes what the whole decode does not");
  if (!ours && !why) return 0;  // left to stb
  int sw = 0, sh = 0, sc = 0;
  unsigned char *stb = stb_reference_rgba(data, static_cast<int>(size), &sw, &sh, &sc);
  if (!ours) {
    if (stb) differ("ours fails, stb decodes");
    if (strcmp(why, stbi_failure_reason()) != 0) differ("the reasons differ");
    return 0;
  }
  if (!stb) differ("stb fails, ours decodes");
  const size_t bytes = size_t(ow) * oh * 4;
  if (ow != sw || oh != sh) differ("the sizes differ");
  if (memcmp(ours, stb, bytes) != 0) differ("the pixels differ");
  VELLUM_FREE(stb);

  const char *bwhy = nullptr;
  if (jpeg_bands *b = jpeg_bands_open_with(dsp, data, size, &bwhy)) {
    if (jpeg_bands_width(b) != ow || jpeg_bands_height(b) != oh) differ("band sizes differ");
    // A progressive file read a row at a time may give up on the way (its
    // rows until then are dropped): its rows are compared once all are read.
    const bool row_at_a_time = jpeg_bands_row_at_a_time(b);
    const size_t stride = size_t(ow) * 4;
    std::vector<unsigned char> rows(stride * oh);
    int y = 0, got;
    while (y < oh && (got = jpeg_bands_read(b, rows.data() + stride * y, stride,
                                            std::min(16, oh - y), &bwhy)) > 0) {
      if (!row_at_a_time && memcmp(rows.data() + stride * y, ours + stride * y, stride * got) != 0)
        differ("band rows differ");
      y += got;
    }
    if (y == oh) got = jpeg_bands_read(b, rows.data(), stride, 16, &bwhy);
    const bool gave_up = row_at_a_time && got == 0 && jpeg_bands_truncated(b);
    if (!gave_up) {
      if (got != 0 || y != oh) differ("the band reader fails where the whole decode does not");
      if (memcmp(rows.data(), ours, stride * oh) != 0) differ("band rows differ");
      if (jpeg_bands_truncated(b) != truncated) differ("the truncation flags differ");
    }
    jpeg_bands_close(b);
  }
  VELLUM_FREE(ours);
  return 0;
}
