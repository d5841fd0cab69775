"""Stamp many files on a Dask ``distributed`` cluster.

    from distributed import Client
    import vellum.dask

    with Client("tcp://scheduler:8786") as client:     # or Client(LocalCluster())
        results = vellum.dask.stamp(files, "/shared/stamped", text="(c) 2026 Example",
                                    size="3%", quality=85, client=client)
        failed = [r for r in results if not r.ok]

        # Any number of files, read lazily; results as tasks complete.
        paths = (entry.path for entry in os.scandir("/shared/photos"))
        for r in vellum.dask.stamp_iter(paths, "/shared/stamped", text="(c) 2026 Example",
                                        skip_existing=True, progress=True, client=client):
            if not r.ok:
                print(r.input, r.error)

`stamp` takes the settings of `vellum.stamp` (keywords, or a
`vellum.Settings`); `text` and `image` those of `vellum.text` and
`vellum.image`. Each returns one `FileResult` per file, in the order given.
Bad settings, two files with one output, an output that is its own input and
output extensions the library cannot write raise ValueError before any work
is sent. `stamp_iter`, `text_iter` and `image_iter` take the same arguments
and any iterable of files, read as tasks are sent: they keep a few tasks per
worker thread in flight and yield each task's results as it completes (not
in the order given). Bad settings raise at once; a file that `stamp` would
refuse is yielded failed, with the reason, and not sent.

Each task calls the library in a worker process on a few files and returns
one result per file: written, skipped (``skip_existing`` and the output
exists), or failed with the library's message. The task creates each
output's folder, with its parents. The paths are opened by the workers, so
on a real cluster they must name files on a file system every worker sees
(NFS, a cluster file system, a mounted bucket). The workers need this
package and libvellum installed.

A task whose worker dies is run again on another worker (Dask's
``distributed.scheduler.allowed-failures``), and a task that raises is
retried ``retries`` times. Both are safe because no task writes over its own
inputs: the library writes each output to a temporary file and renames it
into place, so an output is absent, the old one or the complete new one, and
a rerun reads the same inputs and writes the same bytes. An output that is
its input (the input folder as the output folder) is refused, as a rerun
would stamp the stamped file again.
"""

from __future__ import annotations

import heapq
import math
import os
import sys
import threading
import time
from array import array
from dataclasses import dataclass
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple,
                    Union)

import vellum
from vellum._settings import _check_output, _choose, _Data

__all__ = ["FileResult", "image", "image_iter", "stamp", "stamp_iter", "text", "text_iter"]

Job = Union[vellum.PathArg, Tuple[vellum.PathArg, vellum.PathArg]]
# progress: True for a line on standard error, or a function called with
# (files done, files in all or None when the iterable has no length).
Progress = Union[bool, Callable[[int, Optional[int]], Any], None]


@dataclass(frozen=True)
class FileResult:
    """What happened to one file: ``error`` is None when ``output`` was
    written (or, with ``skipped``, already existed and was left alone), else
    the library's message (or why the file was not stamped)."""

    input: str
    output: str
    error: Optional[str] = None
    skipped: bool = False

    @property
    def ok(self) -> bool:
        return self.error is None


# The extension the library's folder call gives the results of each format.
_EXTENSION_OF_FORMAT = {"jpeg": ".jpg", "jpg": ".jpg", "png": ".png", "bmp": ".bmp",
                        "webp": ".webp", "avif": ".avif", "tiff": ".tif", "tif": ".tif"}

# Files per task: with a known count, about four tasks per worker thread, at
# most this many files each; for an iterable without a length, this many.
_MAX_CHUNK = 256
# Tasks in flight per worker thread for the lazy calls.
_TASKS_PER_THREAD = 4

_IN_PLACE = ("is its own input: vellum.dask does not stamp files in place, as a task run "
             "again after its worker died would stamp the stamped file again; give another "
             "output folder")


# --- Preparing the work in the client -----------------------------------------

