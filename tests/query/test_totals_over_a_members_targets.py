"""A total over all of a query's rows that reads a property of a member's targets, beside a count per group:
``m.where(employs(c, p)).select(p.name, count(c).per(p), sum(c.staff.age))``. ``c.staff.age`` binds the
member's targets, which only the total names: they are the total's own rows, so the count per person counts
the companies employing that person, and the total sums the staff's ages over every (company, person) row.
Answers against hand SQL over the stored tables."""

import math

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
# The model of people, companies and their staff that the totals over an optional variable's members read.
from test_totals_over_members_of_optional_variables import firms  # noqa: F401  (the shared fixture)


TOTALS = {  # name: (the total over c's staff, the same in SQL over the staff's rows `t` through the bridge `s`)
    "sum of the ages": (lambda c: agg.sum(c.staff.age), "sum(t.{age})"),
    "min of the ages": (lambda c: agg.min(c.staff.age), "min(t.{age})"),
    "max of the ages": (lambda c: agg.max(c.staff.age), "max(t.{age})"),
    "count of the staff": (lambda c: agg.count(c.staff), "count(s.target_id)"),
}


def _tables(m, Person, employs):
    return {"person": Person.table_name, "name": Person.properties["name"].column_name,
            "age": Person.properties["age"].column_name, "bridge": employs.bridge_for("Company").table_name}


def _hand_sql(m, Person, employs, total, beside):
    """The answer written by hand: the query's rows are the (company, person) pairs of the bridge."""
    t = _tables(m, Person, employs)
    agg_sql = TOTALS[total][1].format(age=f'"{t["age"]}"')
    members = (f'JOIN "{t["bridge"]}" s ON s.source_id = r.cid '
               f'JOIN "{t["person"]}" t ON t.pid = s.target_id')
    rows = f'WITH r AS (SELECT source_id AS cid, target_id AS pid FROM "{t["bridge"]}") '
    if beside == "a count per person":
        sql = (rows + f'SELECT p."{t["name"]}", count(r.cid), (SELECT {agg_sql} FROM r {members}) '
               f'FROM r JOIN "{t["person"]}" p ON p.pid = r.pid GROUP BY p.pid, p."{t["name"]}"')
    else:  # beside the name alone, the aggregate is taken per person
        sql = (rows + f'SELECT p."{t["name"]}", {agg_sql} FROM r JOIN "{t["person"]}" p ON p.pid = r.pid {members} '
               f'GROUP BY p.pid, p."{t["name"]}"')
    return sorted(tuple(row) for row in m.con.execute(sql).fetchall())


def _answer(frame):
    def plain(v):
        if v is None or (isinstance(v, float) and math.isnan(v)) or v is pd.NA:
            return None
        v = v.item() if hasattr(v, "item") else v
        return int(v) if isinstance(v, float) and v.is_integer() else v
    return sorted(tuple(plain(v) for v in row) for row in frame.itertuples(index=False, name=None))


def _query(m, Person, Company, employs, total, optional, beside):
    p, c = Person.ref(), Company.ref()
    if optional:
        c = c.optional()
    value = TOTALS[total][0](c)
    items = (p.name, agg.count(c).per(p), value) if beside == "a count per person" else (p.name, value)
    return m.where(employs(c, p)).select(*items)


CASES = [(total, optional, "a count per person") for total in TOTALS for optional in (False, True)]
# Beside the name alone, the aggregate is taken per person.
CASES += [(total, False, "the name alone") for total in TOTALS]
CASES += [("count of the staff", True, "the name alone")]


@pytest.mark.parametrize(("total", "optional", "beside"), CASES)
def test_a_total_over_a_members_targets(firms, total, optional, beside):
    m, Person, Company, employs = firms
    query = _query(m, Person, Company, employs, total, optional, beside)
    assert _answer(query.to_df()) == _hand_sql(m, Person, employs, total, beside)


@pytest.mark.parametrize("optional", [False, True])
def test_the_total_and_the_counts_follow_a_write_through_the_connection(firms, optional):
    m, Person, Company, employs = firms
    query = _query(m, Person, Company, employs, "sum of the ages", optional, "a count per person")
    before = _hand_sql(m, Person, employs, "sum of the ages", "a count per person")
    assert _answer(query.to_df()) == before
    t = _tables(m, Person, employs)
    m.con.execute(f'INSERT INTO "{t["bridge"]}" (source_id, target_id) VALUES (4, 6), (1, 3)')
    m.con.execute(f'UPDATE "{t["person"]}" SET "{t["age"]}" = 41 WHERE pid = 4')
    after = _hand_sql(m, Person, employs, "sum of the ages", "a count per person")
    assert after != before and ("fay", 1, after[0][2]) in after  # fay now works at dune
    assert _answer(query.to_df()) == after
