#!/usr/bin/python3
"""vellum.dask over many tiny files: the client's peak memory and the
runner's overhead.

    bench/dask_many_files.py DIR [--files N] [--workers W] [--chunk-size C] [--list]

Makes N 8x8 PNGs under DIR/in (1000 per folder; kept for the next run),
starts a local cluster of W one-thread worker processes in a separate
process (so the scheduler's memory is not the client's), and stamps every
file with vellum.dask.text_iter from a lazy walk of the folders into
DIR/out/<folder>/ (folders the tasks create). It prints the wall time, the
time the workers spent in the library's calls (vellum.dask.stamp_seconds),
the overhead (wall x W - library time) / (wall x W), and the client's peak
resident memory, before and during the run. With --list it calls
vellum.dask.text on a list of the files instead (results in order).

Needs the built library (VELLUM_LIBRARY, default build/libvellum.so.1) and
Debian's python3-distributed.
"""

from __future__ import annotations

import argparse
import os
import resource
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PER_FOLDER = 1000


def tiny_png(seed: int) -> bytes:
    rows = b"".join(b"\0" + bytes((seed + x * 30 + y * 7) & 255 for x in range(24))
                    for y in range(8))

    def chunk(tag: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make(folder: Path, count: int) -> None:
    variants = [tiny_png(seed) for seed in range(16)]
    for i in range(count):
        sub = folder / f"{i // PER_FOLDER:05d}"
        if i % PER_FOLDER == 0:
            sub.mkdir(parents=True, exist_ok=True)
        (sub / f"{i:07d}.png").write_bytes(variants[i % 16])


def ensure_inputs(folder: Path, count: int) -> None:
    stamp = folder / ".count"
    if stamp.exists() and int(stamp.read_text()) == count:
        return
    start = time.monotonic()
    # In a child process, so that making the files costs the client nothing.
    subprocess.run([sys.executable, __file__, "--make", str(folder), str(count)], check=True)
    stamp.write_text(str(count))
    print(f"made {count} files in {time.monotonic() - start:.1f} s", flush=True)


CLUSTER = """
import sys, time
from distributed import LocalCluster
cluster = LocalCluster(n_workers=int(sys.argv[1]), threads_per_worker=1, processes=True,
                       dashboard_address=None, silence_logs=40)
print(cluster.scheduler_address, flush=True)
sys.stdin.read()  # until the client closes it
cluster.close()
"""


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("dir", type=Path)
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--chunk-size", type=int, default=None)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()

    env = dict(os.environ)
    env.setdefault("VELLUM_LIBRARY", str(ROOT / "build/libvellum.so.1"))
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python")] + [
        p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    os.environ.update(env)
    sys.path.insert(0, str(ROOT / "python"))

    src, out = args.dir / "in", args.dir / "out"
    ensure_inputs(src, args.files)
    subprocess.run(["rm", "-rf", str(out)], check=True)

    cluster = subprocess.Popen([sys.executable, "-c", CLUSTER, str(args.workers)], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    address = cluster.stdout.readline().strip()
    try:
        import distributed
        import vellum.dask

        with distributed.Client(address) as client:
            client.wait_for_workers(args.workers)
            before = peak_mb()

            def files():
                for sub in sorted(os.scandir(src), key=lambda e: e.name):
                    if not sub.is_dir():
                        continue
                    for entry in os.scandir(sub.path):
                        yield entry.path, os.path.join(out, sub.name, entry.name)

            written = failed = 0
            first_error = None
            start = time.perf_counter()
            if args.list:
                results = vellum.dask.text(list(files()), None, "(c) 2026", size=4,
                                           client=client, chunk_size=args.chunk_size)
            else:
                results = vellum.dask.text_iter(files(), None, "(c) 2026", size=4,
                                                client=client, chunk_size=args.chunk_size)
            for result in results:
                if result.ok:
                    written += 1
                else:
                    failed += 1
                    first_error = first_error or result.error
            wall = time.perf_counter() - start
            counted = getattr(vellum.dask, "stamp_seconds", None)  # not in older versions
            library = sum(client.run(counted).values()) if counted else float("nan")
    finally:
        cluster.stdin.close()
        cluster.wait(timeout=60)

    capacity = wall * args.workers
    print(f"files {written + failed}: written {written}, failed {failed}"
          + (f" (first: {first_error})" if first_error else ""))
    print(f"workers {args.workers}, wall {wall:.2f} s, library {library:.2f} s "
          f"({library / max(1, written + failed) * 1e6:.0f} us a file), "
          f"overhead {(capacity - library) / capacity * 100:.1f}% "
          f"({capacity - library:.2f} worker-seconds)")
    print(f"client peak RSS: {before:.0f} MB before the run, {peak_mb():.0f} MB at its end")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--make":
        make(Path(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
