"""A value computed from totals of variables that nothing relates (``count(q) + count(r)``, ``count(q) *
sum(r.w)``) is computed from each total over its own variable's rows, never from totals over the rows of q
joined with every row of r; a total whose argument reads both variables is over their pairs. Answers against
pandas over the stored tables' frames."""

import inspect

import pytest

from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.semantic_helpers import distinct, not_, union
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as kmath
from kelvo_duckdb.std import json, numbers, struct
from kelvo_duckdb.types import Integer
from answer_rows import ordered_rows, plain_rows


@pytest.fixture
def trio(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("values_mixing_totals")
    Q = m.Concept("Q", identify_by={"qid": Integer})
    Q.v = m.Property(f"{Q} has v {Integer}")
    Q.g = m.Property(f"{Q} is in group {Integer}")
    R = m.Concept("R", identify_by={"rid": Integer})
    R.w = m.Property(f"{R} has w {Integer}")
    R.h = m.Property(f"{R} is in h {Integer}")
    S = m.Concept("S", identify_by={"sid": Integer})
    S.x = m.Property(f"{S} has x {Integer}")
    m.con.execute("INSERT INTO q (qid, v, g) SELECT i, i * 10, i % 2 FROM range(1, 6) t(i)")
    m.con.execute("INSERT INTO r (rid, w, h) SELECT i, i, i % 2 + 5 FROM range(1, 4) t(i)")
    m.con.execute("INSERT INTO s (sid, x) SELECT i, i FROM range(1, 5) t(i)")
    return m, Q, R, S


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("q", "r", "s")}


def _per_g(q, value):
    """Each group of q.g with `value` of its rows."""
    return [(g, value(q[q.g == g])) for g in sorted(set(q.g))]


def _sum(frame, column):
    return frame[column].sum() if len(frame) else None


MIXED = {
    # name: (the query, with q, r, s variables nothing relates; its rows in pandas over the frames q, r, s)
    "a sum of counts of each, per a value of one": (
        lambda m, q, r, s: m.select(q.g, agg.count(q) + agg.count(r)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r))),
    "a product of a count and a sum": (
        lambda m, q, r, s: m.select(q.g, agg.count(q) * agg.sum(r.w)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) * r.w.sum())),
    "the value beside its parts": (
        lambda m, q, r, s: m.select(agg.count(q), agg.count(r), agg.count(q) + agg.count(r)),
        lambda q, r, s: [(len(q), len(r), len(q) + len(r))]),
    "the value alone, no value of a row": (
        lambda m, q, r, s: m.select(agg.count(q) + agg.count(r)),
        lambda q, r, s: [(len(q) + len(r),)]),
    "a per() total of one, a total of the other": (
        lambda m, q, r, s: m.select(q.g, agg.count(q).per(q.g) + agg.count(r)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r))),
    "the other's total first, a function of the value": (
        lambda m, q, r, s: m.select(q.g, kmath.abs(agg.sum(r.w) - agg.sum(q.v))),
        lambda q, r, s: _per_g(q, lambda rows: abs(r.w.sum() - rows.v.sum()))),
    "totals of three variables": (
        lambda m, q, r, s: m.select(agg.count(q) + agg.count(r) * 10 + agg.max(s.x) * 100),
        lambda q, r, s: [(len(q) + 10 * len(r) + 100 * s.x.max(),)]),
    "filters on each": (
        lambda m, q, r, s: m.where(q.v > 20, r.w < 3).select(q.g, agg.count(q) + agg.count(r)),
        lambda q, r, s: _per_g(q[q.v > 20], lambda rows: len(rows) + len(r[r.w < 3]))),
    "a filter keeping no row of one, no value of a row": (
        lambda m, q, r, s: m.where(q.v > 1000).select(agg.min(q.v) - agg.count(r), agg.count(r)),
        lambda q, r, s: [(None, len(r))]),
    "a total's own filter": (
        lambda m, q, r, s: m.select(q.g, agg.count(q) + agg.count(r).where(r.w > 1)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r[r.w > 1]))),
    "a filter keeping no row of the other": (
        lambda m, q, r, s: m.where(r.w > 100).select(q.g, agg.count(q) + agg.count(r), agg.sum(r.w) + agg.count(q)),
        lambda q, r, s: [(g, n, None) for g, n in _per_g(q, len)]),
    "a filter on a variable no total reads": (
        lambda m, q, r, s: m.where(s.x > 2).select(q.g, agg.count(q) + agg.count(r)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r)) if (s.x > 2).any() else []),
    "distinct rows, named": (
        lambda m, q, r, s: m.select(distinct(q.g, (agg.count(q) + agg.count(r)).alias("n"))),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r))),
    "the concepts themselves": (
        lambda m, q, r, s: m.select(_concept(m, "Q").g, agg.count(_concept(m, "Q")) * agg.sum(_concept(m, "R").w)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) * r.w.sum())),
    "a rollup by a value of one": (
        lambda m, q, r, s: m.select(q.g, agg.count(q) + agg.count(r)).rollup(q.g),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r)) + [(None, len(q) + len(r))]),
    "the top group of one": (
        lambda m, q, r, s: m.where(agg.top(1, agg.desc(q.g))).select(q.g, agg.count(q) + agg.count(r)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r))[-1:]),
    "a condition on the value, per a value of one": (
        lambda m, q, r, s: m.where(agg.count(q) + agg.count(r) > 5).select(q.g, agg.count(q) + agg.count(r)),
        lambda q, r, s: [(g, n) for g, n in _per_g(q, lambda rows: len(rows) + len(r)) if n > 5]),
    "a condition on a total of one beside the value": (
        lambda m, q, r, s: m.where(agg.count(q) > 2).select(q.g, agg.count(q) * agg.sum(r.w)),
        lambda q, r, s: [(g, n * r.w.sum()) for g, n in _per_g(q, len) if n > 2]),
    "a condition on the other's total": (
        lambda m, q, r, s: m.where(agg.sum(r.w) > 5).select(q.g, agg.count(q) + agg.count(r)),
        lambda q, r, s: _per_g(q, lambda rows: len(rows) + len(r)) if r.w.sum() > 5 else []),
    # A total whose argument reads both variables ranges over their pairs, and the totals beside it over
    # the same rows: one statement over the product of their rows.
    "a total over both beside a total of one": (
        lambda m, q, r, s: m.select(q.g, agg.sum(q.v * r.w), agg.count(q)),
        lambda q, r, s: [(g, _sum(pairs, "vw"), len(pairs)) for g, pairs in
                         _per_g(q.merge(r, how="cross").assign(vw=lambda f: f.v * f.w), lambda p: p)]),
}


