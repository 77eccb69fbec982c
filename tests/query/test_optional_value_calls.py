"""A call of a relationship to values marked ``optional()`` keeps the rows it matches none of.

``{Sale} likes {Integer:v}``: ``m.where(credits(y, a), likes(y, v).optional())`` keeps every pair of
``credits``, with each value the sale likes, or a missing ``v`` for a sale that likes none, as a LEFT JOIN of
the call's rows does; a condition on ``v`` alone narrows the values it joins (``v > 4`` keeps a sale whose
values all fail it, with ``v`` missing), as does one on ``v`` and the query's required variables (``v > y.sid``),
and a constant value filters nothing; so does one on ``v`` and a required call's value (``likes(y, v2), v >
v2``). Inside ``not_()``, ``likes(y, v).optional(), not_(v)`` asks that ``y`` has no value (passing the
negation's conditions on ``v``), as ``not_(likes(y, v))`` does. A call of a relationship with keys (``{Sale} on {Integer:k} tagged
{Integer:n}``, ``tagged(y, k, n).optional()``) keeps them the same way, its keys missing with its value; a
constant key or value narrows its join. Each answer is compared with hand
SQL over the stored tables, then again after rows are added and removed through ``m.con``. The shapes it is not
joined for are refused, each naming the call.
"""


import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7)]
CREDITS = [(1, 10), (2, 12), (4, 11)]  # sale 4 likes nothing
TAGGED = [(1, 1, 7), (1, 2, 8), (2, 1, 9)]  # (sale, k, n) of {Sale} on {Integer:k} tagged {Integer:n}


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, Sale, Acct, likes, credits = sale_values_shop("optional_value_calls", LIKES, CREDITS, sales=(1, 2, 3, 4, 5))
    tagged = m.Relationship(f"{Sale} on {Integer:k} tagged {Integer:n}")
    m.define(*[tagged(Sale.lookup(sid=s), k, n) for s, k, n in TAGGED])
    yield m, Sale, Acct, likes, credits, tagged
    m.con.close()


