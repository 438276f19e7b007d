"""The local archive answers the package's Oracle statements as Oracle would.

Everything goes through ``pandas.read_sql``, the way the fetch functions call it.
"""

import contextlib
import datetime as dt
import gc
import gzip
import os
import re
import sqlite3
import subprocess
import sys
import warnings
import weakref

import pandas as pd
import pytest

from archive_fixtures import stored_tables
from precuro import _oracle_sql, archive
from precuro.archive import ArchiveError, Table, build_archive, connect, sample_network
from read_errors import read_error, refusal

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

METHOD_LIKE = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'"
STATION_LIKE = "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%' || :stationname || '%'"
ITEM_LIKE = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'"
PREFIXES = "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS"
TABLES = (
    "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' "
    "AND TABLE_NAME LIKE '%' || :sample_rate_id || '%' "
    "AND TABLE_NAME LIKE '%' || :methodid || '%'"
)
LOG_TABLES = (
    "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || "
    "'%' AND TABLE_NAME LIKE '%' || :methodid || '%'"
)
KINDS, RATES = ("DYS", "DYU", "CP"), {"02": 86400, "01": 1440, "60": 24, "90": 1}
METHODS = ("211", "231", "321", "411", "412", "417")


def data_sql(table, first, last, filters="", plus="+1"):
    """The observation data query for one table, as the package sends it."""
    return (
        f"SELECT * FROM VUDIVO.{table} WHERE STARTDATE>=TO_DATE('{first}','yyyymmdd') "
        f"AND STARTDATE<TO_DATE('{last}','yyyymmdd'){plus}{filters}"
    )


def log_sql(table, first, last, filters=""):
    return data_sql(table, first, last) + " AND EVTID IN (:evt_id)" + filters


@pytest.fixture(scope="module")
def archive_path(tmp_path_factory):
    return build_archive(tmp_path_factory.mktemp("archive") / "network.sqlite3")


@pytest.fixture
def conn(archive_path):
    with connect(archive_path, record=True) as c:
        yield c


def read(conn, sql, params=None):
    return pd.read_sql(sql, con=conn, params=params)


def first_column(conn, sql, params=None):
    return read(conn, sql, params).iloc[:, 0].tolist()


def unpacked(value):
    """The text of a CLOB cell or of a gzip BLOB cell."""
    return value if isinstance(value, str) else gzip.decompress(value.read()).decode()


# ------------------------------------------------------------------ statement shapes


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS", None, ["37001", "37005", "37008", "37011"]),
        (
            "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS",
            None,
            ["37001", "37005", "37008", "37011"],
        ),
        (
            "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS",
            None,
            ["2111", "2112", "2311", "3211", "3212", "4112", "4121", "4171"],
        ),
        (PREFIXES + " WHERE SUBSTR(ITEMID,1,1)=2", None, ["211", "211", "231"]),
        (PREFIXES + " WHERE SUBSTR(ITEMID,1,1)=3", None, ["321", "321"]),
        (PREFIXES + " WHERE SUBSTR(ITEMID,1,1)=4", None, ["411", "412", "417"]),
        (PREFIXES, None, ["211", "211", "411", "412", "321", "321", "231", "417"]),
        ("SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS", None, list(METHODS)),
        (METHOD_LIKE, {"methodname": "水位"}, ["411"]),
        (METHOD_LIKE, {"methodname": "电阻率"}, ["321"]),
        (METHOD_LIKE, {"methodname": "水"}, ["211", "411", "412"]),
        (METHOD_LIKE, {"methodname": ""}, list(METHODS)),  # '' is NULL; || skips it
        (METHOD_LIKE, {"methodname": None}, list(METHODS)),
        (METHOD_LIKE, {"methodname": "wasser"}, []),
        (STATION_LIKE, {"stationname": "郯城"}, ["37005"]),
        (STATION_LIKE, {"stationname": "安"}, ["37001", "37011"]),
        (ITEM_LIKE, {"itemname": "地电阻率"}, ["3211", "3212"]),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('水位','x')", None, ["4112"]),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('NS向倾斜','EW向倾斜')", None, ["2111", "2112"]),
        (
            TABLES,
            {"base_type_id": "DYU", "sample_rate_id": "01", "methodid": "411"},
            ["QZ_411_DYU_01", "QZ_411_DEV_DYU_01"],
        ),
        (TABLES, {"base_type_id": "DYU", "sample_rate_id": "60", "methodid": "412"}, ["QZ_411_412_DYU_60"]),
        (TABLES, {"base_type_id": "CP", "sample_rate_id": "01", "methodid": "321"}, ["QZ_321_CP_01_GZ"]),
        (TABLES, {"base_type_id": "DYS", "sample_rate_id": "02", "methodid": "411"}, ["QZ_411_DYS_02"]),
        (TABLES, {"base_type_id": "DYS", "sample_rate_id": "02", "methodid": "211"}, []),
        (TABLES, {"base_type_id": "dyu", "sample_rate_id": "01", "methodid": "411"}, []),
        (TABLES, {"base_type_id": "DYS", "sample_rate_id": "90", "methodid": "417"}, ["QZ_417_DYS_90"]),
        (LOG_TABLES, {"base_type_id": "DLG", "methodid": "321"}, ["QZ_321_DLG", "QZ_321_DEV_DLG"]),
        (LOG_TABLES, {"base_type_id": "DLG", "methodid": "411"}, ["QZ_411_DLG"]),
    ],
)
def test_statement_returns_what_oracle_would(conn, sql, params, expected):
    assert first_column(conn, sql, params) == expected


