"""A top()/bottom()/limit()/order_by() beside per() totals of a variable that nothing relates to their keys.

Such a total (``count(r).per(q.g)``, r related to no q) is over r's own rows under r's filters, the same in every
group of the keys; the limit orders and cuts the query's rows, never the rows the total ranges over:

- ordered by values of the keys' variable (``top(3, desc(q.v))``), the rows are the groups of the keys among the
  rows of q the limit keeps (the groups themselves where the keys are the sort keys), each with r's total, even
  where no row of r passes r's filters (0, never no row);
- ordered by values of r (``top(2, desc(r.w))``), the rows are those of each value of r beside the keys, as where
  the query shows ``r.w`` too, and the total is over all of r's rows.

The bare total, a value of it (``* 2``, ``+ 1``) and sums, minima and maxima answer alike. Answers against pandas
over the stored tables' frames: every way the limit may choose among rows tied on the sort keys is an answer."""

import itertools

import pytest

from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import plain_rows


@pytest.fixture
def model(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("limits_beside_per_totals")
    A = m.Concept("A", identify_by={"aid": Integer})
    B = m.Concept("B", identify_by={"bid": Integer})
    A.v = m.Property(f"{A} has v {Integer}")
    A.t = m.Property(f"{A} has tier {Integer}")
    A.g = m.Property(f"{A} is in group {Integer}")
    B.w = m.Property(f"{B} has w {Integer}")
    # Tiers tie in pairs; two rows of b share the value 1.
    m.con.execute("INSERT INTO a (aid, v, t, g) SELECT i, i * 10, i % 4, i % 3 FROM range(1, 9) t(i)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (1, 1), (2, 2), (3, 3), (4, 1)")
    return m, A, B


def _plain(rows):
    """``plain_rows`` as a tuple: an answer that sets of the answers a tie allows can hold."""
    return tuple(plain_rows(rows))


def _kept(rows, keys, k):
    """Every way a limit of k keeps rows of `rows` ordered by `keys` ((column, descending) pairs, the first the
    most significant): the rows before the k-th row's keys, and each choice among the rows tied with it."""
    if not keys:
        return [rows]
    ordered = rows.sort_values([c for c, _ in keys], ascending=[not d for _, d in keys], kind="stable")
    if k is None or len(ordered) <= k:
        return [ordered]
    key = [tuple(ordered.iloc[i][c] for c, _ in keys) for i in range(len(ordered))]
    tied = [i for i in range(len(ordered)) if key[i] == key[k - 1]]
    before = list(range(tied[0]))
    return [ordered.iloc[before + list(choice)] for choice in itertools.combinations(tied, k - len(before))]


def _total(fn, frame):
    if fn == "count":
        return len(frame)
    return None if frame.empty else getattr(frame.w, fn)()


def _value(total, op):
    return None if total is None else op(total)


TWICE, PLUS_ONE, SAME = (lambda x: 2 * x), (lambda x: x + 1), (lambda x: x)

KEPT_KEYS = {
    # name: (the query over q, r; the rows the limit orders: "rows" of q or the "groups" of the keys; sort keys
    # as (column, descending); k; r's filter; the values beside each group, each (total over r's rows, op))
    "twice a count, the top rows by the keys' variable": (
        lambda m, q, r: m.where(r.w > 1, agg.top(3, agg.desc(q.v))).select(q.g, agg.count(r).per(q.g) * 2),
        "rows", [("v", True)], 3, lambda b: b[b.w > 1], [("count", TWICE)]),
    "the count itself": (
        lambda m, q, r: m.where(r.w > 1, agg.top(3, agg.desc(q.v))).select(q.g, agg.count(r).per(q.g)),
        "rows", [("v", True)], 3, lambda b: b[b.w > 1], [("count", SAME)]),
    "no counted row passes": (
        lambda m, q, r: m.where(r.w > 100, agg.top(3, agg.desc(q.v))).select(q.g, agg.count(r).per(q.g) * 2),
        "rows", [("v", True)], 3, lambda b: b[b.w > 100], [("count", TWICE)]),
    "a count plus one, the bottom rows": (
        lambda m, q, r: m.where(agg.bottom(2, q.v)).select(q.g, agg.count(r).per(q.g) + 1),
        "rows", [("v", False)], 2, lambda b: b, [("count", PLUS_ONE)]),
    "a limit by the keys' variable": (
        lambda m, q, r: m.where(agg.limit(4, q.v)).select(q.g, agg.count(r).per(q.g) + 1),
        "rows", [("v", True)], 4, lambda b: b, [("count", PLUS_ONE)]),
    "ascending, with a filter on the keys' variable": (
        lambda m, q, r: m.where(q.v > 20, agg.top(3, agg.asc(q.v))).select(q.g, agg.count(r).per(q.g) * 2),
        "rows", [("v", False)], 3, lambda b: b, [("count", TWICE)]),
    "ties among the kept rows": (
        lambda m, q, r: m.where(agg.top(3, agg.desc(q.t))).select(q.g, agg.count(r).per(q.g) * 2),
        "rows", [("t", True)], 3, lambda b: b, [("count", TWICE)]),
    "the groups ordered by the keys": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(q.g, agg.count(r).per(q.g) * 2),
        "groups", [("g", True)], 2, lambda b: b, [("count", TWICE)]),
    "sum, min and max": (
        lambda m, q, r: m.where(agg.top(3, agg.desc(q.v))).select(
            q.g, agg.sum(r.w).per(q.g), agg.min(r.w).per(q.g) * 2, agg.max(r.w).per(q.g) + 1),
        "rows", [("v", True)], 3, lambda b: b, [("sum", SAME), ("min", TWICE), ("max", PLUS_ONE)]),
    "ordered, no limit": (
        lambda m, q, r: m.where(agg.order_by(agg.desc(q.v))).select(q.g, agg.count(r).per(q.g) + 1),
        "rows", [("v", True)], None, lambda b: b, [("count", PLUS_ONE)]),
    "the concepts themselves": (
        lambda m, q, r: m.where(agg.top(3, agg.desc(q.v))).select(q.g, agg.count(r).per(q.g) * 2),
        "rows", [("v", True)], 3, lambda b: b, [("count", TWICE)]),
    # The same totals with no per(): their groups are the query's, those of the keys.
    "a total without per(), the top rows by the keys' variable": (
        lambda m, q, r: m.where(agg.top(4, agg.desc(q.v))).select(q.g, agg.count(r)),
        "rows", [("v", True)], 4, lambda b: b, [("count", SAME)]),
    "twice a total without per(), under a filter of the counted variable": (
        lambda m, q, r: m.where(r.w > 1, agg.top(3, agg.desc(q.v))).select(q.g, agg.count(r) * 2),
        "rows", [("v", True)], 3, lambda b: b[b.w > 1], [("count", TWICE)]),
    "a sum without per(), the groups ordered by the keys": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(q.g, agg.sum(r.w) + 1),
        "groups", [("g", True)], 2, lambda b: b, [("sum", PLUS_ONE)]),
    "a max without per(), ordered by the keys, no limit": (
        lambda m, q, r: m.where(agg.order_by(agg.asc(q.g))).select(q.g, agg.max(r.w)),
        "groups", [("g", False)], None, lambda b: b, [("max", SAME)]),
    "the concepts themselves, a total without per()": (
        lambda m, q, r: m.where(agg.bottom(3, q.v)).select(q.g, agg.count(r)),
        "rows", [("v", False)], 3, lambda b: b, [("count", SAME)]),
}

