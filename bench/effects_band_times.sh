#!/usr/bin/env bash
# Wall time of the tool on jobs with effects and templates (the jobs of
# bench/peak_memory.sh that run in bands), two builds interleaved run by
# run on one core, on one photo-like image of BIG x BIG: the median of RUNS
# runs of each, and whether the two builds' outputs are the same bytes.
#
# Usage: bench/effects_band_times.sh BEFORE_BUILD_DIR [BUILD_DIR]   (default: build)
#   BIG=4096 RUNS=7 CPU=2
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "${1:?usage: $0 BEFORE_BUILD_DIR [BUILD_DIR]}" && pwd)
build=$(cd "${2:-$root/build}" && pwd)
big=${BIG:-4096}
runs=${RUNS:-7}
cpu=${CPU:-2}
text='(c) 2026 Example'
builds=("$before" "$build")
for b in "${builds[@]}"; do
  [ -x "$b/bin/vellum" ] || { echo "no $b/bin/vellum" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bin/vellum-make-sample" s.png "$big" "$big" 7 >/dev/null
"$build/bin/vellum-make-sample" s.jpg "$big" "$big" 7 >/dev/null

# name|input|output|extra arguments
jobs=("jpeg-jpeg|s.jpg|o.jpg|" "png-png-stroke|s.png|o.png|--stroke 2"
      "jpeg-jpeg-shadow|s.jpg|o.jpg|--shadow 4,4,6" "jpeg-jpeg-auto|s.jpg|o.jpg|--color auto"
      "jpeg-jpeg-auto-top|s.jpg|o.jpg|--color auto --position top-left"
      "jpeg-jpeg-tmpl|s.jpg|o.jpg|--template")

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); ${big}x${big}, median of $runs, core $cpu"
printf '%-20s %10s %10s %8s  %s\n' job before_ms after_ms change output
for row in "${jobs[@]}"; do
  IFS='|' read -r name in out extra <<<"$row"
  declare -a t0=() t1=()
  sums=()
  for ((r = 0; r < runs; r++)); do
    for i in 0 1; do
      rm -f "$out"
      start=$(date +%s%N)
      # shellcheck disable=SC2086
      LD_LIBRARY_PATH=${builds[$i]} taskset -c "$cpu" "${builds[$i]}/bin/vellum" text "$in" "$out" \
        "$text" --size 32 $extra >/dev/null
      ms=$(( ($(date +%s%N) - start) / 1000000 ))
      if [ "$i" = 0 ]; then t0+=("$ms"); else t1+=("$ms"); fi
      sums[$i]=$(md5sum <"$out" | cut -d' ' -f1)
    done
  done
  a=$(printf '%s\n' "${t0[@]}" | median)
  b=$(printf '%s\n' "${t1[@]}" | median)
  same=DIFFERS
  [ "${sums[0]}" = "${sums[1]}" ] && same=same
  printf '%-20s %10s %10s %7s%%  %s\n' "$name" "$a" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.1f", (b - a) * 100 / a }')" "$same"
  unset t0 t1
done
