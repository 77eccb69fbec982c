"""Aggregates over a concept identified by two fields (an order by its branch and number).

An aggregate's own filter that reads what an order reaches through a relationship of many targets (its labels,
kept in a table of pairs) tests the order: ``count(o).where(o.labels.text != "z")`` counts an order once when
some label of it passes, however many do, and sums its amount once. A per() key naming both identity fields
(``per(o.branch, o.num)``, in either order) groups by the order, as ``per(o)`` does: beside values of the
order and of what it reaches, and in a condition over the order's pairs with its labels. Each answer is checked
against pandas over the tables, before and after writes through ``m.con``.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import norm_value, rows

CUSTOMERS = [(1, "ann"), (2, "bob"), (3, "cy")]
# (branch, num, customer, amount): ann's orders share a number across branches, cy's order has no label
ORDERS = [(1, 1, 1, 5), (2, 1, 1, 7), (1, 2, 2, 9), (2, 2, 2, 4), (3, 1, 3, 1)]
LABELS = [(1, "a"), (2, "b"), (3, "z")]
LABELLED = [(1, 1, 1), (1, 1, 2), (2, 1, 3), (1, 2, 1), (1, 2, 2), (2, 2, 2), (2, 2, 3)]


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregate_over_a_composite_identity")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    m.Property(f"{Customer} named {String:name}")
    Order = m.Concept("Order", identify_by={"branch": Integer, "num": Integer})
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Order} worth {Integer:amount}")
    Label = m.Concept("Label", identify_by={"id": Integer})
    m.Property(f"{Label} text {String:text}")
    labels = m.Relationship(f"{Order} labelled {Label:labels}")
    m.define(*(Customer.new(id=cid, name=name) for cid, name in CUSTOMERS))
    orders = m.data(pd.DataFrame(ORDERS, columns=["branch", "num", "customer", "amount"]))
    m.define(Order.new(branch=orders.branch, num=orders.num, customer=Customer.lookup(id=orders.customer),
                       amount=orders.amount))
    m.define(*(Label.new(id=lid, text=text) for lid, text in LABELS))
    m.define(*(Order.labels(Order.lookup(branch=b, num=n), Label.lookup(id=lid)) for b, n, lid in LABELLED))
    yield m, Customer, Order, Label, labels.bridge_for("Order").table_name
    m.con.close()


def _tables(m, bridge):
    """The orders (their stored identity, fields, customer and amount) and each order's label texts."""
    orders = m.con.execute('SELECT id, branch, num, customer_id AS customer, amount FROM "order"').df()
    labels = m.con.execute(f"SELECT b.source_id AS id, l.text AS value FROM {bridge} b "
                           "JOIN label l ON l.id = b.target_id").df()
    return orders, labels


def _write(m, bridge):
    """Order (3, 1) gets the label b, order (1, 2) loses its label a, and order (2, 1) changes hands."""
    m.con.execute(f"INSERT INTO {bridge} SELECT o.id, 2 FROM \"order\" o WHERE o.branch = 3 AND o.num = 1")
    m.con.execute(f"DELETE FROM {bridge} WHERE target_id = 1 AND source_id = "
                  "(SELECT id FROM \"order\" WHERE branch = 1 AND num = 2)")
    m.con.execute('UPDATE "order" SET customer_id = 3 WHERE branch = 2 AND num = 1')


# (the filter over the order o; in pandas, whether some label text passes, or, negated, whether none does)
FILTERS = {
    "a label differs from z": (lambda o: o.labels.text != "z", lambda v: v != "z", False),
    "a label is b": (lambda o: o.labels.text == "b", lambda v: v == "b", False),
    "a label sorts after a": (lambda o: o.labels.text > "a", lambda v: v > "a", False),
    "no label is a": (lambda o: not_(o.labels.text == "a"), lambda v: v == "a", True),
    "a label differs from z, negated twice": (lambda o: not_(not_(o.labels.text != "z")), lambda v: v != "z",
                                              False),
    "a label differs from z, or no branch": (lambda o: (o.labels.text != "z") | (o.branch == -1),
                                             lambda v: v != "z", False),
}


def _passing(m, bridge, name):
    """The orders the filter `name` keeps, each once."""
    _, holds, negated = FILTERS[name]
    orders, labels = _tables(m, bridge)
    some = set(labels[labels["value"].map(holds)]["id"])
    return orders[orders["id"].map(lambda oid: (oid in some) != negated)]


def _names(m):
    return dict(m.con.execute("SELECT id, name FROM customer").fetchall())


