"""A query's condition may test whether a call of a relationship to values holds for a value: the test binds the
value for itself.

``{Sale} likes {Integer:v}`` holds several ``v`` for a sale, ``{Sale} rates {Acct} at {Integer:x}`` a value of
each pair. ``exists(v).where(likes(y, v), v > 4)`` (the call also written ``y.v(v)`` or ``y.v == v``) keeps the sales liking a value above 4, as ``count(v).where(
likes(y, v), v > 4) > 0`` and ``!= 0`` do; ``not_(...)``, ``not_exists(...)`` and ``== 0`` keep the others,
a sale liking nothing among them. Each form of a case is compared with the same hand SQL over the stored
tables, then again after rows are added and removed through ``m.con``.
"""

import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7)]  # sales 4 and 5 like nothing
CREDITS = [(1, 10), (2, 12), (4, 11)]
RATES = [(1, 10, 6), (1, 11, 2), (2, 10, 3), (4, 12, 9)]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("existence_tests_of_value_calls", LIKES, CREDITS,
                                                     sales=(1, 2, 3, 4, 5))
    rates = m.Relationship(f"{Sale} rates {Acct} at {Integer:x}")
    m.define(*[rates(Sale.lookup(sid=s), Acct.lookup(aid=a), x) for s, a, x in RATES])
    yield m, Sale, Acct, likes, credits, rates
    m.con.close()


L = "rel_sale_v"  # source_id, v
C = "rel_sale_credits_acct"  # source_id, target_id
R = "rel_sale_rates_at_acct"  # source_id, target_id, x


def likes_a(where=""):
    return f"EXISTS (SELECT 1 FROM {L} AS l WHERE l.source_id = s.sid{where})"


def rates_a(where=""):
    return f"EXISTS (SELECT 1 FROM {R} AS r JOIN acct AS t ON t.aid = r.target_id WHERE r.source_id = s.sid{where})"


def sales(condition):
    return f"SELECT s.sid FROM sale AS s WHERE {condition}"


# name: (the forms of one query over a sale y, an account a, values v and x; the hand SQL of their rows)
CASES = {
    "a value above 4": ([
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.exists(v).where(li(y, v), v > 4)).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.exists(v).where(y.v(v), v > 4)).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.exists(v).where(y.v == v, v > 4)).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(v).where(li(y, v), v > 4) != 0).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(v).where(li(y, v), v > 4) > 0).select(y.sid),
    ], sales(likes_a(" AND l.v > 4"))),
    "any value": ([
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.exists(v).where(li(y, v))).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(v).where(li(y, v)) != 0).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(v).where(li(y, v)) > 0).select(y.sid),
    ], sales(likes_a())),
    "no value above 4": ([
        lambda m, y, a, v, x, li, cr, ra: m.where(not_(agg.exists(v).where(li(y, v), v > 4))).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.not_exists(v).where(li(y, v), v > 4)).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(v).where(y.v(v), v > 4) == 0).select(y.sid),
    ], sales("NOT " + likes_a(" AND l.v > 4"))),
    "no value": ([
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(v).where(li(y, v)) == 0).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.not_exists(v).where(li(y, v))).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(v).where(v == y.v) == 0).select(y.sid),
    ], sales("NOT " + likes_a())),
    "beside a call of the query": ([
        lambda m, y, a, v, x, li, cr, ra: m.where(cr(y, a), agg.exists(v).where(li(y, v), v < 5)).select(
            y.sid, a.aid),
        lambda m, y, a, v, x, li, cr, ra: m.where(cr(y, a), agg.count(v).where(li(y, v), v < 5) != 0).select(
            y.sid, a.aid),
    ], f"SELECT c.source_id, c.target_id FROM {C} AS c JOIN sale AS s ON s.sid = c.source_id "
       f"WHERE {likes_a(' AND l.v < 5')}"),
    "a weighted value above 5": ([
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.exists(x).where(ra(y, a, x), x > 5)).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(x).where(ra(y, a, x), x > 5) != 0).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(x).where(ra(y, a, x), x > 5) > 0).select(y.sid),
    ], sales(rates_a(" AND r.x > 5"))),
    "no weighted value above 5": ([
        lambda m, y, a, v, x, li, cr, ra: m.where(not_(agg.exists(x).where(ra(y, a, x), x > 5))).select(y.sid),
        lambda m, y, a, v, x, li, cr, ra: m.where(agg.count(x).where(ra(y, a, x), x > 5) == 0).select(y.sid),
    ], sales("NOT " + rates_a(" AND r.x > 5"))),
}
FORMS = [(name, i, query, sql) for name, (queries, sql) in CASES.items() for i, query in enumerate(queries)]


def _answer(m, Sale, Acct, likes, credits, rates, query):
    q = query(m, Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref(), likes, credits, rates)
    return q, plain_rows(q.to_df().itertuples(index=False))


@pytest.mark.parametrize("query, sql", [f[2:] for f in FORMS], ids=[f"{f[0]}, form {f[1] + 1}" for f in FORMS])
def test_an_existence_test_binds_the_value_its_call_reads(shop, query, sql):
    m, Sale, Acct, likes, credits, rates = shop
    q, got = _answer(m, Sale, Acct, likes, credits, rates, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written through m.con: sale 4 likes 8, sale 1 likes nothing, sale 3 rates account 11 at 7 and
    # sale 4's rating is gone.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1")
    m.con.execute(f"INSERT INTO {R} (source_id, target_id, x) VALUES (3, 11, 7)")
    m.con.execute(f"DELETE FROM {R} WHERE source_id = 4")
    try:
        q, got = _answer(m, Sale, Acct, likes, credits, rates, query)
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 4")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (1, 4), (1, 5)")
        m.con.execute(f"DELETE FROM {R} WHERE source_id = 3")
        m.con.execute(f"INSERT INTO {R} (source_id, target_id, x) VALUES (4, 12, 9)")
