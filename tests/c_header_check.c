/* A C99 program against the public header, built with -Wall -Wextra
 * -pedantic -Werror and linked to the shared library: the header must be
 * plain C, and its functions must be callable from C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vellum.h"

/* A failed check only adds to this count, so one run reports the failures it meets; main turns a
   non-zero count into exit status 1. */
static int failures = 0;
/* The do/while (0) makes the macro one statement, and cond is evaluated once, so a library call
   inside a check runs exactly once. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* A 2 x 2 binary PPM (P6) file. */
static int write_ppm(const char *path, unsigned char r, unsigned char g, unsigned char b) {
  FILE *f = fopen(path, "wb");
  int i;
  if (!f) return 0;
  fputs("P6\n2 2\n255\n", f);
  for (i = 0; i < 4; ++i) {
    fputc(r, f);
    fputc(g, f);
    fputc(b, f);
  }
  /* fclose flushes the buffered bytes, 11 of header and 12 of pixels, so a full disk shows up in
     its result. */
  return fclose(f) == 0;
}

int main(void) {
  char dir[] = "/tmp/vellum-c-XXXXXX";
  char in[64], wm[64], out[64];
  unsigned char magic[8] = {0};
  FILE *f;
  const char *e;

  /* Callers compile these numbers into their programs, so renumbering would change the meaning of
     existing binaries. */
  CHECK(VELLUM_POS_CENTER == 0 && VELLUM_POS_TOP_LEFT == 1 && VELLUM_POS_TOP_RIGHT == 2);
  CHECK(VELLUM_POS_BOTTOM_LEFT == 3 && VELLUM_POS_BOTTOM_RIGHT == 4 && VELLUM_POS_TILE == 5);

  /* The pointer is kept and compared after a failing call below: the text may change, but its
     address must not. */
  e = vellum_last_error();
  CHECK(e != NULL && e[0] == '\0');
  CHECK(vellum_init() == 1);

  CHECK(vellum_image(NULL, NULL, NULL, VELLUM_POS_CENTER, 1.0f, 1.0f) == 0);
  CHECK(strcmp(vellum_last_error(), "invalid arguments (NULL pointer)") == 0);
  CHECK(vellum_last_error() == e);
  vellum_cleanup();
  CHECK(vellum_last_error()[0] == '\0');

  /* mkdtemp fills in the X's in place, which is why dir is a writable array and not a pointer to a
     literal. */
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(in, sizeof in, "%s/in.ppm", dir);
  snprintf(wm, sizeof wm, "%s/wm.ppm", dir);
  snprintf(out, sizeof out, "%s/out.png", dir);
  CHECK(write_ppm(in, 10, 20, 30) && write_ppm(wm, 200, 100, 50));

  CHECK(vellum_image(in, out, wm, VELLUM_POS_TILE, 0.5f, 1.0f) == 1);
  CHECK(vellum_last_error()[0] == '\0');
  f = fopen(out, "rb");
  CHECK(f != NULL);
  if (f) {
    CHECK(fread(magic, 1, 8, f) == 8);
    fclose(f);
  }
  /* magic starts as zeros, so an output that could not be opened fails here too instead of
     comparing indeterminate bytes. */
  CHECK(memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0);

  CHECK(vellum_text(in, out, "", 12, VELLUM_POS_CENTER, 1.0f, 0.0f, 255, 255, 255) == 0);
  CHECK(vellum_last_error()[0] != '\0');
  CHECK(vellum_batch(NULL, NULL, NULL, 12, VELLUM_POS_CENTER, 1.0f) == 0);
  CHECK(strncmp(vellum_last_error(), "batch: ", 7) == 0);

  {
    /* The settings calls: a stamp into memory, freed by the library. */
    vellum_settings *s = vellum_settings_new();
    vellum_settings *c;
    void *bytes = NULL;
    size_t size = 0;
    long n;
    unsigned char *file;
    CHECK(s != NULL);
    CHECK(strcmp(vellum_version(), "1.2.0") == 0);
    CHECK(vellum_set(s, "quality", "101") == 0);
    CHECK(vellum_last_error_kind() == VELLUM_ERROR_ARGUMENT);
    /* Four bytes are no complete picture, yet setting them must succeed. The path set next under
       the same key has to take over, since the stamp below needs a usable logo. */
    CHECK(vellum_set_data(s, "logo", "\x89PNG", 4) == 1);
    CHECK(vellum_set(s, "logo", wm) == 1 && vellum_set(s, "format", "bmp") == 1);
    c = vellum_settings_copy(s);
    CHECK(c != NULL);
    f = fopen(in, "rb");
    CHECK(f != NULL);
    if (f) {
      fseek(f, 0, SEEK_END);
      n = ftell(f);
      rewind(f);
      file = malloc((size_t)n);
      CHECK(file != NULL && fread(file, 1, (size_t)n, f) == (size_t)n);
      fclose(f);
      /* The result block belongs to the library and goes back through vellum_free, while the input
         came from malloc and goes to free. */
      CHECK(vellum_stamp_memory(c, file, (size_t)n, &bytes, &size) == 1);
      CHECK(vellum_last_error_kind() == VELLUM_ERROR_NONE);
      CHECK(vellum_last_warning() == NULL);
      CHECK(size > 2 && bytes != NULL && memcmp(bytes, "BM", 2) == 0);
      vellum_free(bytes);
      free(file);
    }
    /* A folder given as the input file must fail, and as an input error rather than an argument
       error. */
    CHECK(vellum_stamp_file(c, dir, out) == 0);
    CHECK(vellum_last_error_kind() == VELLUM_ERROR_INPUT);
    CHECK(vellum_stamp_folder(c, dir, dir) >= 0);
    vellum_settings_free(c);
    vellum_settings_free(s);
  }

  /* rmdir removes only an empty folder, so the files go first. */
  unlink(in);
  unlink(wm);
  unlink(out);
  rmdir(dir);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
