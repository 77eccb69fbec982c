"""Relationship facts written into a real model's foreign-key columns and bridges."""

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.concept_helpers import RelationshipFact
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.loader_relation import _load_relationship_fact
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable, Relationship
from kelvo_duckdb.types import Float, Integer, String
from test_loader_property import edges, model  # noqa: F401  (shared fixtures)


@pytest.fixture
def world(model):
    """Animals (with a subtype) and shops, linked by a bridge and two foreign keys."""
    model.con.execute("CREATE TABLE visits (animal_id BIGINT, shop_id BIGINT, PRIMARY KEY (animal_id, shop_id))")
    animal = model.Concept("Animal", identify_by={"id": Integer})
    shop = model.Concept("Shop", identify_by={"id": Integer})
    model.Property(f"{shop} has {String:label}")
    visits = model.Relationship(f"{animal} visits {shop}", mapped_to=JoinTable("visits", "animal_id", "shop_id"))
    owns = model.Relationship(f"{shop} owns {animal}", mapped_to=ForeignKey("owner_id"))
    minds = Relationship(model, f"{animal} minds {shop}", mapped_to=ForeignKey("minded_id"), fk_on_source=True)
    model.con.execute("ALTER TABLE animal ADD COLUMN IF NOT EXISTS owner_id BIGINT")
    model.con.execute("ALTER TABLE animal ADD COLUMN IF NOT EXISTS minded_id BIGINT")
    dog = model.Concept("Dog", extends=[animal])
    puppy = model.Concept("Puppy", extends=[dog])
    model.con.execute("INSERT INTO animal (id) VALUES (1), (2)")
    model.con.execute("INSERT INTO shop (id, label) VALUES (10, 'corner'), (20, 'mall'), (30, 'mall')")
    return model, animal, shop, dog, puppy, visits, owns, minds


def load(model, fact):
    _load_relationship_fact(model, fact, {}, {})


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def snapshot(model):
    return (
        rows(model, "SELECT * FROM animal ORDER BY id"),
        rows(model, "SELECT * FROM visits ORDER BY ALL"),
    )


def test_call_form_and_attribute_form_write_the_same_row_and_edges(world, edges):
    model, animal, shop, _, _, visits, _, _ = world
    load(model, visits(animal.lookup(id=1), shop.lookup(id=10)))
    first = list(edges)
    model.con.execute("DELETE FROM visits")
    edges.clear()
    load(model, RelationshipFact("visits", animal.lookup(id=1), shop.lookup(id=10)))
    assert rows(model, "SELECT * FROM visits") == [(1, 10)]
    assert edges == first == [
        ("visits", "animal_id", "shop_id", "1", "10"),
        ("visits", "shop_id", "animal_id", "10", "1"),
    ]


def test_stored_pairs_are_skipped(world):
    model, animal, shop, _, _, visits, _, _ = world
    load(model, visits(animal.lookup(id=1), shop.lookup(id=10)))
    load(model, visits(animal.lookup(id=1), shop.lookup(id=10)))
    assert rows(model, "SELECT * FROM visits") == [(1, 10)]


@pytest.mark.parametrize(
    "name, source, target, table, expected, edge",
    [
        # A relationship's key column lies on the target by default ...
        ("owns", ("Shop", 20), ("Animal", 2), "SELECT id, owner_id FROM animal ORDER BY id",
         [(1, None), (2, 20)], ("animal", "owner_id", "id", "20", "2")),
        # ... and on the source when declared so.
        ("minds", ("Animal", 1), ("Shop", 10), "SELECT id, minded_id FROM animal ORDER BY id",
         [(1, 10), (2, None)], ("animal", "id", "minded_id", "1", "10")),
    ],
)
def test_foreign_key_side_follows_the_declaration(world, edges, name, source, target, table, expected, edge):
    model = world[0]
    concepts = model._concepts
    fact = RelationshipFact(name, concepts[source[0]].lookup(id=source[1]), concepts[target[0]].lookup(id=target[1]))
    load(model, fact)
    assert rows(model, table) == expected
    assert edges[0] == edge


def test_relation_declared_on_any_supertype_is_found(world):
    model, _, shop, _, puppy, _, _, _ = world
    model.con.execute("CREATE TABLE IF NOT EXISTS puppy (id BIGINT PRIMARY KEY)")
    model.con.execute("INSERT INTO puppy (id) VALUES (7)")
    load(model, RelationshipFact("visits", puppy.lookup(id=7), shop.lookup(id=20)))
    assert rows(model, "SELECT * FROM visits") == [(7, 20)]


