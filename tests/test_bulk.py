"""precuro.bulk: partitioned fetches equal one fetching_data call, on every scheduler."""

import contextlib
import datetime as dt
import functools
import io
import json
import os
import pickle
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import traceback
import typing

import distributed
import pandas as pd
import pyarrow as pa
import pytest

import precuro
from archive_fixtures import DATA_STATEMENT, in_station_order
from precuro import archive, bulk, dualsource, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

# 2020-01-20 .. 2020-02-28: three months asked for (January to March), March without data.
FIRST, DAYS = "2020-01-20", 40
WATER_MINUTES = ("水位", "郯城", "分钟值", "预处理库")  # 4112 at 37005/h
FLUID_MINUTES = ("流体", "郯城", "分钟值", "预处理库")  # 4112 and 4121 at 37005/h
RESISTIVITY_HOURS = ("直流单装置地电阻率", "全部", "小时值", "原始库")
DEFORMATION_DAYS = ("形变", "全部", "日均值", "原始库")  # two stations, 99999 and NULL days
GZIP_MINUTES = ("水位", "郯城", "分钟值", "产品库")


@pytest.fixture(scope="module")
def span_archive(tmp_path_factory):
    """The sample network over 40 days that cross two month boundaries."""
    path = tmp_path_factory.mktemp("bulk") / "network.sqlite3"
    return archive.build_archive(path, archive.sample_network(FIRST, DAYS))


def whole(path, first, last, request, **options):
    """One fetching_data call over the whole range: what a job must equal."""
    with archive.connect(path) as conn, contextlib.redirect_stdout(io.StringIO()):
        return fetching.fetching_data(conn, first, last, *request, **options)


NAME_COLUMNS = ["STATION", "POINT", "STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT"]


def assert_schema(df, names=False):
    assert df.index.name == "STARTDATE" and str(df.index.dtype) == "datetime64[ns]"
    assert list(df.columns) == ["STATIONID", "ITEMID"] + (NAME_COLUMNS if names else []) + ["OBSVALUE"]
    assert str(df["OBSVALUE"].dtype) == "float32"
    assert df["STATIONID"].dtype == bulk.empty_frame()["STATIONID"].dtype
    assert df["ITEMID"].dtype == bulk.empty_frame()["ITEMID"].dtype
    for column in NAME_COLUMNS if names else []:
        assert isinstance(df[column].dtype, pd.CategoricalDtype), column


@pytest.mark.parametrize(
    "request_, options, by, scheduler",
    [
        (WATER_MINUTES, {}, "month", "synchronous"),
        (FLUID_MINUTES, {"itemname": ["水位", "水温"]}, "day", "threads"),
        (GZIP_MINUTES, {"gzip_flag": True}, "month", "processes"),
        (RESISTIVITY_HOURS, {"pointid": "2"}, "year", "threads"),
        (DEFORMATION_DAYS, {}, ("month", "station"), "threads"),
        (RESISTIVITY_HOURS, {"itemname": "地电阻率"}, ("day", "station"), "synchronous"),
    ],
    ids=["water-month", "item-list-day", "gzip-processes", "point-year", "stations-month", "stations-day"],
)
def test_job_equals_one_call_over_the_whole_range(span_archive, request_, options, by, scheduler):
    expected = whole(span_archive, "20200115", "20200310", request_, **options)
    ddf = bulk.to_dask("20200115", "20200310", *request_, **options, source="archive", connect=span_archive, by=by)
    got = ddf.compute(scheduler=scheduler)
    assert_schema(got)
    assert len(got) > 0
    if "station" in by:  # in time order, stations in turn among rows of one time
        expected = in_station_order(expected)
    pd.testing.assert_frame_equal(got, expected)
    if "itemname" in options and isinstance(options["itemname"], list):
        assert options["itemname"] == ["水位", "水温"]  # the caller's list is not quoted


@pytest.mark.parametrize("by", ["day", "month", ("year", "station")])
def test_a_job_of_one_day_equals_one_call(span_archive, tmp_path, by):
    expected = whole(span_archive, "20200201", "20200201", WATER_MINUTES)
    assert len(expected) == 1440 and expected.index[0] == pd.Timestamp("2020-02-01")
    got = bulk.to_dask("20200201", "20200201", *WATER_MINUTES, connect=span_archive, by=by).compute(
        scheduler="synchronous"
    )
    pd.testing.assert_frame_equal(got, expected)
    summary = bulk.to_parquet(
        "20200201", "20200201", *WATER_MINUTES, connect=span_archive, by=by, path=tmp_path, progress=False
    )
    assert (summary.written, summary.rows) == (1, 1440)
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), expected)


