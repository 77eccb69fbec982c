"""A condition made of existence tests joined by ``|`` (also under ``not_``, beside ``&``, of an embedded query
or of a member) tests each row, as one existence test alone does: the query answers one row per sale that
passes, so values selected that repeat across sales repeat in the answer, and a total (also one per keys)
counts the sales that pass. Through queries and through a rule read back by a query, also after a write through ``m.con``.
Answers against SQL over the stored tables on DuckDB's own connection."""

import pandas as pd
import pytest

from kelvo_duckdb import Integer
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from shop_sales import shop_sales_model

# Sale credits Shop; sale 3 and sale 5 credit none, sale 5 has the largest amount.
CREDITS = [(1, ("O'Hare", 1)), (2, ("a  b", 1)), (4, ("O'Hare", 2))]


def _model():
    m, Shop, Sale = shop_sales_model("existence_tests_joined_in_a_condition")
    credits = m.Relationship(f"{Sale} credits {Shop}")
    m.define(*[credits(Sale.lookup(sid=k), Shop.lookup(city=c, no=n)) for k, (c, n) in CREDITS])
    return m, Shop, Sale, credits


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    m, Shop, Sale, credits = _model()
    yield m, Shop, Sale, credits
    m.con.close()


@pytest.fixture
def world_afresh(sovra_extension_path):
    m, Shop, Sale, credits = _model()
    yield m, Shop, Sale, credits
    m.con.close()


CREDITED = "EXISTS (SELECT 1 FROM rel_sale_credits_shop AS c WHERE c.source_id = s.sid)"
OUTSOLD = "EXISTS (SELECT 1 FROM sale AS t WHERE t.amount > s.amount)"
FAR_OUTSOLD = "EXISTS (SELECT 1 FROM sale AS t WHERE t.amount > s.amount + 25)"
NO_SHOP = "s.shop_id IS NULL"


def _credited(S, cr, x):
    return agg.exists(k := S.ref()).where(cr(x, k))


def _outsold(T, x):
    return agg.exists(j := T.ref()).where(j.amount > x.amount)


def _far_outsold(T, x):
    return agg.exists(j := T.ref()).where(j.amount > x.amount + 25)


# name: (the condition on a sale x, given Shop, Sale, credits and the model; its SQL over a sale s).
CONDITIONS = {
    "two tests": (lambda S, T, cr, m, x: _credited(S, cr, x) | _outsold(T, x), f"{CREDITED} OR {OUTSOLD}"),
    "not_exists and exists": (
        lambda S, T, cr, m, x: agg.not_exists(k := S.ref()).where(cr(x, k)) | _outsold(T, x),
        f"NOT {CREDITED} OR {OUTSOLD}"),
    "not_ of two tests": (
        lambda S, T, cr, m, x: not_(_credited(S, cr, x) | _outsold(T, x)), f"NOT ({CREDITED} OR {OUTSOLD})"),
    "two tests, one of them a conjunction": (
        lambda S, T, cr, m, x: (_credited(S, cr, x) & _outsold(T, x))
        | agg.not_exists(h := S.ref()).where(x.shop == h),
        f"({CREDITED} AND {OUTSOLD}) OR {NO_SHOP}"),
    "three tests, nested": (
        lambda S, T, cr, m, x: _credited(S, cr, x) | (agg.not_exists(h := S.ref()).where(x.shop == h)
                                                       | _outsold(T, x)),
        f"{CREDITED} OR {NO_SHOP} OR {OUTSOLD}"),
    "a test of a member": (lambda S, T, cr, m, x: agg.exists(x.credits) | _outsold(T, x), f"{CREDITED} OR {OUTSOLD}"),
    "a test of a member beside a comparison": (
        lambda S, T, cr, m, x: agg.exists(x.credits) | (x.amount > 35), f"{CREDITED} OR s.amount > 35"),
    "a test of an embedded query": (
        lambda S, T, cr, m, x: agg.exists(m.where(cr(x, k := S.ref())).select(k)) | _outsold(T, x),
        f"{CREDITED} OR {OUTSOLD}"),
    "a test beside a comparison": (
        lambda S, T, cr, m, x: _credited(S, cr, x) | (x.amount > 35), f"{CREDITED} OR s.amount > 35"),
    "two tests, one of a far larger amount": (
        lambda S, T, cr, m, x: _credited(S, cr, x) | _far_outsold(T, x), f"{CREDITED} OR {FAR_OUTSOLD}"),
    "not_ of two tests, one of a far larger amount": (
        lambda S, T, cr, m, x: not_(_credited(S, cr, x) | _far_outsold(T, x)),
        f"NOT ({CREDITED} OR {FAR_OUTSOLD})"),
    "a test reading no sale": (
        lambda S, T, cr, m, x: agg.exists(k := S.ref()).where(k.no > 1) | _credited(S, cr, x), "TRUE"),
}


