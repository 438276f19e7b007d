"""The standing loads: their calls of fetching_data on a fixed today, and their clean-up."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from archive_fixtures import stored_series
from precuro import fetching

NETWORK_END = dt.datetime(2020, 1, 10, 18, 30)  # the last day of the sample network


@pytest.mark.parametrize(
    "moment, period, start, end",
    [
        (dt.datetime(2024, 3, 5, 12, 0), 0, "20240305", "20240305"),
        (dt.datetime(2024, 3, 5, 12, 0), 7, "20240227", "20240305"),
        (dt.datetime(2024, 3, 5, 6, 0), 0.5, "20240304", "20240305"),  # half a day back from 06:00
        (dt.datetime(2024, 3, 1, 23, 0), 1, "20240229", "20240301"),
    ],
)
def test_daily_load_asks_for_the_last_period_days(fixed_today, fetch_recorder, moment, period, start, end):
    fixed_today(fetching, moment)
    fake = fetch_recorder(fetching, sentinel := object())
    conn = object()
    result = fetching.load_Oracle_data_daily(conn, period, "预处理库", "水位", "小时值", gzip_flag=True)
    assert result is sentinel
    assert fake.calls == [((conn, start, end, "水位", "全部", "小时值", "预处理库"), {"gzip_flag": True})]


def test_daily_load_needs_a_number_of_days(fixed_today, fetch_recorder):
    fixed_today(fetching, NETWORK_END)
    fake = fetch_recorder(fetching, None)
    with pytest.raises(TypeError):
        fetching.load_Oracle_data_daily(object(), "7", "预处理库", "水位", "小时值")
    assert fake.calls == []


@pytest.mark.parametrize(
    "load, args, call",
    [
        (
            fetching.load_Oracle_data_resistivity_year,
            (),
            ("20090101", "20200110", "直流单装置地电阻率", "全部", "小时值", "预处理库"),
        ),
        (
            fetching.load_Oracle_data_resistivity_year,
            ("20150601",),
            ("20150601", "20200110", "直流单装置地电阻率", "全部", "小时值", "预处理库"),
        ),
        (fetching.load_Oracle_data_water_year, (), ("20090101", "20200110", "水位", "郯城", "日均值", "预处理库")),
    ],
)
def test_year_loads_ask_for_fixed_series_up_to_today(fixed_today, fetch_recorder, load, args, call):
    fixed_today(fetching, NETWORK_END)
    frame = pd.DataFrame(
        {"STATIONID": ["x"], "ITEMID": ["y"], "OBSVALUE": np.float32([1.0])},
        index=pd.DatetimeIndex(["2020-01-01"], name="STARTDATE"),
    )
    fake = fetch_recorder(fetching, frame)
    conn = object()
    load(conn, *args)
    assert fake.calls == [((conn,) + call, {})]


def test_resistivity_below_8_is_blanked_for_two_items_of_one_station(fetch_recorder):
    rows = [  # STATIONID, ITEMID, OBSVALUE, kept
        ("370082", "3211", 7.9, False),
        ("370082", "3212", -1.0, False),
        ("370082", "3211", 8.0, True),
        ("370082", "3213", 7.9, True),
        ("370081", "3211", 7.9, True),
        ("370082", "3212", np.nan, True),
        ("37008", "23211", 7.9, True),
    ]
    frame = pd.DataFrame([r[:3] for r in rows], columns=["STATIONID", "ITEMID", "OBSVALUE"])
    frame["OBSVALUE"] = frame["OBSVALUE"].astype("float32")
    fetch_recorder(fetching, frame)
    result = fetching.load_Oracle_data_resistivity_year(object())
    assert result is frame
    expected = [v if kept else np.nan for _, _, v, kept in rows]
    np.testing.assert_array_equal(result["OBSVALUE"], np.float32(expected))
    assert result["STATIONID"].tolist() == [r[0] for r in rows]


def test_resistivity_year_on_the_network(conn, fixed_today):
    fixed_today(fetching, NETWORK_END)
    df = fetching.load_Oracle_data_resistivity_year(conn, "20200101")
    stored = stored_series("QZ_321_DYU_60", "20200101", "20200110", 3600)
    assert set(stored) == {("370082", "3211"), ("370082", "3212")}
    for (station, item), values in stored.items():
        got = df.loc[(df["STATIONID"] == station) & (df["ITEMID"] == item), "OBSVALUE"]
        assert (values < 8).sum() >= 3  # the network's dips
        pd.testing.assert_series_equal(
            got, values.where(~(values < 8)), check_names=False, check_freq=False, check_index_type=False
        )


def test_water_year_is_a_gap_free_daily_series_filled_backwards(fetch_recorder):
    days = pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-04", "2020-01-05"], name="STARTDATE")
    frame = pd.DataFrame(
        {
            "STATIONID": ["37005h", "37005h", "x37005hy", "37005h"],
            "ITEMID": ["4112"] * 4,
            "OBSVALUE": [1.5, np.nan, 4.0, np.nan],
        },
        index=days,
    )
    fetch_recorder(fetching, frame)
    df = fetching.load_Oracle_data_water_year(object())
    assert df.index.equals(pd.date_range("2020-01-01", "2020-01-05"))
    assert df["OBSVALUE"].dtype == np.float32
    np.testing.assert_array_equal(df["OBSVALUE"], np.float32([1.5, 4.0, 4.0, 4.0, np.nan]))
    assert df["STATIONID"].tolist() == ["37005H", "37005H", "x37005Hy", "x37005Hy", "37005H"]


def test_water_year_on_the_network(conn, fixed_today):
    fixed_today(fetching, NETWORK_END)
    df = fetching.load_Oracle_data_water_year(conn)
    ((key, stored),) = stored_series("QZ_411_DYU_90", "20090101", "20200110", 86400).items()
    assert key == ("37005h", "4112") and stored.isna().sum() == 3  # days 2, 6 and 7
    assert df.index.equals(pd.date_range("2020-01-01", "2020-01-10"))
    assert df.index.dtype == "datetime64[ns]"
    assert (df["STATIONID"] == "37005H").all() and (df["ITEMID"] == "4112").all()
    np.testing.assert_array_equal(df["OBSVALUE"], stored.bfill().to_numpy())


@pytest.mark.parametrize(
    "load, error",
    [
        (fetching.load_Oracle_data_daily, None),
        (fetching.load_Oracle_data_resistivity_year, AttributeError),
        (fetching.load_Oracle_data_water_year, AttributeError),
    ],
)
def test_no_table_found(fetch_recorder, fixed_today, load, error):
    fixed_today(fetching, NETWORK_END)
    fetch_recorder(fetching, None)
    args = (object(), 3, "预处理库", "水位", "日值") if load is fetching.load_Oracle_data_daily else (object(),)
    if error is None:
        assert load(*args) is None
    else:
        with pytest.raises(error):
            load(*args)
