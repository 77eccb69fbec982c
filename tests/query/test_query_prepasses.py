"""Pre-passes that only rewrite expression trees: alias collection, nested-query
inlining, stable CTE aliases, the semi-join rewrite, grouping keys and the
sort-key projections."""

import types

import pytest

from kelvo_duckdb.compiler import query_prepasses as qp
from kelvo_duckdb.expression import (
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
)
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import QueryColumnReference
from kelvo_duckdb.query_postprocess import _CaseChain, _to_case_arm
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from kelvo_duckdb.union_query import UnionColumnReference, UnionQuery


@pytest.fixture
def w():
    from kelvo_duckdb.model import Model

    m = Model("prepasses", require_extension=False)
    Order = m.Concept("Order")
    Customer = m.Concept("Customer")
    Order.amount = m.Property(f"{Order} has amount {Integer}")
    Order.cap = m.Property(f"{Order} has cap {Integer}")
    Order.status = m.Property(f"{Order} has status {String}")
    Order.customer = m.Property(f"{Order} placed by {Customer}")
    Customer.region = m.Property(f"{Customer} in region {String}")
    return types.SimpleNamespace(m=m, Order=Order, Customer=Customer)


def _ids(*objs):
    return {id(o) for o in objs}


# --- concept-alias collection ------------------------------------------------------


def test_alias_collection_by_identity(w):
    O, C = w.Order, w.Customer
    r1, r2 = O.ref(), O.ref()
    cases = [
        (None, set()),
        ([], set()),
        ([[O.amount], (O.cap, [C.region])], _ids(O, C)),
        ([O.amount > 1, O.cap, agg.sum(O.amount)], _ids(O)),
        ([r1.amount, r2.amount], _ids(r1, r2)),
        (agg.count(r1).per(C).where(r2.amount > 1), _ids(r1, C, r2)),
        (agg.rank(agg.desc(r1.amount)).per(C.region), _ids(r1, C)),
        (_CaseChain([_to_case_arm(w.m.where(r2.cap > 1).select(r2.amount)), 0]), _ids(r2)),
        (FunctionCallExpression("abs", [NegatedExpression(r1.amount > 2)]), _ids(r1)),
        (Expression(r1.amount, "in", w.m.select(r2.amount)), _ids(r1)),  # a query object adds nothing
    ]
    for node, expected in cases:
        out = set()
        qp.collect_concept_aliases(node, out)
        assert out == expected, node


def test_alias_collection_skips_subclasses_and_propertyless_references(w):
    from kelvo_duckdb.concept_helpers import ConceptReference
    from kelvo_duckdb.expression import PropertyReference

    class PathNodeRef(ConceptReference):
        pass

    out = set()
    qp.collect_concept_aliases(
        [PathNodeRef(w.Order, "n"), PropertyReference(None, "x", w.Order.properties["amount"])], out
    )
    assert out == set()


def test_column_references_descend_only_when_asked(w):
    O, C = w.Order, w.Customer
    o = O.ref()
    inner = w.m.where(o.amount > 1).select(C.region)
    member = w.m.where(O.cap > 1).select(O.amount)
    u = UnionQuery([member])
    u.projections = [C]
    for node, deep in [
        (QueryColumnReference(inner, 0), _ids(o, C)),
        (UnionColumnReference(u, 0), _ids(O, C)),
    ]:
        out = set()
        qp.collect_concept_aliases(node, out)
        assert out == deep
        out = set()
        qp.collect_concept_aliases(node, out, descend_into_queries=False)
        assert out == set()


def test_self_referencing_query_is_refused_not_walked_forever(w):
    q = w.m.where(w.Order.amount > 1).select(w.Order.amount)
    q.filters.append(Expression(w.Order.amount, "=", QueryColumnReference(q, 0)))
    with pytest.raises(ValueError, match="refers to itself"):
        qp.collect_concept_aliases_from_query(q, set())
    # Two references to one query are not a cycle.
    other = w.m.select(w.Order.amount)
    shared = [QueryColumnReference(other, 0), QueryColumnReference(other, 0)]
    out = set()
    qp.collect_concept_aliases(shared, out)
    assert out == _ids(w.Order)


# --- nested-query inlining -----------------------------------------------------------


