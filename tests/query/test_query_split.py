"""Query shapes that a flat statement answers wrongly: split, or written apart by the compiler.

Each case runs a query through to_df() and compares its rows with
hand-written SQL over the model's own tables. The shapes: per()-grouped
aggregates over variables that nothing joins, several scalar aggregates of
which one reads an embedded query, aggregates and DISTINCT over the rows of
a top()/bottom() window, and top_distinct()/bottom_distinct() (the second
and the last two one statement each). The cases where a splitter must decline keep the
single-statement answer.
"""

import warnings

import duckdb
import pandas as pd
import pytest
from answer_rows import norm_value
from answer_rows import rows as frame_rows

from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.semantic_helpers import distinct, not_, union
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def shop(sovra_extension_path):
    """Customers with orders and tickets, and players with scores and teams."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("query_split")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Customer.name = m.Property(f"{Customer} is named {String:name}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.amount = m.Property(f"{Order} has {Integer:amount}")
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}")
    Ticket = m.Concept("Ticket", identify_by={"tid": Integer})
    Ticket.prio = m.Property(f"{Ticket} has {Integer:prio}")
    Ticket.customer = m.Property(f"{Ticket} opened by {Customer:customer}")
    Player = m.Concept("Player", identify_by={"pid": Integer})
    Player.name = m.Property(f"{Player} is called {String:name}")
    Player.score = m.Property(f"{Player} scores {Integer:score}")
    Player.team = m.Property(f"{Player} plays for {String:team}")
    con = m.con
    con.execute("INSERT INTO customer (cid, name) VALUES (1, 'ann'), (2, 'bob'), (3, 'cy'), (4, 'dee')")
    con.execute(
        'INSERT INTO "order" (oid, amount, customer_id) VALUES '
        "(10, 5, 1), (11, 7, 1), (12, 9, 1), (13, 3, 2), (14, 6, NULL)"
    )
    con.execute("INSERT INTO ticket (tid, prio, customer_id) VALUES (20, 1, 1), (21, 2, 1), (22, 4, 3)")
    con.execute(
        "INSERT INTO player (pid, name, score, team) VALUES "
        "(1, 'ann', 10, 'red'), (2, 'ann', 10, 'red'), (3, 'bob', 9, 'blue'), "
        "(4, 'cy', 8, 'blue'), (5, 'dee', 7, 'green')"
    )
    yield m, {"Customer": Customer, "Order": Order, "Ticket": Ticket, "Player": Player}
    m.con.close()


def rows(df):
    return sorted((tuple(None if pd.isna(v) else v for v in r) for r in df.itertuples(index=False)), key=repr)


def sql_rows(m, sql):
    return sorted((tuple(r) for r in m.con.execute(sql).fetchall()), key=repr)


# --- per()-grouped aggregates over unjoined variables -----------------------------------

_PER_CUSTOMER = (
    "SELECT c.name, {cols} FROM customer c WHERE {keep}"
)
_ORDERS = '(SELECT count(*) FROM "order" o WHERE o.customer_id = c.cid{extra})'
_TICKETS = "(SELECT count(*) FROM ticket t WHERE t.customer_id = c.cid)"
_HAS_ORDER = 'EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid{extra})'
_HAS_TICKET = "EXISTS (SELECT 1 FROM ticket t WHERE t.customer_id = c.cid)"


def _counts(m, d, c, o, t):
    """A customer with 3 orders and 2 tickets has 3 and 2, not 6 and 6."""
    return m.where(o.customer == c, t.customer == c).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c))
    ), _PER_CUSTOMER.format(
        cols=_ORDERS.format(extra="") + ", " + _TICKETS,
        keep=_HAS_ORDER.format(extra="") + " OR " + _HAS_TICKET,
    )


def _counts_without_distinct(m, d, c, o, t):
    return m.where(o.customer == c, t.customer == c).select(
        c.name, agg.count(o).per(c).alias("orders"), agg.count(t).per(c).alias("tickets")
    ), _PER_CUSTOMER.format(
        cols=_ORDERS.format(extra="") + ", " + _TICKETS,
        keep=_HAS_ORDER.format(extra="") + " OR " + _HAS_TICKET,
    )


def _sum_beside_count(m, d, c, o, t):
    """A customer without tickets has no priority sum (missing), and 0 tickets."""
    return m.where(o.customer == c, t.customer == c).select(
        distinct(c.name, agg.sum(o.amount).per(c), agg.sum(t.prio).per(c), agg.count(t).per(c))
    ), _PER_CUSTOMER.format(
        cols='(SELECT sum(amount) FROM "order" o WHERE o.customer_id = c.cid), '
        "(SELECT sum(prio) FROM ticket t WHERE t.customer_id = c.cid), " + _TICKETS,
        keep=_HAS_ORDER.format(extra="") + " OR " + _HAS_TICKET,
    )


def _private_filter(m, d, c, o, t):
    """A filter on the orders reaches the orders' count alone."""
    return m.where(o.customer == c, t.customer == c, o.amount > 5).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c))
    ), _PER_CUSTOMER.format(
        cols=_ORDERS.format(extra=" AND o.amount > 5") + ", " + _TICKETS,
        keep=_HAS_ORDER.format(extra=" AND o.amount > 5") + " OR " + _HAS_TICKET,
    )


def _grouping_by_identity_column(m, d, c, o, t):
    """per(c) and per(c.cid) group alike."""
    return m.where(o.customer == c, t.customer == c).select(
        distinct(c.cid, agg.count(o).per(c), agg.count(t).per(c.cid))
    ), _PER_CUSTOMER.replace("c.name", "c.cid").format(
        cols=_ORDERS.format(extra="") + ", " + _TICKETS,
        keep=_HAS_ORDER.format(extra="") + " OR " + _HAS_TICKET,
    )


def _scalar_beside(m, d, c, o, t):
    """An aggregate without per() is the total over its own variables under their own filters."""
    return m.where(o.customer == c, t.customer == c, o.amount > 5).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c), agg.sum(o.amount).alias("total"))
    ), _PER_CUSTOMER.format(
        cols=_ORDERS.format(extra=" AND o.amount > 5") + ", " + _TICKETS
        + ', (SELECT sum(amount) FROM "order" WHERE amount > 5)',
        keep=_HAS_ORDER.format(extra=" AND o.amount > 5") + " OR " + _HAS_TICKET,
    )


def _condition_on_a_group(m, d, c, o, t):
    """A condition on the orders' count keeps the customers whose orders pass it, and no other."""
    return m.where(o.customer == c, t.customer == c, agg.count(o).per(c) > 1).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c))
    ), _PER_CUSTOMER.format(
        cols=_ORDERS.format(extra="") + ", " + _TICKETS,
        keep=_ORDERS.format(extra="") + " > 1",
    )


def _linked_by_inequality(m, d, c, o, t):
    """A filter comparing orders with tickets joins them: one statement, the joined counts."""
    return m.where(o.customer == c, t.customer == c, o.amount > t.prio * 3).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c))
    ), (
        'SELECT c.name, count(o.oid), count(t.tid) FROM customer c JOIN "order" o ON o.customer_id = c.cid '
        "JOIN ticket t ON t.customer_id = c.cid WHERE o.amount > t.prio * 3 GROUP BY c.cid, c.name"
    )


