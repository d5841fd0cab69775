#!/usr/bin/env bash
# Installs the Debian packages vellum needs to build and test (Debian 12):
# the compiler and CMake, GoogleTest, libdeflate (the PNG writer's
# compression levels), libpng (that writer's tests decode with it),
# libjpeg-turbo (optimized and progressive JPEG), libwebp, libavif, libheif
# and libtiff (WebP, AVIF, HEIF and TIFF), and Debian's Python 3 with
# pytest, Dask's distributed and pip for the Python package's tests.
# Pass --ci to add the tools the CI run uses (valgrind; clang and its
# sanitizer runtimes for the fuzzers and the ThreadSanitizer run), --bench
# for the tools bench/compare_tools.sh and bench/png_compression.sh compare
# against, or --cross for scripts/check-jpeg-identity.sh's AArch64 build.
set -euo pipefail
pkgs=(g++ cmake make pkg-config libgtest-dev zlib1g-dev libdeflate-dev libpng-dev
      libjpeg62-turbo-dev libwebp-dev debian-archive-keyring ca-certificates python3 python3-pytest
      python3-distributed python3-pip python3-setuptools python3-wheel python3-venv
      libimage-exiftool-perl libavif-dev libtiff-dev libheif-dev
      libharfbuzz-dev libfribidi-dev libfontconfig-dev libharfbuzz-bin
      fonts-noto-core fonts-noto-cjk fonts-dejavu-core)
# libharfbuzz-dev, libfribidi-dev, libfontconfig-dev: text shaping, right-to-left
# order, fonts by name and the fallback font; libharfbuzz-bin (hb-shape,
# hb-view) and the fonts: the shaping tests compare against HarfBuzz's own
# tools in Noto's and DejaVu's fonts (Latin, Arabic, Hebrew, Devanagari, CJK).
# libimage-exiftool-perl: the metadata tests read outputs back with exiftool.
# libavif-dev: AVIF input and output; libavif-bin (avifenc, avifdec): the AVIF
# tests' fixtures and reference decodes, and bench/avif_times.sh.
# libtiff-dev: TIFF input and output; libtiff-tools (--ci): tiffset for its tests.
# imagemagick: the metadata tests check outputs with a second decoder.
# webp: cwebp, dwebp, img2webp and webpmux make and check the WebP tests' files.
# libjpeg-turbo-progs (--ci): cjpeg writes the JPEG decoder tests' files.
case "${1:-}" in
  --ci) pkgs+=(valgrind clang libclang-rt-14-dev imagemagick libavif-bin libtiff-tools libheif-examples webp
               libjpeg-turbo-progs) ;;
  --bench) pkgs+=(libjpeg-turbo-progs libvips-tools python3-pil imagemagick libavif-bin) ;;
  --cross) pkgs+=(clang g++-aarch64-linux-gnu qemu-user) ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { echo "install-packages: all packages present"; exit 0; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "install-packages: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
