"""scripts/install-packages.sh, run against stand-ins for dpkg-query, apt-get,
id and sudo that record what would be installed, and by whom."""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR

# The programs the tests look for, and the package of each.
TEST_PROGRAMS = {
    "exiftool": "libimage-exiftool-perl", "identify": "imagemagick", "convert": "imagemagick",
    "avifenc": "libavif-bin", "avifdec": "libavif-bin", "tiffset": "libtiff-tools",
    "heif-enc": "libheif-examples", "heif-convert": "libheif-examples",
    "heif-info": "libheif-examples", "cwebp": "webp", "dwebp": "webp", "img2webp": "webp",
    "webpmux": "webp", "pytest": "python3-pytest", "groff": "groff-base",
}


def fake_system(tmp_path, sudo: bool):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    scripts = {
        "dpkg-query": "exit 1",  # nothing is installed
        "id": '[ "$1" = -u ] && echo "$FAKE_UID"',
        "apt-get": 'echo "uid=$(id -u) frontend=${DEBIAN_FRONTEND:-} $*" >> "$LOG"',
    }
    if sudo:  # as sudo does: root, and the caller's environment left behind
        scripts["sudo"] = 'exec env -i PATH="$PATH" LOG="$LOG" FAKE_UID=0 "$@"'
    for name, body in scripts.items():
        (bin_dir / name).write_text(f"#!{shutil.which('bash')}\n{body}\n")
        (bin_dir / name).chmod(0o755)
    for tool in ("grep", "env"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    return bin_dir


@pytest.mark.parametrize("uid,sudo", [("0", False), ("1000", True), ("1000", False)])
def test_install_packages_as_root_or_user(tmp_path, uid, sudo):
    log = tmp_path / "apt.log"
    bin_dir = fake_system(tmp_path, sudo)
    done = subprocess.run([shutil.which("bash"), str(SOURCE_DIR / "scripts/install-packages.sh")],
                          env={"PATH": str(bin_dir), "LOG": str(log), "FAKE_UID": uid},
                          capture_output=True, text=True)
    if uid != "0" and not sudo:
        assert done.returncode == 1
        assert "not root and no sudo: run this as root to install" in done.stderr
        assert not log.exists()
        return
    assert done.returncode == 0, done.stderr
    update, install = log.read_text().splitlines()
    assert update == "uid=0 frontend= update -qq"
    assert install.startswith("uid=0 frontend=noninteractive install -y -qq ")
    packages = set(install.split()[6:])
    assert set(TEST_PROGRAMS.values()) <= packages  # what the tests use, by default
    assert "valgrind" not in packages  # CI's own tools only with --ci
