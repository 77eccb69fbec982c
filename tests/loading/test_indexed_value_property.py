"""A value property with index roles holds one value per entity and combination of index values.

``{A} on {Integer:day} has {Float:price}`` gives each A a price per day. Every load road (a literal fact in
the dotted and the direct call form, a frame of facts, a write through ``m.con``) writes the table that holds
the prices, and every query form reads them back; the answers are checked against hand SQL over that table.
"""

import types

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model

BRIDGE = "rel_a_price"


@pytest.fixture
def shop(sovra_extension_path):
    m = Model()
    A = m.Concept("A", identify_by={"id": Integer})
    price = m.Property(f"{A} on {Integer:day} has {Float:price}")
    m.define(*[A.new(id=i) for i in range(4)])
    yield types.SimpleNamespace(m=m, A=A, price=price)
    m.con.close()


def _stored(shop):
    return sorted(shop.m.con.execute("SELECT source_id, day, price FROM " + BRIDGE).fetchall())


def _rows(frame):
    return sorted(tuple(v.item() if hasattr(v, "item") else v for v in row) for row in frame.itertuples(index=False))


def test_storage_is_keyed_by_the_entity_and_the_index(shop):
    columns = shop.m.con.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? ORDER BY ordinal_position",
        [BRIDGE],
    ).fetchall()
    assert columns == [("source_id", "BIGINT"), ("day", "BIGINT"), ("price", "DOUBLE")]
    # The concept's own table gets no column that could hold only one price per entity.
    own = [r[0] for r in shop.m.con.execute("SELECT column_name FROM information_schema.columns WHERE table_name = 'a'").fetchall()]
    assert own == ["id"]


# name: facts to load (given the fixture's namespace), the rows (source_id, day, price) they store.
LOADS = {
    "dotted call on a lookup": (lambda w: [w.A.lookup(id=0).price(1, 2.5)], [(0, 1, 2.5)]),
    "direct call through the concept": (lambda w: [w.A.price(w.A.lookup(id=1), 2, 3.5)], [(1, 2, 3.5)]),
    "two days of one entity": (
        lambda w: [w.A.lookup(id=2).price(1, 1.0), w.A.lookup(id=2).price(2, 2.0)],
        [(2, 1, 1.0), (2, 2, 2.0)],
    ),
    "a frame of facts": (
        lambda w: (lambda df: [w.A.lookup(id=df.id).price(df.day, df.price)])(
            pd.DataFrame({"id": [2, 2, 3], "day": [1, 2, 7], "price": [1.0, 2.0, 3.0]})
        ),
        [(2, 1, 1.0), (2, 2, 2.0), (3, 7, 3.0)],
    ),
}


@pytest.mark.parametrize("case", LOADS)
def test_load_roads_write_one_row_per_entity_and_day(shop, case):
    facts, want = LOADS[case]
    shop.m.define(*facts(shop))
    assert _stored(shop) == want


def test_a_later_value_for_the_same_day_replaces_the_earlier(shop):
    shop.m.define(shop.A.lookup(id=0).price(1, 2.5))
    shop.m.define(shop.A.lookup(id=0).price(1, 4.0), shop.A.lookup(id=0).price(2, 5.0))
    assert _stored(shop) == [(0, 1, 4.0), (0, 2, 5.0)]


PRICES = [(0, 1, 2.5), (1, 2, 3.5), (2, 1, 1.0), (2, 2, 2.0), (3, 7, 3.0)]

# name: (query over fresh variables a (A), d (Integer), x (Float), hand SQL over the table {p}).
QUERIES = {
    "direct form, day and price read": (
        lambda w, a, d, x: w.m.where(w.A.price(a, d, x)).select(a.id, d, x),
        "SELECT source_id, day, price FROM {p}",
    ),
    "dotted form, day and price read": (
        lambda w, a, d, x: w.m.where(a.price(d, x)).select(a.id, d, x),
        "SELECT source_id, day, price FROM {p}",
    ),
    "a filter on the day": (
        lambda w, a, d, x: w.m.where(a.price(d, x), d >= 2).select(a.id, x),
        "SELECT source_id, price FROM {p} WHERE day >= 2",
    ),
    "the day equated after the call": (
        lambda w, a, d, x: w.m.where(a.price(d, x), d == 1).select(a.id, x),
        "SELECT source_id, price FROM {p} WHERE day = 1",
    ),
    "the day equated before the call": (
        lambda w, a, d, x: w.m.where(d == 1, a.price(d, x)).select(a.id, x),
        "SELECT source_id, price FROM {p} WHERE day = 1",
    ),
    "a constant day": (
        lambda w, a, d, x: w.m.where(a.price(2, x)).select(a.id, x),
        "SELECT source_id, price FROM {p} WHERE day = 2",
    ),
    "a constant price, the day read": (
        lambda w, a, d, x: w.m.where(w.A.price(a, d, 1.0)).select(a.id, d),
        "SELECT source_id, day FROM {p} WHERE price = 1.0",
    ),
    "the price compared with the day": (
        lambda w, a, d, x: w.m.where(a.price(d, x), x > d).select(a.id, d),
        "SELECT source_id, day FROM {p} WHERE price > day",
    ),
}


@pytest.mark.parametrize("case", QUERIES)
def test_queries_read_the_prices_per_day(shop, case):
    shop.m.define(*[shop.A.lookup(id=s).price(d, v) for s, d, v in PRICES])
    # A price written from outside the wrapper: every query reads it too.
    shop.m.con.execute("INSERT INTO " + BRIDGE + " VALUES (3, 8, 4.5)")
    build, sql = QUERIES[case]
    want = sorted(shop.m.con.execute(sql.format(p=BRIDGE)).fetchall())
    assert want, "the case's data must give rows"
    a, d, x = shop.A.ref(), Integer.ref(), Float.ref()
    assert _rows(build(shop, a, d, x).to_df()) == want
