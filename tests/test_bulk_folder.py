"""precuro.bulk's folder: one job at a time, a manifest it trusts, nothing lost or foreign."""

import contextlib
import errno
import hashlib
import io
import json
import os
import subprocess
import sys
import threading
import uuid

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


@pytest.mark.parametrize(
    "earlier, later",
    [
        (("20200101", "20200115"), ("20200110", "20200229")),  # January's recorded days begin before the job's
        (("20200201", "20200210"), ("20200205", "20200220")),
    ],
)
def test_a_rerun_that_begins_inside_the_recorded_days_keeps_the_days_before(network, tmp_path, earlier, later):
    job(network, tmp_path, *earlier)
    assert job(network, tmp_path, *later).written >= 1
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(network, earlier[0], later[1]))
    with open(tmp_path / MANIFEST, encoding="utf-8") as f:
        firsts = [entry["first"] for entry in json.load(f)["chunks"].values()]
    assert min(firsts) == pd.Timestamp(earlier[0]).date().isoformat()


def test_a_narrower_rerun_keeps_the_recorded_days(network, tmp_path):
    job(network, tmp_path, "20200101", "20200131")
    assert job(network, tmp_path, "20200110", "20200120").skipped == 1
    job(network, tmp_path, "20200125", "20200205")  # February is fetched, January kept
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(network, "20200101", "20200205"))


def test_a_folder_of_the_first_manifest_format_is_read_and_resumed(network, tmp_path):
    # The folder as every precuro since the manifest's format 1 leaves it after a job that
    # was killed in February: January landed and recorded, the killed job's token still
    # recorded and its temporary February file beside it. Written here as literal JSON, so
    # that a change of what the manifest holds cannot pass unnoticed.
    job(network, tmp_path, "20200101", "20200131")
    january = tmp_path / "2020-01.parquet"
    data = january.read_bytes()
    rows = len(whole(network, "20200101", "20200131"))
    token = "0123456789abcdef0123456789abcdef"
    left = tmp_path / f".2020-02.{token}.tmp"
    left.write_bytes(b"the first bytes of a chunk file")
    manifest = {
        "format": 1,
        "request": {
            "methodname": "水位",
            "stationname": "郯城",
            "data_type": "分钟值",
            "base_type": "预处理库",
            "itemname": "全部",
            "gzip_flag": False,
            "pointid": "",
            "source": "archive",
            "by": ["month"],
        },
        "tokens": [token],
        "chunks": {
            "2020-01": {
                "name": "2020-01",
                "first": "2020-01-01",
                "last": "2020-01-31",
                "rows": rows,
                "sha256": hashlib.sha256(data).hexdigest(),
                "size": len(data),
            }
        },
    }
    (tmp_path / MANIFEST).write_text(json.dumps(manifest, ensure_ascii=False, indent=1), encoding="utf-8")

    summary = job(network, tmp_path)
    assert (summary.skipped, summary.written) == (1, 1)
    assert january.read_bytes() == data  # trusted as recorded, not fetched again
    assert not left.exists()
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path), whole(network, "20200101", "20200229"))
    with open(tmp_path / MANIFEST, encoding="utf-8") as f:
        after = json.load(f)
    # the killed job's token stays, for its tasks that may still run somewhere
    assert after["tokens"] == [token] and after["request"] == manifest["request"]
    assert after["chunks"]["2020-01"] == manifest["chunks"]["2020-01"]
    assert sorted(after["chunks"]) == ["2020-01", "2020-02"]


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
    elif how == "nested too deep to parse":
        data = b'{"chunks": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"
    elif how in EDITED:
        manifest = json.loads(data)
        EDITED[how](manifest, folder)
        data = json.dumps(manifest).encode()
    with open(path, "wb") as f:
        f.write(data)


def widen(name, first, last):
    """The entry of ``name`` records the days first .. last (its checksum still right)."""

    def edit(manifest, folder):
        manifest["chunks"][name].update(first=first, last=last)

    return edit


def rename_january(to):
    def edit(manifest, folder):
        entry = manifest["chunks"].pop("2020-01")
        manifest["chunks"][to] = dict(entry, name=to)

    return edit


def record_token(token, user_file=None):
    """The manifest names ``token`` as an earlier job's; the user keeps a file beside."""

    def edit(manifest, folder):
        manifest["tokens"] = [token]
        if user_file:
            with open(os.path.join(folder, user_file), "w") as f:
                f.write("the user's")

    return edit


def another_format(number):
    def edit(manifest, folder):
        manifest["format"] = number

    return edit


