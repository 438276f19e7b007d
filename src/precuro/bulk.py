"""Partitioned fetches: years of a whole network on Dask, written as Parquet.

A request in ``fetching_data``'s words is cut into chunks (calendar months by default,
optionally one chunk per station as well), and every chunk is one ordinary
``fetching_data`` call on a connection of its own, opened and closed by the task that
runs it, since connections cannot travel between workers. Concatenated in time order,
the chunks give the frame that one call over the whole range gives; a job holds at
most one chunk per worker thread in memory.

    >>> from precuro import bulk
    >>> summary = bulk.to_parquet("20200101", "20201231", "水位", "全部", "分钟值",
    ...                           "预处理库", path="water-2020")
    >>> pandas.read_parquet("water-2020")

``to_dask`` gives the same chunks as a lazy ``dask.dataframe``. Both run on whatever
Dask scheduler is in force: the default threads, ``scheduler="processes"``,
``"synchronous"``, or a ``distributed.Client`` (a local cluster or a real one).

Every frame has one schema, also a chunk without data: index ``STARTDATE``
(datetime64[ns]), ``STATIONID`` and ``ITEMID`` (text), ``OBSVALUE`` (float32).

Needs the extra ``precuro[bulk]`` (dask, distributed, pyarrow, tqdm).
"""

from __future__ import annotations

import datetime as dt
import json
import os
import sys
import uuid
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

try:
    import dask
    import dask.dataframe as dd
    from dask.base import tokenize
    import pyarrow as pa
    import pyarrow.parquet as pq
except ImportError as error:
    raise ImportError(
        f"precuro.bulk needs the extra 'bulk' ({error.name} is missing): "
        "pip install 'precuro[bulk]'") from error

import pandas as pd

from . import _messages

__all__ = ["Chunk", "BulkError", "empty_frame", "plan", "to_dask", "to_parquet"]

SOURCES = ("archive", "oracle", "mysql")
TIME_SPLITS = {"day": "D", "month": "M", "year": "Y"}
_NAME_FORMAT = {"day": "%Y-%m-%d", "month": "%Y-%m", "year": "%Y"}
_REQUEST_FILE = "_precuro_request.json"

Connect = Union[None, str, Callable[[], Any]]


class BulkError(RuntimeError):
    """A chunk could not be fetched or written; the message names the chunk."""


# ---------------------------------------------------------------------------- schema

def _text_dtype():
    """The dtype this pandas gives text columns (object, or str from pandas 3 on)."""
    return pd.Series(["text"]).dtype


def empty_frame() -> pd.DataFrame:
    """A frame without rows in the schema of every chunk."""
    text = _text_dtype()
    frame = pd.DataFrame({
        "STATIONID": pd.Series([], dtype=text),
        "ITEMID": pd.Series([], dtype=text),
        "OBSVALUE": pd.Series([], dtype="float32"),
    }, index=pd.DatetimeIndex([], dtype="datetime64[ns]", name="STARTDATE"))
    return frame


# The same schema in Parquet files: a file without rows still says what its columns hold.
_ARROW_SCHEMA = pa.schema([("STATIONID", pa.string()), ("ITEMID", pa.string()),
                           ("OBSVALUE", pa.float32()), ("STARTDATE", pa.timestamp("ns"))])


def _conform(df: Optional[pd.DataFrame]) -> pd.DataFrame:
    """The chunk frame in the fixed schema.

    ``fetching_data`` returns an unsplit frame of another shape when the query gives no
    row; that becomes ``empty_frame()``.
    """
    if df is None or len(df) == 0:
        return empty_frame()
    text = _text_dtype()
    out = df[["STATIONID", "ITEMID", "OBSVALUE"]].astype(
        {"STATIONID": text, "ITEMID": text, "OBSVALUE": "float32"})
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
    station: Optional[Tuple[str, str]] = None  # (STATIONID, STATIONNAME)

    def division(self) -> pd.Timestamp:
        return pd.Timestamp(self.first)


