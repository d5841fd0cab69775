#!/usr/bin/env bash
# Peak memory (max resident set, /usr/bin/time -f %M) and wall time of the
# vellum tool's corner-text job on progressive JPEGs (ImageMagick's
# -interlace Plane, q90 4:2:0 and 4:4:4, of vellum-make-sample's photo-like
# image) of 16.7 MP and, with BIG=1, 50 MP, with bytes per pixel, and at the
# end the median time and the smallest peak of each. BEFORE=OTHER_BUILD
# runs that build's tool too, in the same interleaved loop (round after
# round, so the load falls on both alike). The load average is printed
# before each round.
#
# Usage: bench/progressive_memory.sh [BUILD_DIR]     (default: build)
#   RUNS=3 BIG=0 BEFORE= TEXT='(c) 2026 Example' KEEP=0
# Needs ImageMagick's convert and GNU time (apt-get install imagemagick time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-3}
text=${TEXT:-(c) 2026 Example}
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
[ -x "$build/bin/vellum" ] || { echo "build the project first" >&2; exit 1; }
command -v convert >/dev/null || { echo "needs ImageMagick's convert" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-progressive-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi

sizes=("4096 4096")
[ "${BIG:-0}" = 1 ] && sizes+=("8660 5773")
for s in "${sizes[@]}"; do
  read -r w h <<<"$s"
  "$build/bin/vellum-make-sample" "$work/s.jpg" "$w" "$h" 7
  convert "$work/s.jpg" -interlace Plane -quality 90 "$work/prog_${w}x${h}.jpg"
  convert "$work/s.jpg" -interlace Plane -quality 90 -sampling-factor 1x1 \
    "$work/prog444_${w}x${h}.jpg"
done
rm -f "$work/s.jpg"

# tool NAME: the command line of one build's tool.
tool() {
  if [ "$1" = before ]; then echo "env LD_LIBRARY_PATH=$before $before/bin/vellum"
  else echo "$build/bin/vellum"; fi
}
names=(after)
[ -n "$before" ] && names=(before after)

echo "CPU:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
for r in $(seq "$runs"); do
  echo "round $r, load $(cut -d' ' -f1-3 /proc/loadavg)"
  for s in "${sizes[@]}"; do
    read -r w h <<<"$s"
    for kind in prog prog444; do
      in=$work/${kind}_${w}x${h}.jpg
      for n in "${names[@]}"; do
        # shellcheck disable=SC2046
        /usr/bin/time -f "%M %e" -o "$work/t" $(tool "$n") text "$in" "$work/out_$n.jpg" \
          "$text" --size 32 >/dev/null
        read -r kb sec <"$work/t"
        echo "$kind ${w}x${h} $n $kb $sec" >>"$work/all"
        awk -v n="$n" -v k="$kind" -v w="$w" -v h="$h" -v kb="$kb" -v s="$sec" 'BEGIN {
          printf "  %-6s %-7s %5dx%-5d %8.1f MB %5.2f B/px %6.2f s\n", n, k, w, h, kb / 1024,
                 kb * 1024 / (w * h), s }'
      done
      if [ -n "$before" ] && ! cmp -s "$work/out_before.jpg" "$work/out_after.jpg"; then
        echo "  the outputs differ" >&2
        exit 1
      fi
    done
  done
done
echo "median time and smallest peak of $runs runs:"
sort -k1,3 -k5n "$work/all" | awk '
  function out() {
    if (c) printf "  %-7s %-10s %-6s %6.2f s %8.1f MB\n", k, sz, n, t[int((c + 1) / 2)], m / 1024
  }
  { key = $1 " " $2 " " $3
    if (key != last) { out(); c = 0; m = 0; last = key; k = $1; sz = $2; n = $3 }
    t[++c] = $5; if (!m || $4 < m) m = $4 }
  END { out() }'