# Manifests no job writes: a job that trusted them would fetch a neighbour's days into a
# file (rows twice), or remove a file of the user's.
EDITED = {
    "an entry reaching into the month before": widen("2020-01", "2019-12-01", "2020-01-31"),
    "an entry reaching into the month after": widen("2020-01", "2020-01-01", "2020-02-29"),
    "an entry of reversed days": widen("2020-01", "2020-01-31", "2020-01-01"),
    "an entry named as no chunk of the split": rename_january("2020-1"),
    "an entry named as a chunk of a station split": rename_january("2020-01_37005"),
    "a token that names a user's dot-file": record_token("notes", ".notes.tmp"),
    "a token that climbs out of the folder": record_token("../x"),
    "a token that is not text": record_token(7),
    "a manifest of another format": another_format(2),
}


@pytest.mark.parametrize(
    "how",
    ["truncated", "not text", "another shape", "an entry without its checksum", "nested too deep to parse", *EDITED],
)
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


def as_a_killed_job_left_it(folder):
    """The manifest of the folder names an earlier job that did not end; its token."""
    token = uuid.uuid4().hex
    path = os.path.join(folder, MANIFEST)
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["tokens"] = [token]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest, f)
    return token


def a_regular_file(path):
    path.write_bytes(b"kept")


def a_link_to_a_file_outside(path):
    outside = path.parent.parent / f"outside-{path.parent.name}"
    outside.write_bytes(b"kept")
    path.symlink_to(outside)


def a_folder(path):
    path.mkdir()


@pytest.mark.parametrize(
    "name, make",
    [
        (".notes.{token}.tmp", a_regular_file),  # named as no chunk: the user's
        (".2020-01-05.{token}.tmp", a_regular_file),  # a day's chunk, in a folder split by month
        (".2020-01.{token}.tmp", a_link_to_a_file_outside),  # a job writes regular files only
        (".2020-02.{token}.tmp", a_folder),
    ],
)
def test_the_clean_up_of_an_earlier_job_removes_only_files_of_the_shape_a_job_writes(network, tmp_path, name, make):
    job(network, tmp_path)
    path = tmp_path / name.format(token=as_a_killed_job_left_it(tmp_path))
    make(path)
    before = os.lstat(path).st_mode
    job(network, tmp_path)
    assert os.lstat(path).st_mode == before
    assert path.is_dir() or path.read_bytes() == b"kept"


# A run of the same job in a process of its own: on a file that cannot be read to its end
# it would hang, holding the folder's lock, so the test bounds it.
RERUN = """
import sys
from precuro import bulk

try:
    bulk.to_parquet("20200101", "20200229", "水位", "郯城", "分钟值", "预处理库", path=sys.argv[2],
                    connect=sys.argv[1], progress=False)
except bulk.BulkError as error:
    print(error)
"""


def rerun_in_a_process(network, folder):
    try:
        done = subprocess.run(
            [sys.executable, "-c", RERUN, network, str(folder)], capture_output=True, text=True, timeout=300
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the run hung")
    assert done.returncode == 0, done.stderr
    return done.stdout


def recorded_as_empty(folder, name):
    path = os.path.join(folder, MANIFEST)
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["chunks"][name]["size"] = 0
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest, f)


@pytest.mark.parametrize(
    "name, make, kind",
    [
        ("2020-01.parquet", os.mkfifo, "a FIFO"),
        ("2020-01.parquet", lambda path: os.symlink("/dev/zero", path), "a symbolic link"),
        ("2020-02.parquet", os.mkdir, "a folder"),
        (MANIFEST, os.mkfifo, "a FIFO"),
    ],
)
def test_a_special_file_in_the_folder_is_refused_never_read_or_replaced(network, tmp_path, name, make, kind):
    job(network, tmp_path)
    if name != MANIFEST:
        recorded_as_empty(tmp_path, name.removesuffix(".parquet"))
    path = tmp_path / name
    path.unlink()
    make(str(path))
    before = os.lstat(path).st_mode
    said = rerun_in_a_process(network, tmp_path)
    assert said.startswith(f"{path} is {kind}, where a job keeps "), said
    assert said.rstrip().endswith(
        "precuro writes only regular files there and leaves this one alone: move it away, or write into another folder"
    )
    assert os.lstat(path).st_mode == before


