// Compares the JPEG writer with stb_image_write, its reference, on random
// sizes, qualities and pixels: every scan this processor runs must give
// stb's bytes (4:2:0 at quality 90 and below, 4:4:4 above, as stb chooses),
// and so must the writer fed band by band.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

// Pictures of at most this many pixels keep one input cheap.
constexpr int kMaxPixels = 160 * 1024;

}  // namespace

// Layout: width u16, height u16 (each 1 + value % 2048), fill u8, quality u8
// (1 + value % 100), then the fill's bytes. Fill 0 repeats the bytes as RGBA
// pixels; 1 is noise seeded by them (the longest codes); 2 paints 8x8 tiles
// of one byte's grey each, offset by the first byte (flat blocks, hard
// edges, long zero runs).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Reader rd{data, size};
  const int w = 1 + rd.u16() % 2048, h = 1 + rd.u16() % 2048;
  if (int64_t(w) * h > kMaxPixels) return -1;
  const uint8_t fill = rd.u8() % 3;
  jpeg_options opt;
  opt.quality = 1 + rd.u8() % 100;
  std::vector<unsigned char> px(size_t(w) * h * 4);
  if (fill == 0) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = rd.n ? rd.p[i % rd.n] : uint8_t(i * 29);
  } else if (fill == 1) {
    uint32_t s = 0x12345678u;
    for (size_t i = 0; i < rd.n; ++i) s = (s ^ rd.p[i]) * 0x01000193u;
    if (!s) s = 1;
    for (unsigned char &b : px) {
      s ^= s << 13, s ^= s >> 17, s ^= s << 5;
      b = static_cast<unsigned char>(s);
    }
  } else {
    const int shift = rd.n ? rd.p[0] % 8 : 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t t = size_t((y + shift) / 8) * 263 + size_t((x + shift) / 8);
        const unsigned char g = rd.n ? rd.p[t % rd.n] : static_cast<unsigned char>(t);
        unsigned char *p = &px[(size_t(y) * w + x) * 4];
        p[0] = g, p[1] = static_cast<unsigned char>(255 - g), p[2] = g & 0xF0, p[3] = g;
      }
  }

  std::vector<unsigned char> ref, out;
  if (!stbi_write_jpg_to_func(fz::append, &ref, w, h, 4, px.data(), opt.quality))
    fz::fail("stb refused", nullptr);
  std::vector<int> scans = {4};
#if JPEG_HAVE_AVX2_SCAN
  if (jpeg_cpu_has_avx2()) scans.push_back(8);
  if (jpeg_cpu_has_avx512()) scans.push_back(16);
#endif
  for (int lanes : scans) {
    out.clear();
    if (!jpeg_write_rgba_lanes(fz::append, &out, w, h, px.data(), lanes, opt))
      fz::fail("writer refused", nullptr);
    if (out != ref) {
      char what[96];
      snprintf(what, sizeof what, "%dx%d fill %d, quality %d, %d lanes", w, h, fill, opt.quality,
               lanes);
      fz::fail("JPEG bytes differ from stb's", what);
    }
  }
  // Band by band (1 to 7 MCU rows a band, from the size), the same bytes.
  out.clear();
  jpeg_band_writer *bw = jpeg_band_writer_open(fz::append, &out, w, h, opt);
  if (!bw) fz::fail("band writer refused", nullptr);
  const int band = jpeg_band_writer_mcu_rows(bw) * (1 + (w + h) % 7);
  for (int y = 0; y < h; y += band)
    if (!jpeg_band_writer_put(bw, &px[size_t(y) * w * 4], std::min(band, h - y)))
      fz::fail("band writer refused a band", nullptr);
  if (!jpeg_band_writer_finish(bw)) fz::fail("band writer did not finish", nullptr);
  jpeg_band_writer_free(bw);
  if (out != ref) fz::fail("JPEG bytes written in bands differ from stb's", nullptr);
  return 0;
}
