"""Whether a SELECT reads given columns of the tables it names, told from its parsed text.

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

__all__ = ["reads_columns", "tables_named"]

_local = threading.local()


def _parser():
    con = getattr(_local, "con", None)
    if con is None:
        import duckdb

        con = _local.con = duckdb.connect()
        _local.builtins = {name.lower() for (name,) in con.execute(
            "SELECT DISTINCT function_name FROM duckdb_functions()").fetchall()}
    return con, _local.builtins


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
    try:
        con, builtins = _parser()
        tree = json.loads(con.execute("SELECT json_serialize_sql(?)", [text]).fetchone()[0])
    except Exception:
        return True
    if not isinstance(tree, dict) or tree.get("error") or len(tree.get("statements") or ()) != 1:
        return True
    nodes = list(_nodes(tree["statements"]))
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
    try:
        con, _builtins = _parser()
        tree = json.loads(con.execute("SELECT json_serialize_sql(?)", [text]).fetchone()[0])
    except Exception:
        return None
    if not isinstance(tree, dict) or tree.get("error") or len(tree.get("statements") or ()) != 1:
        return None
    names = set()
    for node in _nodes(tree["statements"]):
        kind = node.get("class") or node.get("type")
        if kind == "TABLE_FUNCTION":
            return None
        if kind == "BASE_TABLE":
            names.add(str(node.get("table_name") or "").lower())
    return names
