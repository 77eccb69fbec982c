"""A graph call after a one-edge write through the model's connection, against DuckDB's own floor for the same
work and igraph's call, every side timed in turn within one process, round after round.

    python bench/bench_graph_floor.py [--nodes 100000] [--edges 1000000] [--algorithm degree]
                                      [--edge-writes update|delete-insert] [--rounds 9] [--pairs 40]
                                      [--threads 2]

The graph of ``bench_graph.py`` (the same seed) is loaded into the model, and its tables are copied into a
second in-memory database of DuckDB's own, without the extension: DuckDB's side writes there, so that its
writes are not writes from outside for the model (which would make the model's next call read the whole
database). The model's line of one-edge writes is first taken to the point where its kept graph holds its
edge rows (``sovra_graph_reads()``'s ``held`` moves), as a long line of writes does. Then each round times,
one after the other, ``--pairs`` of each of:

- ours: the one-edge write through ``m.con``, and the call (``to_df()``) after it;
- DuckDB's write: the same statement on DuckDB's own copy;
- DuckDB's floor with the answer patched: its write, then the rows of the write's two ends (key and a number)
  as a result, set in a new copy of the number column of a kept frame of one row per node;
- DuckDB's floor with the answer handed over whole: its write, then one row per node (key and a number) as
  a DataFrame;
- igraph's call on the graph it holds (built once, not timed).

Each side's figure is the median over the rounds of its medians per round; the goal is DuckDB's write plus
1.5 x igraph's call. The answers after the last write of each kind are checked against igraph's on the same
edges (and NetworkX's degrees with ``--networkx``); a difference stops the run.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import bench_graph  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100000)
    parser.add_argument("--edges", type=int, default=1000000)
    parser.add_argument("--algorithm", choices=["degree", "weakly_connected_component"], default="degree")
    parser.add_argument("--edge-writes", choices=["update", "delete-insert"], default="update")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--pairs", type=int, default=40, help="timings of each side per round")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--networkx", action="store_true")
    args = parser.parse_args()

    import duckdb
    import igraph

    model, g, src, dst = bench_graph.build(args.nodes, args.edges)
    model.con.execute(f"SET threads = {args.threads}")
    own = duckdb.connect()
    own.execute(f"SET threads = {args.threads}")
    for table in ("node", "edge", "rel_edge_src_node", "rel_edge_dst_node"):
        # The table as the model made it (its keys and constraints, which DuckDB's write checks too).
        own.execute(model.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]).fetchone()[0])
        rows = model.con.execute(f"SELECT * FROM {table}").df()  # noqa: F841 (read below)
        own.execute(f"INSERT INTO {table} SELECT * FROM rows")

    call = {"degree": lambda: g.degree().to_df(),
            "weakly_connected_component": lambda: g.weakly_connected_component().to_df()}[args.algorithm]
    moved_to = int((dst[0] + 1) % args.nodes)

    def write(step):
        if args.edge_writes == "delete-insert":
            if step % 2 == 0:
                return "DELETE FROM rel_edge_dst_node WHERE source_id = ?", ["0"]
            return "INSERT INTO rel_edge_dst_node VALUES (?, ?)", ["0", "v%d" % int(dst[0])]
        return ("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?",
                ["v%d" % (moved_to if step % 2 == 0 else int(dst[0])), "0"])

    def held():
        text = model.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
        return int(dict(part.split("=", 1) for part in text.split(";") if "=" in part).get("held", 0))

    call()
    step, start = 0, held()
    while held() == start:
        if step > 2000:
            raise SystemExit("the kept graph never held its edge rows")
        statement, params = write(step)
        step += 1
        model.con.execute(statement, params).fetchall()
        call()
    print(f"the kept graph holds its edge rows after {step} writes")

    own_step = [0]

    def own_write():
        statement, params = write(own_step[0])
        own_step[0] += 1
        own.execute(statement, params).fetchall()

    node_rows = "SELECT id, rank FROM node"
    kept = own.sql(node_rows).to_arrow_table().to_pandas()
    ends = ["v%d" % int(dst[0]), "v%d" % moved_to]
    place_of = {key: at for at, key in enumerate(kept["id"].tolist()) if key in ends}
    changed_rows = "SELECT id, rank + 1 AS rank FROM node WHERE id IN (?, ?)"

    def patched():
        own_write()
        changed = own.execute(changed_rows, ends).fetchnumpy()
        out = kept.copy(deep=False)
        ranks = kept["rank"].to_numpy().copy()
        ranks[[place_of[end] for end in changed["id"].tolist()]] = changed["rank"]
        out["rank"] = ranks
        return out

    def whole():
        own_write()
        return own.sql(node_rows).to_arrow_table().to_pandas()

    ig = igraph.Graph(n=args.nodes, edges=np.column_stack([src, dst]), directed=True)
    theirs = {"degree": ig.degree, "weakly_connected_component": lambda: ig.connected_components(mode="weak").membership}
    their_call = theirs[args.algorithm]

    ours_step = [step]
    answers = {}

    def ours():
        statement, params = write(ours_step[0])
        ours_step[0] += 1
        t0 = time.perf_counter()
        model.con.execute(statement, params).fetchall()
        t1 = time.perf_counter()
        answer = call()
        t2 = time.perf_counter()
        answers[ours_step[0] % 2] = answer
        return t1 - t0, t2 - t1

    def timed(fn):
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0

    # One pair untimed: the statements above on ``m.con`` cost the next call a reading of the data version.
    ours()
    sides = {name: [] for name in ("write", "call", "ours", "duckdb_write", "patched", "whole", "igraph")}
    reads_before = model.con.data_version().reads
    load = os.getloadavg()
    for _ in range(args.rounds):
        pairs = [ours() for _ in range(args.pairs)]
        sides["write"].append(statistics.median(w for w, _ in pairs))
        sides["call"].append(statistics.median(c for _, c in pairs))
        sides["ours"].append(statistics.median(w + c for w, c in pairs))
        sides["duckdb_write"].append(statistics.median(timed(own_write) for _ in range(args.pairs)))
        sides["patched"].append(statistics.median(timed(patched) for _ in range(args.pairs)))
        sides["whole"].append(statistics.median(timed(whole) for _ in range(args.pairs)))
        sides["igraph"].append(statistics.median(timed(their_call) for _ in range(args.pairs)))
    database_reads = model.con.data_version().reads - reads_before
    # The answers after each kind of write against igraph's on the same edges.
    for parity, frame in answers.items():
        moved = dst.copy()
        edges = np.column_stack([src, moved])
        # ``ours_step`` counts the writes made: parity 1 after an even step's write (the edge moved or taken out).
        if parity == 1:
            if args.edge_writes == "delete-insert":
                edges = edges[1:]
            else:
                edges[0, 1] = moved_to
        expected = igraph.Graph(n=args.nodes, edges=edges, directed=True)
        bench_graph.check(args.algorithm, frame,
                          expected.degree() if args.algorithm == "degree"
                          else expected.connected_components(mode="weak").membership, args, "igraph")
        if args.networkx and args.algorithm == "degree":
            import networkx as nx

            graph = nx.MultiDiGraph()
            graph.add_nodes_from(range(args.nodes))
            graph.add_edges_from(edges.tolist())
            bench_graph.check("degree", frame, dict(graph.degree()), args, "networkx")
    medians = {name: statistics.median(values) * 1e3 for name, values in sides.items()}
    goal = medians["duckdb_write"] + 1.5 * medians["igraph"]
    print(f"{args.algorithm}, {args.edge_writes}, {args.rounds} rounds of {args.pairs}, load {load[0]:.1f} -> "
          f"{os.getloadavg()[0]:.1f}; whole-database reads of the data version in the timed pairs: {database_reads}")
    print("| side | ms (median of the rounds' medians) | per round | / goal |")
    print("|---|---|---|---|")
    for name, label in (("ours", "ours: write + call"), ("write", "ours: the write through m.con"),
                        ("call", "ours: the call after it"), ("duckdb_write", "DuckDB's write"),
                        ("igraph", "igraph's call"), ("patched", "DuckDB's floor, the answer patched"),
                        ("whole", "DuckDB's floor, the answer handed over whole")):
        per_round = " ".join("%.2f" % (v * 1e3) for v in sides[name])
        print(f"| {label} | {medians[name]:.3f} | {per_round} | {medians[name] / goal:.2f} |")
    print(f"| goal: DuckDB's write + 1.5 x igraph's call | {goal:.3f} | | 1.00 |")
    print("(answers after the last write of each kind checked against igraph on the same edges)")


if __name__ == "__main__":
    main()
