"""Partitioned fetches: years of a whole network on Dask, written as Parquet.

A request in ``fetching_data``'s words is checked and planned once (the catalogue
lookups and the table discovery of ``fetching_data``), then cut into chunks (calendar
months by default, optionally one chunk per station as well); every chunk reads its days
from the plan on a connection of its own, opened and closed by the task that runs it,
since connections cannot travel between workers. Concatenated in time order, the chunks
give the frame that one ``fetching_data`` call over the whole range gives; a job holds
at most one chunk per worker thread in memory.

    >>> from precuro import bulk
    >>> summary = bulk.to_parquet("20200101", "20201231", "水位", "全部", "分钟值",
    ...                           "预处理库", path="water-2020")
    >>> pandas.read_parquet("water-2020")

``to_dask`` gives the same chunks as a lazy ``dask.dataframe``. Both run on whatever
Dask scheduler is in force: the default threads, ``scheduler="processes"``,
``"synchronous"``, or a ``distributed.Client`` (a local cluster or a real one).

A job holds at most ``max_connections`` connections at once, across every worker of a
cluster, and tries a chunk again after a connection-level fault (a lost connection, a
server gone or restarting, a log-on that timed out), ``retries`` times at most; a
refusal or any other error ends the job at once.

Every frame has one schema, also a chunk without data: index ``STARTDATE``
(datetime64[ns]), ``STATIONID`` and ``ITEMID`` (text), ``OBSVALUE`` (float32); with
``names=True``, the categorical columns ``STATION``, ``POINT``, ``STATIONNAME``,
``POINTNAME``, ``ITEMNAME`` and ``UNIT`` before ``OBSVALUE``, as ``fetching_data`` gives them.

Needs the extra ``precuro[bulk]`` (dask, distributed, pyarrow, tqdm).
"""

from __future__ import annotations

import atexit
import base64
import calendar
import concurrent.futures
import contextlib
import ctypes
import datetime as dt
import errno
import fcntl
import hashlib
import importlib.util
import json
import operator
import os
import random
import re
import socket
import stat
import sys
import threading
import time
import uuid
import weakref
from dataclasses import dataclass, field, replace
from typing import Any, BinaryIO, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple, Union

try:
    import dask
    import dask.dataframe as dd
    import pyarrow as pa
    import pyarrow.parquet as pq
    from dask.dataframe.utils import clear_known_categories
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph
except ImportError as error:
    raise ImportError(
        f"precuro.bulk needs the extra 'bulk' ({error.name} is missing): pip install 'precuro[bulk]'"
    ) from error

import numpy as np
import pandas as pd

from . import RequestError, _messages

__all__ = ["Chunk", "BulkError", "RefusedRequest", "availability", "empty_frame", "plan", "to_dask", "to_parquet"]

SOURCES = ("archive", "oracle", "mysql")
TIME_SPLITS = {"day": "D", "month": "M", "year": "Y"}
# The connections a job holds at once unless max_connections says: one per worker thread,
# and no more than this, a number of sessions a database account is commonly allowed.
MAX_CONNECTIONS = 16
# How often a chunk is tried again after a connection-level fault unless retries says,
# and the waits before the tries: 2 s, doubling, at most 60 s, each between half and
# all of that at random, so that workers that lost the server together come back apart.
RETRIES = 3
_FIRST_WAIT, _LONGEST_WAIT = 2.0, 60.0

Connect = Union[None, str, Callable[[], Any]]


