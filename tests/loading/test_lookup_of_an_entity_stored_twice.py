"""A look-up of a key stored in two or three tables of a hierarchy finds one entity, on every road a load
takes: a field of a new entity, a relationship fact (queued or loaded from a frame), a frame's look-up
columns, a rule's head, a property fact.

Customers are keyed by (region, number); VIP customers and staff are subtypes. North 1 is stored in all three
tables, south 1 in both subtypes' tables only, east 1 in the customer table only. The oracle is hand SQL over the
stored tables: the rows each load wrote, and each customer read once, each column from the most specific table
that holds a value.
"""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.relationship import JoinTable

CUSTOMERS = (
    "(SELECT k.region, k.number, k.region || '_' || k.number AS id, coalesce(v.name, s.name, c.name) AS name FROM "
    "(SELECT region, number FROM customer UNION SELECT region, number FROM vip "
    "UNION SELECT region, number FROM staff) k "
    "LEFT JOIN customer c ON c.region = k.region AND c.number = k.number "
    "LEFT JOIN vip v ON v.region = k.region AND v.number = k.number "
    "LEFT JOIN staff s ON s.region = k.region AND s.number = k.number)"
)


@pytest.fixture
def shop(sovra_extension_path):
    m = Model()
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    m.Property(f"{Customer} has {String:name}")
    Vip = m.Concept("Vip", extends=[Customer])
    m.Property(f"{Vip} has {Integer:tier}")
    Staff = m.Concept("Staff", extends=[Customer])
    m.Property(f"{Staff} has {String:desk}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} placed by {Customer:customer}")
    favours = m.Relationship(f"{Order} favours {Customer}")
    m.define(Customer.new(region="north", number=1, name="c1"), Customer.new(region="east", number=1, name="e1"))
    m.con.execute("INSERT INTO vip (region, number, name, tier) VALUES ('north', 1, NULL, 4), ('south', 1, NULL, 2)")
    m.con.execute("INSERT INTO staff (region, number, name, desk) VALUES ('north', 1, NULL, 'd1'), ('south', 1, 's1', 'd2')")
    m.define(*[Order.new(id=i) for i in (100, 101)])
    yield m, {"Customer": Customer, "Vip": Vip, "Staff": Staff, "Order": Order, "favours": favours}
    m.con.close()


def _field(m, w):
    m.define(w["Order"].new(id=1, customer=w["Customer"].lookup(region="north", number=1)),
             w["Order"].new(id=2, customer=w["Customer"].lookup(region="south", number=1)))


def _bridge_field(m, w):
    m.define(w["Order"].new(id=1, favours=w["Customer"].lookup(region="south", number=1)))


def _queued_relationship_fact(m, w):
    m.define(w["favours"](w["Order"].lookup(id=100), w["Customer"].lookup(region="north", number=1)))
    m.define(w["favours"](w["Order"].lookup(id=101), w["Customer"].lookup(region="south", number=1)))


def _frame_field(m, w):
    f = m.data(pd.DataFrame({"id": [1, 2, 3], "region": ["north", "south", "east"], "number": [1, 1, 1]}))
    m.define(w["Order"].new(id=f.id, customer=w["Customer"].lookup(region=f.region, number=f.number)))


def _frame_relationship(m, w):
    f = m.data(pd.DataFrame({"id": [100, 101], "region": ["north", "south"], "number": [1, 1]}))
    m.define(w["favours"](w["Order"].lookup(id=f.id), w["Customer"].lookup(region=f.region, number=f.number)))


def _rule_head(m, w):
    o = w["Order"].ref()
    m.where(o.id == 100).define(o.customer(w["Customer"].lookup(region="north", number=1)))
    m.where(o.id == 101).define(o.favours(w["Customer"].lookup(region="south", number=1)))


ROADS = [_field, _bridge_field, _queued_relationship_fact, _frame_field, _frame_relationship, _rule_head]


def _rows(rows):
    return sorted((tuple(None if v is None or v is pd.NA or v != v else v for v in row) for row in rows), key=repr)