def _time_split(by: Union[str, Sequence[str]]) -> Tuple[str, bool]:
    parts = [by] if isinstance(by, str) else list(by)
    times = [p for p in parts if p in TIME_SPLITS]
    unknown = [p for p in parts if p not in TIME_SPLITS and p != "station"]
    if unknown or len(times) > 1 or len(parts) != len(set(parts)) or not parts:
        raise ValueError(f"by must be one of {', '.join(TIME_SPLITS)}, optionally with "
                         f"'station' (as in by=('month', 'station')), not {by!r}")
    return (times[0] if times else "month"), "station" in parts


def plan(startdate, enddate, by: Union[str, Sequence[str]] = "month",
         stations: Optional[Sequence[Tuple[str, str]]] = None) -> List[Chunk]:
    """The chunks of the whole days ``startdate`` .. ``enddate``, in time order.

    ``stations`` ((STATIONID, STATIONNAME) pairs) is needed with a station split, which
    makes one chunk per period and station, stations in the given order.
    """
    unit, per_station = _time_split(by)
    first = pd.to_datetime(startdate).normalize()
    last = pd.to_datetime(enddate).normalize()
    if last < first:
        return []
    if per_station and stations is None:
        raise ValueError("a station split needs the stations")
    chunks = []
    for period in pd.period_range(first, last, freq=TIME_SPLITS[unit]):
        begin = max(first, period.start_time.normalize()).date()
        end = min(last, period.end_time.normalize()).date()
        stem = period.start_time.strftime(_NAME_FORMAT[unit])
        if per_station:
            chunks += [Chunk(f"{stem}_{sid}", begin, end, (sid, sname)) for sid, sname in stations or ()]
        else:
            chunks.append(Chunk(stem, begin, end))
    return chunks


# ---------------------------------------------------------------------------- one chunk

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

    def description(self) -> Dict[str, Any]:
        return {"methodname": self.methodname, "stationname": self.stationname,
                "data_type": self.data_type, "base_type": self.base_type,
                "itemname": self.itemname, "gzip_flag": bool(self.gzip_flag),
                "pointid": self.pointid, "source": self.source}

    def module(self):
        if self.source == "mysql":
            from . import dualsource
            return dualsource
        from . import fetching
        return fetching

    def open(self):
        """A new connection to the source, as ``connect`` says."""
        if callable(self.connect):
            conn = self.connect()
        elif self.source == "archive":
            from . import archive
            conn = archive.connect(self.connect)
        elif self.source == "oracle":
            from . import fetching
            conn = fetching.conn_to_Oracle(self.connect)
        else:
            from . import dualsource
            conn = dualsource.conn_to_MySQL(self.connect)
        if conn is None:
            raise BulkError(f"no connection to the {self.source} source {self.connect!r}")
        return conn

    def stations(self) -> List[Tuple[str, str]]:
        """(STATIONID, STATIONNAME) of the stations that ``stationname`` selects."""
        with _messages.quiet():
            conn = self.open()
            try:
                frame = self.module().timeseries_info(conn)[0]
            finally:
                conn.close()
        frame.columns = frame.columns.str.upper()
        pairs = sorted({(str(i), str(n)) for i, n in zip(frame["STATIONID"], frame["STATIONNAME"])})
        if self.stationname == "全部":
            return pairs
        # LIKE '%name%' of the dictionary query, on text without wildcards
        return [(i, n) for i, n in pairs if self.stationname in n]


# The lines of a request that goes well; a refused one says why in the others.
_PROGRESS = frozenset({"fetching data...", "splitting data...", "data fetched..."})


def _fetch(request: _Request, chunk: Chunk) -> pd.DataFrame:
    """One fetching_data call for the chunk, on a connection of its own, in the schema."""
    with _messages.quiet() as lines:
        try:
            conn = request.open()
            try:
                df = request.module().fetching_data(
                    conn, chunk.first.strftime("%Y%m%d"), chunk.last.strftime("%Y%m%d"),
                    request.methodname,
                    chunk.station[1] if chunk.station else request.stationname,
                    request.data_type, request.base_type, request.itemname, request.gzip_flag, True,
                    request.pointid)
            finally:
                conn.close()
        except SystemExit as stop:
            said = "; ".join(line for line in lines if line not in _PROGRESS) or f"exit status {stop.code}"
            raise BulkError(f"chunk {chunk.name}: the request was refused: {said}") from None
        except BulkError:
            raise
        except Exception as error:
            raise BulkError(f"chunk {chunk.name}: {type(error).__name__}: {error}") from error
    if df is None:
        raise BulkError(f"chunk {chunk.name}: no data table matches the request "
                        f"({request.methodname}, {request.data_type}, {request.base_type})")
    if chunk.station is not None and len(df):
        # The name also selects stations whose names contain it: keep this one's rows.
        df = df[df["STATIONID"].astype(str).str.startswith(chunk.station[0])]
    return _conform(df)


