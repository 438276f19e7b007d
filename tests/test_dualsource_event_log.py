"""fetching_dialog of precuro.dualsource: event logs read with Oracle statements."""

import datetime as dt

import pandas as pd
import pytest

from archive_fixtures import stored_tables
from precuro import archive, dualsource
from read_errors import read_error, read_failure, refusal

IMPORT_DAY = dt.date.today()  # the module is imported above, a moment ago

METHODS = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS"
METHODS_BY_NAME = METHODS + " WHERE METHODNAME LIKE '%' || :methodname || '%'"
STATIONS_BY_NAME = ("SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS "
                    "WHERE STATIONNAME LIKE '%' || :stationname || '%'")
ITEMS_BY_NAME = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'"
LOG_TABLES = ("SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' "
              "AND TABLE_NAME LIKE '%' || :methodid || '%'")


def events(tables, first, last, filters=""):
    return " UNION ALL ".join(
        f"SELECT * FROM VUDIVO.{t} WHERE STARTDATE>=TO_DATE('{first}','yyyymmdd') AND "
        f"STARTDATE<TO_DATE('{last}','yyyymmdd')+1 AND EVTID IN (:evt_id){filters}"
        for t in tables)


def log_tables(method):
    return (LOG_TABLES, {"base_type_id": "DLG", "methodid": method})


@pytest.fixture
def conn():
    return archive.connect(record=True)


def test_named_request_reads_the_log_tables_dev_included(conn, capsys):
    df = dualsource.fetching_dialog(conn, "2020-01-01", dt.datetime(2020, 1, 3, 23, 0),
                                    methodname="直流", stationname="马陵山",
                                    itemname="NS向地电阻率", log_type="311")
    assert conn.statements == [
        (METHODS_BY_NAME, {"methodname": "直流"}),
        (STATIONS_BY_NAME, {"stationname": "马陵山"}),
        (ITEMS_BY_NAME, {"itemname": "NS向地电阻率"}),
        log_tables("321"),
        (events(["QZ_321_DLG", "QZ_321_DEV_DLG"], "20200101", "20200103",
                " AND (STATIONID=37008) AND (ITEMID='3211')"), {"evt_id": "311"}),
    ]
    assert list(df.columns) == ["STARTDATE", "STATIONID", "POINTID", "ITEMID", "EVTID",
                                "EVTCONTENT", "RECORDER"]
    assert list(df["STARTDATE"]) == [pd.Timestamp("2020-01-03 09:30")] * 2
    assert list(df["EVTCONTENT"]) == ["停电", "测试记录"]  # the second from the _DEV_ table
    assert capsys.readouterr().out == ""


def test_defaults_read_event_313_of_every_method_for_the_two_days_of_import(conn):
    df = dualsource.fetching_dialog(conn)
    first = (IMPORT_DAY - dt.timedelta(days=1)).strftime("%Y%m%d")
    last = IMPORT_DAY.strftime("%Y%m%d")
    tables = ["QZ_211_DLG", "QZ_231_DLG", "QZ_321_DLG", "QZ_321_DEV_DLG", "QZ_411_DLG",
              "QZ_412_DLG", "QZ_417_DLG"]
    assert conn.statements == [
        (METHODS, None),
        *(log_tables(method) for method in ("211", "231", "321", "411", "412", "417")),
        (events(tables, first, last), {"evt_id": "313"}),
    ]
    assert df.empty  # the network's events are of 2020


def test_same_first_and_last_day_reads_that_day(conn):
    df = dualsource.fetching_dialog(conn, "2020-01-10", "2020-01-10", "水")  # 211, 411, 412
    assert list(df["STARTDATE"]) == [pd.Timestamp("2020-01-10 12:00")] * 4
    assert list(df["ITEMID"]) == ["2111", "2112", "4112", "4121"]


@pytest.fixture(scope="module")
def archive_without_logs(tmp_path_factory):
    dictionaries = [t for t in stored_tables().values() if t.name.startswith("QZ_DICT_")]
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "no-logs.sqlite3",
                                 dictionaries)


@pytest.mark.parametrize("methodname, searches, lines", [
    # no method: the method names are read for the closest ones
    pytest.param("地倾斜", [("SELECT METHODID,METHODNAME FROM VUDIVO.QZ_DICT_METHODS", None)],
                 "methodname '地倾斜' matches no method; did you mean 水平摆倾斜?\n", id="no-method"),
    pytest.param("水", [log_tables("211"), log_tables("411"), log_tables("412")], "",
                 id="no-log-table"),
])
def test_no_log_table_prints_and_ends_with_status_1(archive_without_logs, capsys, methodname,
                                                    searches, lines):
    conn = archive.connect(archive_without_logs, record=True)
    with pytest.raises(SystemExit) as exit_info:
        dualsource.fetching_dialog(conn, "2020-01-01", "2020-01-02", methodname)
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == "no table name selected!\n" + lines
    assert conn.statements == [(METHODS_BY_NAME, {"methodname": methodname}), *searches]


def test_database_refusal_passes_through(conn):
    # an event type the database cannot take as a bind value
    with pytest.raises(read_error(archive.ArchiveError)) as raised:
        dualsource.fetching_dialog(conn, "2020-01-01", "2020-01-02", stationname="郯城", log_type=("313",))
    sql, params = conn.statements[-1]
    assert sql.endswith("EVTID IN (:evt_id) AND (STATIONID=37005)")
    assert type(refusal(raised.value)) is archive.ArchiveError
    assert str(raised.value) == str(read_failure(sql, conn, params))