def _count_of_an_embedded_query(m, d, c, o, t, least=6):
    """The rows of an embedded query join no customer: each customer counts them all, beside its own counts."""
    big = d["Order"].ref("big")
    return m.where(o.customer == c, t.customer == c).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c),
                 agg.count(m.where(big.amount > least).select(big.amount)).per(c))
    ), _PER_CUSTOMER.format(
        cols=_ORDERS.format(extra="") + ", " + _TICKETS + ', (SELECT count(*) FROM "order" WHERE amount > {})'.format(least),
        keep=_HAS_ORDER.format(extra="") + " OR " + _HAS_TICKET
        + ' OR EXISTS (SELECT 1 FROM "order" WHERE amount > {})'.format(least),
    )


def _count_of_an_empty_embedded_query(m, d, c, o, t):
    """No row of the embedded query: the customers are those with an order or a ticket."""
    return _count_of_an_embedded_query(m, d, c, o, t, least=100)


@pytest.mark.parametrize(
    "build",
    [
        _count_of_an_embedded_query,
        _count_of_an_empty_embedded_query,
        _counts,
        _counts_without_distinct,
        _sum_beside_count,
        _private_filter,
        _grouping_by_identity_column,
        _scalar_beside,
        _condition_on_a_group,
        _linked_by_inequality,
    ],
    ids=lambda x: getattr(x, "__name__", str(x)).strip("_"),
)
def test_per_aggregates_over_unjoined_variables(shop, build):
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    query, sql = build(m, d, c, o, t)
    expected = sql_rows(m, sql)
    assert rows(query.to_df()) == expected
    # The statement to_sql() shows is the one that runs.
    assert sql_rows(m, query.to_sql()) == expected



# Conditions on aggregates per the same keys over variables that nothing joins: each compares its own
# aggregate, never one multiplied by the other's rows. Each case: the conditions (from c, o, t, the key c or
# c.cid), whether they read c at all (else the query asks cross_join()), and the same per customer in SQL.
_PER_CONDITIONS = [
    pytest.param(lambda c, o, t, k: [agg.count(o).where(o.customer == c).per(k) <= 1,
                                     agg.count(t).where(t.customer == c).per(k) <= 1],
                 True, "(SELECT count(*) FROM \"order\" o WHERE o.customer_id = c.cid) <= 1 AND "
                       "(SELECT count(*) FROM ticket t WHERE t.customer_id = c.cid) <= 1", id="counts"),
    pytest.param(lambda c, o, t, k: [agg.sum(o.amount).where(o.customer == c).per(k) < 25,
                                     agg.max(t.prio).where(t.customer == c).per(k) >= 2],
                 True, "(SELECT sum(amount) FROM \"order\" o WHERE o.customer_id = c.cid) < 25 AND "
                       "(SELECT max(prio) FROM ticket t WHERE t.customer_id = c.cid) >= 2", id="sum-and-max"),
    pytest.param(lambda c, o, t, k: [agg.count(o).where(o.amount > 4).per(k) <= 4,
                                     agg.max(t.prio).where(t.prio > 1).per(k) <= 4],
                 False, "(SELECT count(*) FROM \"order\" o WHERE o.amount > 4) <= 4 AND "
                        "(SELECT max(prio) FROM ticket t WHERE t.prio > 1) <= 4", id="reading-no-key"),
    pytest.param(lambda c, o, t, k: [agg.count(o).where(o.customer == c, o.amount > 4).per(k) >= 1,
                                     agg.count(t).per(k) == 3],
                 True, "(SELECT count(*) FROM \"order\" o WHERE o.customer_id = c.cid AND o.amount > 4) >= 1 "
                       "AND (SELECT count(*) FROM ticket t) = 3", id="one-without-filters"),
]


def _per_conditions_query(m, d, conditions, reads_c, key):
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    query = m.where(*conditions(c, o, t, c if key == "per(c)" else c.cid)).select(c.name)
    return query if reads_c else query.cross_join()


@pytest.mark.parametrize("key", ["per(c)", "per(c.cid)"])
@pytest.mark.parametrize("conditions, reads_c, sql", _PER_CONDITIONS)
def test_conditions_on_per_aggregates_over_unjoined_variables(shop, conditions, reads_c, sql, key):
    m, d = shop
    query = _per_conditions_query(m, d, conditions, reads_c, key)
    want = sql_rows(m, f"SELECT c.name FROM customer c WHERE {sql}")
    assert want and (len(want) < 4 or not reads_c)
    assert rows(query.to_df()) == want, query.to_sql()


def test_a_condition_on_a_per_aggregate_beside_a_selected_one_over_unjoined_variables(shop):
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    query = m.where(agg.count(t).where(t.customer == c).per(c) >= 1).select(
        c.cid, agg.count(o).where(o.customer == c).per(c))
    want = sql_rows(m, 'SELECT c.cid, (SELECT count(*) FROM "order" o WHERE o.customer_id = c.cid) FROM customer c '
                       "WHERE (SELECT count(*) FROM ticket t WHERE t.customer_id = c.cid) >= 1")
    assert rows(query.to_df()) == want


@pytest.mark.parametrize("selected", ["c.cid", "c.name", "c.name and c.cid"])
@pytest.mark.parametrize("measure", ["count", "sum"])
def test_per_aggregates_over_unjoined_variables_beside_values_of_the_key(shop, selected, measure):
    # One row per customer, whatever values of it the query selects beside the two aggregates.
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    values = {"c.cid": (c.cid,), "c.name": (c.name,), "c.name and c.cid": (c.name, c.cid)}[selected]
    make = {"count": (lambda v, x: agg.count(v)), "sum": (lambda v, x: agg.sum(x))}[measure]
    query = m.select(*values, make(o, o.amount).where(o.customer == c).per(c),
                     make(t, t.prio).where(t.customer == c).per(c))
    columns = {"c.cid": "c.cid", "c.name": "c.name", "c.name and c.cid": "c.name, c.cid"}[selected]
    sql = "count(*)" if measure == "count" else "sum({})"
    want = sql_rows(m, f'SELECT {columns}, (SELECT {sql.format("amount")} FROM "order" o WHERE o.customer_id = c.cid), '
                       f'(SELECT {sql.format("prio")} FROM ticket t WHERE t.customer_id = c.cid) FROM customer c')
    assert rows(query.to_df()) == want, query.to_sql()


@pytest.mark.parametrize("conditions, reads_c, sql", _PER_CONDITIONS)
def test_a_rule_over_conditions_on_per_aggregates_over_unjoined_variables_follows_a_write(shop, conditions,
                                                                                           reads_c, sql):
    m, d = shop
    Customer = d["Customer"]
    m.Property(f"{Customer} has {String:grade}")
    c, o, t = Customer.ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    m.where(*conditions(c, o, t, c)).define(c.grade("busy"))
    s = Customer.ref()
    graded = m.where(s.grade == "busy").select(s.name)

    def want():
        return sql_rows(m, f"SELECT c.name FROM customer c WHERE {sql}")

    before = want()
    assert rows(graded.to_df()) == before
    # Written from outside the wrapper: bob places two orders and opens a ticket of priority 5.
    m.con.execute('INSERT INTO "order" (oid, amount, customer_id) VALUES (15, 8, 2), (16, 1, 2)')
    m.con.execute("INSERT INTO ticket (tid, prio, customer_id) VALUES (23, 5, 2)")
    after = want()
    assert after != before
    assert rows(graded.to_df()) == after


