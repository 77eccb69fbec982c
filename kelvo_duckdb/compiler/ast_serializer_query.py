"""Query serializer: one query or set operation to the root node of the syntax-tree text.

``serialize_query`` checks that a query makes sense as one statement before it
writes it: aggregates, their own ``.per(...)`` groupings and the query's grouping
agree (scalar aggregates are marked), a bare count has a concept to count, and
every source is related to the others, so that nothing compiles to a silent
Cartesian product. The order of the sources it writes is the order in which the
query first mentions them; it becomes the FROM and join order of the SQL.
The caller's query and nodes are never changed.

The decisions are steps of their own, each reading what it is given: the items
scoped (``_scoped_items``), the aggregates, their grouping and which of them are
totals over all the rows (``_aggregates_of``), the sources (``_sources_of``), the
refusals; ``_written_root`` then writes the tree text from them. The refusal of
unrelated sources (``_check_connectivity``) reads the filters the check concerns
(``_without_own_negations``), the totals that stand apart (``_totals_apart``), the
groups of sources the items relate (``_related_groups``, a union-find over their
keys) and which of those groups must be related (``_groups_to_relate``) before
its message is written (``_unrelated_sources_refusal``).
"""

import contextlib
import operator
from typing import NamedTuple

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.compiled_graph_calls import graph_calls_written, note_tree

from kelvo_duckdb.compiler import ast_serializer as _node_serializer
from kelvo_duckdb.compiler.utils import graph_node_sets, name_computed_projections
from kelvo_duckdb.compiler.ast_serializer import (
    _apply_presence_semantics,
    _is_named,
    _lookup,
    _MISSING,
    _opt,
    escape,
    serialize_node,
)
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.expression import (
    BaseExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    RelationshipCall,
    conjuncts,
)
from kelvo_duckdb.compiler.utils import extract_variables, get_alias, is_aggregate_or_window_shaped, primitive_names
from kelvo_duckdb.compiler.optional_calls import optional_call_ends
from kelvo_duckdb.compiler.own_value_negations import own_value_negations, refuse_unbound_call_values
from kelvo_duckdb.compiler.lookup_scope import (
    localize_aggregate_lookups,
    scope_case_lookups,
    scope_nested_lookups,
    scope_selected_lookups,
)
from kelvo_duckdb.aggregate_expression import AggregateExpression

# The variables of the queries being written, innermost last (a correlated sub-query reads them).
_ENCLOSING_ALIASES = []
# The names of the value variables of the queries being written, innermost last.
_ENCLOSING_VALUES = []


@contextlib.contextmanager
def reading_variables_of(variables):
    """Write values inside the scope of ``variables`` (a rule's), as a query writes its projections inside
    its own: an embedded query correlated with them reads them as the enclosing rows', not as sources of
    its own."""
    _ENCLOSING_ALIASES.append(frozenset(get_alias(v) for v in variables
                                        if isinstance(v, (Concept, ConceptReference))))
    try:
        yield
    finally:
        _ENCLOSING_ALIASES.pop()


_IDENTITY = object()  # tag of identity keys; never equal to a structural key


def _dedup_key(item):
    """The key under which an ordered variable set stores ``item``."""
    key_op = getattr(type(item), "_dedup_key", None)
    if key_op is not None:
        return key_op(item)
    return (_IDENTITY, id(item))


class _OrderedVarSet:
    """Insertion-ordered set of query variables, told apart by ``_dedup_key``."""

    def __init__(self):
        self._d = {}

    def add(self, item):
        key = _dedup_key(item)
        if key not in self._d:
            self._d[key] = item

    def update(self, items):
        for item in items:
            self.add(item)

    def __contains__(self, item):
        return _dedup_key(item) in self._d

    def __iter__(self):
        return iter(self._d.values())

    def __len__(self):
        return len(self._d)

    def __bool__(self):
        return bool(self._d)


# --- structural equality ----------------------------------------------------------

_CHILD_FIELDS = ("expr", "exprs", "arg", "args", "left", "right", "_filters", "_per")
# Names, operators and leaf values that tell two nodes of one class apart.
_VALUE_FIELDS = (
    "op",
    "func",
    "func_name",
    "alias_name",
    "name",
    "var_name",
    "idx",
    "kind",
    "limit",
    "direction",
    "index",
    "offset",
    "default",
    "strict_sql",
    "_sep",
    "_over",
    "prop_ref",
    "target",
    "sort_keys",
    "grouping",
    "arms",
)
# Fields that name another object: equal only when they are the same object.
_IDENTITY_FIELDS = ("rel", "wrapper", "query", "union_query", "traversal", "type_obj")


def expressions_equal(a, b, same_variable=None):
    """True when ``a`` and ``b`` are the same expression, though possibly different objects; two variables
    are the same where their aliases are, or where ``same_variable`` (given) says so."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, (int, float, str, bool)):
        return a == b
    if isinstance(a, (Concept, ConceptReference)):
        return get_alias(a) == get_alias(b) or (same_variable is not None and same_variable(a, b))
    if isinstance(a, PropertyReference):
        if get_alias(a.concept_ref) != get_alias(b.concept_ref) and not (
                same_variable is not None and isinstance(a.concept_ref, ConceptReference)
                and isinstance(b.concept_ref, ConceptReference) and same_variable(a.concept_ref, b.concept_ref)):
            return False
        return a._name == b._name
    if isinstance(a, (list, tuple)):
        if len(a) != len(b):
            return False
        return all(expressions_equal(x, y, same_variable) for x, y in zip(a, b))
    seen_field = False
    child_equal = expressions_equal if same_variable is None else (
        lambda x, y: expressions_equal(x, y, same_variable))
    for fields, same in (
        (_CHILD_FIELDS + _VALUE_FIELDS, child_equal),
        (_IDENTITY_FIELDS, operator.is_),
    ):
        for field in fields:
            va = _lookup(a, field)
            vb = _lookup(b, field)
            if (va is _MISSING) != (vb is _MISSING):
                return False
            if va is _MISSING:
                continue
            seen_field = True
            if not same(va, vb):
                return False
    if seen_field:
        return True
    if isinstance(a, BaseExpression):
        # A node without any field to compare is only equal to itself.
        return False
    try:
        return bool(a == b)
    except Exception:
        return False


def is_total_over_all_rows(aggregate, keys, keyed):
    """Whether ``aggregate``, beside aggregates grouped by per() keys (``keyed``: those keys, empty when none
    is), is a total over all the rows, the same on every group: one without per() keys of its own, unless
    its argument is one of the groups' keys ``keys``, whose total is over each group of the rows (``max(q.g)``
    beside ``count(q).per(q.g)`` is each group's g). A query's items and a rule's heads both read so."""
    if not keyed or (_opt(aggregate, "_per") or []):
        return False
    return not any(expressions_equal(aggregate.arg, key) for key in keys)


