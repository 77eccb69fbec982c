"""The semi-join rewrite of per-group thresholds, a pre-pass of ``query_prepasses``: a threshold on a
per() aggregate that only filters a scalar-aggregate query becomes a membership test against a set
operation that selects the keys of the groups that pass.
"""

from __future__ import annotations

from kelvo_duckdb.expression import DistinctExpression, Expression
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.query import Query
from kelvo_duckdb.compiler.prepass_walk import (
    _ABSENT, _LITERALS, _any_operand, _contains_aggregate, _probe, _property_reference_class, _union_query_class,
)
from kelvo_duckdb.compiler.prepass_inline import _Nodes, _collect_aliases


_THRESHOLD_OPS = frozenset({">", "<", ">=", "<=", "=", "==", "!="})


def _value_variables(node, out):
    """The value variables ``node`` reads (``x`` of ``x > 1``, of ``sum(x)``), by identity, into ``out`` (id ->
    variable), outside embedded queries."""
    if isinstance(node, PrimitiveReference):
        out[id(node)] = node
    elif isinstance(node, AggregateExpression):
        _value_variables(node.arg, out)
        for condition in getattr(node, "_filters", None) or ():
            _value_variables(condition, out)
    elif type(node).__name__ in ("Expression", "NegatedExpression", "FunctionCallExpression", "AliasedExpression",
                                 "DistinctExpression", "PresenceExpression"):
        _any_operand(node, lambda operand: _value_variables(operand, out) and False)
    return out


def _per_aggregate_threshold(node):
    """``(agg, key)`` of a threshold ``agg(x).per(key) > t`` (either way round, any comparison) whose other side
    reads no value variable; else None."""
    if type(node).__name__ != "Expression":
        return None
    if node.op not in _THRESHOLD_OPS:
        return None
    for candidate, other in ((node.left, node.right), (node.right, node.left)):
        if (
            isinstance(candidate, AggregateExpression)
            and len(candidate._per) == 1
            and not isinstance(other, AggregateExpression)
        ):
            # Compared with a value variable the aggregate binds it (x == count(o).per(c)) or is compared
            # with each row's value: no threshold of the groups alone.
            if _value_variables(other, {}):
                return None
            return candidate, candidate._per[0]
    return None


def _bound_value(node):
    """``x`` of a binding ``x == agg.per(k)`` (either way round), with the aggregate; else None."""
    if type(node).__name__ != "Expression" or node.op not in ("=", "=="):
        return None
    for var, value in ((node.left, node.right), (node.right, node.left)):
        if (isinstance(var, PrimitiveReference) and isinstance(value, AggregateExpression)
                and len(value._per) == 1 and not _value_variables(value, {})):
            return var, value
    return None


def _is_per_less_aggregate_or_literal(node):
    """Whether a projection is a literal, or a total over all the rows (no per()), or a distinct(...) or ``|`` of
    such: the query answers one row of totals, which a threshold on groups only filters."""
    if node is None or isinstance(node, _LITERALS):
        return True
    if isinstance(node, _property_reference_class()):
        return False
    inner = _probe(node, "expr")
    if inner is not _ABSENT:
        node = inner
    if node is None or isinstance(node, _LITERALS):
        return True
    if type(node).__name__ == "Expression" and node.op == "|":
        return _is_per_less_aggregate_or_literal(node.left) and _is_per_less_aggregate_or_literal(node.right)
    if isinstance(node, DistinctExpression):
        return all(_is_per_less_aggregate_or_literal(e) for e in node.exprs)
    return isinstance(node, AggregateExpression) and len(node._per) == 0


def _conjunction_leaves(node):
    """The conditions of a filter joined by ``&``, in order."""
    if type(node).__name__ == "Expression" and node.op == "&":
        return _conjunction_leaves(node.left) + _conjunction_leaves(node.right)
    return [node]


def _aliases_of(node):
    """The variables ``node`` reads, by identity. A traversal's target (l.order in l.order.prio == "A") counts
    with the variable it starts from: a filter on it restricts that variable's rows."""
    found = set()
    refs = _Nodes()
    _collect_aliases(node, refs, True, set(), key=lambda n: n)
    for ref in refs.items:
        while ref is not None:
            found.add(id(ref))
            path = getattr(ref, "__dict__", {}).get("relationship_path")
            ref = getattr(path, "__dict__", {}).get("concept_ref") if path is not None else None
    return found