ROWS_OF_VALUES = {
    # name: (the query; sort keys over the pairs (g, w) as (column, descending); k; r's filter; whether r.w is
    # shown; the values beside each pair, each (total over r's rows, op))
    "the top rows by the counted variable's value": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w))).select(q.g, agg.count(r).per(q.g)),
        [("w", True)], 2, lambda b: b, False, [("count", SAME)]),
    "the same with the value shown": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w))).select(q.g, r.w, agg.count(r).per(q.g)),
        [("w", True)], 2, lambda b: b, True, [("count", SAME)]),
    "twice the count, ties among the pairs": (
        lambda m, q, r: m.where(agg.top(4, agg.desc(r.w))).select(q.g, agg.count(r).per(q.g) * 2),
        [("w", True)], 4, lambda b: b, False, [("count", TWICE)]),
    "the bottom rows, ties among the values": (
        lambda m, q, r: m.where(agg.bottom(2, r.w)).select(q.g, agg.count(r).per(q.g) + 1),
        [("w", False)], 2, lambda b: b, False, [("count", PLUS_ONE)]),
    "a limit, ascending": (
        lambda m, q, r: m.where(agg.limit(3, agg.asc(r.w))).select(q.g, agg.count(r).per(q.g)),
        [("w", False)], 3, lambda b: b, False, [("count", SAME)]),
    "a filter on the counted variable": (
        lambda m, q, r: m.where(r.w > 1, agg.top(2, agg.desc(r.w))).select(q.g, agg.count(r).per(q.g) * 2),
        [("w", True)], 2, lambda b: b[b.w > 1], False, [("count", TWICE)]),
    "no counted row passes": (
        lambda m, q, r: m.where(r.w > 100, agg.top(2, agg.desc(r.w))).select(q.g, agg.count(r).per(q.g)),
        [("w", True)], 2, lambda b: b[b.w > 100], False, [("count", SAME)]),
    "sum, min and max": (
        lambda m, q, r: m.where(agg.top(3, agg.desc(r.w))).select(
            q.g, agg.sum(r.w).per(q.g), agg.min(r.w).per(q.g) * 2, agg.max(r.w).per(q.g) + 1),
        [("w", True)], 3, lambda b: b, False, [("sum", SAME), ("min", TWICE), ("max", PLUS_ONE)]),
    "two sort keys, the keys second": (
        lambda m, q, r: m.where(agg.top(3, agg.desc(r.w), agg.asc(q.g))).select(q.g, agg.count(r).per(q.g)),
        [("w", True), ("g", False)], 3, lambda b: b, False, [("count", SAME)]),
    "ordered, no limit": (
        lambda m, q, r: m.where(agg.order_by(agg.desc(r.w))).select(q.g, agg.count(r).per(q.g) + 1),
        [("w", True)], None, lambda b: b, False, [("count", PLUS_ONE)]),
    # The same totals with no per(): their groups are the query's, those of the keys.
    "a total without per()": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w))).select(q.g, agg.count(r)),
        [("w", True)], 2, lambda b: b, False, [("count", SAME)]),
    "twice a sum without per(), under a filter of the counted variable, the keys second": (
        lambda m, q, r: m.where(r.w > 1, agg.top(3, agg.desc(r.w), agg.asc(q.g))).select(q.g, agg.sum(r.w) * 2),
        [("w", True), ("g", False)], 3, lambda b: b[b.w > 1], False, [("sum", TWICE)]),
    "a max plus one without per(), the bottom rows": (
        lambda m, q, r: m.where(agg.bottom(2, r.w)).select(q.g, agg.max(r.w) + 1),
        [("w", False)], 2, lambda b: b, False, [("max", PLUS_ONE)]),
    "a max without per(), ordered, no limit": (
        lambda m, q, r: m.where(agg.order_by(agg.desc(r.w))).select(q.g, agg.max(r.w)),
        [("w", True)], None, lambda b: b, False, [("max", SAME)]),
    "the concepts themselves, a total without per()": (
        lambda m, q, r: m.where(agg.limit(3, r.w)).select(q.g, agg.count(r)),
        [("w", True)], 3, lambda b: b, False, [("count", SAME)]),
}


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("a", "b")}


