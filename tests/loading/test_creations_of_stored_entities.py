"""A creation of an entity already stored: the stored values stay, the missing fields are filled in.

``m.define(P.new(id=1, name="a"))`` after ``P.new(id=1, age=30)`` gives Person 1 its name and keeps its
age; a field given the value it holds changes nothing; a field given another value than the one stored
would hold two values and is refused at the call, naming the creation, the stored value and the property
fact that changes it, with nothing of the define() written. Roads: a fact, a fact queued after rules exist.
The oracle is hand SQL over the tables.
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
    City = m.Concept("City", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} lives in {City:home}")
    m.Property(f"{City} has {String:label}")
    m.Relationship(f"{Person} has tag {String:tag}")
    m.define(City.new(id=1), City.new(id=2))
    m.define(Person.new(id=1, age=30, home=City.lookup(id=1)), Person.new(id=2))
    m.flush_pending_rules()
    yield m, Person, City
    m.con.close()


def _people(m):
    return m.con.execute("SELECT id, age, name, home_id FROM person ORDER BY id").fetchall()


def _tags(m):
    return m.con.execute("SELECT * FROM rel_person_tag ORDER BY ALL").fetchall()


def _with_a_rule(m, City):
    c = City.ref()
    m.where(c.id == 1).define(c.label("one"))


ROADS = ["define", "define after a rule"]

# case: (the facts, the people after, the tags after)
FILLED = {
    "a field it lacks": (
        lambda P, C: [P.new(id=1, name="a")], [(1, 30, "a", 1), (2, None, None, None)], []),
    "the value it holds, and one it lacks": (
        lambda P, C: [P.new(id=1, age=30, name="a")], [(1, 30, "a", 1), (2, None, None, None)], []),
    "a link it lacks": (
        lambda P, C: [P.new(id=2, home=C.lookup(id=2), age=7)], [(1, 30, None, 1), (2, 7, None, 2)], []),
    "the link it holds": (
        lambda P, C: [P.new(id=1, home=C.lookup(id=1))], [(1, 30, None, 1), (2, None, None, None)], []),
    "a relationship beside the value it holds": (
        lambda P, C: [P.new(id=1, age=30, tag="x"), P.new(id=1, tag="y")],
        [(1, 30, None, 1), (2, None, None, None)], [(1, "x"), (1, "y")]),
    "stored and new entities together": (
        lambda P, C: [P.new(id=3, age=1), P.new(id=2, name="b"), P.new(id=1, name="a")],
        [(1, 30, "a", 1), (2, None, "b", None), (3, 1, None, None)], []),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", list(FILLED), ids=list(FILLED))
def test_a_creation_of_a_stored_entity_fills_in_what_it_lacks(world, case, road):
    m, Person, City = world
    facts, people, tags = FILLED[case]
    if road == "define after a rule":
        _with_a_rule(m, City)
    m.define(*facts(Person, City))
    assert _people(m) == people
    assert _tags(m) == tags
    p = Person.ref()
    got = m.where(p.id > 0).select(p.id, p.name).to_df()
    assert sorted((int(i), None if n != n else n) for i, n in got.itertuples(index=False)) == \
        [(i, n) for i, _, n, _ in people]


# case: (the facts, words of the refusal)
REFUSED = {
    "another value": (
        lambda P, C: [P.new(id=1, age=31)],
        ["model.define(Person.new(id=1, age=31))", "the Person (id=1) is already stored", "its age holds 30, not 31",
         "Nothing was written", "Person.lookup(id=1).age(31)", "leave age out"]),
    "another link": (
        lambda P, C: [P.new(id=1, home=C.lookup(id=2))],
        ["its home holds 1, not City.lookup(id=2)", "Person.lookup(id=1).home(City.lookup(id=2))"]),
    "another value beside fields that would be written": (
        lambda P, C: [P.new(id=3, age=1), P.new(id=2, name="b"), P.new(id=1, name="a", age=29, tag="z")],
        ["its age holds 30, not 29"]),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_a_creation_giving_a_stored_field_another_value_is_refused(world, case, road):
    m, Person, City = world
    facts, words = REFUSED[case]
    if road == "define after a rule":
        _with_a_rule(m, City)
    before = (_people(m), _tags(m))
    with pytest.raises(ValueError) as caught:
        m.define(*facts(Person, City))
        m.con.execute("SELECT 1").fetchall()  # (a queued fact is written at the next statement)
    text = str(caught.value)
    for word in words:
        assert word in text, text
    assert (_people(m), _tags(m)) == before
    # The property fact the refusal gives changes the stored value; the next statement answers.
    m.define(Person.lookup(id=1).age(31))
    assert _people(m)[0] == (1, 31, None, 1)
    c = City.ref()
    assert sorted(m.where(c.id > 0).select(c.id).to_df()["id"]) == [1, 2]


def test_many_stored_entities_are_filled_in_one_define(world):
    m, Person, City = world
    m.define(*[Person.new(id=i, age=i) for i in range(10, 1210)])
    m.define(*[Person.new(id=i, name="n" + str(i)) for i in range(10, 1210)], Person.new(id=1, name="a"))
    assert m.con.execute("SELECT count(*), count(name), sum(age) FROM person WHERE id >= 10").fetchall() == \
        [(1200, 1200, sum(range(10, 1210)))]
    assert m.con.execute("SELECT count(*) FROM person WHERE id >= 10 AND name <> 'n' || id").fetchall() == [(0,)]
    with pytest.raises(ValueError, match=r"the Person \(id=1000\) is already stored, and its age holds 1000, not 0"):
        m.define(*[Person.new(id=i, age=i if i != 1000 else 0) for i in range(10, 1210)])
    assert m.con.execute("SELECT count(*), sum(age) FROM person WHERE id >= 10").fetchall() == \
        [(1200, sum(range(10, 1210)))]
