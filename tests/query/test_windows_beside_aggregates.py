"""A window beside aggregates in one ``select()`` is taken over the groups, as SQL takes it after GROUP BY: it
ranks, totals or offsets the groups by what they hold, their keys (an item of ``select()``, a ``.per(...)``
key, a stored member of a company grouped per company, its head among them) and their aggregates. Such
answers are checked against pandas over the loaded facts. A value of the rows selected beside a count per
company groups the query too (one row per company and age, each with its company's count), and a window
beside them is taken over those groups. A window reading a value of the rows that the groups do not hold (a
person's age beside a count per company alone) has no value per group: it is refused with an error naming
``select()`` (``where()`` for a condition) and what to write instead, never the database's binder error, and
the model answers the next query.
"""

import math

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

from test_items_named_alike import answer, firms, frames  # noqa: F401


def groups(companies=None):
    """Per company with staff: (cname, founded, head, staff, their ages' sum), over the pairs employs(c, p);
    `companies` in place of the loaded ones."""
    people, loaded, staff = frames()
    companies = loaded if companies is None else companies
    rows = staff.merge(people, on="pid").merge(companies, on="cid")
    out = rows.groupby(["cid", "cname", "founded", "head"], dropna=False).agg(n=("pid", "size"), ages=("age", "sum"))
    return out.reset_index()


def _ranked(column, ascending, by=None):
    def rows(companies=None):
        g = groups(companies)
        values = g.groupby(by, dropna=False)[column] if by else g[column]
        ranks = values.rank(method="min", ascending=ascending, na_option="bottom").astype(int)
        return g.assign(r=ranks)
    return rows


ANSWERED = [
    # (query over c, p under employs(c, p), its rows from pandas)
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.rank(agg.desc(c.cname))),
                 lambda: _ranked("cname", False)()[["cname", "n", "r"]], id="rank-by-a-key"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.rank(agg.desc(agg.count(p).per(c)))),
                 lambda: _ranked("n", False)()[["cname", "n", "r"]], id="rank-by-the-aggregate"),
    pytest.param(lambda c, p: (c.cname, agg.sum(p.age).per(c), agg.rank(agg.desc(agg.sum(p.age).per(c))).per(c.founded)),
                 lambda: _ranked("ages", False, by="founded")()[["cname", "ages", "r"]],
                 id="rank-by-the-aggregate-per-a-member-not-selected"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.rank(agg.asc(c.founded))),
                 lambda: _ranked("founded", True)()[["cname", "n", "r"]], id="rank-by-a-member-not-selected"),
    pytest.param(lambda c, p: (c.cname, agg.sum(p.age).per(c), agg.sum_over(agg.sum(p.age).per(c))),
                 lambda: groups().assign(t=lambda g: g.ages.sum())[["cname", "ages", "t"]], id="total-of-the-aggregates"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.max_over(c.founded)),
                 lambda: groups().assign(t=lambda g: g.founded.max())[["cname", "n", "t"]],
                 id="broadcast-of-a-member-not-selected"),
    pytest.param(lambda c, p: (c.cname, agg.count(p), agg.lag(c.cname, c.cname)),
                 lambda: groups().sort_values("cname").assign(prev=lambda g: g.cname.shift(1))[["cname", "n", "prev"]],
                 id="offset-over-groups-of-an-item"),
    pytest.param(lambda c, p: (agg.count(p), agg.count_over()),
                 lambda: pd.DataFrame({"n": [int(groups().n.sum())], "k": [1]}), id="one-group"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.rank(agg.asc(c.head))),
                 lambda: _ranked("head", True)()[["cname", "n", "r"]], id="rank-by-a-link-not-selected"),
]


@pytest.mark.parametrize(("items", "rows"), ANSWERED)
def test_a_window_beside_aggregates_is_taken_over_the_groups(firms, items, rows):
    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    df = m.where(employs(c, p)).select(*items(c, p)).to_df()
    assert answer(df) == answer(rows())


REFUSED = [
    # (the window's items over c, p under employs(c, p), what the error says it reads)
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.rank(agg.desc(p.age))), r"rank\(\.\.\.\)", "Person.age",
                 id="rank-by-a-value-of-the-rows"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.rank(agg.desc(p.age)).per(c)), r"rank\(\.\.\.\)",
                 "Person.age", id="the-same-per-a-key"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.sum_over(p.age).per(c)), r"sum_over\(\.\.\.\)",
                 "Person.age", id="broadcast-of-a-value-of-the-rows"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.cumsum_asc(p.age, c.cname)), r"cumsum_asc\(\.\.\.\)",
                 "Person.age", id="running-total-of-a-value-of-the-rows"),
    pytest.param(lambda c, p: (c.cname, agg.count(p).per(c), agg.first_value(p.name, agg.asc(p.age))),
                 r"first_value\(\.\.\.\)", "Person.name", id="first-value-of-the-rows"),
    pytest.param(lambda c, p: (agg.count(p), agg.rank(agg.desc(p.age))), r"rank\(\.\.\.\)", "Person.age",
                 id="beside-a-total-of-all-rows"),
    pytest.param(lambda c, p: (c.cname, p.age, agg.count(p).per(c), agg.rank(agg.desc(p.name))), r"rank\(\.\.\.\)",
                 "Person.name", id="beside-a-value-of-the-rows-grouping-another"),
]


