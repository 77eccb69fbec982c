"""Aggregates grouped by an entity and read from the rows of one other variable, against hand-written SQL over
the model's tables: the rows are aggregated per their key column before the joins where nothing filters the
entities (orders whose lines sum over a threshold, with their customers), and joined first otherwise.

Line 7 has no order and line 8 no quantity; lines 1 and 2 are duplicates; order 4 has no lines, order 5 no
customer; customer 3 has no name. Each question must give the hand SQL's multiset of rows through ``to_df()``
and through the SQL that ``to_sql()`` shows, with the optimizer on and off."""

import re
import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as kmath
from kelvo_duckdb.std import numbers
from kelvo_duckdb.std import strings
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("eager_aggregation")
    Nation = m.Concept("Nation", identify_by={"id": Integer})
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Ord", identify_by={"id": Integer})
    Line = m.Concept("Line", identify_by={"ord": Integer, "no": Integer})
    m.Property(f"{Nation} has {String:name}")
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} lives in {Nation:nation}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Order} has {Integer:cap}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Line} has {Integer:qty}")
    m.Property(f"{Line} of {Order:order}")
    m.define(Nation.new(id=1, name="fr"), Nation.new(id=2, name="de"))
    m.define(Customer.new(id=1, name="ann", nation=Nation.lookup(id=1)),
             Customer.new(id=2, name="bob", nation=Nation.lookup(id=2)),
             Customer.new(id=3, nation=Nation.lookup(id=1)))
    for oid, prio, cap, cust in [(1, "A", 5, 1), (2, "B", 50, 1), (3, "A", 1, 2), (4, "B", 9, 3)]:
        m.define(Order.new(id=oid, prio=prio, cap=cap, customer=Customer.lookup(id=cust)))
    m.define(Order.new(id=5, prio="A", cap=2))
    for no, (oid, qty) in enumerate([(1, 4), (1, 4), (2, 10), (2, 1), (3, 2), (5, 7)], start=1):
        m.define(Line.new(ord=oid, no=no, qty=qty, order=Order.lookup(id=oid)))
    m.define(Line.new(ord=0, no=7, qty=3))
    m.define(Line.new(ord=3, no=8, order=Order.lookup(id=3)))
    yield m, {"Nation": Nation, "Customer": Customer, "Order": Order, "Line": Line}
    m.con.close()


def _refs(c, *names):
    return [c[n].ref() for n in names]


