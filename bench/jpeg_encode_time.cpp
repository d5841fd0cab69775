// Times JPEG encodes of one image in memory: vellum's writer and stb's
// reference (same bytes), best of RUNS, one core. Prints one line per
// writer: "<name> <seconds> <bytes>":
//   vellum        the whole image at once (jpeg_write_rgba);
//   vellum_bands  band by band as a JPEG to JPEG job writes it (bands of
//                 about 1 MB, each copied into one band buffer before it is
//                 coded, as the decoder fills it; only the coding is timed);
//   stb           stbi_write_jpg_to_func (left out with --no-stb).
// The image is decoded with stb first; with --ppm its decoded pixels are
// also written as a binary PPM file, so other encoders can be timed on
// exactly the same pixels. --quality and --subsampling choose the options
// (default: the writer's, quality 92 and stb's choice of sampling).
//   jpeg_encode_time IMAGE [RUNS [--ppm OUT.ppm] [--no-stb] [--quality Q]
//                    [--subsampling 444|422|420]]
// Built by bench/compare_tools.sh and bench/jpeg_encode_times.sh with the
// library's own flags.
#include "internals.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Out {
  std::vector<unsigned char> bytes;
};

void append(void *ctx, void *data, int size) {
  auto *o = static_cast<Out *>(ctx);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  o->bytes.insert(o->bytes.end(), p, p + size);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class F>
double best_of(int runs, Out *out, F encode) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    out->bytes.clear();
    best = std::min(best, encode());
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: %s IMAGE [RUNS [--ppm OUT.ppm] [--no-stb] [--quality Q] "
            "[--subsampling S]]\n",
            argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  const char *ppm = nullptr;
  bool with_stb = true;
  jpeg_options opt;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--no-stb") == 0)
      with_stb = false;
    else if (strcmp(argv[i], "--ppm") == 0 && i + 1 < argc)
      ppm = argv[++i];
    else if (strcmp(argv[i], "--quality") == 0 && i + 1 < argc)
      opt.quality = atoi(argv[++i]);
    else if (strcmp(argv[i], "--subsampling") == 0 && i + 1 < argc)
      opt.subsampling = atoi(argv[++i]);
    else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  rgba_image img;
  int fmt;
  if (!load_image(argv[1], &img, &fmt)) {
    fprintf(stderr, "%s\n", s_err);
    return 1;
  }
  if (ppm) {
    FILE *f = fopen(ppm, "wb");
    if (!f) return 1;
    fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i) fwrite(img.pixels + 4 * i, 1, 3, f);
    if (fclose(f) != 0) return 1;
  }
  const size_t row_bytes = size_t(img.width) * 4;
  Out ours, bands, stb;
  ours.bytes.reserve(size_t(img.width) * img.height);
  bands.bytes.reserve(size_t(img.width) * img.height);
  const double t_ours = best_of(runs, &ours, [&] {
    const double t0 = now();
    if (!jpeg_write_rgba(append, &ours, img.width, img.height, img.pixels, opt)) {
      fprintf(stderr, "%s\n", s_err);
      exit(1);
    }
    return now() - t0;
  });

  // Bands of whole MCU rows, about 1 MB each, as the band path makes them.
  int band_rows = std::max(16, int((size_t(1) << 20) / row_bytes) / 16 * 16);
  band_rows = std::min(band_rows, (img.height + 15) / 16 * 16);
  std::vector<unsigned char> band(size_t(band_rows) * row_bytes);
  const double t_bands = best_of(runs, &bands, [&] {
    double coding = 0;
    double t0 = now();
    jpeg_band_writer *w = jpeg_band_writer_open(append, &bands, img.width, img.height, opt);
    if (!w) {
      fprintf(stderr, "%s\n", s_err);
      exit(1);
    }
    coding += now() - t0;
    for (int y = 0; y < img.height; y += band_rows) {
      const int rows = std::min(band_rows, img.height - y);
      memcpy(band.data(), img.pixels + size_t(y) * row_bytes, size_t(rows) * row_bytes);
      t0 = now();
      if (!jpeg_band_writer_put(w, band.data(), rows)) {
        fprintf(stderr, "%s\n", s_err);
        exit(1);
      }
      coding += now() - t0;
    }
    t0 = now();
    const int ok = jpeg_band_writer_finish(w);
    jpeg_band_writer_free(w);
    coding += now() - t0;
    if (!ok) exit(1);
    return coding;
  });
  printf("vellum %.6f %zu\nvellum_bands %.6f %zu\n", t_ours, ours.bytes.size(), t_bands,
         bands.bytes.size());
  int status = 0;
  if (bands.bytes != ours.bytes) {
    fprintf(stderr, "the whole image's and the bands' bytes differ\n");
    status = 1;
  }
  if (with_stb) {
    stb.bytes.reserve(size_t(img.width) * img.height);
    const double t_stb = best_of(runs, &stb, [&] {
      const double t0 = now();
      stbi_write_jpg_to_func(append, &stb, img.width, img.height, 4, img.pixels, opt.quality);
      return now() - t0;
    });
    printf("stb %.6f %zu\n", t_stb, stb.bytes.size());
    // stb chooses its own sampling; only its choice can be compared.
    const bool stb_sampling =
        opt.subsampling == 0 || opt.subsampling == (opt.quality <= 90 ? 420 : 444);
    if (stb_sampling && ours.bytes != stb.bytes) {
      fprintf(stderr, "the two writers' bytes differ\n");
      status = 1;
    }
  }
  free(img.pixels);
  return status;
}
