"""inventory and availability against plain pandas on the frames fetching_data gives.

Each request of the table runs on the local archive (precuro.fetching) and on MariaDB
(precuro.dualsource); the expected frame is computed here from fetched frames only: the
unsplit frame tells which days have a row, the split one which samples are present.
"""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

import precuro.dualsource as dualsource
import precuro.fetching as fetching
from precuro import archive, bulk

SECONDS = {"秒钟值": 1, "分钟值": 60, "小时值": 3600, "日均值": 86400}
AVAILABILITY_DTYPES = {
    "STATIONID": "object",
    "ITEMID": "object",
    "STARTDATE": "datetime64[ns]",
    "EXPECTED": "int64",
    "PRESENT": "int64",
    "LONGEST_GAP": "int64",
    "HAS_ROW": "bool",
}
INVENTORY_DTYPES = {
    **{c: "object" for c in ("STATIONID", "STATIONNAME", "POINTID", "POINTNAME", "ITEMID", "ITEMNAME", "UNIT")},
    **{c: "object" for c in ("METHODID", "METHODNAME", "DATA_TYPE")},
    "SAMPLING_RATE": "int64",
    "BASE_TYPE": "object",
    "TABLE_NAME": "object",
    "FIRSTDAY": "datetime64[ns]",
    "LASTDAY": "datetime64[ns]",
    "DAYS": "int64",
}

# (startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid)
REQUESTS = [
    # second data, the "NULLALL" day 2 January
    ("20200101", "20200103", "水位", "全部", "秒钟值", "预处理库", "全部", False, ""),
    # gzip minute values, complete
    ("20200101", "20200104", "水位", "全部", "分钟值", "产品库", "全部", True, ""),
    # the outage: no row 30 May .. 1 June; nines and NULL within the days
    ("20200528", "20200603", "电阻率", "全部", "小时值", "原始库", "全部", False, ""),
    # daily values: a NULL day and a nines day; every method, one station
    ("20200101", "20200110", "全部", "安", "日均值", "预处理库", "全部", False, ""),
    # two methods in one table; one point
    ("20200101", "20200103", "流体", "郯城", "小时值", "预处理库", "水温", False, "h"),
    # a range without any row: no series at all
    ("20250101", "20250102", "水位", "全部", "分钟值", "预处理库", "全部", False, ""),
]


def longest_run(missing):
    """The longest run of True in a boolean array."""
    if not missing.any():
        return 0
    edges = np.diff(np.concatenate(([0], missing.astype(np.int8), [0])))
    return int((np.flatnonzero(edges == -1) - np.flatnonzero(edges == 1)).max())


def expected_availability(module, conn, request):
    startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag, pointid = request
    words = (conn, startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag)
    rows = module.fetching_data(*words, my_split_lines=False, pointid=pointid)
    samples = module.fetching_data(*words, my_split_lines=True, pointid=pointid)
    seconds = SECONDS[data_type]
    per_day = 86400 // seconds
    days = pd.date_range(startdate, enddate, freq="D")
    stored = set(zip(rows["STATIONID"], rows["ITEMID"], pd.to_datetime(rows["STARTDATE"]).dt.floor("D")))
    series = sorted(set(zip(rows["STATIONID"], rows["ITEMID"])), key=lambda s: (s[1], s[0]))  # by item, station
    out = []
    for station, item in series:
        if len(samples):
            values = samples[(samples["STATIONID"] == station) & (samples["ITEMID"] == item)]["OBSVALUE"]
            # a table found for two methods is fetched twice: its rows count once
            values = values[~values.index.duplicated()]
        else:
            values = pd.Series(dtype="float32")
        for day in days:
            grid = pd.date_range(day, periods=per_day, freq=f"{seconds}s")
            missing = values.reindex(grid).isna().to_numpy()
            out.append(
                (
                    station,
                    item,
                    day,
                    per_day,
                    int((~missing).sum()),
                    longest_run(missing),
                    (station, item, day) in stored,
                )
            )
    frame = pd.DataFrame(out, columns=list(AVAILABILITY_DTYPES), index=pd.RangeIndex(len(out)))
    return frame.astype(AVAILABILITY_DTYPES)


