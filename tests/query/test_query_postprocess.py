"""Host-side sorting, ranking and top-k cuts of fetched records."""

import json
import math
import types

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query_postprocess import (
    FIRST_KEY_SOURCE,
    _detect_rank_and_top,
    _needs_python_postprocess,
    _synthetic_key_source,
    post_process_frame,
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


# --- the DataFrame road: same answer as the record road ------------------------------

# id, first sort key, second sort key, group: ties, NULLs in every key, a NULL group.
CASE_ROWS = [
    (0, 5, "b", "x"), (1, None, "a", "y"), (2, 5, "a", "x"), (3, 3, None, None), (4, 7, "c", "y"),
    (5, 5, "b", None), (6, None, None, "x"), (7, 3, "a", "y"), (8, 7, "c", None), (9, 5, "b", "x"),
]


def _case_sql(columns):
    values = ", ".join(
        "(%d, %s, %s, %s)" % (i, "NULL::BIGINT" if a is None else a, "NULL::VARCHAR" if b is None else "'%s'" % b,
                              "NULL::VARCHAR" if g is None else "'%s'" % g)
        for i, a, b, g in CASE_ROWS
    )
    return "SELECT %s FROM (VALUES %s) t(id, a, b, g)" % (columns, values)


def _normalised(df):
    def norm(v):
        if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
            return None
        v = v.item() if hasattr(v, "item") else v
        return round(v, 9) if isinstance(v, float) else v

    return [tuple(norm(v) for v in row) for row in df.itertuples(index=False)]


def _both_roads(query, columns, params=None, key_source=FIRST_KEY_SOURCE):
    con = duckdb.connect()
    sql = _case_sql(columns)
    records = json.loads(con.execute("SELECT to_json(list(t)) FROM (" + sql + ") t").fetchone()[0])
    frame = con.execute(sql).df()
    old = pd.DataFrame(post_process_results(query, records, params, key_source))
    new = post_process_frame(query, frame, params, key_source)
    return old, new


def _grouped(top):
    top.grouping.append(G)
    return top


ONE = "id, a AS __sort_key_0"
TWO = "id, a AS __sort_key_0, b AS __sort_key_1"
TWO_G = "id, 0 AS r, a AS __sort_key_0, b AS __sort_key_1, g AS __group_key_2"
ONE_G = "id, a AS __sort_key_0, g AS __group_key_1"

FRAME_CASES = [
    # ranking functions, one or two keys, with and without partitions
    ("rank desc", lambda: q([AliasedExpression(agg.rank(agg.desc(X)), "r")]), ONE, None),
    ("rank bare", lambda: q([AliasedExpression(agg.rank(X), "r")]), ONE, None),
    ("unaliased rank", lambda: q([X, X, agg.rank(agg.desc(X))]), ONE, None),
    ("rank two keys per group", lambda: q([AliasedExpression(agg.rank(agg.desc(X), agg.asc(Y)).per(G), "r")]),
     TWO_G, None),
    ("dense_rank per group", lambda: q([AliasedExpression(agg.dense_rank(agg.desc(X), Y).per(G), "r")]),
     TWO_G, None),
    ("row_number per group", lambda: q([AliasedExpression(agg.row_number(X, agg.desc(Y)).per(G), "r")]),
     TWO_G, None),
    ("percent_rank per group", lambda: q([AliasedExpression(agg.percent_rank(agg.desc(X), Y).per(G), "r")]),
     TWO_G, None),
    ("cume_dist per group", lambda: q([AliasedExpression(agg.cume_dist(X, Y).per(G), "r")]), TWO_G, None),
    ("cume_dist one partition", lambda: q([AliasedExpression(agg.cume_dist(agg.desc(X)), "r")]), ONE, None),
    ("rank, group column absent", lambda: q([AliasedExpression(agg.rank(X).per(G), "r")]), ONE, None),
    # top / bottom / order_by, directions, ties at the cut
    ("top", lambda: q([X], [agg.top(3, X)]), ONE, None),
    ("top asc", lambda: q([X], [agg.top(3, agg.asc(X))]), ONE, None),
    ("bottom", lambda: q([X], [agg.bottom(2, X)]), ONE, None),
    ("bottom desc", lambda: q([X], [agg.bottom(4, agg.desc(X))]), ONE, None),
    ("top two keys", lambda: q([X], [agg.top(5, agg.desc(X), agg.asc(Y))]), TWO, None),
    ("order_by", lambda: q([X], [agg.order_by(X, agg.desc(Y))]), TWO, None),
    ("top zero", lambda: q([X], [agg.top(0, X)]), ONE, None),
    ("top per group", lambda: q([X], [agg.top(1, agg.desc(X)).per(G)]), ONE_G, None),
    ("bottom per group", lambda: q([X], [agg.bottom(2, X).per(G)]), ONE_G, None),
    ("top per group, two keys", lambda: q([X], [agg.top(2, X, agg.asc(Y)).per(G)]), TWO_G, None),
    ("unlimited per group", lambda: q([X], [_grouped(agg.order_by(agg.desc(X)))]), ONE_G, None),
    ("top per group, group column absent", lambda: q([X], [agg.top(1, X).per(G)]), ONE, None),
    ("top without key columns", lambda: q([X], [agg.top(4, X)]), "id, b", None),
    ("top k from params", lambda: q([X], [agg.top(Parameter("k"), X).per(G)]), ONE_G, {"k": 2}),
    # a rank beside a top filter
    ("rank and top", lambda: q([AliasedExpression(agg.rank(agg.desc(X)), "r")], [agg.top(4, agg.asc(Y))]),
     ONE, None),
    ("rank and grouped top", lambda: q([AliasedExpression(agg.rank(X).per(G), "r")], [agg.top(1, Y).per(G)]),
     ONE_G, None),
    # nothing to do on the host but the column drop
    ("plain", lambda: q([X]), ONE_G, None),
]


@pytest.mark.parametrize("build, columns, params", [c[1:] for c in FRAME_CASES], ids=[c[0] for c in FRAME_CASES])
def test_frame_road_matches_the_record_road(build, columns, params):
    query = build()
    old, new = _both_roads(query, columns, params)
    assert list(new.columns) == list(old.columns) or (old.empty and new.empty)
    assert not any(c.startswith("__") for c in new.columns)
    assert _normalised(new) == _normalised(old)
    assert list(new.index) == list(range(len(new)))
    for name in ("r", "rank_2"):
        if name in new.columns and len(new):
            assert new[name].dtype.kind == old[name].dtype.kind


def test_frame_road_key_source_and_parameter_refusal():
    first = agg.rank(agg.desc(X))
    second = agg.dense_rank(agg.asc(Y))
    query = q([AliasedExpression(first, "r"), AliasedExpression(second, "other")])
    old, new = _both_roads(query, "id, 0 AS r, 9 AS other, a AS __sort_key_0", key_source=second)
    assert _normalised(new) == _normalised(old)
    assert set(new["r"]) == {0} and list(new["other"]) == [1, 1, 2, 2, 2, 2, 3, 3, 4, 4]
    top = agg.top(Parameter("k"), X)
    with pytest.raises(ValueError, match="limit is the query parameter 'k'"):
        post_process_frame(q([X], [top]), duckdb.sql(_case_sql(ONE)).df())
    empty = duckdb.sql(_case_sql(ONE) + " WHERE false").df()
    assert list(post_process_frame(q([X], [top]), empty).columns) == ["id"]


def test_synthetic_key_source_follows_the_compile_choice():
    early, late = agg.rank(agg.asc(X)), agg.dense_rank(agg.desc(Y))
    t1, t2 = agg.top(2, X), agg.bottom(3, Y)
    assert _synthetic_key_source(q([AliasedExpression(early, "a"), late], [t1])) is late
    assert _synthetic_key_source(q([X], [t1, t2])) is t2
    nested = early + 1
    assert _synthetic_key_source(q([late, AliasedExpression(nested, "n")])) is early
    assert _synthetic_key_source(q([X], [X])) is None


# --- both execution roads against the record road, on a model ------------------------

PLAYERS = [(1, "a", 3.0), (2, "a", 5.0), (3, "a", 5.0), (4, "b", 1.0), (5, "b", None), (6, "c", 8.0),
           (7, None, 2.0), (8, None, 2.0), (9, "c", None)]


@pytest.fixture
def league(sovra_extension_path):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer, String

    m = Model("postprocess_roads")
    player = m.Concept("Player", identify_by={"id": Integer})
    m.Property(f"{player} plays for {String:team}")
    m.Property(f"{player} has {Float:score}")

    def lit(v):
        return "NULL" if v is None else ("'%s'" % v if isinstance(v, str) else str(v))

    m.con.execute("INSERT INTO player (id, team, score) VALUES "
                  + ", ".join("(%s, %s, %s)" % tuple(map(lit, row)) for row in PLAYERS))
    yield m, player
    m.con.close()


ROAD_CASES = [
    ("rank per team", lambda m, p: m.select(p.id, agg.rank(agg.desc(p.score)).per(p.team).alias("r")), False),
    ("dense_rank", lambda m, p: m.select(p.id, p.score, agg.dense_rank(p.score, agg.desc(p.id)).alias("r")), False),
    ("row_number per team", lambda m, p: m.select(p.id, agg.row_number(agg.asc(p.id)).per(p.team).alias("r")),
     False),
    ("cume_dist", lambda m, p: m.select(p.id, agg.cume_dist(agg.desc(p.score), p.id).alias("r")), False),
    ("top", lambda m, p: m.where(agg.top(3, p.score, agg.asc(p.id))).select(p.id, p.score), True),
    ("bottom", lambda m, p: m.where(agg.bottom(3, p.score, agg.desc(p.id))).select(p.id, p.score), True),
    ("top per team", lambda m, p: m.where(agg.top(1, p.score, agg.asc(p.id)).per(p.team)).select(p.id, p.team),
     False),
    ("bottom per team", lambda m, p: m.where(agg.bottom(2, p.score, p.id).per(p.team)).select(p.id, p.team), False),
    ("rank beside top", lambda m, p: m.where(agg.top(4, p.score, agg.asc(p.id)))
     .select(p.id, agg.rank(agg.desc(p.score)).alias("r")), True),
]


def _record_road(m, query, sql):
    records = json.loads(m.exec_sql(sql, raise_on_error=True))
    out = post_process_results(query, records, None, _synthetic_key_source(query))
    return pd.DataFrame(out) if out else pd.DataFrame()


@pytest.mark.parametrize("build, ordered", [c[1:] for c in ROAD_CASES], ids=[c[0] for c in ROAD_CASES])
def test_both_roads_give_the_record_roads_rows(league, build, ordered):
    from kelvo_duckdb.compiler.main import compile_query

    # Rows the statement leaves unordered (ties, partitions) may come in any
    # order from one run to the next; the sets of rows must agree, and where
    # the keys order every row, so must the order.
    def same(got, want):
        if ordered:
            return _normalised(got) == _normalised(want)
        return sorted(_normalised(got), key=repr) == sorted(_normalised(want), key=repr)

    m, player = league
    query = build(m, player.ref())
    by_extension = query.to_df()
    statement = m._plan_cache.get(query._cache_key())["sql"]
    assert same(by_extension, _record_road(m, query, statement))
    m.use_cpp_compiler = False
    query = build(m, player.ref())
    by_driver = query.to_df()
    assert same(by_driver, _record_road(m, query, compile_query(query)))
    assert list(by_driver.columns) == list(by_extension.columns)
    assert same(by_driver, by_extension)


def test_driver_road_follows_the_expression_that_gave_the_key_columns(league):
    m, player = league
    m.use_cpp_compiler = False
    p = player.ref()
    df = m.select(p.id, agg.rank(agg.desc(p.score)).alias("r"), agg.dense_rank(agg.desc(p.id)).alias("d")).to_df()
    want = m.con.execute(
        "SELECT id, rank() OVER (ORDER BY score DESC NULLS LAST) AS r, "
        "dense_rank() OVER (ORDER BY id DESC) AS d FROM player ORDER BY id DESC"
    ).df()
    assert _normalised(df) == _normalised(want)
    # A ranking nested in a projection gave the key columns: the top filter's
    # own order and cut stand.
    p = player.ref()
    df = m.where(agg.top(2, p.score, agg.asc(p.id))).select(p.id, (agg.rank(agg.asc(p.id)) + 0).alias("x")).to_df()
    assert _normalised(df) == [(6, 6), (2, 2)]


def _players():
    return pd.DataFrame(PLAYERS, columns=["id", "team", "score"])


def _by_score(frame, ascending, id_ascending):
    return frame.sort_values(["score", "id"], ascending=[ascending, id_ascending], na_position="last")


RERUN_CASES = [
    ("top", lambda m, p: m.where(agg.top(3, p.score, agg.asc(p.id))).select(p.id, p.score),
     lambda f: _by_score(f, False, True).head(3)[["id", "score"]], True),
    ("top past the rows", lambda m, p: m.where(agg.top(20, p.score, agg.asc(p.id))).select(p.id, p.score),
     lambda f: _by_score(f, False, True)[["id", "score"]], True),
    # A bottom filter turns every direction it is given: the lowest scores, ties by id upwards.
    ("bottom", lambda m, p: m.where(agg.bottom(2, p.score, agg.desc(p.id))).select(p.id),
     lambda f: _by_score(f, True, True).head(2)[["id"]], True),
    ("top per team", lambda m, p: m.where(agg.top(1, p.score, agg.asc(p.id)).per(p.team)).select(p.id, p.team),
     lambda f: _by_score(f, False, True).groupby("team", dropna=False).head(1)[["id", "team"]], False),
    ("rank per team", lambda m, p: m.select(p.id, agg.rank(agg.desc(p.score)).per(p.team).alias("r")),
     lambda f: f.assign(r=f.groupby("team", dropna=False)["score"].rank(
         method="min", ascending=False, na_option="bottom").astype(int))[["id", "r"]], False),
]


@pytest.mark.parametrize("build, oracle, ordered", [c[1:] for c in RERUN_CASES], ids=[c[0] for c in RERUN_CASES])
def test_reruns_of_a_ranked_or_top_query_keep_the_answer(league, build, oracle, ordered):
    m, player = league
    query = build(m, player.ref())
    want = _normalised(oracle(_players()))
    for _ in range(4):  # from the third run on, the cached text runs at once
        got = _normalised(query.to_df())
        assert (got if ordered else sorted(got, key=repr)) == (want if ordered else sorted(want, key=repr))
