// The JPEG writer's settings on one photo-like picture, in memory, one core:
// vellum's writer at quality 92 (4:4:4) and 82 (4:2:0), with optimized
// tables and progressive scans, against stb_image_write and libjpeg-turbo
// (RGBX input, its default integer DCT and Huffman tables, the same quality
// and sampling) on the same pixels. Each row reports the file's size.
//   vellum_bench_jpeg [PICTURE.ppm] [--benchmark_...]
// The picture is a binary PPM (bench/jpeg_options.sh makes one from
// vellum-make-sample at 2048 x 1365); without one, a synthetic 2048 x 1365.
#include "internals.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#if VELLUM_HAVE_LIBJPEG
#include <jpeglib.h>
#endif

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

Picture &picture() {
  static Picture p;
  return p;
}

// A binary PPM with maxval 255, read into RGBA.
bool read_ppm(const char *path, Picture *p) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  int maxval = 0;
  const bool ok = fscanf(f, "P6 %d %d %d", &p->width, &p->height, &maxval) == 3 && maxval == 255 &&
                  fgetc(f) != EOF && p->width > 0 && p->height > 0;
  if (ok) {
    std::vector<unsigned char> rgb(size_t(p->width) * p->height * 3);
    const bool read = fread(rgb.data(), 1, rgb.size(), f) == rgb.size();
    p->rgba.resize(size_t(p->width) * p->height * 4);
    for (size_t i = 0; i < size_t(p->width) * p->height; ++i) {
      memcpy(&p->rgba[4 * i], &rgb[3 * i], 3);
      p->rgba[4 * i + 3] = 255;
    }
    fclose(f);
    return read;
  }
  fclose(f);
  return false;
}

// Smooth gradients with some noise, when no picture is given.
void synthesise(Picture *p) {
  p->width = 2048, p->height = 1365;
  p->rgba.resize(size_t(p->width) * p->height * 4);
  unsigned s = 7;
  for (int y = 0; y < p->height; ++y)
    for (int x = 0; x < p->width; ++x) {
      s = s * 1103515245u + 12345u;
      const int n = int((s >> 16) & 15) - 8;
      unsigned char *q = &p->rgba[(size_t(y) * p->width + x) * 4];
      q[0] = clamp_channel(x * 255 / p->width + n);
      q[1] = clamp_channel(y * 255 / p->height + n);
      q[2] = clamp_channel(((x ^ y) & 255) / 2 + 64 + n);
      q[3] = 255;
    }
}

struct Out {
  std::vector<unsigned char> bytes;
};

void append(void *ctx, void *data, int size) {
  auto *o = static_cast<Out *>(ctx);
  const unsigned char *d = static_cast<const unsigned char *>(data);
  o->bytes.insert(o->bytes.end(), d, d + size);
}

// Args: quality, subsampling (0: stb's rule), optimize, progressive.
void BM_Vellum(benchmark::State &state) {
  const Picture &p = picture();
  jpeg_options opt;
  opt.quality = int(state.range(0));
  opt.subsampling = int(state.range(1));
  opt.optimize = state.range(2) != 0;
  opt.progressive = state.range(3) != 0;
  if ((opt.optimize || opt.progressive) && !jpeg_can_optimize()) {
    state.SkipWithError("built without libjpeg");
    return;
  }
  Out out;
  out.bytes.reserve(p.rgba.size());
  for (auto _ : state) {
    out.bytes.clear();
    if (!jpeg_write_rgba(append, &out, p.width, p.height, p.rgba.data(), opt)) {
      state.SkipWithError(s_err);
      return;
    }
  }
  state.counters["bytes"] = double(out.bytes.size());
}

// Args: quality (stb picks 4:2:0 at 90 and below).
void BM_Stb(benchmark::State &state) {
  const Picture &p = picture();
  Out out;
  out.bytes.reserve(p.rgba.size());
  for (auto _ : state) {
    out.bytes.clear();
    stbi_write_jpg_to_func(append, &out, p.width, p.height, 4, p.rgba.data(), int(state.range(0)));
  }
  state.counters["bytes"] = double(out.bytes.size());
}

#if VELLUM_HAVE_LIBJPEG
// Args: quality, subsampling (444 or 420), optimize, progressive.
void BM_LibjpegTurbo(benchmark::State &state) {
  const Picture &p = picture();
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(p.width);
    c.image_height = JDIMENSION(p.height);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, int(state.range(0)), TRUE);
    const int h = state.range(1) == 420 ? 2 : 1;
    c.comp_info[0].h_samp_factor = h;
    c.comp_info[0].v_samp_factor = h;
    c.optimize_coding = state.range(2) ? TRUE : FALSE;
    if (state.range(3)) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row =
          const_cast<unsigned char *>(p.rgba.data()) + size_t(c.next_scanline) * p.width * 4;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
  }
  state.counters["bytes"] = double(size);
  free(buf);
}
BENCHMARK(BM_LibjpegTurbo)
    ->Args({92, 444, 0, 0})
    ->Args({82, 420, 0, 0})
    ->Args({82, 420, 1, 0})
    ->Args({82, 420, 0, 1})
    ->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Vellum)
    ->Args({92, 0, 0, 0})
    ->Args({82, 0, 0, 0})
    ->Args({82, 0, 1, 0})
    ->Args({82, 0, 0, 1})
    ->Args({82, 0, 1, 1})
    ->Args({92, 0, 1, 0})
    ->Args({92, 0, 0, 1})
    ->Args({82, 422, 0, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stb)->Arg(92)->Arg(82)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // A first argument that is not a benchmark flag is the picture.
  if (argc > 1 && strncmp(argv[1], "--", 2) != 0) {
    if (!read_ppm(argv[1], &picture())) {
      fprintf(stderr, "cannot read %s as a binary PPM\n", argv[1]);
      return 1;
    }
    argv[1] = argv[0];
    ++argv, --argc;
  } else {
    synthesise(&picture());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
