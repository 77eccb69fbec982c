"""A relationship stored as a foreign key on its target's table, read twice inside one negation or one arm of a
disjunction: the two reads are one value of it, as they are for a relationship in a table of its own and in the
query's rows, against a brute force over the stored rows.

Staff: acme employs 1 and 2, beta employs 3, gamma nobody (the employer column is written through ``m.con``)."""

import itertools
import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import ForeignKey
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def employs(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("reverse_key_reads")
    Company = m.Concept("Company", identify_by={"id": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Company} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    Company.staff = m.Relationship(f"{Company} employs {Person}", mapped_to=ForeignKey("employer_id"))
    m.define(Company.new(id=1, name="acme"), Company.new(id=2, name="beta"), Company.new(id=3, name="gamma"))
    for pid, age in [(1, 20), (2, 30), (3, 40)]:
        m.define(Person.new(id=pid, age=age))
    m.con.execute("UPDATE person SET employer_id = CASE id WHEN 1 THEN 1 WHEN 2 THEN 1 WHEN 3 THEN 2 END")
    yield m, Company, Person
    m.con.close()


def _brute_force(m, holds):
    """The (company name, p, q) triples over every company and two people for which `holds(staff, p, q)`,
    `staff` the ids of the company's staff as stored."""
    companies = m.con.execute("SELECT id, name FROM company").fetchall()
    people = [pid for (pid,) in m.con.execute("SELECT id FROM person").fetchall()]
    employer = dict(m.con.execute("SELECT id, employer_id FROM person").fetchall())
    out = []
    for (cid, name), p, q in itertools.product(companies, people, people):
        staff = {pid for pid, at in employer.items() if at == cid}
        if holds(name, staff, p, q):
            out.append((name, p, q))
    return sorted(out, key=repr)


CASES = [
    # No staff member is both p and q: kept unless p is q and works there (acme with 1 and 2 is kept).
    pytest.param(lambda C, p, q: not_(C.staff == p, C.staff == q),
                 lambda name, staff, p, q: not any(s == p and s == q for s in staff), id="negated-conjunction"),
    # No staff member is p and differs from q.
    pytest.param(lambda C, p, q: not_(C.staff == p, C.staff != q),
                 lambda name, staff, p, q: not any(s == p and s != q for s in staff), id="negated-with-inequality"),
    # Some staff member is both p and q, or the company is gamma.
    pytest.param(lambda C, p, q: ((C.staff == p) & (C.staff == q)) | (C.name == "gamma"),
                 lambda name, staff, p, q: any(s == p and s == q for s in staff) or name == "gamma",
                 id="conjunction-in-an-arm"),
]


@pytest.mark.parametrize("condition, holds", CASES)
def test_two_reads_of_a_reverse_key_in_one_scope_are_one_value(employs, condition, holds):
    m, Company, Person = employs
    p, q = Person.ref(), Person.ref()
    query = m.where(condition(Company, p, q)).select(Company.name, p.id, q.id)
    want = _brute_force(m, holds)
    assert want
    assert rows(query.to_df()) == want, query.to_sql()
