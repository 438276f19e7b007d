"""precuro.dualsource.fetching_data against the MariaDB copy of the network."""

import datetime as dt
import gzip

import numpy as np
import pandas as pd
import pymysql
import pytest
from sqlalchemy import create_engine
from sqlalchemy.engine import URL
from sqlalchemy.pool import NullPool

from archive_fixtures import stored_tables
from precuro import archive, dualsource, fetching
from read_errors import read_error, refusal

NETWORK = stored_tables()

METHODS_BY_NAME = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE %s "
STATIONS_BY_NAME = "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE %s "
ITEMS_BY_NAME = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE %s "
TABLE_SEARCH = (
    "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE %s "
    "AND TABLE_NAME LIKE %s AND TABLE_NAME LIKE %s "
)
FLUID = "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=4"
DEFORMATION = "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=2"


NO_BACKSLASH_ESCAPES = "NO_BACKSLASH_ESCAPES"


@pytest.fixture
def conn(mariadb, request):
    """A connection as the test user; parametrized indirectly, in that SQL mode."""
    with mariadb.connect() as connection:
        sql_mode = getattr(request, "param", None)
        if sql_mode is not None:
            with connection.cursor() as cur:
                cur.execute(f"SET SESSION sql_mode = '{sql_mode}'")
        yield connection


@pytest.fixture
def sent(mariadb, conn):
    """The statements the server receives from `conn` from now on (trailing blanks gone)."""
    mark = mariadb.mark()
    return lambda: mariadb.statements_since(mark, connection=conn)


class RecordingPandas:
    """pandas, with every read_sql call kept as (statement, params)."""

    def __init__(self):
        self.reads = []

    def read_sql(self, sql, con, params=None):
        self.reads.append((sql, params))
        return pd.read_sql(sql, con=con, params=params)

    def __getattr__(self, name):
        return getattr(pd, name)


def search(*codes):
    return "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE " + " AND TABLE_NAME LIKE ".join(
        f"'%%{code}%%'" for code in codes
    )


def data(tables, first, last, filters):
    return " UNION ALL ".join(
        f"SELECT * FROM VUDIVO.{t} WHERE STARTDATE >= {first} AND STARTDATE <= {last}{filters}" for t in tables
    )


@pytest.mark.parametrize(
    "request_args, expected",
    [
        pytest.param(
            ("2020-01-01", dt.datetime(2020, 1, 3, 17, 30), "水位", "郯城", "分钟值", "预处理库"),
            [
                "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%%水位%%'",
                "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%%郯城%%'",
                search("DYU", "01", "411"),  # finds QZ_411_DEV_DYU_01 as well, never read
                data(["QZ_411_DYU_01"], 20200101, 20200103, " AND (STATIONID=37005)"),
            ],
            id="method-name-one-station",
        ),
        pytest.param(
            ("20200102", "20200102", "流体", "全部", "整点值", "预处理库", ["水位", "水温"], False, True, "h"),
            [
                FLUID,
                "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('水位','水温')",
                search("DYU", "60", "411"),
                search("DYU", "60", "412"),
                search("DYU", "60", "417"),
                data(
                    ["QZ_411_412_DYU_60", "QZ_411_412_DYU_60", "QZ_417_DYU_60"],
                    20200102,
                    20200102,
                    " AND (ITEMID='4112' OR ITEMID='4121') AND (POINTID='h')",
                ),
            ],
            id="discipline-item-list-point-417-searched-shared-table-twice",
        ),
        pytest.param(
            ("2020-01-05", "2020-01-06", "形变", "安", "日值", "产品库", "倾斜"),
            [
                DEFORMATION,
                "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%%安%%'",
                "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%%倾斜%%'",
                search("CP", "90", "211"),
                search("CP", "90", "231"),
                data(
                    ["QZ_211_CP_90", "QZ_231_CP_90"],
                    20200105,
                    20200106,
                    " AND (STATIONID=37001 OR STATIONID=37011) AND (ITEMID='2111' OR ITEMID='2112')",
                ),
            ],
            id="two-stations-item-part-repeated-codes-once",
        ),
    ],
)
# Ordinary values read the same in either mode: so do the statements.
@pytest.mark.parametrize(
    "conn", [None, NO_BACKSLASH_ESCAPES], indirect=True, ids=["default-mode", "no-backslash-escapes"]
)
def test_server_receives_the_statements_of_the_request(conn, sent, request_args, expected):
    dualsource.fetching_data(conn, *request_args)
    assert sent() == expected


