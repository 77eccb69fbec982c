"""A rule's head of totals beside values of variables that nothing relates holds the rows the query selecting
the same values and totals gives: each group of q beside each group of r, each total over its own variable's
rows in its own group, a value of totals computed from those totals. Answers against pandas over the stored
tables' frames, after the rule is defined and again after a write through the connection."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer


@pytest.fixture
def pair(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("rule_heads_over_groups")
    Q = m.Concept("Q", identify_by={"qid": Integer})
    Q.v = m.Property(f"{Q} has v {Integer}")
    Q.g = m.Property(f"{Q} is in group {Integer}")
    R = m.Concept("R", identify_by={"rid": Integer})
    R.w = m.Property(f"{R} has w {Integer}")
    R.h = m.Property(f"{R} is in h {Integer}")
    G = m.Concept("G", identify_by={"gk": Integer, "hk": Integer})
    G.n = m.Property(f"{G} has n {Integer}")
    G.k = m.Property(f"{G} has k {Integer}")
    m.con.execute("INSERT INTO q (qid, v, g) SELECT i, i * 10, i % 2 FROM range(1, 6) t(i)")
    m.con.execute("INSERT INTO r (rid, w, h) SELECT i, i, i % 2 + 5 FROM range(1, 4) t(i)")
    return m, Q, R, G


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("q", "r")}


def _plain(rows):
    return sorted(tuple(int(v) if v is not None and v == v else None for v in row) for row in rows)


def _groups(q, r, n, k):
    """Each group of q.g beside each group of r.h, with n and k of the two groups' rows."""
    return [(g, h, n(q[q.g == g], r[r.h == h]), k(q[q.g == g], r[r.h == h]))
            for g in sorted(set(q.g)) for h in sorted(set(r.h))]


HEADS = {
    # name: (the rule's condition and head values n, k over q and r; its rows in pandas over the frames q, r)
    "a count of each": (
        lambda q, r: (q.v > 0, r.w > 0), lambda q, r: (agg.count(q), agg.count(r)),
        lambda q, r: _groups(q[q.v > 0], r[r.w > 0], lambda a, b: len(a), lambda a, b: len(b))),
    "a value mixing counts of each": (
        lambda q, r: (q.v > 0, r.w > 0), lambda q, r: (agg.count(q) + agg.count(r) * 10, agg.count(r)),
        lambda q, r: _groups(q[q.v > 0], r[r.w > 0], lambda a, b: len(a) + 10 * len(b), lambda a, b: len(b))),
    "sums of each, filters keeping some rows": (
        lambda q, r: (q.v > 10, r.w < 3), lambda q, r: (agg.sum(q.v), agg.sum(r.w) - agg.count(q)),
        lambda q, r: _groups(q[q.v > 10], r[r.w < 3], lambda a, b: a.v.sum(), lambda a, b: b.w.sum() - len(a))),
    # A condition on totals holds on those groups, each total in it over its own variable's rows in its group.
    "a condition on a count of one": (
        lambda q, r: (q.v > 0, r.w > 0, agg.count(q) > 2), lambda q, r: (agg.count(q), agg.count(r)),
        lambda q, r: [t for t in _groups(q[q.v > 0], r[r.w > 0], lambda a, b: len(a), lambda a, b: len(b))
                      if t[2] > 2]),
    "a condition on a count of each": (
        lambda q, r: (agg.count(q) > 2, agg.count(r) > 1), lambda q, r: (agg.count(q), agg.count(r)),
        lambda q, r: [t for t in _groups(q, r, lambda a, b: len(a), lambda a, b: len(b)) if t[2] > 2 and t[3] > 1]),
    "a condition on a sum of the other, no value shows it": (
        lambda q, r: (q.v > 10, agg.sum(r.w) > 3), lambda q, r: (agg.sum(q.v), agg.count(r) * 10 + agg.count(q)),
        lambda q, r: [(g, h, n, k) for g, h, n, (k, w) in _groups(
            q[q.v > 10], r, lambda a, b: a.v.sum(), lambda a, b: (10 * len(b) + len(a), b.w.sum())) if w > 3]),
}


@pytest.mark.parametrize("name", list(HEADS))
def test_a_heads_rows_are_the_querys_rows(pair, name):
    m, Q, R, G = pair
    where, values, expected = HEADS[name]
    q, r = Q.ref("q"), R.ref("r")
    n, k = values(q, r)
    m.where(*where(q, r)).define(G.new(gk=q.g, hk=r.h, n=n, k=k))
    n, k = values(q, r)
    asked = m.where(*where(q, r)).select(q.g, r.h, n, k).to_df()
    f = _frames(m)
    oracle = _plain(expected(f["q"], f["r"]))
    assert _plain(asked.itertuples(index=False)) == oracle
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == oracle
    # A write through the connection: the next read holds the new rows' groups.
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (6, 60, 2), (7, 70, 1)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 2, 7)")
    f = _frames(m)
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == _plain(
        expected(f["q"], f["r"]))
    # r without rows: no group of it to stand beside.
    m.con.execute("DELETE FROM r")
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == []


def test_a_head_of_the_concepts_themselves(pair):
    """The concepts as written, without references: the same rows."""
    m, Q, R, G = pair
    m.define(G.new(gk=Q.g, hk=R.h, n=agg.count(Q) * 100 + agg.count(R), k=agg.count(R)))
    f = _frames(m)
    oracle = _plain(_groups(f["q"], f["r"], lambda a, b: 100 * len(a) + len(b), lambda a, b: len(b)))
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == oracle


# A value the body binds to a total (``n == count(q).per(q.g)``) read by the head beside other totals: the rows
# are the query's selecting ``n`` beside them, each group of q beside each group of r, ``n`` the bound total of
# its group and every other total over its own variable's rows in its own group (never over all the rows).
BOUND = {
    # name: (the conditions over q, r and the bound value n; the head's k; the rows in pandas over q, r)
    "a bound count beside a count of the unrelated variable": (
        lambda q, r, n: (q.v > 0, r.w > 0, n == agg.count(q).per(q.g)), lambda q, r: agg.count(r),
        lambda q, r: _groups(q, r, lambda a, b: len(a), lambda a, b: len(b))),
    "a bound count beside a sum of its own variable": (
        lambda q, r, n: (q.v > 0, r.w > 0, n == agg.count(q).per(q.g)), lambda q, r: agg.sum(q.v),
        lambda q, r: _groups(q, r, lambda a, b: len(a), lambda a, b: a.v.sum())),
    "a bound count beside a value of a total of each": (
        lambda q, r, n: (q.v > 10, r.w > 0, n == agg.count(q).per(q.g)), lambda q, r: agg.max(q.v) + agg.count(r),
        lambda q, r: _groups(q[q.v > 10], r, lambda a, b: len(a), lambda a, b: a.v.max() + len(b))),
    "a bound sum beside a sum of the unrelated variable": (
        lambda q, r, n: (q.v > 10, r.w < 3, n == agg.sum(q.v).per(q.g)), lambda q, r: agg.sum(r.w),
        lambda q, r: _groups(q[q.v > 10], r[r.w < 3], lambda a, b: a.v.sum(), lambda a, b: b.w.sum())),
    "a count of the other variable bound per its own key": (
        lambda q, r, n: (q.v > 0, r.w > 0, n == agg.count(r).per(r.h)), lambda q, r: agg.count(q),
        lambda q, r: _groups(q, r, lambda a, b: len(b), lambda a, b: len(a))),
    "a bound count of no keys": (
        lambda q, r, n: (q.v > 0, r.w > 0, n == agg.count(q)), lambda q, r: agg.count(r),
        lambda q, r: _groups(q, r, lambda a, b: len(a), lambda a, b: len(b))),
    "a bound count under a condition on it": (
        lambda q, r, n: (q.v > 0, r.w > 1, n == agg.count(q).per(q.g), n > 2), lambda q, r: agg.count(r),
        lambda q, r: [t for t in _groups(q, r[r.w > 1], lambda a, b: len(a), lambda a, b: len(b)) if t[2] > 2]),
}


@pytest.mark.parametrize("name", list(BOUND))
def test_a_value_bound_to_a_total_beside_totals_gives_the_querys_rows(pair, name):
    m, Q, R, G = pair
    where, total, expected = BOUND[name]

    def stated():
        q, r, n = Q.ref("q"), R.ref("r"), Integer.ref()
        return q, r, n, where(q, r, n), total(q, r)

    q, r, n, conditions, k = stated()
    m.where(*conditions).define(G.new(gk=q.g, hk=r.h, n=n, k=k))
    q, r, n, conditions, k = stated()
    asked = m.where(*conditions).select(q.g, r.h, n, k)
    f = _frames(m)
    oracle = _plain(expected(f["q"], f["r"]))
    assert len(oracle) > 1
    assert _plain(asked.to_df().itertuples(index=False)) == oracle
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == oracle
    # A write through the connection: the next reads hold the new groups and totals, by the rule and the query.
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (6, 60, 2), (7, 70, 1), (8, 5, 0)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 2, 7), (5, 9, 5)")
    f = _frames(m)
    oracle = _plain(expected(f["q"], f["r"]))
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == oracle
    assert _plain(asked.to_df().itertuples(index=False)) == oracle


def test_a_value_bound_inside_a_conjunction_gives_the_same_rows(pair):
    """``where(a & b)`` states the conditions ``where(a, b)`` does: the bound total inside the conjunction."""
    m, Q, R, G = pair
    q, r, n = Q.ref("q"), R.ref("r"), Integer.ref()
    m.where((q.v > 0) & (n == agg.count(q).per(q.g)), r.w > 0).define(G.new(gk=q.g, hk=r.h, n=n, k=agg.count(r)))
    f = _frames(m)
    oracle = _plain(_groups(f["q"], f["r"], lambda a, b: len(a), lambda a, b: len(b)))
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == oracle
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 2, 5), (5, 1, 8)")
    f = _frames(m)
    assert _plain(m.select(G.gk, G.hk, G.n, G.k).to_df().itertuples(index=False)) == _plain(
        _groups(f["q"], f["r"], lambda a, b: len(a), lambda a, b: len(b)))