def test_catalogue_frames_have_the_dictionary_columns(conn):
    stations = read(conn, "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS")
    points = read(conn, "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS")
    items = read(conn, "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS")
    assert list(stations.columns) == ["STATIONID", "STATIONNAME"]
    assert list(points.columns) == ["STATIONID", "POINTID", "POINTNAME"]
    assert list(items.columns) == ["ITEMID", "ITEMNAME", "UNIT"]
    assert dict(zip(stations.STATIONID, stations.STATIONNAME))["37005"] == "郯城"
    assert ("37005", "h") in set(zip(points.STATIONID, points.POINTID))
    assert items.set_index("ITEMID").loc["4112", "ITEMNAME"] == "水位"
    assert items.UNIT.notna().all()


def test_every_request_finds_only_tables_of_its_rate_and_method(conn):
    """No table matches a request by accident (a rate code inside a method code...)."""
    found = set()
    for kind in KINDS:
        for rate, samples in RATES.items():
            for method in METHODS:
                params = {"base_type_id": kind, "sample_rate_id": rate, "methodid": method}
                names = [t for t in first_column(conn, TABLES, params) if "_DEV_" not in t]
                assert len(names) <= 1, (params, names)
                for name in names:
                    found.add(name)
                    rows = read(conn, f"SELECT * FROM VUDIVO.{name}")
                    assert method in {item[:3] for item in rows.ITEMID}
                    if name != "QZ_411_412_DYU_60":
                        assert {item[:3] for item in rows.ITEMID} == {method}
                    for value in rows.OBSVALUE:
                        text = unpacked(value)
                        assert text == "NULLALL" or len(text.split(" ")) == samples
    data_tables = {
        t
        for t in first_column(conn, "SELECT TABLE_NAME FROM ALL_TABLES")
        if t.startswith("QZ_") and "_DICT_" not in t and "DLG" not in t and "_DEV_" not in t and t != "QZ_GL_LOG"
    }
    assert found == data_tables
    assert {r for r in RATES if any(f"_{r}" in t for t in found)} == set(RATES)
    assert {k for k in KINDS if any(f"_{k}_" in t for t in found)} == set(KINDS)


# ------------------------------------------------------------------ data and log queries


