"""A top()/bottom()/limit() ordered by a value built only of the keys an answer groups by (a.x + a.y,
abs(a.x - a.y), upper(a.s), a.x * 2, that value beside a total) orders and cuts the groups: the answer is the k
groups with the largest (smallest) such value, each with the totals of all its rows. A sort key that reads a
field the answer does not group by (a.z) ranks rows: the limit keeps the k rows of the largest a.z and the
answer groups those.

The oracle is pandas over the facts the test inserts (never our compiler): the rows joined by hand, grouped,
sorted by the value and cut at k. Where groups tie at the cut the order between them is not defined, so an
answer is checked as k groups of the frame (with their own totals) whose sort values are the k first ones.
"""

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import math as kmath
from kelvo_duckdb.std import strings
from kelvo_duckdb.types import Integer, String

# aid, x, y, z, s, b (the B it links to, or None)
A_ROWS = [
    (1, 1, 1, 5, "p", 1), (2, 1, 1, 2, "p", 1), (3, 1, 1, 3, "q", 2), (4, 2, 0, 1, "q", None),
    (5, 3, 3, 0, "r", 2), (6, 3, 3, 9, "r", 3), (7, 0, 5, 4, "t", 3), (8, 2, 2, 7, "t", None),
    (9, 4, -3, 6, "p", 1), (13, 4, -3, 14, "p", 1),
]
# bid, w
B_ROWS = [(1, 10), (2, 30), (3, 20), (4, 20)]
# More facts, written through m.con after the first answers: they change which groups are kept.
MORE_A = [(10, 0, 9, 8, "u", 4), (11, 0, 5, 13, "s", 4), (12, 5, 5, 11, "a", None)]
MORE_B = [(5, 5)]


