"""Filter-less define() of a property call or a call of a relationship to plain values.

The call becomes rows, one per entity written: the subject's key, then the
target's key or the value (and, for a ternary relation, the middle key).
The rows come from one query over the model, or straight from a lookup
that lists the subjects' keys. They are written by the relation's storage:

* a plain property or a unary flag: UPDATE of its column on the subject's
  table (and its subtypes' tables);
* a relationship to plain values: rows of its value bridge
  (subject key, index values..., value);
* a foreign key: UPDATE of the key column, on the subject's or the
  target's table, where that mapping keeps it;
* a concept-valued property kept as a column: UPDATE of that column with
  the target's key;
* a bridge table: (subject key, target key) rows, the table created when
  it does not exist yet;
* a ternary relation: (source_id, field_1, target_id) rows.

A missing value is written as NULL into a column; a row whose key (or
bridge value) is missing is skipped.
"""

from __future__ import annotations

from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.expression import PropertyReferenceCall
from kelvo_duckdb.loader_helpers import get_concept_class
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.query_define_rows import (
    call_rows,
    create_edge_table,
    insert_rows,
    is_concept_like,
    stored_key,
    update_rows,
)
from kelvo_duckdb.compiler.path_rewrite import resolve_edge_fields
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.loader_property import _foreign_key_on_source

__all__ = ["apply_property_or_primitive_relationship"]

_NO_TARGET = object()


def _reset_traversal(value):
    """Forget targets bound on a reference by earlier calls, so they join nothing here."""
    if value is None:
        return
    if hasattr(value, "_traversed_targets"):
        try:
            value._traversed_targets.clear()
        except Exception:
            pass
    if hasattr(value, "relationship_path"):
        value.relationship_path = None


def _is_weighted(relation):
    return bool(getattr(relation, "is_concept_to_concept", False)) and getattr(relation, "target_type", None) is not None


def _call_parts(call, cons):
    """(relation, source, index values, target) of the call; target _NO_TARGET when it has none."""
    if isinstance(cons, PropertyReferenceCall):
        relation = cons.prop_ref.prop_obj
        source, target = cons.prop_ref.concept_ref, cons.target
        if isinstance(target, tuple) and len(getattr(relation, "concepts_and_roles", None) or ()) <= 2:
            if _is_weighted(relation):
                raise ValueError(
                    call + ": a relation that carries a value per link is not written by a define() "
                    "without filters. Nothing was written; write these facts with model.define(...)."
                )
            if len(target) == 2:
                source, target = target
            elif not target:
                target = _NO_TARGET
            else:
                raise ValueError(
                    call + ": the call gives " + str(len(target)) + " arguments; give the target "
                    "(or subject and target). Nothing was written."
                )
        return relation, source, (), target
    relation = cons.rel
    args = list(cons.args)
    if not args:
        raise ValueError(call + ": the call has no subject; give it as the first argument. Nothing was written.")
    if len(args) == 1:
        if getattr(relation, "is_primitive_valued", False):
            raise ValueError(
                call + ": the call gives no value; write " + str(relation.name) + "(subject, value). "
                "Nothing was written."
            )
        return relation, args[0], (), True
    return relation, args[0], tuple(args[1:-1]), args[-1]


