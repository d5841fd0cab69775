/* Built with the flags of `pkg-config --cflags --libs vellum` against an
 * installed vellum: stamps white text onto a black picture and checks that
 * the written BMP has the expected size and some lit pixels. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vellum.h>

enum { W = 64, H = 48, BMP_HEADER = 14 + 108 };

int main(int argc, char **argv) {
  char in[4096], out[4096];
  FILE *f;
  long size, lit = 0, i;
  unsigned char *bytes;
  static unsigned char black[W * H * 3];

  if (argc != 2) return 2;
  snprintf(in, sizeof in, "%s/black.ppm", argv[1]);
  snprintf(out, sizeof out, "%s/stamped.bmp", argv[1]);
  f = fopen(in, "wb");
  if (!f) return 1;
  fprintf(f, "P6\n%d %d\n255\n", W, H);
  fwrite(black, 1, sizeof black, f);
  fclose(f);

  if (!vellum_init()) {
    fprintf(stderr, "vellum_init: %s\n", vellum_last_error());
    return 1;
  }
  if (!vellum_text(in, out, "Hi", 20, VELLUM_POS_CENTER, 1.0f, 0.0f, 255, 255, 255)) {
    fprintf(stderr, "vellum_text: %s\n", vellum_last_error());
    return 1;
  }
  if (strcmp(vellum_last_error(), "") != 0) return 1;

  f = fopen(out, "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  rewind(f);
  if (size != BMP_HEADER + W * H * 4) {
    fprintf(stderr, "unexpected BMP size %ld\n", size);
    return 1;
  }
  bytes = malloc((size_t)size);
  if (!bytes || fread(bytes, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);
  if (bytes[0] != 'B' || bytes[1] != 'M') return 1;
  for (i = BMP_HEADER; i < size; i += 4) lit += bytes[i] != 0;
  free(bytes);
  if (lit == 0 || lit == W * H) {
    fprintf(stderr, "%ld of %d pixels lit\n", lit, W * H);
    return 1;
  }
  printf("pkg-config consumer: %ld pixels lit\n", lit);
  return 0;
}
