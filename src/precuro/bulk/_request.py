"""A job's request: ``fetching_data``'s words checked, where to send them, and how the
request is planned on one connection of its own."""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Union

from .. import _messages
from ._errors import BulkError, RefusedRequest

if TYPE_CHECKING:
    from ._running import _Sessions

SOURCES = ("archive", "oracle", "mysql")
# How often a chunk is tried again after a connection-level fault unless retries says
# (the waits between the tries: _running._wait_before).
RETRIES = 3

Connect = Union[None, str, Callable[[], Any]]


def _open_source(source: str, connect: Connect):
    """A new connection to ``source`` ("archive", "oracle" or "mysql"), as ``connect``
    says (see ``to_dask``). A source that gives none is a ``BulkError`` carrying the
    lines its log-on printed on the way."""
    with _messages.quiet() as printed:
        if callable(connect):
            conn = connect()
        elif source == "archive":
            from .. import archive

            conn = archive.connect(connect)
        elif source == "oracle":
            from .. import fetching

            conn = fetching.conn_to_Oracle(str(connect))
        else:
            from .. import dualsource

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
    arrow: bool = False  # chunks read as Arrow record batches (the Parquet road), not frames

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
            from .. import dualsource

            return dualsource
        from .. import fetching

        return fetching

    def open(self):
        """A new connection to the source, as ``connect`` says."""
        return _open_source(self.source, self.connect)

    def plan(self, startdate, enddate, per_station: bool = False) -> Tuple[Any, Optional[List[str]]]:
        """Every argument checked and the request planned, on one connection; with
        ``per_station``, also the stations the request selects, as ``fetching_data``
        finds them (for 全部, every station of the dictionary, read on that connection).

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
                planned = self.module()._plan(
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
                if not per_station:
                    return planned, None
                if planned.stations is not None:
                    return planned, list(planned.stations)
                frame = self.module().timeseries_info(conn)[0]
                frame.columns = frame.columns.str.upper()
                return planned, sorted({str(i) for i in frame["STATIONID"]})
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
