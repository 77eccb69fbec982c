"""Totals and per-key counts side by side over companies, their heads and the people they employ.

A total (no ``per()``) counts its own rows once, whatever other aggregates stand beside it: ``count(c.head.name)``
is the number of companies whose head has a name, also when ``count(p).per(c)`` ranges over every person for
each company, when the row is made ``distinct(...)`` and when no value of the company is shown. A per-key
aggregate of what the key reaches (``count(c.head.name).per(c)``, ``min(c.staff.age).per(c)``, two steps on
``c.head.mentor.name``) ranges over each key's own targets once, alone or beside other per-key counts: a key that
reaches nothing keeps its row (a count of 0, no least age), and a filter relating the companies to their staff
keeps the companies it holds for; what a key link reaches (``c.head.name``) is a value of each of the query's rows
there, counted once per person the company employs, as ``c.head`` itself is. Under a top()/bottom()/limit() whose sort key is a count of everyone per
company (the same for every company, so it orders nothing), the limit keeps any k companies and the total is
still the total. Answers against pandas over the facts.
"""

import math

import pandas as pd
import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

PEOPLE = pd.DataFrame({"pid": [1, 2, 3, 4, 5, 6], "name": ["ann", "bob", "cy", "dee", "eve", "fay"],
                       "age": [25, 40, 35, None, 50, 30]})
COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4], "cname": ["acme", "bolt", "crux", "dune"],
                          "head": [2, None, 5, 6]})
STAFF = pd.DataFrame({"cid": [1, 1, 2, 2, 2, 3, 3], "pid": [1, 2, 1, 3, 4, 1, 5]})  # dune employs nobody
MENTOR = {2: 1, 4: 2, 6: 2}  # bob by ann, dee and fay by bob
NAMES = dict(zip(PEOPLE.pid, PEOPLE.name))


