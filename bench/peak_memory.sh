#!/usr/bin/env bash
# Peak memory (max resident set, /usr/bin/time -f %M) of a corner-text job
# on each whole-image path, on one photo-like image of BIG x BIG (default
# 4096 x 4096), in MB and in bytes per pixel. With BEFORE=other/build the
# two builds run interleaved, ROUNDS rounds; the smallest peak of each is
# shown, and whether the two builds' outputs are the same bytes.
#
# Usage: bench/peak_memory.sh [BUILD_DIR]    (default: build)
#   BIG=4096 ROUNDS=3 BEFORE= KEEP=0
# Needs cwebp, ImageMagick's convert and exiftool; avifenc and heif-enc are optional.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
big=${BIG:-4096}
rounds=${ROUNDS:-3}
before=${BEFORE:+$(cd "$BEFORE" && pwd)}
text='(c) 2026 Example'

builds=("$build")
[ -n "$before" ] && builds=("$before" "$build")
for b in "${builds[@]}"; do
  [ -x "$b/bin/vellum" ] || { echo "no $b/bin/vellum" >&2; exit 1; }
done

work=$(mktemp -d)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/bin/vellum-make-sample" s.png "$big" "$big" 7 >/dev/null
"$build/bin/vellum-make-sample" s.jpg "$big" "$big" 7 >/dev/null
"$build/bin/vellum-make-sample" --portrait s6.jpg "$big" "$big" 7 >/dev/null
cwebp -quiet -q 90 s.png -o s.webp
cwebp -quiet -lossless -z 1 s.png -o sl.webp
convert s.png -compress lzw s.tif
convert s.png -compress lzw -define tiff:rows-per-strip="$big" s1.tif
convert s.png -compress zip -define tiff:rows-per-strip="$big" s1z.tif
convert s.png s.bmp
convert s.png s.tga
convert s.png s.ppm
convert s.png s.gif
convert s.png -interlace PNG si.png
convert s.png -interlace JPEG -quality 90 -sampling-factor 1x1 sp444.jpg
convert s.png -interlace JPEG -quality 90 -sampling-factor 1x1 sp444-6.jpg
convert s.png -interlace JPEG -quality 90 -sampling-factor 2x2 sp420-6.jpg
cp s.png s6.png
exiftool -q -overwrite_original -Orientation=6 -n sp444-6.jpg sp420-6.jpg s6.png
have_avif=0 have_heic=0
command -v avifenc >/dev/null && avifenc --min 20 --max 30 -s 8 s.png s.avif >/dev/null 2>&1 && have_avif=1
command -v heif-enc >/dev/null && heif-enc -q 80 s.png -o s.heic >/dev/null 2>&1 && have_heic=1

# name|input|output|extra arguments
jobs=("jpeg-png|s.jpg|o.png|" "png-jpeg|s.png|o.jpg|" "webp-webp|s.webp|o.webp|"
      "tiff-tiff|s.tif|o.tif|" "jpeg-webp|s.jpg|o.webp|" "png-png-stroke|s.png|o.png|--stroke 2"
      "jpeg-jpeg-turn6|s6.jpg|o.jpg|" "jpeg-jpeg-half|s.jpg|o.jpg|--max-size $((big / 2))"
      "png-png-half|s.png|o.png|--max-size $((big / 2))"
      "jpeg-jpeg-shadow|s.jpg|o.jpg|--shadow 4,4,6" "jpeg-jpeg-auto|s.jpg|o.jpg|--color auto"
      "jpeg-jpeg-tmpl|s.jpg|o.jpg|--template"
      "png-webp|s.png|o.webp|" "webp-jpeg|s.webp|o.jpg|" "webp-png|s.webp|o.png|"
      "bmp-jpeg|s.bmp|o.jpg|" "tga-jpeg|s.tga|o.jpg|" "ppm-jpeg|s.ppm|o.jpg|" "gif-jpeg|s.gif|o.jpg|"
      "png-interlaced|si.png|o.jpg|"
      "tiff-jpeg|s.tif|o.jpg|" "jpeg-tiff|s.jpg|o.tif|" "png-tiff|s.png|o.tif|"
      "tiff1-jpeg|s1.tif|o.jpg|" "tiff1-tiff|s1.tif|o.tif|"
      "tiff1z-jpeg|s1z.tif|o.jpg|" "tiff1z-tiff|s1z.tif|o.tif|"
      "webpll-jpeg|sl.webp|o.jpg|" "webpll-png|sl.webp|o.png|"
      "jpeg-prog444|sp444.jpg|o.jpg|" "jpeg-prog444-turn6|sp444-6.jpg|o.jpg|"
      "jpeg-prog420-turn6|sp420-6.jpg|o.jpg|" "png-png-turn6|s6.png|o.png|"
      "png-jpeg-turn6|s6.png|o.jpg|")
[ $have_avif = 1 ] && jobs+=("avif-avif|s.avif|o.avif|" "avif-png|s.avif|o.png|"
                              "avif-jpeg|s.avif|o.jpg|")
[ $have_heic = 1 ] && jobs+=("heic-jpeg|s.heic|o.jpg|" "heic-png|s.heic|o.png|")

declare -A best sum
for ((r = 0; r < rounds; r++)); do
  for row in "${jobs[@]}"; do
    IFS='|' read -r name in out extra <<<"$row"
    for i in "${!builds[@]}"; do
      rm -f "$out"
      # shellcheck disable=SC2086
      # Each build with its own library (a copied build dir keeps its RUNPATH).
      kb=$(LD_LIBRARY_PATH=${builds[$i]} /usr/bin/time -f '%M' "${builds[$i]}/bin/vellum" text "$in" "$out" "$text" \
             --size 32 $extra 2>&1 >/dev/null | tail -1)
      key="$name,$i"
      sum[$key]=$(md5sum <"$out" | cut -d' ' -f1)
      if [ -z "${best[$key]:-}" ] || [ "$kb" -lt "${best[$key]}" ]; then best[$key]=$kb; fi
    done
  done
done

px=$((big * big))
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); ${big}x${big}, best of $rounds"
if [ -n "$before" ]; then
  printf '%-20s %10s %8s %10s %8s  %s\n' job before_MB B/px after_MB B/px output
else
  printf '%-20s %10s %8s\n' job MB B/px
fi
for row in "${jobs[@]}"; do
  IFS='|' read -r name _ <<<"$row"
  line=$(printf '%-20s' "$name")
  for i in "${!builds[@]}"; do
    kb=${best[$name,$i]}
    line+=$(awk -v kb="$kb" -v px="$px" \
              '{} END { printf " %10.1f %8.2f", kb / 1024, kb * 1024 / px }' </dev/null)
  done
  if [ -n "$before" ]; then
    if [ "${sum[$name,0]}" = "${sum[$name,1]}" ]; then line+="  same"; else line+="  DIFFERS"; fi
  fi
  echo "$line"
done
