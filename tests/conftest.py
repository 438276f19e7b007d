"""Fixtures shared by the test session; test modules use them by name, without importing them."""

import atexit
import contextlib
import datetime as dt
import functools
import inspect
import os
import sys
import threading
import types

import pytest

import mariadb_server
from archive_fixtures import stored_tables
from precuro import archive, dualsource, fetching
from read_roads import ROADS

TESTS = os.path.dirname(os.path.abspath(__file__))

# The groups a contributor can leave out (registered in pyproject.toml; the quick selection
# of `bash scripts/dev quick` leaves out all three), given here by what a test's code
# reaches: the test, the fixtures of tests/ it uses (also those it asks for by name, with
# request.getfixturevalue), its parameters that are functions of tests/, and the functions
# and classes of tests/ that any of these name, at any depth. A new test falls into its
# groups by itself.
# - mariadb: the test uses the session's private MariaDB server: it asks for the `mariadb`
#   fixture, or its code names that fixture (a request by name, perhaps for some of its
#   cases only: all are in the group), or it uses a fixture that asks for the server for
#   some of its parameters (`params=["archive", "mariadb"]`) with one of those.
# - subprocess: the test starts a child Python; its code names `sys.executable` (a child
#   interpreter, or a console script such as `precuro` beside it), Dask's `LocalCluster`
#   (worker processes) or Dask's "processes" scheduler (also as a parameter's value).
# - slow: marked by hand where each such test is defined, with the reason.
# A test that starts a child Python or a server in a way these rules miss is marked by
# hand; `python -m pytest -p marker_audit` fails such a test (tests/marker_audit.py).
CHILD_PYTHON_NAMES = {"executable", "LocalCluster", "processes"}
SERVER_FIXTURE = "mariadb"


def _of_tests(obj):
    """Whether `obj` (a function, class or module) is defined in a file of tests/."""
    if inspect.isclass(obj):
        obj = sys.modules.get(obj.__module__)
    path = getattr(obj, "__file__", None) or getattr(getattr(obj, "__code__", None), "co_filename", None)
    return path is not None and os.path.dirname(os.path.abspath(path)) == TESTS


@functools.cache
def _code_names(code):
    """The names (globals, attributes) and the texts in `code` and in the code nested in it
    (functions, lambdas, comprehensions)."""
    names, texts, codes = set(), set(), [code]
    while codes:
        code = codes.pop()
        names.update(code.co_names)
        for const in code.co_consts:
            if isinstance(const, str):
                texts.add(const)
            elif isinstance(const, types.CodeType):
                codes.append(const)
    return names, texts


def _helpers(names, namespace, modules=True):
    """The functions of tests/ that `names` name in `namespace`: functions, the methods of
    classes, and (one level down) the functions of modules of tests/."""
    for name in names & namespace.keys():
        value = namespace[name]
        if not _of_tests(value):
            continue
        if inspect.isfunction(value):
            yield value
        elif inspect.isclass(value):
            yield from (v for v in vars(value).values() if inspect.isfunction(v))
        elif isinstance(value, types.ModuleType) and modules:
            yield from _helpers(names, vars(value), modules=False)


@functools.cache
def _scan(function):
    """The names and texts in the code of `function`, and the helpers of tests/ it names."""
    names, texts = _code_names(function.__code__)
    return names, texts, tuple(_helpers(names, function.__globals__))


def _fixture_definitions(item, name):
    """The definitions of tests/ of the fixture `name` as `item` sees it."""
    manager = item.session._fixturemanager
    try:
        definitions = manager.getfixturedefs(name, item)  # pytest 8 and later
    except AttributeError:
        definitions = manager.getfixturedefs(name, item.nodeid)  # pytest 7
    return [d for d in definitions or () if inspect.isfunction(d.func) and _of_tests(d.func)]


