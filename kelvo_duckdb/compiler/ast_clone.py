"""Deep copies of query expression trees and queries.

Compile-time rewrites mutate nodes and node lists in place; they run on the
copies made here, so the objects a user built never change. Nodes are
recognised by the exact name of their class (never by class membership and
never by probing attributes: probing an undeclared attribute of a concept
declares a property). One memo, keyed by object identity, spans a cloning run:
each distinct object is copied once, so shared subtrees stay shared and paths
that lead back to a node under copy end there.
"""

import kelvo_duckdb.expression as expression
import kelvo_duckdb.std.aggregates as aggregates
from kelvo_duckdb.compiler.utils import _concept_classes
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import Query, QueryColumnReference, _CaseChain
from kelvo_duckdb.union_query import UnionColumnReference, UnionQuery


def _expression_classes():
    return expression


def _std():
    return aggregates


def _clone_list(values, memo):
    return [clone_expression(v, memo) for v in values]


def _copy_attributes(source, copy, skip, memo):
    for key, value in source.__dict__.items():
        if key in skip:
            continue
        if type(value).__name__ in ("PropertyReference", "ConceptReference"):
            value = clone_expression(value, memo)
        copy.__dict__[key] = value


def _clone_expression_node(expr, memo):
    copy = _expression_classes().Expression(None, expr.op, None)
    memo[id(expr)] = copy
    copy.left = clone_expression(expr.left, memo)
    copy.right = clone_expression(expr.right, memo)
    return copy


def _clone_aliased(expr, memo):
    copy = _expression_classes().AliasedExpression(None, expr.alias_name)
    memo[id(expr)] = copy
    copy.expr = clone_expression(expr.expr, memo)
    return copy


def _clone_presence(expr, memo):
    copy = _expression_classes().PresenceExpression(None)
    memo[id(expr)] = copy
    copy.expr = clone_expression(expr.expr, memo)
    return copy


def _clone_distinct(expr, memo):
    copy = _expression_classes().DistinctExpression([])
    memo[id(expr)] = copy
    copy.exprs = _clone_list(expr.exprs, memo)
    return copy


def _clone_negated(expr, memo):
    strict = expr.__dict__.get("strict_sql", False)
    copy = _expression_classes().NegatedExpression(None, strict_sql=strict)
    if expr.__dict__.get("_binds_own_variables", False):
        copy._binds_own_variables = True
    memo[id(expr)] = copy
    copy.expr = clone_expression(expr.expr, memo)
    return copy


def _clone_function_call(expr, memo):
    copy = _expression_classes().FunctionCallExpression(expr.func_name, [])
    memo[id(expr)] = copy
    args = []
    for arg in expr.args:
        if isinstance(arg, list):
            args.append(_clone_list(arg, memo))
        else:
            args.append(clone_expression(arg, memo))
    copy.args = args
    return copy


def _clone_property_reference_call(expr, memo):
    copy = _expression_classes().PropertyReferenceCall(None, None)
    memo[id(expr)] = copy
    copy.prop_ref = clone_expression(expr.prop_ref, memo)
    copy.target = clone_expression(expr.target, memo)
    token = expr.__dict__.get(expression.TRAVERSAL_CALL_TOKEN)
    if token is not None:
        copy.__dict__[expression.TRAVERSAL_CALL_TOKEN] = token
    if "_written_on" in expr.__dict__:  # the call as its user wrote it, for messages
        copy.__dict__["_written_on"] = expr.__dict__["_written_on"]
    return copy


def _clone_node_set_parameters(rel, memo):
    """A graph algorithm relation whose node-set references are the clones of this copy.

    Its node sets are variables of the query, so they follow the query's copy like its arguments do.
    """
    kwargs = rel.__dict__.get("kwargs") if type(rel).__name__ == "GraphAlgorithmRelationship" else None
    _, ConceptReference = _concept_classes()
    if not kwargs or not any(isinstance(v, ConceptReference) for v in kwargs.values()):
        return rel
    copy = object.__new__(type(rel))
    copy.__dict__.update(rel.__dict__)
    copy.__dict__["kwargs"] = {
        k: clone_expression(v, memo) if isinstance(v, ConceptReference) else v for k, v in kwargs.items()
    }
    return copy


