#!/usr/bin/env bash
# Builds the library with each optional library turned off, one at a time,
# and runs the whole test suite in each build: every build must compile and
# pass (a test of what a build cannot do skips itself, with the reason).
# Slow (a full build per option), so for developers, not CI.
#
#   scripts/check-build-options.sh [NAME...]
#
# A NAME is an optional library of CMakeLists.txt (LIBTIFF turns
# VELLUM_WITH_LIBTIFF off), LAZY_CODECS (the codecs linked instead of
# opened on first use), codecs (every image library off at once) or
# default (nothing turned off). Without one: every optional library, then
# LAZY_CODECS, then codecs.
#
# Environment:
#   JOBS                 parallel build jobs (default 2; ctest runs JOBS + 1)
#   VELLUM_OPTIONS_BUILD where the build folders go, one per NAME
#                        (default: <repo>/build-options)
# ccache is used when it is installed. Prints a table of the tests run,
# passed, skipped and failed per build, and the time each took; exits 1 when
# a build failed to configure or compile, or a test failed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}
case "$jobs" in ''|0|*[!0-9]*) echo "JOBS must be a positive number: $jobs" >&2; exit 2 ;; esac
base=${VELLUM_OPTIONS_BUILD:-$root/build-options}

# The optional libraries, as CMakeLists.txt declares them; the text ones are
# the rest.
mapfile -t libraries < <(sed -n 's/^vellum_optional_library(\([A-Z0-9_]*\) .*/\1/p' \
                           "$root/CMakeLists.txt")
text_libraries=" HARFBUZZ FRIBIDI FONTCONFIG "
codec_flags=()
for l in "${libraries[@]}"; do
  case "$text_libraries" in *" $l "*) ;; *) codec_flags+=("-DVELLUM_WITH_$l=OFF") ;; esac
done

if [ $# -eq 0 ]; then
  set -- "${libraries[@]}" LAZY_CODECS codecs
fi
for name in "$@"; do
  case " ${libraries[*]} LAZY_CODECS codecs default " in
    *" $name "*) ;;
    *) echo "unknown NAME: $name (one of: ${libraries[*]} LAZY_CODECS codecs default)" >&2
       exit 2 ;;
  esac
done

bash "$root/scripts/fetch-deps.sh" >/dev/null

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
launcher=()
command -v ccache >/dev/null &&
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

rows=()
status=0
start_all=$SECONDS
for name in "$@"; do
  case $name in
    default) flags=() ;;
    LAZY_CODECS) flags=(-DVELLUM_LAZY_CODECS=OFF) ;;
    codecs) flags=("${codec_flags[@]}") ;;
    *) flags=("-DVELLUM_WITH_$name=OFF") ;;
  esac
  build=$base/$name
  log=$build/check.log
  mkdir -p "$build"
  echo "== $name: ${flags[*]:-(defaults)}"
  start=$SECONDS
  result=""
  # The cache made afresh: no option of an earlier configure lingers.
  rm -f "$build/CMakeCache.txt"
  if ! cmake -S "$root" -B "$build" "${generator[@]}" "${launcher[@]}" \
       -DCMAKE_BUILD_TYPE=Release "${flags[@]}" >"$log" 2>&1; then
    result="configure failed"
  elif ! cmake --build "$build" -j "$jobs" >>"$log" 2>&1; then
    result="build failed"
  fi
  if [ -n "$result" ]; then
    status=1
    tail -n 30 "$log"
    rows+=("$(printf '%-12s %6s %6s %7s %6s %6ss  %s' "$name" - - - - $((SECONDS - start)) \
              "$result (see $log)")")
    continue
  fi
  ctest_log=$build/ctest.log
  ctest --test-dir "$build" -j $((jobs + 1)) --output-on-failure >"$ctest_log" 2>&1 || status=1
  total=$(sed -n 's/.* tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$ctest_log")
  failed=$(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of [0-9]*$/\1/p' "$ctest_log")
  skipped=$(grep -c '(Skipped)$' "$ctest_log" || true)
  if [ -z "$total" ]; then
    status=1
    total=- failed=- passed=-
    note="ctest gave no summary (see $ctest_log)"
  else
    passed=$((total - failed - skipped))
    note=""
    [ "$failed" = 0 ] || note="failed: see $ctest_log"
  fi
  grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Not Run|Exception)' \
    "$ctest_log" || true
  rows+=("$(printf '%-12s %6s %6s %7s %6s %6ss  %s' "$name" "$total" "$passed" "$skipped" \
            "$failed" $((SECONDS - start)) "$note")")
done

echo
printf '%-12s %6s %6s %7s %6s %7s\n' "off" run passed skipped failed time
printf '%s\n' "${rows[@]}"
echo "total: $((SECONDS - start_all))s"
exit $status
