#!/usr/bin/env bash
# The web set: COUNT photos shrunk to a long side of LONG, a text watermark
# in the bottom-right corner, JPEG at quality Q with 4:2:0 chroma and
# optimized Huffman tables, and only the copyright metadata kept (EXIF
# Artist, Copyright, DateTimeOriginal; XMP dc:rights and dc:creator). Times
# vellum (one vellum_stamp_folder call), ImageMagick, libvips and Pillow
# doing it, each on one core and through the files one after another, and
# prints one table: seconds, output megabytes, and for each output set the
# file count, the size and JPEG settings of one file and the metadata that
# survived on it.
#
# Usage: bench/web_set.sh [BUILD_DIR]     (default: build)
#   COUNT=300 WIDTH=4000 HEIGHT=3000 LONG=2048 Q=82 RUNS=1 KEEP=0 CORE=<last>
#   TEXT='(c) 2026 Example Studio'
# Times are the best of RUNS; CORE is the CPU every timed run is pinned to.
# BUILD_DIR must hold a normal build (bin/vellum-make-sample and the shared
# library); bench/stamp_folder.c is compiled against it with cc. This script
# installs nothing; missing tools are skipped with a note:
#   apt-get install libimage-exiftool-perl imagemagick libvips-tools python3-pil
#
# What each tool does (the same text in Caladea, white at half opacity,
# 20 px in from the bottom-right corner, about 3% of the result's shorter
# side high):
#   vellum       stamp_folder with text size=3% max-size=LONG quality=Q
#                subsampling=420 optimize=yes metadata=copyright.
#   ImageMagick  /usr/bin/convert per file, -limit thread 1, -resize
#                'LONGxLONG>', -annotate. It cannot drop single EXIF tags:
#                +profile '!exif,!xmp,*' keeps the EXIF and XMP blocks whole
#                (GPS and camera tags too) and drops the rest (ICC, IPTC,
#                comments).
#   libvips      per file `vips thumbnail --size down` to a .v file, then
#                `vips composite2` with a text overlay made once before the
#                timing (as bench/compare_tools.sh does), saved with Q,
#                optimize_coding and subsample_mode=on. Metadata is kept
#                whole (strip would also drop the copyright).
#   Pillow       bench/pillow_web.py, one process for all files: exif_transpose,
#                thumbnail (Lanczos), an RGBA overlay, EXIF rebuilt with only
#                Artist, Copyright and DateTimeOriginal (no XMP: this Pillow
#                cannot write it to a JPEG).
# The test photos get Artist, Copyright, DateTimeOriginal, a GPS position,
# XMP dc:rights and dc:creator, and a camera Make (a tag none should keep)
# from exiftool.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${COUNT:-300}
width=${WIDTH:-4000}
height=${HEIGHT:-3000}
long=${LONG:-2048}
quality=${Q:-82}
runs=${RUNS:-1}
text=${TEXT:-(c) 2026 Example Studio}
font=$root/data/Caladea-Regular.ttf
cores=$(getconf _NPROCESSORS_ONLN)
core=${CORE:-$(( cores - 1 ))}
# Debian's Python has Pillow; a python3 earlier in PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3 || true)
# ImageMagick's own program, not a stand-in earlier in PATH.
im_convert=/usr/bin/convert

