"""split_lines on bad, big and odd input.

Every case states the outcome a user gets: the frame the plain pandas steps
(`pandas_split_lines`) give, written out here as well, or the very exception
they raise. None may crash, and none may turn a reading into a missing sample
without saying so.
"""

import threading

import numpy as np
import pandas as pd
import pytest

from pandas_reference import pandas_split_lines
from precuro import cleaning
from test_split_lines import assert_same_frame, frame, run_recording_warnings

NAN = float("nan")
INF = float("inf")
DAY = "2020-01-01"
T0 = pd.Timestamp(DAY)
MINUTE = pd.Timedelta(minutes=1)
LONG_DIGITS = "1" * 10_000
LONG_LETTERS = "a" * 10_000


def at(*minutes):
    return [T0 + m * MINUTE for m in minutes]


def with_starts(starts, texts, **extra):
    return pd.DataFrame({"startdate": pd.DatetimeIndex(starts), "obsvalue": pd.Series(texts, dtype=object), **extra})


def zoned(df, tz):
    df["startdate"] = df["startdate"].dt.tz_localize(tz)
    return df


def numbers_column(values):
    return pd.DataFrame({"startdate": pd.to_datetime([DAY] * len(values)), "obsvalue": values})


# (input frame, interval, sample times, values, other columns expected)
OUTCOMES = {
    # Cells that hold no text: the split gives them one sample without time
    # or value, after the others; text beside them is split as usual.
    "none": (frame([(DAY, None)]), 60, [pd.NaT], [NAN], {}),
    "nan": (frame([(DAY, NAN)]), 60, [pd.NaT], [NAN], {}),
    "bytes-beside-text": (frame([(DAY, b"7 8"), (DAY, "1 2")]), 60, at(0, 1) + [pd.NaT], [1, 2, NAN], {}),
    "int-beside-text": (frame([(DAY, 5), (DAY, "1 2")]), 60, at(0, 1) + [pd.NaT], [1, 2, NAN], {}),
    # Coarse rows are not split: what is not text converts as a number.
    "none-daily": (frame([(DAY, None)]), 86400, [T0], [NAN], {}),
    "bytes-daily": (frame([(DAY, b"1.5")]), 86400, [T0], [1.5], {}),
    "int-daily": (frame([(DAY, 5)]), 86400, [T0], [5], {}),
    "float-daily": (frame([(DAY, 5.5)]), 86400, [T0], [5.5], {}),
    "float-column-daily": (numbers_column([2.5, NAN]), 86400, [T0, T0], [2.5, NAN], {}),
    "empty-frame": (
        frame([], stationid=pd.Series([], dtype=object)),
        60,
        [],
        [],
        {"stationid": []},
    ),
    "empty-frame-daily": (frame([]), 86400, [], [], {}),
    # What float() reads is read: full-width digits are digits.
    "full-width-digits": (frame([(DAY, "\uff11\uff12 3")]), 60, at(0, 1), [12, 3], {}),
    # A NUL does not end the token: the marker after it is still found.
    "nul-after-marker": (frame([(DAY, "NULL\x00 3")]), 60, at(0, 1), [NAN, 3], {}),
    "special-spellings": (
        frame([(DAY, "inf -inf nan 1e400 1_000 +1 1e-50")]),
        60,
        at(*range(7)),
        [INF, -INF, NAN, INF, 1000, 1, 0],
        {},
    ),
    "10000-digit-token": (frame([(DAY, f"{LONG_DIGITS} 2")]), 60, at(0, 1), [INF, 2], {}),
    # Ten days' worth in one row is just more samples: positions run on
    # past the end of the row's day.
    "ten-days-in-one-row": (
        frame([(DAY, " ".join(str(k % 100) for k in range(14_400)))], stationid=["a"]),
        60,
        at(*range(14_400)),
        [k % 100 for k in range(14_400)],
        {"stationid": ["a"] * 14_400},
    ),
    "nat-start-goes-last": (
        with_starts([pd.NaT, T0], ["1 2", "3 4"], itemid=[1, 2]),
        60,
        at(0, 1) + [pd.NaT, pd.NaT],
        [3, 4, 1, 2],
        {"itemid": [2, 2, 1, 1]},
    ),
    "time-zone-kept": (
        zoned(frame([(DAY, "1 2")]), "Asia/Shanghai"),
        60,
        [t.tz_localize("Asia/Shanghai") for t in at(0, 1)],
        [1, 2],
        {},
    ),
    "interval-float": (frame([(DAY, "1 2 3")]), 60.0, at(0, 1, 2), [1, 2, 3], {}),
    "interval-numpy-int": (frame([(DAY, "1 2 3")]), np.int64(60), at(0, 1, 2), [1, 2, 3], {}),
    # A negative interval equals none of 1, 60, 3600, 86400 and is below
    # 3600: the plain steps count its positions in minutes, forward in time.
    # Kept, since refusing it would differ from them.
    "interval-negative-counts-minutes": (frame([(DAY, "1 2 3")]), -60, at(0, 1, 2), [1, 2, 3], {}),
}


