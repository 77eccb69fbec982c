"""DISTINCT over the rows that a top()/bottom() filter keeps.

``where(top(2, desc(p.score))).select(distinct(p.name))`` means: take the two
highest-scoring rows, then report the distinct names among them. One
statement deduplicates before the limit, or deduplicates (name, score)
pairs. The split keeps the window in an inner query that projects the
distinct values, and takes the DISTINCT in an outer query over it.
"""

from kelvo_duckdb.expression import AliasedExpression, DistinctExpression, PropertyReference
from kelvo_duckdb.compiler.utils import extract_variables, get_alias, get_projection_columns
from kelvo_duckdb.query_topk_aggregate_split import _collect_aggregates, _inner_query_concept, _window_filter
from kelvo_duckdb.query import Query
from kelvo_duckdb.std.aggregates import SortKey, TopExpression

__all__ = ["split_topk_distinct_query"]

_DEFAULT_DIRECTION = "DESC"


def _same_property(a, b):
    """True when ``a`` and ``b`` read the same property through variables of the same alias."""
    if not isinstance(a, PropertyReference) or not isinstance(b, PropertyReference):
        return False
    return get_alias(a.concept_ref) == get_alias(b.concept_ref) and a.name == b.name


def _key_expr(sort_key):
    return getattr(sort_key, "expr", sort_key)


def _direction(sort_key):
    # A bare sort key is ordered descending, as the serializer orders it.
    return getattr(sort_key, "direction", _DEFAULT_DIRECTION)


def _raw(value):
    return value.expr if isinstance(value, AliasedExpression) else value


def _variables_covered(query, top_expr, values):
    """True when every filter but the window reads only variables of the values or the sort keys."""
    outputs = set()
    for v in values:
        extract_variables(v, outputs)
    for key in top_expr.sort_keys:
        extract_variables(_key_expr(key), outputs)
    output_ids = {id(v) for v in outputs}
    for f in query.filters:
        if f is top_expr:
            continue
        found = set()
        extract_variables(f, found)
        if any(id(v) not in output_ids for v in found):
            return False
    return True


def _distinct_values(query):
    """The values of the query's single distinct() projection, or None."""
    projections = query.projections
    if len(projections) != 1 or not isinstance(projections[0], DistinctExpression):
        return None
    values = list(projections[0].exprs)
    return values or None


def _holds_aggregate(values):
    for v in values:
        found = []
        _collect_aggregates(v, found)
        if found:
            return True
    return False


def split_topk_distinct_query(query):
    """An outer DISTINCT query over an inner top-k query, or None."""
    if getattr(query, "_topk_distinct_rewritten", False):
        return None
    if getattr(query, "grouping", None):
        return None
    top_expr = _window_filter(query)
    if top_expr is None or not top_expr.sort_keys:
        return None
    values = _distinct_values(query)
    if values is None:
        return None
    if _holds_aggregate(values):
        return None
    if not _variables_covered(query, top_expr, values):
        return None

    columns = ["sovra_topk_distinct_col_" + str(i) for i in range(len(values))]
    inner_projs = [AliasedExpression(_raw(v), c) for v, c in zip(values, columns)]
    sub_ref, ctes = _inner_query_concept(
        query, list(query.filters), inner_projs, inner_projs, "topk_distinct_"
    )

    outer_projections = _outer_projections(values, columns, sub_ref)

    sort_keys = []
    for key in top_expr.sort_keys:
        expr = _key_expr(key)
        match = next((i for i, v in enumerate(values) if _same_property(expr, _raw(v))), None)
        if match is None:
            sort_keys = []
            break
        sort_keys.append(SortKey(getattr(sub_ref, columns[match]), _direction(key)))

    filters = [TopExpression(None, sort_keys, kind=top_expr.kind)] if sort_keys else []
    outer = Query(query.model, filters)
    outer.projections = [DistinctExpression(outer_projections)]
    outer._graph_ctes = ctes
    outer._topk_distinct_rewritten = True
    return outer


def _outer_projections(values, columns, sub_ref):
    """The outer query's projections: each inner column under the name its value had.

    A value the user aliased keeps the alias; a bare property keeps the
    column name one statement would give it.
    """
    class _Projections:
        def __init__(self, projections):
            self.projections = projections

    names = get_projection_columns(_Projections(values))
    out = []
    for v, c, name in zip(values, columns, names):
        ref = getattr(sub_ref, c)
        if isinstance(v, AliasedExpression):
            out.append(AliasedExpression(ref, v.alias_name))
        elif isinstance(v, PropertyReference):
            out.append(AliasedExpression(ref, name))
        else:
            out.append(ref)
    return out
