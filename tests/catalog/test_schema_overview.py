"""The read-only schema overview: ModelSchema, schema, to_concept and fields."""

import types

import pytest

from kelvo_duckdb.semantics.inspect import ModelSchema, fields, schema, to_concept
from kelvo_duckdb.types import Float, Integer, String


@pytest.fixture
def shop(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("shop")
    Customer = m.Concept("Customer", identify_by={"email": String})
    Order = m.Concept("Order")
    Customer.name = m.Property(f"{Customer} has {String:name}")
    Customer.orders = m.Relationship(f"{Customer} has {Order:orders}")
    return types.SimpleNamespace(m=m, Customer=Customer, Order=Order)


SHOP_TEXT = "\n".join(
    [
        "Model: shop",
        "  Concept: Customer",
        "    Identity: email",
        "    Properties: email, name",
        "    Relationships: orders",
        "  Concept: Order",
        "    Identity: id",
    ]
)


def test_overview_of_a_declared_model(shop, capsys):
    overview = schema(shop.m)
    assert isinstance(overview, ModelSchema) and overview.model is shop.m
    assert repr(overview) == SHOP_TEXT
    print(overview)
    assert capsys.readouterr().out == SHOP_TEXT + "\n"
    assert overview.to_dict() == {
        "concepts": {
            "Customer": {
                "name": "Customer",
                "identity": ["email"],
                "properties": {
                    "email": {"type": String, "column": "email"},
                    "name": {"type": String, "column": "name"},
                },
                "relationships": {"orders": {"target": "Order", "inverse": None}},
            },
            "Order": {"name": "Order", "identity": ["id"], "properties": {}, "relationships": {}},
        }
    }
    # The type values are the model's own objects; the containers are fresh.
    assert overview.to_dict()["concepts"]["Customer"]["properties"]["name"]["type"] is String
    overview.to_dict()["concepts"]["Customer"]["identity"].append("x")
    assert overview["Customer"] == overview.to_dict()["concepts"]["Customer"]


def test_overview_reads_the_registries_afresh(shop):
    overview = schema(shop.m)
    shop.Order.total = shop.m.Property(f"{shop.Order} has {Float:total}")
    Region = shop.m.Concept("Region", identify_by={"code": String, "country": String})
    Region.neighbour = shop.m.Property(f"{Region} borders {Region:neighbour}")
    text = repr(overview).split("\n")
    assert text[6:] == [
        "    Identity: id",
        "    Properties: total",
        "  Concept: Region",
        "    Identity: code, country",
        "    Properties: code, country",
        "    Relationships: neighbour",
    ]
    entry = overview["Region"]
    assert entry["identity"] == ["code", "country"]
    # A concept-valued Property is listed among the relationships.
    assert entry["relationships"]["neighbour"] == {"target": "Region", "inverse": None}


def test_empty_model_and_missing_concept(sovra_extension_path):
    from kelvo_duckdb.model import Model

    overview = schema(Model("empty"))
    assert overview.to_dict() == {"concepts": {}} and repr(overview) == "Model: empty"
    with pytest.raises(KeyError) as err:
        overview["Nope"]
    assert err.value.args[0] == "Concept 'Nope' not found in model."


def test_classification_by_flag_and_missing_attributes(shop):
    # A primitive-valued relationship counts as a plain property.
    shop.Customer.tags = shop.m.Relationship(f"{shop.Customer} has {String:tags}")
    entry = schema(shop.m)["Customer"]
    assert entry["properties"]["tags"] == {"type": String, "column": shop.Customer.properties["tags"].column_name}
    # Entries lacking the optional attributes are filled in, whatever their class.
    props = shop.Customer.properties
    props["bare"] = types.SimpleNamespace(is_concept_to_concept=False)
    props["link"] = types.SimpleNamespace(is_concept_to_concept=True, target_concept_name="Order")
    entry = schema(shop.m)["Customer"]
    assert entry["properties"]["bare"] == {"type": "Any", "column": None}
    assert entry["relationships"]["link"] == {"target": "Order", "inverse": None}
    assert repr(schema(shop.m)).split("\n")[3:5] == [
        "    Properties: email, name, tags, bare",
        "    Relationships: orders, link",
    ]


def test_only_relationships_gives_no_properties_line(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("links")
    A = m.Concept("A")
    B = m.Concept("B")
    A.b = m.Relationship(f"{A} has {B:b}")
    assert repr(schema(m)).split("\n") == [
        "Model: links",
        "  Concept: A",
        "    Identity: id",
        "    Relationships: b",
        "  Concept: B",
        "    Identity: id",
    ]
    assert schema(m)["A"]["properties"] == {}


# --- to_concept -------------------------------------------------------------------------


def test_to_concept_resolves_handles(shop):
    c = shop.Customer.ref("c")
    cases = [
        (shop.Customer, shop.Customer),
        (c, shop.Customer),
        (shop.Customer.name, shop.Customer),
        (c.name, shop.Customer),
        (shop.Customer.orders, shop.Order),
        (c.orders, shop.Order),
        (shop.Customer.properties["name"], shop.Customer),
        (shop.Customer.properties["orders"], shop.Order),
    ]
    for handle, expected in cases:
        assert to_concept(handle) is expected, handle


def test_to_concept_failures(shop):
    with pytest.raises(ValueError) as err:
        to_concept(3)
    assert str(err.value) == "Could not resolve handle 3 to a Concept."
    assert to_concept(3, default=None) is None
    assert to_concept("x", default=0) == 0
    # A concept-valued relation whose target is not registered never falls back to its source.
    rel = shop.Customer.properties["orders"]
    del shop.m.concept_index["Order"]
    assert to_concept(rel, default="none") == "none"
    with pytest.raises(ValueError) as err:
        to_concept(shop.Customer.orders)
    assert str(err.value) == f"Could not resolve handle {rel} to a Concept."


# --- fields -----------------------------------------------------------------------------


def test_fields_of_concepts_and_references(shop):
    shop.Customer.city = shop.m.Property(f"{shop.Customer} has {String:city}")
    got = fields(shop.Customer)
    assert [r.name for r in got] == ["email", "name", "city"]  # the relationship is skipped
    assert all(r.concept_ref is shop.Customer for r in got)
    c = shop.Customer.ref("c")
    got = fields(c)
    assert [r.name for r in got] == ["email", "name", "city"] and all(r.concept_ref is c for r in got)
    assert fields(shop.Order) == ()


def test_fields_of_relations(shop):
    name_ref = shop.Customer.name
    name_prop = shop.Customer.properties["name"]
    assert fields(name_ref)[0] is name_ref and len(fields(name_ref)) == 1
    assert fields(name_prop)[0] is name_prop and len(fields(name_prop)) == 1
    # The target concept has no plain property yet.
    assert fields(shop.Customer.orders) == ()
    shop.Order.total = shop.m.Property(f"{shop.Order} has {Integer:total}")
    c = shop.Customer.ref("c")
    for handle in (c.orders, shop.Customer.properties["orders"]):
        (chained,) = fields(handle)
        assert chained.name == "total" and chained.prop_obj is shop.Order.properties["total"]
    assert fields("x") == ("x",)


def test_fields_of_a_relation_whose_source_is_not_registered(shop):
    rel = shop.Customer.properties["orders"]
    del shop.m.concept_index["Customer"]
    got = fields(rel)
    assert len(got) == 1 and got[0] is rel
