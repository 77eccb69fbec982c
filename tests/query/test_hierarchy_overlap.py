"""A hierarchy of three tables with keys stored in one, two or all three of them, read by every query as one
entity per key: each column from the most specific table that holds a value, else from the concept's row.

Customers are keyed by (region, number) and have a name and a city; VIP customers (a tier) and staff (a desk)
are subtypes. Rows of the subtypes are written through ``m.con`` for keys the customer table holds and for keys
it does not, some of them without a name or a city. Orders are placed by customers of any of the tables, one by a customer none holds.
The oracle is hand SQL over the stored tables.
"""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

# One row per key of any of the three tables; no key has values in both subtypes' tables for one column.
CUSTOMERS = (
    "(SELECT k.region, k.number, k.region || '_' || k.number AS id, coalesce(s.name, v.name, c.name) AS name, "
    "coalesce(s.city, v.city, c.city) AS city, v.tier, s.desk FROM "
    "(SELECT region, number FROM customer UNION SELECT region, number FROM vip "
    "UNION SELECT region, number FROM staff) k "
    "LEFT JOIN customer c ON c.region = k.region AND c.number = k.number "
    "LEFT JOIN vip v ON v.region = k.region AND v.number = k.number "
    "LEFT JOIN staff s ON s.region = k.region AND s.number = k.number)"
)


def _shop():
    m = Model()
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {String:city}")
    Vip = m.Concept("Vip", extends=[Customer])
    m.Property(f"{Vip} has {Integer:tier}")
    Staff = m.Concept("Staff", extends=[Customer])
    m.Property(f"{Staff} has {String:desk}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} placed by {Customer:customer}")
    m.define(*[Customer.new(region="north", number=i, name="c%d" % i, city=city)
               for i, city in [(1, "oslo"), (2, None), (3, "rome"), (4, "oslo"), (5, "rome")]])
    m.define(Customer.new(region="east", number=1, name="e1"))
    # north 1 in all three tables, north 2 and 3 also VIP, north 4 also staff, south 1 VIP and staff,
    # south 2 VIP only (no name), west 1 staff only; north 5 and east 1 customers only.
    m.con.execute("INSERT INTO vip (region, number, name, city, tier) VALUES ('north', 1, NULL, NULL, 4), "
                  "('north', 2, 'gold', 'paris', 2), ('north', 3, NULL, NULL, 1), ('south', 1, 'v1', 'lima', 3), "
                  "('south', 2, NULL, 'lima', NULL)")
    m.con.execute("INSERT INTO staff (region, number, name, city, desk) VALUES ('north', 1, NULL, 'bonn', 'd1'), "
                  "('north', 4, 's4', NULL, 'd4'), ('south', 1, NULL, NULL, 'd9'), ('west', 1, 'w1', 'bonn', NULL)")
    # Orders written through SQL too, one of them of a customer no table holds.
    orders = ["north_1", "north_2", "north_2", "north_3", "north_5", "south_1", "south_2", "west_1", "east_1", "east_9"]
    m.con.execute('INSERT INTO "order" (id, customer_id) VALUES ' + ", ".join(
        "(%d, '%s')" % (oid, key) for oid, key in enumerate(orders)))
    return m, {"Customer": Customer, "Vip": Vip, "Staff": Staff, "Order": Order}


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    """One shop shared by the shapes that only read it."""
    m, w = _shop()
    yield m, w
    m.con.close()


@pytest.fixture
def own_shop(sovra_extension_path):
    m, w = _shop()
    yield m, w
    m.con.close()


def _every_customer(m, w):
    c = w["Customer"].ref()
    return m.select(c.region, c.number, c.name, c.city), f"SELECT region, number, name, city FROM {CUSTOMERS}"