@pytest.mark.parametrize("names", [False, True])
def test_files_read_back_alike_whatever_pyarrow_writes_their_note_with(span_archive, tmp_path, monkeypatch, names):
    # pyarrow before 17 cannot add the pandas note to a file without its Arrow schema
    expected = whole(span_archive, "20200201", "20200202", WATER_MINUTES, names=names)
    for note_without_schema in (True, False):
        monkeypatch.setattr(bulk._folder, "_NOTE_WITHOUT_SCHEMA", note_without_schema)
        folder = tmp_path / str(note_without_schema)
        bulk.to_parquet(
            "20200201", "20200202", *WATER_MINUTES, connect=span_archive, path=folder, progress=False, names=names
        )
        got = pd.read_parquet(folder)
        assert_schema(got, names)
        pd.testing.assert_frame_equal(got, expected, check_categorical=False)


@pytest.mark.parametrize(
    "where, first, last, request_, options, by",
    [
        ("span_archive", "20200115", "20200310", WATER_MINUTES, {}, "month"),
        # stations of other names in one period, a month without data
        ("span_archive", "20200115", "20200310", DEFORMATION_DAYS, {}, ("month", "station")),
        # an item of another unit
        ("span_archive", "20200115", "20200310", FLUID_MINUTES, {"itemname": ["水位", "水温"]}, "day"),
        ("two_points_path", "20200101", "20200103", WATER_MINUTES, {}, "day"),  # 37005 has points g and h
    ],
    ids=["one-series", "stations", "two-units", "two-points"],
)
@pytest.mark.parametrize("road", ["to_dask", "to_parquet"])
def test_names_come_through_a_job_as_through_one_call(
    request, tmp_path, where, first, last, request_, options, by, road
):
    path = request.getfixturevalue(where)
    expected = whole(path, first, last, request_, **options, names=True)
    if "station" in by:
        expected = in_station_order(expected)
    job = dict(options, connect=path, by=by, names=True)
    if road == "to_dask":
        got = bulk.to_dask(first, last, *request_, **job).compute(scheduler="threads")
    else:
        bulk.to_parquet(first, last, *request_, **job, path=tmp_path, progress=False)
        got = pd.read_parquet(tmp_path)  # with a station split: period by period, station by station
        if "station" in by:
            got = in_station_order(got)
    assert_schema(got, names=True)
    assert len(got) > 0
    # Categories come in the order each chunk met them: the values are what counts.
    pd.testing.assert_frame_equal(got, expected, check_categorical=False)


@pytest.mark.parametrize("stationname", ["安丘", "全部"])
def test_a_station_split_where_one_name_contains_another_equals_one_call(
    nested_names_path,
    stationname,
):
    request = ("形变", stationname, "小时值", "预处理库")  # volume strain 2311 at 安丘 and 安丘台
    expected = whole(nested_names_path, "20200130", "20200202", request)
    got = bulk.to_dask("20200130", "20200202", *request, connect=nested_names_path, by=("month", "station")).compute(
        scheduler="synchronous"
    )
    assert {"370111", "370122"} <= set(expected["STATIONID"])
    assert not got.reset_index().duplicated(["STARTDATE", "STATIONID", "ITEMID"]).any()
    pd.testing.assert_frame_equal(got, in_station_order(expected))


@pytest.mark.parametrize("scheduler", ["synchronous", "threads"])
def test_an_item_outside_the_method_is_named_to_the_caller_and_the_rest_written(span_archive, tmp_path, scheduler):
    with pytest.warns(UserWarning) as caught:
        summary = bulk.to_parquet(
            "20200115",
            "20200310",
            *WATER_MINUTES,
            ["水位", "水温"],
            connect=span_archive,
            path=tmp_path,
            scheduler=scheduler,
            progress=False,
        )
    assert {str(w.message) for w in caught} == {
        "itemname: 1 of 2 items is of no method methodname '水位' names and is left out: 水温 (item 4121, method 412 水温)"
    }
    assert summary.written == 3
    assert set(pd.read_parquet(tmp_path)["ITEMID"]) == {"4112"}


def test_chunks_without_data_keep_the_schema_and_the_divisions(span_archive):
    ddf = bulk.to_dask("2020-02-20", "2020-04-30", *WATER_MINUTES, connect=span_archive)
    assert ddf.npartitions == 3
    assert list(ddf.divisions[:3]) == [
        pd.Timestamp("2020-02-20"),
        pd.Timestamp("2020-03-01"),
        pd.Timestamp("2020-04-01"),
    ]
    april = ddf.get_partition(2).compute(scheduler="synchronous")
    assert len(april) == 0
    assert_schema(april)
    march_on = ddf.loc["2020-03-01":].compute(scheduler="synchronous")
    assert len(march_on) == 0
    assert_schema(march_on)
    assert len(ddf.loc["2020-02-28"].compute(scheduler="synchronous")) == 1440


def test_plan_cuts_whole_days_at_period_boundaries():
    chunks = bulk.plan("2020-01-30 13:00", "2020-03-02", "month")
    assert [(c.name, str(c.first), str(c.last)) for c in chunks] == [
        ("2020-01", "2020-01-30", "2020-01-31"),
        ("2020-02", "2020-02-01", "2020-02-29"),
        ("2020-03", "2020-03-01", "2020-03-02"),
    ]
    per_station = bulk.plan("20201231", "20210101", ("year", "station"), ["37001", "37011"])
    assert [c.name for c in per_station] == ["2020_37001", "2020_37011", "2021_37001", "2021_37011"]
    assert bulk.plan("20200105", "20200101") == []


