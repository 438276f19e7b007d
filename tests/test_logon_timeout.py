"""Every log-on is bounded in time: against a listener that accepts and never answers, each
connection function ends with its failed log-on's outcome, saying it timed out and by what."""

import gc
import os
import socket
import threading
import types
import warnings

import pymysql
import pytest

import oracle_drivers
from precuro import _cli, _logon, dualsource, fetching

GUARD = 120.0  # far beyond any bound below: only a call that would never end reaches it

CONF = """\
[{section}]
HOST = 127.0.0.1
PORT = {port}
USERNAME = reader
PASSWORD = secret
TNSNAME = ORCL
{timeout}"""

BY_KEY = "the bound set by TIMEOUT = 1 in section [{section}] of default.conf"


@pytest.fixture
def silent_listener():
    """A loopback listener that accepts every connection and never sends a byte; ``accepted``
    holds the server's end of each connection it took."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    accepted = []
    took = threading.Condition()

    def accept():
        while True:
            try:
                conn = listener.accept()[0]
            except OSError:  # closed
                return
            with took:
                accepted.append(conn)
                took.notify_all()

    threading.Thread(target=accept, daemon=True).start()
    yield types.SimpleNamespace(port=listener.getsockname()[1], accepted=accepted, took=took)
    # Closing ends the log-ons left waiting, which would otherwise hold up python-oracledb's
    # later log-ons in this process until its first one has decided thin or thick. Its socket
    # of a log-on so ended is dropped unclosed: the warning belongs to no test.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        listener.close()
        for conn in accepted:
            conn.close()
        for thread in threading.enumerate():
            if thread.name == "precuro log-on":
                thread.join(GUARD)
        gc.collect()


@pytest.fixture
def silent_port(silent_listener):
    return silent_listener.port


def ended(call):
    """call()'s result, or the exception it raised; fails when it is still running at GUARD."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # noqa: B036 - handed to the test as it came
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(GUARD)
    assert not thread.is_alive(), f"still waiting after {GUARD} s"
    return outcome


@pytest.fixture
def conf(tmp_path, monkeypatch):
    """Writes ./default.conf for `section` on `port`, with `timeout` lines."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))  # no per-user file

    def write(section, port, timeout="TIMEOUT = 1\n"):
        (tmp_path / "default.conf").write_text(
            CONF.format(section=section, port=port, timeout=timeout), encoding="utf-8"
        )

    return write


class WaitingDriver:
    """An Oracle driver whose log-on sends nothing and waits for the listener's answer."""

    def __init__(self, port):
        self.port = port

    def makedsn(self, *args, **kwargs):
        return "the dsn"

    def connect(self, *args, **kwargs):
        sock = socket.create_connection(("127.0.0.1", self.port))
        with sock:
            return sock.recv(1)


class WaitingEngine:
    def __init__(self, port):
        self.raw_connection = WaitingDriver(port).connect


REAL_ORACLEDB = [pytest.param("oracledb", id="python-oracledb")] if "oracledb" in oracle_drivers.INSTALLED else []
REAL_ORACLEDB_DIALECT = (
    [pytest.param("oracledb", id="python-oracledb")] if "oracledb" in oracle_drivers.WITH_DIALECT else []
)


@pytest.mark.parametrize("driver", REAL_ORACLEDB_DIALECT + [pytest.param(None, id="any-driver")])
def test_fetching_oracle_log_on_prints_that_it_timed_out_and_gives_none(silent_port, conf, capsys, monkeypatch, driver):
    if driver is None:
        monkeypatch.setattr(fetching, "create_engine", lambda url, **options: WaitingEngine(silent_port))
    else:
        oracle_drivers.use(driver, monkeypatch)
    conf("orcl", silent_port)
    outcome = ended(lambda: fetching.conn_to_Oracle("orcl"))
    assert outcome == {"result": None}
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "连接数据库时发生错误， the log-on timed out after 1 s (" + BY_KEY.format(section="orcl") + ")"
    assert not any("connected..." in line for line in lines)


