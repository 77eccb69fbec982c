"""The tensor back end's network: the adaptive convolution against a NumPy
oracle (low and high pass, edge masks, nodes without incoming edges), the
two-layer heterogeneous network's output, the per-edge-type convolution
lookup, and the relation homophily measure."""

import numpy as np
import pytest
import torch
from torch_geometric.nn import to_hetero

from kelvo_duckdb.reasoners.predictive.predictive_nn import (
    AdaptiveConv,
    LocalHeteroSAGE,
    classify_relationship_homophily,
    get_hetero_conv_module,
)


@pytest.fixture(autouse=True, scope="module")
def _one_thread():
    """Tiny graphs: one kernel thread keeps the tests fast on a busy machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def _oracle(conv, x_src, x_dst, edges, high_pass, mask=None):
    """lin_self(x_i) + mean over incoming edges of m * message, computed edge by edge."""
    w_src = conv.lin_src.weight.detach().numpy().astype(np.float64)
    w_dst = conv.lin_dst.weight.detach().numpy().astype(np.float64)
    w_self = conv.lin_self.weight.detach().numpy().astype(np.float64)
    b_self = conv.lin_self.bias.detach().numpy().astype(np.float64)
    out = x_dst @ w_self.T + b_self
    for i in range(len(x_dst)):
        incoming = [e for e, (_, d) in enumerate(edges) if d == i]
        if not incoming:
            continue
        acc = np.zeros(w_src.shape[0])
        for e in incoming:
            s = edges[e][0]
            msg = (w_dst @ x_dst[i] - w_src @ x_src[s]) if high_pass else w_src @ x_src[s]
            acc += (1.0 if mask is None else mask[e]) * msg
        out[i] += acc / len(incoming)
    return out


@pytest.fixture
def bipartite():
    rng = np.random.default_rng(3)
    x_src = rng.normal(size=(4, 3))
    x_dst = rng.normal(size=(3, 2))
    # destination 2 has no incoming edge; destination 0 gets a repeated edge
    edges = [(0, 0), (1, 0), (1, 0), (3, 1), (2, 1)]
    return x_src, x_dst, edges


@pytest.mark.parametrize("high_pass", [False, True])
@pytest.mark.parametrize("mask", [None, [1.0, 0.0, 0.5, 2.0, 1.0]])
def test_adaptive_conv_matches_the_edge_by_edge_oracle(bipartite, high_pass, mask):
    x_src, x_dst, edges = bipartite
    torch.manual_seed(0)
    conv = AdaptiveConv((-1, -1), 5)
    ei = torch.tensor(edges).t()
    xs, xd = torch.tensor(x_src, dtype=torch.float32), torch.tensor(x_dst, dtype=torch.float32)
    conv((xs, xd), ei)  # fixes the lazy widths
    conv.high_pass = high_pass
    conv._edge_mask = None if mask is None else torch.tensor(mask)
    got = conv((xs, xd), ei).detach().numpy()
    assert got.shape == (3, 5)
    np.testing.assert_allclose(got, _oracle(conv, x_src, x_dst, edges, high_pass, mask), atol=1e-5)
    # the node without incoming edges gets lin_self of its own features, bias included
    np.testing.assert_allclose(
        got[2], conv.lin_self(xd[2:3]).detach().numpy()[0], atol=1e-6
    )


def test_single_tensor_is_the_pair_and_an_all_ones_mask_changes_nothing():
    torch.manual_seed(1)
    x = torch.randn(5, 4)
    ei = torch.tensor([[0, 1, 2, 3, 4, 0], [1, 2, 3, 4, 0, 0]])
    a = AdaptiveConv(4, 3)
    b = AdaptiveConv((-1, -1), 3)
    a(x, ei)
    b(x, ei)
    b.load_state_dict(a.state_dict())
    for hp in (False, True):
        a.high_pass = b.high_pass = hp
        plain = a(x, ei)
        assert torch.allclose(plain, b((x, x), ei))
        a._edge_mask = torch.ones(ei.size(1))
        assert torch.allclose(plain, a(x, ei))
        a._edge_mask = None


def test_heterogeneous_network_sums_relations_and_returns_raw_outputs():
    torch.manual_seed(2)
    x = {"A": torch.randn(4, 3), "B": torch.randn(5, 2)}
    ei = {
        ("A", "to", "B"): torch.tensor([[0, 1, 3], [0, 4, 4]]),
        ("B", "to", "A"): torch.tensor([[0, 4], [1, 2]]),
        ("A", "to", "A"): torch.tensor([[0, 1], [1, 0]]),
    }
    net = to_hetero(LocalHeteroSAGE(6, 2), (["A", "B"], list(ei)), aggr="sum")
    out = net(x, ei)
    assert out["A"].shape == (4, 2) and out["B"].shape == (5, 2)
    assert (out["A"] < 0).any()  # no activation after the second layer

    # first layer of A = the sum of the two A-bound convolutions, then ReLU
    c_ba = get_hetero_conv_module(net.conv1, ("B", "to", "A"))
    c_aa = get_hetero_conv_module(net.conv1, ("A", "to", "A"))
    h_a = (c_ba((x["B"], x["A"]), ei[("B", "to", "A")]) + c_aa(x["A"], ei[("A", "to", "A")])).relu()
    h_b = get_hetero_conv_module(net.conv1, ("A", "to", "B"))((x["A"], x["B"]), ei[("A", "to", "B")]).relu()
    c2_ba = get_hetero_conv_module(net.conv2, ("B", "to", "A"))
    c2_aa = get_hetero_conv_module(net.conv2, ("A", "to", "A"))
    expected_a = c2_ba((h_b, h_a), ei[("B", "to", "A")]) + c2_aa(h_a, ei[("A", "to", "A")])
    assert torch.allclose(out["A"], expected_a, atol=1e-6)
    # every relation owns its copy and its mode
    assert c_ba is not c_aa and c_ba.lin_src.weight.shape[1] == 2 and c_aa.lin_src.weight.shape[1] == 3


class _Keyed:
    """A container with a membership test and keys, as the lookup's last steps see it."""

    def __init__(self, entries):
        self._entries = dict(entries)

    def __contains__(self, key):
        return key in self._entries

    def __getitem__(self, key):
        return self._entries[key]

    def keys(self):
        return self._entries.keys()


