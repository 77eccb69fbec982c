"""A rule whose body holds an aggregate calling a relationship to values among its own filters derives what
the body answers as a query: the call binds the value for the aggregate's rows, per its keys.

``{Sale} likes {Integer:v}`` holds several ``v`` for a sale. The heads (a count and a greatest value per
sale, a relationship kept where a sum passes a bound, a total per region) are read back through ``to_df()``
and compared with hand SQL over the value table, then again after values are added and removed through
``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows

LIKES = [(1, 4), (1, 5), (1, 6), (2, 4), (3, 7)]
SALES = [(1, "north"), (2, "north"), (3, "south"), (4, "south")]
L = "rel_sale_v"


@pytest.fixture
def sales(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rule_aggregates_calling_a_value")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    m.Property(f"{Sale} lies in {String:region}")
    likes = m.Relationship(f"{Sale} likes {Integer:v}")
    m.define(*[Sale.new(sid=s, region=r) for s, r in SALES])
    m.define(*[likes(Sale.lookup(sid=s), v) for s, v in LIKES])
    yield m, Sale, likes
    m.con.close()


def _count(m, Sale, likes):
    m.Property(f"{Sale} has {Integer:n}")
    y, v = Sale.ref(), Integer.ref()
    m.where(y.sid > 0).define(y.n(agg.count(v).per(y).where(likes(y, v))))
    y2 = Sale.ref()
    return m.select(y2.sid, y2.n), f"SELECT s.sid, (SELECT count(*) FROM {L} WHERE source_id = s.sid) FROM sale AS s"


def _greatest_below(m, Sale, likes):
    m.Property(f"{Sale} has {Integer:top}")
    y, v = Sale.ref(), Integer.ref()
    m.define(y.top(agg.max(v).per(y).where(y.v(v), v < 6)))
    y2 = Sale.ref()
    return m.where(y2.top > 0).select(y2.sid, y2.top), \
        f"SELECT source_id, max(v) FROM {L} WHERE v < 6 GROUP BY source_id"


def _kept_by_a_sum(m, Sale, likes):
    picked = m.Relationship(f"{Sale} is picked")
    y, v = Sale.ref(), Integer.ref()
    m.where(agg.sum(v).per(y).where(likes(y, v), v > 4) > 5).define(picked(y))
    y2 = Sale.ref()
    return m.where(picked(y2)).select(y2.sid), \
        f"SELECT source_id FROM {L} WHERE v > 4 GROUP BY source_id HAVING sum(v) > 5"


def _per_region(m, Sale, likes):
    m.Property(f"{Sale} has {Integer:area_total}")
    y, v = Sale.ref(), Integer.ref()
    m.where(y.sid > 0).define(y.area_total(agg.sum(v).per(y.region).where(likes(y, v))))
    y2 = Sale.ref()
    return m.where(y2.area_total > 0).select(y2.sid, y2.area_total), \
        (f"SELECT s.sid, t.total FROM sale AS s JOIN (SELECT s2.region, sum(l.v) AS total FROM sale AS s2 "
         f"JOIN {L} AS l ON l.source_id = s2.sid GROUP BY s2.region) AS t ON t.region = s.region")


@pytest.mark.parametrize("head", [_count, _greatest_below, _kept_by_a_sum, _per_region],
                         ids=["a count per sale", "the greatest below a value, dotted", "kept where a sum passes",
                              "a sum per region"])
def test_a_body_aggregate_calling_a_value_answers_as_its_query(sales, head):
    m, Sale, likes = sales
    query, sql = head(m, Sale, likes)
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
    m.con.execute(f"INSERT INTO {L} (source_id, v) VALUES (4, 8), (4, 9), (2, 1)")
    m.con.execute(f"DELETE FROM {L} WHERE source_id = 1 AND v = 5")
    assert plain_rows(query.to_df().itertuples(index=False)) == plain_rows(m.con.execute(sql).fetchall())
