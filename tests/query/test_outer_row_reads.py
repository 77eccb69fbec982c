"""Queries whose parts read the outer row through a key, against hand-written SQL over the model's tables:
a projection grouped by a key that a top-level equality or a traversal makes equal to its own (one value per
group), and an embedded query with no variable of its own for what it aggregates, whose aggregate ranges over
the outer row (correlated: one row where its conditions hold, none where they fail), selected, compared, in a
condition on groups, with a parameter, inside a rule.

Customer 3 has no score and no orders; order 4 has no amount; product 4 has no price, product 2 a price of 0.
Each question must give the hand SQL's rows through ``to_df()`` and through the SQL ``to_sql()`` shows, run
on the model's connection, with the optimizer on and off."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("outer_row_reads")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Ord", identify_by={"oid": Integer})
    Product = m.Concept("Product", identify_by={"pid": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {Integer:score}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Order} has {Integer:amount}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Product} has {Integer:price}")
    # Two customers share a name: a group per name would merge them.
    m.define(Customer.new(cid=1, name="ann", score=3), Customer.new(cid=2, name="ann", score=5),
             Customer.new(cid=3, name="cy"))
    for oid, prio, amount, cust in [(1, "A", 10, 1), (2, "B", 20, 1), (3, "A", 5, 2)]:
        m.define(Order.new(oid=oid, prio=prio, amount=amount, customer=Customer.lookup(cid=cust)))
    m.define(Order.new(oid=4, prio="B", customer=Customer.lookup(cid=2)))
    m.define(Product.new(pid=1, price=5), Product.new(pid=2, price=0), Product.new(pid=3, price=9),
             Product.new(pid=4))
    yield m, Customer, Order, Product
    m.con.close()


# --- grouped by a key the outer row's equalities make equal ---------------------------------------------

GROUPED = {
    "per-variable-beside-a-traversal-to-it": (
        lambda m, c, o, p: m.where(o.customer == c).select(o.customer.name, agg.count(o).per(c)),
        "SELECT cu.name, count(*) FROM ord o JOIN customer cu ON cu.cid = o.customer_id GROUP BY cu.cid, cu.name"),
    "per-variable-beside-a-traversal-equality-written-the-other-way": (
        lambda m, c, o, p: m.where(c == o.customer).select(o.customer.name, agg.sum(o.amount).per(c)),
        "SELECT cu.name, sum(o.amount) FROM ord o JOIN customer cu ON cu.cid = o.customer_id "
        "GROUP BY cu.cid, cu.name"),
    "per-variable-read-beside-a-traversal-to-it": (
        lambda m, c, o, p: m.where(o.customer == c).select(c.score, o.customer.name, agg.count(o).per(c)),
        "SELECT cu.score, cu.name, count(*) FROM ord o JOIN customer cu ON cu.cid = o.customer_id "
        "GROUP BY cu.cid, cu.score, cu.name"),
}


# --- an embedded query aggregating the outer row's variables only ---------------------------------------

def _own_price_at_least_its_least(m, c, o, p):
    return m.where(p.price > 0, p.price >= m.where(p.price > 0).select(agg.min(p.price))).select(p.pid)


OUTER_ONLY = {
    "min-compared-in-a-filter": (
        _own_price_at_least_its_least,
        "SELECT p.pid FROM product p WHERE p.price > 0 AND p.price >= "
        "(SELECT min(x.price) FROM product x WHERE x.pid = p.pid AND x.price > 0)"),
    "min-selected-null-where-its-condition-fails": (
        lambda m, c, o, p: m.select(p.pid, m.where(p.price > 0).select(agg.min(p.price))),
        "SELECT p.pid, CASE WHEN p.price > 0 THEN p.price END FROM product p"),
    "count-selected-zero-where-its-condition-fails": (
        lambda m, c, o, p: m.select(o.oid, m.where(o.amount > 8).select(agg.count(o))),
        "SELECT oid, CASE WHEN amount > 8 THEN 1 ELSE 0 END FROM ord"),
    "avg-without-conditions": (
        lambda m, c, o, p: m.select(o.oid, m.select(agg.avg(o.amount))),
        "SELECT oid, CAST(amount AS DOUBLE) FROM ord"),
    "sum-over-two-outer-variables": (
        lambda m, c, o, p: m.where(o.customer == c).select(
            o.oid, m.where(o.amount > 0).select(agg.sum(o.amount + c.score))),
        "SELECT o.oid, CASE WHEN o.amount > 0 THEN o.amount + cu.score END FROM ord o "
        "JOIN customer cu ON cu.cid = o.customer_id"),
    "sum-over-a-traversal-the-outer-row-also-reads": (
        lambda m, c, o, p: m.select(o.oid, o.customer.score, m.where(o.amount > 0).select(agg.sum(o.customer.score))),
        "SELECT o.oid, cu.score, CASE WHEN o.amount > 0 THEN cu.score END FROM ord o "
        "JOIN customer cu ON cu.cid = o.customer_id"),
    "max-over-the-outer-variable-beside-a-variable-of-its-own": (
        lambda m, c, o, p: m.select(c.cid, m.where(o.customer == c).select(agg.max(c.score))),
        "SELECT cu.cid, CASE WHEN cu.cid IN (SELECT customer_id FROM ord) THEN cu.score END FROM customer cu"),
    "min-over-a-grouped-variable-in-a-condition-on-groups": (
        lambda m, c, o, p: m.where(o.customer == c, agg.sum(o.amount).per(c) > m.where(c.score > 0).select(
            agg.min(c.score))).select(c.cid),
        "SELECT o.customer_id FROM ord o JOIN customer cu ON cu.cid = o.customer_id GROUP BY o.customer_id, "
        "cu.score HAVING sum(o.amount) > cu.score"),
    "max-over-a-grouped-variable-selected-beside-a-per-group-sum": (
        lambda m, c, o, p: m.where(o.customer == c).select(
            c.cid, agg.sum(o.amount).per(c), m.where(c.score > 3).select(agg.max(c.score))),
        "SELECT cu.cid, sum(o.amount), CASE WHEN cu.score > 3 THEN cu.score END FROM ord o "
        "JOIN customer cu ON cu.cid = o.customer_id GROUP BY cu.cid, cu.score"),
}


@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer-on", "optimizer-off"])
@pytest.mark.parametrize("question, sql", list(GROUPED.values()) + list(OUTER_ONLY.values()),
                         ids=list(GROUPED) + list(OUTER_ONLY))
def test_answer_matches_hand_written_sql(shop, question, sql, optimizer):
    m, Customer, Order, Product = shop
    saved = getattr(m, "use_query_optimizer", True)
    m.use_query_optimizer = optimizer
    try:
        query = question(m, Customer.ref(), Order.ref(), Product.ref())
        want = rows(m.con.execute(sql).df())
        assert want
        assert rows(query.to_df()) == want, query.to_sql()
        # The SQL shown for the query answers the same on the connection.
        assert rows(m.con.execute(query.to_sql()).df()) == want
    finally:
        m.use_query_optimizer = saved


def test_a_parameter_inside_and_outside_the_embedded_query(shop):
    m, Customer, Order, Product = shop
    p = Product.ref()
    lo = Parameter("lo")
    query = m.where(p.price > lo, p.price >= m.where(p.price > lo).select(agg.min(p.price))).select(p.pid)
    for value in (0, 6):
        want = rows(m.con.execute("SELECT pid FROM product WHERE price > $lo", {"lo": value}).df())
        assert rows(query.to_df(params={"lo": value})) == want
        assert rows(m.con.execute(query.to_sql(), {"lo": value}).df()) == want


def test_a_rule_whose_condition_aggregates_the_outer_row(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("outer_row_rule")
    Product = m.Concept("Product", identify_by={"pid": Integer})
    m.Property(f"{Product} has {Integer:price}")
    m.Property(f"{Product} has {Integer:kept}")
    p = Product.ref()
    m.where(p.price > 0, p.price >= m.where(p.price > 0).select(agg.min(p.price))).define(p.kept(p.price))
    m.define(Product.new(pid=1, price=5), Product.new(pid=2, price=0), Product.new(pid=3, price=9),
             Product.new(pid=4))
    try:
        want = rows(m.con.execute("SELECT pid, CASE WHEN price > 0 THEN price END FROM product").df())
        assert rows(m.select(p.pid, p.kept).to_df()) == want
        # A write through the connection, then the next query: the rule follows.
        m.con.execute("UPDATE product SET price = 7 WHERE pid = 2")
        want = rows(m.con.execute("SELECT pid, CASE WHEN price > 0 THEN price END FROM product").df())
        assert rows(m.select(p.pid, p.kept).to_df()) == want
    finally:
        m.con.close()
