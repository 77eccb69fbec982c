"""Values computed from per() totals answer as the totals themselves do.

- A per() total of a variable that nothing relates to its keys (``count(r).per(q.g)`` with r related to no q)
  is the same total over r's own rows in every group of the keys; ``count(r).per(q.g) * 2`` is twice that,
  in every group, even where no row of r passes r's filters (each group then shows 0, never no row).
- A total of a key without per() (``max(q.g)`` beside ``count(q).per(q.g)``) is over the query's groups,
  whatever they are: beside a value the keys do not hold (``r.w`` beside per(q.g)) the query's groups are
  those of its values, and the total is over each of them.

Answers against pandas over the stored tables' frames."""


import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import plain_rows


@pytest.fixture
def model(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("values_of_per_totals")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    C = m.Concept("C", identify_by={"cid": Integer})
    A.v = m.Property(f"{A} has v {Integer}")
    A.g = m.Property(f"{A} is in group {Integer}")
    A.home = m.Property(f"{A} lives in {C}")
    B.w = m.Property(f"{B} has w {Integer}")
    m.con.execute("INSERT INTO c (cid) SELECT i FROM range(1, 4) t(i)")
    m.con.execute("INSERT INTO a (aid, v, g, home_id) SELECT i, i * 10, i % 3, 1 + i % 2 FROM range(1, 9) t(i)")
    # Two rows of b share the value 1.
    m.con.execute("INSERT INTO b (bid, w) VALUES (1, 1), (2, 2), (3, 3), (4, 1)")
    return m, A, B


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("a", "b")}


def _groups(a):
    return sorted(set(a.g))


def _sum(frame):
    return frame.w.sum() if len(frame) else None


def _max(frame):
    return frame.w.max() if len(frame) else None


def _over(b):
    """The rows of b above 100 (none of them at first)."""
    return b[b.w > 100]


def _n(b):
    return len(_over(b))


def _plus(x, y):
    return None if x is None or y is None else x + y


def _joined(a, b, on):
    """The rows of a and b that `on` relates, as one frame."""
    rows = a.merge(b, how="cross")
    return rows[on(rows)]


def _per_key_beside_values(rows, per_value):
    """(g, w, count of the rows of g, per_value(the rows of g and w)) for each g and w of `rows`."""
    out = []
    for (g, w), group in rows.groupby(["g", "w"]):
        out.append((g, w, int((rows.g == g).sum())) + tuple(per_value(group)))
    return out


