// Compares PNG input through libdeflate with stb_image on every input, as
// the decode stage runs them (after the claims check): whenever the fast
// path gives pixels, stb gives the same ones; when it says the image data
// ended early, stb fails too. Palette images are compared in size only: an
// index past the palette reads stb's uninitialised stack there.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

// Whether the first IHDR chunk names a palette image.
bool palette_image(const unsigned char *b, size_t n) {
  for (size_t at = 8; at + 8 <= n;) {
    const uint32_t len = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                         uint32_t(b[at + 2]) << 8 | b[at + 3];
    if (memcmp(b + at + 4, "IHDR", 4) == 0) return at + 17 < n && b[at + 17] == 3;
    if (len > n - at - 8) return false;
    at += 12 + size_t(len);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > (1u << 20)) return -1;  // the decode stage sees 1 byte or more
  std::vector<unsigned char> file(data, data + size);
  if (decode_claim_refusal(file.data(), file.size())) return 0;
  const size_t n = png_drop_empty_idat(file.data(), file.size());

  int w = 0, h = 0, channels = 0, sw = 0, sh = 0, sc = 0;
  png_decode_status status;
  unsigned char *fast = png_decode_rgba(file.data(), n, &w, &h, &channels, &status);
  if (!fast && status.out_of_memory) return 0;
  unsigned char *ref = stb_decode_rgba(file.data(), int(n), &sw, &sh, &sc);
  if (fast) {
    if (!ref) fz::fail("the fast path decoded a file stb refuses", stbi_failure_reason());
    if (w != sw || h != sh || channels != sc) fz::fail("sizes or channels differ", nullptr);
    if (!palette_image(file.data(), n) && memcmp(fast, ref, size_t(w) * size_t(h) * 4) != 0)
      fz::fail("pixels differ from stb's", nullptr);
  } else if (status.truncated && ref) {
    fz::fail("said the data ended early, yet stb decoded it", nullptr);
  }
  VELLUM_FREE(fast);
  VELLUM_FREE(ref);
  return 0;
}