def _concept(m, name):
    return next(c for c in m.concepts if c._concept_name == name)


@pytest.mark.parametrize("case", list(MIXED))
def test_a_value_of_totals_of_unrelated_variables_takes_each_over_its_own_rows(trio, case):
    m, Q, R, S = trio
    build, oracle = MIXED[case]
    query = build(m, Q.ref("q"), R.ref("r"), S.ref("s"))

    def check():
        assert plain_rows(ordered_rows(query.to_df())) == plain_rows(oracle(**_frames(m)))

    check()
    # A write through the connection, then a variable without rows: each total over its own rows again.
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5)")
    check()
    m.con.execute("DELETE FROM s WHERE x > 1")
    check()
    if case.startswith("distinct"):
        assert list(query.to_df().columns) == ["g", "n"]


def test_a_heads_value_of_totals_of_unrelated_variables_follows_a_write(trio):
    m, Q, R, S = trio
    q, r = Q.ref("q"), R.ref("r")
    G = m.Concept("G", identify_by={"gk": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    m.where(q.v > 10).define(G.new(gk=q.g, n=agg.count(q) + agg.count(r) * 10))
    y = G.ref()
    groups = m.where(y).select(y.gk, y.n)

    def pandas():
        frames = _frames(m)
        q_rows, r_rows = frames["q"], frames["r"]
        return plain_rows(_per_g(q_rows[q_rows.v > 10], lambda rows: len(rows) + 10 * len(r_rows)))

    assert plain_rows(ordered_rows(groups.to_df())) == pandas() == [(0, 32), (1, 32)]
    m.con.execute("INSERT INTO r (rid, w) VALUES (4, 4)")
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0)")
    assert plain_rows(ordered_rows(groups.to_df())) == pandas() == [(0, 43), (1, 42)]


def _rolled_up(q, r, value, order=None, k=None):
    """The rows of rollup(q.g, r.h) of select(q.g, r.h, <value of g and h>, count(q), count(r)): each level the
    query grouped by the keys it keeps, each total over its own variable's rows, a key rolled up None (and so
    the value of it); sorted by `order` and cut to `k` where given."""
    gs, hs = sorted(set(q.g)), sorted(set(r.h))
    rows = [(g, h, value(g, h), int((q.g == g).sum()), int((r.h == h).sum())) for g in gs for h in hs]
    rows += [(g, None, None, int((q.g == g).sum()), len(r)) for g in gs]
    rows += [(None, None, None, len(q), len(r))]
    return sorted(rows, key=order)[:k] if order else rows


def _desc(*values):
    """A sort key: descending, None last."""
    return tuple((v is None, -(v or 0)) for v in values)


ROLLUP_VALUES = {
    # name: (the query, rolled up by a value of each variable, beside a value of both; its rows in pandas, and
    # whether they come in order)
    "a sum of the keys": (
        lambda m, q, r: m.select(q.g, r.h, q.g + r.h, agg.count(q), agg.count(r)).rollup(q.g, r.h),
        lambda q, r: _rolled_up(q, r, lambda g, h: g + h), False),
    "a value of the keys with grouping_id": (
        lambda m, q, r: m.select(q.g, r.h, agg.grouping_id(q.g, r.h) * 100 + q.g * 10 + r.h, agg.count(q),
                                 agg.count(r)).rollup(q.g, r.h),
        lambda q, r: _rolled_up(q, r, lambda g, h: g * 10 + h), False),
    "top by the value, then a key": (
        lambda m, q, r: m.where(agg.top(3, q.g + r.h, agg.desc(q.g))).select(
            q.g, r.h, q.g + r.h, agg.count(q), agg.count(r)).rollup(q.g, r.h),
        lambda q, r: _rolled_up(q, r, lambda g, h: g + h, order=lambda row: _desc(row[2], row[0]), k=3), True),
    "bottom by the value no item shows, then the keys": (
        lambda m, q, r: m.where(agg.bottom(4, r.h - q.g, q.g, r.h)).select(
            q.g, r.h, agg.count(q), agg.count(r)).rollup(q.g, r.h),
        lambda q, r: [row[:2] + row[3:] for row in _rolled_up(
            q, r, lambda g, h: h - g,
            order=lambda row: tuple((v is None, v or 0) for v in (row[2], row[0], row[1])), k=4)], True),
}


@pytest.mark.parametrize("case", list(ROLLUP_VALUES))
def test_a_value_of_keys_of_several_variables_beside_a_rollup_is_read_at_each_level(trio, case):
    m, Q, R, S = trio
    build, oracle, ordered = ROLLUP_VALUES[case]
    query = build(m, Q.ref("q"), R.ref("r"))

    def check():
        frames = _frames(m)
        got, want = ordered_rows(query.to_df()), oracle(frames["q"], frames["r"])
        if ordered:
            assert [tuple(plain_rows([row])[0]) for row in got] == [tuple(plain_rows([row])[0]) for row in want]
        else:
            assert plain_rows(got) == plain_rows(want)

    check()
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5)")
    check()
    m.con.execute("DELETE FROM r")
    check()


