"""The bound on a log-on's time that the command line's ``--timeout`` sets.

The connection functions bound every log-on: by the ``TIMEOUT`` key of their section in
``default.conf`` (seconds), or 30 seconds. ``--timeout`` takes the place of both for the
connections of one command, made in this process or in the workers of a cluster: the
command passes ``Connect`` as the bulk job's ``connect``.
"""

from __future__ import annotations

import contextlib
import contextvars
from typing import Any, Iterator, Optional

__all__ = ["Connect", "MAX_SECONDS", "checked", "timeout", "timeout_seconds"]

# A year: the longest bound PyMySQL takes, and far below what a thread's wait takes.
MAX_SECONDS = 31536000.0

_seconds: contextvars.ContextVar[Optional[float]] = contextvars.ContextVar("precuro_logon_timeout", default=None)


def timeout_seconds() -> Optional[float]:
    """The bound in force, or None where the section or the default decides."""
    return _seconds.get()


def checked(seconds: float) -> float:
    """``seconds`` as a float, or ValueError when it is no bound above 0 and up to a year."""
    value = float(seconds)
    if not 0 < value <= MAX_SECONDS:
        raise ValueError(f"a log-on's bound must be above 0 and at most {MAX_SECONDS:.15g} s, not {seconds!r}")
    return value


@contextlib.contextmanager
def timeout(seconds: float) -> Iterator[None]:
    """Bound the log-ons of this block (this thread or task) to ``seconds``."""
    token = _seconds.set(checked(seconds))
    try:
        yield
    finally:
        _seconds.reset(token)


class Connect:
    """A new connection to ``source`` ("oracle" or "mysql") from section ``section``, its
    log-on bounded by ``seconds``; picklable, so that workers of a cluster can call it."""

    def __init__(self, source: str, section: str, seconds: float) -> None:
        self.source, self.section, self.seconds = source, section, seconds

    def __call__(self) -> Any:
        with timeout(self.seconds):
            if self.source == "oracle":
                from . import fetching

                return fetching.conn_to_Oracle(self.section)
            from . import dualsource

            return dualsource.conn_to_MySQL(self.section)

    def __repr__(self) -> str:
        return f"{self.section!r} (--timeout {self.seconds:.15g})"
