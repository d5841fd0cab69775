"""The three calls against the command-line tool's output for the same
settings, their errors with the library's exact messages, argument checking,
path types, and how the library is found."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PACKAGE_DIR, write_png


def run_cli(cli: str, *args) -> None:
    done = subprocess.run([cli, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


# Each case: keyword arguments of vellum.text, the same settings as tool
# options, and the output's extension. Every option is given to the tool, so
# the first case also checks the package's defaults.
TEXT_CASES = [
    ({}, ["--size", 32, "--position", "bottom-right", "--opacity", 0.5, "--angle", 0,
          "--color", "255,255,255"], ".png"),
    (dict(size=20, position="top-left", opacity=1.0, angle=30, color="#ff3030"),
     ["--size", 20, "--position", "top-left", "--opacity", 1, "--angle", 30,
      "--color", "#ff3030"], ".png"),
    (dict(size=18, position=5, opacity=0.35, angle=90, color="#0f8"),
     ["--size", 18, "--position", "tile", "--opacity", 0.35, "--angle", 90,
      "--color", "0,255,136"], ".bmp"),
    (dict(size=48, position=0, opacity=0.25, color=(10, 200, 30)),
     ["--size", 48, "--position", "center", "--opacity", 0.25, "--color", "10,200,30"], ".jpg"),
    (dict(size=24, position=3, angle=-12.5, color="navy"),
     ["--size", 24, "--position", "bottom-left", "--angle=-12.5", "--color", "0,0,128"], ".png"),
]


@pytest.mark.parametrize("kwargs,options,ext", TEXT_CASES)
def test_text_matches_the_tool(vellum, cli, photo, tmp_path, kwargs, options, ext):
    ours, theirs = tmp_path / f"ours{ext}", tmp_path / f"tool{ext}"
    assert vellum.text(photo, ours, "Two lines\n(c) 2026", **kwargs) is None
    run_cli(cli, "text", photo, theirs, "Two lines\n(c) 2026", *options)
    assert ours.read_bytes() == theirs.read_bytes()
    assert ours.read_bytes() != photo.read_bytes()


@pytest.mark.parametrize("kwargs,options", [
    ({}, ["--position", "bottom-right", "--opacity", 0.5, "--scale", 1]),
    (dict(position="top-right", opacity=0.85, scale=0.3),
     ["--position", "top-right", "--opacity", 0.85, "--scale", 0.3]),
    (dict(position=1, opacity=1.0, scale=2.5), ["--position", "top-left", "--opacity", 1,
                                                "--scale", 2.5]),
])
def test_image_matches_the_tool(vellum, cli, photo, logo, tmp_path, kwargs, options):
    ours, theirs = tmp_path / "ours.png", tmp_path / "tool.png"
    assert vellum.image(photo, ours, logo, **kwargs) is None
    run_cli(cli, "image", photo, theirs, logo, *options)
    assert ours.read_bytes() == theirs.read_bytes()


def test_batch_matches_the_tool_and_counts_written_files(vellum, cli, tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    for i, name in enumerate(["a.png", "B.PNG", "c.bmp.png"]):
        write_png(src / name, 120 + 10 * i, 90, seed=i)
    (src / "notes.txt").write_text("not an image")
    (src / "broken.png").write_bytes(b"not a png")
    assert vellum.batch(src, tmp_path / "ours", "Batch", size=20, position="top-right",
                        opacity=0.7) == 3
    done = subprocess.run([cli, "batch", str(src), str(tmp_path / "tool"), "Batch", "--size",
                           "20", "--position", "top-right", "--opacity", "0.7", "--jobs", "1"],
                          capture_output=True, text=True)
    assert done.returncode == 1  # broken.png failed
    written = sorted(p.name for p in (tmp_path / "ours").iterdir())
    assert written == ["B.PNG", "a.png", "c.bmp.png"]
    for name in written:
        assert (tmp_path / "ours" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes()


def test_path_types_and_names(vellum, photo, tmp_path):
    reference = tmp_path / "reference.png"
    vellum.text(str(photo), str(reference), "paths")
    odd = tmp_path / "фото и пробел"
    odd.mkdir()
    for i, (src, dst) in enumerate([
        (photo, tmp_path / "path.png"),                                  # pathlib.Path
        (os.fsencode(photo), os.fsencode(tmp_path / "bytes.png")),       # bytes
        (str(photo), odd / "ü.png"),                                     # non-ASCII names
        (photo, os.fsdecode(os.fsencode(tmp_path) + b"/\xff\xfe.png")),  # not UTF-8
    ]):
        vellum.text(src, dst, "paths")
        assert Path(os.fsdecode(dst)).read_bytes() == reference.read_bytes(), i


def test_text_is_utf8(vellum, photo, tmp_path):
    vellum.text(photo, tmp_path / "str.png", "café ©")
    vellum.text(photo, tmp_path / "utf8.png", "café ©".encode("utf-8"))
    vellum.text(photo, tmp_path / "latin1.png", "café ©".encode("latin-1"))  # blanks
    assert (tmp_path / "str.png").read_bytes() == (tmp_path / "utf8.png").read_bytes()
    assert (tmp_path / "str.png").read_bytes() != (tmp_path / "latin1.png").read_bytes()


def test_failures_raise_the_library_message(vellum, photo, logo, tmp_path):
    garbage = tmp_path / "garbage.png"
    garbage.write_bytes(b"this is no image")
    missing = tmp_path / "missing.jpg"
    no_dir = tmp_path / "no" / "such" / "out.png"
    empty_dir = tmp_path / "empty"
    empty_dir.mkdir()
    not_utf8 = os.fsdecode(os.fsencode(tmp_path) + b"/\xff.png")
    cases = [
        (lambda: vellum.text(missing, tmp_path / "o.png", "x"), f"cannot read file: {missing}"),
        (lambda: vellum.text(not_utf8, tmp_path / "o.png", "x"), f"cannot read file: {not_utf8}"),
        (lambda: vellum.text(garbage, tmp_path / "o.png", "x"),
         f"cannot decode image {garbage} (unknown image type)"),
        (lambda: vellum.text(photo, tmp_path / "o.png", ""), "empty text string"),
        (lambda: vellum.text(photo, no_dir, "x"), f"failed to write image to {no_dir}"),
        (lambda: vellum.image(photo, tmp_path / "o.png", missing), f"cannot read file: {missing}"),
        (lambda: vellum.image(garbage, tmp_path / "o.png", logo),
         f"cannot decode image {garbage} (unknown image type)"),
        (lambda: vellum.image(photo, no_dir, logo), f"failed to write image to {no_dir}"),
        (lambda: vellum.batch(tmp_path / "nowhere", tmp_path / "out", "x"),
         f"batch: cannot open input directory: {tmp_path / 'nowhere'}"),
        (lambda: vellum.batch(empty_dir, tmp_path / "out", "x"),
         f"batch: no supported images found in {empty_dir}"),
    ]
    for call, message in cases:
        with pytest.raises(vellum.VellumError) as error:
            call()
        assert str(error.value) == message
    # A batch where every file fails reports the last failure.
    only_bad = tmp_path / "only-bad"
    only_bad.mkdir()
    (only_bad / "x.png").write_bytes(b"nope")
    with pytest.raises(vellum.VellumError, match=r"^cannot decode image .*/only-bad/x\.png \("):
        vellum.batch(only_bad, tmp_path / "out", "x")


@pytest.mark.parametrize("kwargs,error", [
    (dict(size=0), ValueError), (dict(size=-5), ValueError), (dict(size=2**31), ValueError),
    (dict(size=12.5), TypeError), (dict(opacity=-0.1), ValueError),
    (dict(opacity=1.01), ValueError), (dict(opacity=float("nan")), ValueError),
    (dict(opacity="half"), TypeError), (dict(angle=float("inf")), ValueError),
    (dict(angle=1e39), ValueError), (dict(position=6), ValueError),
    (dict(position="middle"), ValueError), (dict(position=True), TypeError),
    (dict(position=2.0), TypeError), (dict(color="#12345"), ValueError),
    (dict(color="12,34,56"), ValueError), (dict(color=(256, 0, 0)), ValueError),
    (dict(color=(1, 2)), ValueError), (dict(color=12), TypeError),
])
def test_text_refuses_arguments_the_library_cannot_take(vellum, photo, tmp_path, kwargs, error):
    with pytest.raises(error):
        vellum.text(photo, tmp_path / "o.png", "x", **kwargs)
    assert not (tmp_path / "o.png").exists()


def test_other_refused_arguments(vellum, photo, logo, tmp_path):
    out = tmp_path / "o.png"
    for call, error in [
        (lambda: vellum.text(photo, out, "a\0b"), ValueError),
        (lambda: vellum.text(str(photo) + "\0x", out, "x"), ValueError),
        (lambda: vellum.text(photo, out, 42), TypeError),
        (lambda: vellum.text(42, out, "x"), TypeError),
        (lambda: vellum.image(photo, out, logo, scale=0), ValueError),
        (lambda: vellum.image(photo, out, logo, scale=-1), ValueError),
        (lambda: vellum.image(photo, out, None), TypeError),
        (lambda: vellum.batch(tmp_path, tmp_path / "b", "x", size=0), ValueError),
    ]:
        with pytest.raises(error):
            call()
    assert not out.exists() and not (tmp_path / "b").exists()


def test_positions_and_colours_accepted(vellum, photo, tmp_path):
    assert [int(p) for p in vellum.Position] == [0, 1, 2, 3, 4, 5]
    same = [("#FFF", "#ffffff", (255, 255, 255), "white", [255, 255, 255]),
            ("#abc", "#AABBCC", (170, 187, 204)), ("grey", "gray", "#808080")]
    for group in same:
        outputs = set()
        for i, color in enumerate(group):
            out = tmp_path / f"c{i}.png"
            vellum.text(photo, out, "colour", color=color, opacity=1.0)
            outputs.add(out.read_bytes())
        assert len(outputs) == 1, group
    outputs = set()
    for i, position in enumerate([vellum.Position.TOP_RIGHT, 2, "top-right", "TOP_RIGHT"]):
        out = tmp_path / f"p{i}.png"
        vellum.text(photo, out, "where", position=position)
        outputs.add(out.read_bytes())
    assert len(outputs) == 1


def load_in_subprocess(env: dict) -> subprocess.CompletedProcess:
    code = "import vellum; print(vellum.library_path())"
    full = {k: v for k, v in os.environ.items() if k not in ("VELLUM_LIBRARY", "LD_LIBRARY_PATH")}
    full.update(env, PYTHONPATH=str(PACKAGE_DIR))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full)


def test_library_found_through_the_variable_or_the_loader(vellum, tmp_path):
    built = Path(vellum.library_path()).resolve()
    # The loader's search path, by the library's SONAME.
    done = load_in_subprocess({"LD_LIBRARY_PATH": str(built.parent)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "libvellum.so.1"
    # An explicit path that does not load is an error naming it, with no
    # fallback to another copy.
    bogus = tmp_path / "libvellum.so.1"
    bogus.write_bytes(b"not a library")
    done = load_in_subprocess({"VELLUM_LIBRARY": str(bogus), "LD_LIBRARY_PATH": str(built.parent)})
    assert done.returncode != 0
    assert f"cannot load the vellum library ({bogus}:" in done.stderr
    assert "VELLUM_LIBRARY" in done.stderr


# Each float argument as the library receives it, a 32-bit float: a positive
# scale that is 0 as a float would keep the logo's own size; a double past
# the float's range would be infinity.
@pytest.mark.parametrize("call", [
    lambda v, photo, logo, out: v.image(photo, out, logo, scale=1e-300),
    lambda v, photo, logo, out: v.image(photo, out, logo, scale=1e-46),
    lambda v, photo, logo, out: v.image(photo, out, logo, scale=3.5e38),
    lambda v, photo, logo, out: v.image(photo, out, logo, opacity=float("nan")),
    lambda v, photo, logo, out: v.text(photo, out, "x", angle=3.5e38),
    lambda v, photo, logo, out: v.text(photo, out, "x", opacity=-1e-30 - 1e-7),
    lambda v, photo, logo, out: v.batch(photo.parent, out.parent / "b", "x", opacity=1e39),
    lambda v, photo, logo, out: v.stamp(photo, out, logo=logo, scale=1e-300),
    lambda v, photo, logo, out: v.stamp(photo, out, logo=logo, scale="1e-300"),
    lambda v, photo, logo, out: v.Settings(logo=logo).replace(scale=5e-324),
    lambda v, photo, logo, out: v.stamp(photo, out, logo=logo, angle=float("inf")),
    lambda v, photo, logo, out: v.stamp(photo, out, text="x", opacity=float("nan")),
])
def test_float_arguments_are_checked_as_32_bit_floats(vellum, photo, logo, tmp_path, call):
    out = tmp_path / "o.png"
    with pytest.raises(ValueError):
        call(vellum, photo, logo, out)
    assert not out.exists() and not (tmp_path / "b").exists()


def test_floats_that_round_into_range_are_taken(vellum, photo, logo, tmp_path):
    # 1 + 1e-9 is 1.0 as a float, and the smallest float scale is above 0.
    vellum.text(photo, tmp_path / "a.png", "x", opacity=1 + 1e-9)
    vellum.text(photo, tmp_path / "b.png", "x", opacity=1.0)
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()
    vellum.image(photo, tmp_path / "c.png", logo, scale=1.5e-45)
    vellum.image(photo, tmp_path / "d.png", logo, scale=1.0)
    assert (tmp_path / "c.png").read_bytes() != (tmp_path / "d.png").read_bytes()
