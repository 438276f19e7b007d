"""conn_to_Oracle and conn_to_MySQL of precuro.dualsource: default.conf to a driver connection."""

import configparser
import socket

import oracledb
import pymysql
import pytest

import oracle_drivers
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
    """The driver as conn_to_Oracle uses it, keeping the arguments it receives."""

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


@pytest.mark.parametrize(
    "conf, error, message, dsn_built",
    [
        pytest.param(None, KeyError, "'oracle'", False, id="no-file"),
        pytest.param("[other]\nHOST = h\n", KeyError, "'oracle'", False, id="no-section"),
        pytest.param(ORACLE_CONF.replace("PORT = 1521\n", ""), KeyError, "'PORT'", False, id="no-port"),
        # USERNAME and PASSWORD are read after the DSN is built, as they are used.
        pytest.param(ORACLE_CONF.replace("USERNAME = reader\n", ""), KeyError, "'USERNAME'", True, id="no-user"),
        pytest.param(
            ORACLE_CONF.replace("pa%%ss", "pa%ss"),
            configparser.InterpolationSyntaxError,
            "'%' must be followed by '%' or '('",
            True,
            id="lone-percent",
        ),
    ],
)
def test_oracle_configuration_faults_raise_and_print_nothing(
    tmp_path, monkeypatch, oracle, capsys, conf, error, message, dsn_built
):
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


@pytest.fixture(params=oracle_drivers.INSTALLED)
def driver(request, monkeypatch):
    driver = oracle_drivers.use(request.param, monkeypatch)
    monkeypatch.setattr(dualsource, "orcl", driver.module)
    return driver


def test_oracle_driver_failure_propagates_unchanged(tmp_path, monkeypatch, capsys, driver):
    with socket.socket() as s:  # a loopback port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    write_conf(tmp_path, ORACLE_CONF.replace("db.example", "127.0.0.1").replace("1521", str(port)))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(driver.module.DatabaseError) as error_info:
        dualsource.conn_to_Oracle("oracle")
    # cx_Oracle, lacking the client libraries, fails before it reaches the port; python-oracledb
    # finds the port closed in thin mode, and notes that mode.
    assert str(error_info.value).startswith({"cx_Oracle": "DPI-1047: ", "oracledb": "DPY-6005: "}[driver.name])
    assert getattr(error_info.value, "__notes__", []) == driver.notes("oracle")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "conf, dsn",
    [
        pytest.param(
            ORACLE_CONF + "SERVICE_NAME = ORCLPDB1.example\n",
            (("db.example", "1521"), {"service_name": "ORCLPDB1.example"}),
            id="service-name-not-sid",
        ),
        pytest.param(
            ORACLE_CONF.replace("TNSNAME", "SERVICE_NAME"),
            (("db.example", "1521"), {"service_name": "ORCL"}),
            id="service-name-without-tnsname",
        ),
        pytest.param(
            ORACLE_CONF + "SERVICE_NAME =\n", (("db.example", "1521", "ORCL"), {}), id="empty-service-name-means-none"
        ),
    ],
)
def test_a_service_name_reaches_makedsn_as_one(tmp_path, monkeypatch, oracle, capsys, conf, dsn):
    write_conf(tmp_path, conf)
    monkeypatch.chdir(tmp_path)
    assert dualsource.conn_to_Oracle("oracle") == "the connection"
    assert oracle.calls == [
        ("makedsn",) + dsn,
        ("connect", (), {"user": "reader", "password": "pa%ss", "dsn": "the dsn"}),
    ]
    assert capsys.readouterr().out == "db.example connected...\n"


@pytest.mark.parametrize("name", oracle_drivers.INSTALLED)
def test_service_name_in_the_dsn_of_the_real_driver(tmp_path, monkeypatch, name):
    driver = oracle_drivers.use(name, monkeypatch)
    monkeypatch.setattr(dualsource, "orcl", driver.module)
    dsns = []
    monkeypatch.setattr(driver.module, "connect", lambda **kwargs: dsns.append(kwargs["dsn"]))
    write_conf(tmp_path, ORACLE_CONF + "SERVICE_NAME = ORCLPDB1.example\n")
    monkeypatch.chdir(tmp_path)
    dualsource.conn_to_Oracle("oracle")
    assert dsns == [
        "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db.example)(PORT=1521))"
        "(CONNECT_DATA=(SERVICE_NAME=ORCLPDB1.example)))"
    ]


