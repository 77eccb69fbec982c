"""Rewrites of a query's private clone before it is serialised.

Every pass here works in place on the clone that a compile road made (never on
a query the caller still holds) and returns nothing:

- ``inline_nested_queries``: a query used as a filter stands for its filters;
- ``rewrite_where_only_per_aggregate_filters_as_semijoin``: a per-group
  threshold that only filters a scalar-aggregate query becomes a membership
  test against a nested grouped query;
- ``auto_inject_group_keys``: plain projections beside aggregates become the
  GROUP BY keys;
- ``group_by_selected_keys``: an aggregate's grouping key written again as a
  projection reads the projection's variables;
- ``materialize_ungrouped_top_sort_key_aggregates``: aggregates hidden in the
  sort keys of an ungrouped top-k filter become projections;
- ``extract_union_ctes``: embedded queries become CTE-backed concepts;
- ``inject_sort_and_group_keys``: the sort and group keys of a ranking or
  top-k expression become projections;

The module keeps no state; nested walks are made afresh for each call.
"""

from __future__ import annotations
from kelvo_duckdb.expression import AliasedExpression, DistinctExpression, Expression, PropertyReference
from kelvo_duckdb.compiler.utils import SORTED_WINDOW_CLASS_NAMES, extract_variables, get_alias, is_aggregate_or_window_shaped
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.aggregate_expression import AggregateExpression, aggregates_in
from kelvo_duckdb.compiler.catalog_sync import register_cte_concept
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
import kelvo_duckdb.property as property_module
from kelvo_duckdb.semantic_helpers import not_sql
from kelvo_duckdb.compiler.alias_canon import canonical_signature, identity_snapshot, snapshot_unchanged
from kelvo_duckdb.compiler.ast_serializer_query import expressions_equal, serialize_query
from kelvo_duckdb.model_state import concepts_by_name, forget_concept, kept_of

__all__ = [
    "collect_concept_aliases",
    "collect_concept_aliases_from_query",
    "inline_nested_queries",
    "rewrite_where_only_per_aggregate_filters_as_semijoin",
    "auto_inject_group_keys",
    "extract_union_ctes",
    "move_filters_into_embedded_queries",
    "materialize_ungrouped_top_sort_key_aggregates",
    "inject_sort_and_group_keys",
]
from kelvo_duckdb.union_query import UnionQuery
from kelvo_duckdb.query import Query
from kelvo_duckdb.query_postprocess import _CaseChain
from kelvo_duckdb.compiler.ast_clone import clone_expression
from kelvo_duckdb.compiler.traversal_scope import scope_traversals
import kelvo_duckdb.compiler.ast_clone as ast_clone
from kelvo_duckdb.compiler.main import _contains_aggregate_or_window


_THRESHOLD_OPS = frozenset({">", "<", ">=", "<=", "=", "==", "!="})
_LITERALS = (int, float, str, bool)


def _embedded_aggregate_refusal(query, embedded):
    """The refusal of a total over a query of its own beside values or conditions of the query's own rows,
    naming that total (one over a query of ``embedded``, {id: query}) as its user wrote it."""
    totals = []
    aggregates_in(query.projections, totals, ("expr", "left", "right", "args", "exprs"))
    over_embedded = [t for t in totals if _reads_query_of(t.arg, embedded)]
    named = (over_embedded or [None])[0]
    shown = "agg." + repr(named) if named is not None else "a total over a query"
    return ValueError(
        "select(...) with " + shown + ": a total over a query or set operation of its own (u = concat(...), "
        "agg.max(u[0] * 2)) totals that query's rows, and this query also reads rows of its own (the other "
        "values it selects or its conditions), to which the total's rows cannot be joined without counting "
        "each of them again for every such row. Write what the total needs in that query itself, its "
        "conditions and its expression (u = concat(m.where(o.amount > 6).select(o.amount * 2)), then "
        "agg.max(u[0])), or ask for the total in a query of its own: m.select(agg.max(u[0] * 2))."
    )


def _reads_query_of(node, embedded, depth=0):
    """Whether ``node`` is, or reads in its operands, a query of ``embedded`` ({id: query}) or its column."""
    if node is None or depth > 32 or isinstance(node, (str, bytes, int, float, bool)):
        return False
    if isinstance(node, (list, tuple)):
        return any(_reads_query_of(item, embedded, depth + 1) for item in node)
    if isinstance(node, (Concept, ConceptReference, PropertyReference)):
        return False
    if id(node) in embedded or id(_probe_field(node, "union_query")) in embedded:
        return True
    return any(_reads_query_of(_probe_field(node, name), embedded, depth + 1)
               for name in ("left", "right", "expr", "arg", "args", "exprs"))


def _probe_field(node, name):
    fields = getattr(node, "__dict__", None)
    return fields.get(name) if isinstance(fields, dict) else None


_ABSENT = object()


def _probe(node, name):
    """``node.<name>`` by ordinary attribute lookup; ``_ABSENT`` only when the lookup says so."""
    try:
        return getattr(node, name)
    except AttributeError:
        return _ABSENT


def _any_operand(node, test):
    """True when ``test`` holds for an operand of ``node``: its ``left``, ``right``,
    ``expr``, ``exprs`` items, ``arg`` or ``args`` items (nested lists included)."""
    for field in ("left", "right", "expr"):
        value = _probe(node, field)
        if value is not _ABSENT and test(value):
            return True
    exprs = _probe(node, "exprs")
    if exprs is not _ABSENT and any(test(e) for e in exprs):
        return True
    arg = _probe(node, "arg")
    if arg is not _ABSENT and test(arg):
        return True
    args = _probe(node, "args")
    if args is not _ABSENT:
        for element in args:
            if isinstance(element, list):
                if any(test(item) for item in element):
                    return True
            elif test(element):
                return True
    return False


def _sort_key_expr(sk):
    """The expression a sort key orders by: its ``expr``, or the key itself when it has none.

    A property reference is never probed: looking up a name it does not hold
    would open a chained traversal.
    """
    if isinstance(sk, _property_reference_class()):
        return sk
    value = _probe(sk, "expr")
    return sk if value is _ABSENT else value