@pytest.mark.parametrize("driver", REAL_ORACLEDB + [pytest.param(None, id="any-driver")])
def test_dualsource_oracle_log_on_raises_that_it_timed_out(silent_port, conf, capsys, monkeypatch, driver):
    if driver is None:
        monkeypatch.setattr(dualsource, "orcl", WaitingDriver(silent_port))
        expected = TimeoutError  # a driver without the DB-API's OperationalError
    else:
        module = oracle_drivers.use(driver, monkeypatch).module
        monkeypatch.setattr(dualsource, "orcl", module)
        expected = module.OperationalError
    conf("orcl", silent_port)
    outcome = ended(lambda: dualsource.conn_to_Oracle("orcl"))
    assert type(outcome["error"]) is expected
    assert str(outcome["error"]) == ("the log-on timed out after 1 s (" + BY_KEY.format(section="orcl") + ")")
    assert capsys.readouterr().out == ""


def test_mysql_log_on_raises_the_drivers_error_saying_it_timed_out(silent_port, conf):
    conf("copy", silent_port)
    outcome = ended(lambda: dualsource.conn_to_MySQL("copy"))
    error = outcome["error"]
    assert type(error) is pymysql.err.OperationalError
    assert error.args[0] == 2013  # lost connection, as the driver says
    assert error.args[1].endswith("(timed out): the log-on timed out after 1 s (" + BY_KEY.format(section="copy") + ")")


@pytest.mark.parametrize(
    "source, message",
    [
        # The bulk job quiets fetching's printed line and tells it after its own; python-oracledb
        # adds a line on its client mode (cx_Oracle none).
        (
            "oracle",
            "no connection to the oracle source 'db' (--timeout 1): 连接数据库时发生错误， the log-on timed out "
            "after 1 s (the bound of --timeout 1)",
        ),
        (
            "mysql",
            "no connection to the mysql source 'db' (--timeout 1): OperationalError: (2013, 'Lost "
            "connection to MySQL server during query (timed out): the log-on timed out after 1 s (the "
            "bound of --timeout 1)')",
        ),
    ],
)
def test_the_command_lines_timeout_takes_the_place_of_the_key(silent_port, conf, capsys, monkeypatch, source, message):
    monkeypatch.setattr(dualsource, "orcl", WaitingDriver(silent_port))
    monkeypatch.setattr(fetching, "create_engine", lambda url, **options: WaitingEngine(silent_port))
    conf("db", silent_port, timeout="TIMEOUT = 3600\n")
    args = [
        "fetch",
        "--source",
        source,
        "--connect",
        "db",
        "--timeout",
        "1",
        "--method",
        "水位",
        "--sampling",
        "日值",
        "--kind",
        "预处理库",
        "--start",
        "2020-01-01",
        "--end",
        "2020-01-02",
        "--csv",
        "out.csv",
        "--no-progress",
    ]
    outcome = ended(lambda: _cli.main(args))  # an hour by the key
    assert outcome == {"result": 1}
    err = capsys.readouterr().err
    assert err.splitlines()[0] == f"precuro fetch: error: {message}"
    assert source == "oracle" or err == f"precuro fetch: error: {message}\n"


@pytest.mark.parametrize("value", ["abc", "0", "-5", "nan", "inf", "1e20", "31536000.5"])
def test_a_timeout_that_is_no_number_of_seconds_is_refused_naming_the_key(conf, capsys, monkeypatch, value):
    monkeypatch.setattr(dualsource, "orcl", WaitingDriver(0))  # never reached
    conf("db", 9, timeout=f"TIMEOUT = {value}\n")
    message = (
        f"TIMEOUT in section [db] of default.conf must be a number of seconds above 0 and at most "
        f"31536000, not '{value}'"
    )
    for connect in (dualsource.conn_to_Oracle, dualsource.conn_to_MySQL):
        with pytest.raises(ValueError) as error_info:
            connect("db")
        assert str(error_info.value) == message
    assert fetching.conn_to_Oracle("db") is None
    assert capsys.readouterr().out == f"连接数据库时发生错误， {message}\n"


class RefusingDriver:
    """An Oracle driver whose log-on is refused at once."""

    def makedsn(self, *args, **kwargs):
        return "the dsn"

    def connect(self, *args, **kwargs):
        raise ConnectionRefusedError("refused by the stand-in driver")