class BulkError(RuntimeError):
    """A job could not run: the request was refused (``lines`` holds the lines
    ``fetching_data`` prints for it), the folder refuses the job, or a chunk could not
    be fetched or written (the message names the chunk)."""

    def __init__(self, message: str, lines: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.lines = tuple(lines)

    def __reduce__(self):
        return (type(self), (str(self), self.lines))


class RefusedRequest(BulkError, RequestError):
    """The request was refused, as ``fetching_data`` refuses it: a ``BulkError`` (the
    message begins "the request was refused: ") and a ``precuro.RequestError``, with
    its ``argument``, ``value``, ``lines`` and ``suggestions``."""

    # RequestError's signature and attributes; BulkError adds none of its own.
    __init__ = RequestError.__init__
    __reduce__ = RequestError.__reduce__


# ---------------------------------------------------------------------------- schema


def _text_dtype():
    """The dtype this pandas gives text columns (object, or str from pandas 3 on)."""
    return pd.Series(["text"]).dtype


# The columns names=True adds, in the order fetching_data gives them.
NAME_COLUMNS = ("STATION", "POINT", "STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT")


def _columns(names: bool) -> Tuple[str, ...]:
    return ("STATIONID", "ITEMID") + (NAME_COLUMNS if names else ()) + ("OBSVALUE",)


def empty_frame(names: bool = False) -> pd.DataFrame:
    """A frame without rows in the schema of every chunk (with ``names``: of a request
    with ``names=True``)."""
    text = _text_dtype()
    columns: Dict[str, pd.Series] = {
        "STATIONID": pd.Series([], dtype=text),
        "ITEMID": pd.Series([], dtype=text),
    }
    for column in NAME_COLUMNS if names else ():
        columns[column] = pd.Series(pd.Categorical([], categories=pd.Index([], dtype=text)))
    columns["OBSVALUE"] = pd.Series([], dtype="float32")
    return pd.DataFrame(columns, index=pd.DatetimeIndex([], dtype="datetime64[ns]", name="STARTDATE"))


# The same schema in Parquet files: a file without rows still says what its columns hold.
def _arrow_schema(names: bool) -> pa.Schema:
    named = pa.dictionary(pa.int32(), pa.string())
    return pa.schema(
        [("STATIONID", pa.string()), ("ITEMID", pa.string())]
        + [(c, named) for c in (NAME_COLUMNS if names else ())]
        + [("OBSVALUE", pa.float32()), ("STARTDATE", pa.timestamp("ns"))]
    )


_ARROW_SCHEMA = _arrow_schema(False)


def _conform(df: Optional[pd.DataFrame], names: bool = False) -> pd.DataFrame:
    """The chunk frame in the fixed schema.

    ``fetching_data`` returns an unsplit frame of another shape when the query gives no
    row; that becomes ``empty_frame()``.
    """
    if df is None or len(df) == 0:
        return empty_frame(names)
    text = _text_dtype()
    wanted: Dict[str, Any] = {"STATIONID": text, "ITEMID": text}
    wanted.update((c, "category") for c in (NAME_COLUMNS if names else ()))
    wanted["OBSVALUE"] = np.dtype("float32")
    fits = (
        list(df.columns) == list(wanted)
        and all(df[c].dtype == d for c, d in wanted.items())
        and df.index.dtype == "datetime64[ns]"
        and df.index.name == "STARTDATE"
    )
    if fits:
        return df
    out = df[list(wanted)].astype(wanted)
    if out.index.dtype != "datetime64[ns]":
        out.index = out.index.astype("datetime64[ns]")
    out.index.name = "STARTDATE"
    return out


# ---------------------------------------------------------------------------- the plan


@dataclass(frozen=True)
class Chunk:
    """One piece of a job: whole days ``first`` .. ``last``, one station or all."""

    name: str  # file name stem: "2020-01", or "2020-01_37005" with a station split
    first: dt.date
    last: dt.date
    station: Optional[str] = None  # STATIONID

    def division(self) -> pd.Timestamp:
        return pd.Timestamp(self.first)


def _time_split(by: Union[str, Sequence[str]]) -> Tuple[str, bool]:
    parts = [by] if isinstance(by, str) else list(by)
    times = [p for p in parts if p in TIME_SPLITS]
    unknown = [p for p in parts if p not in TIME_SPLITS and p != "station"]
    if unknown or len(times) > 1 or len(parts) != len(set(parts)) or not parts:
        raise ValueError(
            f"by must be one of {', '.join(TIME_SPLITS)}, optionally with "
            f"'station' (as in by=('month', 'station')), not {by!r}"
        )
    return (times[0] if times else "month"), "station" in parts


def plan(
    startdate, enddate, by: Union[str, Sequence[str]] = "month", stations: Optional[Sequence[str]] = None
) -> List[Chunk]:
    """The chunks of the whole days ``startdate`` .. ``enddate``, in time order.

    ``stations`` (STATIONID texts) is needed with a station split, which makes one
    chunk per period and station, stations in the given order.
    """
    unit, per_station = _time_split(by)
    # pd.Timestamp rather than pd.to_datetime: it reads the same texts and also days
    # before 1677, which nanoseconds cannot hold.
    first = pd.Timestamp(startdate).date()
    last = pd.Timestamp(enddate).date()
    if last < first:
        return []
    if per_station and stations is None:
        raise ValueError("a station split needs the stations")
    chunks = []
    day = first
    while True:
        start, end, stem = _period(day, unit)
        begin, finish = max(first, start), min(last, end)
        if per_station:
            chunks += [Chunk(f"{stem}_{sid}", begin, finish, sid) for sid in stations or ()]
        else:
            chunks.append(Chunk(stem, begin, finish))
        if end >= last:
            return chunks
        day = end + dt.timedelta(days=1)


def _period(day: dt.date, unit: str) -> Tuple[dt.date, dt.date, str]:
    """First and last day of the period of ``unit`` that holds ``day``, and its name.

    Names are written digit by digit: strftime's %Y gives the year 999 as "999" on glibc.
    """
    if unit == "day":
        return day, day, f"{day.year:04d}-{day.month:02d}-{day.day:02d}"
    if unit == "year":
        return dt.date(day.year, 1, 1), dt.date(day.year, 12, 31), f"{day.year:04d}"
    days = calendar.monthrange(day.year, day.month)[1]
    return day.replace(day=1), day.replace(day=days), f"{day.year:04d}-{day.month:02d}"


# The names plan() gives a chunk, by split: the period, then "_<STATIONID>" with a station split.
_NAME_SHAPES = {"day": r"(\d{4})-(\d{2})-(\d{2})", "month": r"(\d{4})-(\d{2})()", "year": r"(\d{4})()()"}


def _period_of(name: str, unit: str, per_station: bool) -> Optional[Tuple[dt.date, dt.date]]:
    """The first and last day of the period a chunk name of the split stands for; None for
    a name that no job of this split gives a chunk."""
    shape = _NAME_SHAPES[unit] + ("_.+" if per_station else "")
    match = re.fullmatch(shape, name, flags=re.DOTALL)
    if match is None:
        return None
    year, month, day = (int(part or 1) for part in match.groups())
    try:
        start, end, _ = _period(dt.date(year, month, day), unit)
    except ValueError:  # no such day
        return None
    return start, end


def _date_text(day: dt.date) -> str:
    """The day as requests write it, YYYYMMDD, the year in four digits."""
    return f"{day.year:04d}{day.month:02d}{day.day:02d}"


# ---------------------------------------------------------------------------- one chunk


def _open_source(source: str, connect: Connect):
    """A new connection to ``source`` ("archive", "oracle" or "mysql"), as ``connect``
    says (see ``to_dask``). A source that gives none is a ``BulkError`` carrying the
    lines its log-on printed on the way."""
    with _messages.quiet() as printed:
        if callable(connect):
            conn = connect()
        elif source == "archive":
            from . import archive

            conn = archive.connect(connect)
        elif source == "oracle":
            from . import fetching

            conn = fetching.conn_to_Oracle(str(connect))
        else:
            from . import dualsource

            conn = dualsource.conn_to_MySQL(str(connect))
    if conn is None:
        cause = ": " + "; ".join(printed) if printed else ""
        raise BulkError(f"no connection to the {source} source {connect!r}{cause}")
    return conn


@dataclass(frozen=True)
class _Request:
    """The request and where to send it; travels to the workers with every task."""

    methodname: str
    stationname: str
    data_type: str
    base_type: str
    itemname: Any
    gzip_flag: Any
    pointid: str
    source: str
    connect: Connect
    names: bool = False
    retries: int = RETRIES  # tries again of a chunk after a connection-level fault
    sessions: Optional[_Sessions] = None  # the job's cap on connections; None: no cap

    def description(self) -> Dict[str, Any]:
        described = {
            "methodname": self.methodname,
            "stationname": self.stationname,
            "data_type": self.data_type,
            "base_type": self.base_type,
            "itemname": self.itemname,
            "gzip_flag": bool(self.gzip_flag),
            "pointid": self.pointid,
            "source": self.source,
        }
        if self.names:  # only then: the folders of requests without names record none
            described["names"] = True
        return described

    def module(self):
        if self.source == "mysql":
            from . import dualsource

            return dualsource
        from . import fetching

        return fetching

    def open(self):
        """A new connection to the source, as ``connect`` says."""
        return _open_source(self.source, self.connect)

    def plan(self, startdate, enddate):
        """Every argument checked and the request planned, on one connection.

        Raises what ``fetching_data`` raises for the request; a refusal, which
        ``fetching_data`` prints, is a ``BulkError`` carrying its lines.
        """
        with _messages.quiet():
            try:
                conn = self.open()
            except BulkError:
                raise
            except Exception as error:
                raise BulkError(
                    f"no connection to the {self.source} source {self.connect!r}: {type(error).__name__}: {error}"
                ) from error
            try:
                return self.module()._plan(
                    conn,
                    startdate,
                    enddate,
                    self.methodname,
                    self.stationname,
                    self.data_type,
                    self.base_type,
                    self.itemname,
                    self.gzip_flag,
                    True,
                    self.pointid,
                )
            except _messages.Refusal as refusal:
                raise RefusedRequest(
                    "the request was refused: " + "; ".join(refusal.lines),
                    refusal.argument,
                    refusal.value,
                    refusal.lines,
                    refusal.suggestions,
                ) from None
            finally:
                conn.close()

    def all_stations(self) -> List[str]:
        """STATIONID of every station of the dictionary, for a station split of 全部."""
        with _messages.quiet():
            conn = self.open()
            try:
                frame = self.module().timeseries_info(conn)[0]
            finally:
                conn.close()
        frame.columns = frame.columns.str.upper()
        return sorted({str(i) for i in frame["STATIONID"]})


class _NativeGate:
    """Keeps the chunk threads out of native code while the interpreter shuts down.

    Chunks run on daemon threads (``_DaemonThreads``), so that Ctrl-C need not wait for
    them. But a daemon thread that takes the GIL again once the interpreter is
    finalizing is ended where it stands, and inside C++ (the fetch modules, pyarrow)
    that crashes the process. So the steps that run C++ pass this gate: at exit the
    interpreter waits for the steps under way, which end with their native work or at
    the connection's timeout, and a thread that would start another is parked for good.
    """

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._inside = 0
        self._closing = False

    @contextlib.contextmanager
    def native(self) -> Iterator[None]:
        with self._changed:
            parked = self._closing
            if not parked:
                self._inside += 1
        if parked:
            threading.Event().wait()  # the process is ending: never into native code again
        try:
            yield
        finally:
            with self._changed:
                self._inside -= 1
                self._changed.notify_all()

    def close(self) -> None:
        with self._changed:
            self._closing = True
            self._changed.wait_for(lambda: self._inside == 0)


_GATE = _NativeGate()
atexit.register(_GATE.close)


class _Sessions:
    """The cap on the connections a job's chunks hold at once (``max_connections``).

    Held across every process that runs the chunks: on a distributed cluster by a
    ``distributed.Semaphore`` of the scheduler's, which the tasks of every worker share
    (a lease of a worker that died returns after the scheduler's lease timeout,
    ``distributed.scheduler.locks.lease-timeout``, 30 s by default); on threads by a
    semaphore of the process. A process of Dask's "processes" scheduler runs one task
    at a time and shares nothing with the others: there the pool's size is the cap
    (``_run`` makes the pool no larger).
    """

    _local_semaphores: weakref.WeakValueDictionary = weakref.WeakValueDictionary()
    _registry = threading.Lock()

    def __init__(self, limit: int, client=None) -> None:
        self.limit = limit
        self.name = f"precuro-sessions-{uuid.uuid4().hex}"
        self._cluster = None
        if client is not None:
            from distributed import Semaphore

            self._cluster = Semaphore(
                max_leases=limit, name=self.name, scheduler_rpc=client.scheduler, loop=client.loop
            )
        self._local = self._local_semaphore()

    def _local_semaphore(self) -> threading.BoundedSemaphore:
        """The process's semaphore of the job, shared by the tasks unpickled here."""
        with self._registry:
            found = self._local_semaphores.get(self.name)
            if found is None:
                found = threading.BoundedSemaphore(self.limit)
                self._local_semaphores[self.name] = found
            return found

    def __getstate__(self) -> Dict[str, Any]:
        # distributed's Semaphore travels as its name and binds to the worker's scheduler.
        return {"limit": self.limit, "name": self.name, "_cluster": self._cluster}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._local = self._local_semaphore()

    def held(self):
        """A context that holds one of the job's connections."""
        if self._cluster is not None and _on_a_worker():
            return self._cluster
        return self._local

    def close(self) -> None:
        """Every task of the job has ended: the scheduler forgets its semaphore. A job
        that failed leaves it, for its tasks still running on the workers, which hold the
        cap to the end; a few bytes on the scheduler until it restarts (and those of
        every ``to_dask`` call)."""
        if self._cluster is not None:
            with contextlib.suppress(Exception):  # a scheduler gone meanwhile keeps nothing
                self._cluster.close()


def _on_a_worker() -> bool:
    try:
        from distributed import get_worker

        get_worker()
    except (ImportError, ValueError):
        return False
    return True


def _chunk_read(read: str, request: _Request, planned, chunk: Chunk, **options) -> pd.DataFrame:
    """The module's ``read`` (``_read`` or ``_availability_read``) of the plan for the
    chunk's days (and station), on a connection of its own: one data statement. The
    connection is one of the job's ``max_connections`` from log-on to close."""
    held = request.sessions.held() if request.sessions is not None else contextlib.nullcontext()
    with _messages.quiet(), held:
        try:
            conn = request.open()
            try:
                with _GATE.native():
                    frame = getattr(request.module(), read)(
                        conn, planned, _date_text(chunk.first), _date_text(chunk.last), chunk.station, **options
                    )
            except BaseException:
                # The read's error is the one to report, not a closing connection's that
                # the server dropped.
                with contextlib.suppress(Exception):
                    conn.close()
                raise
            conn.close()
            return frame
        except BulkError:
            raise
        except Exception as error:
            raise BulkError(f"chunk {chunk.name}: {type(error).__name__}: {error}") from error


def _fetch(request: _Request, planned, chunk: Chunk) -> pd.DataFrame:
    """The chunk's rows from the plan."""
    # names only when asked for: the call is otherwise the one it always was
    return _chunk_read("_read", request, planned, chunk, **({"names": True} if request.names else {}))


def _count(request: _Request, planned, chunk: Chunk) -> pd.DataFrame:
    """The availability of the chunk's series and days."""
    return _chunk_read("_availability_read", request, planned, chunk)


# Connection-level faults: the link to the server broke or could not be made, the server
# went away, is shutting down or has no session left. A new connection may succeed.
# PyMySQL's OperationalError, by the server's or the client's code:
_MYSQL_TRANSIENT = {
    1040,  # too many connections
    1053,  # server shutdown in progress
    1203,  # the user already has max_user_connections sessions
    1927,  # the connection was killed (MariaDB)
    2003,  # cannot connect: refused, unreachable, or the log-on's bound passed
    2006,  # the server has gone away
    2013,  # lost connection during a query
    2055,  # lost connection, a system error
}
# The Oracle drivers' errors, by python-oracledb's full code (cx_Oracle's ORA number is
# written alike):
_ORACLE_TRANSIENT = {
    "ORA-00018",  # maximum number of sessions exceeded
    "ORA-00020",  # maximum number of processes exceeded
    "ORA-00028",  # the session has been killed
    "ORA-01012",  # not logged on
    "ORA-01033",  # initialization or shutdown in progress
    "ORA-01034",  # Oracle not available
    "ORA-01089",  # immediate shutdown in progress
    "ORA-01092",  # instance terminated, disconnection forced
    "ORA-02396",  # maximum idle time exceeded
    "ORA-03113",  # end-of-file on communication channel
    "ORA-03114",  # not connected
    "ORA-03135",  # connection lost contact
    "ORA-12170",  # connect timeout
    "ORA-12516",  # the listener has no handler free
    "ORA-12519",  # no appropriate service handler found
    "ORA-12520",  # no handler available for the server type
    "ORA-12528",  # the instance blocks new connections
    "ORA-12537",  # connection closed
    "ORA-12541",  # no listener
    "ORA-12547",  # lost contact
    "ORA-12571",  # packet writer failure
    "DPY-4011",  # the database or network closed the connection
    "DPY-6005",  # cannot connect to the database
    "DPI-1080",  # the connection was closed by an ORA error
}


def _transient(error: BaseException) -> bool:
    """Whether ``error`` (a chunk's ``BulkError``) comes of a connection-level fault, which
    another try on a new connection may not meet: the error or one it was raised from or
    while handling (a reader wraps the driver's error; pandas 1.5 raises its own from the
    failed rollback that followed it) is one of the faults above, a socket that timed out,
    was refused or reset, or the log-on's own bound passing. A refusal, a missing name, a
    type error, any error of the data or the statement is not."""
    chain: List[BaseException] = []
    todo: List[Optional[BaseException]] = [error]
    while todo:
        link = todo.pop()
        if link is not None and not any(link is seen for seen in chain):
            chain.append(link)
            todo += [link.__cause__, link.__context__]
    if any(isinstance(link, (RequestError, _messages.Refusal)) for link in chain):
        return False
    return any(_connection_fault(link) for link in chain)


def _connection_fault(error: BaseException) -> bool:
    """Whether ``error`` itself is one of the connection-level faults."""
    if isinstance(error, (ConnectionError, TimeoutError, socket.timeout)):
        return True
    module = type(error).__module__.split(".")[0]
    first = error.args[0] if error.args else None
    if module == "pymysql":
        return type(error).__name__ == "OperationalError" and first in _MYSQL_TRANSIENT
    if module in ("oracledb", "cx_Oracle"):
        code = getattr(first, "full_code", None)
        number = getattr(first, "code", None)
        if code is None and isinstance(number, int) and number > 0:
            code = f"ORA-{number:05d}"
        # The log-on's bound passed: the driver's OperationalError with the bound's text
        # (src/fetch_common/logon_bound.h), where the driver's own errors carry a code.
        return code in _ORACLE_TRANSIENT or (type(error).__name__ == "OperationalError" and isinstance(first, str))
    return False


def _wait_before(attempt: int) -> float:
    """Seconds to wait before try ``attempt`` + 2 of a chunk."""
    return min(_LONGEST_WAIT, _FIRST_WAIT * 2**attempt) * random.uniform(0.5, 1.0)


def _tried(read: Callable[[_Request, Any, Chunk], Any], request: _Request, planned, chunk: Chunk) -> Tuple[Any, int]:
    """``read(request, planned, chunk)``, tried again after a connection-level fault, at
    most ``request.retries`` times, with waits between; its result and how many times
    it was tried again. The last fault is a ``BulkError`` naming the chunk, its cause
    and the tries."""
    attempt = 0
    while True:
        try:
            return read(request, planned, chunk), attempt
        except BulkError as error:
            if not _transient(error):
                raise
            if attempt >= request.retries:
                if not attempt:
                    raise
                raise BulkError(
                    f"{error} (tried {attempt + 1} times, on a new connection each time)"
                ) from error.__cause__
        time.sleep(_wait_before(attempt))
        attempt += 1


def _fetch_tried(request: _Request, planned, chunk: Chunk) -> pd.DataFrame:
    """The chunk's rows, tried again after connection-level faults."""
    return _tried(_fetch, request, planned, chunk)[0]


def _count_tried(request: _Request, planned, chunk: Chunk) -> pd.DataFrame:
    """The chunk's availability, tried again after connection-level faults."""
    return _tried(_count, request, planned, chunk)[0]


def _in_time_order(*frames: pd.DataFrame) -> pd.DataFrame:
    """The frames of one period's stations as one frame in time order, stations in the
    given order among rows of the same time."""
    with _GATE.native():  # pandas 3 keeps text in pyarrow: its takes are C++
        names = any(NAME_COLUMNS[0] in f.columns for f in frames if f is not None)
        parts = [_conform(f, names) for f in frames]
        parts = [p for p in parts if len(p)] or parts[:1]  # pandas warns of empty categoricals
        frame = pd.concat(parts) if len(parts) > 1 else parts[0]
        if names and len(parts) > 1:  # concat makes categories that differ object columns
            for column in NAME_COLUMNS:
                frame[column] = pd.api.types.union_categoricals([p[column] for p in parts])
        if not frame.index.is_monotonic_increasing:
            frame = frame.iloc[frame.index.argsort(kind="stable")]
        return frame


# ---------------------------------------------------------------------------- Parquet


def _pandas_note(names: bool) -> Dict[str, str]:
    """The pandas note of the schema, which makes STARTDATE the index again on reading.

    With ``names``, also the Arrow schema, which reads the name columns back as
    dictionaries (categorical in pandas) while STATIONID and ITEMID stay text.
    """
    schema = _arrow_schema(names)
    table = pa.Table.from_pandas(empty_frame(names), schema=schema, preserve_index=True)
    note = {"pandas": table.schema.metadata[b"pandas"].decode()}
    if names:  # a stored schema's own metadata is what the reader takes the note from
        stored = schema.with_metadata(note).serialize().to_pybytes()
        note["ARROW:schema"] = base64.b64encode(stored).decode()
    return note


_PANDAS_NOTES = {names: _pandas_note(names) for names in (False, True)}
_TEXT = ("STATIONID", "ITEMID")
# Chosen by measurement (benchmarks/bulk.py --big, the settings table): dictionary pages
# for the text columns only (times and values are nearly all distinct, so trying them
# costs time for nothing), the times delta-encoded (a fifth of the file, written and
# read faster), statistics for the time index only, Snappy.
# pyarrow 17 and later add key-value metadata to a file written without its Arrow schema.
_NOTE_WITHOUT_SCHEMA = hasattr(pq.ParquetWriter, "add_key_value_metadata")
_WRITE_OPTIONS: Dict[str, Any] = {
    "compression": "snappy",
    "use_dictionary": list(_TEXT + NAME_COLUMNS),
    "column_encoding": {"STARTDATE": "DELTA_BINARY_PACKED"},
    "write_statistics": ["STARTDATE"],
}


def _text_array(series: pd.Series):
    """A text column for Arrow, without a Python string per row.

    Text already in Arrow memory goes as it is (the Parquet writer encodes it, which
    measured faster than encoding it first). Text in Python objects becomes a dictionary
    array: fetched text repeats a few objects (one per series and day), so the rows are
    told apart by the addresses of their objects, integers hashed at once, and only one
    object per address is compared as text.
    """
    values = series.array
    if isinstance(values, (pd.arrays.ArrowStringArray, pd.arrays.ArrowExtensionArray)):
        return pa.chunked_array(values.__arrow_array__())
    objects = np.ascontiguousarray(np.asarray(values, dtype=object))
    # The object array's own pointers read as integers: no object is touched, and
    # `objects` stays referenced while they are read.
    raw = (ctypes.c_char * (objects.size * objects.itemsize)).from_address(objects.ctypes.data)
    address_codes, addresses = pd.factorize(np.frombuffer(memoryview(raw), dtype=np.uintp))
    one_row_each = np.empty(len(addresses), dtype=np.intp)
    one_row_each[address_codes] = np.arange(len(objects))
    text_codes, uniques = pd.factorize(objects[one_row_each])  # None and NaN: -1
    codes = text_codes.astype(np.int32)[address_codes]
    dictionary = pa.array(np.asarray(uniques, dtype=object), type=pa.string())
    return pa.DictionaryArray.from_arrays(pa.array(codes, mask=codes < 0), dictionary)


def _categories_array(series: pd.Series) -> pa.DictionaryArray:
    """A categorical column as the dictionary array it already is: its codes and its
    categories, no text per row."""
    codes = series.cat.codes.to_numpy().astype(np.int32)
    categories = pa.array(np.asarray(series.cat.categories, dtype=object), type=pa.string())
    return pa.DictionaryArray.from_arrays(pa.array(codes, mask=codes < 0), categories)


def _arrow_table(frame: Optional[pd.DataFrame], names: bool = False) -> pa.Table:
    """The chunk as an Arrow table, text dictionary-encoded; no copy of the values or
    times when they are float32 and datetime64[ns] already."""
    if frame is None or len(frame) == 0:
        frame = empty_frame(names)
    times = frame.index
    if times.dtype != "datetime64[ns]":
        times = times.astype("datetime64[ns]")
    values = frame["OBSVALUE"].to_numpy(dtype=np.float32, na_value=np.nan)
    named = [_categories_array(frame[c]) for c in (NAME_COLUMNS if names else ())]
    return pa.Table.from_arrays(
        [_text_array(frame["STATIONID"]), _text_array(frame["ITEMID"]), *named, pa.array(values)]
        + [pa.array(np.asarray(times))],
        names=_arrow_schema(names).names,
    )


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


def _write(request: _Request, planned, chunk: Chunk, folder: str, token: str) -> Dict[str, Any]:
    """Fetch the chunk and write it under the job's temporary name for it in the folder.

    Returns the chunk's manifest entry, and under "retried" how many times the read was
    tried again. Only the job's own process moves the file to
    ``<name>.parquet`` (``_Folder.land``), while it holds the folder: a task that outlives
    its job (on a cluster, or in a process pool whose parent was killed) leaves at most
    its temporary file, which a later job removes. After a failure the file is gone.
    """
    frame, retried = _tried(_fetch, request, planned, chunk)
    tmp = os.path.join(folder, _tmp_name(chunk.name, token))
    with _os_errors(f"chunk {chunk.name} cannot be written in {folder}", folder):
        _remove_file(tmp)  # an earlier try of this task, on a worker lost since
        try:
            with _GATE.native():
                table = _arrow_table(frame, request.names)
                _write_table(table, tmp)
            digest, size = _checksum(tmp)
        except BaseException:
            _remove_file(tmp)
            raise
    return {
        "name": chunk.name,
        "first": chunk.first.isoformat(),
        "last": chunk.last.isoformat(),
        "rows": table.num_rows,
        "sha256": digest,
        "size": size,
        "retried": retried,  # for the summary, not the manifest
    }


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


# ---------------------------------------------------------------------------- jobs


def _request(
    methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid, source, connect, names=False
) -> _Request:
    if source not in SOURCES:
        raise ValueError(f"source must be one of {', '.join(SOURCES)}, not {source!r}")
    if source != "archive" and connect is None:
        raise ValueError(
            f"source {source!r} needs connect: a default.conf section name or a function that opens a connection"
        )
    return _Request(
        methodname,
        stationname,
        data_type,
        base_type,
        list(itemname) if isinstance(itemname, list) else itemname,
        gzip_flag,
        pointid,
        source,
        connect,
        bool(names),  # as fetching_data reads it: by its truth
    )


def _planned(request: _Request, startdate, enddate, by) -> Tuple[Any, List[Chunk]]:
    """The request checked and planned, and its chunks."""
    _, per_station = _time_split(by)
    planned = request.plan(startdate, enddate)
    stations = None
    if per_station:  # the stations the request selects, as fetching_data finds them
        stations = list(planned.stations) if planned.stations is not None else request.all_stations()
    return planned, plan(planned.startdate, planned.enddate, by, stations)


def _periods(chunks: List[Chunk]) -> List[List[Chunk]]:
    """The chunks grouped by period, in time order (a station split has several a period)."""
    groups: Dict[dt.date, List[Chunk]] = {}
    for chunk in chunks:
        groups.setdefault(chunk.first, []).append(chunk)
    return list(groups.values())


def _delayed(token: str, graph: Dict[Any, Any], keys: List[str]) -> List[Delayed]:
    """The values of ``keys`` of the job's graph, all tasks in one layer.

    A ``dask.delayed`` call per task would make a layer each, and Dask's optimisation
    culls every layer against all keys: quadratic in the chunks, minutes for a century
    by day before the first chunk starts.
    """
    name = f"precuro-{token}"
    layers = HighLevelGraph.from_collections(name, graph, dependencies=())
    return [Delayed(key, layers, layer=name) for key in keys]


def to_dask(
    startdate,
    enddate,
    methodname,
    stationname,
    data_type,
    base_type,
    itemname="全部",
    gzip_flag=False,
    pointid="",
    *,
    source: str = "archive",
    connect: Connect = None,
    by: Union[str, Sequence[str]] = "month",
    names: bool = False,
    max_connections: Optional[int] = None,
    retries: int = RETRIES,
):
    """The request as a lazy ``dask.dataframe``, one partition per period.

    The arguments before ``source`` are those of ``fetching_data``. ``source`` is
    "archive" (the local archive: ``connect`` None for the embedded sample network, or
    the path of an archive file), "oracle" (``precuro.fetching``) or "mysql"
    (``precuro.dualsource``), where ``connect`` is a ``default.conf`` section name.
    ``connect`` may also be a function without arguments that returns a new open
    connection; each task calls it and closes what it got. ``by``: "month" (default),
    "day" or "year", optionally with "station" (``by=("month", "station")``).
    ``names=True`` adds the categorical name and unit columns, as ``fetching_data``'s
    ``names`` does (a partition's categories are those it holds).

    The partitions are in time order and their boundaries are known to Dask
    (``ddf.loc["2020-03"]`` reads one month). A station split lists the stations at
    once (one connection), fetches each period station by station and puts the
    stations of a period together in time order (stations in the listed order among
    rows of the same time). Every call makes new tasks: a result a cluster still holds
    from an earlier call is never handed back.

    ``max_connections``: the most connections the chunks hold at once (None: one per
    worker thread, at most ``MAX_CONNECTIONS``), across the workers of the
    ``distributed.Client`` active at this call, else among the threads of the process
    that computes; on Dask's "processes" scheduler each process holds its own, so the
    pool's size is the cap there (``compute(scheduler="processes", num_workers=4)``).
    ``retries``: how many times a chunk is tried again, after waits of 2 s doubling,
    when its connection fails (lost, refused, timed out, the server gone); never after
    a refusal or an error of the data.
    """
    request = _request(
        methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid, source, connect, names
    )
    client = _active_client(None)
    limit = _limit(max_connections, None, client)
    request = replace(request, retries=_whole("retries", retries, 0), sessions=_Sessions(limit, client))
    planned, chunks = _planned(request, startdate, enddate, by)
    token = uuid.uuid4().hex
    periods = _periods(chunks)
    graph: Dict[str, Any] = {}
    keys = []
    for period in periods:
        key = f"precuro-period-{period[0].first}-{token}"
        if len(period) == 1:  # one task reads and conforms
            graph[key] = (_in_time_order, (_fetch_tried, request, planned, period[0]))
        else:  # the stations of the period side by side, then together
            fetched = [f"precuro-fetch-{chunk.name}-{token}" for chunk in period]
            graph.update((k, (_fetch_tried, request, planned, chunk)) for k, chunk in zip(fetched, period))
            graph[key] = (_in_time_order, *fetched)
        keys.append(key)
    parts = _delayed(token, graph, keys)
    # The partitions' categories are their own: unknown to Dask until computed.
    meta = clear_known_categories(empty_frame(request.names))
    # Text stays in the dtype pandas gives it, as in fetching_data's frames, instead of
    # Dask's conversion to pyarrow strings.
    with dask.config.set({"dataframe.convert-string": False}):
        if not parts:
            return dd.from_pandas(meta, npartitions=1)
        end = pd.Timestamp(chunks[-1].last) + pd.Timedelta(days=1) - pd.Timedelta(1, "ns")
        divisions = tuple(pd.Timestamp(p[0].first) for p in periods) + (end,)
        return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=True)


