"""fetching_data on the sample network: the statements it sends and the frames it returns."""

import datetime as dt
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from archive_fixtures import CATALOGUE_STATEMENT, data_statements, statements_of, stored_rows, stored_series
from precuro import archive, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

WATER = ("水位", "郯城")  # method 411, station 37005, point "h"; items 4112 and 4121 there
SPLIT_COLUMNS = ["STATIONID", "ITEMID", "OBSVALUE"]


def fetch(conn, first, last, methodname, stationname, data_type, base_type, **options):
    return fetching.fetching_data(conn, first, last, methodname, stationname, data_type, base_type, **options)


def printed(capsys):
    return capsys.readouterr().out.splitlines()


def searched_methods(conn):
    return [params["methodid"] for _, params in statements_of(conn, CATALOGUE_STATEMENT)]


def test_statements_for_one_table_one_station_one_item_and_a_point(conn, capsys):
    fetch(conn, "20200101", "20200107", *WATER, "分钟值", "预处理库", itemname="水位", pointid="h")
    assert conn.statements == [
        (
            "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'",
            {"methodname": "水位"},
        ),
        (
            "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%' || :stationname || '%'",
            {"stationname": "郯城"},
        ),
        ("SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'", {"itemname": "水位"}),
        (
            "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' AND "
            "TABLE_NAME LIKE '%' || :sample_rate_id || '%' AND TABLE_NAME LIKE '%' || :methodid || '%'",
            {"base_type_id": "DYU", "sample_rate_id": "01", "methodid": "411"},
        ),
        (
            "SELECT * FROM VUDIVO.QZ_411_DYU_01 WHERE STARTDATE>=TO_DATE('20200101','yyyymmdd') AND "
            "STARTDATE<TO_DATE('20200107','yyyymmdd')+1 AND (STATIONID=37005) AND (ITEMID='4112') AND "
            "(POINTID='h')",
            None,
        ),
    ]
    assert printed(capsys) == ["fetching data...", "splitting data...", "data fetched..."]


@pytest.mark.parametrize(
    "data_type, base_type, codes",
    [
        ("秒钟值", "原始库", ("DYS", "02")),
        ("秒值", "产品库", ("CP", "02")),
        ("分钟值", "原始库", ("DYS", "01")),
        ("分值", "预处理库", ("DYU", "01")),
        ("小时值", "产品库", ("CP", "60")),
        ("整点值", "原始库", ("DYS", "60")),
        ("日均值", "预处理库", ("DYU", "90")),
        ("日值", "产品库", ("CP", "90")),
    ],
)
def test_table_discovery_binds_kind_rate_and_each_method_code(conn, data_type, base_type, codes):
    fetch(conn, "20200101", "20200101", "形变", "全部", data_type, base_type)
    binds = [params for _, params in statements_of(conn, CATALOGUE_STATEMENT)]
    assert [list(b.items()) for b in binds] == [
        [("base_type_id", codes[0]), ("sample_rate_id", codes[1]), ("methodid", m)] for m in ("211", "231")
    ]


@pytest.mark.parametrize(
    "methodname, methods",
    [
        ("形变", ["211", "231"]),
        ("电磁", ["321"]),
        ("流体", ["411", "412"]),  # 4171 gives 417, which is never searched
        ("全部", ["211", "411", "412", "321", "231"]),  # first appearance in the station items
        ("", ["211", "231", "321", "411", "412"]),  # every method name holds the empty text
        ("水", ["211", "411", "412"]),
    ],
)
def test_method_codes_of_discipline_labels_and_name_parts(conn, methodname, methods):
    fetch(conn, "20200101", "20200101", methodname, "全部", "日值", "产品库")
    assert searched_methods(conn) == methods


@pytest.mark.parametrize(
    "methodname, data_type, statements, lines",
    [
        # the only method found is 417; the method names are read, and contain the name
        (
            "气氡",
            "日值",
            2,
            [
                "methodname '气氡' names method 417 only, whose tables precuro.fetching never searches; "
                "precuro.dualsource.fetching_data reads them"
            ],
        ),
        ("水平摆", "秒值", 2, []),  # method 211 has no second tables
        ("没有这种方法", "日值", 2, ["methodname '没有这种方法' matches no method; no method name is close to it"]),
    ],
)
def test_no_table_prints_and_returns_none(conn, capsys, methodname, data_type, statements, lines):
    assert fetch(conn, "20200101", "20200102", methodname, "全部", data_type, "原始库") is None
    assert printed(capsys) == ["fetching data...", "no table name selected!", *lines]
    assert len(conn.statements) == statements
    assert "417" not in searched_methods(conn)


