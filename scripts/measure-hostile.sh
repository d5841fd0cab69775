#!/usr/bin/env bash
# Measures the peak memory and time of single vellum calls on hostile inputs:
# files of a few bytes whose headers claim huge images (the test suite's
# table, then every format at 16384 x 16384 and 23170 x 23170), complete
# files of about 1 KB that honestly hold millions of pixels, truncated files
# of every format, and paths that are not files; each written into every
# output format.
#
#   scripts/measure-hostile.sh [BUILD_DIR]     default: <repo>/build
#
# Builds a small driver against BUILD_DIR's libvellum.so (any build of the
# library: the fixtures come from this checkout); each call runs in a child
# process, whose peak resident set (getrusage ru_maxrss), peak address space
# (VmPeak), wall and CPU time are reported. The huge claims are measured
# with vellum_text only, the other rows with both operations. Each call
# writes every output format in turn (JPEG, PNG, BMP, WebP, AVIF, TIFF) into
# a temporary folder; a format the build lacks shows its refusal.
#
# Environment:
#   VELLUM_MEASURE_FORMATS    the output extensions to write, separated by
#                             spaces (default "jpg png bmp webp avif tiff")
#   VELLUM_MEASURE_LIMIT_MB   address-space limit of each call (default 8192),
#                             so that a build without the checks cannot take
#                             the whole machine; a call that hits it fails
#                             with the decoder's out-of-memory reason
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -f "$build/libvellum.so" ] || { echo "measure-hostile: no libvellum.so in $build" >&2; exit 2; }

# The stb headers the build used (the fetched copy or the system's).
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
#include "seed_images.h"

#include <sys/stat.h>
#include <zlib.h>

#include <string>

static void save(const std::string &p, const seeds::Bytes &b) {
  FILE *f = fopen(p.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size()) { perror(p.c_str()); _exit(2); }
  fclose(f);
}

struct Row {
  std::string label, bytes, claims, input, output;
  bool text_only;
};

// A complete Softimage PIC of one colour: each row one mixed-RLE run.
static seeds::Bytes flat_pic(unsigned w, unsigned h) {
  seeds::Bytes b = seeds::huge_pic(w, h);
  b[b.size() - 2] = 2;
  for (unsigned y = 0; y < h; ++y) {
    b.push_back(128);
    seeds::put16be(b, w);
    b.insert(b.end(), {200, 150, 100, 255});
  }
  return b;
}

// A complete 1-bit grey PNG of one colour, deflated by zlib at level 9.
static seeds::Bytes flat_png_1bit(uint32_t w, uint32_t h) {
  std::vector<unsigned char> raw(size_t(1 + (w + 7) / 8) * h, 0);
  uLongf len = compressBound(raw.size());
  seeds::Bytes z(len);
  compress2(z.data(), &len, raw.data(), raw.size(), 9);
  z.resize(len);
  seeds::Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr;
  seeds::put32be(ihdr, w);
  seeds::put32be(ihdr, h);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
  seeds::put_chunk(b, "IHDR", ihdr);
  seeds::put_chunk(b, "IDAT", z);
  seeds::put_chunk(b, "IEND", {});
  return b;
}

static rlim_t s_limit = rlim_t(8192) << 20;

// Runs one call in a child and prints its table line.
static void measure(const Row &row, int call, const std::string &mark, const std::string &dir,
                    const std::string &format) {
  const call_cost cost = measure_call(
      [&] {
        return call == 0 ? vellum_text(row.input.c_str(), row.output.c_str(), "(c) vellum", 32, 4,
                                       0.5f, 0.0f, 255, 255, 255)
                         : vellum_image(row.input.c_str(), row.output.c_str(), mark.c_str(), 4,
                                        0.5f, 1.0f);
      },
      s_limit);
  std::string result, text;
  if (cost.reported) {
    result = cost.rc == 1 ? "1" : "0";
    text = cost.message;
    size_t at;
    while ((at = text.find(dir + "/")) != std::string::npos) text.erase(at, dir.size() + 1);
    if (text.size() > 90) text = text.substr(0, 87) + "...";
  } else {
    result = cost.signal ? "killed by signal " + std::to_string(cost.signal) : "no result";
  }
  printf("| %s | %s | %s | %s | %s | %s | %s | %.1f | %.1f | %.2f | %.2f |\n", row.label.c_str(),
         row.bytes.c_str(), row.claims.c_str(), call == 0 ? "vellum_text" : "vellum_image",
         format.c_str(), result.c_str(), text.empty() ? "\"\"" : text.c_str(), cost.rss_mib,
         cost.vm_peak_mib, cost.seconds, cost.cpu_seconds);
  fflush(stdout);
  unlink(row.output.c_str());
}