def _clone_relationship_call(expr, memo):
    copy = _expression_classes().RelationshipCall(_clone_node_set_parameters(expr.rel, memo), [])
    memo[id(expr)] = copy
    copy.args = _clone_list(expr.args, memo)
    copy.is_optional = expr.__dict__.get("is_optional", False)
    if "_written_on" in expr.__dict__:  # the call as its user wrote it, for messages
        copy.__dict__["_written_on"] = expr.__dict__["_written_on"]
    return copy


def _clone_aggregate(expr, memo):
    copy = AggregateExpression(expr.func, None)
    memo[id(expr)] = copy
    copy.arg = clone_expression(expr.arg, memo)
    copy._per = _clone_list(expr._per, memo)
    copy._filters = _clone_list(expr._filters, memo)
    if "_over" in expr.__dict__:
        copy._over = _clone_list(expr._over, memo)
    if "_sep" in expr.__dict__:
        copy._sep = expr._sep
    return copy


def _clone_property_reference(expr, memo):
    source = expr.__dict__
    copy = _expression_classes().PropertyReference(None, source["name"], source["prop_obj"])
    memo[id(expr)] = copy
    copy.__dict__["concept_ref"] = clone_expression(source["concept_ref"], memo)
    _copy_attributes(expr, copy, ("concept_ref", "name", "prop_obj"), memo)
    return copy


def _clone_concept_reference(expr, memo):
    source = expr.__dict__
    copy = ConceptReference(source["concept"], str(source["alias"]))
    memo[id(expr)] = copy
    _copy_attributes(expr, copy, ("concept", "alias"), memo)
    return copy


def _clone_parameter(expr, memo):
    copy = Parameter(expr.name)
    memo[id(expr)] = copy
    return copy


def _clone_sort_key(expr, memo):
    copy = _std().SortKey(None, expr.direction)
    memo[id(expr)] = copy
    copy.expr = clone_expression(expr.expr, memo)
    return copy


def _clone_rank(expr, memo):
    copy = _std().RankExpression([], expr.func)
    memo[id(expr)] = copy
    copy.sort_keys = _clone_list(expr.sort_keys, memo)
    copy.grouping = _clone_list(expr.grouping, memo)
    return copy


def _clone_top(expr, memo):
    copy = _std().TopExpression(expr.limit, [], expr.kind)
    memo[id(expr)] = copy
    copy.sort_keys = _clone_list(expr.sort_keys, memo)
    copy.grouping = _clone_list(expr.grouping, memo)
    return copy


def _clone_cumsum(expr, memo):
    copy = _std().CumsumExpression(None, [])
    memo[id(expr)] = copy
    copy.arg = clone_expression(expr.arg, memo)
    copy.sort_keys = _clone_list(expr.sort_keys, memo)
    copy.grouping = _clone_list(expr.grouping, memo)
    return copy


def _clone_cumulative(expr, memo):
    copy = _std().CumulativeExpression(expr.func, None, [])
    memo[id(expr)] = copy
    copy.arg = clone_expression(expr.arg, memo)
    copy.sort_keys = _clone_list(expr.sort_keys, memo)
    copy.grouping = _clone_list(expr.grouping, memo)
    return copy


def _clone_window_agg(expr, memo):
    copy = _std().WindowAggExpression(expr.func, None)
    memo[id(expr)] = copy
    copy.arg = clone_expression(expr.arg, memo)
    copy.grouping = _clone_list(expr.grouping, memo)
    return copy


def _clone_lag_lead(expr, memo):
    copy = _std().LagLeadExpression(expr.func, None, [], expr.offset, expr.default)
    memo[id(expr)] = copy
    copy.arg = clone_expression(expr.arg, memo)
    copy.sort_keys = _clone_list(expr.sort_keys, memo)
    copy.grouping = _clone_list(expr.grouping, memo)
    return copy


