"""Embedded queries in every place a user writes one, against hand-written SQL over the model's tables:
a query selected as a value (correlated with the outer row through the variables it shares), an
aggregate over an embedded query selected beside the outer row's values (its own sub-query), a negated
query inside ``|`` arms and other negations, a query
used as a filter over a traversal or a per-key aggregate, a query compared on either side, an aggregate
over an embedded query, membership in a query (``isin`` / ``not_in``), an existence test correlated
through a value the outer row lacks, and embedded queries whose own conditions hold a negation or an arm
over variables of their own.

Customers 5 and 7 have no age, customer 7 no city and no orders; order 5 has no priority and no lines.
Each question must give the hand SQL's multiset of rows through ``to_df()`` and through the SQL that
``to_sql()`` shows, with the optimizer on and off."""

import re
import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import distinct, not_, union
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m, concepts = _shop("embedded_queries")
    yield m, concepts
    m.con.close()


def _shop(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    City = m.Concept("City", identify_by={"id": Integer})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Ord", identify_by={"id": Integer})
    Line = m.Concept("Line", identify_by={"id": Integer})
    m.Property(f"{City} has {Integer:pop}")
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {Integer:age}")
    m.Property(f"{Customer} lives in {City:city}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Line} has {Integer:qty}")
    m.Property(f"{Line} of {Order:order}")
    m.define(City.new(id=10, pop=500), City.new(id=11, pop=50))
    m.define(Customer.new(id=1, name="ann", age=30, city=City.lookup(id=10)),
             Customer.new(id=5, name="ann", city=City.lookup(id=11)),
             Customer.new(id=2, name="bob", age=40, city=City.lookup(id=10)),
             Customer.new(id=7, name="cy"))
    for oid, prio, cust in [(1, "A", 1), (2, "A", 1), (3, "B", 1), (4, "B", 2)]:
        m.define(Order.new(id=oid, prio=prio, customer=Customer.lookup(id=cust)))
    m.define(Order.new(id=5, customer=Customer.lookup(id=5)))
    for lid, oid, qty in [(1, 1, 1), (2, 1, 3), (3, 2, 10), (4, 3, 20), (5, 3, 2), (6, 4, 7)]:
        m.define(Line.new(id=lid, qty=qty, order=Order.lookup(id=oid)))
    return m, {"City": City, "Customer": Customer, "Order": Order, "Line": Line}


def _refs(c, *names):
    return [c[n].ref() for n in names]


# --- a query selected as a value ------------------------------------------------------------------------

def _orders_per_customer(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.select(cu.id, m.where(o.customer == cu).select(agg.count(o)))


def _largest_line_per_customer(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.where(cu.name == "ann").select(cu.id, m.where(o.customer == cu, l.order == o).select(agg.max(l.qty)))


def _line_total_per_customer_through_a_traversal(m, c):
    cu, l = _refs(c, "Customer", "Line")
    return m.select(cu.id, m.where(l.order.customer == cu).select(agg.sum(l.qty).alias("total")))


def _customers_of_the_same_age(m, c):
    cu, other = _refs(c, "Customer", "Customer")
    return m.select(cu.id, m.where(other.age == cu.age).select(agg.count(other)))


def _share_of_all_lines(m, c):
    o, l, l2 = _refs(c, "Order", "Line", "Line")
    return m.where(l.order == o).select(
        o.id, agg.sum(l.qty).per(o), m.select(agg.sum(l2.qty).alias("all_lines")))


def _neighbours_in_an_optional_city(m, c):
    cu, other = _refs(c, "Customer", "Customer")
    city = c["City"].ref().optional()
    return m.where(cu.city == city).select(cu.id, m.where(other.city == city).select(agg.count(other).alias("n")))


SELECTED = [
    pytest.param(_orders_per_customer,
                 "SELECT cu.id, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id) FROM customer cu",
                 ["id", "count(Ord)"], id="count-correlated-per-row"),
    pytest.param(_largest_line_per_customer,
                 "SELECT cu.id, (SELECT max(l.qty) FROM ord o JOIN line l ON l.order_id = o.id "
                 "WHERE o.customer_id = cu.id) FROM customer cu WHERE cu.name = 'ann'",
                 ["id", "max(Line.qty)"], id="max-over-two-variables-null-where-none"),
    pytest.param(_line_total_per_customer_through_a_traversal,
                 "SELECT cu.id, (SELECT sum(l.qty) FROM line l JOIN ord o ON o.id = l.order_id "
                 "WHERE o.customer_id = cu.id) FROM customer cu",
                 ["id", "total"], id="sum-through-a-traversal-named-by-its-alias"),
    pytest.param(_customers_of_the_same_age,
                 "SELECT cu.id, (SELECT count(*) FROM customer x WHERE x.age = cu.age) FROM customer cu",
                 ["id", "count(Customer)"], id="count-over-a-missing-value-is-zero"),
    pytest.param(_share_of_all_lines,
                 "SELECT o.id, sum(l.qty), (SELECT sum(qty) FROM line) FROM ord o JOIN line l ON l.order_id = o.id "
                 "GROUP BY o.id",
                 ["id", "sum(Line.qty)", "all_lines"], id="uncorrelated-total-beside-a-per-group-sum"),
    pytest.param(_neighbours_in_an_optional_city,
                 "SELECT cu.id, (SELECT count(*) FROM customer x WHERE x.city_id = ci.id) FROM customer cu "
                 "LEFT JOIN city ci ON ci.id = cu.city_id", ["id", "n"], id="correlated-with-an-optional-variable"),
]


# --- an aggregate over an embedded query, selected: one value per outer row -----------------------------

def _latest_order_per_customer(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.select(cu.id, agg.max(m.where(o.customer == cu).select(o.id)))


def _all_lines_beside_each_customer(m, c):
    cu, l = _refs(c, "Customer", "Line")
    return m.select(cu.id, agg.sum(m.select(l.qty)))


def _largest_order_total_per_customer(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.select(cu.id, agg.max(m.where(l.order == o, o.customer == cu).select(agg.sum(l.qty).per(o))))


def _line_total_through_a_traversal(m, c):
    cu, l = _refs(c, "Customer", "Line")
    return m.select(cu.name, agg.sum(m.where(l.order.customer == cu).select(l.qty)))


def _neighbours_counted_in_an_optional_city(m, c):
    cu, other = _refs(c, "Customer", "Customer")
    city = c["City"].ref().optional()
    return m.where(cu.city == city).select(cu.id, agg.count(m.where(other.city == city).select(other.id)))


def _mean_age_of_namesakes(m, c):
    cu, other = _refs(c, "Customer", "Customer")
    return m.select(cu.id, agg.avg(m.where(other.name == cu.name).select(other.age)))


def _orders_counted_beside_the_largest_line(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.where(o.customer == cu).select(cu.id, agg.count(o).per(cu), agg.max(m.select(l.qty)))


def _years_below_the_oldest(m, c):
    cu, other = _refs(c, "Customer", "Customer")
    return m.where(cu.age > 1).select(cu.id, agg.max(m.select(other.age)) - cu.age)


def _rows_of_a_two_column_query(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.select(cu.id, agg.count(m.where(o.customer == cu).select(o.id, o.prio)))


def _rows_of_a_two_column_set_operation(m, c):
    o, o2 = _refs(c, "Order", "Order")
    return m.select(agg.count(union(m.where(o.prio == "A").select(o.id, o.prio),
                                    m.where(o2.id >= 4).select(o2.id, o2.prio))))


def _rows_of_a_two_column_set_operation_beside(correlated, filtered):
    """count(<union of two-column queries>) beside each customer's values: a total of the union's rows, the same
    on every row, or (correlated through the customer) the customer's own count."""
    def build(m, c):
        cu, o, o2 = _refs(c, "Customer", "Order", "Order")
        first = m.where(o.customer == cu).select(o.id, o.prio) if correlated else m.where(o.prio == "A").select(o.id, o.prio)
        counted = agg.count(union(first, m.where(o2.id >= 4).select(o2.id, o2.prio)))
        return m.where(cu.age > 1).select(cu.id, cu.name, counted) if filtered else m.select(cu.id, counted)
    return build


def _customers_below_the_rows_of_a_set_operation(m, c):
    cu, o, o2 = _refs(c, "Customer", "Order", "Order")
    counted = agg.count(union(m.where(o.prio == "B").select(o.id, o.prio), m.where(o2.id == 1).select(o2.id, o2.prio)))
    return m.where(cu.id < counted).select(cu.id)


def _first_priority_of_a_set_operation(m, c):
    cu, o, o2 = _refs(c, "Customer", "Order", "Order")
    return m.select(cu.id, agg.min(union(m.where(o.customer == cu).select(o.prio),
                                         m.where(o2.id == 4).select(o2.prio))))


def _younger_customers_total_age(m, c):
    cu, other = _refs(c, "Customer", "Customer")
    return m.select(cu.id, agg.sum(m.where(other.age < cu.age).select(other.age)).alias("younger"))


SELECTED_AGGREGATES = [
    pytest.param(_latest_order_per_customer,
                 "SELECT cu.id, (SELECT max(o.id) FROM ord o WHERE o.customer_id = cu.id) FROM customer cu",
                 ["id", "max(Ord.id)"], id="max-correlated-null-where-none"),
    pytest.param(_all_lines_beside_each_customer,
                 "SELECT cu.id, (SELECT sum(qty) FROM line) FROM customer cu", ["id", "sum(Line.qty)"],
                 id="sum-uncorrelated-on-every-row"),
    pytest.param(_largest_order_total_per_customer,
                 "SELECT cu.id, (SELECT max(s) FROM (SELECT sum(l.qty) AS s FROM line l JOIN ord o ON o.id = "
                 "l.order_id WHERE o.customer_id = cu.id GROUP BY o.id)) FROM customer cu",
                 ["id", "max(sum(Line.qty))"], id="max-of-per-group-sums-correlated"),
    pytest.param(_line_total_through_a_traversal,
                 "SELECT cu.name, (SELECT sum(l.qty) FROM line l JOIN ord o ON o.id = l.order_id "
                 "WHERE o.customer_id = cu.id) FROM customer cu", ["name", "sum(Line.qty)"],
                 id="sum-through-a-traversal-one-row-per-customer"),
    pytest.param(_neighbours_counted_in_an_optional_city,
                 "SELECT cu.id, (SELECT count(*) FROM customer x WHERE x.city_id = ci.id) FROM customer cu "
                 "LEFT JOIN city ci ON ci.id = cu.city_id", ["id", "count(Customer.id)"],
                 id="count-correlated-with-an-optional-variable"),
    pytest.param(_mean_age_of_namesakes,
                 "SELECT cu.id, (SELECT avg(x.age) FROM customer x WHERE x.name = cu.name) FROM customer cu",
                 ["id", "avg(Customer.age)"], id="avg-over-missing-values"),
    pytest.param(_orders_counted_beside_the_largest_line,
                 "SELECT cu.id, count(*), (SELECT max(qty) FROM line) FROM customer cu JOIN ord o "
                 "ON o.customer_id = cu.id GROUP BY cu.id", ["id", "count(Ord.id)", "max(Line.qty)"],
                 id="beside-a-per-group-count"),
    pytest.param(_years_below_the_oldest,
                 "SELECT cu.id, (SELECT max(age) FROM customer) - cu.age FROM customer cu WHERE cu.age > 1",
                 None, id="in-arithmetic-with-the-outer-row"),
    pytest.param(_rows_of_a_two_column_query,
                 "SELECT cu.id, (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id) FROM customer cu",
                 ["id", "count"], id="count-of-a-two-column-query-counts-its-rows"),
    pytest.param(_rows_of_a_two_column_set_operation,
                 "SELECT count(*) FROM (SELECT id, prio FROM ord WHERE prio = 'A' UNION SELECT id, prio FROM ord "
                 "WHERE id >= 4)", ["count"], id="count-of-a-two-column-set-operation-counts-its-rows"),
    pytest.param(_rows_of_a_two_column_set_operation_beside(False, False),
                 "SELECT cu.id, (SELECT count(*) FROM (SELECT id, prio FROM ord WHERE prio = 'A' UNION SELECT id, prio "
                 "FROM ord WHERE id >= 4)) FROM customer cu", ["id", "count"],
                 id="count-of-a-two-column-set-operation-beside-the-outer-row"),
    pytest.param(_rows_of_a_two_column_set_operation_beside(False, True),
                 "SELECT cu.id, cu.name, (SELECT count(*) FROM (SELECT id, prio FROM ord WHERE prio = 'A' UNION SELECT "
                 "id, prio FROM ord WHERE id >= 4)) FROM customer cu WHERE cu.age > 1", ["id", "name", "count"],
                 id="count-of-a-two-column-set-operation-beside-filtered-outer-rows"),
    pytest.param(_rows_of_a_two_column_set_operation_beside(True, False),
                 "SELECT cu.id, (SELECT count(*) FROM (SELECT id, prio FROM ord WHERE customer_id = cu.id "
                 "UNION SELECT id, prio FROM ord WHERE id >= 4)) FROM customer cu", ["id", "count"],
                 id="count-of-a-correlated-two-column-set-operation-counts-its-rows"),
    pytest.param(_customers_below_the_rows_of_a_set_operation,
                 "SELECT id FROM customer WHERE id < (SELECT count(*) FROM (SELECT id, prio FROM ord WHERE prio = 'B' "
                 "UNION SELECT id, prio FROM ord WHERE id = 1))", ["id"],
                 id="compared-with-the-count-of-a-two-column-set-operation"),
    pytest.param(_first_priority_of_a_set_operation,
                 "SELECT cu.id, (SELECT min(p) FROM (SELECT prio AS p FROM ord WHERE customer_id = cu.id "
                 "UNION SELECT prio FROM ord WHERE id = 4)) FROM customer cu", ["id", "min(Ord.prio)"],
                 id="min-over-a-correlated-set-operation"),
    pytest.param(_younger_customers_total_age,
                 "SELECT cu.id, (SELECT sum(x.age) FROM customer x WHERE x.age < cu.age) FROM customer cu",
                 ["id", "younger"], id="correlated-by-a-comparison-named-by-its-alias"),
]


# --- a query used as a filter ---------------------------------------------------------------------------

def _orders_of_customers_over_35(m, c):
    o, = _refs(c, "Order")
    return m.where(m.where(o.customer.age > 35)).select(o.id)


def _lines_of_customers_under_35(m, c):
    l, = _refs(c, "Line")
    return m.where(l.qty > 1, m.where(l.order.customer.age < 35)).select(l.id)


def _orders_of_customers_not_30(m, c):
    o, = _refs(c, "Order")
    return m.where(m.where(o.customer.age != 30, o.prio == "B")).select(o.id)


def _orders_in_a_small_city(m, c):
    o, = _refs(c, "Order")
    return m.where(m.where(o.customer.city.pop < 100)).select(o.id)


def _big_orders(m, c):
    o, l, l2 = _refs(c, "Order", "Line", "Line")
    return m.where(l.order == o, m.where(l2.order == o, agg.sum(l2.qty).per(o) > 15)).select(
        o.id, agg.sum(l.qty).per(o))


def _big_orders_with_their_customer(m, c):
    cu, o, l, l2 = _refs(c, "Customer", "Order", "Line", "Line")
    return m.where(o.customer == cu, l.order == o, m.where(l2.order == o, agg.sum(l2.qty).per(o) > 5)).select(
        cu.id, o.id, agg.sum(l.qty).per(o, cu.id))


def _customers_with_a_b_order(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(m.where(o.customer == cu, o.prio == "B")).select(cu.id)


BIG = "SELECT order_id FROM line GROUP BY order_id HAVING sum(qty) > {n}"

FILTERS = [
    pytest.param(_orders_of_customers_over_35,
                 "SELECT o.id FROM ord o JOIN customer cu ON cu.id = o.customer_id WHERE cu.age > 35",
                 id="traversal-exists-not-for-every"),
    pytest.param(_lines_of_customers_under_35,
                 "SELECT l.id FROM line l JOIN ord o ON o.id = l.order_id JOIN customer cu ON cu.id = o.customer_id "
                 "WHERE l.qty > 1 AND cu.age < 35", id="two-hop-traversal-beside-an-outer-filter"),
    pytest.param(_orders_of_customers_not_30,
                 "SELECT o.id FROM ord o JOIN customer cu ON cu.id = o.customer_id WHERE cu.age <> 30 AND o.prio = 'B'",
                 id="traversal-inequality-drops-missing-values"),
    pytest.param(_orders_in_a_small_city,
                 "SELECT o.id FROM ord o JOIN customer cu ON cu.id = o.customer_id JOIN city ci ON ci.id = cu.city_id "
                 "WHERE ci.pop < 100", id="traversal-through-a-customer-without-a-city"),
    pytest.param(_customers_with_a_b_order,
                 "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord WHERE prio = 'B')",
                 id="without-a-traversal-a-missing-priority-never-matches"),
    pytest.param(_big_orders,
                 f"SELECT l.order_id, sum(l.qty) FROM line l WHERE l.order_id IN ({BIG.format(n=15)}) GROUP BY l.order_id",
                 id="per-key-aggregate-does-not-repeat-the-outer-rows"),
    pytest.param(_big_orders_with_their_customer,
                 "SELECT o.customer_id, o.id, sum(l.qty) FROM ord o JOIN line l ON l.order_id = o.id "
                 f"WHERE o.id IN ({BIG.format(n=5)}) GROUP BY o.customer_id, o.id",
                 id="per-key-aggregate-beside-another-variable"),
]


# --- a query compared on either side, and aggregates over an embedded query ----------------------------

def _compared(op, left_query):
    def build(m, c):
        cu, other = _refs(c, "Customer", "Customer")
        oldest = m.select(agg.max(other.age))
        cond = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
                ">=": lambda a, b: a >= b}[op]
        return m.where(cond(oldest, cu.age) if left_query else cond(cu.age, oldest)).select(cu.id)
    return build


def _compared_through_a_traversal(left_query):
    def build(m, c):
        o, other = _refs(c, "Order", "Customer")
        oldest = m.select(agg.max(other.age))
        return m.where((oldest == o.customer.age) if left_query else (o.customer.age == oldest)).select(o.id)
    return build


def _compared_with_a_literal(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(m.where(o.customer == cu).select(agg.count(o)) == 1).select(cu.id)


def _order_with_the_largest_total(m, c):
    o, l, o2, l2 = _refs(c, "Order", "Line", "Order", "Line")
    best = agg.max(m.where(l2.order == o2).select(agg.sum(l2.qty).per(o2)))
    return m.where(l.order == o, agg.sum(l.qty).per(o) == best).select(o.id, agg.sum(l.qty).per(o))


def _largest_total(m, c):
    o2, l2 = _refs(c, "Order", "Line")
    return m.select(agg.max(m.where(l2.order == o2).select(agg.sum(l2.qty).per(o2))).alias("best"))


def _customers_with_fewer_orders_than_the_mean(m, c):
    cu, o, o2 = _refs(c, "Customer", "Order", "Order")
    mean = agg.avg(m.where(o2.customer == cu).select(o2.id))
    return m.where(o.customer == cu, o.id < mean).select(o.id)


def _customers_with_more_orders_than_lines_over_5(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    big_lines = m.where(l.qty > 5).select(l.id, l.qty)
    return m.where(m.where(o.customer == cu).select(agg.count(o)) >= agg.count(big_lines) - 2).select(cu.id)


def _orders_of(m, c, cu, *conditions):
    o, = _refs(c, "Order")
    return m.where(o.customer == cu, *[condition(o) for condition in conditions]).select(agg.count(o))


def _more_orders_than_b_orders(m, c):
    cu, = _refs(c, "Customer")
    return m.where(_orders_of(m, c, cu) > _orders_of(m, c, cu, lambda o: o.prio == "B")).select(cu.id)


def _no_more_orders_than_a_orders(m, c):
    cu, = _refs(c, "Customer")
    return m.where(_orders_of(m, c, cu) <= _orders_of(m, c, cu, lambda o: o.prio == "A")).select(cu.id)


def _twice_the_orders_against_the_a_orders(m, c):
    cu, = _refs(c, "Customer")
    return m.where(2 * _orders_of(m, c, cu) >= _orders_of(m, c, cu, lambda o: o.prio == "A") + 3).select(cu.id)


def _orders_scored_against_the_a_orders(m, c):
    cu, = _refs(c, "Customer")
    return m.select(cu.id, (_orders_of(m, c, cu) * 10 - _orders_of(m, c, cu, lambda o: o.prio == "A")).alias("score"))


def _years_to_a_hundred_and_half_the_oldest(m, c):
    cu, other, again = _refs(c, "Customer", "Customer", "Customer")
    return m.where(cu.age > 1).select(cu.id, 100 - m.select(agg.max(other.age)), m.select(agg.max(again.age)) / 2)


ORDERS_OF = "(SELECT count(*) FROM ord o WHERE o.customer_id = cu.id{})"
ALL_ORDERS, A_ORDERS, B_ORDERS = (ORDERS_OF.format(c) for c in ("", " AND o.prio = 'A'", " AND o.prio = 'B'"))
TOTALS = "SELECT sum(qty) AS t FROM line GROUP BY order_id"
SQL_OP = {"==": "=", "!=": "<>", "<": "<", ">=": ">="}
FLIPPED = {"==": "=", "!=": "<>", "<": ">", ">=": "<="}

COMPARED = [
    pytest.param(_compared(op, left), "SELECT id FROM customer WHERE (SELECT max(age) FROM customer) "
                 f"{SQL_OP[op] if left else FLIPPED[op]} age", id=f"query-{'left' if left else 'right'}-of-{op}")
    for op in ("==", "!=", "<", ">=") for left in (True, False)
] + [
    pytest.param(_compared_through_a_traversal(left), "SELECT o.id FROM ord o JOIN customer cu ON cu.id = o.customer_id "
                 "WHERE cu.age = (SELECT max(age) FROM customer)",
                 id=f"query-{'left' if left else 'right'}-of-a-traversal")
    for left in (True, False)
] + [
    pytest.param(_compared_with_a_literal,
                 "SELECT cu.id FROM customer cu WHERE (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id) = 1",
                 id="correlated-query-left-of-a-literal"),
    pytest.param(_order_with_the_largest_total,
                 f"SELECT order_id, sum(qty) FROM line GROUP BY order_id HAVING sum(qty) = (SELECT max(t) FROM ({TOTALS}))",
                 id="max-over-an-embedded-query-in-a-filter"),
    pytest.param(_largest_total, f"SELECT max(t) FROM ({TOTALS})", id="max-over-an-embedded-query-selected"),
    pytest.param(_customers_with_fewer_orders_than_the_mean,
                 "SELECT o.id FROM ord o WHERE o.id < (SELECT avg(o2.id) FROM ord o2 WHERE o2.customer_id = o.customer_id)",
                 id="avg-over-a-correlated-embedded-query"),
    pytest.param(_customers_with_more_orders_than_lines_over_5,
                 "SELECT cu.id FROM customer cu WHERE (SELECT count(*) FROM ord o WHERE o.customer_id = cu.id) >= "
                 "(SELECT count(*) FROM line WHERE qty > 5) - 2", id="count-of-a-two-column-query-in-arithmetic"),
    # Queries on both sides of a comparison, and in arithmetic with numbers, each standing for its value.
    pytest.param(_more_orders_than_b_orders,
                 f"SELECT cu.id FROM customer cu WHERE {ALL_ORDERS} > {B_ORDERS}",
                 id="query-greater-than-a-query"),
    pytest.param(_no_more_orders_than_a_orders,
                 f"SELECT cu.id FROM customer cu WHERE {ALL_ORDERS} <= {A_ORDERS}",
                 id="query-at-most-another-query"),
    pytest.param(_twice_the_orders_against_the_a_orders,
                 f"SELECT cu.id FROM customer cu WHERE 2 * {ALL_ORDERS} >= "
                 f"{A_ORDERS} + 3", id="number-times-a-query-against-a-query-plus-a-number"),
    pytest.param(_orders_scored_against_the_a_orders,
                 f"SELECT cu.id, {ALL_ORDERS} * 10 - {A_ORDERS} FROM customer cu",
                 id="query-times-a-number-minus-a-query-selected"),
    pytest.param(_years_to_a_hundred_and_half_the_oldest,
                 "SELECT cu.id, 100 - (SELECT max(age) FROM customer), (SELECT max(age) FROM customer) / 2 "
                 "FROM customer cu WHERE cu.age > 1", id="number-minus-a-query-and-a-query-divided-selected"),
]


# --- membership in a query ------------------------------------------------------------------------------

def _ages_of(m, c, cu2):
    return m.where(cu2.name == "ann").select(cu2.age)


def _member(negate, inner):
    def build(m, c):
        cu, other = _refs(c, "Customer", "Customer")
        sub = inner(m, other)
        return m.where(cu.age.not_in(sub) if negate else cu.age.isin(sub)).select(cu.id)
    return build


def _ann_ages(m, other):
    return m.where(other.name == "ann").select(other.age)


def _bob_ages(m, other):
    return m.where(other.name == "bob").select(other.age)


def _customers_with_an_a_order(negate):
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        sub = m.where(o.prio == "A").select(o.customer)
        return m.where(cu.not_in(sub) if negate else cu.isin(sub)).select(cu.id)
    return build


def _orders_in_a_customers_own_set(m, c):
    o, o2 = _refs(c, "Order", "Order")
    return m.where(o.prio.isin(m.where(o2.customer == o.customer, o2.id != o.id).select(o2.prio))).select(o.id)


def _age_in_a_union(m, c):
    cu, a, b = _refs(c, "Customer", "Customer", "Customer")
    return m.where(cu.age.isin(union(m.where(a.name == "bob").select(a.age),
                                     m.where(b.name == "cy").select(b.age)))).select(cu.id)


def _traversal_in_a_query(m, c):
    o, cu = _refs(c, "Order", "Customer")
    return m.where(o.customer.city.pop.isin(m.where(cu.age > 35).select(cu.city.pop))).select(o.id)


def _not_member(inner, wrap):
    def build(m, c):
        cu, other = _refs(c, "Customer", "Customer")
        return m.where(wrap(cu, cu.age.isin(inner(m, other)))).select(cu.id)
    return build


ANN_AGES = "SELECT age FROM customer WHERE name = 'ann'"
MEMBERSHIP = [
    pytest.param(_member(False, _ann_ages), f"SELECT id FROM customer WHERE age IN ({ANN_AGES})",
                 id="isin-a-query-holding-a-missing-value"),
    pytest.param(_member(True, _ann_ages),
                 f"SELECT id FROM customer WHERE age NOT IN (SELECT age FROM ({ANN_AGES}) WHERE age IS NOT NULL)",
                 id="not_in-ignores-a-missing-value-in-the-query"),
    pytest.param(_member(True, _bob_ages), "SELECT id FROM customer WHERE age <> 40",
                 id="not_in-drops-a-missing-value-on-the-left"),
    # Negating isin(<query>) means what not_in(<query>) does: a missing value among the query's values
    # (ann's ages: 30 and one missing) leaves out no row.
    pytest.param(_not_member(_ann_ages, lambda cu, member: not_(member)),
                 "SELECT id FROM customer WHERE age IS NOT NULL AND age <> 30", id="a-negated-isin-of-a-query"),
    pytest.param(_not_member(_ann_ages, lambda cu, member: not_((cu.name == "cy") | member)),
                 "SELECT id FROM customer WHERE name <> 'cy' AND age IS NOT NULL AND age <> 30",
                 id="a-negated-disjunction-holding-isin-of-a-query"),
    pytest.param(_not_member(_ann_ages, lambda cu, member: not_(not_(member))),
                 f"SELECT id FROM customer WHERE age IN ({ANN_AGES})", id="a-doubly-negated-isin-of-a-query"),
    pytest.param(_customers_with_an_a_order(False),
                 "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord WHERE prio = 'A')",
                 id="isin-over-entities"),
    pytest.param(_customers_with_an_a_order(True),
                 "SELECT id FROM customer WHERE id NOT IN (SELECT customer_id FROM ord WHERE prio = 'A')",
                 id="not_in-over-entities"),
    pytest.param(_orders_in_a_customers_own_set,
                 "SELECT o.id FROM ord o WHERE o.prio IN (SELECT o2.prio FROM ord o2 WHERE o2.customer_id = "
                 "o.customer_id AND o2.id <> o.id)", id="isin-a-correlated-query"),
    pytest.param(_age_in_a_union,
                 "SELECT id FROM customer WHERE age IN (SELECT age FROM customer WHERE name IN ('bob', 'cy'))",
                 id="isin-a-set-operation"),
    pytest.param(_traversal_in_a_query,
                 "SELECT o.id FROM ord o JOIN customer cu ON cu.id = o.customer_id JOIN city ci ON ci.id = cu.city_id "
                 "WHERE ci.pop IN (SELECT ci2.pop FROM customer c2 JOIN city ci2 ON ci2.id = c2.city_id WHERE c2.age > 35)",
                 id="traversal-isin-a-query-over-a-traversal"),
]


# --- a negated query inside arms and other negations ----------------------------------------------------

def _without_an_a_order_or_over_35(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(not_(m.where(o.customer == cu, o.prio == "A")) | (cu.age > 35)).select(cu.id)


def _with_an_a_order_as_a_double_negation(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(not_(not_(m.where(o.customer == cu, o.prio == "A")))).select(cu.id)


def _not_over_35_and_without_orders(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(not_(cu.age > 35, not_(m.where(o.customer == cu)))).select(cu.id)


def _ann_without_a_big_line_or_aged_40(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.where((cu.name == "ann") & not_(m.where(o.customer == cu, l.order == o, l.qty > 5))
                   | (cu.age == 40)).select(cu.id)


def _last_order_of_its_customer_or_b(m, c):
    o, o2 = _refs(c, "Order", "Order")
    return m.where(not_(m.where(o2.customer == o.customer, o2.id > o.id)) | (o.prio == "B")).select(o.id)


def _not_over_35_by_a_query_of_no_own_variable_or_cy(m, c):
    cu, = _refs(c, "Customer")
    return m.where(not_(m.where(cu.age > 35)) | (cu.name == "cy")).select(cu.id)


def _neither_over_35_nor_without_orders(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(not_((cu.age > 35) | not_(m.where(o.customer == cu)))).select(cu.id)


def _no_line_over_15_or_over_35(m, c):
    cu, l = _refs(c, "Customer", "Line")
    return m.where(not_(m.where(l.qty > 15)) | (cu.age > 35)).select(cu.id)


def _without_an_order_in_a_big_city(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(not_(m.where(o.customer == cu, o.customer.city.pop > 100))).select(cu.id)


def _without_an_order_in_a_big_city_or_over_35(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(not_(m.where(o.customer == cu, o.customer.city.pop > 100)) | (cu.age > 35)).select(cu.id)


def _orders_without_a_line_of_a_customer_over_35(m, c):
    o, l = _refs(c, "Order", "Line")
    return m.where(not_(m.where(l.order == o, l.order.customer.age > 35))).select(o.id)


def _with_an_order_in_a_big_city(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(m.where(o.customer == cu, o.customer.city.pop > 100)).select(cu.id)


ORDER_IN_A_BIG_CITY = ("SELECT 1 FROM ord o JOIN customer c2 ON c2.id = o.customer_id JOIN city ci ON ci.id = c2.city_id "
                       "WHERE o.customer_id = cu.id AND ci.pop > 100")
NO_ORDER = "NOT EXISTS (SELECT 1 FROM ord o WHERE o.customer_id = cu.id{})"
NO_A_ORDER = NO_ORDER.format(" AND o.prio = 'A'")

NEGATED = [
    pytest.param(_without_an_a_order_or_over_35,
                 f"SELECT id FROM customer cu WHERE {NO_A_ORDER} OR cu.age > 35",
                 id="negated-query-in-an-arm"),
    pytest.param(_with_an_a_order_as_a_double_negation,
                 f"SELECT id FROM customer cu WHERE NOT {NO_A_ORDER}",
                 id="negated-query-under-a-negation"),
    pytest.param(_not_over_35_and_without_orders,
                 f"SELECT id FROM customer cu WHERE NOT (cu.age > 35 AND {NO_ORDER.format('')})",
                 id="negated-query-in-a-negated-conjunction-missing-age-unknown"),
    pytest.param(_ann_without_a_big_line_or_aged_40,
                 "SELECT id FROM customer cu WHERE (cu.name = 'ann' AND NOT EXISTS (SELECT 1 FROM ord o JOIN line l "
                 "ON l.order_id = o.id WHERE o.customer_id = cu.id AND l.qty > 5)) OR cu.age = 40",
                 id="negated-query-of-two-variables-under-and-then-or"),
    pytest.param(_last_order_of_its_customer_or_b,
                 "SELECT id FROM ord o WHERE NOT EXISTS (SELECT 1 FROM ord o2 WHERE o2.customer_id = o.customer_id "
                 "AND o2.id > o.id) OR o.prio = 'B'", id="negated-query-correlated-through-a-key-in-an-arm"),
    pytest.param(_not_over_35_by_a_query_of_no_own_variable_or_cy,
                 "SELECT id FROM customer cu WHERE NOT (cu.age > 35) OR cu.name = 'cy'",
                 id="negated-query-without-own-variables-in-an-arm"),
    pytest.param(_neither_over_35_nor_without_orders,
                 f"SELECT id FROM customer cu WHERE NOT (cu.age > 35 OR {NO_ORDER.format('')})",
                 id="negated-query-in-an-arm-under-a-negation"),
    pytest.param(_no_line_over_15_or_over_35,
                 "SELECT id FROM customer cu WHERE NOT EXISTS (SELECT 1 FROM line WHERE qty > 15) OR cu.age > 35",
                 id="uncorrelated-negated-query-in-an-arm"),
    # A traversal that starts from the query's own variable is read inside the negation with it.
    pytest.param(_without_an_order_in_a_big_city,
                 f"SELECT id FROM customer cu WHERE NOT EXISTS ({ORDER_IN_A_BIG_CITY})",
                 id="negated-query-over-a-traversal-of-its-own-variable"),
    pytest.param(_without_an_order_in_a_big_city_or_over_35,
                 f"SELECT id FROM customer cu WHERE NOT EXISTS ({ORDER_IN_A_BIG_CITY}) OR cu.age > 35",
                 id="negated-query-over-a-traversal-of-its-own-variable-in-an-arm"),
    pytest.param(_orders_without_a_line_of_a_customer_over_35,
                 "SELECT id FROM ord o WHERE NOT EXISTS (SELECT 1 FROM line l JOIN ord o2 ON o2.id = l.order_id "
                 "JOIN customer c ON c.id = o2.customer_id WHERE l.order_id = o.id AND c.age > 35)",
                 id="negated-query-over-a-two-step-traversal-of-its-own-variable"),
    pytest.param(_with_an_order_in_a_big_city,
                 f"SELECT id FROM customer cu WHERE EXISTS ({ORDER_IN_A_BIG_CITY})",
                 id="query-filter-over-a-traversal-of-its-own-variable"),
]


# --- an existence test correlated through a value the outer row lacks ------------------------------------
#
# Customers 5 and 7 have no age and order 5 no priority: their correlated test meets no row, so EXISTS is
# false and NOT EXISTS true for them. The oracles use joins and IN only, never EXISTS.

def _with_a_customer_of_the_same_age(inner_on_left):
    def build(m, c):
        cu, other = _refs(c, "Customer", "Customer")
        same = (other.age == cu.age) if inner_on_left else (cu.age == other.age)
        return m.where(m.where(same)).select(cu.id)
    return build


def _exists_a_customer_of_the_same_age(m, c):
    cu, other = _refs(c, "Customer", "Customer")
    return m.where(agg.exists(other).where(other.age == cu.age)).select(cu.id)


def _orders_sharing_a_priority(negate, inner_on_left):
    def build(m, c):
        o, o2 = _refs(c, "Order", "Order")
        same = (o2.prio == o.prio) if inner_on_left else (o.prio == o2.prio)
        query = m.where(same, o2.id != o.id)
        return m.where(not_(query) if negate else query).select(o.id)
    return build


def _orders_without_another_of_their_priority(m, c):
    o, o2 = _refs(c, "Order", "Order")
    return m.where(agg.not_exists(o2).where(o2.prio == o.prio, o2.id != o.id)).select(o.id)


def _orders_whose_customer_another_reaches_in_age(negate):
    def build(m, c):
        o, other = _refs(c, "Order", "Customer")
        query = m.where(other.age >= o.customer.age, other.id != o.customer.id)
        return m.where(not_(query) if negate else query).select(o.id)
    return build


SAME_AGE = "SELECT cu.id FROM customer cu JOIN customer x ON x.age = cu.age"
SAME_PRIO = "SELECT o.id FROM ord o JOIN ord o2 ON o2.prio = o.prio AND o2.id <> o.id"
AGE_REACHED = "SELECT o.id FROM ord o JOIN customer cu ON cu.id = o.customer_id JOIN customer x ON x.age >= cu.age " \
              "AND x.id <> cu.id"

MISSING_OUTER_VALUE = [
    pytest.param(_with_a_customer_of_the_same_age(True), f"SELECT id FROM customer WHERE id IN ({SAME_AGE})",
                 id="exists-outer-value-missing-inner-on-the-left"),
    pytest.param(_with_a_customer_of_the_same_age(False), f"SELECT id FROM customer WHERE id IN ({SAME_AGE})",
                 id="exists-outer-value-missing-inner-on-the-right"),
    pytest.param(_exists_a_customer_of_the_same_age, f"SELECT id FROM customer WHERE id IN ({SAME_AGE})",
                 id="agg-exists-outer-value-missing"),
    pytest.param(_orders_sharing_a_priority(False, True), f"SELECT id FROM ord WHERE id IN ({SAME_PRIO})",
                 id="exists-two-conditions-outer-value-missing"),
    pytest.param(_orders_sharing_a_priority(True, True), f"SELECT id FROM ord WHERE id NOT IN ({SAME_PRIO})",
                 id="not-exists-outer-value-missing-inner-on-the-left"),
    pytest.param(_orders_sharing_a_priority(True, False), f"SELECT id FROM ord WHERE id NOT IN ({SAME_PRIO})",
                 id="not-exists-outer-value-missing-inner-on-the-right"),
    pytest.param(_orders_without_another_of_their_priority, f"SELECT id FROM ord WHERE id NOT IN ({SAME_PRIO})",
                 id="agg-not-exists-outer-value-missing"),
    pytest.param(_orders_whose_customer_another_reaches_in_age(False), f"SELECT id FROM ord WHERE id IN ({AGE_REACHED})",
                 id="exists-outer-value-missing-through-a-traversal"),
    pytest.param(_orders_whose_customer_another_reaches_in_age(True), f"SELECT id FROM ord WHERE id NOT IN ({AGE_REACHED})",
                 id="not-exists-outer-value-missing-through-a-traversal"),
]


# --- the existence of an embedded query's rows ----------------------------------------------------------
#
# agg.exists(<query>) holds for an outer row where the query, correlated through the variables it shares with
# the outer query, has at least one row; not_exists where it has none. Rows are counted as count(<query>)
# counts them: a row whose selected value is missing is a row (customer 5's one order has no priority).
# Customer 7 has no order, 2 and 5 one each, 1 three. The oracles use IN and joins, never EXISTS.

def _with_orders(select, negate=False, wrap=None):
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        test = (agg.not_exists if negate else agg.exists)(m.where(o.customer == cu).select(*select(o)))
        return m.where(wrap(test, cu) if wrap else test).select(cu.id)
    return build


def _over_35_with_an_order_by_where(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(agg.exists(m.where(o.customer == cu).select(o.id)).where(cu.age > 35)).select(cu.id)


def _with_an_a_order_or_over_35(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(agg.exists(m.where(o.customer == cu, o.prio == "A").select(o.id)) | (cu.age > 35)).select(cu.id)


def _orders_with_a_big_line_of_their_customer(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    inner = m.where(l.order == o, o.customer == cu, l.qty > 1).select(l.id)
    return m.where(o.customer == cu, agg.exists(inner)).select(cu.id, o.id)


def _with_a_grouped_line_total(negate):
    def build(m, c):
        cu, o, l = _refs(c, "Customer", "Order", "Line")
        inner = m.where(o.customer == cu, l.order == o).select(o.id, agg.sum(l.qty).per(o))
        return m.where((agg.not_exists if negate else agg.exists)(inner)).select(cu.id)
    return build


WITH_ORDERS = "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord{})"
WITHOUT_ORDERS = "SELECT id FROM customer WHERE id NOT IN (SELECT customer_id FROM ord WHERE customer_id IS NOT NULL{})"
WITH_LINES = "SELECT o.customer_id FROM ord o JOIN line l ON l.order_id = o.id"

EXISTENCE_OF_A_QUERY = [
    pytest.param(_with_orders(lambda o: [o.id]), WITH_ORDERS.format(""), id="exists-query-of-one-column"),
    pytest.param(_with_orders(lambda o: [o.id], negate=True), WITHOUT_ORDERS.format(""),
                 id="not-exists-query-of-one-column"),
    pytest.param(_with_orders(lambda o: [o.prio]), WITH_ORDERS.format(""),
                 id="exists-a-row-whose-value-is-missing-counts"),
    pytest.param(_with_orders(lambda o: [o.prio], negate=True), WITHOUT_ORDERS.format(""),
                 id="not-exists-a-row-whose-value-is-missing-counts"),
    pytest.param(_with_orders(lambda o: [o.id, o.prio]), WITH_ORDERS.format(""), id="exists-query-of-two-columns"),
    pytest.param(_with_orders(lambda o: [o]), WITH_ORDERS.format(""), id="exists-query-of-an-entity"),
    pytest.param(_with_orders(lambda o: [o.id], wrap=lambda t, cu: ~t), WITHOUT_ORDERS.format(""),
                 id="exists-query-inverted"),
    pytest.param(_with_orders(lambda o: [o.id], wrap=lambda t, cu: not_(t)), WITHOUT_ORDERS.format(""),
                 id="exists-query-under-a-negation"),
    pytest.param(_with_orders(lambda o: [o.id], negate=True, wrap=lambda t, cu: t | (cu.age > 35)),
                 "SELECT id FROM customer WHERE id NOT IN (SELECT customer_id FROM ord) OR age > 35",
                 id="not-exists-query-in-an-arm"),
    pytest.param(_over_35_with_an_order_by_where, WITH_ORDERS.format("") + " AND age > 35",
                 id="exists-query-with-a-filter-by-where"),
    pytest.param(_with_an_a_order_or_over_35,
                 "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord WHERE prio = 'A') OR age > 35",
                 id="exists-query-in-an-arm"),
    pytest.param(_orders_with_a_big_line_of_their_customer,
                 "SELECT DISTINCT o.customer_id, o.id FROM ord o JOIN line l ON l.order_id = o.id WHERE l.qty > 1",
                 id="exists-query-sharing-two-outer-variables"),
    pytest.param(_with_a_grouped_line_total(False), f"SELECT id FROM customer WHERE id IN ({WITH_LINES})",
                 id="exists-query-of-an-aggregate-per-key"),
    pytest.param(_with_a_grouped_line_total(True),
                 f"SELECT id FROM customer WHERE id NOT IN ({WITH_LINES} WHERE o.customer_id IS NOT NULL)",
                 id="not-exists-query-of-an-aggregate-per-key"),
]


# A query of no items has a row for each binding that meets its filters: tested or counted, it is correlated
# with the outer variables it reads as one that selects something is. Orders 4 and 5, of customers 2 and 5, are
# the orders over 3.

def _of_no_items(test, outer=lambda cu: [], selected=lambda cu: [cu.id]):
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        return m.where(*outer(cu), test(m.where(o.customer == cu, o.id > 3))).select(*selected(cu))
    return build


def _bound_count_of_no_items(m, c):
    cu, o = _refs(c, "Customer", "Order")
    n = Integer.ref()
    return m.where(n == agg.count(m.where(o.customer == cu, o.id > 3)), n > 0).select(cu.id)


def _exists_of_no_items_over_a_threshold(bound, negate=False):
    """exists(<the orders of a customer of more than one order>), its count per customer a threshold or a
    bound value."""
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        n = Integer.ref()
        per_customer = [n == agg.count(o).per(cu), n > 1] if bound else [agg.count(o).per(cu) > 1]
        test = agg.not_exists if negate else agg.exists
        return m.where(test(m.where(o.customer == cu, *per_customer))).select(cu.id)
    return build


def _exists_of_no_items_over_a_bound_aggregate(value, holds):
    """exists(<the orders of a customer where n, bound to ``value`` of the orders per key, ``holds``>): the
    aggregate's keys read the customer the test is correlated with, alone or beside an order's own value."""
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        n = Integer.ref()
        return m.where(agg.exists(m.where(o.customer == cu, n == value(o, cu), holds(n)))).select(cu.id)
    return build


def _exists_of_no_items_or_named_cy(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(agg.exists(m.where(o.customer == cu, o.id > 3)) | (cu.name == "cy")).select(cu.id)


def _counted_per_customer_of_no_items(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.select(cu.id, agg.count(m.where(o.customer == cu, o.id > 3)))


SEVERAL = "SELECT customer_id FROM ord GROUP BY customer_id HAVING count(*) > 1"
OVER_3 = "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord WHERE id > 3)"
NOT_OVER_3 = "SELECT id FROM customer WHERE id NOT IN (SELECT customer_id FROM ord WHERE id > 3)"

EXISTENCE_OF_A_QUERY_OF_NO_ITEMS = [
    pytest.param(_of_no_items(agg.exists), OVER_3, id="exists-no-items"),
    pytest.param(_of_no_items(agg.exists, outer=lambda cu: [cu]), OVER_3, id="exists-no-items-beside-the-variable"),
    pytest.param(_of_no_items(agg.not_exists), NOT_OVER_3, id="not-exists-no-items"),
    pytest.param(_of_no_items(agg.not_exists, outer=lambda cu: [cu]), NOT_OVER_3,
                 id="not-exists-no-items-beside-the-variable"),
    pytest.param(_of_no_items(lambda q: agg.count(q) > 0), OVER_3, id="count-of-no-items-over-zero"),
    pytest.param(_of_no_items(lambda q: agg.count(q) == 0), NOT_OVER_3, id="count-of-no-items-zero"),
    pytest.param(_bound_count_of_no_items, OVER_3, id="bound-count-of-no-items"),
    pytest.param(_of_no_items(agg.exists, selected=lambda cu: [agg.count(cu)]),
                 f"SELECT count(*) FROM ({OVER_3})", id="exists-no-items-customers-counted"),
    pytest.param(_exists_of_no_items_over_a_threshold(False), f"SELECT id FROM customer WHERE id IN ({SEVERAL})",
                 id="exists-no-items-over-a-per-customer-threshold"),
    pytest.param(_exists_of_no_items_over_a_threshold(True), f"SELECT id FROM customer WHERE id IN ({SEVERAL})",
                 id="exists-no-items-over-a-bound-per-customer-count"),
    pytest.param(_exists_of_no_items_over_a_threshold(True, negate=True),
                 f"SELECT id FROM customer WHERE id NOT IN ({SEVERAL})",
                 id="not-exists-no-items-over-a-bound-per-customer-count"),
    pytest.param(_exists_of_no_items_over_a_bound_aggregate(lambda o, cu: agg.count(o).per(cu.id), lambda n: n > 1),
                 f"SELECT id FROM customer WHERE id IN ({SEVERAL})", id="exists-no-items-over-a-bound-count-per-key-field"),
    pytest.param(_exists_of_no_items_over_a_bound_aggregate(lambda o, cu: agg.count(o).per(cu, o.prio), lambda n: n > 1),
                 "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord GROUP BY customer_id, prio "
                 "HAVING count(*) > 1)", id="exists-no-items-over-a-bound-count-per-customer-and-priority"),
    pytest.param(_exists_of_no_items_over_a_bound_aggregate(lambda o, cu: agg.sum(o.id).per(cu), lambda n: n > 4),
                 "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord GROUP BY customer_id "
                 "HAVING sum(id) > 4)", id="exists-no-items-over-a-bound-sum-per-customer"),
    pytest.param(_exists_of_no_items_over_a_bound_aggregate(lambda o, cu: agg.max(o.id).per(cu), lambda n: n == 4),
                 "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord GROUP BY customer_id "
                 "HAVING max(id) = 4)", id="exists-no-items-over-a-bound-max-per-customer"),
    pytest.param(_exists_of_no_items_or_named_cy, OVER_3 + " OR name = 'cy'", id="exists-no-items-in-an-arm"),
    pytest.param(_counted_per_customer_of_no_items,
                 "SELECT c.id, (SELECT count(*) FROM ord o WHERE o.customer_id = c.id AND o.id > 3) FROM customer c",
                 id="count-of-no-items-per-customer"),
]


# --- an aggregate over an embedded query of distinct values ------------------------------------------------
#
# count(<query>) counts the rows of the query as it answers them; over select(distinct(...)) those are its
# distinct values (or combinations of values), a missing value being one of them (order 5 has no priority,
# so the priorities are A, B and the missing one). exists(<query>) holds where there is at least one.

def _distinct(func, select, correlated=True, where=lambda o: []):
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        conditions = ([o.customer == cu] if correlated else []) + where(o)
        value = func((m.where(*conditions) if conditions else m).select(distinct(*select(o))))
        return m.select(cu.id, value) if correlated else m.select(value)
    return build


def _customers_of_several_priorities(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(agg.count(m.where(o.customer == cu).select(distinct(o.prio))) > 1).select(cu.id)


def _customers_with_a_line_over(negate, limit):
    def build(m, c):
        cu, l = _refs(c, "Customer", "Line")
        test = (agg.not_exists if negate else agg.exists)(
            m.where(l.order.customer == cu, l.qty > limit).select(distinct(l.qty)))
        return m.where(test).select(cu.id)
    return build


def _kinds_of_quantity_per_customer(m, c):
    cu, l = _refs(c, "Customer", "Line")
    return m.select(cu.id, agg.count(m.where(l.order.customer == cu).select(distinct(l.qty))))


DISTINCT_VALUES = [
    pytest.param(_distinct(agg.count, lambda o: [o.prio], correlated=False),
                 "SELECT count(*) FROM (SELECT DISTINCT prio FROM ord)",
                 ["count(DISTINCT Ord.prio)"], id="count-of-distinct-values-a-missing-one-among-them"),
    pytest.param(_distinct(agg.count, lambda o: [o.prio], correlated=False, where=lambda o: [o.prio.isin(["A", "B"])]),
                 "SELECT count(DISTINCT prio) FROM ord", ["count(DISTINCT Ord.prio)"],
                 id="count-of-distinct-values-of-a-filtered-query"),
    pytest.param(_distinct(agg.count, lambda o: [o.prio]),
                 "SELECT cu.id, (SELECT count(*) FROM (SELECT DISTINCT prio FROM ord WHERE customer_id = cu.id)) "
                 "FROM customer cu", ["id", "count(DISTINCT Ord.prio)"], id="count-of-distinct-values-per-customer"),
    pytest.param(_kinds_of_quantity_per_customer,
                 "SELECT cu.id, (SELECT count(DISTINCT l.qty) FROM line l JOIN ord o ON o.id = l.order_id "
                 "WHERE o.customer_id = cu.id) FROM customer cu", ["id", "count(DISTINCT Line.qty)"],
                 id="count-of-distinct-values-through-a-traversal"),
    pytest.param(_distinct(agg.count, lambda o: [o.prio, o.customer.name], correlated=False),
                 "SELECT count(*) FROM (SELECT DISTINCT o.prio, c.name FROM ord o JOIN customer c ON c.id = o.customer_id)",
                 ["count"], id="count-of-distinct-pairs"),
    pytest.param(_distinct(agg.sum, lambda o: [o.id]),
                 "SELECT cu.id, (SELECT sum(id) FROM ord WHERE customer_id = cu.id) FROM customer cu",
                 ["id", "sum(DISTINCT Ord.id)"], id="sum-of-distinct-values-per-customer"),
    pytest.param(_distinct(agg.max, lambda o: [o.prio]),
                 "SELECT cu.id, (SELECT max(prio) FROM ord WHERE customer_id = cu.id) FROM customer cu",
                 ["id", "max(DISTINCT Ord.prio)"], id="max-of-distinct-values-per-customer"),
    pytest.param(_distinct(agg.exists, lambda o: [o.prio]),
                 "SELECT id, id IN (SELECT customer_id FROM ord) FROM customer", None,
                 id="exists-distinct-values-selected-per-customer"),
    pytest.param(_distinct(agg.exists, lambda o: [o.prio], correlated=False, where=lambda o: [o.prio == "C"]),
                 "SELECT false", None, id="exists-distinct-values-of-an-empty-query"),
    pytest.param(_customers_of_several_priorities,
                 "SELECT customer_id FROM ord GROUP BY customer_id HAVING count(DISTINCT prio) > 1", None,
                 id="count-of-distinct-values-compared-in-where"),
    pytest.param(_customers_with_a_line_over(False, 5),
                 "SELECT DISTINCT o.customer_id FROM ord o JOIN line l ON l.order_id = o.id WHERE l.qty > 5", None,
                 id="exists-distinct-values-in-where"),
    pytest.param(_customers_with_a_line_over(True, 5),
                 f"SELECT id FROM customer WHERE id NOT IN ({WITH_LINES} WHERE l.qty > 5)", None,
                 id="not-exists-distinct-values-in-where"),
]


# --- an existence test over an embedded query, narrowed by its own .where(...) -----------------------------
#
# exists(<query>).where(<filter>) holds where the query has a row that passes the filter: the filter narrows
# its rows, as the same filter in its where(...) would, whether it reads the embedded query's own variables or
# the outer row's alone. An aggregate's filter narrows its rows alike: count(<query>).where(...) counts those
# that pass.

def _with_an_order(filters, negate=False, selected=False, argument=False):
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        inner = m.where(o.customer == cu).select(o.id)
        func = agg.not_exists if negate else agg.exists
        test = func(inner, *filters(o, cu)) if argument else func(inner).where(*filters(o, cu))
        return m.select(cu.id, test) if selected else m.where(test).select(cu.id)
    return build


def _with_a_big_line_of_a_b_order(m, c):
    cu, l = _refs(c, "Customer", "Line")
    return m.where(agg.exists(m.where(l.order.customer == cu).select(l.id)).where(l.order.prio == "B", l.qty > 5)
                   ).select(cu.id)


def _any_order_of_priority(m, c):
    o = c["Order"].ref()
    return m.select(agg.exists(m.select(o.id)).where(o.prio == "A").alias("a"),
                    agg.exists(m.select(o.id)).where(o.prio == "C").alias("c"))


def _b_orders_counted(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.select(cu.id, agg.count(m.where(o.customer == cu).select(o.id)).where(o.prio == "B"))


def _outer_filtered_count(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.select(cu.id, agg.count(m.where(o.customer == cu).select(o.id)).where(cu.age > 35))


def _with_an_a_order_over_30_or_cy(m, c):
    cu, o = _refs(c, "Customer", "Order")
    test = agg.exists(m.where(o.customer == cu).select(o.id)).where(o.prio == "A", cu.age >= 30)
    return m.where(test | (cu.name == "cy")).select(cu.id)


def _orders_and_namesakes(func, filters, in_filter=False):
    """func(<a customer's order ids, and the ids of the other customers of the same name>).where(filters)."""
    def build(m, c):
        cu, o, other = _refs(c, "Customer", "Order", "Customer")
        sub = union(m.where(o.customer == cu).select(o.id), m.where(other.name == cu.name, other != cu).select(other.id))
        value = func(sub).where(*filters(cu))
        return m.where(value).select(cu.id) if in_filter else m.select(cu.id, value)
    return build


def _big_line_total(m, c):
    cu, l = _refs(c, "Customer", "Line")
    return m.select(cu.id, agg.sum(m.where(l.order.customer == cu).select(l.qty)).where(l.qty > 5))


A_ORDER = "SELECT customer_id FROM ord WHERE prio = 'A'"
ORDERS_AND_NAMESAKES = ("SELECT o.id FROM ord o WHERE o.customer_id = c.id "
                        "UNION SELECT n.id FROM customer n WHERE n.name = c.name AND n.id <> c.id")

FILTERED_EXISTENCE = [
    pytest.param(_with_an_order(lambda o, cu: [o.prio == "A"]), f"SELECT id FROM customer WHERE id IN ({A_ORDER})",
                 id="exists-where-on-the-inner-variable"),
    pytest.param(_with_an_order(lambda o, cu: [o.prio == "A"], argument=True),
                 f"SELECT id FROM customer WHERE id IN ({A_ORDER})", id="exists-with-the-filter-as-an-argument"),
    pytest.param(_with_an_order(lambda o, cu: [o.prio == "A"], negate=True),
                 f"SELECT id FROM customer WHERE id NOT IN ({A_ORDER})", id="not-exists-where-on-the-inner-variable"),
    pytest.param(_with_an_order(lambda o, cu: [o.prio == "B", cu.age > 35]),
                 "SELECT id FROM customer WHERE age > 35 AND id IN (SELECT customer_id FROM ord WHERE prio = 'B')",
                 id="exists-where-on-the-inner-and-the-outer-variable"),
    pytest.param(_with_an_order(lambda o, cu: [o.prio != cu.name]),
                 "SELECT DISTINCT c.id FROM customer c JOIN ord o ON o.customer_id = c.id WHERE o.prio <> c.name",
                 id="exists-where-comparing-the-inner-and-the-outer-variable"),
    pytest.param(_with_an_order(lambda o, cu: [o.prio == "A"], selected=True),
                 f"SELECT id, id IN ({A_ORDER}) FROM customer", id="exists-where-selected-per-customer"),
    pytest.param(_with_an_order(lambda o, cu: [o.prio == "A"], negate=True, selected=True),
                 f"SELECT id, id NOT IN ({A_ORDER}) FROM customer", id="not-exists-where-selected-per-customer"),
    pytest.param(_with_a_big_line_of_a_b_order,
                 "SELECT DISTINCT o.customer_id FROM ord o JOIN line l ON l.order_id = o.id "
                 "WHERE o.prio = 'B' AND l.qty > 5", id="exists-where-through-a-traversal-of-the-inner-variable"),
    pytest.param(_any_order_of_priority, "SELECT true, false", id="exists-where-uncorrelated"),
    pytest.param(_b_orders_counted,
                 "SELECT c.id, (SELECT count(*) FROM ord o WHERE o.customer_id = c.id AND o.prio = 'B') FROM customer c",
                 id="count-where-on-the-inner-variable"),
    pytest.param(_with_an_order(lambda o, cu: [cu.age > 35], selected=True),
                 "SELECT id, coalesce(age > 35, false) AND id IN (SELECT customer_id FROM ord) FROM customer",
                 id="exists-where-on-the-outer-variable-selected"),
    pytest.param(_outer_filtered_count, "SELECT c.id, CASE WHEN c.age > 35 THEN (SELECT count(*) FROM ord o "
                 "WHERE o.customer_id = c.id) ELSE 0 END FROM customer c", id="count-where-on-the-outer-variable"),
    pytest.param(_with_an_a_order_over_30_or_cy,
                 "SELECT id FROM customer WHERE (age >= 30 AND id IN (SELECT customer_id FROM ord WHERE prio = 'A')) "
                 "OR name = 'cy'", id="exists-where-in-an-arm"),
    pytest.param(_orders_and_namesakes(agg.count, lambda cu: [cu.age > 25]),
                 f"SELECT c.id, CASE WHEN c.age > 25 THEN (SELECT count(*) FROM ({ORDERS_AND_NAMESAKES})) ELSE 0 END "
                 "FROM customer c", id="count-of-a-union-where-on-the-outer-variable"),
    pytest.param(_orders_and_namesakes(agg.exists, lambda cu: [cu.age < 35], in_filter=True),
                 f"SELECT c.id FROM customer c WHERE c.age < 35 AND EXISTS ({ORDERS_AND_NAMESAKES})",
                 id="exists-of-a-union-where-on-the-outer-variable"),
    pytest.param(_big_line_total,
                 "SELECT c.id, (SELECT sum(l.qty) FROM line l JOIN ord o ON o.id = l.order_id "
                 "WHERE o.customer_id = c.id AND l.qty > 5) FROM customer c", id="sum-where-on-the-inner-variable"),
]


def _orders_tested(negate, columns):
    def build(m, c):
        cu, o = _refs(c, "Customer", "Order")
        func = agg.not_exists if negate else agg.exists
        return m.select(cu.id, func(m.where(o.customer == cu).select(*columns(o))))
    return build


# A selected existence test is named as an aggregate over the same query is: the test of the value it selects.
NAMED_EXISTENCE = [
    pytest.param(_with_an_order(lambda o, cu: [o.prio == "A"], selected=True), f"SELECT id, id IN ({A_ORDER}) FROM customer",
                 ["id", "exists(Ord.id)"], id="exists-where-selected"),
    pytest.param(_orders_tested(True, lambda o: [o.id]), "SELECT id, id NOT IN (SELECT customer_id FROM ord) FROM customer",
                 ["id", "not_exists(Ord.id)"], id="not-exists-selected"),
    pytest.param(_orders_tested(False, lambda o: [o.id, o.prio]), "SELECT id, id IN (SELECT customer_id FROM ord) FROM customer",
                 ["id", "exists"], id="exists-of-a-query-of-two-columns"),
]


# --- an embedded query whose own conditions hold a negation or an arm over variables of their own -----------
# Each such query in each place a user writes one: selected as a value, the set isin/not_in tests, counted by an
# aggregate, compared in a filter. Its negation (no line over 5) and its arm (priority B, or a line over 5) bind
# the line of their own.

def _no_big_line(o, l):
    return not_((l.order == o) & (l.qty > 5))


def _b_or_big_line(o, l):
    return (o.prio == "B") | ((l.order == o) & (l.qty > 5))


def _orders_per_customer_where(inner):
    def build(m, c):
        cu, o, l = _refs(c, "Customer", "Order", "Line")
        return m.select(cu.id, m.where(o.customer == cu, inner(o, l)).select(agg.count(o)))
    return build


def _ages_of_customers_with_an_order_without_big_lines(negate):
    def build(m, c):
        cu, other, o, l = _refs(c, "Customer", "Customer", "Order", "Line")
        sub = m.where(o.customer == other, _no_big_line(o, l)).select(other.age)
        return m.where(cu.age.not_in(sub) if negate else cu.age.isin(sub)).select(cu.id)
    return build


def _count_of_the_rows_of_orders_without_big_lines(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.select(cu.id, agg.count(m.where(o.customer == cu, _no_big_line(o, l)).select(o.id)))


def _customers_with_orders_where(inner, least):
    def build(m, c):
        cu, o, l = _refs(c, "Customer", "Order", "Line")
        return m.where(m.where(o.customer == cu, inner(o, l)).select(agg.count(o)) > least).select(cu.id)
    return build


NO_BIG_LINE = "NOT EXISTS (SELECT 1 FROM line l WHERE l.order_id = o.id AND l.qty > 5)"
B_OR_BIG_LINE = "(o.prio = 'B' OR EXISTS (SELECT 1 FROM line l WHERE l.order_id = o.id AND l.qty > 5))"
WITHOUT_BIG_LINES = f"SELECT count(*) FROM ord o WHERE o.customer_id = cu.id AND {NO_BIG_LINE}"
B_OR_BIG = f"SELECT count(*) FROM ord o WHERE o.customer_id = cu.id AND {B_OR_BIG_LINE}"
AGES_WITHOUT_BIG_LINES = f"SELECT cu2.age FROM customer cu2 JOIN ord o ON o.customer_id = cu2.id WHERE {NO_BIG_LINE}"
SCOPES_OF_THEIR_OWN = [
    pytest.param(_orders_per_customer_where(_no_big_line), f"SELECT cu.id, ({WITHOUT_BIG_LINES}) FROM customer cu",
                 id="selected-query-with-a-negation-of-its-own"),
    pytest.param(_orders_per_customer_where(_b_or_big_line), f"SELECT cu.id, ({B_OR_BIG}) FROM customer cu",
                 id="selected-query-with-an-arm-of-its-own"),
    pytest.param(_ages_of_customers_with_an_order_without_big_lines(False),
                 f"SELECT id FROM customer WHERE age IN ({AGES_WITHOUT_BIG_LINES})",
                 id="isin-a-query-with-a-negation-of-its-own"),
    pytest.param(_ages_of_customers_with_an_order_without_big_lines(True),
                 f"SELECT id FROM customer WHERE age NOT IN (SELECT age FROM ({AGES_WITHOUT_BIG_LINES}) "
                 "WHERE age IS NOT NULL)", id="not_in-a-query-with-a-negation-of-its-own"),
    pytest.param(_count_of_the_rows_of_orders_without_big_lines, f"SELECT cu.id, ({WITHOUT_BIG_LINES}) FROM customer cu",
                 id="aggregate-over-a-query-with-a-negation-of-its-own"),
    pytest.param(_customers_with_orders_where(_no_big_line, 0),
                 f"SELECT cu.id FROM customer cu WHERE ({WITHOUT_BIG_LINES}) > 0",
                 id="filter-on-a-query-with-a-negation-of-its-own"),
    pytest.param(_customers_with_orders_where(_b_or_big_line, 1), f"SELECT cu.id FROM customer cu WHERE ({B_OR_BIG}) > 1",
                 id="filter-on-a-query-with-an-arm-of-its-own"),
]

@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer-on", "optimizer-off"])
@pytest.mark.parametrize("question, sql", [
    pytest.param(*p.values[:2], id=p.id) for p in SELECTED + SELECTED_AGGREGATES + NAMED_EXISTENCE]
    + FILTERS + COMPARED + MEMBERSHIP + NEGATED + MISSING_OUTER_VALUE + EXISTENCE_OF_A_QUERY
    + EXISTENCE_OF_A_QUERY_OF_NO_ITEMS
    + [pytest.param(*p.values[:2], id=p.id) for p in DISTINCT_VALUES] + FILTERED_EXISTENCE + SCOPES_OF_THEIR_OWN)
def test_answer_matches_hand_written_sql(shop, question, sql, optimizer):
    m, concepts = shop
    saved = getattr(m, "use_query_optimizer", True)
    m.use_query_optimizer = optimizer
    try:
        query = question(m, concepts)
        want = rows(m.con.execute(sql).df())
        assert rows(query.to_df()) == want, query.to_sql()
        # The SQL shown for the query answers the same.
        assert rows(m.con.execute(query.to_sql()).df()) == want
    finally:
        m.use_query_optimizer = saved


def _bound_per_key_test(value, holds, negate=False):
    """(exists or not_exists)(<the orders of customer cu where n, bound to ``value`` per key, ``holds``>)."""
    def test(m, c, cu):
        o, n = c["Order"].ref(), Integer.ref()
        return (agg.not_exists if negate else agg.exists)(m.where(o.customer == cu, n == value(o, cu), holds(n)))
    return test


@pytest.mark.parametrize("test, sql", [
    pytest.param(_bound_per_key_test(lambda o, cu: agg.count(o).per(cu), lambda n: n > 1),
                 f"SELECT id FROM customer WHERE id IN ({SEVERAL})", id="exists-over-a-bound-per-customer-count"),
    pytest.param(_bound_per_key_test(lambda o, cu: agg.count(o).per(cu), lambda n: n > 1, negate=True),
                 f"SELECT id FROM customer WHERE id NOT IN ({SEVERAL})", id="not-exists-over-a-bound-per-customer-count"),
    pytest.param(_bound_per_key_test(lambda o, cu: agg.count(o).per(cu, o.prio), lambda n: n > 1),
                 "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord GROUP BY customer_id, prio "
                 "HAVING count(*) > 1)", id="exists-over-a-bound-count-per-customer-and-priority"),
])
def test_a_rule_over_an_existence_test_of_a_bound_per_key_aggregate_follows_a_write(sovra_extension_path, test, sql):
    m, concepts = _shop("embedded_queries_ruled")
    try:
        Marked = m.Concept("Marked", identify_by={"cid": Integer})
        cu, marked = concepts["Customer"].ref(), Marked.ref()
        m.where(test(m, concepts, cu)).define(Marked.new(cid=cu.id))
        answer = m.select(marked.cid)
        assert rows(answer.to_df()) == rows(m.con.execute(sql).df()) != []
        # Customers 2 and 5 place a second order, of priority B.
        m.con.execute("INSERT INTO ord (id, prio, customer_id) VALUES (8, 'B', 2), (9, 'B', 5)")
        assert rows(answer.to_df()) == rows(m.con.execute(sql).df())
    finally:
        m.con.close()


@pytest.mark.parametrize("question, sql, names", SELECTED + NAMED_EXISTENCE + [
    p for p in SELECTED_AGGREGATES + DISTINCT_VALUES if p.values[2]])
def test_a_selected_query_is_named_after_what_it_selects(shop, question, sql, names):
    m, concepts = shop
    assert list(question(m, concepts).to_df().columns) == names


@pytest.mark.parametrize("build", [
    pytest.param(lambda m, cu, q: cu == cu, id="a-variable-compared-with-itself"),
    pytest.param(lambda m, cu, q: q == q, id="a-query-compared-with-itself"),
    pytest.param(lambda m, cu, q: 3 > 2, id="two-python-values"),
])
def test_a_python_bool_condition_is_refused(shop, build):
    m, concepts = shop
    cu, other = _refs(concepts, "Customer", "Customer")
    q = m.select(agg.max(other.age))
    condition = build(m, cu, q)
    for call in (lambda: m.where(condition), lambda: m.select(cu.id).where(cu.age > 1, condition)):
        with pytest.raises(TypeError, match=r"where\(\) received the Python bool (True|False) as its condition"):
            call()


@pytest.mark.parametrize("method", ["isin", "not_in"])
def test_membership_in_a_query_of_several_columns_is_refused(shop, method):
    m, concepts = shop
    cu, other = _refs(concepts, "Customer", "Customer")
    with pytest.raises(ValueError, match=method + r"\(<query>\) requires the query to select exactly one column -- got 2"):
        getattr(cu.age, method)(m.select(other.age, other.id))


@pytest.mark.parametrize("build, op, count", [
    pytest.param(lambda m, cu, o: m.where(o.customer == cu).select(o.id, o.prio) > 1, ">", 2, id="two-columns-compared"),
    pytest.param(lambda m, cu, o: 3 * m.where(o.customer == cu).select(o.id, o.prio), "*", 2,
                 id="two-columns-in-arithmetic"),
    pytest.param(lambda m, cu, o: cu.age < m.where(o.customer == cu) - 1, "-", 0, id="no-column-in-arithmetic"),
    pytest.param(lambda m, cu, o: m.where(o.customer == cu).select(agg.count(o)) < m.select(o.id, o.prio), "<", 2,
                 id="a-query-below-a-query-of-two-columns"),
])
def test_a_query_not_of_one_value_as_an_operand_is_refused(shop, build, op, count):
    m, concepts = shop
    cu, o = _refs(concepts, "Customer", "Order")
    message = (rf"where\(\.\.\.\) was given a query as an operand of '{re.escape(op)}', where it stands for one value, "
               rf"but it selects {count} columns")
    with pytest.raises(ValueError, match=message):
        m.where(build(m, cu, o)).select(cu.id)
    # The refusal is the call's alone: the next query answers.
    assert rows(m.where(cu.age > 35).select(cu.id).to_df()) == [(2,)]


@pytest.mark.parametrize("func, keys", [
    pytest.param("sum", lambda cu: [cu], id="sum-per-the-variable-it-reads"),
    pytest.param("max", lambda cu: [cu.id], id="max-per-its-key"),
    pytest.param("count", lambda cu: [cu.city], id="count-per-a-traversal-of-it"),
])
def test_an_aggregate_per_keys_over_a_query_reading_the_enclosing_row_is_refused(shop, func, keys):
    """The query reads the enclosing row's customer; with per() keys it was answered over its own rows, every
    customer's sum being the sum over all customers. Without per() it is the row's own value."""
    m, concepts = shop
    cu, l = _refs(concepts, "Customer", "Line")
    inner = m.where(l.order.customer == cu).select(l.qty)
    message = re.escape(func + "(<query>).per(...): the embedded query reads Customer of the enclosing query")
    with pytest.raises(ValueError, match=message + r".*Drop \.per\(\.\.\.\)"):
        m.select(cu.id, getattr(agg, func)(inner).per(*keys(cu))).to_df()
    expected = m.con.execute(
        f"SELECT c.id, (SELECT {func}(l.qty) FROM line l JOIN ord o ON l.order_id = o.id WHERE o.customer_id = c.id) "
        "FROM customer c").df()
    assert rows(m.select(cu.id, getattr(agg, func)(inner)).to_df()) == rows(expected)


@pytest.fixture
def labelled(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("existence_rules")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Ord", identify_by={"id": Integer})
    m.Property(f"{Customer} has {String:label}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(*(Customer.new(id=i) for i in (1, 2, 3)))
    m.define(Order.new(id=1, prio="A", customer=Customer.lookup(id=1)),
             Order.new(id=2, prio="B", customer=Customer.lookup(id=1)),
             Order.new(id=3, customer=Customer.lookup(id=2)))
    yield m, Customer, Order
    m.con.close()


def test_a_rule_body_tests_the_rows_of_an_embedded_query(labelled):
    m, Customer, Order = labelled
    cu, o = Customer.ref(), Order.ref()
    m.where(agg.exists(m.where(o.customer == cu).select(o.prio))).define(cu.label("buyer"))
    m.where(agg.not_exists(m.where(o.customer == cu).select(o.prio))).define(cu.label("idle"))
    oracle = ("SELECT id, CASE WHEN id IN (SELECT customer_id FROM ord) THEN 'buyer' ELSE 'idle' END AS label "
              "FROM customer")
    question = m.select(cu.id, cu.label)
    assert rows(question.to_df()) == rows(m.con.execute(oracle).df()) == [(1, "buyer"), (2, "buyer"), (3, "idle")]
    # A write from outside the model: the rules follow it on the next query.
    m.con.execute("INSERT INTO ord (id, customer_id) VALUES (4, 3)")
    assert rows(question.to_df()) == rows(m.con.execute(oracle).df()) == [(1, "buyer"), (2, "buyer"), (3, "buyer")]


@pytest.mark.parametrize("road", ["query", "query-beside-the-variable", "count", "rule"])
def test_an_embedded_query_of_no_items_is_tested_per_outer_row_after_a_write(labelled, road):
    m, Customer, Order = labelled
    cu, o = Customer.ref(), Order.ref()
    inner = m.where(o.customer == cu, o.id > 1)
    if road == "rule":
        m.where(agg.exists(inner)).define(cu.label("late"))
        question = m.where(cu.label == "late").select(cu.id)
    elif road == "count":
        question = m.where(agg.count(inner) > 0).select(cu.id)
    else:
        question = m.where(*([cu] if road == "query-beside-the-variable" else []), agg.exists(inner)).select(cu.id)
    oracle = "SELECT id FROM customer WHERE id IN (SELECT customer_id FROM ord WHERE id > 1)"
    assert rows(question.to_df()) == rows(m.con.execute(oracle).df()) == [(1,), (2,)]
    # A write from outside the model: the next query follows it.
    m.con.execute("INSERT INTO ord (id, customer_id) VALUES (4, 3)")
    assert rows(question.to_df()) == rows(m.con.execute(oracle).df()) == [(1,), (2,), (3,)]


def test_rules_read_the_distinct_values_and_the_filtered_rows_of_an_embedded_query(labelled):
    m, Customer, Order = labelled
    m.Property(f"{Customer} has {Integer:kinds}")
    m.Property(f"{Customer} has {Integer:b_orders}")
    m.Property(f"{Customer} has {String:tier}")
    cu, o = Customer.ref(), Order.ref()
    m.where(cu.id > 0).define(cu.kinds(agg.count(m.where(o.customer == cu).select(distinct(o.prio)))))
    m.where(cu.id > 0).define(cu.b_orders(agg.count(m.where(o.customer == cu).select(o.id)).where(o.prio == "B")))
    m.where(agg.exists(m.where(o.customer == cu).select(o.id)).where(o.prio == "A")).define(cu.tier("gold"))
    oracle = ("SELECT c.id, (SELECT count(*) FROM (SELECT DISTINCT prio FROM ord WHERE customer_id = c.id)), "
              "(SELECT count(*) FROM ord WHERE customer_id = c.id AND prio = 'B'), "
              "CASE WHEN c.id IN (SELECT customer_id FROM ord WHERE prio = 'A') THEN 'gold' END FROM customer c")
    question = m.select(cu.id, cu.kinds, cu.b_orders, cu.tier)
    assert rows(question.to_df()) == rows(m.con.execute(oracle).df()) == [
        (1, 2, 1, "gold"), (2, 1, 0, None), (3, 0, 0, None)]
    # A write from outside the model: the rules follow it on the next query.
    m.con.execute("INSERT INTO ord (id, prio, customer_id) VALUES (4, 'A', 3), (5, 'B', 1)")
    assert rows(question.to_df()) == rows(m.con.execute(oracle).df()) == [
        (1, 2, 2, "gold"), (2, 1, 0, None), (3, 1, 0, "gold")]


@pytest.mark.parametrize("func", [agg.exists, agg.not_exists, agg.count])
def test_a_filter_on_the_rows_an_embedded_query_aggregates_is_refused_by_name(shop, func):
    """The embedded query sums lines per order: a filter on the lines could narrow the lines summed or the
    orders by their sums. Only its own where(...) says which."""
    m, concepts = shop
    cu, o, l = _refs(concepts, "Customer", "Order", "Line")
    inner = m.where(o.customer == cu, l.order == o).select(o.id, agg.sum(l.qty).per(o))
    name = func.__name__
    with pytest.raises(ValueError, match=re.escape(name + "(<query>).where(...): the filter reads a variable of the "
                                                   "embedded query, which aggregates its rows") + r".*m\.where\("):
        m.select(cu.id, func(inner).where(l.qty > 5)).to_df()
    # Written in the embedded query's where(...), it narrows the lines summed; the next query answers.
    narrowed = m.where(o.customer == cu, l.order == o, l.qty > 5).select(o.id, agg.sum(l.qty).per(o))
    expected = m.con.execute("SELECT c.id, (SELECT count(DISTINCT o.id) FROM ord o JOIN line l ON l.order_id = o.id "
                             "WHERE o.customer_id = c.id AND l.qty > 5) FROM customer c").df()
    assert rows(m.select(cu.id, agg.count(narrowed)).to_df()) == rows(expected)


@pytest.mark.parametrize("func, call", [pytest.param(agg.count, "count", id="count"),
                                        pytest.param(agg.exists, "exists", id="exists")])
def test_a_filter_on_one_member_of_a_union_is_refused_by_name(shop, func, call):
    """A filter on a variable of one member has no meaning in the others: it belongs in that member."""
    m, concepts = shop
    cu, o, other = _refs(concepts, "Customer", "Order", "Customer")
    sub = union(m.where(o.customer == cu).select(o.id), m.where(other.name == cu.name).select(other.id))
    message = re.escape(call + "(union(...)).where(...): the filter reads a variable of one member")
    with pytest.raises(ValueError, match=message + r".*union\(m\.where\(<its filters>, <the filter>\)"):
        m.select(cu.id, func(sub).where(o.prio == "A")).to_df()
    # The refusal is the call's alone: the next query answers.
    assert rows(m.where(cu.age > 35).select(cu.id).to_df()) == [(2,)]
