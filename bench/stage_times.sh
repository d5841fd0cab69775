#!/usr/bin/env bash
# Turns and shrinks: times `vellum text` (a corner text) on jobs whose rows
# are turned (EXIF orientation 6) or shrunk (max-size) before the stamp, on
# one photo-like image of BIG x BIG (default 4096 x 4096), this build
# against BEFORE=other/build interleaved, each on one core (taskset -c
# CORE), ROUNDS rounds, medians of wall and CPU time, and whether the two
# builds' outputs are the same bytes.
#
# Usage: bench/stage_times.sh [BUILD_DIR]    (default: build)
#   BIG=4096 ROUNDS=5 CORE=2 BEFORE= KEEP=0
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
big=${BIG:-4096}
rounds=${ROUNDS:-5}
core=${CORE:-2}
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
text='(c) 2026 Example'

builds=("$build")
[ -n "$before" ] && builds=("$before" "$build")
for b in "${builds[@]}"; do
  [ -x "$b/bin/vellum" ] || { echo "no $b/bin/vellum" >&2; exit 1; }
done

work=$(mktemp -d)
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
cd "$work"
"$build/bin/vellum-make-sample" s.png "$big" "$big" 7 >/dev/null
"$build/bin/vellum-make-sample" s.jpg "$big" "$big" 7 >/dev/null
"$build/bin/vellum-make-sample" --portrait s6.jpg "$big" "$big" 7 >/dev/null

# name|input|output|extra arguments
half=$((big / 2)) third=$((big / 3))
jobs=("jpeg-jpeg-turn6|s6.jpg|o.jpg|" "jpeg-png-turn6|s6.jpg|o.png|"
      "jpeg-jpeg-half|s.jpg|o.jpg|--max-size $half" "jpeg-jpeg-third|s.jpg|o.jpg|--max-size $third"
      "png-png-half|s.png|o.png|--max-size $half" "jpeg-jpeg-turn6-half|s6.jpg|o.jpg|--max-size $half")

declare -A wall cpu sum
for ((r = 0; r < rounds; r++)); do
  for row in "${jobs[@]}"; do
    IFS='|' read -r name in out extra <<<"$row"
    for i in "${!builds[@]}"; do
      rm -f "$out"
      # shellcheck disable=SC2086
      LD_LIBRARY_PATH=${builds[$i]} /usr/bin/time -f '%e %U %S' -o time taskset -c "$core" \
        "${builds[$i]}/bin/vellum" text "$in" "$out" "$text" --size 32 $extra >/dev/null
      wall[$name,$i]+="$(awk '{ print $1 }' time) "
      cpu[$name,$i]+="$(awk '{ print $2 + $3 }' time) "
      sum[$name,$i]=$(md5sum <"$out" | cut -d' ' -f1)
    done
  done
done

median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); ${big}x${big}, core $core, medians of $rounds"
if [ -n "$before" ]; then
  printf '%-22s %12s %12s %12s %12s %7s  %s\n' job before_wall before_cpu after_wall after_cpu \
    cpu% output
else
  printf '%-22s %12s %12s\n' job wall cpu
fi
for row in "${jobs[@]}"; do
  IFS='|' read -r name _ <<<"$row"
  line=$(printf '%-22s' "$name")
  for i in "${!builds[@]}"; do
    line+=$(printf ' %12s %12s' "$(echo "${wall[$name,$i]}" | median)" \
              "$(echo "${cpu[$name,$i]}" | median)")
  done
  if [ -n "$before" ]; then
    line+=$(awk -v b="$(echo "${cpu[$name,0]}" | median)" -v a="$(echo "${cpu[$name,1]}" | median)" \
              'BEGIN { printf " %+6.1f%%", (a / b - 1) * 100 }')
    if [ "${sum[$name,0]}" = "${sum[$name,1]}" ]; then line+="  same"; else line+="  DIFFERS"; fi
  fi
  echo "$line"
done