def _write(request: _Request, chunk: Chunk, folder: str) -> Tuple[str, int]:
    """Fetch the chunk and write it as ``<name>.parquet``; the file appears only whole."""
    frame = _fetch(request, chunk)
    target = os.path.join(folder, chunk.name + ".parquet")
    tmp = os.path.join(folder, f".{chunk.name}.{uuid.uuid4().hex}.tmp")
    try:
        pq.write_table(pa.Table.from_pandas(frame, schema=_ARROW_SCHEMA, preserve_index=True), tmp)
        os.replace(tmp, target)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return chunk.name, len(frame)


# ---------------------------------------------------------------------------- jobs

def _request(methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid,
             source, connect) -> _Request:
    if source not in SOURCES:
        raise ValueError(f"source must be one of {', '.join(SOURCES)}, not {source!r}")
    if source != "archive" and connect is None:
        raise ValueError(f"source {source!r} needs connect: a default.conf section name "
                         "or a function that opens a connection")
    return _Request(methodname, stationname, data_type, base_type,
                    list(itemname) if isinstance(itemname, list) else itemname,
                    gzip_flag, pointid, source, connect)


def _chunks(request: _Request, startdate, enddate, by) -> List[Chunk]:
    _, per_station = _time_split(by)
    return plan(startdate, enddate, by, request.stations() if per_station else None)


def to_dask(startdate, enddate, methodname, stationname, data_type, base_type,
            itemname="全部", gzip_flag=False, pointid="", *, source: str = "archive",
            connect: Connect = None, by: Union[str, Sequence[str]] = "month"):
    """The request as a lazy ``dask.dataframe``, one partition per chunk.

    The arguments before ``source`` are those of ``fetching_data``. ``source`` is
    "archive" (the local archive: ``connect`` None for the embedded sample network, or
    the path of an archive file), "oracle" (``precuro.fetching``) or "mysql"
    (``precuro.dualsource``), where ``connect`` is a ``default.conf`` section name.
    ``connect`` may also be a function without arguments that returns a new open
    connection; each task calls it and closes what it got. ``by``: "month" (default),
    "day" or "year", optionally with "station" (``by=("month", "station")``).

    With a time split alone, the partitions are in time order and their boundaries are
    known to Dask (``ddf.loc["2020-03"]`` reads one month). A station split lists the
    stations at once (one connection) and gives one partition per period and station.
    """
    request = _request(methodname, stationname, data_type, base_type, itemname, gzip_flag,
                       pointid, source, connect)
    chunks = _chunks(request, startdate, enddate, by)
    token = tokenize(request, startdate, enddate, by)
    parts = [dask.delayed(_fetch, pure=True)(request, chunk,
                                             dask_key_name=f"precuro-fetch-{chunk.name}-{token}")
             for chunk in chunks]
    meta = empty_frame()
    # Text stays in the dtype pandas gives it, as in fetching_data's frames, instead of
    # Dask's conversion to pyarrow strings.
    with dask.config.set({"dataframe.convert-string": False}):
        if not parts:
            return dd.from_pandas(meta, npartitions=1)
        divisions = None
        if not _time_split(by)[1]:
            end = pd.Timestamp(chunks[-1].last) + pd.Timedelta(days=1) - pd.Timedelta(1, "ns")
            divisions = tuple(c.division() for c in chunks) + (end,)
        return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=True)


@dataclass
class Summary:
    """What a ``to_parquet`` run did, per chunk file."""

    written: int = 0
    skipped: int = 0  # already complete from an earlier run
    empty: int = 0  # written without rows (counted in written too)
    rows: int = 0  # rows written by this run
    path: str = ""

    def __str__(self) -> str:
        return (f"{self.written} chunk(s) written ({self.empty} empty), {self.skipped} already "
                f"done, {self.rows} rows, in {self.path}")


