"""Totals over variables that no condition relates: ``m.select(agg.count(q), agg.count(r))`` counts q's rows
and r's rows, each over its own rows and under its own filters, and the totals stand side by side (never
totals over the rows of q joined with every row of r). Answers against hand SQL over the stored tables."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def pair(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("totals_of_unrelated_variables")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    A.v = m.Property(f"{A} has v {Integer}")
    A.g = m.Property(f"{A} is in group {Integer}")
    A.big = m.Property(f"{A} is big {String}")
    B.w = m.Property(f"{B} has w {Integer}")
    m.con.execute("INSERT INTO a (aid, v, g) SELECT i, i * 10, i % 3 FROM range(1, 9) t(i)")
    m.con.execute("INSERT INTO b (bid, w) SELECT i, i FROM range(1, 4) t(i)")
    return m, A, B


def _hand(m, *totals):
    """One row of scalar sub-queries over the stored tables `a` and `b`."""
    return [tuple(m.con.execute("SELECT " + ", ".join(f"({t})" for t in totals)).fetchone())]


CASES = {
    # name: (the query, the same totals by hand, each over its own table)
    "two counts": (lambda m, A, B, q, r: m.select(agg.count(q), agg.count(r)),
                   ["SELECT count(*) FROM a", "SELECT count(*) FROM b"]),
    "a filter on q": (lambda m, A, B, q, r: m.where(q.v > 30).select(agg.count(q), agg.sum(r.w)),
                      ["SELECT count(*) FROM a WHERE v > 30", "SELECT sum(w) FROM b"]),
    "a filter on each": (lambda m, A, B, q, r: m.where(q.v > 30, r.w < 3).select(agg.count(q), agg.count(r)),
                         ["SELECT count(*) FROM a WHERE v > 30", "SELECT count(*) FROM b WHERE w < 3"]),
    "min and max": (lambda m, A, B, q, r: m.select(agg.min(q.v), agg.max(r.w)),
                    ["SELECT min(v) FROM a", "SELECT max(w) FROM b"]),
    "the concepts themselves": (lambda m, A, B, q, r: m.select(agg.count(A), agg.sum(B.w)),
                                ["SELECT count(*) FROM a", "SELECT sum(w) FROM b"]),
    "a reference and its concept": (lambda m, A, B, q, r: m.select(agg.count(q), agg.sum(A.v)),
                                    ["SELECT count(*) FROM a", "SELECT sum(v) FROM a"]),
    "interleaved, named": (
        lambda m, A, B, q, r: m.select(agg.sum(q.v).alias("s"), agg.count(r).alias("n"), agg.count(q).alias("k")),
        ["SELECT sum(v) FROM a", "SELECT count(*) FROM b", "SELECT count(*) FROM a"]),
    "an aggregate's own filter": (lambda m, A, B, q, r: m.select(agg.count(q), agg.count(r).where(r.w > 1)),
                                  ["SELECT count(*) FROM a", "SELECT count(*) FROM b WHERE w > 1"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_each_total_ranges_over_its_own_rows(pair, case):
    m, A, B = pair
    build, hand = CASES[case]
    df = build(m, A, B, A.ref("q"), B.ref("r")).to_df()
    assert [tuple(row) for row in df.itertuples(index=False)] == _hand(m, *hand)
    if case == "interleaved, named":
        assert list(df.columns) == ["s", "n", "k"]


def test_a_per_total_beside_a_total_of_another_variable(pair):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    df = m.where(q.v > 20).select(agg.sum(q.v).per(q.g), agg.count(r)).to_df()
    hand = m.con.execute("SELECT sum(v), (SELECT count(*) FROM b) FROM a WHERE v > 20 GROUP BY g").fetchall()
    assert sorted(tuple(row) for row in df.itertuples(index=False)) == sorted(hand)


def test_totals_over_a_rules_head_follow_a_write(pair):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    m.where(q.v > 50).define(q.big("yes"))
    query = m.where(q.big == "yes").select(agg.count(q), agg.sum(r.w))
    hand = ["SELECT count(*) FROM a WHERE v > 50", "SELECT sum(w) FROM b"]
    assert [tuple(row) for row in query.to_df().itertuples(index=False)] == _hand(m, *hand) == [(3, 6)]
    m.con.execute("INSERT INTO a (aid, v) VALUES (9, 90), (10, 5)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 4)")
    assert [tuple(row) for row in query.to_df().itertuples(index=False)] == _hand(m, *hand) == [(4, 10)]
