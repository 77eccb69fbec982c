"""Relationship declaration shapes, naming, binding and display."""

import copy
import warnings

import pytest

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable, Relationship, RelationshipName
from kelvo_duckdb.types import Boolean, Float, Integer, String


def concept(model, name):
    return Concept(model, name, sync=False)


def type_name(t):
    return None if t is None else t.name


SHAPES = [
    # reading, short name -> (source, target, name, c2c, primitive-valued, target type,
    #                         value type, value column, index roles, column_name or None)
    ("{Concept:Person} is parent of {Concept:Person}", None,
     ("Person", "Person", "is_parent_of", True, False, None, None, None, [], None)),
    ("{Concept:Person} likes {Concept:Food:favourite}", None,
     ("Person", "Food", "favourite", True, False, None, None, None, [], None)),
    ("{Concept:Person:fan} likes {Concept:Food}", None,
     ("Person", "Food", "likes", True, False, None, None, None, [], None)),
    ("{Concept:Person} likes {Concept:Food:favourite}", "loves",
     ("Person", "Food", "loves", True, False, None, None, None, [], None)),
    ("{Concept:Person} is happy", None,
     ("Person", None, "is_happy", False, False, "Boolean", None, None, [], "is_happy")),
    ("{Concept:Person} has {Primitive:String:nickname}", "alias",
     ("Person", None, "nickname", False, True, "String", None, None, [], "nickname")),
    ("{Concept:Item} on {Primitive:Date:day} costs {Primitive:Float:price}", None,
     ("Item", None, "price", False, True, "Float", None, None, [("Date", "day")], "price")),
    ("{Concept:Item} {Primitive:Integer} {Primitive:Float:w}", None,
     ("Item", None, "w", False, True, "Float", None, None, [], "w")),
    ("{Concept:Item} weighs {Primitive:Float}", "weight",
     ("Item", None, "weight", False, True, "Float", None, None, [], "weight")),
    ("{Concept:City} to {Concept:City} is {Primitive:Float}", None,
     ("City", "City", "to_is", True, False, None, "Float", "value", [], None)),
    ("{Concept:City} to {Concept:City:dest} is {Primitive:Float:dist}", None,
     ("City", "City", "dest", True, False, None, "Float", "dist", [], None)),
    ("{Concept:A} to {Concept:B} on {Primitive:Date:day} at {Primitive:String:store} "
     "is {Primitive:Number.size(10,2):amt}", None,
     ("A", "B", "to_on_at_is_primitive_number_size_10_2_amt", True, False, None, "Number.size(10,2)", "amt",
      [("Date", "day"), ("String", "store")], None)),
    ("{Concept:A} gives {Concept:B} to {Concept:C} on {Primitive:Date:day}", None,
     ("A", "C", "gives_to_on", True, False, None, None, None, [], None)),
    ("{Primitive:Integer:is_bucket_1}", None,
     (None, None, "is_bucket_1", False, True, "Integer", None, None, [], "is_bucket_1")),
    ("bucket flag", None,
     (None, None, "bucket_flag", False, False, "Boolean", None, None, [], "bucket_flag")),
]


@pytest.mark.parametrize("reading, short_name, expected", SHAPES)
def test_shapes(model, reading, short_name, expected):
    r = Relationship(model, reading, short_name=short_name)
    got = (r.source_concept_name, r.target_concept_name, r.name, r.is_concept_to_concept,
           r.is_primitive_valued, type_name(r.target_type), r.value_type, r.value_column_name,
           r.extra_primitive_roles, getattr(r, "column_name", None))
    assert got == expected
    assert type(r.name) is RelationshipName and r.properties == {}
    assert r._is_union_typed is False and r.fk_on_source is False


def test_constructor_stores_arguments(model):
    jt = JoinTable("t", "s", "d")
    r = Relationship(model, "{Concept:A} x {Concept:B}", jt, True, "inv", None, True)
    assert (r.mapped_to, r._custom_mapping, r.required, r.inverse, r.fk_on_source) == (jt, True, True, "inv", True)
    assert r.concepts_and_roles == [("A", None), ("B", None)]
    assert r.table_name == "t"


