"""`precuro fetch`: the console script, run as a user runs it."""

import contextlib
import io
import os
import shutil
import subprocess
import sys

import pandas as pd
import pytest

from archive_fixtures import archive_path, in_station_order, nested_names_path  # noqa: F401
from precuro import _cli, archive, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

REQUEST = ["--method", "直流单装置地电阻率", "--sampling", "小时值", "--kind", "原始库",
           "--start", "2020-01-25", "--end", "2020-02-05"]


def precuro(*args, cwd=None):
    """The installed console script, with CI set as in CI (no progress bar)."""
    script = shutil.which("precuro", path=os.path.dirname(sys.executable))
    assert script, "the console script precuro is not installed beside the interpreter"
    return subprocess.run([script, *args], capture_output=True, text=True, cwd=cwd,
                          env=dict(os.environ, CI="true"))


def whole(path, first, last, *request, **options):
    with archive.connect(path) as conn, contextlib.redirect_stdout(io.StringIO()):
        return fetching.fetching_data(conn, first, last, *request, **options)


@pytest.mark.parametrize("options, pointid, stations", [
    (["--by-station"], "", {"370111", "370122"}),
    (["--point", "2"], "2", {"370122"}),
    (["--by-station", "--point", "2"], "2", {"370122"}),
])
def test_station_split_and_point_equal_one_fetch(nested_names_path, tmp_path, options, pointid,  # noqa: F811
                                                 stations):
    # 安丘 selects 安丘台 too; the copy of 安丘's rows there lies at point 2.
    done = precuro("fetch", "--method", "形变", "--station", "安丘", "--sampling", "小时值",
                   "--kind", "预处理库", "--start", "2020-01-30", "--end", "2020-02-02", *options,
                   "--connect", nested_names_path, "--parquet", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    expected = whole(nested_names_path, "20200130", "20200202", "形变", "安丘", "小时值", "预处理库",
                     pointid=pointid)
    assert set(expected["STATIONID"]) == stations
    files = ["2020-01.parquet", "2020-02.parquet"]
    back = pd.read_parquet(tmp_path / "out")
    if "--by-station" in options:
        files = [f"{month}_{station}.parquet" for month in ("2020-01", "2020-02") for station in ("37011", "37012")]
        expected, back = in_station_order(expected), in_station_order(back)
    assert sorted(p.name for p in (tmp_path / "out").glob("*.parquet")) == files
    pd.testing.assert_frame_equal(back, expected)


def test_parquet_folder_equals_one_fetch(archive_path, tmp_path):  # noqa: F811
    done = precuro("fetch", *REQUEST, "--connect", archive_path, "--parquet", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout == (f"2 chunk(s) written (0 empty), 0 already done, 576 rows, in "
                           f"{tmp_path / 'out'}\n")
    expected = whole(archive_path, "20200125", "20200205", "直流单装置地电阻率", "全部", "小时值", "原始库")
    assert len(expected) == 576
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out"), expected)


def test_csv_of_two_exact_items_on_a_local_cluster(archive_path, tmp_path):  # noqa: F811
    out = tmp_path / "water.csv"
    done = precuro("fetch", "--method", "水位", "--station", "郯城", "--item", "水位", "--item", "水温",
                   "--sampling", "日均值", "--kind", "原始库", "--start", "20200101", "--end", "20200110",
                   "--by", "day", "--connect", archive_path, "--csv", str(out), "--workers", "2")
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"10 rows in {out}\n"
    expected = whole(archive_path, "20200101", "20200110", "水位", "郯城", "日均值", "原始库",
                     ["水位", "水温"])
    back = pd.read_csv(out, index_col="STARTDATE", parse_dates=["STARTDATE"],
                       dtype={"STATIONID": str, "ITEMID": str, "OBSVALUE": "float32"})
    pd.testing.assert_frame_equal(back, expected, check_index_type=False, check_freq=False)
    assert [p.name for p in tmp_path.iterdir()] == ["water.csv"]  # no scratch left


@pytest.mark.parametrize("args, message", [
    (["fetch", *REQUEST, "--parquet", "x", "--source", "oracle"],
     "precuro fetch: error: source 'oracle' needs connect"),
    (["fetch", *REQUEST[:-2], "--end", "2020-13-45", "--parquet", "x"], "precuro fetch: error: "),
    (["fetch", *REQUEST, "--sampling", "周值", "--parquet", "x"],
     "the request was refused: no database type selected!"),
    (["fetch", *REQUEST, "--connect", "/nonexistent/archive.sqlite3", "--parquet", "x"],
     "no archive file at /nonexistent/archive.sqlite3"),
    (["fetch", *REQUEST], "one of the arguments --parquet --csv is required"),
    (["fetch", *REQUEST, "--parquet", "x", "--workers", "0"], "--workers needs at least one worker"),
    ([], "usage: precuro"),
])
def test_every_failure_says_why_and_exits_with_status_1(tmp_path, args, message):
    done = precuro(*args, cwd=tmp_path)
    assert done.returncode == 1
    assert message in done.stderr
    assert "Traceback" not in done.stderr


def test_help_shows_the_options_in_the_networks_words_and_examples(capsys):
    with pytest.raises(SystemExit) as stop:
        _cli.main(["fetch", "--help"])
    assert stop.value.code == 0
    out = capsys.readouterr().out
    for text in ("--method", "--sampling", "分钟值", "--kind", "预处理库", "--workers N",
                 "--parquet FOLDER", "--csv FILE", "examples:", "precuro fetch --method 水位"):
        assert text in out