def test_union_data_query_as_the_package_sends_it(conn):
    filters = " AND (STATIONID=37005 OR STATIONID=37008) AND (ITEMID='4112') AND (POINTID='h')"
    sql = " UNION ALL ".join(
        data_sql(t, "20200101", "20200103", filters) for t in ("QZ_411_DYU_01", "QZ_411_412_DYU_60")
    )
    df = read(conn, sql)
    assert list(df.columns) == ["STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"]
    assert pd.api.types.is_datetime64_any_dtype(df.STARTDATE)
    assert len(df) == 6 and set(df.STATIONID) == {"37005"} and set(df.ITEMID) == {"4112"}
    minute, hourly = df.OBSVALUE[:3].tolist(), df.OBSVALUE[3:].tolist()
    assert [len(t.split(" ")) for t in minute] == [1440, 1, 1440]  # day 1 is NULLALL
    assert minute[1] == "NULLALL" and hourly[1] == "NULLALL"
    assert len(hourly[0].split(" ")) == 24


@pytest.mark.parametrize(
    "first, last, plus, days",
    [
        ("20200101", "20200103", "+1", [1, 2, 3]),
        ("20200103", "20200103", "+1", [3]),
        ("20200103", "20200103", "", []),
        ("20200101", "20200103", "", [1, 2]),
        ("20200110", "20200120", "+1", list(range(10, 21))),
        ("20191201", "20191231", "+1", []),
    ],
)
def test_date_bounds_are_inclusive_below_and_exclusive_above(conn, first, last, plus, days):
    df = read(conn, data_sql("QZ_411_CP_90", first, last, plus=plus))
    assert [d.day for d in df.STARTDATE] == days
    assert all(d == dt.datetime(2020, 1, d.day) for d in df.STARTDATE)


@pytest.mark.parametrize(
    "last, stamps",
    [
        ("20200104", ["2020-01-01 00:00:00", "2020-01-03 14:00:00"]),
        ("20200110", ["2020-01-01 00:00:00", "2020-01-03 14:00:00", "2020-01-10 12:00:00"]),
    ],
)
def test_event_log_query_binds_the_event_type(conn, last, stamps):
    sql = " UNION ALL ".join(
        log_sql(t, "20200101", last, " AND (STATIONID=37008) AND (ITEMID='3211')")
        for t in ("QZ_321_DLG", "QZ_321_DEV_DLG")
    )
    df = read(conn, sql, {"evt_id": "313"})
    assert list(df.columns) == ["STARTDATE", "STATIONID", "POINTID", "ITEMID", "EVTID", "EVTCONTENT", "RECORDER"]
    assert [str(s) for s in df.STARTDATE] == stamps * 2
    assert set(df.EVTID) == {313} and list(df.EVTCONTENT) == ["仪器调试"] * len(stamps) + ["测试记录"] * len(stamps)


def test_event_at_the_last_second_of_a_day_belongs_to_that_day(conn):
    sql = log_sql("QZ_411_DLG", "20200105", "20200105")
    assert [str(s) for s in read(conn, sql, {"evt_id": 321}).STARTDATE] == ["2020-01-05 23:59:59"]
    assert read(conn, log_sql("QZ_411_DLG", "20200106", "20200106"), {"evt_id": 321}).empty


@pytest.mark.parametrize(
    "sql, params, count",
    [
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE STATIONID=37005", None, 2),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE STATIONID=37005.0", None, 2),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE STATIONID='37005'", None, 2),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE STATIONID=:s", {"s": 37005}, 2),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE STATIONID='037005'", None, 0),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE STATIONID=37005 OR STATIONID=37008", None, 4),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=4", None, 3),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)='4'", None, 3),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE POINTID='h'", None, 2),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE POINTID=''", None, 0),
        ("SELECT EVTID FROM VUDIVO.QZ_411_DLG WHERE EVTID IN (:evt_id)", {"evt_id": "313"}, 3),
        ("SELECT EVTID FROM VUDIVO.QZ_411_DLG WHERE EVTID IN (:evt_id)", {"evt_id": " 313 "}, 3),
        ("SELECT EVTID FROM VUDIVO.QZ_411_DLG WHERE EVTID IN (:evt_id)", {"evt_id": 313}, 3),
        ("SELECT EVTID FROM VUDIVO.QZ_411_DLG WHERE EVTID IN (:evt_id)", {"evt_id": ""}, 0),
        ("SELECT EVTID FROM VUDIVO.QZ_411_DLG WHERE EVTID IN ('313', 311)", None, 4),
        ("SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%dict%'", None, 0),
        ("SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE 'QZ\\_DICT%'", None, 0),
        ("SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE 'QZ_DICT_ITEM_'", None, 1),
    ],
)
def test_implicit_conversions_and_like_as_in_oracle(conn, sql, params, count):
    assert len(read(conn, sql, params)) == count


