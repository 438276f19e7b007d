"""The package frame: what each module binds, and how its functions take their arguments."""

import configparser
import datetime
import gzip
import importlib
import importlib.util
import inspect
import json
import os
import pickle
import pydoc
import subprocess
import sys

import numpy
import pandas
import pymysql
import pytest
import sqlalchemy

import oracle_drivers
import precuro.cleaning
import precuro.dualsource
import precuro.fetching

MODULES = {
    "precuro.fetching": precuro.fetching,
    "precuro.dualsource": precuro.dualsource,
    "precuro.cleaning": precuro.cleaning,
}

REQUIRED = "<required>"
AT_IMPORT = "<computed at import>"

# Every exported function, in module order.
FUNCTIONS = {
    "precuro.fetching": [
        "conn_to_Oracle",
        "timeseries_info",
        "load_Oracle_data_daily",
        "load_Oracle_data_resistivity_year",
        "load_Oracle_data_water_year",
        "fetching_data",
        "fetching_dialog",
        "fetching_dialog_zq",
        "inventory",
        "availability",
    ],
    "precuro.dualsource": [
        "conn_to_Oracle",
        "conn_to_MySQL",
        "timeseries_info",
        "load_Oracle_data_daily",
        "load_Oracle_data_resistivity_year",
        "load_Oracle_data_water_year",
        "fetching_data",
        "fetching_dialog",
        "inventory",
        "availability",
    ],
    "precuro.cleaning": ["split_lines", "concat_df", "remove_steps_v2", "on_grid", "gaps"],
}


def declared(entry):
    """(name, default) of one parameter of a module's `_signatures`: the one
    declaration of each function's parameters, which the stubs and the README
    are held against in test_signatures.py."""
    if len(entry) == 1:
        return entry[0], REQUIRED
    if len(entry) == 3:  # (name, value computed at import, its description)
        return entry[0], AT_IMPORT
    return entry


# Every exported function with its parameters and defaults, as declared, and how many
# of them a call may give by position: those before the "*" entry, when there is one.
SIGNATURES = {
    module + "." + name: [declared(entry) for entry in MODULES[module]._signatures[name] if entry != ("*",)]
    for module, names in FUNCTIONS.items()
    for name in names
}
POSITIONAL = {
    module + "." + name: [entry[0] for entry in MODULES[module]._signatures[name]].index("*")
    if ("*",) in MODULES[module]._signatures[name]
    else len(MODULES[module]._signatures[name])
    for module, names in FUNCTIONS.items()
    for name in names
}


# Arguments these functions run to completion on. The others need a database;
# for them a call that got past argument binding is shown by the function
# body reaching for one of its module's imports (see assert_binds).
def one_sample():
    """A fetched frame of one minute sample."""
    return pandas.DataFrame(
        {"STATIONID": ["37005h"], "ITEMID": ["4112"], "OBSVALUE": numpy.array([1.0], dtype="float32")},
        index=pandas.DatetimeIndex(["2020-01-01"], name="STARTDATE"),
    )


VALID_ARGUMENTS = {
    "precuro.fetching.conn_to_Oracle": lambda: {"db": "nowhere"},
    "precuro.cleaning.on_grid": lambda: {"df": one_sample(), "data_type": "分钟值", "wide": False},
    "precuro.cleaning.gaps": lambda: {"df": one_sample(), "data_type": "分钟值"},
    "precuro.fetching.fetching_dialog_zq": lambda: {},
    "precuro.cleaning.split_lines": lambda: {
        "df": pandas.DataFrame({"startdate": [pandas.Timestamp("2020-01-01")], "obsvalue": ["1 2"]}),
        "sample_by_seconds": 60,
    },
    "precuro.cleaning.concat_df": lambda: {
        "df_1": pandas.DataFrame({"a": [1.0]}),
        "df_2": pandas.DataFrame({"a": [2.0]}),
    },
    "precuro.cleaning.remove_steps_v2": lambda: {
        "df": pandas.DataFrame({"a": [1.0, 2.0, 4.0]}),
        "remove_peaks_steps": {},
    },
}


