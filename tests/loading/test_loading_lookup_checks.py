"""Entities loaded from a DataFrame with a foreign key found by a composite-key look-up.

A source row whose look-up values are all present must find its target;
one that finds none is refused and the load writes nothing, whether the
table was empty or not, whether the frame repeats ids or not, and whether
the load runs in its own transaction or in the caller's. Of several rows
with one id the first is kept, whatever the type of the frame's id column.
Answers are checked against pandas.
"""

import pandas as pd
import pytest

from kelvo_duckdb.types import Float, Integer, String


@pytest.fixture
def shop(sovra_model):
    m = sovra_model
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(region="north", number=1), Customer.new(region="south", number=2))
    m.flush_pending_rules()
    yield m, Customer, Order


def load(m, Customer, Order, frame):
    o = m.data(pd.DataFrame(frame))
    m.define(Order.new(id=o.id, total=o.total, customer=Customer.lookup(region=o.region, number=o.number)))
    m.flush_pending_rules()


def orders(m):
    return sorted(m.con.execute('SELECT id, total, customer_id FROM "order"').fetchall(), key=repr)


def expected(m, stored, frame):
    """Stored orders, then the first frame row of each new id with its customer's key (or None)."""
    customers = pd.DataFrame(m.con.execute("SELECT region, number, id FROM customer").fetchall(),
                             columns=["region", "number", "customer"])
    new = pd.DataFrame(frame).drop_duplicates(subset=["id"], keep="first")
    new = new[~new["id"].isin([i for i, _ in stored])].merge(customers, on=["region", "number"], how="left")
    got = [(i, t, None) for i, t in stored]
    got += [(int(i), float(t), None if pd.isna(c) else c) for i, t, c in new[["id", "total", "customer"]].itertuples(index=False)]
    return sorted(got, key=repr)


def ids(values, dtype):
    return pd.Series(values, dtype=dtype)


# Ids of several types: some read as the key's own type, some must be cast to it.
FOUND = [
    pytest.param([], {"id": ids([1, 2, 3], "int64"), "total": [1.0, 2.0, 3.0], "region": ["north", "south", "north"],
                      "number": [1, 2, 1]}, id="every row finds its customer"),
    pytest.param([], {"id": ids([1, 1, 2, 2], "int64"), "total": [1.0, 2.0, 3.0, 4.0],
                      "region": ["north", "south", "south", "north"], "number": [1, 2, 2, 1]}, id="id repeated"),
    pytest.param([], {"id": ids([3, 1, 3], "int32"), "total": [1.0, 2.0, 3.0], "region": ["south", "north", "north"],
                      "number": [2, 1, 1]}, id="narrower id repeated"),
    pytest.param([], {"id": ids([2.0, 1.0, 2.0], "float64"), "total": [1.0, 2.0, 3.0],
                      "region": ["north", "north", "south"], "number": [1, 1, 2]}, id="float id repeated"),
    pytest.param([], {"id": ids([1, 2, 2, 1], "Int64"), "total": [1.0, 2.0, 3.0, 4.0],
                      "region": ["north", "south", "north", "south"], "number": [1, 2, 1, 2]},
                 id="nullable id repeated"),
    pytest.param([(7, 0.5)], {"id": ids([7, 8, 8], "int64"), "total": [1.0, 2.0, 3.0], "region": ["south", "north", "south"],
                              "number": [2, 1, 2]}, id="id already stored and repeated"),
]


@pytest.mark.parametrize("stored, frame", FOUND)
def test_first_row_of_each_id_keeps_the_customer_it_finds(shop, stored, frame):
    m, Customer, Order = shop
    if stored:
        m.define(*[Order.new(id=i, total=t) for i, t in stored])
        m.flush_pending_rules()
    load(m, Customer, Order, frame)
    assert orders(m) == expected(m, stored, frame)


MISSING = [
    pytest.param([], {"id": [1, 2], "total": [1.0, 2.0], "region": ["north", "east"], "number": [1, 5]},
                 id="into an empty table"),
    pytest.param([], {"id": [1, 2, 3], "total": [1.0, 2.0, 3.0], "region": ["north", None, "east"],
                      "number": [1, 1, 5]}, id="beside a missing look-up value"),
    pytest.param([], {"id": [1, 1, 2], "total": [1.0, 2.0, 3.0], "region": ["north", "east", "south"],
                      "number": [1, 5, 2]}, id="in a row whose id is repeated"),
    pytest.param([(7, 0.5)], {"id": [7, 8], "total": [1.0, 2.0], "region": ["east", "north"], "number": [5, 1]},
                 id="in the row of a stored id"),
]


