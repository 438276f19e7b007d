"""The MariaDB copy answers the statements of precuro.dualsource as the Oracle copy would."""

import collections
import configparser
import datetime as dt

import pymysql
import pytest

import mariadb_server

TABLE_SEARCH = (
    "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE %s "
    "AND TABLE_NAME LIKE %s AND TABLE_NAME LIKE %s "
)


@pytest.fixture(scope="module")
def network(mariadb):
    return {table.name: table for table in mariadb.tables}


@pytest.fixture
def conn(mariadb):
    with mariadb.connect() as connection:
        yield connection


def query(conn, sql, params=None):
    """Column labels and rows of one statement, sent as pandas.read_sql sends it."""
    with conn.cursor() as cur:
        cur.execute(sql, params)
        return [d[0] for d in cur.description], list(cur.fetchall())


def column(table, name):
    i = [c for c, _ in table.columns].index(name)
    return [row[i] for row in table.rows]


def test_the_copy_holds_every_table_with_its_rows_and_column_types(conn, network):
    types = {"TEXT": "varchar", "INTEGER": "int", "DATE": "datetime", "CLOB": "longtext", "BLOB": "longblob"}
    _, tables = query(conn, "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_SCHEMA = 'VUDIVO'")
    assert sorted(name for (name,) in tables) == sorted(network)
    for table in network.values():
        _, columns = query(
            conn,
            "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.columns "
            "WHERE TABLE_SCHEMA = 'VUDIVO' AND TABLE_NAME = %s "
            "ORDER BY ORDINAL_POSITION",
            [table.name],
        )
        assert columns == [(name, types[kind]) for name, kind in table.columns], table.name
        labels, rows = query(conn, f"SELECT * FROM VUDIVO.{table.name}")
        assert labels == [name for name, _ in table.columns]
        # Whole values: a text or blob cut at some column size would differ here.
        assert collections.Counter(rows) == collections.Counter(table.rows), table.name


@pytest.mark.parametrize(
    "codes",
    [
        ("DYU", "01", "411"),  # a "_DEV_" table matches too; the package drops it, not the server
        ("DYU", "60", "412"),  # a table shared by two methods
        ("CP", "02", "411"),  # second data, gzip
        ("DYS", "90", "321"),
        ("DYS", "02", "321"),  # no such table: no rows, no error
    ],
)
def test_table_search_matches_the_three_codes_as_substrings(conn, network, codes):
    labels, rows = query(conn, TABLE_SEARCH, ["%%" + code + "%%" for code in codes])
    assert labels == ["TABLE_NAME"]
    assert sorted(name for (name,) in rows) == sorted(name for name in network if all(code in name for code in codes))


@pytest.mark.parametrize(
    "table, key, label, name",
    [
        ("QZ_DICT_STATIONS", "STATIONID", "STATIONNAME", "安"),  # two stations
        ("QZ_DICT_METHODS", "METHODID", "METHODNAME", "电阻率"),
        ("QZ_DICT_ITEMS", "ITEMID", "ITEMNAME", "NS向"),
        ("QZ_DICT_ITEMS", "ITEMID", "ITEMNAME", "ns向"),  # compared case by case, as Oracle does
        ("QZ_DICT_STATIONS", "STATIONID", "STATIONNAME", "东京"),
    ],
)
def test_name_query_with_a_one_element_list(mariadb, conn, network, table, key, label, name):
    sql = f"SELECT {key} FROM VUDIVO.{table} WHERE {label} LIKE %s "
    mark = mariadb.mark()
    labels, rows = query(conn, sql, ["%%" + name + "%%"])
    assert labels == [key]
    # No ORDER BY: the server may answer in any order.
    assert sorted(ident for (ident,) in rows) == sorted(
        ident for ident, text in zip(column(network[table], key), column(network[table], label)) if name in text
    )
    # The pattern as a quoted literal, its "%%" being two wildcards in a row.
    assert mariadb.statements_since(mark, conn) == [f"SELECT {key} FROM VUDIVO.{table} WHERE {label} LIKE '%%{name}%%'"]


@pytest.mark.parametrize(
    "where, first",
    [
        (" WHERE SUBSTR(ITEMID,1,1)=2", "2"),
        (" WHERE SUBSTR(ITEMID,1,1)=3", "3"),
        (" WHERE SUBSTR(ITEMID,1,1)=4", "4"),
        ("", ""),
    ],
)
def test_method_prefixes_compare_text_with_an_unquoted_number(conn, network, where, first):
    labels, rows = query(conn, f"SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS{where}")
    assert labels == ["SUBSTR(ITEMID,1,3)"]  # the label the package renames to METHODID
    assert sorted(prefix for (prefix,) in rows) == sorted(
        item[:3] for item in column(network["QZ_DICT_STATIONITEMS"], "ITEMID") if item.startswith(first)
    )
    assert rows