def _groups(q, r, value, q_rows=None, r_rows=None):
    """Each group of q.g beside each group of r.h (of the rows `q_rows` and `r_rows` keep, all by default), with
    `value` of the group's rows of q and of r: the rows of select(q.g, r.h, count(q), count(r))."""
    q_rows = q if q_rows is None else q_rows
    r_rows = r if r_rows is None else r_rows
    return [(g, h, *value(q_rows[q_rows.g == g], r_rows[r_rows.h == h]))
            for g in sorted(set(q_rows.g)) for h in sorted(set(r_rows.h))]


def _ordered(rows, key, k=None):
    return sorted(rows, key=key)[:k]


BESIDE_GROUPS = {
    # name: (the query, beside a value of q and one of r; its rows in pandas over the frames q, r, s, and whether
    # they come in order)
    "a sum of counts of each": (
        lambda m, q, r, s: m.select(q.g, r.h, agg.count(q) + agg.count(r)),
        lambda q, r, s: _groups(q, r, lambda a, b: (len(a) + len(b),)), False),
    "the value beside its parts": (
        lambda m, q, r, s: m.select(q.g, r.h, agg.count(q), agg.sum(r.w), agg.count(q) * agg.sum(r.w)),
        lambda q, r, s: _groups(q, r, lambda a, b: (len(a), b.w.sum(), len(a) * b.w.sum())), False),
    "the value before the keys, named": (
        lambda m, q, r, s: m.select((agg.sum(q.v) - agg.max(r.w)).alias("d"), r.h, q.g),
        lambda q, r, s: [(v, h, g) for g, h, v in _groups(q, r, lambda a, b: (a.v.sum() - b.w.max(),))], False),
    # Beside a per() total, a total with no per() keys is over all its variable's rows.
    "a per() total of one": (
        lambda m, q, r, s: m.select(q.g, r.h, agg.count(q).per(q.g) + agg.count(r)),
        lambda q, r, s: _groups(q, r, lambda a, b: (len(a) + len(r),)), False),
    "per() totals of each": (
        lambda m, q, r, s: m.select(q.g, r.h, agg.count(q).per(q.g) * 10 + agg.sum(r.w).per(r.h)),
        lambda q, r, s: _groups(q, r, lambda a, b: (10 * len(a) + b.w.sum(),)), False),
    "a condition on one": (
        lambda m, q, r, s: m.where(q.v > 20).select(q.g, r.h, agg.count(q) + agg.count(r)),
        lambda q, r, s: _groups(q, r, lambda a, b: (len(a) + len(b),), q_rows=q[q.v > 20]), False),
    "a condition on each": (
        lambda m, q, r, s: m.where(q.v > 20, r.w < 3).select(q.g, r.h, agg.sum(q.v) + agg.sum(r.w)),
        lambda q, r, s: _groups(q, r, lambda a, b: (a.v.sum() + b.w.sum(),), q[q.v > 20], r[r.w < 3]), False),
    "a total's own filter": (
        lambda m, q, r, s: m.select(q.g, r.h, agg.count(q) + agg.count(r).where(r.w > 1)),
        lambda q, r, s: _groups(q, r, lambda a, b: (len(a) + int((b.w > 1).sum()),)), False),
    "a function of the value and a third variable's total": (
        lambda m, q, r, s: m.select(q.g, r.h, kmath.abs(agg.sum(r.w) - agg.sum(q.v)) + agg.max(s.x)),
        lambda q, r, s: _groups(q, r, lambda a, b: (abs(b.w.sum() - a.v.sum()) + s.x.max(),)), False),
    "the concepts themselves": (
        lambda m, q, r, s: m.select(_concept(m, "Q").g, _concept(m, "R").h,
                                    agg.count(_concept(m, "Q")) + agg.count(_concept(m, "R"))),
        lambda q, r, s: _groups(q, r, lambda a, b: (len(a) + len(b),)), False),
    "distinct rows, named": (
        lambda m, q, r, s: m.select(distinct(q.g, r.h, (agg.count(q) * 10 + agg.count(r)).alias("n"))),
        lambda q, r, s: _groups(q, r, lambda a, b: (10 * len(a) + len(b),)), False),
    "a condition on the value": (
        lambda m, q, r, s: m.where(agg.count(q) + agg.count(r) > 3).select(q.g, r.h, agg.count(q) + agg.count(r)),
        lambda q, r, s: [t for t in _groups(q, r, lambda a, b: (len(a) + len(b),)) if t[2] > 3], False),
    "a rollup by the keys": (
        lambda m, q, r, s: m.select(q.g, r.h, agg.count(q) + agg.count(r)).rollup(q.g, r.h),
        lambda q, r, s: (_groups(q, r, lambda a, b: (len(a) + len(b),))
                         + [(g, None, n + len(r)) for g, n in _per_g(q, len)] + [(None, None, len(q) + len(r))]),
        False),
    "ordered by the value, then the keys": (
        lambda m, q, r, s: m.where(agg.order_by(agg.desc(agg.count(q) + agg.count(r)), q.g, r.h)).select(
            q.g, r.h, agg.count(q) + agg.count(r)),
        lambda q, r, s: _ordered(_groups(q, r, lambda a, b: (len(a) + len(b),)), lambda t: (-t[2], t[0], t[1])),
        True),
    "the top by the value, no item shows it": (
        lambda m, q, r, s: m.where(agg.top(3, agg.count(q) * agg.sum(r.w), agg.desc(q.g), agg.desc(r.h))).select(
            q.g, r.h, agg.count(q)),
        lambda q, r, s: [t[:3] for t in _ordered(_groups(q, r, lambda a, b: (len(a), len(a) * b.w.sum())),
                                                 lambda t: (-t[3], -t[0], -t[1]), 3)], True),
    "the bottom by the value beside its parts": (
        lambda m, q, r, s: m.where(agg.bottom(2, agg.count(q) + agg.count(r), q.g, r.h)).select(
            q.g, r.h, agg.count(q), agg.count(r), agg.count(q) + agg.count(r)),
        lambda q, r, s: _ordered(_groups(q, r, lambda a, b: (len(a), len(b), len(a) + len(b))),
                                 lambda t: (t[4], t[0], t[1]), 2), True),
}


