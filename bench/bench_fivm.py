"""An incremental transitive-closure view against recomputing the closure.

    python bench/bench_fivm.py [--edges 100000] [--changes 20] [--repeats 3] [--road-edges 100000]

A forest of small random trees with ``--edges`` edges is loaded into a table
``edge``; a Boolean recursive incremental view of its transitive closure is
built from it with one bulk load. Then, in the same connection:

- incremental: one edge is inserted into (or deleted from) ``edge`` and the
  same row is propagated to the view (``sovra_fivm_propagate``), one statement
  each; the propagation (the change reflected in the view) and the whole
  (table write included) are timed per change, ``--changes`` inserts then as
  many deletes of random existing edges;
- from scratch: the closure recomputed by a hand-written ``WITH RECURSIVE``
  statement materialised into a table (median of ``--repeats``).

Before timing, the view is checked against the recomputed closure after the
changes. The figures are recomputation / incremental change (how many times
faster one change is reflected), without and with the table write.

Then the user's road, on a model with ``enable_fivm_bridge`` and the two
closure rules over ``--road-edges`` edges:

- the first query after defining the rules (registration, backfill and the
  copy of the view into the relation's table), against one recompute;
- one edge INSERTed through ``m.con`` and the next ``to_df()`` (the pairs
  reached from the new edge's source), against recomputing the closure with
  a recursive CTE: the first such write on its own, with the write and the
  query apart (the view hashes the rows it was filled with by the columns a
  lookup asks for at that lookup), then the median of ``--road-repeats``
  more, with the write and the query apart;
- one edge INSERTed inside a transaction through ``m.con``, the COMMIT (or
  ROLLBACK) and the next ``to_df()``, against the same recompute (median of
  ``--road-repeats`` each);
- the floor under that step, on the same data: the INSERT on DuckDB's own
  connection, the same INSERT through ``m.con`` of a model without rules,
  a query of the same shape on such a model (one hop, no rules), a raw
  SELECT of the pairs from one node, and the one propagate call.

With ``--phases`` the first query's time is split by the statements it sent
to DuckDB (the recursive fill, the key's index and commit, the view's loads,
its registration, the answer's read, the rest) and the time spent outside
DuckDB, each with the number of statements.

Answers are compared as multisets with the recursive CTE: the relation's whole
table after the inserts, and every query's rows.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import time

import duckdb
import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kelvo_duckdb import Integer, Model  # noqa: E402
from kelvo_duckdb.fivm import fivm_bulk_load  # noqa: E402

EXTENSION = os.path.join(ROOT, "build", "release", "extension", "sovra", "sovra.duckdb_extension")
VIEW = "__fivm__closure"
CLOSURE_CTE = """CREATE OR REPLACE TABLE closure AS
    WITH RECURSIVE tc(s, t) AS (SELECT src, tgt FROM edge
        UNION SELECT e.src, tc.t FROM edge e JOIN tc ON e.tgt = tc.s)
    SELECT s, t FROM tc"""


def forest(edges, tree_size, seed):
    """Random trees of ``tree_size`` nodes each, edges pointing to the root."""
    rng = np.random.default_rng(seed)
    per_tree = tree_size - 1
    trees = edges // per_tree
    child = np.arange(1, tree_size)
    src, tgt = [], []
    for t in range(trees):
        base = t * tree_size
        parent = (rng.random(per_tree) * child).astype(np.int64)
        src.append(base + child)
        tgt.append(base + parent)
    return pd.DataFrame({"src": np.concatenate(src), "tgt": np.concatenate(tgt)})


PHASES = (
    ("recursive fill", lambda sql: sql.startswith("INSERT") and "WITH RECURSIVE" in sql),
    ("primary key + commit", lambda sql: sql.startswith(("COMMIT", "ALTER TABLE"))),
    ("view loads", lambda sql: "sovra_fivm_load_columns" in sql or sql.startswith("DESCRIBE")),
    ("view registration", lambda sql: "incremental_view" in sql or "sovra_fivm_" in sql),
    ("answer read", lambda sql: sql.startswith('SELECT * FROM "sovra_query_')),
    ("other statements", lambda sql: True),
)


class _TimedConnection:
    """A DuckDB connection that records (seconds, SQL) of every execute."""

    def __init__(self, con):
        self.__dict__["_inner"] = con
        self.__dict__["log"] = []

    def execute(self, sql, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return self._inner.execute(sql, *args, **kwargs)
        finally:
            self.log.append((time.perf_counter() - t0, " ".join(str(sql).split())))

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def __setattr__(self, name, value):
        setattr(self._inner, name, value)


def phase_table(total, log):
    """[(phase, seconds, statements)] of the first query, the time outside DuckDB last."""
    rows = {name: [0.0, 0] for name, _ in PHASES}
    for seconds, sql in log:
        name = next(name for name, match in PHASES if match(sql))
        rows[name][0] += seconds
        rows[name][1] += 1
    out = [(name, seconds, count) for name, (seconds, count) in rows.items()]
    out.append(("outside DuckDB (Python)", total - sum(seconds for seconds, _ in log), 0))
    return out


def road_model(frame, nodes, name):
    """A model with the nodes and the edges of ``frame`` loaded, and no rules."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": np.arange(nodes)})).id))
    f = m.data(frame.rename(columns={"src": "s", "tgt": "t"}))
    m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SELECT 1").fetchall()
    return m, Node


