#!/usr/bin/env bash
# Wall time of the tool on the jobs that read or write WebP by bands (a
# corner text stamp on a photo-like BIG x BIG image), against another build
# run interleaved with it: best of ROUNDS for each, and whether the two
# builds' outputs are the same bytes.
#
# Usage: BEFORE=other/build bench/webp_band_times.sh [BUILD_DIR]
#   BIG=4096 ROUNDS=5
# Needs cwebp. The webpll rows read a lossless WebP (cwebp -lossless -z 1).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
before=$(cd "${BEFORE:?set BEFORE to the build to compare with}" && pwd)
big=${BIG:-4096}
rounds=${ROUNDS:-5}
text='(c) 2026 Example'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bin/vellum-make-sample" s.png "$big" "$big" 7 >/dev/null
"$build/bin/vellum-make-sample" s.jpg "$big" "$big" 7 >/dev/null
cwebp -quiet -q 90 s.png -o s.webp
cwebp -quiet -lossless -z 1 s.png -o sl.webp

# name|input|output
jobs=("webp-webp|s.webp|o.webp" "jpeg-webp|s.jpg|o.webp" "png-webp|s.png|o.webp"
      "webp-jpeg|s.webp|o.jpg" "webp-png|s.webp|o.png" "webpll-jpeg|sl.webp|o.jpg"
      "webpll-png|sl.webp|o.png")
builds=("$before" "$build")
declare -A best sum
for ((r = 0; r < rounds; r++)); do
  for row in "${jobs[@]}"; do
    IFS='|' read -r name in out <<<"$row"
    for i in 0 1; do
      rm -f "$out"
      start=$(date +%s%N)
      LD_LIBRARY_PATH=${builds[$i]} "${builds[$i]}/bin/vellum" text "$in" "$out" "$text" --size 32
      ms=$(( ($(date +%s%N) - start) / 1000000 ))
      key="$name,$i"
      sum[$key]=$(md5sum <"$out" | cut -d' ' -f1)
      if [ -z "${best[$key]:-}" ] || [ "$ms" -lt "${best[$key]}" ]; then best[$key]=$ms; fi
    done
  done
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); ${big}x${big}, best of $rounds"
printf '%-12s %10s %10s %8s  %s\n' job before_ms after_ms change output
for row in "${jobs[@]}"; do
  IFS='|' read -r name _ <<<"$row"
  b=${best[$name,0]} a=${best[$name,1]}
  same=DIFFERS
  [ "${sum[$name,0]}" = "${sum[$name,1]}" ] && same=same
  printf '%-12s %10d %10d %7s%%  %s\n' "$name" "$b" "$a" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.1f", (a - b) * 100 / b }')" "$same"
done
