"""Raw SQL on a model's database, answered as JSON text.

A single row-returning statement is wrapped so that DuckDB numbers, gathers
and serialises its rows itself and one finished text is fetched. Anything
else (DDL, PRAGMA, several statements) runs once as it stands and its rows
are serialised here.
"""

from __future__ import annotations

import datetime
import decimal
import json
import re
import sys
import traceback
import warnings

import duckdb
from kelvo_duckdb.compiled_graph_calls import joined, part, without_trailing_semicolons
from kelvo_duckdb.statement_results import first_row, missing_table_name

__all__ = ["exec_sql"]

_WRAP_HEAD = (
    "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') FROM "
    "(SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM ("
)
# The newline ends a trailing line comment of the caller's query.
_WRAP_TAIL = "\n) sub) __exec_sql_numbered"

# Errors raised before DuckDB executes anything: the wrapped statement did
# not run, so running the plain statement afterwards runs it only once.
_NOT_EXECUTED = (duckdb.ParserException, duckdb.BinderException, duckdb.CatalogException)

_OWN_MODULES = ("kelvo_duckdb.model", "kelvo_duckdb.model_sql")


def _caller():
    """(module name of the first frame outside this entry, its stack level from here)."""
    frame = sys._getframe(1)
    level = 1
    while frame is not None and frame.f_globals.get("__name__") in _OWN_MODULES:
        frame = frame.f_back
        level += 1
    if frame is None:
        return "", level
    return frame.f_globals.get("__name__") or "", level


def _single_select(query):
    """The statement's text when ``query`` is exactly one SELECT-like statement, else None."""
    try:
        statements = duckdb.extract_statements(query)
    except Exception:
        return None
    if len(statements) != 1 or statements[0].type != duckdb.StatementType.SELECT:
        return None
    text = str(query)
    start = len(text) - len(text.lstrip())
    # A compiled text keeps the places of its graph calls' stamps.
    text = without_trailing_semicolons(part(text, start))
    return text or None


def default_serializer(obj):
    """JSON fallback for values the standard encoder cannot write."""
    if isinstance(obj, decimal.Decimal):
        return float(obj)
    if isinstance(obj, (datetime.datetime, datetime.date)):
        return obj.isoformat()
    raise TypeError("Object of type " + type(obj).__name__ + " is not JSON serializable")


def _run_plain(model, query):
    result = model.con.execute(query)
    description = result.description
    if description:
        names = [entry[0] for entry in description]
        rows = [dict(zip(names, row)) for row in result.fetchall()]
    else:
        rows = result.fetchall()
    return json.dumps(rows, default=default_serializer)


def _print_diagnostics(model, query, error):
    print("Error executing query:\n" + str(query), file=sys.stderr)
    try:
        print("ACTIVE TABLES:", model.con.execute("show tables").fetchall(), file=sys.stderr)
    except Exception as exc:
        print("FAILED SHOW TABLES:", exc, file=sys.stderr)
    try:
        print("VIEWS:", model.con.execute("SELECT * FROM duckdb_views()").fetchall(), file=sys.stderr)
    except Exception as exc:
        print("FAILED SHOW VIEWS:", exc, file=sys.stderr)
    traceback.print_exception(type(error), error, error.__traceback__, file=sys.stderr)


def read_rows_json(model, query):
    """``exec_sql`` of a SELECT the package built (a requirement's violation query), raising its error:
    where the connection offers it, the statement reads in a transaction of its own that the data
    version takes as its next link (see ``PackageReads.execute_compiled_read``)."""
    run = getattr(getattr(model.con, "package_reads", None), "execute_compiled_read", None)
    wrapped = _single_select(query) if run is not None else None
    if wrapped is not None:
        try:
            return run(joined(_WRAP_HEAD, wrapped, _WRAP_TAIL), lambda result: first_row(result)[0])
        except _NOT_EXECUTED:
            pass
    return exec_sql(model, query, raise_on_error=True)


def exec_sql(model, query, raise_on_error=False):
    """Run ``query`` on the model's database and return its rows as JSON text.

    Parameters
    ----------
    model : Model
        The model whose connection runs the statement.
    query : str
        SQL text: one statement, or several separated by semicolons.
    raise_on_error : bool
        Raise the statement's error instead of warning and returning "[]".
        Calls from inside the package always raise.

    Returns
    -------
    str
        A JSON array with one object per row, column names as keys.
    """
    caller, level = _caller()
    raise_on_error = bool(raise_on_error) or caller.startswith("kelvo_duckdb")

    try:
        wrapped = _single_select(query)
        if wrapped is not None:
            try:
                return first_row(model.con.execute(_WRAP_HEAD + wrapped + _WRAP_TAIL))[0]
            except _NOT_EXECUTED:
                pass
        return _run_plain(model, query)
    except Exception as error:
        if raise_on_error:
            raise
        _print_diagnostics(model, query, error)
        first_line = str(error).strip().splitlines()[0] if str(error).strip() else ""
        warnings.warn(
            "sovra: exec_sql() failed and returned \"[]\" ("
            + type(error).__name__
            + (": " + first_line if first_line else "")
            + "); pass raise_on_error=True to get the error raised.",
            RuntimeWarning,
            stacklevel=level,
        )
        return "[]"