@pytest.mark.parametrize(
    "by, expected",
    [
        ("day", [("0999-12-30", "0999-12-30", "0999-12-30"), ("0999-12-31", "0999-12-31", "0999-12-31")]),
        ("month", [("0999-12", "0999-12-30", "0999-12-31"), ("1000-01", "1000-01-01", "1000-01-01")]),
        ("year", [("0999", "0999-12-30", "0999-12-31"), ("1000", "1000-01-01", "1000-01-01")]),
    ],
)
@pytest.mark.skipif(int(pd.__version__.split(".")[0]) < 2, reason="pandas 1 holds nanosecond times only")
def test_days_before_the_year_1000_are_named_and_asked_for_with_four_digit_years(monkeypatch, by, expected):
    # strftime's %Y writes the year 999 as "999" on glibc: "9991230" is no day of 999.
    last = dt.date(999, 12, 31) if by == "day" else dt.date(1000, 1, 1)
    chunks = bulk.plan(dt.date(999, 12, 30), last, by)
    assert [(c.name, str(c.first), str(c.last)) for c in chunks] == expected
    asked = []
    monkeypatch.setattr(fetching, "_read", lambda conn, planned, first, last, station: asked.append((first, last)))
    request = bulk._request(*WATER_MINUTES, "全部", False, "", "archive", None)
    for chunk in chunks:
        bulk._fetch(request, None, chunk)
    assert asked == [(first.replace("-", ""), last.replace("-", "")) for _, first, last in expected]


# Slow (about 7 s): a century by day is 36525 chunks, each planned and given its partition
# in the Dask graph.
@pytest.mark.slow
def test_a_century_by_day_is_a_partition_a_day_with_its_bounds(span_archive):
    ddf = bulk.to_dask("19500101", "20491231", *WATER_MINUTES, connect=span_archive, by="day")
    days = pd.date_range("1950-01-01", "2049-12-31", freq="D")
    assert ddf.npartitions == len(days) == 36525
    assert list(ddf.divisions) == [*days, pd.Timestamp("2049-12-31 23:59:59.999999999")]
    got = ddf.loc["2020-01-31":"2020-02-01"].compute(scheduler="synchronous")
    pd.testing.assert_frame_equal(got, whole(span_archive, "20200131", "20200201", WATER_MINUTES))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"source": "oracel"}, "source must be one of archive, oracle, mysql"),
        ({"source": "oracle"}, "source 'oracle' needs connect"),
        ({"by": "week"}, "by must be one of day, month, year"),
        ({"by": ("month", "day")}, "by must be one of"),
    ],
)
def test_bad_job_arguments_are_refused_before_any_work(kwargs, message):
    with pytest.raises(ValueError, match=message):
        bulk.to_dask("20200101", "20200131", *WATER_MINUTES, **kwargs)


def printed_by_fetching_data(path, first, last, request, **options):
    """The lines fetching_data prints for a refused request, and its exit status or None."""
    out = io.StringIO()
    with archive.connect(path) as conn, contextlib.redirect_stdout(out):
        try:
            assert fetching.fetching_data(conn, first, last, *request, **options) is None
            status = None
        except SystemExit as stop:
            status = stop.code
    return tuple(
        line for line in out.getvalue().splitlines() if line not in ("fetching data...", "data fetched...")
    ), status


@pytest.mark.parametrize(
    "request_",
    [
        ("水位", "郯城", "周值", "预处理库"),  # not a label
        ("无此方法", "郯城", "分钟值", "预处理库"),  # no method, so no table
    ],
)
def test_a_refused_request_is_a_bulk_error_with_fetching_datas_lines_before_any_work(span_archive, tmp_path, request_):
    lines, status = printed_by_fetching_data(span_archive, "20200120", "20200121", request_)
    assert lines and status in (None, 1)
    with pytest.raises(bulk.BulkError) as refused:
        bulk.to_dask("20200120", "20200121", *request_, connect=span_archive)
    assert refused.value.lines == lines
    assert str(refused.value) == "the request was refused: " + "; ".join(lines)
    with pytest.raises(bulk.BulkError) as refused:
        bulk.to_parquet("20200120", "20200121", *request_, connect=span_archive, path=tmp_path / "out", progress=False)
    assert refused.value.lines == lines
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "request_, argument, value, suggestions",
    [
        (("水位", "郯城", "分钟", "预处理库"), "data_type", "分钟", ["分钟值"]),  # close to a label
        (("水位", "郯城", "分钟值", "原始"), "base_type", "原始", ["原始库"]),
        (("水位", "郯城", "周值", "预处理库"), "data_type", "周值", []),
    ],
)
@pytest.mark.parametrize("caught_as", [bulk.BulkError, precuro.RequestError])
@pytest.mark.parametrize("road", ["to_dask", "to_parquet"])
def test_a_refused_request_is_caught_as_a_bulk_error_and_as_a_request_error_with_its_words(
    span_archive, tmp_path, request_, argument, value, suggestions, caught_as, road
):
    lines, _ = printed_by_fetching_data(span_archive, "20200120", "20200121", request_)
    if suggestions:
        assert lines[-1] == f"did you mean {suggestions[0]}?"
    options = {"path": tmp_path / "out", "progress": False} if road == "to_parquet" else {}
    try:
        getattr(bulk, road)("20200120", "20200121", *request_, connect=span_archive, **options)
    except caught_as as error:
        refused = error
    assert isinstance(refused, bulk.RefusedRequest)
    assert isinstance(refused, bulk.BulkError) and isinstance(refused, precuro.RequestError)
    assert str(refused) == "the request was refused: " + "; ".join(lines)
    assert (refused.argument, refused.value, refused.lines, refused.suggestions) == (
        argument,
        value,
        lines,
        suggestions,
    )
    again = pickle.loads(pickle.dumps(refused))  # as a Dask worker would hand it back
    assert type(again) is bulk.RefusedRequest
    assert (str(again), again.argument, again.value, again.lines, again.suggestions) == (
        str(refused),
        argument,
        value,
        lines,
        suggestions,
    )
    assert not (tmp_path / "out").exists()


