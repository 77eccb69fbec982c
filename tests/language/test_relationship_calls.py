"""Relationship call form, operators, equality and path-query sugar."""

import pytest

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.expression import Expression, RelationshipCall
from kelvo_duckdb.property import Property
from kelvo_duckdb.relationship import Relationship


@pytest.fixture
def likes(model):
    return Relationship(model, "{Concept:Person} likes {Concept:Person}")


@pytest.fixture
def follows(model):
    return Relationship(model, "{Concept:Person} follows {Concept:Person}")


def in_package(code, **names):
    """Evaluate ``code`` as if written in one of the package's own modules."""
    return eval(code, {"__name__": "kelvo_duckdb.probe", **names})


# -- call form ---------------------------------------------------------------------

ARITY = [
    # reading, number of arguments, message or None
    ("{Concept:Stock} on {Primitive:Date:day} has {Primitive:Float:price_on}", 3, None),
    ("{Concept:Stock} on {Primitive:Date:day} has {Primitive:Float:price_on}", 2,
     "'price_on' is indexed by day, so it takes 3 arguments (source, 1 index value(s), value); 2 were given."),
    ("{Concept:Stock} on {Primitive:Date:day} has {Primitive:Float:price_on}", 4,
     "'price_on' is indexed by day, so it takes 3 arguments (source, 1 index value(s), value); 4 were given."),
    ("{Concept:Stock} on {Primitive:Date:day} at {Primitive:String:store} has {Primitive:Float:p}", 3,
     "'p' is indexed by day, store, so it takes 4 arguments (source, 2 index value(s), value); 3 were given."),
    ("{Concept:Stock} on {Primitive:Date:day} at {Primitive:String:store} has {Primitive:Float:p}", 4, None),
    ("{Concept:A} to {Concept:B} on {Primitive:Date:day} is {Primitive:Float:q}", 1, None),
    ("{Concept:A} to {Concept:B} on {Primitive:Date:day} is {Primitive:Float:q}", 7, None),
    ("{Concept:A} knows {Concept:B}", 0, None),
    ("{Concept:A} knows {Concept:B}", 5, None),
    ("{Concept:A} has {Primitive:Float:v}", 6, None),
]


@pytest.mark.parametrize("reading, count, message", ARITY)
def test_call_arity(model, reading, count, message):
    rel = Relationship(model, reading)
    args = tuple(range(count))
    if message is None:
        node = rel(*args)
        assert isinstance(node, RelationshipCall)
        assert node.rel is rel and tuple(node.args) == args and node.is_optional is False
    else:
        with pytest.raises(TypeError) as err:
            rel(*args)
        assert str(err.value) == message


def test_call_takes_no_keywords(likes):
    with pytest.raises(TypeError):
        likes(a=1)


# -- operators and equality ---------------------------------------------------------

OPERATORS = [
    (lambda r: r < 1, "<", True),
    (lambda r: r <= 1, "<=", True),
    (lambda r: r > 1, ">", True),
    (lambda r: r >= 1, ">=", True),
    (lambda r: r + 1, "+", True),
    (lambda r: 1 + r, "+", False),
    (lambda r: r - 1, "-", True),
    (lambda r: 1 - r, "-", False),
    (lambda r: r * 1, "*", True),
    (lambda r: 1 * r, "*", False),
    (lambda r: r / 1, "/", True),
    (lambda r: 1 < r, ">", True),
    (lambda r: 1 == r, "==", True),
    (lambda r: r == 1, "==", True),
    (lambda r: r != 1, "!=", True),
    (lambda r: r == None, "==", True),  # noqa: E711
]


@pytest.mark.parametrize("build, op, rel_left", OPERATORS)
def test_operators_hold_the_relationship(likes, build, op, rel_left):
    node = build(likes)
    assert type(node) is Expression and node.op == op
    rel, other = (node.left, node.right) if rel_left else (node.right, node.left)
    assert rel is likes and other in (1, None)


