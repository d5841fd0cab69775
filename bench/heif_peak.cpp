// Peak resident set of one heif_decode_image call (libheif used directly,
// one thread), by the colourspace and chroma asked for, and what is
// resident when libde265 hands its picture over (de265_get_next_picture is
// wrapped here; libheif's decoder plugin calls it through the PLT). One
// mode per process, so each peak is its own.
//
// Build: c++ -O2 -std=c++20 bench/heif_peak.cpp -o heif_peak \
//          $(pkg-config --cflags --libs libheif) -ldl
// Usage: heif_peak FILE MODE   (MODE: rgb rgba rgb444 ycbcr420 undefined)
// Prints: mode, the chroma and bits that came out, MB resident before the
// decode, when libde265's picture was ready, and the peak, and B/px.
#include <dlfcn.h>
#include <libheif/heif.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double resident_mb() {
  long pages = 0, rss = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return double(rss) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

double g_at_picture = 0;

}  // namespace

// libde265's picture, handed over: what is resident then (its own state and
// the picture, with the file and libheif's copy of the coded data).
extern "C" const void *de265_get_next_picture(void *ctx) {
  using fn = const void *(*)(void *);
  static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "de265_get_next_picture"));
  const void *p = real(ctx);
  if (p && g_at_picture == 0) g_at_picture = resident_mb();
  return p;
}

int main(int argc, char **argv) {
  if (argc != 3) return fprintf(stderr, "usage: heif_peak FILE MODE\n"), 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mode = argv[2];
  heif_colorspace cs = heif_colorspace_RGB;
  heif_chroma ch = heif_chroma_interleaved_RGB;
  if (mode == "rgba") ch = heif_chroma_interleaved_RGBA;
  else if (mode == "rgb444") ch = heif_chroma_444;
  else if (mode == "ycbcr420") cs = heif_colorspace_YCbCr, ch = heif_chroma_420;
  else if (mode == "undefined") cs = heif_colorspace_undefined, ch = heif_chroma_undefined;
  else if (mode != "rgb") return fprintf(stderr, "unknown mode %s\n", argv[2]), 2;

  heif_init(nullptr);
  heif_context *ctx = heif_context_alloc();
  heif_context_set_max_decoding_threads(ctx, 0);
  if (heif_context_read_from_memory_without_copy(ctx, data.data(), data.size(), nullptr).code)
    return fprintf(stderr, "cannot read %s\n", argv[1]), 1;
  heif_image_handle *h = nullptr;
  heif_context_get_primary_image_handle(ctx, &h);
  const double px = double(heif_image_handle_get_width(h)) * heif_image_handle_get_height(h);
  heif_decoding_options *o = heif_decoding_options_alloc();
  o->convert_hdr_to_8bit = 1;
  const double before = resident_mb();
  heif_image *img = nullptr;
  const heif_error e = heif_decode_image(h, &img, cs, ch, o);
  if (e.code) return fprintf(stderr, "decode: %s\n", e.message), 1;
  const double peak = peak_mb();
  const heif_channel c =
      heif_image_get_chroma_format(img) == heif_chroma_interleaved_RGB ||
              heif_image_get_chroma_format(img) == heif_chroma_interleaved_RGBA
          ? heif_channel_interleaved
          : heif_image_get_colorspace(img) == heif_colorspace_RGB ? heif_channel_R
                                                                 : heif_channel_Y;
  printf("%-10s chroma %d bits %d  before %.1f  picture %.1f  peak %.1f MB  %.2f B/px\n",
         mode.c_str(), int(heif_image_get_chroma_format(img)),
         heif_image_get_bits_per_pixel_range(img, c), before, g_at_picture, peak,
         peak * 1048576.0 / px);
  heif_image_release(img);
  heif_decoding_options_free(o);
  heif_image_handle_release(h);
  heif_context_free(ctx);
  return 0;
}