def _sql_rows(m, select, where):
    cur = m.con.raw_connection.cursor()
    return sorted((tuple(r) for r in cur.execute(f"SELECT {select} FROM sale AS s WHERE {where}").fetchall()), key=repr)


def _rows(df):
    def value(v):
        return None if pd.isna(v) else v.item() if hasattr(v, "item") else v
    return sorted((tuple(value(v) for v in r) for r in df.itertuples(index=False)), key=repr)


# name: (the selected values of a sale x, given Shop; their SQL over s). Each repeats across sales.
SELECTED = {
    "a comparison": (lambda S, x: [x.amount > 15], "s.amount > 15"),
    "a membership of a column in a query": (
        lambda S, x: [x.sid > 2, x.shop.isin(x.concept.model.where((k := S.ref()).city == "O'Hare").select(k))],
        "s.sid > 2, s.shop_id IN (SELECT id FROM shop WHERE city = 'O''Hare')"),
}


@pytest.mark.parametrize("selected", SELECTED)
@pytest.mark.parametrize("condition", CONDITIONS)
def test_each_sale_passing_the_tests_is_a_row(world, condition, selected):
    m, Shop, Sale, credits = world
    make, where = CONDITIONS[condition]
    items, select = SELECTED[selected]
    x = Sale.ref()
    answer = m.where(make(Shop, Sale, credits, m, x)).select(*items(Shop, x)).to_df()
    assert _rows(answer) == _sql_rows(m, select, where)


@pytest.mark.parametrize("condition", ["two tests", "not_ of two tests", "a test of a member"])
def test_a_total_counts_the_sales_passing_the_tests(world, condition):
    m, Shop, Sale, credits = world
    make, where = CONDITIONS[condition]
    x = Sale.ref()
    total = m.where(make(Shop, Sale, credits, m, x)).select(agg.count(x).alias("n")).to_df()
    assert _rows(total) == _sql_rows(m, "count(*)", where)


# name: (the totals of the sales x passing, given Shop and x; their SQL over s and its shop h, grouped by h.no).
TOTALS = {
    "a count per the shop's number": (lambda S, x: [x.shop.no, agg.count(x).per(x.shop.no)], "h.no, count(*)"),
    "a sum per the shop's number": (lambda S, x: [x.shop.no, agg.sum(x.amount).per(x.shop.no)], "h.no, sum(s.amount)"),
    "a count beside the shop's number": (lambda S, x: [x.shop.no, agg.count(x)], "h.no, count(*)"),
    "a count per the shop's number alone": (lambda S, x: [agg.count(x).per(x.shop.no)], "count(*)"),
}


@pytest.mark.parametrize("totals", TOTALS)
@pytest.mark.parametrize("condition", ["a test beside a comparison", "two tests, one of a far larger amount",
                                       "not_ of two tests, one of a far larger amount", "a test of a member",
                                       "a test of a member beside a comparison", "a test of an embedded query"])
def test_totals_grouped_by_keys_are_over_the_sales_passing_the_tests(world, condition, totals):
    m, Shop, Sale, credits = world
    make, where = CONDITIONS[condition]
    items, select = TOTALS[totals]
    x = Sale.ref()
    answer = m.where(make(Shop, Sale, credits, m, x)).select(*items(Shop, x)).to_df()
    cur = m.con.raw_connection.cursor()
    grouped = cur.execute(f"SELECT {select} FROM sale AS s JOIN shop AS h ON h.id = s.shop_id "
                          f"WHERE {where} GROUP BY h.no").fetchall()
    assert _rows(answer) == sorted((tuple(r) for r in grouped), key=repr)


@pytest.mark.parametrize("condition", ["a test beside a comparison", "two tests, one of a far larger amount",
                                       "a test of a member beside a comparison"])
