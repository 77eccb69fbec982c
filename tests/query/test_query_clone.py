import warnings

import pytest

from kelvo_duckdb.compiler.ast_clone import clone_expression, clone_query
from kelvo_duckdb.expression import (
    FunctionCallExpression,
    NegatedExpression,
    PropertyReference,
)
from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import Query, QueryColumnReference
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("clone_tests", require_extension=False)
    yield m
    m.con.close()


@pytest.fixture
def person(model):
    p = model.Concept("Person", identify_by={"id": Integer})
    model.Property(f"{p} has {Integer:age}")
    model.Property(f"{p} has {String:name}")
    return p


def test_shared_subtrees_stay_shared_within_one_run(person):
    p = person.ref()
    cond = p.age > 3
    f1, f2 = cond & (p.age < 9), cond | (p.name == "x")
    memo = {}
    c1, c2 = clone_expression(f1, memo), clone_expression(f2, memo)
    assert c1.left is c2.left and c1.left is not cond
    assert clone_expression(f1).left is not clone_expression(f1).left
    # The copied reference keeps the concept and property objects.
    assert isinstance(c1.left.left, PropertyReference)
    assert c1.left.left.__dict__["prop_obj"] is cond.left.__dict__["prop_obj"]
    assert clone_expression(None, memo) is None


@pytest.mark.parametrize(
    "build,check",
    [
        (lambda x: agg.count(x), lambda c: not hasattr(c, "_over")),
        (lambda x: agg.count(1, 2, x), lambda c: c._over == [1, 2]),
        (lambda x: agg.string_join(x, sep=";"), lambda c: c._sep == ";"),
        (lambda x: agg.exists(x), lambda c: c.op == "!=" and c.left is c._agg),
        (lambda x: agg.not_exists(x), lambda c: c.op == "==" and c.right == 0),
        (lambda x: NegatedExpression(x > 1, strict_sql=True), lambda c: c.strict_sql),
        (lambda x: FunctionCallExpression("f", [[1, 2, 3], (4,)]),
         lambda c: c.args[0] == [1, 2, 3] and isinstance(c.args[1], tuple)),
        (lambda x: agg.rank(agg.desc(x)).per(x), lambda c: c.sort_keys[0].direction == "DESC"),
    ],
)
def test_node_shapes_survive_cloning(person, build, check):
    node = build(person.ref().age)
    copy = clone_expression(node)
    assert copy is not node and type(copy) is type(node)
    assert check(copy)


def test_top_limit_parameter_is_shared(person):
    k = Parameter("k")
    node = agg.top(k, person.ref().age)
    copy = clone_expression(node)
    assert copy.limit is k and copy.sort_keys is not node.sort_keys
    assert copy.grouping == [] and copy.grouping is not node.grouping


def test_leaves_come_back_unchanged(person, model):
    for leaf in (5, "s", True, person, Integer.ref("v"), [1, 2], model):
        assert clone_expression(leaf) is leaf


def test_clone_query_never_touches_the_source(person, model):
    p = person.ref()
    q = Query(model).where(p.age > 1).select(p.name)
    q._graph_ctes = {"cte": "x"}
    first = clone_query(q)
    second = clone_query(q)
    assert first.alias != second.alias != q.alias
    first.filters.pop()
    first._graph_ctes["extra"] = "y"
    first.filters.append(p.age < 0)
    assert len(q.filters) == 1 and q._graph_ctes == {"cte": "x"}
    assert not hasattr(first, "grouping") and not hasattr(first, "_is_rollup")


def test_two_column_references_share_one_query_copy(person, model):
    inner = Query(model).select(person.ref().age)
    q = Query(model).select(QueryColumnReference(inner, 0), QueryColumnReference(inner, 0))
    copy = clone_query(q)
    assert copy.projections[0].query is copy.projections[1].query is not inner