# --- messages ---------------------------------------------------------------------

_ROLLUP_ERROR = (
    "sovra: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the same "
    "query -- drop .per(...) and let rollup(...) supply the whole query's GROUP BY dimensions."
)

_NO_SOURCE_ERROR = (
    "sovra: this query references no concept anywhere in its filters or projections, so it has "
    "nothing to run against (no FROM clause). A bare aggregate like count()/count('*') only means "
    "\"count the rows of this query\" when something else in the same query -- a .where(...) "
    "condition or another projection -- already establishes which concept's rows those are; pass "
    "the concept directly instead, e.g. count(Sale)."
)

_CARTESIAN_ERROR_TAIL = (
    " are all referenced in this query, but nothing relates them -- compiling this as-is would "
    "silently produce a Cartesian product (a comma-joined FROM with no connecting predicate). Add a "
    "where(...) condition relating them, e.g. where(ConceptA.some_fk == ConceptB)."
)


def _is_top(node):
    return type(node).__name__ == "TopExpression"


def _is_ungrouped_top(node):
    return _is_top(node) and not (_opt(node, "grouping") or [])


def _check_row_limits(filters, Expression, NegatedExpression):
    """Refuse ungrouped row limits that the query's options could not carry."""

    def nested_limit(node):
        if _is_ungrouped_top(node):
            return True
        if isinstance(node, Expression) and node.op in ("&", "|"):
            return nested_limit(node.left) or nested_limit(node.right)
        if isinstance(node, NegatedExpression):
            return nested_limit(node.expr)
        return False

    top_level = 0
    for f in filters:
        if _is_top(f):
            if _is_ungrouped_top(f):
                top_level += 1
            continue
        if nested_limit(f):
            raise ValueError(
                "sovra: top()/bottom()/limit()/order_by() without .per(...) limits or orders the "
                "whole query, so it must be a where(...) condition of its own; here it stands inside "
                "&, | or not_(...), where it would have no effect. Pass it as a separate argument "
                "instead, e.g. where(cond, top(k, desc(x)))."
            )
    if top_level > 1:
        raise ValueError(
            "sovra: a query takes at most one top()/bottom()/limit()/order_by() without .per(...), "
            "but this one has " + str(top_level) + "; only one can order and limit the result. Keep "
            "one, or give the others their own .per(...) grouping."
        )


def _entity_creation_filter(f, ConceptReference, Expression):
    """The equality that selects the entity an entity creation names, on every identity key."""
    concept = f._concept
    concept_name = concept._concept_name
    keys = list(concept.get_identity_scheme()) or ["id"]
    given = f._properties
    missing = [k for k in keys if k not in given or given[k] is None]
    if missing:
        raise ValueError(
            "sovra: where(" + str(concept_name) + ".new(...)) selects an entity by its identity, "
            "so it must give every identity key of " + str(concept_name) + " ("
            + ", ".join(str(k) for k in keys) + "); missing: " + ", ".join(str(k) for k in missing)
            + ". Give " + ", ".join(str(k) + "=..." for k in missing) + " in the call, or filter "
            "on the properties instead, e.g. where(" + str(concept_name) + "." + str(missing[0])
            + " == value)."
        )
    # The concept itself is the variable, so projections of the concept read the selected entity.
    result = None
    for k in keys:
        prop = concept.properties.get(k)
        read = PropertyReference(concept, k, prop) if prop is not None else getattr(concept, k)
        eq = Expression(read, "==", given[k])
        result = eq if result is None else Expression(result, "&", eq)
    return result


def _serialize_set_operation(query):
    proj_nodes = "".join(serialize_node(p) for p in name_computed_projections(query.projections))
    proj_str = "[10,,," + proj_nodes + "]" if proj_nodes else ""
    subqueries_nodes = "".join(serialize_query(q) for q in query.queries)
    set_op = getattr(query, "set_op", "UNION")
    return "[17,," + escape(set_op) + "," + proj_str + subqueries_nodes + "]"


_VARIABLES = (Concept, ConceptReference)


def serialize_query(query):
    """Root text of a query (code 9) or a set operation (code 17). A tree the serializer wrote a graph call
    into is noted so (``compiled_graph_calls.note_tree``)."""
    before = graph_calls_written()
    tree = _serialize_query(query)
    if graph_calls_written() != before:
        note_tree(tree)
    return tree


def _serialize_query(query):
    if _is_named(query, "UnionQuery"):
        return _serialize_set_operation(query)
    refuse_unbound_call_values(
        query.filters, list(query.projections) + list(getattr(query, "_head_items", ())),
        set().union(*_ENCLOSING_VALUES) if _ENCLOSING_VALUES else set())
    filters, projections, own_grouping = _scoped_items(query)
    _check_row_limits(filters, Expression, NegatedExpression)
    aggregates = _aggregates_of(filters, projections)
    is_rollup = getattr(query, "_is_rollup", False)
    grouping = _grouping_of(own_grouping, aggregates.grouping_set, is_rollup)
    sources = _sources_of(query, filters, projections)
    if not sources.variables and any(a.arg is None for a in aggregates.all_aggs):
        raise ValueError(_NO_SOURCE_ERROR)
    if (len(sources.concepts) >= 2 and not any(f is False for f in filters)
            and not getattr(query, "_allow_cross_join", False)):
        _check_connectivity(
            filters, projections, sources.concepts, sources.walk_ends,
            aggregates.all_aggs + aggregates.tested_counts, sources.enclosing,
        )
    # An optional call joins the variables only it binds as optional ones; one that binds nothing is no join.
    # A rule's body reads its heads as a query reads its selected items.
    called_optional, filters, weighted_optional, unmarked = optional_call_ends(
        filters, sources.concepts, sources.enclosing, list(projections) + list(getattr(query, "_head_items", ())))
    return _written_root(query, filters, projections, grouping, is_rollup, sources, aggregates.scalar_ids,
                         called_optional, weighted_optional, unmarked)


# --- what the query reads: its items, its aggregates, its grouping, its sources ------


