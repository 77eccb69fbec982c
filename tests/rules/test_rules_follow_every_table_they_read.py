"""A rule follows writes to every table it reads, also those it reaches without naming them.

- A value relationship keeps one table per concept it is stated on: the tags of a subtype's entities live
  in ``rel_<subtype>_tag`` beside the parent's ``rel_<parent>_tag``. A rule over the parent's tags reads
  both.
- A traversal (``o.customer.score > 3``, or ``o.customer.name | "none"`` in a head) reads the table of the
  relationship it goes through, though the rule names only the properties at its end.

A write to such a table (through ``m.con``, a second connection or DuckDB's appender) must bring the
derived rows up to date. The oracles are hand SQL over the tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import union
from answer_rows import rows

RED = """SELECT source_id FROM rel_c_tag WHERE tag = 'red'
         UNION SELECT source_id FROM rel_sc_tag WHERE tag = 'red'"""


@pytest.fixture
def tagged(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("subtype_value_tables")
    C = m.Concept("C", identify_by={"cid": Integer})
    SC = m.Concept("SC", extends=[C])
    m.Relationship(f"{C} tagged {String:tag}")
    Red = m.Concept("Red", identify_by={"rid": Integer})
    m.define(C.new(cid=1), C.new(cid=2), SC.new(cid=4), SC.new(cid=5))
    m.define(C.lookup(cid=1).tag("red"), C.lookup(cid=2).tag("blue"), SC.lookup(cid=4).tag("red"),
             SC.lookup(cid=5).tag("blue"))
    c = C.ref()
    m.where(c.tag == "red").define(Red.new(rid=c.cid))
    yield m, Red
    m.close()


def _derived(m, Red):
    r = Red.ref()
    return sorted(m.select(r.rid).to_df()["rid"].tolist())


def _by_database(m):
    return sorted(row[0] for row in m.con.raw_connection.execute("SELECT rid FROM red").fetchall())


def _write(m, writer, statement):
    if writer == "m.con":
        m.con.execute(statement)
    elif writer == "second connection":
        second = m.con.raw_connection.cursor()
        try:
            second.execute(statement)
        finally:
            second.close()
    else:
        second = m.con.raw_connection.cursor()
        try:
            second.append("rel_sc_tag", pd.DataFrame({"source_id": [5], "tag": ["red"]}))
        finally:
            second.close()


# (writer, the write to the subtype's table)
WRITES = {
    "a delete through m.con": ("m.con", "DELETE FROM rel_sc_tag WHERE source_id = 4"),
    "an update through m.con": ("m.con", "UPDATE rel_sc_tag SET tag = 'red' WHERE source_id = 5"),
    "an insert through m.con": ("m.con", "INSERT INTO rel_sc_tag VALUES (5, 'red')"),
    "a delete on a second connection": ("second connection", "DELETE FROM rel_sc_tag WHERE source_id = 4"),
    "an insert by the appender": ("appender", None),
}


@pytest.mark.parametrize("case", list(WRITES), ids=list(WRITES))
def test_a_write_to_a_subtypes_value_table_reaches_the_rule(tagged, case):
    m, Red = tagged
    raw = m.con.raw_connection
    assert _derived(m, Red) == [1, 4]
    writer, statement = WRITES[case]
    _write(m, writer, statement)
    want = sorted(row[0] for row in raw.execute(RED).fetchall())
    assert want != [1, 4]
    assert _derived(m, Red) == want
    assert _by_database(m) == want


# The orders' labels by hand: "high" where a customer of the order scores above 3 (the condition's rule),
# else its customer's name, or "none" (the head default's rule, for the orders it leaves).
LABELS = """
    SELECT o.oid, coalesce(
        CASE WHEN EXISTS (SELECT 1 FROM rel_order_customer_customer r JOIN customer c ON c.cid = r.target_id
                          WHERE r.source_id = o.oid AND c.score > 3) THEN 'high' END,
        (SELECT min(c.name) FROM rel_order_customer_customer r JOIN customer c ON c.cid = r.target_id
         WHERE r.source_id = o.oid),
        'none')
    FROM "order" o ORDER BY o.oid"""


@pytest.fixture
def placed(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("traversed_tables")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {Integer:score}")
    m.Property(f"{Customer} has {String:name}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{Order} has {String:high}")
    m.Property(f"{Order} has {String:label}")
    m.Relationship(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(cid=1, score=5, name="ann"), Customer.new(cid=2, score=1, name="bob"))
    m.define(Order.new(oid=1), Order.new(oid=2), Order.new(oid=3))
    m.define(Order.lookup(oid=1).customer(Customer.lookup(cid=1)), Order.lookup(oid=2).customer(Customer.lookup(cid=2)))
    o = Order.ref()
    m.where(o.customer.score > 3).define(o.high("high"))
    m.where(o.oid > 0).define(o.label(o.customer.name | "none"))
    yield m, Order
    m.close()


def _labels(m, Order):
    """Each order's label as the rules give it: "high" from the first rule, else the second's."""
    o = Order.ref()
    frame = m.select(o.oid, o.high, o.label).to_df().sort_values("oid")
    rows = [(int(oid), high if isinstance(high, str) else label)
            for oid, high, label in frame.itertuples(index=False)]
    plain = m.con.raw_connection.execute('SELECT oid, coalesce(high, label) FROM "order" ORDER BY oid').fetchall()
    assert rows == plain
    return rows


# The writes to the relationship's table, one after another, each by the writer named (an order has at
# most one customer at a time: two would give the head two values).
TRAVERSED = [
    ("m.con", "DELETE FROM rel_order_customer_customer WHERE source_id = 1"),
    ("m.con", "INSERT INTO rel_order_customer_customer VALUES (3, 1)"),
    ("second connection", "INSERT INTO rel_order_customer_customer VALUES (1, 2)"),
    ("m.con", "UPDATE rel_order_customer_customer SET target_id = 2 WHERE source_id = 3"),
    ("second connection", "DELETE FROM rel_order_customer_customer WHERE source_id = 2"),
    ("appender", None),
    ("m.con", "DELETE FROM rel_order_customer_customer"),
]


def test_a_write_to_a_traversed_relationship_reaches_the_rules(placed):
    m, Order = placed
    raw = m.con.raw_connection
    assert _labels(m, Order) == [(1, "high"), (2, "bob"), (3, "none")]
    for writer, statement in TRAVERSED:
        if writer == "appender":
            second = raw.cursor()
            try:
                second.append("rel_order_customer_customer", pd.DataFrame({"source_id": [2], "target_id": [1]}))
            finally:
                second.close()
        else:
            _write(m, writer, statement)
        want = [tuple(row) for row in raw.execute(LABELS).fetchall()]
        assert _labels(m, Order) == want, (writer, statement)


@pytest.fixture
def spent(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("embedded_query_tables")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Order = m.Concept("Ord", identify_by={"oid": Integer})
    m.Property(f"{Customer} has {Integer:score}")
    m.Property(f"{Customer} has {Integer:derived}")
    m.Property(f"{Order} has {Integer:amount}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(cid=1, score=3), Customer.new(cid=2, score=5), Customer.new(cid=3))
    for oid, amount, cust in [(1, 10, 1), (2, 20, 1), (3, 5, 2)]:
        m.define(Order.new(oid=oid, amount=amount, customer=Customer.lookup(cid=cust)))
    yield m, Customer, Order
    m.close()


# (the rule, stated with refs c, o of the model; hand SQL of (cid, derived) over the tables)
EMBEDDED = {
    "a-set-operation's-column-in-a-condition": (
        lambda m, c, o: m.where(c, c.score == union(m.select(o.amount), m.where(o.amount < 0).select(o.amount))[0])
        .define(c.derived(c.score)),
        "SELECT cid, score FROM customer WHERE score IN (SELECT amount FROM ord)"),
}

# The writes to the orders' table, which only the embedded query reads, one after another.
ORDER_WRITES = [
    ("m.con", "INSERT INTO ord (oid, amount, customer_id) VALUES (9, 3, 3)"),
    ("second connection", "UPDATE ord SET amount = 7 WHERE oid = 3"),
    ("m.con", "DELETE FROM ord WHERE oid = 9"),
]


@pytest.mark.parametrize("case", list(EMBEDDED))
def test_a_write_to_a_table_only_an_embedded_query_reads_reaches_the_rule(spent, case):
    m, Customer, Order = spent
    rule, sql = EMBEDDED[case]
    rule(m, Customer.ref(), Order.ref())
    raw = m.con.raw_connection
    for writer, statement in [(None, None)] + ORDER_WRITES:
        if writer is not None:
            _write(m, writer, statement)
        want = rows(raw.execute(sql).df())
        c = Customer.ref()
        frame = m.select(c.cid, c.derived).to_df()
        assert rows(frame[frame["derived"].notna()]) == want, (writer, statement)
        assert rows(raw.execute("SELECT cid, derived FROM customer WHERE derived IS NOT NULL").df()) == want
