"""A year of minute data as one fetching_data call against the partitioned job by month.

Run: python benchmarks/bulk.py [--no-mysql]   (needs the extra "bulk"; MariaDB for the
second half, which starts a private server as the tests do)
     python benchmarks/bulk.py --big          (a year of second data, the archive only)

Input: the sample network (a year, 2020, of minute data; built into a temporary archive
file, and loaded into a private MariaDB server). Request, the same for every run:
  "直流单装置地电阻率", "全部", "分钟值", "预处理库", 2020-01-01 .. 2020-12-31
(every station of that method: two series, 363 stored days each, about a million
samples), as
  single       one fetching_data call over the whole year, the frame held at once
  synchronous  precuro.bulk.to_parquet by month on Dask's synchronous scheduler
  threads      the same on Dask's threads (two)
  processes    the same on Dask's process pool (two processes)
  cluster      the same on a distributed LocalCluster of two single-threaded workers
The jobs write one Parquet file per month into a fresh folder; the rows written are
compared with the single call's.

Figures: wall time (time.perf_counter, one run each), samples per second, and peak
memory read from the kernel (VmHWM after resetting it, see _probe.py): the job's own
process for single, synchronous and threads; each worker process for processes (the
pool's two processes) and cluster (the two workers), as its peak over its resident
size before the job. Every job runs once before it is measured, so that imports and
warm-up do not count. The largest chunk's frame (memory_usage deep) is the yardstick.
Targets, printed and never asserted: cluster at most 0.7 x the single call's wall time, threads at most 1.0 x;
peak memory per worker at most 3 x the largest chunk's frame.

--big: the scale the road exists for. A year (2020) of second data of two series, water
level at 37005 and at 37011 (63.2 M samples, 423 MiB of day texts), in the table of
preprocessed second values of an archive built in a temporary folder in seconds: the
sample network's dictionaries, and its two clean days of second water level repeated
over the year for both series. Request "水位", "全部", "秒钟值", "预处理库" as single,
threads and cluster above. Targets: cluster at most 0.5 x the single call's wall time
(two cores), peak memory per worker at most 3 x the largest chunk's frame. Then the
Parquet path alone on the largest month: the month read as the Arrow record batch the
jobs write (``_read(..., arrow=True)``) against its read as a frame, the batch written
with the settings of precuro.bulk, against pyarrow's own conversion of the frame and the
other settings tried (chunk = batch read + write; target at most 2 x the frame's fetch
alone); and the frame made into that batch, the road of a frame a caller holds.
"""

import argparse
import concurrent.futures
import contextlib
import datetime as dt
import io
import os
import shutil
import sys
import tempfile
import time

import dask
import distributed
import pandas as pd

from _probe import peak_extra, status_kib
from precuro import archive, bulk, dualsource, fetching

MINUTES = ("直流单装置地电阻率", "全部", "分钟值", "预处理库")
SECONDS = ("水位", "全部", "秒钟值", "预处理库")
FIRST, LAST = "20200101", "20201231"
REQUEST = MINUTES  # the request measured: MINUTES, or SECONDS with --big
MIB = 1024 * 1024


def worker_reset():
    """On a worker: reset its peak resident size; returns the resident size (KiB)."""
    import ctypes
    import gc

    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS")


def worker_peak():
    return status_kib("VmHWM")


