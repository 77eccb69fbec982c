"""Query building: aliases, filters, projections, flags, indexing, active model,
case-when chains, pivot, define and require."""

import threading
import types

import pytest

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.expression import Expression, NegatedExpression
from kelvo_duckdb.query import (
    Query,
    QueryColumnReference,
    _CaseChain,
    get_active_model,
    next_ref_number,
    set_active_model,
)
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

NONE_MSG = (
    "{m}(...) received None where a Kelvo expression/column was expected -- check for a variable "
    "that was never assigned, or a typo'd attribute access that silently returned None."
)
MULTI_TOP_MSG = "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter"
INDEX_MSG = "query results can't be indexed positionally (query[0])"
MIXED_MSG = "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm"


@pytest.fixture
def w():
    from kelvo_duckdb.model import Model

    m = Model("query_builder", require_extension=False)
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    m.ref_counter = 0
    p = Person.ref("p")
    return types.SimpleNamespace(m=m, Person=Person, p=p)


# --- construction and aliases -------------------------------------------------------

@pytest.mark.parametrize("filters", [None, [], ()])
def test_empty_queries_take_the_next_alias(w, filters):
    q1 = Query(w.m, filters)
    q2 = Query(w.m, filters)
    assert (q1.filters, q1.projections) == ([], [])
    assert (q1.alias, q2.alias) == ("query_1", "query_2")
    next_ref_number(w.m)  # a concept reference or set operation in between
    assert Query(w.m).alias == "query_4"


def test_constructor_copies_filters_and_refusal_consumes_no_number(w):
    given = [w.p.age > 3]
    q = Query(w.m, given)
    given.append(w.p.age < 9)
    assert len(q.filters) == 1
    with pytest.raises(ValueError) as err:
        Query(w.m, [None])
    assert str(err.value) == NONE_MSG.format(m="where")
    assert w.m.ref_counter == 1


def test_counter_increments_atomically_across_threads(w):
    def build():
        for _ in range(200):
            Query(w.m)

    threads = [threading.Thread(target=build) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert w.m.ref_counter == 800


# --- builder calls ------------------------------------------------------------------

def test_where_select_accumulate_and_return_the_query(w):
    a, b = w.p.age > 3, w.p.age < 9
    q = w.m.where(a)
    assert q.where() is q and len(q.filters) == 1 and q.filters[0] is a
    assert q.where(b) is q
    assert [f is x for f, x in zip(q.filters, [a, b])] == [True, True]
    assert q.select(w.p.name).select(w.p.age) is q
    assert len(q.projections) == 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda q, p: q.select(None), NONE_MSG.format(m="select")),
        (lambda q, p: q.where(p.age > 1, None), NONE_MSG.format(m="where")),
        (lambda q, p: q.where(agg.asc(p.age)), "where(...) received a sort marker (asc(...)/desc())"),
        (lambda q, p: q.where(_distinct(p)), "where(...) received a distinct(...) expression"),
    ],
)
def test_builder_refusals(w, call, message):
    q = w.m.where(w.p.age > 0)
    with pytest.raises(ValueError) as err:
        call(q, w.p)
    assert str(err.value).startswith(message)
    assert len(q.filters) == 1 and q.projections == []


def _distinct(p):
    from kelvo_duckdb.expression import DistinctExpression

    return DistinctExpression([p.age])


def test_second_top_filter_is_refused_but_stays(w):
    q = w.m.where(agg.top(3, agg.desc(w.p.age)))
    with pytest.raises(ValueError) as err:
        q.where(agg.top(5, agg.desc(w.p.age)))
    assert str(err.value).startswith(MULTI_TOP_MSG)
    assert len(q.filters) == 2


def test_rollup_and_cross_join_flags(w):
    name = w.p.name
    q = w.m.select(name)
    assert not hasattr(q, "grouping")
    assert q.rollup(w.p.age, name).rollup(name) is q
    assert len(q.grouping) == 1 and q.grouping[0] is name and q._is_rollup is True
    assert q.rollup().grouping == []
    assert q.cross_join().cross_join() is q and q._allow_cross_join is True


@pytest.mark.parametrize("idx", [0, "name"])
def test_indexing_is_refused(w, idx):
    with pytest.raises(ValueError) as err:
        w.m.select(w.p.name)[idx]
    assert str(err.value).startswith(INDEX_MSG)


def test_query_identity_and_column_reference(w):
    q = w.m.select(w.p.name, w.p.age)
    assert q == q and q != w.m.select(w.p.name, w.p.age)
    r1, r2 = QueryColumnReference(q, 1), QueryColumnReference(q, 1)
    assert hash(r1) == hash(r2) and hash(r1) != hash(QueryColumnReference(q, 2))
    assert str(r1) == f"QueryCol({q.alias}, 1)"


# --- active model --------------------------------------------------------------------

def test_active_model_is_per_thread(w):
    set_active_model(w.m)
    seen = {}

    def other():
        try:
            get_active_model()
        except ValueError as exc:
            seen["error"] = str(exc)
        set_active_model("other-model")
        seen["after"] = get_active_model()

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == {"error": "No active Model defined. Initialize a Model first.", "after": "other-model"}
    assert get_active_model() is w.m
    set_active_model(None)
    with pytest.raises(ValueError, match="No active Model defined"):
        get_active_model()
    set_active_model(w.m)


# --- case-when chains ----------------------------------------------------------------

def _carrier_of(arm, value, filters):
    assert type(arm) is AggregateExpression and arm.func == "" and arm._per == []
    assert arm.arg is value
    assert len(arm._filters) == len(filters) and all(a is b for a, b in zip(arm._filters, filters))