def test_inlining_flattens_depth_first_with_fresh_copies(w):
    O = w.Order
    r = O.ref()
    shared = r.amount > 5
    innermost = w.m.where(O.status == "x")
    nested = w.m.where(shared, innermost, shared & (O.cap > 1)).select(O.amount)
    empty = w.m.select(O.cap)
    keep_union = UnionQuery([w.m.select(O.amount)])
    negated = NegatedExpression(O.amount > 0)
    first = O.amount > 1
    # The outer query reads r too, so the nested query binds no variable of its own: plain copies.
    q = w.m.where(first, nested, empty, keep_union, negated, nested).select(r.cap)

    qp.inline_nested_queries(q)
    f = q.filters
    assert len(f) == 9
    assert f[0] is first and f[4] is keep_union and f[5] is negated
    # Nested query flattened first, then copied twice with separate memos.
    assert nested.filters[1] is not innermost and nested.filters[1].op == "="
    copy1, copy2 = f[1:4], f[6:9]
    for copy in (copy1, copy2):
        assert copy[0].op == ">" and copy[0] is not shared
        assert copy[2].left is copy[0]  # shared within one nested query's filters
        assert copy[0].left.concept_ref is not r and str(copy[0].left.concept_ref.alias) == str(r.alias)
    assert copy1[0] is not copy2[0]


def test_inlining_keeps_an_equal_new_list_and_handles_unions(w):
    a = w.Order.amount > 1
    q = w.m.where(a)
    old = q.filters
    qp.inline_nested_queries(q)
    assert q.filters is not old and q.filters == [a] and q.filters[0] is a

    member = w.m.where(w.m.where(a)).select(w.Order.cap)
    u = UnionQuery([member])
    qp.inline_nested_queries(u)
    assert member.filters[0] is not a and member.filters[0].op == ">"


@pytest.mark.parametrize(
    "build, wrapped",
    [
        # A variable only the nested query mentions is bound inside it: an existence test.
        (lambda O, r, m: m.where(m.where(r.amount > 5, r.customer == O.customer)).select(O.cap), True),
        (lambda O, r, m: m.where(m.where(r.amount > 5)), True),
        # Every variable is the outer query's too (copies of r share its alias): plain conditions.
        (lambda O, r, m: m.where(m.where(r.amount > 5)).select(r.cap), False),
        (lambda O, r, m: m.where(O.cap > 1, m.where(O.amount > 5)), False),
        # Aggregates cannot stand inside the test: plain conditions.
        (lambda O, r, m: m.where(m.where(agg.count(r).per(O) > 1)).select(O.cap), False),
    ],
)
def test_inlining_binds_a_nested_query_s_own_variables_inside_it(w, build, wrapped):
    q = build(w.Order, w.Order.ref(), w.m)
    outer, conditions = len(q.filters) - 1, list(q.filters[-1].filters)
    qp.inline_nested_queries(q)
    last = q.filters[-1]
    if wrapped:
        assert len(q.filters) == outer + 1
        assert isinstance(last, NegatedExpression) and isinstance(last.expr, NegatedExpression)
        assert last.strict_sql and last.expr.strict_sql
    else:
        copies = q.filters[outer:]
        assert [type(c) for c in copies] == [type(c) for c in conditions]
        assert all(c is not o for c, o in zip(copies, conditions))


def test_inlining_refuses_a_query_nested_in_itself(w):
    q = w.m.where(w.Order.amount > 1)
    inner = w.m.where(q)
    q.filters.append(inner)
    before = list(q.filters)
    with pytest.raises(ValueError, match="refers to itself"):
        qp.inline_nested_queries(q)
    assert q.filters == before


# --- stable CTE aliases --------------------------------------------------------------


def _embedded(w, threshold=5):
    o = w.Order.ref()
    return w.m.where(o.amount > threshold).select(o.cap)


def test_stable_alias_first_claimant_wins_per_namespace(w):
    first, second, other = _embedded(w), _embedded(w), _embedded(w, 6)
    assert "_cte_alias_registry" not in w.m.__dict__
    assert qp._stable_cte_alias(w.m, first) == first.alias
    assert qp._stable_cte_alias(w.m, second) == first.alias != second.alias
    assert qp._stable_cte_alias(w.m, first) == first.alias
    assert qp._stable_cte_alias(w.m, other) == other.alias
    assert qp._stable_cte_alias(w.m, second, namespace="to_concept") == second.alias
    assert len(w.m.__dict__["_cte_alias_registry"]) == 3


