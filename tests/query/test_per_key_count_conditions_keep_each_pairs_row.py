"""A condition on a per-key count or sum beside values of each row keeps one row per binding.

``m.where(count(h).where(c.head(h)).per(c) == 0).select(c.cname, h.age)`` asks for every pair of a company
and a person where the company has no head: persons 1 and 2 are both aged 30, so each headless company shows
``(cname, 30)`` twice, once per pair, as the same query without the condition does. ``== 0``, ``< 1`` and
``<= 0`` hold for exactly the same pairs (so do ``!= 0``, ``> 0`` and ``>= 1``), and every one of them gives
the same rows. The answers are the pairs enumerated from the facts with pandas, for the call form
``c.head(h)`` and the comparison form ``c.head == h`` of a key, the same two forms of a relationship of many
targets (``c.knows(h)``, ``c.knows == h``), through a reference and through the concept itself, and again
after rows written through ``m.con``. A total selected beside the rows groups them by its keys and
the items, as any item beside a total does, whichever way the condition is written.
"""

import operator
import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

PEOPLE = pd.DataFrame({"pid": [1, 2, 3], "age": [30, 30, 40]})
# bolt and dune have no head; persons 1 and 2 share their age, so pairs with them share their values
COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4], "cname": ["acme", "bolt", "crux", "dune"],
                          "head": [1, None, 3, None]})
# written through the connection after the first answer: a third person aged 30 and a headless bolt
# the companies each knows (a relationship of many targets): bolt and dune know nobody, crux knows two
KNOWS = pd.DataFrame({"cid": [1, 3, 3], "pid": [1, 1, 3]})
MORE_PEOPLE = pd.DataFrame({"pid": [4], "age": [30]})
MORE_COMPANIES = pd.DataFrame({"cid": [5], "cname": ["bolt"], "head": [float("nan")]})


def _world(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} headed by {Person:head}")
    m.Relationship(f"{Company} knows {Person:knows}")
    m.define(*(Person.new(pid=int(r.pid), age=int(r.age)) for r in PEOPLE.itertuples()))
    m.define(*(Company.new(cid=int(r.cid), cname=r.cname, head=Person.lookup(pid=int(r.head)))
               if r.head == r.head else Company.new(cid=int(r.cid), cname=r.cname)
               for r in COMPANIES.itertuples()))
    m.define(*(Company.knows(Company.lookup(cid=int(r.cid)), Person.lookup(pid=int(r.pid)))
               for r in KNOWS.itertuples()))
    return m, Person, Company


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    made = _world("per_key_count_conditions_keep_each_pairs_row")
    yield made
    made[0].con.close()


@pytest.fixture
def fresh_world(sovra_extension_path):
    made = _world("per_key_count_conditions_keep_each_pairs_row_written")
    yield made
    made[0].con.close()


# each form and the pairs (cid, pid) it holds for
FORMS = {
    "call form": (lambda c, h: c.head(h), "head"),
    "comparison form": (lambda c, h: c.head == h, "head"),
    "a relationship's call": (lambda c, h: c.knows(h), "knows"),
    "a relationship's comparison": (lambda c, h: c.knows == h, "knows"),
}


def _links(companies, link):
    if link == "knows":
        return KNOWS
    headed = companies[companies["head"].notna()]
    return pd.DataFrame({"cid": headed["cid"], "pid": headed["head"].astype(int)})

VARIABLES = {
    "a reference": lambda Person: Person.ref(),
    "the concept": lambda Person: Person,
}

OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le,
       ">": operator.gt, ">=": operator.ge}

# (total, operator, threshold): the count of a company's heads (0 without one), the sum of their ages (missing
# without one, so no comparison holds)
CONDITIONS = [
    ("count", "==", 0), ("count", "<", 1), ("count", "<=", 0),
    ("count", "!=", 0), ("count", ">", 0), ("count", ">=", 1),
    ("sum", ">", 0), ("sum", "!=", 0), ("sum", "==", 40),
]


def _total(func, h, condition):
    return (agg.count(h) if func == "count" else agg.sum(h.age)).where(condition)


def _pairs(people, companies, link, func, op, threshold):
    """Every pair of a company and a person whose company's total of the persons it links to passes the
    comparison."""
    heads = _links(companies, link).merge(people, on="pid")
    totals = heads.groupby("cid")["age"].agg("count" if func == "count" else "sum")
    per = companies.assign(total=companies["cid"].map(totals))
    if func == "count":
        per["total"] = per["total"].fillna(0)
    kept = per[[t == t and OPS[op](t, threshold) for t in per["total"]]]
    return kept.astype({"total": int}).merge(people, how="cross")


ITEMS = {
    "the company's name and the person's age": (
        lambda c, h, total: (c.cname, h.age),
        lambda pairs: [(r.cname, r.age) for r in pairs.itertuples()]),
    "the person's identity": (
        lambda c, h, total: (h.pid,),
        lambda pairs: [(r.pid,) for r in pairs.itertuples()]),
    # a total beside the rows groups them by its key and the items: one row per company and age
    "the total beside the name and the age": (
        lambda c, h, total: (c.cname, h.age, total),
        lambda pairs: [(r.cname, r.age, r.total) for r in
                       pairs.drop_duplicates(["cid", "age"]).itertuples()]),
}


def _ask(m, Person, Company, variable, form, func, op, threshold, items):
    c, h = Company.ref(), VARIABLES[variable](Person)
    related = FORMS[form][0]
    condition = OPS[op](_total(func, h, related(c, h)).per(c), threshold)
    select, _ = ITEMS[items]
    return m.where(condition).select(*select(c, h, _total(func, h, related(c, h)).per(c))).to_df()


def _expected(people, companies, form, func, op, threshold, items):
    _, oracle = ITEMS[items]
    pairs = _pairs(people, companies, FORMS[form][1], func, op, threshold)
    return rows(pd.DataFrame(oracle(pairs), dtype=object))


@pytest.mark.parametrize("items", list(ITEMS))
@pytest.mark.parametrize("variable", list(VARIABLES))
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("func, op, threshold", CONDITIONS)
def test_a_per_key_total_condition_keeps_one_row_per_pair(world, func, op, threshold, form, variable, items):
    m, Person, Company = world
    got = _ask(m, Person, Company, variable, form, func, op, threshold, items)
    assert rows(got) == _expected(PEOPLE, COMPANIES, form, func, op, threshold, items)


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("func, op, threshold", [("count", "==", 0), ("count", "!=", 0), ("count", "<", 1)])
def test_rows_written_through_the_connection_reach_the_next_answer(fresh_world, func, op, threshold, form):
    m, Person, Company = fresh_world
    items = "the company's name and the person's age"
    first = _ask(m, Person, Company, "a reference", form, func, op, threshold, items)
    assert rows(first) == _expected(PEOPLE, COMPANIES, form, func, op, threshold, items)
    m.con.execute("INSERT INTO person (pid, age) VALUES (4, 30)")
    m.con.execute("INSERT INTO company (cid, cname) VALUES (5, 'bolt')")
    people = pd.concat([PEOPLE, MORE_PEOPLE], ignore_index=True)
    companies = pd.concat([COMPANIES, MORE_COMPANIES], ignore_index=True)
    again = _ask(m, Person, Company, "a reference", form, func, op, threshold, items)
    assert rows(again) == _expected(people, companies, form, func, op, threshold, items)
