"""Filter-less define() of a call of a concept-to-concept relationship.

The call's rows come from one query over the model (or from lookups that
list their keys) and go where the relationship keeps its edges for the
call's subject concept: rows of its bridge table, created when it does not
exist yet, or the foreign-key column of a relationship mapped to a
``ForeignKey``. Rows already stored are skipped; a row with a missing key
is not written.
"""

from __future__ import annotations

from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.model_state import concepts_by_name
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
from kelvo_duckdb.concept_schema import _resolve_concept_identity_sql_type
from kelvo_duckdb.loader_property import _foreign_key_on_source
from kelvo_duckdb.compiler.path_rewrite import resolve_edge_fields
from kelvo_duckdb.relationship import JoinTable

__all__ = ["apply_relationship_call"]


def _pk_sql_type(concept):
    """The DuckDB type of the key column of ``concept``."""
    return _resolve_concept_identity_sql_type(concept)


def _concept_of(value):
    concept = get_concept_class(value)
    if hasattr(concept, "table_name") and hasattr(concept, "get_identity_scheme"):
        return concept
    return None


def _first_concept(*candidates):
    # Concepts are expressions, which refuse truth tests: compare with None.
    for concept in candidates:
        if concept is not None:
            return concept
    return None


def _write_foreign_key(self, call, rel, mapping, subject_name, args):
    model = self.model
    if len(args) != 2:
        raise ValueError(
            call + ": a relationship kept in a foreign key links two entities; give "
            + str(rel.name) + "(source, target). Nothing was written."
        )
    concepts = concepts_by_name(model)
    source = _first_concept(_concept_of(args[0]), concepts.get(rel.source_concept_name))
    target = _first_concept(_concept_of(args[1]), concepts.get(rel.target_concept_name))
    rows = [r for r in call_rows(self, call, [(True, args[0]), (True, args[1])]) if None not in r]
    if _foreign_key_on_source(rel, subject_name):
        update_rows(model, source, mapping.column_name, [get_pk_column(source)], [(t, s) for s, t in rows])
    else:
        update_rows(model, target, mapping.column_name, [get_pk_column(target)], [(s, t) for s, t in rows])


def apply_relationship_call(self, cons):
    """Write the edges of one concept-to-concept relationship call."""
    model = self.model
    rel = cons.rel
    args = list(cons.args)
    call = "define(" + str(rel.name) + "(...)) without filters"
    if len(args) < 2:
        raise ValueError(
            call + ": the call gives " + str(len(args)) + " argument(s); give "
            + str(rel.name) + "(source, target). Nothing was written."
        )
    subject = _concept_of(args[0])
    subject_name = getattr(subject, "_concept_name", None) or None
    mapping = rel.bridge_for(subject_name) if hasattr(rel, "bridge_for") else rel.mapped_to
    if isinstance(mapping, ForeignKey):
        _write_foreign_key(self, call, rel, mapping, subject_name, args)
        return

    table, source_key, target_key = resolve_edge_fields(rel, model, subject_name)
    concepts = concepts_by_name(model)
    source = _first_concept(concepts.get(subject_name) if subject_name else None, concepts.get(rel.source_concept_name))
    target = concepts.get(rel.target_concept_name)
    source_type = _pk_sql_type(source) if source is not None else "VARCHAR"
    target_type = _pk_sql_type(target) if target is not None else "VARCHAR"

    # Bridge columns after the two keys: index values and the link's value.
    extras = []
    if isinstance(mapping, JoinTable):
        extras = list(getattr(mapping, "index_keys", None) or [])
        if getattr(rel, "value_type", None) is not None:
            extras.append(getattr(rel, "value_column_name", None) or "value")
    if target_key is None:
        columns = [(source_key, source_type)]
        parts = [(True, a) for a in args]
    elif extras:
        columns = [(source_key, source_type), (target_key, target_type)] + [(c, "VARCHAR") for c in extras]
        parts = [(True, args[0]), (True, args[1])] + [(False, a) for a in args[2:]]
    elif len(args) == 3:
        columns = [(source_key, source_type), ("field_1", "VARCHAR"), (target_key, target_type)]
        parts = [(True, a) for a in args]
    else:
        columns = [(source_key, source_type), (target_key, target_type)]
        parts = [(True, a) for a in args]
    if len(parts) != len(columns):
        raise ValueError(
            call + ": the call gives " + str(len(args)) + " arguments, but the edges of "
            + str(rel.name) + " in " + repr(str(table)) + " take " + str(len(columns)) + " ("
            + ", ".join(c for c, _ in columns) + "). Nothing was written."
        )

    create_edge_table(model, table, columns)
    rows = call_rows(self, call, parts)
    target_name = getattr(_concept_of(args[1]), "_concept_name", None) or rel.target_concept_name
    out = []
    for row in rows:
        if any(row[i] is None for i, (is_key, _) in enumerate(parts) if is_key):
            continue
        row = list(row)
        row[0] = stored_key(mapping, "source", subject_name or rel.source_concept_name, row[0])
        if target_key is not None:
            last = 1 if extras else len(row) - 1
            row[last] = stored_key(mapping, "target", target_name, row[last])
        out.append(tuple(row))
    insert_rows(model, table, [c for c, _ in columns], out)
