// Fuzzes the settings: lines of "name=value" given to vellum_set (a line
// without '=' sets its name to NULL, the default), then a stamp of a small
// fixed image into memory. Every outcome must be a clean success (bytes of a
// format the library writes) or a failure with its message and kind.
#include "internals.h"

#include "fuzz_support.h"
#include "seed_images.h"

namespace {

constexpr size_t kMaxInput = 4000;

const std::vector<uint8_t> &image() {
  static std::vector<uint8_t> b = [] {
    seeds::Bytes png = seeds::png(64, 48);
    return std::vector<uint8_t>(png.begin(), png.end());
  }();
  return b;
}

// The logo is always this fixture, whatever path a line names: the fuzzer
// must not read the machine's files.
const std::string &logo() {
  static std::string p = [] {
    std::string f = fz::path("logo.png");
    seeds::Bytes b = seeds::png(12, 8);
    fz::write_file(f, b.data(), b.size());
    return f;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), std::min(size, kMaxInput));
  vellum_settings *s = vellum_settings_new();
  if (!s) fz::fail("no settings object", "");
  size_t at = 0;
  while (at < input.size()) {
    size_t nl = input.find('\n', at);
    if (nl == std::string::npos) nl = input.size();
    const std::string line = input.substr(at, nl - at);
    at = nl + 1;
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (name == "logo" && eq != std::string::npos) value = logo();
    if (name == "font") continue;  // fuzz_font fuzzes fonts; no file or family is looked up here
    const int ok = vellum_set(s, name.c_str(), eq == std::string::npos ? nullptr : value.c_str());
    if (!ok && (vellum_last_error()[0] == '\0' || vellum_last_error_kind() == VELLUM_ERROR_NONE))
      fz::fail("a refused setting without a message", name.c_str());
    if (ok && vellum_last_error_kind() != VELLUM_ERROR_NONE)
      fz::fail("a taken setting left an error kind", name.c_str());
  }
  void *out = nullptr;
  size_t out_size = 0;
  const std::vector<uint8_t> &in = image();
  const int rc = vellum_stamp_memory(s, in.data(), in.size(), &out, &out_size);
  if (rc) {
    const unsigned char *b = static_cast<const unsigned char *>(out);
    const bool known = out_size > 2 && ((b[0] == 0xFF && b[1] == 0xD8) ||
                                        (b[0] == 0x89 && b[1] == 'P') ||
                                        (b[0] == 'B' && b[1] == 'M'));
    if (!known) fz::fail("a stamp wrote no known format", "");
    if (vellum_last_error_kind() != VELLUM_ERROR_NONE) fz::fail("success with an error kind", "");
  } else {
    if (out || out_size) fz::fail("a failed stamp returned bytes", vellum_last_error());
    if (vellum_last_error()[0] == '\0') fz::fail("a failed stamp without a message", "");
  }
  vellum_free(out);
  vellum_settings_free(s);
  return 0;
}