UNRELATED = {
    # name: (the query, with r a B that nothing relates to the keys' q; its rows in pandas over a and b)
    "twice a count no counted row passes": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(r).per(q.g) * 2),
        lambda a, b: [(g, 2 * _n(b)) for g in _groups(a)]),
    "a count plus one": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(r).per(q.g) + 1),
        lambda a, b: [(g, _n(b) + 1) for g in _groups(a)]),
    "a count plus a sum, no row": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(r).per(q.g) + agg.sum(r.w).per(q.g)),
        lambda a, b: [(g, _plus(_n(b), _sum(_over(b)))) for g in _groups(a)]),
    "a sum, twice, no row": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.sum(r.w).per(q.g) * 2),
        lambda a, b: [(g, _plus(_sum(_over(b)), _sum(_over(b)))) for g in _groups(a)]),
    "max and min, values of each": (
        lambda m, q, r: m.where(r.w > 1).select(q.g, agg.max(r.w).per(q.g) + 1, agg.min(r.w).per(q.g) - 1),
        lambda a, b: [(g, b[b.w > 1].w.max() + 1, b[b.w > 1].w.min() - 1) for g in _groups(a)]),
    "a sum less a count, some rows passing": (
        lambda m, q, r: m.where(r.w < 3).select(q.g, agg.sum(r.w).per(q.g) - agg.count(r).per(q.g)),
        lambda a, b: [(g, _sum(b[b.w < 3]) - len(b[b.w < 3])) for g in _groups(a)]),
    "beside a count of the keys' own": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(r).per(q.g) + agg.count(q).per(q.g)),
        lambda a, b: [(g, _n(b) + int((a.g == g).sum())) for g in _groups(a)]),
    "a filter on the keys' variable": (
        lambda m, q, r: m.where(r.w > 100, q.v > 20).select(q.g, agg.count(r).per(q.g) * 2),
        lambda a, b: [(g, 2 * _n(b)) for g in _groups(a[a.v > 20])]),
    "per a link": (
        lambda m, q, r: m.where(r.w > 100).select(q.home, agg.count(r).per(q.home) * 2),
        lambda a, b: [(home, 2 * _n(b)) for home in sorted(set(a.home_id))]),
    "per the variable": (
        lambda m, q, r: m.where(r.w > 2).select(q.aid, agg.count(r).per(q) + 1),
        lambda a, b: [(aid, len(b[b.w > 2]) + 1) for aid in a.aid]),
    "the keys not selected": (
        lambda m, q, r: m.where(r.w > 100).select(agg.count(r).per(q.g) * 2),
        lambda a, b: [(2 * _n(b),) for g in _groups(a)]),
    "distinct rows": (
        lambda m, q, r: m.where(r.w > 100).select(distinct(q.g, agg.count(r).per(q.g) * 2)),
        lambda a, b: [(g, 2 * _n(b)) for g in _groups(a)]),
    "named": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, (agg.count(r).per(q.g) * 2).alias("n")),
        lambda a, b: [(g, 2 * _n(b)) for g in _groups(a)]),
    "beside a total of the counted variable over all the rows": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(r).per(q.g) * 2, agg.sum(r.w)),
        lambda a, b: [(g, 2 * _n(b), _sum(_over(b))) for g in _groups(a)]),
    "with a total of the counted variable over all the rows": (
        lambda m, q, r: m.where(r.w > 2).select(q.g, agg.count(r).per(q.g) + agg.max(r.w)),
        lambda a, b: [(g, len(b[b.w > 2]) + _max(b[b.w > 2])) for g in _groups(a)]),
    "beside the totals themselves": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.sum(r.w).per(q.g), agg.count(r).per(q.g) * 2,
                                                  agg.count(r).per(q.g)),
        lambda a, b: [(g, _sum(_over(b)), 2 * _n(b), _n(b)) for g in _groups(a)]),
    "in a condition as well": (
        lambda m, q, r: m.where(r.w > 100, agg.count(r).per(q.g) < 1).select(q.g, agg.count(r).per(q.g) * 2),
        lambda a, b: [(g, 2 * _n(b)) for g in _groups(a) if _n(b) < 1]),
    "the concepts themselves": (
        lambda m, q, r: m.where(r.w > 100).select(q.g, agg.count(r).per(q.g) * 2),
        lambda a, b: [(g, 2 * _n(b)) for g in _groups(a)]),
}

RELATED = {
    # name: (the query, with r related to q by a filter; its rows in pandas over a and b)
    "max of the key beside a value the keys do not hold": (
        lambda m, q, r: m.where(r.w == q.g).select(q.g, r.w, agg.count(q).per(q.g), agg.max(q.g)),
        lambda a, b: _per_key_beside_values(_joined(a, b, lambda x: x.w == x.g), lambda grp: [grp.g.max()])),
    "a count of the key, several values per key": (
        lambda m, q, r: m.where(r.w >= q.g).select(q.g, r.w, agg.count(q).per(q.g), agg.count(q.g)),
        lambda a, b: _per_key_beside_values(_joined(a, b, lambda x: x.w >= x.g), lambda grp: [len(grp)])),
    "min and sum of the key": (
        lambda m, q, r: m.where(r.w >= q.g).select(q.g, r.w, agg.count(q).per(q.g), agg.min(q.g), agg.sum(q.g)),
        lambda a, b: _per_key_beside_values(_joined(a, b, lambda x: x.w >= x.g),
                                            lambda grp: [grp.g.min(), grp.g.sum()])),
    "a value of the max": (
        lambda m, q, r: m.where(r.w == q.g).select(q.g, r.w, agg.count(q).per(q.g), agg.max(q.g) + 1),
        lambda a, b: _per_key_beside_values(_joined(a, b, lambda x: x.w == x.g), lambda grp: [grp.g.max() + 1])),
    "a condition on the key's total": (
        lambda m, q, r: m.where(r.w >= q.g, agg.max(q.g) > 1).select(q.g, r.w, agg.count(q).per(q.g)),
        lambda a, b: [row[:3] for row in _per_key_beside_values(_joined(a, b, lambda x: x.w >= x.g),
                                                                 lambda grp: [grp.g.max()]) if row[3] > 1]),
    "distinct rows": (
        lambda m, q, r: m.where(r.w == q.g).select(distinct(q.g, r.w, agg.count(q).per(q.g), agg.max(q.g))),
        lambda a, b: _per_key_beside_values(_joined(a, b, lambda x: x.w == x.g), lambda grp: [grp.g.max()])),
    "a filter on the keys' variable": (
        lambda m, q, r: m.where(r.w == q.g, q.v > 20).select(q.g, r.w, agg.count(q).per(q.g), agg.max(q.g)),
        lambda a, b: _per_key_beside_values(_joined(a[a.v > 20], b, lambda x: x.w == x.g),
                                            lambda grp: [grp.g.max()])),
}