@pytest.mark.parametrize(
    "reading",
    ["{Concept:Item} costs {Primitive:Flot}", "{Concept:Item} costs {Primitive:Number.size(10,2)}",
     "{Concept:Item} costs {Primitive:Any:x}"],
)
def test_value_type_must_be_a_primitive_name(model, reading):
    item = concept(model, "Item")
    with pytest.raises(ValueError, match="Unrecognized primitive type name"):
        Relationship(model, reading)
    assert item.properties == {}


def test_anonymous_names_follow_declaration_order(model):
    first = Relationship(model, "{Concept:A}{Concept:B}")
    second = Relationship(model, "{Concept:A} - {Concept:B}")
    assert (first.name, second.name) == ("rel_anon_1", "rel_anon_2")
    # A model declared again in the same order names them the same way, so
    # their auto-named storage is found again.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        again = Model(require_extension=False)
    try:
        assert Relationship(again, "{Concept:A}{Concept:B}").name == "rel_anon_1"
    finally:
        again.con.close()


def test_union_typed_target(model):
    target = concept(model, "Owner")
    target._is_concept_union = True
    target._union_members = {"Person": ("person", "id")}
    r = Relationship(model, "{Concept:Car} owned by {Concept:Owner}", fk_on_source=False)
    assert r._is_union_typed is True and r.fk_on_source is True
    assert r._union_members is target._union_members
    later = Relationship(model, "{Concept:Car} parked at {Concept:Garage}")
    assert later._is_union_typed is False and not hasattr(later, "_union_members")


def test_early_binding(model):
    person = concept(model, "Person")
    model.state.schema_dirty = False
    r = Relationship(model, "{Concept:Person} likes {Concept:Food}")
    assert person.properties["likes"] is r
    ref = person.__dict__["likes"]
    assert isinstance(ref, PropertyReference) and ref.prop_obj is r and ref.concept_ref is person
    assert model.state.schema_dirty is True


def test_unregistered_source_stays_unbound(model):
    r = Relationship(model, "{Concept:Person} likes {Concept:Food}")
    person = concept(model, "Person")
    assert person.properties == {} and r.source_concept_name == "Person"


def test_reserved_name_fails_before_registration(model):
    person = concept(model, "Person")
    with pytest.raises(ValueError, match="'model' is reserved on 'Person'"):
        Relationship(model, "{Concept:Person} owns {Concept:Car:model}")
    assert person.properties == {} and person.model is model


# -- names ---------------------------------------------------------------------


def test_name_behaves_as_plain_text(model):
    person = concept(model, "Person")
    r = Relationship(model, "{Concept:Person} is friend of {Concept:Person}")
    person.friends = r
    assert r.name == "friends" and hash(r.name) == hash("friends")
    assert {"friends": 1}[r.name] == 1 and r.name.upper() == "FRIENDS"
    assert str(r) == "friends" and f"{r}" == "{Concept:friends}" and f"{r:f}" == "{Concept:friends:f}"
    assert copy.deepcopy(r.name) is r.name
    assert not hasattr(r.name, "alias")


@pytest.mark.parametrize(
    "reading, attr, message",
    [
        ("{Concept:Customer} placed {Concept:Order}", "alias",
         "'placed.name' is the relationship's OWN name (the string 'placed'), so it has no "
         "'.alias' -- it is not Customer's 'name' property, which is the usual intent. A "
         "Relationship has no projectable properties of its own; bind the concept to a reference "
         "and project from that instead:\n    customer = Customer.ref()\n"
         "    ....where(placed(customer)).select(customer.name.alias('customer'))"),
        ("{Concept:Customer} placed {Concept:Order}", "_private", "_private"),
        ("{Primitive:Integer:bucket}", "alias", "'RelationshipName' object has no attribute 'alias'"),
    ],
)
def test_name_explains_misuse(model, reading, attr, message):
    r = Relationship(model, reading)
    with pytest.raises(AttributeError) as err:
        getattr(r.name, attr)
    assert str(err.value) == message


