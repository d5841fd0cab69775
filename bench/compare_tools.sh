#!/usr/bin/env bash
# Times a text stamp on a folder of JPEGs with four tools, on the same files
# in the same run:
#   1. vellum batch --jobs 1
#   2. vellum batch with one worker per core (its default)
#   3. ImageMagick's mogrify (one process; ImageMagick threads it itself)
#   4. a shell loop running libvips' `vips` once per file
#   5. the Python package: a thread pool over vellum.text, one thread per core
#   6. the Python package's vellum.dask on a Dask LocalCluster, one worker
#      process per core (the map only; the cluster's start-up is shown apart)
# Each tool draws the same text in Caladea (the font vellum embeds) at the
# bottom-right corner, white at half opacity, and writes JPEG at quality 92.
#
# Usage: bench/compare_tools.sh [BUILD_DIR]     (default: build)
#   COUNT=100 WIDTH=2500 HEIGHT=1600 TEXT='(c) 2026 Example' RUNS=1 KEEP=0
# BUILD_DIR must hold bin/vellum and bin/vellum-make-sample (a normal build).
# This script installs nothing. mogrify comes from the Debian package
# imagemagick and vips from libvips-tools; a tool that is missing is skipped
# with a note:  apt-get install imagemagick libvips-tools
# The Python rows use the first of $VELLUM_PYTHON, /usr/bin/python3 and python3
# that has Dask's distributed (Debian: python3-distributed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${COUNT:-100}
width=${WIDTH:-2500}
height=${HEIGHT:-1600}
text=${TEXT:-(c) 2026 Example}
runs=${RUNS:-1}
font=$root/data/Caladea-Regular.ttf
cores=$(getconf _NPROCESSORS_ONLN)

vellum=$build/bin/vellum
make_sample=$build/bin/vellum-make-sample
for f in "$vellum" "$make_sample"; do
  [ -x "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done
[ -f "$font" ] || { echo "missing $font: run scripts/fetch-deps.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-bench-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
mkdir "$work/in"

echo "Making $count JPEGs of ${width}x${height} ($(( width * height )) pixels) in $work/in"
seq 1 "$count" | xargs -P "$cores" -I{} "$make_sample" "$work/in/photo-{}.jpg" "$width" "$height" {}
cat "$work/in"/*.jpg >/dev/null  # into the page cache before any timing

# time_it NAME COMMAND...: runs the command RUNS times into a fresh
# $work/out and prints the best wall time in seconds.
results=()
time_it() {
  local name=$1; shift
  local best="" t0 t1 t
  for ((r = 0; r < runs; ++r)); do
    rm -rf "$work/out"
    mkdir "$work/out"
    t0=$(date +%s.%N)
    "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; echo "$name failed" >&2; return 1; }
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  local n
  n=$(find "$work/out" -maxdepth 1 -name '*.jpg' | wc -l)
  [ "$n" = "$count" ] || { echo "$name wrote $n of $count files" >&2; return 1; }
  results+=("$(awk -v n="$name" -v t="$best" -v c="$count" \
    'BEGIN { printf "%-44s %8.2f s %8.1f files/s", n, t, c / t }')")
}

# --size 32: the same height as the other tools' (batch's own default is 3%).
time_it "vellum batch --jobs 1" "$vellum" batch "$work/in" "$work/out" "$text" --size 32 --jobs 1
time_it "vellum batch --jobs $cores (one per core)" "$vellum" batch "$work/in" "$work/out" "$text" \
  --size 32

if command -v mogrify >/dev/null; then
  time_it "ImageMagick mogrify" mogrify -path "$work/out" -font "$font" -pointsize 32 \
    -fill 'rgba(255,255,255,0.5)' -gravity southeast -annotate +20+20 "$text" -quality 92 \
    "$work/in"/*.jpg
else
  results+=("ImageMagick mogrify: skipped (apt-get install imagemagick)")
fi

if command -v vips >/dev/null; then
  # The stamp is rendered once: a blend mask (the text's coverage at half
  # strength, placed 20 pixels from the bottom-right corner) and a white
  # image; each file is then one `vips ifthenelse --blend`.
  vips text "$work/text.v" "$text" --fontfile "$font" --font "Caladea 32" --dpi 72
  tw=$(vipsheader -f width "$work/text.v")
  th=$(vipsheader -f height "$work/text.v")
  vips embed "$work/text.v" "$work/placed.v" $(( width - tw - 20 )) $(( height - th - 20 )) \
    "$width" "$height"
  vips linear "$work/placed.v" "$work/mask.v" 0.5 0 --uchar
  vips black "$work/black.v" "$width" "$height" --bands 3
  vips linear "$work/black.v" "$work/white.v" 1 255 --uchar
  vips_loop() {
    local f
    for f in "$work/in"/*.jpg; do
      vips ifthenelse "$work/mask.v" "$work/white.v" "$f" "$work/out/$(basename "$f")[Q=92]" --blend
    done
  }
  time_it "shell loop over vips (one call per file)" vips_loop
else
  results+=("libvips vips: skipped (apt-get install libvips-tools)")
fi

python=""
for candidate in "${VELLUM_PYTHON:-}" /usr/bin/python3 "$(command -v python3 || true)"; do
  [ -n "$candidate" ] && [ -x "$candidate" ] || continue
  if "$candidate" -c 'import distributed' 2>/dev/null; then python=$candidate; break; fi
done
library=$(find "$build" -maxdepth 2 -name 'libvellum.so.1' | head -n1)
if [ -n "$python" ] && [ -n "$library" ]; then
  for mode in threads dask; do
    line=$(VELLUM_LIBRARY=$library "$python" "$root/bench/python_stamp.py" "$mode" \
             "$work/in" "$work/out" "$text" --workers "$cores" --runs "$runs") ||
      { echo "python $mode failed" >&2; exit 1; }
    results+=("$line")
  done
else
  results+=("Python package: skipped (needs the built library and apt-get install python3-distributed)")
fi

echo
echo "$count JPEGs of ${width}x${height}, $cores cores, best of $runs run(s):"
printf '%s\n' "${results[@]}"
