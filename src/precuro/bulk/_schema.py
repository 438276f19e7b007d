"""The one schema of every chunk frame and file: the empty frame, the Arrow schema, a
fetched frame conformed to it, a frame as an Arrow table, and the pandas note that makes
a Parquet file read back as the frame."""

from __future__ import annotations

import base64
import ctypes
from typing import Any, Dict, Optional, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa


def _text_dtype():
    """The dtype this pandas gives text columns (object, or str from pandas 3 on)."""
    return pd.Series(["text"]).dtype


# The columns names=True adds, in the order fetching_data gives them.
NAME_COLUMNS = ("STATION", "POINT", "STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT")
_TEXT = ("STATIONID", "ITEMID")


def _columns(names: bool) -> Tuple[str, ...]:
    return ("STATIONID", "ITEMID") + (NAME_COLUMNS if names else ()) + ("OBSVALUE",)


def empty_frame(names: bool = False) -> pd.DataFrame:
    """A frame without rows in the schema of every chunk (with ``names``: of a request
    with ``names=True``)."""
    text = _text_dtype()
    columns: Dict[str, pd.Series] = {
        "STATIONID": pd.Series([], dtype=text),
        "ITEMID": pd.Series([], dtype=text),
    }
    for column in NAME_COLUMNS if names else ():
        columns[column] = pd.Series(pd.Categorical([], categories=pd.Index([], dtype=text)))
    columns["OBSVALUE"] = pd.Series([], dtype="float32")
    return pd.DataFrame(columns, index=pd.DatetimeIndex([], dtype="datetime64[ns]", name="STARTDATE"))


# The same schema in Parquet files: a file without rows still says what its columns hold.
def _arrow_schema(names: bool) -> pa.Schema:
    named = pa.dictionary(pa.int32(), pa.string())
    return pa.schema(
        [("STATIONID", pa.string()), ("ITEMID", pa.string())]
        + [(c, named) for c in (NAME_COLUMNS if names else ())]
        + [("OBSVALUE", pa.float32()), ("STARTDATE", pa.timestamp("ns"))]
    )


_ARROW_SCHEMA = _arrow_schema(False)


def _conform(df: Optional[pd.DataFrame], names: bool = False) -> pd.DataFrame:
    """The chunk frame in the fixed schema.

    ``fetching_data`` returns an unsplit frame of another shape when the query gives no
    row; that becomes ``empty_frame()``.
    """
    if df is None or len(df) == 0:
        return empty_frame(names)
    text = _text_dtype()
    wanted: Dict[str, Any] = {"STATIONID": text, "ITEMID": text}
    wanted.update((c, "category") for c in (NAME_COLUMNS if names else ()))
    wanted["OBSVALUE"] = np.dtype("float32")
    fits = (
        list(df.columns) == list(wanted)
        and all(df[c].dtype == d for c, d in wanted.items())
        and df.index.dtype == "datetime64[ns]"
        and df.index.name == "STARTDATE"
    )
    if fits:
        return df
    out = df[list(wanted)].astype(wanted)
    if out.index.dtype != "datetime64[ns]":
        out.index = out.index.astype("datetime64[ns]")
    out.index.name = "STARTDATE"
    return out


def _pandas_note(names: bool) -> Dict[str, str]:
    """The pandas note of the schema, which makes STARTDATE the index again on reading.

    With ``names``, also the Arrow schema, which reads the name columns back as
    dictionaries (categorical in pandas) while STATIONID and ITEMID stay text.
    """
    schema = _arrow_schema(names)
    table = pa.Table.from_pandas(empty_frame(names), schema=schema, preserve_index=True)
    note = {"pandas": table.schema.metadata[b"pandas"].decode()}
    if names:  # a stored schema's own metadata is what the reader takes the note from
        stored = schema.with_metadata(note).serialize().to_pybytes()
        note["ARROW:schema"] = base64.b64encode(stored).decode()
    return note


_PANDAS_NOTES = {names: _pandas_note(names) for names in (False, True)}


def _text_array(series: pd.Series):
    """A text column for Arrow, without a Python string per row.

    Text already in Arrow memory goes as it is (the Parquet writer encodes it, which
    measured faster than encoding it first). Text in Python objects becomes a dictionary
    array: fetched text repeats a few objects (one per series and day), so the rows are
    told apart by the addresses of their objects, integers hashed at once, and only one
    object per address is compared as text.
    """
    values = series.array
    if isinstance(values, (pd.arrays.ArrowStringArray, pd.arrays.ArrowExtensionArray)):
        return pa.chunked_array(values.__arrow_array__())
    objects = np.ascontiguousarray(np.asarray(values, dtype=object))
    # The object array's own pointers read as integers: no object is touched, and
    # `objects` stays referenced while they are read.
    raw = (ctypes.c_char * (objects.size * objects.itemsize)).from_address(objects.ctypes.data)
    address_codes, addresses = pd.factorize(np.frombuffer(memoryview(raw), dtype=np.uintp))
    one_row_each = np.empty(len(addresses), dtype=np.intp)
    one_row_each[address_codes] = np.arange(len(objects))
    text_codes, uniques = pd.factorize(objects[one_row_each])  # None and NaN: -1
    codes = text_codes.astype(np.int32)[address_codes]
    dictionary = pa.array(np.asarray(uniques, dtype=object), type=pa.string())
    return pa.DictionaryArray.from_arrays(pa.array(codes, mask=codes < 0), dictionary)


def _categories_array(series: pd.Series) -> pa.DictionaryArray:
    """A categorical column as the dictionary array it already is: its codes and its
    categories, no text per row."""
    codes = series.cat.codes.to_numpy().astype(np.int32)
    categories = pa.array(np.asarray(series.cat.categories, dtype=object), type=pa.string())
    return pa.DictionaryArray.from_arrays(pa.array(codes, mask=codes < 0), categories)


def _arrow_table(frame: Optional[pd.DataFrame], names: bool = False) -> pa.Table:
    """The chunk as an Arrow table, text dictionary-encoded; no copy of the values or
    times when they are float32 and datetime64[ns] already."""
    if frame is None or len(frame) == 0:
        frame = empty_frame(names)
    times = frame.index
    if times.dtype != "datetime64[ns]":
        times = times.astype("datetime64[ns]")
    values = frame["OBSVALUE"].to_numpy(dtype=np.float32, na_value=np.nan)
    named = [_categories_array(frame[c]) for c in (NAME_COLUMNS if names else ())]
    return pa.Table.from_arrays(
        [_text_array(frame["STATIONID"]), _text_array(frame["ITEMID"]), *named, pa.array(values)]
        + [pa.array(np.asarray(times))],
        names=_arrow_schema(names).names,
    )