class _FilterLeaves:
    """The conditions of one query's filters, each with the variables it reads, and the rewrite of each into
    a membership test of its groups' keys."""

    def __init__(self, q):
        self.q = q
        self.leaves = []
        for f in q.filters:
            self.leaves.extend(_conjunction_leaves(f))
        self.pairs = [(leaf, _aliases_of(leaf)) for leaf in self.leaves]
        self.moved = set()  # the conditions on bound values, gone into their binding's set operation

    def sibling_restrictions(self, leaf, leaf_aliases):
        """Every filter joined to the threshold's variables, directly or through other variables (a relationship
        call, a key link, a traversal): the groups are counted over the rows they give, as the query's own rows
        are. None where such a filter holds a total over other variables."""
        extras = []
        reached = set(leaf_aliases)
        grew = True
        while grew:
            grew = False
            for other, other_aliases in self.pairs:
                if other is leaf or not other_aliases or any(other is e for e in extras):
                    continue
                if not (other_aliases & reached):
                    continue
                if not other_aliases <= leaf_aliases and _contains_aggregate(other):
                    return None
                extras.append(other)
                if not other_aliases <= reached:
                    reached |= other_aliases
                    grew = True
        return extras

    def conditions_on(self, var, binding):
        """The conditions reading the value ``binding`` binds to ``var``, each reading it and constants alone;
        None when another part of the query reads it (there it is each row's group's value)."""
        found = []
        for other, other_aliases in self.pairs:
            if other is binding or id(var) not in _value_variables(other, {}):
                continue
            if other_aliases or set(_value_variables(other, {})) != {id(var)} or _contains_aggregate(other):
                return None
            found.append(other)
        if any(id(var) in _value_variables(p, {}) for p in self.q.projections):
            return None
        if any(not any(f is leaf for leaf in self.leaves) for f in self.q.filters
               if id(var) in _value_variables(f, {})):
            return None
        return found

    def rewrite(self, leaf, union_query):
        """``(new leaf, rewritten)``: a threshold on a per() aggregate as ``key = <column 0 of a set operation
        selecting the keys of the groups that pass>``, with the conditions it takes along noted in ``moved``;
        the leaf itself where it is no such threshold."""
        match = _per_aggregate_threshold(leaf)
        conditions = []
        binding = _bound_value(leaf)
        if binding is not None:
            # x == count(o).per(c), x > 1: the groups where x holds its conditions, the binding the set
            # operation's and those conditions with it, as count(o).per(c) > 1 alone is.
            conditions = self.conditions_on(binding[0], leaf)
            if conditions is None:
                return leaf, False
            match = binding[1], binding[1]._per[0]
        if match is None:
            return leaf, False
        agg, key = match
        arg_aliases = _aliases_of(agg.arg)
        key_aliases = _aliases_of(key)
        leaf_aliases = _aliases_of(leaf)
        # The key may be another variable than the aggregated one (count(o).per(c) with
        # o.customer == c among the filters): the siblings that relate them go along.
        if leaf_aliases != arg_aliases | key_aliases or (arg_aliases and not key_aliases):
            return leaf, False
        extras = self.sibling_restrictions(leaf, leaf_aliases)
        if extras is None:
            return leaf, False
        nested = Query(self.q.model)
        nested.filters = [leaf] + conditions + extras
        # A binding is a value of each row of its group: the group's key once.
        nested.projections = [DistinctExpression([key])] if binding is not None else [key]
        uq = union_query([nested])
        self.moved.update(conditions)
        return Expression(key, "=", uq[0]), True

    def rewritten_filters(self, rewrites):
        """The query's filters with each leaf's rewrite in its place and the moved conditions gone (a filter
        left with no condition goes too); None where no leaf changed."""
        new_filters = []
        any_leaf_changed = False
        for f in self.q.filters:
            new_leaves = []
            changed = False
            for leaf in _conjunction_leaves(f):
                new_leaf, rewritten = rewrites[id(leaf)]
                if any(leaf is gone for gone in self.moved):
                    new_leaf, rewritten = None, True
                if new_leaf is not None:
                    new_leaves.append(new_leaf)
                if rewritten:
                    changed = True
            if not changed:
                new_filters.append(f)
                continue
            any_leaf_changed = True
            if not new_leaves:
                continue
            rebuilt = new_leaves[0]
            for leaf in new_leaves[1:]:
                rebuilt = Expression(rebuilt, "&", leaf)
            new_filters.append(rebuilt)
        return new_filters if any_leaf_changed else None


def rewrite_where_only_per_aggregate_filters_as_semijoin(q):
    """Turn per-group thresholds filtering a scalar-aggregate query into semi-joins.

    ``agg(x).per(k) > t`` becomes ``k = <column 0 of a one-member set
    operation selecting k under that threshold>``, so the outer aggregates
    are computed once over the qualifying rows. A value bound to such an
    aggregate (``x == agg(y).per(k)``) read only by conditions of its own
    (``x > t``) is that threshold: the binding and those conditions go into
    the set operation together.
    """
    union_query = _union_query_class()
    if isinstance(q, union_query):
        for member in q.queries:
            rewrite_where_only_per_aggregate_filters_as_semijoin(member)
        return None
    if not all(_is_per_less_aggregate_or_literal(p) for p in q.projections):
        return None
    leaves = _FilterLeaves(q)
    # Each leaf's rewrite, decided before any is written: a binding takes the conditions on its value
    # along wherever they stand.
    rewrites = {id(leaf): leaves.rewrite(leaf, union_query) for leaf in leaves.leaves}
    new_filters = leaves.rewritten_filters(rewrites)
    if new_filters is not None:
        q.filters = new_filters
    return None
