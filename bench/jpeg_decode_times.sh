#!/usr/bin/env bash
# JPEG decoding time, one core: stb_image, the library's decoder (whole
# image and 16-row bands) and libjpeg-turbo, in-process, medians of
# interleaved rounds, on photo-like pictures of 1, 16.7 and 50 MP written by
# cjpeg at quality 90 as 4:2:0, 4:4:4 and progressive 4:2:0.
#
#   bench/jpeg_decode_times.sh [BUILD [CPU [ROUNDS]]]
#
# BUILD is a built tree (default: build; it provides vellum-make-sample);
# CPU the core to pin to (default 2). Needs libjpeg-turbo's headers and cjpeg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cpu=${2:-2}
rounds=${3:-5}
make_sample=$build/bin/vellum-make-sample
[ -x "$make_sample" ] && [ -d "$build/generated" ] || { echo "build the project first" >&2; exit 1; }
command -v cjpeg >/dev/null || { echo "needs cjpeg (Debian: libjpeg-turbo-progs)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-jpeg-decode-XXXXXX")
trap 'rm -rf "$work"' EXIT
timer=$work/jpeg_decode_time
c++ -std=c++20 -O2 -ffp-contract=off -w -I"$root/src" -I"$root/tests/support" \
  -I"$root/third_party/stb" -I"$build/generated" "$root/bench/jpeg_decode_time.cpp" \
  "$root"/src/*.cpp "$root"/src/dsp/*.cpp -o "$timer" $(pkg-config --libs libjpeg) -lm -lpthread

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-), pinned to core $cpu"
echo "Medians of $rounds interleaved rounds, seconds (ratio: vellum / the other)"
printf '%-22s %9s %9s %9s %9s %8s %8s\n' picture stb vellum bands16 turbo vs_stb vs_turbo
for size in "1000 1000" "4096 4096" "8660 5774"; do
  read -r w h <<<"$size"
  "$make_sample" "$work/p.png" "$w" "$h" 7 >/dev/null
  convert "$work/p.png" "$work/p.ppm" 2>/dev/null || { echo "needs ImageMagick" >&2; exit 1; }
  mp=$(awk -v a="$w" -v b="$h" 'BEGIN{printf "%.1f", a*b/1e6}')
  for kind in 420 444 prog420; do
    case $kind in
      420) opt=(-quality 90 -sample 2x2) ;;
      444) opt=(-quality 90 -sample 1x1) ;;
      prog420) opt=(-quality 90 -sample 2x2 -progressive) ;;
    esac
    cjpeg "${opt[@]}" -outfile "$work/p.jpg" "$work/p.ppm"
    out=$(taskset -c "$cpu" "$timer" "$work/p.jpg" "$rounds")
    s=$(awk '$1=="stb_image"{print $2}' <<<"$out")
    v=$(awk '$1=="vellum"{print $2}' <<<"$out")
    b=$(awk '$1=="vellum_bands16"{print $2}' <<<"$out")
    t=$(awk '$1=="libjpeg-turbo"{print $2}' <<<"$out")
    printf '%-22s %9s %9s %9s %9s %8.2f %8.2f\n' "${mp}MP $kind" "$s" "$v" "$b" "$t" \
      "$(awk -v a="$v" -v b="$s" 'BEGIN{print a/b}')" "$(awk -v a="$v" -v b="$t" 'BEGIN{print a/b}')"
  done
done
