"""Stamp many files on a Dask ``distributed`` cluster.

    from distributed import Client
    import vellum.dask

    with Client("tcp://scheduler:8786") as client:     # or Client(LocalCluster())
        results = vellum.dask.stamp(files, "/shared/stamped", text="(c) 2026 Example",
                                    size="3%", quality=85, client=client)
    failed = [r for r in results if not r.ok]

`stamp` takes the settings of `vellum.stamp` (keywords, or a
`vellum.Settings`); `text` and `image` those of `vellum.text` and
`vellum.image`. Bad settings, outputs that would collide and output
extensions the library cannot write raise ValueError before any work is
sent.

Each task calls the library in a worker process on a few files and returns
one `FileResult` per file: written, or failed with the library's message.
The paths are opened by the workers, so on a real cluster they must name
files on a file system every worker sees (NFS, a cluster file system, a
mounted bucket). The workers need this package and libvellum installed.

A task whose worker dies is run again on another worker (Dask's
``distributed.scheduler.allowed-failures``), and a task that raises is
retried ``retries`` times. Both are safe: the library writes each output to
a temporary file and renames it into place, so a file is either absent, the
old one, or the complete new one, and a rerun writes the same bytes.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import vellum
from vellum._settings import _check_output, _choose, _Data

__all__ = ["FileResult", "image", "stamp", "text"]

Job = Union[vellum.PathArg, Tuple[vellum.PathArg, vellum.PathArg]]


@dataclass(frozen=True)
class FileResult:
    """What happened to one file: ``error`` is None when ``output`` was
    written, else the library's message (or why the task was lost)."""

    input: str
    output: str
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.error is None


# The extension the library's folder call gives the results of each format.
_EXTENSION_OF_FORMAT = {"jpeg": ".jpg", "jpg": ".jpg", "png": ".png", "bmp": ".bmp",
                        "webp": ".webp", "avif": ".avif", "tiff": ".tif", "tif": ".tif"}


def _pairs(files: Iterable[Job], output_dir: Optional[vellum.PathArg],
           format: Optional[str] = None, settings_api: bool = False) -> List[Tuple[str, str]]:
    """(input, output) pairs: a plain path goes to output_dir under its own
    name (with ``format`` set, under its stem and that format's extension,
    as the library's folder call names them), a pair is taken as it is. Two
    inputs may not share an output, and every output must have an extension
    the library writes (any, for the settings API with a format)."""
    out_dir = os.fsdecode(output_dir) if output_dir is not None else None
    pairs: List[Tuple[str, str]] = []
    seen: Dict[str, str] = {}
    for job in files:
        if isinstance(job, tuple):
            src, dst = os.fsdecode(job[0]), os.fsdecode(job[1])
        else:
            src = os.fsdecode(job)
            if out_dir is None:
                raise ValueError(f"{src}: no output_dir for a file given without an output")
            name = os.path.basename(src)
            if format is not None:
                dot = name.rfind(".")
                name = (name[:dot] if dot > 0 else name) + _EXTENSION_OF_FORMAT[format]
            dst = os.path.join(out_dir, name)
        if dst in seen:
            raise ValueError(f"{seen[dst]} and {src} would both be written to {dst}")
        _check_output(os.fsencode(dst), format is not None if settings_api else None)
        seen[dst] = src
        pairs.append((src, dst))
    return pairs


def _run(operation: str, mark: Any, options: Dict[str, Any], make_dir: Optional[str],
         pairs: Sequence[Tuple[str, str]]) -> List[Optional[str]]:
    """A task: stamp each pair in this worker, one error (or None) per pair."""
    if make_dir is not None:
        try:
            os.mkdir(make_dir, 0o755)  # like the batch: the folder, not its parents
        except OSError:
            pass  # it exists; or each write fails with the library's message
    errors: List[Optional[str]] = []
    for src, dst in pairs:
        try:
            if operation == "stamp":
                mark.stamp(src, dst)  # this task's own copy of the Settings
            elif operation == "text":
                vellum.text(src, dst, mark, **options)
            else:
                vellum.image(src, dst, mark, **options)
            errors.append(None)
        except (vellum.VellumError, ValueError) as exc:
            errors.append(str(exc))
    return errors


def _chunk_size(client: Any, count: int, chunk_size: Optional[int]) -> int:
    if chunk_size is not None:
        if chunk_size < 1:
            raise ValueError("chunk_size must be 1 or more")
        return chunk_size
    # About four tasks per worker thread keeps every thread busy to the end
    # without sending one task per file for very long lists.
    threads = sum(client.nthreads().values()) or 1
    return max(1, min(64, math.ceil(count / (4 * threads))))


