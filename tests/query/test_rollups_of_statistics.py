"""Rollups of the statistical aggregates: entropy, standard deviations, variances, distinct counts.

Each of these aggregates stands among a rollup's aggregates as a count or a sum does: over a path only it
reads (``entropy(c.staff.age)``) every company keeps its row, with the aggregate over no rows where it
employs nobody, and the subtotals and the grand total range over every company's staff; beside a count of
the companies themselves (``count(c)``) the companies are counted once each, not once per person employed.
Answers against pandas over the facts.
"""

import math

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

PEOPLE = pd.DataFrame({"pid": [1, 2, 3, 4, 5], "name": ["ann", "bob", "cy", "dee", "eve"],
                       "age": [30, 40, 40, 20, 35]})
COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4], "cname": ["acme", "bolt", "crux", "dune"],
                          "sector": ["x", "x", "y", "y"]})
STAFF = pd.DataFrame({"cid": [1, 1, 1, 2, 3], "pid": [1, 2, 3, 4, 5]})  # dune employs nobody


def _entropy(values):
    counts = values.dropna().value_counts()
    total = counts.sum()
    return float(-sum((n / total) * math.log2(n / total) for n in counts)) if total else 0.0


STATISTICS = {
    # name: (the aggregate, by pandas over a group's ages; NaN where it has none)
    "entropy": (agg.entropy, _entropy),
    "stddev_samp": (agg.stddev_samp, lambda ages: ages.std(ddof=1)),
    "stddev_pop": (agg.stddev_pop, lambda ages: ages.std(ddof=0)),
    "var_samp": (agg.var_samp, lambda ages: ages.var(ddof=1)),
    "var_pop": (agg.var_pop, lambda ages: ages.var(ddof=0)),
    "approx_count_distinct": (agg.approx_count_distinct, lambda ages: int(ages.nunique())),
}


@pytest.fixture(scope="module")
def firms(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("rollups_of_statistics")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} in sector {String:sector}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    m.define(*[Person.new(pid=int(r.pid), name=r.name, age=int(r.age)) for r in PEOPLE.itertuples()])
    m.define(*[Company.new(cid=int(r.cid), cname=r.cname, sector=r.sector) for r in COMPANIES.itertuples()])
    m.define(*[employs(Company.lookup(cid=int(r.cid)), Person.lookup(pid=int(r.pid))) for r in STAFF.itertuples()])
    return m, Company


def _value(v):
    if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
        return None
    return round(float(v), 9) if isinstance(v, float) else v


def _rows(frame):
    rows = [tuple(_value(v) for v in row) for row in frame.astype(object).itertuples(index=False)]
    return sorted(rows, key=repr)


def _staffed():
    """Each company with each person it employs (one row of none for a company that employs nobody)."""
    return COMPANIES.merge(STAFF.merge(PEOPLE, on="pid"), on="cid", how="left")


def _rollup(dims, value):
    """The rows of a rollup over `dims`: each group of each prefix of the dims, the rest none, then `value` of the
    group's companies and their staff."""
    frame, rows = _staffed(), []
    for i in range(len(dims), -1, -1):
        groups = frame.groupby(dims[:i], sort=False) if i else [((), frame)]
        for key, part in groups:
            key = key if isinstance(key, tuple) else (key,)
            rows.append((*key, *[None] * (len(dims) - i), *value(part)))
    return rows


SHAPES = {
    # name: (the query over c with the aggregate f; by pandas with the statistic s)
    "of a path per company": (
        lambda m, c, f: m.select(c.cname, f(c.staff.age)).rollup(c.cname),
        lambda s: _rollup(["cname"], lambda part: [s(part["age"])])),
    "of a path per sector and company": (
        lambda m, c, f: m.select(c.sector, c.cname, f(c.staff.age)).rollup(c.sector, c.cname),
        lambda s: _rollup(["sector", "cname"], lambda part: [s(part["age"])])),
    "beside a count of the companies": (
        lambda m, c, f: m.select(c.sector, agg.count(c).alias("firms"), f(c.staff.age)).rollup(c.sector),
        lambda s: _rollup(["sector"], lambda part: [int(part["cid"].nunique()), s(part["age"])])),
    "beside a count of the staff": (
        lambda m, c, f: m.select(c.sector, agg.count(c.staff).alias("staff"), f(c.staff.age)).rollup(c.sector),
        lambda s: _rollup(["sector"], lambda part: [int(part["pid"].count()), s(part["age"])])),
}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("statistic", list(STATISTICS))
def test_a_rollup_of_a_statistic_ranges_over_each_group_once(firms, statistic, shape):
    m, Company = firms
    aggregate, by_pandas = STATISTICS[statistic]
    build, expected = SHAPES[shape]
    df = build(m, Company.ref(), aggregate).to_df()
    assert _rows(df) == _rows(pd.DataFrame(expected(by_pandas)))
