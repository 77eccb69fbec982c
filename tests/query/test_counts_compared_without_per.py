"""A count without ``per()`` compared in a condition is over the groups of the plain items the query selects,
and over all the query's rows where it selects only totals, whichever operator compares it.

Five companies, two of them called acme (one with a head, one without), two bolt (neither has one) and a crux
with a head. ``m.where(count(h).where(c.head(h)) == 0).select(c.cname)`` asks for the names whose companies,
taken together, have no head: bolt alone, as ``< 1`` and ``<= 0`` answer (``!= 0``, ``> 0`` and ``>= 1`` keep
acme and crux). A total beside the name counts each kept group's companies. With totals alone the one group is
every company: the condition holds or not for all of them, and ``count(c)`` counts companies, never company and
person pairs (``h`` is bound only inside the count's filter). Selecting each company's identity, or the
company itself, each company is a group of its own. ``exists``/``not_exists`` stay each row's own test.

The same holds of what the companies employ (a relationship of many values): ``count(c.employs) == 0`` and
``count(p).where(c.employs(p)) == 0`` over the groups, the employees never multiplying the rows a total counts.
The answers are the groups enumerated from the facts with pandas, for the call form ``c.head(h)`` and the
comparison form ``c.head == h``, the member and the call of the relationship, through a reference and through
the concept, and again after rows written through ``m.con``.
"""

import operator
import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std.aggregates import count, exists, not_exists
from kelvo_duckdb.std.aggregates import sum as total
from kelvo_duckdb.types import Integer, String

COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4, 5], "cname": ["acme", "acme", "bolt", "bolt", "crux"],
                          "size": [10, 20, 30, 40, 50], "head": [1, None, None, None, 2],
                          "employs": [[1, 2], [], [2], [], []]})
# written through the connection: a headless crux (crux still has a head) and a headless dune
MORE = pd.DataFrame({"cid": [6, 7], "cname": ["crux", "dune"], "size": [60, 70], "head": [None, None],
                     "employs": [[], []]})


def _world(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} sized {Integer:size}")
    m.Property(f"{Company} headed by {Person:head}")
    m.Relationship(f"{Company} employs {Person:employs}")
    m.define(Person.new(pid=1, age=30), Person.new(pid=2, age=40))
    m.define(*(Company.new(cid=int(r.cid), cname=r.cname, size=int(r.size), head=Person.lookup(pid=int(r.head)))
               if r.head == r.head else Company.new(cid=int(r.cid), cname=r.cname, size=int(r.size))
               for r in COMPANIES.itertuples()))
    pairs = pd.DataFrame([(r.cid, p) for r in COMPANIES.itertuples() for p in r.employs], columns=["s", "t"])
    f = m.data(pairs)
    m.define(Company.employs(Company.lookup(cid=f.s), Person.lookup(pid=f.t)))
    return m, Person, Company


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    made = _world("counts_compared_without_per")
    yield made
    made[0].con.close()


@pytest.fixture
def fresh_world(sovra_extension_path):
    made = _world("counts_compared_without_per_written")
    yield made
    made[0].con.close()


# each condition, and whether it keeps a group that reaches no head (else one that reaches one)
CONDITIONS = {
    "== 0": (lambda n: n == 0, True), "< 1": (lambda n: n < 1, True), "<= 0": (lambda n: n <= 0, True),
    "0 == n": (lambda n: operator.eq(0, n), True), "!= 0": (lambda n: n != 0, False),
    "> 0": (lambda n: n > 0, False), ">= 1": (lambda n: n >= 1, False), "0 < n": (lambda n: 0 < n, False),
}
# each count compared, and the facts' column of what each company reaches through it
COUNTS = {
    "call form": (lambda c, h: count(h).where(c.head(h)), "head"),
    "comparison form": (lambda c, h: count(h).where(c.head == h), "head"),
    "member of many": (lambda c, h: count(c.employs), "employs"),
    "call of many": (lambda c, h: count(h).where(c.employs(h)), "employs"),
}


def _reaches_nothing(companies, link):
    column = companies[COUNTS[link][1]]
    return column.map(lambda v: len(v) == 0) if link in ("member of many", "call of many") else column.isna()

# what each shape selects, the facts' columns that make its groups (none: all the companies), and the totals
# each kept group shows
SHAPES = {
    "name": (lambda c: (c.cname,), ["cname"], []),
    "name and a count": (lambda c: (c.cname, count(c)), ["cname"], ["count"]),
    "name and a sum": (lambda c: (c.cname, total(c.size)), ["cname"], ["sum"]),
    "identity and name": (lambda c: (c.cid, c.cname), ["cid", "cname"], []),
    "the company": (lambda c: (c,), ["cid"], []),
    "a count alone": (lambda c: (count(c),), [], ["count"]),
    "a sum alone": (lambda c: (total(c.size),), [], ["sum"]),
    "a count and a sum": (lambda c: (count(c), total(c.size)), [], ["count", "sum"]),
}


