#!/usr/bin/env bash
# install_and_consume.sh CMAKE BUILD_DIR HERE GENERATOR CC CXX LIBDIR BINDIR
#                        INCLUDEDIR MANDIR VERSION HEADER HAVE_TOOL DOCDIR
#                        SOURCE_DIR [FLAGS]
# Installs BUILD_DIR into a temporary prefix with `cmake --install`, checks
# what landed where, then builds and runs a C consumer through pkg-config and
# a C++ consumer through find_package(vellum). Exits 77 (skipped) when
# pkg-config is missing.
set -euo pipefail

cmake=$1 build=$2 here=$3 generator=$4 cc=$5 cxx=$6
libdir=$7 bindir=$8 includedir=$9 mandir=${10} version=${11} header=${12}
have_tool=${13} docdir=${14} source=${15} flags=${16:-}

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

if ! command -v pkg-config >/dev/null; then
  echo "pkg-config not found (Debian package pkgconf): skipping" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vellum-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH || true

step "cmake --install --prefix $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "cmake --install failed"; }

step "installed layout"
lib=$prefix/$libdir
[ -f "$lib/libvellum.so.$version" ] && [ ! -L "$lib/libvellum.so.$version" ] \
  || fail "missing $lib/libvellum.so.$version"
[ "$(readlink "$lib/libvellum.so.${version%%.*}")" = "libvellum.so.$version" ] \
  || fail "libvellum.so.${version%%.*} is not a link to libvellum.so.$version"
[ "$(readlink "$lib/libvellum.so")" = "libvellum.so.${version%%.*}" ] \
  || fail "libvellum.so is not a link to libvellum.so.${version%%.*}"
if command -v readelf >/dev/null; then
  readelf -d "$lib/libvellum.so.$version" | grep -q "SONAME.*\[libvellum.so.${version%%.*}\]" \
    || fail "SONAME is not libvellum.so.${version%%.*}"
fi
cmp "$header" "$prefix/$includedir/vellum.h" || fail "installed header differs"
for f in "$lib/pkgconfig/vellum.pc" "$lib/cmake/vellum/vellumConfig.cmake" \
         "$lib/cmake/vellum/vellumConfigVersion.cmake" "$lib/cmake/vellum/vellumTargets.cmake"; do
  [ -f "$f" ] || fail "missing $f"
done
grep -qx "prefix=$prefix" "$lib/pkgconfig/vellum.pc" || fail "vellum.pc does not name $prefix"

step "licence files"
cmp "$source/LICENSE" "$prefix/$docdir/LICENSE" || fail "LICENSE not installed in $docdir"
grep -q '^Copyright: 2012, Huerta Tipografia' "$prefix/$docdir/Caladea-Regular.copyright" \
  || fail "the font's copyright file is not installed in $docdir"
grep -q 'Apache License' "$prefix/$docdir/Apache-2.0" \
  || fail "the font's licence text is not installed in $docdir"

if [ "$have_tool" = 1 ]; then
  step "installed tool and manual page"
  [ -x "$prefix/$bindir/vellum" ] || fail "missing $prefix/$bindir/vellum"
  [ -f "$prefix/$mandir/man1/vellum.1" ] || fail "missing $prefix/$mandir/man1/vellum.1"
  grep -q "^\.TH VELLUM 1 .*\"vellum $version\"" "$prefix/$mandir/man1/vellum.1" \
    || fail "the manual page does not name version $version"
  # It must run from the prefix alone, with the installed library.
  [ "$("$prefix/$bindir/vellum" --version)" = "vellum $version" ] || fail "vellum --version"
  if command -v ldd >/dev/null; then
    used=$(ldd "$prefix/$bindir/vellum" | awk '$1 ~ /^libvellum\.so/ { print $3 }')
    [ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f "$lib/libvellum.so.$version")" ] \
      || { ldd "$prefix/$bindir/vellum"; fail "installed vellum does not use $lib"; }
  fi
  if command -v groff >/dev/null; then
    groff -man -ww -z "$prefix/$mandir/man1/vellum.1" 2>"$work/groff.log"
    [ ! -s "$work/groff.log" ] || { cat "$work/groff.log"; fail "manual page warnings"; }
  fi
fi

step "C consumer through pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion vellum)" = "$version" ] || fail "pkg-config --modversion"
mkdir "$work/c"
# shellcheck disable=SC2046,SC2086  # the flags are meant to be split
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$here/consumer_pkgconfig.c" \
  $(pkg-config --cflags --libs vellum) -o "$work/c/consumer" || fail "C consumer did not build"
LD_LIBRARY_PATH=$lib "$work/c/consumer" "$work/c" || fail "C consumer failed"
unset PKG_CONFIG_PATH

step "C++ consumer through find_package(vellum)"
mkdir "$work/cmake"
configure() { # configure BUILD_DIR [extra cmake arguments]
  local dir=$1; shift
  "$cmake" -S "$here/cmake_consumer" -B "$dir" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DEXPECTED_PREFIX="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" "$@"
}
configure "$work/cmake/build" >"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; fail "find_package(vellum 1.0) failed"; }
"$cmake" --build "$work/cmake/build" >>"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; fail "CMake consumer did not build"; }
"$work/cmake/build/consumer" "$work/cmake" || fail "CMake consumer failed"
# The version file refuses another major version.
if configure "$work/cmake/build2" -DREQUIRE_VERSION=2.0 >"$work/cmake2.log" 2>&1; then
  fail "find_package(vellum 2.0) accepted version $version"
fi

step "DESTDIR staging keeps the final prefix in vellum.pc"
final=/opt/vellum-install-test-$$
DESTDIR=$work/stage "$cmake" --install "$build" --prefix "$final" >"$work/stage.log" 2>&1 \
  || { cat "$work/stage.log"; fail "DESTDIR install failed"; }
grep -qx "prefix=$final" "$work/stage$final/$libdir/pkgconfig/vellum.pc" \
  || fail "staged vellum.pc does not name $final"
[ ! -e "$final" ] || fail "DESTDIR install wrote to $final itself"

echo "install and consumers: all checks passed"
