"""Soft-logic constraints for the NumPy back end, differentiated by hand.

A condition over the predicted property compiles (``compile_expr_numpy``)
into a small tree of nodes. ``forward(probs)`` gives the condition's degree
of truth under Lukasiewicz logic for a prediction vector, with the same
formulas as the tensor compiler in ``predictive_logic``; ``backward(cot,
probs, d_probs)`` adds the gradient of the loss with respect to the
prediction vector into ``d_probs``, given the cotangent of the node's own
output. ``logic_loss_and_grad`` drives a list of trees: forward of one root,
its backward, then the next root.

At an active bound the gradient passes (masks test ``>=``/``<=``, never the
strict comparisons), and an absolute value passes nothing where its argument
is zero: exactly what the tensor library's clamp and abs do at those points,
so both back ends train on the same gradients.

A constant is a 0-d value that broadcasts against whatever it meets, so it
combines with a read restricted to a variable's binding rows as well as with
the whole prediction vector; a connective sums the cotangent back down to the
shape of each operand.
"""

import numpy as np
from kelvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from kelvo_duckdb.property import Property


_DTYPE = np.float32

# Operators a condition may use, and the text listing them in refusals.
_CONNECTIVES = ("&", "|", "implies")
_EQUALITIES = ("=", "==", "!=")
_ORDERINGS = ("<=", "<", ">=", ">")
SUPPORTED_OPERATORS = _CONNECTIVES + _EQUALITIES + _ORDERINGS


def unsupported_operator_error(op):
    """The refusal of a condition whose operator has no soft-logic form (shared by both back ends)."""
    return NotImplementedError(
        "sovra: the operator " + repr(op) + " has no soft-logic form, so a constraint using it cannot "
        "become a training loss. Write the condition with " + ", ".join(SUPPORTED_OPERATORS)
        + ", negation (~) and presence tests over property reads and number or boolean literals."
    )


def _as_array(v, like):
    """``v`` as a ``_DTYPE`` array; a scalar is spread over ``like``'s shape."""
    arr = np.asarray(v, dtype=_DTYPE)
    if arr.ndim == 0:
        return np.full(like.shape, float(arr), dtype=_DTYPE)
    return arr


def _reduce_to(g, shape):
    """Sum a broadcast cotangent back down to an operand's ``shape``."""
    if g.shape == shape:
        return g
    lead = g.ndim - len(shape)
    if lead:
        g = g.sum(axis=tuple(range(lead)))
    axes = tuple(i for i, n in enumerate(shape) if n == 1 and g.shape[i] != 1)
    if axes:
        g = g.sum(axis=axes, keepdims=True)
    return g.reshape(shape)


def _indices(indices):
    return None if indices is None else np.asarray(indices, dtype=np.int64)


class _Node:
    """A soft-logic node: ``forward`` gives its truth, ``backward`` adds its gradient into ``d_probs``."""

    def forward(self, probs):
        raise NotImplementedError

    def backward(self, cot, probs, d_probs):
        raise NotImplementedError


class _Probs(_Node):
    """The prediction vector, optionally restricted to an index list (repeats allowed)."""

    def __init__(self, indices=None):
        self.indices = _indices(indices)

    def forward(self, probs):
        if self.indices is None:
            return probs
        return probs[self.indices]

    def backward(self, cot, probs, d_probs):
        if self.indices is None:
            d_probs += cot
        else:
            # Unbuffered: an index listed k times receives all k contributions.
            np.add.at(d_probs, self.indices, cot)


class _Const(_Node):
    """Static values or a literal: no gradient path to the prediction vector.

    ``value`` none gives zeros (of the index list's length when restricted);
    a vector is read at ``indices`` when given; a scalar stays 0-d and
    broadcasts against its partner.
    """

    def __init__(self, value, indices=None):
        self.value = value
        self.indices = _indices(indices)

    def forward(self, probs):
        if self.value is None:
            base = np.zeros(probs.shape, dtype=_DTYPE)
        else:
            base = np.asarray(self.value, dtype=_DTYPE)
            if base.ndim == 0:
                return base
        if self.indices is None:
            return base
        return base[self.indices]

    def backward(self, cot, probs, d_probs):
        pass


class _Not(_Node):
    """Lukasiewicz negation, 1 - a."""

    def __init__(self, sub):
        self.sub = sub

    def forward(self, probs):
        return _DTYPE(1.0) - np.asarray(self.sub.forward(probs), dtype=_DTYPE)

    def backward(self, cot, probs, d_probs):
        self.sub.backward(-cot, probs, d_probs)


class _Ones(_Node):
    """A presence test: true everywhere."""

    def forward(self, probs):
        return np.ones(probs.shape, dtype=_DTYPE)

    def backward(self, cot, probs, d_probs):
        pass


