"""vellum.stamp and vellum.Settings: bytes and files in and out, value
conversion, error classes, output extensions; and the percentage sizes and
widths of the older calls, against the tool."""

from __future__ import annotations

import struct
import subprocess

import pytest

from conftest import write_png
from vellum import Position

PNG, JPEG, BMP = b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"BM"
MAGIC = {".png": PNG, ".jpg": JPEG, ".jpeg": JPEG, ".bmp": BMP}
FORMAT = {".png": "png", ".jpg": "jpeg", ".bmp": "bmp"}


def png_size(data: bytes):
    assert data.startswith(PNG)
    return struct.unpack(">II", data[16:24])


# Each case: settings ("LOGO" stands for the logo fixture) and the output's
# extension.
CASES = [
    (dict(text="Memory\nand files", size="3%", position="top", align="center"), ".png"),
    (dict(text="JPEG", color=(200, 30, 30), angle=12.5, quality=80, subsampling="444"), ".jpg"),
    (dict(logo="LOGO", width="20%", position="tile", tile_spacing="10%", opacity=1.0), ".bmp"),
]


@pytest.mark.parametrize("settings,ext", CASES)
def test_bytes_and_files_give_the_same_bytes(vellum, photo, logo, tmp_path, settings, ext):
    as_path = {k: (logo if v == "LOGO" else v) for k, v in settings.items()}
    as_bytes = {k: (logo.read_bytes() if v == "LOGO" else v) for k, v in settings.items()}
    file_out = tmp_path / f"file{ext}"
    assert vellum.stamp(photo, file_out, **as_path) is None
    expected = file_out.read_bytes()
    assert expected.startswith(MAGIC[ext])
    assert expected != vellum.stamp(photo, format=FORMAT[ext], text="other")

    data = photo.read_bytes()
    for i, source in enumerate([data, bytearray(data), memoryview(data), photo]):
        assert vellum.stamp(source, format=FORMAT[ext], **as_bytes) == expected, i
    # Bytes in, a file out: the output's extension picks the format.
    out = tmp_path / f"from-bytes{ext}"
    out.write_bytes(b"old contents")
    assert vellum.stamp(data, out, **as_bytes) is None
    assert out.read_bytes() == expected
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".vellum-")] == []
    # Without format or an output, the result is in the input's format.
    assert vellum.stamp(data, **as_bytes).startswith(PNG)


def test_settings_are_reused_and_changed_per_call(vellum, photo, logo, tmp_path):
    data = photo.read_bytes()
    base = vellum.Settings(text="Base", size=20, color="navy", position="bottom")
    first = base.stamp(data)
    assert vellum.stamp(data, settings=base) == first
    assert vellum.stamp(data, text="Base", size=20, color="navy", position="bottom") == first
    # Changes for one call leave the settings as they were.
    tiled = vellum.stamp(data, settings=base, position="tile")
    assert tiled != first and base.stamp(data) == first
    assert tiled == base.replace(position="tile").stamp(data)
    # A call's logo replaces the settings' text; None puts a setting back.
    assert (vellum.stamp(data, settings=base, logo=logo)
            == vellum.stamp(data, logo=logo, size=20, color="navy", position="bottom"))
    assert base.replace(size=None).stamp(data) == vellum.stamp(data, text="Base", color="navy",
                                                               position="bottom")
    # Pickled (as Dask sends it), a Settings stamps the same.
    import pickle
    copy = pickle.loads(pickle.dumps(vellum.Settings(logo=logo.read_bytes(), width="30%")))
    assert copy.stamp(data) == vellum.stamp(data, logo=logo, width="30%")


