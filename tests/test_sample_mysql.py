"""`bash scripts/dev sample-mysql`: the server a user starts to try precuro.dualsource."""

import contextlib
import io
import os
import selectors
import signal
import subprocess
import sys

import pytest

from precuro import dualsource

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READY = "Ctrl-C stops the server and deletes its data."


def lines_until(process, last, timeout=120.0):
    """The lines the process prints up to and including ``last``; fails after ``timeout``."""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    lines = []
    while not lines or lines[-1] != last:
        if not selector.select(timeout):
            pytest.fail(f"no line {last!r} within {timeout:.0f} s; printed so far: {lines}")
        line = process.stdout.readline()
        if not line:
            pytest.fail(f"the script ended (status {process.wait()}) before {last!r}: {lines}")
        lines.append(line.rstrip("\n"))
    return lines


def test_the_printed_section_reaches_the_sample_network_until_ctrl_c(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "src"), os.path.join(ROOT, "tests")]))
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "sample_mysql.py")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        lines = lines_until(process, READY)
        section = lines[lines.index("[copy]"):lines.index("[copy]") + 6]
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
        out, err = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, err
    assert out == "server stopped, its data deleted\n"
