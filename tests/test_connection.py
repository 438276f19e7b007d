"""conn_to_Oracle: default.conf, from the working directory then ~/.precu, to an open connection or None."""

import configparser
import socket
import sys
import textwrap

import pytest
import sqlalchemy

import oracle_drivers
import precuro.fetching

MISSING_CONFIG = "数据库配置文件不存在或缺少配置项，请检查并配置 default.conf"
CONNECT_ERROR = "连接数据库时发生错误， "

ORACLE = """
[orcl]
HOST = db.example.org
PORT = 1521
USERNAME = scott
PASSWORD = tiger
TNSNAME = ORCLPDB1
"""
# The URL after the dialect's name.
ORACLE_URL = "://scott:tiger@db.example.org:1521/ORCLPDB1"
CONNECTION = object()


@pytest.fixture
def conf(tmp_path, monkeypatch):
    """Working directory and home directory of their own; write(where, text) puts a
    default.conf into the working directory ("cwd") or into ~/.precu ("home")."""
    paths = {"cwd": tmp_path / "cwd" / "default.conf", "home": tmp_path / "home" / ".precu" / "default.conf"}
    for path in paths.values():
        path.parent.mkdir(parents=True)
    monkeypatch.chdir(paths["cwd"].parent)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))

    def write(where, text):
        paths[where].write_text(textwrap.dedent(text), encoding="ascii")

    write.paths = [str(paths["cwd"]), str(paths["home"])]
    return write


class Engines(list):
    """What the stand-in create_engine made: (url, options) per engine. Opening a
    connection runs log_on, which by default gives CONNECTION."""

    @staticmethod
    def log_on():
        return CONNECTION


class Engine:
    def __init__(self, engines):
        self.engines = engines

    def raw_connection(self):
        return self.engines.log_on()


@pytest.fixture
def engines(monkeypatch):
    created = Engines()

    def create_engine(url, **options):
        created.append((url, options))
        return Engine(created)

    monkeypatch.setattr(precuro.fetching, "create_engine", create_engine)
    return created


@pytest.fixture(params=oracle_drivers.INSTALLED)
def driver(request, monkeypatch):
    return oracle_drivers.use(request.param, monkeypatch)


def output(capsys):
    return capsys.readouterr().out.splitlines()


def text(url):
    """The URL as SQLAlchemy writes it out, password included."""
    return url.render_as_string(hide_password=False)


@pytest.mark.parametrize(
    "files, url",
    [
        pytest.param({"cwd": ORACLE}, ORACLE_URL, id="working-directory"),
        pytest.param({"home": ORACLE}, ORACLE_URL, id="home-directory"),
        pytest.param(
            {"cwd": ORACLE.replace("HOST", "host").replace("PASSWORD", "password").replace("TNSNAME", "tnsname")},
            ORACLE_URL,
            id="lower-case-keys",
        ),
        pytest.param(
            {"cwd": ORACLE, "home": "[orcl]\nPASSWORD = lion\n"},
            "://scott:lion@db.example.org:1521/ORCLPDB1",
            id="split-over-both-home-password-wins",
        ),
        pytest.param(
            {"cwd": ORACLE.replace("[orcl]\n", "[DEFAULT]\n").replace("USERNAME", "[orcl]\nUSERNAME")},
            ORACLE_URL,
            id="keys-inherited-from-default-section",
        ),
    ],
)
def test_connects_with_configured_values(conf, engines, capsys, driver, files, url):
    for where, content in files.items():
        conf(where, content)
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    [(made, options)] = engines
    assert (text(made), options) == (driver.dialect + url, {"echo": False})
    assert output(capsys) == ["db.example.org connected..."]


SECTION_KEYS = "(HOST, PORT, USERNAME, PASSWORD, TNSNAME)"


@pytest.mark.parametrize(
    "files, lines",
    [
        pytest.param(
            {},
            [
                MISSING_CONFIG,
                "no section [orcl]: neither {cwd!r} nor {home!r} exists or can be read; write one with "
                f"a section [orcl] {SECTION_KEYS}",
            ],
            id="no-file-anywhere",
        ),
        pytest.param(
            {"cwd": ""}, [MISSING_CONFIG, "no section [orcl] in {cwd!r}, which holds no section"], id="empty-file"
        ),
        pytest.param(
            {"cwd": ORACLE.replace("[orcl]", "[other]")},
            [MISSING_CONFIG, "no section [orcl] in {cwd!r}, whose sections are other"],
            id="no-such-section",
        ),
        pytest.param(
            {"cwd": ORACLE.replace("[orcl]", "[ORCL]")},
            [MISSING_CONFIG, "no section [orcl] in {cwd!r}, whose sections are ORCL; did you mean [ORCL]?"],
            id="section-name-case-differs",
        ),
        pytest.param(
            {"cwd": "[orcl1]\nHOST = a\n", "home": "[oracle]\nHOST = b\n"},
            [
                MISSING_CONFIG,
                "no section [orcl] in {cwd!r} and {home!r}, whose sections are orcl1, oracle; "
                "did you mean [orcl1] or [oracle]?",
            ],
            id="close-sections-in-both-files",
        ),
        # ConfigParser's own words, the key as it stores keys: in lower case
        pytest.param(
            {"cwd": ORACLE.replace("TNSNAME = ORCLPDB1\n", "")},
            [CONNECT_ERROR + "No option 'tnsname' in section: 'orcl'"],
            id="missing-key",
        ),
    ],
)
def test_unusable_configuration_prints_what_was_read_and_gives_none(conf, engines, capsys, files, lines):
    for where, text in files.items():
        conf(where, text)
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert engines == []
    cwd, home = conf.paths
    assert output(capsys) == [line.format(cwd=cwd, home=home) for line in lines]


