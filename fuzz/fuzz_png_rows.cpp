// Compares the PNG row reader with stb_image on every input, as the band
// path runs it (after the claims check): whenever the reader gives every
// row, stb decodes the file to the same pixels; wherever stb fails, the
// reader gives up (or declines the file). The rows are read a varying
// number at a time. (Neither stb nor the reader checks the Adler-32, so a
// mutated stream needs no checksum made right to reach the success path.)
// Each input is also tried with its IHDR's interlace method flipped (no CRC
// is checked either), so that every plain seed reaches the interlaced
// reader too, with data that fits or fails its passes.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

void compare(const std::vector<unsigned char> &file, int step) {
  if (decode_claim_refusal(file.data(), file.size())) return;
  // Bounded like the other decoders' fuzzers: at most 2^20 pixels, seen in
  // the first chunk (the reader takes nothing whose first chunk is not IHDR)
  // before the reader makes its rows.
  const unsigned char *b = file.data();
  const auto be32 = [](const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  if (file.size() < 24 || uint64_t(be32(b + 16)) * be32(b + 20) > (uint64_t(1) << 20)) return;
  bool oom = false;
  png_rows *r = png_rows_open(file.data(), file.size(), &oom);
  if (!r) return;
  const int w = png_rows_width(r), h = png_rows_height(r);
  std::vector<unsigned char> px(size_t(w) * size_t(h) * 4);
  int y = 0, got = 0;
  for (int k = 0;; ++k) {
    got = png_rows_read(r, px.data() + size_t(y) * size_t(w) * 4, size_t(w) * 4,
                        1 + (step + k) % 5);
    if (got <= 0) break;
    y += got;
    if (y > h) fz::fail("more rows than the image has", nullptr);
  }
  png_rows_close(r);
  if (got == -2) return;  // out of memory
  int sw = 0, sh = 0, sc = 0;
  unsigned char *ref = stb_reference_rgba(file.data(), int(file.size()), &sw, &sh, &sc);
  if (got == 0) {
    if (y != h) fz::fail("the reader ended before its last row", nullptr);
    if (!ref) fz::fail("the reader decoded a file stb refuses", stbi_failure_reason());
    if (sw != w || sh != h) fz::fail("sizes differ", nullptr);
    if (memcmp(px.data(), ref, px.size()) != 0) fz::fail("pixels differ from stb's", nullptr);
  }
  VELLUM_FREE(ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > (1u << 20)) return -1;
  std::vector<unsigned char> file(data, data + size);
  compare(file, int(size % 5));
  constexpr size_t kInterlaceAt = 8 + 8 + 12;
  if (size > kInterlaceAt && memcmp(file.data() + 12, "IHDR", 4) == 0 && file[kInterlaceAt] < 2) {
    file[kInterlaceAt] ^= 1;
    compare(file, int(size % 3));
  }
  return 0;
}
