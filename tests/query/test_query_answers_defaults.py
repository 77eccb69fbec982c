"""Query answers where a value's default (``o.customer.score | 0``) stands over a traversal in a filter, a
grouping key, an aggregate or a sort key, against hand-written SQL over the model's own tables.

Inside the arms of ``|`` a traversal is read where the arm stands: a row it reaches nothing from takes the
next arm's value and is kept or dropped by that value, as a LEFT JOIN's row is by a condition on it."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("query_answers_defaults")
    Region = m.Concept("Region", identify_by={"rid": Integer})
    m.Property(f"{Region} has {String:rname}")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {Integer:score}")
    m.Relationship(f"{Customer} lives in {Region:region}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{Order} has {Integer:prio}")
    m.Property(f"{Order} ships to {Region:dest}")
    m.Relationship(f"{Order} placed by {Customer:customer}")
    m.define(Region.new(rid=1, rname="north"), Region.new(rid=2, rname="south"))
    # Customer b has no score; only a lives in a region.
    m.define(*[Customer.new(cid=i, name=n, score=s) for i, n, s in [(1, "a", 5), (2, "b", None), (3, "c", 9)]])
    m.define(Customer.lookup(cid=1).region(Region.lookup(rid=1)))
    # Order 4 has no customer and order 6 two; orders 4 to 6 ship nowhere.
    for oid, prio, customers, dest in [(1, 1, [1], 1), (2, 2, [1], 2), (3, 1, [2], 1), (4, 3, [], None),
                                       (5, 2, [3], None), (6, 1, [1, 3], None)]:
        m.define(Order.new(oid=oid, prio=prio))
        for cid in customers:
            m.define(Order.lookup(oid=oid).customer(Customer.lookup(cid=cid)))
        if dest:
            m.define(Order.lookup(oid=oid).dest(Region.lookup(rid=dest)))
    yield m, Order
    m.con.close()


CUSTOMERS = ('"order" o LEFT JOIN (rel_order_customer_customer b JOIN customer c ON c.cid = b.target_id) '
             "ON b.source_id = o.oid")
REGIONS = (CUSTOMERS + " LEFT JOIN (rel_customer_region_region br JOIN region r ON r.rid = br.target_id) "
           "ON br.source_id = c.cid")
# Each `o.customer` written opens a traversal of its own: a second one is a second join.
AGAIN = ("LEFT JOIN (rel_order_customer_customer b2 JOIN customer c2 ON c2.cid = b2.target_id) "
         "ON b2.source_id = o.oid")
DESTINATIONS = '"order" o LEFT JOIN region d ON d.rid = o.dest_id'
SCORE = "coalesce(c.score, 0)"
NAME = "coalesce(c.name, 'none')"

# (the query, the hand SQL of its rows, the parameters of to_df).
CASES = {
    # In a filter: the condition reads the default where the traversal reaches nothing.
    "in-a-filter": (lambda m, o: m.where((o.customer.score | 0) < 3).select(o.oid),
                    f"SELECT o.oid FROM {CUSTOMERS} WHERE {SCORE} < 3", None),
    "negated": (lambda m, o: m.where(not_((o.customer.score | 0) < 3)).select(o.oid),
                f"SELECT o.oid FROM {CUSTOMERS} WHERE NOT ({SCORE} < 3)", None),
    "in-an-arm-of-a-disjunction": (lambda m, o: m.where(((o.customer.score | 0) < 3) | (o.prio == 2)).select(o.oid),
                                   f"SELECT o.oid FROM {CUSTOMERS} WHERE {SCORE} < 3 OR o.prio = 2", None),
    "filtered-and-selected": (lambda m, o: m.where((o.customer.score | 0) < 3).select(o.oid, o.customer.name | "none"),
                              f"SELECT o.oid, coalesce(c2.name, 'none') FROM {CUSTOMERS} {AGAIN} WHERE {SCORE} < 3",
                              None),
    "over-a-two-step-traversal": (lambda m, o: m.where((o.customer.region.rname | "?") == "?").select(o.oid),
                                  f"SELECT o.oid FROM {REGIONS} WHERE coalesce(r.rname, '?') = '?'", None),
    "over-a-key": (lambda m, o: m.where((o.dest.rname | "?") != "north").select(o.oid),
                   f"SELECT o.oid FROM {DESTINATIONS} WHERE coalesce(d.rname, '?') <> 'north'", None),
    "with-a-parameter": (lambda m, o: m.where((o.customer.score | 0) < Parameter("k")).select(o.oid),
                         f"SELECT o.oid FROM {CUSTOMERS} WHERE {SCORE} < 3", {"k": 3}),
    # The traversal read outside the arms too: that read is a join of its own, which needs a customer.
    "beside-a-direct-read": (lambda m, o: m.where((o.customer.score | 0) < 6, o.customer.name != "zz").select(o.oid),
                             f"SELECT o.oid FROM {CUSTOMERS} {AGAIN.replace('LEFT ', '')} "
                             f"WHERE {SCORE} < 6 AND c2.name <> 'zz'", None),
    # As a grouping key: the rows reaching nothing are a group of their own.
    "a-grouping-key-selected": (lambda m, o: m.select(o.customer.name | "none",
                                                      agg.count(o).per(o.customer.name | "none")),
                                f"SELECT {NAME}, count(o.oid) FROM {CUSTOMERS} GROUP BY 1", None),
    "a-grouping-key-of-a-sum": (lambda m, o: m.select(o.customer.name | "none",
                                                      agg.sum(o.prio).per(o.customer.name | "none")),
                                f"SELECT {NAME}, sum(o.prio) FROM {CUSTOMERS} GROUP BY 1", None),
    "a-grouping-key-of-a-maximum": (lambda m, o: m.select(o.customer.name | "none",
                                                          agg.max(o.prio).per(o.customer.name | "none")),
                                    f"SELECT {NAME}, max(o.prio) FROM {CUSTOMERS} GROUP BY 1", None),
    "a-plain-traversal-as-a-grouping-key": (lambda m, o: m.select(o.customer.name, agg.count(o).per(o.customer.name)),
                                            'SELECT c.name, count(o.oid) FROM "order" o JOIN rel_order_customer_customer b '
                                            "ON b.source_id = o.oid JOIN customer c ON c.cid = b.target_id GROUP BY 1", None),
    # In aggregates and sort keys.
    "aggregated-over-filtered-rows": (lambda m, o: m.where((o.customer.score | 0) < 3).select(
                                          agg.sum(o.customer.score | 0), agg.count(o)),
                                      f"SELECT sum(coalesce(c2.score, 0)), count(o.oid) FROM {CUSTOMERS} {AGAIN} "
                                      f"WHERE {SCORE} < 3", None),
    "the-lowest-two": (lambda m, o: m.where(agg.bottom(2, o.customer.score | 0)).select(o.oid),
                       f"SELECT o.oid FROM {CUSTOMERS} ORDER BY {SCORE} LIMIT 2", None),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer", "no-optimizer"])
def test_answer_matches_hand_written_sql(shop, case, optimizer):
    m, Order = shop
    question, sql, params = CASES[case]
    query = question(m, Order.ref())
    want = rows(m.con.execute(sql).df())
    m.use_query_optimizer = optimizer
    try:
        assert rows(query.to_df(params=params) if params else query.to_df()) == want, query.to_sql()
        if not params:
            assert rows(m.con.execute(query.to_sql()).df()) == want
    finally:
        m.use_query_optimizer = True
