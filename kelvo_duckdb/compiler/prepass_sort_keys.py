"""The sort and group keys of rankings and top-k filters as projections, pre-passes of
``query_prepasses``: aggregates in the sort keys of an ungrouped top-k filter, and the
``__sort_key_<i>`` / ``__group_key_<j>`` projections the serializer reads.
"""

from __future__ import annotations

from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.compiler.prepass_walk import _contains_aggregate, _sort_key_expr, _union_query_class


def materialize_ungrouped_top_sort_key_aggregates(query):
    """Project every aggregate-holding sort key of the first ungrouped top-k filter.

    Each becomes ``__issue84_agg_<n>``, numbered by its position in the
    projections, so the compiled statement groups by what the aggregate needs.
    """
    if isinstance(query, _union_query_class()):
        for member in query.queries:
            materialize_ungrouped_top_sort_key_aggregates(member)
        return None

    top = None
    for f in query.filters:
        if type(f).__name__ == "TopExpression" and not getattr(f, "grouping", []):
            top = f
            break
    if top is None:
        return None

    next_idx = len(query.projections)
    for sk in top.sort_keys:
        sk_expr = _sort_key_expr(sk)
        if _contains_aggregate(sk_expr):
            query.projections.append(AliasedExpression(sk_expr, f"__issue84_agg_{next_idx}"))
            next_idx += 1
    return None


# ---------------------------------------------------------------------------
# Sort and group key projections
# ---------------------------------------------------------------------------


def _append_key_projections(query, sort_exprs, group_exprs):
    for idx, sk in enumerate(sort_exprs):
        sk_expr = _sort_key_expr(sk)
        query.projections.append(AliasedExpression(sk_expr, f"__sort_key_{idx}"))
    start_group_idx = len(sort_exprs)
    for idx, gk in enumerate(group_exprs):
        query.projections.append(AliasedExpression(gk, f"__group_key_{start_group_idx + idx}"))


def inject_sort_and_group_keys(query):
    """Append ``__sort_key_<i>`` and ``__group_key_<j>`` projections of the ranking or top-k expression.

    The last top-level ranking projection wins over any top-k filter; sort
    keys take numbers 0..n-1 and grouping expressions continue from n.
    """
    if isinstance(query, _union_query_class()):
        for member in query.queries:
            inject_sort_and_group_keys(member)
        return None

    rank_expr = None
    top_expr = None
    for proj in query.projections:
        expr = proj.expr if isinstance(proj, AliasedExpression) else proj
        if type(expr).__name__ == "RankExpression":
            rank_expr = expr
    for f in query.filters:
        if type(f).__name__ == "TopExpression":
            top_expr = f

    sort_exprs = []
    group_exprs = []
    if rank_expr is not None:
        sort_exprs, group_exprs = rank_expr.sort_keys, rank_expr.grouping
    elif top_expr is not None:
        sort_exprs, group_exprs = top_expr.sort_keys, top_expr.grouping
    _append_key_projections(query, list(sort_exprs), list(group_exprs))
    return None
