"""Running a statement of the caller's where DuckDB finds the caller's variables.

DuckDB looks up a DataFrame or Arrow table a statement names among the variables of the Python code that
runs it; the package's frames stand between that code and DuckDB. ``_run_in_callers_scope`` runs a
statement again from a frame that sees the caller's variables when the first run missed one, and
``_callers_frame`` finds the caller's frame (None when the package's own code made the call).
"""

from __future__ import annotations

import re
import sys

from kelvo_duckdb.statement_results import missing_table_name

# DuckDB finds a DataFrame or Arrow table named in a statement among the
# variables of the Python code that runs the statement.  A statement the
# user's own code sends through the proxy that names a table the database
# does not have runs again from a frame that sees the user's variables, as a
# call on a plain DuckDB connection would have found them.
_CALL_IN_CALLER_SCOPE = compile(
    "__kelvo_duckdb_call__(*__kelvo_duckdb_args__, **__kelvo_duckdb_kwargs__)",
    "<kelvo_duckdb statement>", "eval")

# A name DuckDB may take for a table: a plain identifier, or the inside of a quoted one.
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _is_package_module(name):
    return name == "kelvo_duckdb" or name.startswith("kelvo_duckdb.")


# The modules a statement the caller sent through the proxy passes on its way to DuckDB (the modules the
# proxy's statement road is split into; the graph journal runs a write whose rows it announces, the views'
# feed and the edge announcer writes whose rows they read back), and the proxy's other collaborators, which
# its methods hand their work to (the transaction watch asks, at a BEGIN, whether the package's own code sent
# it): their frames stand between the proxy's and the caller's.
_STATEMENT_ROAD = frozenset({__name__, "kelvo_duckdb.proxy", "kelvo_duckdb.connection_forwards",
                             "kelvo_duckdb.statement_settling", "kelvo_duckdb.write_plans",
                             "kelvo_duckdb.statement_aftermath", "kelvo_duckdb.statement_claims",
                             "kelvo_duckdb.schema_checkpoints", "kelvo_duckdb.graph_journal", "kelvo_duckdb.view_feed",
                             "kelvo_duckdb.edge_announcements", "kelvo_duckdb.transaction_watch",
                             "kelvo_duckdb.data_version_road", "kelvo_duckdb.key_checks", "kelvo_duckdb.package_reads",
                             "kelvo_duckdb.registration_flush"})


def _callers_frame():
    """The frame of the code outside the package that called the proxy, or None.

    None when the package's own code made the call: its statements never read
    the variables of whoever called the package.
    """
    frame = sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__") in _STATEMENT_ROAD:
        frame = frame.f_back
    if frame is None or _is_package_module(frame.f_globals.get("__name__") or ""):
        return None
    return frame


def _run_in_callers_scope(call, args, kwargs, single=True, seen_first=False):
    """``call(*args, **kwargs)``; a single statement that names a variable of the caller's runs again seeing it.

    The first run is plain. Only when DuckDB reports a missing table whose
    name is a variable of the calling code (outside the package) does the
    statement run again, from a frame whose variables are the caller's, so
    DuckDB's own lookup of DataFrames, Arrow tables and relations finds it.
    A catalog error happens before anything runs; a script of several
    statements is not run again.

    ``seen_first``: the statement's failure would end the caller's transaction
    (DuckDB 2 aborts one at any error), so it runs from the caller's frame at
    once, where one exists: its first run is its only one.
    """
    if seen_first:
        frame = _callers_frame()
        if frame is not None:
            try:
                if _may_name_a_variable(frame, args):
                    return _call_in(frame, call, args, kwargs)
            finally:
                del frame
    try:
        return call(*args, **kwargs)
    except Exception as exc:
        if not single or type(exc).__name__ != "CatalogException":
            raise
        name = missing_table_name(exc)
        frame = _callers_frame() if name is not None else None
        if frame is None:
            raise
        try:
            name = name.strip('"')
            if name not in frame.f_globals and name not in frame.f_locals:
                raise
            return _call_in(frame, call, args, kwargs)
        finally:
            del frame


def _may_name_a_variable(frame, args):
    """Whether the statement's text holds a word that is a variable's name in ``frame``.

    Read from the names its code declares and from its globals, not from its locals' values: asking a
    function's frame for those keeps a copy of them on the frame, which would hold what the caller lets
    go of (a cursor, a frame of rows) until the function returns."""
    text = args[0] if args and isinstance(args[0], str) else None
    if text is None:
        return False
    code, names = frame.f_code, frame.f_globals
    return any(word in names or word in code.co_varnames or word in code.co_cellvars or word in code.co_freevars
               for word in set(_WORD.findall(text)))


def _call_in(frame, call, args, kwargs):
    """``call(*args, **kwargs)`` run from a frame whose variables are ``frame``'s."""
    scope = dict(frame.f_locals)
    scope["__kelvo_duckdb_call__"] = call
    scope["__kelvo_duckdb_args__"] = args
    scope["__kelvo_duckdb_kwargs__"] = kwargs
    return eval(_CALL_IN_CALLER_SCOPE, frame.f_globals, scope)
