// Times one corner stamp on a JPEG in memory (decode, stamp, encode at
// quality 92, through vellum_stamp_memory), plain and with effects,
// interleaved: plain, stroke + shadow, stroke + shadow + box, color=auto,
// and again, RUNS times; prints each setting's median and its difference
// from the plain stamp's. See bench/effects_time.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vellum.h"

// Reads the whole file into memory, builds one settings object per option set, then times
// vellum_stamp_memory on the same input bytes with each object in turn. objects[k] belongs to
// settings[k], and that shared index is how a time finds its row in the table. Reading the file
// and setting the options stay outside the clock. Setup failures return 2, a failed stamp 1.
int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s INPUT.jpg [RUNS]\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) return 2;
  std::vector<unsigned char> in;
  // c is an int so that a byte of 0xFF, read as 255, stays distinct from EOF and does not end the
  // loop early.
  for (int c; (c = fgetc(f)) != EOF;) in.push_back(static_cast<unsigned char>(c));
  fclose(f);
  const int runs = argc > 2 ? atoi(argv[2]) : 7;
  struct Setting {
    const char *name;
    std::vector<std::pair<const char *, const char *>> set;
    std::vector<double> ms;
  };
  std::vector<Setting> settings = {
      {"plain", {}, {}},
      {"stroke 5% + shadow 4%,4%,8%", {{"stroke", "5%"}, {"shadow", "4%,4%,8%"}}, {}},
      {"stroke + shadow + box", {{"stroke", "5%"}, {"shadow", "4%,4%,8%"}, {"box", "yes"}, {"box-opacity", "0.5"}}, {}},
      {"color=auto (stroke 6%)", {{"color", "auto"}}, {}},
  };
  std::vector<vellum_settings *> objects;
  for (const Setting &s : settings) {
    vellum_settings *o = vellum_settings_new();
    vellum_set(o, "text", "(c) 2026 Example Studio");
    vellum_set(o, "size", "3%");
    vellum_set(o, "opacity", "0.8");
    for (const auto &kv : s.set)
      if (!vellum_set(o, kv.first, kv.second)) return fprintf(stderr, "%s\n", vellum_last_error()), 2;
    objects.push_back(o);
  }
  for (int r = 0; r <= runs; ++r)  // run 0 warms up
    for (size_t k = 0; k < settings.size(); ++k) {
      void *out = nullptr;
      size_t n = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (!vellum_stamp_memory(objects[k], in.data(), in.size(), &out, &n))
        return fprintf(stderr, "%s\n", vellum_last_error()), 1;
      const auto t1 = std::chrono::steady_clock::now();
      // The output buffer is released after the second clock reading, so that freeing it is not
      // timed.
      vellum_free(out);
      if (r > 0) settings[k].ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The baseline is taken by position, so the plain setting must stay first in the list. Medians
  // are compared with the plain median and minimums with the plain minimum: 112.5 ms against 100.0
  // prints as +12.5, and the plain row itself shows +0.0.
  const double plain = median(settings[0].ms);
  const double plain_min = *std::min_element(settings[0].ms.begin(), settings[0].ms.end());
  printf("%-32s %10s %10s %10s %10s   (%d interleaved runs)\n", "corner stamp, 3% text", "median ms",
         "vs plain", "min ms", "vs plain", runs);
  for (const Setting &s : settings) {
    const double m = median(s.ms), lo = *std::min_element(s.ms.begin(), s.ms.end());
    printf("%-32s %10.1f %+10.1f %10.1f %+10.1f\n", s.name, m, m - plain, lo, lo - plain_min);
  }
  for (vellum_settings *o : objects) vellum_settings_free(o);
  return 0;
}