L = "rel_sale_v"  # source_id, v
C = "rel_sale_credits_acct"  # source_id, target_id
T = "rel_sale_n"  # source_id, k, n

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
    "a condition on the value narrows its join": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional(), v > 4).select(y.sid, a.aid, v),
        f"SELECT c.source_id, c.target_id, l.v FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "AND l.v > 4"),
    "a condition written first, over every sale": (
        lambda m, y, a, li, cr, v, v2: m.where(v == 4, li(y, v).optional()).select(y.sid, v),
        f"SELECT s.sid, l.v FROM sale AS s LEFT JOIN {L} AS l ON l.source_id = s.sid AND l.v = 4"),
    "a disjunction on the value alone": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional(), (v < 5) | (v > 6)).select(
            y.sid, v),
        f"SELECT c.source_id, l.v FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "AND (l.v < 5 OR l.v > 6)"),
    "narrowed, counted per sale": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional(), v >= 5).select(
            y.sid, agg.count(v).per(y)),
        f"SELECT c.source_id, count(l.v) FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "AND l.v >= 5 GROUP BY c.source_id"),
    "narrowed, beside a total of another variable": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v).optional(), v > 4).select(y.sid, v, agg.count(a)),
        f"SELECT s.sid, l.v, (SELECT count(*) FROM acct) FROM sale AS s LEFT JOIN {L} AS l "
        "ON l.source_id = s.sid AND l.v > 4"),
    "a condition on the value and the owner narrows its join": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional(), v > y.sid + 3).select(
            y.sid, a.aid, v),
        f"SELECT c.source_id, c.target_id, l.v FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "AND l.v > c.source_id + 3"),
    "a condition on the value and the other end narrows its join": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional(), v + 6 > a.aid).select(
            y.sid, a.aid, v),
        f"SELECT c.source_id, c.target_id, l.v FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "AND l.v + 6 > c.target_id"),
    "an equality with a variable the call is written before": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v).optional(), cr(y, a), a.aid == v + 6).select(
            y.sid, a.aid, v),
        f"SELECT c.source_id, c.target_id, l.v FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "AND c.target_id = l.v + 6"),
    "an equality with the owner written first, over every sale": (
        lambda m, y, a, li, cr, v, v2: m.where(v == y.sid + 3, li(y, v).optional()).select(y.sid, v),
        f"SELECT s.sid, l.v FROM sale AS s LEFT JOIN {L} AS l ON l.source_id = s.sid AND l.v = s.sid + 3"),
    "a missing value tested": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, v).optional(), not_(v)).select(y.sid, a.aid),
        f"SELECT c.source_id, c.target_id FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "WHERE l.v IS NULL"),
    "a constant value filters nothing": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), li(y, 4).optional()).select(y.sid, a.aid),
        f"SELECT source_id, target_id FROM {C}"),
    "a condition on the value and a required call's value narrows its join": (
        lambda m, y, a, li, cr, v, v2: m.where(li(y, v2), li(y, v).optional(), v > v2).select(y.sid, v2, v),
        f"SELECT l2.source_id, l2.v, l.v FROM {L} AS l2 LEFT JOIN {L} AS l ON l.source_id = l2.source_id "
        "AND l.v > l2.v"),
    "among an aggregate's filters, counted per sale": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a)).select(y.sid, agg.count(v).per(y).where(li(y, v).optional())),
        f"SELECT c.source_id, count(l.v) FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id "
        "GROUP BY c.source_id"),
    "inside not_, the value tested missing": (
        lambda m, y, a, li, cr, v, v2: m.where(cr(y, a), not_(li(y, v).optional(), not_(v))).select(y.sid, a.aid),
        f"SELECT source_id, target_id FROM {C} WHERE source_id IN (SELECT source_id FROM {L})"),
    "inside not_, narrowed, the value tested missing": (
        lambda m, y, a, li, cr, v, v2: m.where(y.sid > 0, not_(not_(v), li(y, v).optional(), v > 4)).select(y.sid),
        f"SELECT sid FROM sale WHERE sid IN (SELECT source_id FROM {L} WHERE v > 4)"),
}


def _answer(m, Sale, Acct, likes, credits, query):
    q = query(m, Sale.ref(), Acct.ref(), likes, credits, Integer.ref(), Integer.ref())
    return q, plain_rows(q.to_df().itertuples(index=False))


