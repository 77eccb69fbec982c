"""A value variable equated with an aggregate inside `&` is bound as it is when the same conditions are given
to where() apart: `where(a & (n == count(q).per(q.g)))` answers as `where(a, n == count(q).per(q.g))` does,
however the `&` nests, on the query road and the rule road, and again after a write. Inside an arm of `|` or
under not_(...) such an equality binds the variable for nothing outside that condition: a query or rule that
reads the variable elsewhere is refused, saying what to write instead."""

import functools
import operator

import pandas as pd
import pytest

from kelvo_duckdb import Integer, String, not_
from kelvo_duckdb.std import aggregates as agg

from grouped_rows import ROWS, grouped_concept
from grouped_rows import insert_rows as _insert


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("bindings_inside_conjunctions")
    Q = grouped_concept(m)
    R = m.Concept("R", identify_by={"g": String})
    R.n = m.Property(f"{R} has n {Integer}")
    S = m.Concept("S", identify_by={"pid": Integer})
    _insert(m, ROWS)
    return m, Q, R, S


def _rows(df):
    return sorted(tuple(int(x) if isinstance(x, float) else x for x in r) for r in df.values.tolist())


def _per_g(d, column=None):
    """(g, rows of each g in d, or the values of ``column`` counted), as pandas counts them."""
    counted = d.groupby("g").size() if column is None else d.groupby("g")[column].count()
    return sorted((g, int(n)) for g, n in counted.items())


# name: (the conditions over q and the value variable n, each written as one condition of `&`s and as
# where()'s own arguments; the answer (g, n) from the rows by pandas)
CASES = {
    "a count per group after a condition": (
        lambda q, n: [q.v > 0, n == agg.count(q).per(q.g)],
        lambda d: _per_g(d[d.v > 0])),
    "the binding first": (
        lambda q, n: [n == agg.count(q).per(q.g), q.v > 0],
        lambda d: _per_g(d[d.v > 0])),
    "the aggregate on the left of the equality": (
        lambda q, n: [q.v > 0, agg.count(q).per(q.g) == n],
        lambda d: _per_g(d[d.v > 0])),
    "three conditions": (
        lambda q, n: [q.v > 0, n == agg.count(q).per(q.g), q.v < 6],
        lambda d: _per_g(d[(d.v > 0) & (d.v < 6)])),
    "the bound variable compared after": (
        lambda q, n: [q.v > 0, n == agg.count(q).per(q.g), n > 1],
        lambda d: [r for r in _per_g(d[d.v > 0]) if r[1] > 1]),
    "a count of values, missing ones left out": (
        lambda q, n: [q.pid > 1, n == agg.count(q.v).per(q.g)],
        lambda d: _per_g(d[d.pid > 1], "v")),
    "a count grouped by the selected key": (
        lambda q, n: [q.v > 0, n == agg.count(q)],
        lambda d: _per_g(d[d.v > 0])),
    "a total per group": (
        lambda q, n: [q.v > 0, n == agg.sum(q.v).per(q.g)],
        lambda d: sorted((g, int(s)) for g, s in d[d.v > 0].groupby("g").v.sum().items())),
    "the binding twice": (
        lambda q, n: [n == agg.count(q).per(q.g), n == agg.count(q).per(q.g)],
        lambda d: _per_g(d)),
}

# How the conditions are written: apart, as a left-nested `&`, as a right-nested `&`.
WRITINGS = {
    "where() arguments": lambda conds: conds,
    "a & b & c": lambda conds: [functools.reduce(operator.and_, conds)],
    "a & (b & c)": lambda conds: [functools.reduce(lambda acc, c: c & acc, reversed(conds))],
}


def _query_road(w, conds):
    m, Q, _R, _S = w
    q = Q.ref("q")
    n = Integer.ref("n")
    return _rows(m.where(*conds(q, n)).select(q.g, n).to_df())


def _rule_road(w, conds):
    m, Q, R, _S = w
    q = Q.ref("q")
    n = Integer.ref("n")
    m.where(*conds(q, n)).define(R.new(g=q.g, n=n))
    r = R.ref("r")
    return _rows(m.select(r.g, r.n).to_df())


ROADS = {"query": _query_road, "rule": _rule_road}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("writing", list(WRITINGS))
@pytest.mark.parametrize("case", list(CASES))
def test_a_binding_inside_and_answers_as_pandas_does(w, case, writing, road):
    conditions, oracle = CASES[case]
    written = lambda q, n: WRITINGS[writing](conditions(q, n))  # noqa: E731
    assert ROADS[road](w, written) == oracle(ROWS)


@pytest.mark.parametrize("road", list(ROADS))
def test_a_binding_inside_and_answers_anew_after_a_write(w, road):
    m = w[0]
    conds = lambda q, n: [(q.v > 0) & (n == agg.count(q).per(q.g)) & (q.v < 6)]  # noqa: E731
    first = ROADS[road](w, conds)
    assert first == _per_g(ROWS[(ROWS.v > 0) & (ROWS.v < 6)])
    more = pd.DataFrame({"pid": [9, 10, 11], "v": [4, 9, 2], "g": ["c", "c", "d"]})
    _insert(m, more)
    both = pd.concat([ROWS, more])
    q, n = w[1].ref("q"), Integer.ref("n")
    again = (_rows(m.where(*conds(q, n)).select(q.g, n).to_df()) if road == "query"
             else _rows(m.select(w[2].ref("r").g, w[2].ref("r").n).to_df()))
    assert again == _per_g(both[(both.v > 0) & (both.v < 6)]) != first


# name: (a condition equating n only inside an arm of `|` or under not_(...), n read outside it; where the
# equality stands, as the refusal names it; the advice's condition)
APART = {
    "an arm of | binding a selected value": (
        lambda q, n: (q.v > 0) | (n == agg.count(q).per(q.g)), "inside an arm of |", "<a> | <condition on n>"),
    "each arm binding it to another total": (
        lambda q, n: (n == agg.count(q).per(q.g)) | (n == agg.sum(q.v).per(q.g)), "inside an arm of |",
        "<a> | <condition on n>"),
    "a nested & under not_": (
        lambda q, n: not_((q.v > 0) & (n == agg.count(q).per(q.g))), "under not_(...)", "not_(<condition on n>)"),
    "a negation by ~": (
        lambda q, n: ~((q.v > 0) & (n == agg.count(q).per(q.g))), "under not_(...)", "not_(<condition on n>)"),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", list(APART))
def test_a_binding_apart_from_where_it_is_read_is_refused_saying_what_to_write(w, case, road):
    condition, where, advice = APART[case]
    with pytest.raises(Exception) as raised:
        ROADS[road](w, lambda q, n: [condition(q, n)])
    text = str(raised.value)
    assert "where(): the value variable " in text and ("equated with a value only " + where) in text, text
    assert "where(n == <expression>, " + advice + ")" in text, text


def test_a_rule_binding_a_value_inside_its_arm_alone_answers_as_pandas_does(w):
    # Read only inside its own arm, the variable is that arm's name for the total.
    m, Q, _R, S = w
    q, n = Q.ref("q"), Integer.ref("n")
    m.where((q.v > 3) | ((n == agg.count(q).per(q.g)) & (n > 2))).define(S.new(pid=q.pid))
    s = S.ref("s")
    sizes = ROWS.groupby("g").pid.transform("size")
    assert _rows(m.select(s.pid).to_df()) == sorted((p,) for p in ROWS[(ROWS.v > 3) | (sizes > 2)].pid)
