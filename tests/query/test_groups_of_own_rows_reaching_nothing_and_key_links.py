"""Groups of a query whose aggregate ranges over rows that are none, and per-key totals of what a key link reaches.

A variable only an aggregate names, bound by its own filter (``count(c.cname).where(c.head(h)).per(c)``, the
comparison ``c.head == h``, the concept ``Person`` in h's place), leaves every company its row when no person
is stored at all: the count is 0, as it is for a company without a head. So does a condition on such a count
over the groups of the selected values (``m.where(count(h).where(c.head(h)) < 1).select(c.cname)``: every
company without a head, every company when there are no people). A rollup's count of a relationship's members
(``count(c.staff)``) keeps the companies employing nobody, with 0, as ``count(c.staff.name)`` does.

Per a company, a total of what its key link reaches (``count(c.head.name)``, ``sum(c.head.age)``) is over the
query's rows sharing the company, as the total of the link itself (``count(c.head)``) and of the values stored
on the company's row are: beside ``employs(c, p)`` each company's row counts its head once per person it
employs.

The facts are loaded as literals and from frames, with people or without any; every answer is checked against
pandas over the tables' rows read back with plain SQL, again after a write through the connection.
"""

import math
import warnings

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

PEOPLE = pd.DataFrame({"pid": [1, 2, 3, 4], "name": ["ann", "bob", "cy", None], "age": [30, 40, None, 50]})
COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4], "cname": ["acme", "bolt", "crux", "dune"], "head": [1, None, 3, 4]})
STAFF = pd.DataFrame({"cid": [1, 1, 3, 4, 4, 4], "pid": [1, 2, 3, 1, 2, 3]})  # bolt employs nobody
NOBODY = (PEOPLE.iloc[0:0], COMPANIES.assign(head=None), STAFF.iloc[0:0])
FACTS = {
    "literals": ("literals", PEOPLE, COMPANIES, STAFF),
    "frames": ("frames", PEOPLE, COMPANIES, STAFF),
    "literals, no person at all": ("literals", *NOBODY),
    "frames, no person at all": ("frames", *NOBODY),
}


def _model(load, people, companies, staff):
    from kelvo_duckdb.model import Model

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("groups_of_own_rows_reaching_nothing_and_key_links")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} headed by {Person:head}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    if load == "frames":
        for r in people.itertuples():
            m.define(Person.new(pid=int(r.pid), **({} if r.name is None else {"name": r.name}),
                                **({} if pd.isna(r.age) else {"age": int(r.age)})))
        f = m.data(companies[["cid", "cname"]])
        m.define(Company.new(cid=f.cid, cname=f.cname))
        headed = companies.dropna(subset=["head"]).astype({"head": int})
        if len(headed):
            f = m.data(headed[["cid", "head"]])
            m.define(Company.lookup(cid=f.cid).head(Person.lookup(pid=f.head)))
        if len(staff):
            f = m.data(staff)
            m.define(employs(Company.lookup(cid=f.cid), Person.lookup(pid=f.pid)))
    else:
        for r in people.itertuples():
            m.define(Person.new(pid=int(r.pid), **({} if r.name is None else {"name": r.name}),
                                **({} if pd.isna(r.age) else {"age": int(r.age)})))
        m.define(*[Company.new(cid=int(r.cid), cname=r.cname,
                               **({} if pd.isna(r.head) else {"head": Person.lookup(pid=int(r.head))}))
                   for r in companies.itertuples()])
        m.define(*[employs(Company.lookup(cid=int(r.cid)), Person.lookup(pid=int(r.pid))) for r in staff.itertuples()])
    return m, Company, Person, employs


@pytest.fixture(params=list(FACTS))
def firms(request, sovra_extension_path):
    m, Company, Person, employs = _model(*FACTS[request.param])
    yield m, Company, Person, employs
    m.con.close()


def _stored(m):
    """The facts as the tables hold them, read back with plain SQL: (people, companies, staff)."""
    people = m.con.execute("SELECT pid, name, age FROM person").df()
    companies = m.con.execute("SELECT cid, cname, head_id AS head FROM company").df()
    staff = m.con.execute("SELECT source_id AS cid, target_id AS pid FROM rel_company_staff_person").df()
    return people, companies, staff


def _plain(v):
    if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
        return None
    v = v.item() if hasattr(v, "item") else v
    return int(v) if isinstance(v, float) and v.is_integer() else v


def _rows(rows):
    return sorted((tuple(_plain(v) for v in row) for row in rows), key=repr)


def _heads(people, companies):
    """Each company beside its head's row (none where it has no head, or names no stored person)."""
    heads = people.rename(columns={"pid": "head", "name": "hname", "age": "hage"})
    return companies.astype({"head": float}).merge(heads.astype({"head": float}), on="head", how="left")


def _headed(people, companies, staff=None):
    """Each company's name and whether a stored person heads it."""
    pids = set(people.pid.astype(float))
    return [(r.cname, int(not pd.isna(r.head) and float(r.head) in pids)) for r in companies.itertuples()]


def _staff_counts(people, companies, staff):
    return [(r.cname, int((staff.cid == r.cid).sum())) for r in companies.itertuples()]


def _pairs(people, companies, staff):
    """The query's rows of employs(c, p): each company beside its head's row, once per person it employs."""
    pairs = staff.merge(people[["pid"]], on="pid")
    return pairs.merge(_heads(people, companies), on="cid")


def _per_pairs(reduce):
    def oracle(people, companies, staff):
        pairs = _pairs(people, companies, staff)
        return [(cname, reduce(rows)) for (_, cname), rows in pairs.groupby(["cid", "cname"])]
    return oracle


def _sum(values):
    values = values.dropna()
    return values.sum() if len(values) else None