def _kept_keys_answers(case, a, b):
    _, over, keys, k, r_rows, values = KEPT_KEYS[case]
    if "filter on the keys' variable" in case:
        a = a[a.v > 20]
    rows = a[["g"]].drop_duplicates() if over == "groups" else a
    beside = tuple(_value(_total(fn, r_rows(b)), op) for fn, op in values)
    return {_plain([(g,) + beside for g in set(kept.g)]) for kept in _kept(rows, keys, k)}


def _rows_of_values_answers(case, a, b):
    _, keys, k, r_rows, shown, values = ROWS_OF_VALUES[case]
    passing = r_rows(b)
    pairs = a[["g"]].drop_duplicates().merge(passing[["w"]].drop_duplicates(), how="cross")
    beside = tuple(_value(_total(fn, passing), op) for fn, op in values)
    return {_plain([(g, w) + beside if shown else (g,) + beside for g, w in zip(kept.g, kept.w)])
            for kept in _kept(pairs, keys, k)}


def _check(query, answers, m):
    got = _plain(query.to_df().itertuples(index=False))
    assert got in answers(**_frames(m)), (got, answers(**_frames(m)))


@pytest.mark.parametrize("case", list(KEPT_KEYS))
def test_a_limit_by_the_keys_variable_keeps_groups_of_the_keys_each_with_the_total_over_its_own_rows(model, case):
    m, A, B = model
    q, r = (A, B) if case.startswith("the concepts") else (A.ref("q"), B.ref("r"))
    query = KEPT_KEYS[case][0](m, q, r)
    answers = lambda a, b: _kept_keys_answers(case, a, b)  # noqa: E731
    _check(query, answers, m)
    # A write through the connection, then the same query again; then a concept without entities.
    m.con.execute("INSERT INTO a (aid, v, t, g) VALUES (9, 95, 3, 7), (10, 5, 0, 1)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 200), (6, 2)")
    _check(query, answers, m)
    m.con.execute("DELETE FROM b")
    _check(query, answers, m)


