"""Data access shared by the predictive estimators.

An estimator is told its training and validation data as model objects: a
concept, a concept reference, a property, a relationship, a property
reference or a whole query. The helpers here turn such an object into rows
(``get_df``), name the concept it is about (``resolve_concept_name``), give the
key column that identifies a graph node (``get_gnn_pk_column``), state that two
variables are related by a property or relationship whatever form it was
given in (``call_rel_or_prop``) and write a graph's edge list as SQL
(``get_edges_query``).

Every reader of a ``get_df`` frame reads it by position: column 0 is the
entity's key, column 1 (when there is one) the value, label or related
entity's key. Nothing is renamed, cast, filtered, ordered or de-duplicated.
The helpers keep no state: every call reads the database again.
"""

import pandas as pd

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import AliasedExpression, PropertyReference
from kelvo_duckdb.loader_helpers import quote_identifier
from kelvo_duckdb.property import Property
from kelvo_duckdb.relationship import Relationship

# Indentation of the text that doubles an undirected graph's edge query; the
# in-database inference receives this text as it stands.
_UNION_LINE = "\n            "


def get_df(gnn_obj, rel):
    """The rows that ``rel`` stands for, as a pandas DataFrame.

    ``gnn_obj`` is the estimator; only its ``model`` is read.

    - anything with ``to_df`` (a query, a set operation, a graph relation):
      what its ``to_df`` returns;
    - a ``Concept``: one row per entity, the entity's key;
    - a ``ConceptReference``: every column of the concept's table (the
      reference's alias and filters play no part);
    - a ``PropertyReference``: as for the property or relationship it names;
    - a relationship to plain values stored in its own value bridge: the
      bridge's key and value columns, read directly;
    - a property or relationship between two concepts: (source key, target key);
    - any other property or relationship: (source key, value);
    - anything else, ``None`` included: an empty frame without columns.
    """
    if hasattr(rel, "to_df"):
        return rel.to_df()
    model = gnn_obj.model
    if isinstance(rel, Concept):
        return model.select(rel.ref().id).to_df()
    if isinstance(rel, ConceptReference):
        return model.con.execute("SELECT * FROM " + quote_identifier(rel.concept.table_name)).df()
    if isinstance(rel, PropertyReference):
        rel = rel.prop_obj
    if isinstance(rel, (Property, Relationship)):
        src_ref = model._concepts[rel.source_concept_name].ref("src")
        bridge_mapping = rel.primitive_bridge_mapping() if hasattr(rel, "primitive_bridge_mapping") else None
        if bridge_mapping:
            _prefix, table, key_column, value_column = bridge_mapping.split(":", 3)
            return model.con.execute(
                "SELECT " + quote_identifier(key_column) + ", " + quote_identifier(value_column)
                + " FROM " + quote_identifier(table)
            ).df()
        if getattr(rel, "is_concept_to_concept", False):
            tgt_ref = model._concepts[rel.target_concept_name].ref("tgt")
            related = getattr(src_ref, rel.name) == tgt_ref
            return model.select(src_ref.id, tgt_ref.id).where(related).to_df()
        return model.select(src_ref.id, getattr(src_ref, rel.name)).to_df()
    return pd.DataFrame()


def resolve_concept_name(expr):
    """The name of the concept ``expr`` is about, or None.

    A concept gives its own name; a property or relationship (graph and
    prediction relations included) its source concept's; a reference or a
    property reference the concept behind it; a query the concept of its first
    projection.
    """
    if expr is None:
        return None
    if isinstance(expr, Concept):
        return expr._concept_name
    if isinstance(expr, (Property, Relationship)):
        return expr.source_concept_name
    for attr in ("concept_ref", "concept"):
        if hasattr(expr, attr):
            return resolve_concept_name(getattr(expr, attr))
    if hasattr(expr, "source_concept_name"):
        return expr.source_concept_name
    projections = getattr(expr, "projections", None)
    if projections:
        return resolve_concept_name(projections[0])
    return None


def get_gnn_pk_column(concept):
    """The single key column that identifies ``concept``'s entities as graph nodes ("id" without keys).

    A composite key is refused: taking one of its columns would merge entities
    that share that column's value into one node, and predictions would later
    be written back to the wrong rows.
    """
    keys = list(getattr(concept, "identify_by", None) or {})
    if len(keys) > 1:
        name = getattr(concept, "_concept_name", None) or getattr(concept, "name", None) or str(concept)
        raise ValueError(
            str(name) + " has a composite primary key (" + repr(keys) + ") -- the GNN/predictive reasoner "
            "only supports a single-column primary key for a node concept today. Use a concept with a "
            "single-column identify_by, or add a synthetic single-column surrogate key, for GNN "
            "training/prediction."
        )
    if keys:
        return keys[0]
    return "id"


