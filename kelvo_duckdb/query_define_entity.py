"""Filter-less define() of an entity creation: ``Concept.new(...)`` over the model's data.

All keyword values are evaluated by one query; every result row becomes
one new entity of the concept. Plain properties, concept-valued properties
and relationships kept in a key column of the new row are columns of the
insert; concept-to-concept relationships kept in a bridge get one bridge
row per entity (the concept's own bridge, so a subtype's entities land in
the subtype's bridge); relationships to plain values get rows of their
value bridge; a foreign key kept on the target's table is set there.

The new entity's key is generated (a random UUID) when the concept has no
identity of its own and the call gives no ``id``; otherwise it is the value
given for the key column or the identity fields. A call whose new entities
would have no known key is refused before anything is written, so no row
is stored under a guessed key. Missing values are written as NULL; a row
whose key is missing is skipped.
"""

from __future__ import annotations

import uuid

from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.composite_key import COMPOSITE_KEY_SEPARATOR
from kelvo_duckdb.loader_helpers import get_concept_class, has_writable_id_column, quote_identifier
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.query_define_rows import (
    call_rows,
    create_edge_table,
    insert_rows,
    is_concept_like,
    key_text,
    stored_key,
    update_rows,
)
import kelvo_duckdb.log as log
from kelvo_duckdb.concept_schema import _resolve_concept_identity_sql_type
from kelvo_duckdb.compiler.path_rewrite import resolve_edge_fields
from kelvo_duckdb.loader_property import _foreign_key_on_source
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.property import Property


__all__ = ["apply_entity_creation"]

_ID_PROBE = (
    "SELECT data_type, column_default FROM duckdb_columns() WHERE table_name = ? "
    "AND lower(column_name) = 'id' AND database_name = current_database() AND schema_name = current_schema()"
)


def _can_make_id(model, table):
    """Whether this writer may fill the table's "id" column with a fresh UUID text."""
    if has_writable_id_column(model, table):
        return True
    rows = model.con.execute(_ID_PROBE, [table]).fetchall()
    if not rows:
        return False
    data_type, default = rows[0]
    return str(data_type).upper() in ("VARCHAR", "UUID") and "uuid()" in str(default or "").lower()


def _composite_key(values):
    """The generated identity text of a composite-key entity, as its table computes it."""
    parts = []
    for v in values:
        text = str(v).lower() if isinstance(v, bool) else str(v)
        parts.append(text.replace("\\", "\\\\").replace("_", "\\_"))
    return COMPOSITE_KEY_SEPARATOR.join(parts)


def _target_concept(model, prop, value):
    if is_concept_like(value):
        return get_concept_class(value)
    return concepts_by_name(model).get(getattr(prop, "target_concept_name", None))


def _pk_sql_type(concept):
    return _resolve_concept_identity_sql_type(concept) if concept is not None else "VARCHAR"


