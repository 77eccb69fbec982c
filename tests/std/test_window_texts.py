"""A refusal that names a window or a limit shows it as its user wrote it (rank(desc(p.v)).per(p.g),
lag(p.r, p.v, offset=2)), never as a Python object's address."""

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer


@pytest.fixture
def chain(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("window_texts")
    P = m.Concept("P", identify_by={"pid": Integer})
    P.v = m.Property(f"{P} has v {Integer}")
    P.g = m.Property(f"{P} is in g {Integer}")
    P.r = m.Property(f"{P} has r {Integer}")
    P.next = m.Relationship(f"{P} precedes {P:other}")
    m.con.execute("INSERT INTO p (pid, v, g, r) SELECT i, i * 10, i % 2, i FROM range(1, 6) t(i)")
    return m, P


# A rule whose head reads a window of the property it derives: the window stands inside the recursion.
RECURSIVE_WINDOWS = {
    # name: (the window of p's values, its text in the refusal)
    "lag() with an offset and a default": (
        lambda p: agg.lag(p.r, p.v, offset=2, default=0), "lag(p.r, p.v, offset=2, default=0)"),
    "cumsum_asc() by a descending key": (
        lambda p: agg.cumsum_asc(p.r, agg.desc(p.v)), "cumsum_asc(p.r, desc(p.v))"),
    "cummax_asc() per a value": (
        lambda p: agg.cummax_asc(p.r, p.v).per(p.g), "cummax_asc(p.r, p.v).per(p.g)"),
    "nth_value()": (lambda p: agg.nth_value(p.r, 2, p.v).per(p.g), "nth_value(p.r, 2, p.v).per(p.g)"),
    "max_over()": (lambda p: agg.max_over(p.r).per(p.g), "max_over(p.r).per(p.g)"),
}


@pytest.mark.parametrize("case", list(RECURSIVE_WINDOWS))
def test_a_recursive_rule_over_a_window_is_refused_naming_the_window_as_written(chain, case):
    m, P = chain
    window, text = RECURSIVE_WINDOWS[case]
    p, o = P.ref("p"), P.ref("o")
    m.where(P.next(p, o)).define(o.r(window(p)))
    # The stratification check refuses it before any evaluation, naming the rule as written.
    with pytest.raises(ValueError) as refused:
        m.select(p.pid, p.r).to_df()
    message = str(refused.value)
    assert f"define(o.r({text}))" in message and "object at 0x" not in message, message


# A window or a limit given as an aggregate's grouping key.
GROUPING_WINDOWS = {
    # name: (the window of p's values, its text in the refusal)
    "rank() of a descending key": (lambda p: agg.rank(agg.desc(p.v)), "rank(desc(p.v))"),
    "row_number() per a value": (lambda p: agg.row_number(p.v).per(p.g), "row_number(p.v).per(p.g)"),
    "count_over() of no value": (lambda p: agg.count_over(), "count_over()"),
    "sum_over()": (lambda p: agg.sum_over(p.v), "sum_over(p.v)"),
    "first_value()": (lambda p: agg.first_value(p.v, agg.asc(p.pid)), "first_value(p.v, asc(p.pid))"),
    "top()": (lambda p: agg.top(2, agg.desc(p.v)), "top(2, desc(p.v))"),
    "bottom_distinct() per a value": (
        lambda p: agg.bottom_distinct(1, p.v).per(p.g), "bottom_distinct(1, p.v).per(p.g)"),
}


@pytest.mark.parametrize("case", list(GROUPING_WINDOWS))
def test_a_window_as_a_grouping_key_is_refused_naming_the_window_as_written(chain, case):
    m, P = chain
    window, text = GROUPING_WINDOWS[case]
    p = P.ref("p")
    with pytest.raises(ValueError) as refused:
        m.select(agg.count(p).per(window(p))).to_df()
    message = str(refused.value)
    assert f"count(...).per({text})" in message and "object at 0x" not in message, message
