// The 300-photo legibility check of color=auto (see bench/contrast_check.sh).
//
// Makes 300 photo-like pictures (10 kinds x 30 seeds: near-white and
// near-black corners, product shots on white, noise, gradients, mid-grey,
// sunsets, foliage, snow, dark rooms), stamps each in two corners through
// the library's settings API, and measures every stamp in the written
// pixels:
//
//   letters    the mean WCAG relative luminance of the pixels the text
//              fills (full coverage), as stamped
//   ring       the mean luminance of the pixels just around the letters
//              (the 1-pixel ring that a stroke covers), as stamped
//   photo      the mean luminance of the picture under the stamp, before
//
// and prints, per stamp setting, how many stamps have a contrast ratio
// (L1 + 0.05) / (L2 + 0.05) below 3:1 (WCAG's minimum for large text)
// between letters and photo, and between letters and ring, with the
// lowest ratios seen. Which pixels are letters and ring comes from a probe:
// the same stamp on a black picture, red letters, a blue stroke, opacity 1.
// Exit status 1 when a color=auto stamp falls below 3:1 where the check
// expects it not to (letters against their ring at any opacity; letters
// against the photo at opacity 1).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vellum.h"

namespace {

constexpr int kW = 320, kH = 240;

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
  double unit() { return next() / 2147483648.0; }
  int range(int lo, int hi) { return lo + int(unit() * (hi - lo + 1)); }
};

struct Picture {
  std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t(kW) * kH * 3);
  void set(int x, int y, double r, double g, double b) {
    uint8_t *p = &rgb[(size_t(y) * kW + x) * 3];
    auto c = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
    p[0] = c(r), p[1] = c(g), p[2] = c(b);
  }
};

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// One picture of kind k (0-9) from seed s.
Picture make_picture(int kind, int seed) {
  Rng r{uint64_t(kind) * 1000003u + uint64_t(seed) * 7919u + 17u};
  for (int i = 0; i < 4; ++i) r.next();
  Picture p;
  const double noise = 2 + r.unit() * 10;
  const double c0[3] = {r.unit() * 255, r.unit() * 255, r.unit() * 255};
  const double c1[3] = {r.unit() * 255, r.unit() * 255, r.unit() * 255};
  const double angle = r.unit() * 6.283, ca = cos(angle), sa = sin(angle);
  const int corner = r.range(0, 3);  // which corner is near-white or near-black
  const double level = kind == 0 ? 238 + r.unit() * 17 : 2 + r.unit() * 20;
  const double obj[3] = {r.unit() * 200, r.unit() * 200, r.unit() * 200};
  const double grey = 95 + r.unit() * 50;
  const double amp = 30 + r.unit() * 120, mean = 40 + r.unit() * 175;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double u = double(x) / kW, v = double(y) / kH;
      const double n = (r.unit() - 0.5) * 2 * noise;
      const double t = clamp01(0.5 + (u - 0.5) * ca + (v - 0.5) * sa);
      double c[3];
      for (int i = 0; i < 3; ++i) c[i] = c0[i] + (c1[i] - c0[i]) * t;
      switch (kind) {
        case 0:    // near-white corner (sky, a lamp, a window)
        case 1: {  // near-black corner (shadow, night)
          const double cx = corner & 1 ? 1.0 : 0.0, cy = corner & 2 ? 1.0 : 0.0;
          const double d = sqrt((u - cx) * (u - cx) + (v - cy) * (v - cy));
          const double w = clamp01(1.6 - d * 2.2);
          for (int i = 0; i < 3; ++i) c[i] = c[i] * (1 - w) + level * w;
          break;
        }
        case 2: {  // product shot on white
          const double d = ((u - 0.5) * (u - 0.5)) / 0.05 + ((v - 0.5) * (v - 0.5)) / 0.08;
          for (int i = 0; i < 3; ++i) c[i] = d < 1 ? obj[i] + 40 * (1 - d) : 246 + 9 * r.unit();
          break;
        }
        case 3:  // noise
          for (int i = 0; i < 3; ++i) c[i] = mean + (r.unit() - 0.5) * 2 * amp;
          break;
        case 4:  // gradient
          break;
        case 5:  // mid-grey
          for (int i = 0; i < 3; ++i) c[i] = grey;
          break;
        case 6: {  // sunset: orange to deep blue
          const double s = v;
          c[0] = 250 - 200 * s, c[1] = 170 - 130 * s, c[2] = 60 + 60 * s;
          break;
        }
        case 7: {  // foliage: green texture
          const double f = 0.5 + 0.5 * sin(x * 0.7 + 3 * sin(y * 0.3)) * cos(y * 0.5);
          c[0] = 30 + 60 * f, c[1] = 70 + 110 * f, c[2] = 20 + 40 * f;
          break;
        }
        case 8: {  // snow, overexposed
          const double f = 0.5 + 0.5 * sin(x * 0.05 + y * 0.08);
          for (int i = 0; i < 3; ++i) c[i] = 215 + 40 * f;
          break;
        }
        default: {  // a dark room with a warm lamp
          const double d = sqrt((u - 0.3) * (u - 0.3) + (v - 0.4) * (v - 0.4));
          const double w = clamp01(1 - d * 3);
          c[0] = 20 + 200 * w, c[1] = 15 + 150 * w, c[2] = 10 + 80 * w;
        }
      }
      p.set(x, y, c[0] + n, c[1] + n, c[2] + n);
    }
  return p;
}

