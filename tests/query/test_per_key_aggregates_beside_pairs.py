"""Aggregates per one end of a relationship or a walk, selected beside both ends.

``m.where(u.works_with(b)).select(u.id, b.id, agg.count(b).per(u))`` is every pair of colleagues with the
number of colleagues the first has: the items beside the aggregate are the rows' groups, and the aggregate
ranges over the query's rows sharing its own keys. A walk binding the same two ends reads the same, and a rule's
head holding such an aggregate writes what the query answers. An aggregate per the walk's start that reads the
walk's other end (``count(b.tag)``) ranges over the walks alone: a start without walks counts 0.

Item 1 works with 2 and 3, 2 with 3, 3 with 1 and 4 with itself; item 9 works with no one. Items 3 and 9 have
no tag. Each answer is checked against pandas over the same pairs, or a brute-force walk of them.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import distinct
from kelvo_duckdb.std import aggregates as agg

NODES = [1, 2, 3, 4, 9]
WORKS = [(1, 2), (1, 3), (2, 3), (3, 1), (4, 4)]
TAGS = {1: "a", 2: "b", 4: "d"}


def _model(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {String:tag}")
    m.Relationship(f"{Item} works with {Item}")
    return m, Item


def _load(m, Item, pairs):
    m.define(Item.new(id=m.data(pd.DataFrame({"id": NODES})).id))
    for node, tag in TAGS.items():
        m.define(Item.lookup(id=node).tag(tag))
    f = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
    m.define(Item.works_with(Item.lookup(id=f.s), Item.lookup(id=f.t)))


@pytest.fixture(scope="module")
def items(sovra_extension_path):
    m, Item = _model("per_key_aggregates_beside_pairs")
    _load(m, Item, WORKS)
    yield m, Item
    m.con.close()


def _pairs():
    frame = pd.DataFrame(WORKS, columns=["u", "b"])
    frame["u_tag"] = frame.u.map(TAGS)
    frame["b_tag"] = frame.b.map(TAGS)
    return frame


def _value(v):
    if v is None or (not isinstance(v, str) and pd.isna(v)):
        return None
    return v if isinstance(v, str) else int(v)


def _rows(df):
    return sorted((tuple(_value(v) for v in row) for row in df.itertuples(index=False)), key=repr)


def walks(min_hops, max_hops):
    """Every walk of min..max hops over the pairs, as node tuples."""
    out, frontier = [], [(a, b) for a, b in WORKS]
    for hops in range(1, max_hops + 1):
        if hops >= min_hops:
            out += frontier
        frontier = [w + (b,) for w in frontier for a, b in WORKS if a == w[-1]]
    return out


CALLS = [
    pytest.param(lambda Item, u, b: Item.works_with(u, b), id="relationship-call"),
    pytest.param(lambda Item, u, b: u.works_with(b), id="member-call"),
    pytest.param(lambda Item, u, b: u.works_with == b, id="member-compared"),
]

# Each aggregate beside both ends, and its value for each pair (pandas, over the pairs sharing its keys).
BESIDE_PAIRS = [
    pytest.param(lambda u, b: agg.count(b).per(u), lambda f: f.groupby("u").b.transform("count"), id="count-per-u"),
    pytest.param(lambda u, b: agg.count(b).per(u.id), lambda f: f.groupby("u").b.transform("count"),
                 id="count-per-the-key-field"),
    pytest.param(lambda u, b: agg.sum(b.id).per(u), lambda f: f.groupby("u").b.transform("sum"), id="sum-per-u"),
    pytest.param(lambda u, b: agg.min(b.id).per(u), lambda f: f.groupby("u").b.transform("min"), id="min-per-u"),
    pytest.param(lambda u, b: agg.count(b.tag).per(u), lambda f: f.groupby("u").b_tag.transform("count"),
                 id="count-of-a-value-some-lack"),
    pytest.param(lambda u, b: agg.max(b.tag).per(u), lambda f: f.groupby("u").b_tag.transform("max"),
                 id="max-of-a-value-some-lack"),
    pytest.param(lambda u, b: agg.count(u).per(b), lambda f: f.groupby("b").u.transform("count"), id="count-per-b"),
]


@pytest.mark.parametrize("aggregate, oracle", BESIDE_PAIRS)
@pytest.mark.parametrize("call", CALLS)
def test_an_aggregate_per_one_end_beside_both_is_a_value_of_each_pair(items, call, aggregate, oracle):
    m, Item = items
    u, b = Item.ref(), Item.ref()
    df = m.where(call(Item, u, b)).select(u.id, b.id, aggregate(u, b)).to_df()
    f = _pairs()
    assert _rows(df) == _rows(f.assign(value=oracle(f))[["u", "b", "value"]])
    # The pairs are the ones the query without the aggregate answers, each once.
    v, c = Item.ref(), Item.ref()
    assert _rows(df[df.columns[:2]]) == _rows(m.where(call(Item, v, c)).select(v.id, c.id).to_df())


def test_the_aggregate_is_named_as_it_is_beside_its_keys_alone(items):
    m, Item = items
    u, b = Item.ref(), Item.ref()
    alone = m.where(u.works_with(b)).select(u.id, agg.count(b).per(u)).to_df()
    beside = m.where(u.works_with(b)).select(u.id, b.id, agg.count(b).per(u), agg.max(b.tag).per(u)).to_df()
    grouped = m.where(u.works_with(b)).select(u.id, agg.max(b.tag).per(u)).to_df()
    assert list(beside.columns) == ["id", "id_1", alone.columns[1], grouped.columns[1]]


# Other ways to ask it: a third column (of either end), distinct rows, a condition on the aggregate, an aggregate
# per each end, a total over all the pairs beside; each answer from pandas over the pairs.
def _with_counts(f):
    return f.assign(n=f.groupby("u").b.transform("count"), back=f.groupby("b").u.transform("count"))


SHAPES = [
    pytest.param(lambda m, u, b: m.where(u.works_with(b)).select(u.id, b.id, b.tag, agg.count(b).per(u)),
                 lambda f: f[["u", "b", "b_tag", "n"]], id="a-value-of-the-other-end"),
    pytest.param(lambda m, u, b: m.where(u.works_with(b)).select(u.id, u.tag, b.id, agg.count(b).per(u)),
                 lambda f: f[["u", "u_tag", "b", "n"]], id="a-value-of-the-keys-end"),
    pytest.param(lambda m, u, b: m.where(u.works_with(b)).select(b.id, agg.count(b).per(u)),
                 lambda f: f[["b", "n"]].drop_duplicates(), id="the-other-end-alone"),
    pytest.param(lambda m, u, b: m.where(u.works_with(b)).select(distinct(u.id, b.id, agg.count(b).per(u))),
                 lambda f: f[["u", "b", "n"]], id="distinct"),
    pytest.param(lambda m, u, b: m.where(u.works_with(b), agg.count(b).per(u) > 1).select(u.id, b.id,
                                                                                        agg.count(b).per(u)),
                 lambda f: f[f.n > 1][["u", "b", "n"]], id="a-condition-on-the-aggregate"),
    pytest.param(lambda m, u, b: m.where(u.works_with(b), agg.count(b).per(u) == 1).select(u.id, b.id,
                                                                                         agg.sum(b.id).per(u)),
                 lambda f: f[f.n == 1].assign(s=f.groupby("u").b.transform("sum"))[["u", "b", "s"]],
                 id="a-condition-on-another-aggregate"),
    pytest.param(lambda m, u, b: m.where(u.works_with(b)).select(u.id, b.id, agg.count(b).per(u),
                                                                 agg.count(u).per(b)),
                 lambda f: f[["u", "b", "n", "back"]], id="an-aggregate-per-each-end"),
    pytest.param(lambda m, u, b: m.where(u.works_with(b)).select(u.id, b.id, agg.count(b).per(u), agg.sum(b.id)),
                 lambda f: f.assign(total=f.b.sum())[["u", "b", "n", "total"]], id="a-total-of-all-pairs-beside"),
]


@pytest.mark.parametrize("build, oracle", SHAPES)
def test_other_ways_to_ask_for_pairs_beside_a_per_key_aggregate(items, build, oracle):
    m, Item = items
    u, b = Item.ref(), Item.ref()
    assert _rows(build(m, u, b).to_df()) == _rows(oracle(_with_counts(_pairs())))


# A walk of one to two steps binding the same two ends: the rows are each walk's node positions, grouped by
# the items beside the aggregates; each aggregate over the rows of its own keys.
WALK_SHAPES = [
    pytest.param(lambda m, u, b, p: m.where(p.length >= 1).select(u.id, b.id, agg.count(distinct(p.path_id)).per(u)),
                 lambda ws, w: (w[0], w[-1], sum(x[0] == w[0] for x in ws)), id="walks-per-start-beside-both-ends"),
    pytest.param(lambda m, u, b, p: m.select(u.id, b.id, agg.count(p.path_id).per(u)),
                 lambda ws, w: (w[0], w[-1], sum(len(x) for x in ws if x[0] == w[0])),
                 id="node-positions-per-start-the-walk-read-only-inside"),
    pytest.param(lambda m, u, b, p: m.where(p.length >= 1).select(u.id, b.id, agg.count(b).per(u)),
                 lambda ws, w: (w[0], w[-1], sum(len(x) for x in ws if x[0] == w[0])), id="ends-counted-per-start"),
    pytest.param(lambda m, u, b, p: m.select(u.id, b.id, p.length, agg.max(p.length).per(b)),
                 lambda ws, w: (w[0], w[-1], len(w) - 1, max(len(x) - 1 for x in ws if x[-1] == w[-1])),
                 id="longest-walk-per-end-beside-each-walks-length"),
]


@pytest.mark.parametrize("build, oracle", WALK_SHAPES)
def test_a_per_key_aggregate_beside_both_ends_of_a_walk(items, build, oracle):
    m, Item = items
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(1, 2), b).all_paths()
    ws = walks(1, 2)
    assert _rows(build(m, u, b, p).to_df()) == sorted({oracle(ws, w) for w in ws}, key=repr)


# An aggregate per the walk's start reading the end the walk reaches ranges over the walks from each start
# alone: each item has its value, over no walks when it has none (0 for a count, none for a maximum).
END_READS = [
    pytest.param(lambda u, b, p: [agg.count(b.tag).where(p.length >= 1).per(u)],
                 lambda ws: [sum(len(w) for w in ws if TAGS.get(w[-1]))], id="count-of-the-ends-value"),
    pytest.param(lambda u, b, p: [agg.count(p.path_id).where(b.tag == "a").per(u)],
                 lambda ws: [sum(len(w) for w in ws if TAGS.get(w[-1]) == "a")], id="filtered-on-the-ends-value"),
    pytest.param(lambda u, b, p: [agg.count(distinct(p.path_id)).where(b.tag == "b").per(u)],
                 lambda ws: [sum(TAGS.get(w[-1]) == "b" for w in ws)], id="walks-to-a-tagged-end"),
    pytest.param(lambda u, b, p: [agg.max(b.tag).where(p.length >= 1).per(u)],
                 lambda ws: [max((TAGS[w[-1]] for w in ws if w[-1] in TAGS), default=None)], id="max-of-the-ends-value"),
    pytest.param(lambda u, b, p: [agg.count(b.tag).per(u), agg.count(p.path_id).per(u)],
                 lambda ws: [sum(len(w) for w in ws if TAGS.get(w[-1])), sum(len(w) for w in ws)],
                 id="beside-a-count-of-the-walk"),
]


@pytest.mark.parametrize("keys", ["all", "filtered", "distinct"])
@pytest.mark.parametrize("totals, oracle", END_READS)
def test_an_aggregate_per_start_reading_the_walks_end_counts_every_start(items, totals, oracle, keys):
    m, Item = items
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(1, 2), b).all_paths()
    values = totals(u, b, p)
    if keys == "all":
        query = m.select(u.id, *values)
    elif keys == "filtered":
        query = m.where(u.id > 1).select(u.id, *values)
    else:
        query = m.select(distinct(u.id, *values))
    starts = [n for n in NODES if keys != "filtered" or n > 1]
    expected = [(n, *oracle([w for w in walks(1, 2) if w[0] == n])) for n in starts]
    assert _rows(query.to_df()) == sorted(expected, key=repr)


def test_a_rules_head_per_one_end_beside_both_follows_a_write_through_the_connection(sovra_extension_path):
    m, Item = _model("per_key_aggregates_beside_pairs_rule")
    paired = m.Relationship(f"{Item} paired with {Item} at {Integer:n}")
    try:
        # The rule first, the facts after: the rule holds for them.
        u, b = Item.ref(), Item.ref()
        m.where(u.works_with(b)).define(paired(u, b, agg.count(b).per(u)))
        _load(m, Item, WORKS)
        x, y, n = Item.ref(), Item.ref(), Integer.ref()
        query = m.where(paired(x, y, n)).select(x.id, y.id, n)

        def expected(pairs):
            f = pd.DataFrame(pairs, columns=["u", "b"])
            return _rows(f.assign(n=f.groupby("u").b.transform("count")))

        assert _rows(query.to_df()) == expected(WORKS)
        table = m.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '%works_with%'").fetchone()[0]
        m.con.execute(f'INSERT INTO "{table}" (source_id, target_id) VALUES (9, 1), (9, 2), (9, 4)')
        assert _rows(query.to_df()) == expected(WORKS + [(9, 1), (9, 2), (9, 4)])
    finally:
        m.con.close()
