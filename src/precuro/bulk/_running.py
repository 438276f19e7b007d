"""Running a job's tasks on Dask: on threads, processes or a distributed cluster, with a
cap on the database sessions the tasks hold at once, chunks tried again after a
connection-level fault, the gate that keeps chunk threads out of native code while the
interpreter ends, and the progress bar."""

from __future__ import annotations

import atexit
import concurrent.futures
import contextlib
import importlib.util
import os
import random
import socket
import sys
import threading
import time
import types
import uuid
import weakref
from dataclasses import replace
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Tuple

import dask
import pandas as pd
import pyarrow as pa
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from .. import RequestError, _messages
from ._chunks import Chunk, _date_text
from ._errors import BulkError
from ._folder import _checksum, _os_errors, _remove_file, _tmp_name, _write_table
from ._request import _whole
from ._schema import NAME_COLUMNS, _conform

if TYPE_CHECKING:
    from ._request import _Request

# The connections a job holds at once unless max_connections says: one per worker thread,
# and no more than this, a number of sessions a database account is commonly allowed.
MAX_CONNECTIONS = 16
# The waits before the tries again of a chunk after a connection-level fault: 2 s,
# doubling, at most 60 s, each between half and all of that at random, so that workers
# that lost the server together come back apart.
_FIRST_WAIT, _LONGEST_WAIT = 2.0, 60.0


class _NativeGate:
    """Keeps the chunk threads out of native code while the interpreter shuts down.

    Chunks run on daemon threads (``_DaemonThreads``), so that Ctrl-C need not wait for
    them. But a daemon thread that takes the GIL again once the interpreter is
    finalizing is ended where it stands, and inside C++ (the fetch modules, pyarrow)
    that crashes the process. So the steps that run C++ pass this gate: at exit the
    interpreter waits for the steps under way, which end with their native work or at
    the connection's timeout, and a thread that would start another is parked for good.
    """

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._inside = 0
        self._closing = False

    @contextlib.contextmanager
    def native(self) -> Iterator[None]:
        with self._changed:
            parked = self._closing
            if not parked:
                self._inside += 1
        if parked:
            threading.Event().wait()  # the process is ending: never into native code again
        try:
            yield
        finally:
            with self._changed:
                self._inside -= 1
                self._changed.notify_all()

    def close(self) -> None:
        with self._changed:
            self._closing = True
            self._changed.wait_for(lambda: self._inside == 0)


_GATE = _NativeGate()
atexit.register(_GATE.close)


class _Sessions:
    """The cap on the connections a job's chunks hold at once (``max_connections``).

    Held across every process that runs the chunks: on a distributed cluster by a
    ``distributed.Semaphore`` of the scheduler's, which the tasks of every worker share
    (a lease of a worker that died returns after the scheduler's lease timeout,
    ``distributed.scheduler.locks.lease-timeout``, 30 s by default); on threads by a
    semaphore of the process. A process of Dask's "processes" scheduler runs one task
    at a time and shares nothing with the others: there the pool's size is the cap
    (``_run`` makes the pool no larger).
    """

    _local_semaphores: weakref.WeakValueDictionary = weakref.WeakValueDictionary()
    _registry = threading.Lock()

    def __init__(self, limit: int, client=None) -> None:
        self.limit = limit
        self.name = f"precuro-sessions-{uuid.uuid4().hex}"
        self._cluster = None
        if client is not None:
            from distributed import Semaphore

            self._cluster = Semaphore(
                max_leases=limit, name=self.name, scheduler_rpc=client.scheduler, loop=client.loop
            )
        self._local = self._local_semaphore()

    def _local_semaphore(self) -> threading.BoundedSemaphore:
        """The process's semaphore of the job, shared by the tasks unpickled here."""
        with self._registry:
            found = self._local_semaphores.get(self.name)
            if found is None:
                found = threading.BoundedSemaphore(self.limit)
                self._local_semaphores[self.name] = found
            return found

    def __getstate__(self) -> Dict[str, Any]:
        # distributed's Semaphore travels as its name and binds to the worker's scheduler.
        return {"limit": self.limit, "name": self.name, "_cluster": self._cluster}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._local = self._local_semaphore()

    def held(self):
        """A context that holds one of the job's connections."""
        if self._cluster is not None and _on_a_worker():
            return self._cluster
        return self._local

    def close(self) -> None:
        """Every task of the job has ended: the scheduler forgets its semaphore. A job
        that failed leaves it, for its tasks still running on the workers, which hold the
        cap to the end; a few bytes on the scheduler until it restarts (and those of
        every ``to_dask`` call)."""
        if self._cluster is not None:
            with contextlib.suppress(Exception):  # a scheduler gone meanwhile keeps nothing
                self._cluster.close()


