"""The day rows read straight from the driver's rows, against the pandas road.

fetching_data and availability read the data statement's rows on the DB-API cursor
and build the result natively; a caller who rebound `pd` or `tsc`, and rows the native
road does not read exactly as pandas does, take the pandas road (tests/read_roads.py).
Each road must give the same frame (dtypes included), the same lines, the same
statements and the same errors; the frames must also be what plain pandas makes of
the statement's rows (tests/pandas_reference.py).
"""

import contextlib
import gzip
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from pandas_reference import pandas_unpack
from precuro import archive, dualsource, fetching
from read_errors import read_error
from read_roads import ROADS, data_statements_read_by_pandas, on_road
from test_availability import REQUESTS as AVAILABILITY_REQUESTS
from test_plan_read import IDS, REQUESTS, outcome, same_outcome

SECONDS = {"秒钟值": 1, "分钟值": 60, "小时值": 3600, "日值": 86400, "日均值": 86400}


def fetched(module, conn, request_args, names, capsys):
    first, last, method, station, data_type, base_type, options = request_args
    capsys.readouterr()
    got = outcome(
        module.fetching_data, conn, first, last, method, station, data_type, base_type, names=names, **options
    )
    return got, capsys.readouterr().out


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("names", [False, True], ids=["plain", "names"])
@pytest.mark.parametrize("request_args", REQUESTS, ids=IDS)
def test_every_road_gives_the_frame_lines_and_statements_of_the_native_road(
    archive_path,
    road,
    request_args,
    names,
    capsys,
    monkeypatch,
):
    with archive.connect(archive_path, record=True) as native_conn:
        expected, expected_lines = fetched(fetching, native_conn, request_args, names, capsys)
        expected_statements = list(native_conn.statements)
    with archive.connect(archive_path, record=True) as plain:
        read_by_pandas = data_statements_read_by_pandas(monkeypatch)
        got, lines = fetched(fetching, on_road(road, fetching, plain, monkeypatch), request_args, names, capsys)
        statements = list(plain.statements)
    same_outcome(got, expected)
    assert lines == expected_lines
    assert statements == expected_statements
    # The road taken: pandas reads the data statement on every road but the native
    # one, where the rows of a split request never pass through read_sql.
    data = [sql for sql, _ in statements if sql.startswith("SELECT * FROM VUDIVO.")]
    split = request_args[6].get("my_split_lines", True)
    has_rows = isinstance(got, pd.DataFrame) and not got.empty
    if road == "native" and split and has_rows:
        assert read_by_pandas == []
    else:
        assert read_by_pandas == data


SPLIT_REQUESTS = [
    r for r in REQUESTS if r[6].get("my_split_lines", True) and not r[6].get("gzip_flag") and r[2] != "气氡"
]


def decoded(value):
    """A day value as text: large objects read, gzip bytes decompressed."""
    if hasattr(value, "read"):
        value = value.read()
    if isinstance(value, bytes):
        value = (gzip.decompress(value) if value[:2] == b"\x1f\x8b" else value).decode("utf-8")
    return value


@pytest.mark.filterwarnings("ignore::UserWarning")
# pandas 1.5's own reset_index, in the plain-pandas steps, on NumPy 1.25 and later
@pytest.mark.filterwarnings("ignore:np.find_common_type is deprecated:DeprecationWarning")
@pytest.mark.parametrize("road_name", ROADS)
@pytest.mark.parametrize("request_args", SPLIT_REQUESTS, ids=[IDS[REQUESTS.index(r)] for r in SPLIT_REQUESTS])
def test_the_frame_is_what_plain_pandas_makes_of_the_statement(conn, request_args, road_name, monkeypatch):
    first, last, method, station, data_type, base_type, options = request_args
    got = fetching.fetching_data(
        on_road(road_name, fetching, conn, monkeypatch), first, last, method, station, data_type, base_type, **options
    )
    (sql,) = [sql for sql, _ in conn.statements if sql.startswith("SELECT * FROM VUDIVO.")]
    rows = pd.read_sql(sql, con=conn)
    if rows.empty:
        assert got.empty
        return
    rows["OBSVALUE"] = [decoded(v) for v in rows["OBSVALUE"]]
    expected = pandas_unpack(rows, SECONDS[data_type])
    # plain pandas keeps the names' types as read; the package's are those of
    # its own frames on every road
    pd.testing.assert_frame_equal(got, expected, check_dtype=False, check_column_type=False, check_index_type=False)
    assert got["OBSVALUE"].dtype == "float32"
    assert str(got.index.dtype) == "datetime64[ns]"


