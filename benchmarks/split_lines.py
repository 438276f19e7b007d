"""split_lines on packed day rows: native, plain pandas, and bare parsing.

Run: python benchmarks/split_lines.py [--only minute,second,threads,year]
(all parts by default; a few minutes in all, the year of second data most).
     python benchmarks/split_lines.py --table
(the figures of the stack comparison only, as one JSON line; see
benchmarks/stacks.py, which runs it under several interpreters).

Two inputs, both two series (stations) of day rows with 5 % "NULL" samples,
made from a seeded generator:
  minute: 1,000 day rows of 1,440 samples (500 days of each series)
  second:    30 day rows of 86,400 samples (15 days of each series)

Each input goes through
  native  precuro.cleaning.split_lines(df, interval)
  pandas  the same steps in plain pandas (`pandas_split_lines` of
          tests/pandas_reference.py, the steps the tests check the native code
          against): what a user would run without this package. Null markers
          are found by one Python test per value (map), the quicker plain-pandas
          way than a replace with four regular expressions, so the ratio is not
          flattered
  parse   np.fromstring(text, dtype=np.float32, sep=" ") on all texts joined
          into one, with "NULL" written as "nan": NumPy's C text parser doing
          nothing but reading the numbers, with no times, no sort, no frame
  explode the way a user writes it today with vectorised pandas (no wide
          frame): str.split, explode, a position per day row (cumcount),
          null markers by vectorised string tests, to_numeric, a stable sort
and prints best-of-N wall times (time.perf_counter) and the ratios
pandas/native and native/parse, all measured in this one run.

Peak memory. tracemalloc sees only allocations made through Python's
allocators, not the std::vector buffers of the native code, so memory is read
from the kernel instead: each measured call runs in a fresh interpreter
(`--peak`), which builds its input, collects garbage, hands freed heap pages
back to the system (glibc malloc_trim, so they cannot be reused unseen),
reads VmRSS, resets the peak resident size by writing "5" to
/proc/self/clear_refs, makes the call and reads VmHWM. The difference is the
most resident memory the call added at any moment, its result included. It
is compared with the returned frame's size as pandas counts it
(memory_usage(deep=True), index included); the frame's own buffers without
the text objects its object columns point to are printed beside it, since
`deep` counts a shared station text once per row.

Threads (`threads`): four frames of 250 minute day rows each (two series,
different seeds), split once one after another and once from four threads
started together at a barrier; the results of both runs are compared frame by
frame and the equality printed, then the best-of-N wall time of each run and
their ratio. The parse loop runs without the GIL, so on a machine with more
than one core the threaded run can take less wall time; nothing is asserted.

A year of second data (`year`): one series, 365 day rows of 86,400 samples,
split in a fresh interpreter, which prints the wall time and the peak extra
memory (measured as above) of that first call, the ratio of that peak to the
returned frame's size, and the wall time of a second call on the same input.

Targets the team set, printed beside the measurements: native at least 50x
faster than pandas on both inputs, native/parse at most 1.0, native peak extra
memory at most 2x the returned frame's size (also for the year of second
data).
"""

import gc
import json
import os
import subprocess
import sys
import threading
import time
from functools import partial

import numpy as np
import pandas as pd

from _probe import peak_extra as peak_extra_of_body
from precuro import cleaning

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from pandas_reference import pandas_split_lines  # noqa: E402  (the steps the tests check against)

INPUTS = {"minute": (60, 1000, 1440), "second": (1, 30, 86400)}
PARTS = ["minute", "second", "threads", "year"]
THREADS = 4
THREAD_ROWS = 250
YEAR_DAYS = 365
NULL_SHARE = 0.05


def make_input(name):
    interval, rows, samples = INPUTS[name]
    return make_days(interval, rows, samples)


def make_days(interval, rows, samples, seed=20240601, series=2):
    rng = np.random.default_rng(seed)
    days = rows // series
    texts = []
    for _ in range(rows):
        values = np.char.mod("%.3f", rng.normal(1000.0, 50.0, samples)).astype(object)
        values[rng.random(samples) < NULL_SHARE] = "NULL"
        texts.append(" ".join(values))
    start = pd.Timestamp("2020-01-01") + pd.to_timedelta(np.repeat(np.arange(days), series), unit="D")
    df = pd.DataFrame(
        {
            "startdate": start,
            "stationid": np.tile(np.array(["5300101", "5300102"][:series], dtype=object), days),
            "itemid": np.tile(np.array([3111, 3112][:series], dtype=np.int64), days),
            "obsvalue": texts,
        }
    )
    return df, interval


NINES = r"^\s*[+-]?0*99999+(\.[09]*)?\s*$"


