"""The array back end's building blocks against PyTorch autograd on the same weights: the dense layer,
softmax and the two losses, Adam against ``torch.optim.Adam``, the per-relation convolution (low and high
pass, masked, repeated edges, self-loops, a destination without edges) and the whole two-layer network;
the edge-mask gradient also against finite differences."""

import math

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from kelvo_duckdb.reasoners.predictive.predictive_numpy import (
    _DTYPE,
    NumpyHeteroSAGE,
    _Adam,
    _AdaptiveConv,
    _cross_entropy,
    _kaiming_uniform_bound,
    _Linear,
    _mse,
    _softmax,
)


def _t(a):
    return torch.tensor(np.asarray(a, dtype=np.float64), requires_grad=True)


def _close(ours, theirs, tol=2e-4):
    """ours equals theirs within float32 tolerance; a tensor gradient that autograd never filled is zero."""
    if theirs is None:
        theirs = np.zeros_like(np.asarray(ours, dtype=np.float64))
    theirs = theirs.detach().numpy() if isinstance(theirs, torch.Tensor) else np.asarray(theirs)
    np.testing.assert_allclose(np.asarray(ours, dtype=np.float64), theirs, rtol=tol, atol=tol)


# ---------------------------------------------------------------------------
# Dense layer
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("fan_in, bound", [(4, 0.5), (1, 1.0), (0, 0.0), (9, 1 / 3)])
def test_kaiming_bound(fan_in, bound):
    assert _kaiming_uniform_bound(fan_in) == pytest.approx(bound)


def test_linear_initialisation_draws():
    layer = _Linear(4, 3, bias=True, rng=np.random.default_rng(0))
    assert layer.W.dtype == _DTYPE and layer.b.dtype == _DTYPE and layer.W.shape == (3, 4)
    assert np.abs(layer.W).max() <= 0.5 and np.abs(layer.b).max() <= 0.5
    # Weight first, then bias, from the generator's uniform stream.
    expected = np.random.default_rng(0).uniform(-0.5, 0.5, size=15).astype(_DTYPE)
    np.testing.assert_array_equal(np.concatenate([layer.W.ravel(), layer.b]), expected)
    # A layer without bias leaves the generator out_features draws earlier.
    rng_a, rng_b = np.random.default_rng(1), np.random.default_rng(1)
    _Linear(4, 3, bias=False, rng=rng_a)
    _Linear(4, 3, bias=True, rng=rng_b)
    rng_a.uniform(size=3)
    assert rng_a.uniform() == rng_b.uniform()
    # No inputs: bound 0, an empty weight, a zero bias that still consumed its draws.
    empty = _Linear(0, 2, bias=True, rng=np.random.default_rng(2))
    assert empty.W.shape == (2, 0) and empty.b.tolist() == [0.0, 0.0]
    np.testing.assert_array_equal(empty.forward(np.zeros((3, 0), _DTYPE)), np.zeros((3, 2)))


@pytest.mark.parametrize("bias", [True, False])
def test_linear_gradients_match_autograd(bias):
    rng = np.random.default_rng(3)
    layer = _Linear(5, 4, bias=bias, rng=rng)
    x = rng.standard_normal((7, 5)).astype(_DTYPE)
    dy = rng.standard_normal((7, 4)).astype(_DTYPE)
    y = layer.forward(x)
    dx = layer.backward(dy)

    tw, tx = _t(layer.W), _t(x)
    ty = tx @ tw.T
    if bias:
        tb = _t(layer.b)
        ty = ty + tb
    (ty * torch.tensor(dy, dtype=torch.float64)).sum().backward()
    _close(y, ty)
    _close(dx, tx.grad)
    _close(layer.dW, tw.grad)
    if bias:
        _close(layer.db, tb.grad)
    assert [p is layer.W for p, _ in layer.params_and_grads()] == ([True, False] if bias else [True])

    # Gradients add up until zero_grad, in the same buffers.
    buffers = [g for _, g in layer.params_and_grads()]
    layer.backward(dy)
    _close(layer.dW, 2 * tw.grad)
    layer.zero_grad()
    assert all(g is b and not g.any() for (_, g), b in zip(layer.params_and_grads(), buffers))


def test_linear_empty_batch():
    layer = _Linear(3, 2, bias=True, rng=np.random.default_rng(0))
    assert layer.forward(np.zeros((0, 3), _DTYPE)).shape == (0, 2)
    assert layer.backward(np.zeros((0, 2), _DTYPE)).shape == (0, 3)
    assert not layer.dW.any() and not layer.db.any()


