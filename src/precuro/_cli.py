"""The ``precuro`` command line: ``precuro fetch`` writes a partitioned fetch to disk;
``precuro inventory`` and ``precuro availability`` say what exists and how complete it is."""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import shutil
import sys
import uuid
import warnings
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

EXAMPLES = """\
examples:
  # a year of minute water level of the sample network into a folder of Parquet files
  precuro fetch --method 水位 --sampling 分钟值 --kind 预处理库 \\
      --start 2020-01-01 --end 2020-12-31 --parquet water-2020

  # one station, two items by their exact names, as one CSV file
  precuro fetch --method 流体 --station 郯城 --item 水位 --item 水温 --sampling 小时值 \\
      --kind 原始库 --start 20200101 --end 20200331 --csv water.csv

  # the Oracle database of the [oracle] section of ./default.conf, on four local workers
  precuro fetch --source oracle --connect oracle --method 电磁 --sampling 分钟值 \\
      --kind 预处理库 --start 2019-01-01 --end 2019-12-31 --parquet em-2019 --workers 4

Run the same command again after an interruption: chunks already written are skipped.
Exit status: 0 when everything was written, 1 when the request was refused or a chunk
failed (the message says why), 2 for a command line it does not understand.
"""

INVENTORY_EXAMPLES = """\
examples:
  # every series of the sample network, with its first and last day and its days with a row
  precuro inventory

  # the water level of the stations named 郯城 in 2020, as a CSV file
  precuro inventory --method 水位 --station 郯城 --start 2020-01-01 --end 2020-12-31 --csv inventory.csv

Exit status: 0 when the table was printed or written, 1 when the request was refused
(the message says why), 2 for a command line it does not understand.
"""

AVAILABILITY_EXAMPLES = """\
examples:
  # how complete a year of raw minute water level is, day by day, with its picture
  precuro availability --method 水位 --sampling 分钟值 --kind 原始库 \\
      --start 2020-01-01 --end 2020-12-31 --csv water-2020.csv --png water-2020.png

  # years of a network, counted month by month on four local workers, as Parquet
  precuro availability --source oracle --connect oracle --method 电磁 --sampling 分钟值 \\
      --kind 预处理库 --start 2015-01-01 --end 2019-12-31 --parquet em.parquet --workers 4

Exit status: 0 when everything was written, 1 when the request was refused or a chunk
failed (the message says why), 2 for a command line it does not understand.
"""

# The words of fetching_data's messages and the flags that carry them here.
_FLAGS = {
    "methodname": "--method",
    "stationname": "--station",
    "itemname": "--item",
    "data_type": "--sampling",
    "base_type": "--kind",
    "pointid": "--point",
    "startdate": "--start",
    "enddate": "--end",
}
_FLAG_WORDS = re.compile(r"\b(" + "|".join(_FLAGS) + r")\b")


def _in_flags(message: str) -> str:
    """A message of fetching_data or bulk in the words of this command line."""
    return _FLAG_WORDS.sub(lambda m: _FLAGS[m.group(1)], message)


def _show_once(message, category, filename, lineno, file=None, line=None) -> None:
    """warnings.showwarning for a job: each chunk's fetching_data warns alike, say it once."""
    text = f"precuro {_running}: {category.__name__}: {_in_flags(str(message))}"
    if text not in _shown:
        _shown.add(text)
        print(text, file=sys.stderr)


_shown: Set[str] = set()
_running = "fetch"  # the command, for the messages


def _whole_number(things: str, fewest: str, least: int) -> Callable[[str], int]:
    """The parser of a flag's whole number of ``things``, at least ``least`` (said as
    ``fewest`` when it is not)."""

    def parse(text: str) -> int:
        try:
            number = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"needs a whole number of {things}, not {text!r}") from None
        if number < least:
            raise argparse.ArgumentTypeError(f"needs {fewest}, not {number}")
        return number

    return parse


