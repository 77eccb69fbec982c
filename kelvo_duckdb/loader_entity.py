"""The entity creation loader: one ``Concept.new(...)`` of a define() of facts.

A creation whose field values name another concept (``B.new(a=A)``) or a
property of one (``B.new(name=A.name)``) is written at once as one
insert-select over that concept's table. Any other creation becomes one
pending row of the load, written later by ``_execute_concept_insertions``;
a field value that is a DataFrame column makes the row stand for one entity
per frame row. Relationship fields stored in bridge tables never go into the
row: their bridge rows are written here, one per field from literal values,
or for all frame rows at once from a DataFrame.

Every field of a creation is checked (types, targets, identities, lookups)
before the first statement that writes anything of it.
"""

from __future__ import annotations

import re
import uuid

from .compiler.utils import get_pk_column
from .expression import BaseExpression
from .loader_concept_rows import _execute_concept_insertions
from .loader_helpers import (
    GeneratedId,
    LiteralValue,
    RenderedSQL,
    _frame_view_name,
    _refuse_missing_columns,
    as_python_scalar,
    check_union_member_concept,
    concept_family,
    family_rows_sql,
    get_concept_class,
    has_writable_id_column,
    lookup_condition,
    quote_identifier,
    refuse_non_member,
    sql_literal,
    sql_string_literal,
    subtypes_apart_named,
    sync_edge_cache,
    union_keys_missing_sql,
    union_target,
    validate_sql_type_name,
)
from .loader_lookup_answers import LookupAnswers
from .model_data import frame_scan
from .property import ForeignKey
from .relationship import JoinTable, bridge_endpoint_key_sql
from .types import refuse_unfit_value
from kelvo_duckdb.concept_schema import _resolve_concept_identity_sql_type
from kelvo_duckdb.types import resolve_sql_type
from kelvo_duckdb.concept import _logical_type_of_value
from kelvo_duckdb.property import Property
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name


__all__ = ["BridgeRowBatch", "_load_entity_creation", "bridge_lookups"]

_NO_STRUCTURAL_PROBE = frozenset({"Concept", "ConceptReference", "PropertyReference", "EntityCreation"})


def _class_name(value):
    return type(value).__name__


def _wrapper_of(value):
    """The frame or table wrapper of a column reference, else None.

    Concepts, references and creations are never asked: an attribute probe
    on them would try to resolve a property of that name.
    """
    if _class_name(value) in _NO_STRUCTURAL_PROBE:
        return None
    return getattr(value, "wrapper", None)


def _is_missing(value):
    """None or a scalar missing value; expressions and concept objects never are."""
    if value is None:
        return True
    if isinstance(value, BaseExpression) or _class_name(value) in _NO_STRUCTURAL_PROBE:
        return False
    return as_python_scalar(value) is None


def _is_lookup(value):
    return _class_name(value) == "ConceptReference" and bool(getattr(value, "lookup_fields", None))


def _lookup_frame_wrapper(value):
    """The wrapper of the first frame column among a lookup's values, else None."""
    for field_value in value.lookup_fields.values():
        wrapper = _wrapper_of(field_value)
        if wrapper is not None:
            return wrapper
    return None


def _call(concept):
    return "model.define(" + str(concept._concept_name) + ".new(...))"


def _identity_fields(concept):
    """The key fields of ``concept``: its own, else the ones it inherits from its supertypes."""
    scheme = getattr(concept, "get_identity_scheme", None)
    return list((scheme() if scheme is not None else getattr(concept, "identify_by", None)) or [])


# ----------------------------------------------------------------------
# Field objects
# ----------------------------------------------------------------------


class _UndeclaredField:
    """A .new(...) field the concept does not declare: a property of the value's type made on write."""

    def __init__(self, model, concept, name, value=None):
        self.model = model
        self.concept = concept
        self.name = name
        self.value = value
        self.column_name = name

    def declare(self):

        type_name = _logical_type_of_value(self.value, self.model)
        reading = (
            "{Concept:" + str(self.concept._concept_name) + "} has {Primitive:" + type_name + ":"
            + str(self.name) + "}"
        )
        prop = Property(self.model, reading)
        return getattr(prop, "column_name", None) or self.name


def _field_object(model, concept, name, value=None):
    properties = concept.properties
    if name in properties:
        prop = properties[name]
        mapping = getattr(prop, "mapped_to", None)
        if isinstance(mapping, ForeignKey) and getattr(prop, "fk_on_source", False) and _class_name(prop) != "Property":
            return prop, mapping.column_name  # a relationship keeping its key on this concept's table
        return prop, getattr(prop, "column_name", None) or name
    return _UndeclaredField(model, concept, name, value), name


def _declare_undeclared(fields):
    for prop in fields:
        prop.declare()


# ----------------------------------------------------------------------
# Nested creations
# ----------------------------------------------------------------------


def _nested_key_value(concept, field, value):
    """The value of a nested creation's key: what a field linking to it stores.

    The load creates the nested entity (with all its fields) before this
    creation's row; the field then holds its key, so the creation must name
    that key.
    """
    target = value._concept
    target_name = str(target._concept_name)
    identity = _identity_fields(target)
    shown = repr(str(field)) + " to a " + target_name + ".new(...)"
    if len(identity) > 1:
        raise ValueError(
            _call(concept) + " sets " + shown + " with a composite identity ("
            + ", ".join(str(f) for f in identity) + ") -- there is no single key to store. Nothing was "
            "written. Create the " + target_name + " in its own define() and link it with "
            + str(field) + "=" + target_name + ".lookup(...)."
        )
    key = get_pk_column(target) if identity else "id"
    key_value = value._properties.get(key)
    if _is_missing(key_value):
        raise ValueError(
            _call(concept) + " sets " + shown + " that gives no value for its key " + repr(str(key))
            + ", so the new " + target_name + " cannot be linked. Nothing was written. Pass " + str(key)
            + "=... to " + target_name + ".new(...)."
        )
    return key_value