@pytest.mark.parametrize("how", ["count", "sum"])
@pytest.mark.parametrize("name", list(FILTERS))
def test_a_total_over_a_member_of_many_targets_counts_each_order_once(shop, name, how):
    m, Customer, Order, Label, bridge = shop
    f = FILTERS[name][0]

    def per_customer():
        c, o = Customer.ref(), Order.ref()
        total = agg.count(o) if how == "count" else agg.sum(o.amount)
        return m.where(o.customer == c).select(c.name, total.where(f(o)).per(c))

    def without_keys():
        o = Order.ref()
        total = agg.count(o) if how == "count" else agg.sum(o.amount)
        return m.select(total.where(f(o)))

    for written in (False, True):
        if written:
            _write(m, bridge)
        orders, _ = _tables(m, bridge)
        kept = _passing(m, bridge, name)
        names = _names(m)
        grouped = kept.groupby("customer")["amount"]
        totals = grouped.count() if how == "count" else grouped.sum()
        want = []
        for cid in sorted(set(orders["customer"])):
            value = totals.get(cid)
            want.append((names[cid], (0 if value is None else int(value)) if how == "count"
                         else (None if value is None else norm_value(value))))
        assert rows(per_customer().to_df()) == sorted(want, key=repr)
        whole = len(kept) if how == "count" else (norm_value(kept["amount"].sum()) if len(kept) else None)
        assert rows(without_keys().to_df()) == [(whole,)]


@pytest.mark.parametrize("name", list(FILTERS))
def test_the_total_as_a_condition_and_in_a_rule(shop, name):
    m, Customer, Order, Label, bridge = shop
    f = FILTERS[name][0]
    c, o = Customer.ref(), Order.ref()
    kept = lambda: m.where(o.customer == c, agg.count(o).where(f(o)).per(c) >= 2).select(c.name)  # noqa: E731
    Busy = m.Concept("Busy", identify_by={"cid": Integer})
    c2, o2 = Customer.ref(), Order.ref()
    m.where(o2.customer == c2, agg.count(o2).where(f(o2)).per(c2) >= 2).define(Busy.new(cid=c2.id))
    b = Busy.ref()
    for written in (False, True):
        if written:
            _write(m, bridge)
        counts = _passing(m, bridge, name).groupby("customer")["id"].count()
        busy = sorted(cid for cid, k in counts.items() if k >= 2)
        names = _names(m)
        assert sorted({r for r in rows(kept().to_df())}) == sorted((names[cid],) for cid in busy)
        assert rows(m.select(b.cid).to_df()) == [(int(cid),) for cid in busy]


# per() of both identity fields, in either order, and of the order itself
PER_KEYS = {
    "both identity fields": lambda o: (o.branch, o.num),
    "both identity fields, the other way round": lambda o: (o.num, o.branch),
    "the order": lambda o: (o,),
}


@pytest.mark.parametrize("key", list(PER_KEYS))
def test_a_per_key_of_both_identity_fields_groups_by_the_order(shop, key):
    m, Customer, Order, Label, bridge = shop
    k = PER_KEYS[key]
    c, o = Customer.ref(), Order.ref()
    counted = lambda: m.where(o.customer == c).select(  # noqa: E731
        c.name, o.branch, o.num, agg.count(o).where(o.labels.text != "z").per(*k(o)))
    c2, o2 = Customer.ref(), Order.ref()
    named = lambda: m.where(o2.customer == c2).select(c2.name, agg.sum(o2.amount).per(*k(o2)))  # noqa: E731
    o3 = Order.ref()
    beside = lambda: m.select(o3.amount, agg.count(o3).per(*k(o3)))  # noqa: E731
    # a condition per the order over its pairs with its labels: each order of two labels or more, once
    o4, lab = Order.ref(), Label.ref()
    labelled = lambda: m.where(o4.labels == lab, agg.count(lab).per(*k(o4)) >= 2).select(o4.amount)  # noqa: E731
    for written in (False, True):
        if written:
            _write(m, bridge)
        orders, labels = _tables(m, bridge)
        names = _names(m)
        passing = set(_passing(m, bridge, "a label differs from z")["id"])
        assert rows(counted().to_df()) == sorted(
            ((names[r.customer], int(r.branch), int(r.num), int(r.id in passing)) for r in orders.itertuples()),
            key=repr)
        assert rows(named().to_df()) == sorted(
            ((names[r.customer], norm_value(r.amount)) for r in orders.itertuples()), key=repr)
        assert rows(beside().to_df()) == sorted(((int(r.amount), 1) for r in orders.itertuples()), key=repr)
        counts = labels.groupby("id")["value"].count()
        assert rows(labelled().to_df()) == sorted(
            ((int(r.amount),) for r in orders.itertuples() if counts.get(r.id, 0) >= 2), key=repr)
