"""Totals per different keys in one condition of where() (`(count(q).per(q.g) > 3) | (count(q).per(q.pid) > 1)`),
under not_(...), or in two conditions side by side: each total is over the groups of its own keys, a value of
each row, never over the groups of all the keys together (per g and pid, each group one row). A total over all
the rows (`count(q)`) beside one per a key is the same in every row. The totals are taken over the rows the
conditions without totals keep. The query (through a reference or the concept's own members) and the rule with
the same body answer as pandas does, and again after an insert, an update and a delete through the connection."""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, String, not_
from kelvo_duckdb.std import aggregates as agg

from grouped_rows import ROWS, grouped_concept
from grouped_rows import insert_rows as _insert

# The eight rows and two more, so that some values of v are shared: groups of g of 4, 3 and 3 rows, of v
# of 2 (3 and 5) and 1 (a missing v a group of its own).
FACTS = pd.concat([ROWS, pd.DataFrame({"pid": [9, 10], "v": [3, 5], "g": ["b", "c"]})], ignore_index=True)


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("totals_per_different_keys_in_one_condition")
    Q = grouped_concept(m)
    S = m.Concept("S", identify_by={"pid": Integer})
    _insert(m, FACTS)
    return m, Q, S


def _per(d, key):
    """Each row's count of the rows sharing its `key` (a missing value a group of its own)."""
    return d.groupby(key, dropna=False)[key].transform("size")


count = agg.count

# name: (the conditions over q; the rows that pass, from the rows by pandas)
CASES = {
    "a value, a count per g and a count per pid nested": (
        lambda q: [((q.v > 6) | (count(q).per(q.g) > 3)) | (count(q).per(q.pid) > 1)],
        lambda d: d[(d.v > 6) | (_per(d, "g") > 3) | (_per(d, "pid") > 1)]),
    "not_ of counts per g and per pid": (
        lambda q: [not_((count(q).per(q.g) > 3) | (count(q).per(q.pid) > 1))],
        lambda d: d[~((_per(d, "g") > 3) | (_per(d, "pid") > 1))]),
    "a negated count per pid beside a disjunction with a count per g": (
        lambda q: [not_(count(q).per(q.pid) > 1), (count(q).per(q.g) > 3) | (q.pid == 3)],
        lambda d: d[~(_per(d, "pid") > 1) & ((_per(d, "g") > 3) | (d.pid == 3))]),
    "the same, the negation written as a comparison": (
        lambda q: [count(q).per(q.pid) < 2, (count(q).per(q.g) > 3) | (q.pid == 3)],
        lambda d: d[(_per(d, "pid") < 2) & ((_per(d, "g") > 3) | (d.pid == 3))]),
    "counts per three keys, an arm of an arm": (
        lambda q: [(count(q).per(q.g) > 3) | ((count(q).per(q.v) > 1) | (count(q).per(q.pid) > 1))],
        lambda d: d[(_per(d, "g") > 3) | (_per(d, "v") > 1) | (_per(d, "pid") > 1)]),
    "not_ of counts per three keys": (
        lambda q: [not_(((count(q).per(q.g) > 3) | (count(q).per(q.v) > 1)) | (count(q).per(q.pid) > 1))],
        lambda d: d[~((_per(d, "g") > 3) | (_per(d, "v") > 1) | (_per(d, "pid") > 1))]),
    "& inside each arm": (
        lambda q: [((count(q).per(q.g) > 3) & (q.v > 1)) | ((count(q).per(q.v) > 1) & (q.pid > 5))],
        lambda d: d[((_per(d, "g") > 3) & (d.v > 1)) | ((_per(d, "v") > 1) & (d.pid > 5))]),
    "a sum per g beside a count per v": (
        lambda q: [(agg.sum(q.v).per(q.g) > 7) | (count(q).per(q.v) > 1)],
        lambda d: d[(d.groupby("g").v.transform("sum") > 7) | (_per(d, "v") > 1)]),
    "a count over all the rows beside a count per g": (
        lambda q: [(count(q).per(q.g) > 3) | (count(q) < 5)],
        lambda d: d[(_per(d, "g") > 3) | (len(d) < 5)]),
    "a count per g beside a count over all the rows that holds": (
        lambda q: [(count(q).per(q.g) < 4) & (count(q) > 5)],
        lambda d: d[(_per(d, "g") < 4) & (len(d) > 5)]),
    "beside a condition of the query, over the rows it keeps": (
        lambda q: [q.pid > 1, (count(q).per(q.g) > 2) | (count(q).per(q.v) > 1)],
        lambda d: (lambda k: k[(_per(k, "g") > 2) | (_per(k, "v") > 1)])(d[d.pid > 1])),
}