def test_name_queries_get_a_one_element_list_and_the_table_search_a_list(conn, monkeypatch):
    recorder = RecordingPandas()
    monkeypatch.setattr(dualsource, "pd", recorder)
    dualsource.fetching_data(conn, "2020-01-01", "2020-01-01", "水位", "郯城", "秒值", "原始库", "水位")
    assert recorder.reads == [
        (METHODS_BY_NAME, ["%%水位%%"]),
        (STATIONS_BY_NAME, ["%%郯城%%"]),
        (ITEMS_BY_NAME, ["%%水位%%"]),
        (TABLE_SEARCH, ["%%DYS%%", "%%02%%", "%%411%%"]),
        (data(["QZ_411_DYS_02"], 20200101, 20200101, " AND (STATIONID=37005) AND (ITEMID='4112')"), None),
    ]


def expected_samples(table, item, first, last, seconds):
    """The split frame of one series of the network's DYU tables, built by hand."""
    per_day = 86400 // seconds
    times, values, station = [], [], None
    for start, station_id, point, item_id, text in NETWORK[table].rows:
        if item_id != item or not first <= start <= last:
            continue
        if isinstance(text, bytes):  # a compressed table
            text = gzip.decompress(text).decode()
        station = station_id + point
        tokens = ["NULL"] * per_day if text == "NULLALL" else text.split(" ")
        times += [start + dt.timedelta(seconds=k * seconds) for k in range(per_day)]
        values += [np.nan if token == "NULL" else float(token) for token in tokens]
    index = pd.DatetimeIndex(times, name="STARTDATE", dtype="datetime64[ns]")
    return pd.DataFrame(
        {"STATIONID": station, "ITEMID": item, "OBSVALUE": np.array(values, dtype="float32")}, index=index
    )


def test_minute_data_split_into_float32_samples_with_empty_day_as_nan(conn, capsys):
    df = dualsource.fetching_data(conn, "2020-01-01", "2020-01-03", "水位", "郯城", "分钟值", "预处理库", "水位")
    expected = expected_samples("QZ_411_DYU_01", "4112", dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 3), 60)
    pd.testing.assert_frame_equal(df, expected)
    assert df.loc["2020-01-02", "OBSVALUE"].isna().all()  # stored as "NULLALL"
    assert capsys.readouterr().out == "fetching data...\nsplitting data...\ndata fetched...\n"


@pytest.mark.parametrize("gzip_flag", [False, True])
def test_compressed_day_values_are_split_whatever_gzip_flag_says(conn, gzip_flag):
    # The copy keeps the product minute values as gzip in a LONGBLOB: bytes from PyMySQL.
    df = dualsource.fetching_data(
        conn, "2020-01-01", "2020-01-03", "水位", "郯城", "分钟值", "产品库", "水位", gzip_flag=gzip_flag
    )
    expected = expected_samples("QZ_411_CP_01_GZ", "4112", dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 3), 60)
    pd.testing.assert_frame_equal(df, expected)


def test_unsplit_rows_sorted_by_item_station_point_day_with_empty_day_expanded(conn):
    # gzip_flag changes nothing: the copy holds plain text.
    df = dualsource.fetching_data(
        conn, "2020-01-01", "2020-01-02", "流体", "全部", "分钟值", "原始库", gzip_flag=True, my_split_lines=False
    )
    assert list(df.columns) == ["STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"]
    keys = list(zip(df["ITEMID"], df["STATIONID"], df["STARTDATE"]))
    assert keys == sorted(keys)
    assert [item for item, _, _ in keys[::2]] == ["4112", "4121", "4171"]
    assert set(df["STATIONID"]) == {"37005h", "370111"}
    empty = df[df["STARTDATE"] == "2020-01-02"]["OBSVALUE"]
    assert list(empty) == [" ".join(["NULL"] * 1440)] * 3
    assert not df["OBSVALUE"].str.contains("NULLALL").any()