def _map(operation: str, mark: Any, options: Dict[str, Any], files: Iterable[Job],
         output_dir: Optional[vellum.PathArg], client: Any, chunk_size: Optional[int],
         retries: int, format: Optional[str] = None) -> List[FileResult]:
    import distributed

    pairs = _pairs(files, output_dir, format, settings_api=operation == "stamp")
    if client is None:
        client = distributed.get_client()
    if not pairs:
        return []
    # Workers do not share the caller's working folder: send absolute paths
    # (on a real cluster they must name the same files on every machine).
    make_dir = os.path.abspath(os.fsdecode(output_dir)) if output_dir is not None else None
    size = _chunk_size(client, len(pairs), chunk_size)
    work = [(os.path.abspath(src), os.path.abspath(dst)) for src, dst in pairs]
    chunks = [work[i:i + size] for i in range(0, len(work), size)]
    futures = client.map(_run, [operation] * len(chunks), [mark] * len(chunks),
                         [options] * len(chunks), [make_dir] * len(chunks), chunks,
                         retries=retries, pure=False)
    distributed.wait(futures)  # type: ignore[no-untyped-call]
    try:
        outcomes = client.gather(futures)
    except Exception:
        # Some task failed even after its retries: take the others' results
        # and mark that task's files failed with the reason.
        outcomes = []
        for future in futures:
            if future.status == "finished":
                outcomes.append(future.result())
            else:
                try:
                    exc = future.exception()
                except BaseException as cancelled:  # cancelled, e.g. by a restart
                    exc = cancelled
                outcomes.append(f"task failed: {type(exc).__name__}: {exc}")
    results: List[FileResult] = []
    for index, outcome in enumerate(outcomes):
        chunk = pairs[index * size:(index + 1) * size]
        errors = outcome if isinstance(outcome, list) else [outcome] * len(chunk)
        results.extend(FileResult(src, dst, error) for (src, dst), error in zip(chunk, errors))
    return results


def text(
    files: Iterable[Job],
    output_dir: Optional[vellum.PathArg],
    text: Union[str, bytes],
    *,
    client: Any = None,
    size: int = 32,
    position: vellum.PositionArg = vellum.Position.BOTTOM_RIGHT,
    opacity: float = 0.5,
    angle: float = 0.0,
    color: vellum.Color = (255, 255, 255),
    chunk_size: Optional[int] = None,
    retries: int = 2,
) -> List[FileResult]:
    """`vellum.text` on every file, on the cluster of ``client`` (default:
    the current Dask client). Returns one FileResult per file, in order.

    ``files`` are paths, each written into ``output_dir`` under its own name
    (the folder is created if missing, like the batch does), or
    (input, output) pairs. ``chunk_size`` files go into one task (default:
    about four tasks per worker thread, at most 64 files each); a task that
    raises (a worker that cannot load the library, say) is retried
    ``retries`` times before its files are reported failed with the reason.
    """
    options = dict(size=vellum._size(size), position=vellum._position(position),
                   opacity=vellum._opacity(opacity), angle=vellum._number(angle, "angle"),
                   color=vellum._color(color))
    return _map("text", vellum._text(text), options, files, output_dir, client,
                chunk_size, retries)


def image(
    files: Iterable[Job],
    output_dir: Optional[vellum.PathArg],
    watermark: vellum.PathArg,
    *,
    client: Any = None,
    position: vellum.PositionArg = vellum.Position.BOTTOM_RIGHT,
    opacity: float = 0.5,
    scale: float = 1.0,
    chunk_size: Optional[int] = None,
    retries: int = 2,
) -> List[FileResult]:
    """`vellum.image` on every file, as `text` does: the watermark is a
    path that every worker can read."""
    options = dict(position=vellum._position(position), opacity=vellum._opacity(opacity),
                   scale=vellum._scale(scale))
    vellum._path(watermark, "watermark")
    return _map("image", os.fsdecode(watermark), options, files, output_dir, client,
                chunk_size, retries)


def stamp(
    files: Iterable[Job],
    output_dir: Optional[vellum.PathArg],
    *,
    text: Union[str, bytes, None] = None,
    logo: Optional[vellum.Source] = None,
    settings: Optional[vellum.Settings] = None,
    client: Any = None,
    chunk_size: Optional[int] = None,
    retries: int = 2,
    **options: Any,
) -> List[FileResult]:
    """`vellum.stamp` on every file with the same settings, as `text` does:
    ``text``, ``logo``, ``settings`` and the keywords are those of
    `vellum.stamp`, checked here before any work is sent. Each task builds
    its own Settings from them once, for all its files.

    ``files`` go into ``output_dir`` under their own names, or under their
    stems and the format's extension (.jpg, .png, .bmp, .webp, .avif, .tif)
    when ``format`` is set, as a HEIC/HEIF input needs; (input, output)
    pairs are taken as they are. A logo given as a path
    must be readable by every worker; a relative one is made absolute, as
    the files are. A logo given as bytes travels with each task.
    """
    chosen = _choose(text, logo, settings, options)
    if "text" not in chosen._values and "logo" not in chosen._values:
        # Each file would fail with this: say it once, before sending work.
        raise vellum.SettingsError("text or logo: one must be set")
    path = chosen._values.get("logo")
    if path is not None and not isinstance(path, _Data) and not os.path.isabs(path):
        chosen = chosen.replace(logo=os.path.abspath(os.fsdecode(path)))
    format = chosen._values.get("format")
    return _map("stamp", chosen, {}, files, output_dir, client, chunk_size, retries,
                os.fsdecode(format) if format is not None else None)
