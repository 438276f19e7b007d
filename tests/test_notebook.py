"""A notebook as an analyst runs it, executed in a real Jupyter kernel: a fetch with
names, its picture, a mistyped label, a bulk job interrupted and resumed."""

import os
import re

import pytest

# jupyter_core's paths of today, without its notice of the change (here and in the kernel)
os.environ.setdefault("JUPYTER_PLATFORM_DIRS", "1")

import nbclient  # noqa: E402  (the test extra installs it, ipykernel and ipywidgets)
import nbformat  # noqa: E402

# The kernel is a child Python, started by jupyter_client.
pytestmark = pytest.mark.subprocess

REQUEST = "'水位', '郯城', '分钟值', '预处理库'"
CELLS = {
    "fetch": f"""\
import os, signal, tempfile, threading, time
import pandas as pd
import precuro
from precuro import archive, bulk, fetching

conn = archive.connect()
df = fetching.fetching_data(conn, '20200101', '20200103', {REQUEST}, names=True)
df.head(2)""",
    "plot": "precuro.plot(df)",
    "mistake": """\
with precuro.refusals('raise'):
    fetching.fetching_data(conn, '20200101', '20200103', '水位', '郯城', '分钟', '预处理库')""",
    "interrupted": f"""\
folder = tempfile.mkdtemp()
opened = []

def connect():
    if threading.current_thread() is not threading.main_thread():  # a chunk's, not the plan's
        opened.append(1)
        if len(opened) == 3:  # the last chunk begins: once a chunk is kept, Ctrl-C as the analyst presses it
            while not any(name.endswith('.parquet') for name in os.listdir(folder)):
                time.sleep(0.01)
            os.kill(os.getpid(), signal.SIGINT)
    return archive.connect()

bulk.to_parquet('20200101', '20200331', {REQUEST}, path=folder, connect=connect)""",
    "resumed": f"""\
summary = bulk.to_parquet('20200101', '20200331', {REQUEST}, path=folder, connect=connect)
with precuro.refusals('raise'):
    one = fetching.fetching_data(conn, '20200101', '20200331', {REQUEST})
pd.testing.assert_frame_equal(pd.read_parquet(folder), one)
summary""",
}
FAILING = {"mistake", "interrupted"}


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """The outputs of each cell, by name, the notebook run top to bottom in a new kernel of
    this interpreter, in the environment of an analyst's machine (no CI variable)."""
    cells = [
        nbformat.v4.new_code_cell(source, metadata={"tags": ["raises-exception"] if name in FAILING else []})
        for name, source in CELLS.items()
    ]
    notebook = nbformat.v4.new_notebook(cells=cells)
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    client = nbclient.NotebookClient(
        notebook,
        kernel_name="python3",
        timeout=240,
        resources={"metadata": {"path": str(tmp_path_factory.mktemp("nb"))}},
    )
    client.execute(env=env)
    return {name: cell.outputs for name, cell in zip(CELLS, notebook.cells)}


def texts(outputs, stream):
    return "".join(o["text"] for o in outputs if o["output_type"] == "stream" and o["name"] == stream)


def errors(outputs):
    return [o for o in outputs if o["output_type"] == "error"]


def test_no_cell_writes_to_standard_error_or_warns(outputs):
    for name, cell in outputs.items():
        assert texts(cell, "stderr") == "", name
        assert "Warning" not in str(cell), name


def test_the_fetch_says_its_steps_and_shows_named_columns(outputs):
    cell = outputs["fetch"]
    assert texts(cell, "stdout") == "fetching data...\nsplitting data...\ndata fetched...\n"
    (shown,) = [o for o in cell if o["output_type"] == "execute_result"]
    assert "郯城井" in shown["data"]["text/html"] and "STATIONNAME" in shown["data"]["text/plain"]


def test_the_picture_of_the_frame_is_shown_once_as_an_image(outputs):
    (shown,) = outputs["plot"]
    assert shown["output_type"] == "execute_result"
    assert shown["data"]["image/png"]


def test_a_mistyped_label_shows_the_refusals_lines_as_one_exception(outputs):
    cell = outputs["mistake"]
    (error,) = errors(cell)
    assert error["ename"] == "RequestError"
    assert error["evalue"] == (
        "no database type selected!\n"
        "data_type '分钟' is not one of 秒钟值, 秒值, 分钟值, 分值, 小时值, 整点值, 日均值, 日值\n"
        "did you mean 分钟值?"
    )


def test_an_interrupted_job_shows_its_bar_and_how_to_go_on_and_the_same_call_finishes_it(outputs):
    interrupted = outputs["interrupted"]
    assert any("application/vnd.jupyter.widget-view+json" in o.get("data", {}) for o in interrupted)
    (error,) = errors(interrupted)
    assert error["ename"] == "KeyboardInterrupt"
    note = re.fullmatch(
        r"precuro\.bulk: interrupted; (\d) of 3 chunk\(s\) are kept in (.+); run the same call again to go on",
        error["evalue"],
    )
    assert note, error["evalue"]
    # The note, not the scheduler's frames it came through: the cell's line and the raise.
    frames = [line for line in error["traceback"] if "File " in re.sub(r"\x1b\[[0-9;]*m", "", line)]
    assert len(frames) <= 2, error["traceback"]

    resumed = outputs["resumed"]
    assert not errors(resumed)  # the folder equals one call
    (summary,) = [o for o in resumed if o["output_type"] == "execute_result"]
    kept = int(note.group(1))
    assert kept in (1, 2)  # one landed before the interruption, the last was not read
    assert re.fullmatch(
        rf"<Summary: {3 - kept} chunk\(s\) written \(0 empty\), {kept} already done, \d+ rows, in {re.escape(note.group(2))}>",
        summary["data"]["text/plain"],
    )
