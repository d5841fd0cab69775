"""The error classes, positions, settings objects and `stamp`: the binding of
the library's settings API (vellum_settings_*, vellum_set, vellum_stamp_*)."""

from __future__ import annotations

import ctypes
import enum
import errno
import numbers
import os
import stat
import threading
import warnings
import weakref
from typing import Any, Dict, Iterable, Optional, Tuple, Union

from . import _library

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# stamp's input and logo: a path (str or os.PathLike), or image bytes (any
# object with the buffer protocol).
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview]


class VellumError(Exception):
    """A library call failed; ``str(error)`` is the library's message, for
    example ``cannot read file: photos/a.jpg``."""


class SettingsError(VellumError, ValueError):
    """A setting, or the combination of settings, that the library refuses
    (an unknown name, a bad value, text and logo both or neither, a logo
    that cannot be read or decoded), or an output extension no writer
    takes."""


class InputError(VellumError):
    """The input cannot be read or decoded."""


class OutputError(VellumError):
    """The output cannot be encoded or written."""


class VellumMemoryError(VellumError, MemoryError):
    """The library ran out of memory."""


# vellum_last_error_kind's codes (VELLUM_ERROR_*).
_ERROR_CLASSES = {1: SettingsError, 2: InputError, 3: OutputError, 4: VellumMemoryError}


class VellumWarning(UserWarning):
    """Something a call left out while still succeeding, e.g. a character
    that no installed font has (vellum_last_warning)."""


def _warn(lib: ctypes.CDLL) -> None:
    """Issues the warning of this thread's last stamping call, if it had one."""
    last = getattr(lib, "vellum_last_warning", None)
    message = last() if last is not None else None
    if message:
        warnings.warn(os.fsdecode(message), VellumWarning, stacklevel=3)


def _fail(lib: ctypes.CDLL, function: str) -> VellumError:
    """The error of this thread's failed call, of the class its kind names.
    Read at once: the text and kind belong to the thread's latest call."""
    message = lib.vellum_last_error()
    kind = lib.vellum_last_error_kind()
    text = os.fsdecode(message) if message else ""
    return _ERROR_CLASSES.get(kind, VellumError)(text or f"{function} failed without a message")


class Position(enum.IntEnum):
    """Where the stamp goes. Corners keep a margin of 20 pixels (less on
    images under 100 pixels); TILE repeats it over the whole image. The
    settings API also takes the edges' middles: "top", "bottom", "left" and
    "right"."""

    CENTER = 0
    TOP_LEFT = 1
    TOP_RIGHT = 2
    BOTTOM_LEFT = 3
    BOTTOM_RIGHT = 4
    TILE = 5


def _path(value: PathArg, what: str) -> bytes:
    try:
        raw = os.fsencode(value)
    except TypeError:
        raise TypeError(f"{what} must be a str, bytes or os.PathLike, not "
                        f"{type(value).__name__}") from None
    if b"\0" in raw:
        raise ValueError(f"{what}: embedded null byte")
    return raw


def _is_path(value: Any) -> bool:
    """Whether stamp takes `value` as a path; bytes-like values are data."""
    return isinstance(value, (str, os.PathLike))


# --- Output extensions -------------------------------------------------------

# The extensions the library writes (HEIC/HEIF is only read), and the format
# setting each names.
_FORMAT_OF_EXTENSION = {".jpg": "jpeg", ".jpeg": "jpeg", ".png": "png", ".bmp": "bmp",
                        ".webp": "webp", ".avif": "avif", ".tif": "tiff", ".tiff": "tiff"}
_WRITTEN = tuple(_FORMAT_OF_EXTENSION)
# Per format setting: None when this build writes it, else the library's reason.
_UNWRITABLE: Dict[str, Optional[str]] = {}


def _extension(path: bytes) -> Optional[bytes]:
    """The extension of the path's last component with its dot, or None (a
    leading dot starts a name, not an extension)."""
    base = path.rsplit(b"/", 1)[-1]
    dot = base.rfind(b".")
    return base[dot:] if dot > 0 else None


def _check_output(path: bytes, format_set: Optional[bool] = None) -> None:
    """Refuses an output extension no writer takes, as the library's file
    call does, before anything is read; no extension takes the input's
    format. format_set: whether the settings name a format, which then
    allows any name; None for the calls that have no format setting."""
    ext = _extension(path)
    if format_set or ext is None:
        return
    format = _FORMAT_OF_EXTENSION.get(os.fsdecode(ext).lower())
    if format is None:
        tail = "" if format_set is None else ", or the format setting name the format"
        raise SettingsError(f"cannot write {os.fsdecode(ext[:32])} files: the output path must "
                            f"end in .jpg, .jpeg, .png, .bmp, .webp, .avif, .tif or .tiff{tail}")
    reason = _unwritable(format)
    if reason is not None:
        raise SettingsError(f"cannot write {os.fsdecode(ext[:32])} files: {reason}")