def _scoped_items(query):
    """The query's filters and projections with entity creations and look-ups scoped, the optimizer's passes
    run, and the grouping its selected look-ups ask for."""
    filters = []
    for f in query.filters:
        if isinstance(f, EntityCreation):
            f = _entity_creation_filter(f, ConceptReference, Expression)
        filters.append(f)
    projections = list(query.projections)
    filters = scope_nested_lookups(filters, projections, query)
    projections, own_grouping = scope_selected_lookups(filters, projections, query)
    filters, projections = scope_case_lookups(filters, projections, query)
    filters, projections = localize_aggregate_lookups(filters, projections, query)
    if getattr(query.model, "use_query_optimizer", True):
        filters, projections = hooks.optimize_query(filters, projections, query)
    return filters, projections, own_grouping


def _child_nodes(node):
    """The expressions directly inside ``node`` that the aggregate walks descend into (none in a variable or
    a property read)."""
    if node is None or isinstance(node, _VARIABLES) or isinstance(node, PropertyReference):
        return
    value = _opt(node, "expr")
    if value is not None:
        yield value
    yield from _opt(node, "exprs") or ()
    value = _opt(node, "arg")
    if value is not None:
        yield value
    for x in _opt(node, "args") or ():
        if isinstance(x, list):
            yield from x
        else:
            yield x
    for field in ("left", "right"):
        value = _opt(node, field)
        if value is not None:
            yield value


def _is_existence_test(node):
    """Whether a top-level condition is a count compared with zero: an existence test, compiled as a
    correlated EXISTS / NOT EXISTS, no aggregate of the query."""
    if not isinstance(node, Expression) or node.op not in ("==", "!=", "<>", "="):
        return False
    count = node.left
    if not isinstance(count, AggregateExpression) or (count.func or "").upper() != "COUNT":
        return False
    if _opt(count, "_per") or not _opt(count, "_filters"):
        return False
    zero = node.right
    return isinstance(zero, int) and not isinstance(zero, bool) and zero == 0


def _walk_filter(node, walk, existence_tests):
    """``walk`` each top-level condition of a filter but the existence tests (ids in ``existence_tests``)."""
    if id(node) in existence_tests:
        return
    if isinstance(node, Expression) and node.op == "&" and type(node).__name__ == "Expression":
        _walk_filter(node.left, walk, existence_tests)
        _walk_filter(node.right, walk, existence_tests)
        return
    walk(node)


def _all_aggregates_in(node, found):
    """Append to ``found`` every aggregate in ``node``, inside others' arguments too (a bare wrapper, no
    function, is looked through)."""
    if node is None:
        return
    if isinstance(node, AggregateExpression):
        if node.func:
            found.append(node)
        else:
            _all_aggregates_in(node.arg, found)
        return
    if type(node).__name__ == "_CaseChain":
        for arm in node.arms:
            _all_aggregates_in(arm, found)
        return
    for child in _child_nodes(node):
        _all_aggregates_in(child, found)


def _aliases(variables):
    """The aliases of the concept variables among ``variables``."""
    return {get_alias(v) for v in variables if isinstance(v, _VARIABLES)}


def _outer_variables_in(node, agg, found):
    """Add to ``found`` the variables ``node`` reads outside ``agg``: other aggregates give only their per()
    keys."""
    if node is None or node is agg:
        return
    if isinstance(node, AggregateExpression):
        for gp in _opt(node, "_per") or []:
            extract_variables(gp, found)
        return
    if isinstance(node, _VARIABLES):
        found.add(node)
        return
    if isinstance(node, PropertyReference):
        _outer_variables_in(node.concept_ref, agg, found)
        return
    if isinstance(node, Expression):
        _outer_variables_in(node.left, agg, found)
        _outer_variables_in(node.right, agg, found)
        return
    for child in _child_nodes(node):
        _outer_variables_in(child, agg, found)


def _leaked_grouping_pairs(all_aggs, filters, projections):
    """The (aggregate id, key alias) pairs of per() keys that group no row of the query: those of a filtered
    aggregate whose own variables nothing outside it reads, beside another aggregate."""
    pairs = set()
    for agg in all_aggs:
        agg_filters = _opt(agg, "_filters") or []
        if not agg_filters:
            continue
        inner_vars = _OrderedVarSet()
        extract_variables(agg.arg, inner_vars)
        for flt in agg_filters:
            extract_variables(flt, inner_vars)
        agg_per = _opt(agg, "_per") or []
        inner_aliases = _aliases(inner_vars) - {get_alias(gp) for gp in agg_per if isinstance(gp, _VARIABLES)}
        if not inner_aliases:
            continue
        outer_vars = _OrderedVarSet()
        for p in projections:
            _outer_variables_in(p, agg, outer_vars)
        for f in filters:
            _outer_variables_in(f, agg, outer_vars)
        for other_agg in all_aggs:
            if other_agg is agg or expressions_equal(other_agg, agg):
                continue
            extract_variables(other_agg.arg, outer_vars)
            for flt in _opt(other_agg, "_filters") or []:
                extract_variables(flt, outer_vars)
        if not (inner_aliases - _aliases(outer_vars)):
            continue
        if not any(other_agg is not agg and not expressions_equal(other_agg, agg) for other_agg in all_aggs):
            continue
        for gp in agg_per:
            pairs.add((id(agg), get_alias(gp)))
    return pairs


def _query_aggregates_in(node, found, grouping_set, leaked):
    """Append to ``found`` the aggregates of the query itself in ``node`` (not those inside another's
    argument or a window), adding to ``grouping_set`` their per() keys but the ``leaked`` ones."""
    if node is None:
        return
    if isinstance(node, AggregateExpression):
        if not node.func:
            _query_aggregates_in(node.arg, found, grouping_set, leaked)
            return
        found.append(node)
        for gp in _opt(node, "_per") or []:
            if (id(node), get_alias(gp)) not in leaked:
                grouping_set.add(gp)
        return
    if type(node).__name__ == "_CaseChain":
        for arm in node.arms:
            _query_aggregates_in(arm, found, grouping_set, leaked)
        return
    if is_aggregate_or_window_shaped(node) or isinstance(node, PropertyReference):
        return
    for child in _child_nodes(node):
        _query_aggregates_in(child, found, grouping_set, leaked)


def _row_tests_in(node, found):
    """Add to ``found`` the ids of the counts of the exists()/not_exists() in ``node``: tests of each row."""
    if node is None or isinstance(node, AggregateExpression):
        return
    if type(node).__name__ == "ExistsExpression":
        found.add(id(node.left))
        return
    if type(node).__name__ == "_CaseChain":
        for arm in node.arms:
            _row_tests_in(arm, found)
        return
    if is_aggregate_or_window_shaped(node) or isinstance(node, PropertyReference):
        return
    for child in _child_nodes(node):
        _row_tests_in(child, found)


