// Times the AVIF reader and writer on one file, one thread.
//   avif_time decode FILE.avif RUNS
//   avif_time encode FILE.avif QUALITY SPEED OUT.avif
// The encoder's input is FILE.avif's decoded pixels (give it a lossless
// file to encode the source exactly). The encode also prints its memory:
// the peak resident set during the encode less the resident set before it
// (the RGBA image already held), that is libavif's YUV image and the AV1
// encoder's own state.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode_avif.h"
#include "encode_avif.h"

using namespace vellum;

namespace {
std::vector<unsigned char> read_all(const char *path) {
  std::vector<unsigned char> b;
  if (FILE *f = fopen(path, "rb")) {
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
  }
  return b;
}
// The resident set now, and its peak so far, in bytes.
long resident_now() {
  long pages = 0, resident = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}
long resident_peak() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024;
}
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void append(void *ctx, void *data, int size) {
  auto *b = static_cast<std::vector<unsigned char> *>(ctx);
  b->insert(b->end(), static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + size);
}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const std::vector<unsigned char> in = read_all(argv[2]);
  rgba_image im{0, 0, nullptr};
  const char *why = nullptr;
  const bool decode = argv[1][0] == 'd';
  const int runs = decode ? atoi(argv[3]) : 1;
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    container_meta meta;
    free(im.pixels);
    const double t = now();
    if (!decode_avif(in.data(), in.size(), &im, &meta, &why)) {
      fprintf(stderr, "cannot decode: %s\n", why);
      return 1;
    }
    best = std::min(best, now() - t);
  }
  if (decode) {
    printf("vellum decode %dx%d: %.3f s\n", im.width, im.height, best);
    return 0;
  }
  if (argc < 6) return 2;
  container_out out;
  out.quality = atoi(argv[3]);
  out.speed = atoi(argv[4]);
  std::vector<unsigned char> file;
  file.reserve(size_t(im.width) * im.height);  // no growth of the output during the encode
  malloc_trim(0);  // the decoder's planes returned
  const long before = resident_now(), peak_before = resident_peak();
  const double t = now();
  if (!encode_avif(append, &file, im, out)) return 1;
  const double s = now() - t;
  const long peak = resident_peak();
  const double px = double(im.width) * im.height;
  printf("vellum encode memory: %.1f MB beyond the RGBA image (%.2f B/px)%s\n",
         (peak - before) / 1048576.0, (peak - before) / px,
         peak <= peak_before ? ", at most: the decode's peak was higher" : "");
  if (FILE *f = fopen(argv[5], "wb")) {
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
  }
  printf("vellum encode q%d s%d: %.3f s, %zu bytes\n", out.quality, out.speed, s, file.size());
  return 0;
}
