// Times the resize stage on one image in memory: the fitted size of the
// decoded image (fit_within), then shrink_image on a fresh copy, best of
// RUNS, one core. Writes the last result as PNG and prints
// "<in_w>x<in_h> <out_w>x<out_h> <seconds>".
//   shrink_time IMAGE OUT.png MAX_W MAX_H [RUNS]
// Built by bench/compare_resize.sh with the library's own flags.
#include "internals.h"

#include <chrono>

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s IMAGE OUT.png MAX_W MAX_H [RUNS]\n", argv[0]);
    return 2;
  }
  const int max_w = atoi(argv[3]), max_h = atoi(argv[4]);
  const int runs = argc > 5 ? std::max(1, atoi(argv[5])) : 5;
  rgba_image src;
  int fmt;
  if (!load_image(argv[1], &src, &fmt)) {
    fprintf(stderr, "%s\n", s_err);
    return 1;
  }
  int w = 0, h = 0;
  fit_within(src.width, src.height, max_w, max_h, &w, &h);
  const size_t bytes = size_t(src.width) * src.height * 4;
  double best = 1e30;
  rgba_image img = {0, 0, nullptr};
  for (int i = 0; i < runs; ++i) {
    free(img.pixels);
    img = {src.width, src.height, static_cast<unsigned char *>(malloc(bytes))};
    if (!img.pixels) return 1;
    memcpy(img.pixels, src.pixels, bytes);  // also brings the copy into memory before timing
    const auto t0 = std::chrono::steady_clock::now();
    const int ok = shrink_image(&img, w, h);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      fprintf(stderr, "%s\n", s_err);
      return 1;
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  if (!save_image(argv[2], &img, FMT_PNG)) {
    fprintf(stderr, "%s\n", s_err);
    return 1;
  }
  printf("%dx%d %dx%d %.4f\n", src.width, src.height, w, h, best);
  free(img.pixels);
  free(src.pixels);
  return 0;
}
