"""Totals over variables that no condition relates: ``m.select(agg.count(q), agg.count(r))`` counts q's rows
and r's rows, each over its own rows and under its own filters, and the totals stand side by side (never
totals over the rows of q joined with every row of r). Answers against hand SQL over the stored tables, or
pandas over their frames."""

import re

import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import ordered_rows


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
    C = m.Concept("C", identify_by={"cid": Integer})
    C.x = m.Property(f"{C} has x {Integer}")
    m.con.execute("INSERT INTO a (aid, v, g) SELECT i, i * 10, i % 3 FROM range(1, 9) t(i)")
    m.con.execute("INSERT INTO b (bid, w) SELECT i, i FROM range(1, 4) t(i)")
    m.con.execute("INSERT INTO c (cid, x) SELECT i, i FROM range(1, 6) t(i)")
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


def _c(m):
    return next(c for c in m.concepts if c._concept_name == "C").ref("s")


SOME_C = "EXISTS (SELECT 1 FROM c WHERE x {})"
SHAPES = {
    # name: (the query, with s a C that no total reads; the same answer by hand, rows sorted)
    "a filter on a variable no total reads": (
        lambda m, q, r, s: m.where(s.x > 3).select(agg.count(q), agg.sum(r.w)),
        f"SELECT (SELECT count(*) FROM a WHERE {SOME_C.format('> 3')}), (SELECT sum(w) FROM b WHERE {SOME_C.format('> 3')})"),
    "that filter keeping no row": (
        lambda m, q, r, s: m.where(s.x > 30).select(agg.count(q), agg.sum(r.w)),
        "SELECT 0, NULL"),
    "that filter beside filters of the totals' own": (
        lambda m, q, r, s: m.where(q.v > 30, s.x == 2, r.w < 3).select(agg.count(q), agg.count(r)),
        "SELECT (SELECT count(*) FROM a WHERE v > 30), (SELECT count(*) FROM b WHERE w < 3)"),
    "one total beside that filter": (
        lambda m, q, r, s: m.where(s.x <= 2).select(agg.sum(q.v)),
        "SELECT sum(v) FROM a"),
    "values of a row and their totals beside another's": (
        lambda m, q, r, s: m.select(q.g, agg.count(q), agg.sum(r.w)),
        "SELECT g, count(*), (SELECT sum(w) FROM b) FROM a GROUP BY g"),
    "the concepts themselves beside a row value": (
        lambda m, q, r, s: m.select(q.g, agg.count(q), agg.sum(r.w)),
        "SELECT g, count(*), (SELECT sum(w) FROM b) FROM a GROUP BY g"),
    "values of a row beside another's total alone": (
        lambda m, q, r, s: m.where(q.v > 20).select(q.g, agg.count(r)),
        "SELECT DISTINCT g, (SELECT count(*) FROM b) FROM a WHERE v > 20"),
    "an aliased total before a row value": (
        lambda m, q, r, s: m.where(q.v > 50).select(agg.sum(r.w).alias("total"), q.g),
        "SELECT DISTINCT (SELECT sum(w) FROM b), g FROM a WHERE v > 50"),
    "a total over all the rows beside per() totals": (
        lambda m, q, r, s: m.where(q.g >= 1).select(q.g, agg.count(q).per(q.g), agg.sum(q.v), agg.count(r)),
        "SELECT g, count(*), (SELECT sum(v) FROM a WHERE g >= 1), (SELECT count(*) FROM b) FROM a WHERE g >= 1 GROUP BY g"),
    "per(q) beside a total of another": (
        lambda m, q, r, s: m.select(q.aid, agg.sum(q.v).per(q), agg.max(r.w)),
        "SELECT aid, v, (SELECT max(w) FROM b) FROM a"),
    "a rollup": (
        lambda m, q, r, s: m.select(q.g, agg.count(q), agg.sum(r.w)).rollup(q.g),
        "SELECT g, count(*), (SELECT sum(w) FROM b) FROM a GROUP BY ROLLUP (g)"),
    "a top over one variable's rows": (
        lambda m, q, r, s: m.where(agg.top(2, agg.desc(q.v))).select(agg.count(q), agg.sum(q.v), agg.count(r)),
        "SELECT count(*), sum(v), (SELECT count(*) FROM b) FROM (SELECT v FROM a ORDER BY v DESC LIMIT 2)"),
    "a bottom over the other's, beside a filter on no total's variable": (
        lambda m, q, r, s: m.where(agg.bottom(2, r.w), s.x > 3).select(agg.count(q), agg.sum(r.w)),
        "SELECT (SELECT count(*) FROM a), (SELECT sum(w) FROM (SELECT w FROM b ORDER BY w LIMIT 2))"),
    "a top before per() totals": (
        lambda m, q, r, s: m.where(agg.top(5, agg.desc(q.v))).select(agg.count(q).per(q.g), agg.count(r)),
        "SELECT count(*), (SELECT count(*) FROM b) FROM (SELECT g FROM a ORDER BY v DESC LIMIT 5) GROUP BY g"),
    "an embedded query beside the totals": (
        lambda m, q, r, s: m.select(agg.count(q), agg.count(r), m.where(s.x > 1).select(agg.max(s.x))),
        "SELECT (SELECT count(*) FROM a), (SELECT count(*) FROM b), (SELECT max(x) FROM c WHERE x > 1)"),
}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_each_total_ranges_over_its_own_rows_in_more_shapes(pair, shape):
    m, A, B = pair
    build, hand = SHAPES[shape]
    q, r = (A, B) if shape.startswith("the concepts") else (A.ref("q"), B.ref("r"))
    got = ordered_rows(build(m, q, r, _c(m)).to_df())
    want = [tuple(row) for row in m.con.execute(hand).fetchall()]
    assert sorted(got, key=repr) == sorted(want, key=repr)


