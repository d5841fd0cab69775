// Compares PNG input through libdeflate with stb_image on every input, as
// the decode stage runs them (after the claims check): whenever the fast
// path gives pixels, stb gives the same ones; when it says the image data
// ended early, stb fails too. Palette images are compared in size only: an
// index past the palette reads stb's uninitialised stack there. Each input
// runs twice: as it is, and with the Adler-32 of its (one) IDAT stream made
// right, so that mutated streams reach libdeflate's success path too (stb
// does not check the Adler-32; libdeflate does).
#include "internals.h"

#if VELLUM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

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

// Rewrites the Adler-32 after the deflate stream of the first IDAT chunk to
// the one of what the stream inflates to; false when there is none to fix.
bool fix_adler(std::vector<unsigned char> *file) {
#if !VELLUM_HAVE_LIBDEFLATE
  (void)file;
  return false;
#else
  unsigned char *b = file->data();
  const size_t n = file->size();
  for (size_t at = 8; at + 8 <= n;) {
    const uint32_t len = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                         uint32_t(b[at + 2]) << 8 | b[at + 3];
    if (len > n - at - 8) return false;
    if (memcmp(b + at + 4, "IDAT", 4) == 0) {
      if (len < 7) return false;
      static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
      std::vector<unsigned char> out(size_t(4) << 20);
      size_t used = 0, made = 0;
      if (libdeflate_deflate_decompress_ex(d, b + at + 10, len - 2, out.data(), out.size(), &used,
                                           &made) != LIBDEFLATE_SUCCESS ||
          used + 6 > len)
        return false;
      const uint32_t a = libdeflate_adler32(1, out.data(), made);
      unsigned char *p = b + at + 10 + used;
      p[0] = uint8_t(a >> 24), p[1] = uint8_t(a >> 16), p[2] = uint8_t(a >> 8), p[3] = uint8_t(a);
      return true;
    }
    at += 12 + size_t(len);
  }
  return false;
#endif
}

void compare(std::vector<unsigned char> file);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 || size > (1u << 20)) return -1;  // the decode stage sees 1 byte or more
  std::vector<unsigned char> file(data, data + size);
  compare(file);
  if (fix_adler(&file)) compare(file);
  return 0;
}

namespace {

void compare(std::vector<unsigned char> file) {
  if (decode_claim_refusal(file.data(), file.size())) return;
  const size_t n = png_drop_empty_idat(file.data(), file.size());

  int w = 0, h = 0, channels = 0, sw = 0, sh = 0, sc = 0;
  png_decode_status status;
  unsigned char *fast = png_decode_rgba(file.data(), n, &w, &h, &channels, &status);
  if (!fast && status.out_of_memory) return;
  unsigned char *ref = stb_reference_rgba(file.data(), int(n), &sw, &sh, &sc);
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
}

}  // namespace
