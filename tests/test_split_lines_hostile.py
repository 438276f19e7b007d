"""split_lines under a careless or hostile caller: other threads writing the
frame, signals, objects that only look like frames, times beyond the
nanosecond range, errors half way through.

What could crash the interpreter runs in a child process, so that a crash
fails the test instead of the run.
"""

import datetime as dt
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from pandas_reference import pandas_split_lines
from precuro import cleaning
from test_split_lines import assert_same_frame, frame, run_recording_warnings

DAY = "2020-01-01"


def run_child(code, timeout=600, prelude=""):
    """Runs `prelude`, then `code`, in a fresh interpreter; its exit status and output."""
    child = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return child.returncode, child.stdout, child.stderr


# Child code: Ctrl-C placed inside the native code of a call by a condition, never by a
# clock. A helper thread started once (a test's count of threads stays as it was) serves
# each call announced to it with `ctrl_c.arm(caller)`: it sends SIGINT to the process once
# the call is inside its own native code, that is once the call has begun and not ended
# (the caller's profile hook sets `entered` and `finished` on the call's c_call and
# c_return events) and the main thread, whose innermost Python frame is then the
# caller's, has let go of the interpreter's lock, which is the only time the helper runs.
# `sent` says whether it was sent: a helper kept off its processor until the call's
# native phases are over sends nothing.
CTRL_C_IN_NATIVE_CODE = """
import os, queue, signal, sys, threading, time


class CtrlCInNativeCode:
    def __init__(self):
        self._main = threading.main_thread().ident
        self._calls = queue.SimpleQueue()
        threading.Thread(target=self._serve, daemon=True).start()

    def arm(self, caller, looks=1):
        # looks: how many looks in a row must find the main thread in `caller`'s
        # frame (in the native call) before the Ctrl-C is sent; more than one
        # passes over the short native steps a call may take before its long one.
        call = (caller.__code__, looks, threading.Event(), threading.Event(), threading.Event())
        self._calls.put(call)
        return call[2:]  # entered, finished, sent

    def _serve(self):
        while True:
            code, looks, entered, finished, sent = self._calls.get()
            entered.wait()
            seen = 0
            while not finished.is_set():
                seen = seen + 1 if sys._current_frames()[self._main].f_code is code else 0
                if seen >= looks:
                    os.kill(os.getpid(), signal.SIGINT)
                    sent.set()
                    break
                time.sleep(0.001)  # lets the main thread take the lock back; orders nothing


signal.signal(signal.SIGINT, signal.default_int_handler)
ctrl_c = CtrlCInNativeCode()
"""


def test_another_thread_writing_the_frame_cannot_crash_the_call():
    # The writer replaces the station cells while the native code repeats
    # them onto the samples; every old string it drops must stay alive as
    # long as the result points at it.
    status, out, err = run_child(
        """
        import contextlib, io, threading
        import numpy as np, pandas as pd
        from precuro import cleaning

        rows = 100
        day = " ".join(["1.5"] * 86400)
        df = pd.DataFrame({
            "startdate": pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(rows), unit="D"),
            "stationid": [f"station-{r}" * 3 for r in range(rows)],
            "obsvalue": [day] * rows,
        })
        stop = threading.Event()

        def write():
            k = 0
            while not stop.is_set():
                df.iat[k % rows, 1] = f"written-{k}" * 3
                k += 1

        writer = threading.Thread(target=write)
        writer.start()
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                for _ in range(3):
                    result = cleaning.split_lines(df, 1)
                    # Every cell must still be a live string.
                    assert all(s.startswith(("station-", "written-")) for s in result["stationid"].unique())
        finally:
            stop.set()
            writer.join()
        print("ok")
        """
    )
    assert (status, out.strip()) == (0, "ok"), err