INSTANT_CLIENT = oracle_drivers.INSTANT_CLIENT


class Refusal:
    """connect of python-oracledb refusing the log-on, keeping the keyword arguments."""

    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        raise oracledb.DatabaseError("ORA-01017: invalid username/password; logon denied")


@pytest.mark.parametrize("setting, ld_folders, home_files, found, thick_before, calls, note", oracle_drivers.MODE_CASES)
def test_python_oracledb_notes_the_mode_a_failed_log_on_tried(
    tmp_path, monkeypatch, capsys, setting, ld_folders, home_files, found, thick_before, calls, note
):
    driver = oracle_drivers.use("oracledb", monkeypatch)
    oracle_drivers.lay_out_search_path(tmp_path, monkeypatch, ld_folders, home_files)
    driver.client.found, driver.client.thin = found, not thick_before
    refusal = Refusal()
    monkeypatch.setattr(oracledb, "connect", refusal)
    monkeypatch.setattr(dualsource, "orcl", oracledb)
    write_conf(tmp_path, ORACLE_CONF + setting)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(oracledb.DatabaseError) as error_info:
        dualsource.conn_to_Oracle("oracle")
    # The driver's own error, the note added.
    assert type(error_info.value) is oracledb.DatabaseError
    assert error_info.value.args == ("ORA-01017: invalid username/password; logon denied",)
    assert error_info.value.__notes__ == [note("oracle")]
    assert driver.client.calls == calls
    assert [call["user"] for call in refusal.calls] == ["reader"]
    assert capsys.readouterr().out == ""


def test_python_oracledb_loads_the_client_libraries_once_per_process(tmp_path, monkeypatch, capsys):
    driver = oracle_drivers.use("oracledb", monkeypatch)
    oracle_drivers.lay_out_search_path(tmp_path, monkeypatch, [["libclntsh.so"]], None)
    driver.client.found = {None}
    monkeypatch.setattr(oracledb, "connect", lambda **kwargs: "the connection")
    monkeypatch.setattr(dualsource, "orcl", oracledb)
    write_conf(tmp_path, ORACLE_CONF)
    monkeypatch.chdir(tmp_path)
    assert [dualsource.conn_to_Oracle("oracle") for _ in range(2)] == ["the connection"] * 2
    assert driver.client.calls == [{}]
    assert capsys.readouterr().out == "db.example connected...\n" * 2


def test_only_python_oracledb_reads_the_client_library_setting(tmp_path, monkeypatch, capsys, driver):
    monkeypatch.setattr(driver.module, "connect", lambda **kwargs: "the connection")
    driver.client.found = {INSTANT_CLIENT}
    write_conf(tmp_path, ORACLE_CONF + f"ORACLE_CLIENT_LIB = {INSTANT_CLIENT}\n")
    monkeypatch.chdir(tmp_path)
    assert dualsource.conn_to_Oracle("oracle") == "the connection"
    assert driver.client.calls == {"cx_Oracle": [], "oracledb": [{"lib_dir": INSTANT_CLIENT}]}[driver.name]
    assert capsys.readouterr().out == "db.example connected...\n"


