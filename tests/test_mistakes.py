"""The common mistakes of a request get a message that says what was wrong and what to write.

Every case runs on the local archive (precuro.fetching, Oracle statements) and on the MariaDB
copy (precuro.dualsource, MySQL statements). A name that matches nothing is refused before a
statement is built on it: no statement with an empty condition ever reaches the server, and
the catalogue is read only on that path, so a good request sends what it always sent.
"""

import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import precuro
from precuro import archive, dualsource, fetching

# Dictionary reads of the failure path only.
CATALOGUE = {
    "stationname": "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
    "itemname": "SELECT ITEMID,ITEMNAME FROM VUDIVO.QZ_DICT_ITEMS",
    "methodname": "SELECT METHODID,METHODNAME FROM VUDIVO.QZ_DICT_METHODS",
}
EMPTY_CONDITIONS = ("AND ()", "IN ()")
SAMPLINGS = "秒钟值, 秒值, 分钟值, 分值, 小时值, 整点值, 日均值, 日值"
KINDS = "原始库, 预处理库, 产品库"
NOT_A_DATE = "is a number, which pandas would read as nanoseconds since 1970; write the date as text"

# Daily water level at 郯城 from the product tables: one table, one station, one item.
WATER = {
    "startdate": "20200101",
    "enddate": "20200102",
    "methodname": "水位",
    "stationname": "郯城",
    "data_type": "日值",
    "base_type": "产品库",
}
LOG = {"startdate": "20200101", "enddate": "20200110", "methodname": "水位", "stationname": "郯城", "itemname": "水位"}


class Archive:
    """The local archive, read by precuro.fetching; statements as received."""

    fetch = staticmethod(fetching.fetching_data)

    def __init__(self, path):
        self.conn = archive.connect(path, record=True)
        self.start = 0

    def mark(self):
        self.start = len(self.conn.statements)

    def sent(self):
        return [sql for sql, _ in self.conn.statements[self.start :]]

    def no_table(self, call):
        """A request that finds no table returns None here."""
        assert call() is None


class MariaDB:
    """The MySQL copy, read by precuro.dualsource; statements as the server logged them."""

    fetch = staticmethod(dualsource.fetching_data)

    def __init__(self, server):
        self.server, self.conn = server, server.connect()
        self.start = server.mark()

    def mark(self):
        self.start = self.server.mark()

    def sent(self):
        return self.server.statements_since(self.start, self.conn)

    def no_table(self, call):
        """A request that finds no table ends the script as a failure here."""
        with pytest.raises(SystemExit) as stop:
            call()
        assert stop.value.code == 1


@pytest.fixture(params=["archive", "mariadb"])
def db(request, archive_path):
    source = Archive(archive_path) if request.param == "archive" else MariaDB(request.getfixturevalue("mariadb"))
    source.mark()
    yield source
    source.conn.close()


@pytest.fixture
def log_conn(archive_path):
    """The event-log fetches of both modules speak Oracle: the archive answers them."""
    with archive.connect(archive_path, record=True) as conn:
        yield conn


def printed(capsys):
    return capsys.readouterr().out.splitlines()


def assert_no_empty_condition(statements):
    assert not [s for s in statements if any(empty in s for empty in EMPTY_CONDITIONS)]


