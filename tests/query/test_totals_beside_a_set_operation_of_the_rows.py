"""A total over a set operation (or an embedded query) whose queries read the outer query's variable is a value
of each of that query's rows, and the other totals are taken per value, as when the two are selected side by
side: combined with arithmetic or a comparison, the item answers the same, and is named as any computed item
is, after what the user wrote (no sub-query text). Answers are checked against pandas over the model's tables;
each case is followed by a good statement.
"""

import pytest

from kelvo_duckdb import aggregates as agg, union

PEOPLE = [(1, "a", 30), (2, "b", 40), (3, "c", 50), (4, "d", 40)]
# The people b and d share their value below (45): their ages are totalled together.
ORDERS = [(1, 10.0, 1), (2, 20.0, 1), (3, 45.0, 2), (4, 45.0, 4)]


@pytest.fixture
def shop(shop_of):
    return shop_of(PEOPLE, ORDERS)


def _values_of_each_person(m):
    """pandas: each person's age and the two values read per person, without the compiler: the largest of
    the totals of their orders and their age when over 35 (the set operation), and the number of those."""
    people = m.con.execute("SELECT id, age FROM person").df()
    orders = m.con.execute('SELECT customer_id AS id, total FROM "order"').df()
    values = {}
    for pid, age in zip(people.id, people.age):
        mine = set(orders[orders.id == pid].total) | ({float(age)} if age > 35 else set())
        values[pid] = (max(mine) if mine else None, len(mine))
    people["top"] = people.id.map(lambda pid: values[pid][0])
    people["n"] = people.id.map(lambda pid: values[pid][1])
    people["spent"] = people.id.map(lambda pid: orders[orders.id == pid].total.max())
    return people


def _per(people, key, combine):
    """The item per group of the people sharing the value ``key`` (nothing combined with no value)."""
    groups = people.groupby(key, dropna=False).age.sum()
    return _in_order(round(float(combine(total, value)), 6) if value == value else None
                     for value, total in groups.items())


def _in_order(values):
    return sorted(values, key=lambda v: (v is None, v))


def _answered(frame):
    return _in_order(None if v != v else round(float(v), 6) for v in frame.iloc[:, 0])


def _set_operation(m, p, o):
    return union(m.where(o.customer == p).select(o.total), m.where(p.age > 35).select(p.age))


# (the item over the set operation u of each person p, its name, the answer per group from pandas)
COMBINED = {
    "a sum plus the total": (lambda s, u: s + agg.max(u[0]), "(sum(p.age) + max(Order.total))",
                             lambda ppl: _per(ppl, "top", lambda t, v: t + v)),
    "a sum minus the total": (lambda s, u: s - agg.max(u[0]), "(sum(p.age) - max(Order.total))",
                              lambda ppl: _per(ppl, "top", lambda t, v: t - v)),
    "the total times a sum": (lambda s, u: agg.max(u[0]) * s, "(max(Order.total) * sum(p.age))",
                              lambda ppl: _per(ppl, "top", lambda t, v: t * v)),
    "a sum over the total": (lambda s, u: s / agg.max(u[0]), "(sum(p.age) / max(Order.total))",
                             lambda ppl: _per(ppl, "top", lambda t, v: t / v)),
    "a sum compared with the total": (lambda s, u: s > agg.max(u[0]), "(sum(p.age) > max(Order.total))",
                                      lambda ppl: _per(ppl, "top", lambda t, v: t > v)),
    "a sum plus the count of the rows": (lambda s, u: s + agg.count(u), "(sum(p.age) + count(Order.total))",
                                         lambda ppl: _per(ppl, "n", lambda t, v: t + v)),
}


@pytest.mark.parametrize("item, name, expected", COMBINED.values(), ids=COMBINED.keys())
def test_a_total_of_the_rows_combined_with_a_total_over_a_set_operation_of_each_row(shop, item, name, expected,
                                                                                     next_statement_answers):
    m, Person, Order = shop
    p, o = Person.ref("p"), Order.ref("o")
    got = m.select(item(agg.sum(p.age), _set_operation(m, p, o))).to_df()
    assert list(got.columns) == [name]
    assert "__sub" not in got.columns[0]
    assert _answered(got) == expected(_values_of_each_person(m))
    next_statement_answers(m, Person)


def test_side_by_side_and_combined_are_the_same_groups(shop):
    m, Person, Order = shop
    p, o = Person.ref("p"), Order.ref("o")
    u = _set_operation(m, p, o)
    apart = m.select(agg.sum(p.age), agg.max(u[0])).to_df()
    together = m.select(agg.sum(p.age) + agg.max(u[0])).to_df()
    assert sorted(apart.iloc[:, 0] + apart.iloc[:, 1]) == sorted(together.iloc[:, 0])


def test_a_condition_comparing_a_sum_with_the_total_keeps_the_groups(shop):
    m, Person, Order = shop
    p, o = Person.ref("p"), Order.ref("o")
    u = _set_operation(m, p, o)
    got = m.where(agg.sum(p.age) > agg.max(u[0])).select(agg.sum(p.age), agg.max(u[0])).to_df()
    people = _values_of_each_person(m)
    groups = people.groupby("top").age.sum()
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(
        (float(total), float(top)) for top, total in groups.items() if total > top)


def test_an_embedded_query_of_each_row_combined_with_a_sum(shop, next_statement_answers):
    m, Person, Order = shop
    p, o = Person.ref("p"), Order.ref("o")
    got = m.select(agg.sum(p.age) + agg.max(m.where(o.customer == p).select(o.total))).to_df()
    assert list(got.columns) == ["(sum(p.age) + max(Order.total))"]
    # c has no orders: the sum of its group plus nothing is nothing.
    assert _answered(got) == _per(_values_of_each_person(m), "spent", lambda t, v: t + v)
    next_statement_answers(m, Person)


