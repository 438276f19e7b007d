"""precuro.bulk tries a chunk again after a connection-level fault, and after nothing else."""

import contextlib
import io
import json
import re
import socket
import sqlite3

import oracledb
import pandas as pd
import pymysql
import pytest

import precuro
from precuro import _cli, archive, bulk, dualsource, fetching
from tcp_proxy import CuttingProxy

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

WATER_MINUTES = ("水位", "郯城", "分钟值", "预处理库")
WATER_HOURS = ("水位", "郯城", "小时值", "原始库")


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    path = tmp_path_factory.mktemp("retries") / "network.sqlite3"
    return archive.build_archive(path, archive.sample_network("2020-01-01", 10))


@pytest.fixture(autouse=True)
def no_waits(monkeypatch):
    """Tries follow each other at once: the waits between them are the job's, not the test's."""
    # where it is missing, the test fails for that
    monkeypatch.setattr(bulk._running, "_FIRST_WAIT", 0.0, raising=False)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def oracle_refused():
    """python-oracledb's own error for a listener that is not there."""
    try:
        oracledb.connect(user="u", password="p", dsn=f"127.0.0.1:{closed_port()}/nowhere", tcp_connect_timeout=5)
    except oracledb.Error as error:
        return error
    raise AssertionError("a closed port accepted a log-on")


def from_driver(error):
    """The driver's error as pandas' reader raises it, wrapped."""
    try:
        raise error
    except Exception as cause:
        try:
            raise pd.errors.DatabaseError(f"Execution failed on sql 'SELECT ...': {cause}") from cause
        except pd.errors.DatabaseError as wrapped:
            return wrapped


def rollback_failed(error):
    """The driver's error as pandas 1.5 raises it: from the rollback that failed after it."""
    try:
        raise error
    except Exception:
        try:
            raise pymysql.err.InterfaceError(0, "")
        except pymysql.err.InterfaceError as rollback:
            try:
                raise pd.errors.DatabaseError("Execution failed on sql: SELECT ...\nunable to rollback") from rollback
            except pd.errors.DatabaseError as wrapped:
                return wrapped


