"""Stamp text or image watermarks onto image files with libvellum.

    import vellum

    vellum.stamp("photo.jpg", "signed.jpg", text="(c) 2026 Example", size="3%",
                 position="bottom", quality=85)
    png_bytes = vellum.stamp(jpeg_bytes, logo="logo.png", width="20%", format="png")

    signed = vellum.Settings(text="(c) 2026 Example", size="3%", opacity=0.6,
                             color=(255, 230, 0), margin=("2%", 10))
    signed.stamp("a.jpg", "out/a.jpg")           # reused by any number of
    data = signed.stamp(open("b.png", "rb").read())   # calls and threads

`stamp` takes every setting of the library as a keyword (the setting's name
with ``_`` for ``-``: tile_spacing, png_compression, max_size, auto_orient);
values are the tool's strings ("3%", "top-left", "#ff8800") or Python
values (ints, floats, bools for yes/no, tuples for colours, margins and
max_size, `Position`). The input is a path or the image's bytes (bytes are
always data, never a path); without an output the stamped bytes are
returned. A `Settings` holds one checked set of settings for many calls.

Text that reads on any photo, and text from the photo:

    vellum.stamp("a.jpg", "b.jpg", text="(c) {exif:Artist}, {date:%Y}",
                 template=True, color="auto", shadow=(2, 2, 4), box=False,
                 stroke="5%", stroke_color="black", size="4%")

The original calls stay as they were, with sizes and widths in percent:

    vellum.text("photo.jpg", "signed.jpg", "(c) 2026 Example", size=48)
    vellum.image("photo.jpg", "branded.png", "logo.png",
                 position=vellum.Position.TOP_RIGHT, width="15%")
    written = vellum.batch("photos", "stamped", "Example Studio", size="4%")

Inputs may be JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF or TIFF. Every call
that names an output path lets its extension pick the format (.jpg/.jpeg,
.png, .bmp, .webp, .avif, .tif/.tiff, any letter case; without an extension,
the input's, PNG for HEIC/HEIF) and refuses any other extension, .heic and
.heif included (that format is only read), with SettingsError before
anything is read; so it does for a format this build of the library has no
encoder for. An existing
output is replaced only once the new file is completely written.

Failures raise `VellumError` with the library's message, as one of its
kinds: `SettingsError` (also a ValueError: a bad or unknown setting, text
and logo both or neither, a logo that cannot be read, an output extension),
`InputError`, `OutputError`, `VellumMemoryError` (also a MemoryError).
Arguments of the wrong type raise TypeError, and the original calls raise
ValueError for values out of range, before anything is read.

The library is found through the environment variable VELLUM_LIBRARY (a
path to libvellum.so.1), else where `cmake --install` put it beside this
package, else through the dynamic loader's search path. It is loaded on the
first call. Calls release the GIL, so threads stamp files in parallel.
"""

from __future__ import annotations

import math
import operator
import os
from typing import Optional, Sequence, Tuple, Union

from . import _library
from ._settings import (InputError, OutputError, PathArg, Position, Settings, SettingsError,
                        Source, VellumError, VellumMemoryError, VellumWarning, _check_output,
                        _fail, _float32, _path, _settings_for, _stamp_path, _warn, stamp)

__all__ = [
    "Color",
    "InputError",
    "OutputError",
    "PathArg",
    "Position",
    "PositionArg",
    "Settings",
    "SettingsError",
    "Source",
    "VellumError",
    "VellumMemoryError",
    "VellumWarning",
    "batch",
    "image",
    "library_path",
    "stamp",
    "text",
]
__version__ = "1.2.0"

Color = Union[Tuple[int, int, int], Sequence[int], str]


PositionArg = Union[Position, int, str]

_INT32_MAX = 2**31 - 1

# The CSS level 1 colour names (and grey), as the command-line tool takes them.
_COLOR_NAMES = {
    "black": (0, 0, 0), "silver": (192, 192, 192), "gray": (128, 128, 128),
    "grey": (128, 128, 128), "white": (255, 255, 255), "maroon": (128, 0, 0),
    "red": (255, 0, 0), "purple": (128, 0, 128), "fuchsia": (255, 0, 255),
    "green": (0, 128, 0), "lime": (0, 255, 0), "olive": (128, 128, 0),
    "yellow": (255, 255, 0), "navy": (0, 0, 128), "blue": (0, 0, 255),
    "teal": (0, 128, 128), "aqua": (0, 255, 255),
}