def test_ctrl_c_stops_the_native_work_and_leaks_nothing():
    # A Ctrl-C sent while the call is in its native phases (CTRL_C_IN_NATIVE_CODE)
    # must be taken there, where the call then ends: the KeyboardInterrupt comes from
    # the call itself, not from frame-library code that runs after the work.
    # Interrupted calls, over and over, must not add to the memory in use.
    status, out, err = run_child(
        """
        import logging, os, signal, sys, traceback
        import numpy as np, pandas as pd
        from precuro import cleaning

        rng = np.random.default_rng(0)
        day = " ".join(f"{v:.4f}" for v in rng.normal(100, 5, 86400))
        rows = 120
        # Text of dtype object: pandas 3 stores inferred text in Arrow when pyarrow is
        # installed, and turning that into Python text is pandas' work, not the call's.
        df = pd.DataFrame({
            "startdate": pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(rows), unit="D"),
            "stationid": pd.Series(["a", "b"] * (rows // 2), dtype=object),
            "obsvalue": pd.Series([day] * rows, dtype=object),
        })
        before = df.copy()
        # The package's lines silenced once: an interrupt inside a redirection of stdout
        # could leave it redirected, and this script's own "ok" unseen.
        logging.getLogger("precuro").setLevel(logging.WARNING)

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096

        def interrupted():
            # A helper kept off its processor past the native phases sends nothing, and
            # the call ends as it should: then again.
            for _ in range(5):
                entered, finished, sent = ctrl_c.arm(interrupted)

                def hook(frame, event, arg):
                    if arg is cleaning.split_lines:
                        (entered if event == "c_call" else finished).set()

                sys.setprofile(hook)
                try:
                    cleaning.split_lines(df, 1)
                except KeyboardInterrupt as e:
                    return [f.name for f in traceback.extract_tb(e.__traceback__)]
                finally:
                    sys.setprofile(None)
                    finished.set()
                assert not sent.is_set(), "the call ran to its end"
            raise AssertionError("no Ctrl-C was sent during the native code of five calls")

        def threads():
            return len(os.listdir("/proc/self/task"))

        cleaning.split_lines(df, 1)  # pools that libraries start on first use
        alone = threads()
        where = interrupted()
        assert where == ["interrupted"], where
        settled = resident()
        for _ in range(6):
            interrupted()
        # The parse of the texts runs on a thread of its own; none is left behind.
        assert threads() == alone, (threads(), alone)
        grown = resident() - settled
        # One finished call holds about 16 bytes a sample.
        assert grown < rows * 86400 * 16 / 4, grown
        pd.testing.assert_frame_equal(df, before)
        print("ok")
        """,
        prelude=CTRL_C_IN_NATIVE_CODE,
    )
    assert (status, out.strip()) == (0, "ok"), err


