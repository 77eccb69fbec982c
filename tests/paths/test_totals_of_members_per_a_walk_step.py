"""A total over members of its own (the start's edges) grouped per a walk's node at one step: in a condition
or beside the walks counted per that node, its rows are the walks with a node at that step, each with the
start's members. Answers against the walks enumerated from the loaded edges."""

import warnings
from collections import Counter, defaultdict

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

NODES = [1, 2, 3, 4, 5]
# A cycle 1-2-3-1, a chord 1-3, a tail 3-4-5 and a back edge 5-3.
EDGES = [(1, 2), (2, 3), (3, 1), (1, 3), (3, 4), (4, 5), (5, 3)]
OUT = defaultdict(list)
for _s, _t in EDGES:
    OUT[_s].append(_t)


def walks(min_hops, max_hops):
    out, frontier = [], [(a, b) for a, b in EDGES]
    for hops in range(1, max_hops + 1):
        if hops >= min_hops:
            out += frontier
        frontier = [w + (t,) for w in frontier for t in OUT[w[-1]]]
    return out


WALKS = walks(1, 2)


def totals(step, of_members):
    """Per node at the step: the total of one value per (walk, member of the walk's start)."""
    out = defaultdict(list)
    for w in WALKS:
        out[w[step]] += [of_members(t) for t in OUT[w[0]]]
    return out


def walks_per(step, keep):
    counted = Counter(w[step] for w in WALKS)
    return {(n, c) for n, c in counted.items() if keep(n)}


@pytest.fixture(scope="module")
def g(sovra_extension_path):
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m = Model("walk_step_totals")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Relationship(f"{Item} connected to {Item}")
    m.define(Item.new(id=m.data(pd.DataFrame({"id": NODES})).id))
    f = m.data(pd.DataFrame({"s": [a for a, _ in EDGES], "t": [b for _, b in EDGES]}))
    m.define(Item.connected_to(Item.lookup(id=f.s), Item.lookup(id=f.t)))
    yield m, Item
    m.con.close()


COUNTS = totals(1, lambda t: 1)
# Each: the query over u (a walk's start), p (the walks of one or two hops), and the rows it answers.
CASES = [
    pytest.param(lambda m, u, p: m.where(agg.count(u.connected_to).per(p.nodes(1)) > 4).select(
        p.nodes(1), agg.count(p.path_id).per(p.nodes(1))),
        walks_per(1, lambda n: len(COUNTS[n]) > 4), id="count-in-a-condition"),
    pytest.param(lambda m, u, p: m.where(4 < agg.per(p.nodes(1)).count(u.connected_to)).select(
        p.nodes(1), agg.count(p.path_id).per(p.nodes(1))),
        walks_per(1, lambda n: len(COUNTS[n]) > 4), id="count-in-a-condition-call-form"),
    pytest.param(lambda m, u, p: m.where(agg.count(u.connected_to).per(p.nodes(1)) > 4).select(p.nodes(1)),
                 {(n,) for n in COUNTS if len(COUNTS[n]) > 4}, id="count-in-a-condition-the-step-alone"),
    pytest.param(lambda m, u, p: m.where(agg.sum(u.connected_to.id).per(p.nodes(1)) > 10).select(
        p.nodes(1), agg.count(p.path_id).per(p.nodes(1))),
        walks_per(1, lambda n: sum(totals(1, lambda t: t)[n]) > 10), id="sum-in-a-condition"),
    pytest.param(lambda m, u, p: m.where(agg.min(u.connected_to.id).per(p.nodes(1)) > 1).select(
        p.nodes(1), agg.count(p.path_id).per(p.nodes(1))),
        walks_per(1, lambda n: min(totals(1, lambda t: t)[n]) > 1), id="min-in-a-condition"),
    pytest.param(lambda m, u, p: m.where(agg.count(u.connected_to).per(p.nodes(0)) > 8).select(
        p.nodes(0), agg.count(p.path_id).per(p.nodes(0))),
        walks_per(0, lambda n: len(totals(0, lambda t: 1)[n]) > 8), id="count-per-the-start-step"),
    pytest.param(lambda m, u, p: m.where(agg.count(u.connected_to).per(p.nodes(1)) > 4).select(
        u.id, p.nodes(1), agg.count(p.path_id).per(u, p.nodes(1))),
        {(s, n, c) for (s, n), c in Counter((w[0], w[1]) for w in WALKS).items() if len(COUNTS[n]) > 4},
        id="count-in-a-condition-items-per-start-and-step"),
    pytest.param(lambda m, u, p: m.select(p.nodes(1), agg.count(u.connected_to).per(p.nodes(1))),
                 {(n, len(c)) for n, c in COUNTS.items()}, id="count-in-the-select"),
]