@pytest.mark.parametrize(
    "username, password",
    [
        ("scott", "ti@ger"),
        ("scott", "ti/ger"),
        ("scott", "ti:ger"),
        ("scott", "100%"),
        ("scott", "50%40off"),
        ("scott", "a+b"),
        ("scott", "two words"),
        ("sc@tt:/", "p@ss/w:rd%+ x#?"),
    ],
)
def test_credentials_reach_the_driver_exactly(conf, engines, capsys, driver, username, password):
    conf(
        "cwd",
        ORACLE.replace("scott", username.replace("%", "%%")).replace("tiger", password.replace("%", "%%")),
    )
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    [(url, _)] = engines
    # The dialect takes the parts of the URL it is given; none goes through text.
    assert (url.username, url.password) == (username, password)
    assert (url.drivername, url.host, url.port, url.database) == (driver.dialect, "db.example.org", 1521, "ORCLPDB1")
    assert output(capsys) == ["db.example.org connected..."]


def test_a_bad_value_is_reported_with_every_file_read_and_not_shown(conf, engines, capsys):
    conf("cwd", ORACLE.replace("PASSWORD = tiger\n", ""))
    conf("home", "[orcl]\nPASSWORD = ti%ger\n")
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert engines == []
    assert output(capsys) == [
        CONNECT_ERROR + "Bad value of option 'password' in section 'orcl' of 'default.conf' or "
        f"{conf.paths[1]!r}: '%' must be followed by '%' or '(', as in '%%' or '%(name)s'"
    ]


@pytest.mark.parametrize("password", ["Zq7SecretTail", "Zq7 Secret@Tail/%"])
@pytest.mark.parametrize("failing_step", ["create_engine", "raw_connection"])
@pytest.mark.parametrize("rendering", ["as-written", "percent-encoded"])
def test_the_password_in_an_error_text_is_printed_as_stars(
    conf, engines, capsys, monkeypatch, driver, failing_step, password, rendering
):
    # A message may quote the URL as SQLAlchemy writes it out (percent-encoded); a driver might
    # echo the password as written.
    conf("cwd", ORACLE.replace("tiger", password.replace("%", "%%")))

    def fail(*args, **kwargs):
        if rendering == "as-written":
            url = f"{driver.dialect}://scott:{password}@db.example.org:1521/ORCLPDB1"
        else:
            url = text(engines[0][0] if engines else args[0])
        raise ValueError(f"Could not parse rfc1738 URL from string '{url}' ({password})")

    if failing_step == "create_engine":
        monkeypatch.setattr(precuro.fetching, "create_engine", fail)
    else:
        engines.log_on = fail
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert output(capsys) == [
        CONNECT_ERROR + "Could not parse rfc1738 URL from string "
        f"'{driver.dialect}://scott:***@db.example.org:1521/ORCLPDB1' (***)"
    ] + driver.notes("orcl")


def test_an_empty_password_hides_nothing(conf, engines, capsys, driver):
    conf("cwd", ORACLE.replace("tiger", ""))

    def refused():
        raise RuntimeError("ORA-01017: invalid username/password; logon denied")

    engines.log_on = refused
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert output(capsys) == [CONNECT_ERROR + "ORA-01017: invalid username/password; logon denied"] + driver.notes(
        "orcl"
    )


@pytest.mark.parametrize("failing_step", ["create_engine", "raw_connection"])
def test_failed_log_on_prints_only_the_error(conf, engines, capsys, monkeypatch, driver, failing_step):
    conf("cwd", ORACLE)

    def fail(*args, **kwargs):
        raise RuntimeError("ORA-12541: TNS:no listener")

    if failing_step == "create_engine":
        monkeypatch.setattr(precuro.fetching, "create_engine", fail)
    else:
        engines.log_on = fail
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    # cx_Oracle's failure reads as it always did; python-oracledb's also tells the mode it tried.
    assert output(capsys) == [CONNECT_ERROR + "ORA-12541: TNS:no listener"] + driver.notes("orcl")


