"""Concept declaration, variables, casts, identity schemes and labels."""

import warnings

import pytest

from kelvo_duckdb.concept import (
    AttributeRepresentation,
    CallableDict,
    CallableString,
    Concept,
    ConceptReference,
    EntityCreation,
)
from kelvo_duckdb.expression import AliasedExpression, PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Date, Float, Integer, Number, String, Type


@pytest.fixture
def model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield Model("lang_core_concepts", require_extension=False)


def columns(model, table):
    rows = model.con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    ).fetchall()
    return dict(rows)


# -- declaration -----------------------------------------------------------------


@pytest.mark.parametrize("table_name, expected", [(None, "orderline"), ("", "orderline"), ("ol", "ol")])
def test_table_name(model, table_name, expected):
    concept = Concept(model, "OrderLine", table_name=table_name)
    assert concept.table_name == expected
    assert model._concepts["OrderLine"] is concept
    assert expected in {row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}


def test_fields_after_construction(model):
    parents = []
    concept = Concept(model, "Thing", extends=parents, partition_by="region", partitions={"eu": "EU"})
    assert concept.model is model and concept._concept_name == "Thing"
    assert isinstance(concept.identify_by, CallableDict) and dict(concept.identify_by) == {}
    assert concept.identify_by.concept is concept
    assert concept.extends is not parents  # an empty list argument is falsy: a new list
    assert (concept.partition_by, concept.partitions, concept.properties) == ("region", {"eu": "EU"}, {})
    assert concept._synced is True and concept._identity_includes_type is False


def test_identity_keys_become_properties(model):
    customer = Concept(model, "Customer", identify_by={"code": String})
    person = Concept(model, "Person", identify_by={"ssn": String})
    order = Concept(model, "Order", identify_by={"customer": customer, "number": Integer})
    ssn = person.properties["ssn"]
    assert (ssn.name, ssn.is_concept_to_concept, ssn.fstring) == ("ssn", False, "{Concept:Person} has {Primitive:String:ssn}")
    key = order.properties["customer"]
    assert (key.name, key.is_concept_to_concept, key.fstring) == (
        "customer",
        True,
        "{Concept:Order} has {Concept:Customer:customer}",
    )
    assert isinstance(person.ssn, PropertyReference) and person.ssn.concept_ref is person
    assert columns(model, "person") == {"ssn": "VARCHAR"}
    assert set(columns(model, "order")) >= {"customer", "number"}


def test_identity_key_given_as_type_text(model):
    concept = Concept(model, "Flight", identify_by={"code": "String", "price": "Number.size(10, 2)"})
    assert concept.properties["code"].target_type is String
    assert columns(model, "flight")["price"] == "DECIMAL(10,2)"


def test_identity_key_of_an_unusable_type(model):
    with pytest.raises(TypeError) as err:
        Concept(model, "Bad", identify_by={"k": "Strng"})
    assert str(err.value).startswith("Concept('Bad', identify_by=...) key 'k' has type 'Strng'")


def test_inheritance_first_parent_wins_and_both_sync(model, monkeypatch):
    a = Concept(model, "A")
    b = Concept(model, "B")
    a.code = model.Property(f"{a} has {String:code}")
    b.code = model.Property(f"{b} has {Integer:code}")
    synced = []
    for prop in (a.properties["code"], b.properties["code"]):
        monkeypatch.setattr(prop, "_sync_schema", lambda concept, p=prop: synced.append((p, concept)))
    child = Concept(model, "Child", extends=[a, b])
    assert child.properties["code"] is a.properties["code"]
    assert child.code.prop_obj is a.properties["code"] and child.code.concept_ref is child
    assert [(p, c) for p, c in synced] == [(a.properties["code"], child), (b.properties["code"], child)]


def test_unsynced_concept(model):
    parent = Concept(model, "P")
    parent.code = model.Property(f"{parent} has {String:code}")
    child = Concept(model, "Q", extends=[parent], identify_by={"k": Integer}, sync=False)
    assert child._synced is False and model._concepts["Q"] is child
    assert set(child.properties) == {"code", "k"}
    assert columns(model, "q") == {}