_workers = _whole_number("workers", "at least one worker", 1)
_connections = _whole_number("connections", "at least one connection", 1)
_retries = _whole_number("retries", "0 or more retries", 0)


def _request_flags(command: argparse.ArgumentParser) -> None:
    """The words of fetching_data, as flags."""
    request = command.add_argument_group("request (the words of fetching_data)")
    request.add_argument(
        "--method", required=True, metavar="NAME", help="discipline (形变, 电磁, 流体, 全部) or part of a method name"
    )
    request.add_argument(
        "--station", default="全部", metavar="NAME", help="part of a station name (default: 全部, all stations)"
    )
    request.add_argument(
        "--item",
        action="append",
        metavar="NAME",
        help="part of an item name; given twice or more: exact item names (default: 全部, all items)",
    )
    request.add_argument(
        "--sampling",
        required=True,
        metavar="LABEL",
        help="sampling label: 秒钟值, 分钟值, 小时值, 日均值 (or 秒值, 分值, 整点值, 日值)",
    )
    request.add_argument("--kind", required=True, metavar="LABEL", help="database kind: 原始库, 预处理库, 产品库")
    request.add_argument("--point", default="", metavar="ID", help="one observation point id")
    request.add_argument("--gzip", action="store_true", help="second and minute values are stored gzip-compressed")
    request.add_argument("--start", required=True, metavar="DATE", help="first day, e.g. 2020-01-01")
    request.add_argument("--end", required=True, metavar="DATE", help="last day, included")


def _source_flags(command: argparse.ArgumentParser) -> None:
    source = command.add_argument_group("source")
    source.add_argument(
        "--source",
        choices=("archive", "oracle", "mysql"),
        default="archive",
        help="the local archive (default), the Oracle database or its MySQL copy",
    )
    source.add_argument(
        "--connect",
        metavar="SECTION|FILE",
        help="oracle, mysql: a section of ./default.conf; archive: an archive "
        "file (default: the embedded sample network)",
    )
    source.add_argument(
        "--timeout",
        type=seconds,
        metavar="SECONDS",
        help="oracle, mysql: bound on each log-on (default: TIMEOUT of the section, else 30)",
    )


