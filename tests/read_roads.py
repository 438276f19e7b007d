"""The roads a fetch's data statement can take to the frame, each forced by a test.

- "native": the rows go from the DB-API cursor into the package's C++ once;
- "pd rebound": the caller rebound the module's `pd` (a module that hands out
  pandas' own functions): pandas reads the rows, the package's steps follow;
- "tsc rebound": the caller rebound the module's `tsc` (a module whose split_lines
  is a Python function calling the package's): the same pandas road;
- "rows as lists": the driver hands out rows as lists, which the native road does not
  read; the rows already fetched go the pandas road without a second statement.

Every road must give the same frame, the same lines and the same statements.
"""

import types

import pandas

from precuro import cleaning

ROADS = ["native", "pd rebound", "tsc rebound", "rows as lists"]


class PandasProxy(types.ModuleType):
    """A module that is not pandas and gives pandas' attributes."""

    def __getattr__(self, name):
        return getattr(pandas, name)


class CleaningProxy(types.ModuleType):
    """The cleaning module's attributes, split_lines a Python function that calls it."""

    def __getattr__(self, name):
        return getattr(cleaning, name)

    @staticmethod
    def split_lines(df, sample_by_seconds):
        return cleaning.split_lines(df, sample_by_seconds)


class ListCursor:
    def __init__(self, cursor):
        self._cursor = cursor

    def __getattr__(self, name):
        return getattr(self._cursor, name)

    def fetchall(self):
        return [list(row) for row in self._cursor.fetchall()]


class ListRowsConnection:
    """A DB-API connection whose cursors hand out rows as lists."""

    def __init__(self, conn):
        self._conn = conn

    def __getattr__(self, name):
        return getattr(self._conn, name)

    def cursor(self, *args, **kwargs):
        return ListCursor(self._conn.cursor(*args, **kwargs))


def on_road(road, module, conn, monkeypatch):
    """The connection to read through on `road`, with the module's seams set for it."""
    if road == "pd rebound":
        monkeypatch.setattr(module, "pd", PandasProxy("pandas"))
    elif road == "tsc rebound":
        monkeypatch.setattr(module, "tsc", CleaningProxy("precuro.cleaning"))
    elif road == "rows as lists":
        return ListRowsConnection(conn)
    return conn


def data_statements_read_by_pandas(monkeypatch):
    """The data statements pandas.read_sql receives from now on, in a list."""
    seen = []
    read_sql = pandas.read_sql

    def recording(sql, *args, **kwargs):
        if isinstance(sql, str) and sql.startswith("SELECT * FROM VUDIVO."):
            seen.append(sql)
        return read_sql(sql, *args, **kwargs)

    monkeypatch.setattr(pandas, "read_sql", recording)
    return seen
