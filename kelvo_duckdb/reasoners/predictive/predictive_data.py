"""Data access shared by the predictive estimators.

An estimator is told its training and validation data as model objects: a
concept, a concept reference, a property, a relationship, a property
reference or a whole query. The helpers here turn such an object into rows
(``get_df``), name the concept it is about (``resolve_concept_name``), give the
key column that identifies a graph node (``get_gnn_pk_column``), state that two
variables are related by a property or relationship whatever form it was
given in (``call_rel_or_prop``), write a graph's edge list as SQL
(``get_edges_query``) and turn the model's tables into the graph data a
network trains on (``prepare_gnn_data``).

Every reader of a ``get_df`` frame reads it by position: column 0 is the
entity's key, column 1 (when there is one) the value, label or related
entity's key. Nothing is renamed, cast, filtered, ordered or de-duplicated.
The helpers keep no state: every call reads the database again.
"""

import pandas as pd
from kelvo_duckdb.statement_results import arrow_table

try:
    import pyarrow as pa
except ImportError:
    pa = None

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import AliasedExpression, PropertyReference
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.property import Property
from kelvo_duckdb.reasoners.predictive.predictive_reading import date_read_sql, text_read_sql
from kelvo_duckdb.relationship import Relationship
import kelvo_duckdb.log as log
from kelvo_duckdb.compiler.main import compile_query
from kelvo_duckdb.model_state import concepts_by_name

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
        src_ref = concepts_by_name(model)[rel.source_concept_name].ref("src")
        bridge_mapping = rel.primitive_bridge_mapping() if hasattr(rel, "primitive_bridge_mapping") else None
        if bridge_mapping:
            _prefix, table, key_column, value_column = bridge_mapping.split(":", 3)
            return model.con.execute(
                "SELECT " + quote_identifier(key_column) + ", " + quote_identifier(value_column)
                + " FROM " + quote_identifier(table)
            ).df()
        if getattr(rel, "is_concept_to_concept", False):
            tgt_ref = concepts_by_name(model)[rel.target_concept_name].ref("tgt")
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
        if target and target in concepts_by_name(graph.model):
            return concepts_by_name(graph.model)[target]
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


# -- graph data of an estimator -----------------------------------------------------------

_TRANSFORMER_KINDS = ("category", "continuous", "datetime", "integer", "text")
_GENERIC_NODE = "Node"
_GRAPH_EDGE_LABEL = "to"


def prepare_gnn_data(gnn_obj):
    """Fill the estimator's graph data from the model's tables.

    Node types are the concepts the property transformer names, the graph's
    node concept and the concepts its edge relationships lead to. Each node
    concept's rows are read once, ordered by key, and numbered from 0; the
    estimator's ``node_to_idx``, ``idx_to_node``, ``id_to_concept`` and
    ``features_dict`` get the numbering and the transformed features (the
    transformer is fitted on the training rows where the concept has any),
    and ``edge_index_dict`` the typed edge lists: the graph's edges under the
    label "to" and every relationship between two node concepts under its
    name.

    Every call starts from five empty maps, so a second preparation (a
    repeated fit, a fit after pretraining) keeps no pair numbered by an
    earlier one.
    """
    for field in ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict"):
        getattr(gnn_obj, field).clear()
    node_concepts, graph_node_concepts = _node_concepts(gnn_obj)
    train_rel = getattr(gnn_obj, "train_rel", None)
    train_cname = resolve_concept_name(train_rel)
    for name in node_concepts:
        _read_node_concept(gnn_obj, name, train_cname, train_rel)
    _add_graph_edges(gnn_obj)
    _add_relationship_edges(gnn_obj, graph_node_concepts)


