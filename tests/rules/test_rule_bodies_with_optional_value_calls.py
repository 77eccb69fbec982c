"""A rule whose body calls a relationship to values marked ``optional()`` derives what the body answers as a
query: the call keeps the rows it matches none of, with its value missing there.

``{Sale} likes {Integer:v}``, ``{Sale} credits {Acct}``: ``m.where(credits(y, a), likes(y, v).optional())``
keeps every pair of ``credits``, sale 4 (which likes nothing) too. A head reading only the pair derives it for
sale 4; a head fed by the value derives nothing where it is missing (a relationship to values holds no missing
value); a condition on the value narrows the values the call joins, so it keeps the pairs whose values all
fail it (one reading the pair's variables beside the value too, and one on a call of a relationship with keys),
and an equality with the value (``v == 5``) is such a condition, not what ``v`` stands for; so is one on the
value and a required call's value (``v > w`` beside ``likes(y, w)``). Inside ``not_()``, ``likes(y, v).optional(),
not_(v)`` asks that the sale has no such value. The heads are read back through
``to_df()`` and compared with hand SQL over the stored tables, then again after rows are added and removed
through ``m.con``.
"""


import pytest

from kelvo_duckdb import Integer, not_
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7)]
CREDITS = [(1, 10), (2, 12), (4, 11)]  # sale 4 likes nothing
L = "rel_sale_v"
C = "rel_sale_credits_acct"
KEPT = f"FROM {C} AS c LEFT JOIN {L} AS l ON l.source_id = c.source_id"


@pytest.fixture
def shop(sovra_extension_path):
    shop = sale_values_shop("rule_bodies_with_optional_value_calls", LIKES, CREDITS, sales=(1, 2, 3, 4, 5))
    yield shop
    shop[0].con.close()


def _pairs(m, Sale, Acct, likes, credits):
    Seen = m.Concept("Seen", identify_by={"s": Integer, "a": Integer})
    y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
    m.where(credits(y, a), likes(y, v).optional()).define(Seen.new(s=y.sid, a=a.aid))
    n = Seen.ref()
    return m.select(n.s, n.a), f"SELECT DISTINCT c.source_id, c.target_id {KEPT}"


def _values(m, Sale, Acct, likes, credits):
    prefers = m.Relationship(f"{Sale} prefers {Integer:p}")
    y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
    m.where(credits(y, a), likes(y, v).optional()).define(prefers(y, v))
    y2, p = Sale.ref(), Integer.ref()
    return m.where(prefers(y2, p)).select(y2.sid, p), f"SELECT DISTINCT c.source_id, l.v {KEPT} WHERE l.v IS NOT NULL"


def _narrowed(m, Sale, Acct, likes, credits):
    Seen = m.Concept("Seen", identify_by={"s": Integer, "a": Integer})
    y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
    m.where(credits(y, a), likes(y, v).optional(), v > 4).define(Seen.new(s=y.sid, a=a.aid))
    n = Seen.ref()
    return m.select(n.s, n.a), f"SELECT DISTINCT c.source_id, c.target_id {KEPT} AND l.v > 4"


def _narrowed_by_the_pair(m, Sale, Acct, likes, credits):
    Seen = m.Concept("Seen", identify_by={"s": Integer, "a": Integer})
    y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
    m.where(credits(y, a), likes(y, v).optional(), v + 6 > a.aid).define(Seen.new(s=y.sid, a=a.aid))
    n = Seen.ref()
    return m.select(n.s, n.a), f"SELECT DISTINCT c.source_id, c.target_id {KEPT} AND l.v + 6 > c.target_id"


def _tagged(m, Sale):
    tagged = m.Relationship(f"{Sale} on {Integer:k} tagged {Integer:n}")
    m.define(*[tagged(Sale.lookup(sid=s), k, n) for s, k, n in [(1, 1, 7), (1, 2, 8), (2, 1, 9), (4, 2, 6)]])
    return tagged, f"FROM {C} AS c LEFT JOIN rel_sale_n AS t ON t.source_id = c.source_id AND t.n > 7"


