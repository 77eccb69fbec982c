"""A relationship path written twice in one query (``c.staff.age`` in a filter, ``c.staff.name`` selected) opens
a variable of the target concept at each read: each read ranges over the related entities on its own. After
``c.staff(s)`` the reads continue from ``s``, one entity. Answers as multisets against pandas."""

import pandas as pd
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.types import Integer, String

PEOPLE = pd.DataFrame({"pid": [1, 2, 3, 4, 5], "name": ["ann", "bob", "cy", "dee", "eve"],
                       "age": [25, 40, 35, 50, None]})
COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4], "cname": ["acme", "bolt", "crux", "dune"]})
STAFF = pd.DataFrame({"cid": [1, 1, 2, 2, 2, 3, 3], "pid": [1, 2, 1, 3, 4, 1, 5]})  # dune employs nobody


@pytest.fixture(scope="module")
def firms():
    m = kd.Model(":memory:")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.name = m.Property(f"{Person} named {String:name}")
    Person.age = m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    Company.cname = m.Property(f"{Company} called {String:cname}")
    Company.staff = m.Relationship(f"{Company} employs {Person:staff}")
    people = {r.pid: Person.new(pid=r.pid, name=r.name, **({} if pd.isna(r.age) else {"age": int(r.age)}))
              for r in PEOPLE.itertuples()}
    companies = {r.cid: Company.new(cid=r.cid, cname=r.cname) for r in COMPANIES.itertuples()}
    m.define(*people.values(), *companies.values())
    m.define(*[Company.staff(companies[r.cid], people[r.pid]) for r in STAFF.itertuples()])
    return m, Company, Person


def _staff(suffix=""):
    """Each company's staff, the person's columns suffixed: one read of ``c.staff``."""
    return COMPANIES.merge(STAFF, on="cid").merge(PEOPLE.add_suffix(suffix), left_on="pid", right_on="pid" + suffix)


def _pairs():
    """Two reads of ``c.staff`` in one query: every pair of staff of one company."""
    return _staff("_1").drop(columns="pid").merge(_staff("_2")[["cid", "pid_2", "name_2", "age_2"]], on="cid")


def _value(v):
    if pd.isna(v):
        return None
    v = v.item() if hasattr(v, "item") else v
    return int(v) if isinstance(v, float) else v


def _multiset(rows):
    return sorted((tuple(_value(v) for v in row) for row in rows), key=repr)


def _rows(frame, columns):
    return _multiset(frame[columns].itertuples(index=False))


def _cases(m, Company, Person):
    c, s = Company.ref("c"), Person.ref("s")
    pairs = _pairs()
    barred = set(_staff().loc[lambda f: f.age > 30, "cid"])
    return {
        "a filter read and a selected read": (
            m.where(c.staff.age > 30).select(c.cname, c.staff.name),
            _rows(pairs[pairs.age_1 > 30], ["cname", "name_2"])),
        "a negated read and a selected read": (
            m.where(kd.not_(c.staff.age > 30)).select(c.cname, c.staff.name),
            _rows(_staff()[lambda f: ~f.cid.isin(barred)], ["cname", "name"])),
        "two selected reads": (
            m.select(c.cname, c.staff.name, c.staff.age),
            _rows(pairs, ["cname", "name_1", "age_2"])),
        "reads after the target is named": (
            m.where(c.staff(s), c.staff.age > 30).select(c.cname, c.staff.name),
            _rows(_staff()[lambda f: f.age > 30], ["cname", "name"])),
    }


@pytest.mark.parametrize("shape", ["a filter read and a selected read", "a negated read and a selected read",
                                   "two selected reads", "reads after the target is named"])
def test_each_read_of_a_path_is_its_own_traversal(firms, shape):
    query, expected = _cases(*firms)[shape]
    assert _multiset(query.to_df().itertuples(index=False)) == expected
