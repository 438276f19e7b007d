"""on_grid and gaps: the series of a fetched frame on the regular grid of their days.

The native code is checked against the same steps written in plain pandas
(``pandas_on_grid``, ``pandas_gaps``: a reindex of every series onto
``pd.date_range``), on frames fetched from the sample network and on small
frames made by hand; what could crash the interpreter runs in a child process.
"""

import datetime as dt
import importlib.util
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from pandas_reference import in_nanoseconds
from precuro import archive, cleaning, dualsource, fetching
from test_split_lines_hostile import BAD_ARROW_TEXT, CTRL_C_IN_NATIVE_CODE

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

SECONDS = {
    "秒钟值": 1,
    "秒值": 1,
    "分钟值": 60,
    "分值": 60,
    "小时值": 3600,
    "整点值": 3600,
    "日均值": 86400,
    "日值": 86400,
}
PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3
PYARROW = importlib.util.find_spec("pyarrow") is not None


# --- the steps in plain pandas ------------------------------------------------


def key_names(df):
    """The names of the series' keys and of the values, in the frame's case."""
    if "stationid" in df.columns and "STATIONID" not in df.columns:
        return "stationid", "itemid", "obsvalue"
    return "STATIONID", "ITEMID", "OBSVALUE"


def cased(df, name):
    return name if key_names(df)[0] == "STATIONID" else name.lower()


def requested_days(df):
    """The days of attrs["precuro"], when both are "YYYYMMDD" dates in order."""
    ours = df.attrs.get("precuro")
    if not isinstance(ours, dict):
        return None
    days = []
    for key in ("startdate", "enddate"):
        text = ours.get(key)
        if not isinstance(text, str) or not re.fullmatch("[0-9]{8}", text):
            return None
        try:
            days.append(pd.Timestamp(dt.datetime.strptime(text, "%Y%m%d")))
        except ValueError:
            return None
    return tuple(days) if days[0] <= days[1] else None


def pandas_grid(df, data_type):
    """The grid times of the frame's days: the requested ones, widened to every row's day."""
    days = list(requested_days(df) or ())
    if len(df):
        days += [df.index.min().normalize(), df.index.max().normalize()]
    if not days:
        return pd.DatetimeIndex([], dtype="datetime64[ns]", name=df.index.name)
    step = pd.Timedelta(seconds=SECONDS[data_type])
    grid = pd.date_range(min(days), max(days) + pd.Timedelta(days=1) - step, freq=step, name=df.index.name)
    return in_nanoseconds(grid)


def pandas_series(df):
    """[((station, item), rows)], each series once, ordered by the bytes of item, then station."""
    station, item, _ = key_names(df)
    groups = dict(list(df.groupby([station, item], sort=False, observed=True)))

    def utf8(key):
        return (str(key[1]).encode("utf-8", "surrogatepass"), str(key[0]).encode("utf-8", "surrogatepass"))

    return [(key, groups[key]) for key in sorted(groups, key=utf8)]


def pandas_on_grid(df, data_type, wide=False):
    station, item, value = key_names(df)
    grid = pandas_grid(df, data_type)
    parts = []
    for key, rows in pandas_series(df):
        rows = rows[~rows.index.duplicated()]
        part = rows.reindex(grid)
        # The other columns hold one value per series: the first row's, on every time.
        first = np.zeros(len(grid), dtype=np.intp)
        for i, name in enumerate(df.columns):
            if name != value:
                part.isetitem(i, rows.iloc[:, i].take(first).set_axis(grid))
        parts.append((key, part))
    if wide:
        named = [cased(df, n) for n in ("STATIONNAME", "POINT", "ITEMNAME")]
        by = named if all(n in df.columns for n in named) else [station, item]
        columns = {" ".join(str(part[n].iloc[0]) for n in by): part[value] for _, part in parts}
        return pd.DataFrame(columns, index=grid, columns=pd.Index(list(columns)))
    if not parts:
        empty = df.iloc[:0].copy()
        empty.index = in_nanoseconds(empty.index)
        return empty
    long = pd.concat([part for _, part in parts]).sort_index(kind="stable")
    # Rows of many series at a time: the index has no frequency, also with one series.
    long.index = pd.DatetimeIndex(long.index, freq=None)
    return long


def pandas_gaps(df, data_type):
    station, item, value = key_names(df)
    first, last, samples = (cased(df, n) for n in ("FIRST", "LAST", "SAMPLES"))
    grid = pandas_grid(df, data_type)
    parts = []
    for _, rows in pandas_series(df):
        missing = rows[~rows.index.duplicated()][value].reindex(grid).isna()
        run = missing.ne(missing.shift()).cumsum()[missing]
        runs = missing.index.to_series()[missing].groupby(run).agg(["first", "last", "size"])
        part = rows[[station, item]].iloc[np.zeros(len(runs), dtype=np.intp)].reset_index(drop=True)
        part[first] = runs["first"].to_numpy()
        part[last] = runs["last"].to_numpy()
        part[samples] = runs["size"].to_numpy().astype(np.int64)
        parts.append(part)
    if not any(len(p) for p in parts):
        empty = df[[station, item]].iloc[:0].reset_index(drop=True)
        empty[first] = np.array([], dtype="datetime64[ns]")
        empty[last] = np.array([], dtype="datetime64[ns]")
        empty[samples] = np.array([], dtype=np.int64)
        return empty
    return pd.concat([p for p in parts if len(p)], ignore_index=True)


