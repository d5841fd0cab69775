#!/usr/bin/env bash
# Decode time of one photo-like HEIC (default 4096 x 4096, 16.7 MP) to 8-bit
# RGBA: vellum's decoder in memory (best of RUNS), libvips' `vips copy` to
# its own format on one thread (VIPS_CONCURRENCY=1) and heif-convert to PNG
# (whole processes, best of RUNS; heif-convert's time includes its PNG
# write, so ImageMagick's write of the same PNG is shown for scale).
#
# Then the tool's corner-text job from that HEIC into JPEG and PNG (whole
# processes, best of RUNS), and with BEFORE=other/build that build's too,
# the two run interleaved.
#
# Usage: bench/heif_times.sh [BUILD_DIR]    (default: build)
#   SIZE=4096 QUALITY=50 RUNS=3 KEEP=0 BEFORE=
# Needs bin/vellum-make-sample in BUILD_DIR, libheif-dev, heif-enc and
# ImageMagick's convert; vips is skipped with a note when missing
# (Debian: libheif-examples imagemagick libvips-tools).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size=${SIZE:-4096}
quality=${QUALITY:-50}
runs=${RUNS:-3}
for t in heif-enc heif-convert convert pkg-config; do
  command -v "$t" >/dev/null || { echo "heif_times: $t not found" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-heif-bench-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi

timer=$work/heif_decode_time
# shellcheck disable=SC2046
c++ -std=c++20 -O3 -ffp-contract=off -fexceptions -w -DVELLUM_HAVE_LIBHEIF=1 -I"$root/src" \
  -I"$root/tests/support" -I"$root/third_party/stb" -I"$build/generated" \
  $(pkg-config --cflags libheif) "$root/bench/heif_decode_time.cpp" "$root"/src/*.cpp "$root"/src/dsp/*.cpp \
  -o "$timer" $(pkg-config --libs libheif) -lm

"$build/bin/vellum-make-sample" "$work/photo.jpg" "$size" "$size" 7
convert "$work/photo.jpg" "$work/photo.png"
heif-enc -q "$quality" -o "$work/photo.heic" "$work/photo.png" >/dev/null
bytes=$(stat -c %s "$work/photo.heic")
echo "photo.heic: ${size}x${size}, quality $quality, $bytes bytes"

# Best wall time of RUNS runs of a command, in seconds.
best() {
  local b="" t
  for _ in $(seq "$runs"); do
    /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>&1
    t=$(tail -n1 "$work/time")
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}

printf '%-36s %8s\n' decoder seconds
printf '%-36s %8s\n' "vellum decode_heif (in memory)" "$("$timer" "$work/photo.heic" "$runs" | cut -d' ' -f2)"
if command -v vips >/dev/null; then
  printf '%-36s %8s\n' "vips copy .v (VIPS_CONCURRENCY=1)" \
    "$(VIPS_CONCURRENCY=1 best vips copy "$work/photo.heic" "$work/out.v")"
else
  echo "vips not found: skipped (libvips-tools)"
fi
printf '%-36s %8s\n' "heif-convert to PNG" "$(best heif-convert "$work/photo.heic" "$work/out.png")"
printf '%-36s %8s\n' "ImageMagick PNG write, same pixels" "$(best convert "$work/photo.png" "$work/again.png")"

# The tool's job, each build with its own library, interleaved run by run.
builds=("$build")
[ -n "${BEFORE:-}" ] && builds=("$(cd "$BEFORE" && pwd)" "$build")
for out in jpg png; do
  declare -A tbest=()
  for _ in $(seq "$runs"); do
    for b in "${builds[@]}"; do
      LD_LIBRARY_PATH=$b /usr/bin/time -f %e -o "$work/time" "$b/bin/vellum" text \
        "$work/photo.heic" "$work/out.$out" '(c) 2026 Example' --size 32 >/dev/null 2>&1
      t=$(tail -n1 "$work/time")
      if [ -z "${tbest[$b]:-}" ] || awk "BEGIN{exit !($t < ${tbest[$b]})}"; then tbest[$b]=$t; fi
    done
  done
  for b in "${builds[@]}"; do
    printf '%-36s %8s\n' "vellum text to .$out ($(basename "$b"))" "${tbest[$b]}"
  done
  unset tbest
done
