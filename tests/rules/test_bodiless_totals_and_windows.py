"""A property defined without where(...) from a total or a window of its concept's rows is stored as the rule
over the concept's entities is (m.where(P(p)).define(...)): later queries read it under their own totals and
windows, and it follows writes made through m.con and loads. A plain value, computed where it is read, answers the same
queries. Every answer is checked against pandas over the same rows."""

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

# pid 1..7; v = 37 * pid % 11 (4, 8, 1, 5, 9, 2, 6: distinct, so no rank ties); g = pid % 2.
ROWS = pd.DataFrame({"pid": range(1, 8)}).assign(v=lambda d: d.pid * 37 % 11, g=lambda d: d.pid % 2)
# A write through m.con after the definition: a value changed and two rows added (one to each group).
WRITES = ("UPDATE p SET v = 100 WHERE pid = 2", "INSERT INTO p (pid, v, g) VALUES (8, 3, 0), (9, 7, 1)")
WRITTEN = pd.concat([ROWS.assign(v=ROWS.v.where(ROWS.pid != 2, 100)),
                     pd.DataFrame({"pid": [8, 9], "v": [3, 7], "g": [0, 1]})], ignore_index=True)
# Then a load through define(): two more rows.
LOAD = pd.DataFrame({"pid": [10, 11], "v": [12, 0], "g": [0, 0]})
LOADED = pd.concat([WRITTEN, LOAD], ignore_index=True)


def _change(m, P, data):
    """Bring the database from the rows before ``data`` to ``data``: through m.con, then by a load."""
    if data is WRITTEN:
        for write in WRITES:
            m.con.execute(write)
    elif data is LOADED:
        m.define(*(P.new(pid=r.pid, v=r.v, g=r.g) for r in LOAD.itertuples()))


@pytest.fixture
def rows(sovra_extension_path):
    m = Model("bodiless_totals_and_windows")
    P = m.Concept("P", identify_by={"pid": Integer})
    P.v = m.Property(f"{P} has v {Integer}")
    P.g = m.Property(f"{P} is in g {Integer}")
    P.stored = m.Property(f"{P} has stored {Integer}")
    m.con.execute("INSERT INTO p (pid, v, g) SELECT i, i * 37 % 11, i % 2 FROM range(1, 8) t(i)")
    return m, P


def _by_pid(d):
    return d.sort_values("pid")


# name: (the value over p (a reference or the concept itself), the same value of each row by pandas)
VALUES = {
    "a rank per group": (
        lambda p: agg.rank(agg.desc(p.v)).per(p.g),
        lambda d: d.groupby("g").v.rank(method="min", ascending=False)),
    "a running total per group": (
        lambda p: agg.cumsum_asc(p.v, p.pid).per(p.g),
        lambda d: _by_pid(d).groupby("g").v.cumsum()),
    "a count per group": (
        lambda p: agg.count(p).per(p.g),
        lambda d: d.groupby("g").pid.transform("count")),
    "a total per group written prefix": (
        lambda p: agg.per(p.g).sum(p.v),
        lambda d: d.groupby("g").v.transform("sum")),
    "a plain value": (
        lambda p: p.v * 2 + p.g,
        lambda d: d.v * 2 + d.g),
}
TOTALS_AND_WINDOWS = [name for name in VALUES if name != "a plain value"]

# name: how the property's definition is stated, given the model, the concept and the value over p
ROADS = {
    "where(P(p)).define(p.stored(...))": lambda m, P, value: (
        lambda p: m.where(P(p)).define(p.stored(value(p))))(P.ref("p")),
    "define(p.stored(...))": lambda m, P, value: (lambda p: m.define(p.stored(value(p))))(P.ref("p")),
    "define(P.stored(...))": lambda m, P, value: m.define(P.stored(value(P))),
    "define(p.stored == ...)": lambda m, P, value: (lambda p: m.define(p.stored == value(p)))(P.ref("p")),
}
BODILESS = [name for name in ROADS if not name.startswith("where")]


def _stored(d, oracle):
    return d.assign(s=oracle(d).reindex(d.index).astype(int))


# name: (a query reading the stored value, its answer by pandas over rows holding it as column s)
READS = {
    "ranked within groups of the stored value": (
        lambda m, p: m.select(p.pid, p.stored, agg.rank(p.v).per(p.stored)),
        lambda d: d.assign(k=d.groupby("s").v.rank(method="min"))[["pid", "s", "k"]]),
    "totalled per group": (
        lambda m, p: m.select(p.g, agg.sum(p.stored).per(p.g)),
        lambda d: d.groupby("g", as_index=False).s.sum()),
    "ranked by the stored value": (
        lambda m, p: m.where(agg.rank(agg.desc(p.stored), p.pid) <= 3).select(p.pid),
        lambda d: d.sort_values(["s", "pid"], ascending=[False, True]).head(3)[["pid"]]),
}


def _frame(df):
    return sorted(map(tuple, df.astype(object).where(df.notna(), None).values.tolist()))


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("case", list(VALUES))
def test_a_defined_value_is_read_under_the_totals_and_windows_of_later_queries(rows, case, road):
    m, P = rows
    value, oracle = VALUES[case]
    ROADS[road](m, P, value)
    p = P.ref("q")
    for step, data in enumerate((ROWS, WRITTEN, LOADED)):
        _change(m, P, data)
        for name, (query, answer) in READS.items():
            assert _frame(query(m, p).to_df()) == _frame(answer(_stored(data, oracle))), (name, step)