@pytest.mark.parametrize("query, sql", CASES.values(), ids=list(CASES))
def test_an_optional_value_call_keeps_the_rows_it_matches_none_of(shop, query, sql):
    m, Sale, Acct, likes, credits, _tagged = shop
    q, got = _answer(m, Sale, Acct, likes, credits, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written through m.con: sale 4 likes a value, sale 1 likes none, sale 5 gets an account.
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


# The user's own call as a refusal shows it, its variables opened without names: likes(Sale.ref(), Integer.ref()).
_LIKES = r"likes\(Sale\.ref\(\), Integer\.ref\(\)\)"

# name: (the query, words the refusal holds)
REFUSED = {
    "an expression as the value": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(cr(y, a), li(y, v2 + 1).optional()), ValueError,
        r"likes\(Sale\.ref\(\), v\)\.optional\(\) of \"\{Sale\} likes \{Integer:v\}\" has an expression as its "
        r"value.*v > 4"),
    "a condition reading the value and a keyed call's value": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(tg(y, 1, v2), li(y, v).optional(), v > v2), NotImplementedError,
        _LIKES + r"\.optional\(\) of .* is not supported beside a condition that reads its value and an "
        "optional variable or another value"),
    "a condition reading the value and an optional variable": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(y.sid > 0, cr(y, a.optional()), li(y, v).optional(),
                                                   v > a.aid), NotImplementedError,
        _LIKES + r"\.optional\(\) of .* is not supported beside a condition that reads its value and an "
        "optional variable"),
    "a condition reading the value and a member of many values": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(cr(y, a), li(y, v).optional(), v > y.v), NotImplementedError,
        _LIKES + r"\.optional\(\) of .* reads its value and a member of many values"),
    "a condition reading two optional calls' values": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(li(y, v).optional(), li(y, v2).optional(), v2 > v),
        NotImplementedError, _LIKES + r"\.optional\(\) of .* is not supported beside a condition .* another "
        r"optional call's value"),
    "a condition reading the value and a query": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(li(y, v).optional(), v.isin(m.where(a.aid > 10).select(a.aid))),
        NotImplementedError, r"reads its value and an aggregate or a query"),
    "one value variable in two optional calls": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(cr(y, a), li(y, v).optional(), li(y, v).optional()),
        NotImplementedError, r"beside another optional call of the same value variable"),
    "an expression as a key": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(cr(y, a), tg(y, v + 1, v2).optional()), ValueError,
        r"on_tagged\(Sale\.ref\(\), k, Integer\.ref\(\)\)\.optional\(\) of \"\{Sale\} on \{Integer:k\} tagged "
        r"\{Integer:n\}\" has an "
        "expression as its key or value"),
    "another call naming the value": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(li(y, v), tg(y, 1, v).optional()), NotImplementedError,
        r"on_tagged\(Sale\.ref\(\), 1, Integer\.ref\(\)\)\.optional\(\) of .* is not supported beside another call "
        r"that names its value"),
    "inside not_ testing nothing": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(cr(y, a), not_(li(y, v).optional(), v > 4)), ValueError,
        r'"likes" is marked optional\(\) inside not_\(\), but nothing in that not_\(\) asks'),
    "inside not_ testing the value missing, the value read outside it": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(cr(y, a), not_(li(y, v).optional(), not_(v))).select(y.sid, v),
        NotImplementedError, r"not_\(" + _LIKES + r"\)"),
    "in an arm of |": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(li(y, v).optional() | (y.sid == 4)), ValueError,
        r'"likes" is marked optional\(\) in an arm of \|'),
    "among an aggregate's filters, its value read by another of them": (
        lambda m, y, a, li, cr, tg, v, v2: m.where(cr(y, a)).select(
            y.sid, agg.count(v).per(y).where(li(y, v).optional(), v > 4)), NotImplementedError,
        r"count\(\.\.\.\)\.where\(" + _LIKES + r"\.optional\(\)\): the value the call binds is read beside it"),
}


@pytest.mark.parametrize("query, error, words", REFUSED.values(), ids=list(REFUSED))
def test_an_optional_value_call_it_cannot_join_so_is_refused(shop, query, error, words):
    m, Sale, Acct, likes, credits, tagged = shop
    with pytest.raises(error, match=words):
        query(m, Sale.ref(), Acct.ref(), likes, credits, tagged, Integer.ref(), Integer.ref()).to_df()
    # The refusal breaks nothing: the next query answers.
    q, got = _answer(m, Sale, Acct, likes, credits, CASES["beside a required call"][0])
    assert got == plain_rows(m.con.execute(CASES["beside a required call"][1]).fetchall())


