"""The Parquet road of precuro.bulk on Arrow record batches: a read with ``arrow=True``
holds the rows of the frame of the same read, on the native road and the pandas road, and
the files of a job read back as one fetching_data call."""

import contextlib
import io
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from archive_fixtures import in_station_order
from precuro import archive, bulk, cleaning, dualsource, fetching
from read_roads import ROADS, on_road

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

# Two stations of minute data; the preprocessed tables store 2020-01-02 as "NULLALL".
DEFORMATION_MINUTES = ("形变", "全部", "分钟值", "预处理库")
FIRST, LAST = "20200101", "20200103"
NAME_COLUMNS = ["STATION", "POINT", "STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT"]
TEXT = pa.dictionary(pa.int32(), pa.string())


def batch_schema(names):
    return pa.schema(
        [("STATIONID", TEXT), ("ITEMID", TEXT)]
        + [(c, TEXT) for c in (NAME_COLUMNS if names else [])]
        + [("OBSVALUE", pa.float32()), ("STARTDATE", pa.timestamp("ns"))]
    )


def read(module, conn, first, last, station=None, **options):
    with contextlib.redirect_stdout(io.StringIO()):
        planned = module._plan(conn, first, last, *DEFORMATION_MINUTES)
        return module._read(conn, planned, first, last, station, **options)


def texts(column):
    """A text column of a batch as Python texts (None for a null)."""
    if pa.types.is_dictionary(column.type):
        column = column.dictionary_decode()
    return column.to_pylist()


def assert_batch_holds(batch, frame, names):
    """The batch holds the frame's rows: texts, values (NaN kept as values) and times."""
    assert batch.schema == batch_schema(names)
    assert batch.num_rows == len(frame)
    for column in ["STATIONID", "ITEMID"] + (NAME_COLUMNS if names else []):
        expected = frame[column].astype(object)
        assert texts(batch.column(column)) == expected.where(expected.notna(), None).tolist(), column
    values = batch.column("OBSVALUE")
    assert values.null_count == 0
    np.testing.assert_array_equal(values.to_numpy(zero_copy_only=False), frame["OBSVALUE"].to_numpy())
    np.testing.assert_array_equal(batch.column("STARTDATE").to_numpy(), frame.index.to_numpy())


@pytest.mark.parametrize("names", [False, True])
@pytest.mark.parametrize("one_station", [False, True])
def test_a_batch_holds_the_rows_of_the_frame_of_the_same_read(source, names, one_station):
    module, conn = source
    station = read(module, conn, FIRST, LAST)["STATIONID"].iloc[0][:5] if one_station else None
    frame = read(module, conn, FIRST, LAST, station, names=names)
    batch = read(module, conn, FIRST, LAST, station, names=names, arrow=True)
    assert frame["OBSVALUE"].isna().sum() >= 1440  # the NULLALL day
    assert_batch_holds(batch, frame, names)
    # One dictionary entry per series and per item, not per sample.
    assert len(batch.column("STATIONID").dictionary) == frame["STATIONID"].nunique()
    assert len(batch.column("ITEMID").dictionary) == frame["ITEMID"].nunique()


@pytest.mark.parametrize("names", [False, True])
def test_a_read_without_rows_is_a_batch_without_rows_of_the_same_schema(source, names):
    module, conn = source
    batch = read(module, conn, "20210101", "20210102", names=names, arrow=True)
    assert batch.num_rows == 0
    assert batch.schema == batch_schema(names)


@pytest.mark.parametrize("road", ROADS + ["tsc without a name"])
@pytest.mark.parametrize("names", [False, True])
def test_every_road_gives_the_rows_the_native_road_gives(source, monkeypatch, road, names):
    module, conn = source
    native = read(module, conn, FIRST, LAST, names=names, arrow=True)
    if road == "tsc without a name":  # a stand-in of the caller's own, not a module
        split_lines = cleaning.split_lines
        stand_in = types.SimpleNamespace(pd=cleaning.pd, np=cleaning.np, split_lines=lambda *a: split_lines(*a))
        monkeypatch.setattr(module, "tsc", stand_in)
        through = conn
    else:
        through = on_road(road, module, conn, monkeypatch)
    frame = read(module, through, FIRST, LAST, names=names)
    batch = read(module, through, FIRST, LAST, names=names, arrow=True)
    assert_batch_holds(batch, frame, names)
    assert batch.num_rows == native.num_rows > 0
    for column in batch.schema.names:
        got, expected = batch.column(column), native.column(column)
        if pa.types.is_dictionary(got.type):
            assert texts(got) == texts(expected), column
        else:  # NaN where the native road has NaN
            np.testing.assert_array_equal(got.to_numpy(zero_copy_only=False), expected.to_numpy(zero_copy_only=False))


