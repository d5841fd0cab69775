// Times PNG encodes of one image in memory, one core, best of RUNS, and
// prints bytes and seconds per writer and level:
//   - vellum's deflate writer (png_write_rgba) at levels 0-9;
//   - libpng at the same zlib level with its default filters (all five,
//     chosen per row), given the same RGBA rows (the alpha stripped by
//     png_set_filler when every alpha is 255, as vellum writes RGB then);
//   - stb_image_write (its level 8, the library's default writer), once.
// Every output is decoded again with stb and compared with the input.
//   png_write_time IMAGE|screenshot:WxH [RUNS [--png OUT.png]]
// screenshot:WxH draws a synthetic screen (flat panels, lines of text-like
// marks, a gradient bar, a small photo-like area). --png writes the
// pixels as a PNG (vellum level 9), for other tools to read the same pixels.
// Built by bench/png_compression.sh with the library's own flags.
#include "internals.h"

#include <malloc.h>
#include <libdeflate.h>
#include <png.h>

#include <chrono>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void append(void *ctx, void *data, int size) {
  Bytes *b = static_cast<Bytes *>(ctx);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  b->insert(b->end(), p, p + size);
}

template <class F>
double best_of(int runs, Bytes *out, F encode) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    out->clear();
    const auto t0 = std::chrono::steady_clock::now();
    if (!encode()) return -1;
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

// A screen: window background, panels, lines of dark marks the height of
// text with one-pixel grey edges, a gradient title bar, a noisy picture.
Image screenshot(int w, int h) {
  Image im{w, h, std::vector<unsigned char>(size_t(w) * h * 4)};
  uint32_t rng = 12345;
  auto next = [&rng] { return rng = rng * 1664525u + 1013904223u; };
  auto put = [&im](int x, int y, int r, int g, int b) {
    unsigned char *p = &im.px[(size_t(y) * im.w + x) * 4];
    p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = 255;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (y < 40)  // title bar
        put(x, y, 40 + 60 * x / w, 70 + 40 * x / w, 140);
      else if (x < w / 5)  // side panel
        put(x, y, 236, 238, 242);
      else
        put(x, y, 255, 255, 255);
    }
  // Text lines: words of random glyph-like marks.
  for (int line = 60; line + 14 < h; line += 22) {
    int x = line % 3 == 0 ? 16 : w / 5 + 24;
    const int end = (x < w / 5 ? w / 5 - 16 : w - 40) - int(next() % 200);
    while (x + 10 < end) {
      const int word = 3 + int(next() % 8);
      for (int g = 0; g < word && x + 8 < end; ++g, x += 8)
        for (int dy = 0; dy < 12; ++dy)
          for (int dx = 0; dx < 7; ++dx)
            if ((next() >> 28) < 5) {
              const bool edge = dx == 0 || dx == 6 || dy == 0 || dy == 11;
              const int v = edge ? 150 : 30;
              put(x + dx, line + dy, v, v, v);
            }
      x += 8;
    }
  }
  // A picture in the middle: gradient with noise.
  for (int y = h / 3; y < h / 3 + h / 4 && y < h; ++y)
    for (int x = w / 2; x < w / 2 + w / 4 && x < w; ++x) {
      const int n = int(next() >> 28);
      put(x, y, 80 + (x - w / 2) * 100 / (w / 4) + n, 120 + (y - h / 3) * 80 / (h / 4) + n, 60 + n);
    }
  return im;
}

bool all_opaque(const Image &im) {
  for (size_t i = 3; i < im.px.size(); i += 4)
    if (im.px[i] != 255) return false;
  return true;
}

bool libpng_write(const Image &im, int level, Bytes *out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(
      png, out,
      [](png_structp p, png_bytep data, png_size_t n) {
        Bytes *b = static_cast<Bytes *>(png_get_io_ptr(p));
        b->insert(b->end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, level);
  const bool rgb = all_opaque(im);
  png_set_IHDR(png, info, im.w, im.h, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);  // rows stay RGBA; the A is dropped
  for (int y = 0; y < im.h; ++y)
    png_write_row(png, const_cast<png_bytep>(&im.px[size_t(y) * im.w * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool same_pixels(const Bytes &file, const Image &im) {
  int w, h, n;
  unsigned char *px = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 4);
  const bool same = px && w == im.w && h == im.h && memcmp(px, im.px.data(), im.px.size()) == 0;
  stbi_image_free(px);
  return same;
}

// Bytes the process holds on the heap (small blocks and mmap'd ones).
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s IMAGE|screenshot:WxH [RUNS [--png OUT.png]]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  Image im;
  int sw, sh;
  if (sscanf(argv[1], "screenshot:%dx%d", &sw, &sh) == 2 && sw > 0 && sh > 0) {
    im = screenshot(sw, sh);
  } else {
    rgba_image img;
    int fmt;
    if (!load_image(argv[1], &img, &fmt)) {
      fprintf(stderr, "%s\n", s_err);
      return 1;
    }
    im.w = img.width, im.h = img.height;
    im.px.assign(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
    VELLUM_FREE(img.pixels);
  }
  if (!png_can_deflate()) {
    fprintf(stderr, "this build has no deflate library\n");
    return 1;
  }
  const bool rgb = all_opaque(im);
  const size_t raw = size_t(im.w) * im.h * (rgb ? 3 : 4);
  printf("image %dx%d %s, %zu bytes of pixels, best of %d\n", im.w, im.h, rgb ? "RGB" : "RGBA",
         raw, runs);
  if (argc > 4 && strcmp(argv[3], "--png") == 0) {
    Bytes b;
    FILE *f = fopen(argv[4], "wb");
    if (!f || !png_write_rgba(append, &b, im.w, im.h, im.px.data(), 9) ||
        fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0)
      return 1;
  }

  int status = 0;
  auto check = [&status, &im](const char *name, int level, const Bytes &b) {
    if (same_pixels(b, im)) return;
    fprintf(stderr, "%s level %d: the output does not decode to the input\n", name, level);
    status = 1;
  };
  printf("%-6s %12s %9s %12s %9s %8s %8s %10s\n", "level", "vellum B", "vellum s", "libpng B",
         "libpng s", "size", "time", "coder KiB");
  Bytes ours, theirs;
  for (int level = 0; level <= 9; ++level) {
    const double t_ours = best_of(runs, &ours, [&] {
      return png_write_rgba(append, &ours, im.w, im.h, im.px.data(), level);
    });
    const double t_png = best_of(runs, &theirs, [&] { return libpng_write(im, level, &theirs); });
    if (t_ours < 0 || t_png < 0) return 1;
    check("vellum", level, ours);
    check("libpng", level, theirs);
    const size_t before = heap_in_use();
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    const size_t coder = heap_in_use() - before;
    libdeflate_free_compressor(c);
    printf("%-6d %12zu %9.4f %12zu %9.4f %7.3fx %7.3fx %10zu\n", level, ours.size(), t_ours,
           theirs.size(), t_png, double(ours.size()) / double(theirs.size()), t_ours / t_png,
           coder / 1024);
  }
  Bytes stb;
  const double t_stb = best_of(runs, &stb, [&] {
    return stbi_write_png_to_func(append, &stb, im.w, im.h, 4, im.px.data(), im.w * 4);
  });
  check("stb", 8, stb);
  printf("stb_image_write (RGBA, its level 8): %zu bytes, %.4f s\n", stb.size(), t_stb);
  printf("(size, time: vellum / libpng at the same level)\n");
  return status;
}
