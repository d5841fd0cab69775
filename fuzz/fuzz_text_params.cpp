// Fuzzes the parameters of vellum_text on a small fixed image: text bytes,
// font size, angle, colour, position and opacity.
#include "internals.h"

#include "fuzz_support.h"
#include "seed_images.h"

namespace {

// A call costs what its image costs, whatever the text or size, so both
// range widely: up to this many text bytes, and font sizes from -4 to 65531
// (sizes below 1 select the default).
constexpr size_t kMaxText = 4000;

const std::string &fixture() {
  static std::string p = [] {
    std::string f = fz::path("fixture.png");
    seeds::Bytes b = seeds::png(64, 48);
    fz::write_file(f, b.data(), b.size());
    return f;
  }();
  return p;
}

}  // namespace

// Layout: kind u8, size u16, angle f32, r i32, g i32, b i32, position i32,
// opacity f32, then the text bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Reader rd{data, size};
  const uint8_t kind = rd.u8();
  const int font_size = -4 + rd.u16();
  const float angle = rd.f32();
  const int r = rd.i32(), g = rd.i32(), b = rd.i32();
  const int position = rd.i32();
  const float opacity = rd.f32();
  const std::string text(reinterpret_cast<const char *>(rd.p), rd.n < kMaxText ? rd.n : kMaxText);

  const std::string out = fz::path(fz::output_name(kind));
  const int rc = vellum_text(fixture().c_str(), out.c_str(), text.c_str(), font_size, position,
                             opacity, angle, r, g, b);
  fz::check_outcome(rc, out);
  if ((text.c_str()[0] == '\0') != (rc == 0 && strcmp(vellum_last_error(), "empty text string") == 0))
    fz::fail("empty text not reported as such", vellum_last_error());
  return 0;
}