class _Aggregates(NamedTuple):
    """What a query's aggregates decide."""

    all_aggs: list  # every aggregate of the query, inside others' arguments too (the refusals read them)
    tested_counts: list  # the counts of its existence tests
    grouping_set: _OrderedVarSet  # the per() keys that group its rows
    scalar_ids: frozenset  # the ids of the aggregates written as totals over all the rows


def _aggregates_of(filters, projections):
    """The query's aggregates, the per() keys that group it and which aggregates are totals over all rows."""
    tests = [c for f in filters for c in conjuncts(f) if _is_existence_test(c)]
    existence_tests = {id(c) for c in tests}
    # An existence test's variables are its own, as an aggregate's are: a test over variables nothing else
    # reads (no person named ann) asks once about their rows and multiplies no row of the query. (The
    # filters of a test over an embedded query narrow that query's rows; the pre-passes move them into it.)
    tested_counts = [c.left for c in tests]

    all_aggs = []
    for p in projections:
        _all_aggregates_in(p, all_aggs)
    for f in filters:
        _walk_filter(f, lambda node: _all_aggregates_in(node, all_aggs), existence_tests)
    leaked = _leaked_grouping_pairs(all_aggs, filters, projections)

    grouping_set = _OrderedVarSet()
    top_level_aggs = []
    for p in projections:
        _query_aggregates_in(p, top_level_aggs, grouping_set, leaked)
    projected = top_level_aggs[:]
    for f in filters:
        _walk_filter(f, lambda node: _query_aggregates_in(node, top_level_aggs, grouping_set, leaked),
                     existence_tests)
    projected_grouping_set = _OrderedVarSet()
    for a in projected:
        for gp in _opt(a, "_per") or []:
            projected_grouping_set.add(gp)

    # exists()/not_exists() held in a condition beside others (exists(a) | b, not_(exists(a) | exists(b))) test
    # each row, as one alone does: their counts are no totals over all the rows, whatever the query groups.
    row_tests = set()
    for f in filters:
        _walk_filter(f, lambda node: _row_tests_in(node, row_tests), existence_tests)
    projected_ids = frozenset(id(a) for a in projected)
    scalar = [id(a) for a in top_level_aggs if id(a) not in row_tests and is_total_over_all_rows(
        a, grouping_set, projected_grouping_set if id(a) in projected_ids else grouping_set)]
    # A count the user compares with zero is a condition's total as any other: beside totals grouped by per()
    # keys, over all the rows (as its comparison with > 0 is), not over each group. exists()/not_exists() test
    # each row.
    scalar += [id(c.left) for c in tests if type(c).__name__ != "ExistsExpression"
               and is_total_over_all_rows(c.left, grouping_set, grouping_set)]
    return _Aggregates(all_aggs, tested_counts, grouping_set, frozenset(scalar))


def _grouping_of(own_grouping, grouping_set, is_rollup):
    """The query's GROUP BY keys: its aggregates' per() keys, else those its selected look-ups ask for."""
    if not grouping_set:
        return list(own_grouping)
    if is_rollup:
        raise ValueError(_ROLLUP_ERROR)
    return list(grouping_set)


def _read_variables(query, filters, projections):
    """The variables the query reads, in the order it first names them: its filters', its optional sources'
    and its projections', with the ends of the walks among them."""
    found = _OrderedVarSet()
    for f in filters:
        extract_variables(f, found)
    # Sources joined with no condition on them: the variables a rule's head aggregates read and its body
    # does not, and a traversal its heads read only inside a value's `|` (written optional, so a row it
    # reaches nothing from stays).
    for v in getattr(query, "_optional_sources", ()):
        extract_variables(v, found)
    for p in projections:
        extract_variables(p, found)
    _add_walk_ends(found)
    return found


def _walk_ends(v):
    """The start and end a walk binds (a path traversal's two, a path query's end), or none."""
    if _is_named(v, "PathTraversal"):
        args = v.pattern.args
        return (args[0], args[2]) if len(args) == 3 else ()
    if _is_named(v, "RpqPathResult"):
        return (v.query.end,) if v.query.end is not None else ()
    return ()


def _add_walk_ends(found):
    """Add to ``found`` the ends of its walks, and of the walks those add, until none is new."""
    expanded = True
    while expanded:
        new_concepts = _OrderedVarSet()
        for v in found:
            for end in _walk_ends(v):
                if end not in found:
                    new_concepts.add(end)
        expanded = bool(new_concepts)
        if expanded:
            found.update(new_concepts)


def _add_lookup_filters(variables, filters):
    """Append to ``filters`` the equalities of the references looked up by their fields
    (``Person.to_identity(email=...)``); refuse a field the concept does not declare."""
    for v in list(variables):
        if not isinstance(v, ConceptReference):
            continue
        lookup_fields = _opt(v, "lookup_fields")
        if not lookup_fields:
            continue
        for field, value in lookup_fields.items():
            prop = v.concept.properties.get(field)
            if prop is None:
                declared = ", ".join(str(n) for n in v.concept.properties)
                raise ValueError(
                    "sovra: " + str(v.concept._concept_name) + ".to_identity(" + str(field)
                    + "=...) names the field '" + str(field) + "', but the concept "
                    + str(v.concept._concept_name) + " declares no property '" + str(field)
                    + "'. Declare it on " + str(v.concept._concept_name) + " first, or look the "
                    "entity up by a declared property"
                    + (" (" + declared + ")." if declared else ".")
                )
            filters.append(Expression(PropertyReference(v, field, prop), "=", value))


class _Sources(NamedTuple):
    """What a query ranges over."""

    variables: _OrderedVarSet  # all the variables it reads
    concepts: list  # its sources, in the FROM and join order
    walk_ends: _OrderedVarSet  # the references its walks bind
    enclosing: frozenset  # the aliases a correlated query reads from the query around it


def _sources_of(query, filters, projections):
    """The query's sources; appends to ``filters`` the equalities of its looked-up references first."""
    _add_lookup_filters(_read_variables(query, filters, projections), filters)
    variables = _read_variables(query, filters, projections)
    if not getattr(query, "_cross_join_asked", False):
        for walk in _walks_joining_unrelated_ends(variables, filters):
            variables.add(walk)
    concepts = [
        v for v in variables
        if isinstance(v, _VARIABLES) or type(v).__name__ in ("DataFrameWrapper", "TableWrapper")
    ]
    walk_ends = _OrderedVarSet()
    for v in variables:
        walk_ends.update(_walk_ends(v))
    # A query compared as one value reads the variables of the queries around it as theirs
    # (correlated): those are no sources of its own.
    enclosing = _ENCLOSING_ALIASES[-1] if _ENCLOSING_ALIASES else frozenset()
    if enclosing and getattr(query, "_correlated_operand", False):
        concepts = [c for c in concepts if not isinstance(c, _VARIABLES) or get_alias(c) not in enclosing]
    else:
        enclosing = frozenset()
    return _Sources(variables, concepts, walk_ends, enclosing)


