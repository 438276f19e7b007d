"""Fixtures shared by the test session."""

import atexit
import datetime as dt
import os
import sys
import threading

import pytest

import mariadb_server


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
