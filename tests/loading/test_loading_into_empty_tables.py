"""Bulk loads into concept tables that are still empty and into tables that hold rows.

The first load of a concept table is the common one; it must store the same
rows as a load into a table holding rows, keep every key and link, leave the
table's primary key and NOT NULL in force afterwards, and refuse what a load
into a filled table refuses, with nothing written. The oracle is pandas over
the frames (the first row of a repeated key wins, a stored row is never
replaced); answers are read with queries, in memory and in a database file,
from pandas frames and Arrow tables.
"""

import datetime
import warnings

import duckdb
import pandas as pd
import pyarrow as pa
import pytest

from kelvo_duckdb import Boolean, Date, Float, Integer, Model, String, loader_fresh_table
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable


@pytest.fixture(params=["memory", "file"])
def store(request, sovra_extension_path, monkeypatch, tmp_path):
    """A model with nothing declared yet, in memory or in a file."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    # The frames here are small: an empty table in memory is rewritten around them as it would be
    # around a large load (a file's table never is).
    monkeypatch.setattr(loader_fresh_table, "MIN_ROWS", 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("shop") if request.param == "memory" else Model("shop", db_path=str(tmp_path / "shop.db"))
    yield m
    m.con.close()


@pytest.fixture
def shop(store):
    m = store
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    Order = m.Concept("Order", identify_by={"id": Integer})
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    rels = {
        "contains": m.Relationship(f"{Order} contains {Product}", mapped_to=JoinTable("order_line", "order_id", "sku")),
        "tagged": m.Relationship(f"{Order} tagged {String:tag}"),
        "marked": m.Relationship(f"{Order} is marked"),
        "follows": m.Relationship(f"{Order} follows {Order}", mapped_to=ForeignKey("follows_id")),
    }
    return m, Customer, Order, Product, rels


CUSTOMERS = pd.DataFrame({
    "region": ["east", "north", "east", "west", "north"],
    "number": [3, 1, 3, 4, 2],
    "name": ["first", "frame", "second", None, "n2"],
})
ORDERS = pd.DataFrame({
    "id": [10, 11, 10, 12, 13, 1],
    "total": [1.5, 2.0, 9.9, None, 4.25, 7.0],
    "region": ["east", "north", "west", "west", None, "north"],
    "number": [3, 1, 4, 4, None, 2],
})
PRODUCTS = pd.DataFrame({"sku": ["p1", "p2", "p1"]})
LINES = pd.DataFrame({"o": [10, 10, 11, 12, 10], "sku": ["p1", "p2", "p2", "p1", "p1"]})
TAGS = pd.DataFrame({"o": [10, 13, 13], "tag": ["gift", "rush", "gift"]})
MARKS = pd.DataFrame({"o": [11, 12]})
FOLLOWS = pd.DataFrame({"o": [11, 12], "prev": [10, 11]})

# Rows some tables hold before the load: the customer ("north", 1) and the order 1.
STORED_CUSTOMERS = pd.DataFrame({"region": ["north"], "number": [1], "name": ["stored"]})
STORED_ORDERS = pd.DataFrame({"id": [1], "total": [0.5], "region": [None], "number": [None]})


def kept(stored, frame, keys):
    """The rows a load leaves: the stored rows, then the first frame row of each key not stored."""
    new = frame.drop_duplicates(subset=keys, keep="first")
    held = set(map(tuple, stored[keys].itertuples(index=False)))
    new = new[[tuple(r) not in held for r in new[keys].itertuples(index=False)]]
    return pd.concat([stored, new], ignore_index=True)


def as_rows(frame):
    return sorted((tuple(None if pd.isna(v) else v for v in r) for r in frame.itertuples(index=False)), key=repr)


def answer(query):
    return as_rows(query.to_df())


def given(form, frame):
    if form == "pandas":
        return frame
    return pa.Table.from_pandas(frame, preserve_index=False)


@pytest.mark.parametrize("form", ["pandas", "arrow"])
@pytest.mark.parametrize("start", ["empty", "holding rows"])
def test_a_bulk_load_stores_the_frames_rows_and_keeps_its_keys(shop, form, start):
    m, Customer, Order, Product, rels = shop
    stored_customers = STORED_CUSTOMERS if start == "holding rows" else STORED_CUSTOMERS.iloc[:0]
    stored_orders = STORED_ORDERS if start == "holding rows" else STORED_ORDERS.iloc[:0]
    if start == "holding rows":
        m.define(Customer.new(region="north", number=1, name="stored"), Order.new(id=1, total=0.5))

    c = m.data(given(form, CUSTOMERS))
    m.define(Customer.new(region=c.region, number=c.number, name=c.name))
    o = m.data(given(form, ORDERS))
    m.define(Order.new(id=o.id, total=o.total, customer=Customer.lookup(region=o.region, number=o.number)))
    p = m.data(given(form, PRODUCTS))
    m.define(Product.new(sku=p.sku))
    lines, tags, marks, follows = (m.data(given(form, f)) for f in (LINES, TAGS, MARKS, FOLLOWS))
    m.define(rels["contains"](Order.lookup(id=lines.o), Product.lookup(sku=lines.sku)))
    m.define(rels["tagged"](Order.lookup(id=tags.o), tags.tag))
    m.define(rels["marked"](Order.lookup(id=marks.o)))
    m.define(rels["follows"](Order.lookup(id=follows.o), Order.lookup(id=follows.prev)))

    customers = kept(stored_customers, CUSTOMERS, ["region", "number"])
    orders = kept(stored_orders, ORDERS, ["id"])
    cu, od, od2, pr = Customer.ref(), Order.ref(), Order.ref(), Product.ref()
    assert answer(m.select(cu.region, cu.number, cu.name)) == as_rows(customers)
    assert answer(m.select(od.id, od.total)) == as_rows(orders[["id", "total"]])
    placed = orders.dropna(subset=["region"]).merge(customers, on=["region", "number"])
    assert answer(m.where(od.customer == cu).select(od.id, cu.region, cu.number)) == as_rows(
        placed[["id", "region", "number"]])
    assert answer(m.where(od.contains(pr)).select(od.id, pr.sku)) == as_rows(LINES.drop_duplicates())
    assert answer(m.where(rels["tagged"](od, "gift")).select(od.id)) == as_rows(TAGS[TAGS.tag == "gift"][["o"]])
    assert answer(m.where(od.is_marked()).select(od.id)) == as_rows(MARKS)
    assert answer(m.where(od.follows(od2)).select(od.id, od2.id)) == as_rows(FOLLOWS)

    # The tables' keys are in force after the load: a repeated or a missing key is refused.
    for sql in ("INSERT INTO customer (region, number) VALUES ('east', 3)",
                "INSERT INTO customer (region, number) VALUES (NULL, 7)",
                'INSERT INTO "order" (id) VALUES (10)',
                'INSERT INTO "order" (id) VALUES (NULL)',
                "INSERT INTO product (sku) VALUES ('p1')"):
        with pytest.raises(duckdb.ConstraintException):
            m.con.execute(sql)


def _changed_after_data(m, Customer):
    frame = pd.DataFrame({"region": ["east", "east"], "number": [3, 3], "name": ["a", "b"]})
    c = m.data(frame)
    frame["number"] = [3, 4]
    m.define(Customer.new(region=c.region, number=c.number, name=c.name))
    m.flush_pending_rules()


def _missing_key(m, Customer):
    c = m.data(pd.DataFrame({"region": ["east", None], "number": [3, 4], "name": ["a", "b"]}))
    m.define(Customer.new(region=c.region, number=c.number, name=c.name))
    m.flush_pending_rules()


def _lookup_finding_nothing(m, Customer):
    m.define(Customer.new(region="east", number=3))
    Order = next(c for c in m.concepts if c._concept_name == "Order")
    o = m.data(pd.DataFrame({"id": [10, 11], "total": [1.0, 2.0], "region": ["east", "nowhere"],
                             "number": [3, 3]}))
    m.define(Order.new(id=o.id, total=o.total, customer=Customer.lookup(region=o.region, number=o.number)))
    m.flush_pending_rules()


@pytest.mark.parametrize(
    "load, table, error, message",
    [
        (_changed_after_data, "customer", ValueError, r"changed after model\.data\(\)"),
        (_missing_key, "customer", duckdb.ConstraintException,
         r"the frame column 'region' given for region holds no value in 1 of its 2 row\(s\) \(at position 1,"),
        (_lookup_finding_nothing, "order", ValueError, "match no Customer row"),
    ],
    ids=["repeated key hidden by changing the frame", "missing key", "look-up finding no row"],
)
def test_a_refused_load_into_an_empty_table_writes_nothing_and_keeps_the_key(shop, load, table, error, message):
    m, Customer, _, _, _ = shop
    with pytest.raises(error, match=message):
        load(m, Customer)
    assert m.con.execute('SELECT count(*) FROM "' + table + '"').fetchone()[0] == 0
    keys = m.con.execute(
        "SELECT constraint_text FROM duckdb_constraints() WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [table]).fetchall()
    assert keys == [("PRIMARY KEY(region, number)",)] if table == "customer" else [("PRIMARY KEY(id)",)]
    # The same load with correct rows goes through afterwards.
    c = m.data(pd.DataFrame({"region": ["east", "east"], "number": [5, 5], "name": ["a", "b"]}))
    m.define(Customer.new(region=c.region, number=c.number, name=c.name))
    cu = Customer.ref()
    assert ("east", 5, "a") in answer(m.select(cu.region, cu.number, cu.name))


def _text(value):
    text = str(value).lower() if isinstance(value, bool) else str(value)
    return text.replace("\\", "\\\\").replace("_", "\\_")


@pytest.mark.parametrize(
    "identity, frame",
    [
        ({"a": Integer, "b": Integer}, {"a": [-1, 20, 3], "b": [0, -7, 3]}),
        ({"a": Integer, "b": String}, {"a": [1, 2, 2], "b": ["x_y", "a\\b", "_"]}),
        ({"a": Date, "b": Integer}, {"a": [datetime.date(2024, 1, 2), datetime.date(1999, 12, 31),
                                          datetime.date(2024, 1, 2)], "b": [1, 1, 2]}),
        ({"a": Float, "b": Boolean}, {"a": [1.5, -0.25, 1e20], "b": [True, False, True]}),
    ],
    ids=["integers", "integer and text", "date and integer", "float and boolean"],
)
def test_the_identity_text_of_a_composite_key_is_its_escaped_parts_joined(sovra_extension_path, identity, frame):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("keys")
    Item = m.Concept("Item", identify_by=identity)
    Box = m.Concept("Box", identify_by={"no": Integer})
    m.Property(f"{Box} holds {Item:item}")
    frame = pd.DataFrame(frame)
    f = m.data(frame)
    m.define(Item.new(a=f.a, b=f.b))
    boxes = m.data(frame.assign(no=range(len(frame))))
    m.define(Box.new(no=boxes.no, item=Item.lookup(a=boxes.a, b=boxes.b)))
    want = sorted((n, _text(a) + "_" + _text(b)) for n, a, b in zip(range(len(frame)), frame.a, frame.b))
    bx = Box.ref()
    got = m.con.execute("SELECT no, item_id FROM box").fetchall()
    assert sorted(got) == want
    assert sorted(m.con.execute("SELECT id FROM item").fetchall()) == sorted((t,) for _, t in want)
    assert len(m.select(bx.no, bx.item).to_df()) == len(frame)
    m.con.close()


def _ids(values, dtype):
    return pd.Series(values, dtype=dtype)


# Customer ids a frame links orders by, in column types that read as the key's own type
# (int64, Arrow int64) and in types the database must compare by converting (int32,
# float64, pandas' nullable Int64 with missing values).
LINKS = [
    pytest.param(_ids([1, 2, 1, 3], "int64"), None, id="int64"),
    pytest.param(_ids([3, 1, 2, 2], "int32"), None, id="int32"),
    pytest.param(_ids([1.0, 2.0, 3.0, 1.0], "float64"), None, id="float64"),
    pytest.param(_ids([1, None, 3, None], "Int64"), None, id="Int64 with missing"),
    pytest.param(_ids([1, 2, 7, 1], "int64"), "7", id="int64 finding no customer"),
    pytest.param(_ids([1, None, 9, 3], "Int64"), "9", id="Int64 finding no customer"),
    pytest.param(_ids([2.0, 1.5, 3.0, 1.0], "float64"), "1.5", id="float64 finding no customer"),
]


@pytest.mark.parametrize("form", ["pandas", "arrow"])
@pytest.mark.parametrize(
    "start", ["empty", "empty, numbers repeated", "holding rows", "empty, in the caller's transaction"])
@pytest.mark.parametrize("links, dangling", LINKS)
def test_a_link_by_the_targets_identity_stores_the_key_found_or_refuses_the_load(store, form, start, links, dangling):
    m = store
    Account = m.Concept("Account", identify_by={"id": Integer})
    Invoice = m.Concept("Invoice", identify_by={"no": Integer})
    m.Property(f"{Invoice} billed to {Account:account}")
    m.Property(f"{Invoice} has {Float:amount}")
    m.define(Account.new(id=1), Account.new(id=2), Account.new(id=3))
    stored = [(100, 0.5, 2)] if start == "holding rows" else []
    if stored:
        m.define(Invoice.new(no=100, amount=0.5, account=Account.lookup(id=2)))
    m.flush_pending_rules()
    numbers = [10, 11, 10, 12] if start.endswith("repeated") else [10, 11, 12, 13]
    frame = pd.DataFrame({"no": numbers, "amount": [1.0, 2.0, 3.0, 4.0], "account": links})
    source = frame if form == "pandas" else pa.Table.from_pandas(frame, preserve_index=False)
    f = m.data(source)

    callers = start.endswith("transaction")

    def load():
        if callers:
            m.con.begin()
        m.define(Invoice.new(no=f.no, amount=f.amount, account=Account.lookup(id=f.account)))
        m.flush_pending_rules()
        if callers:
            m.con.commit()

    if dangling is not None:
        refusal = r"match no Account row or several: " + dangling + r" \(no match\)\. Nothing was written"
        with pytest.raises(ValueError, match=refusal):
            load()
        if callers:
            m.con.rollback()
        assert sorted(m.con.execute("SELECT no, amount, account_id FROM invoice").fetchall()) == stored
    else:
        load()
        first = frame.drop_duplicates(subset=["no"], keep="first")
        want = stored + [(int(n), float(a), None if pd.isna(c) else int(c))
                         for n, a, c in first.itertuples(index=False)]
        inv, acc = Invoice.ref(), Account.ref()
        assert sorted(m.con.execute("SELECT no, amount, account_id FROM invoice").fetchall()) == sorted(want)
        assert answer(m.where(inv.account == acc).select(inv.no, acc.id)) == sorted(
            ((n, c) for n, _, c in want if c is not None), key=repr)
    # The keys are in force either way: a repeated invoice number is refused.
    with pytest.raises(duckdb.ConstraintException):
        m.con.execute("INSERT INTO invoice (no) VALUES (11)" if dangling is None else
                      "INSERT INTO invoice (no) VALUES (100), (100)")
