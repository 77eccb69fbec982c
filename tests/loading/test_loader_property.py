"""Property facts and property definitions written into a real model's tables."""

import numpy as np
import pandas as pd
import pytest

import kelvo_duckdb.loader_property as lp
from kelvo_duckdb.expression import PropertyReferenceCall
from kelvo_duckdb.loader_helpers import RenderedSQL
from kelvo_duckdb.loader_property import _load_property_definition, _load_property_reference_call
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import PropertyDefinition
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Boolean, Integer, String


@pytest.fixture
def model(sovra_extension_path):
    m = Model()
    assert m.extension_loaded
    yield m
    m.con.close()


@pytest.fixture
def edges(monkeypatch, capsys, logged):
    """Every (table, column, column, value, value) the loaders announce to the edge cache."""
    seen = []
    real = lp.sync_edge_cache

    def spy(model, sql, params):
        # One statement may announce both directions: one call, one column each.
        probe = sql.replace("sovra_add_edge(", "list_value(")
        found = model.con.execute(probe, params).fetchall()
        for column in range(len(found[0]) if found else 0):
            seen.extend(tuple(row[column]) for row in found)
        real(model, sql, params)

    monkeypatch.setattr(lp, "sync_edge_cache", spy)
    yield seen
    assert "WARNING" not in capsys.readouterr().out + logged()


@pytest.fixture
def world(model):
    """People and companies with a column, a foreign key and a bridge."""
    model.con.execute(
        "CREATE TABLE likes (person_id BIGINT, company_id BIGINT, PRIMARY KEY (person_id, company_id))"
    )
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    model.Property(f"{person} has {String:name}")
    model.Property(f"{person} has {Integer:age}")
    model.Property(f"{company} has {String:cname}")
    model.Property(f"{person} works at {company}")
    likes = model.Relationship(
        f"{person} likes {company}", mapped_to=JoinTable("likes", "person_id", "company_id")
    )
    model.con.execute("INSERT INTO person (id, name) VALUES (1, 'ann'), (2, 'bob'), (3, 'bob')")
    model.con.execute("INSERT INTO company (id, cname) VALUES (10, 'acme'), (20, 'zeta')")
    return model, person, company, likes


def load(model, fact, concept_df=None):
    _load_property_reference_call(model, fact, concept_df if concept_df is not None else {}, {})


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def snapshot(model):
    return (
        rows(model, "SELECT * FROM person ORDER BY id"),
        rows(model, "SELECT * FROM company ORDER BY id"),
        rows(model, "SELECT * FROM likes ORDER BY ALL"),
    )


# ---------------------------------------------------------------------------
# Property definitions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "member, value, cell",
    [
        ("age", 5, "5"), ("name", "it's", "'it''s'"), ("age", None, "NULL"), ("active", (), "TRUE"),
        ("active", True, "TRUE"), ("age", np.int64(7), "7"),
    ],
)
def test_definition_of_a_literal_renders_it_into_every_pending_row(world, member, value, cell):
    model, person, _, _ = world
    model.Property(f"{person} is {Boolean:active}")
    rows_by_concept = {person: [{"id": RenderedSQL("1")}, {"id": RenderedSQL("2")}]}
    concept_df = {}
    reference = getattr(person.ref("p"), member)
    _load_property_definition(model, PropertyDefinition(reference, value), concept_df, rows_by_concept)
    assert [row[member] for row in rows_by_concept[person]] == [cell, cell]
    assert all(isinstance(row[member], RenderedSQL) for row in rows_by_concept[person])
    assert concept_df == {}


def test_definition_of_a_frame_column_records_the_frame_and_column(world):
    model, person, _, _ = world
    frame = model.data(pd.DataFrame({"id": [1], "years": [30]}))
    concept_df, pending = {person: object()}, {}
    _load_property_definition(model, PropertyDefinition(person.age, frame.years), concept_df, pending)
    _load_property_definition(model, PropertyDefinition(person.name, "x"), concept_df, pending)
    _load_property_definition(model, PropertyDefinition(person.name, "y"), concept_df, pending)
    assert concept_df[person] is frame
    assert pending == {person: [{"age": "years", "name": "'y'"}]}
    assert not isinstance(pending[person][0]["age"], RenderedSQL)