class _Seen:
    """The outputs given so far, as 64-bit hashes: a set of the recent ones
    and a sorted array of the rest, merged as the set grows (a million
    outputs take 8 MB). Two different paths with one hash (odds about 1 in
    3e7 for a million) would be taken for a collision."""

    def __init__(self) -> None:
        self._old = array("q")
        self._new: set = set()

    def add(self, key: str) -> bool:
        """False when key was given before, else records it."""
        h = hash(key)
        if h in self._new:
            return False
        old = self._old
        i = _bisect(old, h)
        if i < len(old) and old[i] == h:
            return False
        self._new.add(h)
        if len(self._new) >= max(65536, len(old) // 4):
            self._old = array("q", heapq.merge(old, sorted(self._new)))
            self._new = set()
        return True


def _bisect(a: array, x: int) -> int:
    lo, hi = 0, len(a)
    while lo < hi:
        mid = (lo + hi) // 2
        if a[mid] < x:
            lo = mid + 1
        else:
            hi = mid
    return lo


class _Planner:
    """Turns the given files into (input, output) pairs, with the
    reason when a file cannot be sent: no output folder, an extension no
    writer takes, the output of an earlier file, or its own input."""

    def __init__(self, output_dir: Optional[vellum.PathArg], format: Optional[str],
                 settings_api: bool) -> None:
        self.out_dir = os.fsdecode(output_dir) if output_dir is not None else None
        self.format = format
        self.format_set: Optional[bool] = format is not None if settings_api else None
        self.seen = _Seen()
        self.real: Dict[str, str] = {}

    def _real_folder(self, folder: str) -> str:
        real = self.real.get(folder)
        if real is None:
            if len(self.real) > 4096:
                self.real.clear()
            real = self.real[folder] = os.path.realpath(folder)
        return real

    def plan(self, job: Job) -> Tuple[str, str, str, str, Optional[str]]:
        """(input, output) as given, the same made absolute for the workers,
        and None or why the file is refused."""
        if isinstance(job, tuple):
            src, dst = os.fsdecode(job[0]), os.fsdecode(job[1])
        else:
            src = os.fsdecode(job)
            if self.out_dir is None:
                return src, "", "", "", f"{src}: no output_dir for a file given without an output"
            name = os.path.basename(src)
            if self.format is not None:
                dot = name.rfind(".")
                name = (name[:dot] if dot > 0 else name) + _EXTENSION_OF_FORMAT[self.format]
            dst = os.path.join(self.out_dir, name)
        abs_src, abs_dst = os.path.abspath(src), os.path.abspath(dst)
        try:
            _check_output(os.fsencode(dst), self.format_set)
        except ValueError as exc:
            return src, dst, abs_src, abs_dst, str(exc)
        if (os.path.basename(abs_src) == os.path.basename(abs_dst)
                and self._real_folder(os.path.dirname(abs_src))
                == self._real_folder(os.path.dirname(abs_dst))):
            return src, dst, abs_src, abs_dst, f"{dst} {_IN_PLACE}"
        if not self.seen.add(abs_dst):
            return src, dst, abs_src, abs_dst, f"{dst} is the output of an earlier file too"
        return src, dst, abs_src, abs_dst, None


def _pairs(files: Iterable[Job], output_dir: Optional[vellum.PathArg],
           format: Optional[str] = None, settings_api: bool = False) -> List[Tuple[str, ...]]:
    """Every file's (input, output, absolute input, absolute output), or
    ValueError for the first file that cannot be sent."""
    planner = _Planner(output_dir, format, settings_api)
    pairs: List[Tuple[str, ...]] = []
    first: Dict[str, str] = {}
    for job in files:
        src, dst, abs_src, abs_dst, refused = planner.plan(job)
        if refused is not None:
            if abs_dst in first and refused.endswith("earlier file too"):
                raise ValueError(f"{first[abs_dst]} and {src} would both be written to {dst}")
            if refused.startswith("cannot write"):
                raise vellum.SettingsError(refused)
            raise ValueError(refused)
        first[abs_dst] = src
        pairs.append((src, dst, abs_src, abs_dst))
    return pairs


# --- A task, in a worker ------------------------------------------------------

# Per worker process: the seconds spent in the library's calls (what the
# Python calls took), for measuring the runner's own cost.
_stamp_seconds = 0.0
_seconds_lock = threading.Lock()


def stamp_seconds() -> float:
    """Seconds this process has spent in the stamp calls of vellum.dask
    tasks; ``client.run(vellum.dask.stamp_seconds)`` asks every worker."""
    return _stamp_seconds


def _run(operation: str, mark: Any, options: Dict[str, Any], pairs: Sequence[Tuple[str, str]],
         skip_existing: bool = False) -> List[Union[None, str, bool]]:
    """A task: stamp each pair in this worker. Per pair: None (written),
    True (skipped: the output exists) or the reason it failed."""
    global _stamp_seconds
    folders: Dict[str, Optional[str]] = {}
    outcomes: List[Union[None, str, bool]] = []
    spent = 0.0
    for src, dst in pairs:
        folder = os.path.dirname(dst)
        if folder not in folders:
            try:
                os.makedirs(folder, exist_ok=True)
                folders[folder] = None
            except OSError as exc:
                folders[folder] = f"cannot create the folder {folder} ({exc.strerror})"
        if folders[folder] is not None:
            outcomes.append(f"failed to write image to {dst} ({folders[folder]})")
            continue
        try:
            existing: Optional[os.stat_result] = os.stat(dst)
        except OSError:
            existing = None
        if existing is not None:
            try:
                same = os.path.samestat(existing, os.stat(src))
            except OSError:
                same = False
            if same:  # a link, or a folder reached twice: never written over
                outcomes.append(f"{dst} {_IN_PLACE}")
                continue
            if skip_existing:
                outcomes.append(True)
                continue
        start = time.perf_counter()
        try:
            if operation == "stamp":
                mark.stamp(src, dst)  # this task's own copy of the Settings
            elif operation == "text":
                vellum.text(src, dst, mark, **options)
            else:
                vellum.image(src, dst, mark, **options)
            outcomes.append(None)
        except (vellum.VellumError, ValueError) as exc:
            outcomes.append(str(exc))
        finally:
            spent += time.perf_counter() - start
    with _seconds_lock:
        _stamp_seconds += spent
    return outcomes


# --- Sending the work and taking the results ---------------------------------

def _threads(client: Any) -> int:
    return sum(client.nthreads().values()) or 1


def _chunk_size(client: Any, count: Optional[int], chunk_size: Optional[int]) -> int:
    if chunk_size is not None:
        if chunk_size < 1:
            raise ValueError("chunk_size must be 1 or more")
        return chunk_size
    if count is None:
        return _MAX_CHUNK
    # About four tasks per worker thread keeps every thread busy to the end
    # without sending one task per file for very long lists.
    return max(1, min(_MAX_CHUNK, math.ceil(count / (4 * _threads(client)))))


def _task_error(future: Any) -> str:
    try:
        exc = future.exception()
    except BaseException as cancelled:  # cancelled, e.g. by a restart
        exc = cancelled
    return f"task failed: {type(exc).__name__}: {exc}"


class _Line:
    """progress=True: one line on standard error, redrawn at most twice a
    second and at the end."""

    def __init__(self) -> None:
        self.last = 0.0

    def __call__(self, done: int, total: Optional[int], failed: int, final: bool) -> None:
        now = time.monotonic()
        if not final and now - self.last < 0.5:
            return
        self.last = now
        of = f" of {total}" if total is not None else ""
        sys.stderr.write(f"\rvellum.dask: {done}{of} files, {failed} failed")
        if final:
            sys.stderr.write("\n")
        sys.stderr.flush()


def _stream(operation: str, mark: Any, options: Dict[str, Any], files: Iterable[Job],
            output_dir: Optional[vellum.PathArg], client: Any, chunk_size: Optional[int],
            retries: int, format: Optional[str], skip_existing: bool, progress: Progress,
            planned: bool = False) -> Iterator[Tuple[int, FileResult]]:
    """(index in files, result) for every file, as the tasks complete, with
    at most a few tasks per worker thread in flight. ``planned``: files are
    already checked by _pairs."""
    import distributed

    if client is None:
        client = distributed.get_client()
    try:
        total: Optional[int] = len(files)  # type: ignore[arg-type]
    except TypeError:
        total = None
    size = _chunk_size(client, total, chunk_size)
    window = max(2, _TASKS_PER_THREAD * _threads(client))
    planner = None if planned else _Planner(output_dir, format, operation == "stamp")
    report: Any = None
    if progress is True:
        report = _Line()
    elif callable(progress):
        told = [0]

        def report(done: int, total: Optional[int], failed: int, final: bool) -> None:
            if done != told[0]:  # once per change, the last one included
                told[0] = done
                progress(done, total)
    jobs = enumerate(files)
    running = distributed.as_completed()
    sent: Dict[str, List[Tuple[int, str, str]]] = {}
    refused: List[Tuple[int, FileResult]] = []
    done = failed = 0
    exhausted = False

    def send() -> None:
        """Sends the next chunk; stops early at a chunk's worth of refused
        files, which the caller is given first."""
        nonlocal exhausted
        given: List[Tuple[int, str, str]] = []
        pairs: List[Tuple[str, str]] = []
        for index, job in jobs:
            if planner is None:
                src, dst, abs_src, abs_dst = job  # type: ignore[misc]
                reason = None
            else:
                try:
                    src, dst, abs_src, abs_dst, reason = planner.plan(job)
                except (TypeError, ValueError) as exc:
                    src, dst, reason = repr(job), "", str(exc)
            if reason is not None:
                refused.append((index, FileResult(src, dst, reason)))
                if len(refused) >= size:
                    break
                continue
            given.append((index, src, dst))
            # Workers do not share the caller's working folder: they get
            # absolute paths (on a cluster, the same files on every machine).
            pairs.append((abs_src, abs_dst))
            if len(pairs) == size:
                break
        else:
            exhausted = True
        if pairs:
            future = client.submit(_run, operation, mark, options, pairs, skip_existing,
                                   retries=retries, pure=False)
            sent[future.key] = given
            running.add(future)

    def top_up() -> None:
        while not exhausted and not refused and running.count() < window:
            send()

    try:
        while True:
            top_up()
            if refused:
                while refused:
                    done += 1
                    failed += 1
                    yield refused.pop()
                if report is not None:
                    report(done, total, failed, False)
            if running.is_empty():
                if exhausted:
                    break
                continue
            future = next(running)
            given = sent.pop(future.key)
            if future.status == "finished":
                outcomes = future.result()
            else:
                outcomes = [_task_error(future)] * len(given)
            future.release()
            top_up()  # before the caller sees results: keep the workers busy
            for (index, src, dst), outcome in zip(given, outcomes):
                if outcome is True:
                    result = FileResult(src, dst, None, skipped=True)
                else:
                    result = FileResult(src, dst, outcome)
                    failed += outcome is not None
                done += 1
                yield index, result
            if report is not None:
                report(done, total, failed, False)
    finally:
        # Stopped early (the caller broke off, or an error): drop what is queued.
        pending = [f for f in running.futures] if hasattr(running, "futures") else []
        if pending:
            client.cancel(pending)
    if report is not None:
        report(done, total, failed, True)


def _map(operation: str, mark: Any, options: Dict[str, Any], files: Iterable[Job],
         output_dir: Optional[vellum.PathArg], client: Any, chunk_size: Optional[int],
         retries: int, format: Optional[str] = None, skip_existing: bool = False,
         progress: Progress = None) -> List[FileResult]:
    pairs = _pairs(files, output_dir, format, settings_api=operation == "stamp")
    if client is None:
        import distributed

        client = distributed.get_client()
    results: List[Optional[FileResult]] = [None] * len(pairs)
    for index, result in _stream(operation, mark, options, pairs, output_dir, client, chunk_size,
                                 retries, format, skip_existing, progress, planned=True):
        results[index] = result
    return results  # type: ignore[return-value]


# --- The calls ----------------------------------------------------------------

def _text_work(text: Union[str, bytes], size: int, position: vellum.PositionArg, opacity: float,
               angle: float, color: vellum.Color) -> Tuple[str, Any, Dict[str, Any], None]:
    options = dict(size=vellum._size(size), position=vellum._position(position),
                   opacity=vellum._opacity(opacity), angle=vellum._number(angle, "angle"),
                   color=vellum._color(color))
    return "text", vellum._text(text), options, None


def _image_work(watermark: vellum.PathArg, position: vellum.PositionArg, opacity: float,
                scale: float) -> Tuple[str, Any, Dict[str, Any], None]:
    options = dict(position=vellum._position(position), opacity=vellum._opacity(opacity),
                   scale=vellum._scale(scale))
    vellum._path(watermark, "watermark")
    return "image", os.fsdecode(os.path.abspath(watermark)), options, None


def _stamp_work(text: Union[str, bytes, None], logo: Optional[vellum.Source],
                settings: Optional[vellum.Settings],
                options: Dict[str, Any]) -> Tuple[str, Any, Dict[str, Any], Optional[str]]:
    chosen = _choose(text, logo, settings, options)
    if "text" not in chosen._values and "logo" not in chosen._values:
        # Each file would fail with this: say it once, before sending work.
        raise vellum.SettingsError("text or logo: one must be set")
    path = chosen._values.get("logo")
    if path is not None and not isinstance(path, _Data) and not os.path.isabs(path):
        chosen = chosen.replace(logo=os.path.abspath(os.fsdecode(path)))
    format = chosen._values.get("format")
    return "stamp", chosen, {}, os.fsdecode(format) if format is not None else None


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
    skip_existing: bool = False,
    progress: Progress = None,
) -> List[FileResult]:
    """`vellum.text` on every file, on the cluster of ``client`` (default:
    the current Dask client). Returns one FileResult per file, in order.

    ``files`` are paths, each written into ``output_dir`` under its own name,
    or (input, output) pairs; each output's folder is created if missing.
    ``chunk_size`` files go into one task (default: about four tasks per
    worker thread, at most 256 files each); a task that raises (a worker
    that cannot load the library, say) is retried ``retries`` times before
    its files are reported failed with the reason. With ``skip_existing``
    an output that exists is left as it is (``skipped``). ``progress``: True
    for a progress line on standard error, or a function called with (files
    done, files in all) after each task.
    """
    work = _text_work(text, size, position, opacity, angle, color)
    return _map(*work[:3], files, output_dir, client, chunk_size, retries, work[3],
                skip_existing, progress)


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
    skip_existing: bool = False,
    progress: Progress = None,
) -> List[FileResult]:
    """`vellum.image` on every file, as `text` does: the watermark is a
    path that every worker can read (a relative one is made absolute)."""
    work = _image_work(watermark, position, opacity, scale)
    return _map(*work[:3], files, output_dir, client, chunk_size, retries, work[3],
                skip_existing, progress)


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
    skip_existing: bool = False,
    progress: Progress = None,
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
    work = _stamp_work(text, logo, settings, options)
    return _map(*work[:3], files, output_dir, client, chunk_size, retries, work[3],
                skip_existing, progress)


