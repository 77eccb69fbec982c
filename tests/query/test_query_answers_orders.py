"""Query answers over customers, orders, order lines and tickets against hand-written SQL over the
model's own tables: existence tests beside per-group aggregates, embedded queries compared as one
value (correlated with the enclosing query's variables), and per-group aggregates over independent
variables split and merged on their key.

Each case is a question asked through the language and the same question written by hand; they must
give the same multiset of rows, with the optimizer on and off."""

import re
import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import norm_value, rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("query_answers_orders")
    City = m.Concept("City", identify_by={"id": Integer})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Ord", identify_by={"id": Integer})
    Line = m.Concept("Line", identify_by={"id": Integer})
    Ticket = m.Concept("Ticket", identify_by={"id": Integer})
    m.Property(f"{City} has {Integer:pop}")
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} lives in {City:city}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Line} has {Integer:qty}")
    m.Property(f"{Line} has {Integer:late}")
    m.Property(f"{Line} of {Order:order}")
    m.Property(f"{Ticket} raised by {Customer:customer}")
    m.define(City.new(id=10, pop=500), City.new(id=11, pop=50))
    # Two customers share a name; customer 7 has neither orders nor tickets.
    for cid, name, city in [(1, "ann", 10), (5, "ann", 11), (2, "bob", 10), (7, "cy", 11)]:
        m.define(Customer.new(id=cid, name=name, city=City.lookup(id=city)))
    for oid, prio, cust in [(1, "A", 1), (2, "A", 1), (3, "B", 1), (4, "B", 2)]:
        m.define(Order.new(id=oid, prio=prio, customer=Customer.lookup(id=cust)))
    for lid, oid, qty, late in [(1, 1, 1, 1), (2, 1, 3, 0), (3, 2, 10, 0), (4, 3, 20, 1), (5, 3, 2, 0), (6, 4, 7, 0)]:
        m.define(Line.new(id=lid, qty=qty, late=late, order=Order.lookup(id=oid)))
    for tid, cust in [(1, 1), (2, 1), (3, 5), (4, 2)]:
        m.define(Ticket.new(id=tid, customer=Customer.lookup(id=cust)))
    concepts = {"City": City, "Customer": Customer, "Order": Order, "Line": Line, "Ticket": Ticket}
    yield m, concepts
    m.con.close()


# --- existence tests beside a per-group aggregate ---------------------------------

def _exists_beside_group_count(m, c):
    o, l = c["Order"].ref(), c["Line"].ref()
    return m.where(agg.exists(l).where(l.order == o, l.late == 1)).select(
        o.prio, agg.count(o).per(o.prio).alias("n"))


def _not_exists_beside_group_count(m, c):
    o, l = c["Order"].ref(), c["Line"].ref()
    return m.where(agg.not_exists(l).where(l.order == o, l.late == 1)).select(
        o.prio, agg.count(o).per(o.prio).alias("n"))


def _exists_beside_group_sum(m, c):
    o, l, cu = c["Order"].ref(), c["Line"].ref(), c["Customer"].ref()
    return m.where(o.customer == cu, agg.exists(l).where(l.order == o, l.qty > 5)).select(
        cu.name, agg.count(o).per(cu.name).alias("n"))


# --- embedded queries compared as one value ----------------------------------------

def _line_above_its_order_mean(m, c):
    o, l, l2 = c["Order"].ref(), c["Line"].ref(), c["Line"].ref()
    return m.where(l.order == o, l.qty > m.where(l2.order == o).select(agg.avg(l2.qty))).select(l.id)


def _line_above_the_mean(m, c):
    l, l2 = c["Line"].ref(), c["Line"].ref()
    return m.where(l.qty > m.select(agg.avg(l2.qty))).select(l.id)


def _order_with_the_customers_most_lines(m, c):
    o, cu, o2 = c["Order"].ref(), c["Customer"].ref(), c["Order"].ref()
    l, l2 = c["Line"].ref(), c["Line"].ref()
    most = m.where(l2.order == o2, o2.customer == cu).select(agg.max(l2.qty))
    return m.where(o.customer == cu, l.order == o, l.qty == most).select(cu.id, o.id)


def _embedded_value_beside_another_variable(m, c):
    cu, t, o = c["Customer"].ref(), c["Ticket"].ref(), c["Order"].ref()
    return m.where(t.customer == cu, t.id <= m.where(o.customer == cu).select(agg.count(o))).select(t.id)


# --- per-group aggregates over independent variables --------------------------------

