// Times decode_heif on one file in memory, best of RUNS, and prints the
// size and seconds. Built by bench/heif_times.sh with libheif.
//   heif_decode_time FILE.heic [RUNS]
#include "internals.h"

#include <chrono>
#include <vector>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE.heic [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? atoi(argv[2]) : 3;
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 1;
  std::vector<unsigned char> b;
  unsigned char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + got);
  fclose(f);
  double best = 1e30;
  int w = 0, h = 0;
  for (int i = 0; i < runs; ++i) {
    rgba_image img{};
    container_meta meta;
    const char *why = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    const int ok = decode_heif(b.data(), b.size(), &img, &meta, &why);
    const auto t1 = std::chrono::steady_clock::now();
    if (!ok) {
      fprintf(stderr, "decode failed: %s\n", why);
      return 1;
    }
    w = img.width;
    h = img.height;
    VELLUM_FREE(img.pixels);
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  printf("%dx%d %.3f\n", w, h, best);
  return 0;
}
