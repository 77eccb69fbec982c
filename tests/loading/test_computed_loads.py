"""What each shape of a bodiless define() of facts does: committed before it returns, or queued as the
README says, or refused by define() itself, never failing at a later statement.

Values may be arithmetic or function calls over a frame's or a table's columns (evaluated by define()),
look-ups by such values, nested creations and relationship values. The oracle is pandas over the same
frames, and the rows are read with plain SQL on a cursor of DuckDB's own connection.
"""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String
import kelvo_duckdb.std.strings as strings

ORDERS = pd.DataFrame({"oid": [10, 11, 12, 13], "total": [1.5, 2.5, 3.5, 4.5], "cust": [0, 1, 2, 0],
                       "name": ["ann", "bob", "cy", "di"]})
LEGS = pd.DataFrame({"a": [0, 1, 2], "km": [1.0, 2.0, 3.5], "who": ["x", "y", "z"]})


class World:
    def __init__(self, path=None):
        m = self.m = Model(db_path=path) if path else Model()
        self.Person = m.Concept("Person", identify_by={"id": Integer})
        m.Property(f"{self.Person} has {String:name}")
        self.Order = m.Concept("Order", identify_by={"oid": Integer})
        m.Property(f"{self.Order} has {Float:total}")
        m.Property(f"{self.Order} placed by {self.Person:customer}")
        self.Town = m.Concept("Town", identify_by={"id": Integer})
        self.road = m.Relationship(f"{self.Town} road to {self.Town:dest} at {Float:km}")
        self.knows = m.Relationship(f"{self.Person} knows {self.Person:friend}")
        m.define(*[self.Person.new(id=i, name="p%d" % i) for i in range(4)])
        m.define(*[self.Town.new(id=i) for i in range(4)])
        self.f = m.data(ORDERS)
        self.legs = m.data(LEGS)
        m.con.execute("CREATE TABLE raw_orders AS SELECT * FROM ORDERS")

    def rows(self, sql):
        """Rows read on a cursor of DuckDB's own connection, past the model's wrapper."""
        return sorted(tuple(r) for r in self.m.con.raw_connection.cursor().execute(sql).fetchall())


ORDER_ROWS = 'SELECT oid, total, customer_id FROM "order"'
PERSON_ROWS = "SELECT id, name FROM person WHERE id >= 4"
ROAD_ROWS = "SELECT source_id, target_id, km FROM rel_town_dest_town"
KNOWS_ROWS = "SELECT source_id, target_id FROM rel_person_friend_person"


def _orders(oid, total, cust):
    return sorted((int(o), None if pd.isna(t) else float(t), None if pd.isna(c) else int(c))
                  for o, t, c in zip(oid, total, cust))


def _none(n):
    return [None] * n