@pytest.mark.parametrize("road", ROADS, ids=[r.__name__.strip("_") for r in ROADS])
def test_lookup_of_a_key_stored_in_several_tables_links_the_one_entity(shop, road):
    m, w = shop
    road(m, w)
    o, c, c2 = w["Order"].ref(), w["Customer"].ref(), w["Customer"].ref()
    placed = m.where(o.customer == c).select(o.id, c.region, c.number, c.name)
    want = _rows(m.con.execute(
        f'SELECT o.id, k.region, k.number, k.name FROM "order" o JOIN {CUSTOMERS} k ON k.id = o.customer_id'
    ).fetchall())
    assert _rows(placed.to_df().itertuples(index=False)) == want
    favoured = m.where(w["favours"](o, c2)).select(o.id, c2.region, c2.number, c2.name)
    bridge = next(t for (t,) in m.con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel_%favours%'").fetchall())
    want_favoured = _rows(m.con.execute(
        f'SELECT b.source_id, k.region, k.number, k.name FROM "{bridge}" b JOIN {CUSTOMERS} k ON k.id = b.target_id'
    ).fetchall())
    assert _rows(favoured.to_df().itertuples(index=False)) == want_favoured
    # Each road wrote at least one link, and no link twice.
    written = m.con.execute(f'SELECT count(*) FROM "order" WHERE customer_id IS NOT NULL').fetchone()[0]
    links = m.con.execute(f'SELECT count(*), count(DISTINCT source_id) FROM "{bridge}"').fetchone()
    assert written + links[0] >= 1 and links[0] == links[1]


def test_property_fact_on_an_entity_stored_in_three_tables_is_read_back_through_every_variable(shop):
    m, w = shop
    C = w["Customer"]
    # Both subtypes' rows of north 1 hold a name of their own, which the write replaces.
    m.con.execute("UPDATE vip SET name = 'a' WHERE region = 'north'")
    m.con.execute("UPDATE staff SET name = 'b' WHERE region = 'north'")
    m.define(C.name(C.lookup(region="north", number=1), "renamed"), C.name(C.lookup(region="south", number=1), "s9"))
    m.flush_pending_rules()
    for concept, table in [("Customer", None), ("Vip", "vip"), ("Staff", "staff")]:
        x = w[concept].ref()
        held = "" if table is None else (
            f" WHERE EXISTS (SELECT 1 FROM {table} t WHERE t.region = k.region AND t.number = k.number)")
        want = _rows(m.con.execute(f"SELECT region, number, name FROM {CUSTOMERS} k{held}").fetchall())
        assert _rows(m.select(x.region, x.number, x.name).to_df().itertuples(index=False)) == want, concept
        assert ("north", 1, "renamed") in want and ("south", 1, "s9") in want


def test_lookup_by_a_value_two_entities_share_is_still_refused(shop):
    m, w = shop
    m.con.execute("UPDATE customer SET name = 's1' WHERE region = 'east'")  # south 1 is an 's1' too
    with pytest.raises(ValueError, match="several"):
        m.define(w["Order"].new(id=9, customer=w["Customer"].lookup(name="s1")))
    assert m.con.execute('SELECT count(*) FROM "order" WHERE id = 9').fetchone()[0] == 0


def test_a_qualified_end_names_the_most_specific_table_that_holds_the_entity(shop):
    m, w = shop

    m.con.execute("CREATE TABLE keeps (order_id BIGINT, who VARCHAR, PRIMARY KEY (order_id, who))")
    m.Relationship(f"{w['Order']} keeps {w['Customer']}", mapped_to=JoinTable("keeps", "order_id", "who", False, True))
    C = w["Customer"]
    m.define(w["Order"].new(id=1, keeps=C.lookup(region="east", number=1)),
             w["Order"].new(id=2, keeps=C.lookup(region="north", number=1)),
             w["Order"].new(id=3, keeps=C.lookup(region="south", number=1)))
    # Subtypes are read in name order, Vip after Staff: the VIP table is the most specific of each key it holds.
    want = m.con.execute(
        "SELECT o, CASE WHEN v.region IS NOT NULL THEN 'Vip:' WHEN s.region IS NOT NULL THEN 'Staff:' ELSE "
        "'Customer:' END || k.region || '_' || k.number FROM (VALUES (1, 'east'), (2, 'north'), (3, 'south')) "
        "AS k0(o, region) JOIN (SELECT region, number FROM customer UNION SELECT region, number FROM vip UNION "
        "SELECT region, number FROM staff) k ON k.region = k0.region "
        "LEFT JOIN vip v ON v.region = k.region AND v.number = k.number "
        "LEFT JOIN staff s ON s.region = k.region AND s.number = k.number ORDER BY o").fetchall()
    assert m.con.execute("SELECT order_id, who FROM keeps ORDER BY order_id").fetchall() == want
    assert want[0][1] == "Customer:east_1"