@pytest.mark.parametrize("road", ["to_df", "to_sql"])
@pytest.mark.parametrize(("items", "window", "read"), REFUSED)
def test_a_window_reading_values_the_groups_do_not_hold_is_refused(firms, items, window, read, road):
    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    refused = (r"select\(\): the window " + window + r" beside aggregates is taken over the groups, and it reads "
               + read.replace(".", r"\.") + r", which has no one value per group .*Give the window values of the groups")
    with pytest.raises(duckdb.InvalidInputException, match=refused):
        getattr(m.where(employs(c, p)).select(*items(c, p)), road)()
    # The model answers the next query.
    df = m.where(employs(c, p)).select(c.cname, agg.count(p).per(c)).to_df()
    assert answer(df) == answer(groups()[["cname", "n"]])


def _every(rows):
    return rows.index == rows.index


def pairs(keep=_every, companies=None):
    """The rows of employs(c, p) that `keep` keeps: each company with each person it employs, and the company's
    count of them; `companies` in place of the loaded ones."""
    people, loaded, staff = frames()
    companies = loaded if companies is None else companies
    rows = staff.merge(people, on="pid").merge(companies, on="cid")
    rows = rows[keep(rows)]
    return rows.assign(n=rows.groupby("cid")["pid"].transform("size"))


def _per_age(column=None, ascending=True, by=None, value=None):
    """One row per company and age of its staff (cname, age, n, w): `w` the rank of `column` over those rows
    (within `by`), or `value` of them."""
    def rows(keep=_every, companies=None):
        g = pairs(keep, companies).groupby(["cid", "cname", "head", "age"], dropna=False).agg(n=("n", "first"))
        g = g.reset_index()
        if value is not None:
            w = value(g)
        else:
            values = g.groupby(by, dropna=False)[column] if by else g[column]
            w = values.rank(method="min", ascending=ascending, na_option="bottom").astype(int)
        return g.assign(w=w)[["cname", "age", "n", "w"]]
    return rows


def _rows(frame):
    """The rows of a frame, a missing value read as None and a whole number as an int, in one order."""
    def plain(v):
        v = None if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v
        v = v.item() if hasattr(v, "item") else v
        return int(v) if isinstance(v, float) and v.is_integer() else v
    return sorted((tuple(plain(v) for v in row) for row in frame.itertuples(index=False, name=None)), key=repr)


def _lag_of_age(g):
    """The age of the row before, the rows ordered by company name and age (a missing age last)."""
    ordered = g.sort_values(["cname", "age"], na_position="last")
    return ordered["age"].shift(1).reindex(g.index)


ROW_GROUPS = [
    # (items over c, p, beside a person's age and the company's count of its staff; the rows from pandas)
    pytest.param(lambda c, p: (c.cname, p.age, agg.count(p).per(c), agg.rank(agg.desc(c.cname))),
                 _per_age("cname", False), id="rank-by-the-company"),
    pytest.param(lambda c, p: (c.cname, p.age, agg.count(p).per(c), agg.dense_rank(agg.desc(agg.count(p).per(c)))),
                 _per_age(value=lambda g: g.n.rank(method="dense", ascending=False).astype(int)),
                 id="dense-rank-by-the-count"),
    pytest.param(lambda c, p: (c.cname, p.age, agg.count(p).per(c), agg.rank(agg.desc(p.age)).per(c)),
                 _per_age("age", False, by="cid"), id="rank-by-the-value-per-company"),
    pytest.param(lambda c, p: (c.cname, p.age, agg.count(p).per(c), agg.max_over(agg.count(p).per(c))),
                 _per_age(value=lambda g: g.n.max()), id="greatest-count"),
    pytest.param(lambda c, p: (c.cname, p.age, agg.count(p).per(c), agg.lag(p.age, c.cname, p.age)),
                 _per_age(value=_lag_of_age), id="offset-by-the-values"),
    pytest.param(lambda c, p: (c.cname, p.age, agg.count(p).per(c), agg.rank(agg.desc(c.cname)) + p.age),
                 _per_age(value=lambda g: g.cname.rank(method="min", ascending=False) + g.age), id="a-rank-plus-the-value"),
    pytest.param(lambda c, p: (distinct(c.cname, p.age), agg.count(p).per(c), agg.rank(agg.desc(c.cname))),
                 _per_age("cname", False), id="distinct"),
]


RELATED = {
    "the relationship called": lambda c, p, employs: employs(c, p),
    "the role compared": lambda c, p, employs: c.staff == p,
}