def _query_road(w, conds):
    m, Q, _S = w
    q = Q.ref("q")
    return sorted(int(p) for p in m.where(*conds(q)).select(q.pid).to_df().iloc[:, 0])


def _concept_road(w, conds):
    # The same query written with the concept's own members (count(Q).per(Q.g)) in place of a reference.
    m, Q, _S = w
    return sorted(int(p) for p in m.where(*conds(Q)).select(Q.pid).to_df().iloc[:, 0])


def _rule_road(w, conds):
    m, Q, S = w
    q = Q.ref("q")
    m.where(*conds(q)).define(S.new(pid=q.pid))
    return _defined(w)


def _defined(w):
    m, _Q, S = w
    return sorted(int(p) for p in m.select(S.ref("s").pid).to_df().iloc[:, 0])


ROADS = {"query": _query_road, "rule": _rule_road}
WRITINGS = dict(ROADS, concept=_concept_road)


def _pids(frame):
    return sorted(int(p) for p in frame.pid)


def _stored(m):
    """Q's rows as the table holds them now."""
    return m.con.execute("SELECT pid, v, g FROM q").df()


@pytest.mark.parametrize("road", list(WRITINGS))
@pytest.mark.parametrize("case", list(CASES))
def test_totals_per_different_keys_answer_as_pandas_does(w, case, road):
    conditions, oracle = CASES[case]
    assert WRITINGS[road](w, conditions) == _pids(oracle(FACTS))


# name: a write through the connection that changes the groups of g and of v
WRITES = {
    "insert": "INSERT INTO q (pid, v, g) VALUES (11, 7, 'c'), (12, 2, 'b')",
    "update": "UPDATE q SET g = 'a' WHERE pid IN (3, 6)",
    "delete": "DELETE FROM q WHERE pid IN (1, 4)",
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("case", ["a value, a count per g and a count per pid nested", "not_ of counts per three keys",
                                  "a count over all the rows beside a count per g"])
def test_totals_per_different_keys_answer_anew_after_a_write(w, case, write, road):
    conditions, oracle = CASES[case]
    first = ROADS[road](w, conditions)
    assert first == _pids(oracle(FACTS))
    w[0].con.execute(WRITES[write])
    again = _query_road(w, conditions) if road == "query" else _defined(w)
    assert again == _pids(oracle(_stored(w[0]))) != first


PAIRS = pd.DataFrame({"ar": ["u", "u", "u", "v", "v", "v", "v"], "an": [4, 2, 3, 5, 2, 4, 6]})


@pytest.mark.parametrize("road", list(ROADS))
def test_counts_per_each_field_of_a_two_field_identity_are_over_their_own_groups(sovra_extension_path, road):
    # per(a.ar) beside per(a.an): together the keys name each entity, and still each count is over its own field.
    from kelvo_duckdb.model import Model

    m = Model("counts_per_each_identity_field")
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    S = m.Concept("S", identify_by={"ar": String, "an": Integer})
    m.define(*[A.new(ar=r.ar, an=r.an) for r in PAIRS.itertuples()])
    a = A.ref("a")
    conds = [((count(a).per(a.an) < 2) & (a.an > 2)) | (count(a).per(a.ar) > 3)]
    if road == "query":
        got = m.where(*conds).select(a.ar, a.an).to_df()
    else:
        m.where(*conds).define(S.new(ar=a.ar, an=a.an))
        s = S.ref("s")
        got = m.select(s.ar, s.an).to_df()
    d = PAIRS
    want = d[((_per(d, "an") < 2) & (d.an > 2)) | (_per(d, "ar") > 3)]
    assert sorted(map(tuple, got.values.tolist())) == sorted(map(tuple, want.values.tolist())) == [
        ("u", 3), ("v", 2), ("v", 4), ("v", 5), ("v", 6)]