def _member_name(rel):
    return rel._name if hasattr(rel, "_name") else rel.name


def call_rel_or_prop(rel, src, dst):
    """The filter "``src`` is related to ``dst`` by ``rel``", whatever form ``rel`` was given in.

    ``rel`` may be a property reference, another reference-like object with a
    ``prop_obj``, a relationship to plain values (called as a property of
    ``src``) or anything callable with two arguments, such as a relationship
    between concepts.
    """
    if isinstance(rel, PropertyReference):
        return getattr(src, rel._name)(dst)
    if hasattr(rel, "prop_obj"):
        return getattr(src, _member_name(rel))(dst)
    if hasattr(rel, "is_concept_to_concept") and not rel.is_concept_to_concept:
        return PropertyReference(src, _member_name(rel), rel)(dst)
    return rel(src, dst)


def _end_concept(graph, relationship):
    """The concept at one end of the graph's edges: the relationship's target, else the node concept."""
    if relationship is not None:
        target = getattr(relationship, "target_concept_name", None)
        if target is None and hasattr(relationship, "prop_obj"):
            target = getattr(relationship.prop_obj, "target_concept_name", None)
        if target and target in graph.model._concepts:
            return graph.model._concepts[target]
    return graph._node_concept


def _is_builtin_edge(edge_concept):
    """The graph's default edge shape: a concept named "Edge" with members ``src`` and ``dst``."""
    return (
        edge_concept._concept_name == "Edge"
        and "src" in edge_concept.properties
        and "dst" in edge_concept.properties
    )


def get_edges_query(graph, undirected=False):
    """The SQL listing every edge of ``graph`` as (src, src_type, dst, dst_type, weight).

    The edge list is a query of the model compiled by its compiler, so every
    storage form of the edge relationships is handled there. ``src_type`` and
    ``dst_type`` are the end concepts' names; ``weight`` is the edge's weight
    when the graph is weighted, else 1.0. With ``undirected`` true every edge is
    listed a second time with its ends swapped (a self-loop gives two equal rows).
    The text is returned, not run.
    """
    from kelvo_duckdb.compiler.main import compile_query

    model = graph.model
    edge_concept = graph._edge_concept
    src_relationship = getattr(graph, "_edge_src_relationship", None)
    dst_relationship = getattr(graph, "_edge_dst_relationship", None)
    src_concept = _end_concept(graph, src_relationship)
    dst_concept = _end_concept(graph, dst_relationship)
    src_ref = src_concept.ref("src_ref")
    dst_ref = dst_concept.ref("dst_ref")
    edge_ref = edge_concept.ref("edge_ref")

    query = model.select(
        src_ref.id.alias("src"),
        AliasedExpression(src_concept._concept_name, "src_type"),
        dst_ref.id.alias("dst"),
        AliasedExpression(dst_concept._concept_name, "dst_type"),
    )
    builtin = _is_builtin_edge(edge_concept)
    if builtin:
        src_relationship, dst_relationship = edge_concept.src, edge_concept.dst
    query.where(
        call_rel_or_prop(src_relationship, edge_ref, src_ref),
        call_rel_or_prop(dst_relationship, edge_ref, dst_ref),
    )

    weight = AliasedExpression(1.0, "weight")
    if builtin:
        if graph.weighted and "weight" in edge_concept.properties:
            weight = edge_ref.weight.alias("weight")
    else:
        weight_relationship = graph._edge_weight_relationship
        if graph.weighted and weight_relationship is not None:
            prop_obj = getattr(weight_relationship, "prop_obj", None) or weight_relationship
            weight = PropertyReference(edge_ref, _member_name(weight_relationship), prop_obj).alias("weight")
    query.select(weight)

    base = compile_query(query)
    if not undirected:
        return base
    return (
        _UNION_LINE + "SELECT src, src_type, dst, dst_type, weight FROM (" + base + ")"
        + _UNION_LINE + "UNION ALL"
        + _UNION_LINE + "SELECT dst, dst_type, src, src_type, weight FROM (" + base + ")"
        + "\n        "
    )
