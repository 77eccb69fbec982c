"""to_sql, the compiler-driver road, set operations used as filters (fan-out and
count/sum recombination) and grouping-error rewording."""

import types

import duckdb
import pytest

from kelvo_duckdb.compiler.main import compile_query
from kelvo_duckdb.expression import Expression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import (
    _augment_group_by_error,
    _build_union_filter_recombination,
    _collect_aggregates,
    _OrderedVarSetLike,
    _window_form_hint,
)
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, PrimitiveReference, String
from kelvo_duckdb.union_query import UnionQuery

NESTED_MSG = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of that "
    "set operation's OWN members is itself another set operation"
)
AGG_MSG = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is "
    "only supported for a single count()/sum() over a raw primitive column"
)


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("query_sql")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    m.con.execute(
        "INSERT INTO person (pid, age, name) VALUES (1, 30, 'ann'), (2, 40, 'bob'), (3, 50, 'cy'), (4, 40, 'dee')"
    )
    p = Person.ref("p")
    return types.SimpleNamespace(
        m=m, p=p, x=PrimitiveReference(Integer, "x"), g=PrimitiveReference(String, "g")
    )


def _set_filter(w, op="UNION"):
    p = w.p
    return UnionQuery([w.m.where(p.age < 45), w.m.where(p.age > 35)], op)


# --- to_sql and the compiler-driver road ----------------------------------------------------

def test_to_sql_is_the_driver_text(w):
    q = w.m.where(w.p.age > 35).select(w.p.name)
    assert q.to_sql() == compile_query(q, for_sql_text=True)
    got = sorted(w.m.con.execute(q.to_sql()).fetchall())
    assert got == sorted(w.m.con.execute("SELECT name FROM person WHERE age > 35").fetchall()) == [
        ("bob",), ("cy",), ("dee",)
    ]


@pytest.mark.parametrize("k", [0, 40, 60])
def test_to_sql_of_a_parameterised_query_has_named_placeholders(w, k):
    sql = w.m.where(w.p.age > Parameter("k")).select(w.p.name).to_sql()
    # The statement takes the value by its name (DuckDB refuses a name it does not take).
    got = sorted(w.m.con.execute(sql, {"k": k}).fetchall())
    assert got == sorted(w.m.con.execute("SELECT name FROM person WHERE age > $k", {"k": k}).fetchall())
    assert len(got) == {0: 4, 40: 1, 60: 0}[k]


def test_compiler_driver_road_gives_the_same_rows(w):
    q = w.m.where(w.p.age > 35).select(w.p.name, w.p.age)
    by_extension = q.to_df().sort_values("name").reset_index(drop=True)
    w.m.use_cpp_compiler = False
    by_driver = w.m.where(w.p.age > 35).select(w.p.name, w.p.age).to_df().sort_values("name").reset_index(drop=True)
    assert by_driver.equals(by_extension)
    empty = w.m.where(w.p.age > 100).select(w.p.name, w.p.age).to_df()
    assert empty.empty and list(empty.columns) == ["name", "age"]


def test_parameterised_road_drops_auxiliary_columns(w):
    df = w.m.where(w.p.age > Parameter("k")).select(w.p.name, w.p.age.alias("__a")).to_df(params={"k": 45})
    assert list(df.columns) == ["name"] and df["name"].tolist() == ["cy"]


# --- fan-out ---------------------------------------------------------------------------------

def test_fan_out_branches(w):
    p = w.p
    c1, c2 = p.age > 0, p.pid > 0
    a, b = p.age < 45, p.age > 35
    qa, qb = w.m.where(a), w.m.where(b)
    qa.select(p.pid)
    second = UnionQuery([w.m.where(p.pid > 1)], "EXCEPT")
    q = w.m.where(c1, UnionQuery([qa, qb], "INTERSECT"), c2, second).select(p.name)
    uq = _build_union_filter_recombination(q)
    assert uq.set_op == "INTERSECT" and len(uq.queries) == 2
    first, other = uq.queries
    assert first.filters[-1] is a and other.filters[-1] is b
    assert [type(f).__name__ for f in first.filters] == ["Expression", "Expression", "UnionQuery", "Expression"]
    assert len(first.projections) == 1 and len(q.filters) == 4 and len(qa.filters) == 1
    assert _build_union_filter_recombination(w.m.where(c1).select(p.name)) is None


