"""Explanations of one prediction written as tables, views and companion concepts,
read back through model queries and checked against the weights computed by hand
from the estimator's graph."""

import types
import warnings

import pytest

from kelvo_duckdb.reasoners.predictive.predictive_explain import explain

# Two concepts; Company index 0 equals the index of p1, so an edge ending in
# c1 must not be mistaken for one touching p1 unless its Person end is p1.
NODE_TO_IDX = {"Person": {"p1": 0, "p2": 1, "p3": 2, "o'brien": 3}, "Company": {"c1": 0}}
EDGES = {
    ("Person", "to", "Person"): [(0, 1), (1, 0), (1, 2), (3, 1)],
    ("Person", "to", "Company"): [(0, 0), (2, 0)],
    ("Company", "to", "Person"): [(0, 1)],
}


def _estimator(model, name, **fields):
    est = types.SimpleNamespace(
        model=model,
        train_cname="Person",
        node_to_idx=NODE_TO_IDX,
        idx_to_node={c: {i: k for k, i in m.items()} for c, m in NODE_TO_IDX.items()},
        edge_index_dict=EDGES,
        torch_model=None,
        pyg_data=None,
        numpy_model=None,
        numpy_state=None,
        task_type="binary_classification",
        seed=42,
        gnn_name=name,
    )
    for key, value in fields.items():
        setattr(est, key, value)
    return est


def _read(model, node_concept, edge_concept):
    n, e = node_concept.ref(), edge_concept.ref()
    nodes = model.select(n.node, n.weight).to_df()
    edges = model.select(e.src, e.dst, e.weight).to_df()
    return (
        sorted(zip(nodes.iloc[:, 0], nodes.iloc[:, 1])),
        sorted(zip(edges.iloc[:, 0], edges.iloc[:, 1], edges.iloc[:, 2])),
    )


def _by_hand(target):
    """The neighbourhood explanation worked out from EDGES."""
    t = NODE_TO_IDX["Person"].get(target)
    inv = {c: {i: k for k, i in m.items()} for c, m in NODE_TO_IDX.items()}
    edges, nodes = set(), {target: 1.0}
    for (s, _, d), pairs in EDGES.items():
        for u, v in pairs:
            if t is not None and ((s == "Person" and u == t) or (d == "Person" and v == t)):
                edges.add((inv[s][u], inv[d][v], 0.8))
                nodes.setdefault(inv[s][u], 0.8)
                nodes.setdefault(inv[d][v], 0.8)
    return sorted(nodes.items()), sorted(edges)


