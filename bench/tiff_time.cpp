// Times vellum's TIFF decoder and encoder on one file: best of RUNS of a
// decode from memory and of an encode into memory, and the encoded size.
//   tiff_time IN.tif RUNS [OUT.tif]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode_tiff.h"
#include "encode_tiff.h"

namespace {

// Sink for encode_tiff: ctx is the output vector, and each call adds its size bytes at the end, so
// the pieces join up in call order.
void append(void *ctx, void *data, int size) {
  auto *b = static_cast<std::vector<unsigned char> *>(ctx);
  b->insert(b->end(), static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + size);
}

// Seconds on a monotonic clock with an arbitrary start, so only the difference of two calls means
// anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 1;
  std::vector<unsigned char> in;
  unsigned char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) in.insert(in.end(), buf, buf + n);
  fclose(f);
  const int runs = atoi(argv[2]);
  double best_dec = 1e9, best_enc = 1e9;
  std::vector<unsigned char> out;
  for (int r = 0; r < runs; ++r) {
    vellum::rgba_image image{};
    vellum::container_meta meta;
    const char *why = nullptr;
    double t = now();
    if (!vellum::decode_tiff(in.data(), in.size(), &image, &meta, &why)) {
      fprintf(stderr, "decode failed: %s\n", why);
      return 1;
    }
    best_dec = std::min(best_dec, now() - t);
    // Empties the vector but keeps its capacity, so later runs of the same size need not time its
    // growth; the best run then reflects mostly encoding.
    out.clear();
    t = now();
    if (!vellum::encode_tiff(append, &out, image, vellum::container_out{})) return 1;
    best_enc = std::min(best_enc, now() - t);
    // The decoded pixels are this loop's to release, once per run and outside both timed spans.
    free(image.pixels);
  }
  if (argc > 3) {
    // out holds the last run's encode alone, because each run clears it first.
    FILE *o = fopen(argv[3], "wb");
    if (o) fwrite(out.data(), 1, out.size(), o), fclose(o);
  }
  printf("vellum decode %.3f s  encode %.3f s  %zu bytes\n", best_dec, best_enc, out.size());
  return 0;
}