def test_tables_marked_dev_are_never_read(conn):
    df = fetch(conn, "20200101", "20200102", *WATER, "分钟值", "预处理库")
    ((sql, binds),) = statements_of(conn, CATALOGUE_STATEMENT)
    catalogue = pd.read_sql(sql, con=conn, params=binds)
    assert sorted(catalogue["TABLE_NAME"]) == ["QZ_411_DEV_DYU_01", "QZ_411_DYU_01"]
    assert all("_DEV_" not in sql for sql in data_statements(conn))
    assert not (df["OBSVALUE"] == -1).any()  # every sample of the DEV table is -1


def test_a_table_matching_two_method_codes_is_read_twice(conn):
    df = fetch(conn, "20200101", "20200101", "流体", "郯城", "小时值", "预处理库", my_split_lines=False)
    (sql,) = data_statements(conn)
    assert sql.count("FROM VUDIVO.QZ_411_412_DYU_60 ") == 2
    assert len(df) == 2 * 2  # two series of one day, each twice


@pytest.mark.parametrize(
    "data_type, base_type, gzip_flag, table, first, last",
    [
        ("秒值", "预处理库", False, "QZ_411_DYU_02", "20200101", "20200102"),  # day 2 stored as NULLALL
        ("秒钟值", "产品库", True, "QZ_411_CP_02_GZ", "20200101", "20200102"),
        ("分钟值", "原始库", False, "QZ_411_DYS_01", "20200101", "20200103"),  # NULLALL, NULL and 99999
        ("分值", "产品库", True, "QZ_411_CP_01_GZ", "20200102", "20200104"),
        ("小时值", "预处理库", False, "QZ_411_412_DYU_60", "20200101", "20200110"),
        ("整点值", "产品库", True, "QZ_411_CP_60", "20200103", "20200105"),  # hourly values are never gzip
        # Values are read by what they hold, whatever gzip_flag says.
        ("秒钟值", "产品库", False, "QZ_411_CP_02_GZ", "20200101", "20200102"),
        ("分值", "产品库", False, "QZ_411_CP_01_GZ", "20200102", "20200104"),
        ("分钟值", "原始库", True, "QZ_411_DYS_01", "20200101", "20200103"),
        ("日均值", "原始库", False, "QZ_411_DYS_90", "20200101", "20200110"),  # NULLALL, NULL and 99999
    ],
)
def test_split_samples_equal_what_the_network_stored(conn, data_type, base_type, gzip_flag, table, first, last):
    seconds = {"秒": 1, "分": 60, "小": 3600, "整": 3600, "日": 86400}[data_type[0]]
    df = fetch(conn, first, last, "水位", "郯城", data_type, base_type, itemname=["水位"], gzip_flag=gzip_flag)
    assert df.index.name == "STARTDATE" and list(df.columns) == SPLIT_COLUMNS
    assert df["OBSVALUE"].dtype == np.float32 and df.index.is_monotonic_increasing
    ((key, expected),) = stored_series(table, first, last, seconds, items={"4112"}).items()
    assert key == ("37005h", "4112")
    assert (df["STATIONID"] == "37005h").all() and (df["ITEMID"] == "4112").all()
    pd.testing.assert_series_equal(
        df["OBSVALUE"], expected, check_names=False, check_freq=False, check_index_type=False
    )


@pytest.mark.parametrize(
    "data_type, empty_day",
    [
        ("分钟值", " ".join(["NULL"] * 1440)),
        ("日值", "NULL"),
    ],
)
def test_unsplit_rows_are_sorted_day_texts_with_empty_days_expanded(conn, capsys, data_type, empty_day):
    df = fetch(conn, "20200101", "20200103", "全部", "全部", data_type, "原始库", my_split_lines=False)
    assert printed(capsys) == [
        "fetching data...",
        "data fetched...",
        "method 417 was not searched: precuro.fetching never reads its tables; precuro.dualsource.fetching_data does",
    ]
    assert list(df.columns) == ["STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"] and df.index.name is None
    keys = list(zip(df["ITEMID"], df["STATIONID"], df["STARTDATE"]))
    assert keys == sorted(keys) and len(keys) == 7 * 3  # seven series, 417 not read

    # each row keeps the label it had in the query result
    (sql,) = data_statements(conn)
    raw = pd.read_sql(sql, con=conn)
    assert not raw.index.equals(df.index)  # the query lists method 411 before 231
    assert (raw.loc[df.index, "STATIONID"] + raw.loc[df.index, "POINTID"]).tolist() == df["STATIONID"].tolist()
    for label, day, _station, item, text in df.itertuples():
        stored = raw.at[label, "OBSVALUE"]
        assert text == (empty_day if stored == "NULLALL" else stored)
        assert (raw.at[label, "STARTDATE"], raw.at[label, "ITEMID"]) == (day, item)
    assert (df["OBSVALUE"] == empty_day).sum() == 7  # day 2 of every series


