"""The hand-differentiated soft-logic nodes of the NumPy back end: forward values
and gradients at the bounds of each connective (checked against PyTorch
autograd on the same formulas), scatter-add of restricted reads, constants
that broadcast, and the loss over a list of constraints."""

import numpy as np
import pytest
import torch

from kelvo_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _Binary,
    _Const,
    _Node,
    _Not,
    _Ones,
    _Probs,
    logic_loss_and_grad,
)

F32 = np.float32


def _grad(node, probs, cot):
    probs = np.asarray(probs, dtype=F32)
    d = np.zeros_like(probs)
    node.forward(probs)
    node.backward(np.asarray(cot, dtype=F32), probs, d)
    return d


def _torch_formula(op, a, b):
    """The same soft truths written with the tensor library, for an autograd oracle."""
    if op == "&":
        return torch.clamp(a + b - 1.0, min=0.0)
    if op == "|":
        return torch.clamp(a + b, max=1.0)
    if op == "implies":
        return torch.clamp(1.0 - a + b, max=1.0)
    if op in ("=", "=="):
        return torch.clamp(1.0 - torch.abs(a - b), min=0.0)
    if op == "!=":
        return torch.clamp(torch.abs(a - b), max=1.0)
    d = a - b if op in ("<=", "<") else b - a
    return torch.clamp(1.0 - torch.clamp(d, min=0.0), min=0.0, max=1.0)


# probs[0] is a, probs[1] is b; values chosen on and around every bound
A = [0.5, 0.5, 0.3, 0.7, 0.6, 0.0, 1.0, 0.25, 2.0, -1.0]
B = [0.5, 0.7, 0.7, 0.5, 0.6, 1.0, 0.0, 1.25, 2.0, 0.5]


@pytest.mark.parametrize("op", ["&", "|", "implies", "=", "==", "!=", "<=", "<", ">=", ">"])
def test_connectives_match_autograd_on_and_off_their_bounds(op):
    n = len(A)
    probs = np.array(A + B, dtype=F32)
    node = _Binary(op, _Probs(list(range(n))), _Probs(list(range(n, 2 * n))))
    cot = np.linspace(0.5, 1.5, n).astype(F32)
    value = node.forward(probs)
    d = np.zeros_like(probs)
    node.backward(cot, probs, d)

    p = torch.tensor(probs, requires_grad=True)
    t = _torch_formula(op, p[:n], p[n:])
    t.backward(torch.tensor(cot))
    np.testing.assert_array_equal(value, t.detach().numpy())
    np.testing.assert_array_equal(d, p.grad.numpy())


@pytest.mark.parametrize(
    "op, a, b, value, d_a, d_b",
    [
        ("&", 0.5, 0.5, 0.0, 1.0, 1.0),  # a + b exactly 1: the gradient passes
        ("|", 0.5, 0.5, 1.0, 1.0, 1.0),
        ("|", 0.5, 0.75, 1.0, 0.0, 0.0),
        ("implies", 0.5, 0.5, 1.0, -1.0, 1.0),
        ("==", 0.5, 0.5, 1.0, 0.0, 0.0),
        ("!=", 0.5, 0.5, 0.0, 0.0, 0.0),
        ("<=", 0.5, 0.5, 1.0, -1.0, 1.0),  # on the bound: passes
        ("<=", 0.25, 0.5, 1.0, 0.0, 0.0),  # satisfied with room: nothing to learn
        ("<=", 0.75, 0.5, 0.75, -1.0, 1.0),
        (">=", 0.25, 0.5, 0.75, 1.0, -1.0),
        (">", 0.75, 0.5, 1.0, 0.0, 0.0),
    ],
)
def test_connective_values_and_gradients_by_hand(op, a, b, value, d_a, d_b):
    node = _Binary(op, _Probs([0]), _Probs([1]))
    probs = np.array([a, b], dtype=F32)
    assert node.forward(probs).tolist() == [value]
    assert _grad(node, probs, [1.0]).tolist() == [d_a, d_b]


