"""conn_to_Oracle: default.conf, from the working directory then ~/.precu, to an open connection or None."""
import configparser
import socket
import textwrap

import pytest
from sqlalchemy.engine import make_url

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
ORACLE_URL = "oracle+cx_oracle://scott:tiger@db.example.org:1521/ORCLPDB1"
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


def output(capsys):
    return capsys.readouterr().out.splitlines()


def parser_error(paths, key):
    """The text of the error ConfigParser itself gives for `key` of section orcl."""
    config = configparser.ConfigParser()
    config.read(paths)
    with pytest.raises(configparser.Error) as exc:
        config.get("orcl", key)
    return str(exc.value)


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
            "oracle+cx_oracle://scott:lion@db.example.org:1521/ORCLPDB1",
            id="split-over-both-home-password-wins",
        ),
        pytest.param(
            {"cwd": ORACLE.replace("[orcl]\n", "[DEFAULT]\n").replace("USERNAME", "[orcl]\nUSERNAME")},
            ORACLE_URL,
            id="keys-inherited-from-default-section",
        ),
    ],
)
def test_connects_with_configured_values(conf, engines, capsys, files, url):
    for where, text in files.items():
        conf(where, text)
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    assert engines == [(url, {"echo": False})]
    assert output(capsys) == [make_url(url).host + " connected..."]


@pytest.mark.parametrize(
    "files, failing_key, mentioned",
    [
        pytest.param({}, None, None, id="no-file-anywhere"),
        pytest.param({"cwd": ""}, None, None, id="empty-file"),
        pytest.param({"cwd": ORACLE.replace("[orcl]", "[other]")}, None, None, id="no-such-section"),
        pytest.param({"cwd": ORACLE.replace("[orcl]", "[ORCL]")}, None, None, id="section-name-case-differs"),
        pytest.param({"cwd": ORACLE.replace("TNSNAME = ORCLPDB1\n", "")}, "TNSNAME", "tnsname", id="missing-key"),
    ],
)
def test_unusable_configuration_prints_one_line_and_gives_none(conf, engines, capsys, files, failing_key, mentioned):
    for where, text in files.items():
        conf(where, text)
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert engines == []
    if failing_key is None:
        assert output(capsys) == [MISSING_CONFIG]
    else:
        error = parser_error(conf.paths, failing_key)
        assert mentioned in error
        assert output(capsys) == [CONNECT_ERROR + error]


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
def test_credentials_reach_the_driver_exactly(conf, engines, capsys, username, password):
    conf(
        "cwd",
        ORACLE.replace("scott", username.replace("%", "%%")).replace("tiger", password.replace("%", "%%")),
    )
    assert precuro.fetching.conn_to_Oracle("orcl") is CONNECTION
    [(url, _)] = engines
    parsed = make_url(url)
    assert (parsed.username, parsed.password) == (username, password)
    assert (parsed.host, parsed.port, parsed.database) == ("db.example.org", 1521, "ORCLPDB1")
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
def test_the_password_in_an_error_text_is_printed_as_stars(conf, engines, capsys, monkeypatch,
                                                           failing_step, password):
    # SQLAlchemy 1.4 quotes the whole URL when it cannot parse it; a driver might echo the
    # password as written.
    conf("cwd", ORACLE.replace("tiger", password.replace("%", "%%")))

    def fail(*args, **kwargs):
        url = engines[0][0] if engines else args[0]
        raise ValueError(f"Could not parse rfc1738 URL from string '{url}' ({password})")

    if failing_step == "create_engine":
        monkeypatch.setattr(precuro.fetching, "create_engine", fail)
    else:
        engines.log_on = fail
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert output(capsys) == [
        CONNECT_ERROR + "Could not parse rfc1738 URL from string "
        "'oracle+cx_oracle://scott:***@db.example.org:1521/ORCLPDB1' (***)"
    ]


def test_an_empty_password_hides_nothing(conf, engines, capsys):
    conf("cwd", ORACLE.replace("tiger", ""))

    def refused():
        raise RuntimeError("ORA-01017: invalid username/password; logon denied")

    engines.log_on = refused
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert output(capsys) == [CONNECT_ERROR + "ORA-01017: invalid username/password; logon denied"]


@pytest.mark.parametrize("failing_step", ["create_engine", "raw_connection"])
def test_failed_log_on_prints_only_the_error(conf, engines, capsys, monkeypatch, failing_step):
    conf("cwd", ORACLE)

    def fail(*args, **kwargs):
        raise RuntimeError("ORA-12541: TNS:no listener")

    if failing_step == "create_engine":
        monkeypatch.setattr(precuro.fetching, "create_engine", fail)
    else:
        engines.log_on = fail
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    assert output(capsys) == [CONNECT_ERROR + "ORA-12541: TNS:no listener"]


def test_interrupt_during_log_on_is_not_swallowed(conf, engines, capsys):
    conf("cwd", ORACLE)

    def interrupted():
        raise KeyboardInterrupt

    engines.log_on = interrupted
    with pytest.raises(KeyboardInterrupt):
        precuro.fetching.conn_to_Oracle("orcl")
    assert output(capsys) == []


def test_real_driver_against_closed_port(conf, capsys):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf("cwd", ORACLE.replace("db.example.org", "127.0.0.1").replace("1521", str(port)))
    assert precuro.fetching.conn_to_Oracle("orcl") is None
    # One message; SQLAlchemy 1.4's error text spans two lines of its own.
    out = capsys.readouterr().out
    assert out.startswith(CONNECT_ERROR) and len(out) > len(CONNECT_ERROR) + 1
    assert "connected" not in out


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