# ---------------------------------------------------------------------------
# Softmax and losses
# ---------------------------------------------------------------------------


def test_softmax_rows():
    np.testing.assert_allclose(_softmax(np.array([0.0, 0.0])), [0.5, 0.5])
    np.testing.assert_allclose(_softmax(np.array([1000.0, 0.0])), [1.0, 0.0])
    z = np.random.default_rng(0).standard_normal((6, 4)).astype(_DTYPE)
    out = _softmax(z)
    assert out.dtype == _DTYPE
    np.testing.assert_allclose(out.sum(axis=1), 1.0, rtol=1e-6)
    np.testing.assert_allclose(_softmax(z[2]), out[2])
    _close(out, torch.softmax(torch.tensor(z, dtype=torch.float64), dim=-1), 1e-6)


@pytest.mark.parametrize(
    "logits, targets, loss, grad",
    [
        ([[0.0, 0.0]], [0], math.log(2), [[-0.5, 0.5]]),
        ([[0.0, 0.0], [0.0, 0.0]], [0, 1], math.log(2), [[-0.25, 0.25], [0.25, -0.25]]),
        ([[0.0, 200.0]], [0], -math.log(1e-12), [[-1.0, 1.0]]),
    ],
)
def test_cross_entropy_worked_values(logits, targets, loss, grad):
    got_loss, got_grad = _cross_entropy(np.array(logits, _DTYPE), np.array(targets, np.int64))
    assert isinstance(got_loss, float) and got_loss == pytest.approx(loss, rel=1e-5)
    np.testing.assert_allclose(got_grad, grad, atol=1e-6)


def test_cross_entropy_matches_autograd_and_refuses_bad_targets():
    rng = np.random.default_rng(1)
    logits = rng.standard_normal((9, 3)).astype(_DTYPE) * 3
    targets = rng.integers(0, 3, 9)
    loss, grad = _cross_entropy(logits, targets)
    tl = _t(logits)
    ref = F.cross_entropy(tl, torch.tensor(targets))
    ref.backward()
    assert loss == pytest.approx(ref.item(), rel=1e-5)
    _close(grad, tl.grad, 1e-6)
    with pytest.raises(ValueError, match=r"class index -1 is outside \[0, 3\)"):
        _cross_entropy(logits, np.array([0, -1, 2, 0, 0, 0, 0, 0, 0]))


def test_mse_worked_value_and_autograd():
    loss, grad = _mse(np.array([1.0, 3.0], _DTYPE), 0.0)
    assert loss == 5.0 and grad.tolist() == [1.0, 3.0]
    rng = np.random.default_rng(2)
    pred, target = rng.standard_normal(8).astype(_DTYPE), rng.standard_normal(8).astype(_DTYPE)
    loss, grad = _mse(pred, target)
    tp = _t(pred)
    ref = F.mse_loss(tp, torch.tensor(target, dtype=torch.float64))
    ref.backward()
    assert loss == pytest.approx(ref.item(), rel=1e-5)
    _close(grad, tp.grad, 1e-6)


# ---------------------------------------------------------------------------
# Adam
# ---------------------------------------------------------------------------


def test_adam_first_step_moves_by_lr_against_the_sign():
    p = np.array([1.0, -2.0, 0.5], _DTYPE)
    g = np.array([0.3, -4.0, 0.0], _DTYPE)
    opt = _Adam([(p, g)], lr=0.01)
    before = p.copy()
    opt.step()
    np.testing.assert_allclose(p, before - 0.01 * np.sign(g), atol=1e-6)
    assert opt.t == 1 and g.tolist() == pytest.approx([0.3, -4.0, 0.0])
    # The same gradient again moves by the same step: bias correction cancels the warm-up.
    opt.step()
    np.testing.assert_allclose(p, before - 0.02 * np.sign(g), atol=1e-6)
    empty = _Adam([], lr=0.1)
    empty.step()
    assert empty.t == 1