def _on_a_worker() -> bool:
    try:
        from distributed import get_worker

        get_worker()
    except (ImportError, ValueError):
        return False
    return True


def _own(function, module, name: str) -> bool:
    """Whether ``function`` is the module's own ``name``, not a stand-in a caller put in
    its place."""
    return (
        isinstance(function, types.BuiltinFunctionType)
        and getattr(function, "__self__", None) is module
        and function.__name__ == name
    )


def _chunk_read(read: str, request: _Request, planned, chunk: Chunk, arrow: bool = False, **options):
    """The module's ``read`` (``_read`` or ``_availability_read``) of the plan for the
    chunk's days (and station), on a connection of its own: one data statement. The
    connection is one of the job's ``max_connections`` from log-on to close.

    With ``arrow``, the rows as the module's ``pyarrow.RecordBatch``: asked of the
    module's own read, or made of the frame of a read a caller put in its place, which
    is called as it always was."""
    held = request.sessions.held() if request.sessions is not None else contextlib.nullcontext()
    with _messages.quiet(), held:
        try:
            conn = request.open()
            try:
                with _GATE.native():
                    module = request.module()
                    function = getattr(module, read)
                    own = arrow and _own(function, module, read)
                    frame = function(
                        conn,
                        planned,
                        _date_text(chunk.first),
                        _date_text(chunk.last),
                        chunk.station,
                        **options,
                        **({"arrow": True} if own else {}),
                    )
                    if arrow and not own:
                        frame = module._batch_of_frame(frame, request.names)
            except BaseException:
                # The read's error is the one to report, not a closing connection's that
                # the server dropped.
                with contextlib.suppress(Exception):
                    conn.close()
                raise
            conn.close()
            return frame
        except BulkError:
            raise
        except Exception as error:
            raise BulkError(f"chunk {chunk.name}: {type(error).__name__}: {error}") from error


def _fetch(request: _Request, planned, chunk: Chunk):
    """The chunk's rows from the plan: a frame, or for ``request.arrow`` a
    ``pyarrow.RecordBatch`` in the schema of the files."""
    # names only when asked for: the call is otherwise the one it always was
    options = {"names": True} if request.names else {}
    return _chunk_read("_read", request, planned, chunk, request.arrow, **options)


def _count(request: _Request, planned, chunk: Chunk) -> pd.DataFrame:
    """The availability of the chunk's series and days."""
    return _chunk_read("_availability_read", request, planned, chunk)


