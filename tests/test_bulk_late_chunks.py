"""precuro.bulk: a chunk still running when its job ended never lands in the folder.

A job fails (a chunk failed, Ctrl-C, the process was killed) while one of its chunks runs
on in another process. Another job then writes the same folder; the late chunk must not
replace that job's file afterwards, on any scheduler.
"""

import contextlib
import io
import os
import shutil
import signal
import subprocess
import sys

import distributed
import pandas as pd
import pytest

import late_chunks
from precuro import archive, bulk, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

WATER_MINUTES = ("水位", "郯城", "分钟值", "预处理库")
# The first job: 20 January .. 10 February. Its January chunk is held until the test lets it
# go; its February chunk, where it fails on purpose, fails once January is running.
FIRST_JOB = ("20200120", "20200210")
HELD = ("2020-01-20", "2020-01-31")
FAILING = ("2020-02-01", "2020-02-10")
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    """The sample network over January and February 2020."""
    path = tmp_path_factory.mktemp("late") / "network.sqlite3"
    return archive.build_archive(path, archive.sample_network("2020-01-01", 60))


@pytest.fixture
def cluster():
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None) as local,
        distributed.Client(local) as client,
    ):
        yield client


def whole(path, first, last):
    with archive.connect(path) as conn, contextlib.redirect_stdout(io.StringIO()):
        return fetching.fetching_data(conn, first, last, *WATER_MINUTES)


def a_chunk_fails_on_a_cluster(network, folder, control, request, cleanup):
    client = request.getfixturevalue("cluster")
    client.run(late_chunks.install, control, HELD, FAILING)
    with pytest.raises(bulk.BulkError, match="chunk 2020-02: failed on purpose"):
        bulk.to_parquet(*FIRST_JOB, *WATER_MINUTES, path=folder, connect=network, scheduler=client, progress=False)
    return client


def ctrl_c_stops_precuro_fetch_on_a_cluster(network, folder, control, request, cleanup):
    client = request.getfixturevalue("cluster")
    client.run(late_chunks.install, control, HELD)
    script = shutil.which("precuro", path=os.path.dirname(sys.executable))
    first, last = FIRST_JOB
    method, station, sampling, kind = WATER_MINUTES
    command = [script, "fetch", "--method", method, "--station", station, "--sampling", sampling, "--kind", kind]
    command += ["--start", first, "--end", last, "--connect", network, "--parquet", folder]
    command += ["--scheduler", client.scheduler.address]
    job = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, CI="true")
    )
    cleanup.callback(job.kill)
    late_chunks.wait_for(os.path.join(control, "held-started"), "the held chunk to start")
    job.send_signal(signal.SIGINT)
    _, err = job.communicate(timeout=late_chunks.WAIT)
    assert job.returncode == 1, err
    assert err.endswith("precuro fetch: interrupted; run the same command again to go on\n")
    return client


# A job on a process pool, its January chunk held in the pool's worker.
POOL_JOB = """
import functools, sys
import dask
import late_chunks
from precuro import bulk

network, folder, control = sys.argv[1:]
install = functools.partial(late_chunks.install, control, ("2020-01-20", "2020-01-31"))
with dask.config.set({"multiprocessing.initializer": install}):
    bulk.to_parquet("20200120", "20200210", "水位", "郯城", "分钟值", "预处理库", path=folder,
                    connect=network, scheduler="processes", progress=False)
"""


def the_process_of_a_job_on_processes_is_killed(network, folder, control, request, cleanup):
    job = subprocess.Popen(
        [sys.executable, "-c", POOL_JOB, network, folder, control],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")])),
        start_new_session=True,  # its pool's workers, orphaned below, are ended with their group
    )

    def end_the_group():
        with contextlib.suppress(ProcessLookupError):
            os.killpg(job.pid, signal.SIGKILL)
        job.communicate(timeout=late_chunks.WAIT)

    cleanup.callback(end_the_group)
    late_chunks.wait_for(os.path.join(control, "held-started"), "the held chunk to start")
    job.kill()  # the job's own process only: its pool's workers go on
    job.wait(timeout=late_chunks.WAIT)
    return "synchronous"


@pytest.mark.filterwarnings("ignore::ResourceWarning")
@pytest.mark.parametrize(
    "end_the_first_job",
    [
        a_chunk_fails_on_a_cluster,
        ctrl_c_stops_precuro_fetch_on_a_cluster,
        the_process_of_a_job_on_processes_is_killed,
    ],
)
def test_a_chunk_of_a_job_that_ended_never_replaces_a_later_jobs_file(network, tmp_path, request, end_the_first_job):
    folder, control = str(tmp_path / "out"), str(tmp_path / "control")
    os.mkdir(control)
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(late_chunks.touch, os.path.join(control, "release"))  # nothing waits on
        scheduler = end_the_first_job(network, folder, control, request, cleanup)
        # At once, the first job's January chunk still running: the same request over
        # January and February into the same folder.
        second = bulk.to_parquet(
            "20200101", "20200229", *WATER_MINUTES, path=folder, connect=network, scheduler=scheduler, progress=False
        )
        assert (second.written, second.skipped) == (2, 0)
        late_chunks.touch(os.path.join(control, "release"))
        late_chunks.wait_for(os.path.join(control, "held-ended"), "the held chunk to end")

        pd.testing.assert_frame_equal(pd.read_parquet(folder), whole(network, "20200101", "20200229"))
        # Written, never put in place: the held January chunk's, and February's where it ran
        # beside it and ended after its job (a pool runs the chunks side by side). All are
        # the first job's.
        late = [name for name in os.listdir(folder) if name.endswith(".tmp")]
        assert any(name.startswith(".2020-01.") for name in late), late
        assert {name.split(".")[1] for name in late} <= {"2020-01", "2020-02"}, late
        assert len({name.split(".")[2] for name in late}) == 1, late
        third = bulk.to_parquet("20200101", "20200229", *WATER_MINUTES, path=folder, connect=network, progress=False)
        assert (third.written, third.skipped) == (0, 2)
        assert not [name for name in os.listdir(folder) if name.endswith(".tmp")]
