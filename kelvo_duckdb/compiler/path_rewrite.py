"""Where the edges of a relation are stored.

``resolve_edge_fields`` answers, from the declaration objects alone, which
table holds the edges of a relationship or property and which two columns
carry its two ends. It reads no table and keeps no state.
"""

from __future__ import annotations
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.relationship import JoinTable, Relationship
from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import concepts_by_name


__all__ = ["resolve_edge_fields"]


def _mapping_for(relation, concept_name):
    """The storage mapping of ``relation`` for ``concept_name`` (its own bridge first)."""
    if concept_name and hasattr(relation, "bridge_for"):
        return relation.bridge_for(concept_name)
    return relation.mapped_to


def resolve_edge_fields(relation, model, concept_name=None):
    """(table, source key column, target key column) of ``relation``'s edges.

    ``concept_name`` names the concept whose edges are wanted: a subtype
    keeps its own bridge of a relationship declared on its supertype. The
    target key is None for a relationship to plain values without a join
    table. For a property stored as a column, the table is the source
    concept's table, the source key is the property's column and the target
    key is the key column of the target concept's table.
    """
    if isinstance(relation, Relationship):
        mapping = _mapping_for(relation, concept_name)
        if isinstance(mapping, JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        source = str(relation.source_concept_name).lower()
        if relation.target_concept_name is None:
            return "rel_" + source + "_" + str(relation.name), "source_id", None
        target = str(relation.target_concept_name).lower()
        return "rel_" + source + "_" + str(relation.name) + "_" + target, "source_id", "target_id"
    if isinstance(relation, Property):
        mapping = _mapping_for(relation, concept_name)
        if isinstance(mapping, JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        concepts = concepts_by_name(model)
        owner = concepts.get(relation.source_concept_name)
        table = owner.table_name if owner is not None else str(relation.source_concept_name).lower()
        key = get_pk_column(concepts[relation.target_concept_name])
        return table, relation.column_name, key
    if type(relation).__name__ == "PropertyReference":
        return resolve_edge_fields(relation.prop_obj, model, concept_name)
    raise ValueError("Unsupported relation type for path traversal: " + type(relation).__name__)