def _per_customer_counts(m, least):
    """The oracle: (name, orders above ``least``, tickets) of each customer with either, once each."""
    customers = m.con.execute("SELECT cid, name FROM customer").df().set_index("cid")["name"]
    orders = m.con.execute('SELECT * FROM "order"').df()
    tickets = m.con.execute("SELECT * FROM ticket").df()
    per_order = orders[orders.amount > least].groupby("customer_id").size()
    per_ticket = tickets.groupby("customer_id").size()
    keys = (set(per_order.index) | set(per_ticket.index)) & set(customers.index)
    return sorted({(customers[k], int(per_order.get(k, 0)), int(per_ticket.get(k, 0))) for k in keys}, key=repr)


# Each case: the items, a distinct(...) among them (which makes the whole row distinct), from c, o, t.
_DISTINCT_AMONG_PER_ITEMS = [
    pytest.param(lambda c, o, t: [c.name, distinct(agg.count(o).per(c)), agg.count(t).per(c)], id="around-a-count"),
    pytest.param(lambda c, o, t: [distinct(c.name), agg.count(o).per(c), agg.count(t).per(c)], id="around-the-name"),
    pytest.param(lambda c, o, t: [distinct(c.name, agg.count(o).per(c)), distinct(agg.count(t).per(c))],
                 id="two-distincts"),
]


@pytest.mark.parametrize("items", _DISTINCT_AMONG_PER_ITEMS)
def test_a_distinct_among_per_aggregates_over_unjoined_variables(shop, items):
    """Each count its own rows (ann's 3 orders and 2 tickets, not 6 and 6), the rows distinct: on to_df(),
    on the text to_sql() shows, with a parameter, and after a write that makes two rows alike."""
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    query = m.where(o.customer == c, t.customer == c, o.amount > 0).select(*items(c, o, t))
    expected = _per_customer_counts(m, 0)
    assert rows(query.to_df()) == expected
    assert sql_rows(m, query.to_sql()) == expected
    with_params = m.where(o.customer == c, t.customer == c, o.amount > Parameter("least")).select(*items(c, o, t))
    for least in (0, 6):
        assert rows(with_params.to_df({"least": least})) == _per_customer_counts(m, least)
    # A second bob with one order: his row is bob's, once.
    m.con.execute("INSERT INTO customer (cid, name) VALUES (5, 'bob')")
    m.con.execute('INSERT INTO "order" (oid, amount, customer_id) VALUES (15, 2, 5), (16, 4, 3)')
    after = _per_customer_counts(m, 0)
    assert after != expected and len(after) == len(expected)
    assert rows(query.to_df()) == after


def test_per_aggregate_split_keeps_names_types_and_holes(shop):
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    df = m.where(o.customer == c, t.customer == c).select(
        c.name.alias("who"), agg.count(o).per(c), agg.min(t.prio).per(c).alias("lowest"), agg.count(t).per(c)
    ).to_df()
    assert list(df.columns)[0] == "who" and list(df.columns)[2] == "lowest"
    assert len(set(df.columns)) == 4
    by_name = {r[0]: r[1:] for r in df.itertuples(index=False)}
    assert by_name["bob"][0] == 1 and by_name["bob"][2] == 0 and pd.isna(by_name["bob"][1])
    assert by_name["cy"][0] == 0 and by_name["cy"][1] == 4
    counts = [col for col in df.columns if col not in ("who", "lowest")]
    assert all(str(df[col].dtype) == "int64" for col in counts)


@pytest.mark.parametrize("amount, expected", [(5, [("ann", 2, 2), ("cy", 0, 1)]), (1, [("ann", 3, 2), ("bob", 1, 0), ("cy", 0, 1)])])
def test_per_aggregate_split_passes_each_sub_query_its_own_parameters(shop, amount, expected):
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    query = m.where(o.customer == c, t.customer == c, o.amount > Parameter("least")).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c))
    )
    assert rows(query.to_df({"least": amount})) == expected
    assert sorted(m.con.execute(query.to_sql(), {"least": amount}).fetchall(), key=repr) == expected


# Every customer's name and counts, per customer or per name, with NULL names grouped as one.
_PER_NAME = (
    "SELECT n.name, "
    '(SELECT count(*) FROM "order" o JOIN customer k ON o.customer_id = k.cid WHERE k.name IS NOT DISTINCT FROM n.name), '
    "(SELECT count(*) FROM ticket t JOIN customer k ON t.customer_id = k.cid WHERE k.name IS NOT DISTINCT FROM n.name) "
    'FROM (SELECT DISTINCT name FROM customer c WHERE EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid) '
    "OR EXISTS (SELECT 1 FROM ticket t WHERE t.customer_id = c.cid)) n"
)


@pytest.mark.parametrize(
    "writes, per_name, sql",
    [
        # Two customers of one name: their groups stay apart.
        pytest.param(
            ["INSERT INTO customer (cid, name) VALUES (5, 'ann')", 'INSERT INTO "order" (oid, amount, customer_id) VALUES (15, 8, 5)'],
            False,
            _PER_CUSTOMER.format(cols=_ORDERS.format(extra="") + ", " + _TICKETS, keep=_HAS_ORDER.format(extra="") + " OR " + _HAS_TICKET),
            id="one_name_two_customers",
        ),
        # Customers without a name, one with an order and one with a ticket: one group of the NULL key.
        pytest.param(
            ["INSERT INTO customer (cid, name) VALUES (6, NULL), (7, NULL)",
             'INSERT INTO "order" (oid, amount, customer_id) VALUES (16, 4, 6)',
             "INSERT INTO ticket (tid, prio, customer_id) VALUES (24, 1, 7)"],
            True,
            _PER_NAME,
            id="null_keys",
        ),
        pytest.param(
            ["INSERT INTO customer (cid, name) VALUES (5, 'ann')", "INSERT INTO ticket (tid, prio, customer_id) VALUES (25, 2, 5)"],
            True,
            _PER_NAME,
            id="per_name",
        ),
    ],
)
def test_per_aggregates_group_by_the_keys_themselves(shop, writes, per_name, sql):
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    key = c.name if per_name else c
    query = m.where(o.customer == c, t.customer == c).select(
        distinct(c.name, agg.count(o).per(key), agg.count(t).per(key))
    )
    before = rows(query.to_df())
    assert before == sql_rows(m, sql)
    # A write through the connection, then the same query: the answer follows.
    for statement in writes:
        m.con.execute(statement)
    expected = sql_rows(m, sql)
    assert expected != before
    assert rows(query.to_df()) == expected
    assert sql_rows(m, query.to_sql()) == expected


_LIMIT_REFUSED = r"select\(\): these aggregates per the same keys range over groups of variables that no filter joins.*order the frame"
_EMBEDDED_REFUSED = r"select\(\): an item over an embedded query stands beside aggregates per the same keys.*query of its own"


