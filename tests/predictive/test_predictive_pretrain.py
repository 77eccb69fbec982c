"""Self-supervised pretraining: the negative-edge sampler against the positive
pair set, the pretraining model's encoder and decoders, both pretraining tasks,
the hand-over of the encoder's weights to training (the same low-pass function
afterwards), and the module without the tensor libraries."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import torch

from kelvo_duckdb.reasoners.predictive.predictive_nn import get_hetero_conv_module, train_gnn_local
from kelvo_duckdb.reasoners.predictive.predictive_pretrain import (
    GNNPretrainModel,
    pretrain_gnn_local,
    sample_negative_edges,
)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(autouse=True, scope="module")
def _one_thread():
    """Tiny graphs: one kernel thread keeps the tests fast on a busy machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


# ---------------------------------------------------------------------------
# Negative sampling
# ---------------------------------------------------------------------------


def _pairs(edge_index):
    return list(zip(edge_index[0].tolist(), edge_index[1].tolist()))


@pytest.mark.parametrize(
    "edges, n_src, n_dst, asked, expected_count",
    [
        ([(0, 1), (1, 2), (2, 0), (3, 3), (4, 1), (0, 0), (2, 2)], 5, 5, None, 7),
        ([(0, 1), (1, 2)], 3, 4, 5000, 5000),  # one pass collects more than asked
        ([(0, 0)], 1, 2, 50, 50),  # a single non-edge, repeated
        ([], 3, 3, None, 0),
        ([(0, 1)], 3, 3, 0, 0),
        ([(s, d) for s in range(3) for d in range(2)], 3, 2, None, 0),  # complete bipartite
    ],
    ids=["default-count", "cut-to-asked", "repeats", "no-positives", "zero-asked", "complete"],
)
def test_negative_samples_are_never_edges(edges, n_src, n_dst, asked, expected_count):
    torch.manual_seed(0)
    edge_index = torch.tensor(edges, dtype=torch.long).reshape(-1, 2).t()
    neg = sample_negative_edges(edge_index, n_src, n_dst, asked)
    assert neg.dtype == torch.long and neg.shape == (2, expected_count)
    pairs = _pairs(neg)
    assert not set(pairs) & set(edges)
    assert all(0 <= s < n_src and 0 <= d < n_dst for s, d in pairs)


def test_negative_samples_cover_self_pairs_and_all_non_edges():
    torch.manual_seed(1)
    edges = [(0, 1), (1, 2), (2, 0)]
    neg = sample_negative_edges(torch.tensor(edges).t(), 3, 3, 300)
    non_edges = {(s, d) for s in range(3) for d in range(3)} - set(edges)
    assert set(_pairs(neg)) == non_edges  # (i, i) included


# ---------------------------------------------------------------------------
# The pretraining model
# ---------------------------------------------------------------------------


def small_graph(seed=0):
    rng = np.random.default_rng(seed)
    feats = {"A": np.abs(rng.normal(size=(6, 3))) + 0.5, "B": np.abs(rng.normal(size=(5, 2))) + 0.5}
    edges = {
        ("A", "to", "B"): [(0, 0), (1, 1), (2, 2), (3, 3), (4, 4), (5, 0)],
        ("B", "to", "A"): [(0, 0), (1, 1), (2, 2), (3, 3), (4, 4), (0, 5)],
    }
    return feats, edges


def _tensors(feats, edges):
    x = {k: torch.tensor(v, dtype=torch.float32) for k, v in feats.items()}
    ei = {k: torch.tensor(v).t().contiguous() for k, v in edges.items()}
    return x, ei


