"""The one schema of every chunk frame and file: the empty frame, the Arrow schema, a
fetched frame conformed to it, a frame as an Arrow table, and the pandas note that makes
a Parquet file read back as the frame. The files' chunks come from the fetch modules as
Arrow record batches already (``_read(..., arrow=True)``)."""

from __future__ import annotations

import base64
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
