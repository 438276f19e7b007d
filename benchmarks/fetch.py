"""fetching_data against the same steps written in plain pandas, on one local archive.

    python benchmarks/fetch.py [--native-runs 5] [--baseline-runs 1] [--big] [--table] [--fixed-only]

Builds an archive in a temporary folder (method 411 水位, preprocessed database):
a month of second data of two series (2 x 31 days x 86400 samples) and a year of
minute data of four series (4 x 365 days x 1440 samples), with a "NULLALL" day and
a ten-minute "NULL" gap per day. Then each request is answered by
``precuro.fetching.fetching_data`` (native) and by ``baseline_fetch`` below (the
request resolution with ``read_sql``, then ``pandas_unpack`` of
tests/pandas_reference.py: sorting, "NULLALL" expansion and line splitting done
with pandas' own string methods, the steps the tests check the native code
against), both reading the same archive through the same connection class, and
the two frames are checked to be equal.

--big adds a year of second data of two series (2 x 365 x 86400 samples,
2021), stored by reusing three day texts per series so that the archive is
built in seconds; the plain-pandas baseline is not run on it (it would need
tens of GiB). --table prints the figures as one JSON line instead of the
report (see benchmarks/stacks.py).

First, the fixed costs, on the sample archive (``archive.connect()``), warm, best
of FIXED_RUNS in this interpreter (--fixed-only prints these alone):

- a one-day fetch of minute data beside a plain ``pd.read_sql`` of its one data
  statement on the same connection, with its plan alone and the same fetch on the
  pandas road (the module's ``pd`` rebound, which the tests keep);
- a year of hourly and of daily data of the whole network: the call and the
  ``_read`` of its plan, each with the package's own share (less the time the
  archive spent running its statements and handing over their rows) per day row,
  the ``_read`` also on the pandas road;
- ``_read`` of a month of minute data (planned once) beside ``split_lines`` alone
  on the day rows of its statement, as ``read_sql`` frames them.

Time: wall-clock of the call alone, best of the runs, with that run's CPU time
in the process and in the kernel (all threads; the kernel's share is mostly
the first writes to fresh pages, which a larger frame has more of).

Share: in one more fresh interpreter, after a first call that is not counted, the
package's own share of a fetch is the call's time less the time the archive spent
running its statements and handing over their rows (timed inside the call). It is
set against ``precuro.cleaning.split_lines`` alone on the day rows of the call's
data statement, as ``read_sql`` frames them. Both warm, best of three.

Memory: every run is a fresh interpreter, so that one measurement cannot inherit
another's peak. Before the call the child reads its resident set size
(/proc/self/statm); after it, the peak resident set size of its life
(``resource.getrusage(RUSAGE_SELF).ru_maxrss``). The difference is the call's
peak: everything it held at its fullest moment, C++ allocations included (which
tracemalloc would not see), the returned frame included. The frame's size is
``DataFrame.memory_usage(index=True)``: the index and the columns' buffers (a
text column counts 8 bytes per row; its str objects are shared by all samples
of a day). Linux only (/proc).
"""

import argparse
import contextlib
import datetime as dt
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import types
import warnings

import numpy as np
import pandas as pd

from precuro import archive, cleaning, fetching

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from pandas_reference import pandas_unpack  # noqa: E402  (the steps the tests check against)

CASES = {
    "second data, 2 series x 1 month": ("20200101", "20200131", "水位", "全部", "秒值", "预处理库"),
    "minute data, 4 series x 1 year": ("20190101", "20191231", "水位", "全部", "分钟值", "预处理库"),
}
SERIES = {
    "02": [("37005", "h"), ("37006", "1")],
    "01": [("37005", "h"), ("37006", "1"), ("37007", "2"), ("37009", "1")],
}
SPANS = {"02": ("2020-01-01", 31, 1), "01": ("2019-01-01", 365, 60)}
EMPTY_DAY = 2  # stored as "NULLALL" for the first series
BIG_CASE = "second data, 2 series x 1 year"
BIG = ("20210101", "20211231", "水位", "全部", "秒值", "预处理库")
BIG_TEXTS = 3  # distinct day texts per series in the year