@pytest.mark.parametrize(
    "build, refused",
    [
        pytest.param(lambda m, c, o, t, w: m.where(*w, agg.top(2, c.name)), _LIMIT_REFUSED, id="top-on-the-key"),
        pytest.param(lambda m, c, o, t, w: m.where(*w, agg.top(2, o.amount)), _LIMIT_REFUSED, id="top-on-a-group"),
        pytest.param(lambda m, c, o, t, w: m.where(*w, agg.bottom(1, agg.count(t).per(c))), _LIMIT_REFUSED,
                     id="bottom-on-an-aggregate"),
        pytest.param(lambda m, c, o, t, w: m.where(*w, agg.limit(3, c.name)), _LIMIT_REFUSED, id="limit"),
        pytest.param(lambda m, c, o, t, w: m.where(*w, agg.order_by(c.name)), _LIMIT_REFUSED, id="order-by"),
    ],
)
@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_a_limit_beside_per_aggregates_over_unjoined_variables_is_refused(shop, build, refused, road):
    """The one statement would order and cut the orders joined with the tickets (ann's 3 and 2 as 6 and 6):
    a clear error instead, and the model answers the same aggregates without the limit."""
    m, d = shop
    c, o, t = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t")
    joins = (o.customer == c, t.customer == c)
    query = build(m, c, o, t, joins).select(c.name, agg.count(o).per(c), agg.count(t).per(c))
    with pytest.raises(duckdb.InvalidInputException, match=refused):
        getattr(query, road)()
    plain = m.where(*joins).select(c.name, agg.count(o).per(c), agg.count(t).per(c))
    assert rows(plain.to_df()) == sql_rows(m, _PER_CUSTOMER.format(
        cols=_ORDERS.format(extra="") + ", " + _TICKETS, keep=_HAS_ORDER.format(extra="") + " OR " + _HAS_TICKET))


@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_a_total_over_an_embedded_query_beside_per_aggregates_over_unjoined_variables_is_refused(shop, road):
    m, d = shop
    c, o, t, big = d["Customer"].ref("c"), d["Order"].ref("o"), d["Ticket"].ref("t"), d["Order"].ref("big")
    query = m.where(o.customer == c, t.customer == c).select(
        distinct(c.name, agg.count(o).per(c), agg.count(t).per(c), agg.count(m.where(big.amount > 6).select(big.amount)))
    )
    with pytest.raises(duckdb.InvalidInputException, match=_EMBEDDED_REFUSED):
        getattr(query, road)()
    # What the error advises: the embedded query's aggregate in a query of its own.
    assert rows(m.where().select(agg.count(m.where(big.amount > 6).select(big.amount))).to_df()) == sql_rows(
        m, 'SELECT count(*) FROM "order" WHERE amount > 6')


# --- several scalar aggregates, one over an embedded query ---------------------------------

_SPEND_SQL = (
    '(SELECT amount FROM "order" WHERE amount > {least} UNION SELECT amount FROM "order" WHERE amount < 4)'
)


def _spend(m, o, least=5):
    """The orders above ``least`` or below 4: a set operation of two queries."""
    return union(m.where(o.amount > least).select(o.amount), m.where(o.amount < 4).select(o.amount))


def test_scalar_aggregates_over_an_embedded_query_and_a_concept(shop):
    m, d = shop
    o, p = d["Order"].ref("o"), d["Player"].ref("p")
    spend = union(m.where(o.amount > 5).select(o.amount), m.where(o.amount < 4).select(o.amount))
    query = m.where().select(agg.sum(spend[0]).alias("s"), agg.count(p).alias("n"))
    expected = sql_rows(
        m,
        'SELECT (SELECT sum(amount) FROM (SELECT amount FROM "order" WHERE amount > 5 UNION '
        'SELECT amount FROM "order" WHERE amount < 4)), (SELECT count(*) FROM player)',
    )
    assert rows(query.to_df()) == expected


def test_scalar_aggregates_over_concepts_alone_are_not_split(shop):
    m, d = shop
    o, p = d["Order"].ref("o"), d["Player"].ref("p")
    query = m.where(o.amount > 5).select(agg.sum(o.amount), agg.count(o))
    assert rows(query.to_df()) == sql_rows(m, 'SELECT sum(amount), count(*) FROM "order" WHERE amount > 5')


# Each case: the query (built from the model, the two refs and a least order amount), and the hand SQL
# of its one row. The players' filter may keep none: the totals over them are then 0 or missing.
_INDEPENDENT_TOTALS = [
    pytest.param(
        lambda m, o, p, least: m.where().select(agg.sum(_spend(m, o, least)[0]).alias("s"), agg.count(p).alias("n")),
        "SELECT (SELECT sum(amount) FROM {spend}), (SELECT count(*) FROM player)",
        id="sum-beside-a-count",
    ),
    pytest.param(
        lambda m, o, p, least: m.where().select(
            agg.count(_spend(m, o, least)), agg.max(p.score), agg.avg(p.score)
        ),
        "SELECT (SELECT count(*) FROM {spend}), max(score), avg(score) FROM player",
        id="count-of-the-union-beside-max-and-avg",
    ),
    pytest.param(
        lambda m, o, p, least: m.where(p.score > 8).select(
            agg.sum(_spend(m, o, least)[0]).alias("s"), agg.sum(p.score).alias("t")
        ),
        "SELECT (SELECT sum(amount) FROM {spend}), (SELECT sum(score) FROM player WHERE score > 8)",
        id="beside-a-filter-on-the-players",
    ),
    pytest.param(
        lambda m, o, p, least: m.where(p.score > 100).select(
            agg.sum(_spend(m, o, least)[0]).alias("s"), agg.count(p).alias("n"), agg.min(p.score).alias("low")
        ),
        "SELECT (SELECT sum(amount) FROM {spend}), 0, NULL",
        id="no-player-kept",
    ),
    pytest.param(
        lambda m, o, p, least: m.where().select(
            agg.sum(_spend(m, o, least)[0]).alias("s"),
            agg.count(m.where(o.amount > 6).select(o.amount)).alias("big"),
        ),
        'SELECT (SELECT sum(amount) FROM {spend}), (SELECT count(*) FROM "order" WHERE amount > 6)',
        id="two-embedded-queries",
    ),
]


@pytest.mark.parametrize("build, sql", _INDEPENDENT_TOTALS)
def test_totals_over_an_embedded_query_answer_one_row(shop, build, sql):
    """One row, on each road: to_df(), the text to_sql() shows, and a parameter inside the union."""
    m, d = shop
    o, p = d["Order"].ref("o"), d["Player"].ref("p")
    want = sql_rows(m, sql.format(spend=_SPEND_SQL.format(least=5)))
    query = build(m, o, p, 5)
    assert rows(query.to_df()) == want
    assert sql_rows(m, query.to_sql()) == want
    with_params = build(m, o, p, Parameter("least"))
    assert rows(with_params.to_df({"least": 5})) == want
    assert rows(with_params.to_df({"least": 8})) == sql_rows(m, sql.format(spend=_SPEND_SQL.format(least=8)))


def test_totals_over_an_embedded_query_follow_a_write_that_empties_the_players(shop):
    m, d = shop
    o, p = d["Order"].ref("o"), d["Player"].ref("p")
    query = m.where().select(agg.sum(_spend(m, o)[0]).alias("s"), agg.count(p).alias("n"), agg.max(p.score))
    assert rows(query.to_df()) == [(25, 5, 10)]
    m.con.execute("DELETE FROM player")
    assert rows(query.to_df()) == sql_rows(m, "SELECT (SELECT sum(amount) FROM {}), 0, NULL".format(
        _SPEND_SQL.format(least=5)))
    assert rows(query.to_df()) == [(25, 0, None)]