# name: (the query over a sale y, an account a, a key k and a value n of tagged, the hand SQL of its rows)
KEYED = {
    "every key and value of each pair": (
        lambda m, y, a, cr, tg, k, n: m.where(cr(y, a), tg(y, k, n).optional()).select(y.sid, a.aid, k, n),
        f"SELECT c.source_id, c.target_id, t.k, t.n FROM {C} AS c LEFT JOIN {T} AS t ON t.source_id = c.source_id"),
    "the call on the reference": (
        lambda m, y, a, cr, tg, k, n: m.where(cr(y, a), y.n(k, n).optional()).select(y.sid, a.aid, k, n),
        f"SELECT c.source_id, c.target_id, t.k, t.n FROM {C} AS c LEFT JOIN {T} AS t ON t.source_id = c.source_id"),
    "a constant key narrows its join": (
        lambda m, y, a, cr, tg, k, n: m.where(cr(y, a), tg(y, 1, n).optional()).select(y.sid, a.aid, n),
        f"SELECT c.source_id, c.target_id, t.n FROM {C} AS c LEFT JOIN {T} AS t ON t.source_id = c.source_id "
        "AND t.k = 1"),
    "a constant value narrows its join, the key missing": (
        lambda m, y, a, cr, tg, k, n: m.where(cr(y, a), tg(y, k, 8).optional()).select(y.sid, a.aid, k),
        f"SELECT c.source_id, c.target_id, t.k FROM {C} AS c LEFT JOIN {T} AS t ON t.source_id = c.source_id "
        "AND t.n = 8"),
    "a condition on the key and the value": (
        lambda m, y, a, cr, tg, k, n: m.where(cr(y, a), tg(y, k, n).optional(), n > k + 6).select(
            y.sid, a.aid, k, n),
        f"SELECT c.source_id, c.target_id, t.k, t.n FROM {C} AS c LEFT JOIN {T} AS t "
        "ON t.source_id = c.source_id AND t.n > t.k + 6"),
    "a condition on the key and the owner": (
        lambda m, y, a, cr, tg, k, n: m.where(cr(y, a), tg(y, k, n).optional(), k == y.sid).select(
            y.sid, a.aid, k, n),
        f"SELECT c.source_id, c.target_id, t.k, t.n FROM {C} AS c LEFT JOIN {T} AS t "
        "ON t.source_id = c.source_id AND t.k = c.source_id"),
    "counted per sale, over every sale": (
        lambda m, y, a, cr, tg, k, n: m.where(y.sid > 0, tg(y, k, n).optional()).select(
            y.sid, agg.count(n).per(y)),
        f"SELECT s.sid, count(t.n) FROM sale AS s LEFT JOIN {T} AS t ON t.source_id = s.sid GROUP BY s.sid"),
    "narrowed, beside a total of another variable": (
        lambda m, y, a, cr, tg, k, n: m.where(tg(y, k, n).optional(), n > 7).select(y.sid, k, agg.count(a)),
        f"SELECT s.sid, t.k, (SELECT count(*) FROM acct) FROM sale AS s LEFT JOIN {T} AS t "
        "ON t.source_id = s.sid AND t.n > 7"),
    "a constant key and value filter nothing": (
        lambda m, y, a, cr, tg, k, n: m.where(cr(y, a), tg(y, 1, 7).optional()).select(y.sid, a.aid),
        f"SELECT source_id, target_id FROM {C}"),
}


@pytest.mark.parametrize("query, sql", KEYED.values(), ids=list(KEYED))
def test_an_optional_call_with_keys_keeps_the_rows_it_matches_none_of(shop, query, sql):
    m, Sale, Acct, likes, credits, tagged = shop

    def answer():
        q = query(m, Sale.ref(), Acct.ref(), credits, tagged, Integer.ref(), Integer.ref())
        return q, plain_rows(q.to_df().itertuples(index=False))

    q, got = answer()
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written through m.con: sale 4 gets a key and value, sale 1 loses its own, sale 5 an account.
    m.con.execute(f"INSERT INTO {T} (source_id, k, n) VALUES (4, 3, 8)")
    m.con.execute(f"DELETE FROM {T} WHERE source_id = 1")
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (5, 10)")
    try:
        q, got = answer()
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {T} WHERE source_id = 4")
        m.con.execute(f"INSERT INTO {T} (source_id, k, n) VALUES (1, 1, 7), (1, 2, 8)")
        m.con.execute(f"DELETE FROM {C} WHERE source_id = 5")
