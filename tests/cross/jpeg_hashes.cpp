// Prints a hash of the JPEG writer's output, and of stb's, for a fixed table
// of images and for any image files named on the command line (through the
// portable scan, and the AVX2 one too where it runs), so builds for
// other processors, compilers and optimisation levels can be compared (see
// scripts/check-jpeg-identity.sh). Exits 1 when the writer and stb differ.
#include "internals.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void append(void *ctx, void *data, int size) {
  Bytes *b = static_cast<Bytes *>(ctx);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  b->insert(b->end(), p, p + size);
}

uint64_t fnv1a(const Bytes &b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

struct Picture {
  std::string name;
  int w, h;
  Bytes px;
};

Picture make(const char *kind, int w, int h) {
  Picture p{std::string(kind) + " " + std::to_string(w) + "x" + std::to_string(h), w, h,
            Bytes(size_t(w) * h * 4)};
  uint32_t s = 0x9E3779B9u ^ uint32_t(w * 7919 + h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *q = &p.px[(size_t(y) * w + x) * 4];
      s ^= s << 13, s ^= s >> 17, s ^= s << 5;
      if (kind[0] == 'n') {  // noise
        q[0] = uint8_t(s), q[1] = uint8_t(s >> 8), q[2] = uint8_t(s >> 16), q[3] = uint8_t(s >> 24);
      } else if (kind[0] == 'g') {  // gradient
        q[0] = uint8_t(x * 255 / std::max(1, w - 1)), q[1] = uint8_t(y * 255 / std::max(1, h - 1));
        q[2] = uint8_t((x + y) * 3), q[3] = 255;
      } else if (kind[0] == 'e') {  // hard edges
        q[0] = q[1] = q[2] = (((x / 3) ^ (y / 2)) & 1) ? 255 : 0, q[3] = 255;
      } else {  // flat
        q[0] = 51, q[1] = 102, q[2] = 204, q[3] = 0;
      }
    }
  return p;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<Picture> pics;
  const int sizes[][2] = {{1, 1}, {7, 9}, {8, 8}, {9, 17}, {64, 64}, {65, 33},
                          {4096, 1}, {1, 4096}, {700, 500}};
  for (const char *kind : {"noise", "gradient", "edges", "flat"})
    for (const auto &s : sizes) pics.push_back(make(kind, s[0], s[1]));
  for (int i = 1; i < argc; ++i) {
    rgba_image img;
    int fmt;
    if (!load_image(argv[i], &img, &fmt)) {
      fprintf(stderr, "%s\n", s_err);
      return 2;
    }
    const char *base = strrchr(argv[i], '/');
    pics.push_back({std::string("file ") + (base ? base + 1 : argv[i]), img.width, img.height,
                    Bytes(img.pixels, img.pixels + size_t(img.width) * img.height * 4)});
    free(img.pixels);
  }
  int differ = 0;
  for (const Picture &p : pics) {
    Bytes ref, out;
    stbi_write_jpg_to_func(append, &ref, p.w, p.h, 4, p.px.data(), 92);
    jpeg_write_rgba_lanes(append, &out, p.w, p.h, p.px.data(), 4);
    bool same = out == ref;
#if JPEG_HAVE_AVX2_SCAN
    if (jpeg_cpu_has_avx2()) {
      Bytes wide;
      jpeg_write_rgba_lanes(append, &wide, p.w, p.h, p.px.data(), 8);
      same = same && wide == ref;
    }
    if (jpeg_cpu_has_avx512()) {
      Bytes wider;
      jpeg_write_rgba_lanes(append, &wider, p.w, p.h, p.px.data(), 16);
      same = same && wider == ref;
    }
#endif
    differ += !same;
    printf("%-28s %016llx %016llx %s\n", p.name.c_str(), (unsigned long long)fnv1a(out),
           (unsigned long long)fnv1a(ref), same ? "same" : "DIFFERENT");
  }
  return differ ? 1 : 0;
}
