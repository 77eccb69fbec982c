"""Concept attribute access, concept references, entity creation and fact records."""

import datetime
import warnings

import pytest

from kelvo_duckdb.concept import (
    Concept,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
)
from kelvo_duckdb.concept_helpers import (
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES,
    check_property_name_not_reserved,
    find_sibling_property_concepts,
)
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Boolean, Date, DateTime, Float, Integer, Number, String

UNDECLARED = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via Concept.new(...), "
    "model.data(df).to_schema(), or defining a Property explicitly) before accessing it."
)


@pytest.fixture
def model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield Model("lang_core_attributes", require_extension=False)


def test_name_lists():
    assert len(CONCEPT_ATTRIBUTE_BLOCKLIST) == 49
    assert {"to_df", "values", "Concept", "where", "wrapper"} <= CONCEPT_ATTRIBUTE_BLOCKLIST
    assert _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES == {
        "extends", "identify_by", "model", "partition_by", "partitions", "properties", "table_name",
    }


@pytest.mark.parametrize(
    "name, concept_name, start, end",
    [
        ("model", "Thing", "'model' is reserved on 'Thing' -- it collides", "e.g. model_, with column_name='model' to keep the real column name."),
        ("properties", None, "'properties' is reserved -- it collides", "e.g. properties_, with column_name='properties' to keep the real column name."),
        ("table_name", "", "'table_name' is reserved -- it collides", "column_name='table_name' to keep the real column name."),
    ],
)
def test_reserved_name_message(name, concept_name, start, end):
    with pytest.raises(ValueError) as err:
        check_property_name_not_reserved(name, concept_name)
    assert str(err.value).startswith(start) and str(err.value).endswith(end)


def test_binding_under_a_reserved_name_changes_nothing(model):
    thing = Concept(model, "Thing")
    with pytest.raises(ValueError, match="^'model' is reserved on 'Thing'"):
        thing.model = model.Property(f"{{Concept:Other}} has {String:x}")
    assert thing.model is model and "model" not in thing.properties


# -- concept attribute access ----------------------------------------------------


@pytest.mark.parametrize("name", ["_cache", "__deepcopy__", "to_df", "values", "filters"])
def test_refused_names(model, name):
    order = Concept(model, "Order")
    with pytest.raises(AttributeError) as err:
        getattr(order, name)
    assert str(err.value) == f"Concept 'Order' has no attribute '{name}'"
    assert getattr(order, name, "default") == "default"


def test_declared_and_recapitalised_properties(model):
    order = Concept(model, "Order")
    order.total = model.Property(f"{order} has {Float:total}")
    stored = order.total
    assert order.total is stored  # the reference assignment stored on the object
    del order.__dict__["total"]
    fresh = order.total
    assert fresh is not order.total and fresh.concept_ref is order
    upper = order.TOTAL
    assert upper._name == "TOTAL" and upper.prop_obj is order.properties["total"]
    assert order.properties["TOTAL"] is order.properties["total"]
    assert order.TOTAL is upper


def test_property_declared_on_a_supertype_later(model):
    # Unsynced, so that no storage propagation copies the property down.
    product = Concept(model, "Product", sync=False)
    item = Concept(model, "Item", extends=[product], sync=False)
    product.price = model.Property(f"{product} has {Float:price}")
    price = item.price
    assert price.concept_ref is item and price.prop_obj is product.properties["price"]
    assert "price" not in item.properties
    item.identify_by(price)  # accepted by the identity call form
    assert list(item.identify_by) == ["price"]


def test_id_declared_once_without_overwriting_has(model):
    order = Concept(model, "Order")
    order.has = model.Property(f"{order} has {Integer:has}")
    user_has = order.properties["has"]
    ident = order.id
    assert ident._name == "id" and ident.prop_obj.name == "id" and ident.prop_obj.target_type is String
    assert order.id is ident
    assert order.properties["has"] is user_has and order.has.prop_obj is user_has
    assert "ID" not in order.properties


def test_id_is_asked_of_supertypes_first(model):
    base = Concept(model, "Base", sync=False)
    child = Concept(model, "Kid", extends=[base], sync=False)
    ident = child.id
    assert ident.prop_obj is base.properties["id"] and ident.concept_ref is child
    assert "id" not in child.properties


