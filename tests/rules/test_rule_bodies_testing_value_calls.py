"""A rule whose body tests whether a call of a relationship to values holds for a value derives what the body
answers as a query: the test binds the value for itself.

``{Sale} likes {Integer:v}``, ``{Sale} rates {Acct} at {Integer:x}``: a body ``m.where(exists(v).where(likes(y,
v), v > 4))`` derives the sales liking a value above 4, ``count(v).where(likes(y, v)) == 0`` those liking
nothing, and so on. The heads are read back through ``to_df()`` and compared with hand SQL over the stored
tables, then again after rows are added and removed through ``m.con``.
"""

import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 5), (2, 4), (3, 7)]  # sales 4 and 5 like nothing
RATES = [(1, 10, 6), (2, 10, 3), (4, 12, 9)]
L = "rel_sale_v"
R = "rel_sale_rates_at_acct"


@pytest.fixture
def shop(sovra_extension_path):
    m, Sale, Acct, likes, _credits = sale_values_shop("rule_bodies_testing_value_calls", LIKES, [],
                                                      sales=(1, 2, 3, 4, 5))
    rates = m.Relationship(f"{Sale} rates {Acct} at {Integer:x}")
    m.define(*[rates(Sale.lookup(sid=s), Acct.lookup(aid=a), x) for s, a, x in RATES])
    yield m, Sale, Acct, likes, rates
    m.con.close()


def likes_a(where=""):
    return f"EXISTS (SELECT 1 FROM {L} AS l WHERE l.source_id = s.sid{where})"


# name: (the body's condition over a sale y, an account a, values v and x; the hand SQL of the sales it keeps)
CASES = {
    "a value above 4": (lambda y, a, v, x, li, ra: agg.exists(v).where(li(y, v), v > 4), likes_a(" AND l.v > 4")),
    "a value, counted not 0": (lambda y, a, v, x, li, ra: agg.count(v).where(li(y, v)) != 0, likes_a()),
    "no value, counted 0": (lambda y, a, v, x, li, ra: agg.count(v).where(y.v(v)) == 0, "NOT " + likes_a()),
    "no value above 4": (lambda y, a, v, x, li, ra: not_(agg.exists(v).where(li(y, v), v > 4)),
                         "NOT " + likes_a(" AND l.v > 4")),
    "a weighted value above 5": (
        lambda y, a, v, x, li, ra: agg.exists(x).where(ra(y, a, x), x > 5),
        f"EXISTS (SELECT 1 FROM {R} AS r JOIN acct AS t ON t.aid = r.target_id WHERE r.source_id = s.sid "
        "AND r.x > 5)"),
}


@pytest.mark.parametrize("condition, sql", CASES.values(), ids=list(CASES))
def test_a_body_testing_a_value_call_derives_what_its_query_answers(shop, condition, sql):
    m, Sale, Acct, likes, rates = shop
    Seen = m.Concept("Seen", identify_by={"s": Integer})
    y = Sale.ref()
    m.where(condition(y, Acct.ref(), Integer.ref(), Integer.ref(), likes, rates)).define(Seen.new(s=y.sid))
    n = Seen.ref()
    query, hand = m.select(n.s), f"SELECT s.sid FROM sale AS s WHERE {sql}"
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(hand).fetchall())
    # Written through m.con: sale 4 likes 8, sale 1 likes nothing, sale 3 rates account 11 at 7.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1")
    m.con.execute(f"INSERT INTO {R} (source_id, target_id, x) VALUES (3, 11, 7)")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(hand).fetchall())
