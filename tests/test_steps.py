"""concat_df and remove_steps_v2: joining frames and removing steps and spikes."""

import numpy as np
import pandas as pd
import pytest

from precuro.cleaning import concat_df, remove_steps_v2

nan = np.nan


def numbered(n):
    return pd.Index(np.arange(1, n + 1), name="new_index")


@pytest.mark.parametrize(
    "df_1, df_2, expected",
    [
        pytest.param(
            pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}, index=["r", "s", "t"]),
            pd.DataFrame({"a": [4, 5], "b": ["v", "w"]}),
            pd.DataFrame({"a": [1, 2, 3, 4, 5], "b": ["x", "y", "z", "v", "w"]}, index=numbered(5)),
            id="same-columns",
        ),
        pytest.param(
            pd.DataFrame({"a": [1.0, 2.0], "b": [3, 4]}),
            pd.DataFrame({"b": [5], "c": [6.0]}),
            pd.DataFrame({"a": [1.0, 2.0, nan], "b": [3, 4, 5], "c": [nan, nan, 6.0]}, index=numbered(3)),
            id="different-columns",
        ),
    ],
)
def test_concat_df_appends_and_numbers_rows(df_1, df_2, expected):
    before_1, before_2 = df_1.copy(), df_2.copy()
    result = concat_df(df_1, df_2)
    pd.testing.assert_frame_equal(result, expected)
    pd.testing.assert_frame_equal(df_1, before_1)
    pd.testing.assert_frame_equal(df_2, before_2)


@pytest.mark.parametrize(
    "values, options, expected, printed",
    [
        pytest.param([10, 11, 30, 31, 32], {"threshold": 5}, [nan, 1, 1, 2, 3], "5", id="step"),
        pytest.param([10, 11, 30, 12, 13], {"threshold": 5}, [nan, 1, 1, 1, 2], "5", id="spike"),
        pytest.param([0, 5, 0, 1, -5], {"threshold": 5}, [nan, 5, 0, 1, 1], "5", id="equal-to-threshold-stays"),
        # changes 1, 19, 1, 1: mean 5.5, sample std 9 (population std would be 7.79);
        # threshold 5.5 + 0.5 * 9 = 10, and 5.5 + 1.5 * 9 = 19 (which the 19 does not exceed)
        pytest.param(
            [10, 11, 30, 31, 32],
            {"std": 0.5, "threshold": 100},
            [nan, 1, 1, 2, 3],
            "obsvalue    10.0\ndtype: float64",
            id="std-wins-over-threshold",
        ),
        pytest.param(
            [10, 11, 30, 31, 32],
            {"std": 1.5},
            [nan, 1, 20, 21, 22],
            "obsvalue    19.0\ndtype: float64",
            id="std-sample-deviation",
        ),
        pytest.param(
            [10, 11, 30, 31, 32], pd.Series({"threshold": 5.0}), [nan, 1, 1, 2, 3], "5.0", id="options-as-series"
        ),
    ],
)
def test_remove_steps_v2_single_column(capsys, values, options, expected, printed):
    df = pd.DataFrame({"obsvalue": np.array(values, dtype=float)})
    result = remove_steps_v2(df, options)
    pd.testing.assert_frame_equal(result, pd.DataFrame({"obsvalue": expected}, dtype=float))
    assert capsys.readouterr().out == "remove steps threshold : " + printed + "\n"


@pytest.fixture
def long_series_with_step():
    """2000 samples rising by 1, with one jump of 5000 at row 1000: only 30 standard
    deviations of the changes separate the jump from the rest."""
    values = np.arange(2000, dtype=float)
    values[1000:] += 5000.0
    return pd.DataFrame({"obsvalue": values})


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda df: remove_steps_v2(df), id="omitted"),
        pytest.param(lambda df: remove_steps_v2(df, False), id="false"),
        pytest.param(lambda df: remove_steps_v2(df, None), id="none"),
        pytest.param(lambda df: remove_steps_v2(df, {}), id="empty-mapping"),
        pytest.param(lambda df: remove_steps_v2(df, {"other": 1}), id="neither-key"),
    ],
)
def test_remove_steps_v2_without_options_uses_thirty_deviations(capsys, long_series_with_step, call):
    result = call(long_series_with_step)
    # the whole change at the jump (5001) is zeroed, every other change kept
    rows = np.arange(2000, dtype=float)
    kept = np.where(rows < 1000, rows, rows - 1)
    kept[0] = nan
    np.testing.assert_array_equal(result["obsvalue"].to_numpy(), kept)
    assert list(result.columns) == ["obsvalue"] and result.index.equals(long_series_with_step.index)
    # changes: 1998 of 1 and one of 5001; mean 6999 / 1999 = 3.50125, sample variance
    # (25011999 - 6999 ** 2 / 1999) / 1998 = 12506.2531, std 111.8314; 3.50125 + 30 * 111.8314
    assert capsys.readouterr().out == "remove steps threshold : obsvalue    3358.442057\ndtype: float64\n"


