"""Host-side sorting, ranking and top-k cuts of fetched records."""

import types

import pytest

from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query_postprocess import (
    _detect_rank_and_top,
    _needs_python_postprocess,
    post_process_results,
)
from kelvo_duckdb.std import aggregates as agg

X, Y, G = object(), object(), object()


def q(projections=(), filters=()):
    return types.SimpleNamespace(projections=list(projections), filters=list(filters))


def rows(*values, group=None):
    out = []
    for i, v in enumerate(values):
        r = {"id": i, "__sort_key_0": v}
        if group is not None:
            r["__group_key_1"] = group[i]
        out.append(r)
    return out


def test_detection_and_gate():
    r = agg.rank(agg.desc(X))
    t = agg.top(2, agg.desc(X))
    query = q([X, AliasedExpression(r, "r"), r], [t, X])
    rank_projs, tops = _detect_rank_and_top(query)
    assert rank_projs == [(r, "r"), (r, "rank_2")] and tops == [t]
    assert _needs_python_postprocess(query) and not _needs_python_postprocess(q([X], [X]))
    assert _detect_rank_and_top(object()) == ([], [])


def test_plain_query_keeps_order_and_drops_synthetic_keys():
    records = [{"a": 2, "__x": 1}, {"a": 1, "__y": 2}]
    assert post_process_results(q([X]), records) == [{"a": 2}, {"a": 1}]
    empty = []
    assert post_process_results(q([AliasedExpression(agg.rank(X), "r")]), empty) is empty


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: agg.rank(X), [1, 3, 5, None]),
        (lambda: agg.rank(agg.asc(X)), [1, 3, 5, None]),
        (lambda: agg.rank(agg.desc(X)), [5, 3, 1, None]),
    ],
)
def test_rank_sort_direction_with_nulls_last(make, expected):
    records = rows(3, None, 5, 1)
    out = post_process_results(q([AliasedExpression(make(), "r")]), records)
    assert [{0: 3, 1: None, 2: 5, 3: 1}[r["id"]] for r in out] == expected


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: agg.top(2, X), [5, 3]),
        (lambda: agg.top(2, agg.asc(X)), [1, 3]),
        (lambda: agg.top(2, agg.desc(X)), [5, 3]),
        (lambda: agg.bottom(2, X), [1, 3]),
        (lambda: agg.bottom(2, agg.asc(X)), [5, 3]),
        (lambda: agg.bottom(2, agg.desc(X)), [1, 3]),
    ],
)
def test_top_and_bottom_directions(build, expected):
    records = rows(3, None, 5, 1)
    out = post_process_results(q([X], [build()]), records)
    assert [{0: 3, 1: None, 2: 5, 3: 1}[r["id"]] for r in out] == expected
    assert all(not k.startswith("__") for r in out for k in r)


@pytest.mark.parametrize(
    "func, expected",
    [
        ("rank", [1, 1, 3, 4]),
        ("dense_rank", [1, 1, 2, 3]),
        ("row_number", [1, 2, 3, 4]),
        ("percent_rank", [0.0, 0.0, 2 / 3, 1.0]),
        ("cume_dist", [0.5, 0.5, 0.75, 1.0]),
    ],
)
def test_each_ranking_function_is_recomputed_by_its_own_rule(func, expected):
    expr = getattr(agg, func)(agg.desc(X))
    out = post_process_results(q([AliasedExpression(expr, "r")]), rows(5, 5, 3, 1))
    assert [r["r"] for r in out] == expected


def test_only_the_key_producing_rank_projection_is_recomputed():
    first = agg.rank(agg.desc(X))
    second = agg.dense_rank(agg.asc(Y))
    records = [dict(r, other=99) for r in rows(5, 5, 3)]
    query = q([AliasedExpression(first, "r"), AliasedExpression(second, "other")])
    out = post_process_results(query, records)
    assert [r["r"] for r in out] == [1, 1, 3] and [r["other"] for r in out] == [99, 99, 99]


def test_rank_partitions_restart():
    expr = agg.rank(agg.desc(X)).per(G)
    records = rows(5, 7, 3, 7, group=["a", "b", "a", "b"])
    out = post_process_results(q([AliasedExpression(expr, "r")]), records)
    assert [(r["id"], r["r"]) for r in out] == [(1, 1), (3, 1), (0, 1), (2, 2)]


def test_grouped_top_cut_is_contiguous_per_partition():
    top = agg.top(1, agg.desc(X)).per(G)
    records = rows(1, 9, 4, 3, group=["a", "b", "a", "b"])
    out = post_process_results(q([X], [top]), records)
    assert [r["id"] for r in out] == [1, 2]


def test_missing_group_key_means_no_cut_and_missing_sort_key_means_no_sort():
    top = agg.top(1, agg.desc(X)).per(G)
    assert [r["id"] for r in post_process_results(q([X], [top]), rows(1, 9, 4))] == [1, 2, 0]
    plain = [{"id": i} for i in range(4)]
    assert [r["id"] for r in post_process_results(q([X], [agg.top(2, X)]), plain)] == [0, 1]
    assert len(post_process_results(q([X], [agg.order_by(X)]), rows(3, 1, 2))) == 3


def test_ties_keep_sql_order_at_the_cut():
    out = post_process_results(q([X], [agg.top(1, agg.desc(X))]), rows(5, 5, 5))
    assert [r["id"] for r in out] == [0]


def test_top_cut_follows_the_top_filters_own_order_beside_a_rank():
    # The synthetic keys describe the rank (ascending); the SQL already ordered
    # the rows by the top filter (descending): the cut keeps that order.
    rank = agg.rank(agg.asc(Y))
    top = agg.top(2, agg.desc(X))
    records = rows(9, 1, 5)  # sort keys are the rank's
    out = post_process_results(q([AliasedExpression(rank, "r")], [top]), records)
    assert [r["id"] for r in out] == [0, 1]
    assert [r["r"] for r in out] == [3, 1]


def test_parameterised_limit_resolved_from_params_or_refused():
    top = agg.top(Parameter("k"), agg.desc(X))
    out = post_process_results(q([X], [top]), rows(1, 2, 3), {"k": 1})
    assert [r["id"] for r in out] == [2]
    with pytest.raises(ValueError) as err:
        post_process_results(q([X], [top]), rows(1, 2, 3))
    assert "limit is the query parameter 'k'" in str(err.value)
    with pytest.raises(ValueError, match="non-negative integer"):
        post_process_results(q([X], [top]), rows(1, 2, 3), {"k": "2"})


def test_mixed_value_kinds_raise_type_error():
    with pytest.raises(TypeError):
        post_process_results(q([X], [agg.top(2, X)]), rows(1, "a", 2))
