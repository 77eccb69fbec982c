"""Graph calls over node sets picked by filters on the nodes' own properties, against NetworkX.

A node variable that is both a call's node set and the node of that column, filtered only by its own
properties, is answered from the call's rows alone; any other use of it (a property projected, a filter
across two variables, a ranking by a property) keeps it joined. Every shape must give NetworkX's answer,
with text and integer keys, isolated nodes, sets that pick nothing, a set inside a query asked per node
of an outer query, and after the filtered property changes through ``m.con``.
"""

import math
import random

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String

N = 14          # nodes 0..13 with rank i; the last two have no edge
ISOLATED = 2


def _edges(seed=5):
    rng = random.Random(seed)
    edges = []
    while len(edges) < 30:
        u, v = rng.randrange(N - ISOLATED), rng.randrange(N - ISOLATED)
        if u != v:
            edges.append((u, v))
    edges.append(edges[0])  # a parallel edge
    return edges


class Built:
    def __init__(self, keys):
        self.keys = keys
        self.m = kd.Model(":memory:")
        m = self.m
        if keys == "text":
            self.g = Graph(m, directed=True, weighted=False)
            self.node = self.g.Node
            self.node.rank = m.Property(f"{self.g._node_concept} has rank {Integer:rank}")
            self.key_name, self.table, self.key_of = "id", "node", (lambda i: "k" + str(i).zfill(2))
            made = [self.node.new(id=self.key_of(i), rank=i) for i in range(N)]
            m.define(*made)
            m.define(*(self.g.Edge.new(made[u], made[v]) for u, v in _edges()))
        else:
            stop = m.Concept("Stop", identify_by={"code": Integer})
            stop.rank = m.Property(f"{stop} has rank {Integer:rank}")
            stop.label = m.Property(f"{stop} has label {String:label}")
            leg = m.Concept("Leg")
            leg.src = m.Relationship(f"{leg} has src {stop}")
            leg.dst = m.Relationship(f"{leg} has dst {stop}")
            self.g = Graph(m, directed=True, weighted=False, node_concept=stop, edge_concept=leg,
                           edge_src_relationship=leg.src, edge_dst_relationship=leg.dst)
            self.node = stop
            self.key_name, self.table, self.key_of = "code", "stop", (lambda i: 100 + 7 * i)
            made = [stop.new(code=self.key_of(i), rank=i) for i in range(N)]
            m.define(*made)
            m.define(*(leg.new(src=made[u], dst=made[v]) for u, v in _edges()))
        self.rank = {self.key_of(i): i for i in range(N)}
        self.directed = nx.MultiDiGraph()
        self.directed.add_nodes_from(self.rank)
        self.directed.add_edges_from((self.key_of(u), self.key_of(v)) for u, v in _edges())
        self.simple = nx.Graph(self.directed.to_undirected())

    def set_rank(self, i, rank):
        self.m.con.execute(f'UPDATE "{self.table}" SET rank = ? WHERE "{self.key_name}" = ?', [rank, self.key_of(i)])
        self.rank[self.key_of(i)] = rank


@pytest.fixture(params=["text", "integer"])
def built(request):
    return Built(request.param)


def _pair_scores(b, algo, pairs):
    """NetworkX's value per pair, as our calls give them (rows only for a non-zero score)."""
    out = {}
    for u, v in pairs:
        if u == v:
            continue
        if algo == "preferential_attachment":
            score = b.simple.degree(u) * b.simple.degree(v)
        elif algo == "jaccard_similarity":
            score = next(nx.jaccard_coefficient(b.simple, [(u, v)]))[2] if b.simple.degree(u) else 0
        else:
            raise AssertionError(algo)
        if score:
            out[(u, v)] = float(score)
    return out


def _distances(b, sources, targets):
    out = {}
    for u in sources:
        for v, d in nx.single_source_shortest_path_length(b.directed, u).items():
            if v in targets:
                out[(u, v)] = float(d)
    return out


def _ranked(b, test):
    return {k for k, r in b.rank.items() if test(r)}


def _first_places(nodes, order, places):
    """The nodes whose RANK in descending `order` is at most `places` (ties share a place)."""
    return {x for x in nodes if 1 + sum(order(y) > order(x) for y in nodes) <= places}


