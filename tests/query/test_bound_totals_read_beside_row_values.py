"""A value variable bound to a total (``n == count(o)``) is that total of the query's groups wherever the query
reads it: in an arm of ``|`` beside a value of the row (``(n > 2) | (p.age > 45)``), in both arms, under ``~``
or not_(...), in arithmetic and comparisons with the row's values, in where() and in select(). The groups are
the items' (each person, as ``select(p.id, n)`` says), as they are for ``n > 2`` alone; never one total over
every row. The query and a rule with the same body answer as pandas does, again after a write through the
connection. A condition whose row value the groups do not hold is refused, naming where().

A total per keys of its own (``count(o).per(p)``) read in an arm stays a value of each row, over the rows that
share its keys: the query keeps each order's row with its customer's count."""

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, not_
from kelvo_duckdb.std import aggregates as agg

PEOPLE = [(1, "a", 30), (2, "b", 40), (3, "c", 50), (4, "d", 60), (5, "e", 25)]
# Person 1 has three orders, 2 one, 3 two, 4 one and 5 none.
ORDERS = [(1, 10.0, 1), (2, 20.0, 1), (3, 5.0, 1), (4, 50.0, 2), (5, 1.0, 3), (6, 2.0, 3), (7, 7.0, 4)]


def _frames(people, orders):
    return (pd.DataFrame(people, columns=["id", "name", "age"]),
            pd.DataFrame(orders, columns=["no", "total", "customer"]))


def _groups(people, orders):
    """Each person with orders: id, age, n (how many orders) and x (their total), by pandas."""
    persons, placed = _frames(people, orders)
    rows = placed.merge(persons, left_on="customer", right_on="id")
    return rows.groupby(["id", "age"]).agg(n=("no", "size"), x=("total", "sum")).reset_index()


# name: (the conditions over p, o and the value variables n (bound to a count) and x (to a sum), the variable
# selected beside p.id, which groups pass, over the frame of _groups)
CASES = {
    "a count in an arm beside the row's age": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), (n > 2) | (p.age > 45)],
        "n", lambda g: (g.n > 2) | (g.age > 45)),
    "the count on the left, the row's arm first": (
        lambda p, o, n, x: [o.customer == p, agg.count(o) == n, (p.age > 55) | (n == 2)],
        "n", lambda g: (g.age > 55) | (g.n == 2)),
    "the member by its call": (
        lambda p, o, n, x: [o.customer(p), n == agg.count(o), (n > 2) | (p.age > 45)],
        "n", lambda g: (g.n > 2) | (g.age > 45)),
    "a sum in an arm": (
        lambda p, o, n, x: [o.customer == p, x == agg.sum(o.total), (x > 30) | (p.age > 55)],
        "x", lambda g: (g.x > 30) | (g.age > 55)),
    "both arms read the count": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), (n > 2) | (n == 1)],
        "n", lambda g: (g.n > 2) | (g.n == 1)),
    "a count and a sum, one in each arm": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), x == agg.sum(o.total), (n > 2) | (x > 40)],
        "n", lambda g: (g.n > 2) | (g.x > 40)),
    "the count under ~": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), ~(n > 1)],
        "n", lambda g: ~(g.n > 1)),
    "an equality under not_": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), not_(n == 1)],
        "n", lambda g: g.n != 1),
    "an equality under ~ in an arm": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), ~(n == 1) | (p.age > 55)],
        "n", lambda g: (g.n != 1) | (g.age > 55)),
    "a disjunction under not_": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), not_((n > 1) | (p.age > 55))],
        "n", lambda g: ~((g.n > 1) | (g.age > 55))),
    "an & in an arm": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), ((n > 1) & (p.age < 45)) | (p.age > 55)],
        "n", lambda g: ((g.n > 1) & (g.age < 45)) | (g.age > 55)),
    "arithmetic with the row's age in an arm": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), (n * 20 > p.age) | (p.id == 4)],
        "n", lambda g: (g.n * 20 > g.age) | (g.id == 4)),
    "a sum compared with the row's age": (
        lambda p, o, n, x: [o.customer == p, x == agg.sum(o.total), x > p.age - 20],
        "x", lambda g: g.x > g.age - 20),
    "a count plus the row's age": (
        lambda p, o, n, x: [o.customer == p, n == agg.count(o), n + p.age > 50],
        "n", lambda g: g.n + g.age > 50),
}

ITEMS = ["the id and the variable", "the id alone"]


def _variables():
    return Integer.ref("n"), Float.ref("x")


def _query(m, Person, Order, case, items):
    conditions, shown, _passes = CASES[case]
    p, o = Person.ref("p"), Order.ref("o")
    n, x = _variables()
    value = {"n": n, "x": x}[shown]
    selected = (p.id, value) if items == ITEMS[0] else (p.id,)
    return _rows(m.where(*conditions(p, o, n, x)).select(*selected).to_df())