def _check(m, A, B, build, oracle, concepts=False):
    query = build(m, A, B) if concepts else build(m, A.ref("q"), B.ref("r"))
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(oracle(**_frames(m)))
    return query


@pytest.mark.parametrize("case", list(UNRELATED))
def test_a_value_of_per_totals_of_an_unrelated_variable_answers_in_every_group(model, case):
    m, A, B = model
    build, oracle = UNRELATED[case]
    concepts = case.startswith("the concepts")
    query = _check(m, A, B, build, oracle, concepts)
    if case == "named":
        assert list(query.to_df().columns) == ["g", "n"]
    # A write through the connection: the rows follow it (b's new rows pass the filters above 100 and 2).
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 200), (6, 2)")
    m.con.execute("INSERT INTO a (aid, v, g, home_id) VALUES (9, 90, 7, 3)")
    _check(m, A, B, build, oracle, concepts)


def test_a_value_keeps_the_name_of_its_totals(model):
    m, A, B = model
    q, r = A.ref("q"), B.ref("r")
    df = m.where(r.w > 100).select(q.g, agg.count(r).per(q.g) * 2, agg.sum(r.w).per(q.g) + 1).to_df()
    assert list(df.columns) == ["g", "(count(r.bid) * 2)", "(sum(r.w) + 1)"]


@pytest.mark.parametrize("case", list(RELATED))
def test_a_total_of_a_key_is_over_the_query_groups_beside_values_the_keys_do_not_hold(model, case):
    m, A, B = model
    build, oracle = RELATED[case]
    _check(m, A, B, build, oracle)
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 2), (6, 0)")
    _check(m, A, B, build, oracle)


def test_a_rules_value_of_per_totals_of_an_unrelated_variable_follows_a_write(model):
    m, A, B = model
    q, r = A.ref("q"), B.ref("r")
    H = m.Concept("H", identify_by={"hk": Integer})
    H.n = m.Property(f"{H} doubles {Integer}")
    H.t = m.Property(f"{H} totals {Integer}")
    m.where(q.v > 0, r.w > 100).define(H.new(hk=q.g, n=agg.count(r).per(q.g) * 2, t=agg.sum(r.w).per(q.g) + 1))
    h = H.ref()
    heads = m.where(h).select(h.hk, h.n, h.t)

    def oracle():
        a, b = _frames(m).values()
        passing = b[b.w > 100]
        total = _sum(passing)
        return [(g, 2 * len(passing), None if total is None else total + 1) for g in _groups(a[a.v > 0])]

    assert plain_rows(heads.to_df().itertuples(index=False)) == plain_rows(oracle()) == [
        (0, 0, None), (1, 0, None), (2, 0, None)]
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 200), (6, 300)")
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 7)")
    assert plain_rows(heads.to_df().itertuples(index=False)) == plain_rows(oracle()) == [
        (0, 4, 501), (1, 4, 501), (2, 4, 501), (7, 4, 501)]
