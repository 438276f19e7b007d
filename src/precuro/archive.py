"""Local archive: the Oracle observation database, offline, on the standard sqlite3.

No Oracle server can run here, yet the fetch functions speak Oracle.  This module keeps
the sample network (``sample_network``) in an SQLite file and gives a DB-API-like
connection that ``pandas.read_sql(sql, con=conn, params=...)`` accepts and that answers
the statements the package sends as Oracle would:

* named binds (``:name``, values in a dict), ``VUDIVO.<table>`` names and the
  ``ALL_TABLES`` view (``OWNER``, ``TABLE_NAME``);
* ``TO_DATE('yyyymmdd text','yyyymmdd')``, ``TRUNC(SYSDATE - n)`` and ``+``/``-`` days
  on such dates;
* Oracle's implicit conversions: text compared with a number is converted to a number
  (``SUBSTR(ITEMID,1,1)=2``, ``STATIONID=37005``, ``EVTID IN (:evt_id)`` with "313"),
  raising ORA-01722 for text that is no number; LIKE is case-sensitive; the empty
  string is NULL (in literals, binds and stored values) and ``||`` skips NULLs;
* result columns named as Oracle reports them (upper case, ``SUBSTR(ITEMID,1,3)``),
  DATE values as ``datetime.datetime``, BLOB values as LOB objects with ``read()``
  (what cx_Oracle gives), CLOB values as ``str``.

Statements are parsed by a small recursive-descent parser of exactly that subset
(SELECT lists, one table per SELECT, WHERE with AND/OR, =, <>, <, >, <=, >=, LIKE, IN,
UNION ALL) and written anew for SQLite (``precuro._oracle_sql``); anything else raises
``ArchiveError`` naming the construct and the statement, as a database would refuse it.

    >>> import pandas as pd
    >>> from precuro import archive
    >>> conn = archive.connect()  # the embedded sample network, built once into the cache
    >>> pd.read_sql("SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS", con=conn)
      STATIONID STATIONNAME
    0     37001          泰安
    1     37005          郯城
    2     37008         马陵山
    3     37011          安丘
"""

from __future__ import annotations

import contextlib
import copy
import datetime as dt
import hashlib
import numbers
import os
import re
import sqlite3
import tempfile
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple

from . import _oracle_sql, _sample_network
from ._oracle_sql import DATE_FORMAT, ArchiveError, Translation, like, to_number
from ._sample_network import Table, sample_network

__all__ = [
    "ArchiveConnection",
    "ArchiveCursor",
    "ArchiveError",
    "LOB",
    "Table",
    "build_archive",
    "connect",
    "default_archive",
    "sample_network",
]

_KINDS = ("TEXT", "INTEGER", "DATE", "CLOB", "BLOB")
_NAME = re.compile(r"[A-Z][A-Z0-9_]*\Z")


# ----------------------------------------------------------------------------- building


def _stored(kind: str, value: Any) -> Any:
    """The SQLite value of one cell; '' becomes NULL, since Oracle cannot store it."""
    if value is None or value == "":
        return None
    types: Dict[str, Tuple[type, ...]] = {
        "TEXT": (str,),
        "CLOB": (str,),
        "INTEGER": (int,),
        "DATE": (dt.datetime,),
        "BLOB": (bytes, bytearray),
    }
    if not isinstance(value, types[kind]) or (kind == "INTEGER" and isinstance(value, bool)):
        raise TypeError(f"{kind} cell cannot hold {value!r}")
    # The check above let a date-time through for DATE only, and bytes for BLOB only.
    if isinstance(value, dt.datetime):
        return value.strftime(DATE_FORMAT)  # Oracle DATE: whole seconds
    return bytes(value) if isinstance(value, bytearray) else value


def _create(db: sqlite3.Connection, table: Table) -> None:
    names = [c for c, _ in table.columns]
    if not _NAME.match(table.name) or not names or len(set(names)) != len(names):
        raise ValueError(f"bad table name or columns: {table.name!r} {names}")
    for column, kind in table.columns:
        if not _NAME.match(column) or kind not in _KINDS:
            raise ValueError(f"bad column {column!r} {kind!r} in {table.name}")
    db.execute(f'CREATE TABLE "{table.name}" (' + ", ".join(f'"{c}" {k}' for c, k in table.columns) + ")")
    kinds = [k for _, k in table.columns]

    def cells(row: tuple) -> tuple:
        if len(row) != len(kinds):
            raise ValueError(f"row of {len(row)} cells in {table.name}: {row!r:.80}")
        return tuple(_stored(k, v) for k, v in zip(kinds, row))

    db.executemany(f'INSERT INTO "{table.name}" VALUES ({", ".join("?" * len(kinds))})', map(cells, table.rows))