def explode_split_lines(df, interval):
    """The split in plain vectorised pandas, as one would write it today."""
    tokens = df["obsvalue"].str.split(" ").explode()
    out = df.drop(columns="obsvalue").join(tokens.rename("obsvalue"))
    position = out.groupby(level=0).cumcount().to_numpy()
    out["startdate"] = out["startdate"] + pd.to_timedelta(position * interval, unit="s")
    text = out["obsvalue"]
    missing = (text == "") | text.str.contains("NULL|null", regex=True) | text.str.match(NINES)
    values = pd.to_numeric(text.mask(missing), errors="raise").astype("float32")
    out["obsvalue"] = values.to_numpy()
    out = out.sort_values("startdate", kind="stable").set_index("startdate")
    out.index = out.index.as_unit("ns") if hasattr(out.index, "as_unit") else out.index
    return out


def cpu_best_of(n, func):
    """Best wall time and best CPU time of the process in n calls: on a
    shared machine the CPU time shows the work, the wall time also the
    waiting. The process's, since the split parses on a thread of its own
    beside the calling one."""
    best_wall = best_cpu = float("inf")
    for _ in range(n):
        gc.collect()
        w0, c0 = time.perf_counter(), time.process_time()
        result = func()
        best_cpu = min(best_cpu, time.process_time() - c0)
        best_wall = min(best_wall, time.perf_counter() - w0)
        # Freed after the clock stops: dropping a frame of millions of rows
        # is the caller's cost, not the call's.
        del result
    return best_wall, best_cpu


def table():
    """The figures the stack comparison prints, as one JSON line."""
    figures = {"pandas": pd.__version__, "python": sys.version.split()[0]}
    for name in INPUTS:
        df, interval = make_input(name)
        figures[f"{name} dtypes"] = {c: str(t) for c, t in df.dtypes.items()}
        wall, cpu = cpu_best_of(10, partial(quietly, cleaning.split_lines, df, interval))
        figures[f"{name} native"] = [wall, cpu]
        objects = df.astype({"stationid": object, "obsvalue": object})
        figures[f"{name} native, object text"] = list(
            cpu_best_of(10, partial(quietly, cleaning.split_lines, objects, interval))
        )
        if name == "minute":
            got = quietly(cleaning.split_lines, df, interval)
            baseline = explode_split_lines(df, interval)
            np.testing.assert_array_equal(got["obsvalue"].to_numpy(), baseline["obsvalue"].to_numpy())
            assert (got.index == baseline.index).all()
            del got, baseline
            figures[f"{name} explode"] = list(cpu_best_of(2, partial(explode_split_lines, df, interval)))
        figures[f"{name} peak"] = measure_peak("native", name)
    print(json.dumps(figures))


def parse_text(df):
    return " ".join(df["obsvalue"]).replace("NULL", "nan")


def best_of(n, func):
    best = float("inf")
    result = None
    for _ in range(n):
        result = None
        gc.collect()
        t0 = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - t0)
    return best, result


def quietly(func, *args):
    # The native split_lines prints its progress line; keep the report readable.
    stdout = sys.stdout
    with open("/dev/null", "w") as sys.stdout:
        try:
            return func(*args)
        finally:
            sys.stdout = stdout


def peak_extra(method, name):
    """Child side: most resident memory one call adds, in bytes."""
    df, interval = make_input(name)
    text = parse_text(df) if method == "parse" else None
    calls = {
        "native": lambda: quietly(cleaning.split_lines, df, interval),
        "pandas": lambda: quietly(pandas_split_lines, df, interval),
        "parse": lambda: np.fromstring(text, dtype=np.float32, sep=" "),
    }
    with peak_extra_of_body() as extra:
        result = calls[method]()
    frame = result.memory_usage(deep=True).sum() if method == "native" else 0
    shallow = result.memory_usage(deep=False).sum() if method == "native" else 0
    print(extra.bytes, frame, shallow)


def year_call():
    """Child side: one year of second data of one series, split once."""
    df, interval = make_days(1, YEAR_DAYS, 86400, series=1)
    with peak_extra_of_body() as extra:
        t0 = time.perf_counter()
        result = quietly(cleaning.split_lines, df, interval)
        wall = time.perf_counter() - t0
    assert len(result) == YEAR_DAYS * 86400
    assert result.index.is_monotonic_increasing
    deep, shallow = result.memory_usage(deep=True).sum(), result.memory_usage(deep=False).sum()
    # The first call also pays for its fresh process (memory never touched
    # before); a second one on the same input shows the cost of the work.
    del result
    gc.collect()
    t0 = time.perf_counter()
    quietly(cleaning.split_lines, df, interval)
    again = time.perf_counter() - t0
    print(wall, again, extra.bytes, deep, shallow)


