"""Partition pruning from what a query's filters and the model's requirements pin down.

Two layers:

* a static analysis of a filter list: the literal each property is pinned to
  (``known_values``), the literal bounds around it (``known_bounds``), and a
  three-valued evaluator (true, false, ``None`` for undecided) of conditions
  against those facts;
* the pruning pass: for every variable of a partitioned concept, the partitions
  whose condition the facts do not contradict.  One survivor: its condition is
  added to the filters (less the range halves the filters already imply), so
  the compiler sees the partition key.  None: an always-false filter is added.

The pass never fails a query: values it cannot compare leave a condition
undecided, and a variable whose partitions cannot be analysed is left alone.
Nothing given to it is modified; the result is a new list.
"""

from kelvo_duckdb.compiler.utils import extract_variables, get_canonical_str, is_aggregate_or_window_shaped
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference

_ORDERING_OPS = (">", ">=", "<", "<=")
_EQUALITY_OPS = ("=", "==")


# ---------------------------------------------------------------------------
# Scalar literals and their comparison
# ---------------------------------------------------------------------------


def _is_scalar(value):
    return isinstance(value, (bool, int, float, str))


def _kind(value):
    return "text" if isinstance(value, str) else "number"


def _compare(a, op, b):
    """``a op b`` for two scalar literals; ``None`` when the two cannot be compared.

    Numbers and booleans compare by value; texts with texts by character code.
    A text against a number is undecided: the database may cast one to the other.
    """
    if _kind(a) != _kind(b):
        return None
    if op in _EQUALITY_OPS:
        return a == b
    if op == "!=":
        return a != b
    if op == ">":
        return a > b
    if op == ">=":
        return a >= b
    if op == "<":
        return a < b
    if op == "<=":
        return a <= b
    return None


def _less(a, b):
    return _compare(a, "<", b) is True


def _property_key(ref):
    return get_canonical_str(ref)


def _is_functional_reference(node):
    """A reference to a single-valued property (a relationship may hold several values)."""
    if not isinstance(node, PropertyReference):
        return False
    prop = node.__dict__.get("prop_obj")
    return type(prop).__name__ == "Property"


# ---------------------------------------------------------------------------
# Bounds
# ---------------------------------------------------------------------------


def max_lower(l1, l2):
    """The tighter of two lower bounds ``(value, inclusive)``; either may be ``None``.

    Two bounds whose values cannot be ordered keep the first: both hold, so
    either is a true fact.
    """
    if l1 is None:
        return l2
    if l2 is None:
        return l1
    if _compare(l1[0], ">", l2[0]) is True:
        return l1
    if _compare(l2[0], ">", l1[0]) is True:
        return l2
    if _compare(l1[0], "=", l2[0]) is not True:
        return l1
    return (l1[0], bool(l1[1] and l2[1]))


def min_upper(u1, u2):
    """The tighter of two upper bounds ``(value, inclusive)``; either may be ``None``."""
    if u1 is None:
        return u2
    if u2 is None:
        return u1
    if _less(u1[0], u2[0]):
        return u1
    if _less(u2[0], u1[0]):
        return u2
    if _compare(u1[0], "=", u2[0]) is not True:
        return u1
    return (u1[0], bool(u1[1] and u2[1]))


def collect_knowns(filters):
    """``(known_values, known_bounds)`` of the top-level conjuncts of ``filters``.

    ``known_values`` maps a property key ("p.age") to the literal an equality
    pins it to (the last one met wins); ``known_bounds`` maps it to
    ``{"lower": bound, "upper": bound}``, each bound ``(value, inclusive)`` or
    ``None``.  Only conjunctions are descended into.
    """
    known_values = {}
    known_bounds = {}

    def merge(key, side, bound):
        record = known_bounds.setdefault(key, {"lower": None, "upper": None})
        if side == "lower":
            record["lower"] = max_lower(record["lower"], bound)
        else:
            record["upper"] = min_upper(record["upper"], bound)

    def walk(node):
        if not isinstance(node, Expression):
            return
        op = node.op
        if op == "&":
            walk(node.left)
            walk(node.right)
            return
        left, right = node.left, node.right
        if op in _EQUALITY_OPS:
            if _is_functional_reference(left) and _is_scalar(right):
                known_values[_property_key(left)] = right
            elif _is_functional_reference(right) and _is_scalar(left):
                known_values[_property_key(right)] = left
            return
        if op in _ORDERING_OPS:
            if _is_functional_reference(left) and _is_scalar(right):
                key, value, on_left = _property_key(left), right, True
            elif _is_functional_reference(right) and _is_scalar(left):
                key, value, on_left = _property_key(right), left, False
            else:
                return
            greater = op in (">", ">=")
            inclusive = op in (">=", "<=")
            side = "lower" if greater == on_left else "upper"
            merge(key, side, (value, inclusive))

    for f in filters:
        walk(f)
    return known_values, known_bounds


