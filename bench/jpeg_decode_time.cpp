// JPEG decoding time of one file, one thread: stb_image, the library's own
// decoder (whole image, and in bands of 16 rows) and libjpeg-turbo (its
// default accurate integer transform and fancy upsampling, into RGBA), in
// interleaved rounds; prints each decoder's median seconds. Run through
// bench/jpeg_decode_times.sh.
//
//   jpeg_decode_time FILE.jpg [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "internals.h"

#include <jpeglib.h>  // after <cstdio>, which it needs

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

std::vector<unsigned char> read_file(const char *path) {
  std::vector<unsigned char> v;
  FILE *f = fopen(path, "rb");
  if (!f) return v;
  unsigned char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

// Samples every 61st byte, so that the pass costs little beside a decode. As 61 leaves 1 when
// divided by 4, successive samples move through the channels: byte 0 is R, 61 is G, 122 is B, 183
// is A. Multiplying by 31 makes the order of the samples count.
unsigned long checksum(const unsigned char *p, size_t n) {
  unsigned long s = 0;
  for (size_t i = 0; i < n; i += 61) s = s * 31 + p[i];
  return s;
}

unsigned long run_stb(const std::vector<unsigned char> &b) {
  int w, h, c;
  unsigned char *p = stb_reference_rgba(b.data(), static_cast<int>(b.size()), &w, &h, &c);
  const unsigned long s = p ? checksum(p, size_t(w) * h * 4) : 0;
  VELLUM_FREE(p);
  return s;
}

unsigned long run_ours(const std::vector<unsigned char> &b) {
  int w, h;
  bool t;
  const char *why;
  unsigned char *p = decode_jpeg_rgba(b.data(), b.size(), &w, &h, &t, &why);
  const unsigned long s = p ? checksum(p, size_t(w) * h * 4) : 0;
  VELLUM_FREE(p);
  return s;
}

// Keeps one 16-row buffer instead of the whole picture: 320,000 bytes at a width of 5000. The sum
// takes one byte per band, so it cannot be compared with the checksums of the other decoders. A
// file that cannot be opened in bands returns 0 at once.
unsigned long run_bands(const std::vector<unsigned char> &b) {
  const char *why;
  jpeg_bands *d = jpeg_bands_open(b.data(), b.size(), &why);
  if (!d) return 0;
  const int w = jpeg_bands_width(d);
  std::vector<unsigned char> band(size_t(w) * 4 * 16);
  unsigned long s = 0;
  while (jpeg_bands_read(d, band.data(), size_t(w) * 4, 16, &why) > 0) s += band[0];
  jpeg_bands_close(d);
  return s;
}

unsigned long run_turbo(const std::vector<unsigned char> &b) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, b.data(), b.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set between these two calls because jpeg_read_header fills in a default output colour space
  // and jpeg_start_decompress acts on the one it finds.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t(cinfo.output_width) * 4;
  std::vector<unsigned char> out(stride * cinfo.output_height);
  // jpeg_read_scanlines advances output_scanline itself, so the same counter ends the loop and
  // places the next row.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return checksum(out.data(), out.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE.jpg [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::vector<unsigned char> b = read_file(argv[1]);
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  struct entry {
    const char *name;
    std::function<unsigned long(const std::vector<unsigned char> &)> fn;
    std::vector<double> t;
  };
  std::vector<entry> es = {{"stb_image", run_stb, {}},
                           {"vellum", run_ours, {}},
                           {"vellum_bands16", run_bands, {}},
                           {"libjpeg-turbo", run_turbo, {}}};
  // Done before any timing, on sampled bytes of the two whole-image decodes; a mismatch ends the
  // run, as times for different pixels would not be comparable.
  if (run_stb(b) != run_ours(b)) {
    fprintf(stderr, "the decoders' pixels differ\n");
    return 1;
  }
  for (int r = 0; r < rounds; ++r)
    for (entry &e : es) {
      const double t0 = now();
      // volatile makes the compiler store the result, so it cannot drop it as unused.
      volatile unsigned long s = e.fn(b);
      (void)s;
      e.t.push_back(now() - t0);
    }
  // run_bands does no decoding for a file that jpeg_bands_open refuses, so its times would mean
  // nothing; this one extra open tells the table to print a dash instead.
  const char *why = nullptr;
  jpeg_bands *probe = jpeg_bands_open(b.data(), b.size(), &why);
  jpeg_bands_close(probe);
  for (entry &e : es) {
    std::sort(e.t.begin(), e.t.end());
    if (!probe && strcmp(e.name, "vellum_bands16") == 0)
      printf("%s -\n", e.name);  // a file the band reader leaves to the whole decode
    else
      printf("%s %.4f\n", e.name, e.t[e.t.size() / 2]);
  }
  return 0;
}
