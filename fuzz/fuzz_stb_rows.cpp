// Compares the BMP, TGA, PNM and GIF row readers with stb_image on every input,
// as the band path runs them (after the claims check, the reader picked by
// the signature): whenever a reader gives every row, stb decodes the file to
// the same pixels, read a varying number of rows at a time and again after a
// rewind (but for a BMP's zeros where stb colours a palette index past the
// palette from its stack). A reader that opens on a file stb refuses is a
// failure.
#include "internals.h"

#include <vector>

#include "fuzz_support.h"

namespace {

void compare(const std::vector<unsigned char> &file, int step) {
  if (decode_claim_refusal(file.data(), file.size())) return;
  const rows_input *input = rows_input_for(file.data(), file.size());
  row_reader_open *const open = !input                                ? nullptr
                                : input->open == bmp_rows_reader_open ? bmp_rows_reader_open
                                : input->open == tga_rows_reader_open ? tga_rows_reader_open
                                : input->open == pnm_rows_reader_open ? pnm_rows_reader_open
                                : input->open == gif_rows_reader_open ? gif_rows_reader_open
                                                                      : nullptr;
  if (!open) return;
  row_reader r;
  container_meta meta;
  if (open(file.data(), file.size(), &r, &meta) != 1) return;
  const int w = r.width, h = r.height;
  // Bounded like the other decoders' fuzzers: at most 2^20 pixels.
  if (uint64_t(w) * uint64_t(h) > (uint64_t(1) << 20)) {
    r.close(r.ctx);
    return;
  }
  const size_t stride = size_t(w) * 4;
  std::vector<unsigned char> px(stride * size_t(h)), again(px.size());
  bool whole = true;
  for (int pass = 0; pass < 2 && whole; ++pass) {
    if (pass && !r.rewind(r.ctx)) fz::fail("the rewind gave up", nullptr);
    unsigned char *dst = pass ? again.data() : px.data();
    for (int y = 0, k = 0; y < h; ++k) {
      const int n = std::min(h - y, 1 + (step + k + pass) % 5);
      if (!r.read(r.ctx, dst + size_t(y) * stride, stride, n)) {
        whole = false;
        break;
      }
      y += n;
    }
  }
  r.close(r.ctx);
  if (!whole) return;
  if (px != again) fz::fail("the rows after a rewind differ", nullptr);
  int sw = 0, sh = 0, sc = 0;
  unsigned char *ref = stb_reference_rgba(file.data(), int(file.size()), &sw, &sh, &sc);
  if (!ref) fz::fail("the reader decoded a file stb refuses", stbi_failure_reason());
  if (sw != w || sh != h) fz::fail("sizes differ", nullptr);
  // A BMP's index past its palette is zeros, where stb reads its stack; stb's
  // palette colours are opaque, so a zero pixel is never one of them.
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < px.size(); i += 4)
    if (memcmp(px.data() + i, ref + i, 4) != 0 &&
        (open != bmp_rows_reader_open || memcmp(px.data() + i, kZero, 4) != 0))
      fz::fail("pixels differ from stb's", nullptr);
  VELLUM_FREE(ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > (1u << 20)) return -1;
  const std::vector<unsigned char> file(data, data + size);
  compare(file, int(size % 5));
  return 0;
}
