"""A creation giving a field that a rule derives is refused, as the property fact is.

The rules' evaluation computes a derived property or relationship from its rules alone: a value written
with the entity (``Person.new(id=5, nick="x")``, ``nick`` derived) would be gone at the next evaluation.
The creation is refused on every road (a fact, a standing fact, a creation nested in a fact), naming the
call, the field and the rule, and nothing of the define() is written; the advice, the entity without the
field and the value as a fact the rules keep, answers. Fields no rule derives are written as ever. The
oracle is hand SQL over the tables.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String


@pytest.fixture
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {String:nick}")
    m.Property(f"{Person} has {Person:buddy}")
    likes = m.Relationship(f"{Person} likes {Person}")
    m.define(Person.new(id=1, age=30), Person.new(id=2, age=40))
    p, q = Person.ref(), Person.ref()
    m.where(p.age > 35).define(p.nick("old"))
    m.where(p.age > 35, q.id == 1).define(likes(p, q))
    yield m, Person, likes
    m.con.close()


def _stored(m):
    return (m.con.execute("SELECT id, age, nick, buddy_id FROM person ORDER BY id").fetchall(),
            m.con.execute("SELECT * FROM rel_person_likes_person ORDER BY ALL").fetchall())


def _nicks(m, Person):
    x = Person.ref()
    got = m.where(x.id > 0).select(x.id, x.nick).to_df()
    return sorted((int(i), None if n != n else n) for i, n in got.itertuples(index=False))


# case: (the facts, the road, words of the refusal)
REFUSED = {
    "a property field": (
        lambda m, P, likes: m.define(P.new(id=5, age=3, nick="x")), "define(...)",
        ["Person.new(id=5, age=3, nick='x') gives nick", "model.datalog_rules[0]",
         "create the entity without it, Person.new(id=5, age=3)",
         "model.define_facts(Person.lookup(id=5).nick('x'))"]),
    "a relationship field": (
        lambda m, P, likes: m.define(P.new(id=5, likes=P.lookup(id=2))), "define(...)",
        ["gives likes", "model.datalog_rules[1]",
         "model.define_facts(Person.lookup(id=5).likes(Person.lookup(id=2)))"]),
    "a creation beside others": (
        lambda m, P, likes: m.define(P.new(id=6, age=1), P.new(id=5, nick="x")), "define(...)",
        ["Person.new(id=5, nick='x') gives nick"]),
    "a creation nested in a field": (
        lambda m, P, likes: m.define(P.new(id=6, age=1, buddy=P.new(id=5, nick="x"))), "define(...)",
        ["Person.new(id=5, nick='x') gives nick"]),
    "a standing fact": (
        lambda m, P, likes: m.define_facts(P.new(id=5, nick="x")), "model.define_facts",
        ["Person.new(id=5, nick='x') gives nick", "model.define_facts(Person.lookup(id=5).nick('x'))"]),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_a_creation_giving_a_derived_field_is_refused_and_nothing_is_written(world, case):
    m, Person, likes = world
    facts, road, words = REFUSED[case]
    before = _stored(m)
    rules = list(m.datalog_rules)
    with pytest.raises(ValueError) as caught:
        facts(m, Person, likes)
    text = str(caught.value)
    assert text.startswith(road), text
    for word in words:
        assert word in text, text
    assert "Nothing was written" in text
    assert m.datalog_rules == rules
    assert _stored(m) == before
    # The rules still answer as the tables say, and the advice keeps the value.
    assert _nicks(m, Person) == [(1, None), (2, "old")]
    m.define(Person.new(id=5, age=3))
    m.define_facts(Person.lookup(id=5).nick("x"))
    m.define_facts(Person.lookup(id=5).likes(Person.lookup(id=2)))
    assert _nicks(m, Person) == [(1, None), (2, "old"), (5, "x")]
    assert m.con.execute("SELECT id, nick FROM person WHERE nick IS NOT NULL ORDER BY id").fetchall() == \
        [(2, "old"), (5, "x")]
    assert m.con.execute("SELECT * FROM rel_person_likes_person ORDER BY ALL").fetchall() == [(2, 1), (5, 2)]


def test_fields_no_rule_derives_are_written_beside_the_rules(world):
    m, Person, likes = world
    m.define(Person.new(id=5, age=50, buddy=Person.lookup(id=1)))
    m.define_facts(Person.new(id=6, age=3))
    assert _nicks(m, Person) == [(1, None), (2, "old"), (5, "old"), (6, None)]
    assert _stored(m) == (
        [(1, 30, None, None), (2, 40, "old", None), (5, 50, "old", 1), (6, 3, None, None)],
        [(2, 1), (5, 1)])
