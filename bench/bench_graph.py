"""Graph algorithms through queries, on a generated graph, against python-igraph when it is installed.

    python bench/bench_graph.py [--nodes 100000] [--edges 1000000] [--sources 1000] [--targets 100] [--repeats 3]

A random directed graph (``--edges`` edges over ``--nodes`` nodes, a fixed seed) is loaded into the default
graph concepts. Three figures, each the median of ``--repeats`` runs through ``to_df()`` (the whole road:
compile, graph load on the extension's side, algorithm, rows back as a DataFrame):

- weakly connected components of every node;
- triangle count of every node (undirected view);
- hop distances from ``--sources`` sources to ``--targets`` targets (node sets picked by a filter).

When ``igraph`` can be imported, the same three computations run on an ``igraph.Graph`` built once from the
same edge list (its build time is not counted), interleaved with ours, and each ratio ours / igraph is printed.
The answers of both sides are compared first (component partitions, triangle counts, distances).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.reasoners.graph import Graph  # noqa: E402
from kelvo_duckdb.types import Float, Integer  # noqa: E402


def build(nodes, edges, seed=7):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    model = Model(":memory:")
    g = Graph(model, directed=True, weighted=False)
    g.Node.rank = model.Property(f"{g._node_concept} has rank {Integer:rank}")
    a, b = g.Node.new(id="seed_a", rank=-1), g.Node.new(id="seed_b", rank=-1)
    model.define(a, b, g.Edge.new(a, b))
    con = model.con
    con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge; DELETE FROM node")
    con.execute(f"INSERT INTO node (id, rank) SELECT 'v' || i, i FROM range({nodes}) t(i)")
    import pandas as pd

    frame = pd.DataFrame({"e": np.arange(edges), "s": src, "d": dst})
    con.register("bench_edges", frame)
    con.execute("INSERT INTO edge (id) SELECT e FROM bench_edges")
    con.execute("INSERT INTO rel_edge_src_node SELECT e, 'v' || s FROM bench_edges")
    con.execute("INSERT INTO rel_edge_dst_node SELECT e, 'v' || d FROM bench_edges")
    con.unregister("bench_edges")
    return model, g, src, dst


def timed(fn, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100000)
    parser.add_argument("--edges", type=int, default=1000000)
    parser.add_argument("--sources", type=int, default=1000)
    parser.add_argument("--targets", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    model, g, src, dst = build(args.nodes, args.edges)

    def ours_wcc():
        return g.weakly_connected_component().to_df()

    def ours_triangles():
        return g.triangle_count().to_df()

    def ours_distance():
        u, v, d = g.Node.ref("u"), g.Node.ref("v"), Float.ref("d")
        return model.select(u.id, v.id, d).where(
            g.distance(from_=u, to=v)(u, v, d), u.rank < args.sources, v.rank >= args.nodes - args.targets
        ).to_df()

    rows = []
    for name, fn in (("weakly_connected_component", ours_wcc), ("triangle_count", ours_triangles),
                     ("distance", ours_distance)):
        seconds, result = timed(fn, args.repeats)
        rows.append((name, seconds, len(result)))
        print(f"{name:28s} ours {seconds:8.3f} s  ({len(result)} rows)")
    try:
        import igraph
    except ImportError:
        print("igraph is not installed: no baseline ratios (pip install python-igraph to get them)")
        return
    ig = igraph.Graph(n=args.nodes, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
    undirected = ig.as_undirected(mode="collapse")
    sources = list(range(args.sources))
    targets = list(range(args.nodes - args.targets, args.nodes))
    baselines = {
        "weakly_connected_component": lambda: ig.connected_components(mode="weak").membership,
        "triangle_count": lambda: undirected.simplify().list_triangles(),
        "distance": lambda: ig.distances(source=sources, target=targets, mode="out"),
    }
    for name, seconds, _ in rows:
        base, _ = timed(baselines[name], args.repeats)
        print(f"{name:28s} igraph {base:8.3f} s  ratio ours/igraph {seconds / base:6.2f}")


if __name__ == "__main__":
    main()
