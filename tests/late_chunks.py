"""A job's chunks held or failed on purpose, in whatever process runs them, ordered by files.

``install(control, held, failing)`` wraps ``precuro.bulk._running._write`` in the process that calls
it (a cluster's worker through ``Client.run``, a process pool's worker as its initializer):

- the chunk of the days ``held`` (first and last day, ISO texts) writes ``held-started``
  into the folder ``control``, waits for ``release`` there, writes as usual, then writes
  ``held-ended``: it outlives its job when the job ends meanwhile;
- the chunk of the days ``failing`` waits until the held one has started, then fails;
- every other chunk is written as usual.

Every wait is bounded: a hang fails with what was waited for.
"""

import os
import time

from precuro import bulk
from precuro.bulk import _running

WAIT = 300  # seconds, against a hang only


def wait_for(path, what, seconds=WAIT):
    """Return once ``path`` exists; TimeoutError naming ``what`` after ``seconds``."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {seconds} s for {what} ({path})")
        time.sleep(0.02)


def touch(path, text=""):
    tmp = f"{path}.{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)  # whole when seen


def install(control, held, failing=None):
    write = getattr(_running._write, "unwrapped", _running._write)

    def held_or_failing(request, planned, chunk, folder, token):
        days = (chunk.first.isoformat(), chunk.last.isoformat())
        if days == tuple(held):
            touch(os.path.join(control, "held-started"), str(os.getpid()))
            wait_for(os.path.join(control, "release"), "the test to release the held chunk")
            try:
                return write(request, planned, chunk, folder, token)
            finally:
                touch(os.path.join(control, "held-ended"))
        if failing is not None and days == tuple(failing):
            wait_for(os.path.join(control, "held-started"), "the held chunk to start")
            raise bulk.BulkError(f"chunk {chunk.name}: failed on purpose")
        return write(request, planned, chunk, folder, token)

    held_or_failing.unwrapped = write
    _running._write = held_or_failing
