"""Path traversals and regular path queries end to end: answers from a real
database against a brute-force enumeration of the loaded edges."""

import itertools
import numbers
import operator
import warnings
from collections import Counter, defaultdict

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb import rpq
from kelvo_duckdb.rpq import Restrictor, Selector
from kelvo_duckdb.semantic_helpers import distinct, not_
from kelvo_duckdb.std import aggregates as agg

NODES = [1, 2, 3, 4, 5]
# A cycle 1-2-3-1, a chord 1-3, a tail 3-4-5 and a back edge 5-3; "works" edges beside them.
CONNECTED = [(1, 2), (2, 3), (3, 1), (1, 3), (3, 4), (4, 5), (5, 3)]
WORKS = [(2, 4), (4, 1), (5, 5)]


@pytest.fixture
def g(sovra_extension_path, monkeypatch):
    m, Item = _paths_model(monkeypatch)
    yield m, Item
    m.con.close()


@pytest.fixture(scope="module")
def read_only_g(sovra_extension_path):
    """The same model, shared by the tests that only ask it queries (they set nothing and add nothing)."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        m, Item = _paths_model(monkeypatch)
    yield m, Item
    m.con.close()


def _paths_model(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("paths")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {String:tag}")
    m.Relationship(f"{Item} connected to {Item}")
    m.Relationship(f"{Item} works with {Item}")
    frame = m.data(pd.DataFrame({"id": NODES, "tag": ["n" + str(n) for n in NODES]}))
    m.define(Item.new(id=frame.id, tag=frame.tag))
    for rel, pairs in ((Item.connected_to, CONNECTED), (Item.works_with, WORKS)):
        f = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
        m.define(rel(Item.lookup(id=f.s), Item.lookup(id=f.t)))
    return m, Item


def walks(edges, min_hops, max_hops):
    """Every walk of min..max hops over the edges, as node tuples."""
    out = [(n,) for n in NODES] if min_hops == 0 else []
    frontier = [(a, b) for a, b in edges]
    for hops in range(1, max_hops + 1):
        if hops >= min_hops:
            out += frontier
        frontier = [w + (b,) for w in frontier for a, b in edges if a == w[-1]]
    return out


# ---------------------------------------------------------------------------
# Path traversals


@pytest.mark.parametrize("bounds", [(1, 1), (1, 2), (0, 2), (2, 4)])
def test_path_rows_are_the_walks_between_the_endpoints(read_only_g, bounds):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(*bounds), b).all_paths()
    df = m.select(u.id, b.id, p.path_id, p.length, p.nodes["index"], Item(p.nodes).id, Item(p.nodes).tag).to_df()
    df.columns = ["u", "b", "path_id", "length", "step", "node", "tag"]
    got = []
    for _, rows in df.sort_values(["path_id", "step"]).groupby("path_id"):
        nodes = tuple(int(n) for n in rows["node"])
        assert list(rows["step"]) == list(range(len(nodes)))
        assert set(rows["length"]) == {len(nodes) - 1}
        assert set(rows["u"]) == {nodes[0]} and set(rows["b"]) == {nodes[-1]}
        assert list(rows["tag"]) == ["n" + str(n) for n in nodes]
        got.append(nodes)
    assert sorted(got) == sorted(walks(CONNECTED, *bounds))


@pytest.mark.parametrize("bounds, step", [((1, 1), 0), ((1, 1), 1), ((1, 3), 2), ((0, 2), 0), ((2, 3), 3)])
def test_a_node_at_one_step_is_that_node_of_each_walk(read_only_g, bounds, step):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(*bounds), b).all_paths()
    df = m.select(p.path_id, p.nodes(step), p.nodes["index"], Item(p.nodes).id).to_df()
    df.columns = ["path_id", "node", "index", "item"]
    assert set(df["index"]) <= {step} and [int(n) for n in df["node"]] == list(df["item"])
    assert df["path_id"].is_unique  # one row per walk: the row of that step
    expected = sorted(w[step] for w in walks(CONNECTED, *bounds) if len(w) > step)
    assert sorted(int(n) for n in df["node"]) == expected


@pytest.mark.parametrize("query, keep", [
    (lambda m, p: m.where(p.nodes(1) == "3").select(p.path_id, p.nodes(1)), lambda w: w[1] == 3),
    (lambda m, p: m.where(not_(p.nodes(1) == "3")).select(p.path_id, p.nodes(1)), lambda w: w[1] != 3),
    (lambda m, p: m.where(p.nodes(1) != "4", p.nodes(1) != "2").select(p.path_id, p.nodes(1)),
     lambda w: w[1] not in (2, 4)),
], ids=["filter and projection", "under a negation", "two filters and a projection"])
def test_a_walk_read_at_one_step_by_several_parts_keeps_that_step(read_only_g, query, keep):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    df = query(m, p).to_df()
    df.columns = ["path_id", "node"]
    assert df["path_id"].is_unique
    assert sorted(int(n) for n in df["node"]) == sorted(w[1] for w in walks(CONNECTED, 1, 2) if keep(w))


WORKS_FROM = {a for a, _ in WORKS}


@pytest.mark.parametrize("condition, keep", [
    (lambda Item, u, p, c, d, e: not_(Item.works_with(c, d), c.id == p.nodes(1)), lambda w: w[1] not in WORKS_FROM),
    (lambda Item, u, p, c, d, e: (u.id == 1) | (Item.works_with(c, d) & (c.id == p.nodes(1))),
     lambda w: w[0] == 1 or w[1] in WORKS_FROM),
    (lambda Item, u, p, c, d, e: agg.count(c).where(Item.works_with(c, d), c.id == p.nodes(1)) == 0,
     lambda w: w[1] not in WORKS_FROM),
    (lambda Item, u, p, c, d, e: not_(Item.works_with(c, d),
                                      not_(Item.connected_to(d, e), e.id == p.nodes(1))),
     lambda w: all((d, w[1]) in CONNECTED for _, d in WORKS)),
    (lambda Item, u, p, c, d, e: not_(Item.works_with(c, d), c.id == p.nodes(1)) &
     not_(Item.connected_to(e, u), e.id == p.nodes(1)),
     lambda w: w[1] not in WORKS_FROM and (w[1], w[0]) not in CONNECTED),
], ids=["negation of its own variables", "arm of its own variables", "count of none", "negation in a negation",
        "two negations"])
@pytest.mark.parametrize("projected", [True, False], ids=["step projected", "step read by the condition alone"])
def test_a_condition_binding_variables_of_its_own_reads_the_querys_walk_at_its_step(read_only_g, condition, keep,
                                                                                    projected):
    # The condition is one of the query's: the walk's rows are those of the step it reads, each tested on its node.
    m, Item = read_only_g
    u, b, c, d, e = (Item.ref() for _ in range(5))
    p = m.path(u, Item.connected_to.repeat(0, 2), b).all_paths()
    step = (p.nodes(1),) if projected else ()
    df = m.where(condition(Item, u, p, c, d, e)).select(p.path_id, u.id, b.id, p.length, *step).to_df()
    assert df["path_id"].is_unique
    got = [tuple(int(v) for v in row[1:]) for row in df.itertuples(index=False)]
    expected = [(w[0], w[-1], len(w) - 1) + ((w[1],) if projected else ()) for w in walks(CONNECTED, 0, 2)
                if len(w) > 1 and keep(w)]
    assert sorted(got) == sorted(expected)


def test_a_condition_binding_variables_of_its_own_reads_the_walk_at_the_querys_one_step(g):
    m, Item = g
    u, b, c, d = Item.ref(), Item.ref(), Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    with pytest.raises(Exception, match="is read at steps 2 and 1 in one query"):
        m.where(not_(Item.works_with(c, d), c.id == p.nodes(1))).select(p.path_id, p.nodes(2)).to_df()
    assert len(m.where(not_(Item.works_with(c, d), c.id == p.nodes(2))).select(p.path_id, p.nodes(2)).to_df()) == sum(
        len(w) > 2 and w[2] not in WORKS_FROM for w in walks(CONNECTED, 1, 2))


def test_walks_counted_per_their_node_at_one_step(read_only_g):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    df = m.select(p.nodes(1), agg.count(p.path_id).per(p.nodes(1))).to_df()
    assert {int(n): c for n, c in df.itertuples(index=False)} == dict(Counter(w[1] for w in walks(CONNECTED, 1, 2)))


def test_an_aggregate_over_members_of_its_own_reading_a_step_keeps_the_querys_rows_at_that_step(read_only_g):
    # Items 1 and 3 work with no one: their walks are of no hops, with no node at step 1.
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(0, 1), b).all_paths()
    df = m.select(u.id, agg.count(u.connected_to).where(p.nodes(1) == "4").per(u)).to_df()
    stepped = [w for w in walks(WORKS, 0, 1) if len(w) > 1]
    out_degree = Counter(a for a, _ in CONNECTED)
    expected = {s: sum(w[1] == 4 for w in stepped if w[0] == s) * out_degree[s] for s in {w[0] for w in stepped}}
    assert {int(n): c for n, c in df.itertuples(index=False)} == expected

# A total beside the walks per item that holds the walk's only reading, at step 1: the query's rows, and so
# the rows the total ranges over, are the walks with a node at step 1. Each total, of the walks at step 1.
TOTALS_READING_A_STEP = [
    pytest.param(lambda Item, u, b, p: agg.count(u.connected_to).where(p.nodes(1) == "4"),
                 lambda stepped: sum(Counter(a for a, _ in CONNECTED)[w[0]] for w in stepped if w[1] == 4),
                 id="over-members-of-its-own"),
    pytest.param(lambda Item, u, b, p: agg.count(b).where(p.nodes(1) == "4"),
                 lambda stepped: sum(w[1] == 4 for w in stepped), id="filtered-on-the-step"),
    pytest.param(lambda Item, u, b, p: agg.max(p.nodes(1)), lambda stepped: max(str(w[1]) for w in stepped),
                 id="of-the-node-at-the-step"),
]


@pytest.mark.parametrize("total, oracle", TOTALS_READING_A_STEP)
def test_a_total_reading_a_step_first_keeps_the_querys_rows_at_that_step(read_only_g, total, oracle):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(0, 1), b).all_paths()
    df = m.select(u.id, agg.count(p.path_id).per(u), total(Item, u, b, p)).to_df()
    stepped = [w for w in walks(WORKS, 0, 1) if len(w) > 1]
    expected = {(s, n, oracle(stepped)) for s, n in Counter(w[0] for w in stepped).items()}
    assert {(int(s), n, t) for s, n, t in df.itertuples(index=False)} == expected


# A filter comparing the walk's node at step 1 with a total, that filter the walk's only reading, beside walks
# counted per item: the total ranges over the query's rows at step 1 (the other filters holding), and the
# filter keeps those whose node is the total.
FILTERS_ON_A_TOTAL_AT_A_STEP = [
    pytest.param(lambda b, p: [p.nodes(1) == agg.max(p.nodes(1))], lambda w: True, max, id="alone"),
    pytest.param(lambda b, p: [b.id != 3, p.nodes(1) == agg.max(p.nodes(1))], lambda w: w[-1] != 3, max,
                 id="after-another-filter"),
    pytest.param(lambda b, p: [p.nodes(1) == agg.min(p.nodes(1)), b.id != 1], lambda w: w[-1] != 1, min,
                 id="before-another-filter"),
]


@pytest.mark.parametrize("filters, keep, total", FILTERS_ON_A_TOTAL_AT_A_STEP)
def test_a_filter_on_a_total_reading_a_step_first_keeps_the_querys_rows_at_that_step(read_only_g, filters, keep,
                                                                                   total):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    df = m.where(*filters(b, p)).select(u.id, agg.count(p.path_id).per(u)).to_df()
    rows = [w for w in walks(CONNECTED, 1, 2) if keep(w)]
    top = total(str(w[1]) for w in rows)
    expected = Counter(w[0] for w in rows if str(w[1]) == top)
    assert {int(s): n for s, n in df.itertuples(index=False)} == dict(expected)


# An aggregate per item over walks that nothing else in the query names: each walk (one row per node position)
# is the aggregate's own, so every item has its total, over no walks when it has none.
WALK_TOTALS = [
    pytest.param(lambda p, k: agg.count(p.path_id).per(k), lambda ws: sum(len(w) for w in ws), id="count-of-rows"),
    pytest.param(lambda p, k: agg.sum(p.length).per(k), lambda ws: sum(len(w) * (len(w) - 1) for w in ws) if ws else None,
                 id="sum-of-length"),
    pytest.param(lambda p, k: agg.count(distinct(p.path_id)).per(k), len, id="count-of-walks"),
    pytest.param(lambda p, k: agg.count(p.path_id).where(p.length == 2).per(k),
                 lambda ws: sum(len(w) for w in ws if len(w) == 3), id="filtered-count"),
    pytest.param(lambda p, k: agg.max(p.length).per(k).alias("longest"), lambda ws: max((len(w) - 1 for w in ws), default=None),
                 id="named-max"),
]


@pytest.mark.parametrize("total, oracle", WALK_TOTALS)
@pytest.mark.parametrize("bounds", [(1, 1), (1, 2), (2, 3)])
@pytest.mark.parametrize("at", ["start", "end"])
def test_a_total_per_item_over_walks_named_only_inside_it_answers_every_item(read_only_g, total, oracle, bounds, at):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(*bounds), b).all_paths()
    key = u if at == "start" else b
    df = m.select(key.id, total(p, key)).to_df()
    end = 0 if at == "start" else -1
    expected = {n: oracle([w for w in walks(WORKS, *bounds) if w[end] == n]) for n in NODES}
    got = {int(n): (None if pd.isna(v) else int(v)) for n, v in df.itertuples(index=False)}
    assert got == expected


def test_totals_per_item_over_two_walks_each_count_their_own(read_only_g):
    m, Item = read_only_g
    u, b, c = Item.ref(), Item.ref(), Item.ref()
    works = m.path(u, Item.works_with.repeat(1, 2), b).all_paths()
    links = m.path(u, Item.connected_to.repeat(1, 1), c).all_paths()
    df = m.select(u.id, agg.count(works.path_id).per(u), agg.count(distinct(links.path_id)).per(u)).to_df()
    by_works = Counter()
    for w in walks(WORKS, 1, 2):
        by_works[w[0]] += len(w)  # one row per node position
    by_links = Counter(w[0] for w in walks(CONNECTED, 1, 1))
    assert {(int(n), x, y) for n, x, y in df.itertuples(index=False)} == {(n, by_works[n], by_links[n]) for n in NODES}


@pytest.mark.parametrize("bounds", [(1, 1), (1, 2)])
def test_walks_of_an_embedded_query_start_at_the_enclosing_item(read_only_g, bounds):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(*bounds), b).all_paths()
    df = m.select(u.id, m.select(agg.count(distinct(p.path_id)))).to_df()
    expected = Counter(w[0] for w in walks(WORKS, *bounds))
    assert {int(n): c for n, c in df.itertuples(index=False)} == {n: expected[n] for n in NODES}


def test_a_walk_that_the_query_reads_beside_the_total_still_makes_its_rows(read_only_g):
    # p.length in select() reads the walk: the rows are the walks' node positions, grouped per item and length.
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.works_with.repeat(1, 2), b).all_paths()
    df = m.select(u.id, p.length, agg.count(distinct(p.path_id)).per(u, p.length)).to_df()
    expected = Counter((w[0], len(w) - 1) for w in walks(WORKS, 1, 2))
    assert {(int(n), int(k)): c for n, k, c in df.itertuples(index=False)} == dict(expected)


@pytest.mark.parametrize("index, error, text", [
    (-1, ValueError, "a step of 0 or more"),
    (1.5, TypeError, "as a whole number"),
    (True, TypeError, "as a whole number"),
    ("index", TypeError, 'p.nodes\\["index"\\]'),
])
def test_a_node_step_that_is_not_a_whole_number_is_refused(read_only_g, index, error, text):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    with pytest.raises(error, match=text):
        p.nodes(index)


def test_two_steps_of_one_walk_in_one_query_are_refused(g):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    with pytest.raises(Exception, match="is read at steps 0 and 1 in one query"):
        m.select(p.nodes(0), p.nodes(1)).to_df()
    assert sorted(int(n) for (n,) in m.select(p.nodes(2)).to_df().itertuples(index=False)) == sorted(
        w[2] for w in walks(CONNECTED, 1, 2) if len(w) > 2)  # the walk alone is the query's source


def test_counting_walks_by_distinct_path_id_and_filtering_endpoints(g):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 3), b).all_paths()
    df = m.where(u.id == 1, b.id == 3).select(p.path_id, p.length).to_df()
    expected = [w for w in walks(CONNECTED, 1, 3) if w[0] == 1 and w[-1] == 3]
    assert df["path_id"].nunique() == len(expected)
    assert sorted(df.drop_duplicates("path_id")["length"]) == sorted(len(w) - 1 for w in expected)


@pytest.mark.parametrize("condition, keep", [
    (lambda u, b: not_(b.tag == "n3"), lambda w: w[-1] != 3),
    (lambda u, b: not_(u.tag == "n1"), lambda w: w[0] != 1),
    (lambda u, b: not_((u.tag == "n1") | (b.tag == "n3")), lambda w: w[0] != 1 and w[-1] != 3),
    (lambda u, b: agg.count(b).where(b.tag == "n3") == 0, lambda w: w[-1] != 3),
], ids=["end", "start", "either end", "count of the end"])
def test_a_condition_over_an_end_read_nowhere_else_reads_the_walks_end(read_only_g, condition, keep):
    # The walk binds its ends: the condition asks about the end of each walk, not whether any item at all is so.
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    df = m.where(condition(u, b)).select(p.path_id, p.length, p.nodes(0)).to_df()
    df.columns = ["path_id", "length", "start"]
    assert df["path_id"].is_unique
    assert sorted(zip(df["start"].astype(int), df["length"])) == sorted(
        (w[0], len(w) - 1) for w in walks(CONNECTED, 1, 2) if keep(w))


def test_path_traversal_errors(g):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    cases = [
        (lambda: m.path(u, Item.connected_to.repeat(1, 2)), TypeError, "takes (pattern) or (start, pattern, end)"),
        (lambda: m.path(u, Item.connected_to, b), TypeError, "needs a repeated relationship"),
        (lambda: m.path(u, Item.connected_to.repeat(3, 1), b), ValueError, "must not be below min_hops"),
        (lambda: m.path(u, Item.connected_to.repeat(-1, 1), b), ValueError, "min_hops must be 0 or more"),
        (lambda: m.path(u, Item.connected_to.repeat(1, 2.5), b), TypeError, "max_hops must be a whole number"),
        (lambda: m.path(u, Item.connected_to.repeat(1, 2), 7), TypeError, "the end must be a concept"),
        (lambda: m.path(u, Item.connected_to.repeat(1, 2), b).where(u.id == 1), NotImplementedError,
         "PathPattern.where"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=rpq_escape(text)):
            call()
    with pytest.raises(AttributeError, match="all_paths\\(\\) already"):
        m.path(u, Item.connected_to.repeat(1, 2), b).all_paths().ref()


def rpq_escape(text):
    import re

    return re.escape(text)


def test_row_cap_raises_instead_of_truncating(g):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 6), b).all_paths()
    m.con.execute("SET sovra_rpq_max_paths = 20")
    with pytest.raises(Exception, match="more than 20 path rows"):
        m.select(p.path_id).to_df()
    r = m.rpq(Item, rpq.plus(Item.connected_to), selector=Selector.SHORTEST(50)).paths()
    with pytest.raises(Exception, match="sovra_rpq_max_paths"):
        m.select(r.path_id).to_df()


# ---------------------------------------------------------------------------
# Regular path queries


def labelled_edges():
    return [(a, b, "connected_to") for a, b in CONNECTED] + [(a, b, "works_with") for a, b in WORKS]


def brute_paths(src, accepts, restrictor, max_len=8):
    """Every path from src (nodes, labels) of at most max_len hops whose labels `accepts`."""
    edges = labelled_edges()
    found = []

    def go(nodes, labels, used):
        if accepts(labels):
            found.append((tuple(nodes), tuple(labels)))
        if len(labels) == max_len:
            return
        if restrictor == "SIMPLE" and len(nodes) > 1 and nodes[-1] == src:
            return
        for i, (a, b, lab) in enumerate(edges):
            if a != nodes[-1]:
                continue
            if restrictor == "TRAIL" and i in used:
                continue
            if restrictor == "ACYCLIC" and b in nodes:
                continue
            if restrictor == "SIMPLE" and b in nodes and b != src:
                continue
            go(nodes + [b], labels + [lab], used | {i})

    go([src], [], frozenset())
    return found


PATTERNS = [
    # (pattern builder, acceptance over the label sequence)
    (lambda I: rpq.plus(I.connected_to), lambda ls: len(ls) >= 1 and set(ls) == {"connected_to"}),
    (lambda I: I.connected_to >> I.works_with,
     lambda ls: list(ls) == ["connected_to", "works_with"]),
    (lambda I: rpq.star(rpq.alt(I.connected_to, I.works_with)), lambda ls: True),
    (lambda I: rpq.seq(I.connected_to.opt(), rpq.repeat(I.works_with, 1, 2)),
     lambda ls: list(ls) in (["works_with"], ["works_with"] * 2, ["connected_to", "works_with"],
                             ["connected_to"] + ["works_with"] * 2)),
]

SELECTORS = [Selector.ANY_SHORTEST, Selector.ALL_SHORTEST, Selector.REACHABLE, Selector.ANY,
             Selector.SHORTEST(2), Selector.SHORTEST_GROUPS(2), ("ANY_K", 2)]
RESTRICTORS = [Restrictor.WALK, Restrictor.TRAIL, Restrictor.ACYCLIC, Restrictor.SIMPLE]


@pytest.mark.parametrize("pattern_index", range(len(PATTERNS)))
@pytest.mark.parametrize("restrictor", RESTRICTORS)
def test_selectors_and_restrictors_give_the_brute_force_paths(read_only_g, pattern_index, restrictor):
    m, Item = read_only_g
    build, accepts = PATTERNS[pattern_index]
    starts = [1, 4]
    for selector in SELECTORS:
        r = m.rpq(starts, build(Item), selector=selector, restrictor=restrictor).paths()
        df = m.select(r.path_id, r.src, r.dst, r.length, r.nodes, r.labels, r.group, r.rank).to_df()
        got = defaultdict(list)
        for row in df.sort_values("path_id").itertuples():
            nodes = tuple(int(n) for n in row.nodes)
            assert (int(row.src), int(row.dst), row.length) == (nodes[0], nodes[-1], len(nodes) - 1)
            got[(nodes[0], nodes[-1])].append((nodes, tuple(row.labels), row.group, row.rank))
        expected = defaultdict(list)
        for s in starts:
            for nodes, labels in sorted(brute_paths(s, accepts, restrictor), key=lambda p: len(p[1])):
                expected[(s, nodes[-1])].append((nodes, labels))
        where = f"{selector} {restrictor} pattern {pattern_index}"
        assert set(got) == set(expected), where
        name, k = (selector, 1) if isinstance(selector, str) else selector
        for pair, paths in expected.items():
            mine = got[pair]
            valid = {(n, lab) for n, lab in paths}
            assert all((n, lab) in valid for n, lab, _, _ in mine), where
            assert len({(n, lab) for n, lab, _, _ in mine}) == len(mine), where
            lengths = sorted({len(lab) for _, lab in paths})
            if name in ("ANY_SHORTEST", "REACHABLE", "ANY"):
                assert [len(lab) for _, lab, _, _ in mine] == [lengths[0]], where
            elif name == "ALL_SHORTEST":
                assert sorted(mine) == sorted((n, lab, None, None) for n, lab in paths if len(lab) == lengths[0]) \
                    or sorted((n, lab) for n, lab, _, _ in mine) == sorted(
                        (n, lab) for n, lab in paths if len(lab) == lengths[0]), where
                assert len(mine) == sum(len(lab) == lengths[0] for _, lab in paths), where
            elif name in ("SHORTEST_K", "ANY_K"):
                assert [len(lab) for _, lab, _, _ in mine] == [len(lab) for _, lab in paths][:k], where
            else:
                kept = lengths[:k]
                assert sorted((n, lab) for n, lab, _, _ in mine) == sorted(
                    (n, lab) for n, lab in paths if len(lab) in kept), where
                assert [grp for _, _, grp, _ in mine] == [kept.index(len(lab)) + 1 for _, lab, _, _ in mine], where
                assert [rank for _, _, _, rank in mine] == list(range(1, len(mine) + 1)), where


def test_whole_concept_start_filtered_start_and_bound_end(g):
    m, Item = g
    x = Item.ref()
    r = m.rpq(Item, rpq.plus(Item.connected_to), end=x, start_where=Item.id > 3).paths()
    df = m.where(x.tag == "n1").select(r.src, r.dst, r.length, r.edges["label"], x.id).to_df()
    # From 4 and 5, the shortest connected_to walks reaching node 1.
    assert sorted((int(a), int(b), n) for a, b, n in zip(df["src"], df["dst"], df["length"])) == [(4, 1, 3), (5, 1, 2)]
    assert all(list(lab) == ["connected_to"] * n for lab, n in zip(df.iloc[:, 3], df["length"]))
    everyone = m.rpq(Item, Item.works_with, selector=Selector.REACHABLE).paths()
    pairs = m.select(everyone.src, everyone.dst).to_df()
    assert sorted(zip(pairs["src"].astype(int), pairs["dst"].astype(int))) == sorted(WORKS)
    none = m.rpq([], Item.works_with).paths()
    assert len(m.select(none.path_id).to_df()) == 0
    # edges alone is no column: refused with what to select instead, in a projection or a filter.
    for build in (lambda: m.select(r.src, r.edges), lambda: m.where(r.edges == "x").select(r.src)):
        with pytest.raises(TypeError, match=r'^the edges of a regular path query result are no column: select '
                                            r'r\.edges\["label"\] \(the same as r\.labels'):
            build().to_df()


@pytest.mark.parametrize("key_type, key", [(Integer, int), (String, lambda n: "k" + str(n))])
def test_path_ends_and_nodes_come_back_in_the_key_type(sovra_extension_path, monkeypatch, key_type, key):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("keys")
    Place = m.Concept("Place", identify_by={"id": key_type})
    m.Relationship(f"{Place} leads to {Place}")
    m.define(Place.new(id=m.data(pd.DataFrame({"id": [key(n) for n in NODES]})).id))
    f = m.data(pd.DataFrame({"s": [key(a) for a, _ in CONNECTED], "t": [key(b) for _, b in CONNECTED]}))
    m.define(Place.leads_to(Place.lookup(id=f.s), Place.lookup(id=f.t)))
    # Oracle: plain SQL over the bridge table for the one-hop walks from 1, and the keys' own column type.
    hop = sorted(m.con.execute("SELECT source_id, target_id FROM rel_place_leads_to_place WHERE source_id = ?",
                               [key(1)]).fetchall())
    (column_type,) = m.con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 'place' "
                                   "AND column_name = 'id'").fetchone()
    x = Place.ref()
    for start in ([key(1)], Place):
        r = m.rpq(start, Place.leads_to, selector=Selector.REACHABLE, end=x).paths()
        df = m.where(r.src == key(1)).select(r.src, r.dst, r.nodes, x.id).to_df()
        assert sorted(zip(df.src, df.dst)) == hop
        assert all(list(nodes) == [a, b] for a, b, nodes in zip(df.src, df.dst, df.nodes))
        assert list(df.dst) == list(df.id)  # the end binds to its entity
        values = list(df.src) + list(df.dst) + [n for ns in df.nodes for n in ns]
        kind = numbers.Integral if column_type == "BIGINT" else str
        assert values and all(isinstance(v, kind) for v in values), (column_type, values)
    m.con.close()


def test_start_values_are_texts_and_cast_never_pasted(g):
    m, Item = g
    for start in ([1], ["1"], "1", (1,)):
        r = m.rpq(start, Item.works_with).paths()
        assert m.select(r.dst).to_df()["dst"].tolist() == []  # 1 has no works_with edge
    r = m.rpq(["2'); DROP TABLE item; --"], Item.works_with).paths()
    assert m.select(r.dst).to_df().empty
    assert len(m.con.execute("SELECT * FROM item").fetchall()) == len(NODES)


@pytest.mark.parametrize("call, error, text", [
    (lambda m, I: m.rpq(1, I.works_with, restrictor="walk"), ValueError,
     "restrictor must be one of ['ACYCLIC', 'SIMPLE', 'TRAIL', 'WALK'], got 'walk'"),
    (lambda m, I: m.rpq(1, I.works_with, selector="SHORTEST"), ValueError, "selector must be one of"),
    (lambda m, I: m.rpq(1, I.works_with, selector=("SHORTEST_K",)), ValueError,
     "rpq selector tuple must have exactly 2 elements"),
    (lambda m, I: m.rpq(1, I.works_with, selector=Selector.SHORTEST(0)), ValueError, "needs k as a whole number"),
    (lambda m, I: m.rpq([1, I], I.works_with), TypeError, "a Concept must be the sole value"),
    (lambda m, I: m.rpq(None, I.works_with), TypeError, "must be a literal scalar"),
    (lambda m, I: m.rpq(1, I.works_with, start_where=I.id > 1), ValueError,
     "start_where is only valid when start is a Concept"),
    (lambda m, I: m.rpq(I, I.works_with, start_where=I.ref().id > 1), ValueError,
     "start_where must only reference start's own properties"),
    (lambda m, I: m.rpq(1, 5), TypeError, "Cannot use int as an RPQ pattern operand"),
    (lambda m, I: rpq.label(I.works_with, "a`b"), ValueError, "cannot contain a backtick"),
    (lambda m, I: m.rpq(1, rpq.alt()), ValueError, "holds an empty alt()"),
    (lambda m, I: m.rpq(1, rpq.seq(I.works_with, rpq.alt())), ValueError, "holds an empty alt()"),
    (lambda m, I: m.rpq(1, rpq.repeat(I.works_with, 5, 2)), ValueError, "greatest count below its least"),
    (lambda m, I: m.rpq(1, rpq.repeat(I.works_with, -1)), ValueError, "whole numbers of 0 or more"),
])
def test_regular_path_query_argument_errors(read_only_g, call, error, text):
    m, Item = read_only_g
    with pytest.raises(error, match=rpq_escape(text)):
        call(m, Item)


def test_walker_refuses_what_the_host_lets_through(g):
    m, Item = g
    r = m.rpq(1, Item.works_with, selector="ANY_K").paths()
    with pytest.raises(Exception, match="need k of 1 or more"):
        m.select(r.path_id).to_df()
    walk = "SELECT * FROM sovra_rpq_walk(?, 'SELECT 1, 2, ''w''', 'ANY', 0, 'WALK', ['1'])"
    for text, message in [("", "the path pattern is empty"), ("(`w`) . ()", "an empty group () matches nothing"),
                          ("(`w`){5,2}", "greatest count below its least"), ("`w", "no closing backtick")]:
        with pytest.raises(Exception, match=rpq_escape(message)):
            m.con.execute(walk, [text]).fetchall()


# ---------------------------------------------------------------------------
# Pattern text and canonical names


def test_pattern_text_and_specs(g):
    m, Item = g
    c, w = Item.connected_to, Item.works_with
    cases = [
        (rpq.label(c), "`connected_to`"),
        (c >> w, "(`connected_to`) . (`works_with`)"),
        (rpq.label(c) | w, "(`connected_to`)|(`works_with`)"),
        (rpq.repeat(c, 2), "(`connected_to`){2,}"),
        (c.repeat(2), "(`connected_to`){2,2}"),
        (rpq.seq(c, rpq.alt(w, c), rpq.plus(c)),
         "(`connected_to`) . ((`works_with`)|(`connected_to`)) . ((`connected_to`)+)"),
        (c >> w >> c, "(`connected_to`) . (`works_with`) . (`connected_to`)"),
    ]
    for pattern, text in cases:
        assert pattern.to_regex_string() == text
    assert (c >> rpq.star(c) >> w).collect_relationship_specs() == [
        ("connected_to", "Item", "connected_to"), ("works_with", "Item", "works_with")]
    assert repr(rpq.star(rpq.label(c))) == "rpq.repeat(rpq.label('connected_to'), 0, None)"


def test_traversal_names_are_canonical_and_stubs_have_no_table(g):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    pattern = m.path(u, Item.connected_to.repeat(1, 1), b)
    p1, p2 = pattern.all_paths(), pattern.all_paths()
    r = m.rpq(1, Item.works_with).paths()
    assert (p1._var_name, p2._var_name, r._var_name) == ("path_var_q0", "path_var_q1", "rpq_var_q0")
    df = m.where(p1.length == p2.length).select(p1.path_id, p2.path_id).to_df()
    assert len(df) == len(CONNECTED) * 2 * 2  # both walks join the same endpoints: one edge, two rows each
    p3 = pattern.all_paths()
    assert p3._var_name == "path_var_q0" and p3.concept is p1.concept
    m.where(p1.length == p3.length).select(p1.path_id, p3.path_id).to_df()
    assert (p1._var_name, p3._var_name) == ("path_var_q0", "path_var_q1")
    tables = {t for (t,) in m.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    assert not {t for t in tables if t.startswith(("path_var", "rpq_var"))}


@pytest.mark.golden_printer  # an accessor's text names the stub table's column the compiler reads
def test_accessors_keys_and_stub_names(g):
    from kelvo_duckdb.compiler.ast_serializer import serialize_node
    from kelvo_duckdb.path import _PATH_STUB_PROPS, _RPQ_STUB_PROPS, _traversal_stub

    m, Item = g
    m.Concept("path_var_q0_tbl", identify_by={"id": Integer})  # a user concept holding the first stub name
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    assert p._var_name == "path_var_q1" and repr(p) == "path_var_q1_tbl.path_id"
    for accessor, column in [(p.nodes["index"], "step"),
                             (p.relationship_fields["index"], "step"), (p.relationship_fields["field_index"], "fidx"),
                             (p.relationship_fields["field"], "field_1")]:
        assert serialize_node(accessor) == "[1," + column + ",path_var_q1_tbl]"
        assert repr(accessor) == "path_var_q1_tbl." + column
    assert serialize_node(p.nodes(7)) == "[1,node_id,path_var_q1_tbl,[5,,7]]"  # the step travels with the column
    assert repr(p.nodes(7)) == "path_var_q1_tbl.node_id(7)" != repr(p.nodes(0))
    for container, key in [(p.nodes, 0), (p.nodes, "step"), (p.relationship_fields, "fidx")]:
        with pytest.raises(KeyError) as err:
            container[key]
        assert err.value.args == (key,)
    with pytest.raises(TypeError):
        p.nodes(0, u)
    assert Item(p.nodes) is Item(p.nodes) and Item(p.nodes).alias == "path_var_q1_node"
    r = m.rpq(1, Item.works_with).paths()
    assert serialize_node(r.edges["label"]) == serialize_node(r.labels)
    with pytest.raises(KeyError):
        r.edges["labels"]
    assert r.group.prop_obj.column_name == "group_num" and r.rank.prop_obj.column_name == "rank_num"
    assert _traversal_stub(m, "rpq_var_q0", _PATH_STUB_PROPS) is None
    assert _traversal_stub(m, "rpq_var_q0", _RPQ_STUB_PROPS) is r.concept


def test_all_shortest_with_a_repetition_range_walks_only_what_leads_to_the_answer(sovra_extension_path, monkeypatch):
    # A complete graph and repeat(2, 6): every pair's shortest matches have 2 hops, but walks of up to 6
    # hops number in the thousands per start. The row cap (which also caps the partial paths kept while
    # walking) is set far below them and above the answer.
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("complete")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} to {Node}")
    n = 6
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(n)})).id))
    pairs = [(a, b) for a in range(n) for b in range(n) if a != b]
    f = m.data(pd.DataFrame(pairs, columns=["s", "t"]))
    m.define(Node.to(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SET sovra_rpq_max_paths = 1000")
    r = m.rpq(Node, rpq.repeat(Node.to, 2, 6), selector=Selector.ALL_SHORTEST).paths()
    df = m.select(r.src, r.dst, r.nodes, r.length).to_df()
    # Brute force: every walk of 2 to 6 hops, then per pair the ones of the pair's least length.
    walks = [w for hops in range(2, 7) for w in itertools.product(range(n), repeat=hops + 1)
             if all(a != b for a, b in zip(w, w[1:]))]
    least = {}
    for w in walks:
        least[(w[0], w[-1])] = min(least.get((w[0], w[-1]), 99), len(w) - 1)
    expected = sorted(w for w in walks if len(w) - 1 == least[(w[0], w[-1])])
    assert sorted(tuple(int(v) for v in nodes) for nodes in df.nodes) == expected
    assert len(expected) == 150 and set(df.length) == {2}
    m.con.close()


# ---------------------------------------------------------------------------
# A variable a walk binds, read by its key beside a key column that holds it

ORDERS = {10: 3, 11: 5, 12: 3, 13: 1}  # order number -> the item that bought it


@pytest.fixture(scope="module")
def bought_g(sovra_extension_path):
    """The paths model with orders, each bought by an item (a key column of the orders' table)."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        m, Item = _paths_model(monkeypatch)
    Order = m.Concept("Order", identify_by={"no": Integer})
    m.Property(f"{Order} bought by {Item:buyer}")
    f = m.data(pd.DataFrame({"no": list(ORDERS), "item": list(ORDERS.values())}))
    m.define(Order.new(no=f.no, buyer=Item.lookup(id=f.item)))
    yield m, Item, Order
    m.con.close()


@pytest.mark.parametrize("bounds", [(1, 1), (1, 2), (0, 2)])
def test_the_nodes_of_a_walk_meet_a_key_column_that_holds_them(bought_g, bounds):
    """The concept of a walk's nodes, read by its key alone and equated with an order's buyer: the orders'
    buyer column stands for the nodes' own rows, and the rows are each order's buyer at each step of a walk
    through it."""
    m, Item, Order = bought_g
    u, b, o = Item.ref(), Item.ref(), Order.ref()
    p = m.path(u, Item.connected_to.repeat(*bounds), b).all_paths()
    node = Item(p.nodes)
    df = m.where(o.buyer == node).select(o.no, p.path_id, p.nodes["index"], node.id).to_df()
    df.columns = ["no", "path_id", "step", "item"]
    got = Counter((r.no, r.step, r.item) for r in df.drop_duplicates(["no", "path_id", "step"]).itertuples())
    expected = Counter((no, i, n) for w in walks(CONNECTED, *bounds) for no, buyer in ORDERS.items()
                       for i, n in enumerate(w) if n == buyer)
    assert got == expected and expected


def _shortest_lengths(edges, start):
    """Per node reached from ``start`` by one hop or more, the least number of hops (breadth first)."""
    least, frontier, hops = {}, {start}, 0
    while frontier:
        hops += 1
        frontier = {b for a, b in edges if a in frontier} - set(least)
        least.update((n, hops) for n in frontier)
    return least


def _walk_end_meets_a_buyer(m, Item, Order):
    u, b, o = Item.ref(), Item.ref(), Order.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    query = m.where(u.id == 1, o.buyer == b).select(o.no, p.path_id, b.id)
    expected = Counter((no, w[-1]) for w in walks(CONNECTED, 1, 2) if w[0] == 1
                       for no, buyer in ORDERS.items() if buyer == w[-1])
    return query, expected


def _walk_start_meets_a_buyer(m, Item, Order):
    u, b, o = Item.ref(), Item.ref(), Order.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    query = m.where(o.buyer == u, b.id == 4).select(o.no, p.path_id, p.length)
    expected = Counter((no, len(w) - 1) for w in walks(CONNECTED, 1, 2) if w[-1] == 4
                       for no, buyer in ORDERS.items() if buyer == w[0])
    return query, expected


def _regular_path_end_meets_a_buyer(m, Item, Order):
    b, o = Item.ref(), Order.ref()
    r = m.rpq(Item, rpq.plus(Item.connected_to), end=b, selector=Selector.ANY_SHORTEST,
              start_where=Item.id == 1).paths()
    query = m.where(o.buyer == b).select(o.no, r.path_id, r.length)
    least = _shortest_lengths(CONNECTED, 1)
    expected = Counter((no, least[buyer]) for no, buyer in ORDERS.items() if buyer in least)
    return query, expected


@pytest.mark.parametrize("build", [
    pytest.param(_walk_end_meets_a_buyer, id="a-walks-end"),
    pytest.param(_walk_start_meets_a_buyer, id="a-walks-start"),
    pytest.param(_regular_path_end_meets_a_buyer, id="a-regular-paths-end"),
])
def test_a_walks_end_related_to_another_concept_relates_the_walk(bought_g, build):
    """A condition relating a walk's start or end to an order (o.buyer == end) relates the order to the walk:
    each order meets each walk through its buyer, not every walk; one row per order and walk."""
    m, Item, Order = bought_g
    query, expected = build(m, Item, Order)
    df = query.to_df()
    df.columns = ["no", "path_id", "value"]
    got = Counter((r.no, r.value) for r in df.drop_duplicates(["no", "path_id"]).itertuples())
    assert got == expected and expected


def _walk_rows_by(ws, key, value=len):
    """Per key of a walk (its start, its end), the total of `value` over its walks (len: its rows, one per node)."""
    out = Counter()
    for w in ws:
        out[key(w)] += value(w)
    return out


_START, _END = (lambda w: w[0]), (lambda w: w[-1])

# A condition on an aggregate over a walk that binds both ends the query selects: the walk joins those ends in
# the query's rows, and the aggregate is over the rows sharing its keys, as the same aggregate in select() is.
# Each: the relationship walked and its bounds, the condition, the test of each walk's ends the answer keeps.
WALK_CONDITIONS = [
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: agg.count(p.path_id).per(u) > 8,
                 lambda ws, w: _walk_rows_by(ws, _START)[w[0]] > 8, id="count-per-start"),
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: agg.count(p.path_id).per(u.id) > 8,
                 lambda ws, w: _walk_rows_by(ws, _START)[w[0]] > 8, id="count-per-start-id"),
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: 8 < agg.count(p.path_id).per(u),
                 lambda ws, w: _walk_rows_by(ws, _START)[w[0]] > 8, id="count-per-start-on-the-right"),
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: agg.count(p.path_id).per(b) > 10,
                 lambda ws, w: _walk_rows_by(ws, _END)[w[-1]] > 10, id="count-per-end"),
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: agg.count(p.path_id).per(b.id) > 10,
                 lambda ws, w: _walk_rows_by(ws, _END)[w[-1]] > 10, id="count-per-end-id"),
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: agg.sum(p.length).per(u) > 14,
                 lambda ws, w: _walk_rows_by(ws, _START, lambda v: len(v) * (len(v) - 1))[w[0]] > 14,
                 id="sum-per-start"),
    pytest.param(WORKS, (0, 1), lambda u, b, p: agg.max(p.length).per(u) == 1,
                 lambda ws, w: any(len(v) == 2 and v[0] == w[0] for v in ws), id="max-per-start"),
    pytest.param(WORKS, (1, 2), lambda u, b, p: agg.max(p.length).per(b) == 2,
                 lambda ws, w: any(len(v) == 3 and v[-1] == w[-1] for v in ws), id="max-per-end"),
    pytest.param(WORKS, (1, 2), lambda u, b, p: agg.min(p.length).per(u) < agg.max(p.length).per(u),
                 lambda ws, w: len({len(v) for v in ws if v[0] == w[0]}) > 1, id="min-below-max-per-start"),
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: agg.count(p.path_id) > 2,
                 lambda ws, w: _walk_rows_by(ws, lambda v: (v[0], v[-1]))[(w[0], w[-1])] > 2,
                 id="total-per-selected-pair"),
    pytest.param(CONNECTED, (1, 2), lambda u, b, p: (agg.count(b).per(u) > 8) & (p.length >= 1),
                 lambda ws, w: _walk_rows_by(ws, _START)[w[0]] > 8, id="count-of-the-end-beside-the-walk"),
]