def _nested_row_cell(concept, prop, field, value):
    """(row cell, frame wrapper or None) of a nested creation stored in a column of the row."""
    if not getattr(prop, "target_concept_name", None) or not getattr(prop, "is_concept_to_concept", False):
        raise ValueError(
            _call(concept) + " sets " + repr(str(field)) + " to a " + str(value._concept._concept_name)
            + ".new(...), but " + repr(str(field)) + " is not a relationship or a concept-valued property "
            "of " + str(concept._concept_name) + ". Nothing was written. Declare it as one (model.Property(f\"{"
            + str(concept._concept_name) + "} has {" + str(value._concept._concept_name) + ":" + str(field)
            + "}\")), or give the field a plain value."
        )
    key_value = _nested_key_value(concept, field, value)
    wrapper = _wrapper_of(key_value)
    if wrapper is not None:
        return key_value.name, wrapper
    _refuse_unevaluatable_field(key_value, concept._concept_name, field)
    return RenderedSQL(sql_literal(key_value)), None


def _relation_of(wrapper):
    """The name of the relation a frame or table wrapper reads (never one of a frame's columns)."""
    held = getattr(wrapper, "__dict__", {})
    return held.get("_wrapper_name", held.get("name"))


def _one_source(concept, field, held, wrapper):
    """``wrapper``, the source of ``field``, once it is the source the fields before it read, if any."""
    if held is None or held is wrapper or _relation_of(held) == _relation_of(wrapper):
        return wrapper
    raise ValueError(
        _call(concept) + ": " + str(field) + " reads the columns of " + str(_relation_of(wrapper)) + ", and the "
        "fields before it read " + str(_relation_of(held)) + ": the values come from two frames or tables, so "
        "their rows cannot be paired. Nothing was written. Join the frames first (pandas merge) and define from "
        "the joined frame, or load each frame with a define() of its own."
    )


def _refuse_nested_from_another_frame(concept, nested_wrappers, frame_wrapper):
    for field, wrapper in nested_wrappers:
        if frame_wrapper is None or getattr(wrapper, "df", None) is not getattr(frame_wrapper, "df", None):
            raise ValueError(
                _call(concept) + " sets " + repr(str(field)) + " to a creation whose key is a DataFrame "
                "column, but " + str(concept._concept_name) + ".new(...) is not drawn from that same "
                "DataFrame, so its rows cannot be paired with the new entities. Nothing was written. Take "
                "the fields of both creations from one DataFrame."
            )


def _check_union_link(model, concept, prop, value):
    """A lookup or nested creation linked through ``prop`` into a union must be of a member."""
    union = union_target(model, prop)
    if union is None:
        return
    if _is_lookup(value):
        check_union_member_concept(_call(concept), prop, union, value.concept)
    elif _class_name(value) == "EntityCreation":
        check_union_member_concept(_call(concept), prop, union, value._concept)


# ----------------------------------------------------------------------
# Refusals shared by both modes
# ----------------------------------------------------------------------


def _lookup_condition(field_name, field_val):
    return lookup_condition(quote_identifier(field_name), field_val)


def _refuse_unevaluatable_field(value, concept_name, field_name):
    if not isinstance(value, BaseExpression):
        return None
    rendered = str(value)
    shown = "" if rendered.startswith("<") else " (" + rendered + ")"
    raise ValueError(
        str(concept_name) + ".new(" + str(field_name) + "=...) was given a " + type(value).__name__ + shown
        + ", which is not supported as an entity-creation field value. It has to be evaluated against a "
        "query, but this write goes through the bulk literal loader, which would store the TEXT of the "
        "expression rather than its value. Supported field values are plain values (str/int/date/None), "
        "column references, arithmetic, function calls, aggregates, and concept references. Rather than "
        "write the wrong data silently, this refuses."
    )


def _refuse_inline_weighted_binary(concept, join_table_inserts):
    for prop_obj, _value in join_table_inserts:
        has_target = getattr(prop_obj, "target_concept_name", None) is not None
        has_value = (
            getattr(prop_obj, "target_type", None) is not None
            or getattr(prop_obj, "value_type", None) is not None
        )
        if has_target and has_value:
            raise ValueError(
                _call(concept) + " sets " + repr(prop_obj.name) + ", a weighted-binary (2 concepts + 1 value) "
                "relationship -- not supported inline in Concept.new(...) (it needs both a target reference "
                "and a value, and a single field can only carry one). Populate it via a separate "
                "model.define(ref." + str(prop_obj.name) + "(target, value)) call instead."
            )


def _describe_lookup_fields(lookup_fields):
    return ", ".join(str(k) + "=" + repr(v) for k, v in lookup_fields.items())


def _lookup_rows(model, value, answers=None):
    """Up to two (key, concept name, table) rows a literal lookup matches.

    The lookup reads the concept's table and its subtypes' tables: an entity
    created as a subtype lives only in the subtype's table. ``answers`` (a
    ``LookupAnswers``) holds the rows of look-ups read ahead.
    """
    family = concept_family(model, value.concept)
    known = answers.rows(value) if answers is not None else None
    if known is not None:
        tables = dict(family)
        return [(key, name, tables[name]) for key, name in known]
    rows_sql, tagged = family_rows_sql(model, family)
    conditions = [_lookup_condition(k, v) for k, v in value.lookup_fields.items()]
    key_col = quote_identifier(get_pk_column(value.concept))
    held_in = '"__concept"' if tagged else sql_string_literal(family[0][0])
    rows = model.con.execute(
        "SELECT " + key_col + ", " + held_in + " FROM " + rows_sql + " AS __e WHERE "
        + " AND ".join(conditions) + " LIMIT 2"
    ).fetchall()
    tables = dict(family)
    return [(key, name, tables[name]) for key, name in rows]