def test_stable_alias_none_without_text_alias_or_serialisation(w):
    from kelvo_duckdb.concept_helpers import CallableString

    no_alias = _embedded(w)
    no_alias.alias = None
    assert qp._stable_cte_alias(w.m, no_alias) is None
    disconnected = w.m.select(w.Order.amount, w.Customer.region)  # nothing relates them
    assert qp._stable_cte_alias(w.m, disconnected) is None
    assert "_cte_alias_registry" not in w.m.__dict__

    sub = _embedded(w)
    sub.alias = CallableString("query_custom", None)
    result = qp._stable_cte_alias(w.m, sub)
    assert type(result) is str and result == "query_custom"


# --- semi-join rewrite ---------------------------------------------------------------


def test_semijoin_worked_example(w):
    O = w.Order
    threshold = agg.count(O).per(O.customer) > 5
    plain = O.amount > 100
    projection = agg.sum(O.amount)
    q = w.m.where(threshold, plain).select(projection)
    counter = w.m.ref_counter

    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    membership, kept = q.filters
    assert kept is plain and q.projections == [projection]
    key = threshold.left._per[0]
    assert type(membership) is Expression and membership.op == "=" and membership.left is key
    assert type(membership.right) is UnionColumnReference and membership.right.idx == 0
    uq = membership.right.union_query
    (nested,) = uq.queries
    assert nested.filters == [threshold, plain] and nested.projections == [key]
    assert nested.filters[0] is threshold and nested.projections[0] is key
    assert w.m.ref_counter == counter + 2


def _semijoin_case(w, shape):
    O, C = w.Order, w.Customer
    per = agg.count(O).per(O.customer)
    shapes = {
        "aggregate on the right": ([O.cap < per], [agg.sum(O.amount)], True),
        "not-equal": ([per != 2], [agg.sum(O.amount)], True),
        "language equality": ([per == 2], [agg.sum(O.amount)], True),
        "group key projected": ([per > 5], [agg.sum(O.amount), O.customer], False),
        "grouped projection": ([per > 5], [agg.sum(O.amount).per(O.customer)], False),
        "ratio projection": ([per > 5], [agg.sum(O.amount) / agg.count(O)], False),
        "property projection": ([per > 5], [O.amount], False),
        "fallback, distinct, alias, literal, None": (
            [per > 5],
            [agg.sum(O.amount) | 0, DistinctExpression([agg.count(O)]), agg.avg(O.cap).alias("a"), 7],
            True,
        ),
        "no projections": ([per > 5], [], True),
        "two keys": ([agg.count(O).per(O.customer, O.status) > 5], [agg.sum(O.amount)], False),
        "two aggregates": ([per > agg.count(O)], [agg.sum(O.amount)], False),
        "exists": ([agg.exists(O).per(O.customer)], [agg.sum(O.amount)], False),
        "inside or": ([(per > 5) | (O.cap > 1)], [agg.sum(O.amount)], False),
        "negated": ([NegatedExpression(per > 5)], [agg.sum(O.amount)], False),
        "key on another alias": ([agg.count(O).per(C) > 5, O.customer == C], [agg.sum(O.amount)], True),
        "threshold on a third alias": ([per > C.region], [agg.sum(O.amount)], False),
        # The rows the groups are counted over reach the customer too: the sibling goes along.
        "sibling reaching outside": ([per > 5, O.customer == C], [agg.sum(O.amount)], True),
    }
    filters, projections, rewritten = shapes[shape]
    q = w.m.where(*filters).select(*projections)
    if shape.endswith("None"):
        q.projections.append(None)  # the builder refuses None; the pass accepts it
    return q, rewritten


@pytest.mark.parametrize(
    "shape",
    [
        "aggregate on the right", "not-equal", "language equality", "group key projected",
        "grouped projection", "ratio projection", "property projection",
        "fallback, distinct, alias, literal, None", "no projections", "two keys", "two aggregates",
        "exists", "inside or", "negated", "key on another alias", "threshold on a third alias",
        "sibling reaching outside",
    ],
)
def test_semijoin_shapes(w, shape):
    q, rewritten = _semijoin_case(w, shape)
    old_filters = q.filters
    old_items = list(old_filters)
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    if rewritten:
        assert q.filters is not old_filters and len(q.filters) == len(old_items)
        assert type(q.filters[0].right) is UnionColumnReference
        moved = q.filters[0].right.union_query.queries[0].filters[0]
        assert moved is old_items[0]  # operands and operator travel as written
    else:
        assert q.filters is old_filters and q.filters == old_items