LIKE_CASES = [  # value, pattern, matches
    ("QZ_411_DYS_01", "%411%", True),
    ("QZ_411_DYS_01", "%%411%%%", True),
    ("QZ_411_DYS_01", "QZ%", True),
    ("QZ_411_DYS_01", "%01", True),
    ("QZ_411_DYS_01", "%02", False),
    ("QZ_411_DYS_01", "QZ_411_DYS_0_", True),
    ("QZ_411_DYS_01", "QZ_411_DYS_0", False),
    ("QZ_411_DYS_01", "%", True),
    ("", "%", True),
    ("", "_", False),
    ("abcabc", "%abc", True),
    ("abca", "a%b%c%b", False),
    ("abcb", "a%b%c%b", True),
    ("aXbXc", "a_b_c", True),
    ("aba", "%ab%ba%", False),
    ("abba", "%ab%ba%", True),
    ("a\nb", "a_b", True),
    ("a.b", "a.b", True),
    ("axb", "a.b", False),
    ("ab", "a%%b", True),
    ("a", "a%a", False),
    ("aa", "a%a", True),
    ("xQZ_1", "QZ%", False),  # the first piece is anchored at the start
]


@pytest.mark.parametrize("value, pattern, matches", LIKE_CASES)
def test_like_matches_as_oracle(value, pattern, matches):
    assert _oracle_sql.like(value, pattern) is matches


@pytest.mark.parametrize(
    "value, pattern, matches",
    [
        ("a" * 200, "%" * 40 + "Z", False),
        ("a" * 200 + "Z", "%" * 40 + "Z", True),
        ("a" * 200, "%a" * 40 + "%Z", False),
        ("ab" * 100, "%a%b" * 40 + "%", True),
    ],
)
def test_like_with_many_wildcards_answers(value, pattern, matches):
    # A translation of each '%' to '.*' backtracks over every way of placing them before it
    # fails, which no run would live to see: the child is killed after 120 s, a guard
    # against hanging the suite, and the answer is what is checked.
    code = f"from precuro import _oracle_sql; print(_oracle_sql.like({value!r}, {pattern!r}))"
    try:
        child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("LIKE gave no answer in 120 s: the matcher backtracks")
    assert child.stdout.strip() == str(matches), child.stderr


def test_text_that_is_no_number_fails_as_in_oracle(conn):
    sql = "SELECT EVTID FROM VUDIVO.QZ_411_DLG WHERE EVTID IN (:evt_id)"
    with pytest.raises(ArchiveError, match="ORA-01722"):
        conn.cursor().execute(sql, {"evt_id": "abc"})


def test_column_names_are_reported_as_oracle_does(conn):
    df = read(
        conn, "select substr(itemid, 1, 3), stationid from vudivo.qz_dict_stationitems where substr(itemid,1,1) = 3"
    )
    assert list(df.columns) == ["SUBSTR(ITEMID,1,3)", "STATIONID"]
    assert df.values.tolist() == [["321", "37008"], ["321", "37008"]]


