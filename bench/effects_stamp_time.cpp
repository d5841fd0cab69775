// The stamp stage alone (stamp_text on a decoded image, no decode or
// encode): one corner stamp on a 16.7-megapixel picture, plain and with
// effects, interleaved, medians and minimums of RUNS runs. The picture is
// restored between runs. Run by bench/effects_time.sh when the benchmark
// build has it.
#include "internals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Draws an opaque RGBA gradient picture, turns each option set into a job once, then times
// stamp_text by itself on a fresh copy of the picture. Rounds are the outer loop, so a slow spell
// of the machine is shared among the settings rather than falling on one. A failure while
// preparing returns 2 and a failed stamp returns 1.
int main(int argc, char **argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 9;
  const int W = 5000, H = 3340;
  if (!ensure_font_ready()) return 2;
  std::vector<unsigned char> photo(size_t(W) * H * 4), work;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      unsigned char *p = &photo[(size_t(y) * W + x) * 4];
      p[0] = uint8_t(x * 255 / W), p[1] = uint8_t(y * 255 / H), p[2] = uint8_t((x ^ y) & 255), p[3] = 255;
    }
  struct Setting {
    const char *name;
    std::vector<std::pair<const char *, const char *>> set;
    std::vector<double> ms;
    job j;
    vellum_settings *s;
  };
  std::vector<Setting> settings = {
      {"plain", {}, {}, {}, nullptr},
      {"stroke 5% + shadow 4%,4%,8%", {{"stroke", "5%"}, {"shadow", "4%,4%,8%"}}, {}, {}, nullptr},
      {"stroke + shadow + box", {{"stroke", "5%"}, {"shadow", "4%,4%,8%"}, {"box", "yes"}, {"box-opacity", "0.5"}}, {}, {}, nullptr},
      {"color=auto (stroke 6%)", {{"color", "auto"}}, {}, {}, nullptr},
  };
  for (Setting &s : settings) {
    s.s = settings_new();
    settings_set(s.s, "text", "(c) 2026 Example Studio");
    settings_set(s.s, "size", "3%");
    settings_set(s.s, "opacity", "0.8");
    for (const auto &kv : s.set)
      if (!settings_set(s.s, kv.first, kv.second)) return fprintf(stderr, "%s\n", s_err), 2;
    settings_job(*s.s, &s.j);
  }
  // One round more than asked for: with runs at 9 each setting is stamped ten times, and round 0
  // is left out of the figures.
  for (int r = 0; r <= runs; ++r)
    for (Setting &s : settings) {
      // Copied before the clock starts, since img points into work and a stamp left there would be
      // stamped over in the next pass.
      work = photo;
      rgba_image img = {W, H, work.data()};
      const auto t0 = std::chrono::steady_clock::now();
      if (!stamp_text(&img, s.j)) return fprintf(stderr, "%s\n", s_err), 1;
      const auto t1 = std::chrono::steady_clock::now();
      if (r > 0) s.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values: of 8 it takes index 4, the
    // fifth smallest.
    return v[v.size() / 2];
  };
  printf("%-32s %10s %10s   (stamp stage only, 5000 x 3340, %d interleaved runs)\n", "corner stamp, 3% text",
         "median ms", "min ms", runs);
  for (Setting &s : settings) {
    printf("%-32s %10.2f %10.2f\n", s.name, median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()));
    settings_free(s.s);
  }
  return 0;
}