@pytest.mark.parametrize("my_split_lines", [False, True])
def test_a_station_with_two_points_comes_series_by_series(two_points_path, my_split_lines):
    with archive.connect(two_points_path) as conn:
        df = fetch(conn, "20200101", "20200103", *WATER, "日值", "预处理库", my_split_lines=my_split_lines)
    times = df["STARTDATE"] if not my_split_lines else df.index.to_series()
    if my_split_lines:  # in time order, the two points' samples of one time side by side
        assert list(df["STATIONID"]) == ["37005g", "37005h"] * 3
        assert times.is_monotonic_increasing
    else:  # the series one after the other, each in day order: points in their order
        assert list(df["STATIONID"]) == ["37005g"] * 3 + ["37005h"] * 3
        assert list(times) == list(pd.date_range("2020-01-01", periods=3)) * 2
    if my_split_lines:
        values = df["OBSVALUE"].to_numpy("float64")
    else:  # one token a day
        values = np.array([np.nan if t in ("NULL", "99999") else float(t) for t in df["OBSVALUE"]])
    g, h = (values[0::2], values[1::2]) if my_split_lines else (values[:3], values[3:])
    np.testing.assert_allclose(g[~np.isnan(h)], h[~np.isnan(h)] + 1000, rtol=1e-6)


def test_compressed_day_texts_come_back_decoded_when_not_split(conn):
    df = fetch(conn, "20200101", "20200102", *WATER, "分钟值", "产品库", gzip_flag=True, my_split_lines=False)
    stored = stored_rows("QZ_411_CP_01_GZ", "20200101", "20200102")
    assert list(zip(df["STARTDATE"], df["STATIONID"], df["ITEMID"], df["OBSVALUE"])) == stored


def test_plain_day_texts_asked_for_decoded_come_back_as_stored(conn):
    kept = fetch(conn, "20200101", "20200103", *WATER, "分钟值", "原始库", my_split_lines=False)
    asked = fetch(conn, "20200101", "20200103", *WATER, "分钟值", "原始库", gzip_flag=True, my_split_lines=False)
    pd.testing.assert_frame_equal(asked, kept)
    assert not kept.empty


def test_split_lines_receives_the_four_lower_case_columns(conn, monkeypatch):
    received = []

    class Recorder:
        @staticmethod
        def split_lines(df, sample_by_seconds):
            received.append((df.copy(), sample_by_seconds))
            return df

    monkeypatch.setattr(fetching, "tsc", Recorder)
    fetch(conn, "20200101", "20200102", *WATER, "分值", "原始库", itemname="水位")
    ((df, rate),) = received
    assert rate == 60 and type(rate) is int
    assert list(df.columns) == ["startdate", "stationid", "itemid", "obsvalue"]
    assert df.index.is_unique and df["stationid"].tolist() == ["37005h", "37005h"]
    assert df["obsvalue"].iloc[1] == " ".join(["NULL"] * 1440)


@pytest.mark.parametrize("my_split_lines, gzip_flag", [(True, True), (True, False), (False, False)])
def test_no_rows_in_range_returns_an_empty_frame(conn, capsys, my_split_lines, gzip_flag):
    df = fetch(
        conn, "20190101", "20190131", *WATER, "分钟值", "产品库", gzip_flag=gzip_flag, my_split_lines=my_split_lines
    )
    assert df.empty and list(df.columns) == ["STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"]
    assert printed(capsys) == [
        "fetching data...",
        "data fetched...",
        "the request's series have no row from 2019-01-01 to 2019-01-31 in QZ_411_CP_01_GZ",
    ]


@pytest.mark.parametrize(
    "startdate, enddate, bounds, days",
    [
        ("20200103", "20200104", ("20200103", "20200104"), ["2020-01-03", "2020-01-04"]),
        (pd.Timestamp("2020-01-05 13:00"), dt.date(2020, 1, 5), ("20200105", "20200105"), ["2020-01-05"]),
        ("2020-01-09", dt.datetime(2020, 1, 10, 23, 59), ("20200109", "20200110"), ["2020-01-09", "2020-01-10"]),
    ],
)
def test_whole_days_from_first_to_last_included(conn, startdate, enddate, bounds, days):
    df = fetch(conn, startdate, enddate, *WATER, "日值", "产品库", itemname="水位")
    (sql,) = data_statements(conn)
    assert (f"STARTDATE>=TO_DATE('{bounds[0]}','yyyymmdd') AND STARTDATE<TO_DATE('{bounds[1]}','yyyymmdd')+1") in sql
    assert df.index.strftime("%Y-%m-%d").tolist() == days


