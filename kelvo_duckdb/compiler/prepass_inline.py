"""Concept-alias collection and the inlining of nested queries, a pre-pass of ``query_prepasses``.

The aliases a node or a query mentions (refusing a query that refers to itself), and
``inline_nested_queries``: a query standing as a condition is replaced by copies of its filters, inside
an existence test where it binds variables of its own.
"""

from __future__ import annotations

from kelvo_duckdb.expression import Expression
from kelvo_duckdb.compiler.utils import get_alias
from kelvo_duckdb.aggregate_expression import aggregates_in
import kelvo_duckdb.property as property_module
from kelvo_duckdb.semantic_helpers import not_sql
from kelvo_duckdb.union_query import UnionQuery
from kelvo_duckdb.query import Query
from kelvo_duckdb.compiler.ast_clone import clone_expression
from kelvo_duckdb.compiler.main import _contains_aggregate_or_window
from kelvo_duckdb.compiler.prepass_walk import _query_class, _query_label, _union_query_class


# Fields walked per node class, in order; the alias classes are collected.
_ALIAS_FIELDS = {
    "PropertyReference": ("concept_ref",),
    "PropertyReferenceCall": ("prop_ref", "target"),
    "RelationshipCall": ("args",),
    "Expression": ("left", "right"),
    "ExistsExpression": ("left", "right"),
    "AliasedExpression": ("expr",),
    "PresenceExpression": ("expr",),
    "NegatedExpression": ("expr",),
    "DistinctExpression": ("exprs",),
    "FunctionCallExpression": ("args",),
    "AggregateExpression": ("arg", "_per", "_filters"),
    "SortKey": ("expr",),
    "RankExpression": ("sort_keys", "grouping"),
    "TopExpression": ("sort_keys", "grouping"),
    "WindowAggExpression": ("arg", "grouping"),
    "CumsumExpression": ("arg", "sort_keys", "grouping"),
    "CumulativeExpression": ("arg", "sort_keys", "grouping"),
    "LagLeadExpression": ("arg", "sort_keys", "grouping"),
    "ValueWindowExpression": ("arg", "sort_keys", "grouping"),
    "_CaseChain": ("arms",),
}


def _self_reference_error(query):
    return ValueError(
        f"query {_query_label(query)} refers to itself: one of its filters, or a column reference "
        "in its filters or projections, leads back to the same query, which can never be compiled. "
        "Build the inner query as a separate where(...).select(...) before the query that uses it, "
        "instead of referring to the query being built."
    )


def _collect_aliases(node, out, descend, active, key=id):
    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            _collect_aliases(item, out, descend, active, key)
        return
    name = type(node).__name__
    if name in ("Concept", "ConceptReference"):
        out.add(key(node))
        return
    fields = _ALIAS_FIELDS.get(name)
    if fields is not None:
        if id(node) in active:
            raise ValueError(
                "collect_concept_aliases met an expression that contains itself; rebuild the "
                "expression without the cycle (an expression node can't be its own operand)."
            )
        active.add(id(node))
        try:
            for field in fields:
                _collect_aliases(getattr(node, field), out, descend, active, key)
        finally:
            active.discard(id(node))
        return
    if name == "QueryColumnReference":
        if descend:
            _collect_from_query(node.query, out, descend, active, key)
        return
    if name == "UnionColumnReference":
        if descend:
            _collect_from_query(node.union_query, out, descend, active, key)
        return


def _collect_from_query(query, out, descend, active, key=id):
    if id(query) in active:
        raise _self_reference_error(query)
    active.add(id(query))
    try:
        if isinstance(query, _union_query_class()):
            for member in query.queries:
                _collect_from_query(member, out, descend, active, key)
            _collect_aliases(query.projections, out, descend, active, key)
            return
        _collect_aliases(query.filters, out, descend, active, key)
        _collect_aliases(query.projections, out, descend, active, key)
    finally:
        active.discard(id(query))


def collect_concept_aliases(node, out, descend_into_queries=True):
    """Add to ``out`` the identities of the concept aliases ``node`` mentions.

    A bare concept and a concept reference are aliases; membership is by
    object identity.  With ``descend_into_queries`` a column reference adds
    the aliases of the query it reads.
    """
    _collect_aliases(node, out, descend_into_queries, set())


