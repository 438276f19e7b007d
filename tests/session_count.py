"""The sessions a job holds on the private MariaDB server, counted by the server.

``SessionCount(server, cap, control)`` polls the server's process list for the test user's
sessions from a thread of the test process, as root over the server's socket (root's own
session is not counted), and keeps the most it saw at once (``most``). Once it has seen
``cap`` sessions it writes the file ``reached`` into the folder ``control``.

``HeldConnect(server, control)`` opens a connection as the test user, the way a job's
``connect`` function does, and travels to worker processes (it holds only texts). So
that the count sees the job at its fullest, a connection opened by a chunk (anywhere but
the main thread of the test's process, where the plan runs) is handed over only once the count has
seen the cap, so the job holds it open until as many sessions as it may hold are open
at once; with a cap that let fewer through, the wait ends at a bound and the count says
so. Its connection's ``close`` returns once the server has dropped the session, so that a
session the job has let go is never counted beside the one it opens next.
"""

from __future__ import annotations

import os
import threading
import time

import pymysql

WAIT = 120.0  # seconds, against a hang only


def _root(socket_path: str) -> pymysql.connections.Connection:
    return pymysql.connect(unix_socket=socket_path, user="root", password="", connect_timeout=5, autocommit=True)


class SessionCount:
    def __init__(self, server, cap: int, control: str) -> None:
        self.user, self.cap, self.control = server.user, cap, control
        self.most = 0
        self._stop = threading.Event()
        self._conn = _root(server.socket)
        self._thread = threading.Thread(target=self._poll, name="test-session-count", daemon=True)
        self._thread.start()

    def _poll(self) -> None:
        with self._conn.cursor() as cur:
            while not self._stop.is_set():
                cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = %s", (self.user,))
                (now,) = cur.fetchone()
                self.most = max(self.most, now)
                if now >= self.cap and not os.path.exists(os.path.join(self.control, "reached")):
                    with open(os.path.join(self.control, "reached"), "w"):
                        pass
                self._stop.wait(0.002)

    def __enter__(self) -> SessionCount:
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(WAIT)
        self._conn.close()


class _Dropped(pymysql.connections.Connection):
    """A connection whose close waits until the server has dropped its session."""

    socket_path = ""

    def close(self) -> None:
        session = self.thread_id()
        super().close()
        root = _root(self.socket_path)
        try:
            with root.cursor() as cur:
                deadline = time.monotonic() + WAIT
                while time.monotonic() < deadline:
                    cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %s", (session,))
                    if cur.fetchone()[0] == 0:
                        return
                    time.sleep(0.002)
        finally:
            root.close()


class HeldConnect:
    def __init__(self, server, control: str) -> None:
        self.options = dict(
            host=server.host, port=server.port, user=server.user, password=server.password, database=server.database
        )
        self.socket_path, self.control = server.socket, control
        self.planner = os.getpid()  # the test's process, where the plan runs on the main thread

    def __call__(self) -> pymysql.connections.Connection:
        conn = _Dropped(**self.options)
        conn.socket_path = self.socket_path
        if os.getpid() != self.planner or threading.current_thread() is not threading.main_thread():
            self._wait_for_the_cap()
        return conn

    def _wait_for_the_cap(self) -> None:
        reached, gave_up = (os.path.join(self.control, name) for name in ("reached", "gave-up"))
        deadline = time.monotonic() + WAIT
        while not (os.path.exists(reached) or os.path.exists(gave_up)):
            if time.monotonic() > deadline:
                with open(gave_up, "w"):
                    pass
                return
            time.sleep(0.005)
