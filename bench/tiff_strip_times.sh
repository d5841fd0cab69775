#!/usr/bin/env bash
# Wall time of a corner-text job on a TIFF of one LZW (or, with
# COMPRESS=zip, deflate) strip made by ImageMagick, vellum-make-sample's photo of WIDTH x HEIGHT, into
# TIFF and into JPEG: this build and BEFORE's interleaved, JOB_RUNS rounds;
# the best and the median of each, and whether the outputs are the same
# bytes.
#
# Usage: BEFORE=other/build bench/tiff_strip_times.sh [BUILD_DIR]   (default: build)
#   JOB_RUNS=7 WIDTH=4096 HEIGHT=4096 SEED=7 COMPRESS=lzw
# Needs ImageMagick's convert. This script installs nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -n "${BEFORE:-}" ] || { echo "set BEFORE to the build to compare with" >&2; exit 2; }
before=$(cd "$BEFORE" && pwd)
runs=${JOB_RUNS:-7}
width=${WIDTH:-4096}
height=${HEIGHT:-4096}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/vellum-make-sample" "$work/s.png" "$width" "$height" "${SEED:-7}" >/dev/null
compress=${COMPRESS:-lzw}
convert "$work/s.png" -compress "$compress" -define tiff:rows-per-strip="$height" "$work/s1.tif"
echo "input: ${width}x${height} RGB, one $compress strip, $(stat -c %s "$work/s1.tif") bytes;" \
     "load $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for out in o.tif o.jpg; do
  declare -A times=()
  for ((r = 0; r < runs; r++)); do
    for b in "$before" "$build"; do
      s=$(date +%s.%N)
      LD_LIBRARY_PATH=$b "$b/bin/vellum" text "$work/s1.tif" "$work/$r.$(basename "$b").$out" \
        '(c) 2026 Example' --size 32 >/dev/null
      e=$(date +%s.%N)
      times[$b]+="$(echo "$s $e" | awk '{print $2-$1}') "
    done
  done
  same=same
  cmp -s "$work/0.$(basename "$before").$out" "$work/0.$(basename "$build").$out" || same=DIFFERS
  for b in "$before" "$build"; do
    t=$(echo "${times[$b]}" | tr ' ' '\n' | grep . )
    printf '%-8s %-40s best %6.3f s  median %6.3f s\n' "$out" "$b" \
      "$(echo "$t" | sort -g | head -1)" "$(echo "$t" | median)"
  done
  echo "$out outputs: $same"
  unset times
done
