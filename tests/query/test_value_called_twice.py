"""Each call of a relationship to values is an atom of its own; a comparison reads the entity's value.

``{Sale} likes {Integer:v}`` holds several ``v`` for a sale. ``likes(y, v), likes(y, v2)`` (or the dotted
form ``y.v(v), y.v(v2)``) holds for each pair of a sale's values, as ``credits(y, a), credits(y, b)`` holds
for each pair of a sale's accounts; ``y.v == v, y.v == v2`` reads one value of the sale twice, so ``v2`` is
``v``, as ``y.credits == a, y.credits == b`` does. A call beside the member read as ``y.v`` pairs the call's
value with each of the sale's values. Each answer is compared with hand SQL over the stored tables, then
again after rows are added and removed through ``m.con``.
"""


import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (1, 6), (2, 4), (3, 7)]
CREDITS = [(1, 10), (1, 11), (2, 12)]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    shop = sale_values_shop("value_called_twice", LIKES, CREDITS)
    yield shop
    shop[0].con.close()


L = "rel_sale_v"  # source_id, v
C = "rel_sale_credits_acct"  # source_id, target_id
PAIRS = f"SELECT a.source_id, a.v, b.v FROM {L} AS a JOIN {L} AS b ON b.source_id = a.source_id"
ONE = f"SELECT source_id, v, v FROM {L}"

# name: (the query over a sale y, accounts a and b, values v, v2, v3, the hand SQL of its rows)
CASES = {
    "two calls": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), li(y, v2)).select(y.sid, v, v2), PAIRS),
    "two dotted calls": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(y.v(v), y.v(v2)).select(y.sid, v, v2), PAIRS),
    "a call and a dotted call": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), y.v(v2)).select(y.sid, v, v2), PAIRS),
    "a call and a comparison": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), y.v == v2).select(y.sid, v, v2), PAIRS),
    "two comparisons": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(y.v == v, y.v == v2).select(y.sid, v, v2), ONE),
    "a call beside the member": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v)).select(y.sid, v, y.v), PAIRS),
    "a comparison beside the member": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(y.v == v).select(y.sid, v, y.v), ONE),
    "a call of a constant beside the member": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, 4)).select(y.sid, y.v),
        f"SELECT source_id, v FROM {L} WHERE source_id IN (SELECT source_id FROM {L} WHERE v = 4)"),
    "a comparison with a constant beside the member": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(y.v == 4).select(y.sid, y.v),
        f"SELECT source_id, v FROM {L} WHERE v = 4"),
    "the same variable in both calls": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), li(y, v)).select(y.sid, v),
        f"SELECT source_id, v FROM {L}"),
    "the second value greater": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), li(y, v2), v2 > v).select(y.sid, v, v2),
        PAIRS + " WHERE b.v > a.v"),
    "three calls": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), li(y, v2), li(y, v3)).select(y.sid, v, v2, v3),
        f"SELECT a.source_id, a.v, b.v, c.v FROM {L} AS a JOIN {L} AS b ON b.source_id = a.source_id "
        f"JOIN {L} AS c ON c.source_id = a.source_id"),
    "the second call in a negation": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), not_(li(y, v2), v2 > v)).select(y.sid, v),
        f"SELECT source_id, max(v) FROM {L} GROUP BY source_id"),
    "both calls in an embedded query": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.select(y.sid, m.where(li(y, v), li(y, v2)).select(agg.count(v2))),
        f"SELECT s.sid, (SELECT count(*) FROM {L} AS a JOIN {L} AS b ON b.source_id = a.source_id "
        f"WHERE a.source_id = s.sid) FROM sale AS s"),
    "counted per sale": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(li(y, v), li(y, v2)).select(y.sid, agg.count(v2).per(y)),
        f"SELECT source_id, count(*) FROM ({PAIRS}) AS p(source_id, v, v2) GROUP BY source_id"),
    "two calls between concepts": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(cr(y, a), cr(y, b)).select(y.sid, a.aid, b.aid),
        f"SELECT a.source_id, a.target_id, b.target_id FROM {C} AS a JOIN {C} AS b ON b.source_id = a.source_id"),
    "two comparisons between concepts": (
        lambda m, y, a, b, li, cr, v, v2, v3: m.where(y.credits == a, y.credits == b).select(y.sid, a.aid, b.aid),
        f"SELECT source_id, target_id, target_id FROM {C}"),
}


def _answer(m, Sale, Acct, likes, credits, query):
    q = query(m, Sale.ref(), Acct.ref(), Acct.ref(), likes, credits, *[Integer.ref() for _ in range(3)])
    return q, plain_rows(q.to_df().itertuples(index=False))


@pytest.mark.parametrize("query, sql", CASES.values(), ids=list(CASES))
def test_each_call_is_an_atom_and_a_comparison_reads_the_value(shop, query, sql):
    m, Sale, Acct, likes, credits = shop
    q, got = _answer(m, Sale, Acct, likes, credits, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written through m.con: sale 4 likes two values, sale 1 one value fewer, sale 2 a new account.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8), (4, 9)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1 AND v = 5")
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (2, 10)")
    try:
        q, got = _answer(m, Sale, Acct, likes, credits, query)
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 4")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (1, 5)")
        m.con.execute(f"DELETE FROM {C} WHERE source_id = 2 AND target_id = 10")
