"""`python -m precuro`: the README's first command, on a fresh cache folder."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from archive_fixtures import stored_series

PLOT_FILE = "precuro-quickstart.png"
NO_MATPLOTLIB = (
    "plot: skipped, matplotlib is not installed (pip install matplotlib, or install precuro with the extra [plot])"
)


@pytest.fixture(scope="module")
def mpl_config(tmp_path_factory):
    """A matplotlib configuration folder whose font cache is built already.

    A fresh XDG_CACHE_HOME would otherwise make matplotlib build its font cache in the
    quickstart and say so on stderr, which is matplotlib's business, not the quickstart's.
    """
    folder = tmp_path_factory.mktemp("matplotlib")
    subprocess.run(
        [sys.executable, "-c", "import matplotlib.font_manager"],
        check=True,
        env=dict(os.environ, MPLCONFIGDIR=str(folder)),
        capture_output=True,
    )
    return str(folder)


def quickstart(cwd, env, *python):
    return subprocess.run([sys.executable, *python], cwd=cwd, env=env, capture_output=True, text=True, check=True)


# Slow (8 to 11 s each), as the next two: the quickstart runs in a child Python, which builds
# the sample archive into a fresh cache folder and fetches its three requests.
@pytest.mark.slow
def test_builds_the_sample_archive_and_summarises_two_requests(tmp_path, mpl_config):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path), MPLCONFIGDIR=mpl_config)
    first = subprocess.run(
        [sys.executable, "-W", "error", "-m", "precuro"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    (archive_file,) = (tmp_path / "precuro").iterdir()
    assert first.stdout.splitlines()[0] == f"sample archive: {archive_file}" and first.stderr == ""

    lines = first.stdout.splitlines()
    # Missing, as the network is built: all of 2 January (stored as NULLALL), and in each of the
    # other days [10:00, 10:10) and 12:00 (NULL in preprocessed tables). Minutes of 7 days:
    # 1440 + 6 * (10 + 1) = 1506 of 10080.
    assert "  37005h 4112: 10080 rows, 2020-01-01 00:00 .. 2020-01-07 23:59, 1506 missing (14.9%)" in lines
    resistivity = lines[lines.index("DC resistivity, all stations, hourly values, 2020-01-01 .. 2020-01-31") :]
    assert [line.split(":")[0] for line in resistivity if line.startswith("  3700")] == [
        "  370082 3211",
        "  370082 3212",
    ]
    # Hours of 31 days: 24 on 2 January, 10:00 and 12:00 of the other 30 days: 24 + 30 * 2 = 84 of 744.
    assert "  370082 3211: 744 rows, 2020-01-01 00:00 .. 2020-01-31 23:00, 84 missing (11.3%)" in lines
    strain = lines[
        lines.index(
            "volume strain at 安丘, minute values, before and after remove_steps_v2, 2020-01-10 .. 2020-01-18"
        ) :
    ]
    assert [line for line in strain if line.startswith("remove steps threshold : ")]
    # the step of 13 January and the two sides of the spike of 15 January
    assert "  changes taken out as steps or spikes: 3" in strain

    again = subprocess.run(
        [sys.executable, "-m", "precuro"], cwd=tmp_path, env=env, capture_output=True, text=True, check=True
    )
    assert again.stdout == first.stdout
    assert list((tmp_path / "precuro").iterdir()) == [archive_file]


@pytest.mark.slow
def test_writes_the_plot_into_the_working_directory_and_says_where(tmp_path, mpl_config):
    from matplotlib import image  # a test dependency: its absence is a failure

    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"), MPLCONFIGDIR=mpl_config)
    run = quickstart(tmp_path, env, "-W", "error", "-m", "precuro")
    png = tmp_path / PLOT_FILE
    assert run.stdout.splitlines()[-1] == f"plot: {png}" and run.stderr == ""
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    pixels = image.imread(png)[..., :3]
    height, width, _ = pixels.shape
    assert width >= 800 and height >= 500
    # The first series colour draws water level and resistivity 3211, the second 3212.
    for colour in ("#1f77b4", "#ff7f0e"):
        rgb = np.array([int(colour[i : i + 2], 16) / 255 for i in (1, 3, 5)])
        assert (np.abs(pixels - rgb).max(axis=-1) < 0.02).sum() > 200, colour


@pytest.mark.slow
def test_without_matplotlib_the_quickstart_prints_a_hint_and_succeeds(tmp_path, mpl_config):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"), MPLCONFIGDIR=mpl_config)
    without = quickstart(
        tmp_path,
        env,
        "-W",
        "error",
        "-c",
        "import runpy, sys; sys.modules['matplotlib'] = None; "
        "runpy.run_module('precuro', run_name='__main__', alter_sys=True)",
    )
    assert without.stdout.splitlines()[-1] == NO_MATPLOTLIB and without.stderr == ""
    assert not (tmp_path / PLOT_FILE).exists()

    # Everything before the plot line is what a run with matplotlib prints.
    (tmp_path / "elsewhere").mkdir()
    with_plot = quickstart(tmp_path / "elsewhere", env, "-m", "precuro")
    assert without.stdout.splitlines()[:-1] == with_plot.stdout.splitlines()[:-1]


# Slow (about 11 s): matplotlib builds its font cache in the session's fresh cache folder
# before it draws the quickstart's picture, whose three requests read the default archive
# (built on the session's first use).
@pytest.mark.slow
def test_plot_breaks_lines_at_missing_and_absent_samples_and_labels_units(tmp_path):
    from precuro import _quickstart as quickstart_module
    from precuro import archive, fetching

    first = pd.Timestamp("2020-01-01")
    panels = []
    with archive.connect() as conn:
        for _, panel_title, days, request in quickstart_module.REQUESTS:
            last = first + pd.Timedelta(days=days - 1)
            df = fetching.fetching_data(conn, f"{first:%Y%m%d}", f"{last:%Y%m%d}", *request, names=True)
            panels.append((panel_title, first, last, request[2], df))
    fig = quickstart_module.draw(panels, tmp_path / "plot.png")
    assert (tmp_path / "plot.png").stat().st_size > 0

    # one panel per item: water level, then resistivity 3211 and 3212
    water_axes, *resistivity_axes = fig.axes
    (water,) = water_axes.get_lines()
    stored = stored_series("QZ_411_DYU_01", "20200101", "20200107", 60, items={"4112"})[("37005h", "4112")]
    y = np.asarray(water.get_ydata(), dtype=float)
    assert len(y) == 7 * 1440 and np.isnan(y).sum() == stored.isna().sum()
    np.testing.assert_array_equal(y[~np.isnan(y)], stored.dropna().to_numpy(dtype=np.float32).astype(float))
    assert water_axes.get_ylabel().endswith("(m)")

    # The whole month, its missing samples as gaps.
    assert len(resistivity_axes) == 2
    for axes, item in zip(resistivity_axes, ("3211", "3212")):
        (line,) = axes.get_lines()
        stored = stored_series("QZ_321_DYU_60", "20200101", "20200131", 3600, items={item})[("370082", item)]
        y = np.asarray(line.get_ydata(), dtype=float)
        assert len(y) == len(stored) == 31 * 24
        assert np.isnan(y).sum() == stored.isna().sum() > 24  # a NULLALL day and daily gaps
        np.testing.assert_array_equal(y[~np.isnan(y)], stored.dropna().to_numpy().astype(float))
        assert axes.get_ylabel().endswith("(Ω·m)")


def test_the_cleaned_strain_keeps_the_tides_without_the_step_and_the_spike():
    from precuro import _quickstart as quickstart_module
    from precuro import archive, fetching

    _, _, start, days, request = quickstart_module.STEPS
    last = start + pd.Timedelta(days=days - 1)
    with archive.connect() as conn:
        df = fetching.fetching_data(conn, f"{start:%Y%m%d}", f"{last:%Y%m%d}", *request)
    both = quickstart_module.without_steps(df)
    before = both[both["STATIONID"] == "370111"]["OBSVALUE"].dropna()
    after = both[both["STATIONID"] == "370111" + quickstart_module.CLEANED]["OBSVALUE"]
    assert len(after) == len(before) and after.index.equals(before.index)
    jumps = before.diff().abs()
    assert (jumps > 35).sum() == 3 and jumps.max() > 55  # step 40.0, spike 60.0
    assert after.iloc[0] == before.iloc[0] and after.diff().abs().max() < 10
    # Before the step both curves are the same.
    early = before.index < pd.Timestamp("2020-01-13 03:17")
    np.testing.assert_allclose(after[early], before[early], atol=1e-3)