# (the error a chunk's read raises, whether a new connection may not meet it)
FAULTS = {
    "lost during the query": (lambda: pymysql.err.OperationalError(2013, "Lost connection to server"), True),
    "server gone": (lambda: pymysql.err.OperationalError(2006, "MySQL server has gone away"), True),
    "cannot connect": (lambda: pymysql.err.OperationalError(2003, "Can't connect to MySQL server"), True),
    "session killed": (lambda: pymysql.err.OperationalError(1927, "Connection was killed"), True),
    "too many connections": (lambda: pymysql.err.OperationalError(1040, "Too many connections"), True),
    "wrapped by pandas": (lambda: from_driver(pymysql.err.OperationalError(2013, "Lost connection")), True),
    "rollback failed after it": (lambda: rollback_failed(pymysql.err.OperationalError(2013, "Lost connection")), True),
    "rollback failed after a statement error": (
        lambda: rollback_failed(pymysql.err.ProgrammingError(1146, "Table 'VUDIVO.X' doesn't exist")),
        False,
    ),
    "reset": (lambda: ConnectionResetError(104, "Connection reset by peer"), True),
    "timed out": (lambda: TimeoutError("timed out"), True),
    "oracle listener gone": (oracle_refused, True),
    "unknown column": (lambda: pymysql.err.OperationalError(1054, "Unknown column 'X'"), False),
    "no such table": (lambda: pymysql.err.ProgrammingError(1146, "Table 'VUDIVO.X' doesn't exist"), False),
    "wrapped statement error": (lambda: from_driver(pymysql.err.ProgrammingError(1064, "syntax")), False),
    "archive statement": (lambda: sqlite3.OperationalError("no such table: X"), False),
    "refusal": (lambda: precuro.RequestError("no database type selected!", "data_type", "周值"), False),
    "unknown name": (lambda: precuro.UnknownName("no station matches 'X'", "stationname", "X"), False),
    "type": (lambda: TypeError("startdate must be text"), False),
    "data": (lambda: ValueError("could not convert string to float: 'x'"), False),
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_chunk_is_tried_again_after_connection_faults_only(network, tmp_path, monkeypatch, fault):
    make, transient = FAULTS[fault]
    calls = []

    def failing(conn, planned, first, last, station):
        calls.append(first)
        raise make()

    monkeypatch.setattr(fetching, "_read", failing)
    with pytest.raises(bulk.BulkError) as caught:
        bulk.to_parquet(
            "20200103", "20200103", *WATER_MINUTES, connect=network, path=tmp_path / "out", by="day",
            scheduler="synchronous", progress=False, retries=2,
        )  # fmt: skip
    message = str(caught.value)
    assert message.startswith("chunk 2020-01-03: ")
    if transient:
        assert calls == ["20200103"] * 3
        assert message.endswith(" (tried 3 times, on a new connection each time)")
        assert isinstance(caught.value.__cause__, type(make()))  # the cause, kept
    else:
        assert calls == ["20200103"]
        assert "tried" not in message


@pytest.mark.parametrize("retries", [0, 1])
def test_retries_bound_the_tries_and_the_summary_counts_the_chunks_tried_again(network, tmp_path, monkeypatch, retries):
    read = fetching._read
    failed = []

    def lost_once_on_the_5th(conn, planned, first, last, station):
        if first == "20200105" and not failed:
            failed.append(first)
            raise pymysql.err.OperationalError(2013, "Lost connection to server during query")
        return read(conn, planned, first, last, station)

    monkeypatch.setattr(fetching, "_read", lost_once_on_the_5th)
    run = bulk.to_parquet
    options = dict(connect=network, path=tmp_path / "out", by="day", progress=False, retries=retries)
    if not retries:
        with pytest.raises(bulk.BulkError, match=r"^chunk 2020-01-05: OperationalError: \(2013, 'Lost connection"):
            run("20200101", "20200110", *WATER_MINUTES, **options)
        return
    summary = run("20200101", "20200110", *WATER_MINUTES, **options)
    assert (summary.written, summary.retried) == (10, 1)
    assert str(summary).startswith("10 chunk(s) written (0 empty, 1 after a retry), 0 already done, ")
    with archive.connect(network) as conn, contextlib.redirect_stdout(io.StringIO()):
        expected = fetching.fetching_data(conn, "20200101", "20200110", *WATER_MINUTES)
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out"), expected)
    # The manifest records what the files hold, not how they were fetched.
    with open(tmp_path / "out" / "_precuro_manifest.json", encoding="utf-8") as f:
        entries = json.load(f)["chunks"].values()
    assert {tuple(sorted(entry)) for entry in entries} == {("first", "last", "name", "rows", "sha256", "size")}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"retries": -1}, ValueError, "retries must be at least 0, not -1"),
        ({"retries": 1.5}, TypeError, "retries must be a whole number, not float"),
        ({"retries": True}, TypeError, "retries must be a whole number, not bool"),
        ({"max_connections": 0}, ValueError, "max_connections must be at least 1, not 0"),
        ({"max_connections": "4"}, TypeError, "max_connections must be a whole number, not str"),
    ],
)
@pytest.mark.parametrize("road", ["to_parquet", "to_dask", "availability"])
def test_bad_caps_are_refused_before_any_work(network, tmp_path, monkeypatch, road, kwargs, error, message):
    opened = []
    monkeypatch.setattr(bulk._Request, "open", lambda self: opened.append(self))
    options = {"path": tmp_path / "out"} if road == "to_parquet" else {}
    with pytest.raises(error, match=f"^{message}$"):
        getattr(bulk, road)("20200101", "20200110", *WATER_MINUTES, connect=network, **options, **kwargs)
    assert opened == [] and not (tmp_path / "out").exists()


# ---------------------------------------------------------------------------- MariaDB


def through(proxy, mariadb):
    """Connections to the server through the proxy."""

    def connect():
        return pymysql.connect(
            host="127.0.0.1", port=proxy.port, user=mariadb.user, password=mariadb.password, database=mariadb.database
        )

    return connect


def one_call(mariadb, request):
    with mariadb.connect() as conn, contextlib.redirect_stdout(io.StringIO()):
        return dualsource.fetching_data(conn, "20200101", "20200110", *request)


def test_a_connection_cut_during_a_chunks_read_costs_one_retry(mariadb, tmp_path):
    with CuttingProxy(mariadb.port, b"STARTDATE >= 20200105", cuts=1) as proxy:
        summary = bulk.to_parquet(
            "20200101", "20200110", *WATER_HOURS, source="mysql", connect=through(proxy, mariadb), by="day",
            path=tmp_path, scheduler="threads", progress=False,
        )  # fmt: skip
        assert proxy.cut == 1
    assert (summary.written, summary.retried) == (10, 1)
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), one_call(mariadb, WATER_HOURS))


def parquet(request, path, **options):
    return bulk.to_parquet(*request, path=path, progress=False, **options)


def dask(request, path, **options):
    return bulk.to_dask(*request, **options).compute(scheduler="synchronous")