# Each case: the totals, built from the union the filters read and another embedded query (u, a union).
_TOTALS_OVER_OTHER_ROWS = [
    pytest.param(lambda s, q, u: [agg.sum(s[0]), agg.count(q)], id="beside-a-total-over-another-query"),
    pytest.param(lambda s, q, u: [agg.max(s[0]), agg.sum(u[0])], id="beside-a-total-over-another-union"),
]


@pytest.mark.parametrize("totals", _TOTALS_OVER_OTHER_ROWS)
@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_totals_that_all_read_embedded_queries_beside_rows_of_the_query_are_refused(shop, totals, road):
    """Filters on the union's rows reach no total over another embedded query: a clear error, not the
    unfiltered totals repeated once per kept row."""
    m, d = shop
    o, big = d["Order"].ref("o"), d["Order"].ref("big")
    spend = _spend(m, o)
    query = m.where(spend[0] > 6).select(*totals(spend, m.where(big.amount > 6).select(big.amount), _spend(m, big, 7)))
    with pytest.raises(duckdb.InvalidInputException, match=r"select\(\): every aggregate here ranges over .* Filter inside the embedded query"):
        getattr(query, road)()
    # The model takes the next statement: the refusal was this query's alone.
    assert rows(m.where().select(agg.count(spend)).to_df()) == sql_rows(
        m, "SELECT count(*) FROM " + _SPEND_SQL.format(least=5))


# Each case: the totals over the union, the filters on the union's column (built from the union and a
# bound), the hand SQL of those totals and the hand condition keeping the union's rows the filters keep.
_FILTERED_UNION_TOTALS = [
    pytest.param(lambda s: [agg.sum(s[0])], lambda s, t: [s[0] > t], "sum(amount)", "amount > {t}", id="sum"),
    pytest.param(lambda s: [agg.count(s)], lambda s, t: [s[0] > t], "count(*)", "amount > {t}",
                 id="count-of-the-union"),
    pytest.param(lambda s: [agg.max(s[0]).alias("top")], lambda s, t: [s[0] > t, s[0] < 9], "max(amount)",
                 "amount > {t} AND amount < 9", id="max-named-two-filters"),
    pytest.param(lambda s: [agg.avg(s[0]) + 1], lambda s, t: [s[0] > t], "avg(amount) + 1", "amount > {t}",
                 id="in-arithmetic"),
    pytest.param(lambda s: [agg.sum(s[0]), agg.count(s)], lambda s, t: [s[0] > t], "sum(amount), count(*)",
                 "amount > {t}", id="sum-and-count"),
    pytest.param(lambda s: [agg.min(s[0]).alias("low"), agg.max(s[0]) - agg.min(s[0]), agg.count(s[0]).alias("n")],
                 lambda s, t: [s[0] > t, s[0] < 9], "min(amount), max(amount) - min(amount), count(amount)",
                 "amount > {t} AND amount < 9", id="three-named-and-arithmetic-two-filters"),
]


@pytest.mark.parametrize("totals, filters, sql, keep", _FILTERED_UNION_TOTALS)
def test_a_total_over_a_union_its_filters_read_totals_the_kept_rows(shop, totals, filters, sql, keep):
    """A filter on the union's column keeps the union's rows that select(spend[0]) shows; the totals
    beside it total those rows in one row (not the whole union's totals once per kept row), on every
    road, and follow a write through m.con."""
    m, d = shop
    o = d["Order"].ref("o")

    def want(t):
        return sql_rows(m, f"SELECT {sql} FROM {_SPEND_SQL.format(least=5)} WHERE {keep.format(t=t)}")

    spend = _spend(m, o)
    kept = m.where(*filters(spend, 6)).select(spend[0]).to_df()
    assert rows(kept) == sql_rows(m, f"SELECT amount FROM {_SPEND_SQL.format(least=5)} WHERE {keep.format(t=6)}")
    query = m.where(*filters(spend, 6)).select(*totals(spend))
    expected = want(6)
    assert len(expected) == 1
    assert rows(query.to_df()) == expected
    assert sql_rows(m, query.to_sql()) == expected
    with_params = m.where(*filters(spend, Parameter("t"))).select(*totals(spend))
    assert rows(with_params.to_df({"t": 6})) == expected
    assert rows(with_params.to_df({"t": 0})) == want(0)
    m.con.execute('INSERT INTO "order" (oid, amount, customer_id) VALUES (15, 8, 2), (16, 13, NULL)')
    assert rows(query.to_df()) == want(6) != expected


# --- a total beside aggregates per group: one value over all the query's rows ----------------


@pytest.mark.parametrize(
    "build, sql",
    [
        pytest.param(
            lambda m, p, o, c: m.where().select(p.team, agg.count(p).per(p.team), agg.sum(p.score)),
            "SELECT team, count(*), (SELECT sum(score) FROM player) FROM player GROUP BY team",
            id="projected",
        ),
        pytest.param(
            lambda m, p, o, c: m.where(p.score > agg.avg(p.score)).select(p.team, agg.count(p).per(p.team)),
            "SELECT team, count(*) FROM player WHERE score > (SELECT avg(score) FROM player) GROUP BY team",
            id="in-a-filter",
        ),
        pytest.param(
            lambda m, p, o, c: m.where(p.score > 7, p.score < agg.max(p.score)).select(
                p.team, agg.count(p).per(p.team), agg.count(p)
            ),
            "SELECT team, count(*), (SELECT count(*) FROM player WHERE score > 7) FROM player "
            "WHERE score > 7 AND score < (SELECT max(score) FROM player WHERE score > 7) GROUP BY team",
            id="projected-and-in-a-filter-beside-other-filters",
        ),
        pytest.param(
            lambda m, p, o, c: m.where(o.customer == c).select(c.name, agg.count(o).per(c), agg.sum(o.amount)),
            'SELECT c.name, count(*), (SELECT sum(amount) FROM "order" WHERE customer_id IN (SELECT cid FROM customer)) '
            'FROM "order" o JOIN customer c ON o.customer_id = c.cid GROUP BY c.cid, c.name',
            id="over-a-join",
        ),
    ],
)
def test_a_total_beside_per_group_aggregates_ranges_over_all_the_rows(shop, build, sql):
    m, d = shop
    p, o, c = d["Player"].ref("p"), d["Order"].ref("o"), d["Customer"].ref("c")
    assert rows(build(m, p, o, c).to_df()) == sql_rows(m, sql)


# --- aggregates over the rows of a top()/bottom() window -----------------------------------

_TOP2 = '(SELECT * FROM "order" ORDER BY amount DESC NULLS LAST LIMIT 2)'