@pytest.mark.parametrize("edges, bounds, condition, keep", WALK_CONDITIONS)
def test_a_condition_on_an_aggregate_over_a_walk_keeps_the_pairs_the_walk_joins(read_only_g, edges, bounds,
                                                                                condition, keep):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    rel = Item.connected_to if edges is CONNECTED else Item.works_with
    p = m.path(u, rel.repeat(*bounds), b).all_paths()
    df = m.where(condition(u, b, p)).select(u.id, b.id).to_df()
    ws = walks(edges, *bounds)
    expected = {(w[0], w[-1]) for w in ws if keep(ws, w)}
    assert expected and len(expected) < len({(w[0], w[-1]) for w in ws})
    assert {(int(s), int(e)) for s, e in df.itertuples(index=False)} == expected


def test_a_condition_on_a_count_per_item_over_walks_agrees_with_the_selected_count(read_only_g):
    # The same count in select() and filtered in pandas; and beside it the pairs a relationship joins, of the
    # items with more than one such pair.
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    selected = m.select(u.id, b.id, agg.count(p.path_id).per(u)).to_df()
    selected.columns = ["u", "b", "n"]
    want = {(s, e) for s, e, n in selected.itertuples(index=False) if n > 8}
    got = m.where(agg.count(p.path_id).per(u) > 8).select(u.id, b.id).to_df()
    assert want and {(s, e) for s, e in got.itertuples(index=False)} == want
    linked = m.where(Item.connected_to(u, b), agg.count(b).per(u) > 1).select(u.id, b.id).to_df()
    out_degree = Counter(a for a, _ in CONNECTED)
    assert {(s, e) for s, e in linked.itertuples(index=False)} == {(a, t) for a, t in CONNECTED if out_degree[a] > 1}


