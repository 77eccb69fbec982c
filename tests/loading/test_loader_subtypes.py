"""Loaders find an entity through its concept's table or any subtype's table."""

import pandas as pd
import pytest

from kelvo_duckdb.expression import PropertyReferenceCall
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def zoo(sovra_extension_path):
    """Animals (1 in the animal table, 2 a Dog, 3 a Puppy, 4 in both animal and dog) and shops."""
    m = Model()
    assert m.extension_loaded
    animal = m.Concept("Animal", identify_by={"id": Integer})
    m.Property(f"{animal} has {String:name}")
    shop = m.Concept("Shop", identify_by={"id": Integer})
    m.Property(f"{animal} prefers {shop}")
    dog = m.Concept("Dog", extends=[animal])
    puppy = m.Concept("Puppy", extends=[dog])
    visits = m.Relationship(f"{animal} visits {shop}", mapped_to=JoinTable("visits", "animal_id", "shop_id"))
    m.con.execute("CREATE TABLE seen (who VARCHAR, shop BIGINT, PRIMARY KEY (who, shop))")
    seen = m.Relationship(f"{animal} seen at {shop}", mapped_to=JoinTable("seen", "who", "shop", True, False))
    m.con.execute("CREATE TABLE hosts (shop BIGINT, guest VARCHAR, PRIMARY KEY (shop, guest))")
    hosts = m.Relationship(f"{shop} hosts {animal}", mapped_to=JoinTable("hosts", "shop", "guest", False, True))
    visit = m.Concept("Visit", identify_by={"id": Integer})
    m.Property(f"{visit} by {animal:walker}")
    m.con.execute("INSERT INTO animal (id, name) VALUES (1, 'cat'), (4, 'twin a')")
    m.con.execute("INSERT INTO dog (id, name) VALUES (2, 'rex'), (4, 'twin b')")
    m.con.execute("INSERT INTO puppy (id, name) VALUES (3, 'bit')")
    m.con.execute("INSERT INTO shop (id) VALUES (10), (20)")
    yield m, dict(animal=animal, dog=dog, shop=shop, visit=visit, visits=visits, seen=seen, hosts=hosts)
    m.con.close()


def rows(m, sql):
    return m.con.execute(sql).fetchall()


def with_data(m, facts, **columns):
    """The facts ``facts`` builds from one DataFrame of ``columns``."""
    return facts(m.data(pd.DataFrame(columns)))


# Each case: the facts of one load (built from the zoo) and the rows a query then reads.
FOUND = {
    "bridge, literal lookups": (
        lambda m, z: [z["visits"](z["animal"].lookup(id=2), z["shop"].lookup(id=10))],
        "SELECT * FROM visits ORDER BY ALL",
        [(2, 10)],
    ),
    "bridge, frame of lookups over three tables": (
        lambda m, z: [
            z["visits"](
                z["animal"].lookup(id=pd.Series([1, 2, 3])), z["shop"].lookup(id=pd.Series([10, 20, 10]))
            )
        ],
        "SELECT * FROM visits ORDER BY ALL",
        [(1, 10), (2, 20), (3, 10)],
    ),
    "qualified source end names the concrete concept": (
        lambda m, z: [
            z["seen"](z["animal"].lookup(id=pd.Series([1, 3])), z["shop"].lookup(id=pd.Series([10, 20])))
        ],
        "SELECT * FROM seen ORDER BY ALL",
        [("Animal:1", 10), ("Puppy:3", 20)],
    ),
    "qualified target end names the concrete concept": (
        lambda m, z: [z["hosts"](z["shop"].lookup(id=10), z["animal"].lookup(id=2))],
        "SELECT * FROM hosts",
        [(10, "Dog:2")],
    ),
    "property fact on a subtype entity": (
        lambda m, z: [PropertyReferenceCall(z["animal"].name, (z["animal"].lookup(id=3), "bitsy"))],
        "SELECT name FROM puppy",
        [("bitsy",)],
    ),
    "foreign key on the entity's own table": (
        lambda m, z: [PropertyReferenceCall(z["animal"].prefers, (z["animal"].lookup(id=3), z["shop"].lookup(id=20)))],
        "SELECT id, prefers_id FROM puppy",
        [(3, 20)],
    ),
    "literal lookup in a new entity's field": (
        lambda m, z: [z["visit"].new(id=7, walker=z["animal"].lookup(id=2))],
        "SELECT id, walker_id FROM visit",
        [(7, 2)],
    ),
    "frame-correlated lookup in new entities' fields": (
        lambda m, z: with_data(m, lambda d: [z["visit"].new(id=d.v, walker=z["animal"].lookup(id=d.a))], v=[7, 8], a=[1, 3]),
        "SELECT id, walker_id FROM visit ORDER BY id",
        [(7, 1), (8, 3)],
    ),
    "bridge field of a new entity, lookup": (
        lambda m, z: [z["shop"].new(id=30, hosts=z["animal"].lookup(id=2))],
        "SELECT * FROM hosts",
        [(30, "Dog:2")],
    ),
    "bridge field of a new entity, literal key": (
        lambda m, z: [z["shop"].new(id=30, hosts=3)],
        "SELECT * FROM hosts",
        [(30, "Puppy:3")],
    ),
    "bridge field of new entities, frame of keys": (
        lambda m, z: with_data(m, lambda d: [z["shop"].new(id=d.s, hosts=d.a)], s=[30, 40], a=[1, 3]),
        "SELECT * FROM hosts ORDER BY ALL",
        [(30, "Animal:1"), (40, "Puppy:3")],
    ),
}