def _refuse_unresolvable_inline_targets(model, concept, join_table_inserts, answers=None):
    """Probe every lookup-valued bridge field: it must name exactly one row."""
    for prop_obj, value in join_table_inserts:
        if not _is_lookup(value):
            continue
        rows = _lookup_rows(model, value, answers)
        target = str(value.concept._concept_name)
        shown = target + ".lookup(" + _describe_lookup_fields(value.lookup_fields) + ")"
        if not rows or rows[0][0] is None:
            raise ValueError(
                _call(concept) + " sets " + repr(prop_obj.name) + " to " + shown + ", which matches no row. "
                "Nothing was written -- an inline relationship field is refused before any of the entity's "
                "rows are created, so a partially-written entity cannot be left behind. Create the target "
                "first, or correct the lookup."
            )
        if len(rows) > 1:
            raise ValueError(
                _call(concept) + " sets " + repr(prop_obj.name) + " to " + shown + ", which matches several "
                + target + " rows, so the entity to link is ambiguous. Nothing was written. Look the target "
                "up by fields that single out one row, such as its identity (" + target + ".lookup("
                + str(get_pk_column(value.concept)) + "=...))."
                + subtypes_apart_named(model, value.concept, value.lookup_fields)
            )


# ----------------------------------------------------------------------
# Inline bridge rows (one literal entity)
# ----------------------------------------------------------------------


def _inline_bridge_source_id_sql(model, concept, rule, row):
    identity = _identity_fields(concept)
    if not identity and "id" not in rule._properties:
        text = str(uuid.uuid4())
        return sql_string_literal(text), text
    if len(identity) > 1:
        raise ValueError(
            _call(concept) + " sets a bridge-backed relationship, but " + repr(str(concept._concept_name))
            + " has a composite identity (" + ", ".join(str(f) for f in identity) + ") -- there is no single "
            "column to key the join-table row by. Populate the relationship via a separate "
            "model.define(ref.<name>(target)) call instead."
        )
    key = get_pk_column(concept) if identity else "id"
    if key not in row:
        raise ValueError(
            _call(concept) + " sets a bridge-backed relationship, but no value for the identity column '"
            + str(key) + "' was passed to .new(...) -- there is no id to correlate the join-table row against. "
            "Pass " + str(key) + "=... as well, or populate the relationship via a separate "
            "model.define(ref.<name>(target)) call instead."
        )
    if not isinstance(row[key], RenderedSQL):
        raise ValueError(
            _call(concept) + " sets a bridge-backed relationship, but the identity column '" + str(key)
            + "' is not a literal value -- there is no id to correlate the join-table row against. Pass a "
            "literal identity, or populate the relationship via a separate model.define(ref.<name>(target)) "
            "call instead."
        )
    return str(row[key]), None


def _inline_bridge_target_sql(model, concept, prop_obj, val, is_value_bridge, answers=None):
    if _is_lookup(val):
        known = answers.rows(val) if answers is not None else None
        if known is not None and len(known) == 1 and type(known[0][0]) in (int, str):
            return sql_literal(known[0][0])  # the key of the one row it matches, read ahead
        conditions = [_lookup_condition(k, v) for k, v in val.lookup_fields.items()]
        rows_sql, tagged = family_rows_sql(model, concept_family(model, val.concept))
        # One row per entity of the target's tables (an entity stored in two of them is one).
        table = rows_sql if tagged else quote_identifier(val.concept.table_name)
        return (
            "(SELECT " + quote_identifier(get_pk_column(val.concept)) + " FROM "
            + table + " AS __e WHERE " + " AND ".join(conditions) + ")"
        )
    if is_value_bridge:
        _refuse_unevaluatable_field(val, concept._concept_name, prop_obj.name)
        return sql_literal(val)
    if _class_name(val) == "EntityCreation":
        target = val._concept
        target_name = str(target._concept_name)
        target_identity = _identity_fields(target)
        if len(target_identity) > 1:
            raise ValueError(
                _call(concept) + " sets " + repr(prop_obj.name) + " to a " + target_name + ".new(...) with a "
                "composite identity -- there is no single column to write into the join table. Populate the "
                "relationship via a separate model.define(ref." + str(prop_obj.name) + "(target)) call instead."
            )
        key = get_pk_column(target) if target_identity else "id"
        identity_value = val._properties.get(key)
        if identity_value is None or _wrapper_of(identity_value) is not None:
            raise ValueError(
                _call(concept) + " sets " + repr(prop_obj.name) + " to a " + target_name + ".new(...) with no "
                "literal '" + str(key) + "' -- there is no id to write into the join table. Pass an explicit "
                "identity to that .new(...), or populate the relationship via a separate model.define(ref."
                + str(prop_obj.name) + "(target)) call instead."
            )
        _refuse_unevaluatable_field(identity_value, concept._concept_name, prop_obj.name)
        return sql_literal(identity_value)
    if val is None or isinstance(val, (str, int, float, bool)):
        return sql_literal(val)
    raise ValueError(
        _call(concept) + " sets " + repr(prop_obj.name) + ", a bridge-backed relationship, to a "
        + type(val).__name__ + " -- not a value this can write into the join table. Use " + str(prop_obj.name)
        + "=Target.lookup(...), a literal identity, or populate the relationship via a separate "
        "model.define(ref." + str(prop_obj.name) + "(target)) call instead."
    )


def _bridge_mapping(prop_obj, concept):
    if hasattr(prop_obj, "bridge_for"):
        return prop_obj.bridge_for(concept._concept_name)
    return prop_obj.mapped_to


def _target_key_type(model, prop_obj, mapping, is_value_bridge, qualified):
    """(target concept or None, SQL type of the bridge's second column)."""
    if is_value_bridge:
        sql_type = resolve_sql_type(getattr(prop_obj, "target_type", None))
        validate_sql_type_name(sql_type, context=str(mapping.table_name) + "." + str(mapping.target_key))
        return None, sql_type
    target = concepts_by_name(model)[prop_obj.target_concept_name]
    return target, ("VARCHAR" if qualified else _resolve_concept_identity_sql_type(target))


