"""Queries built afresh for every call, as a loop or a function that makes its query each time writes
them: each build answers as written, whichever build of a near twin ran before it.

Each case is two questions that differ in one thing (a value, its type, the property read, the order of
the columns, which variable stands at which end of a relationship); the builds run in turn, every one a
new query object, and each answer is checked against the same question written by hand in SQL."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

PEOPLE = [(1, "x", 30), (2, "y", 50), (3, "x", None), (4, "z", 45)]
KNOWS = [(1, 2), (3, 2), (2, 1), (4, 3)]


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("queries_built_afresh")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:label}")
    m.Property(f"{Person} has {Integer:age}")
    knows = m.Relationship(f"{Person} knows {Person}")
    m.define(*(Person.new(id=i, label=label, age=age) if age is not None else Person.new(id=i, label=label)
               for i, label, age in PEOPLE))
    m.define(*(knows(Person.lookup(id=a), Person.lookup(id=b)) for a, b in KNOWS))
    yield m, Person, knows
    m.con.close()


def _older(limit):
    def build(m, Person, knows):
        p = Person.ref()
        return m.where(p.age > limit).select(p.id)
    return build, f"SELECT id FROM person WHERE age > {limit}"


def _labelled(value):
    def build(m, Person, knows):
        p = Person.ref()
        return m.where(p.label == value).select(p.id)
    return build, f"SELECT id FROM person WHERE label = '{value}'"


def _aged_as_text(m, Person, knows):
    # The value 30 as a text: no age is a text.
    p = Person.ref()
    return m.where(p.label == "30").select(p.id)


def _selected(*names):
    def build(m, Person, knows):
        p = Person.ref()
        return m.select(*(getattr(p, name) for name in names))
    return build, "SELECT " + ", ".join(names) + " FROM person"


def _knows(forward, named):
    # Two variables of one concept; `forward`: the first selected is the one who knows.
    def build(m, Person, knows):
        a, b = (Person.ref("a"), Person.ref("b")) if named else (Person.ref(), Person.ref())
        return m.where(knows(a, b) if forward else knows(b, a)).select(a.id, b.id)
    ends = "source_id, target_id" if forward else "target_id, source_id"
    return build, f"SELECT {ends} FROM rel_person_knows_person"


def _knows_older(limit):
    def build(m, Person, knows):
        a, b = Person.ref(), Person.ref()
        return m.where(knows(a, b), b.age > limit).select(a.id)
    return build, ("SELECT k.source_id FROM rel_person_knows_person k JOIN person p ON p.id = k.target_id "
                   f"WHERE p.age > {limit}")


CASES = {
    "a value": (_older(40), _older(29)),
    "a value's type": (_labelled("x"), (_aged_as_text, "SELECT id FROM person WHERE label = '30'")),
    "the property read": (_selected("id", "label"), _selected("id", "age")),
    "the columns' order": (_selected("id", "age"), _selected("age", "id")),
    "the ends, unnamed variables": (_knows(True, False), _knows(False, False)),
    "the ends, named variables": (_knows(True, True), _knows(False, True)),
    "a value on the far end": (_knows_older(40), _knows_older(10)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_builds_of_near_twin_questions_answer_as_each_is_written(world, case):
    m, Person, knows = world
    raw = m.con.raw_connection
    for build, sql in CASES[case] * 2:
        query = build(m, Person, knows)
        assert rows(query.to_df()) == rows(raw.execute(sql).df()), query


def test_a_build_after_the_schema_grew_reads_the_concept_as_it_is_now(sovra_extension_path, monkeypatch):
    # The same question built before and after a subtype with rows of its own is declared.
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("queries_built_afresh_schema")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.define(Person.new(id=1, age=30), Person.new(id=2, age=50))

    def ask():
        p = Person.ref()
        return sorted(m.where(p.age > 20).select(p.id).to_df()["id"].tolist())

    assert ask() == [1, 2]
    assert ask() == [1, 2]
    Employee = m.Concept("Employee", extends=[Person])
    m.define(Employee.new(id=3, age=40))
    assert ask() == sorted(r[0] for r in m.con.raw_connection.execute(
        "SELECT id FROM person WHERE age > 20 UNION ALL SELECT id FROM employee WHERE age > 20").fetchall())
    m.con.close()
