"""A private MariaDB server holding a copy of the observation database.

The MySQL side of ``precuro.dualsource`` is tested against a real server, started here on
127.0.0.1 with a throw-away data directory, so no system database or configuration is read
or changed.  The server writes every statement it receives to its general log; the tests
read that log to check the exact SQL the package sends.
"""

from __future__ import annotations

import configparser
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Dict, List, Optional, Sequence

import pymysql
import pytest

DATABASE = "VUDIVO"
USER = "precuro"
# "%" is what an interpolating configuration parser would choke on, and the quotes catch any
# place that pastes the password into SQL text instead of passing it as a parameter.
PASSWORD = "pa%ss'w\"d"
MISSING_MESSAGE = "MariaDB server not found: install the Debian package mariadb-server"

# Oracle compares text byte for byte; a binary collation makes the copy answer LIKE and "="
# the same way, so one request gives the same rows on both paths.
CHARSET = "utf8mb4"
COLLATION = "utf8mb4_bin"
COLUMN_TYPES = {"INTEGER": "INT", "DATE": "DATETIME", "CLOB": "LONGTEXT", "BLOB": "LONGBLOB"}

START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
# Durability buys nothing for a server that is deleted after the session: no redo-log flush
# per commit, no second write of every page.
SPEED_OPTIONS = ("--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0")

# A general-log entry: "YYMMDD HH:MM:SS" (or nothing when the second repeats the previous
# entry's), the connection id, the command and its argument.  Lines not matching continue the
# argument of the entry before them (statements spanning several lines).
_LOG_ENTRY = re.compile(r"^(?:\d{6} [ \d]\d:\d\d:\d\d)?\t\s*(\d+) ([A-Z][A-Za-z_ ]*)\t(.*)$")


def find_binaries(search_path: Optional[str] = None) -> Optional[Dict[str, str]]:
    """Paths of mariadbd and mariadb-install-db, or None when either is missing.

    ``search_path`` defaults to the PATH followed by /usr/sbin and /usr/bin: the server lives
    in /usr/sbin, which is not on the PATH of every user.
    """
    if search_path is None:
        search_path = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin"])
    found = {name: shutil.which(name, path=search_path) for name in ("mariadbd", "mariadb-install-db")}
    if None in found.values():
        return None
    return found


def require_binaries(search_path: Optional[str] = None) -> Dict[str, str]:
    """The binaries; without them the test fails, wherever it runs: a skip would let a run
    that tested nothing of the MySQL side pass."""
    binaries = find_binaries(search_path)
    if binaries is None:
        pytest.fail(MISSING_MESSAGE, pytrace=False)
    return binaries


class StartError(RuntimeError):
    """The server could not be set up; the message ends with the tail of its error log."""