@pytest.fixture
def firms(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("totals_beside_per_key_counts")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    m.Property(f"{Person} mentored by {Person:mentor}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} headed by {Person:head}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    for r in PEOPLE.itertuples():  # in order: each mentor before the people it mentors
        m.define(Person.new(pid=r.pid, name=r.name, **({} if pd.isna(r.age) else {"age": int(r.age)}),
                            **({"mentor": Person.lookup(pid=MENTOR[r.pid])} if r.pid in MENTOR else {})))
    m.define(*[Company.new(cid=r.cid, cname=r.cname, **({} if pd.isna(r.head) else {"head": Person.lookup(pid=int(r.head))}))
               for r in COMPANIES.itertuples()])
    m.define(*[employs(Company.lookup(cid=r.cid), Person.lookup(pid=r.pid)) for r in STAFF.itertuples()])
    return m, Company, Person, employs


def _heads():
    """Each company with its head's name and age (none where it has no head)."""
    return COMPANIES.merge(PEOPLE.rename(columns={"pid": "head", "name": "hname", "age": "hage"}), on="head", how="left")


def _head_names():
    return int(_heads()["hname"].notna().sum())


def _employed():
    """The rows of employs(c, p): each company with each person it employs, and the company's head."""
    return STAFF.merge(_heads(), on="cid").merge(PEOPLE, on="pid")


def _rows(frame):
    """The rows of an answer, sorted, NaN read as None."""
    rows = [tuple(None if v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v for v in row)
            for row in frame.astype(object).itertuples(index=False)]
    return sorted(rows, key=repr)


def _per_company(staff, head):
    """One row per employing company: its name, a value over its rows of employs(c, p), and a value of its own
    head (each company's head counted once, however many people it employs)."""
    groups = _employed().groupby("cid", sort=True)
    heads = _heads().set_index("cid").loc[groups["cname"].first().index]
    return pd.DataFrame({"cname": groups["cname"].first(), "n": staff(groups), "h": head(heads)})


EVERY_PERSON = len(PEOPLE)

TOTALS = {
    # name: (the query over c, p; the rows by pandas)
    "a name, a per-key count of everyone and a total": (
        lambda m, c, p, C, P: m.select(c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "the same, distinct": (
        lambda m, c, p, C, P: m.select(distinct(c.cname, agg.count(p).per(c), agg.count(c.head.name))),
        lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "the same over the concepts": (
        lambda m, c, p, C, P: m.select(distinct(C.cname, agg.count(P).per(C), agg.count(C.head.name))),
        lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "no value of the company": (
        lambda m, c, p, C, P: m.select(agg.count(p).per(c), agg.count(c.head.name)),
        lambda: [(EVERY_PERSON, _head_names())] * len(COMPANIES)),
    "no value of the company, distinct": (
        lambda m, c, p, C, P: m.select(distinct(agg.count(p).per(c), agg.count(c.head.name))),
        lambda: [(EVERY_PERSON, _head_names())]),
    "a per-key count of everyone and of the head's name": (
        lambda m, c, p, C, P: m.select(c.cname, agg.count(p).per(c), agg.count(c.head.name).per(c)),
        lambda: [(r.cname, EVERY_PERSON, int(pd.notna(r.hname))) for r in _heads().itertuples()]),
    "no value of the company, a sum of the heads' ages": (
        lambda m, c, p, C, P: m.select(agg.count(p.name).per(c), agg.sum(c.head.age)),
        lambda: [(EVERY_PERSON, float(_heads()["hage"].sum()))] * len(COMPANIES)),
}


@pytest.mark.parametrize("case", list(TOTALS))
def test_a_total_counts_its_own_rows_beside_per_key_counts(firms, case):
    m, Company, Person, _ = firms
    build, expected = TOTALS[case]
    df = build(m, Company.ref(), Person.ref(), Company, Person).to_df()
    assert _rows(df) == _rows(pd.DataFrame(expected()))


EMPLOYED = {
    # name: (the query's items over c, p; by pandas: the staff's value over the company's rows of employs(c, p),
    # the head's value over the company's own row)
    "names of the staff and of the head": (
        lambda c, p: (c.cname, agg.count(p.name).per(c), agg.count(c.head.name).per(c)),
        lambda g: g["name"].count(), lambda h: h["hname"].notna().astype(int)),
    "the staff and the head's age summed": (
        lambda c, p: (c.cname, agg.count(p).per(c), agg.sum(c.head.age).per(c)),
        lambda g: g["pid"].count(), lambda h: h["hage"]),
    "the staff's ages and the head's name": (
        lambda c, p: (c.cname, agg.sum(p.age).per(c), agg.count(c.head.name).per(c)),
        lambda g: g["age"].sum(min_count=1), lambda h: h["hname"].notna().astype(int)),
}

RELATED = {
    "the relationship called": lambda c, p, employs: employs(c, p),
    "the role compared": lambda c, p, employs: c.staff == p,
}


@pytest.mark.parametrize("related", list(RELATED))
@pytest.mark.parametrize("case", list(EMPLOYED))
def test_per_key_counts_of_the_keys_own_members_keep_the_querys_filter(firms, case, related):
    m, Company, Person, employs = firms
    items, staff, head = EMPLOYED[case]
    c, p = Company.ref(), Person.ref()
    df = m.where(RELATED[related](c, p, employs)).select(*items(c, p)).to_df()
    assert _rows(df) == _rows(_per_company(staff, head))
    assert "dune" not in set(df.iloc[:, 0])  # employs nobody


def test_a_total_beside_per_key_counts_follows_a_write(firms):
    m, Company, Person, _ = firms
    c, p = Company.ref(), Person.ref()
    query = m.select(distinct(c.cname, agg.count(p).per(c), agg.count(c.head.name)))
    assert _rows(query.to_df()) == sorted([(n, 6, 3) for n in COMPANIES.cname], key=repr)
    m.con.execute("INSERT INTO person (pid, name) VALUES (7, 'gus')")
    m.con.execute("INSERT INTO company (cid, cname, head_id) VALUES (5, 'east', 7)")
    assert _rows(query.to_df()) == sorted([(n, 7, 4) for n in [*COMPANIES.cname, "east"]], key=repr)


def _everyone(c, p):
    return agg.count(p.name).per(c)  # every person's name for each company: the same count for all of them


def _kept(got, every, k):
    """Whether the rows `got` are k of the rows `every` (or all of them where there are fewer), any k."""
    left = list(every)
    for row in got:
        if row not in left:
            return False
        left.remove(row)
    return len(got) == min(k, len(every))


LIMITED = {
    # name: (the query over c, p, under a limit whose sort key is a per-key count equal for every company, so
    # that it keeps any k of them; k; by pandas, the rows the query gives without the limit)
    "a per-key count of everyone as the sort key": (
        lambda m, c, p, C, P: m.where(agg.top(2, _everyone(c, p))).select(
            c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        2, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "ascending": (
        lambda m, c, p, C, P: m.where(agg.top(2, agg.asc(_everyone(c, p)))).select(
            c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        2, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "descending, the items named": (
        lambda m, c, p, C, P: m.where(agg.top(3, agg.desc(agg.count(p).per(c)))).select(
            c.cname, agg.count(p).per(c).alias("staff"), agg.count(c.head.name).alias("heads")),
        3, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "bottom": (
        lambda m, c, p, C, P: m.where(agg.bottom(2, _everyone(c, p))).select(
            c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        2, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "limit, more than there are": (
        lambda m, c, p, C, P: m.where(agg.limit(5, _everyone(c, p))).select(
            c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        5, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "the sort key under a filter of its own": (
        lambda m, c, p, C, P: m.where(agg.top(2, agg.count(p).where(p.age > 30).per(c))).select(
            c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        2, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "distinct": (
        lambda m, c, p, C, P: m.where(agg.top(2, _everyone(c, p))).select(
            distinct(c.cname, agg.count(p).per(c), agg.count(c.head.name))),
        2, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "over the concepts": (
        lambda m, c, p, C, P: m.where(agg.top(2, agg.count(P.name).per(C))).select(
            C.cname, agg.count(P).per(C), agg.count(C.head.name)),
        2, lambda: [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname]),
    "no value of the company": (
        lambda m, c, p, C, P: m.where(agg.top(2, _everyone(c, p))).select(agg.count(p).per(c), agg.count(c.head.name)),
        2, lambda: [(EVERY_PERSON, _head_names())] * len(COMPANIES)),
    "no value of the company, distinct": (
        lambda m, c, p, C, P: m.where(agg.top(2, _everyone(c, p))).select(
            distinct(agg.count(p).per(c), agg.count(c.head.name))),
        2, lambda: [(EVERY_PERSON, _head_names())]),
    "a sum of the heads' ages": (
        lambda m, c, p, C, P: m.where(agg.top(2, _everyone(c, p))).select(
            c.cname, agg.count(p).per(c), agg.sum(c.head.age)),
        2, lambda: [(n, EVERY_PERSON, float(_heads()["hage"].sum())) for n in COMPANIES.cname]),
    "a filter on the people": (
        lambda m, c, p, C, P: m.where(p.age > 30, agg.top(2, _everyone(c, p))).select(
            c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        2, lambda: [(n, int((PEOPLE["age"] > 30).sum()), _head_names()) for n in COMPANIES.cname]),
    "a filter on the companies": (
        lambda m, c, p, C, P: m.where(c.cname != "acme", agg.top(2, _everyone(c, p))).select(
            c.cname, agg.count(p).per(c), agg.count(c.head.name)),
        2, lambda: [(r.cname, EVERY_PERSON, int(_heads().query("cname != 'acme'")["hname"].notna().sum()))
                    for r in _heads().query("cname != 'acme'").itertuples()]),
}


@pytest.mark.parametrize("case", list(LIMITED))
def test_a_sort_key_equal_for_every_key_keeps_any_k_beside_a_total(firms, case):
    m, Company, Person, _ = firms
    build, k, every = LIMITED[case]
    df = build(m, Company.ref(), Person.ref(), Company, Person).to_df()
    assert _kept(_rows(df), _rows(pd.DataFrame(every())), k), df
    if case == "descending, the items named":
        assert list(df.columns) == ["cname", "staff", "heads"]


ORDERED = {
    # name: (the limit, a per-key count equal for every company with a tie-breaker that orders the companies;
    # whether the names come in descending order)
    "descending, then by name": (lambda c, p: agg.top(2, agg.desc(_everyone(c, p)), c.cname), True),
    "ascending, then by name": (lambda c, p: agg.top(2, agg.asc(_everyone(c, p)), agg.asc(c.cname)), False),
    "bottom, then by name": (lambda c, p: agg.bottom(2, _everyone(c, p), c.cname), False),
}


@pytest.mark.parametrize("case", list(ORDERED))
def test_an_order_of_the_companies_beside_a_total_apart_keeps_the_first_k_in_that_order(firms, case):
    # The tie-breaker orders the companies' rows; the totals apart stand beside each of the k first, in order,
    # the total over all the companies' heads (never over the k kept, nor over every company joined with
    # everyone).
    m, Company, Person, _ = firms
    c, p = Company.ref(), Person.ref()
    limit, descending = ORDERED[case]
    query = m.where(limit(c, p)).select(c.cname, agg.count(p).per(c), agg.count(c.head.name))
    names = sorted(COMPANIES.cname, reverse=descending)
    assert [tuple(row) for row in query.to_df().itertuples(index=False)] == [
        (n, EVERY_PERSON, _head_names()) for n in names[:2]]
    # A write through the connection, then the same query: a company first in either order, with no head.
    m.con.execute("INSERT INTO person (pid, name) VALUES (7, 'gus')")
    m.con.execute("INSERT INTO company (cid, cname) VALUES (5, 'aaa'), (6, 'zed')")
    names = sorted([*COMPANIES.cname, "aaa", "zed"], reverse=descending)
    assert [tuple(row) for row in query.to_df().itertuples(index=False)] == [
        (n, EVERY_PERSON + 1, _head_names()) for n in names[:2]]


def test_a_rule_under_such_a_limit_derives_any_k_with_the_total_and_follows_a_write(firms):
    m, Company, Person, _ = firms
    Summary = m.Concept("Summary", identify_by={"sname": String})
    m.Property(f"{Summary} has staff {Integer:staff}")
    m.Property(f"{Summary} beside heads {Integer:heads}")
    c, p = Company.ref(), Person.ref()
    m.where(agg.top(2, _everyone(c, p))).define(
        Summary.new(sname=c.cname, staff=agg.count(p).per(c), heads=agg.count(c.head.name)))
    s = Summary.ref()
    query = m.where(s).select(s.sname, s.staff, s.heads)
    assert _kept(_rows(query.to_df()), [(n, EVERY_PERSON, _head_names()) for n in COMPANIES.cname], 2)
    m.con.execute("INSERT INTO person (pid, name) VALUES (7, 'gus')")
    m.con.execute("INSERT INTO company (cid, cname, head_id) VALUES (5, 'east', 7)")
    every = [(n, EVERY_PERSON + 1, _head_names() + 1) for n in [*COMPANIES.cname, "east"]]
    assert _kept(_rows(query.to_df()), every, 2)


def _people():
    return PEOPLE.assign(mentor=PEOPLE.pid.map(MENTOR).map(NAMES))


def _head_rows(companies=COMPANIES):
    """Each company with its head's pid, name, age and mentor's name (hpid, hname, ...; none without a head)."""
    return companies.merge(_people().add_prefix("h"), left_on="head", right_on="hpid", how="left")


def _staff_rows(companies=COMPANIES, staff=STAFF):
    """Each company with each person it employs (one row of none for a company that employs nobody)."""
    return companies.merge(staff.merge(_people(), on="pid"), on="cid", how="left")


def _each_company(frame, value, keep=None):
    """Per company of `frame` (those whose cid `keep` holds, when given): its name and `value` of its rows."""
    return [(cname, value(rows)) for (cid, cname), rows in frame.groupby(["cid", "cname"], sort=False)
            if keep is None or cid in keep]


def _counted(column):
    return lambda rows: int(rows[column].count())


EMPLOYING = set(STAFF.cid)


def _pair_heads():
    """Each (company, person it employs) pair with the company's head's values: the rows of employs(c, p)."""
    return STAFF.merge(_head_rows(), on="cid")

REACHED = {
    # name: (the query over c, p, h; the rows by pandas)
    "the head's name": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(c.head.name).per(c)),
        lambda: _each_company(_head_rows(), _counted("hname"))),
    "the head's name by the call": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(h.name).where(c.head(h)).per(c)),
        lambda: _each_company(_head_rows(), _counted("hname"))),
    "the head's name by the comparison": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(h.name).where(c.head == h).per(c)),
        lambda: _each_company(_head_rows(), _counted("hname"))),
    "the staff's names": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(c.staff.name).per(c)),
        lambda: _each_company(_staff_rows(), _counted("name"))),
    "the staff's names by the call": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(h.name).where(employs(c, h)).per(c)),
        lambda: _each_company(_staff_rows(), _counted("name"))),
    "the head's age summed": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.sum(c.head.age).per(c)),
        lambda: _each_company(_head_rows(), lambda rows: rows["hage"].sum(min_count=1))),
    "the youngest of the staff": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.min(c.staff.age).per(c)),
        lambda: _each_company(_staff_rows(), lambda rows: rows["age"].min())),
    "the oldest of the staff, the rows distinct": (
        lambda m, c, p, h, employs: m.select(distinct(c.cname, agg.max(c.staff.age).per(c))),
        lambda: _each_company(_staff_rows(), lambda rows: rows["age"].max())),
    "the head's mentor's name, two steps": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(c.head.mentor.name).per(c)),
        lambda: _each_company(_head_rows(), _counted("hmentor"))),
    "the staff's mentors' names, two steps": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(c.staff.mentor.name).per(c)),
        lambda: _each_company(_staff_rows(), _counted("mentor"))),
    "the head's mentor's name beside the staff's": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(c.head.mentor.name).per(c), agg.count(c.staff).per(c)),
        lambda: [(n, a, b) for (n, a), (_, b) in zip(_each_company(_head_rows(), _counted("hmentor")),
                                                     _each_company(_staff_rows(), _counted("pid")))]),
    "the head's name per the company's name": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(c.head.name).per(c.cname)),
        lambda: _each_company(_head_rows(), _counted("hname"))),
    "the head's name without per(), beside the name": (
        lambda m, c, p, h, employs: m.select(c.cname, agg.count(c.head.name)),
        lambda: _each_company(_head_rows(), _counted("hname"))),
    "the staff's names beside a filter on the company": (
        lambda m, c, p, h, employs: m.where(c.cname != "acme").select(c.cname, agg.count(c.staff.name).per(c)),
        lambda: _each_company(_staff_rows(), _counted("name"), keep={2, 3, 4})),
    "the head's name of the companies employing someone": (
        lambda m, c, p, h, employs: m.where(employs(c, p)).select(c.cname, agg.count(c.head.name).per(c)),
        lambda: _each_company(_pair_heads(), _counted("hname"), keep=EMPLOYING)),
    "the same, the role compared": (
        lambda m, c, p, h, employs: m.where(c.staff == p).select(c.cname, agg.count(c.head.name).per(c)),
        lambda: _each_company(_pair_heads(), _counted("hname"), keep=EMPLOYING)),
    "the head's age summed, of the companies employing someone": (
        lambda m, c, p, h, employs: m.where(employs(c, p)).select(c.cname, agg.sum(c.head.age).per(c)),
        lambda: _each_company(_pair_heads(), lambda rows: rows["hage"].sum(min_count=1), keep=EMPLOYING)),
    "the staff's names of the companies employing someone": (
        lambda m, c, p, h, employs: m.where(employs(c, p)).select(c.cname, agg.count(c.staff.name).per(c)),
        lambda: _each_company(_staff_rows(), _counted("name"), keep=EMPLOYING)),
}