def assert_same(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert got.index.name == expected.index.name


def check_against_pandas(df, data_type, form):
    if form == "gaps":
        got, expected = cleaning.gaps(df, data_type), pandas_gaps(df, data_type)
        assert isinstance(got.index, pd.RangeIndex)
    else:
        wide = form == "wide"
        got, expected = cleaning.on_grid(df, data_type, wide=wide), pandas_on_grid(df, data_type, wide=wide)
        assert got.index.dtype == np.dtype("datetime64[ns]")
    assert_same(got, expected)
    return got


# --- frames from the sample network -------------------------------------------

ARCHIVE_CASES = {
    # 电阻率, raw, hourly: no row at all from 30 May to 1 June, NaN samples every day.
    "hourly-outage": ("20200528", "20200603", "电阻率", "全部", "小时值", "原始库"),
    # 水位, preprocessed, seconds: 2 January is stored as NULLALL.
    "second-nullall-day": ("20200101", "20200103", "水位", "全部", "秒钟值", "预处理库"),
    "minute-outage": ("20200529", "20200602", "全部", "全部", "分钟值", "预处理库"),
    "minute-short-label": ("20200101", "20200102", "全部", "全部", "分值", "预处理库"),
    "daily-outage": ("20200525", "20200605", "全部", "全部", "日均值", "原始库"),
    "daily-short-label": ("20200101", "20200131", "全部", "全部", "日值", "预处理库"),
    "hourly-product": ("20200101", "20200105", "全部", "全部", "整点值", "产品库"),
}
_fetched = {}


@pytest.fixture
def fetched(archive_path):
    """fetched(case): the frame fetching_data gives for the case, fetched once per session."""

    def fetch(case):
        if case not in _fetched:
            with archive.connect(archive_path) as conn:
                _fetched[case] = fetching.fetching_data(conn, *ARCHIVE_CASES[case])
        return _fetched[case].copy()

    return fetch


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
@pytest.mark.parametrize("case", ARCHIVE_CASES)
def test_fetched_frames_match_the_pandas_steps(fetched, case, form):
    df = fetched(case)
    assert len(df) > 0
    check_against_pandas(df, ARCHIVE_CASES[case][4], form)


def test_the_outage_and_the_null_samples_of_the_raw_resistivity_are_gaps(fetched):
    df = fetched("hourly-outage")
    found = cleaning.gaps(df, "小时值")
    outage = found[found["SAMPLES"] > 1]
    # Both series, 30 May 00:00 to 1 June 23:00: the days without a row.
    assert outage["ITEMID"].tolist() == ["3211", "3212"]
    assert outage["FIRST"].tolist() == [pd.Timestamp("2020-05-30")] * 2
    assert outage["LAST"].tolist() == [pd.Timestamp("2020-06-01 23:00")] * 2
    assert outage["SAMPLES"].tolist() == [72, 72]
    # Every other gap is a NaN sample the frame holds.
    singles = found[found["SAMPLES"] == 1]
    held = df[df["OBSVALUE"].isna()]
    assert sorted(zip(singles["ITEMID"], singles["FIRST"])) == sorted(zip(held["ITEMID"], held.index))
    on = cleaning.on_grid(df, "小时值")
    assert len(on) == 7 * 24 * 2
    assert on.loc["2020-05-30":"2020-06-01", "OBSVALUE"].isna().all()


def test_a_day_stored_as_nullall_is_one_gap_of_the_whole_day(fetched):
    found = cleaning.gaps(fetched("second-nullall-day"), "秒钟值")
    whole = found[found["SAMPLES"] == 86400]
    assert whole["FIRST"].tolist() == [pd.Timestamp("2020-01-02")]
    assert whole["LAST"].tolist() == [pd.Timestamp("2020-01-02 23:59:59")]


def test_wide_columns_are_the_series_in_item_then_station_order(fetched):
    wide = cleaning.on_grid(fetched("minute-short-label"), "分值", wide=True)
    assert wide.columns.tolist() == [
        "370011 2111",
        "370011 2112",
        "370111 2311",
        "370082 3211",
        "370082 3212",
        "37005h 4112",
        "37005h 4121",
    ]
    assert wide.dtypes.tolist() == [np.dtype(np.float32)] * 7
    assert wide.index.name == "STARTDATE"
    assert len(wide) == 2 * 1440


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_the_mysql_copy_gives_the_same_series(mariadb, fetched, form):
    with mariadb.connect() as conn:
        copy = dualsource.fetching_data(conn, *ARCHIVE_CASES["hourly-outage"])
    # The copy's frames are in upper case, as the Oracle module's.
    assert copy.columns.tolist() == ["STATIONID", "ITEMID", "OBSVALUE"]
    got = check_against_pandas(copy, "小时值", form)
    oracle = fetched("hourly-outage")
    if form == "gaps":
        assert_same(got, cleaning.gaps(oracle, "小时值"))
    else:
        assert_same(got, cleaning.on_grid(oracle, "小时值", wide=form == "wide"))


# --- frames made by hand ------------------------------------------------------

NAN = float("nan")
DAY = "2020-01-01"


def samples(rows, dtype=object, values="float32", **extra):
    """rows: (time, station, item, value); extra columns as given, of their dtype."""
    index = in_nanoseconds(pd.DatetimeIndex([pd.Timestamp(r[0]) for r in rows], name="STARTDATE"))

    def column(cells, dtype=None):
        # On the frame's index: pandas 3 would read plain text cells as its str dtype.
        if isinstance(cells, pd.Series):
            cells, dtype = cells.array, cells.dtype
        return pd.Series(cells, index=index, dtype=dtype)

    return pd.DataFrame(
        {
            "STATIONID": column([r[1] for r in rows], dtype),
            "ITEMID": column([r[2] for r in rows], dtype),
            "OBSVALUE": column(np.array([r[3] for r in rows], dtype=values)),
            **{name: column(cells) for name, cells in extra.items()},
        },
        index=index,
    )


HOURS = [(f"{DAY} {h:02d}:00", "370082", "3211", float(h)) for h in (0, 1, 5)] + [
    (f"{DAY} 02:00", "37005h", "4112", NAN)
]


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
@pytest.mark.parametrize(
    "dtype",
    [
        object,
        "category",
        pytest.param(pd.StringDtype("python"), id="string-python"),
        pytest.param("string[pyarrow]", id="string-pyarrow", marks=pytest.mark.skipif(not PYARROW, reason="pyarrow")),
        pytest.param("str", marks=pytest.mark.skipif(not PANDAS_3, reason="pandas 3's text dtype")),
    ],
)
def test_key_columns_of_every_text_dtype_keep_it(dtype, form):
    df = samples(HOURS, dtype=dtype)
    got = check_against_pandas(df, "小时值", form)
    if form != "wide":
        assert got["STATIONID"].dtype == df["STATIONID"].dtype
        assert got["ITEMID"].dtype == df["ITEMID"].dtype


KEY_DTYPES = [
    object,
    pytest.param("string[pyarrow]", id="string-pyarrow", marks=pytest.mark.skipif(not PYARROW, reason="pyarrow")),
    pytest.param("str", marks=pytest.mark.skipif(not PANDAS_3, reason="pandas 3's text dtype")),
]
# Six series taking turns, in the order a fetch gives them: their keys are read
# from the rows met last, each text coded once.
TURNS = [("370082", "3211"), ("37005h", "4112"), ("370082", "4112"), ("37005h", "3211"), ("1", "3211"), ("x", "9")]


def turns(days, dtype):
    """Minutes of `days` days, the series of TURNS taking turns at each minute; a gap a day."""
    times = pd.date_range(DAY, periods=days * 1440, freq="min").repeat(len(TURNS))
    n = len(times)
    keep = ~((np.arange(n) // len(TURNS)) % 1440 > 1400)  # 40 missing minutes a day
    keep &= ~((np.arange(n) % len(TURNS) == 2) & ((np.arange(n) // len(TURNS)) % 1000 < 30))
    values = (np.arange(n) % 997).astype("float32")
    values[::101] = np.nan
    if dtype is object:
        # Equal texts in distinct objects too: more objects than the few remembered.
        stations = np.array([s for s, _ in TURNS] * (n // len(TURNS)), dtype=object)
        items = np.array(["".join(i) for _ in range(n // len(TURNS)) for _, i in TURNS], dtype=object)
    else:
        stations = np.array([s for s, _ in TURNS] * (n // len(TURNS)))
        items = np.array([i for _, i in TURNS] * (n // len(TURNS)))
    index = in_nanoseconds(pd.DatetimeIndex(times[keep], name="STARTDATE"))
    return pd.DataFrame(
        {
            "STATIONID": pd.Series(stations[keep], index=index, dtype=dtype),
            "ITEMID": pd.Series(items[keep], index=index, dtype=dtype),
            "OBSVALUE": pd.Series(values[keep], index=index),
        },
        index=index,
    )


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
@pytest.mark.parametrize("dtype", KEY_DTYPES)
def test_long_frames_of_series_taking_turns_match_the_pandas_steps(dtype, form):
    # Tens of thousands of rows: the key columns are coded side by side, block by block.
    df = turns(10, dtype)
    assert len(df) > 65536
    got = check_against_pandas(df, "分钟值", form)
    if form != "wide":
        assert got["STATIONID"].dtype == df["STATIONID"].dtype


@pytest.mark.parametrize("dtype", KEY_DTYPES)
@pytest.mark.parametrize("key", ["STATIONID", "ITEMID"])
def test_a_missing_key_far_down_a_long_frame_is_named_at_its_row(key, dtype):
    # Beyond the first block of cells read: the row counts on from the blocks before.
    df = turns(45, dtype)
    row = 280001
    df.iloc[row, df.columns.get_loc(key)] = None
    at = df.index[row]
    for function in (cleaning.on_grid, cleaning.gaps):
        with pytest.raises(
            ValueError, match=rf"^{function.__name__}: the column {key} holds no value \(.+\) at {at}, row {row}$"
        ):
            function(df, "分钟值")


def test_the_long_form_puts_every_series_on_every_grid_time():
    got = cleaning.on_grid(samples(HOURS), "小时值")
    assert len(got) == 24 * 2
    assert got.index[:4].tolist() == [pd.Timestamp(DAY)] * 2 + [pd.Timestamp(f"{DAY} 01:00")] * 2
    # Item 3211 orders before 4112, whatever the stations.
    assert got["ITEMID"].tolist()[:4] == ["3211", "4112"] * 2
    values = got["OBSVALUE"].to_numpy()
    np.testing.assert_array_equal(values[0:12:2], np.array([0, 1, NAN, NAN, NAN, 5], dtype=np.float32))
    assert np.isnan(values[1::2]).all()
    assert got["OBSVALUE"].dtype == np.float32


# A day of two series whose rows are the long form's cells already: every
# hour, item 3211 before 4112, NaN and -0.0 among the values.
WHOLE_DAY = [
    (f"{DAY} {h:02d}:00", station, item, NAN if h % 7 == 3 else -0.0 if h == 4 else float(h + k))
    for h in range(24)
    for k, (station, item) in enumerate([("370082", "3211"), ("37005h", "4112")])
]


def row_swapped(rows, at):
    return rows[:at] + [rows[at + 1], rows[at]] + rows[at + 2 :]


ALMOST_ON_THE_GRID = {
    "on-the-grid": WHOLE_DAY,
    "series-swapped-at-one-time": row_swapped(WHOLE_DAY, 10),
    "one-sample-missing": WHOLE_DAY[:15] + WHOLE_DAY[16:],
    "the-last-sample-missing": WHOLE_DAY[:-1],
    "a-row-twice": WHOLE_DAY[:9] + [WHOLE_DAY[8]] + WHOLE_DAY[9:],
    # As many rows as cells, but not the cells.
    "a-row-twice-and-one-missing": WHOLE_DAY[:9] + [WHOLE_DAY[8]] + WHOLE_DAY[9:20] + WHOLE_DAY[21:],
}


@pytest.mark.parametrize("dtype", [*KEY_DTYPES, "category"])
@pytest.mark.parametrize("case", ALMOST_ON_THE_GRID)
def test_frames_on_their_grid_or_nearly_match_the_pandas_steps(case, dtype):
    # Rows that are the cells already are taken as they are; any other row
    # order, a missing or a doubled row, goes the whole way.
    got = check_against_pandas(samples(ALMOST_ON_THE_GRID[case], dtype=dtype), "小时值", "long")
    assert got["OBSVALUE"].dtype == np.float32
    # -0.0 stays -0.0: the values are copied, not computed.
    assert np.signbit(got["OBSVALUE"].to_numpy()[8])


@pytest.mark.parametrize("days", [("20200101", "20200101"), ("20200101", "20200102")])
def test_a_frame_on_the_grid_of_fewer_days_than_requested_matches_the_pandas_steps(days):
    check_against_pandas(with_days(samples(WHOLE_DAY), *days), "小时值", "long")


# pandas 1.5's factorize of numbers held as objects makes its uniques an Index, which
# warns of its own future inference; the codes, all the test reads, do not change.
@pytest.mark.filterwarnings("ignore:In a future version, the Index constructor will not infer:FutureWarning")
def test_the_columns_of_a_frame_on_its_grid_hold_the_first_rows_values_where_pandas_finds_them_equal():
    # pandas finds 1 and 1.0 equal: such a key or other column is the same
    # within a series, and the first row's value goes onto every cell.
    df = samples(WHOLE_DAY, QUALITY=pd.Series([1, 2] + [1.0, 2.0] * 23, dtype=object))
    df["ITEMID"] = pd.Series([3211, 4112] + [3211.0, 4112.0] * 23, index=df.index, dtype=object)
    got = check_against_pandas(df, "小时值", "long")
    assert [type(q) for q in got["QUALITY"].iloc[2:4]] == [int, int]
    assert [type(i) for i in got["ITEMID"].iloc[2:4]] == [int, int]


@pytest.mark.parametrize("dtype", KEY_DTYPES)
def test_a_frame_on_its_grid_and_the_result_change_apart(dtype):
    df = samples(WHOLE_DAY, dtype=dtype)
    got = cleaning.on_grid(df, "小时值")
    kept, before = got.copy(deep=True), df.copy(deep=True)
    df.iloc[0, df.columns.get_loc("OBSVALUE")] = 99.0
    df.iloc[1, df.columns.get_loc("STATIONID")] = "x"
    assert_same(got, kept)
    df = before.copy(deep=True)
    got = cleaning.on_grid(df, "小时值")
    got.iloc[2, got.columns.get_loc("OBSVALUE")] = -1.0
    got.iloc[3, got.columns.get_loc("ITEMID")] = "y"
    assert_same(df, before)


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_series_order_by_the_bytes_of_item_then_station(form):
    # "10" before "9", "Z" before "a" before "é", as their UTF-8 bytes order.
    rows = [(DAY, station, item, 1.0) for station in ("é", "a", "Z") for item in ("9", "10")]
    got = check_against_pandas(samples(rows), "日值", form)
    if form == "wide":
        assert got.columns.tolist() == ["Z 10", "a 10", "é 10", "Z 9", "a 9", "é 9"]
    elif form == "long":
        assert list(zip(got["ITEMID"], got["STATIONID"])) == [
            ("10", "Z"),
            ("10", "a"),
            ("10", "é"),
            ("9", "Z"),
            ("9", "a"),
            ("9", "é"),
        ]


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
@pytest.mark.parametrize(
    "items",
    [
        pytest.param(np.array([9, 10, 9]), id="integers"),
        pytest.param(pd.Series(["9", 10, "9"], dtype=object), id="text-and-a-number"),
    ],
)
def test_keys_that_are_not_all_text_order_by_their_str(items, form):
    df = samples([(DAY, "370082", "-", 1.0), (DAY, "370082", "-", 1.0), ("2020-01-02", "370082", "-", 2.0)])
    df["ITEMID"] = pd.Series(items.array if isinstance(items, pd.Series) else items, index=df.index)
    got = check_against_pandas(df, "日值", form)
    if form == "wide":
        assert got.columns.tolist() == ["370082 10", "370082 9"]


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_rows_in_any_order_give_the_same_result(form):
    df = samples(HOURS)
    shuffled = df.iloc[[3, 1, 2, 0]]
    if form == "gaps":
        assert_same(cleaning.gaps(shuffled, "小时值"), cleaning.gaps(df, "小时值"))
    else:
        wide = form == "wide"
        assert_same(cleaning.on_grid(shuffled, "小时值", wide=wide), cleaning.on_grid(df, "小时值", wide=wide))


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
@pytest.mark.parametrize(
    "extra",
    [
        pytest.param([(f"{DAY} 01:00", "370082", "3211", 1.0)], id="a-value"),
        pytest.param([(f"{DAY} 02:00", "37005h", "4112", NAN)], id="a-nan"),
        pytest.param(HOURS, id="a-table-read-twice"),
    ],
)
def test_identical_duplicates_count_once(form, extra):
    df = samples(HOURS)
    doubled = pd.concat([df, samples(extra)])
    if form == "gaps":
        assert_same(cleaning.gaps(doubled, "小时值"), cleaning.gaps(df, "小时值"))
    else:
        wide = form == "wide"
        assert_same(cleaning.on_grid(doubled, "小时值", wide=wide), cleaning.on_grid(df, "小时值", wide=wide))


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_float64_values_keep_their_dtype(form):
    df = samples(HOURS, values="float64")
    got = check_against_pandas(df, "小时值", form)
    if form != "gaps":
        assert set(got.select_dtypes("number").dtypes) == {np.dtype(np.float64)}


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_times_of_any_unit_give_nanosecond_results(unit, form):
    df = samples(HOURS)
    df.index = pd.DatetimeIndex(df.index.to_numpy().astype(f"datetime64[{unit}]"), name="STARTDATE")
    got = check_against_pandas(df, "小时值", form)
    if form == "gaps":
        assert got["FIRST"].dtype == np.dtype("datetime64[ns]")


def names_frame():
    """Two series with the columns names=True brings, categories among them."""
    rows = [(f"{DAY} 00:00", "37005h", "4112", 1.0), (f"{DAY} 00:00", "370082", "3211", 2.0)]
    rows += [(f"{DAY} 00:02", "37005h", "4112", 3.0)]
    return samples(
        rows,
        STATION=pd.Categorical(["37005", "37008", "37005"]),
        POINT=pd.Categorical(["h", "2", "h"]),
        STATIONNAME=pd.Categorical(["郯城", "马陵山", "郯城"]),
        ITEMNAME=pd.Categorical(["水位", "电阻率", "水位"]),
        UNIT=pd.Series(["m", "Ω·m", "m"], dtype=object),
        QUALITY=np.array([7, 9, 7], dtype=np.int16),
    )


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_other_columns_are_carried_with_their_dtype(form):
    df = names_frame()
    got = check_against_pandas(df, "分钟值", form)
    if form == "long":
        assert got.dtypes.tolist() == df.dtypes.tolist()
        assert got["STATIONNAME"].cat.categories.tolist() == df["STATIONNAME"].cat.categories.tolist()
        new = got[got.index == pd.Timestamp(f"{DAY} 00:01")]
        assert new["STATIONNAME"].tolist() == ["马陵山", "郯城"]
        assert new["UNIT"].tolist() == ["Ω·m", "m"]
        assert new["QUALITY"].tolist() == [9, 7]
    if form == "wide":
        assert got.columns.tolist() == ["马陵山 2 电阻率", "郯城 h 水位"]


def test_wide_labels_fall_back_to_the_ids_without_all_three_names():
    got = cleaning.on_grid(names_frame().drop(columns="POINT"), "分钟值", wide=True)
    assert got.columns.tolist() == ["370082 3211", "37005h 4112"]


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_a_lower_case_frame_of_split_lines_gives_lower_case_names(form, capsys):
    rows = pd.DataFrame(
        {
            "startdate": pd.to_datetime([DAY, DAY, "2020-01-03"]),
            "stationid": ["37005h", "370082", "37005h"],
            "itemid": ["4112", "3211", "4112"],
            "obsvalue": ["1 2 NULL", "5", "7 8"],
        }
    )
    df = cleaning.split_lines(rows, 3600)
    got = check_against_pandas(df, "小时值", form)
    if form == "gaps":
        assert got.columns.tolist() == ["stationid", "itemid", "first", "last", "samples"]
    elif form == "long":
        assert got.columns.tolist() == ["stationid", "itemid", "obsvalue"]
        assert got.index.name == "startdate"
        assert len(got) == 3 * 24 * 2


# --- the days of the grid -----------------------------------------------------


def with_days(df, startdate, enddate):
    df.attrs["precuro"] = {"startdate": startdate, "enddate": enddate}
    return df


def test_the_requested_days_give_a_gap_where_a_series_has_no_row_yet():
    # Asked for 1 to 3 January; item 4112 has its first row on the 2nd.
    rows = [(f"2020-01-0{d} 00:00", "370082", "3211", 1.0) for d in (1, 2, 3)]
    rows += [("2020-01-02 00:00", "37005h", "4112", 2.0), ("2020-01-03 00:00", "37005h", "4112", 3.0)]
    df = with_days(samples(rows), "20200101", "20200103")
    found = check_against_pandas(df, "日均值", "gaps")
    assert list(found.itertuples(index=False, name=None)) == [
        ("37005h", "4112", pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01"), 1)
    ]


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_the_requested_days_reach_beyond_the_rows(form):
    df = with_days(samples(HOURS), "20191231", "20200102")
    got = check_against_pandas(df, "小时值", form)
    if form == "wide":
        assert got.index[0] == pd.Timestamp("2019-12-31") and got.index[-1] == pd.Timestamp("2020-01-02 23:00")
    if form == "gaps":
        assert got["SAMPLES"].sum() == 2 * 3 * 24 - 3


@pytest.mark.parametrize("form", ["long", "wide", "gaps"])
def test_rows_outside_the_requested_days_widen_the_grid(form):
    df = with_days(samples(HOURS), "20200102", "20200102")
    got = check_against_pandas(df, "小时值", form)
    if form == "wide":
        assert got.index[0] == pd.Timestamp(DAY) and got.index[-1] == pd.Timestamp("2020-01-02 23:00")


@pytest.mark.parametrize(
    "attrs",
    [
        pytest.param({"startdate": "2019-12-31", "enddate": "20200102"}, id="dashes"),
        pytest.param({"startdate": "20191301", "enddate": "20200102"}, id="no-such-month"),
        pytest.param({"startdate": "20190229", "enddate": "20200102"}, id="no-such-day"),
        pytest.param({"startdate": "20200103", "enddate": "20200102"}, id="reversed"),
        pytest.param({"startdate": 20191231, "enddate": "20200102"}, id="a-number"),
        pytest.param({"startdate": "20191231"}, id="no-enddate"),
        pytest.param({"startdate": "２０１９１２３１", "enddate": "20200102"}, id="wide-digits"),
        pytest.param({"startdate": "2019123\udc80", "enddate": "20200102"}, id="lone-surrogate"),
        pytest.param(["20191231", "20200102"], id="not-a-mapping"),
    ],
)
def test_attrs_that_name_no_days_are_not_used(attrs):
    df = samples(HOURS)
    df.attrs["precuro"] = attrs
    got = cleaning.on_grid(df, "小时值", wide=True)
    assert (got.index[0], got.index[-1]) == (pd.Timestamp(DAY), pd.Timestamp(f"{DAY} 23:00"))
    assert_same(cleaning.gaps(df, "小时值"), pandas_gaps(df, "小时值"))


def test_the_attrs_are_carried_over():
    df = with_days(samples(HOURS), "20200101", "20200101")
    df.attrs["note"] = ["kept"]
    for got in (cleaning.on_grid(df, "小时值"), cleaning.on_grid(df, "小时值", wide=True), cleaning.gaps(df, "小时值")):
        assert got.attrs == df.attrs
        assert got.attrs["note"] is not df.attrs["note"]


# --- empty frames -------------------------------------------------------------


@pytest.mark.parametrize("days", [None, ("20200101", "20200102")])
@pytest.mark.parametrize("dtype", [object, "category"])
def test_an_empty_frame_gives_empty_results_of_the_same_schema(dtype, days):
    df = samples([], dtype=dtype, UNIT=pd.Series([], dtype=object))
    if days:
        with_days(df, *days)
    got = cleaning.on_grid(df, "分钟值")
    assert len(got) == 0
    assert got.columns.tolist() == df.columns.tolist() and got.dtypes.tolist() == df.dtypes.tolist()
    assert got.index.name == "STARTDATE" and got.index.dtype == np.dtype("datetime64[ns]")
    wide = cleaning.on_grid(df, "分钟值", wide=True)
    assert wide.shape == (1440 * 2 if days else 0, 0)
    assert wide.index.name == "STARTDATE" and wide.index.dtype == np.dtype("datetime64[ns]")
    found = cleaning.gaps(df, "分钟值")
    assert found.columns.tolist() == ["STATIONID", "ITEMID", "FIRST", "LAST", "SAMPLES"]
    assert found.dtypes.tolist() == [
        df["STATIONID"].dtype,
        df["ITEMID"].dtype,
        np.dtype("datetime64[ns]"),
        np.dtype("datetime64[ns]"),
        np.dtype(np.int64),
    ]
    assert len(found) == 0 and isinstance(found.index, pd.RangeIndex)
    assert_same(found, pandas_gaps(df, "分钟值"))
    assert_same(got, pandas_on_grid(df, "分钟值"))


def test_a_series_without_any_value_is_one_gap_of_all_the_days():
    df = with_days(samples([(f"{DAY} 00:00", "370082", "3211", NAN)]), "20200101", "20200102")
    found = check_against_pandas(df, "分钟值", "gaps")
    assert list(found[["FIRST", "LAST", "SAMPLES"]].itertuples(index=False, name=None)) == [
        (pd.Timestamp(DAY), pd.Timestamp("2020-01-02 23:59"), 2880)
    ]


# --- refusals -----------------------------------------------------------------

REFUSALS = [
    pytest.param(
        [(f"{DAY} 00:00:30", "370082", "3211", 1.0)],
        "分钟值",
        r"the sample of the series STATIONID='370082' ITEMID='3211' at 2020-01-01 00:00:30 is off the grid of "
        r"分钟值 \(00:00 and every 60 s after it\)",
        id="off-the-minute-grid",
    ),
    pytest.param(
        [(f"{DAY} 00:00", "370082", "3211", 1.0), (f"{DAY} 01:30", "37005h", "4112", 1.0)],
        "整点值",
        r"the sample of the series STATIONID='37005h' ITEMID='4112' at 2020-01-01 01:30:00 is off the grid of "
        r"整点值 \(00:00 and every 3600 s after it\)",
        id="off-the-hourly-grid",
    ),
    pytest.param(
        [(f"{DAY} 12:00", "370082", "3211", 1.0)],
        "日值",
        r"the sample of the series STATIONID='370082' ITEMID='3211' at 2020-01-01 12:00:00 is off the grid of "
        r"日值 \(00:00 and every 86400 s after it\)",
        id="daily-at-noon",
    ),
    pytest.param(
        [(f"{DAY} 00:01", "370082", "3211", 1.5), (f"{DAY} 00:01", "370082", "3212", 7.0)]
        + [(f"{DAY} 00:01", "370082", "3211", 2.0)],
        "分钟值",
        r"the series STATIONID='370082' ITEMID='3211' has two rows at 2020-01-01 00:01:00 with different values: "
        r"1\.5 and 2\.0",
        id="conflicting-duplicates",
    ),
    pytest.param(
        [(f"{DAY} 00:01", "370082", "3211", NAN), (f"{DAY} 00:01", "370082", "3211", 2.0)],
        "分钟值",
        r"the series STATIONID='370082' ITEMID='3211' has two rows at 2020-01-01 00:01:00 with different values: "
        r"nan and 2\.0",
        id="a-nan-and-a-value",
    ),
    pytest.param(
        [(f"{DAY} 00:00", "370082", "3211", 1.0), ("NaT", "370082", "3211", 1.0)],
        "分钟值",
        r"the index holds no time \(NaT\) at row 1",
        id="no-time",
    ),
    pytest.param(
        [(f"{DAY} 00:00", "370082", "3211", 1.0), (f"{DAY} 00:01", None, "3211", 1.0)],
        "分钟值",
        r"the column STATIONID holds no value \(None\) at 2020-01-01 00:01:00, row 1",
        id="no-station",
    ),
    pytest.param(
        [(f"{DAY} 00:00", "370082", "3211", 1.0)],
        "分钟",
        r"data_type '分钟' is no sampling label; the labels are 秒钟值, 秒值, 分钟值, 分值, 小时值, 整点值, 日均值, 日值",
        id="unknown-label",
    ),
]


@pytest.mark.parametrize("function", [cleaning.on_grid, cleaning.gaps])
@pytest.mark.parametrize("rows, data_type, message", REFUSALS)
def test_refusals_name_the_series_and_the_time(function, rows, data_type, message):
    with pytest.raises(ValueError, match=f"^{function.__name__}: {message}$"):
        function(samples(rows), data_type)


@pytest.mark.parametrize("function", [cleaning.on_grid, cleaning.gaps])
def test_a_column_that_varies_within_a_series_is_named(function):
    df = names_frame()
    df["UNIT"] = pd.Series(["m", "Ω·m", "cm"], index=df.index, dtype=object)
    with pytest.raises(
        ValueError,
        match=r"the column 'UNIT' is not constant within the series STATIONID='37005h' ITEMID='4112': 'm' at "
        r"2020-01-01 00:00:00, 'cm' at 2020-01-01 00:02:00",
    ):
        function(df, "分钟值")


@pytest.mark.parametrize("function", [cleaning.on_grid, cleaning.gaps])
def test_a_label_that_is_no_text_is_a_type_error(function):
    with pytest.raises(TypeError, match="data_type must be a sampling label"):
        function(samples(HOURS), 3600)


# --- hostile input, in a child process ----------------------------------------


def run_child(code, timeout=600):
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    return child.returncode, child.stdout, child.stderr


FRAME = """
import numpy as np, pandas as pd
from precuro import cleaning
index = pd.DatetimeIndex(["2020-01-01 00:00", "2020-01-01 00:01"], name="STARTDATE").astype("datetime64[ns]")
df = pd.DataFrame({"STATIONID": ["370082"] * 2, "ITEMID": ["3211"] * 2,
                   "OBSVALUE": np.array([1, 2], dtype="float32")}, index=index)
"""

# (change, what on_grid raises, what gaps raises); None: the call returns.
HOSTILE = [
    pytest.param("df = None", "TypeError", "TypeError", id="none"),
    pytest.param("df = {'STATIONID': ['1'], 'ITEMID': ['2'], 'OBSVALUE': [1.0]}", "TypeError", "TypeError", id="dict"),
    pytest.param("df = df['OBSVALUE']", "TypeError", "TypeError", id="a-series"),
    pytest.param("df = df.reset_index(drop=True)", "TypeError", "TypeError", id="positions-as-index"),
    pytest.param("df.index = df.index.astype(str)", "TypeError", "TypeError", id="text-index"),
    pytest.param("df.index = df.index.tz_localize('Asia/Shanghai')", "TypeError", "TypeError", id="zoned-index"),
    pytest.param(
        "df.index = pd.MultiIndex.from_arrays([df.index, [1, 2]])", "TypeError", "TypeError", id="multi-index"
    ),
    pytest.param(
        "df['OBSVALUE'] = pd.Series(['1.5', '2'], index=df.index, dtype=object)",
        "TypeError",
        "TypeError",
        id="text-values",
    ),
    pytest.param("df['OBSVALUE'] = np.array([1, 2])", "TypeError", "TypeError", id="integer-values"),
    pytest.param(
        "df['OBSVALUE'] = pd.array([1.0, None], dtype='Float32')", "TypeError", "TypeError", id="nullable-values"
    ),
    pytest.param("df['OBSVALUE'] = np.array([1, 2], dtype='float16')", "TypeError", "TypeError", id="half-floats"),
    pytest.param("df = df.drop(columns='OBSVALUE')", "ValueError", "ValueError", id="no-values"),
    pytest.param("df = df.rename(columns={'ITEMID': 'itemid'})", "ValueError", "ValueError", id="mixed-case"),
    pytest.param(
        "df = pd.concat([df, df[['STATIONID']]], axis=1)", "ValueError", "ValueError", id="two-station-columns"
    ),
    pytest.param("df.columns = [1, 2, 3]", "ValueError", "ValueError", id="number-names"),
    pytest.param("df['TAG'] = [[1], [2]]", "TypeError", "TypeError", id="unhashable-column"),
    pytest.param("df['STATIONID'] = [['a'], ['a']]", "TypeError", "TypeError", id="unhashable-key"),
    pytest.param("data_type = None", "TypeError", "TypeError", id="no-label"),
    pytest.param("data_type = '分钟值'.encode()", "TypeError", "TypeError", id="label-as-bytes"),
    pytest.param("data_type = '\\udc80'", "ValueError", "ValueError", id="label-lone-surrogate"),
    pytest.param(
        "df['STATIONID'] = pd.Series(['\\ud800'] * 2, index=df.index, dtype=object)",
        None,
        None,
        id="key-lone-surrogate",
    ),
    # gaps takes no `wide`
    pytest.param("wide = pd.Series([True])", "ValueError", None, id="wide-without-truth"),
    pytest.param(
        "df.index = pd.DatetimeIndex(['1677-09-21 00:13', '1677-09-21 00:14'], name='T').astype('datetime64[ns]')",
        "ValueError",
        "ValueError",
        id="before-the-first-whole-day",
    ),
    # The gaps need no grid in memory: two rows, two gaps.
    pytest.param(
        "df.index = pd.DatetimeIndex(['1700-01-01', '2260-01-01'], name='T').astype('datetime64[ns]'); "
        "data_type = '秒钟值'",
        "MemoryError",
        None,
        id="centuries-of-seconds",
    ),
]


@pytest.mark.parametrize("change, on_grid_raises, gaps_raises", HOSTILE)
@pytest.mark.parametrize("function", ["on_grid", "gaps"])
def test_hostile_input_raises_and_never_crashes(function, change, on_grid_raises, gaps_raises):
    raised = on_grid_raises if function == "on_grid" else gaps_raises
    call = "cleaning.gaps(df, data_type)" if function == "gaps" else "cleaning.on_grid(df, data_type, wide)"
    status, out, err = run_child(
        FRAME
        + f"""
data_type, wide = "分钟值", False
{change}
try:
    {call}
    print("returned")
except Exception as e:
    print(type(e).__name__, e)
"""
    )
    assert status == 0, err
    assert out.split()[0] == (raised or "returned"), out


BAD_ARROW_KEYS_CHILD = """
import struct
import numpy as np, pandas as pd, pyarrow as pa
from precuro import cleaning

def i32(*v): return pa.py_buffer(np.array(v, dtype=np.int32).tobytes())
def i64(*v): return pa.py_buffer(np.array(v, dtype=np.int64).tobytes())
def view(size, buffer, offset): return pa.py_buffer(struct.pack("<i4sii", size, b"1234", buffer, offset))
DATA = pa.py_buffer(b"1 2 3")
LONG = pa.py_buffer(b"1234 5678 9 10 11 12 13")

built = {code}
column = pa.chunked_array(built if isinstance(built, list) else [built])
try:
    column.validate()
    cheap = None
except pa.ArrowInvalid as e:
    cheap = str(e)
print(cheap)
index = pd.date_range("2020-01-01", periods=len(column), freq="min", name="STARTDATE").astype("datetime64[ns]")
keys = pd.Series(pd.arrays.ArrowExtensionArray(column), index=index)
plain = pd.Series(["1"] * len(keys), index=index, dtype=object)
for where in ("STATIONID", "ITEMID"):
    df = pd.DataFrame({{
        "STATIONID": keys if where == "STATIONID" else plain,
        "ITEMID": keys if where == "ITEMID" else plain,
        "OBSVALUE": np.ones(len(keys), dtype="float32"),
    }}, index=index)
    for function in (cleaning.on_grid, cleaning.gaps):
        try:
            function(df, "分钟值")
            print(where, function.__name__, "read")
        except ValueError as e:
            print(where, function.__name__, e)
"""


@pytest.mark.parametrize("code, message", BAD_ARROW_TEXT.values(), ids=BAD_ARROW_TEXT.keys())
def test_arrow_keys_pointing_outside_their_buffers_are_refused_before_they_are_read(code, message):
    # The keys are read from the Arrow buffers in place, block by block: every
    # offset, view and index is checked before a cell is made of it.
    pa = pytest.importorskip("pyarrow")
    if "string_view" in code and not hasattr(pa, "string_view"):
        pytest.skip(f"pyarrow {pa.__version__} has no string_view")
    status, out, err = run_child(BAD_ARROW_KEYS_CHILD.format(code=code))
    assert status == 0, err
    cheap, *outcomes = out.splitlines()
    expected = message or cheap
    assert expected != "None"
    assert outcomes == [
        f"{where} {function} {expected}" for where in ("STATIONID", "ITEMID") for function in ("on_grid", "gaps")
    ]


def test_ctrl_c_stops_the_native_work():
    # A Ctrl-C sent while the call is in native code (the helper thread of
    # test_split_lines_hostile fires once the main thread's innermost frame is the
    # caller's, by a condition, never by a clock) is taken inside the call: the
    # KeyboardInterrupt comes from the call itself (no frame of pandas under it), and
    # the process goes on. The filling of a grid of a year of seconds is nearly all of
    # the call's native time: the Ctrl-C is sent once three looks in a row find the
    # main thread inside the call, which passes over the short native steps before
    # the fill; one that lands in a short step all the same may surface in the Python
    # code that follows, and the call is tried again.
    status, out, err = run_child(
        CTRL_C_IN_NATIVE_CODE
        + textwrap.dedent(
            """
            import sys, traceback
            import numpy as np, pandas as pd
            from precuro import cleaning

            index = pd.DatetimeIndex(["2020-01-01", "2020-12-31"], name="STARTDATE").astype("datetime64[ns]")
            df = pd.DataFrame({"STATIONID": ["1", "1"], "ITEMID": ["2", "2"],
                               "OBSVALUE": np.array([1, 2], dtype="float32")}, index=index)

            def interrupted():
                for _ in range(100):
                    entered, finished, sent = ctrl_c.arm(interrupted, looks=3)

                    def hook(frame, event, arg):
                        if arg is cleaning.on_grid:
                            (entered if event == "c_call" else finished).set()

                    sys.setprofile(hook)
                    try:
                        cleaning.on_grid(df, "秒钟值", wide=True)
                    except KeyboardInterrupt as e:
                        if [f.name for f in traceback.extract_tb(e.__traceback__)] == ["interrupted"]:
                            return True
                    finally:
                        sys.setprofile(None)
                        finished.set()
                return False

            assert interrupted(), "no Ctrl-C in a hundred calls was taken inside the call"
            assert cleaning.on_grid(df.iloc[:1], "秒钟值", wide=True).shape == (86400, 1)
            print("ok")
            """
        )
    )
    assert (status, out.strip()) == (0, "ok"), err
