"""precuro.bulk's folder: one job at a time, a manifest it trusts, nothing lost or foreign."""

import contextlib
import io
import json
import os
import threading

import pandas as pd
import pytest

from precuro import archive, bulk, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

WATER_MINUTES = ("水位", "郯城", "分钟值", "预处理库")
MANIFEST = "_precuro_manifest.json"


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    """The sample network over January and February 2020."""
    path = tmp_path_factory.mktemp("folder") / "network.sqlite3"
    return archive.build_archive(path, archive.sample_network("2020-01-01", 60))


def whole(path, first, last, request=WATER_MINUTES):
    with archive.connect(path) as conn, contextlib.redirect_stdout(io.StringIO()):
        return fetching.fetching_data(conn, first, last, *request)


def job(network, folder, first="20200101", last="20200229", **options):
    options.setdefault("connect", network)
    return bulk.to_parquet(first, last, *WATER_MINUTES, path=folder, progress=False, **options)


@pytest.mark.parametrize(
    "earlier",
    [
        ("20200120", "20200131"),  # the January file of a shorter run must not count as done
        ("20200201", "20200210"),
        ("20200115", "20200205"),
    ],
)
def test_a_wider_rerun_fetches_the_partial_chunks_again(network, tmp_path, earlier):
    job(network, tmp_path, *earlier)
    again = job(network, tmp_path)
    assert again.written >= 1
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(network, "20200101", "20200229"))
    assert (job(network, tmp_path).written, job(network, tmp_path).skipped) == (0, 2)


def test_a_narrower_rerun_keeps_the_recorded_days(network, tmp_path):
    job(network, tmp_path, "20200101", "20200131")
    assert job(network, tmp_path, "20200110", "20200120").skipped == 1
    job(network, tmp_path, "20200125", "20200205")  # February is fetched, January kept
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(network, "20200101", "20200205"))


def test_a_second_job_in_a_busy_folder_is_refused_or_waits(network, tmp_path):
    inside, release, calls = threading.Event(), threading.Event(), []

    def slow_connect():  # the first job plans, then holds its first chunk until released
        calls.append(1)
        if len(calls) == 2:
            inside.set()
            release.wait()
        return archive.connect(network)

    results = {}

    def run(name, **options):
        try:
            results[name] = job(network, tmp_path, **options)
        except Exception as error:  # reported by the assertions below
            results[name] = error

    first = threading.Thread(target=run, args=("first",), kwargs={"connect": slow_connect, "scheduler": "synchronous"})
    first.start()
    assert inside.wait(300), results  # against a hang only
    try:
        with pytest.raises(bulk.BulkError, match=f"{tmp_path} is in use by another job; .*wait=True"):
            job(network, tmp_path)
        waiting = threading.Thread(target=run, args=("waiting",), kwargs={"wait": True})
        waiting.start()
    finally:
        release.set()
    first.join()
    waiting.join()
    assert results["first"].written == 2, results["first"]
    assert results["waiting"].skipped == 2, results["waiting"]
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(network, "20200101", "20200229"))


def damage(folder, how):
    path = os.path.join(folder, MANIFEST)
    with open(path, "rb") as f:
        data = f.read()
    if how == "truncated":
        data = data[: len(data) // 2]
    elif how == "not text":
        data = b"\xff\xfe" + data
    elif how == "another shape":
        data = json.dumps(["chunks"]).encode()
    elif how == "an entry without its checksum":
        manifest = json.loads(data)
        del manifest["chunks"]["2020-01"]["sha256"]
        data = json.dumps(manifest).encode()
    with open(path, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("how", ["truncated", "not text", "another shape", "an entry without its checksum"])
def test_an_unreadable_manifest_is_an_error_naming_it_and_what_to_do(network, tmp_path, how):
    job(network, tmp_path)
    damage(tmp_path, how)
    files = sorted(os.listdir(tmp_path))
    with pytest.raises(
        bulk.BulkError,
        match=rf"the manifest {tmp_path / MANIFEST} cannot be read "
        r"\(.*\); .*restore it, or delete it and the folder's "
        r"\.parquet files to fetch everything again",
    ):
        job(network, tmp_path)
    assert sorted(os.listdir(tmp_path)) == files


def empty_the_january_file(folder):
    open(os.path.join(folder, "2020-01.parquet"), "w").close()


def replace_the_january_file_with_februarys(folder):
    os.replace(os.path.join(folder, "2020-02.parquet"), os.path.join(folder, "2020-01.parquet"))


def remove_the_january_file(folder):
    os.unlink(os.path.join(folder, "2020-01.parquet"))


@pytest.mark.parametrize(
    "change", [empty_the_january_file, replace_the_january_file_with_februarys, remove_the_january_file]
)
def test_a_chunk_file_that_is_not_the_recorded_one_is_fetched_again(network, tmp_path, change):
    job(network, tmp_path)
    change(tmp_path)
    again = job(network, tmp_path)
    assert again.written >= 1
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(network, "20200101", "20200229"))


@pytest.mark.parametrize(
    "present, message",
    [
        (
            {"2020-01.parquet": b"PAR1 not a chunk of this job"},
            "holds Parquet files that no job of precuro recorded \\(2020-01.parquet\\); write into a "
            "new or empty folder",
        ),
        # A folder written by an earlier version: the request note beside the chunk files.
        (
            {"_precuro_request.json": json.dumps({"methodname": "水位"}).encode(), "2020-01.parquet": b""},
            "was written by an earlier version of precuro, which kept no record of its files' ranges "
            "and contents; write into a new folder, or delete the folder's .parquet files and "
            "_precuro_request.json to fetch everything again",
        ),
    ],
)
def test_files_no_job_recorded_are_refused_and_left_alone(network, tmp_path, present, message):
    for name, data in present.items():
        (tmp_path / name).write_bytes(data)
    with pytest.raises(bulk.BulkError, match=message):
        job(network, tmp_path)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name in present} == present
    assert not (tmp_path / MANIFEST).exists()


def test_only_the_jobs_own_temporary_files_are_removed(network, tmp_path):
    mine = {"notes.tmp": b"the user's", ".2020-01.deadbeef.tmp": b"another program's"}
    for name, data in mine.items():
        (tmp_path / name).write_bytes(data)
    job(network, tmp_path)
    assert {n: (tmp_path / n).read_bytes() for n in mine} == mine
    assert sorted(n for n in os.listdir(tmp_path) if not n.startswith(".") or n in mine) == [
        ".2020-01.deadbeef.tmp",
        "2020-01.parquet",
        "2020-02.parquet",
        MANIFEST,
        "notes.tmp",
    ]