@pytest.mark.parametrize(
    "argument, value, message",
    [
        ("stationname", "郯成", "stationname '郯成' matches no station; did you mean 郯城?"),
        (
            "stationname",
            "37005",
            "stationname '37005' matches no station; did you mean 郯城? (37005 is the id of 郯城; stationname takes "
            "a part of a name)",
        ),
        (
            "stationname",
            "Tancheng",
            "stationname 'Tancheng' matches no station; no station name is close to it (timeseries_info(conn) lists them)",
        ),
        ("itemname", "水 位", "itemname '水 位' matches no item; did you mean 水位?"),
        ("itemname", ["水 位", "x"], "itemname ['水 位', 'x'] matches no item; did you mean 水位?"),
        ("itemname", [], "itemname [] matches no item; did you mean '全部' (all items)?"),
    ],
)
def test_a_name_matching_nothing_is_refused_before_a_statement_is_built_on_it(db, argument, value, message):
    with pytest.raises(precuro.UnknownName) as raised:
        db.fetch(db.conn, **{**WATER, argument: value})
    assert str(raised.value) == message
    assert isinstance(raised.value, LookupError)
    assert (raised.value.argument, raised.value.value) == (argument, value)
    sent = db.sent()
    assert_no_empty_condition(sent)
    assert not [s for s in sent if s.startswith(("SELECT * FROM", "SELECT TABLE_NAME"))]
    if value:  # the dictionary was asked for the name, then the catalogue for names close to it
        assert sent[-1] == CATALOGUE[argument]
    else:  # an empty list is not even looked up
        assert not [s for s in sent if "QZ_DICT_ITEMS" in s]


def test_item_list_names_matching_nothing_are_named_and_the_others_fetched(db):
    expected = db.fetch(db.conn, **WATER, itemname=["水位"])
    db.mark()
    with pytest.warns(UserWarning, match="^itemname") as caught:
        df = db.fetch(db.conn, **WATER, itemname=["水位", "水 温", "水位"])
    (warning,) = [w for w in caught if str(w.message).startswith("itemname")]
    assert str(warning.message) == "itemname: 1 of 2 names matches no item and is left out: '水 温'; did you mean 水温?"
    assert warning.filename == __file__  # the caller's line
    pd.testing.assert_frame_equal(df, expected)
    assert_no_empty_condition(db.sent())


OUTSIDE_WATER = (
    "itemname: 1 of 2 items is of no method methodname '水位' names and is left out: 水温 (item 4121, method 412 水温)"
)