def _running_flags(command: argparse.ArgumentParser) -> argparse._ArgumentGroup:
    run = command.add_argument_group("running")
    run.add_argument("--by", default="month", choices=("day", "month", "year"), help="chunk period (default: month)")
    run.add_argument("--by-station", action="store_true", help="one chunk per period and station")
    where = run.add_mutually_exclusive_group()
    where.add_argument(
        "--workers", type=_workers, metavar="N", help="run on a local Dask cluster of N worker processes"
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster whose scheduler is at ADDRESS (e.g. tcp://10.0.0.7:8786)",
    )
    # The defaults are precuro.bulk's MAX_CONNECTIONS and RETRIES, written out: the help
    # is shown without importing Dask.
    run.add_argument(
        "--max-connections",
        type=_connections,
        metavar="N",
        help="hold at most N database connections at once, over all workers "
        "(default: one per worker thread, at most 16)",
    )
    run.add_argument(
        "--retries",
        type=_retries,
        metavar="N",
        help="try a chunk again up to N times when its connection fails: lost, refused, timed out "
        "(default: 3); never after a refusal or an error of the data",
    )
    return run


def _parsers() -> Tuple[argparse.ArgumentParser, Dict[str, argparse.ArgumentParser]]:
    """The command line and its subcommands, by name."""
    from . import __version__

    top = argparse.ArgumentParser(
        prog="precuro",
        description="Observations of a network of geophysical stations, fetched in chunks and written to disk.",
    )
    top.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    fetch = commands.add_parser(
        "fetch",
        help="fetch a request in chunks into Parquet files or a CSV file",
        description="Fetch observations in chunks (one fetching_data call each, on Dask) "
        "and write them as a folder of Parquet files or as one CSV file. "
        "Request options take the network's own words, as fetching_data does.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _request_flags(fetch)
    _source_flags(fetch)
    output = fetch.add_argument_group("output (one of)")
    target = output.add_mutually_exclusive_group(required=True)
    target.add_argument("--parquet", metavar="FOLDER", help="one Parquet file per chunk")
    target.add_argument("--csv", metavar="FILE", help="one CSV file, in time order")
    output.add_argument(
        "--names",
        action="store_true",
        help="add the station, point and item names and the unit as columns (as fetching_data's names=True)",
    )
    run = _running_flags(fetch)
    run.add_argument(
        "--wait",
        action="store_true",
        help="when another precuro fetch is writing into the same folder or CSV file, wait for it to end "
        "(default: stop at once and say so)",
    )
    run.add_argument("--no-progress", action="store_true", help="no progress bar")

    inventory = commands.add_parser(
        "inventory",
        help="list every station, point, item, sampling and kind that has data, with its days",
        description="One row per station, point, item, sampling and database kind that has a data table, "
        "with its first and last day and the number of days with a row (within --start/--end when "
        "given), read without any day text. Printed as a table, or written as CSV.",
        epilog=INVENTORY_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    words = inventory.add_argument_group("request (the words of inventory)")
    words.add_argument(
        "--method",
        default="全部",
        metavar="NAME",
        help="discipline (形变, 电磁, 流体) or part of a method name (default: 全部, all methods)",
    )
    words.add_argument(
        "--station", default="全部", metavar="NAME", help="part of a station name (default: 全部, all stations)"
    )
    words.add_argument("--start", metavar="DATE", help="count only days from DATE on, e.g. 2020-01-01")
    words.add_argument("--end", metavar="DATE", help="count only days up to DATE, included")
    _source_flags(inventory)
    inventory.add_argument_group("output").add_argument(
        "--csv", metavar="FILE", help="write the table as CSV (default: print it)"
    )

    availability = commands.add_parser(
        "availability",
        help="count, day by day, how complete the series of a request are",
        description="For every series of the request and every day of the range: the samples a day "
        "holds, those present and the longest run of missing ones, counted from the day texts "
        "in chunks (on Dask) without building the samples. Written as CSV or Parquet, "
        "and drawn as a picture with --png.",
        epilog=AVAILABILITY_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _request_flags(availability)
    _source_flags(availability)
    output = availability.add_argument_group("output (--csv or --parquet, and/or --png)")
    table = output.add_mutually_exclusive_group()
    table.add_argument("--csv", metavar="FILE", help="the counts as one CSV file")
    table.add_argument("--parquet", metavar="FILE", help="the counts as one Parquet file")
    output.add_argument("--png", metavar="FILE", help="the picture: series by day, the share present")
    _running_flags(availability).add_argument("--no-progress", action="store_true", help="no progress bar")
    return top, {"fetch": fetch, "inventory": inventory, "availability": availability}


def seconds(text: str) -> float:
    """A number of seconds above 0, up to a year (argparse names the flag and this type in
    its message)."""
    from . import _logon

    return _logon.checked(float(text))


def _request(args) -> Tuple[str, str, str, str, str, str, Any, bool, str]:
    """The request of the flags, in fetching_data's order, its range checked."""
    items = args.item or ["全部"]
    first, last = _day("--start", args.start), _day("--end", args.end)
    if last < first:
        raise ValueError(f"--start {first} is after --end {last}: the range holds no day; nothing was written")
    itemname = items[0] if len(items) == 1 else items
    return (args.start, args.end, args.method, args.station, args.sampling, args.kind, itemname, args.gzip, args.point)


def _connect(args):
    """What opens a connection for the source flags (bulk's ``connect``)."""
    from . import _logon

    if args.timeout is not None and args.source != "archive" and args.connect is not None:
        return _logon.Connect(args.source, args.connect, args.timeout)
    return args.connect


def _scheduler(args, stack: contextlib.ExitStack):
    """The Dask client of --workers or --scheduler, closed with ``stack``; None for threads."""
    if args.workers is None and not args.scheduler:
        return None
    import distributed

    if args.workers is not None:
        cluster = stack.enter_context(
            distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
        )
        return stack.enter_context(distributed.Client(cluster))
    return stack.enter_context(distributed.Client(args.scheduler))


def _fetch(args) -> str:
    from . import bulk

    by = (args.by, "station") if args.by_station else args.by
    request = _request(args)
    progress = False if args.no_progress else None
    # Checked and planned before the folder is touched, as bulk.to_parquet does.
    retries = bulk.RETRIES if args.retries is None else args.retries
    job = bulk._job(
        bulk._request(*request[2:], args.source, _connect(args), args.names),
        args.start,
        args.end,
        by,
        args.max_connections,
        retries,
    )
    with contextlib.ExitStack() as stack:
        scheduler = _scheduler(args, stack)
        target = os.path.abspath(args.parquet or args.csv)
        folder = target if args.parquet else scratch_folder(target)
        try:
            store = bulk._Folder(folder, args.wait)
        except bulk._FolderInUse:  # in what a user of the command line can do
            what = f"{target} is in use by another job" if args.parquet else f"{target} is being written by another run"
            raise bulk.BulkError(
                f"{what}; wait for it to end and run this command again, or add --wait to wait for it"
            ) from None
        with store:
            summary = bulk._run_job(job, store, scheduler, progress)
            if args.parquet:
                return str(summary)
            return _to_csv(bulk, summary, request, target)


def _inventory(args) -> str:
    from . import _messages, bulk, dualsource, fetching, refusals

    start = None if args.start is None else _day("--start", args.start)
    end = None if args.end is None else _day("--end", args.end)
    if start is not None and end is not None and end < start:
        raise ValueError(f"--start {start} is after --end {end}: the range holds no day")
    module = dualsource if args.source == "mysql" else fetching
    conn = bulk._open_source(args.source, _connect(args))
    try:
        with refusals("raise"), _messages.quiet():
            table = module.inventory(conn, args.method, args.station, args.start, args.end)
    finally:
        conn.close()
    assert table is not None  # a refusal raised
    if args.csv:
        target = os.path.abspath(args.csv)
        _replace(target, lambda tmp: table.to_csv(tmp, index=False))
        return f"{len(table)} rows in {target}"
    return table.to_string(index=False) if len(table) else "no series found"


def _availability(args) -> str:
    from . import bulk

    by = (args.by, "station") if args.by_station else args.by
    with contextlib.ExitStack() as stack:
        counts = bulk.availability(
            *_request(args),
            source=args.source,
            connect=_connect(args),
            by=by,
            scheduler=_scheduler(args, stack),
            progress=False if args.no_progress else None,
            max_connections=args.max_connections,
            retries=bulk.RETRIES if args.retries is None else args.retries,
        )
    written = []
    if args.csv or args.parquet:
        target = os.path.abspath(args.csv or args.parquet)
        if args.csv:
            _replace(target, lambda tmp: counts.to_csv(tmp, index=False))
        else:
            _replace(target, lambda tmp: counts.to_parquet(tmp, index=False))
        written.append(target)
    if args.png:
        from matplotlib.figure import Figure

        from . import plot_availability

        series = counts.groupby(list(counts.columns[:2])).ngroups
        # tall enough for the colour bar's label beside a few series
        figure = Figure(figsize=(10, max(4.5, 1.5 + 0.4 * series)), layout="constrained")
        plot_availability(counts, ax=figure.subplots())
        target = os.path.abspath(args.png)
        _replace(target, lambda tmp: figure.savefig(tmp, format="png"))
        written.append(target)
    present, expected = counts.iloc[:, 4].sum(), counts.iloc[:, 3].sum()
    share = f"{100 * present / expected:.1f}% of the samples present" if expected else "no series found"
    return f"{len(counts)} series-days, {share}; in {', '.join(written)}"


def _replace(target: str, write) -> None:
    """``write(tmp)`` into a file beside ``target``, which then replaces ``target`` whole."""
    tmp = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{uuid.uuid4().hex}.tmp")
    try:
        write(tmp)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def _day(flag: str, text: str):
    """The day a date flag names, read as the fetch reads it."""
    import pandas as pd

    try:
        day = pd.Timestamp(text)  # as bulk.plan reads the dates
    except ValueError:
        day = None
    if day is None or pd.isna(day):  # "" reads as NaT
        raise ValueError(f"{flag} {text!r} is not a date: write it as 2020-01-31 or 20200131")
    return day.date()


def scratch_folder(target: str) -> str:
    """Where ``--csv FILE`` keeps its chunks until the CSV is complete: beside the file,
    under a name derived from it, so that running the same command again goes on."""
    return os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.precuro-chunks")


def _to_csv(bulk, summary, request, target: str) -> str:
    """The chunks of the scratch folder appended period by period to the CSV in time
    order; the scratch folder goes when the CSV is complete.

    Runs while the job still holds the scratch folder, so that no other run of the same
    command goes on in it meanwhile, or sees it go.
    """
    import pandas as pd

    scratch = summary.path
    # A file of an earlier, wider run may hold days around the request's.
    first = pd.Timestamp(pd.to_datetime(request[0]).date())
    end = pd.Timestamp(pd.to_datetime(request[1]).date()) + pd.Timedelta(days=1)
    periods: Dict[str, List[str]] = {}
    for name in summary.files:  # "2020-01.parquet", "2020-01_37005.parquet"
        periods.setdefault(name.split("_")[0].split(".")[0], []).append(name)
    tmp = os.path.join(scratch, f".{uuid.uuid4().hex}.csv")  # this run's own
    rows = 0
    try:
        for number, names in enumerate(periods.values()):
            frame = pd.concat([pd.read_parquet(os.path.join(scratch, n)) for n in names])
            frame = frame[(frame.index >= first) & (frame.index < end)]
            if len(names) > 1:  # the stations of a period, merged in time order
                frame = frame.iloc[frame.index.argsort(kind="stable")]
            frame.to_csv(tmp, mode="a" if number else "w", header=not number)
            rows += len(frame)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
    shutil.rmtree(scratch, ignore_errors=True)
    return f"{rows} rows in {target}"


def main(argv: Optional[List[str]] = None) -> int:
    global _running
    parser, commands = _parsers()
    args = parser.parse_args(argv)
    if args.command is None:  # a usage error, as argparse's own
        parser.print_help(sys.stderr)
        return 2
    if args.source != "archive" and args.connect is None:
        commands[args.command].error(f"--source {args.source} needs --connect SECTION, a section of ./default.conf")
    if args.command == "availability" and not (args.csv or args.parquet or args.png):
        commands[args.command].error("nothing to write: give --csv FILE or --parquet FILE, and/or --png FILE")
    _running = args.command
    run = {"fetch": _fetch, "inventory": _inventory, "availability": _availability}[args.command]
    try:
        with warnings.catch_warnings():
            # Chunks run on Dask's threads, which warn through this process's
            # warnings.showwarning; the filters (-W, PYTHONWARNINGS) still decide.
            warnings.showwarning = _show_once
            print(run(args))
    except KeyboardInterrupt:
        again = "; run the same command again to go on" if args.command == "fetch" else ""
        print(f"precuro {args.command}: interrupted{again}", file=sys.stderr)
        return 1
    except Exception as error:  # a refused request or a failed chunk: a message and status 1
        print(f"precuro {args.command}: error: {_in_flags(str(error))}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
