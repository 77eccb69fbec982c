"""An incremental transitive-closure view against recomputing the closure.

    python bench/bench_fivm.py [--edges 100000] [--changes 20] [--repeats 3]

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--edges", type=int, default=100_000)
    parser.add_argument("--tree-size", type=int, default=11)
    parser.add_argument("--changes", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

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