def _unwritable(format: str) -> Optional[str]:
    """None when this build of the library writes ``format``, else why not
    ("this build cannot write WebP"): the library refuses such a format
    setting."""
    if format not in _UNWRITABLE:
        lib = _library.load()
        handle = lib.vellum_settings_new()
        if not handle:
            raise _fail(lib, "vellum_settings_new")
        try:
            reason = None
            if lib.vellum_set(handle, b"format", format.encode()) != 1:
                reason = lib.vellum_last_error().decode("utf-8", "replace")
                reason = reason[len("format: "):] if reason.startswith("format: ") else reason
        finally:
            lib.vellum_settings_free(handle)
        _UNWRITABLE[format] = reason
    return _UNWRITABLE[format]


# --- Setting values ----------------------------------------------------------

# The library's setting names; Python keywords spell each '-' as '_'.
_NAMES = ("text", "logo", "size", "scale", "width", "position", "margin", "tile-spacing",
          "opacity", "angle", "color", "align", "format", "quality", "subsampling", "optimize",
          "progressive", "png-compression", "lossless", "speed", "background", "max-size",
          "auto-orient", "metadata", "stroke", "stroke-color", "shadow", "shadow-color",
          "shadow-opacity", "box", "box-color", "box-opacity", "box-padding", "box-radius",
          "template", "replace", "follow-links", "truncated", "font", "font-index",
          "line-spacing")
_KEYWORDS = {name.replace("-", "_"): name for name in _NAMES}
# Settings that take a tuple, and what joins its items.
_TUPLE_JOINS = {"color": ",", "background": ",", "margin": ",", "max-size": "x",
                "shadow": ",", "stroke-color": ",", "shadow-color": ",", "box-color": ","}


class _Data(bytes):
    """A logo's bytes (vellum_set_data), told apart from a path."""

    def __repr__(self) -> str:
        return f"<{len(self)} bytes>"


def _scalar(keyword: str, value: Any) -> str:
    if isinstance(value, Position):
        return value.name.lower().replace("_", "-")
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))  # the shortest string that reads back as the same double
    if isinstance(value, str):
        return value
    raise TypeError(f"{keyword} must be a str, a number or a bool, not {type(value).__name__}")


def _value(keyword: str, name: str, value: Any) -> Union[bytes, _Data, None]:
    """The library's value for one keyword: bytes for vellum_set, _Data for
    vellum_set_data, None for the default."""
    if value is None:
        return None
    if name in ("logo", "font"):
        if _is_path(value):
            raw = os.fsencode(value)
        else:
            try:
                return _Data(memoryview(value))
            except TypeError:
                what = "a path (str or os.PathLike)" + (" or family name" if name == "font" else "")
                raise TypeError(f"{name} must be {what} or bytes, not "
                                f"{type(value).__name__}") from None
    elif name == "text":
        if isinstance(value, str):
            raw = value.encode("utf-8")
        elif isinstance(value, (bytes, bytearray)):
            raw = bytes(value)
        else:
            raise TypeError(f"text must be a str or bytes, not {type(value).__name__}")
    elif isinstance(value, (tuple, list)):
        if name not in _TUPLE_JOINS:
            raise TypeError(f"{keyword} does not take a {type(value).__name__}")
        raw = _TUPLE_JOINS[name].join(_scalar(keyword, item) for item in value).encode("utf-8")
    elif (name == "position" and isinstance(value, numbers.Integral)
          and not isinstance(value, bool)):
        try:
            raw = _scalar(keyword, Position(int(value))).encode("utf-8")
        except ValueError:
            raise SettingsError(f"position: expected a code from 0 to 5, got {value!r}") from None
    else:
        raw = _scalar(keyword, value).encode("utf-8")
    if b"\0" in raw:
        raise SettingsError(f"{keyword}: embedded null byte")
    if name == "scale":
        _check_scale(raw)
    return raw


def _float32(value: float) -> float:
    """The double as a C float holds it (round to nearest; inf past its range)."""
    return ctypes.c_float(value).value