def text_iter(files: Iterable[Job], output_dir: Optional[vellum.PathArg],
              text: Union[str, bytes], *, client: Any = None, size: int = 32,
              position: vellum.PositionArg = vellum.Position.BOTTOM_RIGHT,
              opacity: float = 0.5, angle: float = 0.0,
              color: vellum.Color = (255, 255, 255), chunk_size: Optional[int] = None,
              retries: int = 2, skip_existing: bool = False,
              progress: Progress = None) -> Iterator[FileResult]:
    """`text` over any iterable of files, read lazily: yields each
    FileResult as its task completes (default ``chunk_size``: 256 files
    per task when ``files`` has no length)."""
    work = _text_work(text, size, position, opacity, angle, color)
    return _results(work, files, output_dir, client, chunk_size, retries, skip_existing,
                    progress)


def image_iter(files: Iterable[Job], output_dir: Optional[vellum.PathArg],
               watermark: vellum.PathArg, *, client: Any = None,
               position: vellum.PositionArg = vellum.Position.BOTTOM_RIGHT,
               opacity: float = 0.5, scale: float = 1.0, chunk_size: Optional[int] = None,
               retries: int = 2, skip_existing: bool = False,
               progress: Progress = None) -> Iterator[FileResult]:
    """`image` over any iterable of files, as `text_iter`."""
    work = _image_work(watermark, position, opacity, scale)
    return _results(work, files, output_dir, client, chunk_size, retries, skip_existing,
                    progress)


def stamp_iter(files: Iterable[Job], output_dir: Optional[vellum.PathArg], *,
               text: Union[str, bytes, None] = None, logo: Optional[vellum.Source] = None,
               settings: Optional[vellum.Settings] = None, client: Any = None,
               chunk_size: Optional[int] = None, retries: int = 2,
               skip_existing: bool = False, progress: Progress = None,
               **options: Any) -> Iterator[FileResult]:
    """`stamp` over any iterable of files, as `text_iter`."""
    work = _stamp_work(text, logo, settings, options)
    return _results(work, files, output_dir, client, chunk_size, retries, skip_existing,
                    progress)


def _results(work: Tuple[str, Any, Dict[str, Any], Optional[str]], files: Iterable[Job],
             output_dir: Optional[vellum.PathArg], client: Any, chunk_size: Optional[int],
             retries: int, skip_existing: bool, progress: Progress) -> Iterator[FileResult]:
    # The settings are checked by the call itself; this generator runs the work.
    for _, result in _stream(*work[:3], files, output_dir, client, chunk_size, retries, work[3],
                             skip_existing, progress):
        yield result
