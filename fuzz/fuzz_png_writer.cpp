// Compares the default PNG writer with stb_image_write, its reference: the
// same file for random sizes, channel counts and pixels, and the same zlib
// stream as stbi_zlib_compress at random qualities on the raw input.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

// Images of at most this many pixels keep one input cheap.
constexpr int kMaxPixels = 64 * 1024;

}  // namespace

// Layout: width u16, height u16 (each 1 + value % 1024), channels u8
// (1 + value % 4), quality u8, fill u8, then the fill's bytes. Fill 0
// repeats the bytes (long matches, full buckets); 1 repeats them with a
// counter mixed in every `period` bytes (near-repeats, matches that end
// early); 2 is noise seeded by them (the stored fallback).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Reader rd{data, size};
  const int w = 1 + rd.u16() % 1024, h = 1 + rd.u16() % 1024, comp = 1 + rd.u8() % 4;
  const int quality = rd.u8() % 40;
  const uint8_t fill = rd.u8() % 3;
  if (int64_t(w) * h > kMaxPixels) return -1;
  std::vector<unsigned char> px(size_t(w) * h * comp);
  if (fill == 2) {
    uint32_t s = 0x9E3779B9u;
    for (size_t i = 0; i < rd.n; ++i) s = (s ^ rd.p[i]) * 0x01000193u;
    if (!s) s = 1;
    for (unsigned char &b : px) {
      s ^= s << 13, s ^= s >> 17, s ^= s << 5;
      b = static_cast<unsigned char>(s);
    }
  } else {
    const size_t period = rd.n ? 1 + rd.p[0] : 1;
    for (size_t i = 0; i < px.size(); ++i) {
      unsigned char v = rd.n ? rd.p[i % rd.n] : static_cast<unsigned char>(i * 31);
      if (fill == 1 && i % period == 0) v = static_cast<unsigned char>(v + i / period);
      px[i] = v;
    }
  }

  char what[96];
  snprintf(what, sizeof what, "%dx%d, %d channels, fill %d, quality %d", w, h, comp, fill,
           quality);
  int len = 0;
  unsigned char *ref = stbi_write_png_to_mem(px.data(), w * comp, w, h, comp, &len);
  if (!ref) fz::fail("stb refused", what);
  std::vector<unsigned char> want(ref, ref + len), got;
  writer_free(ref);
  if (!png_write_stb(fz::append, &got, w, h, comp, px.data(), w * comp))
    fz::fail("writer refused", what);
  if (got != want) fz::fail("PNG bytes differ from stb's", what);

  // The zlib stream alone, on the input itself, at the input's quality.
  int zlen = 0;
  unsigned char *zref =
      stbi_zlib_compress(const_cast<unsigned char *>(data), int(size), &zlen, quality);
  if (!zref) fz::fail("stb's zlib refused", what);
  size_t n = 0;
  unsigned char *z = stb_zlib_stream(data, size, &n, quality);
  if (!z) fz::fail("zlib stream refused", what);
  const bool same = n == size_t(zlen) && memcmp(z, zref, n) == 0;
  writer_free(zref);
  VELLUM_FREE(z);
  if (!same) fz::fail("zlib stream differs from stb's", what);
  return 0;
}