def missing_table(model, exc):
    """The table that ``exc`` (a DuckDB catalog error) finds missing, when it is indeed absent from the
    model's database now; else None."""
    name = missing_table_name(exc)
    if name is None:
        return None
    try:
        row = first_row(model.con.execute(
            "SELECT count(*) FROM information_schema.tables WHERE lower(table_name) = lower(?)", (name,)))
    except Exception:
        return None
    return name if row is not None and row[0] == 0 else None


def missing_table_told(model, name):
    """What a statement that needs the missing table ``name`` is told: which of the model's concepts
    keep their entities in it, which view concepts read it, and how to have it back."""
    views = dict(getattr(model, "views", None) or {})
    lowered = str(name).lower()
    owners = [str(c._concept_name) for c in getattr(model, "concepts", ()) or ()
              if str(getattr(c, "table_name", "")).lower() == lowered and c._concept_name not in views]
    readers = []
    for view, sql in views.items():
        try:
            read = {str(t).lower() for t in duckdb.get_table_names(sql)}
        except Exception:
            continue
        if lowered in read:
            readers.append(str(view))
    told = "The table " + repr(str(name)) + " does not exist now"
    parts = []
    if owners:
        parts.append("the concept " + " and ".join(owners) + " keeps its entities in it")
    if readers:
        parts.append("the view concept " + ", ".join(readers) + (" reads" if len(readers) == 1 else " read") + " it")
    if parts:
        told += ": " + ", and ".join(parts)
    told += ". Create the table again through m.con"
    if readers:
        told += ", or define " + readers[0] + " again over tables that exist (m.define(" + readers[0] + ", query))"
    return told + "; statements that do not read it run as before."


def stored_in(model, table, column):
    """The declared properties ("Concept.property") the model stores in the column ``column`` of ``table``
    (names compared without regard to case), each with the column's declared SQL type: [(name, type)]."""
    # recursion inside the language core
    from kelvo_duckdb.types import resolve_sql_type

    table, column = str(table).lower(), str(column).lower()
    found = []
    for concept in getattr(model, "concepts", ()) or ():
        if str(getattr(concept, "table_name", "")).lower() != table:
            continue
        for name, prop in (getattr(concept, "properties", None) or {}).items():
            stored = getattr(prop, "column_name", None)
            if not isinstance(stored, str) or stored.lower() != column or getattr(prop, "is_concept_to_concept", False):
                continue
            try:
                sql_type = resolve_sql_type(getattr(prop, "target_type", None))
            except Exception:
                sql_type = "VARCHAR"
            found.append((str(concept._concept_name) + "." + str(name), sql_type))
    return found


def column_back(table, column, sql_type):
    """The statement that adds the column ``column`` of ``sql_type`` to ``table`` again."""
    # recursion inside the language core
    from kelvo_duckdb.sql_text import quote_identifier

    return "ALTER TABLE " + quote_identifier(str(table)) + " ADD COLUMN " + quote_identifier(str(column)) + " " + sql_type


_BOUND_COLUMN = re.compile(r'[Cc]olumn "((?:[^"]|"")+)"')
_LIVE_COLUMNS = (
    "SELECT lower(column_name) FROM duckdb_columns() WHERE lower(table_name) = lower(?)"
    " AND database_name = current_database() AND schema_name = current_schema()"
)


def missing_column_told(model, exc):
    """What a statement that DuckDB's binder refused for the column ``exc`` names is told, when that column
    stores a declared property of the model and its table (which exists) does not have it now: which
    property it stores, and how to have it back. None otherwise."""
    found = _BOUND_COLUMN.search(str(exc))
    if found is None:
        return None
    column = found.group(1).replace('""', '"')
    tables = {}
    for concept in getattr(model, "concepts", ()) or ():
        table = getattr(concept, "table_name", None)
        if isinstance(table, str) and table.lower() not in tables:
            stored = stored_in(model, table, column)
            if stored:
                tables[table.lower()] = (table, stored)
    for table, stored in tables.values():
        try:
            present = {row[0] for row in model.con.execute(_LIVE_COLUMNS, [table]).fetchall()}
        except Exception:
            continue
        if not present or column.lower() in present:
            continue
        names = [name for name, _type in stored]
        return ("The column " + repr(column) + " of the table " + repr(str(table)) + " does not exist now: "
                + " and ".join(names) + (" is" if len(names) == 1 else " are") + " stored in it. Add the column "
                "again through m.con (" + column_back(table, column, stored[0][1]) + "); statements that do "
                "not read it run as before.")
    return None