o = ORDERS
# name: (the facts, whether define() leaves them queued (the README's bodiless relationship facts over
# plain values and look-ups), the table read, its rows worked out with pandas)
SHAPES = {
    "frame arithmetic": (
        lambda w: [w.Order.new(oid=w.f.oid, total=w.f.total * 2)], False,
        ORDER_ROWS, _orders(o.oid, o.total * 2, _none(4))),
    "arithmetic key and function": (
        lambda w: [w.Person.new(id=w.f.oid + 100, name=strings.upper(w.f.name))], False,
        PERSON_ROWS, sorted(zip(o.oid + 100, o.name.str.upper()))),
    "look-up by arithmetic": (
        lambda w: [w.Order.new(oid=w.f.oid, total=w.f.total, customer=w.Person.lookup(id=w.f.cust + 1))], False,
        ORDER_ROWS, _orders(o.oid, o.total, o.cust + 1)),
    "look-up and arithmetic": (
        lambda w: [w.Order.new(oid=w.f.oid, total=w.f.total - 1, customer=w.Person.lookup(id=w.f.cust))], False,
        ORDER_ROWS, _orders(o.oid, o.total - 1, o.cust)),
    "nested creation with a function": (
        lambda w: [w.Order.new(oid=w.f.oid, customer=w.Person.new(id=w.f.oid * 10, name=strings.upper(w.f.name)))],
        False, ORDER_ROWS, _orders(o.oid, _none(4), o.oid * 10)),
    "relationship to a nested creation": (
        lambda w: [w.knows(w.Person.lookup(id=w.legs.a), w.Person.new(id=w.legs.a + 100, name=w.legs.who))], False,
        KNOWS_ROWS, sorted(zip(LEGS.a, LEGS.a + 100))),
    "inline bridge by arithmetic": (
        lambda w: [w.Person.new(id=w.legs.a * 2 + 10, friend=w.Person.lookup(id=w.legs.a + 1))], False,
        KNOWS_ROWS, sorted(zip(LEGS.a * 2 + 10, LEGS.a + 1))),
    "plain values and a function of them": (
        lambda w: [w.Person.new(id=7, name=strings.upper("abc"))], False, PERSON_ROWS, [(7, "ABC")]),
    "property fact of a looked-up entity": (
        lambda w: [w.Person.lookup(id=w.legs.a + 1).name(strings.upper(w.legs.who))], False,
        "SELECT id, name FROM person WHERE id > 0", sorted(zip(LEGS.a + 1, LEGS.who.str.upper()))),
    "relationship value computed": (
        lambda w: [w.road(w.Town.lookup(id=w.legs.a), w.Town.lookup(id=w.legs.a + 1), w.legs.km * 2)], False,
        ROAD_ROWS, sorted(zip(LEGS.a, LEGS.a + 1, LEGS.km * 2))),
    "relationship look-up by arithmetic": (
        lambda w: [w.knows(w.Person.lookup(id=w.f.cust), w.Person.lookup(id=3 - w.f.cust))], False,
        KNOWS_ROWS, sorted(set(zip(o.cust, 3 - o.cust)))),
    "a DuckDB table with arithmetic": (
        lambda w: [(lambda t: w.Order.new(oid=t.oid, total=t.total + 0.5, customer=w.Person.lookup(id=t.cust)))(
            w.m.Table("raw_orders"))], False,
        ORDER_ROWS, _orders(o.oid, o.total + 0.5, o.cust)),
    "a DuckDB relation with arithmetic": (
        lambda w: [(lambda r: w.Order.new(oid=r.oid, total=r.total * 3))(
            w.m.data(w.m.con.raw_connection.sql("SELECT oid, total FROM raw_orders WHERE cust = 0")))], False,
        ORDER_ROWS, _orders(o.oid[o.cust == 0], o.total[o.cust == 0] * 3, _none(2))),
    "literal entities with look-ups": (
        lambda w: [w.Order.new(oid=int(i), total=float(t), customer=w.Person.lookup(id=int(c)))
                   for i, t, c in zip(o.oid, o.total, o.cust)], False,
        ORDER_ROWS, _orders(o.oid, o.total, o.cust)),
    "literal relationship facts": (
        lambda w: [w.road(w.Town.lookup(id=1), w.Town.lookup(id=2), 3.0),
                   w.knows(w.Person.lookup(id=0), w.Person.lookup(id=1))], True,
        ROAD_ROWS, [(1, 2, 3.0)]),
}


@pytest.mark.parametrize("make, queued, sql, expected", SHAPES.values(), ids=list(SHAPES))
def test_every_load_shape_commits_at_define_or_waits_as_documented(make, queued, sql, expected):
    w = World()
    assert w.m.define(*make(w)) is w.m or queued
    assert bool(w.m._pending_rules) is queued
    assert w.rows(sql) == ([] if queued else expected)
    # A statement writes what waits; nothing fails.
    assert w.m.con.execute("SELECT count(*) FROM person").fetchone()[0] >= 4
    assert w.rows(sql) == expected and not w.m._pending_rules


def test_the_user_objects_are_left_as_they_were_and_a_second_load_reads_them_again():
    w = World()
    creation = w.Order.new(oid=w.f.oid, total=w.f.total * 2, customer=w.Person.lookup(id=w.f.cust + 1))
    fields = dict(creation._properties)
    w.m.define(creation)
    assert creation._properties == fields
    w.m.con.execute('DELETE FROM "order"')
    w.m.define(creation)
    assert w.rows(ORDER_ROWS) == _orders(o.oid, o.total * 2, o.cust + 1)


def test_a_repeated_computed_key_keeps_the_first_row_of_the_frame():
    w = World()
    f = w.m.data(pd.DataFrame({"k": [5, 6, 5, 7, 6], "v": [1.0, 2.0, 3.0, 4.0, 5.0]}))
    w.m.define(w.Order.new(oid=f.k * 2, total=f.v + 0.5))
    assert w.rows("SELECT oid, total FROM \"order\"") == [(10, 1.5), (12, 2.5), (14, 4.5)]