def test_relationship_declared_before_its_target_gets_storage(model, monkeypatch):
    order = Concept(model, "Order")
    rel = model.Relationship(f"{order} placed by {{Concept:Customer:customer}}")
    order.customer = rel
    calls = []
    monkeypatch.setattr(rel, "_sync_schema", lambda concept: calls.append(concept))
    Concept(model, "Customer", sync=False)
    assert calls == [order]


def test_texts(model):
    person = Concept(model, "Person", sync=False)
    assert str(person) == "{Concept:Person}"
    assert f"{person}" == "{Concept:Person}"
    assert f"{person:boss}" == "{Concept:Person:boss}"


def test_item_access(model):
    person = Concept(model, "Person")
    person.age = model.Property(f"{person} has {Integer:age}")
    assert person["age"].prop_obj is person.age.prop_obj
    with pytest.raises(KeyError) as err:
        person["ref"]
    assert err.value.args == ("ref",)


def test_single_concept_as_extends_fails_before_registration(model):
    parent = Concept(model, "P")
    with pytest.raises(TypeError) as err:
        Concept(model, "Q", extends=parent)
    assert str(err.value) == (
        "Concept('Q', extends=...) takes a list of concepts, got a single Concept; write "
        "extends=[P] instead."
    )
    assert "Q" not in model._concepts


def test_redeclaring(model):
    first = Concept(model, "Person")
    second = Concept(model, "Person")
    assert model._concepts["Person"] is second
    assert model.Concept("Person") is second and first is not second


# -- variables and names --------------------------------------------------------------


def test_ref_aliases(model):
    person = Concept(model, "Person", sync=False)
    company = Concept(model, "Company", sync=False)
    p1 = person.ref()
    assert (p1.alias, p1._auto_alias) == ("Person_1", True)
    assert company.ref().alias == "Company_2"
    assert person.ref(None).alias == "Person_3"
    named = person.ref("p")
    assert named.alias == "p" and "_auto_alias" not in named.__dict__
    assert model.ref_counter == 3


def test_reference_record(model):
    person = Concept(model, "Person", sync=False)
    p = person.ref("p")
    assert isinstance(p.alias, CallableString) and p.alias == "p" and p.alias.ref_obj is p
    assert repr(p) == "p" and p.alias() == "p"
    aliased = p.alias("who")
    assert isinstance(aliased, AliasedExpression) and aliased.expr is p and aliased.alias_name == "who"
    assert p.is_optional is False and p.optional() is p and p.is_optional is True
    assert {p.alias: 1}["p"] == 1
    rep = AttributeRepresentation(String, False)
    assert (rep._target, rep._is_relationship) == (String, False)


def test_name_attribute(model):
    person = Concept(model, "Person")
    assert person.name == "Person"
    person.name = model.Property(f"{person} has {String:name}")
    assert person._concept_name == "Person"
    first, second = person.name, person.name
    assert isinstance(first, PropertyReference) and first is not second
    assert first.concept_ref is person and first.prop_obj is second.prop_obj
    child = Concept(model, "Child", extends=[person])
    assert child.name.concept_ref is child and child.name.prop_obj is first.prop_obj


def test_assigning_text_to_name_renames(model):
    person = Concept(model, "Person", sync=False)
    person.name = "Human"
    assert person._concept_name == "Human" and str(person) == "{Concept:Human}"


def test_cast_of_an_entity_valued_argument(model):
    company = Concept(model, "Company", sync=False)
    person = Concept(model, "Person", identify_by={"ssn": String}, sync=False)
    plain = Concept(model, "Plain", sync=False)
    c = company.ref("c")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        intent = person(c)
        assert isinstance(intent, EntityCreation) and intent._properties == {"ssn": c}
        assert plain(c)._properties == {"id": c}


def test_cast_with_composite_identity(model):
    pair = Concept(model, "Pair", identify_by={"a": Integer, "b": Integer}, sync=False)
    same = Concept(model, "Same", identify_by={"b": Integer, "a": Integer}, sync=False)
    other = Concept(model, "Other", identify_by={"a": Integer, "c": Integer}, sync=False)
    s = same.ref("s")
    assert pair(s) is s
    o = other.ref("o")
    assert pair(o)._properties == {"a": o}