# Pairs of settings that must stamp the same: Python values, and the strings
# the library takes.
SAME = [
    (dict(color=(255, 136, 0)), dict(color="#ff8800")),
    (dict(background=(0, 0, 128), format="jpeg"), dict(background="navy", format="jpeg")),
    (dict(margin=(30, "5%")), dict(margin="30,5%")),
    (dict(max_size=(200, 90)), dict(max_size="200x90")),
    (dict(position=Position.TOP_RIGHT), dict(position="top-right")),
    (dict(position=2), dict(position="top-right")),
    (dict(angle=0.1 + 0.2), dict(angle="0.30000000000000004")),
    (dict(opacity=0.7, size=24), dict(opacity="0.7", size="24")),
    (dict(optimize=True, progressive=False, format="jpeg"),
     dict(optimize="yes", progressive="no", format="jpeg")),
    (dict(auto_orient=False), dict(auto_orient="no")),
    (dict(png_compression=9), dict(png_compression="9")),
    (dict(shadow=(2, "-5%", 3), shadow_color=(0, 0, 128), shadow_opacity=0.5),
     dict(shadow="2,-5%,3", shadow_color="0,0,128", shadow_opacity="0.5")),
    (dict(stroke=2, stroke_color=(255, 0, 0), box=True, box_padding="10%", box_radius=3,
          box_color="navy", box_opacity=0.6),
     dict(stroke="2", stroke_color="red", box="yes", box_padding="10%", box_radius="3",
          box_color="#000080", box_opacity="0.6")),
    (dict(color="auto", template=True), dict(color="auto", template="yes")),
]


def need_settings(vellum, **settings):
    """Skips when this build of the library lacks what a setting needs (a library)."""
    try:
        vellum.Settings(**settings)
    except vellum.SettingsError as exc:
        if "this build" not in str(exc):
            raise
        pytest.skip(str(exc))


@pytest.mark.parametrize("python,strings", SAME)
def test_python_values_convert_to_the_library_strings(vellum, photo, python, strings):
    need_settings(vellum, **strings)
    data = photo.read_bytes()
    assert (vellum.stamp(data, text="Values\nhere", **python)
            == vellum.stamp(data, text="Values\nhere", **strings))


@pytest.mark.parametrize("keyword,value,string", [
    ("angle", 1 / 3, "0.3333333333333333"), ("opacity", 1e-7, "1e-07"),
    ("scale", 1.0000001, "1.0000001"), ("angle", -0.0, "-0.0"), ("quality", 7, "7"),
    ("optimize", True, "yes"), ("auto_orient", False, "no"), ("margin", (1, "2%"), "1,2%"),
    ("max_size", (640, 480), "640x480"), ("color", [1, 2, 3], "1,2,3"),
    ("position", Position.BOTTOM_LEFT, "bottom-left"), ("position", 5, "tile"),
])
def test_values_are_given_to_the_library_without_loss(vellum, keyword, value, string):
    need_settings(vellum, **{keyword: value})
    # Settings show the strings they gave the library.
    assert repr(vellum.Settings(**{keyword: value})) == f"vellum.Settings({keyword}={string!r})"


# The settings that other parts of the library take: each must reach it and
# change the output.
@pytest.mark.parametrize("settings,check", [
    (dict(max_size=(120, 100)), lambda out, default: png_size(out) == (120, 80)),
    (dict(max_size=(200, 80)), lambda out, default: png_size(out) == (120, 80)),
    (dict(max_size=120), lambda out, default: png_size(out) == (120, 80)),
    (dict(max_size=1000), lambda out, default: out == default),  # never enlarged
    (dict(format="jpeg", quality=30),
     lambda out, default: len(out) < len(default) and out.startswith(JPEG)),
    (dict(format="jpeg", progressive=True),  # SOF2, a progressive frame
     lambda out, default: b"\xff\xc2" in out and b"\xff\xc2" not in default),
    (dict(format="jpeg", optimize=True), lambda out, default: len(out) < len(default)),
    (dict(format="jpeg", subsampling="420", quality=95), lambda out, default: out != default),
    (dict(png_compression=9), lambda out, default: png_size(out) == (240, 160) and out != default),
])
def test_encoder_and_resize_settings_take_effect(vellum, photo, settings, check):
    need_settings(vellum, **settings)
    data = photo.read_bytes()
    fmt = {"format": settings["format"]} if "format" in settings else {}
    default = vellum.stamp(data, text="Encoded", **fmt)
    took_effect = check(vellum.stamp(data, text="Encoded", **settings), default)
    assert took_effect, f"{settings} did not change the output as expected"


