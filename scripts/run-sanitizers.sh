#!/usr/bin/env bash
# Builds the library and its tests with AddressSanitizer, UndefinedBehavior-
# Sanitizer and LeakSanitizer (-DVELLUM_SANITIZE=ON) and runs the whole suite.
# Any sanitizer report ends the reporting process with an error, so it fails
# its test and this script.
#
#   scripts/run-sanitizers.sh [BUILD_DIR]     default: <repo>/build-asan
#
# One known case inside stb, a float-to-integer conversion in the PSD reader
# that clang's UBSan checks (GCC's does not), is muted by fuzz/ubsan.supp; a
# clang build compiles that check recoverable (CMakeLists.txt), and
# halt_on_error=1 keeps every other report fatal.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-asan}
jobs=$(nproc)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLUM_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="suppressions=$root/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="report_objects=1:suppressions=$root/tests/lsan.supp"

cd "$build"
ctest --output-on-failure -j "$jobs"
