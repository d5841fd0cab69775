#!/usr/bin/env bash
# Times vellum against other tools on the same jobs, in one run, and prints
# the ratios:
#   1. JPEG encode of one BIG x BIG picture (default 4096 x 4096, 16.7 MP):
#      vellum's writer and stb's (in memory, same bytes), and libjpeg-turbo's
#      `cjpeg -quality 92 -sample 1x1` on the same pixels (a PPM file, whole
#      process).
#   2. Corner text on that picture as a JPEG, whole process, one core where
#      the tool allows: `vellum text`, libvips' `vips composite2`, Pillow and
#      ImageMagick's `convert`.
#   3. The same text on a folder of COUNT JPEGs of WIDTH x HEIGHT (default
#      100 of 2500 x 1600, 4 MP): `vellum batch` with one job and with one
#      worker per core, a Pillow multiprocessing pool (one worker per core),
#      ImageMagick's mogrify (threaded by itself), parallel `vips` calls, and
#      the Python package: a thread pool over vellum.text (one thread per
#      core) and vellum.dask on a Dask LocalCluster (one worker process per
#      core; the map only, the cluster's start-up is shown apart).
# Every tool draws the same text in Caladea (the font vellum embeds) at the
# bottom-right corner, 20 pixels in, white at half opacity, and writes JPEG
# at quality 92 without chroma subsampling (as vellum does).
#
# Usage: bench/compare_tools.sh [BUILD_DIR]     (default: build)
#   COUNT=100 WIDTH=2500 HEIGHT=1600 BIG=4096 TEXT='(c) 2026 Example' RUNS=3 KEEP=0
# Times are the best of RUNS. BUILD_DIR must hold a normal build (bin/vellum,
# bin/vellum-make-sample, generated/). This script installs nothing; the
# other tools are optional and skipped with a note when missing:
#   apt-get install libjpeg-turbo-progs libvips-tools python3-pil imagemagick
# (or scripts/install-packages.sh --bench). The Python package's rows use the
# first of $VELLUM_PYTHON, /usr/bin/python3 and python3 that has Dask's
# distributed (Debian: python3-distributed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${COUNT:-100}
width=${WIDTH:-2500}
height=${HEIGHT:-1600}
big=${BIG:-4096}
text=${TEXT:-(c) 2026 Example}
runs=${RUNS:-3}
font=$root/data/Caladea-Regular.ttf
cores=$(getconf _NPROCESSORS_ONLN)
# Debian's Python has Pillow; a python3 earlier in PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || true)
# ImageMagick's own programs, not a stand-in earlier in PATH.
im_convert=/usr/bin/convert
im_mogrify=/usr/bin/mogrify

