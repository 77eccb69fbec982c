"""A rule's creation giving a field that another rule heads is refused, in either order.

A standing creation (``define_facts(Person.new(id=5, nick="x"))``) or a rule's head creating entities
(``where(...).define(Pet.new(id=x.id, nick=x.name))``) writes its fields with the entity; a rule heading
the same property is evaluated after it and writes the column whole, so the creation's values were gone
without a word. Whichever comes second is refused where it is stated, naming both, and nothing is defined;
the advice (the creation without the field, and the field given as a fact or a rule of its own) is
followed and answers with both rules' values, as two rules heading one property do. The oracle is hand
SQL over the tables and the rows each rule's conditions select.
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
    Pet = m.Concept("Pet", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {String:nick}")
    m.Property(f"{Pet} has {Integer:age}")
    m.Property(f"{Pet} has {String:nick}")
    m.Property(f"{Pet} has {Person:owner}")
    likes = m.Relationship(f"{Pet} likes {Person}")
    m.define(Person.new(id=1, age=30, name="ann"), Person.new(id=2, age=40, name="bo"),
             Person.new(id=3, age=50, name="cy"))
    yield m, Person, Pet, likes
    m.con.close()


def _nicks(m, concept):
    x = concept.ref()
    got = m.where(x.id > 0).select(x.id, x.nick).to_df()
    return sorted((int(i), None if n != n else n) for i, n in got.itertuples(index=False))


def _table(m, sql):
    return m.con.execute(sql).fetchall()


# --- a standing creation first, then a rule heading its field -------------------------------------------

# case: (the later rule, words of its refusal)
LATER_RULES = {
    "a rule with a body": (lambda m, P: _old_rule(m, P), "where(...).define(...)"),
    "a standing property fact": (
        lambda m, P: m.define_facts(P.lookup(id=2).nick("old")), "model.define_facts"),
}


def _old_rule(m, P):
    p = P.ref()
    return m.where(p.age >= 40).define(p.nick("old"))


@pytest.mark.parametrize("case", list(LATER_RULES), ids=list(LATER_RULES))
def test_a_rule_over_a_standing_creations_field_is_refused_and_the_advice_keeps_both(world, case):
    m, Person, Pet, likes = world
    later, road = LATER_RULES[case]
    m.define_facts(Person.new(id=5, age=3, nick="x"))
    assert _nicks(m, Person) == [(1, None), (2, None), (3, None), (5, "x")]
    rules = list(m.datalog_rules)
    with pytest.raises(ValueError) as caught:
        later(m, Person)
    text = str(caught.value)
    assert text.startswith(road), text
    for word in ["it derives Person.nick", "model.datalog_rules[0]", "Person.new(id=5, age=3, nick='x')",
                 "Nothing was defined", "model.drop_rule(model.datalog_rules[0])",
                 "model.define_facts(Person.new(id=5, age=3))",
                 "model.define_facts(Person.lookup(id=5).nick('x'))"]:
        assert word in text, text
    assert m.datalog_rules == rules
    # The value stays where it was stated, as the tables hold it.
    assert _nicks(m, Person) == [(1, None), (2, None), (3, None), (5, "x")]
    assert _table(m, "SELECT id, nick FROM person WHERE nick IS NOT NULL") == [(5, "x")]
    # The advice: both the stated value and the later rule's.
    m.drop_rule(m.datalog_rules[0])
    m.define_facts(Person.new(id=5, age=3))
    m.define_facts(Person.lookup(id=5).nick("x"))
    later(m, Person)
    derived = [2, 3] if road.startswith("where") else [2]
    assert _nicks(m, Person) == sorted([(1, None), (5, "x")] + [(i, "old") for i in derived]
                                       + [(i, None) for i in {2, 3} - set(derived)])
    assert _table(m, "SELECT id, age FROM person WHERE id = 5") == [(5, 3)]


# --- a rule's own creation beside a rule heading its field ----------------------------------------------


def _pets_rule(m, P, Q, likes, nick=True):
    x = P.ref()
    fields = {"id": x.id, "age": x.age}
    if nick:
        fields["nick"] = x.name
    return m.where(x.age < 45).define(Q.new(**fields))


def _pets_old_rule(m, P, Q, likes):
    q = Q.ref()
    return m.where(q.age >= 35).define(q.nick("old"))


def _pets_names_rule(m, P, Q, likes):
    x, e = P.ref(), Q.ref()
    return m.where(x.age < 45, e.id == x.id).define(e.nick(x.name))


def _pets_owned_rule(m, P, Q, likes):
    x = P.ref()
    return m.where(x.age < 45).define(Q.new(id=x.id, age=x.age, owner=x))


def _pets_of_the_eldest(m, P, Q, likes):
    q, y = Q.ref(), P.ref()
    return m.where(q.age > 0, y.id == 3).define(q.owner(y))


# case: (the first rule, the second rule, words of the refusal of the second)
RULE_ORDERS = {
    "the creation's rule second": (
        _pets_old_rule, _pets_rule,
        ["Pet.new(id=Person.ref().id, age=Person.ref().age, nick=Person.ref().name) gives nick",
         "model.datalog_rules[0]", "Nothing was defined",
         "where((Person.ref().age < 45)).define(Pet.new(id=Person.ref().id, age=Person.ref().age))",
         "e.id == Person.ref().id).define(e.nick(Person.ref().name)) with e = Pet.ref()"]),
    "the creation's rule first": (
        _pets_rule, _pets_old_rule,
        ["it derives Pet.nick", "model.datalog_rules[0] gives to the entities it creates",
         "Nothing was defined", "model.drop_rule(model.datalog_rules[0])",
         "where((Person.ref().age < 45)).define(Pet.new(id=Person.ref().id, age=Person.ref().age))"]),
    "an entity field, the creation's rule first": (
        _pets_owned_rule, _pets_of_the_eldest,
        ["it derives Pet.owner", "model.datalog_rules[0]", "Nothing was defined"]),
    "an entity field, the creation's rule second": (
        _pets_of_the_eldest, _pets_owned_rule,
        ["gives owner", "model.datalog_rules[0]", "Nothing was defined", "define(e.owner(Person.ref()))"]),
}


@pytest.mark.parametrize("case", list(RULE_ORDERS), ids=list(RULE_ORDERS))
def test_a_rules_creation_beside_a_rule_heading_its_field_is_refused(world, case):
    m, Person, Pet, likes = world
    first, second, words = RULE_ORDERS[case]
    first(m, Person, Pet, likes)
    rules = list(m.datalog_rules)
    with pytest.raises(ValueError) as caught:
        second(m, Person, Pet, likes)
    text = str(caught.value)
    assert text.startswith("where(...).define(...)"), text
    for word in words:
        assert word in text, text
    assert m.datalog_rules == rules


def test_the_advice_for_a_rules_creation_answers_with_both_rules_values(world):
    m, Person, Pet, likes = world
    _pets_rule(m, Person, Pet, likes, nick=False)
    x, e = Person.ref(), Pet.ref()
    m.where(x.age < 35, e.id == x.id).define(e.nick(x.name))
    _pets_old_rule(m, Person, Pet, likes)
    # Pets of the people under 45, named after those under 35, "old" from 35 on.
    people = _table(m, "SELECT id, age, name FROM person WHERE age < 45 ORDER BY id")
    assert _table(m, "SELECT id, age FROM pet ORDER BY id") == [(i, a) for i, a, _n in people]
    assert _nicks(m, Pet) == [(i, n if a < 35 else "old") for i, a, n in people]
    assert _table(m, "SELECT count(*) FROM pet WHERE nick IS NULL") == [(0,)]


def test_a_creation_and_a_head_of_its_field_in_one_rule_are_refused(world):
    m, Person, Pet, likes = world
    x, q = Person.ref(), Pet.ref()
    with pytest.raises(ValueError) as caught:
        m.where(x.age < 45, q.id == 1).define(Pet.new(id=x.id, nick=x.name), q.nick("first"))
    assert "gives nick, which the head nick(...) stated with it derives" in str(caught.value)
    assert m.datalog_rules == []
    with pytest.raises(ValueError) as caught:
        m.define_facts(Person.new(id=5, nick="x"), Person.lookup(id=1).nick("y"))
    assert "Person.new(id=5, nick='x') gives nick" in str(caught.value)
    assert m.datalog_rules == []


def test_a_rules_creation_of_fields_no_other_rule_heads_writes_them(world):
    m, Person, Pet, likes = world
    _pets_rule(m, Person, Pet, likes)
    m.define_facts(Person.new(id=5, age=3, nick="x"))
    expected = _table(m, "SELECT id, name FROM person WHERE age < 45 ORDER BY id")
    assert _nicks(m, Pet) == [(i, n) for i, n in expected]
    assert _nicks(m, Person) == [(1, None), (2, None), (3, None), (5, "x")]
