"""The ``precuro`` logger, through which every message of the package goes.

The compiled modules log their lines ("fetching data...", "splitting data...", ...)
at level INFO on the logger named ``precuro`` (``say``). As long as the program has not
configured logging, each line is written, exactly as ``print`` would, to whatever
``sys.stdout`` is at that moment, so ``contextlib.redirect_stdout``, pytest's
``capsys`` and a notebook cell all see them.

Once the program configures logging, the ordinary rules decide:

* ``logging.getLogger("precuro").setLevel(logging.WARNING)`` silences the lines, and
  ``setLevel(logging.INFO)`` keeps them on stdout;
* a handler of the program's own (``logging.basicConfig``, ``dictConfig``, a handler
  added to ``precuro`` or to the root logger) receives them when the levels let INFO
  through (``basicConfig(level=logging.INFO)``), and the default handler then stays
  silent, so nothing is written twice; at the root's default level WARNING
  (``basicConfig()``) they are not shown.

"Configured" means: a level set on ``precuro`` or on the root logger (other than the
root's default WARNING), or a handler anywhere on the way up, pytest's capture handlers
aside. Once a handler of the program's own is on the way up, the default handler writes
nothing, whatever the levels of that handler: they decide.

The default handler and the quiet filter carry a marker, by which a new copy of this module
(``importlib.reload``, or an import after ``sys.modules`` was purged) recognises them on
the logger and puts its own in their place: one of each, whatever the module's history.

``quiet()`` silences the lines logged by the current thread while it is active and
hands them to the block instead; the bulk jobs run each chunk inside it. It is a filter
on the logger, not a redirection of ``sys.stdout``, so other threads keep their output.
"""

from __future__ import annotations

import contextlib
import contextvars
import logging
import sys
import threading
from typing import Iterator, List, Optional, Sequence

__all__ = ["LOGGER_NAME", "Refusal", "quiet", "refusals", "refusals_raise", "say", "set_refusals"]

LOGGER_NAME = "precuro"
_HANDLER_NAME = "precuro.stdout"
_FILTER_NAME = "precuro.quiet"

_state = threading.local()


class Refusal(Exception):
    """A request the package refuses, as its private entry points (``_plan``) report it.

    ``lines`` are the lines the public function prints for it before it returns None
    or ends with ``SystemExit(1)``; ``argument`` names the argument concerned, or is
    None; ``value`` is that argument as given, ``suggestions`` the closest known words.
    The public functions never raise it.
    """

    def __init__(
        self,
        lines: Sequence[str],
        argument: Optional[str] = None,
        value: object = None,
        suggestions: Sequence[str] = (),
    ) -> None:
        super().__init__("\n".join(lines))
        self.lines = tuple(lines)
        self.argument = argument
        self.value = value
        self.suggestions = list(suggestions)

    def __reduce__(self):
        return (type(self), (self.lines, self.argument, self.value, self.suggestions))


_REFUSAL_MODES = ("print", "raise")
_program_mode = "print"
_block_mode: contextvars.ContextVar[Optional[str]] = contextvars.ContextVar("precuro_refusals", default=None)


def _checked_mode(mode: str) -> str:
    if mode not in _REFUSAL_MODES:
        raise ValueError(f"the mode of refusals is 'print' or 'raise', not {mode!r}")
    return mode


def set_refusals(mode: str) -> str:
    """How the whole program's refused requests end, until set again; returns the mode before.

    "print" (the default): as they always did, their lines printed, then None or
    ``SystemExit(1)`` (whose notes carry the lines). "raise": ``precuro.RequestError``,
    carrying the lines, the argument, the value and the suggestions; nothing is printed.
    A ``refusals`` block decides inside it.
    """
    global _program_mode
    before, _program_mode = _program_mode, _checked_mode(mode)
    return before


@contextlib.contextmanager
def refusals(mode: str) -> Iterator[None]:
    """How refused requests end inside the block (this thread or task): "print" or "raise"."""
    token = _block_mode.set(_checked_mode(mode))
    try:
        yield
    finally:
        _block_mode.reset(token)


def refusals_raise() -> bool:
    """Whether a refused request raises ``precuro.RequestError`` here (the compiled modules ask)."""
    mode = _block_mode.get()
    return (mode or _program_mode) == "raise"


def say(line: str) -> None:
    """Log one message of the package (the compiled modules call this)."""
    logger = logging.getLogger(LOGGER_NAME)
    if logger.isEnabledFor(logging.INFO):
        logger.info(line)
    elif _unconfigured(logger):
        logger.handle(logger.makeRecord(logger.name, logging.INFO, __file__, 0, line, (), None))


def _unconfigured(logger: logging.Logger) -> bool:
    """Neither a level nor a handler of the program's own decides for ``logger``."""
    if logging.root.manager.disable >= logging.INFO:
        return False
    while logger.parent is not None:  # up to the root
        if (
            logger.level != logging.NOTSET
            or not logger.propagate
            or any(not _is_default(h) and not _observes_only(h) for h in logger.handlers)
        ):
            return False
        logger = logger.parent
    return logger.level == logging.WARNING and all(_observes_only(h) for h in logger.handlers)


def _is_default(handler: logging.Handler) -> bool:
    """The package's default handler, installed by this or an earlier copy of this module."""
    return handler.get_name() == _HANDLER_NAME


def _observes_only(handler: logging.Handler) -> bool:
    """pytest's capture handlers, which keep a copy for reports and decide no output."""
    return type(handler).__module__.startswith("_pytest.")


class _StdoutHandler(logging.Handler):
    """Writes each message as ``print`` does, to the sys.stdout of the moment.

    It stands aside as soon as the program has a handler of its own on the way up, which
    then decides by its level. Errors of the stream reach the caller, as they would from
    ``print``.
    """

    def __init__(self) -> None:
        super().__init__()
        self.set_name(_HANDLER_NAME)

    def emit(self, record: logging.LogRecord) -> None:
        stream = sys.stdout
        if stream is None or self._handled_elsewhere(record):
            return
        stream.write(self.format(record) + "\n")

    def _handled_elsewhere(self, record: logging.LogRecord) -> bool:
        logger: Optional[logging.Logger] = logging.getLogger(record.name)
        while logger is not None:
            for handler in logger.handlers:
                if not _is_default(handler) and not _observes_only(handler):
                    return True
            if not logger.propagate:
                return False
            logger = logger.parent
        return False


class _QuietFilter(logging.Filter):
    # A logging.Filter's own name would select loggers; this one marks the filter only.
    marker = _FILTER_NAME

    def filter(self, record: logging.LogRecord) -> bool:
        kept = getattr(_state, "kept", None)
        if kept is None:
            return True
        kept.append(record.getMessage())
        return False


@contextlib.contextmanager
def quiet() -> Iterator[List[str]]:
    """Keep the package's lines logged by this thread in a list instead of logging them."""
    before = getattr(_state, "kept", None)
    kept: List[str] = []
    _state.kept = kept
    try:
        yield kept
    finally:
        _state.kept = before


def _install() -> None:
    logger = logging.getLogger(LOGGER_NAME)
    for handler in [h for h in logger.handlers if _is_default(h)]:
        logger.removeHandler(handler)
    for old in [f for f in logger.filters if getattr(f, "marker", None) == _FILTER_NAME]:
        logger.removeFilter(old)
    logger.addHandler(_StdoutHandler())
    logger.addFilter(_QuietFilter())


_install()
