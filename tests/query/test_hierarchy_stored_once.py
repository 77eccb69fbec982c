"""A concept with subtypes read from its tables: while no key is stored in two of them their rows are read as they
are (a filter reaches each table), and once a write stores a key in two (through ``m.con``, another connection or
an open transaction) that key is one entity again; a write that parts them again is followed too.

Customers are keyed by (region, number), VIP customers are a subtype with a tier, orders are placed by a
customer. The oracle is hand SQL over the stored tables: one row per key, each column from the VIP row where it
holds a value, else from the customer row.
"""

import duckdb
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

# How the concept is read is promised beside the rows: its tables as they are while no key is in two of them,
# merged by key once one is (what `_answers` checks of the printed statement).
pytestmark = pytest.mark.golden_printer

CUSTOMERS = (
    "(SELECT k.region, k.number, k.region || '_' || k.number AS id, coalesce(v.name, c.name) AS name, v.tier FROM "
    "(SELECT region, number FROM customer UNION SELECT region, number FROM vip) k "
    "LEFT JOIN customer c ON c.region = k.region AND c.number = k.number "
    "LEFT JOIN vip v ON v.region = k.region AND v.number = k.number)"
)


@pytest.fixture(params=["memory", "file"])
def shop(request, tmp_path, sovra_extension_path):
    path = str(tmp_path / "shop.db") if request.param == "file" else None
    m = Model(db_path=path) if path else Model()
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    m.Property(f"{Customer} has {String:name}")
    Vip = m.Concept("Vip", extends=[Customer])
    m.Property(f"{Vip} has {Integer:tier}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(*[Customer.new(region="north", number=i, name="c%d" % i) for i in range(1, 5)])
    m.define(Vip.new(region="south", number=1, name="v1", tier=3), Vip.new(region="south", number=2, tier=1))
    m.define(*[Order.new(id=oid, customer=Customer.lookup(region=region, number=number)) for oid, (region, number)
               in enumerate([("north", 1), ("north", 2), ("north", 2), ("south", 1), ("south", 2)])])
    yield m, path, {"Customer": Customer, "Vip": Vip, "Order": Order}
    m.con.close()


def _every_customer(m, w):
    c = w["Customer"].ref()
    return m.select(c.name, c.region, c.number), f"SELECT name, region, number FROM {CUSTOMERS}"


def _one_customer_by_its_key(m, w):
    c = w["Customer"].ref()
    return (m.where(c.region == "north", c.number == 2).select(c.name),
            f"SELECT name FROM {CUSTOMERS} WHERE region = 'north' AND number = 2")


def _filter_on_a_property(m, w):
    c = w["Customer"].ref()
    return m.where(c.name >= "c2").select(c.number), f"SELECT number FROM {CUSTOMERS} WHERE name >= 'c2'"


def _count(m, w):
    c = w["Customer"].ref()
    return m.select(agg.count(c).alias("n")), f"SELECT count(*) FROM {CUSTOMERS}"


def _orders_with_their_customer(m, w):
    o, c = w["Order"].ref(), w["Customer"].ref()
    return (m.where(o.customer == c).select(o.id, c.name),
            f'SELECT o.id, k.name FROM "order" o JOIN {CUSTOMERS} k ON o.customer_id = k.id')


def _orders_per_region(m, w):
    o, c = w["Order"].ref(), w["Customer"].ref()
    return (m.where(o.customer == c).select(c.region, agg.count(o).per(c.region).alias("n")),
            f'SELECT k.region, count(*) FROM "order" o JOIN {CUSTOMERS} k ON o.customer_id = k.id GROUP BY 1')


SHAPES = [_every_customer, _one_customer_by_its_key, _filter_on_a_property, _count, _orders_with_their_customer,
          _orders_per_region]


def _rows(rows):
    return sorted((tuple(None if v != v else v for v in row) for row in rows), key=repr)


def _writer(kind, m, path):
    """A function running one statement by ``kind``: the model's connection, or a DuckDB connection of the same
    database that bypasses it (a cursor of the raw connection in memory, a second connection to the file)."""
    if kind == "m.con":
        return lambda sql: m.con.execute(sql)

    def outside(sql):
        con = m.con.raw_connection.cursor() if path is None else duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        con.execute(sql)
        con.close()

    return outside


def _answers(m, query, sql, merged):
    """The query's answer through to_df() (three runs: later ones take the kept plan) and through the text of
    to_sql(), against the hand SQL; and whether the read merges the tables by key."""
    want = _rows(m.con.execute(sql).fetchall())
    for _ in range(3):
        assert _rows(query.to_df().itertuples(index=False)) == want
    shown = query.to_sql()
    assert _rows(m.con.execute(shown).fetchall()) == want, shown
    # A merged read sets each table's rows against the others' (its rows are aliased for that).
    assert ("__sovra_entity" in shown) == merged, shown


@pytest.mark.parametrize("kind", ["m.con", "another connection"])
@pytest.mark.parametrize("shape", SHAPES, ids=[s.__name__.strip("_") for s in SHAPES])
def test_a_hierarchy_is_read_as_stored_and_follows_writes_that_overlap_it(shop, shape, kind):
    m, path, w = shop
    query, sql = shape(m, w)
    write = _writer(kind, m, path)
    # No key in two tables: each table read as it is.
    _answers(m, query, sql, merged=False)
    # A VIP row for a stored customer: north 2 is in both tables, one entity, its name from the VIP row.
    write("INSERT INTO vip (region, number, name, tier) VALUES ('north', 2, 'gold', 2)")
    assert m.con.execute("SELECT count(*) FROM customer JOIN vip USING (region, number)").fetchone()[0] == 1
    _answers(m, query, sql, merged=True)
    # A new query of the same shape compiles against the overlap too.
    _answers(m, *shape(m, w), merged=True)
    # The customer row goes: the tables part again, and are read as they are.
    write("DELETE FROM customer WHERE region = 'north' AND number = 2")
    _answers(m, query, sql, merged=False)


@pytest.mark.parametrize("shape", [_every_customer, _one_customer_by_its_key, _orders_with_their_customer],
                         ids=["every-customer", "one-customer-by-its-key", "orders-with-their-customer"])
def test_an_overlap_written_in_an_open_transaction_is_one_entity_in_it(shop, shape):
    m, path, w = shop
    query, sql = shape(m, w)
    _answers(m, query, sql, merged=False)
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO vip (region, number, name, tier) VALUES ('north', 2, 'gold', 2)")
    # The rows only this transaction holds are read as one entity with the rest.
    _answers(m, query, sql, merged=True)
    m.con.execute("ROLLBACK")
    _answers(m, query, sql, merged=False)


def test_a_dangling_key_written_in_an_open_transaction_keeps_its_join(shop):
    m, path, w = shop
    o, c = w["Order"].ref(), w["Customer"].ref()
    query = m.where(o.customer == c).select(o.id)
    hand = f'SELECT o.id FROM "order" o JOIN {CUSTOMERS} k ON o.customer_id = k.id'
    assert _rows(query.to_df().itertuples(index=False)) == _rows(m.con.execute(hand).fetchall())
    m.con.execute("BEGIN")
    # An order of a customer no table holds: the join to the customers drops it.
    m.con.execute("INSERT INTO \"order\" (id, customer_id) VALUES (9, 'east_7')")
    for _ in range(2):
        assert _rows(query.to_df().itertuples(index=False)) == _rows(m.con.execute(hand).fetchall())
    m.con.execute("COMMIT")
    assert _rows(query.to_df().itertuples(index=False)) == _rows(m.con.execute(hand).fetchall())


def test_a_query_run_again_in_an_open_transaction_leaves_it_open(shop):
    m, path, w = shop
    o = w["Order"].ref()
    query = m.where(o.id >= 3).select(o.id)
    for _ in range(3):
        query.to_df()
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO \"order\" (id) VALUES (7)")
    # Later runs take the kept text; none may begin a transaction of its own inside this one.
    for _ in range(4):
        assert sorted(query.to_df()["id"]) == [3, 4, 7]
    m.con.execute("COMMIT")
    assert sorted(query.to_df()["id"]) == [3, 4, 7]
    assert m.con.raw_connection.cursor().execute("SELECT count(*) FROM \"order\" WHERE id = 7").fetchone()[0] == 1