def test_ctrl_c_during_the_copy_of_arrow_text_columns_stops_in_the_call():
    # Station and item columns in Arrow memory are repeated onto the samples by
    # the call itself, which asks for signals as it goes. A Ctrl-C in any phase
    # of the call must end it there; none may be held up in a take of the frame
    # library, which asks for none until its copy of every sample is done.
    #
    # The interrupts are placed by counting the call's progress, not by a clock,
    # so that a loaded machine moves none of them: a profile hook counts the
    # Python functions the call enters (pandas' and pyarrow's, as the native code
    # calls them) and raises SIGINT on entering the k-th, for every k in turn, so
    # that each phase that passes through Python is interrupted, a take of the
    # samples among them. The native loops are interrupted by the helper thread of
    # CTRL_C_IN_NATIVE_CODE.
    status, out, err = run_child(
        """
        import logging, sys, traceback
        import numpy as np, pandas as pd
        from precuro import cleaning

        def arrow_frame(samples_a_day, rows=60):
            rng = np.random.default_rng(0)
            day = " ".join(f"{v:.3f}" for v in rng.normal(100, 5, samples_a_day))
            return pd.DataFrame({
                "startdate": pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(rows), unit="D"),
                "stationid": pd.Series(["370111"] * rows, dtype="string[pyarrow]"),
                "itemid": pd.Series(["2311"] * rows, dtype="string[pyarrow]"),
                "obsvalue": pd.Series([day] * rows, dtype=object),
            })

        # Minute rows for the count, as many samples as it takes for the parse to have
        # a thread of its own (the Python phases of a bigger call); second rows for the
        # native loops, long enough to ask for signals many times.
        minutes, seconds = arrow_frame(1440), arrow_frame(86400)
        # The package's lines silenced once: an interrupt inside a redirection of stdout
        # could leave it redirected, and this script's own "ok" unseen.
        logging.getLogger("precuro").setLevel(logging.WARNING)
        cleaning.split_lines(minutes, 60)  # imports and caches of the first call

        def split(df, interval, k=0, entered=None, finished=None):
            # split_lines under a hook that counts the Python functions it enters and
            # raises SIGINT on entering the k-th: the number entered, and the frames of
            # the KeyboardInterrupt (None when the call ran to its end).
            entered_functions = 0

            def hook(frame, event, arg):
                nonlocal entered_functions
                if arg is cleaning.split_lines and entered is not None:
                    (entered if event == "c_call" else finished).set()
                elif event == "call":
                    entered_functions += 1
                    if entered_functions == k:
                        signal.raise_signal(signal.SIGINT)

            sys.setprofile(hook)
            try:
                cleaning.split_lines(df, interval)
            except KeyboardInterrupt as e:
                return entered_functions, [(f.name, f.filename) for f in traceback.extract_tb(e.__traceback__)]
            finally:
                sys.setprofile(None)
            return entered_functions, None

        def held_in_a_take(frames):
            # The result's few column names are taken through their Index once the samples are
            # done (pandas 3 keeps them in Arrow): that take holds nothing up.
            return any("take" in name for name, _ in frames) and not any(
                name == "take" and "indexes" in where for name, where in frames
            )

        functions, _ = split(minutes, 60)
        stopped_in = []
        for k in range(1, functions + 1):
            reached, frames = split(minutes, 60, k)
            assert reached >= k, (k, reached)
            # Where the interpreter discards the KeyboardInterrupt (a generator closed as
            # it is freed, a look-up with a default) the call runs on: not counted.
            if frames is not None:
                stopped_in.append(frames)
        assert stopped_in, "no interrupt came during a call"
        takes = [frames for frames in stopped_in if held_in_a_take(frames)]
        assert not takes, takes

        def interrupted_in_native_code():
            entered, finished, sent = ctrl_c.arm(split)
            try:
                _, frames = split(seconds, 1, entered=entered, finished=finished)
            finally:
                finished.set()
            if not sent.is_set():
                return False
            assert frames is not None, "a Ctrl-C sent during the native code let the call run to its end"
            assert not held_in_a_take(frames), frames
            return [name for name, _ in frames] == ["split"]

        # Taken at a check of the native loops, the KeyboardInterrupt has no frame inside
        # the call. A helper kept off its processor until the last of the native phases
        # would interrupt the Python phase after it: a few calls, one in native code.
        assert any(interrupted_in_native_code() for _ in range(5)), "no Ctrl-C was taken in the native loops"
        print("ok")
        """,
        prelude=CTRL_C_IN_NATIVE_CODE,
    )
    assert (status, out.strip()) == (0, "ok"), err


@pytest.mark.parametrize("sample_by_seconds", [60, 86400])
def test_objects_that_are_not_frames_are_refused_before_anything_is_read(sample_by_seconds):
    # A mapping whose start times are fewer than its texts once sent the
    # native code past the end of the times.
    status, out, err = run_child(
        f"""
        import pandas as pd
        from precuro import cleaning

        texts = pd.Series([" ".join(["1"] * 1440)] * 20000)
        fake = {{"startdate": pd.Series(pd.to_datetime(["2020-01-01"])), "obsvalue": texts}}
        try:
            cleaning.split_lines(fake, {sample_by_seconds})
        except TypeError as e:
            print(e)
        """
    )
    assert status == 0, err
    assert out.splitlines()[-1] == "split_lines expects a pandas DataFrame, not dict"


