#!/usr/bin/env bash
# The cost of shaping: one stamp call on a 1024 x 768 image with 100 KB of
# text in lines of about 80 bytes, mixed scripts (Latin, Arabic, Hebrew,
# Devanagari, CJK, Greek; the fallback fonts found through fontconfig)
# against the same length of Latin text in the embedded font's own layout,
# and HarfBuzz's hb-shape on the mixed text (shaping alone, one process) as
# the peer. Prints the best of RUNS and the peak resident memory of the
# process. The text runs off the image: only the part of the stamp that
# lands is drawn, so the figures are the layout's.
#
# Usage: bench/shape_times.sh [BUILD_DIR]     (default: build)   RUNS=5
# Needs fonts-noto-core, fonts-noto-cjk and libharfbuzz-bin (hb-shape). This
# script installs nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
lib=$build/libvellum.so
[ -e "$lib" ] || lib=$(find "$build" -maxdepth 2 -name 'libvellum.so' | head -1)
[ -n "$lib" ] && [ -e "$lib" ] || { echo "build the project first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-shape-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -I"$root/src" "$root/bench/shape_time.c" -L"$(dirname "$lib")" -lvellum \
  -Wl,-rpath,"$(dirname "$lib")" -o "$work/shape_time"

python3 - "$work" <<'PY'
import sys
parts = ["Vellum office AVATAR ", "مرحبا بالعالم ", "שלום עולם ", "क्षत्रिय हिन्दी ",
         "日本語のテキスト ", "Ωμέγα Жж "]
def build(words, limit=100_000):
    out, line, i = [], "", 0
    while sum(len(x.encode()) + 1 for x in out) < limit:
        line += words[i % len(words)]
        i += 1
        if len(line.encode()) >= 80:
            out.append(line)
            line = ""
    return "\n".join(out)
open(sys.argv[1] + "/mixed.txt", "w").write(build(parts))
open(sys.argv[1] + "/latin.txt", "w").write(build(["Vellum office AVATAR ", "quick brown fox "]))
PY
printf 'text of %s bytes (mixed) and %s bytes (Latin)\n' \
  "$(wc -c <"$work/mixed.txt")" "$(wc -c <"$work/latin.txt")"
printf '%-52s %s\n' "vellum, mixed scripts, embedded font + fallback:" \
  "$("$work/shape_time" "$work/mixed.txt" "$runs" size=14 position=top-left)"
printf '%-52s %s\n' "vellum, mixed scripts, font=Noto Sans:" \
  "$("$work/shape_time" "$work/mixed.txt" "$runs" size=14 position=top-left 'font=Noto Sans')"
printf '%-52s %s\n' "vellum, Latin, embedded font (unshaped layout):" \
  "$("$work/shape_time" "$work/latin.txt" "$runs" size=14 position=top-left)"
if command -v hb-shape >/dev/null; then
  font=/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf
  best=""
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    hb-shape --font-file="$font" --text-file="$work/mixed.txt" >/dev/null
    t=$(( ($(date +%s%N) - t0) / 1000000 ))
    [ -z "$best" ] || [ "$t" -lt "$best" ] && best=$t
  done
  rss=$( { /usr/bin/time -f '%M' hb-shape --font-file="$font" --text-file="$work/mixed.txt" \
           >/dev/null; } 2>&1 | tail -1 || true)
  printf '%-52s %s ms (whole process, one font), peak %s KiB\n' "hb-shape, mixed scripts:" \
    "$best" "${rss:-?}"
fi