def test_no_connection_to_a_database_says_why_the_log_on_gave_none(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))  # no default.conf anywhere
    with pytest.raises(bulk.BulkError) as failed:
        bulk.to_parquet(
            "20200101", "20200102", *WATER_MINUTES, source="oracle", connect="oracle", path="out", progress=False
        )
    assert str(failed.value) == (
        "no connection to the oracle source 'oracle': 数据库配置文件不存在或缺少配置项，请检查并配置 "
        f"default.conf; no section [oracle]: neither '{tmp_path / 'default.conf'}' nor "
        f"'{tmp_path / '.precu' / 'default.conf'}' exists or can be read; write one with a section "
        "[oracle] (HOST, PORT, USERNAME, PASSWORD, TNSNAME)"
    )
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "mistake, options",
    [
        ("a misspelled station", {"stationname": "郯成"}),
        ("a date as a number", {"startdate": 20200120}),
        ("both dates as numbers", {"startdate": 20200120, "enddate": 20200210}),
        ("an item list that is no list of names", {"itemname": [{"水位"}]}),
        ("a split by week", {"by": "week"}),
    ],
)
@pytest.mark.parametrize("by", ["month", ("month", "station")])
def test_a_mistake_raises_what_fetching_data_raises_and_leaves_no_trace(span_archive, tmp_path, mistake, options, by):
    call = dict(
        startdate="20200120",
        enddate="20200210",
        methodname="水位",
        stationname="郯城",
        data_type="分钟值",
        base_type="预处理库",
        by=by,
    )
    call.update(options)
    job_options = {"by": call.pop("by")}
    if job_options["by"] == "week":
        expected: type = ValueError
    else:
        with (
            archive.connect(span_archive) as conn,
            contextlib.redirect_stdout(io.StringIO()),
            pytest.raises(Exception) as raised,
        ):
            fetching.fetching_data(conn, **call)
        expected = type(raised.value)
        assert expected is not AssertionError
    out = tmp_path / "out"
    for road in (bulk.to_dask, functools.partial(bulk.to_parquet, path=out, progress=False)):
        with pytest.raises(expected) as caught:
            road(**call, connect=span_archive, **job_options)
        if expected is not ValueError:
            assert str(caught.value) == str(raised.value)
    assert not out.exists()
    # The call put right runs in the same folder.
    call.update(startdate="20200120", enddate="20200210", stationname="郯城", itemname="全部")
    summary = bulk.to_parquet(
        **call,
        connect=span_archive,
        path=out,
        progress=False,
        by=by if job_options["by"] == "week" else job_options["by"],
    )
    assert summary.rows == len(whole(span_archive, "20200120", "20200210", WATER_MINUTES))


@pytest.mark.parametrize("stationname", ["%", "_", "郯"])
def test_a_station_split_selects_the_stations_fetching_data_selects(span_archive, stationname):
    request = ("水位", stationname, "分钟值", "预处理库")
    expected = whole(span_archive, "20200127", "20200203", request)
    assert len(expected)
    got = bulk.to_dask("20200127", "20200203", *request, connect=span_archive, by=("month", "station")).compute(
        scheduler="synchronous"
    )
    pd.testing.assert_frame_equal(got, in_station_order(expected))


def recording_connections(path):
    """(connect, opened): a `connect` that opens recording archive connections to
    `path`, and the list of those it opened, in order."""
    opened = []

    def connect():
        conn = archive.connect(path, record=True)
        opened.append(conn)
        return conn

    return connect, opened