@pytest.mark.parametrize(
    "build, sql",
    [
        (lambda o, c: (agg.top(2, agg.desc(o.amount)), [agg.sum(o.amount)]), f"SELECT sum(amount) FROM {_TOP2}"),
        (lambda o, c: (agg.top(2, agg.desc(o.amount)), [agg.count(o)]), f"SELECT count(*) FROM {_TOP2}"),
        (
            lambda o, c: (agg.top(3, agg.desc(o.amount)), [agg.count(o), agg.min(o.amount), agg.avg(o.amount)]),
            'SELECT count(*), min(amount), avg(amount) FROM (SELECT * FROM "order" ORDER BY amount DESC LIMIT 3)',
        ),
        (
            lambda o, c: (agg.bottom(2, o.amount), [agg.sum(o.amount).alias("low")]),
            'SELECT sum(amount) FROM (SELECT * FROM "order" ORDER BY amount ASC LIMIT 2)',
        ),
        (
            lambda o, c: (agg.top(2, agg.desc(o.amount)), [agg.sum(o.amount) / agg.count(o)]),
            f"SELECT sum(amount) / count(*) FROM {_TOP2}",
        ),
        (
            lambda o, c: (agg.top(2, agg.desc(o.amount)), [agg.count(distinct(o.customer))]),
            f"SELECT count(DISTINCT customer_id) FROM {_TOP2}",
        ),
        (
            lambda o, c: (agg.top(2, agg.desc(o.amount)), [distinct(agg.count(o))]),
            f"SELECT count(*) FROM {_TOP2}",
        ),
    ],
    ids=["sum", "count", "several", "bottom", "arithmetic", "count_distinct", "distinct_projection"],
)
def test_aggregates_over_the_rows_of_a_window(shop, build, sql):
    m, d = shop
    o, c = d["Order"].ref("o"), d["Customer"].ref("c")
    window, projections = build(o, c)
    query = m.where(window).select(*projections)
    assert rows(query.to_df()) == sql_rows(m, sql)
    assert sql_rows(m, query.to_sql()) == sql_rows(m, sql)


def test_window_aggregate_keeps_the_other_filters_and_takes_parameters(shop):
    m, d = shop
    o, c = d["Order"].ref("o"), d["Customer"].ref("c")
    query = m.where(o.customer == c, c.name == "ann", agg.top(Parameter("k"), agg.desc(o.amount))).select(
        agg.sum(o.amount), agg.count(o)
    )
    expected = sql_rows(
        m, 'SELECT sum(amount), count(*) FROM (SELECT amount FROM "order" WHERE customer_id = 1 '
        "ORDER BY amount DESC LIMIT 2)",
    )
    assert rows(query.to_df({"k": 2})) == expected


def test_window_aggregate_exists_keeps_its_negation(shop):
    m, d = shop
    o = d["Order"].ref("o")
    df = m.where(agg.top(2, agg.desc(o.amount))).select(agg.exists(o).alias("any"), agg.not_exists(o).alias("none")).to_df()
    assert rows(df) == [(True, False)]


# The rows a window of k orders keeps (by amount, highest first), with their customer when there is one.
_TOP_K = '(SELECT * FROM "order" ORDER BY amount DESC LIMIT {k})'
_TOP_K_CUSTOMERS = (
    '(SELECT o.amount, c.cid, c.name FROM "order" o JOIN customer c ON o.customer_id = c.cid '
    "ORDER BY o.amount DESC LIMIT {k})"
)
_TOP_K_TICKETS = (
    '(SELECT o.oid, o.amount, t.prio, c.cid, c.name FROM "order" o JOIN customer c ON o.customer_id = c.cid '
    "JOIN ticket t ON t.customer_id = c.cid WHERE o.amount > t.prio ORDER BY o.amount DESC, t.prio DESC LIMIT {k})"
)

# Each case: the query (built from the refs and k) and the hand SQL of its rows over the kept rows.
_WINDOW_GROUPS_AND_FILTERS = [
    pytest.param(
        lambda o, c, t, k: ([agg.top(k, agg.desc(o.amount))], [agg.sum(o.amount).where(o.amount > 5)]),
        "SELECT sum(amount) FILTER (WHERE amount > 5) FROM " + _TOP_K,
        id="filtered-sum",
    ),
    pytest.param(
        lambda o, c, t, k: ([agg.bottom(k, o.amount)], [agg.count(o).where(o.amount < 8, o.amount != 5).alias("n"),
                                                        agg.max(o.amount)]),
        'SELECT count(*) FILTER (WHERE amount < 8 AND amount <> 5), max(amount) FROM '
        '(SELECT * FROM "order" ORDER BY amount ASC LIMIT {k})',
        id="filtered-count-beside-a-max-bottom",
    ),
    pytest.param(
        lambda o, c, t, k: ([agg.top(k, agg.desc(o.amount))], [o.customer, agg.sum(o.amount).per(o.customer)]),
        "SELECT customer_id, sum(amount) FROM " + _TOP_K + " GROUP BY customer_id",
        id="per-key-projected",
    ),
    pytest.param(
        lambda o, c, t, k: ([agg.top(k, agg.desc(o.amount))], [agg.count(o).per(o.customer)]),
        "SELECT count(*) FROM " + _TOP_K + " GROUP BY customer_id",
        id="per-key-not-projected",
    ),
    pytest.param(
        lambda o, c, t, k: ([agg.top(k, agg.desc(o.amount))],
                            [o.customer, agg.sum(o.amount).per(o.customer).where(o.amount > 6)]),
        "SELECT customer_id, sum(amount) FILTER (WHERE amount > 6) FROM " + _TOP_K + " GROUP BY customer_id",
        id="per-and-filtered",
    ),
    pytest.param(
        lambda o, c, t, k: ([o.customer == c, agg.top(k, agg.desc(o.amount))], [c.name, agg.sum(o.amount).per(c)]),
        "SELECT name, sum(amount) FROM " + _TOP_K_CUSTOMERS + " GROUP BY cid, name",
        id="per-a-joined-variable",
    ),
    pytest.param(
        lambda o, c, t, k: ([o.customer == c, t.customer == c, o.amount > t.prio,
                             agg.top(k, agg.desc(o.amount), agg.desc(t.prio))],
                            [c.name, agg.count(distinct(o)).per(c), agg.max(t.prio).per(c)]),
        "SELECT name, count(DISTINCT oid), max(prio) FROM " + _TOP_K_TICKETS + " GROUP BY cid, name",
        id="per-groups-joined-by-a-filter",
    ),
]


@pytest.mark.parametrize("build, sql", _WINDOW_GROUPS_AND_FILTERS)
def test_filtered_and_grouped_aggregates_over_the_rows_of_a_window(shop, build, sql):
    """A row sort key keeps k rows first; the aggregates (filtered, per() groups, groups joined by a filter)
    range over those: on to_df(), on the text to_sql() shows, with k a parameter, and after a write."""
    m, d = shop
    o, c, t = d["Order"].ref("o"), d["Customer"].ref("c"), d["Ticket"].ref("t")

    def want(statement):
        return sorted((tuple(norm_value(v) for v in r) for r in m.con.execute(statement).fetchall()), key=repr)

    filters, items = build(o, c, t, 3)
    query = m.where(*filters).select(*items)
    expected = want(sql.format(k=3))
    assert frame_rows(query.to_df()) == expected
    assert want(query.to_sql()) == expected
    filters, items = build(o, c, t, Parameter("k"))
    with_params = m.where(*filters).select(*items)
    for k in (2, 4):
        assert frame_rows(with_params.to_df({"k": k})) == want(sql.format(k=k))
    m.con.execute('INSERT INTO "order" (oid, amount, customer_id) VALUES (15, 8, 2), (16, 13, 3), (17, 1, 2)')
    m.con.execute("INSERT INTO ticket (tid, prio, customer_id) VALUES (23, 3, 2), (24, 6, 3)")
    after = want(sql.format(k=3))
    assert after != expected
    assert frame_rows(query.to_df()) == after


