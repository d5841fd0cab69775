/* stamp_folder IN_DIR OUT_DIR name=value...
 *
 * Stamps every image in IN_DIR into OUT_DIR with one settings object and
 * vellum_stamp_folder, and prints how many files were written. Each
 * name=value is given to vellum_set as it stands (the value may hold '='
 * and spaces). Exit status: 0 when at least one file was written, 1 when the
 * folder call wrote none, 2 on a bad argument or setting (the library's
 * message on stderr). For bench/web_set.sh; needs only the C ABI.
 */
#include <stdio.h>
#include <string.h>

#include <vellum.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: stamp_folder IN_DIR OUT_DIR [name=value...]\n");
    return 2;
  }
  vellum_settings *s = vellum_settings_new();
  if (!s) {
    fprintf(stderr, "stamp_folder: out of memory\n");
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    char *eq = strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      fprintf(stderr, "stamp_folder: expected name=value, got '%s'\n", argv[i]);
      vellum_settings_free(s);
      return 2;
    }
    *eq = '\0';  /* argv is ours to write: split it into name and value */
    if (!vellum_set(s, argv[i], eq + 1)) {
      fprintf(stderr, "stamp_folder: %s\n", vellum_last_error());
      vellum_settings_free(s);
      return 2;
    }
  }
  int n = vellum_stamp_folder(s, argv[1], argv[2]);
  vellum_settings_free(s);
  if (n == 0) {
    fprintf(stderr, "stamp_folder: %s\n", vellum_last_error());
    return 1;
  }
  printf("%d\n", n);
  return 0;
}