@pytest.mark.parametrize("total", [
    pytest.param(lambda p: agg.count(p.path_id).where(p.length == 2), id="filtered"),
    pytest.param(lambda p: agg.count(distinct(p.path_id)), id="distinct"),
])
def test_a_filtered_or_distinct_aggregate_over_a_walk_joining_the_selected_ends_is_refused(g, total):
    # Over the rows sharing its keys it is a window, which takes neither; the embedded query over a walk of its
    # own from the same start answers it.
    m, Item = g
    u, b, c = Item.ref(), Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    with pytest.raises(Exception, match=r"where\(\): count\(\.\.\.\)\.per\(\.\.\.\) is a condition on the groups of its "
                                        r"keys.*Write it over a reference of its own in an embedded query"):
        m.where(total(p).per(u) > 2).select(u.id, b.id).to_df()
    own = m.path(u, Item.connected_to.repeat(1, 2), c).all_paths()
    df = m.where(m.where(own.length == 2).select(agg.count(distinct(own.path_id))) > 2, p.length >= 1) \
        .select(u.id, b.id).to_df()
    ws = walks(CONNECTED, 1, 2)
    two_hops = Counter(w[0] for w in ws if len(w) == 3)
    assert {(s, e) for s, e in df.itertuples(index=False)} == {(w[0], w[-1]) for w in ws if two_hops[w[0]] > 2}



