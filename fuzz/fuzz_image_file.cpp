// Fuzzes the decoding path: the input bytes become a real file that is used
// as vellum_image's input, as its watermark, and as vellum_text's input.
#include "internals.h"

#include "fuzz_support.h"
#include "seed_images.h"

namespace {

// Inputs that the library would decode to more pixels than this are
// skipped: an honest file of a few kilobytes that compresses well can hold
// hundreds of megapixels, which would only starve the search. Claims that
// the library refuses before decoding are kept: they cost nothing.
constexpr long kMaxPixels = 1L << 16;

const std::string &fixture() {
  static std::string p = [] {
    std::string f = fz::path("fixture.png");
    seeds::Bytes b = seeds::png(12, 9);
    fz::write_file(f, b.data(), b.size());
    return f;
  }();
  return p;
}

// Pixels the header claims, or 0 when unknown. stb_image's info call refuses
// PIC files above 2^28 pixels that its loader still accepts, so PIC sizes are
// read here directly.
long claimed_pixels(const uint8_t *data, size_t size) {
  if (size >= 96 && data[0] == 0x53 && data[1] == 0x80 && data[2] == 0xF6 && data[3] == 0x34)
    return long((data[92] << 8) | data[93]) * long((data[94] << 8) | data[95]);
  int w = 0, h = 0, comp = 0;
  if (size > 0 && size < INT_MAX && stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &comp))
    return long(w) * long(h);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (claimed_pixels(data, size) > kMaxPixels && !decode_claim_refusal(data, size)) return -1;

  const std::string fix = fixture();
  const std::string in = fz::path("input");
  fz::write_file(in, data, size);
  const std::string out = fz::path(fz::output_name(size ? data[0] ^ data[size - 1] : 0));

  int rc = vellum_image(in.c_str(), out.c_str(), fix.c_str(), VELLUM_POS_CENTER, 0.7f, 1.0f);
  fz::check_outcome(rc, out);
  rc = vellum_image(fix.c_str(), out.c_str(), in.c_str(), VELLUM_POS_TILE, 0.5f, 0.75f);
  fz::check_outcome(rc, out);
  rc = vellum_text(in.c_str(), out.c_str(), "Vy\nA", 12, VELLUM_POS_BOTTOM_RIGHT, 0.8f, 30.0f, 255,
                   40, 0);
  fz::check_outcome(rc, out);
  // Shrunk before the stamp (in bands, through the shrink stage, where the
  // input is read by rows).
  static vellum_settings *shrink = [] {
    vellum_settings *s = vellum_settings_new();
    if (s && !(vellum_set(s, "text", "Vy") && vellum_set(s, "max-size", "7"))) {
      vellum_settings_free(s);
      s = nullptr;
    }
    return s;
  }();
  if (shrink) fz::check_outcome(vellum_stamp_file(shrink, in.c_str(), out.c_str()), out);

  // Decoded again with cut files accepted (truncated=accept); a cut JPEG
  // whose frame claims too much then decodes to the rows its data can hold.
  jpeg_cut cut;
  const char *why = decode_claim_refusal(data, size, &cut);
  const long cut_width =
      why == kTruncatedFile ? (data[cut.height_at + 2] << 8) | data[cut.height_at + 3] : 0;
  if (size > 0 && (why != kTruncatedFile || long(cut.rows) * cut_width <= kMaxPixels)) {
    unsigned char *copy = static_cast<unsigned char *>(VELLUM_MALLOC(size));
    if (!copy) return 0;
    memcpy(copy, data, size);
    rgba_image image = {0, 0, nullptr};
    int code = 0;
    if (decode_image(copy, size, nullptr, &image, &code, nullptr, true, metadata_mode::none,
                     nullptr, nullptr, true))
      VELLUM_FREE(image.pixels);
  }
  return 0;
}
