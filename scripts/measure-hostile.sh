#!/usr/bin/env bash
# Measures the peak memory of single vellum calls on files of a few bytes
# whose headers claim huge dimensions (PNG, JPEG, BMP, PSD, HDR).
#
#   scripts/measure-hostile.sh [BUILD_DIR]     default: <repo>/build
#
# Builds a small driver against BUILD_DIR's libvellum.so; each call runs in a
# child process, whose peak resident set (getrusage ru_maxrss) is reported.
# Outputs are BMP files in a temporary folder (the BMP writer streams, so the
# figure is what decoding and stamping take).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -f "$build/libvellum.so" ] || { echo "measure-hostile: no libvellum.so in $build" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/measure.cpp" <<'CPP'
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "stb_image_write.h"
#include "seed_images.h"
#include "vellum.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

static void save(const std::string &p, const seeds::Bytes &b) {
  FILE *f = fopen(p.c_str(), "wb");
  if (!f || fwrite(b.data(), 1, b.size(), f) != b.size()) { perror(p.c_str()); _exit(2); }
  fclose(f);
}

int main(int argc, char **argv) {
  const std::string dir = argv[1];
  const std::string mark = dir + "/mark.png", small = dir + "/small.png";
  save(mark, seeds::png(8, 8));
  save(small, seeds::png(64, 48));
  printf("| file | bytes | header claims | call | result | message | peak RSS (MiB) | time (s) |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  std::vector<seeds::HugeFile> files = seeds::huge_files();
  files.insert(files.begin(), {"small.png", "64 x 48 (reference)", seeds::png(64, 48)});
  for (const seeds::HugeFile &f : files) {
    const std::string in = dir + "/" + f.name;
    save(in, f.bytes);
    for (int call = 0; call < 2; ++call) {
      const std::string out = dir + "/out.bmp";
      int pipefd[2];
      if (pipe(pipefd) != 0) return 2;
      timeval t0, t1;
      gettimeofday(&t0, nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(pipefd[0]);
        const int rc = call == 0 ? vellum_text(in.c_str(), out.c_str(), "(c) vellum", 32, 4, 0.5f,
                                               0.0f, 255, 255, 255)
                                 : vellum_image(in.c_str(), out.c_str(), mark.c_str(), 4, 0.5f, 1.0f);
        char msg[600];
        snprintf(msg, sizeof msg, "%d %s", rc, vellum_last_error());
        if (write(pipefd[1], msg, strlen(msg)) < 0) _exit(3);
        _exit(0);
      }
      close(pipefd[1]);
      char msg[600] = {0};
      ssize_t got = read(pipefd[0], msg, sizeof msg - 1);
      close(pipefd[0]);
      int status = 0;
      rusage ru;
      wait4(pid, &status, 0, &ru);
      gettimeofday(&t1, nullptr);
      const double secs = (t1.tv_sec - t0.tv_sec) + (t1.tv_usec - t0.tv_usec) / 1e6;
      std::string result, text;
      if (got > 0) {
        result = std::string(msg, 1)  == "1" ? "1" : "0";
        text = strlen(msg) > 2 ? msg + 2 : "";
        const size_t at = text.find(dir);  // show paths relative to the folder
        if (at != std::string::npos) text.erase(at, dir.size() + 1);
      } else {
        result = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "no result";
      }
      printf("| %s | %zu | %s | %s | %s | %s | %.1f | %.2f |\n", f.name.c_str(), f.bytes.size(),
             f.claimed.c_str(), call == 0 ? "vellum_text" : "vellum_image (as input)",
             result.c_str(), text.empty() ? "\"\"" : text.c_str(), ru.ru_maxrss / 1024.0, secs);
      fflush(stdout);
      unlink(out.c_str());
    }
  }
  return 0;
}
CPP

c++ -std=c++17 -O1 -I"$root/third_party/stb" -I"$root/fuzz" -I"$root/src" "$work/measure.cpp" \
  -L"$build" -lvellum -Wl,-rpath,"$build" -lm -o "$work/measure"
"$work/measure" "$work"
