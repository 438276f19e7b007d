"""A first look: ``python -m precuro``.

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

# title, panel title, days asked for, sampling interval, fetching_data arguments after
# the dates (the labels as a caller types them; the table holds them untyped)
REQUESTS: List[Tuple[str, str, int, pd.Timedelta, Tuple[Any, ...]]] = [
    (
        "water level at 郯城, minute values",
        "water level, minute values",
        7,
        pd.Timedelta(minutes=1),
        ("水位", "郯城", "分钟值", "预处理库", "水位"),
    ),
    (
        "DC resistivity, all stations, hourly values",
        "DC resistivity, hourly values",
        31,
        pd.Timedelta(hours=1),
        ("直流单装置地电阻率", "全部", "小时值", "预处理库"),
    ),
]

# The series cleaned by remove_steps_v2: a step on 13 January, a spike on 15 January.
STEPS: Tuple[str, str, pd.Timestamp, int, pd.Timedelta, Tuple[Any, ...]] = (
    "volume strain at 安丘, minute values, before and after remove_steps_v2",
    "volume strain, before and after remove_steps_v2",
    pd.Timestamp("2020-01-10"),
    9,
    pd.Timedelta(minutes=1),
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
    print("\n".join("  " + line for line in df.head().to_string().splitlines()))


# ----------------------------------------------------------------------------- the plot


def on_grid(series, first, last, step):
    """The series on every sample time of days first..last: absent samples become NaN.

    A sample stored as a null marker is NaN already; a day without a row at all would
    otherwise be bridged by the line. NaN breaks the line, so every gap shows as a gap.
    """
    end = last + pd.Timedelta(days=1) - step
    return series.reindex(pd.date_range(first, end, freq=step))


class Catalogue:
    """Names and units of the series, from timeseries_info."""

    def __init__(self, conn):
        stations, points, items = fetching.timeseries_info(conn)
        station_names = dict(zip(stations["STATIONID"], stations["STATIONNAME"]))
        # STATIONID of an observation frame is the station id followed by the point id.
        self.station = {
            str(s) + str(p): station_names.get(s, str(s)) for s, p in zip(points["STATIONID"], points["POINTID"])
        }
        self.item = {str(i): (name, unit) for i, name, unit in zip(items["ITEMID"], items["ITEMNAME"], items["UNIT"])}

    def unit(self, item):
        return self.item.get(item, ("", ""))[1] or ""

    def item_name(self, item):
        return self.item.get(item, (item, ""))[0]


def covering_font(text):
    """Path of an installed font that has a glyph for every character of ``text``.

    matplotlib's default font first, then upright fonts of normal weight before the
    others; None when no font has them all (the labels are then written with
    identifiers only, never as boxes). matplotlib's "Last Resort" font, whose every
    glyph is a box, does not count.
    """
    from matplotlib import font_manager, ft2font

    wanted = {ord(c) for c in text if not c.isspace()}
    default = font_manager.findfont(font_manager.FontProperties())

    def weight(entry):
        w = entry.weight
        return w if isinstance(w, int) else font_manager.weight_dict.get(w, 400)

    others = sorted(
        (f for f in font_manager.fontManager.ttflist if "last resort" not in f.name.lower() and f.fname != default),
        key=lambda f: (f.style != "normal", abs(weight(f) - 400), f.fname),
    )
    for path in dict.fromkeys([default] + [f.fname for f in others]):
        try:
            if wanted <= set(ft2font.FT2Font(path).get_charmap()):
                return path
        except (OSError, RuntimeError, ValueError):  # a font FreeType cannot open
            continue
    return None


def panel_labels(df, catalogue, named):
    """(y label, [(station, item, legend label)]) of one panel.

    The y label is the item and its unit, or the unit alone when the panel holds
    several items; ``named`` writes station and item names, else their ids.
    """
    series = [(str(s), str(i)) for s, i in df.groupby(["STATIONID", "ITEMID"]).size().index]
    items = sorted({i for _, i in series})
    unit = ", ".join(sorted({catalogue.unit(i) for i in items} - {""}))
    if len(items) == 1:
        what = catalogue.item_name(items[0]) if named else f"item {items[0]}"
        ylabel = f"{what} ({unit})" if unit else what
    else:
        ylabel = unit
    if named:
        legend = [(s, i, f"{catalogue.station.get(s, s)} {catalogue.item_name(i)}\n({s} {i})") for s, i in series]
    else:
        legend = [
            (s, i, f"{s.removesuffix(CLEANED)} {i}" + (" after remove_steps_v2" if s.endswith(CLEANED) else ""))
            for s, i in series
        ]
    return ylabel, legend


def draw(panels, catalogue, path):
    """Write one panel per request, stacked, to the PNG file ``path``; returns the figure.

    ``panels``: (title, first day, last day, sampling interval, frame) per request.
    Station and item names are written when an installed font has their glyphs,
    otherwise station and item ids. Drawn with the Agg canvas: no screen needed.
    """
    from matplotlib import dates
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.font_manager import FontProperties

    labels = [panel_labels(df, catalogue, named=True) for *_, df in panels]
    text = "".join(ylabel + "".join(t for *_, t in legend) for ylabel, legend in labels)
    font = covering_font(text)
    if font is None:
        labels = [panel_labels(df, catalogue, named=False) for *_, df in panels]
    prop = FontProperties(fname=font) if font else FontProperties()

    fig = Figure(figsize=(10, 3.2 * len(panels)), dpi=110, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(len(panels), 1, squeeze=False)[:, 0]
    for ax, (title, first, last, step, df), (ylabel, legend) in zip(axes, panels, labels):
        for station, item, label in legend:
            rows = df[(df["STATIONID"] == station) & (df["ITEMID"] == item)]["OBSVALUE"]
            values = on_grid(rows, first, last, step)
            ax.plot(values.index, values.to_numpy(dtype=float), linewidth=0.9, label=label)
        ax.set_xlim(first, last + pd.Timedelta(days=1))
        ax.set_title(f"{title}, {first:%Y-%m-%d} .. {last:%Y-%m-%d}", loc="left", fontsize=11)
        ax.set_ylabel(ylabel, fontproperties=prop)
        locator = dates.AutoDateLocator()
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
        ax.grid(True, linewidth=0.4, alpha=0.5)
        # Right of the panel, never over the data; the layout makes room for it.
        ax.legend(
            loc="upper left",
            bbox_to_anchor=(1.01, 1),
            prop=prop,
            frameon=False,
            title="station item" if font is None else None,
        )
    fig.savefig(path)
    return fig


def plot(panels, catalogue):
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
        draw(panels, catalogue, path)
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
        for title, panel_title, days, step, request in REQUESTS:
            last = first + pd.Timedelta(days=days - 1)
            print(f"\n{title}, {first:%Y-%m-%d} .. {last:%Y-%m-%d}")
            df = fetching.fetching_data(conn, f"{first:%Y%m%d}", f"{last:%Y%m%d}", *request)
            describe(df)
            panels.append((panel_title, first, last, step, df))
        title, panel_title, start, days, step, request = STEPS
        last = start + pd.Timedelta(days=days - 1)
        print(f"\n{title}, {start:%Y-%m-%d} .. {last:%Y-%m-%d}")
        df = fetching.fetching_data(conn, f"{start:%Y%m%d}", f"{last:%Y%m%d}", *request)
        describe(df)
        panels.append((panel_title, start, last, step, without_steps(df)))
        catalogue = Catalogue(conn)
    print()
    plot(panels, catalogue)


if __name__ == "__main__":
    main()
