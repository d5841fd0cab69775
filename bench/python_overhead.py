"""What the Python package adds to one call, in microseconds.

    VELLUM_LIBRARY=build/libvellum.so.1 python3 bench/python_overhead.py [--calls N]

Stamps a tiny JPEG (8 x 8, in memory) N times each way, in turns, and
prints the median per call: the library's own vellum_stamp_memory through a
prepared ctypes function (the floor), `vellum.stamp` with keywords,
`Settings.stamp` with settings made once, and `vellum.text` on files. The
difference to the floor is the package's overhead: argument conversion,
finding the library, ctypes setup and the settings calls.
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import vellum  # noqa: E402
from vellum import _library  # noqa: E402




FIRST_CALL = ("import sys; sys.path.insert(0, %r); import vellum; "
              "vellum.text(sys.argv[1], sys.argv[2], 'x', size=6)"
              % os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
KEYWORDS = dict(text="x", size=6, position="bottom-right", opacity=0.5, quality=90,
                subsampling="444", color=(255, 255, 0))


def tiny_jpeg(folder: str) -> bytes:
    from PIL import Image  # only to make the input
    path = os.path.join(folder, "tiny.jpg")
    Image.new("RGB", (8, 8), (90, 120, 150)).save(path, quality=90)
    with open(path, "rb") as f:
        return f.read()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        data = tiny_jpeg(folder)
        src = os.path.join(folder, "tiny.jpg")
        dst = os.path.join(folder, "out.jpg")
        lib = _library.load()
        settings = vellum.Settings(**KEYWORDS)
        handle = settings._handle
        out, size = ctypes.c_void_p(), ctypes.c_size_t()

        def floor():
            if lib.vellum_stamp_memory(handle, data, len(data), ctypes.byref(out),
                                       ctypes.byref(size)) != 1:
                raise RuntimeError("vellum_stamp_memory failed")
            lib.vellum_free(out)

        ways = {
            "vellum_stamp_memory (ctypes, the floor)": floor,
            "vellum.stamp(data, **keywords)": lambda: vellum.stamp(data, **KEYWORDS),
            "Settings.stamp(data)": lambda: settings.stamp(data),
            "vellum_text (ctypes, files, the floor)":
                lambda: lib.vellum_text(src.encode(), dst.encode(), b"x", 6, 4, 0.5, 0.0,
                                        255, 255, 0),
            "vellum.text(path, path, ...)": lambda: vellum.text(src, dst, "x", size=6,
                                                                 color=(255, 255, 0)),
        }
        # The settings a keyword call makes (or finds) before its library
        # call: the part of vellum.stamp's overhead that repeats per call.
        from vellum import _settings
        rest = {k: v for k, v in KEYWORDS.items() if k != "text"}
        ways["  of which: the keywords' settings"] = (
            lambda: _settings._choose("x", None, None, rest))
        times = {name: [] for name in ways}
        for _ in range(5):
            for name, call in ways.items():
                call()  # warm
                t0 = time.perf_counter()
                for _ in range(args.calls // 5):
                    call()
                times[name].append((time.perf_counter() - t0) / (args.calls // 5) * 1e6)
        memory_floor = statistics.median(times["vellum_stamp_memory (ctypes, the floor)"])
        file_floor = statistics.median(times["vellum_text (ctypes, files, the floor)"])
        for name, ts in times.items():
            m = statistics.median(ts)
            base = (file_floor if "path" in name or "files" in name
                    else 0.0 if name.startswith("  ") else memory_floor)
            print(f"{name:44s} {m:8.1f} us/call   overhead {m - base:7.1f} us")
        # The first call of a process: import, finding and loading the
        # library, declaring its functions.
        first = []
        for _ in range(5):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", FIRST_CALL, src, dst], check=True)
            first.append((time.perf_counter() - t0) * 1e6)
        empty = []
        for _ in range(5):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", "pass"], check=True)
            empty.append((time.perf_counter() - t0) * 1e6)
        print(f"{'first call of a process (less python -c pass)':44s} "
              f"{statistics.median(first) - statistics.median(empty):8.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
