"""A rule whose body calls a relationship to values twice derives what the body answers as a query: each call
is an atom of its own, so the two values pair each of the sale's values with each; two comparisons read one
value of the sale twice.

``{Sale} likes {Integer:v}`` holds several ``v`` for a sale. The heads (an entity of each pair, a
relationship to values, a property from a negation) are read back through ``to_df()`` and compared with hand
SQL over the value table, then again after values are added and removed through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, not_
from answer_rows import plain_rows

LIKES = [(1, 4), (1, 5), (1, 6), (2, 4), (3, 7)]
L = "rel_sale_v"
PAIRS = f"SELECT a.source_id, a.v, b.v FROM {L} AS a JOIN {L} AS b ON b.source_id = a.source_id"


@pytest.fixture
def sales(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_bodies_calling_a_value_twice")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    likes = m.Relationship(f"{Sale} likes {Integer:v}")
    m.define(*[Sale.new(sid=s) for s in (1, 2, 3, 4)])
    m.define(*[likes(Sale.lookup(sid=s), v) for s, v in LIKES])
    yield m, Sale, likes
    m.con.close()


def _pairs(m, Sale, likes):
    Pair = m.Concept("Pair", identify_by={"s": Integer, "a": Integer, "b": Integer})
    y, v, v2 = Sale.ref(), Integer.ref(), Integer.ref()
    m.where(likes(y, v), likes(y, v2)).define(Pair.new(s=y.sid, a=v, b=v2))
    p = Pair.ref()
    return m.select(p.s, p.a, p.b), PAIRS


def _dotted_pairs(m, Sale, likes):
    Pair = m.Concept("Pair", identify_by={"s": Integer, "a": Integer, "b": Integer})
    y, v, v2 = Sale.ref(), Integer.ref(), Integer.ref()
    m.where(y.v(v), y.v(v2), v2 != v).define(Pair.new(s=y.sid, a=v, b=v2))
    p = Pair.ref()
    return m.select(p.s, p.a, p.b), PAIRS + " WHERE b.v <> a.v"


def _compared(m, Sale, likes):
    Pair = m.Concept("Pair", identify_by={"s": Integer, "a": Integer, "b": Integer})
    y, v, v2 = Sale.ref(), Integer.ref(), Integer.ref()
    m.where(y.v == v, y.v == v2).define(Pair.new(s=y.sid, a=v, b=v2))
    p = Pair.ref()
    return m.select(p.s, p.a, p.b), f"SELECT source_id, v, v FROM {L}"


def _sums(m, Sale, likes):
    summed = m.Relationship(f"{Sale} sums to {Integer:total}")
    y, v, v2 = Sale.ref(), Integer.ref(), Integer.ref()
    m.where(likes(y, v), y.v(v2), v2 > v).define(summed(y, v + v2))
    y2, t = Sale.ref(), Integer.ref()
    return m.where(summed(y2, t)).select(y2.sid, t), \
        f"SELECT DISTINCT source_id, v + v2 FROM ({PAIRS}) AS p(source_id, v, v2) WHERE v2 > v"


def _greatest(m, Sale, likes):
    m.Property(f"{Sale} has {Integer:top}")
    y, v, v2 = Sale.ref(), Integer.ref(), Integer.ref()
    m.where(likes(y, v), not_(likes(y, v2), v2 > v)).define(y.top(v))
    y2 = Sale.ref()
    return m.where(y2.top > 0).select(y2.sid, y2.top), f"SELECT source_id, max(v) FROM {L} GROUP BY source_id"


@pytest.mark.parametrize("head", [_pairs, _dotted_pairs, _compared, _sums, _greatest],
                         ids=["an entity of each pair", "an entity of each pair of dotted calls", "two comparisons",
                              "a value of each pair", "a property"])
def test_a_body_calling_a_value_twice_answers_as_its_query(sales, head):
    m, Sale, likes = sales
    query, sql = head(m, Sale, likes)
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8), (4, 9), (2, 1)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1 AND v = 5")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
