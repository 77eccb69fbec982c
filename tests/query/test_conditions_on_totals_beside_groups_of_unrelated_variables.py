"""A condition on totals of variables that nothing relates (``count(q) > 2`` beside the groups of q.g and r.h)
holds on the rows those groups give side by side: each total in it over its own variable's rows in its own group,
as the items' totals are, never over the rows of q joined with every row of r. Answers against pandas over the
stored tables' frames."""

import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import ordered_rows, plain_rows


@pytest.fixture
def pair(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("conditions_on_totals_beside_groups")
    Q = m.Concept("Q", identify_by={"qid": Integer})
    Q.v = m.Property(f"{Q} has v {Integer}")
    Q.g = m.Property(f"{Q} is in group {Integer}")
    R = m.Concept("R", identify_by={"rid": Integer})
    R.w = m.Property(f"{R} has w {Integer}")
    R.h = m.Property(f"{R} is in h {Integer}")
    m.con.execute("INSERT INTO q (qid, v, g) SELECT i, i * 10, i % 2 FROM range(1, 6) t(i)")
    m.con.execute("INSERT INTO r (rid, w, h) SELECT i, i, i % 2 + 5 FROM range(1, 4) t(i)")
    return m, Q, R


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("q", "r")}


def _groups(q, r, keep, value):
    """Each group of q.g beside each group of r.h that `keep` holds for (given the two groups' rows), with
    `value` of those rows."""
    out = []
    for g in sorted(set(q.g)):
        for h in sorted(set(r.h)):
            a, b = q[q.g == g], r[r.h == h]
            if keep(a, b):
                out.append((g, h, *value(a, b)))
    return out


def _counts(a, b):
    return len(a), len(b)


CONDITIONS = {
    # name: (the query over q and r, which nothing relates; its rows in pandas over the frames q, r)
    "a count of one, each variable filtered": (
        lambda m, q, r: m.where(q.v > 0, r.w > 0, agg.count(q) > 2).select(q.g, r.h, agg.count(q), agg.count(r)),
        lambda q, r: _groups(q[q.v > 0], r[r.w > 0], lambda a, b: len(a) > 2, _counts)),
    "a count of each": (
        lambda m, q, r: m.where(agg.count(q) > 2, agg.count(r) > 1).select(q.g, r.h, agg.count(q), agg.count(r)),
        lambda q, r: _groups(q, r, lambda a, b: len(a) > 2 and len(b) > 1, _counts)),
    "the per() total written out": (
        lambda m, q, r: m.where(agg.count(q).per(q.g) > 2).select(q.g, r.h, agg.count(q), agg.count(r)),
        lambda q, r: _groups(q, r, lambda a, b: len(a) > 2, _counts)),
    "a sum of the other beside a sum and a max": (
        lambda m, q, r: m.where(agg.sum(r.w) > 3).select(q.g, r.h, agg.sum(q.v), agg.max(r.w)),
        lambda q, r: _groups(q, r, lambda a, b: b.w.sum() > 3, lambda a, b: (a.v.sum(), b.w.max()))),
    "a min no item shows": (
        lambda m, q, r: m.where(agg.min(q.v) < 20).select(q.g, r.h, agg.count(r)),
        lambda q, r: _groups(q, r, lambda a, b: a.v.min() < 20, lambda a, b: (len(b),))),
    "a max against a key the answer shows": (
        lambda m, q, r: m.where(agg.max(r.w) > r.h - 4).select(q.g, r.h, agg.count(q), agg.max(r.w)),
        lambda q, r: _groups(q, r, lambda a, b: b.w.max() > b.h.iloc[0] - 4, lambda a, b: (len(a), b.w.max()))),
    "no total among the items": (
        lambda m, q, r: m.where(agg.count(q) > 2).select(q.g, r.h),
        lambda q, r: _groups(q, r, lambda a, b: len(a) > 2, lambda a, b: ())),
    "distinct rows, named": (
        lambda m, q, r: m.where(agg.count(r) >= 2).select(distinct(q.g, r.h, agg.count(q).alias("n"))),
        lambda q, r: _groups(q, r, lambda a, b: len(b) >= 2, lambda a, b: (len(a),))),
    "the concepts themselves": (
        lambda m, q, r: m.where(agg.count(_concept(m, "Q")) > 2).select(
            _concept(m, "Q").g, _concept(m, "R").h, agg.count(_concept(m, "Q")), agg.count(_concept(m, "R"))),
        lambda q, r: _groups(q, r, lambda a, b: len(a) > 2, _counts)),
    "values bound by the properties' call form": (
        lambda m, q, r: (lambda x, y: m.where(q.g(x), r.h(y), agg.count(q) > 2).select(
            x, y, agg.count(q), agg.count(r)))(Integer.ref(), Integer.ref()),
        lambda q, r: _groups(q, r, lambda a, b: len(a) > 2, _counts)),
    "values bound by comparisons": (
        lambda m, q, r: (lambda x, y: m.where(q.g == x, r.h == y, agg.count(q) > 2).select(
            x, y, agg.count(q), agg.count(r)))(Integer.ref(), Integer.ref()),
        lambda q, r: _groups(q, r, lambda a, b: len(a) > 2, _counts)),
}