@pytest.mark.parametrize(
    "methodname, itemname, warned, fetched",
    [
        ("水位", ["水位", "水温"], {"archive": OUTSIDE_WATER, "mariadb": OUTSIDE_WATER}, {}),
        (
            "水位",
            ["水温"],
            {
                "archive": OUTSIDE_WATER.replace("1 of 2", "1 of 1"),
                "mariadb": OUTSIDE_WATER.replace("1 of 2", "1 of 1"),
            },
            {"archive": [], "mariadb": []},
        ),
        ("流体", ["水位", "水温"], {}, {"archive": ["4112", "4121"], "mariadb": ["4112", "4121"]}),
        # precuro.fetching never searches the tables of method 417; precuro.dualsource does.
        (
            "流体",
            ["水位", "气氡"],
            {
                "archive": "itemname: 1 of 2 items is of no method methodname '流体' names and is "
                "left out: 气氡 (item 4171, method 417 气氡)"
            },
            {"mariadb": ["4112", "4171"]},
        ),
    ],
)
def test_listed_items_of_no_method_searched_are_named_with_their_methods(db, methodname, itemname, warned, fetched):
    kind = "archive" if isinstance(db, Archive) else "mariadb"
    request = {**WATER, "methodname": methodname, "stationname": "全部"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = db.fetch(db.conn, **request, itemname=itemname)
    ours = [w for w in caught if str(w.message).startswith("itemname")]
    assert [str(w.message) for w in ours] == ([warned[kind]] if kind in warned else [])
    assert all(w.category is UserWarning and w.filename == __file__ for w in ours)  # the caller's line
    # The rest is fetched as before: the items of the methods searched.
    assert sorted(df["ITEMID"].unique()) == fetched.get(kind, ["4112"])


LABEL_MISTAKES = [
    # data_type, base_type, the lines after "no database type selected!", suggestions
    ("分钟", "预处理库", [f"data_type '分钟' is not one of {SAMPLINGS}", "did you mean 分钟值?"], ["分钟值"]),
    ("minute", "预处理库", [f"data_type 'minute' is not one of {SAMPLINGS}"], []),
    (None, "预处理库", [f"data_type None is not one of {SAMPLINGS}"], []),
    ("分钟值", "预处理", [f"base_type '预处理' is not one of {KINDS}", "did you mean 预处理库?"], ["预处理库"]),
    (
        "钟值",
        "原始库",
        [f"data_type '钟值' is not one of {SAMPLINGS}", "did you mean 秒钟值 or 分钟值?"],
        ["秒钟值", "分钟值"],
    ),
    (
        "预处理库",
        "分钟值",
        [
            "data_type and base_type are swapped: data_type '预处理库' is a base_type label and "
            "base_type '分钟值' a data_type label; write data_type='分钟值', base_type='预处理库'"
        ],
        ["分钟值"],
    ),
    ("分钟值", "分钟值", [f"base_type '分钟值' is a data_type label, not one of {KINDS}"], []),
]


@pytest.mark.parametrize("data_type, base_type, lines, suggestions", LABEL_MISTAKES)
def test_a_label_typo_keeps_its_line_and_exit_and_says_what_is_accepted(
    db, capsys, data_type, base_type, lines, suggestions
):
    with pytest.raises(SystemExit) as stop:
        db.fetch(db.conn, **{**WATER, "data_type": data_type, "base_type": base_type, "itemname": "水位"})
    assert stop.value.code == 1
    assert printed(capsys) == ["fetching data...", "no database type selected!", *lines]
    # A notebook, or a program that silenced the logger, still sees the lines with the exit.
    assert stop.value.__notes__ == ["\n".join(["no database type selected!", *lines])]
    # The names were looked up before the labels were judged; no table was searched, no data read.
    assert [sql.split(" FROM ")[1].split()[0] for sql in db.sent()] == [
        "VUDIVO.QZ_DICT_METHODS",
        "VUDIVO.QZ_DICT_STATIONS",
        "VUDIVO.QZ_DICT_ITEMS",
    ]


@pytest.mark.parametrize("data_type, base_type, lines, suggestions", LABEL_MISTAKES)
def test_a_label_typo_raises_a_request_error_where_the_caller_asked_for_one(
    db, capsys, data_type, base_type, lines, suggestions
):
    with precuro.refusals("raise"), pytest.raises(precuro.RequestError) as raised:
        db.fetch(db.conn, **{**WATER, "data_type": data_type, "base_type": base_type})
    error = raised.value
    argument, value = ("base_type", base_type) if data_type == "分钟值" else ("data_type", data_type)
    assert type(error) is precuro.RequestError
    assert (error.argument, error.value) == (argument, value)
    assert error.lines == ("no database type selected!", *lines)
    assert str(error) == "\n".join(error.lines)
    assert error.suggestions == suggestions
    assert printed(capsys) == ["fetching data..."]  # the lines are the exception's


@pytest.mark.parametrize(
    "methodname, data_type, lines",
    [
        ("水 位", "日值", ["methodname '水 位' matches no method; did you mean 水位?"]),
        ("水温", "秒值", []),  # a method, but without second tables
    ],
)
def test_no_table_raises_a_request_error_where_the_caller_asked_for_one(db, capsys, methodname, data_type, lines):
    request = {**WATER, "methodname": methodname, "data_type": data_type}
    before = precuro.set_refusals("raise")
    try:
        with pytest.raises(precuro.RequestError) as raised:
            db.fetch(db.conn, **request)
        # A block decides inside it, over the program's mode.
        with precuro.refusals("print"):
            db.no_table(lambda: db.fetch(db.conn, **request))
    finally:
        assert precuro.set_refusals(before) == "raise"
    assert (raised.value.argument, raised.value.value) == ("methodname", methodname)
    assert raised.value.lines == ("no table name selected!", *lines)
    assert printed(capsys) == ["fetching data...", "fetching data...", "no table name selected!", *lines]


def test_the_mode_of_refusals_is_print_or_raise_and_a_block_ends_with_it():
    assert precuro._messages.refusals_raise() is False
    with precuro.refusals("raise"):
        assert precuro._messages.refusals_raise() is True
        with precuro.refusals("print"):
            assert precuro._messages.refusals_raise() is False
        assert precuro._messages.refusals_raise() is True
    assert precuro._messages.refusals_raise() is False
    for wrong in ("exception", None, True):
        with pytest.raises(ValueError, match="the mode of refusals is 'print' or 'raise', not"):
            precuro.set_refusals(wrong)
        with pytest.raises(ValueError):
            with precuro.refusals(wrong):
                pass
    assert precuro._messages.refusals_raise() is False


def test_an_unknown_name_is_a_request_error_and_a_lookup_error(db):
    with pytest.raises(precuro.UnknownName) as raised:
        db.fetch(db.conn, **{**WATER, "stationname": "郯成"})
    assert isinstance(raised.value, precuro.RequestError) and isinstance(raised.value, LookupError)
    assert raised.value.lines == ("stationname '郯成' matches no station; did you mean 郯城?",)


def test_a_request_error_pickles_with_what_it_carries():
    import pickle

    error = precuro.RequestError("a\nb", "data_type", "分钟", ["a", "b"], ["分钟值"])
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is precuro.RequestError and str(again) == "a\nb"
    assert (again.argument, again.value, again.lines, again.suggestions) == (
        "data_type",
        "分钟",
        ("a", "b"),
        ["分钟值"],
    )


@pytest.mark.parametrize(
    "methodname, data_type, lines",
    [
        ("水 位", "日值", ["methodname '水 位' matches no method; did you mean 水位?"]),
        ("xyz", "日值", ["methodname 'xyz' matches no method; no method name is close to it"]),
        ("水温", "秒值", []),  # a method, but without second tables
    ],
)
def test_a_method_matching_nothing_is_named_after_the_no_table_line(db, capsys, methodname, data_type, lines):
    db.no_table(lambda: db.fetch(db.conn, **{**WATER, "methodname": methodname, "data_type": data_type}))
    assert printed(capsys) == ["fetching data...", "no table name selected!", *lines]
    assert_no_empty_condition(db.sent())


@pytest.mark.parametrize(
    "argument, value, write",
    [
        ("startdate", 20200101, ": '20200101'"),
        ("enddate", 20200102.0, ": '20200102'"),
        ("enddate", np.int64(20200102), ": '20200102'"),
        ("startdate", 1577836800, ", such as '20200101'"),  # seconds since 1970, no date's digits
    ],
)
def test_a_date_given_as_a_number_is_refused_with_the_text_to_write(db, argument, value, write):
    with pytest.raises(TypeError) as raised:
        db.fetch(db.conn, **{**WATER, argument: value})
    assert str(raised.value) == f"{argument} {value!r} {NOT_A_DATE}{write}"
    assert db.sent() == []


@pytest.mark.parametrize(
    "argument, value", [("startdate", "2020-13-45"), ("enddate", "20201301"), ("startdate", "soon")]
)
def test_a_text_that_is_no_date_keeps_pandas_error_and_says_what_to_write(db, argument, value):
    with pytest.raises(ValueError) as raised:
        db.fetch(db.conn, **{**WATER, argument: value})
    with pytest.raises(ValueError) as pandas_own:
        pd.to_datetime(value)
    assert type(raised.value) is type(pandas_own.value) and str(raised.value) == str(pandas_own.value)
    assert raised.value.__notes__ == [
        f"{argument} {value!r} is not a date pandas reads: write it as '20200131' or '2020-01-31'"
    ]
    assert db.sent() == []


MINUTE_WATER = {**WATER, "data_type": "分钟值", "base_type": "预处理库"}
NO_SERIES = "has no series of this request; "
WITH_412 = "QZ_411_412_DYU_60 also holds the items of method 412, which came with this request (itemname selects items)"
LEFT_OUT = "method 417 was not searched: precuro.fetching never reads its tables; precuro.dualsource.fetching_data does"


@pytest.mark.parametrize(
    "request_words, archive_lines, mariadb_lines",
    [
        pytest.param(
            {**MINUTE_WATER, "stationname": "泰安"},
            ["泰安 (37001) " + NO_SERIES + "it observes no item of the methods searched"],
            None,  # the same on both
            id="a-station-without-the-method",
        ),
        pytest.param(
            {**MINUTE_WATER, "pointid": "x"},
            ["郯城 (37005) " + NO_SERIES + "under the methods searched it observes 4112 at point h"],
            None,
            id="a-point-the-station-lacks",
        ),
        pytest.param(
            {**MINUTE_WATER, "startdate": "20190101", "enddate": "20190102"},
            ["the request's series have no row from 2019-01-01 to 2019-01-02 in QZ_411_DYU_01"],
            None,
            id="days-without-rows",
        ),
        pytest.param({**MINUTE_WATER, "data_type": "小时值"}, [WITH_412], None, id="a-table-of-two-methods"),
        pytest.param(
            {**MINUTE_WATER, "data_type": "小时值", "itemname": "水位"},
            [],
            None,
            id="a-table-of-two-methods-item-named",
        ),
        pytest.param(
            {**MINUTE_WATER, "methodname": "流体", "stationname": "安丘"},
            [LEFT_OUT, "安丘 (37011) " + NO_SERIES + "it observes no item of the methods searched"],
            [],  # the copy reads 417's table, and 安丘's radon
            id="radon-left-out",
        ),
    ],
)
def test_a_result_says_what_it_holds_and_why_it_is_empty(db, capsys, request_words, archive_lines, mariadb_lines):
    df = db.fetch(db.conn, **request_words)
    lines = archive_lines if mariadb_lines is None or isinstance(db, Archive) else mariadb_lines
    printed_lines = printed(capsys)
    assert printed_lines[printed_lines.index("data fetched...") + 1 :] == lines
    assert df.empty == any(NO_SERIES in line or "have no row" in line for line in lines)


def test_a_start_after_the_end_warns_and_gives_the_empty_result(db):
    with pytest.warns(UserWarning, match="^startdate") as caught:
        df = db.fetch(db.conn, **{**WATER, "startdate": "2020-01-10", "enddate": "20200101"})
    assert [str(w.message) for w in caught if str(w.message).startswith("startdate")] == [
        "startdate 2020-01-10 is after enddate 2020-01-01: the range holds no day, so the result is empty"
    ]
    assert df.empty and list(df.columns) == ["STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"]


@pytest.mark.parametrize("itemname", ["水位", ["水位"]])
def test_a_good_request_sends_the_statements_it_always_sent(db, itemname):
    df = db.fetch(db.conn, **WATER, itemname=itemname)
    assert not df.empty
    sent = db.sent()
    assert not set(sent) & set(CATALOGUE.values())
    if isinstance(db, Archive):
        items = (
            "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'"
            if itemname == "水位"
            else "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('水位')"
        )
        assert sent == [
            "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'",
            "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%' || :stationname || '%'",
            items,
            "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' AND "
            "TABLE_NAME LIKE '%' || :sample_rate_id || '%' AND TABLE_NAME LIKE '%' || :methodid || '%'",
            "SELECT * FROM VUDIVO.QZ_411_CP_90 WHERE STARTDATE>=TO_DATE('20200101','yyyymmdd') AND "
            "STARTDATE<TO_DATE('20200102','yyyymmdd')+1 AND (STATIONID=37005) AND " + "(ITEMID='4112')",
        ]
    else:
        items = (
            "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%%水位%%'"
            if itemname == "水位"
            else "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('水位')"
        )
        assert sent == [
            "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%%水位%%'",
            "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%%郯城%%'",
            items,
            "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE '%%CP%%' AND "
            "TABLE_NAME LIKE '%%90%%' AND TABLE_NAME LIKE '%%411%%'",
            "SELECT * FROM VUDIVO.QZ_411_CP_90 WHERE STARTDATE >= 20200101 AND STARTDATE <= 20200102 AND "
            "(STATIONID=37005) AND " + "(ITEMID='4112')",
        ]


@pytest.mark.parametrize(
    "fetch_dialog", [fetching.fetching_dialog, dualsource.fetching_dialog], ids=["fetching", "dualsource"]
)
@pytest.mark.parametrize(
    "argument, value, message",
    [
        ("stationname", "郯成", "stationname '郯成' matches no station; did you mean 郯城?"),
        (
            "itemname",
            "4112",
            "itemname '4112' matches no item; did you mean 水位? (4112 is the id of 水位; itemname takes a part of "
            "a name)",
        ),
        (
            "stationname",
            37005,  # an id as a number
            "stationname 37005 matches no station; did you mean 郯城? (37005 is the id of 郯城; stationname takes "
            "a part of a name)",
        ),
    ],
)
def test_event_log_names_matching_nothing_are_refused(log_conn, fetch_dialog, argument, value, message):
    with pytest.raises(precuro.UnknownName) as raised:
        fetch_dialog(log_conn, **{**LOG, argument: value})
    assert str(raised.value) == message
    sent = [sql for sql, _ in log_conn.statements]
    assert_no_empty_condition(sent)
    assert sent[-1] == CATALOGUE[argument] and not [s for s in sent if s.startswith("SELECT * FROM")]


@pytest.mark.parametrize(
    "fetch_dialog", [fetching.fetching_dialog, dualsource.fetching_dialog], ids=["fetching", "dualsource"]
)
def test_event_log_method_matching_nothing_is_named_after_the_no_table_line(log_conn, capsys, fetch_dialog):
    with pytest.raises(SystemExit) as stop:
        fetch_dialog(log_conn, **{**LOG, "methodname": "水 位"})
    assert stop.value.code == 1
    assert printed(capsys) == ["no table name selected!", "methodname '水 位' matches no method; did you mean 水位?"]


@pytest.mark.parametrize(
    "fetch_dialog", [fetching.fetching_dialog, dualsource.fetching_dialog], ids=["fetching", "dualsource"]
)
def test_event_log_dates_as_numbers_and_reversed(log_conn, fetch_dialog):
    with pytest.raises(TypeError, match=f"^startdate 20200101 {NOT_A_DATE}: '20200101'$"):
        fetch_dialog(log_conn, **{**LOG, "startdate": 20200101})
    assert log_conn.statements == []
    with pytest.warns(UserWarning, match="^startdate 2020-01-10 is after enddate 2020-01-01"):
        df = fetch_dialog(log_conn, **{**LOG, "startdate": "20200110", "enddate": "20200101"})
    assert df.empty


def closed(conn):
    conn.close()
    return conn


def pooled_and_closed():
    """SQLAlchemy's pooled connection, as fetching.conn_to_Oracle returns one, closed."""
    from sqlalchemy import create_engine

    engine = create_engine("sqlite://")
    conn = closed(engine.raw_connection())
    engine.dispose()  # the driver's connection closed too, not left to the collector
    return conn


FETCHING_NONE = (
    "conn is None, not a connection: precuro.fetching.conn_to_Oracle returns None when its log-on fails, and "
    "prints why; connect again with precuro.fetching.conn_to_Oracle(section) (or precuro.archive.connect() for "
    "the local archive)"
)
FETCHING_AGAIN = (
    "connect again with precuro.fetching.conn_to_Oracle(section) (or precuro.archive.connect() for the local archive)"
)


WRONG_CONNECTIONS = [
    ("fetching.fetching_data", "none", FETCHING_NONE),
    ("fetching.timeseries_info", "none", FETCHING_NONE),
    (
        "dualsource.fetching_data",
        "none",
        "conn is None, not a connection; connect again with precuro.dualsource.conn_to_MySQL(section)",
    ),
    ("fetching.fetching_data", "closed archive", "conn is a closed local archive connection; " + FETCHING_AGAIN),
    ("fetching.timeseries_info", "closed pool", "conn is a closed SQLAlchemy pooled connection; " + FETCHING_AGAIN),
    (
        "dualsource.fetching_data",
        "closed mysql",
        "conn is a closed PyMySQL connection; connect again with precuro.dualsource.conn_to_MySQL(section)",
    ),
    (
        "fetching.fetching_data",
        "mysql",
        "conn is a PyMySQL connection, to a MySQL database, and precuro.fetching.fetching_data sends Oracle "
        "statements: use precuro.dualsource.fetching_data for the MySQL copy",
    ),
    (
        "dualsource.fetching_dialog",
        "mysql",
        "conn is a PyMySQL connection, to a MySQL database, and precuro.dualsource.fetching_dialog sends Oracle "
        "statements: the event logs are read from the Oracle database; connect with "
        "precuro.dualsource.conn_to_Oracle(section)",
    ),
    (
        "dualsource.fetching_data",
        "archive",
        "conn is a local archive connection, to an Oracle database, and precuro.dualsource.fetching_data sends "
        "MySQL statements to the copy: connect with precuro.dualsource.conn_to_MySQL(section), or use "
        "precuro.fetching.fetching_data for the Oracle database",
    ),
]


@pytest.mark.parametrize("call, conn, message", WRONG_CONNECTIONS, ids=[f"{c}-{k}" for c, k, _ in WRONG_CONNECTIONS])
def test_a_connection_that_cannot_serve_the_call_is_a_type_error_before_any_statement(
    request,
    archive_path,
    capsys,
    call,
    conn,
    message,
):
    server = request.getfixturevalue("mariadb") if "mysql" in conn else None
    connection = {
        "none": lambda: None,
        "closed archive": lambda: closed(archive.connect(archive_path)),
        "closed pool": pooled_and_closed,
        "closed mysql": lambda: closed(server.connect()),
        "mysql": lambda: server.connect(),
        "archive": lambda: archive.connect(archive_path, record=True),
    }[conn]()
    module, name = call.split(".")
    function = getattr({"fetching": fetching, "dualsource": dualsource}[module], name)
    arguments = {"fetching_data": WATER, "fetching_dialog": LOG, "timeseries_info": {}}[name]
    start = server.mark() if server else None
    try:
        with pytest.raises(TypeError) as raised:
            function(connection, **arguments)
    finally:
        if not conn.startswith(("none", "closed")):
            connection.close()  # not left to the collector, which would warn in a later test
    assert str(raised.value) == message
    if server:
        assert server.statements_since(start) == []
    if conn == "archive":
        assert connection.statements == []  # kept by the connection after its close
    assert "connected" not in capsys.readouterr().out


class FailingLookups(archive.ArchiveConnection):
    """An archive connection whose `closed` fails as a property can: with an error, or a
    Ctrl-C while it runs. Named as the archive's own class, so that the check asks it."""

    __module__ = "precuro.archive"
    fails_with: type = KeyboardInterrupt

    @property
    def closed(self):
        raise self.fails_with()


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_a_failing_attribute_of_the_connection_is_not_taken_for_a_missing_one(archive_path, error):
    # Only an AttributeError says that an attribute is missing, as for hasattr().
    connection = FailingLookups(archive_path, record=True)
    connection.fails_with = error
    try:
        with pytest.raises(error):
            fetching.fetching_data(connection, **WATER)
        assert connection.statements == []
    finally:
        connection.close()


def test_the_exception_is_visible_to_a_type_checker(tmp_path):
    script = tmp_path / "request.py"
    script.write_text(
        "from typing import List\n"
        "import precuro\n"
        "from precuro import archive, fetching\n"
        "try:\n"
        "    fetching.fetching_data(archive.connect(), '20200101', '20200101', '水位', '郯成', '日值', '产品库')\n"
        "except precuro.UnknownName as error:\n"
        "    names: List[str] = error.suggestions\n"
        "    argument: str = error.argument\n"
        "    missing: int = error.value  # a mistake the checker must flag\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental", str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "request.py:9:" in errors[0], result.stdout


def test_asking_the_quickstart_for_help_runs_nothing(tmp_path):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    done = subprocess.run(
        [sys.executable, "-m", "precuro", "--help"], cwd=tmp_path, env=env, capture_output=True, text=True
    )
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("usage: python -m precuro [-h]")
    assert "precuro-quickstart.png" in done.stdout
    assert list(tmp_path.iterdir()) == []  # no archive built, no picture written


LONG = "x" * 1_000_000
LONG_SHOWN = "'" + "x" * 40 + "…' (1000000 characters)"


def told(call, capsys):
    """Everything a call tells its caller: what it raised, the lines it printed, its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
            raised = ""
        except (Exception, SystemExit) as error:
            raised = f"{type(error).__name__}: {error}"
    # The package warns with UserWarning; the collector's ResourceWarnings are another test's.
    return [raised, *printed(capsys), *(str(w.message) for w in caught if w.category is UserWarning)]


# (call of a connection and a value, a value of ordinary length as shown, the long value, as shown)
LONG_VALUES = {
    "stationname": (lambda c, v: fetching.fetching_data(c, **{**WATER, "stationname": v}), "y", LONG, LONG_SHOWN),
    "itemname": (lambda c, v: fetching.fetching_data(c, **WATER, itemname=v), "y", LONG, LONG_SHOWN),
    "methodname": (lambda c, v: fetching.fetching_data(c, **{**WATER, "methodname": v}), "y", LONG, LONG_SHOWN),
    "data_type": (lambda c, v: fetching.fetching_data(c, **{**WATER, "data_type": v}), "y", LONG, LONG_SHOWN),
    "base_type": (lambda c, v: fetching.fetching_data(c, **{**WATER, "base_type": v}), "y", LONG, LONG_SHOWN),
    "itemname, a list": (
        lambda c, v: fetching.fetching_data(c, **WATER, itemname=v),
        ["y"],
        [LONG],
        "['" + "x" * 38 + "… (1 item)",
    ),
    "itemname, a long list": (
        lambda c, v: fetching.fetching_data(c, **WATER, itemname=v),
        ["y"],
        [f"y{i}" for i in range(900)],
        "['y0', 'y1', 'y2', 'y3', 'y4', 'y5', 'y6… (900 items)",
    ),
    "itemname, one of a list": (
        lambda c, v: fetching.fetching_data(c, **WATER, itemname=["水位", v]),
        "y",
        LONG,
        LONG_SHOWN,
    ),
    "startdate, a number": (
        lambda c, v: fetching.fetching_data(c, **{**WATER, "startdate": v}),
        5,
        5 * 10**200,
        "5" + "0" * 39 + "… (201 characters)",
    ),
    "event log stationname": (
        lambda c, v: fetching.fetching_dialog(c, **{**LOG, "stationname": v}),
        "y",
        LONG,
        LONG_SHOWN,
    ),
    "a plan's station": (
        lambda c, v: fetching._read(c, fetching._plan(c, *WATER.values()), "20200101", "20200102", v),
        "y",
        LONG,
        LONG_SHOWN,
    ),
}


@pytest.mark.parametrize("call, short, long, long_shown", LONG_VALUES.values(), ids=LONG_VALUES)
def test_a_long_value_is_quoted_by_its_start_and_its_size(archive_path, capsys, call, short, long, long_shown):
    # A name of a million characters once came back whole in the message, the
    # printed line or the warning: what tells the caller a value is wrong is
    # the same for it but for the value, cut after its first 40 characters.
    with archive.connect(archive_path) as conn:
        expected = [text.replace(repr(short), long_shown) for text in told(lambda: call(conn, short), capsys)]
        got = told(lambda: call(conn, long), capsys)
    assert any(long_shown in text for text in got), [text[:200] for text in got]
    assert got == expected
