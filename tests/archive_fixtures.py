"""What the sample network stored, for the fetch tests (its archives, as fixtures, are
in conftest.py).

Expected values are computed here from the network's own tables, independently of
the package: a day's text is cut at its spaces and every null marker is NaN.
"""

import functools
import gzip
import re

import numpy as np
import pandas as pd

from precuro import archive

DATA_STATEMENT = re.compile(r"SELECT \* FROM VUDIVO\.")
CATALOGUE_STATEMENT = "SELECT TABLE_NAME FROM ALL_TABLES WHERE "


def in_station_order(df):
    """Rows of one time ordered by station then item, the order of a station split."""
    return df.reset_index().sort_values(["STARTDATE", "STATIONID", "ITEMID"], kind="stable").set_index("STARTDATE")


@functools.cache
def stored_tables():
    """{name: Table} of the sample network, built once per session; tests must not change it."""
    return {t.name: t for t in archive.sample_network()}


def stored_rows(table, first, last, items=None):
    """(day, station+point, item, day text) of a stored table, days first..last included."""
    first, last = pd.Timestamp(first), pd.Timestamp(last)
    out = []
    for day, station, point, item, value in stored_tables()[table].rows:
        if first <= day <= last and (items is None or item in items):
            text = gzip.decompress(value).decode() if isinstance(value, bytes) else value
            out.append((pd.Timestamp(day), station + point, item, text))
    return out


def stored_series(table, first, last, seconds, items=None):
    """The samples stored for days first..last: {(STATIONID, ITEMID): float32 Series by time}."""
    series = {}
    for day, station, item, text in stored_rows(table, first, last, items):
        tokens = text.split(" ") if text != "NULLALL" else ["NULL"] * (86400 // seconds)
        values = np.array([np.nan if t in ("NULL", "99999", "") else float(t) for t in tokens], dtype="float32")
        times = day + pd.to_timedelta(np.arange(len(tokens)) * seconds, unit="s")
        series.setdefault((station, item), []).append(pd.Series(values, index=times))
    return {key: pd.concat(parts) for key, parts in series.items()}


def statements_of(conn, prefix):
    """The (sql, params) the connection received whose text starts with `prefix`."""
    return [(sql, params) for sql, params in conn.statements if sql.startswith(prefix)]


def data_statements(conn):
    return [sql for sql, _ in conn.statements if DATA_STATEMENT.match(sql)]