// A 24-bit BMP of the picture.
std::vector<uint8_t> bmp_of(const Picture &p) {
  const int row = (kW * 3 + 3) & ~3;
  std::vector<uint8_t> b(54 + size_t(row) * kH, 0);
  auto u32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); };
  b[0] = 'B', b[1] = 'M';
  u32(2, uint32_t(b.size()));
  u32(10, 54);
  u32(14, 40);
  u32(18, kW);
  u32(22, kH);
  b[26] = 1, b[28] = 24;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t *s = &p.rgb[(size_t(kH - 1 - y) * kW + x) * 3];
      uint8_t *d = &b[54 + size_t(y) * row + x * 3];
      d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
  return b;
}

// RGB pixels of a BMP that the library wrote (24 or 32 bits, bottom-up).
bool decode_bmp(const std::vector<uint8_t> &b, std::vector<uint8_t> *rgb) {
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return false;
  auto u32 = [&](size_t at) { return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; };
  const int w = int(u32(18)), h = int(u32(22)), bpp = b[28] | b[29] << 8;
  const uint32_t off = u32(10);
  if (w != kW || (h != kH && h != -kH) || (bpp != 24 && bpp != 32)) return false;
  const int bytes = bpp / 8, row = (kW * bytes + 3) & ~3;
  if (b.size() < off + size_t(row) * kH) return false;
  rgb->assign(size_t(kW) * kH * 3, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t *s = &b[off + size_t(h > 0 ? kH - 1 - y : y) * row + x * bytes];
      uint8_t *d = &(*rgb)[(size_t(y) * kW + x) * 3];
      d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
  return true;
}

double linear(uint8_t v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
double luminance(const uint8_t *p) { return 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]); }
double ratio(double a, double b) { return a > b ? (a + 0.05) / (b + 0.05) : (b + 0.05) / (a + 0.05); }

const char *const kText = "(c) 2026 Example Studio";

bool stamp(const std::vector<uint8_t> &in, const std::vector<std::pair<std::string, std::string>> &set,
           std::vector<uint8_t> *rgb) {
  vellum_settings *s = vellum_settings_new();
  bool ok = s && vellum_set(s, "text", kText) && vellum_set(s, "size", "10%") &&
            vellum_set(s, "format", "bmp");
  for (const auto &kv : set) ok = ok && vellum_set(s, kv.first.c_str(), kv.second.c_str());
  void *out = nullptr;
  size_t n = 0;
  ok = ok && vellum_stamp_memory(s, in.data(), in.size(), &out, &n);
  if (!ok) fprintf(stderr, "contrast_check: %s\n", vellum_last_error());
  std::vector<uint8_t> bytes;
  if (ok) bytes.assign(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + n);
  vellum_free(out);
  vellum_settings_free(s);
  return ok && decode_bmp(bytes, rgb);
}

struct Setting {
  const char *name;
  std::vector<std::pair<std::string, std::string>> set;
  bool automatic;
  bool opaque;
};

struct Tally {
  int stamps = 0, below_photo = 0, below_ring = 0, below_both = 0;
  double min_photo = 1e9, min_ring = 1e9;
  std::vector<double> photo, ring;
};

}  // namespace