def test_fan_out_single_member_and_empty_member(w):
    q = w.m.where(w.p.age > 0, UnionQuery([w.m.where()])).select(w.p.name)
    (branch,) = _build_union_filter_recombination(q).queries
    assert len(branch.filters) == 1
    # The empty member adds no condition: the branch keeps only the outer filter.
    (only,) = branch.filters
    assert (type(only).__name__, only.op, only.right) == ("Expression", ">", 0)


@pytest.mark.parametrize("nested_first", [True, False])
def test_nested_set_operation_is_refused_on_both_roads(w, nested_first):
    p = w.p
    inner = UnionQuery([w.m.where(p.age > 1), w.m.where(p.age > 2)], "EXCEPT")
    members = [inner, w.m.where(p.age < 9)] if nested_first else [w.m.where(p.age < 9), inner]
    q = w.m.where(UnionQuery(members)).select(p.name)
    for run in (q.to_df, q.to_sql):
        with pytest.raises(NotImplementedError) as err:
            run()
        assert str(err.value).startswith(NESTED_MSG)


@pytest.mark.parametrize(
    "op, names",
    [("UNION", ["ann", "bob", "cy", "dee"]), ("INTERSECT", ["bob", "dee"]), ("EXCEPT", ["ann"])],
)
def test_set_filter_rows(w, op, names):
    q = w.m.where(_set_filter(w, op)).select(w.p.name)
    assert sorted(q.to_df()["name"]) == names
    assert sorted(r[0] for r in w.m.con.execute(q.to_sql()).fetchall()) == names


@pytest.mark.parametrize(
    "op, build, column, expected",
    [
        ("UNION", lambda x, g: agg.count(x), "count_val", [3]),
        ("INTERSECT", lambda x, g: agg.count(x), "count_val", [1]),
        ("UNION ALL", lambda x, g: agg.sum(x), "x", [240]),
        ("UNION", lambda x, g: agg.sum(x), "x", [120]),
    ],
)
def test_primitive_count_and_sum_recombination(w, op, build, column, expected):
    q = w.m.where(w.p.age(w.x), _set_filter(w, op)).select(build(w.x, w.g))
    df = q.to_df()
    assert list(df.columns) == [column] and df[column].tolist() == expected
    by_params = w.m.where(w.p.age(w.x), _set_filter(w, op)).select(build(w.x, w.g)).to_df(params={})
    assert by_params[column].tolist() == expected


def test_grouped_sum_and_widened_count(w):
    p, x, g = w.p, w.x, w.g
    q = w.m.where(p.age(x), p.name(g), _set_filter(w, "UNION ALL")).select(agg.sum(g, x))
    df = q.to_df().sort_values("g")
    assert list(df.columns) == ["g", "x"] and df.values.tolist() == [["ann", 30], ["bob", 80], ["cy", 50], ["dee", 80]]
    counted = w.m.where(p.age(x), p.name(g), _set_filter(w)).select(agg.count(g, x)).to_df()
    assert counted["count_val"].tolist() == [4]


