#!/usr/bin/env bash
# The 300-photo legibility check of color=auto: builds bench/contrast_check.cpp
# against the library in BUILD_DIR and runs it (see the program's comment for
# what it measures). Needs only a built library (scripts/build.sh).
#
#   bench/contrast_check.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/libvellum.so" ] || { echo "missing $build/libvellum.so: run scripts/build.sh" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-contrast-XXXXXX")
trap 'rm -rf "$work"' EXIT
${CXX:-g++} -std=c++17 -O2 -Wall -Wextra -I"$root/src" "$root/bench/contrast_check.cpp" \
  -L"$build" -Wl,-rpath,"$build" -lvellum -o "$work/contrast_check"
"$work/contrast_check"