@pytest.mark.skipif(int(pd.__version__.split(".")[0]) < 2, reason="pandas 1 holds nanosecond times only")
@pytest.mark.parametrize(
    "startdate, digits",
    [
        (np.datetime64("0001-01-01"), "00010101"),
        (np.datetime64("0099-06-15T12:00"), "00990615"),
        (np.datetime64("0999-12-31"), "09991231"),
    ],
)
def test_a_day_before_the_year_1000_is_written_in_eight_digits(conn, startdate, digits):
    # The C library's strftime writes such a year short: "10101" for the first
    # day of the year 1, which 'yyyymmdd' reads as another day or refuses.
    assert fetching._plan(conn, startdate, "20200102", *WATER, "日值", "产品库").startdate == digits
    conn.statements.clear()
    fetch(conn, startdate, "20200102", *WATER, "日值", "产品库", itemname="水位")
    (sql,) = data_statements(conn)
    assert f"STARTDATE>=TO_DATE('{digits}','yyyymmdd') AND STARTDATE<TO_DATE('20200102','yyyymmdd')+1" in sql


@pytest.mark.parametrize(
    "pointid, clause",
    [
        ("h", " AND (POINTID='h')"),
        ("h') OR ('1'='1", " AND (POINTID='h'') OR (''1''=''1')"),
    ],
)
def test_point_text_is_one_literal(conn, pointid, clause):
    df = fetch(conn, "20200101", "20200101", *WATER, "日值", "产品库", pointid=pointid)
    (sql,) = data_statements(conn)
    assert sql.endswith(clause)
    assert len(df) == (1 if pointid == "h" else 0)


@pytest.mark.filterwarnings("ignore:itemname. 1 of 2 names matches no item:UserWarning")
@pytest.mark.parametrize(
    "names, in_list, items",
    [
        (["水位", "水温"], "'水位','水温'", ["4112", "4121"]),
        (["水位", "x') OR ITEMNAME LIKE ('%"], "'水位','x'') OR ITEMNAME LIKE (''%'", ["4112"]),
    ],
)
def test_item_list_names_are_exact_literals_and_the_list_is_left_alone(conn, names, in_list, items):
    given = list(names)
    first = fetch(conn, "20200101", "20200101", "流体", "郯城", "日值", "产品库", itemname=given)
    second = fetch(conn, "20200101", "20200101", "流体", "郯城", "日值", "产品库", itemname=given)
    assert given == names
    item_queries = statements_of(conn, "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS")
    assert item_queries == [(f"SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ({in_list})", None)] * 2
    pd.testing.assert_frame_equal(first, second)
    assert sorted(set(first["ITEMID"])) == items


@pytest.mark.parametrize(
    "options, error, statements",
    [
        ({"itemname": ("水位",)}, UnboundLocalError, 3),  # neither text nor list: no item filter
        ({"pointid": None}, TypeError, 3),  # a false point other than the empty text
        ({"pointid": 5}, TypeError, 2),
        ({"itemname": ["水位", 4112]}, TypeError, 2),
    ],
)
def test_arguments_of_other_types_fail_without_reading_data(conn, options, error, statements):
    with pytest.raises(error):
        fetch(conn, "20200101", "20200101", *WATER, "日值", "产品库", **options)
    assert len(conn.statements) == statements and not data_statements(conn)


def test_the_connection_pandas_reads_day_texts_through_cannot_be_made_half():
    # pandas reads the day texts through a connection and cursors of the package's
    # own; a `pd` rebound on the module sees them. Made by __new__ alone, their
    # methods read memory nothing was written to.
    code = """
import types, warnings
import pandas
from precuro import archive, fetching

warnings.simplefilter("ignore")
seen = []
shim = types.ModuleType("pandas")
shim.__dict__.update(pandas.__dict__)

def read_sql(sql, con, **kwargs):
    seen.append(con)
    return pandas.read_sql(sql, con, **kwargs)

shim.read_sql = read_sql
fetching.pd = shim
fetching.fetching_data(archive.connect(), "20200101", "20200101", "水位", "郯城", "分钟值", "预处理库")
holder = seen[-1]
for kind in (type(holder), type(holder.cursor())):
    for new in (kind.__new__, kind.__mro__[1].__new__):
        try:
            print(new(kind).cursor())
        except TypeError as error:
            print(error)
"""
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-4:] == [
        "cannot create 'connection' instances",
        "pybind11_object.__new__(connection) is not safe, use connection.__new__()",
        "cannot create 'cursor' instances",
        "pybind11_object.__new__(cursor) is not safe, use cursor.__new__()",
    ]
