"""The sample observation network: one deterministic stand-in for the real database.

The same tables are loaded into the local archive (``precuro.archive``) and into the
MariaDB copy of the tests, so that one request can be checked on both paths.  Values
come from integer formulas on one small sine table (no random generator), so every
run on every machine gives the same rows.

Layout (day ``i`` is ``start`` + i days; the default span is the year 2020, 366 days):

* Stations 37001 泰安 (point "1"), 37005 郯城 (point "h"), 37008 马陵山 (point "2"),
  37011 安丘 (point "1").  "安" matches two stations, "郯城" one.
* Methods 211 水平摆倾斜, 231 钻孔体应变, 321 直流单装置地电阻率, 411 水位, 412 水温,
  417 气氡.  Items (first three characters = method): 2111, 2112 @ 37001/1;
  2311, 4171 @ 37011/1; 3211, 3212 @ 37008/2; 4112 (水位), 4121 @ 37005/h.
* Curves: a level with a trend and an annual term; tilt, strain and water level carry
  Earth tides (M2, S2, O1, K1); resistivity a seasonal term; a small jitter on all.
  Steps (``_Series.steps``) shift a level for good, spikes lift one sample: strain
  2311 steps on 13 January and 9 July and spikes on 15 January, water level 4112
  spikes on 17 February and steps on 9 June, resistivity 3211 steps on 11 March and
  18 August, 3212 on 30 April, tilt 2111 on 5 April.
* Data tables ``QZ_<method>_<kind>_<rate>`` for every method, kind DYS/DYU/CP and rate
  01 (minute), 60 (hour), 90 (day); CP minute tables are gzip: ``QZ_<m>_CP_01_GZ``.
  DYU hourly data of 411 and 412 share ``QZ_411_412_DYU_60`` (found for both codes).
  Second data (rate 02) only for 411 on days 0-2: QZ_411_DYS_02, QZ_411_DYU_02,
  QZ_411_CP_02_GZ.  ``QZ_411_DEV_DYU_01`` would qualify but carries "_DEV_"; every
  sample of it is "-1.000".  Daily values are the level at noon, without tides.
* Day texts: DYS and DYU store day 1 as "NULLALL"; within a day their samples in
  [10:00, 10:10) are "NULL" and the 12:00 sample is "99999" (DYS) or "NULL" (DYU).
  Daily DYS/DYU values: day 5 "NULL", day 6 "99999" (DYS) or "NULL" (DYU).  DYS and
  DYU have no row at all for days 150-152 (an outage).  CP is complete.  Resistivity
  drops below 8: 3211 on day 2 from 00:00 to 06:00, 3212 on day 4 from 12:00 to 16:00
  (daily values stay above 8).
* Event logs ``QZ_<method>_DLG`` for every method and ``QZ_321_DEV_DLG``; per series
  the events of ``EVENTS`` below (event 313 on days 0, 2 and 9).
"""

from __future__ import annotations

import datetime as dt
import gzip
import math
from dataclasses import dataclass
from typing import Dict, List, NamedTuple, Tuple

import numpy as np

__all__ = ["Table", "sample_network"]


@dataclass(frozen=True)
class Table:
    """One table of the network, independent of the database that will hold it."""

    name: str  # without schema, e.g. "QZ_DICT_STATIONS"
    columns: Tuple[Tuple[str, str], ...]  # (COLUMN_NAME, kind): TEXT INTEGER DATE CLOB BLOB
    rows: List[tuple]  # str / int / datetime / str (CLOB) / bytes (BLOB: gzip of UTF-8 text)


