/* shape_time TEXT_FILE RUNS name=value...
 *
 * Stamps the text of TEXT_FILE onto a 1024 x 768 grey image in memory RUNS
 * times with the settings given, and prints the best wall time of a call in
 * milliseconds and the process's peak resident memory in MiB. For
 * bench/shape_times.sh; needs only the C ABI.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <vellum.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: shape_time TEXT_FILE RUNS [name=value...]\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 2;
  static char text[8 << 20];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  const int runs = atoi(argv[2]);
  vellum_settings *s = vellum_settings_new();
  vellum_set(s, "text", text);
  vellum_set(s, "format", "bmp");
  for (int i = 3; i < argc; ++i) {
    char *eq = strchr(argv[i], '=');
    if (!eq) return 2;
    *eq = '\0';
    if (!vellum_set(s, argv[i], eq + 1)) {
      fprintf(stderr, "shape_time: %s\n", vellum_last_error());
      return 2;
    }
  }
  /* A 1024 x 768 grey BMP, 24 bits, bottom-up. */
  const int w = 1024, h = 768, row = w * 3, size = 54 + row * h;
  unsigned char *bmp = calloc(1, size);
  memcpy(bmp, "BM", 2);
  bmp[2] = size & 255, bmp[3] = (size >> 8) & 255, bmp[4] = (size >> 16) & 255;
  bmp[10] = 54, bmp[14] = 40;
  bmp[18] = w & 255, bmp[19] = w >> 8, bmp[22] = h & 255, bmp[23] = h >> 8;
  bmp[26] = 1, bmp[28] = 24;
  memset(bmp + 54, 128, row * h);
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    void *out = NULL;
    size_t out_size = 0;
    const double t0 = now_ms();
    const int ok = vellum_stamp_memory(s, bmp, size, &out, &out_size);
    const double t = now_ms() - t0;
    if (!ok) {
      fprintf(stderr, "shape_time: %s\n", vellum_last_error());
      return 1;
    }
    vellum_free(out);
    if (t < best) best = t;
  }
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  printf("%.1f ms, peak %.1f MiB\n", best, u.ru_maxrss / 1024.0);
  vellum_settings_free(s);
  free(bmp);
  return 0;
}