@pytest.mark.parametrize("case", list(ROWS_OF_VALUES))
def test_a_limit_by_the_counted_variables_value_keeps_rows_of_its_values_and_counts_all_of_its_rows(model, case):
    m, A, B = model
    q, r = (A, B) if case.startswith("the concepts") else (A.ref("q"), B.ref("r"))
    query = ROWS_OF_VALUES[case][0](m, q, r)
    answers = lambda a, b: _rows_of_values_answers(case, a, b)  # noqa: E731
    _check(query, answers, m)
    m.con.execute("INSERT INTO a (aid, v, t, g) VALUES (9, 95, 3, 7)")
    m.con.execute("INSERT INTO b (bid, w) VALUES (5, 200), (6, 2)")
    _check(query, answers, m)
    m.con.execute("DELETE FROM b")
    _check(query, answers, m)


def test_a_value_of_such_totals_beside_other_aggregates_under_a_limit_is_refused(model):
    m, A, B = model
    q, r = A.ref("q"), B.ref("r")
    query = m.where(agg.top(4, agg.desc(q.v))).select(q.g, agg.count(q).per(q.g), agg.count(r).per(q.g) * 2)
    with pytest.raises(Exception, match=r"select\(\): a value of per\(\) totals") as refusal:
        query.to_df()
    assert "select the totals themselves" in str(refusal.value)
    # What it says to write answers: the totals themselves beside the other aggregates, the value on the frame.
    a, b = _frames(m).values()
    kept = a.sort_values("v", ascending=False).head(4)
    frame = m.where(agg.top(4, agg.desc(q.v))).select(q.g, agg.count(q).per(q.g), agg.count(r).per(q.g)).to_df()
    frame.iloc[:, 2] = frame.iloc[:, 2] * 2
    assert _plain(frame.itertuples(index=False)) == _plain(
        [(g, int((kept.g == g).sum()), 2 * len(b)) for g in set(kept.g)])


