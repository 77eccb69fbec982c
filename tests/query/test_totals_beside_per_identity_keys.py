"""Totals without per() beside a total per an order, its key written as the order or as its identity fields.

``per(o.id)`` (an order identified by ``id``) and ``per(o.branch, o.num)`` (one identified by both) group by the
order, as ``per(o)`` does. Beside such a total, a total without per() of the order itself (``count(o)``) or of
one of its identity fields (``max(o.id)``) is over each order's group, whichever way the key is written (the
prefix form ``per(o.id).sum(...)`` too); a total of anything else (``sum(o.amount)``, ``count(o.items)``) stays
over all the rows. Each answer is checked against pandas over the tables, before and after writes through
``m.con``.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import norm_value

# (first identity field, second identity field or None, g, amount); one order has no item
ORDERS = [(1, 1, 1, 5), (2, 1, 1, 7), (1, 2, 2, 9), (3, 1, 2, 4)]
HELD = [(0, 1), (0, 2), (2, 3)]  # (index into ORDERS, item id)
ITEMS = [1, 2, 3]


@pytest.fixture(params=["one identity field", "two identity fields"])
def shop(request, sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("totals_beside_per_identity_keys")
    two = request.param == "two identity fields"
    Order = m.Concept("Order", identify_by={"branch": Integer, "num": Integer} if two else {"id": Integer})
    m.Property(f"{Order} in {Integer:g}")
    m.Property(f"{Order} worth {Integer:amount}")
    Item = m.Concept("Item", identify_by={"code": Integer})
    items = m.Relationship(f"{Order} holds {Item:items}")
    frame = pd.DataFrame([(b * 10 + n if not two else b, n, g, a) for b, n, g, a in ORDERS],
                         columns=["b", "n", "g", "amount"])
    d = m.data(frame)
    if two:
        m.define(Order.new(branch=d.b, num=d.n, g=d.g, amount=d.amount))
        lookup = lambda i: Order.lookup(branch=ORDERS[i][0], num=ORDERS[i][1])  # noqa: E731
    else:
        m.define(Order.new(id=d.b, g=d.g, amount=d.amount))
        lookup = lambda i: Order.lookup(id=ORDERS[i][0] * 10 + ORDERS[i][1])  # noqa: E731
    m.define(*(Item.new(code=code) for code in ITEMS))
    m.define(*(Order.items(lookup(i), Item.lookup(code=code)) for i, code in HELD))
    yield m, Order, ("branch", "num") if two else ("id",), items.bridge_for("Order").table_name
    m.con.close()


def _tables(m, fields, bridge):
    """The orders (stored id, identity fields, g, amount) and each order's number of items."""
    orders = m.con.execute(f'SELECT id AS stored, {", ".join(fields)}, g, amount FROM "order"').df()
    held = m.con.execute(f"SELECT source_id AS stored FROM {bridge}").df()
    counts = held.groupby("stored").size()
    orders["items"] = orders["stored"].map(lambda s: int(counts.get(s, 0)))
    return orders


def _write(m, bridge):
    """The second order gets an item, the first order's amount grows, and the last order moves to group 1."""
    m.con.execute(f"INSERT INTO {bridge} SELECT o.id, i.code FROM \"order\" o, item i "
                  "WHERE o.amount = 7 AND i.code = 3")
    m.con.execute('UPDATE "order" SET amount = 15 WHERE amount = 5')
    m.con.execute('UPDATE "order" SET g = 1 WHERE amount = 4')


def _normal(values):
    """Rows as sorted tuples, numbers as floats (an integer total and a float one are one answer)."""
    return sorted(tuple(float(norm_value(v)) if isinstance(norm_value(v), (int, float)) else norm_value(v)
                        for v in row) for row in values)


# per() key spellings, of the order o and its identity fields
KEYS = {
    "the identity fields": lambda o, fields: tuple(getattr(o, f) for f in fields),
    "the identity fields the other way round": lambda o, fields: tuple(getattr(o, f) for f in reversed(fields)),
    "the order": lambda o, fields: (o,),
}

# (the projections, given the order, its identity fields and a maker of a total per the order; the rows from the
# orders' table, one per order)
SHAPES = {
    "each order's amount beside a count of orders": (
        lambda o, f, per: (o.g, per("sum", o.amount), agg.count(o)),
        lambda t: [(r.g, r.amount, 1) for r in t.itertuples()]),
    "each order's mean amount beside a count of orders": (
        lambda o, f, per: (o.g, per("avg", o.amount), agg.count(o)),
        lambda t: [(r.g, r.amount, 1) for r in t.itertuples()]),
    "each order's number of items beside a count of orders": (
        lambda o, f, per: (o.g, per("count", o.items), agg.count(o)),
        lambda t: [(r.g, r.items, 1) for r in t.itertuples()]),
    "each order's number of items beside its amount": (
        lambda o, f, per: (o.g, per("count", o.items), o.amount),
        lambda t: [(r.g, r.items, r.amount) for r in t.itertuples()]),
    "each order's amount beside the largest of its first identity field": (
        lambda o, f, per: (o.g, per("sum", o.amount), agg.max(getattr(o, f[0]))),
        lambda t: [(r.g, r.amount, getattr(r, t.columns[1])) for r in t.itertuples()]),
    "each order's amount beside a count of orders and its amount": (
        lambda o, f, per: (o.g, per("sum", o.amount), agg.count(o), o.amount),
        lambda t: [(r.g, r.amount, 1, r.amount) for r in t.itertuples()]),
    "each order's amount beside the total of all amounts": (
        lambda o, f, per: (o.g, per("sum", o.amount), agg.sum(o.amount)),
        lambda t: [(r.g, r.amount, t["amount"].sum()) for r in t.itertuples()]),
    "each order's number of items beside the number of all items": (
        lambda o, f, per: (o.g, per("count", o.items), agg.count(o.items)),
        lambda t: [(r.g, r.items, t["items"].sum()) for r in t.itertuples()]),
}

FORMS = {
    "the method form": lambda func, arg, keys: getattr(agg, func)(arg).per(*keys),
    "the prefix form": lambda func, arg, keys: getattr(agg.per(*keys), func)(arg),
}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("key", list(KEYS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_total_beside_a_total_per_the_order_reads_each_order(shop, shape, key, form):
    m, Order, fields, bridge = shop
    projections, expected = SHAPES[shape]
    o = Order.ref()
    keys = KEYS[key](o, fields)
    query = m.select(*projections(o, fields, lambda func, arg: FORMS[form](func, arg, keys)))
    for written in (False, True):
        if written:
            _write(m, bridge)
        assert _normal(query.to_df().itertuples(index=False)) == _normal(expected(_tables(m, fields, bridge)))
