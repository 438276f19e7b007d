"""precuro.bulk holds no more database sessions at once than max_connections, on every scheduler."""

import contextlib
import io

import dask
import distributed
import pandas as pd
import pytest

from precuro import bulk, dualsource
from session_count import HeldConnect, SessionCount

WATER_HOURS = ("水位", "郯城", "小时值", "原始库")
DAYS = ("20200101", "20200112")


@pytest.fixture(params=["threads", "processes", "cluster"])
def scheduler(request):
    """What runs the job: four threads, four processes, or two workers of two threads each."""
    if request.param != "cluster":
        with dask.config.set(num_workers=4):
            yield request.param
        return
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None) as local,
        distributed.Client(local) as client,
    ):
        yield client


def one_call(mariadb):
    with mariadb.connect() as conn, contextlib.redirect_stdout(io.StringIO()):
        return dualsource.fetching_data(conn, *DAYS, *WATER_HOURS)


@pytest.mark.parametrize("cap", [1, 2, 3])
def test_a_job_holds_at_most_max_connections_sessions_and_reaches_them(mariadb, tmp_path, scheduler, cap):
    control = tmp_path / "control"
    control.mkdir()
    with SessionCount(mariadb, cap, str(control)) as count:
        summary = bulk.to_parquet(
            *DAYS, *WATER_HOURS, source="mysql", connect=HeldConnect(mariadb, str(control)), by="day",
            path=tmp_path / "out", scheduler=scheduler, progress=False, max_connections=cap,
        )  # fmt: skip
    assert count.most == cap
    assert not (control / "gave-up").exists()
    assert summary.written == 12
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out"), one_call(mariadb))


def test_availability_and_to_dask_hold_their_cap_too(mariadb, tmp_path):
    for road in ("availability", "to_dask"):
        control = tmp_path / road
        control.mkdir()
        options = dict(source="mysql", connect=HeldConnect(mariadb, str(control)), by="day", max_connections=2)
        with dask.config.set(num_workers=4), SessionCount(mariadb, 2, str(control)) as count:
            if road == "availability":
                bulk.availability(*DAYS, *WATER_HOURS, scheduler="threads", progress=False, **options)
            else:
                got = bulk.to_dask(*DAYS, *WATER_HOURS, **options).compute(scheduler="threads")
        assert (road, count.most) == (road, 2)
        assert not (control / "gave-up").exists()
    pd.testing.assert_frame_equal(got, one_call(mariadb))


@pytest.mark.parametrize(
    "scheduler, threads, expected",
    [("synchronous", 8, 1), ("threads", 3, 3), ("threads", 40, "the ceiling"), ("multiprocessing", 5, 5)],
)
def test_the_default_cap_is_a_connection_per_worker_thread_up_to_the_ceiling(scheduler, threads, expected):
    if expected == "the ceiling":
        expected = bulk.MAX_CONNECTIONS
    with dask.config.set(num_workers=threads):
        assert bulk._limit(None, scheduler, None) == expected


def test_the_default_cap_on_a_cluster_counts_the_threads_of_all_its_workers():
    with distributed.Client(processes=False, n_workers=2, threads_per_worker=3, dashboard_address=None) as client:
        assert bulk._limit(None, client, bulk._active_client(client)) == 6
