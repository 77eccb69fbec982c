"""Rollups whose aggregates range over rows of their own: a variable only they name, a member of many targets.

``count(h).where(c.head(h))`` (or ``c.head == h``) names a person that nothing else in the query names; beside
it ``count(c)`` counts companies, and ``count(c.staff)`` beside ``count(c)`` counts each company's staff. Under
``rollup(c.cname)`` every company keeps its group (a count of 0 where it reaches nothing, also when no person is
stored at all), ``count(c)`` counts each company once, and the subtotals and the grand total are the same
aggregates over all their rows: the rows of pandas' groupby over the companies and what each reaches. The same
query without ``rollup(...)`` gives the finest groups. Answers against pandas over the facts.
"""

import math

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from firms_and_heads import FACTS, firms_model, heads, rows as _rows, staff_rows as _staff

NAME = "rollups_beside_an_aggregates_own_variable"


@pytest.fixture(params=list(FACTS))
def firms(request, sovra_extension_path):
    people, companies, staff = FACTS[request.param]
    return (*firms_model(NAME, people, companies, staff), people, companies, staff)


def _heads(people, companies, staff):
    return heads(people, companies)


def _companies_alone(people, companies, staff):
    return companies


def _levels(frame, dims, values):
    """Each group of each prefix of `dims` (the finest first, the grand total last), the rest none, and the
    values over its rows."""
    rows = []
    for i in range(len(dims), -1, -1):
        groups = frame.groupby(dims[:i], sort=False, dropna=False) if i else [((), frame)]
        for key, part in groups:
            key = key if isinstance(key, tuple) else (key,)
            rows.append((*key, *[None] * (len(dims) - i), *[value(part) for value in values]))
    return rows


def _companies(part):
    return int(part["cid"].nunique())


def _heads_named(part):
    return int(part["hname"].count())


def _staff_named(part):
    return int(part["name"].count())


CASES = {
    # name: (the projections over c, h and employs; the rollup's keys; the rows pandas reads; their values)
    "a count of the head by the call": (
        lambda c, h, employs: (c.cname, agg.count(h).where(c.head(h))), ["cname"], _heads, [_heads_named]),
    "a count of the head by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(h).where(c.head == h)), ["cname"], _heads, [_heads_named]),
    "a count of the head by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c.head)), ["cname"], _heads, [_heads_named]),
    "companies beside a count of the head by the call": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(c.head(h))),
        ["cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the head by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(c.head == h)),
        ["cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the head by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(c.head)),
        ["cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the head by the call, two dims": (
        lambda c, h, employs: (c.sector, c.cname, agg.count(c), agg.count(h).where(c.head(h))),
        ["sector", "cname"], _heads, [_companies, _heads_named]),
    "companies beside a count of the staff by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(c.staff)),
        ["cname"], _staff, [_companies, _staff_named]),
    "companies beside a count of the staff by the call": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(employs(c, h))),
        ["cname"], _staff, [_companies, _staff_named]),
    "companies beside a count of the staff by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(c.staff == h)),
        ["cname"], _staff, [_companies, _staff_named]),
    "companies beside a sum of the staff's ages": (
        lambda c, h, employs: (c.sector, agg.count(c), agg.sum(c.staff.age)),
        ["sector"], _staff, [_companies, lambda part: part["age"].sum(min_count=1)]),
    # A value of each company read only inside a total (a property, its key) is one value of its row: beside
    # count(c) the companies are counted once each, and the values of each company once.
    "companies beside a count of their names": (
        lambda c, h, employs: (c.sector, agg.count(c), agg.count(c.cname)),
        ["sector"], _companies_alone, [_companies, lambda part: int(part["cname"].count())]),
    "companies beside a sum of their keys": (
        lambda c, h, employs: (c.sector, agg.count(c), agg.sum(c.cid)),
        ["sector"], _companies_alone, [_companies, lambda part: int(part["cid"].sum())]),
    "companies beside the greatest of their names, two dims": (
        lambda c, h, employs: (c.sector, c.cname, agg.count(c), agg.max(c.cname)),
        ["sector", "cname"], _companies_alone, [_companies, lambda part: part["cname"].max()]),
    "a count of the staff beside a count of the companies' names": (
        lambda c, h, employs: (c.sector, agg.count(c.staff), agg.count(c.cname)),
        ["sector"], _staff, [_staff_named, lambda part: int(part.drop_duplicates("cid")["cname"].count())]),
    "a count of the names of companies with a head, by the call": (
        lambda c, h, employs: (c.cname, agg.count(c.cname).where(c.head(h))), ["cname"], _heads, [_heads_named]),
    "a count of the names of companies with a head, by the comparison": (
        lambda c, h, employs: (c.cname, agg.count(c.cname).where(c.head == h)), ["cname"], _heads, [_heads_named]),
    "a count of the names of companies with a head, by the chain": (
        lambda c, h, employs: (c.cname, agg.count(c.cname).where(c.head)), ["cname"], _heads, [_heads_named]),
}


