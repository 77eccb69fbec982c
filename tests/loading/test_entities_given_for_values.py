"""An entity given where a field or a property holds a plain value, or an entity of an unrelated concept.

``Branch.new(region=Person.lookup(id=1), num=2)`` with ``region`` a String would store the person's key as
the region; ``manager=City.lookup(id=1)`` where the manager is a Person would link the branch to the person
that shares the city's key. Each road a user writes it on (a fact, a fact queued after rules exist, a frame's
look-up column, a standing fact, a rule's head in both spellings, the call and the comparison form of a
property) is refused at the call, naming the field and what to write, with nothing written or kept; the
statements after it answer as the tables do. What is meant to work (a Person or a subtype's entity where a
Person is held) still writes the link. The oracle is hand SQL over the tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String

TABLES = ("person", "employee", "branch", "rel_person_tag")  # (the city table is written by a rule of one case)


@pytest.fixture
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Employee = m.Concept("Employee", extends=[Person])
    City = m.Concept("City", identify_by={"id": Integer})
    Branch = m.Concept("Branch", identify_by={"region": String, "num": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Branch} managed by {Person:manager}")
    m.Property(f"{City} has {String:label}")
    m.Relationship(f"{Person} has tag {String:tag}")
    m.define(Person.new(id=1, name="ann"), Person.new(id=2, name="bo"), Employee.new(id=3, name="cy"),
             City.new(id=1))
    m.flush_pending_rules()
    yield m, Person, Employee, City, Branch
    m.con.close()


def _stored(m):
    return {t: sorted(m.con.execute('SELECT * FROM "' + t + '"').fetchall(), key=repr) for t in TABLES}


def _with_a_rule(m, City):
    # A rule of the model, so that facts wait for the next statement.
    c = City.ref()
    m.where(c.id == 1).define(c.label("one"))


def _frame(m, **columns):
    return m.data(pd.DataFrame(columns))


# case: (statement, words the refusal holds)
REFUSED = {
    "a key field given a look-up": (
        lambda m, P, E, C, B: m.define(B.new(region=P.lookup(id=1), num=2)),
        ["Branch.new(region=Person.lookup(id=1), num=2)", "the field region of Branch holds a String",
         "names a Person entity", "Nothing was written", "write Branch.new(region=<String>, num=2)"]),
    "a key field given a look-up, queued after a rule": (
        lambda m, P, E, C, B: (_with_a_rule(m, C), m.define(B.new(region=P.lookup(id=1), num=2))),
        ["the field region of Branch holds a String", "write Branch.new(region=<String>, num=2)"]),
    "a key field given a look-up from a frame": (
        lambda m, P, E, C, B: m.define(B.new(region=P.lookup(id=_frame(m, pid=[1, 2]).pid), num=2)),
        ["the field region of Branch holds a String", "names a Person entity", "Nothing was written"]),
    "a key field given a look-up as a standing fact": (
        lambda m, P, E, C, B: m.define_facts(B.new(region=P.lookup(id=1), num=2)),
        ["model.define_facts", "the field region of Branch holds a String", "Nothing was written"]),
    "a Person field given a City": (
        lambda m, P, E, C, B: m.define(B.new(region="s", num=1, manager=C.lookup(id=1))),
        ["the field manager of Branch holds a Person", "City.lookup(id=1) names a City, which is no Person",
         "Nothing was written", "manager=Person.lookup(id=<Integer>)"]),
    "a text property called with an entity": (
        lambda m, P, E, C, B: m.define(P.lookup(id=1).name(P.lookup(id=2))),
        ["Person.lookup(id=1).name(Person.lookup(id=2))", "name of Person holds a String",
         "a flag written into that entity's name", "Nothing was written", ".name(<String>)"]),
    "a text property compared with an entity": (
        lambda m, P, E, C, B: m.define(P.lookup(id=1).name == P.lookup(id=2)),
        ["name of Person holds a String", "Nothing was written"]),
    "a text property called with an entity of another concept": (
        lambda m, P, E, C, B: m.define(P.lookup(id=1).name(C.lookup(id=1))),
        ["Person.lookup(id=1).name(City.lookup(id=1))", "name of Person holds a String",
         "names a City entity", "write Person.lookup(id=1).name(<String>)"]),
    "a relationship to texts called with an entity": (
        lambda m, P, E, C, B: m.define(P.properties["tag"](P.lookup(id=1), P.lookup(id=2))),
        ["tag(Person.lookup(id=1), Person.lookup(id=2))", "the place tag of tag holds a String",
         "write tag(Person.lookup(id=1), <String>)"]),
    "a relationship to texts called through the concept with an entity": (
        lambda m, P, E, C, B: m.define(P.tag(P.lookup(id=1), P.lookup(id=2))),
        ["tag of Person holds a String", "write Person.lookup(id=1).tag(<String>)"]),
    "a relationship to texts called on an entity with an entity": (
        lambda m, P, E, C, B: m.define(P.lookup(id=1).tag(P.lookup(id=2))),
        ["tag of Person holds a String", "write Person.lookup(id=1).tag(<String>)"]),
    "a key field given a reference in a rule's head": (
        lambda m, P, E, C, B: (lambda p: m.where(p.id == 1).define(B.new(region=p, num=3)))(P.ref()),
        ["Branch.new(region=Person.ref(), num=3)", "the field region of Branch holds a String",
         "Nothing was defined", "write Branch.new(region=<String>, num=3)"]),
    "a key field given a reference in a head stated before its body": (
        lambda m, P, E, C, B: (lambda p: m.define(B.new(region=p, num=3)).where(p.id == 1))(P.ref()),
        ["the field region of Branch holds a String", "Nothing was defined"]),
    "a text property called with a reference in a rule's head": (
        lambda m, P, E, C, B: (lambda p, q: m.where(p.id == 1, q.id == 2).define(p.name(q)))(P.ref(), P.ref()),
        ["<first Person.ref()>.name(<second Person.ref()>)", "name of Person holds a String",
         "Nothing was defined"]),
    "a Person field given a City in a rule's head": (
        lambda m, P, E, C, B: (lambda c: m.where(c.id == 1).define(B.new(region="s", num=1, manager=c)))(C.ref()),
        ["the field manager of Branch holds a Person", "names a City, which is no Person",
         "Nothing was defined"]),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_an_entity_given_for_a_value_is_refused_and_nothing_is_kept(world, case):
    m, Person, Employee, City, Branch = world
    statement, words = REFUSED[case]
    before = _stored(m)
    rules = len(m.datalog_rules)
    with pytest.raises(TypeError) as caught:
        statement(m, Person, Employee, City, Branch)
    text = str(caught.value)
    for word in words:
        assert word in text, text
    # Nothing written, and only the rule the case states on purpose kept.
    assert _stored(m) == before
    assert len(m.datalog_rules) - rules == (1 if "queued" in case else 0)
    # The statements after it work: a plain fact, then a query, answered as the tables hold them.
    m.define(Branch.new(region="w", num=9, manager=Person.lookup(id=2)))
    b = Branch.ref()
    got = m.where(b.num == 9).select(b.region, b.manager.id).to_df()
    assert [tuple(r) for r in got.itertuples(index=False)] == \
        m.con.execute("SELECT region, manager_id FROM branch WHERE num = 9").fetchall() == [("w", 2)]


# case: (statement, rows of branch: region, num, manager_id)
LINKED = {
    "a Person look-up": (lambda m, P, E, B: m.define(B.new(region="s", num=1, manager=P.lookup(id=1))),
                         [("s", 1, 1)]),
    "a subtype's look-up": (lambda m, P, E, B: m.define(B.new(region="s", num=1, manager=E.lookup(id=3))),
                            [("s", 1, 3)]),
    "a reference in a rule's head": (
        lambda m, P, E, B: (lambda p: m.where(p.id == 2).define(B.new(region="r", num=2, manager=p)))(P.ref()),
        [("r", 2, 2)]),
    "a subtype's reference in a rule's head": (
        lambda m, P, E, B: (lambda e: m.where(e.id == 3).define(B.new(region="r", num=3, manager=e)))(E.ref()),
        [("r", 3, 3)]),
    "a text value for the key, a look-up for the link": (
        lambda m, P, E, B: m.define(B.new(region="1", num=4, manager=P.lookup(id=1))), [("1", 4, 1)]),
}


@pytest.mark.parametrize("case", list(LINKED), ids=list(LINKED))
def test_an_entity_of_the_held_concept_or_a_subtype_is_linked(world, case):
    m, Person, Employee, City, Branch = world
    statement, expected = LINKED[case]
    statement(m, Person, Employee, Branch)
    b = Branch.ref()
    got = m.where(b.num > 0).select(b.region, b.num, b.manager.id).to_df()
    assert sorted(tuple(r) for r in got.itertuples(index=False)) == expected
    assert m.con.execute("SELECT region, num, manager_id FROM branch ORDER BY ALL").fetchall() == expected


def test_a_look_up_in_a_standing_fact_is_refused_at_the_call_and_the_rules_still_evaluate(world):
    # A standing fact is a rule with no body: a look-up in a new entity's field cannot be resolved there,
    # and kept it would hold back every rule's evaluation.
    m, Person, Employee, City, Branch = world
    before = _stored(m)
    with pytest.raises(ValueError) as caught:
        m.define_facts(Branch.new(region="s", num=1, manager=Person.lookup(id=2)))
    text = str(caught.value)
    for word in ["model.define_facts", "the field 'manager' is set to the look-up Person.lookup(id=2)",
                 "Nothing was defined", "bind the entity in the body"]:
        assert word in text, text
    assert m.datalog_rules == [] and _stored(m) == before
    # The advice as written: the entity bound in the body.
    e = Person.ref()
    m.where(e.id == 2).define(Branch.new(region="s", num=1, manager=e))
    _with_a_rule(m, City)
    c = City.ref()
    assert [tuple(r) for r in m.where(c.id == 1).select(c.label).to_df().itertuples(index=False)] == [("one",)]
    assert m.con.execute("SELECT region, num, manager_id FROM branch").fetchall() == [("s", 1, 2)]


# case: (statement over a Person reference p, the table read, its rows)
NAMED_BY_A_KEY = {
    "a subtype of the entity, by the call form in a rule": (
        lambda m, P, E, F, p: m.where(p.name == "bo").define(E(p)), "employee", [(2, None), (3, "cy")]),
    "a subtype of the entity, by its key field in a rule": (
        lambda m, P, E, F, p: m.where(p.name == "bo").define(E.new(id=p)), "employee", [(2, None), (3, "cy")]),
    "a subtype of a looked-up entity, by the call form": (
        lambda m, P, E, F, p: m.define(E(P.lookup(id=1))), "employee", [(1, None), (3, "cy")]),
    "another concept named by the entity's key, by the call form": (
        lambda m, P, E, F, p: m.where(p.name == "bo").define(F(p)), "fan", [(2,)]),
}


@pytest.mark.parametrize("case", list(NAMED_BY_A_KEY), ids=list(NAMED_BY_A_KEY))
def test_an_entity_names_a_new_one_by_its_key_where_that_is_meant(world, case):
    # Concept(entity) names a new entity by the given one's key; a subtype's key field takes an entity of
    # its family, the same entity.
    m, Person, Employee, City, Branch = world
    Fan = m.Concept("Fan", identify_by={"pid": Integer})
    statement, table, expected = NAMED_BY_A_KEY[case]
    statement(m, Person, Employee, Fan, Person.ref())
    m.flush_pending_rules()
    assert sorted(m.con.execute('SELECT * FROM "' + table + '"').fetchall(), key=repr) == expected
