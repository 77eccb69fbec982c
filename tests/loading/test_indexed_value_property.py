"""A value property with index roles holds one value per entity and combination of index values.

``{A} on {Integer:day} has {Float:price}`` gives each A a price per day. Every load road (a literal fact in
the dotted and the direct call form, a frame of facts, a write through ``m.con``) writes the table that holds
the prices, and every query form reads them back; the answers are checked against hand SQL over that table.
"""

import types

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, aggregates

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
    "direct call of the property itself": (lambda w: [w.price(w.A.lookup(id=1), 2, 3.5)], [(1, 2, 3.5)]),
    "a frame of facts through the property itself": (
        lambda w: (lambda df: [w.price(w.A.lookup(id=df.id), df.day, df.price)])(
            pd.DataFrame({"id": [0, 3], "day": [4, 5], "price": [0.5, 1.5]})
        ),
        [(0, 4, 0.5), (3, 5, 1.5)],
    ),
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
    "the property itself called with its owner": (
        lambda w, a, d, x: w.m.where(w.price(a, d, x)).select(a.id, d, x),
        "SELECT source_id, day, price FROM {p}",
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


# The prices read inside a negation, an arm of |, or an aggregate's own filters: the day and the price are
# that scope's own. name: (value of the entity a per entity, over fresh d (Integer), x (Float); hand SQL of
# it for the entity a over the table p; NULL where there is none).
SCOPED = {
    "no price from the second day": (
        lambda w, a, d, x: w.not_(a.price(d, x), d >= 2),
        "NOT EXISTS (SELECT 1 FROM {p} p WHERE p.source_id = a.id AND p.day >= 2)",
    ),
    "no price above 2.5 from the second day": (
        lambda w, a, d, x: w.not_(a.price(d, x), d >= 2, x > 2.5),
        "NOT EXISTS (SELECT 1 FROM {p} p WHERE p.source_id = a.id AND p.day >= 2 AND p.price > 2.5)",
    ),
    "a price from day 7, or the first entity": (
        lambda w, a, d, x: (a.price(d, x) & (d >= 7)) | (a.id == 0),
        "a.id = 0 OR EXISTS (SELECT 1 FROM {p} p WHERE p.source_id = a.id AND p.day >= 7)",
    ),
}

AGGREGATED = {
    "prices from the second day summed": (
        lambda w, a, d, x: aggregates.sum(x).where(a.price(d, x), d >= 2).per(a),
        "(SELECT sum(price) FROM {p} p WHERE p.source_id = a.id AND p.day >= 2)",
    ),
    "days counted": (
        lambda w, a, d, x: aggregates.count(d).where(a.price(d, x)).per(a),
        "(SELECT count(*) FROM {p} p WHERE p.source_id = a.id)",
    ),
}


def _hand(shop, sql):
    rows = shop.m.con.execute(sql.format(p=BRIDGE, a=shop.A.table_name)).fetchall()
    return sorted(tuple(None if v != v else v for v in row) for row in rows)


def _plain(frame):
    frame = frame.astype(object).where(frame.notna(), None)
    return sorted(tuple(v.item() if hasattr(v, "item") else v for v in row) for row in frame.itertuples(index=False))


@pytest.fixture
def priced(shop):
    from kelvo_duckdb import not_

    shop.not_ = not_
    shop.m.define(*[shop.A.lookup(id=s).price(d, v) for s, d, v in PRICES])
    return shop


@pytest.mark.parametrize("case", SCOPED)
def test_prices_read_in_a_scope_of_their_own(priced, case):
    build, cond = SCOPED[case]
    want = _hand(priced, "SELECT id FROM {a} AS a WHERE " + cond)
    assert 0 < len(want) < 4, "the case's data must keep some entities and drop others"
    a, d, x = priced.A.ref(), Integer.ref(), Float.ref()
    assert _plain(priced.m.where(a, build(priced, a, d, x)).select(a.id).to_df()) == want
    # The same body as a rule's, then a price written from outside the wrapper.
    flagged = priced.m.Relationship(f"{priced.A} is flagged")
    a, d, x = priced.A.ref(), Integer.ref(), Float.ref()
    priced.m.where(a, build(priced, a, d, x)).define(flagged(a))
    s = priced.A.ref()
    query = priced.m.where(flagged(s)).select(s.id)
    assert _plain(query.to_df()) == want
    priced.m.con.execute("INSERT INTO " + BRIDGE + " VALUES (0, 9, 5.0)")
    assert _plain(query.to_df()) == _hand(priced, "SELECT id FROM {a} AS a WHERE " + cond)


@pytest.mark.parametrize("case", AGGREGATED)
def test_prices_aggregated_over_their_days(priced, case):
    build, value = AGGREGATED[case]
    sql = "SELECT id, " + value + " FROM {a} AS a"
    a, d, x = priced.A.ref(), Integer.ref(), Float.ref()
    assert _plain(priced.m.where(a).select(a.id, build(priced, a, d, x)).to_df()) == _hand(priced, sql)
    # The same aggregate as a rule's value, then a price written from outside the wrapper.
    priced.m.Property(f"{priced.A} has {Float:total}")
    a, d, x = priced.A.ref(), Integer.ref(), Float.ref()
    priced.m.where(a).define(a.total(build(priced, a, d, x)))
    s = priced.A.ref()
    query = priced.m.where(s).select(s.id, s.total)
    assert _plain(query.to_df()) == _hand(priced, sql)
    priced.m.con.execute("INSERT INTO " + BRIDGE + " VALUES (0, 9, 5.0)")
    assert _plain(query.to_df()) == _hand(priced, sql)


def test_unnamed_variables_take_the_names_of_their_roles(priced):
    a, d, x = priced.A.ref(), Integer.ref(), Float.ref()
    frame = priced.m.where(a.price(d, x), d == 2).select(a.id, d, x).to_df()
    assert list(frame.columns) == ["id", "day", "price"]
    assert _plain(frame) == _hand(priced, "SELECT source_id, day, price FROM {p} WHERE day = 2")


# name: a fact that gives the property too few or too many values, and how many.
MISCOUNTED = {
    "the value without its day": (lambda w: w.price(w.A.lookup(id=0), 2.5), 2),
    "a day too many": (lambda w: w.price(w.A.lookup(id=0), 1, 2, 2.5), 4),
    "the owner alone": (lambda w: w.price(w.A.lookup(id=0)), 1),
}


@pytest.mark.parametrize("case", MISCOUNTED)
def test_the_property_itself_called_with_a_wrong_count_is_refused_by_define(shop, case):
    fact, given = MISCOUNTED[case]
    with pytest.raises(TypeError) as err:
        shop.m.define(fact(shop))
    assert str(err.value) == (
        "'price' is indexed by day, so it takes 3 arguments called directly (source, 1 index value(s), value) "
        "or 2 called on an instance (1 index value(s), value); " + str(given) + " were given.")
    # Refused alone: nothing was queued, and the next facts and queries go on.
    shop.m.define(shop.price(shop.A.lookup(id=1), 2, 3.5))
    a, d, x = shop.A.ref(), Integer.ref(), Float.ref()
    assert _plain(shop.m.where(a.price(d, x)).select(a.id, d, x).to_df()) == _stored(shop) == [(1, 2, 3.5)]


def test_a_composite_identity_is_refused_before_anything_is_stored(sovra_extension_path):
    m = Model()
    A = m.Concept("A", identify_by={"id": Integer, "kind": Integer})
    for _attempt in range(2):  # a second declaration meets the same refusal, not a claimed table
        with pytest.raises(ValueError, match=r"Property 'price' on 'A' is indexed by day.*composite identity"):
            m.Property(f"{A} on {Integer:day} has {Float:price}")
    assert m.con.execute("SELECT count(*) FROM information_schema.tables WHERE table_name = ?", [BRIDGE]).fetchone() == (0,)
    # The model goes on: another property is declared, loaded and read.
    m.Property(f"{A} has {Float:weight}")
    m.define(A.new(id=1, kind=2, weight=3.5))
    a = A.ref()
    assert _plain(m.where(a).select(a.id, a.weight).to_df()) == [(1, 3.5)]
    m.con.close()


def test_a_model_reopened_on_its_file_reads_and_replaces_the_stored_prices(sovra_extension_path, tmp_path):
    path = str(tmp_path / "prices.duckdb")

    def declare():
        m = Model(db_path=path)
        A = m.Concept("A", identify_by={"id": Integer})
        m.Property(f"{A} on {Integer:day} has {Float:price}")
        return m, A

    m, A = declare()
    m.define(A.new(id=0), A.new(id=1))
    m.define(A.lookup(id=0).price(1, 2.5), A.lookup(id=0).price(2, 3.5), A.lookup(id=1).price(2, 1.0))
    m.con.close()
    m, A = declare()
    m.define(A.lookup(id=0).price(2, 4.0))
    a, d, x = A.ref(), Integer.ref(), Float.ref()
    got = _plain(m.where(a.price(d, x)).select(a.id, d, x).to_df())
    m.con.close()
    import duckdb

    with duckdb.connect(path) as plain:
        assert got == sorted(plain.execute("SELECT source_id, day, price FROM " + BRIDGE).fetchall())
    assert got == [(0, 1, 2.5), (0, 2, 4.0), (1, 2, 1.0)]


def test_a_rule_derives_the_prices_per_day(shop):
    shop.m.define(*[shop.A.lookup(id=s).price(d, v) for s, d, v in PRICES])
    offer = shop.m.Property(f"{shop.A} on {Integer:day} offers {Float:offer}")
    a, d, x = shop.A.ref(), Integer.ref(), Float.ref()
    shop.m.where(a.price(d, x), x >= 2).define(shop.A.offer(a, d, x * 0.5))
    s, e, y = shop.A.ref(), Integer.ref(), Float.ref()
    offers = shop.m.where(s.offer(e, y)).select(s.id, e, y)
    sql = "SELECT source_id, day, price * 0.5 FROM " + BRIDGE + " WHERE price >= 2"
    assert _plain(offers.to_df()) == sorted(shop.m.con.execute(sql).fetchall())
    # A price written from outside the wrapper: the derived offers follow it.
    shop.m.con.execute("INSERT INTO " + BRIDGE + " VALUES (1, 9, 8.0)")
    assert _plain(offers.to_df()) == sorted(shop.m.con.execute(sql).fetchall())


def test_a_frame_with_two_prices_for_one_day_is_refused_alone(shop):
    twice = pd.DataFrame({"id": [0, 0, 1], "day": [1, 1, 2], "price": [1.0, 2.0, 3.0]})
    shop.m.define(shop.A.lookup(id=twice.id).price(twice.day, twice.price))
    a, d, x = shop.A.ref(), Integer.ref(), Float.ref()
    query = shop.m.where(a.price(d, x)).select(a.id, d, x)
    with pytest.raises(Exception, match=r"'price' takes one value per entity, but the fact gives several for \(0, 1\)"):
        query.to_df()
    assert _stored(shop) == []
    # The refused load fails alone: the next one is written and read.
    once = pd.DataFrame({"id": [0, 1], "day": [1, 2], "price": [2.0, 3.0]})
    shop.m.define(shop.A.lookup(id=once.id).price(once.day, once.price))
    assert _plain(query.to_df()) == _stored(shop) == [(0, 1, 2.0), (1, 2, 3.0)]