def test_item_query_with_quoted_names_in_the_text(conn, network):
    _, rows = query(conn, "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('水位','水温')")
    items = network["QZ_DICT_ITEMS"]
    assert sorted(item for (item,) in rows) == sorted(
        item for item, name in zip(column(items, "ITEMID"), column(items, "ITEMNAME")) if name in ("水位", "水温")
    )


@pytest.mark.parametrize(
    "date_1, date_2",
    [
        ("20200101", "20200102"),  # the day written as "NULLALL" included
        ("20200105", "20200105"),  # the last day is included: day rows start at midnight
        ("20200110", "20200131"),
        ("20191201", "20191231"),
    ],
)
def test_data_union_with_bare_eight_digit_dates(conn, network, date_1, date_2):
    conditions = " AND (STATIONID=37005) AND (ITEMID='4112') AND (POINTID='h')"
    tables = ("QZ_411_412_DYU_60", "QZ_411_DYU_02")  # hour values of two items; second values
    sql = " UNION ALL ".join(
        f"SELECT * FROM VUDIVO.{name} WHERE STARTDATE >= {date_1} AND STARTDATE <= {date_2}{conditions}"
        for name in tables
    )
    labels, rows = query(conn, sql)
    assert labels == ["STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"]
    first, last = (dt.datetime.strptime(d, "%Y%m%d") for d in (date_1, date_2))
    expected = [
        row
        for name in tables
        for row in network[name].rows
        if first <= row[0] <= last and row[1:4] == ("37005", "h", "4112")
    ]
    assert collections.Counter(rows) == collections.Counter(expected)


def test_a_condition_without_terms_is_a_syntax_error(conn):
    with pytest.raises(pymysql.err.ProgrammingError) as error:
        query(conn, "SELECT * FROM VUDIVO.QZ_411_DYU_01 WHERE STARTDATE >= 20200101 AND STARTDATE <= 20200102 AND ()")
    assert error.value.args[0] == 1064


def test_general_log_gives_each_connection_its_statements_since_the_mark(mariadb):
    with mariadb.connect() as first, mariadb.connect() as second:
        query(first, "SELECT 0")
        mark = mariadb.mark()
        query(first, "SELECT 1,\n  '泰安'")
        query(second, "SELECT 2 ")
        query(first, "SELECT 3")
        assert mariadb.statements_since(mark, first) == ["SELECT 1,\n  '泰安'", "SELECT 3"]
        # The server logs what it parsed: the trailing blank is gone.
        assert mariadb.statements_since(mark, second) == ["SELECT 2"]
        assert mariadb.statements_since(mark) == ["SELECT 1,\n  '泰安'", "SELECT 2", "SELECT 3"]


def test_user_logs_on_with_the_section_written_to_default_conf(mariadb, tmp_path):
    mariadb.write_default_conf(tmp_path, "ORACLE")
    path = mariadb.write_default_conf(tmp_path, "MYSQL")
    parser = configparser.RawConfigParser()
    parser.read(path)
    assert parser.sections() == ["ORACLE", "MYSQL"]
    section = parser["MYSQL"]
    assert dict(section) == {
        "host": "127.0.0.1",
        "port": str(mariadb.port),
        "username": "precuro",
        "password": mariadb.password,
        "tnsname": "VUDIVO",
    }
    assert "%" in section["PASSWORD"]
    interpolating = configparser.ConfigParser()
    interpolating.read(path)
    with pytest.raises(configparser.InterpolationSyntaxError):  # written for the raw parser
        interpolating["MYSQL"]["PASSWORD"]
    with pymysql.connect(
        host=section["HOST"],
        database=section["TNSNAME"],
        user=section["USERNAME"],
        password=section["PASSWORD"],
        port=int(section["PORT"]),
    ) as conn:
        assert query(conn, "SELECT CURRENT_USER(), DATABASE()")[1] == [("precuro@127.0.0.1", "VUDIVO")]


@pytest.mark.parametrize("password", ["pa%%ss'w\"d", ""])
def test_a_wrong_password_is_refused(mariadb, password):
    with pytest.raises(pymysql.err.OperationalError) as error:
        pymysql.connect(
            host=mariadb.host, port=mariadb.port, user=mariadb.user, password=password, database=mariadb.database
        )
    assert error.value.args[0] == 1045


@pytest.mark.parametrize("ci", ["true", "1", "false", "", None])
def test_a_missing_server_fails_whatever_ci_holds(monkeypatch, tmp_path, ci):
    if ci is None:
        monkeypatch.delenv("CI", raising=False)
    else:
        monkeypatch.setenv("CI", ci)
    # Caught as BaseException: a skip, which would end this test as skipped, is a failure here.
    with pytest.raises(BaseException, match="install the Debian package mariadb-server") as raised:
        mariadb_server.require_binaries(search_path=str(tmp_path))
    assert raised.type is pytest.fail.Exception
