"""Unnamed items over different variables of one concept read alike once each variable reads as its concept
(``count(p.name)`` and ``count(c.head.name)`` are both ``count(Person."name")``): the frame tells them apart
as it tells two equal items apart, the later ones with ``_1``, ``_2``, ..., and keeps every other name as the
database gives it. Every answer is checked against pandas over the loaded facts, and ``to_dict()`` keeps each
item's values under a key of its own.
"""

import ast
import math
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

# pid: (name, age); the third person has no name, the fourth no age.
PEOPLE = {1: ("ann", 25), 2: ("bob", 40), 3: (None, 35), 4: ("dee", None), 5: ("eve", 50), 6: ("fay", 30)}
# cid: (name, head, founded); bolt has no head, crux's head has no name; dune employs nobody.
COMPANIES = {1: ("acme", 2, 1990), 2: ("bolt", None, 2005), 3: ("crux", 3, 1990), 4: ("dune", 6, 2005)}
STAFF = [(1, 1), (1, 2), (2, 1), (2, 3), (2, 4), (3, 1), (3, 5)]


@pytest.fixture
def firms(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("items_named_alike")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} founded in {Integer:founded}")
    m.Property(f"{Company} headed by {Person:head}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    m.define(*[Person.new(pid=k, **({} if n is None else {"name": n}), **({} if a is None else {"age": a}))
               for k, (n, a) in PEOPLE.items()])
    m.define(*[Company.new(cid=k, cname=n, founded=f, **({} if h is None else {"head": Person.lookup(pid=h)}))
               for k, (n, h, f) in COMPANIES.items()])
    m.define(*[employs(Company.lookup(cid=c), Person.lookup(pid=p)) for c, p in STAFF])
    yield m, Person, Company, employs
    m.con.close()


def frames():
    """The facts as pandas frames: people, companies, staff."""
    people = pd.DataFrame([(k, n, a) for k, (n, a) in PEOPLE.items()], columns=["pid", "name", "age"])
    companies = pd.DataFrame([(k, n, h, f) for k, (n, h, f) in COMPANIES.items()],
                             columns=["cid", "cname", "head", "founded"])
    staff = pd.DataFrame(STAFF, columns=["cid", "pid"])
    return people, companies, staff


def answer(frame):
    """The rows of a frame as sorted tuples of plain values (None for a missing one)."""
    def plain(v):
        if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
            return None
        return v.item() if hasattr(v, "item") else v
    return sorted(tuple(plain(v) for v in row) for row in frame.itertuples(index=False, name=None))


def per_company():
    """Per company: (cname, named staff, a named head (0 or 1), staff, the head's age)."""
    people, companies, staff = frames()
    named_staff = staff.merge(people, on="pid").groupby("cid")["name"].count()
    heads = companies.merge(people, left_on="head", right_on="pid", how="left")
    return {row.cid: (row.cname, int(named_staff.get(row.cid, 0)), int(pd.notna(row.name)),
                      int((staff.cid == row.cid).sum()), row.age)
            for row in heads.itertuples()}


def _everyone_and_heads():
    people, companies, _ = frames()
    heads = companies.merge(people, left_on="head", right_on="pid")
    return [(n, len(people), int(people.name.count()), int(heads.name.count()))
            for n, *_ in per_company().values()]


CASES = [
    # (query, its column names, its rows from pandas)
    pytest.param(lambda m, c, p: m.select(c.cname, agg.count(p).per(c), agg.count(p.name).per(c),
                                          agg.count(c.head.name)),
                 ["cname", "count(Person.pid)", 'count(Person."name")', 'count(Person."name")_1'],
                 _everyone_and_heads, id="everyone-per-company-beside-a-total-of-the-heads"),
    pytest.param(lambda m, c, p: m.select(c.cname, agg.count(c.staff.name).per(c), agg.count(c.head.name).per(c)),
                 ["cname", 'count(Person."name")', 'count(Person."name")_1'],
                 lambda: [(n, s, h) for n, s, h, _, _ in per_company().values()], id="a-step-and-a-key-column"),
    pytest.param(lambda m, c, p: m.select(c.cname, agg.count(c.staff.name).per(c), agg.count(p.name).per(c),
                                          agg.count(c.head.name).per(c)),
                 ["cname", 'count(Person."name")', 'count(Person."name")_1', 'count(Person."name")_2'],
                 lambda: [(n, s, int(frames()[0].name.count()), h) for n, s, h, _, _ in per_company().values()],
                 id="three-alike"),
    pytest.param(lambda m, c, p: m.select(c.cname, agg.count(c.staff).per(c), agg.max(c.head.age).per(c)),
                 ["cname", "count(Person.pid)", "max(Person.age)"],
                 lambda: [(n, k, a) for n, _, _, k, a in per_company().values()], id="none-alike-keep-their-names"),
]


@pytest.mark.parametrize(("build", "names", "rows"), CASES)
def test_items_named_alike_get_distinct_columns(firms, build, names, rows):
    m, Person, Company, _ = firms
    query = build(m, Company.ref(), Person.ref())
    df = query.to_df()
    assert list(df.columns) == names
    assert answer(df) == answer(pd.DataFrame(rows()))
    # Each item's values under a key of its own: none hides another's.
    records = query.to_dict()
    assert [list(r) for r in records] == [names] * len(records)
    assert answer(pd.DataFrame(records)) == answer(pd.DataFrame(rows()))


# An item named as the compiler names the columns of its own rows (a per() total's keys, rollup's levels) would be
# taken for one of them: the name is refused where it is given, in either call form and in any case, and the
# same query under another name answers as pandas does.
@pytest.mark.parametrize("name", ["__sovra_k0", "__SOVRA_key_0", "__sovra_"])
@pytest.mark.parametrize("form", ["method", "function"])
def test_an_item_named_with_the_compilers_prefix_is_refused_where_it_is_named(firms, name, form):
    from kelvo_duckdb import alias

    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    named = (lambda e, n: e.alias(n)) if form == "method" else alias
    with pytest.raises(ValueError, match=r"(?i)^alias\('__sovra_.*'\): names beginning with '__sovra_' are the compiler's own") as refused:
        named(c.cid, name)
    suggested = ast.literal_eval(refused.value.args[0].split("e.g. alias(")[1][:-2])
    df = m.where(employs(c, p)).select(named(c.cid, suggested), agg.count(p).per(c)).to_df()
    assert list(df.columns)[0] == suggested
    _, _, staff = frames()
    expected = staff.groupby("cid").size().reset_index()
    assert answer(df) == answer(expected)