def test_adam_matches_torch_adam_over_several_steps():
    rng = np.random.default_rng(4)
    params = [rng.standard_normal((3, 2)).astype(_DTYPE), rng.standard_normal(4).astype(_DTYPE)]
    grads = [np.zeros_like(p) for p in params]
    ours = _Adam(zip(params, grads), lr=0.05)
    ref = [torch.tensor(p.copy(), requires_grad=True) for p in params]
    ref_opt = torch.optim.Adam(ref, lr=0.05)
    arrays = [id(p) for p in params]
    for _ in range(6):
        fresh = [rng.standard_normal(p.shape).astype(_DTYPE) for p in params]
        for g, f, r in zip(grads, fresh, ref):
            g[...] = f
            r.grad = torch.tensor(f)
        ours.step()
        ref_opt.step()
    assert [id(p) for p in params] == arrays
    for p, r in zip(params, ref):
        np.testing.assert_allclose(p, r.detach().numpy(), rtol=1e-5, atol=1e-6)


# ---------------------------------------------------------------------------
# Convolution
# ---------------------------------------------------------------------------

# Source 0..3, destination 0..4: a repeated edge (1 -> 2 twice), destination 4 without edges.
_EDGES = np.array([[0, 1, 1, 3, 2, 0], [0, 2, 2, 2, 1, 3]], dtype=np.int64)
# One node type onto itself, with self-loops and a repeated self-loop.
_SELF_EDGES = np.array([[0, 1, 1, 2, 3, 3], [0, 1, 1, 0, 3, 2]], dtype=np.int64)


def _weights(conv):
    return {
        "W_src": _t(conv.lin_src.W),
        "W_dst": _t(conv.lin_dst.W),
        "W_self": _t(conv.lin_self.W),
        "b_self": _t(conv.lin_self.b),
    }


def _conv_apply(w, high_pass, x_src, x_dst, edge_index, num_dst, mask=None):
    """One convolution written directly in float64 torch, differentiated by autograd."""
    u, v = torch.tensor(edge_index[0]), torch.tensor(edge_index[1])
    feat_src = x_src @ w["W_src"].T
    feat_dst = x_dst @ w["W_dst"].T
    msg = feat_dst[v] - feat_src[u] if high_pass else feat_src[u]
    if mask is not None:
        msg = msg * mask[:, None]
    agg = torch.zeros(num_dst, msg.shape[1], dtype=torch.float64).index_add(0, v, msg)
    deg = torch.bincount(v, minlength=num_dst).clamp(min=1).to(torch.float64)
    return x_dst @ w["W_self"].T + w["b_self"] + agg / deg[:, None]


def _torch_conv(conv, x_src, x_dst, edge_index, num_dst, mask=None):
    """Reference forward of one convolution; returns (output, leaf tensors)."""
    leaves = dict(_weights(conv), x_src=_t(x_src), x_dst=_t(x_dst))
    if mask is not None:
        leaves["mask"] = _t(mask)
    out = _conv_apply(
        leaves, conv.high_pass, leaves["x_src"], leaves["x_dst"], edge_index, num_dst, leaves.get("mask")
    )
    return out, leaves


@pytest.mark.parametrize("high_pass", [False, True], ids=["low", "high"])
@pytest.mark.parametrize("masked", [False, True], ids=["plain", "masked"])
@pytest.mark.parametrize("edges", ["bipartite", "self"])
def test_conv_matches_autograd(high_pass, masked, edges):
    rng = np.random.default_rng(5)
    if edges == "bipartite":
        edge_index, x_src, x_dst = _EDGES, rng.standard_normal((4, 3)), rng.standard_normal((5, 2))
    else:
        edge_index = _SELF_EDGES
        x_src = x_dst = rng.standard_normal((4, 3))
    x_src, x_dst = x_src.astype(_DTYPE), x_dst.astype(_DTYPE)
    conv = _AdaptiveConv(x_src.shape[1], x_dst.shape[1], 4, rng, high_pass=high_pass)
    mask = rng.uniform(0.1, 1.0, edge_index.shape[1]).astype(_DTYPE) if masked else None
    conv.edge_mask = mask
    out = conv.forward(x_src, x_dst, edge_index, x_dst.shape[0])
    d_out = rng.standard_normal(out.shape).astype(_DTYPE)
    d_x_src, d_x_dst = conv.backward(d_out, x_src.shape, x_dst.shape)

    ref, leaves = _torch_conv(conv, x_src, x_dst, edge_index, x_dst.shape[0], mask)
    (ref * torch.tensor(d_out, dtype=torch.float64)).sum().backward()
    _close(out, ref)
    if edges == "bipartite":
        _close(d_x_src, leaves["x_src"].grad)
        _close(d_x_dst, leaves["x_dst"].grad)
    else:  # one feature matrix at both ends: the caller adds the two parts
        _close(d_x_src + d_x_dst, leaves["x_src"].grad + leaves["x_dst"].grad)
    _close(conv.lin_src.dW, leaves["W_src"].grad)
    _close(conv.lin_dst.dW, leaves["W_dst"].grad)
    _close(conv.lin_self.dW, leaves["W_self"].grad)
    _close(conv.lin_self.db, leaves["b_self"].grad)
    if masked:
        _close(conv.d_edge_mask, leaves["mask"].grad)
    else:
        assert not hasattr(conv, "d_edge_mask")
    if not high_pass:
        assert not conv.lin_dst.dW.any()


