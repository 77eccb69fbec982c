"""Join shapes against hand-written SQL on data that would expose an unsound rewrite: foreign keys that are
missing or point at no entity, entities of a subtype, one identity stored in two tables of a hierarchy, and
composite identities whose fields hold the separator and the escape character.

Covered: a foreign-key join whose target is read only for its key (removed when that is sound), existence
tests over a relationship, look-ups by the text of a composite identity and joins of two variables over one.
"""

import re
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String

CUSTOMERS = [("north", 1, "Ann"), ("north", 2, "Cy"), ("a_b", 1, "Und"), ("a\\b", 1, "Back"), ("a", 11, "Short")]
VIPS = [("south", 1, "Bob"), ("a", 1, "Tricky")]  # ("a", 1) and ("a_b"... ) render apart: a_1 vs a\_b_1


def _shop(variant):
    m = kd.Model(":memory:")
    Customer = m.Concept("Customer", identify_by={"region": String, "number": Integer})
    Vip = m.Concept("VipCustomer", extends=[Customer])
    Shop = m.Concept("Shop", identify_by={"code": String})
    Order = m.Concept("Order", identify_by={"id": Integer})
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} has {Float:total}")
    m.Property(f"{Order} placed by {Customer:customer}")
    m.Property(f"{Order} sold at {Shop:shop}", required=True)
    m.Property(f"{Product} has {Float:price}")
    contains = m.Relationship(f"{Order} contains {Product}", mapped_to=JoinTable("order_line", "order_id", "sku"))
    m.define(*[Customer.new(region=r, number=n, name=x) for r, n, x in CUSTOMERS])
    m.define(*[Vip.new(region=r, number=n, name=x) for r, n, x in VIPS])
    m.define(Shop.new(code="s1"), Shop.new(code="s2"))
    m.define(*[Product.new(sku=f"p{i}", price=p) for i, p in enumerate([5.0, 150.0, 80.0, 300.0])])
    buyers = [("north", 1), ("north", 1), ("south", 1), ("a_b", 1), ("a\\b", 1), ("a", 1), None, ("north", 2)]
    for i, buyer in enumerate(buyers):
        fields = {"id": i, "total": 10.0 * i, "shop": Shop.lookup(code="s1" if i % 3 else "s2")}
        if buyer:
            fields["customer"] = Customer.lookup(region=buyer[0], number=buyer[1])
        m.define(Order.new(**fields))
    for order, sku in [(0, "p0"), (0, "p1"), (1, "p0"), (2, "p3"), (3, "p2"), (5, "p1"), (5, "p3"), (7, "p0")]:
        m.define(contains(Order.lookup(id=order), Product.lookup(sku=sku)))
    if variant == "dangling":
        m.con.execute("INSERT INTO \"order\" (id, total, customer_id, shop_id) VALUES (90, 1.0, 'east_7', 's1')")
    if variant == "one identity in two tables":
        m.con.execute("INSERT INTO vipcustomer (region, number, name) VALUES ('north', 1, 'Ann again')")
    return m, {"Customer": Customer, "Vip": Vip, "Shop": Shop, "Order": Order, "Product": Product,
               "contains": contains}


VARIANTS = ["clean", "dangling", "one identity in two tables"]


@pytest.fixture(scope="module", params=VARIANTS)
def shop(request):
    m, s = _shop(request.param)
    yield request.param, m, s


# One entity per identity: a key stored in both tables is the subtype's entity, read once.
CUSTOMER_KEYS = ('SELECT id, region, number, name FROM vipcustomer UNION ALL SELECT id, region, number, name '
                 'FROM customer WHERE id NOT IN (SELECT id FROM vipcustomer)')


def _q_fk(m, s):
    o, c = s["Order"].ref(), s["Customer"].ref()
    return m.where(o.customer == c).select(o.id, o.total)


def _q_fk_call(m, s):
    o, c = s["Order"].ref(), s["Customer"].ref()
    return m.where(o.customer(c), o.total > 15).select(o.id)