class FailingStatement:
    """A connection whose statements beginning with `prefix` (the data statements, by
    default) fail in execute, with `error`; rollbacks counted."""

    def __init__(self, conn, error, prefix="SELECT * FROM VUDIVO."):
        self._conn, self.error, self.prefix, self.rollbacks = conn, error, prefix, 0

    def __getattr__(self, name):
        return getattr(self._conn, name)

    def rollback(self):
        self.rollbacks += 1
        return self._conn.rollback()

    def cursor(self):
        outer, inner = self, self._conn.cursor()

        class Cursor:
            def __getattr__(self, name):
                return getattr(inner, name)

            def execute(self, sql, *args):
                if sql.startswith(outer.prefix):
                    raise outer.error
                return inner.execute(sql, *args)

        return Cursor()


class DriverError(Exception):
    pass


def assert_pandas_raised(error, failing, statement_start):
    """`error` is what pandas' read_sql raises when `failing`'s statement beginning
    with `statement_start` fails: its DatabaseError after one rollback, where this
    pandas wraps a DB-API connection's errors, else the driver's own error."""
    if read_error(DriverError) is DriverError:
        assert error is failing.error
        return
    assert str(error).startswith("Execution failed on sql '" + statement_start)
    assert str(error).endswith("': ORA-00942")
    assert error.__cause__ is failing.error
    assert failing.rollbacks == 1


