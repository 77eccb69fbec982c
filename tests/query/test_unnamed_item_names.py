"""The names of unnamed items that the compiler computes another way than it is written: aggregates read from
the groups computed before the joins, and aggregates over the rows a top()/bottom() keeps. Each must be named
as DuckDB names the item in the plain statement: a name bare, or quoted where it is one of DuckDB's keywords
(``name``, ``value``, ``order``, ``no``) or no plain word. The oracle is DuckDB's own column names of
hand-written SQL; the answer must also match its rows, through ``to_df()`` and through the SQL ``to_sql()``
shows.

Customer 3 has no name; order 5 has no priority."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("unnamed_item_names")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Order", identify_by={"no": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Order} has {Integer:value}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(id=1, name="ann"), Customer.new(id=2, name="bob"), Customer.new(id=3))
    for no, prio, customer, value in [(1, "A", 1, 3), (2, "A", 1, 4), (3, "B", 2, 5), (4, "B", 3, 1)]:
        m.define(Order.new(no=no, prio=prio, value=value, customer=Customer.lookup(id=customer)))
    m.define(Order.new(no=5, value=2, customer=Customer.lookup(id=2)))
    yield m, Customer, Order
    m.con.close()


ORDERS = 'FROM "order" AS "order" JOIN customer AS c ON "order".customer_id = c.id'


def _in_groups(aggregate):
    def build(m, c, o):
        return m.where(o.customer == c).select(c.name, aggregate(o).per(c))
    return build


def _over_kept_rows(aggregate):
    def build(m, c, o):
        return m.where(o.customer == c, agg.top(3, agg.desc(o.value))).select(aggregate(c, o))
    return build


CASES = [
    pytest.param(_in_groups(lambda o: agg.sum(o.value)),
                 f'SELECT c."name", sum("order"."value") {ORDERS} GROUP BY c.id, c."name"',
                 id="sum-of-a-keyword-column-of-a-keyword-variable-in-groups"),
    pytest.param(_in_groups(lambda o: agg.count(o)),
                 f'SELECT c."name", count("order"."no") {ORDERS} GROUP BY c.id, c."name"',
                 id="count-of-a-variable-keyed-by-a-keyword-in-groups"),
    pytest.param(_in_groups(lambda o: agg.max(o.prio)),
                 f'SELECT c."name", max("order".prio) {ORDERS} GROUP BY c.id, c."name"',
                 id="max-of-a-plain-column-in-groups"),
    pytest.param(_over_kept_rows(lambda c, o: agg.count(o).where(c.name == "ann")),
                 f"""SELECT count("order"."no") FILTER (WHERE c."name" = 'ann') {ORDERS} AND "order"."no" IN
                 (SELECT "order"."no" {ORDERS} ORDER BY "order"."value" DESC LIMIT 3)""",
                 id="count-filtered-on-a-keyword-column-over-kept-rows"),
    pytest.param(_over_kept_rows(lambda c, o: agg.sum(o.value).where(o.prio == "A")),
                 f"""SELECT sum("order"."value") FILTER (WHERE "order".prio = 'A') {ORDERS} AND "order"."no" IN
                 (SELECT "order"."no" {ORDERS} ORDER BY "order"."value" DESC LIMIT 3)""",
                 id="sum-of-a-keyword-column-filtered-on-a-plain-one-over-kept-rows"),
]


@pytest.mark.parametrize("build, sql", CASES)
def test_an_unnamed_item_is_named_as_in_the_plain_statement(shop, build, sql):
    m, Customer, Order = shop
    query = build(m, Customer.ref("c"), Order.ref("order"))
    oracle = m.con.execute(sql)
    names = [column[0] for column in oracle.description]
    want = rows(oracle.df())
    answer = query.to_df()
    assert (list(answer.columns), rows(answer)) == (names, want), query.to_sql()
    shown = m.con.execute(query.to_sql())
    assert ([column[0] for column in shown.description], rows(shown.df())) == (names, want)


def test_a_generated_variable_name_reads_as_its_concept_in_groups(shop):
    """An unnamed variable's name (Order_<n>, a plain word) is bare, and reads as its concept."""
    m, Customer, Order = shop
    c, o = Customer.ref(), Order.ref()
    answer = m.where(o.customer == c).select(c.name, agg.count(o).per(c)).to_df()
    oracle = m.con.execute(f'SELECT c."name", count(Order_1."no") FROM "order" AS Order_1 JOIN customer AS c '
                           f"ON Order_1.customer_id = c.id GROUP BY c.id, c.\"name\"")
    names = [column[0].replace("Order_1", "Order") for column in oracle.description]
    assert (list(answer.columns), rows(answer)) == (names, rows(oracle.df()))
