"""Property declaration, binding and storage-sync signature.

Declarations here are made on a real in-memory model; what a binding stored is
read back from DuckDB's own catalog. End-to-end declarations live in
test_property_model.py.
"""

import pytest

from kelvo_duckdb import property_schema
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.property import ForeignKey, Property, PropertyDefinition
from kelvo_duckdb.relationship import JoinTable, Relationship
from kelvo_duckdb.types import Integer


def columns(model, table):
    """The columns DuckDB holds for ``table``, in order (none when there is no such table)."""
    return [row[0] for row in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]


@pytest.fixture
def storage_runs(monkeypatch):
    """The storage steps that ran, as (property, column, concept); each one runs for real."""
    runs = []
    run = property_schema.sync_property_schema

    def recorded(prop, concept):
        runs.append((prop.name, prop.column_name, concept._concept_name))
        return run(prop, concept)

    monkeypatch.setattr(property_schema, "sync_property_schema", recorded)
    return runs


SHAPES = [
    # reading, source, target concept, target type name, name, c2c, index roles
    ("{Concept:Person} has {Primitive:Integer:age}", "Person", None, "Integer", "age", False, []),
    ("{Concept:Person} has {Primitive:Integer}", "Person", None, "Integer", "has", False, []),
    ("{Concept:Person} works at {Concept:Company}", "Person", "Company", None, "works_at", True, []),
    ("{Concept:Person} has {Concept:Person:parent}", "Person", "Person", None, "parent", True, []),
    ("{Concept:Person:child} has {Concept:Person:parent}", "Person", "Person", None, "child", True, []),
    ("{Concept:A} to {Concept:B} has {Primitive:Float:w}", "A", "B", "Float", "w", True, []),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
     "A", "B", "Float", "qty", True, [("Integer", "t")]),
    ("{Primitive:Integer:x}", None, None, "Integer", "x", False, []),
    ("{Concept:Person} has {Concept:Person:parent} at {Primitive:Date:since}",
     "Person", "Person", "Date", "since", True, []),
    ("{Concept:Person} scores {Primitive:Integer} {Primitive:Float}", "Person", None, "Integer", "scores", False, []),
    ("{Concept:Person} {Primitive:Integer:a} {Primitive:Integer:b} {Primitive:String:c}",
     "Person", None, "String", "c", False, [("Integer", "a"), ("Integer", "b")]),
]


@pytest.mark.parametrize("reading, source, target, type_name, name, c2c, roles", SHAPES)
def test_shapes(model, reading, source, target, type_name, name, c2c, roles):
    p = Property(model, reading)
    assert (p.source_concept_name, p.target_concept_name) == (source, target)
    assert (p.target_type.name if p.target_type is not None else None) == type_name
    assert (p.name, p.column_name, p.is_concept_to_concept) == (name, name, c2c)
    assert p.extra_primitive_roles == roles
    assert p.definition is None and p.required is False and p.inverse is None
    assert not hasattr(p, "_completed_sync_signature")


def test_constructor_fields(model):
    p = Property(model, "{Concept:Order} has total {Primitive:Number.size(10,2)}",
                 column_name="total_amount", required=True, inverse="inv", short_name="total")
    assert p.target_type == "Number.size(10,2)"
    assert (p.name, p.column_name, p._custom_column_name) == ("total", "total_amount", True)
    assert p.required is True and p.inverse == "inv"
    assert p.concepts_and_roles == [("Order", None)]
    assert p.mapped_to is None and p._custom_mapping is False


