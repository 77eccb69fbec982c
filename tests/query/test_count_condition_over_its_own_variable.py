"""A count condition over a variable that nothing else in the query names tests that variable's own rows.

Five companies (two acme, two bolt, a crux; acme 1 and crux have a head) and two persons.
``m.where(count(h) > 0).select(count(c))`` asks "is there a person?" and counts the companies: 5, never the
ten company and person pairs, and ``count(h) >= 3`` fails, as two persons are fewer than three. The same holds beside a sum, beside a per() total, beside the names and beside a
name and a total, for the condition unfiltered (``count(h)``) and filtered by the person alone
(``h.name == "ann"``); a condition that fails gives no row. A condition over the company's own head, in the call
form ``c.head(h)`` and the comparison form ``c.head == h``, keeps counting companies too: beside the names it
holds per name, and beside a total per name (``count(c).per(c.cname)``) it is over all the companies, compared
with 0 by ``==`` or ``!=`` as by ``>``.

Where an item names the person too (``select(count(c), count(h))``), each total counts its own variable's rows,
as without the condition (5 companies, 2 persons), and the condition, over the rows of what it reads (the
companies and their heads), keeps that one row or none. A person written through ``m.con`` counts in the next
query.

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
    "three persons": (lambda h: count(h), lambda n: n >= 3, PERSONS),
    "exactly two": (lambda h: count(h), lambda n: n == 2, PERSONS),
    "no person": (lambda h: count(h), lambda n: n == 0, PERSONS),
    "fewer than one": (lambda h: count(h), lambda n: n < 1, PERSONS),
    "some ann": (lambda h: count(h).where(h.name == "ann"), lambda n: n > 0, PERSONS[PERSONS["name"] == "ann"]),
    "no ann": (lambda h: count(h).where(h.name == "ann"), lambda n: n == 0, PERSONS[PERSONS["name"] == "ann"]),
    "two anns": (lambda h: count(h).where(h.name == "ann"), lambda n: n >= 2, PERSONS[PERSONS["name"] == "ann"]),
    "some zed": (lambda h: count(h).where(h.name == "zed"), lambda n: n > 0, PERSONS[PERSONS["name"] == "zed"]),
    "no zed": (lambda h: count(h).where(h.name == "zed"), lambda n: n == 0, PERSONS[PERSONS["name"] == "zed"]),
    "an ann, by !=": (lambda h: count(h).where(h.name == "ann"), lambda n: n != 0, PERSONS[PERSONS["name"] == "ann"]),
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


OWN_CASES = [(condition, shape) for condition in OWN_CONDITIONS for shape in SHAPES]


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
    "call, some head, by !=": (lambda c, h: count(h).where(c.head(h)) != 0, False),
    "call, no head": (lambda c, h: count(h).where(c.head(h)) == 0, True),
    "comparison, no head": (lambda c, h: count(h).where(c.head == h) == 0, True),
}


@pytest.mark.parametrize("shape", ["a count", "a count and a sum", "name and a count", "name and a count per name"])
@pytest.mark.parametrize("condition", list(LINKED))
def test_a_condition_over_the_companys_head_counts_companies(world, condition, shape):
    """Grouped by the names alone, the condition holds per name; beside a total grouped by per() keys, a
    condition without keys of its own is over all the companies, as an item without them is."""
    m, Person, Company = world
    c, h = Company.ref("c"), Person.ref("h")
    written, keeps_headless = LINKED[condition]
    got = _rows(m.where(written(c, h)).select(*SHAPES[shape][0](c)))
    _, keys, _ = SHAPES[shape]
    if keys and "per name" not in shape:  # each name's group, kept when its companies together reach a head
        kept = COMPANIES.groupby("cname").filter(lambda g: g["head"].isna().all() == keeps_headless)
        assert got == _expected(kept, shape, True)
    else:  # all the companies together reach a head
        assert got == _expected(COMPANIES, shape, COMPANIES["head"].isna().all() == keeps_headless)


# conditions beside totals of both the companies and the persons: whether each holds on the facts
HEADED = COMPANIES["head"].notna().sum()
BESIDE = {
    "call, some head": (lambda c, h, p: count(h).where(c.head(h)) > 0, HEADED > 0),
    "comparison, some head": (lambda c, h, p: count(h).where(c.head == h) > 0, HEADED > 0),
    "call, three heads": (lambda c, h, p: count(h).where(c.head(h)) >= 3, HEADED >= 3),
    "comparison, no head": (lambda c, h, p: count(h).where(c.head == h) == 0, HEADED == 0),
    "more than three companies": (lambda c, h, p: count(c) > 3, len(COMPANIES) > 3),
    "three persons": (lambda c, h, p: count(h) >= 3, len(PERSONS) >= 3),
    "another person named ann": (lambda c, h, p: count(p).where(p.name == "ann") > 0, True),
}
ITEMS = {
    "companies and persons": (lambda c, h: (count(c), count(h)), ("count", "persons")),
    "a sum between": (lambda c, h: (count(c), total(c.x), count(h)), ("count", "sum", "persons")),
}


@pytest.mark.parametrize("items", list(ITEMS))
@pytest.mark.parametrize("condition", list(BESIDE))
def test_totals_of_the_conditions_variables_count_their_own_rows(world, condition, items):
    m, Person, Company = world
    c, h, p = Company.ref("c"), Person.ref("h"), Person.ref("p")
    written, holds = BESIDE[condition]
    selected, totals = ITEMS[items]
    got = _rows(m.where(written(c, h, p)).select(*selected(c, h)))
    values = {"count": len(COMPANIES), "sum": int(COMPANIES["x"].sum()), "persons": len(PERSONS)}
    assert got == ([tuple(values[t] for t in totals)] if holds else [])


@pytest.fixture
def fresh_world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("count_condition_over_its_own_variable_written")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} sized {Integer:x}")
    m.define(*(Person.new(pid=int(r.pid), name=r.name) for r in PERSONS.itertuples()))
    m.define(*(Company.new(cid=int(r.cid), cname=r.cname, x=int(r.x)) for r in COMPANIES.itertuples()))
    yield m, Person, Company
    m.con.close()


@pytest.mark.parametrize("shape", ["a count and a sum", "name and a count"])
def test_a_person_written_through_the_connection_counts_in_the_next_query(fresh_world, shape):
    m, Person, Company = fresh_world
    c, h = Company.ref("c"), Person.ref("h")
    query = m.where(count(h) >= 3).select(*SHAPES[shape][0](c))
    assert _rows(query) == _expected(COMPANIES, shape, len(PERSONS) >= 3)
    m.con.execute("INSERT INTO person (pid, name) VALUES (3, 'cy')")
    assert _rows(m.where(count(h) >= 3).select(*SHAPES[shape][0](c))) == _expected(COMPANIES, shape, True)


@pytest.mark.parametrize("condition", ["two persons", "three persons", "some ann", "two anns"])
def test_a_rule_under_a_condition_of_its_own_sets_every_company_or_none(fresh_world, condition):
    """A rule's rows are the companies: the condition over the persons alone decides for all of them."""
    m, Person, Company = fresh_world
    m.Property(f"{Company} noted {String:note}")
    c, h = Company.ref(), Person.ref()
    counted, compare, persons = OWN_CONDITIONS[condition]
    m.where(c, compare(counted(h))).define(c.note("flagged"))
    s = Company.ref()
    got = sorted(int(v) for v in m.where(s.note == "flagged").select(s.cid).to_df()["cid"])
    assert got == (sorted(int(v) for v in COMPANIES["cid"]) if compare(len(persons)) else [])
