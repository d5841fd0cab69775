// Linked through find_package(vellum) and vellum::vellum: stamps an opaque
// white 8x8 picture onto a black one and checks that exactly 64 pixels of
// the written BMP are white.
#include <vellum.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Fills all three channels with the same value, so 0 gives black and 255 white. Stream errors
// stick, so the single test at the end covers the opening and both writes.
bool write_ppm(const std::string &path, int w, int h, unsigned char value) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  std::string px(size_t(w) * h * 3, static_cast<char>(value));
  f << px;
  return bool(f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::string in = dir + "/black.ppm", mark = dir + "/white.ppm", out = dir + "/out.bmp";
  if (!write_ppm(in, 64, 48, 0) || !write_ppm(mark, 8, 8, 255)) return 1;
  if (!vellum_image(in.c_str(), out.c_str(), mark.c_str(), VELLUM_POS_TOP_LEFT, 1.0f, 1.0f)) {
    std::fprintf(stderr, "vellum_image: %s\n", vellum_last_error());
    return 1;
  }
  std::ifstream f(out, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), {});
  const size_t header = 14 + 108;
  // The size test comes first: a missing file gives an empty vector, and b[0] must not be read
  // then. The expected size is 122 + 64 * 48 * 4 = 12410 bytes.
  if (b.size() != header + 64 * 48 * 4 || b[0] != 'B' || b[1] != 'M') {
    std::fprintf(stderr, "unexpected BMP of %zu bytes\n", b.size());
    return 1;
  }
  int white = 0;
  // Each pixel takes four bytes and the fourth is ignored. White is equal in all three colours, so
  // their order in the file does not matter.
  for (size_t i = header; i < b.size(); i += 4) white += b[i] == 255 && b[i + 1] == 255 && b[i + 2] == 255;
  if (white != 64) {
    std::fprintf(stderr, "%d white pixels, expected 64\n", white);
    return 1;
  }
  std::printf("find_package consumer: 64 white pixels\n");
  return 0;
}
