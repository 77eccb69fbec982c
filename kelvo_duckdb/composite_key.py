"""The scalar identity text of a composite-key entity.

A concept identified by several keys stores one generated column that joins
the key parts into one text: ``id``, or ``KEY_COLUMN_BESIDE_ID`` when a key
is itself named ``id``. Every place that computes or matches such
an identity must build exactly the same text from the same parts in the same
order, so it is built here and nowhere else.
"""

from __future__ import annotations

import contextlib
import contextvars

__all__ = [
    "COMPOSITE_KEY_SEPARATOR", "KEY_COLUMN_BESIDE_ID", "composite_key_column", "escaped_key_part_sql",
    "composite_key_sql", "holds_generated_key", "key_text_read", "reading_key_text",
]

COMPOSITE_KEY_SEPARATOR = "_"

# The generated key column of an identity of several fields one of which is named ``id``: that field keeps
# its own column, and the joined text goes under a name no identity field may take.
KEY_COLUMN_BESIDE_ID = "__sovra_key"


def composite_key_column(fields) -> str:
    """The name of the generated column holding the joined key text of an identity of ``fields`` (two or
    more): ``id``, or ``KEY_COLUMN_BESIDE_ID`` when a field is named ``id``."""
    return KEY_COLUMN_BESIDE_ID if "id" in [str(f) for f in fields] else "id"

# Types whose text never holds a backslash or an underscore: escaping them changes
# nothing, and the table that generates its ``id`` from them on every write skips it.
_TEXT_NEEDS_NO_ESCAPE = frozenset((
    "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
    "UHUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "LONG", "SHORT", "FLOAT", "REAL", "DOUBLE", "DATE",
    "BOOLEAN", "BOOL",
))


def escaped_key_part_sql(part_sql: str) -> str:
    """SQL text of one key part cast to text and escaped for joining.

    Backslashes are doubled first, then every underscore is preceded by a
    backslash, so an unescaped underscore in the joined text is always a
    separator.
    """
    return "replace(replace(CAST(" + part_sql + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def _needs_escape(sql_type) -> bool:
    if sql_type is None:
        return True
    name = str(sql_type).strip().upper()
    return not (name in _TEXT_NEEDS_NO_ESCAPE or name.startswith(("DECIMAL(", "NUMERIC(")) or name in ("DECIMAL", "NUMERIC"))


def composite_key_sql(part_sqls, sql_types=None) -> str:
    """SQL text joining the escaped key parts (two or more) with the separator.

    ``sql_types`` (the parts' DuckDB types, when known) lets a part whose text
    never holds a backslash or an underscore (a number, a date, a boolean) go
    in as plain text: the joined text is the same, and cheaper to build.
    """
    types = list(sql_types) if sql_types is not None else [None] * len(part_sqls)
    return (
        "CONCAT_WS('"
        + COMPOSITE_KEY_SEPARATOR
        + "', "
        + ", ".join(
            escaped_key_part_sql(p) if _needs_escape(t) else "CAST(" + p + " AS VARCHAR)"
            for p, t in zip(part_sqls, types)
        )
        + ")"
    )


_GENERATED_KEY_COLUMNS = frozenset(("id", KEY_COLUMN_BESIDE_ID.lower()))

_READING_KEY_TEXT = contextvars.ContextVar("sovra_reading_key_text", default=False)


@contextlib.contextmanager
def key_text_read():
    """Inside it, the member being declared is a concept's own reading of its generated key text (``A.id``
    on a concept identified by several fields), the one member that column may serve."""
    token = _READING_KEY_TEXT.set(True)
    try:
        yield
    finally:
        _READING_KEY_TEXT.reset(token)


def reading_key_text() -> bool:
    """Whether the declaration running is the one of ``key_text_read``."""
    return _READING_KEY_TEXT.get()


def holds_generated_key(concept, column) -> bool:
    """Whether ``column`` of ``concept``'s table is where the table keeps the key text generated from an
    identity of several fields (``composite_key_column``): DuckDB fills it, and no value can be written there.

    Only such an identity's column name is looked up, in the live table: a table made before the concept
    had that identity, or made by hand, may hold a plain column of that name, which takes values."""
    if not isinstance(column, str) or column.lower() not in _GENERATED_KEY_COLUMNS:
        return False  # the cheap test first: Concept.new asks it of every field of every entity
    try:
        identity = concept.get_identity_scheme()
    except Exception:
        return False
    if len(identity) < 2 or column.lower() != composite_key_column(identity).lower():
        return False
    con = concept.model.con
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    try:
        rows = run(
            "SELECT column_default FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
            "AND lower(column_name) = lower(?) AND database_name = current_database() "
            "AND schema_name = current_schema()",
            [str(concept.table_name), column],
        ).fetchall()
    except Exception:
        return False
    return bool(rows) and rows[0][0] is not None and "concat_ws(" in str(rows[0][0]).lower()
