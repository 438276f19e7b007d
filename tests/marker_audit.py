"""A check of the test groups: ``python -m pytest -p marker_audit [ARGS...]``.

conftest.py puts each test into the groups ``mariadb`` and ``subprocess`` by what
its code reaches (see ``pytest_collection_modifyitems`` there). This plugin
watches what each test really starts, in its set-up, its call and its
tear-down, and fails a test that starts a child Python (``subprocess``,
``multiprocessing``, Dask's process pool, a ``LocalCluster`` of processes) without
the marker ``subprocess``, or a MariaDB server without the marker ``mariadb``. The
terminal summary also names the tests marked ``subprocess`` that started no
child Python. (A server is started once, by the first test of the session that
asks for it: the group ``mariadb`` is every test that asks.) A child Python that starts a server itself (``scripts/sample_mysql.py``)
is seen as a child Python only.
"""

import multiprocessing.process
import os
import shutil
import subprocess

import pytest

SERVER_PROGRAMS = {"mariadbd", "mysqld", "mariadb-install-db", "mysql_install_db"}

_started = []  # what the current test started: "python", "mariadb" or "other"
_unstarted = []  # tests marked subprocess that started no child Python


def _kind(program):
    program = os.fsdecode(program)
    name = os.path.basename(program)
    if name in SERVER_PROGRAMS:
        return "mariadb"
    if name.startswith("python"):
        return "python"
    path = program if os.sep in program else shutil.which(program)
    try:
        with open(path, "rb") as f:
            first_line = f.readline(200)
    except (OSError, TypeError):
        return "other"
    # A script run by a Python: a console script such as precuro.
    return "python" if first_line.startswith(b"#!") and b"python" in first_line else "other"


_execute_child = subprocess.Popen._execute_child  # type: ignore[attr-defined]
_process_start = multiprocessing.process.BaseProcess.start


def _watched_execute_child(self, args, executable, *rest, **kwargs):
    program = executable or (args if isinstance(args, (str, bytes, os.PathLike)) else args[0])
    _started.append(_kind(program))
    return _execute_child(self, args, executable, *rest, **kwargs)


def _watched_process_start(self):
    _started.append("python")
    return _process_start(self)


def pytest_configure(config):
    subprocess.Popen._execute_child = _watched_execute_child  # type: ignore[attr-defined]
    multiprocessing.process.BaseProcess.start = _watched_process_start  # type: ignore[method-assign]


def pytest_unconfigure(config):
    subprocess.Popen._execute_child = _execute_child  # type: ignore[attr-defined]
    multiprocessing.process.BaseProcess.start = _process_start  # type: ignore[method-assign]


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    del _started[:]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    if call.when != "teardown":
        return
    report = outcome.get_result()
    missing = []
    for kind, marker in (("python", "subprocess"), ("mariadb", "mariadb")):
        marked = item.get_closest_marker(marker) is not None
        if kind in _started and not marked:
            missing.append(
                f"it started {_started.count(kind)} {'child Python' if kind == 'python' else 'MariaDB program'}(s) without the marker {marker!r}"
            )
        elif marked and kind == "python" and kind not in _started:
            _unstarted.append(item.nodeid)
    if missing and report.passed:
        report.outcome = "failed"
        report.longrepr = "marker audit: " + "; ".join(missing)


def pytest_terminal_summary(terminalreporter):
    if _unstarted:
        terminalreporter.write_line(
            f"marker audit: {len(_unstarted)} test(s) marked 'subprocess' started no child Python "
            "(skipped, or stopped before the child):"
        )
        for nodeid in _unstarted:
            terminalreporter.write_line(f"  {nodeid}")