def test_chain_arms_in_order(w):
    p = w.p
    name, age = p.name, p.age
    c1, c2, c3 = p.age > 1, p.age > 2, p.age > 3
    q1, q2, q3 = w.m.where(c1).select(name), w.m.where(c2).select(age), w.m.where(c3).select(p.pid)
    chain = q1 | q2 | 0
    assert isinstance(chain, _CaseChain) and len(chain.arms) == 3 and chain.arms[2] == 0
    _carrier_of(chain.arms[0], name, [c1])
    _carrier_of(chain.arms[1], age, [c2])
    ror = 0 | q1
    assert ror.arms[0] == 0 and ror.arms[1].arg is name
    assert len((q1 | q2 | q3).arms) == 3
    nested = q1 | (q2 | q3)
    assert len(nested.arms) == 2 and isinstance(nested.arms[1], _CaseChain)
    q4 = w.m.where(c1).select(p.age)
    assert len(((q1 | q2) | (q3 | q4)).arms) == 4
    assert not isinstance(p.age | q1, _CaseChain)


@pytest.mark.parametrize("build", [lambda m, p: m.where(p.age > 1).select(p.name, p.age), lambda m, p: m.where(p.age > 1)])
def test_chain_arm_must_select_one_value(w, build):
    with pytest.raises(ValueError) as err:
        build(w.m, w.p) | 0
    assert str(err.value) == "`|` case-when arms must select() exactly one value"


def test_chain_validation_of_aggregate_arms(w):
    p, m = w.p, w.m
    assert len((m.where(p.age > 1).select(agg.count(p)) | 0).arms) == 2
    assert len((m.where(p.age > 1).select(agg.count(p)) | m.where(p.age > 2).select(agg.sum(p.age))).arms) == 2
    assert len((m.where(p.age > 1).select(p.name) | m.where(p.age > 2).select(p.age)).arms) == 2
    with pytest.raises(ValueError) as err:
        m.where(p.age > 1).select(agg.count(p)) | m.where(p.age > 2).select(p.name)
    assert str(err.value).startswith(MIXED_MSG)


def test_chain_carrier_skips_aggregate_constructor_checks(w):
    # A query over one column as a carrier's value is kept as it is, not rewritten
    # to a set-operation column the way sum(<query>) would be.
    inner = w.m.select(w.p.age)
    arm = (w.m.where(w.p.age > 1).select(inner) | 0).arms[0]
    assert arm.arg is inner


# --- pivot ----------------------------------------------------------------------------

def test_pivot_builds_filtered_aggregates(w):
    p = w.p
    pid, name, age = p.pid, p.name, p.age
    q = w.m.select(pid)
    assert q.pivot(name, age, pid, [2023, 2024]) is q
    assert q.projections[0] is pid and q.projections[1] is name
    for proj, value in zip(q.projections[2:], [2023, 2024]):
        assert proj.alias_name == str(value)
        aggregate = proj.expr
        assert aggregate.func == "SUM" and aggregate.arg is pid
        (cond,) = aggregate._filters
        assert isinstance(cond, Expression) and cond.op == "=" and cond.left is age and cond.right == value


def test_pivot_with_mapping_list_index_and_count(w):
    p = w.p
    q = w.m.where(p.age > 0).pivot((p.name, p.age), p.name, p.pid, {"x": "colx", "y": "coly"}, agg_func="count")
    assert [getattr(x, "alias_name", None) for x in q.projections] == [None, None, "colx", "coly"]
    assert q.projections[2].expr.func == "COUNT"
    assert len(w.m.select().pivot(p.name, p.age, p.pid, []).projections) == 1


@pytest.mark.parametrize(
    "agg_func, message",
    [
        ("no_such_aggregate", "Unknown aggregate function no_such_aggregate"),
        ("rank", "pivot(agg_func='rank') must name an aggregate constructor"),
        ("Model", "pivot(agg_func='Model') must name an aggregate constructor"),
    ],
)
def test_pivot_refuses_non_aggregates_and_leaves_query(w, agg_func, message):
    q = w.m.select(w.p.pid)
    with pytest.raises(ValueError) as err:
        q.pivot(w.p.name, w.p.age, w.p.pid, [1], agg_func=agg_func)
    assert str(err.value).startswith(message)
    assert len(q.projections) == 1


def test_pivot_none_index_is_refused_by_select(w):
    q = w.m.select(w.p.pid)
    with pytest.raises(ValueError) as err:
        q.pivot([w.p.name, None], w.p.age, w.p.pid, [1])
    assert str(err.value) == NONE_MSG.format(m="select")
    assert len(q.projections) == 1


def test_names_other_modules_take_from_the_query_module():
    import inspect

    from kelvo_duckdb import query
    from kelvo_duckdb.union_query import UnionColumnReference, UnionQuery

    for name in (
        "Query", "QueryColumnReference", "get_active_model", "set_active_model", "_connection_lock",
        "post_process_results", "_needs_python_postprocess", "NegatedExpression", "_CaseChain", "_to_case_arm",
    ):
        assert hasattr(query, name), name
    assert query.UnionQuery is UnionQuery and query.UnionColumnReference is UnionColumnReference
    assert query.refuse_unwritable_distinct_limit is not None
    assert inspect.signature(query.Query.pivot).parameters["agg_func"].default == "sum"
    assert inspect.signature(query.Query.require).parameters["name"].kind is inspect.Parameter.KEYWORD_ONLY
    for method in (query.Query.to_df, query.Query.to_dict, query._road):
        assert inspect.signature(method).parameters["params"].default is None
    with pytest.raises(AttributeError):
        query.no_such_name