@pytest.mark.parametrize("method", ["link_prediction", "attribute_masking", "something_else"])
def test_pretrain_model_embeds_and_decodes(method):
    feats, edges = small_graph()
    x, ei = _tensors(feats, edges)
    model = GNNPretrainModel((["A", "B"], list(edges)), 8, 4, feats, method)
    z = model(x, ei)
    assert {k: tuple(v.shape) for k, v in z.items()} == {"A": (6, 4), "B": (5, 4)}
    rec = model.decode_features(z)
    if method == "attribute_masking":
        assert list(model.decoders) == ["A", "B"]
        assert {k: tuple(v.shape) for k, v in rec.items()} == {"A": (6, 3), "B": (5, 2)}
    else:
        assert rec == {} and not hasattr(model, "decoders")


def test_decoding_skips_a_concept_without_embedding():
    feats, edges = small_graph()
    x, ei = _tensors(feats, edges)
    feats_plus = dict(feats, C=np.zeros((2, 7)))
    model = GNNPretrainModel((["A", "B"], list(edges)), 8, 4, feats_plus, "attribute_masking")
    assert set(model.decode_features(model(x, ei))) == {"A", "B"}


# ---------------------------------------------------------------------------
# Pretraining
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["Link_Prediction", "masking", None])
def test_unknown_method_is_refused(method):
    with pytest.raises(ValueError) as info:
        pretrain_gnn_local({}, {}, method=method)
    assert str(info.value) == (
        "pretrain_gnn_local: unknown method " + repr(method)
        + ", expected one of ('link_prediction', 'attribute_masking')"
    )


def test_defaults_and_zero_epochs():
    feats, edges = small_graph()
    torch.manual_seed(0)
    model = pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 0})
    assert not model.training
    assert isinstance(model.encoder.conv1["A__to__B"].lin_l.weight, torch.nn.parameter.UninitializedParameter)
    model = pretrain_gnn_local(feats, edges, method="attribute_masking", hyperparams=None)
    assert not model.training
    assert model.encoder.conv1["A__to__B"].lin_l.weight.shape == (32, 3)
    assert model.encoder.conv2["B__to__A"].lin_l.weight.shape == (16, 32)
    assert model.decoders["B"].weight.shape == (2, 16)


def test_a_featureless_concept_gets_ones_sized_by_its_distinct_nodes():
    feats, edges = small_graph()
    edges[("A", "to", "T")] = [(0, 2)]
    edges[("T", "to", "A")] = [(0, 1)]
    node_to_idx = {"T": {1: 0, "1": 0, 2: 3, "2": 3}}  # two nodes, four keys, largest index 3
    model = pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 1, "out_channels": 5},
                               node_to_idx=node_to_idx)
    x, ei = _tensors(feats, edges)
    x["T"] = torch.ones(4, 1)
    with torch.no_grad():
        assert model(x, ei)["T"].shape == (4, 5)


def test_link_prediction_scores_edges_above_non_edges():
    # two communities of one concept; edges only inside them
    rng = np.random.default_rng(0)
    n = 30
    comm = np.arange(n) % 2
    feats = {"P": rng.normal(size=(n, 4))}
    pairs = [(i, j) for i in range(n) for j in range(n) if i != j and comm[i] == comm[j] and rng.random() < 0.3]
    torch.manual_seed(0)
    model = pretrain_gnn_local(feats, {("P", "to", "P"): pairs},
                               hyperparams={"n_epochs": 60, "lr": 0.02})
    x, ei = _tensors(feats, {("P", "to", "P"): pairs})
    with torch.no_grad():
        z = model(x, ei)["P"]
    scores = (z @ z.t()).numpy()
    same = comm[:, None] == comm[None, :]
    off = ~np.eye(n, dtype=bool)
    assert scores[same & off].mean() > scores[~same].mean() + 1.0


def test_attribute_masking_learns_to_reconstruct():
    rng = np.random.default_rng(0)
    base = rng.normal(size=(20, 1))
    feats = {"P": np.hstack([base, 2 * base, -base])}  # rank one: any column predicts the others
    edges = {("P", "to", "P"): [(i, (i + 1) % 20) for i in range(20)] + [((i + 1) % 20, i) for i in range(20)]}
    x, ei = _tensors(feats, edges)

    def error(model):
        with torch.no_grad():
            return float(((model.decode_features(model(x, ei))["P"] - x["P"]) ** 2).mean())

    torch.manual_seed(0)
    before = error(pretrain_gnn_local(feats, edges, "attribute_masking", {"n_epochs": 1}))
    torch.manual_seed(0)
    after = error(pretrain_gnn_local(feats, edges, "attribute_masking",
                                     {"n_epochs": 200, "lr": 0.02, "mask_ratio": 0.3}))
    assert after < 0.5 * before