@pytest.mark.parametrize("table", ["QZ_321_DYS_60", "QZ_411_DYU_01", "QZ_411_412_DYU_60"])
def test_groups_count_as_plain_pandas_counts_the_rows(conn, table):
    got = read(
        conn,
        "SELECT 7 PART,STATIONID,POINTID,ITEMID,MIN(STARTDATE) FIRSTDAY,MAX(STARTDATE) AS LASTDAY,"
        f"COUNT(DISTINCT TRUNC(STARTDATE)) DAYS,COUNT(*) FROM VUDIVO.{table} "
        "WHERE STARTDATE>=TO_DATE('20200301','yyyymmdd') GROUP BY STATIONID,POINTID,ITEMID",
    )
    rows = read(conn, f"SELECT STATIONID,POINTID,ITEMID,STARTDATE FROM VUDIVO.{table}")
    rows = rows[rows.STARTDATE >= pd.Timestamp("2020-03-01")]
    expected = (
        rows.assign(DAY=rows.STARTDATE.dt.floor("D"))
        .groupby(["STATIONID", "POINTID", "ITEMID"])
        .agg(FIRSTDAY=("STARTDATE", "min"), LASTDAY=("STARTDATE", "max"), DAYS=("DAY", "nunique"), N=("DAY", "size"))
        .reset_index()
        .rename(columns={"N": "COUNT(*)"})
    )
    expected.insert(0, "PART", 7)  # a constant beside the groups, as Oracle allows
    assert len(expected) > 0
    got = got.sort_values(["STATIONID", "POINTID", "ITEMID"], ignore_index=True)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


def test_values_come_back_as_the_oracle_driver_gives_them(conn):
    cur = conn.cursor().execute(data_sql("QZ_411_CP_01_GZ", "20200101", "20200101"))
    assert [d[0] for d in cur.description] == ["STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"]
    ((start, station, point, item, lob),) = cur.fetchall()
    assert start == dt.datetime(2020, 1, 1) and type(start) is dt.datetime
    assert (station, point, item) == ("37005", "h", "4112")
    stored = stored_tables()["QZ_411_CP_01_GZ"].rows[0][4]
    assert lob.read() == stored and lob.read(1, 10) == stored[:10] and lob.size() == len(stored)
    text = gzip.decompress(lob.read()).decode()
    assert len(text.split(" ")) == 1440 and "NULL" not in text
    event = conn.cursor().execute("SELECT EVTID, EVTCONTENT FROM VUDIVO.QZ_411_DLG").fetchone()
    assert type(event[0]) is int and isinstance(event[1], str)
    clob = conn.cursor().execute(data_sql("QZ_411_DYU_90", "20200101", "20200101")).fetchone()
    assert clob[4] == "12.043"


def test_gzip_values_survive_pandas(conn):
    df = read(conn, data_sql("QZ_411_CP_02_GZ", "20200101", "20200102"))
    texts = [gzip.decompress(v.read()).decode() for v in df.OBSVALUE]
    assert [len(t.split(" ")) for t in texts] == [86400, 86400]


def test_chunked_reading(conn):
    chunks = list(pd.read_sql(PREFIXES, con=conn, chunksize=3))
    assert [len(c) for c in chunks] == [3, 3, 2]


# ------------------------------------------------------------------ the network


def test_network_markers_and_values(conn):
    def day_texts(table, item="4112"):
        df = read(conn, data_sql(table, "20200101", "20200110", f" AND (ITEMID='{item}')"))
        return [unpacked(v) for v in df.OBSVALUE]

    raw = day_texts("QZ_411_DYS_01")
    assert raw[1] == "NULLALL" and len(raw) == 10
    tokens = raw[0].split(" ")
    assert tokens[600:610] == ["NULL"] * 10 and tokens[599] != "NULL" and tokens[720] == "99999"
    # the day's level (12.043) with Earth tides of about 0.1 m
    assert all(abs(float(t) - 12.043) < 0.15 for t in tokens if t not in ("NULL", "99999"))
    assert day_texts("QZ_411_DYU_01")[0].split(" ")[720] == "NULL"
    assert "NULL" not in " ".join(day_texts("QZ_411_CP_01_GZ"))
    assert day_texts("QZ_411_DYS_90") == [
        "12.043",
        "NULLALL",
        "12.041",
        "12.040",
        "12.039",
        "NULL",
        "99999",
        "12.038",
        "12.037",
        "12.037",
    ]
    seconds = day_texts("QZ_411_DYU_02")
    assert len(seconds) == 3 and seconds[1] == "NULLALL" and len(seconds[0].split(" ")) == 86400
    assert set(day_texts("QZ_411_DEV_DYU_01")[0].split(" ")) == {"-1.000"}


