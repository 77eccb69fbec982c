"""A window stands over the query's rows once they are all read: inside another window, a limit taken per
group, an aggregate or an aggregate's own filter it has no value yet. Those calls are refused as they are
written, on the query road and the rule road alike, saying what to write instead; the neighbouring shapes
the language answers (a window compared in a condition, a window ordering a limit over all the rows, the
window stored by a rule and read back) answer as pandas does over the same rows."""

import pandas as pd
import pytest

from kelvo_duckdb import concat
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

# pid 1..7; v = 37 * pid % 11 (4, 8, 1, 5, 9, 2, 6: distinct, so no rank ties); g = pid % 2.
ROWS = pd.DataFrame({"pid": range(1, 8)}).assign(v=lambda d: d.pid * 37 % 11, g=lambda d: d.pid % 2)


@pytest.fixture
def rows(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("windows_where_they_cannot_stand")
    P = m.Concept("P", identify_by={"pid": Integer})
    P.v = m.Property(f"{P} has v {Integer}")
    P.g = m.Property(f"{P} is in g {Integer}")
    P.r = m.Property(f"{P} has r {Integer}")
    P.stored = m.Property(f"{P} has stored {Integer}")
    P.next = m.Relationship(f"{P} precedes {P:other}")
    m.con.execute("INSERT INTO p (pid, v, g, r) SELECT i, i * 37 % 11, i % 2, i FROM range(1, 8) t(i)")
    return m, P


def _frame(df):
    return sorted(map(tuple, df.astype(object).where(df.notna(), None).values.tolist()))


# name: (the misplaced call over p, its text as written, the window it holds as written)
MISPLACED = {
    "a window as another window's partition key": (
        lambda p: agg.rank(p.v).per(agg.row_number(p.v)), "rank(p.v).per(row_number(p.v))", "row_number(p.v)"),
    "a window as another window's sort key": (
        lambda p: agg.rank(agg.desc(agg.lag(p.v, p.pid))), "rank(desc(lag(p.v, p.pid)))", "lag(p.v, p.pid)"),
    "a partitioned window as a sort key": (
        lambda p: agg.dense_rank(agg.desc(agg.sum_over(p.v).per(p.g))),
        "dense_rank(desc(sum_over(p.v).per(p.g)))", "sum_over(p.v).per(p.g)"),
    "a window as another window's operand": (
        lambda p: agg.cumsum_asc(agg.rank(p.v), p.pid), "cumsum_asc(rank(p.v), p.pid)", "rank(p.v)"),
    "a window in a partition-wide window": (
        lambda p: agg.max_over(agg.lead(p.v, p.pid, offset=2)).per(p.g),
        "max_over(lead(p.v, p.pid, offset=2))", "lead(p.v, p.pid, offset=2)"),
    "a window as a partition key of a limit": (
        lambda p: agg.top(1, p.v).per(agg.rank(p.v)), "top(1, p.v).per(rank(p.v))", "rank(p.v)"),
    "a window ordering a limit taken per group": (
        lambda p: agg.top(1, agg.desc(agg.rank(p.v))).per(p.g), "top(1, desc(rank(p.v))).per(p.g)", "rank(p.v)"),
    "a window in a total": (lambda p: agg.sum(agg.rank(p.v)), "sum(rank(p.v))", "rank(p.v)"),
    "a window in a total per group": (
        lambda p: agg.avg(agg.lag(p.v, p.pid)).per(p.g), "avg(lag(p.v, p.pid))", "lag(p.v, p.pid)"),
    "a window in a count compared with zero": (
        lambda p: agg.count(agg.rank(p.v)) > 0, "count(rank(p.v))", "rank(p.v)"),
    "a window tested for existence": (lambda p: agg.exists(agg.rank(p.v)), "exists(rank(p.v))", "rank(p.v)"),
    "a window in a negated existence test": (
        lambda p: agg.not_exists(agg.first_value(p.v, p.pid)), "not_exists(first_value(p.v, p.pid))",
        "first_value(p.v, p.pid)"),
    "a window in a count's own filter": (
        lambda p: agg.count(p).where(agg.rank(p.v) <= 2) > 0, "count(...).where((rank(p.v) <= 2))", "rank(p.v)"),
    "a window in a total's own filter": (
        lambda p: agg.sum(p.v).where(agg.lag(p.v, p.pid) > 3).per(p.g),
        "sum(...).where((lag(p.v, p.pid) > 3))", "lag(p.v, p.pid)"),
}

# Each road writes the misplaced call where a user would: selected or compared in a query, in a rule's
# head or condition.
ROADS = {
    "selected": lambda m, p, call: m.select(p.pid, call(p)).to_df(),
    "in a condition": lambda m, p, call: m.where(call(p)).select(p.pid).to_df(),
    "a rule's head": lambda m, p, call: (m.define(p.r(call(p))), m.select(p.pid, p.r).to_df()),
    "a rule's condition": lambda m, p, call: (m.where(call(p)).define(p.r(1)), m.select(p.pid, p.r).to_df()),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", list(MISPLACED))
def test_a_window_where_it_has_no_value_is_refused_naming_the_call_as_written(rows, case, road):
    m, P = rows
    call, text, inner = MISPLACED[case]
    p = P.ref("p")
    with pytest.raises(ValueError) as refused:
        ROADS[road](m, p, call)
    message = str(refused.value)
    assert message.startswith(text + ": " + inner + " is a window"), message
    assert "m.where(P(p)).define(p.stored(" + inner + "))" in message, message
    for database_text in ("Error:", "HAVING", "OVER", "window definitions", "cannot be nested", "0x"):
        assert database_text not in message, message
    # Nothing was registered: the model answers as before.
    assert _frame(m.select(p.pid, p.v).to_df()) == _frame(ROWS[["pid", "v"]])


def _lag(d):
    return d.sort_values("pid").v.shift(1)


# name: (the query over p, its answer from the rows by pandas)
ANSWERED = {
    "a window compared in a condition": (
        lambda m, p: m.where(agg.rank(p.v) <= 3).select(p.pid, p.v),
        lambda d: d[d.v.rank(method="min") <= 3][["pid", "v"]]),
    "a partitioned window compared in a condition": (
        lambda m, p: m.where(agg.rank(agg.desc(p.v)).per(p.g) <= 1).select(p.pid),
        lambda d: d[d.groupby("g").v.rank(method="min", ascending=False) <= 1][["pid"]]),
    "a window ordering a limit over all the rows": (
        lambda m, p: m.where(agg.top(3, agg.desc(agg.rank(p.v)))).select(p.pid),
        lambda d: d.nlargest(3, "v")[["pid"]]),
    "a value window ordering a limit": (
        lambda m, p: m.where(agg.top(3, agg.desc(agg.lag(p.v, p.pid)))).select(p.pid),
        lambda d: d.assign(lag=_lag(d)).nlargest(3, "lag")[["pid"]]),
    "a value window ordering the last rows": (
        lambda m, p: m.where(agg.bottom(2, agg.lag(p.v, p.pid))).select(p.pid),
        lambda d: d.assign(lag=_lag(d)).nsmallest(2, "lag")[["pid"]]),
    "the total of a window selected in a query of its own": (
        lambda m, p: m.select(agg.sum(concat(m.select(agg.rank(p.v)))[0])),
        lambda d: pd.DataFrame({"s": [d.v.rank(method="min").sum()]})),
}


@pytest.mark.parametrize("case", list(ANSWERED))
def test_a_window_where_it_has_a_value_answers_as_pandas_does(rows, case):
    m, P = rows
    query, oracle = ANSWERED[case]
    p = P.ref("p")
    assert _frame(query(m, p).to_df()) == _frame(oracle(ROWS))


# The refusals' advice followed: the window stored by a rule, then read under a total or another window.
STORED_READS = {
    "a total per group of a stored rank": (
        lambda p: agg.rank(agg.desc(p.v)).per(p.g),
        lambda m, p: m.select(p.g, agg.sum(p.stored).per(p.g)),
        lambda d: d.assign(s=d.groupby("g").v.rank(method="min", ascending=False))
        .groupby("g", as_index=False).s.sum()),
    "a rank per a stored row number": (
        lambda p: agg.row_number(agg.desc(p.v)),
        lambda m, p: m.select(p.pid, agg.rank(p.v).per(p.stored)),
        lambda d: d.assign(one=1)[["pid", "one"]]),
    "a rank by a stored lag": (
        lambda p: agg.lag(p.v, p.pid, default=0),
        lambda m, p: m.select(p.pid, agg.rank(agg.desc(p.stored))),
        lambda d: d.assign(k=_lag(d).fillna(0).rank(method="min", ascending=False))[["pid", "k"]]),
}


@pytest.mark.parametrize("case", list(STORED_READS))
def test_a_window_stored_by_a_rule_is_read_under_a_total_or_a_window(rows, case):
    m, P = rows
    window, query, oracle = STORED_READS[case]
    p = P.ref("p")
    m.where(P(p)).define(p.stored(window(p)))
    assert _frame(query(m, p).to_df()) == _frame(oracle(ROWS))


# A rule whose head aggregates or ranks the property it derives through its own recursion.
RECURSIVE = {
    "a rank per group": (lambda p, o: agg.rank(agg.desc(p.r)).per(p.g), "rank(desc(p.r)).per(p.g)"),
    "a dense rank": (lambda p, o: agg.dense_rank(p.r), "dense_rank(p.r)"),
    "a count per the derived row": (lambda p, o: agg.count(p.r).per(o), "count(p.r).per(o)"),
}


@pytest.mark.parametrize("case", list(RECURSIVE))
def test_an_aggregate_inside_a_recursion_is_refused_naming_the_rule(rows, case):
    m, P = rows
    head, text = RECURSIVE[case]
    p, o = P.ref("p"), P.ref("o")
    m.where(P.next(p, o)).define(o.r(head(p, o)))
    with pytest.raises(ValueError) as refused:
        m.select(p.pid, p.r).to_df()
    message = str(refused.value)
    assert "aggregation inside recursion cycle" in message, message
    assert f"in the rule where(next(p, o)).define(o.r({text})) (model.datalog_rules[0])" in message, message
    assert "derive the recursive property in rules of its own" in message, message
