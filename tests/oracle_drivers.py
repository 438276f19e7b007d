"""The Oracle drivers precuro logs on with, for the tests that run once with each one installed here.

cx_Oracle is used wherever it can be imported, python-oracledb otherwise. ``use`` makes both
modules take the one asked for, and stands in for the loading of the Oracle Client libraries,
so that what a test sees does not depend on whether this machine has them: by default they are
nowhere, and python-oracledb runs thin, as on a machine without Oracle software.
"""

import importlib
import importlib.util
import sys

import pytest
import sqlalchemy

INSTALLED = [name for name in ("cx_Oracle", "oracledb") if importlib.util.find_spec(name) is not None]

# SQLAlchemy took python-oracledb in with 2.0; precuro.fetching logs on through SQLAlchemy.
WITH_DIALECT = [name for name in INSTALLED if name == "cx_Oracle" or int(sqlalchemy.__version__.split(".")[0]) >= 2]

DIALECTS = {"cx_Oracle": "oracle+cx_oracle", "oracledb": "oracle+oracledb"}

NO_LIBRARIES = (
    'DPI-1047: Cannot locate a 64-bit Oracle Client library: "libclntsh.so: cannot open '
    'shared object file: No such file or directory"'
)


def thin_hint(section):
    return (
        "python-oracledb tried thin mode, which reaches Oracle Database 12.1 and later. An older "
        "server needs thick mode: install Oracle Instant Client and set ORACLE_CLIENT_LIB in section "
        f"[{section}] of default.conf to its folder, or put the folder on LD_LIBRARY_PATH before "
        "Python starts."
    )


def unloadable_hint(error):
    return (
        "python-oracledb tried thin mode, which reaches Oracle Database 12.1 and later, as the Oracle "
        f"Client libraries found on LD_LIBRARY_PATH or in ORACLE_HOME failed to load: {error}\nAn older "
        "server needs thick mode: once they load, it is used in a new Python process."
    )


def thick_hint(section, libraries):
    return (
        f"python-oracledb tried thick mode, with the Oracle Client libraries {libraries}; it loads them, "
        "or fails to, once per process. Thin mode needs no client libraries and reaches Oracle Database "
        f"12.1 and later: use it in a new Python process, without ORACLE_CLIENT_LIB in section [{section}] "
        "and without the libraries on LD_LIBRARY_PATH or in ORACLE_HOME."
    )


INSTANT_CLIENT = "/opt/oracle/instantclient_21_12"
FOUND = "found on LD_LIBRARY_PATH or in ORACLE_HOME"
CONFIGURED = f"of ORACLE_CLIENT_LIB = '{INSTANT_CLIENT}' in section [{{section}}]"

# How python-oracledb chooses its mode for a log-on: the section's setting; the folders on
# LD_LIBRARY_PATH (None: not set), each with the files it holds; the files in
# $ORACLE_HOME/lib (None: ORACLE_HOME not set); where the stand-in finds loadable libraries
# (None: the system's search); whether the process runs thick already; the calls of
# init_oracle_client; what a failed log-on then adds to its error, for the section.
MODE_CASES = [
    pytest.param("", None, None, set(), False, [], thin_hint, id="nothing-found-thin"),
    pytest.param(
        "", [["libclntshcore.so.19.1"], []], [], set(), False, [], thin_hint, id="folders-without-the-library-thin"
    ),
    pytest.param(
        "",
        [[], ["libclntsh.so"]],
        None,
        {None},
        False,
        [{}],
        lambda section: thick_hint(section, FOUND),
        id="on-ld-library-path-thick",
    ),
    pytest.param(
        "",
        None,
        ["libclntsh.so.19.1"],
        {None},
        False,
        [{}],
        lambda section: thick_hint(section, FOUND),
        id="versioned-in-oracle-home-thick",
    ),
    pytest.param(
        "",
        [["libclntsh.so"]],
        None,
        set(),
        False,
        [{}],
        lambda section: unloadable_hint(NO_LIBRARIES),
        id="found-but-failing-to-load-thin",
    ),
    pytest.param(
        f"ORACLE_CLIENT_LIB = {INSTANT_CLIENT}\n",
        [["libclntsh.so"]],
        None,
        {INSTANT_CLIENT, None},
        False,
        [{"lib_dir": INSTANT_CLIENT}],
        lambda section: thick_hint(section, CONFIGURED.format(section=section)),
        id="configured-folder-first-thick",
    ),
    pytest.param("ORACLE_CLIENT_LIB =\n", None, None, set(), False, [], thin_hint, id="empty-setting-means-none"),
    pytest.param(
        f"ORACLE_CLIENT_LIB = {INSTANT_CLIENT}\n",
        None,
        None,
        set(),
        True,
        [],
        lambda section: thick_hint(section, "this process had already loaded"),
        id="process-already-thick",
    ),
]


def lay_out_search_path(tmp_path, monkeypatch, ld_folders, home_files):
    """LD_LIBRARY_PATH and ORACLE_HOME as a MODE_CASES row has them, in folders under tmp_path."""

    def folder(path, files):
        path.mkdir(parents=True)
        for name in files:
            (path / name).write_bytes(b"")
        return str(path)

    if ld_folders is not None:
        monkeypatch.setenv(
            "LD_LIBRARY_PATH", ":".join(folder(tmp_path / "ld" / str(i), files) for i, files in enumerate(ld_folders))
        )
    if home_files is not None:
        folder(tmp_path / "oracle_home" / "lib", home_files)
        monkeypatch.setenv("ORACLE_HOME", str(tmp_path / "oracle_home"))


class ClientLibraries:
    """A driver's init_oracle_client and is_thin_mode: the libraries load from the places in
    ``found`` (None for the system's library search path, else a lib_dir), after which the
    process runs thick. Keeps the keyword arguments of every call."""

    def __init__(self, module):
        self.module = module
        self.found = set()
        self.thin = True
        self.calls = []

    def init_oracle_client(self, **kwargs):
        self.calls.append(kwargs)
        if kwargs.get("lib_dir") not in self.found:
            raise self.module.DatabaseError(NO_LIBRARIES)
        self.thin = False

    def is_thin_mode(self):
        return self.thin


class Driver:
    def __init__(self, name, module, client):
        self.name, self.module, self.client = name, module, client
        self.dialect = DIALECTS[name]

    def notes(self, section):
        """What a failed log-on adds to the driver's error while no client libraries are found:
        the thin mode it tried, for python-oracledb; nothing for cx_Oracle."""
        return [thin_hint(section)] if self.name == "oracledb" else []


def use(name, monkeypatch):
    """Makes precuro take the driver ``name`` from here on: fetching imports it at each log-on,
    so cx_Oracle is hidden for python-oracledb; dualsource.orcl is the caller's to rebind."""
    module = importlib.import_module(name)
    if name == "oracledb":
        monkeypatch.setitem(sys.modules, "cx_Oracle", None)
    for variable in ("LD_LIBRARY_PATH", "ORACLE_HOME"):
        monkeypatch.delenv(variable, raising=False)
    client = ClientLibraries(module)
    monkeypatch.setattr(module, "init_oracle_client", client.init_oracle_client)
    if hasattr(module, "is_thin_mode"):
        monkeypatch.setattr(module, "is_thin_mode", client.is_thin_mode)
    return Driver(name, module, client)
