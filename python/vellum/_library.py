"""Finding and loading libvellum, and the ctypes declarations of its functions."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import List, Optional

SONAME = "libvellum.so.1"
ENV_VAR = "VELLUM_LIBRARY"

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


def _installed_path() -> Optional[str]:
    """The library recorded by `cmake --install` in _libpath.py, if any."""
    try:
        from . import _libpath  # type: ignore[attr-defined]  # written by cmake --install
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, str(_libpath.LIBRARY)))


def _candidates() -> List[str]:
    explicit = os.environ.get(ENV_VAR)
    if explicit:
        return [explicit]  # an explicit choice is never silently replaced
    found = []
    installed = _installed_path()
    if installed:
        found.append(installed)
    found.append(SONAME)  # the dynamic loader's search path
    return found


def _declare(lib: ctypes.CDLL) -> None:
    c_char_p, c_int, c_float = ctypes.c_char_p, ctypes.c_int, ctypes.c_float
    lib.vellum_init.argtypes = []
    lib.vellum_init.restype = c_int
    lib.vellum_cleanup.argtypes = []
    lib.vellum_cleanup.restype = None
    lib.vellum_last_error.argtypes = []
    lib.vellum_last_error.restype = c_char_p
    lib.vellum_text.argtypes = [c_char_p, c_char_p, c_char_p, c_int, c_int,
                                c_float, c_float, c_int, c_int, c_int]
    lib.vellum_text.restype = c_int
    lib.vellum_image.argtypes = [c_char_p, c_char_p, c_char_p, c_int, c_float, c_float]
    lib.vellum_image.restype = c_int
    lib.vellum_batch.argtypes = [c_char_p, c_char_p, c_char_p, c_int, c_int, c_float]
    lib.vellum_batch.restype = c_int

    # The settings API: a settings object is an opaque pointer.
    c_void_p, c_size_t = ctypes.c_void_p, ctypes.c_size_t
    lib.vellum_settings_new.argtypes = []
    lib.vellum_settings_new.restype = c_void_p
    lib.vellum_settings_copy.argtypes = [c_void_p]
    lib.vellum_settings_copy.restype = c_void_p
    lib.vellum_settings_free.argtypes = [c_void_p]
    lib.vellum_settings_free.restype = None
    lib.vellum_set.argtypes = [c_void_p, c_char_p, c_char_p]
    lib.vellum_set.restype = c_int
    lib.vellum_set_data.argtypes = [c_void_p, c_char_p, c_void_p, c_size_t]
    lib.vellum_set_data.restype = c_int
    lib.vellum_stamp_file.argtypes = [c_void_p, c_char_p, c_char_p]
    lib.vellum_stamp_file.restype = c_int
    lib.vellum_stamp_memory.argtypes = [c_void_p, c_void_p, c_size_t,
                                        ctypes.POINTER(c_void_p), ctypes.POINTER(c_size_t)]
    lib.vellum_stamp_memory.restype = c_int
    lib.vellum_stamp_folder.argtypes = [c_void_p, c_char_p, c_char_p]
    lib.vellum_stamp_folder.restype = c_int
    lib.vellum_free.argtypes = [c_void_p]
    lib.vellum_free.restype = None
    lib.vellum_last_error_kind.argtypes = []
    lib.vellum_last_error_kind.restype = c_int
    lib.vellum_version.argtypes = []
    lib.vellum_version.restype = c_char_p
    if hasattr(lib, "vellum_last_warning"):
        lib.vellum_last_warning.argtypes = []
        lib.vellum_last_warning.restype = c_char_p


def load() -> ctypes.CDLL:
    """The loaded library; loads it on first use (thread-safe)."""
    global _lib, _path
    lib = _lib
    if lib is not None:
        return lib
    with _lock:
        if _lib is not None:
            return _lib
        reasons = []
        for candidate in _candidates():
            try:
                lib = ctypes.CDLL(candidate)
                _declare(lib)
            except (OSError, AttributeError) as exc:
                reasons.append(f"{candidate}: {exc}")
                continue
            _lib, _path = lib, candidate
            return lib
        raise OSError(
            "vellum: cannot load the vellum library ("
            + "; ".join(reasons)
            + f"). Install it, or set {ENV_VAR} to the path of {SONAME}."
        )


def loaded_path() -> str:
    """The path or name the library was loaded from (loads it if needed)."""
    load()
    assert _path is not None
    return _path