# ---------------------------------------------------------------------------
# Scalar column writes
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "lookup, value, expected",
    [
        ({"id": 1}, 33, [(1, "ann", 33, None)]),
        ({"id": np.int64(1)}, np.int64(34), [(1, "ann", 34, None)]),
        ({"id": 1}, float("nan"), [(1, "ann", None, None)]),
        ({"id": 4}, 50, [(4, None, 50, None)]),
        ({"id": 2, "name": "bob"}, 41, [(2, "bob", 41, None)]),
    ],
)
def test_scalar_value_updates_the_entity_or_creates_it_by_identity(world, lookup, value, expected):
    model, person, _, _ = world
    load(model, person.lookup(**lookup).age(value))
    key = int(lookup["id"])
    assert rows(model, f"SELECT * FROM person WHERE id = {key}") == expected


@pytest.mark.parametrize(
    "lookup, message",
    [
        ({"name": "bob"}, "matches 2 Person rows"),
        ({"name": "cat"}, r"lacks the identity field\(s\) 'id'"),
    ],
)
def test_scalar_value_refuses_ambiguous_or_unidentifiable_entities(world, lookup, message):
    model, person, _, _ = world
    before = snapshot(model)
    with pytest.raises(ValueError, match=message):
        load(model, person.lookup(**lookup).age(9))
    assert snapshot(model) == before


# ---------------------------------------------------------------------------
# Links between looked-up entities: foreign key and bridge
# ---------------------------------------------------------------------------


def test_literal_lookups_write_the_foreign_key_and_announce_the_stored_keys(world, edges):
    model, person, company, _ = world
    load(model, person.lookup(id=2, name="bob").works_at(company.lookup(cname="zeta")))
    assert rows(model, "SELECT id, works_at_id FROM person ORDER BY id") == [(1, None), (2, 20), (3, None)]
    assert edges == [
        ("person", "id", "works_at_id", "2", "20"),
        ("person", "works_at_id", "id", "20", "2"),
    ]


def test_literal_lookups_write_one_bridge_row_and_skip_stored_pairs(world, edges):
    model, person, company, _ = world
    fact = person.lookup(id=1).likes(company.lookup(cname="acme"))
    load(model, fact)
    load(model, person.lookup(id=1).likes(company.lookup(cname="acme")))
    assert rows(model, "SELECT * FROM likes") == [(1, 10)]
    assert edges[:2] == [
        ("likes", "person_id", "company_id", "1", "10"),
        ("likes", "company_id", "person_id", "10", "1"),
    ]


@pytest.mark.parametrize(
    "make_fact, message",
    [
        (lambda p, c: p.lookup(id=1).works_at(c.lookup(cname="nope")), r"no Company row matches \(cname='nope'\)"),
        (lambda p, c: p.lookup(id=9).works_at(c.lookup(cname="acme")), r"no Person row matches \(id=9\)"),
        (lambda p, c: p.lookup(name="bob").works_at(c.lookup(id=10)), "matches 2 Person rows"),
        (lambda p, c: p.lookup(id=1, name="bob").likes(c.lookup(id=10)), r"no Person row matches"),
        (lambda p, c: p.works_at(c.lookup(id=10)), "names no particular entity"),
    ],
)
def test_link_refusals_leave_every_table_unchanged(world, make_fact, message):
    model, person, company, _ = world
    load(model, person.lookup(id=1).works_at(company.lookup(id=20)))
    before = snapshot(model)
    with pytest.raises(ValueError, match=message):
        load(model, make_fact(person, company))
    assert snapshot(model) == before


def test_two_ended_tuple_links_its_first_element_to_its_second(world):
    model, person, company, _ = world
    fact = PropertyReferenceCall(person.works_at, (person.lookup(id=3), company.lookup(id=10)))
    load(model, fact)
    assert rows(model, "SELECT works_at_id FROM person WHERE id = 3") == [(10,)]


def test_qualified_bridge_ends_store_concept_prefixed_keys(model, edges):
    model.con.execute("CREATE TABLE follows (a VARCHAR, b VARCHAR, PRIMARY KEY (a, b))")
    user = model.Concept("User", identify_by={"id": Integer}, table_name="users")
    follows = model.Relationship(
        f"{user} follows {user}", mapped_to=JoinTable("follows", "a", "b", True, False)
    )
    model.con.execute("INSERT INTO users (id) VALUES (1), (2)")
    load(model, PropertyReferenceCall(user.follows, (user.lookup(id=1), user.lookup(id=2))))
    assert rows(model, "SELECT * FROM follows") == [("User:1", "2")]
    assert edges[0] == ("follows", "a", "b", "User:1", "2")
    assert follows.bridge_for("User").table_name == "follows"