def split_in_threads(frames):
    results = [None] * len(frames)
    errors = []
    start = threading.Barrier(len(frames) + 1)

    def work(i):
        try:
            start.wait()
            results[i] = cleaning.split_lines(frames[i], 60)
        except BaseException as e:  # reported, and re-raised, by the caller's thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(frames))]
    for t in threads:
        t.start()
    start.wait()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def threads_part():
    frames = [make_days(60, THREAD_ROWS, 1440, seed=20240601 + i)[0] for i in range(THREADS)]
    t_turn, in_turn = best_of(5, lambda: quietly(lambda: [cleaning.split_lines(df, 60) for df in frames]))
    t_threads, together = best_of(5, lambda: quietly(split_in_threads, frames))
    same = True
    for got, want in zip(together, in_turn):
        try:
            pd.testing.assert_frame_equal(got, want, check_exact=True)
        except AssertionError:
            same = False
    samples = THREADS * THREAD_ROWS * 1440
    print(f"\nthreads: {THREADS} frames of {THREAD_ROWS} minute day rows, {samples:,} samples in all")
    print(f"  in turn    best of 5 {t_turn * 1e3:8.1f} ms")
    print(f"  {THREADS} threads  best of 5 {t_threads * 1e3:8.1f} ms")
    print(f"  threads/in turn {t_threads / t_turn:5.2f}   results equal: {same}")


def year_part():
    out = subprocess.run(
        [sys.executable, __file__, "--year"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    wall, again = float(out[0]), float(out[1])
    extra, frame_deep, frame_shallow = int(out[2]), int(out[3]), int(out[4])
    print(f"\nyear of second data: one series, {YEAR_DAYS} day rows, {YEAR_DAYS * 86400:,} samples")
    print(f"  native  first call {wall:8.2f} s   peak extra {mib(extra)}")
    print(f"  native  again      {again:8.2f} s   (same process, same input)")
    print(f"  returned frame {mib(frame_deep)} memory_usage(deep=True), {mib(frame_shallow)} own buffers")
    print(
        f"  native peak extra / frame {extra / frame_deep:5.2f} deep, "
        f"{extra / frame_shallow:5.2f} own buffers   (target <= 2 deep)"
    )


def measure_peak(method, name):
    out = subprocess.run(
        [sys.executable, __file__, "--peak", method, name],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    return [int(x) for x in out]


def mib(n):
    return f"{n / 2**20:8.1f} MiB"


def main(parts):
    print(f"pandas {pd.__version__}, numpy {np.__version__}, python {sys.version.split()[0]}")
    for name in [p for p in INPUTS if p in parts]:
        df, interval = make_input(name)
        text = parse_text(df)
        samples = INPUTS[name][1] * INPUTS[name][2]
        t_native, got = best_of(10, partial(quietly, cleaning.split_lines, df, interval))
        t_parse, parsed = best_of(10, partial(np.fromstring, text, dtype=np.float32, sep=" "))
        t_pandas, want = best_of(2, lambda df=df, interval=interval: quietly(pandas_split_lines, df.copy(), interval))
        # A ratio is only worth printing if the three did the same work.
        pd.testing.assert_frame_equal(got, want, check_exact=True)
        assert len(parsed) == len(got) == samples
        np.testing.assert_array_equal(np.sort(parsed), np.sort(got["obsvalue"].to_numpy()))
        del got, want, parsed

        native_peak, frame_deep, frame_shallow = measure_peak("native", name)
        pandas_peak = measure_peak("pandas", name)[0]
        parse_peak = measure_peak("parse", name)[0]

        print(f"\n{name} data: {INPUTS[name][1]} day rows, {samples:,} samples, interval {interval} s")
        print(f"  native  best of 10 {t_native * 1e3:8.1f} ms   peak extra {mib(native_peak)}")
        print(f"  pandas  best of 2  {t_pandas * 1e3:8.1f} ms   peak extra {mib(pandas_peak)}")
        print(f"  parse   best of 10 {t_parse * 1e3:8.1f} ms   peak extra {mib(parse_peak)}")
        print(f"  pandas/native {t_pandas / t_native:7.1f}x   (target >= 50)")
        print(f"  native/parse  {t_native / t_parse:7.2f}    (target <= 1.0)")
        print(f"  returned frame {mib(frame_deep)} memory_usage(deep=True), {mib(frame_shallow)} own buffers")
        print(
            f"  native peak extra / frame {native_peak / frame_deep:5.2f} deep, "
            f"{native_peak / frame_shallow:5.2f} own buffers   (target <= 2 deep)"
        )

    if "threads" in parts:
        threads_part()
    if "year" in parts:
        year_part()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak_extra(sys.argv[2], sys.argv[3])
    elif sys.argv[1:] == ["--table"]:
        table()
    elif sys.argv[1:2] == ["--year"]:
        year_call()
    elif sys.argv[1:2] == ["--only"] and len(sys.argv) == 3:
        chosen = sys.argv[2].split(",")
        unknown = sorted(set(chosen) - set(PARTS))
        if unknown:
            sys.exit(f"unknown parts {unknown}; choose from {PARTS}")
        main(chosen)
    elif len(sys.argv) == 1:
        main(PARTS)
    else:
        sys.exit(f"usage: {sys.argv[0]} [--only {','.join(PARTS)}] | --table")
