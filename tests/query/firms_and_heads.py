"""Four companies, the persons who head them and those they employ, in three sets of facts (all stored, no person
at all, no company headed); the model over a set of them, and pandas' rows of each company with its head and
with its staff, for the tests of aggregates over rows that reach nothing."""

import math

import pandas as pd

from kelvo_duckdb.types import Integer, String

PEOPLE = pd.DataFrame({"pid": [1, 2, 3, 4], "name": ["ann", "bob", "cy", "dee"], "age": [30, 40, 20, 50]})
COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4], "cname": ["acme", "bolt", "crux", "dune"],
                          "sector": ["x", "x", "y", "y"], "head": [1, None, 2, 4]})
STAFF = pd.DataFrame({"cid": [1, 1, 2], "pid": [1, 2, 3]})  # crux and dune employ nobody

FACTS = {
    # name: (people, companies, staff)
    "people and heads": (PEOPLE, COMPANIES, STAFF),
    "no person at all": (PEOPLE.iloc[0:0], COMPANIES.assign(head=None), STAFF.iloc[0:0]),
    "people, no company headed": (PEOPLE, COMPANIES.assign(head=None), STAFF),
}


def firms_model(name, people, companies, staff):
    """(m, Company, Person, employs): the model called `name` over the facts."""
    from kelvo_duckdb.model import Model

    m = Model(name)
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} in sector {String:sector}")
    m.Property(f"{Company} headed by {Person:head}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    if len(people):
        m.define(*[Person.new(pid=int(r.pid), name=r.name, age=int(r.age)) for r in people.itertuples()])
    m.define(*[Company.new(cid=int(r.cid), cname=r.cname, sector=r.sector,
                           **({} if pd.isna(r.head) else {"head": Person.lookup(pid=int(r.head))}))
               for r in companies.itertuples()])
    if len(staff):
        m.define(*[employs(Company.lookup(cid=int(r.cid)), Person.lookup(pid=int(r.pid))) for r in staff.itertuples()])
    return m, Company, Person, employs


def rows(frame):
    """The rows of an answer, sorted, NaN read as None."""
    found = [tuple(None if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v for v in row)
             for row in frame.astype(object).itertuples(index=False)]
    return sorted(found, key=repr)


def heads(people, companies):
    """Each company with its head's name and age (none where it has no head)."""
    named = people.rename(columns={"pid": "head", "name": "hname", "age": "hage"})
    return companies.astype({"head": float}).merge(named.astype({"head": float}), on="head", how="left")


def staff_rows(people, companies, staff):
    """Each company with each person it employs (one row of none for a company that employs nobody)."""
    return companies.merge(staff.merge(people, on="pid"), on="cid", how="left")
