"""Groups whose aggregated rows are none: they keep their rows, with the aggregate over no rows.

A per-key aggregate over a variable that only it names, related to its key by its own filters
(``count(h).where(c.head(h)).per(c)``, the comparison ``c.head == h``), counts each company's heads; when no
person is stored at all, or no company has a head, each company still has its row, with a count of 0, as
``count(c.head).per(c)`` gives it. A rollup's aggregate of a path only it reads (``count(c.head.name)``,
``count(c.staff.name)``) counts each company's own targets, 0 for a company reaching none, and its subtotals and
grand total count every company's: the rows of pandas' groupby over the companies left-joined to what they
reach. Answers against pandas over the facts.
"""

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from firms_and_heads import FACTS, firms_model, heads as _heads, rows as _rows, staff_rows as _staff

NAME = "groups_of_aggregates_over_rows_reaching_nothing"


@pytest.fixture(params=list(FACTS))
def firms(request, sovra_extension_path):
    people, companies, staff = FACTS[request.param]
    return (*firms_model(NAME, people, companies, staff), people, companies, staff)


def _per_company(frame, value):
    return [(cname, value(rows)) for (_, cname), rows in frame.groupby(["cid", "cname"], sort=False)]


def _heads_counted(people, companies, staff):
    return _per_company(_heads(people, companies), lambda rows: int(rows["hname"].count()))


LONE = {
    # name: (the query over c, h and employs; by pandas over people, companies, staff)
    "a count by the call": (
        lambda m, c, h, employs: m.select(c.cname, agg.count(h).where(c.head(h)).per(c)), _heads_counted),
    "a count by the comparison": (
        lambda m, c, h, employs: m.select(c.cname, agg.count(h).where(c.head == h).per(c)), _heads_counted),
    "a count of the member": (
        lambda m, c, h, employs: m.select(c.cname, agg.count(c.head).per(c)), _heads_counted),
    "a count by the call, without per()": (
        lambda m, c, h, employs: m.select(c.cname, agg.count(h).where(c.head(h))), _heads_counted),
    "a sum of ages by the call": (
        lambda m, c, h, employs: m.select(c.cname, agg.sum(h.age).where(c.head(h)).per(c)),
        lambda p, co, s: _per_company(_heads(p, co), lambda rows: rows["hage"].sum(min_count=1))),
    "a sum of ages by the comparison": (
        lambda m, c, h, employs: m.select(c.cname, agg.sum(h.age).where(c.head == h).per(c)),
        lambda p, co, s: _per_company(_heads(p, co), lambda rows: rows["hage"].sum(min_count=1))),
    "a count of everyone per company named acme": (
        lambda m, c, h, employs: m.select(c.cname, agg.count(h).where(c.cname == "acme").per(c)),
        lambda p, co, s: [(n, len(p) if n == "acme" else 0) for n in co.cname]),
    "a count of the staff by the call": (
        lambda m, c, h, employs: m.select(c.cname, agg.count(h.name).where(employs(c, h)).per(c)),
        lambda p, co, s: _per_company(_staff(p, co, s), lambda rows: int(rows["name"].count()))),
}