class _BareSortKey:
    """The slot of a sort key written without a direction (``top(2, <query>)``)."""

    def __init__(self, expr):
        self.expr = expr


def _sort_keys_of(node):
    """The sort keys of a window or limit (``top()``, ``rank()``, ...) whose value is read as any other
    operand is: an embedded query ordered by stands for one value of each row. A key with a direction
    (``desc(...)``) is its own slot; of the keys without one, only an embedded query is read (it is marked
    in place, nothing replaces it)."""
    if type(node).__name__ not in _WINDOW_CLASSES:
        return ()
    keys = []
    for key in getattr(node, "sort_keys", None) or ():
        if type(key).__name__ == "SortKey":
            keys.append(key)
        elif type(key).__name__ == "Query":
            keys.append(_BareSortKey(key))
    return keys


def _aggregate_filters_of(node):
    """(list, index) of each condition of an aggregate's own ``.where(...)``: an embedded query compared
    there is one value per row the aggregate reads, correlated as one in the query's filters is."""
    if type(node).__name__ != "AggregateExpression":
        return ()
    own = getattr(node, "_filters", None)
    return [(own, i) for i in range(len(own))] if isinstance(own, list) else ()


def _column_name(index):
    return "col_" + str(index)


def _property_reference_class():
    return PropertyReference


def _union_query_class():
    return UnionQuery


def _query_class():
    return Query


def _case_chain_class():
    return _CaseChain


def _query_label(query):
    alias = getattr(query, "alias", None)
    return repr(str(alias)) if isinstance(alias, str) else "<unnamed>"


# ---------------------------------------------------------------------------
# Concept-alias collection and nested-query inlining
# ---------------------------------------------------------------------------

# The nodes that order rows by sort keys.
_WINDOW_CLASSES = SORTED_WINDOW_CLASS_NAMES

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


# ---------------------------------------------------------------------------
# Stable CTE aliases
# ---------------------------------------------------------------------------


def _stable_cte_alias(model, sub_query, namespace="cte"):
    """The alias under which the CTE-backed concept of ``sub_query`` is registered.

    The first sub-query of a shape (by canonical signature) in ``namespace``
    claims its own alias; later ones of the same shape get that alias back.
    None when the sub-query has no text alias or cannot be serialised.
    """
    alias = getattr(sub_query, "alias", None)
    if not isinstance(alias, str):
        return None
    try:
        signature = namespace + "\x00" + canonical_signature(sub_query, serialize_query)
    except Exception:
        return None
    registry = kept_of(model).made("cte_alias_registry", dict)
    known = registry.get(signature)
    if known is not None:
        return known
    text = str.__str__(alias)
    registry[signature] = text
    return text


# ---------------------------------------------------------------------------
# Semi-join rewrite of per-group threshold filters
# ---------------------------------------------------------------------------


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


def rewrite_where_only_per_aggregate_filters_as_semijoin(q):
    """Turn per-group thresholds filtering a scalar-aggregate query into semi-joins.

    ``agg(x).per(k) > t`` becomes ``k = <column 0 of a one-member set
    operation selecting k under that threshold>``, so the outer aggregates
    are computed once over the qualifying rows. A value bound to such an
    aggregate (``x == agg(y).per(k)``) read only by conditions of its own
    (``x > t``) is that threshold: the binding and those conditions go into
    the set operation together.
    """
    UnionQuery = _union_query_class()

    if isinstance(q, UnionQuery):
        for member in q.queries:
            rewrite_where_only_per_aggregate_filters_as_semijoin(member)
        return None

    def find_per_aggregate_threshold(node):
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

    def bound_value(node):
        """``x`` of a binding ``x == agg.per(k)`` (either way round), with the aggregate; else None."""
        if type(node).__name__ != "Expression" or node.op not in ("=", "=="):
            return None
        for var, value in ((node.left, node.right), (node.right, node.left)):
            if (isinstance(var, PrimitiveReference) and isinstance(value, AggregateExpression)
                    and len(value._per) == 1 and not _value_variables(value, {})):
                return var, value
        return None

    PropertyReference = _property_reference_class()

    def is_per_less_aggregate_or_literal(node):
        if node is None or isinstance(node, _LITERALS):
            return True
        if isinstance(node, PropertyReference):
            return False
        inner = _probe(node, "expr")
        if inner is not _ABSENT:
            node = inner
        if node is None or isinstance(node, _LITERALS):
            return True
        if type(node).__name__ == "Expression" and node.op == "|":
            return is_per_less_aggregate_or_literal(node.left) and is_per_less_aggregate_or_literal(
                node.right
            )
        if isinstance(node, DistinctExpression):
            return all(is_per_less_aggregate_or_literal(e) for e in node.exprs)
        return isinstance(node, AggregateExpression) and len(node._per) == 0

    def all_projections_are_per_less_aggregates_or_literals():
        return all(is_per_less_aggregate_or_literal(p) for p in q.projections)

    def flatten_conjunction_leaves(node):
        if type(node).__name__ == "Expression" and node.op == "&":
            return flatten_conjunction_leaves(node.left) + flatten_conjunction_leaves(node.right)
        return [node]

    def _aliases_of(node):
        # A traversal's target (l.order in l.order.prio == "A") counts with the variable it starts
        # from: a filter on it restricts that variable's rows.
        found = set()
        refs = _Nodes()
        _collect_aliases(node, refs, True, set(), key=lambda n: n)
        for ref in refs.items:
            while ref is not None:
                found.add(id(ref))
                path = getattr(ref, "__dict__", {}).get("relationship_path")
                ref = getattr(path, "__dict__", {}).get("concept_ref") if path is not None else None
        return found

    if not all_projections_are_per_less_aggregates_or_literals():
        return None

    all_leaves = []
    for f in q.filters:
        all_leaves.extend(flatten_conjunction_leaves(f))
    leaf_alias_pairs = [(leaf, _aliases_of(leaf)) for leaf in all_leaves]

    def sibling_restrictions(leaf, leaf_aliases):
        # Every filter joined to the threshold's variables, directly or through other variables
        # (a relationship call, a key link, a traversal): the groups are counted over the rows
        # they give, as the query's own rows are.
        extras = []
        reached = set(leaf_aliases)
        grew = True
        while grew:
            grew = False
            for other, other_aliases in leaf_alias_pairs:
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

    moved = set()  # the conditions on bound values, gone into their binding's set operation

    def conditions_on(var, binding):
        """The conditions reading the value ``binding`` binds to ``var``, each reading it and constants alone;
        None when another part of the query reads it (there it is each row's group's value)."""
        found = []
        for other, other_aliases in leaf_alias_pairs:
            if other is binding or id(var) not in _value_variables(other, {}):
                continue
            if other_aliases or set(_value_variables(other, {})) != {id(var)} or _contains_aggregate(other):
                return None
            found.append(other)
        if any(id(var) in _value_variables(p, {}) for p in q.projections):
            return None
        if any(not any(f is leaf for leaf in all_leaves) for f in q.filters if id(var) in _value_variables(f, {})):
            return None
        return found

    def rewrite_leaf(leaf):
        match = find_per_aggregate_threshold(leaf)
        conditions = []
        binding = bound_value(leaf)
        if binding is not None:
            # x == count(o).per(c), x > 1: the groups where x holds its conditions, the binding the set
            # operation's and those conditions with it, as count(o).per(c) > 1 alone is.
            conditions = conditions_on(binding[0], leaf)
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
        extras = sibling_restrictions(leaf, leaf_aliases)
        if extras is None:
            return leaf, False
        nested = Query(q.model)
        nested.filters = [leaf] + conditions + extras
        # A binding is a value of each row of its group: the group's key once.
        nested.projections = [DistinctExpression([key])] if binding is not None else [key]
        uq = UnionQuery([nested])
        moved.update(conditions)
        return Expression(key, "=", uq[0]), True

    # Each leaf's rewrite, decided before any is written: a binding takes the conditions on its value
    # along wherever they stand.
    rewrites = {id(leaf): rewrite_leaf(leaf) for leaf in all_leaves}
    new_filters = []
    any_leaf_changed = False
    for f in q.filters:
        leaves = flatten_conjunction_leaves(f)
        new_leaves = []
        changed = False
        for leaf in leaves:
            new_leaf, rewritten = rewrites[id(leaf)]
            if any(leaf is gone for gone in moved):
                new_leaf, rewritten = None, True
            if new_leaf is not None:
                new_leaves.append(new_leaf)
            if rewritten:
                changed = True
        if not changed:
            new_filters.append(f)
            continue
        if not new_leaves:
            any_leaf_changed = True
            continue
        rebuilt = new_leaves[0]
        for leaf in new_leaves[1:]:
            rebuilt = Expression(rebuilt, "&", leaf)
        new_filters.append(rebuilt)
        any_leaf_changed = True
    if any_leaf_changed:
        q.filters = new_filters
    return None


