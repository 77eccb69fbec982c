"""A call form in a grouped aggregate's own where(...) while the query reads the call's target beside it.

In ``m.select(c.cname, count(h).where(c.head(h)).per(c), h.name)`` the call ``c.head(h)`` is a condition
of the aggregate alone: outside it ``h`` is every person, so the rows are every company with every
person, and each shows its company's count of the persons that are its head. The call form means what
the comparison ``c.head == h`` means; both are checked against pandas over the facts, in a query (select
and where roads, several aggregates) and in a rule.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

PEOPLE = pd.DataFrame({"pid": [1, 2, 3], "name": ["ann", "bob", "cy"], "age": [30, 40, 20]})
# bolt has no head
COMPANIES = pd.DataFrame({"cid": [1, 2, 3], "cname": ["acme", "bolt", "crux"], "head": [1, None, 3]})


def _world():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("aggregate_call_filter_beside_its_target")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} headed by {Person:head}")
    Pair = m.Concept("Pair", identify_by={"cid": Integer, "pid": Integer})
    m.Property(f"{Pair} counts {Integer:n}")
    m.define(*(Person.new(pid=int(r.pid), name=r.name, age=int(r.age)) for r in PEOPLE.itertuples()))
    m.define(*(Company.new(cid=int(r.cid), cname=r.cname, head=Person.lookup(pid=int(r.head)))
               if r.head == r.head else Company.new(cid=int(r.cid), cname=r.cname)
               for r in COMPANIES.itertuples()))
    return m, Person, Company, Pair


@pytest.fixture
def world(sovra_extension_path):
    made = _world()
    yield made
    made[0].con.close()


FORMS = {
    "call form": lambda c, h: c.head(h),
    "comparison form": lambda c, h: c.head == h,
}


def _per_company(people, how):
    """Each company's aggregate ``how`` of the ages of those of ``people`` that are its head (None: none)."""
    heads = COMPANIES.merge(people, left_on="head", right_on="pid")
    got = heads.groupby("cid")["age"].agg(how) if len(heads) else pd.Series(dtype=float)
    return COMPANIES.assign(value=COMPANIES["cid"].map(got))


def _beside(people, how, column, fill=None):
    """Every company with every person of ``people``: cname, the company's aggregate, the person's ``column``."""
    per = _per_company(people, how)
    if fill is not None:
        per["value"] = per["value"].fillna(fill)
    rows_ = per.merge(people, how="cross")
    return sorted(((r.cname, None if r.value != r.value else r.value, getattr(r, column))
                   for r in rows_.itertuples()), key=repr)


OVER_25 = PEOPLE[PEOPLE.age > 25]

QUERIES = {
    "count beside the name": (
        lambda m, c, h, cond: m.select(c.cname, agg.count(h).where(cond).per(c), h.name),
        lambda: _beside(PEOPLE, "count", "name", fill=0)),
    "sum beside the name": (
        lambda m, c, h, cond: m.select(c.cname, agg.sum(h.age).where(cond).per(c), h.name),
        lambda: _beside(PEOPLE, "sum", "name")),
    "max beside the age": (
        lambda m, c, h, cond: m.select(c.cname, agg.max(h.age).where(cond).per(c), h.age),
        lambda: _beside(PEOPLE, "max", "age")),
    # the query's condition on h narrows the rows the aggregate counts as well
    "count under a condition on h": (
        lambda m, c, h, cond: m.where(h.age > 25).select(c.cname, agg.count(h).where(cond).per(c), h.name),
        lambda: _beside(OVER_25, "count", "name", fill=0)),
    # a condition on the groups: the companies with a head, with every person
    "where road": (
        lambda m, c, h, cond: m.where(agg.count(h).where(cond).per(c) >= 1).select(c.cname, h.name),
        lambda: sorted(((r.cname, p.name) for r in COMPANIES[COMPANIES["head"].notna()].itertuples()
                        for p in PEOPLE.itertuples()), key=repr)),
}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("query", list(QUERIES))
def test_a_call_in_a_grouped_aggregates_filters_beside_its_target(world, query, form):
    m, Person, Company, _ = world
    build, oracle = QUERIES[query]
    c, h = Company.ref(), Person.ref()
    # the same references asked before on their own: the later question answers the same
    m.select(c.cname, agg.count(h).where(FORMS[form](c, h)).per(c)).to_df()
    assert rows(build(m, c, h, FORMS[form](c, h)).to_df()) == oracle()


