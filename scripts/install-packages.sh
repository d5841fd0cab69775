#!/usr/bin/env bash
# Installs the Debian packages vellum needs to build and test (Debian 12):
# the compiler and CMake, GoogleTest, libdeflate (the PNG writer's
# compression levels), libpng (that writer's tests decode with it),
# libjpeg-turbo (optimized and progressive JPEG), libwebp, libavif, libheif
# and libtiff (WebP, AVIF, HEIF and TIFF), Debian's Python 3 with pytest,
# Dask's distributed and pip for the Python package's tests, and the
# programs the tests make fixtures with and check outputs with, so that
# `bash scripts/test.sh` skips none of them on a fresh machine.
# Pass --ci to add the tools the CI run uses (valgrind; clang and its
# sanitizer runtimes for the fuzzers and the ThreadSanitizer run), --bench
# for the tools bench/compare_tools.sh and bench/png_compression.sh compare
# against, or --cross for scripts/check-jpeg-identity.sh's AArch64 build.
# Run as root, or as a user who may use sudo.
set -euo pipefail
pkgs=(g++ cmake make pkg-config libgtest-dev zlib1g-dev libdeflate-dev libpng-dev
      libjpeg62-turbo-dev libwebp-dev debian-archive-keyring ca-certificates python3 python3-pytest
      python3-distributed python3-pip python3-setuptools python3-wheel python3-venv
      libavif-dev libtiff-dev libheif-dev
      libharfbuzz-dev libfribidi-dev libfontconfig-dev
      libimage-exiftool-perl imagemagick libavif-bin libtiff-tools libheif-examples webp
      groff-base libjpeg-turbo-progs libharfbuzz-bin fonts-noto-core fonts-noto-cjk
      fonts-dejavu-core)
# libavif-dev, libtiff-dev, libheif-dev: AVIF, TIFF and HEIF input and output.
# libharfbuzz-dev, libfribidi-dev, libfontconfig-dev: text shaping, right-to-left
# order, fonts by name and the fallback font.
# The tests' programs: libimage-exiftool-perl (exiftool reads the outputs'
# metadata back), imagemagick (identify and convert: a second decoder for
# the outputs), libavif-bin (avifenc, avifdec: the AVIF fixtures and
# reference decodes, also bench/avif_times.sh), libtiff-tools (tiffset),
# libheif-examples (heif-enc, heif-convert, heif-info: the HEIF fixtures),
# webp (cwebp, dwebp, img2webp, webpmux: the WebP tests' files), groff-base
# (groff: the README's way to read the manual page without man-db),
# libjpeg-turbo-progs (cjpeg: the JPEG decoder tests' files), libharfbuzz-bin
# (hb-shape, hb-view) and the Noto and DejaVu fonts: the shaping tests compare
# against HarfBuzz's own tools (Latin, Arabic, Hebrew, Devanagari, CJK).
case "${1:-}" in
  --ci) pkgs+=(valgrind clang libclang-rt-14-dev) ;;
  --bench) pkgs+=(libvips-tools python3-pil) ;;
  --cross) pkgs+=(clang g++-aarch64-linux-gnu qemu-user) ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { echo "install-packages: all packages present"; exit 0; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-packages: not root and no sudo: run this as root to install ${missing[*]}" >&2
    exit 1
  fi
  sudo=sudo
fi
echo "install-packages: installing ${missing[*]}"
$sudo apt-get update -qq
# env after sudo, which does not pass on the caller's environment.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
