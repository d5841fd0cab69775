#!/usr/bin/env bash
# run-pytest.sh [PYTEST ARGUMENTS]     default: all of python/tests
# Runs the Python package's tests with the first interpreter that has pytest:
# $VELLUM_PYTHON, then Debian's /usr/bin/python3 (python3-pytest and
# python3-distributed install there), then python3 on PATH. Without one it
# exits 77, which CTest reports as skipped; in CI (CI set) that is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

python=""
for candidate in "${VELLUM_PYTHON:-}" /usr/bin/python3 "$(command -v python3 || true)"; do
  [ -n "$candidate" ] && [ -x "$candidate" ] || continue
  if "$candidate" -c 'import pytest' 2>/dev/null; then python=$candidate; break; fi
done
if [ -z "$python" ]; then
  echo "no Python 3 with pytest found (Debian: apt-get install python3-pytest python3-distributed)" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
echo "run-pytest: $python ($("$python" --version 2>&1))"
export PYTHONDONTWRITEBYTECODE=1  # keep the source tree clean
cd "$here/.."
[ $# -gt 0 ] || set -- "$here"  # default: every test file
exec "$python" -m pytest -p no:cacheprovider -q -rs "$@"
