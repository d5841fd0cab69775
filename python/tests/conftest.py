"""Shared fixtures: the package from this source tree, the built library and
tool, and small synthetic images.

CTest passes VELLUM_LIBRARY (the built libvellum.so.1) and VELLUM_CLI (the
built tool). Run by hand, the tests use build/ of this repository when those
variables are not set.
"""

from __future__ import annotations

import importlib
import os
import struct
import sys
import zlib
from pathlib import Path

import pytest

PACKAGE_DIR = Path(__file__).resolve().parents[1]
SOURCE_DIR = PACKAGE_DIR.parent

# Dask workers start as new processes: they find the package through the
# environment as well.
sys.path.insert(0, str(PACKAGE_DIR))
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(PACKAGE_DIR)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
if not os.environ.get("VELLUM_LIBRARY") and (SOURCE_DIR / "build/libvellum.so.1").exists():
    os.environ["VELLUM_LIBRARY"] = str(SOURCE_DIR / "build/libvellum.so.1")
if not os.environ.get("VELLUM_CLI") and (SOURCE_DIR / "build/bin/vellum").exists():
    os.environ["VELLUM_CLI"] = str(SOURCE_DIR / "build/bin/vellum")

IN_CI = bool(os.environ.get("CI"))


def need_module(name: str):
    """The module, or a skip with the reason; in CI a missing module fails."""
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        if IN_CI:
            pytest.fail(f"{name} is required in CI: {exc}")
        pytest.skip(f"{name} is not installed ({exc})")


def need_env(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        if IN_CI:
            pytest.fail(f"{name} is not set")
        pytest.skip(f"{name} is not set")
    return value


def write_png(path: Path, width: int, height: int, seed: int = 0, alpha: bool = False) -> Path:
    """An 8-bit RGB (or RGBA, alpha rising left to right) PNG with a gradient
    and some texture, so that a stamp changes pixels of every kind."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows += bytes(((x * 255 // max(1, width - 1) + seed) & 255,
                           (y * 255 // max(1, height - 1)) & 255,
                           ((x * 7 + y * 13 + seed * 31) % 97 + 80) & 255))
            if alpha:
                rows.append(x * 255 // max(1, width - 1))

    def chunk(tag: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(bytes(rows)))
                     + chunk(b"IEND", b""))
    return path


@pytest.fixture(scope="session")
def vellum():
    """The package, with the library loaded (or a skip saying why it is not)."""
    import vellum as package

    try:
        package.library_path()
    except OSError as exc:
        if IN_CI:
            pytest.fail(str(exc))
        pytest.skip(str(exc))
    return package


@pytest.fixture(scope="session")
def cli() -> str:
    """The built command-line tool, to compare against."""
    return need_env("VELLUM_CLI")


@pytest.fixture
def photo(tmp_path: Path) -> Path:
    return write_png(tmp_path / "photo.png", 240, 160)


@pytest.fixture
def logo(tmp_path: Path) -> Path:
    return write_png(tmp_path / "logo.png", 90, 60, seed=100, alpha=True)