# ---------------------------------------------------------------------------
# Frames: DataFrame columns and pandas Series
# ---------------------------------------------------------------------------


def test_frame_column_values_update_the_plain_column_by_the_key_column(world):
    model, person, _, _ = world
    frame = model.data(pd.DataFrame({"id": [1, 2], "years": [30, None]}))
    load(model, person.age(frame.years))
    assert rows(model, "SELECT id, age FROM person ORDER BY id") == [(1, 30), (2, None), (3, None)]


def test_frame_lookups_resolve_every_field_into_the_foreign_key(world, edges):
    model, person, company, _ = world
    frame = model.data(pd.DataFrame({"pid": [1, 3], "who": ["ann", "bob"], "firm": ["zeta", "acme"]}))
    load(model, person.lookup(id=frame.pid, name=frame.who).works_at(company.lookup(cname=frame.firm)))
    assert rows(model, "SELECT id, works_at_id FROM person ORDER BY id") == [(1, 20), (2, None), (3, 10)]
    assert sorted(edges) == sorted(
        [
            ("person", "id", "works_at_id", "1", "20"),
            ("person", "id", "works_at_id", "3", "10"),
            ("person", "works_at_id", "id", "20", "1"),
            ("person", "works_at_id", "id", "10", "3"),
        ]
    )


def test_two_series_become_one_frame_of_bridge_rows(world, edges):
    model, person, company, _ = world
    load(model, person.lookup(id=pd.Series([1, 2])).likes(company.lookup(id=pd.Series([20, 10]))))
    assert rows(model, "SELECT * FROM likes ORDER BY ALL") == [(1, 20), (2, 10)]
    assert len(edges) == 4


def test_frame_recorded_for_the_source_concept_drives_a_bare_concept(world):
    model, person, company, _ = world
    frame = model.data(pd.DataFrame({"id": [1, 2], "firm": [10, 20]}))
    load(model, person.works_at(frame.firm), {person: frame})
    assert rows(model, "SELECT id, works_at_id FROM person ORDER BY id") == [(1, 10), (2, 20), (3, None)]


@pytest.mark.parametrize(
    "make_fact, message",
    [
        (lambda p, c, f, g: p.lookup(id=f.pid).works_at(c.lookup(cname=f.firm)), r"no Company row matches \(column 'firm'='nope'\)"),
        (lambda p, c, f, g: p.lookup(name=f.who).works_at(c.lookup(id=10)), "matches 2 Person rows"),
        (lambda p, c, f, g: p.lookup(id=f.pid).works_at(c.lookup(id=g.x)), "2 different DataFrames"),
        (lambda p, c, f, g: p.lookup(id=f.pid).works_at(c.lookup(id=f.dup)), "several for 1"),
        (lambda p, c, f, g: p.lookup(id=f.pid).works_at(c.lookup(id=pd.Series([1], name="gone"))), "'gone'"),
    ],
)
def test_frame_refusals_leave_every_table_unchanged(world, make_fact, message):
    model, person, company, _ = world
    frame = model.data(pd.DataFrame({"pid": [1, 1], "who": ["bob", "bob"], "firm": ["acme", "nope"], "dup": [10, 20]}))
    other = model.data(pd.DataFrame({"x": [10]}))
    before = snapshot(model)
    with pytest.raises(ValueError, match=message):
        load(model, make_fact(person, company, frame, other))
    assert snapshot(model) == before


def test_missing_frame_values_are_no_links(world):
    model, person, company, _ = world
    frame = model.data(pd.DataFrame({"pid": [1, 2], "firm": [10, None]}))
    load(model, person.lookup(id=frame.pid).likes(company.lookup(id=frame.firm)))
    assert rows(model, "SELECT * FROM likes") == [(1, 10)]


# ---------------------------------------------------------------------------
# A target looked up by a property of the source
# ---------------------------------------------------------------------------


