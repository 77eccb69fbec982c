"""Scalar variables: values of a model that belong to no entity.

Every scalar variable is a column of the single-row table ``sovra_scalar``,
mapped by the hidden concept ``SovraScalar``; the variable itself is an
ordinary property of that concept, so requirements, problems and arithmetic
over several variables treat it like any other property of a row.
"""

from __future__ import annotations
from kelvo_duckdb.sql_text import quote_identifier, validate_sql_type_name
from kelvo_duckdb.table_rebuild import add_column
from kelvo_duckdb.types import Integer, resolve_sql_type
from kelvo_duckdb.model_state import concepts_by_name

__all__ = ["declare_scalar_variable", "SCALAR_TABLE", "SCALAR_CONCEPT"]

SCALAR_TABLE = "sovra_scalar"
SCALAR_CONCEPT = "SovraScalar"


def declare_scalar_variable(model, rel):
    """Give the concept-less relationship ``rel`` a column of ``sovra_scalar``.

    Returns the ``SovraScalar`` attribute named by the variable, a property
    reference usable in expressions like any other.
    """
    table_name = SCALAR_TABLE
    table_sql = quote_identifier(table_name)

    concept = concepts_by_name(model).get(SCALAR_CONCEPT)
    if concept is None:
        concept = model.Concept(
            SCALAR_CONCEPT, table_name=table_name, identify_by={"sovra_scalar_id": Integer}
        )
        model.con.execute(
            "INSERT INTO " + table_sql + " (sovra_scalar_id) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM "
            + table_sql + ");"
        )

    col_name = rel.name
    target_type = getattr(rel, "target_type", None)
    sql_type = resolve_sql_type(target_type)
    validate_sql_type_name(sql_type, context=table_name + "." + col_name)

    rows = model.con.execute("PRAGMA table_info(" + table_sql + ")").fetchall()
    # DuckDB identifiers are case-insensitive: "Budget" and "budget" are one column.
    existing = {str(row[1]).lower() for row in rows}
    if col_name.lower() not in existing:
        add_column(model.con, table_name, col_name, sql_type)

    if target_type is None:
        type_name = "Integer"
    else:
        type_name = type(target_type).__name__
        named = getattr(target_type, "name", None)
        if named:
            type_name = named

    prop = model.Property("{Concept:" + SCALAR_CONCEPT + "} has {Primitive:" + type_name + ":" + col_name + "}")
    setattr(concept, col_name, prop)
    return getattr(concept, col_name)
