"""A rule's head derives the rows the same query selects when it holds a total without per() beside per()
totals: a total of one of the keys (``max(q.g)`` beside ``count(q).per(q.g)``) is over each of the query's
groups, here those of the key and of a value the keys do not hold (``r.w``), so ``max(q.g)`` is each
row's g; a total of anything else (``sum(q.v)``, ``max(r.w)``) is over all the rows, the same on each;
where no aggregate has per() keys, a total is over each group of the head's values, as a query's beside
the values it selects.

Each case is written once as a rule defining entities of G (keyed by the group's g and w) and once as a
query; the head concept's rows equal the query's and those pandas computes from the stored tables' frames,
before and after a write through ``m.con``."""


import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import plain_rows


@pytest.fixture
def model(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("head_totals_of_keys")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    A.v = m.Property(f"{A} has v {Integer}")
    A.g = m.Property(f"{A} is in group {Integer}")
    B.w = m.Property(f"{B} has w {Integer}")
    G = m.Concept("G", identify_by={"gk": Integer, "wk": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    G.t = m.Property(f"{G} totals {Integer}")
    G.u = m.Property(f"{G} also totals {Integer}")
    m.con.execute("INSERT INTO a (aid, v, g) SELECT i, i * 10, i % 3 FROM range(1, 9) t(i)")
    # Two rows of b share the value 1.
    m.con.execute("INSERT INTO b (bid, w) VALUES (1, 1), (2, 2), (3, 3), (4, 1)")
    return m, A, B, G


def _joined(m, on):
    """The rows of a and b that `on` relates, as one frame."""
    a, b = (m.con.execute(f"SELECT * FROM {name}").df() for name in ("a", "b"))
    rows = a.merge(b, how="cross")
    return rows[on(rows)]


def _per_group(rows, totals, per_key_count=True):
    """(g, w[, count of the rows of g], *totals(the rows of g and w, all the rows)) for each g and w."""
    out = []
    for (g, w), group in rows.groupby(["g", "w"]):
        counted = (int((rows.g == g).sum()),) if per_key_count else ()
        out.append((g, w) + counted + tuple(totals(group, rows)))
    return out


def _equal(x):
    return x.w == x.g


def _at_least(x):
    return x.w >= x.g


CASES = {
    # name: (the body's condition over q and r; the head's totals beside gk=q.g, wk=r.w and n=count(q).per(q.g);
    #        how the rows are related in pandas; the totals of a group in pandas, given it and all the rows)
    "max of the key": (
        lambda q, r: r.w == q.g,
        lambda q, r: dict(t=agg.max(q.g)),
        _equal, lambda grp, rows: [grp.g.max()]),
    "the key compared the other way round": (
        lambda q, r: q.g == r.w,
        lambda q, r: dict(t=agg.max(q.g)),
        _equal, lambda grp, rows: [grp.g.max()]),
    "max of the key, the concepts themselves": (
        lambda q, r: r.w == q.g,
        lambda q, r: dict(t=agg.max(q.g)),
        _equal, lambda grp, rows: [grp.g.max()]),
    "a count of the key, several values per key": (
        lambda q, r: r.w >= q.g,
        lambda q, r: dict(t=agg.count(q.g)),
        _at_least, lambda grp, rows: [len(grp)]),
    "min and sum of the key": (
        lambda q, r: r.w >= q.g,
        lambda q, r: dict(t=agg.min(q.g), u=agg.sum(q.g)),
        _at_least, lambda grp, rows: [grp.g.min(), grp.g.sum()]),
    "a value of the max": (
        lambda q, r: r.w == q.g,
        lambda q, r: dict(t=agg.max(q.g) + 1),
        _equal, lambda grp, rows: [grp.g.max() + 1]),
    "totals of other values, over all the rows": (
        lambda q, r: r.w >= q.g,
        lambda q, r: dict(t=agg.sum(q.v), u=agg.max(r.w)),
        _at_least, lambda grp, rows: [rows.v.sum(), rows.w.max()]),
    "a total of the key beside one of another value": (
        lambda q, r: r.w >= q.g,
        lambda q, r: dict(t=agg.max(q.g), u=agg.sum(q.v)),
        _at_least, lambda grp, rows: [grp.g.max(), rows.v.sum()]),
}

# A total where no aggregate has per() keys (an empty per() names none): over each group of the head's values
# (g and w).
UNKEYED = {
    "max of the key": (lambda q, r: agg.max(q.g), lambda grp: grp.g.max()),
    "a count of the key": (lambda q, r: agg.count(q.g), lambda grp: len(grp)),
    "a sum of another value": (lambda q, r: agg.sum(q.v), lambda grp: grp.v.sum()),
    # per() naming no key is no per() keys: the same groups.
    "a sum with an empty per()": (lambda q, r: agg.sum(q.v).per(), lambda grp: grp.v.sum()),
    "a count with an empty per()": (lambda q, r: agg.count(q.g).per(), lambda grp: len(grp)),
}


def _both(m, G, condition, items, fields):
    """The rows the rule's heads derive and those the same query selects."""
    h = G.ref()
    heads = m.where(h).select(*(getattr(h, name) for name in fields))
    query = m.where(condition).select(*items)
    return heads, query


def _check(m, heads, query, oracle):
    expected = plain_rows(oracle())
    assert plain_rows(query.to_df().itertuples(index=False)) == expected
    assert plain_rows(heads.to_df().itertuples(index=False)) == expected


@pytest.mark.parametrize("case", list(CASES))
def test_a_heads_total_beside_per_totals_derives_the_querys_rows(model, case):
    m, A, B, G = model
    condition, totals, related, oracle = CASES[case]
    q, r = (A, B) if case.endswith("the concepts themselves") else (A.ref("q"), B.ref("r"))
    fields = dict(gk=q.g, wk=r.w, n=agg.count(q).per(q.g), **totals(q, r))
    m.where(condition(q, r)).define(G.new(**fields))
    heads, query = _both(m, G, condition(q, r), list(fields.values()), list(fields))

    def expected():
        return _per_group(_joined(m, related), oracle)

    _check(m, heads, query, expected)
    # A write through the connection: new groups and new rows of the old ones.
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 2), (6, 0)")
    m.con.execute("INSERT INTO a (aid, v, g) VALUES (9, 90, 2)")
    _check(m, heads, query, expected)


@pytest.mark.parametrize("case", list(UNKEYED))
def test_a_heads_total_with_no_per_totals_beside_it_is_over_each_group_of_its_values(model, case):
    m, A, B, G = model
    total, oracle = UNKEYED[case]
    q, r = A.ref("q"), B.ref("r")
    fields = dict(gk=q.g, wk=r.w, t=total(q, r))
    m.where(r.w >= q.g).define(G.new(**fields))
    heads, query = _both(m, G, r.w >= q.g, list(fields.values()), list(fields))

    def expected():
        rows = _joined(m, _at_least)
        return _per_group(rows, lambda grp, all_rows: [oracle(grp)], per_key_count=False)

    _check(m, heads, query, expected)
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 2), (6, 0)")
    _check(m, heads, query, expected)


def test_a_relationships_total_of_a_key_beside_a_per_total_derives_the_querys_rows(model):
    m, A, B, G = model
    q, r = A.ref("q"), B.ref("r")
    met = m.Relationship(f"{B} met {Integer:g} counted {Integer:n} tallying {Integer:t}")
    m.where(r.w >= q.g).define(met(r, q.g, agg.count(q).per(q.g), agg.count(q.g)))
    x, g, n, t = B.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    heads = m.where(met(x, g, n, t)).select(x.bid, g, n, t)
    query = m.where(r.w >= q.g).select(r.bid, q.g, agg.count(q).per(q.g), agg.count(q.g))

    def expected():
        rows = _joined(m, _at_least)
        return [(bid, key, int((rows.g == key).sum()), len(group))
                for (bid, key), group in rows.groupby(["bid", "g"])]

    _check(m, heads, query, expected)
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 2), (6, 0)")
    _check(m, heads, query, expected)
