#!/usr/bin/env bash
# Compares the PNG writers on the same pixels, in one run, levels 0-9:
#   - vellum's deflate writer (src/encode_png.cpp, libdeflate),
#   - libpng at the same zlib level with its default filters,
#   - stb_image_write (the library's default PNG writer, its level 8),
#   - Pillow's PNG encoder at compress_level 0-9 (when Pillow is there).
# Bytes and best-of-RUNS seconds of an encode into memory, one core, for
# three 2048 x 1365 images (override with WIDTH, HEIGHT):
#   photo       vellum-make-sample's synthetic photo, through JPEG (opaque)
#   screenshot  flat panels, text-like marks, a small picture (opaque)
#   logo        vellum-make-sample --logo: a soft badge on transparency (RGBA)
# Every output of the first three writers is decoded again and compared with
# the input.
#
# Usage: bench/png_compression.sh [BUILD_DIR]     (default: build)
#   RUNS=5 WIDTH=2048 HEIGHT=1365 KEEP=0
# BUILD_DIR must hold a normal build (bin/vellum-make-sample, generated/).
# Needs libdeflate-dev and libpng-dev (pkg-config); Pillow (Debian:
# python3-pil) is optional. This script installs nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
width=${WIDTH:-2048}
height=${HEIGHT:-1365}
python=/usr/bin/python3  # Debian's Python has Pillow; a python3 earlier in PATH may not
[ -x "$python" ] || python=$(command -v python3 || true)

make_sample=$build/bin/vellum-make-sample
if [ ! -x "$make_sample" ] || [ ! -d "$build/generated" ]; then
  echo "build the project first" >&2
  exit 1
fi
pkg-config --exists libdeflate libpng || { echo "needs libdeflate-dev and libpng-dev" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-png-bench-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi

# The timer, built with the library's flags and its deflate writer.
timer=$work/png_write_time
# shellcheck disable=SC2046
c++ -std=c++20 -O3 -ffp-contract=off -w -DVELLUM_HAVE_LIBDEFLATE=1 -I"$root/src" \
  -I"$root/tests/support" -I"$root/third_party/stb" -I"$build/generated" \
  $(pkg-config --cflags libdeflate libpng) "$root/bench/png_write_time.cpp" "$root"/src/*.cpp \
  -o "$timer" $(pkg-config --libs libdeflate libpng) -lm

"$make_sample" "$work/photo.jpg" "$width" "$height" 7
"$make_sample" --logo "$work/logo.png" "$width" "$height"

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "libdeflate $(pkg-config --modversion libdeflate), libpng $(pkg-config --modversion libpng)"
status=0
for name in photo screenshot logo; do
  case $name in
    photo) in=$work/photo.jpg ;;
    screenshot) in=screenshot:${width}x${height} ;;
    logo) in=$work/logo.png ;;
  esac
  echo
  echo "== $name"
  "$timer" "$in" "$runs" --png "$work/$name-pixels.png" || status=1
  if [ -n "$python" ] && "$python" -c 'import PIL' 2>/dev/null; then
    "$python" - "$work/$name-pixels.png" "$runs" <<'EOF'
import io, sys, time
from PIL import Image
im = Image.open(sys.argv[1]); im.load()
runs = int(sys.argv[2])
print("Pillow %s (%s):" % (Image.__version__, im.mode), end="")
for level in range(10):
    best = 1e30
    for _ in range(runs):
        b = io.BytesIO()
        t = time.perf_counter()
        im.save(b, "PNG", compress_level=level)
        best = min(best, time.perf_counter() - t)
    print(" %d: %d B %.4f s;" % (level, len(b.getvalue()), best), end="")
print()
EOF
  else
    echo "Pillow: skipped (apt-get install python3-pil)"
  fi
done
exit $status