def _q_fk_required(m, s):
    o, sh = s["Order"].ref(), s["Shop"].ref()
    return m.where(o.shop == sh).select(o.id)


def _q_fk_reads_parent(m, s):
    o, c = s["Order"].ref(), s["Customer"].ref()
    return m.where(o.customer == c, c.name == "Ann").select(o.id)


def _q_fk_to_subtype(m, s):
    o, v = s["Order"].ref(), s["Vip"].ref()
    return m.where(o.customer == v).select(o.id)


def _q_fk_and_lookup(m, s):
    o, c = s["Order"].ref(), s["Customer"].ref()
    return m.where(o.customer == c, c.id == "north_1").select(o.id)


def _q_not_exists(m, s):
    o, p = s["Order"].ref(), s["Product"].ref()
    return m.where(agg.not_exists(p).where(s["contains"](o, p), p.price > 100)).select(o.id)


def _q_exists(m, s):
    o, p = s["Order"].ref(), s["Product"].ref()
    return m.where(agg.exists(p).where(s["contains"](o, p), p.price > 100), o.total < 60).select(o.id)


def _q_key_join(m, s):
    c, v = s["Customer"].ref(), s["Vip"].ref()
    return m.where(c == v).select(c.name, v.name)


def _q_key_join_same(m, s):
    c, d = s["Customer"].ref(), s["Customer"].ref()
    return m.where(c == d, c.name != d.name).select(c.name, d.name)


def _q_lookup_by_fields(m, s):
    c = s["Customer"].ref()
    return m.where(c.region == "a", c.number == 1).select(c.name)


def _q_fields_only(m, s):
    c = s["Customer"].ref()
    return m.where(c.number < 2).select(c.name, c.region)


QUERIES = [
    ("composite identity looked up by its fields", _q_lookup_by_fields,
     f"SELECT name FROM ({CUSTOMER_KEYS}) WHERE region = 'a' AND number = 1"),
    ("fields of a concept with a subtype, no key", _q_fields_only,
     f"SELECT name, region FROM ({CUSTOMER_KEYS}) WHERE number < 2"),
    ("fk to a concept with a subtype, key only", _q_fk,
     f'SELECT o.id, o.total FROM "order" o JOIN ({CUSTOMER_KEYS}) c ON o.customer_id = c.id'),
    ("fk as a call", _q_fk_call,
     f'SELECT o.id FROM "order" o JOIN ({CUSTOMER_KEYS}) c ON o.customer_id = c.id WHERE o.total > 15'),
    ("required fk", _q_fk_required, 'SELECT o.id FROM "order" o JOIN shop s ON o.shop_id = s.code'),
    ("fk whose target is read", _q_fk_reads_parent,
     f'SELECT o.id FROM "order" o JOIN ({CUSTOMER_KEYS}) c ON o.customer_id = c.id WHERE c.name = \'Ann\''),
    ("fk to the subtype only", _q_fk_to_subtype,
     'SELECT o.id FROM "order" o JOIN vipcustomer v ON o.customer_id = v.id'),
    ("fk and a look-up of the target", _q_fk_and_lookup,
     f'SELECT o.id FROM "order" o JOIN ({CUSTOMER_KEYS}) c ON o.customer_id = c.id WHERE c.id = \'north_1\''),
    ("nested negation over a bridge", _q_not_exists,
     'SELECT o.id FROM "order" o WHERE NOT EXISTS (SELECT 1 FROM order_line l JOIN product p ON p.sku = l.sku '
     'WHERE l.order_id = o.id AND p.price > 100)'),
    ("existence over a bridge", _q_exists,
     'SELECT o.id FROM "order" o WHERE o.total < 60 AND EXISTS (SELECT 1 FROM order_line l JOIN product p '
     'ON p.sku = l.sku WHERE l.order_id = o.id AND p.price > 100)'),
    ("composite identities joined", _q_key_join,
     f'SELECT c.name, v.name FROM ({CUSTOMER_KEYS}) c JOIN vipcustomer v ON c.id = v.id'),
    ("composite identities joined in one hierarchy", _q_key_join_same,
     f'SELECT c.name, d.name FROM ({CUSTOMER_KEYS}) c JOIN ({CUSTOMER_KEYS}) d ON c.id = d.id '
     'WHERE c.name <> d.name'),
]


