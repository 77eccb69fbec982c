"""Training, evaluation and explanation of the tensor back end on small plain
graph dictionaries: planted homophilous and heterophilous graphs, output widths,
logic loss callables, split handling, node counts, refusals, the prediction
triple, and edge-mask explanations (both routes) including mask clean-up."""

import math
import types
import warnings

import numpy as np
import pandas as pd
import pytest
import torch
from torch_geometric.nn import MessagePassing

from kelvo_duckdb.reasoners.predictive.predictive_nn import (
    evaluate_gnn_local,
    explain_gnn_local,
    get_hetero_conv_module,
    train_gnn_local,
)


@pytest.fixture(autouse=True, scope="module")
def _one_thread():
    """Tiny graphs: one kernel thread keeps the tests fast on a busy machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)

ET = ("P", "to", "P")


def planted(homophilous, n=40, seed=0, noise=0.3):
    """Two classes alternating over n nodes of one concept, 3 out-edges per node,
    all inside the node's class (homophilous) or all across (heterophilous)."""
    rng = np.random.default_rng(seed)
    cls = np.arange(n) % 2
    x = np.eye(2)[cls] + rng.normal(0, noise, (n, 2))
    edges = []
    for i in range(n):
        for _ in range(3):
            j = int(rng.integers(n))
            while (cls[j] == cls[i]) != homophilous or j == i:
                j = int(rng.integers(n))
            edges.append((i, j))
    ids = ["p%d" % i for i in range(n)]
    node_to_idx = {"P": {k: i for i, k in enumerate(ids)}}
    train = pd.DataFrame({"id": ids[:30], "label": cls[:30]})
    val = pd.DataFrame({"id": ids[30:], "label": cls[30:]})
    return {"P": x}, {ET: edges}, train, val, node_to_idx


@pytest.mark.parametrize("homophilous, high_pass", [(True, False), (False, True)])
def test_planted_two_class_graphs_are_learned_with_the_matching_mode(logged, homophilous, high_pass):
    torch.manual_seed(0)
    feats, edges, train, val, n2i = planted(homophilous)
    net, data = train_gnn_local(feats, edges, train, val, "P", "binary_classification", n2i,
                                {"n_epochs": 60, "lr": 0.05})
    line = logged().strip()
    assert line.startswith("Sovra Dynamic Harmonization - Relation ('P', 'to', 'P'): homophily = ")
    assert line.endswith("HETEROPHILY (High-Pass Conv)" if high_pass else "HOMOPHILY (Low-Pass SAGE)")
    assert float(line.split("homophily = ")[1].split(" ")[0]) == pytest.approx(
        np.mean([np.dot(feats["P"][a], feats["P"][b])
                 / np.linalg.norm(feats["P"][a]) / np.linalg.norm(feats["P"][b])
                 for a, b in edges[ET]]), abs=1e-4)
    for layer in (net.conv1, net.conv2):
        assert get_hetero_conv_module(layer, ET).high_pass is high_pass
    assert not net.training
    _, labels, _ = evaluate_gnn_local(net, data, list(val["id"]), n2i, "P", "binary_classification")
    assert np.mean(np.array(labels) == val["label"].to_numpy()) >= 0.9


def _two_concepts():
    """Authors write papers and papers have authors; the target is Paper."""
    rng = np.random.default_rng(1)
    feats = {"Paper": rng.normal(size=(6, 3)), "Author": rng.normal(size=(4, 2))}
    edges = {
        ("Author", "to", "Paper"): [(0, 0), (1, 1), (2, 2), (3, 3), (0, 4), (1, 5)],
        ("Paper", "to", "Author"): [(0, 0), (1, 1), (2, 2), (3, 3), (4, 0), (5, 1)],
    }
    n2i = {"Paper": {"a": 0, "b": 1, "c": 2, "d": 3, "e": 4, "f": 5},
           "Author": {"a": 0, "b": 1, "c": 2, "d": 3}}
    return feats, edges, n2i