def _rows(frame):
    return sorted(tuple(int(v) if i == 0 else float(v) for i, v in enumerate(row))
                  for row in frame.itertuples(index=False))


def _expected(case, items, people=PEOPLE, orders=ORDERS):
    _conditions, shown, passes = CASES[case]
    g = _groups(people, orders)
    kept = g[passes(g)]
    columns = ["id", shown] if items == ITEMS[0] else ["id"]
    return _rows(kept[columns])


@pytest.mark.parametrize("items", ITEMS)
@pytest.mark.parametrize("case", list(CASES))
def test_a_bound_total_is_the_total_of_the_querys_groups_wherever_it_is_read(shop_of, case, items):
    m, Person, Order = shop_of(PEOPLE, ORDERS)
    assert _query(m, Person, Order, case, items) == _expected(case, items)


def _rule(m, Person, Order, case):
    """The case's body defining each passing person's value of the variable; what the rule defined."""
    conditions, shown, _passes = CASES[case]
    Person.seen = m.Property(f"{Person} has seen {Float}")
    p, o = Person.ref("p"), Order.ref("o")
    n, x = _variables()
    m.where(*conditions(p, o, n, x)).define(p.seen({"n": n, "x": x}[shown]))
    return _defined(m, Person)


def _defined(m, Person):
    q, v = Person.ref("q"), Float.ref("v")
    return _rows(m.where(q.seen(v)).select(q.id, v).to_df())


@pytest.mark.parametrize("case", list(CASES))
def test_a_rule_with_such_a_body_defines_what_pandas_answers(shop_of, case):
    m, Person, Order = shop_of(PEOPLE, ORDERS)
    assert _rule(m, Person, Order, case) == _expected(case, ITEMS[0])


MORE = [(8, 4.0, 2), (9, 6.0, 2), (10, 30.0, 5)]


@pytest.mark.parametrize("road", ["query", "rule"])
@pytest.mark.parametrize("case", ["a count in an arm beside the row's age", "a sum in an arm"])
def test_such_a_total_answers_anew_after_a_write_through_the_connection(shop_of, case, road):
    m, Person, Order = shop_of(PEOPLE, ORDERS)
    answer = (lambda: _query(m, Person, Order, case, ITEMS[0])) if road == "query" else \
        (lambda: _defined(m, Person))
    first = _query(m, Person, Order, case, ITEMS[0]) if road == "query" else _rule(m, Person, Order, case)
    assert first == _expected(case, ITEMS[0])
    m.con.execute('INSERT INTO "order" (no, total, customer_id) VALUES ' +
                  ", ".join(f"({no}, {total}, {who})" for no, total, who in MORE))
    again = _expected(case, ITEMS[0], orders=ORDERS + MORE)
    assert answer() == again != first


# name: (the conditions over p, o and n, the items over p and n, what the refusal says). The row value has no
# one value in a group, or the query has no groups to take the total of.
REFUSED = {
    "an arm reading the order's own total beside the person's groups": (
        lambda p, o, n: [o.customer == p, n == agg.count(o), (n > 2) | (o.total > 15)],
        lambda p, n: (p.id, n),
        r"where\(\): a condition compares totals with Order\.total.*Compare the totals with a value among the items"),
    "the count alone selected beside an arm reading the row": (
        lambda p, o, n: [o.customer == p, n == agg.count(o), (n > 2) | (p.age > 45)],
        lambda p, n: (n,),
        r"where\(\): count\(\.\.\.\) is compared with values of each row beside totals in select\(\)"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_total_beside_a_row_value_the_groups_do_not_hold_is_refused(shop_of, next_statement_answers, case):
    conditions, items, message = REFUSED[case]
    m, Person, Order = shop_of(PEOPLE, ORDERS)
    p, o, n = Person.ref("p"), Order.ref("o"), Integer.ref("n")
    with pytest.raises(Exception, match=message):
        m.where(*conditions(p, o, n)).select(*items(p, n)).to_df()
    next_statement_answers(m, Person)


def test_a_per_key_count_in_an_arm_keeps_each_row_with_its_keys_count(shop_of):
    m, Person, Order = shop_of(PEOPLE, ORDERS)
    p, o, n = Person.ref("p"), Order.ref("o"), Integer.ref("n")
    got = _rows(m.where(o.customer == p, n == agg.count(o).per(p), (n > 2) | (p.age > 45)).select(p.id, n).to_df())
    persons, placed = _frames(PEOPLE, ORDERS)
    rows = placed.merge(persons, left_on="customer", right_on="id")
    rows = rows.assign(n=rows.groupby("id").no.transform("size"))
    assert got == _rows(rows[(rows.n > 2) | (rows.age > 45)][["id", "n"]])