def _counts_per_customer_by_name(m, c):
    cu, o, t = c["Customer"].ref(), c["Order"].ref(), c["Ticket"].ref()
    return m.where(o.customer == cu, t.customer == cu).select(
        cu.name, agg.count(o).per(cu), agg.count(t).per(cu))


def _counts_per_customer_projecting_the_customer(m, c):
    cu, o, t = c["Customer"].ref(), c["Order"].ref(), c["Ticket"].ref()
    return m.where(o.customer == cu, t.customer == cu).select(cu, agg.count(o).per(cu), agg.count(t).per(cu))


def _counts_per_customer_by_id(m, c):
    cu, o, t = c["Customer"].ref(), c["Order"].ref(), c["Ticket"].ref()
    return m.where(o.customer == cu, t.customer == cu).select(
        cu.id, agg.count(o).per(cu), agg.count(t).per(cu))


def _distinct_counts_per_customer_by_name(m, c):
    cu, o, t = c["Customer"].ref(), c["Order"].ref(), c["Ticket"].ref()
    return m.where(o.customer == cu, t.customer == cu).select(
        distinct(cu.name, agg.count(o).per(cu), agg.count(t).per(cu)))


def _filter_on_the_keys_traversal(m, c):
    cu, t = c["Customer"].ref(), c["Ticket"].ref()
    return m.where(t.customer == cu, cu.city.pop > 100).select(
        cu.id, agg.count(t).per(cu.id), agg.sum(cu.city.pop).per(cu.id))


PER_CUSTOMER = (
    "SELECT {key}, coalesce(o.n, 0), coalesce(t.n, 0) FROM customer cu "
    "LEFT JOIN (SELECT customer_id, count(*) AS n FROM ord GROUP BY customer_id) o ON o.customer_id = cu.id "
    "LEFT JOIN (SELECT customer_id, count(*) AS n FROM ticket GROUP BY customer_id) t ON t.customer_id = cu.id "
    "WHERE o.n IS NOT NULL OR t.n IS NOT NULL"
)

def _embedded_value_inside_a_query_used_as_a_filter(m, c):
    o, l, l2 = c["Order"].ref(), c["Line"].ref(), c["Line"].ref()
    return m.where(l.order == o, m.where(l.qty > m.where(l2.order == o).select(agg.avg(l2.qty)))).select(l.id)


def _orders_of(m, c, cu):
    o = c["Order"].ref()
    return m.where(o.customer == cu).select(agg.count(o))


def _customers_with_the_most_orders(m, c):
    cu = c["Customer"].ref()
    return m.where(agg.top(2, agg.desc(_orders_of(m, c, cu)), agg.desc(cu.id))).select(cu.id)


def _customers_with_the_most_orders_by_a_bare_key(m, c):
    cu = c["Customer"].ref()
    return m.where(agg.top(2, _orders_of(m, c, cu))).select(cu.id)


def _customers_ranked_by_their_quantities(m, c):
    cu, o, l = c["Customer"].ref(), c["Order"].ref(), c["Line"].ref()
    return m.select(cu.id, agg.rank(agg.desc(m.where(o.customer == cu, l.order == o).select(agg.sum(l.qty)))))


def _lines_above_their_orders_mean_per_order(m, c):
    o, l, l2 = c["Order"].ref(), c["Line"].ref(), c["Line"].ref()
    return m.where(l.order == o).select(
        o.id, agg.count(l).where(l.qty > m.where(l2.order == o).select(agg.avg(l2.qty))).per(o))


LINES_OF_ORDERS = "line l JOIN ord o ON o.id = l.order_id"
ORDERS_OF_THE_CUSTOMER = "(SELECT count(*) FROM ord o WHERE o.customer_id = cu.id)"

def _ungrouped_beside_per(m, c):
    l, o = c["Line"].ref(), c["Order"].ref()
    return m.where(l.order == o).select(o.id, l.qty, agg.sum(l.qty).per(o))