def test_a_configured_folder_without_the_libraries_fails_the_log_on(tmp_path, monkeypatch, capsys):
    # The real python-oracledb: no other place is tried, and thin mode is no fallback.
    refusal = Refusal()
    monkeypatch.setattr(oracledb, "connect", refusal)
    monkeypatch.setattr(dualsource, "orcl", oracledb)
    empty = tmp_path / "instantclient"
    empty.mkdir()
    write_conf(tmp_path, ORACLE_CONF + f"ORACLE_CLIENT_LIB = {empty}\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(oracledb.DatabaseError) as error_info:
        dualsource.conn_to_Oracle("oracle")
    # Its first failure to load them is the only one: the folder shows only if none came before.
    assert str(error_info.value).startswith("DPI-1047: ")
    assert error_info.value.__notes__ == [
        oracle_drivers.thick_hint("oracle", f"of ORACLE_CLIENT_LIB = '{empty}' in section [oracle]")
    ]
    assert refusal.calls == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("key", ["SERVICE_NAME", "ORACLE_CLIENT_LIB"])
def test_a_bad_optional_value_raises_naming_its_key(tmp_path, monkeypatch, capsys, key):
    oracle_drivers.use("oracledb", monkeypatch)
    refusal = Refusal()
    monkeypatch.setattr(oracledb, "connect", refusal)
    monkeypatch.setattr(dualsource, "orcl", oracledb)
    write_conf(tmp_path, ORACLE_CONF + f"{key} = 50%\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(configparser.InterpolationSyntaxError) as error_info:
        dualsource.conn_to_Oracle("oracle")
    assert (error_info.value.section, error_info.value.option) == ("oracle", key.lower())
    assert refusal.calls == []
    assert capsys.readouterr().out == ""


class RecordingMySQL:
    """pymysql, keeping the keyword arguments of every connect."""

    def __init__(self):
        self.calls = []

    def connect(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return pymysql.connect(*args, **kwargs)


def test_mysql_connection_takes_password_literally_and_port_as_integer(mariadb, tmp_path, monkeypatch, capsys):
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
    assert recorder.calls == [
        (
            (),
            {
                "host": mariadb.host,
                "database": "VUDIVO",
                "user": mariadb.user,
                "password": mariadb.password,
                "port": mariadb.port,
                "connect_timeout": 30.0,
                "read_timeout": 30.0,
            },
        )
    ]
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


@pytest.mark.parametrize(
    "conf, error, message",
    [
        pytest.param(None, KeyError, "'copy'", id="no-file"),
        pytest.param(MYSQL_CONF.replace("TNSNAME = VUDIVO\n", ""), KeyError, "'TNSNAME'", id="no-database"),
        pytest.param(MYSQL_CONF.replace("PORT = {port}\n", ""), KeyError, "'PORT'", id="no-port"),
        pytest.param(
            MYSQL_CONF.replace("{port}", "33o6"), ValueError, "invalid literal for int()", id="port-not-a-number"
        ),
    ],
)
def test_mysql_configuration_faults_raise_before_connecting(tmp_path, monkeypatch, capsys, conf, error, message):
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


@pytest.mark.parametrize(
    "connect, conf, key, add",
    [
        (dualsource.conn_to_MySQL, MYSQL_CONF.replace("PORT = {port}\n", ""), "PORT", "add it, e.g. PORT = 3306"),
        (dualsource.conn_to_MySQL, MYSQL_CONF.replace("TNSNAME = VUDIVO\n", ""), "TNSNAME", "add it"),
        (dualsource.conn_to_Oracle, ORACLE_CONF.replace("PORT = 1521\n", ""), "PORT", "add it, e.g. PORT = 1521"),
    ],
)
def test_a_missing_key_is_a_key_error_naming_it_the_section_and_the_file(
    tmp_path, monkeypatch, oracle, connect, conf, key, add
):
    section = "copy" if connect is dualsource.conn_to_MySQL else "oracle"
    write_conf(tmp_path, conf)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(dualsource, "pymysql", RecordingMySQL())
    with pytest.raises(KeyError) as error_info:
        connect(section)
    path = str(tmp_path / "default.conf")
    assert error_info.value.args == (f"key {key!r} is missing from section [{section}] of {path!r}; {add}",)


def test_mysql_driver_failure_propagates_unchanged(mariadb, tmp_path, monkeypatch):
    write_conf(tmp_path, MYSQL_CONF.format(port=mariadb.port))  # a user the server lacks
    monkeypatch.chdir(tmp_path)
    with pytest.raises(pymysql.err.OperationalError) as error_info:
        dualsource.conn_to_MySQL("copy")
    assert error_info.value.args[0] == 1045  # access denied


@pytest.mark.parametrize("connect", [dualsource.conn_to_MySQL, dualsource.conn_to_Oracle])
@pytest.mark.parametrize(
    "conf, read",
    [
        pytest.param(None, "not found: no file read ({path!r} does not exist or cannot be read)", id="no-file"),
        pytest.param(MYSQL_CONF, "not found in the files read: {path!r}", id="other-sections"),
    ],
)
def test_a_missing_section_is_a_key_error_naming_it_and_the_files_read(tmp_path, monkeypatch, connect, conf, read):
    if conf is not None:
        write_conf(tmp_path, conf)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(KeyError) as error_info:
        connect("nosuch")
    path = str(tmp_path / "default.conf")
    assert error_info.value.args == ("section 'nosuch' " + read.format(path=path),)
