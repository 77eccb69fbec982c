"""A value variable equated with a value inside an arm of `|` or under not_(...) and read only there is that
condition's own name for the value: `where((q.v > 3) | ((n == count(q).per(q.g)) & (n > 2)))` keeps the rows
whose v is over 3 or whose group has more than two rows. The query and the rule with the same body answer as
pandas does, whichever way the binding is written (the call q.v(x), the comparison either way round), and again
after a write through the connection. Several arms or negations may each bind the same variable for themselves,
each to a value of its own. Read outside its condition too (outside every condition binding it), the binding is
still refused."""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, String, not_
from kelvo_duckdb.std import aggregates as agg

from grouped_rows import ROWS, grouped_concept
from grouped_rows import insert_rows as _insert


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("bindings_read_inside_their_own_arm")
    Q = grouped_concept(m)
    S = m.Concept("S", identify_by={"pid": Integer})
    _insert(m, ROWS)
    return m, Q, S


def _size(d):
    return d.groupby("g").pid.transform("size")


# name: (the conditions over q and the value variables n, x, each binding made and read inside one arm or
# negation; the pids that pass, from the rows by pandas)
CASES = {
    "a count per group bound in the second arm": (
        lambda q, n, x: [(q.v > 3) | ((n == agg.count(q).per(q.g)) & (n > 2))],
        lambda d: d[(d.v > 3) | (_size(d) > 2)]),
    "the count on the left of the equality": (
        lambda q, n, x: [(q.v > 3) | ((agg.count(q).per(q.g) == n) & (n > 2))],
        lambda d: d[(d.v > 3) | (_size(d) > 2)]),
    "the binding in the first arm": (
        lambda q, n, x: [((n == agg.count(q).per(q.g)) & (n < 3)) | (q.v > 2)],
        lambda d: d[(_size(d) < 3) | (d.v > 2)]),
    "a sum per group, read twice in its arm": (
        lambda q, n, x: [(q.v < 0) | ((n == agg.sum(q.v).per(q.g)) & (n > 4) & (n < 6))],
        lambda d: d[(d.v < 0) | d.g.map(d.groupby("g").v.sum()).between(5, 5)]),
    "a value of the row by the call": (
        lambda q, n, x: [(q.v(x) & (x > 3)) | (q.v < 0)],
        lambda d: d[(d.v > 3) | (d.v < 0)]),
    "a value of the row by the comparison": (
        lambda q, n, x: [((x == q.v) & (x > 3)) | (q.v < 0)],
        lambda d: d[(d.v > 3) | (d.v < 0)]),
    "each arm binding a variable of its own": (
        lambda q, n, x: [((n == agg.count(q).per(q.g)) & (n > 3)) | ((x == q.v) & (x > 6))],
        lambda d: d[(_size(d) > 3) | (d.v > 6)]),
    "beside a condition of the query": (
        lambda q, n, x: [q.pid > 1, (q.v > 3) | ((n == agg.count(q).per(q.g)) & (n > 2))],
        lambda d: d[(d.pid > 1) & ((d.v > 3) | (_size(d[d.pid > 1]) > 2))]),
    "under not_": (
        lambda q, n, x: [not_((n == agg.count(q).per(q.g)) & (n > 2))],
        lambda d: d[~(_size(d) > 2)]),
}


def _query_road(w, conds):
    m, Q, _S = w
    q = Q.ref("q")
    return sorted(int(p) for p in m.where(*conds(q, Integer.ref("n"), Integer.ref("x"))).select(q.pid).to_df().iloc[:, 0])


def _rule_road(w, conds):
    m, Q, S = w
    q = Q.ref("q")
    m.where(*conds(q, Integer.ref("n"), Integer.ref("x"))).define(S.new(pid=q.pid))
    return _defined(w)


def _defined(w):
    m, _Q, S = w
    return sorted(int(p) for p in m.select(S.ref("s").pid).to_df().iloc[:, 0])


