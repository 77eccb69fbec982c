"""A value variable equated with an aggregate (``x == sum(o.amount).per(c)``) stands for the aggregate
written where x is read (selected, compared, under a negation, in a rule's body): per() keys make it the value
of the row's group, and a row whose group has no value has no x. Selected beside the group's keys it answers
one row per group, as the aggregate selected in its place does; compared alone it keeps each row of a group
that passes. Without keys it is the total over all rows.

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
                 f"SELECT DISTINCT cid, v FROM ({_groups('sum(amount)')}) WHERE v IS NOT NULL",
                 id="sum-per-customer-selected"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, agg.max(o.amount).per(c.cid) == x).select(o.oid, x),
                 f"SELECT oid, v FROM ({_groups('max(amount)')}) WHERE v IS NOT NULL",
                 id="max-per-the-key-on-the-right"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.sum(o.amount).per(c), x > 10).select(o.oid),
                 f"SELECT oid FROM ({_groups('sum(amount)')}) WHERE v > 10", id="compared-unselected"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.count(o).per(c), ~(x < 2)).select(c.cid, x),
                 f"SELECT DISTINCT cid, v FROM ({_groups('count(*)')}) WHERE NOT (v < 2)", id="a-count-under-a-negation"),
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


# Without select items a query's answer is one row per binding of its variables: each order of a customer
# whose group's value passes the conditions on x. A total over those rows counts them once each.
# (the query of m, c, o and x without items; hand SQL of its rows, read through _groups)
UNSELECTED = [
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.sum(o.amount).per(c), x > 10),
                 ("sum(amount)", "v > 10"), id="sum-per-customer"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, agg.count(o).per(c.cid) == x, x >= 2),
                 ("count(*)", "v >= 2"), id="count-per-the-key-on-the-right"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.max(o.amount).per(c), x > 5, x < 40),
                 ("max(amount)", "v > 5 AND v < 40"), id="max-between-two-bounds"),
    pytest.param(lambda m, c, o, x: m.where(x == agg.min(o.amount).per(c), ~(x < 10), o.customer == c),
                 ("min(amount)", "NOT (v < 10)"), id="min-under-a-negation-bound-before-the-join"),
    pytest.param(lambda m, c, o, x: m.where(o.customer == c, x == agg.sum(o.amount).per(c)),
                 ("sum(amount)", "v IS NOT NULL"), id="bound-and-nothing-else"),
]


@pytest.mark.parametrize("question, groups", UNSELECTED)
@pytest.mark.parametrize("answer", ["rows", "count", "sum"])
def test_a_query_without_items_over_a_value_bound_to_an_aggregate(shop, question, groups, answer):
    m, Customer, Order = shop
    aggregate, condition = groups

    def asked():
        c, o, x = Customer.ref(), Order.ref(), Integer.ref()
        query = question(m, c, o, x)
        return query if answer == "rows" else query.select(agg.count(o) if answer == "count" else agg.sum(o.amount))

    total = {"rows": "count(*)", "count": "count(*)", "sum": "sum(o.amount)"}[answer]
    sql = f"SELECT {total} FROM ({_groups(aggregate)}) g JOIN ord o USING (oid) WHERE {condition}"
    for write in (None, "UPDATE ord SET amount = 40 WHERE oid = 3", "UPDATE ord SET customer_id = 1 WHERE oid = 4"):
        if write is not None:
            m.con.execute(write)
        want = m.con.execute(sql).fetchone()[0]
        df = asked().to_df()
        if answer == "rows":
            assert (len(df), list(df.columns)) == (want, [])
        else:
            assert rows(df) == rows(m.con.execute(f"SELECT {want} AS v").df())


# An aggregate's own filters pick the group's rows it ranges over; the query's rows stay every order of the
# group, one per group where x is selected beside the group's key: (the query of m, the concepts C and O and x;
# the hand SQL's columns, aggregate and condition on its rows)
FILTERED = [
    pytest.param(lambda m, C, O, x: (lambda c, o: m.where(o.customer == c, x == agg.count(o).where(o.amount > 10)
                                                          .per(c)).select(c.cid, x))(C.ref(), O.ref()),
                 "DISTINCT cid, v", "count(*) FILTER (WHERE amount > 10)", "TRUE", id="count-of-the-orders-over-10"),
    pytest.param(lambda m, C, O, x: (lambda c, o: m.where(o.customer == c, agg.count(o).where(o.amount > 10)
                                                          .per(c.cid) == x).select(c.cid, x))(C.ref(), O.ref()),
                 "DISTINCT cid, v", "count(*) FILTER (WHERE amount > 10)", "TRUE", id="per-the-key-on-the-right"),
    pytest.param(lambda m, C, O, x: m.where(O.customer == C, x == agg.count(O).where(O.amount > 10).per(C))
                 .select(C.cid, x), "DISTINCT cid, v", "count(*) FILTER (WHERE amount > 10)", "TRUE",
                 id="the-concepts-themselves"),
    pytest.param(lambda m, C, O, x: (lambda c, o: m.where(o.customer == c, x == agg.sum(o.amount).where(o.amount > 10)
                                                          .per(c)).select(c.cid, x))(C.ref(), O.ref()),
                 "DISTINCT cid, v", "sum(amount) FILTER (WHERE amount > 10)", "v IS NOT NULL",
                 id="a-sum-over-none-has-no-value"),
    pytest.param(lambda m, C, O, x: (lambda c, o: m.where(o.customer == c, x == agg.max(o.amount).where(
                     o.amount < 20, o.oid != 3).per(c), x > 1).select(o.oid, x))(C.ref(), O.ref()),
                 "oid, v", "max(amount) FILTER (WHERE amount < 20 AND oid <> 3)", "v > 1", id="max-under-two-filters-compared"),
    pytest.param(lambda m, C, O, x: (lambda c, o: m.where(o.customer == c, x == agg.min(o.amount).where(o.amount >= 10)
                                                          .per(c), ~(x > 10)).select(c.cid, o.oid))(C.ref(), O.ref()),
                 "cid, oid", "min(amount) FILTER (WHERE amount >= 10)", "NOT (v > 10)", id="min-under-a-negation"),
]


@pytest.mark.parametrize("question, columns, aggregate, condition", FILTERED)
def test_a_value_equated_with_a_filtered_aggregate_is_its_group_s_filtered_value(shop, question, columns, aggregate,
                                                                                condition):
    m, Customer, Order = shop
    for write in (None, "UPDATE ord SET amount = 40 WHERE oid = 3", "UPDATE ord SET amount = 1 WHERE oid = 2"):
        if write is not None:
            m.con.execute(write)
        asked = question(m, Customer, Order, Integer.ref())
        sql = f"SELECT {columns} FROM ({_groups(aggregate)}) WHERE {condition}"
        want = rows(m.con.execute(sql).df())
        assert rows(asked.to_df()) == want
        assert rows(m.con.execute(asked.to_sql()).df()) == want


def test_a_value_equated_with_a_filtered_aggregate_is_the_select_form_s_group_value(shop):
    # Selected beside the group's keys, the filtered count is the one select(c.cid, count(...).per(c)) gives, in
    # the same rows: a customer whose orders none pass counts 0, one without orders has no row in either.
    m, Customer, Order = shop
    c, o, x = Customer.ref(), Order.ref(), Integer.ref()
    bound = m.where(o.customer == c, x == agg.count(o).where(o.amount > 10).per(c)).select(c.cid, x).to_df()
    selected = m.where(o.customer == c).select(c.cid, agg.count(o).where(o.amount > 10).per(c)).to_df()
    assert rows(bound) == rows(selected) == [(1, 1), (2, 0)]


@pytest.mark.parametrize("per", ["concept", "key"])
def test_a_rule_s_body_binding_a_value_to_a_filtered_aggregate_derives_it(shop, per):
    m, Customer, Order = shop
    c, o, x = Customer.ref(), Order.ref(), Integer.ref()
    counted = agg.count(o).where(o.amount > 10)
    m.where(o.customer == c, x == (counted.per(c) if per == "concept" else counted.per(c.cid))).define(c.derived(x))
    sql = f"SELECT DISTINCT cid, v FROM ({_groups('count(*) FILTER (WHERE amount > 10)')})"
    for write in (None, "UPDATE ord SET amount = 40 WHERE oid = 3", "DELETE FROM ord WHERE oid = 2"):
        if write is not None:
            m.con.execute(write)
        r = Customer.ref()
        assert rows(m.where(r.derived).select(r.cid, r.derived).to_df()) == rows(m.con.execute(sql).df())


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
