"""Shared row handling of the filter-less define writers.

The writers gather their rows with one query over the model (or straight
from column-valued lookups written into the call), then write them with
one parametrised batch per table. Rows are read by position, one column at
a time, so integer keys stay integers; a missing cell is None (SQL NULL),
never the text "None" or "nan".
"""

from __future__ import annotations

import pandas as pd

import kelvo_duckdb.hooks as hooks

from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.loader_helpers import (
    as_python_scalar,
    concept_family,
    quote_identifier,
    validate_sql_type_name,
)
from kelvo_duckdb.concept import Concept, ConceptReference
from kelvo_duckdb.expression import BaseExpression

__all__ = [
    "is_concept_like",
    "key_projection",
    "gather_rows",
    "key_text",
    "stored_key",
    "create_edge_table",
    "insert_rows",
    "update_rows",
    "column_valued",
    "column_valued_length",
    "lookup_keys",
    "plain_values",
    "call_rows",
]


def is_concept_like(value):
    """A ``Concept`` or ``ConceptReference``: a value that stands for entities."""
    return isinstance(value, (Concept, ConceptReference))


def key_projection(value):
    """The key column of the concept ``value`` stands for, as a query expression."""
    return getattr(value, get_pk_column(value))


def _plain(value):
    value = as_python_scalar(value)
    if value is not None and not isinstance(value, (list, dict, tuple)):
        try:
            if pd.isna(value):
                return None
        except (TypeError, ValueError):
            pass
    return value


def gather_rows(query, exprs):
    """Rows (tuples of plain values, None for missing) of ``exprs`` over ``query``'s filters.

    The expressions may range over unrelated concepts, which then form a
    Cartesian product.
    """
    selection = hooks.query_class(query.model, query.filters).select(*exprs)
    selection._allow_cross_join = True
    df = selection.to_df()
    columns = [[_plain(v) for v in df.iloc[:, i].tolist()] for i in range(df.shape[1])]
    return list(zip(*columns)) if columns else []


def key_text(value):
    """A key as the text that bridges and key columns store; None when missing."""
    value = _plain(value)
    if value is None:
        return None
    return str(value)


def stored_key(mapping, side, concept_name, key):
    """``key`` as the bridge ``mapping`` stores it on ``side`` ("<Concept>:<key>" when qualified)."""
    if key is None:
        return None
    if getattr(mapping, side + "_qualified", False) and concept_name:
        return str(concept_name) + ":" + key
    return key


