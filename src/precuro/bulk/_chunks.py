"""The chunks of a job: the periods a range of days is cut into, optionally per station,
and the names of their files."""

from __future__ import annotations

import calendar
import datetime as dt
import re
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple, Union

import pandas as pd

TIME_SPLITS = {"day": "D", "month": "M", "year": "Y"}


@dataclass(frozen=True)
class Chunk:
    """One piece of a job: whole days ``first`` .. ``last``, one station or all."""

    name: str  # file name stem: "2020-01", or "2020-01_37005" with a station split
    first: dt.date
    last: dt.date
    station: Optional[str] = None  # STATIONID

    def division(self) -> pd.Timestamp:
        return pd.Timestamp(self.first)


# Named where callers meet it, as it always was: help() and a pickle's reference say
# precuro.bulk.Chunk (whose namespace also resolves its annotations: dt, Optional).
Chunk.__module__ = "precuro.bulk"


def _time_split(by: Union[str, Sequence[str]]) -> Tuple[str, bool]:
    parts = [by] if isinstance(by, str) else list(by)
    times = [p for p in parts if p in TIME_SPLITS]
    unknown = [p for p in parts if p not in TIME_SPLITS and p != "station"]
    if unknown or len(times) > 1 or len(parts) != len(set(parts)) or not parts:
        raise ValueError(
            f"by must be one of {', '.join(TIME_SPLITS)}, optionally with "
            f"'station' (as in by=('month', 'station')), not {by!r}"
        )
    return (times[0] if times else "month"), "station" in parts


def _period(day: dt.date, unit: str) -> Tuple[dt.date, dt.date, str]:
    """First and last day of the period of ``unit`` that holds ``day``, and its name.

    Names are written digit by digit: strftime's %Y gives the year 999 as "999" on glibc.
    """
    if unit == "day":
        return day, day, f"{day.year:04d}-{day.month:02d}-{day.day:02d}"
    if unit == "year":
        return dt.date(day.year, 1, 1), dt.date(day.year, 12, 31), f"{day.year:04d}"
    days = calendar.monthrange(day.year, day.month)[1]
    return day.replace(day=1), day.replace(day=days), f"{day.year:04d}-{day.month:02d}"


# The names plan() gives a chunk, by split: the period, then "_<STATIONID>" with a station split.
_NAME_SHAPES = {"day": r"(\d{4})-(\d{2})-(\d{2})", "month": r"(\d{4})-(\d{2})()", "year": r"(\d{4})()()"}


def _period_of(name: str, unit: str, per_station: bool) -> Optional[Tuple[dt.date, dt.date]]:
    """The first and last day of the period a chunk name of the split stands for; None for
    a name that no job of this split gives a chunk."""
    shape = _NAME_SHAPES[unit] + ("_.+" if per_station else "")
    match = re.fullmatch(shape, name, flags=re.DOTALL)
    if match is None:
        return None
    year, month, day = (int(part or 1) for part in match.groups())
    try:
        start, end, _ = _period(dt.date(year, month, day), unit)
    except ValueError:  # no such day
        return None
    return start, end


def _date_text(day: dt.date) -> str:
    """The day as requests write it, YYYYMMDD, the year in four digits."""
    return f"{day.year:04d}{day.month:02d}{day.day:02d}"


def _periods(chunks: List[Chunk]) -> List[List[Chunk]]:
    """The chunks grouped by period, in time order (a station split has several a period)."""
    groups: Dict[dt.date, List[Chunk]] = {}
    for chunk in chunks:
        groups.setdefault(chunk.first, []).append(chunk)
    return list(groups.values())