def _concept(m, name):
    return next(c for c in m.concepts if c._concept_name == name)


@pytest.mark.parametrize("case", list(CONDITIONS))
def test_a_condition_on_totals_beside_groups_takes_each_total_over_its_own_group(pair, case):
    m, Q, R = pair
    build, oracle = CONDITIONS[case]
    query = build(m, Q.ref("q"), R.ref("r"))

    def check():
        assert plain_rows(ordered_rows(query.to_df())) == plain_rows(oracle(**_frames(m)))

    check()
    # A write through the connection, then a variable without rows: no group of it to stand beside.
    m.con.execute("INSERT INTO q (qid, v, g) VALUES (9, 90, 0), (10, 100, 2), (11, 110, 2), (12, 5, 2)")
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5), (5, 8, 9)")
    check()
    m.con.execute("DELETE FROM r")
    check()


def _top(rows, key, k):
    return sorted(rows, key=key)[:k]


def test_a_condition_on_totals_beside_groups_then_the_top_groups(pair):
    m, Q, R = pair
    q, r = Q.ref("q"), R.ref("r")
    query = m.where(agg.count(q) > 1, agg.top(2, agg.desc(agg.count(r)), agg.desc(q.g), r.h)).select(
        q.g, r.h, agg.count(q), agg.count(r))

    def pandas():
        f = _frames(m)
        rows = _groups(f["q"], f["r"], lambda a, b: len(a) > 1, _counts)
        return [tuple(row) for row in _top(rows, lambda t: (-t[3], -t[0], t[1]), 2)]

    assert [plain_rows([row])[0] for row in ordered_rows(query.to_df())] == pandas() == [(1, 6, 3, 2), (0, 6, 2, 2)]
    m.con.execute("INSERT INTO r (rid, w, h) VALUES (4, 7, 5), (5, 8, 5)")
    assert [plain_rows([row])[0] for row in ordered_rows(query.to_df())] == pandas() == [(1, 5, 3, 3), (0, 5, 2, 3)]


@pytest.mark.parametrize("condition", [
    lambda q, r: agg.count(q) > r.w,
    lambda q, r: agg.count(q) + agg.count(r) > r.w,
])
def test_a_condition_comparing_totals_with_a_value_of_the_rows_is_refused(pair, condition):
    """Beside the groups of q.g and r.h, r.w has no one value in a group."""
    m, Q, R = pair
    q, r = Q.ref("q"), R.ref("r")
    query = m.where(condition(q, r)).select(q.g, r.h, agg.count(q) + agg.count(r))
    with pytest.raises(Exception, match=r"where\(\).*Compare the totals with a value among the items"):
        query.to_df()
    # What it says to write answers: the condition on a total of that value.
    f = _frames(m)
    kept = m.where(agg.count(q) > agg.max(r.w)).select(q.g, r.h, agg.count(q) + agg.count(r))
    assert plain_rows(ordered_rows(kept.to_df())) == plain_rows(
        _groups(f["q"], f["r"], lambda a, b: len(a) > b.w.max(), lambda a, b: (len(a) + len(b),))) == [(1, 5, 4)]


def test_a_condition_reading_a_value_of_a_variable_grouped_whole_keeps_its_answer(pair):
    """Grouped by r itself (or its identity), r.w is one value in each group: the condition holds on it."""
    m, Q, R = pair
    q, r = Q.ref("q"), R.ref("r")
    f = _frames(m)
    want = plain_rows((rid, len(f["q"])) for rid, w in zip(f["r"].rid, f["r"].w) if len(f["q"]) > w + 2)
    got = m.where(agg.count(q) > r.w + 2).select(r.rid, agg.count(q)).to_df()
    assert plain_rows(ordered_rows(got)) == want == [(1, 5), (2, 5)]
    assert plain_rows(ordered_rows(m.where(agg.count(q) > r.w + 2).select(r, agg.count(q)).to_df())) == want