REFUSED = {
    # name: (the query, what the refusal names)
    "a limit with no sort key": (lambda q, r: agg.limit(2), "with no sort key"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_limit_that_would_cut_every_group_is_refused(pair, case):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    limit, named = REFUSED[case]
    query = m.where(limit(q, r)).select(q.g, agg.count(q), agg.count(r))
    with pytest.raises(Exception, match=r"select\(\): these totals range over groups of variables") as refusal:
        query.to_df()
    assert named in str(refusal.value) and "in a query of" in str(refusal.value)
    # Nothing else breaks: the same totals without the limit answer.
    assert ordered_rows(m.select(q.g, agg.count(q), agg.count(r)).to_df())[0][2] == 3


def test_heads_of_totals_over_variables_of_their_own_follow_a_write(pair):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    K = m.Concept("K", identify_by={"kid": Integer})
    K.tally = m.Property(f"{K} tallied {Integer:n} and {Integer:total}")
    G = m.Concept("G", identify_by={"gk": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    G.everyone = m.Property(f"{G} beside everyone {Integer}")
    G.others = m.Property(f"{G} beside others {Integer}")
    m.con.execute("INSERT INTO k (kid) VALUES (1), (2)")
    k = K.ref("k")
    m.where(k.kid == 1).define(k.tally(agg.count(q), agg.sum(r.w)))
    m.where(q.v > 10).define(G.new(gk=q.g, n=agg.count(q).per(q.g), everyone=agg.count(q), others=agg.count(r)))
    x, n, total, y = K.ref(), Integer.ref(), Integer.ref(), G.ref()
    tallies = m.where(x.tally(n, total)).select(x.kid, n, total)
    groups = m.where(y).select(y.gk, y.n, y.everyone, y.others)

    def hand():
        tally = m.con.execute("SELECT 1, (SELECT count(*) FROM a), (SELECT sum(w) FROM b)").fetchall()
        grouped = m.con.execute("SELECT g, count(*), (SELECT count(*) FROM a WHERE v > 10), (SELECT count(*) FROM b) "
                                "FROM a WHERE v > 10 GROUP BY g").fetchall()
        return tally, sorted(grouped)

    assert (ordered_rows(tallies.to_df()), sorted(ordered_rows(groups.to_df()))) == hand()
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 0), (10, 5, 1)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 4)")
    after = hand()
    assert after[0] == [(1, 10, 10)] and (0, 3, 8, 4) in after[1]
    assert (ordered_rows(tallies.to_df()), sorted(ordered_rows(groups.to_df()))) == after


PER_UNRELATED = {
    # name: (the query, with r a B that nothing relates to the keys' q; the same answer by hand)
    "count per a value": (lambda m, q, r: m.select(q.g, agg.count(r).per(q.g)),
                          "SELECT g, (SELECT count(*) FROM b) FROM a GROUP BY g"),
    "sum per the variable": (lambda m, q, r: m.select(q.aid, agg.sum(r.w).per(q)),
                             "SELECT aid, (SELECT sum(w) FROM b) FROM a"),
    "min per its identity": (lambda m, q, r: m.select(q.aid, agg.min(r.w).per(q.aid)),
                             "SELECT aid, (SELECT min(w) FROM b) FROM a"),
    "max alone, the keys not selected": (lambda m, q, r: m.select(agg.max(r.w).per(q.g)),
                                         "SELECT (SELECT max(w) FROM b) FROM a GROUP BY g"),
    "named, before the key": (lambda m, q, r: m.select(agg.count(r).per(q.g).alias("n"), q.g),
                              "SELECT (SELECT count(*) FROM b), g FROM a GROUP BY g"),
    "the concepts themselves": (lambda m, q, r: m.select(_concept(m, "A").g, agg.count(_concept(m, "B")).per(_concept(m, "A").g)),
                                "SELECT g, (SELECT count(*) FROM b) FROM a GROUP BY g"),
    "a filter on the counted variable": (lambda m, q, r: m.where(r.w > 1).select(q.g, agg.count(r).per(q.g)),
                                         "SELECT g, (SELECT count(*) FROM b WHERE w > 1) FROM a GROUP BY g"),
    "the aggregate's own filter": (lambda m, q, r: m.select(q.g, agg.sum(r.w).where(r.w < 3).per(q.g)),
                                   "SELECT g, (SELECT sum(w) FROM b WHERE w < 3) FROM a GROUP BY g"),
    "a filter on the keys' variable": (lambda m, q, r: m.where(q.v > 20).select(q.g, agg.count(r).per(q.g)),
                                       "SELECT g, (SELECT count(*) FROM b) FROM a WHERE v > 20 GROUP BY g"),
    "a filter keeping no counted row": (lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(r).per(q.g)),
                                        "SELECT g, 0 FROM a GROUP BY g"),
    "a key through a member": (lambda m, q, r: m.select(q.home.x, agg.count(r).per(q.home.x)),
                               "SELECT c.x, (SELECT count(*) FROM b) FROM a JOIN c ON a.home_id = c.cid GROUP BY c.x"),
    "beside a per() total of the keys' own": (
        lambda m, q, r: m.select(q.g, agg.count(q).per(q.g), agg.max(r.w).per(q.g)),
        "SELECT g, count(*), (SELECT max(w) FROM b) FROM a GROUP BY g"),
    # Two per() groups, one for each unrelated variable, each beside the rows of the keys.
    "totals of two variables unrelated to the keys and to each other": (
        lambda m, q, r: m.select(q.g, agg.count(r).per(q.g), agg.sum(_concept(m, "C").ref("s").x).per(q.g)),
        "SELECT g, (SELECT count(*) FROM b), (SELECT sum(x) FROM c) FROM a GROUP BY g"),
}


def _concept(m, name):
    return next(c for c in m.concepts if c._concept_name == name)


@pytest.fixture
def homed(pair):
    """The pair, each A living in a C (a member the keys reach)."""
    m, A, B = pair
    A.home = m.Property(f"{A} lives in {_concept(m, 'C')}")
    m.con.execute("UPDATE a SET home_id = 1 + aid % 2")
    return m, A, B


@pytest.mark.parametrize("case", list(PER_UNRELATED))
def test_a_per_total_of_a_variable_unrelated_to_its_keys_counts_all_its_rows_in_each_group(homed, case):
    m, A, B = homed
    build, hand = PER_UNRELATED[case]
    query = build(m, A.ref("q"), B.ref("r"))
    want = [tuple(row) for row in m.con.execute(hand).fetchall()]
    assert sorted(ordered_rows(query.to_df()), key=repr) == sorted(want, key=repr)
    if case.startswith("named"):
        assert list(query.to_df().columns)[0] == "n"


def test_a_heads_per_total_of_an_unrelated_variable_follows_a_write(pair):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    G = m.Concept("G", identify_by={"gk": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    G.total = m.Property(f"{G} totals {Integer}")
    m.where(q.v > 20).define(G.new(gk=q.g, n=agg.count(r).per(q.g), total=agg.sum(r.w).per(q.g)))
    y = G.ref()
    groups = m.where(y).select(y.gk, y.n, y.total)

    def hand():
        return sorted(m.con.execute("SELECT g, (SELECT count(*) FROM b), (SELECT sum(w) FROM b) "
                                    "FROM a WHERE v > 20 GROUP BY g").fetchall())

    assert sorted(ordered_rows(groups.to_df())) == hand() == [(0, 3, 6), (1, 3, 6), (2, 3, 6)]
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 10)")
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 7)")
    assert sorted(ordered_rows(groups.to_df())) == hand() == [(0, 4, 16), (1, 4, 16), (2, 4, 16), (7, 4, 16)]


ALL_G = "SELECT DISTINCT g FROM a"
IN_EACH_G = "CROSS JOIN (SELECT DISTINCT g FROM a) AS k"
APART_IN_MORE_SHAPES = {
    # name: (the query, with r a B and s a C, r related to s where a filter says so and to no A; the same
    # answer by hand)
    # A condition on a per() total of r in each group of q.g: the total over r's own rows.
    "a condition on the count, above it": (lambda m, q, r, s: m.where(agg.count(r).per(q.g) > 4).select(q.g),
                                           f"{ALL_G} WHERE (SELECT count(*) FROM b) > 4"),
    "a condition on the count, below it": (lambda m, q, r, s: m.where(agg.count(r).per(q.g) < 4).select(q.g),
                                           f"{ALL_G} WHERE (SELECT count(*) FROM b) < 4"),
    "the number first": (lambda m, q, r, s: m.where(4 > agg.count(r).per(q.g)).select(q.g),
                         f"{ALL_G} WHERE 4 > (SELECT count(*) FROM b)"),
    "a condition on a sum, a filter on r": (
        lambda m, q, r, s: m.where(r.w > 1, agg.sum(r.w).per(q.g) == 5).select(q.g),
        f"{ALL_G} WHERE (SELECT sum(w) FROM b WHERE w > 1) = 5"),
    "a filter keeping no counted row": (
        lambda m, q, r, s: m.where(r.w > 100, agg.count(r).per(q.g) < 1).select(q.g),
        f"{ALL_G} WHERE (SELECT count(*) FROM b WHERE w > 100) < 1"),
    "the total's own filter": (lambda m, q, r, s: m.where(agg.count(r).where(r.w > 1).per(q.g) == 2).select(q.g),
                               f"{ALL_G} WHERE (SELECT count(*) FROM b WHERE w > 1) = 2"),
    "beside a filter on the keys' variable": (
        lambda m, q, r, s: m.where(q.v > 20, agg.count(r).per(q.g) < 4).select(q.g),
        f"{ALL_G} WHERE v > 20 AND (SELECT count(*) FROM b) < 4"),
    "beside a condition on a total of the keys' own": (
        lambda m, q, r, s: m.where(agg.count(r).per(q.g) < 4, agg.count(q).per(q.g) >= 3).select(q.g),
        "SELECT g FROM a GROUP BY g HAVING count(*) >= 3 AND (SELECT count(*) FROM b) < 4"),
    "the concepts themselves in a condition": (
        lambda m, q, r, s: m.where(agg.count(_concept(m, "B")).per(_concept(m, "A").g) > 4).select(_concept(m, "A").g),
        f"{ALL_G} WHERE (SELECT count(*) FROM b) > 4"),
    "a condition on a total related to its keys": (
        lambda m, q, r, s: m.where(r.w == q.g, agg.count(r).per(q.g) > 2).select(q.g),
        "SELECT g FROM a JOIN b ON b.w = a.g GROUP BY g HAVING count(*) > 2"),
    # Keys partly related: r's rows joined to s's, grouped by s, beside each group of q.g.
    "keys partly related": (
        lambda m, q, r, s: m.where(r.w == s.x).select(s.cid, q.g, agg.count(r).per(s, q.g)),
        f"SELECT c.cid, k.g, count(*) FROM b JOIN c ON b.w = c.x {IN_EACH_G} GROUP BY c.cid, k.g"),
    "keys partly related, in the other order": (
        lambda m, q, r, s: m.where(r.w == s.x).select(q.g, s.cid, agg.sum(r.w).per(q.g, s)),
        f"SELECT k.g, c.cid, sum(b.w) FROM b JOIN c ON b.w = c.x {IN_EACH_G} GROUP BY c.cid, k.g"),
    "keys partly related, by a value of each": (
        lambda m, q, r, s: m.where(r.w == s.x).select(s.x, q.g, agg.sum(r.bid).per(s.x, q.g)),
        f"SELECT c.x, k.g, sum(b.bid) FROM b JOIN c ON b.w = c.x {IN_EACH_G} GROUP BY c.x, k.g"),
    "keys partly related, the keys not selected": (
        lambda m, q, r, s: m.where(r.w == s.x).select(agg.count(r).per(s, q.g)),
        f"SELECT count(*) FROM b JOIN c ON b.w = c.x {IN_EACH_G} GROUP BY c.cid, k.g"),
    "keys partly related, filters on each": (
        lambda m, q, r, s: m.where(r.w == s.x, s.x > 1, q.v > 20).select(s.cid, q.g, agg.count(r).per(s, q.g)),
        "SELECT c.cid, k.g, count(*) FROM b JOIN c ON b.w = c.x CROSS JOIN (SELECT DISTINCT g FROM a WHERE v > 20) "
        "AS k WHERE c.x > 1 GROUP BY c.cid, k.g"),
    # A per() total beside a total over all the rows of the same variable.
    "beside a total of the same variable": (
        lambda m, q, r, s: m.select(q.g, agg.count(r).per(q.g), agg.sum(r.w)),
        "SELECT g, (SELECT count(*) FROM b), (SELECT sum(w) FROM b) FROM a GROUP BY g"),
    "beside a total of the same variable, a filter on it": (
        lambda m, q, r, s: m.where(r.w < 3).select(q.g, agg.max(r.w).per(q.g), agg.count(r).alias("n")),
        "SELECT g, (SELECT max(w) FROM b WHERE w < 3), (SELECT count(*) FROM b WHERE w < 3) FROM a GROUP BY g"),
}


@pytest.mark.parametrize("case", list(APART_IN_MORE_SHAPES))
def test_a_total_counts_its_own_rows_in_conditions_partial_keys_and_beside_a_plain_total(pair, case):
    m, A, B = pair
    build, hand = APART_IN_MORE_SHAPES[case]
    query = build(m, A.ref("q"), B.ref("r"), _c(m))
    want = [tuple(row) for row in m.con.execute(hand).fetchall()]
    assert sorted(ordered_rows(query.to_df()), key=repr) == sorted(want, key=repr)
    if case.endswith("a filter on it"):
        assert list(query.to_df().columns)[-1] == "n"


def test_totals_apart_in_more_shapes_follow_a_write(pair):
    m, A, B = pair
    q, r, s = A.ref("q"), B.ref("r"), _c(m)
    shapes = [(APART_IN_MORE_SHAPES[name][0](m, q, r, s), APART_IN_MORE_SHAPES[name][1]) for name in
              ("a condition on the count, below it", "keys partly related", "beside a total of the same variable")]

    def check():
        for query, hand in shapes:
            want = sorted((tuple(row) for row in m.con.execute(hand).fetchall()), key=repr)
            assert sorted(ordered_rows(query.to_df()), key=repr) == want
        return [len(query.to_df()) for query, _ in shapes]

    assert check() == [3, 9, 3]
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 4), (5, 1)")
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 5)")
    # Five b rows: no count below 4; c 1 and 4 now have b rows too, in four groups of g.
    assert check() == [0, 16, 4]


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("a", "b", "c")}


