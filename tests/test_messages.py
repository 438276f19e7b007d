"""The package's messages: the `precuro` logger and its default handler on sys.stdout."""

import contextlib
import io
import logging
import subprocess
import sys
import textwrap
import threading

import pandas as pd
import pytest

from precuro import _messages, cleaning

LINE = "splitting data..."


def split_one_day():
    """A call that logs LINE once."""
    df = pd.DataFrame(
        {"startdate": [pd.Timestamp("2020-01-01")], "stationid": ["370011"], "itemid": ["2111"], "obsvalue": ["1.5"]}
    )
    return cleaning.split_lines(df, 86400)


@pytest.fixture
def logger():
    """The `precuro` logger, its level and handlers restored after the test."""
    log = logging.getLogger("precuro")
    level, handlers = log.level, list(log.handlers)
    yield log
    log.setLevel(level)
    log.handlers[:] = handlers


def test_lines_reach_the_stdout_of_the_moment_as_print_wrote_them(capsys):
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        split_one_day()
    assert buffer.getvalue() == LINE + "\n"
    split_one_day()
    assert capsys.readouterr().out == LINE + "\n"


def test_pytest_capture_handlers_do_not_take_the_lines_from_stdout(capsys, caplog):
    caplog.set_level(logging.INFO, logger="precuro")
    split_one_day()
    assert capsys.readouterr().out == LINE + "\n"
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [("precuro", "INFO", LINE)]


def test_a_level_above_info_silences_them(logger, capsys):
    logger.setLevel(logging.WARNING)
    split_one_day()
    assert capsys.readouterr().out == ""


def test_a_handler_of_the_program_takes_them_instead_of_stdout(logger, capsys):
    buffer = io.StringIO()
    handler = logging.StreamHandler(buffer)
    handler.setFormatter(logging.Formatter("%(name)s: %(message)s"))
    logger.addHandler(handler)
    split_one_day()
    assert buffer.getvalue() == "" and capsys.readouterr().out == ""  # WARNING, from the root
    logger.setLevel(logging.INFO)
    split_one_day()
    assert buffer.getvalue() == f"precuro: {LINE}\n"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "configure, out, err",
    [
        ("pass", f"{LINE}\n", ""),
        ("logging.basicConfig(level=logging.INFO)", "", f"INFO:precuro:{LINE}\n"),
        ("logging.basicConfig(level=logging.INFO, stream=sys.stdout, format='%(message)s')", f"{LINE}\n", ""),
        ("logging.basicConfig()", "", ""),
        ("logging.basicConfig(level=logging.ERROR)", "", ""),
        ("logging.getLogger('precuro').setLevel(logging.INFO)", f"{LINE}\n", ""),
        ("logging.getLogger().setLevel(logging.DEBUG)", f"{LINE}\n", ""),
        ("logging.disable(logging.INFO)", "", ""),
        ("logging.getLogger('precuro').setLevel(logging.WARNING)", "", ""),
        (
            "logging.getLogger('precuro').addHandler(logging.StreamHandler(sys.stderr)); "
            "logging.getLogger('precuro').setLevel(logging.INFO)",
            "",
            f"{LINE}\n",
        ),
        # The program's handler decides by its own level, even when that lets nothing through.
        ("logging.basicConfig(level=logging.INFO); logging.root.handlers[0].setLevel(logging.ERROR)", "", ""),
    ],
)
def test_once_logging_is_configured_each_line_is_written_once(configure, out, err):
    """In a fresh interpreter, since logging configuration is process-wide."""
    code = textwrap.dedent(f"""
        import logging, sys
        import pandas as pd
        from precuro import cleaning
        {configure}
        cleaning.split_lines(pd.DataFrame({{"startdate": [pd.Timestamp("2020-01-01")],
            "stationid": ["1"], "itemid": ["2"], "obsvalue": ["1.5"]}}), 86400)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (done.stdout, done.stderr) == (out, err)


def test_quiet_keeps_the_lines_of_its_own_thread_only(capsys):
    other = threading.Event()
    mine = threading.Event()

    def elsewhere():
        mine.wait()
        split_one_day()
        other.set()

    thread = threading.Thread(target=elsewhere)
    thread.start()
    with _messages.quiet() as kept:
        split_one_day()
        mine.set()
        other.wait()
    thread.join()
    assert kept == [LINE]
    assert capsys.readouterr().out == LINE + "\n"  # from the other thread only
    split_one_day()
    assert capsys.readouterr().out == LINE + "\n"  # and this thread speaks again


def test_the_root_logger_at_error_without_a_handler_silences_the_lines():
    """A level set on the root is the program's word, with or without a handler of its own."""
    code = textwrap.dedent("""
        import logging
        import pandas as pd
        from precuro import cleaning
        logging.getLogger().setLevel(logging.ERROR)
        cleaning.split_lines(pd.DataFrame({"startdate": [pd.Timestamp("2020-01-01")],
            "stationid": ["1"], "itemid": ["2"], "obsvalue": ["1.5"]}), 86400)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (done.stdout, done.stderr) == ("", "")


@pytest.mark.parametrize(
    "again",
    [
        "importlib.reload(_messages); importlib.reload(_messages)",
        # A new copy of the whole package, the compiled modules included.
        "[sys.modules.pop(name) for name in list(sys.modules) if name.split('.')[0] == 'precuro']; "
        "from precuro import cleaning, _messages",
    ],
)
@pytest.mark.parametrize(
    "configure, out, err",
    [
        ("pass", f"{LINE}\n", ""),
        ("logging.basicConfig(level=logging.INFO)", "", f"INFO:precuro:{LINE}\n"),
    ],
)
def test_a_new_copy_of_the_module_keeps_one_default_handler(again, configure, out, err):
    code = textwrap.dedent(f"""
        import importlib, logging, sys
        import pandas as pd
        from precuro import cleaning, _messages
        {again}
        {configure}
        with _messages.quiet() as kept:
            cleaning.split_lines(pd.DataFrame({{"startdate": [pd.Timestamp("2020-01-01")],
                "stationid": ["1"], "itemid": ["2"], "obsvalue": ["1.5"]}}), 86400)
        assert kept == ["{LINE}"], kept
        cleaning.split_lines(pd.DataFrame({{"startdate": [pd.Timestamp("2020-01-01")],
            "stationid": ["1"], "itemid": ["2"], "obsvalue": ["1.5"]}}), 86400)
        logger = logging.getLogger("precuro")
        assert (len(logger.handlers), len(logger.filters)) == (1, 1), (logger.handlers, logger.filters)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (done.stdout, done.stderr) == (out, err)
