"""Explanation of one graph neural network prediction as queryable data.

``explain`` asks the back end that trained the estimator for the weights of
the nodes and edges around one target node (or, on the nearest-neighbour
fallback, weighs the target's direct neighbourhood uniformly), writes them
into a node table and an edge table, exposes them through two views
restricted to the target and declares two companion concepts over the
views. Every object is named after the estimator's ``gnn_name`` and is
replaced by its next explanation:

- tables ``sovra_explain_nodes_<gnn>`` (target_id, node_id, weight) and
  ``sovra_explain_edges_<gnn>`` (target_id, src_id, dst_id, weight);
- views ``explain_nodes_<gnn>`` (node, weight) and ``explain_edges_<gnn>``
  (src, dst, weight);
- concepts ``ExplainNode_<gnn>`` and ``ExplainEdge_<gnn>`` over the views.
"""

import warnings

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.property import Property
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal

# Weight of every neighbour in the explanation of an estimator without a trained network.
_NEIGHBOURHOOD_WEIGHT = 0.8



def _neighbourhood(gnn, target_id, src_cname):
    """Edges touching the target node, each at the uniform weight, and their end nodes."""
    node_weights, edge_weights = [], []
    t = gnn.node_to_idx[src_cname].get(target_id)
    if t is None:
        return node_weights, edge_weights
    for (src_concept, _to, dst_concept), pairs in gnn.edge_index_dict.items():
        for u, v in pairs:
            if (src_concept == src_cname and u == t) or (dst_concept == src_cname and v == t):
                src_id = gnn.idx_to_node[src_concept][u]
                dst_id = gnn.idx_to_node[dst_concept][v]
                edge_weights.append((src_id, dst_id, _NEIGHBOURHOOD_WEIGHT))
                node_weights.append((src_id, _NEIGHBOURHOOD_WEIGHT))
                node_weights.append((dst_id, _NEIGHBOURHOOD_WEIGHT))
    return node_weights, edge_weights


def _warn_uniform_once(gnn):
    # Remembered on the estimator itself: once per estimator object.
    if getattr(gnn, "_uniform_explanation_warned", False):
        return
    gnn._uniform_explanation_warned = True
    warnings.warn(
        "sovra: " + str(gnn.gnn_name) + " has no trained network (it predicts with its nearest-neighbour "
        "fallback), so explain() weighs the target's direct neighbours uniformly at "
        + str(_NEIGHBOURHOOD_WEIGHT) + "; these weights are not learned attributions.",
        UserWarning,
        stacklevel=3,
    )


def explain(gnn, target_id, top_k=5, method="ood_robust", noise_std=0.1):
    """Write the explanation of ``gnn``'s prediction for ``target_id``; returns (node concept, edge concept)."""
    # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_nn loads torch, torch_geo...
    from kelvo_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG, explain_gnn_local

    src_cname = gnn.train_cname if gnn.train_cname else list(gnn.node_to_idx)[0]
    node_weights = [(target_id, 1.0)]
    edge_weights = []

    if HAS_TORCH_PYG and gnn.torch_model is not None and gnn.pyg_data is not None:
        nodes, edges = explain_gnn_local(
            gnn.torch_model, gnn.pyg_data, target_id, gnn.node_to_idx, gnn.idx_to_node,
            src_cname, gnn.task_type, top_k, method, noise_std,
        )
    elif getattr(gnn, "numpy_model", None) is not None:
        # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_numpy loads torch, to...
        from kelvo_duckdb.reasoners.predictive.predictive_numpy import explain_gnn_numpy

        nodes, edges = explain_gnn_numpy(
            gnn.numpy_model, gnn.numpy_state, target_id, gnn.node_to_idx, gnn.idx_to_node,
            src_cname, gnn.task_type, top_k, noise_std, seed=getattr(gnn, "seed", 42),
        )
    else:
        nodes, edges = _neighbourhood(gnn, target_id, src_cname)
        _warn_uniform_once(gnn)
    node_weights.extend(nodes)
    edge_weights.extend(edges)

    suffix = gnn.gnn_name
    node_table = quote_identifier("sovra_explain_nodes_" + suffix)
    edge_table = quote_identifier("sovra_explain_edges_" + suffix)
    node_view_name = "explain_nodes_" + suffix
    edge_view_name = "explain_edges_" + suffix
    node_view = quote_identifier(node_view_name)
    edge_view = quote_identifier(edge_view_name)
    target_literal = sql_string_literal(target_id)
    target_text = str(target_id)

    con = gnn.model.con
    con.execute("DROP TABLE IF EXISTS " + node_table + ";")
    con.execute("DROP TABLE IF EXISTS " + edge_table + ";")
    con.execute("CREATE TABLE " + node_table + " (target_id VARCHAR, node_id VARCHAR, weight DOUBLE);")
    con.execute(
        "CREATE TABLE " + edge_table + " (target_id VARCHAR, src_id VARCHAR, dst_id VARCHAR, weight DOUBLE);"
    )
    # De-duplication compares the identifiers themselves, before their text:
    # the first entry of a node wins (the target keeps 1.0), and 1 and "1" stay two.
    seen_nodes = set()
    for node_id, weight in node_weights:
        if node_id in seen_nodes:
            continue
        seen_nodes.add(node_id)
        con.execute("INSERT INTO " + node_table + " VALUES (?, ?, ?);", (target_text, str(node_id), float(weight)))
    seen_edges = set()
    for src_id, dst_id, weight in edge_weights:
        key = (src_id, dst_id)
        if key in seen_edges:
            continue
        seen_edges.add(key)
        con.execute(
            "INSERT INTO " + edge_table + " VALUES (?, ?, ?, ?);",
            (target_text, str(src_id), str(dst_id), float(weight)),
        )
    con.execute("DROP VIEW IF EXISTS " + node_view + ";")
    con.execute("DROP VIEW IF EXISTS " + edge_view + ";")
    con.execute(
        "CREATE VIEW " + node_view + " AS SELECT node_id AS node, weight FROM " + node_table
        + " WHERE target_id = " + target_literal + ";"
    )
    con.execute(
        "CREATE VIEW " + edge_view + " AS SELECT src_id AS src, dst_id AS dst, weight FROM " + edge_table
        + " WHERE target_id = " + target_literal + ";"
    )

    model = gnn.model
    node_concept = Concept(model, "ExplainNode_" + suffix, table_name=node_view_name)
    node_concept.node = Property(model, "{Concept:" + node_concept.name + "} has {Primitive:String:node}")
    node_concept.weight = Property(model, "{Concept:" + node_concept.name + "} has {Primitive:Float:weight}")
    edge_concept = Concept(model, "ExplainEdge_" + suffix, table_name=edge_view_name)
    edge_concept.src = Property(model, "{Concept:" + edge_concept.name + "} has {Primitive:String:src}")
    edge_concept.dst = Property(model, "{Concept:" + edge_concept.name + "} has {Primitive:String:dst}")
    edge_concept.weight = Property(model, "{Concept:" + edge_concept.name + "} has {Primitive:Float:weight}")
    return node_concept, edge_concept
