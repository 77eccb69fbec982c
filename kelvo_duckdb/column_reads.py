"""Whether a SELECT reads given columns of the tables it names, and whether its rows follow from the rows of
the tables it names alone (``tables_alone``), told from its parsed text.

While refused rules hold back the columns they write (``Person.score`` in ``person``), a statement that
names ``person`` but reads only its other columns may answer. The text is parsed by DuckDB itself
(``json_serialize_sql``) on a private in-memory connection, which reads no database and takes no
transaction number of the model's; the verdict errs towards "reads": anything the parse cannot show
column by column counts as reading every column. That is a text that is no single SELECT; a star (``*``,
``COLUMNS(...)``, ``ORDER BY ALL``) or a column by its place (``#2``), which name columns only once bound; a table the text names that
DuckDB's own naming of it does not list (a view, whose columns the text does not show, or a common
table expression over one); a table of another schema; a table function; a function DuckDB does not
define (a macro can read any column); a bare name that is a table or an alias (the whole row).
"""

from __future__ import annotations

import json
import threading

__all__ = ["reads_columns", "tables_named", "tables_alone"]

_local = threading.local()

# Each of DuckDB's own functions, and whether every form of it gives the same value for the same arguments
# at every call: the forms that may not are those of a time zone's value, which read the session's time
# zone (a setting, which a statement through ``m.con`` changes, moving the table-set generation); a form
# reading the clock, a sequence, a random value or any other setting leaves the name out.
_STEADY_FUNCTIONS_SQL = (
    "SELECT lower(function_name), bool_and(coalesce(NOT has_side_effects AND (stability = 'CONSISTENT'"
    " OR list_has_any(parameter_types, ['TIMESTAMP WITH TIME ZONE', 'TIMESTAMPTZ_NS', 'TIME WITH TIME ZONE'])),"
    " false)) FROM duckdb_functions() GROUP BY 1")
# Functions that read a setting, a variable, the clock or the catalog's place, which DuckDB 1.x's catalogue
# marks as giving the same value at every call.
_SESSION_FUNCTIONS = frozenset({"current_setting", "getvariable", "current_localtime", "current_localtimestamp",
                                "current_database", "current_schema", "current_schemas", "in_search_path",
                                "vector_type", "make_timestamptz", "timezone"})


def _parser():
    con = getattr(_local, "con", None)
    if con is None:
        import duckdb

        # Parsing needs no worker: a database of one thread (no I/O pool on DuckDB 2) takes none of the
        # machine's threads, which a process keeping many models open may run short of.
        config = {"threads": 1}
        if int(duckdb.__version__.split(".")[0]) >= 2:
            config["async_threads"] = 0
        con = _local.con = duckdb.connect(config=config)
        rows = con.execute(_STEADY_FUNCTIONS_SQL).fetchall()
        _local.builtins = {name for name, _ in rows}
        _local.steady = frozenset(name for name, steady in rows if steady and name not in _SESSION_FUNCTIONS)
    return con, _local.builtins


def _parsed(text):
    """DuckDB's parse of ``text`` (its list of statements) when it is one statement; None otherwise, or when
    it cannot be parsed."""
    try:
        con, _builtins = _parser()
        tree = json.loads(con.execute("SELECT json_serialize_sql(?)", [text]).fetchone()[0])
    except Exception:
        return None
    if not isinstance(tree, dict) or tree.get("error") or len(tree.get("statements") or ()) != 1:
        return None
    return tree["statements"]


def _nodes(tree):
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            yield node
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)


def reads_columns(text, named, held):
    """Whether the SELECT ``text`` may read one of the columns ``held`` (lower-case names) of a table
    it names; ``named``: the lower-case names of the tables DuckDB names for it (views expanded)."""
    statements = _parsed(text)
    if statements is None:
        return True
    builtins = _local.builtins
    nodes = list(_nodes(statements))
    names = set()
    for node in nodes:
        kind = node.get("class") or node.get("type")
        if kind in ("STAR", "TABLE_FUNCTION", "POSITIONAL_REFERENCE"):
            return True
        if kind == "BASE_TABLE":
            table = str(node.get("table_name") or "").lower()
            if node.get("schema_name") or node.get("catalog_name") or table not in named:
                return True
            names.add(table)
        elif kind == "FUNCTION" and str(node.get("function_name") or "").lower() not in builtins:
            return True
        alias = node.get("alias")
        if isinstance(alias, str) and alias:
            names.add(alias.lower())
    for node in nodes:
        if (node.get("class") or node.get("type")) != "COLUMN_REF":
            continue
        parts = [str(part).lower() for part in node.get("column_names") or ()]
        if not parts or any(part in held for part in parts) or (len(parts) == 1 and parts[0] in names):
            return True
    return False


