"""Graph algorithms through queries, on a generated graph, against python-igraph when it is installed.

    python bench/bench_graph.py [--nodes 100000] [--edges 1000000] [--sources 1000] [--targets 100]
                                [--repeats 3] [--integer-keys] [--networkx] [--threads 2]
                                [--algorithms NAME ...]
    python bench/bench_graph.py --baseline /path/to/other/checkout [--baseline-extension FILE] [--rounds 3]
                                [--writes N] [--edge-writes update|delete-insert] ...

A random directed graph (``--edges`` edges over ``--nodes`` nodes, a fixed seed) is loaded into the default
graph concepts (node keys "v<i>", or the integers i with ``--integer-keys``, where the node concept is
declared with an Integer key). Each algorithm runs through ``to_df()`` (the whole road: compile, graph,
algorithm, rows back as a DataFrame), once to compile, then twice ``--repeats`` times:

- cold: after a write from outside the model's connection (DuckDB's own cursor, closed after the write) to
  an edge table (one that leaves the graph as it is), so the graph is read from the tables again;
- after a write to a column of the node table other than its key: the node keys are read again and,
  as they stand, the graph read before is reused;
- after a one-edge write: ``UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?`` through
  ``m.con``, moving one edge to another node and back in turn (with ``--edge-writes delete-insert``, its
  destination row deleted and inserted again in turn); the kept graph follows the write from the
  rows it changed. The write and the call are timed apart, and the same UPDATE on DuckDB's own cursor
  is timed as the write's baseline. ``--writes`` such pairs are made (2 x ``--repeats`` unless given). A
  long line of them reaches the point where the kept graph holds its edge tables' rows (once its
  catch-ups from the database have cost as much as its fresh read) and follows each later write from
  memory; the pairs are then also given by road: those before, the call that read the rows, and those
  after. The answers are compared 20 pairs at a time, outside the timing, and the pair timed right after
  each comparison is left out of the medians (the comparison's sorting leaves the caches cold for it). Nothing else is sent on ``m.con`` between the pairs (a statement there would cost the next call
  a read of the data version): the road comes from ``sovra_graph_reads()``, read once before the
  algorithm's first call and once after its last pair, whose ``held`` count is the number of calls,
  the last ones, that followed from memory;
- warm: with nothing written in between, so the graph read by the previous call is reused.

With ``--baseline`` (old against new) each round runs the bench in one child process per side, alternately,
the baseline's child importing the other checkout's package (``PYTHONPATH``) with the extension file
``--baseline-extension`` names (an older build kept aside) or this build's; the closing table gives each
side's medians over the rounds of the write, the call after it and the two together, beside the goal and
DuckDB's floor timed in the same children (each child checks its answers as a plain run does).

All are medians. The algorithms: weakly connected components of every node; triangle count of every
node (undirected view); hop distances from ``--sources`` sources to ``--targets`` targets (node sets
picked by a filter); PageRank of every node; degree of every node.

When ``igraph`` can be imported, the same computations run on an ``igraph.Graph`` built once from the
same edge list (its build time is not counted), and each ratio ours / igraph is printed, after the answers
of both sides were compared (component partitions, triangle counts, distances, PageRank scores). The
cold time is also compared with igraph's whole road from the tables: the edge rows fetched from DuckDB
with the same join, its graph built, and the call.
With ``--networkx`` the components, triangles and PageRank also run on a NetworkX graph of the same edges,
checked the same way, and the ratios NetworkX / ours (warm) are printed.

The closing table gives, per algorithm, igraph's call on the graph it holds, our warm call, our call
after a one-edge write, that write, and (our write + our call) / (DuckDB's write + igraph's call): the
goal is a call after a one-edge write within the write plus 1.5x igraph's call, beside the same ratio for
DuckDB's floor (see below), and the goal itself in seconds (DuckDB's write + 1.5x igraph's call) beside
ours and the floor's. Its answers, moved and
moved back, are checked against igraph on the moved edge list and against the warm answer. The run also
prints how many whole-database reads the data version made per write + call (the row hashes of every
table, when the chain of transaction numbers was broken) and what one such read costs: the part of the
figure that is not the graph's. Two floors come with it, the same work on DuckDB alone, timed on its
own cursor: one row per node (key and number) handed over as a DataFrame, which every call of a per-node
algorithm pays, and the join of the write's changed rows with the edge tables, which the kept graph's
follow-up runs after a one-edge write.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if "--baseline-child" in sys.argv:
    # The baseline's child imports the other checkout's package, which PYTHONPATH names; an editable
    # install's finder would answer for the package before it.
    sys.meta_path[:] = [finder for finder in sys.meta_path if not type(finder).__module__.startswith("_editable")]
else:
    sys.path.insert(0, ROOT)

from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.model_connection import for_running_duckdb  # noqa: E402
from kelvo_duckdb.reasoners.graph import Graph  # noqa: E402
from kelvo_duckdb.types import Float, Integer  # noqa: E402


def build(nodes, edges, integer_keys=False, seed=7):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    model = Model(":memory:")
    if integer_keys:
        model.Concept("Node", identify_by={"id": Integer})
    g = Graph(model, directed=True, weighted=False)
    g.Node.rank = model.Property(f"{g._node_concept} has rank {Integer:rank}")
    if integer_keys:
        a, b = g.Node.new(id=-1, rank=-1), g.Node.new(id=-2, rank=-1)
    else:
        a, b = g.Node.new(id="seed_a", rank=-1), g.Node.new(id="seed_b", rank=-1)
    model.define(a, b, g.Edge.new(a, b))
    con = model.con
    con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge; DELETE FROM node")
    key = "{}" if integer_keys else "'v' || {}"
    con.execute(f"INSERT INTO node (id, rank) SELECT {key.format('i')}, i FROM range({nodes}) t(i)")
    import pandas as pd

    frame = pd.DataFrame({"e": np.arange(edges), "s": src, "d": dst})
    con.register("bench_edges", frame)
    con.execute("INSERT INTO edge (id) SELECT e FROM bench_edges")
    con.execute(f"INSERT INTO rel_edge_src_node SELECT e, {key.format('s')} FROM bench_edges")
    con.execute(f"INSERT INTO rel_edge_dst_node SELECT e, {key.format('d')} FROM bench_edges")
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
    parser.add_argument("--writes", type=int, default=None,
                        help="one-edge write + call pairs per algorithm (default 2 x --repeats); some hundreds "
                             "at 1M edges take the graph's line to the point where it holds its edge rows")
    parser.add_argument("--edge-writes", choices=["update", "delete-insert"], default="update",
                        help="the one-edge write: edge 0's destination moved and moved back by an UPDATE "
                             "(default), or its destination row deleted and inserted again in turn")
    parser.add_argument("--networkx", action="store_true")
    parser.add_argument("--integer-keys", action="store_true")
    parser.add_argument("--threads", type=int, default=2, help="DuckDB's threads (default 2)")
    parser.add_argument("--algorithms", nargs="+", default=None,
                        help="only these (weakly_connected_component triangle_count distance pagerank degree)")
    parser.add_argument("--baseline", default=None,
                        help="another checkout: old against new, each round one child process per side")
    parser.add_argument("--baseline-extension", default=None,
                        help="the baseline's extension file (default: this build's, for the running DuckDB release)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of --baseline (default 3)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--baseline-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.baseline:
        return compare(args)
    model, g, src, dst = build(args.nodes, args.edges, args.integer_keys)
    model.con.execute(f"SET threads = {args.threads}")

    def ours_wcc():
        return g.weakly_connected_component().to_df()

    def ours_triangles():
        return g.triangle_count().to_df()

    def ours_distance():
        u, v, d = g.Node.ref("u"), g.Node.ref("v"), Float.ref("d")
        return model.select(u.id, v.id, d).where(
            g.distance(from_=u, to=v)(u, v, d), u.rank < args.sources, v.rank >= args.nodes - args.targets
        ).to_df()

    def ours_pagerank():
        return g.pagerank(tolerance=1e-10, max_iter=1000).to_df()

    def ours_degree():
        return g.degree().to_df()

    def touched(fn, statement):
        # A write through the model's connection before the call.
        def run():
            model.con.execute(statement)
            start = time.perf_counter()
            result = fn()
            return time.perf_counter() - start, result
        return run

    # Cold: a write to an edge table (one that leaves the graph as it is: the next call cannot know
    # that) makes the next call read the whole graph again. A write to a column of the node table
    # other than its key makes it read the node keys only, to see that they stand.
    node_write = "UPDATE node SET rank = rank WHERE rank = 0"

    outside_writes = ["INSERT INTO rel_edge_src_node SELECT 'no such edge', min(id) FROM node",
                      "DELETE FROM rel_edge_src_node WHERE source_id = 'no such edge'"]

    def cold_run(fn):
        # A write the model's connection did not run (a row that makes no edge, put in and taken out in
        # turn): the next call cannot follow it and reads afresh.
        # A cursor of DuckDB's own, closed at once: while one stays open, a transaction it holds may
        # commit unseen, and every call of the model reads the database again (not what is measured here).
        writer = model.con._con.cursor()
        try:
            writer.execute(outside_writes[0])
        finally:
            writer.close()
        outside_writes.reverse()
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result

    # The one-edge write: edge 0 moves to another destination and back in turn.
    moved_to = int((dst[0] + 1) % args.nodes)
    key = (lambda i: i) if args.integer_keys else (lambda i: "v" + str(i))
    move = "UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?"
    edge_zero = "0"  # the edge ids are the texts of 0..edges-1

    def one_edge_write(step):
        # (statement, parameters) of the pair's write: with ``--edge-writes delete-insert`` edge 0 is taken
        # out (its destination row deleted) and put back in turn.
        if args.edge_writes == "delete-insert":
            if step % 2 == 0:
                return "DELETE FROM rel_edge_dst_node WHERE source_id = ?", [edge_zero]
            return "INSERT INTO rel_edge_dst_node VALUES (?, ?)", [edge_zero, key(int(dst[0]))]
        return move, [key(moved_to if step % 2 == 0 else int(dst[0])), edge_zero]

    version = model.con.data_version()
    database_reads = []  # whole-database reads of the data version per write + call

    def held_reads():
        # Followed calls whose change came from the edge rows held in memory, so far (all graphs).
        text = model.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
        return int(dict(part.split("=", 1) for part in text.split(";") if "=" in part).get("held", 0))

    phases = {}  # algorithm -> the pairs' figures by the road their call took

    def by_road(name, writes, calls, held):
        # The last ``held`` calls followed from memory; the one before them read the rows (after its
        # catch-up from the database), and those before it caught up from the database alone.
        count = len(calls)
        held = max(0, min(held, count))
        trigger = count - held - 1 if 0 < held < count else None
        before = range(trigger if trigger is not None else (count if held == 0 else 0))
        after = range(count - held, count)

        def median(values, steps):
            steps = [i for i in steps if i not in after_checks]
            return statistics.median(values[i] for i in steps) if steps else None

        phases[name] = {
            "pairs": count, "held": held,
            "before_write": median(writes, before), "before_call": median(calls, before),
            "trigger_at": trigger + 1 if trigger is not None else None,
            "trigger_call": calls[trigger] if trigger is not None else None,
            "slowest_at": calls.index(max(calls)) + 1 if calls else None,
            "held_write": median(writes, after), "held_call": median(calls, after),
        }
        return phases[name]

    # The pairs timed right after the answers of the pairs before were compared: that comparison (two
    # 100k-row frames sorted) leaves the process's caches and heap as no user's line of writes would, and the
    # next pair's write and call took about twice as long (one process, blocks alternated). Their timings are
    # left out of the medians; every answer is still compared.
    after_checks = set()
    CHECK_BATCH = 20

    def one_edge_writes(fn):
        # (write times, call times, answers moved, answers moved back)
        writes, calls, moved, back = [], [], [], []
        pending = []

        def check_pending():
            for step, result in pending:
                # Kept only when it moved the edge: a long line holds two answers, not one per pair.
                kept = moved if step % 2 == 0 else back
                if len(kept) < args.repeats:
                    kept.append(result)
                else:
                    assert same(kept[0], result)
            pending.clear()

        after_checks.clear()
        count = args.writes or 2 * args.repeats
        for step in range(count):
            statement, params = one_edge_write(step)
            reads_before = version.reads
            start = time.perf_counter()
            model.con.execute(statement, params).fetchall()
            middle = time.perf_counter()
            result = fn()
            writes.append(middle - start)
            calls.append(time.perf_counter() - middle)
            database_reads.append(version.reads - reads_before)
            pending.append((step, result))
            if len(pending) == CHECK_BATCH and step + 1 < count:
                check_pending()
                after_checks.add(step + 1)
        check_pending()
        return writes, calls, moved, back

    def duckdb_write():
        # The same write on DuckDB's own cursor, made and made back.
        times = []
        outside = model.con._con.cursor()
        for step in range(2 * args.repeats):
            statement, params = one_edge_write(step)
            start = time.perf_counter()
            outside.execute(statement, params).fetchall()
            times.append(time.perf_counter() - start)
        outside.close()
        return statistics.median(times)

    def same(a, b):
        return a.sort_values(list(a.columns)).reset_index(drop=True).equals(
            b.sort_values(list(b.columns)).reset_index(drop=True))

    rows = []
    answers = {}
    moved_answers = {}
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    for name, fn in (("weakly_connected_component", ours_wcc), ("triangle_count", ours_triangles),
                     ("distance", ours_distance), ("pagerank", ours_pagerank), ("degree", ours_degree)):
        if args.algorithms and name not in args.algorithms:
            continue
        fn()  # compiles the query
        held_before = held_reads()  # before the cold calls, which read the graph afresh anyway
        cold_runs = [cold_run(fn) for _ in range(args.repeats)]
        cold = statistics.median(t for t, _ in cold_runs)
        node_runs = [touched(fn, node_write)() for _ in range(args.repeats)]
        after_node_write = statistics.median(t for t, _ in node_runs)
        warm, result = timed(fn, args.repeats)
        for _, other in cold_runs + node_runs:
            assert same(other, result), name
        writes, calls, moved, back = one_edge_writes(fn)
        road = by_road(name, writes, calls, held_reads() - held_before)
        timed_pairs = [i for i in range(len(writes)) if i not in after_checks]
        write = statistics.median(writes[i] for i in timed_pairs)
        after_write = statistics.median(calls[i] for i in timed_pairs)
        assert all(same(other, result) for other in back), name
        assert all(same(other, moved[0]) for other in moved), name
        rows.append((name, cold, warm, len(result), write, after_write))
        answers[name] = result
        moved_answers[name] = moved[0]
        print(f"{name:28s} ours cold {cold:8.3f} s  after a node-column write {after_node_write:8.3f} s  "
              f"warm {warm:8.3f} s  after a one-edge write {after_write:8.3f} s (the write {write:6.4f} s)"
              f"  ({len(result)} rows)")
        if road["held"]:
            print(f"{'':28s} by road over {road['pairs']} pairs: the catch-up from the database "
                  + (f"{road['before_write'] * 1e3:.2f} + {road['before_call'] * 1e3:.2f} ms"
                     if road["before_write"] is not None else "-")
                  + (f", the rows read at pair {road['trigger_at']} ({road['trigger_call']:.3f} s; the slowest "
                     f"call at pair {road['slowest_at']})" if road["trigger_at"] else "")
                  + f", then from memory ({road['held']} pairs) {road['held_write'] * 1e3:.2f} + "
                    f"{road['held_call'] * 1e3:.2f} ms (write + call)")
    raw_write = duckdb_write()
    print(f"the one-edge write on DuckDB's own cursor takes {raw_write:.4f} s")
    # What two parts of a call after a one-edge write cost on DuckDB alone, on its own cursor: a statement
    # handing over one row per node (key and a number) as a DataFrame, and the join that finds the moved
    # edge's ends from the rows the write changed (the edge table, the other end's table and the changed
    # rows as a VALUES list, as the kept graph's follow-up reads them).
    floor_cursor = model.con._con.cursor()
    node_rows = "SELECT id, rank FROM node WHERE rank >= 0"
    frame_floor, _ = timed(lambda: floor_cursor.sql(node_rows).to_arrow_table().to_pandas(), 2 * args.repeats)
    moved_rows = ", ".join(f"({sign}, '{edge_zero}', '{end}')" for sign, end in ((1, key(moved_to)), (-1, key(int(dst[0])))))
    changed_join = ('SELECT s.target_id, d.target_id, d.sign FROM edge e, rel_edge_src_node s, '
                    f'(VALUES {moved_rows}) AS d(sign, source_id, target_id) '
                    'WHERE s.source_id = e.id AND d.source_id = e.id')
    join_floor, joined = timed(lambda: floor_cursor.execute(changed_join).fetchall(), 2 * args.repeats)
    # The hand-over of an answer that changed in a few rows, on DuckDB and numpy alone: the two moved rows
    # read as a result (a statement of two rows), and a frame of one row per node, read before, handed over
    # with them set in a new copy of its number column (the other column shared).
    kept_frame = floor_cursor.sql(node_rows).to_arrow_table().to_pandas()
    ends = [key(int(dst[0])), key(moved_to)]
    places = np.flatnonzero(kept_frame["id"].isin(ends).to_numpy())
    changed_rows = "SELECT id, rank + 1 AS rank FROM node WHERE id IN (?, ?)"

    place_of = dict(zip(kept_frame["id"].to_numpy()[places].tolist(), places.tolist()))

    def patched():
        changed = floor_cursor.execute(changed_rows, ends).fetchnumpy()
        out = kept_frame.copy(deep=False)
        ranks = kept_frame["rank"].to_numpy().copy()
        ranks[[place_of[end] for end in changed["id"].tolist()]] = changed["rank"]
        out["rank"] = ranks
        return out

    patch_floor, patched_frame = timed(patched, 2 * args.repeats)
    assert len(places) == 2 and (patched_frame["rank"].to_numpy() - kept_frame["rank"].to_numpy()).tolist().count(1) == 2
    floor_cursor.close()
    print(f"DuckDB's own: the two changed rows as a result, set in a copy of a kept frame of {args.nodes} rows: "
          f"{patch_floor:.4f} s")
    assert len(joined) == 2, joined
    print(f"DuckDB's own: {args.nodes} rows (key, number) as a DataFrame {frame_floor:.4f} s; the join of the "
          f"changed rows with the edge tables {join_floor:.4f} s")
    # What a write + call pays outside the graph: each whole-database read of the data version (row counts
    # and sums of row hashes of every table) that the chain of transaction numbers did not spare.
    from kelvo_duckdb import data_version as data_version_module
    probe = model.con._con.cursor()
    one_read, _ = timed(lambda: data_version_module._read_database(probe, version.database()), args.repeats)
    print(f"the data version read the whole database {statistics.median(database_reads):.0f} time(s) per one-edge "
          f"write + call; one such read takes {one_read:.4f} s")
    try:
        import igraph
    except ImportError:
        print("igraph is not installed: no baseline ratios (pip install python-igraph to get them)")
        return
    ig = igraph.Graph(n=args.nodes, edges=list(zip(src.tolist(), dst.tolist())), directed=True)
    undirected = ig.as_undirected(mode="collapse")
    sources = list(range(args.sources))
    targets = list(range(args.nodes - args.targets, args.nodes))
    def calls_on(ig, undirected):
        return {
            "weakly_connected_component": lambda: ig.connected_components(mode="weak").membership,
            "triangle_count": lambda: undirected.simplify().list_triangles(),
            "distance": lambda: ig.distances(source=sources, target=targets, mode="out"),
            "pagerank": lambda: ig.pagerank(damping=0.85),
            "degree": lambda: ig.degree(),
        }

    baselines = calls_on(ig, undirected)
    # igraph's whole road from the tables: the same edge rows fetched from DuckDB, the graph built,
    # the call; the cold ratios are also given against it.
    edge_sql = ('SELECT s.target_id, d.target_id FROM edge e, rel_edge_src_node s, rel_edge_dst_node d '
                'WHERE s.source_id = e.id AND d.source_id = e.id')

    def from_tables():
        columns = model.con.execute(edge_sql).fetchnumpy()
        ends = [columns[c] for c in columns]
        if not args.integer_keys:
            ends = [np.char.lstrip(end.astype(str), "v").astype(np.int64) for end in ends]
        return igraph.Graph(n=args.nodes, edges=np.column_stack(ends), directed=True)

    read, _ = timed(from_tables, args.repeats)
    print(f"igraph: fetching the edge rows from DuckDB and building its graph takes {read:.3f} s")
    moved_dst = dst.copy()
    moved_dst[0] = moved_to
    moved_edges = list(zip(src.tolist(), moved_dst.tolist()))
    if args.edge_writes == "delete-insert":
        moved_edges = moved_edges[1:]  # edge 0 taken out
    ig_moved = igraph.Graph(n=args.nodes, edges=moved_edges, directed=True)
    moved_calls = calls_on(ig_moved, ig_moved.as_undirected(mode="collapse"))
    table = []
    for name, cold, warm, _, write, after_write in rows:
        base, theirs = timed(baselines[name], args.repeats)
        check(name, answers[name], theirs, args, "igraph")
        check(name, moved_answers[name], moved_calls[name](), args, "igraph after the one-edge write")
        print(f"{name:28s} igraph {base:8.3f} s  ratio ours/igraph cold {cold / base:7.2f}  warm {warm / base:7.2f}"
              f"  cold / (igraph read + call) {cold / (read + base):5.2f}  (answers agree)")
        floor = (raw_write + join_floor + frame_floor) / (raw_write + base)
        table.append((name, base, warm, after_write, write, (write + after_write) / (raw_write + base), floor,
                      raw_write + 1.5 * base, raw_write + join_floor + frame_floor, raw_write + patch_floor))
    if args.json:
        import json

        print(json.dumps({name: {"igraph": base, "warm": warm, "call": after_write, "write": write,
                                 "goal": goal, "floor": floor_seconds, "patched_floor": patched_seconds,
                                 "duckdb_write": raw_write, "frame_floor": raw_write + frame_floor, **phases[name]}
                          for name, base, warm, after_write, write, _, _, goal, floor_seconds, patched_seconds in table}))
        return
    print()
    print("| algorithm | igraph call (s) | ours warm (s) | ours after a one-edge write (s) | the write through m.con (s) "
          "| (write + call) / (DuckDB write + igraph call) | DuckDB's floor / (DuckDB write + igraph call) "
          "| ours write + call (s) | goal: DuckDB write + 1.5 x igraph call (s) | DuckDB's floor (s) "
          "| DuckDB's floor, the answer patched (s) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, base, warm, after_write, write, ratio, floor, goal, floor_seconds, patched_seconds in table:
        print(f"| {name} | {base:.4f} | {warm:.4f} | {after_write:.4f} | {write:.4f} | {ratio:.2f} | {floor:.2f} "
              f"| {write + after_write:.4f} | {goal:.4f} | {floor_seconds:.4f} | {patched_seconds:.4f} |")
    print(f"(DuckDB's own write: {raw_write:.4f} s; answers after the write checked against igraph on the moved "
          "edge list, and moved back against the warm answer; DuckDB's floor: its write, the changed rows' join "
          "and one row per node as a DataFrame, all on its own cursor; the floor with the answer patched: its write, "
          "and the two changed rows as a result set in a copy of a kept frame)")
    if not args.networkx:
        return
    import networkx as nx

    directed = nx.MultiDiGraph()
    directed.add_nodes_from(range(args.nodes))
    directed.add_edges_from(zip(src.tolist(), dst.tolist()))
    simple = nx.Graph(directed)
    simple.remove_edges_from(nx.selfloop_edges(simple))
    nx_runs = {
        "weakly_connected_component": lambda: _membership(nx.weakly_connected_components(directed), args.nodes),
        "triangle_count": lambda: _triangle_list(nx.triangles(simple)),
        "pagerank": lambda: (lambda ranks: [ranks[i] for i in range(args.nodes)])(
            nx.pagerank(directed, alpha=0.85, tol=1e-10)),
    }
    for name, cold, warm, *_ in rows:
        if name not in nx_runs:
            continue
        base, theirs = timed(nx_runs[name], 1)
        check(name, answers[name], theirs, args, "networkx")
        print(f"{name:28s} networkx {base:8.3f} s  ratio networkx/ours cold {base / cold:7.1f}  warm {base / warm:7.1f}"
              "  (answers agree)")


def compare(args):
    """Old against new: each round runs this bench in a child process per side, alternately (the baseline's
    first), the baseline's child importing the other checkout's package with ``--baseline-extension`` (or
    this build's extension); prints the medians over the rounds of each side's write, call after it, and
    write + call, against the goal and DuckDB's floor timed in the same children."""
    import json
    import subprocess

    passed = []
    skip = {"--baseline", "--baseline-extension", "--rounds"}
    argv = sys.argv[1:]
    at = 0
    while at < len(argv):
        if argv[at] in skip:
            at += 2
            continue
        passed.append(argv[at])
        at += 1
    sides = {"baseline": [], "this": []}
    print("baseline %s, %d rounds, load average %.1f %.1f %.1f" % ((args.baseline, args.rounds) + os.getloadavg()))
    for _ in range(args.rounds):
        for side in ("baseline", "this"):
            env = dict(os.environ)
            env.pop("PYTHONPATH", None)
            command = [sys.executable, os.path.abspath(__file__), "--json"] + passed
            if side == "baseline":
                env["PYTHONPATH"] = os.path.abspath(args.baseline)
                env["SOVRA_EXTENSION_PATH"] = os.path.abspath(args.baseline_extension) if args.baseline_extension \
                    else for_running_duckdb(os.path.join(ROOT, "build/release/extension/sovra/sovra.duckdb_extension"))
                command.append("--baseline-child")
            out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
            sides[side].append(json.loads(out.strip().splitlines()[-1]))
    print("load average after %.1f %.1f %.1f" % os.getloadavg())
    print("| algorithm | write before / after (ms) | call before / after (ms) | write + call before / after (ms) "
          "| goal (ms) | DuckDB's floor (ms) | after / goal | after / floor |")
    print("|---|---|---|---|---|---|---|---|")
    for name in sides["this"][0]:
        def median(side, key):
            return statistics.median(r[name][key] for r in sides[side]) * 1e3

        def both(key):
            return statistics.median(r[name][key] for r in sides["baseline"] + sides["this"]) * 1e3

        before = statistics.median((r[name]["write"] + r[name]["call"]) for r in sides["baseline"]) * 1e3
        after = statistics.median((r[name]["write"] + r[name]["call"]) for r in sides["this"]) * 1e3
        print(f"| {name} | {median('baseline', 'write'):.2f} / {median('this', 'write'):.2f} "
              f"| {median('baseline', 'call'):.2f} / {median('this', 'call'):.2f} | {before:.2f} / {after:.2f} "
              f"| {both('goal'):.2f} | {both('floor'):.2f} | {after / both('goal'):.2f} | {after / both('floor'):.2f} |")
    print("(medians over the rounds of each child's medians; each child checked its answers against igraph "
          "after the write and moved back)")
    if not any(r[name].get("held") for side in sides.values() for r in side for name in r):
        return
    print()
    print("By road: the pairs whose call caught up from the database, the pair whose call read the edge rows, "
          "and the pairs after, followed from memory (medians over the rounds of each child's medians)")
    print("| algorithm | side | from the database: write / call / both (ms) | rows read at pair | that call (s) "
          "| from memory: write / call / both (ms) | from memory / goal | pairs held |")
    print("|---|---|---|---|---|---|---|---|")
    for name in sides["this"][0]:
        def both(key):
            values = [r[name][key] for r in sides["baseline"] + sides["this"] if key in r[name]]
            return statistics.median(values) * 1e3 if values else float("nan")

        goal = both("goal")
        print(f"| {name} | (both) | goal {goal:.2f}; igraph's call {both('igraph'):.2f}; DuckDB's write "
              f"{both('duckdb_write'):.2f}; its floor with the answer patched {both('patched_floor'):.2f}, with the "
              f"answer handed over whole {both('frame_floor'):.2f} | | | | | |")
        for side in ("baseline", "this"):
            def phase(key, scale=1e3):
                values = [r[name][key] for r in sides[side] if r[name].get(key) is not None]
                return statistics.median(values) * scale if values else None

            def cells(write, call):
                if write is None or call is None:
                    return "-"
                return f"{write:.2f} / {call:.2f} / {write + call:.2f}"

            at, trigger = phase("trigger_at", 1), phase("trigger_call", 1)
            held = cells(phase("held_write"), phase("held_call"))
            both = phase("held_write") + phase("held_call") if held != "-" else None
            print(f"| {name} | {side} | {cells(phase('before_write'), phase('before_call'))} "
                  f"| {'%d' % at if at is not None else 'never'} | {'%.3f' % trigger if trigger is not None else '-'} "
                  f"| {held} | {'%.2f' % (both / goal) if both is not None else '-'} "
                  f"| {' '.join(str(r[name].get('held', 0)) for r in sides[side])} |")


def _membership(components, n):
    membership = [0] * n
    for label, members in enumerate(components):
        for node in members:
            membership[node] = label
    return membership


def _triangle_list(counts):
    # The per-node counts as a list of triangles would give them: only the counts are compared.
    return counts


def _node(key):
    """Node number of a node key: 'v<i>', or the integer i itself."""
    return int(key[1:]) if isinstance(key, str) else int(key)


def _index(frame):
    """Node number of each row of a frame whose first column holds the node key."""
    return [_node(key) for key in frame.iloc[:, 0]]


def check(name, ours, theirs, args, library):
    """Raises when our answer and the library's differ."""
    if name == "weakly_connected_component":
        pairs = set(zip(_index(ours), ours.iloc[:, 1]))
        by_node = dict(pairs)
        labels = {}
        for node, label in enumerate(theirs):
            assert labels.setdefault(by_node[node], label) == label, (library, name, node)
        assert len(set(labels.values())) == len(labels), (library, name)
    elif name == "triangle_count":
        if isinstance(theirs, dict):
            expected = theirs
        else:
            expected = {}
            for triangle in theirs:
                for node in triangle:
                    expected[node] = expected.get(node, 0) + 1
        got = dict(zip(_index(ours), ours.iloc[:, 1]))
        assert all(got[node] == expected.get(node, 0) for node in range(args.nodes)), (library, name)
    elif name == "distance":
        got = {(_node(u), _node(v)): d for u, v, d in ours.itertuples(index=False)}
        for i, source in enumerate(range(args.sources)):
            for j, target in enumerate(range(args.nodes - args.targets, args.nodes)):
                d = theirs[i][j]
                assert got.get((source, target), float("inf")) == d, (library, name, source, target)
    elif name == "degree":
        got = dict(zip(_index(ours), ours.iloc[:, 1]))
        assert all(got[node] == theirs[node] for node in range(args.nodes)), (library, name)
    elif name == "pagerank":
        got = dict(zip(_index(ours), ours.iloc[:, 1]))
        assert all(abs(got[node] - theirs[node]) <= 1e-5 * max(theirs[node], 1e-12) + 1e-9
                   for node in range(args.nodes)), (library, name)


if __name__ == "__main__":
    main()