def collect_concept_aliases_from_query(query, out, descend_into_queries=True):
    """Add to ``out`` the concept aliases of a query's filters and projections.

    For a set operation: those of every member, then of its own projections.
    """
    _collect_from_query(query, out, descend_into_queries, set())


class _Nodes:
    """Nodes collected by identity, in order (language nodes answer == with an expression)."""

    def __init__(self):
        self.items, self._ids = [], set()

    def add(self, node):
        if id(node) not in self._ids:
            self._ids.add(id(node))
            self.items.append(node)


def _is_nested_query(value):
    return isinstance(value, _query_class()) or type(value).__name__ == "Query"


def _inline(q, active):
    if isinstance(q, _union_query_class()):
        for member in q.queries:
            _inline(member, active)
        return
    if id(q) in active:
        raise _self_reference_error(q)
    active.add(id(q))
    try:
        new_filters = []
        for index, f in enumerate(q.filters):
            if _is_nested_query(f):
                condition = _nested_query_condition(q, index, f, (), active)
                if isinstance(condition, list):
                    new_filters.extend(condition)
                else:
                    new_filters.append(condition)
            else:
                new_filters.append(_inline_in_condition(q, index, f, (), active))
        q.filters = new_filters
    finally:
        active.discard(id(q))


def _variable_alias(node):
    """The alias of a variable, or None for the entity a property step reaches from its owner
    (``o.customer`` in ``o.customer.age``): that one holds a single value per owner and ranges with it."""
    path = getattr(node, "__dict__", {}).get("relationship_path")
    if path is not None and type(getattr(path, "prop_obj", None)) is property_module.Property:
        return None
    return get_alias(node)


def _own_and_other_aliases(q, index, nested=None, siblings=()):
    """The variables (by alias) that the nested query ``q.filters[index]`` (or ``nested``, a query that
    stands inside that filter) mentions and those that the rest of ``q`` mentions: the other filters,
    the projections, the grouping and ``siblings``, the parts of the filter beside the nested query
    (the other operands of the ``&`` / ``|`` above it). Property steps are left out of both."""
    nested = q.filters[index] if nested is None else nested
    own, rest = set(), set()
    _collect_aliases(nested.filters, own, True, set(), _variable_alias)
    others = [f for i, f in enumerate(q.filters) if i != index]
    _collect_aliases([others, list(siblings), q.projections, getattr(q, "grouping", None)], rest, True, set(),
                     _variable_alias)
    own.discard(None)
    rest.discard(None)
    return own, rest


def _nested_query_condition(q, index, nested, siblings, active):
    """A query standing as a condition of ``q`` (a filter, or an operand of ``&`` / ``|`` / ``not_``
    inside the filter ``q.filters[index]``): it holds where it has a row, the variables it shares with
    the rest of ``q`` bound to the outer row. A list of conditions where its filters stand among the
    filters themselves (at the top level only)."""
    _inline(nested, active)
    memo = {}
    copies = [clone_expression(inner, memo) for inner in nested.filters]
    membership = _per_key_membership(q, index, copies, nested, siblings)
    if membership is not None:
        return membership
    if copies and _binds_own_variables(q, index, nested, siblings):
        # Variables that only the nested query mentions range inside it: it holds where such a binding
        # exists, once per outer row. NOT(NOT(...)) is that existence test (the compiler binds a
        # negation's own variables inside it) under SQL's logic.
        return not_sql(_own_variables_negation(copies))
    if not siblings:
        return copies
    return _conjunction(copies) if copies else True


def _own_variables_negation(copies):
    """SQL's NOT over the copies of a nested query's filters, marked as binding variables of its own: the
    serializer negates them as they stand (a traversal that starts from one of those variables is read
    inside the negation, not pushed out of it as a traversal of the outer row's variables is)."""
    negation = not_sql(*copies)
    negation._binds_own_variables = True
    return negation


