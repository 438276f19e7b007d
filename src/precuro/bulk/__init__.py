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

import datetime as dt
import os
import uuid
from dataclasses import dataclass, field, replace
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

# The extra's libraries, in this order before any module of the package imports them, so
# that a missing one is named first; a few are used by those modules only.
try:
    import dask
    import dask.dataframe as dd
    import pyarrow as pa  # noqa: F401
    import pyarrow.parquet as pq  # noqa: F401
    from dask.dataframe.utils import clear_known_categories
    from dask.delayed import Delayed  # noqa: F401
    from dask.highlevelgraph import HighLevelGraph  # noqa: F401
except ImportError as error:
    raise ImportError(
        f"precuro.bulk needs the extra 'bulk' ({error.name} is missing): pip install 'precuro[bulk]'"
    ) from error

import numpy as np
import pandas as pd

# Each role in a module of its own. The names bound "as" themselves are those the
# package's callers (the command line, the tests, the benchmarks) reach as precuro.bulk.X.
from ._chunks import TIME_SPLITS as TIME_SPLITS
from ._chunks import Chunk, _period, _periods, _time_split
from ._errors import BulkError, RefusedRequest
from ._folder import _WRITE_OPTIONS as _WRITE_OPTIONS
from ._folder import _Folder, _widened
from ._folder import _FolderInUse as _FolderInUse
from ._folder import _write_table as _write_table
from ._request import RETRIES, Connect, _Request, _whole
from ._request import SOURCES as SOURCES
from ._request import _open_source as _open_source
from ._request import _request as _request
from ._running import _GATE as _GATE
from ._running import MAX_CONNECTIONS as MAX_CONNECTIONS
from ._running import (
    _active_client,
    _bar,
    _count_tried,
    _delayed,
    _fetch_tried,
    _in_time_order,
    _limit,
    _run,
    _Sessions,
    _write,
)
from ._running import _fetch as _fetch
from ._running import _NoBar as _NoBar
from ._schema import _ARROW_SCHEMA as _ARROW_SCHEMA
from ._schema import NAME_COLUMNS as NAME_COLUMNS
from ._schema import empty_frame

__all__ = ["Chunk", "BulkError", "RefusedRequest", "availability", "empty_frame", "plan", "to_dask", "to_parquet"]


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


def _planned(request: _Request, startdate, enddate, by) -> Tuple[Any, List[Chunk]]:
    """The request checked and planned, and its chunks."""
    _, per_station = _time_split(by)
    planned, stations = request.plan(startdate, enddate, per_station)
    return planned, plan(planned.startdate, planned.enddate, by, stations)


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
    request = _request(
        methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid, source, connect, names
    )
    job = _job(request, startdate, enddate, by, max_connections, retries)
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


def _job(request: _Request, startdate, enddate, by, max_connections=None, retries=RETRIES) -> _Job:
    """The job of ``request`` (made by ``_request``, once) over the days ``startdate`` ..
    ``enddate``: checked and planned before any folder is touched."""
    request = replace(request, retries=_whole("retries", retries, 0))
    if max_connections is not None:
        max_connections = _whole("max_connections", max_connections, 1)
    planned, chunks = _planned(request, startdate, enddate, by)
    record = dict(request.description(), by=[by] if isinstance(by, str) else list(by))
    label = f"{request.methodname} {request.stationname} {request.data_type}"
    return _Job(request, planned, chunks, record, label, max_connections)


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