def test_lookup_by_a_source_property_joins_the_two_tables(world, edges):
    model, person, company, _ = world
    model.con.execute("UPDATE person SET name = CASE id WHEN 1 THEN 'acme' WHEN 2 THEN 'zeta' END")
    load(model, person.likes(company.lookup(cname=person.name)))
    assert rows(model, "SELECT * FROM likes ORDER BY ALL") == [(1, 10), (2, 20)]
    assert ("likes", "person_id", "company_id", "2", "20") in edges
    load(model, person.works_at(company.lookup(cname=person.name)))
    assert rows(model, "SELECT id, works_at_id FROM person ORDER BY id") == [(1, 10), (2, 20), (3, None)]


def test_lookup_by_a_source_property_refuses_values_without_a_target(world):
    model, person, company, _ = world
    before = snapshot(model)
    with pytest.raises(ValueError, match=r"no Company row matches \(Person.name='ann'\)"):
        load(model, person.likes(company.lookup(cname=person.name)))
    assert snapshot(model) == before


def test_weighted_property_writes_and_replaces_its_value(model):
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    w = model.Property(f"{a} to {b} has {{Primitive:Float:w}}", mapped_to=JoinTable("ab", "a_id", "b_id"))
    model.con.execute("INSERT INTO a (id) VALUES (1)")
    model.con.execute("INSERT INTO b (id) VALUES (10)")
    load(model, w(a.lookup(id=1), b.lookup(id=10), 1.5))
    load(model, a.lookup(id=1).w(b.lookup(id=10), 2.5))
    assert rows(model, "SELECT * FROM ab") == [(1, 10, 2.5)]


def test_define_load_writes_frame_entities_then_their_property_facts(world):
    from kelvo_duckdb.loader import load_facts

    model, person, company, _ = world
    frame = model.data(pd.DataFrame({"id": [7, 8], "years": [20, 21], "firm": ["acme", "zeta"]}))
    load_facts(
        model,
        [
            person.new(id=frame.id),
            person.age(frame.years),
            person.lookup(id=frame.id).works_at(company.lookup(cname=frame.firm)),
        ],
    )
    assert rows(model, "SELECT id, age, works_at_id FROM person WHERE id > 3 ORDER BY id") == [
        (7, 20, 10),
        (8, 21, 20),
    ]


def test_literal_target_of_a_concept_valued_property_is_the_target_key(world):
    model, person, company, _ = world
    load(model, person.lookup(id=3).works_at(20))
    assert rows(model, "SELECT works_at_id FROM person WHERE id = 3") == [(20,)]
    with pytest.raises(ValueError, match=r"no Company row matches \(id=99\)"):
        load(model, person.lookup(id=3).works_at(99))
    assert rows(model, "SELECT works_at_id FROM person WHERE id = 3") == [(20,)]


def test_lookup_fields_read_the_columns_their_properties_are_stored_in(model):
    item = model.Concept("Item", identify_by={"code": String}, table_name='odd "items"')
    model.Property(f"{item} has {String:label}", column_name='the "label"')
    model.Property(f"{item} has {Integer:qty}")
    model.con.execute('INSERT INTO "odd ""items""" (code, "the ""label""") VALUES (\'a\', \'first\')')
    load(model, item.lookup(label="first").qty(4))
    frame = model.data(pd.DataFrame({'lab"el': ["first"], "n": [5]}))
    load(model, item.lookup(label=frame['lab"el']).qty(frame.n))
    assert rows(model, 'SELECT code, qty FROM "odd ""items"""') == [("a", 5)]


def test_model_define_loads_property_facts_of_every_shape(world):
    model, person, company, _ = world
    frame = model.data(pd.DataFrame({"pid": [1, 2], "years": [40, 41], "firm": ["zeta", "acme"]}))
    model.define(
        person.new(id=5, name="eve"),
        person.lookup(id=5).age(25),
        person.lookup(id=frame.pid).age(frame.years),
        person.lookup(id=frame.pid).works_at(company.lookup(cname=frame.firm)),
        person.lookup(id=5).likes(company.lookup(id=10)),
    )
    assert rows(model, "SELECT id, age, works_at_id FROM person ORDER BY id") == [
        (1, 40, 20), (2, 41, 10), (3, None, None), (5, 25, None)
    ]
    assert rows(model, "SELECT * FROM likes") == [(5, 10)]
    before = snapshot(model)
    with pytest.raises(ValueError, match=r"no Company row matches \(id=99\)"):
        # Facts may be applied at define() or queued until the next statement.
        model.define(person.new(id=6), person.lookup(id=6).works_at(company.lookup(id=99)))
        model.flush_pending_rules()
    model._pending_rules.clear()
    assert snapshot(model) == before
