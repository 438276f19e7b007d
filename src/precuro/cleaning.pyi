from typing import Literal, Mapping, Union

import pandas as pd

__all__ = [
    "split_lines",
    "concat_df",
    "remove_steps_v2",
    "on_grid",
    "gaps",
]

# The sampling labels on_grid and gaps accept, so that a type checker flags a
# typo; another text raises ValueError.
_DataType = Literal["秒钟值", "秒值", "分钟值", "分值", "小时值", "整点值", "日均值", "日值"]

def split_lines(df: pd.DataFrame, sample_by_seconds: float) -> pd.DataFrame: ...
def concat_df(df_1: pd.DataFrame, df_2: pd.DataFrame) -> pd.DataFrame: ...
def remove_steps_v2(
    df: Union[pd.DataFrame, pd.Series],
    remove_peaks_steps: Union[Mapping[str, object], bool, None] = False,
) -> Union[pd.DataFrame, pd.Series]: ...
def on_grid(df: pd.DataFrame, data_type: _DataType, wide: bool = False) -> pd.DataFrame: ...
def gaps(df: pd.DataFrame, data_type: _DataType) -> pd.DataFrame: ...