class _WithConvs:
    def __init__(self, convs):
        self.convs = convs


ET = ("Paper", "cites", "Venue")


@pytest.mark.parametrize(
    "container, expected",
    [
        (_WithConvs({ET: "by-triple"}), "by-triple"),
        (_WithConvs({"Paper___cites___Venue": "three"}), "three"),
        (_Keyed({ET: "triple"}), "triple"),
        (_Keyed({"Paper__cites__Venue": "two", "x": "no"}), "two"),
        (_Keyed({"Paper, cites, Venue": "comma"}), "comma"),
        (_Keyed({"('Paper', 'cites', 'Venue')": "printed"}), "printed"),
        (_Keyed({"zz": "no", "layer.Paper-cites-Venue.a": "first", "Paper-cites-Venue.b": "second"}), "first"),
        (_Keyed({("x", "Paper", "cites", "Venue"): "tuple-key"}), "tuple-key"),
        (_Keyed({"Paper__to__Venue": "no"}), None),
        (object(), None),
    ],
)
def test_conv_lookup(container, expected):
    assert get_hetero_conv_module(container, ET) == expected


def test_conv_lookup_in_a_converted_network():
    net = to_hetero(LocalHeteroSAGE(4, 2), (["A", "B"], [("A", "to", "B"), ("B", "to", "A")]), aggr="sum")
    found = get_hetero_conv_module(net.conv2, ("A", "to", "B"))
    assert isinstance(found, AdaptiveConv) and found is net.conv2["A__to__B"]
    assert get_hetero_conv_module(net.conv1, ("A", "is", "B")) is None


EYE = np.eye(2)


@pytest.mark.parametrize(
    "features, edges, expected",
    [
        ({"A": EYE, "B": EYE}, [(0, 0), (1, 1)], 1.0),
        ({"A": EYE, "B": EYE}, [(0, 1), (1, 0)], 0.0),
        ({"A": EYE, "B": EYE}, [(0, 0), (0, 1)], 0.5),
        ({"A": EYE, "B": EYE}, [], 1.0),
        ({"A": EYE}, [(0, 0)], 1.0),
        ({"A": np.zeros((2, 0)), "B": EYE}, [(0, 0)], 1.0),
        ({"A": np.array([[1.0, 0.0, 5.0]]), "B": np.array([[1.0, 0.0]])}, [(0, 0)], 1.0),
        ({"A": np.array([[0.0, 0.0, 5.0]]), "B": np.array([[1.0, 0.0]])}, [(0, 0)], 0.0),
        ({"A": np.array([[1.0, np.nan]]), "B": EYE}, [(0, 0)], 1.0),
        ({"A": np.array([[1.0, 0.0, np.nan]]), "B": EYE}, [(0, 0)], 1.0),
        ({"A": np.array([[1.0, 0.0]]), "B": np.array([[-2.0, 0.0]])}, [(0, 0)], -1.0),
    ],
    ids=["aligned", "swapped", "half", "no-edges", "no-dst-features", "zero-width", "surplus-column",
         "zero-row", "nan-kept", "nan-surplus", "opposite"],
)
def test_homophily(features, edges, expected):
    result = classify_relationship_homophily(features, {("A", "r", "B"): edges})
    assert list(result) == [("A", "r", "B")]
    assert result[("A", "r", "B")] == pytest.approx(expected, abs=1e-6)


def test_homophily_covers_every_relation_in_order_and_raises_on_bad_input():
    x = np.array([[1.0, 0.0], [0.5, 0.5]])
    edges = {("A", "r", "B"): [(0, 1)], ("B", "r2", "A"): [(1, 0)], ("A", "s", "A"): [], ("C", "t", "A"): [(0, 0)]}
    result = classify_relationship_homophily({"A": x, "B": x}, edges)
    assert list(result) == list(edges)
    assert result[("A", "r", "B")] == pytest.approx(result[("B", "r2", "A")])
    assert result[("A", "s", "A")] == 1.0 and result[("C", "t", "A")] == 1.0
    with pytest.raises(IndexError):
        classify_relationship_homophily({"A": x, "B": x}, {("A", "r", "B"): [(0, 5)]})
    with pytest.raises(ValueError):
        classify_relationship_homophily({"A": x}, {("A", "B"): []})
