"""A rule deriving a relationship of three or more places from rows where a middle place has no value derives
no fact for those rows, as a two-place relationship drops a row missing its end or its value: the other rows'
facts are derived, and nothing fails. Once the missing value is written through ``m.con``, the next query holds
its fact too. Answers against pandas over the model's tables.
"""

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String

# Person 2 has no age and person 3 no name; all three work for company 1.
PEOPLE = [(1, "ann", 30), (2, "bob", None), (3, None, 5)]


@pytest.fixture
def staff(sovra_extension_path):
    m = Model("heads_missing_a_place")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    for pid, name, age in PEOPLE:
        m.define(Person.new(pid=pid, **({"name": name} if name else {}), **({"age": age} if age is not None else {})))
    m.define(Company.new(cid=1))
    m.define(*[employs(Company.lookup(cid=1), Person.lookup(pid=pid)) for pid, _, _ in PEOPLE])
    yield m, Company, Person, employs
    m.con.close()


def _people(m):
    return m.con.execute("SELECT pid, name, age FROM person").df()


SHAPES = {
    # name: (the relationship's reading over the two concepts, the head over c and p, the query over c, p and the places, the rows
    # pandas expects from the people)
    "a value place, then the value": (
        lambda C, P: f"{C} has {Integer:age} named {String:nm}",
        lambda R, c, p: R(c, p.age, p.name),
        lambda m, R, C, P: _read(m, R, C, None),
        lambda people: people.dropna(subset=["age", "name"]).assign(cid=1)[["cid", "age", "name"]]),
    "an end, a value place, then the value": (
        lambda C, P: f"{C} pays {P:payee} in {Integer:year} the {String:grade}",
        lambda R, c, p: R(c, p, p.age, p.name),
        lambda m, R, C, P: _read(m, R, C, P),
        lambda people: people.dropna(subset=["age", "name"]).assign(cid=1)[["cid", "pid", "age", "name"]]),
}


def _read(m, R, Company, Person):
    c = Company.ref()
    year, grade = Integer.ref(), String.ref()
    if Person is None:
        return m.where(R(c, year, grade)).select(c.cid, year, grade)
    q = Person.ref()
    return m.where(R(c, q, year, grade)).select(c.cid, q.pid, year, grade)


def _rows(frame):
    return sorted(tuple(int(v) if isinstance(v, float) else v for v in row)
                  for row in frame.astype(object).itertuples(index=False))


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_row_missing_a_middle_place_derives_no_fact_and_its_value_written_later_does(staff, shape):
    m, Company, Person, employs = staff
    reading, head, query, want = SHAPES[shape]
    R = m.Relationship(reading(Company, Person))
    c, p = Company.ref(), Person.ref()
    m.where(employs(c, p)).define(head(R, c, p))
    assert _rows(query(m, R, Company, Person).to_df()) == _rows(want(_people(m)))
    # The rows that failed before: bob's age written, and the next query derives his fact.
    m.con.execute("UPDATE person SET age = 41 WHERE pid = 2")
    got = _rows(query(m, R, Company, Person).to_df())
    assert got == _rows(want(_people(m)))
    assert any(41 in row for row in got)
    # A later rule and query still answer.
    assert len(m.where(employs(c, p)).select(p.pid).to_df()) == len(PEOPLE)
