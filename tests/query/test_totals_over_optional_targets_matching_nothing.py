"""A total over rows joined to an optional target whose own condition no target meets.

``sum(c.cy).where(c.f0b == b, b.bn <= 1)`` with ``b`` optional totals every row of ``c``: the conditions that
read ``b`` are its join, so a row whose target fails them (here: every row, no ``bn`` is that small) still counts.
The answers are computed with pandas from the loaded rows; the total sits in the query's condition or in its
own ``where()``, over the concept and over its subtype, per an unrelated variable or not.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

BS = {3: "x", 4: "y", 5: "z"}  # bn -> label
# cid -> (cy, bn of the target, in the subtype)
CS = {21: (1, 4, True), 29: (0, 5, True), 16: (3, 3, True), 40: (7, 4, False), 41: (2, None, False)}
AS = [1, 2]


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("totals_over_optional_targets_matching_nothing")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"br": String, "bn": Integer})
    C = m.Concept("C", identify_by={"cid": Integer})
    m.Property(f"{C} has {Integer:cy}")
    m.Property(f"{C} refers {B:f0b}")
    SC = m.Concept("SC", extends=[C])
    m.define(*[A.new(aid=i) for i in AS])
    m.define(*[B.new(br=lab, bn=n) for n, lab in BS.items()])
    for cid, (cy, bn, sub) in CS.items():
        fields = {"cid": cid, "cy": cy}
        if bn is not None:
            fields["f0b"] = B.lookup(br=BS[bn], bn=bn)
        m.define((SC if sub else C).new(**fields))
    yield m, A, B, C, SC
    m.con.close()


def _frame(sub, limit):
    """The rows of c with the value each total reads, and whether the target meets b.bn <= limit."""
    rows = [(cid, cy, bn is not None and bn <= limit) for cid, (cy, bn, s) in CS.items() if s or not sub]
    return pd.DataFrame(rows, columns=["cid", "cy", "met"])


# name: (the total over c's rows, its value over the frame, the comparison, whether it is an integer sum)
TOTALS = {
    "sum not zero": (lambda c: agg.sum(c.cy), lambda f: f["cy"].sum(), lambda v: v != 0, True),
    "zero not sum": (lambda c: agg.sum(c.cy), lambda f: f["cy"].sum(), lambda v: 0 != v, True),
    "sum above two": (lambda c: agg.sum(c.cy), lambda f: f["cy"].sum(), lambda v: v > 2, True),
    "count of rows": (lambda c: agg.count(c), lambda f: len(f), lambda v: v > 2, False),
    "min": (lambda c: agg.min(c.cy), lambda f: f["cy"].min(), lambda v: v < 1, False),
}
# where the optional target's join and condition stand
PLACES = ["total's where", "total's where per a", "query's where per a"]
LIMITS = {"no target meets": 1, "some targets meet": 4}


def _query(m, A, B, concept, place, total, compare, limit):
    a, c, b = A.ref(), concept.ref(), B.ref().optional()
    if place == "total's where":
        return m.where(compare(total(c).where(c.f0b == b, b.bn <= limit))).select(a.aid)
    if place == "total's where per a":
        return m.where(a, compare(total(c).per(a).where(c.f0b == b, b.bn <= limit))).select(a.aid)
    return m.where(a, c.f0b == b, b.bn <= limit, compare(total(c).per(a))).select(a.aid)


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("sub", [False, True], ids=["concept", "subtype"])
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("name", TOTALS)
def test_a_total_keeps_rows_whose_optional_target_fails_its_condition(shop, name, place, sub, limit):
    m, A, B, C, SC = shop
    total, oracle, compare, _integer_sum = TOTALS[name]
    query = _query(m, A, B, SC if sub else C, place, total, compare, LIMITS[limit])
    frame = _frame(sub, LIMITS[limit])
    # The optional join keeps every row of c, met or not: each a answers when the total over all of them does.
    want = AS if compare(oracle(frame)) else []
    assert sorted(int(i) for i in query.to_df()["aid"]) == want, query.to_sql()


@pytest.mark.parametrize("sub", [False, True], ids=["concept", "subtype"])
def test_a_total_selected_per_a_counts_rows_whose_optional_target_fails(shop, sub):
    m, A, B, C, SC = shop
    a, c, b = A.ref(), (SC if sub else C).ref(), B.ref().optional()
    query = m.select(a.aid, agg.sum(c.cy).per(a).where(c.f0b == b, b.bn <= 1),
                     agg.count(c).per(a).where(c.f0b == b, b.bn <= 1))
    frame = _frame(sub, 1)
    got = sorted((int(i), int(s), int(n)) for i, s, n in query.to_df().itertuples(index=False))
    assert got == [(i, int(frame["cy"].sum()), len(frame)) for i in AS]