# ---------------------------------------------------------------------------
# Three-valued evaluation
# ---------------------------------------------------------------------------


def _equality_against_bounds(record, r):
    lower, upper = record["lower"], record["upper"]
    if lower is not None:
        test = _compare(r, "<" if lower[1] else "<=", lower[0])
        if test is True:
            return False
    if upper is not None:
        test = _compare(r, ">" if upper[1] else ">=", upper[0])
        if test is True:
            return False
    return None


def _holds(value, op, bound_value):
    return _compare(value, op, bound_value) is True


def _comparison_against_bounds(op, record, r):
    lower, upper = record["lower"], record["upper"]
    if op == ">":
        # x > r follows from x > r itself (an exclusive bound at r), never from x >= r.
        if lower is not None and (_holds(lower[0], ">", r) or (_holds(lower[0], "=", r) and not lower[1])):
            return True
        if upper is not None and _holds(upper[0], "<=", r):
            return False
    elif op == ">=":
        if lower is not None and _holds(lower[0], ">=", r):
            return True
        if upper is not None and (_holds(upper[0], "<", r) or (_holds(upper[0], "=", r) and not upper[1])):
            return False
    elif op == "<":
        if upper is not None and (_holds(upper[0], "<", r) or (_holds(upper[0], "=", r) and not upper[1])):
            return True
        if lower is not None and _holds(lower[0], ">=", r):
            return False
    elif op == "<=":
        if upper is not None and _holds(upper[0], "<=", r):
            return True
        if lower is not None and (_holds(lower[0], ">", r) or (_holds(lower[0], "=", r) and not lower[1])):
            return False
    return None


def evaluate_expression(expr, known_values, known_bounds):
    """True, False, ``None`` (undecided), or for a value node its literal."""
    if expr is None:
        return None
    if _is_scalar(expr):
        return expr
    if isinstance(expr, PropertyReference):
        if not _is_functional_reference(expr):
            return None
        return known_values.get(_property_key(expr))
    if isinstance(expr, NegatedExpression):
        inner = evaluate_expression(expr.expr, known_values, known_bounds)
        if inner is True:
            return False
        if inner is False:
            return True
        return None
    if not isinstance(expr, Expression) or type(expr) is not Expression and not _plain_operator(expr):
        return None
    op = expr.op
    left = evaluate_expression(expr.left, known_values, known_bounds)
    right = evaluate_expression(expr.right, known_values, known_bounds)
    if op == "&":
        if left is False or right is False:
            return False
        return True if (left is True and right is True) else None
    if op == "|":
        if left is True or right is True:
            return True
        return False if (left is False and right is False) else None
    decided = _is_scalar(left) and _is_scalar(right)
    if op in _EQUALITY_OPS or op == "!=" or op in _ORDERING_OPS:
        if decided:
            return _compare(left, op, right)
    if op == "!=" or op not in _EQUALITY_OPS + _ORDERING_OPS:
        return None
    if not (_is_functional_reference(expr.left) and _is_scalar(right)):
        return None
    record = known_bounds.get(_property_key(expr.left))
    if record is None:
        return None
    if op in _EQUALITY_OPS:
        return _equality_against_bounds(record, right)
    return _comparison_against_bounds(op, record, right)


def _plain_operator(expr):
    """Subclasses of ``Expression`` evaluate only when they keep the plain operator meaning."""
    return type(expr).__name__ not in ("ExistsExpression",)


# ---------------------------------------------------------------------------
# Partition conditions
# ---------------------------------------------------------------------------


def _concept_of(var):
    concept = getattr(var, "__dict__", {}).get("concept")
    return concept if concept is not None else var