# Connection-level faults: the link to the server broke or could not be made, the server
# went away, is shutting down or has no session left. A new connection may succeed.
# PyMySQL's OperationalError, by the server's or the client's code:
_MYSQL_TRANSIENT = {
    1040,  # too many connections
    1053,  # server shutdown in progress
    1203,  # the user already has max_user_connections sessions
    1927,  # the connection was killed (MariaDB)
    2003,  # cannot connect: refused, unreachable, or the log-on's bound passed
    2006,  # the server has gone away
    2013,  # lost connection during a query
    2055,  # lost connection, a system error
}
# The Oracle drivers' errors, by python-oracledb's full code (cx_Oracle's ORA number is
# written alike):
_ORACLE_TRANSIENT = {
    "ORA-00018",  # maximum number of sessions exceeded
    "ORA-00020",  # maximum number of processes exceeded
    "ORA-00028",  # the session has been killed
    "ORA-01012",  # not logged on
    "ORA-01033",  # initialization or shutdown in progress
    "ORA-01034",  # Oracle not available
    "ORA-01089",  # immediate shutdown in progress
    "ORA-01092",  # instance terminated, disconnection forced
    "ORA-02396",  # maximum idle time exceeded
    "ORA-03113",  # end-of-file on communication channel
    "ORA-03114",  # not connected
    "ORA-03135",  # connection lost contact
    "ORA-12170",  # connect timeout
    "ORA-12516",  # the listener has no handler free
    "ORA-12519",  # no appropriate service handler found
    "ORA-12520",  # no handler available for the server type
    "ORA-12528",  # the instance blocks new connections
    "ORA-12537",  # connection closed
    "ORA-12541",  # no listener
    "ORA-12547",  # lost contact
    "ORA-12571",  # packet writer failure
    "DPY-4011",  # the database or network closed the connection
    "DPY-6005",  # cannot connect to the database
    "DPI-1080",  # the connection was closed by an ORA error
}


def _transient(error: BaseException) -> bool:
    """Whether ``error`` (a chunk's ``BulkError``) comes of a connection-level fault, which
    another try on a new connection may not meet: the error or one it was raised from or
    while handling (a reader wraps the driver's error; pandas 1.5 raises its own from the
    failed rollback that followed it) is one of the faults above, a socket that timed out,
    was refused or reset, or the log-on's own bound passing. A refusal, a missing name, a
    type error, any error of the data or the statement is not."""
    chain: List[BaseException] = []
    todo: List[Optional[BaseException]] = [error]
    while todo:
        link = todo.pop()
        if link is not None and not any(link is seen for seen in chain):
            chain.append(link)
            todo += [link.__cause__, link.__context__]
    if any(isinstance(link, (RequestError, _messages.Refusal)) for link in chain):
        return False
    return any(_connection_fault(link) for link in chain)


def _connection_fault(error: BaseException) -> bool:
    """Whether ``error`` itself is one of the connection-level faults."""
    if isinstance(error, (ConnectionError, TimeoutError, socket.timeout)):
        return True
    module = type(error).__module__.split(".")[0]
    first = error.args[0] if error.args else None
    if module == "pymysql":
        return type(error).__name__ == "OperationalError" and first in _MYSQL_TRANSIENT
    if module in ("oracledb", "cx_Oracle"):
        code = getattr(first, "full_code", None)
        number = getattr(first, "code", None)
        if code is None and isinstance(number, int) and number > 0:
            code = f"ORA-{number:05d}"
        # The log-on's bound passed: the driver's OperationalError with the bound's text
        # (src/fetch_common/logon_bound.h), where the driver's own errors carry a code.
        return code in _ORACLE_TRANSIENT or (type(error).__name__ == "OperationalError" and isinstance(first, str))
    return False


def _wait_before(attempt: int) -> float:
    """Seconds to wait before try ``attempt`` + 2 of a chunk."""
    return min(_LONGEST_WAIT, _FIRST_WAIT * 2**attempt) * random.uniform(0.5, 1.0)


def _tried(read: Callable[[_Request, Any, Chunk], Any], request: _Request, planned, chunk: Chunk) -> Tuple[Any, int]:
    """``read(request, planned, chunk)``, tried again after a connection-level fault, at
    most ``request.retries`` times, with waits between; its result and how many times
    it was tried again. The last fault is a ``BulkError`` naming the chunk, its cause
    and the tries."""
    attempt = 0
    while True:
        try:
            return read(request, planned, chunk), attempt
        except BulkError as error:
            if not _transient(error):
                raise
            if attempt >= request.retries:
                if not attempt:
                    raise
                raise BulkError(
                    f"{error} (tried {attempt + 1} times, on a new connection each time)"
                ) from error.__cause__
        time.sleep(_wait_before(attempt))
        attempt += 1


