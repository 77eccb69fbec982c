"""A top()/bottom()/limit() ordered by a value of r and then by the key (a value of q), r related to no q,
beside the key, a total of q with or without per() keys and a per() total of r or of q.

The rows are those of each value of r beside each key, as where the query shows ``r.w``, the k first of them.
Each total is over its own variable's rows under its own filters, never over the rows the limit keeps:

- a total of q with no per() keys beside a per() total is over all of q's rows (``count(q)``, ``sum(q.x)``,
  ``min(q.x)``), unless its argument is a key: a key naming q's one identity field (``per(q.qid)``) is q
  itself, so ``count(q)`` is each group's count of q, one, as ``max(q.g)`` beside ``per(q.g)`` is each g;
- a total of q per the key is each group's;
- a per() total of r is over all of r's rows, the same on every row.

The oracle is pandas over the stored tables' frames; every way the limit may choose among rows tied on the
sort keys is an answer. Each query is asked again after writes through the connection."""

import itertools

import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from answer_rows import plain_rows


@pytest.fixture
def model(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("limits_by_values_beside_counts_of_the_keys_variable")
    Q = m.Concept("Q", identify_by={"qid": Integer})
    R = m.Concept("R", identify_by={"rid": Integer})
    Q.g = m.Property(f"{Q} is in group {Integer}")
    Q.x = m.Property(f"{Q} has x {Integer}")
    R.w = m.Property(f"{R} has w {Integer}")
    # Two rows of q share each of the groups 1 and 2; two rows of r share the value 3.
    m.con.execute("INSERT INTO q (qid, g, x) VALUES (18, 1, 5), (24, 1, 7), (22, 2, 1), (30, 2, 10), (31, 3, 2)")
    m.con.execute("INSERT INTO r (rid, w) VALUES (1, 3), (2, 3), (3, 1)")
    return m, Q, R


WRITES = ("INSERT INTO q (qid, g, x) VALUES (40, 4, 6), (41, 1, 3)", "INSERT INTO r (rid, w) VALUES (4, 9)",
          "DELETE FROM q WHERE qid = 31", None)


def _plain(rows):
    """``plain_rows`` as a tuple: an answer that sets of the answers a tie allows can hold."""
    return tuple(plain_rows(rows))


def _kept(rows, keys, k):
    """Every way a limit of k keeps rows of `rows` ordered by `keys` ((column, descending) pairs, the first the
    most significant): the rows before the k-th row's keys, and each choice among the rows tied with it."""
    ordered = rows.sort_values([c for c, _ in keys], ascending=[not d for _, d in keys], kind="stable")
    if len(ordered) <= k:
        return [ordered]
    key = [tuple(ordered.iloc[i][c] for c, _ in keys) for i in range(len(ordered))]
    tied = [i for i in range(len(ordered)) if key[i] == key[k - 1]]
    before = list(range(tied[0]))
    return [ordered.iloc[before + list(choice)] for choice in itertools.combinations(tied, k - len(before))]


def _count(rows):
    return len(rows)


def _sum_x(rows):
    return rows.x.sum() if len(rows) else None


def _min_x(rows):
    return rows.x.min() if len(rows) else None


def _min_w(rows):
    return rows.w.min() if len(rows) else None


ALL, GROUP = "all of q's rows", "each group's rows of q"

CASES = {
    # name: (the query; q's filter; the key's column; the sort keys over the pairs (key, w) as (column,
    # descending), a bottom() inverting each; k; whether r.w is shown; the totals beside each row, in the
    # order of the items, each (whose rows: q's or r's, over which of q's rows, the total of those rows))
    "a count without per() beside a per() total of r, the key q's identity": (
        lambda m, q, r: m.where(q.g <= 2, agg.bottom(2, agg.desc(r.w), q.qid)).select(
            q.qid, r.w, agg.count(q), agg.min(r.w).per(q.qid)),
        lambda q: q[q.g <= 2], "qid", [("w", False), ("qid", False)], 2, True,
        [("q", GROUP, _count), ("r", None, _min_w)]),
    "the same, r's value not shown, the top rows": (
        lambda m, q, r: m.where(q.g <= 2, agg.top(3, agg.desc(r.w), q.qid)).select(
            q.qid, agg.count(q), agg.count(r).per(q.qid)),
        lambda q: q[q.g <= 2], "qid", [("w", True), ("qid", True)], 3, False,
        [("q", GROUP, _count), ("r", None, _count)]),
    "a count without per() beside a per() total of r, the key a value of q": (
        lambda m, q, r: m.where(agg.bottom(2, agg.desc(r.w), q.g)).select(
            q.g, r.w, agg.count(q), agg.min(r.w).per(q.g)),
        None, "g", [("w", False), ("g", False)], 2, True, [("q", ALL, _count), ("r", None, _min_w)]),
    "the same under a filter of q, ties among the pairs, limit()": (
        lambda m, q, r: m.where(q.x > 1, agg.limit(3, r.w)).select(q.g, agg.count(q), agg.count(r).per(q.g)),
        lambda q: q[q.x > 1], "g", [("w", True)], 3, False, [("q", ALL, _count), ("r", None, _count)]),
    "a count per the key beside a per() total of r": (
        lambda m, q, r: m.where(agg.top(3, agg.desc(r.w), q.g)).select(
            q.g, r.w, agg.count(q).per(q.g), agg.count(r).per(q.g)),
        None, "g", [("w", True), ("g", True)], 3, True, [("q", GROUP, _count), ("r", None, _count)]),
    "a sum and a minimum without per() beside a per() total of r": (
        lambda m, q, r: m.where(agg.top(2, agg.desc(r.w), q.g)).select(
            q.g, agg.sum(q.x), agg.min(q.x), agg.count(r).per(q.g)),
        None, "g", [("w", True), ("g", True)], 2, False,
        [("q", ALL, _sum_x), ("q", ALL, _min_x), ("r", None, _count)]),
    "a sum without per() beside a per() total of r, the key q's identity": (
        lambda m, q, r: m.where(agg.bottom(3, agg.desc(r.w), q.qid)).select(
            q.qid, r.w, agg.sum(q.x), agg.count(r).per(q.qid)),
        None, "qid", [("w", False), ("qid", False)], 3, True, [("q", ALL, _sum_x), ("r", None, _count)]),
    "a count without per() beside a per() total of q's own": (
        lambda m, q, r: m.where(agg.top(4, agg.desc(r.w), q.g)).select(
            q.g, r.w, agg.count(q), agg.sum(q.x).per(q.g)),
        None, "g", [("w", True), ("g", True)], 4, True, [("q", ALL, _count), ("q", GROUP, _sum_x)]),
    "a count without per() beside per() totals of q's own and of r, the key q's identity": (
        lambda m, q, r: m.where(agg.bottom(3, agg.desc(r.w), q.qid)).select(
            q.qid, agg.count(q), agg.sum(q.x).per(q.qid), agg.count(r).per(q.qid)),
        None, "qid", [("w", False), ("qid", False)], 3, False,
        [("q", GROUP, _count), ("q", GROUP, _sum_x), ("r", None, _count)]),
}


def _answers(case, frames):
    _, q_rows, key, keys, k, shown, totals = CASES[case]
    q, r = (q_rows or (lambda x: x))(frames["q"]), frames["r"]
    pairs = q[[key]].drop_duplicates().merge(r[["w"]].drop_duplicates(), how="cross")

    def beside(value):
        out = []
        for whose, over, total in totals:
            rows = r if whose == "r" else (q if over == ALL else q[q[key] == value])
            out.append(total(rows))
        return tuple(out)

    return {_plain([(value,) + ((w,) if shown else ()) + beside(value) for value, w in zip(kept[key], kept.w)])
            for kept in _kept(pairs, keys, k)}


def _frames(m):
    return {name: m.con.execute(f"SELECT * FROM {name}").df() for name in ("q", "r")}


@pytest.mark.parametrize("case", list(CASES))
def test_a_limit_by_values_of_r_beside_totals_of_q_counts_each_over_its_own_rows_and_follows_writes(model, case):
    m, Q, R = model
    query = CASES[case][0](m, Q.ref("q"), R.ref("r"))
    for write in WRITES:
        got = _plain(query.to_df().itertuples(index=False))
        want = _answers(case, _frames(m))
        assert got in want, (got, want)
        if write:
            m.con.execute(write)


RULES = {
    # name: (the rule's limit and its count of q, each over the pairs (key, w); the key's column; the sort
    # keys as in CASES; k; over which of q's rows the count is)
    "the key q's identity": (
        lambda q, r: (agg.bottom(2, agg.desc(r.w), q.qid), q.qid, agg.count(q), agg.min(r.w).per(q.qid)),
        "qid", [("w", False), ("qid", False)], 2, GROUP),
    "the key a value of q": (
        lambda q, r: (agg.top(3, agg.desc(r.w), q.g), q.g, agg.count(q), agg.min(r.w).per(q.g)),
        "g", [("w", True), ("g", True)], 3, ALL),
    "a count per the key": (
        lambda q, r: (agg.top(3, agg.desc(r.w), q.g), q.g, agg.count(q).per(q.g), agg.min(r.w).per(q.g)),
        "g", [("w", True), ("g", True)], 3, GROUP),
}


@pytest.mark.parametrize("case", list(RULES))
def test_a_rule_under_such_a_limit_derives_each_kept_row_with_its_totals_and_follows_writes(model, case):
    m, Q, R = model
    q, r = Q.ref("q"), R.ref("r")
    made, key, keys, k, over = RULES[case]
    limit, value, count, total = made(q, r)
    G = m.Concept("G", identify_by={"gk": Integer, "gw": Integer})
    G.n = m.Property(f"{G} counts {Integer}")
    G.t = m.Property(f"{G} has least w {Integer}")
    m.where(limit).define(G.new(gk=value, gw=r.w, n=count, t=total))
    y = G.ref()
    derived = m.where(y).select(y.gk, y.gw, y.n, y.t)

    def answers(frames):
        qs, rs = frames["q"], frames["r"]
        pairs = qs[[key]].drop_duplicates().merge(rs[["w"]].drop_duplicates(), how="cross")
        return {_plain([(value, w, len(qs) if over == ALL else len(qs[qs[key] == value]), _min_w(rs))
                        for value, w in zip(kept[key], kept.w)]) for kept in _kept(pairs, keys, k)}

    for write in WRITES:
        got = _plain(derived.to_df().itertuples(index=False))
        want = answers(_frames(m))
        assert got in want, (got, want)
        if write:
            m.con.execute(write)
