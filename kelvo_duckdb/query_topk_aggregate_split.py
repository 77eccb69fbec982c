"""Aggregates over the rows that a top()/bottom() filter keeps.

``where(top(2, desc(o.amount))).select(sum(o.amount))`` asks for the sum of
the two largest amounts. One flat statement either puts the sort key beside
the aggregate without a GROUP BY (refused) or aggregates before ORDER BY and
LIMIT apply (wrong). The split makes it two steps: an inner query keeps the
filters, the window included, and projects the raw columns the aggregates
need; it becomes a concept backed by a common table expression; an outer
query aggregates over that concept's rows.

The helpers here (aggregate collection and rewriting, the CTE-backed inner
concept) serve the other top-k splits as well.
"""

from kelvo_duckdb.expression import AliasedExpression, DistinctExpression
from kelvo_duckdb.model_state import add_catalog_sync
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.expression import ExistsExpression, FunctionCallExpression, PropertyReference
from kelvo_duckdb.compiler.catalog_sync import register_cte_concept
from kelvo_duckdb.query import Query, next_ref_number
from kelvo_duckdb.std.aggregates import TopExpression
from kelvo_duckdb.compiler.utils import extract_variables, get_alias
from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import add_catalog_sync, forget_concept, kept_of


__all__ = ["split_topk_aggregate_query"]

_ABSENT = object()
_WINDOW_KINDS = ("top", "bottom")


def _field(node, name):
    try:
        return getattr(node, name)
    except (AttributeError, KeyError):
        return _ABSENT


def _is_concept_node(node):
    return isinstance(node, (Concept, ConceptReference))


# ---------------------------------------------------------------------------
# Aggregate collection and rewriting
# ---------------------------------------------------------------------------


def _collect_aggregates(node, found):
    """Append to ``found`` every aggregate ``node`` computes at its own level (not inside aggregates)."""
    if node is None:
        return
    if isinstance(node, AggregateExpression):
        found.append(node)
        return
    if _is_concept_node(node) or type(node).__name__ == "PropertyReference":
        return
    expr = _field(node, "expr")
    if expr is not _ABSENT:
        _collect_aggregates(expr, found)
    exprs = _field(node, "exprs")
    if exprs is not _ABSENT and isinstance(exprs, (list, tuple)):
        for x in exprs:
            _collect_aggregates(x, found)
    for name in ("left", "right", "arg"):
        value = _field(node, name)
        if value is not _ABSENT:
            _collect_aggregates(value, found)
    args = _field(node, "args")
    if args is not _ABSENT and isinstance(args, (list, tuple)):
        for element in args:
            if isinstance(element, list):
                for item in element:
                    _collect_aggregates(item, found)
            else:
                _collect_aggregates(element, found)


def _has_operands(node):
    if _is_concept_node(node) or type(node).__name__ == "PropertyReference":
        return False
    return all(_field(node, name) is not _ABSENT for name in ("left", "right", "op"))


def _rewrite_aggregates(node, replacements):
    """A copy of ``node`` in which every aggregate reads its replacement argument.

    Aliases, operators and function calls are rebuilt around the new
    aggregates; every other node is shared.
    """
    if node is None:
        return None
    if isinstance(node, AggregateExpression):
        new = AggregateExpression(node.func, replacements[id(node)])
        if hasattr(node, "_sep"):
            new._sep = node._sep
        return new
    if isinstance(node, AliasedExpression):
        return AliasedExpression(_rewrite_aggregates(node.expr, replacements), node.alias_name)
    if isinstance(node, ExistsExpression):
        return ExistsExpression(_rewrite_aggregates(node.left, replacements), node.op == "==")
    if _has_operands(node):
        left = _rewrite_aggregates(node.left, replacements)
        right = _rewrite_aggregates(node.right, replacements)
        return type(node)(left, node.op, right)
    if isinstance(node, FunctionCallExpression):
        return FunctionCallExpression(node.func_name, [_rewrite_aggregates(a, replacements) for a in node.args])
    return node


def _rewritable_aggregates(node, found):
    """Append the aggregates that ``_rewrite_aggregates`` replaces in ``node``."""
    if node is None:
        return
    if isinstance(node, AggregateExpression):
        found.append(node)
    elif isinstance(node, AliasedExpression):
        _rewritable_aggregates(node.expr, found)
    elif isinstance(node, ExistsExpression):
        _rewritable_aggregates(node.left, found)
    elif _has_operands(node):
        _rewritable_aggregates(node.left, found)
        _rewritable_aggregates(node.right, found)
    elif isinstance(node, FunctionCallExpression):
        for a in node.args:
            if not isinstance(a, list):
                _rewritable_aggregates(a, found)


# ---------------------------------------------------------------------------
# The inner query as a CTE-backed concept
# ---------------------------------------------------------------------------