@pytest.mark.parametrize("module_road", ["native", "pd rebound", "tsc rebound"])
@pytest.mark.parametrize("reader", ["fetching_data", "availability"])
def test_a_failed_data_statement_raises_what_pandas_raises(conn, module_road, reader, monkeypatch):
    failing = FailingStatement(on_road(module_road, fetching, conn, monkeypatch), DriverError("ORA-00942"))
    args = ("20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    with pytest.raises(read_error(DriverError)) as raised:
        getattr(fetching, reader)(failing, *args)
    sql = [sql for sql, _ in conn.statements if sql.startswith("SELECT * FROM VUDIVO.")]
    assert sql == []  # the failure came before the archive saw the statement
    (data,) = [s for s in fetching._plan(conn, *args).tables]
    assert_pandas_raised(raised.value, failing, "SELECT * FROM VUDIVO." + data)


# The lookups a plan sends before its data statement, by the start of their text.
LOOKUPS = {
    "method name": "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE",
    "station name": "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE",
    "item name": "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE",
    "discipline": "SELECT SUBSTR(ITEMID,1,3)",
    "tables": "SELECT TABLE_NAME FROM ALL_TABLES",
}


@pytest.mark.parametrize("module_road", ["native", "pd rebound"])
@pytest.mark.parametrize("lookup", LOOKUPS)
def test_a_failed_lookup_raises_what_pandas_raises(conn, module_road, lookup, monkeypatch):  # noqa: F811
    # The plan's lookups are read on the cursor where pandas is the module's own:
    # a failure must still come out as pandas' read_sql gives it.
    prefix = LOOKUPS[lookup]
    failing = FailingStatement(on_road(module_road, fetching, conn, monkeypatch), DriverError("ORA-00942"), prefix)
    methodname = "流体" if lookup == "discipline" else "水位"
    with pytest.raises(read_error(DriverError)) as raised:
        fetching.fetching_data(failing, "20200101", "20200102", methodname, "郯城", "分钟值", "预处理库", "水位")
    assert_pandas_raised(raised.value, failing, prefix)
    assert not any(sql.startswith("SELECT * FROM VUDIVO.") for sql, _ in conn.statements)


@pytest.mark.parametrize("road_name", ["native", "pd rebound", "rows as lists"])
def test_the_lookups_give_the_same_frames_and_statements_on_every_road(source, road_name, monkeypatch):
    # The catalogue is returned as read; the plan and the inventory read their
    # lookups on the cursor unless pandas is rebound.
    module, plain = source
    requests = [
        ("20200101", "20200103", "流体", "全部", "分钟值", "预处理库"),
        ("20200101", "20200103", "水位", "郯城", "分钟值", "预处理库", ["水位"]),
    ]
    expected = [module.timeseries_info(plain)]
    expected += [module._plan(plain, *words) for words in requests]
    expected.append(module.inventory(plain))
    conn = on_road(road_name, module, plain, monkeypatch)
    got = [module.timeseries_info(conn)]
    got += [module._plan(conn, *words) for words in requests]
    got.append(module.inventory(conn))
    for frame, frame_expected in zip(got[0], expected[0]):
        pd.testing.assert_frame_equal(frame, frame_expected)
    assert got[1:3] == expected[1:3]
    pd.testing.assert_frame_equal(got[3], expected[3])


@pytest.mark.parametrize("road_name", ["native", "pd rebound", "rows as lists"])
@pytest.mark.parametrize("request_words", AVAILABILITY_REQUESTS, ids=lambda r: f"{r[4]}-{r[5]}-{r[0]}")
def test_availability_is_the_same_on_every_road(source, request_words, road_name, monkeypatch):
    module, plain = source
    expected = module.availability(plain, *request_words)
    read_by_pandas = data_statements_read_by_pandas(monkeypatch)
    got = module.availability(on_road(road_name, module, plain, monkeypatch), *request_words)
    pd.testing.assert_frame_equal(got, expected)
    # an empty result is pandas' to shape, on every road
    assert (read_by_pandas == []) == (road_name == "native" and bool(expected["HAS_ROW"].any()))


@pytest.mark.mariadb
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("road_name", ["native", "pd rebound", "rows as lists"])
@pytest.mark.parametrize("names", [False, True], ids=["plain", "names"])
@pytest.mark.parametrize("request_args", REQUESTS, ids=IDS)
def test_the_mysql_copy_gives_the_same_frame_on_every_road(mariadb, request_args, names, road_name, monkeypatch):
    first, last, method, station, data_type, base_type, options = request_args
    with contextlib.closing(mariadb.connect()) as plain:
        words = (first, last, method, station, data_type, base_type)
        expected = outcome(dualsource.fetching_data, plain, *words, names=names, **options)
        got = outcome(
            dualsource.fetching_data, on_road(road_name, dualsource, plain, monkeypatch), *words, names=names, **options
        )
    same_outcome(got, expected)


def run_child(code):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    return child.returncode, child.stdout, child.stderr


# Cursors that hand out rows the native road must not read as it reads a driver's: each
# gives, on the native road, what the pandas road (a rebound `pd`) gives for the same
# rows, a frame or the same error, and never a crash.
ODD_ROWS = """
import contextlib, datetime as dt, io, threading, types, warnings
import pandas as pd
from precuro import archive, fetching

warnings.simplefilter("ignore", UserWarning)


class Proxy(types.ModuleType):
    def __getattr__(self, name):
        return getattr(pd, name)


def odd(change):
    class Cursor:
        def __init__(self, inner):
            self.inner, self.data = inner, False

        def __getattr__(self, name):
            return getattr(self.inner, name)

        def execute(self, sql, *args):
            self.data = sql.startswith("SELECT * FROM VUDIVO.")
            return self.inner.execute(sql, *args)

        @property
        def description(self):
            d = self.inner.description
            return change(None, d) if self.data and change.__name__ == "description" else d

        def fetchall(self):
            rows = self.inner.fetchall()
            return change(rows, self.inner.description) if self.data else rows

    class Connection:
        def __init__(self):
            self.inner = archive.connect()

        def __getattr__(self, name):
            return getattr(self.inner, name)

        def cursor(self):
            return Cursor(self.inner.cursor())

    return Connection()


def set_cell(rows, description, name, value, every=1):
    at = [d[0] for d in description].index(name)
    return [tuple(value if c == at and i % every == 0 else v for c, v in enumerate(r)) for i, r in enumerate(rows)]


def short(rows, d):
    return [r[:3] for r in rows]


def long(rows, d):
    return [r + ("extra",) for r in rows]


def int_item(rows, d):
    return set_cell(rows, d, "ITEMID", 4112)


def none_station(rows, d):
    return set_cell(rows, d, "STATIONID", None, every=7)


def none_value(rows, d):
    return set_cell(rows, d, "OBSVALUE", None, every=5)


def float_value(rows, d):
    return set_cell(rows, d, "OBSVALUE", 1.5, every=3)


def int_value(rows, d):
    return set_cell(rows, d, "OBSVALUE", 3)


def text_day(rows, d):
    return set_cell(rows, d, "STARTDATE", "2020-01-01 00:00:00")


def date_day(rows, d):
    return set_cell(rows, d, "STARTDATE", dt.date(2020, 1, 1))


def zoned_day(rows, d):
    return set_cell(rows, d, "STARTDATE", dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc))


def far_day(rows, d):
    return set_cell(rows, d, "STARTDATE", dt.datetime(2300, 1, 1))


def str_subclass(rows, d):
    class Text(str):
        pass

    return set_cell(rows, d, "ITEMID", Text("4112"))


def nullall_station(rows, d):
    return set_cell(rows, d, "STATIONID", "NULLALL")


def not_tuples(rows, d):
    return [iter(r) for r in rows]


def generator(rows, d):
    return (r for r in rows)


def not_a_sequence(rows, d):
    return 5


def description(rows, d):
    return [("startdate",) + tuple(x[1:]) if x[0] == "STARTDATE" else x for x in d]


class Mutated(list):
    # Another thread empties the driver's list while the call reads the rows.
    pass


def mutated(rows, d):
    out = Mutated(rows)

    def clear():
        while out:
            out.pop()

    threading.Thread(target=clear).start()
    return out


def outcome(conn):
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            return fetching.fetching_data(conn, "20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    except Exception as error:
        return type(error), str(error)


for change in [short, long, int_item, none_station, none_value, float_value, int_value, text_day, date_day,
               zoned_day, far_day, str_subclass, nullall_station, not_tuples, generator, not_a_sequence,
               description, mutated]:
    native = outcome(odd(change))
    if change is mutated:
        # what the other thread left is not for the test to know: a frame or an error
        assert isinstance(native, (pd.DataFrame, tuple)), native
        continue
    fetching.pd = Proxy("pandas")
    try:
        expected = outcome(odd(change))
    finally:
        fetching.pd = pd
    if isinstance(expected, pd.DataFrame):
        assert isinstance(native, pd.DataFrame), (change.__name__, native)
        pd.testing.assert_frame_equal(native, expected)
    else:
        assert native == expected, (change.__name__, native, expected)
print("ok")
"""


def test_odd_rows_give_what_the_pandas_road_gives_and_never_crash():
    status, out, err = run_child(ODD_ROWS)
    assert (status, out.strip()) == (0, "ok"), err


def test_ctrl_c_in_the_native_read_ends_the_call_and_the_next_one_reads_whole():
    # A Ctrl-C while the call is in its own native code (the main thread's innermost
    # Python frame is the caller's, between the call's start and end) ends it with
    # KeyboardInterrupt; the connection and the module then read as before.
    status, out, err = run_child(
        """
        import logging, os, queue, signal, sys, threading, time
        import pandas as pd
        from precuro import archive, fetching

        logging.getLogger("precuro").setLevel(logging.WARNING)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        main = threading.main_thread().ident
        conn = archive.connect()
        words = (conn, "20200101", "20200102", "水位", "全部", "秒钟值", "原始库")
        whole = fetching.fetching_data(*words)

        def interrupted():
            for _ in range(20):
                entered, finished, sent = threading.Event(), threading.Event(), threading.Event()
                code = interrupted.__code__

                def serve():
                    entered.wait()
                    while not finished.is_set():
                        if sys._current_frames()[main].f_code is code:
                            os.kill(os.getpid(), signal.SIGINT)
                            sent.set()
                            return
                        time.sleep(0.0005)  # lets the main thread take the lock back; orders nothing

                helper = threading.Thread(target=serve)
                helper.start()

                def hook(frame, event, arg):
                    if arg is fetching.fetching_data:
                        (entered if event == "c_call" else finished).set()

                sys.setprofile(hook)
                try:
                    fetching.fetching_data(*words)
                except KeyboardInterrupt:
                    return True
                finally:
                    sys.setprofile(None)
                    finished.set()
                    helper.join()
                assert not sent.is_set(), "the call ran to its end"
            raise AssertionError("no Ctrl-C was sent during the native code of twenty calls")

        assert interrupted()
        pd.testing.assert_frame_equal(fetching.fetching_data(*words), whole)
        print("ok")
        """
    )
    assert (status, out.strip()) == (0, "ok"), err