def availability(
    startdate,
    enddate,
    methodname,
    stationname,
    data_type,
    base_type,
    itemname="全部",
    gzip_flag=False,
    pointid="",
    *,
    source: str = "archive",
    connect: Connect = None,
    by: Union[str, Sequence[str]] = "month",
    scheduler=None,
    progress: Optional[bool] = None,
    max_connections: Optional[int] = None,
    retries: int = RETRIES,
) -> pd.DataFrame:
    """The frame ``availability`` of the request's module gives, counted chunk by chunk.

    Arguments as ``to_parquet`` (no folder): each chunk counts its days (and station)
    on a connection of its own, on Dask, and sends back its small summary, never a
    sample; the summaries are put together over the whole range, so that a series
    with rows in any chunk has a row for every day of the range, as in one call.
    """
    request = _request(methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid, source, connect)
    request = replace(request, retries=_whole("retries", retries, 0))
    if max_connections is not None:  # checked before any work
        _whole("max_connections", max_connections, 1)
    planned, chunks = _planned(request, startdate, enddate, by)
    if not chunks:  # a station split of no station: the whole range, counted once
        chunks = [Chunk("all", pd.Timestamp(planned.startdate).date(), pd.Timestamp(planned.enddate).date())]
    token = uuid.uuid4().hex
    client = _active_client(scheduler)
    sessions = _Sessions(_limit(max_connections, scheduler, client), client)
    request = replace(request, sessions=sessions)
    graph = {f"precuro-count-{c.name}-{token}": (_count_tried, request, planned, c) for c in chunks}
    counted: List[pd.DataFrame] = []
    with _bar(progress, total=len(chunks), unit="chunk", desc="availability") as bar:
        _run(_delayed(token, graph, list(graph)), scheduler, bar, counted.append, sessions.limit)
    sessions.close()
    return _combined(counted, planned.startdate, planned.enddate)


