/* stamp_file IN OUT name=value...
 *
 * One vellum_stamp_file call with one settings object: the library's cost
 * for one image without the command-line tool around it. Each name=value is
 * given to vellum_set as it stands. Exit status: 0 on success, 1 when the
 * call fails, 2 on a bad argument or setting (the library's message on
 * stderr). For bench/peers.sh; needs only the C ABI.
 */
#include <stdio.h>
#include <string.h>

#include <vellum.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: stamp_file IN OUT [name=value...]\n");
    return 2;
  }
  vellum_settings *s = vellum_settings_new();
  if (!s) {
    fprintf(stderr, "stamp_file: out of memory\n");
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    char *eq = strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      fprintf(stderr, "stamp_file: expected name=value, got '%s'\n", argv[i]);
      vellum_settings_free(s);
      return 2;
    }
    *eq = '\0';
    if (!vellum_set(s, argv[i], eq + 1)) {
      fprintf(stderr, "stamp_file: %s\n", vellum_last_error());
      vellum_settings_free(s);
      return 2;
    }
  }
  const int ok = vellum_stamp_file(s, argv[1], argv[2]);
  if (!ok) fprintf(stderr, "stamp_file: %s\n", vellum_last_error());
  vellum_settings_free(s);
  return ok ? 0 : 1;
}
