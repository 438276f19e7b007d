from typing import Mapping, Union

import pandas as pd

__all__ = [
    "split_lines",
    "concat_df",
    "remove_steps_v2",
]

def split_lines(df: pd.DataFrame, sample_by_seconds: float) -> pd.DataFrame: ...
def concat_df(df_1: pd.DataFrame, df_2: pd.DataFrame) -> pd.DataFrame: ...
def remove_steps_v2(
    df: Union[pd.DataFrame, pd.Series],
    remove_peaks_steps: Union[Mapping[str, object], bool, None] = False,
) -> Union[pd.DataFrame, pd.Series]: ...