# --- the writing -----------------------------------------------------------------


def _written_root(query, filters, projections, grouping, is_rollup, sources, scalar_ids, called_optional,
                  weighted_optional, unmarked=frozenset()):
    """The root node's text: the items written with the aggregates ``scalar_ids`` marked scalar and inside
    the scope of the query's own variables and values, the variables ``called_optional`` (those only an
    optional call binds) written optional, the optional calls of a relationship with a value
    ``weighted_optional`` written as left joins, and the optional calls ``unmarked`` written without their mark."""
    enclosing_values = set().union(*_ENCLOSING_VALUES) if _ENCLOSING_VALUES else set()
    items = list(projections) + list(grouping or ()) + list(getattr(query, "_head_items", ()))
    own_negations = own_value_negations(list(filters) + items, enclosing_values)
    prev_scalar_ids = _node_serializer._set_scalar_agg_ids(scalar_ids)
    prev_weighted_optional = _node_serializer._set_optional_weighted_calls(weighted_optional)
    prev_unmarked = _node_serializer._set_unmarked_optional_calls(unmarked)
    prev_own_negations = _node_serializer._set_own_value_negations(own_negations)
    _ENCLOSING_ALIASES.append(sources.enclosing | _aliases(sources.concepts))
    values = set()
    primitive_names([filters, projections], values)
    _ENCLOSING_VALUES.append(values)
    try:
        proj_str = "[10,,," + "".join(serialize_node(p) for p in name_computed_projections(projections)) + "]"
        filter_str = "[11,,," + "".join(serialize_node(_apply_presence_semantics(f)) for f in filters) + "]"
        key_texts = "".join(serialize_node(g) for g in grouping) if grouping else ""
        group_str = "[12," + ("rollup" if is_rollup else "") + ",," + key_texts + "]"
        concept_str = _written_sources(filters, projections, sources.concepts, called_optional)
        graph_ctes = getattr(query, "_graph_ctes", None) or {}
        cte_str = "[15,,," + "".join(
            "[5," + escape(name) + "," + escape(sql) + "]" for name, sql in graph_ctes.items()
        ) + "]"
        opt_str = _written_options(filters)
    finally:
        _ENCLOSING_ALIASES.pop()
        _ENCLOSING_VALUES.pop()
        _node_serializer._set_scalar_agg_ids(prev_scalar_ids)
        _node_serializer._set_optional_weighted_calls(prev_weighted_optional)
        _node_serializer._set_unmarked_optional_calls(prev_unmarked)
        _node_serializer._set_own_value_negations(prev_own_negations)

    written = proj_str + filter_str + group_str
    called = _values_named_only_by_graph_calls(filters, written, cte_str + opt_str)
    if called:
        concept_str = concept_str[:-1] + "".join("[0," + escape(name) + ",Primitive]" for name in called) + "]"
    return "[9,,," + written + concept_str + cte_str + opt_str + "]"


def _written_sources(filters, projections, concepts, called_optional):
    """The sources node (code 13); a traversal read only inside a value's fallback arms, and a variable only an
    optional call binds (``called_optional``), is written optional."""
    written_optional = _traversals_in_fallbacks(filters, projections, concepts) | called_optional
    return "[13,,," + "".join(
        _written_optional(serialize_node(c)) if written_optional and isinstance(c, ConceptReference)
        and get_alias(c) in written_optional else serialize_node(c)
        for c in concepts) + "]"


def _written_options(filters):
    """The options node (code 16) of the query's ungrouped row limit and order, or nothing without one."""
    opt_nodes = ""
    top_expr = next((f for f in filters if _is_top(f)), None)
    if top_expr is not None and not (_opt(top_expr, "grouping") or []):
        limit = top_expr.limit
        if limit is not None:
            if type(limit).__name__ == "Parameter":
                limit_value = escape("$" + str(limit.name))
            else:
                limit_value = str(limit)
            opt_nodes += "[5,limit," + limit_value + "]"
        opt_nodes += "[5,limit_kind," + escape(_opt(top_expr, "kind") or "top") + "]"
        for sk in top_expr.sort_keys:
            sk_expr = _opt(sk, "expr", sk)
            direction = _opt(sk, "direction", "DESC")
            opt_nodes += "[6," + escape("sort_key_" + str(direction)) + ",," + serialize_node(sk_expr) + "]"
    return "[16,,," + opt_nodes + "]" if opt_nodes else ""


def _values_named_only_by_graph_calls(filters, *written):
    """The value variables (``Integer.ref("k")``) that the query names only as arguments of its graph calls, and
    that no enclosing query names: each ranges over the values of its call's column, which binds it, so it is a
    variable of this query (else the call would read its name as a constant to compare the column with)."""
    names = []
    enclosing = set().union(*_ENCLOSING_VALUES) if _ENCLOSING_VALUES else set()

    def walk(node):
        if isinstance(node, Expression) and node.op == "&" and type(node).__name__ == "Expression":
            walk(node.left)
            walk(node.right)
        elif isinstance(node, RelationshipCall) and type(node.rel).__name__ == "GraphAlgorithmRelationship":
            for arg in node.args:
                if type(arg).__name__ == "PrimitiveReference" and arg.var_name not in names:
                    names.append(arg.var_name)

    for f in filters:
        walk(f)
    return [name for name in names if name not in enclosing
            and not any("[0," + escape(name) + ",Primitive]" in text for text in written)]


def _split_own_variable_negations(node, marked, parts):
    """The negations over a query's own variables in a filter's ``&`` / ``|`` / NOT tree (into ``marked``)
    and the other conditions of it (into ``parts``)."""
    name = type(node).__name__
    if name == "NegatedExpression" and getattr(node, "_binds_own_variables", False):
        marked.append(node)
    elif name == "Expression" and node.op in ("&", "|"):
        _split_own_variable_negations(node.left, marked, parts)
        _split_own_variable_negations(node.right, marked, parts)
    elif name == "NegatedExpression":
        _split_own_variable_negations(node.expr, marked, parts)
    else:
        parts.append(node)


def _is_value_fallback(node):
    """Whether ``node`` is a value's ``|`` (a default: ``o.customer.name | "none"``, or a chain of arms:
    ``m.where(c).select(v) | 0``), not a disjunction of conditions."""
    if type(node).__name__ == "_CaseChain":
        return True
    return (isinstance(node, Expression) and node.op == "|"
            and not (_boolean_valued(node.left) and _boolean_valued(node.right)))