def _check_scale(raw: bytes) -> None:
    """The library checks a scale above 0 as a double, then keeps a float, and
    a float of 0 means "the logo's own size": refuse a positive value that
    is 0 as a float (1e-300), as the tool does. Other values go to the
    library, which checks them."""
    if len(raw) > 64 or raw.strip(b"0123456789.+-eE") != b"":
        return
    try:
        number = float(raw)
    except ValueError:
        return
    if number > 0 and _float32(number) == 0:
        raise SettingsError(f"scale: expected a factor above 0 and up to 1000000, got "
                            f"{os.fsdecode(raw)!r} (0 as a 32-bit float)")


def _convert(settings: Dict[str, Any]) -> Dict[str, Union[bytes, _Data, None]]:
    values = {}
    for keyword, value in settings.items():
        name = _KEYWORDS.get(keyword)
        if name is None:
            raise SettingsError(f"unknown setting {keyword!r} (settings: "
                                f"{', '.join(_KEYWORDS)})")
        values[name] = _value(keyword, name, value)
    return values


def _apply(lib: ctypes.CDLL, handle: int, values: Dict[str, Union[bytes, _Data, None]]) -> None:
    # Clearing first lets a change swap text for a logo (logo=None, text=...).
    for name, value in sorted(values.items(), key=lambda item: item[1] is not None):
        if isinstance(value, _Data):
            ok = lib.vellum_set_data(handle, name.encode(), value, len(value))
        else:
            ok = lib.vellum_set(handle, name.encode(), value)
        if not ok:
            raise _fail(lib, "vellum_set")


# --- Settings ----------------------------------------------------------------

class Settings:
    """Every setting of a stamp, checked by the library once and reusable
    by any number of calls and threads at once.

        s = vellum.Settings(text="(c) 2026 Example", size="3%", opacity=0.6,
                            color=(255, 230, 0), margin=("2%", 10), quality=85)
        s.stamp("photo.jpg", "signed.jpg")      # writes the file
        data = s.stamp(jpeg_bytes)              # returns the stamped bytes
        vellum.stamp("b.png", "b.jpg", settings=s, position="tile")

    A keyword is a setting's name with ``_`` for ``-`` (tile_spacing,
    png_compression, max_size, auto_orient); see `stamp` for the values.
    None puts a setting at its default. A Settings does not change once
    made: `replace` returns a new one with some settings changed.

    Raises SettingsError naming the setting for an unknown keyword or a
    value the library refuses, TypeError for a value of a type no setting
    takes.
    """

    __slots__ = ("_handle", "_values", "__weakref__")

    def __init__(self, **settings: Any) -> None:
        self._start(None, _convert(settings))

    def _start(self, base: Optional["Settings"], changes: Dict[str, Any]) -> None:
        lib = _library.load()
        handle = (lib.vellum_settings_copy(base._handle) if base is not None
                  else lib.vellum_settings_new())
        if not handle:
            raise _fail(lib, "vellum_settings_new")
        # The library object lives as long as this Settings; the finalizer
        # holds the handle, not self.
        weakref.finalize(self, lib.vellum_settings_free, handle)
        self._handle = handle
        _apply(lib, handle, changes)
        values = dict(base._values) if base is not None else {}
        values.update(changes)
        self._values = {name: value for name, value in values.items() if value is not None}

    def replace(self, **changes: Any) -> "Settings":
        """A new Settings: this one with ``changes`` (None: back to the
        default; ``logo=None, text=...`` swaps a logo for text)."""
        new = Settings.__new__(Settings)
        new._start(self, _convert(changes))
        return new

    def stamp(self, input: Source, output: Optional[PathArg] = None) -> Optional[bytes]:
        """`vellum.stamp` with these settings."""
        lib = _library.load()
        out = _path(output, "output") if output is not None else None
        if _is_path(input):
            src = _path(input, "input")
            if out is not None:
                ok = lib.vellum_stamp_file(self._handle, src, out)
                _warn(lib)
                if ok != 1:
                    raise _fail(lib, "vellum_stamp_file")
                return None
            try:
                with open(src, "rb") as file:
                    data: Any = file.read()
            except OSError as exc:
                raise InputError(f"cannot read file: {os.fsdecode(src)}") from exc
            return _stamp_memory(lib, self, data)
        data = _input_bytes(input)
        if out is None:
            return _stamp_memory(lib, self, data)
        format_set = "format" in self._values
        _check_output(out, format_set)
        ext = _extension(out)
        settings = self
        if not format_set and ext is not None:
            # The format the file call would pick from the extension.
            settings = self.replace(format=_FORMAT_OF_EXTENSION[os.fsdecode(ext).lower()])
        _write_file(out, _stamp_memory(lib, settings, data))
        return None

    def __reduce__(self) -> Tuple[Any, ...]:
        # Pickled as its values, so that Dask workers rebuild their own.
        return (_rebuild, (self._values,))

    def __repr__(self) -> str:
        parts = []
        for name, value in self._values.items():
            shown = value if isinstance(value, _Data) else os.fsdecode(value)
            parts.append(f"{name.replace('-', '_')}={shown!r}")
        return f"vellum.Settings({', '.join(parts)})"


