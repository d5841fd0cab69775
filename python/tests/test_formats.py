"""WebP, AVIF and TIFF outputs, and HEIC/HEIF, which is read but never
written: the extensions that pick each format, the format setting for
bytes, and the names vellum.dask gives results with a format."""

from __future__ import annotations

import pytest


def is_webp(data: bytes) -> bool:
    return data[:4] == b"RIFF" and data[8:12] == b"WEBP"


def is_avif(data: bytes) -> bool:
    return data[4:12] == b"ftypavif"


def is_tiff(data: bytes) -> bool:
    return data[:4] in (b"II*\0", b"MM\0*")


CHECK = {"webp": is_webp, "avif": is_avif, "tiff": is_tiff}


def need_writer(vellum, format: str) -> None:
    """Skips when this build of the library has no encoder for ``format``."""
    try:
        vellum.Settings(format=format)
    except vellum.SettingsError as exc:
        if "this build cannot write" not in str(exc):
            raise
        pytest.skip(str(exc))


@pytest.mark.parametrize("ext,format", [(".webp", "webp"), (".WEBP", "webp"), (".avif", "avif"),
                                        (".tif", "tiff"), (".TIFF", "tiff")])
def test_new_extensions_write_their_format(vellum, photo, tmp_path, ext, format):
    need_writer(vellum, format)
    out = tmp_path / f"o{ext}"
    assert vellum.stamp(photo, out, text="x", quality=70) is None
    written = out.read_bytes()
    assert CHECK[format](written), written[:16]
    # Bytes in, the format setting: the same encoder, the same bytes.
    data = vellum.stamp(photo.read_bytes(), text="x", quality=70, format=format)
    assert CHECK[format](data)
    assert data == written


@pytest.mark.parametrize("format", ["webp", "avif", "tiff"])
def test_an_output_this_build_cannot_write_is_refused_before_reading(vellum, tmp_path, format):
    from vellum import _settings

    out = tmp_path / f"o.{format}"
    missing = tmp_path / "missing.png"
    if _settings._unwritable(format) is None:
        with pytest.raises(vellum.InputError):  # the input is read, and is missing
            vellum.text(missing, out, "x")
    else:
        name = {"webp": "WebP", "avif": "AVIF", "tiff": "TIFF"}[format]
        for call in (lambda: vellum.text(missing, out, "x"),
                     lambda: vellum.stamp(b"broken", out, text="x")):
            with pytest.raises(vellum.SettingsError) as raised:
                call()
            assert str(raised.value) == (f"cannot write .{format} files: "
                                         f"this build cannot write {name}")
    assert not out.exists()


@pytest.mark.parametrize("name", ["photo.heic", "photo.HEIF"])
def test_heic_and_heif_outputs_are_refused(vellum, photo, tmp_path, name):
    out = tmp_path / name
    ext = name[name.rindex("."):]
    expected = (f"cannot write {ext} files: the output path must end in .jpg, .jpeg, .png, .bmp, "
                ".webp, .avif, .tif or .tiff")
    with pytest.raises(vellum.SettingsError) as raised:
        vellum.stamp(photo, out, text="x")
    assert str(raised.value) == expected + ", or the format setting name the format"
    with pytest.raises(vellum.SettingsError) as raised:
        vellum.image(tmp_path / "missing.png", out, photo)
    assert str(raised.value) == expected
    assert not out.exists()


@pytest.mark.parametrize("format,ext", [("jpeg", ".jpg"), ("webp", ".webp"), ("avif", ".avif"),
                                        ("tiff", ".tif"), ("tif", ".tif")])
def test_dask_names_results_with_the_format_extension(vellum, tmp_path, format, ext):
    import vellum.dask

    files = [tmp_path / "a.heic", tmp_path / "b.HEIF", tmp_path / "c.tiff"]
    pairs = vellum.dask._pairs(files, tmp_path / "out", format, settings_api=True)
    assert [p[1] for p in pairs] == [str(tmp_path / "out" / (stem + ext)) for stem in "abc"]
