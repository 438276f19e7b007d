"""What names=True adds to a fetch, and on_grid and gaps beside split_lines, in one run.

Usage: python benchmarks/names.py [--runs N]

The month of second data of benchmarks/fetch.py (two series, 2 x 31 x 86400
samples, a "NULLALL" day and a ten-minute gap a day), in an archive that also
holds the sample network's dictionaries of stations, points and items. Each
figure is the best of the runs, the calls taking turns, on one connection:

- fetching_data of the month, with names=False and names=True: their ratio
  (the target is at most 1.05);
- split_lines alone on the month's day rows (its data statement as read_sql
  frames them), and on_grid and gaps of the fetched frame: each against
  split_lines (the target is at most 1.0 each).

Prints the figures; asserts nothing.
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
import warnings

import pandas as pd

from precuro import archive, cleaning, fetching

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch  # noqa: E402  (its archive)

MONTH = fetch.CASES["second data, 2 series x 1 month"]


def best_of(runs, calls):
    """{name: best time} of `calls` ({name: function}), called in turn `runs` times."""
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(runs):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    runs = parser.parse_args().runs
    with tempfile.TemporaryDirectory() as scratch:
        tables = fetch.tables()
        have = {t.name for t in tables}
        tables += [t for t in archive.sample_network() if t.name.startswith("QZ_DICT") and t.name not in have]
        path = archive.build_archive(os.path.join(scratch, "names.sqlite3"), tables)
        with archive.connect(path, record=True) as conn, contextlib.redirect_stdout(io.StringIO()):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)  # read_sql's warning on a DB-API connection
                df = fetching.fetching_data(conn, *MONTH)
                sql, params = conn.statements[-1]
                days = pd.read_sql(sql, con=conn, params=params)
            days.columns = days.columns.str.lower()
            named = fetching.fetching_data(conn, *MONTH, names=True)
            assert named[df.columns].equals(df)
            load = os.getloadavg()[0]
            fetched = best_of(
                runs,
                {
                    "plain": lambda: fetching.fetching_data(conn, *MONTH),
                    "names": lambda: fetching.fetching_data(conn, *MONTH, names=True),
                },
            )
            steps = best_of(
                runs,
                {
                    "split_lines": lambda: cleaning.split_lines(days, 1),
                    "on_grid": lambda: cleaning.on_grid(df, "秒值"),
                    "gaps": lambda: cleaning.gaps(df, "秒值"),
                },
            )
    print(
        f"pandas {pd.__version__}, best of {runs}, load average {load:.1f} at the start; "
        f"{len(df):,} samples of {len(days)} day rows"
    )
    print(
        f"  fetching_data   names=False {fetched['plain']:.3f} s   names=True {fetched['names']:.3f} s   "
        f"ratio {fetched['names'] / fetched['plain']:.3f} (target <= 1.05)"
    )
    for step in ("on_grid", "gaps"):
        print(
            f"  {step:<8}        {steps[step]:.3f} s   split_lines {steps['split_lines']:.3f} s   "
            f"{step}/split_lines {steps[step] / steps['split_lines']:.2f} (target <= 1.0)"
        )


if __name__ == "__main__":
    main()