@pytest.fixture(autouse=True)
def no_configuration(tmp_path, monkeypatch):
    """conn_to_Oracle finds no default.conf, wherever a call reaches it."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))


def function(qualname):
    module, name = qualname.rsplit(".", 1)
    return getattr(MODULES[module], name)


def arguments(qualname):
    """A value for every parameter of the function, by name."""
    if qualname in VALID_ARGUMENTS:
        return VALID_ARGUMENTS[qualname]()
    return {name: 1 if name == "period" else object() for name, _ in SIGNATURES[qualname]}


class BodyReached(Exception):
    pass


class Tripwire:
    """Stands in for every import of a module: the first use raises BodyReached."""

    def __getattr__(self, name):
        raise BodyReached(name)

    def __call__(self, *args, **kwargs):
        raise BodyReached("call")


IMPORTED_NAMES = ("configparser", "dt", "gzip", "sys", "os", "np", "pd", "create_engine", "orcl", "pymysql", "tsc")


def assert_binds(qualname, args, kwargs):
    """The call gets past argument binding and into the function body."""
    func = function(qualname)
    if qualname in VALID_ARGUMENTS:
        func(*args, **kwargs)
        return
    module = MODULES[qualname.rsplit(".", 1)[0]]
    with pytest.MonkeyPatch.context() as mp:
        for name in IMPORTED_NAMES:
            if hasattr(module, name):
                mp.setattr(module, name, Tripwire())
        with pytest.raises(BodyReached):
            func(*args, **kwargs)


def documented_default(default):
    """fetching_dialog's defaults are datetimes, which a signature line cannot
    hold: it states them in words, as a text in angle brackets."""
    if default is inspect.Parameter.empty:
        return REQUIRED
    if isinstance(default, str) and default.startswith("<the moment of import"):
        return AT_IMPORT
    return default


def documented_signature(func, positional):
    """Parameter names and default values as inspect.signature reads them
    from the docstring's signature line; the first ``positional`` of them may be
    given by position, the rest by name only."""
    sig = inspect.signature(func)
    for i, p in enumerate(sig.parameters.values()):
        want = inspect.Parameter.POSITIONAL_OR_KEYWORD if i < positional else inspect.Parameter.KEYWORD_ONLY
        assert p.kind is want, p
    return [(p.name, documented_default(p.default)) for p in sig.parameters.values()]


@pytest.mark.parametrize(
    "module, expected",
    [
        (
            "precuro.fetching",
            ["configparser", "dt", "gzip", "sys", "os", "np", "pd", "create_engine", "tsc"],
        ),
        ("precuro.dualsource", ["configparser", "dt", "gzip", "sys", "orcl", "np", "pd", "pymysql", "tsc"]),
        ("precuro.cleaning", ["np", "pd"]),
    ],
)
def test_module_namespace_in_order(module, expected):
    names = [name for name in vars(MODULES[module]) if not name.startswith("_")]
    assert names == expected + FUNCTIONS[module]


@pytest.mark.parametrize("module", MODULES)
def test_star_import_gives_the_functions(module):
    assert MODULES[module].__all__ == FUNCTIONS[module]
    scope = {}
    exec(f"from {module} import *", scope)
    assert sorted(name for name in scope if name != "__builtins__") == sorted(FUNCTIONS[module])


@pytest.mark.parametrize("module", MODULES)
def test_help_opens_with_what_the_module_is_for(module):
    lines = pydoc.plain(pydoc.render_doc(MODULES[module])).splitlines()
    name = lines.index("NAME")
    summary = lines[name + 1].strip()
    assert summary.startswith(module + " - ") and len(summary) > len(module) + 20, lines[:5]


def test_package_offers_only_its_own_names(tmp_path):
    script = "import json, precuro\nprint(json.dumps([n for n in dir(precuro) if not n.startswith('_')]))\n"
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [
        "RequestError",
        "UnknownName",
        "plot",
        "plot_availability",
        "refusals",
        "set_refusals",
    ]


@pytest.mark.parametrize(
    "module, name, expected",
    [
        ("precuro.fetching", "configparser", configparser),
        ("precuro.fetching", "dt", datetime),
        ("precuro.fetching", "gzip", gzip),
        ("precuro.fetching", "sys", sys),
        ("precuro.fetching", "os", os),
        ("precuro.fetching", "np", numpy),
        ("precuro.fetching", "pd", pandas),
        ("precuro.fetching", "create_engine", sqlalchemy.create_engine),
        ("precuro.fetching", "tsc", precuro.cleaning),
        ("precuro.dualsource", "configparser", configparser),
        ("precuro.dualsource", "dt", datetime),
        ("precuro.dualsource", "gzip", gzip),
        ("precuro.dualsource", "sys", sys),
        # cx_Oracle where it is installed, else python-oracledb
        ("precuro.dualsource", "orcl", importlib.import_module(oracle_drivers.INSTALLED[0])),
        ("precuro.dualsource", "np", numpy),
        ("precuro.dualsource", "pd", pandas),
        ("precuro.dualsource", "pymysql", pymysql),
        ("precuro.dualsource", "tsc", precuro.cleaning),
        ("precuro.cleaning", "np", numpy),
        ("precuro.cleaning", "pd", pandas),
    ],
)
def test_module_binds_the_object_itself(module, name, expected):
    assert getattr(MODULES[module], name) is expected


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_function_belongs_to_its_module(qualname):
    module, name = qualname.rsplit(".", 1)
    func = function(qualname)
    assert func.__module__ == module
    assert func.__name__ == name


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_function_is_a_builtin_of_its_module(qualname):
    """repr, help() and pickles name the module, as for a C extension's own
    functions, never the record pybind11 keeps of the function."""
    module, name = qualname.rsplit(".", 1)
    func = function(qualname)
    assert repr(func) == f"<built-in function {name}>"
    assert func.__qualname__ == name
    assert func.__self__ is MODULES[module]
    # help(): the signature first (Python 3.13 spreads a long one over several
    # lines), and no word of pybind11's record ("method of pybind11_builtins...").
    rendered = pydoc.plain(pydoc.render_doc(func))
    assert rendered.splitlines()[2].startswith(name + "("), rendered
    assert "pybind11" not in rendered, rendered
    # Pickled by reference: the module and the name, nothing to evaluate.
    assert func.__reduce__() == name
    assert pickle.loads(pickle.dumps(func)) is func


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_documented_parameters_and_defaults(qualname):
    documented = documented_signature(function(qualname), POSITIONAL[qualname])
    expected = SIGNATURES[qualname]
    assert [name for name, _ in documented] == [name for name, _ in expected]
    for (name, got), (_, want) in zip(documented, expected):
        if want is AT_IMPORT:
            assert got is AT_IMPORT, name
        else:
            # type first: False must not pass for 0, nor True for 1
            assert (type(got), got) == (type(want), want), name


@pytest.mark.parametrize("qualname", SIGNATURES)
def test_every_parameter_binds_by_name_and_position(qualname):
    names = [name for name, _ in SIGNATURES[qualname]]
    required = [name for name, default in SIGNATURES[qualname] if default is REQUIRED]
    values = arguments(qualname)
    assert_binds(qualname, (), values)
    assert_binds(qualname, (), {name: values[name] for name in required})
    # the first i parameters by position, the rest by name: binds for every i
    # up to the keyword-only ones, and only in the stated order
    positional = POSITIONAL[qualname]
    for i in range(positional + 1):
        values = arguments(qualname)
        assert_binds(qualname, [values[n] for n in names[:i]], {n: values[n] for n in names[i:]})
    if positional < len(names):  # a keyword-only parameter given by position: Python's TypeError
        values = arguments(qualname)
        with pytest.raises(TypeError, match="positional argument"):
            function(qualname)(*[values[n] for n in names[: positional + 1]])


@pytest.mark.parametrize(
    "qualname, accepted",
    [
        ("precuro.fetching.load_Oracle_data_resistivity_year", True),
        ("precuro.dualsource.load_Oracle_data_resistivity_year", False),
    ],
)
def test_resistivity_year_date_0_by_name(qualname, accepted):
    if accepted:
        assert_binds(qualname, [object()], {"date_0": "20100101"})
    else:
        with pytest.raises(TypeError):
            function(qualname)(object(), date_0="20100101")


def test_fetching_dialog_zq_returns_none():
    assert precuro.fetching.fetching_dialog_zq() is None


@pytest.mark.parametrize(
    "module, loaded",
    [
        # precuro._messages: the logger's default handler, installed with the package.
        ("precuro", ["precuro", "precuro._messages"]),
        ("precuro.cleaning", ["precuro", "precuro._messages", "precuro.cleaning"]),
        ("precuro.fetching", ["precuro", "precuro._messages", "precuro.cleaning", "precuro.fetching"]),
        ("precuro.dualsource", ["precuro", "precuro._messages", "precuro.cleaning", "precuro.dualsource"]),
    ],
)
def test_import_loads_only_what_it_needs_and_prints_nothing(module, loaded, tmp_path):
    script = (
        "import importlib, json, sys\n"
        f"importlib.import_module({module!r})\n"
        "print(json.dumps(sorted(m for m in sys.modules if m.split('.')[0] == 'precuro')))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout == json.dumps(loaded) + "\n"


@pytest.mark.parametrize("driver", oracle_drivers.INSTALLED)
def test_dualsource_binds_cx_oracle_where_it_imports_else_python_oracledb(driver, tmp_path):
    hidden = oracle_drivers.INSTALLED[: oracle_drivers.INSTALLED.index(driver)]
    script = (
        "import sys\n"
        f"for name in {hidden!r}:\n"
        "    sys.modules[name] = None  # as if not installed\n"
        "from precuro import dualsource\n"
        "print(dualsource.orcl.__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout == driver + "\n"


def load_outside_package(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_fetching_outside_its_package_fails_to_import(capsys):
    with pytest.raises(ImportError) as exc:
        load_outside_package("fetching", precuro.fetching.__file__)
    chain, error = [], exc.value
    while error is not None:
        chain.append(str(error))
        error = error.__cause__ or error.__context__
    assert any("relative import" in message for message in chain), chain
    # the failed load leaves the module in the package working
    assert precuro.fetching.conn_to_Oracle("db") is None
    assert capsys.readouterr().out.splitlines()[0] == "数据库配置文件不存在或缺少配置项，请检查并配置 default.conf"


def test_cleaning_loaded_under_another_name_leaves_the_package_module_in_charge(monkeypatch):
    foreign = load_outside_package("cleaning", precuro.cleaning.__file__)
    assert foreign is not precuro.cleaning
    concatenated = []

    def recording_concat(frames):
        concatenated.append(frames)
        return pandas.concat(frames)

    monkeypatch.setattr(precuro.cleaning, "pd", type("pd", (), {"concat": staticmethod(recording_concat)}))
    precuro.cleaning.concat_df(pandas.DataFrame({"a": [1]}), pandas.DataFrame({"a": [2]}))
    assert len(concatenated) == 1


def test_version_is_the_installed_distributions():
    import importlib.metadata

    import precuro

    assert precuro.__version__ == importlib.metadata.version("precuro")