@pytest.mark.parametrize("case", list(BESIDE_GROUPS))
def test_a_value_of_totals_beside_groups_of_each_variable_takes_each_over_its_group(trio, case):
    m, Q, R, S = trio
    build, oracle, ordered = BESIDE_GROUPS[case]
    query = build(m, Q.ref("q"), R.ref("r"), S.ref("s"))

    def check():
        got, want = ordered_rows(query.to_df()), oracle(**_frames(m))
        if ordered:
            assert [plain_rows([row])[0] for row in got] == [plain_rows([row])[0] for row in want]
        else:
            assert plain_rows(got) == plain_rows(want)

    check()
    # A write through the connection, then a variable without rows: no group of it to stand beside.
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5), (5, 8, 9)")
    check()
    m.con.execute("DELETE FROM r")
    check()


def test_a_value_of_totals_beside_groups_of_each_variable_is_named_as_beside_one(trio):
    m, Q, R, S = trio
    q, r = Q.ref("q"), R.ref("r")
    beside_one = m.select(q.g, agg.count(q) + agg.sum(r.w)).to_df()
    beside_both = m.select(q.g, r.h, agg.count(q) + agg.sum(r.w)).to_df()
    assert list(beside_both.columns) == ["g", "h", beside_one.columns[1]]


def test_a_value_of_totals_beside_groups_of_each_variable_ordered_by_a_value_of_rows_is_refused(trio):
    m, Q, R, S = trio
    q, r = Q.ref("q"), R.ref("r")
    query = m.where(agg.top(2, q.v)).select(q.g, r.h, agg.count(q) + agg.count(r))
    with pytest.raises(Exception, match=r"select\(\).*Order by the values the answer shows"):
        query.to_df()
    # What it says to write answers: the groups ordered by the values shown.
    shown = m.where(agg.top(2, agg.desc(q.g), agg.desc(r.h))).select(q.g, r.h, agg.count(q) + agg.count(r))
    assert [tuple(plain_rows([row])[0]) for row in ordered_rows(shown.to_df())] == [(1, 6, 5), (1, 5, 4)]


# The name the database gives each value, as it names the same value of one variable's totals where the query is
# one statement (select(q.g, abs(count(q) - sum(q.v))) names its column abs((count(q.qid) - sum(q.v)))).
NAMED_VALUES = {
    # name: (the value of a total of q and one of r; its name; its value in pandas of q's and r's rows)
    "a function of their difference": (
        lambda a, b: kmath.abs(a - b), "abs((count(q.qid) - sum(r.w)))", lambda n, w: abs(n - w)),
    "a function the database calls by another name": (
        lambda a, b: kmath.maximum(a, b), "greatest(count(q.qid), sum(r.w))", lambda n, w: max(n, w)),
    "a function of several values": (
        lambda a, b: kmath.round(b / a, 2), "round((sum(r.w) / count(q.qid)), 2)", lambda n, w: round(w / n, 2)),
    "an operator written as a function": (
        lambda a, b: kmath.modulo(b, a), "(sum(r.w) % count(q.qid))", lambda n, w: w % n),
    "coalesce()": (
        lambda a, b: kmath.coalesce(b, a), "COALESCE(sum(r.w), count(q.qid))", lambda n, w: w if w is not None else n),
    "a comparison": (
        lambda a, b: a > b, "(count(q.qid) > sum(r.w))", lambda n, w: n > w),
    "functions within arithmetic": (
        lambda a, b: kmath.abs(kmath.coalesce(a, 0) - kmath.maximum(b, 1)) * 2,
        "(abs((COALESCE(count(q.qid), 0) - greatest(sum(r.w), 1))) * 2)", lambda n, w: abs(n - max(w, 1)) * 2),
}

NAMING_ROADS = {
    # name: (the query of the value, its items' names beside the value's, and its rows in pandas of q, r and the
    # value of a count of q's rows and a sum of r's)
    "beside the groups of each": (
        lambda m, q, r, value: m.select(q.g, r.h, value),
        ["g", "h"], lambda q, r, value: _groups(q, r, lambda a, b: (value(len(a), b.w.sum()),))),
    "beside the groups of one": (
        lambda m, q, r, value: m.select(q.g, value),
        ["g"], lambda q, r, value: _per_g(q, lambda rows: value(len(rows), r.w.sum()))),
    "alone": (
        lambda m, q, r, value: m.select(value),
        [], lambda q, r, value: [(value(len(q), r.w.sum()),)]),
    "distinct rows beside the groups of each": (
        lambda m, q, r, value: m.select(distinct(q.g, r.h, value)),
        ["g", "h"], lambda q, r, value: _groups(q, r, lambda a, b: (value(len(a), b.w.sum()),))),
}