def _create_bridge_sql(table, src_col, src_type, tgt_col, tgt_type):
    return (
        "CREATE TABLE IF NOT EXISTS " + table + " (" + src_col + " " + src_type + ", " + tgt_col + " "
        + tgt_type + ", PRIMARY KEY (" + src_col + ", " + tgt_col + "));"
    )


def _pending_key_matches(pending_rows, target, key, literal):
    for row in (pending_rows or {}).get(target, ()):
        cell = row.get(key)
        if isinstance(cell, RenderedSQL) and str(cell) == literal:
            return True
    return False


def _refuse_orphan_literal_key(model, concept, prop_obj, target, val, target_sql, pending_rows):
    """A literal target key must name an existing entity (or one this load creates).

    Returns the name of the concept whose table holds the entity (the target
    or one of its subtypes).
    """
    key = get_pk_column(target)
    if _pending_key_matches(pending_rows, target, key, target_sql):
        return str(target._concept_name)
    key_type = validate_sql_type_name(_resolve_concept_identity_sql_type(target), context="key of " + str(target.table_name))
    family = concept_family(model, target)
    rows_sql, tagged = family_rows_sql(model, family)
    held_in = '"__concept"' if tagged else sql_string_literal(family[0][0])
    found = model.con.execute(
        "SELECT " + held_in + " FROM " + rows_sql + " AS __e WHERE " + quote_identifier(key)
        + " = TRY_CAST(" + target_sql + " AS " + key_type + ") LIMIT 2"
    ).fetchall()
    if len(found) > 1:
        name = str(target._concept_name)
        raise ValueError(
            _call(concept) + " sets " + repr(prop_obj.name) + " to " + repr(val) + ", which matches "
            "several " + name + " rows (in the tables of " + ", ".join(sorted({r[0] for r in found}))
            + "), so the entity to link is ambiguous. Nothing was written. Pass " + str(prop_obj.name)
            + "=<Subtype>.lookup(...) naming the one meant."
        )
    row = found[0] if found else None
    if row is not None:
        return row[0]
    if row is None:
        name = str(target._concept_name)
        raise ValueError(
            _call(concept) + " sets " + repr(prop_obj.name) + " to " + repr(val) + ", which matches no "
            + name + " row. Nothing was written -- the join-table row would point at nothing. Create that "
            + name + " first, or pass " + str(prop_obj.name) + "=" + name + ".lookup(...) naming an existing one."
        )


def _pending_key_in_union(pending_rows, union, literal):
    """Whether a member entity with this key is among the rows this load creates."""
    for concept, rows in (pending_rows or {}).items():
        name = getattr(concept, "_concept_name", None)
        if name not in union._union_members:
            continue
        key = union._union_members[name][1]
        if any(isinstance(r.get(key), RenderedSQL) and str(r.get(key)) == literal for r in rows):
            return True
    return False


def _union_holder(model, union, val):
    """The member concept holding the key ``val`` (None when only a pending row has it)."""
    found = first_row(model.con.execute(
        "SELECT concept_type FROM " + quote_identifier(union.table_name) + " WHERE id = CAST(? AS VARCHAR) LIMIT 1",
        [val],
    ))
    return found[0] if found else None


def _plan_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql, pending_rows=None, answers=None):
    """The call's bridge rows (``_BridgeRow``), every field checked before any is written."""
    rows = []
    for prop_obj, val in join_table_inserts:
        if _is_missing(val):
            continue  # a missing value is no link
        mapping = _bridge_mapping(prop_obj, concept)
        tbl, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
        table, src_col, tgt_col = quote_identifier(tbl), quote_identifier(src_key), quote_identifier(tgt_key)
        src_qualified = bool(getattr(mapping, "source_qualified", False))
        tgt_qualified = bool(getattr(mapping, "target_qualified", False))
        src_type = "VARCHAR" if src_qualified else _resolve_concept_identity_sql_type(concept)
        is_value_bridge = bool(getattr(prop_obj, "is_primitive_valued", False))
        target, tgt_type = _target_key_type(model, prop_obj, mapping, is_value_bridge, tgt_qualified)
        target_sql = _inline_bridge_target_sql(model, concept, prop_obj, val, is_value_bridge, answers)
        holder = None
        union = None if is_value_bridge else union_target(model, prop_obj)
        if union is not None and isinstance(val, (str, int, float, bool)):
            missing = model.con.execute(union_keys_missing_sql(union, target_sql, "(SELECT 1) AS __one")).fetchall()
            if missing and not _pending_key_in_union(pending_rows, union, target_sql):
                refuse_non_member(_call(concept), prop_obj, union, "the key " + repr(val) + " (held by none of them)")
            holder = _union_holder(model, union, val)
        elif not is_value_bridge and isinstance(val, (str, int, float, bool)):
            holder = _refuse_orphan_literal_key(model, concept, prop_obj, target, val, target_sql, pending_rows)
        source_key_sql = bridge_endpoint_key_sql(source_id_sql, concept._concept_name, src_qualified)
        if is_value_bridge:
            target_key_sql = target_sql
        else:
            qualifier = holder or target._concept_name
            if _class_name(val) == "EntityCreation":
                qualifier = val._concept._concept_name
            val_concept = getattr(val, "concept", None) if _is_lookup(val) else None
            if val_concept is not None and getattr(val_concept, "_concept_name", None):
                qualifier = val_concept._concept_name
                found = _lookup_rows(model, val, answers)
                if len(found) == 1:
                    qualifier = found[0][1]  # the subtype whose table holds the entity
            target_key_sql = bridge_endpoint_key_sql(target_sql, qualifier, tgt_qualified)
        rows.append(_BridgeRow(
            _create_bridge_sql(table, src_col, src_type, tgt_col, tgt_type),
            "INSERT OR IGNORE INTO " + table + " (" + src_col + ", " + tgt_col + ") VALUES ",
            "(" + source_key_sql + ", " + target_key_sql + ")",
            None if is_value_bridge else (tbl, src_key, tgt_key, source_key_sql, target_key_sql),
        ))
    return rows