ROADS = {"query": _query_road, "rule": _rule_road}


def _pids(frame):
    return sorted(int(p) for p in frame.pid)


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", list(CASES))
def test_a_binding_read_inside_its_own_arm_answers_as_pandas_does(w, case, road):
    conditions, oracle = CASES[case]
    assert ROADS[road](w, conditions) == _pids(oracle(ROWS))


@pytest.mark.parametrize("road", list(ROADS))
def test_a_binding_read_inside_its_own_arm_answers_anew_after_a_write(w, road):
    conditions, oracle = CASES["a count per group bound in the second arm"]
    first = ROADS[road](w, conditions)
    assert first == _pids(oracle(ROWS))
    more = pd.DataFrame({"pid": [9, 10, 11], "v": [0, 1, 9], "g": ["c", "b", "d"]})
    _insert(w[0], more)
    both = pd.concat([ROWS, more], ignore_index=True)
    again = _query_road(w, conditions) if road == "query" else _defined(w)
    assert again == _pids(oracle(both)) != first


# name: (a binding made inside an arm or a negation, the variable named outside it too)
READ_OUTSIDE = {
    "the other arm reads it": lambda q, n: [((n == agg.count(q).per(q.g)) & (n > 2)) | (n < 2)],
    "a condition beside the disjunction reads it": lambda q, n: [(q.v > 3) | (n == agg.count(q).per(q.g)), n > 2],
    "a condition beside the negation reads it": lambda q, n: [not_((n == agg.count(q).per(q.g)) & (n > 2)), n > 0],
}


@pytest.mark.parametrize("case", list(READ_OUTSIDE))
def test_a_binding_read_outside_its_own_arm_stays_refused(w, case):
    m, Q, _S = w
    q, n = Q.ref("q"), Integer.ref("n")
    with pytest.raises(Exception, match=r'where\(\): the value variable "n" is equated with a value only '):
        m.where(*READ_OUTSIDE[case](q, n)).select(q.pid).to_df()


def _with_total(d, total):
    """d with each row's n: ``total`` of its group of g (pandas' transform over d)."""
    return d.assign(n=total(d))


def _count(d):
    return d.groupby("g").pid.transform("size")


def _sum(d):
    return d.groupby("g").v.transform("sum")


# name: (the conditions over q and n (x a value of the row), n bound to a total per group where where() states
# it, read in a disjunction beside a value of the row; the rows that pass with their n, from the rows by pandas)
MIXED = {
    "a count per group, the disjunction after": (
        lambda q, n, x: [n == agg.count(q).per(q.g), (q.v > 3) | (n == 3)],
        lambda d: (lambda t: t[(t.v > 3) | (t.n == 3)])(_with_total(d, _count))),
    "the count on the left, the total's arm first": (
        lambda q, n, x: [agg.count(q).per(q.g) == n, (n == 2) | (q.v < 0)],
        lambda d: (lambda t: t[(t.n == 2) | (t.v < 0)])(_with_total(d, _count))),
    "one condition of &": (
        lambda q, n, x: [(n == agg.count(q).per(q.g)) & ((q.v > 3) | (n == 4))],
        lambda d: (lambda t: t[(t.v > 3) | (t.n == 4)])(_with_total(d, _count))),
    "a sum per group": (
        lambda q, n, x: [n == agg.sum(q.v).per(q.g), (q.v > 3) | (n > 4)],
        lambda d: (lambda t: t[(t.v > 3) | (t.n > 4)])(_with_total(d, _sum))),
    "the row's value by the call, the binding last": (
        lambda q, n, x: [q.v(x), (x > 3) | (n == 4), n == agg.count(q).per(q.g)],
        lambda d: (lambda t: t[(t.v > 3) | (t.n == 4)])(_with_total(d[d.v.notna()], _count))),
    "beside a condition of the query": (
        lambda q, n, x: [q.pid > 1, n == agg.count(q).per(q.g), (q.v > 3) | (n == 3)],
        lambda d: (lambda t: t[(t.v > 3) | (t.n == 3)])(_with_total(d[d.pid > 1], _count))),
}


