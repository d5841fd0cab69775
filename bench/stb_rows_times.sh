#!/usr/bin/env bash
# BMP, TGA, PPM and GIF in, JPEG out: the corner-text job's time (wall and
# CPU, medians of ROUNDS interleaved rounds, on one core) of this build and,
# with BEFORE=other/build, of another beside it, on one photo-like image of
# BIG x BIG (default 4096 x 4096) saved by ImageMagick's convert. The two
# builds' outputs are compared byte for byte.
#
# Usage: bench/stb_rows_times.sh [BUILD_DIR]    (default: build)
#   BIG=4096 ROUNDS=5 CORE=2 BEFORE= FORMATS="bmp tga ppm gif" KEEP=0
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
big=${BIG:-4096}
rounds=${ROUNDS:-5}
core=${CORE:-2}
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
formats=${FORMATS:-bmp tga ppm gif}
builds=("$build")
[ -n "$before" ] && builds=("$before" "$build")

work=$(mktemp -d)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bin/vellum-make-sample" s.png "$big" "$big" 7 >/dev/null
for f in $formats; do convert s.png "s.$f"; done

declare -A wall cpu sum
for ((r = 0; r < rounds; r++)); do
  for f in $formats; do
    for i in "${!builds[@]}"; do
      rm -f o.jpg
      t=$( { LD_LIBRARY_PATH=${builds[$i]} /usr/bin/time -f '%e %U %S' taskset -c "$core" \
               "${builds[$i]}/bin/vellum" text "s.$f" o.jpg '(c) 2026 Example' --size 32 \
               >/dev/null; } 2>&1 | tail -1)
      read -r e u s <<<"$t"
      wall[$f,$i]+="$e "
      cpu[$f,$i]+="$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }') "
      sum[$f,$i]=$(md5sum <o.jpg | cut -d' ' -f1)
    done
  done
done

median() {
  tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); ${big}x${big}, medians of $rounds, core $core"
if [ -n "$before" ]; then
  printf '%-10s %12s %12s %12s %12s  %s\n' job before_wall before_cpu after_wall after_cpu output
else
  printf '%-10s %12s %12s\n' job wall_s cpu_s
fi
for f in $formats; do
  line=$(printf '%-10s' "$f-jpeg")
  for i in "${!builds[@]}"; do
    line+=$(printf ' %12s %12s' "$(median <<<"${wall[$f,$i]}")" "$(median <<<"${cpu[$f,$i]}")")
  done
  if [ -n "$before" ]; then
    if [ "${sum[$f,0]}" = "${sum[$f,1]}" ]; then line+="  same"; else line+="  DIFFERS"; fi
  fi
  echo "$line"
done
