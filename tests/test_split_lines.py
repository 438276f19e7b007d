"""split_lines: packed day rows to one row per sample.

The native unpacking is checked against the same steps written in plain
pandas (`pandas_split_lines` of pandas_reference.py), which is what a user
would run without it.
"""

import gc
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pandas_reference import UNITS, pandas_split_lines
from precuro import cleaning


def frame(rows, **extra):
    """rows: (start time, text) pairs."""
    return pd.DataFrame(
        {
            "startdate": pd.to_datetime([r[0] for r in rows]),
            "obsvalue": pd.Series([r[1] for r in rows], dtype=object),
            **extra,
        }
    )


def run_recording_warnings(func, df, sample_by_seconds):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = func(df, sample_by_seconds)
    # The float32 overflow is the warning the conversion itself gives; others
    # (deprecations, NaN casts inside pandas' own steps) vary with the release.
    return result, [(w.category, str(w.message)) for w in caught if "overflow" in str(w.message)]


def assert_same_frame(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    # Bit for bit: the sign of zero and of NaN, and float32 rounding.
    np.testing.assert_array_equal(
        got["obsvalue"].to_numpy().view(np.uint32),
        expected["obsvalue"].to_numpy().view(np.uint32),
    )


# --- property: the native path gives what the pandas steps give ------------

VALID_SPELLINGS = [
    "+1",
    ".5",
    "5.",
    "-.5",
    "+.25",
    "-0",
    "00012",
    "1e5",
    "1E-3",
    "1e+2",
    "1_000",
    "inf",
    "-inf",
    "+Infinity",
    "nan",
    "-nan",
    "\t1",
    "1\n",
    "\u0661\u0662",
    "\uff11",
    "NULL",
    "null",
    "xNULLy",
    "NULLALL",
    "",
    "NULL\udc80",
    "99999",
    "-99999.0",
    "+99999.",
    "99999\n",
    "999999",
    "-999999",
    "99999.9",
    "099999",
    "-0099999.90",
    "\t99999",
    "199999.5",
    "12.0999999",
    "0.999995",
    "999990",
    "99999.5",
    "9999",
    "99999e0",
    "1e39",
    "-1e39",
    "1e400",
    "1e-400",
    "3.4028235e38",
    "16777217",
    "0.1",
]
valid_tokens = st.one_of(
    st.integers(-(10**7), 10**7).map(str),
    st.floats(allow_nan=False, width=64).map(repr),
    st.floats(-1e6, 1e6).map(lambda x: f"{x:.3f}"),
    st.sampled_from(VALID_SPELLINGS),
)
INVALID_TOKENS = ["abc", "1.2.3", "1e", ".", "-", "0x10", "1-2", "Null", "1,5", "+-1", "99999x", "1\ud800"]
INTERVALS = [1, 60, 300, 3600, 86400]
BASE = pd.Timestamp("2020-01-01")


@st.composite
def packed_frames(draw):
    interval = draw(st.sampled_from(INTERVALS))
    split = interval <= 3600
    n = draw(st.integers(1, 6))
    step = pd.Timedelta(1, unit=UNITS.get(interval, "minutes") if split else "days")
    starts, texts = [], []
    for _ in range(n):
        # Few distinct starts close together, so rows often share or overlap times.
        k = draw(st.one_of(st.integers(0, 4), st.none()))
        starts.append(pd.NaT if k is None else BASE + k * step)
        tokens = draw(st.lists(valid_tokens, min_size=1, max_size=8 if split else 1))
        # Now and then a cell that holds no text at all.
        texts.append(None if draw(st.integers(0, 9)) == 0 else " ".join(tokens))
    if all(t is None for t in texts):
        texts[0] = "1"
    df = pd.DataFrame(
        {
            "startdate": pd.DatetimeIndex(starts),
            "stationid": [f"st{i % 2}" for i in range(n)],
            "obsvalue": pd.Series(texts, dtype=object),
            "itemid": np.arange(n, dtype=np.int64) * 10,
            # Each width of plain values is copied by its own loop.
            "quality": np.arange(n, dtype=np.int16),
            "checked": np.arange(n) % 2 == 0,
            "phase": np.arange(n) * (1 + 1j),
            # Columns of the frame library's own array types must keep them.
            "flag": pd.Categorical([["ok", "bad"][i % 2] for i in range(n)]),
            # repeated by their codes: missing ones, order and unused categories kept
            "grade": pd.Categorical(
                [["b", None, "a"][i % 3] for i in range(n)], categories=["b", "a", "c"], ordered=True
            ),
            "count": pd.array([None if i % 3 == 0 else i for i in range(n)], dtype="Int64"),
            "loaded": pd.Timestamp("2021-03-01", tz="UTC") + pd.to_timedelta(np.arange(n), unit="s"),
        }
    )
    tz = draw(st.sampled_from([None, "Europe/Berlin"]))
    if tz is not None:
        df["startdate"] = df["startdate"].dt.tz_localize(tz)
    # Row labels are unique but neither ordered nor positions.
    df.index = draw(st.permutations(range(100, 100 + 3 * n, 3)))
    df = df[draw(st.permutations(list(df.columns)))]
    return df, interval


property_settings = settings(deadline=None, max_examples=300, suppress_health_check=[HealthCheck.too_slow])


# Slow (about 7 s), as the next one: 300 generated frames, each split natively and by the
# pandas steps it is held against. Run with the file named (tests/test_split_lines.py) after
# a change to the parser: the quick selection leaves it out.
@pytest.mark.slow
@property_settings
@given(packed_frames())
def test_matches_the_pandas_steps(case):
    df, interval = case
    before = df.copy()
    expected, expected_warnings = run_recording_warnings(pandas_split_lines, df.copy(), interval)
    given_df = df if interval <= 3600 else df.copy()
    got, got_warnings = run_recording_warnings(cleaning.split_lines, given_df, interval)
    assert_same_frame(got, expected)
    assert got_warnings == expected_warnings
    pd.testing.assert_frame_equal(df, before)


@st.composite
def frames_with_bad_tokens(draw):
    df, interval = draw(packed_frames())
    texts = [i for i, t in enumerate(df["obsvalue"]) if t is not None]
    for _ in range(draw(st.integers(1, 3))):
        row = draw(st.sampled_from(texts))
        tokens = df["obsvalue"].iat[row].split(" ")
        tokens[draw(st.integers(0, len(tokens) - 1))] = draw(st.sampled_from(INVALID_TOKENS))
        df.iloc[row, df.columns.get_loc("obsvalue")] = " ".join(tokens)
    return df, interval


@pytest.mark.slow
@property_settings
@given(frames_with_bad_tokens())
def test_a_token_that_is_no_number_fails_as_the_pandas_steps_fail(case):
    # With several, the one named is the first in time, as in a conversion
    # after the sort.
    df, interval = case
    with pytest.raises(ValueError) as expected:
        run_recording_warnings(pandas_split_lines, df.copy(), interval)
    with pytest.raises(ValueError) as got:
        run_recording_warnings(cleaning.split_lines, df.copy(), interval)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)