def test_a_rule_totalling_per_shop_the_sales_passing_follows_a_write(world_afresh, condition):
    m, Shop, Sale, credits = world_afresh
    make, where = CONDITIONS[condition]
    m.Property(f"{Shop} has {Integer:tally}")
    x, h = Sale.ref(), Shop.ref()
    m.where(x.shop == h, make(Shop, Sale, credits, m, x)).define(h.tally(agg.count(x).per(h)))
    z = Shop.ref()
    query = m.where(z.tally > 0).select(z.city, z.no, z.tally)
    per_shop = (f"SELECT h.city, h.no, count(*) FROM sale AS s JOIN shop AS h ON h.id = s.shop_id WHERE {where} "
                "GROUP BY h.city, h.no")
    cur = m.con.raw_connection.cursor()
    assert _rows(query.to_df()) == sorted((tuple(r) for r in cur.execute(per_shop).fetchall()), key=repr)
    # Sale 3 now credits a shop and sale 2 has the largest amount.
    m.con.execute("INSERT INTO rel_sale_credits_shop SELECT 3, id FROM shop WHERE city = 'O''Hare' AND no = 2")
    m.con.execute("UPDATE sale SET amount = 90 WHERE sid = 2")
    assert _rows(query.to_df()) == sorted((tuple(r) for r in cur.execute(per_shop).fetchall()), key=repr)


def test_a_count_compared_with_zero_by_the_user_still_answers_per_item(world):
    # Written as count(...) == 0 (not not_exists), the comparison is over the groups of the items: the
    # shops' numbers, each once, where no sale of the number credits a shop or one of them trails another.
    m, Shop, Sale, credits = world
    x, k = Sale.ref(), Shop.ref()
    answer = m.where((agg.count(k).where(credits(x, k)) == 0) | _outsold(Sale, x)).select(x.shop.no).to_df()
    grouped = ("SELECT h.no FROM sale AS s JOIN shop AS h ON h.id = s.shop_id GROUP BY h.no "
               f"HAVING NOT bool_or({CREDITED}) OR bool_or({OUTSOLD})")
    cur = m.con.raw_connection.cursor()
    assert _rows(answer) == sorted((tuple(r) for r in cur.execute(grouped).fetchall()), key=repr)


@pytest.mark.parametrize("selected", ["x.amount > 15", "x.amount + 1"])
def test_a_count_compared_with_zero_by_the_user_groups_by_a_computed_item(world, selected):
    # The groups of a value computed from the sale (not one column): each once, as DuckDB groups it.
    m, Shop, Sale, credits = world
    x, k = Sale.ref(), Shop.ref()
    item = {"x.amount > 15": x.amount > 15, "x.amount + 1": x.amount + 1}[selected]
    answer = m.where((agg.count(k).where(credits(x, k)) == 0) | _outsold(Sale, x)).select(item).to_df()
    value = selected.replace("x.", "s.")
    grouped = (f"SELECT {value} FROM sale AS s GROUP BY {value} "
               f"HAVING NOT bool_or({CREDITED}) OR bool_or({OUTSOLD})")
    cur = m.con.raw_connection.cursor()
    assert _rows(answer) == sorted((tuple(r) for r in cur.execute(grouped).fetchall()), key=repr)


@pytest.mark.parametrize("condition", ["two tests", "not_ of two tests", "a test of an embedded query",
                                       "a test of a member beside a comparison"])
def test_a_rule_whose_body_joins_tests_follows_a_write(world_afresh, condition):
    m, Shop, Sale, credits = world_afresh
    make, where = CONDITIONS[condition]
    x = Sale.ref()
    m.where(make(Shop, Sale, credits, m, x)).define(x.marked(1))
    z = Sale.ref()
    query = m.where(z.marked == 1).select(z.amount > 15)
    assert _rows(query.to_df()) == _sql_rows(m, "s.amount > 15", where)
    # Sale 5 now credits a shop and sale 3 no longer trails a larger amount.
    m.con.execute("INSERT INTO rel_sale_credits_shop SELECT 5, id FROM shop WHERE city = 'O''Hare' AND no = 1")
    m.con.execute("UPDATE sale SET amount = 60 WHERE sid = 3")
    assert _rows(query.to_df()) == _sql_rows(m, "s.amount > 15", where)