OWN_BESIDE = {
    # name: (the query: the groups ordered by the keys, an aggregate of the keys' own rows per them beside a
    # per() total of r; q's filter; sort keys over the groups as (column, descending); k; r's filter; the
    # aggregate of each group's rows of q; the values beside each group, each (total over r's rows, op))
    "a count of each, the top groups": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(
            q.g, agg.count(q).per(q.g), agg.count(r).per(q.g)),
        lambda a: a, [("g", True)], 2, lambda b: b, len, [("count", SAME)]),
    "a sum of the keys' rows and twice a count, the bottom groups": (
        lambda m, q, r: m.where(agg.bottom(2, q.g)).select(
            q.g, agg.sum(q.v).per(q.g), agg.count(r).per(q.g) * 2),
        lambda a: a, [("g", False)], 2, lambda b: b, lambda rows: rows.v.sum(), [("count", TWICE)]),
    "ordered, no limit, under a filter of the counted variable": (
        lambda m, q, r: m.where(r.w > 1, agg.order_by(agg.desc(q.g))).select(
            q.g, agg.count(q).per(q.g), agg.max(r.w).per(q.g)),
        lambda a: a, [("g", True)], None, lambda b: b[b.w > 1], len, [("max", SAME)]),
    "under a filter of the keys' variable": (
        lambda m, q, r: m.where(q.v > 20, agg.top(2, agg.desc(q.g))).select(
            q.g, agg.count(q).per(q.g), agg.sum(r.w).per(q.g) + 1),
        lambda a: a[a.v > 20], [("g", True)], 2, lambda b: b, len, [("sum", PLUS_ONE)]),
    "the concepts themselves": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(
            q.g, agg.count(q).per(q.g), agg.count(r).per(q.g)),
        lambda a: a, [("g", True)], 2, lambda b: b, len, [("count", SAME)]),
    "ordered by the groups' own count, then by the keys": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(agg.count(q).per(q.g)), agg.asc(q.g))).select(
            q.g, agg.count(q).per(q.g), agg.count(r).per(q.g)),
        lambda a: a, [("n", True), ("g", False)], 2, lambda b: b, len, [("count", SAME)]),
    # A total with no per() beside them is over all of r's rows, as its per() form; the groups' own aggregates
    # with no per() are per the keys.
    "a total without per() beside a count per the keys": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(q.g, agg.count(q).per(q.g), agg.count(r)),
        lambda a: a, [("g", True)], 2, lambda b: b, len, [("count", SAME)]),
    "counts without per(), ordered by the keys, no limit": (
        lambda m, q, r: m.where(agg.order_by(agg.desc(q.g))).select(q.g, agg.count(q), agg.count(r)),
        lambda a: a, [("g", True)], None, lambda b: b, len, [("count", SAME)]),
    "a sum and a max without per(), the bottom groups, under filters of each": (
        lambda m, q, r: m.where(q.v > 20, r.w > 1, agg.bottom(2, q.g)).select(q.g, agg.sum(q.v), agg.max(r.w)),
        lambda a: a[a.v > 20], [("g", False)], 2, lambda b: b[b.w > 1], lambda rows: rows.v.sum(), [("max", SAME)]),
    "the concepts themselves, ordered by their own count without per(), then by the keys": (
        lambda m, q, r: m.where(agg.top(2, agg.asc(agg.count(q)), agg.desc(q.g))).select(
            q.g, agg.count(q), agg.min(r.w)),
        lambda a: a, [("n", False), ("g", True)], 2, lambda b: b, len, [("min", SAME)]),
}


@pytest.mark.parametrize("case", list(OWN_BESIDE))
def test_groups_ordered_by_the_keys_keep_their_own_aggregates_beside_the_totals_over_other_rows(model, case):
    m, A, B = model
    q, r = (A, B) if case.startswith("the concepts") else (A.ref("q"), B.ref("r"))
    build, q_rows, keys, k, r_rows, own, values = OWN_BESIDE[case]
    query = build(m, q, r)

    def answer(a, b):
        a = q_rows(a)
        groups = a.groupby("g").size().rename("n").reset_index()  # each group with its count of q's rows
        (kept,) = _kept(groups, keys, k)  # the keys are told apart: no ties
        beside = tuple(_value(_total(fn, r_rows(b)), op) for fn, op in values)
        return [_plain([(g, own(a[a.g == g])) + beside])[0] for g in kept.g]

    for write in ("INSERT INTO a (aid, v, t, g) VALUES (9, 95, 3, 7), (10, 5, 0, 1)",
                  "INSERT INTO b (bid, w) VALUES (5, 200), (6, 2)", "DELETE FROM b", None):
        # The groups in the order the query asks for them, each with its own aggregate and r's totals.
        assert [_plain([row])[0] for row in query.to_df().itertuples(index=False)] == answer(**_frames(m))
        if write:
            m.con.execute(write)


