#!/usr/bin/env bash
# Runs the library's gtest programs from a normal (unsanitized) build under
# valgrind's memcheck with full leak checking. Fails on any memory error and
# on any definite or indirect leak.
#
#   scripts/run-valgrind.sh BUILD_DIR
#
# VELLUM_VALGRIND_JOBS sets how many programs run at once (default: all cores).
#
# Left out: the test_cli* programs, which run the command-line tool as a
# separate program, the tests that cap the address space (valgrind needs
# that room itself), and the HEIF tests that make their fixtures with
# libheif's x265 encoder, whose own reads past its buffers valgrind reports
# (the library never encodes HEIF), and the second-decoder comparison, whose
# AV1 encoding outgrows valgrind's translation storage (its outputs' code
# runs under memcheck in the formats' own tests). tests/valgrind.supp holds
# the one block fontconfig keeps for its configuration.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
command -v valgrind >/dev/null || { echo "run-valgrind: valgrind is not installed" >&2; exit 2; }

declare -A filter=([test_hostile]="-Hostile.HugeClaimsAreRefusedWithinSmallLimits:Hostile.CutJpegWithAHugeFrameCostsWhatItsDataCanHold"
                   [test_stamp_parts]="-Operations.HugeArgumentsSucceedWithin64MiB"
                   [test_second_decoder]="-SecondDecoder.EveryOutputFormatReadsAsTheLibraryWroteIt"
                   [test_tiff]="-TiffDecode.HugeClaimsOfTinyFilesAreRefusedCheaply"
                   [test_webp]="-WebpRefusals.TinyFilesClaimingHugeSizesAreRefusedFast"
                   [test_avif]="-AvifDecoder.ClaimsAgainstBytes"
                   [test_stb_rows]="-StbRows.DamagedFilesGiveStbsPixelsOrDecline"
                   [test_heif]="-Heif.HugeClaimsAreRefusedBeforeDecoding:Heif.CodedSizesBeyondTheClaimAreRefused:HeifRegressions.RefusedWithinLimits:Heif.IrotAndImirAreAppliedByLibheif:Heif.ProfileExifAndXmpAreFound:HeifRowsAlloc.*")
# The damaged-files test of test_stb_rows compares with stb's own BMP
# decode, which colours indices past the palette from its uninitialised
# stack (the library gives zeros there). Programs left to the sanitizers:
# their fixtures are made by x265 (through libheif's encoder), whose vector
# code reads past its blocks and feeds uninitialised samples on into
# libde265, or by libaom, whose code valgrind's translator cannot run.
skipped=" test_heif_rows test_avif_rows test_carried_metadata "

logs="$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"

programs=()
for exe in "$build"/tests/test_*; do
  name=$(basename "$exe")
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  case $name in test_cli*) continue ;; esac
  case $skipped in *" $name "*) continue ;; esac
  "$exe" --gtest_list_tests >/dev/null 2>&1 || continue  # not a gtest program
  programs+=("$name")
done
[ ${#programs[@]} -gt 0 ] || { echo "run-valgrind: no test programs in $build/tests" >&2; exit 2; }

run_one() {
  local name=$1 exe="$build/tests/$1"
  local args=()
  [ -z "${filter[$name]:-}" ] || args+=("--gtest_filter=${filter[$name]}")
  set +e
  (cd "$build/tests" &&
   valgrind --tool=memcheck --suppressions="$root/tests/valgrind.supp" --leak-check=full --show-leak-kinds=definite,indirect \
     --errors-for-leak-kinds=definite,indirect --error-exitcode=1 --num-callers=30 \
     "$exe" "${args[@]}" >"$logs/$name.log" 2>&1)
  echo $? >"$logs/$name.rc"
}

max_jobs=${VELLUM_VALGRIND_JOBS:-$(nproc)}
for name in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

status=0
for name in "${programs[@]}"; do
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 99)
  # A program that valgrind itself gave up on has no summary: say so.
  errors=$(grep -E '== ERROR SUMMARY' "$logs/$name.log" | tail -n1 |
           sed -E 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/' || true)
  tests=$(grep -E '^\[  PASSED  \]|^\[  FAILED  \] [0-9]+ test' "$logs/$name.log" | tr '\n' ' ' ||
          true)
  printf '%-22s exit %-3s memcheck errors: %-4s %s\n' "$name" "$rc" "${errors:-?}" "$tests"
  if [ "$rc" -ne 0 ]; then
    status=1
    grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Source and|Syscall param|  (at|by) 0x|[0-9,]+ bytes in .* (definitely|indirectly) lost)' \
      "$logs/$name.log" | head -n 40 | sed 's/^/    /'
    grep -E '^\[  FAILED  \] [A-Za-z]' "$logs/$name.log" | sed 's/^/    /' || true
  fi
done
echo "valgrind logs: $logs"
exit $status