def _one_key(region, number):
    def shape(m, w):
        c = w["Customer"].ref()
        return (m.where(c.region == region, c.number == number).select(c.name, c.city),
                f"SELECT name, city FROM {CUSTOMERS} WHERE region = '{region}' AND number = {number}")

    shape.__name__ = "_key_%s_%d" % (region, number)
    return shape


def _by_its_id(m, w):
    c = w["Customer"].ref()
    return m.where(c.id == "south_1").select(c.name, c.city), f"SELECT name, city FROM {CUSTOMERS} WHERE id = 'south_1'"


def _filter_on_a_merged_property(m, w):
    c = w["Customer"].ref()
    return m.where(c.city == "lima").select(c.region, c.number), f"SELECT region, number FROM {CUSTOMERS} WHERE city = 'lima'"


def _filter_on_a_range_of_names(m, w):
    c = w["Customer"].ref()
    return m.where(c.name >= "c3").select(c.name), f"SELECT name FROM {CUSTOMERS} WHERE name >= 'c3'"


def _count_per_city(m, w):
    c = w["Customer"].ref()
    return (m.select(c.city, agg.count(c).per(c.city).alias("n")),
            f"SELECT city, count(*) FROM {CUSTOMERS} GROUP BY city")


def _subtype_property_beside_the_merged_ones(m, w):
    c, v = w["Customer"].ref(), w["Vip"].ref()
    return (m.where(c == v, v.tier >= 2).select(c.number, c.name, c.city, v.tier),
            f"SELECT number, name, city, tier FROM {CUSTOMERS} WHERE tier >= 2")


# The VIP customers: the customers the VIP table holds, each with the one value the customer has, wherever
# it is stored (a VIP customer also in the staff table may keep its city there).
VIPS = (f"(SELECT k.region, k.number, k.name, k.city, k.tier FROM {CUSTOMERS} k "
        "WHERE EXISTS (SELECT 1 FROM vip v WHERE v.region = k.region AND v.number = k.number))")


def _inherited_properties_over_a_subtype(m, w):
    v = w["Vip"].ref()
    return (m.select(v.region, v.number, v.name, v.city, v.tier),
            f"SELECT region, number, name, city, tier FROM {VIPS}")


def _inherited_properties_over_the_other_subtype(m, w):
    s = w["Staff"].ref()
    return (m.select(s.region, s.number, s.name, s.city, s.desk),
            f"SELECT region, number, name, city, desk FROM {CUSTOMERS} k WHERE EXISTS "
            "(SELECT 1 FROM staff s WHERE s.region = k.region AND s.number = k.number)")


def _filter_over_a_subtype_on_an_inherited_property(m, w):
    v = w["Vip"].ref()
    return m.where(v.name >= "c").select(v.number, v.tier), f"SELECT number, tier FROM {VIPS} WHERE name >= 'c'"


def _orders_with_their_customer(m, w):
    o, c = w["Order"].ref(), w["Customer"].ref()
    return (m.where(o.customer == c).select(o.id, c.name, c.city),
            f'SELECT o.id, k.name, k.city FROM "order" o JOIN {CUSTOMERS} k ON o.customer_id = k.id')


def _orders_through_a_traversal_filter(m, w):
    o = w["Order"].ref()
    return (m.where(o.customer.city == "bonn").select(o.id),
            f'SELECT o.id FROM "order" o JOIN {CUSTOMERS} k ON o.customer_id = k.id WHERE k.city = \'bonn\'')


def _orders_per_customer_name(m, w):
    o, c = w["Order"].ref(), w["Customer"].ref()
    return (m.where(o.customer == c).select(c.name, agg.count(o).per(c.name).alias("n")),
            f'SELECT k.name, count(*) FROM "order" o JOIN {CUSTOMERS} k ON o.customer_id = k.id GROUP BY 1')


