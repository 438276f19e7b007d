"""fetching_dialog: records of one event type from the event-log tables."""

import datetime as dt
import json
import subprocess
import sys

import pandas as pd
import pytest

from archive_fixtures import data_statements, stored_tables
from precuro import archive, fetching
from read_errors import read_error, refusal

LOG_TABLES = (
    "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' AND "
    "TABLE_NAME LIKE '%' || :methodid || '%'"
)


def printed(capsys):
    return capsys.readouterr().out.splitlines()


def test_statements_for_one_method_station_and_item(conn, capsys):
    df = fetching.fetching_dialog(conn, "20200101", "20200110", "水位", "郯城", "水位")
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
        (LOG_TABLES, {"base_type_id": "DLG", "methodid": "411"}),
        (
            "SELECT * FROM VUDIVO.QZ_411_DLG WHERE STARTDATE>=TO_DATE('20200101','yyyymmdd') AND "
            "STARTDATE<TO_DATE('20200110','yyyymmdd')+1 AND EVTID IN (:evt_id) AND (STATIONID=37005) AND "
            "(ITEMID='4112')",
            {"evt_id": "313"},
        ),
    ]
    assert list(df.columns) == ["startdate", "stationid", "pointid", "itemid", "evtid", "evtcontent", "recorder"]
    assert df["startdate"].dt.strftime("%m-%d %H:%M").tolist() == ["01-01 00:00", "01-03 14:00", "01-10 12:00"]
    assert printed(capsys) == []


@pytest.mark.parametrize(
    "methodname, stationname, itemname, log_type, first, last, tables, clauses",
    [
        ("电阻率", "全部", "全部", "313", "20200101", "20200110", ["QZ_321_DLG"], ""),
        (
            "全部",
            "安",
            "全部",
            "311",
            "20200101",
            "20200110",
            ["QZ_211_DLG", "QZ_231_DLG", "QZ_321_DLG", "QZ_411_DLG", "QZ_412_DLG", "QZ_417_DLG"],
            " AND (STATIONID=37001 OR STATIONID=37011)",
        ),
        (
            "全部",
            "全部",
            "倾斜",
            "313",
            "2020-01-03 14:00",
            "20200103",
            ["QZ_211_DLG", "QZ_231_DLG", "QZ_321_DLG", "QZ_411_DLG", "QZ_412_DLG", "QZ_417_DLG"],
            " AND (ITEMID='2111' OR ITEMID='2112')",
        ),
        ("水", "全部", "全部", "321", "20200104", "20200105", ["QZ_211_DLG", "QZ_411_DLG", "QZ_412_DLG"], ""),
    ],
)
def test_records_of_one_event_type_in_whole_days(
    conn, methodname, stationname, itemname, log_type, first, last, tables, clauses
):
    df = fetching.fetching_dialog(conn, first, last, methodname, stationname, itemname, log_type)
    (sql,) = data_statements(conn)
    assert [part.split()[3] for part in sql.split(" UNION ALL ")] == ["VUDIVO." + t for t in tables]
    assert all(part.endswith(" AND EVTID IN (:evt_id)" + clauses) for part in sql.split(" UNION ALL "))

    start, end = pd.Timestamp(first).normalize(), pd.Timestamp(last).normalize() + pd.Timedelta(days=1)
    stations = {"安": {"37001", "37011"}}.get(stationname)
    items = {"倾斜": {"2111", "2112"}}.get(itemname)
    expected = sorted(
        (pd.Timestamp(row[0]),) + row[1:5]
        for t in tables
        for row in stored_tables()[t].rows
        if start <= row[0] < end
        and row[4] == int(log_type)
        and (stations is None or row[1] in stations)
        and (items is None or row[3] in items)
    )
    got = sorted(df[["startdate", "stationid", "pointid", "itemid", "evtid"]].itertuples(index=False, name=None))
    assert got == expected and expected


def test_defaults_are_the_day_before_the_import_and_the_import_day(archive_path):
    script = f"""
import datetime, json
from precuro import archive
before = datetime.datetime.today()
from precuro import fetching
after = datetime.datetime.today()

class Later:  # a later today must not move the defaults
    timedelta = datetime.timedelta
    class datetime(datetime.datetime):
        @classmethod
        def today(cls):
            return datetime.datetime(2031, 5, 6)

fetching.dt = Later
conn = archive.connect({str(archive_path)!r}, record=True)
frames = [fetching.fetching_dialog(conn), fetching.fetching_dialog(conn)]
print(json.dumps([before.isoformat(), after.isoformat(), [list(s) for s in conn.statements],
                  [len(f) for f in frames]]))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    before, after, statements, rows = json.loads(out.stdout)
    before, after = pd.Timestamp(before), pd.Timestamp(after)
    methods = ["211", "231", "321", "411", "412", "417"]
    one_call = [["SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS", None]] + [
        [LOG_TABLES, {"base_type_id": "DLG", "methodid": m}] for m in methods
    ]
    assert statements[:7] == one_call and statements[8:15] == one_call
    (sql, binds), again = statements[7], statements[15]
    assert again == [sql, binds] and binds == {"evt_id": "313"}
    first = (before - pd.Timedelta(days=1)).strftime("%Y%m%d")
    windows = {
        f"TO_DATE('{first}','yyyymmdd') AND STARTDATE<TO_DATE('{day}','yyyymmdd')+1"
        for day in (before.strftime("%Y%m%d"), after.strftime("%Y%m%d"))
    }
    assert any(w in sql for w in windows)
    assert "QZ_321_DEV_DLG" not in sql and rows == [0, 0]  # the network's logs lie in the past


@pytest.fixture
def dev_only(tmp_path):
    """A network whose only log table of method 999 is marked _DEV_."""
    columns = (
        ("STARTDATE", "DATE"),
        ("STATIONID", "TEXT"),
        ("POINTID", "TEXT"),
        ("ITEMID", "TEXT"),
        ("EVTID", "INTEGER"),
    )
    tables = [
        archive.Table("QZ_DICT_METHODS", (("METHODID", "TEXT"), ("METHODNAME", "TEXT")), [("999", "试验")]),
        archive.Table("QZ_999_DEV_DLG", columns, [(dt.datetime(2020, 1, 1), "1", "1", "9991", 313)]),
    ]
    with archive.connect(archive.build_archive(tmp_path / "dev.sqlite3", tables), record=True) as c:
        yield c


@pytest.mark.parametrize(
    "network, methodname, lines",
    [
        ("conn", "不存在的方法", ["methodname '不存在的方法' matches no method; no method name is close to it"]),
        ("dev_only", "全部", []),
    ],
)
def test_no_log_table_ends_the_script_as_a_failure(request, capsys, network, methodname, lines):
    conn = request.getfixturevalue(network)
    with pytest.raises(SystemExit) as stop:
        fetching.fetching_dialog(conn, "20200101", "20200110", methodname)
    assert stop.value.code == 1
    assert printed(capsys) == ["no table name selected!", *lines]
    assert not data_statements(conn)


def test_database_refusal_passes_through(conn):
    # an event type the database cannot take as a bind value
    with pytest.raises(read_error(archive.ArchiveError)) as refused:
        fetching.fetching_dialog(conn, "20200101", "20200110", "水位", "郯城", log_type=("313",))
    assert type(refusal(refused.value)) is archive.ArchiveError
    assert "unsupported value for bind :evt_id" in str(refusal(refused.value))
    assert len(data_statements(conn)) == 1


def test_fetching_dialog_zq_reads_nothing(capsys):
    assert fetching.fetching_dialog_zq() is None
    assert printed(capsys) == []