@pytest.mark.parametrize("value", ["31536000", "0.001"])
def test_a_timeout_up_to_a_year_is_taken(conf, capsys, monkeypatch, value):
    monkeypatch.setattr(dualsource, "orcl", RefusingDriver())
    conf("db", 9, timeout=f"TIMEOUT = {value}\n")  # nothing listens on port 9: refused at once
    with pytest.raises(ConnectionRefusedError):
        dualsource.conn_to_Oracle("db")
    with pytest.raises(pymysql.err.OperationalError) as error_info:
        dualsource.conn_to_MySQL("db")
    assert error_info.value.args[0] == 2003  # can't connect: the bound was taken
    assert _cli.seconds(value) == float(value)


def test_the_bound_of_a_block_is_the_one_in_force_there_only():
    assert _logon.timeout_seconds() is None
    with _logon.timeout(2):
        assert _logon.timeout_seconds() == 2.0
    assert _logon.timeout_seconds() is None


@pytest.mark.parametrize("value", ["0", "-1", "abc", "1e20", "31536000.5"])
def test_the_command_line_refuses_a_timeout_that_is_no_bound(capsys, value):
    with pytest.raises(SystemExit):
        _cli.main(["fetch", "--timeout", value])
    assert f"argument --timeout: invalid seconds value: '{value}'" in capsys.readouterr().err


def test_the_bound_is_the_log_ons_only_a_longer_query_still_runs(mariadb, tmp_path, monkeypatch):
    path = mariadb.write_default_conf(tmp_path, "copy")
    with open(path, "a", encoding="utf-8") as f:
        f.write("TIMEOUT = 5\n")  # a log-on of a loaded machine still fits
    monkeypatch.chdir(tmp_path)
    with dualsource.conn_to_MySQL("copy") as conn, conn.cursor() as cur:
        cur.execute("SELECT SLEEP(6), 7")  # a read longer than the log-on's bound
        assert cur.fetchone() == (0, 7)


def client_ends_held(ports):
    """The descriptors of this process that are the client end of a TCP connection from one
    of ``ports`` (read from /proc: the socket inodes of /proc/self/fd against /proc/net/tcp)."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:[") : -1])
    held = []
    with open("/proc/net/tcp", encoding="ascii") as table:
        for row in list(table)[1:]:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) in ports and fields[9] in inodes:
                held.append(fields)
    return held


def oracle_log_on(module_name, driver, port, monkeypatch):
    """The Oracle connection function of ``module_name`` with ``driver`` (None: one that waits
    on a plain socket), to the listener on ``port``."""
    if module_name == "fetching":
        if driver is None:
            monkeypatch.setattr(fetching, "create_engine", lambda url, **options: WaitingEngine(port))
        else:
            oracle_drivers.use(driver, monkeypatch)
        return fetching.conn_to_Oracle
    if driver is None:
        monkeypatch.setattr(dualsource, "orcl", WaitingDriver(port))
    else:
        monkeypatch.setattr(dualsource, "orcl", oracle_drivers.use(driver, monkeypatch).module)
    return dualsource.conn_to_Oracle


@pytest.mark.parametrize(
    "module_name, driver",
    ([pytest.param("fetching", "oracledb", id="fetching-python-oracledb")] if REAL_ORACLEDB_DIALECT else [])
    + [pytest.param("fetching", None, id="fetching-any-driver")]
    + ([pytest.param("dualsource", "oracledb", id="dualsource-python-oracledb")] if REAL_ORACLEDB else [])
    + [pytest.param("dualsource", None, id="dualsource-any-driver")],
)
def test_a_log_on_that_timed_out_ends_its_thread_and_closes_its_socket(
    silent_listener, conf, capsys, monkeypatch, module_name, driver
):
    connect = oracle_log_on(module_name, driver, silent_listener.port, monkeypatch)
    conf("orcl", silent_listener.port)
    outcome = ended(lambda: connect("orcl"))
    assert outcome.get("result") is None  # timed out: None printed, or the error raised
    with silent_listener.took:
        assert silent_listener.took.wait_for(lambda: silent_listener.accepted, GUARD)
    # The listener still holds its ends open: only the log-on can have closed the connection.
    for thread in threading.enumerate():
        if thread.name == "precuro log-on":
            thread.join(GUARD / 4)
            assert not thread.is_alive(), "the log-on's thread still waits on its driver"
    clients = set()
    for server_end in silent_listener.accepted:
        clients.add(server_end.getpeername()[1])
        server_end.settimeout(GUARD)
        while server_end.recv(4096):  # what the driver sent, then the end of the connection
            pass
    assert client_ends_held(clients) == []
