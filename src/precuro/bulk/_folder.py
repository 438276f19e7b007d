"""A job's folder, a small transactional store: one job at a time (a file lock), the
manifest of the chunks that landed (replaced atomically), chunk files written under a
temporary name and put in place by the job's own process, and nothing touched that the
package did not write."""

from __future__ import annotations

import contextlib
import datetime as dt
import errno
import fcntl
import hashlib
import json
import os
import re
import stat
from typing import Any, BinaryIO, Dict, Iterator, Optional, Set, Tuple

import pyarrow as pa
import pyarrow.parquet as pq

from ._chunks import Chunk, _period_of, _time_split
from ._errors import BulkError
from ._schema import _PANDAS_NOTES, _TEXT, NAME_COLUMNS, _arrow_schema

# ---------------------------------------------------------------------------- chunk files

# pyarrow 17 and later add key-value metadata to a file written without its Arrow schema.
_NOTE_WITHOUT_SCHEMA = hasattr(pq.ParquetWriter, "add_key_value_metadata")
# Chosen by measurement (benchmarks/bulk.py --big, the settings table): dictionary pages
# for the text columns only (times and values are nearly all distinct, so trying them
# costs time for nothing), the times delta-encoded (a fifth of the file, written and
# read faster), statistics for the time index only, Snappy.
_WRITE_OPTIONS: Dict[str, Any] = {
    "compression": "snappy",
    "use_dictionary": list(_TEXT + NAME_COLUMNS),
    "column_encoding": {"STARTDATE": "DELTA_BINARY_PACKED"},
    "write_statistics": ["STARTDATE"],
}


