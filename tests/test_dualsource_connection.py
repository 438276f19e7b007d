"""conn_to_Oracle and conn_to_MySQL of precuro.dualsource: default.conf to a driver connection."""

import configparser
import socket

import cx_Oracle
import pymysql
import pytest

from precuro import dualsource


def write_conf(directory, text):
    (directory / "default.conf").write_text(text, encoding="utf-8")


ORACLE_CONF = """\
[oracle]
HOST = db.example
PORT = 1521
USERNAME = reader
PASSWORD = pa%%ss
TNSNAME = ORCL
"""


class RecordingOracle:
    """cx_Oracle as conn_to_Oracle uses it, keeping the arguments it receives."""

    def __init__(self):
        self.calls = []

    def makedsn(self, *args, **kwargs):
        self.calls.append(("makedsn", args, kwargs))
        return "the dsn"

    def connect(self, *args, **kwargs):
        self.calls.append(("connect", args, kwargs))
        return "the connection"


@pytest.fixture
def oracle(monkeypatch):
    recorder = RecordingOracle()
    monkeypatch.setattr(dualsource, "orcl", recorder)
    return recorder


def test_oracle_connection_from_the_working_directory_conf(tmp_path, monkeypatch, oracle, capsys):
    write_conf(tmp_path, ORACLE_CONF)
    monkeypatch.chdir(tmp_path)
    assert dualsource.conn_to_Oracle("oracle") == "the connection"
    # PORT stays text; "%%" in the file is one "%" for the interpolating parser.
    assert oracle.calls == [
        ("makedsn", ("db.example", "1521", "ORCL"), {}),
        ("connect", (), {"user": "reader", "password": "pa%ss", "dsn": "the dsn"}),
    ]
    assert capsys.readouterr().out == "db.example connected...\n"


@pytest.mark.parametrize("conf, error, message, dsn_built", [
    pytest.param(None, KeyError, "'oracle'", False, id="no-file"),
    pytest.param("[other]\nHOST = h\n", KeyError, "'oracle'", False, id="no-section"),
    pytest.param(ORACLE_CONF.replace("PORT = 1521\n", ""), KeyError, "'PORT'", False,
                 id="no-port"),
    # USERNAME and PASSWORD are read after the DSN is built, as they are used.
    pytest.param(ORACLE_CONF.replace("USERNAME = reader\n", ""), KeyError, "'USERNAME'", True,
                 id="no-user"),
    pytest.param(ORACLE_CONF.replace("pa%%ss", "pa%ss"), configparser.InterpolationSyntaxError,
                 "'%' must be followed by '%' or '('", True, id="lone-percent"),
])
def test_oracle_configuration_faults_raise_and_print_nothing(tmp_path, monkeypatch, oracle, capsys,
                                                             conf, error, message, dsn_built):
    if conf is not None:
        write_conf(tmp_path, conf)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as error_info:
        dualsource.conn_to_Oracle(basetype="oracle")
    assert message in str(error_info.value)
    assert capsys.readouterr().out == ""
    assert [name for name, _, _ in oracle.calls] == (["makedsn"] if dsn_built else [])


def test_per_user_conf_is_not_read(tmp_path, monkeypatch, oracle):
    home = tmp_path / "home"
    (home / ".precu").mkdir(parents=True)
    write_conf(home / ".precu", ORACLE_CONF)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(KeyError, match="oracle"):
        dualsource.conn_to_Oracle("oracle")


def test_oracle_driver_failure_propagates_unchanged(tmp_path, monkeypatch, capsys):
    with socket.socket() as s:  # a loopback port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    write_conf(tmp_path, ORACLE_CONF.replace("db.example", "127.0.0.1")
               .replace("1521", str(port)))
    monkeypatch.chdir(tmp_path)
    assert dualsource.orcl is cx_Oracle
    with pytest.raises(cx_Oracle.DatabaseError):
        dualsource.conn_to_Oracle("oracle")
    assert capsys.readouterr().out == ""


class RecordingMySQL:
    """pymysql, keeping the keyword arguments of every connect."""

    def __init__(self):
        self.calls = []

    def connect(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return pymysql.connect(*args, **kwargs)


def test_mysql_connection_takes_password_literally_and_port_as_integer(
        mariadb, tmp_path, monkeypatch, capsys):
    assert "%" in mariadb.password  # written once in the file, as the server knows it
    mariadb.write_default_conf(tmp_path, "copy")
    monkeypatch.chdir(tmp_path)
    recorder = RecordingMySQL()
    monkeypatch.setattr(dualsource, "pymysql", recorder)
    with dualsource.conn_to_MySQL("copy") as conn:
        assert isinstance(conn, pymysql.connections.Connection)
        with conn.cursor() as cur:
            cur.execute("SELECT DATABASE()")
            assert cur.fetchone() == ("VUDIVO",)
    assert recorder.calls == [((), {"host": mariadb.host, "database": "VUDIVO",
                                    "user": mariadb.user, "password": mariadb.password,
                                    "port": mariadb.port})]
    assert type(recorder.calls[0][1]["port"]) is int
    assert capsys.readouterr().out == ""


MYSQL_CONF = """\
[copy]
HOST = 127.0.0.1
PORT = {port}
USERNAME = reader
PASSWORD = secret
TNSNAME = VUDIVO
"""


@pytest.mark.parametrize("conf, error, message", [
    pytest.param(None, KeyError, "'copy'", id="no-file"),
    pytest.param(MYSQL_CONF.replace("TNSNAME = VUDIVO\n", ""), KeyError, "'TNSNAME'",
                 id="no-database"),
    pytest.param(MYSQL_CONF.replace("PORT = {port}\n", ""), KeyError, "'PORT'", id="no-port"),
    pytest.param(MYSQL_CONF.replace("{port}", "33o6"), ValueError, "invalid literal for int()",
                 id="port-not-a-number"),
])
def test_mysql_configuration_faults_raise_before_connecting(tmp_path, monkeypatch, capsys, conf,
                                                            error, message):
    if conf is not None:
        write_conf(tmp_path, conf)
    monkeypatch.chdir(tmp_path)
    recorder = RecordingMySQL()
    monkeypatch.setattr(dualsource, "pymysql", recorder)
    with pytest.raises(error) as error_info:
        dualsource.conn_to_MySQL(basetype="copy")
    assert message in str(error_info.value)
    assert recorder.calls == []
    assert capsys.readouterr().out == ""


def test_mysql_driver_failure_propagates_unchanged(mariadb, tmp_path, monkeypatch):
    write_conf(tmp_path, MYSQL_CONF.format(port=mariadb.port))  # a user the server lacks
    monkeypatch.chdir(tmp_path)
    with pytest.raises(pymysql.err.OperationalError) as error_info:
        dualsource.conn_to_MySQL("copy")
    assert error_info.value.args[0] == 1045  # access denied