# An aggregate over a walk's ends in a condition, compared with a number, and the walk named nowhere else in the
# query (or only inside the aggregate): the walk made between the two ends is what relates them, so the query's
# rows are the walk's rows. Each: the aggregate, its total over the other end's ids on the rows of each key (one
# row per node position of each walk), the comparison, the number, and the end its keys are at.
ENDS_ONLY_CONDITIONS = [
    pytest.param(lambda u, b, p: agg.count(b).per(u), len, operator.gt, 8, "start", id="count-of-end-per-start"),
    pytest.param(lambda u, b, p: agg.count(b).per(u.id), len, operator.gt, 8, "start", id="per-start-id"),
    pytest.param(lambda u, b, p: agg.count(b).per(u), len, operator.eq, 13, "start", id="count-equal"),
    pytest.param(lambda u, b, p: agg.count(u).per(b), len, operator.gt, 10, "end", id="count-of-start-per-end"),
    pytest.param(lambda u, b, p: agg.count(u).per(b.id), len, operator.eq, 5, "end", id="per-end-id-equal"),
    pytest.param(lambda u, b, p: agg.count(p.path_id).per(u), len, operator.eq, 8, "start", id="walk-id-equal"),
    pytest.param(lambda u, b, p: agg.count(p.path_id).per(b), len, operator.eq, 11, "end", id="walk-id-per-end"),
    pytest.param(lambda u, b, p: agg.max(b.id).per(u), max, operator.eq, 5, "start", id="max-of-end"),
    pytest.param(lambda u, b, p: agg.min(b.id).per(u), min, operator.gt, 1, "start", id="min-of-end"),
    pytest.param(lambda u, b, p: agg.sum(b.id).per(u), sum, operator.gt, 30, "start", id="sum-of-end"),
]


