"""Declarations on a real model with the extension loaded."""

import pytest

from kelvo_duckdb.catalog_batch import CatalogBatch
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable, Relationship, jt_mapping_string
from kelvo_duckdb.types import Integer


@pytest.fixture
def model(sovra_model):
    return sovra_model


@pytest.fixture
def registered(monkeypatch):
    """Every relationship registration queued while the test runs."""
    seen = []
    original = CatalogBatch.add

    def add(self, fn, params):
        if fn == "sovra_register_relationship":
            seen.append(tuple(params))
        return original(self, fn, params)

    monkeypatch.setattr(CatalogBatch, "add", add)
    return seen


def columns(model, table):
    return [row[0] for row in model.con.execute(f"DESCRIBE {table}").fetchall()]


def test_property_declarations_create_storage_and_registrations(model, registered):
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    age = model.Property(f"{person} has {Integer:age}")
    works_at = model.Property(f"{person} works at {company}")
    assert person.properties["age"] is age and person.properties["works_at"] is works_at
    assert columns(model, "person") == ["id", "age", "works_at_id"]
    assert isinstance(works_at.mapped_to, ForeignKey)
    assert ("Person", "works_at", "Company", "FK:works_at_id") in registered
    # Binding again under the same name (the usual attribute assignment) is free.
    signature = works_at._completed_sync_signature
    person.works_at = works_at
    assert works_at._completed_sync_signature == signature
    for source, name, target, text in registered:
        assert model.con.execute(
            "SELECT sovra_register_relationship(?, ?, ?, ?)", [source, name, target, text]
        ).fetchone() == (True,)


def test_weighted_property_in_a_bridge(model, registered):
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", identify_by={"id": Integer})
    w = model.Property(f"{a} to {b} has {{Primitive:Float:w}}", mapped_to=JoinTable("ab", "a_id", "b_id"))
    assert w.column_name == "w"
    assert columns(model, "ab") == ["a_id", "b_id", "w"]
    assert ("A", "w", "B", "JT:ab:a_id:b_id#w") in registered


def test_existing_reference_column_is_adopted(model):
    model.con.execute("CREATE TABLE person (id BIGINT PRIMARY KEY, employer BIGINT)")
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    p = model.Property(f"{person} has {company:employer}")
    assert p.column_name == "employer"
    assert columns(model, "person") == ["id", "employer"]


def test_relationship_declarations_bind_on_a_real_model(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    likes = model.Relationship(f"{person} likes {{Concept:Food}}")
    assert person.properties["likes"] is likes
    # Declaring the target later asks the relationship for its storage again.
    model.Concept("Food", identify_by={"id": Integer})
    flag = Relationship(model, f"{person} is happy")
    person.happy = flag
    assert flag.column_name == "happy" and model._schema_dirty is True


@pytest.mark.parametrize(
    "target, text",
    [
        ("B", "FK:b_id"),
        ("B", "FKT:a_id"),
        ("B", jt_mapping_string(JoinTable("likes", "src", "tgt"))),
        ("B", jt_mapping_string(JoinTable("likes", "src", "tgt", True, None, ["day", "store"]), value_col="weight")),
        ("B", jt_mapping_string(JoinTable("likes", "src", "tgt", None, True))),
        ("", jt_mapping_string(JoinTable("rel_item_price", "item_id", "price", True, None, ["day"]), prefix="JV")),
    ],
)
def test_extension_accepts_every_mapping_text_form(model, target, text):
    row = model.con.execute(
        "SELECT sovra_register_relationship(?, ?, ?, ?)", ["A", "r", target, text]
    ).fetchone()
    assert row == (True,)