@pytest.mark.parametrize("df, interval, times, values, others", OUTCOMES.values(), ids=OUTCOMES.keys())
def test_outcome_is_that_of_the_pandas_steps(df, interval, times, values, others):
    before = df.copy()
    expected, expected_warnings = run_recording_warnings(pandas_split_lines, df.copy(), interval)
    given = df if interval <= 3600 else df.copy()
    got, got_warnings = run_recording_warnings(cleaning.split_lines, given, interval)

    tz = times[0].tz if times and times[0] is not pd.NaT else None
    # Nanoseconds whatever the unit of the start times.
    index = pd.DatetimeIndex(
        times, name="startdate", dtype="datetime64[ns]" if tz is None else pd.DatetimeTZDtype("ns", tz)
    )
    want = pd.DataFrame({**others, "obsvalue": np.array(values, dtype=np.float32)}, index=index).astype(
        {c: df[c].dtype for c in others}
    )
    assert_same_frame(got, want)
    assert_same_frame(expected, want)
    assert got_warnings == expected_warnings == []
    pd.testing.assert_frame_equal(df, before)


def interpreter_error(func, *args):
    try:
        func(*args)
    except Exception as e:  # noqa: BLE001 - the error itself is the expectation
        return type(e), str(e)
    raise AssertionError(f"{func.__name__}{args} did not fail")


# (input frame, interval, exception type, message; None: that of the pandas steps)
FAILURES = {
    # A column of numbers is not packed text: the frame library refuses to
    # split it, rather than every reading becoming a missing sample.
    "int-cells": (frame([(DAY, 5)]), 60, AttributeError, None),
    "float-cells": (frame([(DAY, 5.5)]), 60, AttributeError, None),
    "float-column": (numbers_column([2.5, NAN]), 60, AttributeError, None),
    "int-column": (numbers_column([1, 2]), 3600, AttributeError, None),
    "bytes-cells": (frame([(DAY, b"1 2")]), 60, TypeError, None),
    "bytes-marker-daily": (frame([(DAY, b"NULL")]), 86400, ValueError, None),
    "no-obsvalue": (frame([(DAY, "1")]).drop(columns="obsvalue"), 60, KeyError, None),
    "no-startdate": (frame([(DAY, "1")]).drop(columns="startdate"), 60, KeyError, None),
    "no-startdate-daily": (frame([(DAY, "1")]).drop(columns="startdate"), 86400, KeyError, None),
    "empty-frame-without-columns": (pd.DataFrame(), 60, KeyError, None),
    "chinese-text": (frame([(DAY, "1 \u4e00\u4e8c")]), 60, ValueError, interpreter_error(float, "\u4e00\u4e8c")[1]),
    # The token is not cut at the NUL, which would read 1.
    "nul-inside-number": (frame([(DAY, "1\x002 3")]), 60, ValueError, interpreter_error(float, "1\x002")[1]),
    "nul-inside-number-daily": (frame([(DAY, "1\x002")]), 86400, ValueError, interpreter_error(float, "1\x002")[1]),
    "10000-letter-token": (
        frame([(DAY, f"1 {LONG_LETTERS}")]),
        60,
        ValueError,
        interpreter_error(float, LONG_LETTERS)[1],
    ),
    "interval-as-text": (frame([(DAY, "1 2 3")]), "60", TypeError, interpreter_error(lambda: "60" <= 3600)[1]),
}


@pytest.mark.parametrize("df, interval, error, message", FAILURES.values(), ids=FAILURES.keys())
def test_fails_as_the_pandas_steps_fail(df, interval, error, message):
    before = df.copy()
    with pytest.raises(error) as expected:
        run_recording_warnings(pandas_split_lines, df.copy(), interval)
    with pytest.raises(error) as got:
        run_recording_warnings(cleaning.split_lines, df.copy() if interval == 86400 else df, interval)
    assert type(got.value) is type(expected.value) is error
    assert str(got.value) == str(expected.value)
    if message is not None:
        assert str(got.value) == message
    pd.testing.assert_frame_equal(df, before)


def minute_days(seed, rows):
    rng = np.random.default_rng(seed)
    texts = []
    for _ in range(rows):
        values = np.char.mod("%.2f", rng.normal(100.0, 5.0, 1440)).astype(object)
        values[rng.random(1440) < 0.05] = "NULL"
        texts.append(" ".join(values))
    starts = T0 + pd.to_timedelta(np.arange(rows) // 2, unit="D")
    return pd.DataFrame(
        {"startdate": starts, "stationid": [f"st{seed}-{r % 2}" for r in range(rows)], "obsvalue": texts}
    )


def test_calls_from_several_threads_give_the_results_of_calls_in_turn(capsys):
    # The parse runs without the GIL; frames split at the same time must not
    # see each other's texts or samples.
    frames = [minute_days(seed, 40) for seed in range(4)]
    in_turn = [cleaning.split_lines(df, 60) for df in frames]
    together = [None] * len(frames)
    errors = []
    start = threading.Barrier(len(frames))

    def work(i):
        try:
            start.wait()
            together[i] = cleaning.split_lines(frames[i], 60)
        except Exception as e:  # noqa: BLE001 - reported in the main thread below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(frames))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for got, want in zip(together, in_turn):
        assert len(got) == 40 * 1440
        assert_same_frame(got, want)
    assert capsys.readouterr().out == "splitting data...\n" * 8