@pytest.mark.parametrize("request_words", REQUESTS, ids=lambda r: f"{r[4]}-{r[5]}-{r[0]}")
def test_availability_agrees_with_the_fetched_frames(source, request_words):
    module, conn = source
    got = module.availability(conn, *request_words)
    expected = expected_availability(module, conn, request_words)
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("request_words", REQUESTS[:3], ids=lambda r: f"{r[4]}-{r[5]}")
def test_availability_read_of_a_plan_is_the_public_result_by_ranges(source, request_words):
    module, conn = source
    startdate, enddate, *words = request_words
    words.insert(-1, False)  # my_split_lines, before pointid
    plan = module._plan(conn, startdate, enddate, *words)
    whole = module.availability(conn, *request_words)
    middle = pd.Timestamp(startdate) + pd.Timedelta(days=1)
    parts = pd.concat(
        [
            module._availability_read(conn, plan, startdate, middle),
            module._availability_read(conn, plan, middle + pd.Timedelta(days=1), enddate),
        ]
    )
    parts = parts.sort_values(["ITEMID", "STATIONID", "STARTDATE"], kind="stable").reset_index(drop=True)
    whole = whole.sort_values(["ITEMID", "STATIONID", "STARTDATE"], kind="stable").reset_index(drop=True)
    pd.testing.assert_frame_equal(parts, whole)


# Ranges whose first chunks hold no row, or rows of some series only: the summaries
# of the chunks must still give every series found a row for every day.
CHUNKED = [
    REQUESTS[0],
    REQUESTS[2],
    ("20191230", "20200102", "水位", "全部", "小时值", "原始库", "全部", False, ""),
    ("20200529", "20200602", "全部", "全部", "小时值", "原始库", "全部", False, ""),
    REQUESTS[5],
]


@pytest.mark.parametrize("by", ["day", ("day", "station"), "month"], ids=str)
@pytest.mark.parametrize("request_words", CHUNKED, ids=lambda r: f"{r[4]}-{r[0]}-{r[1]}")
def test_availability_counted_in_chunks_is_the_one_call(source, request_words, by, request):
    module, conn = source
    if module is fetching:
        where = {"source": "archive", "connect": conn.path}
    else:
        where = {"source": "mysql", "connect": request.getfixturevalue("mariadb").connect}
    got = bulk.availability(*request_words, **where, by=by, progress=False)
    pd.testing.assert_frame_equal(got, module.availability(conn, *request_words))


def test_a_station_with_two_points_has_a_series_per_point(two_points_path):
    with archive.connect(two_points_path) as conn:
        got = fetching.availability(conn, "20200101", "20200103", "流体", "郯城", "分钟值", "预处理库")
        expected = expected_availability(
            fetching, conn, ("20200101", "20200103", "流体", "郯城", "分钟值", "预处理库", "全部", False, "")
        )
    pd.testing.assert_frame_equal(got, expected)
    assert set(got["STATIONID"]) == {"37005g", "37005h"}


@pytest.fixture(scope="module")
def six_days_of_seconds_path(tmp_path_factory):
    """The network's three days of second data of 水位 and the same three days again after
    them, the sixth day with an hour of NULL: more than two megabytes of text, which the
    count reads in two parts, one on a thread of its own."""
    tables = []
    for table in archive.sample_network("2020-01-01", 3):
        rows = list(table.rows)
        if table.name == "QZ_411_DYU_02":
            for row in table.rows:
                day, *keys, text = row
                if day.day == 3:
                    tokens = text.split(" ")
                    tokens[3600:7200] = ["NULL"] * 3600
                    text = " ".join(tokens)
                rows.append((day + dt.timedelta(days=3), *keys, text))
        tables.append(archive.Table(table.name, table.columns, rows))
    return archive.build_archive(tmp_path_factory.mktemp("archive") / "six-days.sqlite3", tables)


def test_texts_counted_in_two_parts_agree_with_the_fetched_frames(six_days_of_seconds_path):
    request = ("20200101", "20200106", "水位", "全部", "秒钟值", "预处理库", "全部", False, "")
    with archive.connect(six_days_of_seconds_path) as conn:
        got = fetching.availability(conn, *request)
        expected = expected_availability(fetching, conn, request)
    pd.testing.assert_frame_equal(got, expected)
    present = got.set_index("STARTDATE")["PRESENT"]
    assert present["2020-01-06"] == present["2020-01-03"] - 3600
    assert present["2020-01-02"] == present["2020-01-05"] == 0  # NULLALL


