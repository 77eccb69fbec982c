"""Graph algorithms through queries against NetworkX on simple graphs (no self loops, no parallel edges),
where both libraries' conventions coincide; tests/graph/test_graph_answers.py covers loops and parallel edges."""

import random

import networkx as nx
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb.reasoners.graph import Graph




def _simple_graph(seed, directed, weighted, n=12, m=30):
    rng = random.Random(seed)
    nodes = ["n" + str(i) for i in range(n)]
    seen, edges = set(), []
    while len(edges) < m:
        u, v = rng.sample(nodes, 2)
        key = (u, v) if directed else tuple(sorted((u, v)))
        if key in seen:
            continue
        seen.add(key)
        edges.append((u, v, rng.choice([0.5, 1.0, 2.0, 3.0]) if weighted else 1.0))
    return nodes, edges


@pytest.fixture(scope="module", params=[(True, False, 11), (False, False, 12), (True, True, 13), (False, True, 14)],
                ids=["directed", "undirected", "directed-weighted", "undirected-weighted"])
def both(request):
    directed, weighted, seed = request.param
    nodes, edges = _simple_graph(seed, directed, weighted)
    model = kd.Model(":memory:")
    g = Graph(model, directed=directed, weighted=weighted)
    created = {x: g.Node.new(id=x) for x in nodes}
    model.define(*created.values())
    model.define(*[g.Edge.new(created[u], created[v], w if weighted else None) for u, v, w in edges])
    G = nx.DiGraph() if directed else nx.Graph()
    G.add_nodes_from(nodes)
    G.add_weighted_edges_from(edges)
    return g, G, directed, weighted


def _by_node(rel):
    return dict(rel.to_df().itertuples(index=False))


def test_centralities_match_networkx(both):
    g, G, directed, weighted = both
    weight = "weight" if weighted else None
    assert _by_node(g.degree_centrality()) == pytest.approx(nx.degree_centrality(G))
    assert _by_node(g.betweenness_centrality()) == pytest.approx(
        nx.betweenness_centrality(G, normalized=True, weight=weight), abs=1e-9
    )
    assert _by_node(g.pagerank(tolerance=1e-12, max_iter=10000)) == pytest.approx(
        nx.pagerank(G, alpha=0.85, tol=1e-12, max_iter=10000, weight="weight"), abs=1e-9
    )


def test_distances_and_components_match_networkx(both):
    g, G, directed, weighted = both
    weight = "weight" if weighted else None
    got = {(u, v): d for u, v, d in g.distance().to_df().itertuples(index=False)}
    expected = {(u, v): float(d) for u, row in nx.shortest_path_length(G, weight=weight) for v, d in row.items()}
    assert got == pytest.approx(expected)
    reach = {(u, v) for u, v in g.reachable().to_df().itertuples(index=False)}
    assert reach == set(expected)
    components = {}
    for node, label in g.weakly_connected_component().to_df().itertuples(index=False):
        components.setdefault(label, set()).add(node)
    undirected = G.to_undirected()
    assert {frozenset(c) for c in components.values()} == {frozenset(c) for c in nx.connected_components(undirected)}
    assert bool(g.is_connected().to_df().iloc[0, 0]) == nx.is_connected(undirected)


def test_triangles_clustering_and_similarities_match_networkx(both):
    g, G, directed, weighted = both
    U = nx.Graph(G.to_undirected())
    for _, _, data in U.edges(data=True):
        data.pop("weight", None)
    assert _by_node(g.triangle_count()) == nx.triangles(U)
    assert _by_node(g.local_clustering_coefficient()) == pytest.approx(nx.clustering(U))
    assert g.average_clustering_coefficient().to_df().iloc[0, 0] == pytest.approx(nx.average_clustering(U))
    pairs = [(u, v) for u in U for v in U if u != v]
    for method, reference in (
        (g.jaccard_similarity, nx.jaccard_coefficient),
        (g.adamic_adar, nx.adamic_adar_index),
        (g.preferential_attachment, nx.preferential_attachment),
    ):
        got = {(u, v): s for u, v, s in method().to_df().itertuples(index=False)}
        expected = {(u, v): float(s) for u, v, s in reference(U, pairs) if s}
        assert got == pytest.approx(expected), method.__name__