# --- concrete cases -------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize(
    "rows, interval, expected",
    [
        pytest.param(
            [("2020-01-01 00:00", "1 2 3")],
            60,
            [("00:00", 1.0), ("00:01", 2.0), ("00:02", 3.0)],
            id="minutes",
        ),
        pytest.param(
            [("2020-01-01 00:00", "1 2")],
            1,
            [("00:00:00", 1.0), ("00:00:01", 2.0)],
            id="seconds",
        ),
        pytest.param(
            [("2020-01-01 00:00", "1 2")],
            3600,
            [("00:00", 1.0), ("01:00", 2.0)],
            id="hours",
        ),
        pytest.param(
            [("2020-01-01 00:00", "1 2")],
            300,
            [("00:00", 1.0), ("00:01", 2.0)],
            id="other-interval-counts-minutes",
        ),
        pytest.param(
            [("2020-01-01 00:00", "1 2")],
            1.0,
            [("00:00:00", 1.0), ("00:00:01", 2.0)],
            id="interval-compared-by-value",
        ),
        pytest.param(
            [("2020-01-01 00:00", "1 2")],
            1.5,
            [("00:00", 1.0), ("00:01", 2.0)],
            id="fractional-interval-is-not-truncated",
        ),
        pytest.param(
            [("2020-01-01 00:00", "1  3 ")],
            60,
            [("00:00", 1.0), ("00:01", NAN), ("00:02", 3.0), ("00:03", NAN)],
            id="double-and-trailing-space",
        ),
        pytest.param(
            [("2020-01-01 00:00", "NULL null xNULLy NULLALL 99999 -99999 +99999 99999.0 99999.")],
            60,
            [(f"00:0{k}", NAN) for k in range(9)],
            id="null-markers",
        ),
        pytest.param(
            [("2020-01-01 00:00", "999999 -999999 99999.9 099999 -9999999 99999.99")],
            60,
            [(f"00:0{k}", NAN) for k in range(6)],
            id="nines-sentinels-in-other-spellings",
        ),
        pytest.param(
            [("2020-01-01 00:00", "9999 199999.5 0.999995 999990 99999.5 12.0999999")],
            60,
            [
                ("00:00", 9999.0),
                ("00:01", 199999.5),
                ("00:02", np.float32(0.999995)),
                ("00:03", 999990.0),
                ("00:04", 99999.5),
                ("00:05", np.float32(12.0999999)),
            ],
            id="readings-that-contain-nines-keep-their-value",
        ),
        pytest.param(
            [("2020-01-01 00:00", "+9999 -9999.5 09999 9999.90 +9999. -09999.99")],
            60,
            [("00:00", 9999.0), ("00:01", -9999.5), ("00:02", 9999.0), ("00:03", 9999.9), ("00:04", 9999.0)]
            + [("00:05", np.float32(-9999.99))],
            id="four-nines-are-a-reading-in-every-spelling",
        ),
        pytest.param(
            [("2020-01-01 00:01", "10 20"), ("2020-01-01 00:00", "1 2 3")],
            60,
            [("00:00", 1.0), ("00:01", 10.0), ("00:01", 2.0), ("00:02", 20.0), ("00:02", 3.0)],
            id="overlapping-rows-interleave-equal-times-in-row-order",
        ),
    ],
)
def test_unpacks_each_sample_to_its_time(rows, interval, expected):
    df = frame(rows)
    before = df.copy()
    result = cleaning.split_lines(df, interval)
    want = pd.DataFrame(
        {"obsvalue": np.array([v for _, v in expected], dtype=np.float32)},
        index=pd.DatetimeIndex(
            [pd.Timestamp(f"2020-01-01 {t}") for t, _ in expected], name="startdate", dtype="datetime64[ns]"
        ),
    )
    assert_same_frame(result, want)
    pd.testing.assert_frame_equal(df, before)