@pytest.mark.parametrize(
    "kwargs, kind, message",
    [
        ({"column_name": ("a", "b")}, TypeError,
         "Property column_name must be a string, got tuple: ('a', 'b') -- a composite "
         "(multi-column) foreign key mapping isn't supported yet."),
        ({"mapped_to": "orders.customer_id"}, TypeError,
         "Property mapped_to must be a ForeignKey or JoinTable instance, got str: 'orders.customer_id'"),
    ],
)
def test_constructor_refusals(model, kwargs, kind, message):
    with pytest.raises(kind) as err:
        Property(model, "{Concept:Person} has {Primitive:Integer:age}", **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("type_name", ["Any", "Intger", "Number"])
def test_unrecognised_type_is_refused_before_binding(model, type_name):
    person = Concept(model, "Person")
    with pytest.raises(ValueError, match="Unrecognized primitive type name"):
        Property(model, "{Concept:Person} has {Primitive:" + type_name + ":x}")
    assert person.properties == {}


def test_reading_that_is_not_text(model):
    with pytest.raises(TypeError):
        Property(model, 42)


@pytest.mark.parametrize("mapping", [ForeignKey("owner_id"), JoinTable("t", "s", "d")])
def test_accepted_mappings(model, mapping):
    p = Property(model, "{Concept:A} owns {Concept:B}", mapped_to=mapping)
    assert p.mapped_to is mapping and p._custom_mapping is True


def test_records():
    fk = ForeignKey("customer_id")
    d = PropertyDefinition("ref", 3)
    assert fk.column_name == "customer_id"
    assert (d.prop_ref, d.value) == ("ref", 3)


# -- binding ---------------------------------------------------------------


def test_early_binding_registers_member(model, storage_runs):
    person = Concept(model, "Person")
    changes = model.state.schema_changes
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert person.properties["age"] is p
    ref = person.age
    assert isinstance(ref, PropertyReference) and ref.prop_obj is p and ref.concept_ref is person
    assert model.state.schema_dirty is True and model.state.schema_changes > changes
    assert storage_runs == [("age", "age", "Person")]
    assert "age" in columns(model, "person")


def test_unknown_source_stays_unbound_until_assigned(model, storage_runs):
    changes = model.state.schema_changes
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert storage_runs == [] and model.state.schema_changes == changes
    person = Concept(model, "Person")
    assert person.properties == {} and "age" not in columns(model, "person")
    p.bind_name(person, "age")
    assert person.properties == {"age": p}
    assert storage_runs == [("age", "age", "Person")]
    assert "age" in columns(model, "person")


def test_empty_inferred_name_is_not_bound_early(model):
    person = Concept(model, "Person")
    p = Property(model, "{Concept:Person} {Primitive:Integer}")
    assert (p.name, p.column_name) == ("", "")
    assert person.properties == {}
    p.bind_name(person, "score", sync=False)
    assert (p.name, p.column_name) == ("score", "score")


def test_sync_false_binds_without_storage(model, storage_runs):
    person = Concept(model, "Person")
    changes = model.state.schema_changes
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}", sync=False)
    assert person.properties["age"] is p
    assert storage_runs == [] and "age" not in columns(model, "person")
    assert model.state.schema_changes == changes


def test_unsynced_concept_is_left_to_its_own_sync(model, storage_runs):
    Concept(model, "Person", sync=False)
    Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert storage_runs == [] and columns(model, "person") == []


@pytest.mark.parametrize(
    "columns, expected",
    [("id INTEGER", "works_at_id"), ("id INTEGER, WORKS_AT INTEGER", "works_at")],
)
def test_reference_column_adopts_existing_column(model, columns, expected):
    model.con.execute(f"CREATE TABLE person ({columns})")
    person = Concept(model, "Person")
    p = Property(model, "{Concept:Person} works at {Concept:Company}", sync=False)
    assert person.properties["works_at"] is p
    assert p.column_name == expected


def test_custom_column_survives_every_binding(model):
    a = Concept(model, "A")
    p = Property(model, "{Concept:A} owns {Concept:B}", column_name="owner_ref", sync=False)
    p.bind_name(a, "holder", sync=False)
    assert (p.name, p.column_name) == ("holder", "owner_ref")


def test_weighted_binary_keeps_column_when_renamed(model):
    a = Concept(model, "A")
    p = Property(model, "{Concept:A} to {Concept:B} has {Primitive:Float:w}", sync=False)
    p.bind_name(a, "weight", sync=False)
    assert (p.name, p.column_name) == ("weight", "w")
    assert set(a.properties) == {"w", "weight"}


def test_short_name_sets_name_and_default_column(model):
    p = Property(model, "{Concept:Person} has {Concept:Person:parent}", short_name="mother")
    assert (p.name, p.column_name) == ("mother", "mother")


@pytest.mark.parametrize("name", ["model", "properties", "table_name", "extends"])
def test_reserved_names_are_refused_before_anything_changes(model, name):
    person = Concept(model, "Person")
    with pytest.raises(ValueError, match=f"'{name}' is reserved on 'Person'"):
        Property(model, "{Concept:Person} has {Primitive:Integer:" + name + "}")
    assert person.properties == {}
    assert not isinstance(vars(person).get(name), PropertyReference)
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}", sync=False)
    with pytest.raises(ValueError, match="is reserved"):
        p.bind_name(person, name)
    assert p.name == "age" and set(person.properties) == {"age"}


def test_relationship_found_as_source(model):
    person = Concept(model, "Person")
    rel = Relationship(model, "{Concept:Person} is friend of {Concept:Person:friends}")
    assert person.properties["friends"] is rel
    p = Property(model, "{Concept:friends} since {Primitive:Date:since}", sync=False)
    assert rel.properties["since"] is p
    assert rel.since.prop_obj is p
    assert p.source_concept_name == "friends"


