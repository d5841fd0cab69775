"""Times the Python package on a folder of JPEGs, for bench/compare_tools.sh.

    python3 bench/python_stamp.py MODE IN_DIR OUT_DIR TEXT [--workers N] [--runs R]

MODE is `threads` (a ThreadPoolExecutor of N threads calling vellum.text per
file) or `dask` (vellum.dask.text on a LocalCluster of N worker processes
with one thread each). Each run writes every file into a fresh OUT_DIR; the
best wall time of R runs is printed as one line of the comparison table. The
Dask cluster starts once, before the runs, and its start-up time is printed
apart. Needs VELLUM_LIBRARY (or an installed library) and, for `dask`,
Debian's python3-distributed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import vellum  # noqa: E402

IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".bmp")


def best_of(runs: int, out: Path, job) -> float:
    best = float("inf")
    for _ in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        start = time.perf_counter()
        job()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["threads", "dask"])
    parser.add_argument("input_dir", type=Path)
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("text")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()

    files = sorted(str(p) for p in args.input_dir.iterdir() if p.suffix.lower() in IMAGE_SUFFIXES)
    out = args.output_dir
    note = ""

    if args.mode == "threads":
        def job():
            with ThreadPoolExecutor(max_workers=args.workers) as pool:
                list(pool.map(lambda f: vellum.text(f, out / os.path.basename(f), args.text,
                                                    size=32), files))
        name = f"Python, {args.workers} threads over vellum.text"
        best = best_of(args.runs, out, job)
    else:
        import distributed

        from vellum import dask as vellum_dask

        started = time.perf_counter()
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                      processes=True, dashboard_address=":0",
                                      silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(args.workers)
            startup = time.perf_counter() - started

            def job():
                results = vellum_dask.text(files, out, args.text, size=32, client=client)
                failed = [r for r in results if not r.ok]
                if failed:
                    raise SystemExit(f"{len(failed)} files failed: {failed[0].error}")
            name = f"Dask LocalCluster, {args.workers} worker processes"
            best = best_of(args.runs, out, job)
        note = f"  (cluster start-up {startup:.2f} s, not counted)"

    written = sum(1 for p in out.iterdir() if p.suffix.lower() in IMAGE_SUFFIXES)
    if written != len(files):
        print(f"{name} wrote {written} of {len(files)} files", file=sys.stderr)
        return 1
    print(f"{name:<44} {best:8.2f} s {len(files) / best:8.1f} files/s{note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