@pytest.mark.parametrize("high_pass", [False, True], ids=["low", "high"])
def test_edge_mask_gradient_matches_finite_differences(high_pass):
    rng = np.random.default_rng(6)
    x_src = rng.standard_normal((4, 3)).astype(_DTYPE)
    x_dst = rng.standard_normal((5, 2)).astype(_DTYPE)
    conv = _AdaptiveConv(3, 2, 4, rng, high_pass=high_pass)
    weights = rng.standard_normal((5, 4))

    def loss(mask):
        conv.edge_mask = mask.astype(_DTYPE)
        return float((conv.forward(x_src, x_dst, _EDGES, 5).astype(np.float64) * weights).sum())

    mask = rng.uniform(0.2, 0.8, _EDGES.shape[1])
    loss(mask)
    conv.backward(weights.astype(_DTYPE), x_src.shape, x_dst.shape)
    analytic = conv.d_edge_mask.copy()
    h = 1e-2
    numeric = []
    for e in range(len(mask)):
        up, down = mask.copy(), mask.copy()
        up[e] += h
        down[e] -= h
        numeric.append((loss(up) - loss(down)) / (2 * h))
    np.testing.assert_allclose(analytic, numeric, rtol=1e-3, atol=1e-3)


def test_conv_masks_and_empty_edges():
    rng = np.random.default_rng(7)
    x_src = rng.standard_normal((4, 3)).astype(_DTYPE)
    x_dst = rng.standard_normal((5, 2)).astype(_DTYPE)
    conv = _AdaptiveConv(3, 2, 4, rng)
    plain = conv.forward(x_src, x_dst, _EDGES, 5)
    self_term = conv.lin_self.forward(x_dst)
    np.testing.assert_allclose(plain[4], self_term[4], rtol=1e-6)  # no incoming edge: the self term only
    conv.edge_mask = np.ones(6, _DTYPE)
    np.testing.assert_allclose(conv.forward(x_src, x_dst, _EDGES, 5), plain, rtol=1e-6)
    conv.edge_mask = np.zeros(6, _DTYPE)
    np.testing.assert_allclose(conv.forward(x_src, x_dst, _EDGES, 5), self_term, rtol=1e-6)

    conv = _AdaptiveConv(3, 2, 4, rng)
    none = np.zeros((2, 0), np.int64)
    out = conv.forward(x_src, x_dst, none, 5)
    np.testing.assert_array_equal(out, conv.lin_self.forward(x_dst))
    d_out = rng.standard_normal(out.shape).astype(_DTYPE)
    d_x_src, d_x_dst = conv.backward(d_out, x_src.shape, x_dst.shape)
    assert not d_x_src.any() and d_x_src.shape == x_src.shape
    np.testing.assert_allclose(d_x_dst, d_out @ conv.lin_self.W, rtol=1e-6)
    assert not conv.lin_src.dW.any() and not conv.lin_dst.dW.any()


def test_conv_backward_follows_the_latest_forward():
    rng = np.random.default_rng(8)
    x_src = rng.standard_normal((4, 3)).astype(_DTYPE)
    x_dst = rng.standard_normal((5, 2)).astype(_DTYPE)
    conv = _AdaptiveConv(3, 2, 4, rng, high_pass=True)
    other = np.array([[3, 3], [0, 4]], np.int64)
    d_out = rng.standard_normal((5, 4)).astype(_DTYPE)
    conv.forward(x_src, x_dst, _EDGES, 5)
    conv.forward(x_src, x_dst, other, 5)
    conv.backward(d_out, x_src.shape, x_dst.shape)
    ref, leaves = _torch_conv(conv, x_src, x_dst, other, 5)
    (ref * torch.tensor(d_out, dtype=torch.float64)).sum().backward()
    _close(conv.lin_src.dW, leaves["W_src"].grad)


