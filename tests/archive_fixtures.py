"""The sample network in a local archive, and what it stored, for the fetch tests.

Test modules import the fixtures they use (``from archive_fixtures import conn``).
Expected values are computed here from the network's own tables, independently of
the package: a day's text is cut at its spaces and every null marker is NaN.
"""

import contextlib
import functools
import gzip
import re

import numpy as np
import pandas as pd
import pytest

from precuro import archive, dualsource, fetching

DATA_STATEMENT = re.compile(r"SELECT \* FROM VUDIVO\.")
CATALOGUE_STATEMENT = "SELECT TABLE_NAME FROM ALL_TABLES WHERE "


@pytest.fixture(scope="session")
def archive_path(tmp_path_factory):
    """The sample network in an archive file, built once: tests only read it."""
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "network.sqlite3", list(stored_tables().values()))


@pytest.fixture
def conn(archive_path):
    """A connection to the sample network that records every statement it receives."""
    with archive.connect(archive_path, record=True) as c:
        yield c


@pytest.fixture(scope="session")
def nested_names_path(tmp_path_factory):
    """The network of 2020-01-30 .. 2020-02-02 with a station 安丘台 (37012) beside 安丘 (37011).

    LIKE '%安丘%' selects both. 安丘台 holds a copy of every row of 安丘, at its point "2"
    where 安丘 has point "1", so a point also tells the two apart.
    """
    tables = []
    for table in archive.sample_network("2020-01-30", 4):
        names = [c for c, _ in table.columns]
        rows = list(table.rows)
        if table.name == "QZ_DICT_STATIONS":
            rows.append(("37012", "安丘台"))
        elif "STATIONID" in names and "POINTID" in names:
            station, point = names.index("STATIONID"), names.index("POINTID")
            for row in table.rows:
                if row[station] == "37011":
                    copy = list(row)
                    copy[station], copy[point] = "37012", "2"
                    rows.append(tuple(copy))
        tables.append(archive.Table(table.name, table.columns, rows))
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "nested-names.sqlite3", tables)


@pytest.fixture(params=["archive", "mariadb"])
def source(request):
    """(module, connection) of one database holding the sample network: the local
    archive through precuro.fetching, the session's MariaDB through precuro.dualsource."""
    if request.param == "archive":
        with archive.connect(request.getfixturevalue("archive_path")) as conn:
            yield fetching, conn
    else:
        with contextlib.closing(request.getfixturevalue("mariadb").connect()) as conn:
            yield dualsource, conn


@pytest.fixture(scope="session")
def two_points_path(tmp_path_factory):
    """Three days of the network where 郯城 (37005) has a second point "g" beside "h", whose
    series hold every value of point h plus 1000."""
    tables = []
    for table in archive.sample_network("2020-01-01", 3):
        names = [c for c, _ in table.columns]
        rows = list(table.rows)
        if "STATIONID" in names and "POINTID" in names:
            station, point = names.index("STATIONID"), names.index("POINTID")
            value = names.index("OBSVALUE") if "OBSVALUE" in names else None
            for row in table.rows:
                if row[station] == "37005" and row[point] == "h":
                    copy = list(row)
                    copy[point] = "g"
                    if value is not None and isinstance(copy[value], str) and copy[value] != "NULLALL":
                        copy[value] = " ".join(
                            t if t in ("NULL", "99999") else f"{float(t) + 1000:.3f}" for t in copy[value].split(" ")
                        )
                    rows.append(tuple(copy))
        tables.append(archive.Table(table.name, table.columns, rows))
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "two-points.sqlite3", tables)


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