@pytest.mark.parametrize(
    "sql_type, logical",
    [
        ("BIGINT", Integer),
        ("INTEGER", Integer),
        ("DOUBLE", Float),
        ("BOOLEAN", Boolean),
        ("DATE", Date),
        ("TIMESTAMP", DateTime),
        ("VARCHAR", String),
    ],
)
def test_live_column_takes_its_real_type(model, sql_type, logical):
    model.con.execute(f'CREATE TABLE "order" (id VARCHAR, preds {sql_type})')
    order = Concept(model, "Order")
    order.has = model.Property(f"{order} has {Integer:has}")
    user_has = order.properties["has"]
    preds = order.PREDS
    prop = preds.prop_obj
    assert prop.name == "PREDS" and prop.column_name == "PREDS"
    assert prop.target_type is logical
    assert order.properties["has"] is user_has


def test_live_decimal_column(model):
    model.con.execute('CREATE TABLE "order" (id VARCHAR, amount DECIMAL(12,3))')
    order = Concept(model, "Order")
    assert order.amount.prop_obj.target_type == "Number.size(12,3)"


def test_synthetic_concept_declares_any_name(model):
    view = Concept(model, "Synthetic", sync=False)
    view._is_cte_backed = True
    ref = view.whatever
    assert ref.prop_obj.target_type is Float and "whatever" in view.properties


def test_missing_property_messages(model):
    order = Concept(model, "Order")
    customer = Concept(model, "Customer")
    order.customer = model.Relationship(f"{order} placed by {customer:customer}")
    customer.city = model.Property(f"{customer} has {String:city}")
    with pytest.raises(AttributeError) as err:
        order.city  # noqa: B018
    assert str(err.value) == "Order has no property 'city'.\n\nReachable from Order:\n    Order.customer.city    (Customer)"
    with pytest.raises(AttributeError) as err:
        order.colour  # noqa: B018
    assert str(err.value) == "Order has no property 'colour'" + UNDECLARED


def test_sibling_search(model):
    a = Concept(model, "A")
    b = Concept(model, "B", extends=[a])
    c = Concept(model, "C")
    hidden = Concept(model, "Hidden", sync=False)
    hidden._is_cte_backed = True
    hidden.properties["code"] = object()
    a.code = model.Property(f"{a} has {String:code}")
    c.code = model.Property(f"{c} has {String:code}")
    assert find_sibling_property_concepts(model, a, "code") == ["B", "C"]
    Concept(model, "B2", extends=[a])
    assert find_sibling_property_concepts(model, c, "code") == ["A", "B", "B2"]
    assert find_sibling_property_concepts(model, c, "id") == []
    assert find_sibling_property_concepts(model, hidden, "code") == []


def test_assignment_hook(model):
    person = Concept(model, "Person")
    prop = model.Property(f"{{Concept:Nobody}} has {String:full}")
    person.full = prop
    assert person.properties["full"] is prop and person.full.prop_obj is prop
    person.note = 5
    assert person.note == 5 and "note" not in person.properties


def test_attribute_listing(model):
    base = Concept(model, "Base")
    base.code = model.Property(f"{base} has {String:code}")
    child = Concept(model, "Child", extends=[base])
    child.code = model.Property(f"{child} has {Integer:code}")
    child.owner = model.Relationship(f"{child} owned by {{Concept:Ghost}}")
    child.owner.prop_obj.target_concept_name = "Ghost"
    listing = child._attributes
    assert list(listing)[0] == "code" and listing["code"]._target is Integer
    assert listing["owner"]._is_relationship is True and listing["owner"]._target == "Ghost"


# -- concept references ------------------------------------------------------------


@pytest.mark.parametrize("name", ["_x", "filters", "lookup_fields", "relationship_path", "values"])
def test_reference_refusals(model, name):
    order = Concept(model, "Order")
    order.values = "not a property"
    o = order.ref("o")
    with pytest.raises(AttributeError) as err:
        getattr(o, name)
    assert str(err.value) == f"ConceptReference 'o' has no attribute '{name}'"
    with pytest.raises(AttributeError):
        o[name]


def test_reference_subscription_reaches_hidden_names(model):
    order = Concept(model, "Order")
    order.alias = model.Property(f"{order} has {String:alias}")
    o = order.ref("o")
    assert o.alias == "o"
    assert o["alias"]._name == "alias" and o["alias"].concept_ref is o


def test_reference_id_shortcut(model):
    order = Concept(model, "Order", identify_by={"number": Integer})
    o = order.ref("o")
    assert o.id._name == "number"
    pair = Concept(model, "Pair", identify_by={"a": Integer, "b": Integer})
    assert pair.ref("p").id._name == "id" and "id" in pair.properties