def _product(*columns):
    """Every combination of the distinct values of the columns, as rows."""
    rows = [()]
    for column in columns:
        rows = [row + (v,) for row in rows for v in sorted(set(column))]
    return rows


def _plain(rows):
    """Rows of plain Python numbers (a total read as a float where it is whole), sorted."""
    def plain(v):
        v = v.item() if hasattr(v, "item") else v
        return int(v) if isinstance(v, float) and v.is_integer() else v
    return sorted((tuple(plain(v) for v in row) for row in rows), key=repr)


def _per_g(a, value):
    return [(g, value(a[a.g == g])) for g in sorted(set(a.g))]


BESIDE_VALUES = {
    # name: (the query, with r a B that nothing relates to q (nor to s unless a filter says so); the same rows
    # in pandas over the frames of the tables a, b, c)
    "a count beside a value of the counted variable": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.count(r).per(q.g)),
        lambda a, b, c: [(g, w, len(b)) for g, w in _product(a.g, b.w)]),
    "the concepts themselves": (
        lambda m, q, r, s: m.select(_concept(m, "A").g, _concept(m, "B").w,
                                    agg.count(_concept(m, "B")).per(_concept(m, "A").g)),
        lambda a, b, c: [(g, w, len(b)) for g, w in _product(a.g, b.w)]),
    "a sum of that value": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.sum(r.w).per(q.g)),
        lambda a, b, c: [(g, w, b.w.sum()) for g, w in _product(a.g, b.w)]),
    "min, max and avg, named": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.min(r.w).per(q.g).alias("lo"), agg.max(r.w).per(q.g),
                                    agg.avg(r.w).per(q.g)),
        lambda a, b, c: [(g, w, b.w.min(), b.w.max(), b.w.mean()) for g, w in _product(a.g, b.w)]),
    "a filter on the counted variable": (
        lambda m, q, r, s: m.where(r.w > 1).select(q.g, r.w, agg.count(r).per(q.g)),
        lambda a, b, c: [(g, w, len(b[b.w > 1])) for g, w in _product(a.g, b[b.w > 1].w)]),
    "a filter on the keys' variable": (
        lambda m, q, r, s: m.where(q.v > 20).select(q.g, r.w, agg.count(r).per(q.g)),
        lambda a, b, c: [(g, w, len(b)) for g, w in _product(a[a.v > 20].g, b.w)]),
    "the aggregate's own filter": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.count(r).where(r.w > 1).per(q.g)),
        lambda a, b, c: [(g, w, len(b[b.w > 1])) for g, w in _product(a.g, b.w)]),
    "a second value of the counted variable": (
        lambda m, q, r, s: m.select(q.g, r.w, r.bid, agg.count(r).per(q.g)),
        lambda a, b, c: [(g, w, bid, len(b)) for g in set(a.g) for w, bid in zip(b.w, b.bid)]),
    "the value first": (
        lambda m, q, r, s: m.select(r.w, q.g, agg.count(r).per(q.g)),
        lambda a, b, c: [(w, g, len(b)) for w, g in _product(b.w, a.g)]),
    "distinct rows": (
        lambda m, q, r, s: m.select(distinct(q.g, r.w, agg.count(r).per(q.g))),
        lambda a, b, c: [(g, w, len(b)) for g, w in _product(a.g, b.w)]),
    "beside a per() total of the keys' own": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.count(q).per(q.g), agg.sum(r.w).per(q.g)),
        lambda a, b, c: [(g, w, n, b.w.sum()) for g, n in _per_g(a, len) for w in set(b.w)]),
    "keys of the counted variable's value": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.count(q).per(r.w)),
        lambda a, b, c: [(g, w, len(a)) for g, w in _product(a.g, b.w)]),
    "a key through a member": (
        lambda m, q, r, s: m.select(q.home.x, r.w, agg.count(r).per(q.home.x)),
        lambda a, b, c: [(x, w, len(b)) for x, w in _product(c[c.cid.isin(a.home_id)].x, b.w)]),
    "the counted variable related to a variable of a value": (
        lambda m, q, r, s: m.where(r.w == s.x).select(q.g, s.cid, agg.count(r).per(q.g), agg.count(r).per(s)),
        lambda a, b, c: [(g, cid, len(b.merge(c, left_on="w", right_on="x")), int((b.w == x).sum()))
                         for g in set(a.g) for cid, x in zip(c.cid, c.x) if x in set(b.w)]),
    # Written in one statement (a value of the total, a limit): still over the counted variable's own rows.
    "a value of the total": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.count(r).per(q.g) + 1),
        lambda a, b, c: [(g, w, len(b) + 1) for g, w in _product(a.g, b.w)]),
    "a value of a filtered sum, the value first": (
        lambda m, q, r, s: m.where(r.w > 1).select(r.w, q.g, agg.sum(r.w).per(q.g) * 2),
        lambda a, b, c: [(w, g, 2 * b[b.w > 1].w.sum()) for w, g in _product(b[b.w > 1].w, a.g)]),
    "a value of the concept's total": (
        lambda m, q, r, s: m.select(_concept(m, "A").g, _concept(m, "B").w,
                                    agg.count(_concept(m, "B")).per(_concept(m, "A").g) - 1),
        lambda a, b, c: [(g, w, len(b) - 1) for g, w in _product(a.g, b.w)]),
    "a value of the total per the query's own groups": (
        lambda m, q, r, s: m.where(r.w > 1).select(q.g, agg.count(r).per(q.g) * 2),
        lambda a, b, c: [(g, 2 * len(b[b.w > 1])) for g in set(a.g)]),
    "a value of a max per a key through a member": (
        lambda m, q, r, s: m.select(q.home.x, agg.max(r.w).per(q.home.x) + 1),
        lambda a, b, c: [(x, b.w.max() + 1) for x in set(c[c.cid.isin(a.home_id)].x)]),
    "the top rows by the counted variable's value": (
        lambda m, q, r, s: m.where(agg.top(2, agg.desc(r.w), agg.desc(q.g))).select(q.g, r.w, agg.count(r).per(q.g)),
        lambda a, b, c: [(g, w, len(b)) for g, w in sorted(_product(a.g, b.w), key=lambda row: (-row[1], -row[0]))[:2]]),
    # Without per(): each total over its own variable's rows in the groups of its values.
    "totals without per() beside values of each": (
        lambda m, q, r, s: m.select(q.g, r.w, agg.count(r), agg.count(q), agg.sum(r.w)),
        lambda a, b, c: [(g, w, int((b.w == w).sum()), int((a.g == g).sum()), b[b.w == w].w.sum())
                         for g, w in _product(a.g, b.w)]),
    "totals without per(), filters on each": (
        lambda m, q, r, s: m.where(r.w > 1, q.v > 20).select(q.g, r.w, agg.count(r), agg.sum(q.v)),
        lambda a, b, c: [(g, w, int((b.w == w).sum()), a[(a.v > 20) & (a.g == g)].v.sum())
                         for g, w in _product(a[a.v > 20].g, b[b.w > 1].w)]),
}