def _pairs(df):
    return sorted((g, int(n)) for g, n in df.values.tolist())


def _mixed_query(w, conds):
    m, Q, _S = w
    q, n = Q.ref("q"), Integer.ref("n")
    return _pairs(m.where(*conds(q, n, Integer.ref("x"))).select(q.g, n).to_df())


@pytest.fixture
def heads(w):
    m, Q, S = w
    T = m.Concept("T", identify_by={"g": String})
    T.n = m.Property(f"{T} has n {Integer}")
    return T


def _mixed_rule(w, T, conds):
    m, Q, _S = w
    q, n = Q.ref("q"), Integer.ref("n")
    m.where(*conds(q, n, Integer.ref("x"))).define(T.new(g=q.g, n=n))
    return _mixed_defined(w, T)


def _mixed_defined(w, T):
    t = T.ref("t")
    return _pairs(w[0].select(t.g, t.n).to_df())


@pytest.mark.parametrize("case", list(MIXED))
def test_a_disjunction_of_a_row_condition_and_a_bound_total_keeps_each_row_as_pandas_does(w, case):
    # A value of each row: the query answers a row per q that passes, with its group's total.
    conditions, oracle = MIXED[case]
    assert _mixed_query(w, conditions) == _pairs(oracle(ROWS)[["g", "n"]])


@pytest.mark.parametrize("case", list(MIXED))
def test_a_rule_of_such_a_disjunction_defines_what_the_query_answers(w, heads, case):
    conditions, oracle = MIXED[case]
    expected = sorted(set(_pairs(oracle(ROWS)[["g", "n"]])))
    assert _mixed_rule(w, heads, conditions) == expected == sorted(set(_mixed_query(w, conditions)))


@pytest.mark.parametrize("road", ["query", "rule"])
def test_such_a_disjunction_answers_anew_after_a_write(w, heads, road):
    conditions, oracle = MIXED["a count per group, the disjunction after"]
    answer = (lambda: _mixed_query(w, conditions)) if road == "query" else (lambda: _mixed_defined(w, heads))
    if road == "rule":
        _mixed_rule(w, heads, conditions)
    first = answer()
    more = pd.DataFrame({"pid": [9, 10], "v": [0, 1], "g": ["c", "d"]})
    _insert(w[0], more)
    both = pd.concat([ROWS, more], ignore_index=True)
    kept = _pairs(oracle(both)[["g", "n"]])
    assert answer() == (kept if road == "query" else sorted(set(kept))) != first


def _sum_or_missing(d):
    """Each row's sum of v over its group of g, missing where the group has no v at all."""
    return d.groupby("g").v.transform(lambda s: s.sum(min_count=1))


# A group (d) whose rows have no v: its sum is missing, so a comparison of it is unknown, inside a negation as
# outside (not_(n > 4) keeps no row whose n is missing, as not_(q.v > 4) keeps no row without a v).
NO_V = pd.DataFrame({"pid": [9, 10], "v": [None, None], "g": ["d", "d"]})