def test_semijoin_siblings_travel_only_within_the_alias_set(w):
    O, C = w.Order, w.Customer
    t1 = agg.count(O).per(O.customer) > 5
    t2 = agg.sum(O.amount).per(O.customer) < 900
    on_customer = C.region == "west"
    no_alias = Expression(1, "<", 2)
    q = w.m.where(t1, t2, on_customer, no_alias).select(agg.sum(O.amount))
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    n1 = q.filters[0].right.union_query.queries[0]
    n2 = q.filters[1].right.union_query.queries[0]
    assert n1.filters == [t1, t2] and n2.filters == [t2, t1]
    assert q.filters[2] is on_customer and q.filters[3] is no_alias


def test_semijoin_without_any_alias_and_shared_leaf(w):
    p = agg.count(Parameter("x")).per(Parameter("y")) > 1
    q = w.m.where(p, p).select(agg.count(Parameter("z")))
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    for f in q.filters:
        assert f.right.union_query.queries[0].filters == [p]


def test_semijoin_rebuilds_conjunctions_left_associated(w):
    O = w.Order
    a, c = O.cap > 1, O.status == "x"
    t = agg.count(O).per(O.customer) > 5
    right_chain = Expression(a, "&", Expression(t, "&", c))
    joined = Expression(t, "&", a)
    untouched = Expression(a, "&", Expression(c, "&", a))
    q = w.m.where(right_chain, joined).select(agg.sum(O.amount))
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q)
    first, second = q.filters
    assert first.op == "&" and first.right is c and first.left.left is a
    assert first.left.right.op == "=" and second.right is a and second.left.op == "="

    q2 = w.m.where(untouched).select(agg.sum(O.amount))
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(q2)
    assert q2.filters[0] is untouched


def test_semijoin_on_union_members(w):
    O = w.Order
    good = w.m.where(agg.count(O).per(O.customer) > 5).select(agg.sum(O.amount))
    bad = w.m.where(agg.count(O).per(O.customer) > 5).select(O.customer, agg.sum(O.amount))
    u = UnionQuery([good, bad])
    u.projections = [O.customer]
    bad_filters = bad.filters
    qp.rewrite_where_only_per_aggregate_filters_as_semijoin(u)
    assert type(good.filters[0].right) is UnionColumnReference
    assert bad.filters is bad_filters


# --- grouping-key injection ----------------------------------------------------------


def _group_case(w, name):
    O, C = w.Order, w.Customer
    col, other = O.status, O.cap
    count = agg.count(O)
    aliased = other.alias("c")
    cases = {
        "aggregates only": ([count, agg.sum(O.amount)], None),
        "plain and aggregate": ([col, count], [col]),
        "aliased second column": ([col, aliased, count], [col, aliased]),
        "same column twice": ([col, count, col], [col, col]),
        "windows only": ([col, agg.rank(agg.desc(other))], None),
        "aggregate inside window": ([col, agg.sum_over(agg.count(O))], [col]),
        "aggregates and literals": ([count, 5, "x"], None),
        "aggregate arithmetic": ([col, count + 100], [col]),
        "aggregate and column arithmetic": ([col, count + other], [col, other]),
        "default fallback": ([col, _CaseChain([_to_case_arm(w.m.select(count)), 0])], [col]),
        "literal-default chain": ([_CaseChain([_to_case_arm(w.m.select(col)), 0]), count], None),
        "carrier chain": (
            [_CaseChain([_to_case_arm(w.m.select(col)), _to_case_arm(w.m.select(other))]), count],
            "first",
        ),
        "distinct": ([DistinctExpression([col, count])], [col]),
        "concept": ([O, count], [O]),
        "reference": ([O.ref(), count], "first"),
        # A parameter is one value for the run, as a literal is: no key of the groups.
        "parameter": ([Parameter("p"), count], None),
        "parameter in arithmetic": ([col, count * Parameter("p") + 1], [col]),
        "per-group aggregate": ([col, agg.count(O).per(C)], [col]),
        "exists": ([col, agg.exists(O)], [col]),
        "conditional call": ([FunctionCallExpression("if", [count > 1, count, agg.sum(O.amount)])], None),
    }
    projections, expected = cases[name]
    return w.m.select(*projections), expected