@pytest.mark.parametrize("case", list(BESIDE_VALUES))
def test_a_total_beside_values_of_its_own_variable_counts_its_own_rows(homed, case):
    m, A, B = homed
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 1)")  # two rows of one value
    build, oracle = BESIDE_VALUES[case]
    query = build(m, A.ref("q"), B.ref("r"), _c(m))
    assert _plain(ordered_rows(query.to_df())) == _plain(oracle(**_frames(m)))
    m.con.execute("INSERT INTO a (aid, v, g, home_id) VALUES (9, 90, 5, 2)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 7), (6, 3)")
    assert _plain(ordered_rows(query.to_df())) == _plain(oracle(**_frames(m)))
    if case.startswith("min"):
        assert list(query.to_df().columns)[2] == "lo"


def _abs(value):
    from kelvo_duckdb.std import math as kmath
    return kmath.abs(value)


def _own_counts(a, b, value):
    """Each group of a.g with its own count and `value(b)` beside it."""
    return [(g, n, value(b)) for g, n in _per_g(a, len)]


VALUES_OF_TOTALS = {
    # name: (the query, with r a B that nothing relates to q: each group of q.g with its own count, and a value
    # computed from r's totals over all of r's rows; the same rows in pandas over the frames of a and b)
    "twice a count": (lambda m, q, r: m.select(q.g, agg.count(q), agg.count(r) * 2),
                      lambda a, b: _own_counts(a, b, lambda b: 2 * len(b))),
    "a sum plus one": (lambda m, q, r: m.select(q.g, agg.count(q), agg.sum(r.w) + 1),
                       lambda a, b: _own_counts(a, b, lambda b: b.w.sum() + 1 if len(b) else None)),
    "a comparison of a count": (lambda m, q, r: m.select(q.g, agg.count(q), agg.count(r) > 3),
                                lambda a, b: _own_counts(a, b, lambda b: len(b) > 3)),
    "a function of a sum": (lambda m, q, r: m.select(q.g, agg.count(q), _abs(agg.sum(r.w) - 10)),
                            lambda a, b: _own_counts(a, b, lambda b: abs(b.w.sum() - 10) if len(b) else None)),
    "two totals of the other in one value": (
        lambda m, q, r: m.select(q.g, agg.count(q), agg.count(r) + agg.max(r.w)),
        lambda a, b: _own_counts(a, b, lambda b: len(b) + b.w.max() if len(b) else None)),
    "a value of each group's own count too": (
        lambda m, q, r: m.select(q.g, agg.count(q) * 10, agg.count(r) * 2),
        lambda a, b: [(g, 10 * n, 2 * len(b)) for g, n in _per_g(a, len)]),
    "filters on each": (
        lambda m, q, r: m.where(q.v > 20, r.w < 3).select(q.g, agg.count(q), agg.count(r) * 2),
        lambda a, b: _own_counts(a[a.v > 20], b[b.w < 3], lambda b: 2 * len(b))),
    "a filter keeping no row of the other": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(q), agg.count(r) * 2, agg.sum(r.w) + 1),
        lambda a, b: [(g, n, 0, None) for g, n in _per_g(a, len)]),
    "the total's own filter": (
        lambda m, q, r: m.select(q.g, agg.count(q), agg.count(r).where(r.w > 1) * 2),
        lambda a, b: _own_counts(a, b, lambda b: 2 * len(b[b.w > 1]))),
    "named": (lambda m, q, r: m.select(q.g, agg.count(q), (agg.count(r) * 2).alias("twice")),
              lambda a, b: _own_counts(a, b, lambda b: 2 * len(b))),
    "the concepts themselves": (
        lambda m, q, r: m.select(_concept(m, "A").g, agg.count(_concept(m, "A")), agg.sum(_concept(m, "B").w) * 2),
        lambda a, b: _own_counts(a, b, lambda b: 2 * b.w.sum() if len(b) else None)),
}


