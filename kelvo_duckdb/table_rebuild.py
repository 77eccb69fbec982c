"""Column changes that a database file can replay from its write-ahead log.

DuckDB (1.5.5 and 1.5.6) cannot replay from its log an ALTER TABLE of a table
one of whose columns carries an expression that calls a function: a default
such as ``uuid()``, a generated column such as a composite identity, or a
CHECK. Replaying one fails with "Calling DatabaseManager::GetDefaultDatabase
with no default database set", and the file no longer opens until the log is
removed, with everything committed since the last checkpoint. A CHECKPOINT
right after the ALTER narrows that window without closing it: a kill between
the log's sync and the checkpoint's header still leaves the ALTER in the log.
Creating, dropping and filling such a table replay, so on a database file
the change is made by writing the table again under its own name, in one
transaction: its rows kept aside in a temporary table, the table dropped and
created from DuckDB's own text of it with the change applied, the rows put
back and its indexes and comment made again. Its name, columns, defaults,
keys and rows stay as they were. An in-memory database, and a table without
such an expression, get the plain ALTER.

A table another table's foreign key references, or one with column comments,
cannot be written again this way; it gets the plain ALTER, and the caller's
connection checkpoints right after it as for any ALTER.
"""

from __future__ import annotations

import re

from .sql_text import quote_identifier
from .statement_results import begin_own, is_interrupt_error, roll_back_through_interrupts

__all__ = ["add_column", "drop_column", "set_not_null"]

_LITERAL = r"(?:NULL|TRUE|FALSE|[-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?|'(?:[^']|'')*')"
_LITERAL_DEFAULT = re.compile(
    r"^\s*(?:" + _LITERAL + r"|CAST\(\s*" + _LITERAL + r"\s+AS\s+[^()]+(?:\([\d,\s]*\))?\s*\))\s*$",
    re.IGNORECASE,
)
_TABLE_CONSTRAINT = re.compile(r"^\s*(?:PRIMARY\s+KEY|UNIQUE|CHECK|FOREIGN\s+KEY|CONSTRAINT)\b", re.IGNORECASE)
_GENERATED = re.compile(r"\bGENERATED\s+ALWAYS\s+AS\b", re.IGNORECASE)

_TABLE_ROW = (
    "SELECT sql, temporary, comment FROM duckdb_tables() WHERE table_name = ? "
    "AND database_name = current_database() AND schema_name = current_schema()"
)
_COLUMNS = (
    "SELECT column_name, column_default, comment FROM duckdb_columns() WHERE table_name = ? "
    "AND database_name = current_database() AND schema_name = current_schema() ORDER BY column_index"
)
_CHECKS = (
    "SELECT count(*) FROM duckdb_constraints() WHERE table_name = ? AND constraint_type = 'CHECK' "
    "AND database_name = current_database() AND schema_name = current_schema()"
)
_REFERENCED = (
    "SELECT count(*) FROM duckdb_constraints() WHERE constraint_type = 'FOREIGN KEY' "
    "AND lower(referenced_table) = lower(?) AND database_name = current_database()"
)
_INDEXES = (
    "SELECT sql FROM duckdb_indexes() WHERE table_name = ? AND sql IS NOT NULL "
    "AND database_name = current_database() AND schema_name = current_schema()"
)
_DATABASE_PATH = "SELECT path FROM duckdb_databases() WHERE database_name = current_database()"


def add_column(con, table, column, sql_type, default_sql=None, if_not_exists=False):
    """ADD COLUMN ``column`` ``sql_type`` [DEFAULT ``default_sql``] to ``table`` through ``con``."""
    definition = quote_identifier(column) + " " + sql_type
    if default_sql is not None:
        definition += " DEFAULT " + default_sql
    alter = ("ALTER TABLE " + quote_identifier(table) + " ADD COLUMN "
             + ("IF NOT EXISTS " if if_not_exists else "") + definition + ";")
    shape = _rebuildable_shape(con, table)
    if shape is None:
        return con.execute(alter)
    if any(name.lower() == str(column).lower() for name in shape["columns"]):
        if if_not_exists:
            return None
        return con.execute(alter)  # DuckDB's own error: the column is there already

    def change(elements):
        constraints = [i for i, e in enumerate(elements) if _TABLE_CONSTRAINT.match(e)]
        at = constraints[0] if constraints else len(elements)
        return elements[:at] + [definition] + elements[at:]

    return _rebuild(con, table, shape, change, alter)


def set_not_null(con, table, column):
    """ALTER COLUMN ``column`` SET NOT NULL on ``table`` through ``con``."""
    alter = ("ALTER TABLE " + quote_identifier(table) + " ALTER COLUMN " + quote_identifier(column)
             + " SET NOT NULL;")
    shape = _rebuildable_shape(con, table)
    if shape is None:
        return con.execute(alter)
    try:
        refused = shape["nulls"](column)
    except Exception:
        refused = True
    if refused:
        return con.execute(alter)  # DuckDB's own refusal, before anything is written

    def change(elements):
        out = []
        for element in elements:
            if (not _TABLE_CONSTRAINT.match(element) and _column_name(element).lower() == str(column).lower()
                    and not re.search(r"\bNOT\s+NULL\b", _masked(element), re.IGNORECASE)):
                element = element + " NOT NULL"
            out.append(element)
        return out

    return _rebuild(con, table, shape, change, alter)


