"""A window beside aggregates in one ``select()`` is taken over the groups, as SQL takes it after GROUP BY: it
ranks, totals or offsets the groups by what they hold, their keys (an item of ``select()``, a ``.per(...)``
key, a stored member of a company grouped per company) and their aggregates. Such answers are checked against
pandas over the loaded facts. A window reading a value of the rows that the groups do not hold (a person's
age beside a count per company) has no value per group: it is refused with an error naming ``select()`` and
what to write instead, never the database's binder error, and the model answers the next query.
"""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg

from test_items_named_alike import answer, firms, frames  # noqa: F401


def groups():
    """Per company with staff: (cname, founded, staff, their ages' sum), over the pairs employs(c, p)."""
    people, companies, staff = frames()
    rows = staff.merge(people, on="pid").merge(companies, on="cid")
    out = rows.groupby(["cid", "cname", "founded"]).agg(n=("pid", "size"), ages=("age", "sum")).reset_index()
    return out


def _ranked(column, ascending, by=None):
    def rows():
        g = groups()
        ranks = (g.groupby(by)[column] if by else g[column]).rank(method="min", ascending=ascending).astype(int)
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