def expected_inventory(module, conn, methodname, stationname, startdate, enddate):
    """Per series, sampling and kind: first day, last day and days with a row, from unsplit fetches."""
    out = []
    for data_type in SECONDS:
        for base_type in ("原始库", "预处理库", "产品库"):
            try:
                rows = module.fetching_data(
                    conn, startdate, enddate, methodname, stationname, data_type, base_type, my_split_lines=False
                )
            except SystemExit:  # precuro.dualsource's outcome of no table
                continue
            if rows is None or rows.empty:
                continue
            rows = rows.assign(DAY=pd.to_datetime(rows["STARTDATE"]).dt.floor("D"))
            rows = rows.drop_duplicates(["STATIONID", "ITEMID", "DAY"])
            for (station, item), days in rows.groupby(["STATIONID", "ITEMID"], sort=False)["DAY"]:
                out.append((station, item, data_type, base_type, days.min(), days.max(), len(days)))
    columns = ["SERIES", "ITEMID", "DATA_TYPE", "BASE_TYPE", "FIRSTDAY", "LASTDAY", "DAYS"]
    frame = pd.DataFrame(out, columns=columns).astype({"FIRSTDAY": "datetime64[ns]", "LASTDAY": "datetime64[ns]"})
    return frame.sort_values(columns[:4]).reset_index(drop=True)


@pytest.mark.parametrize(
    "methodname, stationname, startdate, enddate",
    [
        ("水位", "全部", "20200101", "20200103"),
        ("电阻率", "全部", "20200525", "20200605"),
        ("全部", "安", "20200101", "20200110"),
        ("流体", "郯城", "20200101", "20200102"),
    ],
)
def test_inventory_agrees_with_the_fetched_frames(source, methodname, stationname, startdate, enddate):
    module, conn = source
    got = module.inventory(conn, methodname, stationname, startdate, enddate)
    assert dict(got.dtypes.astype(str)) == INVENTORY_DTYPES
    assert not got.isna().any().any()  # every name is in the sample network's dictionaries
    # One table per series, sampling and kind in the sample network but for the
    # shared DYU hourly table of 411 and 412, listed under each method's rows once.
    merged = got.assign(SERIES=got["STATIONID"] + got["POINTID"])
    grouped = (
        merged.groupby(["SERIES", "ITEMID", "DATA_TYPE", "BASE_TYPE"])
        .agg(FIRSTDAY=("FIRSTDAY", "min"), LASTDAY=("LASTDAY", "max"), DAYS=("DAYS", "sum"))
        .reset_index()
    )
    expected = expected_inventory(module, conn, methodname, stationname, startdate, enddate)
    pd.testing.assert_frame_equal(grouped.sort_values(list(grouped.columns[:4])).reset_index(drop=True), expected)


def test_inventory_names_and_tables_of_one_series(source):
    module, conn = source
    got = module.inventory(conn, "水位")
    minute = got[(got["DATA_TYPE"] == "分钟值") & (got["BASE_TYPE"] == "预处理库")]
    assert minute[
        ["STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT", "METHODID", "METHODNAME", "TABLE_NAME"]
    ].values.tolist() == [["郯城", "郯城井", "水位", "m", "411", "水位", "QZ_411_DYU_01"]]
    # the whole year but the three days of the outage; never the development table
    assert list(minute[["FIRSTDAY", "LASTDAY", "DAYS"]].itertuples(index=False, name=None)) == [
        (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-12-31"), 363)
    ]
    assert not got["TABLE_NAME"].str.contains("_DEV_").any()


def test_empty_results_keep_the_schema(source):
    module, conn = source
    inventory = module.inventory(conn, "水位", "全部", "20300101", "20300102")
    availability = module.availability(conn, "20300101", "20300102", "水位", "全部", "分钟值", "预处理库")
    assert (len(inventory), len(availability)) == (0, 0)
    assert dict(inventory.dtypes.astype(str)) == INVENTORY_DTYPES
    assert dict(availability.dtypes.astype(str)) == AVAILABILITY_DTYPES


def test_the_method_417_is_searched_by_precuro_dualsource_only(source):
    module, conn = source
    assert ("417" in set(module.inventory(conn)["METHODID"])) == (module is dualsource)


def test_an_unknown_station_is_refused_as_fetching_data_refuses_it(archive_path):
    with archive.connect(archive_path) as conn:
        with pytest.raises(Exception) as inventory_error:
            fetching.inventory(conn, "水位", "没有这个台")
        with pytest.raises(Exception) as fetch_error:
            fetching.fetching_data(conn, "20200101", "20200101", "水位", "没有这个台", "分钟值", "预处理库")
    assert type(inventory_error.value) is type(fetch_error.value)