def test_each_task_opens_and_closes_its_own_connection_and_reads_only_its_days(span_archive):
    connect, opened = recording_connections(span_archive)
    bulk.to_dask("20200120", "20200310", *RESISTIVITY_HOURS, connect=connect).compute(scheduler="threads")
    assert len(opened) == 4  # the plan's, then one per month
    for conn in opened:
        with pytest.raises(archive.ArchiveError, match="the archive connection is closed"):
            conn.cursor()
    with archive.connect(span_archive) as conn, contextlib.redirect_stdout(io.StringIO()):
        tables = fetching._plan(conn, "20200120", "20200310", *RESISTIVITY_HOURS).tables
    planning, *chunks = opened
    assert not any(DATA_STATEMENT.search(sql) for sql, _ in planning.statements)
    days = {("20200120", "20200131"), ("20200201", "20200229"), ("20200301", "20200310")}
    for conn in chunks:  # nothing looked up again: one data statement per table
        read = [sql for sql, _ in conn.statements]
        assert len(read) == len(tables) and all(DATA_STATEMENT.search(sql) for sql in read), read
        assert sorted(re.search(r"FROM VUDIVO\.(\w+)", sql).group(1) for sql in read) == sorted(tables)
        span = {tuple(re.findall(r"TO_DATE\('(\d{8})'", sql)) for sql in read}
        assert len(span) == 1 and span <= days
        days -= span
    assert not days


def test_a_station_split_of_every_station_lists_them_on_the_plans_connection(span_archive):
    connect, opened = recording_connections(span_archive)
    ddf = bulk.to_dask("20200120", "20200131", *DEFORMATION_DAYS, connect=connect, by=("month", "station"))
    planning, *rest = opened
    assert rest == []  # the tasks have not run yet: one connection made the plan and the list
    assert [sql for sql, _ in planning.statements if "QZ_DICT_STATIONS" in sql] == [
        "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS"
    ]
    assert ddf.npartitions == 1 and len(opened) == 1


# ---------------------------------------------------------------------------- Parquet


def test_parquet_job_writes_one_file_per_chunk_and_reads_back_equal(span_archive, tmp_path, capsys):
    out = tmp_path / "water"
    summary = bulk.to_parquet(
        "20200115", "20200331", *WATER_MINUTES, connect=span_archive, path=out, scheduler="threads", progress=False
    )
    expected = whole(span_archive, "20200115", "20200331", WATER_MINUTES)
    assert (summary.written, summary.skipped, summary.empty, summary.rows) == (3, 0, 1, len(expected))
    assert sorted(p.name for p in out.glob("*.parquet")) == ["2020-01.parquet", "2020-02.parquet", "2020-03.parquet"]
    back = pd.read_parquet(out)
    assert_schema(back)
    pd.testing.assert_frame_equal(back, expected)
    march = pd.read_parquet(out / "2020-03.parquet")
    assert len(march) == 0
    assert_schema(march)
    # No per-chunk line reached standard output, and no bar was asked for.
    assert capsys.readouterr() == ("", "")

    again = bulk.to_parquet("20200115", "20200331", *WATER_MINUTES, connect=span_archive, path=out, progress=False)
    assert (again.written, again.skipped, again.rows) == (0, 3, 0)


@pytest.mark.parametrize(
    "request_, by, options",
    [
        (RESISTIVITY_HOURS, "month", {}),
        (WATER_MINUTES, "day", {}),  # the same rows, cut another way: read back, every row twice
        (WATER_MINUTES, ("month", "station"), {}),
        (WATER_MINUTES, "month", {"names": True}),  # the same rows with more columns
    ],
    ids=["another-request", "another-split", "a-station-split", "with-names"],
)
def test_a_folder_refuses_the_chunks_of_another_request(span_archive, tmp_path, request_, by, options):
    bulk.to_parquet("20200120", "20200210", *WATER_MINUTES, connect=span_archive, path=tmp_path, progress=False)
    files = sorted(os.listdir(tmp_path))
    with pytest.raises(bulk.BulkError, match="holds the chunks of another request"):
        bulk.to_parquet(
            "20200120", "20200210", *request_, connect=span_archive, path=tmp_path, by=by, progress=False, **options
        )
    assert sorted(os.listdir(tmp_path)) == files
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(span_archive, "20200120", "20200210", WATER_MINUTES))


@pytest.mark.parametrize(
    "ci, progress, shown",
    [
        ("true", None, False),
        ("true", True, True),
        ("", False, False),
    ],
)
def test_progress_bar_over_chunks_on_standard_error(span_archive, tmp_path, capsys, monkeypatch, ci, progress, shown):
    monkeypatch.setenv("CI", ci)
    bulk.to_parquet(
        "20200120",
        "20200229",
        *WATER_MINUTES,
        connect=span_archive,
        path=tmp_path,
        scheduler="synchronous",
        progress=progress,
    )
    out, err = capsys.readouterr()
    assert out == ""
    assert ("2/2" in err) is shown
    assert ("水位 郯城 分钟值: 100%" in err) is shown  # the bar names the request


