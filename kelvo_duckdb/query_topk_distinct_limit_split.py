"""top_distinct()/bottom_distinct(): the k first distinct values.

``where(top_distinct(3, desc(p.score))).select(distinct(p.score))`` keeps the
three highest distinct scores, as ``SELECT DISTINCT ... ORDER BY ... LIMIT 3``
does. The compiler knows only the windows "top" and "bottom", so the query
becomes an inner query that deduplicates and an outer plain top()/bottom()
query over its columns. Every other use of the two windows is refused.

The requirements of the rewrite:

- the window has sort keys and no ``per(...)``, and the query no grouping;
- the query's only projection is one ``distinct(...)`` with at least one
  expression and no aggregate;
- every sort key is a property read (through the same variable) that is one
  of the distinct expressions: ordering distinct values by anything else has
  no single value per distinct row;
- every other filter reads only variables that the distinct expressions or
  the sort keys read.
"""

from kelvo_duckdb.expression import AliasedExpression, DistinctExpression
from kelvo_duckdb.query import Query
from kelvo_duckdb.query_topk_aggregate_split import _inner_query_concept, _window_filter
from kelvo_duckdb.query_topk_distinct_split import (
    _direction,
    _distinct_values,
    _holds_aggregate,
    _key_expr,
    _outer_projections,
    _raw,
    _same_property,
    _variables_covered,
)
from kelvo_duckdb.std.aggregates import SortKey, TopExpression

__all__ = ["split_topk_distinct_limit_query", "raise_if_unrewritten_topk_distinct_limit"]

_KIND_TRANSLATION = {"top_distinct": "top", "bottom_distinct": "bottom"}


def split_topk_distinct_limit_query(query):
    """An outer top()/bottom() query over an inner deduplicating query, or None."""
    if getattr(query, "_topk_distinct_limit_rewritten", False):
        return None
    if getattr(query, "grouping", None):
        return None
    top_expr = _window_filter(query, tuple(_KIND_TRANSLATION))
    if top_expr is None or not top_expr.sort_keys:
        return None
    values = _distinct_values(query)
    if values is None:
        return None
    if _holds_aggregate(values):
        return None
    if not _variables_covered(query, top_expr, values):
        return None
    targets = []
    for key in top_expr.sort_keys:
        expr = _key_expr(key)
        match = next((i for i, v in enumerate(values) if _same_property(expr, _raw(v))), None)
        if match is None:
            return None
        targets.append((match, _direction(key)))

    columns = ["sovra_topk_distinct_limit_col_" + str(i) for i in range(len(values))]
    inner_projs = [AliasedExpression(_raw(v), c) for v, c in zip(values, columns)]
    inner_filters = [f for f in query.filters if f is not top_expr]
    sub_ref, ctes = _inner_query_concept(
        query, inner_filters, inner_projs, [DistinctExpression(inner_projs)], "topk_distinct_limit_"
    )

    outer_projections = _outer_projections(values, columns, sub_ref)
    sort_keys = [SortKey(getattr(sub_ref, columns[i]), direction) for i, direction in targets]
    window = TopExpression(top_expr.limit, sort_keys, kind=_KIND_TRANSLATION[top_expr.kind])
    outer = Query(query.model, [window])
    outer.projections = outer_projections
    outer._graph_ctes = ctes
    outer._topk_distinct_limit_rewritten = True
    return outer


def raise_if_unrewritten_topk_distinct_limit(query):
    """Refuse a query that still carries a top_distinct()/bottom_distinct() filter."""
    for f in query.filters:
        if isinstance(f, TopExpression) and f.kind in _KIND_TRANSLATION:
            kind = str(f.kind)
            raise ValueError(
                kind
                + "(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection "
                "whose expressions include every "
                + kind
                + "(...) sort key, and no other filter referencing a concept not represented in that "
                "projection or its sort keys -- this query didn't match that shape. See "
                "query_topk_distinct_limit_split's own docstring for the exact requirements."
            )
    return None
