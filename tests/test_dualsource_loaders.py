"""The standing loads of precuro.dualsource, with today fixed through the module's `dt`."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from archive_fixtures import stored_tables
from precuro import dualsource

NETWORK = stored_tables()


@pytest.fixture(autouse=True)
def today(fixed_today):
    fixed_today(dualsource, dt.datetime(2020, 1, 10, 6, 0))


@pytest.fixture
def conn(mariadb):
    with mariadb.connect() as connection:
        yield connection


@pytest.mark.parametrize(
    "period, gzip_flag, first_day",
    [
        (7, False, "20200103"),
        (0, True, "20200110"),
        (0.5, False, "20200109"),  # 06:00 less half a day is the evening before
    ],
)
def test_daily_load_asks_for_the_last_days_of_all_stations(fetch_recorder, period, gzip_flag, first_day):
    recorder = fetch_recorder(dualsource, "the result")
    result = dualsource.load_Oracle_data_daily("conn", period, "预处理库", "水位", "日均值", gzip_flag)
    assert result == "the result"
    assert recorder.calls == [
        (("conn", first_day, "20200110", "水位", "全部", "日均值", "预处理库"), {"gzip_flag": gzip_flag})
    ]


def test_daily_load_with_a_period_that_is_no_number_fails_before_fetching(fetch_recorder):
    recorder = fetch_recorder(dualsource, "the result")
    with pytest.raises(TypeError):
        dualsource.load_Oracle_data_daily("conn", None, "预处理库", "水位", "日均值")
    assert recorder.calls == []


def test_daily_load_reads_the_copy(conn):
    loaded = dualsource.load_Oracle_data_daily(conn, 7, "预处理库", "水位", "日均值")
    fetched = dualsource.fetching_data(conn, "20200103", "20200110", "水位", "全部", "日均值", "预处理库")
    assert len(loaded) == 8
    pd.testing.assert_frame_equal(loaded, fetched)


def test_resistivity_blanks_only_low_readings_of_its_two_items_at_its_station(fetch_recorder):
    frame = pd.DataFrame(
        {
            "STATIONID": ["370082", "370082", "370082", "370081", "370082", "370082", "370082"],
            "ITEMID": ["3211", "3211", "3213", "3211", "3212", "3212", "3212"],
            "OBSVALUE": np.array([7.9, 8.0, 1.0, 1.0, np.nan, 7.99, 12.0], dtype="float32"),
        },
        index=pd.date_range("2020-01-01", periods=7, freq="h", name="STARTDATE"),
    )
    expected = frame.copy()
    expected.loc[expected.index[[0, 5]], "OBSVALUE"] = np.nan
    recorder = fetch_recorder(dualsource, frame)
    result = dualsource.load_Oracle_data_resistivity_year("conn")
    assert result is frame
    pd.testing.assert_frame_equal(result, expected)
    assert recorder.calls == [
        (("conn", "20090101", "20200110", "直流单装置地电阻率", "全部", "小时值", "预处理库"), {})
    ]


def test_resistivity_year_from_the_copy(conn):
    loaded = dualsource.load_Oracle_data_resistivity_year(conn)
    fetched = dualsource.fetching_data(conn, "20090101", "20200110", "直流单装置地电阻率", "全部", "小时值", "预处理库")
    assert set(fetched["STATIONID"]) == {"370082"}
    low = fetched["OBSVALUE"] < 8  # the dips of 3 and 5 January
    assert low.sum() > 0
    assert (loaded["OBSVALUE"].isna() == (fetched["OBSVALUE"].isna() | low)).all()
    pd.testing.assert_frame_equal(loaded[~low], fetched[~low])


def test_water_year_fills_missing_days_from_the_next_one(fetch_recorder):
    frame = pd.DataFrame(
        {
            "STATIONID": ["37005h", "x37005hy", "37005h", "37005h"],
            "ITEMID": ["4112", "4112", "4113", "4114"],
            "OBSVALUE": [1.5, np.nan, 2.5, np.nan],
        },
        index=pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-04", "2020-01-05"], name="STARTDATE"),
    )
    recorder = fetch_recorder(dualsource, frame)
    result = dualsource.load_Oracle_data_water_year("conn")
    # 3 January takes the whole row of 4 January; the missing last level stays missing.
    expected = pd.DataFrame(
        {
            "STATIONID": ["37005H", "x37005Hy", "37005H", "37005H", "37005H"],
            "ITEMID": ["4112", "4112", "4113", "4113", "4114"],
            "OBSVALUE": np.array([1.5, 2.5, 2.5, 2.5, np.nan], dtype="float32"),
        },
        index=pd.date_range("2020-01-01", "2020-01-05"),
    )
    pd.testing.assert_frame_equal(result, expected)
    assert recorder.calls == [(("conn", "20090101", "20200110", "水位", "郯城", "日均值", "预处理库"), {})]


def test_water_year_from_the_copy(conn):
    df = dualsource.load_Oracle_data_water_year(conn)
    stored = {row[0]: row[4] for row in NETWORK["QZ_411_DYU_90"].rows if row[3] == "4112"}
    # Days stored as NULLALL or NULL (2, 6 and 7 January) take the next day's level.
    source = {2: 3, 6: 8, 7: 8}
    levels = [float(stored[dt.datetime(2020, 1, source.get(day, day))]) for day in range(1, 11)]
    expected = pd.DataFrame(
        {
            "STATIONID": "37005H",
            "ITEMID": "4112",
            "OBSVALUE": np.array(levels, dtype="float32"),
        },
        index=pd.date_range("2020-01-01", "2020-01-10").astype("datetime64[ns]"),
    )
    pd.testing.assert_frame_equal(df, expected)
