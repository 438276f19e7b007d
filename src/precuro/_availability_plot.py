"""The picture of an availability frame: series by day, the share of samples present."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

__all__ = ["plot_availability"]


def plot_availability(frame: pd.DataFrame, ax: Any = None) -> Any:
    """Draw `frame` (of ``availability``) as a heatmap of PRESENT / EXPECTED, one row per
    series and one column per day; a day without a row is grey. Station and item names
    label the rows where the frame has STATIONNAME and ITEMNAME, else the identifiers.
    Returns the axes (a new figure's when `ax` is None)."""
    import matplotlib.pyplot as plt  # only for a picture

    if ax is None:
        # tall enough for the colour bar's label beside a few series
        _, ax = plt.subplots(figsize=(10, max(4.5, 1 + 0.4 * frame.groupby(["STATIONID", "ITEMID"]).ngroups)))
    share = frame["PRESENT"] / frame["EXPECTED"]
    share = share.where(frame["HAS_ROW"])  # no row at all: NaN, drawn in the "bad" colour
    days = pd.DatetimeIndex(sorted(frame["STARTDATE"].unique()))
    keys = list(zip(frame["STATIONID"], frame["ITEMID"]))
    series = list(dict.fromkeys(keys))
    row_of = {key: row for row, key in enumerate(series)}
    # One cell per series and day; the frame has one row for each.
    grid = np.full((len(series), len(days)), np.nan)
    grid[[row_of[key] for key in keys], days.get_indexer(pd.DatetimeIndex(frame["STARTDATE"]))] = share.to_numpy(
        dtype=float
    )
    cmap = plt.get_cmap("viridis").with_extremes(bad="lightgrey")
    image = ax.imshow(
        np.ma.masked_invalid(grid),
        aspect="auto",
        cmap=cmap,
        vmin=0,
        vmax=1,
        interpolation="nearest",
    )
    if {"STATIONNAME", "ITEMNAME"} <= set(frame.columns):
        names = frame.drop_duplicates(["STATIONID", "ITEMID"]).set_index(["STATIONID", "ITEMID"])
        labels = [f"{names.loc[s, 'STATIONNAME']} {names.loc[s, 'ITEMNAME']}" for s in series]
    else:
        labels = [f"{station} {item}" for station, item in series]
    ax.set_yticks(range(len(series)))
    ax.set_yticklabels(labels)
    step = max(1, len(days) // 12)
    ax.set_xticks(range(0, len(days), step))
    ax.set_xticklabels([d.strftime("%Y-%m-%d") for d in days[::step]], rotation=45, ha="right")
    ax.set_xlabel("day")
    ax.figure.colorbar(image, ax=ax, label="share of samples present (grey: no row)")
    return ax
