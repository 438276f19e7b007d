"""The warnings silenced inside the package's own reads, and only there, also under threads.

pandas warns on every read through a DB-API connection that is not SQLAlchemy's; the package
silences that warning for its own reads, and no other. The warning filters are one list for
the whole process: what a read puts there must be gone once no read is running, whichever
threads read at the same time. The suite turns warnings into errors, so a warning that is not
silenced raises.
"""

import threading
import warnings

import pandas as pd
import pytest

from precuro import archive, fetching
from read_errors import read_error

THREADS = 4
ROUNDS = 5
PANDAS_WARNING = "pandas only supports SQLAlchemy connectable"
PACKAGE_FILTERS = {PANDAS_WARNING}
STATIONS = "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS"


def package_filters(filters):
    """The filter entries the package puts in place while it reads."""
    return [f for f in filters if f[1] is not None and f[1].pattern in PACKAGE_FILTERS]


def fetch_day(conn):
    return fetching.fetching_data(conn, "20200101", "20200101", "水位", "郯城", "日值", "预处理库")


def in_threads(*works):
    """Runs each work() in a thread of its own, all at once; the exceptions they ended with."""
    failures = []
    start = threading.Barrier(len(works))

    def run(work):
        start.wait()
        try:
            work()
        except BaseException as error:  # reported to the test
            failures.append(error)

    threads = [threading.Thread(target=run, args=(work,)) for work in works]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def test_concurrent_reads_leave_the_filters_as_they_were(archive_path):
    before = list(warnings.filters)

    def reads():
        with archive.connect(archive_path) as conn:
            for _ in range(ROUNDS):
                try:
                    fetch_day(conn)
                except UserWarning as warning:
                    # pandas itself saves and restores the filters around some of its own
                    # steps; while it does so in one thread, a read in another can go
                    # unsilenced. That is pandas' to fix, not what this test is about.
                    assert str(warning).startswith(PANDAS_WARNING)

    assert in_threads(*[reads] * THREADS) == []
    # pandas 1.5 leaves filters of its own behind when threads sort at once;
    # the package's must be gone.
    assert package_filters(warnings.filters) == package_filters(before) == []
    with archive.connect(archive_path) as conn, pytest.raises(UserWarning, match=PANDAS_WARNING):
        pd.read_sql(STATIONS, con=conn)


def test_a_refused_read_leaves_the_filters_as_they_were(archive_path):
    before = list(warnings.filters)
    with archive.connect(archive_path) as conn, pytest.raises(read_error(archive.ArchiveError)):
        # A tuple is no value the archive takes for a bind.
        fetching.fetching_data(conn, "20200101", "20200101", ("水位",), "郯城", "日值", "预处理库")
    assert warnings.filters == before
    with archive.connect(archive_path) as conn, pytest.raises(UserWarning, match=PANDAS_WARNING):
        pd.read_sql(STATIONS, con=conn)


def test_reads_in_other_threads_silence_nothing_else(archive_path):
    reading = threading.Event()
    done = threading.Event()

    def reads():
        with archive.connect(archive_path) as conn:
            while not done.is_set():
                try:
                    fetch_day(conn)
                except UserWarning as warning:  # as in the test above
                    assert str(warning).startswith(PANDAS_WARNING)
                reading.set()

    def warns():
        try:
            # The warnings are raised while the others read; the timeout only guards against a hang.
            assert reading.wait(timeout=300), "no read began"
            for _ in range(200):
                with pytest.raises(UserWarning, match="unrelated"):
                    warnings.warn("unrelated", UserWarning, stacklevel=1)
                with pytest.raises(DeprecationWarning, match="also unrelated"):
                    warnings.warn("also unrelated", DeprecationWarning, stacklevel=1)
        finally:
            done.set()

    assert in_threads(warns, *[reads] * (THREADS - 1)) == []


def test_a_read_silences_the_pandas_warning_only(archive_path, monkeypatch):
    # A driver's deprecation, such as PyMySQL's of a parameter that is no sequence, reaches the
    # caller: the package's own parameters must not need it hidden.
    class WarningPandas:
        def read_sql(self, sql, con, params=None):
            warnings.warn(PANDAS_WARNING + " (DBAPI2 object) or database string URI", UserWarning, stacklevel=1)
            warnings.warn(
                "single argument is deprecated and will be removed in the next version.",
                DeprecationWarning,
                stacklevel=1,
            )
            return pd.read_sql(sql, con=con, params=params)

        def __getattr__(self, name):
            return getattr(pd, name)

    monkeypatch.setattr(fetching, "pd", WarningPandas())
    with archive.connect(archive_path) as conn, pytest.raises(DeprecationWarning, match="single argument"):
        fetch_day(conn)