def apply_property_or_primitive_relationship(self, cons):
    """Write one property call, or one call of a relationship that is not concept-to-concept."""
    model = self.model
    name = getattr(getattr(cons, "rel", None) or cons.prop_ref.prop_obj, "name", "?")
    call = "define(" + str(name) + "(...)) without filters"
    relation, source_var, index, target_var = _call_parts(call, cons)

    ternary = len(getattr(relation, "concepts_and_roles", None) or ()) > 2
    if ternary and not (isinstance(target_var, (tuple, list)) and len(target_var) == 2):
        raise ValueError(call + ": a ternary relation takes (middle, target) as its target. Nothing was written.")
    for value in [source_var] + (list(target_var) if ternary else [target_var]):
        _reset_traversal(value)

    src_concept = get_concept_class(source_var)
    if not hasattr(src_concept, "table_name") or not hasattr(src_concept, "get_identity_scheme"):
        raise ValueError(
            call + ": the subject " + repr(source_var) + " is no concept's entity; call the property "
            "on a concept or a concept reference. Nothing was written."
        )
    src_name = src_concept._concept_name
    src_pk = get_pk_column(src_concept)
    concept_to_concept = bool(getattr(relation, "is_concept_to_concept", False))
    mapping = relation.bridge_for(src_name) if hasattr(relation, "bridge_for") else relation.mapped_to

    # What each row holds, in order: (is key, value).
    parts = [(True, source_var)]
    tgt_concept = None
    if ternary:
        parts += [(True, target_var[0]), (True, target_var[1])]
    else:
        parts += [(False, v) for v in index]
        if concept_to_concept:
            if target_var is _NO_TARGET or target_var is None:
                raise ValueError(
                    call + ": the call names no target entity; give the target as a concept, a "
                    "reference or its key. Nothing was written."
                )
            if is_concept_like(target_var):
                tgt_concept = get_concept_class(target_var)
            else:
                tgt_concept = concepts_by_name(model).get(relation.target_concept_name)
            parts.append((True, target_var))
        elif target_var is not _NO_TARGET:
            parts.append((False, target_var))
    rows = call_rows(self, call, parts)
    keyed = [r for r in rows if r[0] is not None]

    if ternary:
        table = resolve_edge_fields(relation, model)[0]
        columns = ["source_id", "field_1", "target_id"]
        create_edge_table(model, table, [(c, "VARCHAR") for c in columns])
        insert_rows(model, table, columns, [r for r in keyed if None not in r])
    elif not concept_to_concept:
        if isinstance(mapping, JoinTable):
            # A relationship to plain values: its value bridge (key, index values..., value).
            width = 1 + len(index) + 1
            index_keys = list(getattr(mapping, "index_keys", None) or [])
            if target_var is _NO_TARGET or len(index_keys) != len(index):
                raise ValueError(
                    call + ": the value bridge " + repr(str(mapping.table_name)) + " holds "
                    + str(len(index_keys)) + " index value(s) and a value per row; give "
                    + str(relation.name) + "(subject, " + "index, " * len(index_keys) + "value). "
                    "Nothing was written."
                )
            columns = [mapping.source_key] + index_keys + [mapping.target_key]
            out = [
                (stored_key(mapping, "source", src_name, r[0]),) + tuple(r[1:width])
                for r in keyed
                if r[width - 1] is not None
            ]
            insert_rows(model, mapping.table_name, columns, out)
        else:
            column = getattr(relation, "column_name", None) or relation.name
            if target_var is _NO_TARGET:
                out = [(True, r[0]) for r in keyed]
            else:
                out = [(r[-1], r[0]) for r in keyed]
            update_rows(model, src_concept, column, [src_pk], out)
    elif isinstance(mapping, ForeignKey):
        pairs = [r for r in keyed if r[-1] is not None]
        if _foreign_key_on_source(relation, src_name):
            update_rows(model, src_concept, mapping.column_name, [src_pk], [(t, s) for s, t in pairs])
        else:
            if tgt_concept is None:
                raise ValueError(
                    call + ": the target concept " + repr(relation.target_concept_name) + " is not "
                    "declared, so its key column cannot be written. Nothing was written."
                )
            update_rows(
                model, tgt_concept, mapping.column_name, [get_pk_column(tgt_concept)], [(s, t) for s, t in pairs]
            )
    elif mapping is None and type(relation).__name__ == "Property":
        # A concept-valued property kept in a column of the subject's table.
        update_rows(model, src_concept, relation.column_name, [src_pk], [(r[-1], r[0]) for r in keyed])
    else:
        table, source_key, target_key = resolve_edge_fields(relation, model, src_name)
        tgt_name = getattr(tgt_concept, "_concept_name", None) or relation.target_concept_name
        if target_key is None:
            create_edge_table(model, table, [(source_key, "VARCHAR")])
            insert_rows(model, table, [source_key], [(stored_key(mapping, "source", src_name, r[0]),) for r in keyed])
        else:
            create_edge_table(model, table, [(source_key, "VARCHAR"), (target_key, "VARCHAR")])
            insert_rows(
                model,
                table,
                [source_key, target_key],
                [
                    (stored_key(mapping, "source", src_name, r[0]), stored_key(mapping, "target", tgt_name, r[-1]))
                    for r in keyed
                    if r[-1] is not None
                ],
            )