def _fetch_tried(request: _Request, planned, chunk: Chunk) -> pd.DataFrame:
    """The chunk's rows, tried again after connection-level faults."""
    return _tried(_fetch, request, planned, chunk)[0]


def _count_tried(request: _Request, planned, chunk: Chunk) -> pd.DataFrame:
    """The chunk's availability, tried again after connection-level faults."""
    return _tried(_count, request, planned, chunk)[0]


def _in_time_order(*frames: pd.DataFrame) -> pd.DataFrame:
    """The frames of one period's stations as one frame in time order, stations in the
    given order among rows of the same time."""
    with _GATE.native():  # pandas 3 keeps text in pyarrow: its takes are C++
        names = any(NAME_COLUMNS[0] in f.columns for f in frames if f is not None)
        parts = [_conform(f, names) for f in frames]
        parts = [p for p in parts if len(p)] or parts[:1]  # pandas warns of empty categoricals
        frame = pd.concat(parts) if len(parts) > 1 else parts[0]
        if names and len(parts) > 1:  # concat makes categories that differ object columns
            for column in NAME_COLUMNS:
                frame[column] = pd.api.types.union_categoricals([p[column] for p in parts])
        if not frame.index.is_monotonic_increasing:
            frame = frame.iloc[frame.index.argsort(kind="stable")]
        return frame


def _write(request: _Request, planned, chunk: Chunk, folder: str, token: str) -> Dict[str, Any]:
    """Fetch the chunk and write it under the job's temporary name for it in the folder.

    Returns the chunk's manifest entry, and under "retried" how many times the read was
    tried again. Only the job's own process moves the file to
    ``<name>.parquet`` (``_Folder.land``), while it holds the folder: a task that outlives
    its job (on a cluster, or in a process pool whose parent was killed) leaves at most
    its temporary file, which a later job removes. After a failure the file is gone.
    """
    batch, retried = _tried(_fetch, replace(request, arrow=True), planned, chunk)
    tmp = os.path.join(folder, _tmp_name(chunk.name, token))
    with _os_errors(f"chunk {chunk.name} cannot be written in {folder}", folder):
        _remove_file(tmp)  # an earlier try of this task, on a worker lost since
        try:
            with _GATE.native():
                table = pa.Table.from_batches([batch])
                _write_table(table, tmp)
            digest, size = _checksum(tmp)
        except BaseException:
            _remove_file(tmp)
            raise
    return {
        "name": chunk.name,
        "first": chunk.first.isoformat(),
        "last": chunk.last.isoformat(),
        "rows": table.num_rows,
        "sha256": digest,
        "size": size,
        "retried": retried,  # for the summary, not the manifest
    }


def _delayed(token: str, graph: Dict[Any, Any], keys: List[str]) -> List[Delayed]:
    """The values of ``keys`` of the job's graph, all tasks in one layer.

    A ``dask.delayed`` call per task would make a layer each, and Dask's optimisation
    culls every layer against all keys: quadratic in the chunks, minutes for a century
    by day before the first chunk starts.
    """
    name = f"precuro-{token}"
    layers = HighLevelGraph.from_collections(name, graph, dependencies=())
    return [Delayed(key, layers, layer=name) for key in keys]


def _show_progress(progress: Optional[bool]) -> bool:
    if progress is not None:
        return bool(progress)
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        return False
    if _in_notebook():
        return True
    stream = sys.stderr
    return stream is not None and hasattr(stream, "isatty") and stream.isatty()


def _in_notebook() -> bool:
    """Whether this runs in a Jupyter kernel (IPython's kernel shell is active)."""
    ipython = sys.modules.get("IPython")
    shell = ipython.get_ipython() if ipython is not None else None
    return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"


class _NoBar:
    """The progress bar of a job that shows none."""

    def __enter__(self) -> _NoBar:
        return self

    def __exit__(self, *exc) -> None:
        return None

    def update(self, n: int = 1) -> None:
        return None


