// vellum-make-sample OUT.{png,jpg} [W H [SEED]]
// vellum-make-sample --logo OUT.png [W H]
// vellum-make-sample --portrait OUT.jpg [W H [SEED]]
//
// Writes a synthetic photo-like picture (sky and ground gradients, a sun,
// hills, a few buildings, mild noise) for examples and benchmarks, so that
// no third-party photograph has to be shipped. The same arguments always
// give the same file. With --logo it writes a transparent PNG with a
// soft-edged badge instead, a watermark to try `vellum image` with. With
// --portrait it writes the picture as a phone held upright does: the pixels
// stored on their side and an EXIF Orientation of 6 (turn clockwise to show).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include "stb_image_write.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

constexpr int kMaxSide = 20000;

struct Rgb {
  float r, g, b;
};

Rgb mix(Rgb a, Rgb b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// xorshift32: small, fast and the same everywhere.
struct Random {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  float unit() { return static_cast<float>(next() >> 8) / 16777216.0f; }  // [0, 1)
};

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool parse_side(const char *s, int *out) {
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < 1 || v > kMaxSide) return false;
  *out = static_cast<int>(v);
  return true;
}

int usage() {
  fprintf(stderr,
          "Usage: vellum-make-sample OUT.{png,jpg} [WIDTH HEIGHT [SEED]]\n"
          "       vellum-make-sample --logo OUT.png [WIDTH HEIGHT]\n"
          "       vellum-make-sample --portrait OUT.jpg [WIDTH HEIGHT [SEED]]\n"
          "Writes a synthetic photo-like test picture (default 960x640, seed 1),\n"
          "or with --logo a transparent badge (default 400x400). With --portrait\n"
          "the JPEG is stored on its side and tagged EXIF Orientation 6, as phones\n"
          "write portrait photos; WIDTH and HEIGHT are those of the picture shown.\n");
  return 2;
}