def _inner_query_concept(query, inner_filters, inner_projections, projections_for_inner, prefix):
    """The concept reference through which an outer query reads ``inner_projections``, and its CTEs.

    The inner query is compiled first. The concept only names the CTE's columns (its text travels
    with each query), so one concept stands for each distinct (prefix, columns): queries that differ
    only in their row count k, or in their filters, reuse it instead of adding one to the model and
    the extension's catalog each time.
    """
    model = query.model
    inner = Query(model, list(inner_filters))
    inner.projections = projections_for_inner
    ctes = dict(getattr(inner, "_graph_ctes", None) or {})
    sql = inner.to_sql()
    columns = tuple(p.alias_name for p in inner_projections)
    cache_key = (prefix, columns)

    cache = kept_of(model).made("topk_split_concepts", dict)
    concept = cache.get(cache_key)
    if concept is None:
        was_dirty = model.state.schema_dirty
        name = prefix + str(next_ref_number(model))
        concept = Concept(model, name, table_name=name, sync=False)
        concept._is_cte_backed = True
        # A helper of the compiler, not a concept of the user's model: it stays out of the
        # model's registry (and m.concepts), and is registered again after every catalog clear.
        forget_concept(model, name)
        sub_properties = {}
        for column in columns:
            reading = "{Concept:" + name + "} has " + column
            prop = Property(model, reading, column_name=column, short_name=column, sync=False)
            prop.name = column
            concept.properties[column] = prop
            sub_properties[column] = prop

        def register_again(concept=concept, sub_properties=sub_properties):
            register_cte_concept(model, concept, sub_properties)

        register_again()
        add_catalog_sync(model, register_again)
        model.state.schema_mark_back(was_dirty)
        cache[cache_key] = concept
    name = concept._concept_name
    ctes[name] = sql
    return concept.ref(), ctes


# ---------------------------------------------------------------------------
# The split
# ---------------------------------------------------------------------------


def _window_filter(query, kinds=_WINDOW_KINDS):
    for f in query.filters:
        if isinstance(f, TopExpression) and not f.grouping and f.kind in kinds:
            return f
    return None


def _top_level(query):
    projections = list(query.projections)
    if len(projections) == 1 and isinstance(projections[0], DistinctExpression):
        return True, list(projections[0].exprs)
    return False, projections


def split_topk_aggregate_query(query):
    """An outer query aggregating over the rows of an inner top-k query, or None."""
    if getattr(query, "grouping", None):
        return None
    top_expr = _window_filter(query)
    if top_expr is None or not top_expr.sort_keys:
        return None
    was_distinct, top_level = _top_level(query)
    if not top_level:
        return None
    agg_lists = []
    for item in top_level:
        found = []
        _collect_aggregates(item.expr if isinstance(item, AliasedExpression) else item, found)
        if not found:
            return None
        agg_lists.append(found)
    all_aggs = [a for found in agg_lists for a in found]
    if any(getattr(a, "_per", None) for a in all_aggs):
        return None
    if any(getattr(a, "_filters", None) for a in all_aggs):
        return None
    # Every aggregate must be one that the outer query reads afresh; one left
    # in place (under a negation, say) would still read the user's rows.
    reached = []
    for item in top_level:
        _rewritable_aggregates(item, reached)
    if {id(a) for a in reached} != {id(a) for a in all_aggs}:
        return None

    inner_projs, alias_by_expr_id = [], {}

    def alias_for(expr):
        known = alias_by_expr_id.get(id(expr))
        if known is not None:
            return known
        name = "sovra_topk_col_" + str(len(inner_projs))
        inner_projs.append(AliasedExpression(expr, name))
        alias_by_expr_id[id(expr)] = name
        return name

    pending_star, pending_distinct = [], []
    for a in all_aggs:
        arg = a.arg
        if isinstance(arg, DistinctExpression):
            for x in arg.exprs:
                alias_for(x)
            pending_distinct.append(a)
        elif arg is None or _is_concept_node(arg):
            pending_star.append(a)
        else:
            alias_for(arg)

    # Count-like aggregates count the inner rows: through the counted
    # variable's identity, or the window's own variable when there is none.
    star_columns = {}
    for a in pending_star:
        anchor = a.arg
        if anchor is None:
            for key in top_expr.sort_keys:
                found = set()
                expr = getattr(key, "expr", key)
                extract_variables(expr, found)
                if found:
                    anchor = next(iter(found))
                    break
            if anchor is None:
                return None
        star_columns[id(a)] = alias_for(_identity_attribute(anchor))

    model = query.model
    sub_ref, ctes = _inner_query_concept(
        query, list(query.filters), inner_projs, inner_projs, "topk_"
    )

    replacements = {}
    for a in pending_star:
        replacements[id(a)] = getattr(sub_ref, star_columns[id(a)])
    for a in pending_distinct:
        replacements[id(a)] = DistinctExpression(
            [getattr(sub_ref, alias_by_expr_id[id(x)]) for x in a.arg.exprs]
        )
    for a in all_aggs:
        if id(a) not in replacements:
            replacements[id(a)] = getattr(sub_ref, alias_by_expr_id[id(a.arg)])

    outer_projections = []
    for item in top_level:
        rewritten = _rewrite_aggregates(item, replacements)
        name = None if isinstance(item, AliasedExpression) else _rendered_name(item)
        outer_projections.append(rewritten if name is None else AliasedExpression(rewritten, name))
    outer = Query(model, [])
    outer.projections = [DistinctExpression(outer_projections)] if was_distinct else outer_projections
    outer._graph_ctes = ctes
    return outer


def _identity_attribute(variable):
    """The property reference of ``variable``'s identity (its first identity key, or ``id``)."""
    name = "id"
    if isinstance(variable, Concept) and variable.identify_by:
        name = next(iter(variable.identify_by))
    return getattr(variable, name)


def _rendered_name(node):
    """The column name one statement gives an unaliased aggregate of a property or a variable.

    The outer query reads the inner concept's columns, so left unnamed its
    columns would be named after them; None for shapes named otherwise.
    """
    if not isinstance(node, AggregateExpression) or not isinstance(node.func, str):
        return None
    arg = node.arg
    if _is_concept_node(arg):
        try:
            arg = _identity_attribute(arg)
        except AttributeError:
            return None
    if not isinstance(arg, PropertyReference) or not _is_concept_node(arg.concept_ref):
        return None
    column = getattr(getattr(arg, "prop_obj", None), "column_name", None) or arg.name
    return f"{node.func.lower()}({get_alias(arg.concept_ref)}.{column})"