def _excerpt(path: str, lines: int = 20) -> str:
    """The error lines of a log, then its last lines: the cause is often far above the end."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.readlines()
    except OSError:
        return "(no log written)"
    errors = [line for line in text if "[ERROR]" in line][-lines:]
    return "".join(errors + [f"--- last lines of {path}:\n"] + text[-lines:])


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MariaDBServer:
    """A running server with the database ``VUDIVO`` and one user granted all on it.

    Use ``MariaDBServer.start(tables)`` as a context manager; the server and its directory
    are gone when the block ends.
    """

    host = "127.0.0.1"
    user = USER
    password = PASSWORD
    database = DATABASE

    def __init__(self, binaries: Dict[str, str], tables: Sequence) -> None:
        self.binaries = binaries
        self.tables = list(tables)
        self.directory = tempfile.mkdtemp(prefix="precuro-mariadb-")
        self.datadir = os.path.join(self.directory, "data")
        self.socket = os.path.join(self.directory, "mariadbd.sock")
        self.error_log = os.path.join(self.directory, "error.log")
        self.general_log_path = os.path.join(self.directory, "general.log")
        self.login = pwd.getpwuid(os.geteuid()).pw_name  # mariadbd refuses root without --user
        self.port = 0
        self.process: Optional[subprocess.Popen] = None

    @classmethod
    def start(cls, tables: Sequence, binaries: Optional[Dict[str, str]] = None) -> MariaDBServer:
        """Install, start and fill a server with ``tables`` (objects with name, columns, rows)."""
        server = cls(binaries or require_binaries(), tables)
        try:
            server._install()
            server._launch()
            server._create_database()
        except BaseException:
            server.stop()
            raise
        return server

    def __enter__(self) -> MariaDBServer:
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- life cycle -----------------------------------------------------------------------

    def _install(self) -> None:
        log = os.path.join(self.directory, "install.log")
        with open(log, "wb") as out:
            done = subprocess.run(
                [
                    self.binaries["mariadb-install-db"],
                    "--no-defaults",
                    f"--datadir={self.datadir}",
                    f"--user={self.login}",
                    "--auth-root-authentication-method=normal",
                    "--skip-test-db",
                    "--skip-name-resolve",
                    *SPEED_OPTIONS,
                ],
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                timeout=START_TIMEOUT,
                check=False,
            )
        if done.returncode != 0:
            raise StartError(f"mariadb-install-db exited with {done.returncode}:\n{_excerpt(log)}")

    def _launch(self) -> None:
        # The free port is only free until someone else binds it; try again with a new one if
        # another process was faster.
        for _ in range(3):
            offset = os.path.getsize(self.error_log) if os.path.exists(self.error_log) else 0
            self.port = _free_port()
            with open(self.error_log, "ab") as err:
                self.process = subprocess.Popen(
                    [
                        self.binaries["mariadbd"],
                        "--no-defaults",
                        f"--user={self.login}",
                        f"--datadir={self.datadir}",
                        f"--socket={self.socket}",
                        f"--pid-file={os.path.join(self.directory, 'mariadbd.pid')}",
                        f"--tmpdir={self.directory}",
                        f"--log-error={self.error_log}",
                        "--skip-networking=0",
                        "--bind-address=127.0.0.1",
                        f"--port={self.port}",
                        "--skip-name-resolve",
                        "--general-log=1",
                        f"--general-log-file={self.general_log_path}",
                        *SPEED_OPTIONS,
                    ],
                    stdin=subprocess.DEVNULL,
                    stdout=err,
                    stderr=subprocess.STDOUT,
                )
            if self._wait_ready():
                return
            with open(self.error_log, "rb") as f:
                f.seek(offset)
                if b"Address already in use" not in f.read():
                    break
        raise StartError(f"mariadbd did not start (exit status {self.process.returncode}):\n{_excerpt(self.error_log)}")

    def _wait_ready(self) -> bool:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if self._greets():
                return True
            time.sleep(0.05)
        self._terminate()
        raise StartError(f"mariadbd accepted no connection within {START_TIMEOUT:.0f} s:\n{_excerpt(self.error_log)}")

    def _greets(self) -> bool:
        # A plain socket rather than a driver connection: a refused attempt must not leave a
        # socket for the garbage collector to warn about.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            probe.settimeout(1.0)
            try:
                probe.connect(self.socket)
                return bool(probe.recv(1))  # the server greets every client it accepts
            except OSError:
                return False

    def _terminate(self) -> None:
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()  # SIGTERM: the server's own clean shutdown
        try:
            self.process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def stop(self) -> None:
        """Shut the server down and delete its directory; safe to call twice."""
        self._terminate()
        shutil.rmtree(self.directory, ignore_errors=True)

    # -- contents -------------------------------------------------------------------------

    def _root(self) -> pymysql.connections.Connection:
        return pymysql.connect(unix_socket=self.socket, user="root", password="", connect_timeout=5)

    def _create_database(self) -> None:
        conn = self._root()
        try:
            with conn.cursor() as cur:
                # Setup and bulk load stay out of the general log: tests read it for the
                # statements of the package only, and megabytes of INSERT would bury them.
                cur.execute("SET SESSION sql_log_off = 1")
                cur.execute(f"CREATE DATABASE `{DATABASE}` CHARACTER SET {CHARSET} COLLATE {COLLATION}")
                cur.execute("CREATE USER %s@'127.0.0.1' IDENTIFIED BY %s", (USER, PASSWORD))
                cur.execute(f"GRANT ALL PRIVILEGES ON `{DATABASE}`.* TO %s@'127.0.0.1'", (USER,))
                # One multi-row INSERT per few megabytes instead of per megabyte (the
                # driver's default); the server accepts packets of up to 16 MiB.
                cur.max_stmt_length = 8 * 1024 * 1024
                for table in self.tables:
                    self._load(cur, table)
            conn.commit()
        finally:
            conn.close()
        self.connect().close()  # the user's own way in, checked before any test relies on it

    @staticmethod
    def _load(cur, table) -> None:
        definitions = []
        for i, (name, kind) in enumerate(table.columns):
            if kind == "TEXT":
                # Wide enough for every value; identifiers stay short and comparable.
                width = max([64] + [len(row[i]) for row in table.rows])
                definitions.append(f"`{name}` VARCHAR({width})")
            else:
                definitions.append(f"`{name}` {COLUMN_TYPES[kind]}")
        cur.execute(f"CREATE TABLE `{DATABASE}`.`{table.name}` ({', '.join(definitions)})")
        names = ", ".join(f"`{name}`" for name, _ in table.columns)
        marks = ", ".join(["%s"] * len(table.columns))
        cur.executemany(f"INSERT INTO `{DATABASE}`.`{table.name}` ({names}) VALUES ({marks})", table.rows)

    # -- for the tests ----------------------------------------------------------------------

    def connect(self) -> pymysql.connections.Connection:
        """A new connection as the test user, made the way ``conn_to_MySQL`` makes it."""
        return pymysql.connect(
            host=self.host, database=self.database, user=self.user, password=self.password, port=self.port
        )

    def write_default_conf(self, dirpath, section: str) -> str:
        """Add ``section`` for this server to ``dirpath``/default.conf; returns the path.

        Other sections of an existing file are kept.  Values are written literally, as the
        non-interpolating parser reads them (the password's "%" stays single).
        """
        path = os.path.join(os.fspath(dirpath), "default.conf")
        parser = configparser.RawConfigParser()
        parser.optionxform = str  # keep the upper-case keys people write in this file
        parser.read(path, encoding="utf-8")
        parser[section] = {
            "HOST": self.host,
            "PORT": str(self.port),
            "USERNAME": self.user,
            "PASSWORD": self.password,
            "TNSNAME": self.database,
        }
        with open(path, "w", encoding="utf-8") as f:
            parser.write(f)
        return path

    def mark(self) -> int:
        """A position in the general log; pass it to ``statements_since``."""
        return os.path.getsize(self.general_log_path)

    def statements_since(self, mark: int, connection=None) -> List[str]:
        """The statements (Query commands) logged after ``mark``, oldest first.

        With ``connection`` (a pymysql connection) only that connection's statements.  The
        server logs a statement as it parsed it: trailing blanks are gone.  A fresh pymysql
        connection sends "SET NAMES utf8mb4" and "SET AUTOCOMMIT = 0" itself.
        """
        with open(self.general_log_path, "rb") as f:
            f.seek(mark)
            # A connection's statements arrive in its character set.
            text = f.read().decode("utf-8" if connection is None else connection.encoding, errors="replace")
        entries: List[list] = []
        for line in text.split("\n")[:-1]:  # the log ends every entry with a newline
            match = _LOG_ENTRY.match(line)
            if match:
                entries.append([int(match.group(1)), match.group(2), match.group(3)])
            elif entries:
                entries[-1][2] += "\n" + line
        thread = None if connection is None else connection.thread_id()
        return [
            argument for thread_id, command, argument in entries if command == "Query" and thread in (None, thread_id)
        ]
