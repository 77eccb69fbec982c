"""An aggregate's own filter that reads a member of many values of the rows it counts: an order's tags (values
kept in a table of their own), its items (a relationship of many targets kept as a key column on the item's
table) or its labels (a relationship kept in a table of pairs), compared with a constant.

``count(o).where(o.tags != "c").per(c)`` counts each order of the customer once when some tag of it passes the
filter; the member's values are no rows of the aggregate, so an order with two passing tags is not counted
twice, and its amount is not summed twice. The same holds through a target's value (``o.items.sku == "x"``) and
under a negation (``not_(o.items.sku == "x")``: no item of the order has the sku, also when it has no item).
Each case is checked against pandas over the tables, with the total selected beside the customer, beside a
value of each order, as a condition, without a per() key, and again after writes through ``m.con``.

A per() key that names the identity field of a variable (``per(o.id)``) groups by that variable, as ``per(o)``
does, beside values that the variable reaches (``c.name`` of ``o.customer == c``).
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import ForeignKey
from kelvo_duckdb.semantic_helpers import not_, where
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import norm_value, rows

CUSTOMERS = [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee")]  # dee has no order
ORDERS = [(10, 1, 5), (11, 1, 7), (12, 2, 9), (13, 3, 1), (14, 2, 4)]  # (id, customer, amount)
TAGS = [(10, "a"), (10, "b"), (11, "a"), (12, "b"), (14, "c")]  # order 13 has no tag
ITEMS = [(100, "x", 10), (101, "x", 10), (102, "y", 11), (103, "x", 12), (104, "y", 14)]  # (id, sku, order)
LABELS = [(1, "a"), (2, "b")]
LABELLED = [(10, 1), (10, 2), (11, 1), (14, 2)]


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregate_filter_over_a_member_of_many_values")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{Customer} named {String:name}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Order} worth {Integer:amount}")
    Order.tags = m.Relationship(f"{Order} has tag {String:tags}")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} sku {String:sku}")
    Order.items = m.Relationship(f"{Order} holds {Item}", mapped_to=ForeignKey("order_ref"))
    Label = m.Concept("Label", identify_by={"id": Integer})
    m.Property(f"{Label} text {String:text}")
    labels = m.Relationship(f"{Order} labelled {Label:labels}")
    m.define(*(Customer.new(id=cid, name=name) for cid, name in CUSTOMERS))
    m.define(*(Order.new(id=oid, customer=Customer.lookup(id=cid), amount=amount) for oid, cid, amount in ORDERS))
    m.define(*(Item.new(id=iid, sku=sku) for iid, sku, _ in ITEMS))
    m.define(*(Label.new(id=lid, text=text) for lid, text in LABELS))
    tags = m.data(pd.DataFrame({"o": [o for o, _ in TAGS], "t": [t for _, t in TAGS]}))
    m.define(Order.tags(Order.lookup(id=tags.o), tags.t))
    labelled = m.data(pd.DataFrame({"o": [o for o, _ in LABELLED], "l": [lab for _, lab in LABELLED]}))
    m.define(Order.labels(Order.lookup(id=labelled.o), Label.lookup(id=labelled.l)))
    for iid, _, oid in ITEMS:
        m.con.execute("UPDATE item SET order_ref = ? WHERE id = ?", [oid, iid])
    yield m, Customer, Order, labels.bridge_for("Order").table_name
    m.con.close()


def _tables(m, bridge):
    """Each order's customer and amount, and its tags, item skus and label texts, as the tables hold them."""
    orders = m.con.execute('SELECT id, customer_id AS customer, amount FROM "order"').df()
    tags = m.con.execute("SELECT source_id AS id, tags AS value FROM rel_order_tags").df()
    items = m.con.execute("SELECT order_ref AS id, sku AS value FROM item WHERE order_ref IS NOT NULL").df()
    labels = m.con.execute(f"SELECT b.source_id AS id, l.text AS value FROM {bridge} b "
                           "JOIN label l ON l.id = b.target_id").df()
    return orders, {"tags": tags, "items": items, "labels": labels}


