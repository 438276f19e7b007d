"""dualsource.fetching_data on the MariaDB copy against the same steps in plain pandas.

Run: python benchmarks/fetch_mysql.py   (needs mariadbd; starts a private server)

Input: the sample network's dictionaries plus a month (30 days, from 2020-01-01) of
second data of two series, water level 4112 (table QZ_411_DYU_02) and water temperature
4121 (QZ_412_DYU_02) at station 37005, point h: 60 day rows of 86,400 samples, made by
an integer formula, with the samples of 10:00-10:10 "NULL" and the fourth day stored as
"NULLALL". They are loaded into a private MariaDB server by the test harness
(tests/mariadb_server.py).

Request, the same for both:
  fetching_data(conn, "2020-01-01", "2020-01-30", "流体", "郯城", "秒值", "预处理库")
which runs the method, station and table lookups (one search per method code), reads all
60 rows with one UNION ALL statement and returns 5,184,000 samples.

  package  precuro.dualsource.fetching_data
  pandas   the same steps in plain pandas (`pandas_fetching_data` below): lookups and
           read_sql, then `pandas_unpack` of tests/pandas_reference.py (the steps
           the tests check the native code against): sort, join of station and
           point, NULLALL expansion with DataFrame.replace, and line splitting with
           str.split / stack / join
  read     pandas.read_sql of the final UNION ALL statement alone: the transfer from
           the server and the driver's decoding, which both pay
Best-of-N wall times (time.perf_counter), ratio pandas/package, and the frames compared
for equality, all in this one run.

Peak memory: tracemalloc sees only allocations through Python's allocators, not the
std::vector / std::string buffers of the native code, so memory is read from the kernel.
Each measured call runs in a fresh interpreter (`--peak`) that imports, connects,
collects garbage, hands freed heap pages back to the system (glibc malloc_trim), reads
VmRSS, resets the peak resident size (writing "5" to /proc/self/clear_refs), makes the
call and reads VmHWM: the difference is the most resident memory the call added at any
moment, its result included.
"""

import contextlib
import datetime as dt
import gc
import io
import os
import subprocess
import sys
import time
import warnings
from importlib.metadata import version

import numpy as np
import pandas as pd
import pymysql

from _probe import peak_extra as peak_extra_of_body
from precuro import archive, dualsource

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import mariadb_server  # noqa: E402  (the test harness: starts and fills the server)
from pandas_reference import pandas_unpack  # noqa: E402  (the steps the tests check against)

DAYS = 30
FIRST = dt.datetime(2020, 1, 1)
NULLALL_DAY = 3
SERIES = (("411", "4112", 12345), ("412", "4121", 18512))  # method, item, level in 1/1000
REQUEST = ("2020-01-01", "2020-01-30", "流体", "郯城", "秒值", "预处理库")


def day_text(item, level, day):
    if day == NULLALL_DAY:
        return "NULLALL"
    t = np.arange(86400, dtype=np.int64)
    jitter = ((t * 2654435761 + int(item) * 7919 + day * 104729) >> 7) % 41 - 20
    tide = np.abs((t % 43200) - 21600) // 360 - 30
    values = [f"{v / 1000:.3f}" for v in (level + day + tide + jitter).tolist()]
    values[36000:36600] = ["NULL"] * 600
    return " ".join(values)


def network():
    tables = [t for t in archive.sample_network() if t.name.startswith("QZ_DICT_")]
    columns = (
        ("STARTDATE", "DATE"),
        ("STATIONID", "TEXT"),
        ("POINTID", "TEXT"),
        ("ITEMID", "TEXT"),
        ("OBSVALUE", "CLOB"),
    )
    for method, item, level in SERIES:
        rows = [(FIRST + dt.timedelta(days=d), "37005", "h", item, day_text(item, level, d)) for d in range(DAYS)]
        tables.append(archive.Table(f"QZ_{method}_DYU_02", columns, rows))
    return tables


# ------------------------------------------------------------------ the plain pandas way

DISCIPLINES = {
    "形变": "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=2",
    "电磁": "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=3",
    "流体": "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=4",
    "全部": "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS",
}
SAMPLING = {"秒值": ("02", 1), "分值": ("01", 60)}
BASE = {"原始库": "DYS", "预处理库": "DYU", "产品库": "CP"}


