"""Literal entity rows of one load that look other entities up, written as one frame per column list.

Each ``Concept.new(field=value, ...)`` of a define() becomes one row of the
load. Rows of plain values are written by one multi-row VALUES statement, but
a row that looks another entity up (``Cite.new(cid=1, citing=A.lookup(id=7))``)
would carry one key sub-select per look-up into that statement and one probe
of each look-up before it: the statement grows with every row and soon passes
what DuckDB binds in one statement. Rows that set the same columns with values
of the same kinds (one *shape*) are written instead as one DataFrame of those
values, by the road ``Cite.new(cid=frame.cid, citing=A.lookup(id=frame.a))``
takes: a few statements for them all.

The frame writes what the VALUES statement would write:

* A value goes into the frame only where its column holds it as the
  literal does: a whole number in an integer column whose range holds it, a
  text in a text column, a truth value in a boolean column, a finite float
  in a DOUBLE column. A look-up value likewise only where it compares with
  the looked-up column as the literal does (a whole number against an
  integer column, a text against a text column). Anything else keeps the
  rows of that column list on the VALUES road.
* A missing value (None) is NULL, as its literal is.
* Of two rows with one key the first is kept, and a key the table holds
  already keeps its stored row, as ``INSERT OR IGNORE`` over VALUES does.
* Rows that need a generated integer ``id`` keep the VALUES road (their
  numbers follow the rows' positions there), and so do the rows of a table
  without one key.
* Look-ups into the loaded concept itself, or into rows a view derives,
  keep the VALUES road.
"""

from __future__ import annotations

import math

from kelvo_duckdb.loader_helpers import (
    GeneratedId,
    LiteralValue,
    _is_lookup_reference,
    concept_family,
    family_rows_sql,
    has_writable_id_column,
    quote_identifier,
    unregister_after_edge_syncs,
)
from kelvo_duckdb.loader_source_rows import single_key
from kelvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper

__all__ = ["INTEGER_RANGES", "ColumnTypes", "column_holds", "compares_with", "frame_of_rows", "release_frame"]

# Integer column types and the whole numbers each holds.
INTEGER_RANGES = {
    "TINYINT": (-(1 << 7), (1 << 7) - 1),
    "SMALLINT": (-(1 << 15), (1 << 15) - 1),
    "INTEGER": (-(1 << 31), (1 << 31) - 1),
    "BIGINT": (-(1 << 63), (1 << 63) - 1),
    "HUGEINT": (-(1 << 63), (1 << 63) - 1),
    "UTINYINT": (0, (1 << 8) - 1),
    "USMALLINT": (0, (1 << 16) - 1),
    "UINTEGER": (0, (1 << 32) - 1),
    "UBIGINT": (0, (1 << 63) - 1),
    "UHUGEINT": (0, (1 << 63) - 1),
}

# The frame column of each kind of value, with missing values as NULL.
_NULLABLE = {int: "Int64", bool: "boolean", float: "Float64", str: object}

# Fewer rows than this are written by the VALUES statement: a frame's own statements would cost more.
_FEWEST = 8


def _kind(value):
    kind = type(value)
    if kind is float and not math.isfinite(value):
        return None
    return kind if kind in (bool, int, str, float) else None


def column_holds(column_type, value):
    """Whether a column of ``column_type`` takes ``value`` from a frame as it takes its literal."""
    kind = _kind(value)
    if kind is int:
        bounds = INTEGER_RANGES.get(column_type)
        return bounds is not None and bounds[0] <= value <= bounds[1]
    if kind is str:
        return column_type == "VARCHAR"
    if kind is bool:
        return column_type == "BOOLEAN"
    if kind is float:
        return column_type == "DOUBLE"
    return False


def compares_with(column_type, value):
    """Whether a frame value compares with a column of ``column_type`` as its literal does."""
    kind = _kind(value)
    if kind is int:
        bounds = INTEGER_RANGES.get(column_type)
        return bounds is not None and bounds[0] <= value <= bounds[1]
    return kind is str and column_type == "VARCHAR"


class ColumnTypes:
    """{lower-case column: upper-case type} of the rows a concept's table or a look-up reads, read once."""

    def __init__(self, model):
        self.model = model
        self.known = {}

    def of(self, rows_sql):
        if rows_sql not in self.known:
            described = self.model.con.execute("DESCRIBE SELECT * FROM " + rows_sql + " AS r").fetchall()
            self.known[rows_sql] = {str(row[0]).lower(): str(row[1]).upper() for row in described}
        return self.known[rows_sql]


