"""The types of what the fetch functions return, on every path and pandas release.

Times are nanoseconds, as they always were, although pandas 3 reads the datetimes a
driver returns to microseconds. Text takes the type the installed pandas gives text:
object before pandas 3, its str dtype from pandas 3 on.
"""

import numpy as np
import pandas as pd
import pytest

from precuro import archive, dualsource, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

NS = np.dtype("datetime64[ns]")
TEXT = pd.Series(["text"]).dtype
FLOAT32 = np.dtype(np.float32)
SPLIT = {"STATIONID": TEXT, "ITEMID": TEXT, "OBSVALUE": FLOAT32}
UNSPLIT = {"STARTDATE": NS, "STATIONID": TEXT, "ITEMID": TEXT, "OBSVALUE": TEXT}
WATER = ("水位", "郯城")

# Each call: (the module's calls on a connection, whether the time is the index, column types).
# The loaders and the observation fetch of precuro.dualsource read the MySQL copy.
CALLS = {
    "minutes-split": (
        lambda m, c: m.fetching_data(c, "20200101", "20200102", *WATER, "分钟值", "预处理库"),
        True,
        SPLIT,
    ),
    "hours-split": (
        lambda m, c: m.fetching_data(c, "20200101", "20200102", "流体", "郯城", "小时值", "预处理库"),
        True,
        SPLIT,
    ),
    "daily-indexed": (
        lambda m, c: m.fetching_data(c, "20200101", "20200110", *WATER, "日均值", "预处理库"),
        True,
        SPLIT,
    ),
    "unsplit": (
        lambda m, c: m.fetching_data(c, "20200101", "20200102", *WATER, "分钟值", "原始库", my_split_lines=False),
        False,
        UNSPLIT,
    ),
    "water-year": (lambda m, c: m.load_Oracle_data_water_year(c), True, SPLIT),
    "resistivity-year": (lambda m, c: m.load_Oracle_data_resistivity_year(c), True, SPLIT),
}


def assert_types(df, time_index, columns):
    assert not df.empty
    assert {name: df[name].dtype for name in columns} == columns
    if time_index:
        assert df.index.dtype == NS


@pytest.mark.parametrize("call, time_index, columns", CALLS.values(), ids=CALLS.keys())
def test_observations_from_the_archive(archive_path, call, time_index, columns):
    with archive.connect(archive_path) as conn:
        assert_types(call(fetching, conn), time_index, columns)


@pytest.mark.parametrize("call, time_index, columns", CALLS.values(), ids=CALLS.keys())
def test_observations_from_the_copy(mariadb, call, time_index, columns):
    with mariadb.connect() as conn:
        assert_types(call(dualsource, conn), time_index, columns)


@pytest.mark.parametrize("module, case", [(fetching, str.lower), (dualsource, str.upper)])
def test_event_log_times_and_text(archive_path, module, case):
    with archive.connect(archive_path) as conn:
        log = module.fetching_dialog(conn, "20200101", "20200110", stationname="郯城")
    columns = {
        case(name): kind
        for name, kind in {
            "STARTDATE": NS,
            "STATIONID": TEXT,
            "POINTID": TEXT,
            "ITEMID": TEXT,
            "EVTCONTENT": TEXT,
        }.items()
    }
    assert_types(log, False, columns)


@pytest.mark.parametrize(
    "module, connect",
    [
        (fetching, lambda request: archive.connect(request.getfixturevalue("archive_path"))),
        (dualsource, lambda request: request.getfixturevalue("mariadb").connect()),
    ],
    ids=["archive", "copy"],
)
def test_catalogue_text(request, module, connect):
    with connect(request) as conn:
        frames = module.timeseries_info(conn)
    for frame in frames:
        assert not frame.empty and set(frame.dtypes) == {TEXT}, frame.dtypes
