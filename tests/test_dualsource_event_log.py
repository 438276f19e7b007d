"""fetching_dialog of precuro.dualsource: event logs read with Oracle statements."""

import datetime as dt
import json
import subprocess
import sys

import pandas as pd
import pytest

from archive_fixtures import stored_tables
from precuro import archive, dualsource
from read_errors import read_error, refusal, refused_read_text

METHODS = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS"
METHODS_BY_NAME = METHODS + " WHERE METHODNAME LIKE '%' || :methodname || '%'"
STATIONS_BY_NAME = "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%' || :stationname || '%'"
ITEMS_BY_NAME = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'"
LOG_TABLES = (
    "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' "
    "AND TABLE_NAME LIKE '%' || :methodid || '%'"
)


def events(tables, first, last, filters=""):
    return " UNION ALL ".join(
        f"SELECT * FROM VUDIVO.{t} WHERE STARTDATE>=TO_DATE('{first}','yyyymmdd') AND "
        f"STARTDATE<TO_DATE('{last}','yyyymmdd')+1 AND EVTID IN (:evt_id){filters}"
        for t in tables
    )


def log_tables(method):
    return (LOG_TABLES, {"base_type_id": "DLG", "methodid": method})


def test_named_request_reads_the_log_tables_dev_included(conn, capsys):
    df = dualsource.fetching_dialog(
        conn,
        "2020-01-01",
        dt.datetime(2020, 1, 3, 23, 0),
        methodname="直流",
        stationname="马陵山",
        itemname="NS向地电阻率",
        log_type="311",
    )
    assert conn.statements == [
        (METHODS_BY_NAME, {"methodname": "直流"}),
        (STATIONS_BY_NAME, {"stationname": "马陵山"}),
        (ITEMS_BY_NAME, {"itemname": "NS向地电阻率"}),
        log_tables("321"),
        (
            events(
                ["QZ_321_DLG", "QZ_321_DEV_DLG"], "20200101", "20200103", " AND (STATIONID=37008) AND (ITEMID='3211')"
            ),
            {"evt_id": "311"},
        ),
    ]
    assert list(df.columns) == ["STARTDATE", "STATIONID", "POINTID", "ITEMID", "EVTID", "EVTCONTENT", "RECORDER"]
    assert list(df["STARTDATE"]) == [pd.Timestamp("2020-01-03 09:30")] * 2
    assert list(df["EVTCONTENT"]) == ["停电", "测试记录"]  # the second from the _DEV_ table
    assert capsys.readouterr().out == ""


# Imports precuro.dualsource with the clock reading the moment given, then asks for the
# defaults; everything else sees the real clock.
PINNED_IMPORT = """
import datetime, json, sys
import pandas

real = datetime.datetime


class Pinned(real):
    @classmethod
    def today(cls):
        return real.fromisoformat(sys.argv[2])


datetime.datetime = Pinned
from precuro import archive, dualsource
datetime.datetime = real
with archive.connect(sys.argv[1], record=True) as conn:
    df = dualsource.fetching_dialog(conn)
print(json.dumps([[list(s) for s in conn.statements], [str(t) for t in df["STARTDATE"]]]))
"""


@pytest.mark.parametrize(
    "moment, first, last, stamp",
    [
        ("2020-01-02 00:00:00", "20200101", "20200102", "2020-01-01 00:00:00"),
        ("2020-01-03 23:59:59", "20200102", "20200103", "2020-01-03 14:00:00"),
    ],
)
def test_defaults_read_event_313_of_every_method_for_the_two_days_of_import(
    archive_path,
    moment,
    first,
    last,
    stamp,
):
    child = subprocess.run(
        [sys.executable, "-c", PINNED_IMPORT, archive_path, moment], capture_output=True, text=True, check=True
    )
    statements, stamps = json.loads(child.stdout)
    tables = ["QZ_211_DLG", "QZ_231_DLG", "QZ_321_DLG", "QZ_321_DEV_DLG", "QZ_411_DLG", "QZ_412_DLG", "QZ_417_DLG"]
    assert statements == [
        [METHODS, None],
        *(list(log_tables(method)) for method in ("211", "231", "321", "411", "412", "417")),
        [events(tables, first, last), {"evt_id": "313"}],
    ]
    # The one event 313 of those two days, once per series of every log table.
    series = sum(len({row[1:4] for row in stored_tables()[t].rows}) for t in tables)
    assert stamps == [stamp] * series


def test_same_first_and_last_day_reads_that_day(conn):
    df = dualsource.fetching_dialog(conn, "2020-01-10", "2020-01-10", "水")  # 211, 411, 412
    assert list(df["STARTDATE"]) == [pd.Timestamp("2020-01-10 12:00")] * 4
    assert list(df["ITEMID"]) == ["2111", "2112", "4112", "4121"]


@pytest.fixture(scope="module")
def archive_without_logs(tmp_path_factory):
    dictionaries = [t for t in stored_tables().values() if t.name.startswith("QZ_DICT_")]
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "no-logs.sqlite3", dictionaries)


@pytest.mark.parametrize(
    "methodname, searches, lines",
    [
        # no method: the method names are read for the closest ones
        pytest.param(
            "地倾斜",
            [("SELECT METHODID,METHODNAME FROM VUDIVO.QZ_DICT_METHODS", None)],
            "methodname '地倾斜' matches no method; did you mean 水平摆倾斜?\n",
            id="no-method",
        ),
        pytest.param("水", [log_tables("211"), log_tables("411"), log_tables("412")], "", id="no-log-table"),
    ],
)
def test_no_log_table_prints_and_ends_with_status_1(archive_without_logs, capsys, methodname, searches, lines):
    with archive.connect(archive_without_logs, record=True) as conn:
        with pytest.raises(SystemExit) as exit_info:
            dualsource.fetching_dialog(conn, "2020-01-01", "2020-01-02", methodname)
        assert conn.statements == [(METHODS_BY_NAME, {"methodname": methodname}), *searches]
    assert exit_info.value.code == 1
    assert capsys.readouterr().out == "no table name selected!\n" + lines


def test_database_refusal_passes_through(conn):
    # an event type the database cannot take as a bind value
    with pytest.raises(read_error(archive.ArchiveError)) as raised:
        dualsource.fetching_dialog(conn, "2020-01-01", "2020-01-02", stationname="郯城", log_type=("313",))
    sql, params = conn.statements[-1]
    assert sql.endswith("EVTID IN (:evt_id) AND (STATIONID=37005)")
    assert type(refusal(raised.value)) is archive.ArchiveError
    assert params == {"evt_id": ("313",)}
    assert str(raised.value) == refused_read_text(
        sql, f"unsupported value for bind :evt_id: ('313',) in statement: {sql}"
    )