@pytest.mark.parametrize("selected", ["both-ends", "key-end"])
@pytest.mark.parametrize("total, oracle, compare, number, at", ENDS_ONLY_CONDITIONS)
def test_a_condition_on_an_aggregate_of_a_walks_ends_ranges_over_the_walk(read_only_g, total, oracle, compare,
                                                                          number, at, selected):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    key, key_at, other_at = (u, 0, -1) if at == "start" else (b, -1, 0)
    items = (u.id, b.id) if selected == "both-ends" else (key.id,)
    got = m.where(compare(total(u, b, p), number)).select(*items).to_df()
    got = {tuple(int(v) for v in row) for row in got.itertuples(index=False)}
    ws = walks(CONNECTED, 1, 2)
    values = defaultdict(list)
    for w in ws:
        values[w[key_at]].extend([w[other_at]] * len(w))
    kept = {n for n, v in values.items() if compare(oracle(v), number)}
    pick = (lambda w: (w[0], w[-1])) if selected == "both-ends" else (lambda w: (w[key_at],))
    expected = {pick(w) for w in ws if w[key_at] in kept}
    assert expected and len(expected) < len({pick(w) for w in ws})
    assert got == expected
    # The same aggregate in select(), filtered in pandas.
    shown = m.select(*items, total(u, b, p)).to_df()
    assert {tuple(int(v) for v in row[:-1]) for row in shown.itertuples(index=False) if compare(row[-1], number)} == got


