"""availability against fetching_data of the same request, side by side in one run.

Usage: python benchmarks/availability.py   (the sample archive's year of minute data)
Prints the times and their ratio; asserts nothing.
"""

import contextlib
import io
import time

import precuro.fetching as fetching
from precuro import archive

REQUEST = ("20200101", "20201231", "水位", "全部", "分钟值", "预处理库")


def best_of(n, call):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            call()
        times.append(time.perf_counter() - start)
    return min(times)


with archive.connect() as conn:
    counted = best_of(3, lambda: fetching.availability(conn, *REQUEST))
    fetched = best_of(3, lambda: fetching.fetching_data(conn, *REQUEST))
print(
    f"year of minute data: availability {counted:.3f} s, fetching_data {fetched:.3f} s, ratio {counted / fetched:.2f}"
)