def test_no_rows_give_the_empty_unsplit_frame_without_splitting(conn, capsys):
    df = dualsource.fetching_data(conn, "2019-01-01", "2019-01-31", "水位", "全部", "分钟值", "预处理库")
    assert df.empty
    assert list(df.columns) == ["STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"]
    assert capsys.readouterr().out == (
        "fetching data...\ndata fetched...\nthe request's series have no row from 2019-01-01 to 2019-01-31 in "
        "QZ_411_DYU_01\n"
    )


@pytest.mark.parametrize(
    "methodname, data_type, base_type, message, lookups",
    [
        # (a label typo: tests/test_mistakes.py, on both modules)
        pytest.param("水温", "秒值", "预处理库", "no table name selected!", 3, id="no-table"),
        # the method names are read for the closest ones
        pytest.param(
            "地倾斜",
            "秒值",
            "预处理库",
            "no table name selected!\nmethodname '地倾斜' matches no method; did you mean 水平摆倾斜?",
            3,
            id="no-method",
        ),
    ],
)
def test_exits_print_their_message_and_end_with_status_1(
    conn, sent, capsys, methodname, data_type, base_type, message, lookups
):
    with pytest.raises(SystemExit) as exit_info:
        dualsource.fetching_data(conn, "2020-01-01", "2020-01-02", methodname, "郯城", data_type, base_type)
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == f"fetching data...\n{message}\n"
    # The dictionary lookups come before the labels are judged; no data is read.
    statements = sent()
    assert len(statements) == lookups
    assert not any(statement.startswith("SELECT * ") for statement in statements)


@pytest.mark.filterwarnings("ignore:itemname. 1 of 2 names matches no item:UserWarning")
def test_sqlalchemys_raw_connection_escapes_as_its_session_reads(mariadb):
    url = URL.create(
        "mysql+pymysql",
        username=mariadb.user,
        password=mariadb.password,
        host=mariadb.host,
        port=mariadb.port,
        database=mariadb.database,
    )
    engine = create_engine(url, poolclass=NullPool)
    conn = engine.raw_connection()
    try:
        with conn.cursor() as cur:
            cur.execute(f"SET SESSION sql_mode = '{NO_BACKSLASH_ESCAPES}'")
        df = dualsource.fetching_data(
            conn,
            "2020-01-01",
            "2020-01-01",
            "水位",
            "郯城",
            "日值",
            "预处理库",
            ["水位", "') OR 1=1 -- "],
            my_split_lines=False,
            pointid="') OR 1=1 -- ",
        )
        assert df.empty
    finally:
        conn.close()
        engine.dispose()


class RenderingCursors:
    """A DB-API connection whose cursors render parameters with `mogrify` (None: no such method)."""

    class Cursor:
        def __init__(self, cursor, mogrify):
            self._cursor, self._mogrify = cursor, mogrify

        def __getattr__(self, name):
            if name != "mogrify":
                return getattr(self._cursor, name)
            if self._mogrify is None:
                raise AttributeError(name)
            return self._mogrify

    def __init__(self, conn, mogrify):
        self._conn, self._mogrify = conn, mogrify

    def cursor(self):
        return self.Cursor(self._conn.cursor(), self._mogrify)

    def __getattr__(self, name):
        return getattr(self._conn, name)


class DbApiOnly:
    """A connection, and cursors, that offer the DB-API methods pandas uses and nothing more:
    no `mogrify`, and nothing the driver would tell about the session's SQL mode."""

    class Cursor:
        def __init__(self, cursor):
            self._cursor = cursor

        @property
        def description(self):
            return self._cursor.description

        def execute(self, operation, parameters=None):
            return self._cursor.execute(operation, parameters)

        def fetchall(self):
            return self._cursor.fetchall()

        def close(self):
            self._cursor.close()

    def __init__(self, conn):
        self._conn = conn

    def cursor(self):
        return self.Cursor(self._conn.cursor())

    def commit(self):
        self._conn.commit()

    def rollback(self):
        self._conn.rollback()