def _keyed(m, Sale, Acct, likes, credits):
    tagged, kept = _tagged(m, Sale)
    Seen = m.Concept("Seen", identify_by={"s": Integer, "a": Integer})
    y, a, k, n = Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref()
    m.where(credits(y, a), tagged(y, k, n).optional(), n > 7).define(Seen.new(s=y.sid, a=a.aid))
    s = Seen.ref()
    return m.select(s.s, s.a), f"SELECT DISTINCT c.source_id, c.target_id {kept}"


def _keyed_keys(m, Sale, Acct, likes, credits):
    tagged, kept = _tagged(m, Sale)
    prefers = m.Relationship(f"{Sale} prefers {Integer:p}")
    y, a, k, n = Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref()
    m.where(credits(y, a), tagged(y, k, n).optional(), n > 7).define(prefers(y, k))
    y2, p = Sale.ref(), Integer.ref()
    return m.where(prefers(y2, p)).select(y2.sid, p), f"SELECT DISTINCT c.source_id, t.k {kept} WHERE t.k IS NOT NULL"


def _equal(m, Sale, Acct, likes, credits):
    m.Property(f"{Sale} has {Integer:best}")
    y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
    m.where(v == 5, credits(y, a), likes(y, v).optional()).define(y.best(v))
    y2 = Sale.ref()
    return (m.where(y2.best > 0).select(y2.sid, y2.best),
            f"SELECT DISTINCT c.source_id, l.v {KEPT} AND l.v = 5 WHERE l.v IS NOT NULL")


def _beside_a_required_value(m, Sale, Acct, likes, credits):
    Seen = m.Concept("Seen", identify_by={"s": Integer, "a": Integer, "w": Integer})
    y, a, v, w = Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref()
    m.where(v > w, likes(y, v).optional(), credits(y, a), likes(y, w)).define(Seen.new(s=y.sid, a=a.aid, w=w))
    n = Seen.ref()
    return m.select(n.s, n.a, n.w), (f"SELECT DISTINCT c.source_id, c.target_id, w.v FROM {C} AS c "
                                     f"JOIN {L} AS w ON w.source_id = c.source_id")


def _missing_inside_not(m, Sale, Acct, likes, credits):
    Seen = m.Concept("Seen", identify_by={"s": Integer, "a": Integer})
    y, a, v = Sale.ref(), Acct.ref(), Integer.ref()
    m.where(credits(y, a), not_(likes(y, v).optional(), v > 4, not_(v))).define(Seen.new(s=y.sid, a=a.aid))
    n = Seen.ref()
    return m.select(n.s, n.a), (f"SELECT DISTINCT source_id, target_id FROM {C} "
                                f"WHERE source_id IN (SELECT source_id FROM {L} WHERE v > 4)")


@pytest.mark.parametrize("head", [_pairs, _values, _narrowed, _narrowed_by_the_pair, _keyed, _keyed_keys,
                                  _equal, _beside_a_required_value, _missing_inside_not],
                         ids=["an entity of each kept pair", "a value of each pair that has one",
                              "a condition on the value narrowing its join",
                              "a condition on the value and the pair narrowing its join",
                              "a relationship with keys, narrowed: each kept pair",
                              "a relationship with keys, narrowed: a key of each pair that has one",
                              "an equality with the value, no binding of it",
                              "a condition on the value and a required call's value: each kept row",
                              "inside not_, the value tested missing"])
def test_a_body_with_an_optional_value_call_derives_what_its_query_answers(shop, head):
    m, Sale, Acct, likes, credits = shop
    query, sql = head(m, Sale, Acct, likes, credits)
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    # Written through m.con: sales 4 and 2 like a value, sale 1 likes none, sale 5 gets an account.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 5), (2, 6)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1")
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (5, 10)")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