def timed(fn, times):
    """The median seconds of ``times`` calls of ``fn``."""
    spent = []
    for _ in range(times):
        t0 = time.perf_counter()
        fn()
        spent.append(time.perf_counter() - t0)
    return statistics.median(spent)


def floor(edges, tree_size, repeats):
    """{part: median seconds} of the work under one write and the next query, no rules involved."""
    frame = forest(edges, tree_size, seed=3)
    nodes = int(frame[["src", "tgt"]].to_numpy().max()) + 1
    m, Node = road_model(frame, nodes, "bench_fivm_floor")
    raw = m.con._con
    table = "rel_node_links_to_node"
    rng = random.Random(5)
    a, b = Node.ref("a"), Node.ref("b")

    def pair():
        return [rng.randrange(nodes), rng.randrange(nodes)]

    m.where(a.links_to(b), a.id == 0).select(b.id).to_df()
    parts = {
        "INSERT on DuckDB's connection": timed(
            lambda: raw.execute(f"INSERT OR IGNORE INTO {table} VALUES (?, ?)", pair()), repeats),
        "INSERT through m.con, no rules": timed(
            lambda: m.con.execute(f"INSERT OR IGNORE INTO {table} VALUES (?, ?)", pair()), repeats),
        "to_df() of a one-hop query, no rules": timed(
            lambda: m.where(a.links_to(b), a.id == rng.randrange(nodes)).select(b.id).to_df(), repeats),
        "SELECT of one node's pairs on DuckDB's connection": timed(
            lambda: raw.execute(f"SELECT target_id FROM {table} WHERE source_id = ?", [rng.randrange(nodes)]).df(),
            repeats),
    }
    m.con.close()
    return parts