SHAPES = [_every_customer, _one_key("north", 1), _one_key("north", 2), _one_key("north", 3), _one_key("south", 2),
          _one_key("west", 1), _one_key("east", 1), _by_its_id, _filter_on_a_merged_property,
          _filter_on_a_range_of_names, _count_per_city, _subtype_property_beside_the_merged_ones,
          _inherited_properties_over_a_subtype, _inherited_properties_over_the_other_subtype,
          _filter_over_a_subtype_on_an_inherited_property,
          _orders_with_their_customer, _orders_through_a_traversal_filter, _orders_per_customer_name]


def _rows(rows):
    return sorted((tuple(None if v is None or v is pd.NA or v != v else v for v in row) for row in rows), key=repr)


@pytest.mark.parametrize("shape", SHAPES, ids=[s.__name__.strip("_") for s in SHAPES])
def test_keys_stored_in_several_tables_of_a_hierarchy_are_one_entity_each(shop, shape):
    m, w = shop
    query, sql = shape(m, w)
    want = _rows(m.con.execute(sql).fetchall())
    assert _rows(query.to_df().itertuples(index=False)) == want
    shown = query.to_sql()
    assert _rows(m.con.execute(shown).fetchall()) == want, shown


def test_orders_of_a_customer_stored_twice_are_each_read_once(own_shop):
    m, w = own_shop
    o, c = w["Order"].ref(), w["Customer"].ref()
    # The customer is read for its key alone: once every order's customer is stored, the join may go.
    query = m.where(o.customer == c).select(o.id)
    hand = f'SELECT o.id FROM "order" o JOIN {CUSTOMERS} k ON o.customer_id = k.id'
    for write in [None, "DELETE FROM \"order\" WHERE customer_id = 'east_9'",
                  "INSERT INTO staff (region, number, name) VALUES ('north', 2, 'n2')",
                  "INSERT INTO \"order\" (id, customer_id) VALUES (50, 'north_9')"]:
        if write:
            m.con.execute(write)
        want = _rows(m.con.execute(hand).fetchall())
        for _ in range(2):
            assert _rows(query.to_df().itertuples(index=False)) == want, write
        assert _rows(m.con.execute(query.to_sql()).fetchall()) == want, write


def test_an_entity_whose_subtype_rows_disagree_has_one_value_through_every_variable(own_shop):
    m, w = own_shop
    # north 1 is in all three tables and south 1 in both subtypes' tables; now both subtypes' rows hold a
    # name and a city of their own. Between two subtypes the later by name (Vip after Staff) holds the value.
    m.con.execute("UPDATE vip SET name = 'v-' || number, city = 'york' WHERE region IN ('north', 'south') AND number = 1")
    m.con.execute("UPDATE staff SET name = 's-' || number WHERE number = 1")
    merged = ("(SELECT k.region, k.number, coalesce(v.name, s.name, c.name) AS name, coalesce(v.city, s.city, c.city) "
              "AS city FROM (SELECT region, number FROM customer UNION SELECT region, number FROM vip UNION "
              "SELECT region, number FROM staff) k "
              "LEFT JOIN customer c ON c.region = k.region AND c.number = k.number "
              "LEFT JOIN vip v ON v.region = k.region AND v.number = k.number "
              "LEFT JOIN staff s ON s.region = k.region AND s.number = k.number)")
    for concept, table in [("Customer", None), ("Vip", "vip"), ("Staff", "staff")]:
        x = w[concept].ref()
        held = "" if table is None else (
            f" WHERE EXISTS (SELECT 1 FROM {table} t WHERE t.region = k.region AND t.number = k.number)")
        want = _rows(m.con.execute(f"SELECT region, number, name, city FROM {merged} k{held}").fetchall())
        query = m.select(x.region, x.number, x.name, x.city)
        assert _rows(query.to_df().itertuples(index=False)) == want, concept
        assert _rows(m.con.execute(query.to_sql()).fetchall()) == want, concept
        one = m.where(x.region == "south", x.number == 1).select(x.name, x.city)
        assert _rows(one.to_df().itertuples(index=False)) == [("v-1", "york")], concept
