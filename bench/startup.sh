#!/usr/bin/env bash
# Process start-up of the vellum tool against another build, in ONE
# interleaved loop (each round runs every job of every build once, so the
# machine's load falls on all alike), pinned to one core, medians of RUNS:
#   - `vellum --version`, beside /bin/true (a process that does nothing);
#   - corner text on a 1 MP JPEG (1155 x 866, JPEG out), beside
#     ImageMagick's `convert` drawing the same text (when installed);
#   - the NEEDED libraries and the count of libraries mapped by `--version`.
# Each run is timed from spawn to exit by bench/spawn_time.c.
#
# Usage: BEFORE=OTHER_BUILD_DIR bench/startup.sh [BUILD_DIR]   (default: build)
#   RUNS=100 CORE=2 TEXT='(c) 2026 Example'
# Both builds must be normal builds (bin/vellum, bin/vellum-make-sample).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
before=${BEFORE:?set BEFORE to the build to compare with}
before=$(cd "$before" && pwd)
runs=${RUNS:-100}
core=${CORE:-2}
text=${TEXT:-(c) 2026 Example}
font=$root/data/Caladea-Regular.ttf
im_convert=/usr/bin/convert

for f in "$build/bin/vellum" "$before/bin/vellum" "$build/bin/vellum-make-sample"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 "$root/bench/spawn_time.c" -o "$work/spawn_time"
"$build/bin/vellum-make-sample" "$work/in.jpg" 1155 866 7

# name|command
opts="'$text' --size 32 --position bottom-right"
jobs=("true|/bin/true"
      "version after|$build/bin/vellum --version"
      "version before|$before/bin/vellum --version"
      "text after|$build/bin/vellum text $work/in.jpg $work/a.jpg $opts"
      "text before|$before/bin/vellum text $work/in.jpg $work/b.jpg $opts")
if [ -x "$im_convert" ]; then
  magick="$im_convert -limit thread 1 $work/in.jpg -font $font -pointsize 32 -fill white"
  magick+=" -gravity southeast -annotate +20+20 '$text' $work/c.jpg"
  jobs+=("text convert|$magick")
fi

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; one core: $core"
for b in "$before" "$build"; do
  inits=$(LD_DEBUG=files "$b/bin/vellum" --version 2>&1 >/dev/null | grep -c 'calling init:')
  echo "$b/bin/vellum: $(ldd "$b/bin/vellum" | wc -l) libraries (ldd), $inits initialised at start"
done

: >"$work/times"
for ((r = 0; r < runs; ++r)); do
  for j in "${jobs[@]}"; do
    name=${j%%|*}
    eval "set -- ${j#*|}"
    t=$(taskset -c "$core" "$work/spawn_time" "$@") || { echo "failed: $name" >&2; exit 1; }
    echo "$name|$t" >>"$work/times"
  done
done

echo "Medians of $runs interleaved runs (ms); load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for j in "${jobs[@]}"; do
  name=${j%%|*}
  grep "^$name|" "$work/times" | cut -d'|' -f2 | sort -n |
    awk -v name="$name" '{ v[NR] = $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "  %-16s %8.2f   (min %.2f, max %.2f)\n", name, m / 1000, v[1] / 1000, v[NR] / 1000 }'
done
