#!/usr/bin/env bash
# From a fresh clone to a first watermarked picture: installs the build
# packages, fetches the pinned stb headers and font, builds, makes a sample
# photo and stamps it with the vellum tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-packages.sh"
bash "$root/scripts/build.sh"

bin="$root/build/bin"
out="$root/out/quickstart"
mkdir -p "$out"
"$bin/vellum-make-sample" "$out/photo.jpg" 1600 1067
"$bin/vellum" text "$out/photo.jpg" "$out/photo-signed.jpg" '(c) 2026 Example Studio' \
  --size 48 --position bottom-right --opacity 0.6
"$bin/vellum" text "$out/photo.jpg" "$out/photo-proof.png" 'PROOF' \
  --size 96 --position tile --opacity 0.3 --angle 30 --color '#ff3030'
echo
echo "quickstart: sample photo        $out/photo.jpg"
echo "quickstart: signed (text)       $out/photo-signed.jpg"
echo "quickstart: proof (tiled, 30°)  $out/photo-proof.png"
