"""Requirements and custom constraints as soft-logic training losses.

``compile_logic_constraints`` turns each requirement of the model (or each
custom constraint of the estimator) that concerns the predicted concept into
a loss term: under Lukasiewicz logic, 1 - truth of the condition is its
degree of violation, which training adds, weighted, to the network's loss.

One code path serves both back ends. Which constraints are relevant, which
static properties they read, which variables they quantify over and how a
relational constraint's join becomes per-variable index lists are decided
here once; the back end is reached only through three hooks chosen at the
start of a call (value vectors, condition compiler, wrapping of a truth
function), so both back ends enforce the same constraints on the same
bindings. ``compile_expr`` is the tensor back end's condition compiler;
``compile_expr_numpy`` (in ``predictive_logic_numpy``) the array back end's,
with the same dispatch and formulas.

Truths, a and b being the operands' truths:

- ``&``: max(0, a + b - 1); ``|``: min(1, a + b); ``implies``: min(1, 1 - a + b)
- ``=``/``==``: clamp(1 - |a - b|, 0, 1); ``!=``: clamp(|a - b|, 0, 1)
- ``a <= b`` and ``a < b``: clamp(1 - max(0, a - b), 0, 1); ``>=``/``>`` swap the sides
- negation: 1 - a; a presence test: 1; a literal: its number (0.0 for text)

A constraint using another operator (arithmetic, membership) is left out
with a ``RuntimeWarning`` naming it, rather than standing in training as a
constant that looks enforced.
"""

import warnings

import numpy as np
import pandas as pd

from kelvo_duckdb.reasoners.predictive.predictive_logic_numpy import (
    SUPPORTED_OPERATORS,
    constant_value,
    unsupported_operator_error,
)
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.query import Query
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.reasoners.predictive.predictive_logic_numpy import compile_expr_numpy

try:
    import torch

    HAS_TORCH = True
except ImportError:
    torch = None
    HAS_TORCH = False


# ---------------------------------------------------------------------------
# Variables and static values
# ---------------------------------------------------------------------------
from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import concepts_by_name, requirements_of


def extract_properties_and_variables(expr, target_concept_name, target_prop_name, props, vars_set):
    """Add to ``props`` the static properties of the target concept that ``expr`` reads,
    and to ``vars_set`` its variables of the target concept (by identity)."""
    def walk(e):
        extract_properties_and_variables(e, target_concept_name, target_prop_name, props, vars_set)

    if expr is None:
        return
    if isinstance(expr, (list, tuple)):
        for item in expr:
            walk(item)
        return
    if isinstance(expr, Query):
        for flt in expr.filters:
            walk(flt)
        return
    if hasattr(expr, "expr"):
        walk(expr.expr)
        return
    if isinstance(expr, PropertyReferenceCall):
        walk(expr.prop_ref)
        walk(expr.target)
        return
    if isinstance(expr, RelationshipCall):
        walk(list(expr.args))
        return
    if isinstance(expr, PropertyReference):
        name = expr.name
        concept_ref = getattr(expr, "concept_ref", None)
        if concept_ref is None:
            return
        concept = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
        if getattr(concept, "_concept_name", None) != target_concept_name:
            return
        vars_set.add(concept_ref)
        prop_obj = getattr(expr, "prop_obj", None)
        is_relationship = prop_obj is not None and type(prop_obj).__name__ == "Relationship"
        if not is_relationship and name != target_prop_name:
            props.add(name)
        return
    if isinstance(expr, ConceptReference):
        if getattr(expr.concept, "_concept_name", None) == target_concept_name:
            vars_set.add(expr)
        return
    if isinstance(expr, Concept):
        if getattr(expr, "_concept_name", None) == target_concept_name:
            vars_set.add(expr)
        return
    if isinstance(expr, Expression):
        walk(expr.left)
        walk(expr.right)


def _text_keyed(node_map):
    """The node map keyed by the text form of each key (a later key of equal text wins)."""
    return {str(key): idx for key, idx in node_map.items()}


def _as_numbers(column):
    """A column of property values as floats; unreadable and missing values are 0.0."""
    if pd.api.types.is_numeric_dtype(column.dtype) or pd.api.types.is_bool_dtype(column.dtype):
        numbers = pd.to_numeric(column, errors="coerce")
    else:
        text = column.map(str).str.lower().replace({"true": "1.0", "false": "0.0"})
        numbers = pd.to_numeric(text, errors="coerce")
    return numbers.astype("float64").fillna(0.0).to_numpy(dtype=np.float64)