@pytest.mark.parametrize(
    "labels, task, width",
    [([0, 2, 0, 2], "multiclass_classification", 3),
     ([0, 0, 0, 0], "binary_classification", 1),
     ([0.5, -1.25, 3.0, 2.0], "regression", 1)],
)
def test_output_width_and_the_probabilities_handed_to_logic_losses(labels, task, width):
    feats, edges, n2i = _two_concepts()
    train = pd.DataFrame({"id": list("abcd"), "label": labels})
    seen = []

    def record(probs):
        seen.append(probs.detach().clone())
        return torch.zeros(0)

    torch.manual_seed(0)
    net, data = train_gnn_local(feats, edges, train, train.iloc[:0], "Paper", task, n2i,
                                {"n_epochs": 1}, logic_losses=[record])
    assert len(seen) == 1 and seen[0].shape == (6,)
    assert data["Paper"].y.dtype == (torch.float32 if task == "regression" else torch.long)
    # probs were taken before the single step; rebuild them from the initial weights
    torch.manual_seed(0)
    net0, _ = train_gnn_local(feats, edges, train, train.iloc[:0], "Paper", task, n2i, {"n_epochs": 0})
    with torch.no_grad():
        pred = net0(data.x_dict, data.edge_index_dict)["Paper"]
    assert pred.shape == (6, width)
    if task == "regression":
        expected = pred.squeeze()
    elif width == 1:
        expected = torch.sigmoid(pred.squeeze())
    else:
        expected = torch.softmax(pred, dim=-1)[:, 1]
    assert torch.allclose(seen[0], expected, atol=1e-6)


def test_a_loss_penalising_class_one_lowers_class_one_probabilities():
    feats, edges, train, val, n2i = planted(True, noise=0.6)
    runs = {}
    for name, losses in (("plain", None), ("penalised", [lambda probs: probs])):
        torch.manual_seed(0)
        net, data = train_gnn_local(feats, edges, train, val, "P", "binary_classification", n2i,
                                    {"n_epochs": 30, "lr": 0.05}, logic_losses=losses, logic_weight=5.0)
        probs, _, _ = evaluate_gnn_local(net, data, list(n2i["P"]), n2i, "P", "binary_classification")
        runs[name] = np.mean(probs)
    assert runs["penalised"] < runs["plain"] - 0.1


def test_regression_trains_on_raw_targets_and_reports_raw_values():
    feats, edges, n2i = _two_concepts()
    target = feats["Paper"][:, 0] * 2.0 - 3.0  # negative values included
    train = pd.DataFrame({"id": list("abcdef"), "value": target})
    torch.manual_seed(0)
    net, data = train_gnn_local(feats, edges, train, train.iloc[:0], "Paper", "regression", n2i,
                                {"n_epochs": 300, "lr": 0.05})
    probs, labels, values = evaluate_gnn_local(net, data, list("abcdef"), n2i, "Paper", "regression")
    assert probs == [1.0] * 6
    np.testing.assert_allclose(values, target, atol=0.3)
    assert labels == [math.trunc(v) for v in values]
    assert min(values) < 0


def test_validation_labels_never_enter_the_training_target():
    feats, edges, n2i = _two_concepts()
    train = pd.DataFrame({"id": ["a", "b", "c"], "label": [1, 0, 1]})
    # "a" is in both splits with another label; "e" only in validation, with a class
    # the training labels do not have
    val = pd.DataFrame({"id": ["a", "e"], "label": [0, 5]})
    with pytest.warns(RuntimeWarning, match=r"1 id\(s\) appear in BOTH .* 'Paper' \(e\.g\. \['a'\]\)"):
        net, data = train_gnn_local(feats, edges, train, val, "Paper", "binary_classification", n2i,
                                    {"n_epochs": 0})
    store = data["Paper"]
    assert store.y.tolist() == [1, 0, 1, 0, 0, 0]
    assert store.y_val.tolist() == [0, 0, 0, 0, 5, 0]
    assert store.train_mask.tolist() == [True, True, True, False, False, False]
    assert store.val_mask.tolist() == [True, False, False, False, True, False]
    assert get_hetero_conv_module(net.conv2, ("Author", "to", "Paper")).lin_self.weight.shape[0] == 2


