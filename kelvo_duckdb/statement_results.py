"""Reading a statement's result so that the connection is free for the next one.

DuckDB 2 refuses other work on a connection (a relation, a registration, a
table lookup) while a result of ``execute()`` is unread; DuckDB 1.5 drops such
a result silently.  The package's own statements therefore finish every result
they read only part of.
"""

import re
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


# DuckDB's words for a table its catalog lacks: "Table with name <name> does not exist!" or, for a schema that is
# missing too, 'Table with name "<schema>.<name>" does not exist because schema ...'. The name is read up to the
# last of these endings on the message's first line, so a name that itself holds " does not exist" is read whole.
_MISSING_TABLE = re.compile(r"Table with name (.+) does not exist(?:!| because schema )")


def missing_table_name(exc):
    """The table name a DuckDB catalog error ``exc`` (or its text) says does not exist, as the message gives it
    (a schema-qualified one in double quotes); None when the error says nothing of a missing table."""
    found = _MISSING_TABLE.search(str(exc))
    return found.group(1) if found else None


# The package's own statements whose text is the same every time, as DuckDB parsed them (see ``parsed``).
_PARSED = {}


def parsed(con, sql):
    """``sql`` as DuckDB's parser splits it on ``con``, kept for every later call: DuckDB's client runs a
    statement it is handed parsed without parsing its text again. Only for the package's own fixed texts of
    one statement, whose parse no connection's setting changes: keywords, lower-case function names, quoted
    names and parameters for every value, and no caller's text."""
    statement = _PARSED.get(sql)
    if statement is None:
        statement = _PARSED.setdefault(sql, con.extract_statements(sql)[0])
    return statement


def begin_own(con, refusal_raises=False):
    """BEGIN a transaction of the package's own on ``con`` (a DuckDB connection, or a wrapper of one known
    to hold no transaction of the caller's, whose own code may raise a Ctrl-C before the BEGIN ran): True when it began, False
    when ``con`` is inside a transaction already (DuckDB refuses the BEGIN and leaves that transaction as
    it was; ``refusal_raises``: the refusal is raised instead).

    Neither way a Ctrl-C stops it leaves the transaction open: DuckDB's interrupt can stop the BEGIN
    once it opened the transaction (it then reports the interrupt and leaves the transaction open,
    aborted), and Python raises a waiting Ctrl-C at the first call or loop jump after the signal, which
    can be the check right after the BEGIN returns. Either way the transaction is rolled back here
    before the interrupt goes on. The caller enters the ``try`` that ends the transaction straight
    after, with no call between."""
    try:
        con.execute("BEGIN TRANSACTION")
    except Exception as exc:
        if is_interrupt_error(exc):
            roll_back_through_interrupts(con)
            raise
        if refusal_raises:
            raise
        return False
    except BaseException:
        roll_back_through_interrupts(con)
        raise
    return True


def roll_back_through_interrupts(con):
    """(whether the ROLLBACK on ``con`` ended the transaction, the last interrupt that landed on it or
    None). An interrupt that stops the ROLLBACK itself would leave the transaction open (and aborted,
    refusing every later statement): the ROLLBACK is made again."""
    interrupted = None
    for _attempt in range(5):
        try:
            con.execute("ROLLBACK")
            return True, interrupted
        except BaseException as exc:
            if "no transaction" in str(exc).lower():
                return True, interrupted
            if not is_interrupt_error(exc):
                return False, interrupted
            interrupted = exc
    return False, interrupted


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
