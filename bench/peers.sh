#!/usr/bin/env bash
# vellum against libvips, Pillow and ImageMagick on the same corner-text
# jobs, in ONE interleaved loop (every run of every job and tool, round after
# round, so the machine's load falls on all alike), medians of RUNS runs,
# with ratios to the fastest peer:
#   - corner text on photo-like JPEGs (q90 4:2:0 in, q92 4:4:4 out) of 1,
#     16.7 and 50 MP: the vellum tool, one vellum_stamp_file call
#     (bench/stamp_file.c), `vips composite2` (its stamp made beforehand),
#     Pillow (bench/pillow_stamp.py) and ImageMagick's `convert`, each
#     pinned to one core with taskset;
#   - the same on a 16.7 MP PNG, PNG out;
#   - peak memory (max resident set, /usr/bin/time) of each on the 50 MP
#     JPEG and the 16.7 MP PNG, and bytes per pixel, with the input files'
#     own sizes (vellum holds its input whole);
#   - a batch of COUNT (200) 4 MP JPEGs on all cores: `vellum batch` (one
#     worker per core) against a Pillow multiprocessing pool.
# Every tool draws TEXT in Caladea (the font vellum embeds) at 32 pixels,
# bottom-right, 20 pixels in, white at half opacity.
#
# Usage: bench/peers.sh [BUILD_DIR]     (default: build)
#   RUNS=5 CORE=2 COUNT=200 TEXT='(c) 2026 Example' KEEP=0 BATCH=1 BEFORE=
# BEFORE=OTHER_BUILD_DIR adds that build's tool as "before", in the same
# interleaved loop: a change measured against what it changes, same load.
# BUILD_DIR must hold a normal build (bin/vellum, bin/vellum-make-sample,
# libvellum.so). The peers are optional and skipped when missing:
#   apt-get install libvips-tools python3-pil imagemagick time
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
core=${CORE:-2}
count=${COUNT:-200}
text=${TEXT:-(c) 2026 Example}
font=$root/data/Caladea-Regular.ttf
cores=$(getconf _NPROCESSORS_ONLN)
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
im_convert=/usr/bin/convert
gnu_time=/usr/bin/time

vellum=$build/bin/vellum
make_sample=$build/bin/vellum-make-sample
for f in "$vellum" "$make_sample" "$gnu_time"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
library_dir=$(dirname "$(find "$build" -maxdepth 2 -name 'libvellum.so' | head -n1)")

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-peers-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
mkdir -p "$work/in" "$work/batch" "$work/out"

cc -O2 -I"$root/src" "$root/bench/stamp_file.c" -L"$library_dir" -Wl,-rpath,"$library_dir" \
  -lvellum -o "$work/stamp_file"

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores; one core: $core"
# name width height
sizes=("1mp 1155 866" "16mp 4096 4096" "50mp 8660 5773")
for s in "${sizes[@]}"; do
  set -- $s
  "$make_sample" "$work/in/$1.jpg" "$2" "$3" 7
done
"$make_sample" "$work/in/16mp.png" 4096 4096 7
if [ "${BATCH:-1}" = 1 ]; then
  seq 1 "$count" | xargs -P "$cores" -I{} "$make_sample" "$work/batch/photo-{}.jpg" 2500 1600 {}