# ---------------------------------------------------------------------------
# Grouping-key injection
# ---------------------------------------------------------------------------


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


# ---------------------------------------------------------------------------
# CTE-backed concepts
# ---------------------------------------------------------------------------


class _WatchedResult:
    """A statement result whose fetched rows are checked for a refused registration."""

    def __init__(self, result, watch):
        self._result = result
        self._watch = watch

    def fetchall(self):
        rows = self._result.fetchall()
        for row in rows or ():
            if row and row[0] is False:
                self._watch.failure = "the catalog refused the registration"
        return rows

    def __getattr__(self, name):
        return getattr(self._result, name)


class _WatchedConnection:
    """Forwards statements to the model's connection and remembers the first failure."""

    def __init__(self, con, watch):
        self._con = con
        self._watch = watch

    def execute(self, *args, **kwargs):
        try:
            result = self._con.execute(*args, **kwargs)
        except Exception as exc:
            if self._watch.failure is None:
                self._watch.failure = str(exc) or type(exc).__name__
            raise
        return _WatchedResult(result, self._watch)

    def __getattr__(self, name):
        return getattr(self._con, name)


class _RegistrationWatch:
    """Stands for the model while its CTE-backed concept is registered, to see failures."""

    def __init__(self, model):
        self.failure = None
        self.con = _WatchedConnection(model.con, self)


def _create_cte_backed_concept(model, alias, column_count, caller):
    """Create, register and return the CTE-backed concept ``alias`` with ``column_count`` columns.

    The concept is built without storage and registered directly in the
    extension's catalog; the model's schema mark is the same afterwards
    as before.  When anything fails, the part-built concept is taken out of
    the model again and the error passes on; a refused registration is a
    ``RuntimeError``.
    """
    was_dirty = model.state.schema_dirty
    try:
        concept = Concept(model, alias, table_name=alias, sync=False)
        concept._is_cte_backed = True
        new_properties = {}
        for i in range(column_count):
            col_name = _column_name(i)
            reading = "{Concept:" + alias + "} has " + col_name
            # Read from its module at each call, so that a replaced class is the one used.
            prop = property_module.Property(model, reading, column_name=col_name, short_name=col_name, sync=False)
            concept.properties[col_name] = prop
            new_properties[col_name] = prop
        watch = _RegistrationWatch(model)
        register_cte_concept(watch, concept, new_properties)
        if watch.failure is not None:
            raise RuntimeError(
                f"{caller} could not register the CTE-backed concept {alias!r} for an embedded "
                f"query in the sovra catalog ({watch.failure}), so the query that uses it cannot "
                "be compiled. Load the sovra extension on this model's connection (create the "
                "Model with require_extension=True) and run the query again."
            )
    except BaseException:
        forget_concept(model, alias)
        raise
    finally:
        model.state.schema_mark_back(was_dirty)
    return concept


def _realias_member_projections(member):
    """Name the member's column i ``col_i`` (a projection already so named stays). Each value of a
    ``distinct(...)`` projection is a column of its own, named inside it: the distinct stays the
    projection, so that the rows stay distinct."""
    columns = iter(range(len(member.projections) + sum(
        len(p.exprs) - 1 for p in member.projections if isinstance(p, DistinctExpression))))

    def named(value):
        name = _column_name(next(columns))
        if type(value).__name__ == "AliasedExpression" and value.alias_name == name:
            return value
        return AliasedExpression(value, name)

    member.projections = [
        DistinctExpression([named(value) for value in p.exprs]) if isinstance(p, DistinctExpression) else named(p)
        for p in member.projections]


