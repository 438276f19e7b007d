import configparser as configparser
import datetime as dt
import gzip as gzip
import sys as sys
from typing import Any, List, Tuple, Union

import cx_Oracle as orcl
import numpy as np
import pandas as pd
import pymysql as pymysql

from . import cleaning as tsc

_Date = Union[str, dt.date, dt.datetime, pd.Timestamp]

def conn_to_Oracle(basetype: str) -> Any: ...
def conn_to_MySQL(basetype: str) -> Any: ...
def timeseries_info(conn: Any) -> Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]: ...
def load_Oracle_data_daily(
    conn: Any,
    period: float,
    is_preprocessed: str,
    item: str,
    datatype: str,
    gzip_flag: bool = False,
) -> pd.DataFrame: ...
def load_Oracle_data_resistivity_year(conn: Any) -> pd.DataFrame: ...
def load_Oracle_data_water_year(conn: Any) -> pd.DataFrame: ...
def fetching_data(
    conn: Any,
    startdate: _Date,
    enddate: _Date,
    methodname: str,
    stationname: str,
    data_type: str,
    base_type: str,
    itemname: Union[str, List[str]] = "全部",
    gzip_flag: bool = False,
    my_split_lines: bool = True,
    pointid: str = "",
) -> pd.DataFrame: ...
def fetching_dialog(
    conn: Any,
    startdate: _Date = ...,
    enddate: _Date = ...,
    methodname: str = "全部",
    stationname: str = "全部",
    itemname: str = "全部",
    log_type: str = "313",
) -> pd.DataFrame: ...
