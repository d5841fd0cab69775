// Peak memory of the band pipeline around its decoder, before a streaming
// JPEG decoder is built in: the library compiled with this file's band
// source in place of src/decode_jpeg_bands_stb.cpp (which decodes the
// whole image first), handing out photo-like rows of the input's size.
// The call is the real one (reading the file, the stamp's part, the JPEG
// writer, the safe replace); only the pixels are made up, so the bytes
// written differ from a real decode. Prints the peak resident set.
//
//   c++ -std=c++20 -O2 -ffp-contract=off -Isrc -Ithird_party/stb -Ibuild/generated \
//     bench/band_memory.cpp $(ls src/*.cpp | grep -v decode_jpeg_bands_stb) -o band_memory \
//     $(the libraries of the build)      (bench/peers.sh builds it)
//   band_memory IN.jpg OUT.jpg name=value...
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "decode_jpeg.h"
#include "hooks.h"
#include "stb.h"
#include "vellum.h"

namespace vellum {

struct jpeg_bands {
  int width, height, next;
};

jpeg_bands *jpeg_bands_open(const unsigned char *data, size_t n, const char **why) {
  int w = 0, h = 0, c = 0;
  if (!stbi_info_from_memory(data, static_cast<int>(n), &w, &h, &c)) {
    *why = "not a JPEG";
    return nullptr;
  }
  jpeg_bands *d = static_cast<jpeg_bands *>(VELLUM_MALLOC(sizeof(jpeg_bands)));
  if (!d) return nullptr;
  *d = {w, h, 0};
  return d;
}
int jpeg_bands_width(const jpeg_bands *d) { return d->width; }
int jpeg_bands_height(const jpeg_bands *d) { return d->height; }
int jpeg_bands_read(jpeg_bands *d, unsigned char *out, size_t stride, int max_rows,
                    const char **) {
  const int rows = d->height - d->next < max_rows ? d->height - d->next : max_rows;
  for (int r = 0; r < rows; ++r) {
    unsigned char *p = out + size_t(r) * stride;
    const int y = d->next + r;
    for (int x = 0; x < d->width; ++x, p += 4) {
      p[0] = static_cast<unsigned char>(x * 255 / d->width);
      p[1] = static_cast<unsigned char>(y * 255 / d->height);
      p[2] = static_cast<unsigned char>((x ^ y) & 63);
      p[3] = 255;
    }
  }
  d->next += rows;
  return rows;
}
bool jpeg_bands_truncated(const jpeg_bands *) { return false; }
void jpeg_bands_close(jpeg_bands *d) { VELLUM_FREE(d); }

}  // namespace vellum

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: band_memory IN.jpg OUT.jpg [name=value...]\n");
    return 2;
  }
  vellum_settings *s = vellum_settings_new();
  for (int i = 3; i < argc; ++i) {
    char *eq = strchr(argv[i], '=');
    if (!eq) return 2;
    *eq = '\0';
    if (!vellum_set(s, argv[i], eq + 1)) {
      fprintf(stderr, "band_memory: %s\n", vellum_last_error());
      return 2;
    }
  }
  const int ok = vellum_stamp_file(s, argv[1], argv[2]);
  vellum_settings_free(s);
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("%s: peak resident set %.1f MB\n", ok ? "written" : vellum_last_error(),
         ru.ru_maxrss / 1024.0);
  return ok ? 0 : 1;
}
