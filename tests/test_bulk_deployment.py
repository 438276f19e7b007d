"""precuro.bulk and precuro fetch on a cluster started as a site starts one.

A scheduler and two workers run as separate programs (``dask scheduler``, ``dask worker``)
on loopback, each in a process group of its own, which the fixture kills whatever the test
did: no process stays behind. The jobs write what one fetching_data call gives, from the
archive and from MariaDB; a worker killed while it runs a chunk costs the job nothing, and
a run of the same job afterwards finds the folder complete.
"""

import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time

import distributed
import pandas as pd
import pytest

import late_chunks
from precuro import archive, bulk, dualsource, fetching

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

TESTS = os.path.dirname(os.path.abspath(__file__))
WAIT = 120  # seconds, against a hang only

# (source, request, first day, last day, the chunk the worker is killed in)
JOBS = {
    "archive": ("archive", ("水位", "郯城", "分钟值", "预处理库"), "2020-01-01", "2020-02-29", "2020-01-25"),
    "mysql": ("mysql", ("水位", "郯城", "小时值", "原始库"), "2020-01-01", "2020-01-10", "2020-01-05"),
}


def beside_python(program):
    """The console script ``program`` of this environment (dask, precuro)."""
    return os.path.join(os.path.dirname(sys.executable), program)