NAMED = {
    # name: the query, its total named "n"
    "a per() total": lambda m, q, r: m.where(agg.top(3, agg.desc(q.v))).select(q.g, agg.count(r).per(q.g).alias("n")),
    "a total without per()": lambda m, q, r: m.where(agg.top(3, agg.desc(q.v))).select(q.g, agg.count(r).alias("n")),
    "groups ordered by the keys": lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(
        q.g, agg.count(q).per(q.g).alias("k"), agg.count(r).per(q.g).alias("n")),
}


@pytest.mark.parametrize("case", list(NAMED))
def test_a_name_given_to_such_a_total_names_its_column(model, case):
    m, A, B = model
    q, r = A.ref("q"), B.ref("r")
    frame = NAMED[case](m, q, r).to_df()
    assert list(frame.columns)[0] == "g" and list(frame.columns)[-1] == "n"
    assert set(frame.n) == {len(_frames(m)["b"])}


def test_distinct_rows_and_names_under_a_limit_by_the_keys_variable(model):
    m, A, B = model
    q, r = A.ref("q"), B.ref("r")
    named = m.where(agg.top(3, agg.desc(q.v))).select(q.g, (agg.count(r).per(q.g) * 2).alias("n"))
    assert list(named.to_df().columns) == ["g", "n"]
    rows = m.where(agg.top(3, agg.desc(q.v))).select(distinct(q.g, agg.count(r).per(q.g) * 2))
    assert _plain(rows.to_df().itertuples(index=False)) == _plain([(2, 8), (1, 8), (0, 8)])


RULES = {
    # name: (the rule's condition and the counts it derives per group; the rows of q the limit orders, sort keys
    # as (column, descending), k; each group's count of its own rows of q, or None where the rule derives none)
    "a total without per(), the top rows by the keys' variable": (
        lambda q, r: (agg.top(4, agg.desc(q.v)), None, agg.count(r)), "rows", [("v", True)], 4, None),
    "a count of each per the keys, the top groups": (
        lambda q, r: (agg.top(2, agg.desc(q.g)), agg.count(q).per(q.g), agg.count(r).per(q.g)),
        "groups", [("g", True)], 2, len),
    "a count per the keys beside a total without per(), the top groups": (
        lambda q, r: (agg.top(2, agg.desc(q.g)), agg.count(q).per(q.g), agg.count(r)),
        "groups", [("g", True)], 2, len),
    "counts without per(), the bottom groups": (
        lambda q, r: (agg.bottom(2, q.g), agg.count(q), agg.count(r)), "groups", [("g", False)], 2, len),
}


@pytest.mark.parametrize("case", list(RULES))
def test_a_rule_under_such_a_limit_derives_the_groups_with_the_totals_and_follows_a_write(model, case):
    from kelvo_duckdb.types import Integer as Int

    m, A, B = model
    q, r = A.ref("q"), B.ref("r")
    G = m.Concept("G", identify_by={"gk": Int})
    G.own = m.Property(f"{G} has own {Int}")
    G.n = m.Property(f"{G} beside others {Int}")
    made, over, keys, k, own = RULES[case]
    limit, own_total, total = made(q, r)
    m.where(limit).define(G.new(gk=q.g, n=total, **({"own": own_total} if own_total is not None else {})))
    y = G.ref()
    derived = m.where(y).select(y.gk, y.own, y.n)

    def answers(a, b):
        rows = a[["g"]].drop_duplicates() if over == "groups" else a
        return {_plain([(g, own(a[a.g == g]) if own else None, len(b)) for g in set(kept.g)])
                for kept in _kept(rows, keys, k)}

    for write in ("INSERT INTO a (aid, v, t, g) VALUES (9, 95, 3, 7)", "INSERT INTO b (bid, w) VALUES (5, 200)",
                  None):
        got = _plain(derived.to_df().itertuples(index=False))
        assert got in answers(**_frames(m)), (got, answers(**_frames(m)))
        if write:
            m.con.execute(write)