def bind_expr(expr, concept_var):
    """``expr`` with the references of the variable's concept re-anchored on ``concept_var``."""
    if expr is None:
        return None
    if isinstance(expr, PropertyReference):
        owner = expr.__dict__.get("concept_ref")
        if _concept_of(owner) is _concept_of(concept_var):
            return PropertyReference(concept_var, expr._name, expr.prop_obj)
        return expr
    if isinstance(expr, Expression) and type(expr) is Expression:
        return Expression(bind_expr(expr.left, concept_var), expr.op, bind_expr(expr.right, concept_var))
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(bind_expr(expr.expr, concept_var), strict_sql=expr.strict_sql)
    return expr


def make_partition_condition(concept_var, partition_by, val):
    """The condition "``concept_var`` lies in the partition ``val``", or ``None`` (no restriction)."""
    key = getattr(concept_var, partition_by)
    if isinstance(val, (Expression, NegatedExpression, PropertyReference)):
        return bind_expr(val, concept_var)
    if isinstance(val, tuple) and len(val) == 2:
        low, high = val
        lower = Expression(key, ">=", low) if low is not None else None
        upper = Expression(key, "<", high) if high is not None else None
        if lower is not None and upper is not None:
            return Expression(lower, "&", upper)
        return lower if lower is not None else upper
    return Expression(key, "=", val)


def prune_redundant_bound(cond, known_bounds):
    """``cond`` less the range halves ``known_bounds`` already implies; ``None`` when nothing is left."""
    if isinstance(cond, Expression) and type(cond) is Expression and cond.op == "&":
        left = prune_redundant_bound(cond.left, known_bounds)
        right = prune_redundant_bound(cond.right, known_bounds)
        if left is None:
            return right
        if right is None:
            return left
        if left is cond.left and right is cond.right:
            return cond
        return Expression(left, "&", right)
    if (
        isinstance(cond, Expression)
        and cond.op in _ORDERING_OPS
        and isinstance(cond.left, PropertyReference)
        and _is_scalar(cond.right)
    ):
        record = known_bounds.get(_property_key(cond.left))
        if record is None:
            return cond
        if cond.op in (">", ">="):
            existing, merge = record["lower"], max_lower
            candidate = (cond.right, cond.op == ">=")
        else:
            existing, merge = record["upper"], min_upper
            candidate = (cond.right, cond.op == "<=")
        if existing is None:
            return cond
        if _compare(existing[0], "=", candidate[0]) is None:
            return cond
        merged = merge(existing, candidate)
        if merged[1] == existing[1] and _compare(merged[0], "=", existing[0]) is True:
            return None
        return cond
    return cond


# ---------------------------------------------------------------------------
# Variables the query binds at top level
# ---------------------------------------------------------------------------


def _top_level_variables(filters, projections):
    """Variables the query ranges over directly, in order of first mention, and the optional ones.

    Variables met only under a negation, inside an aggregate or window, or in
    a node the walk does not know are bound inside that node: restricting them
    at top level would change the query.  Variables joined optionally keep
    their rows when nothing matches, so they are reported apart.
    """
    found = {}
    optional = set()

    def add(var, is_optional):
        found.setdefault(id(var), var)
        if is_optional or getattr(var, "__dict__", {}).get("is_optional"):
            optional.add(id(var))

    def walk(node, is_optional=False):
        if node is None or _is_scalar(node):
            return
        if isinstance(node, (Concept, ConceptReference)):
            add(node, is_optional)
            return
        if isinstance(node, PropertyReference):
            walk(node.__dict__.get("concept_ref"), is_optional)
            return
        if is_aggregate_or_window_shaped(node) or isinstance(node, NegatedExpression):
            return
        if isinstance(node, Expression):
            if type(node).__name__ == "ExistsExpression":
                return
            walk(node.left, is_optional)
            walk(node.right, is_optional)
            return
        if isinstance(node, RelationshipCall):
            opt = is_optional or bool(node.__dict__.get("is_optional"))
            for a in node.args:
                walk(a, opt)
            return
        if isinstance(node, PropertyReferenceCall):
            opt = is_optional or bool(node.__dict__.get("is_optional"))
            walk(node.prop_ref, opt)
            target = node.target
            for t in (target if isinstance(target, tuple) else (target,)):
                walk(t, opt)
            return
        if isinstance(node, (AliasedExpression, PresenceExpression)):
            walk(node.expr, is_optional)
            return
        if isinstance(node, DistinctExpression):
            for e in node.exprs:
                walk(e, is_optional)
            return
        if isinstance(node, FunctionCallExpression):
            for a in node.args if isinstance(node.args, (list, tuple)) else ():
                for x in (a if isinstance(a, list) else [a]):
                    walk(x, is_optional)

    for f in filters:
        walk(f)
    for p in projections:
        walk(p)
    return list(found.values()), optional


