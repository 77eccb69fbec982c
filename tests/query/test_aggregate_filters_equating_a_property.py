"""An aggregate's own filters may equate a value variable with a single-valued property: the value is the
property's, on each of the aggregate's rows that has one.

``{Sale} costs {Integer:price}`` holds at most one price per sale. ``count(v).per(y).where(y.price == v)``
counts 1 for a sale with a price and 0 for one without; ``sum(v).per(y.region).where(y.price == v)`` sums the
region's prices. The comparison written either way round, the dotted call ``y.price(v)`` and the call on the
concept ``Sale.price(y, v)`` are one condition and answer alike. Each answer is compared with hand SQL over the
stored tables, then again after prices and accounts are written through ``m.con``; the same aggregate in a
rule's head is read back the same way.
"""


import pytest

from kelvo_duckdb import Integer, String, distinct
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import priced_sale_shop

SALES = [(1, "north", 5), (2, "north", 7), (3, "south", 7), (4, "south", None), (5, "east", None)]
ACCTS = [(10, 1), (11, 3), (12, None)]
CREDITS = [(1, 10), (1, 11), (2, 12), (3, 10), (5, 11)]
C = "rel_sale_credits_acct"  # source_id, target_id


def _shop(name):
    m, Sale, Acct, _likes, credits = priced_sale_shop(name, SALES, ACCTS, CREDITS)
    return m, Sale, Acct, credits


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, Sale, Acct, credits = _shop("aggregate_filters_equating_a_property")
    yield m, Sale, Acct, credits
    m.con.close()


# The ways a user writes "v is y's price" among an aggregate's filters.
FORMS = {
    "the comparison": lambda Sale, y, v: y.price == v,
    "the comparison the other way round": lambda Sale, y, v: v == y.price,
    "the dotted call": lambda Sale, y, v: y.price(v),
    "the call on the concept": lambda Sale, y, v: Sale.price(y, v),
}

PER_SALE = "SELECT s.sid, {value} FROM sale AS s"

# name: (the query of m over a sale y, an account a, a value v and the condition `priced` that v is y's price;
# hand SQL of its rows)
CASES = {
    "counted per sale": (
        lambda m, y, a, v, cr, priced: m.select(y.sid, agg.count(v).per(y).where(priced)),
        PER_SALE.format(value="CASE WHEN s.price IS NULL THEN 0 ELSE 1 END")),
    "counted above a value": (
        lambda m, y, a, v, cr, priced: m.where(y.sid > 0).select(y.sid, agg.count(v).per(y).where(priced, v > 5)),
        PER_SALE.format(value="CASE WHEN s.price > 5 THEN 1 ELSE 0 END")),
    "summed per region": (
        lambda m, y, a, v, cr, priced: m.select(y.region, agg.sum(v).per(y.region).where(priced)),
        "SELECT region, sum(price) FROM sale GROUP BY region"),
    "distinct prices per region": (
        lambda m, y, a, v, cr, priced: m.select(y.region, agg.count(distinct(v)).per(y.region).where(priced)),
        "SELECT region, count(DISTINCT price) FROM sale GROUP BY region"),
    "the greatest over every sale": (
        lambda m, y, a, v, cr, priced: m.select(agg.max(v).where(priced)),
        "SELECT max(price) FROM sale"),
    "beside a call of the aggregate's own": (
        lambda m, y, a, v, cr, priced: m.select(y.sid, agg.sum(v).per(y).where(cr(y, a), priced)),
        PER_SALE.format(value=f"(SELECT sum(s2.price) FROM {C} AS c JOIN sale AS s2 ON s2.sid = c.source_id "
                                f"WHERE c.source_id = s.sid)")),
    "as the query's condition": (
        lambda m, y, a, v, cr, priced: m.where(agg.count(v).per(y).where(priced, v < 7) > 0).select(y.sid),
        "SELECT sid FROM sale WHERE price < 7"),
}


def _answer(m, Sale, Acct, credits, case, form):
    y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
    q = CASES[case][0](m, y, a, v, credits, FORMS[form](Sale, y, v))
    return q, plain_rows(q.to_df().itertuples(index=False))


def _hand(m, sql):
    return plain_rows(m.con.execute(sql).fetchall())


def _written_outside(m):
    """Through m.con: sale 4 gets a price, sale 1 loses its own, sale 5 is credited to account 10."""
    m.con.execute("UPDATE sale SET price = 9 WHERE sid = 4")
    m.con.execute("UPDATE sale SET price = NULL WHERE sid = 1")
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (5, 10)")


def _restored(m):
    m.con.execute("UPDATE sale SET price = NULL WHERE sid = 4")
    m.con.execute("UPDATE sale SET price = 5 WHERE sid = 1")
    m.con.execute(f"DELETE FROM {C} WHERE source_id = 5 AND target_id = 10")


CASE_FORMS = [(case, form) for case in CASES for form in FORMS]


@pytest.mark.parametrize("case, form", CASE_FORMS, ids=[f"{c}-{f}" for c, f in CASE_FORMS])
def test_the_property_gives_the_value_of_the_aggregates_rows(shop, case, form):
    m, Sale, Acct, credits = shop
    sql = CASES[case][1]
    q, got = _answer(m, Sale, Acct, credits, case, form)
    assert got == _hand(m, sql), q.to_sql()
    _written_outside(m)
    try:
        q, got = _answer(m, Sale, Acct, credits, case, form)
        assert got == _hand(m, sql), q.to_sql()
    finally:
        _restored(m)


def test_a_property_of_a_variable_the_aggregates_own_call_binds(shop):
    """The property read is the account's, which the aggregate's own call joins: its rank per sale."""
    m, Sale, Acct, credits = shop
    sql = PER_SALE.format(
        value=f"(SELECT sum(t.rank) FROM {C} AS c JOIN acct AS t ON t.aid = c.target_id WHERE c.source_id = s.sid)")
    for form in ("comparison", "dotted call"):
        y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
        ranked = a.rank == v if form == "comparison" else a.rank(v)
        q = m.select(y.sid, agg.sum(v).per(y).where(credits(y, a), ranked))
        assert plain_rows(q.to_df().itertuples(index=False)) == _hand(m, sql), q.to_sql()
        m.con.execute("UPDATE acct SET rank = 4 WHERE aid = 12")
        try:
            assert plain_rows(q.to_df().itertuples(index=False)) == _hand(m, sql), q.to_sql()
        finally:
            m.con.execute("UPDATE acct SET rank = NULL WHERE aid = 12")


@pytest.mark.parametrize("form", list(FORMS))
def test_a_rule_head_of_the_regions_total(sovra_extension_path, form):
    m, Sale, Acct, credits = _shop("rule_heads_equating_a_property")
    try:
        Total = m.Concept("Total", identify_by={"region": String})
        m.Property(f"{Total} sums {Integer:n}")
        y, v = Sale.ref(), Integer.ref()
        m.where(y.sid > 0).define(
            Total.new(region=y.region, n=agg.sum(v).per(y.region).where(FORMS[form](Sale, y, v))))
        t = Total.ref()
        q = m.select(t.region, t.n)
        sql = "SELECT region, sum(price) FROM sale GROUP BY region"
        assert plain_rows(q.to_df().itertuples(index=False)) == _hand(m, sql)
        _written_outside(m)
        assert plain_rows(q.to_df().itertuples(index=False)) == _hand(m, sql)
    finally:
        m.con.close()