def _derived_rows(model, concept):
    return bool(concept.__dict__.get("_is_cte_backed")) or str(concept._concept_name) in set(
        getattr(model, "views", None) or ())


def _lookup_shape(model, concept, cell, columns):
    """(target id, target rows SQL, fields) of a look-up cell the frame can carry; None when it cannot."""
    target = cell.concept
    if _derived_rows(model, target):
        return None
    family = concept_family(model, target)
    if any(table == str(concept.table_name) for _, table in family):
        return None  # a look-up into the loaded concept finds rows only once they are written
    rows_sql, _tagged = family_rows_sql(model, family)
    fields = tuple(str(field) for field in cell.lookup_fields)
    types = columns.of(rows_sql)
    for field, value in cell.lookup_fields.items():
        if not compares_with(types.get(str(field).lower()), value):
            return None
    return (id(target), rows_sql, fields)


def frame_of_rows(model, concept, columns, rows, described):
    """The rows of one column list as (template row, frame wrapper); None when they keep the VALUES road.

    ``columns`` are the unquoted columns the rows set, in order; ``described``
    keeps the column types read for the load.
    """
    import pandas as pd  # not at import time: importing the package loads no heavy module
    if len(rows) < _FEWEST or not any(_is_lookup_reference(cell) for cell in rows[0].values()):
        return None
    if single_key(model, concept.table_name) is None:
        return None  # without one key a row written twice (a frame refused, then VALUES) would be kept twice
    if has_writable_id_column(model, concept.table_name) and "id" not in columns:
        if GeneratedId(model, concept, "model.define(" + str(concept._concept_name) + ".new(...))").base is not None:
            return None
    own_types = described.of(quote_identifier(concept.table_name))
    shapes = []
    for column in columns:
        cell = rows[0][column]
        if _is_lookup_reference(cell):
            shape = _lookup_shape(model, concept, cell, described)
            if shape is None:
                return None
            shapes.append(("lookup", cell, shape))
        elif type(cell) is LiteralValue:
            shapes.append(("value", None, None))
        else:
            return None
    data = {}
    for at, (column, (what, first, shape)) in enumerate(zip(columns, shapes)):
        if what == "value":
            column_type = own_types.get(str(column).lower())
            values, kinds = [], set()
            for row in rows:
                cell = row[column]
                if type(cell) is not LiteralValue:
                    return None
                if cell.value is not None:
                    if not column_holds(column_type, cell.value):
                        return None
                    kinds.add(_kind(cell.value))
                values.append(cell.value)
            if len(kinds) != 1:
                return None  # values of several kinds, or none but missing ones
            # A missing value is NULL, in a column of the values' own type.
            data["c" + str(at)] = pd.array(values, dtype=_NULLABLE[kinds.pop()])
            continue
        target_types = described.of(shape[1])
        for i, field in enumerate(shape[2]):
            data["c" + str(at) + "_" + str(i)] = []
        for row in rows:
            cell = row[column]
            if not _is_lookup_reference(cell) or cell.concept is not first.concept:
                return None
            fields = cell.lookup_fields
            if tuple(str(f) for f in fields) != shape[2]:
                return None
            for i, (field, value) in enumerate(fields.items()):
                if _kind(value) is not _kind(first.lookup_fields[field]) or not compares_with(
                        target_types.get(str(field).lower()), value):
                    return None
                data["c" + str(at) + "_" + str(i)].append(value)
    frame = pd.DataFrame(data)
    wrapper = DataFrameWrapper(frame, name="literal rows of " + str(concept._concept_name))
    template = {}
    for at, (column, (what, first, shape)) in enumerate(zip(columns, shapes)):
        if what == "value":
            template[column] = "c" + str(at)
        else:
            template[column] = first.concept.lookup(**{
                str(field): DataColumnReference(wrapper, "c" + str(at) + "_" + str(i))
                for i, field in enumerate(shape[2])
            })
    return template, wrapper


def release_frame(model, wrapper):
    """Unregister the view a frame of rows was read through."""
    unregister_after_edge_syncs(model, "temp_df_" + str(id(wrapper.df)))