def test_leaves():
    probs = np.array([0.1, 0.2, 0.3, 0.4], dtype=F32)
    # restricted read with a repeated index: scatter-add
    assert _grad(_Probs([2, 2]), probs, [0.5, 0.25]).tolist() == [0.0, 0.0, 0.75, 0.0]
    empty = _Probs([])
    assert empty.forward(probs).shape == (0,)
    assert _grad(empty, probs, np.zeros(0)).tolist() == [0.0] * 4
    # an unrestricted read is the vector itself
    assert _Probs().forward(probs) is probs
    # constants: none gives zeros (restricted: of the list's length), a scalar stays 0-d
    assert _Const(None).forward(probs).tolist() == [0.0] * 4
    assert _Const(None, [0, 3, 3]).forward(probs).tolist() == [0.0] * 3
    assert _Const(3).forward(probs).shape == ()
    assert _Const(np.array([5, 6, 7, 8]), [3, 0]).forward(probs).tolist() == [8.0, 5.0]
    assert _grad(_Const(np.ones(4)), probs, np.ones(4)).tolist() == [0.0] * 4
    assert _Ones().forward(probs).tolist() == [1.0] * 4
    assert _grad(_Ones(), probs, np.ones(4)).tolist() == [0.0] * 4
    # twice negated: the read receives the root cotangent unchanged
    assert _grad(_Not(_Not(_Probs())), probs, [1, 2, 3, 4]).tolist() == [1.0, 2.0, 3.0, 4.0]
    with pytest.raises(NotImplementedError):
        _Node().forward(probs)
    with pytest.raises(NotImplementedError):
        _Node().backward(None, probs, None)


def test_constant_broadcasts_against_restricted_reads():
    probs = np.array([0.1, 0.9, 0.4], dtype=F32)
    node = _Binary("<=", _Probs([1, 1, 2, 0, 1]), _Const(0.5))  # five bindings over three nodes
    assert node.forward(probs).tolist() == pytest.approx([0.6, 0.6, 1.0, 1.0, 0.6])
    assert _grad(node, probs, np.ones(5)).tolist() == [0.0, -3.0, 0.0]
    # static values restricted alike, with a constant and a negation on top
    node = _Not(_Binary("&", _Const(np.array([1.0, 0.0, 1.0], dtype=F32), [2, 0]), _Const(True)))
    assert node.forward(probs).tolist() == [0.0, 0.0]


def test_unclipped_connectives_and_clamped_equalities():
    probs = np.array([0.0], dtype=F32)
    assert _Binary("&", _Const(2.0), _Const(2.0)).forward(probs).tolist() == 3.0
    assert _Binary("==", _Const(np.array([35.0])), _Const(30)).forward(probs).tolist() == [0.0]
    assert _Binary("!=", _Const(np.array([35.0])), _Const(30)).forward(probs).tolist() == [1.0]


def test_loss_and_gradient_over_a_list():
    probs = np.array([0.2, 0.4, 0.6, 0.8], dtype=F32)
    value, d = logic_loss_and_grad([], probs)
    assert value == 0.0 and d.tolist() == [0.0] * 4
    # the target alone: mean(1 - p), every entry receives -1/N
    value, d = logic_loss_and_grad([_Probs()], probs)
    assert value == pytest.approx(0.5) and d.tolist() == pytest.approx([-0.25] * 4)
    # restricted [0, 0, 3]: entry 0 receives -2/3, entry 3 -1/3
    value, d = logic_loss_and_grad([_Probs([0, 0, 3])], probs)
    assert value == pytest.approx((0.8 + 0.8 + 0.2) / 3)
    assert d.tolist() == pytest.approx([-2 / 3, 0.0, 0.0, -1 / 3])
    # literals: true contributes 0, false 1, neither a gradient
    value, d = logic_loss_and_grad([_Const(1.0), _Const(0.0), _Not(_Ones())], probs)
    assert value == pytest.approx(2.0) and d.tolist() == [0.0] * 4
    # two constraints: values add, gradients accumulate
    value, d = logic_loss_and_grad([_Probs(), _Probs([0, 0, 3])], probs.astype(np.float64))
    assert value == pytest.approx(0.5 + 0.6)
    assert d.dtype == F32
    assert d.tolist() == pytest.approx([-0.25 - 2 / 3, -0.25, -0.25, -0.25 - 1 / 3])
    # an empty truth adds nothing
    value, d = logic_loss_and_grad([_Probs([])], probs)
    assert value == 0.0 and d.tolist() == [0.0] * 4


def test_unknown_operator_node_is_false_and_passes_nothing():
    probs = np.array([0.3, 0.7], dtype=F32)
    node = _Binary("+", _Probs(), _Probs())
    assert node.forward(probs).tolist() == [0.0, 0.0]
    assert _grad(node, probs, [1.0, 1.0]).tolist() == [0.0, 0.0]