def drop_column(con, table, column):
    """DROP COLUMN ``column`` of ``table`` through ``con``."""
    alter = "ALTER TABLE " + quote_identifier(table) + " DROP COLUMN " + quote_identifier(column) + ";"
    shape = _rebuildable_shape(con, table)
    if shape is None:
        return con.execute(alter)
    wanted = str(column).lower()
    if wanted not in [name.lower() for name in shape["stored"]]:
        return con.execute(alter)  # DuckDB's own error: no such column, or a generated one
    shape = dict(shape, stored=[name for name in shape["stored"] if name.lower() != wanted])

    def change(elements):
        return [e for e in elements if _TABLE_CONSTRAINT.match(e) or _column_name(e).lower() != wanted]

    return _rebuild(con, table, shape, change, alter)


def _raw(con):
    getter = getattr(con, "thread_connection", None)
    return getter() if getter is not None else con


def _rebuildable_shape(con, table):
    """What writing ``table`` again needs to know, or None when the plain ALTER is the way."""
    raw = _raw(con)
    try:
        path = raw.execute(_DATABASE_PATH).fetchone()
        if not path or not path[0] or path[0] == ":memory:":
            return None
        row = raw.execute(_TABLE_ROW, [table]).fetchone()
        if row is None or row[1] or not row[0]:
            return None
        columns = raw.execute(_COLUMNS, [table]).fetchall()
        checks = raw.execute(_CHECKS, [table]).fetchone()[0]
        referenced = raw.execute(_REFERENCED, [table]).fetchone()[0]
    except Exception:
        return None
    if referenced or any(c[2] for c in columns):
        return None
    elements = _elements(row[0])
    if elements is None:
        return None
    generated = {_column_name(e).lower() for e in elements
                 if not _TABLE_CONSTRAINT.match(e) and _GENERATED.search(_masked(e))}
    calls = any(c[1] is not None and c[0].lower() not in generated and not _LITERAL_DEFAULT.match(c[1])
                for c in columns)
    if not (generated or calls or checks):
        return None

    def nulls(column):
        q = quote_identifier(table)
        return raw.execute("SELECT count(*) FROM " + q + " WHERE " + quote_identifier(column) + " IS NULL"
                           ).fetchone()[0] > 0

    return {
        "sql": row[0],
        "comment": row[2],
        "elements": elements,
        "columns": [c[0] for c in columns],
        "stored": [c[0] for c in columns if c[0].lower() not in generated],
        "nulls": nulls,
    }


def _rebuild(con, table, shape, change, alter):
    text = shape["sql"]
    open_at = _element_list_start(text)
    created = text[:open_at + 1] + ", ".join(change(shape["elements"])) + ");"
    keep = quote_identifier("__sovra_rebuild_" + str(table))
    q = quote_identifier(table)
    stored = ", ".join(quote_identifier(c) for c in shape["stored"])

    def build(raw):
        indexes = [r[0] for r in raw.execute(_INDEXES, [table]).fetchall()]
        raw.execute("CREATE OR REPLACE TEMP TABLE " + keep + " AS SELECT " + stored + " FROM " + q)
        raw.execute("DROP TABLE " + q)
        raw.execute(created)
        raw.execute("INSERT INTO " + q + " (" + stored + ") SELECT " + stored + " FROM " + keep)
        raw.execute("DROP TABLE " + keep)
        for index in indexes:
            raw.execute(index)
        if shape["comment"] is not None:
            raw.execute("COMMENT ON TABLE " + q + " IS " + _string_literal(shape["comment"]))

    rebuild = getattr(con, "rebuild_table", None)
    if rebuild is not None:
        return rebuild(table, alter, build)
    _in_own_transaction(con, build)
    return None


def in_open_transaction(raw):
    """Whether ``raw`` (a DuckDB connection) has an explicit transaction open."""
    try:
        first = raw.execute("SELECT txid_current()").fetchone()[0]
        second = raw.execute("SELECT txid_current()").fetchone()[0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return True
    return first == second


def _in_own_transaction(raw, build, in_transaction=None):
    """Run ``build`` in a transaction of its own, or in the caller's when one is open
    (whose commit or rollback then decides)."""
    if in_transaction is None:
        in_transaction = in_open_transaction(raw)
    if in_transaction:
        build(raw)
        return
    begin_own(raw, refusal_raises=True)
    try:
        build(raw)
    except BaseException:
        roll_back_through_interrupts(raw)
        raise
    raw.execute("COMMIT")


def _string_literal(text):
    return "'" + str(text).replace("'", "''") + "'"


def _masked(text):
    """``text`` with the insides of its quoted strings and identifiers blanked out."""
    out = []
    quote = None
    for ch in text:
        if quote is None:
            if ch in ("'", '"'):
                quote = ch
            out.append(ch)
        elif ch == quote:
            quote = None
            out.append(ch)
        else:
            out.append(" ")
    return "".join(out)


def _element_list_start(text):
    """The position of the parenthesis opening the column list of DuckDB's CREATE TABLE text."""
    masked = _masked(text)
    return masked.index("(")


def _elements(text):
    """The column definitions and table constraints of DuckDB's CREATE TABLE text, or None."""
    masked = _masked(text)
    try:
        start = masked.index("(")
    except ValueError:
        return None
    end = masked.rstrip().rstrip(";").rstrip()
    if not end.endswith(")"):
        return None
    stop = len(end) - 1
    parts, depth, begin = [], 0, start + 1
    for i in range(start + 1, stop):
        ch = masked[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[begin:i].strip())
            begin = i + 1
    parts.append(text[begin:stop].strip())
    if depth != 0 or not all(parts):
        return None
    return parts


def _column_name(element):
    """The (unquoted) column name a column definition starts with."""
    element = element.lstrip()
    if element.startswith('"'):
        end = 1
        name = []
        while end < len(element):
            ch = element[end]
            if ch == '"':
                if end + 1 < len(element) and element[end + 1] == '"':
                    name.append('"')
                    end += 2
                    continue
                break
            name.append(ch)
            end += 1
        return "".join(name)
    return element.split(None, 1)[0] if element else ""
