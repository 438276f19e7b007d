"""The picture of a fetched frame: one panel per item, one line per station and point."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import pandas as pd

__all__ = ["covering_font", "plot"]

NAMED = ("STATIONNAME", "POINT", "ITEMNAME")


def covering_font(text: str) -> Optional[str]:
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


def _first(frame: pd.DataFrame, column: str) -> Any:
    values = frame[column].dropna()
    return str(values.iloc[0]) if len(values) else None


def _panels(df: pd.DataFrame, named: bool) -> List[Tuple[str, str, List[Tuple[str, str]]]]:
    """(item, y label, [(STATIONID, legend label)]) per item, items and series in order."""
    out = []
    for item, rows in df.groupby("ITEMID", sort=True, observed=True):
        unit = _first(rows, "UNIT") if "UNIT" in rows else None
        what = (_first(rows, "ITEMNAME") if named else None) or f"item {item}"
        ylabel = f"{what} ({unit})" if unit else what
        lines = []
        for station, series in rows.groupby("STATIONID", sort=True, observed=True):
            label = str(station)
            if named:
                name, point = _first(series, "STATIONNAME"), _first(series, "POINT")
                label = f"{name} {point} ({station})" if name else label
            lines.append((str(station), label))
        out.append((str(item), ylabel, lines))
    return out


def plot(df: pd.DataFrame, data_type: Any = None, *, axes: Optional[Sequence[Any]] = None) -> Any:
    """Draw a fetched frame: one panel per item, one line per STATIONID, gaps left open."""
    from matplotlib import dates
    from matplotlib.font_manager import FontProperties

    from . import cleaning
    from ._picture import Picture

    if data_type is None:
        data_type = df.attrs.get("precuro", {}).get("data_type")
        if data_type is None:
            raise ValueError("give data_type, the sampling label (分钟值, ...): the frame does not say it")
    ids = df[[c for c in ("STATIONID", "ITEMID", "OBSVALUE") if c in df]]
    ids.attrs = df.attrs
    panels = _panels(df, named=False)
    font = None
    if all(c in df for c in NAMED):
        named = _panels(df, named=True)
        font = covering_font("".join(y + "".join(label for _, label in lines) for _, y, lines in named))
        if font is not None:
            panels = named
    prop = FontProperties(fname=font) if font else FontProperties()

    drawn: Sequence[Any]
    if axes is None:
        figure = Picture(figsize=(10, 3.2 * max(1, len(panels))), dpi=110, layout="constrained")
        drawn = list(figure.subplots(max(1, len(panels)), 1, squeeze=False)[:, 0])
    elif len(axes) != len(panels):
        raise ValueError(f"the frame has {len(panels)} item(s), one panel each, but {len(axes)} axes were given")
    else:
        drawn = axes
    for ax, (item, ylabel, lines) in zip(drawn, panels):
        # Every series on the grid of its days: what is missing is NaN, and NaN breaks the line.
        wide = cleaning.on_grid(ids[ids["ITEMID"] == item], data_type, wide=True)
        for station, label in lines:
            values = wide[f"{station} {item}"]
            ax.plot(values.index, values.to_numpy(dtype=float), linewidth=0.9, label=label)
        ax.set_ylabel(ylabel, fontproperties=prop)
        locator = dates.AutoDateLocator()
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
        ax.grid(True, linewidth=0.4, alpha=0.5)
        # Right of the panel, never over the data; the layout makes room for it.
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), prop=prop, frameon=False)
    return drawn[0].figure if len(drawn) else None
