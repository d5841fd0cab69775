// Fuzzes the parameters of vellum_image: scale, position and opacity, with a
// small input and a small watermark of random size and content. Any scale is
// cheap: only the part of the scaled watermark that lands is computed.
#include "internals.h"

#include "fuzz_support.h"
#include "seed_images.h"

namespace {

void write_png(const std::string &path, int w, int h, const seeds::Bytes &px) {
  seeds::Bytes out;
  stbi_write_png_to_func(seeds::append_to_bytes, &out, w, h, 4, px.data(), w * 4);
  fz::write_file(path, out.data(), out.size());
}

}  // namespace

// Layout: kind u8, input w u8, input h u8, mark w u8, mark h u8, scale f32,
// position i32, opacity f32, then the watermark's RGBA bytes (repeated to fill).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Reader rd{data, size};
  const uint8_t kind = rd.u8();
  const int iw = 1 + rd.u8() % 80, ih = 1 + rd.u8() % 80;
  const int mw = 1 + rd.u8() % 32, mh = 1 + rd.u8() % 32;
  const float scale = rd.f32();
  const int position = rd.i32();
  const float opacity = rd.f32();

  seeds::Bytes mark(size_t(mw) * mh * 4);
  for (size_t i = 0; i < mark.size(); ++i)
    mark[i] = rd.n ? rd.p[i % rd.n] : static_cast<unsigned char>(i * 37);
  const std::string in = fz::path("input.png"), wm = fz::path("mark.png");
  write_png(in, iw, ih, seeds::pattern(iw, ih));
  write_png(wm, mw, mh, mark);

  const std::string out = fz::path(fz::output_name(kind));
  const int rc = vellum_image(in.c_str(), out.c_str(), wm.c_str(), position, opacity, scale);
  fz::check_outcome(rc, out);
  return 0;
}