def test_reference_property_resolution(model):
    product = Concept(model, "Product")
    second = Concept(model, "Second")
    item = Concept(model, "Item", extends=[product, second])
    product.price = model.Property(f"{product} has {Float:price}")
    second.price = model.Property(f"{second} has {Float:price}")
    i = item.ref("i")
    price = i.price
    assert price.concept_ref is i and price.prop_obj is product.properties["price"]
    item.own = model.Property(f"{item} has {Integer:own}")
    first, again = i.own, i.own
    assert first is not again and first.prop_obj is again.prop_obj


def test_reference_live_column(model):
    model.con.execute('CREATE TABLE "order" (id VARCHAR, note VARCHAR)')
    order = Concept(model, "Order")
    o = order.ref("o")
    assert o.note.concept_ref is o and order.properties["note"].target_type is String


def test_reference_missing_messages(model):
    order = Concept(model, "Order")
    other = Concept(model, "Other")
    other.city = model.Property(f"{other} has {String:city}")
    o = order.ref("o")
    with pytest.raises(AttributeError) as err:
        o.city  # noqa: B018
    assert str(err.value) == (
        "Order has no property 'city'.\n\nNot reachable from Order (within 3 hops). Defined on: Other"
    )
    with pytest.raises(AttributeError) as err:
        o.colour  # noqa: B018
    assert str(err.value) == "Order has no property 'colour'" + UNDECLARED


# -- entity creation -----------------------------------------------------------------


def test_new_declares_unknown_keys_with_their_value_type(model):
    person = Concept(model, "Person")
    values = {
        "age": 41,
        "height": 1.8,
        "active": True,
        "born": datetime.date(1980, 1, 2),
        "seen": datetime.datetime(2020, 1, 1, 8),
        "nick": "Al",
    }
    with pytest.warns(UserWarning) as record:
        creation = person.new(**values)
    expected = {"age": Integer, "height": Float, "active": Boolean, "born": Date, "seen": DateTime, "nick": String}
    assert {k: person.properties[k].target_type for k in expected} == expected
    assert all(str(w.message).startswith("sovra: Person.new(...) declared a new") for w in record)
    assert len(record) == 6
    assert isinstance(person.age, PropertyReference)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        person.new(age=3)  # already declared: no warning, no new property
    assert creation._properties is not None


def test_new_merges_a_dict_and_keywords(model):
    person = Concept(model, "Person")
    person.age = model.Property(f"{person} has {Integer:age}")
    fields = {"age": 1}
    creation = person.new(fields, "ignored", age=2)
    assert creation._properties == {"age": 2} and creation._concept is person
    assert person.new(5)._properties == {}


def test_creations_draw_from_the_model_counter(model):
    person = Concept(model, "Person", sync=False)
    model.ref_counter = 4
    first = person.new()
    person.ref()
    second = person.new()
    assert (first._var_name, second._var_name) == ("person_5", "person_7")


def test_entity_creation_members(model):
    order = Concept(model, "Order")
    shipment = Concept(model, "Shipment")
    order.shipments = model.Relationship(f"{order} ships {shipment:shipments}")
    order.total = model.Property(f"{order} has {Float:total}")
    o, s = order.new(total=1.0), shipment.new()
    link = o.shipments(s)
    assert isinstance(link, RelationshipFact)
    assert (link.relationship_name, link._source, link._target) == ("shipments", o, s)
    fact = o.total(2.5)
    assert isinstance(fact, PropertyFact) and (fact.entity_creation, fact.property_name, fact.value) == (o, "total", 2.5)
    assert o._properties["total"] == 2.5
    with pytest.raises(AttributeError) as err:
        o.nothing  # noqa: B018
    assert str(err.value) == "EntityCreation for concept 'Order' has no attribute 'nothing'"


def test_relationship_declared_on_supertype_later_reaches_the_subtype(model):
    base = Concept(model, "Base")
    target = Concept(model, "Target")
    base.early = model.Relationship(f"{base} has {target:early}")
    kid = Concept(model, "Kid", extends=[base])
    base.late = model.Relationship(f"{base} has {target:late}")
    k, t = kid.new(), target.new()
    assert isinstance(k.early(t), RelationshipFact)
    # Propagation attaches the supertype's later relationship to the subtype,
    # so the subtype's call is an edge fact, not a value stored on the entity.
    late = k.late(t)
    assert isinstance(late, RelationshipFact)
    assert (late.relationship_name, late._source, late._target) == ("late", k, t)
    assert "late" not in k._properties
    assert isinstance(EntityCreation(kid, {}), EntityCreation)