def _column_count(member):
    """The columns of the member's rows: one for each projection, and for each value of a ``distinct(...)``."""
    return sum(len(p.exprs) if isinstance(p, DistinctExpression) else 1 for p in member.projections)


class _EmbeddedQueries:
    """The embedded queries a walk meets, in discovery order.

    Identity-keyed and insertion-ordered, so the CTEs and registrations come
    out in the same order on every run. ``direct_refs`` holds the (container,
    key, query) slots where a query stands itself, for rewiring afterwards.
    """

    def __init__(self):
        self.unions = {}
        self.in_agg_arg = {}
        self.direct_refs = []

    def note(self, query, in_agg_arg):
        self.unions.setdefault(id(query), query)
        if in_agg_arg:
            self.in_agg_arg.setdefault(id(query), query)


def _rewire(direct_refs, uq, concept):
    for container, key, ref in direct_refs:
        if ref is not uq:
            continue
        if isinstance(key, int):
            container[key] = concept
        else:
            setattr(container, key, concept)


def _guard_embedded_aggregates(query, unions_in_agg_arg, outer_aliases_present):
    """Refuse an aggregate over an embedded query selected beside other ungrouped projections.

    ``outer_aliases_present``: the projections mention query variables outside
    embedded queries, which a grouping does not make safe.
    """
    if not unions_in_agg_arg or len(query.projections) <= 1 or _totals_of_filtered_rows(query) is not None:
        return
    if _totals_of_one_set_operation(query) is not None:
        return
    if getattr(query, "_is_rollup", False):
        return
    grouping = getattr(query, "grouping", None)
    if grouping and not outer_aliases_present:
        return
    raise _embedded_aggregate_refusal(query, unions_in_agg_arg)


# ---------------------------------------------------------------------------
# Extraction of embedded queries (to_df road)
# ---------------------------------------------------------------------------


_COMPARISONS = frozenset({"=", "==", "!=", "<>", "<", ">", "<=", ">="})


_ARITHMETIC = frozenset({"+", "-", "*", "/", "%", "//", "**"})


def _is_scalar_operand(node, container, key, in_projection=False):
    """Whether the embedded query ``node`` stands for one value in place: it selects one value and is an
    operand of a comparison or of arithmetic, the right side of ``in`` / ``not in``, or a selected value
    (alone or named). Such a query is a sub-query of the statement, correlated with the enclosing
    query's variables that it reads."""
    if len(node.projections) != 1:
        return False
    if container is None:
        return in_projection and key is None
    container_name = type(container).__name__
    if container_name in ("SortKey", "_BareSortKey"):
        return key == "expr"  # a sort key of top() / rank(): one value per row
    if container_name == "AliasedExpression":
        return in_projection and key == "expr"
    if key not in ("left", "right") or container_name != "Expression":
        return False
    op = getattr(container, "op", None)
    if op in ("in", "not in"):
        return key == "right"
    return op in _COMPARISONS or op in _ARITHMETIC


def _is_membership_operand(container, key):
    """Whether the slot ``container.key`` is the right side of ``in`` / ``not in``."""
    return (key == "right" and type(container).__name__ == "Expression"
            and getattr(container, "op", None) in ("in", "not in"))


def _aggregated_query(node):
    """The embedded query an aggregate's argument reads (the query itself, or column 0 of a set operation
    built over it), else None."""
    name = type(node).__name__
    if name in ("Query", "UnionQuery"):
        return node
    if name == "UnionColumnReference" and node.idx == 0:
        return node.union_query
    return None


def _is_selected_aggregate_over_query(node, query=None):
    """Whether ``node`` is an aggregate over an embedded query that a projection can hold as a value of
    its own (``select(c.name, max(<query>))``): it has no per() keys, so it aggregates the query's rows
    once per outer row. Not when it is the enclosing ``query``'s one projection and the query's filters
    read the columns of the set operation it ranges over (``where(u[0] > 6).select(sum(u[0]))``): those
    rows are the enclosing query's, and the aggregate totals the ones the filters keep."""
    return (type(node).__name__ == "AggregateExpression" and bool(node.func) and not node._per
            and _aggregated_query(node.arg) is not None and not _aggregates_filtered_rows(node, query))


def _reads_rows_of(node, union):
    """Whether ``node`` reads a column of the set operation ``union`` as a row of the query holding it
    (not inside an embedded query or an aggregate, which range over rows of their own)."""
    name = type(node).__name__
    if name == "UnionColumnReference":
        return node.union_query is union
    if name in ("Query", "UnionQuery", "QueryColumnReference", "PropertyReference"):
        return False
    if name == "AggregateExpression" and node.func:
        return False
    return _any_operand(node, lambda operand: _reads_rows_of(operand, union))


def _aggregates_filtered_rows(aggregate, query):
    """Whether ``aggregate``, in the projections of ``query``, ranges over a set operation whose columns
    the query's filters read, in the query's one projection or with every projection a total over that set
    operation (``_totals_of_filtered_rows``): the filters make that set operation's rows the query's, and
    the aggregate totals the rows they keep (as ``select(u[0])`` under the same filters gives them). One
    beside a value per row, or beside a total over other rows, stays a value per outer row."""
    sub = _aggregated_query(aggregate.arg) if aggregate.func else None
    if sub is None or type(sub).__name__ != "UnionQuery" or query is None:
        return False
    if len(query.projections) == 1:
        return any(_reads_rows_of(f, sub) for f in query.filters)
    return _totals_of_filtered_rows(query) is sub


# The nodes a total may be built of around its aggregates: arithmetic, function calls, names.
_TOTAL_SHAPES = frozenset({"Expression", "AliasedExpression", "FunctionCallExpression"})