@pytest.mark.parametrize("case", list(LONE))
def test_an_aggregate_over_a_variable_only_it_names_keeps_every_group(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    build, expected = LONE[case]
    df = build(m, Company.ref(), Person.ref(), employs).to_df()
    assert _rows(df) == _rows(pd.DataFrame(expected(people, companies, staff)))


def _rollup(frame, dims, value):
    """The rows of a rollup over `dims` of `frame`: each group of each prefix of the dims, the rest none."""
    rows = []
    for i in range(len(dims), -1, -1):
        groups = frame.groupby(dims[:i], sort=False, dropna=False) if i else [((), frame)]
        for key, part in groups:
            key = key if isinstance(key, tuple) else (key,)
            rows.append((*key, *[None] * (len(dims) - i), value(part)))
    return rows


ROLLUPS = {
    # name: (the query over c; by pandas over people, companies, staff)
    "a count of the head's name": (
        lambda m, c: m.select(c.cname, agg.count(c.head.name)).rollup(c.cname),
        lambda p, co, s: _rollup(_heads(p, co), ["cname"], lambda rows: int(rows["hname"].count()))),
    "a sum of the head's age": (
        lambda m, c: m.select(c.cname, agg.sum(c.head.age)).rollup(c.cname),
        lambda p, co, s: _rollup(_heads(p, co), ["cname"], lambda rows: rows["hage"].sum(min_count=1))),
    "two dims": (
        lambda m, c: m.select(c.sector, c.cname, agg.count(c.head.name)).rollup(c.sector, c.cname),
        lambda p, co, s: _rollup(_heads(p, co), ["sector", "cname"], lambda rows: int(rows["hname"].count()))),
    "two dims, a sum": (
        lambda m, c: m.select(c.sector, c.cname, agg.sum(c.head.age)).rollup(c.sector, c.cname),
        lambda p, co, s: _rollup(_heads(p, co), ["sector", "cname"], lambda rows: rows["hage"].sum(min_count=1))),
    "a count of the head's name under a filter of its own": (
        lambda m, c: m.select(c.cname, agg.count(c.head.name).where(c.head.age > 35)).rollup(c.cname),
        lambda p, co, s: _rollup(_heads(p, co), ["cname"], lambda rows: int((rows["hage"] > 35).sum()))),
    "a count and a sum of the head": (
        lambda m, c: m.select(c.cname, agg.count(c.head.name), agg.sum(c.head.age)).rollup(c.cname),
        lambda p, co, s: [(*a, b[-1]) for a, b in zip(
            _rollup(_heads(p, co), ["cname"], lambda rows: int(rows["hname"].count())),
            _rollup(_heads(p, co), ["cname"], lambda rows: rows["hage"].sum(min_count=1)))]),
    "a count of the staff's names": (
        lambda m, c: m.select(c.cname, agg.count(c.staff.name)).rollup(c.cname),
        lambda p, co, s: _rollup(_staff(p, co, s), ["cname"], lambda rows: int(rows["name"].count()))),
    "a sum of the staff's ages per sector": (
        lambda m, c: m.select(c.sector, agg.sum(c.staff.age)).rollup(c.sector),
        lambda p, co, s: _rollup(_staff(p, co, s), ["sector"], lambda rows: rows["age"].sum(min_count=1))),
}


@pytest.mark.parametrize("case", list(ROLLUPS))
def test_a_rollup_of_a_path_only_its_aggregates_read_keeps_every_group(firms, case):
    m, Company, Person, employs, people, companies, staff = firms
    build, expected = ROLLUPS[case]
    df = build(m, Company.ref()).to_df()
    assert _rows(df) == _rows(pd.DataFrame(expected(people, companies, staff)))


def test_the_counts_follow_a_write():
    people, companies, staff = FACTS["no person at all"]
    m, Company, Person, employs = firms_model(NAME, people, companies, staff)
    c, h = Company.ref(), Person.ref()
    lone = m.select(c.cname, agg.count(h).where(c.head(h)).per(c))
    x = Company.ref()
    rolled = m.select(x.cname, agg.count(x.head.name)).rollup(x.cname)
    assert _rows(lone.to_df()) == [("acme", 0), ("bolt", 0), ("crux", 0), ("dune", 0)]
    assert _rows(rolled.to_df()) == sorted([("acme", 0), ("bolt", 0), ("crux", 0), ("dune", 0), (None, 0)], key=repr)
    # The first person is stored, and heads bolt.
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'ann', 30)")
    m.con.execute("UPDATE company SET head_id = 1 WHERE cid = 2")
    assert _rows(lone.to_df()) == [("acme", 0), ("bolt", 1), ("crux", 0), ("dune", 0)]
    assert _rows(rolled.to_df()) == sorted([("acme", 0), ("bolt", 1), ("crux", 0), ("dune", 0), (None, 1)], key=repr)