def test_a_graph_without_edges_is_refused():
    feats, _ = small_graph()
    with pytest.raises(ValueError, match="pretrain_gnn_local: the graph has no edges"):
        pretrain_gnn_local(feats, {("A", "to", "B"): []})


# ---------------------------------------------------------------------------
# Pretrained weights in training
# ---------------------------------------------------------------------------


def _train(feats, edges, pretrained, epochs=0):
    node_to_idx = {"A": {i: i for i in range(6)}, "B": {i: i for i in range(5)}}
    train = pd.DataFrame({"id": [0, 1, 2, 3], "label": [0, 1, 0, 1]})
    return train_gnn_local(feats, edges, train, train.iloc[:0], "A", "binary_classification",
                           node_to_idx, {"n_epochs": epochs, "hidden_channels": 8},
                           pretrained_model=pretrained)


def test_training_starts_its_first_layer_from_the_encoder(logged):
    feats, edges = small_graph()
    torch.manual_seed(0)
    pre = pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 5, "hidden_channels": 8})
    logged()
    net, data = _train(feats, edges, pre)
    out = logged()
    assert "-> HOMOPHILY (Low-Pass SAGE)" in out
    # two relations x (neighbour map, root map, bias); the second layer's widths differ
    assert "Successfully loaded 6 matching parameter weights from pretrained encoder." in out
    x, ei = data.x_dict, data.edge_index_dict
    with torch.no_grad():
        for etype in edges:
            src, _, dst = etype
            ours = get_hetero_conv_module(net.conv1, etype)((x[src], x[dst]), ei[etype])
            theirs = pre.encoder.conv1["__".join(etype)]((x[src], x[dst]), ei[etype])
            assert torch.allclose(ours, theirs, atol=1e-5)


def test_an_encoder_of_another_graph_transfers_nothing_and_warns(logged):
    feats, edges = small_graph()
    other_feats = {"X": feats["A"], "Y": feats["B"]}
    other_edges = {("X", "to", "Y"): edges[("A", "to", "B")], ("Y", "to", "X"): edges[("B", "to", "A")]}
    pre = pretrain_gnn_local(other_feats, other_edges, hyperparams={"n_epochs": 1, "hidden_channels": 8})
    logged()
    with pytest.warns(RuntimeWarning, match="no pretrained weight was transferred"):
        _train(feats, edges, pre, epochs=1)
    assert "Successfully loaded 0 matching parameter weights from pretrained encoder." in logged()


# ---------------------------------------------------------------------------
# Without the libraries
# ---------------------------------------------------------------------------


def test_pretraining_without_the_tensor_libraries():
    code = textwrap.dedent(
        """
        import importlib.abc, json, sys
        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("torch", "torch_geometric"):
                    raise ImportError("blocked for the test: " + name)
                return None
        sys.meta_path.insert(0, Block())
        from kelvo_duckdb.reasoners.predictive import predictive_pretrain as m
        out = {"result": m.pretrain_gnn_local({}, {("A", "to", "B"): [(0, 0)]}, method="attribute_masking"),
               "classes": [n for n in ("BaseSAGEEncoder", "GNNPretrainModel") if hasattr(m, n)]}
        try:
            m.pretrain_gnn_local({}, {}, method="bogus")
        except ValueError as exc:
            out["error"] = str(exc)
        print(json.dumps(out))
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {
        "result": None,
        "classes": [],
        "error": "pretrain_gnn_local: unknown method 'bogus', expected one of ('link_prediction', 'attribute_masking')",
    }
