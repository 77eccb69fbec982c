"""Which frame row a bulk load keeps when keys repeat, against a pandas oracle.

A load from a DataFrame never replaces a stored row, keeps the first row of
the frame for a key the frame repeats, links a row whose look-up values are
missing to nothing, and refuses a key that cannot be stored; bridge rows are
a set. The same holds whatever the size of the frame.
"""

import warnings

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Float, Integer, String


@pytest.fixture
def shop(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Product = m.Concept("Product", identify_by={"sku": String})
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    Vip = m.Concept("VipCustomer", extends=[Customer])
    Order = m.Concept("Order", identify_by={"id": Integer})
    Note = m.Concept("Note")
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Note} has {String:text}")
    contains = m.Relationship(f"{Order} contains {Product}", mapped_to=JoinTable("order_line", "order_id", "product_sku"))
    likes = m.Relationship(f"{Customer} likes {Product}")
    m.define(
        Customer.new(region="north", number=1, name="stored"),
        Vip.new(region="south", number=9, name="vip"),
        Product.new(sku="p1"),
        Product.new(sku="p2"),
    )
    return m, {"Customer": Customer, "Order": Order, "Product": Product, "Note": Note,
               "contains": contains, "likes": likes}


def define(m, *facts):
    m.define(*facts)
    m.flush_pending_rules()


def rows(m, sql):
    return m.con.execute(sql).fetchall()


def first_rows(stored, frame, keys):
    """The rows a load leaves: stored rows, then the first frame row of each new key."""
    new = frame.drop_duplicates(subset=keys, keep="first")
    stored_keys = set(map(tuple, stored[keys].itertuples(index=False)))
    new = new[[tuple(r) not in stored_keys for r in new[keys].itertuples(index=False)]]
    return pd.concat([stored, new], ignore_index=True)


def as_set(df):
    return sorted(tuple(None if pd.isna(v) else v for v in r) for r in df.itertuples(index=False))


CUSTOMER_FRAMES = [
    pytest.param({"region": ["east", "east", "west"], "number": [3, 3, 4], "name": ["first", "second", "w"]},
                 id="key repeated in the frame"),
    pytest.param({"region": ["north", "east"], "number": [1, 3], "name": ["new", "e"]}, id="key already stored"),
    pytest.param({"region": ["west", "north", "west", "north"], "number": [4, 1, 4, 1], "name": ["a", "b", "c", "d"]},
                 id="stored and repeated keys mixed"),
    pytest.param({"region": ["north", "north"], "number": [2, 1], "name": [None, "x"]}, id="missing value"),
]


@pytest.mark.parametrize("frame", CUSTOMER_FRAMES)
def test_entities_keep_stored_rows_and_the_first_row_of_each_key(shop, frame):
    m, s = shop
    frame = pd.DataFrame(frame)
    stored = pd.DataFrame(rows(m, "SELECT region, number, name FROM customer"), columns=["region", "number", "name"])
    c = m.data(frame)
    define(m, s["Customer"].new(region=c.region, number=c.number, name=c.name))
    got = rows(m, "SELECT region, number, name FROM customer")
    assert sorted(got, key=repr) == sorted(map(tuple, as_set(first_rows(stored, frame, ["region", "number"]))), key=repr)
    # The subtype's table is not touched by a load of its supertype.
    assert rows(m, "SELECT region, number, name FROM vipcustomer") == [("south", 9, "vip")]


@pytest.mark.parametrize(
    "frame",
    [
        pytest.param({"region": ["east", None], "number": [3, 4], "name": ["e", "n"]}, id="missing text key"),
        pytest.param({"region": ["east", "west"], "number": [3, None], "name": ["e", "n"]}, id="missing number key"),
    ],
)
def test_entity_with_a_missing_key_is_refused_and_nothing_is_written(shop, frame):
    m, s = shop
    before = rows(m, "SELECT * FROM customer ORDER BY ALL")
    c = m.data(pd.DataFrame(frame))
    column = "region" if None in frame["region"] else "number"
    with pytest.raises(ValueError, match=r"model\.define\(Customer\.new\(.*the frame column '" + column
                       + r"' given for " + column + r" holds no value in 1 of its 2 row\(s\) \(at position 1,"):
        define(m, s["Customer"].new(region=c.region, number=c.number, name=c.name))
    assert rows(m, "SELECT * FROM customer ORDER BY ALL") == before


def test_entities_without_identity_get_one_row_per_frame_row(shop):
    m, s = shop
    n = m.data(pd.DataFrame({"text": ["x", "x", None]}))
    define(m, s["Note"].new(text=n.text))
    assert rows(m, "SELECT text, count(*), count(DISTINCT id) FROM note GROUP BY ALL ORDER BY ALL") == [
        ("x", 2, 2), (None, 1, 1)
    ]