class _BridgeRow(tuple):
    """One bridge row of a literal creation: the table's CREATE, the INSERT's head, the row's values and,
    for a link between entities, the edge ``(table, source column, target column, source key, target key)``."""

    __slots__ = ()

    def __new__(cls, create, insert_head, values, edge):
        return tuple.__new__(cls, (create, insert_head, values, edge))


# Rows per written statement: one statement for the common sizes, a text DuckDB parses quickly for the rest.
_BRIDGE_ROWS_PER_STATEMENT = 1000


class BridgeRowBatch:
    """The bridge rows of one define()'s literal creations, written together.

    Each creation's rows are planned, and every field of it checked, when the
    creation is read; the rows are written by ``write`` in one INSERT per
    bridge table (DuckDB casts each value of an INSERT's VALUES list to its
    column's type, as it does a single row's), and the edge cache is told of
    them in one statement per table and direction, which waits, like every
    edge-cache statement of a load, until the load commits. The loader writes
    the batch before the load's next step of any other kind, so the order of
    writes across kinds of facts is the order of the facts.
    """

    def __init__(self):
        self._creates = {}
        self._rows = {}
        self._edges = {}
        # What the creations' look-ups match, where the load could read it ahead.
        self.answers = LookupAnswers()

    def add(self, rows):
        for create, insert_head, values, edge in rows:
            self._creates.setdefault(create, None)
            self._rows.setdefault(insert_head, []).append(values)
            if edge is not None:
                tbl, src_key, tgt_key, source_sql, target_sql = edge
                self._edges.setdefault((tbl, src_key, tgt_key), []).append((source_sql, target_sql))
                self._edges.setdefault((tbl, tgt_key, src_key), []).append((target_sql, source_sql))

    def write(self, model):
        creates, rows, edges = self._creates, self._rows, self._edges
        self._creates, self._rows, self._edges = {}, {}, {}
        for sql in creates:
            model.con.execute(sql)
        for head, values in rows.items():
            for chunk in _chunks(values):
                model.con.execute(head + ", ".join(chunk) + ";")
        for (tbl, first_key, second_key), pairs in edges.items():
            texts = [(_literal_text(first), _literal_text(second)) for first, second in pairs]
            if all(first is not None and second is not None for first, second in texts):
                # Every key is a plain literal: its text travels as a parameter, not as SQL to bind.
                sync_edge_cache(
                    model,
                    "SELECT sovra_add_edge(?, ?, ?, __e.__a, __e.__b) FROM (SELECT unnest(?::VARCHAR[]) AS __a, "
                    "unnest(?::VARCHAR[]) AS __b) AS __e;",
                    (tbl, first_key, second_key, [first for first, _ in texts], [second for _, second in texts]),
                )
                continue
            for chunk in _chunks(pairs):
                listed = ", ".join(
                    "(CAST((" + first + ") AS VARCHAR), CAST((" + second + ") AS VARCHAR))" for first, second in chunk
                )
                sync_edge_cache(
                    model,
                    "SELECT sovra_add_edge(?, ?, ?, __e.__a, __e.__b) FROM (VALUES " + listed + ") AS __e(__a, __b);",
                    (tbl, first_key, second_key),
                )


def _literal_text(sql):
    """The text ``CAST((sql) AS VARCHAR)`` gives for a whole-number or text literal ``sql``; None for other SQL."""
    if _WHOLE_NUMBER.fullmatch(sql):
        return str(int(sql))
    if _TEXT_LITERAL.fullmatch(sql):
        return sql[1:-1].replace("''", "'")
    return None


_WHOLE_NUMBER = re.compile(r"-?[0-9]{1,18}")
_TEXT_LITERAL = re.compile(r"'(?:[^']|'')*'")


def _chunks(items):
    for start in range(0, len(items), _BRIDGE_ROWS_PER_STATEMENT):
        yield items[start:start + _BRIDGE_ROWS_PER_STATEMENT]


def _run_plans(model, plans):
    for statements, syncs in plans:
        for sql in statements:
            model.con.execute(sql)
        for sql, params in syncs:
            sync_edge_cache(model, sql, params)


# ----------------------------------------------------------------------
# Bulk bridge rows (from a frame)
# ----------------------------------------------------------------------


def _source_key_expr(concept, rule, row):
    """SQL of the bridge's source end for every frame row."""
    key = get_pk_column(concept)
    given = rule._properties.get(key)
    if given is not None and _wrapper_of(given) is not None and hasattr(given, "name"):
        return quote_identifier(given.name)
    cell = row.get(key)
    if isinstance(cell, RenderedSQL) and str(cell) != "NULL":
        return str(cell)
    return quote_identifier(key)


def _target_frame_column(val):
    if _class_name(val) == "EntityCreation":
        return val  # resolved by the caller, which knows the field
    if _is_lookup(val):
        first = next(iter(val.lookup_fields.values()))
        return first.name if hasattr(first, "name") and not isinstance(first, str) else str(first)
    if _wrapper_of(val) is not None:
        return val.name
    return str(val)