@pytest.mark.parametrize("value, type_name", [(42, "int"), ("text", "str"), (Integer.ref("v"), "PrimitiveReference")])
def test_cast_refuses_other_values(model, value, type_name):
    person = Concept(model, "Person", sync=False)
    with pytest.raises(TypeError) as err:
        person(value)
    assert str(err.value) == f"Concept 'Person' is not callable with argument of type {type_name}"


# -- identity schemes and labels --------------------------------------------------------


def test_effective_identity_scheme(model):
    a = Concept(model, "A", identify_by={"a": String}, sync=False)
    b = Concept(model, "B", identify_by={"a": Integer, "b": Date}, sync=False)
    own = Concept(model, "Own", identify_by={"x": "Float", "d": "Number.size(10,2)", "c": a}, extends=[a], sync=False)
    scheme = own.get_identity_scheme()
    assert list(scheme) == ["x", "d", "c"]
    assert scheme["x"] is Float and scheme["c"] is a
    assert isinstance(scheme["d"], Type) and scheme["d"].sql_type == "DECIMAL(10,2)"
    merged = Concept(model, "Merged", extends=[a, b], sync=False)
    assert list(merged.get_identity_scheme().items()) == [("a", Integer), ("b", Date)]
    assert Concept(model, "Bare", sync=False).get_identity_scheme() == {}
    assert merged.get_identity_scheme() is not merged.identify_by


def test_identity_includes_type_is_inherited(model):
    top = Concept(model, "Top", identity_includes_type="yes", sync=False)
    mid = Concept(model, "Mid", extends=[top], sync=False)
    low = Concept(model, "Low", extends=[mid], sync=False)
    assert low.get_identity_includes_type() is True and top.get_identity_includes_type() is True
    assert Concept(model, "Solo", sync=False).get_identity_includes_type() is False


def test_labels_of_a_diamond(model):
    a = Concept(model, "A", sync=False)
    b = Concept(model, "B", extends=[a], sync=False)
    c = Concept(model, "C", extends=[a], sync=False)
    d = Concept(model, "D", extends=[b, c], sync=False)
    assert d.get_labels() == ["D", "B", "A", "C"]


def test_to_identity_and_lookup(model):
    order = Concept(model, "Order", sync=False)
    model.ref_counter = 4
    first = order.to_identity(number=7)
    order.ref()
    second = order.lookup(number=8, region="eu")
    assert (first.alias, second.alias) == ("Order_5", "Order_7")
    assert first.lookup_fields == {"number": 7} and first._auto_alias is True
    assert second.lookup_fields == {"number": 8, "region": "eu"}
    assert Concept.lookup is Concept.to_identity


def test_identify_by_call_form(model, monkeypatch):
    flight = Concept(model, "Flight", sync=False)
    flight.carrier = model.Property(f"{flight} has {String:carrier}")
    flight.number = model.Property(f"{flight} has {Integer:number}")
    calls = []
    monkeypatch.setattr(flight, "_sync_schema", lambda: calls.append(1))
    flight.identify_by(flight.carrier, flight.number)
    assert list(flight.identify_by.items()) == [("carrier", String), ("number", Integer)]
    assert calls == [1]
    flight.identify_by()
    assert dict(flight.identify_by) == {} and calls == [1, 1]


def test_identify_by_refuses_another_concepts_property(model, monkeypatch):
    flight = Concept(model, "Flight", identify_by={"code": String}, sync=False)
    airport = Concept(model, "Airport", sync=False)
    airport.code = model.Property(f"{airport} has {String:code}")
    monkeypatch.setattr(flight, "_sync_schema", lambda: pytest.fail("must not sync"))
    for bad in (airport.code, flight.ref("f").code):
        with pytest.raises(ValueError) as err:
            flight.identify_by(bad)
        assert str(err.value) == "Cannot configure identity using property of another concept"
    assert list(flight.identify_by) == ["code"]


def test_reference_of_a_concept_is_a_concept_reference(model):
    person = Concept(model, "Person", sync=False)
    assert isinstance(person.ref(), ConceptReference)
    assert person.ref().concept is person
