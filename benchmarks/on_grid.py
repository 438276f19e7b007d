"""on_grid and gaps beside the same steps in plain pandas, in one run.

Usage: python benchmarks/on_grid.py [--runs N]

The sample archive's year of minute data of every series (2020, preprocessed,
seven series, one day without rows in none of them but the outage of 30 May to
1 June in all), fetched once. For on_grid (long and wide) and gaps: the native
call and the plain-pandas steps the tests check it against (``pandas_on_grid``,
``pandas_gaps`` of tests/test_on_grid.py: a reindex of every series onto
``pd.date_range``), best of the runs, their ratio and the peak memory each
added; both give the same frame (checked once). On pandas 3, the same again
with the key columns as object, as pandas 1.5 and 2 give them.

Prints the figures; asserts nothing but the equality of the results.
"""

import argparse
import contextlib
import io
import os
import sys
import time
import warnings

import pandas as pd

from precuro import archive, cleaning, fetching

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from _probe import peak_extra  # noqa: E402
from test_on_grid import pandas_gaps, pandas_on_grid  # noqa: E402

MINUTE_YEAR = ("20200101", "20201231", "全部", "全部", "分钟值", "预处理库")


def best_of(runs, call):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def peak(call):
    with peak_extra() as extra:
        call()
    return extra.bytes / 2**20


def compare(name, native, plain, runs):
    pd.testing.assert_frame_equal(native(), plain(), check_exact=True)
    ours, theirs = best_of(runs, native), best_of(runs, plain)
    print(
        f"  {name:<14} native {ours:7.3f} s  pandas {theirs:7.3f} s  pandas/native {theirs / ours:6.1f}  "
        f"peak native {peak(native):6.0f} MiB  pandas {peak(plain):6.0f} MiB"
    )


def compare_all(frame, data_type, runs):
    compare("on_grid", lambda: cleaning.on_grid(frame, data_type), lambda: pandas_on_grid(frame, data_type), runs)
    compare(
        "on_grid wide",
        lambda: cleaning.on_grid(frame, data_type, wide=True),
        lambda: pandas_on_grid(frame, data_type, wide=True),
        runs,
    )
    compare("gaps", lambda: cleaning.gaps(frame, data_type), lambda: pandas_gaps(frame, data_type), runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    runs = parser.parse_args().runs
    with archive.connect() as conn, contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # read_sql's warning on a DB-API connection
        df = fetching.fetching_data(conn, *MINUTE_YEAR)
    print(f"pandas {pd.__version__}, best of {runs}, load average {os.getloadavg()[0]:.1f} at the start")
    frames = {str(df["STATIONID"].dtype): df}
    # pandas 3 reads text as its str dtype; pandas 1.5 and 2 as objects.
    frames.setdefault("object", df.astype({"STATIONID": object, "ITEMID": object}))
    for keys, frame in frames.items():
        series = frame.groupby(["STATIONID", "ITEMID"]).ngroups
        print(f"year of minute data: {len(frame)} rows, {series} series, keys of dtype {keys}")
        compare_all(frame, MINUTE_YEAR[4], runs)


if __name__ == "__main__":
    main()