def _sorted(rows):
    return sorted((tuple(None if v != v else v for v in row) for row in rows), key=repr)


@pytest.mark.parametrize("name,build,sql", QUERIES, ids=[q[0] for q in QUERIES])
def test_join_shapes_answer_as_hand_sql(shop, name, build, sql):
    _, m, s = shop
    got = _sorted(build(m, s).to_df().itertuples(index=False))
    assert got == _sorted(m.con.execute(sql).fetchall())


# Texts of a composite identity: the fields joined by '_', with '\' doubled and '_' written '\_'.
LOOKUPS = ["north_1", "a\\_b_1", "a\\\\b_1", "a_1", "a_11", "south_1", "a_b_1", "north_01", "north_x", "north",
           "north_1_1", "a\\b_1", "", "north_1\\"]


@pytest.mark.parametrize("text", LOOKUPS)
def test_lookup_by_composite_identity_text(shop, text):
    _, m, s = shop
    c = s["Customer"].ref()
    got = _sorted(m.where(c.id == text).select(c.name, c.region, c.number).to_df().itertuples(index=False))
    want = m.con.execute(f"SELECT name, region, number FROM ({CUSTOMER_KEYS}) WHERE id = ?", [text]).fetchall()
    assert got == _sorted(want)


def _rests_on_a_key(m, query):
    """True when a compile of ``query`` (its cached plan dropped first) removes a join on a key check: the
    compile rests on the rows, and its text reads none of the tables the removed variable ranges over (a
    compile that reads the customers' tables rests on the rows too: whether they hold a key twice)."""
    def count():
        return m.con.execute("SELECT sovra_asserted_key_compile_count()").fetchone()[0]

    m._plan_cache.clear()
    before = count()
    query.to_df()
    rested = count() > before
    return rested and re.search(r'"(customer|vipcustomer|shop)"', query.to_sql()) is None


@pytest.mark.parametrize("build,removable", [(_q_fk, "clean"), (_q_fk_call, "clean"), (_q_fk_required, "all"),
                                             (_q_fk_and_lookup, "clean"), (_q_fk_reads_parent, "none")])
def test_join_removal_fires_exactly_where_the_key_holds(shop, build, removable):
    variant, m, s = shop
    # An identity stored in the customer and the VIP table is still one customer row (the tables are read
    # one row per key): only a dangling key keeps the join.
    expected = removable == "all" or (removable == "clean" and variant != "dangling")
    assert _rests_on_a_key(m, build(m, s)) is expected


def test_no_removal_while_asserted_keys_are_switched_off():
    m, s = _shop("clean")
    m.con.execute("SET sovra_no_asserted_key_elimination=true")
    try:
        assert not _rests_on_a_key(m, _q_fk(m, s))
    finally:
        m.con.execute("SET sovra_no_asserted_key_elimination=false")
    assert _rests_on_a_key(m, _q_fk(m, s))
    # A later write that leaves a key dangling is seen by the next compile.
    m.con.execute("INSERT INTO \"order\" (id, total, customer_id, shop_id) VALUES (91, 1.0, 'west_3', 's1')")
    q = _q_fk(m, s)
    assert not _rests_on_a_key(m, q)
    assert 91 not in set(q.to_df()["id"])


# Writes that break a key a removed join rested on, each seen by the next compile although the
# key's check was kept from the one before.
KEY_BREAKING_WRITES = [
    ("dangling insert", lambda con: con.execute(
        "INSERT INTO \"order\" (id, total, customer_id, shop_id) VALUES (92, 1.0, 'east_9', 's1')")),
    ("dangling update", lambda con: con.execute("UPDATE \"order\" SET customer_id = 'east_9' WHERE id = 3")),
    ("target deleted", lambda con: con.execute("DELETE FROM vipcustomer WHERE region = 'south'")),
    ("through a cursor", lambda con: con.cursor().execute("UPDATE \"order\" SET customer_id = 'x_1' WHERE id = 0")),
    ("in a committed transaction", lambda con: [con.execute(t) for t in (
        "BEGIN TRANSACTION", "UPDATE \"order\" SET customer_id = 'x_1' WHERE id = 0", "COMMIT")]),
]