def _write_table(table: pa.Table, where: str) -> None:
    """The table as the new file ``where``, in the text schema, its text columns stored
    from the dictionaries.

    The file keeps no Arrow schema of its own (but the name columns'), so the dictionary
    columns read back as text; the pandas note restores the index and the dtypes. The
    file is created
    here (never through a link) and closed before this returns or raises: after a failed
    write (a full disk), pyarrow would keep a file it opened itself until collected.
    """
    names = NAME_COLUMNS[0] in table.column_names
    note = _PANDAS_NOTES[names]
    fd = os.open(where, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    with open(fd, "wb") as sink:
        if not _NOTE_WITHOUT_SCHEMA:
            # pyarrow before 17 writes a note only with the Arrow schema it stores: the text
            # columns are stored as text, then, so that they read back as text.
            schema = _arrow_schema(names)
            pq.write_table(table.cast(schema).replace_schema_metadata(note), sink, **_WRITE_OPTIONS)
            return
        with pq.ParquetWriter(sink, table.schema, store_schema=False, **_WRITE_OPTIONS) as writer:
            writer.write_table(table)
            writer.add_key_value_metadata(note)


def _checksum(path: str) -> Tuple[str, int]:
    """SHA-256 of the regular file's bytes and its size."""
    digest = hashlib.sha256()
    size = 0
    with _open_file(path, "a chunk file") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
            size += len(block)
    return digest.hexdigest(), size


def _open_file(path: str, role: str) -> BinaryIO:
    """The regular file ``path`` open for reading. Anything else there is refused (a
    ``BulkError`` naming it and ``role``) and never read: a link is not followed, a FIFO
    is not waited for."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENXIO):
            raise _not_a_file(path, role) from None
        raise
    f = open(fd, "rb")
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        f.close()
        raise _not_a_file(path, role)
    return f


def _tmp_name(name: str, token: str) -> str:
    return f".{name}.{token}.tmp"


def _remove_file(path: str) -> None:
    """Remove ``path`` if it is a regular file: a job writes nothing else."""
    with contextlib.suppress(FileNotFoundError):
        if stat.S_ISREG(os.lstat(path).st_mode):
            os.unlink(path)


# A job's token, as uuid.uuid4().hex writes it, and a temporary name of a job.
_TOKEN = re.compile(r"[0-9a-f]{32}")
_TMP_NAME = re.compile(r"\.(.+)\.([0-9a-f]{32})\.tmp", flags=re.DOTALL)


def _advice(error: OSError, folder: str) -> str:
    """What to do about an OSError in the folder of a job."""
    if error.errno in (errno.ENOSPC, errno.EDQUOT):
        return f"free space for {folder}, then run the same call again: what is written is kept"
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return f"make {folder} writable, or write into another folder"
    if error.errno in (errno.EEXIST, errno.ENOTDIR):
        return "the path must be a folder, or a folder to create: give another path"
    return "put that right, then run the same call again"


def _os_error(error: OSError, what: str, folder: str) -> BulkError:
    """The system's refusal as a BulkError that says what could not be done, the reason
    and the file, and what to do."""
    where = f": {error.filename}" if error.filename else ""
    return BulkError(f"{what} ({error.strerror or error}{where}); {_advice(error, folder)}")


@contextlib.contextmanager
def _os_errors(what: str, folder: str) -> Iterator[None]:
    """An OSError inside as ``_os_error`` says it."""
    try:
        yield
    except OSError as error:
        raise _os_error(error, what, folder) from error


def _kind(mode: int) -> str:
    kinds = [
        (stat.S_ISLNK, "a symbolic link"),
        (stat.S_ISDIR, "a folder"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a device"),
        (stat.S_ISBLK, "a device"),
    ]
    return next((name for test, name in kinds if test(mode)), "not a regular file")


def _not_a_file(path: str, role: str) -> BulkError:
    """The refusal of something other than a regular file where the job keeps ``role``;
    precuro neither follows, opens nor removes it."""
    try:
        kind = _kind(os.lstat(path).st_mode)
    except OSError:
        kind = "not a regular file"
    return BulkError(
        f"{path} is {kind}, where a job keeps {role}; precuro writes only regular files there and "
        f"leaves this one alone: move it away, or write into another folder"
    )


# ---------------------------------------------------------------------------- the folder

_MANIFEST = "_precuro_manifest.json"
_LOCK = ".precuro-lock"
_FORMAT = 1


class _FolderInUse(BulkError):
    """Another job holds the folder."""

    def __init__(self, folder: str) -> None:
        super().__init__(f"{folder} is in use by another job; wait for it to end, or pass wait=True to wait for it")
        self.folder = folder

    def __reduce__(self):
        return (type(self), (self.folder,))


# Named where callers meet it, as it always was (precuro.bulk._FolderInUse).
_FolderInUse.__module__ = "precuro.bulk"


class _Folder:
    """A job's folder, locked while this is open (``with _Folder(path, wait) as store``):
    its manifest read and written atomically, the job's chunk files put in place by the
    job's own process."""

    def __init__(self, folder: str, wait: bool) -> None:
        self.path = folder
        self.manifest_path = os.path.join(folder, _MANIFEST)
        # The job's, from start() on.
        self.manifest: Dict[str, Any] = {}
        self.token = ""
        self._split = ("month", False)
        self._fd = self._lock(wait)

    def __enter__(self) -> _Folder:
        return self

    def __exit__(self, *exc) -> None:
        os.close(self._fd)  # releases the lock

    def _lock(self, wait: bool) -> int:
        lock = os.path.join(self.path, _LOCK)
        while True:
            with _os_errors(f"{self.path} cannot be used for a job", self.path):
                os.makedirs(self.path, exist_ok=True)
                try:
                    # Never through a link, which could make the file elsewhere; without
                    # waiting, should a FIFO be there.
                    fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o644)
                except OSError as error:
                    if error.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
                        raise _not_a_file(lock, "its lock file") from None
                    raise
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    raise _not_a_file(lock, "its lock file")
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
                except BlockingIOError:
                    raise _FolderInUse(self.path) from None
                if _same_file(fd, lock):
                    return fd
                # The job before removed the folder with its lock file (precuro fetch --csv
                # does, when the CSV is complete) while this one waited: lock the new one.
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)

    def read(self) -> Optional[Dict[str, Any]]:
        """The manifest, or None in a folder without one."""
        try:
            with _open_file(self.manifest_path, "its manifest") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        except OSError as error:
            raise _os_error(error, f"the manifest {self.manifest_path} cannot be read", self.path) from error
        try:
            manifest = json.loads(data.decode("utf-8"))
            chunks = manifest["chunks"]
            if (
                manifest["format"] != _FORMAT
                or not isinstance(manifest["request"], dict)
                or not isinstance(manifest["tokens"], list)
                or not isinstance(chunks, dict)
            ):
                raise ValueError("not a manifest of this version")
            for token in manifest["tokens"]:
                if not isinstance(token, str) or not _TOKEN.fullmatch(token):
                    raise ValueError(f"{token!r} is not the token of a job")
            by = manifest["request"]["by"]
            unit, per_station = _time_split(by)
            for name, entry in chunks.items():
                if entry["name"] != name:
                    raise ValueError(f"the entry of {name} names {entry['name']}")
                first = dt.date.fromisoformat(entry["first"])
                last = dt.date.fromisoformat(entry["last"])
                int(entry["rows"]), int(entry["size"]), str(entry["sha256"])
                # A file holds days of its own period only: wider days would be fetched again
                # into it, beside the files of the neighbouring periods.
                period = _period_of(name, unit, per_station)
                if period is None:
                    raise ValueError(f"{name!r} names no chunk of a split by {by}")
                if not period[0] <= first <= last <= period[1]:
                    raise ValueError(
                        f"the entry of {name} records the days {first} .. {last}, "
                        f"beyond its period {period[0]} .. {period[1]}"
                    )
        except (ValueError, KeyError, TypeError, AttributeError, RecursionError) as error:
            raise BulkError(
                f"the manifest {self.manifest_path} cannot be read ({type(error).__name__}: "
                f"{error}); it records which chunk files of the folder are complete: restore "
                f"it, or delete it and the folder's .parquet files to fetch everything again"
            ) from None
        return manifest

    def write(self) -> None:
        tmp = os.path.join(self.path, _tmp_name(_MANIFEST, self.token))
        with _os_errors(f"the manifest {self.manifest_path} cannot be written", self.path):
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
            try:
                with open(fd, "w", encoding="utf-8") as f:
                    json.dump(self.manifest, f, ensure_ascii=False, indent=1)
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(tmp, self.manifest_path)
            except BaseException:
                _remove_file(tmp)
                raise

    def start(self, record: Dict[str, Any], token: str) -> Dict[str, Dict[str, Any]]:
        """Begin the job ``token`` of ``record``: the manifest read (or made), the token
        recorded, the temporary files of earlier jobs removed. Returns the chunk entries."""
        manifest = self.read()
        if manifest is None:
            if os.path.exists(os.path.join(self.path, _OLD_NOTE)):
                raise BulkError(
                    f"{self.path} was written by an earlier version of precuro, which kept no "
                    "record of its files' ranges and contents; write into a new folder, or "
                    "delete the folder's .parquet files and _precuro_request.json to fetch "
                    "everything again"
                )
            foreign = sorted(n for n in os.listdir(self.path) if n.endswith(".parquet"))
            if foreign:
                raise BulkError(
                    f"{self.path} holds Parquet files that no job of precuro recorded "
                    f"({', '.join(foreign[:3])}{', ...' if len(foreign) > 3 else ''}); "
                    "write into a new or empty folder"
                )
            manifest = {"format": _FORMAT, "request": record, "tokens": [], "chunks": {}}
        elif manifest["request"] != record:
            raise BulkError(
                f"{self.path} holds the chunks of another request "
                f"({manifest['request']}); write this one into another folder"
            )
        self.manifest, self.token, self._split = manifest, token, _time_split(record["by"])
        # The token of a job that did not end cleanly stays recorded: its tasks may still
        # run somewhere (on a cluster's workers, in a process pool whose parent was killed)
        # and leave temporary files, which every later job removes.
        earlier = set(manifest["tokens"])
        manifest["tokens"] = manifest["tokens"] + [token]
        self.write()
        self._remove_temporaries(earlier)
        return manifest["chunks"]

    def _remove_temporaries(self, tokens: Set[str]) -> None:
        """Remove the temporary files of the jobs ``tokens``: regular files named as a job of
        the folder's split names them, and nothing else."""
        unit, per_station = self._split
        with _os_errors(f"{self.path} cannot be cleared of the temporary files of earlier jobs", self.path):
            for name in os.listdir(self.path):
                shape = _TMP_NAME.fullmatch(name)
                if shape is None or shape.group(2) not in tokens:
                    continue
                if shape.group(1) != _MANIFEST and _period_of(shape.group(1), unit, per_station) is None:
                    continue
                _remove_file(os.path.join(self.path, name))

    def complete(self, entry: Optional[Dict[str, Any]], chunk: Chunk) -> bool:
        """The chunk's file is the one recorded, and its range covers the chunk's.

        Anything but a regular file at the chunk's name (a link, a FIFO, a folder) is
        refused: the job would otherwise replace it, and only a regular file is read.
        """
        path = os.path.join(self.path, chunk.name + ".parquet")
        with _os_errors(f"the file of chunk {chunk.name} cannot be checked", self.path):
            try:
                found = os.lstat(path)
            except FileNotFoundError:
                return False
            if not stat.S_ISREG(found.st_mode):
                raise _not_a_file(path, f"the file of chunk {chunk.name}")
            if (
                entry is None
                or dt.date.fromisoformat(entry["first"]) > chunk.first
                or dt.date.fromisoformat(entry["last"]) < chunk.last
                or found.st_size != entry["size"]
            ):
                return False
            try:
                return _checksum(path)[0] == entry["sha256"]
            except FileNotFoundError:
                return False

    def land(self, entry: Dict[str, Any]) -> None:
        """Put a chunk file the job wrote in place, and record it."""
        name = entry["name"]
        target = os.path.join(self.path, name + ".parquet")
        with _os_errors(f"chunk {name} cannot be put in place in {self.path}", self.path):
            with contextlib.suppress(FileNotFoundError):
                if not stat.S_ISREG(os.lstat(target).st_mode):  # put there since complete() looked
                    raise _not_a_file(target, f"the file of chunk {name}")
            os.replace(os.path.join(self.path, _tmp_name(name, self.token)), target)
        self.manifest["chunks"][name] = entry
        self.write()

    def abandon(self) -> None:
        """After a failure: remove the job's temporary files written so far. Its token stays
        recorded, for those of its tasks still running."""
        with contextlib.suppress(BulkError):
            self._remove_temporaries({self.token})

    def finish(self) -> None:
        """Every task of the job has ended: its token need not be kept."""
        self.manifest["tokens"].remove(self.token)
        self.write()


def _same_file(fd: int, path: str) -> bool:
    """The open file ``fd`` is the one at ``path`` (not one removed since)."""
    try:
        here = os.lstat(path)
    except FileNotFoundError:
        return False
    there = os.fstat(fd)
    return (here.st_dev, here.st_ino) == (there.st_dev, there.st_ino)


_OLD_NOTE = "_precuro_request.json"


def _widened(entry: Optional[Dict[str, Any]], chunk: Chunk) -> Chunk:
    """The chunk, widened to the days its recorded file held, so a re-fetch loses none."""
    if entry is None:
        return chunk
    first = min(chunk.first, dt.date.fromisoformat(entry["first"]))
    last = max(chunk.last, dt.date.fromisoformat(entry["last"]))
    return Chunk(chunk.name, first, last, chunk.station)