# ---------------------------------------------------------------------------
# Network
# ---------------------------------------------------------------------------

# A and B reach each other, A has a self relation, C only sends edges into B.
_ETYPES = [("A", "ab", "B"), ("B", "ba", "A"), ("A", "aa", "A"), ("C", "cb", "B")]
_COUNTS = {"A": 5, "B": 4, "C": 3}
_DIMS = {"A": 3, "B": 2, "C": 4}


def _graph(rng):
    edges = {
        ("A", "ab", "B"): np.array([[0, 1, 2, 4, 4], [0, 0, 1, 3, 3]]),
        ("B", "ba", "A"): np.array([[0, 1, 3], [1, 2, 4]]),
        ("A", "aa", "A"): np.array([[0, 2, 2, 3], [0, 1, 1, 4]]),
        ("C", "cb", "B"): np.array([[0, 2], [2, 1]]),
    }
    x = {t: rng.standard_normal((_COUNTS[t], _DIMS[t])).astype(_DTYPE) for t in _COUNTS}
    return x, {k: v.astype(np.int64) for k, v in edges.items()}


def _torch_network(model, x, edges):
    """The network's forward in float64 autograd from the same weights; returns (outputs, conv leaves)."""
    leaves = {}

    def layer(convs, tag, inputs):
        out = {}
        for etype in model.edge_types:
            src, _, dst = etype
            w = leaves[(tag, etype)] = _weights(convs[etype])
            res = _conv_apply(w, convs[etype].high_pass, inputs[src], inputs[dst], edges[etype], _COUNTS[dst])
            out[dst] = out[dst] + res if dst in out else res
        return out

    xt = {t: torch.tensor(a, dtype=torch.float64) for t, a in x.items()}
    h = {t: torch.relu(v) for t, v in layer(model.conv1, 1, xt).items()}
    for src, _, _ in model.edge_types:
        h.setdefault(src, torch.zeros(_COUNTS[src], model._hidden, dtype=torch.float64))
    return layer(model.conv2, 2, h), leaves


@pytest.mark.parametrize("high_pass", [{}, {("A", "ab", "B"): True, ("A", "aa", "A"): True}], ids=["low", "mixed"])
def test_network_gradients_match_autograd(high_pass):
    rng = np.random.default_rng(9)
    x, edges = _graph(rng)
    model = NumpyHeteroSAGE(_DIMS, _ETYPES, 6, 3, high_pass, seed=3)
    out = model.forward(x, edges, _COUNTS)
    assert set(out) == {"A", "B"} == model.output_node_types
    d_out = {"A": rng.standard_normal(out["A"].shape).astype(_DTYPE), "Z": None}
    model.zero_grad()
    model.backward(d_out)

    ref, leaves = _torch_network(model, x, edges)
    _close(out["A"], ref["A"])
    _close(out["B"], ref["B"])
    (ref["A"] * torch.tensor(d_out["A"], dtype=torch.float64)).sum().backward()
    for (tag, etype), w in leaves.items():
        conv = (model.conv1 if tag == 1 else model.conv2)[etype]
        for name, layer in (("W_src", conv.lin_src), ("W_dst", conv.lin_dst), ("W_self", conv.lin_self)):
            _close(layer.dW, w[name].grad)
        _close(conv.lin_self.db, w["b_self"].grad)
    # Layer-2 convolutions into B get no gradient when only A's output is differentiated.
    assert not model.conv2[("A", "ab", "B")].lin_self.db.any()


