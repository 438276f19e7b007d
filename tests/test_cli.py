"""`precuro fetch`: the console script, run as a user runs it."""

import contextlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest

import precuro as precuro_package
from archive_fixtures import in_station_order
from precuro import _cli, archive, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

REQUEST = [
    "--method",
    "直流单装置地电阻率",
    "--sampling",
    "小时值",
    "--kind",
    "原始库",
    "--start",
    "2020-01-25",
    "--end",
    "2020-02-05",
]


def precuro(*args, cwd=None):
    """The installed console script, with CI set as in CI (no progress bar)."""
    script = shutil.which("precuro", path=os.path.dirname(sys.executable))
    assert script, "the console script precuro is not installed beside the interpreter"
    return subprocess.run([script, *args], capture_output=True, text=True, cwd=cwd, env=dict(os.environ, CI="true"))


def whole(path, first, last, *request, **options):
    with archive.connect(path) as conn, contextlib.redirect_stdout(io.StringIO()):
        return fetching.fetching_data(conn, first, last, *request, **options)


@pytest.mark.parametrize(
    "options, pointid, stations",
    [
        (["--by-station"], "", {"370111", "370122"}),
        (["--point", "2"], "2", {"370122"}),
        (["--by-station", "--point", "2"], "2", {"370122"}),
    ],
)
def test_station_split_and_point_equal_one_fetch(
    nested_names_path,
    tmp_path,
    options,
    pointid,
    stations,
):
    # 安丘 selects 安丘台 too; the copy of 安丘's rows there lies at point 2.
    done = precuro(
        "fetch",
        "--method",
        "形变",
        "--station",
        "安丘",
        "--sampling",
        "小时值",
        "--kind",
        "预处理库",
        "--start",
        "2020-01-30",
        "--end",
        "2020-02-02",
        *options,
        "--connect",
        nested_names_path,
        "--parquet",
        str(tmp_path / "out"),
    )
    assert done.returncode == 0, done.stderr
    expected = whole(nested_names_path, "20200130", "20200202", "形变", "安丘", "小时值", "预处理库", pointid=pointid)
    assert set(expected["STATIONID"]) == stations
    files = ["2020-01.parquet", "2020-02.parquet"]
    back = pd.read_parquet(tmp_path / "out")
    if "--by-station" in options:
        files = [f"{month}_{station}.parquet" for month in ("2020-01", "2020-02") for station in ("37011", "37012")]
        expected, back = in_station_order(expected), in_station_order(back)
    assert sorted(p.name for p in (tmp_path / "out").glob("*.parquet")) == files
    pd.testing.assert_frame_equal(back, expected)


def test_parquet_folder_equals_one_fetch(archive_path, tmp_path):
    done = precuro("fetch", *REQUEST, "--connect", archive_path, "--parquet", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout == (f"2 chunk(s) written (0 empty), 0 already done, 576 rows, in {tmp_path / 'out'}\n")
    expected = whole(archive_path, "20200125", "20200205", "直流单装置地电阻率", "全部", "小时值", "原始库")
    assert len(expected) == 576
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out"), expected)


@pytest.mark.parametrize("target", ["--parquet", "--csv"])
def test_names_are_written_as_columns_when_asked_for(archive_path, tmp_path, target):
    out = tmp_path / "out"
    done = precuro("fetch", *REQUEST, "--connect", archive_path, target, str(out), "--names")
    assert done.returncode == 0, done.stderr
    expected = whole(archive_path, "20200125", "20200205", "直流单装置地电阻率", "全部", "小时值", "原始库", names=True)
    named = ["STATION", "POINT", "STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT"]
    if target == "--parquet":
        pd.testing.assert_frame_equal(pd.read_parquet(out), expected, check_categorical=False)
        return
    back = pd.read_csv(out, index_col="STARTDATE", parse_dates=["STARTDATE"], dtype=str)
    back["OBSVALUE"] = back["OBSVALUE"].astype("float32")
    expected = expected.astype({c: back[c].dtype for c in named})
    assert list(back.columns) == list(expected.columns) and not back[named].isna().any().any()
    pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_freq=False)