def _totals_over(query, over):
    """The set operations the projections of ``query`` total, in order, or None: every projection is built
    of aggregates without per() keys over the set operation ``over(aggregate)`` names (None: no such
    aggregate), constants and arithmetic; no value per row."""
    if not isinstance(query, _query_class()) or not query.projections or getattr(query, "grouping", None):
        return None
    found = []

    def totals(node):
        name = type(node).__name__
        if name == "AggregateExpression":
            sub = over(node) if node.func else None
            if sub is None or node._per:
                return False
            found.append(sub)
            return True
        if node is None or isinstance(node, _LITERALS) or name == "Parameter":
            return True
        return name in _TOTAL_SHAPES and not _any_operand(node, lambda operand: not totals(operand))

    return found if all(totals(p) for p in query.projections) and found else None


def _set_operation_aggregated(aggregate):
    """The set operation ``aggregate`` ranges over as an embedded query (its first column), or None."""
    sub = _aggregated_query(aggregate.arg)
    return sub if type(sub).__name__ == "UnionQuery" else None


def _set_operation_read(aggregate):
    """The set operation whose columns (``u[1]``, ``u[0] + 1``) or rows (``count(u)``) ``aggregate`` reads,
    without filters of its own, or None (its value also reads something else)."""
    if getattr(aggregate, "_filters", None):
        return None
    if type(aggregate.arg).__name__ == "UnionQuery":
        return aggregate.arg
    read = []

    def columns_only(node):
        # The value is built of the set operation's columns, constants, arithmetic and function calls.
        name = type(node).__name__
        if name == "UnionColumnReference":
            read.append(node.union_query)
            return True
        if node is None or isinstance(node, _LITERALS) or name == "Parameter":
            return True
        return name in ("Expression", "FunctionCallExpression") and not _any_operand(
            node, lambda operand: not columns_only(operand))

    if not columns_only(aggregate.arg) or not read or any(other is not read[0] for other in read):
        return None
    return read[0]


def _totals_of_filtered_rows(query):
    """The set operation whose rows ``query`` totals, or None: the query's filters read its columns as
    rows of the query, and every projection is built of aggregates over it (without per() keys), constants
    and arithmetic; no value per row and no other rows beside them."""
    found = _totals_over(query, _set_operation_aggregated)
    if found is None:
        return None
    sub = found[0]
    if any(other is not sub for other in found) or not any(_reads_rows_of(f, sub) for f in query.filters):
        return None
    return sub


def _totals_of_one_set_operation(query):
    """The set operation of several columns whose rows alone ``query`` totals, or None: every projection is
    built of aggregates (without per() keys) over its columns (``sum(u[1])``) or its rows (``count(u)``),
    constants and arithmetic, and the filters read nothing but its columns. Its rows are then the query's
    only rows, read as the rows of the concept standing for it, and each total is over them: nothing is
    joined beside them to multiply them."""
    found = _totals_over(query, _set_operation_read)
    if found is None:
        return None
    sub = found[0]
    if any(other is not sub for other in found) or any(len(m.projections) < 2 for m in sub.queries):
        return None
    read = set()
    for condition in query.filters:
        extract_variables(condition, read)
    if any(v is not sub and getattr(v, "_concept_name", None) != sub.alias for v in read):
        return None
    return sub


def _aggregate_over_query_in_place(aggregate, run_members, beside_row_values=False):
    """Let an aggregate over an embedded query compile to ``(SELECT agg(col) FROM (<sub-query>))`` in
    place (correlated with the enclosing query's variables it reads), instead of joining the embedded
    query's rows into the enclosing query's. True when ``aggregate`` is such an aggregate. In a
    condition, and selected (without per() keys), it is one value per outer row; it never makes the
    enclosing query an aggregate. ``beside_row_values``: it is selected beside values of each outer row,
    which a count of a set operation of several columns, counted through a table of its own, could only
    be joined to by a cross join."""
    sub = _aggregated_query(aggregate.arg) if aggregate.func else None
    if sub is None:
        return False
    members = sub.queries if type(sub).__name__ == "UnionQuery" else [sub]
    # count(<query>) counts rows whatever the query selects; the others read its one column.
    counted = str(aggregate.func).lower() == "count" and (
        type(aggregate.arg).__name__ == "Query" or (beside_row_values and type(aggregate.arg).__name__ == "UnionQuery"))
    # A query of no items is counted as one that selects its rows: its own filters, correlated as any.
    if not members or any(type(m).__name__ != "Query" or (not m.projections and type(sub).__name__ != "Query")
                          or (len(m.projections) != 1 and not counted) for m in members):
        return False
    for member in members:
        _realias_member_projections(member)
        member._correlated_operand = True
        run_members(member)
    aggregate.arg = sub
    aggregate._over_query_in_place = True
    return True


def _name_selected_queries(query, selected):
    """Name each embedded query selected as a value (``selected``), and each aggregate over one, after
    the value it selects."""
    if not selected:
        return
    ids = {id(q) for q in selected}
    query.projections = [
        _named_scalar_projection(p) if id(p) in ids else p for p in query.projections
    ]


def _named_scalar_projection(node):
    """A selected embedded query, named as the value it selects: its alias, its property's name, or the
    aggregate and what it aggregates; an aggregate over an embedded query, as the aggregate of that
    value (``max(Ord.id)``, ``count`` of a query of several columns)."""
    if type(node).__name__ == "AggregateExpression":
        return AliasedExpression(node, _aggregate_over_query_label(node, node.arg))
    inner = node.projections[0]
    return AliasedExpression(node, _projection_label(inner))


def _name_selected_existence_tests(query):
    """Name each selected existence test over an embedded query as the test of the value it selects
    (``exists(Ord.id)``, ``not_exists`` of a query of several columns), as an aggregate over one is named."""
    def label(test):
        aggregate = test._agg
        func = "not_exists" if test.op == "==" else "exists"
        return func + _aggregate_over_query_label(aggregate, aggregate.arg)[len(str(aggregate.func)):]

    query.projections = [
        AliasedExpression(p, label(p)) if type(p).__name__ == "ExistsExpression"
        and getattr(p._agg, "_over_query_in_place", False) else p for p in query.projections
    ]


def _name_counted_set_operations(query):
    """Name each selected count of the rows of a set operation of several columns ``count``, as the count of
    a query of several columns is (its rows are read through a table of their own, counted by count(*))."""
    def several_columns(p):
        sub = p.arg if type(p).__name__ == "AggregateExpression" and str(p.func).lower() == "count" \
            and not getattr(p, "_over_query_in_place", False) and not p._per else None
        members = sub.queries if type(sub).__name__ == "UnionQuery" else []
        return bool(members) and len(getattr(members[0], "projections", None) or []) > 1

    query.projections = [AliasedExpression(p, "count") if several_columns(p) else p for p in query.projections]