# (name, build the query for (b, u, v, value), expected answer for b as {key tuple: value})
def _shapes():
    def key(b, x):
        return getattr(x, b.key_name)

    def pa(b, u, v, d, *extra, project_rank=False):
        cols = [key(b, u), key(b, v), d] + ([u.rank] if project_rank else [])
        return b.m.select(*cols).where(b.g.preferential_attachment(from_=u, to=v)(u, v, d), *extra)

    def pa_expected(b, low, high):
        return _pair_scores(b, "preferential_attachment",
                            [(x, y) for x in _ranked(b, low) for y in _ranked(b, high)])

    return {
        # Both sets filtered by their own property: answered from the call's rows.
        "own filters": (
            lambda b, u, v, d: pa(b, u, v, d, u.rank < 5, v.rank >= 3),
            lambda b: pa_expected(b, lambda r: r < 5, lambda r: r >= 3)),
        # Several filters on one set, one of them on the key.
        "two filters and a key": (
            lambda b, u, v, d: pa(b, u, v, d, u.rank >= 2, u.rank <= 9, key(b, u) != b.key_of(4)),
            lambda b: {k: s for k, s in pa_expected(b, lambda r: 2 <= r <= 9, lambda r: True).items()
                       if k[0] != b.key_of(4)}),
        # A set whose filter picks no node: no rows (not the whole graph).
        "empty set": (
            lambda b, u, v, d: pa(b, u, v, d, u.rank < -1),
            lambda b: {}),
        # The set's property projected: the variable stays joined.
        "property projected": (
            lambda b, u, v, d: pa(b, u, v, d, u.rank < 5, project_rank=True),
            lambda b: {k + (b.rank[k[0]],): s for k, s in pa_expected(b, lambda r: r < 5, lambda r: True).items()}),
        # A filter across both sets: joined.
        "filter across sets": (
            lambda b, u, v, d: pa(b, u, v, d, u.rank < v.rank, u.rank < 6),
            lambda b: {k: s for k, s in pa_expected(b, lambda r: r < 6, lambda r: True).items()
                       if b.rank[k[0]] < b.rank[k[1]]}),
        "jaccard, isolated nodes in the sets": (
            lambda b, u, v, d: b.m.select(key(b, u), key(b, v), d).where(
                b.g.jaccard_similarity(from_=u, to=v)(u, v, d), u.rank >= 8, v.rank < 13),
            lambda b: _pair_scores(b, "jaccard_similarity",
                                   [(x, y) for x in _ranked(b, lambda r: r >= 8) for y in _ranked(b, lambda r: r < 13)])),
        "distance between one set": (
            lambda b, u, v, d: b.m.select(key(b, u), key(b, v), d).where(
                b.g.distance(between=u)(u, v, d), u.rank < 7),
            lambda b: _distances(b, _ranked(b, lambda r: r < 7), _ranked(b, lambda r: r < 7))),
        "distance to a set only": (
            lambda b, u, v, d: b.m.select(key(b, u), key(b, v), d).where(
                b.g.distance(to=v)(u, v, d), v.rank > 9),
            lambda b: _distances(b, set(b.rank), _ranked(b, lambda r: r > 9))),
        "degree of a set": (
            lambda b, u, v, d: b.m.select(key(b, u), d).where(b.g.degree(of=u)(u, d), u.rank != 3, u.rank <= 8),
            lambda b: {(x,): float(b.directed.degree(x)) for x in _ranked(b, lambda r: r != 3 and r <= 8)}),
        # A ranking among the query's rows is no filter of the set's rows: by a property it keeps the
        # variable joined; by the key it ranks the call's rows, the set still holding its own filter.
        "degree of a set, ranked by a property": (
            lambda b, u, v, d: b.m.select(key(b, u), d).where(
                b.g.degree(of=u)(u, d), u.rank <= 8, agg.rank(agg.desc(u.rank)) <= 3),
            lambda b: {(x,): float(b.directed.degree(x))
                       for x in _first_places(_ranked(b, lambda r: r <= 8), b.rank.get, 3)}),
        "degree of a set, ranked by the key": (
            lambda b, u, v, d: b.m.select(key(b, u), d).where(
                b.g.degree(of=u)(u, d), u.rank <= 8, agg.rank(agg.desc(key(b, u))) <= 3),
            lambda b: {(x,): float(b.directed.degree(x))
                       for x in _first_places(_ranked(b, lambda r: r <= 8), lambda k: k, 3)}),
        # A value bound from the set's property: the set holds the set's own filter.
        "degree of a set, a value bound from its property": (
            lambda b, u, v, d: b.m.select(key(b, u), d, Integer.ref("x")).where(
                b.g.degree(of=u)(u, d), Integer.ref("x") == u.rank + 1, u.rank < 9),
            lambda b: {(x, b.rank[x] + 1): float(b.directed.degree(x)) for x in _ranked(b, lambda r: r < 9)}),
        # Inside a query per node of the outer query: a condition reading the outer node is no condition on
        # the set's rows (the set's query runs on its own), the inner query's own filter is.
        "degree of a set, counted per node of an outer query": (
            lambda b, u, v, d: b.m.select(key(b, v), b.m.where(
                b.g.degree(of=u)(u, d), u.rank > v.rank, u.rank != 6, d > 3).select(agg.count(u))),
            lambda b: {(y,): float(sum(1 for x, r in b.rank.items()
                                       if r > b.rank[y] and r != 6 and b.directed.degree(x) > 3))
                       for y in b.rank}),
        "neighbours of a set": (
            lambda b, u, v, d: b.m.select(key(b, u), key(b, v)).where(b.g.neighbor(of=u)(u, v), u.rank >= 10),
            lambda b: {(x, y): None for x in _ranked(b, lambda r: r >= 10) for y in b.simple.neighbors(x)}),
    }


SHAPES = _shapes()


def _answer(df):
    """{the row's keys and whole numbers: its score (None without one)}."""
    out = {}
    for row in df.itertuples(index=False):
        keys = tuple(x for x in row if not isinstance(x, float))
        scores = [x for x in row if isinstance(x, float)]
        out[keys] = scores[0] if scores else None
    return out


def _same(got, expected):
    assert set(got) == set(expected)
    for k, value in expected.items():
        if value is None:
            assert got[k] is None
        else:
            assert math.isclose(got[k], value, rel_tol=1e-12), k


@pytest.mark.parametrize("shape", list(SHAPES))
def test_node_set_filters_match_networkx_and_follow_writes(built, shape):
    b = built
    make, expected = SHAPES[shape]
    u, v = b.node.ref("u"), b.node.ref("v")
    degree = shape.startswith("degree of a set")
    d = Integer.ref("d") if degree else Float.ref("d")
    query = make(b, u, v, d)
    for _ in range(3):  # the first run, and the reruns of the unchanged query
        df = query.to_df()
        if degree:
            df = df.astype({df.columns[1]: float})
        _same(_answer(df), expected(b))
    # The filtered property changes through the connection: the next run's sets follow it.
    b.set_rank(0, 11)
    b.set_rank(12, 1)
    b.set_rank(5, 4)
    for fresh in (query, make(b, u, v, d)):
        df = fresh.to_df()
        if degree:
            df = df.astype({df.columns[1]: float})
        _same(_answer(df), expected(b))
