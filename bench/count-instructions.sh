#!/usr/bin/env bash
# Counts the instructions (callgrind's Ir) of whole vellum calls: corner text
# on a 16-megapixel JPEG into JPEG and into PNG, tiled text, tiled text at 30
# degrees, a logo at scale 1 and at 0.5, and a batch over four 1-megapixel
# JPEGs. With a second tool, runs the same jobs with it and prints the
# relative difference of each count.
#
#   bench/count-instructions.sh TOOL [TOOL2]
#
# TOOL and TOOL2 are vellum programs (e.g. two builds' bin/vellum). The
# fixtures are made once, with the vellum-make-sample beside TOOL (or
# $VELLUM_MAKE_SAMPLE), else with ImageMagick, and are the same for both.
# A count is the whole process, from the dynamic loader's first instruction
# to exit: loading and relocating the libraries, libc's start-up, the tool's
# argument handling, the library's work. Counts do not depend on the
# machine's load, so the jobs run in parallel (VELLUM_BENCH_JOBS, default:
# one per core); on one machine and valgrind version they repeat exactly.
# Each call runs with an empty environment but PATH and LC_ALL=C, in the
# work folder, with relative paths of the same length for both tools (the
# argument and environment bytes shape the start-up's work). The work folder
# is always /tmp/vellum-instr-XXXXXX, whatever TMPDIR says: the library
# resolves the output's absolute path, so the folder's length enters the
# count (a few dozen instructions). Needs valgrind.
set -euo pipefail

usage() { echo "usage: $0 TOOL [TOOL2]" >&2; exit 2; }
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
valgrind=$(command -v valgrind) || { echo "count-instructions: valgrind is not installed" >&2; exit 2; }
tools=()
for t in "$@"; do
  if [ ! -f "$t" ] || [ ! -x "$t" ]; then echo "count-instructions: not an executable: $t" >&2; exit 2; fi
  tools+=("$(realpath "$t")")
done
make_sample=${VELLUM_MAKE_SAMPLE:-$(dirname "${tools[0]}")/vellum-make-sample}
parallel=${VELLUM_BENCH_JOBS:-$(getconf _NPROCESSORS_ONLN)}