def test_graph_assembly_counts_distinct_nodes_and_keeps_empty_relations_out():
    rng = np.random.default_rng(2)
    feats = {"Paper": rng.normal(size=(3, 2)), "Lonely": rng.normal(size=(2, 2))}
    # Tag has no features; its index map holds each node under two keys
    n2i = {"Paper": {"x": 0, "y": 1, "z": 2}, "Tag": {1: 0, "1": 0, 2: 1, "2": 1}}
    edges = {
        ("Tag", "to", "Paper"): [(0, 0), (1, 1)],
        ("Paper", "to", "Tag"): [(0, 0), (2, 4)],  # the edge raises Tag's count to 5
        ("Paper", "to", "Lonely"): [],
    }
    train = pd.DataFrame({"id": ["x", "y"], "label": [0, 1]})
    _, data = train_gnn_local(feats, edges, train, train.iloc[:0], "Paper", "binary_classification",
                              n2i, {"n_epochs": 0})
    assert sorted(data.node_types) == ["Paper", "Tag"]
    assert data.edge_types == [("Tag", "to", "Paper"), ("Paper", "to", "Tag")]
    assert torch.equal(data["Tag"].x, torch.ones(5, 1))
    assert torch.equal(data["Paper", "to", "Tag"].edge_index, torch.tensor([[0, 2], [0, 4]]))

    n2i["Tag"] = {1: 0, "1": 0, 2: 6, "2": 6}  # index 6 is the largest: seven rows
    _, data = train_gnn_local(feats, edges, train, train.iloc[:0], "Paper", "binary_classification",
                              n2i, {"n_epochs": 0})
    assert data["Tag"].x.shape == (7, 1)


ZERO_NODES = (
    "GNN training failed: the training relationship for concept 'Paper' matched zero nodes "
    "(train_mask is entirely False). This happens when the training relationship/query matches "
    "zero rows (e.g. an over-restrictive .where() filter) or when every matched training id failed "
    "to resolve against the graph's node index for this concept. Check that the training "
    "relationship returns at least one row whose id exists among the graph nodes for 'Paper'."
)


@pytest.mark.parametrize(
    "edges, train_cname, node_to_idx, train_ids, message",
    [
        # ids of another concept are not looked up there
        (None, "Paper", None, ["zz", "q"], ZERO_NODES),
        (None, "Venue", {"Venue": {"v": 0}}, ["v"],
         "concept 'Venue' is never the destination of any edge"),
        ({("Author", "to", "Paper"): [(0, 0)]}, "Paper", None, ["a"],
         "concept(s) 'Author' are the source of an edge but never the destination"),
        (None, "", {}, ["a"], "train_gnn_local: no target concept"),
    ],
    ids=["zero-nodes", "target-outside-graph", "source-only", "no-target"],
)
def test_refusals(edges, train_cname, node_to_idx, train_ids, message):
    feats, default_edges, default_n2i = _two_concepts()
    n2i = dict(default_n2i)
    if node_to_idx is not None:
        n2i = node_to_idx if not node_to_idx else {**n2i, **node_to_idx}
    train = pd.DataFrame({"id": train_ids, "label": [1] * len(train_ids)})
    with pytest.raises(ValueError) as info:
        train_gnn_local(feats, edges or default_edges, train, train.iloc[:0], train_cname,
                        "binary_classification", n2i, {"n_epochs": 0})
    assert message in str(info.value)


def test_unavailable_device_is_refused_before_any_work(monkeypatch, capsys):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    with pytest.raises(ValueError, match=r"GNN\(device='cuda'\) was requested but 'cuda' is not available"):
        train_gnn_local({}, {}, None, None, "P", "binary_classification", {}, {}, device="cuda")
    assert capsys.readouterr().out == ""


def test_training_places_network_and_graph_on_the_requested_device():
    feats, edges, n2i = _two_concepts()
    train = pd.DataFrame({"id": list("abc"), "label": [0, 1, 1]})
    net, data = train_gnn_local(feats, edges, train, train.iloc[:0], "Paper", "binary_classification",
                                n2i, {"n_epochs": 1}, device=torch.device("cpu"))
    assert {p.device.type for p in net.parameters()} == {"cpu"}
    assert data["Paper"].x.device.type == "cpu"


# ---------------------------------------------------------------------------
# Evaluation: the prediction triple
# ---------------------------------------------------------------------------


