"""per() totals of two variables that nothing relates, each per values of its own variable
(``m.select(q.g, r.h, count(q).per(q.g), sum(r.w).per(r.h))``): each group of q beside each group of r, each
total over its own variable's rows in its own group, as the same query without ``per()`` answers; never totals
over the rows of q joined with every row of r. Answers against pandas over the stored tables' frames."""

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer


@pytest.fixture
def pair(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("per_totals_beside_groups_of_unrelated_variables")
    A = m.Concept("A", identify_by={"aid": Integer})
    A.g = m.Property(f"{A} is in group {Integer}")
    A.v = m.Property(f"{A} has v {Integer}")
    B = m.Concept("B", identify_by={"bid": Integer})
    B.h = m.Property(f"{B} is in h {Integer}")
    B.w = m.Property(f"{B} has w {Integer}")
    m.con.execute("INSERT INTO a (aid, g, v) SELECT i, i % 3, i * 10 FROM range(1, 9) t(i)")
    # One b without h: its own group, a NULL key.
    m.con.execute("INSERT INTO b (bid, h, w) SELECT i, i % 2, i FROM range(1, 6) t(i)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (6, 100)")
    return m, A, B


def _frames(m):
    return m.con.execute("SELECT * FROM a").df(), m.con.execute("SELECT * FROM b").df()


def _side(frame, key, **totals):
    """``frame`` grouped by ``key`` (a NULL key one group), each total a (column, function) pair."""
    return frame.groupby(key, dropna=False).agg(**totals).reset_index()


def _beside(left, right, columns):
    """Every row of ``left`` beside every row of ``right``, the ``columns`` in order."""
    return left.merge(right, how="cross")[columns]


def _plain(rows):
    return [tuple(None if pd.isna(x) else int(x) for x in row) for row in rows]


def _rows(frame):
    return _plain(frame.itertuples(index=False))


def _sorted(rows):
    return sorted(rows, key=repr)


COUNT = ("aid", "count")
SUM_W = ("w", "sum")

CASES = {
    # name: (the query, with q an A and r a B; the same rows by pandas over the frames of a and b)
    "per a property of each": (
        lambda m, A, B, q, r: m.select(q.g, r.h, agg.count(q).per(q.g), agg.sum(r.w).per(r.h)),
        lambda a, b: _beside(_side(a, "g", n=COUNT), _side(b, "h", s=SUM_W), ["g", "h", "n", "s"])),
    "per the variable itself": (
        lambda m, A, B, q, r: m.select(q, r.h, agg.count(q).per(q), agg.max(r.w).per(r.h)),
        lambda a, b: _beside(_side(a, "aid", n=("v", "size")), _side(b, "h", x=("w", "max")),
                             ["aid", "h", "n", "x"])),
    "two totals of each": (
        lambda m, A, B, q, r: m.select(q.g, r.h, agg.count(q).per(q.g), agg.sum(q.v).per(q.g),
                                       agg.count(r).per(r.h), agg.min(r.w).per(r.h)),
        lambda a, b: _beside(_side(a, "g", n=COUNT, s=("v", "sum")), _side(b, "h", k=("bid", "count"), x=("w", "min")),
                             ["g", "h", "n", "s", "k", "x"])),
    "a condition on one": (
        lambda m, A, B, q, r: m.where(q.v > 20).select(q.g, r.h, agg.count(q).per(q.g), agg.sum(r.w).per(r.h)),
        lambda a, b: _beside(_side(a[a.v > 20], "g", n=COUNT), _side(b, "h", s=SUM_W), ["g", "h", "n", "s"])),
    "a condition on each": (
        lambda m, A, B, q, r: m.where(q.v > 20, r.w < 5).select(q.g, r.h, agg.count(q).per(q.g),
                                                                 agg.sum(r.w).per(r.h)),
        lambda a, b: _beside(_side(a[a.v > 20], "g", n=COUNT), _side(b[b.w < 5], "h", s=SUM_W),
                             ["g", "h", "n", "s"])),
    "an aggregate's own filter": (
        lambda m, A, B, q, r: m.select(q.g, r.h, agg.count(q).where(q.v > 40).per(q.g), agg.sum(r.w).per(r.h)),
        lambda a, b: _beside(_side(a.assign(big=a.v > 40), "g", n=("big", "sum")), _side(b, "h", s=SUM_W),
                             ["g", "h", "n", "s"])),
    "the concepts themselves": (
        lambda m, A, B, q, r: m.select(A.g, B.h, agg.count(A).per(A.g), agg.sum(B.w).per(B.h)),
        lambda a, b: _beside(_side(a, "g", n=COUNT), _side(b, "h", s=SUM_W), ["g", "h", "n", "s"])),
    "items interleaved": (
        lambda m, A, B, q, r: m.select(agg.sum(r.w).per(r.h), q.g, agg.count(q).per(q.g), r.h),
        lambda a, b: _beside(_side(a, "g", n=COUNT), _side(b, "h", s=SUM_W), ["s", "g", "n", "h"])),
    "values of the totals": (
        lambda m, A, B, q, r: m.select(q.g, r.h, agg.count(q).per(q.g) * 2, agg.sum(r.w).per(r.h) + 1),
        lambda a, b: _beside(_side(a, "g", n=COUNT).assign(n=lambda f: f.n * 2),
                             _side(b, "h", s=SUM_W).assign(s=lambda f: f.s + 1), ["g", "h", "n", "s"])),
    "a value of a total of each": (
        lambda m, A, B, q, r: m.select(q.g, r.h, agg.count(q).per(q.g) + agg.sum(r.w).per(r.h)),
        lambda a, b: _beside(_side(a, "g", n=COUNT), _side(b, "h", s=SUM_W), ["g", "h", "n", "s"])
        .assign(t=lambda f: f.n + f.s)[["g", "h", "t"]]),
    "the keys of one not shown": (
        lambda m, A, B, q, r: m.select(q.g, agg.count(q).per(q.g), agg.sum(r.w).per(r.h)),
        lambda a, b: _beside(_side(a, "g", n=COUNT), _side(b, "h", s=SUM_W), ["g", "n", "s"])),
    # Each q by itself (its g shown) beside the total over all of r's rows.
    "per the variable beside its value, a total of the other": (
        lambda m, A, B, q, r: m.select(q.g, agg.count(q).per(q), agg.sum(r.w)),
        lambda a, b: a[["g"]].assign(n=1, s=b.w.sum())),
    # Per a value of the other variable, which nothing relates to q: all of q's rows in each group of r.h.
    "per the other variable's value": (
        lambda m, A, B, q, r: m.select(q.g, r.h, agg.count(q).per(r.h), agg.sum(r.w).per(r.h)),
        lambda a, b: _beside(a[["g"]].drop_duplicates(), _side(b, "h", s=SUM_W).assign(n=len(a)),
                             ["g", "h", "n", "s"])),
}


@pytest.mark.parametrize("case", list(CASES))
def test_each_total_is_over_its_own_variables_group(pair, case):
    m, A, B = pair
    build, oracle = CASES[case]
    query = build(m, A, B, A.ref("q"), B.ref("r"))
    assert _sorted(_rows(query.to_df())) == _sorted(_plain(oracle(*_frames(m)).itertuples(index=False)))


REFUSED = {
    # A per() total of q's own rows beside a value of q that is no key of it, beside groups of r's rows: q's
    # groups stand in no statement of their own, and one statement would total the rows of q times r's.
    "beside a per() total of the other": lambda m, q, r: m.select(q.g, r.h, agg.count(q).per(q),
                                                                  agg.sum(r.w).per(r.h)),
    "beside a total of the other": lambda m, q, r: m.select(q.g, r.h, agg.count(q).per(q), agg.sum(r.w)),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_per_total_beside_other_values_of_its_variable_is_refused(pair, case):
    m, A, B = pair
    with pytest.raises(ValueError, match=r"nothing relates them.*per\(\) keys alone: select\("):
        REFUSED[case](m, A.ref("q"), B.ref("r")).to_df()


def _per_items(q, r):
    return q.g, r.h, agg.count(q).per(q.g), agg.sum(r.w).per(r.h)


def _per_oracle(a, b):
    return _beside(_side(a, "g", n=COUNT), _side(b, "h", s=SUM_W), ["g", "h", "n", "s"])


LIMITS = {
    # name: (the limit, the frame's rows ordered and cut as it orders and cuts them; NULLs last)
    "order_by": (lambda q, r: agg.order_by(agg.desc(q.g), r.h),
                 lambda f: f.sort_values(["g", "h"], ascending=[False, True], na_position="last")),
    "bottom": (lambda q, r: agg.bottom(4, q.g, r.h),
               lambda f: f.sort_values(["g", "h"], na_position="last").head(4)),
    "top by a total": (lambda q, r: agg.top(3, agg.sum(r.w).per(r.h), q.g),
                       lambda f: f.sort_values(["s", "g"], ascending=False, na_position="last").head(3)),
}


@pytest.mark.parametrize("case", list(LIMITS))
def test_a_limit_orders_and_cuts_the_groups_side_by_side(pair, case):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    limit, cut = LIMITS[case]
    df = m.where(limit(q, r)).select(*_per_items(q, r)).to_df()
    assert _rows(df) == _plain(cut(_per_oracle(*_frames(m))).itertuples(index=False))


def test_the_totals_follow_a_write_through_the_connection(pair):
    m, A, B = pair
    q, r = A.ref("q"), B.ref("r")
    query = m.where(q.v > 10).select(*_per_items(q, r))

    def check():
        a, b = _frames(m)
        assert _sorted(_rows(query.to_df())) == _sorted(_plain(_per_oracle(a[a.v > 10], b).itertuples(index=False)))

    check()
    m.con.execute("INSERT INTO a (aid, g, v) VALUES (9, 7, 90), (10, 0, 5)")
    m.con.execute("INSERT INTO b (bid, h, w) VALUES (7, 1, 20), (8, 4, 3)")
    check()
    m.con.execute("DELETE FROM b WHERE h IS NULL")
    check()


HEADS = {
    # name: (the rule, with q an A and r a B; the rows of G by pandas)
    "per a property of each": (
        lambda m, G, q, r: m.where(q, r).define(G.new(gk=q.g, hk=r.h, n=agg.count(q).per(q.g),
                                                      s=agg.sum(r.w).per(r.h))),
        lambda a, b: _per_oracle(a, b)),
    "a condition on one": (
        lambda m, G, q, r: m.where(q.v > 20, r).define(G.new(gk=q.g, hk=r.h, n=agg.count(q).per(q.g),
                                                             s=agg.sum(r.w).per(r.h))),
        lambda a, b: _per_oracle(a[a.v > 20], b)),
    "values of the totals": (
        lambda m, G, q, r: m.where(q, r).define(G.new(gk=q.g, hk=r.h, n=agg.count(q).per(q.g) * 2,
                                                      s=agg.sum(r.w).per(r.h) + 1)),
        lambda a, b: _per_oracle(a, b).assign(n=lambda f: f.n * 2, s=lambda f: f.s + 1)),
}


@pytest.mark.parametrize("case", list(HEADS))
def test_a_rules_head_of_per_totals_follows_a_write(pair, case):
    m, A, B = pair
    G = m.Concept("G", identify_by={"gk": Integer, "hk": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    G.s = m.Property(f"{G} sums {Integer}")
    rule, oracle = HEADS[case]
    rule(m, G, A.ref("q"), B.ref("r"))
    y = G.ref()
    groups = m.where(y).select(y.gk, y.hk, y.n, y.s)

    def check():
        a, b = _frames(m)
        # The identity holds no NULL key: the b without h names no G.
        expected = oracle(a, b).dropna(subset=["g", "h"])
        assert _sorted(_rows(groups.to_df())) == _sorted(_plain(expected.itertuples(index=False)))

    check()
    m.con.execute("INSERT INTO a (aid, g, v) VALUES (9, 7, 90)")
    m.con.execute("INSERT INTO b (bid, h, w) VALUES (7, 1, 20)")
    check()