@pytest.mark.parametrize("member", ["name", "mapped_to", "target_type", "bind_name"])
def test_relationship_fields_cannot_become_members(model, member):
    Concept(model, "Person")
    rel = Relationship(model, "{Concept:Person} is friend of {Concept:Person:friends}")
    with pytest.raises(ValueError, match=f"{member!r} cannot be a property of relationship 'friends'"):
        Property(model, "{Concept:friends} has {Primitive:String:" + member + "}")
    assert rel.name == "friends" and rel.properties == {}


def test_property_found_as_source_is_refused(model):
    person = Concept(model, "Person")
    Property(model, "{Concept:Person} has {Concept:Person:parent}", sync=False)
    assert person.properties["parent"].is_concept_to_concept
    with pytest.raises(TypeError, match="cannot carry properties of its own"):
        Property(model, "{Concept:parent} since {Primitive:Date:since}")


# -- storage sync signature ------------------------------------------------


def test_repeated_binding_only_marks_dirty(model, storage_runs):
    person = Concept(model, "Person")
    Concept(model, "Company")
    p = Property(model, "{Concept:Person} works at {Concept:Company}")
    assert isinstance(p.mapped_to, ForeignKey)  # filled in by the run
    stored = columns(model, "person")
    assert p.mapped_to.column_name in stored
    changes = model.state.schema_changes
    assert p.bind_name(person, "works_at") is None
    assert model.state.schema_dirty is True and model.state.schema_changes > changes
    assert len(storage_runs) == 1 and columns(model, "person") == stored


def test_incomplete_run_records_nothing(model, storage_runs):
    person = Concept(model, "Person")
    # The target is not declared yet: the run cannot complete and stores nothing.
    p = Property(model, "{Concept:Person} works at {Concept:Company}")
    assert not hasattr(p, "_completed_sync_signature")
    assert p.mapped_to is None and columns(model, "person") == ["id"]
    Concept(model, "Company")
    p.bind_name(person, "works_at")
    assert len(storage_runs) == 2
    assert p.mapped_to.column_name in columns(model, "person")


def test_rebinding_under_another_name_runs_again(model, storage_runs):
    person = Concept(model, "Person")
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    person_age = person.properties["age"]
    p.bind_name(person, "years")
    assert person_age is p and set(person.properties) == {"age", "years"}
    assert storage_runs == [("age", "age", "Person"), ("years", "years", "Person")]
    assert {"age", "years"} <= set(columns(model, "person"))


def test_signature_elements(model):
    person = Concept(model, "Person", table_name="people")
    p = Property(model, "{Concept:Person} to {Concept:B} has {Primitive:Float:w}",
                 mapped_to=JoinTable("pb", "p_id", "b_id"), sync=False)
    assert p._sync_signature(person) == (
        "Person", "people", "w", "w", "B", True, "JoinTable", None, "pb", "p_id", "b_id", True)


def test_unreadable_signature_never_skips(model, storage_runs):
    person = Concept(model, "Person")
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}")

    class Exploding:
        _synced = True
        _concept_name = "Person"

        @property
        def table_name(self):
            raise RuntimeError("boom")

    assert p._sync_signature(Exploding()) is None
    for _ in range(2):
        with pytest.raises(RuntimeError, match="boom"):  # the storage step ran and read the table
            p._sync_schema(Exploding())
    assert len(storage_runs) == 3
    assert person.properties["age"] is p


def test_sync_refusal_passes_out_and_leaves_no_member(model):
    person = Concept(model, "Person")
    kept = Property(model, "{Concept:Person} has {Primitive:Integer:height}")
    # The table goes from outside the model: no column can be added to it any more.
    model.con.execute("DROP TABLE person")
    refused = "cannot be added there"
    with pytest.raises(ValueError, match=refused):
        Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert "age" not in person.properties and "age" not in vars(person)
    # Bound again under another name, a refused binding leaves the property as it was.
    fields = dict(vars(kept))
    with pytest.raises(ValueError, match=refused):
        kept.bind_name(person, "size")
    assert "size" not in person.properties and "size" not in vars(person)
    assert person.properties["height"] is kept and vars(kept) == fields


def test_column_exists_goes_through_the_cache(model):
    model.con.execute("CREATE TABLE person (Age INTEGER)")
    p = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    assert p._column_exists("person", "age") is True
    assert p._column_exists("person", "name") is False


def test_target_and_subject(model):
    c2c = Property(model, "{Concept:Person} works at {Concept:Company}")
    typed = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    untyped = Property(model, "{Concept:Person} is nice")
    assert (c2c.subject, c2c.target) == ("Person", "Company")
    assert typed.target == "Integer" and typed.target_type is Integer
    assert untyped.target is None
    typed.target_type = "Number.size(3,1)"
    assert typed.target == "Number.size(3,1)"
