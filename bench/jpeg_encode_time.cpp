// Times JPEG encodes of one image in memory: vellum's writer and stb's
// reference (same bytes), best of RUNS, one core. Prints one line per
// writer: "<name> <seconds> <bytes>". The image is decoded with stb first;
// with --ppm its decoded pixels are also written as a binary PPM file, so
// other encoders can be timed on exactly the same pixels.
//   jpeg_encode_time IMAGE [RUNS [--ppm OUT.ppm]]
// Built by bench/compare_tools.sh with the library's own flags.
#include "internals.h"

#include <chrono>
#include <vector>

namespace {

struct Out {
  std::vector<unsigned char> bytes;
};

void append(void *ctx, void *data, int size) {
  auto *o = static_cast<Out *>(ctx);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  o->bytes.insert(o->bytes.end(), p, p + size);
}

template <class F>
double best_of(int runs, Out *out, F encode) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    out->bytes.clear();
    const auto t0 = std::chrono::steady_clock::now();
    encode();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s IMAGE [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  rgba_image img;
  int fmt;
  if (!load_image(argv[1], &img, &fmt)) {
    fprintf(stderr, "%s\n", s_err);
    return 1;
  }
  if (argc > 4 && strcmp(argv[3], "--ppm") == 0) {
    FILE *f = fopen(argv[4], "wb");
    if (!f) return 1;
    fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i) fwrite(img.pixels + 4 * i, 1, 3, f);
    if (fclose(f) != 0) return 1;
  }
  Out ours, stb;
  ours.bytes.reserve(size_t(img.width) * img.height);
  stb.bytes.reserve(size_t(img.width) * img.height);
  const double t_ours = best_of(runs, &ours, [&] {
    jpeg_write_rgba(append, &ours, img.width, img.height, img.pixels);
  });
  const double t_stb = best_of(runs, &stb, [&] {
    stbi_write_jpg_to_func(append, &stb, img.width, img.height, 4, img.pixels, 92);
  });
  printf("vellum %.4f %zu\nstb %.4f %zu\n", t_ours, ours.bytes.size(), t_stb, stb.bytes.size());
  free(img.pixels);
  if (ours.bytes != stb.bytes) {
    fprintf(stderr, "the two writers' bytes differ\n");
    return 1;
  }
  return 0;
}