def test_network_parameter_order_and_seeding():
    model = NumpyHeteroSAGE(_DIMS, _ETYPES[:2], 4, 2, {}, seed=11)
    layers = list(model.modules())
    expected = []
    for convs in (model.conv1, model.conv2):
        for etype in _ETYPES[:2]:
            expected += [convs[etype].lin_src, convs[etype].lin_dst, convs[etype].lin_self]
    assert [id(layer) for layer in layers] == [id(layer) for layer in expected]
    # Draw order: edge type 1 layer 1, edge type 1 layer 2, edge type 2 layer 1, ...
    rng = np.random.default_rng(11)
    first = _AdaptiveConv(3, 2, 4, rng)
    second = _AdaptiveConv(4, 4, 2, rng)
    np.testing.assert_array_equal(first.lin_self.b, model.conv1[_ETYPES[0]].lin_self.b)
    np.testing.assert_array_equal(second.lin_src.W, model.conv2[_ETYPES[0]].lin_src.W)

    again = NumpyHeteroSAGE(_DIMS, _ETYPES[:2], 4, 2, {}, seed=11)
    assert all(np.array_equal(a.W, b.W) for a, b in zip(model.modules(), again.modules()))
    swapped = NumpyHeteroSAGE(_DIMS, _ETYPES[1::-1], 4, 2, {}, seed=11)
    assert not np.array_equal(swapped.conv1[_ETYPES[0]].lin_self.W, model.conv1[_ETYPES[0]].lin_self.W)

    empty = NumpyHeteroSAGE({}, [], 4, 2, {})
    assert empty.forward({}, {}, {}) == {} and list(empty.modules()) == [] and empty.output_node_types == set()
    empty.backward({})


def test_network_self_terms_and_source_only_input():
    rng = np.random.default_rng(12)
    x, edges = _graph(rng)
    flags = {("A", "ab", "B"): 1, ("B", "ba", "A"): np.True_, ("Q", "q", "Q"): True}
    model = NumpyHeteroSAGE(_DIMS, _ETYPES, 5, 2, flags)
    assert [model.conv1[t].high_pass for t in _ETYPES] == [True, True, False, False]
    assert [model.conv2[t].high_pass for t in _ETYPES] == [True, True, False, False]
    # With no edges at all, B's layer result is the sum of its three self terms.
    no_edges = {t: np.zeros((2, 0), np.int64) for t in _ETYPES}
    h = model._layer_forward(model.conv1, x, no_edges, _COUNTS)
    into_b = [t for t in _ETYPES if t[2] == "B"]
    expected = sum(model.conv1[t].lin_self.forward(x["B"]) for t in into_b)
    np.testing.assert_allclose(h["B"], expected, rtol=1e-5)
    model.forward(x, edges, _COUNTS)
    assert "C" not in model._relu_mask and not model._h_relu["C"].any()
    assert model._h_relu["C"].shape == (3, 5)


def test_network_computes_the_tensor_back_ends_function():
    """The tensor back end's network, given the same weights, gives the same outputs and gradients."""
    from torch_geometric.nn import to_hetero

    from kelvo_duckdb.reasoners.predictive.predictive_nn import LocalHeteroSAGE, get_hetero_conv_module

    rng = np.random.default_rng(13)
    x, edges = _graph(rng)
    etypes = _ETYPES[:3]  # the tensor network refuses a type that only sends edges
    del x["C"], edges[("C", "cb", "B")]
    flags = {("A", "ab", "B"): True, ("A", "aa", "A"): True}
    model = NumpyHeteroSAGE(_DIMS, etypes, 6, 3, flags, seed=5)
    xt = {t: torch.tensor(a) for t, a in x.items()}
    et = {k: torch.tensor(v) for k, v in edges.items()}
    net = to_hetero(LocalHeteroSAGE(6, 3), (["A", "B"], etypes), aggr="sum")
    with torch.no_grad():
        net(xt, et)
    pairs = []
    for layer, convs in ((net.conv1, model.conv1), (net.conv2, model.conv2)):
        for etype in etypes:
            theirs, ours = get_hetero_conv_module(layer, etype), convs[etype]
            theirs.high_pass = ours.high_pass
            for name in ("lin_src", "lin_dst", "lin_self"):
                mine, other = getattr(ours, name), getattr(theirs, name)
                with torch.no_grad():
                    other.weight.copy_(torch.tensor(mine.W))
                    if mine.b is not None:
                        other.bias.copy_(torch.tensor(mine.b))
                pairs.append((mine, other))
    counts = {"A": _COUNTS["A"], "B": _COUNTS["B"]}
    out = model.forward(x, edges, counts)
    ref = net(xt, et)
    for t in ("A", "B"):
        _close(out[t], ref[t], 1e-4)
    d_a = rng.standard_normal(out["A"].shape).astype(_DTYPE)
    model.zero_grad()
    model.backward({"A": d_a})
    (ref["A"] * torch.tensor(d_a)).sum().backward()
    for mine, other in pairs:
        _close(mine.dW, other.weight.grad, 1e-4)
        if mine.b is not None:
            _close(mine.db, other.bias.grad, 1e-4)