def test_csv_of_two_exact_items_on_a_local_cluster(archive_path, tmp_path):
    out = tmp_path / "water.csv"
    done = precuro(
        "fetch",
        "--method",
        "流体",
        "--station",
        "郯城",
        "--item",
        "水位",
        "--item",
        "水温",
        "--sampling",
        "日均值",
        "--kind",
        "原始库",
        "--start",
        "20200101",
        "--end",
        "20200110",
        "--by",
        "day",
        "--connect",
        archive_path,
        "--csv",
        str(out),
        "--workers",
        "2",
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"20 rows in {out}\n"
    expected = whole(archive_path, "20200101", "20200110", "流体", "郯城", "日均值", "原始库", ["水位", "水温"])
    assert sorted(expected["ITEMID"].unique()) == ["4112", "4121"]
    back = pd.read_csv(
        out,
        index_col="STARTDATE",
        parse_dates=["STARTDATE"],
        dtype={"STATIONID": str, "ITEMID": str, "OBSVALUE": "float32"},
    )
    pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_freq=False)
    assert [p.name for p in tmp_path.iterdir()] == ["water.csv"]  # no scratch left


def test_an_item_outside_the_method_is_named_on_standard_error_and_the_rest_written(archive_path, tmp_path):
    out = tmp_path / "water.csv"
    done = precuro(
        "fetch",
        "--method",
        "水位",
        "--station",
        "郯城",
        "--item",
        "水位",
        "--item",
        "水温",
        "--sampling",
        "日均值",
        "--kind",
        "原始库",
        "--start",
        "20200101",
        "--end",
        "20200331",
        "--connect",
        archive_path,
        "--csv",
        str(out),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"91 rows in {out}\n"
    # Said once for the three monthly chunks, in the flags' words.
    assert done.stderr == (
        "precuro fetch: UserWarning: --item: 1 of 2 items is of no method --method '水位' "
        "names and is left out: 水温 (item 4121, method 412 水温)\n"
    )
    assert set(pd.read_csv(out, dtype={"ITEMID": str})["ITEMID"]) == {"4112"}


@pytest.mark.parametrize(
    "args, message",
    [
        (["fetch", *REQUEST[:-2], "--end", "2020-13-45", "--parquet", "x"], "precuro fetch: error: "),
        (
            ["fetch", *REQUEST, "--sampling", "周值", "--parquet", "x"],
            "the request was refused: no database type selected!; --sampling '周值' is not one of 秒钟值, ",
        ),
        (
            ["fetch", *REQUEST, "--sampling", "分钟", "--parquet", "x"],
            "the request was refused: no database type selected!; --sampling '分钟' is not one of 秒钟值, 秒值, "
            "分钟值, 分值, 小时值, 整点值, 日均值, 日值; did you mean 分钟值?\n",
        ),
        (
            ["fetch", *REQUEST, "--sampling", "原始库", "--kind", "小时值", "--parquet", "x"],
            "--sampling and --kind are swapped: --sampling '原始库' is a --kind label",
        ),
        (
            ["fetch", *REQUEST, "--station", "郯成", "--parquet", "x"],
            "--station '郯成' matches no station; did you mean 郯城?",
        ),
        (
            ["fetch", *REQUEST, "--connect", "/nonexistent/archive.sqlite3", "--parquet", "x"],
            "no archive file at /nonexistent/archive.sqlite3",
        ),
        (
            ["inventory", "--station", "郯成"],
            "precuro inventory: error: --station '郯成' matches no station; did you mean 郯城?",
        ),
        (
            ["inventory", "--method", "水温", "--start", "2020-02-01", "--end", "20200131"],
            "--start 2020-02-01 is after --end 2020-01-31",
        ),
        (
            ["availability", *REQUEST, "--station", "郯成", "--csv", "x"],
            "precuro availability: error: --station '郯成' matches no station; did you mean 郯城?",
        ),
    ],
)
def test_a_refused_or_failed_fetch_says_why_in_the_flags_words_and_exits_with_status_1(tmp_path, args, message):
    done = precuro(*args, cwd=tmp_path)
    assert done.returncode == 1
    assert message in done.stderr
    assert not any(word in done.stderr for word in ("data_type", "base_type", "stationname"))
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "usage: precuro"),
        (["fetch", *REQUEST], "one of the arguments --parquet --csv is required"),
        (["fetch", *REQUEST[2:], "--parquet", "x"], "the following arguments are required: --method"),
        (["fetch", *REQUEST, "--parquet", "x", "--bogus"], "unrecognized arguments: --bogus"),
        (
            ["fetch", *REQUEST, "--parquet", "x", "--workers", "0"],
            "argument --workers: needs at least one worker, not 0",
        ),
        (
            ["fetch", *REQUEST, "--parquet", "x", "--workers", "two"],
            "argument --workers: needs a whole number of workers, not 'two'",
        ),
        (
            ["fetch", *REQUEST, "--parquet", "x", "--source", "oracle"],
            "precuro fetch: error: --source oracle needs --connect SECTION",
        ),
        (
            ["availability", *REQUEST],
            "precuro availability: error: nothing to write: give --csv FILE or --parquet FILE, and/or --png FILE",
        ),
        (
            ["availability", *REQUEST, "--csv", "x", "--parquet", "y"],
            "argument --parquet: not allowed with argument --csv",
        ),
        (["inventory", "--source", "mysql"], "precuro inventory: error: --source mysql needs --connect SECTION"),
    ],
)
def test_a_command_line_it_does_not_understand_exits_with_status_2(tmp_path, args, message):
    done = precuro(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert "usage: precuro" in done.stderr
    assert "Traceback" not in done.stderr
    assert os.listdir(tmp_path) == []  # nothing written, nothing fetched


def test_inventory_prints_the_table_or_writes_it_as_csv(archive_path, tmp_path):
    with archive.connect(archive_path) as conn:
        expected = fetching.inventory(conn, "水位", "郯城", "2020-01-01", "2020-01-31")
    args = ["inventory", "--connect", archive_path, "--method", "水位", "--station", "郯城"]
    args += ["--start", "2020-01-01", "--end", "2020-01-31"]
    printed = precuro(*args, cwd=tmp_path)
    assert (printed.returncode, printed.stderr) == (0, "")
    assert printed.stdout == expected.to_string(index=False) + "\n"
    written = precuro(*args, "--csv", "inventory.csv", cwd=tmp_path)
    assert (written.returncode, written.stderr) == (0, "")
    assert (tmp_path / "inventory.csv").read_text(encoding="utf-8") == expected.to_csv(index=False)
    assert os.listdir(tmp_path) == ["inventory.csv"]


@pytest.mark.parametrize("target", ["--csv", "--parquet"])
def test_availability_writes_the_counts_and_their_picture(archive_path, tmp_path, target):
    # The hourly resistivity around its outage (no row 30 May .. 1 June), a chunk a day.
    request = ("20200528", "20200603", "电阻率", "全部", "小时值", "原始库")
    with archive.connect(archive_path) as conn:
        expected = fetching.availability(conn, *request)
    done = precuro(
        "availability",
        *("--method", "电阻率", "--sampling", "小时值", "--kind", "原始库", "--start", "2020-05-28"),
        *("--end", "2020-06-03", "--connect", archive_path, "--by", "day", target, "counts", "--png", "days.png"),
        cwd=tmp_path,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(os.listdir(tmp_path)) == ["counts", "days.png"]  # and no temporary file left
    if target == "--csv":
        assert (tmp_path / "counts").read_text(encoding="utf-8") == expected.to_csv(index=False)
    else:
        got = pd.read_parquet(tmp_path / "counts")
        text = ["STATIONID", "ITEMID"]  # pandas 3 reads Parquet text as str
        pd.testing.assert_frame_equal(got.astype(dict.fromkeys(text, object)), expected)
    assert (tmp_path / "days.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    share = 100 * expected["PRESENT"].sum() / expected["EXPECTED"].sum()
    assert done.stdout.startswith(f"{len(expected)} series-days, {share:.1f}% of the samples present; in ")


@pytest.mark.parametrize("target", ["--parquet", "--csv"])
@pytest.mark.parametrize(
    "start, end, message",
    [
        ("2020-13-01", "2020-01-05", "--start '2020-13-01' is not a date: write it as 2020-01-31 or 20200131"),
        ("20200101", "2020-13-45", "--end '2020-13-45' is not a date: write it as 2020-01-31 or 20200131"),
        ("", "20200105", "--start '' is not a date: write it as 2020-01-31 or 20200131"),
        (
            "2020-02-01",
            "20200131",
            "--start 2020-02-01 is after --end 2020-01-31: the range holds no day; nothing was written",
        ),
    ],
)
def test_a_start_or_end_that_names_no_range_of_days_is_refused_and_nothing_written(
    archive_path,
    tmp_path,
    start,
    end,
    message,
    target,
):
    request = ["--method", "水位", "--sampling", "分钟值", "--kind", "预处理库", "--start", start, "--end", end]
    done = precuro("fetch", *request, "--connect", archive_path, target, "out", cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"precuro fetch: error: {message}\n")
    assert os.listdir(tmp_path) == []  # no folder, no file, no scratch folder


@pytest.mark.parametrize("target", ["--parquet", "--csv"])
def test_the_minute_product_table_is_written_with_its_samples_without_gzip(archive_path, tmp_path, target):
    # The product table of minute values stores its days compressed: --gzip is not needed.
    request = ["--method", "水位", "--station", "郯城", "--sampling", "分钟值", "--kind", "产品库"]
    out = tmp_path / ("water.csv" if target == "--csv" else "water")
    done = precuro(
        "fetch", *request, "--start", "20200101", "--end", "20200103", "--connect", archive_path, target, str(out)
    )
    assert done.returncode == 0, done.stderr
    expected = whole(archive_path, "20200101", "20200103", "水位", "郯城", "分钟值", "产品库", gzip_flag=True)
    assert len(expected) == 3 * 1440 and expected["OBSVALUE"].notna().all()
    if target == "--csv":
        back = pd.read_csv(
            out,
            index_col="STARTDATE",
            parse_dates=["STARTDATE"],
            dtype={"STATIONID": str, "ITEMID": str, "OBSVALUE": "float32"},
        )
        pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_freq=False)
    else:
        pd.testing.assert_frame_equal(pd.read_parquet(out), expected)


def test_version(capsys):
    with pytest.raises(SystemExit) as stop:
        _cli.main(["--version"])
    assert stop.value.code == 0
    assert capsys.readouterr().out == f"precuro {precuro_package.__version__}\n"


def test_help_shows_the_options_in_the_networks_words_and_examples(capsys):
    with pytest.raises(SystemExit) as stop:
        _cli.main(["fetch", "--help"])
    assert stop.value.code == 0
    out = capsys.readouterr().out
    for text in (
        "--method",
        "--sampling",
        "分钟值",
        "--kind",
        "预处理库",
        "--workers N",
        "--parquet FOLDER",
        "--csv FILE",
        "examples:",
        "precuro fetch --method 水位",
    ):
        assert text in out


def test_csv_of_a_station_split_is_in_time_order(nested_names_path, tmp_path):
    out = tmp_path / "strain.csv"
    done = precuro(
        "fetch",
        "--method",
        "形变",
        "--station",
        "安丘",
        "--sampling",
        "小时值",
        "--kind",
        "预处理库",
        "--start",
        "2020-01-30",
        "--end",
        "2020-02-02",
        "--by-station",
        "--connect",
        nested_names_path,
        "--csv",
        str(out),
    )
    assert done.returncode == 0, done.stderr
    expected = whole(nested_names_path, "20200130", "20200202", "形变", "安丘", "小时值", "预处理库")
    back = pd.read_csv(
        out,
        index_col="STARTDATE",
        parse_dates=["STARTDATE"],
        dtype={"STATIONID": str, "ITEMID": str, "OBSVALUE": "float32"},
    )
    assert set(back["STATIONID"]) == {"370111", "370122"}
    pd.testing.assert_frame_equal(back, in_station_order(expected), check_index_type=False, check_freq=False)


# The CLI with the fourth daily chunk hanging for good once it is running; the others are
# fetched as usual.
HANGING_CSV = """
import sys, threading
from precuro import _cli
from precuro.bulk import _running

fetch = _running._fetch


def hang_at_the_fourth_day(request, planned, chunk):
    if chunk.name == "2020-01-04":
        print("hanging", flush=True)
        threading.Event().wait()
    return fetch(request, planned, chunk)


_running._fetch = hang_at_the_fourth_day
sys.exit(_cli.main(sys.argv[1:]))
"""


def test_an_interrupted_csv_keeps_its_chunks_beside_it_and_the_same_command_goes_on(
    archive_path,
    tmp_path,
):
    out = tmp_path / "water.csv"
    args = [
        "fetch",
        "--method",
        "水位",
        "--station",
        "郯城",
        "--sampling",
        "分钟值",
        "--kind",
        "预处理库",
        "--start",
        "20200101",
        "--end",
        "20200108",
        "--by",
        "day",
        "--connect",
        archive_path,
        "--csv",
        str(out),
    ]
    job = subprocess.Popen(
        [sys.executable, "-c", HANGING_CSV, *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, CI="true"),
    )
    guard = threading.Timer(300, job.kill)  # against a hang only
    guard.start()
    try:
        assert job.stdout.readline() == "hanging\n"
        job.send_signal(signal.SIGINT)
        _, err = job.communicate()
    finally:
        guard.cancel()
        job.kill()
    assert job.returncode == 1, err
    assert err.endswith("precuro fetch: interrupted; run the same command again to go on\n")
    scratch = tmp_path / ".water.csv.precuro-chunks"
    assert sorted(p.name for p in tmp_path.iterdir()) == [scratch.name]
    with open(scratch / "_precuro_manifest.json", encoding="utf-8") as f:
        recorded = json.load(f)["chunks"]
    assert recorded and "2020-01-04" not in recorded

    again = precuro(*args)
    assert again.returncode == 0, again.stderr
    expected = whole(archive_path, "20200101", "20200108", "水位", "郯城", "分钟值", "预处理库")
    assert again.stdout == f"{len(expected)} rows in {out}\n"
    back = pd.read_csv(
        out,
        index_col="STARTDATE",
        parse_dates=["STARTDATE"],
        dtype={"STATIONID": str, "ITEMID": str, "OBSVALUE": "float32"},
    )
    pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_freq=False)
    assert [p.name for p in tmp_path.iterdir()] == ["water.csv"]


# The CLI, held once its folder is locked until the file argv[2] appears: in the first
# chunk's fetch, or (--csv) where it reads the chunks back to write the CSV.
HELD_RUN = """
import os, sys, threading, time
import pandas
from precuro import _cli
from precuro.bulk import _running

held_at, release = sys.argv[1:3]


said = threading.Lock()
held_once = []


def hold(function):
    def held(*args, **kwargs):
        with said:  # two chunk threads may arrive at once: one line, once
            if not held_once and not os.path.exists(release):
                held_once.append(True)
                print("holding", flush=True)
        deadline = time.monotonic() + 300  # against a hang only
        while not os.path.exists(release):
            if time.monotonic() > deadline:
                raise TimeoutError("never released")
            time.sleep(0.02)
        return function(*args, **kwargs)

    return held


if held_at == "fetch":
    _running._fetch = hold(_running._fetch)
else:
    pandas.read_parquet = hold(pandas.read_parquet)
sys.exit(_cli.main(sys.argv[3:]))
"""


@pytest.mark.parametrize(
    "start, end",
    [
        ("20200110", "20200120"),  # the January file holds January 1 .. 31
        ("20200101", "20200101"),
        ("20200201", "20200228"),  # the February file holds February 1 .. 29
    ],
)
def test_a_narrower_csv_after_an_interrupted_wider_one_holds_the_days_asked_for_only(
    archive_path,
    tmp_path,
    start,
    end,
):
    out = tmp_path / "water.csv"
    request = ["fetch", "--method", "流体", "--station", "郯城", "--sampling", "分钟值", "--kind", "预处理库"]
    request += ["--by", "month", "--connect", archive_path, "--csv", str(out)]
    # The wider run is interrupted while it reads its chunks back, every chunk written.
    wider = subprocess.Popen(
        [sys.executable, "-c", HELD_RUN, "assembly", str(tmp_path / "never"), *request]
        + ["--start", "20200101", "--end", "20200229"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, CI="true"),
    )
    guard = threading.Timer(300, wider.kill)  # against a hang only
    guard.start()
    try:
        assert wider.stdout.readline() == "holding\n"
        wider.send_signal(signal.SIGINT)
        _, err = wider.communicate()
    finally:
        guard.cancel()
        wider.kill()
    assert wider.returncode == 1, err
    assert sorted(p.name for p in tmp_path.iterdir()) == [".water.csv.precuro-chunks"]

    done = precuro(*request, "--start", start, "--end", end)
    assert done.returncode == 0, done.stderr
    expected = whole(archive_path, start, end, "流体", "郯城", "分钟值", "预处理库")
    assert done.stdout == f"{len(expected)} rows in {out}\n"
    back = pd.read_csv(
        out,
        index_col="STARTDATE",
        parse_dates=["STARTDATE"],
        dtype={"STATIONID": str, "ITEMID": str, "OBSVALUE": "float32"},
    )
    pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_freq=False)


