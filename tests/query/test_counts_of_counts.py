"""An aggregate over per-group aggregates (customers counted by their number of orders): the query form
is refused naming the rule form, and the rule form answers as hand SQL over the model's tables does."""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

# Customer 4 has no order; customers 1 and 3 have two each, customer 2 one.
ORDERS = [(1, 1), (2, 1), (3, 2), (4, 3), (5, 3)]


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("counts_of_counts")
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Ord", identify_by={"id": Integer})
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(id=m.data(pd.DataFrame({"id": [1, 2, 3, 4]})).id))
    f = m.data(pd.DataFrame(ORDERS, columns=["id", "c"]))
    m.define(Order.new(id=f.id, customer=Customer.lookup(id=f.c)))
    yield m, Customer, Order
    m.con.close()


def test_customers_counted_by_their_number_of_orders(shop):
    m, Customer, Order = shop
    c, o = Customer.ref(), Order.ref()
    per_customer = agg.count(o).per(c)
    for question in (lambda: m.where(o.customer == c).select(agg.count(c).per(per_customer)),
                     lambda: m.where(o.customer == c).select(per_customer, agg.count(c).per(per_customer))):
        with pytest.raises(ValueError, match=r"cannot name a group.*store it per entity with a rule first, then "
                                             r"group by that property: m\.Property\("):
            question()
    # The form the refusal names: a rule stores the count per customer, the query groups by it; a later
    # order is taken into account.
    m.Property(f"{Customer} has {Integer:orders}")
    m.where(o.customer == c).define(c.orders(agg.count(o).per(c)))
    m.con.execute("INSERT INTO ord (id, customer_id) VALUES (6, 2)")
    x = Customer.ref()
    got = m.select(x.orders, agg.count(x).per(x.orders).alias("customers")).to_df()
    hand = m.con.execute(
        "SELECT n, count(*) FROM (SELECT c.id, (SELECT nullif(count(*), 0) FROM ord o WHERE o.customer_id = c.id) n "
        "FROM customer c) GROUP BY n").fetchall()
    order = lambda r: (r[0] is not None, r[0] or 0)  # noqa: E731
    mine = [((None if pd.isna(n) else int(n)), int(k)) for n, k in got.values.tolist()]
    assert sorted(mine, key=order) == sorted(hand, key=order) == [(None, 1), (2, 3)]