@pytest.mark.parametrize("road", BODILESS)
@pytest.mark.parametrize("case", TOTALS_AND_WINDOWS)
def test_a_bodiless_total_or_window_is_stored_and_follows_writes(rows, case, road):
    """Its values are in the concept's table for any reader of the database, kept by a rule the model lists
    as it lists the where(...) form."""
    m, P = rows
    value, oracle = VALUES[case]
    ROADS[road](m, P, value)
    for step, data in enumerate((ROWS, WRITTEN, LOADED)):
        _change(m, P, data)
        got = m.con.execute("SELECT pid, stored FROM p").fetchall()
        assert sorted(got) == _frame(_stored(data, oracle)[["pid", "s"]]), step
    assert len(m.datalog_rules) == 1


# The values a definition may replace, or be replaced by: VALUES and one more plain value.
REDEFINED = {**VALUES, "another plain value": (lambda p: p.v - p.g * 3, lambda d: d.v - d.g * 3)}
# (the first definition, the one that replaces it), both stated without where(...)
REDEFINITIONS = [
    ("a plain value", "another plain value"),
    ("a rank per group", "a plain value"),
    ("a count per group", "a plain value"),
    ("a plain value", "a running total per group"),
    ("a count per group", "a rank per group"),
    ("a total per group written prefix", "a running total per group"),
]


@pytest.mark.parametrize("road", BODILESS)
@pytest.mark.parametrize("first, then", REDEFINITIONS, ids=[a + " -> " + b for a, b in REDEFINITIONS])
def test_a_later_bodiless_definition_replaces_the_earlier_one(rows, first, then, road):
    """Queries and the concept's table read the later value alone, also after writes, and no rule of the
    earlier definition is left to write the column."""
    m, P = rows
    p = P.ref("q")
    ROADS["define(p.stored(...))"](m, P, REDEFINED[first][0])
    assert _frame(m.select(p.pid, p.stored).to_df()) == _frame(_stored(ROWS, REDEFINED[first][1])[["pid", "s"]])
    ROADS[road](m, P, REDEFINED[then][0])
    value, oracle = REDEFINED[then]
    stored = then in TOTALS_AND_WINDOWS
    for step, data in enumerate((ROWS, WRITTEN, LOADED)):
        _change(m, P, data)
        # The query asked before the new definition first: its answer is that of the new one at once.
        assert _frame(m.select(p.pid, p.stored).to_df()) == _frame(_stored(data, oracle)[["pid", "s"]]), step
        for name, (query, answer) in READS.items():
            assert _frame(query(m, p).to_df()) == _frame(answer(_stored(data, oracle))), (name, step)
        if stored or data is ROWS:
            # A plain value is written into the table where it is defined; a stored one follows writes.
            got = m.con.execute("SELECT pid, stored FROM p").fetchall()
            assert sorted(got) == _frame(_stored(data, oracle)[["pid", "s"]]), step
    assert len(m.datalog_rules) == (1 if stored else 0)


@pytest.mark.parametrize("then", ["a plain value", "a count per group"])
def test_a_rule_written_with_where_stays_under_a_later_bodiless_definition(rows, then):
    """Only a rule that a define() without where(...) stated is replaced: the user's own rule keeps
    writing the property (two rules of one value are then the conflict any two rules would be)."""
    m, P = rows
    ROADS["where(P(p)).define(p.stored(...))"](m, P, VALUES["a rank per group"][0])
    mine = m.datalog_rules[0]
    ROADS["define(p.stored(...))"](m, P, VALUES[then][0])
    if then == "a count per group":
        with pytest.raises(Exception, match="more than one value"):
            m.select(P.ref("q").pid, P.ref("q").stored).to_df()
        assert [rule is mine for rule in m.datalog_rules] == [True, False]
        return
    _change(m, P, WRITTEN)
    expected = _frame(_stored(WRITTEN, VALUES["a rank per group"][1])[["pid", "s"]])
    assert sorted(m.con.execute("SELECT pid, stored FROM p").fetchall()) == expected
    assert [rule is mine for rule in m.datalog_rules] == [True]



@pytest.mark.parametrize("first", ["a count per group", "a rank per group"])
def test_a_failing_later_definition_leaves_the_earlier_one(rows, first):
    """A plain value whose writing fails (the product overflows a BIGINT) fails alone: the earlier
    definition's rule still writes the property and follows writes."""
    m, P = rows
    p = P.ref("q")
    ROADS["define(p.stored(...))"](m, P, VALUES[first][0])
    with pytest.raises(Exception, match="Overflow"):
        ROADS["define(p.stored(...))"](m, P, lambda p: p.v * 2147483647 * 2147483647 * 2147483647)
        m.select(p.pid, p.stored).to_df()
    _change(m, P, WRITTEN)
    expected = _frame(_stored(WRITTEN, VALUES[first][1])[["pid", "s"]])
    assert _frame(m.select(p.pid, p.stored).to_df()) == expected
    assert sorted(m.con.execute("SELECT pid, stored FROM p").fetchall()) == expected
    assert len(m.datalog_rules) == 1