def _text(value: Union[str, bytes]) -> bytes:
    if isinstance(value, str):
        raw = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    else:
        raise TypeError(f"text must be a str or bytes, not {type(value).__name__}")
    if b"\0" in raw:
        raise ValueError("text: embedded null byte")
    return raw


def _size(value: Union[int, str]) -> Union[int, str]:
    """Pixels for the original calls, or a string ("3%") for the settings
    API, which checks it."""
    if isinstance(value, str):
        return value
    size = operator.index(value)
    if not 1 <= size <= _INT32_MAX:
        raise ValueError(f"size must be a whole number of pixels from 1 to {_INT32_MAX}, "
                         f"not {size}")
    return size


def _number(value: float, what: str) -> float:
    """A number the library receives as a 32-bit float: refused when it
    overflows one (to infinity); range checks compare that float, in which
    1e-300 is 0."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}") from None
    if not math.isfinite(_float32(number)):
        raise ValueError(f"{what} must be a finite 32-bit float, not {value!r}")
    return number


def _opacity(value: float) -> float:
    opacity = _number(value, "opacity")
    if not 0.0 <= _float32(opacity) <= 1.0:
        raise ValueError(f"opacity must be from 0 to 1, not {value!r}")
    return opacity


def _scale(value: float) -> float:
    scale = _number(value, "scale")
    if not _float32(scale) > 0.0:
        raise ValueError(f"scale must be > 0 as a 32-bit float, not {value!r}")
    return scale


def _position(value: PositionArg) -> Position:
    """A Position from a Position, its code (0..5) or the tool's name for it
    ('bottom-right', 'tile', ...)."""
    if isinstance(value, str):
        try:
            return Position[value.strip().upper().replace("-", "_")]
        except KeyError:
            names = ", ".join(p.name.lower().replace("_", "-") for p in Position)
            raise ValueError(f"position must be one of {names}, not {value!r}") from None
    if isinstance(value, bool):
        raise TypeError("position must be a Position, an int or a str, not bool")
    try:
        return Position(operator.index(value))
    except TypeError:
        raise TypeError(f"position must be a Position, an int or a str, not "
                        f"{type(value).__name__}") from None
    except ValueError:
        raise ValueError(f"position must be a code from 0 to 5, not {value!r}") from None


def _color(value: Color) -> Tuple[int, int, int]:
    """(r, g, b) from a tuple of three ints 0..255, '#RRGGBB', '#RGB' or a
    CSS basic colour name."""
    if isinstance(value, str):
        s = value.strip().lower()
        if s in _COLOR_NAMES:
            return _COLOR_NAMES[s]
        digits = s[1:] if s.startswith("#") else ""
        if len(digits) in (3, 6) and all(c in "0123456789abcdef" for c in digits):
            if len(digits) == 3:
                digits = "".join(c * 2 for c in digits)
            return (int(digits[0:2], 16), int(digits[2:4], 16), int(digits[4:6], 16))
        raise ValueError(f"color must be '#RRGGBB', '#RGB', a colour name or "
                         f"(r, g, b), not {value!r}")
    try:
        parts = [operator.index(c) for c in value]
    except TypeError:
        raise TypeError(f"color must be a str or a sequence of three ints, not {value!r}") from None
    if len(parts) != 3 or not all(0 <= c <= 255 for c in parts):
        raise ValueError(f"color must be three ints from 0 to 255, not {value!r}")
    return (parts[0], parts[1], parts[2])


def text(
    input: PathArg,
    output: PathArg,
    text: Union[str, bytes],
    *,
    size: Union[int, str] = 32,
    position: PositionArg = Position.BOTTOM_RIGHT,
    opacity: float = 0.5,
    angle: float = 0.0,
    color: Color = (255, 255, 255),
) -> None:
    """Stamp ``text`` onto the image ``input`` and write ``output``.

    ``text`` is a str (encoded as UTF-8) or bytes (UTF-8 expected); ``\\n``
    separates lines. Bytes that are not well-formed UTF-8 draw as a blank as
    wide as a space; a character the embedded font lacks is drawn from the
    installed font fontconfig picks for it (one that no installed font has
    is left out, with a `VellumWarning`). ``size`` is
    the line height in pixels, or a string "P%" of the image's shorter side;
    ``opacity`` from 0 (unchanged image) to 1, ``angle`` in degrees
    counter-clockwise, ``color`` an (r, g, b) tuple, ``'#RRGGBB'``,
    ``'#RGB'`` or a CSS basic colour name.

    Raises VellumError with the library's message when the input cannot be
    read or decoded, the text is empty, or the output cannot be written;
    SettingsError (a ValueError) for an output extension other than .jpg,
    .jpeg, .png, .bmp, .webp, .avif, .tif and .tiff (or one this build cannot
    write), before anything is read.
    """
    args = (_path(input, "input"), _path(output, "output"), _text(text), _size(size),
            int(_position(position)), _opacity(opacity), _number(angle, "angle"),
            *_color(color))
    _check_output(args[1])
    if isinstance(args[3], str):  # a percentage: the settings API takes it
        settings = _settings_for([("text", args[2]), ("size", args[3]),
                                  ("position", Position(args[4])), ("opacity", args[5]),
                                  ("angle", args[6]), ("color", args[7:])])
        _stamp_path(settings, args[0], args[1])
        return
    lib = _library.load()
    ok = lib.vellum_text(*args)
    _warn(lib)
    if ok != 1:
        raise _fail(lib, "vellum_text")


def image(
    input: PathArg,
    output: PathArg,
    watermark: PathArg,
    *,
    position: PositionArg = Position.BOTTOM_RIGHT,
    opacity: float = 0.5,
    scale: float = 1.0,
    width: Optional[str] = None,
) -> None:
    """Stamp the image file ``watermark`` onto ``input`` and write ``output``.

    The watermark keeps its own alpha; ``scale`` (greater than 0) resizes it
    with an alpha-weighted bilinear filter, or ``width`` ("P%") to that share
    of the image's width; a watermark larger than the image is clipped.

    Raises VellumError with the library's message when either image cannot
    be read or decoded, resizing fails, or the output cannot be written;
    SettingsError (a ValueError) for an output extension other than .jpg,
    .jpeg, .png, .bmp, .webp, .avif, .tif and .tiff (or one this build cannot
    write), before anything is read.
    """
    args = (_path(input, "input"), _path(output, "output"), _path(watermark, "watermark"),
            int(_position(position)), _opacity(opacity), _scale(scale))
    _check_output(args[1])
    if width is not None:
        if args[5] != 1.0:
            raise SettingsError("scale and width: give one, not both")
        settings = _settings_for([("logo", os.fsdecode(args[2])), ("width", width),
                                  ("position", Position(args[3])), ("opacity", args[4])])
        _stamp_path(settings, args[0], args[1])
        return
    lib = _library.load()
    if lib.vellum_image(*args) != 1:
        raise _fail(lib, "vellum_image")


def batch(
    input_dir: PathArg,
    output_dir: PathArg,
    text: Union[str, bytes],
    *,
    size: Union[int, str] = 32,
    position: PositionArg = Position.BOTTOM_RIGHT,
    opacity: float = 0.5,
) -> int:
    """Stamp white, unrotated ``text`` onto every .jpg, .jpeg, .png, .bmp,
    .webp, .avif, .heic, .heif, .tif and .tiff file of ``input_dir`` (any
    letter case) and write each under the same name into ``output_dir``
    (created if missing; parents are not). A .heic or .heif file fails, as
    that format is not written.
    ``size`` is in pixels, or "P%" of each image's shorter side.

    Returns the number of files written (at least 1). A file that fails is
    skipped and not reported; for a result per file use a thread pool over
    `text`, or `vellum.dask`.

    Raises VellumError with the library's message (beginning ``batch:``, or
    the last file's failure) when no file was written.
    """
    args = (_path(input_dir, "input_dir"), _path(output_dir, "output_dir"), _text(text),
            _size(size), int(_position(position)), _opacity(opacity))
    lib = _library.load()
    if isinstance(args[3], str):
        settings = _settings_for([("text", args[2]), ("size", args[3]),
                                  ("position", Position(args[4])), ("opacity", args[5])])
        written = int(lib.vellum_stamp_folder(settings._handle, args[0], args[1]))
        function = "vellum_stamp_folder"
    else:
        written = int(lib.vellum_batch(*args))
        function = "vellum_batch"
    _warn(lib)
    if written <= 0:
        raise _fail(lib, function)
    return written


def library_path() -> str:
    """Where the library was loaded from (loading it if needed)."""
    return _library.loaded_path()
