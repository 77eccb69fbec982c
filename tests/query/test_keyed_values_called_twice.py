"""Two calls of a value keyed by the places before it that share those places read one row.

``{Sale} tagged {Integer:k} with {Integer:n}`` holds one ``n`` for each sale and ``k``, so
``tagged(y, k, n), tagged(y, k, n2)`` holds exactly where ``n2`` is ``n``; with another index variable the two
calls pair each tag of a sale with each other. The same holds of an indexed property (``y.price(d, p)``), in
the dotted form (``y.n(k, n2)``), beside a plain many-valued relationship, with three calls, with a condition
or an item reading the second value, grouped by the index, inside an embedded query, a negation and an
aggregate's own filters. Each answer is compared with hand SQL over the stored tables, then again after rows
are added and removed through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, not_
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows

TAGS = [(1, 1, 10), (1, 2, 20), (2, 1, 30), (2, 3, 40)]
PRICES = [(1, 1, 5), (1, 2, 6), (3, 1, 7)]
LIKES = [(1, 4), (1, 5), (3, 6)]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("keyed_values_called_twice")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    tagged = m.Relationship(f"{Sale} tagged {Integer:k} with {Integer:n}")
    likes = m.Relationship(f"{Sale} likes {Integer:v}")
    m.Property(f"{Sale} on {Integer:day} has {Integer:price}")
    m.define(*[Sale.new(sid=s) for s in (1, 2, 3, 4)])
    m.define(*[tagged(Sale.lookup(sid=s), k, n) for s, k, n in TAGS])
    m.define(*[likes(Sale.lookup(sid=s), v) for s, v in LIKES])
    m.define(*[Sale.lookup(sid=s).price(d, p) for s, d, p in PRICES])
    yield m, Sale, tagged, likes
    m.con.close()


T = "rel_sale_n"  # source_id, k, n
P = "rel_sale_price"  # source_id, day, price
L = "rel_sale_v"  # source_id, v

# name: (the query over a sale y and values k, k2, n, n2, v, the hand SQL of its rows)
CASES = {
    "call form": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), t(y, k, n2)).select(y.sid, k, n, n2),
        f"SELECT source_id, k, n, n FROM {T}"),
    "dotted form": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(y.n(k, n), y.n(k, n2)).select(y.sid, k, n, n2),
        f"SELECT source_id, k, n, n FROM {T}"),
    "call and dotted form": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), y.n(k, n2)).select(y.sid, k, n, n2),
        f"SELECT source_id, k, n, n FROM {T}"),
    "every place shared": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), t(y, k, n)).select(y.sid, k, n),
        f"SELECT source_id, k, n FROM {T}"),
    "three calls": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), t(y, k, n2), t(y, k, v)).select(y.sid, n, n2, v),
        f"SELECT source_id, n, n, n FROM {T}"),
    "a constant index": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, 1, n), t(y, 1, n2)).select(y.sid, n, n2),
        f"SELECT source_id, n, n FROM {T} WHERE k = 1"),
    "another index variable": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), t(y, k2, n2)).select(y.sid, k, k2, n, n2),
        f"SELECT a.source_id, a.k, b.k, a.n, b.n FROM {T} AS a JOIN {T} AS b ON b.source_id = a.source_id"),
    "an indexed property": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(y.price(k, n), y.price(k, n2)).select(y.sid, k, n, n2),
        f"SELECT source_id, day, price, price FROM {P}"),
    "beside a plain many-valued relationship": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(li(y, v), t(y, k, n), t(y, k, n2)).select(y.sid, v, k, n2),
        f"SELECT t.source_id, l.v, t.k, t.n FROM {T} AS t JOIN {L} AS l ON l.source_id = t.source_id"),
    "a condition on the second value": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), t(y, k, n2), n2 > 15).select(y.sid, k, n),
        f"SELECT source_id, k, n FROM {T} WHERE n > 15"),
    "an item reading both values": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), t(y, k, n2)).select(y.sid, k, n + n2),
        f"SELECT source_id, k, n + n FROM {T}"),
    "grouped by the index": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), t(y, k, n2)).select(k, agg.sum(n2).per(k)),
        f"SELECT k, sum(n) FROM {T} GROUP BY k"),
    "inside an embedded query": (
        lambda m, y, t, li, k, k2, n, n2, v: m.select(y.sid, m.where(t(y, k, n), t(y, k, n2)).select(agg.sum(n2))),
        f"SELECT s.sid, (SELECT sum(n) FROM {T} WHERE source_id = s.sid) FROM sale AS s"),
    "tested for in an embedded query": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(
            agg.exists(m.where(t(y, k, n), t(y, k, n2), n2 > 25).select(n2))).select(y.sid),
        f"SELECT DISTINCT source_id FROM {T} WHERE n > 25"),
    "the second call in a negation": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(t(y, k, n), not_(t(y, k, n2), n2 != n)).select(y.sid, k, n),
        f"SELECT source_id, k, n FROM {T}"),
    "both calls in a negation": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(y.sid > 0, not_(t(y, k, n), t(y, k, n2))).select(y.sid),
        f"SELECT sid FROM sale WHERE sid NOT IN (SELECT source_id FROM {T})"),
    "an aggregate's own filters": (
        lambda m, y, t, li, k, k2, n, n2, v: m.where(y.sid > 0).select(
            y.sid, agg.count(k).per(y).where(t(y, k, n), t(y, k, n2), n == n2)),
        f"SELECT s.sid, (SELECT count(*) FROM {T} WHERE source_id = s.sid) FROM sale AS s"),
}


def _answer(m, Sale, tagged, likes, query):
    q = query(m, Sale.ref(), tagged, likes, *[Integer.ref() for _ in range(5)])
    return q, plain_rows(q.to_df().itertuples(index=False))


@pytest.mark.parametrize("query, sql", CASES.values(), ids=list(CASES))
def test_two_calls_sharing_their_places_read_one_row(shop, query, sql):
    m, Sale, tagged, likes = shop
    q, got = _answer(m, Sale, tagged, likes, query)
    assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    # Written from outside the wrapper: a sale tagged anew, a tag and a price gone, a like added.
    m.con.execute(f"INSERT INTO {T} (source_id, k, n) VALUES (4, 2, 50)")
    m.con.execute(f"DELETE FROM {T} WHERE source_id = 1 AND k = 1")
    m.con.execute(f"DELETE FROM {P} WHERE source_id = 1 AND day = 2")
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 7)")
    try:
        q, got = _answer(m, Sale, tagged, likes, query)
        assert got == plain_rows(m.con.execute(sql).fetchall()), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {T} WHERE source_id = 4")
        m.con.execute(f"INSERT INTO {T} (source_id, k, n) VALUES (1, 1, 10)")
        m.con.execute(f"INSERT INTO {P} (source_id, day, price) VALUES (1, 2, 6)")
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 4")
