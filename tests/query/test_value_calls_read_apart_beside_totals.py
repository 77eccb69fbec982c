"""Two calls of one relationship to values keep a read each when a total stands beside them.

``{Sale} likes {Integer:v}``: ``m.where(likes(y, v), likes(y, v2))`` pairs each value a sale likes with each,
so beside ``agg.count(a)`` (a total of its own rows) the answer still holds the pairs whose two values differ,
and a total per the sale sums over those pairs. Each answer is compared with hand SQL over the stored tables,
then again after rows are added and removed through ``m.con``.
"""


import pytest

from kelvo_duckdb import Integer
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

# Each sale likes at most two values and is credited where it holds two, so each total reads the same
# whether it counts pairs or values.
LIKES = [(1, 4), (1, 5), (2, 4), (3, 6), (3, 9)]
CREDITS = [(1, 10), (1, 12), (3, 11)]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    shop = sale_values_shop("value_calls_read_apart_beside_totals", LIKES, CREDITS)
    yield shop
    shop[0].con.close()


L = "rel_sale_v"  # source_id, v
C = "rel_sale_credits_acct"  # source_id, target_id
PAIRS = f"{L} AS l1 JOIN {L} AS l2 ON l2.source_id = l1.source_id"
ACCTS = "(SELECT count(*) FROM acct)"

# name: (the query over a sale y, an account a, values v and v2, the hand SQL of its rows)
CASES = {
    "two calls beside a count": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v), li(y, v2)).select(y.sid, v, v2, agg.count(a)),
        f"SELECT l1.source_id, l1.v, l2.v, {ACCTS} FROM {PAIRS}"),
    "two calls compared, beside a count": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v), li(y, v2), v < v2).select(y.sid, v, v2, agg.count(a)),
        f"SELECT l1.source_id, l1.v, l2.v, {ACCTS} FROM {PAIRS} WHERE l1.v < l2.v"),
    "a sum per the sale and the first value, beside a count": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v), li(y, v2)).select(
            y.sid, v, agg.sum(v2).per(y, v), agg.count(a)),
        f"SELECT l1.source_id, l1.v, sum(l2.v), {ACCTS} FROM {PAIRS} GROUP BY l1.source_id, l1.v"),
    "a sum per the sale, beside a count": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v), li(y, v2), v < v2).select(
            y.sid, agg.sum(v2).per(y), agg.count(a)),
        f"SELECT l1.source_id, sum(l2.v), {ACCTS} FROM {PAIRS} WHERE l1.v < l2.v GROUP BY l1.source_id"),
    "a sum per the sale beside a count of its accounts": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v), li(y, v2), v < v2, cr(y, a)).select(
            y.sid, agg.count(a).per(y), agg.sum(v2).per(y)),
        f"SELECT p.s, c.n, p.t FROM (SELECT l1.source_id AS s, sum(l2.v) AS t FROM {PAIRS} WHERE l1.v < l2.v "
        f"GROUP BY 1) AS p JOIN (SELECT source_id AS s, count(*) AS n FROM {C} GROUP BY 1) AS c USING (s)"),
    "one call beside a count": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v)).select(y.sid, v, agg.count(a)),
        f"SELECT source_id, v, {ACCTS} FROM {L}"),
}


def _answer(m, Sale, Acct, likes, credits, query):
    q = query(m, Sale.ref(), Acct.ref(), likes, credits, Integer.ref(), Integer.ref())
    return q, plain_rows(q.to_df().itertuples(index=False))


@pytest.mark.parametrize("query, sql", CASES.values(), ids=list(CASES))
def test_two_calls_of_a_value_relationship_beside_a_total_pair_their_values(shop, query, sql):
    m, Sale, Acct, likes, credits = shop
    q, got = _answer(m, Sale, Acct, likes, credits, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written through m.con: sale 2 gets a second value and an account, sale 3 loses a value and
    # its account, and a new account is added.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (2, 8)")
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (2, 11)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 3 AND v = 6")
    m.con.execute(f"DELETE FROM {C} WHERE source_id = 3")
    m.con.execute("INSERT INTO acct (aid) VALUES (13)")
    try:
        q, got = _answer(m, Sale, Acct, likes, credits, query)
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 2 AND v = 8")
        m.con.execute(f"DELETE FROM {C} WHERE source_id = 2")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (3, 6)")
        m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (3, 11)")
        m.con.execute("DELETE FROM acct WHERE aid = 13")