def _show_progress(progress: Optional[bool]) -> bool:
    if progress is not None:
        return bool(progress)
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        return False
    stream = sys.stderr
    return stream is not None and hasattr(stream, "isatty") and stream.isatty()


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


def _run(tasks, scheduler, bar) -> List[Tuple[str, int]]:
    """Compute the tasks, ticking the bar as each one finishes; results in task order."""
    client = _active_client(scheduler)
    if client is not None:
        from distributed import as_completed
        futures = client.compute(tasks)
        try:
            for future in as_completed(futures):
                future.result()  # raises the task's error here
                bar.update(1)
            return [f.result() for f in futures]
        finally:
            client.cancel(futures)
    from dask.callbacks import Callback

    keys = {t.key for t in tasks}

    class _Tick(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            if key in keys:
                bar.update(1)

    with _Tick():
        return list(dask.compute(*tasks, scheduler=scheduler))


def _check_request_file(folder: str, description: Dict[str, Any], startdate, enddate, by) -> None:
    """A folder holds the chunks of one request: a run with another is refused."""
    record = dict(description, by=[by] if isinstance(by, str) else list(by),
                  startdate=str(pd.to_datetime(startdate).date()),
                  enddate=str(pd.to_datetime(enddate).date()))
    path = os.path.join(folder, _REQUEST_FILE)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            earlier = json.load(f)
        same = {k: v for k, v in earlier.items() if k not in ("startdate", "enddate")}
        if same != {k: v for k, v in record.items() if k not in ("startdate", "enddate")}:
            raise BulkError(f"{folder} holds the chunks of another request ({earlier}); "
                            "write this one into another folder")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=1)


def to_parquet(startdate, enddate, methodname, stationname, data_type, base_type,
               itemname="全部", gzip_flag=False, pointid="", *, path,
               source: str = "archive", connect: Connect = None,
               by: Union[str, Sequence[str]] = "month", scheduler=None,
               progress: Optional[bool] = None) -> Summary:
    """Write the request into the folder ``path``, one Parquet file per chunk.

    Arguments as ``to_dask``. Each chunk is written under a temporary name and renamed
    to ``<chunk>.parquet`` when complete, so a killed job leaves no half file, and a
    run in a folder that already holds a chunk's file skips that chunk: run the same
    call again to finish a job that stopped. A chunk without data gets a file without
    rows, so it is not fetched again either. The folder keeps a note of its request
    and refuses another one. ``pandas.read_parquet(path)`` reads the whole back.

    ``scheduler`` goes to Dask (None: a ``distributed.Client`` if one is active, else
    threads). ``progress``: a bar over chunks on standard error (tqdm); None shows it
    when standard error is a terminal and the environment variable CI is not set.
    """
    from tqdm.auto import tqdm

    request = _request(methodname, stationname, data_type, base_type, itemname, gzip_flag,
                       pointid, source, connect)
    folder = os.path.abspath(os.fspath(path))
    os.makedirs(folder, exist_ok=True)
    _check_request_file(folder, request.description(), startdate, enddate, by)
    chunks = _chunks(request, startdate, enddate, by)
    done = {c.name for c in chunks if os.path.exists(os.path.join(folder, c.name + ".parquet"))}
    todo = [c for c in chunks if c.name not in done]
    for name in os.listdir(folder):  # what a killed run left behind
        if name.startswith(".") and name.endswith(".tmp"):
            os.unlink(os.path.join(folder, name))
    token = uuid.uuid4().hex[:8]
    tasks = [dask.delayed(_write, pure=False)(request, chunk, folder,
                                              dask_key_name=f"precuro-write-{chunk.name}-{token}")
             for chunk in todo]
    summary = Summary(skipped=len(done), path=folder)
    # The bar names the request, so that two jobs side by side can be told apart.
    label = f"{methodname} {stationname} {data_type}"
    with tqdm(total=len(chunks), initial=len(done), unit="chunk", desc=label,
              disable=not _show_progress(progress)) as bar:
        results = _run(tasks, scheduler, bar) if tasks else []
    for _, rows in results:
        summary.written += 1
        summary.empty += rows == 0
        summary.rows += rows
    return summary
