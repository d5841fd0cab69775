// Times the WebP decoder and encoder on one file in memory, one core, best
// of RUNS, and prints "decode_s encode_s bytes" for a lossy encode at
// QUALITY (or lossless with L; "-" decodes only), writing that encode to
// OUT.webp for other tools to compare.
//   webp_time IN.webp QUALITY[L]|- RUNS OUT.webp
// Built by bench/webp_times.sh with the library's own flags.
#include "internals.h"

#include <chrono>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void append(void *ctx, void *data, int size) {
  Bytes *b = static_cast<Bytes *>(ctx);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  b->insert(b->end(), p, p + size);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s IN.webp QUALITY[L] RUNS OUT.webp\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 1;
  Bytes in;
  unsigned char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) in.insert(in.end(), buf, buf + n);
  fclose(f);
  container_out out;
  out.quality = atoi(argv[2]);
  out.lossless = strchr(argv[2], 'L') != nullptr;
  const int runs = atoi(argv[3]);

  double dec = 1e30, enc = 1e30;
  rgba_image img{};
  for (int i = 0; i < runs; ++i) {
    if (img.pixels) VELLUM_FREE(img.pixels);
    container_meta meta;
    const char *why = nullptr;
    const double t0 = now();
    if (!decode_webp(in.data(), in.size(), &img, &meta, &why)) {
      fprintf(stderr, "decode failed: %s\n", why);
      return 1;
    }
    dec = std::min(dec, now() - t0);
  }
  if (!strcmp(argv[2], "-")) {
    VELLUM_FREE(img.pixels);
    printf("%.3f - -\n", dec);
    return 0;
  }
  Bytes file;
  for (int i = 0; i < runs; ++i) {
    file.clear();
    const double t0 = now();
    if (!encode_webp(append, &file, img, out)) {
      fprintf(stderr, "encode failed\n");
      return 1;
    }
    enc = std::min(enc, now() - t0);
  }
  VELLUM_FREE(img.pixels);
  FILE *o = fopen(argv[4], "wb");
  if (!o || fwrite(file.data(), 1, file.size(), o) != file.size() || fclose(o) != 0) return 1;
  printf("%.3f %.3f %zu\n", dec, enc, file.size());
  return 0;
}
