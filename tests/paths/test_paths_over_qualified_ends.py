"""Walks over a hierarchy whose concepts assign their keys apart.

``Hub extends Node`` with an identity of its own: the node 12 and the hub 12 are two entities, and the
nodes' bridge names each end with its concept ("Node:12", "Hub:12"). A walk keeps them apart: an edge from
the hub 12 and one from the node 12 are two edges, a walk reaching the hub 12 goes on along the hub's edges
only, a start value or a walk's end variable names the entity of its own concept, and a start concept's
nodes are its entities as a read of it gives them, the hubs among them. The
hub's own bridge of the relationship (where the world declares one) keeps bare hub keys; its edges are the
hubs'. The oracle is a breadth-first search over the raw bridge rows.
"""

from collections import Counter

import networkx as nx
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb import rpq
from kelvo_duckdb.rpq import Selector
from kelvo_duckdb.std import aggregates as agg

NODES, HUBS = (1, 2, 3, 12), (12, 13)
# Rows of the nodes' bridge written through m.con; the two edges out of the 12s differ only by the source's
# concept.
NODE_ROWS = [("Node:12", "Node:1"), ("Hub:12", "Node:1"), ("Hub:12", "Node:2"), ("Node:1", "Node:12"),
             ("Node:1", "Hub:12"), ("Hub:13", "Hub:12")]


@pytest.fixture(scope="module", params=["the nodes' bridge", "and the hubs' own bridge"])
def world(sovra_extension_path, request):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links {Node}")
    Hub = m.Concept("Hub", extends=[Node], identify_by={"id": Integer})
    own = request.param != "the nodes' bridge"
    if own:
        m.Relationship(f"{Hub} links {Node}")
    m.define(*[Node.new(id=i) for i in NODES], *[Hub.new(id=i) for i in HUBS])
    m.con.execute("INSERT INTO rel_node_links_node VALUES " + ", ".join(f"('{s}', '{t}')" for s, t in NODE_ROWS))
    # Facts: a hub's go to the hubs' own bridge where there is one (the first is in the nodes' bridge too).
    m.define(links(Hub.lookup(id=12), Node.lookup(id=2)), links(Hub.lookup(id=12), Node.lookup(id=3)),
             links(Node.lookup(id=2), Node.lookup(id=3)))
    if own:
        m.con.execute("INSERT INTO rel_hub_links_node VALUES (13, 'Node:12')")
    yield m, Node, own
    m.con.close()


def _graph(m, own):
    rows = m.con.execute("SELECT source_id, target_id FROM rel_node_links_node").fetchall()
    if own:
        hub_rows = m.con.execute("SELECT source_id, target_id FROM rel_hub_links_node").fetchall()
        assert sorted(hub_rows) == [(12, "Node:2"), (12, "Node:3"), (13, "Node:12")]
        rows += [(f"Hub:{s}", t) for s, t in hub_rows]
    assert {("Node:12", "Node:1"), ("Hub:12", "Node:1"), ("Hub:12", "Node:3")} <= set(rows)
    g = nx.DiGraph()
    g.add_edges_from(rows)
    return g


def _entities(m, Node):
    # A start concept's nodes are its entities as a read of it gives them: the hubs are nodes too.
    n = Node.ref()
    assert len(m.select(n.id).to_df()) == len(NODES) + len(HUBS)
    return [f"Node:{i}" for i in NODES] + [f"Hub:{i}" for i in HUBS]


def _key(name):
    return int(name.split(":")[1])


def _walks(g, min_hops, max_hops):
    # Every walk of min_hops to max_hops edges; zero hops from every node of the graph and every entity of the
    # start concept, the hubs included.
    starts = set(g.nodes) | {f"Node:{i}" for i in NODES} | {f"Hub:{i}" for i in HUBS}
    out, frontier = [], [(n,) for n in sorted(starts)]
    for hops in range(max_hops + 1):
        if hops >= min_hops:
            out += frontier
        frontier = [w + (t,) for w in frontier for t in g.successors(w[-1])]
    return sorted(tuple(_key(n) for n in w) for w in out)