@pytest.mark.parametrize("road", list(NAMING_ROADS))
@pytest.mark.parametrize("shape", list(NAMED_VALUES))
def test_a_value_of_totals_of_unrelated_variables_is_named_as_the_database_names_it(trio, road, shape):
    m, Q, R, S = trio
    build, keys, oracle = NAMING_ROADS[road]
    value, name, of_totals = NAMED_VALUES[shape]
    q, r = Q.ref("q"), R.ref("r")
    query = build(m, q, r, value(agg.count(q), agg.sum(r.w)))

    def check():
        frame = query.to_df()
        assert list(frame.columns) == keys + [name]
        assert plain_rows(ordered_rows(frame)) == plain_rows(oracle(*list(_frames(m).values())[:2], of_totals))
        assert [list(row) for row in query.to_dict()] == [keys + [name]] * len(frame)
        # The statement the query shows names it so too, run as it stands.
        assert [c[0] for c in m.con.execute(query.to_sql()).description] == keys + [name]

    check()
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5), (5, 8, 9)")
    check()


# Values the database writes in a shape of its own (CASE, a cast, a negation, conditions joined) over a total of
# q and one of r: named as the same value is where its statement is one query of one variable's totals.
SHAPED_VALUES = {
    # name: (the value of a total of q and one of r; its value in pandas of q's count and r's sum)
    "clip(), a CASE": (lambda a, b: kmath.clip(a - b, 0, 3), lambda n, w: min(max(n - w, 0), 3)),
    "isclose()": (lambda a, b: kmath.isclose(a, b, 0.5), lambda n, w: abs(n - w) <= 0.5),
    "a cast": (lambda a, b: numbers.cast(a - b, "DOUBLE"), lambda n, w: float(n - w)),
    "a cast to text": (lambda a, b: numbers.try_cast(b, "VARCHAR"), lambda n, w: str(int(w))),
    "a negated comparison": (lambda a, b: not_(a > b), lambda n, w: not n > w),
    "conditions joined": (lambda a, b: (a > 2) & (b < 7), lambda n, w: n > 2 and w < 7),
    "either condition": (lambda a, b: (a > 2) | (b > 7), lambda n, w: n > 2 or w > 7),
    "coalesce() of a CASE": (
        lambda a, b: kmath.coalesce(kmath.clip(b, 0, 3), a), lambda n, w: min(max(w, 0), 3)),
    "a CASE within a call": (
        lambda a, b: kmath.abs(kmath.clip(a - b, -3, 5)), lambda n, w: abs(min(max(n - w, -3), 5))),
    "a negative constant": (lambda a, b: (a - b) * -2, lambda n, w: (n - w) * -2),
    "a constant written as a cast": (lambda a, b: (b - a) * 1e-3, lambda n, w: (w - n) * 1e-3),
    # Calls whose names precede their values: each value is named where it stands.
    "named fields of a struct": (
        lambda a, b: struct.struct_pack(n=a, s=b), lambda n, w: {"n": n, "s": int(w)}),
    "a JSON object": (
        lambda a, b: json.json_object(n=a, s=b), lambda n, w: '{"n":%d,"s":%d}' % (n, w)),
}


def _name_over_one_variable(m, q, value):
    """The name of `value` of q's count and a sum where the query reads q alone (one statement, named by the
    database), the sum of q.v spelled as the sum of r.w."""
    return m.select(q.g, value(agg.count(q), agg.sum(q.v))).to_df().columns[1].replace("sum(q.v)", "sum(r.w)")


@pytest.mark.parametrize("road", list(NAMING_ROADS))
@pytest.mark.parametrize("shape", list(SHAPED_VALUES))
def test_a_value_of_totals_of_unrelated_variables_in_a_shape_of_its_own_is_named_as_over_one(trio, road, shape):
    m, Q, R, S = trio
    build, keys, oracle = NAMING_ROADS[road]
    value, of_totals = SHAPED_VALUES[shape]
    q, r = Q.ref("q"), R.ref("r")
    name = _name_over_one_variable(m, q, value)
    assert "__sovra" not in name and "SELECT" not in name, name
    query = build(m, q, r, value(agg.count(q), agg.sum(r.w)))
    frame = query.to_df()
    assert list(frame.columns) == keys + [name]
    assert plain_rows(ordered_rows(frame)) == plain_rows(oracle(*list(_frames(m).values())[:2], of_totals))
    assert [c[0] for c in m.con.execute(query.to_sql()).description] == keys + [name]


@pytest.mark.parametrize("road", list(NAMING_ROADS))
def test_a_value_of_totals_of_unrelated_variables_reading_a_parameter_is_named_as_over_one(trio, road):
    m, Q, R, S = trio
    build, keys, _ = NAMING_ROADS[road]
    q, r = Q.ref("q"), R.ref("r")
    k = Parameter("k")
    value = lambda a, b: kmath.clip(a - b, k, 3)  # noqa: E731
    one = m.select(q.g, value(agg.count(q), agg.sum(q.v))).to_df(params={"k": -1})
    name = one.columns[1].replace("sum(q.v)", "sum(r.w)")
    assert "$k" in name, name
    frame = build(m, q, r, value(agg.count(q), agg.sum(r.w))).to_df(params={"k": -1})
    assert list(frame.columns) == keys + [name]


def _math_calls():
    """Every function of std.math as a call on a count of q and a sum of r (and constants where it takes
    more), a function of no operands beside their difference."""
    calls = {}
    for name, function in sorted(vars(kmath).items()):
        if name.startswith("_") or not inspect.isfunction(function) or function.__module__ != kmath.__name__:
            continue
        parameters = [p for p in inspect.signature(function).parameters.values() if p.default is p.empty]
        if not parameters:
            calls[name] = lambda a, b, f=function: a - b + f()
        elif parameters[0].kind is parameters[0].VAR_POSITIONAL:
            calls[name] = lambda a, b, f=function: f(a, b, 1)
        else:
            calls[name] = lambda a, b, f=function, n=len(parameters): f(*(a, b, 1, 2)[:n])
    calls["round"] = lambda a, b: kmath.round(b / a, 1)  # its precision is a constant
    for name in ("asin", "acos", "atanh"):  # defined on [-1, 1] only
        calls[name] = lambda a, b, f=getattr(kmath, name): f(a / (a + b))
    return calls


