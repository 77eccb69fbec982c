"""Caller-sensitive equality: a node in user code, a plain answer in the package's own code."""

import pytest

from kelvo_duckdb.expression import (
    BaseExpression,
    Expression,
    ExistsExpression,
    FunctionCallExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    caller_is_internal_ast_code,
)
from kelvo_duckdb.property import Property
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.types import Boolean, Integer


class Leaf(BaseExpression):
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def compare_from(module_name):
    """A comparison function whose frames belong to the module ``module_name``."""
    namespace = {"__name__": module_name}
    exec("def compare(a, b):\n    return (a == b), (a != b)\n", namespace)
    return namespace["compare"]


def user_compare(a, b):
    return (a == b), (a != b)


@pytest.fixture
def members(model):
    prop = Property(model, "{Concept:A} has {Primitive:Integer:age}")
    rel = Relationship(model, "{Concept:A} knows {Concept:B}")
    return prop, rel


x = Leaf("x")
y = Leaf("y")


@pytest.mark.parametrize(
    "compare", [user_compare, compare_from("kelvo_duckdb.compiler.probe")], ids=["user", "package"]
)
def test_same_object_is_plainly_equal_everywhere(compare):
    assert compare(x, x) == (True, False)


@pytest.mark.parametrize("kind", [0, 1], ids=["property", "relationship"])
def test_declared_member_on_the_right(members, kind):
    member = members[kind]
    eq, ne = user_compare(x, member)
    assert (type(eq), eq.left, eq.op, eq.right) == (Expression, x, "=", member)
    assert (type(ne), ne.op, ne.right) == (Expression, "!=", member)
    for module in ("kelvo_duckdb.compiler.ast_clone", "kelvo_duckdb", "kelvo_duckdbx"):
        assert compare_from(module)(x, member) == (False, True)


@pytest.mark.parametrize("other", [y, 5, None, "text"], ids=["node", "number", "none", "text"])
def test_package_code_still_gets_a_node_for_other_values(other):
    eq, ne = compare_from("kelvo_duckdb.query")(x, other)
    assert (type(eq), eq.op, eq.right) == (Expression, "=", other)
    assert (type(ne), ne.op) == (Expression, "!=")


def test_module_outside_the_package_counts_as_user_code(members):
    eq, ne = compare_from("kelvo_other")(x, members[0])
    assert isinstance(eq, Expression)
    assert (type(eq), eq.left, eq.op, eq.right) == (Expression, x, "=", members[0])
    assert (type(ne), ne.op, ne.right) == (Expression, "!=", members[0])


def test_caller_test_never_raises():
    assert caller_is_internal_ast_code() is False


class FakePropertyWithType:
    def __init__(self, target_type):
        self.target_type = target_type


def prop_ref(target_type):
    return PropertyReference(None, "p", FakePropertyWithType(target_type))


class RelDouble:
    name = "r"
    is_concept_to_concept = False


@pytest.mark.parametrize(
    "node, expected",
    [
        (x > 1, True),
        ((x > 1) & (y < 2), True),
        ((x > 1) | (y < 2), True),
        (x == 1, True),
        (x != 1, True),
        (x.isin([1]), True),
        (x.not_in([1]), True),
        (ExistsExpression(Leaf("agg"), False), True),
        (~(x > 1), True),
        (x.as_bool(), True),
        (RelationshipCall(RelDouble(), (x,)), True),
        (PropertyReferenceCall(x, y), True),
        (prop_ref(Boolean), True),
        (prop_ref("BOOLEAN"), True),
        (prop_ref(Integer), False),
        (prop_ref(None), False),
        (PropertyReference(None, "p", None), False),
        (x + 1, False),
        (FunctionCallExpression("f", [x]), False),
        (x.alias("a"), False),
        (x, False),
    ],
)
def test_is_boolean_valued(node, expected):
    assert node._is_boolean_valued() is expected


def test_concepts_and_references_are_boolean_valued(model):
    from kelvo_duckdb.concept import Concept

    person = Concept(model, "Person", sync=False)
    assert person._is_boolean_valued() is True
    assert person.ref("p")._is_boolean_valued() is True
    assert isinstance(~person, BaseExpression)