def _node_concepts(gnn_obj):
    # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_transformer loads sentenc...
    from kelvo_duckdb.reasoners.predictive.predictive_transformer import get_concept_name

    transformer = gnn_obj.property_transformer
    graph = gnn_obj.graph
    node_concepts = []

    def add(names, name):
        if name not in names:
            names.append(name)

    for kind in _TRANSFORMER_KINDS:
        for reference in getattr(transformer, kind) or ():
            add(node_concepts, get_concept_name(reference.concept_ref))
    if graph._node_concept is not None:
        add(node_concepts, graph._node_concept._concept_name)
    graph_node_concepts = list(node_concepts)
    for relationship in (getattr(graph, "_edge_src_relationship", None), getattr(graph, "_edge_dst_relationship", None)):
        if relationship is None:
            continue
        target = getattr(relationship, "target_concept_name", None)
        if target is None and hasattr(relationship, "prop_obj"):
            target = getattr(relationship.prop_obj, "target_concept_name", None)
        if isinstance(target, str) and target:
            add(node_concepts, target)
            add(graph_node_concepts, target)
    if len(node_concepts) > 1 and _GENERIC_NODE in node_concepts:
        named = (
            resolve_concept_name(getattr(gnn_obj, "train_rel", None)),
            resolve_concept_name(getattr(gnn_obj, "val_rel", None)),
        )
        if _GENERIC_NODE not in named:
            node_concepts.remove(_GENERIC_NODE)
    return node_concepts, graph_node_concepts


def _property_names(entries):
    return {str(getattr(entry, "name", entry)) for entry in entries or []}


def _feature_select_list(concept, pk_col, transformer=None, sql_types=None):
    """The key and every property column; category, text and date properties read as the extension reads them."""
    sql_types = sql_types or {}
    dates = _property_names(getattr(transformer, "datetime", None))
    texts = _property_names(getattr(transformer, "category", None)) | _property_names(getattr(transformer, "text", None))
    entries = [quote_identifier(pk_col)]
    for prop in concept.properties.values():
        if isinstance(prop, Relationship) or prop.is_concept_to_concept:
            continue
        column = getattr(prop, "column_name", None) or prop.name
        q_column = quote_identifier(column)
        if prop.name in dates:
            entry = date_read_sql(q_column, sql_types.get(column, "")) + " AS " + quote_identifier(prop.name)
        elif prop.name in texts:
            entry = text_read_sql(q_column, sql_types.get(column, "")) + " AS " + quote_identifier(prop.name)
        else:
            entry = q_column
            if column != prop.name:
                entry += " AS " + quote_identifier(prop.name)
        if entry not in entries:
            entries.append(entry)
    return ", ".join(entries)


def _read_node_concept(gnn_obj, name, train_cname, train_rel):
    model = gnn_obj.model
    concept = concepts_by_name(model).get(name)
    if concept is None:
        return
    pk_col = get_gnn_pk_column(concept)
    # Ordered by key: the numbering is the same on every read, and the same
    # as the in-database inference's own read of the table.
    sql_types = {
        row[0]: row[1] for row in model.con.execute("DESCRIBE " + quote_identifier(concept.table_name)).fetchall()
    }
    sql = (
        "SELECT " + _feature_select_list(concept, pk_col, gnn_obj.property_transformer, sql_types)
        + " FROM " + quote_identifier(concept.table_name)
        + " ORDER BY " + quote_identifier(pk_col)
    )
    result = model.con.execute(sql)
    if pa is not None:
        table = arrow_table(result)
        if table.num_rows == 0:
            return
        keys = table.column(pk_col).to_pylist()
    else:
        table = result.df()
        if len(table) == 0:
            return
        keys = table[pk_col].tolist()

    gnn_obj.idx_to_node[name] = dict(enumerate(keys))
    index = {key: i for i, key in enumerate(keys)}
    for i, key in enumerate(keys):
        index[str(key)] = i
    gnn_obj.node_to_idx[name] = index
    for key in keys:
        gnn_obj.id_to_concept[key] = name
        gnn_obj.id_to_concept[str(key)] = name

    transformer = gnn_obj.property_transformer
    training_keys = set()
    if name == train_cname and train_rel is not None:
        train_df = get_df(gnn_obj, train_rel)
        if len(train_df.columns) >= 1:
            training_keys = {str(value) for value in train_df.iloc[:, 0].tolist()}
    marked = [i for i, key in enumerate(keys) if str(key) in training_keys] if training_keys else []
    if marked:
        if pa is not None:
            subset = table.take(pa.array(marked, type=pa.int64()))
        else:
            subset = table.iloc[marked]
        transformer.fit_transform(name, subset)
        features = transformer.transform(name, table)
    else:
        features = transformer.fit_transform(name, table)
    gnn_obj.features_dict[name] = features