MATH_CALLS = _math_calls()


@pytest.mark.parametrize("call", list(MATH_CALLS))
def test_every_math_call_of_totals_of_unrelated_variables_is_named_as_over_one(trio, call):
    m, Q, R, S = trio
    q, r = Q.ref("q"), R.ref("r")
    value = MATH_CALLS[call]
    name = _name_over_one_variable(m, q, value)
    assert list(m.select(q.g, r.h, value(agg.count(q), agg.sum(r.w))).to_df().columns) == ["g", "h", name]


# The keys shown beside a total of a variable nothing relates to them keep the type the stored table gives them,
# whether the total is over rows or over none (NULL).
KEYS_BESIDE_A_TOTAL = {
    # name: (the query of q's keys and a total of r, the key columns)
    "the key beside a per() total": (lambda m, q, r: m.select(q.qid, agg.sum(r.w).per()), ["qid"]),
    "the variable beside a per() total": (lambda m, q, r: m.select(q, agg.sum(r.w).per()), ["qid"]),
    "the key beside a total": (lambda m, q, r: m.select(q.qid, agg.sum(r.w)), ["qid"]),
    "keys beside a value of a per() total": (lambda m, q, r: m.select(q.qid, q.g, agg.sum(r.w).per() + 1), ["qid", "g"]),
    "the key beside a total per a value": (lambda m, q, r: m.select(q.qid, agg.max(r.w).per(q.g)), ["qid"]),
    "the first keys beside a per() total": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.qid))).select(q.qid, agg.avg(r.w).per()), ["qid"]),
}


@pytest.mark.parametrize("rows_of_r", ["some", "none"])
@pytest.mark.parametrize("case", list(KEYS_BESIDE_A_TOTAL))
def test_keys_beside_a_total_of_an_unrelated_variable_keep_their_type(trio, case, rows_of_r):
    m, Q, R, S = trio
    build, keys = KEYS_BESIDE_A_TOTAL[case]
    if rows_of_r == "none":
        m.con.execute("DELETE FROM r")
    frame = build(m, Q.ref("q"), R.ref("r")).to_df()
    stored = m.con.execute("SELECT qid, g FROM q").df()
    for key in keys:
        assert frame[frame.columns[keys.index(key)]].dtype == stored[key].dtype, (key, frame.dtypes)
    assert set(frame[frame.columns[0]]) <= set(stored.qid)


def test_keys_a_rule_derives_beside_a_total_of_an_unrelated_variable_keep_their_type(trio):
    m, Q, R, S = trio
    T = m.Concept("T", identify_by={"tid": Integer})
    T.tot = m.Property(f"{T} has tot {Integer}")
    q, t = Q.ref("q"), T.ref("t")
    m.where(q).define(T.new(tid=q.qid, tot=agg.sum(R.ref("r").w).per()))
    stored = m.con.execute("SELECT qid, (SELECT sum(w) FROM r) AS tot FROM q ORDER BY qid").df()
    for _ in range(2):
        frame = m.select(t.tid, t.tot).to_df().sort_values("tid", ignore_index=True)
        assert frame.tid.dtype == stored.qid.dtype and list(frame.tid) == list(stored.qid)
        assert plain_rows(ordered_rows(frame)) == plain_rows(ordered_rows(stored))
        m.con.execute("DELETE FROM r")
        stored = stored.assign(tot=None)


UNION_MEMBERS = {
    # name: (a member of the union for the groups of q.g == k; its rows in pandas over the frames q, r)
    "totals of each beside a value of one": (
        lambda m, q, r, k: m.where(q.g == k).select(q.g, agg.count(q), agg.count(r)),
        lambda q, r: _per_g(q, lambda rows: (len(rows), len(r)))),
    "a value of totals beside a value of one": (
        lambda m, q, r, k: m.where(q.g == k).select(q.g, agg.count(q) + agg.count(r)),
        lambda q, r: _per_g(q, lambda rows: (len(rows) + len(r),))),
    "a value of totals beside the groups of each": (
        lambda m, q, r, k: m.where(q.g == k).select(q.g, r.h, kmath.abs(agg.count(q) - agg.sum(r.w))),
        lambda q, r: [(g, h, abs(len(a) - b.w.sum())) for g, h, a, b in _groups(q, r, lambda a, b: (a, b))]),
}


@pytest.mark.parametrize("case", list(UNION_MEMBERS))
def test_a_union_of_queries_of_totals_of_unrelated_variables_is_the_rows_of_each(trio, case):
    m, Q, R, S = trio
    member, oracle = UNION_MEMBERS[case]
    q, r = Q.ref("q"), R.ref("r")
    both = union(member(m, q, r, 0), member(m, q, r, 1))

    def check():
        frames = _frames(m)
        want = [(row[0], *row[1]) if isinstance(row[1], tuple) else row for row in oracle(frames["q"], frames["r"])]
        assert plain_rows(ordered_rows(both.to_df())) == plain_rows([row for row in want if row[0] in (0, 1)])
        assert list(both.to_df().columns) == list(member(m, q, r, 0).to_df().columns)

    check()
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5)")
    check()


