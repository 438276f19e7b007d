import datetime as dt
from typing import Any, List, Literal, Optional, Tuple, Union, final

import pandas as pd

__all__ = [
    "conn_to_Oracle",
    "conn_to_MySQL",
    "timeseries_info",
    "load_Oracle_data_daily",
    "load_Oracle_data_resistivity_year",
    "load_Oracle_data_water_year",
    "fetching_data",
    "fetching_dialog",
    "inventory",
    "availability",
]

# The labels the functions accept, so that an editor offers them and a type
# checker flags a typo. Method, station and item names are free text besides
# the discipline labels and "全部": a station or item name that matches
# nothing raises precuro.UnknownName (a LookupError) in fetching_data and
# fetching_dialog. A date is text or a date object, never a number (TypeError).
_DataType = Literal["秒钟值", "秒值", "分钟值", "分值", "小时值", "整点值", "日均值", "日值"]
_BaseType = Literal["原始库", "预处理库", "产品库"]
_MethodName = Union[Literal["全部", "形变", "电磁", "流体"], str]
_Name = Union[Literal["全部"], str]
_Date = Union[str, dt.date, dt.datetime, pd.Timestamp]

def conn_to_Oracle(basetype: str) -> Any: ...
def conn_to_MySQL(basetype: str) -> Any: ...
def timeseries_info(conn: Any) -> Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]: ...
def load_Oracle_data_daily(
    conn: Any,
    period: float,
    is_preprocessed: _BaseType,
    item: _MethodName,
    datatype: _DataType,
    gzip_flag: bool = False,
) -> pd.DataFrame: ...
def load_Oracle_data_resistivity_year(conn: Any) -> pd.DataFrame: ...
def load_Oracle_data_water_year(conn: Any) -> pd.DataFrame: ...
def fetching_data(
    conn: Any,
    startdate: _Date,
    enddate: _Date,
    methodname: _MethodName,
    stationname: _Name,
    data_type: _DataType,
    base_type: _BaseType,
    itemname: Union[_Name, List[str]] = "全部",
    gzip_flag: bool = False,
    my_split_lines: bool = True,
    pointid: str = "",
    *,
    names: bool = False,
) -> pd.DataFrame: ...
def fetching_dialog(
    conn: Any,
    startdate: _Date = ...,
    enddate: _Date = ...,
    methodname: _MethodName = "全部",
    stationname: _Name = "全部",
    itemname: _Name = "全部",
    log_type: str = "313",
) -> pd.DataFrame: ...
def inventory(
    conn: Any,
    methodname: _MethodName = "全部",
    stationname: _Name = "全部",
    startdate: Optional[_Date] = None,
    enddate: Optional[_Date] = None,
) -> Optional[pd.DataFrame]: ...
def availability(
    conn: Any,
    startdate: _Date,
    enddate: _Date,
    methodname: _MethodName,
    stationname: _Name,
    data_type: _DataType,
    base_type: _BaseType,
    itemname: Union[_Name, List[str]] = "全部",
    gzip_flag: bool = False,
    pointid: str = "",
) -> Optional[pd.DataFrame]: ...

# The private road of the package's own callers (precuro.bulk): a request
# planned once, then read by ranges of days.
@final
class _Plan:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # made by _plan only
    @property
    def startdate(self) -> str: ...
    @property
    def enddate(self) -> str: ...
    @property
    def stations(self) -> Optional[Tuple[str, ...]]: ...
    @property
    def tables(self) -> Tuple[str, ...]: ...
    @property
    def data_type(self) -> str: ...

def _plan(
    conn: Any,
    startdate: _Date,
    enddate: _Date,
    methodname: _MethodName,
    stationname: _Name,
    data_type: _DataType,
    base_type: _BaseType,
    itemname: Union[_Name, List[str]] = "全部",
    gzip_flag: bool = False,
    my_split_lines: bool = True,
    pointid: str = "",
) -> _Plan: ...
def _read(
    conn: Any,
    plan: _Plan,
    startdate: _Date,
    enddate: _Date,
    station: Optional[str] = None,
    *,
    names: bool = False,
    arrow: bool = False,
) -> Any: ...  # a pd.DataFrame; with arrow, a pyarrow.RecordBatch (pyarrow is optional)
def _batch_of_frame(frame: Optional[pd.DataFrame], names: bool = False) -> Any: ...  # a pyarrow.RecordBatch
def _availability_read(
    conn: Any, plan: _Plan, startdate: _Date, enddate: _Date, station: Optional[str] = None
) -> pd.DataFrame: ...
