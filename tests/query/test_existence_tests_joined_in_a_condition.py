"""A condition made of existence tests joined by ``|`` (also under ``not_``, beside ``&``, of an embedded query
or of a member) tests each row, as one existence test alone does: the query answers one row per sale that
passes, so values selected that repeat across sales repeat in the answer, and a total counts the sales
that pass. Through queries and through a rule read back by a query, also after a write through ``m.con``.
Answers against SQL over the stored tables on DuckDB's own connection."""

import pandas as pd
import pytest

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
NO_SHOP = "s.shop_id IS NULL"


def _credited(S, cr, x):
    return agg.exists(k := S.ref()).where(cr(x, k))


def _outsold(T, x):
    return agg.exists(j := T.ref()).where(j.amount > x.amount)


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
