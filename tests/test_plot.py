"""precuro.plot: one panel per item, one line per station and point, gaps left open."""

import numpy as np
import pandas as pd
import pytest

import precuro
import precuro._plot
from precuro import archive, fetching

OUTAGE = ("20200528", "20200603", "电阻率", "全部", "小时值", "原始库")  # no row 30 May .. 1 June


@pytest.fixture
def outage(archive_path):
    with archive.connect(archive_path) as conn:
        return fetching.fetching_data(conn, *OUTAGE, names=True)


@pytest.mark.parametrize("font", [True, False], ids=["names", "ids"])
def test_each_item_a_panel_its_gaps_open_its_unit_on_the_axis(outage, monkeypatch, font):
    from matplotlib import font_manager

    # A font said to have every glyph, or none: the labels, not the glyphs, are checked.
    found = font_manager.findfont(font_manager.FontProperties()) if font else None
    monkeypatch.setattr(precuro._plot, "covering_font", lambda text: found)
    figure = precuro.plot(outage)
    assert len(figure.axes) == 2
    grid = pd.date_range("2020-05-28", "2020-06-03 23:00", freq="h")
    for axes, item in zip(figure.axes, ("3211", "3212")):
        (line,) = axes.get_lines()
        rows = outage[outage["ITEMID"] == item]
        expected = rows["OBSVALUE"].reindex(grid).to_numpy(dtype=float)
        assert np.isnan(expected[(grid >= "2020-05-30") & (grid < "2020-06-02")]).all()
        np.testing.assert_array_equal(np.asarray(line.get_ydata(), dtype=float), expected)
        assert list(pd.DatetimeIndex(line.get_xdata())) == list(grid)
        name = rows["ITEMNAME"].iloc[0]
        assert axes.get_ylabel() == (f"{name} (Ω·m)" if font else f"item {item} (Ω·m)")
        (label,) = [t.get_text() for t in axes.get_legend().get_texts()]
        station = rows["STATIONNAME"].iloc[0]
        assert label == (f"{station} 2 (370082)" if font else "370082")


def test_a_station_with_two_points_draws_a_line_each(two_points_path):
    with archive.connect(two_points_path) as conn:
        df = fetching.fetching_data(conn, "20200101", "20200102", "水位", "郯城", "分钟值", "预处理库")
    (axes,) = precuro.plot(df).axes
    assert [t.get_text() for t in axes.get_legend().get_texts()] == ["37005g", "37005h"]
    assert axes.get_ylabel() == "item 4112"  # no names asked for: ids, and no unit known


def test_the_sampling_comes_from_the_frame_or_the_caller(outage):
    bare = outage.copy()
    bare.attrs = {}
    with pytest.raises(ValueError, match="give data_type"):
        precuro.plot(bare)
    figure = precuro.plot(bare, "小时值")
    assert len(figure.axes[0].get_lines()[0].get_ydata()) == 7 * 24


def test_axes_given_are_drawn_into_one_per_item(outage):
    from matplotlib.figure import Figure

    figure = Figure()
    axes = figure.subplots(2, 1)
    assert precuro.plot(outage, axes=axes) is figure
    assert all(len(a.get_lines()) == 1 for a in axes)
    with pytest.raises(ValueError, match="2 item"):
        precuro.plot(outage, axes=axes[:1])
