"""No message or exception of the connection functions shows what default.conf holds.

configparser quotes the raw value in its interpolation errors and the offending line in its
parse errors; either may be a password. The connection functions name the file, the
section and the key, or the file and the line, instead, and keep the error's class.
"""

import configparser
import traceback
import types

import pytest

from precuro import dualsource, fetching

SECRET = ("Zq7", "SecretTail")  # neither half may be shown, whatever sits between them

CONF = """\
[orcl]
HOST = db.example
PORT = 1521
USERNAME = reader
PASSWORD = {password}
TNSNAME = ORCL
"""
BAD_VALUE = "Bad value of option 'password' in section 'orcl' of 'default.conf': "

# A password that interpolation refuses: the interpolating parsers fail on it, the literal
# one (conn_to_MySQL) reads it as written.
INTERPOLATION_FAULTS = [
    pytest.param(
        "Zq7%(x)sSecretTail",
        configparser.InterpolationMissingOptionError,
        BAD_VALUE + "a reference '%(name)s' names no option",
        id="unknown-reference",
    ),
    pytest.param(
        "Zq7%SecretTail",
        configparser.InterpolationSyntaxError,
        BAD_VALUE + "'%' must be followed by '%' or '(', as in '%%' or '%(name)s'",
        id="lone-percent",
    ),
    pytest.param(
        "Zq7%(pass",
        configparser.InterpolationSyntaxError,
        BAD_VALUE + "'%' must be followed by '%' or '(', as in '%%' or '%(name)s'",
        id="unclosed-reference",
    ),
    pytest.param(
        "Zq7SecretTail%(password)s",
        configparser.InterpolationDepthError,
        BAD_VALUE + "references '%(name)s' nest too deep or refer back to themselves",
        id="self-reference",
    ),
]

# A file every parser refuses while reading it.
PARSE_FAULTS = [
    pytest.param(
        "PASSWORD = Zq7SecretTail\n" + CONF.format(password="x"),
        configparser.MissingSectionHeaderError,
        "File contains no section headers.\nfile: 'default.conf', line: 1",
        id="setting-before-any-section",
    ),
    pytest.param(
        CONF.replace("PASSWORD = {password}", "PASSWORD Zq7SecretTail"),
        configparser.ParsingError,
        "Source contains parsing errors: 'default.conf'\n\t[line  5]",
        id="line-without-delimiter",
    ),
    pytest.param(
        CONF.replace("[orcl]\n", "[orcl]\n  Zq7SecretTail\n").format(password="x") + "Zq7\n",
        configparser.ParsingError,
        "Source contains parsing errors: 'default.conf'\n\t[line  2]\n\t[line  8]",
        id="continuation-of-nothing-and-a-stray-word",
    ),
]

CONNECTED = "the connection"


def unreachable(*args, **kwargs):
    raise AssertionError("logged on despite a faulty configuration")


@pytest.fixture
def conf(tmp_path, monkeypatch):
    """write(text) makes ./default.conf; there is no ~/.precu/default.conf. The drivers log
    on nowhere: pymysql.connect keeps its keyword arguments in write.mysql_calls."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    mysql_calls = []

    def mysql_connect(**kwargs):
        mysql_calls.append(kwargs)
        return CONNECTED

    monkeypatch.setattr(fetching, "create_engine", unreachable)
    monkeypatch.setattr(dualsource, "orcl", types.SimpleNamespace(makedsn=lambda *args: "dsn", connect=unreachable))
    monkeypatch.setattr(dualsource, "pymysql", types.SimpleNamespace(connect=mysql_connect))

    def write(text):
        (tmp_path / "default.conf").write_text(text, encoding="utf-8")

    write.mysql_calls = mysql_calls
    return write


FUNCTIONS = {
    "fetching.conn_to_Oracle": lambda: fetching.conn_to_Oracle("orcl"),
    "dualsource.conn_to_Oracle": lambda: dualsource.conn_to_Oracle("orcl"),
    "dualsource.conn_to_MySQL": lambda: dualsource.conn_to_MySQL("orcl"),
}


def assert_hidden(text):
    for part in SECRET:
        assert part not in text


def assert_shows_no_secret(error):
    """Nothing an exception can show holds the secret: its message, args and attributes, and
    the traceback a program prints, with any exception chained to it."""
    assert error.__context__ is None and error.__cause__ is None
    printed = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    assert_hidden(printed + repr(error) + repr(error.args) + repr(vars(error)))


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("text, error_class, message", PARSE_FAULTS)
def test_parse_errors_name_the_file_and_lines_only(conf, capsys, function, text, error_class, message):
    conf(text)
    with pytest.raises(configparser.Error) as error_info:
        FUNCTIONS[function]()
    error = error_info.value
    assert type(error) is error_class
    assert_shows_no_secret(error)
    assert str(error) == message
    assert error.source == "default.conf"
    if error_class is configparser.MissingSectionHeaderError:
        assert error.lineno == 1
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("password, error_class, message", INTERPOLATION_FAULTS)
def test_fetching_prints_interpolation_errors_without_the_value(conf, capsys, password, error_class, message):
    conf(CONF.format(password=password))
    assert fetching.conn_to_Oracle("orcl") is None
    assert capsys.readouterr() == ("连接数据库时发生错误， " + message + "\n", "")


@pytest.mark.parametrize("password, error_class, message", INTERPOLATION_FAULTS)
def test_dualsource_raises_interpolation_errors_without_the_value(conf, capsys, password, error_class, message):
    conf(CONF.format(password=password))
    with pytest.raises(configparser.Error) as error_info:
        dualsource.conn_to_Oracle("orcl")
    error = error_info.value
    assert type(error) is error_class
    assert_shows_no_secret(error)
    assert (str(error), error.args, error.section, error.option) == (message, (message,), "orcl", "password")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("password, error_class, message", INTERPOLATION_FAULTS)
def test_mysql_reads_the_same_password_literally_and_shows_nothing(conf, capsys, password, error_class, message):
    conf(CONF.format(password=password))
    assert dualsource.conn_to_MySQL("orcl") == CONNECTED
    assert [call["password"] for call in conf.mysql_calls] == [password]
    assert capsys.readouterr() == ("", "")
