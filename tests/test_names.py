"""fetching_data(..., names=True): names and units beside the ids, and the request in attrs.

The names are held against the dictionaries of timeseries_info, joined by hand; the
frame without the named columns must be the frame of names=False, which stays as it was.
"""

import inspect

import pandas as pd
import pytest

import precuro.fetching as fetching
from precuro import archive
from read_roads import PandasProxy

NAMED = ["STATION", "POINT", "STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT"]

# (startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag)
REQUESTS = [
    ("20200528", "20200603", "电阻率", "全部", "小时值", "原始库", "全部", False),  # two items, an outage
    ("20200101", "20200102", "水位", "全部", "秒钟值", "预处理库", "全部", False),  # a NULLALL day
    ("20200101", "20200103", "流体", "郯城", "分钟值", "产品库", "全部", True),  # gzip values
    ("20200101", "20200110", "全部", "安", "日均值", "预处理库", "全部", False),  # daily: not split
    ("20250101", "20250102", "水位", "全部", "分钟值", "预处理库", "全部", False),  # no row at all
]


def expected_names(module, conn, frame):
    """The named columns of ``frame`` joined by hand from timeseries_info, as text."""
    stations, points, items = (t.rename(columns=str.upper) for t in module.timeseries_info(conn))
    points = points.assign(SERIES=points["STATIONID"].astype(str) + points["POINTID"].astype(str))
    points = points.merge(stations[["STATIONID", "STATIONNAME"]], on="STATIONID", how="left")
    by_series = points.set_index("SERIES")
    by_item = items.set_index("ITEMID")
    series = frame["STATIONID"].astype(str)
    item = frame["ITEMID"].astype(str)
    return pd.DataFrame(
        {
            "STATION": series.map(by_series["STATIONID"].astype(str)),
            "POINT": series.map(by_series["POINTID"].astype(str)),
            "STATIONNAME": series.map(by_series["STATIONNAME"]),
            "POINTNAME": series.map(by_series["POINTNAME"]),
            "ITEMNAME": item.map(by_item["ITEMNAME"]),
            "UNIT": item.map(by_item["UNIT"]),
        },
        index=frame.index,
    )


@pytest.mark.parametrize("split", [True, False], ids=["split", "day rows"])
@pytest.mark.parametrize("request_words", REQUESTS, ids=lambda r: f"{r[4]}-{r[5]}-{r[0]}")
def test_named_columns_are_the_dictionaries_and_the_rest_is_the_plain_frame(source, request_words, split):
    module, conn = source
    plain = module.fetching_data(conn, *request_words, my_split_lines=split)
    named = module.fetching_data(conn, *request_words, my_split_lines=split, names=True)
    assert list(named.columns) == [*plain.columns[:-1], *NAMED, plain.columns[-1]]
    pd.testing.assert_frame_equal(named.drop(columns=NAMED), plain)
    for column in NAMED:
        assert isinstance(named[column].dtype, pd.CategoricalDtype), column
        assert len(named[column].cat.categories) <= max(1, named["STATIONID"].nunique() * named["ITEMID"].nunique())
    got = pd.DataFrame({c: named[c].astype(object) for c in NAMED}, index=named.index)
    expected = expected_names(module, conn, plain)
    pd.testing.assert_frame_equal(got, expected.astype(object), check_index_type=False)


def test_a_station_with_two_points_names_each_point(two_points_path):
    with archive.connect(two_points_path) as conn:
        named = fetching.fetching_data(conn, "20200101", "20200101", "流体", "郯城", "小时值", "预处理库", names=True)
    pairs = named[["STATIONID", "STATION", "POINT"]].astype(str).drop_duplicates().values.tolist()
    assert sorted(pairs) == [["37005g", "37005", "g"], ["37005h", "37005", "h"]]