def _boolean_valued(node):
    test = getattr(node, "_is_boolean_valued", None)
    return bool(test()) if callable(test) else isinstance(node, bool)


def _traversals_in_fallbacks(filters, projections, concepts):
    """The aliases of the traversals (``o.customer``) of ``concepts`` that the query reads only inside the
    arms of a value's ``|`` in its projections: such an arm is missing where the traversal reaches
    nothing, and the next arm gives the value, so the traversal must not drop the row (the source is
    written optional: a LEFT JOIN). A traversal read anywhere else (a filter, a projection outside the
    arms, another traversal from it that is) stays a join that keeps only the rows it reaches: an
    optional source's filters only narrow what it joins, so one read in a filter cannot be optional."""
    if not any(_opt(c, "relationship_path") is not None for c in concepts):
        return frozenset()
    guarded = set()
    for node in list(filters) + list(projections):
        extract_variables(node, guarded)
    if not guarded:
        return frozenset()
    elsewhere = set()
    for node in list(filters) + list(projections):
        extract_variables(node, elsewhere, skip=_is_value_fallback)
    return frozenset(
        get_alias(c) for c in concepts
        if isinstance(c, ConceptReference) and c in guarded and c not in elsewhere
        and _opt(c, "relationship_path") is not None and not _opt(c, "is_optional", False))


def _written_optional(text):
    """The text of a source node, marked optional."""
    return text[:-1] + "[5,optional,true]]"


def _walks_joining_unrelated_ends(vars_set, filters):
    """The walks a query ranges over without naming them: one made between two references the query reads
    (``model.path(u, pattern, b).all_paths()``), which no condition outside its aggregates, relationship or
    other walk of the query relates. Without it the query's rows would be every pair of the two ends, and an
    aggregate reading both (``count(b).per(u)``) would count that product. Variables are told by their
    aliases: the query compiled is a copy, whose references stand for the ones the walk was made with. An end
    that the query around this one reads is left to that query."""
    names = {str(get_alias(v)) for v in vars_set if isinstance(v, ConceptReference)}
    around = {str(a) for a in _ENCLOSING_ALIASES[-1]} if _ENCLOSING_ALIASES else set()
    walks = []
    for v in vars_set:
        for walk in (v.__dict__.get("_walks", ()) if type(v) is ConceptReference else ()):
            ends = [str(get_alias(e)) for e in walk.pattern.args[::2]]
            if (str(get_alias(walk)) not in names and all(e in names and e not in around for e in ends)
                    and not any(walk is w for w in walks)):
                walks.append(walk)
    if not walks:
        return []
    parent = {}

    def _find(k):
        parent.setdefault(k, k)
        while parent[k] != k:
            parent[k] = parent[parent[k]]
            k = parent[k]
        return k

    def _relate(variables):
        keys = [str(get_alias(v)) for v in variables if isinstance(v, concept_vars)]
        for key in keys[1:]:
            parent[_find(key)] = _find(keys[0])

    concept_vars = (Concept, ConceptReference)
    for f in filters:
        found = _OrderedVarSet()
        extract_variables(f, found, skip=lambda node: isinstance(node, AggregateExpression))
        _relate(list(found))
    for v in vars_set:
        if _is_named(v, "PathTraversal") and len(v.pattern.args) == 3:
            _relate(v.pattern.args[::2])
        elif isinstance(v, ConceptReference) and _opt(v, "relationship_path") is not None:
            found = _OrderedVarSet()
            extract_variables(_opt(v, "relationship_path"), found)
            _relate([v, *found])
    out, joined = [], set()
    for walk in walks:
        start, end = (str(get_alias(e)) for e in walk.pattern.args[::2])
        if _find(start) == _find(end):
            continue
        if (start, end) in joined:
            concepts = [str(e.concept._concept_name) for e in walk.pattern.args[::2]]
            raise ValueError(
                "select()/where(): the query reads two references (of " + concepts[0] + " and " + concepts[1]
                + ") that are the start and end of several walks (model.path(start, ..., end).all_paths() made "
                "more than once with them) and relates them by nothing else, so it names no walk to range over. "
                "Name the one it means in the query, e.g. where(p.length >= 1) or select(p.path_id, ...)"
            )
        joined.add((start, end))
        out.append(walk)
    return out


def _check_connectivity(filters, projections, concepts_list, walk_ends, all_aggs, enclosing=frozenset()):
    """Refuse sources that fall into groups nothing relates (a silent cross product). A variable of the
    enclosing row (``enclosing``: the aliases a correlated query reads from outside) is one value for each
    row there: the sources each related to it are related through it."""
    filters, concepts_list = _without_own_negations(filters, projections, concepts_list)
    presence_only = _presence_only_keys(filters, projections)
    apart, per_apart = _totals_apart(all_aggs, _row_items(projections))
    groups = _related_groups(filters, projections, concepts_list, walk_ends, presence_only, enclosing)
    if len(_groups_to_relate(groups, filters, projections, apart)) <= 1:
        return
    raise ValueError(_unrelated_sources_refusal(filters, projections, concepts_list, per_apart))


# --- the connectivity check's steps: participants, totals apart, the related groups, the verdict ------


def _group_key(c):
    """The key a source is grouped by: a table's name, else the variable's alias."""
    if type(c).__name__ == "TableWrapper":
        return c.name
    return get_alias(c)


def _keys_of(variables):
    """The group keys of the concept variables among ``variables``."""
    return {_group_key(v) for v in variables if isinstance(v, _VARIABLES)}


def _variables_in(nodes, skip=None):
    """The variables the nodes read, in first-mention order (``skip``: subtrees left out)."""
    found = _OrderedVarSet()
    for node in nodes:
        if skip is None:
            extract_variables(node, found)
        else:
            extract_variables(node, found, skip=skip)
    return found


def _is_aggregate(node):
    return isinstance(node, AggregateExpression)


def _without_own_negations(filters, projections, concepts_list):
    """The filters and sources the check reads. A negation over a query's own variables binds them inside
    it (NOT EXISTS over them): those relate to nothing outside it and take no part in the check; its other
    variables are read from the outer row."""
    marked, parts = [], []
    for f in filters:
        found, rest = [], []
        _split_own_variable_negations(f, found, rest)
        marked.extend(found)
        parts.extend(rest if found else [f])
    if not marked:
        return filters, concepts_list
    outside_keys = _keys_of(_variables_in(parts + list(projections)))
    scoped = _keys_of(_variables_in(marked)) - outside_keys
    return parts, [c for c in concepts_list if _group_key(c) not in scoped]


