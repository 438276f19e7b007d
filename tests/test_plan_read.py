"""A request planned once and read by ranges (_plan, _read), against fetching_data.

Both modules: the plan of a request read over the request's own days is the frame
fetching_data returns, from the one data statement fetching_data sends and nothing
else; a refused request raises the private Refusal with the lines fetching_data prints.
"""

import copyreg
import pickle
import subprocess
import sys

import pandas as pd
import pytest

from precuro import _messages, archive, dualsource, fetching
from read_roads import on_road

# (startdate, enddate, methodname, stationname, data_type, base_type, options)
REQUESTS = [
    ("20200101", "20200107", "水位", "郯城", "分钟值", "预处理库", {"itemname": "水位", "pointid": "h"}),
    ("20200101", "20200101", "形变", "全部", "日值", "产品库", {}),
    ("20200101", "20200102", "流体", "郯城", "小时值", "预处理库", {"my_split_lines": False}),
    ("20200101", "20200103", "全部", "全部", "分钟值", "原始库", {"my_split_lines": False}),
    ("20200101", "20200102", "水位", "郯城", "分钟值", "产品库", {"itemname": ["水位", "水温"]}),
    ("20200101", "20200102", "水位", "郯城", "分钟值", "产品库", {"gzip_flag": True}),
    (pd.Timestamp("2020-01-01 17:00"), "2020-01-02", "水位", "全部", "秒钟值", "原始库", {}),
    ("20200101", "20200102", "气氡", "全部", "分钟值", "预处理库", {}),  # 417: only the copy searches it
    ("20200103", "20200101", "水位", "郯城", "日值", "产品库", {}),  # reversed: no rows
    ("20210101", "20210102", "水位", "全部", "日值", "产品库", {}),  # no rows stored
]
IDS = [f"{r[2]}-{r[3]}-{r[4]}-{'-'.join(r[6]) or 'plain'}" for r in REQUESTS]


def outcome(call, *args, **kwargs):
    """The frame, None, or (type, message) of what the call raised."""
    try:
        return call(*args, **kwargs)
    except (Exception, SystemExit) as error:
        return type(error), str(error)


def same_outcome(left, right):
    if isinstance(left, pd.DataFrame) and isinstance(right, pd.DataFrame):
        pd.testing.assert_frame_equal(left, right)
    else:
        assert not isinstance(left, pd.DataFrame) and not isinstance(right, pd.DataFrame), (left, right)
        assert left == right


def planned_and_read(module, conn, request_args):
    """What fetching_data gives, and what its plan read over its days gives, or where
    the plan stopped: a refusal stands for fetching_data's None or SystemExit."""
    first, last, method, station, data_type, base_type, options = request_args
    try:
        plan = module._plan(conn, first, last, method, station, data_type, base_type, **options)
    except _messages.Refusal:
        return None, None
    except Exception as error:
        return (type(error), str(error)), None
    return outcome(module._read, conn, plan, plan.startdate, plan.enddate), plan


# What fetching_data reads after an empty result to say why (the station names and the
# series the network lists); the plan and the read send none of it.
EXPLANATIONS = (
    "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
    "SELECT STATIONID,POINTID,ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS",
)


def without_explanations(result, statements):
    """The statements fetching_data sent, without those that explain an empty result."""
    if not (isinstance(result, pd.DataFrame) and result.empty):
        return statements
    while statements and statements[-1][0] in EXPLANATIONS:
        statements = statements[:-1]
    return statements


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("request_args", REQUESTS, ids=IDS)
def test_archive_plan_then_read_is_fetching_data(conn, capsys, request_args, road, monkeypatch):
    first, last, method, station, data_type, base_type, options = request_args
    reading = on_road(road, fetching, conn, monkeypatch)
    expected = outcome(fetching.fetching_data, reading, first, last, method, station, data_type, base_type, **options)
    fetched = without_explanations(expected, [(sql, binds) for sql, binds in conn.statements])
    conn.statements.clear()
    capsys.readouterr()
    got, plan = planned_and_read(fetching, reading, request_args)
    same_outcome(got, expected)
    # the plan sends the lookups, the read the one data statement: together
    # exactly what fetching_data sent
    assert conn.statements == fetched
    if plan is not None:
        assert [sql for sql, _ in conn.statements if sql.startswith("SELECT * FROM VUDIVO.")] == [fetched[-1][0]]
    # neither prints fetching_data's own lines
    assert "fetching data..." not in capsys.readouterr().out


