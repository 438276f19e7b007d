"""A TCP proxy on loopback that cuts the connections sending a given text.

``CuttingProxy(port, marker, cuts)`` forwards 127.0.0.1:<its own port> to 127.0.0.1:``port``.
A connection whose client sends bytes holding ``marker`` (a data statement's condition, say)
is cut there, as a network fault or a restarted server cuts it: both sockets are shut down
before the bytes reach the server, so the client's driver sees its connection lost during
the query. ``cuts`` bounds how many connections are cut (None: every one); ``cut`` counts
them. Use it as a context manager: on leaving, every socket is closed and every thread has
ended.
"""

from __future__ import annotations

import socket
import threading
from typing import List, Optional

JOIN_TIMEOUT = 30.0  # seconds, against a hang only


class CuttingProxy:
    def __init__(self, port: int, marker: bytes, cuts: Optional[int]) -> None:
        self.target = ("127.0.0.1", port)
        self.marker = marker
        self.cuts = cuts
        self.cut = 0
        self._lock = threading.Lock()
        self._sockets: List[socket.socket] = []
        self._threads: List[threading.Thread] = []
        self._closing = False
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._start(self._accept)

    def __enter__(self) -> CuttingProxy:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _start(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, name="test-proxy", daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:  # closed
                return
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            with self._lock:
                if self._closing:
                    client.close()
                    server.close()
                    return
                self._sockets += [client, server]
            self._start(self._pump, client, server, True)
            self._start(self._pump, server, client, False)

    def _pump(self, source: socket.socket, sink: socket.socket, from_client: bool) -> None:
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if from_client and self.marker in data:
                with self._lock:
                    cutting = self.cuts is None or self.cut < self.cuts
                    self.cut += cutting
                if cutting:
                    data = b""
            if not data:
                for s in (source, sink):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            try:
                sink.sendall(data)
            except OSError:
                return

    def close(self) -> None:
        with self._lock:
            self._closing = True
            sockets = list(self._sockets)
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self._listener.close()
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(JOIN_TIMEOUT)
        alive = [t for t in threads if t.is_alive()]
        if alive:
            raise RuntimeError(f"{len(alive)} proxy thread(s) did not end")