def test_remove_steps_v2_drops_missing_rows_of_the_callers_frame():
    df = pd.DataFrame({"a": [10.0, 11.0, nan, 30.0, 31.0], "b": [0.0, 1.0, 2.0, nan, 3.0]})
    result = remove_steps_v2(df, {"threshold": 5})
    # rows 2 and 3 are removed from the caller's frame itself; the change is taken across the gap
    pd.testing.assert_frame_equal(df, pd.DataFrame({"a": [10.0, 11.0, 31.0], "b": [0.0, 1.0, 3.0]}, index=[0, 1, 4]))
    pd.testing.assert_frame_equal(result, pd.DataFrame({"a": [nan, 1.0, 1.0], "b": [nan, 1.0, 3.0]}, index=[0, 1, 4]))
    assert result is not df


def test_remove_steps_v2_drops_missing_samples_of_the_callers_series():
    s = pd.Series([10.0, nan, 11.0, 30.0, 31.0], name="OBSVALUE")
    result = remove_steps_v2(s, {"threshold": 5})
    pd.testing.assert_series_equal(s, pd.Series([10.0, 11.0, 30.0, 31.0], index=[0, 2, 3, 4], name="OBSVALUE"))
    pd.testing.assert_series_equal(result, pd.Series([nan, 1.0, 1.0, 2.0], index=[0, 2, 3, 4], name="OBSVALUE"))


@pytest.mark.parametrize(
    "options, expected, printed",
    [
        pytest.param(
            {"threshold": pd.Series({"a": 5.0, "b": 18.0})},
            {"a": [nan, 1, 2, 3, 3], "b": [nan, 0, 0, 0, 17]},
            "a     5.0\nb    18.0",
            id="threshold-per-column",
        ),
        # changes of a: 1, 1, 1, 17 (mean 5, std 8, threshold 13);
        # of b: 0, 20, -20, 17 (mean 4.25, std 18.4, threshold 22.7)
        pytest.param(
            {"std": 1},
            {"a": [nan, 1, 2, 3, 3], "b": [nan, 0, 20, 0, 17]},
            "a    13.000000\nb    22.659689",
            id="std-per-column",
        ),
    ],
)
def test_remove_steps_v2_thresholds_per_column(capsys, options, expected, printed):
    df = pd.DataFrame({"a": [0.0, 1, 2, 3, 20], "b": [0.0, 0, 20, 0, 17]})
    result = remove_steps_v2(df, options)
    pd.testing.assert_frame_equal(result, pd.DataFrame(expected, dtype=float))
    assert capsys.readouterr().out == "remove steps threshold : " + printed + "\ndtype: float64\n"


def fetched_frame():
    """A frame as fetching_data returns it: text STATIONID and ITEMID, NaN among the values."""
    index = pd.DatetimeIndex(pd.date_range("2020-01-01", periods=5, freq="min"), name="STARTDATE")
    return pd.DataFrame(
        {"STATIONID": "370111", "ITEMID": "2311", "OBSVALUE": np.array([1.0, nan, 2.0, 30.0, 31.0], dtype="float32")},
        index=index,
    )


@pytest.mark.parametrize(
    "given, not_numeric, advice",
    [
        pytest.param(
            fetched_frame, r"STATIONID \(\w+\), ITEMID \(\w+\)", r'df\[\["OBSVALUE"\]\]\.copy\(\)$', id="fetched-frame"
        ),
        pytest.param(
            lambda: fetched_frame()[["ITEMID"]], r"ITEMID \(\w+\)", "pass numeric columns only", id="text-only"
        ),
    ],
)
def test_remove_steps_v2_refuses_text_columns_before_changing_the_callers_frame(capsys, given, not_numeric, advice):
    df = given()
    before = df.copy()
    with pytest.raises(
        TypeError,
        match=f"^remove_steps_v2 takes numeric columns only; not numeric: "
        f"{not_numeric}. Nothing was changed: .*{advice}",
    ):
        remove_steps_v2(df, {"threshold": 5})
    pd.testing.assert_frame_equal(df, before)
    assert capsys.readouterr().out == ""
    # What the message says to pass works, and drops the NaN row of its own frame.
    values = df[["OBSVALUE"]].copy() if "OBSVALUE" in df else None
    if values is not None:
        result = remove_steps_v2(values, {"threshold": 5})
        assert list(result["OBSVALUE"].iloc[1:]) == [1.0, 1.0, 2.0]
        assert len(values) == 4 and len(df) == 5


def test_remove_steps_v2_refuses_a_text_series_before_changing_it():
    s = pd.Series(["1", None, "2"], name="OBSVALUE")
    with pytest.raises(TypeError, match="^remove_steps_v2 takes numeric values only, and this Series holds "):
        remove_steps_v2(s)
    assert len(s) == 3