@pytest.mark.parametrize("callers_transaction", [False, True], ids=["own transaction", "caller's transaction"])
@pytest.mark.parametrize("stored, frame", MISSING)
def test_look_up_that_finds_no_customer_is_refused_and_nothing_is_written(shop, stored, frame, callers_transaction):
    m, Customer, Order = shop
    if stored:
        m.define(*[Order.new(id=i, total=t) for i, t in stored])
        m.flush_pending_rules()
    before = orders(m)
    if callers_transaction:
        m.con.begin()
    with pytest.raises(ValueError, match=r"match no Customer row or several: \('east', 5\) \(no match\)"):
        load(m, Customer, Order, frame)
    if callers_transaction:
        m.con.rollback()
    assert orders(m) == before


@pytest.fixture
def shop_with_vips(sovra_model):
    m = sovra_model
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    Vip = m.Concept("VipCustomer", extends=[Customer])
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(Customer.new(region="north", number=1), Vip.new(region="south", number=2))
    m.flush_pending_rules()
    yield m, Customer, Vip, Order


@pytest.mark.parametrize(
    "also_stored, frame, want",
    [
        (None, {"id": [1, 2], "total": [1.0, 2.0], "region": ["north", "south"], "number": [1, 2]},
         [(1, 1.0, "north_1"), (2, 2.0, "south_2")]),
        # One key in both tables is one entity.
        (("Customer", "south", 2), {"id": [1], "total": [1.0], "region": ["south"], "number": [2]},
         [(1, 1.0, "south_2")]),
        (("VipCustomer", "north", 3), {"id": [1], "total": [1.0], "region": ["north"], "number": [1]},
         [(1, 1.0, "north_1")]),
        (None, {"id": [1, 2, 3], "total": [1.0, 2.0, 3.0], "region": ["south", None, "east"], "number": [2, 1, 5]},
         r"match no Customer row or several: \('east', 5\) \(no match\)"),
    ],
    ids=["a customer and a vip found by key", "one key in both tables", "another vip beside",
         "a key in neither table"],
)
def test_look_up_into_a_concept_with_a_subtype_finds_one_row(shop_with_vips, also_stored, frame, want):
    m, Customer, Vip, Order = shop_with_vips
    if also_stored is not None:
        table, region, number = also_stored
        m.con.execute("INSERT INTO " + table.lower() + " (region, number) VALUES (?, ?)", [region, number])
    if isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            load(m, Customer, Order, frame)
        assert orders(m) == []
    else:
        load(m, Customer, Order, frame)
        assert orders(m) == sorted(want, key=repr)


def _frame(m, **columns):
    return m.data(pd.DataFrame(columns))


@pytest.mark.parametrize("fact", [
    lambda m, Customer, Order: Order.customer(Order.lookup(id="first"), Customer.lookup(region="north", number=1)),
    lambda m, Customer, Order: Order.customer(Order.lookup(id=5), Customer.lookup(region="north", number="one")),
    lambda m, Customer, Order: Order.customer(Order.lookup(id=1.5), Customer.lookup(region="north", number=1)),
    lambda m, Customer, Order: Order.total(Order.lookup(id="x"), 3.0),
    lambda m, Customer, Order: (lambda f: Order.customer(Order.lookup(id=f.id), Customer.lookup(
        region=f.region, number=f.number)))(_frame(m, id=[5, 5], region=["north", "south"], number=["1", "two"])),
    lambda m, Customer, Order: (lambda f: Order.total(Order.lookup(id=f.id), f.total))(
        _frame(m, id=[5, 6], total=["2.5", "a lot"])),
], ids=["text-for-integer-key", "text-in-composite-key", "fraction-for-integer-key", "property-fact",
        "frame-column-of-text-for-integer-key", "frame-column-of-text-for-float-property"])
def test_a_queued_fact_whose_key_or_value_cannot_fit_is_refused_at_define(shop, fact):
    """The fact would wait for the next statement and fail there; it is refused at define() instead."""
    m, Customer, Order = shop
    o = m.data(pd.DataFrame({"id": [5], "total": [2.0], "region": ["south"], "number": [2]}))
    m.define(Order.new(id=o.id, total=o.total, customer=Customer.lookup(region=o.region, number=o.number)))
    with pytest.raises(ValueError, match=r"define\(.*(lookup|total).*Nothing was written"):
        m.define(fact(m, Customer, Order))
    # Nothing of the refused fact waits: the next statement runs, and a good fact stated after it is written.
    m.define(Order.total(Order.lookup(id=5), 7.5))
    customers = dict(m.con.execute("SELECT number, id FROM customer").fetchall())
    assert orders(m) == [(5, 7.5, customers[2])]