# name: (the query over c, h and p and the relationship, the rows pandas answers over the stored facts)
CASES = {
    # A variable only the aggregate names, bound by its own filter.
    "per c, its filter a call": (
        lambda m, c, h, p, Person, employs: m.select(c.cname, agg.count(c.cname).where(c.head(h)).per(c)),
        _headed),
    "per c, its filter a comparison": (
        lambda m, c, h, p, Person, employs: m.select(c.cname, agg.count(c.cname).where(c.head == h).per(c)),
        _headed),
    "per c, the concept in the call": (
        lambda m, c, h, p, Person, employs: m.select(c.cname, agg.count(c.cname).where(c.head(Person)).per(c)),
        _headed),
    "per c.cid, counting h": (
        lambda m, c, h, p, Person, employs: m.select(c.cname, agg.count(h).where(c.head(h)).per(c.cid)),
        _headed),
    "condition over the items' groups, a call": (
        lambda m, c, h, p, Person, employs: m.where(agg.count(h).where(c.head(h)) < 1).select(c.cname),
        lambda *facts: [(name,) for name, headed in _headed(*facts) if headed < 1]),
    "condition over the items' groups, a comparison": (
        lambda m, c, h, p, Person, employs: m.where(agg.count(h).where(c.head == h) < 1).select(c.cname),
        lambda *facts: [(name,) for name, headed in _headed(*facts) if headed < 1]),
    "condition over the items' groups, the count on the right": (
        lambda m, c, h, p, Person, employs: m.where(1 > agg.count(h).where(c.head(h))).select(c.cname),
        lambda *facts: [(name,) for name, headed in _headed(*facts) if headed < 1]),
    "condition over the items' groups, >= 1": (
        lambda m, c, h, p, Person, employs: m.where(agg.count(h).where(c.head(h)) >= 1).select(c.cname),
        lambda *facts: [(name,) for name, headed in _headed(*facts) if headed >= 1]),
    # A rollup's count of a relationship's members.
    "rollup of a count of the members": (
        lambda m, c, h, p, Person, employs: m.select(c.cname, agg.count(c.staff)).rollup(c.cname),
        lambda people, companies, staff: _staff_counts(people, companies, staff) +
        [(None, len(staff))]),
    "rollup of a count of the members' names": (
        lambda m, c, h, p, Person, employs: m.select(c.cname, agg.count(c.staff.name)).rollup(c.cname),
        lambda people, companies, staff: [
            (r.cname, int(staff[staff.cid == r.cid].merge(people, on="pid").name.notna().sum()))
            for r in companies.itertuples()] + [(None, int(staff.merge(people, on="pid").name.notna().sum()))]),
    # Per a company, totals of what its key link reaches, over the query's rows sharing the company.
    "count of the link per c": (
        lambda m, c, h, p, Person, employs: m.where(employs(c, p)).select(c.cname, agg.count(c.head).per(c)),
        _per_pairs(lambda rows: int(rows["head"].notna().sum()))),
    "count of the head's name per c": (
        lambda m, c, h, p, Person, employs: m.where(employs(c, p)).select(c.cname, agg.count(c.head.name).per(c)),
        _per_pairs(lambda rows: int(rows.hname.notna().sum()))),
    "count of the head's name per c.cid": (
        lambda m, c, h, p, Person, employs: m.where(employs(c, p)).select(c.cname,
                                                                          agg.count(c.head.name).per(c.cid)),
        _per_pairs(lambda rows: int(rows.hname.notna().sum()))),
    "sum of the head's age per c": (
        lambda m, c, h, p, Person, employs: m.where(employs(c, p)).select(c.cname, agg.sum(c.head.age).per(c)),
        _per_pairs(lambda rows: _sum(rows.hage))),
    "max of the head's age per c": (
        lambda m, c, h, p, Person, employs: m.where(employs(c, p)).select(c.cname, agg.max(c.head.age).per(c)),
        _per_pairs(lambda rows: _plain(rows.hage.max()))),
    "count of the head's name per c, the pairs by a comparison": (
        lambda m, c, h, p, Person, employs: m.where(c.staff == p).select(c.cname, agg.count(c.head.name).per(c)),
        _per_pairs(lambda rows: int(rows.hname.notna().sum()))),
    "count of the head's name and of the link side by side": (
        lambda m, c, h, p, Person, employs: m.where(employs(c, p)).select(
            c.cname, agg.count(c.head.name).per(c), agg.count(c.head).per(c)),
        _per_pairs(lambda rows: (int(rows.hname.notna().sum()), int(rows["head"].notna().sum())))),
}


def _flat(rows):
    return [tuple(v for part in row for v in (part if isinstance(part, tuple) else (part,))) for row in rows]


# A write through the connection: a person heading bolt, which employs her and a new person too.
WRITE = ["INSERT INTO person (pid, name, age) VALUES (7, 'eve', 60), (8, NULL, 25)",
         "UPDATE company SET head_id = 7 WHERE cid = 2",
         "INSERT INTO rel_company_staff_person (source_id, target_id) VALUES (2, 7), (2, 8)"]


@pytest.mark.parametrize("case", list(CASES))
def test_groups_keep_their_rows_and_key_links_total_the_query_rows(firms, case):
    m, Company, Person, employs = firms
    c, h, p = Company.ref(), Person.ref(), Person.ref()
    written, oracle = CASES[case]
    query = written(m, c, h, p, Person, employs)
    assert _rows(query.to_df().itertuples(index=False)) == _rows(_flat(oracle(*_stored(m))))
    for statement in WRITE:
        m.con.execute(statement)
    assert _rows(query.to_df().itertuples(index=False)) == _rows(_flat(oracle(*_stored(m))))