UNSHOWN = {
    # name: (the query, ordered by a value of the groups that no item shows beside totals apart; the same with
    # that value among the items, as the refusal says to write it; the sort keys over the groups)
    "a key no item shows": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(agg.count(q).per(q.g), agg.count(r)),
        lambda m, q, r: m.where(agg.top(2, agg.desc(q.g))).select(q.g, agg.count(q).per(q.g), agg.count(r))),
    "an identity no item shows": (
        lambda m, q, r: m.where(agg.bottom(3, q.aid)).select(q.g, agg.count(q).per(q), agg.count(r)),
        lambda m, q, r: m.where(agg.bottom(3, q.aid)).select(q.aid, q.g, agg.count(q).per(q), agg.count(r))),
}


@pytest.mark.parametrize("case", list(UNSHOWN))
def test_an_order_of_the_groups_by_a_value_no_item_shows_beside_totals_apart_is_refused(model, case):
    m, A, B = model
    q, r = A.ref("q"), B.ref("r")
    refused, written = UNSHOWN[case]
    with pytest.raises(Exception, match=r"select\(\): these totals range over groups of variables") as refusal:
        refused(m, q, r).to_df()
    assert "Select the values it orders by among the items" in str(refusal.value)
    # What it says to write answers, in order: the groups with their own counts and all of r's rows.
    a, b = _frames(m).values()
    got = [_plain([row])[0] for row in written(m, q, r).to_df().itertuples(index=False)]
    if case == "a key no item shows":
        want = [(g, int((a.g == g).sum()), len(b)) for g in sorted(set(a.g), reverse=True)[:2]]
    else:
        want = [(row.aid, row.g, 1, len(b)) for row in a.sort_values("aid").head(3).itertuples()]
    assert got == want


def _count_q(rows):
    return len(rows)


def _sum_v(rows):
    return rows.v.sum() if len(rows) else None