def _reached(item):
    """The names and texts in the code `item` reaches, its parameters, and the parametrized
    fixtures it uses with its parameter of each (their own code is left out: which
    parameter the test has decides what they do)."""
    names, texts, seen, parametrized = set(), set(), set(), []
    params = getattr(item, "callspec", None)
    params = params.params if params is not None else {}
    functions = [item.function] + [v for v in params.values() if inspect.isfunction(v) and _of_tests(v)]
    fixtures = list(item.fixturenames)
    while functions or fixtures:
        if fixtures:
            for definition in _fixture_definitions(item, fixtures.pop()):
                if definition not in seen:
                    seen.add(definition)
                    fixtures += list(definition.argnames)
                    if definition.params is None:
                        functions.append(definition.func)
                    else:
                        parametrized.append((definition, params.get(definition.argname)))
            continue
        function = functions.pop()
        if function in seen:
            continue
        seen.add(function)
        found_names, found_texts, helpers = _scan(function)
        names |= found_names
        texts |= found_texts
        functions.extend(helpers)
        # Fixtures asked for by name: request.getfixturevalue("cluster").
        fixtures += [t for t in found_texts if t.isidentifier()]
    return names, texts, params, parametrized


def pytest_collection_modifyitems(config, items):
    for item in items:
        if not isinstance(item, pytest.Function):
            continue
        names, texts, params, parametrized = _reached(item)
        texts |= {v for v in params.values() if isinstance(v, str)}
        server = SERVER_FIXTURE in item.fixturenames or SERVER_FIXTURE in texts
        for definition, param in parametrized:
            fixture_names, fixture_texts = _code_names(definition.func.__code__)
            # A child Python the fixture may start for any of its parameters counts.
            names |= fixture_names
            texts |= fixture_texts
            if SERVER_FIXTURE in fixture_texts and SERVER_FIXTURE in str(param):
                server = True
        if not (names | texts).isdisjoint(CHILD_PYTHON_NAMES):
            item.add_marker(pytest.mark.subprocess)
        if server:
            item.add_marker(pytest.mark.mariadb)


@pytest.fixture(scope="session", autouse=True)
def private_cache(tmp_path_factory):
    """The cache folder of every test and of every process a test starts: a temporary one.

    A test that opens the default archive (``archive.connect()``) builds it here once per
    session; none reads or writes the user's own cache.
    """
    folder = tmp_path_factory.mktemp("cache")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("XDG_CACHE_HOME", str(folder))
        yield folder


@pytest.fixture(autouse=True)
def no_cluster_left_open():
    """After each test, also one its time limit ended: the Dask clients and local clusters
    it left open are closed, with their worker processes."""
    yield
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return
    for client in list(distributed.client._global_clients.values()):
        client.close(timeout=30)
    for cluster in list(distributed.SpecCluster._instances):
        cluster.close(timeout=30)


@pytest.fixture(scope="session", autouse=True)
def no_chunk_thread_holds_the_end():
    """A chunk thread of a test that hung (its time limit ended the test, not the thread)
    may be inside a native step, which the interpreter's end waits for: the run would
    never end. Such threads are named, and the run ends with status 1 at once instead."""
    yield

    def end_without_waiting_for_hung_chunks():
        bulk = sys.modules.get("precuro.bulk")
        if bulk is None or bulk._GATE._inside == 0:
            return
        hung = [t.name for t in threading.enumerate() if t.name == "precuro-chunk" and t.is_alive()]
        print(f"precuro tests: {len(hung)} chunk thread(s) of a hung test still inside native code", file=sys.stderr)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(1)

    atexit.register(end_without_waiting_for_hung_chunks)  # runs before bulk's gate closes


@pytest.fixture(scope="session")
def mariadb():
    """A private MariaDB server holding the sample network in the database VUDIVO.

    Started once per session (install, start and load take seconds); tests must not change
    its tables.
    """
    binaries = mariadb_server.require_binaries()
    # Imported here, so that a missing server is reported before anything else can fail.
    from archive_fixtures import stored_tables

    with mariadb_server.MariaDBServer.start(list(stored_tables().values()), binaries) as server:
        yield server


class FixedToday:
    """Stands in for the ``datetime`` module with a fixed moment for ``datetime.today()``."""

    timedelta = dt.timedelta

    def __init__(self, moment):
        fixed = moment

        class _Datetime(dt.datetime):
            @classmethod
            def today(cls):
                return fixed

        self.datetime = _Datetime


