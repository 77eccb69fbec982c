"""A total over all of a query's rows (no per()) that reads a member of an optional variable, beside an
aggregate per group: ``m.where(employs(c, p)).select(p.name, count(c).per(p), count(c.staff))`` with ``c``
optional. Each of the query's rows joins the staff of the company it matched (none where it matched none),
and the total counts them over every row, as it does for a variable that is not optional. Answers against
the rows enumerated in Python from the loaded facts."""

import math
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

PEOPLE = {1: ("ann", 25), 2: ("bob", 40), 3: ("cy", 35), 4: ("dee", None), 5: ("eve", 50), 6: ("fay", 30)}
COMPANIES = {1: "acme", 2: "bolt", 3: "crux", 4: "dune"}  # dune employs nobody, fay works nowhere
STAFF = [(1, 1), (1, 2), (2, 1), (2, 3), (2, 4), (3, 1), (3, 5)]


@pytest.fixture
def firms(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("totals_over_optional_members")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    m.define(*[Person.new(pid=k, name=n, **({} if a is None else {"age": a})) for k, (n, a) in PEOPLE.items()])
    m.define(*[Company.new(cid=k, cname=n) for k, n in COMPANIES.items()])
    m.define(*[employs(Company.lookup(cid=c), Person.lookup(pid=p)) for c, p in STAFF])
    yield m, Person, Company, employs
    m.con.close()


def _rows(staff, match, keeps_unmatched):
    """The query's rows: (person, the company matched or None where the condition keeps a person that
    matched none)."""
    out = []
    for pid in PEOPLE:
        matched = [(pid, cid) for cid in COMPANIES if match(cid, pid, staff)]
        out += matched or ([(pid, None)] if keeps_unmatched else [])
    return out


MATCHES = {
    # name: (the condition on the optional c, the same over (company, person, staff), whether a person that
    # matches no company stays); a relationship call relating c and p is a condition on p's rows too.
    "employed by c": (lambda employs, c, p: employs(c, p), lambda cid, pid, staff: (cid, pid) in staff, False),
    "c named acme": (lambda employs, c, p: c.cname == "acme", lambda cid, pid, staff: COMPANIES[cid] == "acme",
                     True),
    "c named nowhere": (lambda employs, c, p: c.cname == "nowhere", lambda cid, pid, staff: False, True),
}
TOTALS = {  # name: the total over the query's rows
    "count": lambda c: agg.count(c.staff),
    "count of the distinct": lambda c: agg.count(distinct(c.staff)),
}


def _expected(staff, match, total):
    condition, keeps = MATCHES[match][1:]
    rows = _rows(staff, condition, keeps)
    joined = [p for _, cid in rows for c, p in staff if c == cid]
    value = len(joined) if total == "count" else len(set(joined))
    per_person = {}
    for pid, cid in rows:
        per_person[pid] = per_person.get(pid, 0) + (cid is not None)
    return sorted((PEOPLE[pid][0], n, value) for pid, n in per_person.items())


def _answer(frame):
    def plain(v):
        if v is None or (isinstance(v, float) and math.isnan(v)) or v is pd.NA:
            return None
        return v.item() if hasattr(v, "item") else v
    return sorted(tuple(plain(v) for v in row) for row in frame.itertuples(index=False, name=None))


@pytest.mark.parametrize("total", TOTALS)
@pytest.mark.parametrize("match", MATCHES)
def test_a_total_of_an_optional_variables_members_beside_a_count_per_row(firms, match, total):
    m, Person, Company, employs = firms
    p, c = Person.ref(), Company.ref().optional()
    query = m.where(MATCHES[match][0](employs, c, p)).select(p.name, agg.count(c).per(p), TOTALS[total](c))
    assert _answer(query.to_df()) == _expected(STAFF, match, total)


def test_the_total_follows_a_write_through_the_connection(firms):
    m, Person, Company, employs = firms
    p, c = Person.ref(), Company.ref().optional()
    query = m.where(employs(c, p)).select(p.name, agg.count(c).per(p), agg.count(c.staff))
    assert _answer(query.to_df()) == _expected(STAFF, "employed by c", "count")
    bridge = employs.bridge_for("Company").table_name
    m.con.execute(f'INSERT INTO "{bridge}" (source_id, target_id) VALUES (4, 6), (1, 3)')
    grown = STAFF + [(4, 6), (1, 3)]
    assert _answer(query.to_df()) == _expected(grown, "employed by c", "count")