# pandas 1.5's own reset_index, in the plain-pandas steps, on NumPy 1.25 and later
@pytest.mark.filterwarnings("ignore:np.find_common_type is deprecated:DeprecationWarning")
@pytest.mark.parametrize(
    "extra",
    [
        pytest.param({"quality": np.array([1, -2, 3], dtype=np.int8)}, id="one-byte"),
        pytest.param({"quality": np.array([1, -2, 300], dtype=np.int16)}, id="two-bytes"),
        pytest.param({"quality": np.array([1.5, -2.0, 3e30], dtype=np.float32)}, id="four-bytes"),
        pytest.param({"quality": np.array([1, -2, 2**40])}, id="eight-bytes"),
        pytest.param({"quality": np.array([1 + 1j, -2j, 3])}, id="sixteen-bytes"),
        pytest.param({"checked": np.array([True, False, True])}, id="truth"),
        pytest.param({"flag": pd.Categorical(["ok", None, "bad"])}, id="categories"),
        pytest.param(
            {
                "quality": np.array([7, 8, 9], dtype=np.int8),
                "count": np.array([10, 20, 30], dtype=np.int32),
                "flag": pd.Categorical(["b", "a", "b"], categories=["b", "a", "c"]),
                "grade": pd.Categorical(["x", "y", None]),
                "loaded": pd.to_datetime(["2021-03-01", "2021-03-02", "2021-03-03"]),
            },
            id="several-together",
        ),
    ],
)
def test_plain_columns_are_repeated_across_blocks_of_samples(extra):
    # Three rows taking turns over a day of minutes: thousands of samples, so that
    # the columns are copied block by block, each row's value on each of its samples.
    texts = [" ".join(str(k * 10 + r) for k in range(1440)) for r in range(3)]
    df = frame([("2020-01-01", t) for t in texts], **extra)
    got = cleaning.split_lines(df, 60)
    assert len(got) == 3 * 1440
    assert_same_frame(got, pandas_split_lines(df, 60))


@pytest.mark.parametrize("interval", [86400, 7200])
def test_coarse_readings_of_four_nines_keep_their_value_and_five_are_the_marker(interval):
    texts = ["9999", "-9999.5", "09999.90", "+9999", "99999", "-099999.0"]
    df = frame([(f"2020-01-0{k + 1}", t) for k, t in enumerate(texts)])
    result = cleaning.split_lines(df, interval)
    expected = np.array([9999.0, -9999.5, 9999.9, 9999.0, NAN, NAN], dtype=np.float32)
    np.testing.assert_array_equal(result["obsvalue"].to_numpy(), expected)