def test_resistivity_has_hourly_readings_below_and_above_8(conn):
    df = read(conn, data_sql("QZ_321_CP_60", "20200101", "20200110", " AND (STATIONID=37008) AND (POINTID='2')"))
    assert (df.STATIONID + df.POINTID == "370082").all()
    for item in ("3211", "3212"):
        values = [float(v) for t in df[df.ITEMID == item].OBSVALUE for v in t.split(" ")]
        assert min(values) < 8 <= max(values) and all(7 < v < 11 for v in values)


# Slow (about 20 s): the sample network is generated twice and built into two archives,
# whose dumps are compared row by row.
@pytest.mark.slow
def test_network_is_deterministic(tmp_path):
    assert sample_network() == sample_network()
    one, two = build_archive(tmp_path / "one"), build_archive(tmp_path / "two")
    dumps = []
    for path in (one, two):
        db = sqlite3.connect(path)
        dumps.append(list(db.iterdump()))
        db.close()
    assert dumps[0] == dumps[1]


def test_span_follows_start_and_days():
    tables = {t.name: t for t in sample_network("2021-03-30", 3)}
    assert [r[0] for r in tables["QZ_411_CP_90"].rows] == [
        dt.datetime(2021, 3, 30),
        dt.datetime(2021, 3, 31),
        dt.datetime(2021, 4, 1),
    ]
    assert len(tables["QZ_411_DYS_02"].rows) == 3
    assert all(r[0] < dt.datetime(2021, 4, 2) for r in tables["QZ_321_DLG"].rows)


# ------------------------------------------------------------------ recording, errors


def test_recording_keeps_statements_and_params_as_received(archive_path):
    with connect(archive_path, record=True) as conn:
        read(conn, PREFIXES)
        read(conn, METHOD_LIKE, {"methodname": "水位"})
        with pytest.raises(read_error(ArchiveError), match="only SELECT"):
            read(conn, "DELETE FROM VUDIVO.QZ_DICT_ITEMS")
        assert conn.statements == [
            (PREFIXES, None),
            (METHOD_LIKE, {"methodname": "水位"}),
            ("DELETE FROM VUDIVO.QZ_DICT_ITEMS", None),
        ]
    with connect(archive_path) as conn:
        read(conn, PREFIXES)
        assert conn.statements is None