LOPSIDED = """
    import pandas as pd
    from precuro import cleaning

    class LopsidedFrame(pd.DataFrame):
        # df[key] of one column has another length than the frame's columns.
        @property
        def _constructor(self):
            return LopsidedFrame

        def __getitem__(self, key):
            column = super().__getitem__(key)
            if key != {key!r}:
                return column
            return column.iloc[:1] if {shorter} else pd.concat([column] * 3000, ignore_index=True)

    df = LopsidedFrame({{
        "startdate": pd.to_datetime(["2020-01-01"] * 3),
        "obsvalue": ["1 2", "3 4", "5 6"],
        "stationid": {others!r},
    }})
    try:
        cleaning.split_lines(df, 60)
    except ValueError as e:
        print(e)
"""

LOPSIDED_CASES = {
    "startdate shorter": ("startdate", True, ["a", "b", "c"], "startdate 1, obsvalue 3, stationid 3"),
    "obsvalue longer, text column": ("obsvalue", False, ["a", "b", "c"], "startdate 3, obsvalue 9000, stationid 3"),
    "obsvalue longer, integer column": ("obsvalue", False, [1, 2, 3], "startdate 3, obsvalue 9000, stationid 3"),
}


@pytest.mark.parametrize("key, shorter, others, lengths", LOPSIDED_CASES.values(), ids=LOPSIDED_CASES.keys())
def test_columns_of_different_lengths_are_refused(key, shorter, others, lengths):
    # A column read beyond its end crashes the interpreter or returns heap
    # bytes as values; hence the child process.
    status, out, err = run_child(LOPSIDED.format(key=key, shorter=shorter, others=others))
    assert status == 0, err
    assert out.splitlines()[-1] == f"split_lines needs columns of one length, not {lengths}"


def test_another_thread_dropping_rows_cannot_crash_the_call():
    # Rows dropped between the read of the day texts and the repeat of the
    # other columns would leave row numbers beyond their end.
    status, out, err = run_child(
        """
        import threading
        import numpy as np, pandas as pd
        from precuro import cleaning

        rows = 400
        day = " ".join(["1.5"] * 1440)

        def fresh():
            return pd.DataFrame({
                "startdate": pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(rows), unit="D"),
                "obsvalue": [day] * rows,
                "stationid": [f"station-{r}" for r in range(rows)],
                "level": np.arange(rows),
            })

        outcomes = set()
        for attempt in range(40):
            df = fresh()
            go = threading.Event()

            def drop():
                go.wait()
                df.drop(index=df.index[rows // 2:], inplace=True)

            dropper = threading.Thread(target=drop)
            dropper.start()
            go.set()
            try:
                got = cleaning.split_lines(df, 60)
                outcomes.add("split")
                assert len(got) % 1440 == 0
                assert (got["level"].to_numpy() < rows).all()
            except ValueError as e:
                assert str(e).startswith("split_lines needs columns of one length"), e
                outcomes.add("refused")
            dropper.join()
        print(sorted(outcomes))
        """
    )
    assert status == 0, err
    assert out.splitlines()[-1] in ("['split']", "['refused']", "['refused', 'split']")


BEYOND_NANOSECONDS = {
    "seconds": np.array(["9999-12-31", "2020-01-01"], dtype="datetime64[s]"),
    "microseconds": np.array(["2020-01-01", "1000-01-01"], dtype="datetime64[us]"),
}


@pytest.mark.skipif(int(pd.__version__.split(".")[0]) < 2, reason="pandas 1 holds nanosecond times only")
@pytest.mark.parametrize("interval, texts", [(60, ["1 2", "3 4"]), (86400, ["1", "3"])])
@pytest.mark.parametrize("starts", BEYOND_NANOSECONDS.values(), ids=BEYOND_NANOSECONDS.keys())
def test_times_beyond_the_nanosecond_range_fail_as_in_the_frame_library(starts, interval, texts):
    df = pd.DataFrame({"startdate": pd.Series(starts), "obsvalue": texts})
    before = df.copy()
    with pytest.raises(pd.errors.OutOfBoundsDatetime) as expected:
        pandas_split_lines(df.copy(), interval)
    with pytest.raises(pd.errors.OutOfBoundsDatetime) as got:
        cleaning.split_lines(df, interval)
    assert str(got.value) == str(expected.value)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("interval, texts", [(60, ["1 2", "3 NULL"]), (86400, ["1.5", "NULL"])])