def load_static_property_values(model, concept_name, prop_name, node_to_idx, constraint_name=None):
    """One float32 value of ``prop_name`` per node of ``concept_name``, in node-index order (0.0 unknown).

    When the statement reading the property fails, the vector stays all zero
    and a ``UserWarning`` names the property, the constraint (when given) and
    the cause.
    """
    # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_data loads pyarrow
    from kelvo_duckdb.reasoners.predictive.predictive_data import get_gnn_pk_column

    concept = concepts_by_name(model)[concept_name]
    key_column = get_gnn_pk_column(concept)
    sql = (
        "SELECT " + quote_identifier(key_column) + ", " + quote_identifier(prop_name)
        + " FROM " + quote_identifier(concept.table_name)
    )
    node_map = node_to_idx.get(concept_name) or {}
    # One entry per node: the indices, not the keys, count (a map may hold
    # several key forms of one node).
    n = (max(node_map.values()) + 1) if node_map else 0
    values = np.zeros(n, dtype=np.float32)
    try:
        rows = model.con.execute(sql).df()
    except Exception as exc:
        where = " of logic constraint " + repr(constraint_name) if constraint_name is not None else ""
        warnings.warn(
            "sovra: could not read property " + repr(prop_name) + " of " + repr(concept_name) + where
            + " (" + type(exc).__name__ + ": " + str(exc) + "); every node reads 0.0 for it instead.",
            UserWarning,
            stacklevel=2,
        )
        return values
    if rows.empty or not node_map:
        return values
    text_map = _text_keyed(node_map)
    idx = rows.iloc[:, 0].map(lambda key: text_map.get(str(key)))
    found = idx.notna().to_numpy()
    if not found.any():
        return values
    numbers = _as_numbers(rows.iloc[:, 1])
    values[idx[found].to_numpy(dtype=np.int64)] = numbers[found].astype(np.float32)
    return values


# ---------------------------------------------------------------------------
# Tensor condition compiler
# ---------------------------------------------------------------------------


def _variable_name(node):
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


def _restricted(values, index):
    if index is None:
        return values
    return values[index.to(values.device)]


def _combine(op, a, b):
    """The truth of ``a op b`` for one of the supported operators."""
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
    excess = (a - b) if op in ("<=", "<") else (b - a)
    return torch.clamp(1.0 - torch.clamp(excess, min=0.0), min=0.0, max=1.0)


def compile_expr(expr, target_prop_name, node_tensors, var_to_indices=None):
    """The truth function of condition ``expr``: prediction vector -> tensor of truths.

    Reads of the target property return the prediction vector (restricted to
    the variable's index list when there is one); reads of other properties
    return their static values; literals are 0-d tensors that broadcast.
    """

    def recurse(e):
        return compile_expr(e, target_prop_name, node_tensors, var_to_indices)

    if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
        expr = expr.expr

    if isinstance(expr, PropertyReferenceCall):
        return _binary_fn("=", recurse(expr.prop_ref), recurse(expr.target))
    if isinstance(expr, (PropertyReference, Property)):
        name = _read_name(expr)
        var = _variable_name(expr)
        index = None
        if var_to_indices and var in var_to_indices:
            index = torch.as_tensor(np.asarray(var_to_indices[var], dtype=np.int64))
        if name == target_prop_name:
            if index is None:
                return lambda probs: probs
            return lambda probs: _restricted(probs, index)
        static = node_tensors.get(name)
        if static is None:
            return lambda probs: _restricted(torch.zeros_like(probs), index)
        return lambda probs: _restricted(static.to(probs.device), index)
    if isinstance(expr, NegatedExpression):
        inner = recurse(expr.expr)
        return lambda probs: 1.0 - inner(probs)
    if isinstance(expr, PresenceExpression):
        return lambda probs: torch.ones_like(probs)
    if isinstance(expr, Expression):
        left = recurse(expr.left)
        right = recurse(expr.right)
        if expr.op not in SUPPORTED_OPERATORS:
            raise unsupported_operator_error(expr.op)
        return _binary_fn(expr.op, left, right)
    value = constant_value(expr)
    return lambda probs: torch.tensor(value, dtype=probs.dtype, device=probs.device)


def _binary_fn(op, left, right):
    def truth(probs):
        a = left(probs)
        b = right(probs)
        return _combine(op, a, b)

    return truth


# ---------------------------------------------------------------------------
# Constraint compiler
# ---------------------------------------------------------------------------


class _IdentityList:
    """Variables in first-seen order, each object once (membership by identity)."""

    def __init__(self):
        self._items = {}

    def add(self, item):
        self._items.setdefault(id(item), item)

    def __iter__(self):
        return iter(list(self._items.values()))

    def __len__(self):
        return len(self._items)


def _strip_negation(flt):
    return flt.expr if isinstance(flt, NegatedExpression) else flt


def _variable_concept(var):
    # A bare concept is its own variable; a reference names its concept.
    return var if isinstance(var, Concept) else var.concept


def _variable_concept_name(var):
    concept = _variable_concept(var)
    return (
        getattr(concept, "_concept_name", None)
        or getattr(var, "_concept_name", None)
        or getattr(var, "name", None)
    )