# An aggregate without per() compared with a value of the end the query keeps, the walk's other end read nowhere
# (or only inside it): its rows are the walks from (or to) that end, with the ends they reach, as the same
# aggregate beside that end in select() groups them. Each: the aggregate, its total over the rows of one key's
# walks (each walk given once per node position), the end kept, and the comparison with that end's id.
TOTALS_BESIDE_ONE_END = [
    pytest.param(lambda u, b, p: agg.count(p.path_id), lambda ws: sum(len(w) for w in ws), "start",
                 lambda total, n: total > n * 3, id="count-of-walk-rows"),
    pytest.param(lambda u, b, p: agg.count(distinct(p.path_id)), len, "start", lambda total, n: total > n,
                 id="count-of-walks"),
    pytest.param(lambda u, b, p: agg.count(b), lambda ws: sum(len(w) for w in ws), "start",
                 lambda total, n: total > n * 3, id="count-of-ends-reached"),
    pytest.param(lambda u, b, p: agg.count(u), lambda ws: sum(len(w) for w in ws), "end",
                 lambda total, n: total > n * 3, id="count-of-starts-reaching"),
    pytest.param(lambda u, b, p: agg.min(b.id), lambda ws: min(w[-1] for w in ws), "start",
                 lambda total, n: total < n - 1, id="least-end-below-the-start"),
    pytest.param(lambda u, b, p: agg.sum(p.length).where(p.length == 2), lambda ws: 6 * sum(len(w) == 3 for w in ws),
                 "start", lambda total, n: total >= n * 6, id="filtered-sum"),
    pytest.param(lambda u, b, p: agg.max(p.length), lambda ws: max(len(w) - 1 for w in ws), "end",
                 lambda total, n: total == n - 3, id="longest-equal"),
]