@pytest.mark.parametrize("interval", [86400, 7200])
def test_coarse_rows_are_converted_in_the_callers_own_frame(interval):
    df = frame(
        [("2020-01-03", "1.5"), ("2020-01-01", "NULL"), ("2020-01-02", "99999"), ("2020-01-01", "7")],
        stationid=["a", "b", "c", "d"],
    )
    result = cleaning.split_lines(df, interval)
    assert result is df
    want = pd.DataFrame(
        {"obsvalue": np.array([NAN, 7.0, NAN, 1.5], dtype=np.float32), "stationid": list("bdca")},
        index=pd.DatetimeIndex(
            ["2020-01-01", "2020-01-01", "2020-01-02", "2020-01-03"], name="startdate", dtype="datetime64[ns]"
        ),
    )
    assert_same_frame(result, want)


@pytest.mark.parametrize("interval", [60, 86400])
@pytest.mark.parametrize("tz", [None, "Asia/Shanghai"])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_the_index_holds_nanoseconds_whatever_the_unit_of_the_start_times(interval, tz, unit):
    starts = pd.Series(np.array(["2020-01-02", "2020-01-01"], dtype=f"datetime64[{unit}]"))
    if tz is not None:
        starts = starts.dt.tz_localize(tz)
    result = cleaning.split_lines(pd.DataFrame({"startdate": starts, "obsvalue": ["1", "2"]}), interval)
    assert result.index.dtype == (np.dtype("datetime64[ns]") if tz is None else pd.DatetimeTZDtype("ns", tz))
    assert result.index.tolist() == [pd.Timestamp("2020-01-01", tz=tz), pd.Timestamp("2020-01-02", tz=tz)]
    np.testing.assert_array_equal(result["obsvalue"], np.array([2, 1], dtype=np.float32))


@pytest.mark.parametrize("interval", [60, 86400])
def test_announces_the_split_once(capsys, interval):
    cleaning.split_lines(frame([("2020-01-01", "1")]), interval)
    assert capsys.readouterr().out == "splitting data...\n"


def test_a_cell_without_text_is_one_sample_without_time_or_value():
    df = frame([("2020-01-01 00:00", None), ("2020-01-01 00:05", "1 2")], itemid=[7, 8])
    result = cleaning.split_lines(df, 60)
    assert list(result.index) == [pd.Timestamp("2020-01-01 00:05"), pd.Timestamp("2020-01-01 00:06"), pd.NaT]
    assert result["itemid"].tolist() == [8, 8, 7]
    np.testing.assert_array_equal(result["obsvalue"], np.array([1, 2, NAN], dtype=np.float32))


def test_repeated_objects_hold_one_reference_per_sample():
    # The object columns are filled natively; a miscount would leak the
    # station texts or free them while the frame still shows them.
    station = "".join(["53", "00101"])
    # A Series of dtype object: pandas 3 would store inferred text in Arrow when
    # pyarrow is installed, as copies.
    df = frame(
        [("2020-01-01", "1 2 3"), ("2020-01-02", "4 5"), ("2020-01-03", None)],
        stationid=pd.Series([station, station, "other"], dtype=object),
    )
    before = sys.getrefcount(station)
    result = cleaning.split_lines(df, 60)
    assert sys.getrefcount(station) - before == 5
    del result
    gc.collect()
    assert sys.getrefcount(station) == before


def test_coarse_cells_that_are_numbers_are_converted_as_numbers():
    df = frame([("2020-01-01", 99999), ("2020-01-02", "99999"), ("2020-01-03", None), ("2020-01-04", " 99999 ")])
    result = cleaning.split_lines(df, 86400)
    np.testing.assert_array_equal(result["obsvalue"], np.array([99999, NAN, NAN, NAN], dtype=np.float32))


def test_empty_frame_keeps_its_columns():
    df = frame([], stationid=pd.Series([], dtype=object), itemid=pd.Series([], dtype=np.int64))
    result = cleaning.split_lines(df, 60)
    assert len(result) == 0
    assert list(result.columns) == ["stationid", "itemid", "obsvalue"]
    assert result.dtypes.tolist() == [np.dtype(object), np.dtype(np.int64), np.dtype(np.float32)]
    assert result.index.name == "startdate"
    assert result.index.dtype == np.dtype("datetime64[ns]")


def test_a_finite_value_beyond_float32_warns_like_numpy():
    with pytest.warns(RuntimeWarning, match="overflow encountered in cast"):
        result = cleaning.split_lines(frame([("2020-01-01", "1 1e39")]), 60)
    assert result["obsvalue"].tolist() == [1.0, np.inf]


@pytest.mark.parametrize("missing", ["obsvalue", "startdate"])
@pytest.mark.parametrize("interval", [60, 86400])
def test_a_missing_column_is_a_key_error(missing, interval):
    df = frame([("2020-01-01", "1 2")]).drop(columns=missing)
    with pytest.raises(KeyError, match=missing):
        cleaning.split_lines(df, interval)