# name: (the conditions over q and n (x unused), a binding made and read inside an arm, an arm of an arm or a
# negation; the pids that pass, from the rows by pandas, a missing value unknown as in a query's own comparisons)
NEIGHBOURS = {
    "the disjunction under not_": (
        lambda q, n, x: [not_((q.v > 3) | ((n == agg.count(q).per(q.g)) & (n > 2)))],
        lambda d: d[~((d.v > 3) | (_size(d) > 2)) & (d.v.notna() | (_size(d) > 2))]),
    "an arm under not_ in an arm": (
        lambda q, n, x: [(q.v > 6) | not_((n == agg.count(q).per(q.g)) & (n > 2))],
        lambda d: d[(d.v > 6) | ~(_size(d) > 2)]),
    "a sum missing for a group, in an arm": (
        lambda q, n, x: [(q.v < 0) | ((n == agg.sum(q.v).per(q.g)) & (n > 0))],
        lambda d: d[(d.v < 0) | (_sum_or_missing(d) > 0)]),
    "a sum missing for a group, under not_": (
        lambda q, n, x: [not_((n == agg.sum(q.v).per(q.g)) & (n > 4))],
        lambda d: d[_sum_or_missing(d).notna() & ~(_sum_or_missing(d) > 4)]),
    "the binding in an arm of an arm": (
        lambda q, n, x: [(q.v > 6) | ((q.v < -2) | ((n == agg.count(q).per(q.g)) & (n == 2)))],
        lambda d: d[(d.v > 6) | (d.v < -2) | (_size(d) == 2)]),
    "a missing sum in an arm of an arm": (
        lambda q, n, x: [(q.pid == 1) | ((q.pid == 2) | ((n == agg.sum(q.v).per(q.g)) & (n < 4)))],
        lambda d: d[(d.pid == 1) | (d.pid == 2) | (_sum_or_missing(d) < 4)]),
    "the binding in an arm of an & in an arm": (
        lambda q, n, x: [(q.v > 6) | ((q.pid < 5) & (((n == agg.count(q).per(q.g)) & (n > 3)) | (q.v < 0)))],
        lambda d: d[(d.v > 6) | ((d.pid < 5) & ((_size(d) > 3) | (d.v < 0)))]),
}