CASES = [
    pytest.param(
        _ungrouped_beside_per,
        "SELECT o.id, l.qty, (SELECT sum(x.qty) FROM line x WHERE x.order_id = o.id) FROM ord o "
        "JOIN line l ON l.order_id = o.id",
        id="each-lines-quantity-beside-its-orders-total",
    ),
    pytest.param(
        _exists_beside_group_count,
        "SELECT o.prio, count(*) FROM ord o WHERE EXISTS "
        "(SELECT 1 FROM line l WHERE l.order_id = o.id AND l.late = 1) GROUP BY o.prio",
        id="exists-beside-per-group-count",
    ),
    pytest.param(
        _not_exists_beside_group_count,
        "SELECT o.prio, count(*) FROM ord o WHERE NOT EXISTS "
        "(SELECT 1 FROM line l WHERE l.order_id = o.id AND l.late = 1) GROUP BY o.prio",
        id="not-exists-beside-per-group-count",
    ),
    pytest.param(
        _exists_beside_group_sum,
        "SELECT cu.name, count(*) FROM ord o JOIN customer cu ON cu.id = o.customer_id WHERE EXISTS "
        "(SELECT 1 FROM line l WHERE l.order_id = o.id AND l.qty > 5) GROUP BY cu.name",
        id="exists-beside-per-group-count-over-a-join",
    ),
    pytest.param(
        _line_above_its_order_mean,
        f"SELECT l.id FROM {LINES_OF_ORDERS} WHERE l.qty > "
        "(SELECT avg(l2.qty) FROM line l2 WHERE l2.order_id = o.id)",
        id="embedded-mean-of-the-lines-own-order",
    ),
    pytest.param(
        _line_above_the_mean,
        "SELECT l.id FROM line l WHERE l.qty > (SELECT avg(qty) FROM line)",
        id="embedded-mean-of-all-lines",
    ),
    pytest.param(
        _order_with_the_customers_most_lines,
        f"SELECT o.customer_id, o.id FROM {LINES_OF_ORDERS} WHERE l.qty = (SELECT max(l2.qty) FROM line l2 "
        "JOIN ord o2 ON o2.id = l2.order_id WHERE o2.customer_id = o.customer_id)",
        id="embedded-max-over-the-customers-orders",
    ),
    pytest.param(
        _embedded_value_beside_another_variable,
        "SELECT t.id FROM ticket t WHERE t.id <= (SELECT count(*) FROM ord o WHERE o.customer_id = t.customer_id)",
        id="embedded-count-of-the-tickets-customer",
    ),
    # An embedded query ordered by (top(), rank()) is one value per row, correlated as a selected one is:
    # it counted every customer's orders for each row.
    pytest.param(
        _customers_with_the_most_orders,
        f"SELECT id FROM customer cu ORDER BY {ORDERS_OF_THE_CUSTOMER} DESC NULLS LAST, id DESC LIMIT 2",
        id="top-by-an-embedded-count",
    ),
    pytest.param(
        _customers_with_the_most_orders_by_a_bare_key,
        f"SELECT id FROM customer cu ORDER BY {ORDERS_OF_THE_CUSTOMER} DESC NULLS LAST LIMIT 2",
        id="top-by-an-embedded-count-without-a-direction",
    ),
    pytest.param(
        _customers_ranked_by_their_quantities,
        "SELECT id, rank() OVER (ORDER BY (SELECT sum(l.qty) FROM ord o JOIN line l ON l.order_id = o.id "
        "WHERE o.customer_id = cu.id) DESC NULLS LAST) FROM customer cu",
        id="rank-by-an-embedded-sum",
    ),
    # In an aggregate's own where() the embedded mean is the row's order's, not the mean of every order's.
    pytest.param(
        _lines_above_their_orders_mean_per_order,
        f"SELECT o.id, count(*) FILTER (WHERE l.qty > (SELECT avg(l2.qty) FROM line l2 WHERE l2.order_id = o.id)) "
        f"FROM {LINES_OF_ORDERS} GROUP BY o.id",
        id="embedded-mean-in-an-aggregates-own-filter",
    ),
    pytest.param(
        _embedded_value_inside_a_query_used_as_a_filter,
        f"SELECT l.id FROM {LINES_OF_ORDERS} WHERE l.qty > "
        "(SELECT avg(l2.qty) FROM line l2 WHERE l2.order_id = o.id)",
        id="embedded-value-inside-a-query-used-as-a-filter",
    ),
]


