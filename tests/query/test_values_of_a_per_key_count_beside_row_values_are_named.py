"""A value of a count per keys of its own beside a value of the rows (``count(p).per(c)`` beside ``p.age``, a
sub-query of its own per row) is named as the database names the same value where the count is over the
query's own groups, in one statement (``select(c.cname, clip(count(p), 0, 2))``): the count by its own name,
whatever shape the database writes around it (clip()'s CASE, a cast, conditions joined, a negative constant, a
window). The frame, and the statement ``to_sql()`` shows run on ``m.con``, carry that name; the rows are checked
against pandas over the loaded facts.
"""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as kmath
from kelvo_duckdb.std import numbers
from test_items_named_alike import firms  # noqa: F401
from test_windows_beside_aggregates import _per_age, _rows

SHAPES = {
    # name: (a value of the count n; that value of each row of pandas' frame g, of columns n, cname, age)
    "twice it": (lambda n: n * 2, lambda g: g.n * 2),
    "clip(), a CASE": (lambda n: kmath.clip(n, 0, 2), lambda g: g.n.clip(0, 2)),
    "a cast": (lambda n: numbers.cast(n, "DOUBLE"), lambda g: g.n.astype(float)),
    "conditions joined": (lambda n: (n > 1) & (n < 3), lambda g: (g.n > 1) & (g.n < 3)),
    "a negative constant": (lambda n: n * -2, lambda g: g.n * -2),
    "a window ranking it": (
        lambda n: agg.dense_rank(agg.desc(n)), lambda g: g.n.rank(method="dense", ascending=False).astype(int)),
    "a window's total of it": (lambda n: agg.max_over(n), lambda g: g.n.max()),
}

ROADS = {
    # name: (the variables c and p, the condition relating them)
    "named variables, the relationship called": (
        lambda Person, Company: (Company.ref("c"), Person.ref("p")), lambda c, p, employs: employs(c, p)),
    "unnamed variables, the role compared": (
        lambda Person, Company: (Company.ref(), Person.ref()), lambda c, p, employs: c.staff == p),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_value_of_a_per_key_count_is_named_as_over_the_querys_groups(firms, shape, road):
    m, Person, Company, employs = firms
    value, of_rows = SHAPES[shape]
    variables, related = ROADS[road]
    c, p = variables(Person, Company)
    # The same value where the count is over the query's own groups: one statement, named by the database (its
    # statement by the variables' aliases, the frame by their concepts where the variables are unnamed).
    one = m.where(related(c, p, employs)).select(c.cname, value(agg.count(p)))
    name, stated = one.to_df().columns[1], m.con.execute(one.to_sql()).description[1][0]
    assert "SELECT" not in stated and "__sovra" not in stated, stated
    query = m.where(related(c, p, employs)).select(c.cname, p.age, value(agg.count(p).per(c)))
    frame = query.to_df()
    assert list(frame.columns) == ["cname", "age", name]
    assert _rows(frame) == _rows(_per_age(value=of_rows)()[["cname", "age", "w"]])
    assert [column[0] for column in m.con.execute(query.to_sql()).description] == ["cname", "age", stated]
