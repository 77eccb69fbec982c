"""Community detection through queries: one community per node, the same labels on every run, modularity
close to python-igraph's on a planted-partition graph and Zachary's karate club, connected Leiden
communities, and label propagation and Infomap recovering a clearly planted partition."""

import random

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph

DETECTIONS = [("label_propagation", {}), ("infomap", {}), ("louvain", {}), ("louvain", {"max_levels": 10}), ("leiden", {}),
              ("leiden", {"resolution": 2.0})]


def _planted(groups, size, p_in, p_out, seed):
    rng = random.Random(seed)
    n = groups * size
    edges = [(u, v) for u in range(n) for v in range(u + 1, n)
             if rng.random() < (p_in if u // size == v // size else p_out)]
    return n, edges, [u // size for u in range(n)]


def _karate():
    # Zachary's karate club: 34 members, 78 friendships.
    return 34, list(nx.karate_club_graph().edges()), None


GRAPHS = {
    "karate": _karate(),
    "planted": _planted(4, 25, 0.3, 0.03, seed=7),
}


def _load(n, edges, directed=False):
    model = kd.Model(":memory:")
    g = Graph(model, directed=directed, weighted=False)
    nodes = {u: g.Node.new(id=u) for u in range(n)}
    model.define(*nodes.values())
    model.define(*[g.Edge.new(nodes[u], nodes[v], None) for u, v in edges])
    return g


@pytest.fixture(scope="module", params=sorted(GRAPHS))
def case(request):
    n, edges, planted = GRAPHS[request.param]
    # The graph twice, in two databases: labels must not depend on which one answers.
    return _load(n, edges), n, edges, planted, _load(n, edges)


def _labels(g, algo, **params):
    df = getattr(g, algo)(**params).to_df()
    return {int(node): int(label) for node, label in df.itertuples(index=False)}


def _modularity(n, edges, labels):
    import igraph

    return igraph.Graph(n=n, edges=edges).modularity([labels[u] for u in range(n)])


@pytest.mark.parametrize("algo,params", DETECTIONS)
def test_every_node_gets_one_community_and_the_same_one_on_every_run(case, algo, params):
    g, n, edges, _, twin = case
    df = getattr(g, algo)(**params).to_df()
    assert len(df) == n and df.iloc[:, 0].nunique() == n
    labels = _labels(g, algo, **params)
    # Labels are numbered 1.. in the order of each community's first node (nodes in key order; keys are text).
    order = sorted(range(n), key=str)
    firsts = [labels[u] for i, u in enumerate(order) if labels[u] not in {labels[v] for v in order[:i]}]
    assert firsts == list(range(1, len(firsts) + 1))
    # Another query, and another database holding the same graph, give the same labels.
    assert _labels(g, algo, **params) == labels
    assert _labels(twin, algo, **params) == labels


@pytest.mark.parametrize("algo,params,oracle", [
    ("louvain", {"max_levels": 10}, lambda ig: ig.community_multilevel()),
    ("leiden", {}, lambda ig: ig.community_leiden(objective_function="modularity", n_iterations=-1)),
])
def test_modularity_is_close_to_igraphs(case, algo, params, oracle):
    g, n, edges, _, _ = case
    import igraph

    ours = _modularity(n, edges, _labels(g, algo, **params))
    ig = igraph.Graph(n=n, edges=edges)
    theirs = ig.modularity(oracle(ig))
    assert ours >= theirs - 0.01, (ours, theirs)


@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0, 4.0])
def test_every_leiden_community_is_connected_and_resolution_sets_their_size(case, resolution):
    g, n, edges, _, _ = case
    labels = _labels(g, "leiden", resolution=resolution)
    nxg = nx.Graph(edges)
    nxg.add_nodes_from(range(n))
    for label in set(labels.values()):
        assert nx.is_connected(nxg.subgraph([u for u in range(n) if labels[u] == label]))
    if resolution > 1.0:
        assert len(set(labels.values())) > len(set(_labels(g, "leiden").values()))


@pytest.mark.parametrize("directed", [False, True])
def test_label_propagation_and_infomap_recover_a_clearly_planted_partition(directed):
    n, edges, planted = _planted(4, 20, 0.6, 0.01, seed=3)
    if directed:  # both ways within a group, half the edges reversed
        edges = [(v, u) if (u + v) % 2 else (u, v) for u, v in edges]
    g = _load(n, edges, directed=directed)
    for algo, params in [("label_propagation", {}), ("infomap", {"max_levels": 10})]:
        labels = _labels(g, algo, **params)
        assert {(planted[u], labels[u]) for u in range(n)} == {(p, labels[p * 20]) for p in range(4)}, algo
        assert len(set(labels.values())) == 4, algo


def test_communities_read_a_directed_graph_without_direction_and_leiden_restricts_rows_to_of():
    n, edges, planted = _planted(3, 15, 0.6, 0.02, seed=5)
    flipped = [(v, u) if (u + v) % 2 else (u, v) for u, v in edges]
    undirected, directed = _load(n, edges), _load(n, flipped, directed=True)
    for algo in ("label_propagation", "louvain", "leiden"):
        assert _labels(directed, algo) == _labels(undirected, algo)
    assert _labels(directed, "leiden", of=directed.Node) == _labels(directed, "leiden")


@pytest.mark.parametrize("key_type, documented", [(kd.String, 0.4198), (kd.Integer, 0.4156)])
def test_louvain_on_the_karate_club_reaches_the_documented_modularity(sovra_extension_path, key_type, documented):
    # docs/graph.md gives these figures; the oracle is NetworkX's modularity of the returned communities.
    karate = nx.karate_club_graph()
    m = kd.Model()
    node = m.Concept("Member", identify_by={"id": key_type})
    edge = m.Concept("Tie", identify_by={"a": kd.Integer, "b": kd.Integer})
    m.Property(f"{edge} has source {node:src}")
    m.Property(f"{edge} has target {node:dst}")
    key = str if key_type is kd.String else int
    m.define(*[node.new(id=key(n)) for n in karate.nodes])
    m.define(*[edge.new(a=u, b=v, src=node.lookup(id=key(u)), dst=node.lookup(id=key(v))) for u, v in karate.edges])
    g = Graph(m, directed=False, weighted=False, node_concept=node, edge_concept=edge,
              edge_src_relationship=edge.src, edge_dst_relationship=edge.dst)
    communities = {}
    for member, label in g.louvain(max_levels=10).to_df().itertuples(index=False):
        communities.setdefault(label, set()).add(int(member))
    assert round(nx.community.modularity(karate, list(communities.values()), weight=None), 4) == documented
    m.close()