class _FixedNetwork:
    """A trained network's outputs, fixed; counts its forward passes."""

    def __init__(self, outputs):
        self.outputs = {k: torch.tensor(v, dtype=torch.float32) for k, v in outputs.items()}
        self.calls = 0

    def __call__(self, x_dict, edge_index_dict):
        self.calls += 1
        assert not torch.is_grad_enabled()
        return self.outputs


GRAPH = types.SimpleNamespace(x_dict={}, edge_index_dict={})
N2I = {"P": {"a": 0, "b": 1, "c": 2}, "Q": {"q": 0}}


@pytest.mark.parametrize(
    "outputs, task, ids, expected",
    [
        ([[-3.2], [2.5], [float("nan")]], "regression", ["a", "b", "c", "zz"],
         ([1.0, 1.0, 1.0, 0.0], [-3, 2, "nan", 0], [-3.2, 2.5, "nan", 0.0])),
        (np.log([[0.2, 0.1, 0.7], [0.6, 0.3, 0.1], [0.1, 0.8, 0.1]]), "multiclass_classification",
         ["a", "b", "c", "a"], ([0.1, 0.3, 0.8, 0.1], [2, 0, 1, 2], [0.0] * 4)),
        ([[4.0], [-1.0], [0.0]], "binary_classification", ["a", "b", "q"],
         ([1.0, 1.0, 0.0], [0, 0, 0], [0.0, 0.0, 0.0])),
        ([[0.0], [0.0], [0.0]], "binary_classification", [], ([], [], [])),
    ],
    ids=["regression-raw", "three-classes", "single-output", "no-ids"],
)
def test_prediction_triple(outputs, task, ids, expected):
    net = _FixedNetwork({"P": outputs, "Q": [[9.0, 9.0]]})
    got = evaluate_gnn_local(net, GRAPH, ids, N2I, "P", task)
    assert net.calls == 1
    for got_list, want_list in zip(got, expected):
        assert len(got_list) == len(want_list)
        for g, w in zip(got_list, want_list):
            if w == "nan":
                assert math.isnan(g)
            else:
                assert g == pytest.approx(w, abs=1e-6) and type(g) is type(w)


@pytest.mark.parametrize("net, graph", [(None, GRAPH), (_FixedNetwork({}), None)])
def test_prediction_without_network_or_graph_is_empty(net, graph):
    assert evaluate_gnn_local(net, graph, ["a"], N2I, "P", "regression") == ([], [], [])


# ---------------------------------------------------------------------------
# Explanation
# ---------------------------------------------------------------------------


def one_edge_graph(n=24, seed=0):
    """Targets T whose class is the sign of their one signal neighbour S; each has
    two featureless noise neighbours N too. Reverse edges make every concept a
    destination; no edge of S reaches a target other than its own."""
    rng = np.random.default_rng(seed)
    signs = np.where(np.arange(n) % 2 == 1, 1.0, -1.0)
    feats = {
        "T": np.ones((n, 1)),
        "S": (signs * (1 + rng.random(n)))[:, None],
        "N": np.zeros((2 * n, 1)),
    }
    edges = {
        ("S", "to", "T"): [(t, t) for t in range(n)],
        ("N", "to", "T"): [(2 * t + k, t) for t in range(n) for k in (0, 1)],
        ("T", "to", "S"): [(t, t) for t in range(n)],
        ("T", "to", "N"): [(t, 2 * t + k) for t in range(n) for k in (0, 1)],
    }
    ids = {"T": ["t%d" % t for t in range(n)], "S": ["s%d" % t for t in range(n)],
           "N": ["n%d%s" % (t, k) for t in range(n) for k in "ab"]}
    n2i = {c: {k: i for i, k in enumerate(v)} for c, v in ids.items()}
    i2n = {c: dict(enumerate(v)) for c, v in ids.items()}
    train = pd.DataFrame({"id": ids["T"], "label": (signs > 0).astype(int)})
    return feats, edges, train, n2i, i2n