@pytest.mark.parametrize(
    "items, params, sql",
    [
        pytest.param(lambda o: [o.customer, agg.sum(o.amount).per(o.customer),
                                agg.count(o).per(o.customer).where(o.amount > 6)], None,
                     "SELECT customer_id, sum(amount), count(*) FILTER (WHERE amount > 6) FROM {top} GROUP BY customer_id",
                     id="per-keys-and-a-filter"),
        pytest.param(lambda o: [agg.sum(o.amount).where(o.amount > Parameter("x"), o.amount != 7),
                                agg.max(o.amount).where(o.customer == 1), agg.min(o.amount)], {"x": 6},
                     "SELECT sum(amount) FILTER (WHERE amount > 6 AND amount <> 7), max(amount) FILTER (WHERE "
                     "customer_id = 1), min(amount) FROM {top}", id="filters-and-a-parameter"),
    ],
)
def test_filtered_and_grouped_aggregates_over_a_window_keep_their_names(shop, items, params, sql):
    """Each column is named as the query without the window names it, over the rows the window keeps."""
    m, d = shop
    o = d["Order"].ref("o")
    windowed = m.where(agg.top(3, agg.desc(o.amount))).select(*items(o)).to_df(params)
    plain = m.where().select(*items(o)).to_df(params)
    assert list(windowed.columns) == list(plain.columns)
    assert frame_rows(windowed) == sorted(
        (tuple(norm_value(v) for v in r) for r in m.con.execute(sql.format(top=_TOP_K.format(k=3))).fetchall()), key=repr)


_RANKS_ROWS = r"select\(\): a top\(\)/bottom\(\) whose sort keys are no values of the groups ranks rows, and beside "


@pytest.mark.parametrize(
    "build, refused",
    [
        pytest.param(lambda m, o, c: m.where(agg.top(2, agg.desc(o.amount))).select(
            o.customer, agg.sum(o.amount)).rollup(o.customer), _RANKS_ROWS + r"rollup\(\.\.\.\).*define", id="rollup"),
        pytest.param(lambda m, o, c: m.where(agg.count(o).per(o.customer) > 1, agg.top(2, agg.desc(o.amount))).select(
            o.customer, agg.sum(o.amount).per(o.customer)), _RANKS_ROWS + r"a condition on the groups.*head\(k\)",
            id="condition-on-the-groups"),
        pytest.param(lambda m, o, c: m.where(agg.top(2, agg.desc(o.amount))).select(
            agg.sum(o.amount).where(o.customer.as_bool())),
            r"select\(\): an aggregate's where\(\.\.\.\) beside a top\(\)/bottom\(\) that ranks rows holds a condition "
            r"over rows of its own", id="filter-of-a-presence"),
    ],
)
@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_aggregates_beside_a_window_of_rows_without_a_settled_meaning_are_refused(shop, build, refused, road):
    """Not DuckDB's binder error: a clear one naming select() and what to write; the next query answers."""
    m, d = shop
    o, c = d["Order"].ref("o"), d["Customer"].ref("c")
    with pytest.raises(duckdb.InvalidInputException, match=refused):
        getattr(build(m, o, c), road)()
    assert rows(m.where(agg.top(2, agg.desc(o.amount))).select(agg.sum(o.amount)).to_df()) == sql_rows(
        m, 'SELECT sum(amount) FROM (SELECT * FROM "order" ORDER BY amount DESC LIMIT 2)')


@pytest.mark.parametrize(
    "build",
    [
        lambda m, o: m.where(agg.top(2, agg.desc(o.amount))).select(o.amount, agg.sum(o.amount)),
        lambda m, o: m.where(agg.top(2, agg.desc(o.amount)).per(o.customer)).select(agg.sum(o.amount)),
        lambda m, o: m.where(agg.top(2, agg.desc(o.amount))).select(agg.sum(o.amount).per(o.customer)),
        lambda m, o: m.where(agg.top(2, agg.desc(o.amount))).select(agg.sum(o.amount).where(o.amount > 5)),
        lambda m, o: m.where(agg.limit(2)).select(agg.sum(o.amount)),
        lambda m, o: m.where(agg.top_distinct(2, agg.desc(o.amount))).select(agg.sum(o.amount)),
    ],
    ids=["bare_column", "window_per", "aggregate_per", "aggregate_where", "no_sort_key", "top_distinct"],
)
def test_window_aggregate_shapes_the_kept_rows_do_not_answer_leave_the_model_as_it_was(shop, build):
    m, d = shop
    query = build(m, d["Order"].ref("o"))
    m.where().select(d["Order"].ref("x").amount).to_df()  # the catalog synced
    before = (dict(m._concepts), m._schema_dirty)
    for run in (query.to_sql, query.to_df):
        try:
            run()
        except Exception:
            pass
        assert (dict(m._concepts), m._schema_dirty) == before


def test_window_splits_reuse_one_concept_per_inner_query(shop):
    m, d = shop
    o, p = d["Order"].ref("o"), d["Player"].ref("p")
    queries = [
        m.where(agg.top(2, agg.desc(o.amount))).select(agg.sum(o.amount)),
        m.where(agg.top(2, agg.desc(p.score))).select(distinct(p.name)),
        m.where(agg.top_distinct(2, agg.desc(p.score))).select(distinct(p.score)),
    ]
    for q in queries:
        q.to_df()
    concepts = len(m._concepts)
    answers = [rows(q.to_df()) for q in queries] + [rows(q.to_df()) for q in queries]
    assert len(m._concepts) == concepts
    assert answers[:3] == answers[3:]
    assert m._schema_dirty is False


# --- DISTINCT over the rows of a window --------------------------------------------------

_TOP_PLAYERS = "(SELECT * FROM player ORDER BY score DESC, pid DESC LIMIT {k})"


@pytest.mark.parametrize(
    "build, sql, ordered",
    [
        # Both of the two best rows are ann's: one name, not ann and bob.
        (lambda p: (agg.top(2, agg.desc(p.score)), [p.name]), "SELECT DISTINCT name FROM " + _TOP_PLAYERS.format(k=2), False),
        (lambda p: (agg.top(4, agg.desc(p.score)), [p.team]), "SELECT DISTINCT team FROM " + _TOP_PLAYERS.format(k=4), False),
        (
            lambda p: (agg.top(4, agg.desc(p.score)), [p.name, p.score]),
            "SELECT DISTINCT name, score FROM " + _TOP_PLAYERS.format(k=4) + " ORDER BY score DESC",
            True,
        ),
        (
            lambda p: (agg.bottom(2, p.score), [p.score.alias("s")]),
            "SELECT DISTINCT score FROM (SELECT * FROM player ORDER BY score ASC LIMIT 2) ORDER BY score",
            True,
        ),
        (
            lambda p: (agg.top(3, p.score), [p.score]),
            "SELECT DISTINCT score FROM " + _TOP_PLAYERS.format(k=3) + " ORDER BY score DESC",
            True,
        ),
    ],
    ids=["names", "teams", "ordered_by_a_value", "bottom_aliased", "bare_sort_key"],
)
def test_distinct_over_the_rows_of_a_window(shop, build, sql, ordered):
    m, d = shop
    p = d["Player"].ref("p")
    window, values = build(p)
    query = m.where(window).select(distinct(*values))
    got = [tuple(r) for r in query.to_df().itertuples(index=False)]
    want = [tuple(r) for r in m.con.execute(sql).fetchall()]
    assert (got if ordered else sorted(got)) == (want if ordered else sorted(want))
    assert sorted(m.con.execute(query.to_sql()).fetchall()) == sorted(want)