# A parameter is one value for the whole run, as a literal is: a value of totals reading one is computed as the
# value reading that literal would be, beside the groups of each variable, of one, or alone.
PARAMETER_VALUES = {
    # name: (the query of the parameter k; its rows in pandas over the frames q, r and the value of k, and whether
    # they come in order)
    "a value beside the groups of each": (
        lambda m, q, r, k: m.select(q.g, r.h, agg.count(q) + agg.sum(r.w) * k),
        lambda q, r, k: _groups(q, r, lambda a, b: (len(a) + b.w.sum() * k,)), False),
    "distinct rows beside the groups of each, named": (
        lambda m, q, r, k: m.select(distinct(q.g, r.h, (agg.count(q) * k - agg.count(r)).alias("n"))),
        lambda q, r, k: _groups(q, r, lambda a, b: (len(a) * k - len(b),)), False),
    "a value beside the groups of one": (
        lambda m, q, r, k: m.select(q.g, agg.count(q) + agg.sum(r.w) * k),
        lambda q, r, k: _per_g(q, lambda rows: len(rows) + r.w.sum() * k), False),
    "a value alone": (
        lambda m, q, r, k: m.select(agg.count(q) + agg.sum(r.w) * k),
        lambda q, r, k: [(len(q) + r.w.sum() * k,)], False),
    "per() totals in a value": (
        lambda m, q, r, k: m.select(q.g, r.h, agg.count(q).per(q.g) * k + agg.sum(r.w).per(r.h)),
        lambda q, r, k: _groups(q, r, lambda a, b: (len(a) * k + b.w.sum(),)), False),
    "a condition on a total of one": (
        lambda m, q, r, k: m.where(agg.count(q) > k).select(q.g, r.h, agg.count(q) + agg.count(r)),
        lambda q, r, k: [(g, h, n) for g, h, c, n in _groups(q, r, lambda a, b: (len(a), len(a) + len(b))) if c > k],
        False),
    "a condition on a value of the totals": (
        lambda m, q, r, k: m.where(agg.count(q) * k + agg.count(r) > 5).select(q.g, r.h, agg.count(q) * k),
        lambda q, r, k: [t[:3] for t in _groups(q, r, lambda a, b: (len(a) * k, len(a) * k + len(b))) if t[3] > 5],
        False),
    "the top k by the value": (
        lambda m, q, r, k: m.where(agg.top(k, agg.count(q) + agg.sum(r.w) * k, q.g, r.h)).select(
            q.g, r.h, agg.count(q) + agg.sum(r.w) * k),
        lambda q, r, k: _ordered(_groups(q, r, lambda a, b: (len(a) + b.w.sum() * k,)),
                                 lambda t: (-t[2], -t[0], -t[1]), k), True),
    "a rollup by the keys": (
        lambda m, q, r, k: m.select(q.g, r.h, agg.count(q) + agg.count(r) * k).rollup(q.g, r.h),
        lambda q, r, k: (_groups(q, r, lambda a, b: (len(a) + len(b) * k,))
                         + [(g, None, n + len(r) * k) for g, n in _per_g(q, len)] + [(None, None, len(q) + len(r) * k)]),
        False),
}


@pytest.mark.parametrize("case", list(PARAMETER_VALUES))
def test_a_parameter_in_a_value_of_totals_of_unrelated_variables_is_a_constant(trio, case):
    m, Q, R, S = trio
    build, oracle, ordered = PARAMETER_VALUES[case]
    q, r = Q.ref("q"), R.ref("r")
    query = build(m, q, r, Parameter("k"))

    def check(k):
        frames = _frames(m)
        got, want = ordered_rows(query.to_df(params={"k": k})), oracle(frames["q"], frames["r"], k)
        if ordered:
            assert [plain_rows([row])[0] for row in got] == [plain_rows([row])[0] for row in want]
        else:
            assert plain_rows(got) == plain_rows(want)
        # The same query with the value written in its place answers alike.
        assert plain_rows(ordered_rows(build(m, q, r, k).to_df())) == plain_rows(got)

    # The same query run again with another value: nothing of the first run's value is kept.
    for k in (1, 3, 2):
        check(k)
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5), (5, 8, 9)")
    check(1)
    check(4)