// A ring and a bar in two colours on a transparent background, with
// anti-aliased (partly transparent) edges.
int write_logo(int argc, char **argv) {
  if (argc != 3 && argc != 5) return usage();
  const std::string out = argv[2];
  int w = 400, h = 400;
  if (argc == 5 && (!parse_side(argv[3], &w) || !parse_side(argv[4], &h))) return usage();
  if (!ends_with(out, ".png")) {
    fprintf(stderr, "vellum-make-sample: a logo must be written as .png\n");
    return 2;
  }
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4, 0);
  const float cx = w * 0.5f, cy = h * 0.5f, r = std::fmin(w, h) * 0.42f, ring = r * 0.16f;
  auto cover = [](float dist) { return std::fmin(1.0f, std::fmax(0.0f, 0.5f - dist)); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float fx = x + 0.5f, fy = y + 0.5f;
      const float d = std::hypot(fx - cx, fy - cy);
      const float a_ring = cover(std::fabs(d - (r - ring)) - ring);
      const float a_bar = cover(std::fmax(std::fabs(fx - cx) - r * 0.62f, std::fabs(fy - cy) - r * 0.14f));
      unsigned char *p = &px[(static_cast<size_t>(y) * w + x) * 4];
      if (a_bar > 0.0f) {
        p[0] = 250, p[1] = 250, p[2] = 250;
        p[3] = static_cast<unsigned char>(a_bar * 255.0f + 0.5f);
      } else if (a_ring > 0.0f) {
        p[0] = 255, p[1] = 160, p[2] = 30;
        p[3] = static_cast<unsigned char>(a_ring * 255.0f + 0.5f);
      }
    }
  }
  if (!stbi_write_png(out.c_str(), w, h, 4, px.data(), w * 4)) {
    fprintf(stderr, "vellum-make-sample: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

void append_bytes(void *ctx, void *data, int size) {
  auto *out = static_cast<std::vector<unsigned char> *>(ctx);
  out->insert(out->end(), static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + size);
}

// Writes the w x h RGB picture as a phone's portrait JPEG: stored turned a
// quarter anticlockwise (h wide, w high), with an APP1 EXIF block right after
// the start of image whose IFD0 holds Orientation 6.
bool write_portrait_jpeg(const std::string &out, int w, int h, const std::vector<unsigned char> &px) {
  std::vector<unsigned char> stored(px.size());
  for (int sy = 0; sy < w; ++sy)
    for (int sx = 0; sx < h; ++sx) {
      // Orientation 6 shows stored pixel (sx, sy) at (w - 1 - sy, sx).
      const unsigned char *p = &px[(static_cast<size_t>(sx) * w + (w - 1 - sy)) * 3];
      memcpy(&stored[(static_cast<size_t>(sy) * h + sx) * 3], p, 3);
    }
  std::vector<unsigned char> jpg;
  if (!stbi_write_jpg_to_func(append_bytes, &jpg, h, w, 3, stored.data(), 90) || jpg.size() < 2)
    return false;
  // "Exif\0\0", then a big-endian TIFF header and IFD0 with one entry.
  const unsigned char app1[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0,
                                'M', 'M', 0, 42, 0, 0, 0, 8,
                                0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0,
                                0, 0, 0, 0};
  jpg.insert(jpg.begin() + 2, app1, app1 + sizeof app1);
  FILE *f = fopen(out.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(jpg.data(), 1, jpg.size(), f) == jpg.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "--logo") == 0) return write_logo(argc, argv);
  bool portrait = false;
  if (argc >= 2 && strcmp(argv[1], "--portrait") == 0) {
    portrait = true;
    --argc;
    ++argv;
  }
  if (argc != 2 && argc != 4 && argc != 5) return usage();
  std::string out = argv[1];
  int w = 960, h = 640;
  uint32_t seed = 1;
  if (argc >= 4 && (!parse_side(argv[2], &w) || !parse_side(argv[3], &h))) {
    fprintf(stderr, "vellum-make-sample: WIDTH and HEIGHT must be whole numbers from 1 to %d\n",
            kMaxSide);
    return 2;
  }
  if (argc == 5) seed = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
  const bool jpeg = ends_with(out, ".jpg") || ends_with(out, ".jpeg");
  if (!jpeg && !ends_with(out, ".png")) {
    fprintf(stderr, "vellum-make-sample: OUT must end in .png, .jpg or .jpeg\n");
    return 2;
  }
  if (portrait && !jpeg) {
    fprintf(stderr, "vellum-make-sample: a portrait photo must be written as .jpg or .jpeg\n");
    return 2;
  }

  Random rnd{seed * 2654435761u + 12345u};
  if (rnd.s == 0) rnd.s = 1;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float horizon = fh * (0.55f + 0.1f * rnd.unit());
  const float sun_x = fw * (0.15f + 0.3f * rnd.unit()), sun_y = fh * (0.18f + 0.1f * rnd.unit());
  const float sun_r = std::fmin(fw, fh) * 0.08f;
  // Two rows of hills as sums of sines, and a handful of buildings.
  const float p1 = rnd.unit() * 6.283f, p2 = rnd.unit() * 6.283f;
  struct Block {
    float x0, x1, top;
    Rgb color;
  };
  std::vector<Block> blocks;
  for (int i = 0; i < 7; ++i) {
    float x0 = fw * (0.45f + 0.5f * rnd.unit());
    float bw = fw * (0.03f + 0.05f * rnd.unit());
    float top = horizon - fh * (0.08f + 0.22f * rnd.unit());
    float shade = 0.35f + 0.4f * rnd.unit();
    blocks.push_back({x0, x0 + bw, top, {150 * shade, 140 * shade, 135 * shade}});
  }

  const Rgb sky_top{40, 90, 170}, sky_low{235, 190, 150}, sun{255, 244, 214};
  const Rgb far_hill{95, 120, 150}, near_hill{60, 105, 55}, ground_far{110, 140, 70},
      ground_near{45, 70, 30};
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const float fy = static_cast<float>(y);
    for (int x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x);
      const float u = fx / fw;
      Rgb c;
      if (fy < horizon) {
        c = mix(sky_top, sky_low, fy / horizon);
        float d = std::hypot(fx - sun_x, fy - sun_y);
        if (d < sun_r)
          c = sun;
        else if (d < sun_r * 3.0f)
          c = mix(c, sun, 0.35f * (1.0f - (d - sun_r) / (sun_r * 2.0f)));
      } else {
        c = mix(ground_far, ground_near, (fy - horizon) / (fh - horizon));
      }
      const float far_top = horizon - fh * (0.10f + 0.05f * std::sin(u * 7.0f + p1) +
                                            0.03f * std::sin(u * 17.0f + p2));
      const float near_top = horizon - fh * (0.03f + 0.04f * std::sin(u * 4.0f + p2));
      if (fy >= far_top && fy < horizon) c = mix(far_hill, sky_low, 0.25f * (horizon - fy) / fh);
      for (const Block &b : blocks) {
        if (fx >= b.x0 && fx < b.x1 && fy >= b.top && fy < horizon) {
          c = b.color;
          // Lit windows on a regular grid.
          int wx = static_cast<int>((fx - b.x0) / (fw * 0.008f));
          int wy = static_cast<int>((fy - b.top) / (fh * 0.02f));
          if (wx % 2 == 1 && wy % 2 == 1) c = {230, 210, 140};
        }
      }
      if (fy >= near_top && fy < horizon + fh * 0.02f) c = near_hill;
      // Mild noise, as a camera sensor would add.
      const float n = (rnd.unit() - 0.5f) * 12.0f;
      unsigned char *p = &px[(static_cast<size_t>(y) * w + x) * 3];
      const float v[3] = {c.r + n, c.g + n, c.b + n};
      for (int k = 0; k < 3; ++k) {
        const float t = std::fmin(255.0f, std::fmax(0.0f, v[k])) + 0.5f;
        p[k] = t >= 255.0f ? 255 : static_cast<unsigned char>(t);
      }
    }
  }

  int ok = portrait ? write_portrait_jpeg(out, w, h, px)
           : jpeg   ? stbi_write_jpg(out.c_str(), w, h, 3, px.data(), 90)
                    : stbi_write_png(out.c_str(), w, h, 3, px.data(), w * 3);
  if (!ok) {
    fprintf(stderr, "vellum-make-sample: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