# ---------------------------------------------------------------------------
# The pass
# ---------------------------------------------------------------------------


_ALWAYS_FALSE = (1, "==", 2)


def _model_invariants(model):
    """Conditions every stored entity is known to satisfy: none.

    A requirement states what the data should satisfy; whether it does is
    what checking the requirement finds out. Pruning on it would hide the very
    rows that violate it (from its own check as well), so requirements never
    prune.
    """
    return []


def _mentions_aggregate(node):
    if is_aggregate_or_window_shaped(node):
        return True
    if isinstance(node, Expression):
        return _mentions_aggregate(node.left) or _mentions_aggregate(node.right)
    if isinstance(node, NegatedExpression):
        return _mentions_aggregate(node.expr)
    return False


def _partition_declaration(var):
    concept = _concept_of(var)
    partition_by = getattr(concept, "partition_by", None)
    partitions = getattr(concept, "partitions", None)
    if not partition_by or not isinstance(partition_by, str) or not partitions:
        return None
    try:
        items = list(partitions.items())
    except AttributeError:
        return None
    return partition_by, items


def _contradicted(test_list, invariants):
    known_values, known_bounds = collect_knowns(test_list)
    for f in test_list:
        if evaluate_expression(f, known_values, known_bounds) is False:
            return True
    for inv in invariants:
        if evaluate_expression(inv, known_values, known_bounds) is False:
            return True
    return False


def _active_partitions(var, working, model_invariants):
    """The partitions of ``var`` not contradicted, as (name, condition); ``None`` when one is unrestricted.

    ``None`` also stands for "cannot tell": a declaration the pass cannot
    read leaves the variable unpruned.
    """
    declaration = _partition_declaration(var)
    if declaration is None:
        return None
    partition_by, items = declaration
    try:
        bound_invariants = [bind_expr(inv, var) for inv in model_invariants]
        active = []
        conditions = []
        for name, value in items:
            cond = make_partition_condition(var, partition_by, value)
            if cond is None:
                # A range open on both ends admits every entity: nothing can be pruned.
                return None
            conditions.append(cond)
            if not _contradicted(working + [cond], bound_invariants):
                active.append((name, cond))
        # Nothing stops a row from lying outside every declared partition (a key out of every
        # range, or no key at all): such rows are pruned away only when the filters themselves
        # place the key inside the declared partitions.
        covered = conditions[0]
        for cond in conditions[1:]:
            covered = Expression(covered, "|", cond)
        known_values, known_bounds = collect_knowns(working)
        if evaluate_expression(covered, known_values, known_bounds) is not True:
            return None
        return active
    except Exception:
        return None


def optimize_semantic_partitioning(filters, projections, model):
    """``(filters, contradiction)``: ``filters`` plus the conditions partition pruning adds.

    An empty filter list comes back as the same object.  Otherwise the result
    is a new list; ``contradiction`` is true when the always-false filter was
    appended because no partition of some variable can hold a match.
    """
    if not filters:
        return filters, False
    projections = list(projections)
    working = list(filters)
    try:
        model_invariants = _model_invariants(model)
    except Exception:
        model_invariants = []
    contradiction = False
    while True:
        injected_any = False
        variables, optional = _top_level_variables(working, projections)
        mentioned = set()
        for node in working + projections:
            found = set()
            try:
                extract_variables(node, found)
            except Exception:
                continue
            mentioned.update(id(v) for v in found)
        for var in variables:
            if id(var) in optional or id(var) not in mentioned:
                continue
            active = _active_partitions(var, working, model_invariants)
            if active is None:
                continue
            if not active:
                working.append(Expression(*_ALWAYS_FALSE))
                contradiction = True
                break
            if len(active) != 1:
                continue
            _name, cond = active[0]
            cond = prune_redundant_bound(cond, collect_knowns(working)[1])
            if cond is None:
                continue
            canon = get_canonical_str(cond)
            if any(get_canonical_str(f) == canon for f in working):
                continue
            working.append(cond)
            injected_any = True
        if contradiction or not injected_any:
            break
    return working, contradiction