int main(int argc, char **argv) {
  const std::string dir = argv[1];
  if (const char *mb = getenv("VELLUM_MEASURE_LIMIT_MB")) s_limit = rlim_t(atol(mb)) << 20;
  const std::string mark = dir + "/mark.png", small = dir + "/small.png", out = dir + "/out";
  save(mark, seeds::png(8, 8));
  save(small, seeds::png(64, 48));
  std::vector<Row> rows;
  rows.push_back({"small.png (reference)", "274", "64 x 48", small, out, false});
  std::vector<seeds::HugeFile> huge = seeds::huge_files();
  for (unsigned side : {16384u, 23170u})
    for (seeds::HugeFile &f : seeds::huge_grid(side)) huge.push_back(f);
  for (const seeds::HugeFile &f : huge) {
    save(dir + "/" + f.name, f.bytes);
    rows.push_back({f.name, std::to_string(f.bytes.size()), f.claimed, dir + "/" + f.name, out, true});
  }
  for (const auto &f : {std::make_pair(std::string("flat.pic"), flat_pic(65535, 127)),
                        std::make_pair(std::string("flat-1bit.png"), flat_png_1bit(16384, 480))}) {
    save(dir + "/" + f.first, f.second);
    const std::string claims = f.first == "flat.pic" ? "65535 x 127 RGBA" : "16384 x 480 grey, 1 bit";
    rows.push_back({"complete " + f.first, std::to_string(f.second.size()), claims,
                    dir + "/" + f.first, out, false});
  }
  for (const auto &img : seeds::all_images()) {
    const std::string p = dir + "/half-" + img.first;
    const size_t n = img.second.size() / 2;
    save(p, seeds::Bytes(img.second.begin(), img.second.begin() + n));
    rows.push_back({"first half of " + img.first, std::to_string(n), "", p, out, false});
  }
  const std::string folder = dir + "/folder", fifo = dir + "/fifo";
  mkdir(folder.c_str(), 0755);
  mkfifo(fifo.c_str(), 0644);
  std::string long_path = dir;
  while (long_path.size() < 4096) long_path += "/abcdefghij";
  long_path.resize(4096);
  rows.push_back({"input is a folder", "", "", folder, out, false});
  rows.push_back({"input is a FIFO", "", "", fifo, out, false});
  rows.push_back({"input is /dev/zero", "", "", "/dev/zero", out, false});
  rows.push_back({"input path of 4096 characters", "", "", long_path, out, false});
  rows.push_back({"output path of 4096 characters", "", "", small, long_path, false});
  rows.push_back({"output in a missing folder", "", "", small, dir + "/missing/out.png", false});
  rows.push_back({"output is a folder", "", "", small, folder, false});
  rows.push_back({"output in /proc", "", "", small, "/proc/vellum-out.png", false});

  std::vector<std::string> formats;
  const char *list = getenv("VELLUM_MEASURE_FORMATS");
  for (const char *p = list ? list : "jpg png bmp webp avif tiff"; *p;) {
    const size_t n = strcspn(p, " ");
    if (n) formats.emplace_back(p, n);
    p += n + (p[n] != 0);
  }
  printf("| input | bytes | header claims | call | output | result | message | peak RSS (MiB) | peak VM (MiB) | time (s) | CPU (s) |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row &row : rows)
    for (int call = 0; call < (row.text_only ? 1 : 2); ++call) {
      if (row.output != out) {  // an output path that cannot be written: once
        measure(row, call, mark, dir, "-");
        continue;
      }
      for (const std::string &format : formats) {
        Row r = row;
        r.output = out + "." + format;
        measure(r, call, mark, dir, format);
      }
    }
  return 0;
}
CPP

c++ -std=c++17 -O1 -I"$stb" -I"$root/fuzz" -I"$root/src" -I"$root/bench" "$work/measure.cpp" \
  -L"$build" -lvellum -Wl,-rpath,"$build" -lz -lm -o "$work/measure"
"$work/measure" "$work"
