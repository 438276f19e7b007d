"""What a bulk job raises: ``BulkError``, and ``RefusedRequest`` for a request that
``fetching_data`` refuses."""

from __future__ import annotations

from typing import Sequence

from .. import RequestError


class BulkError(RuntimeError):
    """A job could not run: the request was refused (``lines`` holds the lines
    ``fetching_data`` prints for it), the folder refuses the job, or a chunk could not
    be fetched or written (the message names the chunk)."""

    def __init__(self, message: str, lines: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.lines = tuple(lines)

    def __reduce__(self):
        return (type(self), (str(self), self.lines))


class RefusedRequest(BulkError, RequestError):
    """The request was refused, as ``fetching_data`` refuses it: a ``BulkError`` (the
    message begins "the request was refused: ") and a ``precuro.RequestError``, with
    its ``argument``, ``value``, ``lines`` and ``suggestions``."""

    # RequestError's signature and attributes; BulkError adds none of its own.
    __init__ = RequestError.__init__
    __reduce__ = RequestError.__reduce__


# Named where callers meet them, as they always were: tracebacks and help() say
# precuro.bulk.BulkError, and an error a worker sends back unpickles from there.
BulkError.__module__ = RefusedRequest.__module__ = "precuro.bulk"
