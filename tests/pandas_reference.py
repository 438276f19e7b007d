"""The unpacking steps written in plain pandas: what a user would run without precuro.

The tests check the native code against these steps, frame for frame, and the
benchmarks time it against them, so both read the same steps from here: the tests
import this module directly (pytest puts this folder on the path), the benchmarks
put this folder on ``sys.path`` first.

- ``pandas_split_lines(df, sample_by_seconds)``: packed day rows (``startdate``,
  ``obsvalue`` and any other columns) to one row per sample, as
  ``precuro.cleaning.split_lines`` does;
- ``pandas_unpack(df, sample_by_seconds)``: the rows of a fetch's data statement, with
  the columns the databases report, to the frame ``fetching_data`` returns: sorted by
  item, station, point and day, station and point joined, "NULLALL" days expanded,
  split.
"""

import inspect
import re

import numpy as np
import pandas as pd

# The nines sentinel: five nines or more, in any of the spellings the
# database writes, white space around included.
NINES = re.compile(r"[ \t\n\v\f\r]*[+-]?0*9{5,}(\.[09]*)?[ \t\n\v\f\r]*")
UNITS = {1: "seconds", 60: "minutes", 3600: "hours", 86400: "days"}

# pandas 2.1 deprecates the stack that drops missing cells; the new one keeps
# them, so they are dropped explicitly there.
_NEW_STACK = "future_stack" in inspect.signature(pd.DataFrame.stack).parameters


def _stack(tokens):
    if _NEW_STACK:
        return tokens.stack(future_stack=True).dropna()
    return tokens.stack()


def _is_null_marker(v):
    return isinstance(v, str) and (v == "" or "NULL" in v or "null" in v or NINES.fullmatch(v) is not None)


def in_nanoseconds(index):
    """The index with its times in nanoseconds, as every frame of precuro holds them.

    pandas 2 keeps the unit a time column was made in, pandas 3 parses text and
    reads Python datetimes to coarser units; pandas 1.5 knows nanoseconds only.
    """
    return index.as_unit("ns") if hasattr(index, "as_unit") else index


def _times(starts):
    """Python datetimes read as times, as pandas 3 no longer infers them from
    object cells in a sum or in set_index."""
    return pd.to_datetime(starts) if starts.dtype == object else starts


def pandas_split_lines(df, sample_by_seconds):
    ts_unit = UNITS.get(sample_by_seconds, "minutes")
    split = sample_by_seconds <= 3600
    if split:
        df_0 = _stack(df["obsvalue"].str.split(" ", expand=True)).reset_index(level=1)
        df_0 = df_0.rename(columns={"level_1": "timespan", 0: "obsvalue"})
        # Equal times (NaT included) keep the input order, row then position;
        # spelled out, since pandas releases order the NaT rows of a join
        # differently.
        df = df.assign(_row=np.arange(len(df))).drop("obsvalue", axis=1).join(df_0)
        df = df.sort_values(by=["_row", "timespan"], kind="stable").drop("_row", axis=1)
        df["timespan"] = pd.to_timedelta(df["timespan"], unit=ts_unit)
        df["startdate"] = _times(df["startdate"]) + df["timespan"]
    else:
        df = df.assign(startdate=_times(df["startdate"]))
    df = df.sort_values(by=["startdate"], kind="stable").set_index("startdate")
    df.index = in_nanoseconds(df.index)
    obs = df["obsvalue"]
    df["obsvalue"] = obs.mask(obs.map(_is_null_marker).astype(bool)).astype("float32")
    if split:
        df = df.drop("timespan", axis=1)
    return df


def pandas_unpack(df, sample_by_seconds):
    """The rows read (``STARTDATE``, ``STATIONID``, ``POINTID``, ``ITEMID``, ``OBSVALUE``)
    as fetching_data returns them, split."""
    df = df.sort_values(by=["ITEMID", "STATIONID", "POINTID", "STARTDATE"])
    df["STATIONID"] = df["STATIONID"] + df["POINTID"]
    df = df.loc[:, ["STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"]]
    # Every "NULLALL", wherever it stands in a text cell, becomes a day of "NULL".
    empty_day = " ".join(["NULL"] * (86400 // sample_by_seconds))
    df = df.replace("NULLALL", empty_day, regex=True)
    df.columns = df.columns.str.lower()
    df = pandas_split_lines(df, sample_by_seconds)
    df.columns = df.columns.str.upper()
    df.index.name = df.index.name.upper()
    return df
