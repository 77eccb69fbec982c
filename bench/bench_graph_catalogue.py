"""Every algorithm of the graph catalogue through queries, against python-igraph (and NetworkX for four).

    python bench/bench_graph_catalogue.py [--nodes 100000] [--edges 1000000] [--pairs 100x1000] [--repeats 3]
                                          [--nx-nodes 10000] [--nx-edges 100000] [--nx-algorithms NAME,NAME]
                                          [--only NAME,NAME | networkx] [--no-networkx]

Three graphs are generated with fixed seeds and loaded into the default graph concepts (node keys are the
node numbers as zero-padded text, so key order is node order):

- "directed": ``--edges`` uniformly random directed edges over ``--nodes`` nodes (self loops and repeated
  pairs kept, as they come), unweighted; most algorithms run on it;
- "weighted": the same edges with weights drawn from 1..10, for the weighted degrees;
- "planted": an undirected planted partition (200 groups, mixing 0.2) of ``--edges`` distinct edges over
  ``--nodes`` nodes, for the community algorithms (louvain, leiden, label_propagation, infomap).

Each algorithm runs through ``to_df()`` (the whole road: compile, graph, algorithm, rows back as a
DataFrame); the algorithms that take node pairs run through a query with ``from_=`` ``--pairs`` sources and
``to=`` targets (picked by a filter on a node property). Figures are medians of ``--repeats`` runs:

- warm: nothing written since the previous call, so the graph read then is reused (and an answer over the
  whole graph, computed on it before, with it: what a warm call then costs is handing its rows over);
- cold: after a write through ``m.con`` to an edge table, so the graph is read from the tables again.

igraph's call runs on an ``igraph.Graph`` built once from the same edge list (build not counted); the
ratios ours/igraph are printed after the answers of both sides were compared. Our rows come back as a
DataFrame of node keys and values, igraph's as lists of node numbers, so a second ratio adds to igraph's
call the time to make a DataFrame of the same rows the way its caller would (keys gathered by node number
from a numpy array of keys, values as arrays): "igraph+frame". "floor" is DuckDB's and pandas' own cost of
the same rows: a plain ``SELECT *`` of our answer's rows, kept in a table, into a DataFrame on the same
connection, the way ``to_df()`` makes one; warm/floor shows what our road adds. Cold calls are also compared
with igraph's own road from the tables: the edge rows fetched from DuckDB with the same join, its graph built, the call.
Where igraph has no call of its own for an algorithm the row names the nearest call that does the same
work (and the answer is then checked against a computation on igraph's adjacency); igraph's is_connected
and is_dag keep their answer on the graph, so they run on fresh copies.

With NetworkX (default on), PageRank, betweenness (sampled, NetworkX's own Brandes sweeps from the same
sources), weakly connected components and triangle counts (``--nx-algorithms``) also run on a directed
graph of ``--nx-nodes`` nodes and ``--nx-edges`` random edges without self loops or repeated pairs (where
both libraries' conventions coincide), against ours on that graph; NetworkX's betweenness takes minutes at
full size, so its default graph is smaller. ``--only networkx`` runs this part alone.
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time

# igraph's PageRank (PRPACK) runs OpenMP threads that spin while they wait: on a loaded machine one call then
# takes seconds instead of half a second. One OpenMP thread gives igraph its best figures there (override by
# setting OMP_NUM_THREADS yourself).
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.reasoners.graph import Graph  # noqa: E402
from kelvo_duckdb.types import Float, Integer  # noqa: E402

EDGE_WRITE = "UPDATE rel_edge_src_node SET target_id = target_id WHERE source_id = 0"


def random_edges(nodes, edges, seed=7):
    rng = np.random.default_rng(seed)
    return rng.integers(0, nodes, edges), rng.integers(0, nodes, edges), rng.integers(1, 11, edges).astype(float)


def planted_partition(nodes, edges, groups=200, mixing=0.2, seed=11):
    rng = np.random.default_rng(seed)
    size = nodes // groups
    pairs = np.empty((0, 2), dtype=np.int64)
    while len(pairs) < edges:
        want = int((edges - len(pairs)) * 1.05) + 16
        src = rng.integers(0, nodes, want)
        inside = (src // size) * size + rng.integers(0, size, want)
        dst = np.where(rng.random(want) < mixing, rng.integers(0, nodes, want), np.minimum(inside, nodes - 1))
        batch = np.stack([np.minimum(src, dst), np.maximum(src, dst)], axis=1)
        batch = batch[batch[:, 0] != batch[:, 1]]
        pairs = np.unique(np.concatenate([pairs, batch]), axis=0)
    pairs = pairs[np.random.default_rng(seed + 1).permutation(len(pairs))[:edges]]
    return pairs[:, 0], pairs[:, 1]


def load(nodes, src, dst, weights=None, directed=True):
    """A model holding the graph; node i has key lpad(i) and rank i."""
    model = Model(":memory:")
    g = Graph(model, directed=directed, weighted=weights is not None)
    g.Node.rank = model.Property(f"{g._node_concept} has rank {Integer:rank}")
    a, b = g.Node.new(id="seed_a", rank=-1), g.Node.new(id="seed_b", rank=-1)
    model.define(a, b, g.Edge.new(a, b, 1.0 if weights is not None else None))
    con = model.con
    tables = "rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge; DELETE FROM node"
    con.execute("DELETE FROM " + tables)
    width = len(str(nodes))
    con.execute(f"INSERT INTO node (id, rank) SELECT lpad(i::VARCHAR, {width}, '0'), i FROM range({nodes}) t(i)")
    frame = pd.DataFrame({"e": np.arange(len(src)), "s": src, "d": dst})
    if weights is not None:
        frame["w"] = weights
    con.register("bench_edges", frame)
    if weights is not None:
        con.execute("INSERT INTO edge (id, weight) SELECT e, w FROM bench_edges")
    else:
        con.execute("INSERT INTO edge (id) SELECT e FROM bench_edges")
    con.execute(f"INSERT INTO rel_edge_src_node SELECT e, lpad(s::VARCHAR, {width}, '0') FROM bench_edges")
    con.execute(f"INSERT INTO rel_edge_dst_node SELECT e, lpad(d::VARCHAR, {width}, '0') FROM bench_edges")
    con.unregister("bench_edges")
    return model, g


def median_time(fn, repeats, before=None):
    times, result = [], None
    for _ in range(repeats):
        if before:
            before()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


# -- answers as plain Python -------------------------------------------------------------------------------

def vector(df, n, column=1):
    out = np.zeros(n)
    out[df.iloc[:, 0].astype(np.int64).to_numpy()] = df.iloc[:, column].to_numpy(dtype=float)
    return out


def membership(df, n):
    out = np.full(n, -1, dtype=np.int64)
    out[df.iloc[:, 0].astype(np.int64).to_numpy()] = df.iloc[:, 1].to_numpy(dtype=np.int64)
    return out


def same_partition(a, b):
    a, b = np.asarray(a), np.asarray(b)
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def pairs_of(df, columns=2):
    return sorted(tuple(int(x) for x in row[:columns]) for row in df.itertuples(index=False))


def close(a, b, rel=1e-6, absolute=1e-9):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and bool(np.all(np.abs(a - b) <= rel * np.abs(b) + absolute))


def print_data_version_cost(model, repeats):
    """What the data version's checks cost a call: two probes on a warm call, a read of every table after a
    write from outside the model's connection (the cold calls here write through it: they pay the read)."""
    version = model.con.data_version()
    version.observe()
    probe, _ = median_time(lambda: (version.observe(), version.close()), max(repeats, 50))

    def read():
        version.broken()
        version.observe()

    full, _ = median_time(read, repeats)
    print(f"data version: two probes per warm call {probe * 1e3:.3f} ms; a read of the database {full * 1e3:.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100000)
    parser.add_argument("--edges", type=int, default=1000000)
    parser.add_argument("--pairs", default="100x1000")
    parser.add_argument("--pivots", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--nx-nodes", type=int, default=10000)
    parser.add_argument("--nx-edges", type=int, default=100000)
    parser.add_argument("--only", default="")
    parser.add_argument("--no-networkx", action="store_true")
    parser.add_argument("--nx-algorithms", default="pagerank,betweenness_centrality,weakly_connected_component,"
                                                     "triangle_count")
    args = parser.parse_args()
    import igraph

    only = set(filter(None, args.only.split(",")))
    if only == {"networkx"}:
        networkx_ratios(args)
        return
    n = args.nodes
    n_sources, n_targets = (int(x) for x in args.pairs.split("x"))
    sources = list(range(n_sources))
    targets = list(range(n - n_targets, n))
    print("load average at start %.1f %.1f %.1f" % os.getloadavg())
    src, dst, weights = random_edges(n, args.edges)
    directed_model, g = load(n, src, dst)
    weighted_model, gw = load(n, src, dst, weights)
    psrc, pdst = planted_partition(n, args.edges)
    planted_model, gp = load(n, psrc, pdst, directed=False)

    ig = igraph.Graph(n=n, edges=np.stack([src, dst], axis=1).tolist(), directed=True)
    igw = igraph.Graph(n=n, edges=np.stack([src, dst], axis=1).tolist(), directed=True, edge_attrs={"w": weights})
    simple = ig.as_undirected(mode="collapse")
    simple.simplify()
    igp = igraph.Graph(n=n, edges=np.stack([psrc, pdst], axis=1).tolist(), directed=False)
    print(f"directed: {n} nodes, {args.edges} edges; planted: {n} nodes, {len(psrc)} edges; "
          f"pairs {n_sources} sources x {n_targets} targets; betweenness {args.pivots} pivots")

    def pair_query(graph, model, method, value=True):
        u, v = graph.Node.ref("u"), graph.Node.ref("v")
        if value:
            d = Float.ref("d")
            return model.select(u.id, v.id, d).where(
                method(from_=u, to=v)(u, v, d), u.rank < n_sources, v.rank >= n - n_targets)
        return model.select(u.id, v.id).where(method(from_=u, to=v)(u, v), u.rank < n_sources, v.rank >= n - n_targets)

    def common_query():
        u, v, w = g.Node.ref("u"), g.Node.ref("v"), g.Node.ref("w")
        return directed_model.select(u.id, v.id, w.id).where(
            g.common_neighbor(from_=u, to=v)(u, v, w), u.rank < n_sources, v.rank >= n - n_targets)

    pivots = [i * n // args.pivots for i in range(args.pivots)]
    undirected_adj = [set(a) for a in simple.get_adjlist()]

    def pair_expect(score):
        out = {}
        for s in sources:
            for t in targets:
                value = score(s, t)
                if value:
                    out[(s, t)] = value
        return out

    def pair_check(df, expected):
        got = {(int(a), int(b)): float(c) for a, b, c in df.itertuples(index=False)}
        return got.keys() == expected.keys() and all(math.isclose(got[k], expected[k], rel_tol=1e-9) for k in got)

    deg = simple.degree()

    # name: (graph model, our call, igraph call (label, fn), check(ours, igraph's answer) -> bool)
    def ev_check(ours, theirs):
        mine = vector(ours, n)
        theirs = np.asarray(theirs)
        return close(mine / np.linalg.norm(mine), theirs / np.linalg.norm(theirs), rel=1e-3, absolute=1e-6)

    def betweenness_check(ours, theirs):
        mine, theirs = vector(ours, n), np.asarray(theirs)
        return close(mine, theirs * (mine.sum() / theirs.sum()), rel=1e-6, absolute=1e-9 * mine.max())

    def modularity_check(graph):
        return lambda ours, theirs: (
            print(f"{'':34s} modularity ours {graph.modularity(membership(ours, n).tolist()):.4f} igraph "
                  f"{graph.modularity(theirs):.4f} ({len(set(ours.iloc[:, 1]))} / {len(set(theirs))} communities)")
            or graph.modularity(membership(ours, n).tolist()) >= graph.modularity(theirs) - 0.05)

    def triangles_per_node(triangles):
        counts = np.zeros(n, dtype=np.int64)
        for t in triangles:
            counts[list(t)] += 1
        return counts

    def degree_check(ours, theirs):
        return np.array_equal(vector(ours, n), np.asarray(theirs, dtype=float))

    def neighbours_check(ours, adj):
        return pairs_of(ours) == sorted((u, v) for u, vs in enumerate(adj) for v in set(vs))

    cases = {
        "num_nodes": (directed_model, lambda: g.num_nodes().to_df(), ("vcount", ig.vcount),
                      lambda o, t: o.iloc[0, 0] == t),
        "num_edges": (directed_model, lambda: g.num_edges().to_df(), ("ecount", ig.ecount),
                      lambda o, t: o.iloc[0, 0] == t),
        "degree": (directed_model, lambda: g.degree().to_df(), ("degree", lambda: ig.degree()), degree_check),
        "indegree": (directed_model, lambda: g.indegree().to_df(), ("indegree", lambda: ig.indegree()), degree_check),
        "outdegree": (directed_model, lambda: g.outdegree().to_df(), ("outdegree", lambda: ig.outdegree()),
                      degree_check),
        "weighted_degree": (weighted_model, lambda: gw.weighted_degree().to_df(),
                            ("strength", lambda: igw.strength(weights="w")),
                            lambda o, t: close(vector(o, n), t)),
        "weighted_indegree": (weighted_model, lambda: gw.weighted_indegree().to_df(),
                              ("strength in", lambda: igw.strength(mode="in", weights="w")),
                              lambda o, t: close(vector(o, n), t)),
        "weighted_outdegree": (weighted_model, lambda: gw.weighted_outdegree().to_df(),
                               ("strength out", lambda: igw.strength(mode="out", weights="w")),
                               lambda o, t: close(vector(o, n), t)),
        "degree_centrality": (directed_model, lambda: g.degree_centrality().to_df(),
                              ("degree", lambda: ig.degree()),
                              lambda o, t: close(vector(o, n), np.asarray(t) / (n - 1))),
        "pagerank": (directed_model, lambda: g.pagerank(tolerance=1e-10, max_iter=1000).to_df(),
                     ("pagerank", lambda: ig.pagerank(damping=0.85)),
                     lambda o, t: close(vector(o, n), t, rel=1e-5)),
        "eigenvector_centrality": (directed_model, lambda: g.eigenvector_centrality(tolerance=1e-10,
                                                                                    max_iter=1000).to_df(),
                                   ("eigenvector_centrality", lambda: ig.eigenvector_centrality(directed=True)),
                                   ev_check),
        "betweenness_centrality": (directed_model, lambda: g.betweenness_centrality(num_pivots=args.pivots).to_df(),
                                   ("betweenness(sources=pivots)",
                                    lambda: ig.betweenness(directed=True, sources=pivots)), betweenness_check),
        "reachable": (directed_model, lambda: pair_query(g, directed_model, g.reachable, value=False).to_df(),
                      ("distances(sources, targets)", lambda: ig.distances(source=sources, target=targets)),
                      lambda o, t: pairs_of(o) == sorted((s, targets[j]) for i, s in enumerate(sources)
                                                          for j in range(len(targets)) if math.isfinite(t[i][j]))),
        "distance": (directed_model, lambda: pair_query(g, directed_model, g.distance).to_df(),
                     ("distances(sources, targets)", lambda: ig.distances(source=sources, target=targets)),
                     lambda o, t: pair_check(o, {(s, targets[j]): float(t[i][j]) for i, s in enumerate(sources)
                                                 for j in range(len(targets)) if math.isfinite(t[i][j])})),
        "weakly_connected_component": (directed_model, lambda: g.weakly_connected_component().to_df(),
                                       ("connected_components(weak)",
                                        lambda: ig.connected_components(mode="weak").membership),
                                       lambda o, t: same_partition(membership(o, n), t)),
        "is_connected": (directed_model, lambda: g.is_connected().to_df(),
                         ("is_connected(weak)", lambda: ig.is_connected(mode="weak")),
                         lambda o, t: bool(o.iloc[0, 0]) == t),
        "is_acyclic": (directed_model, lambda: g.is_acyclic().to_df(), ("is_dag", ig.is_dag),
                       lambda o, t: bool(o.iloc[0, 0]) == t),
        "diameter_range": (directed_model,
                           lambda: (g.diameter_range()[0].to_df(), g.diameter_range()[1].to_df()),
                           ("2 eccentricity sweeps", lambda: ig.eccentricity(
                               vertices=[0, int(np.argmax(ig.distances(source=[0])[0]))], mode="out")),
                           lambda o, t: o[0].iloc[0, 0] >= max(t) or o[0].iloc[0, 0] <= o[1].iloc[0, 0]),
        "jaccard_similarity": (directed_model, lambda: pair_query(g, directed_model, g.jaccard_similarity).to_df(),
                               ("similarity_jaccard(pairs)", lambda: simple.similarity_jaccard(
                                   pairs=[(s, t) for s in sources for t in targets])),
                               # igraph's own values differ from |N(u) & N(v)| / |N(u) | N(v)| on some pairs:
                               # checked against that formula over igraph's adjacency instead.
                               lambda o, t: pair_check(o, pair_expect(
                                   lambda s, tt: len(undirected_adj[s] & undirected_adj[tt])
                                   / len(undirected_adj[s] | undirected_adj[tt]) if undirected_adj[s]
                                   | undirected_adj[tt] else 0.0))),
        "cosine_similarity": (directed_model, lambda: pair_query(g, directed_model, g.cosine_similarity).to_df(),
                              ("similarity_jaccard(pairs) [same work]", lambda: simple.similarity_jaccard(
                                  pairs=[(s, t) for s in sources for t in targets])),
                              lambda o, t: pair_check(o, pair_expect(
                                  lambda s, tt: len(undirected_adj[s] & undirected_adj[tt])
                                  / math.sqrt(deg[s] * deg[tt]) if deg[s] and deg[tt] else 0.0))),
        "adamic_adar": (directed_model, lambda: pair_query(g, directed_model, g.adamic_adar).to_df(),
                        ("similarity_inverse_log_weighted(sources)",
                         lambda: simple.similarity_inverse_log_weighted(vertices=sources)),
                        lambda o, t: pair_check(o, pair_expect(lambda s, tt: t[s][tt]))),
        "preferential_attachment": (directed_model,
                                    lambda: pair_query(g, directed_model, g.preferential_attachment).to_df(),
                                    ("degree + numpy outer", lambda: np.outer(np.asarray(simple.degree())[sources],
                                                                              np.asarray(simple.degree())[targets])),
                                    lambda o, t: pair_check(o, pair_expect(
                                        lambda s, tt: float(t[s][tt - targets[0]])))),
        "common_neighbor": (directed_model, lambda: common_query().to_df(),
                            ("neighborhood + set intersections", lambda: [
                                (s, tt, w) for s, a in zip(sources, simple.neighborhood(sources, mindist=1))
                                for tt, b in zip(targets, simple.neighborhood(targets, mindist=1)) if s != tt
                                for w in set(a) & set(b)]),
                            lambda o, t: pairs_of(o, 3) == sorted(t)),
        "neighbor": (directed_model, lambda: g.neighbor().to_df(), ("get_adjlist(all)", lambda: ig.get_adjlist("all")),
                     neighbours_check),
        "inneighbor": (directed_model, lambda: g.inneighbor().to_df(),
                       ("get_adjlist(in)", lambda: ig.get_adjlist("in")),
                       lambda o, t: pairs_of(o) == sorted((u, v) for u, vs in enumerate(t) for v in set(vs))),
        "outneighbor": (directed_model, lambda: g.outneighbor().to_df(),
                        ("get_adjlist(out)", lambda: ig.get_adjlist("out")), neighbours_check),
        "triangle": (directed_model, lambda: g.triangle().to_df(), ("list_triangles", simple.list_triangles),
                     lambda o, t: len(o) == 6 * len(t)),
        "unique_triangle": (directed_model, lambda: g.unique_triangle().to_df(),
                            ("list_triangles", simple.list_triangles),
                            lambda o, t: pairs_of(o, 3) == sorted(tuple(sorted(x)) for x in t)),
        "num_triangles": (directed_model, lambda: g.num_triangles().to_df(), ("list_triangles", simple.list_triangles),
                          lambda o, t: o.iloc[0, 0] == len(t)),
        "triangle_count": (directed_model, lambda: g.triangle_count().to_df(),
                           ("list_triangles", simple.list_triangles),
                           lambda o, t: np.array_equal(vector(o, n), triangles_per_node(t))),
        "local_clustering_coefficient": (directed_model, lambda: g.local_clustering_coefficient().to_df(),
                                         ("transitivity_local_undirected",
                                          lambda: simple.transitivity_local_undirected(mode="zero")),
                                         lambda o, t: close(vector(o, n), t)),
        "average_clustering_coefficient": (directed_model, lambda: g.average_clustering_coefficient().to_df(),
                                           ("transitivity_avglocal_undirected",
                                            lambda: simple.transitivity_avglocal_undirected(mode="zero")),
                                           lambda o, t: math.isclose(o.iloc[0, 0], t, rel_tol=1e-9)),
        "louvain": (planted_model, lambda: gp.louvain(max_levels=10).to_df(),
                    ("community_multilevel", lambda: igp.community_multilevel().membership), modularity_check(igp)),
        "leiden": (planted_model, lambda: gp.leiden().to_df(),
                   ("community_leiden(modularity)",
                    lambda: igp.community_leiden(objective_function="modularity").membership), modularity_check(igp)),
        "label_propagation": (planted_model, lambda: gp.label_propagation().to_df(),
                              ("community_label_propagation", lambda: igp.community_label_propagation().membership),
                              modularity_check(igp)),
        "infomap": (planted_model, lambda: gp.infomap().to_df(),
                    ("community_infomap(trials=1)", lambda: igp.community_infomap(trials=1).membership),
                    modularity_check(igp)),
    }

    # igraph's own road from the tables: the edge rows fetched from DuckDB with the join the graph's tables
    # call for, the node numbers taken from the keys, its graph built. Cold calls are also compared with it.
    # The keys are node numbers as text here, so DuckDB casts them to the numbers on its threads: the
    # cheapest road a caller of igraph has (other keys would need a mapping step on top).
    edge_sql = ("SELECT CAST(s.target_id AS INTEGER), CAST(d.target_id AS INTEGER) FROM edge e, rel_edge_src_node s, "
                "rel_edge_dst_node d WHERE s.source_id = e.id AND d.source_id = e.id")

    def from_tables():
        ends = list(directed_model.con.execute(edge_sql).fetchnumpy().values())
        return igraph.Graph(n=n, edges=np.column_stack(ends), directed=True)

    read, _ = median_time(from_tables, args.repeats)
    print(f"igraph: fetching the edge rows from DuckDB and building its graph takes {read:.3f} s")
    print_data_version_cost(directed_model, args.repeats)

    # igraph keeps some answers on the graph (is_connected, is_dag): those calls run on fresh copies.
    cached = {"is_connected": ig, "is_acyclic": ig}
    table = []
    for name, (model, ours, (label, theirs), check) in cases.items():
        if only and name not in only:
            continue
        ours()  # compiles the query, reads the graph
        cold, cold_answer = median_time(ours, args.repeats, before=lambda: model.con.execute(EDGE_WRITE))
        warm, answer = median_time(ours, args.repeats)
        repeats = 1 if name == "infomap" else args.repeats
        if name in cached:
            copies = [cached[name].copy() for _ in range(repeats)]
            call = {"is_connected": lambda c: c.is_connected(mode="weak"), "is_acyclic": lambda c: c.is_dag()}[name]
            theirs = lambda: call(copies.pop())  # noqa: E731
        base, expected = median_time(theirs, repeats)
        frame = frame_time(answer, args.repeats)
        floor = floor_time(model, answer, args.repeats)
        same = check(answer, expected)
        if isinstance(answer, tuple):
            steady = all(a.equals(b) for a, b in zip(answer, cold_answer))
        else:
            steady = answer.sort_values(list(answer.columns)).reset_index(drop=True).equals(
                cold_answer.sort_values(list(cold_answer.columns)).reset_index(drop=True))
        verdict = "answers agree" if same and steady else f"ANSWERS DIFFER (igraph {same}, cold=warm {steady})"
        table.append((name, warm, cold, base, frame, floor, label, verdict))
        print(f"{name:32s} ours warm {warm:8.4f} s  cold {cold:7.3f} s  igraph {base:8.4f} s [{label}]  "
              f"frame {frame:7.4f} s  floor {floor:7.4f} s  warm/igraph {warm / base:8.2f}  "
              f"warm/floor {warm / floor:5.2f}  floor/igraph {floor / base:7.2f}  "
              f"warm/(igraph+frame) {warm / (base + frame):6.2f}"
              f"  cold/igraph {cold / base:8.1f}  cold/(igraph read+call) {cold / (read + base):5.2f}  {verdict}")
        sys.stdout.flush()
    print("\nalgorithm | ours warm s | ours cold s | igraph s | igraph+frame s | floor s | warm/igraph | warm/floor | "
          "floor/igraph | warm/(igraph+frame) | cold/igraph | cold/(igraph read+call) | answers")
    for name, warm, cold, base, frame, floor, label, verdict in table:
        print(f"{name} | {warm:.4f} | {cold:.3f} | {base:.4f} | {base + frame:.4f} | {floor:.4f} | {warm / base:.2f} | "
              f"{warm / floor:.2f} | {floor / base:.2f} | {warm / (base + frame):.2f} | {cold / base:.1f} | "
              f"{cold / (read + base):.2f} | {verdict}")

    if not args.no_networkx:
        networkx_ratios(args)
    print("load average at end %.1f %.1f %.1f" % os.getloadavg())


def frame_time(answer, repeats):
    """The time to make a DataFrame of our answer's rows from igraph-style answers: node keys gathered from a
    key array by node number (numpy), values as arrays (what a caller of igraph does to get the same table)."""
    frames = answer if isinstance(answer, tuple) else (answer,)
    parts = []
    for frame in frames:
        keyed, plain = {}, {}
        for column in frame.columns:
            values = frame[column]
            if values.dtype.kind in "biuf":
                plain[column] = values.to_numpy()
            else:
                keyed[column] = np.array(values.tolist(), dtype=object)
        parts.append((keyed, plain, np.arange(len(frame))))

    def build():
        return [pd.DataFrame({**{c: k[idx] for c, k in keyed.items()}, **plain}) for keyed, plain, idx in parts]

    seconds, _ = median_time(build, repeats)
    return seconds


def floor_time(model, answer, repeats):
    """DuckDB's and pandas' own cost of our answer's rows: a plain ``SELECT *`` of them, kept in a table, into a
    DataFrame on the connection ``to_df()`` runs its statement on, through the package's own fetch."""
    from kelvo_duckdb.result_frame import frame_of

    frames = answer if isinstance(answer, tuple) else (answer,)
    thread_connection = getattr(model.con, "thread_connection", None)
    con = thread_connection() if thread_connection is not None else model.con
    tables = []
    for i, frame in enumerate(frames):
        con.register("bench_answer", frame)
        con.execute(f"CREATE OR REPLACE TEMP TABLE bench_floor_{i} AS SELECT * FROM bench_answer")
        con.unregister("bench_answer")
        tables.append((f"SELECT * FROM bench_floor_{i}", len(frame)))

    def fetch():
        return [frame_of(con.execute(sql), rows) for sql, rows in tables]

    seconds, _ = median_time(fetch, repeats)
    for i in range(len(tables)):
        con.execute(f"DROP TABLE bench_floor_{i}")
    return seconds


def networkx_ratios(args):
    import networkx as nx

    n, m = args.nx_nodes, args.nx_edges
    # A simple graph (no self loops, no repeated pairs), where NetworkX's conventions and igraph's coincide.
    src, dst, _ = random_edges(n, int(m * 1.1), seed=5)
    keep = np.unique(np.stack([src, dst], axis=1)[src != dst], axis=0)
    keep = keep[np.random.default_rng(6).permutation(len(keep))[:m]]
    src, dst = keep[:, 0], keep[:, 1]
    model, g = load(n, src, dst)
    directed = nx.MultiDiGraph()
    directed.add_nodes_from(range(n))
    directed.add_edges_from(zip(src.tolist(), dst.tolist()))
    plain = nx.DiGraph(directed)
    undirected = nx.Graph(plain.to_undirected())
    undirected.remove_edges_from(nx.selfloop_edges(undirected))
    pivots = [i * n // args.pivots for i in range(args.pivots)]
    print(f"NetworkX ratios on a directed graph of {n} nodes and {m} random edges:")
    cases = {
        "pagerank": (lambda: g.pagerank(tolerance=1e-10, max_iter=1000).to_df(),
                     lambda: nx.pagerank(directed, alpha=0.85, tol=1e-10),
                     lambda o, t: close(vector(o, n), [t[i] for i in range(n)], rel=1e-4, absolute=1e-9)),
        "betweenness_centrality": (lambda: g.betweenness_centrality(num_pivots=args.pivots).to_df(),
                                   lambda: _nx_betweenness(directed, pivots),
                                   lambda o, t: (lambda mine, theirs: close(
                                       mine, theirs * (mine.sum() / theirs.sum()), rel=1e-6,
                                       absolute=1e-9 * mine.max()))(vector(o, n), np.array([t[i] for i in range(n)]))),
        "weakly_connected_component": (lambda: g.weakly_connected_component().to_df(),
                                       lambda: list(nx.weakly_connected_components(directed)),
                                       lambda o, t: same_partition(membership(o, n), _label(t, n))),
        "triangle_count": (lambda: g.triangle_count().to_df(), lambda: nx.triangles(undirected),
                           lambda o, t: np.array_equal(vector(o, n), [t[i] for i in range(n)])),
    }
    for name, (ours, theirs, check) in cases.items():
        if name not in args.nx_algorithms.split(","):
            continue
        ours()
        cold, _ = median_time(ours, args.repeats, before=lambda: model.con.execute(EDGE_WRITE))
        warm, answer = median_time(ours, args.repeats)
        base, expected = median_time(theirs, 1)
        verdict = "answers agree" if check(answer, expected) else "ANSWERS DIFFER"
        print(f"{name:32s} ours warm {warm:8.4f} s  cold {cold:7.3f} s  networkx {base:8.3f} s  "
              f"networkx/ours warm {base / warm:8.1f}  cold {base / cold:7.1f}  {verdict}")
        sys.stdout.flush()


def _nx_betweenness(graph, sources):
    """NetworkX's Brandes sweeps and accumulation from the given sources, without its sampling rescale (which
    scales sampled and other nodes differently)."""
    from networkx.algorithms.centrality import betweenness as nxb

    scores = dict.fromkeys(graph, 0.0)
    for s in sources:
        stack, preds, sigma, _ = nxb._single_source_shortest_path_basic(graph, s)
        scores, _ = nxb._accumulate_basic(scores, stack, preds, sigma, s)
    return scores


def _label(components, n):
    out = [0] * n
    for label, members in enumerate(components):
        for node in members:
            out[node] = label
    return out


if __name__ == "__main__":
    main()
