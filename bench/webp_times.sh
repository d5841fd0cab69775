#!/usr/bin/env bash
# WebP decode and encode time of a photo-like picture (default 4096x4096,
# 16.7 MP), one core, best of RUNS, against dwebp/cwebp (their own -v
# timings, which leave out file reading and writing) and libvips
# (VIPS_CONCURRENCY=1, whole commands, so they include reading the input
# and writing the output), and the file sizes at equal quality, all
# encoding the same pixels (the input WebP decoded).
#
#   bench/webp_times.sh [BUILD [QUALITY [WIDTH HEIGHT [RUNS]]]]
#
# BUILD is a configured and built tree (default: build; it provides
# vellum-make-sample); QUALITY 1-100 (default 80). KEEP=1 keeps the files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
q=${2:-80}
width=${3:-4096}
height=${4:-4096}
runs=${5:-3}
make_sample=$build/bin/vellum-make-sample
[ -x "$make_sample" ] && [ -d "$build/generated" ] || { echo "build the project first" >&2; exit 1; }
pkg-config --exists libwebp libwebpdemux libwebpmux || { echo "needs libwebp-dev" >&2; exit 1; }
for t in cwebp dwebp vips; do
  command -v $t >/dev/null || { echo "needs $t (Debian: webp, libvips-tools)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-webp-bench-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi

timer=$work/webp_time
# shellcheck disable=SC2046
c++ -std=c++20 -O3 -ffp-contract=off -w -DVELLUM_HAVE_LIBWEBP=1 -I"$root/src" \
  -I"$root/tests/support" -I"$root/third_party/stb" -I"$build/generated" \
  $(pkg-config --cflags libwebp libwebpdemux libwebpmux) "$root/bench/webp_time.cpp" \
  "$root"/src/*.cpp -o "$timer" $(pkg-config --libs libwebp libwebpdemux libwebpmux) -lm -lpthread

"$make_sample" "$work/photo.png" "$width" "$height" 7
cwebp -quiet -q "$q" "$work/photo.png" -o "$work/in.webp"
dwebp -quiet "$work/in.webp" -o "$work/pixels.png"  # the pixels every encoder gets

best() {  # best of $runs runs of a command printing seconds
  local b="" s
  for _ in $(seq "$runs"); do
    s=$("$@")
    if [ -z "$b" ] || awk -v a="$s" -v b="$b" 'BEGIN{exit !(a<b)}'; then b=$s; fi
  done
  echo "$b"
}
wall() {  # seconds of a whole command
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", b-a}'
}
dwebp_t() { dwebp -v "$1" 2>&1 | sed -nE 's/^Time to decode picture: ([0-9.]+).*/\1/p'; }
cwebp_t() {
  cwebp -v "$@" "$work/pixels.png" -o "$work/cwebp.webp" 2>&1 |
    sed -nE 's/^Time to encode picture: ([0-9.]+).*/\1/p'
}
export VIPS_CONCURRENCY=1

echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPU:$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "libwebp $(pkg-config --modversion libwebp), $(vips --version)"
echo "Picture: ${width}x${height} photo-like, input $(stat -c %s "$work/in.webp") bytes (cwebp -q $q)"
vips copy "$work/pixels.png" "$work/pixels.v"

for mode in lossy lossless; do
  if [ $mode = lossy ]; then arg=$q; copt=(-q "$q"); vopt="[Q=$q]"; else
    arg=${q}L; copt=(-lossless -q "$q"); vopt="[lossless,Q=$q]"; fi
  read -r our_dec our_enc our_size < <("$timer" "$work/in.webp" "$arg" "$runs" "$work/ours.webp")
  c_enc=$(best cwebp_t "${copt[@]}")
  c_size=$(stat -c %s "$work/cwebp.webp")
  v_enc=$(best wall vips copy "$work/pixels.v" "$work/vips.webp$vopt")
  v_size=$(stat -c %s "$work/vips.webp")
  echo
  echo "$mode, quality $q (encode: the same decoded pixels)"
  printf '  %-28s %9s %9s %11s\n' tool decode_s encode_s bytes
  # Decoding: the lossy input, or cwebp's lossless file.
  dec_in=$work/in.webp
  if [ $mode = lossless ]; then
    dec_in=$work/lossless.webp
    cp "$work/cwebp.webp" "$dec_in"
    read -r our_dec _ < <("$timer" "$dec_in" - "$runs" /dev/null)
  fi
  d_dec=$(best dwebp_t "$dec_in")
  v_dec=$(best wall vips copy "$dec_in" "$work/dec.v")
  printf '  %-28s %9s %9s %11s\n' "vellum decode_webp/encode" "$our_dec" "$our_enc" "$our_size"
  printf '  %-28s %9s %9s %11s\n' "dwebp / cwebp (-v times)" "$d_dec" "$c_enc" "$c_size"
  printf '  %-28s %9s %9s %11s\n' "vips copy (whole command)" "$v_dec" "$v_enc" "$v_size"
  if [ $mode = lossy ]; then
    v_both=$(best wall vips copy "$work/in.webp" "$work/both.webp$vopt")
    printf '  %-28s %9s\n' "vips copy in.webp out.webp" "$v_both (decode + encode)"
  fi
done