def status_of(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/{pid}/status")


def reset_other(pid):
    """Reset the peak resident size of another process; returns its resident size (KiB)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return status_of(pid, "VmRSS")


def single(source, opener):
    with contextlib.redirect_stdout(io.StringIO()):
        opened = opener()
        try:
            module = dualsource if source == "mysql" else fetching
            return module.fetching_data(opened, FIRST, LAST, *REQUEST)
        finally:
            opened.close()


def job(source, connect, folder, scheduler, last=None):
    return bulk.to_parquet(
        FIRST, last or LAST, *REQUEST, source=source, connect=connect, path=folder, scheduler=scheduler, progress=False
    )


def warm(source, connect, scratch, scheduler):
    """A job of one day: imports, caches and workers warm before the measured run."""
    job(source, connect, tempfile.mkdtemp(dir=scratch), scheduler, last=FIRST)


def measure(name, source, connect, opener, scratch, rows_expected, largest, single_wall):
    folder = tempfile.mkdtemp(dir=scratch)
    workers = ""
    if name == "single":
        with peak_extra() as peak:
            start = time.perf_counter()
            df = single(source, opener)
            wall = time.perf_counter() - start
        rows, memory = len(df), peak.bytes
        del df
    elif name == "processes":
        with concurrent.futures.ProcessPoolExecutor(2) as pool, dask.config.set(pool=pool):
            # Both workers up and warm (one small job) before their peaks are reset.
            warm(source, connect, scratch, "processes")
            pids = list(pool._processes)
            base = {pid: reset_other(pid) for pid in pids}
            start = time.perf_counter()
            rows = job(source, connect, folder, "processes").rows
            wall = time.perf_counter() - start
            extra = [(status_of(pid, "VmHWM") - base[pid]) * 1024 for pid in pids]
        memory = max(extra)
        workers = "per worker: " + ", ".join(f"{e / MIB:.0f} MiB ({e / largest:.1f}x chunk)" for e in extra)
    elif name == "cluster":
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            warm(source, connect, scratch, client)
            base = client.run(worker_reset)
            start = time.perf_counter()
            rows = job(source, connect, folder, client).rows
            wall = time.perf_counter() - start
            peaks = client.run(worker_peak)
        extra = [(peaks[w] - base[w]) * 1024 for w in sorted(peaks)]
        memory = max(extra)
        workers = "per worker: " + ", ".join(f"{e / MIB:.0f} MiB ({e / largest:.1f}x chunk)" for e in extra)
    else:
        warm(source, connect, scratch, name)
        with peak_extra() as peak:
            start = time.perf_counter()
            rows = job(source, connect, folder, name).rows
            wall = time.perf_counter() - start
        memory = peak.bytes
    shutil.rmtree(folder)
    ratio = "" if single_wall is None else f"{wall / single_wall:5.2f}x"
    print(
        f"  {name:<12} {wall:7.2f} s {ratio:>6} {rows / wall / 1e6:6.2f} M samples/s "
        f"peak {memory / MIB:6.0f} MiB ({memory / largest:4.1f}x chunk)"
        f"{'  ' + workers if workers else ''}"
        f"{'' if rows == rows_expected else f'  ROWS DIFFER: {rows} != {rows_expected}'}"
    )
    return wall


def largest_chunk(source, connect):
    """The frame of the largest month, the time its fetch took, and its chunk."""
    largest, frame, fetch, biggest = 0, None, 0.0, None
    for chunk in bulk.plan(FIRST, LAST):
        start = time.perf_counter()
        got = bulk.to_dask(
            chunk.first.strftime("%Y%m%d"), chunk.last.strftime("%Y%m%d"), *REQUEST, source=source, connect=connect
        ).compute(scheduler="synchronous")
        wall = time.perf_counter() - start
        size = int(got.memory_usage(deep=True).sum())
        if size > largest:
            largest, frame, fetch, biggest = size, got, wall, chunk
    return largest, frame, fetch, biggest


def run(label, source, connect, opener, scratch, names, target):
    """``connect`` goes to the job, ``opener`` opens the single call's connection."""
    print(f"\n{label}")
    # The yardstick: the largest chunk's frame.
    largest, frame, fetch, chunk = largest_chunk(source, connect)
    rows = len(single(source, opener))
    print(f"  {rows} samples, largest month's frame {largest / MIB:.1f} MiB")
    single_wall = measure("single", source, connect, opener, scratch, rows, largest, None)
    walls = {}
    for name in names:
        walls[name] = measure(name, source, connect, opener, scratch, rows, largest, single_wall)
    for name, ratio in target.items():
        print(f"  target: {name} wall / single wall <= {ratio:.2f}: {walls[name] / single_wall:.2f}")
    return frame, fetch, chunk


def batch_read(source, connect, chunk):
    """The chunk read as the jobs read it: one _read with arrow=True on a new connection."""
    request = bulk._request(*REQUEST, "全部", False, "", source, connect)
    planned, _ = request.plan(FIRST, LAST)
    conn = request.open()
    try:
        first, last = chunk.first.strftime("%Y%m%d"), chunk.last.strftime("%Y%m%d")
        with contextlib.redirect_stdout(io.StringIO()):  # as quiet as the jobs' reads
            return request.module()._read(conn, planned, first, last, None, arrow=True)
    finally:
        conn.close()


def timed(function, repeat=3):
    """The best of a few runs, in seconds, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def parquet_path(frame, fetch, chunk, source, connect, scratch):
    """The largest month from the database to a file: precuro.bulk's path against the others."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    where = os.path.join(scratch, "settings.parquet")
    print(f"\nthe Parquet path on the largest month ({len(frame)} rows; its fetch as a frame took {fetch:.2f} s)")
    read, batch = timed(lambda: batch_read(source, connect, chunk))
    table = pa.Table.from_batches([batch])
    print(f"  read as a record batch {read:.2f} s ({read / fetch:.2f}x the frame's fetch)")
    convert, _ = timed(lambda: pa.Table.from_batches([fetching._batch_of_frame(frame, False)]))

    def write_anew():
        with contextlib.suppress(FileNotFoundError):
            os.unlink(where)  # precuro.bulk writes a new file only, never over one
        bulk._write_table(table, where)

    write, _ = timed(write_anew)
    size = os.path.getsize(where)
    same = pd.read_parquet(where).equals(frame)
    from_pandas, plain = timed(lambda: pa.Table.from_pandas(frame, schema=bulk._ARROW_SCHEMA, preserve_index=True))
    print(
        f"  a frame made into the batch (the road of a frame a caller holds) {convert:.3f} s; pyarrow "
        f"from_pandas {from_pandas:.3f} s ({from_pandas / convert:.1f}x)"
    )
    print(
        f"  write, settings of precuro.bulk {bulk._WRITE_OPTIONS}: {write:.3f} s, "
        f"{size / MIB:.1f} MiB, read back {'equal' if same else 'NOT EQUAL'} to the frame"
    )
    tried = [
        ("snappy, dictionaries and statistics everywhere", table, {"compression": "snappy"}),
        (
            "as precuro.bulk, times plain",
            table,
            {k: v for k, v in bulk._WRITE_OPTIONS.items() if k != "column_encoding"},
        ),
        ("as precuro.bulk, statistics everywhere", table, dict(bulk._WRITE_OPTIONS, write_statistics=True)),
        ("zstd, as precuro.bulk", table, dict(bulk._WRITE_OPTIONS, compression="zstd")),
        ("lz4, as precuro.bulk", table, dict(bulk._WRITE_OPTIONS, compression="lz4")),
        ("no compression, as precuro.bulk", table, dict(bulk._WRITE_OPTIONS, compression="none")),
        ("text decoded, pyarrow's defaults (the earlier path)", plain, {}),
    ]
    for label, data, options in tried:

        def write_with(data=data, options=options):
            with pq.ParquetWriter(where, data.schema, store_schema=data is plain, **options) as writer:
                writer.write_table(data)

        wall, _ = timed(write_with)
        print(f"  write, {label}: {wall:.3f} s ({wall / write:.2f}x), {os.path.getsize(where) / MIB:.1f} MiB")
    whole = read + write
    print(
        f"  target: chunk (batch read + write) / frame fetch <= 2.00: {whole / fetch:.2f} "
        f"(earlier path: {(fetch + from_pandas + timed(lambda: pq.write_table(plain, where))[0]) / fetch:.2f})"
    )


def big_archive(scratch):
    """The sample network's dictionaries and a year of second water level of two series."""
    tables = archive.sample_network("2020-01-01", 3)
    seconds = next(t for t in tables if t.name == "QZ_411_DYU_02")
    days = [r[4] for r in seconds.rows if len(r[4]) > 1000]  # the two whole clean days
    series = [("37005", "h"), ("37011", "1")]
    rows = [
        (dt.datetime(2020, 1, 1) + dt.timedelta(days=d), station, point, "4112", days[d % len(days)])
        for station, point in series
        for d in range(366)
    ]
    tables = [archive.Table(t.name, t.columns, rows) if t is seconds else t for t in tables]
    return archive.build_archive(os.path.join(scratch, "seconds.sqlite3"), tables)


def main():
    global REQUEST
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-mysql", action="store_true", help="the archive only")
    parser.add_argument("--big", action="store_true", help="a year of second data of two series, the archive only")
    args = parser.parse_args()
    print(
        f"python {sys.version.split()[0]} · pandas {pd.__version__} · dask {dask.__version__} "
        f"· {os.cpu_count()} cores · load {' '.join(f'{x:.2f}' for x in os.getloadavg())}"
    )
    with tempfile.TemporaryDirectory() as scratch:
        start = time.perf_counter()
        if args.big:
            REQUEST = SECONDS
            path = big_archive(scratch)
            print(f"a year of second data built into an archive in {time.perf_counter() - start:.1f} s")
            opener = lambda: archive.connect(path)  # noqa: E731
            frame, fetch, chunk = run(
                "local archive (SQLite), a year of second data",
                "archive",
                path,
                opener,
                scratch,
                ("threads", "cluster"),
                {"threads": 1.0, "cluster": 0.5},
            )
            parquet_path(frame, fetch, chunk, "archive", path, scratch)
            print(f"load at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
            return
        path = archive.build_archive(os.path.join(scratch, "network.sqlite3"))
        print(f"sample network built into an archive in {time.perf_counter() - start:.1f} s")
        opener = lambda: archive.connect(path)  # noqa: E731
        names = ("synchronous", "threads", "processes", "cluster")
        targets = {"threads": 1.0, "cluster": 0.7}
        run("local archive (SQLite)", "archive", opener, opener, scratch, names, targets)
        if args.no_mysql:
            return
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
        import mariadb_server

        tables = archive.sample_network()
        start = time.perf_counter()
        with mariadb_server.MariaDBServer.start(tables) as server:
            print(f"\nMariaDB started and loaded in {time.perf_counter() - start:.1f} s")
            conf = server.write_default_conf(scratch, "bench")
            os.chdir(os.path.dirname(conf))
            run(
                "MariaDB copy (dualsource)",
                "mysql",
                "bench",
                lambda: dualsource.conn_to_MySQL("bench"),
                scratch,
                names,
                targets,
            )


if __name__ == "__main__":
    main()