@pytest.mark.parametrize("case", list(VALUES_OF_TOTALS))
def test_a_value_of_totals_of_another_variable_is_over_its_own_rows_beside_each_group(pair, case):
    m, A, B = pair
    build, oracle = VALUES_OF_TOTALS[case]
    query = build(m, A.ref("q"), B.ref("r"))

    def check():
        frames = _frames(m)
        assert _plain(ordered_rows(query.to_df())) == _plain(oracle(frames["a"], frames["b"]))

    check()
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 5), (10, 100, 0)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 1), (5, 7)")
    check()
    if case == "named":
        assert list(query.to_df().columns)[2] == "twice"


def test_a_heads_value_of_another_variables_totals_follows_a_write(pair):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    G = m.Concept("G", identify_by={"gk": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    G.twice = m.Property(f"{G} beside twice {Integer}")
    m.where(q.v > 10).define(G.new(gk=q.g, n=agg.count(q), twice=agg.count(r) * 2))
    y = G.ref()
    groups = m.where(y).select(y.gk, y.n, y.twice)

    def pandas():
        a, b = _frames(m)["a"], _frames(m)["b"]
        return _plain(_own_counts(a[a.v > 10], b, lambda b: 2 * len(b)))

    assert _plain(ordered_rows(groups.to_df())) == pandas() == [(0, 2, 6), (1, 2, 6), (2, 3, 6)]
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 4)")
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 0)")
    assert _plain(ordered_rows(groups.to_df())) == pandas() == [(0, 3, 8), (1, 2, 8), (2, 3, 8)]