def waiting_for_a_lock(pid):
    with open("/proc/locks") as locks:
        return any(line.split()[1:2] == ["->"] and str(pid) in line.split() for line in locks)


def bounded_wait(condition, what, seconds=300):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"waited {seconds} s for {what}"
        time.sleep(0.02)


@pytest.mark.parametrize(
    "target, held_at, second_options",
    [
        ("--parquet", "fetch", []),
        ("--csv", "assembly", []),  # the chunks are written: the folder must stay held
        ("--csv", "assembly", ["--wait"]),  # waits, then the folder is gone: a new one
    ],
)
def test_a_second_run_on_a_busy_target_says_what_to_do_or_waits_and_leaves_nothing_behind(
    archive_path,
    tmp_path,
    target,
    held_at,
    second_options,
):
    out = tmp_path / ("water.csv" if target == "--csv" else "water")
    args = ["fetch", "--method", "水位", "--station", "郯城", "--sampling", "分钟值", "--kind", "预处理库"]
    args += ["--start", "20200101", "--end", "20200102", "--by", "day", "--connect", archive_path, target, str(out)]
    release = tmp_path / "release"
    environment = dict(os.environ, CI="true")
    first = subprocess.Popen(
        [sys.executable, "-c", HELD_RUN, held_at, str(release), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment,
    )
    guard = threading.Timer(300, first.kill)  # against a hang only: the first run says when it holds
    guard.start()
    script = shutil.which("precuro", path=os.path.dirname(sys.executable))
    second = None
    try:
        assert first.stdout.readline() == "holding\n"
        guard.cancel()
        second = subprocess.Popen(
            [script, *args, *second_options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment
        )
        if second_options:
            bounded_wait(
                lambda: waiting_for_a_lock(second.pid) or second.poll() is not None,
                "the second run to wait for the folder",
            )
            assert second.poll() is None, second.communicate()
        else:
            said, err = second.communicate(timeout=300)
            assert (second.returncode, said) == (1, ""), err
            what = (
                f"{out} is in use by another job" if target == "--parquet" else f"{out} is being written by another run"
            )
            assert err == (
                f"precuro fetch: error: {what}; wait for it to end and run this command again, "
                "or add --wait to wait for it\n"
            )
        release.touch()
        first_said, err = first.communicate(timeout=300)
        assert first.returncode == 0, err
        said, err = second.communicate(timeout=300)
        assert second.returncode == (0 if second_options else 1), err
    finally:
        first.kill()
        if second is not None:
            second.kill()
    expected = whole(archive_path, "20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    if target == "--csv":
        assert first_said == f"{len(expected)} rows in {out}\n"
        if second_options:
            assert said == first_said
        assert sorted(p.name for p in tmp_path.iterdir()) == ["release", "water.csv"]  # no chunk folder
        back = pd.read_csv(
            out,
            index_col="STARTDATE",
            parse_dates=["STARTDATE"],
            dtype={"STATIONID": str, "ITEMID": str, "OBSVALUE": "float32"},
        )
        pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_freq=False)
    else:
        pd.testing.assert_frame_equal(pd.read_parquet(out), expected)