def _rebuild(values: Dict[str, Union[bytes, _Data]]) -> Settings:
    settings = Settings.__new__(Settings)
    settings._start(None, dict(values))
    return settings


def _input_bytes(value: Any) -> Any:
    """Something ctypes passes as a pointer to the input's bytes: bytes as
    they are, a writable contiguous buffer without a copy, else a copy."""
    if isinstance(value, bytes):
        return value
    try:
        view = memoryview(value)
    except TypeError:
        raise TypeError(f"input must be a path (str or os.PathLike) or bytes-like, not "
                        f"{type(value).__name__}") from None
    if view.nbytes == 0:
        return b""
    if view.readonly or not view.c_contiguous:
        return view.tobytes()
    return (ctypes.c_char * view.nbytes).from_buffer(view.cast("B"))


def _stamp_memory(lib: ctypes.CDLL, settings: Settings, data: Any) -> bytes:
    out = ctypes.c_void_p()
    size = ctypes.c_size_t()
    ok = lib.vellum_stamp_memory(settings._handle, data, ctypes.sizeof(data)
                                 if isinstance(data, ctypes.Array) else len(data),
                                 ctypes.byref(out), ctypes.byref(size))
    _warn(lib)
    if ok != 1:
        raise _fail(lib, "vellum_stamp_memory")
    try:
        return ctypes.string_at(out.value, size.value)
    finally:
        lib.vellum_free(out)


def _write_file(path: bytes, data: bytes) -> None:
    """Writes `data` to `path` as the library does: into a new file beside
    the target (a symbolic link's target), flushed to disk, then renamed over
    it; a replaced file's owner, group and mode carry over."""
    try:
        _replace_file(path, data)
    except OSError as exc:
        raise OutputError(f"failed to write image to {os.fsdecode(path)}") from exc