@pytest.mark.parametrize(
    "make_fact, error, message",
    [
        (lambda a, s: RelationshipFact("nope", a.lookup(id=1), s.lookup(id=10)), ValueError,
         "Animal has no relationship 'nope', neither declared on it nor on any of its supertypes"),
        (lambda a, s: RelationshipFact("visits", a.lookup(id=1), s.lookup(id=99)), ValueError,
         r"no Shop row matches \(id=99\)"),
        (lambda a, s: RelationshipFact("visits", a.lookup(id=1), s.lookup(label="mall")), ValueError,
         "matches 2 Shop rows"),
        (lambda a, s: RelationshipFact("visits", a.lookup(id=1), None), ValueError, "has no target"),
        (lambda a, s: RelationshipFact("visits", a, s.lookup(id=10)), ValueError, "names no particular entity"),
        (lambda a, s: RelationshipFact("visits", a.new(), s.lookup(id=10)), ValueError,
         "carries no value that identifies its row"),
    ],
)
def test_refusals_name_the_fact_and_leave_the_tables_unchanged(world, make_fact, error, message):
    model, animal, shop = world[0], world[1], world[2]
    before = snapshot(model)
    with pytest.raises(error, match=message) as info:
        load(model, make_fact(animal, shop))
    assert str(info.value).startswith("Loading ")
    assert snapshot(model) == before


def test_unmapped_relationship_is_refused(model, monkeypatch):
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    rel = model.Relationship(f"{a} meets {b}")
    monkeypatch.setattr(rel, "bridge_for", lambda name: None)
    with pytest.raises(ValueError, match="'meets' has no storage mapping"):
        load(model, rel(a.lookup(id=1), b.lookup(id=2)))


def test_frame_of_pairs_with_lookups_lands_every_bridge_row(world, edges):
    model, animal, shop, _, _, visits, _, _ = world
    frame = model.data(pd.DataFrame({"who": [1, 2, 2], "where": ["corner", "corner", "corner"]}))
    load(model, visits(animal.lookup(id=frame.who), shop.lookup(label=frame["where"])))
    assert rows(model, "SELECT * FROM visits ORDER BY ALL") == [(1, 10), (2, 10)]
    assert sorted(set(edges)) == sorted(
        [
            ("visits", "animal_id", "shop_id", "1", "10"),
            ("visits", "animal_id", "shop_id", "2", "10"),
            ("visits", "shop_id", "animal_id", "10", "1"),
            ("visits", "shop_id", "animal_id", "10", "2"),
        ]
    )


def test_frame_of_pairs_into_a_target_side_foreign_key(world):
    model, animal, shop, _, _, _, owns, _ = world
    load(model, owns(shop.lookup(id=pd.Series([10, 20])), animal.lookup(id=pd.Series([1, 2]))))
    assert rows(model, "SELECT id, owner_id FROM animal ORDER BY id") == [(1, 10), (2, 20)]


def test_frame_refusal_reports_unmatched_values_and_writes_nothing(world):
    model, animal, shop, _, _, visits, _, _ = world
    frame = model.data(pd.DataFrame({"who": [1, 5, 6], "shop": [10, 10, 10]}))
    before = snapshot(model)
    with pytest.raises(ValueError, match=r"no Animal row matches \(column 'who'=5\); \(column 'who'=6\)"):
        load(model, visits(animal.lookup(id=frame.who), shop.lookup(id=frame.shop)))
    assert snapshot(model) == before


def test_qualified_ends_store_concept_prefixed_keys(model, edges):
    model.con.execute("CREATE TABLE tags (item VARCHAR, tag BIGINT, PRIMARY KEY (item, tag))")
    item = model.Concept("Item", identify_by={"code": String})
    tag = model.Concept("Tag", identify_by={"id": Integer})
    tagged = model.Relationship(f"{item} tagged {tag}", mapped_to=JoinTable("tags", "item", "tag", True, False))
    model.con.execute("INSERT INTO item (code) VALUES ('a')")
    model.con.execute("INSERT INTO tag (id) VALUES (1)")
    load(model, tagged(item.lookup(code="a"), tag.lookup(id=1)))
    assert rows(model, "SELECT * FROM tags") == [("Item:a", 1)]
    assert edges[0] == ("tags", "item", "tag", "Item:a", "1")


def test_union_typed_relationship_checks_members_and_stores_text_keys(model, edges):
    from kelvo_duckdb.concept_union import concept_union

    cat = model.Concept("Cat", identify_by={"id": Integer})
    bird = model.Concept("Bird", identify_by={"id": Integer})
    fish = model.Concept("Fish", identify_by={"id": Integer})
    person = model.Concept("Person", identify_by={"id": Integer})
    pet = concept_union(cat, bird, name="Pet")
    owns = model.Relationship(f"{person} owns {pet}", mapped_to=ForeignKey("pet_id"))
    model.con.execute("ALTER TABLE person ADD COLUMN IF NOT EXISTS pet_id VARCHAR")
    model.con.execute("INSERT INTO person (id) VALUES (1)")
    model.con.execute("INSERT INTO cat (id) VALUES (5)")
    model.con.execute("INSERT INTO fish (id) VALUES (6)")
    with pytest.raises(ValueError) as info:
        load(model, owns(person.lookup(id=1), fish.lookup(id=6)))
    assert str(info.value) == (
        "Loading owns(Person.lookup(id=1), Fish.lookup(id=6)): 'owns' links to Pet, the union of Cat, Bird -- "
        "a Fish is not one of its members. Nothing was written. Link an entity of Cat or Bird (for instance "
        "Cat.lookup(...)), or a key one of them holds."
    )
    load(model, owns(person.lookup(id=1), cat.lookup(id=5)))
    assert rows(model, "SELECT id, pet_id FROM person") == [(1, "5")]
    assert edges == []