def test_python_datetimes_are_read_as_the_frame_library_reads_them(interval, texts):
    df = frame([(DAY, texts[0]), ("2020-01-02", texts[1])])
    df["startdate"] = pd.Series([dt.datetime(2020, 1, 2), dt.datetime(2020, 1, 1)], dtype=object)
    expected, _ = run_recording_warnings(pandas_split_lines, df.copy(), interval)
    got = cleaning.split_lines(df, interval)
    assert_same_frame(got, expected)
    assert got.index.dtype == np.dtype("datetime64[ns]")
    assert got.index[0] == pd.Timestamp("2020-01-01")


def test_a_bad_cell_of_coarse_data_leaves_the_frame_as_it_was():
    # Converting after sorting and re-indexing once left the caller a frame
    # without its startdate column, and a retry failed with KeyError.
    df = frame([("2020-01-02", "1.5"), (DAY, "oops")])
    before = df.copy()
    for _ in range(2):
        with pytest.raises(ValueError, match="oops"):
            cleaning.split_lines(df, 86400)
        pd.testing.assert_frame_equal(df, before)


def test_missing_values_of_a_string_column_are_missing_samples():
    df = pd.DataFrame(
        {"startdate": pd.to_datetime(["2020-01-02", DAY]), "obsvalue": pd.array(["1.5", pd.NA], dtype="string")}
    )
    got = cleaning.split_lines(df, 86400)
    assert got is df
    np.testing.assert_array_equal(got["obsvalue"].to_numpy(), np.array([np.nan, 1.5], dtype=np.float32))
    assert got.index.tolist() == [pd.Timestamp(DAY), pd.Timestamp("2020-01-02")]


def arrow_text_columns():
    """Text columns in Arrow memory, as pandas keeps them with pyarrow."""
    pa = pytest.importorskip("pyarrow")
    texts = ["1 2 NULL", None, "3.5  4", "", "+1e0 5 1_0", "6 99999 7.25e1"]
    stations = ["s-1", "a station name longer than sixteen bytes", None, "", "s-1", "\u5168\u90e8"]
    kinds = {
        "string[pyarrow]": lambda v: pd.Series(v, dtype="string[pyarrow]"),
        "ArrowDtype string": lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.string())),
        "ArrowDtype large_string": lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.large_string())),
        "chunked": lambda v: pd.Series(
            pd.arrays.ArrowExtensionArray(
                pa.chunked_array(
                    [
                        pa.array(v[:2], pa.large_string()),
                        pa.array([], pa.large_string()),
                        pa.array(v[2:3], pa.large_string()),
                        pa.array(v[3:4], pa.large_string()),
                        pa.array(v[4:], pa.large_string()),
                    ]
                )
            )
        ),
        "sliced": lambda v: (
            pd.Series(["dropped"] + v, dtype=pd.ArrowDtype(pa.string())).iloc[1:].reset_index(drop=True)
        ),
    }
    kinds["str, pandas 3"] = lambda v: pd.Series(v, dtype=pd.StringDtype("pyarrow", na_value=np.nan))
    return texts, stations, kinds


@pytest.mark.parametrize("kind", list(arrow_text_columns()[2]))
def test_text_in_arrow_memory_splits_as_the_same_text_in_objects(kind):
    # Read from the Arrow buffers and built there: the result is that of the
    # same cells as Python strings, in the column's own dtype.
    texts, stations, kinds = arrow_text_columns()
    make = kinds[kind]
    try:
        _ = make(texts).str
    except TypeError:
        pytest.skip(f"pandas {pd.__version__} has no such dtype")
    except AttributeError:
        pytest.skip(f"pandas {pd.__version__} has no text methods on this dtype: its texts cannot be split")
    starts = pd.to_datetime(
        [
            "2020-01-01 00:00",
            "2020-01-01 00:01",
            "2020-01-01 00:00",
            "2020-01-01 00:03",
            "2020-01-02 00:00",
            "2020-01-01 00:02",
        ]
    )
    df = pd.DataFrame({"startdate": starts, "stationid": make(stations), "obsvalue": make(texts)})
    as_objects = pd.DataFrame(
        {
            "startdate": starts,
            "stationid": pd.Series(stations, dtype=object),
            "obsvalue": pd.Series(texts, dtype=object),
        }
    )
    expected = cleaning.split_lines(as_objects, 60)
    expected["stationid"] = expected["stationid"].astype(df["stationid"].dtype)
    got = cleaning.split_lines(df, 60)
    assert_same_frame(got, expected)