def apply_entity_creation(self, cons):
    """Create one entity of ``cons._concept`` per row of its keyword values."""
    model = self.model
    concept = cons._concept
    name = concept._concept_name
    call = name + ".new(...) in a define() without filters"
    fields = cons._properties
    scheme = list(concept.get_identity_scheme())
    pk = get_pk_column(concept)
    generate_id = "id" not in fields and not scheme and _can_make_id(model, concept.table_name)

    parts = []          # (is key, value) per keyword, in keyword order
    columns = []        # columns of the entity insert
    column_parts = []   # position in ``parts`` of each column's value
    edges = []          # (relation, part position, target concept): bridge rows
    values = []         # (relation, value bridge, part position): value bridge rows
    target_keys = []    # (relation, foreign key, part position, target concept): keys on the target
    for k, val in fields.items():
        prop = concept.properties.get(k)
        if prop is None:
            prop = Property(model, "{Concept:" + name + "} has {Primitive:String:" + k + "}")
            concept.properties[k] = prop
        concept_to_concept = bool(getattr(prop, "is_concept_to_concept", False))
        pos = len(parts)
        parts.append((concept_to_concept or is_concept_like(val), val))
        relationship = type(prop).__name__ == "Relationship"
        mapping = prop.bridge_for(name) if hasattr(prop, "bridge_for") else getattr(prop, "mapped_to", None)
        if relationship and concept_to_concept and not isinstance(mapping, ForeignKey):
            edges.append((prop, pos, _target_concept(model, prop, val)))
        elif relationship and concept_to_concept and not _foreign_key_on_source(prop, name):
            target_keys.append((prop, mapping, pos, _target_concept(model, prop, val)))
        elif relationship and getattr(prop, "is_primitive_valued", False) and isinstance(mapping, JoinTable):
            if getattr(mapping, "index_keys", None):
                raise ValueError(
                    call + ": " + repr(k) + " is indexed, so one value per entity cannot fill it. "
                    "Nothing was written; write its facts with model.define(...)."
                )
            values.append((prop, mapping, pos))
        elif isinstance(mapping, ForeignKey):
            columns.append(mapping.column_name)
            column_parts.append(pos)
        else:
            columns.append(getattr(prop, "column_name", None) or k)
            column_parts.append(pos)

    lowered = [str(c).lower() for c in columns]
    key_pos = composite = None
    if not generate_id:
        if str(pk).lower() in lowered:
            key_pos = column_parts[lowered.index(str(pk).lower())]
        elif len(scheme) > 1 and all(f in fields for f in scheme):
            keys = list(fields)
            composite = [keys.index(f) for f in scheme]
        elif scheme or edges or values or target_keys or not columns:
            wanted = ", ".join(repr(f) for f in (scheme or [pk]))
            raise ValueError(
                call + ": the new " + name + " entities would have no known key (give "
                + wanted + " in .new(...)), so they could not be stored or linked. Nothing was "
                "written; pass the whole key, e.g. " + name + ".new("
                + ", ".join(str(f) + "=..." for f in (scheme or [pk])) + ")."
            )

    rows = call_rows(self, call, parts)
    if generate_id:
        columns.insert(0, "id")

    entity_rows = []
    links = []  # (entity key, row) of every new entity with a known key
    for row in rows:
        if generate_id:
            key = str(uuid.uuid4())
        elif key_pos is not None:
            key = key_text(row[key_pos])
            if key is None:
                continue
        elif composite is not None:
            if any(row[i] is None for i in composite):
                continue
            key = _composite_key([row[i] for i in composite])
        else:
            key = None
        entity_rows.append(tuple(([key] if generate_id else []) + [row[i] for i in column_parts]))
        links.append((key, row))
    if not entity_rows:
        return

    sql = (
        "INSERT OR IGNORE INTO " + quote_identifier(concept.table_name) + " ("
        + ", ".join(quote_identifier(c) for c in columns) + ") VALUES ("
        + ", ".join("?" for _ in columns) + ")"
    )
    try:
        model.con.executemany(sql, [list(r) for r in entity_rows])
    except Exception as e:
        log.error(
            "--- ERROR IN DEFINITION ---\nConcept: " + str(name) + "\nSQL: " + sql
            + "\nTuples count: " + str(len(entity_rows)) + "\nError: " + str(e)
        )
        raise

    for prop, pos, target in edges:
        table, source_key, target_key = resolve_edge_fields(prop, model, name)
        mapping = prop.bridge_for(name) if hasattr(prop, "bridge_for") else prop.mapped_to
        target_name = getattr(target, "_concept_name", None) or prop.target_concept_name
        create_edge_table(
            model, table, [(source_key, _pk_sql_type(concept)), (target_key, _pk_sql_type(target))]
        )
        insert_rows(
            model,
            table,
            [source_key, target_key],
            [
                (stored_key(mapping, "source", name, key), stored_key(mapping, "target", target_name, row[pos]))
                for key, row in links
                if row[pos] is not None
            ],
        )
    for prop, mapping, pos in values:
        insert_rows(
            model,
            mapping.table_name,
            [mapping.source_key, mapping.target_key],
            [(key, row[pos]) for key, row in links if row[pos] is not None],
        )
    for prop, mapping, pos, target in target_keys:
        if target is None:
            raise ValueError(
                call + ": the target concept " + repr(prop.target_concept_name) + " of "
                + repr(str(prop.name)) + " is not declared, so its key column cannot be written."
            )
        update_rows(
            model, target, mapping.column_name, [get_pk_column(target)],
            [(key, row[pos]) for key, row in links if row[pos] is not None],
        )
