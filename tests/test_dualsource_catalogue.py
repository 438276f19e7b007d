"""timeseries_info of precuro.dualsource on both kinds of connection."""

import pandas as pd
import pymysql
import pytest

from archive_fixtures import stored_tables
from precuro import archive, dualsource
from read_errors import WRAPS_DRIVER_ERRORS, read_error, refusal, refused_read_text

NETWORK = stored_tables()
STATEMENTS = [
    "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
    "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS",
    "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS",
]


def dictionary(name, columns):
    table = NETWORK[name]
    positions = [[c for c, _ in table.columns].index(column) for column in columns]
    return pd.DataFrame([[row[i] for i in positions] for row in table.rows], columns=columns)


EXPECTED = (
    dictionary("QZ_DICT_STATIONS", ["STATIONID", "STATIONNAME"]),
    dictionary("QZ_DICT_STATIONPOINTS", ["STATIONID", "POINTID", "POINTNAME"]),
    dictionary("QZ_DICT_ITEMS", ["ITEMID", "ITEMNAME", "UNIT"]),
)


def check_frames(frames):
    assert isinstance(frames, tuple) and len(frames) == 3
    for frame, expected in zip(frames, EXPECTED):
        pd.testing.assert_frame_equal(frame, expected)


def test_catalogue_from_the_mysql_copy(mariadb):
    with mariadb.connect() as conn:
        mark = mariadb.mark()
        check_frames(dualsource.timeseries_info(conn))
        assert mariadb.statements_since(mark, connection=conn) == STATEMENTS


def test_catalogue_from_oracle_with_the_same_statements(archive_path):
    with archive.connect(archive_path, record=True) as conn:
        check_frames(dualsource.timeseries_info(conn))
        assert conn.statements == [(statement, None) for statement in STATEMENTS]


def test_column_names_are_kept_as_the_database_reports_them(monkeypatch, archive_path):
    # A database reporting lower-case labels gets them back unchanged.
    class LowerCasePandas:
        def read_sql(self, sql, con):
            frame = pd.read_sql(sql, con=con)
            frame.columns = frame.columns.str.lower()
            return frame

    monkeypatch.setattr(dualsource, "pd", LowerCasePandas())
    with archive.connect(archive_path) as conn:
        stations, points, items = dualsource.timeseries_info(conn)
    assert list(stations.columns) == ["stationid", "stationname"]
    assert list(points.columns) == ["stationid", "pointid", "pointname"]
    assert list(items.columns) == ["itemid", "itemname", "unit"]


def test_failed_read_propagates_as_the_pandas_error(mariadb):
    conn = mariadb.connect()
    # Ended by the server: the connection still looks open to PyMySQL, and its first read fails.
    with mariadb.connect() as other, other.cursor() as cur:
        cur.execute(f"KILL {conn.thread_id()}")
    # Where pandas wraps the driver's error, its rollback after the lost connection fails too,
    # with PyMySQL's word for a closed one, which it gives as the cause.
    driver_error = pymysql.err.InterfaceError if WRAPS_DRIVER_ERRORS else pymysql.err.OperationalError
    with pytest.raises(read_error(driver_error)) as raised:
        dualsource.timeseries_info(conn)
    assert type(refusal(raised.value)) is driver_error
    assert str(raised.value) == refused_read_text(
        "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
        "(2013, 'Lost connection to MySQL server during query')",
        rolled_back=False,
    )
