"""Fixtures shared by the test session."""

import pytest

import mariadb_server


@pytest.fixture(scope="session")
def mariadb():
    """A private MariaDB server holding the sample network in the database VUDIVO.

    Started once per session (install, start and load take seconds); tests must not change
    its tables.
    """
    binaries = mariadb_server.require_binaries()
    # Imported here, so that a missing server is reported before anything else can fail.
    from archive_fixtures import stored_tables

    with mariadb_server.MariaDBServer.start(list(stored_tables().values()), binaries) as server:
        yield server