def arrow_text_without_text_methods():
    """Arrow text columns that pandas holds but has no .str for: dictionaries and views."""
    pa = pytest.importorskip("pyarrow")

    def dictionary_chunks(v):
        # One dictionary per chunk, unsigned indices, a null index, an unused entry.
        entries = sorted({text for text in v[:3] if text is not None})
        indices = [None if text is None else entries.index(text) for text in v[:3]]
        return pa.chunked_array(
            [
                pa.DictionaryArray.from_arrays(pa.array(indices, pa.uint8()), pa.array(entries, pa.large_string())),
                pa.DictionaryArray.from_arrays(
                    pa.array([2, 0, 3], pa.uint8()), pa.array([v[4], "unused", v[3], v[5]], pa.large_string())
                ),
            ]
        )

    kinds = {
        "dictionary": lambda v: pa.chunked_array([pa.array(v).dictionary_encode()]),
        "dictionary, chunked": dictionary_chunks,
        "dictionary, sliced": lambda v: pa.chunked_array([pa.array(["dropped"] + v).dictionary_encode().slice(1)]),
    }
    if hasattr(pa, "string_view"):
        kinds["string_view"] = lambda v: pa.chunked_array([pa.array(v, pa.string_view())])
        kinds["string_view, sliced"] = lambda v: pa.chunked_array(
            [pa.array(["a dropped text longer than twelve bytes"] + v, pa.string_view()).slice(1)]
        )
    return pa, kinds


def frames_of_arrow_text_without_text_methods(kind, texts):
    """The frame of `texts` in a column of `kind`, and the same texts as Python strings."""
    pa, kinds = arrow_text_without_text_methods()
    _, stations, _ = arrow_text_columns()
    starts = pd.to_datetime(["2020-01-02", "2020-01-01", "2020-01-04", "2020-01-03", "2020-01-06", "2020-01-05"])

    def arrow_column(values):
        return pd.Series(pd.arrays.ArrowExtensionArray(kinds[kind](values)))

    df = pd.DataFrame({"startdate": starts, "stationid": arrow_column(stations), "obsvalue": arrow_column(texts)})
    as_objects = pd.DataFrame(
        {
            "startdate": starts,
            "stationid": pd.Series(stations, dtype=object),
            "obsvalue": pd.Series(texts, dtype=object),
        }
    )
    return pa, df, as_objects


@pytest.mark.parametrize("kind", list(arrow_text_without_text_methods()[1]))
def test_arrow_text_pandas_has_no_text_methods_for_splits_as_plain_text(kind):
    # pandas' .str refuses these columns, which once ended the call inside pandas;
    # they are read from their dictionaries and views as any text column is.
    pa, df, as_objects = frames_of_arrow_text_without_text_methods(kind, arrow_text_columns()[0])
    dtypes = df.dtypes
    expected = cleaning.split_lines(as_objects, 60)
    got = cleaning.split_lines(df, 60)
    assert list(got.columns) == ["stationid", "obsvalue"]
    assert got["stationid"].dtype == dtypes["stationid"]
    pd.testing.assert_index_equal(got.index, expected.index)
    np.testing.assert_array_equal(
        got["obsvalue"].to_numpy().view(np.uint32), expected["obsvalue"].to_numpy().view(np.uint32)
    )
    stations_got = pa.chunked_array(got["stationid"].array.__arrow_array__()).cast(pa.large_string()).to_pylist()
    assert stations_got == [None if pd.isna(s) else s for s in expected["stationid"]]


