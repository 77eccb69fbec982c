"""Property operators, equality, call forms and the weighted-binary refusals."""

import pytest

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
from kelvo_duckdb.property import (
    Property,
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
)
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.types import Integer, PrimitiveReference

PROP = "direct call form Prop(source, target, value)"
REL = "direct call form Rel(source, target, value)"


@pytest.fixture
def concepts(model):
    return Concept(model, "A", sync=False), Concept(model, "B", sync=False)


@pytest.fixture
def age(model):
    return Property(model, "{Concept:Person} has {Primitive:Integer:age}")


@pytest.fixture
def weight(model, concepts):
    return Property(model, "{Concept:A} to {Concept:B} has {Primitive:Float:w}")


@pytest.fixture
def indexed(model, concepts):
    return Property(model, "{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}")


def in_package(code, **names):
    """Evaluate ``code`` as if written in one of the package's own modules."""
    return eval(code, {"__name__": "kelvo_duckdb.probe", **names})


def unanchored(node, prop):
    return isinstance(node, PropertyReference) and node.concept_ref is None and node.prop_obj is prop


# -- operators ---------------------------------------------------------------

OPERATORS = [
    # expression, op, property on the left
    (lambda p: p < 1, "<", True),
    (lambda p: p <= 1, "<=", True),
    (lambda p: p > 1, ">", True),
    (lambda p: p >= 1, ">=", True),
    (lambda p: p + 1, "+", True),
    (lambda p: 1 + p, "+", False),
    (lambda p: p - 1, "-", True),
    (lambda p: 1 - p, "-", False),
    (lambda p: p * 1, "*", True),
    (lambda p: 1 * p, "*", False),
    (lambda p: p / 1, "/", True),
    (lambda p: 1 < p, ">", True),
    (lambda p: 1 == p, "=", True),
    (lambda p: p == 1, "=", True),
    (lambda p: p == None, "=", True),  # noqa: E711
    (lambda p: p != 1, "!=", True),
]


@pytest.mark.parametrize("build, op, prop_left", OPERATORS)
def test_operators_delegate_to_an_unanchored_reference(age, build, op, prop_left):
    node = build(age)
    assert isinstance(node, Expression) and node.op == op
    ref, other = (node.left, node.right) if prop_left else (node.right, node.left)
    assert unanchored(ref, age)
    assert other in (1, None)


def test_each_operator_call_builds_fresh_nodes(age):
    first, second = age < 1, age < 1
    assert first is not second and first.left is not second.left


@pytest.mark.parametrize(
    "call, collection, op",
    [("isin", [1, 2], "in"), ("not_in", (1, 2), "not in"), ("isin", frozenset({1}), "in")],
)
def test_membership(age, call, collection, op):
    node = getattr(age, call)(collection)
    assert node.op == op and node.right is collection and unanchored(node.left, age)


@pytest.mark.parametrize(
    "call, collection, kind, message",
    [
        ("isin", "abc", TypeError, "isin() requires a list/tuple/set/frozenset, got str"),
        ("not_in", 5, TypeError, "not_in() requires a list/tuple/set/frozenset, got int"),
        ("not_in", [1, None], ValueError, "not_in() received a list containing None"),
    ],
)
def test_membership_refusals(age, call, collection, kind, message):
    with pytest.raises(kind, match=message.replace("(", r"\(").replace(")", r"\)")):
        getattr(age, call)(collection)


@pytest.mark.parametrize("build", [lambda p: 5 / p, lambda p: p & p, lambda p: ~p, lambda p: p << 1])
def test_unsupported_operators(age, build):
    with pytest.raises(TypeError):
        build(age)


def test_equality_and_hash(model, age):
    other = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    rel = Relationship(model, "{Concept:Person} likes {Concept:Food}")
    for where in ("user", "package"):
        check = (lambda code, **n: eval(code, n)) if where == "user" else in_package
        assert check("p == p", p=age) is True
        assert check("p != p", p=age) is False
        assert check("p == q", p=age, q=other) is False
        assert check("p != q", p=age, q=other) is True
        assert check("p == r", p=age, r=rel) is False
        assert check("p != r", p=age, r=rel) is True
        node = check("p == 5", p=age)
        assert isinstance(node, Expression) and node.op == "=" and node.right == 5
    assert hash(age) != hash(other)
    assert {age: 1}.get(age) == 1 and other not in {age: 1}


# -- call forms ----------------------------------------------------------------


def test_plain_property_always_gives_the_bare_form(age):
    for args in [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4, 5)]:
        node = age(*args)
        assert isinstance(node, PropertyReferenceCall)
        assert node.prop_ref is age and node.target == args


