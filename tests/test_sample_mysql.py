"""`bash scripts/dev sample-mysql`: the server a user starts to try precuro.dualsource."""

import contextlib
import io
import os
import queue
import signal
import subprocess
import sys
import threading
from typing import Optional

import pytest

from precuro import dualsource

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READY = "Ctrl-C stops the server and deletes its data."


class Lines:
    """The lines a process prints, read by a thread: lines already in the pipe's
    buffer are never waited for again, as a selector on the pipe would."""

    def __init__(self, stream):
        self._queue: queue.Queue[Optional[str]] = queue.Queue()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        with stream:
            for line in stream:
                self._queue.put(line.rstrip("\n"))
        self._queue.put(None)  # the end of the output

    def until(self, last, timeout=120.0):
        """The lines up to and including ``last``; fails after ``timeout`` or at the end."""
        seen = []
        while not seen or seen[-1] != last:
            try:
                line = self._queue.get(timeout=timeout)
            except queue.Empty:
                pytest.fail(f"no line {last!r} within {timeout:.0f} s; printed so far: {seen}")
            if line is None:
                pytest.fail(f"the output ended before {last!r}: {seen}")
            seen.append(line)
        return seen

    def rest(self, timeout=120.0):
        """The lines still to come, up to the end of the output."""
        self._thread.join(timeout)
        seen = []
        while (line := self._queue.get_nowait()) is not None:
            seen.append(line)
        return seen


# In the group mariadb by hand: scripts/sample_mysql.py, in the child, starts a MariaDB server
# of its own. Slow (about 9 s): that server is installed, started and loaded with the whole
# sample network.
@pytest.mark.mariadb
@pytest.mark.slow
def test_the_printed_section_reaches_the_sample_network_until_ctrl_c(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "src"), os.path.join(ROOT, "tests")]))
    errors = open(tmp_path / "stderr", "w")
    process = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "scripts", "sample_mysql.py")],
        stdout=subprocess.PIPE,
        stderr=errors,
        text=True,
        env=env,
    )
    try:
        lines = Lines(process.stdout)
        printed = lines.until(READY)
        section = printed[printed.index("[copy]") : printed.index("[copy]") + 6]
        (tmp_path / "default.conf").write_text("\n".join(section) + "\n", encoding="utf-8")
        cwd = os.getcwd()
        os.chdir(tmp_path)
        try:
            conn = dualsource.conn_to_MySQL("copy")
        finally:
            os.chdir(cwd)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                df = dualsource.fetching_data(conn, "20200101", "20200101", "水位", "郯城", "分钟值", "预处理库")
        finally:
            conn.close()
        assert len(df) == 1440 and set(df["ITEMID"]) == {"4112"}
        process.send_signal(signal.SIGINT)
        process.wait(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        errors.close()
    assert process.returncode == 0, (tmp_path / "stderr").read_text()
    assert lines.rest() == ["server stopped, its data deleted"]