def _plan_bulk_bridge_rows(model, concept, rule, row, frame_wrapper, join_table_inserts):
    """Every statement of a frame-driven creation's bridge rows, checked before any runs."""
    frame = frame_wrapper.df
    view = _frame_view_name(frame)
    model.con.register(view, frame_scan(frame))
    source_expr_base = _source_key_expr(concept, rule, row)
    plans = []
    for prop_obj, val in join_table_inserts:
        mapping = _bridge_mapping(prop_obj, concept)
        tbl, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
        table, src_col, tgt_col = quote_identifier(tbl), quote_identifier(src_key), quote_identifier(tgt_key)
        is_value_bridge = bool(getattr(prop_obj, "is_primitive_valued", False))
        target = None if is_value_bridge else concepts_by_name(model)[prop_obj.target_concept_name]
        src_type = _resolve_concept_identity_sql_type(concept)
        if is_value_bridge:
            tgt_type = resolve_sql_type(getattr(prop_obj, "target_type", None))
            validate_sql_type_name(tgt_type, context=str(tbl) + "." + str(tgt_key))
        else:
            tgt_type = _resolve_concept_identity_sql_type(target)
        nested = _class_name(val) == "EntityCreation"
        if nested:
            # The nested entities are created from the same frame rows in this load.
            key_value = _nested_key_value(concept, prop_obj.name, val)
            if _wrapper_of(key_value) is None:
                raise ValueError(
                    _call(concept) + " sets " + repr(str(prop_obj.name)) + " to a " + str(val._concept._concept_name)
                    + ".new(...) with one literal key while the new entities come from DataFrame rows. Nothing "
                    "was written. Give that key as a column of the same DataFrame, or create the "
                    + str(val._concept._concept_name) + " on its own and link it with " + str(prop_obj.name) + "="
                    + str(val._concept._concept_name) + ".lookup(...)."
                )
            _refuse_nested_from_another_frame(concept, [(prop_obj.name, _wrapper_of(key_value))], frame_wrapper)
            target_frame_col = key_value.name
        else:
            target_frame_col = _target_frame_column(val)
        tgt_frame_sql = quote_identifier(target_frame_col)
        target_tagged = False

        if target is not None and not nested:
            target_key = get_pk_column(target)
            lookup_fields = getattr(val, "lookup_fields", None) if _class_name(val) == "ConceptReference" else None
            if lookup_fields and target_key not in lookup_fields:
                first_field = next(iter(lookup_fields))
                name = str(target._concept_name)
                raise ValueError(
                    _call(concept) + " sets " + repr(prop_obj.name) + " from " + name + ".lookup("
                    + str(first_field) + "=...), but " + name + " is identified by " + repr(target_key)
                    + ". A bulk relationship load resolves the target by its identity column, so the lookup "
                    "has to name it -- use " + name + ".lookup(" + str(target_key) + "=...), or look the rows "
                    "up yourself and pass the identity values."
                )
            family = concept_family(model, target)
            target_rows_sql, target_tagged = family_rows_sql(model, family)
            if target_tagged:
                # The key may lie in a subtype's table; it must lie in exactly one.
                found = model.con.execute(
                    "SELECT * FROM (SELECT DISTINCT t." + tgt_frame_sql + ", (SELECT count(*) FROM "
                    + target_rows_sql + " AS x WHERE x." + quote_identifier(target_key) + " = t."
                    + tgt_frame_sql + ") AS __n FROM " + view + " AS t WHERE t." + tgt_frame_sql
                    + " IS NOT NULL) WHERE __n <> 1 ORDER BY ALL LIMIT 5"
                ).fetchall()
                several = [r for r in found if r[1] > 1]
                if several and len(several) == len(found):
                    name = str(target._concept_name)
                    raise ValueError(
                        _call(concept) + " sets " + repr(prop_obj.name) + " from column "
                        + repr(target_frame_col) + ", whose value(s) " + ", ".join(repr(r[0]) for r in several)
                        + " match several " + name + " rows (in the tables of " + name + " and its "
                        "subtypes), so the entities to link are ambiguous. Nothing was written. Give "
                        "keys that name one entity each."
                    )
                orphans = [r for r in found if r[1] == 0]
            else:
                orphans = model.con.execute(
                    "SELECT DISTINCT t." + tgt_frame_sql + " FROM " + view + " AS t WHERE t." + tgt_frame_sql
                    + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + quote_identifier(target.table_name)
                    + " AS x WHERE x." + quote_identifier(target_key) + " = t." + tgt_frame_sql + ") LIMIT 5"
                ).fetchall()
            if orphans and getattr(target, "_is_concept_union", False):
                refuse_non_member(
                    _call(concept), prop_obj, target, "the key(s) " + ", ".join(repr(r[0]) for r in orphans)
                    + " of column " + repr(target_frame_col) + " (held by none of them)"
                )
            if orphans:
                name = str(target._concept_name)
                raise ValueError(
                    _call(concept) + " sets " + repr(prop_obj.name) + " from column " + repr(target_frame_col)
                    + ", which contains value(s) matching no " + name + " row: "
                    + ", ".join(repr(r[0]) for r in orphans) + ". Writing them would leave " + repr(tbl)
                    + " holding rows that point at nothing. Create those " + name + " rows first, or drop "
                    "them from the frame."
                )

        src_qualified = bool(getattr(mapping, "source_qualified", False))
        tgt_qualified = bool(getattr(mapping, "target_qualified", False))
        if src_qualified:
            src_type = "VARCHAR"
        if tgt_qualified and not is_value_bridge:
            tgt_type = "VARCHAR"
        source_expr = bridge_endpoint_key_sql(source_expr_base, concept._concept_name, src_qualified)
        if is_value_bridge:
            target_expr = tgt_frame_sql
        elif tgt_qualified and target_tagged:
            # Qualified by the concept whose table holds each target.
            target_expr = (
                "(SELECT concat(x.\"__concept\", ':', x." + quote_identifier(target_key) + ") FROM "
                + target_rows_sql + " AS x WHERE x." + quote_identifier(target_key) + " = " + view + "."
                + tgt_frame_sql + ")"
            )
        else:
            holder = val._concept if nested else target
            target_expr = bridge_endpoint_key_sql(tgt_frame_sql, holder._concept_name, tgt_qualified)
        statements = [
            _create_bridge_sql(table, src_col, src_type, tgt_col, tgt_type),
            "INSERT OR IGNORE INTO " + table + " (" + src_col + ", " + tgt_col + ") SELECT " + source_expr
            + ", " + target_expr + " FROM " + view + " WHERE " + tgt_frame_sql + " IS NOT NULL;",
        ]
        syncs = []
        if not is_value_bridge:
            tail = " FROM " + view + " WHERE " + tgt_frame_sql + " IS NOT NULL"
            syncs.append((
                "SELECT sovra_add_edge(?, ?, ?, CAST((" + source_expr + ") AS VARCHAR), CAST((" + target_expr
                + ") AS VARCHAR))" + tail,
                (tbl, src_key, tgt_key),
            ))
            syncs.append((
                "SELECT sovra_add_edge(?, ?, ?, CAST((" + target_expr + ") AS VARCHAR), CAST((" + source_expr
                + ") AS VARCHAR))" + tail,
                (tbl, tgt_key, src_key),
            ))
        plans.append((statements, syncs))
    return plans