@pytest.mark.parametrize("build", [lambda r: 5 / r, lambda r: r // 2, lambda r: r % 2, lambda r: -r, lambda r: r & r])
def test_unsupported_operators(likes, build):
    with pytest.raises(TypeError):
        build(likes)


def test_equality_user_and_package_code(model, likes, follows):
    prop = Property(model, "{Concept:Person} has {Primitive:Integer:age}")
    for check in (lambda code, **n: eval(code, n), in_package):
        assert check("r == r", r=likes) is True
        assert check("r != r", r=likes) is False
        node = check("r == 5", r=likes)
        assert isinstance(node, Expression) and node.op == "=="
    for other in (follows, prop):
        user_eq, user_ne = likes == other, likes != other
        assert (user_eq.op, user_eq.left, user_eq.right) == ("==", likes, other)
        assert (user_ne.op, user_ne.right) == ("!=", other)
        assert in_package("r == s", r=likes, s=other) is False
        assert in_package("r != s", r=likes, s=other) is True


def test_identity_hash(model, likes):
    twin = Relationship(model, "{Concept:Person} likes {Concept:Person}")
    assert hash(likes) != hash(twin)
    assert {likes: 1}.get(likes) == 1 and twin not in {likes: 1}
    assert len({likes, twin, likes}) == 2


# -- path-query sugar -------------------------------------------------------------


@pytest.fixture
def owns(model):
    owner = Concept(model, "Owner", sync=False)
    owner._is_concept_union = True
    owner._union_members = {}
    return Relationship(model, "{Concept:Person} owns {Concept:Owner}")


@pytest.mark.parametrize("call", [lambda r: r.repeat(0), lambda r: r.repeat(0, 0), lambda r: r.repeat(0, None)])
def test_repeat_of_zero_hops(likes, call):
    with pytest.raises(ValueError) as err:
        call(likes)
    assert str(err.value) == (
        ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 or more' "
        "or .repeat(0, N) for a bounded range")


@pytest.mark.parametrize(
    "call, method",
    [(lambda r, s: r.repeat(1, 3), "repeat"), (lambda r, s: r.star(), "star"),
     (lambda r, s: r.plus(), "plus"), (lambda r, s: r.opt(), "opt"),
     (lambda r, s: r.label(), "label"), (lambda r, s: r >> s, "label"),
     (lambda r, s: 5 >> r, "label")],
)
def test_union_typed_relationship_refuses_path_sugar(owns, likes, call, method):
    with pytest.raises(NotImplementedError) as err:
        call(owns, likes)
    assert str(err.value) == (
        f"'owns'.{method}() -- RPQ traversal through a concept_union(...)-typed relationship is "
        "not supported yet")


def test_path_patterns(likes, follows):
    from kelvo_duckdb import rpq
    from kelvo_duckdb.path import RepeatPattern

    for args, bounds, text in [((2,), (2, 2), "{2,2}"), ((1, 4), (1, 4), "{1,4}"), ((0, 3), (0, 3), "{0,3}"),
                               ((2, None), (2, 2), "{2,2}"), ((0, 1), (0, 1), "?")]:
        pattern = likes.repeat(*args)
        assert isinstance(pattern, RepeatPattern) and isinstance(pattern, rpq.Repeat)
        assert (pattern.min_hops, pattern.max_hops) == bounds
        assert pattern.to_regex_string() == "(`likes`)" + text
        assert (pattern.min_hops, pattern.max_hops) == bounds
    for method, bounds in [("star", (0, None)), ("plus", (1, None)), ("opt", (0, 1))]:
        pattern = getattr(likes, method)()
        assert isinstance(pattern, rpq.Repeat) and (pattern.min_hops, pattern.max_hops) == bounds
    assert likes.label().label == "likes" and likes.label("l").label == "l"
    seq = likes >> follows
    assert isinstance(seq, rpq.Seq)
    with pytest.raises(TypeError, match="Cannot use int as an RPQ pattern operand"):
        likes >> 5