# (the filter over the order o; in pandas, which member's values it reads and whether some value passes, or,
# negated, whether none does)
FILTERS = {
    "a tag differs": (lambda o: o.tags != "c", "tags", lambda v: v != "c", False),
    "a tag is a": (lambda o: o.tags == "a", "tags", lambda v: v == "a", False),
    "a tag is a, the call form": (lambda o: o.tags("a"), "tags", lambda v: v == "a", False),
    "a tag sorts after a": (lambda o: o.tags > "a", "tags", lambda v: v > "a", False),
    "an item's sku is x": (lambda o: o.items.sku == "x", "items", lambda v: v == "x", False),
    "an item's sku differs from y": (lambda o: o.items.sku != "y", "items", lambda v: v != "y", False),
    "no item's sku is x": (lambda o: not_(o.items.sku == "x"), "items", lambda v: v == "x", True),
    "a label's text differs from z": (lambda o: o.labels.text != "z", "labels", lambda v: v != "z", False),
    "a label's text is b": (lambda o: o.labels.text == "b", "labels", lambda v: v == "b", False),
    # the same filters written otherwise: a double negation, and an | with a test of o no order passes
    "a tag differs, negated twice": (lambda o: not_(not_(o.tags != "c")), "tags", lambda v: v != "c", False),
    "a tag differs, or no id": (lambda o: (o.tags != "c") | (o.id == -1), "tags", lambda v: v != "c", False),
    "an item's sku is x, negated twice": (lambda o: not_(not_(o.items.sku == "x")), "items", lambda v: v == "x",
                                          False),
    "an item's sku is x, or no id": (lambda o: (o.items.sku == "x") | (o.id == -1), "items", lambda v: v == "x",
                                     False),
    "a label's text is b, or no id": (lambda o: (o.labels.text == "b") | (o.id == -1), "labels",
                                      lambda v: v == "b", False),
}


def _passing(m, bridge, name):
    """The orders (id, customer, amount) that the filter `name` keeps, each once."""
    _, member, holds, negated = FILTERS[name]
    orders, values = _tables(m, bridge)
    some = set(values[member][values[member]["value"].map(holds)]["id"])
    return orders[orders["id"].map(lambda oid: (oid in some) != negated)]


def _names(m):
    return dict(m.con.execute("SELECT id, name FROM customer").fetchall())


def _per_customer(m, bridge, name, how):
    """Every customer with an order: (name, the count or the sum of the amounts of its orders that pass)."""
    orders, _ = _tables(m, bridge)
    kept = _passing(m, bridge, name).groupby("customer")["amount"]
    totals = kept.count() if how == "count" else kept.sum()
    names = _names(m)
    out = []
    for cid in sorted(set(orders["customer"])):
        value = totals.get(cid)
        if how == "count":
            value = 0 if value is None else int(value)
        out.append((names[cid], None if value is None else norm_value(value)))
    return out


def _selected(m, Customer, Order, f, how):
    c, o = Customer.ref(), Order.ref()
    total = agg.count(o) if how == "count" else agg.sum(o.amount)
    return m.where(o.customer == c).select(c.name, total.where(f(o)).per(c))


def _write(m, bridge):
    """Order 12 gets the tag a and loses its x item, order 13 gets an x item and the label a."""
    m.con.execute("INSERT INTO rel_order_tags VALUES (12, 'a')")
    m.con.execute("UPDATE item SET order_ref = NULL WHERE id = 103")
    m.con.execute("UPDATE item SET order_ref = 13 WHERE id = 104")
    m.con.execute("UPDATE item SET sku = 'x' WHERE id = 104")
    m.con.execute(f"INSERT INTO {bridge} VALUES (13, 1)")


@pytest.mark.parametrize("how", ["count", "sum"])
@pytest.mark.parametrize("name", list(FILTERS))
def test_a_total_per_key_counts_each_row_once(shop, name, how):
    m, Customer, Order, bridge = shop
    query = lambda: _selected(m, Customer, Order, FILTERS[name][0], how)  # noqa: E731
    assert rows(query().to_df()) == sorted(_per_customer(m, bridge, name, how), key=repr)
    _write(m, bridge)
    assert rows(query().to_df()) == sorted(_per_customer(m, bridge, name, how), key=repr)


def _each_order(m, bridge, name):
    """(customer name, order id, the customer's count of passing orders) for every order."""
    counts = dict(_per_customer(m, bridge, name, "count"))
    names = _names(m)
    orders, _ = _tables(m, bridge)
    return [(names[r.customer], int(r.id), counts[names[r.customer]]) for r in orders.itertuples()]


@pytest.mark.parametrize("name", list(FILTERS))
def test_the_total_as_a_condition_beside_each_rows_values(shop, name):
    m, Customer, Order, bridge = shop
    f = FILTERS[name][0]
    c, o = Customer.ref(), Order.ref()
    kept = lambda: m.where(o.customer == c, agg.count(o).where(f(o)).per(c) >= 2).select(c.name, o.id)  # noqa: E731
    for written in (False, True):
        if written:
            _write(m, bridge)
        want = [(n, oid) for n, oid, k in _each_order(m, bridge, name) if k >= 2]
        assert rows(kept().to_df()) == sorted(want, key=repr)