@pytest.fixture
def model(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("limits_ordered_by_values_of_the_keys")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    A.x = m.Property(f"{A} has x {Integer:x}")
    A.y = m.Property(f"{A} has y {Integer:y}")
    A.z = m.Property(f"{A} has z {Integer:z}")
    A.s = m.Property(f"{A} has s {String:s}")
    A.b = m.Property(f"{A} links {B:b}")
    B.w = m.Property(f"{B} has w {Integer:w}")
    insert(m, A_ROWS, B_ROWS)
    yield m, A, B
    m.con.close()


def insert(m, a_rows, b_rows):
    if b_rows:
        m.con.executemany("INSERT INTO b (bid, w) VALUES (?, ?)", b_rows)
    m.con.executemany("INSERT INTO a (aid, x, y, z, s, b_id) VALUES (?, ?, ?, ?, ?, ?)", a_rows)


def facts(a_rows, b_rows, join):
    """The rows of A (inner: joined to their B; left: with or without one), as pandas reads them."""
    a = pd.DataFrame(a_rows, columns=["aid", "x", "y", "z", "s", "b"]).astype({"b": "Int64"})
    if join is None:
        return a
    b = pd.DataFrame(b_rows, columns=["bid", "w"]).astype({"bid": "Int64"})
    return a.merge(b, left_on="b", right_on="bid", how=join)


def groups(frame, keys, totals):
    """One row per group of `keys` (NULL a key of its own) with its totals over all of its rows."""
    grouped = frame.groupby(keys, dropna=False)
    out = pd.DataFrame({name: fn(grouped) for name, fn in totals.items()}).reset_index()
    return out[keys + list(totals)]


COUNT = {"n": lambda g: g.size()}
SUM_Z = {"zs": lambda g: g["z"].sum()}


def plain(v):
    return None if pd.isna(v) else (v if isinstance(v, str) else int(v))


# name: (the query of k over a (and b), the oracle's join, its keys, its totals, the sort value of a group,
# whether the smallest values are kept, k)
CASES = {
    "top of a sum of two keys": (
        lambda m, a, b, k: m.where(agg.top(k, a.x + a.y)).select(a.x, a.y, agg.count(a)),
        None, ["x", "y"], COUNT, lambda g: g.x + g.y, False, 2),
    "bottom of a sum of two keys": (
        lambda m, a, b, k: m.where(agg.bottom(k, a.x + a.y)).select(a.x, a.y, agg.count(a)),
        None, ["x", "y"], COUNT, lambda g: g.x + g.y, True, 2),
    "top of desc() of a difference, beside a sum": (
        lambda m, a, b, k: m.where(agg.top(k, agg.desc(a.x - a.y))).select(a.x, a.y, agg.sum(a.z)),
        None, ["x", "y"], SUM_Z, lambda g: g.x - g.y, False, 3),
    "limit ordered ascending by a key times two": (
        lambda m, a, b, k: m.where(agg.limit(k, agg.asc(a.x * 2))).select(a.x, agg.count(a)),
        None, ["x"], COUNT, lambda g: g.x * 2, True, 2),
    "top of abs() of keys": (
        lambda m, a, b, k: m.where(agg.top(k, kmath.abs(a.x - a.y))).select(a.x, a.y, agg.count(a)),
        None, ["x", "y"], COUNT, lambda g: (g.x - g.y).abs(), False, 2),
    "top of a string function of a key": (
        lambda m, a, b, k: m.where(agg.top(k, strings.upper(a.s))).select(a.s, agg.count(a)),
        None, ["s"], COUNT, lambda g: g.s.str.upper(), False, 2),
    "top of one key of two, with a second sort key": (
        lambda m, a, b, k: m.where(agg.top(k, a.x * 2, agg.asc(a.y + 1))).select(a.x, a.y, agg.count(a)),
        None, ["x", "y"], COUNT, lambda g: g.x * 2 * 100 - g.y, False, 3),
    "top of a key plus a total": (
        lambda m, a, b, k: m.where(agg.top(k, a.x + agg.count(a))).select(a.x, agg.count(a)),
        None, ["x"], COUNT, lambda g: g.x + g.n, False, 2),
    "top of keys of two related variables": (
        lambda m, a, b, k: m.where(a.b == b, agg.top(k, a.x + b.w)).select(a.x, b.w, agg.count(a)),
        "inner", ["x", "w"], COUNT, lambda g: g.x + g.w, False, 2),
    "bottom of keys of a variable and an optional one": (
        lambda m, a, b, k: m.where(a.b == b.optional(), agg.bottom(k, a.x * 100 + b.w)).select(a.x, b.w, agg.count(a)),
        "left", ["x", "w"], COUNT, lambda g: g.x * 100 + g.w, True, 2),
}


def expected_groups(case, a_rows, b_rows):
    _, join, keys, totals, value, smallest, k = CASES[case]
    table = groups(facts(a_rows, b_rows, join), keys, totals)
    table["__value"] = value(table)
    table = table.sort_values("__value", ascending=smallest, na_position="last", kind="stable")
    return table, keys + list(totals), k


def check(answer, case, a_rows, b_rows):
    table, columns, k = expected_groups(case, a_rows, b_rows)
    rows = [tuple(plain(v) for v in r) for r in answer.itertuples(index=False)]
    every = {tuple(plain(v) for v in r[columns]): plain(r["__value"]) for _, r in table.iterrows()}
    assert len(rows) == min(k, len(table)), rows
    assert len(set(rows)) == len(rows), rows
    for row in rows:
        assert row in every, (row, sorted(every, key=repr))  # a whole group, its totals over all of its rows
    want = [plain(v) for v in table["__value"].head(k)]
    assert sorted((every[r] for r in rows), key=repr) == sorted(want, key=repr)


@pytest.mark.parametrize("spelling", ["reference", "concept"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_limit_ordered_by_a_value_of_the_keys_keeps_whole_groups(model, case, spelling):
    """The k groups of the largest (smallest) value, with all their rows' totals; again after facts are
    written through m.con."""
    m, A, B = model
    a, b = (A.ref("a"), B.ref("b")) if spelling == "reference" else (A, B)
    if spelling == "concept" and "optional" in case:
        b = B.ref("b")  # an optional variable is a reference of its own
    build = CASES[case][0]
    query = build(m, a, b, CASES[case][-1])
    check(query.to_df(), case, A_ROWS, B_ROWS)
    insert(m, MORE_A, MORE_B)
    check(query.to_df(), case, A_ROWS + MORE_A, B_ROWS + MORE_B)
    check(build(m, a, b, CASES[case][-1]).to_df(), case, A_ROWS + MORE_A, B_ROWS + MORE_B)


def test_a_limit_ordered_by_a_value_of_the_keys_is_one_statement_on_to_sql(model):
    """The text to_sql() shows answers as to_df() does, over the model's own tables."""
    m, A, _ = model
    a = A.ref("a")
    query = m.where(agg.top(2, a.x + a.y)).select(a.x, a.y, agg.count(a))
    got = m.con.execute(query.to_sql()).df()
    check(got, "top of a sum of two keys", A_ROWS, B_ROWS)


def kept_rows_then_groups(a_rows, k, order, keys):
    """The k rows of the largest `order` (of one row), grouped by `keys` and counted."""
    frame = facts(a_rows, [], None)
    frame["__order"] = order(frame)
    kept = frame.sort_values("__order", ascending=False, kind="stable").head(k)
    counted = kept.groupby(keys, dropna=False).size().reset_index(name="n")
    return sorted((tuple(plain(v) for v in r) for r in counted.itertuples(index=False)), key=repr)


@pytest.mark.parametrize(
    "build, order, keys",
    [
        pytest.param(lambda m, a: m.where(agg.top(3, a.z)).select(a.x, agg.count(a)), lambda f: f.z, ["x"],
                     id="a-field-not-grouped"),
        pytest.param(lambda m, a: m.where(agg.top(3, a.x + a.z)).select(a.x, agg.count(a)), lambda f: f.x + f.z,
                     ["x"], id="a-key-and-a-field-not-grouped"),
    ],
)
def test_a_limit_ordered_by_a_field_the_answer_does_not_group_keeps_rows_first(model, build, order, keys):
    """The k rows of the largest value are kept, and the answer groups those rows; after a write, again."""
    m, A, _ = model
    a = A.ref("a")
    query = build(m, a)

    def got():
        return sorted((tuple(plain(v) for v in r) for r in query.to_df().itertuples(index=False)), key=repr)

    assert got() == kept_rows_then_groups(A_ROWS, 3, order, keys)
    insert(m, MORE_A, MORE_B)
    assert got() == kept_rows_then_groups(A_ROWS + MORE_A, 3, order, keys)


@pytest.mark.parametrize(
    "case, build",
    [
        ("top of a sum of two keys", lambda m, a, b: m.where(agg.top(2, a.x + a.y)).select(
            a.x.alias("k0"), a.y.alias("k1"), agg.count(a).alias("n"))),
        ("top of keys of two related variables", lambda m, a, b: m.where(a.b == b, agg.top(2, a.x + b.w)).select(
            a.x.alias("k0"), b.w.alias("k1"), agg.count(a).alias("n"))),
    ],
)
def test_a_concept_defined_by_such_a_query_holds_the_groups_and_follows_writes(model, case, build):
    """m.define(Concept, query): its entities are the k groups, read again after a write through m.con."""
    m, A, B = model
    Kept = m.Concept("Kept")
    m.define(Kept, build(m, A.ref("a"), B.ref("b")))
    kept = Kept.ref()
    check(m.select(kept.k0, kept.k1, kept.n).to_df(), case, A_ROWS, B_ROWS)
    insert(m, MORE_A, MORE_B)
    check(m.select(kept.k0, kept.k1, kept.n).to_df(), case, A_ROWS + MORE_A, B_ROWS + MORE_B)


def side_by_side(a_rows, b_rows, k, order):
    """Each group of a.x (its count) beside each group of b.w (its count), nothing relating a and b: ordered by
    `order` ((a value of the pair's frame, ascending) each) and cut at k."""
    a = facts(a_rows, b_rows, None).groupby("x").size().reset_index(name="na")
    b = pd.DataFrame(b_rows, columns=["bid", "w"]).groupby("w").size().reset_index(name="nb")
    pairs = a.merge(b, how="cross")
    for i, (value, _) in enumerate(order):
        pairs[f"__o{i}"] = value(pairs)
    pairs = pairs.sort_values([f"__o{i}" for i in range(len(order))], ascending=[up for _, up in order])
    return sorted((tuple(plain(v) for v in r) for r in pairs[["x", "w", "na", "nb"]].head(k).itertuples(index=False)),
                  key=repr)


@pytest.mark.parametrize(
    "build, k, order",
    [
        pytest.param(lambda m, a, b, k: m.where(agg.top(k, a.x * 2, b.w)).select(a.x, b.w, agg.count(a), agg.count(b)),
                     3, [(lambda f: f.x * 2, False), (lambda f: f.w, False)], id="top-of-twice-a-key"),
        pytest.param(lambda m, a, b, k: m.where(agg.bottom(k, kmath.abs(a.x - 2), agg.desc(b.w), a.x)).select(
            a.x, b.w, agg.count(a), agg.count(b)), 4,
            [(lambda f: (f.x - 2).abs(), True), (lambda f: f.w, True), (lambda f: f.x, True)], id="bottom-of-a-distance"),
    ],
)
def test_groups_of_unrelated_variables_ordered_by_a_value_of_one_groups_keys(model, build, k, order):
    """The groups of each variable side by side, each count over its own variable's rows (never the pairs'),
    ordered and cut together; after a write, again."""
    m, A, B = model
    query = build(m, A.ref("a"), B.ref("b"), k)

    def got():
        return sorted((tuple(plain(v) for v in r) for r in query.to_df().itertuples(index=False)), key=repr)

    assert got() == side_by_side(A_ROWS, B_ROWS, k, order)
    insert(m, MORE_A, MORE_B)
    assert got() == side_by_side(A_ROWS + MORE_A, B_ROWS + MORE_B, k, order)