def day_text(s, day, t, gap):
    values = 12.0 + s + 0.01 * day + 0.04 * np.sin(2 * np.pi * (t + 3600 * s) / 43200)
    tokens = [f"{v:.3f}" for v in values.tolist()]
    for i in np.flatnonzero(gap):
        tokens[i] = "NULL"
    return " ".join(tokens)


def build(path, big=False):
    """The benchmark's archive: dictionary of methods and the two data tables."""
    return archive.build_archive(path, tables(big))


def tables(big=False):
    """The tables of the benchmark's archive."""
    columns = (
        ("STARTDATE", "DATE"),
        ("STATIONID", "TEXT"),
        ("POINTID", "TEXT"),
        ("ITEMID", "TEXT"),
        ("OBSVALUE", "CLOB"),
    )
    tables = [
        archive.Table(
            "QZ_DICT_METHODS", (("METHODID", "TEXT"), ("METHODNAME", "TEXT")), [("411", "水位"), ("417", "气氡")]
        )
    ]
    for rate, (start, days, seconds) in SPANS.items():
        n = 86400 // seconds
        t = np.arange(n) * seconds
        gap = (t >= 36000) & (t < 36600)
        rows = []
        for s, (station, point) in enumerate(SERIES[rate]):
            for day in range(days):
                text = "NULLALL" if s == 0 and day == EMPTY_DAY else day_text(s, day, t, gap)
                rows.append((dt.datetime.fromisoformat(start) + dt.timedelta(days=day), station, point, "4112", text))
            if big and rate == "02":
                texts = [day_text(s, day, t, gap) for day in range(BIG_TEXTS)]
                rows.extend(
                    (dt.datetime(2021, 1, 1) + dt.timedelta(days=day), station, point, "4112", texts[day % BIG_TEXTS])
                    for day in range(365)
                )
        tables.append(archive.Table(f"QZ_411_DYU_{rate}", columns, rows))
    return tables


# ------------------------------------------------------------------ plain pandas

SAMPLING = {"秒值": ("02", 1), "分钟值": ("01", 60)}
KINDS = {"原始库": "DYS", "预处理库": "DYU", "产品库": "CP"}


def baseline_fetch(conn, startdate, enddate, methodname, stationname, data_type, base_type):
    """The request of fetching_data for a method name part, all stations and items."""
    assert stationname == "全部"
    date_1 = pd.to_datetime(startdate).strftime("%Y%m%d")
    date_2 = pd.to_datetime(enddate).strftime("%Y%m%d")
    methods = pd.read_sql(
        "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'",
        con=conn,
        params={"methodname": methodname},
    )
    methods.columns = methods.columns.str.lower()
    methods = methods[methods != "417"].dropna()
    rate_id, seconds = SAMPLING[data_type]
    found = [
        pd.read_sql(
            "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' "
            "AND TABLE_NAME LIKE '%' || :sample_rate_id || '%' AND TABLE_NAME LIKE '%' || "
            ":methodid || '%'",
            con=conn,
            params={"base_type_id": KINDS[base_type], "sample_rate_id": rate_id, "methodid": m},
        )
        for m in methods["methodid"]
    ]
    names = pd.concat(found)
    names.columns = names.columns.str.lower()
    names = names[~names["table_name"].str.contains("_DEV_")]
    sql = " UNION ALL ".join(
        f"SELECT * FROM VUDIVO.{t} WHERE STARTDATE>=TO_DATE('{date_1}','yyyymmdd') AND "
        f"STARTDATE<TO_DATE('{date_2}','yyyymmdd')+1"
        for t in names["table_name"]
    )
    return pandas_unpack(pd.read_sql(sql, con=conn), seconds)