@pytest.mark.filterwarnings("ignore:itemname. 1 of 2 names matches no item:UserWarning")
@pytest.mark.parametrize(
    "conn", [None, NO_BACKSLASH_ESCAPES], indirect=True, ids=["default-mode", "no-backslash-escapes"]
)
@pytest.mark.parametrize(
    "kwargs, expected",
    [
        # Backslash escaping ends the literal early in the one mode, quote doubling in the other.
        pytest.param({"pointid": "') OR 1=1 -- "}, [], id="point"),
        pytest.param({"pointid": "h\\') OR 1=1 -- "}, [], id="point-backslash"),
        pytest.param({"itemname": ["水温", "') OR 1=1 -- "]}, ["4121"], id="item-list"),
        pytest.param({"itemname": ["水温", "x\\') OR 1=1 -- "]}, ["4121"], id="item-list-backslash"),
    ],
)
def test_a_connection_that_cannot_render_parameters_is_escaped_for_its_sql_mode(conn, sent, kwargs, expected):
    df = dualsource.fetching_data(
        DbApiOnly(conn), "2020-01-01", "2020-01-03", "流体", "全部", "日值", "预处理库", my_split_lines=False, **kwargs
    )
    assert sorted(set(df["ITEMID"])) == expected
    statements = sent()
    assert statements.count("SELECT @@SESSION.sql_mode") == 1  # once per call, however many values
    assert statements[-1].startswith("SELECT * ")


def test_a_connection_whose_cursors_cannot_run_statements_is_refused(conn, sent, monkeypatch):
    class NoStatements(DbApiOnly):
        class Cursor:
            def __init__(self, cursor):
                self._cursor = cursor

            def close(self):
                self._cursor.close()

    class ReadingThrough(RecordingPandas):
        """pandas reading through the connection that NoStatements wraps."""

        def read_sql(self, sql, con, params=None):
            return super().read_sql(sql, con._conn, params)

    monkeypatch.setattr(dualsource, "pd", ReadingThrough())
    with pytest.raises(
        TypeError,
        match=r"neither render parameters \(mogrify\) nor run statements "
        r"\(execute, fetchall\)",
    ):
        dualsource.fetching_data(
            NoStatements(conn), "2020-01-01", "2020-01-01", "水位", "全部", "日值", "预处理库", pointid="h"
        )
    assert not any(statement.startswith("SELECT * ") for statement in sent())


def test_a_value_rendered_other_than_as_a_quoted_literal_is_refused_before_the_data(conn, sent):
    def national(query, args):
        return "N'" + args[0] + "'"

    with pytest.raises(ValueError, match="not as a quoted literal"):
        dualsource.fetching_data(
            RenderingCursors(conn, national),
            "2020-01-01",
            "2020-01-01",
            "水位",
            "郯城",
            "日值",
            "预处理库",
            pointid="h",
        )
    assert not any(statement.startswith("SELECT * ") for statement in sent())


@pytest.mark.parametrize(
    "conn", [None, NO_BACKSLASH_ESCAPES], indirect=True, ids=["default-mode", "no-backslash-escapes"]
)
@pytest.mark.parametrize("wrap", [lambda c: c, DbApiOnly], ids=["pymysql", "db-api-only"])
def test_a_pickled_plans_items_and_point_are_escaped_for_the_session_that_reads_it(conn, sent, wrap):
    # A plan's state holds identifiers, never SQL: the literals are written for the
    # connection that reads the plan, as its session reads them, whoever wrote the state.
    plan = dualsource._plan(conn, "2020-01-01", "2020-01-03", "流体", "全部", "日值", "预处理库", "水温", pointid="h")
    state = plan.__getstate__()
    assert state[5:7] == (("4121",), "h")
    for items, point in [(("4121",), "h') OR 1=1 -- "), (("x\\') OR 1=1 -- ", "4121"), "h")]:
        forged = dualsource._Plan.__new__(dualsource._Plan)
        forged.__setstate__(state[:5] + (items, point) + state[7:])
        read = dualsource._read(wrap(conn), forged, "2020-01-01", "2020-01-03")
        assert read.empty if point != "h" else sorted(set(read["ITEMID"])) == ["4121"]
    asked = [s for s in sent() if s == "SELECT @@SESSION.sql_mode"]
    # a connection that cannot render parameters is asked once a read
    assert len(asked) == (2 if wrap is DbApiOnly else 0)