def test_a_row_value_of_a_variable_nothing_relates_is_refused_unless_asked_for_the_product(pair):
    m, A, B = pair
    q, r, s = A.ref("q"), B.ref("r"), _c(m)
    query = m.where(r.w == s.x).select(s.cid, q.g, agg.count(r).per(s))
    with pytest.raises(ValueError, match="nothing relates them") as refusal:
        query.to_df()
    assert all(name in str(refusal.value) for name in ("A", "B", "C"))
    a, b, c = _frames(m).values()
    per_cid = {cid: int((b.w == x).sum()) for cid, x in zip(c.cid, c.x) if x in set(b.w)}
    want = [(cid, g, n) for cid, n in per_cid.items() for g in set(a.g)]
    assert _plain(ordered_rows(query.cross_join().to_df())) == _plain(want)


def _levels(keys, finest, *coarser):
    """The rows of a rollup of `keys` levels: `finest` rows, then each coarser level's rows with the keys it
    rolls up as None (the last level first rolled up)."""
    rows = list(finest)
    for kept, level in zip(range(len(keys) - 1, -1, -1), coarser):
        rows += [row[:kept] + (None,) * (len(keys) - kept) + row[kept:] for row in level]
    return rows


def _n(frame):
    return len(frame)


ROLLUPS = {
    # name: (the query, rolled up by values of both variables; its rows in pandas over a and b, each level the
    # query grouped by the keys it keeps, each total over its own variable's rows)
    "a count of each beside a value of each": (
        lambda m, q, r: m.select(q.g, r.w, agg.count(q), agg.count(r)).rollup(q.g, r.w),
        lambda a, b, c: _levels(
            ["g", "w"],
            [(g, w, _n(a[a.g == g]), _n(b[b.w == w])) for g, w in _product(a.g, b.w)],
            [(g, _n(a[a.g == g]), _n(b)) for g in sorted(set(a.g))],
            [(_n(a), _n(b))])),
    "the other's value first, a sum and a max": (
        lambda m, q, r: m.select(r.w, q.g, agg.sum(q.v), agg.max(r.w)).rollup(r.w, q.g),
        lambda a, b, c: _levels(
            ["w", "g"],
            [(w, g, a[a.g == g].v.sum(), w) for w, g in _product(b.w, a.g)],
            [(w, a.v.sum(), w) for w in sorted(set(b.w))],
            [(a.v.sum(), b.w.max() if len(b) else None)])),
    "a filter on each": (
        lambda m, q, r: m.where(q.v > 20, r.w < 3).select(q.g, r.w, agg.count(q), agg.count(r)).rollup(q.g, r.w),
        lambda a, b, c: _levels(
            ["g", "w"],
            [(g, w, _n(a[(a.v > 20) & (a.g == g)]), _n(b[b.w == w])) for g, w in _product(a[a.v > 20].g, b[b.w < 3].w)],
            [(g, _n(a[(a.v > 20) & (a.g == g)]), _n(b[b.w < 3])) for g in sorted(set(a[a.v > 20].g))],
            [(_n(a[a.v > 20]), _n(b[b.w < 3]))])),
}