@pytest.mark.parametrize("kind", [k for k in arrow_text_without_text_methods()[1] if k.startswith("string_view")])
def test_coarse_rows_with_a_string_view_column_are_refused_in_words(kind):
    # Coarse rows are sorted whole by pandas, and pyarrow takes no string_view
    # array: its NotImplemented error named a kernel, not the column.
    _, df, _ = frames_of_arrow_text_without_text_methods(kind, ["1.5", None, "NULL", "", "+1e0", "99999"])
    before = df.copy()
    with pytest.raises(TypeError) as refused:
        cleaning.split_lines(df, 86400)
    assert str(refused.value) == (
        "split_lines cannot sort the rows of column 'stationid': pyarrow takes no string_view array; "
        "give it as string (astype('string[pyarrow]'))"
    )
    assert list(df.columns) == list(before.columns) and df["startdate"].equals(before["startdate"])


# Arrow text columns whose offsets, views or indices point outside their buffers,
# built as pyarrow builds them from buffers, which it does not check in full: the
# code of the column, and the ValueError expected, or None for the words of
# pyarrow's own cheap validation, which sees the fault from the buffers' sizes.
BAD_ARROW_TEXT = {
    "offsets going down": (
        "pa.Array.from_buffers(pa.string(), 2, [None, i32(0, 3, 1), DATA])",
        "In chunk 0: Invalid: Offset invariant failure: non-monotonic offset at slot 2: 1 < 3",
    ),
    "large_string offsets going down": (
        "pa.Array.from_buffers(pa.large_string(), 2, [None, i64(0, 3, 1), DATA])",
        "In chunk 0: Invalid: Offset invariant failure: non-monotonic offset at slot 2: 1 < 3",
    ),
    "an offset past the data buffer": (
        "pa.Array.from_buffers(pa.string(), 3, [None, i32(0, 1 << 30, 3, 5), DATA])",
        "In chunk 0: Invalid: Offset invariant failure: non-monotonic offset at slot 2: 3 < 1073741824",
    ),
    "a negative offset": (
        "pa.Array.from_buffers(pa.string(), 3, [None, i32(0, -4, 3, 5), DATA])",
        "In chunk 0: Invalid: Offset invariant failure: non-monotonic offset at slot 1: -4 < 0",
    ),
    "offsets going down under a null": (
        "pa.Array.from_buffers(pa.string(), 3, [pa.py_buffer(bytes([0b101])), i32(0, 1, 5000, 5), DATA])",
        "In chunk 0: Invalid: Offset invariant failure: non-monotonic offset at slot 3: 5 < 5000",
    ),
    "a negative first offset, sliced": (
        "pa.Array.from_buffers(pa.string(), 3, [None, i32(0, -4, 3, 5), DATA])[1:]",
        None,
    ),
    "a first offset past the data, sliced": (
        "pa.Array.from_buffers(pa.string(), 3, [None, i32(0, 100, 3, 5), DATA])[1:2]",
        None,
    ),
    "a last offset past the data, sliced": (
        "pa.Array.from_buffers(pa.string(), 3, [None, i32(0, 3, 100, 5), DATA])[:2]",
        None,
    ),
    "offsets going down in a slice": (
        "pa.Array.from_buffers(pa.string(), 4, [None, i32(0, 1, 3, 2, 5), DATA])[1:3]",
        "In chunk 0: Invalid: Offset invariant failure: non-monotonic offset at slot 2: 2 < 3",
    ),
    "a bad second chunk": (
        "[pa.array(['1 2']), pa.Array.from_buffers(pa.string(), 2, [None, i32(0, 3, 1), DATA])]",
        "In chunk 1: Invalid: Offset invariant failure: non-monotonic offset at slot 2: 1 < 3",
    ),
    "a dictionary index out of range": (
        "pa.DictionaryArray.from_arrays(pa.array([0, 5, 1], pa.int8()), pa.array(['1 2', '3']), safe=False)",
        "In chunk 0: Invalid: Dictionary indices invalid: Invalid: Value at position 1 out of bounds: 5 (should be in [0, 1])",
    ),
    "a negative dictionary index": (
        "pa.DictionaryArray.from_arrays(pa.array([0, -1], pa.int64()), pa.array(['1 2', '3']), safe=False)",
        "In chunk 0: Invalid: Dictionary indices invalid: Invalid: Value at position 1 out of bounds: -1 (should be in [0, 1])",
    ),
    "a dictionary whose offsets go down": (
        "pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int8()), "
        "pa.Array.from_buffers(pa.string(), 2, [None, i32(0, 3, 1), DATA]))",
        "In chunk 0: Invalid: Dictionary invalid: Invalid: Offset invariant failure: non-monotonic offset at slot 2: 1 < 3",
    ),
    "a view past its buffer": (
        "pa.Array.from_buffers(pa.string_view(), 1, [None, view(20, 0, 10), LONG])",
        "In chunk 0: Index error: View at slot 0 references range 10-30 of buffer 0 but that buffer is only 23 bytes long",
    ),
    "a view of a buffer that is not there": (
        "pa.Array.from_buffers(pa.string_view(), 1, [None, view(20, 1, 0), LONG])",
        "In chunk 0: Index error: View at slot 0 references buffer 1 but there are only 1 data buffers",
    ),
    "a view at a negative offset": (
        "pa.Array.from_buffers(pa.string_view(), 1, [None, view(20, 0, -1), LONG])",
        "In chunk 0: Invalid: View at slot 0 has negative offset -1",
    ),
    "a view of negative size": (
        "pa.Array.from_buffers(pa.string_view(), 1, [None, view(-3, 0, 0), LONG])",
        "In chunk 0: Invalid: View at slot 0 has negative size -3",
    ),
}