STATIONS = (("37001", "泰安"), ("37005", "郯城"), ("37008", "马陵山"), ("37011", "安丘"))
POINTS = (
    ("37001", "1", "泰安山洞"),
    ("37005", "h", "郯城井"),
    ("37008", "2", "马陵山测区"),
    ("37011", "1", "安丘井"),
)
METHODS = (
    ("211", "水平摆倾斜"),
    ("231", "钻孔体应变"),
    ("321", "直流单装置地电阻率"),
    ("411", "水位"),
    ("412", "水温"),
    ("417", "气氡"),
)
ITEMS = (
    ("2111", "NS向倾斜", "ms"),
    ("2112", "EW向倾斜", "ms"),
    ("2311", "体应变", "1e-10"),
    ("3211", "NS向地电阻率", "Ω·m"),
    ("3212", "EW向地电阻率", "Ω·m"),
    ("4112", "水位", "m"),
    ("4121", "水温", "℃"),
    ("4171", "气氡", "Bq/L"),
)
KINDS = ("DYS", "DYU", "CP")
SECONDS_PER_SAMPLE = {"02": 1, "01": 60, "60": 3600, "90": 86400}
NULLALL_DAY = 1  # stored as "NULLALL" in DYS and DYU tables, every rate
SECOND_DAYS = 3  # second data covers only the first days: a day is 86400 samples
OPERATORS = {"37001": "王强", "37005": "李明", "37008": "张伟", "37011": "刘洋"}
# (day index, time of day, EVTID, EVTCONTENT), repeated for every series of a method.
EVENTS = (
    (0, dt.time(0, 0, 0), 313, "仪器调试"),
    (2, dt.time(9, 30, 0), 311, "停电"),
    (2, dt.time(14, 0, 0), 313, "仪器调试"),
    (4, dt.time(23, 59, 59), 321, "人为干扰"),
    (6, dt.time(8, 0, 0), 331, "降雨"),
    (9, dt.time(12, 0, 0), 313, "仪器调试"),
)


class _Series(NamedTuple):
    """One station/point/item curve, in integer units of 10**-decimals."""

    station: str
    point: str
    item: str
    decimals: int
    base: int
    trend: int  # per day
    season: int  # amplitude of the annual term (peak in early August)
    tides: Tuple[int, int, int, int]  # amplitudes of M2, S2, O1, K1
    noise: int  # half width of the pseudo-random jitter
    dip: Tuple[int, int, int, int] = (-1, 0, 0, 0)  # day, first hour, end hour, depth
    steps: Tuple[Tuple[int, int, int], ...] = ()  # (day, second of day, size): level shifts
    spikes: Tuple[Tuple[int, int, int], ...] = ()  # (day, second of day, size): one sample


SERIES = (
    _Series("37001", "1", "2111", 3, 1234567, 12, 90, (38, 18, 26, 30), 3, steps=((95, 40380, 900),)),
    _Series("37001", "1", "2112", 3, -356789, -8, 60, (24, 11, 17, 19), 3),
    _Series(
        "37005",
        "h",
        "4112",
        3,
        12345,
        2,
        350,
        (40, 19, 28, 33),
        2,
        steps=((160, 52200, -600),),
        spikes=((47, 30660, 900),),
    ),
    _Series("37005", "h", "4121", 3, 18512, 0, 25, (2, 1, 1, 1), 1),
    _Series(
        "37008",
        "2",
        "3211",
        2,
        1020,
        0,
        40,
        (0, 0, 3, 3),
        4,
        (2, 0, 6, 260),
        steps=((70, 37800, 150), (230, 58500, -140)),
    ),
    _Series("37008", "2", "3212", 2, 1060, 0, -30, (0, 0, 3, 3), 4, (4, 12, 16, 330), steps=((120, 44100, -160),)),
    _Series(
        "37011",
        "1",
        "2311",
        1,
        56789,
        15,
        900,
        (300, 140, 210, 250),
        5,
        steps=((12, 11820, 400), (190, 71460, -450)),
        spikes=((14, 56520, 600),),
    ),
    _Series("37011", "1", "4171", 1, 234, 0, 40, (0, 0, 0, 0), 3),
)
# Periods of the tidal constituents M2, S2, O1, K1, in seconds, and the year.
TIDE_PERIODS = (44714, 43200, 92950, 86164)
YEAR = 31557600
# Absent days: no row at all in the DYS and DYU tables (an outage of the recorder).
ABSENT_DAYS = range(150, 153)

_TEXT = "TEXT"
_DATA_COLUMNS = (
    ("STARTDATE", "DATE"),
    ("STATIONID", _TEXT),
    ("POINTID", _TEXT),
    ("ITEMID", _TEXT),
    ("OBSVALUE", "CLOB"),
)
_GZIP_COLUMNS = _DATA_COLUMNS[:4] + (("OBSVALUE", "BLOB"),)
_LOG_COLUMNS = _DATA_COLUMNS[:4] + (("EVTID", "INTEGER"), ("EVTCONTENT", _TEXT), ("RECORDER", _TEXT))
# sin(2 pi k / 4096) in units of 1e-6, computed once: the curves below are integer
# arithmetic on this table, so every machine gives the same digits.
_SINE = np.array([round(1e6 * math.sin(2 * math.pi * k / 4096)) for k in range(4096)], dtype=np.int64)