int main() {
  const std::vector<Setting> settings = {
      {"white, opacity 0.5 (the default stamp)", {}, false, false},
      {"white, opacity 1", {{"opacity", "1"}}, false, true},
      {"color=auto, opacity 0.5", {{"color", "auto"}}, true, false},
      {"color=auto, opacity 1", {{"color", "auto"}, {"opacity", "1"}}, true, true},
  };
  const char *const positions[] = {"bottom-right", "top-left"};
  const char *const kinds[] = {"near-white corner", "near-black corner", "product on white", "noise",
                               "gradient", "mid-grey", "sunset", "foliage", "snow", "dark room"};
  std::vector<Tally> tally(settings.size());
  std::vector<std::vector<int>> failures_by_kind(settings.size(), std::vector<int>(10, 0));
  int failures = 0;
  const std::vector<uint8_t> black = bmp_of(Picture());
  for (const char *position : positions) {
    // The probes: letters red, on black, at opacity 1; with the stroke of
    // color=auto (6% of the size) in blue, whose full pixels are the ring,
    // and without, whose ring is every pixel next to the text's.
    struct Mask {
      std::vector<size_t> letters, ring;
      int x0 = kW, y0 = kH, x1 = 0, y1 = 0;
    } masks[2];
    for (int stroked = 0; stroked < 2; ++stroked) {
      std::vector<uint8_t> probe;
      std::vector<std::pair<std::string, std::string>> set = {
          {"position", position}, {"color", "red"}, {"opacity", "1"}};
      if (stroked) set.push_back({"stroke", "6%"}), set.push_back({"stroke-color", "blue"});
      if (!stamp(black, set, &probe)) return 2;
      Mask &m = masks[stroked];
      auto inked = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= kW || y >= kH) return false;
        const uint8_t *p = &probe[(size_t(y) * kW + x) * 3];
        return p[0] > 0 || p[2] > 0;
      };
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const uint8_t *p = &probe[(size_t(y) * kW + x) * 3];
          const size_t at = size_t(y) * kW + x;
          if (p[0] >= 250 && p[2] <= 5) m.letters.push_back(at);
          bool ring = stroked && p[2] >= 250 && p[0] <= 5;
          if (!stroked && !inked(x, y))
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx) ring = ring || inked(x + dx, y + dy);
          if (ring) m.ring.push_back(at);
          if (p[0] || p[2] || ring)
            m.x0 = std::min(m.x0, x), m.y0 = std::min(m.y0, y), m.x1 = std::max(m.x1, x + 1),
            m.y1 = std::max(m.y1, y + 1);
        }
    }
    for (int kind = 0; kind < 10; ++kind)
      for (int seed = 0; seed < 30; ++seed) {
        const Picture pic = make_picture(kind, seed);
        const std::vector<uint8_t> in = bmp_of(pic);
        for (size_t k = 0; k < settings.size(); ++k) {
          const Mask &m = masks[settings[k].automatic ? 1 : 0];
          const std::vector<size_t> &letters = m.letters, &ring = m.ring;
          double photo = 0;  // under the stamp's box, before stamping
          for (int y = m.y0; y < m.y1; ++y)
            for (int x = m.x0; x < m.x1; ++x) photo += luminance(&pic.rgb[(size_t(y) * kW + x) * 3]);
          photo /= double(m.x1 - m.x0) * (m.y1 - m.y0);
          auto set = settings[k].set;
          set.push_back({"position", position});
          std::vector<uint8_t> out;
          if (!stamp(in, set, &out)) return 2;
          double fill = 0, around = 0;
          for (size_t at : letters) fill += luminance(&out[at * 3]);
          for (size_t at : ring) around += luminance(&out[at * 3]);
          fill /= double(letters.size());
          around /= double(ring.size());
          const double rp = ratio(fill, photo), rr = ratio(fill, around);
          Tally &t = tally[k];
          ++t.stamps;
          t.photo.push_back(rp);
          t.ring.push_back(rr);
          t.min_photo = std::min(t.min_photo, rp);
          t.min_ring = std::min(t.min_ring, rr);
          t.below_photo += rp < 3;
          t.below_ring += rr < 3;
          t.below_both += rp < 3 && rr < 3;
          if (rp < 3 && rr < 3) ++failures_by_kind[k][kind];
          if (settings[k].automatic && (rr < 3 || (settings[k].opaque && rp < 3))) {
            ++failures;
            printf("  below 3:1: %s, %s seed %d at %s: letters/photo %.2f, letters/ring %.2f\n",
                   settings[k].name, kinds[kind], seed, position, rp, rr);
          }
        }
      }
  }
  printf("%d pictures of %dx%d, \"%s\" at 10%% (24 px) in two corners: %d stamps per setting\n",
         300, kW, kH, kText, tally[0].stamps);
  printf("%-40s %22s %22s %16s\n", "", "letters/photo < 3:1", "letters/ring < 3:1", "both < 3:1");
  for (size_t k = 0; k < settings.size(); ++k) {
    const Tally &t = tally[k];
    printf("%-40s %8d (min %5.2f) %10d (min %5.2f) %12d\n", settings[k].name, t.below_photo, t.min_photo,
           t.below_ring, t.min_ring, t.below_both);
  }
  printf("stamps below 3:1 on both counts, by kind of picture:\n%-40s", "");
  for (const char *k : kinds) printf(" %.6s", k);
  printf("\n");
  for (size_t k = 0; k < settings.size(); ++k) {
    printf("%-40s", settings[k].name);
    for (int kind = 0; kind < 10; ++kind) printf(" %6d", failures_by_kind[k][kind]);
    printf("\n");
  }
  printf(failures ? "FAIL: %d color=auto stamps below 3:1\n" : "OK: every color=auto stamp at 3:1 or more\n",
         failures);
  return failures ? 1 : 0;
}