def _aggregate_over_query_label(aggregate, sub):
    """The name of ``aggregate`` over the embedded query ``sub``: the aggregate of the value it selects."""
    func = str(aggregate.func).lower()
    members = sub.queries if type(sub).__name__ == "UnionQuery" else [sub]
    projections = getattr(members[0], "projections", None) or []
    if len(projections) != 1:
        return func
    inner = _unaliased(projections[0])
    if isinstance(inner, DistinctExpression):
        # Its distinct values, named as the aggregate of distinct values is: count(DISTINCT Line.qty).
        if len(inner.exprs) != 1:
            return func
        value = _unaliased(inner.exprs[0])
        label = _owned_property_label(value) if isinstance(value, _property_reference_class()) else \
            _projection_label(value)
        return f"{func}(DISTINCT {label})"
    # A property as the aggregate of the property itself is named: max(Ord.id).
    label = _owned_property_label(inner) if isinstance(inner, _property_reference_class()) else \
        _projection_label(inner)
    return f"{func}({label})"


def _name_filtered_totals(query):
    """Name each total over the rows of a set operation that the query's filters read (which the query's
    rows are) as it is named over all that set operation's rows: ``sum(Ord.amount)``."""
    query.projections = [
        AliasedExpression(p, _aggregate_over_query_label(p, _aggregated_query(p.arg)))
        if type(p).__name__ == "AggregateExpression" and _aggregates_filtered_rows(p, query) else p
        for p in query.projections
    ]


def _unaliased(node):
    """The expression under the member's own ``col_i`` name (a name the user gave is kept)."""
    if type(node).__name__ == "AliasedExpression" and str(node.alias_name).startswith("col_"):
        return node.expr
    return node


def _owned_property_label(ref):
    """``Concept.property`` for a property read from a variable of that concept, else the property's name."""
    owner = getattr(getattr(ref, "concept_ref", None), "concept", None)
    owner_name = getattr(owner, "_concept_name", None)
    return str(ref._name) if owner_name is None else f"{owner_name}.{ref._name}"


def _projection_label(node):
    name = type(node).__name__
    if name == "AliasedExpression":
        return str(node.alias_name)
    if isinstance(node, _property_reference_class()):
        return str(node._name)
    if name == "AggregateExpression" and node.func:
        arg = node.arg
        if arg is None:
            return str(node.func).lower()
        if isinstance(arg, _property_reference_class()):
            return f"{str(node.func).lower()}({_owned_property_label(arg)})"
        concept = getattr(arg, "concept", arg)
        concept_name = getattr(concept, "_concept_name", None)
        if concept_name is not None:
            return f"{str(node.func).lower()}({concept_name})"
        return str(node.func).lower()
    return "val"


def _alias_text(node):
    """A variable's alias as text: the same for a query and the copies the passes make of it."""
    return str(get_alias(node))


class _MetAliases:
    """The variables a walk of ``_collect_aliases`` meets, by alias, each kept once."""

    def __init__(self):
        self.nodes = {}

    def add(self, node):
        self.nodes.setdefault(_alias_text(node), node)


def enclosing_concepts_read_by_per_keys(aggregate, outer_aliases):
    """The names of the concepts, sorted, of the variables of the enclosing query or rule (``outer_aliases``:
    their aliases) that the embedded query an aggregate with per() keys ranges over reads; empty when
    ``aggregate`` is no such aggregate or its query reads none of them."""
    if not aggregate.func or not aggregate._per or not outer_aliases:
        return []
    inner = _aggregated_query(aggregate.arg)
    if inner is None:
        return []
    met = _MetAliases()
    _collect_from_query(inner, met, True, set(), key=lambda node: node)
    # A reference (Concept.ref()) names one variable wherever it is written; a bare concept is left to
    # each query's own reading.
    shared = [node for alias, node in met.nodes.items()
              if alias in outer_aliases and isinstance(node, ConceptReference)]
    return sorted({str(node.concept._concept_name) for node in shared})


def _refuse_per_keys_over_a_correlated_query(aggregate, outer_aliases):
    """Refuse an aggregate with per() keys over an embedded query that reads a variable of the enclosing
    query (``outer_aliases``: their aliases). Such an aggregate ranges over the embedded query's rows as
    rows of their own, so that variable would range anew inside it and every row would meet every other's."""
    names = enclosing_concepts_read_by_per_keys(aggregate, outer_aliases)
    if not names:
        return
    func = str(aggregate.func).lower()
    raise ValueError(
        func + "(<query>).per(...): the embedded query reads " + " and ".join(names) + " of the enclosing "
        "query, but an aggregate with per() keys ranges over the embedded query's rows on their own, not over "
        "those of each row of the enclosing query. Drop .per(...): " + func + "(<query>) selected beside the "
        "row's values is one value for each row of the enclosing query.")


# The operands an aggregate over an embedded query is met through, in a query's filters and projections
# and in a rule's heads (a property's value, a relationship's arguments).
_OPERAND_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "arms", "target")