def test_define_load_links_entities_created_in_the_same_load(world, edges):
    model, animal, shop, _, _, visits, owns, _ = world
    rex = animal.new(id=3)
    kiosk = shop.new(id=40, label="kiosk")
    load_facts(model, [rex, kiosk, visits(rex, kiosk), RelationshipFact("visits", rex, shop.lookup(id=10)),
                       owns(kiosk, rex)])
    assert rows(model, "SELECT * FROM visits ORDER BY ALL") == [(3, 10), (3, 40)]
    assert rows(model, "SELECT id, owner_id FROM animal WHERE id = 3") == [(3, 40)]


def test_refused_define_load_rolls_back_the_whole_load(world):
    model, animal, shop, _, _, visits, _, _ = world
    rex = animal.new(id=3)
    before = snapshot(model)
    with pytest.raises(ValueError, match=r"no Shop row matches \(id=99\)"):
        load_facts(model, [rex, visits(rex, shop.lookup(id=99))])
    assert snapshot(model) == before


@pytest.fixture
def rated(model):
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    rates = model.Relationship(f"{a} rates {b} with {{Primitive:Float:score}}")
    sells = model.Relationship(f"{a} sells {b} on {{Primitive:Integer:day}} at {{Primitive:Float:price}}")
    tags = model.Relationship(f"{a} has tag {String:tag}")
    model.con.execute("INSERT INTO a (id) VALUES (1), (2)")
    model.con.execute("INSERT INTO b (id) VALUES (10)")
    return model, a, b, rates, sells, tags


def bridge_rows(model, rel, concept="A"):
    return rows(model, "SELECT * FROM " + rel.bridge_for(concept).table_name + " ORDER BY ALL")


def test_weighted_and_indexed_links_write_their_value_columns(rated):
    model, a, b, rates, sells, tags = rated
    load(model, rates(a.lookup(id=1), b.lookup(id=10), 0.5))
    load(model, rates(a.lookup(id=1), b.lookup(id=10), 0.75))
    load(model, sells(a.lookup(id=1), b.lookup(id=10), 3, 9.5))
    load(model, tags(a.lookup(id=2), "red"))
    assert bridge_rows(model, rates) == [(1, 10, 0.75)]
    assert bridge_rows(model, sells) == [(1, 10, 3, 9.5)]
    assert bridge_rows(model, tags) == [(2, "red")]


def test_weighted_links_from_a_frame_refuse_two_values_for_one_pair(rated):
    model, a, b, rates, _, _ = rated
    frame = model.data(pd.DataFrame({"a": [1, 2], "b": [10, 10], "s": [0.1, 0.2]}))
    load(model, rates(a.lookup(id=frame.a), b.lookup(id=frame.b), frame.s))
    assert bridge_rows(model, rates) == [(1, 10, 0.1), (2, 10, 0.2)]
    clash = model.data(pd.DataFrame({"a": [1, 1], "b": [10, 10], "s": [0.3, 0.4]}))
    with pytest.raises(ValueError, match=r"'score' takes one value per entity, but the fact gives several"):
        load(model, rates(a.lookup(id=clash.a), b.lookup(id=clash.b), clash.s))
    assert bridge_rows(model, rates) == [(1, 10, 0.1), (2, 10, 0.2)]



# Each case: the links (1, 10) with a NaN weight and (2, 10) with 0.5, stated the way a program states them.
NAN_WEIGHTS = {
    "one fact at a time": lambda m, a, b, rates: [
        m.define(rates(a.lookup(id=1), b.lookup(id=10), float("nan"))),
        m.define(rates(a.lookup(id=2), b.lookup(id=10), 0.5))],
    "facts in one define": lambda m, a, b, rates: m.define(
        *[rates(a.lookup(id=i), b.lookup(id=10), w) for i, w in ((1, np.nan), (2, 0.5))] * 30),
    "a frame": lambda m, a, b, rates: m.define(rates(
        a.lookup(id=(f := m.data(pd.DataFrame({"a": [1, 2], "b": [10, 10], "s": [np.nan, 0.5]}))).a),
        b.lookup(id=f.b), f.s)),
}