# ----------------------------------------------------------------------
# Concept-sourced creation
# ----------------------------------------------------------------------


def _concept_source(fields):
    for value in fields.values():
        if _class_name(value) == "Concept":
            return value
        if _class_name(value) == "PropertyReference" and _class_name(value.concept_ref) == "Concept":
            return value.concept_ref
    return None


def _refuse_ambiguous_concept_value(model, concept, field, value):
    """An uncorrelated concept value must stand for exactly one entity."""
    count = first_row(model.con.execute("SELECT count(*) FROM " + quote_identifier(value.table_name)))[0]
    if count == 1:
        return
    name = str(value._concept_name)
    held = "no rows" if count == 0 else str(count) + " rows"
    raise ValueError(
        _call(concept) + " sets " + repr(str(field)) + " to " + name + ", whose table holds " + held
        + ", so there is no single " + name + " entity to store in every new row. Nothing was written. "
        "Make " + name + " the concept the new rows are drawn from, or set " + str(field) + "="
        + name + ".lookup(...) in a separate define()."
    )


def _sourced_select_expr(model, concept, source, field, value):
    source_table = quote_identifier(source.table_name)
    cls = _class_name(value)
    if cls == "Concept":
        key = quote_identifier(get_pk_column(value))
        if value.table_name == source.table_name:
            return source_table + "." + key
        _refuse_ambiguous_concept_value(model, concept, field, value)
        return "(SELECT " + key + " FROM " + quote_identifier(value.table_name) + ")"
    if (
        cls == "PropertyReference"
        and _class_name(value.concept_ref) == "Concept"
        and value.concept_ref.table_name == source.table_name
    ):
        prop = value.prop_obj
        column = getattr(prop, "column_name", None) if prop is not None else None
        return source_table + "." + quote_identifier(column or value.name)
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return sql_string_literal(value)
    _refuse_unevaluatable_field(value, concept._concept_name, field)
    return sql_literal(value)


def _create_from_concept(model, concept, fields, source):
    target_cols = []
    select_exprs = []
    undeclared = []
    for field, value in fields.items():
        prop, column = _field_object(model, concept, field, value)
        if isinstance(getattr(prop, "mapped_to", None), JoinTable):
            raise ValueError(
                _call(concept) + " sets " + repr(str(field)) + ", a bridge-backed relationship, while drawing "
                "the new rows from " + str(source._concept_name) + " -- a creation drawn from another concept "
                "writes table columns only, and this field has none. Populate the relationship via a separate "
                "model.define(ref." + str(field) + "(target)) call instead."
            )
        if isinstance(prop, _UndeclaredField):
            undeclared.append(prop)
        target_cols.append(quote_identifier(column))
        select_exprs.append(_sourced_select_expr(model, concept, source, field, value))
    _declare_undeclared(undeclared)
    _refuse_missing_columns(model, concept, target_cols)
    if has_writable_id_column(model, concept.table_name) and '"id"' not in target_cols:
        target_cols.append('"id"')
        select_exprs.append(GeneratedId(model, concept, _call(concept)).per_row_sql())
    model.con.execute(
        "INSERT OR IGNORE INTO " + quote_identifier(concept.table_name) + " (" + ", ".join(target_cols)
        + ") SELECT " + ", ".join(select_exprs) + " FROM " + quote_identifier(source.table_name) + ";"
    )


# ----------------------------------------------------------------------
# Row creation
# ----------------------------------------------------------------------


def _refuse_bulk_bridge_without_identity(concept, rule, join_table_inserts):
    names = sorted({str(prop_obj.name) for prop_obj, _ in join_table_inserts})
    concept_name = str(concept._concept_name)
    raise ValueError(
        "model.define(" + concept_name + ".new(...)) sets '" + ", ".join(names) + "', a many-to-many "
        "(JoinTable-mapped) relationship, but '" + concept_name + "' has no identify_by and no explicit id "
        "was passed to .new(...) -- there's no stable id to correlate the join-table row against on this "
        "build for a bulk (DataFrame-driven) load. Either give the concept an identify_by (and pass matching "
        "values to .new(...)), pass an explicit id=... column yourself, or populate the relationship via a "
        "separate model.define(ref." + names[0] + "(target)) call instead."
    )