def _clone_value_window(expr, memo):
    copy = _std().ValueWindowExpression(expr.func, None, [], expr.index)
    memo[id(expr)] = copy
    copy.arg = clone_expression(expr.arg, memo)
    copy.sort_keys = _clone_list(expr.sort_keys, memo)
    copy.grouping = _clone_list(expr.grouping, memo)
    return copy


def _clone_exists(expr, memo):
    copy = _expression_classes().ExistsExpression(None, expr.op == "==")
    memo[id(expr)] = copy
    agg = clone_expression(expr._agg, memo)
    copy.left = agg
    copy._agg = agg
    return copy


def _clone_case_chain(expr, memo):
    copy = _CaseChain([])
    memo[id(expr)] = copy
    copy.arms = _clone_list(expr.arms, memo)
    return copy


def _clone_query_column(expr, memo):
    copy = QueryColumnReference(clone_query(expr.query, memo), expr.idx)
    memo[id(expr)] = copy
    return copy


def _clone_union_column(expr, memo):
    copy = UnionColumnReference(clone_query(expr.union_query, memo), expr.idx)
    memo[id(expr)] = copy
    return copy


_NODE_TABLE = {
    "Expression": _clone_expression_node,
    "AliasedExpression": _clone_aliased,
    "PresenceExpression": _clone_presence,
    "DistinctExpression": _clone_distinct,
    "NegatedExpression": _clone_negated,
    "FunctionCallExpression": _clone_function_call,
    "PropertyReferenceCall": _clone_property_reference_call,
    "RelationshipCall": _clone_relationship_call,
    "AggregateExpression": _clone_aggregate,
    "PropertyReference": _clone_property_reference,
    "ConceptReference": _clone_concept_reference,
    "Parameter": _clone_parameter,
    "SortKey": _clone_sort_key,
    "RankExpression": _clone_rank,
    "TopExpression": _clone_top,
    "CumsumExpression": _clone_cumsum,
    "CumulativeExpression": _clone_cumulative,
    "WindowAggExpression": _clone_window_agg,
    "LagLeadExpression": _clone_lag_lead,
    "ValueWindowExpression": _clone_value_window,
    "ExistsExpression": _clone_exists,
    "_CaseChain": _clone_case_chain,
    "QueryColumnReference": _clone_query_column,
    "UnionColumnReference": _clone_union_column,
}


def clone_expression(expr, memo=None):
    """Return the object that stands for ``expr`` in a private copy of its tree."""
    if expr is None:
        return None
    if memo is None:
        memo = {}
    key = id(expr)
    if key in memo:
        return memo[key]
    name = type(expr).__name__
    cloner = _NODE_TABLE.get(name)
    if cloner is not None:
        return cloner(expr, memo)
    if name == "UnionQuery":
        # One copy of a set operation however it is met, as an operand (count(u)) or through its
        # columns (u[0]): the compiler knows both as the one set operation by that copy.
        return clone_query(expr, memo)
    if name == "Query":
        return clone_query(expr)
    memo[key] = expr
    return expr


def clone_query(query, memo=None):
    """Return a private copy of a query or set operation (new lists, new nodes)."""
    import copy as _copy

    if memo is None:
        memo = {}
    key = id(query)
    if key in memo:
        return memo[key]
    if isinstance(query, UnionQuery):
        dup = _copy.copy(query)
        memo[key] = dup
        dup.queries = [clone_query(member, memo) for member in query.queries]
        dup.projections = _clone_list(query.projections, memo)
        return dup
    if not isinstance(query, Query):
        return query
    dup = Query(query.model)
    memo[key] = dup
    dup.filters = _clone_list(query.filters, memo)
    dup.projections = _clone_list(query.projections, memo)
    if hasattr(query, "_graph_ctes"):
        dup._graph_ctes = dict(query._graph_ctes)
    grouping = getattr(query, "grouping", None)
    if grouping:
        dup.grouping = _clone_list(grouping, memo)
    if getattr(query, "_is_rollup", False):
        dup._is_rollup = True
    if getattr(query, "_allow_cross_join", False):
        dup._allow_cross_join = True
    if getattr(query, "_cross_join_asked", False):
        dup._cross_join_asked = True
    return dup