# Answered by one sub-query per group of independent variables, merged on the per() key: the
# statement shown for the whole query is not what runs, so only the rows are compared.
SPLIT_CASES = [
    pytest.param(
        _counts_per_customer_by_name, PER_CUSTOMER.format(key="cu.name"),
        id="per-key-split-projecting-a-shared-name",
    ),
    pytest.param(
        _counts_per_customer_projecting_the_customer, PER_CUSTOMER.format(key="cu.id"),
        id="per-key-split-projecting-the-key-variable",
    ),
    pytest.param(
        _counts_per_customer_by_id, PER_CUSTOMER.format(key="cu.id"),
        id="per-key-split-projecting-the-key-column",
    ),
    pytest.param(
        _distinct_counts_per_customer_by_name, "SELECT DISTINCT * FROM (" + PER_CUSTOMER.format(key="cu.name") + ")",
        id="per-key-split-distinct-projecting-a-shared-name",
    ),
    pytest.param(
        _filter_on_the_keys_traversal,
        "SELECT tc.customer_id, tc.n, s.total FROM (SELECT customer_id, count(*) AS n FROM ticket GROUP BY "
        "customer_id) tc JOIN (SELECT cu.id, sum(ci.pop) AS total FROM customer cu JOIN city ci ON ci.id = cu.city_id "
        "WHERE ci.pop > 100 GROUP BY cu.id) s ON s.id = tc.customer_id",
        id="per-key-split-keeps-a-filter-on-the-keys-traversal",
    ),
]


def _answer(shop, question, optimizer):
    m, concepts = shop
    saved = getattr(m, "use_query_optimizer", True)
    m.use_query_optimizer = optimizer
    try:
        return rows(question(m, concepts).to_df())
    finally:
        m.use_query_optimizer = saved


@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer-on", "optimizer-off"])
@pytest.mark.parametrize("question, sql", SPLIT_CASES)
def test_split_answer_matches_hand_written_sql(shop, question, sql, optimizer):
    m, _concepts = shop
    assert _answer(shop, question, optimizer) == rows(m.con.execute(sql).df())


@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer-on", "optimizer-off"])
@pytest.mark.parametrize("question, sql", CASES)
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


def _several_rows_compared_as_one(m, c):
    l, l2 = c["Line"].ref(), c["Line"].ref()
    return m.where(l.qty > m.select(l2.qty)).select(l.id).to_df()


def _grouped_by_an_aggregate(m, c):
    l, o = c["Line"].ref(), c["Order"].ref()
    return m.where(l.order == o).select(o.id, agg.count(l).per(agg.sum(l.qty)))


def _grouped_by_an_expression_over_an_aggregate(m, c):
    l = c["Line"].ref()
    return m.select(agg.count(l).per(agg.max(l.qty) + 1))


def _ungrouped_beside_per_and_a_query(m, c):
    l, o, l2 = c["Line"].ref(), c["Order"].ref(), c["Line"].ref()
    return m.where(l.order == o).select(o.id, l.qty, agg.sum(l.qty).per(o),
                                        m.where(l2.qty > l.qty).select(agg.count(l2))).to_df()


@pytest.mark.parametrize(
    "question, names",
    [
        (_several_rows_compared_as_one, r"compared as one value .* several rows"),
        (_grouped_by_an_aggregate, r"count\(\.\.\.\)\.per\(.*cannot name a group"),
        (_grouped_by_an_expression_over_an_aggregate, r"cannot name a group"),
        (_ungrouped_beside_per_and_a_query, r"sum_over"),
    ],
    ids=["several-rows-as-one-value", "per-of-an-aggregate", "per-of-an-expression-over-an-aggregate",
         "ungrouped-beside-per-and-a-query"],
)
def test_a_refusal_names_the_users_construct(shop, question, names):
    m, concepts = shop
    with pytest.raises(Exception) as caught:
        question(m, concepts)
    message = str(caught.value)
    assert "sovra_query_" not in message
    assert re.search(names, message, re.S), message


def test_top_k_totals_for_many_k_answer_and_leave_the_users_concepts_alone(shop):
    m, concepts = shop
    before = [c._concept_name for c in m.concepts]
    index_before = set(m.concept_index)

    def check(k):
        line = concepts["Line"].ref()
        got = m.where(agg.top(k, line.qty)).select(agg.sum(line.qty), agg.count(line)).to_df()
        want = m.con.execute(
            f"SELECT sum(qty), count(*) FROM (SELECT qty FROM line ORDER BY qty DESC LIMIT {k})").fetchall()
        assert rows(got) == [tuple(norm_value(v) for v in want[0])], k

    for k in range(1, 9):
        check(k)
    # The rows a window keeps are read through a helper of the compiler, never a concept of the model.
    assert [c._concept_name for c in m.concepts] == before
    assert set(m.concept_index) == index_before
    # A declaration clears and rebuilds the extension's catalog; the helper is registered again.
    m.Concept("TopKAfterwards", identify_by={"id": Integer})
    m.where(concepts["Line"].ref()).select(agg.count(concepts["Line"].ref())).to_df()
    for k in (2, 11):
        check(k)