ORDER_FRAMES = [
    pytest.param(
        {"id": [1, 1, 2], "total": [1.0, 2.0, 3.0], "region": ["north", "south", "north"], "number": [1, 9, 1]},
        id="id repeated with other customers",
    ),
    pytest.param(
        {"id": [1, 2, 3], "total": [1.0, 2.0, 3.0], "region": ["north", None, "south"], "number": [None, 1, 9]},
        id="missing look-up values link nothing",
    ),
    pytest.param(
        {"id": [5, 6, 5], "total": [1.0, 2.0, 3.0], "region": ["south", "north", "north"], "number": [9, 1, 1]},
        id="subtype row found by its key",
    ),
]


@pytest.mark.parametrize("frame", ORDER_FRAMES)
def test_foreign_keys_of_the_first_row_of_each_id_are_stored(shop, frame):
    m, s = shop
    define(m, s["Order"].new(id=5, total=0.5))  # a stored order: never replaced
    frame = pd.DataFrame(frame)
    o = m.data(frame)
    define(m, s["Order"].new(id=o.id, total=o.total, customer=s["Customer"].lookup(region=o.region, number=o.number)))
    customers = pd.DataFrame(
        rows(m, "SELECT region, number, id FROM customer UNION ALL SELECT region, number, id FROM vipcustomer"),
        columns=["region", "number", "customer"],
    )
    want = frame.drop_duplicates(subset=["id"], keep="first")
    want = want[want["id"] != 5].merge(customers, on=["region", "number"], how="left")[["id", "total", "customer"]]
    want = pd.concat([pd.DataFrame({"id": [5], "total": [0.5], "customer": [None]}), want])
    assert sorted(rows(m, 'SELECT id, total, customer_id FROM "order"'), key=repr) == sorted(
        map(tuple, as_set(want)), key=repr
    )


def test_foreign_key_matching_no_row_is_refused_and_nothing_is_written(shop):
    m, s = shop
    o = m.data(pd.DataFrame({"id": [1, 2], "total": [1.0, 2.0], "region": ["north", "nowhere"], "number": [1, 1]}))
    with pytest.raises(ValueError, match="match no Customer row"):
        define(m, s["Order"].new(id=o.id, total=o.total, customer=s["Customer"].lookup(region=o.region, number=o.number)))
    assert rows(m, 'SELECT * FROM "order"') == []


@pytest.mark.parametrize("relation", ["contains", "likes"])
def test_bridge_rows_are_a_set_of_the_stored_and_the_new_pairs(shop, relation):
    m, s = shop
    Customer, Order, Product = s["Customer"], s["Order"], s["Product"]
    if relation == "contains":
        define(m, Order.new(id=1, total=1.0), Order.new(id=2, total=2.0))
        define(m, s["contains"](Order.lookup(id=1), Product.lookup(sku="p2")))
        f = m.data(pd.DataFrame({"order_id": [1, 1, 2, 1, None, 2], "sku": ["p1", "p1", "p2", "p2", "p1", None]}))
        define(m, s["contains"](Order.lookup(id=f.order_id), Product.lookup(sku=f.sku)))
        got = rows(m, "SELECT order_id, product_sku FROM order_line")
        want = [(1, "p1"), (1, "p2"), (2, "p2")]
    else:
        define(m, s["likes"](Customer.lookup(region="north", number=1), Product.lookup(sku="p1")))
        f = m.data(pd.DataFrame({"region": ["north", "south", "north", "south"], "number": [1, 9, 1, 9],
                                 "sku": ["p1", "p2", "p1", "p2"]}))
        define(m, s["likes"](Customer.lookup(region=f.region, number=f.number), Product.lookup(sku=f.sku)))
        bridge = m.con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '%likes%'").fetchone()[0]
        got = [tuple(r) for r in rows(m, 'SELECT * FROM "' + bridge + '"')]
        want = [("north_1", "p1"), ("south_9", "p2")]
    assert sorted(got) == want


@pytest.mark.parametrize(
    "frame, message",
    [
        ({"order_id": [1, 1], "sku": ["p1", "nope"]}, r"no Product row matches \(column 'sku'='nope'\)"),
        ({"order_id": [1, 999], "sku": ["p1", None]}, r"no Order row matches \(column 'order_id'=999\)"),
        ({"order_id": [999, 1], "sku": ["nope", "p1"]}, r"no Order row matches \(column 'order_id'=999\)"),
    ],
    ids=["unknown target", "unknown source without a target", "unknown source before an unknown target"],
)
def test_bridge_row_to_an_unknown_entity_is_refused_and_nothing_is_written(shop, frame, message):
    m, s = shop
    define(m, s["Order"].new(id=1, total=1.0))
    f = m.data(pd.DataFrame(frame))
    with pytest.raises(ValueError, match=message):
        define(m, s["contains"](s["Order"].lookup(id=f.order_id), s["Product"].lookup(sku=f.sku)))
    assert rows(m, "SELECT * FROM order_line") == []


