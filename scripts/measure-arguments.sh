#!/usr/bin/env bash
# Measures the peak memory and wall time of single vellum calls whose
# arguments ask for huge stamps on small images: long texts and huge font
# sizes at 45 degrees, a logo scaled by thousands, the same tiled.
#
#   scripts/measure-arguments.sh [BUILD_DIR] [CAP_MIB]
#
# BUILD_DIR defaults to <repo>/build. Each call runs in a child process
# limited to CAP_MIB of address space (default 8192) and 120 s; its peak
# resident set (getrusage ru_maxrss) is reported. Outputs are BMP files in a
# temporary folder (the BMP writer streams, so the figure is what stamping
# takes).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cap=${2:-8192}
[ -f "$build/libvellum.so" ] || { echo "measure-arguments: no libvellum.so in $build" >&2; exit 2; }

stb=$(sed -n 's/^VELLUM_STB_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -f "$stb/stb_image_write.h" ] || stb="$root/third_party/stb"
[ -f "$stb/stb_image_write.h" ] || stb=/usr/include/stb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/measure.cpp" <<'CPP'
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "stb_image_write.h"
#include "measure_call.h"

#include <string>
#include <vector>

// An opaque gradient of w x h pixels, written as PNG.
static void write_png(const std::string &path, int w, int h, bool alpha_ramp) {
  std::vector<unsigned char> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *p = &px[(size_t(y) * w + x) * 4];
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = 128;
      p[3] = alpha_ramp ? static_cast<unsigned char>(64 + (x + y) * 191 / (w + h)) : 255;
    }
  if (!stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4)) _exit(2);
}

struct Case {
  std::string label;
  bool text;         // vellum_text, else vellum_image
  std::string str;   // text
  int size;          // font size
  float angle;
  float scale;
  int position;
};

static void measure(const Case &c, const std::string &input, const std::string &in_label,
                    const std::string &mark, const std::string &out, long cap_mib) {
  const call_cost cost = measure_call(
      [&] {
        return c.text ? vellum_text(input.c_str(), out.c_str(), c.str.c_str(), c.size, c.position,
                                    0.5f, c.angle, 255, 255, 255)
                      : vellum_image(input.c_str(), out.c_str(), mark.c_str(), c.position, 0.5f,
                                     c.scale);
      },
      rlim_t(cap_mib) << 20);
  std::string result;
  if (cost.reported) {
    result = cost.rc == 1 ? "1" : "0 (" + cost.message + ")";
  } else {
    result = cost.signal ? "killed by signal " + std::to_string(cost.signal)
                         : "no result (out of memory within the cap)";
  }
  printf("| %s | %s | %s | %.1f | %.2f |\n", c.label.c_str(), in_label.c_str(), result.c_str(),
         cost.rss_mib, cost.seconds);
  fflush(stdout);
  unlink(out.c_str());
}

int main(int argc, char **argv) {
  const std::string dir = argv[1];
  const long cap = atol(argv[2]);
  const std::string mark = dir + "/logo16.png", out = dir + "/out.bmp";
  write_png(mark, 16, 16, true);
  write_png(dir + "/in64x48.png", 64, 48, false);
  write_png(dir + "/in16x16.png", 16, 16, false);
  const std::string w2000(2000, 'W'), w4000(4000, 'W'), w20000(20000, 'W');
  const std::vector<Case> cases = {
      {"text \"(c) vellum\", size 32, 0 deg (normal call)", true, "(c) vellum", 32, 0.0f, 1.0f, 4},
      {"text 2,000 W, size 32, 45 deg", true, w2000, 32, 45.0f, 1.0f, 4},
      {"text 4,000 W, size 32, 45 deg", true, w4000, 32, 45.0f, 1.0f, 4},
      {"text 4,000 W, size 32, 45 deg, tiled", true, w4000, 32, 45.0f, 1.0f, 5},
      {"text W, size 20000, 45 deg", true, "W", 20000, 45.0f, 1.0f, 4},
      {"text W, size 20000, 45 deg, tiled", true, "W", 20000, 45.0f, 1.0f, 5},
      {"text 20,000 W, size 40, 0 deg", true, w20000, 40, 0.0f, 1.0f, 4},
      {"logo 16 x 16, scale 4000", false, "", 0, 0.0f, 4000.0f, 4},
      {"logo 16 x 16, scale 4000, tiled", false, "", 0, 0.0f, 4000.0f, 5},
  };
  printf("| arguments | input | result | peak RSS (MiB) | time (s) |\n");
  printf("|---|---|---|---|---|\n");
  for (const Case &c : cases) {
    measure(c, dir + "/in64x48.png", "64 x 48", mark, out, cap);
    measure(c, dir + "/in16x16.png", "16 x 16", mark, out, cap);
  }
  return 0;
}
CPP

c++ -std=c++17 -O1 -I"$stb" -I"$root/src" -I"$root/bench" "$work/measure.cpp" \
  -L"$build" -lvellum -Wl,-rpath,"$build" -lm -o "$work/measure"
"$work/measure" "$work" "$cap"
