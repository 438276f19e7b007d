"""The ``precuro`` command line: ``precuro fetch`` writes a partitioned fetch to disk."""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import shutil
import sys
import uuid
import warnings
from typing import Dict, List, Optional, Set, Tuple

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
    text = f"precuro fetch: {category.__name__}: {_in_flags(str(message))}"
    if text not in _shown:
        _shown.add(text)
        print(text, file=sys.stderr)


_shown: Set[str] = set()


def _workers(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"needs a whole number of workers, not {text!r}") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"needs at least one worker, not {number}")
    return number


def _parsers() -> Tuple[argparse.ArgumentParser, argparse.ArgumentParser]:
    """The command line and its subcommand fetch."""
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
    request = fetch.add_argument_group("request (the words of fetching_data)")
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
    source = fetch.add_argument_group("source")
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
    output = fetch.add_argument_group("output (one of)")
    target = output.add_mutually_exclusive_group(required=True)
    target.add_argument("--parquet", metavar="FOLDER", help="one Parquet file per chunk")
    target.add_argument("--csv", metavar="FILE", help="one CSV file, in time order")
    run = fetch.add_argument_group("running")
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
    run.add_argument(
        "--wait",
        action="store_true",
        help="when another precuro fetch is writing into the same folder or CSV file, wait for it to end "
        "(default: stop at once and say so)",
    )
    run.add_argument("--no-progress", action="store_true", help="no progress bar")
    return top, fetch


def seconds(text: str) -> float:
    """A number of seconds above 0, up to a year (argparse names the flag and this type in
    its message)."""
    from . import _logon

    return _logon.checked(float(text))


def _fetch(args) -> str:
    from . import _logon, bulk

    items = args.item or ["全部"]
    itemname = items[0] if len(items) == 1 else items
    by = (args.by, "station") if args.by_station else args.by
    request = (
        args.start,
        args.end,
        args.method,
        args.station,
        args.sampling,
        args.kind,
        itemname,
        args.gzip,
        args.point,
    )
    connect = args.connect
    if args.timeout is not None and args.source != "archive" and connect is not None:
        connect = _logon.Connect(args.source, connect, args.timeout)
    progress = False if args.no_progress else None
    # Checked and planned before the folder is touched, as bulk.to_parquet does.
    job = bulk._job(*request, args.source, connect, by)
    with contextlib.ExitStack() as stack:
        scheduler = None
        if args.workers is not None or args.scheduler:
            import distributed

            if args.workers is not None:
                cluster = stack.enter_context(
                    distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
                )
                scheduler = stack.enter_context(distributed.Client(cluster))
            else:
                scheduler = stack.enter_context(distributed.Client(args.scheduler))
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
        if not periods:  # enddate before startdate
            bulk.empty_frame().to_csv(tmp)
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
    parser, fetch = _parsers()
    args = parser.parse_args(argv)
    if args.command == "fetch" and args.source != "archive" and args.connect is None:
        fetch.error(f"--source {args.source} needs --connect SECTION, a section of ./default.conf")
    if args.command is None:  # a usage error, as argparse's own
        parser.print_help(sys.stderr)
        return 2
    try:
        with warnings.catch_warnings():
            # Chunks run on Dask's threads, which warn through this process's
            # warnings.showwarning; the filters (-W, PYTHONWARNINGS) still decide.
            warnings.showwarning = _show_once
            print(_fetch(args))
    except KeyboardInterrupt:
        print("precuro fetch: interrupted; run the same command again to go on", file=sys.stderr)
        return 1
    except Exception as error:  # a refused request or a failed chunk: a message and status 1
        print(f"precuro fetch: error: {_in_flags(str(error))}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