def test_name_without_source_points_at_target(model):
    r = Relationship(model, "{Concept:Customer} placed {Concept:Order}")
    r.source_concept_name = None
    with pytest.raises(AttributeError, match="it is not Order's 'name' property"):
        r.name.alias("x")
    with pytest.raises(AttributeError, match="^'RelationshipName' object has no attribute 'x'$"):
        RelationshipName("free").x


def test_name_assignment_wraps_plain_text_only(model):
    r = Relationship(model, "{Concept:A} x {Concept:B}")
    s = Relationship(model, "{Concept:A} y {Concept:B}")
    r.name = s.name
    assert r.name is s.name and r.name._relationship is s
    r.name = None
    assert r.name is None and str(r) == ""


@pytest.mark.parametrize("attr", ["table_name", "subject", "target"])
def test_read_only_properties(model, attr):
    r = Relationship(model, "{Concept:A} x {Concept:B}")
    with pytest.raises(AttributeError):
        setattr(r, attr, "v")


@pytest.mark.parametrize(
    "mapping, expected",
    [(None, None), (JoinTable("likes", "s", "t"), "likes"), (ForeignKey("c_id"), AttributeError)],
)
def test_table_name(model, mapping, expected):
    r = Relationship(model, "{Concept:A} x {Concept:B}", mapped_to=mapping)
    if expected is AttributeError:
        with pytest.raises(AttributeError):
            r.table_name
    else:
        assert r.table_name == expected
    assert (r.subject, r.target) == ("A", "B")


# -- binding ---------------------------------------------------------------------


def test_rebinding_value_relationship_moves_its_member(model):
    person = concept(model, "Person")
    r = Relationship(model, "{Concept:Person} has {Primitive:String:nickname}")
    person.alias_name = r
    assert set(person.properties) == {"alias_name"}
    assert "nickname" not in person.__dict__
    assert (r.name, r.column_name, r.source_concept_name) == ("alias_name", "alias_name", "Person")


def test_rebinding_concept_relationship_keeps_both_members(model):
    person = concept(model, "Person")
    r = Relationship(model, "{Concept:Person} is friend of {Concept:Person}")
    person.friends = r
    assert person.properties["is_friend_of"] is r and person.properties["friends"] is r
    assert not hasattr(r, "column_name")


def test_binding_a_flag_sets_its_column(model):
    person = concept(model, "Person")
    r = Relationship(model, "{Concept:Person} is happy")
    r.bind_name(person, "happy")
    assert (r.name, r.column_name) == ("happy", "happy")
    assert person.properties["is_happy"] is r  # flags keep their earlier member


def test_binding_under_reserved_name_changes_nothing(model):
    person = concept(model, "Person")
    r = Relationship(model, "{Concept:Person} has {Primitive:String:nickname}")
    with pytest.raises(ValueError, match="'properties' is reserved on 'Person'"):
        r.bind_name(person, "properties")
    assert r.name == "nickname" and set(person.properties) == {"nickname"}


def test_binding_runs_the_storage_step(model, monkeypatch):
    person = Concept(model, "Person")
    Concept(model, "Food")
    r = Relationship(model, "{Concept:Person} likes {Concept:Food}")
    seen = []
    run = Relationship._sync_schema

    def recorded(self, c):
        seen.append((self.name, c))
        return run(self, c)

    monkeypatch.setattr(Relationship, "_sync_schema", recorded)
    r.bind_name(person, "likes")
    r.bind_name(person, "likes")
    assert seen == [("likes", person), ("likes", person)]
    tables = {row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    assert r.table_name in tables


def test_storage_step_marks_schema_dirty(model):
    person = concept(model, "Person")
    r = Relationship(model, "{Concept:Person} likes {Concept:Food}")
    model.state.schema_dirty = False
    assert r._sync_schema(person) is None
    assert model.state.schema_dirty is True


@pytest.mark.parametrize("t", [Boolean, Float, Integer, String])
def test_unary_and_value_target_types_are_shared_type_objects(model, t):
    reading = "{Concept:P} is on" if t is Boolean else "{Concept:P} has {Primitive:" + t.name + ":v}"
    assert Relationship(model, reading).target_type is t