vellum=$build/bin/vellum
make_sample=$build/bin/vellum-make-sample
for f in "$vellum" "$make_sample" "$build/generated/vellum_font_data.h"; do
  [ -e "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done
[ -f "$font" ] || { echo "missing $font: run scripts/fetch-deps.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-bench-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
mkdir "$work/in" "$work/big"

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores"
echo "Making a ${big}x${big} JPEG and $count JPEGs of ${width}x${height} in $work"
"$make_sample" "$work/big/photo.jpg" "$big" "$big" 7
seq 1 "$count" | xargs -P "$cores" -I{} "$make_sample" "$work/in/photo-{}.jpg" "$width" "$height" {}
cat "$work/in"/*.jpg "$work/big/photo.jpg" >/dev/null  # into the page cache before any timing

# The encode timer, built with the library's flags.
encode_time=$work/jpeg_encode_time
c++ -std=c++20 -O3 -ffp-contract=off -w -I"$root/src" -I"$root/tests/support" \
  -I"$root/third_party/stb" -I"$build/generated" "$root/bench/jpeg_encode_time.cpp" \
  "$root"/src/*.cpp "$root"/src/dsp/*.cpp -o "$encode_time" -lm

declare -A best
lines=()
add_line() { lines+=("$(awk -v n="$1" -v t="$2" 'BEGIN { printf "  %-52s %8.3f s", n, t }')"); }
skip() { lines+=("  $1: skipped ($2)"); }

# time_it KEY NAME FILES COMMAND...: runs the command RUNS times, each into
# a fresh $work/out, checks that it wrote FILES .jpg files, and records the
# best wall time under KEY.
time_it() {
  local key=$1 name=$2 files=$3; shift 3
  local b="" t0 t1 t
  for ((r = 0; r < runs; ++r)); do
    rm -rf "$work/out"
    mkdir "$work/out"
    t0=$(date +%s.%N)
    if ! "$@" >"$work/log" 2>&1; then
      tail -n 5 "$work/log" >&2
      lines+=("  $name: failed")
      return 0
    fi
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  local n
  n=$(find "$work/out" -maxdepth 1 -name '*.jpg' | wc -l)
  if [ "$n" != "$files" ]; then
    lines+=("  $name: wrote $n of $files files")
    return 0
  fi
  best[$key]=$b
  add_line "$name" "$b"
}

# --- 1. Encode -------------------------------------------------------------
lines+=("JPEG encode of ${big}x${big} ($(( big * big )) pixels), one core:")
"$encode_time" "$work/big/photo.jpg" "$runs" --ppm "$work/big/photo.ppm" >"$work/encode.txt"
best[enc_vellum]=$(awk '$1 == "vellum" { print $2 }' "$work/encode.txt")
best[enc_stb]=$(awk '$1 == "stb" { print $2 }' "$work/encode.txt")
add_line "vellum's writer (in memory)" "${best[enc_vellum]}"
add_line "stb_image_write (in memory, the same bytes)" "${best[enc_stb]}"
if command -v cjpeg >/dev/null; then
  time_it enc_cjpeg "cjpeg -quality 92 -sample 1x1 (PPM file, process)" 1 \
    sh -c 'cjpeg -quality 92 -sample 1x1 -outfile "$1/out/photo.jpg" "$1/big/photo.ppm"' sh "$work"
else
  skip "cjpeg" "apt-get install libjpeg-turbo-progs"
fi

# --- 2. Corner text on one big JPEG ---------------------------------------
big_in=$work/big/photo.jpg
lines+=("" "Corner text on the ${big}x${big} JPEG, whole process, one core where the tool allows:")
time_it one_vellum "vellum text" 1 "$vellum" text "$big_in" "$work/out/photo.jpg" "$text" \
  --size 32 --position bottom-right --opacity 0.5

if command -v vips >/dev/null; then
  # The stamp is made once: white, with the text's coverage at half
  # strength as its alpha; each job is then one composite2.
  vips text "$work/text.v" "$text" --fontfile "$font" --font "Caladea 32" --dpi 72
  tw=$(vipsheader -f width "$work/text.v")
  th=$(vipsheader -f height "$work/text.v")
  vips linear "$work/text.v" "$work/alpha.v" 0.5 0 --uchar
  vips black "$work/black.v" "$tw" "$th" --bands 3
  vips linear "$work/black.v" "$work/white.v" 1 255 --uchar
  vips bandjoin "$work/white.v $work/alpha.v" "$work/overlay.v"
  vips copy "$work/overlay.v" "$work/overlay.png"
  time_it one_vips "vips composite2" 1 env VIPS_CONCURRENCY=1 vips composite2 "$big_in" \
    "$work/overlay.png" "$work/out/photo.jpg[Q=92,subsample-mode=off]" over \
    --x $(( big - tw - 20 )) --y $(( big - th - 20 ))
else
  skip "vips composite2" "apt-get install libvips-tools"
fi

has_pillow=0
if [ -n "$python" ] && "$python" -c 'import PIL' 2>/dev/null; then has_pillow=1; fi
if [ $has_pillow = 1 ]; then
  time_it one_pillow "Pillow" 1 "$python" "$root/bench/pillow_stamp.py" "$font" "$text" \
    "$work/out" "$big_in"
else
  skip "Pillow" "apt-get install python3-pil"
fi

if [ -x "$im_convert" ]; then
  time_it one_magick "ImageMagick convert" 1 "$im_convert" -limit thread 1 "$big_in" \
    -font "$font" -pointsize 32 -fill 'rgba(255,255,255,0.5)' -gravity southeast \
    -annotate +20+20 "$text" -quality 92 -sampling-factor 1x1 "$work/out/photo.jpg"
else
  skip "ImageMagick convert" "apt-get install imagemagick"
fi

# --- 3. Folder batch -------------------------------------------------------
lines+=("" "Corner text on $count JPEGs of ${width}x${height}:")
# --size 32: the same height as the other tools' (batch's own default is 3%).
time_it batch_vellum1 "vellum batch --jobs 1" "$count" "$vellum" batch "$work/in" "$work/out" \
  "$text" --size 32 --jobs 1
time_it batch_vellum "vellum batch (one worker per core, $cores)" "$count" "$vellum" batch \
  "$work/in" "$work/out" "$text" --size 32

if [ $has_pillow = 1 ]; then
  time_it batch_pillow "Pillow multiprocessing pool ($cores workers)" "$count" "$python" \
    "$root/bench/pillow_stamp.py" "$font" "$text" "$work/out" "$work/in"/*.jpg
else
  skip "Pillow" "apt-get install python3-pil"
fi

if [ -x "$im_mogrify" ]; then
  time_it batch_magick "ImageMagick mogrify (its own threads)" "$count" "$im_mogrify" \
    -path "$work/out" -font "$font" -pointsize 32 -fill 'rgba(255,255,255,0.5)' \
    -gravity southeast -annotate +20+20 "$text" -quality 92 -sampling-factor 1x1 \
    "$work/in"/*.jpg
else
  skip "ImageMagick mogrify" "apt-get install imagemagick"
fi

if command -v vips >/dev/null; then
  # As above, a stamp made once, then one `vips composite2` per file, as
  # many at a time as there are cores.
  cat >"$work/vips_one.sh" <<EOF
VIPS_CONCURRENCY=1 exec vips composite2 "\$1" "$work/overlay.png" \\
  "$work/out/\$(basename "\$1")[Q=92,subsample-mode=off]" over \\
  --x $(( width - tw - 20 )) --y $(( height - th - 20 ))
EOF
  time_it batch_vips "vips composite2 per file, $cores at a time" "$count" \
    sh -c 'ls "$1"/*.jpg | xargs -P "$2" -n 1 sh "$3"' sh "$work/in" "$cores" "$work/vips_one.sh"
else
  skip "vips" "apt-get install libvips-tools"
fi

dask_python=""
for candidate in "${VELLUM_PYTHON:-}" /usr/bin/python3 "$(command -v python3 || true)"; do
  [ -n "$candidate" ] && [ -x "$candidate" ] || continue
  if "$candidate" -c 'import distributed' 2>/dev/null; then dask_python=$candidate; break; fi
done
library=$(find "$build" -maxdepth 2 -name 'libvellum.so.1' | head -n1)
if [ -n "$dask_python" ] && [ -n "$library" ]; then
  for mode in threads dask; do
    if line=$(VELLUM_LIBRARY=$library "$dask_python" "$root/bench/python_stamp.py" "$mode" \
                "$work/in" "$work/out" "$text" --workers "$cores" --runs "$runs"); then
      lines+=("  $line")
    else
      lines+=("  Python package ($mode): failed")
    fi
  done
else
  skip "Python package" "needs the built library and apt-get install python3-distributed"
fi

ratio() {  # ratio NAME A B GOAL
  if [ -n "${best[$2]:-}" ] && [ -n "${best[$3]:-}" ]; then
    lines+=("$(awk -v n="$1" -v a="${best[$2]}" -v b="${best[$3]}" -v g="$4" \
      'BEGIN { r = a / b; printf "  %-52s %8.2f", n, r
               if (g != "-") printf "   (goal <= %s: %s)", g, r <= g ? "met" : "NOT met" }')")
  fi
}
lines+=("" "Ratios (vellum / other, lower is better):")
ratio "encode: vellum's writer / cjpeg" enc_vellum enc_cjpeg 1.5
ratio "text on one JPEG: vellum / vips composite2" one_vellum one_vips 1
ratio "text on one JPEG: vellum / Pillow" one_vellum one_pillow -
ratio "text on one JPEG: vellum / ImageMagick" one_vellum one_magick -
ratio "batch: vellum (all cores) / Pillow pool" batch_vellum batch_pillow 1
ratio "batch: vellum (all cores) / vips per file" batch_vellum batch_vips -
ratio "batch: vellum (all cores) / ImageMagick mogrify" batch_vellum batch_magick -

echo
echo "Best of $runs run(s); load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${lines[@]}"