def test_attrs_record_the_request_with_and_without_names(archive_path):
    words = ("20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    with archive.connect(archive_path) as conn:
        plain = fetching.fetching_data(conn, *words)
        named = fetching.fetching_data(conn, *words, names=True)
        plan = fetching._plan(conn, *words)
        read = fetching._read(conn, plan, "2020-01-02", "2020-01-02", names=True)
    request = {
        "methodname": "水位",
        "stationname": "郯城",
        "data_type": "分钟值",
        "base_type": "预处理库",
        "itemname": "全部",
        "gzip_flag": False,
        "my_split_lines": True,
        "pointid": "",
    }
    common = {"module": "precuro.fetching", "connection": "precuro.archive.ArchiveConnection"}
    assert plain.attrs == {
        "precuro": {**common, **request, "startdate": "20200101", "enddate": "20200102", "names": False}
    }
    assert named.attrs["precuro"]["names"] is True
    assert read.attrs == {
        "precuro": {**common, "data_type": "分钟值", "startdate": "20200102", "enddate": "20200102", "names": True}
    }
    pd.testing.assert_frame_equal(read, named.loc["2020-01-02"])


def test_names_is_keyword_only_and_defaults_to_the_plain_frame(archive_path):
    words = ("20200101", "20200101", "水位", "郯城", "分钟值", "预处理库", "全部", False, True, "")
    with archive.connect(archive_path) as conn, pytest.raises(TypeError, match="positional argument"):
        fetching.fetching_data(conn, *words, True)
    assert str(inspect.signature(fetching.fetching_data)).endswith("pointid='', *, names=False)")


def _set(table, key, column, value):
    """Rows of `table` whose first cells are `key`, with `column` set to `value`."""
    at = [c for c, _ in table.columns].index(column)
    return [
        tuple(value if i == at else cell for i, cell in enumerate(row)) if row[: len(key)] == key else row
        for row in table.rows
    ]


def _numbers(table, *columns):
    """`table` with `columns` of type INTEGER, which keeps numbers as numbers."""
    kinds = tuple((c, "INTEGER" if c in columns else k) for c, k in table.columns)
    return archive.Table(table.name, kinds, list(table.rows))


def _ids_as_numbers(table):
    return _numbers(
        archive.Table(table.name, table.columns, [(int(r[0]), *r[1:]) for r in table.rows]), "STATIONID", "ITEMID"
    )


# How each dictionary's rows are changed: {table: function of the Table to the new Table}.
ODD_DICTIONARIES = {
    "ids held as numbers": dict.fromkeys(
        ["QZ_DICT_STATIONS", "QZ_DICT_STATIONPOINTS", "QZ_DICT_ITEMS"], _ids_as_numbers
    ),
    "names missing": {
        "QZ_DICT_STATIONS": lambda t: archive.Table(t.name, t.columns, _set(t, ("37005",), "STATIONNAME", None)),
        "QZ_DICT_ITEMS": lambda t: archive.Table(t.name, t.columns, _set(t, ("4112",), "UNIT", None)),
    },
    "ids missing": {
        "QZ_DICT_STATIONS": lambda t: archive.Table(t.name, t.columns, [(None, "无站"), *t.rows]),
        "QZ_DICT_STATIONPOINTS": lambda t: archive.Table(t.name, t.columns, [("37005", None, "无点"), *t.rows]),
    },
    "an id twice, the first without a name": {
        "QZ_DICT_ITEMS": lambda t: archive.Table(
            t.name, t.columns, [("4112", None, None), *t.rows, ("4112", "又一个", "cm")]
        ),
    },
    "units held as numbers": {
        "QZ_DICT_ITEMS": lambda t: _numbers(
            archive.Table(t.name, t.columns, [(*r[:2], 1000 + i) for i, r in enumerate(t.rows)]), "UNIT"
        ),
    },
}


@pytest.mark.parametrize("odd", ODD_DICTIONARIES)
def test_dictionaries_of_any_cells_name_as_pandas_reads_them(tmp_path, monkeypatch, odd):
    """The names read straight from the driver's rows are those of the frames pandas makes."""
    change = ODD_DICTIONARIES[odd]
    tables = [change.get(t.name, lambda t: t)(t) for t in archive.sample_network("2020-01-01", 2)]
    path = archive.build_archive(tmp_path / "odd.sqlite3", tables)
    words = ("20200101", "20200102", "水位", "全部", "分钟值", "预处理库")
    with archive.connect(path) as conn:
        native = fetching.fetching_data(conn, *words, names=True)
        monkeypatch.setattr(fetching, "pd", PandasProxy("pandas"))
        on_pandas = fetching.fetching_data(conn, *words, names=True)
    assert len(native) > 0
    pd.testing.assert_frame_equal(native, on_pandas)