def _presence_only_keys(filters, projections):
    """The sources only a bare filter names (where(q)): they ask that a row be there and relate nothing."""
    bare = [f for f in filters if isinstance(f, _VARIABLES)]
    bare_ids = {id(c) for c in bare}
    elsewhere = _keys_of(_variables_in([f for f in filters if id(f) not in bare_ids] + list(projections)))
    return {_group_key(c) for c in bare if _group_key(c) not in elsewhere}


def _row_items(projections):
    """The select() items as the rows show them: a distinct()'s items, an aliased item's expression."""
    items = []
    for p in projections:
        for item in (_opt(p, "exprs") or []) if type(p).__name__ == "DistinctExpression" else [p]:
            items.append(_opt(item, "expr") if type(item).__name__ == "AliasedExpression" else item)
    return items


def _shown_beside(row_items, keys_read, per_keys):
    """Whether an item outside the aggregates shows a value of the variables ``keys_read`` other than one
    of ``per_keys``."""
    for item in row_items:
        if (_keys_of(_variables_in([item], skip=_is_aggregate)) & keys_read
                and not any(expressions_equal(item, key) for key in per_keys)):
            return True
    return False


def _own_keyed(agg, agg_vars, row_items):
    """None for a per() total whose keys read other variables; else whether its variables' values shown
    are its keys alone."""
    arg_keys = _keys_of(agg_vars)
    per_keys = _keys_of(_variables_in(_opt(agg, "_per")))
    if not per_keys or not per_keys <= arg_keys:
        return None
    return not _shown_beside(row_items, arg_keys, _opt(agg, "_per"))


def _totals_apart(all_aggs, row_items):
    """The keys of the totals that stand beside the groups of other variables, each over its own rows, and
    whether per() totals may stand so.

    Totals over variables of their own (no per() keys, or keys of their argument's own variables alone:
    count(q).per(q.g)) stand apart. A per() total does so only where the items show no other value of its
    variables than its keys (q.v beside count(q).per(q) is a value of no one group of q's). Beside such a
    per() total, whose group stands in no statement of its own, no per() total stands apart, nor a total
    of variables whose values are shown too (r.h beside sum(r.w)): their rows would be the product."""
    totals = []
    for agg in all_aggs:
        agg_vars = _variables_in([agg.arg])
        totals.append((agg, agg_vars, _own_keyed(agg, agg_vars, row_items) if _opt(agg, "_per") else None))
    per_apart = all(keyed is not False for agg, _, keyed in totals if _opt(agg, "_per"))
    keys = set()
    for agg, agg_vars, keyed in totals:
        if _opt(agg, "_per") and not (per_apart and keyed):
            continue
        if not per_apart and _shown_beside(row_items, _keys_of(agg_vars), ()):
            continue
        for f in _opt(agg, "_filters") or []:
            extract_variables(f, agg_vars)
        keys |= _keys_of(agg_vars)
    return keys, per_apart


class _KeyGroups:
    """A union-find over group keys."""

    def __init__(self, keys):
        self.parent = {k: k for k in keys}

    def add(self, key):
        self.parent.setdefault(key, key)

    def find(self, k):
        parent = self.parent
        while parent[k] != k:
            parent[k] = parent[parent[k]]
            k = parent[k]
        return k

    def union(self, a, b):
        ra = self.find(a)
        rb = self.find(b)
        if ra != rb:
            self.parent[ra] = rb


def _related_groups(filters, projections, concepts_list, walk_ends, presence_only, enclosing):
    """The groups of the sources' keys that the query's conditions relate, in the sources' order. A source
    reached by a traversal, bound as a walk's end, or only asked to be there stands in none."""
    standalone = {
        _group_key(c) for c in concepts_list
        if isinstance(c, ConceptReference) and _opt(c, "relationship_path") is not None
    } | _keys_of(walk_ends) | presence_only
    keys_by_concept = {id(c): _group_key(c) for c in concepts_list}
    group_keys = [k for k in dict.fromkeys(keys_by_concept.values()) if k not in standalone]
    groups = _KeyGroups(group_keys)
    _relate_by_items(groups, filters, projections, keys_by_concept, enclosing)
    _relate_walks_to_ends(groups, concepts_list, keys_by_concept)
    _relate_within(groups, _base_concept_pairs(concepts_list), keys_by_concept, set(group_keys))
    _relate_within(groups, _solution_value_groups(filters, projections), keys_by_concept, set(group_keys))
    members_by_root = {}
    for k in group_keys:
        members_by_root.setdefault(groups.find(k), set()).add(k)
    return list(members_by_root.values())


def _edge_key(v, keys_by_concept, enclosing):
    """The key a variable an item reads relates by: its source's, an enclosing row's variable by its name
    (the conditions may read it through copies of its reference), else one of its own."""
    key = keys_by_concept.get(id(v))
    if key is not None:
        return key
    if isinstance(v, _VARIABLES) and get_alias(v) in enclosing:
        return ("enclosing", get_alias(v))
    return ("aux", id(v))


def _relate_by_items(groups, filters, projections, keys_by_concept, enclosing):
    """Relate the keys each filter or select() item reads together: its variables, a relationship call's
    keyword concepts and node sets, the walks it reads, and for a condition its value variables (a value
    variable two conditions read joins their rows on its value: p.price == x, q.price == x)."""
    # Held so that the identities used as keys stay unique for the whole walk over the items.
    holders = []
    for f in list(filters) + list(projections):
        f_vars = _variables_in([f])
        kwarg_concepts = []
        _relationship_call_concepts(f, kwarg_concepts, set())
        f_vars.update(kwarg_concepts)
        f_vars.update(_path_traversals_in(f, [], set()))
        holders.append(f_vars)
        f_keys = list(dict.fromkeys(_edge_key(v, keys_by_concept, enclosing) for v in f_vars))
        if any(f is kept for kept in filters):
            names = set()
            primitive_names(f, names)
            f_keys.extend(("value", name) for name in sorted(names))
        for key in f_keys:
            groups.add(key)
        for key in f_keys[1:]:
            groups.union(f_keys[0], key)


def _relationship_call_concepts(node, found, visited):
    """The keyword-argument concepts and node sets of the relationship calls under ``node`` (into ``found``)."""
    if node is None or id(node) in visited:
        return
    visited.add(id(node))
    if isinstance(node, RelationshipCall):
        for v in (_opt(node.rel, "kwargs") or {}).values():
            if isinstance(v, _VARIABLES):
                found.append(v)
        # By identity: comparing language objects with == builds an expression.
        found.extend(v for v in graph_node_sets(node.rel) if not any(v is seen for seen in found))
        for a in node.args:
            _relationship_call_concepts(a, found, visited)
    if isinstance(node, _VARIABLES):
        return
    for name in ("expr", "left", "right"):
        _relationship_call_concepts(_opt(node, name), found, visited)
    for name in ("exprs", "args"):
        for item in _opt(node, name) or []:
            if not isinstance(item, list):
                _relationship_call_concepts(item, found, visited)