def pandas_fetching_data(conn, startdate, enddate, methodname, stationname, data_type, base_type):
    print("fetching data...")
    date_1 = pd.to_datetime(startdate).strftime("%Y%m%d")
    date_2 = pd.to_datetime(enddate).strftime("%Y%m%d")
    methods = pd.read_sql(DISCIPLINES[methodname], con=conn)
    methods = methods.rename(columns={"SUBSTR(ITEMID,1,3)": "METHODID"})
    methods = methods.drop_duplicates(subset="METHODID", keep="first")
    stations = pd.read_sql(
        "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE %s ",
        con=conn,
        params=["%%" + stationname + "%%"],
    )
    stationid = " AND (" + " OR ".join("STATIONID=" + s for s in stations["STATIONID"]) + ")"
    rate_id, seconds = SAMPLING[data_type]
    base_id = BASE[base_type]
    found = [
        pd.read_sql(
            "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME "
            "LIKE %s AND TABLE_NAME LIKE %s AND TABLE_NAME LIKE %s ",
            con=conn,
            params=["%%" + base_id + "%%", "%%" + rate_id + "%%", "%%" + m + "%%"],
        )
        for m in methods["METHODID"]
    ]
    tables = pd.concat(found)
    tables = tables[~tables["TABLE_NAME"].str.contains("_DEV_")]
    sql = " UNION ALL ".join(
        "SELECT * FROM VUDIVO." + name + " WHERE STARTDATE >= " + date_1 + " AND STARTDATE <= " + date_2 + stationid
        for name in tables["TABLE_NAME"]
    )
    df = pandas_unpack(pd.read_sql(sql, con=conn), seconds)
    print("data fetched...")
    return df


def data_statement():
    return " UNION ALL ".join(
        f"SELECT * FROM VUDIVO.QZ_{method}_DYU_02 WHERE STARTDATE >= 20200101 "
        f"AND STARTDATE <= 20200130 AND (STATIONID=37005)"
        for method, _, _ in SERIES
    )


# ------------------------------------------------------------------------ measuring


def calls(conn):
    return {
        "package": lambda: dualsource.fetching_data(conn, *REQUEST),
        "pandas": lambda: pandas_fetching_data(conn, *REQUEST),
        "read": lambda: pd.read_sql(data_statement(), con=conn),
    }


def quietly(func):
    # Progress lines of both fetches, and pandas' note on DB-API connections.
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return func()


def best_of(n, func):
    best, result = float("inf"), None
    for _ in range(n):
        result = None
        gc.collect()
        t0 = time.perf_counter()
        result = quietly(func)
        best = min(best, time.perf_counter() - t0)
    return best, result


def connect(host, port, user, password):
    return pymysql.connect(host=host, database="VUDIVO", user=user, password=password, port=int(port))


def peak_extra(method, host, port, user, password):
    """Child side: the most resident memory one call adds, in bytes."""
    conn = connect(host, port, user, password)
    call = calls(conn)[method]
    with peak_extra_of_body() as extra:
        result = quietly(call)
    print(extra.bytes, result.memory_usage(deep=True).sum())


def measure_peak(method, server):
    out = subprocess.run(
        [sys.executable, __file__, "--peak", method, server.host, str(server.port), server.user, server.password],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    return [int(x) for x in out]


def mib(n):
    return f"{n / 2**20:8.1f} MiB"


def main():
    print(
        f"pandas {pd.__version__}, numpy {np.__version__}, PyMySQL {version('PyMySQL')}, "
        f"python {sys.version.split()[0]}"
    )
    t0 = time.perf_counter()
    with mariadb_server.MariaDBServer.start(network()) as server:
        print(f"server started and loaded in {time.perf_counter() - t0:.1f} s")
        conn = server.connect()
        run = calls(conn)
        t_package, got = best_of(5, run["package"])
        t_pandas, want = best_of(2, run["pandas"])
        t_read, raw = best_of(5, run["read"])
        # A ratio is only worth printing if both did the same work.
        pd.testing.assert_frame_equal(got, want, check_exact=True)
        samples = len(got)
        assert samples == DAYS * 86400 * len(SERIES) and len(raw) == DAYS * len(SERIES)
        assert raw["OBSVALUE"].str.len().sum() > (DAYS - 1) * len(SERIES) * 86400 * 5
        frame = got.memory_usage(deep=True).sum()
        del got, want, raw
        peaks = {method: measure_peak(method, server)[0] for method in run}
        conn.close()

    print(f"\nsecond data: {DAYS * len(SERIES)} day rows, {samples:,} samples, frames equal: yes")
    print(f"  package best of 5 {t_package:8.2f} s   peak extra {mib(peaks['package'])}")
    print(f"  pandas  best of 2 {t_pandas:8.2f} s   peak extra {mib(peaks['pandas'])}")
    print(f"  read    best of 5 {t_read:8.2f} s   peak extra {mib(peaks['read'])}")
    print(f"  pandas/package {t_pandas / t_package:6.1f}x")
    print(f"  package - read {t_package - t_read:8.2f} s   (the work after the transfer)")
    print(f"  returned frame {mib(frame)} memory_usage(deep=True)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        peak_extra(*sys.argv[2:7])
    else:
        main()
