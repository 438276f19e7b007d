"""The quickstart, a first look: what ``python -m precuro`` runs.

Builds the sample network into the cache folder on first use, then asks it, in
the network's own words, for a week of minute water level at 郯城 and a month
of hourly DC resistivity, and shows what came back; then nine days of minute
volume strain at 安丘 before and after ``remove_steps_v2``. With matplotlib
installed (the ``plot`` extra) it also draws the three into
``precuro-quickstart.png`` in the working directory; without it, it says so in
one line and carries on. ``python -m precuro --help`` says so and does nothing
else.
"""

import argparse
import inspect
import os
from typing import Any, List, Tuple

import pandas as pd

from precuro import archive, cleaning, fetching

PLOT_FILE = "precuro-quickstart.png"

# title, panel title, days asked for, fetching_data arguments after the dates (the
# labels as a caller types them; the table holds them untyped)
REQUESTS: List[Tuple[str, str, int, Tuple[Any, ...]]] = [
    (
        "water level at 郯城, minute values",
        "water level, minute values",
        7,
        ("水位", "郯城", "分钟值", "预处理库", "水位"),
    ),
    (
        "DC resistivity, all stations, hourly values",
        "DC resistivity, hourly values",
        31,
        ("直流单装置地电阻率", "全部", "小时值", "预处理库"),
    ),
]

# The series cleaned by remove_steps_v2: a step on 13 January, a spike on 15 January.
STEPS: Tuple[str, str, pd.Timestamp, int, Tuple[Any, ...]] = (
    "volume strain at 安丘, minute values, before and after remove_steps_v2",
    "volume strain, before and after remove_steps_v2",
    pd.Timestamp("2020-01-10"),
    9,
    ("钻孔体应变", "安丘", "分钟值", "预处理库"),
)
CLEANED = " after"  # the cleaned copy of a series is drawn as station id + CLEANED


def describe(df):
    """One line per series (rows, time span, missing samples), then the first rows."""
    for (station, item), series in df.groupby(["STATIONID", "ITEMID"])["OBSVALUE"]:
        missing = int(series.isna().sum())
        print(
            f"  {station} {item}: {len(series)} rows, {series.index.min():%Y-%m-%d %H:%M} .. "
            f"{series.index.max():%Y-%m-%d %H:%M}, {missing} missing ({missing / len(series):.1%})"
        )
    print("\n".join("  " + line for line in df[["STATIONID", "ITEMID", "OBSVALUE"]].head().to_string().splitlines()))


# ----------------------------------------------------------------------------- the plot


def draw(panels, path):
    """Write the requests' frames to the PNG file ``path``, one panel per item of each
    (``precuro.plot``), stacked; returns the figure.

    ``panels``: (title, first day, last day, sampling label, frame) per request. Drawn
    with the Agg canvas: no screen needed.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    import precuro

    counts = [df["ITEMID"].nunique() for *_, df in panels]
    fig = Figure(figsize=(10, 3.2 * sum(counts)), dpi=110, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(sum(counts), 1, squeeze=False)[:, 0]
    at = 0
    for (title, first, last, data_type, df), count in zip(panels, counts):
        precuro.plot(df, data_type, axes=axes[at : at + count])
        axes[at].set_title(f"{title}, {first:%Y-%m-%d} .. {last:%Y-%m-%d}", loc="left", fontsize=11)
        for ax in axes[at : at + count]:
            ax.set_xlim(first, last + pd.Timedelta(days=1))
        at += count
    fig.savefig(path)
    return fig


def plot(panels):
    """Draw the panels into PLOT_FILE in the working directory and say where it is."""
    try:
        import matplotlib  # noqa: F401  (only to know whether it is there)
    except ImportError:
        print(
            "plot: skipped, matplotlib is not installed (pip install matplotlib, or install "
            "precuro with the extra [plot])"
        )
        return
    path = os.path.abspath(PLOT_FILE)
    try:
        draw(panels, path)
    except OSError as error:
        print(f"plot: could not write {path}: {error}")
        return
    print(f"plot: {path}")


def without_steps(df):
    """``df`` and, below its rows, the same series after remove_steps_v2.

    remove_steps_v2 gives the running sum of the changes it keeps, from 0; the first
    value of the series is added back so that both curves share one axis.
    """
    values = df["OBSVALUE"].astype("float64")
    kept = cleaning.remove_steps_v2(values)
    removed = int((values.dropna().diff().sub(kept.diff()).abs() > 1e-6).sum())
    cleaned = df.loc[kept.index].assign(OBSVALUE=(kept.fillna(0) + values.dropna().iloc[0]).astype("float32"))
    cleaned["STATIONID"] = cleaned["STATIONID"] + CLEANED
    print(f"  changes taken out as steps or spikes: {removed}")
    return pd.concat([df, cleaned])


def main():
    # No arguments: --help says what the quickstart does and runs nothing; anything else is refused.
    argparse.ArgumentParser(
        prog="python -m precuro",
        description="A first look at precuro: builds the sample network into the cache folder "
        "($XDG_CACHE_HOME/precuro, else ~/.cache/precuro) on first use, fetches a week "
        "of minute water level at 郯城 and a month of hourly DC resistivity from it, "
        "summarises what came back, shows nine days of minute volume strain at 安丘 "
        "before and after remove_steps_v2 and, with matplotlib installed, draws the "
        f"three into {PLOT_FILE} in the working directory.",
    ).parse_args()
    path = archive.default_archive()
    first = pd.Timestamp(inspect.signature(archive.sample_network).parameters["start"].default)
    print(f"sample archive: {path}")
    panels = []
    with archive.connect(path) as conn:
        for title, panel_title, days, request in REQUESTS:
            last = first + pd.Timedelta(days=days - 1)
            print(f"\n{title}, {first:%Y-%m-%d} .. {last:%Y-%m-%d}")
            df = fetching.fetching_data(conn, f"{first:%Y%m%d}", f"{last:%Y%m%d}", *request, names=True)
            describe(df)
            panels.append((panel_title, first, last, request[2], df))
        title, panel_title, start, days, request = STEPS
        last = start + pd.Timedelta(days=days - 1)
        print(f"\n{title}, {start:%Y-%m-%d} .. {last:%Y-%m-%d}")
        df = fetching.fetching_data(conn, f"{start:%Y%m%d}", f"{last:%Y%m%d}", *request, names=True)
        describe(df)
        panels.append((panel_title, start, last, request[2], without_steps(df)))
    print()
    plot(panels)
