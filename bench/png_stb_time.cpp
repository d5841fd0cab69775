// Times the default PNG writer and the PNG input path against stb, in memory,
// one core, median of RUNS interleaved runs, in CPU seconds of the thread.
// Prints one line per job, "<job> <seconds> <bytes>":
//   encode-vellum / encode-stb   the decoded image written as PNG (RGBA, as
//                                the library writes it), vellum's writer and
//                                stbi_write_png_to_mem; the bytes must agree
//   decode-vellum / decode-stb   the PNG file decoded to RGBA, the row
//                                reader (decode_png_rows) and
//                                stbi_load_from_memory; the pixels must agree
//   png_stb_time FILE.png [RUNS]
// Built by bench/png_times.sh with the library's own flags.
#include "internals.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void append(void *ctx, void *data, int size) {
  auto *b = static_cast<Bytes *>(ctx);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  b->insert(b->end(), p, p + size);
}

// CPU seconds of the calling thread: time spent waiting for the core on a
// loaded machine does not count.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double seconds_of(const std::function<void()> &f) {
  const double t0 = thread_seconds();
  f();
  return thread_seconds() - t0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE.png [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 1;
  Bytes file;
  unsigned char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) file.insert(file.end(), buf, buf + n);
  fclose(f);

  int w = 0, h = 0, n = 0;
  unsigned char *px = stb_reference_rgba(file.data(), int(file.size()), &w, &h, &n);
  if (!px) {
    fprintf(stderr, "stb cannot decode %s\n", argv[1]);
    return 1;
  }
  std::vector<double> t_enc, t_enc_stb, t_dec, t_dec_stb;
  Bytes ours, stb;
  bool same_pixels = true;
  for (int r = 0; r < runs; ++r) {
    t_enc.push_back(seconds_of([&] {
      ours.clear();
      png_write_stb(append, &ours, w, h, 4, px, w * 4);
    }));
    t_enc_stb.push_back(seconds_of([&] {
      int len = 0;
      unsigned char *p = stbi_write_png_to_mem(px, w * 4, w, h, 4, &len);
      stb.assign(p, p + len);
      writer_free(p);
    }));
    unsigned char *a = nullptr, *b = nullptr;
    t_dec.push_back(seconds_of([&] {
      bool out_of_memory = false;
      png_rows *rows = png_rows_open(file.data(), file.size(), &out_of_memory);
      if (!rows) return;
      const size_t stride = size_t(png_rows_width(rows)) * 4;
      a = static_cast<unsigned char *>(VELLUM_MALLOC(stride * png_rows_height(rows)));
      if (a && png_rows_read(rows, a, stride, png_rows_height(rows)) != png_rows_height(rows)) {
        VELLUM_FREE(a);
        a = nullptr;
      }
      png_rows_close(rows);
    }));
    t_dec_stb.push_back(seconds_of([&] {
      int dw, dh, dn;
      b = stb_reference_rgba(file.data(), int(file.size()), &dw, &dh, &dn);
    }));
    same_pixels = same_pixels && a && b && memcmp(a, b, size_t(w) * h * 4) == 0;
    VELLUM_FREE(a);
    VELLUM_FREE(b);
  }
  printf("encode-vellum %.4f %zu\nencode-stb %.4f %zu\n", median(t_enc), ours.size(),
         median(t_enc_stb), stb.size());
  printf("decode-vellum %.4f %zu\ndecode-stb %.4f %zu\n", median(t_dec), size_t(w) * h * 4,
         median(t_dec_stb), size_t(w) * h * 4);
  VELLUM_FREE(px);
  if (ours != stb) {
    fprintf(stderr, "the two writers' bytes differ\n");
    return 1;
  }
  if (!same_pixels) {
    fprintf(stderr, "the two decoders' pixels differ (or the row reader declined)\n");
    return 1;
  }
  return 0;
}
