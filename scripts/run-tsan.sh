#!/usr/bin/env bash
# Builds the library and its tests with ThreadSanitizer (clang,
# -DVELLUM_SANITIZE_THREAD=ON) and runs the suite. Any data race or other
# report ends the reporting process with exit code 66, so it fails its test
# and this script.
#
#   scripts/run-tsan.sh [BUILD_DIR]     default: <repo>/build-tsan
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-tsan}
jobs=$(nproc)

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELLUM_SANITIZE_THREAD=ON >/dev/null
cmake --build "$build" -j "$jobs"

# allocator_may_return_null: a request too large for any allocator returns
# NULL, as from the C library, instead of ending the process; the library
# reports such requests as failures, and tests check that.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$root/tests/tsan.supp"

# Left out, for a reason of the sanitizer, not of the library:
#   CliStop.ASecondStopSignalEndsTheRunAtOnce  needs the tool to die on a
#     second signal inside a file; ThreadSanitizer holds an asynchronous signal back
#     until the process next enters an intercepted call, which a long
#     encode does not, so the tool answers only once the file is done.
excluded='^CliStop\.ASecondStopSignalEndsTheRunAtOnce$'

cd "$build"
ctest --output-on-failure -j "$jobs" -E "$excluded"