@pytest.mark.parametrize("total, oracle, at, compare", TOTALS_BESIDE_ONE_END)
def test_a_total_compared_with_a_value_of_one_end_ranges_over_that_ends_walks(read_only_g, total, oracle, at,
                                                                              compare):
    m, Item = read_only_g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    key, key_at = (u, 0) if at == "start" else (b, -1)
    got = m.where(compare(total(u, b, p), key.id)).select(key.id).to_df()
    ws = walks(CONNECTED, 1, 2)
    expected = {n for n in NODES if compare(oracle([w for w in ws if w[key_at] == n]), n)}
    assert expected and expected != set(NODES)
    assert {int(n) for (n,) in got.itertuples(index=False)} == expected
    shown = m.select(key.id, total(u, b, p)).to_df()
    assert {int(n) for n, t in shown.itertuples(index=False) if compare(t, n)} == expected


def test_a_walk_named_nowhere_relates_its_ends_until_something_else_does(g):
    m, Item = g
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    pairs = lambda q: {(int(s), int(e)) for s, e in q.to_df().itertuples(index=False)}  # noqa: E731
    starts = lambda ws, k: {w[0] for w in ws if sum(len(v) for v in ws if v[0] == w[0]) > k}  # noqa: E731
    assert pairs(m.select(u.id, b.id)) == {(w[0], w[-1]) for w in walks(CONNECTED, 1, 2)}
    assert len(pairs(m.select(u.id, b.id).cross_join())) == len(NODES) ** 2  # a product asked for stays one
    linked = m.where(Item.works_with(u, b), agg.count(b).per(u) >= 1).select(u.id, b.id)
    assert pairs(linked) == set(WORKS)  # a relationship relates them: the walk is not the query's
    # A write through the connection: the next query ranges over the walks of the new edges.
    query = m.where(agg.count(b).per(u) > 8).select(u.id, b.id)
    assert pairs(query) == {(w[0], w[-1]) for w in walks(CONNECTED, 1, 2) if w[0] in starts(walks(CONNECTED, 1, 2), 8)}
    table = m.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '%connected_to%'").fetchone()[0]
    m.con.execute(f'INSERT INTO "{table}" (source_id, target_id) VALUES (4, 1), (4, 2)')
    grown = walks(CONNECTED + [(4, 1), (4, 2)], 1, 2)
    assert 4 in starts(grown, 8) and pairs(query) == {(w[0], w[-1]) for w in grown if w[0] in starts(grown, 8)}
    # Two walks made between the same two ends: the query names neither, so it is refused.
    m.path(u, Item.connected_to.repeat(1, 1), b).all_paths()
    with pytest.raises(ValueError, match=r"select\(\)/where\(\): the query reads .* several walks .*"
                                         r"where\(p\.length >= 1\)"):
        query.to_df()
    assert pairs(m.where(p.length >= 1).select(u.id, b.id)) == {(w[0], w[-1]) for w in grown}


