#!/usr/bin/env bash
# PNG in and out: times vellum against other tools on one photo-like PNG of
# BIG x BIG (default 4096 x 4096, 16.7 MP), each on one core (taskset -c
# CORE), ROUNDS interleaved rounds (every tool once per round), medians:
#   - corner text, PNG in -> PNG out, whole process (wall and CPU time): `vellum text` (this
#     build, and BEFORE=path/to/another/vellum, e.g. main's build, beside it),
#     libvips' `vips composite2` with its stamp made beforehand and its PNG
#     save at its default compression, Pillow (compress_level 6, its
#     default) and ImageMagick's `convert`;
#   - in memory, the same pixels: vellum's default PNG writer against
#     stbi_write_png_to_mem (same bytes), and PNG input through libdeflate
#     against stbi_load_from_memory (same pixels).
# The input is vellum-make-sample's photo through JPEG (as a camera gives
# it), saved as PNG by libvips (or by vellum when vips is missing).
# Every tool draws the same text in Caladea 32 px at the bottom-right
# corner, 20 pixels in, white at half opacity.
#
# Usage: bench/png_times.sh [BUILD_DIR]     (default: build)
#   BIG=4096 ROUNDS=5 CORE=2 BEFORE= TEXT='(c) 2026 Example' KEEP=0
# BUILD_DIR must hold a normal build (bin/vellum, bin/vellum-make-sample,
# generated/). Needs libdeflate-dev (pkg-config). This script installs
# nothing; the other tools are optional and skipped with a note:
#   apt-get install libvips-tools python3-pil imagemagick
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
big=${BIG:-4096}
rounds=${ROUNDS:-5}
core=${CORE:-2}
before=${BEFORE:-}
text=${TEXT:-(c) 2026 Example}
font=$root/data/Caladea-Regular.ttf
python=/usr/bin/python3  # Debian's Python has Pillow; a python3 earlier in PATH may not
[ -x "$python" ] || python=$(command -v python3 || true)
im_convert=$(command -v convert || true)

vellum=$build/bin/vellum
make_sample=$build/bin/vellum-make-sample
for f in "$vellum" "$make_sample" "$build/generated/vellum_font_data.h"; do
  [ -e "$f" ] || { echo "missing $f: build the project first (cmake --build $build)" >&2; exit 1; }
done
pkg-config --exists libdeflate || { echo "needs libdeflate-dev" >&2; exit 1; }
one=(taskset -c "$core")

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-png-times-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi

"$make_sample" "$work/photo.jpg" "$big" "$big" 7
if command -v vips >/dev/null; then
  vips copy "$work/photo.jpg" "$work/photo.png"
else
  "$vellum" text "$work/photo.jpg" "$work/photo.png" " " --opacity 0.01
fi
in=$work/photo.png

# The in-memory timer, built with the library's flags, its libdeflate and zlib.
timer=$work/png_stb_time
# shellcheck disable=SC2046
c++ -std=c++20 -O3 -ffp-contract=off -w -DVELLUM_HAVE_LIBDEFLATE=1 -DVELLUM_HAVE_ZLIB=1 \
  -I"$root/src" -I"$root/tests/support" -I"$root/third_party/stb" -I"$build/generated" \
  $(pkg-config --cflags libdeflate zlib) "$root/bench/png_stb_time.cpp" "$root"/src/*.cpp \
  "$root"/src/dsp/*.cpp -o "$timer" $(pkg-config --libs libdeflate zlib) -lm -lpthread

# The jobs: name, then the command (output into $work/out.png).
names=() cmds=()
add() { names+=("$1"); shift; cmds+=("$(printf '%q ' "$@")"); }
add "vellum text" "$vellum" text "$in" "$work/out.png" "$text" --size 32 \
  --position bottom-right --opacity 0.5
if [ -n "$before" ]; then
  add "vellum text (BEFORE)" "$before" text "$in" "$work/out.png" "$text" --size 32 \
    --position bottom-right --opacity 0.5
fi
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
  add "vips composite2" env VIPS_CONCURRENCY=1 vips composite2 "$in" "$work/overlay.png" \
    "$work/out.png" over --x $(( big - tw - 20 )) --y $(( big - th - 20 ))
fi
if [ -n "$python" ] && "$python" -c 'import PIL' 2>/dev/null; then
  mkdir -p "$work/pillow"
  add "Pillow" "$python" "$root/bench/pillow_stamp.py" "$font" "$text" "$work/pillow" "$in"
fi
if [ -n "$im_convert" ]; then
  add "ImageMagick convert" "$im_convert" -limit thread 1 "$in" -font "$font" -pointsize 32 \
    -fill 'rgba(255,255,255,0.5)' -gravity southeast -annotate +20+20 "$text" "$work/out.png"
fi

# Wall time, and the process's CPU time (user + system), which time spent
# waiting for the core on a loaded machine does not inflate.
declare -A times cpu
for ((r = 0; r < rounds; ++r)); do
  for i in "${!names[@]}"; do
    if ! eval "/usr/bin/time -f '%e %U %S' -o $work/time ${one[*]} ${cmds[$i]}" \
         >"$work/log" 2>&1; then
      tail -n 5 "$work/log" >&2
      echo "${names[$i]}: failed" >&2
      exit 1
    fi
    times[$i]+="$(awk '{ print $1 }' "$work/time") "
    cpu[$i]+="$(awk '{ print $2 + $3 }' "$work/time") "
  done
  "${one[@]}" "$timer" "$in" 1 >>"$work/memory.txt"
done

median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
echo "Load after the run: $(cut -d' ' -f1-3 /proc/loadavg); CPU:$(grep -m1 'model name' \
  /proc/cpuinfo | cut -d: -f2-); core $core, medians of $rounds interleaved rounds"
echo
echo "Corner text, PNG in and out, ${big}x${big} ($(( big * big )) pixels), whole process:"
vips_index=""
for i in "${!names[@]}"; do [ "${names[$i]}" = "vips composite2" ] && vips_index=$i; done
vips_t="" vips_c=""
[ -n "$vips_index" ] && vips_t=$(echo "${times[$vips_index]}" | median)
[ -n "$vips_index" ] && vips_c=$(echo "${cpu[$vips_index]}" | median)
printf '  %-26s %10s %12s %10s %12s\n' "" "wall (s)" "" "CPU (s)" ""
for i in "${!names[@]}"; do
  t=$(echo "${times[$i]}" | median)
  c=$(echo "${cpu[$i]}" | median)
  awk -v n="${names[$i]}" -v t="$t" -v c="$c" -v v="$vips_t" -v vc="$vips_c" 'BEGIN {
    printf "  %-26s %10.3f", n, t
    if (v != "") printf "   %5.2fx vips", t / v; else printf "%13s", ""
    printf " %10.3f", c
    if (vc != "") printf "   %5.2fx vips", c / vc
    printf "\n" }'
done
echo
echo "In memory, one core (stb's result is the same bytes or pixels):"
for job in encode-vellum encode-stb decode-vellum decode-stb; do
  t=$(awk -v j="$job" '$1 == j { print $2 }' "$work/memory.txt" | median)
  printf '  %-26s %8.3f s\n' "$job" "$t"
done
[ -n "$vips_t" ] && awk -v v="$vips_t" -v t="$(echo "${times[0]}" | median)" \
  'BEGIN { printf "\nGoal: vellum <= 1.0x vips (wall): %s (%.2fx)\n",
                  t / v <= 1 ? "met" : "NOT met", t / v }'
exit 0