def _index_name(var):
    alias = getattr(var, "alias", None)
    name = alias if alias else getattr(var, "_concept_name", None)
    return None if name is None else str(name)


def _bindings(rows, variables, node_to_idx):
    """Node indices of every binding row of the join, one column per variable; None when no row maps."""
    if rows.empty:
        return None
    columns = []
    for k, var in enumerate(variables):
        text_map = _text_keyed(node_to_idx.get(_variable_concept_name(var)) or {})
        columns.append(rows.iloc[:, k].map(lambda key, m=text_map: m.get(str(key))))
    frame = pd.concat(columns, axis=1, ignore_index=True).dropna()
    if frame.empty:
        return None
    return frame.to_numpy(dtype=np.int64)


def _relational(model, name, query, target_concept_name, node_to_idx):
    """(condition, index lists) of a constraint over several variables; None when it binds nothing.

    The query's earlier filters are run once as a join selecting every
    variable's key; each binding row whose keys are all nodes of the graph
    becomes one position in every variable's index list.
    """
    # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_data loads pyarrow
    from kelvo_duckdb.reasoners.predictive.predictive_data import get_gnn_pk_column

    if not isinstance(query, Query):
        raise TypeError(
            "compile_logic_constraints: constraint " + repr(name) + " relates several variables of "
            + repr(target_concept_name) + " but is a bare condition, so nothing says which of them "
            "belong together. Give it as a query whose earlier filters join the variables and whose "
            "last filter is the condition, e.g. model.where(A.knows(B), A.score <= B.score)."
        )
    filters = list(query.filters)
    join_filters = filters[:-1]
    found = _IdentityList()
    for jf in join_filters:
        extract_variables(jf, found)
    variables = list(found)
    if not variables:
        return None
    try:
        keys = [getattr(var, get_gnn_pk_column(_variable_concept(var))) for var in variables]
        rows = Query(model, join_filters).select(*keys).to_df()
    except Exception as exc:
        warnings.warn(
            "sovra: the join of logic constraint " + repr(name) + " failed (" + type(exc).__name__
            + ": " + str(exc) + "); the constraint is left out of training.",
            UserWarning,
            stacklevel=3,
        )
        return None
    matrix = _bindings(rows, variables, node_to_idx)
    if matrix is None:
        return None
    var_to_indices = {}
    for k, var in enumerate(variables):
        index_name = _index_name(var)
        if index_name is not None:
            var_to_indices[index_name] = matrix[:, k].tolist()
    return _strip_negation(filters[-1]), var_to_indices


def compile_logic_constraints(
    model, target_concept_name, target_prop_name, node_to_idx, constraints_list=None, backend="torch"
):
    """Loss terms of the requirements (or ``constraints_list``) that concern the predicted concept.

    ``backend`` "numpy" gives root soft-logic nodes for ``logic_loss_and_grad``;
    any other value gives tensor loss callables (prediction vector -> 1 - truth),
    or an empty list without the tensor library.
    """
    if backend == "numpy":
        def _to_values(vals):
            return np.asarray(vals, dtype=np.float32)

        _compile = compile_expr_numpy

        def _wrap(truth_fn):
            return truth_fn

    else:
        if not HAS_TORCH:
            return []

        def _to_values(vals):
            return torch.tensor(np.asarray(vals, dtype=np.float32), dtype=torch.float32)

        _compile = compile_expr

        def _wrap(truth_fn):
            return lambda probs: 1.0 - truth_fn(probs)

    if constraints_list is not None:
        entries = [("custom_constraint_" + str(i), c, None) for i, c in enumerate(constraints_list)]
    else:
        entries = requirements_of(model)


    compiled = []
    for name, condition, violation_query in entries:
        subject = condition if condition is not None else violation_query
        props, vars_set = set(), set()
        extract_properties_and_variables(subject, target_concept_name, target_prop_name, props, vars_set)
        if not vars_set:
            continue
        node_tensors = {}
        for p in props:
            vals = load_static_property_values(model, target_concept_name, p, node_to_idx, constraint_name=name)
            node_tensors[p] = _to_values(vals)

        if len(vars_set) == 1:
            if isinstance(condition, Query):
                cond = _strip_negation(condition.filters[-1])
            elif condition is None:
                cond = _strip_negation(violation_query.filters[-1])
            else:
                cond = condition
            var_to_indices = None
        else:
            query = violation_query if violation_query is not None else condition
            bound = _relational(model, name, query, target_concept_name, node_to_idx)
            if bound is None:
                continue
            cond, var_to_indices = bound

        try:
            truth_fn = _compile(cond, target_prop_name, node_tensors, var_to_indices)
        except NotImplementedError as exc:
            reason = str(exc).replace("sovra: ", "", 1)
            warnings.warn(
                "sovra: logic constraint " + repr(name) + " is left out of training: " + reason,
                RuntimeWarning,
                stacklevel=2,
            )
            continue
        compiled.append(_wrap(truth_fn))
    return compiled
