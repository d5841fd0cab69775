// Fuzzes fonts: font bytes and a text given through the settings API, then
// a stamp of a small fixed image into memory. Input: a size byte, a text
// length byte n, n bytes of text, and the rest the font's bytes. Every
// outcome must be a clean success (a PNG) or a failure with its message and
// kind, at a cost bounded by the font's size and the image.
#include "internals.h"

#include "fuzz_support.h"
#include "seed_images.h"

namespace {

const std::vector<uint8_t> &image() {
  static std::vector<uint8_t> b = [] {
    seeds::Bytes png = seeds::png(96, 48);
    return std::vector<uint8_t>(png.begin(), png.end());
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fz::Reader r{data, size};
  const int px = 4 + r.u8() % 60;
  const size_t n = r.u8();
  std::string text(reinterpret_cast<const char *>(r.p), std::min(n, r.n));
  r.p += text.size(), r.n -= text.size();
  for (char &c : text)
    if (c == '\0') c = ' ';
  if (text.empty()) text = "Ag";
  vellum_settings *s = vellum_settings_new();
  if (!s) fz::fail("no settings object", "");
  vellum_set(s, "text", text.c_str());
  vellum_set(s, "size", std::to_string(px).c_str());
  vellum_set(s, "format", "png");
  vellum_set(s, "position", (px & 1) ? "center" : "tile");
  if (r.n > 0 && !vellum_set_data(s, "font", r.p, r.n)) fz::fail("font bytes refused", "");
  void *out = nullptr;
  size_t out_size = 0;
  const std::vector<uint8_t> &in = image();
  const int rc = vellum_stamp_memory(s, in.data(), in.size(), &out, &out_size);
  if (rc) {
    const unsigned char *b = static_cast<const unsigned char *>(out);
    if (!(out_size > 2 && b[0] == 0x89 && b[1] == 'P')) fz::fail("a stamp wrote no PNG", "");
    if (vellum_last_error_kind() != VELLUM_ERROR_NONE) fz::fail("success with an error kind", "");
  } else {
    if (out || out_size) fz::fail("a failed stamp returned bytes", vellum_last_error());
    if (vellum_last_error()[0] == '\0' || vellum_last_error_kind() == VELLUM_ERROR_NONE)
      fz::fail("a failed stamp without a message or kind", "");
  }
  vellum_free(out);
  vellum_settings_free(s);
  return 0;
}