def _combined(counted: List[pd.DataFrame], startdate: str, enddate: str) -> pd.DataFrame:
    """The counts of the chunks as one frame over the days ``startdate`` to ``enddate``
    (YYYYMMDD): every series found in any chunk on every day, ordered by item, station
    and day; a day no chunk counted has no row."""
    schema = counted[0].iloc[:0]
    station, item, day, expected, present, longest, has_row = schema.columns
    found = [c for c in counted if len(c)]
    if not found:
        return schema.reset_index(drop=True)
    rows = pd.concat(found, ignore_index=True)
    series = rows[[item, station]].drop_duplicates().sort_values([item, station], ignore_index=True)
    days = pd.date_range(pd.Timestamp(startdate), pd.Timestamp(enddate), freq="D")
    n = len(days)
    where = pd.MultiIndex.from_frame(series).get_indexer(pd.MultiIndex.from_frame(rows[[item, station]])) * n
    where += ((rows[day] - days[0]) // pd.Timedelta(days=1)).to_numpy()
    per_day = rows[expected].iloc[0]
    counts = {
        present: np.zeros(len(series) * n, dtype=np.int64),
        longest: np.full(len(series) * n, per_day, dtype=np.int64),
        has_row: np.zeros(len(series) * n, dtype=bool),
    }
    for column, values in counts.items():
        values[where] = rows[column].to_numpy()
    whole = {
        station: np.repeat(series[station].to_numpy(), n),
        item: np.repeat(series[item].to_numpy(), n),
        day: np.tile(days.to_numpy(), len(series)),
        expected: np.full(len(series) * n, per_day, dtype=np.int64),
        **counts,
    }
    return pd.DataFrame({c: pd.Series(whole[c], dtype=schema[c].dtype) for c in schema.columns})


@dataclass
class Summary:
    """What a ``to_parquet`` run did, per chunk file."""

    written: int = 0
    skipped: int = 0  # already complete from an earlier run
    empty: int = 0  # written without rows (counted in written too)
    rows: int = 0  # rows written by this run
    path: str = ""
    files: List[str] = field(default_factory=list)  # the job's chunk files, in time order
    retried: int = 0  # chunks written after a connection-level fault (counted in written too)

    def __str__(self) -> str:
        retried = f", {self.retried} after a retry" if self.retried else ""
        return (
            f"{self.written} chunk(s) written ({self.empty} empty{retried}), {self.skipped} already "
            f"done, {self.rows} rows, in {self.path}"
        )

    def __repr__(self) -> str:  # one line, also where the job had many files
        return f"<Summary: {self}>"


def _show_progress(progress: Optional[bool]) -> bool:
    if progress is not None:
        return bool(progress)
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        return False
    if _in_notebook():
        return True
    stream = sys.stderr
    return stream is not None and hasattr(stream, "isatty") and stream.isatty()


def _in_notebook() -> bool:
    """Whether this runs in a Jupyter kernel (IPython's kernel shell is active)."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"


class _NoBar:
    """The progress bar of a job that shows none."""

    def __enter__(self) -> _NoBar:
        return self

    def __exit__(self, *exc) -> None:
        return None

    def update(self, n: int = 1) -> None:
        return None


def _bar(progress: Optional[bool], **options):
    """The progress bar of a job: tqdm's, imported only when a bar is shown (in a notebook
    its widget where ipywidgets is installed, text otherwise), else one that draws
    nothing."""
    if not _show_progress(progress):
        return _NoBar()
    if _in_notebook() and importlib.util.find_spec("ipywidgets") is not None:
        from tqdm.notebook import tqdm
    else:
        from tqdm import tqdm
    return tqdm(**options)


def _active_client(scheduler):
    """The distributed Client that will run the job, or None for a local scheduler."""
    try:
        from distributed import Client, default_client
    except ImportError:  # pragma: no cover - distributed comes with the extra
        return None
    if isinstance(scheduler, Client):
        return scheduler
    if scheduler is not None:
        return None
    try:
        return default_client()
    except ValueError:
        return None


class _DaemonThreads(concurrent.futures.Executor):
    """Runs each task on a daemon thread of its own.

    Dask's thread pool is joined when the interpreter ends, so after Ctrl-C a process
    would stay until its running chunks end; daemon threads let it go. Dask submits no
    more tasks than it has workers, and none after an interruption.
    """

    def __init__(self, workers: int) -> None:
        self._max_workers = workers

    def submit(self, fn, /, *args, **kwargs):
        future: concurrent.futures.Future = concurrent.futures.Future()

        def run() -> None:
            if not future.set_running_or_notify_cancel():
                return
            try:
                future.set_result(fn(*args, **kwargs))
            except BaseException as error:
                future.set_exception(error)

        threading.Thread(target=run, name="precuro-chunk", daemon=True).start()
        return future


def _chosen(scheduler):
    """The local scheduler Dask would use: ``scheduler``, else the configured one."""
    return scheduler if scheduler is not None else dask.config.get("scheduler", None)


def _on_threads(scheduler) -> bool:
    return _chosen(scheduler) in (None, "threads", "threading")


def _pool_size() -> int:
    """The workers of Dask's local pools: ``num_workers`` configured, else the CPUs."""
    from dask.system import CPU_COUNT

    return dask.config.get("num_workers", None) or CPU_COUNT