def _expected(case, people, companies, staff):
    _, dims, frame, values = CASES[case]
    return _levels(frame(people, companies, staff), dims, values)


@pytest.mark.parametrize("case", list(CASES))
def test_without_the_rollup_each_group_is_its_finest_level(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    build, dims = CASES[case][:2]
    finest = [row for row in _expected(case, people, companies, staff) if None not in row[:len(dims)]]
    assert _rows(m.select(*build(Company.ref(), Person.ref(), employs)).to_df()) == _rows(pd.DataFrame(finest))


@pytest.mark.parametrize("case", list(CASES))
def test_the_rollup_keeps_every_group_and_totals_each_row_once(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    build, dims = CASES[case][:2]
    c = Company.ref()
    query = m.select(*build(c, Person.ref(), employs)).rollup(*[getattr(c, dim) for dim in dims])
    assert _rows(query.to_df()) == _rows(pd.DataFrame(_expected(case, people, companies, staff)))


def test_the_rollup_follows_a_write():
    people, companies, staff = FACTS["no person at all"]
    m, Company, Person, employs = firms_model(NAME, people, companies, staff)
    c, h = Company.ref(), Person.ref()
    rolled = m.select(c.cname, agg.count(c), agg.count(h).where(c.head(h))).rollup(c.cname)
    assert _rows(rolled.to_df()) == _rows(pd.DataFrame(
        [("acme", 1, 0), ("bolt", 1, 0), ("crux", 1, 0), ("dune", 1, 0), (None, 4, 0)]))
    # The first person is stored, and heads bolt.
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'ann', 30)")
    m.con.execute("UPDATE company SET head_id = 1 WHERE cid = 2")
    assert _rows(rolled.to_df()) == _rows(pd.DataFrame(
        [("acme", 1, 0), ("bolt", 1, 1), ("crux", 1, 0), ("dune", 1, 0), (None, 4, 1)]))


# grouping(...) and grouping_id(...) beside such totals: 0 on a row of the finest level for each key, 1 where
# the row's level rolls the key up (a bit per key, the first the most significant).
def _grouping(*at):
    """The value grouping(...) of the keys at the positions `at` among the rollup's takes on a level that keeps
    `kept` keys."""
    return lambda kept: sum(1 << (len(at) - 1 - i) for i, k in enumerate(at) if k >= kept)


def _leveled(frame, dims, values):
    """`_levels`, where a value is a total of the part's rows or, given as `_grouping(...)`, of the level."""
    rows = []
    for i in range(len(dims), -1, -1):
        groups = frame.groupby(dims[:i], sort=False, dropna=False) if i else [((), frame)]
        for key, part in groups:
            key = key if isinstance(key, tuple) else (key,)
            rows.append((*key, *[None] * (len(dims) - i),
                         *[value[1](i) if isinstance(value, tuple) else value(part) for value in values]))
    return rows


GROUPINGS = {
    # name: (the items over c, h and employs; the rollup's keys; the rows pandas reads; the values)
    "grouping beside a count of the head by the call": (
        lambda c, h, employs: (c.cname, agg.grouping(c.cname), agg.count(c), agg.count(h).where(c.head(h))),
        ["cname"], _heads, [("g", _grouping(0)), _companies, _heads_named]),
    "grouping_id of two keys beside a count of the staff by the chain": (
        lambda c, h, employs: (c.sector, c.cname, agg.grouping_id(c.sector, c.cname), agg.count(c),
                               agg.count(c.staff)),
        ["sector", "cname"], _staff, [("g", _grouping(0, 1)), _companies, _staff_named]),
    "grouping of the second key, named, by the comparison": (
        lambda c, h, employs: (c.sector, c.cname, agg.grouping(c.cname).alias("rolled"), agg.count(c),
                               agg.count(h).where(c.head == h)),
        ["sector", "cname"], _heads, [("g", _grouping(1)), _companies, _heads_named]),
    "grouping of both keys, the last first, beside a count of the staff by the call": (
        lambda c, h, employs: (c.sector, c.cname, agg.grouping(c.cname, c.sector), agg.count(c),
                               agg.count(h).where(employs(c, h))),
        ["sector", "cname"], _staff, [("g", _grouping(1, 0)), _companies, _staff_named]),
}


@pytest.mark.parametrize("case", list(GROUPINGS))
def test_each_level_shows_its_own_grouping_values(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    build, dims, frame, values = GROUPINGS[case]
    c = Company.ref()
    query = m.select(*build(c, Person.ref(), employs)).rollup(*[getattr(c, dim) for dim in dims])
    want = _leveled(frame(people, companies, staff), dims, values)
    assert _rows(query.to_df()) == _rows(pd.DataFrame(want))


def _ordered(frame):
    """The rows of an answer in their order, NaN read as None."""
    return [tuple(None if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v for v in row)
            for row in frame.astype(object).itertuples(index=False)]


def _sorted(rows, keys, k):
    """`rows` ordered by `keys` ((position, descending), the first the most significant; NULLs last either
    way), the first `k` (all of them where k is None)."""
    for at, descending in reversed(keys):
        present = sorted([r for r in rows if r[at] is not None], key=lambda r: r[at], reverse=descending)
        rows = present + [r for r in rows if r[at] is None]
    return rows if k is None else rows[:k]


ORDERS = {
    # name: (the order or limit over c and h; the items; the rollup's keys; the rows pandas reads; the values;
    # the order of the answer's columns as (position, descending); how many rows are kept)
    "order_by a key, the subtotal last": (
        lambda c, h: agg.order_by(c.cname),
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(h).where(c.head(h))),
        ["cname"], _heads, [_companies, _heads_named], [(0, False)], None),
    "order_by a total descending, then a key": (
        lambda c, h: agg.order_by(agg.desc(agg.count(c.staff)), c.cname),
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(c.staff)),
        ["cname"], _staff, [_companies, _staff_named], [(2, True), (0, False)], None),
    "top by a total, then a key": (
        lambda c, h: agg.top(3, agg.count(c.staff), agg.asc(c.cname)),
        lambda c, h, employs: (c.cname, agg.count(c), agg.count(c.staff)),
        ["cname"], _staff, [_companies, _staff_named], [(2, True), (0, False)], 3),
    "bottom by a total it does not show, then a key": (
        lambda c, h: agg.bottom(2, agg.count(h).where(c.head(h)), c.cname),
        lambda c, h, employs: (c.cname, agg.count(c)),
        ["cname"], _heads, [_companies, _heads_named], [(2, False), (0, False)], 2),
    "limit by two keys and grouping, over two levels": (
        lambda c, h: agg.limit(5, agg.asc(agg.grouping_id(c.sector, c.cname)), agg.asc(c.sector),
                               agg.asc(c.cname)),
        lambda c, h, employs: (c.sector, c.cname, agg.grouping_id(c.sector, c.cname), agg.count(c),
                               agg.count(h).where(employs(c, h))),
        ["sector", "cname"], _staff, [("g", _grouping(0, 1)), _companies, _staff_named],
        [(2, False), (0, False), (1, False)], 5),
    # grouping(...) of keys is a value of the groups: a limit by it orders the groups, over companies alone too.
    "top by grouping_id, then the keys, companies alone": (
        lambda c, h: agg.top(3, agg.grouping_id(c.sector, c.cname), agg.asc(c.sector), agg.asc(c.cname)),
        lambda c, h, employs: (c.sector, c.cname, agg.grouping_id(c.sector, c.cname), agg.count(c)),
        ["sector", "cname"], _companies_alone, [("g", _grouping(0, 1)), _companies],
        [(2, True), (0, False), (1, False)], 3),
    "bottom by a grouping no item shows, then the keys, companies alone": (
        lambda c, h: agg.bottom(4, agg.grouping(c.cname), c.sector, c.cname),
        lambda c, h, employs: (c.sector, c.cname, agg.count(c)),
        ["sector", "cname"], _companies_alone, [_companies, ("g", _grouping(1))],
        [(3, False), (0, False), (1, False)], 4),
}


@pytest.mark.parametrize("case", list(ORDERS))
def test_the_order_and_the_limit_range_over_every_level(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    order, build, dims, frame, values, keys, k = ORDERS[case]
    c, h = Company.ref(), Person.ref()
    query = m.where(order(c, h)).select(*build(c, h, employs)).rollup(*[getattr(c, dim) for dim in dims])
    want = _sorted(_leveled(frame(people, companies, staff), dims, values), keys, k)
    shown = len(build(c, h, employs))
    assert _ordered(query.to_df()) == [row[:shown] for row in want]