def move_filters_into_embedded_queries(query, heads=()):
    """A filter of an aggregate over an embedded query narrows the embedded query's rows: it becomes a filter
    of that query, as ``count(o).where(...)`` counts the rows that pass. An existence test among the query's
    own filters (``where(exists(<query>).where(...))``) keeps those of its filters that read only variables of
    the enclosing query (with its rule's ``heads``): they are conditions of the enclosing row there, which the
    test leaves beside it; so does an aggregate with per() keys, whose rows pair the enclosing ones with the
    embedded query's."""
    # An entity a head creates holds its values in its fields.
    roots = [query.filters, query.projections] + [
        list(h._properties.values()) if type(h).__name__ == "EntityCreation" else h for h in heads]
    aggregates = []
    aggregates_in(roots, aggregates, _OPERAND_FIELDS, max_depth=None)
    over_queries = [a for a in aggregates if a.func and a._filters and _queries_aggregated(a)]
    if not over_queries:
        return
    # The name a user wrote each existence test's aggregate by, and the tests among the query's own filters.
    tested = {id(node._agg): "not_exists" if node.op == "==" else "exists" for node in _existence_tests_in(roots)}
    filtering = {id(node._agg) for node in _conjunction_of(query.filters) if type(node).__name__ == "ExistsExpression"}
    # The enclosing query's variables, without those the filters to move name.
    saved = [a._filters for a in over_queries]
    try:
        for a in over_queries:
            a._filters = []
        enclosing = set()
        _collect_aliases(roots, enclosing, False, set(), key=_alias_text)
    finally:
        for a, own in zip(over_queries, saved):
            a._filters = own
    for aggregate in over_queries:
        inner, moved = [], []
        for condition in aggregate._filters:
            read = set()
            _collect_aliases(condition, read, False, set(), key=_alias_text)
            if read - enclosing:
                inner.append(condition)
            # With per() keys the aggregate ranges over the embedded query's rows beside the enclosing
            # ones: a filter on the enclosing row stays its own, where it already narrows those pairs.
            if read - enclosing or (id(aggregate) not in filtering and not aggregate._per):
                moved.append(condition)
        if not moved:
            continue
        members = _queries_aggregated(aggregate)
        if len(members) > 1:
            call = tested.get(id(aggregate), str(aggregate.func).lower())
            if inner:
                raise ValueError(
                    call + "(union(...)).where(...): the filter reads a variable of one member of the set "
                    "operation, which the other members do not range over. Write the filter in that member "
                    "itself: union(m.where(<its filters>, <the filter>).select(...), ...).")
            # A condition of the enclosing row alone holds for every row of each member, or for none.
            aggregate._filters = [c for c in aggregate._filters if all(c is not f for f in moved)]
            for member in members:
                member.filters = list(member.filters) + moved
            continue
        sub = members[0]
        if inner and (getattr(sub, "grouping", None) or any(_contains_aggregate_or_window(p) for p in sub.projections)):
            call = tested.get(id(aggregate), str(aggregate.func).lower())
            raise ValueError(
                call + "(<query>).where(...): the filter reads a variable of the embedded query, which "
                "aggregates its rows, so it could narrow either the rows aggregated or the groups. Write "
                "the filter in the embedded query itself: m.where(<its filters>, <the filter>).select(...) "
                "filters the rows it aggregates.")
        aggregate._filters = [c for c in aggregate._filters if all(c is not f for f in moved)]
        sub.filters = list(sub.filters) + moved


def _conjunction_of(filters):
    """The conditions of ``filters`` joined by ``&``, each on its own."""
    out = []
    for node in filters:
        if type(node).__name__ == "Expression" and node.op == "&":
            out.extend(_conjunction_of([node.left, node.right]))
        else:
            out.append(node)
    return out


def _queries_aggregated(aggregate):
    """The queries whose rows ``aggregate`` aggregates (the members of a set operation, or the one query),
    else [] (no embedded query, or a member that is no plain query)."""
    sub = _aggregated_query(aggregate.arg)
    members = list(sub.queries) if type(sub).__name__ == "UnionQuery" else [sub]
    return members if members and all(type(m).__name__ == "Query" for m in members) else []


def _existence_tests_in(node):
    """The existence tests (``exists(...)``, ``not_exists(...)``) among ``node``'s operands (read from their own
    fields: a concept or a reference is a leaf, an embedded query is not entered)."""
    found = []

    def walk(item):
        if isinstance(item, (list, tuple)):
            for element in item:
                walk(element)
            return
        if item is None or isinstance(item, _LITERALS) or type(item).__name__ in (
                "Query", "UnionQuery", "Concept", "ConceptReference", "PropertyReference"):
            return
        if type(item).__name__ == "ExistsExpression":
            found.append(item)
        own = getattr(item, "__dict__", None) or {}
        for field in _OPERAND_FIELDS:
            walk(own.get(field))

    walk(node)
    return found