def user_road(edges, tree_size, repeats, phases=False):
    """(first query s, recompute s, [(insert s, next query s)], propagate s, first query's phases) on a model,
    answers checked."""
    frame = forest(edges, tree_size, seed=3)
    nodes = int(frame[["src", "tgt"]].to_numpy().max()) + 1
    m, Node = road_model(frame, nodes, "bench_fivm_road")
    table = "rel_node_links_to_node"
    cte = (f"WITH RECURSIVE tc(s, t) AS (SELECT source_id, target_id FROM {table} "
           f"UNION SELECT e.source_id, tc.t FROM {table} e JOIN tc ON e.target_id = tc.s) SELECT s, t FROM tc")

    raw = m.con._con  # DuckDB itself: the recompute pays none of the package's bookkeeping

    def recompute():
        t0 = time.perf_counter()
        raw.execute(f"CREATE OR REPLACE TEMP TABLE closure_now AS {cte}")
        return time.perf_counter() - t0

    def check(rows, source):
        want = raw.execute(f"SELECT t FROM ({cte}) WHERE s = ? ORDER BY t", [source]).fetchall()
        if sorted(rows) != [w[0] for w in want]:
            sys.exit(f"the query from {source} differs from the recursive CTE")

    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    a, b = Node.ref("a"), Node.ref("b")
    timed_con = _TimedConnection(raw) if phases else None
    if timed_con is not None:
        m.con._con = timed_con
    t0 = time.perf_counter()
    try:
        first = m.where(a.reaches(b), a.id == 1).select(b.id).to_df()
    finally:
        first_query = time.perf_counter() - t0
        if timed_con is not None:
            m.con._con = raw
    split = phase_table(first_query, timed_con.log) if timed_con is not None else []
    check(list(first.iloc[:, 0]), 1)
    rng = random.Random(4)
    road = []
    for _ in range(repeats + 1):
        s, t = rng.randrange(nodes), rng.randrange(nodes)
        t0 = time.perf_counter()
        m.con.execute(f"INSERT OR IGNORE INTO {table} VALUES (?, ?)", [s, t])
        t1 = time.perf_counter()
        rows = m.where(a.reaches(b), a.id == s).select(b.id).to_df()
        road.append((t1 - t0, time.perf_counter() - t1))
        check(list(rows.iloc[:, 0]), s)

    # One edge written inside a transaction that then commits, or rolls back, and the next to_df().
    ended = {"COMMIT": [], "ROLLBACK": []}
    for _ in range(repeats):
        for end in ended:
            s, t = rng.randrange(nodes), rng.randrange(nodes)
            t0 = time.perf_counter()
            m.con.execute("BEGIN TRANSACTION")
            m.con.execute(f"INSERT OR IGNORE INTO {table} VALUES (?, ?)", [s, t])
            m.con.execute(end)
            rows = m.where(a.reaches(b), a.id == s).select(b.id).to_df()
            ended[end].append(time.perf_counter() - t0)
            check(list(rows.iloc[:, 0]), s)
    ended = {end: statistics.median(spent) for end, spent in ended.items()}

    # The propagate call alone, on DuckDB's connection: a pair the table does not
    # hold goes in and out again, so the view ends as it was.
    def propagate():
        row = [str(rng.randrange(nodes)), str(rng.randrange(nodes))]
        t0 = time.perf_counter()
        raw.execute("SELECT sovra_fivm_propagate(?, ?, 1, ?, 'true', false)", ["__fivm__rel_node_reaches_node",
                                                                                table, row]).fetchall()
        spent = time.perf_counter() - t0
        raw.execute("SELECT sovra_fivm_propagate(?, ?, -1, ?, 'true', false)", ["__fivm__rel_node_reaches_node",
                                                                                 table, row]).fetchall()
        return spent

    propagations = statistics.median(propagate() for _ in range(repeats))
    recomputes = [recompute() for _ in range(3)]
    missing = raw.execute("SELECT (SELECT count(*) FROM (SELECT source_id, target_id FROM rel_node_reaches_node "
                            "EXCEPT ALL SELECT s, t FROM closure_now)), (SELECT count(*) FROM (SELECT s, t FROM "
                            "closure_now EXCEPT ALL SELECT source_id, target_id FROM rel_node_reaches_node))").fetchone()
    if any(missing):
        sys.exit(f"the relation's table differs from the recursive CTE as a multiset ({missing})")
    closure = raw.execute("SELECT count(*) FROM closure_now").fetchone()[0]
    m.con.close()
    return len(frame), closure, first_query, statistics.median(recomputes), road, propagations, split, ended


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--tree-size", type=int, default=11)
    parser.add_argument("--changes", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--road-edges", type=int, default=100_000, help="edges of the user-road model (0: skip)")
    parser.add_argument("--road-repeats", type=int, default=21, help="later writes timed on the user road")
    parser.add_argument("--phases", action="store_true",
                        help="split the first query's time by the statements it sends to DuckDB")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    if args.road_edges:
        edges, closure, first, full, road, propagation, split, ended = user_road(
            args.road_edges, args.tree_size, args.road_repeats, args.phases)
        first_step = sum(road[0])
        step = statistics.median(w + q for w, q in road[1:])
        write = statistics.median(w for w, _ in road[1:])
        query = statistics.median(q for _, q in road[1:])
        print(f"user road: {edges} edges, closure {closure} pairs, recompute (WITH RECURSIVE) {full * 1000:.1f} ms")
        print(f"first query after defining the rules: {first * 1000:.1f} ms -> {first / full:.1f}x the recompute")
        for name, seconds, count in split:
            counted = f" ({count} statements)" if count else ""
            print(f"  {name}: {seconds * 1000:.1f} ms -> {seconds / full:.2f}x the recompute{counted}")
        print(f"first INSERT through m.con + next to_df(): {first_step * 1000:.1f} ms -> {first_step / full:.2f}x the "
              f"recompute's time (the INSERT {road[0][0] * 1000:.1f} ms, the to_df() {road[0][1] * 1000:.1f} ms)")
        print(f"INSERT through m.con + next to_df(), later writes: {step * 1000:.1f} ms -> {full / step:.1f}x faster "
              f"than the recompute (the INSERT {write * 1000:.1f} ms, the to_df() {query * 1000:.1f} ms)")
        for end, seconds in ended.items():
            print(f"BEGIN + INSERT + {end} through m.con + next to_df(): {seconds * 1000:.1f} ms -> "
                  f"{full / seconds:.1f}x faster than the recompute")
        parts = floor(args.road_edges, args.tree_size, args.road_repeats)
        print("floor under one write and the next query:")
        for label, seconds in list(parts.items()) + [("one propagate call", propagation)]:
            print(f"  {label}: {seconds * 1000:.2f} ms")

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + EXTENSION.replace("'", "''") + "'")
    frame = forest(args.edges, args.tree_size, seed=1)
    con.execute("CREATE TABLE edge AS SELECT src::BIGINT AS src, tgt::BIGINT AS tgt FROM frame")
    nodes = int(frame[["src", "tgt"]].to_numpy().max()) + 1

    started = time.perf_counter()
    con.execute("SELECT sovra_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                [VIEW, '"s" BIGINT, "t" BIGINT', f'SELECT e.src, v.t FROM edge AS e JOIN "{VIEW}" AS v ON e.tgt = v.s']
                ).fetchall()
    con.execute("SELECT sovra_add_incremental_view_rule(?, 'SELECT src, tgt FROM edge')", [VIEW]).fetchall()
    fivm_bulk_load(con, VIEW, "edge")
    build = time.perf_counter() - started

    rng = random.Random(2)
    present = set(map(tuple, frame[["src", "tgt"]].itertuples(index=False, name=None)))

    def change(weight, row):
        """(seconds to write the table, seconds to reflect the row in the view)."""
        t0 = time.perf_counter()
        if weight > 0:
            con.execute("INSERT INTO edge VALUES (?, ?)", list(row))
        else:
            con.execute("DELETE FROM edge WHERE src = ? AND tgt = ?", list(row))
        t1 = time.perf_counter()
        con.execute("SELECT sovra_fivm_propagate(?, 'edge', ?, ?, 'true', false)",
                    [VIEW, weight, [str(row[0]), str(row[1])]]).fetchall()
        return t1 - t0, time.perf_counter() - t1

    inserts, deletes = [], []
    for _ in range(args.changes):
        row = (rng.randrange(nodes), rng.randrange(nodes))
        while row in present or row[0] == row[1]:
            row = (rng.randrange(nodes), rng.randrange(nodes))
        present.add(row)
        inserts.append(change(1, row))
    for row in rng.sample(sorted(present), args.changes):
        present.discard(row)
        deletes.append(change(-1, row))

    recompute = []
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        con.execute(CLOSURE_CTE)
        recompute.append(time.perf_counter() - t0)
    view = con.execute(f"SELECT count(*) FROM sovra_fivm_view('{VIEW}')").fetchone()[0]
    missing = con.execute(
        f"SELECT count(*) FROM (SELECT s, t FROM closure EXCEPT SELECT s, t FROM sovra_fivm_view('{VIEW}'))"
    ).fetchone()[0]
    closure = con.execute("SELECT count(*) FROM closure").fetchone()[0]
    if view != closure or missing:
        sys.exit(f"the view ({view} rows) differs from the recomputed closure ({closure} rows)")

    full = statistics.median(recompute)
    print(f"edges {len(frame)}, closure {closure} pairs, view built in {build:.2f} s")
    print(f"recompute from scratch (WITH RECURSIVE): {full * 1000:.1f} ms")
    for label, timings in (("inserted", inserts), ("deleted", deletes)):
        reflect = statistics.median(t for _, t in timings)
        whole = statistics.median(w + t for w, t in timings)
        print(f"one {label} edge reflected in the view: {reflect * 1000:.2f} ms -> {full / reflect:.0f}x faster "
              f"(with the table write: {whole * 1000:.2f} ms -> {full / whole:.0f}x)")


if __name__ == "__main__":
    main()
