#!/usr/bin/env bash
# How `vellum batch` scales: COUNT (200) photo-like 2500x1600 q90 JPEGs
# stamped as in bench/peers.sh's batch job on 1, 2, 4, 8 and all workers
# (--jobs N), against the sum of single-file runs (`vellum text`, one
# process per file, pinned to one core), with the CPU time and the page
# faults of the whole run (perf stat, when installed). Medians of RUNS runs,
# interleaved; the load average before and after.
#
# Usage: bench/batch_scaling.sh [BUILD_DIR]    (default: build)
#   RUNS=3 COUNT=200 CORE=2 JOBS='1 2 4 8 all' BEFORE=OTHER_BUILD_DIR
# BEFORE adds that build's tool to every run, for a change against what it
# changes under the same load.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-3}
count=${COUNT:-200}
core=${CORE:-2}
cores=$(getconf _NPROCESSORS_ONLN)
jobs_list=${JOBS:-1 2 4 8 all}
text='(c) 2026 Example'
opts=(--size 32 --quality 92 --subsampling 444)

tools=("now=$build/bin/vellum")
[ -n "${BEFORE:-}" ] && tools=("before=$(cd "$BEFORE" && pwd)/bin/vellum" "${tools[@]}")
have_perf=0
perf stat -e task-clock true >/dev/null 2>&1 && have_perf=1

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-scaling-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
seq 1 "$count" | xargs -P "$cores" -I{} "$build/bin/vellum-make-sample" "$work/in/photo-{}.jpg" \
  2500 1600 {}
cat "$work/in"/* >/dev/null

echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores"
results=$work/results.txt
: >"$results"
# timed NAME COMMAND...: appends "NAME seconds cpu_ms faults".
timed() {
  local name=$1 t0 t1 cpu=- faults=-
  shift
  rm -rf "$work/out"
  t0=$(date +%s.%N)
  if [ $have_perf = 1 ]; then
    perf stat -x, -o "$work/stat" -e task-clock,page-faults -- "$@" >/dev/null 2>&1
    cpu=$(awk -F, '/task-clock/ { printf "%.0f", $1 }' "$work/stat")
    faults=$(awk -F, '/page-faults/ { print $1 }' "$work/stat")
  else
    "$@" >/dev/null 2>&1
  fi
  t1=$(date +%s.%N)
  echo "$name $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $cpu $faults" >>"$results"
}
# The sum of single-file runs: one process per file, pinned to one core.
cat >"$work/singles.sh" <<SINGLES
#!/usr/bin/env bash
set -e
mkdir -p "$work/out"
for f in "$work/in"/*.jpg; do
  taskset -c $core "\$1" text "\$f" "$work/out/x.jpg" '$text' ${opts[*]}
done
SINGLES
chmod +x "$work/singles.sh"

for ((r = 0; r < runs; ++r)); do
  for tool in "${tools[@]}"; do
    name=${tool%%=*} bin=${tool#*=}
    timed "$name:singles" "$work/singles.sh" "$bin"
    for j in $jobs_list; do
      n=$j
      [ "$j" = all ] && n=$cores
      timed "$name:jobs-$j" "$bin" batch "$work/in" "$work/out" "$text" "${opts[@]}" --jobs "$n"
    done
  done
done

median() {  # median NAME FIELD
  awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
echo "Medians of $runs runs; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The ratios: wall time, and CPU time, to the single-file runs'.
printf '%-20s %10s %10s %10s %10s %10s\n' run wall_s cpu_s faults wall_x cpu_x
for tool in "${tools[@]}"; do
  name=${tool%%=*}
  base=$(median "$name:singles" 2) base_cpu=$(median "$name:singles" 3)
  for j in singles $(for j in $jobs_list; do echo "jobs-$j"; done); do
    w=$(median "$name:$j" 2) c=$(median "$name:$j" 3) f=$(median "$name:$j" 4)
    awk -v n="$name:$j" -v w="$w" -v c="$c" -v f="$f" -v b="$base" -v bc="$base_cpu" \
      'BEGIN { printf "%-20s %10.3f %10s %10s %9.3fx %10s\n", n, w,
               (c == "-" ? "-" : sprintf("%.2f", c / 1000)), f, w / b,
               (c == "-" ? "-" : sprintf("%.3fx", c / bc)) }'
  done
done