@pytest.mark.parametrize(
    "sql, params, message",
    [
        ("DELETE FROM VUDIVO.QZ_DICT_STATIONS", None, "only SELECT"),
        ("INSERT INTO VUDIVO.QZ_DICT_STATIONS VALUES ('1','x')", None, "only SELECT"),
        ("SELECT NVL(ITEMID,'x') FROM VUDIVO.QZ_DICT_ITEMS", None, "unsupported function NVL"),
        ("SELECT * FROM VUDIVO.NO_SUCH_TABLE", None, "ORA-00942"),
        ("SELECT * FROM QZ_DICT_ITEMS", None, "ORA-00942"),
        ("SELECT NOPE FROM VUDIVO.QZ_DICT_ITEMS", None, "ORA-00904"),
        ("SELECT DISTINCT ITEMID FROM VUDIVO.QZ_DICT_ITEMS", None, "DISTINCT"),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS ORDER BY ITEMID", None, "'ORDER'"),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS; DROP TABLE X", None, "';'"),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE %s ", None, "'%'"),
        ("SELECT TABLE_NAME FROM information_schema.tables", None, "ORA-00942"),
        (STATION_LIKE, None, "ORA-01008"),
        (STATION_LIKE, {"stationname": "郯城", "other": 1}, "ORA-01036"),
        (STATION_LIKE, ["郯城"], "mapping"),
        (data_sql("QZ_411_CP_90", "20200101", "20200101", " AND ()"), None, "')'"),
        (data_sql("QZ_411_CP_90", "20201301", "20201301"), None, "ORA-01861"),
        ("SELECT * FROM VUDIVO.QZ_411_CP_90 WHERE STARTDATE>=TO_DATE('2020-01-01','yyyy-mm-dd')", None, "date format"),
        ("SELECT * FROM VUDIVO.QZ_411_CP_90 WHERE STARTDATE >= 20200101", None, "ORA-00932"),
        ("SELECT * FROM VUDIVO.QZ_411_CP_90 WHERE OBSVALUE = '12.345'", None, "ORA-00932"),
        ("SELECT * FROM VUDIVO.QZ_411_DLG UNION ALL SELECT * FROM VUDIVO.QZ_411_CP_90", None, "ORA-01789"),
        ("SELECT * FROM VUDIVO.QZ_411_CP_01_GZ UNION ALL SELECT * FROM VUDIVO.QZ_411_CP_90", None, "ORA-01790"),
        ("SELECT * FROM VUDIVO.QZ_411_CP_90 UNION SELECT * FROM VUDIVO.QZ_411_CP_90", None, "expected ALL"),
        ("SELECT ITEMID,COUNT(*) FROM VUDIVO.QZ_DICT_ITEMS", None, "ORA-00937"),
        ("SELECT ITEMID,UNIT,COUNT(*) FROM VUDIVO.QZ_DICT_ITEMS GROUP BY ITEMID", None, "ORA-00979"),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS GROUP BY NOPE", None, "ORA-00904"),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE COUNT(*) > 1", None, "ORA-00934"),
        ("SELECT MIN(MAX(ITEMID)) FROM VUDIVO.QZ_DICT_ITEMS", None, "ORA-00934"),
        ("SELECT MAX(OBSVALUE) FROM VUDIVO.QZ_411_CP_01_GZ", None, "ORA-00932"),
        ("SELECT ITEMID AS FROM VUDIVO.QZ_DICT_ITEMS", None, "expected an alias"),
        ("SELECT TRUNC(ITEMID) FROM VUDIVO.QZ_DICT_ITEMS", None, "only of dates"),
    ],
)
def test_unsupported_statements_are_rejected_clearly(conn, sql, params, message):
    with pytest.raises(ArchiveError, match=r"in statement: ") as caught:
        conn.cursor().execute(sql, params)
    assert message in str(caught.value)
    with pytest.raises(read_error(ArchiveError), match=re.escape(message)) as read_failed:
        read(conn, sql, params)
    assert type(refusal(read_failed.value)) is ArchiveError


def test_closed_connection_refuses_work(archive_path):
    conn = connect(archive_path)
    conn.close()
    with pytest.raises(ArchiveError, match="closed"):
        conn.cursor()
    # pandas asks for a cursor before its own error handling: every release lets this through
    with pytest.raises(ArchiveError, match="^the archive connection is closed$"):
        read(conn, PREFIXES)


def test_connection_serves_many_reads_and_ignores_commit(conn):
    for _ in range(3):
        assert len(read(conn, PREFIXES)) == 8
        conn.commit()
        conn.rollback()


DUTY_LOG = "\n".join(
    [
        "SELECT",
        " " * 16 + "LOGPERSONONDUTY,",
        " " * 16 + "LOGCHECKER,",
        " " * 16 + "LOGINSTRSTATUS,",
        " " * 16 + "LOGDATACOLLECT",
        " " * 12 + "FROM",
        " " * 16 + "VUDIVO.QZ_GL_LOG",
        " " * 12 + "WHERE",
        " " * 16 + "LOGUNIT = 'ZQ'",
        " " * 12 + "AND LOGDATE >= TRUNC (SYSDATE - 1)",
    ]
)


@pytest.fixture(scope="module")
def three_days(tmp_path_factory):
    """The network of 2020-01-01 .. 2020-01-03: the duty log of unit ZQ at 08:00 each day."""
    return build_archive(tmp_path_factory.mktemp("days") / "three.sqlite3", sample_network("2020-01-01", 3))


@pytest.mark.parametrize(
    "clock",
    [
        "00:00:00",
        "07:59:59",
        "08:00:00",
        "08:00:01",  # without TRUNC, only the entry of the 3rd would be left from here on
        "23:59:59",
    ],
)
def test_trunc_sysdate_selects_from_yesterday_on(three_days, monkeypatch, clock):
    monkeypatch.setattr(archive, "now", lambda: dt.datetime.fromisoformat(f"2020-01-03 {clock}"))
    with connect(three_days) as conn:
        df = read(conn, DUTY_LOG)
    assert list(df.columns) == ["LOGPERSONONDUTY", "LOGCHECKER", "LOGINSTRSTATUS", "LOGDATACOLLECT"]
    # The entries of the 2nd (the NULLALL day: a fault, data missing) and of the 3rd.
    assert df.values.tolist() == [["王芳", "张伟", "故障", "缺数"], ["李明", "张伟", "正常", "完整"]]


