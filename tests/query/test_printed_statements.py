"""A handful of compiled statements, word for word.

Every other query test checks answers; these few pin the text `to_sql()` gives for representative
shapes (a filter, a parameter, a traversal, a negated relationship, a grouped count, a missing value),
so a deliberate change of the SQL the compiler writes shows up here, in one place, and is reviewed as
such. Each text is also run and checked against a statement written by hand: a text kept here gives
the right rows.
"""

import types

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

pytestmark = pytest.mark.golden_printer


@pytest.fixture(scope="module")
def w(sovra_extension_path):
    m = Model("printed_statements")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Company = m.Concept("Company", identify_by={"cid": Integer})
    Person.name = m.Property(f"{Person} named {String:name}")
    Person.age = m.Property(f"{Person} aged {Integer:age}")
    Company.title = m.Property(f"{Company} titled {String:title}")
    Person.employer = m.Property(f"{Person} works for {Company:employer}")
    Person.knows = m.Relationship(f"{Person} knows {Person:friend}")
    m.define(Company.new(cid=1, title="acme"), Company.new(cid=2, title="beta"))
    # cy has no age and no employer; beta employs no one; only ann knows anyone.
    m.define(Person.new(pid=1, name="ann", age=30), Person.new(pid=2, name="bob", age=40),
             Person.new(pid=3, name="cy"))
    m.define(Person.employer(Person.new(pid=1), Company.new(cid=1)),
             Person.employer(Person.new(pid=2), Company.new(cid=1)))
    m.define(Person.knows(Person.new(pid=1), Person.new(pid=2)))
    return types.SimpleNamespace(m=m, p=Person.ref("p"), q=Person.ref("q"), c=Company.ref("c"))


CASES = [
    pytest.param(
        lambda w: w.m.where(w.p.age > 35).select(w.p.name),
        'SELECT "name" AS "name" FROM "person" AS "p" WHERE "age" > 35',
        "SELECT name FROM person WHERE age > 35",
        None, id="filter"),
    pytest.param(
        lambda w: w.m.where(w.p.age > Parameter("min_age")).select(w.p.name),
        'SELECT "name" AS "name" FROM "person" AS "p" WHERE "age" > $min_age',
        "SELECT name FROM person WHERE age > $min_age",
        {"min_age": 25}, id="parameter"),
    pytest.param(
        lambda w: w.m.where(w.p.employer(w.c)).select(w.p.name, w.c.title),
        'SELECT "p"."name" AS "name", "c"."title" AS "title" FROM "person" AS "p" CROSS JOIN "company" AS "c"'
        ' WHERE "p"."employer_id" = "c"."cid"',
        "SELECT p.name, c.title FROM person p JOIN company c ON c.cid = p.employer_id",
        None, id="traversal"),
    pytest.param(
        lambda w: w.m.where(not_(w.p.knows(w.q))).select(w.p.name),
        'SELECT "p"."name" AS "name" FROM "person" AS "p" WHERE NOT(EXISTS (SELECT 1 FROM "person" AS "q"'
        ' CROSS JOIN "rel_person_knows_person" AS "jt1" WHERE "jt1"."source_id" = "p"."pid"'
        ' AND "jt1"."target_id" = "q"."pid"))',
        "SELECT name FROM person WHERE pid NOT IN (SELECT source_id FROM rel_person_knows_person)",
        None, id="negated-relationship"),
    pytest.param(
        lambda w: w.m.where(w.p.employer(w.c)).select(w.c.title, agg.count(w.p).per(w.c)),
        'SELECT "c"."title" AS "title", any_value("p"."__sovra_eager_0") AS "count(p.pid)" FROM (SELECT "p"."employer_id"'
        ' AS "employer_id", count("p"."pid") AS "__sovra_eager_0" FROM "person" AS "p"'
        ' GROUP BY "p"."employer_id") AS "p" CROSS JOIN "company" AS "c" WHERE "p"."employer_id" = "c"."cid"'
        ' GROUP BY "c"."cid", "c"."title"',
        "SELECT c.title, count(*) FROM person p JOIN company c ON c.cid = p.employer_id GROUP BY c.cid, c.title",
        None, id="grouped-count"),
    pytest.param(
        lambda w: w.m.select(w.p.name, w.p.age),
        'SELECT "name" AS "name", "age" AS "age" FROM "person" AS "p"',
        "SELECT name, age FROM person",
        None, id="missing-value"),
]


def _rows(rows):
    return sorted(tuple(r) for r in rows)


@pytest.mark.parametrize("build, text, hand, params", CASES)
def test_the_compiled_statement_word_for_word(w, build, text, hand, params):
    query = build(w)
    want = _rows(w.m.con.execute(hand, params).fetchall()) if params else _rows(w.m.con.execute(hand).fetchall())
    assert want  # every shape has rows here
    assert query.to_sql() == text
    ran = w.m.con.execute(text, params).fetchall() if params else w.m.con.execute(text).fetchall()
    assert _rows(ran) == want
    frame = query.to_df(params) if params else query.to_df()
    assert _rows(frame.astype(object).where(frame.notna(), None).itertuples(index=False, name=None)) == want
