"""Arithmetic over the totals of an optional variable that nothing relates to the query's other variables,
beside a total of those: where the optional variable has no rows, each item is its arithmetic over no rows (a
count 0, so `count * 2` is 0 and `count + 1` is 1; a sum NULL, and so its arithmetic), beside each of the
others' groups. The oracle is pandas over the tables read back through the connection."""

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer


@pytest.fixture
def pair(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("arithmetic_of_optional_totals")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    A.ax = m.Property(f"{A} has ax {Integer}")
    B.bx = m.Property(f"{B} has bx {Integer}")
    B.bw = m.Property(f"{B} has bw {Float}")
    m.define(A.new(aid=1, ax=4), A.new(aid=2, ax=6),
             B.new(bid=1, bx=3), B.new(bid=2, bx=3, bw=1.0), B.new(bid=3, bx=5, bw=2.0))
    return m, A, B


def _count(rows):
    return len(rows)


def _sum(rows):
    return int(rows["bx"].sum()) if len(rows) else None


ITEMS = {
    # name: (the item over the optional b, the same over a pandas frame of b's rows in one group)
    "a count times 2": (lambda b: agg.count(b).per(b.bx) * 2, lambda rows: _count(rows) * 2),
    "2 times a count": (lambda b: 2 * agg.count(b).per(b.bx), lambda rows: 2 * _count(rows)),
    "a count plus 1": (lambda b: agg.count(b).per(b.bx) + 1, lambda rows: _count(rows) + 1),
    "a count of a property minus 3": (lambda b: agg.count(b.bid).per(b.bx) - 3, lambda rows: _count(rows) - 3),
    "a sum times 2": (lambda b: agg.sum(b.bx).per(b.bx) * 2,
                      lambda rows: None if _sum(rows) is None else _sum(rows) * 2),
    "a sum plus 1": (lambda b: agg.sum(b.bx).per(b.bx) + 1,
                     lambda rows: None if _sum(rows) is None else _sum(rows) + 1),
    "a count plus a sum": (lambda b: agg.count(b).per(b.bx) + agg.sum(b.bx).per(b.bx),
                           lambda rows: None if _sum(rows) is None else _count(rows) + _sum(rows)),
    "a count alone": (lambda b: agg.count(b).per(b.bx), _count),
}

# b's filter: no row passes, one group passes, two groups pass
LIMITS = [0.5, 1.5, 9.0]


def _plain(v):
    return None if v is None or pd.isna(v) else int(v)


def _expected(m, over_group, limit):
    a = m.con.execute("SELECT aid, ax FROM a").df()
    b = m.con.execute("SELECT bid, bx, bw FROM b").df()
    kept = b[b["bw"] < limit]
    groups = [(over_group(rows), int(bx)) for bx, rows in kept.groupby("bx")] or [(over_group(kept), None)]
    totals = [int(v) for v in a.groupby("aid")["ax"].max()]
    return sorted(((v, bx, ax) for v, bx in groups for ax in totals), key=repr)


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("item", list(ITEMS))
def test_arithmetic_of_an_optional_variables_totals_beside_unrelated_totals(pair, item, limit):
    m, A, B = pair
    build, over_group = ITEMS[item]
    a, b = A.ref(), B.ref().optional()
    query = m.where(b.bw < limit).select(build(b), b.bx, agg.max(a.ax).per(a.aid))

    def check():
        got = sorted((tuple(_plain(v) for v in row) for row in
                      query.to_df().astype(object).itertuples(index=False)), key=repr)
        assert got == _expected(m, over_group, limit)

    check()
    # A write through the connection, then the next query: b's rows gone, then one passing every filter.
    m.con.execute("DELETE FROM b")
    check()
    m.con.execute("INSERT INTO b (bid, bx, bw) VALUES (7, 8, 0.25)")
    check()
