"""An optional variable that nothing relates to the query's other variables, beside their totals: each total is
over its own variable's rows (never one per row of the other), the groups of the optional variable's keys stand
beside the others' groups, and where the optional variable has no rows its keys are NULL, its counts 0 and its
other totals NULL, while the others' groups stay. Plain and rolled up. The oracle is hand SQL: the rows of `a`
LEFT JOINed to every row of `b`, grouped (or GROUP BY ROLLUP) by the same keys, each total counting its own
table's rows once (count(DISTINCT key); the fixture's `w` values are distinct, so sum(DISTINCT w) sums b's
rows)."""

import pytest

from kelvo_duckdb.semantic_helpers import not_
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
