"""PageRank, sampled betweenness, Louvain and Leiden through queries, against python-igraph and NetworkX.

    python bench/bench_graph_communities.py [--nodes 100000] [--edges 1000000] [--groups 200] [--mixing 0.2]
                                            [--pivots 100] [--nx-pivots 5] [--repeats 3] [--no-networkx]

A planted-partition graph is generated with a fixed seed: ``--nodes`` nodes in ``--groups`` equal groups and
``--edges`` distinct undirected edges, each joining a uniformly drawn node to a node of its own group, or with
probability ``--mixing`` to any node (self loops and repeated pairs are dropped before counting). It is loaded
into an undirected, unweighted graph, and every figure on our side is the median of ``--repeats`` runs of
``to_df()`` (the whole road: compile, graph load on the extension's side, algorithm, rows back as a DataFrame).

The same computations run on an ``igraph.Graph`` and a ``networkx.Graph`` built once from the same edge list
(build times are not counted), in the same process:

- ``pagerank`` (damping 0.85): igraph's PRPACK solver, NetworkX's ``pagerank`` (SciPy power iteration);
- ``betweenness_centrality`` sampled from ``--pivots`` sources: ours picks the nodes evenly spaced in key order,
  igraph runs the same sources (``betweenness(sources=...)``). NetworkX's Brandes is pure Python and takes
  seconds per source at this size, so it runs ``--nx-pivots`` of the same sources and its time is scaled
  linearly to ``--pivots`` (each source is one independent shortest-path sweep plus accumulation);
- ``louvain`` with up to 10 levels against igraph's ``community_multilevel`` and NetworkX's
  ``louvain_communities``;
- ``leiden`` (modularity, resolution 1) against igraph's ``community_leiden(objective_function="modularity")``
  with its default two iterations. NetworkX has no Leiden of its own (its ``leiden_communities`` needs a
  backend); when it refuses, the row says so.

Answers are checked before ratios are printed: PageRank's largest difference from igraph's, betweenness after
matching igraph's normalisation, and every community result's modularity (igraph's ``modularity`` of each
membership) next to the planted partition's.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.reasoners.graph import Graph  # noqa: E402


def planted_partition(nodes, edges, groups, mixing, seed=11):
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
    return pairs[:, 0], pairs[:, 1], np.arange(nodes) // size


def load(nodes, src, dst):
    model = Model(":memory:")
    g = Graph(model, directed=False, weighted=False)
    a, b = g.Node.new(id="seed_a"), g.Node.new(id="seed_b")
    model.define(a, b, g.Edge.new(a, b, None))
    con = model.con
    con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge; DELETE FROM node")
    # Zero-padded keys: key order is numeric order, so the sampled pivots are the same nodes on every side.
    width = len(str(nodes))
    con.execute(f"INSERT INTO node (id) SELECT lpad(i::VARCHAR, {width}, '0') FROM range({nodes}) t(i)")
    con.register("bench_edges", pd.DataFrame({"e": np.arange(len(src)), "s": src, "d": dst}))
    con.execute("INSERT INTO edge (id) SELECT e FROM bench_edges")
    con.execute(f"INSERT INTO rel_edge_src_node SELECT e, lpad(s::VARCHAR, {width}, '0') FROM bench_edges")
    con.execute(f"INSERT INTO rel_edge_dst_node SELECT e, lpad(d::VARCHAR, {width}, '0') FROM bench_edges")
    con.unregister("bench_edges")
    return model, g


def timed(fn, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def as_vector(df, nodes):
    out = np.zeros(nodes)
    out[df.iloc[:, 0].astype(np.int64).to_numpy()] = df.iloc[:, 1].to_numpy(dtype=float)
    return out


def as_membership(df, nodes):
    out = np.zeros(nodes, dtype=np.int64)
    out[df.iloc[:, 0].astype(np.int64).to_numpy()] = df.iloc[:, 1].to_numpy(dtype=np.int64)
    return out.tolist()


def nx_membership(communities, nodes):
    out = [0] * nodes
    for label, members in enumerate(communities):
        for u in members:
            out[u] = label
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100000)
    parser.add_argument("--edges", type=int, default=1000000)
    parser.add_argument("--groups", type=int, default=200)
    parser.add_argument("--mixing", type=float, default=0.2)
    parser.add_argument("--pivots", type=int, default=100)
    parser.add_argument("--nx-pivots", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-networkx", action="store_true")
    args = parser.parse_args()
    import igraph

    n = args.nodes
    src, dst, planted = planted_partition(n, args.edges, args.groups, args.mixing)
    print(f"planted partition: {n} nodes, {len(src)} edges, {args.groups} groups, mixing {args.mixing}")
    model, g = load(n, src, dst)
    ig = igraph.Graph(n=n, edges=np.stack([src, dst], axis=1).tolist(), directed=False)
    print(f"planted partition modularity {ig.modularity(planted.tolist()):.4f}")
    nxg = None
    if not args.no_networkx:
        import networkx as nx

        nxg = nx.Graph()
        nxg.add_nodes_from(range(n))
        nxg.add_edges_from(zip(src.tolist(), dst.tolist()))
    pivots = [i * n // args.pivots for i in range(args.pivots)]
    nx_pivots = pivots[: args.nx_pivots]

    ours = {
        "pagerank": lambda: g.pagerank().to_df(),
        "betweenness_centrality": lambda: g.betweenness_centrality(num_pivots=args.pivots).to_df(),
        "louvain": lambda: g.louvain(max_levels=10).to_df(),
        "leiden": lambda: g.leiden().to_df(),
    }
    base_ig = {
        "pagerank": lambda: ig.pagerank(directed=False, damping=0.85),
        "betweenness_centrality": lambda: ig.betweenness(directed=False, sources=pivots),
        "louvain": lambda: ig.community_multilevel().membership,
        "leiden": lambda: ig.community_leiden(objective_function="modularity").membership,
    }

    def nx_run(name):
        import networkx as nx

        if name == "pagerank":
            return nx.pagerank(nxg, alpha=0.85, tol=1e-6)
        if name == "betweenness_centrality":
            return nx.betweenness_centrality_subset(nxg, sources=nx_pivots, targets=list(range(n)))
        if name == "louvain":
            return nx.community.louvain_communities(nxg, seed=8675309)
        return nx.community.leiden_communities(nxg, seed=8675309)

    table = []
    for name in ours:
        t_ours, r_ours = timed(ours[name], args.repeats)
        t_ig, r_ig = timed(base_ig[name], args.repeats)
        note = ""
        if name == "pagerank":
            note = f"max |ours - igraph| {np.abs(as_vector(r_ours, n) - np.asarray(r_ig)).max():.2e}"
        elif name == "betweenness_centrality":
            mine, theirs = as_vector(r_ours, n), np.asarray(r_ig)
            scale = mine.sum() / theirs.sum()
            note = f"max rel. diff. after one scale factor {np.abs(mine - scale * theirs).max() / mine.max():.2e}"
        else:
            q_ours, q_ig = ig.modularity(as_membership(r_ours, n)), ig.modularity(r_ig)
            note = (f"modularity ours {q_ours:.4f} igraph {q_ig:.4f} "
                    f"({len(set(r_ours.iloc[:, 1]))} / {len(set(r_ig))} communities)")
        t_nx, nx_note = None, ""
        if nxg is not None:
            try:
                start = time.perf_counter()
                r_nx = nx_run(name)
                t_nx = time.perf_counter() - start
            except NotImplementedError as exc:
                nx_note = f"networkx: not available ({str(exc).splitlines()[0][:60]})"
            else:
                if name == "betweenness_centrality":
                    t_nx *= args.pivots / len(nx_pivots)
                    nx_note = f"networkx {len(nx_pivots)} sources, time x{args.pivots / len(nx_pivots):g}"
                elif name == "louvain":
                    nx_note = f"networkx modularity {ig.modularity(nx_membership(r_nx, n)):.4f}"
        table.append((name, t_ours, t_ig, t_nx))
        print(f"{name:24s} ours {t_ours:8.3f} s  igraph {t_ig:8.3f} s  ratio ours/igraph {t_ours / t_ig:6.2f}"
              + (f"  networkx {t_nx:9.2f} s  networkx/ours {t_nx / t_ours:7.1f}x" if t_nx else "")
              + f"\n{'':24s} {note}" + (f"; {nx_note}" if nx_note else ""))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
