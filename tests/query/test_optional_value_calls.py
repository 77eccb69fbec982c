"""A call of a relationship to values marked ``optional()`` keeps the rows it matches none of.

``{Sale} likes {Integer:v}``: ``m.where(credits(y, a), likes(y, v).optional())`` keeps every pair of
``credits``, with each value the sale likes, or a missing ``v`` for a sale that likes none, as a LEFT JOIN of
the call's rows does. Each answer is compared with hand SQL over the stored tables, then again after rows are
added and removed through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7)]
CREDITS = [(1, 10), (2, 12), (4, 11)]  # sale 4 likes nothing


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("optional_value_calls")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    Acct = m.Concept("Acct", identify_by={"aid": Integer})
    likes = m.Relationship(f"{Sale} likes {Integer:v}")
    credits = m.Relationship(f"{Sale} credits {Acct}")
    m.define(*[Sale.new(sid=s) for s in (1, 2, 3, 4, 5)])
    m.define(*[Acct.new(aid=a) for a in (10, 11, 12)])
    m.define(*[likes(Sale.lookup(sid=s), v) for s, v in LIKES])
    m.define(*[credits(Sale.lookup(sid=s), Acct.lookup(aid=a)) for s, a in CREDITS])
    yield m, Sale, Acct, likes, credits
    m.con.close()


L = "rel_sale_v"  # source_id, v
C = "rel_sale_credits_acct"  # source_id, target_id

# name: (the query over a sale y, an account a, values v and v2, the hand SQL of its rows)
CASES = {
    "beside a required call": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional()).select(y.sid, a.aid, v),
        f"SELECT c.source_id, c.target_id, l.v FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id"),
    "over every sale": (
        lambda m, y, a, li, cr, v, v2: m.where(y.sid > 0, li(y, v).optional()).select(y.sid, v),
        f"SELECT s.sid, l.v FROM sale AS s LEFT JOIN {L} AS l ON l.source_id = s.sid"),
    "counted per sale": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional()).select(
            y.sid, agg.count(v).per(y)),
        f"SELECT c.source_id, count(l.v) FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "GROUP BY c.source_id"),
    "two optional calls": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional(), li(y, v2).optional()).select(
            y.sid, v, v2),
        f"SELECT c.source_id, l1.v, l2.v FROM {C} AS c LEFT JOIN {L} AS l1 ON l1.source_id = c.source_id "
        f"LEFT JOIN {L} AS l2 ON l2.source_id = c.source_id"),
    "a required and an optional call": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v), li(y, v2).optional()).select(y.sid, v, v2),
        f"SELECT l1.source_id, l1.v, l2.v FROM {L} AS l1 LEFT JOIN {L} AS l2 ON l2.source_id = l1.source_id"),
}


def _answer(m, Sale, Acct, likes, credits, query):
    q = query(m, Sale.ref(), Acct.ref(), likes, credits, Integer.ref(), Integer.ref())
    return q, plain_rows(q.to_df().itertuples(index=False))


@pytest.mark.parametrize("query, sql", CASES.values(), ids=list(CASES))
def test_an_optional_value_call_keeps_the_rows_it_matches_none_of(shop, query, sql):
    m, Sale, Acct, likes, credits = shop
    q, got = _answer(m, Sale, Acct, likes, credits, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written from outside the wrapper: sale 4 likes a value, sale 1 likes none, sale 5 gets an account.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1")
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (5, 10)")
    try:
        q, got = _answer(m, Sale, Acct, likes, credits, query)
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 4")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (1, 4), (1, 5)")
        m.con.execute(f"DELETE FROM {C} WHERE source_id = 5")