BAD_ARROW_TEXT_CHILD = """
    import logging, struct
    import numpy as np, pandas as pd, pyarrow as pa
    from precuro import cleaning

    logging.getLogger("precuro").setLevel(logging.WARNING)

    def i32(*v): return pa.py_buffer(np.array(v, dtype=np.int32).tobytes())
    def i64(*v): return pa.py_buffer(np.array(v, dtype=np.int64).tobytes())
    def view(size, buffer, offset): return pa.py_buffer(struct.pack("<i4sii", size, b"1234", buffer, offset))
    DATA = pa.py_buffer(b"1 2 3")
    LONG = pa.py_buffer(b"1234 5678 9 10 11 12 13")

    built = {code}
    column = pa.chunked_array(built if isinstance(built, list) else [built])
    try:
        column.validate(full=True)
    except pa.ArrowInvalid:
        pass
    else:
        raise AssertionError("pyarrow finds the column valid")
    try:
        column.validate()
        cheap = None
    except pa.ArrowInvalid as e:
        cheap = str(e)
    print(cheap)
    texts = pd.Series(pd.arrays.ArrowExtensionArray(column))
    plain = pd.Series(["1"] * len(texts), dtype=object)
    for where in ("obsvalue", "stationid"):
        for interval in (60, 86400):
            df = pd.DataFrame({{
                "startdate": pd.date_range("2020-01-01", periods=len(texts)),
                "stationid": texts if where == "stationid" else plain,
                "obsvalue": texts if where == "obsvalue" else plain,
            }})
            try:
                cleaning.split_lines(df, interval)
                print(where, interval, "read")
            except ValueError as e:
                print(where, interval, e)
"""


@pytest.mark.parametrize("code, message", BAD_ARROW_TEXT.values(), ids=BAD_ARROW_TEXT.keys())
def test_arrow_text_pointing_outside_its_buffers_is_refused_before_it_is_read(code, message):
    # Read as it was, such a column sent the native reader (and pyarrow's own
    # kernels, on the coarse road) through memory it does not own: a crash, or
    # bytes of the heap as samples.
    pa = pytest.importorskip("pyarrow")
    if "string_view" in code and not hasattr(pa, "string_view"):
        pytest.skip(f"pyarrow {pa.__version__} has no string_view")
    status, out, err = run_child(BAD_ARROW_TEXT_CHILD.format(code=code))
    assert status == 0, err
    cheap, *outcomes = out.splitlines()
    expected = message or cheap
    assert expected != "None"
    assert outcomes == [
        f"{where} {interval} {expected}" for where in ("obsvalue", "stationid") for interval in (60, 86400)
    ]
