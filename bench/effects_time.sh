#!/usr/bin/env bash
# The cost of the effects on a 16.7-megapixel JPEG: one corner stamp, plain
# and stroked + shadowed (and boxed, and in automatic colour), each a whole
# vellum_stamp_memory call (decode, stamp, encode at quality 92), on one
# core, medians of interleaved runs (bench/effects_time.cpp).
#
#   bench/effects_time.sh [BUILD_DIR [BENCH_BUILD_DIR]]     (default: build)
# With a build configured with -DVELLUM_BUILD_BENCHMARKS=ON as the second
# folder, it also times the stamp stage alone (bench/effects_stamp_time.cpp).
#   CPU=2 RUNS=9 WIDTH=5000 HEIGHT=3340
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench_build=${2:-}
cpu=${CPU:-2}
runs=${RUNS:-9}
width=${WIDTH:-5000}
height=${HEIGHT:-3340}
for f in "$build/libvellum.so" "$build/bin/vellum-make-sample" "$build/bin/vellum"; do
  [ -e "$f" ] || { echo "missing $f: run scripts/build.sh" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-effects-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bin/vellum-make-sample" "$work/photo.jpg" "$width" "$height" 3
${CXX:-g++} -std=c++17 -O2 -I"$root/src" "$root/bench/effects_time.cpp" -L"$build" \
  -Wl,-rpath,"$build" -lvellum -o "$work/effects_time"
echo "$width x $height JPEG in and out (quality 92), core $cpu"
taskset -c "$cpu" "$work/effects_time" "$work/photo.jpg" "$runs"
# The same pixels as BMP in and out: little else than the stamp is timed.
"$build/bin/vellum" text "$work/photo.jpg" "$work/photo.bmp" x --opacity 0
echo "$width x $height BMP in and out, core $cpu"
taskset -c "$cpu" "$work/effects_time" "$work/photo.bmp" "$runs"
if [ -n "$bench_build" ] && [ -x "$bench_build/bench/vellum_effects_stamp_time" ]; then
  taskset -c "$cpu" "$bench_build/bench/vellum_effects_stamp_time" "$runs"
fi