def tables_named(text):
    """The lower-case names of the tables the query ``text`` names, from its parse alone (no name is bound,
    so a join ``USING`` columns or a ``NATURAL`` join, which DuckDB's own naming of tables binds, is read as
    any other); a common table expression's name may be among them. None when the text is not one
    statement, or names a table function (which may read any table)."""
    statements = _parsed(text)
    if statements is None:
        return None
    names = set()
    for node in _nodes(statements):
        kind = node.get("class") or node.get("type")
        if kind == "TABLE_FUNCTION":
            return None
        if kind == "BASE_TABLE":
            names.add(str(node.get("table_name") or "").lower())
    return names



# What a text whose rows follow from the tables alone is made of, past its functions and the tables it
# reads. Expressions (by their class): columns (by name or place), constants, operators, comparisons, CASE,
# casts and their types, sub-queries, functions and windows, collations, stars.
_STEADY_CLASSES = frozenset({"COLUMN_REF", "POSITIONAL_REFERENCE", "CONSTANT", "OPERATOR", "COMPARISON",
                             "CONJUNCTION", "CASE", "CAST", "TYPE", "BETWEEN", "SUBQUERY", "FUNCTION", "WINDOW",
                             "COLLATE", "STAR"})
# The other nodes (by their type): queries and set operations, the tables read by name, joins, sub-queries and
# lists of values, and the statement's clauses (ordering, limits, DISTINCT).
_STEADY_TYPES = frozenset({
    "SELECT_NODE", "SET_OPERATION_NODE", "RECURSIVE_CTE_NODE", "CTE_NODE", "BASE_TABLE", "JOIN", "SUBQUERY",
    "EMPTY", "EXPRESSION_LIST", "ORDER_MODIFIER", "LIMIT_MODIFIER", "LIMIT_PERCENT_MODIFIER",
    "DISTINCT_MODIFIER", "ORDER_DEFAULT", "ASCENDING", "DESCENDING", "ORDER_ASCENDING", "ORDER_DESCENDING",
})
# Bare names DuckDB binds to a value of the session or the clock where no column has them.
_SESSION_NAMES = frozenset({"current_date", "current_time", "current_timestamp", "localtime", "localtimestamp",
                            "current_user", "current_role", "session_user", "user", "current_catalog",
                            "current_schema", "rowid"})


def tables_alone(text):
    """The lower-case names of the tables the SELECT ``text`` reads when the rows it gives follow from
    those tables' rows alone, told from DuckDB's parse of it: every function it calls is one of DuckDB's
    own that gives the same value for the same arguments whatever the session (no clock, no random
    value, no sequence, no time zone; a macro or a function of an extension's is none of them), and
    it reads tables of the current schema by name, with no sample, no table function, no parameter, no
    row id and no time travel. None for any other text, or one DuckDB's parse cannot show that way. A
    name may be a view's: the caller tells views from tables."""
    statements = _parsed(text)
    if statements is None:
        return None
    steady = _local.steady
    tables, ctes = set(), set()
    for node in _nodes(statements):
        named = node.get("cte_map")
        if isinstance(named, dict):
            ctes.update(str(entry.get("key")).lower() for entry in named.get("map") or () if isinstance(entry, dict))
        kind = node.get("class")
        if kind is None:
            kind = node.get("type")
            if not isinstance(kind, str):
                # A part of a node: a literal's value, a type's description, an entry of a map.
                continue
            if kind not in _STEADY_TYPES:
                return None
        elif kind not in _STEADY_CLASSES:
            return None
        if node.get("sample") or node.get("at_clause"):
            return None
        if kind in ("FUNCTION", "WINDOW"):
            if node.get("schema") or node.get("catalog") or str(node.get("function_name") or "").lower() not in steady:
                return None
        elif kind == "BASE_TABLE":
            if node.get("schema_name") or node.get("catalog_name"):
                return None
            tables.add(str(node.get("table_name") or "").lower())
        elif kind == "COLUMN_REF":
            if any(str(part).lower() in _SESSION_NAMES for part in node.get("column_names") or ()):
                return None
    return frozenset(tables - ctes)