make_sample=$build/bin/vellum-make-sample
[ -x "$make_sample" ] || { echo "missing $make_sample: build the project first" >&2; exit 1; }
library=$(find "$build" -maxdepth 2 -name 'libvellum.so' | head -n1)
[ -n "$library" ] || { echo "no libvellum.so in $build: build the project first" >&2; exit 1; }
libdir=$(cd "$(dirname "$library")" && pwd)
[ -f "$font" ] || { echo "missing $font: run scripts/fetch-deps.sh" >&2; exit 1; }
command -v taskset >/dev/null || { echo "needs taskset (util-linux)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-web-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else trap 'rm -rf "$work"' EXIT; fi
mkdir "$work/in" "$work/out"

stamp_folder=$work/stamp_folder
cc -O2 -std=c11 -Wall -Wextra -I"$root/src" "$root/bench/stamp_folder.c" -o "$stamp_folder" \
  -L"$libdir" -lvellum -Wl,-rpath,"$libdir"

notes=()
echo "Load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores; timing on core $core"
echo "Making $count JPEGs of ${width}x${height} in $work"
seq 1 "$count" | xargs -P "$cores" -I{} "$make_sample" "$work/in/photo-{}.jpg" "$width" "$height" {}
if command -v exiftool >/dev/null; then
  find "$work/in" -name '*.jpg' -print0 | xargs -0 -P "$cores" -n 20 exiftool -q \
    -overwrite_original -Artist='Jane Doe' -Copyright="$text" \
    -DateTimeOriginal='2026:01:02 03:04:05' -GPSLatitude=48.8584 -GPSLatitudeRef=N \
    -GPSLongitude=2.2945 -GPSLongitudeRef=E -XMP-dc:Rights="$text" -XMP-dc:Creator='Jane Doe' \
    -Make=ExampleCam
  has_exiftool=1
else
  notes+=("exiftool missing: the inputs carry no metadata and none is checked (apt-get install libimage-exiftool-perl)")
  has_exiftool=0
fi
input_bytes=$(cat "$work/in"/*.jpg | wc -c)  # also reads them into the page cache

# The size every tool should reach: shrunk to fit LONG x LONG, never enlarged.
read -r out_w out_h text_px < <(awk -v w="$width" -v h="$height" -v l="$long" 'BEGIN {
  m = w > h ? w : h; s = m > l ? l / m : 1
  ow = int(w * s + 0.5); oh = int(h * s + 0.5)
  print ow, oh, int(0.03 * (ow < oh ? ow : oh) + 0.5) }')

# time_it KEY NAME COMMAND...: runs the command RUNS times pinned to $core,
# each into a fresh $work/out/KEY, and records the best wall time.
declare -A best names
keys=()
time_it() {
  local key=$1 name=$2; shift 2
  local b="" t0 t1 t
  for ((r = 0; r < runs; ++r)); do
    rm -rf "$work/out/$key"
    mkdir "$work/out/$key"
    t0=$(date +%s.%N)
    if ! taskset -c "$core" "$@" >"$work/log" 2>&1; then
      tail -n 5 "$work/log" >&2
      notes+=("$name: failed (see the lines above)")
      return 0
    fi
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  best[$key]=$b
  names[$key]=$name
  keys+=("$key")
}

echo "Timing on core $core, best of $runs run(s)"
time_it vellum "vellum stamp_folder" "$stamp_folder" "$work/in" "$work/out/vellum" \
  "text=$text" size=3% "max-size=$long" "quality=$quality" subsampling=420 optimize=yes \
  metadata=copyright

if [ -x "$im_convert" ]; then
  cat >"$work/magick_all.sh" <<'EOF'
# magick_all.sh IN OUT LONG FONT PX TEXT Q: one convert per file.
in=$1 out=$2 long=$3 font=$4 px=$5 text=$6 q=$7
for f in "$in"/*.jpg; do
  /usr/bin/convert -limit thread 1 "$f" -resize "${long}x${long}>" +profile '!exif,!xmp,*' \
    -font "$font" -pointsize "$px" -fill 'rgba(255,255,255,0.5)' -gravity southeast \
    -annotate +20+20 "$text" -quality "$q" -sampling-factor 4:2:0 \
    -define jpeg:optimize-coding=true "$out/${f##*/}" || exit 1
done
EOF
  time_it magick "ImageMagick convert" sh "$work/magick_all.sh" "$work/in" "$work/out/magick" \
    "$long" "$font" "$text_px" "$text" "$quality"
else
  notes+=("ImageMagick: skipped (apt-get install imagemagick)")
fi

if command -v vips >/dev/null; then
  # The overlay, made once: white, with the text's coverage at half
  # strength as its alpha.
  v=$work/vips
  mkdir "$v"
  vips text "$v/text.v" "$text" --fontfile "$font" --font "Caladea $text_px" --dpi 72
  tw=$(vipsheader -f width "$v/text.v")
  th=$(vipsheader -f height "$v/text.v")
  vips linear "$v/text.v" "$v/alpha.v" 0.5 0 --uchar
  vips black "$v/black.v" "$tw" "$th" --bands 3
  vips linear "$v/black.v" "$v/white.v" 1 255 --uchar
  vips bandjoin "$v/white.v $v/alpha.v" "$v/overlay.v"
  vips copy "$v/overlay.v" "$v/overlay.png"
  cat >"$work/vips_all.sh" <<'EOF'
# vips_all.sh IN OUT LONG OVERLAY X Y Q TMP: thumbnail, then composite, per file.
in=$1 out=$2 long=$3 overlay=$4 x=$5 y=$6 q=$7 tmp=$8
export VIPS_CONCURRENCY=1
for f in "$in"/*.jpg; do
  vips thumbnail "$f" "$tmp/small.v" "$long" --size down || exit 1
  vips composite2 "$tmp/small.v" "$overlay" \
    "$out/${f##*/}[Q=$q,optimize_coding,subsample_mode=on]" over --x "$x" --y "$y" || exit 1
