#!/usr/bin/env bash
# AVIF decode and encode time, one thread, on a 4096 x 4096 photo-like
# image (vellum-make-sample), against avifenc/avifdec (-j 1) and libvips
# (VIPS_CONCURRENCY=1, heifsave through libheif's AV1 encoder), and the
# file sizes at equal quality. The source AVIF is avifenc's lossless file of
# the sample; every encoder codes the same pixels.
#
# With BEFORE=other/build, the tool's corner-text job from AVIF into PNG and
# into JPEG (the band path where the build has one) is timed for both
# builds, interleaved, best of RUNS, on the file bench/peak_memory.sh makes
# (4:4:4) and on the 4:2:0 file above, with whether their outputs are the
# same bytes.
#
# Usage: bench/avif_times.sh [BUILD_DIR]     (default: build)
#   SIZE=4096 QUALITY=60 SPEED=6 RUNS=3 KEEP=0 BEFORE=
# Needs libavif-dev and libavif-bin; libvips-tools is optional. This script
# installs nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
size=${SIZE:-4096}
quality=${QUALITY:-60}
speed=${SPEED:-6}
runs=${RUNS:-3}
make_sample=$build/bin/vellum-make-sample
[ -x "$make_sample" ] || { echo "build the project first" >&2; exit 1; }
command -v avifenc >/dev/null && command -v avifdec >/dev/null ||
  { echo "needs avifenc and avifdec (libavif-bin)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-avif-bench-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi

timer=$work/avif_time
# shellcheck disable=SC2046
c++ -std=c++20 -O3 -ffp-contract=off -w -DVELLUM_HAVE_LIBAVIF=1 -I"$root/src" \
  $(pkg-config --cflags libavif) "$root/bench/avif_time.cpp" "$root/src/decode_avif.cpp" \
  "$root/src/encode_avif.cpp" "$root/src/lazy_lib.cpp" -o "$timer" $(pkg-config --libs libavif)

best() {  # best wall seconds of RUNS runs of a command
  local b=999999 t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc -l); b=$(echo "if ($t < $b) $t else $b" | bc -l)
  done
  printf '%.3f' "$b"
}

"$make_sample" "$work/sample.png" "$size" "$size" 7
avifenc -j 1 -l "$work/sample.png" "$work/lossless.avif" >/dev/null
# The same quantizer for avifenc as vellum's mapping of QUALITY.
q=$(( ((100 - quality) * 63 + 50) / 100 ))
avifenc -j 1 -s "$speed" -y 420 --min "$q" --max "$q" "$work/sample.png" "$work/ref.avif" >/dev/null

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "libavif $(pkg-config --modversion libavif); ${size}x${size}; quality $quality" \
     "(quantizer $q), speed $speed; decode best of $runs, encode once"
echo
echo "== decode of avifenc's 4:2:0 file ($(stat -c %s "$work/ref.avif") bytes)"
"$timer" decode "$work/ref.avif" "$runs"
echo "avifdec -j 1 (to PNG, includes the PNG write): $(best avifdec -j 1 "$work/ref.avif" "$work/d.png") s"
if command -v vips >/dev/null; then
  echo "vips (to raw .v): $(VIPS_CONCURRENCY=1 best vips copy "$work/ref.avif" "$work/d.v") s"
fi
echo
echo "== encode"
"$timer" encode "$work/lossless.avif" "$quality" "$speed" "$work/vellum.avif"
t0=$(date +%s.%N)
avifenc -j 1 -s "$speed" -y 420 --min "$q" --max "$q" "$work/sample.png" "$work/avifenc.avif" >/dev/null
t1=$(date +%s.%N)
printf 'avifenc -j 1 (includes the PNG read): %.3f s, %d bytes\n' "$(echo "$t1 - $t0" | bc -l)" \
  "$(stat -c %s "$work/avifenc.avif")"
if command -v vips >/dev/null; then
  t0=$(date +%s.%N)
  if VIPS_CONCURRENCY=1 vips copy "$work/sample.png" \
       "$work/vips.avif[Q=$quality,compression=av1,effort=$(( 9 - speed * 9 / 10 ))]" 2>/dev/null; then
    t1=$(date +%s.%N)
    printf 'vips heifsave Q=%d (includes the PNG read): %.3f s, %d bytes\n' "$quality" \
      "$(echo "$t1 - $t0" | bc -l)" "$(stat -c %s "$work/vips.avif")"
  else
    echo "vips: its libheif has no AV1 encoder"
  fi
fi

[ -n "$before" ] || exit 0
echo
echo "== the tool, AVIF in: before ($before) and after ($build), best of $runs, interleaved"
avifenc --min 20 --max 30 -s 8 "$work/sample.png" "$work/s444.avif" >/dev/null 2>&1
tool() {  # wall seconds of one run of BUILD's tool: BUILD IN OUT
  local t0 t1
  t0=$(date +%s.%N)
  LD_LIBRARY_PATH=$1 "$1/bin/vellum" text "$2" "$3" '(c) 2026 Example' --size 32 >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
printf '%-22s %10s %10s %8s  %s\n' job before_s after_s ratio output
for input in s444 ref; do
  for ext in png jpg; do
    b=999 a=999
    for _ in $(seq "$runs"); do
      t=$(tool "$before" "$work/$input.avif" "$work/before.$ext"); b=$(echo "if ($t < $b) $t else $b" | bc -l)
      t=$(tool "$build" "$work/$input.avif" "$work/after.$ext"); a=$(echo "if ($t < $a) $t else $a" | bc -l)
    done
    same=DIFFERS
    cmp -s "$work/before.$ext" "$work/after.$ext" && same=same
    printf '%-22s %10.3f %10.3f %8.3f  %s\n' "$input.avif -> $ext" "$b" "$a" \
      "$(echo "$a / $b" | bc -l)" "$same"
  done
done