@pytest.mark.parametrize("write", [w[1] for w in KEY_BREAKING_WRITES], ids=[w[0] for w in KEY_BREAKING_WRITES])
def test_a_kept_key_check_does_not_outlive_a_write_that_breaks_the_key(write):
    m, s = _shop("clean")
    hand = f'SELECT o.id, o.total FROM "order" o JOIN ({CUSTOMER_KEYS}) c ON o.customer_id = c.id'
    kept = _q_fk(m, s)
    for query in (kept, _q_fk(m, s), kept):
        assert _rests_on_a_key(m, query)
        for _ in range(3):  # the plan is cached: later runs take its compiled text
            assert _sorted(query.to_df().itertuples(index=False)) == _sorted(m.con.execute(hand).fetchall())
    write(m.con)
    for query in (kept, _q_fk(m, s)):
        for _ in range(3):
            assert _sorted(query.to_df().itertuples(index=False)) == _sorted(m.con.execute(hand).fetchall())
        assert not _rests_on_a_key(m, query)


def test_a_write_that_stores_an_identity_twice_keeps_the_removal_and_each_order_once():
    m, s = _shop("clean")
    hand = f'SELECT o.id, o.total FROM "order" o JOIN ({CUSTOMER_KEYS}) c ON o.customer_id = c.id'
    kept = _q_fk(m, s)
    assert _rests_on_a_key(m, kept)
    m.con.execute("INSERT INTO vipcustomer (region, number, name) VALUES ('north', 2, 'Cy again')")
    for query in (kept, _q_fk(m, s)):
        for _ in range(3):
            assert _sorted(query.to_df().itertuples(index=False)) == _sorted(m.con.execute(hand).fetchall())
        assert _rests_on_a_key(m, query)
    # A dangling key written next is seen by the next compile.
    m.con.execute("INSERT INTO \"order\" (id, total, customer_id, shop_id) VALUES (93, 1.0, 'east_9', 's1')")
    for query in (kept, _q_fk(m, s)):
        assert _sorted(query.to_df().itertuples(index=False)) == _sorted(m.con.execute(hand).fetchall())
        assert not _rests_on_a_key(m, query)


def test_key_checks_are_kept_between_compiles_and_forgotten_after_writes():
    m, s = _shop("clean")
    raw = m.con.raw_connection
    o, c = s["Order"].ref(), s["Customer"].ref()
    kept = m.where(o.customer == c).select(o.id)
    kept.to_df()
    # Kept: a later compile over the same key rests on the check again.
    assert _rests_on_a_key(m, m.where(o.customer == c).select(o.total))
    # Any statement through the model's connection that may write makes the extension forget it.
    m.con.execute("UPDATE \"order\" SET total = total WHERE id = 1")
    m.con.execute("INSERT INTO \"order\" (id, total, customer_id, shop_id) VALUES (93, 1.0, 'east_9', 's1')")
    assert not _rests_on_a_key(m, m.where(o.customer == c).select(o.total))
    assert 93 not in set(kept.to_df()["id"])
    # So does a write behind the package's back: a dangling key written on the raw connection.
    m.con.execute("DELETE FROM \"order\" WHERE id = 93")
    kept.to_df()
    assert _rests_on_a_key(m, m.where(o.customer == c).select(o.total))
    raw.execute("INSERT INTO \"order\" (id, total, customer_id, shop_id) VALUES (94, 1.0, 'east_9', 's1')")
    assert not _rests_on_a_key(m, m.where(o.customer == c).select(o.total))
    assert 94 not in set(kept.to_df()["id"])