@pytest.fixture
def mysql(mariadb):
    with mariadb.connect() as connection:
        yield connection


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("request_args", REQUESTS, ids=IDS)
def test_mysql_plan_then_read_is_fetching_data(mariadb, mysql, request_args, road, monkeypatch):
    first, last, method, station, data_type, base_type, options = request_args
    reading = on_road(road, dualsource, mysql, monkeypatch)
    mark = mariadb.mark()
    expected = outcome(dualsource.fetching_data, reading, first, last, method, station, data_type, base_type, **options)
    fetched = [
        sql
        for sql, _ in without_explanations(
            expected, [(sql, None) for sql in mariadb.statements_since(mark, connection=mysql)]
        )
    ]
    mark = mariadb.mark()
    got, plan = planned_and_read(dualsource, reading, request_args)
    if isinstance(expected, tuple) and expected == (SystemExit, "1"):
        expected = None
    same_outcome(got, expected)
    assert mariadb.statements_since(mark, connection=mysql) == fetched
    assert fetched[-1].startswith("SELECT * FROM VUDIVO.")
    assert pickle.loads(pickle.dumps(plan)) == plan


def test_a_plan_pickles_and_compares(conn):
    plan = fetching._plan(conn, "20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    again = pickle.loads(pickle.dumps(plan))
    assert again == plan and type(again) is type(plan)
    assert (plan.startdate, plan.enddate, plan.stations) == ("20200101", "20200102", ("37005",))
    assert plan.tables == ("QZ_411_DYU_01",)
    other = fetching._plan(conn, "20200101", "20200103", "水位", "郯城", "分钟值", "预处理库")
    assert other != plan
    assert fetching._plan(conn, "20200101", "20200102", "水位", "全部", "分钟值", "预处理库").stations is None


def test_a_read_by_ranges_and_stations_adds_up_to_the_whole(nested_names_path):
    with archive.connect(nested_names_path, record=True) as c:
        whole = fetching.fetching_data(c, "20200130", "20200202", "水位", "安丘", "分钟值", "预处理库")
        plan = fetching._plan(c, "20200130", "20200202", "水位", "安丘", "分钟值", "预处理库")
        assert plan.stations == ("37011", "37012")
        c.statements.clear()
        parts = [
            fetching._read(c, plan, first, last, station)
            for station in plan.stations
            for first, last in [("2020-01-30", "2020-01-31"), ("2020-02-01", "2020-02-02")]
        ]
        assert len(c.statements) == len(parts)
        assert all(" AND (STATIONID=3701" in sql for sql, _ in c.statements)
    combined = pd.concat(parts).reset_index()
    combined = combined.sort_values(["STATIONID", "ITEMID", "STARTDATE"], kind="stable")
    expected = whole.reset_index().sort_values(["STATIONID", "ITEMID", "STARTDATE"], kind="stable")
    pd.testing.assert_frame_equal(combined.reset_index(drop=True), expected.reset_index(drop=True))


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda c, p: fetching._read(c, p, 20200101, "20200102"), TypeError, "startdate"),
        (lambda c, p: fetching._read(c, p, "20200101", "20200102", "37011"), ValueError, "none of the plan's stations"),
        (lambda c, p: fetching._read(c, p, "20200101", "20200102", "1) OR (1=1"), ValueError, "none of the plan's"),
        (lambda c, p: fetching._read(c, p, "20200101", "20200102", 37005), TypeError, "int"),
        (lambda c, p: fetching._read(c, "a plan", "20200101", "20200102"), TypeError, "plan must be a plan of"),
        (lambda c, p: dualsource._read(c, p, "20200101", "20200102"), TypeError, "a plan of the other fetch module"),
    ],
)
def test_a_read_refuses_what_it_cannot_read_before_sending_anything(conn, call, error, words):
    plan = fetching._plan(conn, "20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    conn.statements.clear()
    with pytest.raises(error, match=words):
        call(conn, plan)
    assert conn.statements == []


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda s: (1,) + s[1:], "not the state of a plan"),
        (lambda s: s[:-1], "not the state of a plan"),
        (lambda s: s[:1] + ("sqlite",) + s[2:], "no known dialect"),
        (lambda s: s[:4] + ((37005,),) + s[5:], "stations are a tuple of str"),
        (lambda s: s[:8] + ("分钟",) + s[9:], "no known sampling"),
    ],
)
def test_a_damaged_state_is_refused(conn, change, error):
    plan = fetching._plan(conn, "20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    state = change(plan.__getstate__())
    blank = type(plan).__new__(type(plan))
    with pytest.raises((TypeError, ValueError), match=error):
        blank.__setstate__(state)


@pytest.mark.parametrize(
    "module_name, args, argument, exits",
    [
        ("fetching", ("水位", "郯城", "分钟", "预处理库"), "data_type", True),
        ("fetching", ("水位", "郯城", "分钟值", "预处理"), "base_type", True),
        ("fetching", ("气氡", "全部", "分钟值", "预处理库"), "methodname", False),  # 417: never searched
        ("fetching", ("水 位", "全部", "分钟值", "预处理库"), "methodname", False),
        ("dualsource", ("水位", "郯城", "分钟", "预处理库"), "data_type", True),
        ("dualsource", ("水 位", "全部", "分钟值", "预处理库"), "methodname", True),
    ],
)
def test_a_refusal_carries_the_lines_fetching_data_prints(
    archive_path, mariadb, capsys, module_name, args, argument, exits
):
    module = {"fetching": fetching, "dualsource": dualsource}[module_name]
    with mariadb.connect() if module is dualsource else archive.connect(archive_path) as c:
        if exits:
            with pytest.raises(SystemExit) as stop:
                module.fetching_data(c, "20200101", "20200102", *args)
            assert stop.value.code == 1
        else:
            assert module.fetching_data(c, "20200101", "20200102", *args) is None
        printed = capsys.readouterr().out.splitlines()
        with pytest.raises(_messages.Refusal) as refused:
            module._plan(c, "20200101", "20200102", *args)
    assert capsys.readouterr().out == ""
    assert ["fetching data...", *refused.value.lines] == printed
    assert refused.value.argument == argument
    assert len(refused.value.lines) >= 1
    again = pickle.loads(pickle.dumps(refused.value))
    assert (again.lines, again.argument) == (refused.value.lines, refused.value.argument)


@pytest.mark.parametrize("stationname, error", [("郯成", "UnknownName"), (12, "UnknownName")])
def test_a_plan_raises_what_fetching_data_raises(conn, stationname, error):
    with pytest.raises(Exception) as fetched:
        fetching.fetching_data(conn, "20200101", "20200102", "水位", stationname, "分钟值", "预处理库")
    with pytest.raises(Exception) as planned:
        fetching._plan(conn, "20200101", "20200102", "水位", stationname, "分钟值", "预处理库")
    assert type(planned.value) is type(fetched.value) and type(planned.value).__name__ == error
    assert str(planned.value) == str(fetched.value)


# --- plans made by pickle, copy and __new__; states checked on load ----------

ORACLE_STATE = (
    2,
    "oracle",
    "20200101",
    "20200102",
    ("37005",),
    ("4112", "O'B"),
    "h",
    ("QZ_411_DYU_01",),
    "分钟值",
    False,
    True,
)
MYSQL_STATE = ORACLE_STATE[:1] + ("mysql",) + ORACLE_STATE[2:]

PLAN_CHILD = """
import copyreg, pickle
from precuro import archive, {module} as module

plan = module._Plan.__new__(module._Plan)
plan.__setstate__({state!r})
try:
    result = {expression}
except Exception as error:
    result = f"{{type(error).__name__}}: {{error}}"
print(result)
"""

# (module, expression, what it prints); each once ended the interpreter, or read
# memory no plan was ever written to.
PLAN_FROM_PLAIN_PYTHON = {
    "every pickle protocol": (
        "fetching",
        "[pickle.loads(pickle.dumps(plan, k)) == plan for k in range(pickle.HIGHEST_PROTOCOL + 1)]",
        str([True] * (pickle.HIGHEST_PROTOCOL + 1)),
    ),
    "every pickle protocol, the copy's plan": (
        "dualsource",
        "[pickle.loads(pickle.dumps(plan, k)) == plan for k in range(pickle.HIGHEST_PROTOCOL + 1)]",
        str([True] * (pickle.HIGHEST_PROTOCOL + 1)),
    ),
    "__reduce__": ("fetching", "plan.__reduce__()[:2] == (copyreg.__newobj__, (module._Plan,))", "True"),
    "a plan from __new__ compared with itself": (
        "dualsource",
        "[new == new for new in [module._Plan.__new__(module._Plan)]]",
        "[True]",
    ),
    "a plan from __new__ shown": (
        "fetching",
        "repr(module._Plan.__new__(module._Plan))",
        "<oracle plan .., 0 table(s), stations all>",
    ),
    "a plan from __new__ pickled": (
        "fetching",
        "pickle.loads(pickle.dumps(module._Plan.__new__(module._Plan)))",
        "ValueError: a plan of no known sampling: ",
    ),
    "a plan from __new__ read": (
        "fetching",
        "module._read(archive.connect(), module._Plan.__new__(module._Plan), '20200101', '20200102')",
        "ValueError: a plan of no known sampling: ",
    ),
    "the base class's __new__": (
        "fetching",
        "module._Plan.__mro__[1].__new__(module._Plan)",
        "TypeError: pybind11_object.__new__(precuro.fetching._Plan) is not safe, use precuro.fetching._Plan.__new__()",
    ),
}


@pytest.mark.parametrize("module, expression, printed", PLAN_FROM_PLAIN_PYTHON.values(), ids=PLAN_FROM_PLAIN_PYTHON)
def test_plans_made_by_pickle_copy_and_new_are_whole(module, expression, printed):
    state = ORACLE_STATE if module == "fetching" else MYSQL_STATE
    code = PLAN_CHILD.format(module=module, state=state, expression=expression)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == printed


# A state whose values the statements would take as SQL: (field, value, what the refusal names).
FOREIGN_FRAGMENTS = [
    (4, ("37005) OR (1=1",), "stations"),
    (4, (), "stations"),
    (5, (), "items"),
    (7, ("QZ_411_DYU_01 WHERE 1=1 UNION ALL SELECT * FROM QZ_DICT_STATIONS --",), "tables"),
    (7, ("QZ_411_DYU_01;",), "tables"),
    (7, (), "tables"),
    (2, "20200101','yyyymmdd') OR (1=1", "startdate"),
    (3, "10101", "enddate"),
    (3, "20201340", "enddate"),
]


@pytest.mark.parametrize("module", [fetching, dualsource], ids=["fetching", "dualsource"])
@pytest.mark.parametrize("field, value, what", FOREIGN_FRAGMENTS, ids=[f"{f[2]}: {f[1]!r}" for f in FOREIGN_FRAGMENTS])
def test_a_state_whose_sql_the_package_does_not_write_is_refused(module, field, value, what):
    state = ORACLE_STATE if module is fetching else MYSQL_STATE
    damaged = state[:field] + (value,) + state[field + 1 :]

    class Forged:
        def __reduce__(self):
            return (copyreg.__newobj__, (module._Plan,), damaged)

    with pytest.raises(ValueError) as refused:
        pickle.loads(pickle.dumps(Forged(), 1))
    assert str(refused.value) == f"a plan's {what} is none this package writes: {value!r}"
    plan = module._Plan.__new__(module._Plan)
    plan.__setstate__(state)
    with pytest.raises(ValueError):
        plan.__setstate__(damaged)
    # the plan it was to replace stays as it was
    assert plan.__getstate__() == state


def test_a_states_items_and_point_are_read_as_literals_whatever_they_hold(conn):
    # Items and points are written into the statement when the plan is read, each
    # between quotes and escaped: a state holding SQL in them reads nothing.
    hostile = ("4112' OR '1'='1", "4112\\' OR 1=1 -- ")
    state = ORACLE_STATE[:4] + (None, hostile, "h') OR ('1'='1") + ORACLE_STATE[7:]
    plan = fetching._Plan.__new__(fetching._Plan)
    plan.__setstate__(state)
    conn.statements.clear()
    assert fetching._read(conn, plan, "20200101", "20200102").empty
    ((sql, _),) = conn.statements
    assert sql.endswith(
        " AND (ITEMID='4112'' OR ''1''=''1' OR ITEMID='4112\\'' OR 1=1 -- ') AND (POINTID='h'') OR (''1''=''1')"
    )
    assert plan.__getstate__() == state