def test_weighted_binary_call_shapes(weight, concepts):
    a, b = concepts
    var = a.ref()
    bare = weight(var, 2.5)
    assert bare.prop_ref is weight and bare.target == (var, 2.5)
    anchored = weight(a, b, 2.5)
    assert isinstance(anchored.prop_ref, PropertyReference)
    assert anchored.prop_ref.concept_ref is a and anchored.prop_ref.prop_obj is weight
    assert anchored.target == (b, 2.5)
    assert weight(a, 7, 2.5).target == (7, 2.5)  # a literal in target position passes


def test_indexed_weighted_binary_call_shapes(indexed, concepts):
    a, b = concepts
    anchored = indexed(a, b, 3, 9.0)
    assert anchored.target == (b, 9.0, 3)
    bare = indexed(a, PrimitiveReference(Integer, "d"), 9.0)
    assert bare.prop_ref is indexed and len(bare.target) == 3


REFUSALS = [
    # fixture, args builder, message
    ("weight", lambda a, b: (a, b),
     "'w' is a weighted-binary relationship (2 concepts + 1 value), so the " + PROP + " takes 3 "
     "arguments; 2 were given, both concepts, leaving no value argument. Pass the value too -- "
     "Prop(source, target, value) -- or use the dotted form source.prop(target, value). Reading "
     "the pairs without the value is not a supported spelling: it used to compile to a query "
     "that silently returned no rows."),
    ("weight", lambda a, b: (a.ref(), b.ref()), "'w' is a weighted-binary relationship"),
    ("weight", lambda a, b: (a, PrimitiveReference(Integer, "x"), 1.0),
     "Property 'w' is a weighted-binary property (2 concepts + 1 value), and the second argument "
     "of a 3-argument call is its TARGET CONCEPT -- a primitive was given instead, which reads as "
     "the dotted call form with an extra index role (a.prop(b, index, value)). A value indexed by "
     "something in addition to its two concepts isn't representable yet; its bridge table has "
     "exactly (source_key, target_key, value) columns. Use the 3-argument direct form "
     "Prop(source, target, value), or declare a concept for the extra index."),
    ("weight", lambda a, b: (a, b, 1, 2.0),
     "Property 'w' is a weighted-binary property (2 concepts + 1 value), so the " + PROP + " takes "
     "3 arguments; 4 were given. To index the value by something in addition to its two concepts "
     "-- a quantity that also varies by day -- declare the extra role in the reading itself, e.g. "
     'f"{A} to {B} on day {Integer:t} has {Float:qty}".'),
    ("indexed", lambda a, b: (a, b, 1, 2, 3.0),
     "Property 'qty' is a weighted-binary relation indexed by t, so the " + PROP + " takes 4 "
     "arguments (its concepts, one value per index role, then the value); 5 were given."),
    ("indexed", lambda a, b: (a, b),
     "'qty' is a weighted-binary relation indexed by t, so the " + PROP + " takes 4 arguments "
     "(source, target, 1 index value(s), value); 2 were given, both concepts, leaving no index or "
     "value argument."),
]


@pytest.mark.parametrize("fixture, build, message", REFUSALS)
def test_call_refusals(request, concepts, fixture, build, message):
    prop = request.getfixturevalue(fixture)
    with pytest.raises(TypeError) as err:
        prop(*build(*concepts))
    assert str(err.value).startswith(message)


def test_refusals_accept_any_object():
    class Anonymous:
        is_concept_to_concept = True
        value_type = "Float"
        extra_primitive_roles = [("Integer", "day"), ("String", "store")]

    with pytest.raises(TypeError, match=r"^Property '\?' is a weighted-binary relation indexed by day, store"):
        raise_if_extra_index_roles_called(Anonymous(), 6, 3, REL)
    raise_if_extra_index_roles_called(Anonymous(), 5, 3, REL)
    raise_if_index_role_in_target_position(Anonymous(), (1, PrimitiveReference(Integer, "x"), 2))
    raise_if_weighted_binary_call_omits_value(object(), (1, 2), REL)


def test_relationship_refusal_names_rel_spelling(model, concepts):
    a, b = concepts
    rel = Relationship(model, "{Concept:A} to {Concept:B} is {Primitive:Float}")
    with pytest.raises(TypeError) as err:
        rel(a, ConceptReference(b, "b1"))
    assert str(err.value).startswith(
        "'to_is' is a weighted-binary relationship (2 concepts + 1 value), so the " + REL)
