"""Declarative integrity constraints: at least one, at most one, exactly one, unique.

``anyof``, ``exclusive`` and ``oneof`` build boolean conditions to hand to
``require``. ``unique`` writes its own violation SQL and records it on the
model like any other requirement, so the model's checks run it.

Example: ``m.require(constraints.anyof(p.age < 18, p.age >= 18), name="age_known")``
"""

from __future__ import annotations

from kelvo_duckdb.expression import NegatedExpression
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.query import Query
from kelvo_duckdb.property_schema import get_descendants
import kelvo_duckdb.model_requirements as model_requirements
from kelvo_duckdb.model_state import add_requirement, kept_of

__all__ = ["anyof", "exclusive", "oneof", "unique"]


def anyof(*args):
    """At least one of ``args`` holds: the left-nested ``|`` chain over them."""
    if not args:
        raise ValueError("anyof() requires at least one argument")
    result = args[0]
    for arg in args[1:]:
        result = result | arg
    return result


def exclusive(*args):
    """At most one of ``args`` holds: ``~(a & b)`` for every pair, joined by ``&``."""
    if len(args) < 2:
        raise ValueError("exclusive() requires at least two arguments")
    result = None
    for i in range(len(args)):
        for j in range(i + 1, len(args)):
            pair = NegatedExpression(args[i] & args[j])
            result = pair if result is None else result & pair
    return result


def oneof(*args):
    """Exactly one of ``args`` holds."""
    return anyof(*args) & exclusive(*args)


def _column_name(prop_ref):
    prop = getattr(prop_ref, "prop_obj", None)
    column = getattr(prop, "column_name", None) if prop is not None else None
    return column or prop_ref.name


def unique(*props) -> str:
    """No two entities of one concept share the values of ``props``; returns the constraint's name."""
    if not props:
        raise ValueError("unique() requires at least one property")
    concept = None
    columns = []
    for prop in props:
        if not hasattr(prop, "concept_ref") or not hasattr(prop, "name"):
            raise ValueError("unique() arguments must be property references")
        ref = prop.concept_ref
        this = ref.concept if isinstance(ref, ConceptReference) else ref
        if concept is None:
            concept = this
        elif this is not None and this is not concept:
            raise ValueError(
                "unique() takes properties of one concept, got properties of '"
                + str(getattr(concept, "_concept_name", concept)) + "' and '"
                + str(getattr(this, "_concept_name", this)) + "'; write one unique(...) per concept, "
                "e.g. unique(Person.email) and unique(Company.vat)."
            )
        columns.append(_column_name(prop))
    if concept is None:
        raise ValueError("unique() arguments must be property references reached through a concept")

    model = concept.model

    def violation_sql():
        # The concept's entities are stored in its own table and in those of its subtypes.
        keys = ", ".join(quote_identifier(c) for c in columns)
        not_null = " AND ".join(quote_identifier(c) + " IS NOT NULL" for c in columns)
        tables = [concept.table_name] + [
            d.table_name for d in get_descendants(concept) if getattr(d, "table_name", None)
        ]
        rows = " UNION ALL ".join(
            "SELECT " + keys + " FROM " + quote_identifier(t) for t in dict.fromkeys(tables)
        )
        return (
            "SELECT " + keys + " FROM (" + rows + ") AS entities WHERE " + not_null
            + " GROUP BY " + keys + " HAVING COUNT(*) > 1;"
        )

    sql = violation_sql()
    name = "unique_" + str(id(model)) + "_" + str(model.state.next_number("unique checks"))
    # A subtype declared later adds a table: the check is written anew before it runs.
    kept_of(model).made("constraint_sql_builders", dict)[name] = violation_sql
    model_requirements.register_constraint(model, name, sql)
    add_requirement(model, (name, None, Query(model, [])))
    model.constraints[name] = sql
    return name