def build_archive(path, network: Optional[List[Table]] = None) -> str:
    """Write ``network`` (default: ``sample_network()``) as a fresh SQLite file at ``path``.

    The file is built beside its target and moved into place, so a reader never sees a
    half-built archive and an existing file is replaced whole.
    """
    path = os.fspath(path)
    tables = sample_network() if network is None else network
    fd, tmp = tempfile.mkstemp(prefix=".precuro-", suffix=".tmp", dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    try:
        db = sqlite3.connect(tmp)
        try:
            # Large pages: a day's text of a series (tens of kilobytes for minute
            # data, a megabyte for second data) is read in a few pages instead of
            # a chain of hundreds, a third less time for a year of minute data.
            db.execute("PRAGMA page_size = 65536")
            db.execute("PRAGMA journal_mode = OFF")
            seen = set()
            for table in tables:
                if table.name in seen:
                    raise ValueError(f"table {table.name} given twice")
                seen.add(table.name)
                _create(db, table)
            db.commit()
        finally:
            db.close()
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    return path


def default_archive() -> str:
    """Path of the embedded sample archive, built on first use in the user's cache.

    The file name carries a digest of the source of the network, of this module and of
    the translator (whose date text the file stores), so a changed network or storage
    format is built anew instead of a stale file served.
    """
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    digest = hashlib.sha256()
    for source in (__file__, _oracle_sql.__file__, _sample_network.__file__):
        digest.update(Path(source).read_bytes())
    name = f"sample-network-{digest.hexdigest()[:12]}.sqlite3"
    path = os.path.join(cache, "precuro", name)
    if not os.path.isfile(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        build_archive(path)
    return path


def now() -> dt.datetime:
    """The moment ``SYSDATE`` stands for: the local time (tests set another clock here)."""
    return dt.datetime.now()


def connect(path=None, record: bool = False) -> ArchiveConnection:
    """Open an archive read-only (``path`` None: the default archive)."""
    return ArchiveConnection(default_archive() if path is None else path, record)


# ---------------------------------------------------------------------- DB-API objects


class LOB:
    """A large object as cx_Oracle hands it out: ``read()`` returns the stored bytes."""

    __slots__ = ("_data",)

    def __init__(self, data: bytes):
        self._data = data

    def read(self, offset: int = 1, amount: Optional[int] = None) -> bytes:
        start = offset - 1  # cx_Oracle counts from 1
        return self._data[start:] if amount is None else self._data[start : start + amount]

    def size(self) -> int:
        return len(self._data)

    def __repr__(self) -> str:
        return f"<LOB of {len(self._data)} bytes>"


def _bind_values(params, sql: str) -> Dict[str, Any]:
    """The binds as SQLite values; '' is NULL as in Oracle."""
    if params is None or (isinstance(params, (list, tuple)) and not params):
        return {}
    if not isinstance(params, Mapping):
        raise ArchiveError(
            f"binds must be a mapping of bind names to values, not {type(params).__name__}, in statement: {sql}"
        )
    out = {}
    for name, value in params.items():
        if isinstance(value, str):
            value = str(value) or None
        elif isinstance(value, numbers.Integral):
            value = int(value)
        elif isinstance(value, numbers.Real):
            value = float(value)
        elif value is not None:
            raise ArchiveError(f"unsupported value for bind :{name}: {value!r} in statement: {sql}")
        out[str(name)] = value
    return out


class ArchiveCursor:
    """The cursor pandas drives: execute, description, fetch*, close."""

    arraysize = 100

    def __init__(self, connection: ArchiveConnection):
        self.connection, self.description = connection, None
        self._rows: List[tuple] = []
        self.rowcount = -1

    def execute(self, sql, params=None) -> ArchiveCursor:
        self.description, self._rows = self.connection._run(sql, params)
        self.rowcount = 0
        return self

    def fetchmany(self, size: Optional[int] = None) -> List[tuple]:
        size = self.arraysize if size is None else size
        rows, self._rows = self._rows[:size], self._rows[size:]
        self.rowcount += len(rows)
        return rows

    def fetchall(self) -> List[tuple]:
        return self.fetchmany(len(self._rows))

    def fetchone(self) -> Optional[tuple]:
        rows = self.fetchmany(1)
        return rows[0] if rows else None

    def __iter__(self):
        return iter(self.fetchone, None)

    def close(self) -> None:
        self._rows, self.description = [], None


class _NumberCheck:
    """``ORA_NUM``: Oracle's conversion of text to a number, remembering what failed.

    The SQLite connection keeps its functions for its lifetime, so this holds no reference
    back to the ``ArchiveConnection``: one that is never closed is freed, and its file with
    it, as soon as nothing else refers to it.
    """

    __slots__ = ("failure",)

    def __init__(self) -> None:
        self.failure: Optional[str] = None

    def __call__(self, value):
        try:
            return to_number(value)
        except ValueError:
            self.failure = f"ORA-01722: invalid number {value!r}"
            raise


class ArchiveConnection:
    """A read-only connection to an archive file that answers Oracle statements.

    With ``record`` true, ``statements`` lists every (sql, params) received, in order,
    params as passed (a shallow copy; None when absent); otherwise it is None.
    """

    _KEPT_TRANSLATIONS = 256

    def __init__(self, path, record: bool = False):
        self.path = os.fspath(path)
        if not os.path.isfile(self.path):
            raise ArchiveError(f"no archive file at {self.path}")
        self.statements: Optional[List[Tuple[str, Any]]] = [] if record else None
        self._number = _NumberCheck()
        self._db: Optional[sqlite3.Connection] = sqlite3.connect(
            Path(self.path).resolve().as_uri() + "?mode=ro", uri=True
        )
        self._db.create_function("ORA_NUM", 1, self._number, deterministic=True)
        self._db.create_function("ORA_LIKE", 2, like, deterministic=True)
        self._catalog: Dict[str, Dict[str, str]] = {}
        self._translations: Dict[Tuple[str, tuple], Translation] = {}
        for (name,) in self._db.execute("SELECT name FROM sqlite_master WHERE type = 'table'"):
            info = self._db.execute(f'PRAGMA table_info("{name}")').fetchall()
            self._catalog[name] = {row[1]: row[2] for row in info}

    def _open(self) -> sqlite3.Connection:
        if self._db is None:
            raise ArchiveError("the archive connection is closed")
        return self._db

    def _run(self, sql, params):
        if self.statements is not None:
            self.statements.append((sql, copy.copy(params)))
        db = self._open()
        if not isinstance(sql, str):
            raise ArchiveError(f"a statement must be text, not {type(sql).__name__}")
        binds = _bind_values(params, sql)
        t = self._translated(sql, binds)
        self._number.failure = None
        try:
            rows = db.execute(t.sql, binds).fetchall()
        except sqlite3.Error as exc:
            raise ArchiveError(f"{self._number.failure or exc} in statement: {sql}") from exc
        convert = [
            (i, dt.datetime.fromisoformat if kind == "DATE" else LOB)
            for i, (_, kind) in enumerate(t.columns)
            if kind in ("DATE", "BLOB")
        ]
        if convert:
            rows = [list(r) for r in rows]
            for row in rows:
                for i, f in convert:
                    if row[i] is not None:
                        row[i] = f(row[i])
            rows = [tuple(r) for r in rows]
        description = [(name, kind, None, None, None, None, True) for name, kind in t.columns]
        return description, rows

    def _translated(self, sql: str, binds: Dict[str, Any]) -> Translation:
        """The statement's translation, kept for the statements sent again (a plan's
        searches, each day range's read), unless it reads the clock (``SYSDATE``)."""
        if "SYSDATE" in sql.upper():
            return Translation(sql, binds, self._catalog, now())
        # The type in the key: 1, 1.0 and True are equal keys, but not the same bind.
        key = (sql, tuple((name, type(value), value) for name, value in sorted(binds.items())))
        t = self._translations.pop(key, None)
        if t is None:
            t = Translation(sql, binds, self._catalog, now())
            if len(self._translations) >= self._KEPT_TRANSLATIONS:
                del self._translations[next(iter(self._translations))]
        self._translations[key] = t  # the most recent last
        return t

    def cursor(self) -> ArchiveCursor:
        self._open()
        return ArchiveCursor(self)

    def commit(self) -> None:
        """Nothing to commit: the archive is read-only."""
        self._open()

    def rollback(self) -> None:
        """Nothing to roll back: the archive is read-only."""
        self._open()

    @property
    def closed(self) -> bool:
        """Whether ``close`` was called."""
        return self._db is None

    def close(self) -> None:
        if self._db is not None:
            self._db.close()
            self._db = None

    def __enter__(self) -> ArchiveConnection:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