@pytest.mark.parametrize("case", list(FOUND), ids=list(FOUND))
def test_supertype_lookup_finds_the_entity_in_a_subtype_table(zoo, case):
    m, z = zoo
    facts, query, expected = FOUND[case]
    load_facts(m, facts(m, z))
    assert rows(m, query) == expected


# Animal 4 is stored in the animal table and in the dog table: one entity (a dog), which each load links to
# or writes once. Each case: the facts of one load and the rows a query then reads; a value of the entity is
# read as one row per key, each column from the most specific table with a value.
ENTITY_4 = "(SELECT id, coalesce(d.name, a.name) AS name, coalesce(d.prefers_id, a.prefers_id) AS prefers_id " \
    "FROM animal a FULL JOIN dog d USING (id) WHERE id = 4)"
STORED_TWICE = {
    "bridge, literal lookup": (
        lambda m, z: [z["visits"](z["animal"].lookup(id=4), z["shop"].lookup(id=10))],
        "SELECT * FROM visits", [(4, 10)],
    ),
    "bridge, frame lookup": (
        lambda m, z: [z["visits"](z["animal"].lookup(id=pd.Series([1, 4])), z["shop"].lookup(id=pd.Series([10, 10])))],
        "SELECT * FROM visits ORDER BY ALL", [(1, 10), (4, 10)],
    ),
    "property fact": (
        lambda m, z: [PropertyReferenceCall(z["animal"].name, (z["animal"].lookup(id=4), "x"))],
        "SELECT name FROM " + ENTITY_4, [("x",)],
    ),
    "foreign key": (
        lambda m, z: [PropertyReferenceCall(z["animal"].prefers, (z["animal"].lookup(id=4), z["shop"].lookup(id=20)))],
        "SELECT prefers_id FROM " + ENTITY_4, [(20,)],
    ),
    "literal lookup in a field": (
        lambda m, z: [z["visit"].new(id=7, walker=z["animal"].lookup(id=4))],
        "SELECT id, walker_id FROM visit", [(7, 4)],
    ),
    "frame-correlated lookup in a field": (
        lambda m, z: with_data(m, lambda d: [z["visit"].new(id=d.v, walker=z["animal"].lookup(id=d.a))], v=[7], a=[4]),
        "SELECT id, walker_id FROM visit", [(7, 4)],
    ),
    # A qualified end names the concept of the most specific table that holds the entity.
    "bridge field, literal key": (
        lambda m, z: [z["shop"].new(id=30, hosts=4)], "SELECT * FROM hosts", [(30, "Dog:4")],
    ),
    "bridge field, frame of keys": (
        lambda m, z: with_data(m, lambda d: [z["shop"].new(id=d.s, hosts=d.a)], s=[30], a=[4]),
        "SELECT * FROM hosts", [(30, "Dog:4")],
    ),
}


@pytest.mark.parametrize("case", list(STORED_TWICE), ids=list(STORED_TWICE))
def test_key_held_by_the_concept_and_a_subtype_is_one_entity(zoo, case):
    m, z = zoo
    facts, query, expected = STORED_TWICE[case]
    load_facts(m, facts(m, z))
    assert rows(m, query) == expected
    # The model reads the entity as the hand statement does.
    a = z["animal"].ref()
    got = m.where(a.id == 4).select(a.name, a.prefers).to_df()
    assert [tuple(None if v is None or v is pd.NA or v != v else v for v in r)
            for r in got.itertuples(index=False)] == rows(
        m, "SELECT name, prefers_id FROM " + ENTITY_4)


AMBIGUOUS = {
    "bridge, literal lookup": lambda m, z: [z["visits"](z["animal"].lookup(name="rex"), z["shop"].lookup(id=10))],
    "literal lookup in a field": lambda m, z: [z["visit"].new(id=7, walker=z["animal"].lookup(name="rex"))],
    "property fact": lambda m, z: [PropertyReferenceCall(z["animal"].name, (z["animal"].lookup(name="rex"), "x"))],
}


@pytest.mark.parametrize("case", list(AMBIGUOUS), ids=list(AMBIGUOUS))
def test_lookup_matching_two_entities_is_refused_as_ambiguous(zoo, case):
    m, z = zoo
    m.con.execute("INSERT INTO animal (id, name) VALUES (5, 'rex')")  # dog 2 is a 'rex' too
    tables = ("animal", "dog", "shop", "visits", "visit", "hosts")
    before = [rows(m, "SELECT * FROM " + t + " ORDER BY ALL") for t in tables]
    with pytest.raises(ValueError, match="several|matches 2|ambiguous"):
        load_facts(m, AMBIGUOUS[case](m, z))
    assert [rows(m, "SELECT * FROM " + t + " ORDER BY ALL") for t in tables] == before


def test_no_match_in_any_table_is_still_refused(zoo):
    m, z = zoo
    with pytest.raises(ValueError, match="no Animal row matches"):
        load_facts(m, [z["visits"](z["animal"].lookup(id=99), z["shop"].lookup(id=10))])
    assert rows(m, "SELECT * FROM visits") == []