def test_first_row_wins_in_a_frame_of_many_chunks(shop):
    """Far apart repeats of a key, in a frame large enough to be read in parallel."""
    m, s = shop
    n = 150_000
    numbers = np.concatenate([np.arange(n), np.arange(n)[::-1]]).astype(np.int64)
    frame = pd.DataFrame({"region": ["r"] * (2 * n), "number": numbers, "name": ["first"] * n + ["second"] * n})
    c = m.data(frame)
    define(m, s["Customer"].new(region=c.region, number=c.number, name=c.name))
    assert rows(m, "SELECT name, count(*) FROM customer WHERE region = 'r' GROUP BY name") == [("first", n)]
    orders = pd.DataFrame({"id": numbers, "total": [1.0] * n + [2.0] * n, "region": ["r"] * (2 * n),
                           "number": np.concatenate([np.arange(n), np.zeros(n, dtype=np.int64)])})
    o = m.data(orders)
    define(m, s["Order"].new(id=o.id, total=o.total, customer=s["Customer"].lookup(region=o.region, number=o.number)))
    assert rows(m, """SELECT count(*) FILTER (WHERE total = 1.0 AND customer_id = 'r_' || id),
                      count(*) FROM "order" """) == [(n, n)]


CHANGES_AFTER_DATA = [
    pytest.param(lambda f: f.__setitem__("name", ["x", "y", "z"]), id="values changed"),
    pytest.param(lambda f: f.__setitem__("number", [7, 7, 7]), id="key repeated after data()"),
    pytest.param(lambda f: f.__setitem__("region", ["east", None, "east"]), id="key made missing"),
]


@pytest.mark.parametrize("change", CHANGES_AFTER_DATA)
def test_a_frame_changed_after_data_loads_the_rows_data_was_given(shop, change):
    m, s = shop
    frame = pd.DataFrame({"region": ["east", "west", "east"], "number": [3, 4, 5], "name": ["a", "b", "c"]})
    given = frame.copy()
    c = m.data(frame)
    change(frame)
    define(m, s["Customer"].new(region=c.region, number=c.number, name=c.name))
    stored = pd.DataFrame([("north", 1, "stored")], columns=["region", "number", "name"])
    got = rows(m, "SELECT region, number, name FROM customer")
    assert sorted(got, key=repr) == sorted(map(tuple, as_set(first_rows(stored, given, ["region", "number"]))), key=repr)
    # Look-ups read the given values too.
    orders = pd.DataFrame({"id": [1, 2], "total": [1.0, 2.0], "region": ["east", "south"], "number": [3, 9]})
    given_orders = orders.copy()
    o = m.data(orders)
    orders["number"] = [404, 404]
    define(m, s["Order"].new(id=o.id, total=o.total, customer=s["Customer"].lookup(region=o.region, number=o.number)))
    want = [(int(i), "%s_%d" % (r, n)) for i, r, n in given_orders[["id", "region", "number"]].itertuples(index=False)]
    assert sorted(rows(m, 'SELECT id, customer_id FROM "order"')) == want


def test_a_frame_changed_after_data_to_hide_a_repeated_key_is_refused(shop):
    m, s = shop
    frame = pd.DataFrame({"region": ["east", "east"], "number": [3, 3], "name": ["a", "b"]})
    c = m.data(frame)
    frame["number"] = [3, 4]
    before = rows(m, "SELECT * FROM customer ORDER BY ALL")
    with pytest.raises(ValueError, match=r"changed after model\.data\(\)"):
        define(m, s["Customer"].new(region=c.region, number=c.number, name=c.name))
    assert rows(m, "SELECT * FROM customer ORDER BY ALL") == before


def test_a_column_added_after_data_is_read_from_the_frame(shop):
    m, s = shop
    frame = pd.DataFrame({"region": ["east", "west"], "number": [3, 4]})
    c = m.data(frame)
    frame["name"] = ["e", "w"]
    define(m, s["Customer"].new(region=c.region, number=c.number, name=c.name))
    assert rows(m, "SELECT region, number, name FROM customer WHERE region <> 'north' ORDER BY ALL") == [
        ("east", 3, "e"), ("west", 4, "w")
    ]


def test_a_frame_whose_table_was_dropped_loads_from_the_frame(shop):
    m, s = shop
    frame = pd.DataFrame({"region": ["east", "east", "west"], "number": [3, 3, 4], "name": ["a", "b", "w"]})
    c = m.data(frame)
    m.con.execute('DROP TABLE "df_1"')
    define(m, s["Customer"].new(region=c.region, number=c.number, name=c.name))
    assert rows(m, "SELECT region, number, name FROM customer WHERE region <> 'north' ORDER BY ALL") == [
        ("east", 3, "a"), ("west", 4, "w")
    ]