def _big_orders_with_their_customer(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    keys = (cu.name, cu.id, o.id, o.prio)
    return m.where(o.customer == cu, l.order == o, agg.sum(l.qty).per(*keys) > 5).select(
        cu.name, cu.id, o.id, o.prio, agg.sum(l.qty).per(*keys).alias("total"))


def _every_aggregate_per_order(m, c):
    o, l = _refs(c, "Order", "Line")
    return m.where(l.order == o).select(
        o.id, o.prio, agg.sum(l.qty).per(o).alias("s"), agg.count(l).per(o).alias("n"),
        agg.count(l.qty).per(o).alias("nq"), agg.count(distinct(l.qty)).per(o).alias("d"),
        agg.avg(l.qty).per(o).alias("a"), agg.max(l.qty).per(o).alias("mx"))


def _per_order_with_its_customers_nation(m, c):
    cu, o, l, n = _refs(c, "Customer", "Order", "Line", "Nation")
    return m.where(o.customer == cu, cu.nation == n, l.order == o, l.qty > 1).select(
        n.name, o.id, agg.sum(l.qty).per(o, n.name).alias("total"))


def _per_order_read_through_a_traversal(m, c):
    l, = _refs(c, "Line")
    keys = (l.order, l.order.customer.name)
    return m.where(agg.sum(l.qty).per(*keys) >= 4).select(
        l.order.id, l.order.customer.name, agg.sum(l.qty).per(*keys).alias("total"))


def _threshold_against_the_orders_own_column(m, c):
    o, l = _refs(c, "Order", "Line")
    return m.where(l.order == o, agg.sum(l.qty).per(o, o.cap) > o.cap).select(
        o.id, agg.sum(l.qty).per(o, o.cap).alias("total"))


def _outer_side_filtered(m, c):
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.where(o.customer == cu, l.order == o, o.prio == "A", cu.name == "ann").select(
        cu.name, o.id, agg.sum(l.qty).per(o, cu.name).alias("total"))


def _top_orders_by_their_sum(m, c):
    o, l = _refs(c, "Order", "Line")
    total = agg.sum(l.qty).per(o).alias("total")
    return m.where(l.order == o, agg.top(2, agg.desc(total), agg.asc(o.id))).select(o.id, o.prio, total)


def _per_order_and_a_line_column(m, c):
    o, l = _refs(c, "Order", "Line")
    return m.where(l.order == o).select(o.id, l.qty, agg.count(l).per(o, l.qty).alias("n"))


def _per_order_key_with_the_orders_columns(m, c):
    o, l = _refs(c, "Order", "Line")
    return m.where(l.order == o).select(o.prio, o.cap, agg.sum(l.qty).per(o.id))


def _per_customer_key_with_its_name_and_a_threshold(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(o.customer == cu, agg.count(o).per(cu.id) >= 2).select(cu.name, agg.max(o.cap).per(cu.id))


def _orders_picked_by_a_filter_query(m, c):
    cu, o, l, l2 = _refs(c, "Customer", "Order", "Line", "Line")
    big = m.where(l2.order == o, agg.sum(l2.qty).per(o) > 5)
    return m.where(big, o.customer == cu, l.order == o).select(
        cu.name, o.id, agg.sum(l.qty).per(cu.name, o.id).alias("total"))


def _filter_query_with_a_filter_on_the_rows(m, c):
    o, l2 = _refs(c, "Order", "Line")
    return m.where(m.where(l2.order == o, l2.qty > 1, agg.sum(l2.qty).per(o) >= 7)).select(o.id, o.prio)


def _filter_query_with_a_filter_on_the_orders(m, c):
    o, l2 = _refs(c, "Order", "Line")
    return m.where(m.where(l2.order == o, o.prio == "A", agg.sum(l2.qty).per(o) > 5)).select(o.id)


def _orders_with_the_largest_sum(m, c):
    o, l, o2, l2 = _refs(c, "Order", "Line", "Order", "Line")
    best = agg.max(m.where(l2.order == o2).select(agg.sum(l2.qty).per(o2)))
    total = agg.sum(l.qty).per(o)
    return m.where(l.order == o, total == best).select(o.id, o.prio, total.alias("total"))


def _per_the_key_an_equality_joins_to_the_customer(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(o.customer == cu).select(cu.name, agg.count(o).per(o.customer), agg.max(o.cap).per(o.customer))


def _lines_counted_and_their_first_field_counted(m, c):
    # A line of a composite identity is counted by its first field: both aggregates are written count(l.ord),
    # and each is a column of the groups of its own.
    o, l = _refs(c, "Order", "Line")
    return m.where(l.order == o).select(o.id, o.prio, agg.count(l).per(o).alias("n"),
                                        agg.count(l.ord).per(o).alias("f"), agg.count(distinct(l.qty)).per(o).alias("d"))


def _orders_joined_by_a_column_compared_with_the_customers_key(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(o.cap == cu.id).select(cu.id, cu.name, agg.count(o).per(cu).alias("n"),
                                          agg.sum(o.cap).per(cu).alias("s"))


def _unnamed_items_beside_a_threshold_on_their_sum(m, c):
    # One aggregate read in three places: the groups' condition on it alone, and two items named after their
    # text.
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    total = agg.sum(l.qty).per(o, cu.name)
    return m.where(o.customer == cu, l.order == o, total >= 4).select(cu.name, o.id, total, total * 2)


def _per_order_beside_the_total_of_every_line(m, c):
    o, l = _refs(c, "Order", "Line")
    return m.where(l.order == o).select(o.id, agg.sum(l.qty).per(o).alias("total"), agg.sum(l.qty).alias("all"))


def _per_order_and_customer_with_the_customer_read_through_the_order(m, c):
    # o.customer == cu makes the customer o.customer reaches cu: one name per group, a key beside cu.
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.where(o.customer == cu, l.order == o).select(
        o.id, o.customer.name, agg.sum(l.qty).per(o, cu).alias("total"))


def _per_order_with_its_customers_name_and_nation(m, c):
    # The customer and the nation the grouped order reaches by key columns are one per group.
    o, l = _refs(c, "Order", "Line")
    return m.where(l.order == o).select(o.id, o.customer.name, o.customer.nation.name,
                                        agg.sum(l.qty).per(o).alias("total"))


def _per_customer_with_its_name_read_through_the_orders(m, c):
    cu, o = _refs(c, "Customer", "Order")
    return m.where(o.customer == cu).select(o.customer.name, agg.count(o).per(cu).alias("n"),
                                            agg.max(o.cap).per(cu).alias("mx"))


def _per_customer_with_its_nation_read_through_the_orders(m, c):
    # Two hops from the order, each one entity per group.
    cu, o, l = _refs(c, "Customer", "Order", "Line")
    return m.where(o.customer == cu, l.order == o).select(
        o.customer.nation.name, agg.sum(l.qty).per(cu).alias("total"))


def _per_customer_with_the_name_two_orders_reach(m, c):
    # o2.customer == cu and o.customer == cu: o2's customer is o's, through cu.
    cu, o, o2 = _refs(c, "Customer", "Order", "Order")
    return m.where(o.customer == cu, o2.customer == cu).select(
        o2.customer.name, agg.count(o).per(cu).alias("n"))


JOINED = "FROM ord o JOIN line l ON l.order_id = o.id"
CASES = [
    pytest.param(_big_orders_with_their_customer,
                 "SELECT cu.name, cu.id, o.id, o.prio, sum(l.qty) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN line l ON l.order_id = o.id GROUP BY cu.name, cu.id, o.id, o.prio HAVING sum(l.qty) > 5",
                 True, id="threshold-per-order-with-its-customer"),
    pytest.param(_every_aggregate_per_order,
                 f"SELECT o.id, o.prio, sum(l.qty), count(*), count(l.qty), count(DISTINCT l.qty), avg(l.qty), max(l.qty) "
                 f"{JOINED} GROUP BY o.id, o.prio", True, id="sum-count-avg-max-over-duplicates-and-a-null"),
    pytest.param(_per_order_with_its_customers_nation,
                 "SELECT n.name, o.id, sum(l.qty) FROM ord o JOIN customer cu ON cu.id = o.customer_id "
                 "JOIN nation n ON n.id = cu.nation_id JOIN line l ON l.order_id = o.id WHERE l.qty > 1 "
                 "GROUP BY n.name, o.id", True, id="two-key-hops-and-a-filter-on-the-rows"),
    pytest.param(_per_order_read_through_a_traversal,
                 "SELECT o.id, cu.name, sum(l.qty) FROM line l JOIN ord o ON o.id = l.order_id "
                 "JOIN customer cu ON cu.id = o.customer_id GROUP BY o.id, cu.name HAVING sum(l.qty) >= 4",
                 None, id="traversals-from-the-rows"),
    pytest.param(_threshold_against_the_orders_own_column,
                 f"SELECT o.id, sum(l.qty) {JOINED} GROUP BY o.id, o.cap HAVING sum(l.qty) > o.cap",
                 True, id="threshold-against-the-orders-own-column"),
    pytest.param(_outer_side_filtered,
                 "SELECT cu.name, o.id, sum(l.qty) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN line l ON l.order_id = o.id WHERE o.prio = 'A' AND cu.name = 'ann' GROUP BY cu.name, o.id",
                 False, id="filters-on-the-entities-join-first"),
    pytest.param(_top_orders_by_their_sum,
                 f"SELECT o.id, o.prio, sum(l.qty) AS t {JOINED} GROUP BY o.id, o.prio ORDER BY t DESC, o.id LIMIT 2",
                 True, id="top-k-by-the-sum"),
    pytest.param(_orders_picked_by_a_filter_query,
                 "SELECT cu.name, o.id, sum(l.qty) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN line l ON l.order_id = o.id WHERE o.id IN "
                 "(SELECT order_id FROM line GROUP BY order_id HAVING sum(qty) > 5) GROUP BY cu.name, o.id",
                 True, id="filter-query-groups-the-lines-alone"),
    pytest.param(_filter_query_with_a_filter_on_the_rows,
                 "SELECT o.id, o.prio FROM ord o WHERE o.id IN "
                 "(SELECT order_id FROM line WHERE qty > 1 GROUP BY order_id HAVING sum(qty) >= 7)",
                 True, id="filter-query-with-a-filter-on-the-lines"),
    pytest.param(_filter_query_with_a_filter_on_the_orders,
                 "SELECT o.id FROM ord o WHERE o.prio = 'A' AND o.id IN "
                 "(SELECT order_id FROM line GROUP BY order_id HAVING sum(qty) > 5)",
                 False, id="filter-query-with-a-filter-on-the-orders-joins-first"),
    # The largest of the orders' sums is an embedded query of its own variables: the groups serve it.
    pytest.param(_orders_with_the_largest_sum,
                 f"SELECT o.id, o.prio, sum(l.qty) {JOINED} GROUP BY o.id, o.prio HAVING sum(l.qty) = "
                 f"(SELECT max(t) FROM (SELECT sum(l.qty) AS t {JOINED} GROUP BY o.id))",
                 True, id="sum-equal-to-the-largest-of-an-embedded-querys-sums"),
    pytest.param(_lines_counted_and_their_first_field_counted,
                 f"SELECT o.id, o.prio, count(*), count(l.ord), count(DISTINCT l.qty) {JOINED} GROUP BY o.id, o.prio", True,
                 id="two-aggregates-written-alike"),
    pytest.param(_orders_joined_by_a_column_compared_with_the_customers_key,
                 "SELECT cu.id, cu.name, count(*), sum(o.cap) FROM customer cu JOIN ord o ON o.cap = cu.id "
                 "GROUP BY cu.id, cu.name", True, id="rows-joined-by-a-comparison-of-two-columns"),
    pytest.param(_unnamed_items_beside_a_threshold_on_their_sum,
                 "SELECT cu.name, o.id, sum(l.qty), sum(l.qty) * 2 FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN line l ON l.order_id = o.id GROUP BY cu.name, o.id HAVING sum(l.qty) >= 4", True,
                 id="unnamed-items-beside-a-threshold-on-their-sum"),
    # A total over the query's own rows reads the rows the groups would replace.
    pytest.param(_per_order_beside_the_total_of_every_line,
                 f"SELECT o.id, sum(l.qty), (SELECT sum(l.qty) {JOINED}) {JOINED} GROUP BY o.id",
                 False, id="per-order-beside-a-total-of-the-rows-joins-first"),
    # A grouping key that is a variable's key groups by the variable: its columns are read beside the groups.
    pytest.param(_per_order_key_with_the_orders_columns,
                 f"SELECT o.prio, o.cap, sum(l.qty) {JOINED} GROUP BY o.id, o.prio, o.cap", None,
                 id="per-the-orders-key-beside-its-columns"),
    pytest.param(_per_customer_key_with_its_name_and_a_threshold,
                 "SELECT cu.name, max(o.cap) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "GROUP BY cu.id, cu.name HAVING count(*) >= 2", None,
                 id="per-the-customers-key-beside-its-name-and-a-threshold"),
    # The key column o.customer that o.customer == cu joins is cu's key: cu's columns are read beside it.
    pytest.param(_per_the_key_an_equality_joins_to_the_customer,
                 "SELECT cu.name, count(*), max(o.cap) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "GROUP BY cu.id, cu.name", None, id="per-a-key-an-equality-joins-to-the-customer"),
    # A variable key makes equal what the top-level equalities join to it: the customer a traversal reaches
    # through them is one per group, and its columns are read beside the groups.
    pytest.param(_per_order_and_customer_with_the_customer_read_through_the_order,
                 "SELECT o.id, c2.name, sum(l.qty) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN line l ON l.order_id = o.id JOIN customer c2 ON c2.id = o.customer_id "
                 "GROUP BY o.id, cu.id, c2.name", None, id="per-a-variable-beside-a-traversal-an-equality-keys"),
    pytest.param(_per_order_with_its_customers_name_and_nation,
                 "SELECT o.id, cu.name, n.name, sum(l.qty) FROM ord o JOIN line l ON l.order_id = o.id "
                 "JOIN customer cu ON cu.id = o.customer_id JOIN nation n ON n.id = cu.nation_id "
                 "GROUP BY o.id, cu.name, n.name", True, id="per-an-order-beside-what-it-reaches-by-key-columns"),
    pytest.param(_per_customer_with_its_name_read_through_the_orders,
                 "SELECT c2.name, count(*), max(o.cap) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN customer c2 ON c2.id = o.customer_id GROUP BY cu.id, c2.name", None,
                 id="per-a-customer-beside-its-name-through-the-orders"),
    pytest.param(_per_customer_with_its_nation_read_through_the_orders,
                 "SELECT n.name, sum(l.qty) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN line l ON l.order_id = o.id JOIN customer c2 ON c2.id = o.customer_id "
                 "JOIN nation n ON n.id = c2.nation_id GROUP BY cu.id, n.name", None,
                 id="per-a-customer-beside-two-hops-through-the-orders"),
    pytest.param(_per_customer_with_the_name_two_orders_reach,
                 "SELECT c2.name, count(*) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
                 "JOIN ord o2 ON o2.customer_id = cu.id JOIN customer c2 ON c2.id = o2.customer_id "
                 "GROUP BY cu.id, c2.name", None, id="per-a-customer-beside-a-name-one-equality-through-another"),
    pytest.param(_per_order_and_a_line_column,
                 f"SELECT o.id, l.qty, count(*) {JOINED} GROUP BY o.id, l.qty", False,
                 id="grouped-by-a-column-of-the-rows-too"),
]


@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer", "no-optimizer"])
@pytest.mark.parametrize("question, sql, eager", CASES)
def test_answer_matches_hand_written_sql(shop, question, sql, eager, optimizer):
    m, concepts = shop
    saved = getattr(m, "use_query_optimizer", True)
    m.use_query_optimizer = optimizer
    try:
        query = question(m, concepts)
        want = rows(m.con.execute(sql).df())
        answer = query.to_df()
        assert rows(answer) == want, query.to_sql()
        # The groups' own columns never name the answer's: an unnamed aggregate is named after itself.
        assert not [name for name in answer.columns if "__sovra_eager" in str(name)], list(answer.columns)
        shown = query.to_sql()
        frame = m.con.execute(shown).df()
        # A sort key the statement carries for the cut is not part of the answer.
        assert rows(frame[[name for name in frame.columns if not name.startswith("__")]]) == want
    finally:
        m.use_query_optimizer = saved


# The form is the promise here (the answers are the test above's): the shapes the rows' own groups serve
# are written with the groups computed before the joins, the others join first.
@pytest.mark.golden_printer
@pytest.mark.parametrize("optimizer", [True, False], ids=["optimizer", "no-optimizer"])
@pytest.mark.parametrize("question, eager", [pytest.param(case.values[0], case.values[2], id=case.id)
                                             for case in CASES if case.values[2] is not None])
def test_the_rows_own_groups_are_computed_first_where_the_shape_allows(shop, question, eager, optimizer):
    m, concepts = shop
    saved = getattr(m, "use_query_optimizer", True)
    m.use_query_optimizer = optimizer
    try:
        shown = question(m, concepts).to_sql()
        assert ("__sovra_eager_" in shown) == eager, shown
    finally:
        m.use_query_optimizer = saved


def test_a_line_written_later_is_counted_in_its_orders_group(shop):
    m, concepts = shop
    query = _big_orders_with_their_customer(m, concepts)
    before = rows(query.to_df())
    m.con.execute('INSERT INTO "line" ("ord", "no", "qty", "order_id") VALUES (3, 9, 6, 3)')
    try:
        want = rows(m.con.execute(
            "SELECT cu.name, cu.id, o.id, o.prio, sum(l.qty) FROM customer cu JOIN ord o ON o.customer_id = cu.id "
            "JOIN line l ON l.order_id = o.id GROUP BY cu.name, cu.id, o.id, o.prio HAVING sum(l.qty) > 5").df())
        assert rows(query.to_df()) == want != before
    finally:
        m.con.execute('DELETE FROM "line" WHERE "no" = 9')


def _groups_first_column(query):
    """The aggregate's text as the statement spells it where the groups compute their first column."""
    shown = query.to_sql()
    found = re.search(r'(\w+\([^()]*\)) AS "__sovra_eager_0"', shown)
    assert found, shown
    return found.group(1)


# A text constant that spells an aggregate's SQL is a constant: only the aggregate itself reads the groups'
# column, whatever else in the statement spells it. The constant is the statement's own spelling, so the
# printed text is this test's input and what it checks beside the rows.
@pytest.mark.golden_printer
@pytest.mark.parametrize("label, label_sql", [
    pytest.param(lambda o, text: strings.concat("x:", text), "'x:'", id="in-an-item-of-constants"),
    pytest.param(lambda o, text: strings.concat(o.prio, text), "o.prio", id="in-an-item-of-the-grouped-order"),
])
def test_a_constant_spelling_the_aggregate_keeps_its_text(shop, label, label_sql):
    m, c = shop
    o, l = _refs(c, "Order", "Line")

    def question(text):
        return m.where(l.order == o).select(o.id, o.prio, label(o, text).alias("label"),
                                            agg.sum(l.qty).per(o).alias("s"))

    spelled = _groups_first_column(question("?"))
    query = question(spelled)
    constant = "'" + spelled.replace("'", "''") + "'"
    want = rows(m.con.execute(
        f"SELECT o.id, o.prio, concat({label_sql}, {constant}), sum(l.qty) {JOINED} GROUP BY o.id, o.prio").df())
    # The groups compute the aggregate the constant spells.
    assert spelled + ' AS "__sovra_eager_0"' in query.to_sql()
    assert rows(query.to_df()) == want, query.to_sql()


# An unnamed item holding an aggregate the groups compute is named as the database names the same item over the
# joined rows: after its text with the aggregate as itself, a constant spelling the groups' column kept as it is.
# The constant is the statement's own spelling of that column: the printed text is this test's input.
@pytest.mark.golden_printer
@pytest.mark.parametrize("item, item_sql", [
    pytest.param(lambda o, l, text: agg.sum(l.qty).per(o), lambda l, text: f"sum({l}.qty)", id="the-aggregate"),
    pytest.param(lambda o, l, text: strings.concat(text, agg.sum(l.qty).per(o)),
                 lambda l, text: f"concat({text}, sum({l}.qty))", id="beside-a-constant-spelling-the-groups-column"),
    pytest.param(lambda o, l, text: strings.concat(strings.concat(text, agg.max(l.qty).per(o)),
                                                   strings.concat(text, agg.count(l.qty).per(o))),
                 lambda l, text: f"concat(concat({text}, max({l}.qty)), concat({text}, count({l}.qty)))",
                 id="two-aggregates-and-the-constant-twice"),
    pytest.param(lambda o, l, text: agg.sum(l.qty).per(o) * 2, lambda l, text: f"sum({l}.qty) * 2",
                 id="the-aggregate-in-arithmetic"),
    pytest.param(lambda o, l, text: 2 * agg.sum(l.qty).per(o) + agg.count(l.qty).per(o),
                 lambda l, text: f"2 * sum({l}.qty) + count({l}.qty)", id="two-aggregates-in-arithmetic"),
    # Shapes the database prints in its own way: a CASE, a cast, a comparison of a call, a negation.
    pytest.param(lambda o, l, text: kmath.clip(agg.sum(l.qty).per(o), 0, 9),
                 lambda l, text: f"CASE WHEN sum({l}.qty) < 0 THEN 0 WHEN sum({l}.qty) > 9 THEN 9 ELSE sum({l}.qty) END",
                 id="clip-a-case"),
    pytest.param(lambda o, l, text: numbers.cast(agg.sum(l.qty).per(o), "DOUBLE"),
                 lambda l, text: f"CAST(sum({l}.qty) AS DOUBLE)", id="a-cast"),
    pytest.param(lambda o, l, text: kmath.isclose(agg.sum(l.qty).per(o), 8),
                 lambda l, text: f"abs(sum({l}.qty) - 8) <= CAST('1e-09' AS DOUBLE)", id="isclose"),
    pytest.param(lambda o, l, text: ~(agg.sum(l.qty).per(o) > 3),
                 lambda l, text: f"NOT (sum({l}.qty) > 3)", id="a-negation"),
])
def test_an_unnamed_item_is_named_as_the_database_names_it(shop, item, item_sql):
    m, c = shop
    o, l = c["Order"].ref(), c["Line"].ref()

    def question(text):
        return m.where(l.order == o).select(o.id, o.prio, item(o, l, text))

    spelled = re.search(r'any_value\("[^"]+"\."__sovra_eager_0"\)', question("?").to_sql())
    assert spelled, question("?").to_sql()
    query = question(spelled.group(0))
    shown = query.to_sql()
    assert "__sovra_eager_0" in shown
    constant = "'" + spelled.group(0).replace("'", "''") + "'"
    want = m.con.execute(f"SELECT {o}.id, {o}.prio, {item_sql(l, constant)} FROM ord AS {o} "
                         f"JOIN line AS {l} ON {l}.order_id = {o}.id GROUP BY {o}.id, {o}.prio").df()
    # The statement's own names, as the database gives them: the frame renames the variables' aliases.
    assert list(m.con.execute(shown).df().columns) == list(want.columns), shown
    assert rows(query.to_df()) == rows(want)


# Trees whose projections name a variable that no source lists: the query's rows range over it as over a
# source, so the lines are joined before they are summed, as the hand SQL joins them (not grouped per order
# first, as they are when nothing else is named).
_LINES_PER_ORDER = "[7,s,,[6,sum,,[1,qty,l][12,,,[0,o,Ord]]]]"


def _tree(projections):
    return (f"[9,,,[10,,,[1,id,o][1,prio,o]{_LINES_PER_ORDER}{projections}][11,,,[2,%3D,,[1,order,l][0,o,Ord]]]"
            "[12,,,[0,o,Ord]][13,,,[0,l,Line][0,o,Ord]][15,,,]]")


@pytest.mark.parametrize("tree, sql", [
    pytest.param(_tree("[7,k,,[6,count,,[0,n,Nation]]]"),
                 f"SELECT o.id, o.prio, sum(l.qty), count(n.id) {JOINED} CROSS JOIN nation n GROUP BY o.id, o.prio",
                 id="counted-beside-the-lines-total"),
    pytest.param(_tree("[7,k,,[6,count,,[0,cu,Customer[1,customer,o]]]]"),
                 f"SELECT o.id, o.prio, sum(l.qty), count(cu.id) {JOINED} JOIN customer cu ON cu.id = o.customer_id "
                 "GROUP BY o.id, o.prio", id="reached-from-the-order"),
    pytest.param(_tree(""), f"SELECT o.id, o.prio, sum(l.qty) {JOINED} GROUP BY o.id, o.prio", id="none-named"),
])
def test_a_variable_only_the_projections_name_joins_the_rows(shop, tree, sql):
    m, _ = shop
    compiled = m.con.execute("SELECT sovra_compile_ast(?)", [tree]).fetchone()[0]
    want = rows(m.con.execute(sql).df())
    assert rows(m.con.execute(compiled).df()) == want, compiled
    assert rows(m.con.execute(f'SELECT * FROM "sovra_query_{tree}"').df()) == want