def _create_row(model, rule, concept, concept_df, concept_literal_rows, bridge_rows):
    row = {}
    join_table_inserts = []
    df_wrapper = None
    undeclared = []
    nested_wrappers = []
    for field, value in rule._properties.items():
        prop, column = _field_object(model, concept, field, value)
        _check_union_link(model, concept, prop, value)
        if isinstance(getattr(prop, "mapped_to", None), JoinTable):
            join_table_inserts.append((prop, value))
            continue
        if isinstance(prop, _UndeclaredField):
            undeclared.append(prop)
        if type(value) is tuple and not value:
            value = True
        if _class_name(value) == "EntityCreation":
            row[column], wrapper = _nested_row_cell(concept, prop, field, value)
            if wrapper is not None:
                nested_wrappers.append((field, wrapper))
            continue
        if _is_lookup(value):
            row[column] = value
            wrapper = _lookup_frame_wrapper(value)
            if wrapper is not None:
                df_wrapper = _one_source(concept, field, df_wrapper, wrapper)
            continue
        wrapper = _wrapper_of(value)
        if wrapper is not None:
            df_wrapper = _one_source(concept, field, df_wrapper, wrapper)
            row[column] = value.name
            continue
        _refuse_unevaluatable_field(value, concept._concept_name, column)
        if not getattr(prop, "is_concept_to_concept", False):
            refuse_unfit_value(getattr(prop, "target_type", None), value, _call(concept), field)
        row[column] = LiteralValue(value)

    _refuse_nested_from_another_frame(concept, nested_wrappers, df_wrapper)

    bridge_wrapper = None
    for _prop, value in join_table_inserts:
        wrapper = _wrapper_of(value) if not _is_lookup(value) else _lookup_frame_wrapper(value)
        if wrapper is not None:
            bridge_wrapper = wrapper
            break
    is_bulk = df_wrapper is not None or bridge_wrapper is not None

    if (
        join_table_inserts
        and not _identity_fields(concept)
        and "id" not in rule._properties
        and is_bulk
    ):
        _refuse_bulk_bridge_without_identity(concept, rule, join_table_inserts)

    plans = []
    inline_rows = []
    if join_table_inserts and not is_bulk:
        _refuse_inline_weighted_binary(concept, join_table_inserts)
        _refuse_unresolvable_inline_targets(model, concept, join_table_inserts, bridge_rows.answers)
        source_id_sql, generated_id = _inline_bridge_source_id_sql(model, concept, rule, row)
        if generated_id is not None:
            row["id"] = RenderedSQL(sql_string_literal(generated_id))
        inline_rows = _plan_inline_bridge_rows(
            model, concept, join_table_inserts, source_id_sql, pending_rows=concept_literal_rows,
            answers=bridge_rows.answers,
        )
    elif join_table_inserts:
        frame_wrapper = df_wrapper if df_wrapper is not None else bridge_wrapper
        if getattr(frame_wrapper, "df", None) is None:
            raise ValueError(
                _call(concept) + " sets a bridge-backed relationship from a column of a table wrapper; bridge "
                "rows are written from DataFrame columns only. Load the table with model.data(...) or "
                "model.Table(...) first, or populate the relationship via a separate model.define(ref.<name>(target)) "
                "call instead."
            )
        plans = _plan_bulk_bridge_rows(model, concept, rule, row, frame_wrapper, join_table_inserts)

    # Everything is checked: from here on the creation writes.
    _declare_undeclared(undeclared)
    if df_wrapper is not None:
        held = concept_df.get(concept)
        if held is not None and held is not df_wrapper and concept_literal_rows.get(concept):
            # The concept's rows so far read another frame: they are written from it now, before this
            # creation's rows make this frame the concept's source (they would be read from this one).
            _execute_concept_insertions(model, {concept: held}, {concept: concept_literal_rows.pop(concept)})
        concept_df[concept] = df_wrapper
    if plans:
        bridge_rows.write(model)
        _run_plans(model, plans)
    bridge_rows.add(inline_rows)
    rows = concept_literal_rows.setdefault(concept, [])
    if df_wrapper is None and _merged_into_held_row(concept, rows, row):
        return
    rows.append(row)


def _same_cell(one, other):
    """Whether two row cells give a column one value: the same literal, or look-ups of one concept by
    the same literal values."""
    if isinstance(one, RenderedSQL) and isinstance(other, RenderedSQL):
        return str(one) == str(other)
    if _is_lookup(one) and _is_lookup(other):
        mine, theirs = one.__dict__.get("lookup_fields") or {}, other.__dict__.get("lookup_fields") or {}
        return (one.__dict__.get("concept") is other.__dict__.get("concept") and list(mine) == list(theirs)
                and all(isinstance(v, (str, int, float, bool)) and type(v) is type(theirs[k]) and v == theirs[k]
                        for k, v in mine.items()))
    return False


def _merged_into_held_row(concept, rows, row):
    """Merge ``row`` into a row of ``rows`` given the same key by literal values (two creations of one
    entity in one define()): the fields the earlier one leaves out are taken from this one. False when no
    such row is held, or when the two give one field different values (the first is kept then, as the
    key's table keeps its first row)."""
    members = getattr(concept, "properties", None) or {}
    keys = [getattr(members.get(field), "column_name", None) or str(field) for field in _identity_fields(concept)]
    if not keys or not all(isinstance(row.get(key), LiteralValue) for key in keys):
        return False
    for held in rows:
        if not all(isinstance(held.get(key), LiteralValue) and str(held[key]) == str(row[key]) for key in keys):
            continue
        if any(column in held and not _same_cell(held[column], cell) for column, cell in row.items()):
            return False
        for column, cell in row.items():
            held.setdefault(column, cell)
        return True
    return False


def _load_entity_creation(model, rule, concept_df, concept_literal_rows, bridge_rows):
    """Load one ``Concept.new(...)`` of a define() of facts; its literal bridge rows join ``bridge_rows``
    (a ``BridgeRowBatch``), which the caller writes."""
    concept = get_concept_class(rule)
    source = _concept_source(rule._properties)
    if source is not None:
        bridge_rows.write(model)
        _create_from_concept(model, concept, rule._properties, source)
        return None
    _create_row(model, rule, concept, concept_df, concept_literal_rows, bridge_rows)
    return None


def bridge_lookups(model, creation):
    """The literal look-ups of a row creation's bridge-stored fields; None when the creation may write
    entity rows while it is read (it draws from a concept or a frame)."""
    concept = get_concept_class(creation)
    fields = creation._properties
    if _concept_source(fields) is not None:
        return None
    found = []
    for field, value in fields.items():
        if _wrapper_of(value) is not None or (_is_lookup(value) and _lookup_frame_wrapper(value) is not None):
            return None
        if _class_name(value) == "EntityCreation":
            return None
        prop, _column = _field_object(model, concept, field, value)
        if _is_lookup(value) and isinstance(getattr(prop, "mapped_to", None), JoinTable):
            found.append(value)
    return found