@pytest.mark.parametrize("related", list(RELATED))
@pytest.mark.parametrize(("items", "rows"), ROW_GROUPS)
def test_a_window_beside_a_per_key_count_and_a_value_of_the_rows_is_taken_over_their_groups(
        firms, items, rows, related):
    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    df = m.where(RELATED[related](c, p, employs)).select(*items(c, p)).to_df()
    assert _rows(df) == _rows(rows())


@pytest.mark.parametrize(("items", "rows"), [case for case in ROW_GROUPS if case.id != "distinct"])
def test_a_rule_states_what_the_query_with_the_window_selects(firms, items, rows):
    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    ranked = m.Relationship(f"{Company} at {Integer:age} has {Integer:n} ranked {Integer:w}")
    # The items but the company's name are the places after the company.
    m.where(employs(c, p), p.age > 0).define(ranked(c, *items(c, p)[1:]))
    age, n, w = Integer.ref(), Integer.ref(), Integer.ref()
    df = m.where(ranked(c, age, n, w)).select(c.cname, age, n, w).to_df()
    assert _rows(df) == _rows(rows(lambda rows: rows.age > 0).dropna(subset=["w"]))  # no fact of a missing value


def test_the_groups_of_a_value_of_the_rows_keep_the_querys_filter(firms):
    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    df = m.where(employs(c, p), p.age > 30).select(c.cname, p.age, agg.count(p).per(c), agg.rank(agg.desc(c.cname)))
    assert _rows(df.to_df()) == _rows(_per_age("cname", False)(lambda rows: rows.age > 30))


PER_HEAD = [
    # (the query over c, p, employs; its rows from pandas over the companies' rows of employs(c, p))
    pytest.param(lambda m, c, p, employs: m.where(employs(c, p)).select(
                     c.cname, agg.sum(p.age).per(c), agg.rank(agg.desc(agg.sum(p.age).per(c))).per(c.head)),
                 lambda companies: _ranked("ages", False, by="head")(companies)[["cname", "ages", "r"]],
                 id="rank-of-the-groups"),
    pytest.param(lambda m, c, p, employs: m.where(employs(c, p)).select(
                     c.cname, p.age, agg.count(p).per(c), agg.rank(agg.desc(p.age)).per(c.head)),
                 lambda companies: _per_age("age", False, by="head")(companies=companies),
                 id="rank-of-a-value-of-the-rows"),
    pytest.param(lambda m, c, p, employs: m.where(
                     employs(c, p), agg.rank(agg.desc(agg.sum(p.age).per(c))).per(c.head) == 1).select(
                     c.cname, agg.sum(p.age).per(c)),
                 lambda companies: (lambda g: g[g.r == 1][["cname", "ages"]])(
                     _ranked("ages", False, by="head")(companies)),
                 id="a-condition-ranking-the-groups"),
]


@pytest.mark.parametrize(("query", "rows"), PER_HEAD)
def test_a_window_per_the_head_of_the_grouped_companies_follows_a_write(firms, query, rows):
    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    companies = frames()[1]
    assert _rows(query(m, c, p, employs).to_df()) == _rows(rows(companies))
    # crux is headed by acme's head too: the two companies are one partition.
    m.con.execute("UPDATE company SET head_id = 2 WHERE cid = 3")
    companies.loc[companies.cid == 3, "head"] = 2
    assert _rows(query(m, c, p, employs).to_df()) == _rows(rows(companies))


WINDOWS_IN_OTHER_PLACES = [
    # (the query over c, p, employs; the start of the error)
    pytest.param(lambda m, c, p, employs: m.where(
                     employs(c, p), agg.rank(agg.desc(agg.count(p).per(c))).per(p.name) == 1).select(
                     c.cname, agg.count(p).per(c)),
                 r"where\(\): the window rank\(\.\.\.\) beside aggregates in select\(\) is taken over the groups, "
                 r"and it reads Person\.name, which has no one value per group", id="a-condition-reading-a-value-of-the-rows"),
    pytest.param(lambda m, c, p, employs: m.where(employs(c, p)).select(
                     c.cname, agg.count(p), agg.rank(agg.desc(c.cname)) + p.age),
                 r"select\(\): an item beside aggregates reads the window rank\(\.\.\.\) and values of the rows "
                 r"together: .* Select the window and those values as items of their own", id="a-grouping-item-holding-a-window"),
]


@pytest.mark.parametrize("road", ["to_df", "to_sql"])
@pytest.mark.parametrize(("query", "refused"), WINDOWS_IN_OTHER_PLACES)
def test_a_window_that_the_groups_cannot_answer_is_refused_wherever_it_stands(firms, query, refused, road):
    m, Person, Company, employs = firms
    c, p = Company.ref(), Person.ref()
    with pytest.raises(duckdb.InvalidInputException, match=refused):
        getattr(query(m, c, p, employs), road)()
    df = m.where(employs(c, p)).select(c.cname, agg.count(p).per(c)).to_df()
    assert answer(df) == answer(groups()[["cname", "n"]])