@pytest.mark.parametrize("case", list(NAN_WEIGHTS), ids=list(NAN_WEIGHTS))
def test_a_nan_weight_is_stored_as_a_missing_value_on_every_road(rated, case):
    # Loading writes every value pandas counts as missing as NULL; the link itself stays.
    model, a, b, rates, _, _ = rated
    NAN_WEIGHTS[case](model, a, b, rates)
    table = rates.bridge_for("A").table_name
    assert rows(model, "SELECT * FROM " + table + " ORDER BY ALL") == [(1, 10, None), (2, 10, 0.5)]
    # The query answers both links, the first without a weight, as plain SQL does.
    x, y, score = a.ref(), b.ref(), Float.ref()
    got = model.where(rates(x, y, score)).select(x.id, score).to_df()
    answered = sorted((int(i), None if pd.isna(w) else float(w)) for i, w in got.itertuples(index=False))
    assert answered == rows(model, "SELECT source_id, score FROM " + table + " ORDER BY ALL") == [(1, None), (2, 0.5)]

def test_flag_relationship_sets_its_column_in_both_call_forms(model):
    from kelvo_duckdb.loader_property import _load_property_reference_call

    a = model.Concept("A", identify_by={"id": Integer})
    active = model.Relationship(f"{a} is active")
    model.con.execute("INSERT INTO a (id) VALUES (1), (2)")
    load(model, active(a.lookup(id=1)))
    _load_property_reference_call(model, a.lookup(id=2).is_active(), {}, {})
    assert rows(model, "SELECT id, is_active FROM a ORDER BY id") == [(1, True), (2, True)]


def test_self_relationship_key_lies_on_the_source_row(model, edges):
    node = model.Concept("Node", identify_by={"id": Integer})
    follows = model.Relationship(f"{node} follows {node}", mapped_to=ForeignKey("leader_id"))
    model.con.execute("ALTER TABLE node ADD COLUMN IF NOT EXISTS leader_id BIGINT")
    model.con.execute("INSERT INTO node (id) VALUES (1), (2)")
    load(model, follows(node.lookup(id=2), node.lookup(id=1)))
    assert rows(model, "SELECT id, leader_id FROM node ORDER BY id") == [(1, None), (2, 1)]
    assert edges[0] == ("node", "id", "leader_id", "2", "1")


def test_entities_without_identity_are_found_by_their_new_values(model):
    tag = model.Concept("Tag")
    post = model.Concept("Post")
    model.Property(f"{tag} has {String:word}")
    model.Property(f"{post} has {String:title}")
    marks = model.Relationship(f"{post} marks {tag}")
    hello, red = post.new(title="hello"), tag.new(word="red")
    load_facts(model, [hello, red, marks(hello, red)])
    assert rows(model, "SELECT p.title, t.word FROM " + marks.bridge_for("Post").table_name
                + " AS b JOIN post AS p ON p.id = b.source_id JOIN tag AS t ON t.id = b.target_id") == [
        ("hello", "red")
    ]


def test_model_define_links_new_entities_and_frames(world, edges):
    model, animal, shop, _, _, visits, owns, _ = world
    frame = model.data(pd.DataFrame({"who": [1, 2], "shop": [10, 20]}))
    rex = animal.new(id=3)
    model.define(rex, visits(rex, shop.lookup(id=30)), visits(animal.lookup(id=frame.who), shop.lookup(id=frame.shop)),
                 owns(shop.lookup(id=10), rex))
    assert rows(model, "SELECT * FROM visits ORDER BY ALL") == [(1, 10), (2, 20), (3, 30)]
    assert rows(model, "SELECT id, owner_id FROM animal ORDER BY id") == [(1, None), (2, None), (3, 10)]
    before = snapshot(model)
    with pytest.raises(ValueError, match="Animal has no relationship 'chases'"):
        # Facts may be applied at define() or queued until the next statement.
        model.define(animal.new(id=4), RelationshipFact("chases", animal.lookup(id=4), shop.lookup(id=10)))
        model.flush_pending_rules()
    model._pending_rules.clear()
    assert snapshot(model) == before


def test_bridge_without_a_key_still_skips_stored_pairs(model):
    model.con.execute("CREATE TABLE loose (a_id BIGINT, b_id BIGINT)")
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    meets = model.Relationship(f"{a} meets {b}", mapped_to=JoinTable("loose", "a_id", "b_id"))
    model.con.execute("INSERT INTO a (id) VALUES (1)")
    model.con.execute("INSERT INTO b (id) VALUES (2)")
    load(model, meets(a.lookup(id=1), b.lookup(id=2)))
    load(model, meets(a.lookup(id=1), b.lookup(id=2)))
    assert rows(model, "SELECT * FROM loose") == [(1, 2)]