@pytest.mark.parametrize("query, expected", CASES)
def test_a_total_of_members_per_a_walk_step_ranges_over_the_walks_at_that_step(g, query, expected):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    df = query(m, u, p).to_df()
    assert {tuple(int(v) for v in row) for row in df.itertuples(index=False)} == expected


def kept_walks(step, keep, read):
    """The walks whose node at the step passes ``keep``, each as the values ``read`` takes of it (a multiset)."""
    return Counter(read(w) for w in WALKS if keep(w[step]))


SUMS = totals(1, lambda t: t)
# Each: the query over u, b (the walk's ends) and p, selecting the walk's id first (or not at all), and the
# other values of the rows it answers, one per walk (a multiset: each walk is a row of its own, whatever its
# values).
ROW_CASES = [
    pytest.param(lambda m, u, b, p: m.where(agg.count(u.connected_to).per(p.nodes(1)) > 4).select(
        p.path_id, p.nodes(1)),
        kept_walks(1, lambda n: len(COUNTS[n]) > 4, lambda w: (w[1],)), id="count-in-a-condition"),
    pytest.param(lambda m, u, b, p: m.where(4 < agg.per(p.nodes(1)).count(u.connected_to)).select(
        p.path_id, p.nodes(1), u.id, b.id),
        kept_walks(1, lambda n: len(COUNTS[n]) > 4, lambda w: (w[1], w[0], w[-1])),
        id="count-in-a-condition-call-form-with-the-ends"),
    pytest.param(lambda m, u, b, p: m.where(agg.count(u.connected_to).per(p.nodes(1)) > 6).select(p.path_id, b.id),
                 kept_walks(1, lambda n: len(COUNTS[n]) > 6, lambda w: (w[-1],)), id="count-beside-the-end-alone"),
    pytest.param(lambda m, u, b, p: m.where(agg.sum(u.connected_to.id).per(p.nodes(1)) > 10).select(
        p.path_id, p.nodes(1)),
        kept_walks(1, lambda n: sum(SUMS[n]) > 10, lambda w: (w[1],)), id="sum-in-a-condition"),
    pytest.param(lambda m, u, b, p: m.where(agg.max(u.connected_to.id).per(p.nodes(1)) < 4).select(
        p.path_id, p.nodes(1)),
        kept_walks(1, lambda n: max(SUMS[n]) < 4, lambda w: (w[1],)), id="max-in-a-condition"),
    pytest.param(lambda m, u, b, p: m.where(agg.count(u.connected_to).per(p.nodes(0)) > 8).select(p.path_id, b.id),
                 kept_walks(0, lambda n: len(totals(0, lambda t: 1)[n]) > 8, lambda w: (w[-1],)),
                 id="count-per-the-start-step"),
    # a total of the walks themselves, and of their ends
    pytest.param(lambda m, u, b, p: m.where(agg.count(p.path_id).per(p.nodes(1)) > 2).select(p.path_id, p.nodes(1)),
                 kept_walks(1, lambda n: Counter(w[1] for w in WALKS)[n] > 2, lambda w: (w[1],)),
                 id="count-of-the-walks"),
    pytest.param(lambda m, u, b, p: m.where(agg.count(b).per(p.nodes(1)) > 3).select(p.path_id, p.nodes(1), b.id),
                 kept_walks(1, lambda n: Counter(w[1] for w in WALKS)[n] > 3, lambda w: (w[1], w[-1])),
                 id="count-of-the-ends"),
    pytest.param(lambda m, u, b, p: m.where(agg.count(b).per(p.nodes(1)) > 3).select(u.id),
                 kept_walks(1, lambda n: Counter(w[1] for w in WALKS)[n] > 3, lambda w: (w[0],)),
                 id="count-of-the-ends-beside-the-start-alone"),
    # beside the walks in select(): every walk with its node's total
    pytest.param(lambda m, u, b, p: m.select(p.path_id, p.nodes(1), agg.count(u.connected_to).per(p.nodes(1))),
                 Counter((w[1], len(COUNTS[w[1]])) for w in WALKS), id="count-in-the-select"),
]


@pytest.mark.parametrize("query, expected", ROW_CASES)
def test_a_total_per_a_walk_step_beside_each_walks_own_values_keeps_every_walk(g, query, expected):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    df = query(m, u, b, p).to_df()
    if df.columns[0] == "path_id":
        assert df["path_id"].is_unique
        df = df.drop(columns="path_id")
    assert Counter(tuple(int(v) for v in row) for row in df.itertuples(index=False)) == expected
