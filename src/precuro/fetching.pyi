import configparser as configparser
import datetime as dt
import gzip as gzip
import os as os
import sys as sys
from typing import Any, List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from sqlalchemy import create_engine as create_engine

from . import cleaning as tsc

_Date = Union[str, dt.date, dt.datetime, pd.Timestamp]

def conn_to_Oracle(db: str) -> Optional[Any]: ...
def timeseries_info(conn: Any) -> Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]: ...
def load_Oracle_data_daily(
    conn: Any,
    period: float,
    is_preprocessed: str,
    item: str,
    datatype: str,
    gzip_flag: bool = False,
) -> Optional[pd.DataFrame]: ...
def load_Oracle_data_resistivity_year(conn: Any, date_0: _Date = "20090101") -> pd.DataFrame: ...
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
) -> Optional[pd.DataFrame]: ...
def fetching_dialog(
    conn: Any,
    startdate: _Date = ...,
    enddate: _Date = ...,
    methodname: str = "全部",
    stationname: str = "全部",
    itemname: str = "全部",
    log_type: str = "313",
) -> pd.DataFrame: ...
def fetching_dialog_zq() -> None: ...
