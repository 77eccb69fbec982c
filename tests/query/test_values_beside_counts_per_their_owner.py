"""A value a query's call binds, selected beside a total per the call's owner: each row keeps its value, with
its owner's total over the query's rows.

``{Sale} likes {Integer:v}`` holds several ``v`` for a sale. ``m.where(likes(y, v)).select(y.sid, v,
count(v).per(y))`` is every pair of a sale and a value it likes, with how many values the query holds for that
sale, as ``m.where(credits(y, a)).select(y.sid, a.aid, count(a).per(y))`` is every pair with the sale's number
of accounts: the value is one of the rows' values, not one per sale, so it groups the answer beside the
sale. So too a weighted call's value (``rates(y, a, x)``), and the aggregate's own filters calling the value
in the call, dotted or comparison form. Each answer is compared with hand SQL over the stored tables, then
again after rows are added and removed through ``m.con``; the same shape in a rule's head is read back the
same way.
"""

import pytest

from kelvo_duckdb import Integer
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (1, 6), (2, 4), (3, 7)]  # sale 4 likes nothing
CREDITS = [(1, 10), (1, 11), (2, 12), (4, 11)]
RATES = [(1, 10, 6), (1, 11, 2), (2, 10, 3), (2, 12, 8), (2, 11, 1), (4, 12, 9)]
L = "rel_sale_v"  # source_id, v
C = "rel_sale_credits_acct"  # source_id, target_id
R = "rel_sale_rates_at_acct"  # source_id, target_id, x


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("values_beside_counts_per_their_owner", LIKES, CREDITS)
    rates = m.Relationship(f"{Sale} rates {Acct} at {Integer:x}")
    m.define(*[rates(Sale.lookup(sid=s), Acct.lookup(aid=a), x) for s, a, x in RATES])
    yield m, Sale, Acct, likes, credits, rates
    m.con.close()


def each_value(total, where=""):
    """Each pair of likes (``l``), with ``total`` over the sale's pairs (``l2``) that pass ``where``."""
    return (f"SELECT l.source_id, l.v, (SELECT {total} FROM {L} AS l2 WHERE l2.source_id = l.source_id"
            f"{where.replace('l.', 'l2.')}) FROM {L} AS l WHERE TRUE{where}")


# name: (the query over a sale y, an account a, values v and x, the relationships; the hand SQL of its rows)
CASES = {
    "counted": (
        lambda m, y, a, v, x, li, cr, ra: m.where(li(y, v)).select(y.sid, v, agg.count(v).per(y)),
        each_value("count(*)")),
    "counted over the call of its filters": (
        lambda m, y, a, v, x, li, cr, ra: m.where(li(y, v)).select(y.sid, v, agg.count(v).per(y).where(li(y, v))),
        each_value("count(*)")),
    "counted over the dotted call of its filters": (
        lambda m, y, a, v, x, li, cr, ra: m.where(y.v(v)).select(y.sid, v, agg.count(v).per(y).where(y.v(v))),
        each_value("count(*)")),
    "counted over the comparison form": (
        lambda m, y, a, v, x, li, cr, ra: m.where(y.v == v).select(y.sid, v, agg.count(v).per(y).where(y.v == v)),
        each_value("count(*)")),
    "summed, above a value": (
        lambda m, y, a, v, x, li, cr, ra: m.where(li(y, v), v > 4).select(y.sid, v, agg.sum(v).per(y)),
        each_value("sum(l2.v)", " AND l.v > 4")),
    "the greatest, beside a count": (
        lambda m, y, a, v, x, li, cr, ra: m.where(li(y, v)).select(
            y.sid, v, agg.max(v).per(y), agg.count(v).per(y)),
        f"SELECT l.source_id, l.v, (SELECT max(l2.v) FROM {L} AS l2 WHERE l2.source_id = l.source_id), "
        f"(SELECT count(*) FROM {L} AS l2 WHERE l2.source_id = l.source_id) FROM {L} AS l"),
    "a weighted value": (
        lambda m, y, a, v, x, li, cr, ra: m.where(ra(y, a, x)).select(y.sid, a.aid, x, agg.count(x).per(y)),
        f"SELECT r.source_id, r.target_id, r.x, (SELECT count(*) FROM {R} AS r2 WHERE r2.source_id = r.source_id) "
        f"FROM {R} AS r"),
    "a weighted value, summed over the call of its filters": (
        lambda m, y, a, v, x, li, cr, ra: m.where(ra(y, a, x)).select(
            y.sid, x, agg.sum(x).per(y).where(ra(y, a, x))),
        f"SELECT r.source_id, r.x, (SELECT sum(r2.x) FROM {R} AS r2 WHERE r2.source_id = r.source_id) FROM {R} AS r"),
    "an account, as the concept's call": (
        lambda m, y, a, v, x, li, cr, ra: m.where(cr(y, a)).select(y.sid, a.aid, agg.count(a).per(y).where(cr(y, a))),
        f"SELECT c.source_id, c.target_id, (SELECT count(*) FROM {C} AS c2 WHERE c2.source_id = c.source_id) "
        f"FROM {C} AS c"),
}


def _answer(m, Sale, Acct, likes, credits, rates, query):
    q = query(m, Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref(), likes, credits, rates)
    return q, plain_rows(q.to_df().itertuples(index=False))


@pytest.mark.parametrize("query, sql", CASES.values(), ids=list(CASES))
def test_a_value_of_the_rows_beside_a_total_per_its_owner_keeps_each_row(shop, query, sql):
    m, Sale, Acct, likes, credits, rates = shop
    q, got = _answer(m, Sale, Acct, likes, credits, rates, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written through m.con: sale 4 likes two values, sale 1 one fewer, sale 3 rates an account.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8), (4, 9)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1 AND v = 5")
    m.con.execute(f"INSERT INTO {R} (source_id, target_id, x) VALUES (3, 11, 7)")
    try:
        q, got = _answer(m, Sale, Acct, likes, credits, rates, query)
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 4")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (1, 5)")
        m.con.execute(f"DELETE FROM {R} WHERE source_id = 3")


def test_a_rule_head_of_each_value_beside_its_owners_count_follows_a_write(sovra_extension_path):
    m, Sale, _Acct, likes, _credits = sale_values_shop("values_beside_counts_per_their_owner_head", LIKES, [])
    try:
        Share = m.Concept("Share", identify_by={"s": Integer, "v": Integer})
        m.Property(f"{Share} has {Integer:n}")
        y, v = Sale.ref(), Integer.ref()
        m.where(likes(y, v)).define(Share.new(s=y.sid, v=v, n=agg.count(v).per(y)))
        n = Share.ref()
        query = m.select(n.s, n.v, n.n)
        for write in ("", f"INSERT INTO {L} (source_id, v) VALUES (2, 9), (4, 1)", f"DELETE FROM {L} WHERE v = 4"):
            if write:
                m.con.execute(write)
            assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(
                m.con.execute(each_value("count(*)")).fetchall())
    finally:
        m.con.close()