def extract_union_ctes(query):
    """Register every query embedded in ``query`` as a CTE-backed concept.

    Each embedded query's projections are renamed ``col_0``, ``col_1``, ...; it
    gets a stable alias, a concept of that name (created once per model), an
    entry in ``query._graph_ctes`` holding its SQL, and the concept takes its
    place wherever it stood directly in the expression tree.  Embedded
    queries are handled in the order they are first met.
    """
    if isinstance(query, _union_query_class()):
        for member in query.queries:
            extract_union_ctes(member)
        return None

    PropertyReference = _property_reference_class()
    move_filters_into_embedded_queries(query)
    _name_filtered_totals(query)
    found = _EmbeddedQueries()
    unions, unions_in_agg_arg, direct_refs, note = (
        found.unions, found.in_agg_arg, found.direct_refs, found.note
    )

    def visit(node, container=None, key=None, in_projection=False, in_agg_arg=False):
        if node is None:
            return
        name = type(node).__name__
        if name == "UnionQuery" and _is_membership_operand(container, key):
            for member in node.queries:
                extract_union_ctes(member)
            return
        if name == "UnionQuery":
            note(node, in_agg_arg)
            if container is not None:
                direct_refs.append((container, key, node))
            for member in node.queries:
                extract_union_ctes(member)
        elif name == "UnionColumnReference":
            note(node.union_query, in_agg_arg)
        elif name == "Query" and _is_scalar_operand(node, container, key, in_projection):
            # One value in place (compared, computed with, tested with in, selected): a scalar
            # sub-query, which may read the variables of the enclosing query (it is correlated with them).
            node._correlated_operand = True
            extract_union_ctes(node)
            if container is None and in_projection:
                named.append(node)
            return
        elif name == "Query":
            note(node, in_agg_arg)
            if container is not None:
                direct_refs.append((container, key, node))
            extract_union_ctes(node)
        elif name == "QueryColumnReference":
            note(node.query, in_agg_arg)
        elif isinstance(node, PropertyReference):
            return
        elif name == "AggregateExpression":
            _refuse_per_keys_over_a_correlated_query(node, outer_aliases)
            # An item named with .alias(...) is the value it names: this aggregate itself, or another one.
            items = [p.expr if type(p).__name__ == "AliasedExpression" else p for p in query.projections]
            beside_row_values = in_projection and any(
                p is not node and type(p).__name__ != "AggregateExpression" for p in items)
            if (in_projection and not _is_selected_aggregate_over_query(node, query)) or not \
                    _aggregate_over_query_in_place(node, extract_union_ctes, beside_row_values):
                flag = bool(in_projection and node.func and not node._per)
                visit(node.arg, node, "arg", in_projection, flag)
            elif container is None and in_projection:
                named.append(node)
        else:
            expr = _probe(node, "expr")
            if expr is not _ABSENT:
                visit(expr, node, "expr", in_projection, in_agg_arg)
            else:
                exprs = _probe(node, "exprs")
                if exprs is not _ABSENT:
                    for i, element in enumerate(exprs):
                        visit(element, exprs, i, in_projection, in_agg_arg)
                else:
                    arg = _probe(node, "arg")
                    if arg is not _ABSENT:
                        visit(arg, node, "arg", in_projection, in_agg_arg)
                    else:
                        args = _probe(node, "args")
                        if args is not _ABSENT:
                            for j, element in enumerate(args):
                                if isinstance(element, list):
                                    for i, item in enumerate(element):
                                        visit(item, element, i, in_projection, in_agg_arg)
                                else:
                                    visit(element, args, j, in_projection, in_agg_arg)
        left = _probe(node, "left")
        if left is not _ABSENT:
            visit(left, node, "left", in_projection, in_agg_arg)
        right = _probe(node, "right")
        if right is not _ABSENT:
            visit(right, node, "right", in_projection, in_agg_arg)
        for sort_key in _sort_keys_of(node):
            visit(sort_key.expr, sort_key, "expr", in_projection, in_agg_arg)
        for own, i in _aggregate_filters_of(node):
            visit(own[i], own, i, False, False)

    named = []
    # The variables the query itself ranges over (those only its embedded queries mention are theirs).
    outer_aliases = set()
    _collect_aliases([query.filters, query.projections], outer_aliases, False, set(), key=_alias_text)
    for f in query.filters:
        visit(f, in_projection=False)
    for p in query.projections:
        visit(p, in_projection=True)
    _name_selected_queries(query, named)
    _name_selected_existence_tests(query)
    _name_counted_set_operations(query)

    outer_concept_aliases = set()
    collect_concept_aliases(query.projections, outer_concept_aliases, descend_into_queries=False)
    _guard_embedded_aggregates(query, unions_in_agg_arg, bool(outer_concept_aliases))

    model = query.model
    for uq in list(unions.values()):
        members = uq.queries if hasattr(uq, "queries") else [uq]
        for member in members:
            _realias_member_projections(member)
        stable_alias = _stable_cte_alias(model, uq)
        if stable_alias is not None:
            uq.alias = stable_alias
        if uq.alias not in concepts_by_name(model):
            _create_cte_backed_concept(
                model, uq.alias, _column_count(members[0]), "extract_union_ctes"
            )
        if not hasattr(query, "_graph_ctes"):
            query._graph_ctes = {}
        query._graph_ctes[uq.alias] = uq.to_sql()
        concept = concepts_by_name(model)[uq.alias]
        _rewire(direct_refs, uq, concept)
    return None


# ---------------------------------------------------------------------------
# Top sort-key aggregate materialisation
# ---------------------------------------------------------------------------


def _contains_aggregate(node, visited=None):
    """True when an aggregate is reachable from ``node`` along the operand fields."""
    if node is None:
        return False
    if visited is None:
        visited = set()
    if id(node) in visited:
        return False
    visited.add(id(node))
    if type(node).__name__ == "AggregateExpression":
        return True
    if isinstance(node, _property_reference_class()):
        return False
    for name in ("left", "right", "expr", "arg"):
        value = _probe(node, name)
        if value is not _ABSENT and _contains_aggregate(value, visited):
            return True
    for name in ("exprs", "args"):
        value = _probe(node, name)
        if value is _ABSENT or not value:
            continue
        for item in value:
            if isinstance(item, list):
                for element in item:
                    if _contains_aggregate(element, visited):
                        return True
            elif _contains_aggregate(item, visited):
                return True
    return False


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


# ---------------------------------------------------------------------------
# Unified post-unification pre-pass (compile road)
# ---------------------------------------------------------------------------


def _is_bare_literal(node):
    """A literal, possibly under aliases: never a GROUP BY key (DuckDB reads GROUP BY 1 as a position)."""
    while type(node).__name__ == "AliasedExpression":
        node = node.expr
    return isinstance(node, _LITERALS)


def prepare_for_serialization(query):
    """A copy of ``query`` with the pre-passes the serializer expects applied; ``query`` is left as it is."""
    memo = {}
    cloned = ast_clone.clone_query(query, memo)
    scope_traversals([cloned], memo)
    inline_nested_queries(cloned)
    _rewrite_for_serialization(cloned)
    return cloned


def _rewrite_for_serialization(cloned):
    """The pre-passes that follow the inlining of nested queries, in their order."""
    rewrite_where_only_per_aggregate_filters_as_semijoin(cloned)
    auto_inject_group_keys(cloned)
    group_by_selected_keys(cloned)
    materialize_ungrouped_top_sort_key_aggregates(cloned)
    extract_union_ctes(cloned)


def prepare_for_serialization_noting(query):
    """(copy, untouched): ``prepare_for_serialization(query)``, and whether the pre-passes left the copy
    exactly as cloned (no node, field or item of it replaced, added or removed)."""
    memo = {}
    cloned = ast_clone.clone_query(query, memo)
    scoped = scope_traversals([cloned], memo)
    filters = list(cloned.filters) if isinstance(cloned, Query) else None
    inline_nested_queries(cloned)
    # Inlining always leaves a new filter list; it changed nothing when that list holds the same filters.
    inlined = filters is None or len(filters) != len(cloned.filters) or any(
        a is not b for a, b in zip(filters, cloned.filters))
    cloned_state = identity_snapshot(cloned)
    _rewrite_for_serialization(cloned)
    return cloned, not scoped and not inlined and snapshot_unchanged(cloned, cloned_state)
