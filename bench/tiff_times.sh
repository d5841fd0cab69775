#!/usr/bin/env bash
# Decode and encode time of vellum's TIFF coder against libvips and tiffcp,
# on one core, for vellum-make-sample's 4096 x 4096 synthetic photo written
# as a deflate TIFF (horizontal predictor) by ImageMagick; with the sizes of
# every output. Times are the best of RUNS.
#
#   vellum   decode from memory, encode into memory (bench/tiff_time.cpp,
#            built here against libtiff; RGB, deflate, predictor 2)
#   vips     vips copy in.tif out.tif[compression=deflate,predictor=horizontal],
#            VIPS_CONCURRENCY=1 (decode and encode together, with file I/O)
#   tiffcp   tiffcp -c zip:2 (decode and encode together, with file I/O)
#
# With BEFORE=other/build, a TIFF to TIFF job of the tool (a corner text)
# is also timed on the same file for both builds, interleaved, JOB_RUNS
# rounds: the best and the median wall time of each, and whether their
# outputs are the same bytes.
#
# Usage: bench/tiff_times.sh [BUILD_DIR]   (default: build)
#   RUNS=3 WIDTH=4096 HEIGHT=4096 SEED=7 BEFORE= JOB_RUNS=7
# Needs libtiff-dev (pkg-config libtiff-4), ImageMagick; libvips-tools and
# libtiff-tools are optional. This script installs nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
job_runs=${JOB_RUNS:-7}
runs=${RUNS:-3}
width=${WIDTH:-4096}
height=${HEIGHT:-4096}
seed=${SEED:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/vellum-make-sample" "$work/sample.png" "$width" "$height" "$seed" >/dev/null
convert "$work/sample.png" -alpha off -compress zip -define tiff:predictor=2 "$work/in.tif"
g++ -O3 -std=c++20 -DVELLUM_HAVE_LIBTIFF=1 -I"$root/src" "$root/bench/tiff_time.cpp" \
  "$root/src/decode_tiff.cpp" "$root/src/encode_tiff.cpp" "$root/src/lazy_lib.cpp" \
  -o "$work/tiff_time" \
  $(pkg-config --cflags --libs libtiff-4)

best() {  # best wall seconds of RUNS runs of a command
  local b=
  for _ in $(seq "$runs"); do
    local s e
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    b=$(echo "$s $e ${b:-1e9}" | awk '{d=$2-$1; print (d<$3)?d:$3}')
  done
  echo "$b"
}

echo "input: ${width}x${height} RGB, ImageMagick deflate+predictor, $(stat -c %s "$work/in.tif") bytes"
"$work/tiff_time" "$work/in.tif" "$runs" "$work/vellum.tif"
if command -v vips >/dev/null; then
  t=$(VIPS_CONCURRENCY=1 best vips copy "$work/in.tif" \
      "$work/vips.tif[compression=deflate,predictor=horizontal]")
  echo "vips copy (decode+encode) $t s  $(stat -c %s "$work/vips.tif") bytes"
fi
if command -v tiffcp >/dev/null; then
  t=$(best tiffcp -c zip:2 "$work/in.tif" "$work/tiffcp.tif")
  echo "tiffcp -c zip:2 (decode+encode) $t s  $(stat -c %s "$work/tiffcp.tif") bytes"
fi

if [ -n "$before" ]; then
  declare -A times
  for ((r = 0; r < job_runs; r++)); do
    for b in "$before" "$build"; do
      rm -f "$work/job.tif"
      s=$(date +%s.%N)
      LD_LIBRARY_PATH=$b "$b/bin/vellum" text "$work/in.tif" "$work/job.tif" '(c) 2026 Example' \
        --size 32 >/dev/null
      e=$(date +%s.%N)
      times[$b]+="$(echo "$s $e" | awk '{print $2 - $1}') "
      cp "$work/job.tif" "$work/job-$([ "$b" = "$before" ] && echo before || echo after).tif"
    done
  done
  for b in "$before" "$build"; do
    name=$([ "$b" = "$before" ] && echo before || echo after)
    echo "${times[$b]}" | tr ' ' '\n' | sed '/^$/d' | sort -g |
      awk -v n="$name" '{ t[NR] = $1 } END {
        printf "job tiff-tiff %-6s best %.3f s  median %.3f s\n", n, t[1], t[int((NR + 1) / 2)] }'
  done
  if cmp -s "$work/job-before.tif" "$work/job-after.tif"; then echo "outputs: same"
  else echo "outputs: DIFFER"; fi
fi
