"""Rollups whose aggregates range over rows of their own: a variable only they name, a member of many targets.

``count(h).where(c.head(h))`` (or ``c.head == h``) names a person that nothing else in the query names; beside
it ``count(c)`` counts companies, and ``count(c.staff)`` beside ``count(c)`` counts each company's staff. Under
``rollup(c.cname)`` every company keeps its group (a count of 0 where it reaches nothing, also when no person is
stored at all), ``count(c)`` counts each company once, and the subtotals and the grand total are the same
aggregates over all their rows: the rows of pandas' groupby over the companies and what each reaches. The same
query without ``rollup(...)`` gives the finest groups. Answers against pandas over the facts.
"""

import math

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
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


def _model(people, companies, staff):
    from kelvo_duckdb.model import Model

    m = Model("rollups_beside_an_aggregates_own_variable")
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


@pytest.fixture(params=list(FACTS))
def firms(request, sovra_extension_path):
    people, companies, staff = FACTS[request.param]
    return (*_model(people, companies, staff), people, companies, staff)


def _rows(frame):
    """The rows of an answer, sorted, NaN read as None."""
    rows = [tuple(None if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v for v in row)
            for row in frame.astype(object).itertuples(index=False)]
    return sorted(rows, key=repr)


def _heads(people, companies, staff):
    """Each company with its head (none where it has no head)."""
    heads = people.rename(columns={"pid": "head", "name": "hname", "age": "hage"})
    return companies.astype({"head": float}).merge(heads.astype({"head": float}), on="head", how="left")


def _staff(people, companies, staff):
    """Each company with each person it employs (one row of none for a company that employs nobody)."""
    return companies.merge(staff.merge(people, on="pid"), on="cid", how="left")


def _levels(frame, dims, values):
    """Each group of each prefix of `dims` (the finest first, the grand total last), the rest none, and the
    values over its rows."""
    rows = []
    for i in range(len(dims), -1, -1):
        groups = frame.groupby(dims[:i], sort=False, dropna=False) if i else [((), frame)]
        for key, part in groups:
            key = key if isinstance(key, tuple) else (key,)
            rows.append((*key, *[None] * (len(dims) - i), *[value(part) for value in values]))
    return rows


def _companies(part):
    return int(part["cid"].nunique())


def _heads_named(part):
    return int(part["hname"].count())


def _staff_named(part):
    return int(part["name"].count())


CASES = {
    # name: (the projections over c, h and employs; the rollup's keys; the rows pandas reads; their values)
    "a count of the head by the call": (
        lambda c, h, employs: (c.cname, agg.count(h).where(c.head(h))), ["cname"], _heads, [_heads_named]),
    "a count of the head by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(h).where(c.head == h)), ["cname"], _heads, [_heads_named]),
    "a count of the head by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c.head)), ["cname"], _heads, [_heads_named]),
    "companies beside a count of the head by the call": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(c.head(h))),
        ["cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the head by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(c.head == h)),
        ["cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the head by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(c.head)),
        ["cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the head by the call, two dims": (
        lambda c, h, employs: (c.sector, c.cname, agg.count(c), agg.count(h).where(c.head(h))),
        ["sector", "cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the staff by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(c.staff)),
        ["cname"], _staff, [_companies, _staff_named]),
    "companies beside a count of the staff by the call": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(employs(c, h))),
        ["cname"], _staff, [_companies, _staff_named]),
    "companies beside a count of the staff by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(c.staff == h)),
        ["cname"], _staff, [_companies, _staff_named]),
    "companies beside a sum of the staff's ages": (
        lambda c, h, employs: (c.sector, agg.count(c), agg.sum(c.staff.age)),
        ["sector"], _staff, [_companies, lambda part: part["age"].sum(min_count=1)]),
    "a count of the names of companies with a head, by the call": (
        lambda c, h, employs: (c.cname, agg.count(c.cname).where(c.head(h))), ["cname"], _heads, [_heads_named]),
    "a count of the names of companies with a head, by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(c.cname).where(c.head == h)), ["cname"], _heads, [_heads_named]),
    "a count of the names of companies with a head, by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c.cname).where(c.head)), ["cname"], _heads, [_heads_named]),
}


def _expected(case, people, companies, staff):
    _, dims, frame, values = CASES[case]
    return _levels(frame(people, companies, staff), dims, values)


@pytest.mark.parametrize("case", list(CASES))
def test_without_the_rollup_each_group_is_its_finest_level(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    build, dims = CASES[case][:2]
    finest = [row for row in _expected(case, people, companies, staff) if None not in row[:len(dims)]]
    assert _rows(m.select(*build(Company.ref(), Person.ref(), employs)).to_df()) == _rows(pd.DataFrame(finest))


@pytest.mark.parametrize("case", list(CASES))
def test_the_rollup_keeps_every_group_and_totals_each_row_once(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    build, dims = CASES[case][:2]
    c = Company.ref()
    query = m.select(*build(c, Person.ref(), employs)).rollup(*[getattr(c, dim) for dim in dims])
    assert _rows(query.to_df()) == _rows(pd.DataFrame(_expected(case, people, companies, staff)))


def test_the_rollup_follows_a_write():
    people, companies, staff = FACTS["no person at all"]
    m, Company, Person, employs = _model(people, companies, staff)
    c, h = Company.ref(), Person.ref()
    rolled = m.select(c.cname, agg.count(c), agg.count(h).where(c.head(h))).rollup(c.cname)
    assert _rows(rolled.to_df()) == _rows(pd.DataFrame(
        [("acme", 1, 0), ("bolt", 1, 0), ("crux", 1, 0), ("dune", 1, 0), (None, 4, 0)]))
    # The first person is stored, and heads bolt.
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'ann', 30)")
    m.con.execute("UPDATE company SET head_id = 1 WHERE cid = 2")
    assert _rows(rolled.to_df()) == _rows(pd.DataFrame(
        [("acme", 1, 0), ("bolt", 1, 1), ("crux", 1, 0), ("dune", 1, 0), (None, 4, 1)]))
