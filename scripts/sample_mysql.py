"""A private MariaDB server holding the sample network, to try precuro.dualsource on.

Run by ``bash scripts/dev sample-mysql``. The server is the one the tests start
(tests/mariadb_server.py): 127.0.0.1, a free port, a temporary data directory, the
database VUDIVO with the sample network and one user. It prints the ``default.conf``
section that reaches it and serves until Ctrl-C (or SIGTERM), which stops it and
deletes its data directory.
"""

import signal
import sys

import mariadb_server
from precuro import archive

SECTION = "copy"


def section_text(server) -> str:
    """The default.conf section of the server, written as conn_to_MySQL reads it (literally)."""
    return (
        f"[{SECTION}]\nHOST = {server.host}\nPORT = {server.port}\nUSERNAME = {server.user}\n"
        f"PASSWORD = {server.password}\nTNSNAME = {server.database}\n"
    )


def main() -> int:
    binaries = mariadb_server.find_binaries()
    if binaries is None:
        print(mariadb_server.MISSING_MESSAGE, file=sys.stderr)
        return 1

    def stop(signum, frame):
        raise KeyboardInterrupt

    # Also SIGINT: a shell starts a background job with SIGINT ignored, which
    # Python would keep.
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    print("starting a private MariaDB server and loading the sample network ...", flush=True)
    try:
        with mariadb_server.MariaDBServer.start(archive.sample_network(), binaries) as server:
            print(
                f"MariaDB serves the sample network on {server.host}:{server.port}. "
                f"Add this section to ./default.conf where you run Python:\n"
            )
            print(section_text(server))
            print(
                f'then: conn = dualsource.conn_to_MySQL("{SECTION}")\nCtrl-C stops the server and deletes its data.',
                flush=True,
            )
            while True:
                signal.pause()
    except KeyboardInterrupt:
        print("server stopped, its data deleted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