done
rm -f "$tmp/small.v"
EOF
  time_it vips "libvips thumbnail + composite2" sh "$work/vips_all.sh" "$work/in" \
    "$work/out/vips" "$long" "$v/overlay.png" $(( out_w - tw - 20 )) $(( out_h - th - 20 )) \
    "$quality" "$v"
else
  notes+=("libvips: skipped (apt-get install libvips-tools)")
fi

if [ -n "$python" ] && "$python" -c 'import PIL' 2>/dev/null; then
  time_it pillow "Pillow (one process)" "$python" "$root/bench/pillow_web.py" "$font" "$text" \
    "$long" "$quality" "$work/out/pillow" "$work/in"/*.jpg
else
  notes+=("Pillow: skipped (apt-get install python3-pil)")
fi

# The tags looked for on one output of each set, as short names.
tags=(-Artist -Copyright -DateTimeOriginal -GPSLatitude -XMP-dc:Rights -XMP-dc:Creator -Make)
survived() {
  [ "$has_exiftool" = 1 ] || { echo "-"; return; }
  local s
  s=$(exiftool -s "${tags[@]}" "$1" | awk '{
        n = $1; if (n == "Rights") n = "xmp:rights"; if (n == "Creator") n = "xmp:creator"
        if (n == "DateTimeOriginal") n = "DTO"; if (n == "GPSLatitude") n = "GPS"
        printf "%s%s", sep, n; sep = "," }')
  echo "${s:-none}"
}

echo
echo "The web set: $count JPEGs of ${width}x${height}, $(awk -v b="$input_bytes" \
  'BEGIN { printf "%.1f", b / 1e6 }') MB in; to fit ${long}x${long} (${out_w}x${out_h}), text ${text_px} px, Q $quality"
echo "MB = 10^6 bytes. 'JPEG' is identify's quality estimate and chroma sampling of one output."
printf '%-32s %9s %9s %8s %6s %10s %18s  %s\n' tool seconds MB MB/file files size JPEG \
  "metadata kept (one file)"
for key in "${keys[@]}"; do
  dir=$work/out/$key
  n=$(find "$dir" -maxdepth 1 -name '*.jpg' | wc -l)
  if [ "$n" = 0 ]; then
    printf '%-32s %9.3f %9s %8s %6s\n' "${names[$key]}" "${best[$key]}" - - 0
    continue
  fi
  bytes=$(cat "$dir"/*.jpg | wc -c)
  one=$(find "$dir" -maxdepth 1 -name '*.jpg' | sort | head -n1)
  size=$(identify -format '%wx%h' "$one")
  jpeg=$(identify -format 'q%Q %[jpeg:sampling-factor]' "$one")
  printf '%-32s %9.3f %9.1f %8.3f %6s %10s %18s  %s\n' "${names[$key]}" "${best[$key]}" \
    "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" \
    "$(awk -v b="$bytes" -v n="$n" 'BEGIN { print b / 1e6 / n }')" "$n/$count" "$size" \
    "$jpeg" "$(survived "$one")"
done
echo "Load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#notes[@]} -gt 0 ]; then printf '%s\n' "${notes[@]}"; fi
