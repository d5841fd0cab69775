"""Every Python block of the READMEs runs as written, on the built library,
in a folder holding the files the blocks name."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import IN_CI, PACKAGE_DIR, SOURCE_DIR, need_module, write_png

BLOCKS = [(readme, i, block)
          for readme in ("README.md", "python/README.md")
          for i, block in enumerate(re.findall(r"^```python\n(.*?)^```$",
                                               (SOURCE_DIR / readme).read_text(),
                                               re.M | re.S))]


@pytest.fixture(scope="module")
def files(vellum, tmp_path_factory):
    """photo.jpg, logo.png, a.jpg, b.png, c.jpg, out/ and photos/*.jpg."""
    here = tmp_path_factory.mktemp("readme")
    source = write_png(here / "source.png", 320, 200, seed=3)

    def jpeg(path):
        vellum.stamp(source, path, text=" ", opacity=0)  # the picture as it is, in JPEG

    for name in ("photo.jpg", "a.jpg", "c.jpg"):
        jpeg(here / name)
    write_png(here / "logo.png", 60, 40, seed=7, alpha=True)
    write_png(here / "b.png", 100, 80, seed=4)
    (here / "out").mkdir()
    (here / "photos").mkdir()
    for name in ("one.jpg", "two.jpg"):
        jpeg(here / "photos" / name)
    source.unlink()
    return here


def test_every_readme_names_python_blocks():
    assert {readme for readme, _, _ in BLOCKS} == {"README.md", "python/README.md"}


@pytest.mark.parametrize("readme,index,block", BLOCKS,
                         ids=[f"{r}#{i}" for r, i, _ in BLOCKS])
def test_readme_python_block_runs(vellum, files, tmp_path, readme, index, block):
    if "distributed" in block:
        need_module("distributed")
    folder = tmp_path / "run"
    shutil.copytree(files, folder)
    (tmp_path / "block.py").write_text(block)
    before = {p for p in folder.rglob("*")}
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))
    done = subprocess.run([sys.executable, str(tmp_path / "block.py")], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{readme} block {index}:\n{block}\n{done.stderr}"
    made = {p for p in folder.rglob("*") if p.is_file()} - before
    assert made and all(p.stat().st_size > 0 for p in made), made


def test_readme_commands_work_as_root_without_sudo():
    # A bare "sudo" fails where sudo is not installed (root on a bare system).
    text = (SOURCE_DIR / "README.md").read_text()
    commands = [line for block in re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)
                for line in block.splitlines()]
    commands += re.findall(r"`([^`\n]+)`", re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S))
    bare = [c for c in commands
            if re.search(r"(^|[;&|(]\s*)sudo\s", c.replace("$(command -v sudo)", ""))]
    assert bare == []
    assert "$(command -v sudo) cmake --install" in text


def test_readme_reads_the_manual_page_without_man():
    text = (SOURCE_DIR / "README.md").read_text()
    assert "man-db" in text
    command = re.search(r"`(groff [^`|]*?)\s*\|[^`]*`", text)
    assert command, "the README gives no way to read the manual page without man"
    if shutil.which("groff") is None:
        (pytest.fail if IN_CI else pytest.skip)("groff is not installed (groff-base)")
    done = subprocess.run(command.group(1), shell=True, cwd=SOURCE_DIR, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    plain = re.sub(".\b", "", done.stdout)  # overstruck bold as plain letters
    assert "vellum - stamp text or image watermarks" in plain and "SYNOPSIS" in plain
