#!/usr/bin/env bash
# Builds tests/cross/jpeg_hashes.cpp, with the library's sources, with several compilers, optimisation
# levels and, where the cross compiler and qemu are installed, for AArch64,
# runs each build, and checks that all print the same hashes (and that the
# JPEG writer's bytes equal stb's in every build).
#
#   scripts/check-jpeg-identity.sh [BUILD_DIR]    (default: build)
#
# BUILD_DIR must hold a normal build (generated/ and bin/vellum-make-sample).
# Optional packages: clang, g++-aarch64-linux-gnu, qemu-user. Missing ones
# are skipped with a note.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
src=$root/tests/cross/jpeg_hashes.cpp
inc=(-I"$root/src" -I"$root/tests/support" -I"$root/third_party/stb" -I"$build/generated")
lib_sources=("$root"/src/*.cpp "$root"/src/dsp/*.cpp)
[ -f "$build/generated/vellum_font_data.h" ] || { echo "build the project first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-jpeg-identity-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bin/vellum-make-sample" "$work/photo.jpg" 1203 807 3

# name | compiler | flags | runner
builds=(
  "gcc -O0|g++|-O0|"
  "gcc -O3|g++|-O3|"
  "gcc -O2 -march=native|g++|-O2 -march=native|"
)
if command -v clang++ >/dev/null; then
  builds+=("clang -O0|clang++|-O0|" "clang -O3|clang++|-O3|")
else
  echo "note: clang++ missing, skipped (apt-get install clang)"
fi
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
  builds+=("aarch64 gcc -O0|aarch64-linux-gnu-g++|-O0 -static|qemu-aarch64"
           "aarch64 gcc -O3|aarch64-linux-gnu-g++|-O3 -static|qemu-aarch64")
else
  echo "note: AArch64 skipped (apt-get install g++-aarch64-linux-gnu qemu-user)"
fi

status=0
first=""
for b in "${builds[@]}"; do
  IFS='|' read -r name cxx flags runner <<<"$b"
  exe="$work/hashes-${name// /_}"
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -ffp-contract=off -w $flags "${inc[@]}" "$src" "${lib_sources[@]}" -o "$exe" -lm
  out="$exe.txt"
  if ! $runner "$exe" "$work/photo.jpg" >"$out"; then
    echo "$name: the writer's bytes differ from stb's:"; grep DIFFERENT "$out"; status=1
  fi
  if [ -z "$first" ]; then
    first=$out
    echo "$name: $(wc -l <"$out") images, writer equal to stb"
  elif cmp -s "$first" "$out"; then
    echo "$name: same hashes"
  else
    echo "$name: hashes differ from the first build:"; diff "$first" "$out" || true; status=1
  fi
done
[ $status = 0 ] && { echo; sed 's/^/  /' "$first"; }
exit $status
