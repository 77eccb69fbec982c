"""A many-valued relationship in a grouped aggregate's own where(...) while the query reads its target beside it.

In ``m.where(count(h).where(c.knows(h)).per(c) >= 1).select(c.cname, h.name)`` the relationship is a
condition of the aggregate alone: outside it ``h`` is every person, so the rows are each company that knows
at least one person, with every person, once each. The relationship's pairs join nothing into the query's
rows: a company that knows nobody keeps its rows (``< 1``, ``== 0``), and one that knows several persons is
not repeated once per person. The call form means what the comparison ``c.knows == h`` means; both are
checked against pandas over the tables, in a query and in a rule, and again after writes through ``m.con``.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import norm_value, rows

PEOPLE = [(1, "ann", 30), (2, "bob", 40), (3, "cy", 20)]
# bolt knows nobody, dyn knows everybody
COMPANIES = [(1, "acme"), (2, "bolt"), (3, "crux"), (4, "dyn")]
KNOWS = [(1, 1), (1, 2), (3, 3), (4, 1), (4, 2), (4, 3)]


@pytest.fixture
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregate_bridge_filter_beside_its_target")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    knows = m.Relationship(f"{Company} knows {Person:knows}")
    Pair = m.Concept("Pair", identify_by={"cid": Integer, "pid": Integer})
    m.define(*(Person.new(pid=pid, name=name, age=age) for pid, name, age in PEOPLE))
    m.define(*(Company.new(cid=cid, cname=cname) for cid, cname in COMPANIES))
    f = m.data(pd.DataFrame({"s": [s for s, _ in KNOWS], "t": [t for _, t in KNOWS]}))
    m.define(Company.knows(Company.lookup(cid=f.s), Person.lookup(pid=f.t)))
    yield m, Person, Company, Pair, knows.bridge_for("Company").table_name
    m.con.close()


FORMS = {
    "call form": lambda c, h: c.knows(h),
    "comparison form": lambda c, h: c.knows == h,
}

# (the condition over the company c, the person h and the relationship's filter; in pandas, the aggregate over
# the ages of each company's known persons and the test of its value, None where it knows nobody)
CONDITIONS = {
    "count at least one": (lambda c, h, f: agg.count(h).where(f).per(c) >= 1, "count", lambda n: n >= 1),
    "count below one": (lambda c, h, f: agg.count(h).where(f).per(c) < 1, "count", lambda n: n < 1),
    "count at least two": (lambda c, h, f: agg.count(h).where(f).per(c) >= 2, "count", lambda n: n >= 2),
    "count is zero": (lambda c, h, f: agg.count(h).where(f).per(c) == 0, "count", lambda n: n == 0),
    "sum of ages": (lambda c, h, f: agg.sum(h.age).where(f).per(c) >= 50, "sum", lambda v: v is not None and v >= 50),
    "youngest known": (lambda c, h, f: agg.min(h.age).where(f).per(c) < 25, "min", lambda v: v is not None and v < 25),
    "oldest known": (lambda c, h, f: agg.max(h.age).where(f).per(c) >= 40, "max", lambda v: v is not None and v >= 40),
}


def _expected(m, bridge, how, holds, key="cname", column="name"):
    """Every company whose aggregate ``how`` of its known persons' ages passes ``holds``, with every person:
    (the company's ``key``, the person's ``column``) once each, read from the tables as they stand."""
    people = m.con.execute("SELECT pid, name, age FROM person").df()
    companies = m.con.execute("SELECT cid, cname FROM company").df()
    pairs = m.con.execute(f"SELECT source_id AS cid, target_id AS pid FROM {bridge}").df()
    known = pairs.merge(people, on="pid")
    values = known.groupby("cid")["age"].agg(how)
    out = []
    for company in companies.itertuples():
        value = values.get(company.cid)
        if value is None and how == "count":
            value = 0
        if holds(None if value is None else int(value)):
            out.extend((norm_value(getattr(company, key)), norm_value(getattr(person, column)))
                       for person in people.itertuples())
    return sorted(out, key=repr)


def _write(m, bridge):
    """bolt comes to know bob, acme forgets both its persons, and a person joins."""
    m.con.execute(f"INSERT INTO {bridge} VALUES (2, 2)")
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 1")
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (4, 'dee', 60)")


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("condition", list(CONDITIONS))
def test_a_condition_on_a_relationships_aggregate_beside_its_target(world, condition, form):
    m, Person, Company, _, bridge = world
    build, how, holds = CONDITIONS[condition]
    c, h = Company.ref(), Person.ref()
    query = lambda: m.where(build(c, h, FORMS[form](c, h))).select(c.cname, h.name)  # noqa: E731
    assert rows(query().to_df()) == _expected(m, bridge, how, holds)
    _write(m, bridge)
    assert rows(query().to_df()) == _expected(m, bridge, how, holds)


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("condition", ["count at least one", "count below one", "oldest known"])
def test_a_rule_holding_the_condition_beside_its_target(world, condition, form):
    m, Person, Company, Pair, bridge = world
    build, how, holds = CONDITIONS[condition]
    c, h = Company.ref(), Person.ref()
    m.where(build(c, h, FORMS[form](c, h))).define(Pair.new(cid=c.cid, pid=h.pid))
    p = Pair.ref()
    assert rows(m.select(p.cid, p.pid).to_df()) == _expected(m, bridge, how, holds, key="cid", column="pid")
    _write(m, bridge)
    assert rows(m.select(p.cid, p.pid).to_df()) == _expected(m, bridge, how, holds, key="cid", column="pid")


@pytest.mark.parametrize("form", list(FORMS))
def test_the_select_road_agrees_with_the_where_road(world, form):
    m, Person, Company, _, bridge = world
    c, h = Company.ref(), Person.ref()
    counted = rows(m.select(c.cname, agg.count(h).where(FORMS[form](c, h)).per(c), h.name).to_df())
    kept = rows(m.where(agg.count(h).where(FORMS[form](c, h)).per(c) >= 1).select(c.cname, h.name).to_df())
    assert kept == sorted(((cname, name) for cname, n, name in counted if n >= 1), key=repr)