def _members(group):
    """The live processes (not zombies) of the process group ``group``."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            found.append(int(entry))
    return found


def _wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {WAIT} s for {what}")
        time.sleep(0.05)


class Site:
    """A scheduler and two single-threaded workers, started as separate commands in the
    working directory ``workdir`` (where a ``default.conf`` is read)."""

    def __init__(self, folder, workdir):
        self.folder, self.workdir = folder, workdir
        self.processes = []
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]))

    def _start(self, name, *args):
        with open(self.folder / f"{name}.log", "wb") as log:
            process = subprocess.Popen(
                [beside_python("dask"), *args],
                cwd=self.workdir,
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,  # a group of its own: the nanny and its worker die together
            )
        self.processes.append(process)
        return process

    def log(self, name):
        return (self.folder / f"{name}.log").read_text(errors="replace")

    def start(self):
        address_file = self.folder / "scheduler.json"
        scheduler = self._start(
            "scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
            "--scheduler-file", str(address_file),
        )  # fmt: skip

        def written():
            assert scheduler.poll() is None, self.log("scheduler")
            return address_file.exists() and address_file.stat().st_size > 0

        _wait_until(written, "the scheduler's address")
        with open(address_file, encoding="utf-8") as f:
            self.address = json.load(f)["address"]
        for number in range(2):
            self._start(
                f"worker-{number}", "worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
                "--no-dashboard", "--name", f"worker-{number}", "--local-directory", str(self.folder / f"w{number}"),
            )  # fmt: skip
        with distributed.Client(self.address, timeout=WAIT) as client:
            client.wait_for_workers(2, timeout=WAIT)

    def kill_worker_of(self, pid):
        """Kill the worker command (nanny and worker) that process ``pid`` belongs to."""
        group = os.getpgid(pid)
        assert group in [p.pid for p in self.processes[1:]], "not a worker of the site"
        os.killpg(group, signal.SIGKILL)

    def stop(self):
        for process in reversed(self.processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(WAIT)
        for process in self.processes:
            group = process.pid
            _wait_until(lambda group=group: not _members(group), f"the processes of group {group} to end")


@pytest.fixture
def site(tmp_path, request):
    folder = tmp_path / "site"
    workdir = tmp_path / "work"
    folder.mkdir()
    workdir.mkdir()
    started = Site(folder, workdir)
    request.addfinalizer(started.stop)  # before anything starts: a failed start is cleaned too
    started.start()
    return started


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    path = tmp_path_factory.mktemp("deployment") / "network.sqlite3"
    return archive.build_archive(path, archive.sample_network("2020-01-20", 40))


def prepared(name, request, site, network):
    """The job ``name`` of JOBS: its source, request words, days and what opens its
    connections, which every worker reaches; and the frame one call gives."""
    source, words, first, last, killed = JOBS[name]
    if source == "archive":
        with archive.connect(network) as conn, contextlib.redirect_stdout(io.StringIO()):
            expected = fetching.fetching_data(conn, first, last, *words)
        return source, words, first, last, killed, network, expected
    mariadb = request.getfixturevalue("mariadb")
    mariadb.write_default_conf(site.workdir, "copy")  # read in each worker's working directory
    with mariadb.connect() as conn, contextlib.redirect_stdout(io.StringIO()):
        expected = dualsource.fetching_data(conn, first, last, *words)
    return source, words, first, last, killed, "copy", expected


def fetch_command(site, source, words, first, last, connect, out):
    method, station, sampling, kind = words
    return [
        beside_python("precuro"), "fetch", "--method", method, "--station", station, "--sampling", sampling,
        "--kind", kind, "--start", first, "--end", last, "--source", source, "--connect", str(connect),
        "--by", "day", "--scheduler", site.address, "--parquet", str(out), "--no-progress",
    ]  # fmt: skip


def days(first, last):
    return len(pd.date_range(first, last, freq="D"))


@pytest.mark.parametrize("job", list(JOBS))
def test_fetch_and_to_parquet_on_a_started_cluster_equal_one_call(site, network, tmp_path, request, monkeypatch, job):
    source, words, first, last, _, connect, expected = prepared(job, request, site, network)
    done = subprocess.run(
        fetch_command(site, source, words, first, last, connect, tmp_path / "cli"),
        cwd=site.workdir, capture_output=True, text=True, timeout=WAIT,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"{days(first, last)} chunk(s) written (")
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "cli"), expected)

    monkeypatch.chdir(site.workdir)  # the plan reads default.conf here, as the workers do
    with distributed.Client(site.address, timeout=WAIT) as client:
        summary = bulk.to_parquet(
            first, last, *words, source=source, connect=connect, by="day", path=tmp_path / "api",
            scheduler=client, progress=False,
        )  # fmt: skip
    assert (summary.written, summary.retried, summary.rows) == (days(first, last), 0, len(expected))
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "api"), expected)


@pytest.mark.parametrize("job, road", [("archive", "cli"), ("mysql", "api"), ("archive", "api"), ("mysql", "cli")])
def test_a_worker_killed_mid_job_costs_nothing_and_a_rerun_finds_the_folder_complete(
    site, network, tmp_path, request, monkeypatch, job, road
):
    source, words, first, last, killed, connect, expected = prepared(job, request, site, network)
    control, out = tmp_path / "control", tmp_path / "out"
    control.mkdir()
    monkeypatch.chdir(site.workdir)
    command = fetch_command(site, source, words, first, last, connect, out)
    outcome = {}
    with distributed.Client(site.address, timeout=WAIT) as client:
        # Either worker holds the chunk of that day until released, once it has started it.
        client.run(late_chunks.install, str(control), (killed, killed))
        if road == "cli":
            running = subprocess.Popen(
                command, cwd=site.workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
            )
            request.addfinalizer(running.kill)
        else:

            def run():
                try:
                    outcome["summary"] = bulk.to_parquet(
                        first, last, *words, source=source, connect=connect, by="day", path=out,
                        scheduler=client, progress=False,
                    )  # fmt: skip
                except BaseException as error:
                    outcome["error"] = error

            running = threading.Thread(target=run, name="test-job")
            running.start()
        # Mid-job: a chunk has landed, and a worker has started the held one.
        late_chunks.wait_for(control / "held-started", "a worker to start the held chunk", WAIT)
        _wait_until(lambda: any(out.glob("*.parquet")), "a chunk to land")
        site.kill_worker_of(int((control / "held-started").read_text()))
        late_chunks.touch(control / "release")  # the other worker runs it again, through
        if road == "cli":
            said, err = running.communicate(timeout=WAIT)
            assert running.returncode == 0, err
        else:
            running.join(WAIT)
            assert not running.is_alive() and "error" not in outcome, outcome
            said = str(outcome["summary"])
    assert (control / "held-ended").exists()  # the held chunk was written after all
    assert said.startswith(f"{days(first, last)} chunk(s) written (")
    pd.testing.assert_frame_equal(pd.read_parquet(out), expected)

    again = subprocess.run(command, cwd=site.workdir, capture_output=True, text=True, timeout=WAIT)
    assert again.returncode == 0, again.stderr
    assert again.stdout.startswith(f"0 chunk(s) written (0 empty), {days(first, last)} already done, 0 rows")
    assert not [name for name in os.listdir(out) if name.endswith(".tmp")]