# ------------------------------------------------------------------ measuring


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(path, implementation, case):
    """One call in this interpreter; its time, peak memory and a digest of its frame."""
    if implementation == "share":
        return share(path, case)
    fetch = fetching.fetching_data if implementation == "native" else baseline_fetch
    request = BIG if case == BIG_CASE else CASES[case]
    with archive.connect(path) as conn:
        before = resident_bytes()
        used = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            df = fetch(conn, *request)
        seconds = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        peak = after.ru_maxrss * 1024
    return {
        "seconds": seconds,
        "user_seconds": after.ru_utime - used.ru_utime,
        "system_seconds": after.ru_stime - used.ru_stime,
        "peak": peak - before,
        "frame": int(df.memory_usage(index=True).sum()),
        "rows": len(df),
        "digest": int(pd.util.hash_pandas_object(df, index=True).sum()),  # rows of equal time come in any order
        "columns": list(df.columns),
        "dtype": str(df["OBSVALUE"].dtype),
    }


def share(path, case, runs=3):
    """The package's own share of a warm fetch, and split_lines alone on the fetch's day rows.

    After one call that is not counted, each fetch is timed along with the time the
    archive spends on its statements (the database handing over its rows); its own
    share is the difference. split_lines then reads the day rows of the fetch's data
    statement, as read_sql frames them, with the lower-case column names it takes.
    Best of `runs` each.
    """
    request = BIG if case == BIG_CASE else CASES[case]
    spent = timed_statements()
    own = float("inf")
    with archive.connect(path, record=True) as conn, contextlib.redirect_stdout(io.StringIO()):
        fetching.fetching_data(conn, *request)
        for _ in range(runs):
            spent.clear()
            start = time.perf_counter()
            fetching.fetching_data(conn, *request)
            own = min(own, time.perf_counter() - start - sum(spent))
        sql, params = conn.statements[-1]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # read_sql's warning on a DB-API connection
            days = pd.read_sql(sql, con=conn, params=params)
        days.columns = days.columns.str.lower()
        alone = float("inf")
        for _ in range(runs):
            start = time.perf_counter()
            cleaning.split_lines(days, SAMPLING[request[4]][1])
            alone = min(alone, time.perf_counter() - start)
    return {"own_seconds": own, "split_seconds": alone}


RUN = archive.ArchiveConnection._run


def timed_statements():
    """A list that the archive adds each statement's time to."""
    spent = []
    run = RUN

    def timed(self, sql, params):
        start = time.perf_counter()
        try:
            return run(self, sql, params)
        finally:
            spent.append(time.perf_counter() - start)

    archive.ArchiveConnection._run = timed
    return spent


FIXED_RUNS = 20
ONE_DAY = ("20200101", "20200101", "水位", "全部", "分钟值", "预处理库")
NETWORK_YEAR = {
    "hourly": ("20200101", "20201231", "全部", "全部", "小时值", "预处理库"),
    "daily": ("20200101", "20201231", "全部", "全部", "日值", "预处理库"),
}
MINUTE_MONTH = ("20200101", "20200131", "水位", "全部", "分钟值", "预处理库")