def _path_traversals_in(node, found, visited):
    """The walks the nodes under ``node`` read (into ``found``, returned)."""
    if node is None or id(node) in visited:
        return found
    visited.add(id(node))
    traversal = _opt(node, "traversal")
    if traversal is not None:
        found.append(traversal)
    if isinstance(node, _VARIABLES):
        return found
    for name in ("expr", "left", "right", "concept_ref", "arg"):
        _path_traversals_in(_opt(node, name), found, visited)
    for name in ("exprs", "args", "children"):
        for item in _opt(node, name) or []:
            if not isinstance(item, list):
                _path_traversals_in(item, found, visited)
    return found


def _relate_walks_to_ends(groups, concepts_list, keys_by_concept):
    """Relate each walk to its start and end: it binds them to its own rows, so a condition on either
    (o.buyer == end) relates the walk."""
    for c in concepts_list:
        if _is_named(c, "PathTraversal"):
            args = _opt(c.pattern, "args") or ()
            ends = (args[0], args[2]) if len(args) == 3 else ()
        elif _is_named(c, "RpqPathResult"):
            end = _opt(c.query, "end")
            ends = (end,) if end is not None else ()
        else:
            continue
        walk_key = keys_by_concept.get(id(c))
        for end in ends:
            end_key = keys_by_concept.get(id(end))
            if walk_key is None or end_key is None:
                continue
            for key in (walk_key, end_key):
                groups.add(key)
            groups.union(walk_key, end_key)


def _base_concept_pairs(concepts_list):
    """Each source beside the concept it is a view of."""
    return [[c, _opt(c, "base_concept")] for c in concepts_list if _opt(c, "base_concept") is not None]


def _solution_value_groups(filters, projections):
    """The variables whose values the items read from one solution of a problem, a list per solution."""
    by_solution = {}
    for f in list(filters) + list(projections):
        _solution_values_in(f, by_solution, set())
    return list(by_solution.values())


def _solution_values_in(node, by_solution, visited):
    if node is None or id(node) in visited:
        return
    visited.add(id(node))
    if _is_named(node, "ProblemVariableValuesExpression"):
        by_solution.setdefault(id(node.sol_index), []).append(node.left)
    if isinstance(node, _VARIABLES):
        return
    for name in ("expr", "left", "right"):
        _solution_values_in(_opt(node, name), by_solution, visited)
    for name in ("exprs", "args"):
        for item in _opt(node, name) or []:
            if not isinstance(item, list):
                _solution_values_in(item, by_solution, visited)


def _relate_within(groups, variable_lists, keys_by_concept, group_key_set):
    """Relate the grouped keys of the variables of each list."""
    for variables in variable_lists:
        keys = [keys_by_concept.get(id(v)) for v in variables]
        keys = [k for k in keys if k in group_key_set]
        for key in keys[1:]:
            groups.union(keys[0], key)


def _groups_to_relate(groups, filters, projections, totals_apart):
    """The groups the query must relate to one another: those holding more than variables only the query's
    limit reads and totals standing apart. Variables only the limit reads (top(2, q.g, o.h) beside
    select(q.g, r.h, count(q))) stand beside the groups, each value once, as the compiler orders them."""
    limit_vars, other_vars = _OrderedVarSet(), _OrderedVarSet()
    for f in list(filters) + list(projections):
        extract_variables(f, limit_vars if _is_ungrouped_top(f) else other_vars)
    limit_only = _keys_of(limit_vars) - _keys_of(other_vars)
    return [members for members in groups if not members - limit_only <= totals_apart]


def _unrelated_sources_refusal(filters, projections, concepts_list, per_apart):
    """The refusal of a query whose sources nothing relates."""
    names = _unrelated_sources_named(concepts_list, filters, projections, _group_key)
    hint = "" if per_apart else _PER_BESIDE_OTHER_VALUES_HINT
    return "sovra: " + names + _CARTESIAN_ERROR_TAIL + hint + _prediction_hint(concepts_list)


def _unrelated_sources_named(concepts_list, filters, projections, group_key):
    """The query's sources as the refusal of unrelated ones lists them: each concept by its name, a set
    operation by its call; where a concept is read through several references, each reference as written
    (p, q; <first Person.ref()>, <second Person.ref()>)."""
    from kelvo_duckdb.written_forms import references_written, set_operations_in

    unions = {}
    set_operations_in(list(filters) + list(projections), unions, set())

    def _concept_of(c):
        return _opt(c.concept if isinstance(c, ConceptReference) else c, "_concept_name")

    sources = [_concept_of(c) for c in concepts_list]
    repeated = len(set(sources)) < len(sources)
    references = [c for c in concepts_list if repeated and isinstance(c, ConceptReference)
                  and _concept_of(c) not in unions]
    written = dict(zip(map(id, references), references_written(references)))

    def _display_name(c):
        if id(c) in written:
            return written[id(c)]
        if isinstance(c, ConceptReference):
            c = c.concept
        name = _opt(c, "_concept_name")
        if name in unions:
            return unions[name].written()  # a set operation's rows, as its call is written
        return name if name else group_key(c)

    return ", ".join(str(n) for n in dict.fromkeys(_display_name(c) for c in concepts_list))


_PER_BESIDE_OTHER_VALUES_HINT = (
    " Totals of each of them stand apart, each over its own rows, where the values of a per() total's "
    "variables among the select() items are its per() keys alone: select(q.g, r.h, count(q).per(q.g), "
    "sum(r.w).per(r.h)), not q.g beside count(q).per(q); select those keys, or the other values in a query "
    "of their own."
)


def _prediction_hint(concepts_list):
    """How to relate predictions to their entity, when the query holds a prediction companion."""
    for c in concepts_list:
        concept = c.concept if isinstance(c, ConceptReference) else c
        if not getattr(concept, "_kelvo_prediction_companion", False):
            continue
        for prop in (_opt(concept, "properties") or {}).values():
            source = _opt(prop, "target_concept_name")
            link = _opt(prop, "name")
            if not (getattr(prop, "is_concept_to_concept", False) and source and link == str(source).lower()):
                continue
            return (" Predictions are related to their entity through the relationship predict() returned "
                    "(preds): where(preds." + link + " == " + str(source) + "), or select preds." + link
                    + " beside them.")
    return ""