fi
cat "$work/in"/* "$work/batch"/* >/dev/null 2>&1 || true

have_vips=0; have_pillow=0; have_magick=0
command -v vips >/dev/null && have_vips=1
"$python" -c 'import PIL' 2>/dev/null && have_pillow=1
[ -x "$im_convert" ] && have_magick=1

if [ $have_vips = 1 ]; then
  # The stamp, made once: white, the text's coverage at half strength as
  # its alpha.
  vips text "$work/text.v" "$text" --fontfile "$font" --font "Caladea 32" --dpi 72
  tw=$(vipsheader -f width "$work/text.v")
  th=$(vipsheader -f height "$work/text.v")
  vips linear "$work/text.v" "$work/alpha.v" 0.5 0 --uchar
  vips black "$work/black.v" "$tw" "$th" --bands 3
  vips linear "$work/black.v" "$work/white.v" 1 255 --uchar
  vips bandjoin "$work/white.v $work/alpha.v" "$work/overlay.v"
  vips copy "$work/overlay.v" "$work/overlay.png"
fi

pin=(taskset -c "$core")
# The command of tool TOOL on input IN (name.ext) into OUT.
command_of() {
  local tool=$1 in=$work/in/$2 out=$3 ext=${2##*.} w h
  case $tool in
    vellum) echo "${pin[*]} $vellum text $in $out '$text' --size 32 --position bottom-right" \
                 "--opacity 0.5 --quality 92 --subsampling 444" ;;
    before) echo "${pin[*]} $BEFORE/bin/vellum text $in $out '$text' --size 32" \
                 "--position bottom-right --opacity 0.5 --quality 92 --subsampling 444" ;;
    library) echo "${pin[*]} $work/stamp_file $in $out 'text=$text' size=32" \
                  "position=bottom-right opacity=0.5 quality=92 subsampling=444" ;;
    vips)
      w=$(vipsheader -f width "$in"); h=$(vipsheader -f height "$in")
      local opts="[Q=92,subsample-mode=off]"
      [ "$ext" = png ] && opts=""
      echo "env VIPS_CONCURRENCY=1 ${pin[*]} vips composite2 $in $work/overlay.png" \
           "'$out$opts' over --x $(( w - tw - 20 )) --y $(( h - th - 20 ))" ;;
    pillow) echo "${pin[*]} $python $root/bench/pillow_stamp.py $font '$text' $(dirname "$out") $in" ;;
    magick) echo "${pin[*]} $im_convert -limit thread 1 $in -font $font -pointsize 32" \
                 "-fill 'rgba(255,255,255,0.5)' -gravity southeast -annotate +20+20 '$text'" \
                 "-quality 92 -sampling-factor 1x1 $out" ;;
  esac
}

tools=(vellum library)
if [ -n "${BEFORE:-}" ]; then tools=(before "${tools[@]}"); fi
[ $have_vips = 1 ] && tools+=(vips)
[ $have_pillow = 1 ] && tools+=(pillow)
[ $have_magick = 1 ] && tools+=(magick)
jobs=(1mp.jpg 16mp.jpg 50mp.jpg 16mp.png)

results=$work/results.txt
: >"$results"
# run_one JOB TOOL COMMAND: one timed run; appends "JOB TOOL seconds max_rss_kb".
run_one() {
  local job=$1 tool=$2 cmd=$3 t0 t1
  rm -rf "$work/out"; mkdir "$work/out"
  t0=$(date +%s.%N)
  if ! eval "$gnu_time -f %M -o $work/rss $cmd" >"$work/log" 2>&1; then
    echo "$job $tool: failed" >&2; tail -n 3 "$work/log" >&2; return 0
  fi
  t1=$(date +%s.%N)
  echo "$job $tool $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $(tail -n1 "$work/rss")" \
    >>"$results"
}

for ((r = 0; r < runs; ++r)); do
  for job in "${jobs[@]}"; do
    for tool in "${tools[@]}"; do
      cmd=$(command_of "$tool" "$job" "$work/out/$job")
      if [ -n "$cmd" ]; then run_one "$job" "$tool" "$cmd"; fi
    done
  done
  if [ "${BATCH:-1}" = 1 ]; then
    run_one batch vellum "$vellum batch $work/batch $work/out '$text' --size 32 --quality 92 --subsampling 444"
    if [ -n "${BEFORE:-}" ]; then
      run_one batch before "$BEFORE/bin/vellum batch $work/batch $work/out '$text' --size 32 --quality 92 --subsampling 444"
    fi
    [ $have_pillow = 1 ] && run_one batch pillow \
      "$python $root/bench/pillow_stamp.py $font '$text' $work/out $work/batch/*.jpg"
  fi
done

# Medians and ratios.
median() {  # median JOB TOOL FIELD
  awk -v j="$1" -v t="$2" -v f="$3" '$1 == j && $2 == t { print $f }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
echo
echo "Medians of $runs interleaved runs; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s' "job"; for tool in "${tools[@]}"; do printf '%18s' "$tool"; done; echo
for job in "${jobs[@]}" batch; do
  declare -A med=()
  fastest=""
  for tool in "${tools[@]}"; do
    m=$(median "$job" "$tool" 3)
    [ -n "$m" ] || continue
    med[$tool]=$m
    case $tool in vellum|library|before) continue ;; esac
    if [ -z "$fastest" ] || awk -v a="$m" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then
      fastest=$m
    fi
  done
  [ ${#med[@]} -gt 0 ] || continue
  printf '%-12s' "$job"
  for tool in "${tools[@]}"; do
    if [ -n "${med[$tool]:-}" ]; then
      awk -v m="${med[$tool]}" -v f="$fastest" \
        'BEGIN { if (f > 0) printf "%9.3f s %5.2fx", m, m / f; else printf "%9.3f s      ", m }'
    else
      printf '%18s' "-"
    fi
  done
  echo
  unset med
done
echo "(ratio: to the fastest peer other than vellum; batch: all cores, $count files of 4 MP)"
echo
echo "Peak memory (max resident set), median:"
printf '%-12s' "job"; for tool in "${tools[@]}"; do printf '%18s' "$tool"; done; echo
for job in 50mp.jpg 16mp.png; do
  pixels=$([ $job = 50mp.jpg ] && echo $((8660 * 5773)) || echo $((4096 * 4096)))
  printf '%-12s' "$job"
  for tool in "${tools[@]}"; do
    m=$(median "$job" "$tool" 4)
    if [ -n "$m" ]; then
      awk -v k="$m" -v p="$pixels" 'BEGIN { printf "%7.0f MB %4.2f B/px", k / 1024, k * 1024 / p }'
    else
      printf '%18s' "-"
    fi
  done
  echo
done
# vellum reads its input whole: a PNG job's floor is the file itself.
for job in 50mp.jpg 16mp.png; do
  bytes=$(stat -c %s "$work/in/$job")
  pixels=$([ $job = 50mp.jpg ] && echo $((8660 * 5773)) || echo $((4096 * 4096)))
  awk -v j="$job" -v b="$bytes" -v p="$pixels" \
    'BEGIN { printf "(input %s: %.1f MB, %.2f B/px)\n", j, b / 1048576, b / p }'
done
