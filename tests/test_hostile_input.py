"""Hostile caller text never changes what a statement selects.

Each hostile value goes into one argument of an otherwise ordinary request; the same
request is then made with a plain value that names nothing.  Both must end alike (the
same frame, or the same refusal of a name that matches nothing, or the same exit), and the statements
the database received may differ only where the value is: inside one string literal
(the point, the names of an item list) or in the value bound to a name query.

In a name part, "%" and "_" are LIKE wildcards of the bound pattern: those two are
compared with the empty name part, which matches every name.
"""

import pandas as pd
import pymysql
import pytest
from pymysql.converters import escape_string

import precuro
from precuro import archive, dualsource, fetching
from read_errors import read_error, refusal

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

PLAIN_HOSTILE = [
    "'",
    "''",
    "O'Brien",
    "\\",
    "\\'",
    "a\\",
    "x' --",
    "-- ",
    "') OR ('1'='1",
    "' OR '1'='1' --",
    "') OR 1=1 -- ",
    "%",
    "_",
    "%s",  # LIKE wildcards; the driver's own placeholder
    # A backslash before a quote defeats quote doubling where backslashes escape.
    "x\\' OR 1=1 -- ",
    "h\\' OR \\'1\\'=\\'1",
    # In gbk, big5 or sjis, the last byte of 中 in UTF-8 and a backslash are one character:
    # on a session whose two ends disagree on the character set, the escape is eaten.
    "中' OR 1=1 -- ",
    "中\\' OR 1=1 -- ",
]
HOSTILE = PLAIN_HOSTILE + [pytest.param("".join(PLAIN_HOSTILE), id="all-of-them")]
WILDCARDS = {"%", "_"}

# Fluid methods at 郯城, hourly, preprocessed: the table of 411 and 412 is read twice on
# both databases, and the copy reads the table of 417 as well.
REQUEST = {
    "startdate": "20200101",
    "enddate": "20200110",
    "methodname": "流体",
    "stationname": "郯城",
    "data_type": "小时值",
    "base_type": "预处理库",
}
DIALOG = {
    "startdate": "20200101",
    "enddate": "20200110",
    "methodname": "水位",
    "stationname": "郯城",
    "itemname": "水位",
}
NAME_QUERIES = {  # argument: (column read, dictionary table, column matched)
    "methodname": ("METHODID", "QZ_DICT_METHODS", "METHODNAME"),
    "stationname": ("STATIONID", "QZ_DICT_STATIONS", "STATIONNAME"),
    "itemname": ("ITEMID", "QZ_DICT_ITEMS", "ITEMNAME"),
}


def outcome(call, driver_error):
    """What a call ends in: a frame, None, an unknown name, a refusal by the database or an exit.

    A refusal is the driver's error, as the installed pandas passes it on.
    """
    try:
        result = call()
    except SystemExit as stop:
        return ("exit", stop.code)
    except precuro.UnknownName as unknown:
        return ("unknown", unknown.argument)
    except read_error(driver_error) as error:
        return ("refused", type(refusal(error)), str(error))
    return ("frame", result) if isinstance(result, pd.DataFrame) else ("returned", result)


def assert_same_outcome(got, expected):
    assert got[0] == expected[0], (got, expected)
    if got[0] == "frame":
        pd.testing.assert_frame_equal(got[1], expected[1])
    else:
        assert got == expected


class Archive:
    """The local archive, in Oracle's dialect; statements as (sql, binds)."""

    fetch = staticmethod(fetching.fetching_data)
    refusal = archive.ArchiveError
    no_table = ("returned", None)

    def __init__(self, path):
        self.conn = archive.connect(path, record=True)

    def run(self, call):
        start = len(self.conn.statements)
        result = outcome(lambda: call(self.conn), self.refusal)
        return result, self.conn.statements[start:]

    @staticmethod
    def literal(value):
        return "'" + value.replace("'", "''") + "'"

    @staticmethod
    def name_query(argument, value):
        column, table, matched = NAME_QUERIES[argument]
        return (
            f"SELECT {column} FROM VUDIVO.{table} WHERE {matched} LIKE '%' || :{argument} || '%'",
            {argument: value},
        )


class MariaDB:
    """The MySQL copy; statements as the server's general log shows them.

    With ``no_backslash_escapes`` the session runs in that SQL mode, where a backslash is an
    ordinary character and a quote is escaped by doubling it. ``charset`` switches the
    connection's character set, on both ends, as PyMySQL does it.
    """

    fetch = staticmethod(dualsource.fetching_data)
    refusal = pymysql.err.ProgrammingError
    no_table = ("exit", 1)

    def __init__(self, server, no_backslash_escapes=False, charset=None):
        self.server, self.conn = server, server.connect()
        if charset:
            self.conn.set_character_set(charset)
        self.escape = escape_string
        if no_backslash_escapes:
            with self.conn.cursor() as cur:
                cur.execute("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'")
            self.escape = lambda value: value.replace("'", "''")

    def run(self, call):
        mark = self.server.mark()
        result = outcome(lambda: call(self.conn), self.refusal)
        return result, [(sql, None) for sql in self.server.statements_since(mark, self.conn)]

    def literal(self, value):
        return "'" + self.escape(value) + "'"

    def name_query(self, argument, value):
        column, table, matched = NAME_QUERIES[argument]
        return f"SELECT {column} FROM VUDIVO.{table} WHERE {matched} LIKE '%%{self.escape(value)}%%'", None