@pytest.mark.parametrize("case", list(REACHED))
def test_a_per_key_aggregate_of_what_the_key_reaches_keeps_the_keys_reaching_nothing(firms, case):
    m, Company, Person, employs = firms
    build, expected = REACHED[case]
    df = build(m, Company.ref(), Person.ref(), Person.ref(), employs).to_df()
    assert _rows(df) == _rows(pd.DataFrame(expected()))


RULES = {
    # name: (the value derived for c; by pandas over the companies and the staff)
    "the head's name": (lambda c: agg.count(c.head.name).per(c),
                        lambda companies, staff: _each_company(_head_rows(companies), _counted("hname"))),
    "the staff's names": (lambda c: agg.count(c.staff.name).per(c),
                          lambda companies, staff: _each_company(_staff_rows(companies, staff), _counted("name"))),
    "the staff's mentors' names": (
        lambda c: agg.count(c.staff.mentor.name).per(c),
        lambda companies, staff: _each_company(_staff_rows(companies, staff), _counted("mentor"))),
}


@pytest.mark.parametrize("case", list(RULES))
def test_a_rule_over_a_per_key_count_of_what_the_key_reaches_follows_a_write(firms, case):
    m, Company, Person, _ = firms
    value, expected = RULES[case]
    m.Property(f"{Company} reaches {Integer:reached}")
    c = Company.ref()
    m.where(c).define(c.reached(value(c)))
    x = Company.ref()
    query = m.select(x.cname, x.reached)
    assert _rows(query.to_df()) == _rows(pd.DataFrame(expected(COMPANIES, STAFF)))
    # A company with neither head nor staff, and dune comes to employ dee.
    m.con.execute("INSERT INTO company (cid, cname) VALUES (5, 'east')")
    m.con.execute("INSERT INTO rel_company_staff_person (source_id, target_id) VALUES (4, 4)")
    companies = pd.concat([COMPANIES, pd.DataFrame({"cid": [5], "cname": ["east"], "head": [math.nan]})], ignore_index=True)
    staff = pd.concat([STAFF, pd.DataFrame({"cid": [4], "pid": [4]})], ignore_index=True)
    assert _rows(query.to_df()) == _rows(pd.DataFrame(expected(companies, staff)))