def test_interrupt_during_log_on_is_not_swallowed(conf, engines, capsys, driver):
    conf("cwd", ORACLE)

    def interrupted():
        raise KeyboardInterrupt

    engines.log_on = interrupted
    with pytest.raises(KeyboardInterrupt):
        precuro.fetching.conn_to_Oracle("orcl")
    assert output(capsys) == []


def closed_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_real_driver_against_closed_port(conf, capsys, driver):
    conf("cwd", ORACLE.replace("db.example.org", "127.0.0.1").replace("1521", str(closed_port())))
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    out = capsys.readouterr().out
    assert out.startswith(CONNECT_ERROR) and "connected" not in out
    if driver.name == "cx_Oracle":
        # Without the Oracle Client libraries cx_Oracle fails before it reaches the port. One
        # message; SQLAlchemy 1.4's error text spans two lines of its own.
        assert "DPI-1047" in out
        assert "python-oracledb" not in out
    elif driver.name in oracle_drivers.WITH_DIALECT:
        # Thin mode needs no client libraries and finds the port closed.
        assert "DPY-6005" in out
        assert out.endswith("\n" + oracle_drivers.thin_hint("orcl") + "\n")
    else:
        assert out == (
            CONNECT_ERROR + "Can't load plugin: sqlalchemy.dialects:oracle.oracledb\n"
            f"SQLAlchemy {sqlalchemy.__version__} has no dialect for python-oracledb: install "
            'SQLAlchemy 2.0 or later, or cx_Oracle (pip install "precuro[cx_oracle]").\n'
        )


@pytest.mark.parametrize(
    "text, error",
    [
        pytest.param(
            "HOST = db.example.org\n" + ORACLE, configparser.MissingSectionHeaderError, id="setting-before-section"
        ),
        pytest.param(ORACLE + ORACLE, configparser.DuplicateSectionError, id="section-repeated"),
    ],
)
def test_malformed_file_raises_the_parser_error(conf, engines, capsys, text, error):
    conf("cwd", text)
    with pytest.raises(error):
        precuro.fetching.conn_to_Oracle("orcl")
    assert engines == []
    assert output(capsys) == []


@pytest.mark.parametrize(
    "text_of_section, url, service_name",
    [
        pytest.param(
            ORACLE + "SERVICE_NAME = ORCLPDB1.example.org\n",
            "://scott:tiger@db.example.org:1521?service_name=ORCLPDB1.example.org",
            "ORCLPDB1.example.org",
            id="service-name-in-place-of-the-sid",
        ),
        pytest.param(
            ORACLE.replace("TNSNAME", "SERVICE_NAME"),
            "://scott:tiger@db.example.org:1521?service_name=ORCLPDB1",
            "ORCLPDB1",
            id="service-name-without-tnsname",
        ),
        pytest.param(ORACLE + "SERVICE_NAME =\n", ORACLE_URL, None, id="empty-service-name-means-none"),
    ],
)
def test_a_service_name_goes_into_the_url_query(conf, engines, capsys, driver, text_of_section, url, service_name):
    conf("cwd", text_of_section)
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    [(made, _)] = engines
    assert text(made) == driver.dialect + url
    if service_name is None:
        assert (made.database, dict(made.query)) == ("ORCLPDB1", {})
    else:
        assert (made.database, dict(made.query)) == (None, {"service_name": service_name})
    assert output(capsys) == ["db.example.org connected..."]


@pytest.mark.parametrize("name", oracle_drivers.WITH_DIALECT)
@pytest.mark.parametrize(
    "setting, dsn_keywords",
    [
        pytest.param("", {"sid": "ORCLPDB1"}, id="tnsname-as-sid"),
        pytest.param(
            "SERVICE_NAME = ORCLPDB1.example.org\n", {"service_name": "ORCLPDB1.example.org"}, id="service-name"
        ),
    ],
)
def test_the_dialect_asks_the_driver_for_the_sid_or_the_service_name(
    conf, capsys, monkeypatch, name, setting, dsn_keywords
):
    # Through SQLAlchemy's own dialect: a pluggable database reached by its SID fails with
    # ORA-12505, so the service name must arrive as one.
    driver = oracle_drivers.use(name, monkeypatch)
    made = []
    makedsn = driver.module.makedsn

    def recording_makedsn(*args, **kwargs):
        made.append((args, kwargs))
        return makedsn(*args, **kwargs)

    monkeypatch.setattr(driver.module, "makedsn", recording_makedsn)
    port = closed_port()
    conf("cwd", ORACLE.replace("db.example.org", "127.0.0.1").replace("1521", str(port)) + setting)
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert made == [(("127.0.0.1", port), dsn_keywords)]
    assert output(capsys)[0].startswith(CONNECT_ERROR)