@pytest.fixture(params=["archive", "mariadb", "mariadb-no-backslash-escapes", "mariadb-gbk"])
def db(request, archive_path):
    if request.param == "archive":
        source = Archive(archive_path)
    else:
        source = MariaDB(
            request.getfixturevalue("mariadb"),
            no_backslash_escapes=request.param.endswith("no-backslash-escapes"),
            charset="gbk" if request.param.endswith("gbk") else None,
        )
    yield source
    source.conn.close()


@pytest.fixture
def log_db(archive_path):
    """The archive for the event-log fetches, which speak Oracle in both modules."""
    source = Archive(archive_path)
    yield source
    source.conn.close()


def item_list_query(db, names):
    return (
        "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ("
        + ",".join(db.literal(name) for name in names)
        + ")",
        None,
    )


def data_statement(statements):
    (sql,) = [sql for sql, _ in statements if sql.startswith("SELECT * FROM VUDIVO.")]
    return sql


def assert_unknown_name(argument, result, statements):
    """A name that matches nothing is refused before a statement is built on it."""
    assert result == ("unknown", argument)
    assert not [sql for sql, _ in statements if sql.startswith("SELECT * FROM VUDIVO.")]
    assert not [sql for sql, _ in statements if " AND ()" in sql or "IN ()" in sql]


def test_the_plain_request_reads_rows_on_both_databases(db):
    (kind, df), _ = db.run(lambda conn: db.fetch(conn, **REQUEST, pointid="h"))
    assert kind == "frame" and not df.empty
    assert set(df["STATIONID"]) == {"37005h"}


@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_point_is_one_literal_in_every_part(db, hostile):
    got, sent = db.run(lambda conn: db.fetch(conn, **REQUEST, pointid=hostile))
    expected, reference = db.run(lambda conn: db.fetch(conn, **REQUEST, pointid="nosuchpoint"))
    assert expected[0] == "frame" and expected[1].empty
    assert_same_outcome(got, expected)

    ours, theirs = f" AND (POINTID={db.literal(hostile)})", " AND (POINTID='nosuchpoint')"
    assert sent == [(sql.replace(theirs, ours), binds) for sql, binds in reference]
    sql = data_statement(sent)
    assert sql.count(ours) == sql.count("SELECT * FROM VUDIVO.") >= 2


@pytest.mark.parametrize("argument", ["stationname", "itemname", "methodname"])
@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_name_part_is_only_a_bound_pattern(db, argument, hostile):
    plain = "" if hostile in WILDCARDS else "nosuchname"  # "" matches every name
    got, sent = db.run(lambda conn: db.fetch(conn, **{**REQUEST, argument: hostile}))
    expected, reference = db.run(lambda conn: db.fetch(conn, **{**REQUEST, argument: plain}))
    assert_same_outcome(got, expected)
    if not plain:
        assert expected[0] == "frame" and not expected[1].empty
    elif argument == "methodname":  # no method, so no table
        assert expected == db.no_table
    else:
        assert_unknown_name(argument, expected, reference)

    assert db.name_query(argument, plain) in reference
    assert sent == [
        db.name_query(argument, hostile) if entry == db.name_query(argument, plain) else entry for entry in reference
    ]


@pytest.mark.filterwarnings("ignore:itemname. 1 of 2 names matches no item:UserWarning")
@pytest.mark.parametrize("known", [[], ["水位"]], ids=["alone", "after-a-real-item"])
@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_item_list_name_is_one_exact_literal(db, known, hostile):
    got, sent = db.run(lambda conn: db.fetch(conn, **REQUEST, itemname=known + [hostile]))
    expected, reference = db.run(lambda conn: db.fetch(conn, **REQUEST, itemname=known + ["nosuchitem"]))
    assert_same_outcome(got, expected)
    if known:
        assert expected[0] == "frame" and set(expected[1]["ITEMID"]) == {"4112"}
    else:
        assert_unknown_name("itemname", expected, reference)

    ours, theirs = item_list_query(db, known + [hostile]), item_list_query(db, known + ["nosuchitem"])
    assert ours in sent and theirs in reference
    assert sent == [ours if entry == theirs else entry for entry in reference]


@pytest.mark.parametrize(
    "fetch_dialog", [fetching.fetching_dialog, dualsource.fetching_dialog], ids=["fetching", "dualsource"]
)
@pytest.mark.parametrize("argument", ["stationname", "itemname", "methodname"])
@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_event_log_name_is_only_a_bind(log_db, fetch_dialog, argument, hostile):
    db = log_db
    plain = "" if hostile in WILDCARDS else "nosuchname"
    got, sent = db.run(lambda conn: fetch_dialog(conn, **{**DIALOG, argument: hostile}))
    expected, reference = db.run(lambda conn: fetch_dialog(conn, **{**DIALOG, argument: plain}))
    assert_same_outcome(got, expected)
    if not plain:
        assert expected[0] == "frame" and not expected[1].empty
    elif argument == "methodname":  # no method, no event-log table
        assert expected == ("exit", 1)
    else:
        assert_unknown_name(argument, expected, reference)

    assert db.name_query(argument, plain) in reference
    assert sent == [
        db.name_query(argument, hostile) if entry == db.name_query(argument, plain) else entry for entry in reference
    ]