@pytest.mark.parametrize("name", list(FILTERS))
def test_the_total_selected_beside_each_rows_values(shop, name):
    m, Customer, Order, bridge = shop
    f = FILTERS[name][0]
    c, o = Customer.ref(), Order.ref()
    beside = lambda: m.where(o.customer == c).select(c.name, o.id, agg.count(o).where(f(o)).per(c))  # noqa: E731
    for written in (False, True):
        if written:
            _write(m, bridge)
        assert rows(beside().to_df()) == sorted(_each_order(m, bridge, name), key=repr)


@pytest.mark.parametrize("name", list(FILTERS))
def test_a_total_without_keys_and_one_over_every_customer(shop, name):
    m, Customer, Order, bridge = shop
    f = FILTERS[name][0]
    c, o = Customer.ref(), Order.ref()
    for written in (False, True):
        if written:
            _write(m, bridge)
        passing = _passing(m, bridge, name)
        assert rows(m.select(agg.count(o).where(f(o))).to_df()) == [(len(passing),)]
        # c only in the total: every customer, dee with no order too
        counts = passing.groupby("customer")["id"].count()
        want = [(n, int(counts.get(cid, 0))) for cid, n in _names(m).items()]
        got = m.select(c.name, agg.count(o).where(o.customer == c, f(o)).per(c))
        assert rows(got.to_df()) == sorted(want, key=repr)


# per() of the identity field, and of the variable, beside what the variable reaches
PER_KEYS = {
    "the identity field": lambda o: o.id,
    "the variable": lambda o: o,
}


@pytest.mark.parametrize("key", list(PER_KEYS))
def test_a_per_key_of_the_identity_field_groups_by_the_variable(shop, key):
    m, Customer, Order, bridge = shop
    c, o = Customer.ref(), Order.ref()
    k = PER_KEYS[key]
    counted = lambda: m.where(o.customer == c).select(c.name, o.id, agg.count(o).where(o.tags != "c").per(k(o)))  # noqa: E731
    named = lambda: m.where(o.customer == c).select(c.name, agg.sum(o.amount).per(k(o)))  # noqa: E731
    for written in (False, True):
        if written:
            _write(m, bridge)
        orders, _ = _tables(m, bridge)
        names = _names(m)
        passing = set(_passing(m, bridge, "a tag differs")["id"])
        assert rows(counted().to_df()) == sorted(
            ((names[r.customer], int(r.id), int(r.id in passing)) for r in orders.itertuples()), key=repr)
        assert rows(named().to_df()) == sorted(
            ((names[r.customer], norm_value(r.amount)) for r in orders.itertuples()), key=repr)


def test_a_per_key_of_the_identity_field_under_a_limit(shop):
    """Under a limit ordered by a value of the variable and its identity, totals per the identity field are
    each row's own: the two orders of largest amount (then largest id), each with its own amount."""
    m, Customer, Order, bridge = shop
    o = Order.ref()
    query = lambda: m.where(agg.top(2, o.amount, o.id)).select(  # noqa: E731
        agg.sum(o.amount).per(o.id), agg.count(o).per(o.id))
    for written in (False, True):
        if written:
            _write(m, bridge)
        orders, _ = _tables(m, bridge)
        kept = orders.sort_values(["amount", "id"], ascending=False, na_position="last").head(2)
        assert rows(query().to_df()) == sorted(((norm_value(r.amount), 1) for r in kept.itertuples()), key=repr)


LIMITED_PER = {
    # name: (the query of the order o and its customer c per the key k, each kept order's row from pandas)
    "the order beside its totals": (
        lambda m, c, o, k: m.where(agg.top(2, o.amount, o.id)).select(o.id, agg.count(o).per(k), agg.sum(o.amount).per(k)),
        lambda r, names: (int(r.id), 1, norm_value(r.amount))),
    "the customer it reaches": (
        lambda m, c, o, k: m.where(agg.top(2, o.amount, o.id), o.customer == c).select(c.name, agg.count(o).per(k)),
        lambda r, names: (names[r.customer], 1)),
    "ordered the other way, a tagged count": (
        lambda m, c, o, k: m.where(agg.bottom(2, o.amount, o.id), o.customer == c).select(
            c.name, o.id, agg.count(o).where(o.tags != "c").per(k)),
        None),
}