def create_edge_table(model, table, columns):
    """CREATE TABLE IF NOT EXISTS ``table`` with ``columns`` [(name, type)] all in its primary key."""
    defs = []
    for name, sql_type in columns:
        validate_sql_type_name(sql_type, context=str(table) + "." + str(name))
        defs.append(quote_identifier(name) + " " + sql_type)
    key = ", ".join(quote_identifier(name) for name, _ in columns)
    model.con.execute(
        "CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " (" + ", ".join(defs)
        + ", PRIMARY KEY (" + key + "))"
    )


def insert_rows(model, table, columns, rows):
    """INSERT OR IGNORE ``rows`` into ``columns`` of ``table``, in one batch; none when empty."""
    if not rows:
        return
    model.con.executemany(
        "INSERT OR IGNORE INTO " + quote_identifier(table) + " ("
        + ", ".join(quote_identifier(c) for c in columns) + ") VALUES ("
        + ", ".join("?" for _ in columns) + ")",
        [list(r) for r in rows],
    )


def update_rows(model, concept, column, where_columns, rows):
    """Set ``column`` of the entities of ``concept`` (and its subtypes) named by ``rows``.

    Each row is [new value] + one value per ``where_columns``. The entities
    of a subtype live in the subtype's own table, so every table of the
    concept's family that has the column is updated.
    """
    if not rows:
        return
    family = [t for _, t in concept_family(model, concept)]
    having = {
        r[0]
        for r in model.con.execute(
            "SELECT table_name FROM duckdb_columns() WHERE database_name = current_database() "
            "AND schema_name = current_schema() AND list_contains(?, table_name) "
            "AND lower(column_name) = lower(?)",
            [family, str(column)],
        ).fetchall()
    }
    if not having:
        raise ValueError(
            "define() without filters: the table " + repr(str(concept.table_name)) + " of "
            + str(concept._concept_name) + " has no column " + repr(str(column)) + " to write to. "
            "Nothing was written; declare the property on " + str(concept._concept_name) + " first."
        )
    where = " AND ".join(quote_identifier(c) + " = ?" for c in where_columns)
    for table in family:
        if table in having:
            model.con.executemany(
                "UPDATE " + quote_identifier(table) + " SET " + quote_identifier(column) + " = ? WHERE " + where,
                [list(r) for r in rows],
            )


def column_valued(value):
    """Whether a lookup value is a column of values (a Series, list or tuple)."""
    return isinstance(value, (pd.Series, list, tuple))


def _lookup(value):
    fields = getattr(value, "lookup_fields", None) if type(value).__name__ == "ConceptReference" else None
    return fields or None


def column_valued_length(values):
    """The length of the first column-valued lookup among ``values``; None when there is none."""
    for value in values:
        fields = _lookup(value)
        for v in (fields or {}).values():
            if column_valued(v):
                return len(v)
    return None


def lookup_keys(call, value, count):
    """The keys of ``value``, a reference looked up by its key column, as ``count`` texts.

    Only a lookup by the concept's key column (or its single identity
    field) names the stored keys directly; any other lookup is refused, so
    no row is written under a value that is not a key.
    """
    concept = value.concept
    pk = get_pk_column(concept)
    scheme = list(concept.get_identity_scheme())
    fields = _lookup(value)
    keys = {pk} | ({scheme[0]} if len(scheme) == 1 else set())
    if len(fields) != 1 or next(iter(fields)) not in keys:
        raise ValueError(
            call + ": the lookup " + str(concept._concept_name) + ".lookup("
            + ", ".join(str(k) + "=..." for k in fields) + ") holds a column of values but does not "
            "name the entities by their key " + repr(pk) + ". Nothing was written; look them up "
            "by " + repr(pk) + ", or write the facts with model.define(...)."
        )
    (v,) = fields.values()
    if column_valued(v):
        return [key_text(x) for x in (v.tolist() if isinstance(v, pd.Series) else v)]
    return [key_text(v)] * count


def plain_values(value, count):
    """``count`` plain values of a value written into a column-valued call."""
    if column_valued(value):
        return [_plain(x) for x in (value.tolist() if isinstance(value, pd.Series) else value)]
    return [_plain(value)] * count


def _is_expression(value):
    return is_concept_like(value) or isinstance(value, BaseExpression)


def call_rows(query, call, parts):
    """The rows of one call: a list of tuples, one value per entry of ``parts``.

    ``parts`` lists (is key, value): a key entry stands for entities (a
    concept or reference, whose key column is read) or is a key value
    itself; its cells come back as key texts (None when missing). Values
    that are expressions are evaluated by one query over ``query``'s
    filters; plain values repeat on every row. When a lookup lists its keys
    (a Series, list or tuple) the rows are built from the lookups and no
    query runs.
    """
    count = column_valued_length([v for _, v in parts])
    if count is not None:
        columns = []
        for is_key, value in parts:
            if _lookup(value):
                columns.append(lookup_keys(call, value, count))
            elif is_concept_like(value):
                raise ValueError(
                    call + ": one end lists its entities by a lookup, the other is " + repr(value)
                    + ", which names no entity by key. Nothing was written; look both ends up by key."
                )
            elif is_key:
                columns.append([key_text(v) for v in plain_values(value, count)])
            else:
                columns.append(plain_values(value, count))
        return list(zip(*columns))
    exprs = [key_projection(v) if is_concept_like(v) else v for _, v in parts if _is_expression(v)]
    found = gather_rows(query, exprs) if exprs else [()]
    rows = []
    for cells in found:
        cells = iter(cells)
        row = []
        for is_key, value in parts:
            cell = next(cells) if _is_expression(value) else _plain(value)
            row.append(key_text(cell) if is_key else cell)
        rows.append(tuple(row))
    return rows
