#!/usr/bin/env bash
# JPEG encoding time, one core, in-process (bench/jpeg_encode_time.cpp): the
# writer on the whole image and band by band, per picture and option set,
# medians of ROUNDS interleaved rounds (each the best of 3 runs), in seconds
# and nanoseconds per pixel. The pictures are photo-like samples of 1, 16.7
# and 50 MP; the options q92 (4:4:4, the default) and q90 (4:2:0).
#
#   bench/jpeg_encode_times.sh [BUILD [CPU [ROUNDS]]]
#
# BUILD is a built tree (default: build; it provides vellum-make-sample and
# generated/); CPU the core to pin to (default 2); ROUNDS default 7.
# BEFORE=SOURCE_TREE:BUILD_DIR adds that tree's writer (say, a worktree of
# the commit a change starts from) as "before", in the same rounds, timed by
# this tree's timer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cpu=${2:-2}
rounds=${3:-7}
make_sample=$build/bin/vellum-make-sample
[ -x "$make_sample" ] && [ -d "$build/generated" ] || { echo "build the project first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-jpeg-encode-XXXXXX")
trap 'rm -rf "$work"' EXIT

# build_timer TREE BUILD OUT: the timer with TREE's library sources.
build_timer() {
  c++ -std=c++20 -O3 -ffp-contract=off -w -I"$1/src" -I"$1/tests/support" \
    -I"$root/third_party/stb" -I"$2/generated" "$root/bench/jpeg_encode_time.cpp" \
    "$1"/src/*.cpp "$1"/src/dsp/*.cpp -o "$3" -lm -lpthread
}
names=(after)
build_timer "$root" "$build" "$work/after" &
if [ -n "${BEFORE:-}" ]; then
  before_tree=$(cd "${BEFORE%%:*}" && pwd)
  before_build=$(cd "${BEFORE#*:}" && pwd)
  names=(before after)
  build_timer "$before_tree" "$before_build" "$work/before" &
fi
wait

pictures=("1mp 1155 866" "16mp 4096 4096" "50mp 8660 5773")
for p in "${pictures[@]}"; do
  set -- $p
  "$make_sample" "$work/$1.jpg" "$2" "$3" 7 >/dev/null
done
options=("q92 --quality 92" "q90-420 --quality 90")

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-), pinned to core $cpu"
for ((r = 0; r < rounds; ++r)); do
  for p in "${pictures[@]}"; do
    set -- $p
    for o in "${options[@]}"; do
      read -r oname oargs <<<"$o"
      for n in "${names[@]}"; do
        taskset -c "$cpu" "$work/$n" "$work/$1.jpg" 3 --no-stb $oargs |
          awk -v n="$n" -v p="$1" -v o="$oname" -v px="$(($2 * $3))" \
            '{print p, o, n, $1, $2, $2 * 1e9 / px}' >>"$work/times"
      done
    done
  done
done
echo "Load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Medians of $rounds interleaved rounds (each the best of 3), seconds and ns per pixel"
sort -k1,1 -k2,2 -k3,3 -k4,4 -k5,5n "$work/times" | awk -v n="$rounds" '
  { key = $1 " " $2 " " $3 " " $4; v[key, ++c[key]] = $5; ns[key, c[key]] = $6
    if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END {
    printf "%-6s %-8s %-7s %-13s %9s %8s\n", "image", "options", "tree", "writer", "seconds", "ns/px"
    for (i = 1; i <= k; ++i) {
      key = order[i]; m = int((c[key] + 1) / 2)
      split(key, f, " ")
      printf "%-6s %-8s %-7s %-13s %9.4f %8.2f\n", f[1], f[2], f[3], f[4], v[key, m], ns[key, m]
    }
  }'