@pytest.mark.parametrize("form", list(FORMS))
def test_a_rule_whose_head_reads_the_target_beside_the_aggregate(world, form):
    m, Person, Company, Pair = world
    c, h = Company.ref(), Person.ref()
    m.where(c.cid > 0, h.pid > 0).define(
        Pair.new(cid=c.cid, pid=h.pid, n=agg.count(h).where(FORMS[form](c, h)).per(c)))
    p = Pair.ref()
    per = _per_company(PEOPLE, "count")
    per["value"] = per["value"].fillna(0)
    expected = sorted(((int(r.cid), int(q.pid), int(r.value)) for r in per.itertuples()
                       for q in PEOPLE.itertuples()), key=repr)
    assert rows(m.select(p.cid, p.pid, p.n).to_df()) == expected


# The head as the query's own condition (or reached as c.head): each company has one head, so the head's
# values are values of the company's group, and the rows are the companies with a head, one each.
TARGETS = {
    "call form": lambda c, h: ([c.head(h)], h),
    "comparison form": lambda c, h: ([c.head == h], h),
    "chain form": lambda c, h: ([], c.head),
}
HEADS = COMPANIES.merge(PEOPLE, left_on="head", right_on="pid")


def _where(m, conditions):
    return m.where(*conditions) if conditions else m


HEAD_QUERIES = {
    "count beside the name": (
        lambda m, c, t, conds: _where(m, conds).select(c.cname, agg.count(t).per(c), t.name),
        lambda: sorted(((r.cname, 1, r.name) for r in HEADS.itertuples()), key=repr)),
    "sum beside the name": (
        lambda m, c, t, conds: _where(m, conds).select(c.cname, agg.sum(t.age).per(c), t.name),
        lambda: sorted(((r.cname, r.age, r.name) for r in HEADS.itertuples()), key=repr)),
    "max beside the name and the age": (
        lambda m, c, t, conds: _where(m, conds).select(c.cname, t.name, t.age, agg.max(t.age).per(c)),
        lambda: sorted(((r.cname, r.name, r.age, r.age) for r in HEADS.itertuples()), key=repr)),
    "a condition on the groups beside the name": (
        lambda m, c, t, conds: m.where(*conds, agg.count(t).per(c) >= 1).select(c.cname, t.name),
        lambda: sorted(((r.cname, r.name) for r in HEADS.itertuples()), key=repr)),
}


@pytest.mark.parametrize("form", list(TARGETS))
@pytest.mark.parametrize("query", list(HEAD_QUERIES))
def test_a_grouped_aggregate_beside_the_values_of_the_one_target_of_its_key(world, query, form):
    m, Person, Company, _ = world
    build, oracle = HEAD_QUERIES[query]
    c, h = Company.ref(), Person.ref()
    conditions, target = TARGETS[form](c, h)
    assert rows(build(m, c, target, conditions).to_df()) == oracle()


@pytest.mark.parametrize("form", ["call form", "comparison form"])
def test_a_rule_whose_head_reads_the_one_target_of_its_key(world, form):
    m, Person, Company, Pair = world
    c, h = Company.ref(), Person.ref()
    conditions, target = TARGETS[form](c, h)
    m.where(*conditions).define(Pair.new(cid=c.cid, pid=target.pid, n=agg.count(target).per(c)))
    p = Pair.ref()
    expected = sorted(((int(r.cid), int(r.pid), 1) for r in HEADS.itertuples()), key=repr)
    assert rows(m.select(p.cid, p.pid, p.n).to_df()) == expected


# A window aggregate takes no where(...) of its own: the refusal says to write the plain aggregate, which,
# beside the values of each row, is the filtered window ("each company with each person, and the company's
# count of its heads").
WINDOWS = {
    "count": (lambda h: agg.count_over(h), lambda h, cond: agg.count(h).where(cond),
              lambda: _beside(PEOPLE, "count", "name", fill=0)),
    "sum": (lambda h: agg.sum_over(h.age), lambda h, cond: agg.sum(h.age).where(cond),
            lambda: _beside(PEOPLE, "sum", "name")),
    "max": (lambda h: agg.max_over(h.age), lambda h, cond: agg.max(h.age).where(cond),
            lambda: _beside(PEOPLE, "max", "name")),
}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("func", list(WINDOWS))
def test_a_window_aggregates_where_is_refused_with_the_plain_aggregate_to_write(world, func, form):
    m, Person, Company, _ = world
    window, plain, oracle = WINDOWS[func]
    c, h = Company.ref(), Person.ref()
    with pytest.raises(NotImplementedError, match="window-broadcast aggregate's .where") as refused:
        window(h).where(FORMS[form](c, h)).per(c)
    notes = " ".join(getattr(refused.value, "__notes__", []))
    if hasattr(refused.value, "add_note"):
        assert f"write {func}(...).where(...).per(...) instead of {func}_over(...).where(...).per(...)" in notes
    assert rows(m.select(c.cname, plain(h, FORMS[form](c, h)).per(c), h.name).to_df()) == oracle()