@pytest.mark.parametrize(
    "name",
    [
        "aggregates only", "plain and aggregate", "aliased second column", "same column twice",
        "windows only", "aggregate inside window", "aggregates and literals", "aggregate arithmetic",
        "aggregate and column arithmetic",
        "default fallback", "literal-default chain", "carrier chain", "distinct", "concept",
        "reference", "parameter", "parameter in arithmetic", "per-group aggregate", "exists", "conditional call",
    ],
)
def test_group_keys(w, name):
    q, expected = _group_case(w, name)
    concepts_before = dict(w.m._concepts)
    props_before = dict(w.Order.properties)
    qp.auto_inject_group_keys(q)
    if expected is None:
        assert not hasattr(q, "grouping")
        return
    grouping = q.grouping
    if isinstance(expected, str):
        assert len(grouping) == 1 and grouping[0] is q.projections[0]
    else:
        assert len(grouping) == len(expected) and all(g is e for g, e in zip(grouping, expected))
    assert dict(w.m._concepts) == concepts_before and dict(w.Order.properties) == props_before


def test_group_keys_respect_existing_grouping_and_empty_rollup(w):
    O = w.Order
    q = w.m.select(O.status, O.cap, agg.count(O))
    q.grouping = [O.status]
    qp.auto_inject_group_keys(q)
    assert q.grouping == [O.status]

    r = w.m.select(O.status, agg.count(O)).rollup()
    qp.auto_inject_group_keys(r)
    assert r.grouping == [r.projections[0]] and r._is_rollup is True

    filtered = w.m.where(agg.count(O) > 1).select(O.status)
    qp.auto_inject_group_keys(filtered)
    assert not hasattr(filtered, "grouping")


def test_group_keys_per_union_member(w):
    O = w.Order
    a = w.m.select(O.status, agg.count(O))
    b = w.m.select(agg.count(O))
    u = UnionQuery([a, UnionQuery([b])])
    qp.auto_inject_group_keys(u)
    assert a.grouping == [a.projections[0]] and not hasattr(b, "grouping")
    assert not hasattr(u, "grouping")


# --- top sort-key aggregate materialisation -----------------------------------------


def test_top_sort_key_aggregates_are_projected(w):
    O = w.Order
    count = agg.count(O).per(O.customer)
    top = agg.top(1, agg.desc(count))
    q = w.m.where(top).select(O.customer, O.status)
    qp.materialize_ungrouped_top_sort_key_aggregates(q)
    added = q.projections[2]
    assert len(q.projections) == 3 and added.alias_name == "__issue84_agg_2" and added.expr is count
    assert top.sort_keys[0].expr is count

    qp.materialize_ungrouped_top_sort_key_aggregates(q)
    assert [p.alias_name for p in q.projections[3:]] == ["__issue84_agg_3"]


def test_top_sort_keys_numbering_and_shapes(w):
    O = w.Order
    s, c = agg.sum(O.amount), agg.count(O)
    quotient = s / c
    bare = agg.count(O.cap)
    q = w.m.where(agg.top(3, agg.desc(quotient), agg.asc(O.cap), bare)).select(s)
    qp.materialize_ungrouped_top_sort_key_aggregates(q)
    assert [(p.alias_name, p.expr) for p in q.projections[1:]] == [
        ("__issue84_agg_1", quotient),
        ("__issue84_agg_2", bare),
    ]


@pytest.mark.parametrize(
    "build",
    [
        lambda O, m: m.where(agg.top(1, agg.desc(agg.count(O))).per(O.status)).select(O.status),
        lambda O, m: m.where(agg.top(1, agg.desc(O.amount))).select(O.status),
        lambda O, m: m.select(agg.rank(agg.desc(agg.count(O)))),
        lambda O, m: m.where(
            agg.top(1, agg.desc(_CaseChain([_to_case_arm(m.select(agg.count(O))), 0])))
        ).select(O.status),
        lambda O, m: m.where(O.amount > 1).select(O.status),
    ],
    ids=["grouped top", "plain sort key", "rank projection", "aggregate only in case arm", "no top"],
)
def test_top_sort_keys_left_alone(w, build):
    q = build(w.Order, w.m)
    before = list(q.projections)
    qp.materialize_ungrouped_top_sort_key_aggregates(q)
    assert q.projections == before