def _hops(g, start):
    # The least number of edges (one or more) from start to each node it reaches.
    first = {t: 1 for t in g.successors(start)}
    todo, seen = sorted(first), dict(first)
    while todo:
        node = todo.pop(0)
        for t in g.successors(node):
            if t not in seen:
                seen[t] = seen[node] + 1
                todo.append(t)
    return seen


@pytest.mark.parametrize("bounds", [(1, 1), (1, 3), (0, 2)], ids=["one hop", "one to three", "none to two"])
def test_a_walk_keeps_the_concept_of_each_end(world, bounds):
    m, Node, own = world
    u, v = Node.ref(), Node.ref()
    p = m.path(u, Node.links.repeat(*bounds), v).all_paths()
    frame = m.select(u.id, v.id, p.path_id, p.nodes["index"], Node(p.nodes).id).to_df()
    frame.columns = ["u", "v", "path_id", "step", "node"]
    got = []
    for _, rows in frame.sort_values(["path_id", "step"]).groupby("path_id"):
        nodes = tuple(int(n) for n in rows["node"])
        assert set(rows["u"]) == {nodes[0]} and set(rows["v"]) == {nodes[-1]}
        assert list(rows["step"]) == list(range(len(nodes)))
        got.append(nodes)
    assert sorted(got) == _walks(_graph(m, own), *bounds)


@pytest.mark.parametrize("start", [[12], ["Hub:12"], [1, 13], "Node", "Node where id is 12"])
@pytest.mark.parametrize("selector", ["REACHABLE", "ANY_SHORTEST"])
def test_a_regular_path_query_names_each_end_with_its_concept(world, start, selector):
    m, Node, own = world
    g = _graph(m, own)
    if start == "Node":
        r = m.rpq(Node, rpq.plus(Node.links), selector=getattr(Selector, selector)).paths()
        starts = _entities(m, Node)
    elif start == "Node where id is 12":
        r = m.rpq(Node, rpq.plus(Node.links), selector=getattr(Selector, selector), start_where=Node.id == 12).paths()
        starts = ["Node:12", "Hub:12"]
    else:
        r = m.rpq(start, rpq.plus(Node.links), selector=getattr(Selector, selector)).paths()
        starts = [n for n in g.nodes if n in map(str, start) or str(_key(n)) in map(str, start)]
    frame = m.select(r.src, r.dst, r.length).to_df()
    got = sorted((s, d, int(n)) for s, d, n in frame.itertuples(index=False, name=None))
    expected = sorted((s, d, n) for s in starts for d, n in _hops(g, s).items())
    if selector == "REACHABLE":
        got, expected = sorted(r[:2] for r in got), sorted(r[:2] for r in expected)
    assert got == expected


def test_the_end_of_a_regular_path_query_binds_the_entity_of_its_concept(world):
    m, Node, own = world
    g = _graph(m, own)
    e = Node.ref()
    r = m.rpq(Node, rpq.plus(Node.links), end=e, selector=Selector.ANY_SHORTEST).paths()
    frame = m.select(r.src, r.dst, e.id, r.length).to_df()
    got = sorted((s, d, int(k), int(n)) for s, d, k, n in frame.itertuples(index=False, name=None))
    expected = sorted((s, d, _key(d), n) for s in _entities(m, Node) for d, n in _hops(g, s).items())
    assert got == expected


def test_walks_counted_per_the_node_at_a_step_keep_the_concepts_apart(world):
    m, Node, own = world
    g = _graph(m, own)
    u, v = Node.ref(), Node.ref()
    p = m.path(u, Node.links.repeat(1, 2), v).all_paths()
    frame = m.select(p.nodes(1), agg.count(p.path_id).per(p.nodes(1))).to_df()
    got = sorted((n, int(c)) for n, c in frame.itertuples(index=False, name=None))
    walks = [(s, t) for s, t in g.edges] + [(s, t, w) for s, t in g.edges for w in g.successors(t)]
    assert got == sorted(Counter(w[1] for w in walks).items())
