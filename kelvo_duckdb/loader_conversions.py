"""Refusing source values that a column would not store as they are.

DuckDB converts a source column to the table's column type on insert: a
DOUBLE 1.5 into a BIGINT key becomes 2 (so the source keys 1.5 and 2.5 make
one entity), a text '1.5' becomes 2 too, and a value out of range or text
that is no number fails with a bare conversion error. Before a load writes,
one statement over the whole source finds the first value whose conversion
would change it or fail, for every column whose source type differs from
the table's; a column read as the table's own type costs nothing.
"""

from __future__ import annotations

import re

from kelvo_duckdb.sql_text import quote_identifier

__all__ = ["refuse_lossy_conversions", "source_column_types"]

_INTEGER_RANGES = {
    "TINYINT": (-(2 ** 7), 2 ** 7 - 1),
    "SMALLINT": (-(2 ** 15), 2 ** 15 - 1),
    "INTEGER": (-(2 ** 31), 2 ** 31 - 1),
    "BIGINT": (-(2 ** 63), 2 ** 63 - 1),
    "HUGEINT": (-(2 ** 127), 2 ** 127 - 1),
    "UTINYINT": (0, 2 ** 8 - 1),
    "USMALLINT": (0, 2 ** 16 - 1),
    "UINTEGER": (0, 2 ** 32 - 1),
    "UBIGINT": (0, 2 ** 64 - 1),
    "UHUGEINT": (0, 2 ** 128 - 1),
}
_FLOATS = ("FLOAT", "DOUBLE", "REAL")


def _base(sql_type):
    return re.sub(r"\(.*", "", str(sql_type).upper()).strip()


def source_column_types(model, source_sql):
    """{source column name: DuckDB type} of a FROM item."""
    return {
        str(name): str(sql_type)
        for name, sql_type in model.con.execute(
            "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + source_sql + ")"
        ).fetchall()
    }


def _changes(x, source_type, target_type):
    """SQL that is true where the value ``x`` of ``source_type`` does not survive ``target_type``; None when
    every value does."""
    source, target = _base(source_type), _base(target_type)
    if str(source_type).upper() == str(target_type).upper() or target == "VARCHAR":
        return None
    cast = "TRY_CAST(" + x + " AS " + target_type + ")"
    if target in _INTEGER_RANGES:
        if source in _INTEGER_RANGES:
            low, high = _INTEGER_RANGES[source]
            t_low, t_high = _INTEGER_RANGES[target]
            if t_low <= low and high <= t_high:
                return None
            return cast + " IS NULL"
        if source in _FLOATS or source == "DECIMAL":
            return "(" + cast + " IS NULL OR " + cast + " <> " + x + ")"
        if source == "VARCHAR":
            # TRY_CAST rounds text with a fraction: compare with the text read as a number.
            return ("(" + cast + " IS NULL OR TRY_CAST(" + x + " AS DOUBLE) IS DISTINCT FROM CAST(" + cast
                    + " AS DOUBLE))")
        if source == "BOOLEAN":
            return "TRUE"
        return cast + " IS NULL"
    if target in _FLOATS:
        if source == "BOOLEAN":
            return "TRUE"
        if source in _INTEGER_RANGES or source in _FLOATS or source == "DECIMAL":
            return None
        return cast + " IS NULL"
    if target == "DECIMAL":
        if source in _FLOATS or source == "DECIMAL":
            return "(" + cast + " IS NULL OR CAST(" + cast + " AS DOUBLE) <> CAST(" + x + " AS DOUBLE))"
        return cast + " IS NULL"
    if target == "DATE" and source.startswith("TIMESTAMP"):
        return "(" + cast + " IS NULL OR CAST(" + cast + " AS TIMESTAMP) <> CAST(" + x + " AS TIMESTAMP))"
    if target.startswith("TIMESTAMP") and source.startswith("TIMESTAMP"):
        return None  # a zone's instant is kept as UTC time, as a literal's is
    return cast + " IS NULL"


def refuse_lossy_conversions(model, call, source_sql, columns, source_types=None):
    """Refuse the load when a source value would be changed or refused by its column.

    ``columns`` is a list of (table column, its DuckDB type, source column).
    ``source_types`` ({source column: type}) is read from the source when not given.
    """
    if not columns:
        return
    if source_types is None:
        source_types = source_column_types(model, source_sql)
    tests = []
    for column, target_type, source_column in columns:
        source_type = source_types.get(str(source_column))
        if source_type is None or target_type is None:
            continue
        x = "__src." + quote_identifier(source_column)
        changed = _changes(x, source_type, target_type)
        if changed is not None:
            tests.append((column, target_type, source_column, source_type, x + " IS NOT NULL AND " + changed))
    if not tests:
        return
    which = " ".join(
        "WHEN " + test + " THEN " + str(position) for position, (_c, _t, _s, _st, test) in enumerate(tests))
    shown = " ".join(
        "WHEN " + test + " THEN CAST(__src." + quote_identifier(source) + " AS VARCHAR)"
        for (_c, _t, source, _st, test) in tests)
    row = model.con.execute(
        "SELECT CASE " + which + " END, CASE " + shown + " END FROM " + source_sql + " AS __src WHERE "
        + " OR ".join("(" + test + ")" for (_c, _t, _s, _st, test) in tests) + " LIMIT 1"
    ).fetchone()
    if row is None:
        return
    column, target_type, source_column, source_type, _test = tests[row[0]]
    raise ValueError(
        call + ": the column " + repr(str(source_column)) + " (" + source_type + ") is written into "
        + repr(str(column)) + " (" + target_type + "), and its value " + repr(row[1]) + " cannot be stored "
        "there as it is (it would be rounded, cut or refused). Nothing was written. Convert the column "
        "first (round it, or drop the rows that do not fit), or declare the property with a type that "
        "holds the value."
    )