# Writes day by day and stops for good inside the fourth chunk's write, its temporary
# file on disk, after saying which file that is.
KILLED_JOB = """
import sys, threading
from precuro import archive, bulk
from precuro.bulk import _running

write_table, written = _running._write_table, []


def write_then_hang_at_the_fourth(table, where):
    write_table(table, where)
    written.append(where)
    if len(written) == 4:
        print(where, flush=True)
        threading.Event().wait()


_running._write_table = write_then_hang_at_the_fourth
bulk.to_parquet("20200116", "20200229", "水位", "郯城", "分钟值", "预处理库", path=sys.argv[2],
                connect=sys.argv[1], by="day", scheduler="synchronous", progress=False)
"""


def test_a_killed_job_leaves_whole_files_and_a_rerun_completes_it(span_archive, tmp_path):
    out = tmp_path / "job"
    job = subprocess.Popen(
        [sys.executable, "-c", KILLED_JOB, span_archive, str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    guard = threading.Timer(300, job.kill)  # against a hang only: the job says when to kill it
    guard.start()
    try:
        stopped_in = job.stdout.readline().strip()
    finally:
        job.kill()
        _, err = job.communicate()
        guard.cancel()
    assert stopped_in, f"the job ended before its fourth chunk: {err}"
    assert job.returncode == -signal.SIGKILL
    # Three whole files (in the order Dask chose), and the fourth day in its temporary file.
    done = sorted(p.stem for p in out.glob("*.parquet"))
    assert len(done) == 3
    for day in done:  # whole files (days before the 20th hold no rows)
        assert_schema(pd.read_parquet(out / f"{day}.parquet"))
    tmp = os.path.basename(stopped_in)
    assert os.path.dirname(stopped_in) == str(out) and tmp.split(".")[1] not in done
    assert [name for name in os.listdir(out) if name.endswith(".tmp")] == [tmp]

    summary = bulk.to_parquet(
        "20200116",
        "20200229",
        "水位",
        "郯城",
        "分钟值",
        "预处理库",
        path=out,
        connect=span_archive,
        by="day",
        progress=False,
    )
    assert (summary.skipped, summary.written) == (3, 42)
    assert not [name for name in os.listdir(out) if name.endswith(".tmp")]
    expected = whole(span_archive, "20200116", "20200229", WATER_MINUTES)
    pd.testing.assert_frame_equal(pd.read_parquet(out), expected)


# Every chunk hangs for good once it has said its name: Ctrl-C must still end the job
# and the process, starting no further chunk.
INTERRUPTED_JOB = """
import sys, threading
from precuro import bulk
from precuro.bulk import _running

started = []
lines = threading.Lock()  # print writes a name and its newline apart; two threads could mix them


def hang(request, planned, chunk):
    started.append(chunk.name)
    with lines:
        print(chunk.name, flush=True)
    threading.Event().wait()


_running._fetch = hang
try:
    bulk.to_parquet("20200101", "20200630", "水位", "郯城", "分钟值", "预处理库", path=sys.argv[2],
                    connect=sys.argv[1], scheduler="threads", progress=False)
finally:
    print("started", len(started), flush=True)
"""


def test_ctrl_c_ends_a_threaded_job_without_waiting_for_its_running_chunks(span_archive, tmp_path):
    out = tmp_path / "job"
    job = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_JOB, span_archive, str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    guard = threading.Timer(300, job.kill)  # against a hang only
    guard.start()
    try:
        running = [job.stdout.readline().strip() for _ in range(2)]  # two threads on two cores
        job.send_signal(signal.SIGINT)
        rest, err = job.communicate()
    finally:
        guard.cancel()
        job.kill()
    assert job.returncode == -signal.SIGINT, err  # not killed by the guard
    # What to do, not the frames of the scheduler the interruption came through
    assert err.rstrip().endswith(
        f"KeyboardInterrupt: precuro.bulk: interrupted; 0 of 6 chunk(s) are kept in {out}; "
        "run the same call again to go on"
    ), err
    assert "dask" not in err
    assert rest.split() == ["started", "2"]  # no chunk started after the interruption
    assert all(running)
    assert not list(out.glob("*.parquet"))
    with open(out / "_precuro_manifest.json", encoding="utf-8") as f:
        assert json.load(f)["chunks"] == {}


# A chunk thread inside a native step when the script ends: the interpreter waits for
# that step (a daemon thread ended inside C++ crashes the process), and a thread that
# would begin one after that never does. The steps go in this order whatever the
# machine's speed: the late step tries the gate once the interpreter is closing it, and
# the native step ends once the late step was parked (or, were the gate open, ran).
GATED_EXIT = """
import sys, threading, time
from precuro import bulk
from precuro.bulk import _running

entered, late_tried = threading.Event(), threading.Event()


class Parking:
    # the gate's threading, but an Event that says when a thread parks on it
    def __getattr__(self, name):
        return getattr(threading, name)

    class Event(threading.Event):
        def wait(self, timeout=None):
            late_tried.set()
            return super().wait(timeout)


def native_step():
    with bulk._GATE.native():
        entered.set()
        if not late_tried.wait(50):  # against a hang only
            print("the late step never tried", flush=True)
        print("step ended", flush=True)


def late_step():
    deadline = time.monotonic() + 50  # against a hang only
    while not bulk._GATE._closing and time.monotonic() < deadline:  # set as the interpreter ends
        time.sleep(0.01)
    _running.threading = Parking()
    with bulk._GATE.native():
        print("late step ran", flush=True)
        late_tried.set()


threading.Thread(target=native_step, daemon=True).start()
threading.Thread(target=late_step, daemon=True).start()
entered.wait(50)
print("main ends", flush=True)
"""


def test_the_end_of_the_interpreter_waits_for_native_steps_of_chunk_threads():
    done = subprocess.run([sys.executable, "-c", GATED_EXIT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["main ends", "step ended"]
    assert "late step ran" not in done.stdout


def test_a_held_result_is_not_handed_back_for_a_new_call(span_archive, tmp_path):
    path = tmp_path / "changing.sqlite3"
    shutil.copy(span_archive, path)
    request = ("20200120", "20200229", *RESISTIVITY_HOURS)
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=None) as client:
        held = client.persist(bulk.to_dask(*request, connect=str(path)))
        distributed.wait(held)
        before = len(held.compute())
        db = sqlite3.connect(path)  # every other stored day leaves the archive
        try:
            tables = [
                t
                for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
                if "OBSVALUE" in {c[1] for c in db.execute(f'PRAGMA table_info("{t}")')}
            ]
            for table in tables:
                db.execute(f'DELETE FROM "{table}" WHERE rowid % 2 = 0')
            db.commit()
        finally:
            db.close()
        got = bulk.to_dask(*request, connect=str(path)).compute()
    expected = whole(path, *request[:2], request[2:])
    assert 0 < len(expected) < before
    pd.testing.assert_frame_equal(got, expected)


# ---------------------------------------------------------------------------- a cluster


@pytest.fixture
def cluster():
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as local,
        distributed.Client(local) as client,
    ):
        yield client


@pytest.mark.filterwarnings("ignore::ResourceWarning")
def test_a_two_worker_cluster_gives_the_same_frame_and_files(span_archive, tmp_path, cluster):
    expected = whole(span_archive, "20200110", "20200305", RESISTIVITY_HOURS)
    ddf = bulk.to_dask("20200110", "20200305", *RESISTIVITY_HOURS, connect=span_archive)
    pd.testing.assert_frame_equal(cluster.compute(ddf).result(), expected)

    summary = bulk.to_parquet(
        "20200110",
        "20200305",
        *RESISTIVITY_HOURS,
        connect=span_archive,
        path=tmp_path,
        scheduler=cluster,
        progress=False,
    )
    assert (summary.written, summary.rows) == (3, len(expected))
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), expected)


