"""The array back end end to end on plain graph dictionaries: set-up of the arrays, training (its refusals,
the split overlap warning, output widths, determinism, planted graphs), the common prediction triple,
the edge-mask explanation and the relation homophily measure; and all of it without PyTorch installed."""

import json
import math
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_numpy import (
    _DTYPE,
    NumpyHeteroSAGE,
    build_numpy_gnn,
    classify_relationship_homophily_numpy,
    evaluate_gnn_numpy,
    explain_gnn_numpy,
    train_gnn_numpy,
)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _planted(homophilous, n=400, deg=6, seed=0):
    """Two classes; a node's first feature carries its class weakly, its edges lead to nodes of the same
    class (homophilous) or of the other class (heterophilous), each listed in both directions."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n)
    x = np.c_[(2 * y - 1) * 1.0 + rng.normal(0, 1.0, n), rng.normal(0, 0.3, (n, 2))]
    pairs = []
    for i in range(n):
        pool = np.flatnonzero((y == y[i]) == homophilous)
        pool = pool[pool != i]
        for j in rng.choice(pool, deg, replace=False):
            pairs += [(i, int(j)), (int(j), i)]
    ids = [f"n{i}" for i in range(n)]
    return {
        "features": {"N": x},
        "edges": {("N", "knows", "N"): pairs},
        "y": y,
        "ids": ids,
        "node_to_idx": {"N": {key: i for i, key in enumerate(ids)}},
        "idx_to_node": {"N": dict(enumerate(ids))},
    }


def _train(graph, n_train=200, task="binary_classification", seed=1, **hyper):
    ids, y = graph["ids"], graph["y"]
    train_df = pd.DataFrame({"id": ids[:n_train], "label": y[:n_train]})
    val_df = pd.DataFrame({"id": ids[n_train:], "label": y[n_train:]})
    flags = {k: v <= 0.3 for k, v in classify_relationship_homophily_numpy(graph["features"], graph["edges"]).items()}
    hyper = {"n_epochs": 100, "lr": 0.02, "hidden_channels": 16, **hyper}
    return train_gnn_numpy(
        graph["features"], graph["edges"], train_df, val_df, "N", task, graph["node_to_idx"], hyper,
        relation_high_pass=flags, seed=seed,
    )


# ---------------------------------------------------------------------------
# Set-up
# ---------------------------------------------------------------------------

_BUILD_CASES = {
    "empty sequence skipped": (
        {"A": np.ones((2, 2))}, {("A", "r", "A"): [(0, 1)], ("B", "s", "A"): []}, {}, "A",
        {"A": 2}, {("A", "r", "A"): [[0], [1]]},
    ),
    "no edges, training concept only": (
        {"A": np.ones((5, 3)), "B": np.ones((2, 2))}, {("A", "r", "A"): []}, {}, "A", {"A": 5}, {},
    ),
    "no edges, no training concept": ({"A": np.ones((5, 3))}, {}, {}, "", {}, {}),
    "padded to the largest index": (
        {"A": np.ones((3, 4))}, {("A", "r", "A"): [(4, 0)]}, {}, "A", {"A": 5}, {("A", "r", "A"): [[4], [0]]},
    ),
    "rows kept beyond the largest index": (
        {"A": np.ones((10, 2))}, {("A", "r", "A"): [(2, 1)]}, {}, "A", {"A": 10}, {("A", "r", "A"): [[2], [1]]},
    ),
    # B has no features; its index map files each node under its key and under the key's text.
    "index map counts distinct indices": (
        {"A": np.ones((2, 1))}, {("B", "r", "A"): [(1, 0)], ("A", "s", "B"): [(0, 1)]},
        {"B": {1: 0, "1": 0, 2: 1, "2": 1, 3: 2, "3": 2, 4: 3, "4": 3}}, "A", {"A": 2, "B": 4}, None,
    ),
    "edge index beyond the index map": (
        {"A": np.ones((2, 1))}, {("B", "r", "A"): [(6, 0)], ("A", "s", "B"): [(0, 1)]},
        {"B": {1: 0, 2: 1, 3: 2, 4: 3}}, "A", {"A": 2, "B": 7}, None,
    ),
    "no features, no index map": (
        {}, {("A", "r", "B"): [(0, 5)], ("B", "s", "A"): [(0, 0)]}, None, "A", {"A": 1, "B": 6}, None,
    ),
    "training concept outside the graph": (
        {}, {("B", "r", "B"): [(0, 0)]}, {}, "A", {"A": 1, "B": 1}, None,
    ),
    "self relation, both ends count": (
        {}, {("A", "r", "A"): [(0, 7), (3, 1)]}, {}, "A", {"A": 8}, {("A", "r", "A"): [[0, 3], [7, 1]]},
    ),
    "duplicates and self-loops in order": (
        {"A": np.ones((3, 1))}, {("A", "r", "A"): np.array([(2, 0), (2, 0), (1, 1)], np.int32)}, {}, "A",
        {"A": 3}, {("A", "r", "A"): [[2, 2, 1], [0, 0, 1]]},
    ),
}


@pytest.mark.parametrize("case", list(_BUILD_CASES))
def test_build_numpy_gnn(case):
    features, edges, node_to_idx, train_cname, counts, arrays = _BUILD_CASES[case]
    x_dict, edge_arrays, node_counts = build_numpy_gnn(features, edges, node_to_idx, train_cname)
    assert node_counts == counts
    assert list(x_dict) == sorted(counts) and list(node_counts) == sorted(counts)
    for node_type, count in counts.items():
        x = x_dict[node_type]
        assert x.dtype == _DTYPE and x.shape[0] == count
        if node_type in features:
            source = np.asarray(features[node_type], dtype=_DTYPE)
            np.testing.assert_array_equal(x[: len(source)], source)
            assert not x[len(source):].any()
        else:
            np.testing.assert_array_equal(x, np.ones((count, 1)))
    if arrays is not None:
        assert list(edge_arrays) == list(arrays)
        for key, expected in arrays.items():
            assert edge_arrays[key].dtype == np.int64
            np.testing.assert_array_equal(edge_arrays[key], expected)


def test_build_numpy_gnn_shares_float32_features_and_refuses_bad_pairs():
    x = np.ones((3, 2), dtype=np.float32)
    x_dict, _, _ = build_numpy_gnn({"A": x}, {("A", "r", "A"): [(0, 1)]}, {}, "A")
    assert x_dict["A"] is x
    with pytest.raises(ValueError, match=r"build_numpy_gnn: the edges of \('A', 'r', 'A'\) must be"):
        build_numpy_gnn({}, {("A", "r", "A"): [(0, 1, 2)]}, {}, "A")
    with pytest.raises(ValueError, match="hold the negative node index -1"):
        build_numpy_gnn({}, {("A", "r", "A"): [(0, 1), (-1, 0)]}, {}, "A")


# ---------------------------------------------------------------------------
# Training: refusals, labels, widths, determinism
# ---------------------------------------------------------------------------

_TWO_NODES = {"A": {"a": 0, "b": 1}}
_FRAME = pd.DataFrame({"id": ["a", "b"], "y": [0, 1]})

_REFUSALS = {
    "no edges": (
        {("A", "r", "A"): []}, _FRAME,
        "GNN training failed: the graph has no edges, so there is nothing for message passing to propagate "
        "along. Check that the Graph's edge relationships actually matched rows.",
    ),
    "zero labelled nodes": (
        {("A", "r", "A"): [(0, 1)]}, pd.DataFrame({"id": ["x", "y"], "y": [0, 1]}),
        "GNN training failed: the training relationship for concept 'A' matched zero nodes (train_mask is "
        "entirely False). This happens when the training relationship matches zero rows (e.g. an "
        "over-restrictive .where() filter) or when every matched training id failed to resolve against the "
        "graph's node index for this concept.",
    ),
    "target never a destination": (
        {("A", "r", "B"): [(0, 1)], ("C", "s", "B"): [(0, 0)]}, _FRAME,
        "GNN training failed: concept 'A' is never the destination of any edge, so message passing produces "
        "no representation for it. Give the graph an edge whose target is this concept (an undirected graph, "
        "or the reverse relationship, is usually what is wanted).",
    ),
    "two source-only concepts": (
        {("C", "r", "A"): [(0, 1)], ("B", "s", "A"): [(0, 0)], ("A", "t", "A"): [(0, 1)]}, _FRAME,
        "GNN training failed: concept(s) 'B', 'C' are the source of an edge but never the destination of one, "
        "so message passing produces no layer-1 representation for them and their contribution to the next "
        "layer is zero. Give each an incoming edge (an undirected graph, or the reverse relationship, is "
        "usually what is wanted), or drop the relation. The torch backend rejects this same graph outright "
        "rather than training on it.",
    ),
}


@pytest.mark.parametrize("case", list(_REFUSALS))
def test_training_refusals(case):
    edges, train_df, message = _REFUSALS[case]
    with pytest.raises(ValueError) as info:
        train_gnn_numpy({}, edges, train_df, _FRAME.iloc[:0], "A", "binary_classification", _TWO_NODES, {})
    assert str(info.value) == message


def test_training_refuses_labels_that_are_not_class_indices():
    with pytest.raises(ValueError, match="is not a non-negative whole number"):
        train_gnn_numpy(
            {}, {("A", "r", "A"): [(0, 1)]}, pd.DataFrame({"id": ["a", "b"], "y": [0, 1.5]}), None, "A",
            "multiclass_classification", _TWO_NODES, {},
        )


@pytest.mark.parametrize(
    "task, labels, val_labels, width",
    [
        ("binary_classification", [0, 1, 1], [0, 5, 9], 2),
        ("multiclass_classification", [0, 2, 0], [1, 1, 1], 3),
        ("binary_classification", [0, 0, 0], [1, 1, 1], 1),
        ("regression", [0.5, 7.0, -2.0], [3.0, 3.0, 3.0], 1),
        ("anything else", [1, 0, 1], [0, 0, 0], 2),
    ],
)
def test_output_width_comes_from_training_labels(task, labels, val_labels, width):
    nodes = {"A": {k: i for i, k in enumerate("abcdef")}}
    model, state = train_gnn_numpy(
        {"A": np.eye(6)}, {("A", "r", "A"): [(i, (i + 1) % 6) for i in range(6)]},
        pd.DataFrame({"id": list("abc"), "y": labels}), pd.DataFrame({"id": list("def"), "y": val_labels}),
        "A", task, nodes, {"n_epochs": 2, "hidden_channels": 5},
    )
    conv2 = model.conv2[("A", "r", "A")]
    assert conv2.lin_self.W.shape == (width, 5)
    assert set(state) == {"x_dict", "edge_arrays", "node_counts", "src_cname", "task_type"}
    assert state["src_cname"] == "A" and state["task_type"] == task and state["node_counts"] == {"A": 6}


def test_shared_ids_warn_and_train_on_their_training_label():
    nodes = {"A": {i: i for i in range(12)}}
    ids = list(range(12))
    train_df = pd.DataFrame({"id": ids, "y": [2.0] * 12})
    val_df = pd.DataFrame({"id": [str(i) for i in range(7)], "y": [-2.0] * 7})  # compared by text
    edges = {("A", "r", "A"): [(i, (i + 1) % 12) for i in range(12)]}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, state = train_gnn_numpy(
            {"A": np.eye(12)}, edges, train_df, val_df, "A", "regression", nodes,
            {"n_epochs": 150, "lr": 0.05, "hidden_channels": 8},
        )
    (warning,) = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    assert str(warning.message) == (
        "sovra GNN: 7 id(s) appear in BOTH the training and validation splits for concept 'A' "
        "(e.g. ['0', '1', '2', '3', '4']). The validation score is computed on rows the model trained on. "
        "Make the splits disjoint."
    )
    assert warning.filename == __file__
    _, _, values = evaluate_gnn_numpy(model, state, ids, nodes, "A", "regression")
    np.testing.assert_allclose(values, 2.0, atol=0.1)


def test_training_is_deterministic_for_a_seed():
    graph = _planted(True, n=120)
    first, _ = _train(graph, n_train=60, n_epochs=5)
    second, _ = _train(graph, n_train=60, n_epochs=5)
    other, _ = _train(graph, n_train=60, n_epochs=5, seed=2)
    pairs = list(zip(first.modules(), second.modules(), other.modules()))
    assert all(np.array_equal(a.W, b.W) for a, b, _ in pairs)
    assert not all(np.array_equal(a.W, c.W) for a, _, c in pairs)
    untrained, _ = _train(graph, n_train=60, n_epochs=0)
    fresh = NumpyHeteroSAGE({"N": 3}, [("N", "knows", "N")], 16, 2, {("N", "knows", "N"): False}, seed=1)
    assert all(np.array_equal(a.W, b.W) for a, b in zip(untrained.modules(), fresh.modules()))


def test_default_hyperparameters():
    model, _ = train_gnn_numpy(
        {"A": np.eye(3)}, {("A", "r", "A"): [(0, 1), (1, 2)]}, pd.DataFrame({"id": ["a"], "y": [1]}), None,
        None, "binary_classification", {"A": {"a": 0, "b": 1, "c": 2}}, {},
    )
    assert model.conv1[("A", "r", "A")].lin_self.W.shape == (32, 3)


@pytest.mark.parametrize("homophilous", [True, False], ids=["homophilous", "heterophilous"])
def test_planted_graphs_are_learned(homophilous):
    graph = _planted(homophilous)
    homophily = classify_relationship_homophily_numpy(graph["features"], graph["edges"])[("N", "knows", "N")]
    assert (homophily > 0.3) == homophilous
    model, state = _train(graph)
    _, labels, _ = evaluate_gnn_numpy(model, state, graph["ids"][200:], graph["node_to_idx"], "N", "binary")
    accuracy = np.mean(np.array(labels) == graph["y"][200:])
    feature_only = np.mean((graph["features"]["N"][200:, 0] > 0) == graph["y"][200:])
    assert accuracy >= 0.95 > feature_only + 0.05


def test_regression_learns_negative_targets():
    graph = _planted(True, n=120)
    target = np.where(graph["y"] == 1, 1.5, -1.5)
    graph["y"] = target
    model, state = _train(graph, n_train=120, task="regression", n_epochs=150)
    _, labels, values = evaluate_gnn_numpy(model, state, graph["ids"], graph["node_to_idx"], "N", "regression")
    assert np.mean(np.sign(values) == np.sign(target)) > 0.95
    assert labels == values


# ---------------------------------------------------------------------------
# Evaluation
# ---------------------------------------------------------------------------


def _constant_network(scores):
    """A real network whose every output row is ``scores``: all weights zero, layer-2 bias = scores."""
    model = NumpyHeteroSAGE({"A": 1}, [("A", "r", "A")], 2, len(scores), {})
    for layer in model.modules():
        layer.W[...] = 0.0
        if layer.b is not None:
            layer.b[...] = 0.0
    model.conv2[("A", "r", "A")].lin_self.b[...] = scores
    state = dict(zip(("x_dict", "edge_arrays", "node_counts"), build_numpy_gnn({}, {("A", "r", "A"): [(0, 2)]}, {}, "A")))
    return model, state


_NODES = {"A": {"a": 0, "b": 1, "c": 2, "far": 3}}


@pytest.mark.parametrize(
    "scores, task, prob, label, value",
    [
        ([2.0, 0.0, 1.0], "multiclass_classification", 0.0900306, 0, 0.0),
        ([1.0, 3.0, 2.0], "multiclass_classification", 0.6652410, 1, 0.0),
        ([0.0, 0.0], "binary_classification", 0.5, 0, 0.0),
        ([4.0], "binary_classification", 1.0, 0, 0.0),
        ([-3.2], "regression", 1.0, -3.2, -3.2),
        ([2.5], "regression", 1.0, 2.5, 2.5),
    ],
)
def test_evaluation_triple(scores, task, prob, label, value):
    model, state = _constant_network(scores)
    probs, labels, values = evaluate_gnn_numpy(model, state, ["a", "zz", "far", "c", "a"], _NODES, "A", task)
    assert probs[0] == pytest.approx(prob, rel=1e-5) and labels[0] == pytest.approx(label, rel=1e-6)
    assert values[0] == pytest.approx(value, rel=1e-6)
    # an unknown id and an index beyond the output rows give 0.0, 0, 0.0; a repeated id repeats its entries
    assert (probs[1:3], labels[1:3], values[1:3]) == ([0.0, 0.0], [0, 0], [0.0, 0.0])
    assert (probs[3], labels[3], values[3]) == (probs[0], labels[0], values[0]) == (probs[4], labels[4], values[4])
    assert type(labels[0]) is (float if task == "regression" else int)


def test_evaluation_keeps_nan_and_handles_missing_models():
    model, state = _constant_network([math.nan])
    _, labels, values = evaluate_gnn_numpy(model, state, ["a"], _NODES, "A", "regression")
    assert math.isnan(values[0]) and math.isnan(labels[0])
    assert evaluate_gnn_numpy(None, state, ["a"], _NODES, "A", "regression") == ([], [], [])
    assert evaluate_gnn_numpy(model, None, ["a"], _NODES, "A", "regression") == ([], [], [])
    assert evaluate_gnn_numpy(model, state, [], {}, "A", "regression") == ([], [], [])


# ---------------------------------------------------------------------------
# Explanation
# ---------------------------------------------------------------------------


def _explain(model, state, graph, target, **kw):
    args = dict(top_k=5, noise_std=0.1, seed=42)
    args.update(kw)
    return explain_gnn_numpy(
        model, state, target, graph["node_to_idx"], graph["idx_to_node"], "N", "binary_classification", **args
    )


@pytest.fixture(scope="module")
def trained():
    graph = _planted(True, n=120)
    model, state = _train(graph, n_train=120, n_epochs=60)
    return graph, model, state


def test_explanation_is_deterministic_and_leaves_no_mask(trained):
    graph, model, state = trained
    before = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["N"].copy()
    first = _explain(model, state, graph, "n0")
    second = _explain(model, state, graph, "n0")
    assert first == second and len(first[1]) == 5 and len(first[0]) == 10
    after = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["N"]
    np.testing.assert_array_equal(before, after)
    assert all(c.edge_mask is None for c in list(model.conv1.values()) + list(model.conv2.values()))
    weights = [w for _, _, w in first[1]]
    assert weights == sorted(weights, reverse=True)
    assert [n for n, _ in first[0][::2]] == [s for s, _, _ in first[1]]


def test_explanation_ranks_the_edges_into_the_target_and_settles_unreachable_edges(trained):
    graph, model, state = trained
    node_weights, edge_weights = _explain(model, state, graph, "n0", top_k=None)
    arr = state["edge_arrays"][("N", "knows", "N")]
    assert len(edge_weights) == arr.shape[1]
    neighbours = {s for s, d, _ in edge_weights if d == "n0"}
    into_target = [w for _, d, w in edge_weights if d == "n0"]
    # An edge that ends neither at the target nor at a node with an edge into it cannot move the output.
    unreachable = [w for _, d, w in edge_weights if d != "n0" and d not in neighbours]
    assert unreachable and len(set(unreachable)) == 1 and unreachable[0] == pytest.approx(0.129, abs=1e-3)
    assert edge_weights[0][1] in {"n0"} | neighbours
    assert min(into_target) > max(unreachable)


def test_explanation_top_k_and_empty_results(trained):
    graph, model, state = trained
    assert _explain(model, state, graph, "n0", top_k=0) == ([], [])
    assert _explain(None, state, graph, "n0") == ([], []) == _explain(model, None, graph, "n0")
    assert _explain(model, state, graph, "nobody") == ([], [])
    # an end without a key drops the edge and its two node entries
    partial = dict(graph, idx_to_node={"N": {i: k for i, k in graph["idx_to_node"]["N"].items() if i != 0}})
    _, edges = _explain(model, state, partial, "n0", top_k=None)
    arr = state["edge_arrays"][("N", "knows", "N")]
    assert len(edges) == arr.shape[1] - np.sum((arr[0] == 0) | (arr[1] == 0))
    assert all("n0" not in (s, d) for s, d, _ in edges)


def test_explanation_removes_its_masks_when_it_fails(trained):
    graph, model, state = trained
    with pytest.raises(ValueError):
        _explain(model, state, graph, "n0", noise_std=-1.0)
    assert all(c.edge_mask is None for c in list(model.conv1.values()) + list(model.conv2.values()))


# ---------------------------------------------------------------------------
# Relation homophily
# ---------------------------------------------------------------------------

_EYE = {"A": np.eye(2), "B": np.eye(2)}


@pytest.mark.parametrize(
    "features, edges, expected",
    [
        (_EYE, [(0, 0), (1, 1)], 1.0),
        (_EYE, [(0, 1), (1, 0)], 0.0),
        (_EYE, [(0, 0), (0, 1)], 0.5),
        ({"A": np.array([[1.0, 2.0]]), "B": np.array([[-1.0, -2.0]])}, [(0, 0)], -1.0),
        ({"A": np.array([[1.0, 0.0, 0.0, 9.0, 9.0]]), "B": np.array([[1.0, 0.0, 0.0]])}, [(0, 0)], 1.0),
        ({"A": np.zeros((1, 3)), "B": np.ones((1, 3))}, [(0, 0), (0, 0)], 0.0),
        ({"A": np.ones((1, 0)), "B": np.ones((1, 3))}, [(0, 0)], 1.0),
        ({"A": np.ones((1, 2))}, [(0, 0)], 1.0),
        ({"A": np.array([[math.nan, 1.0]]), "B": np.ones((1, 2))}, [(0, 0)], 1.0),
        ({"A": np.eye(2), "B": np.eye(2)}, [(-3, 5)], 0.0),  # indices clamp to the first and last rows
    ],
)
def test_relation_homophily(features, edges, expected):
    out = classify_relationship_homophily_numpy(features, {("A", "r", "B"): edges, ("A", "none", "B"): []})
    assert list(out) == [("A", "r", "B")]
    assert isinstance(out[("A", "r", "B")], float)
    assert out[("A", "r", "B")] == pytest.approx(expected, abs=1e-6)


def test_relation_homophily_self_relation():
    x = np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    out = classify_relationship_homophily_numpy({"A": x}, {("A", "r", "A"): [(0, 1), (1, 2), (0, 2)]})
    assert out[("A", "r", "A")] == pytest.approx((2 * math.sqrt(0.5) + 0.0) / 3, rel=1e-6)


# ---------------------------------------------------------------------------
# Without PyTorch
# ---------------------------------------------------------------------------

_NO_TORCH = textwrap.dedent(
    """
    import importlib.abc, json, sys

    class Block(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in ("torch", "torch_geometric"):
                raise ImportError("blocked for the test: " + name)
            return None

    sys.meta_path.insert(0, Block())
    sys.path.insert(0, {tests!r})
    from test_predictive_numpy_training import _planted, _train
    from kelvo_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy, explain_gnn_numpy

    graph = _planted(False, n=80)
    model, state = _train(graph, n_train=40, n_epochs=20)
    triple = evaluate_gnn_numpy(model, state, graph["ids"], graph["node_to_idx"], "N", "binary")
    nodes, edges = explain_gnn_numpy(model, state, "n3", graph["node_to_idx"], graph["idx_to_node"], "N",
                                     "binary", 3)
    print(json.dumps({{"torch": "torch" in sys.modules, "triple": triple, "edges": edges}}))
    """
)


def test_trains_evaluates_and_explains_without_pytorch():
    script = _NO_TORCH.format(tests=os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=ROOT)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["torch"] is False
    graph = _planted(False, n=80)
    model, state = _train(graph, n_train=40, n_epochs=20)
    triple = evaluate_gnn_numpy(model, state, graph["ids"], graph["node_to_idx"], "N", "binary")
    _, edges = explain_gnn_numpy(model, state, "n3", graph["node_to_idx"], graph["idx_to_node"], "N", "binary", 3)
    assert out["triple"] == [list(t) for t in triple]
    assert out["edges"] == [list(e) for e in edges]


@pytest.mark.parametrize("homophilous", [True, False], ids=["homophilous", "heterophilous"])
def test_planted_graph_accuracy_is_comparable_to_the_tensor_back_end(homophilous):
    import contextlib
    import io

    import torch

    from kelvo_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local, train_gnn_local

    graph = _planted(homophilous, seed=3)
    held_out, truth = graph["ids"][200:], graph["y"][200:]
    model, state = _train(graph)
    _, labels, _ = evaluate_gnn_numpy(model, state, held_out, graph["node_to_idx"], "N", "binary")
    ids, y = graph["ids"], graph["y"]
    torch.manual_seed(1)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # a graph this small gains nothing from threads, which a busy machine starves
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            network, data = train_gnn_local(
                graph["features"], graph["edges"], pd.DataFrame({"id": ids[:200], "y": y[:200]}),
                pd.DataFrame({"id": ids[200:], "y": y[200:]}), "N", "binary_classification", graph["node_to_idx"],
                {"n_epochs": 100, "lr": 0.02, "hidden_channels": 16},
            )
    finally:
        torch.set_num_threads(threads)
    _, tensor_labels, _ = evaluate_gnn_local(network, data, held_out, graph["node_to_idx"], "N", "binary")
    ours, theirs = np.mean(np.array(labels) == truth), np.mean(np.array(tensor_labels) == truth)
    assert ours >= 0.95 and abs(ours - theirs) <= 0.05
