"""Embedded queries whose own conditions hold a negation or a disjunction arm over variables of their own (an
order with no line, a line in one arm only), in each place a user writes such a query: selected as a value, as
the set ``isin`` / ``not_in`` tests, counted by an aggregate, and compared in a filter. Each must answer as the
hand-written SQL over the model's tables does, through ``to_df()`` and through the SQL ``to_sql()`` shows, with
the optimizer on and off.

Customer 1 has orders 1 (two lines), 2 (no line) and 3 (one line of 9); customer 2 has order 4 (no line);
customer 3 has none and no age; customer 4 has order 5 (priority B, one line of 2)."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("embedded_scopes_of_their_own")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Ord", identify_by={"id": Integer})
    Line = m.Concept("Line", identify_by={"id": Integer})
    m.Property(f"{Customer} has {Integer:age}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Line} has {Integer:qty}")
    m.Property(f"{Line} of {Order:order}")
    m.define(Customer.new(id=1, age=30), Customer.new(id=2, age=40), Customer.new(id=3), Customer.new(id=4, age=50))
    for oid, prio, cust in [(1, "A", 1), (2, "B", 1), (3, "A", 1), (4, "A", 2), (5, "B", 4)]:
        m.define(Order.new(id=oid, prio=prio, customer=Customer.lookup(id=cust)))
    for lid, oid, qty in [(1, 1, 1), (2, 1, 3), (3, 3, 9), (4, 5, 2)]:
        m.define(Line.new(id=lid, qty=qty, order=Order.lookup(id=oid)))
    yield m, {"Customer": Customer, "Order": Order, "Line": Line}
    m.con.close()


def _refs(c, *names):
    return [c[n].ref() for n in names]


# The orders with no line, and those of priority B or with a line of more than 5 (the line the arm's own).
NO_LINE = "NOT EXISTS (SELECT 1 FROM line l WHERE l.order_id = o.id)"
B_OR_BIG = "(o.prio = 'B' OR EXISTS (SELECT 1 FROM line l WHERE l.order_id = o.id AND l.qty > 5))"


def _orders_without_lines_per_customer(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.select(cu.id, m.where(o.customer == cu, not_(l.order == o)).select(agg.count(o)))


def _b_or_big_orders_per_customer(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.select(cu.id, m.where(o.customer == cu, (o.prio == "B") | ((l.order == o) & (l.qty > 5)))
                    .select(agg.count(o)))


def _ages_of_customers_with_an_order_without_lines(negate):
    def build(m, c):
        cu, other, o, l = _refs(c, "Customer", "Customer", "Order", "Line")
        sub = m.where(o.customer == other, not_(l.order == o)).select(other.age)
        return m.where(cu.age.not_in(sub) if negate else cu.age.isin(sub)).select(cu.id)
    return build


def _count_of_the_rows_of_orders_without_lines(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.select(cu.id, agg.count(m.where(o.customer == cu, not_(l.order == o)).select(o.id)))


def _customers_with_an_order_without_lines(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.where(m.where(o.customer == cu, not_(l.order == o)).select(agg.count(o)) > 0).select(cu.id)


def _customers_with_more_b_or_big_orders_than_one(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    many = m.where(o.customer == cu, (o.prio == "B") | ((l.order == o) & (l.qty > 5))).select(agg.count(o))
    return m.where(many > 1).select(cu.id)


AGES = f"SELECT cu2.age FROM customer cu2 JOIN ord o ON o.customer_id = cu2.id WHERE {NO_LINE}"


@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer-on", "optimizer-off"])
@pytest.mark.parametrize("question, sql", [
    pytest.param(_orders_without_lines_per_customer,
                 f"SELECT cu.id, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id AND {NO_LINE}) FROM customer cu",
                 id="selected-count-of-orders-with-a-negation-of-their-own"),
    pytest.param(_b_or_big_orders_per_customer,
                 f"SELECT cu.id, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id AND {B_OR_BIG}) "
                 "FROM customer cu", id="selected-count-of-orders-with-an-arm-of-their-own"),
    pytest.param(_ages_of_customers_with_an_order_without_lines(False),
                 f"SELECT id FROM customer WHERE age IN ({AGES})", id="isin-a-query-with-a-negation-of-its-own"),
    pytest.param(_ages_of_customers_with_an_order_without_lines(True),
                 f"SELECT id FROM customer WHERE age NOT IN (SELECT age FROM ({AGES}) WHERE age IS NOT NULL)",
                 id="not_in-a-query-with-a-negation-of-its-own"),
    pytest.param(_count_of_the_rows_of_orders_without_lines,
                 f"SELECT cu.id, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id AND {NO_LINE}) FROM customer cu",
                 id="aggregate-over-a-query-with-a-negation-of-its-own"),
    pytest.param(_customers_with_an_order_without_lines,
                 f"SELECT cu.id FROM customer cu WHERE (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id AND "
                 f"{NO_LINE}) > 0", id="filter-on-a-count-with-a-negation-of-its-own"),
    pytest.param(_customers_with_more_b_or_big_orders_than_one,
                 f"SELECT cu.id FROM customer cu WHERE (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id AND "
                 f"{B_OR_BIG}) > 1", id="filter-on-a-count-with-an-arm-of-its-own"),
])
def test_answer_matches_hand_written_sql(shop, question, sql, optimizer):
    m, concepts = shop
    saved = getattr(m, "use_query_optimizer", True)
    m.use_query_optimizer = optimizer
    try:
        query = question(m, concepts)
        want = rows(m.con.execute(sql).df())
        assert want, sql  # every question here has rows
        assert rows(query.to_df()) == want, query.to_sql()
        assert rows(m.con.execute(query.to_sql()).df()) == want
    finally:
        m.use_query_optimizer = saved
