#!/usr/bin/env bash
# Times the JPEG writer's settings on one photo-like picture (default
# 2048 x 1365 from vellum-make-sample), one core, in one run:
#   - bench/bench_jpeg.cpp in memory: vellum at quality 92 (4:4:4) and 82
#     (4:2:0), optimized, progressive; stb_image_write; libjpeg-turbo in
#     the same process;
#   - libjpeg-turbo's cjpeg (whole process, PPM file in) and Pillow (in
#     memory, the PPM decoded before timing) at the same quality and
#     sampling, plain, optimized and progressive.
# All read exactly the same pixels (the picture decoded once by djpeg, or
# by Pillow when djpeg is missing, into a PPM file).
#
#   bench/jpeg_options.sh [BUILD_DIR]     (default: build)
#   WIDTH=2048 HEIGHT=1365 RUNS=5
# BUILD_DIR must be configured with -DVELLUM_BUILD_BENCHMARKS=ON and built
# (bench/vellum_bench_jpeg, bin/vellum-make-sample). Optional peers:
#   apt-get install libjpeg-turbo-progs python3-pil
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
width=${WIDTH:-2048}
height=${HEIGHT:-1365}
runs=${RUNS:-5}
python=/usr/bin/python3
bench=$build/bench/vellum_bench_jpeg
for f in "$bench" "$build/bin/vellum-make-sample"; do
  [ -x "$f" ] || { echo "missing $f: configure with -DVELLUM_BUILD_BENCHMARKS=ON and build" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-jpeg-options-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bin/vellum-make-sample" "$work/photo.jpg" "$width" "$height" 5
if command -v djpeg >/dev/null; then
  djpeg -ppm -outfile "$work/photo.ppm" "$work/photo.jpg"
else
  "$python" -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).convert("RGB").save(sys.argv[2])' \
    "$work/photo.jpg" "$work/photo.ppm"
fi

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "In memory, one core (bytes: the file's size):"
taskset -c 0 "$bench" "$work/photo.ppm" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median|Benchmark'

# best_of COMMAND...: the best wall time of RUNS runs, in milliseconds.
best_of() {
  local best="" t0 t1 t
  for ((r = 0; r < runs; ++r)); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    t=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v t="$best" 'BEGIN { printf "%9.2f ms", t / 1000 }'
}

echo
if command -v cjpeg >/dev/null; then
  echo "cjpeg, whole process, PPM file in (best of $runs):"
  for args in "-quality 92 -sample 1x1" "-quality 82 -sample 2x2" "-quality 82 -sample 2x2 -optimize" \
              "-quality 82 -sample 2x2 -progressive"; do
    # shellcheck disable=SC2086
    t=$(best_of taskset -c 0 cjpeg $args -outfile "$work/out.jpg" "$work/photo.ppm")
    printf '  %-40s %s %9d bytes\n' "$args" "$t" "$(stat -c %s "$work/out.jpg")"
  done
else
  echo "cjpeg: skipped (apt-get install libjpeg-turbo-progs)"
fi

echo
if "$python" -c 'import PIL' 2>/dev/null; then
  echo "Pillow $("$python" -c 'import PIL; print(PIL.__version__)'), in memory (best of $runs):"
  taskset -c 0 "$python" - "$work/photo.ppm" "$runs" <<'PY'
import io, sys, time
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
runs = int(sys.argv[2])
for name, kw in [("quality 92, 4:4:4", dict(quality=92, subsampling=0)),
                 ("quality 82, 4:2:0", dict(quality=82, subsampling=2)),
                 ("quality 82, 4:2:0, optimize", dict(quality=82, subsampling=2, optimize=True)),
                 ("quality 82, 4:2:0, progressive", dict(quality=82, subsampling=2, progressive=True))]:
    best, size = 1e9, 0
    for _ in range(runs):
        b = io.BytesIO(); t0 = time.perf_counter(); im.save(b, "JPEG", **kw)
        best = min(best, time.perf_counter() - t0); size = b.tell()
    print(f"  {name:40s} {best * 1000:9.2f} ms {size:9d} bytes")
PY
else
  echo "Pillow: skipped (apt-get install python3-pil)"
fi
