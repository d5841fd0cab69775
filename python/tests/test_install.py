"""Installing the package: by `cmake --install` beside the library (found
through the recorded _libpath.py, also after the prefix moves), and by
`pip install` offline into a virtual environment."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import IN_CI, PACKAGE_DIR, SOURCE_DIR, write_png

SITE = "lib/python3/dist-packages"
STAMP = """
import sys, vellum
vellum.text(sys.argv[1], sys.argv[2], "installed")
print(vellum.library_path())
"""


def clean_env(**extra) -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in ("VELLUM_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(extra)
    return env


def need_tool(name: str) -> str:
    path = shutil.which(name)
    if not path:
        if IN_CI:
            pytest.fail(f"{name} not found")
        pytest.skip(f"{name} not found")
    return path


def run(*args, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def test_cmake_install_records_the_library(vellum, tmp_path):
    cmake = os.environ.get("CMAKE_COMMAND") or need_tool("cmake")
    build, prefix = tmp_path / "build", tmp_path / "prefix"
    # A library-only build of this source tree with the package installed.
    run(cmake, "-S", SOURCE_DIR, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
        "-DVELLUM_BUILD_TESTS=OFF", "-DVELLUM_BUILD_TOOLS=OFF", f"-DVELLUM_PYTHON_SITEDIR={SITE}")
    run(cmake, "--build", build)
    run(cmake, "--install", build, "--prefix", prefix)
    package = prefix / SITE / "vellum"
    assert sorted(p.name for p in package.iterdir()) == [
        "__init__.py", "_libpath.py", "_library.py", "_settings.py", "dask.py", "py.typed"]

    photo = write_png(tmp_path / "photo.png", 120, 80)
    vellum.text(photo, tmp_path / "reference.png", "installed")
    # Found through _libpath.py alone: no variable, no loader path; and still
    # after the whole prefix has moved.
    moved = tmp_path / "moved"
    shutil.copytree(prefix, moved, symlinks=True)
    shutil.rmtree(prefix)
    done = run(sys.executable, "-c", STAMP, photo, tmp_path / "out.png", cwd=tmp_path,
               env=clean_env(PYTHONPATH=str(moved / SITE)))
    libdir = next(p.parent for p in moved.rglob("libvellum.so.1"))
    assert Path(done.stdout.strip()) == libdir / "libvellum.so.1"
    assert (tmp_path / "out.png").read_bytes() == (tmp_path / "reference.png").read_bytes()


def test_pip_install_offline_into_a_venv(vellum, tmp_path):
    pip_ok = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True)
    if pip_ok.returncode != 0:
        if IN_CI:
            pytest.fail("pip is not installed for this Python (Debian: python3-pip)")
        pytest.skip("pip is not installed for this Python")
    # A copy, so that the build's own files stay out of the source tree.
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    # The venv borrows pip and setuptools from the system's site folder.
    run(sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", venv)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
        "--disable-pip-version-check", source, env=clean_env())
    where = run(python, "-c", "import vellum, os; print(os.path.dirname(vellum.__file__))",
                cwd=tmp_path, env=clean_env()).stdout.strip()
    assert Path(where).is_relative_to(venv)
    assert (Path(where) / "py.typed").exists()

    photo = write_png(tmp_path / "photo.png", 120, 80)
    vellum.text(photo, tmp_path / "reference.png", "installed")
    run(python, "-c", STAMP, photo, tmp_path / "out.png", cwd=tmp_path,
        env=clean_env(VELLUM_LIBRARY=vellum.library_path()))
    assert (tmp_path / "out.png").read_bytes() == (tmp_path / "reference.png").read_bytes()
