"""Two creations of one key in one define(): one key is one entity.

Fields the two give apart are both kept, on one row; a relationship given in both keeps both pairs (or
values); equal values make one entity. A single-valued field (a column, a link kept on the entity's row)
given two different values is refused at the call, naming both creations, and nothing of the define() is
written, on every road (a fact, a fact queued after rules exist, a standing fact); the statements after
it answer as the tables do. The oracle is hand SQL over the tables.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String

TABLES = ("person", "rel_person_likes_person", "rel_person_tag")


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
    m.Relationship(f"{Person} likes {Person}")
    m.Relationship(f"{Person} has tag {String:tag}")
    m.define(Person.new(id=1), Person.new(id=2), City.new(id=1), City.new(id=2))
    m.flush_pending_rules()
    yield m, Person, City
    m.con.close()


def _stored(m):
    return {t: sorted(m.con.execute('SELECT * FROM "' + t + '"').fetchall(), key=repr) for t in TABLES}


def _with_a_rule(m, City):
    c = City.ref()
    m.where(c.id == 1).define(c.label("one"))


def _person_5(m):
    return m.con.execute("SELECT id, age, name, home_id FROM person WHERE id = 5").fetchall()


def _pairs(m, table):
    return m.con.execute('SELECT * FROM "' + table + '" ORDER BY ALL').fetchall()


# case: (facts, check of the stored rows)
ONE_ENTITY = {
    "equal values": (
        lambda P, C: [P.new(id=5, age=1), P.new(id=5, age=1)],
        lambda m: _person_5(m) == [(5, 1, None, None)]),
    "fields given apart": (
        lambda P, C: [P.new(id=5, age=1), P.new(id=5, name="x")],
        lambda m: _person_5(m) == [(5, 1, "x", None)]),
    "a link given apart and equal": (
        lambda P, C: [P.new(id=5, home=C.lookup(id=2)), P.new(id=5, age=4, home=C.lookup(id=2))],
        lambda m: _person_5(m) == [(5, 4, None, 2)]),
    "a relationship given twice": (
        lambda P, C: [P.new(id=5, likes=P.lookup(id=1)), P.new(id=5, likes=P.lookup(id=2), age=3)],
        lambda m: _person_5(m) == [(5, 3, None, None)] and _pairs(m, "rel_person_likes_person") == [(5, 1), (5, 2)]),
    "a relationship to values given twice": (
        lambda P, C: [P.new(id=5, tag="a"), P.new(id=5, tag="b")],
        lambda m: _person_5(m) == [(5, None, None, None)] and _pairs(m, "rel_person_tag") == [(5, "a"), (5, "b")]),
}


ROADS = ["define", "define after a rule", "define_facts"]


def _roads(cases, bridged):
    # (a standing fact is a rule of no body: one creating entities writes only their own columns and
    # resolves no look-up, and is refused at the call when given a relationship or a look-up)
    return [(case, road) for case in cases for road in ROADS if not (road == "define_facts" and case in bridged)]


@pytest.mark.parametrize("case,road", _roads(ONE_ENTITY, {"a link given apart and equal", "a relationship given twice",
                                                          "a relationship to values given twice"}))
def test_creations_of_one_key_are_one_entity(world, case, road):
    m, Person, City = world
    facts, check = ONE_ENTITY[case]
    if road == "define after a rule":
        _with_a_rule(m, City)
    (m.define_facts if road == "define_facts" else m.define)(*facts(Person, City))
    p = Person.ref()
    assert m.where(p.id == 5).select(p.id).to_df().shape[0] == 1
    assert check(m), (_person_5(m), _stored(m))


# case: (facts, words of the refusal)
REFUSED = {
    "two values of a number": (
        lambda P, C: [P.new(id=5, age=1), P.new(id=5, age=2)],
        ["Person.new(id=5, age=1) and Person.new(id=5, age=2) name one Person (id=5)", "its age holds one value",
         "given 1 and 2"]),
    "a value and none": (
        lambda P, C: [P.new(id=5, name="x"), P.new(id=5, name=None)],
        ["name one Person (id=5)", "its name holds one value, given 'x' and None"]),
    "two links": (
        lambda P, C: [P.new(id=5, home=C.lookup(id=1)), P.new(id=5, home=C.lookup(id=2))],
        ["its home holds one value, given City.lookup(id=1) and City.lookup(id=2)"]),
    "two values among other creations": (
        lambda P, C: [P.new(id=6, age=1), P.new(id=5, age=1, likes=P.lookup(id=1)), P.new(id=7),
                      P.new(id=5, age=9)],
        ["Person.new(id=5, age=1, likes=Person.lookup(id=1)) and Person.new(id=5, age=9)", "given 1 and 9"]),
}


@pytest.mark.parametrize("case,road", _roads(REFUSED, {"two links", "two values among other creations"}))
def test_two_values_of_a_single_valued_field_are_refused_and_nothing_is_written(world, case, road):
    m, Person, City = world
    facts, words = REFUSED[case]
    if road == "define after a rule":
        _with_a_rule(m, City)
    before, rules = _stored(m), len(m.datalog_rules)
    with pytest.raises(ValueError) as caught:
        (m.define_facts if road == "define_facts" else m.define)(*facts(Person, City))
    text = str(caught.value)
    for word in words + ["Nothing was written", "give", "one value in one Person.new(id=5, "]:
        assert word in text, text
    assert _stored(m) == before and len(m.datalog_rules) == rules
    # The statements after it work, as the tables hold them.
    m.define(Person.new(id=5, age=2))
    p = Person.ref()
    got = m.where(p.id == 5).select(p.id, p.age).to_df()
    assert [tuple(int(v) for v in r) for r in got.itertuples(index=False)] == [(5, 2)]
    assert _person_5(m) == [(5, 2, None, None)]


def test_many_creations_repeating_keys_with_other_values_are_refused_whole(world):
    # Many creations of one concept, written together as one run, one key given two values far apart.
    m, Person, City = world
    facts = [Person.new(id=100 + i % 400, age=i % 400) for i in range(1200)] + [Person.new(id=100, age=-1)]
    before = _stored(m)
    with pytest.raises(ValueError, match=r"Person\.new\(id=100, age=0\) and Person\.new\(id=100, age=-1\)"):
        m.define(*facts)
    assert _stored(m) == before
    m.define(*facts[:-1])
    assert m.con.execute("SELECT count(*), count(DISTINCT id), sum(age) FROM person WHERE id >= 100").fetchall() \
        == [(400, 400, sum(range(400)))]
