"""availability beside fetching_data of the same request, and its counting beside split_lines, in one run.

Usage: python benchmarks/availability.py

Two requests: the sample archive's year of minute data, and the year of second
data of two series that ``benchmarks/fetch.py --big`` builds (its archive code,
in a temporary folder; skipped with a note when the build takes longer than
BUILD_LIMIT seconds here). For each:

- whole calls: ``availability`` and ``fetching_data`` of the request, best of
  the runs (twenty for the minute data, three for the second data, after a
  call of each that is not counted), and their ratio; beside it, the time the
  archive spent in the statements of the best availability call, over the
  fetching_data call: the least the ratio can be on this archive;
- counting alone: ``_availability_read`` of the request's plan, less the time the
  archive spent running its statement and handing over its rows (timed inside
  the call, as fetch.py's share is), beside ``precuro.cleaning.split_lines``
  alone on the day rows of that statement, as ``read_sql`` frames them.

And the inventory of the whole sample network beside the statements it sends,
run again on the connection alone (execute and fetch every row), best of the runs.

Prints the figures; asserts nothing.
"""

import contextlib
import io
import multiprocessing
import os
import sys
import tempfile
import time
import warnings

import pandas as pd

import precuro.fetching as fetching
from precuro import archive, cleaning

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch  # noqa: E402  (the archive of fetch.py --big, and its statement timer)

MINUTE_YEAR = ("20200101", "20201231", "水位", "全部", "分钟值", "预处理库")
BUILD_LIMIT = 240  # seconds


def best_of(n, call, spent=None):
    """The least time of n calls; with ``spent`` (a list the archive adds its
    statements' times to), also the time of the statements of that call."""
    best = (float("inf"), 0.0)
    for _ in range(n):
        if spent is not None:
            spent.clear()
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            call()
        best = min(best, (time.perf_counter() - start, sum(spent or ())))
    return best if spent is not None else best[0]


def whole_calls(name, path, request, runs, spent):
    with archive.connect(path) as conn:
        # warm, not counted: the first call of a process pays imports and caches
        with contextlib.redirect_stdout(io.StringIO()):
            fetching.availability(conn, *request)
            fetching.fetching_data(conn, *request)
        counted, statements = best_of(runs, lambda: fetching.availability(conn, *request), spent)
        fetched = best_of(runs, lambda: fetching.fetching_data(conn, *request))
    print(
        f"{name}: availability {counted:.3f} s, fetching_data {fetched:.3f} s, "
        f"availability/fetching_data {counted / fetched:.2f}; the archive's statements of that "
        f"availability call alone {statements:.3f} s, {statements / fetched:.2f} of fetching_data"
    )


def counting(name, path, request, runs, spent):
    with archive.connect(path, record=True) as conn:
        plan = fetching._plan(conn, *request)
        fetching._availability_read(conn, plan, request[0], request[1])  # warm, not counted
        own = float("inf")
        for _ in range(runs):
            spent.clear()
            start = time.perf_counter()
            fetching._availability_read(conn, plan, request[0], request[1])
            own = min(own, time.perf_counter() - start - sum(spent))
        sql, params = conn.statements[-1]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # read_sql's warning on a DB-API connection
            days = pd.read_sql(sql, con=conn, params=params)
    days.columns = days.columns.str.lower()
    seconds = fetch.SAMPLING[request[4]][1]
    alone = best_of(runs, lambda: cleaning.split_lines(days, seconds))
    print(
        f"{name}, {len(days)} day rows: counting {own:.4f} s, split_lines {alone:.4f} s, "
        f"counting/split_lines {own / alone:.3f}"
    )


def inventory_beside_its_statements(runs):
    with archive.connect(None, record=True) as conn:
        fetching.inventory(conn)  # warm, not counted
        conn.statements.clear()
        fetching.inventory(conn)
        statements = list(conn.statements)

        def replay():
            for sql, params in statements:
                cursor = conn.cursor()
                cursor.execute(sql, params)
                cursor.fetchall()

        whole = best_of(runs, lambda: fetching.inventory(conn))
        alone = best_of(runs, replay)
    print(
        f"inventory of the sample network, {len(statements)} statements: {whole:.4f} s, "
        f"the statements alone {alone:.4f} s, inventory/statements {whole / alone:.2f}"
    )


def built_second_year(folder):
    """The archive of fetch.py --big, or None when building it takes too long here."""
    path = os.path.join(folder, "benchmark.sqlite3")
    start = time.perf_counter()
    builder = multiprocessing.Process(target=fetch.build, args=(path, True))
    builder.start()
    builder.join(BUILD_LIMIT)
    if builder.is_alive():
        builder.kill()
        builder.join()
        print(f"year of second data: skipped, building its archive took more than {BUILD_LIMIT} s")
        return None
    print(f"year of second data: archive built in {time.perf_counter() - start:.1f} s")
    return path


def main():
    with tempfile.TemporaryDirectory() as folder:
        second_year = built_second_year(folder)
        spent = fetch.timed_statements()
        print("\nwhole calls, best of the runs")
        whole_calls("year of minute data (sample archive)", None, MINUTE_YEAR, 20, spent)
        if second_year:
            whole_calls("year of second data (fetch.py --big)", second_year, fetch.BIG, 3, spent)
        print("\ncounting alone against split_lines on the same day rows, warm, best of the runs")
        counting("year of minute data (sample archive)", None, MINUTE_YEAR, 20, spent)
        if second_year:
            counting("year of second data (fetch.py --big)", second_year, fetch.BIG, 1, spent)
        print()
        inventory_beside_its_statements(5)


if __name__ == "__main__":
    main()