# ---------------------------------------------------------------------------- MariaDB


@pytest.mark.parametrize("by", ["day", ("day", "station")])
def test_job_on_the_mysql_copy_equals_one_call(mariadb, tmp_path, monkeypatch, by):
    request = ("形变", "全部", "分钟值", "预处理库")
    with mariadb.connect() as conn, contextlib.redirect_stdout(io.StringIO()):
        expected = dualsource.fetching_data(conn, "20200101", "20200110", *request)
    # Through a default.conf section, as a user names the copy.
    mariadb.write_default_conf(tmp_path, "mysql_copy")
    monkeypatch.chdir(tmp_path)
    got = bulk.to_dask("20200101", "20200110", *request, source="mysql", connect="mysql_copy", by=by).compute(
        scheduler="threads"
    )
    assert_schema(got)
    if "station" in by:
        expected = in_station_order(expected)
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("names", [False, True])
def test_parquet_job_on_the_mysql_copy_through_a_connect_function(mariadb, tmp_path, names):
    request = ("水位", "郯城", "小时值", "原始库")
    with mariadb.connect() as conn, contextlib.redirect_stdout(io.StringIO()):
        expected = dualsource.fetching_data(conn, "20200101", "20200110", *request, names=names)
    summary = bulk.to_parquet(
        "20200101",
        "20200110",
        *request,
        source="mysql",
        connect=mariadb.connect,
        by="day",
        path=tmp_path,
        progress=False,
        names=names,
    )
    assert (summary.written, summary.rows) == (10, len(expected))
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), expected, check_categorical=False)


# ---------------------------------------------------------------------------- the extra