def best(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def data_statement(conn):
    return [(sql, params) for sql, params in conn.statements if sql.startswith("SELECT * FROM VUDIVO.")][-1]


class _PandasProxy(types.ModuleType):
    """A module that gives pandas' attributes and is not pandas."""

    def __getattr__(self, name):
        return getattr(pd, name)


@contextlib.contextmanager
def on_the_pandas_road():
    """fetching's `pd` rebound: its reads take the road through pandas that the tests keep."""
    fetching.pd = _PandasProxy("pandas")
    try:
        yield
    finally:
        fetching.pd = pd


def fixed_costs(say, figures, runs=FIXED_RUNS):
    """The costs of a call that do not grow with its samples, on the sample archive."""
    spent = timed_statements()
    quiet = contextlib.redirect_stdout(io.StringIO())
    with archive.connect(None, record=True) as conn, quiet, warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # read_sql's warning on a DB-API connection
        fetching.fetching_data(conn, *ONE_DAY)  # warm, not counted
        sql, params = data_statement(conn)
        fetched = best(runs, lambda: fetching.fetching_data(conn, *ONE_DAY))
        read = best(runs, lambda: pd.read_sql(sql, con=conn, params=params))
        with on_the_pandas_road():
            old_road = best(runs, lambda: fetching.fetching_data(conn, *ONE_DAY))
        plan = best(runs, lambda: fetching._plan(conn, *ONE_DAY))
        figures["one day of minute data"] = {
            "fetch_seconds": fetched,
            "read_sql_seconds": read,
            "pandas_road_seconds": old_road,
            "plan_seconds": plan,
        }
        lines = [
            f"one day of minute data: fetching_data {fetched * 1e3:.2f} ms (its plan {plan * 1e3:.2f} ms; on the "
            f"pandas road {old_road * 1e3:.2f} ms), read_sql of its data statement {read * 1e3:.2f} ms, "
            f"fetching_data/read_sql {fetched / read:.1f}x (target <= 3)"
        ]
        for name, request in NETWORK_YEAR.items():
            fetching.fetching_data(conn, *request)
            rows = len(pd.read_sql(*data_statement(conn)[:1], con=conn))
            whole = own = float("inf")
            for _ in range(max(3, runs // 4)):
                spent.clear()
                start = time.perf_counter()
                fetching.fetching_data(conn, *request)
                took = time.perf_counter() - start
                whole, own = min(whole, took), min(own, took - sum(spent))
            plan = fetching._plan(conn, *request)
            read = read_own = old_own = float("inf")
            for _ in range(max(3, runs // 4)):
                spent.clear()
                start = time.perf_counter()
                fetching._read(conn, plan, request[0], request[1])
                took = time.perf_counter() - start
                read, read_own = min(read, took), min(read_own, took - sum(spent))
                with on_the_pandas_road():
                    spent.clear()
                    start = time.perf_counter()
                    fetching._read(conn, plan, request[0], request[1])
                    old_own = min(old_own, time.perf_counter() - start - sum(spent))
            figures[f"year of {name} data"] = {
                "day_rows": rows,
                "seconds": whole,
                "own_seconds": own,
                "read_seconds": read,
                "read_own_seconds": read_own,
                "pandas_road_read_own_seconds": old_own,
            }
            lines.append(
                f"year of {name} data of the network, {rows} day rows: fetching_data {whole * 1e3:.1f} ms, "
                f"{own * 1e3:.1f} ms of it the package's ({own / rows * 1e6:.2f} us a day row); its _read "
                f"{read * 1e3:.1f} ms, {read_own * 1e3:.1f} ms of it the package's ({read_own / rows * 1e6:.2f} us "
                f"a day row, target <= 2; on the pandas road {old_own / rows * 1e6:.2f} us)"
            )
        plan = fetching._plan(conn, *MINUTE_MONTH)
        fetching._read(conn, plan, MINUTE_MONTH[0], MINUTE_MONTH[1])
        sql, params = data_statement(conn)
        days = pd.read_sql(sql, con=conn, params=params)
        days.columns = days.columns.str.lower()
        read = best(runs, lambda: fetching._read(conn, plan, MINUTE_MONTH[0], MINUTE_MONTH[1]))
        split = best(runs, lambda: cleaning.split_lines(days, 60))
        statement = best(runs, lambda: conn.cursor().execute(sql, params).fetchall())
        figures["month of minute data"] = {"read_seconds": read, "split_seconds": split, "statement_seconds": statement}
        lines.append(
            f"month of minute data, {len(days)} day rows: _read {read * 1e3:.2f} ms, split_lines of its rows "
            f"{split * 1e3:.2f} ms, its statement on the cursor alone {statement * 1e3:.2f} ms: _read - split_lines "
            f"{(read - split) * 1e3:.2f} ms (target <= 1), _read - split_lines - statement "
            f"{(read - split - statement) * 1e3:.2f} ms"
        )
    archive.ArchiveConnection._run = RUN
    say(f"fixed costs on the sample archive, warm, best of {runs} (pandas {pd.__version__})")
    for line in lines:
        say("  " + line)


def run(path, implementation, case):
    out = subprocess.run(
        [sys.executable, __file__, "--child", path, implementation, case], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


def say_share(say, f):
    say(
        f"  share  warm, the package's own {f['own_seconds']:.3f} s, split_lines alone {f['split_seconds']:.3f} s: "
        f"own/split_lines {f['own_share']:.2f} (target <= 1.5)"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native-runs", type=int, default=5)
    parser.add_argument("--baseline-runs", type=int, default=1)
    parser.add_argument("--big", action="store_true", help="add a year of second data of two series")
    parser.add_argument("--table", action="store_true", help="print the figures as one JSON line")
    parser.add_argument("--fixed-only", action="store_true", help="print the fixed costs only")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(*args.child)))
        return

    say = (lambda *a, **k: None) if args.table else print
    figures = {"pandas": pd.__version__, "python": sys.version.split()[0]}
    fixed_costs(say, figures)
    if args.fixed_only:
        if args.table:
            print(json.dumps(figures))
        return
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        path = build(os.path.join(folder, "benchmark.sqlite3"), big=args.big)
        say(f"archive built in {time.perf_counter() - start:.1f} s, {os.path.getsize(path) / 2**20:.0f} MiB")
        say(
            f"native: best of {args.native_runs} runs, baseline: best of {args.baseline_runs}, "
            "each in a fresh interpreter"
        )
        for case in list(CASES) + ([BIG_CASE] if args.big else []):
            native = [run(path, "native", case) for _ in range(args.native_runs)]
            n = min(native, key=lambda r: r["seconds"])
            figures[case] = {
                key: n[key] for key in ("seconds", "user_seconds", "system_seconds", "peak", "frame", "rows")
            }
            shares = run(path, "share", case)
            figures[case].update(shares, own_share=shares["own_seconds"] / shares["split_seconds"])
            if case == BIG_CASE:
                say(f"\n{case}: {n['rows']} rows, frame {n['frame'] / 2**20:.0f} MiB")
                say(
                    f"  time   native {n['seconds']:7.2f} s   ({n['seconds'] / n['rows'] * 1e9:.0f} ns a sample; "
                    f"CPU {n['user_seconds']:.2f} s in the process, {n['system_seconds']:.2f} s in the kernel)"
                )
                say(f"  peak   native {n['peak'] / 2**20:7.0f} MiB   native peak/frame {n['peak'] / n['frame']:4.1f}x")
                say_share(say, figures[case])
                continue
            baseline = [run(path, "pandas", case) for _ in range(args.baseline_runs)]
            b = min(baseline, key=lambda r: r["seconds"])
            same = all(
                (r["rows"], r["digest"], r["columns"], r["dtype"]) == (b["rows"], b["digest"], b["columns"], b["dtype"])
                for r in native
            )
            figures[case].update(same=same, baseline_seconds=b["seconds"])
            say(
                f"\n{case}: {n['rows']} rows, frame {n['frame'] / 2**20:.0f} MiB, same frame: {'yes' if same else 'NO'}"
            )
            say(
                f"  time   native {n['seconds']:7.2f} s   pandas {b['seconds']:7.2f} s   "
                f"pandas/native {b['seconds'] / n['seconds']:6.1f}x   native CPU {n['user_seconds']:.2f} s in the "
                f"process, {n['system_seconds']:.2f} s in the kernel"
            )
            say(
                f"  peak   native {n['peak'] / 2**20:7.0f} MiB pandas {b['peak'] / 2**20:7.0f} MiB "
                f"native peak/frame {n['peak'] / n['frame']:4.1f}x   pandas/native {b['peak'] / n['peak']:4.1f}x"
            )
            say_share(say, figures[case])
    if args.table:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