def _replace_file(path: bytes, data: bytes) -> None:
    target = os.path.realpath(path)
    try:
        old: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        old = None
    if old is not None:
        if not stat.S_ISREG(old.st_mode):
            raise OSError(errno.EISDIR, "not a regular file", target)  # never a folder or device
        if not os.access(target, os.W_OK):
            raise PermissionError(errno.EACCES, "read-only", target)  # read-only stays so
    folder = os.path.dirname(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW
    for _ in range(100):
        temp = os.path.join(folder, b".vellum-" + os.urandom(6).hex().encode())
        try:
            fd = os.open(temp, flags, 0o600 if old is not None else 0o666)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(errno.EEXIST, "no free temporary name", folder)
    try:
        with open(fd, "wb", closefd=True) as file:
            if old is not None:
                _keep_owner(file.fileno(), old)
                os.fchmod(file.fileno(), old.st_mode & 0o7777)
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def _keep_owner(fd: int, old: os.stat_result) -> None:
    # Owner and group where the process may set them, else the group alone.
    try:
        os.fchown(fd, old.st_uid, old.st_gid)
    except PermissionError:
        try:
            os.fchown(fd, -1, old.st_gid)
        except PermissionError:
            pass


# --- stamp -------------------------------------------------------------------

def stamp(
    input: Source,
    output: Optional[PathArg] = None,
    *,
    text: Union[str, bytes, None] = None,
    logo: Optional[Source] = None,
    settings: Optional[Settings] = None,
    **options: Any,
) -> Optional[bytes]:
    """Stamp ``text`` or ``logo`` onto ``input``; write ``output``, or
    return the stamped bytes when there is no output.

    ``input`` is a path (str or os.PathLike) or the image's bytes (bytes,
    bytearray, memoryview or any buffer; bytes are never a path). Without an
    ``output`` no file is written (a path input is read here and stamped in
    memory), and the result is in the ``format`` setting's format, else the
    input's. With one, its extension picks the
    format (.jpg/.jpeg, .png, .bmp, .webp, .avif, .tif/.tiff; without an
    extension, the input's, PNG for HEIC/HEIF, which is read, never
    written) unless
    ``format`` is set, and an existing file is replaced only once the new
    one is on disk. An output extension no writer takes is refused before
    anything is read.

    ``logo`` is a path or the logo's bytes. ``settings`` is a `Settings`
    to start from; ``text``, ``logo`` and the keywords change it for this
    call (a call's text replaces the settings' logo, and the reverse).

    The keywords are the settings' names with ``_`` for ``-``: size, scale,
    width, position, margin, tile_spacing, opacity, angle, color, align,
    format, quality, subsampling, optimize, progressive, png_compression,
    lossless, speed, background, max_size, auto_orient, metadata, truncated
    (fail or accept: what a file cut short does), font, font_index,
    line_spacing. font is a font file's path, an installed family name
    ("Noto Sans CJK JP:bold") or a font's bytes; a character no installed
    font has is left out with a `VellumWarning`. format is
    jpeg (jpg), png, bmp, webp, avif or tiff (tif); quality applies to JPEG,
    WebP and AVIF, lossless (a bool) to WebP, speed (0 to 10) to AVIF. Values are strings as the
    command-line tool takes them ("3%", "bottom-right", "#ff8800", "800x600")
    or Python values: ints; floats (written with repr, no precision lost);
    bools for yes/no; a `Position` (or its code 0 to 5) for position;
    tuples for color and background (r, g, b), margin (x, y) and max_size
    (w, h), whose items are ints or strings such as "2%".

    Raises SettingsError (also a ValueError) for a setting the library
    refuses, neither or both of text and logo, a logo that cannot be read or
    decoded, or an output extension it cannot write; InputError when the
    input cannot be read or decoded (for bytes the message names no path);
    OutputError when the
    output cannot be encoded or written; VellumMemoryError (also a
    MemoryError) when out of memory; TypeError for a value of the wrong type.
    """
    return _choose(text, logo, settings, options).stamp(input, output)


def _choose(text: Any, logo: Any, settings: Optional[Settings],
            options: Dict[str, Any]) -> Settings:
    """The Settings of a call: ``settings`` changed by the call's mark and
    keywords, or new ones from them."""
    marks: Dict[str, Any] = {}
    if text is not None:
        marks["text"] = text
    if logo is not None:
        marks["logo"] = logo
    if settings is None:
        return _made_settings({**marks, **options})
    if not isinstance(settings, Settings):
        raise TypeError(f"settings must be a vellum.Settings, not {type(settings).__name__}")
    if not marks and not options:
        return settings
    if len(marks) == 1:  # the call's mark replaces the settings' other one
        marks.setdefault("logo" if "text" in marks else "text", None)
    return settings.replace(**marks, **options)


# Settings made from a call's keywords, by the keywords' values and their
# types: a call with the same keywords again reuses them (a Settings never
# changes), so it converts nothing and makes no library calls to set them
# up. Only plain values are keys (a logo's bytes would cost about what
# reuse saves to hash); floats by their repr, which tells -0.0 from 0.0.
# The oldest go first.
_MADE: Dict[Tuple[Any, ...], Settings] = {}
_MADE_MAX = 32
_made_lock = threading.Lock()
_PLAIN = (str, int, float, bool, Position)


def _made_key(options: Dict[str, Any]) -> Optional[Tuple[Any, ...]]:
    key = []
    for name in sorted(options):
        value = options[name]
        kind = type(value)
        if value is None or kind in _PLAIN:
            key.append((name, kind, repr(value) if kind is float else value))
        elif kind is tuple and all(type(item) in _PLAIN for item in value):
            key.append((name, kind, tuple(repr(item) if type(item) is float else item
                                          for item in value), tuple(map(type, value))))
        else:
            return None
    return tuple(key)


def _made_settings(options: Dict[str, Any]) -> Settings:
    key = _made_key(options)
    made = _MADE.get(key) if key is not None else None
    if made is None:
        made = Settings(**options)
        if key is not None:
            with _made_lock:
                while len(_MADE) >= _MADE_MAX:
                    del _MADE[next(iter(_MADE))]
                _MADE[key] = made
    return made


def _stamp_path(settings: Settings, src: bytes, out: bytes) -> None:
    """vellum_stamp_file on encoded paths (the older calls take bytes paths)."""
    lib = _library.load()
    ok = lib.vellum_stamp_file(settings._handle, src, out)
    _warn(lib)
    if ok != 1:
        raise _fail(lib, "vellum_stamp_file")


def _settings_for(values: Iterable[Tuple[str, Any]]) -> Settings:
    """A Settings from (library name, Python value) pairs, for the older calls."""
    return _made_settings({name.replace("-", "_"): value for name, value in values})
