#!/usr/bin/env bash
# Compares vellum's shrink-to-fit (src/resize.cpp) with libvips' `vips
# thumbnail` and Pillow's Image.resize(..., Image.LANCZOS) on photo-like
# pictures made with ImageMagick, in one run:
#   - 6000 x 4000 fitted into 2048 (2048 x 1365) and 4000 x 3000 into 1024
#     (1024 x 768): a smooth plasma, a plasma with hard-edged shapes and
#     grain, and blurred colour noise (fine texture); and one 4000 x 3000
#     plasma with soft-edged transparent holes (the alpha-weighted path).
#   - pixels: mean absolute difference per channel (0..255) and the largest,
#     vellum against each peer and the peers against each other (how far
#     two established Lanczos-3 resizers are apart). For the picture with
#     alpha, also the difference once flattened onto grey.
#   - time, best of RUNS, one core: vellum's shrink_image in memory (driver
#     bench/shrink_time.cpp, built here with the library's flags); Pillow's
#     resize in memory; `vips thumbnail` as a whole process on a .v file
#     (memory-mapped load, raw save), with VIPS_CONCURRENCY=1 and with
#     libvips' default threads, and the same process on a 16 x 16 picture to
#     show its start-up cost.
# Inputs are PNG, so that no peer shrinks while decoding (libvips would on
# JPEG), and vellum's fitted size is given to Pillow.
#
# Usage: bench/compare_resize.sh [BUILD_DIR]     (default: build)
#   RUNS=5 KEEP=0 (KEEP=1 keeps the pictures and results, and prints where)
# BUILD_DIR must hold a configured build (generated/ for the font header).
# Needs ImageMagick's convert, libvips-tools and Pillow for /usr/bin/python3:
#   apt-get install imagemagick libvips-tools python3-pil
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
convert=/usr/bin/convert  # ImageMagick's own, not a stand-in earlier in PATH
[ -x "$convert" ] || convert=$(command -v convert)
for tool in vips "$convert"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
"$python" -c 'import PIL' 2>/dev/null || { echo "missing Pillow for $python" >&2; exit 1; }
[ -e "$build/generated/vellum_font_data.h" ] || { echo "configure $build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-resize-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
peers="$python $root/bench/resize_peers.py"

driver=$work/shrink_time
c++ -std=c++20 -O3 -ffp-contract=off -w -I"$root/src" -I"$root/tests/support" \
  -I"$root/third_party/stb" -I"$build/generated" "$root/bench/shrink_time.cpp" \
  "$root"/src/*.cpp "$root"/src/dsp/*.cpp -o "$driver" -lm -lpthread

# make_picture KIND W H SEED OUT: one photo-like picture, 8 bits a channel.
make_picture() {
  local kind=$1 w=$2 h=$3 seed=$4 out=$5
  case $kind in
    plasma)
      "$convert" -seed "$seed" -size "${w}x${h}" plasma:fractal -blur 0x1 -depth 8 "PNG24:$out" ;;
    shapes)
      local cx=$((w / 3)) cy=$((h / 2)) r=$((h / 5))
      "$convert" -seed "$seed" -size "${w}x${h}" plasma:fractal -blur 0x1 \
        -fill '#f0e8d0' -stroke '#202020' -strokewidth 9 \
        -draw "circle $cx,$cy $((cx + r)),$cy" \
        -draw "rectangle $((w / 2)),$((h / 6)) $((w * 5 / 6)),$((h * 3 / 5))" \
        -draw "line 0,$((h * 5 / 6)) $w,$((h * 2 / 3))" \
        -attenuate 0.5 +noise Gaussian -depth 8 "PNG24:$out" ;;
    noise)
      "$convert" -seed "$seed" -size "${w}x${h}" xc:gray50 -attenuate 1 +noise Random \
        -blur 0x2 -depth 8 "PNG24:$out" ;;
    holes)
      "$convert" -seed "$seed" -size "${w}x${h}" plasma:fractal -blur 0x1 \
        \( -size "${w}x${h}" xc:gray50 +noise Random -colorspace gray -blur 0x24 -auto-level \
           -threshold 50% -blur 0x4 \) \
        -alpha off -compose CopyOpacity -composite -depth 8 "PNG32:$out" ;;
  esac
}

# best_time COMMAND...: the best wall time of RUNS runs, in seconds.
best_time() {
  local b="" t0 t1 t
  for ((r = 0; r < runs; ++r)); do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

echo "making pictures ..."
pictures=(plasma:6000:4000:1 shapes:6000:4000:2 noise:6000:4000:3
          plasma:4000:3000:4 shapes:4000:3000:5 noise:4000:3000:6 holes:4000:3000:7)
for p in "${pictures[@]}"; do
  IFS=: read -r kind w h seed <<<"$p"
  make_picture "$kind" "$w" "$h" "$seed" "$work/$kind-$w.png" &
done
wait

"$convert" -size 16x16 xc:gray50 -depth 8 "PNG24:$work/tiny.png"
vips copy "$work/tiny.png" "$work/tiny.v"
startup=$(VIPS_CONCURRENCY=1 best_time vips thumbnail "$work/tiny.v" "$work/tiny-out.v" 8)

printf '\n%-13s %-9s | %-31s | %-31s | %-31s | %8s %8s %8s %8s\n' picture size \
  "vellum-vips: mean R G B (A) max" "vellum-Pillow" "vips-Pillow" \
  vellum Pillow vips-1 vips-N
for p in "${pictures[@]}"; do
  IFS=: read -r kind w h seed <<<"$p"
  in=$work/$kind-$w.png
  limit=$([ "$w" = 6000 ] && echo 2048 || echo 1024)
  base=$work/$kind-$w-$limit
  read -r _ size t_vellum < <("$driver" "$in" "$base-vellum.png" "$limit" "$limit" "$runs")
  ow=${size%x*} oh=${size#*x}
  t_pillow=$($peers pillow "$in" "$base-pillow.png" "$ow" "$oh" "$runs")
  vips copy "$in" "$base-in.v"
  t_vips1=$(VIPS_CONCURRENCY=1 best_time vips thumbnail "$base-in.v" "$base-vips.v" "$limit")
  t_vipsn=$(best_time vips thumbnail "$base-in.v" "$base-vips.v" "$limit")
  vips copy "$base-vips.v" "$base-vips.png"
  rm -f "$base-in.v" "$base-vips.v"
  d_vv=$($peers diff "$base-vellum.png" "$base-vips.png")
  d_vp=$($peers diff "$base-vellum.png" "$base-pillow.png")
  d_pp=$($peers diff "$base-vips.png" "$base-pillow.png")
  printf '%-13s %-9s | %-31s | %-31s | %-31s | %7.3fs %7.3fs %7.3fs %7.3fs\n' \
    "$kind-${w}x$h" "$size" "${d_vv#* }" "${d_vp#* }" "${d_pp#* }" \
    "$t_vellum" "$t_pillow" "$t_vips1" "$t_vipsn"
done
echo
echo "vips thumbnail of a 16 x 16 picture (process start-up, one thread): ${startup}s"
echo "times: best of $runs; vellum and Pillow resize in memory, vips as a whole process"
