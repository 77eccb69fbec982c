import numpy as np
import pytest

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.expression import ExistsExpression, FunctionCallExpression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

x = Integer.ref("x")
a = Integer.ref("a")
b = Integer.ref("b")


FAMILY = [
    ("count", "COUNT"), ("sum", "SUM"), ("min", "MIN"), ("max", "MAX"),
    ("avg", "AVG"), ("product", "PRODUCT"), ("stddev_samp", "STDDEV_SAMP"),
    ("median", "MEDIAN"), ("mode", "MODE"), ("entropy", "ENTROPY"),
    ("stddev_pop", "STDDEV_POP"), ("var_pop", "VAR_POP"), ("var_samp", "VAR_SAMP"),
    ("approx_count_distinct", "APPROX_COUNT_DISTINCT"),
]


@pytest.mark.parametrize("name,func", FAMILY)
def test_family_builds_aggregate_nodes(name, func):
    fn = getattr(agg, name)
    one = fn(x)
    assert isinstance(one, AggregateExpression)
    assert (one.func, one.arg, one._per, one._filters) == (func, x, [], [])
    assert not hasattr(one, "_over")

    lead = fn(a, b, x)
    assert lead.arg is x and lead._over == [a, b]
    assert fn(a, x)._over is not fn(a, x)._over


def test_count_without_argument_and_string_join_separator():
    node = agg.count()
    assert node.func == "COUNT" and node.arg is None and not hasattr(node, "_over")
    assert agg.string_join(x)._sep == ","
    joined = agg.string_join(a, x, sep=";")
    assert (joined.func, joined.arg, joined._over, joined._sep) == ("STRING_JOIN", x, [a], ";")
    assert agg.string_join(x, sep=None)._sep is None


@pytest.mark.parametrize("fn,op", [(agg.exists, "!="), (agg.not_exists, "==")])
def test_existence_nodes_share_their_count(fn, op):
    node = fn(x)
    assert isinstance(node, ExistsExpression)
    assert node.op == op and node.right == 0
    assert node._agg is node.left and node.left.func == "COUNT" and node.left.arg is x
    cond = x > 1
    assert node.where(cond) is node
    assert node.left._filters == [cond]


def test_per_builder_matches_postfix_grouping():
    built = agg.per(a, b).count(x)
    assert built.func == "COUNT" and built._per == [a, b] and not hasattr(built, "_over")
    assert agg.per(a).count().arg is None
    assert agg.per().sum(x)._per == []
    with pytest.raises(ValueError, match="per"):
        agg.per(None).count(x)


def test_grouping_functions_and_bare_concept_refusal():
    call = agg.grouping(a, b)
    assert isinstance(call, FunctionCallExpression)
    assert (call.func_name, call.args) == ("grouping", [a, b])
    assert agg.grouping_id().args == []


def test_sort_keys_and_ranking_nodes():
    k = agg.desc(x)
    assert (k.expr, k.direction) == (x, "DESC")
    assert repr(agg.asc(x)).endswith(" ASC")

    r = agg.rank(k, a)
    assert isinstance(r, agg.RankExpression)
    assert r.sort_keys == (k, a) and r.func == "rank" and r.grouping == []
    assert r.per(a) is r and r.per(b, a) is r
    assert r.grouping == [a, b, a]
    assert agg.rank().grouping is not agg.rank().grouping
    for name in ("dense_rank", "percent_rank", "cume_dist", "row_number"):
        assert getattr(agg, name)(x).func == name


@pytest.mark.parametrize(
    "build,cls,fields",
    [
        (lambda: agg.cumsum_asc(x, a), agg.CumsumExpression, {"arg": x, "sort_keys": (a,)}),
        (lambda: agg.cummax_asc(x, a), agg.CumulativeExpression, {"func": "max", "arg": x}),
        (lambda: agg.cummin_asc(x), agg.CumulativeExpression, {"func": "min", "sort_keys": ()}),
        (lambda: agg.sum_over(x), agg.WindowAggExpression, {"func": "sum", "arg": x}),
        (lambda: agg.count_over(), agg.WindowAggExpression, {"func": "count", "arg": None}),
        (lambda: agg.lag(x), agg.LagLeadExpression, {"offset": 1, "default": None, "sort_keys": ()}),
        (lambda: agg.lag(x, a, 2), agg.LagLeadExpression, {"offset": 1, "sort_keys": (a, 2)}),
        (lambda: agg.lead(x, a, offset=2, default=0), agg.LagLeadExpression,
         {"func": "lead", "offset": 2, "default": 0}),
        (lambda: agg.first_value(x, a), agg.ValueWindowExpression, {"func": "first_value", "index": None}),
        (lambda: agg.nth_value(x, 3, agg.desc(a)), agg.ValueWindowExpression, {"index": 3}),
    ],
)
def test_window_nodes(build, cls, fields):
    node = build()
    assert type(node) is cls and node.grouping == []
    for name, value in fields.items():
        assert getattr(node, name) == value if not hasattr(value, "__dict__") else getattr(node, name) is value
    with pytest.raises(NotImplementedError, match="window-broadcast aggregate's .where"):
        node.where(x > 1)


def test_rank_has_no_where():
    assert not hasattr(agg.rank(x), "where")


@pytest.mark.parametrize(
    "k,exc,message",
    [
        (2.5, TypeError, "require an integer (or Parameter) k, got 2.5"),
        ("3", TypeError, "got '3'"),
        (np.int64(3), TypeError, "got"),
        (True, TypeError, "got True"),
        (-1, ValueError, "non-negative k -- got -1."),
    ],
)
def test_top_refuses_bad_k(k, exc, message):
    with pytest.raises(exc) as info:
        agg.top(k, x)
    assert message in str(info.value)


def test_top_kinds_and_order_by():
    assert agg.top(0, x).limit == 0
    t = agg.top(3, x)
    assert (t.limit, t.sort_keys, t.kind, t.grouping) == (3, (x,), "top", [])
    assert t.per(a) is t and t.per(b).grouping == [a, b]
    lim = agg.limit(5, x)
    assert (lim.limit, lim.sort_keys, lim.kind) == (5, (x,), "top")
    assert agg.bottom(3, x).kind == "bottom"
    assert agg.top_distinct(3, x).kind == "top_distinct"
    assert agg.bottom_distinct(3, x).kind == "bottom_distinct"
    p = Parameter("k")
    assert agg.top(p, x).limit is p

    given = agg.asc(a)
    ordered = agg.order_by(x, agg.desc(b), given)
    assert ordered.limit is None
    assert [(k.expr, k.direction) for k in ordered.sort_keys] == [(x, "ASC"), (b, "DESC"), (a, "ASC")]
    assert ordered.sort_keys[2] is given
    with pytest.raises(ValueError, match=r"order_by\(\.\.\.\) cannot be combined with \.per"):
        ordered.per(a)


def test_public_names_resolve():
    assert isinstance(agg.PUBLIC_NAMES, tuple) and len(agg.PUBLIC_NAMES) == 45
    assert len(set(agg.PUBLIC_NAMES)) == 45
    assert agg.PUBLIC_NAMES[0] == "count" and agg.PUBLIC_NAMES[-1] == "approx_count_distinct"
    assert all(callable(getattr(agg, n)) for n in agg.PUBLIC_NAMES)
    assert "per" not in agg.PUBLIC_NAMES and agg.AggregateExpression is AggregateExpression