def _bar(progress: Optional[bool], **options):
    """The progress bar of a job: tqdm's, imported only when a bar is shown (in a notebook
    its widget where ipywidgets is installed, text otherwise), else one that draws
    nothing."""
    if not _show_progress(progress):
        return _NoBar()
    if _in_notebook() and importlib.util.find_spec("ipywidgets") is not None:
        from tqdm.notebook import tqdm
    else:
        from tqdm import tqdm
    return tqdm(**options)


def _active_client(scheduler):
    """The distributed Client that will run the job, or None for a local scheduler."""
    try:
        from distributed import Client, default_client
    except ImportError:  # pragma: no cover - distributed comes with the extra
        return None
    if isinstance(scheduler, Client):
        return scheduler
    if scheduler is not None:
        return None
    try:
        return default_client()
    except ValueError:
        return None


class _DaemonThreads(concurrent.futures.Executor):
    """Runs each task on a daemon thread of its own.

    Dask's thread pool is joined when the interpreter ends, so after Ctrl-C a process
    would stay until its running chunks end; daemon threads let it go. Dask submits no
    more tasks than it has workers, and none after an interruption.
    """

    def __init__(self, workers: int) -> None:
        self._max_workers = workers

    def submit(self, fn, /, *args, **kwargs):
        future: concurrent.futures.Future = concurrent.futures.Future()

        def run() -> None:
            if not future.set_running_or_notify_cancel():
                return
            try:
                future.set_result(fn(*args, **kwargs))
            except BaseException as error:
                future.set_exception(error)

        threading.Thread(target=run, name="precuro-chunk", daemon=True).start()
        return future


def _chosen(scheduler):
    """The local scheduler Dask would use: ``scheduler``, else the configured one."""
    return scheduler if scheduler is not None else dask.config.get("scheduler", None)


def _on_threads(scheduler) -> bool:
    return _chosen(scheduler) in (None, "threads", "threading")


def _pool_size() -> int:
    """The workers of Dask's local pools: ``num_workers`` configured, else the CPUs."""
    from dask.system import CPU_COUNT

    return dask.config.get("num_workers", None) or CPU_COUNT


def _run(tasks, scheduler, bar, done: Callable[[Any], None], connections: int) -> None:
    """Compute the tasks, calling ``done`` with each result as it comes (in this thread);
    a pool of processes has at most ``connections`` processes."""
    client = _active_client(scheduler)
    if client is not None:
        from distributed import as_completed

        futures = client.compute(tasks)
        try:
            for future in as_completed(futures):
                done(future.result())  # raises the task's error here
                # The result is in hand: the cluster forgets it. A result it still held
                # would be computed again when its worker is lost, writing a chunk file
                # after the job had put that chunk in place, or after the job's end.
                future.release()
                bar.update(1)
        finally:
            client.cancel(futures)
        return
    from dask.callbacks import Callback

    keys = {t.key for t in tasks}

    class _Tick(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            if key in keys:
                done(result)
                bar.update(1)

    options: Dict[str, Any] = {"scheduler": scheduler}
    if _on_threads(scheduler):
        options = {"scheduler": "threads", "pool": _DaemonThreads(_pool_size())}
    elif _chosen(scheduler) in ("processes", "multiprocessing"):
        # A task at a time to a process: Dask's default batches of six kept processes
        # idle while one worked through a batch of chunks.
        options.update(num_workers=min(_pool_size(), connections), chunksize=1)
    with _Tick():
        dask.compute(*tasks, **options)


def _limit(max_connections: Optional[int], scheduler, client) -> int:
    """The cap on a job's connections: ``max_connections`` checked, or one per worker
    thread of the scheduler (all the cluster's with a client), at most ``MAX_CONNECTIONS``."""
    if max_connections is not None:
        return _whole("max_connections", max_connections, 1)
    if client is not None:
        threads = sum(client.nthreads().values())
    elif _chosen(scheduler) in ("synchronous", "sync", "single-threaded"):
        threads = 1
    else:
        threads = _pool_size()
    return max(1, min(threads, MAX_CONNECTIONS))