class NoSpaceWriter:
    """pyarrow's Parquet writer on a full disk: the write fails, and so does the footer
    written on closing, which leaves open a file the writer opened itself."""

    def __init__(self, where, schema, **options):
        self.sink = open(where, "wb") if isinstance(where, (str, os.PathLike)) else where

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def write_table(self, table, *args, **kwargs):
        self.sink.write(b"PAR1")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def close(self):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def open_files_in(folder):
    """What this process holds open in the folder (also files removed since)."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            held.append(os.readlink(f"/proc/self/fd/{fd}"))
    return [path for path in held if path.startswith(str(folder))]


def test_a_full_disk_says_which_chunk_and_folder_and_what_to_do_and_frees_the_space_at_once(
    network, tmp_path, monkeypatch
):
    # Both names: pq.write_table (the road of pyarrow before 17) finds it in pq.core.
    monkeypatch.setattr(bulk.pq, "ParquetWriter", NoSpaceWriter)
    monkeypatch.setattr("pyarrow.parquet.core.ParquetWriter", NoSpaceWriter)
    with pytest.raises(bulk.BulkError) as caught:
        job(network, tmp_path, "20200101", "20200131", scheduler="synchronous")
    assert str(caught.value) == (
        f"chunk 2020-01 cannot be written in {tmp_path} (No space left on device); "
        f"free space for {tmp_path}, then run the same call again: what is written is kept"
    )
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
    assert open_files_in(tmp_path) == []


def a_symbolic_link_out_of_the_folder(path):
    os.symlink(path.parent.parent / f"made-outside-{path.parent.name}", path)


@pytest.mark.parametrize(
    "make, kind",
    [(a_symbolic_link_out_of_the_folder, "a symbolic link"), (os.mkfifo, "a FIFO"), (os.mkdir, "a folder")],
)
def test_a_lock_file_that_is_no_regular_file_is_refused_and_left_alone(network, tmp_path, make, kind):
    folder = tmp_path / "out"
    folder.mkdir()
    lock = folder / ".precuro-lock"
    make(lock)
    before = os.lstat(lock).st_mode
    with pytest.raises(bulk.BulkError) as refused:
        job(network, folder)
    assert str(refused.value) == (
        f"{lock} is {kind}, where a job keeps its lock file; precuro writes only regular files there "
        "and leaves this one alone: move it away, or write into another folder"
    )
    assert os.lstat(lock).st_mode == before
    assert sorted(os.listdir(tmp_path)) == ["out"]  # nothing made outside the folder
    assert os.listdir(folder) == [".precuro-lock"]


def refuse(function, errno_, when):
    """``function`` of os fails with errno_ for paths that ``when`` accepts."""
    real = getattr(os, function)

    def refusing(path, *args, **kwargs):
        if when(os.fspath(path)):
            raise OSError(errno_, os.strerror(errno_), os.fspath(path))
        return real(path, *args, **kwargs)

    return refusing


def read_only_folder(monkeypatch, folder):
    folder.mkdir()  # the tests run as root, whom a mode refuses nothing: the system's answer instead
    monkeypatch.setattr(os, "open", refuse("open", errno.EACCES, lambda path: path.endswith(".precuro-lock")))
    return folder, (
        f"{folder} cannot be used for a job (Permission denied: {folder / '.precuro-lock'}); "
        f"make {folder} writable, or write into another folder"
    )


def full_disk_for_the_manifest(monkeypatch, folder):
    real = os.fsync

    def fsync(fd):
        if os.readlink(f"/proc/self/fd/{fd}").startswith(str(folder)):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    return folder, (
        f"the manifest {folder / MANIFEST} cannot be written (No space left on device); "
        f"free space for {folder}, then run the same call again: what is written is kept"
    )


def a_file_where_the_folder_goes(monkeypatch, folder):
    folder.write_bytes(b"")
    return folder, (
        f"{folder} cannot be used for a job (File exists: {folder}); "
        "the path must be a folder, or a folder to create: give another path"
    )


def a_file_above_the_folder(monkeypatch, folder):
    folder.write_bytes(b"")
    return folder / "out", (
        f"{folder / 'out'} cannot be used for a job (Not a directory: {folder / 'out'}); "
        "the path must be a folder, or a folder to create: give another path"
    )


@pytest.mark.parametrize(
    "situation", [read_only_folder, full_disk_for_the_manifest, a_file_where_the_folder_goes, a_file_above_the_folder]
)
def test_a_folder_the_system_refuses_is_an_error_naming_it_and_what_to_do(network, tmp_path, monkeypatch, situation):
    path, message = situation(monkeypatch, tmp_path / "out")
    with pytest.raises(bulk.BulkError) as refused:
        job(network, path)
    assert str(refused.value) == message
    monkeypatch.undo()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
    if path.is_dir():  # nothing half-written stays, and the folder is free for the next job
        assert not [name for name in os.listdir(path) if name.endswith(".tmp")]
        job(network, path)
        pd.testing.assert_frame_equal(pd.read_parquet(path), whole(network, "20200101", "20200229"))