# ---------------------------------------------------------------------------
# A rule whose body reads a walk: through the traversal, or by both ends of one that nothing else relates.
# Each is refused where it is stated; the rules before it and every query keep answering.

SHOWN = "model.path(..., Item.connected_to.repeat(1, 2), ...)"
WALK_RULES = {
    "a count of walks against the start's key": (SHOWN, lambda m, Item, u, b, p: m.where(
        agg.count(p.path_id) > u.id * 3).define(Item.is_flagged(u))),
    "a walk's length, the ends in the head": (SHOWN, lambda m, Item, u, b, p: m.where(
        p.length >= 1).define(Item.linked(u, b))),
    "a count of ends per start, the walk named nowhere": (SHOWN, lambda m, Item, u, b, p: m.where(
        agg.count(b).per(u) > 8).define(Item.linked(u, b))),
    "a concept over a walk's nodes": (SHOWN, lambda m, Item, u, b, p: m.where(
        Item(p.nodes).id == 3).define(Item.is_flagged(u))),
    "a node's position": (SHOWN, lambda m, Item, u, b, p: m.where(
        p.nodes["index"] == 2).define(Item.linked(u, b))),
    "a regular path query's paths": ("model.rpq(...).paths()", lambda m, Item, u, b, p: (lambda r: m.where(
        r.length >= 2, u.id == r.dst).define(Item.is_flagged(u)))(m.rpq([1], rpq.plus(Item.connected_to)).paths())),
}


@pytest.mark.parametrize("form", list(WALK_RULES))
def test_a_rule_reading_a_walk_is_refused_where_it_is_stated_and_nothing_else_breaks(g, form):
    m, Item = g
    m.Relationship(f"{Item} is flagged")
    m.Relationship(f"{Item} linked {Item}")
    u, b = Item.ref(), Item.ref()
    p = m.path(u, Item.connected_to.repeat(1, 2), b).all_paths()
    # A rule over the same two ends that a relationship relates reads no walk: it is defined and evaluated.
    m.where(Item.works_with(u, b)).define(Item.linked(u, b))
    x, y = Item.ref(), Item.ref()
    linked = m.where(x.linked(y)).select(x.id, y.id)
    pairs = lambda q: {(int(s), int(e)) for s, e in q.to_df().itertuples(index=False)}  # noqa: E731
    assert pairs(linked) == set(WORKS)
    kept = list(m.datalog_rules)
    with pytest.raises(ValueError) as caught:
        WALK_RULES[form][1](m, Item, u, b, p)
    text = str(caught.value)
    assert text.startswith("where(...).define(...) at ") and "test_paths.py" in text
    assert "reads a walk, " + WALK_RULES[form][0] + ", and a rule cannot hold one" in text
    assert "Nothing was defined" in text and ".define(x.reaches(y))" in text
    assert m.datalog_rules == kept
    # Every other query answers: the rule defined before, the walk itself, and both after writes through the
    # connection to each relationship.
    assert pairs(linked) == set(WORKS)
    assert pairs(m.where(p.length >= 1).select(u.id, b.id)) == {(w[0], w[-1]) for w in walks(CONNECTED, 1, 2)}
    assert m.select(x.id).where(x.is_flagged()).to_df().empty
    table = lambda name: m.con.execute(  # noqa: E731
        f"SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '%{name}%'").fetchone()[0]
    m.con.execute(f'INSERT INTO "{table("works_with")}" (source_id, target_id) VALUES (1, 5)')
    m.con.execute(f'INSERT INTO "{table("connected_to")}" (source_id, target_id) VALUES (5, 1)')
    assert pairs(linked) == set(WORKS) | {(1, 5)}
    grown = walks(CONNECTED + [(5, 1)], 1, 2)
    assert pairs(m.where(p.length >= 1).select(u.id, b.id)) == {(w[0], w[-1]) for w in grown}