@pytest.mark.parametrize("key", list(PER_KEYS))
@pytest.mark.parametrize("case", list(LIMITED_PER))
def test_a_per_key_of_the_variable_under_a_limit_ordered_by_its_values(shop, case, key):
    """top(2, o.amount, o.id) beside totals per(o) or per(o.id): the groups are the orders, ordered by their own
    amount and id; each kept order with its own totals and the values it reaches."""
    m, Customer, Order, bridge = shop
    c, o = Customer.ref(), Order.ref()
    build, row = LIMITED_PER[case]
    query = lambda: build(m, c, o, PER_KEYS[key](o))  # noqa: E731
    for written in (False, True):
        if written:
            _write(m, bridge)
        orders, _ = _tables(m, bridge)
        names = _names(m)
        if row is None:
            passing = set(_passing(m, bridge, "a tag differs")["id"])
            kept = orders.sort_values(["amount", "id"], na_position="last").head(2)
            want = [(names[r.customer], int(r.id), int(r.id in passing)) for r in kept.itertuples()]
        else:
            kept = orders.sort_values(["amount", "id"], ascending=False, na_position="last").head(2)
            want = [row(r, names) for r in kept.itertuples()]
        assert rows(query().to_df()) == sorted(want, key=repr)


@pytest.mark.parametrize("name", list(FILTERS))
def test_a_rule_holding_the_condition(shop, name):
    m, Customer, Order, bridge = shop
    Busy = m.Concept("Busy", identify_by={"cid": Integer})
    f = FILTERS[name][0]
    c, o = Customer.ref(), Order.ref()
    m.where(o.customer == c, agg.count(o).where(f(o)).per(c) >= 2).define(Busy.new(cid=c.id))
    b = Busy.ref()
    names = {n: cid for cid, n in _names(m).items()}
    for written in (False, True):
        if written:
            _write(m, bridge)
        want = sorted({(names[n],) for n, _, k in _each_order(m, bridge, name) if k >= 2})
        assert rows(m.select(b.cid).to_df()) == want


# A query in an aggregate's filter: one that selects nothing (whether it has a row) is refused with what to
# write instead, in each way a user writes it; one that selects a value compares that value for each row.
EXISTENCE_FILTERS = {
    "the query": lambda m, o: m.where(o.tags != "c"),
    "the query's function form": lambda m, o: where(o.tags != "c"),
    "negated": lambda m, o: not_(m.where(o.tags != "c")),
    "beside a comparison": lambda m, o: (o.id > 0) & m.where(o.tags != "c"),
}


@pytest.mark.parametrize("how", ["count", "sum"])
@pytest.mark.parametrize("name", list(EXISTENCE_FILTERS))
def test_a_query_that_has_a_row_in_an_aggregates_filter_is_refused(shop, name, how):
    m, Customer, Order, bridge = shop
    c, o = Customer.ref(), Order.ref()
    total = agg.count(o) if how == "count" else agg.sum(o.amount)
    with pytest.raises(ValueError, match=rf"^{how}\(\.\.\.\)\.where\(.*cannot test whether a query has a row.*"
                                         rf"{how}\(o\)\.where\(o\.tags != \"c\"\)"):
        total.where(EXISTENCE_FILTERS[name](m, o))
    # the filter written directly answers
    assert rows(_selected(m, Customer, Order, FILTERS["a tag differs"][0], how).to_df()) == sorted(
        _per_customer(m, bridge, "a tag differs", how), key=repr)


def test_a_query_selecting_a_value_in_an_aggregates_filter_compares_it_for_each_row(shop):
    m, Customer, Order, bridge = shop
    c, o, o2 = Customer.ref(), Order.ref(), Order.ref()
    bigger = lambda: m.where(o2.customer == o.customer, o2.amount > o.amount).select(agg.count(o2))  # noqa: E731
    query = lambda: m.where(o.customer == c).select(c.name, agg.count(o).where(bigger() >= 1).per(c))  # noqa: E731
    for written in (False, True):
        if written:
            m.con.execute('UPDATE "order" SET amount = 20 WHERE id = 10')
            m.con.execute('UPDATE "order" SET customer_id = 3 WHERE id = 14')
        orders, _ = _tables(m, bridge)
        names = _names(m)
        want = []
        for cid in sorted(set(orders["customer"])):
            own = orders[orders["customer"] == cid]
            passing = sum(int((own["amount"] > amount).any()) for amount in own["amount"])
            want.append((names[cid], passing))
        assert rows(query().to_df()) == sorted(want, key=repr)
