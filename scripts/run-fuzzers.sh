#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs
# each for a set time, all at once, then prints per target the executions,
# the coverage of libFuzzer's last stats line and the findings.
#
#   scripts/run-fuzzers.sh [SECONDS [TARGET...]]
#
# SECONDS defaults to 60; TARGET names a subset of fuzz_image_file,
# fuzz_text_params, fuzz_image_params, fuzz_image_headers, fuzz_jpeg_writer,
# fuzz_settings, fuzz_metadata, fuzz_template, fuzz_font, the formats' fuzz_avif, fuzz_tiff,
# fuzz_webp and fuzz_heif, fuzz_jpeg_decode, the PNG writer's fuzz_png_writer,
# and the row readers' fuzz_png_rows and fuzz_avif_rows, fuzz_webp_rows, fuzz_stb_rows,
# fuzz_tiff_rows, fuzz_heif_rows (default: all).
#
# Environment:
#   VELLUM_FUZZ_BUILD    build folder (default: <repo>/build-fuzz)
#   VELLUM_FUZZ_WORKERS  processes per target (libFuzzer -fork; default 2)
#   JOBS                 parallel build jobs (default: nproc)
#
# The corpus of each target grows in <build>/fuzz-run/<target>/corpus and is
# kept between runs; the generated seeds are read alongside it, and the
# committed ones of fuzz/seeds/<target without fuzz_> where there are some
# (small files that only an outside encoder makes, such as HEIF). Findings land
# in <build>/fuzz-run/<target>/artifacts as crash-*, leak-*, timeout-*, oom-*.
# Exits 1 when any target left a finding or could not run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${VELLUM_FUZZ_BUILD:-$root/build-fuzz}
workers=${VELLUM_FUZZ_WORKERS:-2}
jobs=${JOBS:-$(nproc)}
targets=(fuzz_image_file fuzz_text_params fuzz_image_params fuzz_image_headers fuzz_jpeg_writer
         fuzz_settings fuzz_metadata fuzz_template fuzz_avif fuzz_tiff fuzz_heif fuzz_webp
         fuzz_jpeg_decode fuzz_font fuzz_png_writer fuzz_png_rows fuzz_avif_rows fuzz_webp_rows fuzz_stb_rows
         fuzz_tiff_rows fuzz_heif_rows)

case "$seconds" in ''|*[!0-9]*) echo "usage: $0 [SECONDS [TARGET...]]" >&2; exit 2 ;; esac
case "$jobs" in ''|0|*[!0-9]*) echo "JOBS must be a positive number: $jobs" >&2; exit 2 ;; esac
if [ $# -gt 1 ]; then
  shift
  for t in "$@"; do
    case " ${targets[*]} " in *" $t "*) ;; *) echo "unknown target: $t" >&2; exit 2 ;; esac
  done
  targets=("$@")
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUM_BUILD_FUZZERS=ON \
    -DVELLUM_BUILD_TESTS=OFF -DVELLUM_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" fuzz_seeds -j "$jobs" >/dev/null

export UBSAN_OPTIONS="suppressions=$root/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
# fontconfig's own configuration, kept once per process (fuzz_font's
# fallback fonts), is its leak, not the library's.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"

run="$build/fuzz-run"
pids=()
for t in "${targets[@]}"; do
  d="$run/$t"
  mkdir -p "$d/corpus" "$d/artifacts" "$d/tmp"
  rm -f "$d/artifacts"/* "$d/log"
  seeds=("$build/fuzz/seeds/$t")
  [ -d "$root/fuzz/seeds/${t#fuzz_}" ] && seeds+=("$root/fuzz/seeds/${t#fuzz_}")
  [ "$t" = fuzz_heif_rows ] && seeds+=("$root/fuzz/seeds/heif")  # the decoder's own seeds
  mkdir -p "$build/fuzz/seeds/$t"
  (
    cd "$d"
    # Inputs go through files in a private folder per target.
    TMPDIR="$d/tmp" exec "$build/fuzz/$t" -fork="$workers" -ignore_crashes=1 \
      -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=3072 -malloc_limit_mb=3072 -artifact_prefix="$d/artifacts/" \
      -print_final_stats=1 corpus "${seeds[@]}" >"$d/log" 2>&1
  ) &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || true
done

printf '%-18s %8s %12s %8s %8s %8s  %s\n' target seconds executions cov ft corpus findings
for t in "${targets[@]}"; do
  d="$run/$t"
  # libFuzzer's last stats line: "#N: cov: C ft: F corp: K ..." (fork mode)
  # or "#N DONE cov: C ft: F corp: K/..." (single process).
  last=$(grep -E '^#[0-9]+' "$d/log" | grep 'cov:' | tail -n1 || true)
  execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
  findings=$(cd "$d/artifacts" && ls -1 2>/dev/null | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
  count=$(grep -c . <<<"$findings" || true)
  printf '%-18s %8s %12s %8s %8s %8s  %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "${corp:-?}" "$count"
  if [ -n "$findings" ]; then
    sed 's/^/    /' <<<"$findings"
    status=1
  fi
  if [ -z "$last" ]; then
    echo "    no stats line; see $d/log" >&2
    status=1
  fi
  rm -rf "$d/tmp"
done
exit $status