def test_top_sort_keys_first_ungrouped_filter_and_union_members(w):
    O = w.Order
    grouped = agg.top(1, agg.desc(agg.count(O))).per(O.status)
    first = agg.top(2, agg.desc(agg.sum(O.amount)))
    second = agg.top(2, agg.desc(agg.avg(O.amount)))
    member = w.m.select(O.status, O.cap)
    member.filters = [grouped, first, second]  # the builder refuses several top-k filters
    other = w.m.where(agg.top(1, agg.desc(agg.count(O)))).select(O.status)
    u = UnionQuery([member, other])
    qp.materialize_ungrouped_top_sort_key_aggregates(u)
    assert member.projections[2].alias_name == "__issue84_agg_2"
    assert member.projections[2].expr is first.sort_keys[0].expr and len(member.projections) == 3
    assert other.projections[1].alias_name == "__issue84_agg_1"
    assert u.projections == []


def test_contains_aggregate_ends_on_cycles(w):
    a = Expression(1, "+", 2)
    b = Expression(a, "-", 3)
    a.left = b
    assert qp._contains_aggregate(a) is False
    b.right = agg.count(w.Order)
    assert qp._contains_aggregate(a) is True


# --- sort and group key projections --------------------------------------------------


def _names(q, start):
    return [(p.alias_name, p.expr) for p in q.projections[start:]]


def test_sort_and_group_keys_of_a_rank(w):
    O = w.Order
    rank = agg.rank(agg.desc(O.amount), O.cap).per(O.status)
    q = w.m.select(O.customer, rank.alias("r"), 5, 6, 7)
    qp.inject_sort_and_group_keys(q)
    assert _names(q, 5) == [
        ("__sort_key_0", rank.sort_keys[0].expr),
        ("__sort_key_1", rank.sort_keys[1]),
        ("__group_key_2", O.status),
    ]
    assert q.projections[5].expr is rank.sort_keys[0].expr
    qp.inject_sort_and_group_keys(q)
    assert [p.alias_name for p in q.projections[8:]] == ["__sort_key_0", "__sort_key_1", "__group_key_2"]


def test_sort_and_group_key_choice(w):
    O = w.Order
    top = agg.top(2, agg.desc(O.amount))
    empty_sort = agg.top(2)
    empty_sort.grouping.extend([O.status, O.cap])
    early = agg.rank(agg.asc(O.cap))
    late = agg.dense_rank(agg.desc(O.amount))

    q = w.m.where(top).select(O.status)
    qp.inject_sort_and_group_keys(q)
    assert _names(q, 1) == [("__sort_key_0", top.sort_keys[0].expr)]

    q = w.m.where(empty_sort).select(O.status)
    qp.inject_sort_and_group_keys(q)
    assert _names(q, 1) == [("__group_key_0", O.status), ("__group_key_1", O.cap)]

    q = w.m.where(top).select(early, late)
    qp.inject_sort_and_group_keys(q)
    assert _names(q, 2) == [("__sort_key_0", late.sort_keys[0].expr)]

    nested = w.m.select(early + 1)
    misplaced = w.m.where(O.amount > 1).select(O.status)
    misplaced.projections.append(top)
    for q in (nested, misplaced):
        before = len(q.projections)
        qp.inject_sort_and_group_keys(q)
        assert len(q.projections) == before


def test_sort_keys_per_union_member(w):
    O = w.Order
    a = w.m.where(agg.top(1, agg.desc(O.amount))).select(O.status)
    b = w.m.select(agg.rank(agg.desc(O.cap)), O.status)
    u = UnionQuery([a, b])
    qp.inject_sort_and_group_keys(u)
    assert [p.alias_name for p in a.projections[1:]] == ["__sort_key_0"]
    assert [p.alias_name for p in b.projections[2:]] == ["__sort_key_0"]
    assert u.projections == []
