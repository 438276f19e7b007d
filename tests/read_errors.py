"""What pandas' read_sql raises when the database or its driver refuses a read.

pandas 1.5 and 2.x wrap any error of a DB-API connection that is not
SQLAlchemy's in pandas.errors.DatabaseError, the driver's error as its cause;
pandas 3 wraps only the errors of sqlite3 and lets those of every other driver
(cx_Oracle, PyMySQL, the local archive) through as they are. precuro reads
through read_sql and leaves that to pandas. Which of the two the installed
pandas does is found by asking it, not by its version.
"""

import warnings

import pandas as pd


class _Refused(Exception):
    pass


class _RefusingConnection:
    """A DB-API connection whose every statement fails with _Refused."""

    def cursor(self):
        return self

    def execute(self, *args):
        raise _Refused("refused")

    def rollback(self):
        pass

    def close(self):
        pass


def _wraps_driver_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # pandas' word on non-SQLAlchemy connections
        try:
            pd.read_sql("SELECT 1", con=_RefusingConnection())
        except pd.errors.DatabaseError as error:
            assert isinstance(error.__cause__, _Refused), error
            return True
        except _Refused:
            return False
    raise AssertionError("read_sql read from a connection that refuses every statement")


WRAPS_DRIVER_ERRORS = _wraps_driver_errors()


def read_error(driver_error):
    """The type of what a read raises when the driver raises `driver_error`."""
    return pd.errors.DatabaseError if WRAPS_DRIVER_ERRORS else driver_error


def refusal(raised):
    """The driver's own error in what a read raised: the cause pandas wrapped, or the error itself."""
    if WRAPS_DRIVER_ERRORS:
        assert type(raised) is pd.errors.DatabaseError, raised
        return raised.__cause__
    assert not isinstance(raised, pd.errors.DatabaseError), raised
    return raised


def refused_read_text(sql, driver_text, rolled_back=True):
    """The text of what read_sql raises when the driver refuses `sql`, saying `driver_text`.

    Where pandas wraps driver errors it words the failure around the statement, in a second
    form when its rollback after the failure fails too; elsewhere it is the driver's text.
    """
    if not WRAPS_DRIVER_ERRORS:
        return driver_text
    if rolled_back:
        return f"Execution failed on sql '{sql}': {driver_text}"
    return f"Execution failed on sql: {sql}\n{driver_text}\nunable to rollback"