# An item that reads no variable (a literal, a parameter, a value of constants only, a string) is one value for
# the whole answer: it stands beside the groups and their totals, each total still over its own variable's rows.
CONSTANT_ITEMS = {
    # name: (the query of the constant c; its rows in pandas over the frames q, r and the constant's value, and
    # whether they come in order)
    "beside the groups of each and their totals": (
        lambda m, q, r, c: m.select(q.g, r.h, agg.count(q), agg.count(r), c),
        lambda q, r, c: _groups(q, r, lambda a, b: (len(a), len(b), c)), False),
    "first, beside a value of the totals": (
        lambda m, q, r, c: m.select(c, q.g, r.h, agg.count(q) + agg.sum(r.w)),
        lambda q, r, c: [(c, *t) for t in _groups(q, r, lambda a, b: (len(a) + b.w.sum(),))], False),
    "a value of constants only, beside the groups of each": (
        lambda m, q, r, c: m.select(q.g, r.h, agg.count(q), agg.count(r), c * 2 + 1),
        lambda q, r, c: _groups(q, r, lambda a, b: (len(a), len(b), c * 2 + 1)), False),
    "beside the totals of each, no value of a row": (
        lambda m, q, r, c: m.select(agg.count(q), c, agg.sum(r.w)),
        lambda q, r, c: [(len(q), c, r.w.sum())], False),
    "beside the groups of one": (
        lambda m, q, r, c: m.select(q.g, agg.count(q), agg.count(r), c),
        lambda q, r, c: [(g, n, len(r), c) for g, n in _per_g(q, len)], False),
    "beside totals of one variable only": (
        lambda m, q, r, c: m.select(q.g, agg.count(q), c),
        lambda q, r, c: [(g, n, c) for g, n in _per_g(q, len)], False),
    "beside one total only": (
        lambda m, q, r, c: m.select(agg.sum(q.v), c),
        lambda q, r, c: [(q.v.sum(), c)], False),
    "under conditions comparing each to the constant": (
        lambda m, q, r, c: m.where(q.v > c * 10, r.w < 3 + c).select(q.g, r.h, agg.count(q), agg.count(r), c),
        lambda q, r, c: _groups(q, r, lambda a, b: (len(a), len(b), c), q[q.v > c * 10], r[r.w < 3 + c]), False),
    "beside a per() total and a total of the other": (
        lambda m, q, r, c: m.select(q.g, agg.count(q).per(q.g), agg.count(r), c),
        lambda q, r, c: [(g, n, len(r), c) for g, n in _per_g(q, len)], False),
    "beside a value of per() totals of each": (
        lambda m, q, r, c: m.select(q.g, r.h, agg.count(q).per(q.g) + agg.sum(r.w).per(r.h), c),
        lambda q, r, c: _groups(q, r, lambda a, b: (len(a) + b.w.sum(), c)), False),
    "distinct rows": (
        lambda m, q, r, c: m.select(distinct(q.g, r.h, agg.count(q), c)),
        lambda q, r, c: _groups(q, r, lambda a, b: (len(a), c)), False),
    "the top 3 by the keys": (
        lambda m, q, r, c: m.where(agg.top(3, agg.desc(q.g), agg.desc(r.h))).select(
            q.g, r.h, agg.count(q), agg.count(r), c),
        lambda q, r, c: _ordered(_groups(q, r, lambda a, b: (len(a), len(b), c)), lambda t: (-t[0], -t[1]), 3),
        True),
    "a rollup by the keys": (
        lambda m, q, r, c: m.select(q.g, r.h, agg.count(q), agg.count(r), c).rollup(q.g, r.h),
        lambda q, r, c: [(*t[:2], *t[3:], c) for t in _rolled_up(q, r, lambda g, h: None)], False),
}


@pytest.mark.parametrize("written", ["a literal", "a parameter"])
@pytest.mark.parametrize("case", list(CONSTANT_ITEMS))
def test_an_item_reading_no_variable_stands_beside_totals_of_unrelated_variables(trio, case, written):
    m, Q, R, S = trio
    build, oracle, ordered = CONSTANT_ITEMS[case]
    q, r = Q.ref("q"), R.ref("r")

    def check(c):
        query = build(m, q, r, c if written == "a literal" else Parameter("c"))
        got = ordered_rows(query.to_df() if written == "a literal" else query.to_df(params={"c": c}))
        frames = _frames(m)
        want = oracle(frames["q"], frames["r"], c)
        if ordered:
            assert [plain_rows([row])[0] for row in got] == [plain_rows([row])[0] for row in want]
        else:
            assert plain_rows(got) == plain_rows(want)

    check(1)
    check(4)
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5), (5, 8, 9)")
    check(2)


def test_a_string_item_stands_beside_totals_of_unrelated_variables(trio):
    m, Q, R, S = trio
    q, r = Q.ref("q"), R.ref("r")
    query = m.select(q.g, r.h, agg.count(q), agg.count(r), "tag")

    def check():
        frames = _frames(m)
        assert plain_rows(ordered_rows(query.to_df())) == plain_rows(
            _groups(frames["q"], frames["r"], lambda a, b: (len(a), len(b), "tag")))

    check()
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5)")
    check()


def test_a_heads_constant_beside_totals_of_unrelated_variables_follows_a_write(trio):
    m, Q, R, S = trio
    q, r = Q.ref("q"), R.ref("r")
    G = m.Concept("G", identify_by={"gk": Integer, "hk": Integer})
    G.nq = m.Property(f"{G} counts q {Integer}")
    G.nr = m.Property(f"{G} counts r {Integer}")
    G.c = m.Property(f"{G} has c {Integer}")
    m.where(q.v > 0, r.w > 0).define(G.new(gk=q.g, hk=r.h, nq=agg.count(q), nr=agg.count(r), c=7))
    y = G.ref()
    groups = m.where(y).select(y.gk, y.hk, y.nq, y.nr, y.c)

    def pandas():
        frames = _frames(m)
        return plain_rows(_groups(frames["q"], frames["r"], lambda a, b: (len(a), len(b), 7)))

    assert plain_rows(ordered_rows(groups.to_df())) == pandas() == [(0, 5, 2, 1, 7), (0, 6, 2, 2, 7), (1, 5, 3, 1, 7),
                                                         (1, 6, 3, 2, 7)]
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 4, 5)")
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0)")
    assert plain_rows(ordered_rows(groups.to_df())) == pandas()


@pytest.mark.parametrize("constant, params", [(1, None), (Parameter("c"), {"c": 3}), ("tag", None)],
                         ids=["a literal", "a parameter", "a string"])
def test_an_item_reading_no_variable_beside_unrelated_groups_is_named_as_beside_one(trio, constant, params):
    m, Q, R, S = trio
    q, r = Q.ref("q"), R.ref("r")

    def columns(query):
        return list(query.to_df(params=params).columns if params else query.to_df().columns)

    name = columns(m.select(q.g, agg.count(q), constant))[-1]
    for query in (m.select(q.g, r.h, agg.count(q), agg.count(r), constant),
                  m.select(q.g, r.h, agg.count(q) + agg.count(r), constant),
                  m.select(q.g, r.h, agg.count(q), agg.count(r), constant).rollup(q.g, r.h),
                  m.select(distinct(q.g, r.h, agg.count(q), constant))):
        assert columns(query)[-1] == name
