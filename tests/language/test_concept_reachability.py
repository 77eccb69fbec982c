"""Where a missing property is declared, and the shortest routes to it."""

import warnings

import pytest

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import (
    _walk_to_target_concept_name,
    describe_property_reachability,
    find_reachable_property_paths,
)
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import String


@pytest.fixture
def model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield Model("lang_core_reach", require_extension=False)


def declare(model, schema):
    """Declare unsynced concepts; ``schema`` maps a concept to its members.

    A member given as a concept name is a concept-valued relationship, None a
    text property.
    """
    concepts = {name: Concept(model, name, sync=False) for name in schema}
    for name, members in schema.items():
        source = concepts[name]
        for member, target in members.items():
            if target is None:
                setattr(source, member, model.Property(f"{source} has " + format(String, member)))
            else:
                placeholder = "{Concept:" + target + ":" + member + "}"
                setattr(source, member, model.Relationship(f"{source} to " + placeholder))
    return concepts


SHOP = {
    "Order": {"customer": "Customer", "store": "Store"},
    "Customer": {"address": "Address"},
    "Address": {"county": None},
    "Store": {"region": "Region"},
    "Region": {"county": None},
    "Warehouse": {"county": None},
}


@pytest.mark.parametrize(
    "schema, start, prop, max_hops, expected",
    [
        (SHOP, "Order", "county", 3, [["customer", "address"], ["store", "region"]]),
        (SHOP, "Order", "county", 1, []),
        (SHOP, "Order", "county", 0, []),
        (SHOP, "Ghost", "county", 3, []),
        ({"A": {"x": "B", "y": "C"}, "B": {"p": None}, "C": {"p": None}}, "A", "p", 3, [["x"], ["y"]]),
        ({"A": {"x": "B", "y": "C"}, "B": {"p": None, "n": "C"}, "C": {"p": None}}, "A", "p", 3, [["x"], ["y"]]),
        ({"A": {"x": "B", "z": "D"}, "B": {"p": None}, "D": {"e": "E"}, "E": {"p": None}}, "A", "p", 3, [["x"]]),
        ({"A": {"x": "B"}, "B": {"p": None, "y": "C"}, "C": {"p": None}}, "A", "p", 3, [["x"]]),
        ({"A": {"x": "B"}, "B": {"back": "A"}}, "A", "p", 3, []),
        ({"A": {"x": "B", "y": "C"}, "B": {"m": "D"}, "C": {"m": "D"}, "D": {"p": None}}, "A", "p", 3, [["x", "m"], ["y", "m"]]),
    ],
    ids=["two-owners-two-hops", "max1", "max0", "unknown-start", "two-one-hop", "equal-length",
         "shortest-only", "never-through-owner", "cycle", "two-routes-same-owner"],
)
def test_search(model, schema, start, prop, max_hops, expected):
    declare(model, schema)
    assert find_reachable_property_paths(model, start, prop, max_hops=max_hops) == expected


def test_concept_valued_member_without_a_target_is_ignored(model):
    concepts = declare(model, {"A": {"x": "B"}, "B": {}})
    concepts["A"].properties["x"].target_concept_name = None
    assert find_reachable_property_paths(model, "A", "x") == []


def test_walk(model):
    declare(model, SHOP)
    assert _walk_to_target_concept_name(model, "Order", ["customer", "address"]) == "Address"
    assert _walk_to_target_concept_name(model, "Order", []) == "Order"
    assert _walk_to_target_concept_name(model, "Order", ["customer", "nothing"]) == "Customer"


def test_text_with_routes_and_unreachable_owners(model):
    declare(model, SHOP)
    text = describe_property_reachability(model, "Order", "county", ["Address", "Region", "Warehouse"])
    assert text == (
        "\n\nReachable from Order:\n"
        "    Order.customer.address.county    (Address)\n"
        "    Order.store.region.county        (Region)"
        "\n\nAlso defined on, but not reachable from Order: Warehouse"
    )


def test_text_pads_paths_of_different_lengths(model):
    declare(model, {"A": {"x": "B", "longer_name": "C"}, "B": {"p": None}, "C": {"p": None}})
    text = describe_property_reachability(model, "A", "p", ["B", "C", "C"])
    assert text == "\n\nReachable from A:\n    A.x.p              (B)\n    A.longer_name.p    (C)"


@pytest.mark.parametrize(
    "siblings, expected",
    [
        ([], ""),
        (["Warehouse", "Depot"], "\n\nNot reachable from Lonely (within 3 hops). Defined on: Warehouse, Depot"),
    ],
)
def test_text_without_routes(model, siblings, expected):
    declare(model, {"Lonely": {}, "Warehouse": {"county": None}, "Depot": {"county": None}})
    assert describe_property_reachability(model, "Lonely", "county", siblings) == expected


def test_unregistered_start_reads_as_not_reachable(model):
    declare(model, SHOP)
    assert describe_property_reachability(model, "Ghost", "county", ["Address"]) == (
        "\n\nNot reachable from Ghost (within 3 hops). Defined on: Address"
    )


def test_two_hop_sibling_behind_a_one_hop_owner_is_listed_unreachable(model):
    declare(model, {"A": {"x": "B", "z": "D"}, "B": {"p": None}, "D": {"e": "E"}, "E": {"p": None}})
    text = describe_property_reachability(model, "A", "p", ["B", "E"])
    assert text == "\n\nReachable from A:\n    A.x.p    (B)\n\nAlso defined on, but not reachable from A: E"