# name: (the conditions over q and n, one value variable that two or three arms or negations each bind for
# themselves to a value of their own and read only there; the pids that pass, from the rows by pandas, a
# missing value unknown as in a query's own comparisons, a count per group in a condition of where() over the
# rows its other conditions keep)
SHARED = {
    "two arms, a count and a row's value": (
        lambda q, n, x: [((n == agg.count(q).per(q.g)) & (n > 3)) | ((n == q.v) & (n > 6))],
        lambda d: d[(_size(d) > 3) | (d.v > 6)]),
    "the row's value by the call, the count on the left": (
        lambda q, n, x: [(q.v(n) & (n > 6)) | ((agg.count(q).per(q.g) == n) & (n > 3))],
        lambda d: d[(d.v > 6) | (_size(d) > 3)]),
    "a negation as an arm": (
        lambda q, n, x: [not_((n == agg.count(q).per(q.g)) & (n > 3)) | ((q.v == n) & (n > 6))],
        lambda d: d[~(_size(d) > 3) | (d.v > 6)]),
    "three arms, one an arm of an arm": (
        lambda q, n, x: [((n == agg.count(q).per(q.g)) & (n == 2))
                         | (((n == q.v) & (n < 0)) | ((n == agg.sum(q.v).per(q.g)) & (n > 4)))],
        lambda d: d[(_size(d) == 2) | (d.v < 0) | (_sum_or_missing(d) > 4)]),
    "a negation beside a disjunction": (
        lambda q, n, x: [not_((n == q.v) & (n > 2)), ((n == agg.count(q).per(q.g)) & (n > 3)) | (q.pid > 6)],
        lambda d: (lambda k: k[(_size(k) > 3) | (k.pid > 6)])(d[d.v.notna() & ~(d.v > 2)])),
    "two negations": (
        lambda q, n, x: [not_((n == agg.count(q).per(q.g)) & (n > 3)), not_((n == q.v) & (n < 0))],
        lambda d: (lambda k: k[~(_size(k) > 3)])(d[d.v.notna() & ~(d.v < 0)])),
    "arms of an & in an arm": (
        lambda q, n, x: [(q.v > 6) | ((q.pid < 5) & (((n == agg.count(q).per(q.g)) & (n > 3))
                                                     | ((n == q.v) & (n > 4))))],
        lambda d: d[(d.v > 6) | ((d.pid < 5) & ((_size(d) > 3) | (d.v > 4)))]),
    "two equalities in one arm, the second comparing": (
        lambda q, n, x: [((n == agg.count(q).per(q.g)) & (n == q.v)) | (q.pid == 6)],
        lambda d: d[(_size(d) == d.v) | (d.pid == 6)]),
    "an arm binding it around an arm binding it, whose equality compares": (
        lambda q, n, x: [((n == 2) & (((n == agg.count(q).per(q.g)) & (n > 1)) | (q.v == n))) | (q.pid == 1)],
        lambda d: d[(_size(d) == 2) | (d.v == 2) | (d.pid == 1)]),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", list(NEIGHBOURS) + list(SHARED))
def test_a_binding_in_a_nested_arm_or_negation_follows_an_insert_and_a_delete(w, case, road):
    conditions, oracle = {**NEIGHBOURS, **SHARED}[case]
    m = w[0]
    _insert(m, NO_V)
    rows = pd.concat([ROWS, NO_V], ignore_index=True)
    pids = (lambda: _query_road(w, conditions)) if road == "query" else (lambda: _defined(w))
    assert ROADS[road](w, conditions) == _pids(oracle(rows))
    more = pd.DataFrame({"pid": [11, 12, 13], "v": [9, None, 2], "g": ["d", "e", "b"]})
    _insert(m, more)
    rows = pd.concat([rows, more], ignore_index=True)
    assert pids() == _pids(oracle(rows))
    m.con.execute("DELETE FROM q WHERE pid IN (1, 6, 11)")
    rows = rows[~rows.pid.isin([1, 6, 11])]
    assert pids() == _pids(oracle(rows))


_TWO_ARMS = ((lambda q, n: (n == agg.count(q).per(q.g)) & (n > 3)), (lambda q, n: (n == q.v) & (n > 6)))

# name: (the conditions over q and n, arms each binding n for itself, n read too where none of them binds it;
# whether the query selects n (the rule's head writing it))
SHARED_READ_OUTSIDE = {
    "selected": (lambda q, n: [_TWO_ARMS[0](q, n) | _TWO_ARMS[1](q, n)], True),
    "a condition beside the disjunction reads it": (
        lambda q, n: [_TWO_ARMS[0](q, n) | _TWO_ARMS[1](q, n), n > 0], False),
    "a third arm reads it without binding it": (
        lambda q, n: [_TWO_ARMS[0](q, n) | _TWO_ARMS[1](q, n) | (n < 0)], False),
    "the arm around them reads it": (
        lambda q, n: [((n > 0) & (_TWO_ARMS[0](q, n) | _TWO_ARMS[1](q, n))) | (q.v < 0)], False),
    "a condition beside the negations reads it": (
        lambda q, n: [not_(_TWO_ARMS[0](q, n)), not_(_TWO_ARMS[1](q, n)), n != 2], False),
}


@pytest.mark.parametrize("road", ["query", "rule"])
@pytest.mark.parametrize("case", list(SHARED_READ_OUTSIDE))
def test_arms_binding_one_variable_read_outside_them_stay_refused(w, heads, case, road):
    m, Q, S = w
    q, n = Q.ref("q"), Integer.ref("n")
    conditions, selected = SHARED_READ_OUTSIDE[case]
    refusal = r"""where\(\): the value variable ["']n["'] is equated with a value only .*may bind it for itself"""
    with pytest.raises(Exception, match=refusal):
        if road == "query":
            m.where(*conditions(q, n)).select(*([q.pid, n] if selected else [q.pid])).to_df()
        else:
            m.where(*conditions(q, n)).define(heads.new(g=q.g, n=n) if selected else S.new(pid=q.pid))
            _mixed_defined(w, heads) if selected else _defined(w)