def _enter_pairs(edge_index_dict, edge_type, pairs):
    edge_index_dict.setdefault(edge_type, []).extend(pairs)


def _lookup_index(index, key):
    found = index.get(key) if _hashable(key) else None
    if found is None:
        found = index.get(str(key))
    return found


def _hashable(value):
    try:
        hash(value)
    except TypeError:
        return False
    return True


def _end_types(values, keys, id_to_concept):
    types = []
    for value in values:
        text = str(value).strip("'")
        types.append(text)
    missing = [
        value is None or (isinstance(value, float) and value != value) or text in (_GENERIC_NODE, "None", "")
        for value, text in zip(values, types)
    ]
    if any(missing):
        types = [
            id_to_concept.get(str(key)) if gap else text
            for text, key, gap in zip(types, keys, missing)
        ]
    return types


def _add_graph_edges(gnn_obj):
    graph = gnn_obj.graph
    edges_sql = get_edges_query(graph, undirected=not graph.directed)
    edges_df = gnn_obj.model.con.execute(edges_sql).df()
    if len(edges_df) == 0:
        return
    src_keys = edges_df["src"].tolist()
    dst_keys = edges_df["dst"].tolist()
    src_types = _end_types(edges_df["src_type"].tolist(), src_keys, gnn_obj.id_to_concept)
    dst_types = _end_types(edges_df["dst_type"].tolist(), dst_keys, gnn_obj.id_to_concept)
    groups = {}
    for src, src_type, dst, dst_type in zip(src_keys, src_types, dst_keys, dst_types):
        if src_type is None or dst_type is None:
            continue
        groups.setdefault((src_type, dst_type), []).append((src, dst))
    for src_type, dst_type in sorted(groups):
        src_index = gnn_obj.node_to_idx.get(src_type)
        dst_index = gnn_obj.node_to_idx.get(dst_type)
        if not src_index or not dst_index:
            continue
        pairs = []
        for src, dst in groups[(src_type, dst_type)]:
            i = _lookup_index(src_index, src)
            j = _lookup_index(dst_index, dst)
            if i is not None and j is not None:
                pairs.append((int(i), int(j)))
        if pairs:
            _enter_pairs(gnn_obj.edge_index_dict, (src_type, _GRAPH_EDGE_LABEL, dst_type), pairs)


def _add_relationship_edges(gnn_obj, graph_node_concepts):
    model = gnn_obj.model
    for concept in list(concepts_by_name(model).values()):
        for member in list(concept.properties.values()):
            if not isinstance(member, Relationship):
                continue
            source, target = member.source_concept_name, member.target_concept_name
            if target is None or source not in graph_node_concepts or target not in graph_node_concepts:
                continue
            src_index = gnn_obj.node_to_idx.get(source)
            dst_index = gnn_obj.node_to_idx.get(target)
            if not src_index or not dst_index:
                continue
            a = concepts_by_name(model)[source].ref("a")
            b = concepts_by_name(model)[target].ref("b")
            try:
                df = model.select(a, b).where(member(a, b)).to_df()
                if len(df) == 0:
                    continue
                pairs = []
                for src, dst in zip(df.iloc[:, 0].tolist(), df.iloc[:, 1].tolist()):
                    i = src_index.get(str(src))
                    j = dst_index.get(str(dst))
                    if i is not None and j is not None:
                        pairs.append((int(i), int(j)))
                if pairs:
                    _enter_pairs(gnn_obj.edge_index_dict, (source, member.name, target), pairs)
            except Exception as exc:
                log.warning("WARNING: failed to load relationship edges for " + str(member.name) + ": " + str(exc))