INSTANT_CLIENT = oracle_drivers.INSTANT_CLIENT


@pytest.mark.parametrize("setting, ld_folders, home_files, found, thick_before, calls, hint", oracle_drivers.MODE_CASES)
def test_python_oracledb_tells_the_mode_a_failed_log_on_tried(
    conf, engines, capsys, monkeypatch, tmp_path, setting, ld_folders, home_files, found, thick_before, calls, hint
):
    driver = oracle_drivers.use("oracledb", monkeypatch)
    oracle_drivers.lay_out_search_path(tmp_path, monkeypatch, ld_folders, home_files)
    driver.client.found, driver.client.thin = found, not thick_before
    conf("cwd", ORACLE + setting)

    def refused():
        raise RuntimeError("ORA-01017: invalid username/password; logon denied")

    engines.log_on = refused
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert driver.client.calls == calls
    assert [text(url) for url, _ in engines] == ["oracle+oracledb" + ORACLE_URL]
    assert output(capsys) == [
        CONNECT_ERROR + "ORA-01017: invalid username/password; logon denied",
        *hint("orcl").split("\n"),
    ]


def test_python_oracledb_loads_the_client_libraries_once_per_process(conf, engines, capsys, monkeypatch, tmp_path):
    driver = oracle_drivers.use("oracledb", monkeypatch)
    oracle_drivers.lay_out_search_path(tmp_path, monkeypatch, [["libclntsh.so"]], None)
    driver.client.found = {None}
    conf("cwd", ORACLE)
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    assert driver.client.calls == [{}]
    assert output(capsys) == ["db.example.org connected..."] * 2


def test_only_python_oracledb_reads_the_client_library_setting(conf, engines, capsys, driver):
    # cx_Oracle finds its libraries as it always did.
    conf("cwd", ORACLE + f"ORACLE_CLIENT_LIB = {INSTANT_CLIENT}\n")
    driver.client.found = {INSTANT_CLIENT}
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    assert driver.client.calls == {"cx_Oracle": [], "oracledb": [{"lib_dir": INSTANT_CLIENT}]}[driver.name]
    assert output(capsys) == ["db.example.org connected..."]


def test_a_configured_folder_without_the_libraries_fails_the_log_on(conf, engines, capsys, monkeypatch, tmp_path):
    # The real python-oracledb: no other place is tried, and thin mode is no fallback.
    monkeypatch.setitem(sys.modules, "cx_Oracle", None)
    empty = tmp_path / "instantclient"
    empty.mkdir()
    conf("cwd", ORACLE + f"ORACLE_CLIENT_LIB = {empty}\n")
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert engines == []
    # Its first failure to load them is the only one: the folder shows only if none came before.
    out = capsys.readouterr().out
    assert out.startswith(CONNECT_ERROR + "DPI-1047: ")
    assert out.endswith(
        "\n" + oracle_drivers.thick_hint("orcl", f"of ORACLE_CLIENT_LIB = '{empty}' in section [orcl]") + "\n"
    )


@pytest.mark.parametrize("key", ["SERVICE_NAME", "ORACLE_CLIENT_LIB"])
def test_a_bad_optional_value_is_reported_by_its_key(conf, engines, capsys, monkeypatch, key):
    oracle_drivers.use("oracledb", monkeypatch)
    conf("cwd", ORACLE + f"{key} = 50%\n")
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert engines == []
    assert output(capsys) == [
        CONNECT_ERROR + f"Bad value of option {key.lower()!r} in section 'orcl' of 'default.conf': "
        "'%' must be followed by '%' or '(', as in '%%' or '%(name)s'"
    ]


@pytest.mark.parametrize(
    "password, error, shown",
    [
        # Part of a word or a number: the text stays as the parser or the driver wrote it.
        ("p", None, "No option 'tnsname' in section: 'orcl'"),
        ("21", "listener on port 1521 refused user 21", "listener on port 1521 refused user ***"),
        ("pass", "passphrase rejected: pass", "passphrase rejected: ***"),
        ("a.b", "a.b/axb a.bc", "***/axb a.bc"),  # the password is text, not a pattern
    ],
)
def test_the_password_is_starred_only_where_it_stands_as_itself(conf, engines, capsys, password, error, shown):
    section = ORACLE.replace("tiger", password)
    if error is None:
        section = section.replace("TNSNAME = ORCLPDB1\n", "")
    else:

        def fail():
            raise ValueError(error)

        engines.log_on = fail
    conf("cwd", section)
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert output(capsys)[0] == CONNECT_ERROR + shown