def _inline_in_condition(q, index, node, siblings, active):
    """``node`` (a part of the filter ``q.filters[index]``) with every query that stands in it as a
    condition, under ``&``, ``|`` and ``not_`` at any depth, replaced by its condition; ``node`` itself
    where none does."""
    name = type(node).__name__
    if name == "NegatedExpression":
        inner = node.expr
        if _is_nested_query(inner):
            return _negated_query_condition(q, index, node, siblings, active)
        rewritten = _inline_in_condition(q, index, inner, siblings, active)
        return node if rewritten is inner else type(node)(rewritten, strict_sql=node.strict_sql)
    if name == "Expression" and node.op in ("&", "|"):
        left = _inline_in_condition(q, index, node.left, tuple(siblings) + (node.right,), active)
        right = _inline_in_condition(q, index, node.right, tuple(siblings) + (node.left,), active)
        return node if left is node.left and right is node.right else Expression(left, node.op, right)
    if _is_nested_query(node) and siblings:
        return _nested_query_condition(q, index, node, siblings, active)
    return node


def _negated_query_condition(q, index, negation, siblings, active):
    """``not_(<query>)``: holds where the query has no row, its variables shared with ``q`` bound to the
    outer row. Its own variables range inside the negation (the compiler binds them there), so this is
    SQL's NOT over the copies of its filters: an anti-join. A query without variables of its own is the
    language's negation of its filters."""
    nested = negation.expr
    _inline(nested, active)
    memo = {}
    copies = [clone_expression(inner, memo) for inner in nested.filters]
    if not copies:
        return negation
    if _binds_own_variables(q, index, nested, siblings):
        return _own_variables_negation(copies)
    return type(negation)(copies[0] if len(copies) == 1 else _conjunction(copies), strict_sql=negation.strict_sql)


def _conjunction(conditions):
    result = conditions[0]
    for c in conditions[1:]:
        result = Expression(result, "&", c)
    return result


def _binds_own_variables(q, index, nested=None, siblings=()):
    """Whether the nested query ``q.filters[index]`` mentions variables that the rest of ``q`` does not.

    Variables are told apart by their alias, as the statement does (copies of a query share aliases);
    an entity reached by a property step from a variable is that variable's, not one of its own.
    A nested query holding aggregates or window functions is never counted: those cannot stand inside
    the existence test.
    """
    nested = q.filters[index] if nested is None else nested
    if any(_contains_aggregate_or_window(f) for f in nested.filters):
        return False
    own, rest = _own_and_other_aliases(q, index, nested, siblings)
    return bool(own - rest)


def _per_key_membership(q, index, copies, nested=None, siblings=()):
    """``key = <column 0 of the keys that pass>`` for a nested query whose conditions include per-key
    aggregates (``sum(l.qty).per(o) > 300``) over variables of its own: the groups are counted inside it,
    so its variables never join the outer rows (which would repeat them once per binding). None when the
    nested query is not of that shape: no aggregate, aggregates over different keys or without one, or
    an outer variable that the nested query reads other than through its key."""
    aggregates = []
    for f in copies:
        aggregates_in(f, aggregates, ("left", "right", "expr", "exprs", "arg", "args"), max_depth=None)
    if not aggregates or any(a._per is None or len(a._per) != 1 for a in aggregates):
        return None
    key = aggregates[0]._per[0]
    key_aliases = set()
    _collect_aliases(key, key_aliases, True, set(), _variable_alias)
    key_aliases.discard(None)
    for a in aggregates[1:]:
        other = set()
        _collect_aliases(a._per[0], other, True, set(), _variable_alias)
        other.discard(None)
        if other != key_aliases:
            return None
    own, rest = _own_and_other_aliases(q, index, nested, siblings)
    if not key_aliases or not (own - rest - key_aliases) or not ((own & rest) <= key_aliases):
        return None
    nested = Query(q.model)
    nested.filters = list(copies)
    nested.projections = [key]
    return Expression(key, "=", UnionQuery([nested])[0])


def inline_nested_queries(q):
    """Replace every query standing among the filters by copies of its own filters.

    Depth first; the nested query's projections and other fields are dropped. When the nested query
    mentions variables that the rest of the query does not, the copies stand inside an existence test
    (the double negation ``not_sql(not_sql(...))``), so those variables are bound inside it and an outer
    row is kept once, not once per binding of them.
    """
    _inline(q, set())


def _alias_text(node):
    """A variable's alias as text: the same for a query and the copies the passes make of it."""
    return str(get_alias(node))
