"""A count condition over a variable that nothing else in the query names tests that variable's own rows.

Five companies (two acme, two bolt, a crux; acme 1 and crux have a head) and two persons.
``m.where(count(h) > 0).select(count(c))`` asks "is there a person?" and counts the companies: 5, never the
ten company and person pairs. The same holds beside a sum, beside a per() total, beside the names and beside a
name and a total, for the condition unfiltered (``count(h)``) and filtered by the person alone
(``h.name == "ann"``); a condition that fails gives no row. A condition over the company's own head, in the call
form ``c.head(h)`` and the comparison form ``c.head == h``, keeps counting companies too.

The answers are enumerated from the facts with pandas.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std.aggregates import count
from kelvo_duckdb.std.aggregates import sum as total
from kelvo_duckdb.types import Integer, String

COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4, 5], "cname": ["acme", "acme", "bolt", "bolt", "crux"],
                          "x": [10, 20, 30, 40, 50], "head": [1, None, None, None, 2]})
PERSONS = pd.DataFrame({"pid": [1, 2], "name": ["ann", "bob"]})


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("count_condition_over_its_own_variable")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} sized {Integer:x}")
    m.Property(f"{Company} headed by {Person:head}")
    m.define(*(Person.new(pid=int(r.pid), name=r.name) for r in PERSONS.itertuples()))
    m.define(*(Company.new(cid=int(r.cid), cname=r.cname, x=int(r.x), head=Person.lookup(pid=int(r.head)))
               if r.head == r.head else Company.new(cid=int(r.cid), cname=r.cname, x=int(r.x))
               for r in COMPANIES.itertuples()))
    yield m, Person, Company
    m.con.close()


# each condition over the person alone: the count it compares, the test, and the persons it counts
OWN_CONDITIONS = {
    "any person": (lambda h: count(h), lambda n: n > 0, PERSONS),
    "two persons": (lambda h: count(h), lambda n: n >= 2, PERSONS),
    "at least one": (lambda h: count(h), lambda n: n >= 1, PERSONS),
    "no person": (lambda h: count(h), lambda n: n == 0, PERSONS),
    "fewer than one": (lambda h: count(h), lambda n: n < 1, PERSONS),
    "some ann": (lambda h: count(h).where(h.name == "ann"), lambda n: n > 0, PERSONS[PERSONS["name"] == "ann"]),
    "no ann": (lambda h: count(h).where(h.name == "ann"), lambda n: n == 0, PERSONS[PERSONS["name"] == "ann"]),
    "some zed": (lambda h: count(h).where(h.name == "zed"), lambda n: n > 0, PERSONS[PERSONS["name"] == "zed"]),
}
# what each shape selects, the facts' columns that group it (none: all the companies), and its totals
SHAPES = {
    "a count": (lambda c: (count(c),), [], ["count"]),
    "a sum": (lambda c: (total(c.x),), [], ["sum"]),
    "a count and a sum": (lambda c: (count(c), total(c.x)), [], ["count", "sum"]),
    "names": (lambda c: (c.cname,), ["cname"], []),
    "name and a count": (lambda c: (c.cname, count(c)), ["cname"], ["count"]),
    "name and a count per name": (lambda c: (c.cname, count(c).per(c.cname)), ["cname"], ["count"]),
}


def _expected(companies, shape, holds):
    """The groups of the selected values, each with its totals, where the condition holds (else none)."""
    if not holds:
        return []
    _, keys, totals = SHAPES[shape]
    groups = companies.groupby(keys) if keys else [((), companies)]
    out = []
    for key, group in groups:
        key = key if isinstance(key, tuple) else (key,)
        values = {"count": len(group), "sum": int(group["x"].sum())}
        out.append(tuple(key) + tuple(values[t] for t in totals))
    return sorted(out)


def _rows(query):
    rows = query.to_df().itertuples(index=False, name=None)
    return sorted(tuple(int(v) if isinstance(v, float) else v for v in row) for row in rows)


# (a filtered count compared by == beside the names is refused as a product of unrelated concepts today)
REFUSED = {("no ann", "names"), ("no ann", "name and a count per name")}
OWN_CASES = [pytest.param(condition, shape, marks=pytest.mark.xfail(raises=ValueError, strict=True))
             if (condition, shape) in REFUSED else (condition, shape)
             for condition in OWN_CONDITIONS for shape in SHAPES]


@pytest.mark.parametrize("condition,shape", OWN_CASES)
def test_a_condition_over_its_own_variable_never_multiplies_the_querys_rows(world, condition, shape):
    m, Person, Company = world
    c, h = Company.ref("c"), Person.ref("h")
    counted, compare, persons = OWN_CONDITIONS[condition]
    got = _rows(m.where(compare(counted(h))).select(*SHAPES[shape][0](c)))
    assert got == _expected(COMPANIES, shape, compare(len(persons)))


# a condition over the company's own head, in the call and comparison forms: whether it keeps the headless
LINKED = {
    "call, some head": (lambda c, h: count(h).where(c.head(h)) > 0, False),
    "comparison, some head": (lambda c, h: count(h).where(c.head == h) > 0, False),
    "call, no head": (lambda c, h: count(h).where(c.head(h)) == 0, True),
    "comparison, no head": (lambda c, h: count(h).where(c.head == h) == 0, True),
}


@pytest.mark.parametrize("shape", ["a count", "a count and a sum", "name and a count"])
@pytest.mark.parametrize("condition", list(LINKED))
def test_a_condition_over_the_companys_head_counts_companies(world, condition, shape):
    m, Person, Company = world
    c, h = Company.ref("c"), Person.ref("h")
    written, keeps_headless = LINKED[condition]
    got = _rows(m.where(written(c, h)).select(*SHAPES[shape][0](c)))
    _, keys, _ = SHAPES[shape]
    if keys:  # each name's group, kept when its companies together reach a head (or none)
        kept = COMPANIES.groupby("cname").filter(lambda g: g["head"].isna().all() == keeps_headless)
        assert got == _expected(kept, shape, True)
    else:  # all the companies together reach a head
        assert got == _expected(COMPANIES, shape, COMPANIES["head"].isna().all() == keeps_headless)