class _Binary(_Node):
    """A binary connective, comparison or ordering; formula and derivative side by side.

    Forward fills ``_mask`` (1.0 where the clamp lets the gradient through)
    and ``_sign`` (sign of a - b, or of the difference an ordering measures),
    which the next backward reads.
    """

    def __init__(self, op, left, right):
        self.op = op
        self.left = left
        self.right = right
        self._mask = None
        self._sign = None
        self._shapes = None

    def forward(self, probs):
        a = np.asarray(self.left.forward(probs), dtype=_DTYPE)
        b = np.asarray(self.right.forward(probs), dtype=_DTYPE)
        self._shapes = (a.shape, b.shape)
        op = self.op
        one = _DTYPE(1.0)
        zero = _DTYPE(0.0)
        if op == "&":
            raw = (a + b) - one
            self._mask = (raw >= zero).astype(_DTYPE)
            return np.maximum(raw, zero)
        if op == "|":
            raw = a + b
            self._mask = (raw <= one).astype(_DTYPE)
            return np.minimum(raw, one)
        if op == "implies":
            raw = (one - a) + b
            self._mask = (raw <= one).astype(_DTYPE)
            return np.minimum(raw, one)
        if op in ("=", "=="):
            diff = a - b
            self._sign = np.sign(diff).astype(_DTYPE)
            raw = one - np.abs(diff)
            self._mask = (raw >= zero).astype(_DTYPE)
            return np.maximum(raw, zero)
        if op == "!=":
            diff = a - b
            self._sign = np.sign(diff).astype(_DTYPE)
            raw = np.abs(diff)
            self._mask = (raw <= one).astype(_DTYPE)
            return np.minimum(raw, one)
        if op in _ORDERINGS:
            # a <= b (and a < b): clamp(1 - max(0, a - b), 0, 1); >= and > swap the sides.
            excess = (a - b) if op in ("<=", "<") else (b - a)
            inner = (excess >= zero).astype(_DTYPE)
            raw = one - np.maximum(excess, zero)
            outer = ((raw >= zero) & (raw <= one)).astype(_DTYPE)
            self._mask = inner * outer
            self._sign = _DTYPE(1.0) if op in ("<=", "<") else _DTYPE(-1.0)
            return np.clip(raw, zero, one)
        self._mask = np.zeros_like(np.broadcast_to(a, np.broadcast_shapes(a.shape, b.shape)))
        return self._mask.copy()

    def backward(self, cot, probs, d_probs):
        op = self.op
        a_shape, b_shape = self._shapes
        if op in ("&", "|"):
            g = cot * self._mask
            gl, gr = g, g
        elif op == "implies":
            g = cot * self._mask
            gl, gr = -g, g
        elif op in ("=", "=="):
            g = (-cot) * self._sign * self._mask
            gl, gr = g, -g
        elif op == "!=":
            g = cot * self._sign * self._mask
            gl, gr = g, -g
        elif op in _ORDERINGS:
            # d/d(excess) = -1 inside the clamps; excess is ±(a - b).
            g = (-cot) * self._mask * self._sign
            gl, gr = g, -g
        else:
            return
        self.left.backward(_reduce_to(np.asarray(gl, dtype=_DTYPE), a_shape), probs, d_probs)
        self.right.backward(_reduce_to(np.asarray(gr, dtype=_DTYPE), b_shape), probs, d_probs)


# ---------------------------------------------------------------------------
# Compiler
# ---------------------------------------------------------------------------


def _variable_name(node):
    """The variable a value read ranges over: its reference's alias, else its concept name; None without one."""
    ref = getattr(node, "concept_ref", None)
    if ref is None:
        return None
    alias = getattr(ref, "alias", None)
    chosen = alias if alias else getattr(ref, "_concept_name", None)
    return None if chosen is None else str(chosen)


def _read_name(node):
    if hasattr(node, "name"):
        return node.name
    return node.prop_obj.name


def constant_value(node):
    """The number a literal stands for: int, float and bool convert; anything else is 0.0."""
    if isinstance(node, (bool, int, float, np.bool_, np.integer, np.floating)):
        return float(node)
    return 0.0


def compile_expr_numpy(expr, target_prop_name, node_values, var_to_indices=None):
    """The root soft-logic node of condition ``expr``.

    Mirrors ``compile_expr`` of the tensor back end class for class, so every
    node of a condition takes the same branch in both back ends.
    """

    def recurse(e):
        return compile_expr_numpy(e, target_prop_name, node_values, var_to_indices)

    if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
        expr = expr.expr

    if isinstance(expr, PropertyReferenceCall):
        # prop(target) asserts that the property holds the target value.
        return _Binary("=", recurse(expr.prop_ref), recurse(expr.target))
    if isinstance(expr, (PropertyReference, Property)):
        name = _read_name(expr)
        var = _variable_name(expr)
        indices = None
        if var_to_indices and var in var_to_indices:
            indices = var_to_indices[var]
        if name == target_prop_name:
            return _Probs(indices)
        return _Const(node_values.get(name), indices)
    if isinstance(expr, NegatedExpression):
        return _Not(recurse(expr.expr))
    if isinstance(expr, PresenceExpression):
        return _Ones()
    if isinstance(expr, Expression):
        left = recurse(expr.left)
        right = recurse(expr.right)
        if expr.op not in SUPPORTED_OPERATORS:
            raise unsupported_operator_error(expr.op)
        return _Binary(expr.op, left, right)
    return _Const(constant_value(expr))


def logic_loss_and_grad(nodes, probs):
    """(sum over constraints of mean(1 - truth), its gradient with respect to ``probs``)."""
    probs = np.asarray(probs, dtype=_DTYPE)
    total = 0.0
    d_probs = np.zeros(probs.shape, dtype=_DTYPE)
    for node in nodes:
        truth = _as_array(node.forward(probs), probs)
        if truth.size:
            total += float(np.mean(_DTYPE(1.0) - truth, dtype=_DTYPE))
        k = max(truth.size, 1)
        node.backward(np.full(truth.shape, -1.0 / k, dtype=_DTYPE), probs, d_probs)
    return total, d_probs