@pytest.fixture(scope="module")
def trained_one_edge():
    feats, edges, train, n2i, i2n = one_edge_graph()
    torch.manual_seed(0)
    net, data = train_gnn_local(feats, edges, train, train.iloc[:0], "T", "binary_classification", n2i,
                                {"n_epochs": 80, "lr": 0.05})
    _, labels, _ = evaluate_gnn_local(net, data, list(train["id"]), n2i, "T", "binary_classification")
    assert labels == list(train["label"])
    return net, data, n2i, i2n


def _no_masks(net):
    return all(m._edge_mask is None and m.explain is not True
               for m in net.modules() if isinstance(m, MessagePassing))


@pytest.mark.parametrize("target", ["t3", "t8"])
def test_ood_robust_ranks_the_edge_the_label_rests_on_first(trained_one_edge, target):
    net, data, n2i, i2n = trained_one_edge
    torch.manual_seed(1)
    nodes, edges = explain_gnn_local(net, data, target, n2i, i2n, "T", "binary_classification", 3)
    signal = "s" + target[1:]
    # three per relation, relations in graph order, the S -> T block first
    assert len(edges) == 12 and len(nodes) == 24
    assert edges[0][:2] == (signal, target)
    assert edges[0][2] > edges[1][2] + 0.02  # the rest of S -> T cannot reach the target
    assert nodes[:2] == [(signal, edges[0][2]), (target, edges[0][2])]
    for block in range(4):
        weights = [w for _, _, w in edges[3 * block:3 * block + 3]]
        assert weights == sorted(weights, reverse=True)
    assert all(isinstance(w, float) and 0 < w < 1 for _, _, w in edges)
    assert _no_masks(net) and not net.training


@pytest.mark.parametrize("top_k, count", [(0, 0), (None, 144), (10 ** 6, 144), (-4, 128)])
def test_top_k_cuts_each_relation(trained_one_edge, top_k, count):
    net, data, n2i, i2n = trained_one_edge
    nodes, edges = explain_gnn_local(net, data, "t3", n2i, i2n, "T", "binary_classification", top_k,
                                     noise_std=0.0)
    assert len(edges) == count and len(nodes) == 2 * count


def test_masks_are_removed_when_the_optimisation_fails(trained_one_edge):
    net, data, n2i, i2n = trained_one_edge
    with pytest.raises(TypeError):
        explain_gnn_local(net, data, "t3", n2i, i2n, "T", "binary_classification", 3,
                          noise_std=object())
    assert _no_masks(net)
    # and the network still predicts as before
    _, labels, _ = evaluate_gnn_local(net, data, ["t3", "t4"], n2i, "T", "binary_classification")
    assert labels == [1, 0]


@pytest.mark.parametrize("target, expected", [("nobody", ([], [])), (3, ([], []))])
def test_explaining_an_unknown_target_gives_nothing(trained_one_edge, target, expected):
    net, data, n2i, i2n = trained_one_edge
    assert explain_gnn_local(net, data, target, n2i, i2n, "T", "binary_classification", 3) == expected


@pytest.mark.parametrize("method", ["gnnexplainer", "OOD_Robust"])
def test_other_methods_run_the_library_explainer(trained_one_edge, method):
    net, data, n2i, i2n = trained_one_edge
    torch.manual_seed(0)
    nodes, edges = explain_gnn_local(net, data, "t3", n2i, i2n, "T", "binary_classification", 4,
                                     method=method)
    assert len(nodes) == 2 * len(edges) and all(w > 0 for _, _, w in edges)
    # the edges within reach of the target, at most four per relation, heaviest first;
    # the edge the label rests on leads
    assert edges[0][:2] == ("s3", "t3")
    by_relation = {}
    for u, v, w in edges:
        by_relation.setdefault((u[0], v[0]), []).append(w)
    for weights in by_relation.values():
        assert len(weights) <= 4 and weights == sorted(weights, reverse=True)
    assert {u for u, _, _ in edges} | {v for _, v, _ in edges} <= {"t3", "s3", "n3a", "n3b"}
    assert _no_masks(net)
    # the network predicts unmasked afterwards
    with torch.no_grad():
        again = net(data.x_dict, data.edge_index_dict)["T"]
    _, labels, _ = evaluate_gnn_local(net, data, ["t3"], n2i, "T", "binary_classification")
    assert labels == [int(again[n2i["T"]["t3"]].argmax())]
