"""A rule's head value written with a default (``o.customer.name | "none"``): a traversal the head reads only
inside the arms of the value's ``|`` reaches nothing for some rows, and those rows take the next arm; read in
the body too, it keeps only the rows it reaches. The oracle is hand SQL over the model's tables."""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import not_


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("head_defaults")
    Region = m.Concept("Region", identify_by={"rid": Integer})
    m.Property(f"{Region} has {String:rname}")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {Integer:score}")
    m.Relationship(f"{Customer} lives in {Region:region}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    m.Property(f"{Order} has {Integer:prio}")
    m.Property(f"{Order} has {String:label}")
    m.Relationship(f"{Order} placed by {Customer:customer}")
    m.define(Region.new(rid=1, rname="north"))
    m.define(*[Customer.new(cid=i, name=n, score=s) for i, n, s in [(1, "a", 5), (2, None, None), (3, "c", 9)]])
    m.define(Customer.lookup(cid=1).region(Region.lookup(rid=1)))
    # Order 4 has no customer; customer 2 has no name and no score; only customer 1 lives in a region.
    for oid, cid in [(1, 1), (2, 1), (3, 2), (4, None), (5, 3)]:
        m.define(Order.new(oid=oid, prio=oid))
        if cid:
            m.define(Order.lookup(oid=oid).customer(Customer.lookup(cid=cid)))
    yield m, Order
    m.close()


CUSTOMERS = ("\"order\" o LEFT JOIN (rel_order_customer_customer b JOIN customer c ON c.cid = b.target_id) "
             "ON b.source_id = o.oid")
REGIONS = (CUSTOMERS + " LEFT JOIN (rel_customer_region_region br JOIN region r ON r.rid = br.target_id) "
           "ON br.source_id = c.cid")

# (the head's value, the body's extra condition, the hand SQL of (oid, label)).
HEADS = {
    "a name or a default": (lambda o: o.customer.name | "none", None,
                            f"SELECT o.oid, coalesce(c.name, 'none') FROM {CUSTOMERS}"),
    "a two-step traversal or a default": (lambda o: o.customer.region.rname | "?", None,
                                          f"SELECT o.oid, coalesce(r.rname, '?') FROM {REGIONS}"),
    "the traversal read in the body too": (lambda o: o.customer.name | "none", lambda o: o.customer.name != "x",
                                           "SELECT o.oid, coalesce(c.name, 'none') FROM \"order\" o "
                                           "JOIN rel_order_customer_customer b ON b.source_id = o.oid "
                                           "JOIN customer c ON c.cid = b.target_id WHERE c.name <> 'x'"),
}


@pytest.mark.parametrize("case", list(HEADS), ids=list(HEADS))
def test_a_head_default_over_a_traversal(shop, case):
    m, Order = shop
    value, condition, sql = HEADS[case]
    o = Order.ref()
    body = [o.prio > 0] + ([condition(o)] if condition else [])
    m.where(*body).define(o.label(value(o)))
    derived = dict(m.con.execute(sql).fetchall())
    want = [(oid, derived.get(oid)) for oid in range(1, 6)]
    r = Order.ref()
    frame = m.where(r.oid > 0).select(r.oid, r.label).to_df()
    got = sorted((int(oid), None if label is None or label != label else label)
                 for oid, label in frame.itertuples(index=False))
    assert got == want
    plain = m.con.raw_connection.cursor()
    try:
        assert sorted(plain.execute('SELECT oid, label FROM "order"').fetchall()) == want
    finally:
        plain.close()


def _labels(m, Order):
    """(oid, label) of every order, by a query and by plain DuckDB."""
    r = Order.ref()
    frame = m.where(r.oid > 0).select(r.oid, r.label).to_df()
    read = sorted((int(oid), None if label is None or label != label else label)
                  for oid, label in frame.itertuples(index=False))
    plain = m.con.raw_connection.cursor()
    try:
        return read, sorted(plain.execute('SELECT oid, label FROM "order"').fetchall())
    finally:
        plain.close()


# (the body's condition, the hand SQL of the orders it holds for).
BODIES = {
    "a default compared": (lambda o: (o.customer.score | 0) < 3,
                           f"SELECT o.oid FROM {CUSTOMERS} WHERE coalesce(c.score, 0) < 3"),
    "a default over two steps, negated": (lambda o: not_((o.customer.region.rname | "?") == "?"),
                                          f"SELECT o.oid FROM {REGIONS} WHERE NOT (coalesce(r.rname, '?') = '?')"),
}


@pytest.mark.parametrize("case", list(BODIES), ids=list(BODIES))
def test_a_body_condition_over_a_default(shop, case):
    """A rule's body reads a traversal only inside the arms of a value's `|`: an order it reaches nothing from
    takes the next arm's value, and the rule holds for it where that value meets the condition."""
    m, Order = shop
    condition, sql = BODIES[case]
    o = Order.ref()
    m.where(condition(o)).define(o.label("low"))
    held = {oid for (oid,) in m.con.execute(sql).fetchall()}
    want = [(oid, "low" if oid in held else None) for oid in range(1, 6)]
    read, plain = _labels(m, Order)
    assert read == want
    assert plain == want
