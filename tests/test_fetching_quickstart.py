"""`python -m precuro`: the README's first command, on a fresh cache folder."""

import os
import subprocess
import sys

from archive_fixtures import stored_series


def test_builds_the_sample_archive_and_summarises_two_requests(tmp_path):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path))
    first = subprocess.run([sys.executable, "-W", "error", "-m", "precuro"], cwd=tmp_path, env=env,
                           capture_output=True, text=True, check=True)
    (archive_file,) = (tmp_path / "precuro").iterdir()
    assert first.stdout.splitlines()[0] == f"sample archive: {archive_file}" and first.stderr == ""

    water = stored_series("QZ_411_DYU_01", "20200101", "20200107", 60, items={"4112"})[("37005h", "4112")]
    missing = int(water.isna().sum())
    summary = (f"  37005h 4112: {len(water)} rows, 2020-01-01 00:00 .. 2020-01-07 23:59, {missing} missing "
               f"({missing / len(water):.1%})")
    lines = first.stdout.splitlines()
    assert summary in lines and missing > 1440  # a NULLALL day and the daily gaps
    resistivity = lines[lines.index("DC resistivity, all stations, hourly values, 2020-01-01 .. 2020-01-31"):]
    assert [line.split(":")[0] for line in resistivity if line.startswith("  3700")] == [
        "  370082 3211", "  370082 3212"]

    again = subprocess.run([sys.executable, "-m", "precuro"], cwd=tmp_path, env=env, capture_output=True,
                           text=True, check=True)
    assert again.stdout == first.stdout
    assert list((tmp_path / "precuro").iterdir()) == [archive_file]