def test_errors_have_the_class_of_their_kind(vellum, photo, logo, tmp_path):
    data = photo.read_bytes()
    missing = tmp_path / "missing.png"
    no_dir = tmp_path / "no" / "dir" / "out.png"
    cases = [
        (lambda: vellum.Settings(text="x", no_such=1), vellum.SettingsError,
         "unknown setting 'no_such' (settings: text, logo, size,"),
        (lambda: vellum.stamp(data, text="x", png_compression=12), vellum.SettingsError,
         'png-compression: expected stb or a deflate level from 0 to 9, got "12"'),
        (lambda: vellum.stamp(data, text="x", size="0%"), vellum.SettingsError, "size: expected"),
        (lambda: vellum.stamp(data, text="x", position=6), vellum.SettingsError, "position:"),
        (lambda: vellum.stamp(data, text="x", logo=logo), vellum.SettingsError,
         "logo: a stamp takes text or a logo, not both (text is already set)"),
        (lambda: vellum.Settings(logo=logo).replace(text="x"), vellum.SettingsError,
         "text: a stamp takes text or a logo, not both (logo is already set)"),
        (lambda: vellum.stamp(data, size=20), vellum.SettingsError,
         "text or logo: one must be set"),
        (lambda: vellum.stamp(data, text="a\0b"), vellum.SettingsError, "text: embedded null"),
        (lambda: vellum.stamp(data, logo=b"not an image"), vellum.SettingsError,
         "cannot decode image logo (unknown image type)"),
        (lambda: vellum.stamp(b"not an image", text="x"), vellum.InputError,
         "cannot decode image (unknown image type)"),
        (lambda: vellum.stamp(bytearray(), text="x"), vellum.InputError,
         "cannot decode image (no input bytes)"),
        (lambda: vellum.stamp(missing, text="x"), vellum.InputError,
         f"cannot read file: {missing}"),
        (lambda: vellum.stamp(missing, tmp_path / "o.png", text="x"), vellum.InputError,
         f"cannot read file: {missing}"),
        (lambda: vellum.stamp(photo, no_dir, text="x"), vellum.OutputError,
         f"failed to write image to {no_dir}"),
        (lambda: vellum.stamp(data, no_dir, text="x"), vellum.OutputError,
         f"failed to write image to {no_dir}"),
        (lambda: vellum.stamp(data, tmp_path, text="x"), vellum.OutputError,
         f"failed to write image to {tmp_path}"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value).startswith(message), (str(raised.value), message)
        assert isinstance(raised.value, vellum.VellumError)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["logo.png", "photo.png"]
    with pytest.raises(ValueError):  # a SettingsError is a ValueError
        vellum.Settings(quality="best")


@pytest.mark.parametrize("call", [
    lambda v, photo: v.stamp(12345, text="x"),
    lambda v, photo: v.stamp(photo, text=12),
    lambda v, photo: v.stamp(photo, logo=1.5),
    lambda v, photo: v.stamp(photo, text="x", size=object()),
    lambda v, photo: v.stamp(photo, text="x", opacity=(0.5,)),
    lambda v, photo: v.stamp(photo, settings={"text": "x"}),
])
def test_values_of_the_wrong_type(vellum, photo, call):
    with pytest.raises(TypeError):
        call(vellum, photo)


def test_python_knows_every_setting_of_the_library(vellum):
    # The library lists its settings when it refuses a name.
    from vellum import _library, _settings

    lib = _library.load()
    handle = lib.vellum_settings_new()
    try:
        assert lib.vellum_set(handle, b"no-such", b"1") == 0
        message = lib.vellum_last_error().decode()
    finally:
        lib.vellum_settings_free(handle)
    listed = message[message.index("(settings: ") + 11:-1].split(", ")
    assert listed == list(_settings._NAMES)


# Calls that name an output path, with every output's extension refused
# before the (missing or broken) input is read.
@pytest.mark.parametrize("call,message", [
    (lambda v, inp, logo, out: v.stamp(inp, out, text="x"), ", or the format setting name the format"),
    (lambda v, inp, logo, out: v.stamp(b"broken", out, text="x"), ", or the format setting name the format"),
    (lambda v, inp, logo, out: v.text(inp, out, "x"), ""),
    (lambda v, inp, logo, out: v.text(inp, out, "x", size="3%"), ""),
    (lambda v, inp, logo, out: v.image(inp, out, logo), ""),
    (lambda v, inp, logo, out: v.image(inp, out, logo, width="20%"), ""),
])
@pytest.mark.parametrize("name", ["o.heic", "o.JPG.gif", "photo.jpg.tmp"])
def test_outputs_the_library_cannot_write_are_refused(vellum, logo, tmp_path, call, message, name):
    out = tmp_path / name
    with pytest.raises(ValueError) as raised:
        call(vellum, tmp_path / "missing.png", logo, out)
    ext = name[name.rindex("."):]
    assert str(raised.value) == (f"cannot write {ext} files: the output path must end in .jpg, "
                                 f".jpeg, .png, .bmp, .webp, .avif, .tif or .tiff{message}")
    assert not out.exists()


def test_outputs_that_are_written(vellum, photo, logo, tmp_path):
    data = photo.read_bytes()
    for name, magic in [("UPPER.JPG", JPEG), ("x.Jpeg", JPEG), ("no-extension", PNG),
                        (".hidden", PNG), ("dotted.dir/inside", PNG)]:
        out = tmp_path / name
        out.parent.mkdir(exist_ok=True)
        vellum.text(photo, out, "x")
        assert out.read_bytes().startswith(magic), name
        vellum.stamp(data, out, text="y")
        assert out.read_bytes().startswith(magic), name
    # A format lets a name of any extension be written in it.
    vellum.stamp(data, tmp_path / "o.webp", text="x", format="bmp")
    assert (tmp_path / "o.webp").read_bytes().startswith(BMP)


def run_cli(cli: str, *args) -> None:
    done = subprocess.run([cli, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("size", ["3%", "12.5%"])
def test_percent_sizes_in_the_older_calls_match_the_tool(vellum, cli, tmp_path, size):
    photo = write_png(tmp_path / "photo.png", 420, 300)
    logo = write_png(tmp_path / "logo.png", 90, 60, seed=100, alpha=True)
    vellum.text(photo, tmp_path / "text.png", "Share", size=size, position="top-left",
                opacity=0.8, angle=10, color="red")
    run_cli(cli, "text", photo, tmp_path / "tool-text.png", "Share", "--size", size,
            "--position", "top-left", "--opacity", 0.8, "--angle", 10, "--color", "red")
    vellum.image(photo, tmp_path / "image.png", logo, width=size, position=0, opacity=0.9)
    run_cli(cli, "image", photo, tmp_path / "tool-image.png", logo, "--width", size,
            "--position", "center", "--opacity", 0.9)
    for name in ("text.png", "image.png"):
        assert (tmp_path / name).read_bytes() == (tmp_path / f"tool-{name}").read_bytes(), name
    assert (tmp_path / "text.png").read_bytes() != vellum.stamp(
        photo, text="Share", position="top-left", opacity=0.8, angle=10, color="red")

    src = tmp_path / "in"
    src.mkdir()
    for i, (w, h) in enumerate([(200, 120), (90, 300)]):
        write_png(src / f"p{i}.png", w, h, seed=i)
    assert vellum.batch(src, tmp_path / "ours", "Batch", size=size, position="tile") == 2
    run_cli(cli, "batch", src, tmp_path / "tool", "Batch", "--size", size, "--position", "tile",
            "--jobs", "1")
    for name in ("p0.png", "p1.png"):
        assert (tmp_path / "ours" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes()


def test_older_calls_refuse_bad_percentages(vellum, photo, logo, tmp_path):
    for call in [lambda: vellum.text(photo, tmp_path / "o.png", "x", size="0%"),
                 lambda: vellum.text(photo, tmp_path / "o.png", "x", size="big"),
                 lambda: vellum.image(photo, tmp_path / "o.png", logo, width="20"),
                 lambda: vellum.image(photo, tmp_path / "o.png", logo, width="20%", scale=0.5),
                 lambda: vellum.batch(tmp_path, tmp_path / "b", "x", size="101%")]:
        with pytest.raises(vellum.SettingsError):
            call()
    assert not (tmp_path / "o.png").exists() and not (tmp_path / "b").exists()


def test_buffers_are_read_as_they_are(vellum, photo):
    data = bytearray(photo.read_bytes())
    expected = vellum.stamp(bytes(data), text="x")
    assert vellum.stamp(data, text="x") == expected
    data += b"trailing bytes"  # resizable again: the call left no export behind
    for view in (memoryview(data)[:-14], memoryview(bytes(data))[:-14]):  # writable, read-only
        assert vellum.stamp(view, text="x") == expected


def test_truncated_keyword_fails_or_accepts_a_cut_file(vellum, photo, tmp_path):
    whole = vellum.stamp(photo, text="x", format="jpeg")
    cut = whole[: len(whole) // 3]
    with pytest.raises(vellum.InputError, match=r"\(truncated file\)"):
        vellum.stamp(cut, text="x")
    assert vellum.stamp(cut, text="x", truncated="accept").startswith(JPEG)
    with pytest.raises(vellum.SettingsError):
        vellum.stamp(cut, text="x", truncated="ignore")


def need_shaping(vellum, photo):
    """Skips unless the library was built with HarfBuzz (it then takes fonts)."""
    try:
        vellum.stamp(photo, text="x", font=b"not a font")
    except vellum.SettingsError as exc:
        if "no HarfBuzz" in str(exc):
            pytest.skip("the library was built without HarfBuzz")
    except vellum.InputError:
        pass


def test_a_character_no_font_has_is_a_warning(vellum, photo):
    # U+10FFFD is in no font: left out, the call succeeds, and the warning
    # comes through warnings.warn; a call without one warns nothing.
    need_shaping(vellum, photo)
    with pytest.warns(vellum.VellumWarning, match=r"no installed font has U\+10FFFD"):
        out = vellum.stamp(photo, text="A\U0010fffdB", format="png")
    assert out.startswith(PNG)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vellum.stamp(photo, text="AB", format="png")


def test_font_as_path_bytes_and_keywords(vellum, photo, tmp_path):
    need_shaping(vellum, photo)
    font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    try:
        data = open(font, "rb").read()
    except OSError:
        pytest.skip(f"needs the system font {font} (fonts-dejavu-core)")
    by_path = vellum.stamp(photo, text="Two\nlines", font=font, line_spacing="1.5",
                           align="auto", format="png")
    by_bytes = vellum.stamp(photo, text="Two\nlines", font=data, line_spacing=1.5,
                            align="auto", format="png")
    assert by_path == by_bytes
    assert by_path != vellum.stamp(photo, text="Two\nlines", format="png")
    # A build without fontconfig says that it finds no fonts by name.
    with pytest.raises(vellum.SettingsError, match=r"no font file (or installed family|"
                       r'"[^"]*" \(and this build finds no fonts by name: it has no fontconfig\))'):
        vellum.stamp(photo, text="x", font="No Such Family Anywhere")
    with pytest.raises(TypeError, match="font must be"):
        vellum.stamp(photo, text="x", font=12)


def test_repeated_keywords_reuse_settings_only_for_equal_values(vellum, photo):
    # Keyword calls reuse the settings of an earlier call with the same
    # keywords; values that compare equal in Python but differ as settings
    # (1 and True, 0.0 and -0.0 as text, a tuple of ints or of floats)
    # are never taken for each other.
    data = photo.read_bytes()
    red = vellum.stamp(data, text="Same", color=(255, 0, 0), opacity=1, format="png")
    assert vellum.stamp(data, text="Same", color=(255, 0, 0), opacity=1, format="png") == red
    assert vellum.stamp(data, text="Same", color=(0, 0, 255), opacity=1, format="png") != red
    with pytest.raises(vellum.SettingsError):
        vellum.stamp(data, text="Same", color=(255, 0, 0), opacity=True, format="png")
    with pytest.raises(vellum.SettingsError):
        vellum.stamp(data, text="Same", color=(255.0, 0, 0), opacity=1, format="png")
    assert vellum.stamp(data, text="Other", color=(255, 0, 0), opacity=1, format="png") != red
