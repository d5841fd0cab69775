#!/usr/bin/env bash
# Regenerates the pictures in docs/ with the project's own tools, from a
# synthetic sample photo (no third-party image is used). Needs a build in
# build/ (scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/bin"
docs="$root/docs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/vellum-make-sample" "$work/photo.png" 640 427 3
"$bin/vellum-make-sample" --logo "$work/logo.png" 400 400

"$bin/vellum" text "$work/photo.png" "$docs/text-corner.png" $'(c) 2026 Example Studio\nall rights reserved' \
  --size 26 --position bottom-right --opacity 0.7
"$bin/vellum" text "$work/photo.png" "$docs/text-tiled-rotated.png" 'PROOF' \
  --size 48 --position tile --opacity 0.35 --angle 30 --color '#ff3030'
"$bin/vellum" image "$work/photo.png" "$docs/image-logo.png" "$work/logo.png" \
  --scale 0.3 --position top-right --opacity 0.85

# Legibility: the same photo, the text over its bright sky and moon.
fx_text='(c) 2026 Example Studio'
"$bin/vellum" text "$work/photo.png" "$docs/text-stroke.png" "$fx_text" \
  --size 30 --position top-left --margin 60,62 --opacity 0.9 --stroke 2
"$bin/vellum" text "$work/photo.png" "$docs/text-shadow.png" "$fx_text" \
  --size 30 --position top-left --margin 60,62 --opacity 0.9 --shadow 2,2,5
"$bin/vellum" text "$work/photo.png" "$docs/text-box.png" "$fx_text" \
  --size 30 --position top-left --margin 60,62 --opacity 0.9 --box yes --box-opacity 0.55 --box-radius 8
"$bin/vellum" text "$work/photo.png" "$docs/text-auto.png" 'AUTO' \
  --size 40 --position tile --opacity 0.9 --color auto --angle 15
"$bin/vellum" text "$work/photo.png" "$docs/text-plain-top-left.png" "$fx_text" \
  --size 30 --position top-left --margin 60,62 --opacity 0.9

# A phone's portrait photo: stored on its side, tagged EXIF Orientation 6.
"$bin/vellum-make-sample" --portrait "$work/portrait.jpg" 427 640 7
"$bin/vellum" text "$work/portrait.jpg" "$docs/portrait-upright.png" '© 2026 Zoë Müller' \
  --size 26 --position bottom-right --opacity 0.75

# Scripts: Arabic (joined, right to left, aligned by the position) and CJK
# (Japanese, Chinese and Korean from the fallback font fontconfig picks),
# in the installed Noto fonts (fonts-noto-core, fonts-noto-cjk).
"$bin/vellum" text "$work/photo.png" "$docs/text-arabic.png" \
  $'\u062d\u0642\u0648\u0642 \u0627\u0644\u0637\u0628\u0639 \u0645\u062d\u0641\u0648\u0638\u0629\n\u0627\u0633\u062a\u0648\u062f\u064a\u0648 \u0627\u0644\u0645\u062b\u0627\u0644 2026' \
  --font 'Noto Sans Arabic' --size 52 --line-spacing 0.7 --position bottom-right --align auto \
  --opacity 0.85
"$bin/vellum" text "$work/photo.png" "$docs/text-cjk.png" \
  $'\u00a9 2026 \u4f8b\u793a\u5de5\u4f5c\u5ba4\n\u5199\u771f\u306e\u8457\u4f5c\u6a29 \u00b7 \uc0ac\uc9c4 \uc800\uc791\uad8c' \
  --font 'Noto Sans CJK JP' --size 30 --position bottom-left --opacity 0.8

mkdir "$work/in" "$work/out"
for seed in 4 5 6; do "$bin/vellum-make-sample" "$work/in/photo-$seed.jpg" 640 427 "$seed"; done
"$bin/vellum" batch "$work/in" "$work/out" 'Example Studio' --size 24 --jobs 3
"$bin/vellum" image "$work/out/photo-5.jpg" "$docs/batch-result.png" "$work/logo.png" --opacity 0
echo "make-doc-images: wrote $(cd "$docs" && ls *.png | tr '\n' ' ')"