@pytest.fixture
def fixed_today(monkeypatch):
    """``fixed_today(module, moment)``: the module's clock (its ``dt``) reads ``moment`` as today."""

    def fix(module, moment):
        monkeypatch.setattr(module, "dt", FixedToday(moment))

    return fix


class FetchRecorder:
    """Stands in for a module's fetching_data: records each call, answers `result`."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def fetch_recorder(monkeypatch):
    """``fetch_recorder(module, result)``: the module's fetching_data replaced by a
    ``FetchRecorder`` answering ``result``, which is returned; its ``calls`` lists
    every (args, kwargs) received."""

    def install(module, result):
        recorder = FetchRecorder(result)
        monkeypatch.setattr(module, "fetching_data", recorder)
        return recorder

    return install


# ---------------------------------------------------------------- the sample network


@pytest.fixture(scope="session")
def archive_path(tmp_path_factory):
    """The sample network in an archive file, built once: tests only read it."""
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "network.sqlite3", list(stored_tables().values()))


@pytest.fixture
def conn(archive_path):
    """A connection to the sample network that records every statement it receives."""
    with archive.connect(archive_path, record=True) as c:
        yield c


@pytest.fixture(scope="session")
def nested_names_path(tmp_path_factory):
    """The network of 2020-01-30 .. 2020-02-02 with a station 安丘台 (37012) beside 安丘 (37011).

    LIKE '%安丘%' selects both. 安丘台 holds a copy of every row of 安丘, at its point "2"
    where 安丘 has point "1", so a point also tells the two apart.
    """
    tables = []
    for table in archive.sample_network("2020-01-30", 4):
        names = [c for c, _ in table.columns]
        rows = list(table.rows)
        if table.name == "QZ_DICT_STATIONS":
            rows.append(("37012", "安丘台"))
        elif "STATIONID" in names and "POINTID" in names:
            station, point = names.index("STATIONID"), names.index("POINTID")
            for row in table.rows:
                if row[station] == "37011":
                    copy = list(row)
                    copy[station], copy[point] = "37012", "2"
                    rows.append(tuple(copy))
        tables.append(archive.Table(table.name, table.columns, rows))
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "nested-names.sqlite3", tables)


@pytest.fixture(params=["archive", "mariadb"])
def source(request):
    """(module, connection) of one database holding the sample network: the local
    archive through precuro.fetching, the session's MariaDB through precuro.dualsource."""
    if request.param == "archive":
        with archive.connect(request.getfixturevalue("archive_path")) as conn:
            yield fetching, conn
    else:
        with contextlib.closing(request.getfixturevalue("mariadb").connect()) as conn:
            yield dualsource, conn


@pytest.fixture(scope="session")
def two_points_path(tmp_path_factory):
    """Three days of the network where 郯城 (37005) has a second point "g" beside "h", whose
    series hold every value of point h plus 1000."""
    tables = []
    for table in archive.sample_network("2020-01-01", 3):
        names = [c for c, _ in table.columns]
        rows = list(table.rows)
        if "STATIONID" in names and "POINTID" in names:
            station, point = names.index("STATIONID"), names.index("POINTID")
            value = names.index("OBSVALUE") if "OBSVALUE" in names else None
            for row in table.rows:
                if row[station] == "37005" and row[point] == "h":
                    copy = list(row)
                    copy[point] = "g"
                    if value is not None and isinstance(copy[value], str) and copy[value] != "NULLALL":
                        copy[value] = " ".join(
                            t if t in ("NULL", "99999") else f"{float(t) + 1000:.3f}" for t in copy[value].split(" ")
                        )
                    rows.append(tuple(copy))
        tables.append(archive.Table(table.name, table.columns, rows))
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "two-points.sqlite3", tables)


@pytest.fixture(params=ROADS)
def road(request):
    """Each road of read_roads.ROADS in turn; a test takes it with read_roads.on_road."""
    return request.param