@pytest.mark.parametrize("case", list(ROLLUPS))
def test_a_rollup_by_values_of_each_variable_totals_each_over_its_own_rows_at_every_level(pair, case):
    m, A, B = pair
    build, oracle = ROLLUPS[case]
    query = build(m, A.ref("q"), B.ref("r"))
    def check():
        assert sorted(_plain(ordered_rows(query.to_df())), key=repr) == sorted(_plain(oracle(**_frames(m))), key=repr)
    check()
    # A write through the connection, then a concept without entities: a total of its rows over none.
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 5)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 1)")
    check()
    m.con.execute("DELETE FROM b")
    check()


BESIDE_ROLLUP = {
    # name: (the query, a value beside rollup(...) that is none of its dimensions; the value the refusal names)
    "a value of the other variable": (
        lambda m, q, r: m.select(q.g, r.w, agg.sum(q.v), agg.count(r)).rollup(q.g), "B.w"),
    "a value of the dimensions' own variable": (
        lambda m, q, r: m.select(q.g, q.v, agg.count(q), agg.count(r)).rollup(q.g), "A.v"),
    "a value read in an expression": (
        lambda m, q, r: m.select(q.g, q.v + 1, agg.count(q)).rollup(q.g), "A.v"),
    "a member of the variable rolled up": (
        lambda m, q, r: m.select(q, q.g, agg.count(r)).rollup(q), "A.g"),
}


@pytest.mark.parametrize("case", list(BESIDE_ROLLUP))
def test_a_value_beside_a_rollup_that_is_none_of_its_dimensions_is_refused(pair, case):
    m, A, B = pair
    build, named = BESIDE_ROLLUP[case]
    for ask in ("to_sql", "to_df"):
        with pytest.raises(Exception, match=r"select\(\): " + re.escape(named) + r" beside rollup\(\.\.\.\) is no "
                                            r"dimension") as refusal:
            getattr(build(m, A.ref("q"), B.ref("r")), ask)()
        assert "Name it in rollup(...)" in str(refusal.value) and "Binder" not in str(refusal.value)


ROLLUP_ADVICE = {
    # name: (what the refusal says to write instead; its rows in pandas over a and b, each level the query
    # grouped by the dimensions it keeps, each total over its own variable's rows)
    "the value left out": (
        lambda m, q, r: m.select(q.g, agg.sum(q.v), agg.count(r)).rollup(q.g),
        lambda a, b, c: _levels(["g"], [(g, a[a.g == g].v.sum(), _n(b)) for g in sorted(set(a.g))],
                                [(a.v.sum(), _n(b))])),
    "an aggregate of it": (
        lambda m, q, r: m.select(q.g, agg.max(r.w), agg.sum(q.v), agg.count(r)).rollup(q.g),
        lambda a, b, c: _levels(["g"], [(g, b.w.max() if len(b) else None, a[a.g == g].v.sum(), _n(b))
                                        for g in sorted(set(a.g))],
                                [(b.w.max() if len(b) else None, a.v.sum(), _n(b))])),
    "it named as a dimension": (
        lambda m, q, r: m.select(q.g, r.w, agg.sum(q.v), agg.count(r)).rollup(q.g, r.w),
        lambda a, b, c: _levels(
            ["g", "w"],
            [(g, w, a[a.g == g].v.sum(), _n(b[b.w == w])) for g, w in _product(a.g, b.w)],
            [(g, a[a.g == g].v.sum(), _n(b)) for g in sorted(set(a.g))],
            [(a.v.sum(), _n(b))])),
    "a value of the dimensions alone": (
        lambda m, q, r: m.select(q.g, q.g + 1, agg.count(q)).rollup(q.g),
        lambda a, b, c: [(g, g + 1, _n(a[a.g == g])) for g in sorted(set(a.g))] + [(None, None, _n(a))]),
}


@pytest.mark.parametrize("case", list(ROLLUP_ADVICE))
def test_what_the_refusal_beside_a_rollup_says_to_write_answers(pair, case):
    m, A, B = pair
    build, oracle = ROLLUP_ADVICE[case]
    query = build(m, A.ref("q"), B.ref("r"))
    for write in ("INSERT INTO a (aid, v, g) VALUES (9, 90, 5)", "INSERT INTO b (bid, w) VALUES (4, 1)", None):
        assert sorted(_plain(ordered_rows(query.to_df())), key=repr) == sorted(_plain(oracle(**_frames(m))), key=repr)
        if write:
            m.con.execute(write)


def _each_rolled_up(m, where_a="", where_b=""):
    """Each variable's own rollup by DuckDB's GROUP BY ROLLUP over its table: its key, grouping() of it (ga, gb)
    and its totals, as the sub-queries `qa` and `rb` of the hand SQL."""
    qa = (f"SELECT g, grouping(g) AS ga, count(*) AS nq, sum(v) AS sq, min(v) AS mnq, max(v) AS mxq FROM a "
          f"{where_a} GROUP BY ROLLUP (g)")
    rb = (f"SELECT w, grouping(w) AS gb, count(*) AS nr, sum(w) AS sr, min(w) AS mnr, max(w) AS mxr FROM b "
          f"{where_b} GROUP BY ROLLUP (w)")
    return f"({qa}) AS qa, ({rb}) AS rb"


# The levels of rollup(q.g, r.w) and of rollup(r.w, q.g), as (ga, gb): the rows of qa and rb each level joins.
G_THEN_W = "(ga, gb) IN ((0, 0), (0, 1), (1, 1))"
W_THEN_G = "(ga, gb) IN ((0, 0), (1, 0), (1, 1))"

