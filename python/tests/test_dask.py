"""vellum.dask on a LocalCluster of worker processes, against the files and
bytes the tool's batch writes for the same inputs."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from conftest import need_module, write_png


@pytest.fixture(scope="module")
def client():
    distributed = need_module("distributed")
    with distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True,
                                  dashboard_address=":0", silence_logs=40) as cluster:
        with distributed.Client(cluster) as client:
            pids = set(client.run(os.getpid).values())
            assert len(pids) == 3 and os.getpid() not in pids  # separate worker processes
            yield client


@pytest.fixture
def inputs(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    for i in range(7):
        write_png(src / f"photo-{i}.png", 150 + 20 * i, 100 + 10 * i, seed=i)
    (src / "broken.png").write_bytes(b"not a png at all")
    return src


def test_text_on_the_cluster_writes_what_the_tool_batch_writes(vellum, cli, client, inputs,
                                                                tmp_path):
    import vellum.dask

    files = sorted(str(p) for p in inputs.iterdir())
    results = vellum.dask.text(files, tmp_path / "dask", "Cluster", size=28, opacity=0.6,
                               position="top-left", client=client)
    done = subprocess.run([cli, "batch", str(inputs), str(tmp_path / "tool"), "Cluster",
                           "--size", "28", "--opacity", "0.6", "--position", "top-left",
                           "--jobs", "2"], capture_output=True, text=True)
    assert done.returncode == 1  # broken.png
    broken = str(inputs / "broken.png")
    message = f"cannot decode image {broken} (unknown image type)"
    assert message in done.stderr

    assert [r.input for r in results] == files
    assert [r.output for r in results] == [str(tmp_path / "dask" / os.path.basename(f))
                                           for f in files]
    assert {r.input: r.error for r in results if not r.ok} == {broken: message}
    written = sorted(p.name for p in (tmp_path / "dask").iterdir())
    assert written == sorted(p.name for p in (tmp_path / "tool").iterdir())
    assert len(written) == 7
    for name in written:
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes()


def test_image_pairs_and_one_file_per_task(vellum, client, inputs, tmp_path):
    import vellum.dask

    logo = write_png(tmp_path / "logo.png", 50, 40, seed=9, alpha=True)
    out = tmp_path / "pairs"
    out.mkdir()
    pairs = [(inputs / f"photo-{i}.png", out / f"stamped-{i}.jpg") for i in range(5)]
    pairs.append((inputs / "missing.png", out / "missing.png"))
    results = vellum.dask.image(pairs, None, logo, scale=0.5, position=vellum.Position.CENTER,
                                opacity=0.8, client=client, chunk_size=1)
    assert [r.ok for r in results] == [True] * 5 + [False]
    assert results[-1].error == f"cannot read file: {inputs / 'missing.png'}"
    for (src, dst), result in zip(pairs[:5], results):
        local = tmp_path / "local.jpg"
        vellum.image(src, local, logo, scale=0.5, position="center", opacity=0.8)
        assert dst.read_bytes() == local.read_bytes(), result


def test_refuses_bad_arguments_before_sending_work(vellum, client, inputs, tmp_path):
    import vellum.dask

    with pytest.raises(ValueError, match="both be written to"):
        vellum.dask.text([inputs / "photo-1.png", tmp_path / "photo-1.png"], tmp_path / "o", "x",
                         client=client)
    with pytest.raises(ValueError):
        vellum.dask.text([inputs / "photo-1.png"], tmp_path / "o", "x", opacity=2, client=client)
    with pytest.raises(ValueError, match="no output_dir"):
        vellum.dask.text([inputs / "photo-1.png"], None, "x", client=client)
    assert not (tmp_path / "o").exists()
    assert vellum.dask.text([], tmp_path / "o", "x", client=client) == []


def test_stamp_with_one_settings_on_the_cluster(vellum, client, inputs, tmp_path):
    import vellum.dask

    files = sorted(inputs.iterdir())
    logo = write_png(tmp_path / "logo.png", 60, 40, seed=5, alpha=True).read_bytes()
    settings = vellum.Settings(logo=logo, width="25%", position="top", format="jpeg",
                               quality=85)
    results = vellum.dask.stamp(files, tmp_path / "out", settings=settings, opacity=0.9,
                                client=client, chunk_size=3)
    # With a format, each output takes its extension, as the folder call names them.
    assert [r.output for r in results] == [str(tmp_path / "out" / (f.stem + ".jpg"))
                                           for f in files]
    broken = str(inputs / "broken.png")
    assert {r.input: r.error for r in results if not r.ok} == {
        broken: f"cannot decode image {broken} (unknown image type)"}
    for f, r in zip(files, results):
        if r.ok:
            assert (Path(r.output).read_bytes()
                    == vellum.stamp(f, settings=settings, opacity=0.9)), f

    # Text and pairs: each output as the local call writes it.
    pairs = [(inputs / "photo-0.png", tmp_path / "a.bmp"), (inputs / "photo-1.png", tmp_path / "b")]
    results = vellum.dask.stamp(pairs, None, text="Dask", size="5%", angle=15.5, client=client)
    assert all(r.ok for r in results), results
    for src, dst in pairs:
        local = tmp_path / ("local-" + dst.name)
        vellum.stamp(src, local, text="Dask", size="5%", angle=15.5)
        assert dst.read_bytes() == local.read_bytes()


def test_stamp_refuses_bad_settings_and_outputs_before_sending_work(vellum, client, inputs,
                                                                     tmp_path):
    import vellum.dask

    photo = inputs / "photo-0.png"
    for call in [
        lambda: vellum.dask.stamp([photo], tmp_path / "o", text="x", sise=3, client=client),
        lambda: vellum.dask.stamp([photo], tmp_path / "o", text="x", quality=0, client=client),
        lambda: vellum.dask.stamp([photo], tmp_path / "o", client=client),
        lambda: vellum.dask.stamp([(photo, tmp_path / "o" / "x.heic")], None, text="x",
                                  client=client),
        lambda: vellum.dask.text([(photo, tmp_path / "o" / "x.heif")], None, "x", client=client),
        lambda: vellum.dask.image([(photo, tmp_path / "o" / "x.gif")], None, photo,
                                  client=client),
    ]:
        with pytest.raises(ValueError):
            call()
    assert not (tmp_path / "o").exists()


def test_a_task_that_raises_reports_its_files_failed(vellum, inputs, tmp_path):
    distributed = need_module("distributed")
    import vellum.dask

    bogus = tmp_path / "libvellum.so.1"
    bogus.write_bytes(b"not a library")
    # Workers that cannot load the library: every task raises.
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=40,
                                  env={"VELLUM_LIBRARY": str(bogus)}) as cluster, \
            distributed.Client(cluster) as client:
        files = [inputs / "photo-0.png", inputs / "photo-1.png"]
        results = vellum.dask.text(files, tmp_path / "out", "x", client=client, chunk_size=1,
                                   retries=1)
    assert [r.input for r in results] == [str(f) for f in files]
    for r in results:
        assert not r.ok
        assert r.error.startswith(f"task failed: OSError: vellum: cannot load the vellum "
                                  f"library ({bogus}:"), r.error
    assert not any((tmp_path / "out").glob("*.png"))


@pytest.fixture(scope="module")
def thread_client():
    """A cluster in this process, so that a test can change what its tasks call."""
    distributed = need_module("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  dashboard_address=":0", silence_logs=40) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_outputs_that_are_their_own_inputs_are_refused(vellum, client, inputs, tmp_path):
    import vellum.dask

    photos = [inputs / f"photo-{i}.png" for i in range(3)]
    before = {p: p.read_bytes() for p in photos}
    link_dir = tmp_path / "links"
    link_dir.mkdir()
    (link_dir / "photo-0.png").symlink_to(inputs)  # a folder link: the same folder
    for call in [
        lambda: vellum.dask.text(photos, inputs, "x", client=client),
        lambda: vellum.dask.text(photos, str(inputs) + "/./", "x", client=client),
        lambda: vellum.dask.stamp([(photos[1], photos[1])], None, text="x", client=client),
        lambda: vellum.dask.image([(photos[0], tmp_path / "links" / ".." / "in" / "photo-0.png")],
                                  None, photos[2], client=client),
    ]:
        with pytest.raises(ValueError, match="is its own input: vellum.dask does not stamp"):
            call()
    # A link to the input under another name is found by the worker.
    (tmp_path / "out").mkdir()
    os.symlink(photos[2], tmp_path / "out" / "alias.png")
    os.link(photos[1], tmp_path / "out" / "hard.png")
    results = vellum.dask.text([(photos[2], tmp_path / "out" / "alias.png"),
                                (photos[1], tmp_path / "out" / "hard.png"),
                                (photos[0], tmp_path / "out" / "new.png")], None, "x",
                               client=client, chunk_size=1)
    assert [r.ok for r in results] == [False, False, True]
    assert all("is its own input" in r.error for r in results[:2])
    assert {p: p.read_bytes() for p in photos} == before
    # The lazy call reports them as failed files, not sent, as it reads them.
    taken = []

    def many():
        for i in range(3000):
            taken.append(i)
            yield photos[i % 3]

    lazy = vellum.dask.text_iter(many(), inputs, "x", client=client, chunk_size=10)
    first = next(lazy)
    assert len(taken) <= 11
    rest = list(lazy)
    assert len(rest) == 2999 and len(taken) == 3000
    assert all(not r.ok and "is its own input" in r.error for r in [first] + rest)
    assert {p: p.read_bytes() for p in photos} == before


def test_a_task_that_dies_mid_chunk_is_rerun_without_double_stamps(vellum, thread_client, inputs,
                                                                    tmp_path, monkeypatch):
    import vellum.dask

    files = sorted(inputs.glob("photo-*.png"))
    expected = {}
    for f in files:
        vellum.text(f, tmp_path / "one.png", "Retry", size=20)
        expected[f.name] = (tmp_path / "one.png").read_bytes()
    originals = {f: f.read_bytes() for f in files}

    real_text, calls, lock = vellum.text, [], __import__("threading").Lock()

    def dies_after_two_files(src, dst, *args, **kwargs):
        real_text(src, dst, *args, **kwargs)
        with lock:
            calls.append(dst)
            if len(calls) == 2:  # the first attempt's task dies after its second file
                raise RuntimeError("worker lost mid-chunk")

    monkeypatch.setattr(vellum, "text", dies_after_two_files)
    for out, run in [
        (tmp_path / "list", lambda out: vellum.dask.text(files, out, "Retry", size=20,
                                                         client=thread_client, chunk_size=4,
                                                         retries=1)),
        (tmp_path / "lazy", lambda out: list(vellum.dask.text_iter(
            iter(files), out, "Retry", size=20, client=thread_client, chunk_size=4,
            retries=1))),
    ]:
        calls.clear()
        results = run(out)
        assert len(calls) > len(files)  # some files were stamped twice: the rerun
        assert all(r.ok for r in results), results
        assert {Path(r.output).name: Path(r.output).read_bytes() for r in results} == expected
        assert {f: f.read_bytes() for f in files} == originals


def test_lazy_run_over_a_generator(vellum, thread_client, inputs, tmp_path):
    import vellum.dask

    taken = []

    def files():
        for i in range(40):
            taken.append(i)
            yield inputs / f"photo-{i % 7}.png", tmp_path / "out" / f"d{i % 3}" / f"{i}.png"

    seen_when_first, done = None, []
    for result in vellum.dask.text_iter(files(), None, "Lazy", client=thread_client,
                                        chunk_size=1, progress=lambda n, total: done.append(
                                            (n, total))):
        if seen_when_first is None:
            seen_when_first = len(taken)
        assert result.ok, result
    assert seen_when_first < 40  # read as tasks are sent, not all at once
    assert [n for n, _ in done] == list(range(1, 41)) and {t for _, t in done} == {None}
    assert sorted(p.name for p in (tmp_path / "out").rglob("*.png")) == sorted(
        f"{i}.png" for i in range(40))  # the folders were made


def test_skip_existing_collisions_and_folders_that_cannot_be_made(vellum, client, inputs,
                                                                  tmp_path, capfd):
    import vellum.dask

    out = tmp_path / "out"
    out.mkdir()
    (out / "photo-1.png").write_bytes(b"kept")
    (tmp_path / "blocked").write_bytes(b"a file where a folder should be")
    jobs = [inputs / "photo-0.png", inputs / "photo-1.png",
            (inputs / "photo-2.png", out / "photo-0.png"),  # collides with the first
            (inputs / "photo-3.png", tmp_path / "blocked" / "x.png"),
            (inputs / "photo-4.png", tmp_path / "new" / "deep" / "x.png")]
    results = {r.input: r for r in vellum.dask.text_iter(jobs, out, "S", client=client,
                                                         skip_existing=True, progress=True)}
    assert len(results) == 5
    assert capfd.readouterr().err.endswith("\rvellum.dask: 5 of 5 files, 2 failed\n")
    assert results[str(inputs / "photo-0.png")].ok
    skipped = results[str(inputs / "photo-1.png")]
    assert skipped.ok and skipped.skipped and (out / "photo-1.png").read_bytes() == b"kept"
    assert results[str(inputs / "photo-2.png")].error == (
        f"{out / 'photo-0.png'} is the output of an earlier file too")
    blocked = results[str(inputs / "photo-3.png")]
    assert blocked.error == (f"failed to write image to {tmp_path / 'blocked' / 'x.png'} "
                             f"(cannot create the folder {tmp_path / 'blocked'} (File exists))")
    assert results[str(inputs / "photo-4.png")].ok
    assert (tmp_path / "new" / "deep" / "x.png").exists()
    assert sum(r.skipped for r in results.values()) == 1
    # Without skip_existing the existing output is replaced.
    again = vellum.dask.text([inputs / "photo-1.png"], out, "S", client=client)
    assert again[0].ok and not again[0].skipped and (out / "photo-1.png").read_bytes() != b"kept"
