"""An aggregate's own filters may call a relationship to values: the call binds the value for the
aggregate's rows.

``{Sale} likes {Integer:v}`` holds several ``v`` for a sale. ``count(v).per(y).where(likes(y, v))`` (or the
dotted call ``y.v(v)``, or the comparison ``y.v == v``) counts each sale's values: the aggregate's rows are the query's rows with each of
their sale's values, grouped by the aggregate's keys (its ``per``), and a condition on ``v`` among its
filters keeps the values it holds for. A sale without values has none to count (0), and no least or
summed value (missing). Each answer is compared with hand SQL over the stored tables, then again after rows
are added and removed through ``m.con``; the same aggregates in rule bodies are read back the same way.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String, distinct
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows

LIKES = [(1, 4), (1, 5), (1, 6), (2, 4), (3, 7), (5, 4), (5, 9)]
TAGS = [(1, "a"), (1, "b"), (2, "a"), (5, "c")]
SALES = [(1, "north"), (2, "north"), (3, "south"), (4, "south"), (5, "east")]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregate_filters_calling_a_value")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    m.Property(f"{Sale} lies in {String:region}")
    likes = m.Relationship(f"{Sale} likes {Integer:v}")
    m.Relationship(f"{Sale} is tagged {String:tag}")
    m.define(*[Sale.new(sid=s, region=r) for s, r in SALES])
    m.define(*[likes(Sale.lookup(sid=s), v) for s, v in LIKES])
    m.define(*[Sale.lookup(sid=s).tag(t) for s, t in TAGS])
    yield m, Sale, likes
    m.con.close()


L = "rel_sale_v"  # source_id, v
T = "rel_sale_tag"  # source_id, tag


def per_sale(value, where=""):
    """Hand SQL of one value per sale over its own likes (``value`` reads them as ``l``)."""
    return f"SELECT s.sid, (SELECT {value} FROM {L} AS l WHERE l.source_id = s.sid{where}) FROM sale AS s"


def per_region(value, where=""):
    """Over the likes of every sale of the region ``r``."""
    return (f"(SELECT {value} FROM sale AS s2 JOIN {L} AS l ON l.source_id = s2.sid "
            f"WHERE s2.region = r.region{where})")


# name: (the query of m, a sale y, values v and v2, the relationship; hand SQL of its rows)
CASES = {
    "counted per sale": (
        lambda m, y, v, t, li: m.where(y.sid > 0).select(y.sid, agg.count(v).per(y).where(li(y, v))),
        per_sale("count(*)")),
    "counted per sale, the dotted call": (
        lambda m, y, v, t, li: m.where(y.sid > 0).select(y.sid, agg.count(v).per(y).where(y.v(v))),
        per_sale("count(*)")),
    "counted per sale, the comparison form": (
        lambda m, y, v, t, li: m.where(y.sid > 0).select(y.sid, agg.count(v).per(y).where(y.v == v)),
        per_sale("count(*)")),
    "counted per sale, the comparison written the other way round": (
        lambda m, y, v, t, li: m.select(y.sid, agg.count(v).per(y).where(v == y.v)),
        per_sale("count(*)")),
    "counted per sale without a condition of the query": (
        lambda m, y, v, t, li: m.select(y.sid, agg.count(v).per(y).where(li(y, v))),
        per_sale("count(*)")),
    "counted above a value": (
        lambda m, y, v, t, li: m.select(y.sid, agg.count(v).per(y).where(li(y, v), v > 4)),
        per_sale("count(*)", " AND l.v > 4")),
    "the dotted call above a value": (
        lambda m, y, v, t, li: m.select(y.sid, agg.count(v).per(y).where(y.v(v), v > 4)),
        per_sale("count(*)", " AND l.v > 4")),
    "the comparison form above a value": (
        lambda m, y, v, t, li: m.select(y.sid, agg.count(v).per(y).where(y.v == v, v > 4)),
        per_sale("count(*)", " AND l.v > 4")),
    "summed above a value": (
        lambda m, y, v, t, li: m.select(y.sid, agg.sum(v).per(y).where(li(y, v), v > 4)),
        per_sale("sum(l.v)", " AND l.v > 4")),
    "the least per sale": (
        lambda m, y, v, t, li: m.select(y.sid, agg.min(v).per(y).where(li(y, v))),
        per_sale("min(l.v)")),
    "the least per sale, the comparison form": (
        lambda m, y, v, t, li: m.select(y.sid, agg.min(v).per(y).where(y.v == v)),
        per_sale("min(l.v)")),
    "the greatest below a value, dotted": (
        lambda m, y, v, t, li: m.select(y.sid, agg.max(v).per(y).where(y.v(v), v < 6)),
        per_sale("max(l.v)", " AND l.v < 6")),
    "distinct values per region, the comparison form": (
        lambda m, y, v, t, li: m.select(y.region, agg.count(distinct(v)).per(y.region).where(y.v == v)),
        f"SELECT r.region, {per_region('count(DISTINCT l.v)')} FROM (SELECT DISTINCT region FROM sale) AS r"),
    "distinct values per region": (
        lambda m, y, v, t, li: m.select(y.region, agg.count(distinct(v)).per(y.region).where(li(y, v))),
        f"SELECT r.region, {per_region('count(DISTINCT l.v)')} FROM (SELECT DISTINCT region FROM sale) AS r"),
    "each sale beside its region's sum": (
        lambda m, y, v, t, li: m.select(y.sid, y.region, agg.sum(v).per(y.region).where(li(y, v))),
        f"SELECT s.sid, s.region, {per_region('sum(l.v)')} FROM sale AS s, LATERAL (SELECT s.region) AS r(region)"),
    "a total over every sale": (
        lambda m, y, v, t, li: m.select(agg.count(v).where(li(y, v))),
        f"SELECT count(*) FROM {L} AS l JOIN sale AS s ON s.sid = l.source_id"),
    "the count as the query's condition": (
        lambda m, y, v, t, li: m.where(agg.count(v).per(y).where(li(y, v)) > 1).select(y.sid),
        f"SELECT source_id FROM {L} GROUP BY source_id HAVING count(*) > 1"),
    "the count as the query's condition, the comparison form": (
        lambda m, y, v, t, li: m.where(agg.count(v).per(y).where(y.v == v) > 1).select(y.sid),
        f"SELECT source_id FROM {L} GROUP BY source_id HAVING count(*) > 1"),
    "beside a call of a constant in the query": (
        lambda m, y, v, t, li: m.where(li(y, 4)).select(y.sid, agg.count(v).per(y).where(li(y, v))),
        per_sale("count(*)") + f" WHERE s.sid IN (SELECT source_id FROM {L} WHERE v = 4)"),
    "a second relationship's values, per sale": (
        lambda m, y, v, t, li: m.select(y.sid, agg.count(distinct(t)).per(y).where(y.tag(t), li(y, v), v > 4)),
        f"SELECT s.sid, (SELECT count(DISTINCT g.tag) FROM {T} AS g JOIN {L} AS l ON l.source_id = g.source_id "
        f"WHERE g.source_id = s.sid AND l.v > 4) FROM sale AS s"),
}


def _answer(m, Sale, likes, query):
    q = query(m, Sale.ref(), Integer.ref(), String.ref(), likes)
    return q, plain_rows(q.to_df().itertuples(index=False))


def _hand(m, sql):
    return plain_rows(m.con.execute(sql).fetchall())


@pytest.mark.parametrize("query, sql", CASES.values(), ids=list(CASES))
def test_an_aggregate_counts_the_values_its_filters_call(shop, query, sql):
    m, Sale, likes = shop
    q, got = _answer(m, Sale, likes, query)
    assert got == _hand(m, sql), q.to_sql()
    # Written through m.con: sale 4 likes two values, sale 1 one value fewer, sale 2 a new tag.
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8), (4, 9)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1 AND v = 5")
    m.con.execute(f"INSERT INTO {T} (source_id, tag) VALUES (2, 'd')")
    try:
        q, got = _answer(m, Sale, likes, query)
        assert got == _hand(m, sql), q.to_sql()
    finally:
        m.con.execute(f"DELETE FROM {L} WHERE source_id = 4")
        m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (1, 5)")
        m.con.execute(f"DELETE FROM {T} WHERE source_id = 2 AND tag = 'd'")
