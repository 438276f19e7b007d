"""The availability picture: one cell per series and day, labelled rows and days."""

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import precuro  # noqa: E402


def frame(with_names):
    days = pd.date_range("2020-01-01", periods=4)
    rows = []
    for station, item in (("37005h", "4112"), ("37008 2", "3211")):
        for i, day in enumerate(days):
            rows.append((station, item, day, 24, 24 - 6 * i, 6 * i, i != 3))
    out = pd.DataFrame(
        rows, columns=["STATIONID", "ITEMID", "STARTDATE", "EXPECTED", "PRESENT", "LONGEST_GAP", "HAS_ROW"]
    )
    if with_names:
        out = out.assign(
            STATIONNAME=np.where(out["ITEMID"] == "4112", "郯城", "马陵山"),
            ITEMNAME=np.where(out["ITEMID"] == "4112", "水位", "电阻率"),
        )
    return out


def test_one_cell_per_series_and_day_with_labels():
    for with_names, labels in ((False, ["37005h 4112", "37008 2 3211"]), (True, ["郯城 水位", "马陵山 电阻率"])):
        ax = precuro.plot_availability(frame(with_names))
        cells = ax.images[0].get_array()
        assert cells.shape == (2, 4)
        assert [t.get_text() for t in ax.get_yticklabels()] == labels
        assert [t.get_text() for t in ax.get_xticklabels()][0] == "2020-01-01"
        np.testing.assert_allclose(cells.filled(np.nan)[0, :3], [1.0, 0.75, 0.5])
        assert cells.mask[:, 3].all()  # the day without a row is the grey "bad" colour
        assert len(ax.figure.axes) == 2  # the colour bar