def test_without_the_extra_the_import_error_names_it():
    code = textwrap.dedent("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "dask" or name.startswith("dask."):
                    raise ImportError("No module named 'dask'", name="dask")
        sys.meta_path.insert(0, Block())
        import precuro.fetching  # the core package works without it
        try:
            import precuro.bulk
        except ImportError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == ("precuro.bulk needs the extra 'bulk' (dask is missing): pip install 'precuro[bulk]'")


# ---------------------------------------------------------------------------- text to Parquet


def text_columns(make):
    """A frame of four rows whose text columns ``make`` builds from lists of str or None."""
    index = pd.DatetimeIndex(
        pd.date_range("2020-01-01", periods=4, freq="min").values.astype("datetime64[ns]"), name="STARTDATE"
    )
    return pd.DataFrame(
        {
            "STATIONID": make(["37005h", "370111", "37005h", None]),
            "ITEMID": make(["4112", "4112", None, "4112"]),
            "OBSVALUE": pd.Series([1.5, float("nan"), 3.0, 4.0], dtype="float32").values,
        },
        index=index,
    )


def as_objects(texts):  # equal texts as distinct objects, so only their text tells them equal
    return pd.Series([None if t is None else "".join(list(t)) for t in texts], dtype=object).values


@pytest.mark.parametrize(
    "make",
    [
        as_objects,
        lambda texts: pd.array(texts, dtype="string"),
        lambda texts: pd.array(texts, dtype=pd.StringDtype("pyarrow")),
        lambda texts: pd.Series(texts, dtype=object).values,  # the same objects repeated
    ],
    ids=["distinct-objects", "string", "string-pyarrow", "shared-objects"],
)
def test_text_columns_reach_parquet_as_their_text(tmp_path, make):
    frame = text_columns(make)
    where = str(tmp_path / "chunk.parquet")
    bulk._write_table(pa.Table.from_batches([fetching._batch_of_frame(frame, False)]), where)
    back = pd.read_parquet(where)
    assert_schema(back)
    expected = text_columns(lambda texts: pd.Series(texts, dtype=bulk.empty_frame()["ITEMID"].dtype).values)
    pd.testing.assert_frame_equal(back, expected)


class KernelShell:
    """Stands in for the shell of a Jupyter kernel: IPython's get_ipython() gives it."""


KernelShell.__name__ = "ZMQInteractiveShell"


@pytest.mark.parametrize("widgets", [True, False])
def test_a_notebook_shows_the_bar_by_default_as_a_widget_where_it_can(monkeypatch, widgets):
    import importlib.util
    import types

    ipython = types.ModuleType("IPython")
    ipython.get_ipython = KernelShell
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    monkeypatch.delenv("CI", raising=False)
    real_find_spec = importlib.util.find_spec

    def find_spec(name, *args):
        if name == "ipywidgets":  # any module found stands for an installed ipywidgets
            return real_find_spec("json") if widgets else None
        return real_find_spec(name, *args)

    monkeypatch.setattr(importlib.util, "find_spec", find_spec)
    chosen = []
    fake_notebook = types.ModuleType("tqdm.notebook")
    fake_notebook.tqdm = lambda **options: chosen.append("widget") or bulk._NoBar()
    monkeypatch.setitem(sys.modules, "tqdm.notebook", fake_notebook)
    with bulk._bar(None, total=3) as bar:
        bar.update(1)
    if widgets:
        assert chosen == ["widget"]
    else:
        import tqdm

        assert chosen == [] and type(bar) is tqdm.tqdm
    monkeypatch.setenv("CI", "true")  # CI decides before the notebook does
    assert type(bulk._bar(None, total=3)) is bulk._NoBar


def test_tqdm_is_imported_only_when_a_bar_is_shown(span_archive, tmp_path):
    script = (
        "import sys\n"
        "from precuro import bulk\n"
        f"bulk.to_parquet('20200201', '20200202', '水位', '郯城', '分钟值', '预处理库', path={str(tmp_path / 'a')!r}, "
        f"connect={span_archive!r}, progress=False)\n"
        "bulk.availability('20200201', '20200202', '水位', '郯城', '分钟值', '预处理库', "
        f"connect={span_archive!r}, progress=False)\n"
        "print('tqdm' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "False\n"), done.stderr
    assert "Tqdm" not in done.stderr


@pytest.mark.parametrize("name", ["Chunk", "Summary", "BulkError", "RefusedRequest"])
def test_the_public_classes_are_named_as_precuro_bulk_s_wherever_they_are_defined(name):
    # help(), tracebacks and pickles name a class by its module: precuro.bulk, where callers
    # meet it, not the module of the package that holds its code
    cls = getattr(bulk, name)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"precuro.bulk.{name}"
    assert pickle.loads(pickle.dumps(cls)) is cls
    assert isinstance(typing.get_type_hints(cls), dict)  # the annotations resolve there too
    if issubclass(cls, Exception):
        error = bulk.BulkError("a chunk failed") if cls is bulk.BulkError else cls("refused", "x", 1, ["refused"], [])
        assert traceback.format_exception_only(type(error), error)[-1].startswith(f"precuro.bulk.{name}: ")
        assert type(pickle.loads(pickle.dumps(error))) is cls


def test_a_summary_shows_on_one_line(span_archive, tmp_path):
    summary = bulk.to_parquet(
        "20200101", "20200331", *WATER_MINUTES, connect=span_archive, by="day", path=tmp_path / "out", progress=False
    )
    assert len(summary.files) == summary.written == 91
    assert repr(summary) == f"<Summary: {summary}>" and "\n" not in repr(summary)
    assert str(summary) == (
        f"91 chunk(s) written ({summary.empty} empty), 0 already done, {summary.rows} rows, in {tmp_path / 'out'}"
    )