def test_the_callers_item_list_is_left_as_it_was(conn):
    names = ["水位", "水温"]
    for _ in range(2):
        df = dualsource.fetching_data(
            conn, "2020-01-01", "2020-01-01", "流体", "全部", "日值", "产品库", names, my_split_lines=False
        )
        assert names == ["水位", "水温"]
        assert sorted(df["ITEMID"]) == ["4112", "4121"]


def test_more_than_a_thousand_item_names_are_asked_for_in_lists_of_a_thousand(conn, sent):
    # Oracle refuses an IN list of more than 1,000 terms (ORA-01795); the statement
    # is the same for both databases, and the copy reads it alike.
    names = ["水位"] + [f"no item {i}" for i in range(1499)]
    with pytest.warns(UserWarning, match="itemname: 1499 of 1500 names match no item and are left out"):
        got = dualsource.fetching_data(conn, "2020-01-01", "2020-01-01", "流体", "郯城", "日值", "产品库", names)
    quoted = [f"'{name}'" for name in names]
    assert (
        "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE "
        f"(ITEMNAME IN ({','.join(quoted[:1000])}) OR ITEMNAME IN ({','.join(quoted[1000:])}))"
    ) in sent()
    expected = dualsource.fetching_data(conn, "2020-01-01", "2020-01-01", "流体", "郯城", "日值", "产品库", ["水位"])
    assert not expected.empty
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("pointid", ["", None, False])
def test_a_false_point_reads_every_point(conn, sent, pointid):
    dualsource.fetching_data(conn, "2020-01-01", "2020-01-01", "水位", "郯城", "日值", "预处理库", pointid=pointid)
    assert sent()[-1] == data(["QZ_411_DYU_90"], 20200101, 20200101, " AND (STATIONID=37005)")


@pytest.mark.parametrize(
    "kwargs, error",
    [
        pytest.param({"itemname": ("水位",)}, "itemname must be a str or a list of str, not tuple", id="item-tuple"),
        pytest.param(
            {"itemname": ["水位", 4112]}, 'can only concatenate str (not "int") to str', id="item-list-of-int"
        ),
        pytest.param({"pointid": 2}, 'can only concatenate str (not "int") to str', id="point-int"),
    ],
)
def test_values_of_another_type_fail_with_type_error(conn, kwargs, error):
    with pytest.raises(TypeError) as error_info:
        dualsource.fetching_data(conn, "2020-01-01", "2020-01-01", "水位", "全部", "日值", "产品库", **kwargs)
    assert str(error_info.value) == error


def test_statement_the_server_refuses_propagates_as_pandas_error(conn):
    # A connection that renders the point with an unbalanced quote: MySQL rejects the statement.
    def unbalanced(query, args):
        return "'" + args[0] + "''"

    with pytest.raises(
        read_error(pymysql.err.ProgrammingError), match="You have an error in your SQL syntax"
    ) as raised:
        dualsource.fetching_data(
            RenderingCursors(conn, unbalanced),
            "2020-01-01",
            "2020-01-01",
            "水位",
            "郯城",
            "日值",
            "产品库",
            pointid="h",
        )
    assert type(refusal(raised.value)) is pymysql.err.ProgrammingError


def test_same_request_gives_the_same_frame_from_the_archive_and_the_copy(conn, archive_path):
    # Minute data of two stations and a list of items over three days, one of them NULLALL.
    args = ("2020-01-01", "2020-01-03", "全部", "安", "分钟值", "预处理库")
    with archive.connect(archive_path) as oracle:
        from_archive = fetching.fetching_data(oracle, *args, ["NS向倾斜", "体应变"])
    from_copy = dualsource.fetching_data(conn, *args, ["NS向倾斜", "体应变"])
    assert len(from_copy) == 2 * 3 * 1440
    pd.testing.assert_frame_equal(from_copy, from_archive)