def _run(tasks, scheduler, bar, done: Callable[[Any], None], connections: int) -> None:
    """Compute the tasks, calling ``done`` with each result as it comes (in this thread);
    a pool of processes has at most ``connections`` processes."""
    client = _active_client(scheduler)
    if client is not None:
        from distributed import as_completed

        futures = client.compute(tasks)
        try:
            for future in as_completed(futures):
                done(future.result())  # raises the task's error here
                # The result is in hand: the cluster forgets it. A result it still held
                # would be computed again when its worker is lost, writing a chunk file
                # after the job had put that chunk in place, or after the job's end.
                future.release()
                bar.update(1)
        finally:
            client.cancel(futures)
        return
    from dask.callbacks import Callback

    keys = {t.key for t in tasks}

    class _Tick(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            if key in keys:
                done(result)
                bar.update(1)

    options: Dict[str, Any] = {"scheduler": scheduler}
    if _on_threads(scheduler):
        options = {"scheduler": "threads", "pool": _DaemonThreads(_pool_size())}
    elif _chosen(scheduler) in ("processes", "multiprocessing"):
        # A task at a time to a process: Dask's default batches of six kept processes
        # idle while one worked through a batch of chunks.
        options.update(num_workers=min(_pool_size(), connections), chunksize=1)
    with _Tick():
        dask.compute(*tasks, **options)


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


def to_parquet(
    startdate,
    enddate,
    methodname,
    stationname,
    data_type,
    base_type,
    itemname="全部",
    gzip_flag=False,
    pointid="",
    *,
    path,
    source: str = "archive",
    connect: Connect = None,
    by: Union[str, Sequence[str]] = "month",
    scheduler=None,
    progress: Optional[bool] = None,
    wait: bool = False,
    names: bool = False,
    max_connections: Optional[int] = None,
    retries: int = RETRIES,
) -> Summary:
    """Write the request into the folder ``path``, one Parquet file per chunk.

    Arguments as ``to_dask``. The request is checked and planned before the folder is
    touched. The folder is locked for the job: another job in it is refused at once,
    or waited for with ``wait=True``. Each chunk is written under a temporary name, then
    renamed to ``<chunk>.parquet`` by this process while the job runs (a task that
    outlives its job leaves only its temporary file, which a later job removes), and
    the folder's manifest (``_precuro_manifest.json``, replaced atomically) records its
    days, rows and checksum. A re-run skips the chunks whose recorded file is intact
    and covers the chunk's days, and fetches the others: run the same call again to
    finish a job that stopped, or a wider range to extend it. A folder holds one request and refuses
    another (``names`` is part of the request). ``pandas.read_parquet(path)`` reads the
    whole back, in time order without a station split (with one: period by period,
    station by station within a period); the name columns come back categorical.

    ``scheduler`` goes to Dask (None: a ``distributed.Client`` if one is active, else
    threads). ``progress``: a bar over chunks (tqdm, imported only then); None shows it
    when standard error is a terminal or the call runs in a Jupyter notebook (a widget
    where ipywidgets is installed), unless the environment variable CI is set. Ctrl-C
    ends the job with a ``KeyboardInterrupt`` saying how many chunks are kept: the
    same call goes on from there.

    ``max_connections`` and ``retries`` as ``to_dask`` says, for the workers of
    ``scheduler``; on "processes" the pool has at most ``max_connections`` processes.
    The summary counts the chunks that were tried again (``retried``).
    """
    job = _job(
        startdate,
        enddate,
        methodname,
        stationname,
        data_type,
        base_type,
        itemname,
        gzip_flag,
        pointid,
        source,
        connect,
        by,
        max_connections,
        retries,
        names=names,
    )
    with _Folder(os.path.abspath(os.fspath(path)), wait) as store:
        return _run_job(job, store, scheduler, progress)


@dataclass(frozen=True)
class _Job:
    """A request checked and planned, and its chunks: what a job runs, known before its
    folder is touched."""

    request: _Request
    planned: Any
    chunks: List[Chunk]
    record: Dict[str, Any]  # what the manifest records of the request
    label: str  # the progress bar's, so that two jobs side by side can be told apart
    max_connections: Optional[int] = None  # None: one per worker thread, at most MAX_CONNECTIONS


def _job(
    startdate,
    enddate,
    methodname,
    stationname,
    data_type,
    base_type,
    itemname,
    gzip_flag,
    pointid,
    source,
    connect,
    by,
    max_connections=None,
    retries=RETRIES,
    *,
    names=False,
) -> _Job:
    request = _request(
        methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid, source, connect, names
    )
    request = replace(request, retries=_whole("retries", retries, 0))
    if max_connections is not None:
        max_connections = _whole("max_connections", max_connections, 1)
    planned, chunks = _planned(request, startdate, enddate, by)
    record = dict(request.description(), by=[by] if isinstance(by, str) else list(by))
    return _Job(request, planned, chunks, record, f"{methodname} {stationname} {data_type}", max_connections)


def _whole(name: str, value, least: int) -> int:
    """``value`` as a whole number of at least ``least``; TypeError or ValueError naming
    ``name`` otherwise."""
    try:
        if isinstance(value, bool):
            raise TypeError
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}") from None
    if number < least:
        raise ValueError(f"{name} must be at least {least}, not {number}")
    return number


