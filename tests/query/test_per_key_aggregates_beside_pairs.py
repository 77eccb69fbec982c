"""Aggregates per one end of a walk.

An aggregate per the walk's start that reads the walk's other end (``count(b.tag)``) ranges over the walks
alone: a start without walks counts 0.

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

