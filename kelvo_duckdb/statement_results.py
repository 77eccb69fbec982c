"""Reading a statement's result so that the connection is free for the next one.

DuckDB 2 refuses other work on a connection (a relation, a registration, a
table lookup) while a result of ``execute()`` is unread; DuckDB 1.5 drops such
a result silently.  The package's own statements therefore finish every result
they read only part of.
"""

import warnings

import duckdb

# The text of the binding's error when a Python signal handler raised while a query ran.
_BINDING_INTERRUPT_TEXT = "Query interrupted"


def is_interrupt_error(exc):
    """Whether ``exc`` is DuckDB's report that the running statement was interrupted (or Ctrl-C itself):
    a stopped statement, never a refusal of what it asked."""
    if isinstance(exc, KeyboardInterrupt):
        return True
    if type(exc) is RuntimeError and str(exc) == _BINDING_INTERRUPT_TEXT:
        return True
    return isinstance(exc, getattr(duckdb, "InterruptException", ()))


def finish(result):
    """Run the rest of ``result`` (a connection that ran a statement) to its end without reading it.

    Nothing to do on a DuckDB release whose connections drop an unread result themselves.
    """
    complete = getattr(result, "complete", None)
    if complete is not None:
        complete()


def first_row(result):
    """The first row of ``result`` (None when it has none), the result then finished.

    Example: ``first_row(con.execute("SELECT count(*) FROM t"))[0]``.
    """
    fetchone = getattr(result, "fetchone", None)
    if fetchone is None:
        # A relation of DuckDB 2, which reads its rows whole.
        rows = result.limit(1).fetchall()
        return rows[0] if rows else None
    row = fetchone()
    if row is not None:
        finish(result)
    return row


def arrow_table(result):
    """All rows of ``result`` (a connection that ran a statement) as an Arrow table.

    DuckDB 2 warns that Arrow output of such a result copies the rows once
    more than a relation's would; the package reads a result it has already
    run, so the warning is not the user's to see.
    """
    fetch = getattr(result, "to_arrow_table", None) or result.fetch_arrow_table
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Arrow output on a DB-API result", category=UserWarning)
        return fetch()