def test_distinct_window_keeps_names_and_filters_on_its_own_variable(shop):
    m, d = shop
    p = d["Player"].ref("p")
    df = m.where(agg.top(2, agg.desc(p.score)), p.team != "red").select(distinct(p.name, p.team.alias("club"))).to_df()
    assert list(df.columns) == ["name", "club"]
    assert rows(df) == sql_rows(
        m, "SELECT DISTINCT name, team FROM (SELECT * FROM player WHERE team <> 'red' ORDER BY score DESC LIMIT 2)"
    )


def test_distinct_window_beside_a_filter_on_another_variable(shop):
    # The two best rows of the query (both of ann's, red) are kept before the teams are deduplicated;
    # deduplicating first would keep red and blue.
    m, d = shop
    p, c = d["Player"].ref("p"), d["Customer"].ref("c")
    query = m.where(agg.top(2, agg.desc(p.score)), p.name == c.name).select(distinct(p.team))
    want = sql_rows(
        m,
        "SELECT DISTINCT team FROM (SELECT p.team FROM player p JOIN customer c ON p.name = c.name "
        "ORDER BY p.score DESC LIMIT 2)",
    )
    assert want == [("red",)]
    assert rows(query.to_df()) == want
    assert sql_rows(m, query.to_sql()) == want


@pytest.mark.parametrize(
    "build, sql",
    [
        (lambda p, k: (agg.top(k, agg.desc(p.score)), [p.name]), "SELECT DISTINCT name FROM " + _TOP_PLAYERS),
        (
            lambda p, k: (agg.top_distinct(k, agg.desc(p.score)), [p.score]),
            "SELECT DISTINCT score FROM player ORDER BY score DESC LIMIT {k}",
        ),
    ],
    ids=["rows_first", "distinct_first"],
)
def test_distinct_windows_take_their_limit_as_a_parameter(shop, build, sql):
    m, d = shop
    p = d["Player"].ref("p")
    window, values = build(p, Parameter("k"))
    query = m.where(window).select(distinct(*values))
    for k in (1, 3):
        assert rows(query.to_df({"k": k})) == sql_rows(m, sql.format(k=k))


# --- top_distinct() / bottom_distinct() ----------------------------------------------------


@pytest.mark.parametrize(
    "build, sql",
    [
        (
            lambda p: m_where(p, agg.top_distinct(2, agg.desc(p.score)), distinct(p.score)),
            "SELECT DISTINCT score FROM player ORDER BY score DESC LIMIT 2",
        ),
        (
            lambda p: m_where(p, agg.bottom_distinct(2, p.team), distinct(p.team)),
            "SELECT DISTINCT team FROM player ORDER BY team ASC LIMIT 2",
        ),
        (
            lambda p: m_where(p, agg.top_distinct(3, agg.desc(p.score)), distinct(p.name, p.score), p.team != "green"),
            "SELECT DISTINCT name, score FROM player WHERE team <> 'green' ORDER BY score DESC, name LIMIT 3",
        ),
    ],
    ids=["top", "bottom", "two_values_and_a_filter"],
)
def test_distinct_first_windows(shop, build, sql):
    m, d = shop
    p = d["Player"].ref("p")
    query = build(p)
    want = [tuple(r) for r in m.con.execute(sql).fetchall()]
    assert [tuple(r) for r in query.to_df().itertuples(index=False)] == want
    assert [tuple(r) for r in m.con.execute(query.to_sql()).fetchall()] == want


def m_where(p, window, projection, *filters):
    return p.concept.model.where(window, *filters).select(projection)


@pytest.mark.parametrize(
    "build",
    [
        lambda p, c: p.concept.model.where(agg.top_distinct(2, agg.desc(p.score))).select(distinct(p.name)),
        lambda p, c: p.concept.model.where(agg.top_distinct(2, agg.desc(p.score))).select(p.score),
        lambda p, c: p.concept.model.where(agg.top_distinct(2, agg.desc(p.score))).select(distinct(agg.count(p))),
        lambda p, c: p.concept.model.where(agg.top_distinct(2, agg.desc(p.score)), p.name == c.name).select(
            distinct(p.score)
        ),
        lambda p, c: p.concept.model.where(agg.bottom_distinct(2, agg.asc(p.score + 1))).select(distinct(p.score)),
    ],
    ids=["sort_key_not_a_value", "no_distinct", "aggregate", "other_variable", "computed_sort_key"],
)
@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_unsupported_distinct_first_windows_are_refused(shop, build, road):
    m, d = shop
    p, c = d["Player"].ref("p"), d["Customer"].ref("c")
    query = build(p, c)
    kind = query.filters[0].kind
    with pytest.raises(ValueError, match=rf"^{kind}\(\.\.\.\) requires select\(distinct\(\.\.\.\)\)"):
        getattr(query, road)()


# --- the kept rows and their aggregates, as one statement -----------------------------------

_KEPT = '(SELECT * FROM "order" ORDER BY amount {order} LIMIT {k})'


@pytest.mark.parametrize(
    "build, params, sql",
    [
        pytest.param(
            lambda o, k: (agg.top(k, agg.desc(o.amount)), [agg.sum(o.amount), agg.count(o), agg.count().alias("n")]),
            {"k": 3},
            "SELECT sum(amount), count(*), count(*) FROM " + _KEPT.format(order="DESC", k=3),
            id="a-parameter-for-k",
        ),
        pytest.param(
            lambda o, k: (agg.bottom(k, o.amount), [agg.sum(o.amount), agg.count(o)]),
            {"k": 0},
            "SELECT sum(amount), count(*) FROM " + _KEPT.format(order="ASC", k=0),
            id="no-row-kept",
        ),
        pytest.param(
            lambda o, k: (agg.top(2, agg.desc(o.amount)), [not_(agg.count(o) > 1).alias("few")]),
            None,
            "SELECT NOT (count(*) > 1) FROM " + _KEPT.format(order="DESC", k=2),
            id="a-negated-aggregate",
        ),
        pytest.param(
            lambda o, k: (agg.bottom(3, o.amount), [agg.count(distinct(o.customer)), agg.max(o.amount) - agg.min(o.amount)]),
            None,
            "SELECT count(DISTINCT customer_id), max(amount) - min(amount) FROM " + _KEPT.format(order="ASC", k=3),
            id="distinct-values-and-a-spread",
        ),
    ],
)
def test_aggregates_over_the_kept_rows_answer_as_hand_sql(shop, build, params, sql):
    m, d = shop
    o = d["Order"].ref("o")
    window, projections = build(o, Parameter("k"))
    query = m.where(window).select(*projections)
    assert rows(query.to_df(params) if params else query.to_df()) == sql_rows(m, sql)
    if params is None:
        assert sql_rows(m, query.to_sql()) == sql_rows(m, sql)


def test_aggregates_over_the_kept_rows_follow_a_write_and_keep_the_plain_names(shop):
    m, d = shop
    o = d["Order"].ref("o")
    query = m.where(agg.top(2, agg.desc(o.amount))).select(agg.sum(o.amount), agg.count(o))
    assert rows(query.to_df()) == [(16, 2)]
    m.con.execute('INSERT INTO "order" (oid, amount, customer_id) VALUES (15, 20, 2)')
    df = query.to_df()
    assert rows(df) == sql_rows(m, "SELECT sum(amount), count(*) FROM " + _KEPT.format(order="DESC", k=2))
    assert list(df.columns) == list(m.where().select(agg.sum(o.amount), agg.count(o)).to_df().columns)