def _curve(s: _Series, days: int, step: int) -> np.ndarray:
    """The clean samples of ``days`` days at one rate: int64 array of (days, 86400 // step)."""
    t = np.arange(0, 86400, step, dtype=np.int64)
    day = np.arange(days, dtype=np.int64)[:, None]
    when = day * 86400 + t  # seconds since the first day
    v = np.full(when.shape, s.base, dtype=np.int64) + s.trend * day
    # Annual term, largest in early August (day 214 of a year starting 1 January).
    v += s.season * _SINE[((when - 214 * 86400) * 4096 // YEAR + 1024) % 4096] // 1000000
    for amp, period in zip(s.tides, TIDE_PERIODS):
        if amp:
            v += amp * _SINE[(when * 4096 // period) % 4096] // 1000000
    if s.noise:
        seed = int(s.item) * 7919
        x = (when * 2654435761 + seed) & 0xFFFFFFFF  # a small integer hash for the jitter
        x = ((x ^ (x >> 15)) * 2246822519) & 0xFFFFFFFF
        v += (x >> 13) % (2 * s.noise + 1) - s.noise
    for d, second, size in s.steps:
        v += np.where(when >= d * 86400 + second, size, 0)
    for d, second, size in s.spikes:
        v += np.where(when == d * 86400 + second, size, 0)
    dip_day, first, end, depth = s.dip
    if 0 <= dip_day < days:
        v[dip_day] -= np.where((t >= first * 3600) & (t < end * 3600), depth, 0)
    return v


def _daily(s: _Series, days: int) -> np.ndarray:
    """The daily values: the level of each day at noon, without tides, jitter or dips."""
    when = np.arange(days, dtype=np.int64) * 86400 + 43200
    v = s.base + s.trend * np.arange(days, dtype=np.int64)
    v += s.season * _SINE[((when - 214 * 86400) * 4096 // YEAR + 1024) % 4096] // 1000000
    for d, second, size in s.steps:
        v += np.where(when >= d * 86400 + second, size, 0)
    return v[:, None]


def _texts(values: np.ndarray, decimals: int) -> List[List[str]]:
    """Fixed-point texts of integer values in units of 10**-decimals, by day."""
    scale = 10**decimals
    sign = np.where(values < 0, "-", "")
    whole, frac = np.divmod(np.abs(values), scale)
    text = np.char.add(np.char.add(sign, whole.astype(str)), ".")
    text = np.char.add(text, np.char.zfill(frac.astype(str), decimals))
    return text.tolist()


def _day_text(clean: List[str], kind: str, day: int, step: int) -> str:
    """Apply the markers of a database kind (see the module docstring) to a clean day."""
    if kind == "CP":
        return " ".join(clean)
    if day == NULLALL_DAY:
        return "NULLALL"
    outlier = "99999" if kind == "DYS" else "NULL"
    if step == 86400:
        return {5: "NULL", 6: outlier}.get(day, clean[0])
    tokens = list(clean)
    for i in range(-(-36000 // step), -(-36600 // step)):  # samples in [10:00, 10:10)
        tokens[i] = "NULL"
    tokens[43200 // step] = outlier
    return " ".join(tokens)


def sample_network(start: str = "2020-01-01", days: int = 366) -> List[Table]:
    """Build the sample network; ``start``/``days`` set the span of the data tables."""
    first = dt.datetime.strptime(start, "%Y-%m-%d")
    if days < 1:
        raise ValueError("days must be at least 1")
    dates = [first + dt.timedelta(days=i) for i in range(days)]
    by_method: Dict[str, List[_Series]] = {}
    for s in SERIES:
        by_method.setdefault(s.item[:3], []).append(s)
    cache: Dict[Tuple[str, int], List[List[str]]] = {}

    def clean(s: _Series, day: int, step: int) -> List[str]:
        """The clean texts of one day; every rate samples the same curve."""
        key = (s.item, step)
        if key not in cache:
            if step == 86400:
                values = _daily(s, days)
            else:
                values = _curve(s, min(days, SECOND_DAYS) if step == 1 else days, step)
            cache[key] = _texts(values, s.decimals)
        return cache[key][day]

    def data_table(name, series, kind, rate, ndays=days, dev=False) -> Table:
        step, packed = SECONDS_PER_SAMPLE[rate], name.endswith("_GZ")
        rows = []
        dev_text = " ".join(["-1.000"] * (86400 // step))
        for s in series:
            for day in range(ndays):
                if kind != "CP" and day in ABSENT_DAYS:
                    continue
                text = dev_text if dev else _day_text(clean(s, day, step), kind, day, step)
                value = gzip.compress(text.encode(), 6, mtime=0) if packed else text
                rows.append((dates[day], s.station, s.point, s.item, value))
        return Table(name, _GZIP_COLUMNS if packed else _DATA_COLUMNS, rows)

    def log_table(name, series, content=None) -> Table:
        rows = [
            (
                dates[day] + dt.timedelta(hours=t.hour, minutes=t.minute, seconds=t.second),
                s.station,
                s.point,
                s.item,
                evt,
                content or text,
                OPERATORS[s.station],
            )
            for s in series
            for day, t, evt, text in EVENTS
            if day < days
        ]
        return Table(name, _LOG_COLUMNS, rows)

    def text_table(name, columns, rows) -> Table:
        return Table(name, tuple((c, _TEXT) for c in columns), [tuple(r) for r in rows])

    duty = [
        (
            "李明" if i % 2 == 0 else "王芳",
            "张伟",
            "故障" if i == NULLALL_DAY else "正常",
            "缺数" if i == NULLALL_DAY else "完整",
            "ZQ",
            d + dt.timedelta(hours=8),
        )
        for i, d in enumerate(dates)
    ]
    duty += [("赵磊", "孙丽", "正常", "完整", "SD", d + dt.timedelta(hours=9)) for d in dates[::2]]
    tables = [
        text_table("QZ_DICT_STATIONS", ("STATIONID", "STATIONNAME"), STATIONS),
        text_table("QZ_DICT_STATIONPOINTS", ("STATIONID", "POINTID", "POINTNAME"), POINTS),
        text_table("QZ_DICT_ITEMS", ("ITEMID", "ITEMNAME", "UNIT"), ITEMS),
        text_table("QZ_DICT_METHODS", ("METHODID", "METHODNAME"), METHODS),
        text_table(
            "QZ_DICT_STATIONITEMS",
            ("STATIONID", "POINTID", "ITEMID"),
            sorted((s.station, s.point, s.item) for s in SERIES),
        ),
        Table(
            "QZ_GL_LOG",
            tuple((c, _TEXT) for c in ("LOGPERSONONDUTY", "LOGCHECKER", "LOGINSTRSTATUS", "LOGDATACOLLECT", "LOGUNIT"))
            + (("LOGDATE", "DATE"),),
            duty,
        ),
    ]
    for method, series in sorted(by_method.items()):
        for kind in KINDS:
            for rate in ("01", "60", "90"):
                if (kind, rate) == ("DYU", "60") and method in ("411", "412"):
                    continue  # these two share QZ_411_412_DYU_60
                suffix = "_GZ" if (kind, rate) == ("CP", "01") else ""
                tables.append(data_table(f"QZ_{method}_{kind}_{rate}{suffix}", series, kind, rate))
    fluid = by_method["411"] + by_method["412"]
    tables.append(data_table("QZ_411_412_DYU_60", fluid, "DYU", "60"))
    for kind in KINDS:
        suffix = "_GZ" if kind == "CP" else ""
        tables.append(data_table(f"QZ_411_{kind}_02{suffix}", by_method["411"], kind, "02", min(days, SECOND_DAYS)))
    tables.append(data_table("QZ_411_DEV_DYU_01", by_method["411"], "DYU", "01", dev=True))
    tables += [log_table(f"QZ_{m}_DLG", series) for m, series in sorted(by_method.items())]
    tables.append(log_table("QZ_321_DEV_DLG", by_method["321"], "测试记录"))
    return tables