def _limit(max_connections: Optional[int], scheduler, client) -> int:
    """The cap on a job's connections: ``max_connections`` checked, or one per worker
    thread of the scheduler (all the cluster's with a client), at most ``MAX_CONNECTIONS``."""
    if max_connections is not None:
        return _whole("max_connections", max_connections, 1)
    if client is not None:
        threads = sum(client.nthreads().values())
    elif _chosen(scheduler) in ("synchronous", "sync", "single-threaded"):
        threads = 1
    else:
        threads = _pool_size()
    return max(1, min(threads, MAX_CONNECTIONS))


def _run_job(job: _Job, store: _Folder, scheduler, progress: Optional[bool]) -> Summary:
    """Run the job in the folder, which the caller holds."""
    token = uuid.uuid4().hex
    entries = store.start(job.record, token)
    todo = [_widened(entries.get(c.name), c) for c in job.chunks if not store.complete(entries.get(c.name), c)]
    summary = Summary(
        skipped=len(job.chunks) - len(todo), path=store.path, files=[c.name + ".parquet" for c in job.chunks]
    )

    def done(entry: Dict[str, Any]) -> None:
        summary.retried += entry.pop("retried", 0) > 0
        store.land(entry)
        summary.written += 1
        summary.empty += entry["rows"] == 0
        summary.rows += entry["rows"]

    client = _active_client(scheduler)
    sessions = _Sessions(_limit(job.max_connections, scheduler, client), client)
    request = replace(job.request, sessions=sessions)
    graph = {f"precuro-write-{c.name}-{token}": (_write, request, job.planned, c, store.path, token) for c in todo}
    tasks = _delayed(token, graph, list(graph))
    with _bar(progress, total=len(job.chunks), initial=summary.skipped, unit="chunk", desc=job.label) as bar:
        if tasks:
            try:
                _run(tasks, scheduler, bar, done, sessions.limit)
            except KeyboardInterrupt:
                store.abandon()
                kept = summary.skipped + summary.written
                # What to do, instead of the frames of the scheduler the interruption came through.
                raise KeyboardInterrupt(
                    f"precuro.bulk: interrupted; {kept} of {len(job.chunks)} chunk(s) are kept in "
                    f"{store.path}; run the same call again to go on"
                ) from None
            except BaseException:
                store.abandon()
                raise
    sessions.close()
    store.finish()
    return summary
