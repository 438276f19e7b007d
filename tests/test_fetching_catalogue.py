"""timeseries_info: the three dictionary tables, whole, with upper-case labels."""

import pandas as pd
import pytest

from archive_fixtures import stored_tables
from precuro import fetching

STATEMENTS = [
    "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
    "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS",
    "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS",
]


def test_three_dictionaries_as_stored(conn):
    stations, points, items = fetching.timeseries_info(conn)
    assert conn.statements == [(sql, None) for sql in STATEMENTS]
    for frame, table in [(stations, "QZ_DICT_STATIONS"), (points, "QZ_DICT_STATIONPOINTS"), (items, "QZ_DICT_ITEMS")]:
        stored = stored_tables()[table]
        expected = pd.DataFrame(stored.rows, columns=[c for c, _ in stored.columns])
        pd.testing.assert_frame_equal(frame, expected)


class Driver:
    """The module's `pd` as seen through a driver that reports lower-case names."""

    def __init__(self, frames):
        self.frames, self.statements = list(frames), []

    def read_sql(self, sql, con):
        self.statements.append(sql)
        return self.frames.pop(0)


@pytest.mark.parametrize("index_name, upper_name", [(None, None), ("rowid", "ROWID"), ("", "")])
def test_labels_upper_case_whatever_the_driver_reports(monkeypatch, index_name, upper_name):
    frames = [
        pd.DataFrame({"stationid": ["37005"], "stationname": ["郯城"]}),
        pd.DataFrame(columns=["stationid", "pointid", "pointname"]),
        pd.DataFrame({"itemid": ["4112"], "Itemname": ["水位"], "unit": ["m"]}),
    ]
    for frame in frames:
        frame.index.name = index_name
    driver = Driver(frames)
    monkeypatch.setattr(fetching, "pd", driver)
    result = fetching.timeseries_info(object())
    assert driver.statements == STATEMENTS
    assert type(result) is tuple
    assert [list(f.columns) for f in result] == [
        ["STATIONID", "STATIONNAME"],
        ["STATIONID", "POINTID", "POINTNAME"],
        ["ITEMID", "ITEMNAME", "UNIT"],
    ]
    assert [f.index.name for f in result] == [upper_name] * 3
    assert result[1].empty and result[2].iloc[0].tolist() == ["4112", "水位", "m"]