# name: (the facts, a text the refusal holds)
REFUSED = {
    "a property of the model's entities": (
        lambda w: [w.Order.new(oid=w.f.oid, total=w.Person.id + 1)], r"reads the entities of Person.*m\.where\("),
    "two frames": (
        lambda w: [w.Order.new(oid=w.f.oid, total=w.f.total + w.m.data(pd.DataFrame({"x": [1.0]})).x)],
        "two frames or tables"),
    "a look-up by two frames": (
        lambda w: [w.Order.new(oid=w.f.oid, customer=w.Person.lookup(
            id=w.m.data(pd.DataFrame({"x": [1]})).x + 1))], "two frames or tables"),
    "two frames, a plain column of each": (
        lambda w: [w.Order.new(oid=w.f.oid, total=w.m.data(pd.DataFrame({"x": [1.0]})).x)], "two frames or tables"),
    "two frames with the same columns": (
        lambda w: [w.Order.new(oid=w.f.oid, total=w.m.data(ORDERS.assign(oid=ORDERS.oid + 100)).total)],
        "two frames or tables"),
    "a look-up by a plain column of another frame": (
        lambda w: [w.Order.new(oid=w.f.oid, customer=w.Person.lookup(id=w.m.data(pd.DataFrame({"x": [1]})).x))],
        "two frames or tables"),
    "relationship ends from two frames": (
        lambda w: [w.road(w.Town.lookup(id=w.legs.a), w.Town.lookup(id=w.m.data(pd.DataFrame({"x": [1]})).x),
                          w.legs.km)], "two frames or tables|2 different DataFrames"),
    "an expression DuckDB refuses": (
        lambda w: [w.Order.new(oid=w.f.oid, total=strings.upper(w.f.total) * 2)], "could not evaluate"),
    "a computed value that does not fit its column": (
        lambda w: [w.Person.new(id=w.f.total * 1, name=w.f.name)], "rounded, cut or refused"),
    "a queued fact's wrong-typed value": (
        lambda w: [w.road(w.Town.lookup(id=1), w.Town.lookup(id=2), "abc")], "Float"),
    "a queued fact with a value read from the model": (
        lambda w: [w.road(w.Town.lookup(id=1), w.Town.lookup(id=2), w.Town.id * 2)], r"reads the entities of Town"),
}


@pytest.mark.parametrize("make, message", REFUSED.values(), ids=list(REFUSED))
def test_define_refuses_what_a_load_cannot_write_and_every_later_statement_runs(make, message):
    w = World()
    before = {sql: w.rows(sql) for sql in (ORDER_ROWS, "SELECT id, name FROM person", ROAD_ROWS)}
    with pytest.raises((ValueError, TypeError), match=message):
        w.m.define(*make(w))
    assert not w.m._pending_rules
    assert {sql: w.rows(sql) for sql in before} == before
    # Loads, queries and plain statements go on.
    w.m.define(w.Order.new(oid=w.f.oid, total=w.f.total + 1))
    p = w.Person.ref()
    assert sorted(w.m.select(p.id).to_df()["id"].tolist()) == [0, 1, 2, 3]
    assert w.rows('SELECT oid, total FROM "order"') == sorted(zip(o.oid, o.total + 1))


def test_define_then_where_is_a_rule_over_the_frame_and_a_later_load_commits():
    w = World()
    f = w.f
    stated = w.m.define(w.Order.new(oid=f.oid, total=f.total * 2)).where(f.total > 2)
    assert stated is w.m
    assert not w.m._pending_rules and len(w.m.datalog_rules) == 1
    oo = w.Order.ref()
    got = sorted(map(tuple, w.m.select(oo.oid, oo.total).to_df().values.tolist()))
    kept = o[o.total > 2]
    assert got == sorted(zip(kept.oid, kept.total * 2))
    # The chained form of a relationship head over references is a rule too.
    a, b = w.Person.ref(), w.Person.ref()
    w.m.define(w.knows(a, b)).where(a.id + 1 == b.id)
    x, y = w.Person.ref(), w.Person.ref()
    pairs = sorted(map(tuple, w.m.where(w.knows(x, y)).select(x.id, y.id).to_df().values.tolist()))
    assert pairs == [(0, 1), (1, 2), (2, 3)]


def test_a_computed_load_is_in_the_file_for_plain_duckdb(tmp_path):
    path = str(tmp_path / "computed.duckdb")
    w = World(path)
    w.m.define(w.Order.new(oid=w.f.oid, total=w.f.total * 2, customer=w.Person.lookup(id=w.f.cust + 1)))
    w.m.close()
    con = duckdb.connect(path)
    assert sorted(con.execute(ORDER_ROWS).fetchall()) == _orders(o.oid, o.total * 2, o.cust + 1)
    # Nothing of the evaluation stays in the file.
    names = [r[0] for r in con.execute("SELECT table_name FROM duckdb_tables() UNION ALL "
                                       "SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall()]
    assert not [n for n in names if "sovra_computed" in n or "sovra_value" in n]
    con.close()


def test_computed_decimals_and_large_integers_are_stored_exactly():
    import decimal

    import pyarrow as pa

    from kelvo_duckdb.types import Number

    m = Model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {Number.size(15, 2):price}")
    m.Property(f"{Item} has {Integer:big}")
    prices = [decimal.Decimal("0.10"), decimal.Decimal("1234567890123.45"), None]
    bigs = [2 ** 62, None, 5]
    f = m.data(pa.table({"id": [1, 2, 3], "price": pa.array(prices, pa.decimal128(15, 2)),
                         "big": pa.array(bigs, pa.int64())}))
    m.define(Item.new(id=f.id, price=f.price * 3, big=f.big + 1))
    expected = [(i, None if p is None else p * 3, None if b is None else b + 1)
                for i, p, b in zip([1, 2, 3], prices, bigs)]
    assert m.con.raw_connection.cursor().execute("SELECT id, price, big FROM item ORDER BY id").fetchall() == expected
