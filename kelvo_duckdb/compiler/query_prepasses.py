"""Rewrites of a query's private clone before it is serialised.

Every pass here works in place on the clone that a compile road made (never on
a query the caller still holds) and returns nothing:

- ``inline_nested_queries`` (``prepass_inline``): a query used as a filter
  stands for its filters;
- ``rewrite_where_only_per_aggregate_filters_as_semijoin``
  (``prepass_semijoin``): a per-group threshold that only filters a
  scalar-aggregate query becomes a membership test against a nested grouped
  query;
- ``auto_inject_group_keys`` (``prepass_grouping``): plain projections beside
  aggregates become the GROUP BY keys;
- ``group_by_selected_keys`` (``prepass_grouping``): an aggregate's grouping
  key written again as a projection reads the projection's variables;
- ``materialize_ungrouped_top_sort_key_aggregates`` (``prepass_sort_keys``):
  aggregates hidden in the sort keys of an ungrouped top-k filter become
  projections;
- ``extract_union_ctes`` (here, with what an embedded query is read as in
  ``prepass_embedded``): embedded queries become CTE-backed concepts;
- ``inject_sort_and_group_keys`` (``prepass_sort_keys``): the sort and group
  keys of a ranking or top-k expression become projections;

``prepare_for_serialization`` runs them in their order on a clone. The walks
they share are in ``prepass_walk``. The modules keep no state; nested walks
are made afresh for each call.
"""

from __future__ import annotations
from kelvo_duckdb.expression import DistinctExpression, PropertyReference
from kelvo_duckdb.aggregate_expression import aggregates_in
from kelvo_duckdb.compiler.catalog_sync import register_cte_concept
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
import kelvo_duckdb.property as property_module
from kelvo_duckdb.compiler.alias_canon import canonical_signature, identity_snapshot, snapshot_unchanged
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.model_state import concepts_by_name, forget_concept, kept_of
from kelvo_duckdb.query import Query
from kelvo_duckdb.compiler.traversal_scope import scope_traversals
import kelvo_duckdb.compiler.ast_clone as ast_clone
from kelvo_duckdb.compiler.prepass_walk import (  # noqa: F401 - _contains_aggregate: tests read it here
    _ABSENT, _LITERALS, _aggregate_filters_of, _column_name, _contains_aggregate, _probe, _probe_field,
    _property_reference_class, _sort_keys_of, _union_query_class,
)
from kelvo_duckdb.compiler.prepass_inline import (
    _alias_text, _collect_aliases, collect_concept_aliases, collect_concept_aliases_from_query, inline_nested_queries,
)
from kelvo_duckdb.compiler.prepass_embedded import (
    _aggregate_over_query_in_place, _is_membership_operand, _is_scalar_operand, _is_selected_aggregate_over_query,
    _name_counted_set_operations, _name_filtered_totals, _name_selected_existence_tests, _name_selected_queries,
    _realias_member_projections, _refuse_per_keys_over_a_correlated_query, _totals_of_filtered_rows,
    _totals_of_one_set_operation, move_filters_into_embedded_queries,
)
from kelvo_duckdb.compiler.prepass_semijoin import rewrite_where_only_per_aggregate_filters_as_semijoin
from kelvo_duckdb.compiler.prepass_grouping import auto_inject_group_keys, group_by_selected_keys
from kelvo_duckdb.compiler.prepass_sort_keys import (
    inject_sort_and_group_keys, materialize_ungrouped_top_sort_key_aggregates,
)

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