BESIDE_OWN_BY_VALUES = {
    # name: (the query: ordered by a value of r beside aggregates of the keys' own rows and totals of r; q's
    # filter; r's filter; sort keys over the pairs (g, w) as (column, descending); k; whether r.w is shown;
    # whether the rows are distinct(...); each group's aggregates of its rows of q; the values of r's totals)
    "counts of each per the keys": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w))).select(q.g, agg.count(q).per(q.g), agg.count(r).per(q.g)),
        None, None, [("w", True)], 2, False, False, [_count_q], [("count", SAME)]),
    "the same with the value shown": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w))).select(
            q.g, r.w, agg.count(q).per(q.g), agg.count(r).per(q.g)),
        None, None, [("w", True)], 2, True, False, [_count_q], [("count", SAME)]),
    "counts without per()": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w))).select(q.g, agg.count(q), agg.count(r)),
        None, None, [("w", True)], 2, False, False, [_count_q], [("count", SAME)]),
    "counts without per(), ties among the pairs, the keys second": (
        lambda m, q, r: m.where(agg.top(4, agg.desc(r.w), agg.asc(q.g))).select(q.g, agg.count(q), agg.count(r)),
        None, None, [("w", True), ("g", False)], 4, False, False, [_count_q], [("count", SAME)]),
    "a sum of the keys' rows and a max, the bottom rows, under filters of each": (
        lambda m, q, r: m.where(q.v > 20, r.w > 1, agg.bottom(3, r.w)).select(q.g, agg.sum(q.v), agg.max(r.w)),
        lambda a: a[a.v > 20], lambda b: b[b.w > 1], [("w", False)], 3, False, False, [_sum_v], [("max", SAME)]),
    "ordered, no limit": (
        lambda m, q, r: m.where(agg.order_by(agg.desc(r.w))).select(
            q.g, agg.count(q).per(q.g), agg.sum(r.w).per(q.g)),
        None, None, [("w", True)], None, False, False, [_count_q], [("sum", SAME)]),
    "no counted row passes": (
        lambda m, q, r: m.where(r.w > 100, agg.top(2, agg.desc(r.w))).select(q.g, agg.count(q), agg.count(r)),
        None, lambda b: b[b.w > 100], [("w", True)], 2, False, False, [_count_q], [("count", SAME)]),
    "the concepts themselves": (
        lambda m, q, r: m.where(agg.limit(3, r.w)).select(q.g, agg.count(q), agg.count(r)),
        None, None, [("w", True)], 3, False, False, [_count_q], [("count", SAME)]),
    # distinct(...) rows: the rows the limit keeps told apart by the values they show.
    "distinct rows of a total without per()": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w))).select(distinct(q.g, agg.count(r))),
        None, None, [("w", True)], 2, False, True, [], [("count", SAME)]),
    "distinct rows of a per() total, ties among the pairs": (
        lambda m, q, r: m.where(agg.top(4, agg.desc(r.w))).select(distinct(q.g, agg.count(r).per(q.g))),
        None, None, [("w", True)], 4, False, True, [], [("count", SAME)]),
    "distinct rows beside the keys' own count, the bottom rows": (
        lambda m, q, r: m.where(agg.bottom(4, r.w)).select(distinct(q.g, agg.count(q), agg.min(r.w))),
        None, None, [("w", False)], 4, False, True, [_count_q], [("min", SAME)]),
    "the concepts themselves, distinct rows": (
        lambda m, q, r: m.where(agg.top(5, agg.desc(r.w))).select(distinct(q.g, agg.count(r))),
        None, None, [("w", True)], 5, False, True, [], [("count", SAME)]),
}


@pytest.mark.parametrize("case", list(BESIDE_OWN_BY_VALUES))
def test_a_limit_by_the_counted_variables_value_beside_the_keys_own_aggregates_keeps_pairs_and_counts_each_apart(
        model, case):
    m, A, B = model
    q, r = (A, B) if case.startswith("the concepts") else (A.ref("q"), B.ref("r"))
    build, q_rows, r_rows, keys, k, shown, distinct_rows, own, values = BESIDE_OWN_BY_VALUES[case]
    query = build(m, q, r)

    def answers(a, b):
        # The query's rows: each group of the keys beside each value of r (as where the query shows r.w), each
        # with its own aggregates over its rows of q and r's totals over all of r's rows; the limit keeps k of
        # them, and distinct(...) rows are those it keeps told apart.
        a, passing = (q_rows or (lambda x: x))(a), (r_rows or (lambda x: x))(b)
        pairs = a[["g"]].drop_duplicates().merge(passing[["w"]].drop_duplicates(), how="cross")
        beside = tuple(_value(_total(fn, passing), op) for fn, op in values)
        found = set()
        for kept in _kept(pairs, keys, k):
            rows = [(g,) + ((w,) if shown else ()) + tuple(fn(a[a.g == g]) for fn in own) + beside
                    for g, w in zip(kept.g, kept.w)]
            found.add(_plain(set(rows) if distinct_rows else rows))
        return found

    for write in ("INSERT INTO a (aid, v, t, g) VALUES (9, 95, 3, 7), (10, 5, 0, 1)",
                  "INSERT INTO b (bid, w) VALUES (5, 200), (6, 2)", "DELETE FROM b", None):
        got = _plain(query.to_df().itertuples(index=False))
        assert got in answers(**_frames(m)), (got, answers(**_frames(m)))
        if write:
            m.con.execute(write)
