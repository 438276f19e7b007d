"""The split and fetch benchmarks under two interpreters, side by side.

    python benchmarks/stacks.py --python A/bin/python --python B/bin/python [--big]

Typically A has pandas 2 and B pandas 3, each with precuro importable (an
install, or PYTHONPATH=src with both builds in src/precuro). Runs
`benchmarks/split_lines.py --table` and `benchmarks/fetch.py --table` under
each, one after the other in this one run, and prints one table: the figures
of each stack, B/A, and the targets. Targets are printed, never asserted.

Times are best of several calls. split_lines gives the wall time and the
process's CPU time (all threads: the split parses on a thread of its own
beside the calling one); on a shared machine the CPU time shows the work,
the wall time also the waiting for a core. The load average is printed
before and after, since every figure depends on it.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MONTH = "second data, 2 series x 1 month"
YEAR_MINUTES = "minute data, 4 series x 1 year"
BIG = "second data, 2 series x 1 year"


def run(python, script, *options):
    out = subprocess.run(
        [python, os.path.join(HERE, script), "--table", *options], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def mib(n):
    return f"{n / 2**20:.0f} MiB"


def sec(seconds):
    return f"{seconds:.2f} s"


def ms(seconds):
    return f"{seconds * 1e3:.1f} ms"


def cpu_rows(row, label, a, b):
    """The CPU time of a fetch's run, in the process and in the kernel (fresh pages written)."""
    row(f"{label}: CPU in the process", a["user_seconds"], b["user_seconds"], sec)
    row(f"{label}: CPU in the kernel", a["system_seconds"], b["system_seconds"], sec)


def share_rows(rows, case, fa, fb):
    """The package's own share of the fetch (all but the database's) over split_lines alone on its day rows."""
    for name, f in (("A", fa), ("B", fb)):
        rows.append((f"  own share / split_lines alone {name}", "", "", f"{f[case]['own_share']:.2f}", "<= 1.5"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, help="an interpreter; give two")
    parser.add_argument("--big", action="store_true", help="add fetch.py's year of second data")
    args = parser.parse_args()
    if len(args.python) != 2:
        parser.error("give --python twice")
    print(f"load average before: {load()}")
    stacks = []
    for python in args.python:
        split = run(python, "split_lines.py")
        fetch = run(python, "fetch.py", *(["--big"] if args.big else []))
        stacks.append((split, fetch))
    print(f"load average after:  {load()}")
    (sa, fa), (sb, fb) = stacks
    rows = []

    def row(label, a, b, show, target=None):
        ratio = b / a if a else float("nan")
        rows.append((label, show(a), show(b), f"{ratio:.2f}", target or ""))

    for case in (MONTH, YEAR_MINUTES):
        row(f"fetch.py, {case}: time", fa[case]["seconds"], fb[case]["seconds"], sec, "B/A <= 1.1")
        cpu_rows(row, f"fetch.py, {case}", fa[case], fb[case])
        row(f"fetch.py, {case}: peak", fa[case]["peak"], fb[case]["peak"], mib)
        row(f"fetch.py, {case}: frame", fa[case]["frame"], fb[case]["frame"], mib)
        for name, f in (("A", fa), ("B", fb)):
            rows.append((f"  peak/frame {name}", "", "", f"{f[case]['peak'] / f[case]['frame']:.2f}", "<= 1.5"))
        for name, f in (("A", fa), ("B", fb)):
            rows.append((f"  same frame as plain pandas {name}", "", "", str(f[case]["same"]), ""))
        share_rows(rows, case, fa, fb)
    if args.big:
        row(f"fetch.py --big, {BIG}: time", fa[BIG]["seconds"], fb[BIG]["seconds"], sec, "B/A <= 1.1")
        cpu_rows(row, f"fetch.py --big, {BIG}", fa[BIG], fb[BIG])
        for name, f in (("A", fa), ("B", fb)):
            year, month = f[BIG], f[MONTH]
            rows.append((f"  year/month {name}", "", "", f"{year['seconds'] / month['seconds']:.1f}", "<= 13"))
            cpu = year["user_seconds"] / month["user_seconds"]
            rows.append((f"  year/month {name} (CPU in the process)", "", "", f"{cpu:.1f}", ""))
            rows.append((f"  ns a sample {name}", "", "", f"{year['seconds'] / year['rows'] * 1e9:.0f}", ""))
        row(f"fetch.py --big, {BIG}: peak", fa[BIG]["peak"], fb[BIG]["peak"], mib)
        row(f"fetch.py --big, {BIG}: frame", fa[BIG]["frame"], fb[BIG]["frame"], mib)
        share_rows(rows, BIG, fa, fb)
    for name, label in (("minute", "1,000 minute day rows"), ("second", "30 second day rows")):
        for variant, note in (
            ("native", "text as the frame library stores it"),
            ("native, object text", "text columns object"),
        ):
            key = f"{name} {variant}"
            row(f"split_lines, {label}, {note}: wall", sa[key][0], sb[key][0], ms, "B/A <= 1.1; <= 20 ms (minute)")
            row(f"split_lines, {label}, {note}: CPU", sa[key][1], sb[key][1], ms)
        row(f"split_lines, {label}: peak extra", sa[f"{name} peak"][0], sb[f"{name} peak"][0], mib)
    for name, s in (("A", sa), ("B", sb)):
        for measure, at in (("wall", 0), ("CPU", 1)):
            rows.append(
                (
                    f"explode baseline / split_lines {name} ({measure})",
                    "",
                    "",
                    f"{s['minute explode'][at] / s['minute native'][at]:.0f}",
                    ">= 60",
                )
            )
    print(f"\nA: pandas {sa['pandas']}, Python {sa['python']}    B: pandas {sb['pandas']}, Python {sb['python']}")
    print(f"text dtypes A: {sa['minute dtypes']}")
    print(f"text dtypes B: {sb['minute dtypes']}\n")
    width = max(len(r[0]) for r in rows)
    print(f"{'measure':<{width}}  {'A':>10}  {'B':>10}  {'B/A':>6}  target")
    for label, a, b, ratio, target in rows:
        print(f"{label:<{width}}  {a:>10}  {b:>10}  {ratio:>6}  {target}")


if __name__ == "__main__":
    sys.exit(main())