ROLLUPS_WITH_LEVELS = {
    # name: (the query; the hand SQL's items over qa and rb, the levels it joins, its filters on a and on b,
    # its ORDER BY and LIMIT, or None where the rows come in any order)
    "grouping of q's key beside a total of each": (
        lambda m, q, r: m.select(q.g, r.w, agg.grouping(q.g), agg.count(q), agg.sum(r.w)).rollup(q.g, r.w),
        "g, w, ga, nq, sr", G_THEN_W, "", "", None),
    "grouping_id of both, named, the other's key first": (
        lambda m, q, r: m.select(r.w, q.g, agg.grouping_id(r.w, q.g).alias("level"), agg.min(q.v),
                                 agg.max(r.w)).rollup(r.w, q.g),
        "w, g, 2 * gb + ga, mnq, mxr", W_THEN_G, "", "", None),
    "grouping of r's key beside totals of q alone": (
        lambda m, q, r: m.select(q.g, r.w, agg.grouping(r.w), agg.sum(q.v), agg.count(q)).rollup(q.g, r.w),
        "g, w, gb, sq, nq", G_THEN_W, "", "", None),
    "a count of r alone": (
        lambda m, q, r: m.select(q.g, r.w, agg.count(r)).rollup(q.g, r.w),
        "g, w, nr", G_THEN_W, "", "", None),
    "a filter on each, grouping_id of both": (
        lambda m, q, r: m.where(q.v > 20, r.w < 3).select(q.g, r.w, agg.grouping_id(q.g, r.w), agg.count(q),
                                                          agg.count(r)).rollup(q.g, r.w),
        "g, w, 2 * ga + gb, nq, nr", G_THEN_W, "WHERE v > 20", "WHERE w < 3", None),
    "order_by grouping_id, then the keys": (
        lambda m, q, r: m.where(agg.order_by(agg.grouping_id(q.g, r.w), q.g, r.w)).select(
            q.g, r.w, agg.grouping_id(q.g, r.w), agg.count(q), agg.sum(r.w)).rollup(q.g, r.w),
        "g, w, 2 * ga + gb AS gi, nq, sr", G_THEN_W, "", "", "ORDER BY gi, g NULLS LAST, w NULLS LAST"),
    "top by a total of r, grouping shown": (
        lambda m, q, r: m.where(agg.top(4, agg.sum(r.w), agg.asc(q.g), agg.asc(r.w))).select(
            q.g, r.w, agg.grouping(q.g), agg.count(q), agg.sum(r.w)).rollup(q.g, r.w),
        "g, w, ga, nq, sr", G_THEN_W, "", "", "ORDER BY sr DESC NULLS LAST, g NULLS LAST, w NULLS LAST LIMIT 4"),
    "bottom by a grouping_id no item shows": (
        lambda m, q, r: m.where(agg.bottom(5, agg.grouping_id(q.g, r.w), q.g, r.w)).select(
            q.g, r.w, agg.count(q), agg.count(r)).rollup(q.g, r.w),
        "g, w, nq, nr", G_THEN_W, "", "", "ORDER BY 2 * ga + gb, g NULLS LAST, w NULLS LAST LIMIT 5"),
    "limit by grouping of r's key, totals of q alone": (
        lambda m, q, r: m.where(agg.limit(4, agg.asc(agg.grouping(r.w)), agg.desc(q.g), agg.asc(r.w))).select(
            q.g, r.w, agg.grouping(r.w), agg.count(q)).rollup(q.g, r.w),
        "g, w, gb, nq", G_THEN_W, "", "", "ORDER BY gb, g DESC NULLS LAST, w NULLS LAST LIMIT 4"),
    "values of one key each, one of them through grouping": (
        lambda m, q, r: m.select(q.g, r.w, q.g + 1, agg.grouping(q.g) * 10 + q.g, r.w - 1, agg.count(q),
                                 agg.sum(r.w)).rollup(q.g, r.w),
        "g, w, g + 1, ga * 10 + g, w - 1, nq, sr", G_THEN_W, "", "", None),
    "top by a value of q's key": (
        lambda m, q, r: m.where(agg.top(4, q.g * 2, agg.asc(r.w))).select(
            q.g, r.w, q.g * 2, agg.grouping(r.w) + 1, agg.count(q)).rollup(q.g, r.w),
        "g, w, g * 2, gb + 1, nq", G_THEN_W, "", "", "ORDER BY 3 DESC NULLS LAST, w NULLS LAST LIMIT 4"),
}


def _in_order(frame):
    def plain(v):
        v = v.item() if hasattr(v, "item") else v
        return int(v) if isinstance(v, float) and v.is_integer() else v
    return [tuple(plain(v) for v in row) for row in ordered_rows(frame)]


@pytest.mark.parametrize("case", list(ROLLUPS_WITH_LEVELS))
def test_a_rollup_by_values_of_each_variable_shows_each_levels_grouping_in_its_order(pair, case):
    m, A, B = pair
    build, items, levels, where_a, where_b, order = ROLLUPS_WITH_LEVELS[case]
    query = build(m, A.ref("q"), B.ref("r"))

    def check():
        hand = m.con.execute(f"SELECT {items} FROM {_each_rolled_up(m, where_a, where_b)} WHERE {levels} "
                             f"{order or ''}").fetchall()
        got = _in_order(query.to_df())
        if order:
            assert got == [tuple(row) for row in hand]
        else:
            assert sorted(got, key=repr) == sorted((tuple(row) for row in hand), key=repr)
    check()
    if case == "grouping_id of both, named, the other's key first":
        assert list(query.to_df().columns)[:3] == ["w", "g", "level"]
    # A write through the connection, then a concept without entities: its totals over none at every level.
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 5)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (4, 1)")
    check()
    m.con.execute("DELETE FROM b")
    check()