def _expected(companies, shape, keeps_headless, link="call form"):
    """The groups of the selected values whose companies reach nothing (or something), from the facts."""
    _, keys, totals = SHAPES[shape]
    companies = companies.assign(nothing=_reaches_nothing(companies, link))
    groups = companies.groupby(keys) if keys else [((), companies)]
    out = []
    for key, group in groups:
        key = key if isinstance(key, tuple) else (key,)
        if group["nothing"].all() == keeps_headless:
            values = {"count": len(group), "sum": int(group["size"].sum())}
            out.append(tuple(key) + tuple(values[t] for t in totals))
    return sorted(out)


def _answer(m, Person, Company, condition, link, shape, through):
    c = Company.ref()
    h = Person.ref() if through == "a reference" else Person
    compare, _ = CONDITIONS[condition]
    query = m.where(compare(COUNTS[link][0](c, h))).select(*SHAPES[shape][0](c))
    rows = query.to_df().itertuples(index=False, name=None)
    return sorted(tuple(int(v) if isinstance(v, float) else v for v in row) for row in rows)


# (the member reads no variable of its own, so it is asked once)
LINKS_THROUGH = [(link, through) for link in COUNTS for through in ("a reference", "the concept")
                 if not (link == "member of many" and through == "the concept")]


@pytest.mark.parametrize("link,through", LINKS_THROUGH)
@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("condition", list(CONDITIONS))
def test_a_count_compared_is_over_the_selected_groups(world, condition, link, shape, through):
    m, Person, Company = world
    assert _answer(m, Person, Company, condition, link, shape, through) == _expected(
        COMPANIES, shape, CONDITIONS[condition][1], link)


@pytest.mark.parametrize("link", ["call form", "call of many"])
@pytest.mark.parametrize("shape", ["name and a count", "identity and name", "a count alone", "a sum alone"])
@pytest.mark.parametrize("condition", ["== 0", "< 1", "!= 0", ">= 1"])
def test_rows_written_through_the_connection_are_counted_in_their_groups(fresh_world, condition, shape, link):
    m, Person, Company = fresh_world
    assert _answer(m, Person, Company, condition, link, shape, "a reference") == _expected(
        COMPANIES, shape, CONDITIONS[condition][1], link)
    for r in MORE.itertuples():
        m.con.execute("INSERT INTO company (cid, cname, size) VALUES (?, ?, ?)", [int(r.cid), r.cname, int(r.size)])
    assert _answer(m, Person, Company, condition, link, shape, "a reference") == _expected(
        pd.concat([COMPANIES, MORE], ignore_index=True), shape, CONDITIONS[condition][1], link)


def test_a_total_beside_a_condition_over_variables_of_its_own_counts_the_querys_rows(world):
    """The condition's own variables, filtered or not, never multiply the rows the total counts."""
    m, Person, Company = world
    c, h = Company.ref(), Person.ref()
    older = sorted(m.where(count(h).where(h.age > 35) > 0).select(count(c), total(c.size)).to_df()
                   .itertuples(index=False, name=None))
    assert [tuple(int(v) for v in row) for row in older] == [(len(COMPANIES), int(COMPANIES["size"].sum()))]
    none = m.where(count(h).where(h.age > 99) > 0).select(count(c)).to_df()
    assert len(none) == 0


@pytest.mark.parametrize("shape", ["name", "name and a count", "a count alone"])
@pytest.mark.parametrize("negated", [True, False])
def test_the_existence_test_is_each_rows_own(world, negated, shape):
    """not_exists/exists keep each company whose own head is missing (or present), then group what is kept."""
    m, Person, Company = world
    c, h = Company.ref(), Person.ref()
    test = (not_exists if negated else exists)(h).where(c.head(h))
    got = m.where(test).select(*SHAPES[shape][0](c)).to_df().itertuples(index=False, name=None)
    kept = COMPANIES[COMPANIES["head"].isna() == negated]
    _, keys, totals = SHAPES[shape]
    if shape == "name":
        expected = sorted((name,) for name in kept["cname"])
    elif keys:
        expected = sorted((name, len(group)) for name, group in kept.groupby("cname"))
    else:
        expected = [(len(kept),)]
    assert sorted(tuple(int(v) if isinstance(v, float) else v for v in row) for row in got) == expected
