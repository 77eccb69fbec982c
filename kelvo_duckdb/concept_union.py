"""Union concepts: one concept whose entities are those of several concrete concepts.

The union is a database view with the text columns ``id`` (the member row's
key) and ``concept_type`` (the member concept's name), declared as a
synthetic concept over that view and registered directly in the extension's
catalog.
"""

from __future__ import annotations

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_schema import _TABLE_EXISTS_SQL
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.concept import _check_concept_name
from kelvo_duckdb.property import Property
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name, forget_concept


__all__ = ["concept_union"]


def _relation_exists(model, name) -> bool:
    """Whether the database already has a table or view of this name in the current schema."""
    return bool(model.con.execute(_TABLE_EXISTS_SQL, [name, name]).fetchall())


def _check_members(concepts):
    if len(concepts) < 2:
        raise ValueError(f"concept_union(...) requires at least 2 concept types, got {len(concepts)}")
    first_model = None
    for index, member in enumerate(concepts):
        if not isinstance(member, Concept):
            raise TypeError(
                f"concept_union(...) member {member!r} is not a concrete Concept -- "
                "primitive/value types cannot be union members"
            )
        if getattr(member, "_is_concept_union", False):
            raise NotImplementedError(
                f"concept_union(...) of a concept_union ({member._concept_name!r}) is not "
                "supported yet"
            )
        if member.identify_by and len(member.identify_by) > 1:
            raise ValueError(
                f"concept_union(...) member {member._concept_name!r} has a composite identify_by "
                "-- composite primary keys are not supported for union members in v1"
            )
        if index == 0:
            first_model = member.model
        elif member.model is not first_model:
            raise ValueError("concept_union(...) members must all belong to the same Model")
    names = [member._concept_name for member in concepts]
    if len(set(names)) != len(names):
        raise ValueError("concept_union(...) received the same concept more than once")


def concept_union(*concepts, name=None):
    """Declare a union-typed concept over two or more concrete concepts of one model.

    Parameters
    ----------
    *concepts : Concept
        The members, each with at most one identity key, none itself a union.
    name : str, optional
        Name of the view and of the concept; derived from the members when
        absent ("union_" and the lower-cased member names joined by "_").

    Returns
    -------
    Concept
        The synthetic union concept, usable as a relationship target.

    Raises
    ------
    ValueError, TypeError, NotImplementedError
        For unusable members, or when member key values collide.

    Example: ``Party = concept_union(Person, Company, name="Party")``
    """
    _check_members(concepts)
    if name:
        _check_concept_name(name)
    model = concepts[0].model

    base = name if name else "union_" + "_".join(c._concept_name.lower() for c in concepts)
    view_name = base
    counter = 1
    # Never take the name of a registered concept, nor replace a table or a
    # view that already exists in the database.
    while view_name in concepts_by_name(model) or _relation_exists(model, view_name):
        counter += 1
        view_name = f"{base}_{counter}"


    members = {}
    branches = []
    for member in concepts:
        key_column = get_pk_column(member)
        members[member._concept_name] = (member.table_name, key_column)
        branches.append(
            "SELECT CAST(" + quote_identifier(key_column) + " AS VARCHAR) AS id, "
            + sql_string_literal(member._concept_name) + " AS concept_type FROM "
            + quote_identifier(member.table_name)
        )

    quoted_view = quote_identifier(view_name)
    model.con.execute("CREATE OR REPLACE VIEW " + quoted_view + " AS\n" + "\nUNION ALL\n".join(branches) + ";")

    union = None
    try:
        total, distinct = first_row(model.con.execute(
            "SELECT count(*), count(DISTINCT id) FROM " + quoted_view
        ))
        if total != distinct:
            raise ValueError(
                f"concept_union({', '.join(c._concept_name for c in concepts)}) members have "
                f"{total - distinct} colliding id value(s) across their tables at declaration time "
                "-- union members must have disjoint identity values"
            )

        union = Concept(model, view_name, table_name=view_name, sync=False)
        union._is_cte_backed = True
        union._is_concept_union = True
        union._union_members = members


        id_prop = Property(
            model, "{Concept:" + view_name + "} has id", column_name="id", short_name="id", sync=False
        )
        union.properties["id"] = id_prop
        type_prop = Property(
            model,
            "{Concept:" + view_name + "} has type",
            column_name="concept_type",
            short_name="concept_type",
            sync=False,
        )
        union.properties["concept_type"] = type_prop

        hooks.register_cte_concept(model, union, {"id": id_prop, "concept_type": type_prop})
    except BaseException:
        # Leave nothing behind: the view this call created, and the concept
        # when it was already registered.
        if union is not None:
            forget_concept(model, view_name, union)
        try:
            model.con.execute("DROP VIEW IF EXISTS " + quoted_view)
        except Exception:
            pass
        raise

    model.state.schema_changed()
    return union
