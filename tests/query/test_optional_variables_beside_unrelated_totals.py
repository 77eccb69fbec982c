"""An optional variable that nothing relates to the query's other variables, beside their totals: each total is
over its own variable's rows (never one per row of the other), the groups of the optional variable's keys stand
beside the others' groups, and where the optional variable has no rows its keys are NULL, its counts 0 and its
other totals NULL, while the others' groups stay. Plain and rolled up. The oracle is hand SQL: the rows of `a`
LEFT JOINed to every row of `b`, grouped (or GROUP BY ROLLUP) by the same keys, each total counting its own
table's rows once (count(DISTINCT key); the fixture's `w` values are distinct, so sum(DISTINCT w) sums b's
rows)."""

import pytest

from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std.aggregates import asc, desc
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer


@pytest.fixture
def pair(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("optional_variables_beside_unrelated_totals")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    A.g = m.Property(f"{A} is in group {Integer}")
    A.v = m.Property(f"{A} has v {Integer}")
    B.h = m.Property(f"{B} has h {Integer}")
    B.w = m.Property(f"{B} has w {Integer}")
    m.con.execute("INSERT INTO a (aid, g, v) SELECT i, i % 3, i * 10 FROM range(1, 9) t(i)")
    m.con.execute("INSERT INTO b (bid, h, w) SELECT i, i % 2, i * 100 + 1 FROM range(1, 4) t(i)")
    return m, A, B


def _rows(frame):
    """The rows of an answer, NaN read as None, integers as ints."""
    def plain(v):
        return None if v is None else int(v)
    return sorted((tuple(plain(v) for v in row) for row in
                   frame.astype(object).where(frame.notna(), None).itertuples(index=False)), key=repr)


def _hand(m, items, keys, where="TRUE", rollup=False, on="TRUE"):
    grouping = f"ROLLUP ({keys})" if rollup else keys
    sql = f"SELECT {items} FROM a LEFT JOIN b ON {on} WHERE {where} GROUP BY {grouping}"
    return sorted((tuple(None if v is None else int(v) for v in row) for row in m.con.execute(sql).fetchall()),
                  key=repr)


COUNT_A, COUNT_B, SUM_W = "count(DISTINCT a.aid)", "count(DISTINCT b.bid)", "sum(DISTINCT b.w)"

CASES = {
    # name: (the query over q and the optional o, the same items by hand, the hand grouping keys, a hand filter,
    # rolled up, and the hand join condition of b: a comparison of the optional variable's own decides which of
    # its rows match, a test that it has no row filters the joined rows)
    "a count of each side's rows and a sum": (
        lambda m, q, o: m.select(q.g, o.h, agg.count(q), agg.count(o), agg.sum(o.w)),
        f"a.g, b.h, {COUNT_A}, {COUNT_B}, {SUM_W}", "a.g, b.h", "TRUE", False),
    "the optional variable's key first": (
        lambda m, q, o: m.select(o.h, q.g, agg.sum(o.w), agg.count(q)),
        f"b.h, a.g, {SUM_W}, {COUNT_A}", "b.h, a.g", "TRUE", False),
    "a filter on the other variable": (
        lambda m, q, o: m.where(q.v > 20).select(q.g, o.h, agg.count(q), agg.sum(o.w)),
        f"a.g, b.h, {COUNT_A}, {SUM_W}", "a.g, b.h", "a.v > 20", False),
    "a comparison of the optional variable": (
        lambda m, q, o: m.where(o.w > 150).select(q.g, o.h, agg.count(q), agg.count(o)),
        f"a.g, b.h, {COUNT_A}, {COUNT_B}", "a.g, b.h", "TRUE", False, "b.w > 150"),
    "a test that the optional variable has no row": (
        lambda m, q, o: m.where(not_(o)).select(q.g, o.h, agg.count(q), agg.count(o)),
        f"a.g, b.h, {COUNT_A}, {COUNT_B}", "a.g, b.h", "b.bid IS NULL", False),
    "rolled up": (
        lambda m, q, o: m.select(q.g, o.h, agg.count(q), agg.sum(o.w)).rollup(q.g, o.h),
        f"a.g, b.h, {COUNT_A}, {SUM_W}", "a.g, b.h", "TRUE", True),
    "rolled up, the optional variable's key first, with its count": (
        lambda m, q, o: m.select(o.h, q.g, agg.count(o), agg.count(q)).rollup(o.h, q.g),
        f"b.h, a.g, {COUNT_B}, {COUNT_A}", "b.h, a.g", "TRUE", True),
}


@pytest.mark.parametrize("case", list(CASES))
def test_an_optional_variable_nothing_relates_totals_its_own_rows(pair, case):
    m, A, B = pair
    build, items, keys, where, rollup, *on = CASES[case]
    query = build(m, A.ref("q"), B.ref("o").optional())

    def check():
        assert _rows(query.to_df()) == _hand(m, items, keys, where, rollup, *on)

    check()
    # A write through the connection, then the next query; then the optional concept without entities.
    m.con.execute("INSERT INTO a (aid, g, v) VALUES (9, 5, 90)")
    m.con.execute("INSERT INTO b (bid, h, w) VALUES (4, 7, 401)")
    check()
    m.con.execute("DELETE FROM b")
    check()
    assert len(query.to_df()) > 0  # a's groups stay where the optional one has no rows


def _frames(m):
    return (m.con.execute("SELECT aid, g, v FROM a").df(), m.con.execute("SELECT bid, h, w FROM b").df())


def _groups(frame, key, total, how):
    """Each group of `key` with its total: (key, total), or one (None, total over no rows) where none."""
    if frame.empty:
        return [(None, 0 if how == "count" else None)]
    grouped = frame.groupby(key)[total].agg(how)
    return [(int(k), int(v)) for k, v in grouped.items()]


def _product(a, b, optional):
    """q's groups by g with count(q), each beside every group of o by h with sum(o.w): (g, h, count, sum)."""
    if b.empty and not optional:
        return []
    return [(g, h, n, s) for g, n in _groups(a, "g", "aid", "count") for h, s in _groups(b, "h", "w", "sum")]


def _ordered(rows, k, *keys):
    """The first k rows ordered by the positions `keys` ((position, descending) pairs), NULLs last."""
    for at, desc in reversed(keys):
        rows = sorted(rows, key=lambda r: (r[at] is None, -r[at] if desc and r[at] is not None else r[at] or 0))
    return rows[:k]


LIMITED = {
    # name: (the query over q and o, the answer from the tables a and b with o optional or not)
    "top() by the keys of both groups": (
        lambda m, q, o: m.where(agg.top(2, q.g, o.h)).select(q.g, o.h, agg.count(q), agg.sum(o.w)),
        lambda a, b, opt: _ordered(_product(a, b, opt), 2, (0, True), (1, True))),
    "bottom() by the optional variable's key first": (
        lambda m, q, o: m.where(agg.bottom(3, o.h, q.g)).select(q.g, o.h, agg.count(q), agg.sum(o.w)),
        lambda a, b, opt: _ordered(_product(a, b, opt), 3, (1, False), (0, False))),
    "top() by one group's key": (
        lambda m, q, o: m.where(agg.top(3, desc(q.g), asc(o.h))).select(q.g, o.h, agg.count(q), agg.sum(o.w)),
        lambda a, b, opt: _ordered(_product(a, b, opt), 3, (0, True), (1, False))),
    "top() by a total, then the keys": (
        lambda m, q, o: m.where(agg.top(2, agg.count(q), q.g, o.h)).select(q.g, o.h, agg.count(q), agg.sum(o.w)),
        lambda a, b, opt: _ordered(_product(a, b, opt), 2, (2, True), (0, True), (1, True))),
    "top() of q's rows beside o's total": (
        lambda m, q, o: m.where(agg.top(2, q.v, q.aid)).select(q.g, agg.count(q), agg.sum(o.w)),
        lambda a, b, opt: [
            (g, n, _groups(b.assign(one=0), "one", "w", "sum")[0][1])
            for g, n in _groups(a.sort_values(["v", "aid"], ascending=False).head(2), "g", "aid", "count")]),
}


@pytest.mark.parametrize("optional", [True, False], ids=["optional", "required"])
@pytest.mark.parametrize("case", list(LIMITED))
def test_a_limit_beside_groups_of_variables_nothing_relates(pair, case, optional):
    """Sort keys that are values of the groups order and cut the groups side by side, each total over its own
    rows; a limit ordered by q's rows keeps k of them, beside o's total over all of o's rows."""
    m, A, B = pair
    build, answer = LIMITED[case]
    o = B.ref("o")
    query = build(m, A.ref("q"), o.optional() if optional else o)

    def check():
        a, b = _frames(m)
        assert sorted(_rows(query.to_df()), key=repr) == sorted(answer(a, b, optional), key=repr)

    check()
    m.con.execute("INSERT INTO a (aid, g, v) VALUES (9, 5, 90)")
    m.con.execute("INSERT INTO b (bid, h, w) VALUES (4, 7, 401)")
    check()
    m.con.execute("DELETE FROM b")
    check()


PRESENT = {
    # name: (the query, the hand items, keys and filter beside the test, rolled up): where(o) asks only that o
    # has some row
    "keys of both": (lambda m, q, o: m.where(o).select(q.g, o.h, agg.count(q), agg.count(o)),
                     f"a.g, b.h, {COUNT_A}, {COUNT_B}", "a.g, b.h", "TRUE", False),
    "the optional variable's key first, a filter on the other": (
        lambda m, q, o: m.where(o, q.v > 20).select(o.h, q.g, agg.sum(o.w), agg.count(q)),
        f"b.h, a.g, {SUM_W}, {COUNT_A}", "b.h, a.g", "a.v > 20", False),
    "its total alone": (lambda m, q, o: m.where(o).select(q.g, agg.count(q), agg.sum(o.w)),
                        f"a.g, {COUNT_A}, {SUM_W}", "a.g", "TRUE", False),
    "rolled up": (lambda m, q, o: m.where(o).select(q.g, o.h, agg.count(q), agg.sum(o.w)).rollup(q.g, o.h),
                  f"a.g, b.h, {COUNT_A}, {SUM_W}", "a.g, b.h", "TRUE", True),
}


@pytest.mark.parametrize("case", list(PRESENT))
def test_a_test_that_the_optional_variable_has_a_row(pair, case):
    """where(o) with o optional and unrelated: each total over its own rows, the groups side by side while o has
    rows, and no rows once it has none."""
    m, A, B = pair
    build, items, keys, where, rollup = PRESENT[case]
    query = build(m, A.ref("q"), B.ref("o").optional())
    hand = lambda: _hand(m, items, keys, f"b.bid IS NOT NULL AND {where}", rollup)  # noqa: E731

    def check():
        want = hand() if m.con.execute("SELECT count(*) FROM b").fetchone()[0] else []
        assert _rows(query.to_df()) == want

    check()
    m.con.execute("INSERT INTO b (bid, h, w) VALUES (4, 7, 401)")
    check()
    m.con.execute("DELETE FROM b")
    check()


REFUSED = {
    # a limit that keeps k rows of one group, while another group gives rows beside each of its groups
    "q's rows kept, beside o's groups": lambda m, q, o: m.where(agg.top(2, q.v, q.aid)).select(
        q.g, o.h, agg.count(q), agg.sum(o.w)),
    "o's rows kept, beside q's groups": lambda m, q, o: m.where(agg.top(2, o.w, o.bid)).select(
        q.g, agg.count(q), agg.count(o)),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_limit_that_cannot_keep_k_rows_is_refused(pair, case):
    m, A, B = pair
    query = REFUSED[case](m, A.ref("q"), B.ref("o").optional())
    with pytest.raises(Exception, match=r"select\(\).*more rows than the limit keeps"):
        query.to_df()


def test_a_limit_keeping_the_optional_variables_rows_beside_a_total(pair):
    """top(2, o.w, o.bid) beside q's total: the groups of o's two kept rows, each beside the count of all of q's
    rows, the columns named as without the limit."""
    m, A, B = pair
    q, o = A.ref("q"), B.ref("o").optional()
    limited = m.where(agg.top(2, o.w, o.bid)).select(o.h, agg.count(o), agg.count(q)).to_df()
    a, b = _frames(m)
    kept = b.sort_values(["w", "bid"], ascending=False).head(2)
    assert _rows(limited) == sorted(((h, n, len(a)) for h, n in _groups(kept, "h", "bid", "count")), key=repr)
    assert list(limited.columns) == list(m.select(o.h, agg.count(o), agg.count(q)).to_df().columns)


ANSWERED = {
    # name: (the query over q and a required o, o's filter, the sort keys over o's rows as (column, descending),
    # k, o's total over its rows that pass): ordered by o's values beside q's groups, the rows are each group
    # of q beside each row of o, as where the query shows the sort keys, and the limit keeps k of them
    "o's rows kept, beside q's groups": (
        lambda m, q, o: m.where(agg.top(2, o.w, o.bid)).select(q.g, agg.count(q), agg.count(o)),
        lambda b: b, [("w", True), ("bid", True)], 2, len),
    "the bottom rows by o's value, beside a sum of o": (
        lambda m, q, o: m.where(agg.bottom(3, o.w)).select(q.g, agg.count(q), agg.sum(o.w)),
        lambda b: b, [("w", False)], 3, lambda b: int(b.w.sum()) if len(b) else None),
    "o itself, under a filter of its own, beside its max": (
        lambda m, q, o: m.where(o.w > 150, agg.limit(4, o)).select(q.g, agg.count(q), agg.max(o.w)),
        lambda b: b[b.w > 150], [("bid", False)], 4, lambda b: int(b.w.max()) if len(b) else None),
}


def _kept_pairs(a, b, keys, k, total):
    """Every answer the limit may give: the pairs of q's groups and o's rows ordered by `keys`, the k first
    (any of those tied at the k-th), each as (g, q's count in g, o's total)."""
    from itertools import combinations

    counts = dict(_groups(a, "g", "aid", "count"))
    pairs = [(g, row) for g in sorted(counts) for row in b.itertuples()]
    order = lambda p: tuple(-getattr(p[1], c) if d else getattr(p[1], c) for c, d in keys)  # noqa: E731
    pairs.sort(key=order)
    value = lambda p: (p[0], counts[p[0]], total(b))  # noqa: E731
    if len(pairs) <= k:
        return {tuple(sorted(map(value, pairs), key=repr))}
    edge = order(pairs[k - 1])
    sure = [p for p in pairs if order(p) < edge]
    tied = [p for p in pairs if order(p) == edge]
    return {tuple(sorted(map(value, sure + list(c)), key=repr)) for c in combinations(tied, k - len(sure))}


@pytest.mark.parametrize("case", list(ANSWERED))
def test_a_limit_by_the_other_variables_values_keeps_k_of_its_rows_beside_each_group(pair, case):
    """Where o is required, a limit ordered by its values beside q's groups keeps k pairs of a group and a row
    of o, each with q's count in the group and o's total over all its rows that pass, never over those kept."""
    m, A, B = pair
    build, passing, keys, k, total = ANSWERED[case]
    query = build(m, A.ref("q"), B.ref("o"))
    for write in ("INSERT INTO a (aid, g, v) VALUES (9, 5, 90)", "INSERT INTO b (bid, h, w) VALUES (4, 7, 401)",
                  "DELETE FROM b", None):
        a, b = _frames(m)
        got = tuple(_rows(query.to_df()))
        assert got in _kept_pairs(a, passing(b), keys, k, total), got
        if write:
            m.con.execute(write)