@pytest.mark.parametrize("frame", [None, bulk.empty_frame(), bulk.empty_frame(names=True)])
def test_a_frame_without_rows_is_a_batch_without_rows(frame):
    names = frame is not None and "STATION" in frame.columns
    batch = fetching._batch_of_frame(frame, names)
    assert batch.num_rows == 0 and batch.schema == batch_schema(names)


@pytest.fixture(params=["archive", "mariadb"])
def job_source(request):
    """(module, a function that opens a connection, the job's source and connect) of one
    database holding the sample network."""
    if request.param == "archive":
        path = request.getfixturevalue("archive_path")
        return fetching, lambda: archive.connect(path), {"source": "archive", "connect": path}
    server = request.getfixturevalue("mariadb")
    return dualsource, server.connect, {"source": "mysql", "connect": server.connect}


def test_a_station_split_with_names_over_a_nullall_day_reads_back_as_one_call(job_source, tmp_path):
    module, connect, job = job_source
    with contextlib.closing(connect()) as conn, contextlib.redirect_stdout(io.StringIO()):
        expected = module.fetching_data(conn, FIRST, LAST, *DEFORMATION_MINUTES, names=True)
    assert expected["STATIONID"].nunique() > 1 and expected["OBSVALUE"].isna().sum() >= 1440
    summary = bulk.to_parquet(
        FIRST, LAST, *DEFORMATION_MINUTES, **job, by=("day", "station"), names=True, path=tmp_path, progress=False
    )
    assert summary.rows == len(expected)
    got = in_station_order(pd.read_parquet(tmp_path))
    pd.testing.assert_frame_equal(got, in_station_order(expected), check_categorical=False)


BAD_FRAMES = """
import pandas as pd
from precuro import fetching

frame = pd.DataFrame(
    {"STATIONID": ["370051", None], "ITEMID": [4112, "4112"], "OBSVALUE": [1.0, 2.0]},
    index=pd.DatetimeIndex(["2020-01-01", "2020-01-02"], name="STARTDATE"),
)
good = frame.assign(ITEMID="4112")
cases = [(42, False), ("text", False), (frame.drop(columns="ITEMID"), False), (frame, False), (good, True), (good, False)]
for case, names in cases:
    try:
        batch = fetching._batch_of_frame(case, names)
    except Exception as error:
        print(type(error).__name__)
    else:
        print("batch", batch.num_rows, batch.column("STATIONID").null_count)
"""


def test_frames_of_the_wrong_kind_raise_and_never_crash():
    done = subprocess.run([sys.executable, "-c", BAD_FRAMES], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:-1] == [
        "TypeError",
        "TypeError",
        "KeyError",
        "TypeError",
        "KeyError",
        "batch 2 1",
    ]


@pytest.mark.parametrize("dtype", [object, "string", pd.StringDtype("pyarrow")], ids=["objects", "string", "pyarrow"])
def test_a_frame_becomes_the_batch_of_its_rows_missing_times_and_texts_nulls(dtype):
    # A day value without text gives a row without time (NaT); its texts may be missing too.
    index = pd.DatetimeIndex(["2020-01-01 00:00", None, "2020-01-01 00:01", "2020-01-01 00:01"], name="STARTDATE")
    shared = "".join(["37005", "h"])  # one object on several rows, another equal text beside it
    frame = pd.DataFrame(
        {
            "STATIONID": pd.Series([shared, shared, "".join(["3700", "5h"]), None], dtype=dtype).values,
            "ITEMID": pd.Series(["4112", "4112", "4121", "4112"], dtype=dtype).values,
            "OBSVALUE": pd.Series([1.5, float("nan"), 3.0, 4.0], dtype="float32").values,
        },
        index=index,
    )
    batch = fetching._batch_of_frame(frame)
    assert batch.schema == batch_schema(False)
    assert texts(batch.column("STATIONID")) == ["37005h", "37005h", "37005h", None]
    assert batch.column("STATIONID").dictionary.to_pylist() == ["37005h"]
    assert texts(batch.column("ITEMID")) == ["4112", "4112", "4121", "4112"]
    assert batch.column("STARTDATE").to_pylist()[1] is None and batch.column("STARTDATE").null_count == 1
    np.testing.assert_array_equal(batch.column("OBSVALUE").to_numpy(), frame["OBSVALUE"].to_numpy())
    assert batch.column("OBSVALUE").null_count == 0
