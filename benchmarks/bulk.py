"""A year of minute data as one fetching_data call against the partitioned job by month.

Run: python benchmarks/bulk.py [--no-mysql]   (needs the extra "bulk"; MariaDB for the
second half, which starts a private server as the tests do)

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
Targets, printed and never asserted: cluster at most 0.7 x the single call's wall time;
peak memory per worker at most 3 x the largest chunk's frame.
"""

import argparse
import concurrent.futures
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time

import dask
import distributed
import pandas as pd

from precuro import archive, bulk, dualsource, fetching

from _probe import peak_extra, status_kib

REQUEST = ("直流单装置地电阻率", "全部", "分钟值", "预处理库")
FIRST, LAST = "20200101", "20201231"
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


def job(source, connect, folder, scheduler):
    return bulk.to_parquet(FIRST, LAST, *REQUEST, source=source, connect=connect, path=folder,
                           scheduler=scheduler, progress=False)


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
            job(source, connect, tempfile.mkdtemp(dir=scratch), "processes")
            pids = list(pool._processes)
            base = {pid: reset_other(pid) for pid in pids}
            start = time.perf_counter()
            rows = job(source, connect, folder, "processes").rows
            wall = time.perf_counter() - start
            extra = [(status_of(pid, "VmHWM") - base[pid]) * 1024 for pid in pids]
        memory = max(extra)
        workers = "per worker: " + ", ".join(f"{e / MIB:.0f} MiB ({e / largest:.1f}x chunk)"
                                             for e in extra)
    elif name == "cluster":
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            job(source, connect, tempfile.mkdtemp(dir=scratch), client)  # workers warm
            base = client.run(worker_reset)
            start = time.perf_counter()
            rows = job(source, connect, folder, client).rows
            wall = time.perf_counter() - start
            peaks = client.run(worker_peak)
        extra = [(peaks[w] - base[w]) * 1024 for w in sorted(peaks)]
        memory = max(extra)
        workers = "per worker: " + ", ".join(f"{e / MIB:.0f} MiB ({e / largest:.1f}x chunk)"
                                             for e in extra)
    else:
        job(source, connect, tempfile.mkdtemp(dir=scratch), name)  # imports and caches warm
        with peak_extra() as peak:
            start = time.perf_counter()
            rows = job(source, connect, folder, name).rows
            wall = time.perf_counter() - start
        memory = peak.bytes
    shutil.rmtree(folder)
    ratio = "" if single_wall is None else f"{wall / single_wall:5.2f}x"
    print(f"  {name:<12} {wall:7.2f} s {ratio:>6} {rows / wall / 1e6:6.2f} M samples/s "
          f"peak {memory / MIB:6.0f} MiB ({memory / largest:4.1f}x chunk)"
          f"{'  ' + workers if workers else ''}"
          f"{'' if rows == rows_expected else f'  ROWS DIFFER: {rows} != {rows_expected}'}")
    return wall


def run(label, source, connect, opener, scratch):
    """``connect`` goes to the job, ``opener`` opens the single call's connection."""
    print(f"\n{label}")
    # The yardstick: the largest chunk's frame.
    largest = 0
    for chunk in bulk.plan(FIRST, LAST):
        frame = bulk.to_dask(chunk.first, chunk.last, *REQUEST, source=source,
                             connect=connect).compute(scheduler="synchronous")
        largest = max(largest, int(frame.memory_usage(deep=True).sum()))
    rows = len(single(source, opener))
    print(f"  {rows} samples, largest month's frame {largest / MIB:.1f} MiB")
    single_wall = measure("single", source, connect, opener, scratch, rows, largest, None)
    walls = {}
    for name in ("synchronous", "threads", "processes", "cluster"):
        walls[name] = measure(name, source, connect, opener, scratch, rows, largest, single_wall)
    print(f"  target: cluster wall / single wall <= 0.70: {walls['cluster'] / single_wall:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-mysql", action="store_true", help="the archive only")
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]} · pandas {pd.__version__} · dask {dask.__version__} "
          f"· {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as scratch:
        start = time.perf_counter()
        path = archive.build_archive(os.path.join(scratch, "network.sqlite3"))
        print(f"sample network built into an archive in {time.perf_counter() - start:.1f} s")
        opener = lambda: archive.connect(path)  # noqa: E731
        run("local archive (SQLite)", "archive", opener, opener, scratch)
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
            run("MariaDB copy (dualsource)", "mysql", "bench",
                lambda: dualsource.conn_to_MySQL("bench"), scratch)


if __name__ == "__main__":
    main()