def test_sysdate_is_the_local_time_of_each_statement(three_days, monkeypatch):
    moments = iter([dt.datetime(2020, 1, 3, 9), dt.datetime(2020, 1, 3, 7)])
    monkeypatch.setattr(archive, "now", lambda: next(moments))
    sql = DUTY_LOG.replace("TRUNC (SYSDATE - 1)", "SYSDATE - 1")
    with connect(three_days) as conn:
        # at 09:00 on the 3rd only the entry of the 3rd is less than a day old; at 07:00 that
        # of the 2nd is too
        assert [len(read(conn, sql)), len(read(conn, sql))] == [1, 2]


def test_an_unclosed_connection_is_freed_with_its_file(archive_path):
    def open_files():
        if not os.path.isdir("/proc/self/fd"):
            return []
        names = []
        for fd in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                names.append(os.readlink(os.path.join("/proc/self/fd", fd)))
        return [n for n in names if n == os.path.realpath(archive_path)]

    before = open_files()
    conn = connect(archive_path, record=True)
    read(conn, "SELECT EVTID FROM VUDIVO.QZ_411_DLG WHERE EVTID IN (:evt_id)", {"evt_id": "313"})
    gone = weakref.ref(conn)
    with warnings.catch_warnings():
        # Python 3.13 names an unclosed sqlite3 connection when it is freed, as it does a file.
        warnings.simplefilter("ignore", ResourceWarning)
        del conn
        gc.collect()
    assert gone() is None
    assert open_files() == before


# ------------------------------------------------------------------ building and defaults


def test_build_replaces_a_file_and_stores_empty_text_as_null(tmp_path):
    path = tmp_path / "custom.sqlite3"
    path.write_bytes(b"not a database")
    tables = [Table("QZ_DICT_STATIONS", (("STATIONID", "TEXT"), ("STATIONNAME", "TEXT")), [("1", ""), ("2", "b")])]
    assert build_archive(path, tables) == str(path)
    with connect(path) as conn:
        sql = "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS"
        assert conn.cursor().execute(sql).fetchall() == [("1", None), ("2", "b")]
        # pandas 3 holds the missing text of its str columns as NaN, earlier releases as None.
        assert read(conn, sql).STATIONNAME.isna().tolist() == [True, False]
        assert first_column(conn, "SELECT TABLE_NAME FROM ALL_TABLES") == ["QZ_DICT_STATIONS"]
    assert os.listdir(tmp_path) == ["custom.sqlite3"]


def test_build_rejects_a_bad_network(tmp_path):
    with pytest.raises(ValueError):
        build_archive(tmp_path / "bad", [Table("QZ_X", (("A", "VARCHAR"),), [])])
    with pytest.raises(TypeError):
        build_archive(tmp_path / "bad", [Table("QZ_X", (("A", "DATE"),), [("2020-01-01",)])])
    assert os.listdir(tmp_path) == []


# Slow (about 5 s): the whole sample archive is built into a fresh cache folder, as on a
# user's first call (the session's own cache is what is left out on purpose).
@pytest.mark.slow
def test_default_archive_is_built_once_in_the_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    builds = []
    real_build = archive.build_archive
    monkeypatch.setattr(archive, "build_archive", lambda *a: builds.append(a) or real_build(*a))
    path = archive.default_archive()
    assert os.path.dirname(path) == str(tmp_path / "precuro") and os.path.isfile(path)
    assert archive.default_archive() == path and len(builds) == 1
    assert os.listdir(tmp_path / "precuro") == [os.path.basename(path)]
    with connect() as conn:
        assert conn.path == path
        assert first_column(conn, STATION_LIKE, {"stationname": "郯城"}) == ["37005"]
    assert len(builds) == 1