@pytest.mark.parametrize("target", ["p1", "p2", "o'brien", "nobody"])
def test_neighbourhood_explanation(sovra_model, target):
    m = sovra_model
    est = _estimator(m, "gnn_t" + str(len(target)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        node_c, edge_c = explain(est, target, top_k=1)  # top_k plays no part here
    assert node_c.name == "ExplainNode_" + est.gnn_name and edge_c.name == "ExplainEdge_" + est.gnn_name
    assert m._concepts[node_c.name] is node_c
    assert _read(m, node_c, edge_c) == _by_hand(target)
    stored = m.con.execute(
        'SELECT DISTINCT target_id FROM "sovra_explain_nodes_' + est.gnn_name + '"'
    ).fetchall()
    assert stored == [(target,)]


def test_second_explanation_replaces_the_first_and_estimators_live_side_by_side(sovra_model):
    m = sovra_model
    first, other = _estimator(m, "gnn_a"), _estimator(m, "gnn_b")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        explain(first, "p1")
        explain(other, "p2")
        node_c, edge_c = explain(first, "p3")
    assert _read(m, node_c, edge_c) == _by_hand("p3")
    stale = m.con.execute("SELECT count(*) FROM \"sovra_explain_nodes_gnn_a\" WHERE target_id <> 'p3'").fetchone()
    assert stale == (0,)
    other_nodes = m.con.execute('SELECT node, weight FROM "explain_nodes_gnn_b" ORDER BY node').fetchall()
    assert other_nodes == _by_hand("p2")[0]


def test_fallback_warns_once_per_estimator(sovra_model):
    m = sovra_model
    est = _estimator(m, "gnn_warn_once")
    with pytest.warns(UserWarning, match=r"^sovra: gnn_warn_once has no trained network .* not learned"):
        explain(est, "p1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        explain(est, "p2")
    with pytest.warns(UserWarning, match="not learned"):
        explain(_estimator(m, "gnn_warn_once"), "p1")  # another estimator of the same name


def test_unfit_estimator_fails_before_writing(sovra_model):
    m = sovra_model
    est = _estimator(m, "gnn_unfit", train_cname=None, node_to_idx={})
    with pytest.raises(IndexError):
        explain(est, "p1")
    assert m.con.execute(
        "SELECT count(*) FROM information_schema.tables WHERE table_name LIKE '%gnn_unfit'"
    ).fetchone() == (0,)


# ---------------------------------------------------------------------------
# Learned weights from each back end
# ---------------------------------------------------------------------------


@pytest.fixture(params=["torch", "numpy"])
def fitted(request, sovra_model, monkeypatch):
    """The citation model's estimator trained on one back end (tiny: one thread is fastest)."""
    import gnn_papers
    import torch

    from kelvo_duckdb.reasoners.predictive import predictive as predictive_module
    from kelvo_duckdb.reasoners.predictive.predictive import GNN

    if request.param == "numpy":
        monkeypatch.setattr(predictive_module, "HAS_TORCH_PYG", False)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    torch.manual_seed(0)
    w = gnn_papers.build(sovra_model)
    gnn = GNN(graph=w.graph, property_transformer=gnn_papers.transformer(w),
              train=gnn_papers.split_query(w, "train"), validation=gnn_papers.split_query(w, "val"),
              n_epochs=30, lr=0.02)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gnn.fit()
    assert gnn.backend == request.param
    yield gnn
    torch.set_num_threads(threads)


def _back_end_weights(gnn, target, top_k):
    """What the trained back end itself reports, with the writer's de-duplication applied by hand."""
    import torch

    from kelvo_duckdb.reasoners.predictive.predictive_nn import explain_gnn_local
    from kelvo_duckdb.reasoners.predictive.predictive_numpy import explain_gnn_numpy

    if gnn.backend == "torch":
        torch.manual_seed(7)
        nodes, edges = explain_gnn_local(gnn.torch_model, gnn.pyg_data, target, gnn.node_to_idx, gnn.idx_to_node,
                                         gnn.train_cname, gnn.task_type, top_k, "ood_robust", 0.1)
    else:
        nodes, edges = explain_gnn_numpy(gnn.numpy_model, gnn.numpy_state, target, gnn.node_to_idx,
                                         gnn.idx_to_node, gnn.train_cname, gnn.task_type, top_k, 0.1, seed=gnn.seed)
    node_rows = {}
    for node, weight in [(target, 1.0)] + list(nodes):
        node_rows.setdefault(node, weight)
    edge_rows = {}
    for src, dst, weight in edges:
        edge_rows.setdefault((src, dst), weight)
    return (
        sorted((str(n), pytest.approx(float(wt))) for n, wt in node_rows.items()),
        sorted((str(s), str(d), pytest.approx(float(wt))) for (s, d), wt in edge_rows.items()),
    )


def test_learned_explanation_is_the_back_ends_weights(fitted):
    import torch

    gnn = fitted
    torch.manual_seed(7)
    node_c, edge_c = explain(gnn, 1, top_k=2)
    nodes, edges = _read(gnn.model, node_c, edge_c)
    assert (nodes, edges) == _back_end_weights(gnn, 1, 2)
    assert ("1", 1.0) in nodes
    assert edges, "paper 1 has neighbours: the explainer keeps some edges"
    assert all(0.0 < wt <= 1.0 for _, wt in nodes)
    graph_edges = {
        (str(gnn.idx_to_node[s][u]), str(gnn.idx_to_node[d][v]))
        for (s, _, d), pairs in gnn.edge_index_dict.items()
        for u, v in pairs
    }
    assert {(s, d) for s, d, _ in edges} <= graph_edges
    assert len(edges) <= 2 * len(gnn.edge_index_dict)


def test_learned_explanation_of_an_unknown_target(fitted):
    gnn = fitted
    node_c, edge_c = explain(gnn, 999)
    assert _read(gnn.model, node_c, edge_c) == ([("999", 1.0)], [])


@pytest.mark.parametrize("fitted", ["numpy"], indirect=True)
def test_array_explainer_ignores_the_method(fitted):
    gnn = fitted
    first = _read(gnn.model, *explain(gnn, 2))
    assert _read(gnn.model, *explain(gnn, 2, method="gnnexplainer")) == first
