"""What an embedded query stands for where it is written, read by the extraction of embedded queries
(``query_prepasses.extract_union_ctes``) and the rule compiler.

Whether it is one value in place (a scalar sub-query), what an aggregate over it totals and when that
compiles in place, the names of the values selected over one, the refusal of per() keys over a
correlated one, and ``move_filters_into_embedded_queries``: an aggregate's own filters moved into the
query whose rows it aggregates.
"""

from __future__ import annotations

from kelvo_duckdb.expression import AliasedExpression, DistinctExpression
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.aggregate_expression import aggregates_in
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.compiler.main import _contains_aggregate_or_window
from kelvo_duckdb.compiler.prepass_walk import (
    _LITERALS, _any_operand, _column_name, _property_reference_class, _query_class,
)
from kelvo_duckdb.compiler.prepass_inline import _alias_text, _collect_aliases, _collect_from_query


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


# ---------------------------------------------------------------------------
# Embedded queries as values, and the totals over them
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
