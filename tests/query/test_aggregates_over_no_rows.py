"""An aggregate over no rows answers its value over no rows, whatever form reads it and on every supported
DuckDB release: per customer, a count or a distinct count of a customer without orders is 0, an entropy 0.0,
a sum NULL.

Customer 1 has two orders of the same priority, customer 2 one order without a priority, customer 3 none;
order 4 has no customer. Each answer is compared with hand-written SQL over the model's tables with the value
over no rows written out, through ``to_df()`` and through the SQL ``to_sql()`` shows."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregates_over_no_rows")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{Order} has {Integer:prio}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(cid=1), Customer.new(cid=2), Customer.new(cid=3))
    m.define(Order.new(oid=1, prio=4, customer=Customer.lookup(cid=1)),
             Order.new(oid=2, prio=4, customer=Customer.lookup(cid=1)),
             Order.new(oid=3, customer=Customer.lookup(cid=2)),
             Order.new(oid=4, prio=7))
    yield m, Customer, Order
    m.con.close()


# Per aggregate: how a user writes it over an order's priority, and its value per customer, the value over no
# rows spelled out for customer 3.
AGGREGATES = [
    pytest.param(lambda o: agg.count(o.prio), "CASE c.cid WHEN 1 THEN 2 ELSE 0 END", id="count"),
    pytest.param(lambda o: agg.count(o), "CASE c.cid WHEN 1 THEN 2 WHEN 2 THEN 1 ELSE 0 END", id="count-of-rows"),
    pytest.param(lambda o: agg.count(distinct(o.prio)), "CASE c.cid WHEN 1 THEN 1 ELSE 0 END",
                 id="count-distinct"),
    pytest.param(lambda o: agg.approx_count_distinct(o.prio), "CASE c.cid WHEN 1 THEN 1 ELSE 0 END",
                 id="approx-count-distinct"),
    pytest.param(lambda o: agg.entropy(o.prio), "0.0", id="entropy"),
    pytest.param(lambda o: agg.sum(o.prio), "CASE c.cid WHEN 1 THEN 8 END", id="sum-is-null"),
]

# The forms a user writes a per-customer aggregate in, each over the customers and its aggregate.
FORMS = [
    pytest.param(lambda m, c, o, a: m.select(c.cid, m.where(o.customer == c).select(a(o))), id="embedded-query"),
    pytest.param(lambda m, c, o, a: m.select(c.cid, a(o).where(o.customer == c).per(c)), id="per-key"),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("aggregate, value", AGGREGATES)
def test_a_customer_without_orders_reads_the_aggregate_over_no_rows(shop, form, aggregate, value):
    m, Customer, Order = shop
    query = form(m, Customer.ref(), Order.ref(), aggregate)
    want = rows(m.con.execute(f"SELECT c.cid, {value} FROM customer AS c").df())
    assert rows(query.to_df()) == want, query.to_sql()
    assert rows(m.con.execute(query.to_sql()).df()) == want


# A condition on the embedded aggregate reads the same value: customer 3's entropy 0.0 and distinct count 0 are
# kept by a test for them.
@pytest.mark.parametrize("build, kept", [
    pytest.param(lambda m, c, o: m.where(m.where(o.customer == c).select(agg.entropy(o.prio)) == 0).select(c.cid),
                 [1, 2, 3], id="an-entropy-of-0"),
    pytest.param(lambda m, c, o: m.where(m.where(o.customer == c).select(agg.approx_count_distinct(o.prio)) == 0)
                 .select(c.cid), [2, 3], id="no-distinct-priority"),
])
def test_a_condition_on_an_embedded_aggregate_over_no_rows(shop, build, kept):
    m, Customer, Order = shop
    query = build(m, Customer.ref(), Order.ref())
    assert sorted(query.to_df()["cid"].tolist()) == kept, query.to_sql()


# An embedded query whose condition on its own aggregates keeps no row answers no value: only customer 1 has
# more than one order.
@pytest.mark.parametrize("aggregate, value", [
    pytest.param(agg.entropy, "CASE c.cid WHEN 1 THEN 0.0 END", id="entropy"),
    pytest.param(agg.approx_count_distinct, "CASE c.cid WHEN 1 THEN 1 END", id="approx-count-distinct"),
    pytest.param(agg.count, "CASE c.cid WHEN 1 THEN 2 END", id="count"),
])
def test_an_embedded_query_keeping_no_row_answers_null(shop, aggregate, value):
    m, Customer, Order = shop
    c, o = Customer.ref(), Order.ref()
    query = m.select(c.cid, m.where(o.customer == c, agg.count(o) > 1).select(aggregate(o.prio)))
    want = rows(m.con.execute(f"SELECT c.cid, {value} FROM customer AS c").df())
    assert rows(query.to_df()) == want, query.to_sql()