def counts(request, path, **options):
    return bulk.availability(*request, scheduler="synchronous", progress=False, **options)


@pytest.mark.parametrize("road", [parquet, dask, counts])
def test_a_chunk_whose_connection_is_always_cut_fails_after_its_retries_with_the_cause(mariadb, tmp_path, road):
    with CuttingProxy(mariadb.port, b"STARTDATE >= 20200105", cuts=None) as proxy:
        with pytest.raises(bulk.BulkError) as caught:
            road(
                ("20200101", "20200110", *WATER_HOURS), path=tmp_path, source="mysql",
                connect=through(proxy, mariadb), by="day", retries=2,
            )  # fmt: skip
        assert proxy.cut == 3
    message = str(caught.value)
    assert message.startswith("chunk 2020-01-05: ") and "Lost connection" in message
    assert message.endswith("(tried 3 times, on a new connection each time)")


def test_a_server_that_refuses_log_ons_is_tried_again_on_the_sections_connection(mariadb, tmp_path, monkeypatch):
    # The plan logs on; then the section names a port where nothing listens, as for a
    # server restarting.
    conf = mariadb.write_default_conf(tmp_path, "copy")
    monkeypatch.chdir(tmp_path)
    request = bulk._request(*WATER_HOURS, "全部", False, "", "mysql", "copy")
    job = bulk._job(request, "20200101", "20200102", "day", None, 1)
    with open(conf, encoding="utf-8") as f:
        text = f.read()
    with open(conf, "w", encoding="utf-8") as f:
        f.write(text.replace(f"PORT = {mariadb.port}", f"PORT = {closed_port()}"))
    with bulk._Folder(str(tmp_path / "out"), False) as store:
        with pytest.raises(bulk.BulkError) as caught:
            bulk._run_job(job, store, "synchronous", False)
    assert re.match(r"chunk 2020-01-0[12]: OperationalError: \(2003, ", str(caught.value))  # the one Dask ran first
    assert str(caught.value).endswith("(tried 2 times, on a new connection each time)")


# ---------------------------------------------------------------------------- the command line


@pytest.mark.parametrize(
    "flags, status, said",
    [
        ([], 0, "10 chunk(s) written (0 empty, 1 after a retry), 0 already done"),
        (["--retries", "1"], 0, "10 chunk(s) written (0 empty, 1 after a retry), 0 already done"),
        (["--retries", "0"], 1, "precuro fetch: error: chunk 2020-01-05: ConnectionResetError: "),
    ],
)
def test_the_command_line_tries_again_as_retries_says(network, tmp_path, monkeypatch, capsys, flags, status, said):
    read = fetching._read
    failed = []

    def reset_once_on_the_5th(conn, planned, first, last, station):
        if first == "20200105" and not failed:
            failed.append(first)
            raise ConnectionResetError(104, "Connection reset by peer")
        return read(conn, planned, first, last, station)

    monkeypatch.setattr(fetching, "_read", reset_once_on_the_5th)
    argv = ["fetch", "--method", "水位", "--station", "郯城", "--sampling", "分钟值", "--kind", "预处理库"]
    argv += ["--start", "2020-01-01", "--end", "2020-01-10", "--connect", network, "--by", "day"]
    argv += ["--parquet", str(tmp_path / "out"), "--no-progress", *flags]
    assert _cli.main(argv) == status
    out, err = capsys.readouterr()
    assert said in (out if status == 0 else err)


@pytest.mark.parametrize(
    "flag, value, message",
    [
        ("--retries", "-1", "argument --retries: needs 0 or more retries, not -1"),
        ("--retries", "two", "argument --retries: needs a whole number of retries, not 'two'"),
        ("--max-connections", "0", "argument --max-connections: needs at least one connection, not 0"),
    ],
)
def test_the_command_line_refuses_bad_caps_with_its_usage(capsys, flag, value, message):
    argv = ["fetch", "--method", "水位", "--sampling", "分钟值", "--kind", "预处理库"]
    argv += ["--start", "2020-01-01", "--end", "2020-01-10", "--parquet", "out", flag, value]
    with pytest.raises(SystemExit) as caught:
        _cli.main(argv)
    assert caught.value.code == 2
    assert message in capsys.readouterr().err


def test_the_command_lines_help_gives_bulks_defaults(capsys):
    with pytest.raises(SystemExit):
        _cli.main(["fetch", "--help"])
    help_text = " ".join(capsys.readouterr().out.split())
    assert f"(default: one per worker thread, at most {bulk.MAX_CONNECTIONS})" in help_text
    assert f"(default: {bulk.RETRIES}); never after a refusal" in help_text
