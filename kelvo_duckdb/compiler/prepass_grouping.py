"""The grouping keys of a query, pre-passes of ``query_prepasses``: the plain projections beside
aggregates become the GROUP BY keys (``auto_inject_group_keys``), and an aggregate's per() key written
again as a projection reads that projection's variables (``group_by_selected_keys``).
"""

from __future__ import annotations

from kelvo_duckdb.expression import AliasedExpression, DistinctExpression
from kelvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
from kelvo_duckdb.aggregate_expression import aggregates_in
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.compiler.ast_serializer_query import expressions_equal
from kelvo_duckdb.compiler.main import _contains_aggregate_or_window
from kelvo_duckdb.compiler.prepass_walk import (
    _ABSENT, _LITERALS, _any_operand, _case_chain_class, _probe, _property_reference_class, _union_query_class,
)
from kelvo_duckdb.compiler.prepass_inline import _collect_aliases, _collect_from_query, _variable_alias
from kelvo_duckdb.compiler.prepass_embedded import _aggregated_query, _is_selected_aggregate_over_query


def auto_inject_group_keys(q):
    """Give a query that mixes aggregates with plain projections those projections as GROUP BY."""
    if isinstance(q, _union_query_class()):
        for member in q.queries:
            auto_inject_group_keys(member)
        return None

    PropertyReference = _property_reference_class()
    _CaseChain = _case_chain_class()

    def has_agg(node):
        if node is None:
            return False
        if type(node).__name__ == "AggregateExpression":
            if _is_selected_aggregate_over_query(node, q):
                # A value of its own per row (a sub-query over the embedded query's rows).
                return False
            if node.func:
                return True
            return has_agg(node.arg)
        if isinstance(node, _CaseChain):
            return any(has_agg(arm) for arm in node.arms)
        if isinstance(node, PropertyReference):
            return False
        return _any_operand(node, has_agg)

    def is_grouping_exempt(node):
        if node is None:
            return False
        # A parameter is one value for the whole run, as a literal is: no key of the groups.
        if isinstance(node, _LITERALS) or type(node).__name__ == "Parameter":
            return True
        if type(node).__name__ == "AggregateExpression" and not node.func:
            return is_grouping_exempt(node.arg)
        if is_aggregate_or_window_shaped(node):
            return True
        if isinstance(node, _CaseChain):
            return any(is_grouping_exempt(arm) for arm in node.arms)
        if isinstance(node, PropertyReference):
            return False
        left = _probe(node, "left")
        right = _probe(node, "right")
        if left is not _ABSENT and right is not _ABSENT:
            return is_grouping_exempt(left) and is_grouping_exempt(right)
        expr = _probe(node, "expr")
        if expr is not _ABSENT:
            return is_grouping_exempt(expr)
        args = _probe(node, "args")
        if args is not _ABSENT:
            flat = []
            for element in args:
                if isinstance(element, list):
                    flat.extend(element)
                else:
                    flat.append(element)
            return all(is_grouping_exempt(e) for e in flat)
        return False

    grouping_candidates = []
    for projection in q.projections:
        if isinstance(projection, DistinctExpression):
            grouping_candidates.extend(projection.exprs)
        else:
            grouping_candidates.append(projection)

    def plain_parts(node, out):
        # The operands of a value mixing totals with values of the rows (count(q) + q.g, q.g * 2 + count(q))
        # that hold no total: each is a value of the group, its key; the value itself is computed per group
        # (as a key it would put an aggregate into the GROUP BY, which the database refuses).
        if _is_correlated_aggregate_over_query(node, q):
            out.append(node)
            return
        if is_grouping_exempt(node) and not holds_correlated(node):
            return
        if not has_agg(node):
            out.append(node)
            return
        operands = [_probe(node, name) for name in ("left", "right", "expr")]
        args = _probe(node, "args")
        if args is not _ABSENT:
            for element in args:
                operands.extend(element if isinstance(element, list) else [element])
        for operand in operands:
            if operand is not _ABSENT:
                plain_parts(operand, out)

    def holds_correlated(node):
        return _is_correlated_aggregate_over_query(node, q) or _any_operand(node, holds_correlated)

    has_aggregate = False
    non_aggregates = []
    for candidate in grouping_candidates:
        if has_agg(candidate):
            has_aggregate = True
            if (not is_grouping_exempt(candidate) or holds_correlated(candidate)) \
                    and not isinstance(candidate, _CaseChain):
                plain_parts(candidate, non_aggregates)
                continue
        if not is_grouping_exempt(candidate):
            non_aggregates.append(candidate)

    if has_aggregate and non_aggregates and not getattr(q, "grouping", None):
        q.grouping = non_aggregates
    return None


def _is_correlated_aggregate_over_query(node, query):
    """Whether ``node`` is an aggregate over an embedded query (or a set operation) that reads a variable
    ``query`` reads outside its embedded queries: a value of each of the query's rows (its queries read that
    row), as it is when selected alone, so a key of the groups of the totals beside it."""
    if not _is_selected_aggregate_over_query(node, query):
        return False
    inner, outer = set(), set()
    _collect_from_query(_aggregated_query(node.arg), inner, True, set(), _variable_alias)
    _collect_aliases([query.filters, query.projections], outer, False, set(), _variable_alias)
    inner.discard(None)
    return bool(inner & outer)


def _same_traversal(a, b):
    """Whether two variables are traversals along the same path from the same variable (``o.customer``
    written twice): each opens a variable of its own, but their values are the same expression's."""
    path_a, path_b = a.__dict__.get("relationship_path"), b.__dict__.get("relationship_path")
    return (isinstance(a, ConceptReference) and isinstance(b, ConceptReference) and path_a is not None
            and path_b is not None and a.__dict__.get("concept") is b.__dict__.get("concept")
            and bool(a.__dict__.get("is_optional")) == bool(b.__dict__.get("is_optional"))
            and expressions_equal(path_a, path_b, _same_traversal))


def group_by_selected_keys(q):
    """An aggregate's own grouping key written again as a projection of the query (``m.select(o.customer.name
    | "none", count(o).per(o.customer.name | "none"))``) is that projection: each group's row shows its key,
    read by the key's own traversal rather than by one opened anew beside it (for a multi-valued traversal
    the two would pair each key with every other value, and the projection would not be the group's)."""
    if isinstance(q, _union_query_class()):
        for member in q.queries:
            group_by_selected_keys(member)
        return None
    selected = []
    for projection in q.projections:
        selected.extend(projection.exprs if isinstance(projection, DistinctExpression) else [projection])
    plain = [p.expr if isinstance(p, AliasedExpression) else p for p in selected]
    plain = [p for p in plain if not _contains_aggregate_or_window(p)]
    if not plain:
        return None
    aggregates = []
    aggregates_in(list(q.projections), aggregates, ("left", "right", "expr", "exprs", "arg", "args"), max_depth=None)
    for aggregate in aggregates:
        keys = aggregate.__dict__.get("_per") or []
        shared = [key if any(expressions_equal(p, key) for p in plain)
                  else next((p for p in plain if expressions_equal(p, key, _same_traversal)), key)
                  for key in keys]
        if any(new is not old for new, old in zip(shared, keys)):
            aggregate.__dict__["_per"] = shared
    return None
