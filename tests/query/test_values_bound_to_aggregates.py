"""A value variable equated with an aggregate (``x == sum(o.amount).per(c)``) is the aggregate's value for
each row of the query: per() keys make it the value of the row's group, read wherever x is (selected,
compared, under a negation, in a rule's body), and a row whose group has no value has no x. Without keys it
is the total over all rows.

Customer 3 has no orders; order 4 has no amount. Answers through ``to_df()`` and the text of ``to_sql()``
run on the connection, against hand SQL over the tables; again after a write through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import rows


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("values_bound_to_aggregates")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Ord", identify_by={"oid": Integer})
    m.Property(f"{Customer} has {Integer:derived}")
    m.Property(f"{Order} has {Integer:amount}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(cid=1), Customer.new(cid=2), Customer.new(cid=3))
    for oid, amount, cust in [(1, 10, 1), (2, 20, 1), (3, 5, 2)]:
        m.define(Order.new(oid=oid, amount=amount, customer=Customer.lookup(cid=cust)))
    m.define(Order.new(oid=4, customer=Customer.lookup(cid=2)))
    yield m, Customer, Order
    m.con.close()


def _groups(aggregate):
    """Each order with its customer's ``aggregate`` over the customer's orders, as (oid, cid, v)."""
    return (f"SELECT o.oid, o.customer_id AS cid, t.v FROM ord o JOIN (SELECT customer_id, {aggregate} AS v FROM ord "
            "GROUP BY customer_id) t ON t.customer_id = o.customer_id")


# (the query of m, c, o and the value variable x; hand SQL of its rows)
CASES = [
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.sum(o.amount).per(c)).select(c.cid, x),
                 f"SELECT cid, v FROM ({_groups('sum(amount)')}) WHERE v IS NOT NULL", id="sum-per-customer-selected"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, agg.max(o.amount).per(c.cid) == x).select(o.oid, x),
                 f"SELECT oid, v FROM ({_groups('max(amount)')}) WHERE v IS NOT NULL",
                 id="max-per-the-key-on-the-right"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.sum(o.amount).per(c), x > 10).select(o.oid),
                 f"SELECT oid FROM ({_groups('sum(amount)')}) WHERE v > 10", id="compared-unselected"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.count(o).per(c), ~(x < 2)).select(c.cid, x),
                 f"SELECT cid, v FROM ({_groups('count(*)')}) WHERE NOT (v < 2)", id="a-count-under-a-negation"),
    pytest.param(lambda m, c, o, x: m.where(c, x == agg.sum(o.amount)).select(c.cid, x),
                 "SELECT cid, (SELECT sum(amount) FROM ord) FROM customer", id="a-total-without-keys"),
]


@pytest.mark.parametrize("question, sql", CASES)
def test_a_value_equated_with_an_aggregate_is_its_group_s_value(shop, question, sql):
    m, Customer, Order = shop

    def asked():
        return question(m, Customer.ref(), Order.ref(), Integer.ref())

    for write in (None, "UPDATE ord SET amount = 40 WHERE oid = 3"):
        if write is not None:
            m.con.execute(write)
        want = rows(m.con.execute(sql).df())
        assert rows(asked().to_df()) == want
        assert rows(m.con.execute(asked().to_sql()).df()) == want


def test_a_rule_s_body_binding_a_value_to_an_aggregate_derives_it(shop):
    m, Customer, Order = shop
    c, o, x = Customer.ref(), Order.ref(), Integer.ref()
    m.where(o.customer == c, x == agg.sum(o.amount).per(c), x > 10).define(c.derived(x))
    sql = f"SELECT DISTINCT cid, v FROM ({_groups('sum(amount)')}) WHERE v > 10"
    for write in (None, "UPDATE ord SET amount = 40 WHERE oid = 3"):
        if write is not None:
            m.con.execute(write)
        r = Customer.ref()
        assert rows(m.where(r.derived).select(r.cid, r.derived).to_df()) == rows(m.con.execute(sql).df())
