"""Many threads calling the library at once: each call's result, output bytes
and error message are its own. The threads run in a child process, so that a
crash fails this test instead of ending the whole run."""

from __future__ import annotations

import multiprocessing
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from conftest import write_png

THREADS = 8
ROUNDS = 40  # each round runs every kind of call once


def test_concurrent_calls_keep_their_own_results_and_messages(vellum, tmp_path):
    child = multiprocessing.get_context("spawn").Process(target=concurrent_calls,
                                                         args=(str(tmp_path),))
    child.start()
    child.join(timeout=300)
    assert child.exitcode == 0, (f"the threads' process ended with {child.exitcode}"
                                 + (" (a signal)" if child.exitcode < 0 else ""))


def concurrent_calls(where: str) -> None:
    import vellum

    tmp_path = Path(where)
    photos = [write_png(tmp_path / f"photo{i}.png", 160 + 16 * i, 120, seed=i) for i in range(3)]
    logo = write_png(tmp_path / "logo.png", 40, 30, seed=7, alpha=True)
    folder = tmp_path / "folder"
    folder.mkdir()
    write_png(folder / "one.png", 100, 80)

    def text_job(i):
        return lambda out: vellum.text(photos[i % 3], out, f"job {i}", size=12 + i % 7,
                                       angle=15.0 * (i % 4), position=i % 6)

    def image_job(i):
        return lambda out: vellum.image(photos[i % 3], out, logo, scale=0.5 + (i % 3) / 4)

    # Serial references for every succeeding call.
    reference = {}
    for i in range(ROUNDS):
        for kind, job in (("text", text_job(i)), ("image", image_job(i))):
            out = tmp_path / f"ref-{kind}-{i}.png"
            job(out)
            reference[(kind, i)] = out.read_bytes()

    def run(kind, i):
        out = tmp_path / f"{kind}-{i}.png"
        try:
            if kind == "text":
                text_job(i)(out)
            elif kind == "image":
                image_job(i)(out)
            elif kind == "missing":
                vellum.text(tmp_path / f"missing-{i}.png", out, "x")
            elif kind == "garbage":
                bad = tmp_path / f"garbage-{i}.png"
                bad.write_bytes(b"garbage %d" % i)
                vellum.image(photos[0], out, bad)
            elif kind == "unwritable":
                out = tmp_path / f"no-dir-{i}" / "out.png"
                vellum.text(photos[0], out, "x")
            elif kind == "no folder":
                vellum.batch(tmp_path / f"no-folder-{i}", tmp_path / f"batch-{i}", "x")
            elif kind == "batch":
                return ("written", vellum.batch(folder, tmp_path / f"batch-{i}", f"b{i}"))
        except vellum.VellumError as error:
            return ("error", str(error))
        return ("written", out.read_bytes())

    expected = {}
    for i in range(ROUNDS):
        expected[("text", i)] = ("written", reference[("text", i)])
        expected[("image", i)] = ("written", reference[("image", i)])
        expected[("missing", i)] = ("error", f"cannot read file: {tmp_path}/missing-{i}.png")
        expected[("garbage", i)] = (
            "error", f"cannot decode image {tmp_path}/garbage-{i}.png (unknown image type)")
        expected[("unwritable", i)] = (
            "error", f"failed to write image to {tmp_path}/no-dir-{i}/out.png")
        expected[("no folder", i)] = (
            "error", f"batch: cannot open input directory: {tmp_path}/no-folder-{i}")
        expected[("batch", i)] = ("written", 1)

    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        futures = {key: pool.submit(run, *key) for key in expected}
        results = {key: future.result() for key, future in futures.items()}

    wrong = [key for key in expected if results[key] != expected[key]]
    assert not wrong, [(key, results[key][1] if results[key][0] == "error" else "bytes differ")
                       for key in wrong[:10]]


def test_threads_share_one_settings(vellum, tmp_path):
    child = multiprocessing.get_context("spawn").Process(target=shared_settings_calls,
                                                         args=(str(tmp_path),))
    child.start()
    child.join(timeout=300)
    assert child.exitcode == 0, f"the threads' process ended with {child.exitcode}"


def shared_settings_calls(where: str) -> None:
    import threading

    import vellum

    tmp_path = Path(where)
    photo = write_png(tmp_path / "photo.png", 200, 150)
    data = photo.read_bytes()
    logo = write_png(tmp_path / "logo.png", 40, 30, seed=7, alpha=True).read_bytes()
    shared = vellum.Settings(text="Shared\nby all", size="6%", position="tile", angle=25,
                             opacity=0.6, color=(250, 200, 0))
    as_bytes = shared.stamp(data)
    shared.stamp(photo, tmp_path / "reference.jpg")
    as_file = (tmp_path / "reference.jpg").read_bytes()
    as_logo = vellum.stamp(data, settings=shared, logo=logo)
    start = threading.Barrier(16)

    def run(t: int):
        start.wait()
        seen = []
        for i in range(6):
            out = tmp_path / f"t{t}-{i}.jpg"
            seen.append(shared.stamp(data) == as_bytes)
            shared.stamp(photo, out)
            seen.append(out.read_bytes() == as_file)
            seen.append(vellum.stamp(data, settings=shared, logo=logo) == as_logo)
            try:
                shared.stamp(b"garbage %d" % t)
                seen.append(False)
            except vellum.InputError as error:  # this thread's own message and kind
                seen.append(str(error) == "cannot decode image (unknown image type)")
        return seen

    with ThreadPoolExecutor(max_workers=16) as pool:
        results = list(pool.map(run, range(16)))
    assert all(all(seen) for seen in results), [seen.count(False) for seen in results]