@pytest.mark.parametrize(
    "build",
    [
        lambda w: agg.avg(w.x),
        lambda w: agg.count(),
        lambda w: agg.count(w.p),
        lambda w: agg.sum_over(w.x),
        lambda w: Expression(agg.count(w.x), "+", 1),
        lambda w: agg.rank(agg.desc(w.x)),
    ],
)
def test_other_aggregate_shapes_are_refused(w, build):
    q = w.m.where(w.p.age(w.x), _set_filter(w)).select(build(w))
    with pytest.raises(NotImplementedError) as err:
        q.to_df()
    assert str(err.value).startswith(AGG_MSG)
    with pytest.raises(NotImplementedError):
        w.m.where(w.p.age(w.x), _set_filter(w)).select(w.x, agg.count(w.x)).to_df()


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda w: agg.count(w.x).per(w.g), NotImplementedError, "count(...).per(...)/.where(...) over a union()"),
        (lambda w: agg.sum(w.x).where(w.x > 1), NotImplementedError, "sum(...).per(...)/.where(...) over a union()"),
        (lambda w: agg.sum(w.x, w.x), ValueError, "sum(...) over a union()/intersect()/except_() filter names the column(s) ['x']"),
    ],
)
def test_recombination_refuses_what_it_cannot_honour(w, build, error, message):
    q = w.m.where(w.p.age(w.x), w.p.name(w.g), _set_filter(w)).select(build(w))
    with pytest.raises(error) as err:
        q.to_df()
    assert str(err.value).startswith(message)


def test_recombination_quotes_spliced_names(w):
    odd = PrimitiveReference(Integer, "x y")
    q = w.m.where(w.p.age(odd), _set_filter(w, "UNION ALL")).select(agg.sum(odd))
    assert q.to_df()["x y"].tolist() == [240]


def test_members_keep_their_projections(w):
    qa = w.m.where(w.p.age < 45).select(w.p.name)
    w.m.where(w.p.age(w.x), UnionQuery([qa])).select(agg.count(w.x)).to_df()
    assert len(qa.projections) == 1


# --- grouping-error rewording -------------------------------------------------------------------

class _Err(Exception):
    pass


GROUP_ERR = 'column "nid" must appear in the GROUP BY clause or must be part of an aggregate function.'


@pytest.mark.parametrize(
    "build, hint",
    [
        (lambda p: [p.name, agg.count(p).per(p.age)], "count_over"),
        (lambda p: [agg.sum(p.age).per(p.name)], "sum_over"),
        (lambda p: [agg.min(p.age).per(p.name)], "min_over"),
        (lambda p: [agg.max(p.age).per(p.name)], "max_over"),
        (lambda p: [agg.avg(p.age).per(p.name)], "avg_over"),
        (lambda p: [p.pid, agg.sum(p.age).per(p.name), agg.count(p).per(p.name)], "sum_over"),
        (lambda p: [p.pid, agg.median(p.age).per(p.name), agg.count(p).per(p.name)], "count_over"),
        (lambda p: [Expression(agg.count(p).per(p.name), "+", 1)], "count_over"),
        (lambda p: [agg.count(p)], None),
        (lambda p: [agg.median(p.age).per(p.name)], None),
    ],
)
def test_window_form_hint(w, build, hint):
    q = w.m.select(*build(w.p))
    assert _window_form_hint(q) == hint
    exc = _Err(GROUP_ERR)
    out = _augment_group_by_error(q, exc)
    if hint is None:
        assert out is exc
    else:
        assert type(out) is _Err and out is not exc
        assert str(out).startswith(GROUP_ERR + "\n\nBoth of those suggestions come from SQL")
        assert str(out).endswith(f"\n    {hint}(...).per(...)   instead of   {hint[:-5]}(...).per(...)")


def test_other_errors_come_back_unchanged(w):
    q = w.m.select(agg.count(w.p).per(w.p.name))
    exc = duckdb.BinderException("something else")
    assert _augment_group_by_error(q, exc) is exc


def test_depth_limit_and_repeats(w):
    deep = agg.count(w.p).per(w.p.name)
    node = deep
    for _ in range(12):
        node = Expression(node, "+", 1)
    assert _window_form_hint(w.m.select(node)) == "count_over"
    assert _window_form_hint(w.m.select(Expression(node, "+", 1))) is None
    found = _OrderedVarSetLike()
    both = Expression(deep, "+", deep)
    _collect_aggregates(both, found)
    assert len(found) == 1