work=$(mktemp -d /tmp/vellum-instr-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir photos logs

# Fixtures: a 4896 x 3264 photo, a 1000 x 1000 transparent logo, and four
# 1224 x 816 photos for the batch.
if [ -x "$make_sample" ]; then
  maker="vellum-make-sample"
  "$make_sample" photo.jpg 4896 3264 7
  "$make_sample" --logo logo.png 1000 1000
  for seed in 1 2 3 4; do "$make_sample" "photos/p$seed.jpg" 1224 816 "$seed"; done
elif [ -x /usr/bin/convert ]; then
  maker="ImageMagick"
  im() { /usr/bin/convert "$@"; }
  im -seed 7 -size 4896x3264 plasma:skyblue-olivedrab -strip -quality 92 photo.jpg
  im -size 1000x1000 xc:none -fill 'rgba(200,30,30,0.75)' -draw 'circle 500,500 500,60' \
    -fill 'rgba(255,255,255,0.9)' -draw 'rectangle 300,420 700,580' -strip PNG32:logo.png
  for seed in 1 2 3 4; do
    im -seed "$seed" -size 1224x816 plasma:skyblue-olivedrab -strip -quality 92 "photos/p$seed.jpg"
  done
else
  echo "count-instructions: no vellum-make-sample beside TOOL and no ImageMagick" >&2
  exit 2
fi

# The same path length for each tool: a/vellum, b/vellum; a-out/, b-out/.
labels=(a b)
labels=("${labels[@]:0:${#tools[@]}}")
declare -A tool_of
for i in "${!tools[@]}"; do
  tool_of[${labels[$i]}]=${tools[$i]}
  mkdir "${labels[$i]}" "${labels[$i]}-out"
  ln -s "${tools[$i]}" "${labels[$i]}/vellum"
done

# name | arguments (@OUT@ is the tool's output folder), one job a line.
jobs_table=(
  "text-corner-png|text photo.jpg @OUT@/corner.png '(c) 2026 Example Studio' --size 96 --position bottom-right"
  "text-corner-jpg|text photo.jpg @OUT@/corner.jpg '(c) 2026 Example Studio' --size 96 --position bottom-right"
  "text-tile|text photo.jpg @OUT@/tile.jpg PROOF --size 120 --position tile --opacity 0.35"
  "text-tile-30deg|text photo.jpg @OUT@/tile30.jpg PROOF --size 120 --position tile --opacity 0.35 --angle 30"
  "logo-scale-1|image photo.jpg @OUT@/logo1.jpg logo.png --scale 1 --position top-right --opacity 0.8"
  "logo-scale-0.5|image photo.jpg @OUT@/logo05.jpg logo.png --scale 0.5 --position top-right --opacity 0.8"
  "batch-4x1MP|batch photos @OUT@/batch '(c) 2026 Example' --jobs 1"
)

# run_job LABEL NAME ARGS: one call under callgrind; children are followed
# (the batch may fork), each process logs its own total.
run_job() {
  local label=$1 name=$2 args=$3 argv rc=0
  eval "argv=(${args//@OUT@/$label-out})"
  env -i PATH=/usr/bin:/bin LC_ALL=C "$valgrind" --tool=callgrind --collect-systime=no \
    --trace-children=yes --callgrind-out-file="logs/$label.$name.%p.out" \
    --log-file="logs/$label.$name.%p.log" "$label/vellum" "${argv[@]}" \
    >"logs/$label.$name.stdout" 2>"logs/$label.$name.stderr" || rc=$?
  echo "$rc" >"logs/$label.$name.rc"
}

echo "count-instructions: fixtures by $maker: photo.jpg 4896x3264 (16.0 MP), logo.png 1000x1000,"
echo "  4 JPEGs of 1224x816 for the batch; $parallel jobs at once under $("$valgrind" --version)"
for i in "${!tools[@]}"; do
  lib=$(env -i PATH=/usr/bin:/bin ldd "${tools[$i]}" 2>/dev/null | awk '/libvellum/ { print $3 }')
  echo "  TOOL$([ "$i" = 0 ] || echo 2) = ${tools[$i]} (library: ${lib:-not found})"
done

start=$SECONDS
running=0
for entry in "${jobs_table[@]}"; do  # the longest job first
  for label in "${labels[@]}"; do
    if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
    run_job "$label" "${entry%%|*}" "${entry#*|}" &
    running=$((running + 1))
  done
done
wait

# total LABEL NAME: the sum of "Collected" over the job's processes.
total() {
  local rc
  rc=$(cat "logs/$1.$2.rc")
  if [ "$rc" != 0 ]; then
    echo "count-instructions: $2 with ${tool_of[$1]} exited $rc:" >&2
    sed 's/^/  /' "logs/$1.$2.stderr" >&2
    echo failed
    return
  fi
  cat "logs/$1.$2".*.log | awk '/== Collected :/ { n += $4 } END { printf "%.0f\n", n }'
}
group() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<<"$1"; }

echo
if [ ${#tools[@]} -eq 1 ]; then
  printf '%-18s %18s\n' job "TOOL Ir"
else
  printf '%-18s %18s %18s %14s %10s\n' job "TOOL Ir" "TOOL2 Ir" "TOOL2 - TOOL" change
fi
failed=0
for entry in "${jobs_table[@]}"; do
  name=${entry%%|*}
  a=$(total a "$name")
  [ "$a" != failed ] || failed=1
  if [ ${#tools[@]} -eq 1 ]; then
    printf '%-18s %18s\n' "$name" "$(group "$a")"
    continue
  fi
  b=$(total b "$name")
  [ "$b" != failed ] || failed=1
  delta=n/a change=n/a
  if [ "$a" != failed ] && [ "$b" != failed ]; then
    delta=$(printf '%+d' $((b - a)))
    change=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%+.4f%%", (b - a) * 100 / a }')
  fi
  printf '%-18s %18s %18s %14s %10s\n' "$name" "$(group "$a")" "$(group "$b")" "$(group "$delta")" "$change"
done
echo
echo "Ir: instructions of the whole process, dynamic loader and libc start-up included" \
  "(batch: all its processes); $((SECONDS - start)) s under callgrind"
exit "$failed"
